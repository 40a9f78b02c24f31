// The fused decode window's kernel builds, one source per gate row width B (8: width 2048, 10:
// width 2560, 20: width 5120). Each launches the build for the given rows bucket (2, 4, 8 or 16
// rows) on `grid` clusters' blocks of the window's threads; the caller checks the arguments and
// the launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels::gdn {

// The window over one sequence's `n` rows.
template <int B>
void window_rec(const DecRecArgs& a, int n, int rows, dim3 grid, cudaStream_t stream);

// The per-segment window (dec_gdn_rec_seg's table and destinations).
template <int B>
void window_seg(const DecRecArgs& a, int rows, dim3 grid, cudaStream_t stream, const SegRow* table,
                uint64_t layer_offset, const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset);

// The instances of gate rows of B (8 in window_2048.cu, 10 in window_2560.cu, 20 in window_5120.cu).
// The builds and the left-out stub instantiate this one list.
#define TREVIK_GDN_WINDOW_INSTANCES(B)                                                             \
  template void window_rec<B>(const DecRecArgs&, int, int, dim3, cudaStream_t);                    \
  template void window_seg<B>(const DecRecArgs&, int, dim3, cudaStream_t, const SegRow*, uint64_t, \
                              const SegDst*, uint64_t, uint64_t);

// The tree window of 17 to 32 rows at width 5120 (its shared memory above the static limit is
// opted into on the first call).
void window_tree32(const DecRecArgs& a, int n, dim3 grid, cudaStream_t stream);

}  // namespace trevik::kernels::gdn
