// The NVFP4 prompt experts' 4-bit activation quantizers, one build per width fp4_builds.h lists.
#include <trevik/kernels/launch.h>

#include "prefill/lowp/fp4_builds/fp4_builds.h"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_layout.h"
#include "prefill/lowp/fp4_quantize.cuh"

namespace trevik::prefill::fp4 {

namespace {

using namespace lowp;

// One warp per row, eight rows per 256-thread block. RowLayout: token rows (no expert tables);
// otherwise expert-grouped rows into token tiles.
template <int N, bool RowLayout, bool TwoTerms, class T>
__device__ void quantize_rows(const T* source, const int* row_list, const int* row_offsets, const int* padded,
                              int experts, uint8_t* destination, float* row_scales, int columns, int64_t ld,
                              int64_t rows) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 8 + static_cast<int64_t>(threadIdx.x >> 5);
  if (i >= rows) return;
  const T* src = source + (row_list ? static_cast<int64_t>(row_list[i]) : i) * ld;
  int64_t r = i;  // destination row
  if constexpr (!RowLayout) {
    int lo = 0, hi = experts;  // the expert e with off[e] <= i < off[e + 1]
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (row_offsets[mid] <= i) lo = mid; else hi = mid;
    }
    r = padded[lo] + (i - row_offsets[lo]);
  }
  quantize_row<N, RowLayout, TwoTerms>(src, r, columns, rows, destination, row_scales);
}

template <int N, bool RowLayout, bool TwoTerms, class T>
__global__ void quantize_kernel(const T* source, const int* row_list, const int* row_offsets, const int* padded,
                                int experts, uint8_t* destination, float* row_scales, int columns, int64_t ld,
                                int64_t rows) {
  quantize_rows<N, RowLayout, TwoTerms, T>(source, row_list, row_offsets, padded, experts, destination, row_scales,
                                           columns, ld, rows);
}

template <int N>
__global__ void quantize_f16_kernel(const uint16_t* source, const int* row_offsets, const int* padded, int experts,
                                    uint8_t* destination, float* row_scales, int columns, int64_t ld, int64_t rows) {
  // The two-term token-tile quantizer with fp16 sources: the same body.
  quantize_rows<N, false, true, unsigned short>(reinterpret_cast<const unsigned short*>(source), nullptr,
                                                  row_offsets, padded, experts, destination, row_scales, columns,
                                                  ld, rows);
}

}  // namespace

template <int N, bool RowLayout, bool TwoTerms, class T>
cudaError_t quantize_build(const kernels::LaunchShape& shape, const T* source, const int* row_list,
                           const int* row_offsets, const int* padded, int experts, uint8_t* destination,
                           float* row_scales, int columns, int64_t ld, int64_t rows) {
  return kernels::launch(shape, quantize_kernel<N, RowLayout, TwoTerms, T>, source, row_list, row_offsets, padded,
                         experts, destination, row_scales, columns, ld, rows);
}

template <int N>
cudaError_t quantize_f16_build(const kernels::LaunchShape& shape, const uint16_t* source, const int* row_offsets,
                               const int* padded, int experts, uint8_t* destination, float* row_scales, int columns,
                               int64_t ld, int64_t rows) {
  return kernels::launch(shape, quantize_f16_kernel<N>, source, row_offsets, padded, experts, destination,
                         row_scales, columns, ld, rows);
}

TREVIK_FP4_QUANTIZE_INSTANCES

}  // namespace trevik::prefill::fp4
