// The device bytes of a matrix in its native form, for the units that cannot include the
// general q8_1 products beside the GDN headers (each names its own q8_1 block).
#pragma once

#include <cstdint>

namespace trevik::models::qwen4exp {

// The bytes of `n_out` rows of `n_in` values of the native type.
uint64_t native_matrix_bytes(int32_t type, int64_t n_in, int64_t n_out);

}  // namespace trevik::models::qwen4exp
