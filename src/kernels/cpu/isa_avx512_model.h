#pragma once

// The EXL3 and FP4 AVX-512 row kernels built over a portable form of their
// 512-bit instructions: they run on any AVX2 processor and must give the
// bits of the real AVX-512 builds. For tests.

#include <cstddef>
#include <cstdint>

#include "kernels/cpu/exl3.h"
#include "kernels/cpu/int8_blocks.h"
#include "kernels/cpu/fp4.h"

namespace trevik::kernels::cpu::avx512_model {

void exl3_rows(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
               float* const* outputs, int row_begin, int row_end);
void nvfp4_rows(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                int n_cols, float* const* outs, int row_begin, int row_end);
void nvfp4_gate_up(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,
                   float up_scale, const GateUpParams* params, const void* const* acts, int n_cols,
                   float* const* outs, int row_begin, int row_end);
void mxfp4_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                float* const* outs, int row_begin, int row_end);
void mxfp4_gate_up(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                   const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                   int row_begin, int row_end);
// The Q2_0 rows of the AVX-512 build, and the Q2_0 groups of the AVX-VNNI build (its
// 256-bit byte dot-accumulate in a portable form).
void q2_0_rows(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
               int n_act, float* const* outs, int start, int end);
void q2_0_groups_vnni(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                      int n_act, float* const* outs, int start, int end);
namespace nvfp4_avx512 {
std::size_t last_pack_bytes();
}
namespace mxfp4_avx512 {
std::size_t last_pack_bytes();
}

}  // namespace trevik::kernels::cpu::avx512_model
