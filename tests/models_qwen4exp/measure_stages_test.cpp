// The stage measurement (--gpu-stages) on the full-weight MoE pack, half of its experts in the
// card's cache and the rest on the CPU pool, in one start: the stage graphs of the main session
// replayed in order (the three graphs of each layer, or its whole front and its back) leave the
// session's rows and cells as the decode window does, bit for bit, and the prefix replays leave
// what the fronts alone leave; then the start's token path captures the layers again and ends 0
// with every line of the tables in order, their figures consistent with each other.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/measure.h"
#include "models/qwen4exp/start/measure_capture.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/replays.h"
#include "models/qwen4exp/verify/layer_graphs.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "tests/models_qwen4exp/measure_fixture.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace measure_stages_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class MeasureStages : public HalfProfiledTest {
 protected:
  // The MoE pack of 4 layers (layer 3 its attention layer) half profiled, on the stage mode.
  q::Options half_profiled() {
    q::Options o = HalfProfiledTest::half_profiled();
    o.gpu_stages = true;
    return o;
  }
};

// The tables' figures are the stand-in's times, one round a measurement: the lines and the
// arithmetic between their figures are what is held, never a speed.
struct OneRun {
  OneRun() { gen::testing::set_measure_runs(1); }
  ~OneRun() { gen::testing::set_measure_runs(0); }
};

// `name` left-aligned in `width` columns, as a regular expression.
std::string label(const std::string& name, size_t width) {
  std::string quoted;
  for (char ch : name) {
    if (std::string("()+.[]").find(ch) != std::string::npos) quoted += '\\';
    quoted += ch;
  }
  return quoted + std::string(name.size() < width ? width - name.size() : 0, ' ');
}

constexpr const char* kNumber = " *(-?[0-9]+\\.[0-9]+)";

// Within the rounding of printed figures: `half` is half a unit of the last printed digit of
// the figures `want` was computed from, times how strongly they enter it.
void expect_printed(double got, double want, double half, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), half + 1e-9) << what << ": " << got << " vs " << want;
}

// The tables of the stage mode, every line in order, and the arithmetic between their figures.
void check_stage_tables(const std::string& out) {
  const std::string n = kNumber;
  const char* stages[5] = {"0 gr_read (attn)", "1 attention", "2 gr_write (attn)", "3 gr_read (ffn)",
                           "4 moe_route (router)"};
  const char* kinds[5] = {"GR", "ATTN", "GR", "GR", "ROUTER"};
  std::vector<std::string> want = {
      "",
      "per-stage GPU time on the CAPTURED graph, one token over 4 layers",
      "  " + label("mixer (gr_read+attn+gr_write)", 22) + n + " ms/token " + n + " ms/layer " + n + "%",
      "  " + label("ffn front + router", 22) + n + " ms/token " + n + " ms/layer " + n + "%",
      "  " + label("post (moe_finish+gr_write)", 22) + n + " ms/token " + n + " ms/layer " + n + "%",
      "  " + label("sum of the three", 22) + n + " ms/token",
      "",
      "  the mixer by layer kind, averaged over 1 runs",
      "  " + label("GDN layers", 22) + n + " ms/token " + n + " ms/layer  \\(([0-9]+) layers\\)",
      "  " + label("QSA layers", 22) + n + " ms/token " + n + " ms/layer  \\(([0-9]+) layers\\)",
      "  " + label("worst mixer layer", 22) + " layer ([0-9]+) at (-?[0-9]+\\.[0-9]+) ms",
      "  " + label("GDN + QSA", 22) + n + " ms/token \\(must equal the mixer above\\)",
      "",
      "  the five stages separately, by differencing prefixes",
      "  stage                    kind       ms/token   ms/layer    share",
  };
  for (int s = 0; s < 5; ++s)
    want.push_back("  " + label(stages[s], 24) + " " + label(kinds[s], 8) + n + n + n + "%");
  want.push_back("  " + label("sum of the five", 24) + " " + label("", 8) + n);
  want.push_back("  " + label("GR passes (0,2,3)", 24) + " " + label("GR", 8) + n);
  want.push_back("");
  want.push_back(
      "  the three-graph total above was (-?[0-9]+\\.[0-9]{3}) ms/token; the five must account for it\\.");
  want.push_back("");
  want.push_back("  the same five stages, by SWEEPING each prefix back to back \\(no graph switching\\)");
  want.push_back("  stage                    prefix sweep difference         bias");
  for (int s = 0; s < 5; ++s) want.push_back("  " + label(stages[s], 24) + n + n + n + "%");
  want.push_back("  " + label("prefix 5 total", 24) + n + "   \\(full pre, 4 layers\\)");
  want.push_back("");
  want.push_back("  compare `--gpu-only-full`, which replays the same work as TWO graphs per layer\\.  The");
  want.push_back("  three sum slightly above it because each launch carries the driver's gap\\.");

  const std::vector<std::string> got = lines_of(out);
  ASSERT_EQ(got.size(), want.size()) << out;
  std::vector<std::vector<double>> v(got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, std::regex(want[i]))) << "line " << i << ": " << got[i];
    for (size_t g = 1; g < m.size(); ++g) v[i].push_back(std::stod(m[g].str()));
  }
  const double layers = 4;
  // The three graphs: ms/layer is ms/token over the layers, the share that of the total.
  double three = 0;
  for (size_t i = 2; i <= 4; ++i) three += v[i][0];
  const double total = v[5][0];
  expect_printed(total, three, 3 * 0.0005 + 0.0005, "the sum of the three");
  double shares = 0;
  for (size_t i = 2; i <= 4; ++i) {
    expect_printed(v[i][1], v[i][0] / layers, 0.0005 + 0.0005 / layers,
                   "ms/layer of line " + std::to_string(i));
    if (total > 0.05)
      expect_printed(v[i][2], v[i][0] / total * 100,
                     0.05 + 100 * 0.0005 * (1 / total + v[i][0] / (total * total)),
                     "the share of line " + std::to_string(i));
    shares += v[i][2];
  }
  if (total > 0.05) expect_printed(shares, 100, 0.15 + 100 * 0.0005 * 3 / total, "the shares");
  // The mixer by kind: layers 0 to 2 are GDN layers, layer 3 the QSA layer.
  EXPECT_EQ(v[8][2], 3);
  EXPECT_EQ(v[9][2], 1);
  expect_printed(v[8][1], v[8][0] / 3, 0.0005 + 0.0005 / 3, "a GDN layer's average");
  expect_printed(v[9][1], v[9][0], 0.001, "the QSA layer's average");
  const double worst = v[10][0], worst_ms = v[10][1];
  EXPECT_GE(worst, 0);
  EXPECT_LT(worst, layers);
  EXPECT_GE(worst_ms + 0.001, v[8][1]) << "the worst layer against the GDN layers' average";
  EXPECT_GE(worst_ms + 0.001, v[9][1]) << "the worst layer against the QSA layer";
  if (worst == 3) expect_printed(worst_ms, v[9][0], 0.001, "the worst layer is the QSA layer");
  expect_printed(v[11][0], v[8][0] + v[9][0], 3 * 0.0005, "GDN + QSA");
  // The five stages by prefixes.
  double five = 0;
  std::vector<double> p;
  for (size_t i = 15; i < 20; ++i) {
    p.push_back(v[i][0]);
    five += v[i][0];
    expect_printed(v[i][1], v[i][0] / layers, 0.00005 + 0.0005 / layers,
                   "ms/layer of line " + std::to_string(i));
  }
  expect_printed(v[20][0], five, 6 * 0.0005, "the sum of the five");
  expect_printed(v[21][0], p[0] + p[2] + p[3], 4 * 0.0005, "the GR passes");
  if (std::fabs(five) > 0.05)
    for (size_t i = 15; i < 20; ++i)
      expect_printed(v[i][2], v[i][0] / five * 100,
                     0.05 + 100 * 0.0005 * (1 / std::fabs(five) + std::fabs(v[i][0]) * 5 / (five * five)),
                     "the share of line " + std::to_string(i));
  // The total quoted is the three-graph table's.
  EXPECT_EQ(v[23][0], total);
  // The sweep: each difference column is the stage's prefix-differencing time, the sweeps add
  // up to the whole prefix, the bias compares the two.
  double sweeps = 0;
  for (size_t s = 0; s < 5; ++s) {
    const std::vector<double>& row = v[27 + s];
    EXPECT_EQ(row[1], p[s]) << "the difference column of stage " << s;
    sweeps += row[0];
    const double d = row[0];
    if (std::fabs(d) > 0.05)
      expect_printed(row[2], (p[s] / d - 1) * 100,
                     0.05 + 100 * (0.0005 / std::fabs(d) + std::fabs(p[s]) * 0.0005 / (d * d)),
                     "the bias of stage " + std::to_string(s));
  }
  expect_printed(v[32][0], sweeps, 6 * 0.0005, "the prefix 5 total");
}

// What a one-row window leaves of the session before its commit: the last layer's block output
// and write coefficients, the residual rows and the attention layer's cells up to `cells`.
struct Rows {
  std::vector<float> block, mix, residual, kv;
};
Rows session_rows(const q::VerifyEngine& e, const q::NativeState& s, const q::StateGeometry& g,
                  int64_t cells) {
  Rows r;
  r.block = device_values<float>(e.pieces.ffn_rows, static_cast<size_t>(g.hidden));
  r.mix = device_values<float>(e.pieces.hc_mix_b, static_cast<size_t>(g.hc_count));
  r.residual = device_values<float>(e.pieces.hc_rows, static_cast<size_t>(g.hc_count * g.hidden));
  r.kv = session_attention_cells(s, g.kv_heads, g.head_dim, cells);
  return r;
}

// The token path's stage capture on the loaded start (one token at position 3 over a cleared
// session, the reads per row since --gpu-stages switched the fused read off), replayed four
// ways over the cleared session each time: the three graphs of each layer; each layer's whole
// front (prefix 5) then its back; the fronts alone; the prefix replay (each layer's prefixes 1
// to 5 from its saved residual). Then the decode window of the same token on the same engine.
// The layers' integer plans and fixed-order sums run the same kernels on the same inputs, and
// the stage writes are the reads' folded writes, so the first two leave the window's values bit
// for bit, and the prefix replay leaves what the fronts alone leave (its restores undo every
// prefix but the last). Then the start goes on to its own token path and the tables.
TEST_F(MeasureStages, TheModeEndsZeroWithItsTablesAndItsGraphsLeaveTheRowsAndCellsTheWindowLeaves) {
  OneRun one;
  q::Options o = half_profiled();
  constexpr int32_t kId = 41;
  constexpr int64_t kPosition = 3;
  Rows three, whole, fronts, prefixes, window;
  std::vector<double> mixer, stage_times, per_layer;
  int64_t graph_layers = 0;
  bool per_row = false, rig_done = false;
  std::string why;
  bool replaced = false;
  const gen::StageList chain = captured_token_path(
      kId, kPosition,
      [&](gen::Context& c, gen::MeasureRig& rig, q::ReplayGraphs& graphs, q::NativeState& state,
          const q::StateGeometry& g) {
        q::VerifyEngine& e = *rig.engine;
        per_row = e.per_row_reads && !e.fused_reads;
        graph_layers = graphs.split ? graphs.layers : 0;
        // The captured inputs: the embedded row in every residual row.
        const std::vector<float> inputs =
            device_values<float>(e.pieces.hc_rows, static_cast<size_t>(g.hc_count * g.hidden));
        const size_t bytes = inputs.size() * 4;
        const auto fresh = [&] {
          state.reset_layers(g, nullptr);
          cudaMemcpy(e.pieces.hc_rows, inputs.data(), bytes, cudaMemcpyHostToDevice);
          cudaMemset(e.pieces.ffn_rows, 0, static_cast<size_t>(g.hidden) * 4);
          cudaMemset(e.pieces.hc_mix_b, 0, static_cast<size_t>(g.hc_count) * 4);
          return cudaDeviceSynchronize() == cudaSuccess;
        };
        const auto synced = [&] { return cudaStreamSynchronize(e.stream) == cudaSuccess; };
        double front = 0, post = 0;
        bool ok = fresh() &&
                  q::session_replay_stages(g, kPosition, 1, state, graphs, e.stream, why, mixer, front, post);
        three = session_rows(e, state, g, kPosition + 2);
        ok = ok && fresh() && q::session_replay_full(g, kPosition, 1, state, graphs, e.stream, why) &&
             synced();
        whole = session_rows(e, state, g, kPosition + 2);
        ok = ok && fresh() && q::session_replay(g, kPosition, 1, state, graphs, e.stream, why) && synced();
        fronts = session_rows(e, state, g, kPosition + 2);
        ok = ok && fresh() &&
             q::session_replay_stage_prefixes(g, kPosition, 1, state, graphs, e.stream, why, stage_times,
                                              per_layer);
        prefixes = session_rows(e, state, g, kPosition + 2);
        graphs.destroy();
        // The window writes its own inputs.
        int32_t pick = -1;
        ok = ok && fresh() && e.run_window(1, &kId, kPosition, nullptr, nullptr, &pick, why) &&
             cudaDeviceSynchronize() == cudaSuccess;
        window = session_rows(e, state, g, kPosition + 2);
        if (!ok) return 1;
        // Then the start's own token path, which captures the layers again and prints the tables.
        rig_done = true;
        return gen::token_path(c);
      },
      replaced);
  ASSERT_TRUE(replaced);
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rig_done) << why << "\n" << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find("the measurements compute the 8 experts the card lacks from one it holds of their layer"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(": error: "), std::string::npos) << r.err;
  {
    SCOPED_TRACE("the tables");
    check_stage_tables(out);
  }
  EXPECT_TRUE(per_row) << "the stage capture's engine reads per row";
  EXPECT_EQ(graph_layers, 4);
  EXPECT_EQ(mixer.size(), 4u);
  EXPECT_EQ(stage_times.size(), 5u);
  EXPECT_EQ(per_layer.size(), 4u);
  ASSERT_FALSE(window.block.empty());
  ASSERT_FALSE(window.kv.empty());
  EXPECT_EQ(three.block, window.block) << "the three graphs: the last layer's block output";
  EXPECT_EQ(three.mix, window.mix) << "the three graphs: its write coefficients";
  EXPECT_EQ(three.kv, window.kv) << "the three graphs: the attention layer's cells";
  EXPECT_EQ(whole.block, window.block) << "front and back: the last layer's block output";
  EXPECT_EQ(whole.mix, window.mix) << "front and back: its write coefficients";
  EXPECT_EQ(whole.kv, window.kv) << "front and back: the attention layer's cells";
  ASSERT_FALSE(fronts.residual.empty());
  EXPECT_EQ(prefixes.residual, fronts.residual) << "the prefixes: the residual rows";
  EXPECT_EQ(prefixes.block, fronts.block) << "the prefixes: the last front's mixer output";
  EXPECT_EQ(prefixes.kv, fronts.kv) << "the prefixes: the attention layer's cells";
}

// The stage capture takes only an engine whose reads run per row (a fused read folds the writes
// that the stages cut apart), and a set-up one.
TEST(MeasureStageCapture, AnEngineWithTheFusedReadOrWithoutItsSessionIsRefused) {
  q::ReplayGraphs graphs;
  std::string error;
  q::VerifyEngine fused;
  EXPECT_FALSE(q::capture_layer_stages(fused, 1, 0, graphs, error));
  EXPECT_EQ(error,
            "verify: the layer's stages are cut between its per-row reads, and this engine takes the fused read");
  q::VerifyEngine bare;
  bare.per_row_reads = true;
  EXPECT_FALSE(q::capture_layer_stages(bare, 1, 0, graphs, error));
  EXPECT_EQ(error, "verify: the per-layer graphs need a set-up engine with its session");
  EXPECT_EQ(graphs.captured, 0);
}

}  // namespace
}  // namespace measure_stages_cases
}  // namespace trevik::test
