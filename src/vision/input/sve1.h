// The SVE1 embeddings record: a 20-byte header and the rows of one picture or one group of two
// video frames. The vision process writes these files; the serve runtime reads them.
#pragma once

#include <cstdint>

namespace trevik::vision {

inline constexpr int32_t kSve1Magic = 0x31455653;  // the bytes "SVE1"

// Little-endian, followed by tokens x width float32 values in token order.
struct Sve1Header {
  int32_t magic = kSve1Magic;
  int32_t tokens = 0;  // cols x rows
  int32_t cols = 0;    // picture width in pixels / 32
  int32_t rows = 0;    // picture height in pixels / 32
  int32_t width = 0;   // the embedding width
};
static_assert(sizeof(Sve1Header) == 20);

}  // namespace trevik::vision
