// trevik-probe run end to end against the scripted fake engine: the engine
// flags it adds, the order of its requests, the summary and its exit codes.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_engine.h"
#include "tools/bench/child_process.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/hardware.h"

namespace trevik::tools::bench {
namespace {

// Runs the built probe binary as a child process against a scripted fake engine and checks the
// exit code, both output streams, and the command lines and requests that the fake recorded. The
// text pieces below are joined into a script in the order the probe sends its requests: adaptive
// setup, rates, cold decodes, share trials, then adaptive runs. A change to the probe's request
// order therefore needs the same change in the scripts. The fixture gives the tests a small set of
// token files and a private TMPDIR, so they can also check what a run leaves behind.
const std::string kRates =
    "expect PROBE rates\n"
    "out PROBE begin rates v1\n"
    "out PROBE gpu dev=0 name=\"NVIDIA GeForce RTX 5090\"\n"
    "out PROBE gpu_mem dev=0 copy_gbps=1500.4\n"
    "out PROBE link dev=0 h2d_gbps=25.61\n"
    "out PROBE host pool_workers=16 active_workers=16\n"
    "out PROBE host_mem workers=16 gbps=60\n"
    "out PROBE cpu_expert workers=4 entries=8 per_entry_us=30.4\n"
    "out PROBE cpu_expert workers=8 entries=8 per_entry_us=30.0\n"
    "out PROBE cpu_expert workers=16 entries=8 per_entry_us=30.2\n"
    "out PROBE end ms=10 workers_restored=16\n";

// A GEN request answered with `tokens` tokens in `ms` milliseconds.
std::string gen(int tokens, double ms, double prompt_ms = 1, int reused = 0) {
  // One T line stands for the whole text whatever `tokens` says, because the probe takes its count
  // and times from the DONE line: gen(400, 10000) is reported as 400 tokens at 40.0 tok/s, and
  // gen(0, 100) as no tokens at all. The 8192 is the prompt length behind the prefill rates, so
  // 2000 ms of prompt time reads as 4096 tok/s.
  return "expect GEN\nout T 5\nout DONE " + std::to_string(tokens) + " 8192 " + std::to_string(prompt_ms) +
         " " + std::to_string(ms) + " length 0 0 " + std::to_string(reused) + "\n";
}

// The reply states the settings in force, and the summary prints these rather than the requested
// ones. Requests write decay with four decimals, replies with three and the summary with two:
// 0.7000, 0.700, 0.70.
std::string adapt(const std::string& command, const std::string& every, const std::string& swaps,
                  const std::string& decay = "0.850") {
  return "expect " + command + "\nout PROBE end adapt every=" + every + " swaps=" + swaps +
         " decay=" + decay + " moved=3 peer_moved=0 kept=10 ms=5\n";
}

// One adaptive run: the PROBE adapt reply, then prose and struct at a rate of
// 200 tokens over `ms` milliseconds.
std::string adapt_run(const std::string& command, const std::string& every, const std::string& swaps,
                      double ms, const std::string& decay = "0.850") {
  // Prose takes a fixed 1000 ms and struct the rest, so `ms` must be above 1000. With 5000 ms the
  // rates are 100 tok/s for prose, 100 / 4 s = 25 for struct and 200 / 5 s = 40 overall.
  return adapt(command, every, swaps, decay) + gen(100, 1000) + gen(100, ms - 1000);
}

// Seven trials: a warm-up at the configured 0.60, the two ends 0 and 1, then 0.60, balance,
// balance, 0.60 as confirmation. The ends take 3000 and 1000 ms, which puts the balance at 3000 /
// (3000 + 1000) = 0.75. The confirmation gives 2000 ms against 1500 ms, a gain of 33.3%.
const std::string kShare = "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000) +
                           "expect PROBE set share=0.000\nout PROBE end workers=16\n" + gen(1, 1, 3000) +
                           "expect PROBE set share=1.000\nout PROBE end workers=16\n" + gen(1, 1, 1000) +
                           "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000) +
                           "expect PROBE set share=0.750\nout PROBE end workers=16\n" + gen(1, 1, 1500) +
                           "expect PROBE set share=0.750\nout PROBE end workers=16\n" + gen(1, 1, 1500) +
                           "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000);

// The INFO values feed the summary: context=16384 becomes "ctx 16k", kv=int8 becomes "KV int8" and
// expert_slots=120 the expert count. The err line goes to the engine's stderr, which ends up in
// engine.log.
const std::string kStart =
    "out INFO logit_bias=1000 context=16384 spec=0 mtp_max=0 lookup=0 engine=0.7.1\n"
    "out INFO kv=int8 expert_slots=120\n"
    "err trevik load: total 1073741824\n"
    "out READY 16384 stop\n";

// Replies in request order, conv, struct, prose: 400 tokens in 10, 8 and 5 seconds are 40, 50 and
// 80 tok/s. The summary line lists prose first.
const std::string kCold = gen(400, 10000) + gen(400, 8000) + gen(400, 5000);

// Gives each test its own fixture files and temporary folder, and runs the real probe binary with
// the test's arguments.
class ProbeRun : public test::FakeEngineTest {
 public:
  std::string fixtures;
  std::string model;

  void SetUp() override {
    FakeEngineTest::SetUp();
    fixtures = tree.path("fixtures");
    tree.write("fixtures/conv.ids", "1,2,3\n");
    // The blank line inside the file checks that ids are joined across lines: struct must be sent
    // as 4,5,6. Together the three files hold the ids 1 to 7, the pool from which the share
    // prompts are cut.
    tree.write("fixtures/struct.ids", "4,5\n\n6\n");
    tree.write("fixtures/prose.ids", "7\n");
    model = tree.path("m.trevik");
    // The child inherits TMPDIR, so whatever the probe puts in the temporary folder lands here,
    // where temp_empty() can see it. The variable belongs to the whole test process and is unset
    // again in TearDown().
    tree.mkdir("tmp");
    ::setenv("TMPDIR", tree.path("tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    FakeEngineTest::TearDown();
  }

  test::RunResult probe(std::vector<std::string> words) {
    // The binary's path goes in as the first word, so callers pass just the arguments.
    words.insert(words.begin(), TREVIK_PROBE_BIN);
    return test::run_program(words, tree.path());
  }

  // Nothing of the run is left in the temporary folder.
  bool temp_empty() const { return std::filesystem::is_empty(tree.path("tmp")); }
};

TEST_F(ProbeRun, WholeRun) {
  // The first adapt reply answers the setup request sent before the rates. The five adaptive runs
  // at the end are the baseline 1/96/0.85, three candidates and the baseline again. Their times
  // are written as 200000 / rate, so 200000 / 60 ms gives exactly 60 tok/s.
  script("[plan]\nout {\"arch\":\"fakearch\"}\n[serve]\n" + kStart +
         adapt("PROBE adapt swaps=96", "1", "96") + kRates + kCold + kShare +
         adapt_run("PROBE adapt swaps=96", "1", "96", 4000) +
         adapt_run("PROBE adapt swaps=256 every=64 decay=0.7000", "64", "256", 200000.0 / 60, "0.700") +
         adapt_run("PROBE adapt swaps=160 every=1 decay=0.8500", "1", "160", 200000.0 / 45) +
         adapt_run("PROBE adapt swaps=12 decay=0.8500", "1", "12", 5000) +
         adapt_run("PROBE adapt swaps=96 every=1 decay=0.8500", "1", "96", 200000.0 / 52));
  const test::RunResult r =
      probe({"--model", model, "--engine", fake, "--fixtures", fixtures, "--", "--kv", "int8"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> out = test::lines_of(r.out);
  // The host flavour's probe: its cards are the stand-in's emulations.
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[0], "trevik-probe");
  EXPECT_EQ(out[1], "  5090 (emulated) 1500 GB/s | PCIe 25.6 GB/s | RAM 60 GB/s");
  EXPECT_EQ(out[2], "  experts 5090 120 / RAM rest | KV int8 | ctx 16k");
  EXPECT_EQ(out[3], "  decode cold  prose 80 conv 40 struct 50 tok/s (measured)");
  // The two baseline runs, 50 and 52, share one column. Their spread over their mean is the noise
  // band: 2 / 51 = 3.9%. A candidate has to be judged against that mean, not against either run.
  EXPECT_EQ(
      out[4],
      "  adapt test  1/96/0.85 50 52 | 64/256/0.70 60 | 1/160/0.85 45 | 1/12/0.85 40 tok/s (band 3.9%)");
  // Four workers need 30.4 us per expert, 1.3% more than the best value of 30.0 us at eight
  // workers, so the smaller pool is suggested. Both figures round to 30 in the text. With 16
  // workers in the pool, 4 leaves 12 cores free.
  EXPECT_EQ(out[5], "  suggested: --pool-workers 4 (30 us/expert, best 30 us)");
  EXPECT_EQ(out[6], "  suggested: --prefill-cpu-share 0.75 (prefill +33%)");
  // 60 tok/s over the baseline mean of 51 is +17.6%, printed as 18%. Measured against the first
  // baseline run alone it would be 20%.
  EXPECT_EQ(out[7], "  suggested: --adapt-every 64 --adapt-swaps 256 --adapt-decay 0.70 (adapt test +18%)");
  // This line repeats the user's own engine flags, not those that the probe adds.
  EXPECT_EQ(out[8], "  config: --kv int8");
  EXPECT_EQ(out[9].rfind("  wall  ", 0), 0u);
  EXPECT_EQ(out[10], "");
  EXPECT_EQ(out[11], std::string("  ") + kHostFlavourNote + ".");
  EXPECT_EQ(out[12], "  Measured on this machine. Hand-tuned settings can still beat these.");
  EXPECT_TRUE(test::contains(r.err, "  cold conv   40.0 tok/s, 400 tokens\n"));
  EXPECT_TRUE(test::contains(r.err, "  chunk share 0.60: 2000 ms (4096 tok/s) (warm-up)\n"));
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: prefill share: balance 0.75, +33.3% over 0.60\n"));
  // The bracket joins both sources: rates from the two GEN replies (100 tokens in 1000 ms, 100 in
  // 4000 ms) and the reset time and slot counts from the PROBE adapt reply.
  EXPECT_TRUE(
      test::contains(r.err,
                     "  adapt 1/12/0.85: 40.0 tok/s (prose 100.0, struct 25.0; reset 5 ms, 3 + 0 slots "
                     "moved, 10 kept)\n"));
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: pool pick 4 frees 12 cores\n"));

  // Two acceptance runs with the flags alone; the plan run is skipped (fixtures given).
  const std::vector<test::FakeRun> all = runs();
  ASSERT_EQ(all.size(), 3u);
  const std::string abs = model;
  // An acceptance run asks with --gpu-plan whether the engine takes one flag. It carries neither
  // the user's --kv int8 nor the other flag under test, so a refusal can be tied to a single flag.
  EXPECT_EQ(all[0].args,
            (std::vector<std::string>{"--model", abs, "--gpu", "0", "--adapt-swaps", "96", "--gpu-plan"}));
  EXPECT_EQ(all[1].args, (std::vector<std::string>{"--model", abs, "--gpu", "0", "--prefill-cpu-share", "0.6",
                                                   "--gpu-plan"}));
  const test::FakeRun& serve = all[2];
  // The user's flags come first and the probe's additions follow. The engine is started with 256
  // swaps although the baseline is 96, which is then set by request. The fixtures are tiny, so the
  // context stays at 8192.
  EXPECT_EQ(serve.args, (std::vector<std::string>{"--serve", "--model", abs, "--kv", "int8", "--gpu", "0",
                                                  "--adapt-swaps", "256", "--max-context", "8192"}));
  // The share sequence: the configured share, 0, 1, then the confirmation trials.
  std::vector<std::string> shares;
  std::vector<std::string> share_prompts;
  // A share request is followed directly by its GEN, and the last request is QUIT, so index i + 1
  // exists for each match. The 10 is the length of "PROBE set ".
  for (size_t i = 0; i < serve.requests.size(); ++i) {
    if (serve.requests[i].rfind("PROBE set ", 0) == 0) {
      shares.push_back(serve.requests[i].substr(10));
      share_prompts.push_back(serve.requests[i + 1]);
    }
  }
  EXPECT_EQ(shares, (std::vector<std::string>{"share=0.600", "share=0.000", "share=1.000", "share=0.600",
                                              "share=0.750", "share=0.750", "share=0.600"}));
  // Each trial's prompt starts at another place of the pool 1..7: (i + k x 1531 + 1) mod 7.
  ASSERT_EQ(share_prompts.size(), 7u);
  // Trial 0 starts at index 1 of the pool, which holds id 2. Different starts keep a trial from
  // finding the previous prompt's prefix in the engine's cache, which would spoil the prefill
  // time; share_test() gives up when a reply reports reuse.
  EXPECT_EQ(share_prompts[0].substr(0, 22), "GEN 1 temperature=0 2,");
  EXPECT_EQ(share_prompts[1].substr(0, 22), "GEN 1 temperature=0 7,");  // (0 + 1531 + 1) mod 7 = 6
  EXPECT_EQ(share_prompts[2].substr(0, 22), "GEN 1 temperature=0 5,");  // (0 + 3062 + 1) mod 7 = 4
  // 8191 commas separate 8192 ids, the prompt length that the DONE lines report.
  EXPECT_EQ(std::count(share_prompts[0].begin(), share_prompts[0].end(), ','), 8191);
  // Requests 0 and 1 are the adaptive setup and the rates, so the cold decodes start at index 2.
  EXPECT_EQ(serve.requests[2], "GEN 400 temperature=0 top_p=0.95 top_k=20 1,2,3");
  EXPECT_EQ(serve.requests[3], "GEN 400 temperature=0 top_p=0.95 top_k=20 4,5,6");
  EXPECT_EQ(serve.requests.back(), "QUIT");
  EXPECT_TRUE(temp_empty());
}

// Usage errors end with code 2 before an engine is started. Arguments are handled from left to
// right, so -h before a bad flag prints the help and returns 0, while the bad flag placed first
// wins.
TEST_F(ProbeRun, CommandLineErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;  // a piece of stderr, or of stdout for 0
  };
  const Case cases[] = {
      {{}, 2, "trevik-probe: error: give --model FILE\n"},
      {{"-h", "--bogus"}, 0, "usage: trevik-probe --model FILE.trevik [-- ENGINE ARGS...]\n"},
      {{"--bogus", "-h"},
       2,
       "trevik-probe: error: unknown argument --bogus (engine flags go after --; see --help)\n"},
      {{"--model", "m", "--kv", "int8"}, 2, "unknown argument --kv (engine flags go after --; see --help)"},
      {{"--model", "m", "--logs"}, 2, "trevik-probe: error: --logs needs a value\n"},
      {{"--model", "m", "--engine", "/no/engine"},
       2,
       "trevik-probe: error: the engine binary /no/engine does not exist (--engine BIN)\n"},
  };
  for (const Case& c : cases) {
    const test::RunResult r = probe(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Help goes to stdout and errors go to stderr, so the stream to search follows from the
    // expected code.
    EXPECT_TRUE(test::contains(c.code == 0 ? r.out : r.err, c.err)) << r.out << r.err;
  }
  EXPECT_TRUE(runs().empty());
}

// Bad fixtures count as usage errors, code 2, and must be found before the long load of the served
// engine begins.
TEST_F(ProbeRun, FixtureErrors) {
  script("[serve]\n" + kStart);
  test::RunResult r = probe({"--model", model, "--engine", fake, "--fixtures", tree.path("none")});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: error: cannot read " + tree.path("none") + "/conv.ids\n"))
      << r.err;
  // Separators alone hold no ids, so this file is reported as empty and not as malformed. The next
  // case has one valid id before the bad one and is refused as a whole.
  tree.write("fixtures/struct.ids", ",,\n");
  r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: error: struct.ids is empty\n")) << r.err;
  tree.write("fixtures/struct.ids", "1,x\n");
  r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(test::contains(r.err, "struct.ids: not a list of token ids\n")) << r.err;
  // Short runs that test flags may have been recorded by now; what must not appear is a serve run.
  for (const test::FakeRun& run : runs()) EXPECT_NE(run.mode, "serve");
  EXPECT_TRUE(temp_empty());
}

// Once the engine has been launched, a failure returns code 1 instead of 2, prints no partial
// summary on stdout and still clears the temporary folder.
TEST_F(ProbeRun, FailuresAfterTheStart) {
  struct Case {
    std::string serve;
    std::string err;
  };
  // The cases move the failure further along: before READY, at the rates, in the rates' content,
  // then in the decodes. Where the engine dies during loading, its own error line is quoted below
  // the probe's. In the fourth case conv succeeds first, so the message must name struct.
  const Case cases[] = {
      {"err trevik qwen4exp: error: the pack is short\nexit 1\n",
       "trevik-probe: error: the engine exited before READY\n  trevik qwen4exp: error: the pack is short\n"},
      {kStart + "expect PROBE adapt\nout PROBE end\nexpect PROBE rates\nout ERR PROBE: no CPU pool or expert "
                "source\n",
       "trevik-probe: error: PROBE rates failed: ERR PROBE: no CPU pool or expert source\n"},
      {kStart + "expect PROBE adapt\nout PROBE end\nexpect PROBE rates\nout PROBE end ms=1\n",
       "trevik-probe: error: PROBE rates failed: no GPU in the reply\n"},
      {kStart + "expect PROBE adapt\nout PROBE end\n" + kRates + gen(400, 100) +
           "expect GEN\nout ERR too long\n",
       "trevik-probe: error: struct: ERR too long\n"},
      {kStart + "expect PROBE adapt\nout PROBE end\n" + kRates + gen(0, 100),
       "trevik-probe: error: conv: no tokens generated\n"},
      {kStart + "expect PROBE adapt\nout PROBE end\n" + kRates + "expect GEN\nexit 9\n",
       "trevik-probe: error: conv: the engine exited during the request (see "},
  };
  for (const Case& c : cases) {
    // A new script replaces the previous one, so the cases do not depend on each other.
    script("[serve]\n" + c.serve);
    const test::RunResult r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(test::contains(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(temp_empty());
  }
}

// A refused adapt setup and a refused share test cost just their own part of the result: the run
// goes on and returns 0. The test does not create the nested logs folder, so the probe has to.
TEST_F(ProbeRun, LogsFolderIsKept) {
  script("[serve]\n" + kStart + "expect PROBE adapt\nout ERR PROBE adapt: needs the adaptive tier\n" +
         kRates + kCold + "expect PROBE set\nout ERR PROBE: not now\n");
  const std::string logs = tree.path("logs/deep");
  const test::RunResult r =
      probe({"--model", model, "--engine", fake, "--fixtures", fixtures, "--logs", logs});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(test::contains(
      r.err, "trevik-probe: warning: no adapt test: ERR PROBE adapt: needs the adaptive tier\n"));
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: error: prefill share: ERR PROBE: not now\n"));
  // A balance of -1.00 marks a share test without a result; its gain is printed as 0.
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: prefill share: balance -1.00, +0.0% over 0.60\n"));
  // The exact match shows that engine.log holds the engine's stderr and none of its protocol
  // lines.
  EXPECT_EQ(test::slurp(logs + "/engine.log"), "trevik load: total 1073741824\n");
  EXPECT_FALSE(test::contains(r.out, "adapt test"));
  EXPECT_TRUE(temp_empty());
  // No adaptive runs after the refusal.
  const std::vector<std::string> requests = serve_run().requests;
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& q) { return q.rfind("PROBE adapt", 0) == 0; }),
            1);
}

// The reject lines make the two --gpu-plan acceptance runs fail. That must not stop the probe: it
// drops the flags with their tests and still measures rates and decodes.
TEST_F(ProbeRun, FlagsTheEngineRejectsSwitchTestsOff) {
  // Neither flag accepted: no PROBE adapt, no share test, the served engine gets neither.
  script("[plan]\nreject --adapt-swaps\nreject --prefill-cpu-share\nout {\"arch\":\"a\"}\n[serve]\n" +
         kStart + kRates + kCold);
  const test::RunResult r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures});
  ASSERT_EQ(r.code, 0) << r.err;
  const test::FakeRun serve = serve_run();
  EXPECT_EQ(serve.args,
            (std::vector<std::string>{"--serve", "--model", model, "--gpu", "0", "--max-context", "8192"}));
  EXPECT_EQ(serve.requests.size(), 5u);  // rates, three decodes, QUIT
}

// A zero for swaps or every turns the adaptive tier off, so no PROBE adapt is sent and no
// --adapt-swaps is added. A user value above 256 is kept for the served engine, while a smaller
// one such as 160 is raised to 256. A --max-context from the user is not changed.
TEST_F(ProbeRun, AdaptiveSettingsOfTheUser) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> served;  // flags after --model
    bool adapt;
  };
  const Case cases[] = {
      {{"--adapt-swaps", "0"}, {"--adapt-swaps", "0", "--gpu", "0", "--max-context", "8192"}, false},
      {{"--adapt-every", "0"}, {"--adapt-every", "0", "--gpu", "0", "--max-context", "8192"}, false},
      {{"--adapt-swaps", "300", "--max-context", "4096"},
       {"--adapt-swaps", "300", "--max-context", "4096", "--gpu", "0"},
       true},
  };
  for (const Case& c : cases) {
    std::string serve = "[serve]\n" + kStart;
    // The reply is an error, which ends the adaptive part, so the script needs no adaptive runs.
    if (c.adapt) serve += "expect PROBE adapt swaps=300\nout ERR PROBE adapt: no\n";
    script(serve + kRates + kCold);
    std::vector<std::string> words{"--model", model, "--engine", fake, "--fixtures", fixtures, "--"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    ::unlink(tree.path("record.txt").c_str());
    // The record was removed just above, so serve_run() finds the engine of this case and not that
    // of an earlier one.
    const test::RunResult r = probe(words);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want{"--serve", "--model", model};
    want.insert(want.end(), c.served.begin(), c.served.end());
    EXPECT_EQ(serve_run().args, want);
  }
}

TEST_F(ProbeRun, ContextFromTheFixtures) {
  // 100, 9000 and 300 ids: 9000 + 1216.
  std::string big = "1";
  // Starts from one id and adds 8999, which makes 9000 and by far the longest prompt.
  for (int i = 1; i < 9000; ++i) big += ",1";
  tree.write("fixtures/struct.ids", big + "\n");
  // This engine reports a context of 8192, just under the 8208 that the share test needs, so no
  // share replies are scripted. It also leaves out kv, which the summary shows as "KV ?".
  script("[serve]\nout INFO context=8192\nout READY 8192 stop\nexpect PROBE adapt\nout PROBE end\n" + kRates +
         kCold);
  // The flag is given without a value. The probe does not look at what follows it, and its own
  // --gpu comes directly after it in the served command line.
  const test::RunResult r =
      probe({"--model", model, "--engine", fake, "--fixtures", fixtures, "--", "--max-context"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A --max-context anywhere in the list is left alone; a context below 8208 runs no share test.
  EXPECT_EQ(serve_run().args, (std::vector<std::string>{"--serve", "--model", model, "--max-context", "--gpu",
                                                        "0", "--adapt-swaps", "256"}));
  EXPECT_TRUE(test::contains(r.out, "| KV ? | ctx 8k\n"));
  script("[serve]\n" + kStart + "expect PROBE adapt\nout PROBE end\n" + kRates + kCold);
  ::unlink(tree.path("record.txt").c_str());
  // Without the user's flag the probe works out the context itself: 9000 + 1216 = 10216, which is
  // above the usual 8192 and is therefore used.
  ASSERT_EQ(probe({"--model", model, "--engine", fake, "--fixtures", fixtures}).code, 0);
  EXPECT_EQ(flag_value(serve_run().args, "--max-context"), "10216");
}

// A saved expert profile adds one more adaptive run at the baseline settings, after the second
// baseline. The engine is served without the user's --expert-profile-save; the file's path travels
// in the PROBE adapt request instead.
TEST_F(ProbeRun, ProfileRunAndSkippedCandidate) {
  tree.write("profile.bin", "saved");
  const std::string profile = tree.path("profile.bin");
  // --adapt-swaps 160 with the engine's every of 1: the second candidate is the baseline and is skipped.
  script(
      "[serve]\n" + kStart + adapt("PROBE adapt swaps=160", "1", "160") + kRates + kCold + kShare +
      adapt_run("PROBE adapt swaps=160", "1", "160", 4000) +
      adapt_run("PROBE adapt swaps=256 every=64 decay=0.7000", "64", "256", 4000, "0.700") +
      adapt_run("PROBE adapt swaps=12 decay=0.8500", "64", "12", 4000) +
      adapt_run("PROBE adapt swaps=160 every=1 decay=0.8500", "1", "160", 4000) +
      adapt_run("PROBE adapt swaps=160 every=1 decay=0.8500 profile=" + profile, "1", "160", 200000.0 / 45));
  // The request for 12 swaps names no every, so the 64 of the run before it stays in force. The
  // reply says so, and the summary must show 64/12/0.85.
  const test::RunResult r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures, "--",
                                   "--expert-profile-save", profile, "--adapt-swaps", "160"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Both baselines are 50, a spread of zero, yet the band reads 3.0%: that is its lower limit. The
  // candidates also reach 50, so no adaptive setting is suggested.
  EXPECT_TRUE(test::contains(
      r.out,
      "  adapt test  1/160/0.85 50 50 | 64/256/0.70 50 | 64/12/0.85 50 | saved profile 45 tok/s "
      "(band 3.0%)\n"))
      << r.out;
  // The baseline of 50 over the profile's 45 is +11%, so the advice is to drop the profile.
  EXPECT_TRUE(test::contains(
      r.out, "  suggested: no --expert-profile-save (adapt test +11% on the engine's profile)\n"));
  EXPECT_TRUE(test::contains(r.out, "  config: --adapt-swaps 160\n"));
  // Five runs: the baseline twice, two candidates and the profile. The duration after this text
  // varies and is not compared.
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: adapt test: 5 runs in "));
  EXPECT_FALSE(has_arg(serve_run().args, "--expert-profile-save"));
  EXPECT_EQ(flag_value(serve_run().args, "--adapt-swaps"), "256");

  // A profile file that is empty is dropped: no profile run, and the engine never sees the flag.
  tree.write("profile.bin", "");
  // With no --adapt-swaps from the user the baseline is 96 again, so 1/160/0.85 is now a candidate
  // of its own. The run with 12 swaps fails at its first decode.
  script("[serve]\n" + kStart + adapt("PROBE adapt swaps=96", "1", "96") + kRates + kCold + kShare +
         adapt_run("PROBE adapt swaps=96", "1", "96", 4000) +
         adapt_run("PROBE adapt swaps=256 every=64 decay=0.7000", "64", "256", 4000, "0.700") +
         adapt_run("PROBE adapt swaps=160 every=1 decay=0.8500", "1", "160", 4000) +
         adapt("PROBE adapt swaps=12 decay=0.8500", "1", "12") + "expect GEN\nout ERR decode failed\n");
  ::unlink(tree.path("record.txt").c_str());
  const test::RunResult second = probe(
      {"--model", model, "--engine", fake, "--fixtures", fixtures, "--", "--expert-profile-save", profile});
  ASSERT_EQ(second.code, 0) << second.err;
  // One failed run discards the whole adaptive result, including the three runs that had finished,
  // but the probe still returns 0.
  EXPECT_TRUE(test::contains(second.err, "trevik-probe: warning: adapt test: ERR decode failed\n"));
  EXPECT_FALSE(test::contains(second.out, "adapt test"));
  EXPECT_FALSE(has_arg(serve_run().args, "--expert-profile-save"));
}

TEST_F(ProbeRun, InstalledBesideItsEngineAndFixtures) {
  // An install: bin/trevik-probe beside bin/trevik, and data/bench/<arch> from the plan.
  std::filesystem::create_directories(tree.path("bin"));
  // The probe is copied because it must find its engine and fixtures from the place of its own
  // binary; the command line below names neither.
  std::filesystem::copy_file(TREVIK_PROBE_BIN, tree.path("bin/trevik-probe"));
  std::filesystem::copy_file(fake, tree.path("bin/trevik"));
  tree.write("data/bench/fakearch/conv.ids", "11\n");
  tree.write("data/bench/fakearch/struct.ids", "12\n");
  tree.write("data/bench/fakearch/prose.ids", "13\n");
  script("[plan]\nout {\"arch\":\"fakearch\",\"lossy\":\"\"}\n[serve]\n" + kStart +
         "expect PROBE adapt\nout PROBE end\n" + kRates + gen(400, 100) + gen(400, 100) + gen(400, 100) +
         "expect PROBE set\nout ERR stop here\n");
  const test::RunResult r =
      test::run_program({tree.path("bin/trevik-probe"), "--model", "m.trevik"}, tree.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<test::FakeRun> all = runs();
  ASSERT_EQ(all.size(), 4u);  // two acceptance runs, the plan, the served engine
  // Without --fixtures the probe needs a plan run to learn the architecture, which names the
  // fixture folder. The relative model path reaches the engine as an absolute one.
  EXPECT_EQ(all[2].args,
            (std::vector<std::string>{"--model", std::filesystem::current_path().string() + "/m.trevik",
                                      "--gpu", "0", "--gpu-plan"}));
  // The first decode ends with id 11, the content of conv.ids in the folder for fakearch, so the
  // lookup found the right files.
  EXPECT_EQ(all[3].requests[2].substr(all[3].requests[2].size() - 3), " 11");
}

// Interrupts the probe while its engine is still loading, and checks that both processes end. The
// scripted engine sleeps 30 seconds and never says READY, so a quick end cannot come from the
// engine finishing by itself.
TEST_F(ProbeRun, InterruptWhileLoading) {
  script("[serve]\nerr trevik load: total 100\nsleep 30000\n");
  const int null_fd = platform::file_open_read("/dev/null");
  const int out = platform::file_create(tree.path("int.out"));
  platform::ChildStdio stdio{null_fd, out, out};
  const platform::ProcessHandle probe_pid = platform::start_child(
      {TREVIK_PROBE_BIN, "--model", model, "--engine", fake, "--fixtures", fixtures}, &stdio);
  // The child has its own copies of these handles, so the test closes its side at once.
  platform::file_close(null_fd);
  platform::file_close(out);
  ASSERT_NE(probe_pid, platform::kNoProcess);
  int engine_pid = 0;
  // Waits up to 1000 x 10 ms for the served engine to be recorded. Its process id is needed later,
  // and an earlier signal could arrive before there is an engine to stop.
  for (int i = 0; i < 1000 && engine_pid == 0; ++i) {
    const test::FakeRun serve = serve_run();
    if (serve.mode == "serve") engine_pid = serve.pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(engine_pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(static_cast<pid_t>(probe_pid), SIGINT);
  int code = 0;
  // The limit of 10 seconds is well below the engine's sleep, so a probe that merely waited for
  // its engine would fail here.
  ASSERT_EQ(platform::child_wait(probe_pid, 10000, code), platform::kChildEnded);
  // 128 plus SIGINT, which is 2: the usual exit code of a program ended by Ctrl-C.
  EXPECT_EQ(code, 130);
  // The engine is gone (or a zombie waiting for its new parent to reap it).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    const std::string stat = test::slurp("/proc/" + std::to_string(engine_pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or a ')', so the last
    // ')' is taken. The state letter follows after one space, at paren + 2. An empty read means
    // that the process no longer exists.
    const size_t paren = stat.rfind(')');
    gone = stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace trevik::tools::bench
