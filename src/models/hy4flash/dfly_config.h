// The figures of the DFly2 block drafter.
#pragma once

#include <cstdint>

namespace trevik::models::hy4flash {

struct DflyConfig {
  int32_t layers = 0;
  int32_t width = 0;
  int32_t q_rank = 0;
  int32_t heads = 0;
  int32_t ffn_width = 0;
  int32_t correction_width = 0;
  int32_t head_rows = 0;
  int32_t mask_token = -1;
  int32_t selection_width = 2048;
  float rms_eps = 1e-5f;
  float rope_theta = 10000000.0f;
};

}  // namespace trevik::models::hy4flash
