// The GPU list, the card choice and the GPU plan over emulated card sets.
#include "platform/gpu/card_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu_env.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/gpu_cards.h"
#include "platform/gpu/gpu_plan.h"

namespace trevik::core {
namespace {

using testing_support::GpuEnv;

// The limits of an architecture that runs peer (with 8.9 peers) and split, and of one that
// runs one card only.
const GpuModeLimits kPeerSplit{4, 8, 0, true};
// Read in order: peer takes at most 2 cards, split at most 8, tensor is not run. The final false
// refuses sm_89 peers even where the build admits them.
const GpuModeLimits kPeerNoAda{2, 8, 0, false};
// Zero for a mode means the architecture does not run it. Three zeros give the "runs on one card
// only" refusal.
const GpuModeLimits kOneCard{0, 0, 0, false};

struct PlanRun {
  std::string out;
  ExitStatus status;
  // any_context_active() also returns true when the driver entry cannot be resolved, so a failed
  // lookup counts as touched rather than passing unnoticed.
  bool cuda_touched = false;
  // Holds "<unset>" when the variable is missing, which keeps that case apart from a variable set
  // to an empty value.
  std::string visible_after;
};

// A test calls cards() first, because plan() and choose_gpus() read the environment and the
// emulated cards it sets. GpuEnv puts both back afterwards.
class CardChoice : public GpuEnv {
 protected:
  // Runs choose_gpus in plan mode and gathers what it printed, returned and touched. The options
  // come by value, so setting gpu_plan here does not reach the caller's copy.
  static PlanRun plan(GpuChoiceOptions o, const GpuModeLimits* limits = nullptr) {
    o.gpu_plan = true;
    PlanRun run;
    // The value is copied into a string at once, since the pointer from getenv may no longer hold
    // after the environment is changed.
    const char* before = std::getenv("CUDA_VISIBLE_DEVICES");
    const std::string visible_before = before ? before : "<unset>";
    std::vector<GpuCard> chosen;
    ::testing::internal::CaptureStdout();
    choose_gpus(run.status, o, chosen, limits);
    // The capture ends before the checks below, so a failure message from them is not swallowed
    // into run.out.
    run.out = ::testing::internal::GetCapturedStdout();
    // Asking for the primary context's state does not create a context, so the check itself does
    // not start CUDA.
    run.cuda_touched = any_context_active();
    const char* after = std::getenv("CUDA_VISIBLE_DEVICES");
    run.visible_after = after ? after : "<unset>";
    // EXPECT is needed here: a failing ASSERT returns without a value, which does not compile in a
    // function that returns PlanRun.
    EXPECT_EQ(visible_before, run.visible_after) << "the plan changed CUDA's environment";
    EXPECT_TRUE(chosen.empty());
    return run;
  }
  // Empty text stands for a flag that was not given; with gpu empty the choice falls on card 0.
  static GpuChoiceOptions flags(const std::string& gpu, const std::string& mode = "",
                                const std::string& share = "") {
    GpuChoiceOptions o;
    o.gpu = gpu;
    o.gpu_mode = mode;
    o.gpu_share = share;
    return o;
  }
};

// ---- The card sets the plan is checked against, exactly. ----

struct PlanCase {
  // Also becomes the test's name through the generator at the instantiation, so two cases must
  // still differ once their punctuation is replaced by underscores.
  const char* name;
  // The text for hostcuda::configure_cards: cards separated by commas, each with options after
  // colons, as in 5090:integrated:16g.
  const char* cards;
  const char* gpu;
  const char* mode;
  const char* share;
  // Null when the case applies no architecture limits.
  const GpuModeLimits* limits;
  int code;
  // The whole line without its final newline, which the test adds.
  const char* json;
};

// Shares are normalised to a sum of 1: 3,1 gives 0.75,0.25 and 1,2 gives 0.333333,0.666667. A
// refusal by the card check empties devices and cards but keeps mode and shares, while a refusal
// by the architecture's limits comes later and keeps the cards. A list that does not parse reports
// visible_count 0. The card NVML cannot describe is dropped and the rest are renumbered, so
// visible 1 is there token 2.
const PlanCase kPlans[] = {
    {"one card", "5090:8g", "", "", "", nullptr, 0,
     R"J({"devices":"0","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"}],"mode":"","shares":[],)J"
     R"J("notes":[],"warning":"","error":"","visible_count":1})J"},
    {"a pair in split mode with shares", "5090,5080", "0,1", "split", "3,1", &kPeerSplit, 0,
     R"J({"devices":"0,1","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"},)J"
     R"J({"visible":1,"token":"1","smi":1,"name":"RTX 5080"}],"mode":"split","shares":[0.75,0.25],)J"
     R"J("notes":[],"warning":"","error":"","visible_count":2})J"},
    {"a pair with only the main card named", "5090,5080", "", "", "", nullptr, 0,
     R"J({"devices":"0","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"}],"mode":"","shares":[],)J"
     R"J("notes":[],"warning":"GPU 1 (RTX 5080) unused; to use more cards set gpu (0,1 or all) and gpu-mode",)J"
     R"J("error":"","visible_count":2})J"},
    {"a pair over the architecture's one-card limit", "5090,5080", "all", "peer", "", &kOneCard, 2,
     R"J({"devices":"0,1","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"},)J"
     R"J({"visible":1,"token":"1","smi":1,"name":"RTX 5080"}],"mode":"peer","shares":[],"notes":[],"warning":"",)J"
     R"J("error":"gpu-mode peer: Gemma 4 does not run it; it runs on one card only","visible_count":2})J"},
    {"a 12.0 card with an 8.9 split peer", "5090,4090", "0,1", "split", "1,2", &kPeerSplit, 2,
     R"J({"devices":"","cards":[],"mode":"split","shares":[0.333333,0.666667],"notes":[],"warning":"",)J"
     R"J("error":"gpu-mode split: GPU 1 (RTX 4090) is sm_89; split and tensor run on sm_120 cards )J"
     R"J((peer takes sm_89 in a -DPEER_ADA=ON build)","visible_count":2})J"},
    {"an 8.9 main card", "4090,5090", "", "", "", nullptr, 2,
     R"J({"devices":"","cards":[],"mode":"","shares":[],"notes":[],"warning":"",)J"
     R"J("error":"gpu 0: GPU 0 (RTX 4090) is sm_89; the main card must be sm_120","visible_count":2})J"},
    {"an integrated card", "5090:integrated:16g", "0", "", "", nullptr, 0,
     R"J({"devices":"0","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"}],"mode":"","shares":[],)J"
     R"J("notes":[],"warning":"","error":"","visible_count":1})J"},
    {"a card NVML cannot describe", "5090,5090:nvml-nocc,5080", "all", "split", "", &kPeerSplit, 0,
     R"J({"devices":"0,2","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"},)J"
     R"J({"visible":1,"token":"2","smi":2,"name":"RTX 5080"}],"mode":"split","shares":[],"notes":[],)J"
     R"J("warning":"","error":"","visible_count":2})J"},
    {"a card number past the list", "5090,5080", "3", "", "", nullptr, 2,
     R"J({"devices":"","cards":[],"mode":"","shares":[],"notes":[],"warning":"",)J"
     R"J("error":"gpu 3: 2 GPUs are visible (0-1)","visible_count":2})J"},
    {"a bad card list", "5090", "0,x", "", "", nullptr, 2,
     R"J({"devices":"","cards":[],"mode":"","shares":[],"notes":[],"warning":"","error":"gpu \"0,x\": expected )J"
     R"J(a card number like 0, a list like 0,1 (the first is the main card), or all; see )J"
     R"J(docs/configuration/gpus.md","visible_count":0})J"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from CardChoice.
class PlanCases : public CardChoice, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(PlanCases, PrintsTheExactJsonAndNeverStartsCuda) {
  const PlanCase& c = GetParam();
  cards(c.cards);
  GpuChoiceOptions o = flags(c.gpu, c.mode, c.share);
  // The name is used in the architecture's refusal. Without arch it adds no model members, so the
  // expected texts start at devices.
  o.model_name = "Gemma 4";
  PlanRun run = plan(o, c.limits);
  // The comparison is of the raw text, so a change in member order, spacing or number format fails
  // here even if the JSON means the same.
  EXPECT_EQ(std::string(c.json) + "\n", run.out);
  // A plan ends the run even with code 0; an accepted choice outside plan mode leaves done false.
  EXPECT_TRUE(run.status.done);
  EXPECT_EQ(c.code, run.status.code);
  EXPECT_FALSE(run.cuda_touched);
}

// GoogleTest takes only letters, digits and underscores in these names: "an 8.9 main card" becomes
// an_8_9_main_card.
INSTANTIATE_TEST_SUITE_P(CardSets, PlanCases, ::testing::ValuesIn(kPlans), [](const auto& info) {
  std::string n = info.param.name;
  // isalnum is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// kPeerSplit allows sm_89 peers, so the build constant alone decides the outcome, and the test
// holds in either build.
TEST_F(CardChoice, PeerModeWithAn89CardFollowsTheBuildOption) {
  cards("5090,4090");
  PlanRun run = plan(flags("0,1", "peer"), &kPeerSplit);
  if (kPeerSm89Build) {
    EXPECT_EQ(0, run.status.code);
    EXPECT_NE(std::string::npos, run.out.find(R"J("devices":"0,1")J")) << run.out;
  } else {
    EXPECT_EQ(
        R"J({"devices":"","cards":[],"mode":"peer","shares":[],"notes":[],"warning":"","error":"gpu-mode )J"
        R"J(peer: GPU 1 (RTX 4090) is sm_89; peer takes sm_89 in a -DPEER_ADA=ON build","visible_count":2})J"
        "\n",
        run.out);
    EXPECT_EQ(2, run.status.code);
  }
  EXPECT_FALSE(run.cuda_touched);
}

// Calls check_gpu_choice directly and passes the build option as its last argument, so one build
// exercises both answers.
TEST_F(CardChoice, TheCardCheckAdmits89PeersOnlyInThePeerBuild) {
  std::vector<GpuCard> list(2);
  list[0] = {"0", 0, "RTX 5090", 12, 0, 1792, 0};
  // 8 and 9 are the capability that the messages print as sm_89; 1008 is the bandwidth.
  list[1] = {"1", 1, "RTX 4090", 8, 9, 1008, 0};
  // Kind 1 is what parse_gpu_flag gives for a list of numbers; 0 is blank and 2 is all.
  GpuFlag flag{1, {0, 1}, "0,1"};
  EXPECT_EQ("", check_gpu_choice(flag, kGpuModePeer, "", list, true, true).error);
  EXPECT_EQ("gpu-mode peer: GPU 1 (RTX 4090) is sm_89; peer takes sm_89 in a -DPEER_ADA=ON build",
            check_gpu_choice(flag, kGpuModePeer, "", list, true, false).error);
  // Split never takes them.
  EXPECT_NE("", check_gpu_choice(flag, kGpuModeSplit, "", list, true, true).error);
  // In the peer build the architecture's own limit still decides.
  GpuChoice choice = check_gpu_choice(flag, kGpuModePeer, "", list, true, true);
  // check_gpu_mode takes a choice the card check has already accepted and returns an empty string
  // when the limits allow it.
  EXPECT_EQ("", check_gpu_mode(choice, "Qwen4 Exp", kPeerSplit, list));
  EXPECT_EQ("gpu-mode peer: GPU 1 (RTX 4090) is sm_89; Qwen3.5 runs peer on sm_120 cards",
            check_gpu_mode(choice, "Qwen3.5", kPeerNoAda, list));
  // A card of another capability is refused in peer mode whatever the build.
  list[1].cc_major = 8;
  // The card now reads as sm_86. Its message does not mention the build option, because the option
  // would not admit this card either.
  list[1].cc_minor = 6;
  EXPECT_EQ("gpu-mode peer: GPU 1 (RTX 4090) is sm_86; peer runs on sm_120 cards",
            check_gpu_choice(flag, kGpuModePeer, "", list, true, true).error);
}

TEST_F(CardChoice, ModelMembersComeFirstWhenAModelIsNamed) {
  cards("5090");
  GpuChoiceOptions o = flags("0");
  // With arch set, the model members are printed ahead of devices.
  o.arch = "qwen4exp";
  o.model_name = "Qwen4 Exp";
  o.community_kv = "q8_0";
  o.quality_flags = "--temp 0 --top-k 1";
  // Printed as the string "1", unlike spec and max_context, which stay JSON numbers.
  o.quality_window = 1;
  // Only the flag names reach the plan, joined by a comma; the descriptions are left out.
  o.lossy = {{"--kv-bits", "4-bit KV"}, {"--route-tail-skip", "drops experts"}};
  o.spec_length = 3;
  // A negative value is passed through as it is, not clamped.
  o.max_context = -5;
  PlanRun run = plan(o, &kPeerSplit);
  EXPECT_EQ(
      R"J({"arch":"qwen4exp","model":"Qwen4 Exp","community_kv":"q8_0","quality_flags":"--temp 0 --top-k 1",)J"
      R"J("quality_window":"1","lossy":"--kv-bits,--route-tail-skip","spec":3,"max_context":-5,)J"
      R"J("devices":"0","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"}],"mode":"","shares":[],)J"
      R"J("notes":[],"warning":"","error":"","visible_count":1})J"
      "\n",
      run.out);
}

TEST_F(CardChoice, VisibleDevicesWithAUuidPrefixAreHandedBackAsWritten) {
  // Visible card 0 is the entry "1", the RTX 5080. Visible card 1 is the prefix GPU-5f3, which
  // matches the third card, nvidia-smi 2.
  cards("5090,5080,5090:uuid=GPU-5f3a1111-2222-3333-4444-555566667777", "1,GPU-5f3");
  PlanRun run = plan(flags("1,0", "split"), &kPeerSplit);
  // The choice 1,0 becomes the tokens GPU-5f3,1. Handing back the positions instead would select
  // nvidia-smi cards 1 and 0 once written to CUDA_VISIBLE_DEVICES, not cards 2 and 1.
  EXPECT_EQ(R"J({"devices":"GPU-5f3,1","cards":[{"visible":1,"token":"GPU-5f3","smi":2,"name":"RTX 5090"},)J"
            R"J({"visible":0,"token":"1","smi":1,"name":"RTX 5080"}],"mode":"split","shares":[],"notes":[],)J"
            R"J("warning":"","error":"","visible_count":2})J"
            "\n",
            run.out);
  EXPECT_EQ(0, run.status.code);
  EXPECT_FALSE(run.cuda_touched);
}

TEST_F(CardChoice, WithoutNvmlNumbersPassUncheckedAndAllIsRefused) {
  cards("5090,5080");
  // Stays off until TearDown turns it on again.
  hostcuda::set_nvml_present(false);
  PlanRun run = plan(flags("0,1", "split"), nullptr);
  // With no list to check against, the numbers serve as tokens, smi is -1 and the name is empty.
  // visible_count 0 here means not listed, not that no card exists.
  EXPECT_EQ(R"J({"devices":"0,1","cards":[{"visible":0,"token":"0","smi":-1,"name":""},)J"
            R"J({"visible":1,"token":"1","smi":-1,"name":""}],"mode":"split","shares":[],"notes":[],)J"
            R"J("warning":"","error":"","visible_count":0})J"
            "\n",
            run.out);
  // Unlike numbers, all cannot be expanded without a list, so it has to be refused.
  run = plan(flags("all", "split"), nullptr);
  EXPECT_NE(std::string::npos, run.out.find(R"J("error":"gpu all: GPUs not listable (no NVML)")J"))
      << run.out;
  EXPECT_EQ(2, run.status.code);
}

TEST_F(CardChoice, PlanTextIsValidJsonWhateverTheEnvironmentHolds) {
  cards("5090", std::string("0,GPU-\xff\xc3(\xe2\x82\xac\t\"\\"));
  PlanRun run = plan(flags("0,1", "split"), nullptr);
  EXPECT_NE(std::string::npos,
            run.out.find("\"devices\":\"0,GPU-\\ufffd\\ufffd(\xe2\x82\xac\\u0009\\\"\\\\\""))
      << run.out;
  // The same text is escaped again as the card's token; its smi is -1 because it matches no card.
  EXPECT_NE(std::string::npos,
            run.out.find("\"token\":\"GPU-\\ufffd\\ufffd(\xe2\x82\xac\\u0009\\\"\\\\\",\"smi\":-1"))
      << run.out;
}

TEST(PlanJsonString, EscapesControlsQuotesAndBackslashesAndKeepsUtf8) {
  EXPECT_EQ("\"a\\u0009b\\u000ac\\\"d\\\\e\"", plan_json_string("a\tb\nc\"d\\e"));
  // Valid characters of two, three and four bytes pass through unescaped.
  EXPECT_EQ("\"RTX \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
            plan_json_string("RTX \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Overlong forms, surrogates, code points past U+10FFFF, cut sequences and stray bytes.
  EXPECT_EQ("\"\\ufffd\\ufffd\"", plan_json_string("\xc0\xaf"));
  // ED cannot be followed by A0, so it is replaced alone; A0 and 80 are then stray bytes, giving
  // three marks for three bytes.
  EXPECT_EQ("\"\\ufffd\\ufffd\\ufffd\"", plan_json_string("\xed\xa0\x80"));
  EXPECT_EQ("\"\\ufffd\\ufffd\\ufffd\\ufffd\"", plan_json_string("\xf4\x90\x80\x80"));
  EXPECT_EQ("\"x\\ufffd\\ufffd\"", plan_json_string("x\xe2\x82"));
  // 0x7F is kept, since JSON requires escapes only for control characters below 0x20.
  EXPECT_EQ("\"\\ufffd\x7f\"", plan_json_string("\x80\x7f"));
}

TEST(GpuPlanJson, SharesUseSixSignificantDigits) {
  GpuChoice choice;
  // Cards 1 and 2 lie past the one-entry list below, so they fall back to their number as token,
  // smi -1 and an empty name.
  choice.cards = {0, 1, 2};
  choice.mode = kGpuModeSplit;
  choice.shares = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  choice.notes = {"a", "b\n"};
  std::vector<GpuCard> list(1);
  list[0] = {"0", 0, "RTX 5090", 12, 0, 0, 0};
  // No newline ends this text: the one seen in the printed plan is added outside gpu_plan_json.
  // Default inputs leave out the model members.
  EXPECT_EQ(R"J({"devices":"0,1,2","cards":[{"visible":0,"token":"0","smi":0,"name":"RTX 5090"},)J"
            R"J({"visible":1,"token":"1","smi":-1,"name":""},{"visible":2,"token":"2","smi":-1,"name":""}],)J"
            R"J("mode":"split","shares":[0.333333,0.333333,0.333333],"notes":["a","b\u000a"],"warning":"",)J"
            R"J("error":"","visible_count":1})J",
            gpu_plan_json(list, choice, GpuPlanInputs{}));
}

// ---- Bad --gpu, --gpu-mode and --gpu-share values. ----

struct BadInput {
  const char* gpu;
  const char* mode;
  const char* share;
  // Without the "trevik: error: " prefix and the newline, which the test adds.
  const char* error;
};

// These run over two cards with kPeerSplit. Errors of form quote the value as given. "00001" is
// too long for a card number, though "0001" is read as 1, and ALL fails because the word is
// case-sensitive. For shares, nan, inf and 0 are refused although they parse as numbers, as is
// trailing text such as 1x.
const BadInput kBadInputs[] = {
    {"1,1", "", "", "gpu 1,1: GPU 1 is listed twice"},
    {"00001", "", "",
     "gpu \"00001\": expected a card number like 0, a list like 0,1 (the first is the main card), or all; "
     "see "
     "docs/configuration/gpus.md"},
    {"ALL", "", "",
     "gpu \"ALL\": expected a card number like 0, a list like 0,1 (the first is the main card), or all; see "
     "docs/configuration/gpus.md"},
    {"0,", "", "",
     "gpu \"0,\": expected a card number like 0, a list like 0,1 (the first is the main card), or all; see "
     "docs/configuration/gpus.md"},
    {"0", "Peer", "", "gpu-mode \"Peer\": expected peer, split or tensor; see docs/configuration/gpus.md"},
    {"0", "peer", "", "gpu-mode peer: gpu names one card (gpu \"0\"); a mode needs two or more"},
    {"", "", "1", "gpu-share: gpu names one card (gpu \"0\"); shares need two or more"},
    {"0,1", "", "",
     "gpu 0,1 names 2 cards: set gpu-mode to peer, split or tensor; see docs/configuration/gpus.md"},
    {"0,1", "split", "1,0",
     "gpu-share \"1,0\": expected one positive number per card of gpu (2 cards), like 3,1"},
    {"0,1", "split", "2,nan",
     "gpu-share \"2,nan\": expected one positive number per card of gpu (2 cards), like 3,1"},
    {"0,1", "split", "1,2,3",
     "gpu-share \"1,2,3\": expected one positive number per card of gpu (2 cards), like 3,1"},
    {"0,1", "split", "1,inf",
     "gpu-share \"1,inf\": expected one positive number per card of gpu (2 cards), like 3,1"},
    {"0,1", "split", "1x,2",
     "gpu-share \"1x,2\": expected one positive number per card of gpu (2 cards), like 3,1"},
    {"2", "", "", "gpu 2: 2 GPUs are visible (0-1)"},
    {"0,1", "tensor", "", "gpu-mode tensor: Qwen4 Exp does not run it (not built); it runs peer or split"},
};

class BadInputs : public CardChoice, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, AreRefusedWithOneErrorLineAndExitCode2) {
  const BadInput& c = GetParam();
  // Two cards, so that gpu 2 is just past the list.
  cards("5090,5080");
  GpuChoiceOptions o = flags(c.gpu, c.mode, c.share);
  o.model_name = "Qwen4 Exp";
  std::vector<GpuCard> chosen;
  ExitStatus status;
  ::testing::internal::CaptureStderr();
  // Outside plan mode the error goes to stderr as one line instead of into the JSON.
  choose_gpus(status, o, chosen, &kPeerSplit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("trevik: error: " + std::string(c.error) + "\n", err);
  EXPECT_TRUE(status.done);
  EXPECT_EQ(2, status.code);
  EXPECT_TRUE(chosen.empty());
  EXPECT_FALSE(any_context_active());
  // cards() left the variable unset, so a value here would mean a refused choice had been
  // exported.
  EXPECT_EQ(nullptr, std::getenv("CUDA_VISIBLE_DEVICES"));
}

// With no name generator the cases are named by index, so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Values, BadInputs, ::testing::ValuesIn(kBadInputs));

TEST(ParseGpuFlag, TrimsBlanksAndKeepsTheCanonicalText) {
  // One object is reused for all the calls, so they also check that a parse replaces the earlier
  // cards instead of adding to them.
  GpuFlag f;
  std::string error;
  ASSERT_TRUE(parse_gpu_flag(" 0, 1", f, error));
  EXPECT_EQ(1, f.kind);
  EXPECT_EQ((std::vector<int32_t>{0, 1}), f.cards);
  EXPECT_EQ("0,1", f.text);
  ASSERT_TRUE(parse_gpu_flag("0001", f, error));
  EXPECT_EQ((std::vector<int32_t>{1}), f.cards);
  // Blanks alone count as a flag that was not given, not as an error.
  ASSERT_TRUE(parse_gpu_flag(" \t", f, error));
  EXPECT_EQ(0, f.kind);
  ASSERT_TRUE(parse_gpu_flag("all", f, error));
  EXPECT_EQ(2, f.kind);
}

TEST(CheckGpuModeLimits, CardCountRefusalNamesThePeers) {
  // Default cards are enough, since the expected refusals depend only on the counts.
  std::vector<GpuCard> list(3);
  GpuChoice choice;
  choice.cards = {0, 1, 2};
  choice.mode = kGpuModePeer;
  EXPECT_EQ("gpu-mode peer: Qwen3.5 takes at most 2 cards (the main card and 1 peer); gpu names 3",
            check_gpu_mode(choice, "Qwen3.5", kPeerNoAda, list));
  // Peer's limit of 5 includes the main card, hence "4 peers" in the message; split's limit is 2.
  GpuModeLimits five{5, 2, 0, true};
  // Six entries over three cards: check_gpu_mode counts entries and leaves repeats to the earlier
  // checks, which refuse 1,1.
  choice.cards = {0, 1, 2, 0, 1, 2};
  EXPECT_EQ("gpu-mode peer: DeepSeek takes at most 5 cards (the main card and 4 peers); gpu names 6",
            check_gpu_mode(choice, "DeepSeek", five, list));
  choice.mode = kGpuModeSplit;
  choice.cards = {0, 1, 2};
  EXPECT_EQ("gpu-mode split: DeepSeek takes at most 2 cards; gpu names 3",
            check_gpu_mode(choice, "DeepSeek", five, list));
}

// ---- Applying the choice. ----

TEST_F(CardChoice, CudaSeeingFewerCardsThanChosenIsRefused) {
  // A stale entry: CUDA stops at the entry it cannot match.
  cards("5090", std::string("0,GPU-dead"));
  GpuChoiceOptions o = flags("0,1", "split");
  std::vector<GpuCard> chosen;
  ExitStatus status;
  ::testing::internal::CaptureStderr();
  // The unmatched entry still counts as a visible card in the list, so the choice passes the
  // checks and is stopped only by CUDA's own count, 1 against 2.
  choose_gpus(status, o, chosen, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("trevik: error: gpu 0,1: CUDA sees 1 of the 2 GPUs chosen\n", err);
  EXPECT_EQ(2, status.code);
  EXPECT_TRUE(status.done);
}

TEST_F(CardChoice, WithoutNvmlOnlyCudaCountsTheChosenCards) {
  cards("5090");
  hostcuda::set_nvml_present(false);
  // The blanks show which text is used where: the error repeats the flag as typed, while the
  // exported variable gets the canonical 0,1.
  GpuChoiceOptions o = flags(" 0,1 ", "peer");
  std::vector<GpuCard> chosen;
  ExitStatus status;
  ::testing::internal::CaptureStderr();
  choose_gpus(status, o, chosen, &kPeerSplit);
  EXPECT_EQ("trevik: error: gpu  0,1 : CUDA sees 1 of the 2 GPUs chosen\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(2, status.code);
  // The export precedes the count, because CUDA reads the variable when it initialises, and it
  // remains in place after the refusal. TearDown restores the earlier value.
  EXPECT_STREQ("0,1", std::getenv("CUDA_VISIBLE_DEVICES"));
}

TEST_F(CardChoice, AnAcceptedChoiceIsExportedFilledAndPrepared) {
  cards("5090,5080");
  GpuChoiceOptions o = flags("0,1", "split");
  o.diag_gpu_cut = 7;
  std::vector<GpuCard> chosen;
  ExitStatus status;
  ::testing::internal::CaptureStderr();
  // Fills o.gpus as well as chosen, so the options object must be the one the checks below read.
  choose_gpus(status, o, chosen, &kPeerSplit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Not done means the program may carry on with the cards.
  EXPECT_FALSE(status.done);
  ASSERT_NE(nullptr, std::getenv("CUDA_VISIBLE_DEVICES"));
  EXPECT_STREQ("0,1", std::getenv("CUDA_VISIBLE_DEVICES"));
  // With this order CUDA numbers cards as nvidia-smi does, which the exported numbers rely on.
  EXPECT_STREQ("PCI_BUS_ID", std::getenv("CUDA_DEVICE_ORDER"));
  ASSERT_EQ(2u, o.gpus.cards.size());
  EXPECT_EQ(kGpuModeSplit, o.gpus.mode);
  EXPECT_EQ(7, o.gpus.diag_cut);
  EXPECT_EQ(1, o.gpus.cards[1].cuda);
  EXPECT_EQ("GPU 1 (RTX 5080)", o.gpus.cards[1].label);
  EXPECT_GT(o.gpus.cards[0].free_vram, 0u);
  ASSERT_EQ(2u, chosen.size());
  EXPECT_EQ("RTX 5080", chosen[1].name);
  EXPECT_NE(std::string::npos, err.find("trevik: system: Linux, CUDA driver ")) << err;
  // No shares were given, so they come from free VRAM; two cards of equal size get 0.50 each.
  EXPECT_NE(
      std::string::npos,
      err.find(
          "trevik: gpus: split; RTX 5090 (nvidia-smi 0) main, share 0.50; RTX 5080 (nvidia-smi 1) split, "
          "share 0.50 (free VRAM)\n"))
      << err;
  // Access is counted per direction: 0 to 1 and 1 to 0 make two pairs.
  EXPECT_NE(std::string::npos, err.find("trevik: peer access: 2 of 2 ordered pairs enabled\n")) << err;
  // Both cards have their wait abort word, one portable word shared by both.
  CUDA_OK(cudaSetDevice(1));
  // The word is looked up for the current device, so each read needs its own cudaSetDevice before
  // it.
  unsigned long long* w1 = abort_word_current();
  CUDA_OK(cudaSetDevice(0));
  unsigned long long* w0 = abort_word_current();
  ASSERT_NE(nullptr, w0);
  EXPECT_EQ(w0, w1);
}

TEST_F(CardChoice, AnIntegratedCardReportsItsMemory) {
  cards("5090:integrated:16g");
  GpuChoiceOptions o = flags("");
  o.vram_reserve_mib = 512;
  std::vector<GpuCard> chosen;
  ExitStatus status;
  ::testing::internal::CaptureStderr();
  choose_gpus(status, o, chosen, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status.done);
  EXPECT_NE(std::string::npos, err.find("trevik: gpu 0 is integrated: cudaMemGetInfo ")) << err;
  // 16g is 16 x 1024 = 16384 MiB. The free amount is not fixed by the test.
  EXPECT_NE(std::string::npos, err.find(" MiB free of 16384 MiB; host RAM ")) << err;
  EXPECT_NE(std::string::npos, err.find("; --vram-reserve-mib 512\n")) << err;
  // A single card has neither a mode nor a share in its line.
  EXPECT_NE(std::string::npos, err.find("trevik: gpus: RTX 5090 (nvidia-smi 0)\n")) << err;
}

// ---- The GPU list. ----

TEST_F(CardChoice, ListFollowsNvmlOrVisibleDevices) {
  bool known = false;
  cards("5090,5080,4090");
  std::vector<GpuCard> list = gpu_list(known);
  EXPECT_TRUE(known);
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("RTX 4090", list[2].name);
  EXPECT_EQ(8, list[2].cc_major);
  EXPECT_EQ(9, list[2].cc_minor);
  // 10501 x 384 / 4000 = 1008.096.
  EXPECT_DOUBLE_EQ(10501.0 * 384 / 4000, list[2].bandwidth_gbs);
  // A card configured without a size has 8 GiB.
  EXPECT_EQ(8ull << 30, list[0].memory_bytes);

  // The list ends at the first empty entry, so the 1 after it is not seen.
  cards("5090,5080", std::string("0,,1"));
  list = gpu_list(known);
  ASSERT_EQ(1u, list.size());
  // Both hide all the cards: -1 ends the list before its first entry, and an empty value names
  // none. known stays true, since the cards could be listed.
  for (const char* empty : {"-1,0", ""}) {
    cards("5090,5080", std::string(empty));
    list = gpu_list(known);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(known);
  }
  // Entries that match no card are kept. The five-digit one is not taken as a card number and gets
  // smi -1, while 7 keeps its number although only two cards exist.
  cards("5090,5080", std::string("12345,7"));
  list = gpu_list(known);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("12345", list[0].token);
  EXPECT_EQ(-1, list[0].smi);
  EXPECT_EQ("", list[0].name);
  EXPECT_EQ("7", list[1].token);
  EXPECT_EQ(7, list[1].smi);

  cards("5090,5080");
  hostcuda::set_nvml_present(false);
  list = gpu_list(known);
  // known is what tells this empty list from one where the cards are merely hidden.
  EXPECT_FALSE(known);
  EXPECT_TRUE(list.empty());
}

TEST(GpuCardNames, ShortNamesLabelsAndSmNames) {
  EXPECT_EQ("RTX 4090", short_card_name("NVIDIA GeForce RTX 4090"));
  EXPECT_EQ("RTX 3090", short_card_name("GeForce RTX 3090"));
  EXPECT_EQ("RTX A6000", short_card_name("NVIDIA RTX A6000"));
  GpuCard c;
  c.cc_major = 8;
  c.cc_minor = 6;
  EXPECT_EQ("sm_86", sm_name(c));
  // A card with an empty name gets the bare "GPU 0", as does an index past the list.
  std::vector<GpuCard> list(1);
  EXPECT_EQ("GPU 7", list_card_label(list, 7));
  EXPECT_EQ("GPU 0", list_card_label(list, 0));
  // Blanks are trimmed but empty entries are kept, and an empty text gives one empty entry, not
  // none.
  EXPECT_EQ((std::vector<std::string>{"0", ""}), split_commas("0, "));
  EXPECT_EQ((std::vector<std::string>{""}), split_commas(""));
  // Index 1 gives its token GPU-5f3; 12 is past the two cards, so the number itself is written.
  EXPECT_EQ("0,GPU-5f3,12",
            visible_devices_text({{"0", 0, "", 0, 0, 0, 0}, {"GPU-5f3", 2, "", 0, 0, 0, 0}}, {0, 1, 12}));
}

}  // namespace
}  // namespace trevik::core
