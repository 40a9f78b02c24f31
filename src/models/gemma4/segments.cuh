// The segment of a batch row in the attention kernels: the segment with the largest first row at
// or below it (a short table is walked, a longer one halved).
#pragma once

#include <cstdint>

namespace trevik::models::gemma4 {

__device__ __forceinline__ int segment_of(const int32_t* first_rows, int32_t count, int row) {
  if (count < 1) return 0;
  if (count <= 8) {
    int s = 0;
    for (int i = 1; i < count; ++i)
      if (first_rows[i] <= row) s = i;
    return s;
  }
  int lo = 0, hi = count - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (first_rows[mid] <= row)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

}  // namespace trevik::models::gemma4
