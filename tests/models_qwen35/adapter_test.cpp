/*
 * Runs the qwen35 and qwen35moe adapters against small packs and hand-filled options, and compares
 * their results, exit codes and messages. Most tests are tables: a case describes a pack or a
 * command line, and one loop builds it, calls the adapter and compares. Pack tests start from a
 * complete spec of the fixture and change a few keys, so an error can be traced to that change.
 * The option tests also capture stderr, since a refusal is reported there as well as in the
 * returned code. Flag parsing, draft length and the final option check are tested apart, though
 * they work on the same CommonOptions.
 */
#include "models/qwen35/adapter.h"

#include <gtest/gtest.h>

#include <functional>

#include "models/qwen35/loaded.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen35/qwen35_fixture.h"

namespace trevik::models::qwen35 {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

TEST(Qwen35Adapter, NamesAndLimits) {
  auto dense_adapter = make_qwen35_adapter();
  auto moe_adapter = make_qwen35moe_adapter();
  EXPECT_STREQ(dense_adapter->name(), "qwen35");
  EXPECT_STREQ(moe_adapter->name(), "qwen35moe");
  const model::GpuModeLimits limits = dense_adapter->gpu_modes();
  EXPECT_EQ(limits.peer, 2);
  EXPECT_EQ(limits.split, 8);
  EXPECT_EQ(limits.tensor, 0);
  EXPECT_FALSE(limits.peer_ada);
  // No pack has been opened here, so creating the model object must not need one.
  EXPECT_NE(dense_adapter->make_model(), nullptr);
}

// check() returns an empty string for a pack it accepts, otherwise the text of the first rule that
// fails. Cases that break two keys at once pin the order of the rules, so reordering them in the
// adapter fails here even if each rule still works.
TEST(Qwen35Adapter, CheckReportsTheFirstFailure) {
  struct Case {
    const char* what;
    bool moe;
    std::function<void(pg::PackSpec&)> change;
    std::string want;
  };
  // The architecture must match to the letter: a trailing blank or a capital is refused, and the
  // message quotes the value so that the blank can be seen. Numeric keys count as missing when
  // they are 0. Expert keys matter to the moe family alone, and feed_forward_length to the dense
  // one.
  const Case cases[] = {
      {"complete dense pack", false, [](pg::PackSpec&) {}, ""},
      {"complete moe pack without feed_forward_length", true, [](pg::PackSpec&) {}, ""},
      {"no architecture", false, [](pg::PackSpec& s) { test::drop_key(s, "general.architecture"); },
       "missing general.architecture"},
      {"trailing blank", false,
       [](pg::PackSpec& s) { test::set_key(s, "general.architecture", pg::kv_string("qwen35moe ")); },
       "architecture is 'qwen35moe ', this adapter requires 'qwen35' or 'qwen35moe'"},
      {"capital Q", false,
       [](pg::PackSpec& s) { test::set_key(s, "general.architecture", pg::kv_string("Qwen35")); },
       "architecture is 'Qwen35', this adapter requires 'qwen35' or 'qwen35moe'"},
      {"moe expert key zero", true,
       [](pg::PackSpec& s) { test::set_key(s, "qwen35moe.expert_used_count", pg::kv_u32(0)); },
       "missing or zero qwen35moe.expert_used_count"},
      {"moe expert key before block_count", true,
       [](pg::PackSpec& s) {
         // Both keys are gone, yet the message names the expert key, so the expert keys are tested
         // before block_count.
         test::drop_key(s, "qwen35moe.block_count");
         test::drop_key(s, "qwen35moe.expert_shared_feed_forward_length");
       },
       "missing or zero qwen35moe.expert_shared_feed_forward_length"},
      {"moe block_count", true, [](pg::PackSpec& s) { test::drop_key(s, "qwen35moe.block_count"); },
       "missing or zero qwen35moe.block_count"},
      {"dense feed_forward_length", false,
       [](pg::PackSpec& s) { test::drop_key(s, "qwen35.feed_forward_length"); },
       "missing or zero qwen35.feed_forward_length"},
      {"dense ignores expert keys", false, [](pg::PackSpec& s) { test::drop_key(s, "qwen35.expert_count"); },
       ""},
      {"interval zero", false,
       [](pg::PackSpec& s) { test::set_key(s, "qwen35.full_attention_interval", pg::kv_u32(0)); },
       "missing or zero qwen35.full_attention_interval"},
      {"ssm key in order", false,
       [](pg::PackSpec& s) {
         // The kernel key is dropped first here, but the expected message names group_count: the
         // adapter's own order decides, not the order of the edits.
         test::drop_key(s, "qwen35.ssm.conv_kernel");
         test::drop_key(s, "qwen35.ssm.group_count");
       },
       "missing or zero qwen35.ssm.group_count"},
      {"a float key with a non-zero word passes", false,
       [](pg::PackSpec& s) { test::set_key(s, "qwen35.ssm.conv_kernel", pg::kv_i64(4)); }, ""},
      {"no tokens", false, [](pg::PackSpec& s) { test::drop_key(s, "tokenizer.ggml.tokens"); },
       "missing tokenizer.ggml.tokens"},
  };
  test::PackFolder folder;
  // One adapter of kind 0 checks packs of both families, so the family has to come from the pack's
  // architecture.
  Adapter adapter(0);
  int n = 0;
  for (const Case& c : cases) {
    Qwen35Shape shape;
    shape.moe = c.moe;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    c.change(spec);
    // The counter gives each case its own file, so no case overwrites the pack of an earlier one.
    auto gguf = folder.open(spec, "check" + std::to_string(n++) + ".trevik");
    EXPECT_EQ(adapter.check(*gguf), c.want) << c.what;
  }
}

TEST(Qwen35Adapter, ModelInfoFollowsThePack) {
  test::PackFolder folder;
  Qwen35Shape shape;
  shape.moe = true;
  shape.layers = 2;
  shape.ctx_train = 32768;
  auto gguf = folder.open(qwen35_pack_spec(shape));
  const model::ModelFacts facts = Adapter(0).model_info(*gguf);
  EXPECT_EQ(facts.arch, "qwen35moe");
  EXPECT_EQ(facts.layers, 2);
  EXPECT_EQ(facts.hidden, 256);
  EXPECT_EQ(facts.context, 32768);
  EXPECT_EQ(facts.vocab, 512);
  // Expected to be 0 although the shape is moe, so a caller cannot tell the families apart by this
  // field; arch does that.
  EXPECT_EQ(facts.experts, 0);
}

TEST(Qwen35Adapter, KvFormatTestsK8v5ThenNvfp4ThenInt8) {
  struct Case {
    uint8_t int8, nvfp4, k8v5;
    int32_t want;
  };
  // The three flags may be set together and the highest code wins: int8 with nvfp4 gives 2, and
  // adding k8v5 gives 3. With none set the code is 0.
  for (const Case& c :
       {Case{0, 0, 0, 0}, Case{1, 0, 0, 1}, Case{1, 1, 0, 2}, Case{0, 0, 1, 3}, Case{1, 1, 1, 3}}) {
    dense::ModelSettings s;
    s.kv_int8 = c.int8;
    s.kv_nvfp4 = c.nvfp4;
    s.kv_k8v5 = c.k8v5;
    EXPECT_EQ(kv_format(s), c.want);
  }
}

TEST(Qwen35Adapter, DefaultSlotsAndEagerModules) {
  struct Case {
    bool pool;
    int64_t resident;
    const char* mode;
    int32_t slots;
    bool eager;
  };
  // In these cases 64 slots need the pool, no resident limit and a mode other than split. Eager
  // modules need a blank mode, so peer keeps its 64 slots but loads lazily. Blanks around the mode
  // do not count: a blank and a tab read as no mode, and " split\t" as split.
  const Case cases[] = {
      {true, 0, "", 64, true},   {true, 0, " \t", 64, true},      {false, 0, "", 1, true},
      {true, 4096, "", 1, true}, {true, 0, " split\t", 1, false}, {true, 0, "peer", 64, false},
  };
  Adapter adapter(0);
  for (const Case& c : cases) {
    model::CommonOptions o;
    o.kv_pool = c.pool;
    o.kv_resident = c.resident;
    o.gpu_mode = c.mode;
    EXPECT_EQ(adapter.default_slots(o), c.slots) << c.mode;
    EXPECT_EQ(adapter.eager_modules(o), c.eager) << "'" << c.mode << "'";
  }
}

// Packs with and without drafter tensors for the draft-length rules.
struct DrafterPacks {
  test::PackFolder folder;
  std::string none, mtp, block, scales;
  DrafterPacks() {
    Qwen35Shape shape;
    none = folder.write(qwen35_pack_spec(shape), "none.trevik");
    shape.mtp = true;
    mtp = folder.write(qwen35_pack_spec(shape), "mtp.trevik");
    // The shape is reused, so mtp is switched off again to leave the block drafter alone in this
    // pack. The scales pack below keeps block_drafter on and adds the selector scales to it.
    shape.mtp = false;
    shape.block_drafter = true;
    block = folder.write(qwen35_pack_spec(shape), "block.trevik");
    shape.selector_scales = true;
    scales = folder.write(qwen35_pack_spec(shape), "scales.trevik");
  }
};

TEST(Qwen35Adapter, SpecLength) {
  DrafterPacks packs;
  struct Case {
    int kind;
    // Points into the DrafterPacks object, which must therefore outlive the table.
    const std::string* path;
    bool given;
    int32_t spec;
    int32_t want;
  };
  // With no length given, a pack with a drafter yields 16 for kind 0 and 8 for kind 1, and a pack
  // without one yields 0. A given length comes back unchanged, 5 even without a drafter, except
  // that a given 1 becomes 0 there.
  const Case cases[] = {
      {0, &packs.mtp, false, 0, 16}, {1, &packs.mtp, false, 0, 8}, {0, &packs.block, false, 0, 16},
      {0, &packs.none, false, 0, 0}, {0, &packs.none, true, 1, 0}, {0, &packs.none, true, 5, 5},
      {1, &packs.mtp, true, 12, 12},
  };
  for (const Case& c : cases) {
    model::CommonOptions o;
    o.model = *c.path;
    o.spec = c.spec;
    o.spec_given = c.given;
    EXPECT_EQ(Adapter(c.kind).spec_length(o), c.want) << *c.path << " " << c.spec;
  }
  // An empty path and a file that does not exist both count as having no drafter, and neither may
  // throw.
  EXPECT_FALSE(pack_has_drafter(""));
  EXPECT_FALSE(pack_has_drafter(packs.folder.path("absent.trevik")));
}

TEST(Qwen35Adapter, FinishOptions) {
  DrafterPacks packs;
  struct Case {
    int kind;
    const std::string* path;
    std::string kv;
    int64_t resident;
    bool given;
    int32_t spec;
    std::string rope;
    int32_t code;  // 2 refused, 0 goes on
    int32_t spec_after;
    std::string log;
  };
  // The upper limit for --spec depends on the pack: 16 in general, 32 with selector scales, so 32
  // passes and 33 is refused. A length of 4 without a drafter is not refused: it is set to 0 with
  // a message and the run goes on, while a length of 1 stays 1 in silence. When the rope type and
  // --kv-resident are both bad, the rope message is expected.
  const Case cases[] = {
      {0, &packs.none, "", 0, false, 0, "", 0, 0, ""},
      {0, &packs.none, "FP16", 0, false, 0, "", 2, 0, "--kv FP16: fp16 (the default), int8, nvfp4 or k8v5"},
      {0, &packs.none, "nvfp4", 1, false, 0, "", 2, 0,
       "--kv nvfp4 keeps every cell on the card: leave --kv-resident off"},
      {0, &packs.none, "k8v5", 1, false, 0, "", 2, 0,
       "--kv k8v5 keeps every cell on the card: leave --kv-resident off"},
      {0, &packs.none, "int8", 4096, false, 0, "", 0, 0, ""},
      {0, &packs.none, "fp16", -1, false, 0, "bogus", 2, 0,
       "--rope-scaling must be none, linear or yarn (got 'bogus')"},
      {0, &packs.none, "fp16", -1, false, 0, "", 2, 0,
       "--kv-resident -1: cells per attention layer kept in VRAM, or 0 (all)"},
      {1, &packs.mtp, "", 0, true, 17, "", 2, 0, "--spec 17: 0 (off) to 16"},
      {0, &packs.block, "", 0, true, 17, "", 2, 0, "--spec 17: 0 (off) to 16"},
      {0, &packs.scales, "", 0, true, 32, "", 0, 32, ""},
      {0, &packs.scales, "", 0, true, 33, "", 2, 0, "--spec 33: 0 (off) to 32"},
      {0, &packs.none, "", 0, true, -1, "", 2, 0, "--spec -1: 0 (off) to 16"},
      {0, &packs.mtp, "", 0, false, 0, "", 0, 16, ""},
      {1, &packs.mtp, "", 0, false, 0, "", 0, 8, ""},
      {0, &packs.none, "", 0, true, 4, "", 0, 0, "--spec 4 off: the pack has no drafter layer"},
      {0, &packs.none, "", 0, true, 1, "", 0, 1, ""},
  };
  for (const Case& c : cases) {
    model::CommonOptions o;
    o.model = *c.path;
    o.kv = c.kv;
    o.kv_resident = c.resident;
    o.spec = c.spec;
    o.spec_given = c.given;
    o.rope.type = c.rope;
    testing::internal::CaptureStderr();
    const model::ExitStatus status = Adapter(c.kind).finish_options(o);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.code, c.code) << c.kv << " " << c.spec;
    EXPECT_EQ(status.done, c.code != 0);
    // After a refusal the options are not used, so spec_after is not compared.
    if (c.code == 0) {
      EXPECT_EQ(o.spec, c.spec_after);
    }
    // An empty expected log means that nothing at all may be printed. The last search cannot show
    // that, since an empty string is found in any log.
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("trevik qwen35: "), std::string::npos) << log;
    }
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST(Qwen35Adapter, ParseFlag) {
  struct Case {
    std::vector<std::string> args;
    bool taken;
    int exit_code;
    size_t index_after;
    std::string log;
  };
  // A flag leaves the cursor on the last word it used: 2 after a value, 1 for a switch or when the
  // value is missing. A known flag with a bad value still counts as taken, with exit code 2. Names
  // match whole, so --specs is left for someone else with the cursor unmoved.
  const Case cases[] = {
      {{"trevik", "--spec", "5"}, true, 0, 2, ""},
      {{"trevik", "--spec", "five"}, true, 2, 2, "trevik: error: --spec needs a number"},
      {{"trevik", "--kv-resident", "12x"}, true, 2, 2, "--kv-resident needs a number"},
      {{"trevik", "--suffix-draft", ""}, true, 2, 2, "--suffix-draft needs a number"},
      {{"trevik", "--spec"}, true, 2, 1, "--spec needs a value"},
      {{"trevik", "--kv"}, true, 2, 1, "--kv needs a value"},
      {{"trevik", "--kv", "int8"}, true, 0, 2, ""},
      {{"trevik", "--suffix-draft", "-5"}, true, 0, 2, ""},
      {{"trevik", "--draft-log", "/tmp/x.log"}, true, 0, 2, ""},
      {{"trevik", "--diag-tree-verify"}, true, 0, 1, ""},
      {{"trevik", "--rope-scale", "4"}, true, 0, 2, ""},
      {{"trevik", "--specs", "4"}, false, 0, 1, ""},
  };
  Adapter adapter(0);
  for (const Case& c : cases) {
    model::CommonOptions o;
    model::ArgCursor cursor;
    // The cursor holds a pointer, so the argument vector must outlive it.
    cursor.args = &c.args;
    cursor.index = 1;
    int code = 0;
    testing::internal::CaptureStderr();
    const bool taken = adapter.parse_flag(c.args[1], cursor, o, code);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.taken) << c.args[1];
    EXPECT_EQ(code, c.exit_code) << c.args[1];
    EXPECT_EQ(cursor.index, c.index_after) << c.args[1];
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  model::CommonOptions o;
  std::vector<std::string> args = {
      "trevik",       "--spec", " 7",    "--suffix-draft", "-5",         "--kv-resident",
      "9000000000",   "--kv",   "nvfp4", "--draft-log",    "drafts.log", "--diag-tree-verify",
      "--rope-scale", "4"};
  model::ArgCursor cursor;
  cursor.args = &args;
  int code = 0;
  // The loop's increment steps past the last used word, which works because parse_flag leaves the
  // cursor on a value and not behind it.
  for (cursor.index = 1; cursor.index < args.size(); ++cursor.index)
    ASSERT_TRUE(adapter.parse_flag(args[cursor.index], cursor, o, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(o.spec, 7);
  EXPECT_TRUE(o.spec_given);
  // A negative count is stored as 0, not refused.
  EXPECT_EQ(o.suffix_draft, 0);
  // The value does not fit in 32 bits, so a narrower parse on the way would show here.
  EXPECT_EQ(o.kv_resident, 9000000000ll);
  EXPECT_EQ(o.kv, "nvfp4");
  EXPECT_EQ(o.rope.scale, 4.0);
  // These two flags land in the process-wide trace settings, not in o. The table above has already
  // set a draft log, so the later flag must replace it.
  EXPECT_EQ(platform::trace_settings().draft_log, "drafts.log");
  EXPECT_EQ(platform::trace_settings().exp["dense-tree-check"], 1.0);
}

}  // namespace
}  // namespace trevik::models::qwen35
