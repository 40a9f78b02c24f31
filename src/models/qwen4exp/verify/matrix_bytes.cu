#include "models/qwen4exp/verify/matrix_bytes.h"

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::models::qwen4exp {

uint64_t native_matrix_bytes(int32_t type, int64_t n_in, int64_t n_out) {
  return kernels::native_weight_bytes(type, static_cast<int32_t>(n_in), static_cast<int32_t>(n_out));
}

}  // namespace trevik::models::qwen4exp
