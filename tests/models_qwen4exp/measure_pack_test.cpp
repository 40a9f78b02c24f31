// The measurement modes on the full-weight MoE pack, half of its experts in the card's cache and
// the rest on the CPU pool: the generate start captures the main session's layers and the replay
// modes end 0 with their tables; the captured graphs replayed in order leave the session's rows
// and cells as the decode window itself does, bit for bit.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/measure_capture.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/replays.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "tests/models_qwen4exp/measure_fixture.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace measure_pack_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class MeasurePack : public HalfProfiledTest {};

// The replays' residency: every expert the cache lacks takes the slot of the first expert of its
// layer that the cache holds; a layer without any is refused by name.
TEST(MeasureResidency, AnExpertTheCacheLacksTakesTheFirstHeldSlotOfItsLayer) {
  core::ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create(4, 3, 3, 256, error)) << error;
  ASSERT_EQ(cache.assign_slot(0, 2), 0);
  ASSERT_EQ(cache.assign_slot(0, 1), 1);
  ASSERT_EQ(cache.assign_slot(1, 2), 2);
  ASSERT_EQ(cache.assign_slot(2, 0), 3);
  int64_t stand_ins = -1;
  EXPECT_EQ(gen::measure_residency(cache, 3, 3, stand_ins, error),
            (std::vector<int32_t>{1, 1, 0, 2, 2, 2, 3, 3, 3}));
  EXPECT_EQ(stand_ins, 5);
  core::ExpertCache gap;
  ASSERT_TRUE(gap.create(2, 3, 3, 256, error)) << error;
  ASSERT_EQ(gap.assign_slot(0, 0), 0);
  ASSERT_EQ(gap.assign_slot(2, 1), 1);
  EXPECT_TRUE(gen::measure_residency(gap, 3, 3, stand_ins, error).empty());
  EXPECT_EQ(error,
            "the measurements replay every layer on the card, and the expert cache holds no expert of layer 1: an "
            "expert profile (--expert-profile) and --expert-cache place them there");
}

// The replay modes end the run with their tables (the stand-in's times: only the lines' shapes
// and layer counts are held); neither generates. (The stage mode's tables: measure_stages_test.)
TEST_F(MeasurePack, TheReplayModesEndZeroWithTheirTables) {
  struct Mode {
    const char* name;
    bool graph_only, gpu_only_full;
    int code;
    std::vector<const char*> lines;  // patterns of whole stdout lines, in order
  };
  const char* ms = "[0-9]+\\.[0-9]{2,3}";
  const std::string floor = std::string("GPU floor pre\\+post\\+head +") + ms + " ms per token  ->  " + ms +
                            " tok/s of GPU work";
  const std::string layers = std::string(" +") + ms + " ms layers \\(4 x pre\\+post\\)";
  const std::string per_layer = std::string(" +") + ms + " ms per layer";
  const std::string head = std::string(" +") + ms + " ms LM head";
  const std::string pre = std::string("pre graphs only +") + ms + " ms per token over 4 layers  ->  " + ms +
                          " tok/s of GPU work";
  const Mode modes[] = {
      {"graph-only", true, false, 0, {pre.c_str()}},
      {"gpu-only-full", false, true, 0, {floor.c_str(), layers.c_str(), per_layer.c_str(), head.c_str()}},
  };
  // The tables' figures are the stand-in's: two rounds a measurement show the same lines as the
  // twenty of a real run (the averaging is held on counted launches by the measure modes' tests).
  struct FewRuns {
    FewRuns() { gen::testing::set_measure_runs(2); }
    ~FewRuns() { gen::testing::set_measure_runs(0); }
  } few_runs;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    q::Options o = half_profiled();
    o.graph_only = m.graph_only;
    o.gpu_only_full = m.gpu_only_full;
    const GenerateRun r = generate_captured(o);
    ASSERT_EQ(r.code, m.code) << r.err;
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), m.lines.size()) << r.out;
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(std::regex_match(out[i], std::regex(m.lines[i]))) << out[i];
    EXPECT_TRUE(r.ids.empty()) << r.out;
    EXPECT_NE(r.err.find("the measurements compute the 8 experts the card lacks from one it holds of their layer"),
              std::string::npos)
        << r.err;
  }
}

// What a one-row window leaves of the session before its commit: the last layer's block output
// and write coefficients and the attention layer's cells up to `cells` (the GDN states move only
// with the commit; the block output depends on every GDN layer's rows).
struct Rows {
  std::vector<float> block, mix, kv;
};
Rows session_rows(const q::VerifyEngine& e, const q::NativeState& s, const q::StateGeometry& g, int64_t cells) {
  Rows r;
  r.block = device_values<float>(e.pieces.ffn_rows, static_cast<size_t>(g.hidden));
  r.mix = device_values<float>(e.pieces.hc_mix_b, static_cast<size_t>(g.hc_count));
  r.kv = session_attention_cells(s, g.kv_heads, g.head_dim, cells);
  return r;
}

// The token path's capture on the loaded start (one token at position 3 over a cleared session),
// replayed pre then post layer by layer, against the decode window of the same token on the same
// engine and cleared session: the layers' integer plans and fixed-order sums run the same
// kernels on the same inputs, so every value is the window's bit for bit.
TEST_F(MeasurePack, ReplayedLayersLeaveTheRowsAndCellsTheWindowLeaves) {
  q::Options o = half_profiled();
  constexpr int32_t kId = 41;
  constexpr int64_t kPosition = 3;
  Rows replayed, window;
  std::vector<float> norm;
  std::string why;
  bool replaced = false;
  const gen::StageList chain = captured_token_path(
      kId, kPosition,
      [&](gen::Context& c, gen::MeasureRig& rig, q::ReplayGraphs& graphs, q::NativeState& state,
          const q::StateGeometry& g) {
        // The start's load plan was read for the graphs: a dense row holds the pack's values.
        if (const pack::DenseTensor* t = c.tensors->find("blk.2.ssm_norm.weight"); t != nullptr)
          norm = device_values<float>(reinterpret_cast<const void*>(t->address), 128);
        q::VerifyEngine& e = *rig.engine;
        bool ok = q::session_replay_full(g, kPosition, 1, state, graphs, e.stream, why) &&
                  cudaStreamSynchronize(e.stream) == cudaSuccess;
        replayed = session_rows(e, state, g, kPosition + 2);
        graphs.destroy();
        // The window starts from the cleared session, and writes its rows over zeros.
        state.reset_layers(g, nullptr);
        cudaMemset(e.pieces.ffn_rows, 0, static_cast<size_t>(g.hidden) * 4);
        cudaMemset(e.pieces.hc_mix_b, 0, static_cast<size_t>(g.hc_count) * 4);
        int32_t pick = -1;
        ok = ok && cudaDeviceSynchronize() == cudaSuccess &&
             e.run_window(1, &kId, kPosition, nullptr, nullptr, &pick, why) && cudaDeviceSynchronize() == cudaSuccess;
        window = session_rows(e, state, g, kPosition + 2);
        return ok ? 0 : 1;
      },
      replaced);
  ASSERT_TRUE(replaced);
  const StagesRun r = run_stages(o, chain);
  ASSERT_EQ(r.code, 0) << why << "\n" << r.err;
  std::vector<float> described;
  for (const tools::packgen::DenseSpec& d : qwen4exp_full_moe_description().dense)
    if (d.name == "blk.2.ssm_norm.weight") {
      described.resize(d.bytes.size() / 4);
      std::memcpy(described.data(), d.bytes.data(), described.size() * 4);
    }
  EXPECT_EQ(norm, described) << "the weights the graphs read";
  ASSERT_FALSE(window.block.empty());
  ASSERT_FALSE(window.kv.empty());
  EXPECT_EQ(replayed.block, window.block) << "the last layer's block output";
  EXPECT_EQ(replayed.mix, window.mix) << "its write coefficients";
  EXPECT_EQ(replayed.kv, window.kv) << "the attention layer's cells";
}

}  // namespace
}  // namespace measure_pack_cases
}  // namespace trevik::test
