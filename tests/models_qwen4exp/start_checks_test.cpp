// The start-time option checks, their settling and the helpers the stages share.
#include "models/qwen4exp/start_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "../support/temp_tree.h"
#include "qwen4exp_fixture.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace q = models::qwen4exp;

// Runs the start-time option checks and helpers directly, without loading a model, and compares
// their stderr text, exit status and edits to the options. A table row pairs a change to valid
// options with the check to call and the line expected; run_cases walks the rows through thin
// adapters that give the checks one signature. The checks also write to the options they receive,
// so the settling tests read fields back after a call, and the order of calls on one object
// matters. The remaining tests feed the shared helpers boundary values and a small pack written to
// a temporary tree.
struct Refusal {
  const char* what;
  std::function<void(q::Options&)> set;
  std::function<model::ExitStatus(q::Options&)> check;
  std::string line;  // the one stderr line, empty: accepted
};

// The three ids keep the prompt check satisfied, so a row fails only for the option it changes.
// Their count also enters the context arithmetic of the limit rows.
q::Options prompt_options() {
  q::Options o;
  o.tokens = {1, 2, 3};
  return o;
}

void run_cases(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    // Each row gets fresh options, because a check may rewrite them and would otherwise leak its
    // changes into the next row.
    q::Options o = prompt_options();
    c.set(o);
    // GoogleTest allows one stderr capture at a time, so the matching GetCapturedStderr must run
    // before the next row starts. Nothing between the two may return early.
    testing::internal::CaptureStderr();
    const model::ExitStatus s = c.check(o);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      // An accepted row compares only the status; stderr is shown on failure but may hold text
      // without failing the row.
      EXPECT_FALSE(s.done) << c.what << ": " << err;
    } else {
      EXPECT_TRUE(s.done && s.code == 2) << c.what;
      // Only the first line is compared. When there is no newline, find gives npos and substr
      // returns the whole text.
      EXPECT_EQ(err.substr(0, err.find('\n')), c.line) << c.what;
    }
  }
}

model::ExitStatus start(q::Options& o) {
  return q::check_start_options(o);
}
// Passes false where split_limits passes true; the same gpu_stages option is accepted here and
// refused there. The 256 is the value the "reserve 200" row expects in its message.
model::ExitStatus limits(q::Options& o) {
  return q::check_limits(o, false, 256);
}
model::ExitStatus split_limits(q::Options& o) {
  return q::check_limits(o, true, 256);
}

TEST(StartChecks, RefusalsAndWhatPasses) {
  // Most refusals share this prefix. The reserve row spells out its own, which lacks the word
  // "generate".
  const std::string g = "trevik generate: error: ";
  run_cases({
      {"no prompt", [](q::Options& o) { o.tokens.clear(); }, start,
       g + "--tokens is required (this build has no tokenizer; see the header of src/program/generate)"},
      {"an id past the vocabulary",
       [](q::Options& o) {
         // The valid 5 comes first, so the check has to look past the first id. 248320 is one
         // above the last accepted id, which has its own row below.
         o.tokens = {5, 248320};
       },
       start, g + "--tokens: id 248320 is outside the vocabulary (0..248319)"},
      {"a negative id", [](q::Options& o) { o.tokens = {-1}; }, start,
       g + "--tokens: id -1 is outside the vocabulary (0..248319)"},
      {"the last id", [](q::Options& o) { o.tokens = {248319}; }, start, ""},
      {"ple io", [](q::Options& o) { o.ple_io = "mmap"; }, start,
       g + "invalid --ple-io/--ple-row-cache/--ple-inflight/--ple-delay-us"},
      {"ple inflight 0", [](q::Options& o) { o.ple_inflight = 0; }, start,
       g + "invalid --ple-io/--ple-row-cache/--ple-inflight/--ple-delay-us"},
      {"ple inflight 1025", [](q::Options& o) { o.ple_inflight = 1025; }, start,
       g + "invalid --ple-io/--ple-row-cache/--ple-inflight/--ple-delay-us"},
      {"ple inflight 1 and 1024", [](q::Options& o) { o.ple_inflight = 1024; }, start, ""},
      {"ple delay below 0", [](q::Options& o) { o.ple_delay_us = -1; }, start,
       g + "invalid --ple-io/--ple-row-cache/--ple-inflight/--ple-delay-us"},
      {"kv fp8", [](q::Options& o) { o.kv = "fp8"; }, start,
       g + "--kv must be fp16, int8, q4_0, nvfp4, k8v4 or k8v5"},
      {"negative kv resident", [](q::Options& o) { o.kv_resident = -1; }, q::check_kv_resident,
       g + "--kv-resident must be >= 0"},
      {"k8v4 streaming",
       [](q::Options& o) {
         o.kv = "k8v4";
         // A nonzero resident count is what makes k8v4 a refusal here; the kv name alone is not
         // what this row tests.
         o.kv_resident = 64;
       },
       q::check_kv_resident, g + "--kv k8v4 does not support --kv-resident streaming (yet)"},
      {"context 2^31 - 8", [](q::Options& o) { o.max_context = 2147483640; }, limits,
       g + "--max-context must be below 2^31"},
      {"context 2^31 - 9", [](q::Options& o) { o.max_context = 2147483639; }, limits, ""},
      {"prompt does not fit",
       [](q::Options& o) {
         // The three prompt ids plus 8 new tokens need 11 places, one more than the context of 10.
         o.max_context = 10;
         o.max_new = 8;
       },
       limits, g + "positive --max-new and --max-context must fit the prompt and generation"},
      {"no generation", [](q::Options& o) { o.max_new = 0; }, limits,
       g + "positive --max-new and --max-context must fit the prompt and generation"},
      {"a rope scale below 1", [](q::Options& o) { o.rope.scale = 0.5; }, limits,
       g + "--rope-scale 0.5 must be >= 1 (it extends the context, not shrinks it)"},
      {"top-p 0", [](q::Options& o) { o.top_p = 0; }, limits, g + "invalid sampling or resource parameter"},
      {"infinite temperature", [](q::Options& o) { o.temperature = INFINITY; }, limits,
       g + "invalid sampling or resource parameter"},
      {"expert cache -2", [](q::Options& o) { o.expert_cache = -2; }, limits,
       g + "invalid sampling or resource parameter"},
      {"cpu share 1.5", [](q::Options& o) { o.prefill_cpu_share = 1.5; }, limits,
       g + "--prefill-cpu-share must be a number from 0 to 1"},
      {"reserve 200",
       [](q::Options& o) {
         o.vram_reserve_mib = 200;
         // The flag marks the reserve as set by the user. The next row has the same 200 without it
         // and passes, so the minimum is enforced only on a given value.
         o.vram_reserve_given = true;
       },
       limits,
       "trevik: error: --vram-reserve-mib 200 leaves less VRAM free than the engine needs once everything is "
       "loaded; the smallest safe value is 256"},
      {"reserve 200 not given", [](q::Options& o) { o.vram_reserve_mib = 200; }, limits, ""},
      {"peer exclusive alone", [](q::Options& o) { o.peer_exclusive = true; }, limits,
       g + "--peer-exclusive needs a second GPU (--gpu 0,1 --gpu-mode peer), --resident-experts and --serve"},
      {"peer exclusive over two peers",
       [](q::Options& o) {
         // Meets the other needs of --peer-exclusive, so that the refusal comes from the two peer
         // cards and not from the message of the row above.
         o.peer_exclusive = o.resident_cpu = o.serve = true;
         o.peer_card = 1;
         o.peer_cards = {1, 2};
       },
       limits, g + "--peer-exclusive runs with one peer card (--gpu 0,1 --gpu-mode peer)"},
      {"stages with a split", [](q::Options& o) { o.gpu_stages = true; }, split_limits,
       g + "--gpu-only-full and --gpu-stages replay the whole model through one session, which a layer split "
           "does not have; run them on one GPU (--gpu 0)"},
      {"full floor with a split", [](q::Options& o) { o.gpu_only_full = true; }, split_limits,
       g + "--gpu-only-full and --gpu-stages replay the whole model through one session, which a layer split "
           "does not have; run them on one GPU (--gpu 0)"},
      {"pre graphs with a split", [](q::Options& o) { o.graph_only = true; }, split_limits, ""},
      {"stages on one card", [](q::Options& o) { o.gpu_stages = true; }, limits, ""},
      {"arena with mmap",
       [](q::Options& o) {
         o.mmap_experts = true;
         o.shared_arena = "a.bin";
       },
       [](q::Options& o) { return q::settle_start_options(o, false); },
       g + "--shared-expert-arena backs the resident arena and cannot be used with --mmap-experts"},
      {"resident cpu without mmap", [](q::Options& o) { o.resident_cpu = true; },
       [](q::Options& o) { return q::settle_start_options(o, false); },
       g + "--resident-cpu-experts requires --mmap-experts"},
  });
}

TEST(StartChecks, Settling) {
  q::Options o = prompt_options();
  o.kv = "q4";
  // The check normalises as well as refuses: the short name q4 is stored as q4_0, and an empty kv
  // becomes fp16.
  ASSERT_FALSE(q::check_start_options(o).done);
  EXPECT_EQ(o.kv, "q4_0");
  o.kv = "";
  ASSERT_FALSE(q::check_start_options(o).done);
  EXPECT_EQ(o.kv, "fp16");

  // The placeholder prompt under --serve.
  q::Options serve;
  serve.serve = true;
  serve.turn_token = 77;
  ASSERT_FALSE(q::check_start_options(serve).done);
  EXPECT_EQ(serve.tokens, std::vector<int64_t>{77});
  EXPECT_EQ(serve.max_new, 1);
  EXPECT_TRUE(serve.stop_eos);
  // With no turn token the placeholder is -1, an id that is refused when it comes as a prompt
  // without --serve.
  q::Options plain;
  plain.serve = true;
  ASSERT_FALSE(q::check_start_options(plain).done);
  EXPECT_EQ(plain.tokens, std::vector<int64_t>{-1});

  // Automatic prompt chunks need a profile; a profile also turns resident mode on.
  q::Options s;
  s.mtp_source = "m.trevik";
  s.serve = true;
  ASSERT_FALSE(q::settle_start_options(s, false).done);
  EXPECT_EQ(s.spec, 8);
  EXPECT_TRUE(s.prefill_auto && s.prefill_exact_auto);
  EXPECT_EQ(s.prefill_chunk, 65536);
  EXPECT_EQ(s.adapt_every, 1);
  EXPECT_FALSE(s.resident_mode);
  s.tokens = {1};
  // Runs on the options already settled above, so it shows the later check undoing the automatic
  // chunk: 65536 falls back to 2048 as no profile is set.
  ASSERT_FALSE(q::check_start_options(s).done);
  EXPECT_FALSE(s.prefill_auto);
  EXPECT_EQ(s.prefill_chunk, 2048);

  q::Options r;
  r.expert_profile = "p.prof";
  ASSERT_FALSE(q::settle_start_options(r, true).done);
  // One profile path switches on all four flags together, including the mmap_experts that
  // resident_cpu is refused without.
  EXPECT_TRUE(r.resident_mode && r.resident_cpu && r.resident_copy && r.mmap_experts);
  EXPECT_EQ(r.ram_floor, 0);
  EXPECT_EQ(r.adapt_every, 4);  // not serving
}

TEST(StartChecks, ServeDrafting) {
  q::Options off;
  off.serve = true;
  // A spec of 1 means no drafting: the call returns true and clears both draft sources, while the
  // cases below return false.
  off.spec = 1;
  off.mtp_source = "m";
  off.dflash2_source = "d";
  EXPECT_TRUE(q::settle_serve_drafting(off));
  EXPECT_EQ(off.spec, 1);
  EXPECT_EQ(off.suffix_draft, 0);
  EXPECT_TRUE(off.mtp_source.empty() && off.dflash2_source.empty());

  struct Case {
    int32_t spec, mtp_max_t_before, spec_after, mtp_max_t_after;
  };
  // With mtp_max_t unset, the old spec moves into it and spec grows by two, up to 8: 4 gives 6, 6
  // gives 8, and 7 gives 8 rather than 9. A preset mtp_max_t of 3 leaves both values alone.
  for (const Case& c : {Case{6, 0, 8, 6}, Case{7, 0, 8, 7}, Case{4, 0, 6, 4}, Case{6, 3, 6, 3}}) {
    q::Options o;
    o.suffix_draft = 3;
    o.spec = c.spec;
    o.mtp_max_t = c.mtp_max_t_before;
    EXPECT_FALSE(q::settle_serve_drafting(o));
    EXPECT_EQ(o.spec, c.spec_after) << c.spec;
    EXPECT_EQ(o.mtp_max_t, c.mtp_max_t_after) << c.spec;
  }
}

TEST(StartHelpers, ProfileIds) {
  struct Case {
    const char* meta;
    const char* id;
  };
  // The id joins architecture, block count and expert count. Zero experts still gives an id, but a
  // missing key, a negative count, or an empty or non-string architecture gives an empty one.
  const Case cases[] = {
      {R"({"gguf_kv":{"general.architecture":"qwen4exp","qwen4exp.block_count":48,"qwen4exp.expert_count":512}})",
       "qwen4exp-48x512"},
      {R"({"gguf_kv":{"general.architecture":"qwen4exp","qwen4exp.block_count":4,"qwen4exp.expert_count":0}})",
       "qwen4exp-4x0"},
      {R"({"gguf_kv":{"general.architecture":"qwen4exp","qwen4exp.block_count":4}})", ""},
      {R"({"gguf_kv":{"general.architecture":"qwen4exp","qwen4exp.block_count":-4,"qwen4exp.expert_count":8}})",
       ""},
      {R"({"gguf_kv":{"general.architecture":"","qwen4exp.block_count":4,"qwen4exp.expert_count":8}})", ""},
      {R"({"gguf_kv":{"general.architecture":7}})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(q::profile_id(json_of(c.meta)), c.id) << c.meta;
  EXPECT_EQ(q::builtin_profile_names("qwen4exp-48x512"), std::vector<std::string>{"qwen4exp-48x512.prof"});
  EXPECT_TRUE(q::builtin_profile_names("qwen4exp-4x16").empty());
}

TEST(StartHelpers, FractionsTextsAndTypes) {
  EXPECT_DOUBLE_EQ(q::pcie_frac_of(0), 0.55);
  EXPECT_DOUBLE_EQ(q::pcie_frac_of(-3), 0.55);
  EXPECT_DOUBLE_EQ(q::pcie_frac_of(40), 0.55);
  // Between the limits the fraction is proportional: 10 gives half of 0.55. From 30 up it stays at
  // 0.55, which is also the answer for zero or negative input.
  EXPECT_DOUBLE_EQ(q::pcie_frac_of(10), 0.275);
  EXPECT_DOUBLE_EQ(q::pcie_frac_of(30), 0.55);
  // 3 << 29 bytes is exactly 1.5 GiB. One byte less prints 1.4, so the text is cut to one decimal,
  // not rounded.
  EXPECT_EQ(q::gib_text((uint64_t{3} << 29) - 1), "1.4");
  EXPECT_EQ(q::gib_text(uint64_t{3} << 29), "1.5");
  EXPECT_EQ(q::gib_text(0), "0.0");
  for (int32_t t : {162, 165, 168, 170, 172, 176}) EXPECT_TRUE(q::is_exl3_type(t)) << t;
  // 169, 171 and 175 lie between accepted ids, so a plain range test would fail here.
  for (int32_t t : {161, 169, 171, 175, 177, 14}) EXPECT_FALSE(q::is_exl3_type(t)) << t;
}

TEST(StartHelpers, SamplingLine) {
  q::Options o = prompt_options();
  o.greedy = false;
  o.temperature = 0.7f;
  o.top_k = 100;
  o.top_p = 0.9f;
  o.seed = 5;
  testing::internal::CaptureStderr();
  const kernels::SamplerParams p = q::sampling_line(o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trevik generate: sampling temperature=0.7 top_k=64 top_p=0.9 seed=5\n");
  // The printed line shows top_k as 64, but the returned parameters keep the requested 100.
  EXPECT_EQ(p.top_k, 100);
  EXPECT_FLOAT_EQ(p.temperature, 0.7f);
  EXPECT_FALSE(p.greedy);
  EXPECT_EQ(p.seed, 5u);
  EXPECT_FLOAT_EQ(p.xtc_t, 0.1f);  // the other samplers stay neutral
  EXPECT_FLOAT_EQ(p.penalty_repeat, 1.0f);
  EXPECT_FLOAT_EQ(p.min_p, 0.0f);
  // Temperature 0 reports greedy sampling even though o.greedy is still false.
  o.temperature = 0;
  testing::internal::CaptureStderr();
  q::sampling_line(o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "trevik generate: sampling greedy\n");
  o.serve = true;
  testing::internal::CaptureStderr();
  q::sampling_line(o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StartHelpers, NameColumn) {
  TempTree tree;
  // Mixes the awkward forms: comment lines, a blank line, leading spaces, a tab as separator and a
  // last line without a newline.
  const std::string text =
      "# align 256 pool 4096\n\nblk.0.attn_norm.weight 0 F32 256\n  output.weight\t9\n#x\nlast";
  tools::packgen::PackSpec spec;
  spec.sections.emplace_back("dense.index", std::vector<uint8_t>(text.begin(), text.end()));
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(spec, tree.path("p.trevik"), error)) << error;
  pack::PackFile file;
  ASSERT_TRUE(file.open(tree.path("p.trevik"), error)) << error;
  std::vector<std::string> names;
  ASSERT_TRUE(
      q::read_name_column(file.section("dense.index"), [&](const std::string& n) { names.push_back(n); }));
  // The name is the text up to the first space or tab after any indent. Comment and blank lines
  // yield none, and the unterminated last line still counts.
  EXPECT_EQ(names, (std::vector<std::string>{"blk.0.attn_norm.weight", "output.weight", "last"}));
  // The section points at a path that does not exist, so the read failure must come back as false.
  EXPECT_FALSE(
      q::read_name_column(pack::PackSection{tree.path("missing"), 0, 10}, [](const std::string&) {}));
}

}  // namespace
}  // namespace trevik::test
