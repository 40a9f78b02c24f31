#pragma once

// Reference (plain scalar) conversions of the CPU block formats. They define
// each format exactly; the kernels decode blocks themselves.

#include <cstdint>

namespace trevik::kernels::cpu::reference {

// to_float(blocks, out, n) / from_float(in, blocks, n); n is a count of
// values, and only its whole blocks are converted.
void q5_0_to_float(const void* blocks, float* out, std::int64_t n);
void q5_0_from_float(const float* in, void* blocks, std::int64_t n);
void q5_1_to_float(const void* blocks, float* out, std::int64_t n);
void q5_1_from_float(const float* in, void* blocks, std::int64_t n);
void q8_0_to_float(const void* blocks, float* out, std::int64_t n);
void q8_0_from_float(const float* in, void* blocks, std::int64_t n);
void q8_1_from_float(const float* in, void* blocks, std::int64_t n);
void q2_K_to_float(const void* blocks, float* out, std::int64_t n);
void q2_K_from_float(const float* in, void* blocks, std::int64_t n);
void q3_K_to_float(const void* blocks, float* out, std::int64_t n);
void q3_K_from_float(const float* in, void* blocks, std::int64_t n);
void q4_K_to_float(const void* blocks, float* out, std::int64_t n);
void q4_K_from_float(const float* in, void* blocks, std::int64_t n);
void q5_K_to_float(const void* blocks, float* out, std::int64_t n);
void q5_K_from_float(const float* in, void* blocks, std::int64_t n);
void q6_K_to_float(const void* blocks, float* out, std::int64_t n);
void q6_K_from_float(const float* in, void* blocks, std::int64_t n);
void q8_K_from_float(const float* in, void* blocks, std::int64_t n);
void mxfp4_to_float(const void* blocks, float* out, std::int64_t n);
void mxfp4_from_float(const float* in, void* blocks, std::int64_t n);
void nvfp4_to_float(const void* blocks, float* out, std::int64_t n);
void nvfp4_from_float(const float* in, void* blocks, std::int64_t n);
void q2_0_to_float(const void* blocks, float* out, std::int64_t n);
void q2_0_from_float(const float* in, void* blocks, std::int64_t n);
void mxfp8_to_float(const void* blocks, float* out, std::int64_t n);
void mxfp8_from_float(const float* in, void* blocks, std::int64_t n);
// F8_E4M3 matrices: one E4M3 code a value (the matrix's tensor scale is applied by the reader).
void f8_e4m3_to_float(const void* codes, float* out, std::int64_t n);
void f8_e4m3_from_float(const float* in, void* codes, std::int64_t n);
// NVFP4 planes of a rows x cols matrix (rows in 128s, cols in 64s): the E2M1 codes row by row
// (low nibble first), then the E4M3 scale of every 16 values in the swizzled scale plane.
void nvfp4_planes_to_float(const void* planes, std::int64_t rows, std::int64_t cols, float* out);
void nvfp4_planes_from_float(const float* in, std::int64_t rows, std::int64_t cols, void* planes);

// Scale searches of the K-quant quantizers. codes receives n codes.
// search_scale_min: x ~ s x code + m with codes 0..nmax and m <= 0; returns s
// and stores -m in *out_min.
float search_scale_min(int n, int nmax, const float* x, const float* w, std::uint8_t* codes,
                       float* out_min, float rmin, float rdelta, int nstep, bool absolute_error);
// Symmetric searches: codes -nmax..nmax-1 stored as code + nmax.
float refine_symmetric_scale(int n, int nmax, const float* x, std::int8_t* codes);
float search_symmetric_scale(int n, int nmax, const float* x, std::int8_t* codes);

// The doubled E2M1 table shared by NVFP4 and MXFP4 (bit 3 is the sign).
inline constexpr std::int8_t fp4_values[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

}  // namespace trevik::kernels::cpu::reference
