// The prompt reader on the full-weight test pack as the start loads it (FP8 hyper-connection rows
// from the pack's hc_fp8 table, the dense matrices natively): a prompt read in one chunk into the
// started session gives the final streams of the independent reference forward pass, and the
// session's LM head over the last token's streams the reference's next greedy id.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

class FullPackPrompt : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(FullPackPrompt, APromptReadInOneChunkGivesTheReferencesFinalStreams) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_full_description(), pack, error)) << error;
  q::Options o = full_generate_options(pack);
  const std::vector<int64_t> ids = {7, 22, 41};
  std::vector<float> rows, logits;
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
}

}  // namespace
}  // namespace full_pack_prompt_cases
}  // namespace trevik::test
