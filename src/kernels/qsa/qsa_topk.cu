#include "kernels/qsa/qsa_topk.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

constexpr unsigned kFull = 0xffffffffu;

// Exclusive prefix sum of v over the block's NT threads; `total` receives the sum.
template <int NT>
__device__ int block_exclusive_sum(int v, int* warp_totals, int& total) {
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  int incl = v;
  for (int d = 1; d < 32; d <<= 1) {
    const int y = __shfl_up_sync(kFull, incl, d);
    if (lane >= d) incl += y;
  }
  if (lane == 31) warp_totals[warp] = incl;
  __syncthreads();
  int before = 0;
  total = 0;
  for (int w = 0; w < NT / 32; ++w) {
    if (w < warp) before += warp_totals[w];
    total += warp_totals[w];
  }
  __syncthreads();
  return before + incl - v;
}

// The keys of one thread's blocks: kept in registers (Kept > 0) or re-read from the row.
template <int Kept>
struct RowKeys {
  uint32_t k[Kept > 0 ? Kept : 1];
  __device__ void load(const float* row, int64_t b0, int64_t b1) {
    if constexpr (Kept > 0)
      for (int i = 0; i < Kept; ++i) k[i] = b0 + i < b1 ? qsa_score_key(row[b0 + i]) : 0u;
  }
  __device__ uint32_t at(const float* row, int64_t b0, int64_t j) const {
    if constexpr (Kept > 0) {
      for (int i = 0; i < Kept; ++i)
        if (b0 + i == j) return k[i];
      return 0u;
    } else {
      (void)b0;
      return qsa_score_key(row[j]);
    }
  }
};

// The weighted radix select of one row by the block's NT threads; Tables histograms (one per warp
// or one shared), Kept keys per thread in registers (0: re-read each pass).
template <int NT, int Tables, int Kept>
__device__ void select_row(const float* row, const QsaStep st, int32_t* out) {
  __shared__ int hist[Tables * 256];
  __shared__ int warp_totals[NT / 32];
  __shared__ int s_digit, s_above;
  const int t = threadIdx.x;
  const int cells = st.cells, budget = st.budget;
  if (cells == budget) {
    for (int i = t; i < cells; i += NT) out[i] = i;
    return;
  }
  const int64_t wb = st.whole_blocks, n = wb + 1, per = (n + NT - 1) / NT;
  const int64_t b0 = t * per < n ? t * per : n, b1 = b0 + per < n ? b0 + per : n;
  const int open_w = cells - 4 * static_cast<int>(wb);
  auto weight = [&](int64_t j) { return j < wb ? 4 : open_w; };
  RowKeys<Kept> keys;
  keys.load(row, b0, b1);
  int* table = hist + (Tables > 1 ? (t >> 5) * 256 : 0);
  uint32_t prefix = 0, mask = 0;
  int above = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (int i = t; i < Tables * 256; i += NT) hist[i] = 0;
    __syncthreads();
    for (int64_t j = b0; j < b1; ++j) {
      const uint32_t k = keys.at(row, b0, j);
      if ((k & mask) == prefix && weight(j) > 0) atomicAdd(table + ((k >> shift) & 255u), weight(j));
    }
    __syncthreads();
    if constexpr (Tables > 1) {
      for (int d = t; d < 256; d += NT) {
        int sum = 0;
        for (int w = 0; w < Tables; ++w) sum += hist[w * 256 + d];
        hist[d] = sum;
      }
      __syncthreads();
    }
    if (t == 0) {
      int acc = above, digit = 0;
      for (int d = 255; d >= 0; --d) {
        if (acc + hist[d] >= budget) {
          digit = d;
          break;
        }
        acc += hist[d];
      }
      s_digit = digit;
      s_above = acc;
    }
    __syncthreads();
    above = s_above;
    prefix |= static_cast<uint32_t>(s_digit) << shift;
    mask |= 255u << shift;
    __syncthreads();
  }
  const uint32_t T = prefix;
  int a = 0, e = 0;
  for (int64_t j = b0; j < b1; ++j) {
    const uint32_t k = keys.at(row, b0, j);
    if (k > T) a += weight(j);
    if (k == T) e += weight(j);
  }
  int total;
  const int E = block_exclusive_sum<NT>(e, warp_totals, total);
  int q = budget - above - E;
  q = q < 0 ? 0 : q > e ? e : q;
  int at = block_exclusive_sum<NT>(a + q, warp_totals, total);
  for (int64_t j = b0; j < b1; ++j) {
    const uint32_t k = keys.at(row, b0, j);
    int take = 0;
    if (k > T) {
      take = weight(j);
    } else if (k == T && q > 0) {
      take = q < weight(j) ? q : weight(j);
      q -= take;
    }
    for (int c = 0; c < take; ++c) out[at++] = static_cast<int32_t>(4 * j + c);
  }
}

__global__ void block_topk_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                  int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<256, 1, 0>(scores + r * stride, steps[r], out + r * out_stride);
}

template <int Kept>
__global__ void block_topk_reg_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                      int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<1024, 32, Kept>(scores + r * stride, steps[r], out + r * out_stride);
}

__global__ void block_topk_wide_kernel(const float* scores, const QsaStep* steps, int64_t stride,
                                       int64_t out_stride, int32_t* out) {
  const int64_t r = blockIdx.x;
  select_row<1024, 32, 0>(scores + r * stride, steps[r], out + r * out_stride);
}

}  // namespace

void qsa_block_topk(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                    int64_t out_stride, const QsaShapes& shapes, int32_t* out, cudaStream_t stream,
                    int64_t n_blocks) {
  if (rows <= 0) return;
  const int64_t cap = shapes.top_k_cells + 3 < 32768 ? shapes.top_k_cells + 3 : 32768;
  if (shapes.cells_per_block != 4 || out_stride < cap)
    qsa_fail("qsa_block_topk: unsupported geometry or cap");
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.stream = stream;
  if (stride < 33793) {
    s.block = dim3(1024);
    launch(s, block_topk_reg_kernel<33>, scores, steps, stride, out_stride, out);
  } else if (n_blocks >= 1 && n_blocks <= 4607) {
    s.block = dim3(256);
    launch(s, block_topk_kernel, scores, steps, stride, out_stride, out);
  } else {
    s.block = dim3(1024);
    launch(s, block_topk_wide_kernel, scores, steps, stride, out_stride, out);
  }
  qsa_check_launch("%s: %s", "qsa_block_topk");
}

}  // namespace trevik::kernels
