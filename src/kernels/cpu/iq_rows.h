#pragma once

// CPU row products of the GGUF IQ weight types against Q8_K (or, for IQ4_NL,
// Q8_0) activation rows, and the Q8_K activation quantizers.
//
// Every row entry takes one weight matrix (row r at weights + r x row_stride),
// one activation address and one float output row per token, and writes the
// product of weight row r with token t at outputs[t][r] for every r in
// [row_start, row_end): the row index is absolute. The entries check nothing
// beyond what is said here; callers test the predicates first.

#include <cstddef>
#include <cstdint>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"

namespace trevik::kernels::cpu {

// GGUF's Q8_K activation block: d x qs[i] is value i; qs in -127..127.
struct BlockQ8K {
  float d;
  std::int8_t qs[256];
  std::int16_t bsums[16];
};
static_assert(sizeof(BlockQ8K) == 292, "Q8_K blocks are 292 bytes");

// Q8_K quantizers: n / 256 whole blocks (truncated); a NaN block gets a NaN
// scale with zero values and sums, an all-zero block a +0 scale.
void quantize_row_q8_K_avx2(const float* x, void* y, std::int64_t n);
void quantize_q8_K_avx512(const float* x, void* y, std::int64_t n);

// ---------------------------------------------------------------- AVX2 / AVX-VNNI

// Types 16, 17, 18, 21, 22 and 23.
bool iq256_serves(std::uint32_t type);
// Job rows: passes of 4 tokens while 7 or more remain (variant 0), the rest in one.
void iq256_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                const void* const* acts, int n_tokens, float* const* outputs, int row_start, int row_end);
// The same products through the block-row tiles (the split gate/up row callback).
void iq256_block_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                      const void* const* acts, int n_tokens, float* const* outputs, int row_start,
                      int row_end);
// silu(gate) x up with the up row up_offset bytes after its gate row.
void iq256_gu_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                   int n, const void* const* acts, int n_tokens, float* const* outputs, int row_start,
                   int row_end);

// IQ4_NL rows of 32 to 2048 weights against Q8_0 activation rows.
bool iq4nl256_row_ok(int n);
// Ends the process (exit code 1) with a message for a row length it cannot take.
void iq4nl256_down_rows(const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                        int n_tokens, float* const* outputs, int first_row, int end_row);

// IQ1_S (19) and IQ1_M (29).
bool is_iq1(int type);
void iq1_rows(int type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
              int n_tokens, float* const* outputs, int row_start, int row_end);

// Kernel variant (0 or 1) of IQ3_XXS, IQ3_S and IQ2_S for the calling thread
// in the AVX-VNNI build: 1 on Intel cores that are not Atom cores.
int cpu_core_variant();

// The pieces of cpu_core_variant, answered from any CPUID reader.
enum class CoreVariantMode : int { all_variant1 = 0, all_variant0 = 1, per_thread = 2 };
CoreVariantMode core_variant_mode(const CpuidReader& r);
struct CoreVariantThread {
  std::int32_t countdown = 0;
  std::uint8_t variant = 1;
};
int core_variant_step(CoreVariantMode mode, CoreVariantThread& thread, const CpuidReader& r);

// ---------------------------------------------------------------- AVX-512

// Types 16, 17, 18, 21, 22 and 29 (IQ1_S has its own entries).
bool iq512_serves(ggml_type type);
// Types 16, 17, 18, 21 and 22.
bool iq512_gu_serves(ggml_type type);
bool iq512_row_ok(int n_in);

void iq512_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n_in,
                const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end);
void iq1s512_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* act,
                  int n_tokens, float* const* outputs, int row_begin, int row_end);
void iq512_swiglu_rows(ggml_type type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                       int n_in, float gate_scale, float up_scale, bool use_scales, float limit,
                       const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                       int row_end);
void iq1s512_swiglu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                         float gate_scale, float up_scale, bool use_scales, float limit,
                         const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                         int row_end);
void iq512_gu_rows(ggml_type type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                   int n_in, const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                   int row_end);
void iq512_split_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n_in,
                      const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                      int row_end);

// Single-row dot products of the type-traits tables (one weight row, one
// activation row; the strides and the row count are ignored).
void iq2_xxs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                     std::size_t by, int nrc);
void iq2_xs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                    std::size_t by, int nrc);
void iq2_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq3_xxs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                     std::size_t by, int nrc);
void iq3_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq4_xs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                    std::size_t by, int nrc);
void iq4_nl_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                    std::size_t by, int nrc);
void iq1_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq1_m_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);

// The single-row products of the AVX-512 type-traits table: the plain
// 512-bit rows for one row and one token, which keep the arithmetic, and so
// the bits, of the functions above (IQ4_XS and IQ4_NL have none of their own
// there).
namespace avx512 {
void iq2_xxs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                     std::size_t by, int nrc);
void iq2_xs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                    std::size_t by, int nrc);
void iq2_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq3_xxs_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                     std::size_t by, int nrc);
void iq3_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq1_s_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
void iq1_m_vec_dot(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                   std::size_t by, int nrc);
}  // namespace avx512

// The two activation epilogues of the gate/up rows.
float silu_product(float g, float u);
float swiglu_epilogue(float g, float u, float gate_scale, float up_scale, bool use_scales, float limit);

}  // namespace trevik::kernels::cpu
