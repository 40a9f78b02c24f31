// The CPU encoder's products and its row fan-out. Every product computes
// C = A * B^T: A is M rows of K floats, B is N rows of K values (one row per
// output column), C is M rows of N floats, all row-major and contiguous.
//
// There is no pool: each step starts its threads and joins them before it
// returns. Allocation failures throw std::bad_alloc on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace trevik::kernels::cpu {
class CpuidReader;
}

namespace trevik::vision {

// Calls fn once per part of [0, n) split over at most `threads` threads; on
// the calling thread alone when min(threads, n) is 1 or less.
void parallel_for(int threads, int64_t n, const std::function<void(int64_t, int64_t)>& fn);

void matmul_f32(const float* A, const float* B, float* C, int64_t M, int64_t N, int64_t K, int threads);
// C = round_to_bf16(A) * W^T with W in bf16 bits.
void matmul_bf16(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K, int threads);
// bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000.
void round_to_bf16(const float* source, float* destination, int64_t count);

// AVX-512 F, DQ, CD, BW, VL and BF16 with the operating system's ZMM state;
// computed once per process.
bool cpu_has_avx512_bf16();
bool probe_avx512_bf16(const kernels::cpu::CpuidReader& r);

// ---- the pieces, for tests and benchmarks ---------------------------------

// The work split of a float or widened-bf16 product.
struct MatmulPlan {
  int64_t kb = 1;          // column groups worked together
  int64_t groups = 0;      // ceil(N / 4)
  int64_t row_blocks = 0;  // ceil(M / 48)
  bool row_split = false;  // parts over row blocks (else over column groups)
  int64_t parts = 1;
};
MatmulPlan matmul_plan(int64_t M, int64_t N, int64_t K, int threads);

// The tile builds: eight fmaf lanes in portable code, or AVX2 with FMA. Both
// give the same bits.
enum class TileLevel { portable, avx2 };
TileLevel tile_level();  // the build this processor runs
void matmul_f32_tiles(TileLevel level, const float* A, const float* B, float* C, int64_t M, int64_t N,
                      int64_t K, int threads);
void matmul_bf16_tiles(TileLevel level, const float* A, const uint16_t* W, float* C, int64_t M, int64_t N,
                       int64_t K, int threads);

// The AVX-512 BF16 path: the real build (only where cpu_has_avx512_bf16) and
// the same source over a portable model of its instructions.
void matmul_bf16_avx512(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K,
                        int threads);
void matmul_bf16_avx512_model(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K,
                              int threads);

}  // namespace trevik::vision
