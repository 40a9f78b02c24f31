// The second card's SwiGLU of a prompt layer's routed rows (the share's launch callback) against
// the card's own: an expert moved to the second card must give the activations the card gives.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "models/deepseek41/prompt_experts.h"
#include "prefill/mmq/mmq.h"
#include "tests/support/device_vector.h"

namespace trevik::models::deepseek41 {
namespace prompt_share_swiglu {
namespace {

constexpr int64_t kFfn = 512;
constexpr int32_t kRows = 3;
constexpr float kLimit = 7.0f;

// The card's fused form, step by step in float: the tails' gate and up scales, the clamp (gate
// from above, up on both sides), u x (g / (1 + e^-g)), the output scale.
float card_swiglu(float g, float u, const float* scales) {
  if (scales != nullptr) {
    g = g * scales[0];
    u = u * scales[1];
  }
  g = std::fmin(g, kLimit);
  u = std::fmin(std::fmax(u, -kLimit), kLimit);
  const float y = u * (g / (1.0f + std::exp(-g)));
  return scales != nullptr ? y * scales[2] : y;
}

// Three rows of two experts (rows 0-1 and 2), gate and up values within +-12 so that the clamp
// cuts both, with NVFP4 blobs' scale tails and without. The callback's float rows are the card's
// form bit for bit, and their q8_1 rows (the share's quantization) are the card's fused ones.
TEST(Ds41PromptShareSwiglu, TheSecondCardsActivationsAreTheCardsOwn) {
  struct Case {
    const char* name;
    int32_t type;
  };
  for (const Case c : {Case{"Q8_0 blobs", 8}, Case{"NVFP4 blobs with scale tails", kNvfp4Type}}) {
    SCOPED_TRACE(c.name);
    const bool tailed = c.type == kNvfp4Type;
    std::vector<float> gate_up(static_cast<size_t>(kRows * 2 * kFfn));
    int clamped_gates = 0, clamped_ups = 0;
    for (int32_t r = 0; r < kRows; ++r)
      for (int64_t i = 0; i < kFfn; ++i) {
        const float g = 12.0f * std::sin(0.37f * static_cast<float>(i) + static_cast<float>(r));
        const float u = 11.0f * std::cos(0.23f * static_cast<float>(i) + 2.0f * static_cast<float>(r));
        gate_up[static_cast<size_t>(r * 2 * kFfn + i)] = g;
        gate_up[static_cast<size_t>(r * 2 * kFfn + kFfn + i)] = u;
        clamped_gates += g > 9.0f;
        clamped_ups += std::fabs(u) > 9.0f;
      }
    ASSERT_GT(clamped_gates, 0);
    ASSERT_GT(clamped_ups, 0);
    // Two blobs of 64 bytes, each ending in its tail {gate, up, output scale, unused}.
    constexpr int64_t kBlob = 64;
    const float tails[2][4] = {{0.9f, 1.1f, 0.75f, 0.0f}, {1.3f, 0.6f, 1.2f, 0.0f}};
    std::vector<uint8_t> blobs(2 * kBlob, 0);
    for (int e = 0; e < 2; ++e) std::memcpy(blobs.data() + e * kBlob + kBlob - kScaleTailBytes, tails[e], 16);
    const std::vector<int32_t> bounds = {0, 2, 3};

    using testing_support::DeviceVector;
    const DeviceVector<float> d_in(gate_up);
    const DeviceVector<uint8_t> d_blobs(blobs);
    const DeviceVector<int32_t> d_bounds(bounds);
    const DeviceVector<float> d_out(static_cast<size_t>(kRows * kFfn));
    const size_t q_bytes = static_cast<size_t>(kRows * kFfn / 128 * 144);
    const DeviceVector<uint8_t> d_share_q(q_bytes), d_card_q(q_bytes);

    PromptExpertLayer L;
    L.gate_type = L.down_type = c.type;
    L.blob_bytes = kBlob;
    L.stride = kBlob;
    L.limit = kLimit;
    const prefill::PeerShare::Layer layer = share_layer(L, kFfn);
    prefill::PeerShare::Launch launch;
    launch.weights = d_blobs.p;
    launch.first = 0;
    launch.experts = 2;
    launch.offsets = d_bounds.p;
    launch.row_count = kRows;
    layer.swiglu(d_in.p, d_out.p, launch, nullptr);
    prefill::mmq::quantize(d_out.p, nullptr, d_share_q.p, c.type, kFfn, kFfn, kRows, nullptr);
    prefill::mmq::ExpertScales scales;
    scales.factor_base = d_blobs.p;
    scales.factor_stride = kBlob;
    scales.factor_offset = kBlob - kScaleTailBytes;
    scales.bounds = d_bounds.p;
    scales.experts = 2;
    prefill::mmq::swiglu_clamped_quantize(d_in.p, nullptr, d_card_q.p, c.type, kRows, kFfn, kLimit, nullptr,
                                          tailed ? &scales : nullptr, true);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    const std::vector<float> out = d_out.get();
    int apart = 0;
    for (int32_t r = 0; r < kRows; ++r)
      for (int64_t i = 0; i < kFfn; ++i) {
        const float* s = tailed ? tails[r < 2 ? 0 : 1] : nullptr;
        const float want = card_swiglu(gate_up[static_cast<size_t>(r * 2 * kFfn + i)],
                                       gate_up[static_cast<size_t>(r * 2 * kFfn + kFfn + i)], s);
        const float got = out[static_cast<size_t>(r * kFfn + i)];
        if (std::memcmp(&want, &got, 4) != 0 && ++apart <= 3)
          ADD_FAILURE() << "row " << r << " value " << i << ": " << got << " against the card's " << want;
      }
    EXPECT_EQ(apart, 0);
    EXPECT_EQ(d_share_q.get(), d_card_q.get());
  }
}

}  // namespace
}  // namespace prompt_share_swiglu
}  // namespace trevik::models::deepseek41
