// Q8_0 products. Every path sums one output in the same order (thread t takes blocks t / 4 + 32j,
// piece t mod 4; warps added in order; lane butterfly), so a column gives the same bits alone or
// among up to eight.
#include <atomic>
#include <stdexcept>
#include <utility>

#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_launch.h"
#include "kernels/mmvq/q80_row_groups.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels {
namespace {

using Q80 = DotTraits<8>;

// Q8_0 units in two steps, so that a thread's first blocks can be loaded before the
// grid-dependency wait: the words and scale of unit p of a block, then their dot with the
// columns (the shared unit dot's arithmetic). Weights come through the read-only path, or with
// the evict-first hint when Streaming, so that a matrix read once does not displace cached data.
template <bool Streaming>
struct Q80Units {
  static constexpr int V = 32;
  static constexpr int B = 34;
  static constexpr int L = 4;
  struct Words {
    uint32_t w0, w1;
    float d;
  };
  __device__ __forceinline__ static uint32_t half_at(const unsigned short* h, int i) {
    if constexpr (Streaming)
      return __ldcs(h + i);
    else
      return __ldg(h + i);
  }
  __device__ __forceinline__ static Words load(const uint8_t* blk, int p) {
    const auto* h = reinterpret_cast<const unsigned short*>(blk);
    Words w;
    w.w0 = half_at(h, 1 + 4 * p) | (half_at(h, 2 + 4 * p) << 16);
    w.w1 = half_at(h, 3 + 4 * p) | (half_at(h, 4 + 4 * p) << 16);
    w.d = block_dot_detail::half_bits_to_float(static_cast<uint16_t>(half_at(h, 0)));
    return w;
  }
  template <int N>
  __device__ __forceinline__ static void dot(const Words& w, int p, const Q81Block* const* cols, float* acc) {
    using namespace block_dot_detail;
    for (int c = 0; c < N; ++c) {
      const Q81Block* b = cols[c];
      const int dot = dp4a(w.w1, q8w(b, 2 * p + 1), dp4a(w.w0, q8w(b, 2 * p), 0));
      acc[c] = __fmaf_rn(w.d * q8d(b), static_cast<float>(dot), acc[c]);
    }
  }
  template <int N>
  __device__ __forceinline__ static void unit(const uint8_t* blk, int p, const Q81Block* const* cols,
                                              float* acc) {
    dot<N>(load(blk, p), p, cols, acc);
  }
};

// The kernels of one, four and (on the stand-in) 32 / NC rows a block: each thread loads its
// first three blocks' weights before the wait on the preceding grid.
template <int Rows, bool Streaming, int NC>
__global__ void __launch_bounds__(128, NC == 1 ? 1 : 8)
    native_small_q80_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  mmvq_multi_body<Q80Units<Streaming>, NC, Rows, true>(weights, x, y, n_in, n_out,
                                                       Rows * static_cast<int>(blockIdx.x));
}

template <int NC, bool Streaming = false>
void launch_small_q80(const uint8_t* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                      cudaStream_t stream, bool four_rows) {
  const dim3 block(32, 4, 1);
  if (four_rows)
    launch_dependent(dim3(row_blocks(n_out, 4)), block, 0, stream, native_small_q80_kernel<4, Streaming, NC>, w,
                     x, y, n_in, n_out);
  else
    launch_dependent(dim3(row_blocks(n_out, 1)), block, 0, stream, native_small_q80_kernel<1, Streaming, NC>, w,
                     x, y, n_in, n_out);
}

#if defined(TREVIK_FLAVOUR_HOST)
// The stand-in's grouping: NC columns take 32 / NC rows a block (32, 16, 10, 8, 6, 5, 4, 4), up
// to 32 outputs for one barrier and one lane reduction.
template <int NC>
void launch_grouped_q80(const uint8_t* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                        cudaStream_t stream) {
  constexpr int rows = 32 / NC;
  launch_dependent(dim3(row_blocks(n_out, rows)), dim3(32, 4, 1), 0, stream,
                   native_small_q80_kernel<rows, false, NC>, w, x, y, n_in, n_out);
}

// The instance for ncols (1 .. 8, checked by the caller).
template <int... NC>
void launch_grouped_q80(std::integer_sequence<int, NC...>, const uint8_t* w, const Q81Block* x, float* y,
                        int32_t n_in, int32_t n_out, int32_t ncols, cudaStream_t stream) {
  (void)((ncols == NC && (launch_grouped_q80<NC>(w, x, y, n_in, n_out, stream), true)) || ...);
}
#endif

// One matrix per head (blockIdx.y): weights, column and output offset per head.
template <bool FourRows>
__global__ void __launch_bounds__(128, 1)
    native_small_q80_heads_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  constexpr int rows = FourRows ? 4 : 1;
  const int64_t h = blockIdx.y;
  const int64_t col_blocks = n_in / 32;
  mmvq_multi_body<Q80Units<false>, 1, rows, true>(weights + h * n_out * col_blocks * 34, x + h * col_blocks,
                                                  y + h * n_out, n_in, n_out,
                                                  rows * static_cast<int>(blockIdx.x));
}

// 4 .. 8 columns on tensor cores: 8 warps, 16 rows and all columns per block. Warp w takes
// blocks w + 8k + 32j with one accumulator set per k; each block runs four m16n8k32 products,
// one per 8-value piece, so each result is the exact dot of one piece. Warp w, set k and piece
// s stand where lane 4 (b mod 8) + s of warp k of the one-row kernel stands, so the sums come
// out in the same order and the results agree bit for bit.
__global__ void __launch_bounds__(256, 1) native_q80_mma_kernel(const uint8_t* weights, const Q81Block* x,
                                                                float* y, int n_in, int n_out, int ncols) {
  using namespace block_dot_detail;
  __shared__ float s_part[128][33];
  const int lane = static_cast<int>(threadIdx.x) % 32, warp = static_cast<int>(threadIdx.x) / 32;
  const int g = lane / 4, t = lane % 4;
  const int nb = n_in / 32;
  const int64_t col_blocks = nb;
  const int r0 = 16 * static_cast<int>(blockIdx.x);
  const int rows[2] = {r0 + g < n_out ? r0 + g : n_out - 1, r0 + g + 8 < n_out ? r0 + g + 8 : n_out - 1};
  // Weight words and scales of block b of the two fragment rows.
  const auto weight_words = [&](int b, unsigned(&a_full)[4], float(&dw)[2]) {
    const uint8_t* w0 = weights + (static_cast<int64_t>(rows[0]) * nb + b) * 34;
    const uint8_t* w1 = weights + (static_cast<int64_t>(rows[1]) * nb + b) * 34;
    a_full[0] = ld32(w0 + 2 + 4 * t);
    a_full[1] = ld32(w1 + 2 + 4 * t);
    a_full[2] = ld32(w0 + 18 + 4 * t);
    a_full[3] = ld32(w1 + 18 + 4 * t);
    dw[0] = half_bits_to_float(static_cast<uint16_t>(ld16(w0)));
    dw[1] = half_bits_to_float(static_cast<uint16_t>(ld16(w1)));
  };
  // The warp's first three blocks (set 0, j = 0 .. 2) are weights: loaded before the wait.
  unsigned pre_a[3][4] = {};
  float pre_dw[3][2] = {};
  for (int j = 0; j < 3; ++j)
    if (warp + 32 * j < nb) weight_words(warp + 32 * j, pre_a[j], pre_dw[j]);
  launch_dependents();
  grid_dependency_wait();
  const int bcol = g < ncols ? g : ncols - 1;
  const int ccol[2] = {2 * t < ncols ? 2 * t : ncols - 1, 2 * t + 1 < ncols ? 2 * t + 1 : ncols - 1};
  float acc[4][4][4];  // [set k][piece s][element]
  for (int k = 0; k < 4; ++k)
    for (int s = 0; s < 4; ++s)
      for (int e = 0; e < 4; ++e) acc[k][s][e] = 0.0f;
  for (int j = 0;; ++j) {
    if (warp + 32 * j >= nb) break;
    for (int k = 0; k < 4; ++k) {
      const int b = warp + 8 * k + 32 * j;
      if (b >= nb) break;
      unsigned a_full[4];
      float dw[2];
      if (k == 0 && j < 3) {
        for (int i = 0; i < 4; ++i) a_full[i] = pre_a[j][i];
        dw[0] = pre_dw[j][0];
        dw[1] = pre_dw[j][1];
      } else {
        weight_words(b, a_full, dw);
      }
      const Q81Block* xb = x + bcol * col_blocks + b;
      const unsigned bf[2] = {g < ncols ? static_cast<unsigned>(q8w(xb, t)) : 0u,
                              g < ncols ? static_cast<unsigned>(q8w(xb, 4 + t)) : 0u};
      const float dx[2] = {q8d(x + ccol[0] * col_blocks + b), q8d(x + ccol[1] * col_blocks + b)};
      const float scale[4] = {dx[0] * dw[0], dx[1] * dw[0], dx[0] * dw[1], dx[1] * dw[1]};
      for (int s = 0; s < 4; ++s) {
        // Values 4t .. 4t + 3 lie in piece t / 2, values 16 + 4t .. in piece 2 + t / 2.
        const bool lo = t / 2 == s, hi = 2 + t / 2 == s;
        const unsigned a[4] = {lo ? a_full[0] : 0u, lo ? a_full[1] : 0u, hi ? a_full[2] : 0u,
                               hi ? a_full[3] : 0u};
        int d[4];
        const int zero[4] = {0, 0, 0, 0};
        mma_m16n8k32_s8s8_s32(d, a, bf, zero);
        for (int e = 0; e < 4; ++e)
          acc[k][s][e] = __fmaf_rn(scale[e], static_cast<float>(d[e]), acc[k][s][e]);
      }
    }
  }
  for (int s = 0; s < 4; ++s)
    for (int e = 0; e < 4; ++e) {
      const float v = ((acc[0][s][e] + acc[1][s][e]) + acc[2][s][e]) + acc[3][s][e];
      const int row = g + 8 * (e / 2), col = 2 * t + e % 2;
      s_part[col * 16 + row][4 * warp + s] = v;
    }
  __syncthreads();
  const int i = static_cast<int>(threadIdx.x);
  if (i >= 16 * ncols) return;
  float v[32];
  for (int l = 0; l < 32; ++l) v[l] = s_part[i][l];
  for (int half = 16; half >= 1; half /= 2)
    for (int l = 0; l < half; ++l) v[l] = v[l] + v[l + half];
  const int row = r0 + i % 16;
  if (row < n_out) y[static_cast<int64_t>(i / 16) * n_out + row] = v[0];
}

// Takes 4 .. 8 columns of at least 1024 values per row onto the tensor-core kernel when the
// card runs it: 7 or more columns, or 4 or more for 65536 rows and more.
bool try_q80_mma(const uint8_t* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                 cudaStream_t stream) {
  if (native_mma_sm_count() == 0) return false;
  if (!(ncols >= 7 || (n_out >= 65536 && ncols >= 4))) return false;
  launch_dependent(dim3(row_blocks(n_out, 16)), dim3(256), 0, stream, native_q80_mma_kernel, w, x, y, n_in,
                   n_out, ncols);
  return true;
}

}  // namespace

const void* q80_mma_kernel_handle() {
  return reinterpret_cast<const void*>(native_q80_mma_kernel);
}

void native_small_q80(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                      cudaStream_t stream) {
  check_launcher_args(w, x, y, n_in, n_out, 1, 32, stream);
  launch_small_q80<1, true>(static_cast<const uint8_t*>(w), x, y, n_in, n_out, stream, n_in < 1024);
  native_launch_check();
}

void native_small_q80_heads(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                            int32_t heads, cudaStream_t stream) {
  check_mmvq_args(n_in, 1, 32);
  check_n_out(n_out);
  if (heads < 1 || heads > 65535) throw std::invalid_argument("native MMVQ heads take 1..65535 matrices");
  check_pointer(w);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  const auto* wb = static_cast<const uint8_t*>(w);
  const dim3 block(32, 4, 1);
  if (n_in < 1024)
    launch_dependent(dim3(row_blocks(n_out, 4), static_cast<unsigned>(heads)), block, 0, stream,
                     native_small_q80_heads_kernel<true>, wb, x, y, n_in, n_out);
  else
    launch_dependent(dim3(row_blocks(n_out, 1), static_cast<unsigned>(heads)), block, 0, stream,
                     native_small_q80_heads_kernel<false>, wb, x, y, n_in, n_out);
  native_launch_check();
}

namespace {

#if defined(TREVIK_FLAVOUR_HOST)
std::atomic<bool> g_q80_rows_as_card{false};
#else
std::atomic<bool> g_q80_rows_as_card{true};
#endif

}  // namespace

bool q80_rows_as_card() {
  return g_q80_rows_as_card.load(std::memory_order_relaxed);
}

void set_q80_rows_as_card(bool card) {
  g_q80_rows_as_card.store(card, std::memory_order_relaxed);
}

void native_q8_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  check_launcher_args(w, x, y, n_in, n_out, ncols, 32, stream);
  const auto* wb = static_cast<const uint8_t*>(w);
#if defined(TREVIK_FLAVOUR_HOST)
  if (!q80_rows_as_card()) {
    launch_grouped_q80(std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8>(), wb, x, y, n_in, n_out, ncols, stream);
    native_launch_check();
    return;
  }
#endif
  const bool long_rows = n_in >= 1024;
  if (ncols == 1) {
    launch_small_q80<1>(wb, x, y, n_in, n_out, stream, !long_rows);
  } else if (ncols <= 3 && long_rows) {
    if (ncols == 2)
      launch_small_q80<2>(wb, x, y, n_in, n_out, stream, false);
    else
      launch_small_q80<3>(wb, x, y, n_in, n_out, stream, false);
  } else if (!(long_rows && try_q80_mma(wb, x, y, n_in, n_out, ncols, stream))) {
    launch_multi<Q80>(w, x, y, n_in, n_out, ncols, stream, long_rows);
  }
  native_launch_check();
}

}  // namespace trevik::kernels
