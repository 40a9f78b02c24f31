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

namespace trevik::tools::bench {
namespace {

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
  return "expect GEN\nout T 5\nout DONE " + std::to_string(tokens) + " 8192 " + std::to_string(prompt_ms) + " " +
         std::to_string(ms) + " length 0 0 " + std::to_string(reused) + "\n";
}

std::string adapt(const std::string& command, const std::string& every, const std::string& swaps,
                  const std::string& decay = "0.850") {
  return "expect " + command + "\nout PROBE end adapt every=" + every + " swaps=" + swaps + " decay=" + decay +
         " moved=3 peer_moved=0 kept=10 ms=5\n";
}

// One adaptive run: the PROBE adapt reply, then prose and struct at a rate of
// 200 tokens over `ms` milliseconds.
std::string adapt_run(const std::string& command, const std::string& every, const std::string& swaps, double ms,
                      const std::string& decay = "0.850") {
  return adapt(command, every, swaps, decay) + gen(100, 1000) + gen(100, ms - 1000);
}

const std::string kShare =
    "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000) +
    "expect PROBE set share=0.000\nout PROBE end workers=16\n" + gen(1, 1, 3000) +
    "expect PROBE set share=1.000\nout PROBE end workers=16\n" + gen(1, 1, 1000) +
    "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000) +
    "expect PROBE set share=0.750\nout PROBE end workers=16\n" + gen(1, 1, 1500) +
    "expect PROBE set share=0.750\nout PROBE end workers=16\n" + gen(1, 1, 1500) +
    "expect PROBE set share=0.600\nout PROBE end workers=16\n" + gen(1, 1, 2000);

const std::string kStart =
    "out INFO logit_bias=1000 context=16384 spec=0 mtp_max=0 lookup=0 engine=0.7.1\n"
    "out INFO kv=int8 expert_slots=120\n"
    "err trevik load: total 1073741824\n"
    "out READY 16384 stop\n";

const std::string kCold = gen(400, 10000) + gen(400, 8000) + gen(400, 5000);

class ProbeRun : public test::FakeEngineTest {
 public:
  std::string fixtures;
  std::string model;

  void SetUp() override {
    FakeEngineTest::SetUp();
    fixtures = tree.path("fixtures");
    tree.write("fixtures/conv.ids", "1,2,3\n");
    tree.write("fixtures/struct.ids", "4,5\n\n6\n");
    tree.write("fixtures/prose.ids", "7\n");
    model = tree.path("m.trevik");
    tree.mkdir("tmp");
    ::setenv("TMPDIR", tree.path("tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    FakeEngineTest::TearDown();
  }

  test::ToolRun probe(std::vector<std::string> words) {
    words.insert(words.begin(), TREVIK_PROBE_BIN);
    return test::run_tool(words, tree.path());
  }

  // Nothing of the run is left in the temporary folder.
  bool temp_empty() const {
    return std::filesystem::is_empty(tree.path("tmp"));
  }
};

TEST_F(ProbeRun, WholeRun) {
  script("[plan]\nout {\"arch\":\"fakearch\"}\n[serve]\n" + kStart + adapt("PROBE adapt swaps=96", "1", "96") + kRates +
         kCold + kShare + adapt_run("PROBE adapt swaps=96", "1", "96", 4000) +
         adapt_run("PROBE adapt swaps=256 every=64 decay=0.7000", "64", "256", 200000.0 / 60, "0.700") +
         adapt_run("PROBE adapt swaps=160 every=1 decay=0.8500", "1", "160", 200000.0 / 45) +
         adapt_run("PROBE adapt swaps=12 decay=0.8500", "1", "12", 5000) +
         adapt_run("PROBE adapt swaps=96 every=1 decay=0.8500", "1", "96", 200000.0 / 52));
  const test::ToolRun r = probe({"--model", model, "--engine", fake, "--fixtures", fixtures, "--", "--kv", "int8"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> out = test::lines_of(r.out);
  ASSERT_EQ(out.size(), 12u) << r.out;
  EXPECT_EQ(out[0], "trevik-probe");
  EXPECT_EQ(out[1], "  5090 1500 GB/s | PCIe 25.6 GB/s | RAM 60 GB/s");
  EXPECT_EQ(out[2], "  experts 5090 120 / RAM rest | KV int8 | ctx 16k");
  EXPECT_EQ(out[3], "  decode cold  prose 80 conv 40 struct 50 tok/s (measured)");
  EXPECT_EQ(out[4], "  adapt test  1/96/0.85 50 52 | 64/256/0.70 60 | 1/160/0.85 45 | 1/12/0.85 40 tok/s (band 3.9%)");
  EXPECT_EQ(out[5], "  suggested: --pool-workers 4 (30 us/expert, best 30 us)");
  EXPECT_EQ(out[6], "  suggested: --prefill-cpu-share 0.75 (prefill +33%)");
  EXPECT_EQ(out[7], "  suggested: --adapt-every 64 --adapt-swaps 256 --adapt-decay 0.70 (adapt test +18%)");
  EXPECT_EQ(out[8], "  config: --kv int8");
  EXPECT_EQ(out[9].rfind("  wall  ", 0), 0u);
  EXPECT_EQ(out[10], "");
  EXPECT_EQ(out[11], "  Measured on this machine. Hand-tuned settings can still beat these.");
  EXPECT_TRUE(test::contains(r.err, "  cold conv   40.0 tok/s, 400 tokens\n"));
  EXPECT_TRUE(test::contains(r.err, "  chunk share 0.60: 2000 ms (4096 tok/s) (warm-up)\n"));
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: prefill share: balance 0.75, +33.3% over 0.60\n"));
  EXPECT_TRUE(test::contains(r.err, "  adapt 1/12/0.85: 40.0 tok/s (prose 100.0, struct 25.0; reset 5 ms, 3 + 0 slots "
                                    "moved, 10 kept)\n"));
  EXPECT_TRUE(test::contains(r.err, "trevik-probe: pool pick 4 frees 12 cores\n"));

  // Two acceptance runs with the flags alone; the plan run is skipped (fixtures given).
  const std::vector<test::FakeRun> all = runs();
  ASSERT_EQ(all.size(), 3u);
  const std::string abs = model;
  EXPECT_EQ(all[0].args, (std::vector<std::string>{"--model", abs, "--gpu", "0", "--adapt-swaps", "96", "--gpu-plan"}));
  EXPECT_EQ(all[1].args,
            (std::vector<std::string>{"--model", abs, "--gpu", "0", "--prefill-cpu-share", "0.6", "--gpu-plan"}));
  const test::FakeRun& serve = all[2];
  EXPECT_EQ(serve.args, (std::vector<std::string>{"--serve", "--model", abs, "--kv", "int8", "--gpu", "0",
                                                  "--adapt-swaps", "256", "--max-context", "8192"}));
  // The share sequence: the configured share, 0, 1, then the confirmation trials.
  std::vector<std::string> shares;
  std::vector<std::string> share_prompts;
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
  EXPECT_EQ(share_prompts[0].substr(0, 22), "GEN 1 temperature=0 2,");
  EXPECT_EQ(share_prompts[1].substr(0, 22), "GEN 1 temperature=0 7,");  // (0 + 1531 + 1) mod 7 = 6
  EXPECT_EQ(share_prompts[2].substr(0, 22), "GEN 1 temperature=0 5,");  // (0 + 3062 + 1) mod 7 = 4
  EXPECT_EQ(std::count(share_prompts[0].begin(), share_prompts[0].end(), ','), 8191);
  EXPECT_EQ(serve.requests[2], "GEN 400 temperature=0 top_p=0.95 top_k=20 1,2,3");
  EXPECT_EQ(serve.requests[3], "GEN 400 temperature=0 top_p=0.95 top_k=20 4,5,6");
  EXPECT_EQ(serve.requests.back(), "QUIT");
  EXPECT_TRUE(temp_empty());
}

}  // namespace
}  // namespace trevik::tools::bench
