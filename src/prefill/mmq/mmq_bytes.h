// Buffer sizes of the quantized matrix products (MMQ).
#pragma once

#include <cstdint>

namespace trevik::prefill::mmq {

// Bytes of q8_1 activations for `rows` rows of width k (k padded to 512).
inline uint64_t q8_1_bytes(uint64_t rows, int64_t k) {
  return rows * static_cast<uint64_t>((k + 511) / 512) * 576 + 18432;
}

}  // namespace trevik::prefill::mmq
