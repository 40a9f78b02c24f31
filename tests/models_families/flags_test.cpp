// Each family's flags, their refusals, and how its options are settled against the pack.
#include <gtest/gtest.h>

#include <functional>

#include "families_fixture.h"
#include "models/deepseek41/adapter.h"
#include "models/ernie55/adapter.h"
#include "models/gemma4/adapter.h"
#include "models/glm5next/adapter.h"
#include "models/hy4flash/adapter.h"
#include "models/inkling2/adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/options.h"
#include "platform/trace_settings.h"

namespace trevik::test {
namespace {

using model::CommonOptions;
using model::ModelAdapter;

// Has a plain function's signature, so `make<X>` can be stored in a FlagCase's adapter field and
// called once per row. Handing over a factory instead of a built adapter keeps state inside one
// adapter from reaching the next row.
template <class A>
std::unique_ptr<ModelAdapter> make() {
  return std::make_unique<A>();
}

// The packs a case may name: none, one without a drafter, one with the family's drafter.
enum class PackKind { none, plain, drafter, missing };

// One row of a family's table, filled by position, so the field order must match the braces in the
// tests. The two code columns tell where a refusal comes from. `--draft-experts 64x` is no number
// and stops in parsing (2, 0), while `--draft-experts 48` parses and is turned down by
// finish_options (0, 2).
struct FlagCase {
  const char* what;
  std::function<std::unique_ptr<ModelAdapter>()> adapter;
  std::vector<std::string> flags;
  PackKind pack;
  int parse_code;      // the exit code parse_flag leaves
  // After a parse refusal this must be 0, because run then compares it with an ExitStatus that was
  // default-made and never filled.
  int finish_code;     // finish_options' code (not run after a parse refusal)
  std::string stderr;  // a line expected among the messages ("" none checked)
  // Optional last column: left out, it is an empty std::function, which run tests before calling
  // because calling an empty one throws.
  std::function<void(const CommonOptions&)> expect = {};
};

// Holds the temporary packs and the table runner. GoogleTest builds a new fixture object for each
// test, so packs written by one test are not in another test's folder_.
class FamilyFlags : public ::testing::Test {
 protected:
  // Some flags write to these process-wide settings and not to the options object, as
  // `--draft-log` does. Tests that call the parser directly, without run, depend on this reset.
  void SetUp() override { platform::trace_settings() = platform::TraceSettings{}; }

  // Returns the path to put in the options' model field, writing the pack first where the kind
  // calls for one. The adapter's own name serves as the architecture key and the file name stem. A
  // family that gets neither a section nor a key below would receive a drafter pack with the same
  // content as its plain one, so add its marker here before using PackKind::drafter in its table.
  std::string pack_for(const ModelAdapter& adapter, PackKind kind) {
    const std::string arch = adapter.name();
    Keys keys{{"general.architecture", pg::kv_string(arch)}};
    std::vector<std::pair<std::string, std::string>> sections;
    switch (kind) {
      case PackKind::none:
        // An empty model path stands for a command line that names no pack, which differs from a
        // path with no file behind it.
        return "";
      case PackKind::missing:
        // Gives a path inside the temporary folder without writing anything there, so opening it
        // fails.
        return folder_.path("missing.trevik");
      case PackKind::plain:
        return folder_.write(keys, arch + "-plain.trevik");
      case PackKind::drafter:
        // The one kind that leaves the switch, since its marker depends on the architecture and is
        // added below.
        break;
    }
    // The section's whole content is one byte, so these rows turn on the section's presence and
    // need no loadable drafter.
    if (arch == "deepseek41") sections = {{"dspark/gguf", "x"}};
    if (arch == "hy4flash") sections = {{"dfly", "x"}};
    if (arch == "ernie55") sections = {{"dspark", "x"}};
    // Here the drafter is announced by a metadata key and not by a section, so the marker goes
    // into keys.
    if (arch == "inkling2") keys.emplace_back("inkling2.dflash2.block_count", pg::kv_u32(1));
    // Three draft tokens are what the Gemma4 row "a drafter of 3" relies on: it expects a draft
    // length of 3 + 1 = 4. Changing this number changes that row's result.
    if (arch == "gemma4") keys.emplace_back("gemma4.assistant.draft_tokens", pg::kv_u32(3));
    // Rows of one test that ask for the same kind share this path, so the pack is simply written
    // again with the same content.
    return folder_.write(keys, arch + "-drafter.trevik", sections);
  }

  // Takes each row through the order a command line follows: default options, pack path, flags,
  // then settling against the pack. Checks use EXPECT, so a failing row does not keep later rows
  // from running.
  void run(const std::vector<FlagCase>& cases) {
    for (const FlagCase& c : cases) {
      // Adds the row's name to failure messages; without it a failure would give just this shared
      // line and not which row broke.
      SCOPED_TRACE(c.what);
      // SetUp runs once per test and not per row, so a draft log set by one row would otherwise
      // still be there for the next.
      platform::trace_settings() = platform::TraceSettings{};
      const std::unique_ptr<ModelAdapter> adapter = c.adapter();
      // The adapter makes the object because families differ in their defaults: the DeepSeek table
      // expects kv to be "fp8" with no flag given.
      std::unique_ptr<CommonOptions> o = adapter->make_options();
      o->model = pack_for(*adapter, c.pack);
      // Starts after the pack is written and ends after settling, so messages from parsing and
      // from finish_options land in one text while those from building the pack stay out.
      testing::internal::CaptureStderr();
      const ParsedFlags parsed = parse_family_flags(*adapter, c.flags, *o);
      model::ExitStatus finished;
      // Settling is skipped once a flag was refused; finished then keeps its default values, which
      // the checks below compare with the row's finish_code of 0.
      if (parsed.exit_code == 0) finished = adapter->finish_options(*o);
      const std::string err = testing::internal::GetCapturedStderr();
      // Also catches a value the parser left behind: the fixture's loop would offer it as the next
      // flag and it would end up in this list.
      EXPECT_EQ(parsed.untaken, std::vector<std::string>{});
      EXPECT_EQ(parsed.exit_code, c.parse_code);
      EXPECT_EQ(finished.code, c.finish_code);
      // A warning must not end the run. The rows that turn `--spec 4` off print a line but still
      // expect code 0 and done false.
      EXPECT_EQ(finished.done, c.finish_code != 0);
      // With no expected text the captured output must be empty, so a stray warning fails the row.
      // With one, the text has to be followed by a line end, but further output around it is
      // accepted.
      if (c.stderr.empty()) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(c.stderr + "\n"), std::string::npos) << err;
      }
      // Runs after refusals too, which lets a row check that a refused flag left no trace, as
      // Gemma4's `--spec abc` does with spec_given.
      if (c.expect) c.expect(*o);
    }
  }

  PackFolder folder_;
};

// Builds the check for rows where just the settled draft length matters. The number is captured by
// value because the lambda outlives this call.
auto spec_is(int32_t spec) {
  return [spec](const CommonOptions& o) { EXPECT_EQ(o.spec, spec); };
}

// Shows how the draft length is settled when `--spec` is absent: 8 with the suffix draft, 6 with a
// drafter and `--suffix-draft 0`, and 0 when neither is there. An asked length of 4 drops to 0
// with a warning if nothing can draft, but stays 4 with `--spec-oracle`, even though that row's
// pack file does not exist.
TEST_F(FamilyFlags, Deepseek41) {
  auto ds = make<models::deepseek41::Adapter>;
  const std::string tag = "trevik deepseek41: ";
  run({
      {"defaults",
       ds,
       {},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.kv, "fp8");
         // With no pack named there is no message about a lacking section, and the length is the
         // same 8 that prompt lookup gets on a plain pack.
         EXPECT_EQ(o.spec, 8);
       }},
      {"every flag",
       ds,
       {"--no-prompt-skip", "--spec", "3", "--suffix-draft", "-2", "--spec-oracle", "o.txt", "--kv", "fp16",
        "--ple-io", "ram", "--draft-experts", "64", "--diag-drafter-gpu", "1", "--diag-teacher",
        "--draft-log", "d.log"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_TRUE(o.no_prompt_skip && o.spec_given && o.diag_teacher);
         EXPECT_EQ(o.spec, 3);
         // The flag was given as -2: a negative suffix draft is raised to 0, which means off.
         // Inkling2 and Gemma4 keep the negative number instead.
         EXPECT_EQ(o.suffix_draft, 0);
         EXPECT_EQ(o.spec_oracle, "o.txt");
         EXPECT_EQ(o.kv, "fp16");
         EXPECT_EQ(o.ple_io, "ram");
         EXPECT_EQ(o.draft_experts, 64);
         EXPECT_EQ(o.diag_drafter_gpu, 1);
         // This value lives outside the options object, which is why run resets the trace settings
         // for each row.
         EXPECT_EQ(platform::trace_settings().draft_log, "d.log");
       }},
      {"a drafter pack with the suffix draft", ds, {}, PackKind::drafter, 0, 0, "", spec_is(8)},
      {"a drafter pack alone", ds, {"--suffix-draft", "0"}, PackKind::drafter, 0, 0, "", spec_is(6)},
      {"no drafter, no suffix draft",
       ds,
       {"--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "no dspark/gguf section: plain decode",
       spec_is(0)},
      {"no drafter, prompt lookup",
       ds,
       {},
       PackKind::plain,
       0,
       0,
       tag + "no dspark/gguf section: prompt lookup",
       spec_is(8)},
      {"an asked draft without a drafter",
       ds,
       {"--spec", "4", "--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "warning: --spec 4 off: the pack has no dspark/gguf section",
       spec_is(0)},
      {"an oracle keeps the draft",
       ds,
       {"--spec", "4", "--suffix-draft", "0", "--spec-oracle", "o"},
       PackKind::missing,
       0,
       0,
       "",
       spec_is(4)},
      {"FP8",
       ds,
       {"--kv", "FP8"},
       PackKind::none,
       0,
       2,
       tag + "error: --kv FP8: DeepSeek's caches are fp8 (the default: FP8 window rows, FP4 compressed rows "
             "and index "
             "keys) or fp16"},
      {"ple-io",
       ds,
       {"--ple-io", "mmap"},
       PackKind::none,
       0,
       2,
       tag + "error: --ple-io mmap: direct (the default) or ram"},
      {"48 draft experts",
       ds,
       {"--draft-experts", "48"},
       PackKind::none,
       0,
       2,
       tag + "error: --draft-experts 48: 32, 64, 96 or 128, or 0 for all"},
      {"-32 draft experts",
       ds,
       {"--draft-experts", "-32"},
       PackKind::none,
       0,
       2,
       tag + "error: --draft-experts -32: 32, 64, 96 or 128, or 0 for all"},
      {"0 and 128 pass", ds, {"--draft-experts", "0", "--draft-experts", "128"}, PackKind::none, 0, 0, ""},
      {"tail skip without a pack",
       ds,
       {"--route-tail-skip", "2"},
       PackKind::none,
       0,
       2,
       tag + "error: --route-tail-skip needs the model's routed experts per token"},
      {"a value missing", ds, {"--spec"}, PackKind::none, 2, 0, "trevik: error: --spec needs a value"},
      // Numbers must be numbers: atoi would read "abc" as 0 and "64x" as 64.
      {"--spec abc", ds, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--suffix-draft empty", ds, {"--suffix-draft", ""}, PackKind::none, 2, 0,
       "trevik: error: --suffix-draft needs a number"},
      {"--draft-experts 64x", ds, {"--draft-experts", "64x"}, PackKind::none, 2, 0,
       "trevik: error: --draft-experts needs a number"},
      {"--diag-drafter-gpu past 32 bits", ds, {"--diag-drafter-gpu", "4294967296"}, PackKind::none, 2, 0,
       "trevik: error: --diag-drafter-gpu needs a number"},
      {"numbers in atoi's forms",
       ds,
       {"--spec", " +5", "--diag-drafter-gpu", "-1", "--draft-experts", "096"},
       PackKind::drafter,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         // A leading blank and a plus sign are accepted. The pack has a drafter, and the asked 5
         // still wins over the default of 8.
         EXPECT_EQ(o.spec, 5);
         // Unlike the suffix draft, a negative value is kept here and not raised to 0.
         EXPECT_EQ(o.diag_drafter_gpu, -1);
         // The leading zero does not switch to octal: "096" is 96, which is also one of the
         // accepted expert counts.
         EXPECT_EQ(o.draft_experts, 96);
       }},
  });
}

// Sets the field directly because the rule is settled in finish_options and not while parsing. The
// whole output is compared, so a second message would fail the test as well.
TEST_F(FamilyFlags, DeepseekCachesNeedThePool) {
  models::deepseek41::Adapter adapter;
  CommonOptions o;
  o.kv_pool = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(adapter.finish_options(o).code, 2);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "trevik deepseek41: error: --kv-pool off: DeepSeek's caches always back from each card's KV pool\n");
}

// Same settling of the draft as DeepSeek's, keyed on the dfly section: 8, or 6 with the suffix
// draft off, or 0 with neither. The route rows show two stages of refusal: a prior of 20 lies
// outside its range and fails in parsing, while the tail skip parses without a number and fails in
// finish_options because the pack cannot be read.
TEST_F(FamilyFlags, Hy4flash) {
  auto hy = make<models::hy4flash::Adapter>;
  const std::string tag = "trevik hy4flash: ";
  run({
      {"every flag",
       hy,
       {"--diag-rows", "7", "--kv", "f32", "--ple-io", "ram", "--spec", "5", "--suffix-draft", "-5",
        "--spec-oracle", "o", "--diag-teacher", "--draft-log", "l"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.diag_rows, 7);
         EXPECT_EQ(o.kv, "f32");
         // Given as -5 and raised to 0.
         EXPECT_EQ(o.suffix_draft, 0);
         EXPECT_EQ(o.spec, 5);
         EXPECT_TRUE(o.diag_teacher);
       }},
      {"bf16",
       hy,
       {"--kv", "bf16"},
       PackKind::none,
       0,
       2,
       tag + "error: --kv bf16: the latent caches are fp16 (the default) or fp8"},
      {"a dfly pack", hy, {}, PackKind::drafter, 0, 0, "", spec_is(8)},
      {"a dfly pack alone", hy, {"--suffix-draft", "0"}, PackKind::drafter, 0, 0, "", spec_is(6)},
      {"plain decode",
       hy,
       {"--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "no dfly section: plain decode",
       spec_is(0)},
      {"asked without a dfly section",
       hy,
       {"--spec", "4", "--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "warning: --spec 4 off: the pack has no dfly section",
       spec_is(0)},
      {"tail skip with an unreadable pack",
       hy,
       {"--route-tail-skip"},
       PackKind::missing,
       0,
       2,
       tag + "error: --route-tail-skip needs the model's routed experts per token"},
      {"a bad prior",
       hy,
       {"--route-prior", "20"},
       PackKind::none,
       2,
       0,
       "trevik: error: --route-prior: LAMBDA must be in (0, 16]"},
      // Numbers must be numbers: atoi would read "abc" as 0 and "3x" as 3.
      {"--spec abc", hy, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--spec empty", hy, {"--spec", ""}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--suffix-draft 3x", hy, {"--suffix-draft", "3x"}, PackKind::none, 2, 0,
       "trevik: error: --suffix-draft needs a number"},
      {"--diag-rows past 32 bits", hy, {"--diag-rows", "4294967296"}, PackKind::none, 2, 0,
       "trevik: error: --diag-rows needs a number"},
      {"--diag-rows sign alone", hy, {"--diag-rows", "-"}, PackKind::none, 2, 0,
       "trevik: error: --diag-rows needs a number"},
      {"numbers in atoi's forms",
       hy,
       {"--spec", " +5", "--diag-rows", "-3", "--suffix-draft", "0"},
       PackKind::drafter,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.spec, 5);
         // Kept as given; the suffix draft is the one that gets raised to 0 when negative.
         EXPECT_EQ(o.diag_rows, -3);
         EXPECT_EQ(o.suffix_draft, 0);
       }},
  });
}

// Without flags a plain pack settles on 0 and prints nothing, whereas DeepSeek falls back to
// prompt lookup there. With a drafter the length is 8, and 16 once a suffix draft is asked for
// too. An asked 6 without a drafter is turned off with a warning, but 1 and -3 pass through
// unchanged and silently.
TEST_F(FamilyFlags, Inkling2) {
  auto ink = make<models::inkling2::Adapter>;
  run({
      {"no flags, no drafter", ink, {}, PackKind::plain, 0, 0, "", spec_is(0)},
      {"no flags, a drafter", ink, {}, PackKind::drafter, 0, 0, "", spec_is(8)},
      {"a suffix draft and a drafter",
       ink,
       {"--suffix-draft", "1"},
       PackKind::drafter,
       0,
       0,
       "",
       spec_is(16)},
      {"asked without a drafter",
       ink,
       {"--spec", "6"},
       PackKind::plain,
       0,
       0,
       "trevik inkling2: warning: --spec 6 off: the pack has no drafter",
       spec_is(0)},
      {"one stays", ink, {"--spec", "1"}, PackKind::plain, 0, 0, "", spec_is(1)},
      {"dflash2 keys alone", ink, {"--spec", "5"}, PackKind::drafter, 0, 0, "", spec_is(5)},
      {"negative stays", ink, {"--spec", "-3"}, PackKind::none, 0, 0, "", spec_is(-3)},
      {"fp8 and the vocabulary",
       ink,
       {"--kv", "fp8", "--draft-vocab", "v.json"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.kv, "fp8");
         // Read through a function of the family and not from the options. run resets just the
         // trace settings between rows, so this value is not covered by that reset.
         EXPECT_EQ(models::inkling2::draft_vocab_option(), "v.json");
       }},
      {"FP8",
       ink,
       {"--kv", "FP8"},
       PackKind::none,
       0,
       2,
       "trevik inkling2: error: --kv FP8: the attention caches are fp16 (the default), fp8, int8 or nvfp4"},
      {"--draft-log last",
       ink,
       {"--draft-log"},
       PackKind::none,
       2,
       0,
       "trevik: error: --draft-log needs a value"},
      // Numbers must be numbers: atoi would read "abc" as 0 and "3x" as 3.
      {"--spec abc", ink, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--spec empty", ink, {"--spec", ""}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--spec past 32 bits", ink, {"--spec", "4294967297"}, PackKind::none, 2, 0,
       "trevik: error: --spec needs a number"},
      {"--suffix-draft 3x", ink, {"--suffix-draft", "3x"}, PackKind::none, 2, 0,
       "trevik: error: --suffix-draft needs a number"},
      {"numbers in atoi's forms",
       ink,
       {"--spec", " +5", "--suffix-draft", "-2"},
       PackKind::drafter,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.spec, 5);
         // Stays negative, so code that reads this field for Inkling2 must not assume it is zero
         // or more.
         EXPECT_EQ(o.suffix_draft, -2);
       }},
  });
}

// The number of draft experts has a special value here: -1 is the default, and any negative input
// such as -7 settles on it, while 0 is a real choice that must stay distinct. A dspark pack keeps
// the length at 8 even with the suffix draft off, where DeepSeek and hy4flash go down to 6.
TEST_F(FamilyFlags, Ernie55) {
  auto ernie = make<models::ernie55::Adapter>;
  const std::string tag = "trevik ernie55: ";
  run({
      {"defaults",
       ernie,
       {},
       PackKind::plain,
       0,
       0,
       tag + "no dspark section: prompt lookup",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.kv, "fp8");
         EXPECT_EQ(o.spec, 8);
         // -1 means the flag was not given; 0 could not serve for that because a user may ask for
         // it.
         EXPECT_EQ(o.draft_experts, -1);
       }},
      {"plain decode",
       ernie,
       {"--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "no dspark section: plain decode",
       spec_is(0)},
      {"a dspark pack",
       ernie,
       {"--suffix-draft", "-4"},
       PackKind::drafter,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.suffix_draft, 0);
         // The suffix draft is off here, so the 8 comes with the dspark section alone.
         EXPECT_EQ(o.spec, 8);
       }},
      {"asked without a dspark section",
       ernie,
       {"--spec", "4", "--suffix-draft", "0"},
       PackKind::plain,
       0,
       0,
       tag + "warning: --spec 4 off: the pack has no dspark section",
       spec_is(0)},
      {"draft experts -7",
       ernie,
       {"--draft-experts", "-7"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) { EXPECT_EQ(o.draft_experts, -1); }},
      {"draft experts 0 counts as given",
       ernie,
       {"--draft-experts", "0", "--diag-rows", "3"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.draft_experts, 0);
         EXPECT_EQ(o.diag_rows, 3);
       }},
      {"FP8",
       ernie,
       {"--kv", "FP8"},
       PackKind::none,
       0,
       2,
       tag + "error: --kv FP8: ERNIE-5.5 supports fp8 (default) or fp16"},
      // A value that is not an integer is refused, not read as 0.
      {"spec abc", ernie, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"suffix draft 3x", ernie, {"--suffix-draft", "3x"}, PackKind::none, 2, 0,
       "trevik: error: --suffix-draft needs a number"},
      {"diag rows empty", ernie, {"--diag-rows", ""}, PackKind::none, 2, 0,
       "trevik: error: --diag-rows needs a number"},
      {"draft experts past int", ernie, {"--draft-experts", "4294967296"}, PackKind::none, 2, 0,
       "trevik: error: --draft-experts needs a number"},
      {"spec with blanks and a sign", ernie, {"--spec", " +3"}, PackKind::none, 0, 0, "", spec_is(3)},
  });
}

// The default draft length comes from the pack's metadata. Without a drafter an asked 3 is turned
// off although a suffix draft of 2 was asked for as well, while an asked 1 stays.
TEST_F(FamilyFlags, Gemma4) {
  auto gemma = make<models::gemma4::Adapter>;
  run({
      {"a drafter of 3", gemma, {}, PackKind::drafter, 0, 0, "", spec_is(4)},
      {"no drafter", gemma, {}, PackKind::plain, 0, 0, "", spec_is(0)},
      {"one on a pack without a drafter", gemma, {"--spec", "1"}, PackKind::plain, 0, 0, "", spec_is(1)},
      {"asked without a drafter",
       gemma,
       {"--spec", "3", "--suffix-draft", "2"},
       PackKind::plain,
       0,
       0,
       "trevik gemma4: warning: --spec 3 off: the pack has no drafter",
       spec_is(0)},
      {"FP8",
       gemma,
       {"--kv", "FP8"},
       PackKind::none,
       0,
       2,
       "trevik gemma4: error: --kv FP8: the attention caches are fp16 (the default) or fp8"},
      {"numbers as given",
       gemma,
       {"--spec", " 5", "--suffix-draft", "-3"},
       PackKind::drafter,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         EXPECT_EQ(o.spec, 5);
         // Records that the flag was used; the `--spec abc` row checks that a refused value does
         // not set it.
         EXPECT_TRUE(o.spec_given);
         // Passed through unchanged, without being raised to 0.
         EXPECT_EQ(o.suffix_draft, -3);
       }},
      {"--spec abc", gemma, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number",
       [](const CommonOptions& o) { EXPECT_FALSE(o.spec_given); }},
      {"--spec 4x", gemma, {"--spec", "4x"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--spec empty", gemma, {"--spec", ""}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--suffix-draft past 32 bits",
       gemma,
       {"--suffix-draft", "4294967296"},
       PackKind::none,
       2,
       0,
       "trevik: error: --suffix-draft needs a number"},
      {"--spec last", gemma, {"--spec"}, PackKind::none, 2, 0, "trevik: error: --spec needs a value"},
  });
  // The draft length is the pack's draft tokens and one, at most 16; a routed-expert model
  // runs at most 16 sessions in a generate run.
  models::gemma4::Adapter adapter;
  // The first pair fixes the element type and the second converts to it, so the first must stay
  // spelled out as std::pair. The values sit on both sides of the cap: 3 + 1 = 4 is taken as it
  // is, 20 + 1 = 21 is cut to 16.
  for (auto [tokens, want] : {std::pair{3u, 4}, {20u, 16}}) {
    CommonOptions o;
    o.model = folder_.write({{"general.architecture", pg::kv_string("gemma4")},
                             {"gemma4.assistant.draft_tokens", pg::kv_u32(tokens)}},
                            std::to_string(tokens) + "d.trevik");
    EXPECT_FALSE(adapter.finish_options(o).done);
    EXPECT_EQ(o.spec, want);
  }
  // Runs the four combinations of routed experts and serving, since the cap on sessions needs the
  // first and the absence of the second.
  for (bool experts : {true, false}) {
    for (bool serve : {false, true}) {
      Keys keys{{"general.architecture", pg::kv_string("gemma4")}};
      if (experts) keys.emplace_back("gemma4.expert_count", pg::kv_u32(128));
      CommonOptions o;
      // The name depends on experts alone, so both serve rounds write the same pack to the same
      // path.
      o.model = folder_.write(keys, std::string("e") + (experts ? "1" : "0") + ".trevik");
      o.serve = serve;
      // Starts above the cap of 16; a smaller number would pass whether or not the cap was
      // applied.
      o.max_running = o.slots = 32;
      adapter.finish_options(o);
      // Just the combination with experts and without serving gives 16; the other three must keep
      // 32. On failure the two flags print as digits, so "10" means experts without serving.
      EXPECT_EQ(o.slots, experts && !serve ? 16 : 32) << experts << serve;
    }
  }
}

// These rows cover parsing, so no pack is needed. `--kv` is not among the family's flags, which
// the end of the test checks.
TEST_F(FamilyFlags, Glm5next) {
  auto glm = make<models::glm5next::Adapter>;
  run({
      {"four flags",
       glm,
       {"--spec", "0", "--spec-oracle", "o", "--diag-teacher", "--draft-log", "l"},
       PackKind::none,
       0,
       0,
       "",
       [](const CommonOptions& o) {
         // An explicit 0 is kept, and spec_given tells it apart from a length that was never asked
         // for.
         EXPECT_EQ(o.spec, 0);
         EXPECT_TRUE(o.spec_given && o.diag_teacher);
         EXPECT_EQ(o.spec_oracle, "o");
         EXPECT_EQ(platform::trace_settings().draft_log, "l");
       }},
      {"--spec last", glm, {"--spec"}, PackKind::none, 2, 0, "trevik: error: --spec needs a value"},
      {"--spec abc", glm, {"--spec", "abc"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--spec 3x", glm, {"--spec", "3x"}, PackKind::none, 2, 0, "trevik: error: --spec needs a number"},
      {"--diag-rows 9", glm, {"--diag-rows", "9"}, PackKind::none, 0, 0, "",
       [](const CommonOptions& o) { EXPECT_EQ(o.diag_rows, 9); }},
      {"--diag-rows x", glm, {"--diag-rows", "x"}, PackKind::none, 2, 0, "trevik: error: --diag-rows needs a number"},
      {"--diag-rows last", glm, {"--diag-rows"}, PackKind::none, 2, 0, "trevik: error: --diag-rows needs a value"},
  });
  CommonOptions o;
  ParsedFlags parsed = parse_family_flags(models::glm5next::Adapter(), {"--kv", "fp8"}, o);
  // A parser that does not take a flag leaves the cursor where it is, so the loop goes on to offer
  // "fp8" as a flag of its own. That is why both words are in the list.
  EXPECT_EQ(parsed.untaken, (std::vector<std::string>{"--kv", "fp8"}));
}

// Parses without settling, so the tests see what the flags alone do. parse_flag receives a
// CommonOptions reference, and the family's own fields can be filled because the object behind it
// really is an Options. Only the exit code is passed back besides the options, and after a refusal
// these hold what was set up to that point.
models::qwen4exp::Options qwen_options(const std::vector<std::string>& flags, int& code) {
  models::qwen4exp::Options o;
  code = parse_family_flags(models::qwen4exp::Adapter(), flags, o).exit_code;
  return o;
}

TEST_F(FamilyFlags, Qwen4expPrefill) {
  struct Case {
    std::string value;
    int64_t chunk, ceiling;
    bool is_auto, exact;
  };
  // A number after "auto:" comes out as the largest power of two not above it: 20000 gives 16384,
  // as 32768 would be too much, and 9000 gives 8192. A plain number is taken as it is, so 3000
  // stays 3000 under a ceiling of 8192. The exact mark belongs to the bare "auto".
  const Case cases[] = {{"auto:20000", 16384, 16384, true, false},
                        {"auto:100000", 65536, 65536, true, false},
                        {"auto", 65536, 65536, true, true},
                        {"auto:9000", 8192, 8192, true, false},
                        {"3000", 3000, 8192, false, false}};
  for (const Case& c : cases) {
    int code = 0;
    const models::qwen4exp::Options o = qwen_options({"--prefill", c.value}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(o.prefill_chunk, c.chunk) << c.value;
    EXPECT_EQ(o.prefill_ceiling, c.ceiling) << c.value;
    EXPECT_EQ(o.prefill_auto, c.is_auto) << c.value;
    EXPECT_EQ(o.prefill_exact_auto, c.exact) << c.value;
    EXPECT_TRUE(o.prefill_given);
  }
}

// Puts many flags on one line on purpose: a flag that took one word too many or too few would
// shift the words after it and upset the fields checked below.
TEST_F(FamilyFlags, Qwen4expValuesAndSwitches) {
  int code = 0;
  models::qwen4exp::Options o = qwen_options({"--relaxed-drafting",
                                              "--spec",
                                              "5",
                                              "--short-read",
                                              "-3",
                                              "--suffix-draft",
                                              "0",
                                              "--mtp-max-t",
                                              "-1",
                                              "--control-vector",
                                              "a.gguf",
                                              "--control-vector-scaled",
                                              "C:\\v\\b.gguf:0.5,c.gguf:-1",
                                              "--control-vector-layer-range",
                                              "3",
                                              "9",
                                              "--cvec-mode",
                                              "project",
                                              "--cvec-dir",
                                              "single:7",
                                              "--exp",
                                              "x=1,y=2,",
                                              "--resident-experts",
                                              "--adapt-decay",
                                              "0.25",
                                              "--prompt-cache-every",
                                              "0",
                                              "--kv-resident",
                                              "5000000000",
                                              "--graph-only",
                                              "--drafter",
                                              "dflash2",
                                              "--rope-scaling",
                                              "yarn",
                                              "--peer-exclusive"},
                                             code);
  EXPECT_EQ(code, 0);
  // The flag was followed by `--spec`, not by a number, so it fell back to 0.5 and left the next
  // flag in place.
  EXPECT_FLOAT_EQ(o.relaxed_p, 0.5f);
  EXPECT_EQ(o.spec, 5);
  EXPECT_TRUE(o.spec_given);
  // Given as -3 and raised to 0; `--mtp-max-t -1` is treated the same way below.
  EXPECT_EQ(o.short_read, 0);
  EXPECT_EQ(o.suffix_draft, 0);
  EXPECT_EQ(o.mtp_max_t, 0);
  // One from `--control-vector` and two from the comma-separated list, kept in command-line order.
  // ASSERT is needed because the lines below index into the vector.
  ASSERT_EQ(o.control_vectors.size(), 3u);
  // File and scale are parted at the last colon. Splitting at the first would cut this path after
  // the drive letter.
  EXPECT_EQ(o.control_vectors[1].path, "C:\\v\\b.gguf");
  EXPECT_FLOAT_EQ(o.control_vectors[1].scale, 0.5f);
  EXPECT_FLOAT_EQ(o.control_vectors[2].scale, -1.0f);
  EXPECT_EQ(o.cvec_first, 3);
  EXPECT_EQ(o.cvec_last, 9);
  // The "project" mode is stored as add being 0.
  EXPECT_EQ(o.cvec_add, 0);
  EXPECT_EQ(o.cvec_layer, 7);
  // The trailing comma in "x=1,y=2," adds no third, empty entry.
  EXPECT_EQ(platform::trace_settings().exp.size(), 2u);
  // The single flag `--resident-experts` turns on these four together and sets the RAM floor to 0.
  // finish_options reaches most of the same state from a given budget, as the settling test shows.
  EXPECT_TRUE(o.resident_mode && o.resident_cpu && o.resident_copy && o.mmap_experts);
  EXPECT_EQ(o.ram_floor, 0);
  EXPECT_TRUE(o.adapt_decay_given);
  EXPECT_EQ(o.prompt_cache_every, 0);
  // Larger than 32 bits can hold (4294967295 at most), so this field and its parser must stay 64
  // bits wide. `--spec` refuses 4294967296.
  EXPECT_EQ(o.kv_resident, 5000000000);
  EXPECT_TRUE(o.graph_only);
  EXPECT_FALSE(o.needs_end_ids);
  EXPECT_EQ(o.drafter, "dflash2");
  EXPECT_EQ(o.rope.type, "yarn");
  EXPECT_TRUE(o.peer_exclusive && o.peer_exclusive_asked);
}

// Each row must end with code 2 and exactly one message. Integer flags refuse "1e3", while
// `--adapt-decay` reads fractions but turns down "0.5x" for its tail.
TEST_F(FamilyFlags, Qwen4expRefusals) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {{"--relaxed-drafting", "1.5"}, "trevik: error: --relaxed-drafting: P must be in (0, 1]"},
      {{"--drafter", "eagle"}, "trevik: error: --drafter: mtp or dflash2"},
      {{"--cvec-mode", "mix"}, "trevik: error: --cvec-mode: add or project, got 'mix'"},
      {{"--cvec-dir", "all"}, "trevik: error: --cvec-dir: per-layer or single:L, got 'all'"},
      {{"--control-vector-scaled", "a.gguf:1,,b:2"},
       "trevik: error: --control-vector-scaled: expected FILE:SCALE, got ''"},
      {{"--control-vector-scaled", ":2"},
       "trevik: error: --control-vector-scaled: expected FILE:SCALE, got ':2'"},
      {{"--exp", "=3"}, "trevik generate: error: --exp needs NAME=VALUE"},
      {{"--ple-inflight"}, "trevik: error: --ple-inflight needs a value"},
      {{"--control-vector-layer-range", "1"}, "trevik: error: --control-vector-layer-range needs a value"},
      // Numeric values must be numbers (atoi would read "9x" as 9 and "abc" as 0).
      {{"--adapt-swaps", "9x"}, "trevik: error: --adapt-swaps needs a number"},
      {{"--spec", "abc"}, "trevik: error: --spec needs a number"},
      {{"--spec", ""}, "trevik: error: --spec needs a number"},
      {{"--spec", "4294967296"}, "trevik: error: --spec needs a number"},
      {{"--kv-resident", "1e3"}, "trevik: error: --kv-resident needs a number"},
      {{"--prefill-cpu-share", "half"}, "trevik: error: --prefill-cpu-share needs a number"},
      {{"--adapt-decay", "0.5x"}, "trevik: error: --adapt-decay needs a number"},
      {{"--control-vector-layer-range", "1", "end"},
       "trevik: error: --control-vector-layer-range needs a number"},
      // A single direction names a layer: a non-negative integer.
      {{"--cvec-dir", "single:-2"}, "trevik: error: --cvec-dir: per-layer or single:L, got 'single:-2'"},
      {{"--cvec-dir", "single:"}, "trevik: error: --cvec-dir: per-layer or single:L, got 'single:'"},
      {{"--cvec-dir", "single:3b"}, "trevik: error: --cvec-dir: per-layer or single:L, got 'single:3b'"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int code = 0;
    const models::qwen4exp::Options o = qwen_options(c.flags, code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2) << c.flags.front();
    // Compares the full output, so a refusal reported twice, or followed by another message,
    // fails.
    EXPECT_EQ(err, c.message + "\n") << c.flags.front();
  }
  int code = 0;
  // The list is worked through from the left: "a.gguf:1" is already stored when the empty item is
  // refused, and "b:2" is not reached. A refusal therefore does not undo earlier items.
  EXPECT_EQ(qwen_options({"--control-vector-scaled", "a.gguf:1,,b:2"}, code).control_vectors.size(), 1u);
  // Numbers in the forms atoi and atof take stay accepted; --prefill keeps its own reading.
  const models::qwen4exp::Options o =
      qwen_options({"--spec", " +6", "--adapt-swaps", "-3", "--prefill-cpu-share", "2.5e-1", "--cvec-dir",
                    "single:0", "--prefill", "3000x"},
                   code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(o.spec, 6);
  EXPECT_EQ(o.adapt_swaps, -3);
  // Exponent form is fine for a fraction, unlike for the integer flag `--kv-resident`.
  EXPECT_DOUBLE_EQ(o.prefill_cpu_share, 0.25);
  // Layer 0 is the lowest one accepted; "single:-2" is refused above.
  EXPECT_EQ(o.cvec_layer, 0);
  // Given as "3000x": the tail is ignored here, where the other numeric flags would refuse it.
  EXPECT_EQ(o.prefill_chunk, 3000);
}

// Fills the options by hand and calls finish_options, first for a combination that is refused and
// then for one that is settled. The inner block keeps the refused options apart from the second
// set.
TEST_F(FamilyFlags, Qwen4expSettling) {
  models::qwen4exp::Adapter adapter;
  {
    models::qwen4exp::Options o;
    o.diag_gpu_check = true;
    o.relaxed_p = 0.5f;
    testing::internal::CaptureStderr();
    const model::ExitStatus s = adapter.finish_options(o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trevik generate: error: --diag-gpu-check does not run in Vudo3.8-Vodir-Izav's serving engine; "
              "tools/gpu_identity compares its greedy tokens\n");
    EXPECT_EQ(s.code, 2);
    // relaxed_p would normally add an entry, as the second part shows; the list stays empty
    // because the refusal returns before it is filled.
    EXPECT_TRUE(o.lossy_flags.empty());
  }
  models::qwen4exp::Options o;
  o.diag_batch_check = true;
  o.resident_budget_given = true;
  o.relaxed_p = 0.25f;
  o.route.tail_skip = -1;
  EXPECT_FALSE(adapter.finish_options(o).done);
  // The test sets neither serve nor slots itself, so both values come from the settling.
  EXPECT_TRUE(o.serve);
  EXPECT_EQ(o.slots, 1);
  // Follows from the given resident budget; no `--resident-experts` was involved.
  EXPECT_TRUE(o.resident_cpu && o.resident_copy && o.mmap_experts);
  EXPECT_EQ(o.ram_floor, 0);
  // A tail skip of -1 asks for the family's own number, which settles here as 9.
  EXPECT_EQ(o.route.tail_skip, 9);
  // The list is ordered, relaxed drafting before the tail skip, and holds pairs: first the flag,
  // second the sentence shown for it. The ASSERT guards the indexing below.
  ASSERT_EQ(o.lossy_flags.size(), 2u);
  // The sentence repeats the value in force, 0.25, so a change in how the number is printed breaks
  // this check.
  EXPECT_EQ(o.lossy_flags[0].second, "--relaxed-drafting 0.25 accepts draft tokens the model would not pick");
  EXPECT_EQ(o.lossy_flags[1].first, "--route-tail-skip");
}

}  // namespace
}  // namespace trevik::test
