// The row products' kernel builds: for each per-type launcher (Q2_0, Q3_K, Q4_K, Q5_K, Q4_0, Q5_0,
// IQ4_NL, IQ4_XS) the one- and multi-column launches, and the Q6_K products (one column, 2 .. 8
// columns by the staged or the multi-column kernel, the product over a list of rows, the tile
// launch). The launchers (mmvq_launch.h's run_row_launcher, q6_k.cu) check the calls.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {
struct block_q8_1;  // the 36-byte Q8_1 activation block
template <int T>
struct DotTraits;
template <int T>
struct SmallTraits;
}  // namespace trevik::kernels

namespace trevik::kernels::mmvq_rows {

// One column on the one-column kernel (a plain launch), or 2 .. 8 columns on the multi-column
// kernel (the dependent-launch rule), each in its one-row form from `threshold` values a row on.
// Built for the traits of the per-type launchers (TREVIK_MMVQ_ROW_TYPES).
template <class Tr>
void launch(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
            cudaStream_t stream, int32_t threshold);

#define TREVIK_MMVQ_ROW_TYPES(X) \
  X(DotTraits<42>)               \
  X(DotTraits<11>)               \
  X(DotTraits<12>)               \
  X(DotTraits<13>)               \
  X(DotTraits<23>)               \
  X(SmallTraits<2>)              \
  X(SmallTraits<6>)              \
  X(SmallTraits<20>)

// The instances. The build (rows_types.cu) and the left-out stub instantiate this one list.
#define TREVIK_MMVQ_ROW_INSTANCE(TR)                                                                        \
  template void launch<TR>(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t, \
                           int32_t);
#define TREVIK_MMVQ_ROW_INSTANCES TREVIK_MMVQ_ROW_TYPES(TREVIK_MMVQ_ROW_INSTANCE)

}  // namespace trevik::kernels::mmvq_rows

namespace trevik::kernels::q6k_build {

// The product of ncols columns (the arguments checked).
void product(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
             cudaStream_t stream);
// The product over the rows listed in `rows` (one column).
void rows(const void* w, const int32_t* rows, const block_q8_1* x, float* y, int32_t n_in, int32_t n_rows,
          cudaStream_t stream);
// The tile launch over `groups` groups of 8 columns.
void tiles(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t groups,
           cudaStream_t stream);

}  // namespace trevik::kernels::q6k_build
