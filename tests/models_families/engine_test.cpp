// What the engine makes of each family's answers on small packs: the GPU plan's quality
// answers, the slot limits at the flag stage, and the refused load.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trevik::test
