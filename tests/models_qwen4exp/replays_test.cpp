// Session replays over small captured graphs (each adds 1 to the residual rows, so the sum
// tells which graphs ran and whether the prefixes started from the saved rows), their refusals,
// and the stage-timing report.
#include "models/qwen4exp/state/replays.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/elementwise.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;

// Test fixture in which residual_ works as a counter. Its captured graphs each add 1.0 to all 512
// floats, so residual_[0] tells how many graph runs took lasting effect. Nothing resets it inside
// a test, so each expected value builds on the replays before it, and reordering or adding a
// replay shifts the later numbers.
class ReplaysTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two rows of 256 floats make the 512 values that residual_ and ones_ are allocated for.
    // Changing hidden or hc_count means changing those sizes too.
    g_.layers = 3;
    g_.hidden = 256;
    g_.hc_count = 2;
    g_.heads = 2;
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&residual_), 512 * 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(residual_, 0, 512 * 4), cudaSuccess);
    std::vector<float> ones(512, 1.0f);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&ones_), 512 * 4), cudaSuccess);
    cudaMemcpy(ones_, ones.data(), 512 * 4, cudaMemcpyHostToDevice);
    // The state holds the same pointer the graphs add to, so a replay that saves and restores the
    // state's rows acts on the counted buffer.
    state_.residual = residual_;
    state_.qsa_layers.resize(1);
    state_.qsa_count = 1;
    q4::QsaLayerState& l = state_.qsa_layers[0];
    // Mapped host memory lets the test read the position a replay wrote straight through the host
    // pointer, with no device copy.
    cudaHostAlloc(reinterpret_cast<void**>(&l.step_params), 16, cudaHostAllocMapped);
    cudaHostAlloc(reinterpret_cast<void**>(&l.row_positions), 8, cudaHostAllocMapped);
  }
  void TearDown() override {
    // The graphs go first because their recorded adds hold the addresses of residual_ and ones_,
    // which are freed below.
    graphs_.destroy();
    state_.qsa_layers[0].release();
    cudaFree(residual_);
    cudaFree(ones_);
    cudaStreamDestroy(stream_);
  }
  // One executable graph that adds 1 to every residual value.
  cudaGraphExec_t add_one() {
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    // Between begin and end of the capture the add is recorded, not run, so building graphs leaves
    // the residual at 0.
    EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    kernels::add_inplace(residual_, ones_, 512, stream_);
    EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // The executable stands on its own once instantiated, so the template graph can go at once.
    cudaGraphDestroy(graph);
    return exec;
  }
  // Returns a new[] array with one executable for each of the three layers. It is stored in
  // graphs_, whose destroy() the tests rely on for cleanup, so the length must agree with
  // graphs_.layers.
  cudaGraphExec_t* array() {
    auto* a = new cudaGraphExec_t[3];
    for (int i = 0; i < 3; ++i) a[i] = add_one();
    return a;
  }
  // Fills graphs_ by hand as a capture would: post adds the post graphs, split adds the four
  // prefix arrays and the pre_a and pre_b halves. The fields are overwritten without freeing, so
  // graphs_ must be empty on entry.
  void capture(bool post, bool split) {
    graphs_.pre = array();
    if (post) graphs_.post = array();
    if (split) {
      for (int k = 0; k < 4; ++k) graphs_.prefix[static_cast<size_t>(k)] = array();
      graphs_.pre_a = array();
      graphs_.pre_b = array();
    }
    graphs_.captured = 1;
    graphs_.split = split;
    graphs_.layers = 3;
  }
  float first_value() {
    float v = 0;
    // Graph launches are asynchronous, so the stream is drained before the copy; otherwise the
    // count could be read halfway through a replay.
    cudaStreamSynchronize(stream_);
    cudaMemcpy(&v, residual_, 4, cudaMemcpyDeviceToHost);
    return v;
  }
  q4::StateGeometry g_;
  q4::NativeState state_;
  q4::ReplayGraphs graphs_;
  cudaStream_t stream_ = nullptr;
  float* residual_ = nullptr;
  float* ones_ = nullptr;
};

TEST_F(ReplaysTest, ReplaysRunTheirGraphsAtOnePosition) {
  capture(true, true);
  std::string error;
  ASSERT_TRUE(q4::session_replay(g_, 40, 3, state_, graphs_, stream_, error)) << error;
  // One pre graph for each of three layers: 0 + 3 = 3.
  EXPECT_EQ(first_value(), 3.0f);
  EXPECT_EQ(state_.qsa_layers[0].step_params->pos, 40);
  // The second row position is the sum of the two numbers passed in, 40 + 3.
  EXPECT_EQ(state_.qsa_layers[0].row_positions[1], 43);
  ASSERT_TRUE(q4::session_replay_full(g_, 40, 3, state_, graphs_, stream_, error)) << error;
  // The full replay runs pre and post for each layer, 2 x 3 = 6 more, so 3 becomes 9.
  EXPECT_EQ(first_value(), 9.0f);
  // Every prefix starts from the layer's saved rows: one layer's prefixes add 1, not 5.
  std::vector<double> stages, per_layer;
  ASSERT_TRUE(
      q4::session_replay_stage_prefixes(g_, 40, 3, state_, graphs_, stream_, error, stages, per_layer))
      << error;
  EXPECT_EQ(first_value(), 12.0f);
  EXPECT_EQ(stages.size(), 5u);
  EXPECT_EQ(per_layer.size(), 3u);
  // Starting below zero makes the later check for at least 0 prove that the sweep wrote a time.
  double ms = -1;
  ASSERT_TRUE(q4::session_replay_stage_sweep(g_, 40, 3, state_, graphs_, stream_, error, 2, ms)) << error;
  // The sweep at k = 2 leaves a single add per layer, so 12 becomes 15.
  EXPECT_EQ(first_value(), 15.0f);
  EXPECT_GE(ms, 0.0);
  std::vector<double> mixer;
  double front = -1, post = -1, total = -1;
  ASSERT_TRUE(q4::session_replay_stages(g_, 40, 3, state_, graphs_, stream_, error, mixer, front, post))
      << error;
  // The split replay adds 9, which is three graphs (both pre halves and post) for each of three
  // layers.
  EXPECT_EQ(first_value(), 24.0f);
  EXPECT_EQ(mixer.size(), 3u);
  ASSERT_TRUE(q4::session_replay_stage_times(g_, 40, 3, state_, graphs_, stream_, error, total)) << error;
  EXPECT_EQ(first_value(), 33.0f);
  // TearDown calls destroy() again, so it has to accept graphs that are already emptied.
  graphs_.destroy();
  EXPECT_EQ(graphs_.pre, nullptr);
  EXPECT_EQ(graphs_.prefix[3], nullptr);
  EXPECT_EQ(graphs_.layers, 0);
  EXPECT_EQ(graphs_.captured, 0);
}

// Each refusal is checked by its exact text, going from nothing captured to a full capture with
// wrong arguments. The residual must still be 0 at the end, which shows that no refused call
// launched a graph first.
TEST_F(ReplaysTest, Refusals) {
  std::string error;
  std::vector<double> a, b;
  double ms = 0, x = 0, y = 0;
  EXPECT_FALSE(q4::session_replay(g_, 0, 1, state_, graphs_, stream_, error));
  EXPECT_EQ(error, "session_replay: not captured");
  // Only the pre graphs exist now, so the calls below get past the first check and fail on the
  // missing post graphs or the missing split.
  capture(false, false);
  EXPECT_FALSE(q4::session_replay_full(g_, 0, 1, state_, graphs_, stream_, error));
  EXPECT_EQ(error, "session_replay_full: not captured with post graphs");
  EXPECT_FALSE(q4::session_replay_stage_prefixes(g_, 0, 1, state_, graphs_, stream_, error, a, b));
  EXPECT_EQ(error, "session_replay_stage_prefixes: not captured with the split");
  EXPECT_FALSE(q4::session_replay_stages(g_, 0, 1, state_, graphs_, stream_, error, a, x, y));
  EXPECT_EQ(error, "session_replay_stages: not captured with the split");
  EXPECT_FALSE(q4::session_replay_stage_sweep(g_, 0, 1, state_, graphs_, stream_, error, 1, ms));
  EXPECT_EQ(error, "session_replay_stage_sweep: not captured with the split");
  // capture() overwrites the array pointers, so the earlier arrays are destroyed before capturing
  // again.
  graphs_.destroy();
  capture(true, true);
  // The two values just outside the accepted range 1..5.
  for (int k : {0, 6}) {
    EXPECT_FALSE(q4::session_replay_stage_sweep(g_, 0, 1, state_, graphs_, stream_, error, k, ms));
    EXPECT_EQ(error, "session_replay_stage_sweep: k must be 1..5");
  }
  q4::StateGeometry other = g_;
  // Graphs captured for 3 layers do not serve a geometry of 4; the mismatch is reported with the
  // same text as no capture.
  other.layers = 4;
  EXPECT_FALSE(q4::session_replay(other, 0, 1, state_, graphs_, stream_, error));
  EXPECT_EQ(error, "session_replay: not captured");
  q4::NativeState no_residual;
  EXPECT_FALSE(q4::session_replay_stage_prefixes(g_, 0, 1, no_residual, graphs_, stream_, error, a, b));
  EXPECT_EQ(error, "session_replay_stage_prefixes: could not save the residual");
  EXPECT_EQ(first_value(), 0.0f);  // nothing ran
}

TEST_F(ReplaysTest, StageReportReadsTheRecordedLayers) {
  ASSERT_TRUE(q4::stage_timing_enable());
  // Enabling twice must succeed both times.
  ASSERT_TRUE(q4::stage_timing_enable());
  q4::stage_timing_name(0, "hc read");
  q4::stage_timing_name(2, "mixer");
  // Stage 20 is past the table, so its name is dropped and must not show in the report; the event
  // lookup for stage 20 below gives null likewise.
  q4::stage_timing_name(20, "ignored");
  // Layers 0 to 4 record stages 0 and 1. Stage 1 has no name and prints as (unnamed), while stage
  // 2 has a name but no events and is still listed.
  for (int l = 0; l < 5; ++l)
    for (int s : {0, 1}) {
      cudaEventRecord(q4::stage_timing_event(l, s, false), stream_);
      kernels::add_inplace(residual_, ones_, 512, stream_);
      cudaEventRecord(q4::stage_timing_event(l, s, true), stream_);
    }
  EXPECT_EQ(q4::stage_timing_event(64, 0, false), nullptr);
  EXPECT_EQ(q4::stage_timing_event(0, 20, false), nullptr);
  testing::internal::CaptureStderr();
  // 70 is more than the event table holds, since layer 64 has no event. The heading still says 70,
  // but the per-layer part lists the five recorded layers: 0, 1, 2 and 4 as GDN and 3 as QSA.
  q4::stage_timing_report(70);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\nper-stage GPU time, summed over 70 layers (one token):\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  hc read "), std::string::npos);
  EXPECT_NE(out.find("  (unnamed) "), std::string::npos);
  EXPECT_NE(out.find("  mixer "), std::string::npos);
  EXPECT_EQ(out.find("ignored"), std::string::npos);
  EXPECT_NE(out.find("  sum of stages "), std::string::npos);
  EXPECT_NE(out.find("A `*` marks a QSA layer:\n"), std::string::npos);
  EXPECT_NE(out.find("  * 3 "), std::string::npos) << out;
  EXPECT_EQ(out.find("   5 "), std::string::npos) << out;  // never recorded
  EXPECT_NE(out.find("  GDN: 4 layers, "), std::string::npos) << out;
  EXPECT_NE(out.find("  QSA: 1 layers, "), std::string::npos) << out;
}

}  // namespace
}  // namespace trevik::test
