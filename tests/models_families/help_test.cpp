// The help of a pack's command lists the flags its family takes, and a flag of the engine that
// the family does not take is refused by name and family, without the whole help.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "families_fixture.h"

namespace trevik::test {
namespace {

RunResult help_run(const std::vector<std::string>& flags) {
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

class FamilyHelp : public ::testing::Test {
 protected:
  std::string pack(const std::string& arch) {
    return folder_.write(
        {{"general.architecture", pg::kv_string(arch)}, {arch + ".block_count", pg::kv_u32(2)}},
        arch + ".trevik", {{"tokenizer/vocab.json", R"({"<|im_end|>": 2})"}});
  }
  PackFolder folder_;
};

TEST_F(FamilyHelp, APacksHelpListsItsFamilysFlagsOnly) {
  const RunResult all = help_run({"--help"});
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
    const RunResult r = help_run({"generate", "--model", pack(c.arch), "--help"});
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

TEST_F(FamilyHelp, AFlagTheFamilyDoesNotTakeIsRefusedByName) {
  const std::string ernie = pack("ernie55");
  const RunResult r = help_run({"generate", "--model", ernie, "--tokens", "1", "--dump-residual", "r.bin"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--dump-residual: ernie55 packs do not take this flag (trevik generate --model " + ernie +
                       " --help lists the flags they take)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.rfind("trevik: error: unknown argument: --dump-residual\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("trevik --version"), std::string::npos) << "the whole help: " << r.err;
  // A word no part of the engine knows stays an unknown argument.
  const RunResult u = help_run({"generate", "--model", ernie, "--tokens", "1", "--no-such-flag"});
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(u.err.find("unknown argument: --no-such-flag"), std::string::npos) << u.err;
  // qwen4exp's own start writes no logit rows: the dump is refused rather than left empty.
  const RunResult q = help_run({"generate", "--model", pack("qwen4exp"), "--tokens", "1", "--diag-logits", "l.bin"});
  EXPECT_EQ(q.code, 2);
  EXPECT_NE(q.err.find("--diag-logits: qwen4exp packs run through the family's own start, which writes no "
                       "logit rows"),
            std::string::npos)
      << q.err;
}

}  // namespace
}  // namespace trevik::test
