// Expansion of a range of rows of a block-quantized matrix into dense fp16 rows, for the prompt
// path's half-precision products. Failures are logged and end the process.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

using H16 = __half;

// Rows row0 .. row0 + nrows - 1 of ncols values each into out (nrows x ncols, dense). The IQ
// formats, Q2_K, IQ1_S, MXFP4 and MXFP8 go to the IQ expander, the others to `dequant`.
void dequant_rows(int32_t type, const void* weights, int64_t row0, int64_t nrows, int64_t ncols, H16* out,
                  cudaStream_t stream);
// The same for Q4_0, Q5_0, Q5_1, Q8_0, Q3_K .. Q6_K, IQ4_NL, IQ4_XS and Q2_0.
void dequant(int32_t type, const void* weights, int64_t row0, int64_t nrows, int64_t ncols, H16* out,
             cudaStream_t stream);

}  // namespace trevik::kernels
