// The row kernels of the native products: a block of four warps computes `Rows` consecutive
// rows for `NC` columns. Thread t of the 128 takes weight blocks t / L, t / L + 128 / L, ... of
// each row and unit t mod L of them; warps 1 to 3 hand their per-lane sums to warp 0, whose lane
// l adds them in warp order: s(l) = ((acc(l) + p1(l)) + p2(l)) + p3(l). The lanes' sums then meet
// pairwise across lane bit 4, 3, 2, 1, 0 in that order: s(l) + s(l ^ 16), then those sums across
// bit 3, and so on. Every output has this fixed order, so a column's result does not depend on
// the other columns of the launch or on the row count per block.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/block_shapes.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/lane_scatter.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

// A block format whose units are the shared unit dots (K-quants, Q2_0, Q8_0, IQ4_XS).
template <int T>
struct DotTraits {
  static constexpr int V = block_values(T);
  static constexpr int B = block_bytes_of(T);
  static constexpr int L = block_units(T);
  template <int N>
  __device__ __forceinline__ static void unit(const uint8_t* blk, int p, const Q81Block* const* cols,
                                              float* acc) {
    unit_dot<T, N>(blk, p, cols, acc, lattice<T>());
  }
};

// The 32-value 4- and 5-bit formats Q4_0 (2), Q5_0 (6) and IQ4_NL (20): two threads share a
// block, thread p taking qs bytes 8p .. 8p + 7 (values 8p .. 8p + 7 and 16 + 8p .. 23 + 8p). The
// offsets of Q4_0 and Q5_0 are applied through the activation block's stored sum s.
template <int T>
struct SmallTraits {
  static constexpr int V = 32;
  static constexpr int B = T == 6 ? 22 : 18;
  static constexpr int L = 2;
  template <int N>
  __device__ __forceinline__ static void unit(const uint8_t* blk, int p, const Q81Block* const* cols,
                                              float* acc) {
    using namespace block_dot_detail;
    const uint8_t* qs = blk + (T == 6 ? 6 : 2);
    uint32_t lo[2], hi[2];
    for (int w = 0; w < 2; ++w) {
      const uint32_t q = ld32(qs + 8 * p + 4 * w);
      lo[w] = q & 0x0f0f0f0fu;
      hi[w] = (q >> 4) & 0x0f0f0f0fu;
      if constexpr (T == 6) {
        const uint32_t qh = ld32(blk + 2);
        lo[w] |= bits_to_ones((qh >> (8 * p + 4 * w)) & 15u) << 4;
        hi[w] |= bits_to_ones((qh >> (16 + 8 * p + 4 * w)) & 15u) << 4;
      } else if constexpr (T == 20) {
        lo[w] = iq4nl_values(lo[w]);
        hi[w] = iq4nl_values(hi[w]);
      }
    }
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Q81Block* b = cols[c];
      int sum = 0;
      for (int w = 0; w < 2; ++w) {
        sum = dp4a(lo[w], q8w(b, 2 * p + w), sum);
        sum = dp4a(hi[w], q8w(b, 4 + 2 * p + w), sum);
      }
      const float dx = q8d(b);
      if constexpr (T == 20) {
        acc[c] = __fmaf_rn(d * dx, static_cast<float>(sum), acc[c]);
      } else {
        const float sx = half_bits_to_float(b->s);
        const float offset = (T == 2 ? 4.0f : 8.0f) * sx;
        acc[c] = __fmaf_rn(d, __fmaf_rn(dx, static_cast<float>(sum), -offset), acc[c]);
      }
    }
  }
};

// The weight words of a thread's first blocks, kept when the body loads them before the
// grid-dependency wait (Tr::Words); nothing otherwise.
template <class Tr, bool PreWait>
struct PreWords {
  using type = char;
};
template <class Tr>
struct PreWords<Tr, true> {
  using type = typename Tr::Words;
};

// Rows r0 .. r0 + Rows - 1 (those below n_out) of NC columns; x and y point at the first column.
// With a row list, output row r reads weight row row_list[r]; with a gate logit g, each result
// is multiplied by 1 / (1 + e^-g). With PreWait the body loads its first three blocks' weights
// (Tr::load; Tr::dot uses them), signals its dependents and waits for the preceding grid.
template <class Tr, int NC, int Rows, bool PreWait = false>
__device__ __forceinline__ void mmvq_multi_body(const uint8_t* weights, const Q81Block* x, float* y, int n_in,
                                                int n_out, int r0, const int* row_list = nullptr,
                                                const float* gate_logit = nullptr) {
  __shared__ float partial[3][NC][Rows][32];
  const int lane = static_cast<int>(threadIdx.x), warp = static_cast<int>(threadIdx.y);
  const int t = 32 * warp + lane;
  const int nb = n_in / Tr::V;
  const int64_t col_blocks = n_in / 32;
  float acc[Rows][NC];
  for (int i = 0; i < Rows; ++i)
    for (int c = 0; c < NC; ++c) acc[i][c] = 0.0f;
  const int p = t % Tr::L;
  [[maybe_unused]] typename PreWords<Tr, PreWait>::type pre[PreWait ? 3 : 1][Rows];
  if constexpr (PreWait) {
    for (int j = 0; j < 3; ++j) {
      const int b = t / Tr::L + j * (128 / Tr::L);
      for (int i = 0; i < Rows; ++i) {
        if (b >= nb || r0 + i >= n_out) break;
        const int64_t row = row_list ? static_cast<int64_t>(row_list[r0 + i]) : r0 + i;
        pre[j][i] = Tr::load(weights + (row * nb + b) * Tr::B, p);
      }
    }
    launch_dependents();
    grid_dependency_wait();
  }
  int j = 0;
  for (int b = t / Tr::L; b < nb; b += 128 / Tr::L, ++j) {
    const Q81Block* cols[NC];
    for (int c = 0; c < NC; ++c) cols[c] = x + c * col_blocks + static_cast<int64_t>(b) * (Tr::V / 32);
    for (int i = 0; i < Rows; ++i) {
      if (r0 + i >= n_out) break;
      const int64_t row = row_list ? static_cast<int64_t>(row_list[r0 + i]) : r0 + i;
      const uint8_t* blk = weights + (row * nb + b) * Tr::B;
      if constexpr (PreWait) {
        if (j < 3) {
          Tr::template dot<NC>(pre[j][i], p, cols, acc[i]);
          continue;
        }
      }
      Tr::template unit<NC>(blk, p, cols, acc[i]);
    }
  }
  if (warp > 0)
    for (int c = 0; c < NC; ++c)
      for (int i = 0; i < Rows; ++i) partial[warp - 1][c][i][lane] = acc[i][c];
  __syncthreads();
  if (warp != 0) return;
  float gate = 1.0f;
  if (gate_logit) gate = fast_div(1.0f, ftz_add(1.0f, fast_exp2(ftz_mul(-*gate_logit, 1.4426950408889634f))));
  float v[NC * Rows];  // output k: column k / Rows, row r0 + k % Rows
  for (int c = 0; c < NC; ++c)
    for (int i = 0; i < Rows; ++i) {
      float s = acc[i][c];
      for (int w = 0; w < 3; ++w) s += partial[w][c][i][lane];
      v[c * Rows + i] = s;
    }
  const float total = lane_scatter<32, NC * Rows>(v, static_cast<unsigned>(lane));
  const int k = lane_scatter_index<32, NC * Rows>(static_cast<unsigned>(lane));
  const int c = k / Rows, i = k % Rows;
  if (lane_scatter_stores<32, NC * Rows>(static_cast<unsigned>(lane)) && r0 + i < n_out)
    y[static_cast<int64_t>(c) * n_out + r0 + i] = gate_logit ? ftz_mul(total, gate) : total;
}

namespace {

// 2 .. 8 columns, `Rows` rows per block; waits for the preceding grid before reading.
template <class Tr, int NC, int Warps, int Rows>
__global__ void __launch_bounds__(32 * Warps, 4)
    native_mmvq_multi_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  static_assert(Warps == 4, "the row kernels run four warps");
  grid_dependency_wait();
  mmvq_multi_body<Tr, NC, Rows>(weights, x, y, n_in, n_out, Rows * static_cast<int>(blockIdx.x));
}

// One column, four rows or one row per block; started plainly, after its predecessor.
template <class Tr, bool FourRows>
__global__ void __launch_bounds__(128, 1)
    native_small_mmvq_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  constexpr int rows = FourRows ? 4 : 1;
  mmvq_multi_body<Tr, 1, rows>(weights, x, y, n_in, n_out, rows * static_cast<int>(blockIdx.x));
}

// Eight columns per grid row y (columns 8y .. 8y + 7), `Rows` rows per block.
template <class Tr, int Rows>
__global__ void __launch_bounds__(128, 4)
    native_mmvq_tiles_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  grid_dependency_wait();
  const int64_t c0 = 8 * static_cast<int64_t>(blockIdx.y);
  mmvq_multi_body<Tr, 8, Rows>(weights, x + c0 * (n_in / 32), y + c0 * n_out, n_in, n_out,
                               Rows * static_cast<int>(blockIdx.x));
}

}  // namespace

// Checks of the per-type launchers, in their order: n_in and ncols, n_out, the three pointers,
// the stream.
void check_launcher_args(const void* w, const void* x, const void* y, int32_t n_in, int32_t n_out,
                         int32_t ncols, int32_t values_per_block, cudaStream_t stream);
void check_pointer(const void* p);
void check_n_out(int32_t n_out);
void check_stream(cudaStream_t stream);

}  // namespace trevik::kernels
