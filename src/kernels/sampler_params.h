// The sampler settings of one row, with the default of every field.
#pragma once

#include <cstdint>

namespace trevik::kernels {

struct SamplerParams {
  int32_t top_k = 20;
  float top_p = 0.95f;
  float temperature = 1.0f;  // 0 with greedy
  bool greedy = false;
  uint64_t seed = 0;
  float xtc_threshold = 0.1f;
};

}  // namespace trevik::kernels
