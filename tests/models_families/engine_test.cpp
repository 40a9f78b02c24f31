// What the engine makes of each family's answers on small packs: the GPU plan's quality
// answers, the slot limits at the flag stage, the refused load, and the help of a pack's flags.
#include <gtest/gtest.h>

#include <sstream>

#include "../support/engine_run.h"
#include "../support/qwen4exp_pack.h"
#include "families_fixture.h"

namespace trevik::test {
namespace {

RunResult engine(const std::vector<std::string>& flags) {
  static TempTree tree;
  std::vector<std::string> args{TREVIK_ENGINE_BIN};
  args.insert(args.end(), flags.begin(), flags.end());
  return run_program(args, tree.path());
}

// The first flag of each entry of a help text ("  --spec N   draft length ...").
std::vector<std::string> help_flags(const std::string& help) {
  std::vector<std::string> flags;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    flags.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return flags;
}

bool lists_flag(const std::vector<std::string>& flags, const std::string& flag) {
  for (const std::string& f : flags)
    if (f == flag) return true;
  return false;
}

class FamilyEngine : public ::testing::Test {
 protected:
  std::string pack(const std::string& arch) {
    return folder_.write(
        {{"general.architecture", pg::kv_string(arch)}, {arch + ".block_count", pg::kv_u32(2)}},
        arch + ".trevik", {{"tokenizer/vocab.json", R"({"<|im_end|>": 2})"}});
  }
  PackFolder folder_;
};

TEST_F(FamilyEngine, GpuPlanCarriesTheQualityAnswers) {
  struct Case {
    const char* arch;
    const char* window;
    const char* flags;
  };
  const Case cases[] = {
      {"qwen4exp", "0", "--spec 5 --adapt-swaps 0 --peer-adapt-swaps 0 --resident-experts"},
      {"qwen35", "0", ""},
      {"qwen35moe", "0", ""},
      {"deepseek41", "1", ""},
      {"hy_v4_flash", "1", ""},
      {"inkling2", "1", ""},
      {"ernie55", "1", ""},
      {"gemma4", "1", ""},
      {"glm5-next", "1", ""},
  };
  for (const Case& c : cases) {
    const RunResult r = engine({"--model", pack(c.arch), "--gpu-plan"});
    EXPECT_EQ(r.code, 0) << c.arch << ": " << r.err;
    EXPECT_NE(r.out.find(std::string("\"quality_flags\":\"") + c.flags + "\",\"quality_window\":\"" +
                         c.window + "\""),
              std::string::npos)
        << c.arch << ": " << r.out;
  }
}

TEST_F(FamilyEngine, SlotLimitsAtTheFlagStage) {
  // glm5next runs one slot: the engine leaves --max-running to the family, which has no such flag.
  RunResult r = engine({"--model", pack("glm5-next"), "--gpu-plan", "--max-running", "4"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("trevik: error: unknown argument: --max-running\n", 0), 0u) << r.err;
  // ernie55 batches its sessions like the other families.
  r = engine({"--model", pack("ernie55"), "--gpu-plan", "--max-running", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = engine({"--model", pack("inkling2"), "--gpu-plan", "--max-running", "65"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik: error: --max-running 65: inkling2 batches at most 64 slots\n"),
            std::string::npos)
      << r.err;
  // A family's refused flag value ends the start at the flag stage.
  r = engine({"--model", pack("ernie55"), "--gpu-plan", "--kv", "fp4"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik ernie55: error: --kv fp4: ERNIE-5.5 supports fp8 (default) or fp16\n"),
            std::string::npos)
      << r.err;
}

TEST_F(FamilyEngine, AcceptedPackReachesTheLoad) {
  const Keys ernie = ernie55_complete();
  const std::string path =
      folder_.write(ernie, "full-ernie.trevik", {{"tokenizer/vocab.json", R"({"<|ernie:im_end|>": 2})"}});
  RunResult r = engine({"--model", path, "--tokens", "1,2"});
  // The family's load plan reads the pack; this one carries the keys the adapter checks but
  // not the meta of a whole ernie55 pack.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: ernie55: " + path + ": not an ernie55 pack\n"), std::string::npos) << r.err;
  // qwen4exp starts itself: a pack it accepts goes through its start-time checks into its own
  // load stages, whose set-up refuses a two-token prompt without verify windows.
  const std::string qwen = folder_.path("qwen4exp-tiny.trevik");
  std::string error;
  ASSERT_TRUE(write_qwen4exp_pack(Qwen4expPackSpec{}, qwen, error)) << error;
  r = engine({"--model", qwen, "--tokens", "1,2", "--reproducible"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik load: planning\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik generate: error: " + qwen +
                       " runs its experts in verify windows: it needs --spec T (T >= 2; --serve also takes 0) and "
                       "--prefill CHUNK\n"),
            std::string::npos)
      << r.err;
  // Its start refuses what the pack cannot carry.
  r = engine({"--model", qwen, "--tokens", "1,248320", "--reproducible"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik generate: error: --tokens: id 248320 is outside the vocabulary (0..248319)\n"),
            std::string::npos)
      << r.err;
}

// The help of a pack's command lists the flags its family takes, and a flag of the engine that
// the family does not take is refused by name and family, without the whole help.
TEST_F(FamilyEngine, APacksHelpListsItsFamilysFlagsOnly) {
  const RunResult all = engine({"--help"});
  ASSERT_EQ(all.code, 0) << all.err;
  const std::vector<std::string> every = help_flags(all.err);
  ASSERT_TRUE(lists_flag(every, "--dump-residual")) << all.err;
  ASSERT_TRUE(lists_flag(every, "--prefill")) << all.err;

  // ernie55 takes neither the residual dump nor the prompt chunk flag; qwen4exp takes both.
  struct Case {
    const char* arch;
    bool dump_residual, prefill;
  };
  for (const Case c : {Case{"ernie55", false, false}, Case{"qwen4exp", true, true}}) {
    const RunResult r = engine({"generate", "--model", pack(c.arch), "--help"});
    ASSERT_EQ(r.code, 0) << c.arch << r.err;
    const std::vector<std::string> flags = help_flags(r.err);
    EXPECT_NE(r.err.find(std::string("the flags of ") + c.arch + " packs"), std::string::npos) << r.err;
    EXPECT_TRUE(lists_flag(flags, "--model")) << c.arch;
    EXPECT_TRUE(lists_flag(flags, "--max-new")) << c.arch;
    EXPECT_EQ(lists_flag(flags, "--dump-residual"), c.dump_residual) << c.arch;
    EXPECT_EQ(lists_flag(flags, "--prefill"), c.prefill) << c.arch;
    EXPECT_LT(flags.size(), every.size()) << c.arch;
    for (const std::string& f : flags) EXPECT_TRUE(lists_flag(every, f)) << c.arch << " " << f;
  }
}

TEST_F(FamilyEngine, AFlagTheFamilyDoesNotTakeIsRefusedByName) {
  const std::string ernie = pack("ernie55");
  const RunResult r = engine({"generate", "--model", ernie, "--tokens", "1", "--dump-residual", "r.bin"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--dump-residual: ernie55 packs do not take this flag (trevik generate --model " + ernie +
                       " --help lists the flags they take)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.rfind("trevik: error: unknown argument: --dump-residual\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("trevik --version"), std::string::npos) << "the whole help: " << r.err;
  // A word no part of the engine knows stays an unknown argument.
  const RunResult u = engine({"generate", "--model", ernie, "--tokens", "1", "--no-such-flag"});
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(u.err.find("unknown argument: --no-such-flag"), std::string::npos) << u.err;
  // qwen4exp's own start writes no logit rows: the dump is refused rather than left empty.
  const RunResult q = engine({"generate", "--model", pack("qwen4exp"), "--tokens", "1", "--diag-logits", "l.bin"});
  EXPECT_EQ(q.code, 2);
  EXPECT_NE(q.err.find("--diag-logits: qwen4exp packs run through the family's own start, which writes no "
                       "logit rows"),
            std::string::npos)
      << q.err;
}

}  // namespace
}  // namespace trevik::test
