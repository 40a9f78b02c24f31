// The kernel builds of the split and segmented decode windows: one source per gate row width B
// (8: width 2048, 10: width 2560, 20: width 5120) for the gates and the recurrence without
// clusters, and one for the per-segment kernels and the separate norm. The callers
// (dec_gdn_split.cu) check the arguments and the launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels::gdn {

// The gates of `n` rows into `gates` (the g rows, then the beta rows) on `grid` blocks.
template <int B>
void split_gates(const DecRecArgs& a, int n, float* gates, dim3 grid, cudaStream_t stream);

// The recurrence without clusters over one sequence's `n` rows, the build of the rows bucket
// `rows` (2, 4, 8 or 16), leaving the un-normalised output in pre_norm.
template <int B>
void split_rec(const DecRecArgs& a, int n, int rows, dim3 grid, cudaStream_t stream);

// The instances of gate rows of B (8 in split_2048.cu, 10 in split_2560.cu, 20 in split_5120.cu).
// The builds and the left-out stub instantiate this one list.
#define TREVIK_GDN_SPLIT_INSTANCES(B)                                               \
  template void split_gates<B>(const DecRecArgs&, int, float*, dim3, cudaStream_t); \
  template void split_rec<B>(const DecRecArgs&, int, int, dim3, cudaStream_t);

// The per-segment convolution and recurrence (dec_gdn_rec_seg_split's table, destinations and
// gates) of the rows bucket `rows`, over `entries` segments.
void split_seg(const DecRecArgs& a, int rows, int entries, const SegRow* table, uint64_t layer_offset,
               const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset, const float* gates, int total_rows,
               cudaStream_t stream);

// The norm of `n` rows' pre_norm into the outputs.
void split_norm(const DecRecArgs& a, int n, cudaStream_t stream);

}  // namespace trevik::kernels::gdn
