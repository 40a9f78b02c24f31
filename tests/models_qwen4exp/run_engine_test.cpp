// The qwen4exp start on builder packs: each failure and refusal before the first load stage with
// its text and code, the notes it prints, and the Context a cut stage chain is handed.
#include "models/qwen4exp/run_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../support/emulated_cards.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/peer_experts.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/decode_moe/glue.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/decode_moe/scratch.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/layer_split.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/model_identity.h"
#include "platform/file.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace trevik::test {
namespace {

namespace q = models::qwen4exp;
namespace pg = tools::packgen;

// What a cut chain saw of the Context.
struct Seen {
  // Plain copies of values, not pointers into the Context, so a test can read them after
  // run_engine has returned.
  bool prompt_split_wanted = false, split_layers = false, split_same_card = false, two_card_extra = false;
  bool drafting_off = false;
  int32_t stage_extra_mib = 0;
  double pcie_rate = 0, pcie_frac = 0, rope_base = 0;
  size_t int8_entries = 0;
  std::string int8_section, mtp_source, dflash2_source, expert_profile, kv, dense_index_path;
  bool no_int8_out_proj = false, no_hc_down = false, no_pool = false;
  // The -1 defaults differ from the values the tests expect, native rows 0 to 2 and peer card 1,
  // so a field that was not filled in shows up.
  int32_t peer_card = -1, vram_reserve_mib = 0, spec = 0, native = -1;
  std::vector<int32_t> peer_cards;
  std::vector<std::string> model_files;
  bool layer_split = false, split_outputs = false;
};

// Result of one start: the exit code, the captured stderr, and the Context copy. An empty seen
// means the start ended before the first stage, which is how the refusal tests tell an early stop
// from a late one.
struct Outcome {
  int code = -1;
  std::string err;
  std::optional<Seen> seen;  // set when the chain's first stage ran

  bool has_line(const std::string& line) const {
    // The newlines on both sides make this a whole-line match, and the one put before err lets the
    // first line match too. A line that is only the beginning of a longer one does not count, and
    // the last line matches only if it ends in a newline.
    return ("\n" + err).find("\n" + line + "\n") != std::string::npos;
  }
};

// Drives the real start code up to the first stage: write() makes a pack in a temporary tree,
// options() describes a run over it, and run() starts it with a one-stage chain. Some results are
// process-wide switches, such as the native geometry, the KV format and the prompt ring threshold,
// so tests read them right after the run that set them, before another run changes them.
class RunEngine : public testing::Test {
 protected:
  // The default name is the same for all packs, so a test that needs two packs at once must name
  // them apart.
  std::string write(const Qwen4expPackSpec& q, const std::string& name = "m.trevik") {
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(write_qwen4exp_pack(q, path, error)) << error;
    return path;
  }
  std::string profile() {
    const std::string path = tree_.path("tiny.prof");
    std::string error;
    // 4 and 16 match the builder pack's default shape, which the messages below call
    // qwen4exp-4x16.
    EXPECT_TRUE(write_qwen4exp_profile(path, 4, 16, error)) << error;
    return path;
  }
  // Options of a one-shot run over the pack, with an expert profile.
  q::Options options(const std::string& pack) {
    q::Options o;
    o.model = pack;
    o.tokens = {1, 2, 3};
    // A profile is given by default because its absence changes the outcome: a note in a one-shot
    // run, a refusal when serving. Tests of that path clear the field.
    o.expert_profile = profile();
    o.pcie_frac = 0.4;  // no probe unless a test asks for one
    return o;
  }
  // Describes a GPU mode as if the card flags had been parsed, numbering the cards from 0. The
  // list is cleared first, so a second call replaces the cards instead of adding to them.
  static void gpu_mode(q::Options& o, int32_t mode, int cards) {
    o.cards.mode = mode;
    o.cards.cards.clear();
    for (int i = 0; i < cards; ++i) {
      core::GpuCardEntry e;
      e.cuda = i;
      e.number = i;
      e.label = "GPU " + std::to_string(i);
      o.cards.cards.push_back(e);
    }
  }
  // Runs the start with a chain cut after its first stage, which records the Context.
  Outcome run(q::Options& o) {
    Outcome out;
    // The chain has one stage, which copies the Context and returns 0, so a start that passes its
    // checks ends with code 0 and loads no model. The lambda writes to out by reference and
    // therefore has to run before run() returns.
    q::generate::StageList inspect{{{"inspect", [&](q::generate::Context& c) {
                                       Seen s;
                                       s.prompt_split_wanted = c.prompt_split_wanted;
                                       s.split_layers = c.split_layers;
                                       s.split_same_card = c.split_same_card;
                                       s.two_card_extra = c.two_card_extra;
                                       s.drafting_off = c.drafting_off;
                                       s.stage_extra_mib = c.stage_extra_mib;
                                       s.pcie_rate = c.pcie_rate;
                                       // Options are read back through the Context, so the tests
                                       // see them as the start resolved them. A KV format left
                                       // unset, for example, arrives here as fp16.
                                       s.pcie_frac = c.options->pcie_frac;
                                       s.rope_base = c.rope->freq_base;
                                       s.int8_entries = c.int8_tensors->entries().size();
                                       s.int8_section = c.int8_tensors->section();
                                       s.mtp_source = c.options->mtp_source;
                                       s.dflash2_source = c.options->dflash2_source;
                                       s.expert_profile = c.options->expert_profile;
                                       s.kv = c.options->kv;
                                       s.dense_index_path = c.dense_index->index.path;
                                       s.no_int8_out_proj = c.options->no_int8_out_proj;
                                       s.no_hc_down = c.options->no_hc_down;
                                       s.no_pool = c.options->no_pool;
                                       s.peer_card = c.options->peer_card;
                                       s.peer_cards = c.options->peer_cards;
                                       s.vram_reserve_mib = c.options->vram_reserve_mib;
                                       s.spec = c.options->spec;
                                       // The geometry choice is a process-wide setting, not a
                                       // Context field, so it is sampled while the stage runs.
                                       s.native = kernels::native_geometry();
                                       s.model_files = c.options->model_files;
                                       s.layer_split = c.layer_split != nullptr;
                                       // Both output lists must exist and still be empty: the
                                       // stages get a place to write the split, and nothing has
                                       // been filled in ahead of them.
                                       s.split_outputs = c.split_points != nullptr &&
                                                         c.split_cards != nullptr &&
                                                         c.split_points->empty() && c.split_cards->empty();
                                       out.seen = s;
                                       return 0;
                                     }}}};
    std::vector<core::GpuCard> gpus;
    testing::internal::CaptureStderr();
    // o is passed by reference and the start may change it, so tests that compare runs build fresh
    // options for each.
    out.code = q::run_engine(o, gpus, inspect);
    out.err = testing::internal::GetCapturedStderr();
    return out;
  }
  TempTree tree_;
};

TEST_F(RunEngine, ABuilderPackReachesTheFirstStage) {
  Qwen4expPackSpec spec;
  spec.dense_i8 = {"blk.0.ssm_out.weight", "blk.3.ssm_out.weight", "not.in.the.index"};
  const std::string pack = write(spec);
  q::Options o = options(pack);
  // Set to another row first, so that the 1 expected below proves the start chose the geometry
  // itself.
  kernels::set_native_geometry(0);
  const Outcome r = run(o);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.seen);
  const Seen& s = *r.seen;
  EXPECT_EQ(s.native, 1);  // the 2048-wide moe shape
  EXPECT_EQ(s.model_files, std::vector<std::string>{pack});
  EXPECT_EQ(s.int8_entries, 2u);  // a name the dense index does not list is left out
  EXPECT_EQ(s.int8_section, "dense_i8");
  EXPECT_FALSE(s.no_int8_out_proj);  // ssm_out copies
  EXPECT_TRUE(s.no_hc_down);         // an hc8 section, no hc_attn_down copy
  EXPECT_EQ(s.kv, "fp16");
  EXPECT_EQ(s.stage_extra_mib, 160);
  EXPECT_DOUBLE_EQ(s.rope_base, 10000000.0);
  EXPECT_DOUBLE_EQ(s.pcie_frac, 0.4);
  EXPECT_DOUBLE_EQ(s.pcie_rate, 0.0);
  EXPECT_EQ(s.dense_index_path, pack);
  // The layer split object and its output lists are handed over even in a one-card run; the flags
  // on the next line say that no split is in use.
  EXPECT_TRUE(s.layer_split && s.split_outputs);
  EXPECT_FALSE(s.prompt_split_wanted || s.split_layers || s.split_same_card || s.drafting_off);
  EXPECT_TRUE(
      r.has_line("trevik generate: experts Q4_K/Q4_K, layers 0-3: decode grouped kernels, prefill MMQ, CPU "
                 "tier dot"))
      << r.err;
  // The default fp16 format leaves these KV switches off.
  EXPECT_EQ(q::kv_int8() || q::kv_4bit() || q::kv_k8v4() || q::kv_k8v5(), false);
  // The threshold without a prompt split; with one wanted, PeerCardsAndThePromptSplit expects
  // 6144.
  EXPECT_EQ(q::prompt_ring_threshold(), 2048);
  // The peer decode path's scratch covers every grouped expert path of an 80-row window.
  const int64_t floor = core::peer_scratch_floor();
  // The floor equals the need of one path, and the checks below hold the other paths under it for
  // the same 80 rows, 2560 hidden width and 640 expert width. If another path's scratch outgrows
  // this one, they fail and the floor has to rise with it.
  EXPECT_EQ(floor, kernels::dec_moe_scratch_bytes(80, 2560, 640));
  EXPECT_GE(floor, kernels::native_expert_grouped_bytes(80, 640));
  EXPECT_GE(floor, kernels::exl3_scratch_bytes(80, 2560, 640));
  EXPECT_GE(floor, kernels::moe_grouped_s2_scratch_bytes(80, 2560, 640));
  EXPECT_GE(floor, kernels::dm_glue_scratch_bytes(80, 640));
  // An empty window needs no scratch.
  EXPECT_EQ(kernels::dec_moe_scratch_bytes(0, 2560, 640), 0);
  // The largest peer window has to stay between 640 and 1024 rows.
  EXPECT_GE(core::peer_max_window(), 640);
  EXPECT_LE(core::peer_max_window(), 1024);
}

TEST_F(RunEngine, WithoutTheFamilyStagesTheChainEndsAtOnce) {
  q::Options o = options(write({}));
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStderr();
  // This goes through the adapter with its own stage list instead of the cut chain, so it shows
  // what a program without the load stages prints after the checks have passed.
  const model::ExitStatus s = q::Adapter().run(o, gpus);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.code, 1);
  const std::string last = "trevik: error: the qwen4exp load stages are not linked into this program\n";
  // Checked before the subtraction below, which would wrap around for shorter output and make
  // substr throw. Only the tail is compared because notes are printed before the error.
  ASSERT_GE(err.size(), last.size());
  EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
}

// One row of the refusal table. The pack function edits the spec before the pack is written, and
// the options function edits options that are already filled in, so a row states only what differs
// from a start that works.
struct StartCase {
  const char* what;
  std::function<void(Qwen4expPackSpec&)> pack;
  std::function<void(q::Options&, const std::string& pack)> options;
  int code;
  std::string line;  // the line it prints; "%P" stands for the pack path
};

// Each row breaks one thing in an otherwise good start and expects the exact line, the exit code
// and no stage run. Both codes occur for pack faults as well as option faults, so a new row has to
// state its own code instead of following a pattern.
TEST_F(RunEngine, FailuresAndRefusalsBeforeTheStages) {
  // none leaves the pack as it is and same leaves the options as they are, for rows that change
  // only the other side.
  const auto none = [](Qwen4expPackSpec&) {};
  const auto same = [](q::Options&, const std::string&) {};
  const StartCase cases[] = {
      {"a geometry the kernels lack",
       [](Qwen4expPackSpec& p) {
         p.extra_keys = {{"qwen4exp.attention.head_count_kv", pg::kv_u32(4)}};
       },
       same, 1, "trevik: error: %P: qwen4exp.attention.head_count_kv = 4, the kernels are built for 2"},
      {"no dense index", [](Qwen4expPackSpec& p) { p.drop_sections = {"dense.index"}; }, same, 1,
       "trevik: error: %P lacks the dense, dense.index, experts, experts.layout or hc8 section"},
      {"no expert layout", [](Qwen4expPackSpec& p) { p.drop_sections = {"experts.layout"}; }, same, 1,
       "trevik: error: %P lacks the dense, dense.index, experts, experts.layout or hc8 section"},
      {"a dense model without hc8",
       [](Qwen4expPackSpec& p) {
         // Zero experts makes the model dense, which shortens the list of required sections: the
         // message no longer names experts or experts.layout.
         p.experts = 0;
         p.hc8 = false;
       },
       same, 1, "trevik: error: %P lacks the dense, dense.index or hc8 section"},
      {"a dense model with experts",
       [](Qwen4expPackSpec& p) {
         p.experts = 0;
         // The mere presence of the section is refused, so a one-letter content is enough.
         p.extra_sections = {{"experts", "x"}};
       },
       same, 1, "trevik: error: %P is a dense model (no expert_count) and has an experts section"},
      {"dflash2 asked for under a split", [](Qwen4expPackSpec& p) { p.dflash2 = true; },
       [](q::Options& o, const std::string&) {
         // The pack does carry a dflash2 section in this row, so the refusal comes from the split
         // mode and not from a missing drafter.
         o.drafter = "dflash2";
         gpu_mode(o, core::kGpuModeSplit, 2);
       },
       1, "trevik: error: %P: --drafter dflash2 runs without a layer split"},
      {"dflash2 asked for without the section", none,
       [](q::Options& o, const std::string&) { o.drafter = "dflash2"; }, 1,
       "trevik: error: %P has no dflash2 section"},
      {"mtp asked for without the sections", none,
       [](q::Options& o, const std::string&) { o.drafter = "mtp"; }, 1,
       "trevik: error: %P has no MTP drafter"},
      {"an empty given profile", none,
       [](q::Options& o, const std::string& pack) { o.expert_profile = pack + ".none"; }, 1,
       "trevik: error: --expert-profile %P.none: no such file, or it is empty"},
      {"no profile when serving", none,
       [](q::Options& o, const std::string&) {
         // Clearing the profile sends the start to the default path under the install root. The
         // row holds as long as no profile for this 4x16 shape is installed there.
         o.expert_profile.clear();
         o.serve = true;
       },
       1,
       "trevik: error: no expert profile for qwen4exp-4x16 (" + platform::install_root() +
           "/data/profiles/qwen4exp-4x16.prof): serving fills the VRAM expert tier from one; pass "
           "--expert-profile "
           "FILE"},
      {"no profile with resident CPU experts", none,
       [](q::Options& o, const std::string&) {
         // The same missing profile outside serving is only a note by default; with resident CPU
         // experts it becomes a refusal, with code 2.
         o.expert_profile.clear();
         o.resident_cpu = o.mmap_experts = true;
       },
       2,
       "trevik generate: error: expert profile not found: " + platform::install_root() +
           "/data/profiles/qwen4exp-4x16.prof; ship data/profiles with the engine (or pass --mmap-experts "
           "without "
           "--resident-experts)"},
      {"a dense model on two cards", [](Qwen4expPackSpec& p) { p.experts = 0; },
       [](q::Options& o, const std::string&) { gpu_mode(o, core::kGpuModePeer, 2); }, 1,
       "trevik: error: %P is a dense model: it runs on one GPU (--gpu-mode peer places experts, and layer "
       "split is "
       "not built for it yet)"},
      {"a disk cache without a folder", none,
       [](q::Options& o, const std::string&) {
         // A disk size without a directory is refused even though the size itself is acceptable.
         o.serve = true;
         o.conversation_cache_disk_mib = 64;
       },
       2, "trevik: error: --conversation-cache-disk-mib needs --conversation-cache-dir"},
      {"one-card split without split", none,
       [](q::Options& o, const std::string&) { o.cards.diag_same = true; }, 2,
       "trevik generate: error: --diag-gpu-same needs gpu-mode split (and --diag-gpu-cut L, the layer the "
       "second "
       "stage starts at)"},
      {"a split outside --serve", none,
       [](q::Options& o, const std::string&) { gpu_mode(o, core::kGpuModeSplit, 2); }, 2,
       "trevik generate: error: gpu-mode split runs Vudo3.8-Vodir-Izav with --serve"},
      {"a one-card split at layer 1", none,
       [](q::Options& o, const std::string&) {
         gpu_mode(o, core::kGpuModeSplit, 2);
         o.cards.diag_same = true;
         // Layer 1 is just below the smallest allowed cut of 2. The next row uses 2, so that it
         // gets past this check and reaches the parking refusal.
         o.cards.diag_cut = 1;
         o.serve = true;
       },
       2, "trevik generate: error: --diag-gpu-same takes its cut from --diag-gpu-cut L, a layer from 2"},
      {"parking with a one-card split", none,
       [](q::Options& o, const std::string&) {
         gpu_mode(o, core::kGpuModeSplit, 2);
         o.cards.diag_same = true;
         o.cards.diag_cut = 2;
         o.serve = true;
         // A nonzero parking size is what triggers the refusal; the message names 0 as the way to
         // switch it off.
         o.conversation_cache_mib = 64;
       },
       2,
       "trevik serve: error: conversation parking does not support a layer split on one GPU "
       "(--diag-gpu-same); "
       "disable parking with --conversation-cache-mib 0"},
      {"the stage replay over a served split", none,
       [](q::Options& o, const std::string&) {
         // Serving is switched on as well, because a split without it is refused earlier for
         // another reason.
         gpu_mode(o, core::kGpuModeSplit, 2);
         o.serve = true;
         o.gpu_stages = true;
       },
       2,
       "trevik generate: error: --gpu-only-full and --gpu-stages replay the whole model through one session, which "
       "a layer split does not have; run them on one GPU (--gpu 0)"},
      {"a KV format it lacks", none, [](q::Options& o, const std::string&) { o.kv = "fp8"; }, 2,
       "trevik generate: error: --kv must be fp16, int8, q4_0, nvfp4, k8v4 or k8v5"},
      {"a prompt id past the vocabulary", none,
       [](q::Options& o, const std::string&) { o.tokens = {248320}; }, 2,
       "trevik generate: error: --tokens: id 248320 is outside the vocabulary (0..248319)"},
      {"k8v4 with streamed KV", none,
       [](q::Options& o, const std::string&) {
         // k8v4 is a known format and 8 an accepted cell count; only the pair is refused.
         // TheKvSwitchesFollowTheFormat therefore runs k8v4 with 0 resident cells.
         o.kv = "k8v4";
         o.kv_resident = 8;
       },
       2, "trevik generate: error: --kv k8v4 does not support --kv-resident streaming (yet)"},
      {"per-layer embedding keys without their table",
       [](Qwen4expPackSpec& p) { p.view_tensors = {"blk.1.ple_key.weight"}; }, same, 2,
       "trevik generate: error: %P has no per_layer_token_embd.weight"},
      {"a context too small", none, [](q::Options& o, const std::string&) { o.max_context = 8; }, 2,
       "trevik generate: error: positive --max-new and --max-context must fit the prompt and generation"},
      {"an FP8 table that misses its section",
       [](Qwen4expPackSpec& p) {
         // The metadata describes a section that the pack does not hold, so the table is refused
         // instead of being taken as absent.
         p.meta_members = {{"hc_fp8", R"({"tensors":{}})"}};
       },
       same, 1, "trevik: error: %P: meta.hc_fp8 does not describe the hc_fp8 section"},
      {"an int8 index without its section",
       [](Qwen4expPackSpec& p) {
         p.meta_members = {{"dense_i8", R"({"tensors":{}})"}};
       },
       same, 1, "trevik: error: %P: dense_i8: the index names no section or tensors"},
      {"a malformed expert layout",
       [](Qwen4expPackSpec& p) {
         // The builder's own sections are dropped first, so that the replacements below are the
         // only ones under these names. The layout is then present but has too few fields on its
         // line.
         p.drop_sections = {"experts", "experts.layout"};
         p.extra_sections = {{"experts", "x"}, {"experts.layout", "1 2 3"}};
       },
       same, 1, "trevik: error: expert layout: a malformed line: 1 2 3"},
      {"a reserve below the floor", none,
       [](q::Options& o, const std::string&) {
         o.vram_reserve_mib = 200;
         // The value alone is not enough: this flag marks it as given on the command line. 200 is
         // below the smallest accepted reserve, 256.
         o.vram_reserve_given = true;
       },
       2,
       "trevik: error: --vram-reserve-mib 200 leaves less VRAM free than the engine needs once everything is "
       "loaded; the smallest safe value is 256"},
      {"Q6_K experts of an uncovered pair", [](Qwen4expPackSpec& p) { p.gate_type = 14; }, same, 1,
       "trevik: error: layer 0's experts are Q6_K/Q4_K: Q6_K experts have fast kernels only for the covered "
       "pairs "
       "and shapes"},
      {"experts without decode kernels", [](Qwen4expPackSpec& p) { p.gate_type = 7; }, same, 1,
       "trevik: error: layer 0's experts are Q5_1/Q4_K (ggml types 7/7/12), which this engine has no GPU "
       "kernels "
       "for: format not supported for decode"},
      {"up rows of their own without decode kernels", [](Qwen4expPackSpec& p) { p.up_type = 13; }, same, 1,
       "trevik: error: layer 0's experts are Q4_K+Q5_K/Q4_K (ggml types 12/13/12), which this engine has no "
       "GPU "
       "kernels for: format not supported for decode"},
  };
  // The checks inside are EXPECT, so one failing row does not hide the others, and c.what names
  // the row in the output.
  for (const StartCase& c : cases) {
    Qwen4expPackSpec spec;
    c.pack(spec);
    // All rows reuse one file name, so each run sees the pack just written for its row.
    const std::string pack = write(spec, "case.trevik");
    q::Options o = options(pack);
    c.options(o, pack);
    const Outcome r = run(o);
    std::string line = c.line;
    // Puts the pack path in place of each %P. The path itself must not contain %P, or the search
    // would keep finding it.
    for (size_t at; (at = line.find("%P")) != std::string::npos;) line.replace(at, 2, pack);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.has_line(line)) << c.what << "\n" << r.err;
    // The refusal has to come before the first stage, not merely end in the right code.
    EXPECT_FALSE(r.seen) << c.what;
  }
}

TEST_F(RunEngine, AMissingPackFails) {
  q::Options o = options(tree_.path("none.trevik"));
  const Outcome r = run(o);
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 matches only at the very start, so the error must be the first thing
  // printed; the reason after the prefix is left open.
  EXPECT_EQ(r.err.rfind("trevik: error: --model: ", 0), 0u) << r.err;
}

// Four separate starts that vary the optional parts of a pack: no experts, FP8 tables in place of
// hc8, a damaged hc8 section, and a caching conflict that only warns.
TEST_F(RunEngine, DenseModelsAndHyperConnectionTables) {
  {
    Qwen4expPackSpec spec;
    spec.experts = 0;
    q::Options o = options(write(spec));
    o.pcie_frac = -1;  // a dense model takes no PCIe probe
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.has_line("trevik generate: dense model: 4 layers, feed-forward width 512, no experts"))
        << r.err;
    // With no experts there is nothing to pool or profile: the profile that options() supplied is
    // dropped, and the unset PCIe fraction becomes 0 instead of being measured.
    EXPECT_TRUE(r.seen->no_pool);
    EXPECT_EQ(r.seen->pcie_frac, 0.0);
    EXPECT_EQ(r.seen->expert_profile, "");
  }
  {
    // An FP8 table stands for the hc8 section and carries the down matrices.
    Qwen4expPackSpec spec;
    spec.hc8 = false;
    spec.hc_fp8 = true;
    q::Options o = options(write(spec));
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    // Compare ABuilderPackReachesTheFirstStage, where hc8 without down copies turns no_hc_down on.
    // Here the FP8 table supplies them, while the missing dense_i8 section turns the int8 output
    // projections off.
    EXPECT_FALSE(r.seen->no_hc_down);
    EXPECT_TRUE(r.seen->no_int8_out_proj);
  }
  {
    // A broken hc8 section.
    Qwen4expPackSpec spec;
    spec.drop_sections = {"hc8"};
    // The section exists, so the check for missing sections passes and the failure comes from
    // reading its contents.
    spec.extra_sections = {{"hc8", "not a table"}};
    const std::string pack = write(spec);
    q::Options o = options(pack);
    const Outcome r = run(o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("trevik: error: " + pack + ": read past the end of a section of " + pack, 0), 0u)
        << r.err;
  }
  {
    // Conversation caching switched off by its own flags is a warning under --serve.
    q::Options o = options(write({}));
    o.serve = true;
    o.conversation_cache_mib = 64;
    // Turning the prompt cache off wins over the parking size above; the start goes on with a
    // warning and still ends with code 0.
    o.prompt_cache = 0;
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.has_line("trevik serve: warning: conversation caching is disabled by --prompt-cache 0"))
        << r.err;
  }
}

TEST_F(RunEngine, Exl3ExpertsRunOnOneCard) {
  Qwen4expPackSpec spec;
  // Only the gate and down types are set. The message names two types, because the up rows follow
  // the gate type unless up_type is given.
  spec.gate_type = spec.down_type = 164;
  const std::string pack = write(spec);
  {
    q::Options o = options(pack);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  {
    q::Options o = options(pack);
    gpu_mode(o, core::kGpuModePeer, 2);
    const Outcome r = run(o);
    // The same pack that has just started on one card is refused once a peer is added, so the
    // cause is the GPU mode and not the format.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.has_line("trevik: error: layer 0's experts are " +
                           std::string(pack::tensor_type_name(164)) + "/" + pack::tensor_type_name(164) +
                           ": EXL3 experts run on one GPU only (not with peer or split)"))
        << r.err;
  }
}

TEST_F(RunEngine, TheFlashShapeTakesTheDevicePlannedTailWithAPeer) {
  Qwen4expPackSpec spec;
  // The 2560 and 640 widths are the ones the peer scratch floor is computed for. This shape
  // selects geometry row 0, where the default builder pack selects row 1.
  spec.hidden = 2560;
  spec.heads = 24;
  spec.gdn_value_heads = 48;
  spec.indexer_width = 128;
  spec.expert_width = 640;
  spec.down_type = 8;  // Q4_K gate and up rows over Q8_0 down rows
  const std::string pack = write(spec);
  q::Options one = options(pack);
  Outcome r = run(one);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.seen->native, 0);
  EXPECT_TRUE(
      r.has_line("trevik generate: experts Q4_K/Q8_0, layers 0-3: decode grouped kernels, prefill MMQ, CPU "
                 "tier dot"))
      << r.err;
  // Same pack, new options: only the added peer card may change the decode path named in the note.
  q::Options peer = options(pack);
  gpu_mode(peer, core::kGpuModePeer, 2);
  r = run(peer);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.has_line("trevik generate: experts Q4_K/Q8_0, layers 0-3: decode device-planned tail + grouped "
                 "kernels, prefill MMQ, CPU tier dot"))
      << r.err;
}

TEST_F(RunEngine, NoProfileOutsideServingIsANote) {
  q::Options o = options(write({}));
  o.expert_profile.clear();
  const Outcome r = run(o);
  ASSERT_EQ(r.code, 0) << r.err;
  // The same lack of a profile that stops a serving start is only reported here, and the Context
  // carries an empty profile path.
  EXPECT_TRUE(r.has_line("trevik generate: no expert profile for qwen4exp-4x16")) << r.err;
  EXPECT_EQ(r.seen->expert_profile, "");
}

TEST_F(RunEngine, DraftersAndTheirSources) {
  Qwen4expPackSpec both;
  // With both drafters in the pack, each block below shows which one the start picks and that the
  // source of the other stays empty.
  both.mtp = both.dflash2 = true;
  const std::string pack = write(both);
  {
    q::Options o = options(pack);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    // On one card DFlash 2 wins over MTP and the speculation length comes out as 8. The source is
    // the pack's own path because the drafter lies inside it.
    EXPECT_EQ(r.seen->dflash2_source, pack);
    EXPECT_EQ(r.seen->mtp_source, "");
    EXPECT_EQ(r.seen->spec, 8);
  }
  {
    // A GPU mode with MTP at hand keeps DFlash 2 out unless asked for.
    q::Options o = options(pack);
    gpu_mode(o, core::kGpuModePeer, 2);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.seen->mtp_source, pack);
    EXPECT_EQ(r.seen->dflash2_source, "");
  }
  {
    // Serving with --spec 1 switches the drafters off.
    q::Options o = options(pack);
    o.serve = true;
    o.spec = 1;
    // Marks the 1 as chosen by the user, as the command line would.
    o.spec_given = true;
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.seen->drafting_off);
    EXPECT_EQ(r.seen->mtp_source, "");
    EXPECT_EQ(r.seen->dflash2_source, "");
  }
}

TEST_F(RunEngine, PeerCardsAndThePromptSplit) {
  const std::string pack = write({});
  {
    // The emulated cards last for this block only, so the next block can describe a different
    // pair.
    testing_support::ScopedCards cards("5090,5090");
    q::Options o = options(pack);
    o.serve = true;
    gpu_mode(o, core::kGpuModePeer, 2);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    // Card 0 is the main card, so the peer list holds only card 1.
    EXPECT_EQ(r.seen->peer_card, 1);
    EXPECT_EQ(r.seen->peer_cards, std::vector<int32_t>{1});
    EXPECT_TRUE(r.seen->prompt_split_wanted);
    // Wanting the prompt split raises the process-wide ring threshold from 2048 to 6144.
    EXPECT_EQ(q::prompt_ring_threshold(), 6144);
  }
  {
    testing_support::ScopedCards cards("5090,4090");
    q::Options o = options(pack);
    o.serve = true;
    gpu_mode(o, core::kGpuModePeer, 2);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    // The second card differs in architecture, so the split is dropped with a note, while the
    // start itself still succeeds.
    EXPECT_FALSE(r.seen->prompt_split_wanted);
    EXPECT_TRUE(r.has_line(
        "trevik generate: prompt split: off (CUDA1 is sm_89, the prompt layers' kernels are sm_120 only)"))
        << r.err;
  }
}

TEST_F(RunEngine, TwoCardSplitWithMtpServingTakesAReserve) {
  Qwen4expPackSpec spec;
  spec.mtp = true;
  q::Options o = options(write(spec));
  o.serve = true;
  gpu_mode(o, core::kGpuModeSplit, 2);
  // Read before the run, because run() takes the options by reference and the start adds to this
  // very field.
  const int32_t reserve = o.vram_reserve_mib;
  const Outcome r = run(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.seen->split_layers && r.seen->two_card_extra);
  // The extra 280 MiB is added on top of the value already set instead of replacing it.
  EXPECT_EQ(r.seen->vram_reserve_mib, reserve + 280);
}

TEST_F(RunEngine, PcieNotesAndTheCpuLevel) {
  const std::string pack = write({});
  {
    // The driver's link rate, not probed.
    testing_support::ScopedCards cards("5090:pcie4x8");
    q::Options o = options(pack);
    // A negative fraction asks the start to work it out; the 0.4 set by options() would skip that
    // step.
    o.pcie_frac = -1;
    // With this set, the rate comes from the link the driver reports, so repeated runs get the
    // same fraction. The next block leaves it off and gets a measured rate.
    o.reproducible = true;
    // Bytes per second per lane, times 8 lanes, less a tenth, in GB/s. The fraction scales from
    // 0.55 at 20 GB/s, so a rate of 14 GB/s would give 14 / 20 x 0.55 = 0.385.
    const double rate = core::pcie_lane_rate(4) * 8 * 0.9 / 1e9;
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NEAR(r.seen->pcie_rate, rate, 1e-9);
    EXPECT_NEAR(r.seen->pcie_frac, rate / 20 * 0.55, 1e-12);
    EXPECT_TRUE(r.has_line(platform::format_string(
        "trevik generate: PCIe probe: %.1f GB/s host->device (the driver's link rate x 0.9, not probed) -> "
        "pcie_frac %.2f (default 0.55)",
        rate, rate / 20 * 0.55)))
        << r.err;
  }
#if !defined(__CUDACC__)
  {
    // A measured rate: copies slowed to 10 GB/s.
    testing_support::ScopedCards cards("5090");
    hostcuda::set_copy_rate(10e9);
    q::Options o = options(pack);
    o.pcie_frac = -1;
    const Outcome r = run(o);
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and
    // would keep copies slow for the tests after it.
    hostcuda::clear_faults();
    ASSERT_EQ(r.code, 0) << r.err;
    // The throttle caps the rate (10 GB/s plus the probe's rounding); a loaded machine only
    // lowers it (a run with the test suite on every core measured under 5 GB/s), so the lower
    // bound asks only for the right unit.
    EXPECT_GT(r.seen->pcie_rate, 1.0);
    EXPECT_LT(r.seen->pcie_rate, 10.8);
    // The measured rate varies from run to run, so the fraction is checked against the rate this
    // run saw and not against a constant.
    EXPECT_NEAR(r.seen->pcie_frac, q::pcie_frac_of(r.seen->pcie_rate), 1e-12);
    EXPECT_NE(r.err.find("(best of "), std::string::npos) << r.err;
  }
#endif
  {
    // --diag-fixed-experts fixes the fraction.
    q::Options o = options(pack);
    o.diag_fixed_experts = true;
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    // The switch overrides even the 0.4 that options() gave explicitly.
    EXPECT_DOUBLE_EQ(r.seen->pcie_frac, 1.0);
  }
  // The cap can only lower the CPU level, so this block needs a machine that has AVX2; below that
  // level the start is refused, as the next block shows.
  if (kernels::cpu::cpu_has_avx2()) {
    kernels::cpu::ScopedCpuLevelCap cap(kernels::cpu::CpuLevel::avx2);
    q::Options o = options(pack);
    const Outcome r = run(o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        r.has_line("trevik generate: warning: this CPU has no AVX-512: the expert kernels run on AVX-2 "
                   "(multi-token for the i-quant gate/up rows)"))
        << r.err;
  }
  {
    kernels::cpu::ScopedCpuLevelCap cap(kernels::cpu::CpuLevel::none);
    q::Options o = options(pack);
    const Outcome r = run(o);
    // Missing AVX2 is a refusal, unlike missing AVX-512, which only warns.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(
        r.err.find(" does not support AVX2 with FMA and F16C, which this engine's CPU expert kernels need"),
        std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Takes the example description from the source tree through the parser and the pack writer,
// without the test builder, so an example that no longer parses or starts fails here.
TEST_F(RunEngine, TheExampleDescriptionStarts) {
  // The source root is three levels above the test data directory; moving that directory breaks
  // this path.
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples/qwen4exp-tiny.txt");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(text, spec, error)) << error;
  const std::string path = tree_.path("example.trevik");
  ASSERT_TRUE(pg::write_pack(spec, path, error)) << error;
  q::Options o = options(path);
  const Outcome r = run(o);
  ASSERT_EQ(r.code, 0) << r.err;
  // The a3b row of the built geometries (128-wide indexer keys, rank 256). The pack carries no
  // int8 copies of the output projections, and FP8 hyper-connection tables, which the down
  // projections read.
  EXPECT_EQ(r.seen->native, 2);
  EXPECT_TRUE(r.seen->no_int8_out_proj);
  EXPECT_FALSE(r.seen->no_hc_down);
  EXPECT_TRUE(
      r.has_line("trevik generate: experts Q8_0/Q8_0, layers 0-3: decode grouped kernels, prefill MMQ, CPU "
                 "tier dot"))
      << r.err;
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Runs one start per KV format and reads the process-wide switches after it. Because they outlive
// a run, each row also checks that the previous format was switched off: int8 after nvfp4 must
// clear the 4-bit switches.
TEST_F(RunEngine, TheKvSwitchesFollowTheFormat) {
  const std::string pack = write({});
  struct Case {
    const char* kv;
    // The columns are not exclusive: nvfp4 is also a 4-bit format, so its row sets both four and
    // nvfp4.
    bool int8, four, nvfp4, k8v4, k8v5;
  };
  const Case cases[] = {
      {"q4", false, true, false, false, false},   {"nvfp4", false, true, true, false, false},
      {"int8", true, false, false, false, false}, {"k8v4", false, false, false, true, false},
      {"k8v5", false, false, false, false, true}, {"", false, false, false, false, false}};
  for (const Case& c : cases) {
    q::Options o = options(pack);
    o.kv = c.kv;
    // The refused run comes first, so the good run after it also shows that a failed start does
    // not block the next one.
    o.kv_resident = -5;  // refused: negative cells
    Outcome r = run(o);
    EXPECT_EQ(r.code, 2) << c.kv;
    // Fresh options drop the negative cell count and anything the refused start changed.
    o = options(pack);
    o.kv = c.kv;
    // k8v4 refuses resident streaming, so it gets 0 cells; the other formats take 4096, and the
    // last check of the loop expects the number back unchanged.
    o.kv_resident = c.k8v4 ? 0 : 4096;
    r = run(o);
    ASSERT_EQ(r.code, 0) << c.kv << r.err;
    EXPECT_EQ(q::kv_int8(), c.int8) << c.kv;
    EXPECT_EQ(q::kv_4bit(), c.four) << c.kv;
    EXPECT_EQ(q::kv_nvfp4(), c.nvfp4) << c.kv;
    EXPECT_EQ(q::kv_k8v4(), c.k8v4) << c.kv;
    EXPECT_EQ(q::kv_k8v5(), c.k8v5) << c.kv;
    EXPECT_EQ(q::kv_resident(), c.k8v4 ? 0 : 4096) << c.kv;
  }
  // The setter clamps to 33..384 instead of refusing: 1000 comes back as 384 and 5 as 33.
  q::set_prompt_ring_cap(1000);
  EXPECT_EQ(q::prompt_ring_cap(), 384);
  q::set_prompt_ring_cap(5);
  EXPECT_EQ(q::prompt_ring_cap(), 33);
  // The cap is process-wide, so it is put back to its upper bound; otherwise later tests would run
  // with 33.
  q::set_prompt_ring_cap(384);
}

}  // namespace
}  // namespace trevik::test
