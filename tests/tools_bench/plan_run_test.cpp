// The --gpu-plan run: against the real engine on a generated pack, and
// against the fake engine for the exit code and the time limit.
#include <chrono>

#include "fake_engine.h"
#include "tools/bench/client_waits.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/fixtures.h"
#include "tools/packgen/packgen.h"

namespace trevik::tools::bench {
namespace {

class RealEnginePlan : public ::testing::Test {
 public:
  test::TempTree tree;
  std::string pack;
  const std::string engine = TREVIK_ENGINE_BIN;

  void SetUp() override {
    packgen::PackSpec spec;
    spec.gguf_kv.emplace_back("general.architecture", packgen::kv_string("qwen4exp"));
    spec.gguf_kv.emplace_back("qwen4exp.block_count", packgen::kv_u64(2));
    pack = tree.path("tiny.trevik");
    std::string error;
    ASSERT_TRUE(packgen::write_pack(spec, pack, error)) << error;
  }
};

TEST_F(RealEnginePlan, NamesTheArchitecture) {
  std::string plan;
  const std::string log = tree.path("plan.log");
  EXPECT_EQ(run_plan(engine, {"--model", pack, "--gpu", "0"}, log, plan), 0) << test::slurp(log);
  EXPECT_EQ(plan_value(plan, "arch"), "qwen4exp");
  EXPECT_EQ(plan.back(), '\n');
  tree.mkdir("bench/qwen4exp");
  EXPECT_EQ(model_fixtures_folder(tree.path("bench"), plan), tree.path("bench/qwen4exp"));
}

TEST_F(RealEnginePlan, AcceptanceIsTheExitCode) {
  // What the probe's acceptance runs do: the flag with a value, then the plan.
  const std::string log = tree.path("plan.log");
  std::string plan;
  EXPECT_EQ(run_plan(engine, {"--model", pack, "--gpu", "0", "--max-context", "4096"}, log, plan), 0);
  EXPECT_EQ(run_plan(engine, {"--model", pack, "--gpu", "0", "--no-such-flag", "1"}, log, plan), 2);
  EXPECT_TRUE(test::contains(test::slurp(log), "trevik: error: unknown argument: --no-such-flag"));
  EXPECT_TRUE(plan.empty());
  // A plan that holds an error ends with 2 as well; its text is still read.
  EXPECT_EQ(run_plan(engine, {"--model", pack, "--gpu", "0,1"}, "", plan), 2);
  EXPECT_TRUE(test::contains(plan, "\"error\":\"gpu")) << plan;
}

class FakePlan : public test::FakeEngineTest {};

TEST_F(FakePlan, ArgumentsStdinAndExitCode) {
  script("[plan]\nout {\"arch\":\"fakearch\"}\nerr planning\nexit 3\n");
  std::string plan = "old";
  EXPECT_EQ(run_plan(fake, {"--model", "m", "--gpu", "0"}, tree.path("p.log"), plan), 3);
  EXPECT_EQ(plan, "{\"arch\":\"fakearch\"}\n");
  EXPECT_EQ(test::slurp(tree.path("p.log")), "planning\n");
  const auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--model", "m", "--gpu", "0", "--gpu-plan"}));
  EXPECT_EQ(run_plan(tree.path("missing"), {}, "", plan), -1);
}

TEST_F(FakePlan, AnEngineThatHangsIsKilled) {
  ClientWaits saved = client_waits();
  client_waits().plan_exit_ms = 300;
  script("[plan]\noutrep 100000 p {\"arch\":\"x\",\"pad\":\"\nhang\n");
  std::string plan;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_plan(fake, {}, "", plan), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(plan.size(), 100000u + 20u);  // the prefix, the padding and the line feed
  EXPECT_EQ(plan_value(plan, "arch"), "x");
  const int pid = runs().at(0).pid;
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  client_waits() = saved;
}

}  // namespace
}  // namespace trevik::tools::bench
