// `trevik generate` end to end: the engine program with the test family
// registered, from the command line through start-up, the generic driver and
// the load driver to the T, R and D lines and the statistics.
#include <gtest/gtest.h>

#include <sstream>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "../support/test_family.h"

namespace trevik::test {
namespace {

// Runs the engine binary as a program of its own and checks its exit code, its token lines on
// stdout and its messages on stderr. The fixture gives a test a fresh directory with a pack for
// the test family, and run puts the command and that pack in front of the test's flags. Expected
// tokens are not recorded anywhere: expected_t computes them from test_next, the rule the test
// family follows. The batch-check test starts the program itself, because it needs packs of other
// architectures.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rule takes a token and its position, and the first step starts from the last prompt token at
// its own place. For the prompt 3,9,4 that is test_next(4, 2), then test_next of the result at
// position 3, and so on.
std::vector<std::string> expected_t(std::vector<int32_t> prompt, int count) {
  std::vector<std::string> out;
  int64_t position = static_cast<int64_t>(prompt.size()) - 1;
  int32_t token = prompt.back();
  for (int i = 0; i < count; ++i) {
    token = test_next(token, position++);
    out.push_back("T " + std::to_string(token));
  }
  return out;
}

// Matches a whole line, so extra text before or after it counts as a miss; tests that know only
// part of a line search with find instead.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so packs, logs and traces do not carry
// over from one test to another.
class EngineGenerate : public testing::Test {
 protected:
  TempTree tree;
  std::string pack;

  void SetUp() override {
    pack = tree.path("t.trevik");
    std::string error;
    // A failed assertion in SetUp keeps the test body from running, so no test goes on without its
    // pack.
    ASSERT_TRUE(write_arch_pack(pack, "testfam", R"({"<|endoftext|>": 49, "<|im_start|>": 48})", error))
        << error;
  }

  RunResult run(const std::vector<std::string>& flags) {
    std::vector<std::string> args{TREVIK_TESTFAM_BIN, "generate", "--model", pack};
    args.insert(args.end(), flags.begin(), flags.end());
    tree.mkdir("out");
    return run_program(args, tree.path("out"));
  }
};

TEST_F(EngineGenerate, WindowOfOneToken) {
  const RunResult r = run({"--tokens", "3,9,4", "--max-new", "6"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), expected_t({3, 9, 4}, 6));
  EXPECT_TRUE(has_line(r.err, "trevik generate: sampling greedy")) << r.err;
  EXPECT_TRUE(has_line(r.err, "trevik load: planning")) << r.err;
  // Two of the three prompt tokens are prefilled; the last one is the input of the first window,
  // which yields the first printed token.
  EXPECT_NE(r.err.find("trevik generate: batched prefill 2 tokens in "), std::string::npos);
  EXPECT_NE(r.err.find("trevik generate: prompt "), std::string::npos);
  EXPECT_NE(r.err.find(", 6 tokens in "), std::string::npos);
  EXPECT_EQ(r.err.find("drafts accepted"), std::string::npos);
}

// Each full window here proposes three drafts, of which two are right, and prints those two plus
// the model's own pick. The first token comes alone, so ten tokens are 1 + 3 x 3: three windows,
// nine drafts, six accepted.
TEST_F(EngineGenerate, WindowOfFourTokens) {
  const std::string log = tree.path("drafts.log");
  const RunResult r = run({"--tokens", "3,9,4", "--max-new", "10", "--test-window", "4", "--test-right", "2",
                           "--draft-log", log});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> t = expected_t({3, 9, 4}, 10);
  EXPECT_EQ(lines_of(r.out), t);
  // Counts per draft position over the three windows: the first two positions are right each time,
  // the third never.
  EXPECT_TRUE(has_line(r.err, "trevik generate: drafts accepted by position: 3/3 3/3 0/3")) << r.err;
  EXPECT_NE(r.err.find("trevik generate: windows 3 of 3.00 tokens: 6 of 9 drafts accepted; draft "),
            std::string::npos)
      << r.err;
  const std::vector<std::string> d = lines_of(slurp(log));
  ASSERT_EQ(d.size(), 3u);
  // Drops the leading "T " from an expected line to get the number of the k-th token.
  auto id = [&](size_t k) { return std::stoi(t[k].substr(2)); };
  // A log line holds the window's position, its input token and the drafts with their
  // probabilities. The third draft is the right token plus one, modulo the vocabulary, which is
  // how the family makes it wrong.
  EXPECT_EQ(d[0], "D 3 " + std::to_string(id(0)) + " " + std::to_string(id(1)) + "/0.500 " +
                      std::to_string(id(2)) + "/0.625 " + std::to_string((id(3) + 1) % kTestVocab) +
                      "/0.750");
  // rfind with start 0 can only match at the beginning, so this is a prefix test. Windows advance
  // by three tokens: positions 3, 6 and 9, fed with printed tokens 0, 3 and 6.
  EXPECT_EQ(d[1].rfind("D 6 " + std::to_string(id(3)) + " ", 0), 0u);
  EXPECT_EQ(d[2].rfind("D 9 " + std::to_string(id(6)) + " ", 0), 0u);
}

TEST_F(EngineGenerate, SerialPromptPrintsRLines) {
  const RunResult r = run({"--tokens", "7,8,9", "--max-new", "2", "--diag-serial-prompt"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Reading the prompt one token at a time prints the pick after each prompt token but the last,
  // whose pick is already the first T line.
  std::vector<std::string> want{"R 0 " + std::to_string(test_next(7, 0)),
                                "R 1 " + std::to_string(test_next(8, 1))};
  for (const std::string& line : expected_t({7, 8, 9}, 2)) want.push_back(line);
  EXPECT_EQ(lines_of(r.out), want);
}

TEST_F(EngineGenerate, TokensFileAndEndIds) {
  // Carriage returns before the newlines must not disturb the ids.
  tree.write("p.ids", "3\r\n9\r\n4\r\n");
  const std::vector<std::string> t = expected_t({3, 9, 4}, 5);
  const RunResult r =
      run({"--tokens-file", tree.path("p.ids"), "--max-new", "9", "--eos-ids", t[1].substr(2)});
  EXPECT_EQ(r.code, 0) << r.err;
  // The end id is itself printed before the run stops, so two lines come out although nine tokens
  // were allowed.
  EXPECT_EQ(lines_of(r.out), std::vector<std::string>(t.begin(), t.begin() + 2));
}

TEST_F(EngineGenerate, SamplingLine) {
  // Giving only a seed is enough to switch sampling on; the other values in the line are defaults.
  // The second run shows that a temperature of 0 gives greedy picks even with a seed.
  const RunResult r = run({"--tokens", "1", "--max-new", "1", "--seed", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "trevik generate: sampling temperature=1 top_k=20 top_p=0.95 seed=5")) << r.err;
  const RunResult z = run({"--tokens", "1", "--max-new", "1", "--seed", "5", "--temperature", "0"});
  EXPECT_TRUE(has_line(z.err, "trevik generate: sampling greedy")) << z.err;
}

// The exit code goes with the kind of refusal: a missing prompt and an unreadable oracle file give
// 2, the diagnostic switches that cannot be honoured give 1.
TEST_F(EngineGenerate, DriverRefusals) {
  RunResult r = run({"--max-new", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik generate: error: empty prompt: supply --tokens or --tokens-file"),
            std::string::npos);
  r = run({"--tokens", "1", "--spec-oracle", tree.path("none.ids")});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik generate: error: cannot read --spec-oracle " + tree.path("none.ids")),
            std::string::npos);
  r = run({"--tokens", "1", "--diag-teacher"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: --diag-teacher needs --spec-oracle"), std::string::npos) << r.err;
  r = run({"--tokens", "1", "--diag-logits", tree.path("no/such/dir/l.bin")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: cannot open --diag-logits " + tree.path("no/such/dir/l.bin")),
            std::string::npos);
  r = run({"--tokens", "1", "--diag-gpu-same"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--diag-gpu-same: this model does not run a layer split with both stages on one GPU"),
            std::string::npos);
}

TEST_F(EngineGenerate, TeacherWithOracle) {
  const std::vector<std::string> t = expected_t({3, 9, 4}, 5);
  std::string oracle;
  // Only four of the five expected tokens go into the oracle. After the first token and one window
  // of two, three are printed, still short of four, so a second window runs and brings the output
  // to five. The 20 of --max-new is never reached.
  for (size_t k = 0; k < 4; ++k) oracle += t[k].substr(2) + ",";
  tree.write("oracle.ids", oracle);
  const RunResult r = run({"--tokens", "3,9,4", "--max-new", "20", "--test-window", "2", "--spec-oracle",
                           tree.path("oracle.ids"), "--diag-teacher"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The oracle is the rule's own continuation, so every pick agrees. The run stops once the
  // printed tokens reach the oracle's length: one token, then windows of two.
  EXPECT_EQ(lines_of(r.out), t);
  EXPECT_NE(r.err.find("drafts accepted, 0 picks differ from the oracle; draft "), std::string::npos)
      << r.err;
}

TEST_F(EngineGenerate, SelfChecks) {
  // The test family's sessions do not batch: the batch check reports that and
  // ends the run before the GPU check.
  RunResult r = run({"--tokens", "1,2,3", "--diag-batch-check", "--diag-gpu-check", "--max-running", "3"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("trevik: error: this model's sessions do not batch"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("gpu check"), std::string::npos);
  r = run({"--diag-batch-check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: empty prompt: supply --tokens or --tokens-file"), std::string::npos);

  const std::string trace = tree.path("trace.bin");
  // This run records the reference that the next ones compare with, so it has to come first; four
  // new tokens make four steps.
  r = run({"--tokens", "1,2,3", "--diag-gpu-check", "--max-new", "4", "--diag-gpu-trace", trace});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "gpu check: 4 steps recorded\n");
  // The same prompt and length must reproduce the recorded trace bit for bit.
  r = run({"--tokens", "1,2,3", "--diag-gpu-check", "--max-new", "4", "--diag-gpu-ref", trace});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find(": BITWISE\n"), std::string::npos) << r.out;
  // Another prompt's run differs from the reference.
  r = run({"--tokens", "1,2,5", "--diag-gpu-check", "--max-new", "4", "--diag-gpu-ref", trace});
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  r = run({"--diag-gpu-check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: empty prompt: supply --tokens or --tokens-file"), std::string::npos);
  r = run({"--tokens", "1", "--diag-gpu-check", "--diag-gpu-ref", tree.path("none.bin")});
  EXPECT_EQ(r.code, 1);
}

TEST_F(EngineGenerate, BatchCheckOfBatchingFamilies) {
  auto pack_of = [&](const std::string& arch) {
    const std::string path = tree.path(arch + ".trevik");
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void and
    // this lambda returns the path.
    EXPECT_TRUE(write_arch_pack(path, arch, "", error)) << error;
    return path;
  };
  // The checks want at least 7 tokens per session and 8 more.
  std::string prompt;
  // Ids run from 1 to 30 and then start over with 1 and 2. With three sessions the checks want 3 x
  // 7 + 8 = 29 tokens, so 32 are enough.
  for (int i = 0; i < 32; ++i) prompt += std::to_string(i % 30 + 1) + ",";
  auto check = [&](const std::string& arch, const std::string& running) {
    tree.mkdir("out");
    return run_program({TREVIK_TESTFAM_BIN, "--model", pack_of(arch), "--tokens", prompt, "--max-running",
                        running, "--diag-batch-check"},
                       tree.path("out"));
  };
  // Two sessions that agree: the batch check passes and ends the run without the mixed-step check.
  RunResult r = check("fakebatch", "2");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" differ: PASSED\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("mixed-step check"), std::string::npos) << r.out;
  // A batched draw that differs fails the check.
  r = check("fakediverge", "2");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find(" differ: FAILED\n"), std::string::npos) << r.out;
  // Three sessions with aligned prompt chunks: the mixed-step check follows.
  r = check("fakemixed", "3");
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("batch check: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mixed-step check: "), std::string::npos) << r.out;
  // Its long prompt (2 x 4 + 2 + 3 ids at a chunk alignment of 4) must fit the context, and so must the
  // 256 positions past the given 32 ids that its rounds may decode up to: refused before any check, with
  // the context that holds both checks.
  for (const char* arch : {"fakemixedshort", "fakemixedoneshort"}) {
    // The first family has room for 12 positions, one less than the long prompt of 13. The second
    // has 287, one less than 32 + 256 = 288. Both must name the same context, the one that
    // satisfies both conditions.
    r = check(arch, "3");
    EXPECT_EQ(r.code, 1) << arch << r.out;
    EXPECT_NE(r.err.find("the mixed-step check reads a prompt of 13 tokens made from the given one: give "
                         "--max-context 288 or more"),
              std::string::npos)
        << arch << r.err;
    // The refusal has to come before the batch check as well, not just before the mixed-step one.
    EXPECT_EQ(r.out.find("batch check: "), std::string::npos) << arch << r.out;
  }
  // That context passes both checks: the fake cannot back a position past it.
  r = check("fakemixedexact", "3");
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("batch check: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mixed-step check: "), std::string::npos) << r.out;
}

TEST_F(EngineGenerate, LogitsDumpRows) {
  const std::string dump = tree.path("l.bin");
  const RunResult r = run({"--tokens", "1,2,3", "--max-new", "3", "--diag-logits", dump,
                           "--diag-serial-prompt", "--test-window", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Two rows come from the serially read prompt tokens, one from the last prompt token and one
  // from each of the two further tokens. The requested window of four does not change this,
  // because a dump takes one row per window.
  EXPECT_EQ(slurp(dump).size(), 5u * kTestVocab * sizeof(float));
}

}  // namespace
}  // namespace trevik::test
