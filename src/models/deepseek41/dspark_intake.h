// The DSpark drafter's feature intake: the target's feature rows of up to 8 positions become
// every stage's K/V latent rows (fc product, encoder norm, the stage's K/V product, norm and
// rotary turn) in a ring of fp16 rows, row = position mod the ring's length.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/dspark_weights.h"

namespace trevik::models::deepseek41 {

inline constexpr int32_t kDsparkIntakeRows = 8;
inline constexpr float kDsparkNormEps = 1e-20f;

// Device scratch of one projection of up to 8 rows.
struct DsparkIntakeScratch {
  kernels::Q81Block* q8 = nullptr;  // 8 rows of max(feature floats, 5120) values
  float* projected = nullptr;       // 8 x 5120
  float* normed = nullptr;          // 8 x 5120
  float* kv = nullptr;              // 8 x 512

  // The bytes of `q8` for features of `feature_floats` values.
  static uint64_t q8_bytes(int64_t feature_floats);
};

// Enqueues the projection of `rows` (1..8) feature rows (rows x feature floats, device) at the
// device positions `positions` into destinations[s] for each stage s, as fp16 rows at position
// mod `ring`. `inv_freq`: the 32 rotary frequencies on the device. Launch failures throw
// std::runtime_error with the launcher's text; rows outside 1..8 throw std::invalid_argument
// "dspark_project_features: rows".
void dspark_project_features(const DsparkWeights& w, const DsparkIntakeScratch& scratch,
                             const float* features, const int* positions, int rows,
                             const std::array<void*, kDsparkStages>& destinations, int ring,
                             const float* inv_freq, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
