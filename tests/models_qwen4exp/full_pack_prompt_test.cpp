// The prompt reader on the full-weight test pack as the start loads it (FP8 hyper-connection rows
// from the pack's hc_fp8 table, the dense matrices natively): a prompt read in one chunk into the
// started session gives the final streams of the independent reference forward pass, the
// session's LM head over the last token's streams gives the reference's logits and next greedy
// id, and the same prompt read through the decode windows gives that id and the reader's
// attention cells.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../support/device_vector.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "pack/weight_loader.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace full_pack_prompt_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

// The 16-bit keys then values of the session's first attention layer at cells [0, count), in
// logical order (cell c, head h at row (ring_table[c / 4] x heads + h) x 4 + c % 4), as floats.
std::vector<float> attention_cells(const q::NativeState& s, int64_t heads, int64_t width, int64_t count) {
  std::vector<float> out;
  if (s.qsa_layers.empty()) return out;
  const q::QsaLayerState& layer = s.qsa_layers.front();
  std::vector<int32_t> table(static_cast<size_t>(layer.blocks));
  const size_t rows = static_cast<size_t>(layer.blocks * heads * 4);
  std::vector<uint16_t> k(rows * static_cast<size_t>(width)), v(k.size());
  if (cudaMemcpy(table.data(), layer.ring_table, table.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(k.data(), layer.k_half, k.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(v.data(), layer.v_half, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess)
    return out;
  for (const std::vector<uint16_t>* plane : {&k, &v})
    for (int64_t c = 0; c < count; ++c)
      for (int64_t h = 0; h < heads; ++h) {
        const size_t row = static_cast<size_t>((table[static_cast<size_t>(c / 4)] * heads + h) * 4 + c % 4);
        for (int64_t d = 0; d < width; ++d)
          out.push_back(trevik::testing_support::half_value((*plane)[row * static_cast<size_t>(width) + static_cast<size_t>(d)]));
      }
  return out;
}

class FullPackPrompt : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(FullPackPrompt, APromptReadInOneChunkFollowsTheReferenceAndTheDecodeWindows) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_full_description(), pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41};
  o.max_new = 1;
  const std::vector<int64_t> ids = {7, 22, 41};
  std::vector<float> rows, logits, prompt_cells, window_cells;
  std::vector<int64_t> generated;
  std::string why;
  bool reached = false;
  const auto read = [&](gen::Context& c) {
    reached = true;
    if (c.native_state == nullptr || c.tensors == nullptr) {
      why = "no session";
      return 1;
    }
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    const int64_t n = static_cast<int64_t>(ids.size()), width = 4 * c.shape.hidden;
    p.rows_hook = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      rows.resize(static_cast<size_t>((pos + count) * width));
      return cudaMemcpy(rows.data() + pos * width, d, static_cast<size_t>(count * width) * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    const bool ok = p.check_layer_range(c.shape.layers, why) &&
                    p.setup(c.tensors, &c.shape, static_cast<q::NativeState*>(c.native_state), nullptr, nullptr, n,
                            stream, why) &&
                    p.run(ids.data(), n, 0, why);
    p.stop();
    // The session's LM head over the last token: its streams into the head read's residual row,
    // the head read, then the head's rows.
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    void* block = nullptr;
    float* out = nullptr;
    q::HcScratch hc;
    bool head = ok && cudaMalloc(&block, q::hc_scratch_bytes(g)) == cudaSuccess &&
                cudaMalloc(&out, static_cast<size_t>(c.n_vocab) * 4) == cudaSuccess;
    if (head) {
      q::hc_scratch_carve(g, block, hc);
      head = cudaMemcpy(hc.residual(), rows.data() + (n - 1) * width, static_cast<size_t>(width) * 4,
                        cudaMemcpyHostToDevice) == cudaSuccess &&
             c.head != nullptr && q::lm_head(*c.tensors, g, hc, stream, why) &&
             static_cast<q::NativeHead*>(c.head)->launch(hc.input_row(), out, stream, why) &&
             cudaStreamSynchronize(stream) == cudaSuccess;
      logits.resize(static_cast<size_t>(c.n_vocab));
      head = head && cudaMemcpy(logits.data(), out, logits.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    }
    cudaFree(block);
    cudaFree(out);
    // The same prompt through the decode windows on the session cleared again: its cells of the
    // prompt's positions and its first greedy id.
    auto& state = *static_cast<q::NativeState*>(c.native_state);
    prompt_cells = attention_cells(state, c.shape.kv_heads, c.shape.head_width, n);
    state.reset_layers(g, stream);
    cudaStreamSynchronize(stream);
    if (head) {
      auto* const was = c.generated;
      c.generated = &generated;
      const int code = gen::prefill(c);
      c.generated = was;
      if (code != 0) head = false;
      window_cells = attention_cells(state, c.shape.kv_heads, c.shape.head_width, n);
    }
    cudaStreamDestroy(stream);
    return ok && head ? 0 : 1;
  };
  const gen::StageList chain{{{"setup", gen::setup},
                              {"layer plan", gen::layer_plan},
                              {"weights", gen::weights},
                              {"per-layer embeddings", gen::ple_vision},
                              {"sessions", gen::sessions},
                              {"prompt split", gen::prompt_split},
                              {"read", read}}};
  const auto [code, err] = run_stages(o, chain);
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << why << "\n" << err;
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  std::vector<double> want;
  const std::vector<double> lg = f.logits(std::vector<int32_t>(ids.begin(), ids.end()), &want);
  const size_t last = (ids.size() - 1) * want.size();
  ASSERT_EQ(rows.size(), ids.size() * want.size());
  double worst = 0, sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double e = std::fabs(rows[last + i] - want[i]);
    worst = std::max(worst, e / std::max(std::fabs(want[i]), 0.125));
    sum += e;
  }
  // The reference rounds the products' inputs to 8-bit blocks as the decode windows do, where the
  // prompt path reads f16 rows natively and its hyper-connection inputs through E4M3 planes: that
  // leaves about 1% of the streams' mean size (0.6) on average, 5.7e-3 here, and up to 0.17 of
  // max(|value|, 1/8). The same token read without the two before it (the state and cells not
  // carried) is 0.39 away on average, a different last id 0.77.
  EXPECT_LT(sum / static_cast<double>(want.size()), 1.5e-2) << "the mean error of the last token's streams";
  EXPECT_LT(worst, 0.35) << "of max(|value|, 1/8), the last token's streams";
  // The head over those streams: the last row's logits (of order one, up to 1.2 here) carry the
  // streams' 1% on, 1.9e-2 at most here; every one within 4e-2 of the reference's.
  ASSERT_EQ(logits.size(), 64u);
  const double* row = lg.data() + (ids.size() - 1) * 64;
  double logit_error = 0;
  for (int v = 0; v < 64; ++v) logit_error = std::max(logit_error, std::fabs(logits[static_cast<size_t>(v)] - row[v]));
  EXPECT_LT(logit_error, 4e-2) << "the last row's logits";
  // The next greedy id: the reference's largest logit of the last row, or its second where the
  // two lie within 1e-2.
  int best = 0, second = 1, got = 0;
  if (row[1] > row[0]) std::swap(best, second);
  for (int v = 2; v < 64; ++v) {
    if (row[v] > row[best]) {
      second = best;
      best = v;
    } else if (row[v] > row[second]) {
      second = v;
    }
  }
  for (int v = 1; v < 64; ++v)
    if (logits[static_cast<size_t>(v)] > logits[static_cast<size_t>(got)]) got = v;
  EXPECT_TRUE(got == best || (got == second && row[best] - row[second] < 1e-2))
      << "the engine's " << got << ", the reference's " << best << " (" << row[best] << ") then " << second << " ("
      << row[second] << ")";
  // The decode windows over the same prompt: their first id is the head's over the prompt
  // reader's streams, and their cells of the prompt's positions are the reader's.
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(got, generated[0]) << "the decode windows' first id";
  ASSERT_EQ(prompt_cells.size(), window_cells.size());
  ASSERT_FALSE(prompt_cells.empty());
  const int64_t dh = 256;
  double cell_error = 0;
  for (size_t r = 0; r < prompt_cells.size() / dh; ++r) {
    double top = 0, e = 0;
    for (int64_t d = 0; d < dh; ++d) {
      top = std::max(top, std::fabs(static_cast<double>(window_cells[r * dh + d])));
      e = std::max(e, std::fabs(static_cast<double>(prompt_cells[r * dh + d]) - window_cells[r * dh + d]));
    }
    cell_error = std::max(cell_error, e / top);
  }
  // The decode windows round the projections' inputs to 8-bit blocks where the prompt reader
  // reads f16 rows, and the three layers before carry their 1% on: each stored key and value is
  // within 3e-2 of its row's largest (1.4e-2 here); a cell at the wrong position or head, or
  // one never written, is off by the row's size.
  EXPECT_LT(cell_error, 3e-2) << "the attention cells of the prompt's positions against their rows' largest";
}

}  // namespace
}  // namespace full_pack_prompt_cases
}  // namespace trevik::test
