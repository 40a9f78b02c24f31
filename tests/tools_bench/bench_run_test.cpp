// trevik-bench's run driver against the scripted engine: the default run in
// one engine, repetitions, the grammar fixture, prefill prompts, the command
// line it would run, JSON order and exit codes.
#include "tools/bench/bench_run.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_engine.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/hardware.h"

namespace trevik::tools::bench {
namespace {

// Starts the built bench as a child process against a scripted engine, then compares the requests
// the engine received with what the bench printed. A test writes a script of expected requests and
// replies, calls bench(), and reads the engine's side back with serve_run(). SetUp supplies tiny
// fixtures, so the ids in each request can be written out in full. Exit code 2 marks runs refused
// before serving, code 1 those that failed on the way. The last test calls the context and prompt
// functions directly, without a process.
class BenchRunTest : public test::FakeEngineTest {
 protected:
  void SetUp() override {
    // This override hides the base's set-up, so it has to call it.
    FakeEngineTest::SetUp();
    // Ids may be spread over several lines: these two lines reach the engine as the single prompt
    // 1,2,3,4.
    tree.write("fx/conv.ids", "1,2,3\n4\n");
    tree.write("fx/struct.ids", "5,6\n");
    tree.write("fx/prose.ids", "7\n");
    // Before the body, the body (8 ids), after the body.
    tree.write("fx/prefill.ids", "9\n10,11,12,13,14,15,16,17\n18,19\n");
  }
  test::RunResult bench(std::vector<std::string> extra) {
    std::vector<std::string> args{
        TREVIK_BENCH_BIN,  "--engine",      fake,  "--fixtures", tree.path("fx"),    "--logs",
        tree.path("logs"), "--power-label", "450", "--model",    tree.path("m.pack")};
    // The extra words go last, so a test can end them with "--" and engine arguments.
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_program(args, tree.path());
  }
};

// Every serving script starts with these lines; the tests append the requests they expect and the
// replies to them.
const char* kReady = "[serve]\nout INFO continuous=0 logit_bias=2000 gpus=0000:01:00.0\nout READY 100 stop\n";

// With neither -t nor -p, the bench runs conv, struct and prose and then one prefill at depth
// 16384. The draft-log lines supply the window records, and each DONE line supplies the counts and
// times for the table.
TEST_F(BenchRunTest, DefaultRunInOneEngine) {
  script(std::string(kReady) +
         "expect GEN 1200 temperature=0.59999999999999998 top_p=0.95 top_k=20 1,2,3,4\n"
         "draft-log R temp=0.6 S=3\n"
         "draft-log W 3 2 0 0.1 4.0 0.1\n"
         "out DONE 100 4 10 2000 length 30 60\n"
         "expect GEN 8192 top_p=0.95 top_k=20 5,6\n"
         "draft-log R temp=0 S=2\n"
         "out DONE 50 2 10 500 length 0 0\n"
         "expect GEN 1200 temperature=0.59999999999999998 top_p=0.95 top_k=20 7\n"
         "draft-log R temp=0.6 S=1\n"
         "out DONE 10 1 10 100 length 0 0\n"
         "expect GEN 32 top_p=0.95 top_k=20 9,\n"
         "draft-log R temp=0 S=1\n"
         "out DONE 1 16390 8192 1 length 0 0\n");
  const test::RunResult r = bench({});
  EXPECT_EQ(r.code, 0) << r.err;
  const test::FakeRun serve = serve_run();
  // Four generation requests and the closing QUIT. It is an ASSERT because requests[3] is read
  // next.
  ASSERT_EQ(serve.requests.size(), 5u) << r.err;
  // The prefill prompt: 9, four ids in [1000, 1999], the body (16384 of 16384: all 8 ids), 18, 19.
  const std::string& pp = serve.requests[3];
  std::vector<std::string> ids;
  // The ids are the last field of the request, so they start after its last space.
  for (const std::string& piece : split_nonempty(pp.substr(pp.rfind(' ') + 1), ',')) ids.push_back(piece);
  ASSERT_EQ(ids.size(), 1u + 4 + 8 + 2) << pp.substr(0, 200);
  // Index 0 is the fixture's leading 9, so the four drawn ids are at 1 to 4.
  for (int k = 1; k <= 4; ++k) {
    const long id = std::stol(ids[k]);
    EXPECT_TRUE(id >= 1000 && id <= 1999) << id;
  }
  EXPECT_EQ(ids[5], "10");
  EXPECT_EQ(ids[12], "17");
  EXPECT_EQ(ids[13], "18");
  EXPECT_EQ(ids.back(), "19");
  EXPECT_TRUE(test::contains(r.out, "trevik-bench  build "));
  // The tests run the host flavour's bench: the given power limit stands, the heading and the
  // line under the table say that no figure is a GPU figure.
  EXPECT_TRUE(test::contains(r.out, "  power limit 450 W  HOST FLAVOUR (no GPU)\n\n| test      |  t/s | accept % | draft len |\n"))
      << r.out;
  EXPECT_TRUE(test::contains(r.out, std::string("|\n\n") + kHostFlavourNote + "\n")) << r.out;
  // 100 tokens in 2000 ms are 50 per second. The log holds one window for conv, so its 60 drafted
  // tokens give a length of 60.00.
  EXPECT_TRUE(test::contains(r.out, "| tg conv   |   50 |     50.0 |     60.00 |\n")) << r.out;
  // Here the reply's own prompt count is used: 16390 tokens in 8.192 s are 2000.7, rounded to
  // 2001.
  EXPECT_TRUE(test::contains(r.out, "| pp16384   | 2001 |        - |         - |\n")) << r.out;
  EXPECT_TRUE(test::contains(r.err, "  run 1 conv    50.0 tok/s, 100 tokens\n")) << r.err;
  // The context covers struct's 2 ids plus its 8192 new tokens and 16.
  const std::vector<std::string>& a = serve.args;
  const auto mc = std::find(a.begin(), a.end(), "--max-context");
  // The next line reads the element after mc, so a missing flag must stop the test here.
  ASSERT_NE(mc, a.end());
  EXPECT_EQ(*(mc + 1), "8210");
}

TEST_F(BenchRunTest, RepetitionsGrammarAndJson) {
  std::string s = kReady;
  // Each round runs conv before grammar although the command line names grammar first. conv's
  // counts are 148, 152 and 156 in one second each, which gives the mean 152 and deviation 4
  // expected below.
  for (int j = 0; j < 3; ++j) {
    s += "expect GEN 1200 temperature=0.59999999999999998 top_p=0.95 top_k=20 seed=7 1,2,3,4\nout DONE " +
         std::to_string(148 + 4 * j) +
         " 4 10 1000 length 0 0\n"
         "expect GEN 2048 top_p=0.95 top_k=20 seed=7 grammar={\"kind\":\"json_schema\"\nout DONE 20 4 10 "
         "1000 stop "
         "0 0\n";
  }
  script(s);
  const test::RunResult r =
      bench({"-t", "grammar,conv", "-r", "3", "--seed", "7", "-o", "json", "--no-windows"});
  EXPECT_EQ(r.code, 0) << r.err;
  const test::FakeRun serve = serve_run();
  // Three rounds of two requests, and QUIT.
  EXPECT_EQ(serve.requests.size(), 7u);
  EXPECT_NE(std::find(serve.args.begin(), serve.args.end(), "--grammar"), serve.args.end());
  // Standard output must start with the document itself, so that it can be piped into a JSON
  // reader; no heading may come before it.
  EXPECT_EQ(r.out.rfind("{\"engine_version\":\"0.7.1\",\"commit\":\"", 0), 0u) << r.out;
  EXPECT_TRUE(
      test::contains(r.out, "\"summary\":[{\"test\":\"tg conv\",\"tok_s_mean\":152,\"tok_s_stddev\":4,"))
      << r.out;
  EXPECT_TRUE(test::contains(r.out, "\"repetitions\":3"));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(BenchRunTest, SeededPrefillRepeats) {
  const std::string s = std::string(kReady) + "expect GEN 1\nout DONE 1 100 10 1 length 0 0\n";
  script(s);
  ASSERT_EQ(bench({"-p", "512", "--seed", "3"}).code, 0);
  const std::string first = serve_run().requests[0];
  // The record is emptied between the runs, so the request read below is the second run's and not
  // the first one's again.
  tree.write("record.txt", "");
  ASSERT_EQ(bench({"-p", "512", "--seed", "3"}).code, 0);
  EXPECT_EQ(serve_run().requests[0], first);
  // 512 of 16384 scales the 8-id body to 0.25: one body id still goes.
  EXPECT_EQ(split_nonempty(first.substr(first.rfind(' ') + 1), ',').size(), 1u + 4 + 1 + 2);
}

TEST_F(BenchRunTest, PrintCommandAndRefusals) {
  const test::RunResult p = bench({"-t", "grammar", "--print-command", "--", "--kv", "int8"});
  EXPECT_EQ(p.code, 0) << p.err;
  // The engine arguments after "--" follow the model, and the bench's own choices come after them.
  // The grammar fixture is what adds --grammar on.
  EXPECT_EQ(p.out, fake + " --serve --model " + tree.path("m.pack") +
                       " --kv int8 --gpu 0 --max-context 8192 --grammar on\n");
  EXPECT_TRUE(serve_run().mode.empty());  // no serving engine

  // A file with only a line break holds no ids and must be refused like an empty one.
  tree.write("fx/prose.ids", "\n");
  const test::RunResult empty = bench({"-t", "prose"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_TRUE(test::contains(empty.err, tree.path("fx") + "/prose.ids is empty")) << empty.err;

  tree.write("fx/prefill.ids", "1\n2\n");
  const test::RunResult two = bench({"-p", "16"});
  EXPECT_EQ(two.code, 2);
  EXPECT_TRUE(test::contains(two.err, "prefill.ids needs three lines (before, body, after)")) << two.err;

  EXPECT_EQ(bench({"--kld"}).code, 2);
  const test::RunResult missing = test::run_program(
      {TREVIK_BENCH_BIN, "--engine", tree.path("none"), "-t", "conv", "--model", "m.pack"}, tree.path());
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(test::contains(missing.err,
                             "the engine binary " + tree.path("none") + " does not exist (--engine BIN)"));
}

// The second of three repetitions fails. The bench names that run, prints nothing on standard
// output even though the first one succeeded, and still ends the engine with QUIT.
TEST_F(BenchRunTest, FailedRequestEndsWithoutTable) {
  script(std::string(kReady) +
         "expect GEN\nout DONE 10 4 10 100 length 0 0\nexpect GEN\nout ERR out of memory\n");
  const test::RunResult r = bench({"-t", "conv", "-r", "3", "--no-windows"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(test::contains(r.err, "conv (run 2): ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(serve_run().requests.back(), "QUIT");
}

// Asking only for the quality suite turns off the default speed runs. The missing file is reported
// on standard output after the suite's heading, and the exit code is 1.
TEST_F(BenchRunTest, QualityAloneHasNoTable) {
  const test::RunResult r = bench({"--quality", tree.path("absent.safetensors")});
  EXPECT_EQ(r.code, 1);  // the suite did not complete
  EXPECT_EQ(r.out, "\nquality suite: " + tree.path("absent.safetensors") +
                       " (role=assistant, top=256, max_context=5120, boot=2000)\nquality suite failed: " +
                       tree.path("absent.safetensors") + ": cannot open or not a safetensors file\n");
  EXPECT_TRUE(serve_run().mode.empty());  // no engine for the speed runs
}

TEST(BenchRunPieces, ContextAndPrompt) {
  const std::vector<std::vector<int64_t>> fixtures{{1, 2}, {}, {3}, {}};
  const std::vector<std::vector<int64_t>> lines{{1}, std::vector<int64_t>(16384, 5), {2, 3}};
  // 8192 is the least context: these short prompts and their new tokens need less.
  EXPECT_EQ(speed_context(fixtures, {}, {}), 8192);
  EXPECT_EQ(speed_context({{}, std::vector<int64_t>(10, 1), {}, {}}, {}, {}), 10 + 8192 + 16);
  // The prefill needs its outer lines (1 + 2 ids), the depth and 48 more, which leave room for the
  // four drawn ids and the 32 tokens a prefill request generates.
  EXPECT_EQ(speed_context(fixtures, lines, {65536}), 1 + 2 + 65536 + 48);
  // Drawing advances a generator, so equal prompts need two generators with the same seed.
  std::mt19937_64 a(1), b(1);
  const auto p = prefill_prompt(lines, 65536, 500, a);
  // The body line has 16384 ids, so a depth of 65536 takes it four times over.
  EXPECT_EQ(p.size(), 1u + 4 + 65536 + 2);
  EXPECT_EQ(p, prefill_prompt(lines, 65536, 500, b));
  // The drawn ids lie in the vocabulary: all of a small one (a 500-id pack's drawn ids were once
  // 1000 and up, which the engine refuses), past the first 1000 ids and below 150000 of a large one.
  struct Range {
    int64_t vocabulary, low, high;
  };
  // The sizes sit around the turning point: 1000 still uses every id, while 1001 leaves only id
  // 1000. A vocabulary of 0 is treated like a large one.
  for (const Range& r : {Range{500, 0, 499}, Range{1000, 0, 999}, Range{1001, 1000, 1000}, Range{50000, 1000, 49999},
                         Range{248320, 1000, 150000}, Range{0, 1000, 150000}}) {
    // One generator serves all 64 rounds, giving 64 x 4 = 256 draws; a new one in each round would
    // repeat the same four ids.
    std::mt19937_64 g(7);
    std::vector<int64_t> drawn;
    for (int round = 0; round < 64; ++round) {
      const auto q = prefill_prompt(lines, 16384, r.vocabulary, g);
      ASSERT_EQ(q.size(), 1u + 4 + 16384 + 2) << r.vocabulary;
      // Skips the single id of the first line and takes the four drawn ones. The size check above
      // ensures that these positions exist.
      drawn.insert(drawn.end(), q.begin() + 1, q.begin() + 5);
    }
    for (const int64_t id : drawn) EXPECT_TRUE(id >= r.low && id <= r.high) << r.vocabulary << ": " << id;
    // The draws spread over the range, not one id.
    if (r.high > r.low) {
      EXPECT_GT(std::set<int64_t>(drawn.begin(), drawn.end()).size(), 8u) << r.vocabulary;
    }
  }
}

}  // namespace
}  // namespace trevik::tools::bench
