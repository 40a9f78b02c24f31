// Software prefetch of expert weights ahead of a row walk. With every core
// streaming weights, a core's share of the memory bus comes at a high loaded
// latency, and the hardware prefetcher keeps too few lines in flight for a
// kernel that spends most of its time on arithmetic: the loads then wait
// instead of overlapping the work. A kernel that calls prefetch_weights on
// each block it reads keeps the lines weight_prefetch_bytes further on (the
// rest of the row, then the next rows of its slice) on their way.
#pragma once

// _mm_prefetch only (<xmmintrin.h>, which <emmintrin.h> brings with GCC and clang alike), not every
// set's intrinsics.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels::cpu {

// How far ahead of the block being read the prefetches run.
inline constexpr std::uintptr_t weight_prefetch_bytes = 3072;

// Prefetches the lines of the Bytes bytes weight_prefetch_bytes after p (an
// address only: past the end of the weights it reads nothing that matters).
template <std::size_t Bytes>
inline void prefetch_weights(const std::uint8_t* p) {
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + weight_prefetch_bytes;
  for (std::size_t o = 0; o < Bytes; o += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + o), _MM_HINT_T0);
}

// The same for blocks of fewer than 64 bytes read one after another: of the
// Bytes bytes weight_prefetch_bytes after p, the line holding the first byte
// when that byte lies in the first Bytes bytes of its line, so that each line
// is prefetched once.
template <std::size_t Bytes>
inline void prefetch_weights_once(const std::uint8_t* p) {
  static_assert(Bytes < 64, "blocks of a line or more take prefetch_weights");
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + weight_prefetch_bytes;
  if ((ahead & 63) < Bytes) _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
}

}  // namespace trevik::kernels::cpu
