// The MXFP8 prompt experts' kernel builds: the block plan, the activation quantizers (float and
// half rows) and the grouped product in its four forms (token rows or sorted rows, gate/up pair or
// plain). moe_mxfp8.cu checks the calls.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "prefill/lowp/moe_mxfp8.h"

namespace trevik::prefill::mxfp8::build {

// The block offsets of `experts` experts by one block of `threads` threads.
cudaError_t plan(const int32_t* row_offsets, int experts, int32_t* blk_off, int threads, cudaStream_t stream);
// The codes and scales of `rows` rows of k values (T: float, or unsigned short for half bits).
template <class T>
cudaError_t quantize(const T* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                     cudaStream_t stream);
// The quantizer's instances. The build (mxfp8_kernels.cu) and the left-out stub instantiate this one
// list.
#define TREVIK_MXFP8_QUANTIZE_INSTANCES                                                                     \
  template cudaError_t quantize<float>(const float*, int64_t, int64_t, int64_t, uint8_t*, cudaStream_t);    \
  template cudaError_t quantize<unsigned short>(const unsigned short*, int64_t, int64_t, int64_t, uint8_t*, \
                                                cudaStream_t);
// Raises the product kernels' dynamic shared memory on the current device; false when refused.
bool optin();
// The grouped product of d (its shape checked).
cudaError_t gemm(const GemmDesc& d, cudaStream_t stream);

}  // namespace trevik::prefill::mxfp8::build
