/*
 * Computes matrix products in which each output is the dot product of a row of the first operand
 * and a row of the second. A plan splits the work by column groups or row blocks, and each part
 * runs tiles of up to 48 by 4 outputs. For bf16 weights the AVX-512 path is taken when the
 * processor has it; otherwise the inputs are rounded to bf16, the weights widened to float, and
 * the float tiles used.
 */
#include "vision/cpu_matmul.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "vision/cpu_parts.h"
#include "vision/cpu_tiles.h"

namespace trevik::vision {

namespace kc = trevik::kernels::cpu;

// Splits [0, n) into contiguous ranges that are never empty when several parts run. For n = 10 and
// 4 threads they are 0-2, 2-5, 5-7 and 7-10. With n = 0, fn is still called once with an empty
// range.
void parallel_for(int threads, int64_t n, const std::function<void(int64_t, int64_t)>& fn) {
  const int64_t p = std::min<int64_t>(threads, n);
  if (p <= 1) {
    fn(0, n);
    return;
  }
  run_parts(p, [&](int64_t i) { fn(n * i / p, n * (i + 1) / p); });
}

void round_to_bf16(const float* source, float* destination, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, source + i, 4);
    // Rounds to nearest, ties to even, by adding just under half plus the lowest kept bit. The tie
    // 0x3F808000 falls to 0x3F800000, while 0x3F818000 rises to 0x3F820000.
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    std::memcpy(destination + i, &bits, 4);
  }
}

// The order matters: the highest leaf is checked before leaf 7 is read, and OSXSAVE before xgetbv,
// which faults without it. The register state must be enabled by the operating system as well as
// supported by the processor.
bool probe_avx512_bf16(const kc::CpuidReader& r) {
  if (r.cpuid(0, 0).eax < 7) return false;
  const uint32_t ecx1 = r.cpuid(1, 0).ecx;
  const uint32_t fma_osxsave_avx = (1u << 12) | (1u << 27) | (1u << 28);
  if ((ecx1 & fma_osxsave_avx) != fma_osxsave_avx) return false;
  if ((r.xgetbv0() & 0xE6u) != 0xE6u) return false;
  const kc::CpuidRegs l7 = r.cpuid(7, 0);
  if (l7.eax < 1) return false;
  const uint32_t ebx = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  if ((l7.ebx & ebx) != ebx) return false;
  return (r.cpuid(7, 1).eax & (1u << 5)) != 0;
}

bool cpu_has_avx512_bf16() {
  static const bool has = probe_avx512_bf16(kc::hardware_cpuid());
  return has;
}

TileLevel tile_level() {
  static const TileLevel level = kc::cpu_has_avx2() ? TileLevel::avx2 : TileLevel::portable;
  return level;
}

MatmulPlan matmul_plan(int64_t M, int64_t N, int64_t K, int threads) {
  MatmulPlan p;
  const int64_t T = threads < 1 ? 1 : threads;
  // Limits a chunk of second-operand rows to 262144 values, but keeps at least one group and at
  // most 8. K = 1152 gives 8, and K = 20000 gives 3.
  p.kb = std::clamp<int64_t>(K > 0 ? 262144 / (4 * K) : 8, 1, 8);
  p.groups = (N + 3) / 4;
  p.row_blocks = (M + 47) / 48;
  // Rows are split when there are too few column groups to occupy the threads. With M = 480, N = 8
  // and 4 threads, 2 groups lose to 10 row blocks.
  p.row_split = p.groups < T && p.groups < p.row_blocks;
  const int64_t units = p.row_split ? p.row_blocks : p.groups;
  p.parts = std::max<int64_t>(1, std::min<int64_t>(units, T));
  return p;
}

namespace {

tiles::TileRowsFn tile_fn(TileLevel level) {
  return level == TileLevel::avx2 ? tiles::tile_rows_f32_avx2 : tiles::tile_rows_f32_portable;
}

// Returns true when no product is left to run. A sum over K = 0 terms is zero, so C is still
// filled in that case.
bool empty_product(float* C, int64_t M, int64_t N, int64_t K) {
  if (M < 1 || N < 1 || K < 0) return true;
  if (K == 0) {
    std::fill(C, C + M * N, 0.0f);
    return true;
  }
  return false;
}

// The float product over B rows made available per chunk by `rows_of`:
// rows_of(part, g0, g1) returns the address of B row 4 * g0 for that chunk.
template <class RowsOf>
void split_product(tiles::TileRowsFn tile, const float* A, float* C, int64_t M, int64_t N, int64_t K,
                   const MatmulPlan& plan, const RowsOf& rows_of) {
  const int64_t units = plan.row_split ? plan.row_blocks : plan.groups;
  run_parts(plan.parts, [&](int64_t part) {
    const int64_t u0 = units * part / plan.parts, u1 = units * (part + 1) / plan.parts;
    const int64_t g_begin = plan.row_split ? 0 : u0, g_end = plan.row_split ? plan.groups : u1;
    const int64_t r_begin = plan.row_split ? u0 * 48 : 0, r_end = plan.row_split ? std::min(M, u1 * 48) : M;
    for (int64_t c0 = g_begin; c0 < g_end; c0 += plan.kb) {
      const int64_t c1 = std::min(g_end, c0 + plan.kb);
      // Fetched once per chunk, outside the row loop, so widened weights are reused for all the
      // part's row blocks.
      const float* chunk = rows_of(part, c0, c1);
      for (int64_t r = r_begin; r < r_end; r += 48) {
        const int64_t rows = std::min<int64_t>(48, r_end - r);
        for (int64_t g = c0; g < c1; ++g) {
          const int valid = static_cast<int>(std::min<int64_t>(4, N - g * 4));
          const float* b[4];
          // A short last group repeats its last real row to give the tile four readable pointers.
          // With N = 10, the third group uses rows 8, 9, 9, 9 and valid is 2.
          for (int i = 0; i < 4; ++i) b[i] = chunk + ((g - c0) * 4 + std::min(i, valid - 1)) * K;
          tile(A + r * K, K, rows, b, valid, K, C + r * N + g * 4, N);
        }
      }
    }
  });
}

}  // namespace

void matmul_f32_tiles(TileLevel level, const float* A, const float* B, float* C, int64_t M, int64_t N,
                      int64_t K, int threads) {
  if (empty_product(C, M, N, K)) return;
  const MatmulPlan plan = matmul_plan(M, N, K, threads);
  split_product(tile_fn(level), A, C, M, N, K, plan,
                [&](int64_t, int64_t c0, int64_t) { return B + c0 * 4 * K; });
}

void matmul_bf16_tiles(TileLevel level, const float* A, const uint16_t* W, float* C, int64_t M, int64_t N,
                       int64_t K, int threads) {
  if (empty_product(C, M, N, K)) return;
  const int T = threads < 1 ? 1 : threads;
  // Rounding A gives this path bf16 inputs, as in the AVX-512 product.
  std::vector<float> rounded(static_cast<size_t>(M * K));
  const int64_t elements = M * K;
  if (T >= 2 && elements >= 65536) {
    const int64_t parts = std::min<int64_t>((elements + 8191) / 8192, T);
    run_parts(parts, [&](int64_t i) {
      const int64_t e0 = elements * i / parts, e1 = elements * (i + 1) / parts;
      round_to_bf16(A + e0, rounded.data() + e0, e1 - e0);
    });
  } else {
    round_to_bf16(A, rounded.data(), elements);
  }
  const MatmulPlan plan = matmul_plan(M, N, K, threads);
  // Each part's widened weight rows, allocated here so that running out of
  // memory throws on the calling thread.
  const int64_t units = plan.row_split ? plan.row_blocks : plan.groups;
  std::vector<std::vector<float>> scratch(static_cast<size_t>(plan.parts));
  for (int64_t i = 0; i < plan.parts; ++i) {
    const int64_t part_groups =
        plan.row_split ? plan.groups : units * (i + 1) / plan.parts - units * i / plan.parts;
    scratch[i].resize(static_cast<size_t>(std::min(part_groups, plan.kb) * 4 * K));
  }
  split_product(tile_fn(level), rounded.data(), C, M, N, K, plan, [&](int64_t part, int64_t c0, int64_t c1) {
    float* s = scratch[part].data();
    const int64_t first_row = c0 * 4, end_row = std::min(N, c1 * 4);
    for (int64_t row = first_row; row < end_row; ++row) {
      const uint16_t* w = W + row * K;
      float* d = s + (row - first_row) * K;
      for (int64_t k = 0; k < K; ++k) {
        // A bf16 value is the upper half of a float, so the shift is exact: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        const uint32_t bits = static_cast<uint32_t>(w[k]) << 16;
        std::memcpy(d + k, &bits, 4);
      }
    }
    return static_cast<const float*>(s);
  });
}

void matmul_f32(const float* A, const float* B, float* C, int64_t M, int64_t N, int64_t K, int threads) {
  matmul_f32_tiles(tile_level(), A, B, C, M, N, K, threads);
}

void matmul_bf16(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K, int threads) {
  if (cpu_has_avx512_bf16()) {
    matmul_bf16_avx512(A, W, C, M, N, K, threads);
    return;
  }
  matmul_bf16_tiles(tile_level(), A, W, C, M, N, K, threads);
}

}  // namespace trevik::vision
