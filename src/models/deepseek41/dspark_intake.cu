#include <algorithm>
#include <stdexcept>

#include "kernels/dense/row_norm.h"
#include "models/deepseek41/dspark_intake.h"
#include "models/deepseek41/kernels/dspark_kernels.h"

namespace trevik::models::deepseek41 {

uint64_t DsparkIntakeScratch::q8_bytes(int64_t feature_floats) {
  const int64_t widest = std::max<int64_t>(feature_floats, kDsparkWidth);
  return static_cast<uint64_t>(kDsparkIntakeRows * widest / 32) * sizeof(kernels::Q81Block);
}

void dspark_project_features(const DsparkWeights& w, const DsparkIntakeScratch& scratch,
                             const float* features, const int* positions, int rows,
                             const std::array<void*, kDsparkStages>& destinations, int ring,
                             const float* inv_freq, cudaStream_t stream) {
  if (rows < 1 || rows > kDsparkIntakeRows) throw std::invalid_argument("dspark_project_features: rows");
  const int32_t F = static_cast<int32_t>(w.target_layers.size() * kDsparkWidth);
  const int32_t W = static_cast<int32_t>(kDsparkWidth);
  const int32_t KV = static_cast<int32_t>(kDsparkKvLatent);
  kernels::native_quantize_q8_1(features, scratch.q8, F, rows, stream);
  kernels::native_mmvq(w.fc.type, w.fc.data, scratch.q8, scratch.projected, F, W, rows, stream);
  kernels::row_rms_norm(scratch.projected, w.enc_output_norm, rows, W, kDsparkNormEps, scratch.normed,
                        stream);
  kernels::native_quantize_q8_1(scratch.normed, scratch.q8, W, rows, stream);
  for (int32_t s = 0; s < kDsparkStages; ++s) {
    const DsparkStage& st = w.stages[static_cast<size_t>(s)];
    kernels::native_mmvq(st.attn_kv.type, st.attn_kv.data, scratch.q8, scratch.kv, W, KV, rows, stream);
    dspark_kv_rope(scratch.kv, st.attn_kv_a_norm, positions, rows, kDsparkNormEps, inv_freq, nullptr,
                   static_cast<__half*>(destinations[static_cast<size_t>(s)]), ring, stream);
  }
}

}  // namespace trevik::models::deepseek41
