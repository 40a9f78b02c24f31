// The tools' GPU choice on emulated cards: the environment every engine child
// inherits, the engine's card list, and refusals before anything starts.
// The emulated cards exist only in the host flavour.
#if defined(TREVIK_FLAVOUR_HOST)
#include "tools/bench/gpu_front.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "fake_engine.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"

namespace trevik::tools::bench {
namespace {

// Checks how a GPU choice becomes the CUDA variables that engine children inherit, and the card
// list the engine is given. resolve_tool_gpus writes to the environment of the calling process, so
// the fixture saves and clears the two variables before each test and restores them after it. Two
// tests call it directly on emulated cards; the last runs the probe as its own process and reads
// from the fake engine's record what reached the engines. This helper keeps an unset variable
// apart from an empty one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class GpuFront : public test::FakeEngineTest {
 public:
  // An empty optional means the variable was not set before the test. It is then unset again, not
  // set to an empty text, because CUDA takes an empty CUDA_VISIBLE_DEVICES as no cards at all.
  std::optional<std::string> visible, order;
  void SetUp() override {
    FakeEngineTest::SetUp();
    visible = env("CUDA_VISIBLE_DEVICES");
    order = env("CUDA_DEVICE_ORDER");
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    ::unsetenv("CUDA_DEVICE_ORDER");
  }
  void TearDown() override {
    visible ? (void)::setenv("CUDA_VISIBLE_DEVICES", visible->c_str(), 1)
            : (void)::unsetenv("CUDA_VISIBLE_DEVICES");
    order ? (void)::setenv("CUDA_DEVICE_ORDER", order->c_str(), 1) : (void)::unsetenv("CUDA_DEVICE_ORDER");
    ::unsetenv("TREVIK_HOST_GPUS");
    // The cards are changed first and the device caches dropped after that, in the same order as
    // in the tests, so no cached data from the old set is left for the next test.
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    FakeEngineTest::TearDown();
  }
};

TEST_F(GpuFront, ChoicesAndTheEnvironment) {
  hostcuda::configure_cards("5090,5090,5090");
  trevik::platform::reset_device_caches();
  std::string list, error;
  // With no choice given, only the first of the three cards is made visible.
  ASSERT_TRUE(resolve_tool_gpus("", "", "", "trevik-probe", list, error)) << error;
  EXPECT_EQ(list, "0");
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "0");
  EXPECT_EQ(env("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");

  ::unsetenv("CUDA_VISIBLE_DEVICES");
  // CUDA numbers the visible cards from 0 in the order listed, so card 2 becomes 0 and card 0
  // becomes 1. The engine therefore gets "0,1" while the environment holds "2,0".
  ASSERT_TRUE(resolve_tool_gpus("2,0", "peer", "", "trevik-probe", list, error)) << error;
  EXPECT_EQ(list, "0,1");
  EXPECT_EQ(env("CUDA_VISIBLE_DEVICES"), "2,0");

  ::unsetenv("CUDA_VISIBLE_DEVICES");
  ASSERT_TRUE(resolve_tool_gpus("all", "split", "", "trevik-bench", list, error)) << error;
  EXPECT_EQ(list, "0,1,2");
  // An argument of 0 gives an empty list, not "0".
  EXPECT_EQ(child_gpu_list(0), "");
}

TEST_F(GpuFront, RefusalsLeaveTheEnvironmentAlone) {
  hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"0,1", "sideways", ""},
       "gpu-mode \"sideways\": expected peer, split or tensor; see docs/configuration/gpus.md"},
      {{"x", "", ""},
       "gpu \"x\": expected a card number like 0, a list like 0,1 (the first is the main card), or all; "
       "see docs/configuration/gpus.md"},
      {{"0,1", "", ""},
       "gpu 0,1 names 2 cards: set gpu-mode to peer, split or tensor; see docs/configuration/gpus.md"},
      {{"5", "", ""}, "gpu 5: 2 GPUs are visible (0-1)"},
  };
  for (const auto& [words, want] : cases) {
    // The starting text shows that a refusal leaves the output list as it was.
    std::string list = "unset", error;
    EXPECT_FALSE(resolve_tool_gpus(words[0], words[1], words[2], "trevik-probe", list, error));
    EXPECT_EQ(error, want);
    EXPECT_EQ(list, "unset");
    // Nothing clears the variables between the cases, so a value set by one refusal would also
    // show up in the following ones.
    EXPECT_FALSE(env("CUDA_VISIBLE_DEVICES").has_value());
    EXPECT_FALSE(env("CUDA_DEVICE_ORDER").has_value());
  }
}

TEST_F(GpuFront, TheProbesEngineSeesTheChosenCards) {
  tree.write("fixtures/conv.ids", "1\n");
  tree.write("fixtures/struct.ids", "2\n");
  tree.write("fixtures/prose.ids", "3\n");
  // Only the serve section has a script, so the plan runs end with code 0 and print nothing.
  script("[serve]\nexit 1\n");
  ::setenv("TREVIK_HOST_GPUS", "5090,5090,5090", 1);
  // The probe is a separate process and gets its emulated cards from TREVIK_HOST_GPUS, not from
  // the cards configured inside this test.
  const std::vector<std::string> base{TREVIK_PROBE_BIN,     "--model", "m", "--engine", fake, "--fixtures",
                                      tree.path("fixtures")};
  std::vector<std::string> words = base;
  // The mode stands after "--" among the engine's own flags, yet the probe uses it to accept two
  // cards: the same kind of choice without it is refused below.
  words.insert(words.end(), {"--gpu", "2,0", "--", "--gpu-mode", "peer"});
  const test::RunResult r = test::run_program(words, tree.path());
  EXPECT_EQ(r.code, 1) << r.err;  // the fake serves nothing
  const std::vector<test::FakeRun> all = runs();
  // Two plan runs come first and the serve run is last. All three must see the same environment,
  // so card 0 of a plan is physical card 2.
  ASSERT_EQ(all.size(), 3u);
  for (const test::FakeRun& run : all) {
    EXPECT_EQ(run.env,
              (std::vector<std::string>{"CUDA_VISIBLE_DEVICES=2,0", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));
  }
  // The plan runs ask for card 0; the served engine gets the chosen cards as 0 and 1.
  EXPECT_EQ(all[0].args[3], "0");
  const std::vector<std::string>& served = all[2].args;
  // The whole list is compared, order included. The relative model name has become an absolute
  // path, and the probe has added its own swap and context values after the flags given by the
  // caller.
  EXPECT_EQ(served, (std::vector<std::string>{
                        "--serve", "--model", std::filesystem::current_path().string() + "/m", "--gpu", "0,1",
                        "--gpu-mode", "peer", "--adapt-swaps", "256", "--max-context", "8192"}));

  // A refused choice ends with 2 before any engine starts.
  ::unlink(tree.path("record.txt").c_str());
  words = base;
  words.insert(words.end(), {"--gpu", "0,1"});
  const test::RunResult refused = test::run_program(words, tree.path());
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err,
            "trevik-probe: error: gpu 0,1 names 2 cards: set gpu-mode to peer, split or tensor; see "
            "docs/configuration/gpus.md\n");
  // The fake appends to its record, which was deleted before this run. An empty list therefore
  // means that no engine was started, not even for a plan.
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace trevik::tools::bench

#endif  // TREVIK_FLAVOUR_HOST
