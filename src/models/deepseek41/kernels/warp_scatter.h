// A warp's sums of P outputs over its 32 lanes in one reduce-scatter. Included by the family's
// kernel sources only.
#pragma once

#include <cuda_runtime.h>

namespace trevik::models::deepseek41::detail {

// The loops unrolled by nvcc, so that the outputs stay in registers (the host compiler decides
// for itself).
#if defined(__CUDACC__)
#define TREVIK_DS41_SCATTER_UNROLL _Pragma("unroll")
#else
#define TREVIK_DS41_SCATTER_UNROLL
#endif

// The sums over the warp's lanes of each lane's v[0 .. P - 1] (P a power of two up to 32): at
// each offset of the butterfly (16, 8, 4, 2, 1) a lane keeps half of its outputs, adding its
// partner's copy of them to its own, and hands the other half over; once one output is left, the
// remaining offsets sum it whole. Every output is added up in the same pairs as a butterfly of its
// own would add it (so to the same bits, on whichever lane), with P - 1 shuffles for the P
// outputs in place of five each. Output k ends on lanes k x 32 / P .. (k + 1) x 32 / P - 1; the
// lane's sum is returned (v is used up).
template <int P>
__device__ __forceinline__ float warp_scatter_sum(float (&v)[P]) {
  static_assert(P >= 1 && P <= 32 && (P & (P - 1)) == 0, "a warp scatters a power of two up to 32 outputs");
TREVIK_DS41_SCATTER_UNROLL
  for (int step = 0; step < 5; ++step) {
    const int o = 16 >> step;
    const int h = P >> (step + 1);  // outputs kept through this step (0: one left, summed whole)
    if (h == 0) {
      v[0] += __shfl_xor_sync(0xffffffffu, v[0], o);
      continue;
    }
    const bool upper = (threadIdx.x & o) != 0;
TREVIK_DS41_SCATTER_UNROLL
    for (int j = 0; j < h; ++j) {
      const float keep = upper ? v[h + j] : v[j];
      const float give = upper ? v[j] : v[h + j];
      v[j] = keep + __shfl_xor_sync(0xffffffffu, give, o);
    }
  }
  return v[0];
}

}  // namespace trevik::models::deepseek41::detail
