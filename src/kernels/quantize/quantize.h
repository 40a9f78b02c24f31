// Activation quantizers: float rows to Q8_0 and Q8_K blocks, the fused clamped-SwiGLU quantizer
// into MMQ q8_1 activation blocks, and the NVFP4 planes of FP8 or Q8_0 weight matrices.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// n values (a multiple of 32) to n / 32 Q8_0 blocks of 34 bytes.
void quantize_q8_0(const float* x, uint8_t* dst, int64_t n, cudaStream_t stream);
// The same rounded half away from zero, with each block's float32 scale also in scales[block].
void quantize_q8_0_scaled(const float* x, uint8_t* dst, float* scales, int64_t n, cudaStream_t stream);
// n values (a multiple of 256) to n / 256 Q8_K blocks of 292 bytes.
void quantize_q8_K(const float* x, uint8_t* dst, int64_t n, cudaStream_t stream);

// The scale-area layout of the MMQ q8_1 block a weight type's product reads: 0, 1 or 2; -1 for a
// type without one.
int mmq_q8_1_ds_layout(int32_t type);

// SwiGLU of `rows` rows of width ne00 into MMQ q8_1 blocks of width ne0 (a multiple of 128),
// the scale layout chosen by the consuming weight type. up null: each x row holds the gate
// values, then the up values. The six group-scale values give per-group gate, up and output
// multipliers (all zero: none). The exact form uses the accurate exponential and keeps
// subnormals; the other is its fast twin.
void launch_swiglu_clamped_quantize_exact(const float* x, const float* up, void* dst, int32_t type,
                                          int64_t ne00, int64_t ne0, int64_t rows, float limit,
                                          const uint8_t* const* scale_ptrs, const uint8_t* scale_base,
                                          uint64_t scale_stride, uint64_t scale_offset,
                                          const int32_t* group_bounds, int32_t group_count,
                                          cudaStream_t stream);
void launch_swiglu_clamped_quantize(const float* x, const float* up, void* dst, int32_t type, int64_t ne00,
                                    int64_t ne0, int64_t rows, float limit, const uint8_t* const* scale_ptrs,
                                    const uint8_t* scale_base, uint64_t scale_stride, uint64_t scale_offset,
                                    const int32_t* group_bounds, int32_t group_count, cudaStream_t stream);

namespace nvfp4p {

// Bytes of the NVFP4 planes of a rows x cols matrix.
inline int64_t planes_bytes(int64_t rows, int64_t cols) {
  return rows * cols * 9 / 16;
}

// The NVFP4 planes (codes, then swizzled E4M3 group scales) of a matrix of E4M3 values with one
// float per row, or of Q8_0 blocks; the global scale goes to the device float `global_scale`.
// rows a multiple of 128, cols a multiple of 64.
void from_f8(const uint8_t* values, const float* row_scales, int64_t rows, int64_t cols, uint8_t* out,
             float* global_scale, cudaStream_t stream);
void from_q8(const uint8_t* q8_0, int64_t rows, int64_t cols, uint8_t* out, float* global_scale,
             cudaStream_t stream);

// Byte of (row r, group g of 16 columns) in the scale plane of a matrix of `cols` columns.
__host__ __device__ inline int64_t scale_index(int64_t r, int64_t g, int64_t cols) {
  return ((r / 128) * (cols / 64) + g / 4) * 512 + (r % 32) * 16 + ((r / 32) % 4) * 4 + (g % 4);
}

}  // namespace nvfp4p

}  // namespace trevik::kernels
