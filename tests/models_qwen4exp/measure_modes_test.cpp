// The one-shot start's measurement modes over small captured graphs (each adds 1 to the residual
// rows, so the residual tells how many graphs ran): their tables, their round counts and
// averages under a stepped clock, the order in which the flags are matched, their failures
// (graphs not captured, a refused graph launch, a faulted stream, a failed LM head), and the
// token path handing a measurement flag to them in place of generation.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/elementwise.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/measure.h"
#include "models/qwen4exp/start/token_path.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

constexpr int64_t kLayers = 8;  // interval 4: layers 3 and 7 are QSA layers
constexpr int kFloats = 512;

// Counts the lines of `text` that start with `prefix`.
int lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

class MeasureModes : public testing::Test {
 protected:
  void SetUp() override {
    hostcuda::clear_faults();
    g_.layers = kLayers;
    g_.attn_interval = 4;
    g_.hidden = 256;
    g_.hc_count = 2;
    g_.heads = 2;
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&residual_), kFloats * 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(residual_, 0, kFloats * 4), cudaSuccess);
    std::vector<float> ones(kFloats, 1.0f);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&ones_), kFloats * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(ones_, ones.data(), kFloats * 4, cudaMemcpyHostToDevice), cudaSuccess);
    state_.residual = residual_;
    m_.geometry = g_;
    m_.state = &state_;
    m_.replay = &graphs_;
    m_.stream = stream_;
    m_.head = [this](cudaStream_t, std::string&) {
      ++heads_;
      return true;
    };
    m_.release = [this] { ++released_; };
  }
  void TearDown() override {
    hostcuda::clear_faults();
    graphs_.destroy();
    cudaFree(residual_);
    cudaFree(ones_);
    cudaStreamDestroy(stream_);
  }
  cudaGraphExec_t add_one() {
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    kernels::add_inplace(residual_, ones_, kFloats, stream_);
    EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    cudaGraphDestroy(graph);
    return exec;
  }
  cudaGraphExec_t* array() {
    auto* a = new cudaGraphExec_t[kLayers];
    for (int64_t i = 0; i < kLayers; ++i) a[i] = add_one();
    return a;
  }
  // The per-layer graphs as the generate command keeps them: pre and post, and with the split
  // the prefixes and the two halves of pre.
  void capture(bool split) {
    graphs_.pre = array();
    graphs_.post = array();
    if (split) {
      for (int k = 0; k < 4; ++k) graphs_.prefix[static_cast<size_t>(k)] = array();
      graphs_.pre_a = array();
      graphs_.pre_b = array();
    }
    graphs_.captured = 1;
    graphs_.split = split;
    graphs_.layers = kLayers;
  }
  float residual() {
    float v = -1;
    cudaStreamSynchronize(stream_);
    cudaMemcpy(&v, residual_, 4, cudaMemcpyDeviceToHost);
    return v;
  }
  // One run of the driver: its result, stdout and stderr.
  struct Run {
    int code = -2;
    std::string out, err;
  };
  Run run() {
    Run r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.code = gen::run_measurement(m_);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
  // A clock whose every reading is `step` ms after the one before, `warm` ms during the first
  // `warm_reads` readings.
  void stepped_clock(double step, double warm, int warm_reads) {
    m_.now = [this, step, warm, warm_reads] {
      const double t = clock_;
      clock_ += reads_++ < warm_reads ? warm : step;
      return t;
    };
  }
  q4::StateGeometry g_;
  q4::NativeState state_;
  q4::ReplayGraphs graphs_;
  gen::MeasureSetup m_;
  cudaStream_t stream_ = nullptr;
  float* residual_ = nullptr;
  float* ones_ = nullptr;
  int heads_ = 0, released_ = 0, reads_ = 0;
  double clock_ = 1000.0;
};

struct ModeCase {
  const char* name;
  bool gpu_stages, graph_only, gpu_only_full;
  // Lines of its table, by their start, each expected once.
  std::vector<std::string> lines;
  float launches;  // graphs run per residual value
  int heads;
};

TEST_F(MeasureModes, EachModePrintsItsTableEndsZeroAndRunsItsRounds) {
  // gpu-stages: 1 + 20 + 20 three-graph replays, 20 prefix runs (each layer ends one prefix
  // above its saved rows) and 20 sweeps of each of the five prefixes.
  const float stage_launches = 41 * 3 * kLayers + 20 * kLayers + 5 * 20 * kLayers;
  const ModeCase cases[] = {
      {"gpu-stages",
       true,
       false,
       false,
       {"per-stage GPU time on the CAPTURED graph, one token over 8 layers",
        "  mixer (gr_read+attn+gr_write)", "  ffn front + router", "  post (moe_finish+gr_write)",
        "  sum of the three", "  the mixer by layer kind, averaged over 20 runs", "  GDN layers",
        "  QSA layers", "  worst mixer layer      layer ", "  GDN + QSA", "  the five stages separately",
        "  stage                    kind       ms/token", "  sum of the five",
        "  GR passes (0,2,3)        GR", "  the three-graph total above was",
        "  the same five stages, by SWEEPING", "  prefix 5 total",
        "  compare `--gpu-only-full`, which replays the same work as TWO graphs per layer.  The",
        "  three sum slightly above it because each launch carries the driver's gap."},
       stage_launches,
       0},
      {"graph-only", false, true, false, {"pre graphs only "}, 21 * kLayers, 0},
      {"gpu-only-full",
       false,
       false,
       true,
       {"GPU floor pre+post+head ", "                     ", "                     "},
       2 * 21 * kLayers,
       21},
  };
  for (const ModeCase& k : cases) {
    SCOPED_TRACE(k.name);
    graphs_.destroy();
    capture(true);
    ASSERT_EQ(cudaMemset(residual_, 0, kFloats * 4), cudaSuccess);
    heads_ = released_ = 0;
    m_.gpu_stages = k.gpu_stages;
    m_.graph_only = k.graph_only;
    m_.gpu_only_full = k.gpu_only_full;
    const Run r = run();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : k.lines)
      EXPECT_GE(lines_starting(r.out, line), 1) << line << "\n" << r.out;
    EXPECT_FLOAT_EQ(residual(), k.launches);
    EXPECT_EQ(heads_, k.heads);
    if (k.gpu_stages) {
      // Five stage rows in each of the two stage tables, two layer kinds of 6 and 2 layers.
      for (const char* stage : {"  0 gr_read (attn) ", "  1 attention ", "  2 gr_write (attn) ",
                                "  3 gr_read (ffn) ", "  4 moe_route (router) "})
        EXPECT_EQ(lines_starting(r.out, stage), 2) << stage;
      EXPECT_NE(r.out.find("ms/layer  (6 layers)\n  QSA layers"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("ms/layer  (2 layers)\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("(full pre, 8 layers)"), std::string::npos) << r.out;
      // The replay record and the loop's buffers are released.
      EXPECT_EQ(graphs_.captured, 0);
      EXPECT_EQ(graphs_.pre, nullptr);
      EXPECT_EQ(released_, 1);
    } else {
      EXPECT_EQ(graphs_.captured, 1);
      EXPECT_EQ(released_, 0);
    }
  }
}

TEST_F(MeasureModes, TheFirstFlagSetInTheOrderStagesGraphOnlyFullIsTheOneMeasured) {
  struct Order {
    bool gpu_stages, graph_only, gpu_only_full;
    const char* first_line;
  };
  const Order cases[] = {
      {true, true, true, "\nper-stage GPU time on the CAPTURED graph"},
      {true, false, true, "\nper-stage GPU time on the CAPTURED graph"},
      {false, true, true, "pre graphs only "},
      {false, false, true, "GPU floor pre+post+head "},
  };
  for (const Order& k : cases) {
    graphs_.destroy();
    capture(true);
    m_.gpu_stages = k.gpu_stages;
    m_.graph_only = k.graph_only;
    m_.gpu_only_full = k.gpu_only_full;
    const Run r = run();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(k.first_line, 0), 0u) << r.out;
    // Exactly one mode ran: no other mode's table follows.
    const int tables = lines_starting(r.out, "pre graphs only ") +
                       lines_starting(r.out, "GPU floor pre+post+head ") +
                       lines_starting(r.out, "per-stage GPU time on the CAPTURED graph");
    EXPECT_EQ(tables, 1) << r.out;
  }
  // No flag: the start goes on, nothing is replayed or printed.
  graphs_.destroy();
  capture(true);
  ASSERT_EQ(cudaMemset(residual_, 0, kFloats * 4), cudaSuccess);
  m_.gpu_stages = m_.graph_only = m_.gpu_only_full = false;
  const Run r = run();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_FLOAT_EQ(residual(), 0.0f);
}

// The clock advances 100 ms a reading through the first round (three readings), 1 ms after:
// an average over the 20 counted rounds is exactly 1 ms; counting the warm round, or dividing
// by 21, gives another figure.
TEST_F(MeasureModes, TheFullFloorAveragesTheTwentyRoundsAfterTheFirst) {
  capture(false);
  m_.gpu_only_full = true;
  stepped_clock(1.0, 100.0, 3);
  const Run r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "GPU floor pre+post+head    2.00 ms per token  ->  500.00 tok/s of GPU work\n"
            "                     1.000 ms layers (8 x pre+post)\n"
            "                     0.125 ms per layer\n"
            "                     1.000 ms LM head\n");
  EXPECT_EQ(reads_, 63);
}

// The pre-graph replay times the 20 runs after the warm one between two readings.
TEST_F(MeasureModes, TheGraphOnlyTimeIsTheTwentyRunsOverTwenty) {
  capture(false);
  m_.graph_only = true;
  stepped_clock(50.0, 50.0, 0);
  const Run r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pre graphs only       2.50 ms per token over 8 layers  ->  400.00 tok/s of GPU work\n");
}

struct FailureCase {
  const char* name;
  bool gpu_stages, graph_only, gpu_only_full;
  bool captured;
  hostcuda::FaultSite site;
  int nth;  // 0: no fault
  bool head_fails;
  const char* line;  // the whole error line
};

TEST_F(MeasureModes, AFailedMeasurementLogsItsLineAndEndsOne) {
  const std::string hint =
      " - there are no per-layer graphs to replay. The decode window's GPU stages are printed per request by "
      "the "
      "serve path instead: --profile --decode-timing with --serve";
  using hostcuda::FaultSite;
  const FailureCase cases[] = {
      {"stages without graphs", true, false, false, false, FaultSite::graph_launch, 0, false, nullptr},
      {"stages, a later run's launch refused", true, false, false, true, FaultSite::graph_launch,
       3 * kLayers + 1, false, "trevik: error: stages: preA\n"},
      {"graph-only without graphs", false, true, false, false, FaultSite::graph_launch, 0, false,
       "trevik generate: error: session_replay warm: session_replay: not captured\n"},
      {"graph-only, the warm launch refused", false, true, false, true, FaultSite::graph_launch, 2, false,
       "trevik generate: error: session_replay warm: session_replay: layer 1: too many resources requested "
       "for launch\n"},
      {"graph-only, the warm replay faulted", false, true, false, true, FaultSite::wait, 1, false,
       "trevik generate: error: session_replay warm faulted\n"},
      {"graph-only, a timed launch refused", false, true, false, true, FaultSite::graph_launch, kLayers + 1,
       false,
       "trevik generate: error: session_replay: session_replay: layer 0: too many resources requested for "
       "launch\n"},
      {"graph-only, the timed replays faulted", false, true, false, true, FaultSite::wait, 2, false,
       "trevik generate: error: session_replay faulted: unspecified launch failure\n"},
      {"full without graphs", false, false, true, false, FaultSite::graph_launch, 0, false,
       "trevik generate: error: session_replay_full: session_replay: not captured\n"},
      {"full, the layers faulted", false, false, true, true, FaultSite::wait, 3, false,
       "trevik generate: error: gpu-only-full layers faulted: unspecified launch failure\n"},
      {"full, the head faulted", false, false, true, true, FaultSite::wait, 2, false,
       "trevik generate: error: gpu-only-full head faulted: unspecified launch failure\n"},
      {"full, the head failed", false, false, true, true, FaultSite::wait, 0, true,
       "trevik generate: error: gpu-only-full lm_head: the head refused\n"},
  };
  for (const FailureCase& k : cases) {
    SCOPED_TRACE(k.name);
    graphs_.destroy();
    if (k.captured) capture(true);
    m_.gpu_stages = k.gpu_stages;
    m_.graph_only = k.graph_only;
    m_.gpu_only_full = k.gpu_only_full;
    m_.head = [&k](cudaStream_t, std::string& error) {
      if (!k.head_fails) return true;
      error = "the head refused";
      return false;
    };
    hostcuda::clear_faults();
    if (k.nth > 0) hostcuda::inject_fault(k.site, k.nth);
    const Run r = run();
    hostcuda::clear_faults();
    (void)cudaGetLastError();
    EXPECT_EQ(r.code, 1);
    const std::string line =
        k.line != nullptr
            ? k.line
            : "trevik generate: error: session_replay_stages: not captured with the split" + hint + "\n";
    EXPECT_EQ(r.err, line);
    // Nothing of a table is printed before the first figures are in, and no table ends.
    EXPECT_EQ(lines_starting(r.out, "GPU floor"), 0) << r.out;
    EXPECT_EQ(lines_starting(r.out, "pre graphs only"), 0) << r.out;
  }
}

TEST(MeasureKinds, LayersAreCountedByKindAndTheFirstWorstLayerIsNamed) {
  const std::vector<double> t48(48, 0.5);
  const gen::MixerByKind k = gen::mixer_by_kind(t48, 4);
  EXPECT_EQ(k.qsa_layers, 12);
  EXPECT_EQ(k.gdn_layers, 36);
  EXPECT_DOUBLE_EQ(k.qsa_ms, 6.0);
  EXPECT_DOUBLE_EQ(k.gdn_ms, 18.0);
  // Layer 3 is the first QSA layer of interval 4: its time goes to the QSA sum alone.
  const gen::MixerByKind one = gen::mixer_by_kind({0, 0, 0, 2.0, 1.0}, 4);
  EXPECT_DOUBLE_EQ(one.qsa_ms, 2.0);
  EXPECT_DOUBLE_EQ(one.gdn_ms, 1.0);
  EXPECT_EQ(one.qsa_layers, 1);
  EXPECT_EQ(gen::worst_layer({0.1, 0.7, 0.3, 0.7, 0.2}), 1);
  EXPECT_EQ(gen::worst_layer({0.9, 0.7}), 0);
  EXPECT_EQ(gen::worst_layer({}), 0);
}

// The token path hands a measurement flag to the modes once its buffers exist, in place of the
// later stages: every mode first captures the session's layers, which a context without its
// weights and session refuses (--gpu-stages adding its hint); generation is not reached.
TEST(MeasureModesTokenPath, AMeasurementFlagEndsTheStartBeforeGeneration) {
  struct Flag {
    void (*set)(q4::Options&);
    const char* text;
  };
  const Flag flags[] = {
      {[](q4::Options& o) { o.gpu_stages = true; },
       "trevik generate: error: the qwen4exp session is not set up - there are no per-layer graphs to "
       "replay. The decode window's GPU stages are printed per request by the serve path instead: "
       "--profile "
       "--decode-timing with --serve\n"},
      {[](q4::Options& o) { o.graph_only = true; }, "trevik generate: error: the qwen4exp session is not set up\n"},
      {[](q4::Options& o) { o.gpu_only_full = true; }, "trevik generate: error: the qwen4exp session is not set up\n"},
  };
  for (const Flag& f : flags) {
    q4::Options o;
    o.tokens = {5, 6};
    o.no_pool = true;  // no hit path: the token path needs no cache
    f.set(o);
    q4::NativeState state;
    gen::Context c;
    std::string error;
    c.options = &o;
    c.error = &error;
    c.shape.hidden = 64;
    c.shape.layers = 2;
    c.native_state = &state;
    bool reached = false;
    const gen::StageList list{{{"token path", gen::token_path}, {"generation", [&reached](gen::Context&) {
                                                                   reached = true;
                                                                   return 0;
                                                                 }}}};
    testing::internal::CaptureStderr();
    const int code = gen::start_chain(c, list);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(reached);
    ASSERT_GE(err.size(), std::string(f.text).size()) << err;
    EXPECT_EQ(err.substr(err.size() - std::string(f.text).size()), f.text) << err;
  }
}

}  // namespace
}  // namespace trevik::test
