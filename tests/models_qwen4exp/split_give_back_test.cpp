// The split read's give-back of a stage's lent slots: one read over two cards on the full-weight
// test pack (the main card reads [0, 2) alone, the stage card CUDA1 layers 2-3 of [2, 4), the
// kept chunk [4, 6) on the main card). The give-back task starts once the stage's state is back,
// runs on a thread of its own beside the kept chunk, and its result and first error are there for
// the caller once the task is done. Built to run under the thread sanitizer as well: a single
// read, so that the device threads stay few.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_stage_card.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_give_back_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
namespace gen = models::qwen4exp::generate;

class SplitGiveBack : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    hostcuda::configure_cards("5090,5090");
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    StageTest::TearDown();
  }
  TempTree tree_;
};

TEST_F(SplitGiveBack, StartsAfterTheStateCameBackAndReportsItsFailure) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  const std::vector<int64_t> ids = {7, 22, 41, 30, 5, 61};
  const int64_t n = static_cast<int64_t>(ids.size()), chunk = 2;
  // What the give-back saw, written on its own thread and read here only after the task's result.
  int calls = 0;
  int64_t copies_back_seen = -1, came_back_seen = -2;
  std::thread::id caller, giver;
  bool task_started = false, task_result = true, read_ok = false;
  std::string task_error;
  int64_t copies_back = 0;
  std::string why;
  bool reached = false;
  const auto read = [&](gen::Context& c) {
    reached = true;
    auto* session = static_cast<q::NativeState*>(c.native_state);
    if (session == nullptr || c.tensors == nullptr || c.shape.layers != 4) {
      why = "no session of 4 layers";
      return 1;
    }
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    q::Prefill main;
    main.set_layer_range(0, -1, nullptr);
    bool ok = main.check_layer_range(4, why) &&
              main.setup(c.tensors, &c.shape, session, nullptr, nullptr, chunk, stream, why);
    SplitStageCard stage;
    ok = ok && stage.open(c, *session, g, chunk, why);
    if (!ok) {
      if (why.empty()) why = "the set-up";
      return 1;
    }
    const auto copier = [](void* d, const void* s, uint64_t b) {
      return cudaMemcpy(d, s, static_cast<size_t>(b), cudaMemcpyDefault) == cudaSuccess;
    };
    qs::SplitRead r;
    r.main = &main;
    r.session = session;
    r.geometry = g;
    r.layer_count = 4;
    r.main_device = 0;
    qs::SplitStage st;
    st.reader = &stage.reader;
    st.state = &stage.state;
    st.device = 1;
    st.first = 2;
    st.end = 4;
    st.stream = stage.stream;
    st.copy_in = copier;
    // Counted on the caller's thread: the state's copies back to the main card. Each waits 10 ms
    // first, so that a give-back started before the state is back sees a count short of the
    // total, not only a race the thread sanitizer reports.
    st.copy_back = [&copies_back, copier](void* d, const void* s, uint64_t b) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++copies_back;
      return copier(d, s, b);
    };
    // The stage's slots cannot be given back: the task's result and text say so.
    st.give_back = [&](std::string& e) {
      ++calls;
      giver = std::this_thread::get_id();
      copies_back_seen = copies_back;
      came_back_seen = r.came_back;
      e = "CUDA1: the lent slots are still in use";
      return false;
    };
    r.stages.push_back(st);
    const qs::SplitPlan plan{chunk, 0, 2, {2}};
    bool fallback = false;
    caller = std::this_thread::get_id();
    read_ok = main.run(ids.data(), 2, 0, why) && qs::read_split(r, ids.data(), 2, n, plan, fallback, why) &&
              cudaStreamSynchronize(stream) == cudaSuccess;
    task_started = r.giving_back.valid();
    if (task_started) {
      task_result = r.giving_back.get();
      task_error = r.give_back_error;
    }
    main.stop();
    stage.close();
    cudaStreamDestroy(stream);
    return 0;
  };
  const auto [code, err] = run_stages(o, prompt_read_chain(read));
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << why << "\n" << err;
  ASSERT_TRUE(read_ok) << why << "\n" << err;
  ASSERT_TRUE(task_started) << "a read whose state came back starts the give-back";
  EXPECT_EQ(calls, 1);
  EXPECT_NE(giver, caller) << "the give-back runs beside the kept chunk, not on the reading thread";
  EXPECT_GT(copies_back, 0);
  EXPECT_EQ(copies_back_seen, copies_back) << "the give-back starts after every copy of the state back";
  EXPECT_EQ(came_back_seen, 4);
  EXPECT_FALSE(task_result);
  EXPECT_EQ(task_error, "CUDA1: the lent slots are still in use");
}

}  // namespace
}  // namespace split_give_back_cases
}  // namespace trevik::test
