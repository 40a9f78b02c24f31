// The MMQ tile kernel and its stream-k fix-up, templated over the weight type, the column-tile
// width J, the boundary-checked family and the per-expert pointer table; and the host launcher
// templates that pick the width, size the grid and queue both kernels. An instance file per
// weight type instantiates the entry and the preparation of its type.
#pragma once

#include <cuda_runtime.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdint>
#include <utility>

#include "platform/gpu/smem_raise.h"
#include "prefill/mmq/mmq_config.h"
#include "prefill/mmq/mmq_host.h"
#include "prefill/mmq/mmq_instances.h"
#include "prefill/mmq/mmq_loaders.cuh"

namespace trevik::prefill::mmq {

__host__ __device__ __forceinline__ uint32_t fd_div(uint32_t n, uint3 fd) {
  const uint32_t hi = static_cast<uint32_t>((static_cast<uint64_t>(n) * fd.x) >> 32);
  return (hi + n) >> fd.y;
}
__host__ __device__ __forceinline__ uint32_t fd_mod(uint32_t n, uint3 fd) {
  return n - fd_div(n, fd) * fd.z;
}

// The block's K range over the flattened work, each end lowered to a K-iteration boundary.
template <int kIter>
__host__ __device__ __forceinline__ int64_t stream_k_start(int64_t b, int64_t W, int64_t G, int64_t bpn) {
  const int64_t kbc = b * W / G;
  return kbc - (kbc % bpn) % kIter;
}

// The low and high halves of a packed half pair.
__device__ __forceinline__ float half_lo(int v) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(static_cast<uint32_t>(v) & 0xffffu)));
}
__device__ __forceinline__ float half_hi(int v) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(static_cast<uint32_t>(v) >> 16)));
}

// The dot products' flushing arithmetic. A card's .ftz instruction flushes its inputs and its
// result; on the host each flush costs a few instructions, so these take inputs that are flushed
// already (a scale flushed once by `flushed` before the loops that reuse it, an accumulator that
// only flushed results ever reached, the float of an integer, never subnormal) and flush the
// result alone: the same bits with two flushes an accumulation where there were seven.
__device__ __forceinline__ float flushed(float x) {
#if defined(TREVIK_PTX_DEVICE)
  return x;
#else
  return ::trevik::kernels::fast_host::ftz(x);
#endif
}
__device__ __forceinline__ float mul_of_flushed(float a, float b) {
#if defined(TREVIK_PTX_DEVICE)
  return ::trevik::kernels::ftz_mul(a, b);
#else
  return ::trevik::kernels::fast_host::ftz(a * b);
#endif
}
__device__ __forceinline__ float fma_of_flushed(float a, float b, float c) {
#if defined(TREVIK_PTX_DEVICE)
  return ::trevik::kernels::ftz_fma(a, b, c);
#else
  return ::trevik::kernels::fast_host::ftz(std::fmaf(a, b, c));
#endif
}

template <int type, int J, bool fallback, bool has_x_ptrs>
struct TileKernel {
  using T = TileType<type>;
  static constexpr int kIter = 256 / T::qk;
  static constexpr int kXW = x_row_width(x_tile_kind_of(type));
  static constexpr int kYInts = (36 * J + 255) / 256 * 256;
  static constexpr int kAcc = J / 2;

  struct Frame {
    int* ids;
    int* ytile;
    int* xtile;
  };

  // The activation scale of k-step s of column `col` and, for layout 1, its partial sum.
  static __device__ __forceinline__ void y_scale(const Frame& f, int col, int s, float& dB, float& sB) {
    const int head = f.ytile[col * 36 + (T::kYLayout == 2 ? 0 : s)];
    if constexpr (T::kYLayout == 0) {
      dB = __int_as_float(head);
      sB = 0.0f;
    } else if constexpr (T::kYLayout == 1) {
      dB = half_lo(head);
      sB = half_hi(head);
    } else {  // one half scale per 64 values
      dB = s < 2 ? half_lo(head) : half_hi(head);
      sB = 0.0f;
    }
  }

  // The dot products of one slice h (four k-steps of 32 values) into the accumulators.
  static __device__ __forceinline__ void dot_slice(const Frame& f, int h, float (&acc)[kAcc]) {
    using namespace ::trevik::kernels;
    const int w = threadIdx.y, lane = threadIdx.x, g = lane / 4, t4 = lane % 4;
    constexpr int kMinis = J < 48 ? 1 : 2;
    constexpr int kGroups = J < 48 ? J / 8 : J / 16;
    const int row_base = J < 48 ? 16 * w : 32 * (w / 2);
    for (int s = 0; s < 4; ++s) {
      const int u = 4 * h + s;  // the 32-value slot of the K iteration
      for (int m = 0; m < kMinis; ++m) {
        const int row0 = row_base + 16 * m;
        unsigned a[4];
        ldmatrix_x4(
            a, f.xtile + (row0 + lane % 8 + 8 * ((lane / 8) & 1)) * kXW + 32 * h + 8 * s + 4 * (lane / 16));
        const int* w0 = f.xtile + (row0 + g) * kXW + 64;
        const int* w1 = f.xtile + (row0 + g + 8) * kXW + 64;
        // Per row: kDot 0 scale; 1 scale, offset; 2 first and second 16-value scale; 3 d, dmin.
        float a0, b0, a1, b1;
        T::scales(w0, u, a0, b0);
        T::scales(w1, u, a1, b1);
        a0 = flushed(a0);
        b0 = flushed(b0);
        a1 = flushed(a1);
        b1 = flushed(b1);
        unsigned amin[4] = {0u, 0u, 0u, 0u};
        if constexpr (T::kDot == 3) {
          const uint32_t m0 = static_cast<uint32_t>(w0[u]), m1 = static_cast<uint32_t>(w1[u]);
          amin[0] = (m0 & 0xffu) * 0x01010101u;
          amin[1] = (m1 & 0xffu) * 0x01010101u;
          amin[2] = ((m0 >> 8) & 0xffu) * 0x01010101u;
          amin[3] = ((m1 >> 8) & 0xffu) * 0x01010101u;
        }
        const float dA[4] = {a0, a0, a1, a1}, eA[4] = {b0, b0, b1, b1};
        for (int gi = 0; gi < kGroups; ++gi) {
          const int grp = J < 48 ? gi : 2 * gi + w % 2;
          const int col = 8 * grp + g;
          const unsigned b[2] = {static_cast<unsigned>(f.ytile[col * 36 + 4 + 8 * s + t4]),
                                 static_cast<unsigned>(f.ytile[col * 36 + 8 + 8 * s + t4])};
          const int zero[4] = {0, 0, 0, 0};
          const int j0 = 8 * grp + 2 * t4;
          float dB0, sB0, dB1, sB1;
          y_scale(f, j0, s, dB0, sB0);
          y_scale(f, j0 + 1, s, dB1, sB1);
          dB0 = flushed(dB0);
          sB0 = flushed(sB0);
          dB1 = flushed(dB1);
          sB1 = flushed(sB1);
          const float dB[4] = {dB0, dB1, dB0, dB1}, sB[4] = {sB0, sB1, sB0, sB1};
          float* ac = acc + 4 * (m * kGroups + gi);
          if constexpr (T::kDot == 2) {
            // Two 16-value halves, each with its own weight scale.
            int lo[4], hi[4];
            const unsigned alo[2] = {a[0], a[1]}, ahi[2] = {a[2], a[3]};
            const unsigned blo[1] = {b[0]}, bhi[1] = {b[1]};
            mma_m16n8k16_s8s8_s32(lo, alo, blo, zero);
            mma_m16n8k16_s8s8_s32(hi, ahi, bhi, zero);
            for (int q = 0; q < 4; ++q) {
              ac[q] = fma_of_flushed(mul_of_flushed(static_cast<float>(lo[q]), dA[q]), dB[q], ac[q]);
              ac[q] = fma_of_flushed(mul_of_flushed(static_cast<float>(hi[q]), eA[q]), dB[q], ac[q]);
            }
            continue;
          }
          int c[4];
          mma_m16n8k32_s8s8_s32(c, a, b, zero);
          if constexpr (T::kDot == 3) {
            int cm[4];
            mma_m16n8k32_s8s8_s32(cm, amin, b, zero);
            for (int q = 0; q < 4; ++q) {
              ac[q] = fma_of_flushed(mul_of_flushed(static_cast<float>(c[q]), dA[q]), dB[q], ac[q]);
              ac[q] = fma_of_flushed(mul_of_flushed(static_cast<float>(-cm[q]), eA[q]), dB[q], ac[q]);
            }
          } else if constexpr (T::kDot == 1) {
            for (int q = 0; q < 4; ++q)
              ac[q] = fma_of_flushed(eA[q], sB[q],
                                     fma_of_flushed(mul_of_flushed(static_cast<float>(c[q]), dA[q]), dB[q], ac[q]));
          } else {
            for (int q = 0; q < 4; ++q)
              ac[q] = fma_of_flushed(mul_of_flushed(static_cast<float>(c[q]), dA[q]), dB[q], ac[q]);
          }
        }
      }
    }
  }

  // Tile row and column of accumulator n of this thread.
  static __device__ __forceinline__ void acc_position(int n, int& i, int& j) {
    const int w = threadIdx.y, lane = threadIdx.x;
    constexpr int kGroups = J < 48 ? J / 8 : J / 16;
    const int e = n % 4, gi = (n / 4) % kGroups, m = n / 4 / kGroups;
    const int row0 = (J < 48 ? 16 * w : 32 * (w / 2)) + 16 * m;
    const int grp = J < 48 ? gi : 2 * gi + w % 2;
    i = row0 + lane / 4 + 8 * (e >> 1);
    j = 8 * grp + 2 * (lane % 4) + (e & 1);
  }

  // One tile from kb0_start to kb0_stop; false when a grouped tile is empty (nothing done).
  static __device__ bool tile(const Frame& f, const char* x, const int* y, const int* ids_dst,
                              const int* bounds, float* dst, float* tmp_fixup, int64_t kbc, int kb0_start,
                              int kb0_stop, bool tail, int bpn, int rows, int columns_dst, int row_blocks,
                              int columns_y, int dst_stride, uint3 channel_ratio_fd, uint3 nchannels_y_fd,
                              int channel_blocks_x, int channel_stride_y, int channel_stride_dst,
                              uint3 sample_ratio_fd, uint3 nsamples_y_fd, int sample_stride_x,
                              int sample_stride_y, int sample_stride_dst, uint3 ntx_fd) {
    const int tid = threadIdx.y * 32 + threadIdx.x;
    uint32_t t = static_cast<uint32_t>(kbc / bpn);
    const int jt = static_cast<int>(fd_mod(t, ntx_fd));
    t = fd_div(t, ntx_fd);
    const int zt = static_cast<int>(fd_mod(t, nchannels_y_fd));
    t = fd_div(t, nchannels_y_fd);
    const int wt = static_cast<int>(fd_mod(t, nsamples_y_fd));
    const int it = static_cast<int>(fd_div(t, nsamples_y_fd));
    int col_low = 0, col_diff = columns_dst, off_y = 0, off_dst = 0;
    if (ids_dst) {
      col_low = bounds[zt];
      col_diff = bounds[zt + 1] - col_low;
      if (jt * J >= col_diff) return false;
      __syncthreads();
      for (int j = tid; j < J; j += kThreads) {
        if (tail)
          f.ids[j] = j;
        else if (jt * J + j < col_diff)
          f.ids[j] = ids_dst[col_low + jt * J + j];
      }
      __syncthreads();
    } else {
      off_y = wt * sample_stride_y + zt * channel_stride_y;
      off_dst = wt * sample_stride_dst + zt * channel_stride_dst + jt * J * dst_stride;
    }
    const int* ybase = y + (col_low + jt * J) * 36 + off_y;
    const int out_base = off_dst + it * kTileRows;
    const int j_max = col_diff - jt * J - 1;
    const int i_max = rows - it * kTileRows - 1;
    const char* xbase;
    int xoff = it * kTileRows * row_blocks;
    const int wx = static_cast<int>(fd_div(static_cast<uint32_t>(zt), channel_ratio_fd));
    if (has_x_ptrs) {
      xbase = reinterpret_cast<const char* const*>(x)[wx];
    } else {
      xbase = x;
      xoff += static_cast<int>(fd_div(static_cast<uint32_t>(wt), sample_ratio_fd)) * sample_stride_x +
              wx * channel_blocks_x;
    }
    float acc[kAcc];
    for (int n = 0; n < kAcc; ++n) acc[n] = 0.0f;
    for (int kb0 = kb0_start; kb0 < kb0_stop; kb0 += kIter) {
      load_x_tile<type, kXW, fallback>(f.xtile, xbase, xoff, kb0, row_blocks, bpn, i_max);
      for (int h = 0; h < 2; ++h) {
        const int* src = ybase + (kb0 * T::qk / 128 + h) * columns_y * 36;
        for (int l = tid; l < kYInts; l += kThreads) f.ytile[l] = src[l];
        __syncthreads();
        dot_slice(f, h, acc);
        __syncthreads();
      }
    }
    for (int n = 0; n < kAcc; ++n) {
      int i, j;
      acc_position(n, i, j);
      if (tail) {
        tmp_fixup[static_cast<int>(blockIdx.x) * J * kTileRows + j * kTileRows + i] = acc[n];
      } else {
        if (j > j_max || (fallback && i > i_max)) continue;
        dst[out_base + f.ids[j] * dst_stride + i] = acc[n];
      }
    }
    return true;
  }
};

template <int type, int J, bool fallback, bool has_x_ptrs>
__global__ void __launch_bounds__(256, 1)
    mul_mat_q(const char* x, const int* y, const int* ids_dst, const int* bounds, float* dst,
              float* tmp_fixup, uint3 blocks_per_ne00_fd, int rows, int columns_dst, int row_blocks,
              int columns_y, int dst_stride, uint3 channel_ratio_fd, uint3 nchannels_y_fd,
              int channel_blocks_x, int channel_stride_y, int channel_stride_dst, uint3 sample_ratio_fd,
              uint3 nsamples_y_fd, int sample_stride_x, int sample_stride_y, int sample_stride_dst,
              uint3 ntx_fd) {
  using K = TileKernel<type, J, fallback, has_x_ptrs>;
  typename K::Frame f;
  f.ids = ::trevik::kernels::dynamic_smem<int>();
  f.ytile = f.ids + J;
  f.xtile = f.ytile + K::kYInts;
  const int tid = threadIdx.y * 32 + threadIdx.x;
  for (int j = tid; j < J; j += kThreads) f.ids[j] = j;
  __syncthreads();
  const int bpn = static_cast<int>(blocks_per_ne00_fd.z);
  const int nty = (rows + kTileRows - 1) / kTileRows;
  const int W = nty * static_cast<int>(nsamples_y_fd.z) * static_cast<int>(nchannels_y_fd.z) *
                static_cast<int>(ntx_fd.z) * bpn;
  const int64_t G = gridDim.x, b = blockIdx.x;
  int64_t kbc = stream_k_start<K::kIter>(b, W, G, bpn);
  const int64_t kbc_stop = stream_k_start<K::kIter>(b + 1, W, G, bpn);
  int kb0_start = static_cast<int>(kbc % bpn);
  int kb0_stop = static_cast<int>(kb0_start + kbc_stop - kbc < bpn ? kb0_start + kbc_stop - kbc : bpn);
  while (kbc < kbc_stop && kb0_stop == bpn) {
    K::tile(f, x, y, ids_dst, bounds, dst, tmp_fixup, kbc, kb0_start, kb0_stop, false, bpn, rows, columns_dst,
            row_blocks, columns_y, dst_stride, channel_ratio_fd, nchannels_y_fd, channel_blocks_x,
            channel_stride_y, channel_stride_dst, sample_ratio_fd, nsamples_y_fd, sample_stride_x,
            sample_stride_y, sample_stride_dst, ntx_fd);
    kbc += bpn - kb0_start;
    kb0_start = 0;
    kb0_stop = static_cast<int>(kbc_stop - kbc < bpn ? kbc_stop - kbc : bpn);
  }
  if (kbc < kbc_stop)
    K::tile(f, x, y, ids_dst, bounds, dst, tmp_fixup, kbc, kb0_start, kb0_stop, true, bpn, rows, columns_dst,
            row_blocks, columns_y, dst_stride, channel_ratio_fd, nchannels_y_fd, channel_blocks_x,
            channel_stride_y, channel_stride_dst, sample_ratio_fd, nsamples_y_fd, sample_stride_x,
            sample_stride_y, sample_stride_dst, ntx_fd);
}

template <int type, int J, bool fallback>
__global__ void mul_mat_q_stream_k_fixup(const int* ids_dst, const int* bounds, float* dst,
                                         const float* tmp_fixup, uint3 blocks_per_ne00_fd, int rows,
                                         int columns_dst, int dst_stride, uint3 nchannels_y_fd,
                                         int channel_stride_dst, uint3 nsamples_y_fd, int sample_stride_dst,
                                         uint3 ntx_fd) {
  constexpr int kIter = 256 / TileType<type>::qk;
  __shared__ int ids_sh[J];
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int i = 32 * static_cast<int>(blockIdx.y) + tx;
  const int bpn = static_cast<int>(blocks_per_ne00_fd.z);
  const int nty = (rows + kTileRows - 1) / kTileRows;
  const int W = nty * static_cast<int>(nsamples_y_fd.z) * static_cast<int>(nchannels_y_fd.z) *
                static_cast<int>(ntx_fd.z) * bpn;
  const int64_t G = gridDim.x, b = blockIdx.x;
  const int64_t kbc0 = stream_k_start<kIter>(b, W, G, bpn);
  const int64_t kbc0_stop = stream_k_start<kIter>(b + 1, W, G, bpn);
  if (kbc0 == kbc0_stop || kbc0 % bpn == 0) return;
  if (kbc0 / bpn == kbc0_stop / bpn && kbc0_stop % bpn != 0) return;
  uint32_t t = static_cast<uint32_t>(kbc0 / bpn);
  const int jt = static_cast<int>(fd_mod(t, ntx_fd));
  t = fd_div(t, ntx_fd);
  const int zt = static_cast<int>(fd_mod(t, nchannels_y_fd));
  t = fd_div(t, nchannels_y_fd);
  const int wt = static_cast<int>(fd_mod(t, nsamples_y_fd));
  const int it = static_cast<int>(fd_div(t, nsamples_y_fd));
  int col_low = 0, col_diff = columns_dst;
  if (ids_dst) {
    col_low = bounds[zt];
    col_diff = bounds[zt + 1] - col_low;
    if (jt * J >= col_diff) return;
  }
  float sums[J / 4];
  for (int m = 0; m < J / 4; ++m) sums[m] = 0.0f;
  int64_t next_start = kbc0;
  for (int64_t p = b - 1; p >= 0; --p) {
    const int64_t kbc_p = stream_k_start<kIter>(p, W, G, bpn);
    if (kbc_p == next_start) continue;
    const float* part = tmp_fixup + p * J * kTileRows;
    for (int m = 0; m < J / 4; ++m)
      sums[m] = ::trevik::kernels::ftz_add(sums[m], part[(ty + 4 * m) * kTileRows + i]);
    if (kbc_p % bpn == 0 || kbc_p / bpn < kbc0 / bpn) break;
    next_start = kbc_p;
  }
  const int j_max = col_diff - jt * J - 1;
  const bool row_ok = !fallback || i <= rows - it * kTileRows - 1;
  if (ids_dst) {
    for (int tt = ty * 32 + tx; tt < J; tt += 128)
      if (jt * J + tt < col_diff) ids_sh[tt] = ids_dst[col_low + jt * J + tt];
    __syncthreads();
    if (!row_ok) return;
    for (int m = 0; m < J / 4; ++m) {
      const int j = ty + 4 * m;
      if (j > j_max) break;
      float* o = dst + ids_sh[j] * dst_stride + it * kTileRows + i;
      *o = ::trevik::kernels::ftz_add(sums[m], *o);
    }
  } else {
    if (!row_ok) return;
    const int base = wt * sample_stride_dst + zt * channel_stride_dst + jt * J * dst_stride + it * kTileRows;
    for (int m = 0; m < J / 4; ++m) {
      const int j = ty + 4 * m;
      if (j > j_max) break;
      float* o = dst + base + j * dst_stride + i;
      *o = ::trevik::kernels::ftz_add(sums[m], *o);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Host side.

// The instance's dynamic shared-memory limit raised to `bytes` on the current card, once there.
template <int type, int J, bool fallback, bool has_x_ptrs>
void mul_mat_q_raise_smem(uint32_t bytes) {
  MMQ_CUDA_CHECK(core::raise_smem_once(mul_mat_q<type, J, fallback, has_x_ptrs>, static_cast<int>(bytes)),
                 "mul_mat_q_raise_smem", "src/prefill/mmq/mmq_tile.cuh");
}

// Calls f.template operator()<J>() for an offered width J of the family (J must be offered).
template <class F, int... Js>
void with_width_in(int J, F&& f, std::integer_sequence<int, Js...>) {
  const bool found = ((J == Js && (f.template operator()<Js>(), true)) || ...);
  if (!found) fatal_error();
}
template <bool fallback, class F>
void with_width(int J, F&& f) {
  if constexpr (fallback)
    with_width_in(J, f, std::integer_sequence<int, 8, 16, 32, 64, 128>{});
  else
    with_width_in(J, f, std::integer_sequence<int, 8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128>{});
}

template <int type, int J, bool fallback, bool has_x_ptrs>
void launch_mul_mat_q_impl(MmqContext& context, const MmqArgs& args, cudaStream_t stream) {
  const int device = checked_device(ggml_cuda_get_device());
  const DeviceInfo& info = device_table().devices[device];
  const int nsm = mmq_plan_sm_count(device);
  const int warp_size = info.warp_size;
  const MmqTileConfig c = tile_config(type, J, fallback);
  if (warp_size <= 0 || c.nthreads % warp_size != 0) assert_failed("config.nthreads % warp_size == 0");
  const int nwarps = c.nthreads / warp_size;
  const uint32_t smem = nbytes_shared(c);
  mul_mat_q_raise_smem<type, J, fallback, has_x_ptrs>(smem);
  const int row_tiles = static_cast<int>((args.rows + c.tile_rows - 1) / c.tile_rows);
  const int col_tiles = static_cast<int>((args.columns_max + J - 1) / J);
  const int channel_tiles = static_cast<int>(args.nchannels_y * args.nsamples_y);
  MMQ_ASSERT(args.nchannels_y % args.nchannels_x == 0);
  const int64_t channel_ratio = args.nchannels_y / args.nchannels_x;
  MMQ_ASSERT(args.nsamples_y % args.nsamples_x == 0);
  const int64_t sample_ratio = args.nsamples_y / args.nsamples_x;
  auto u3 = [](FastDiv f) { return uint3{f.mp, f.L, f.d}; };
  const uint3 blocks_per_ne00_fd =
      u3(make_fastdiv(static_cast<uint64_t>(args.row_values / TileType<type>::qk)));
  const uint3 ntx_fd = u3(make_fastdiv(static_cast<uint64_t>(col_tiles)));
  const uint3 nchannels_y_fd = u3(make_fastdiv(static_cast<uint64_t>(args.nchannels_y)));
  const uint3 nsamples_y_fd = u3(make_fastdiv(static_cast<uint64_t>(args.nsamples_y)));
  const uint3 channel_ratio_fd = u3(make_fastdiv(static_cast<uint64_t>(channel_ratio)));
  const uint3 sample_ratio_fd = u3(make_fastdiv(static_cast<uint64_t>(sample_ratio)));
  const char* x = has_x_ptrs ? static_cast<const char*>(args.x_ptrs) : static_cast<const char*>(args.x);
  const int64_t ntiles_dst = static_cast<int64_t>(channel_tiles) * col_tiles * row_tiles;
  const GridChoice grid = grid_rule(ntiles_dst, nsm);
  MMQ_ASSERT(ntiles_dst * blocks_per_ne00_fd.z < (1 << 30));
  CachingPool* pool = &context.pool(device);
  struct Scratch {
    CachingPool* pool = nullptr;
    void* ptr = nullptr;
    size_t size = 0;
    ~Scratch() {
      if (ptr) pool->free(ptr, size);
    }
  } scratch;
  if (grid.fixup) {
    MMQ_ASSERT(pool != nullptr);
    scratch.pool = pool;
    scratch.ptr =
        pool->alloc(static_cast<size_t>(grid.blocks) * J * c.tile_rows * sizeof(float), &scratch.size);
  }
  ::trevik::kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(grid.blocks), 1, 1);
  shape.block = dim3(static_cast<unsigned>(warp_size), static_cast<unsigned>(nwarps), 1);
  shape.smem = smem;
  shape.stream = stream;
  const auto lo = [](int64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); };
  (void)::trevik::kernels::launch(
      shape, mul_mat_q<type, J, fallback, has_x_ptrs>, x, static_cast<const int*>(args.y), args.ids_dst,
      args.bounds, args.dst, static_cast<float*>(scratch.ptr), blocks_per_ne00_fd, lo(args.rows),
      lo(args.columns_dst), lo(args.row_blocks), lo(args.columns_y), lo(args.dst_stride), channel_ratio_fd,
      nchannels_y_fd, lo(args.channel_blocks_x), lo(args.channel_stride_y), lo(args.channel_stride_dst),
      sample_ratio_fd, nsamples_y_fd, lo(args.sample_stride_x), lo(args.sample_stride_y),
      lo(args.sample_stride_dst), ntx_fd);
  if (!grid.fixup) return;
  MMQ_CUDA_CHECK(cudaGetLastError(), "launch_mul_mat_q_impl", "src/prefill/mmq/mmq_tile.cuh");
  ::trevik::kernels::LaunchShape fix;
  fix.grid = dim3(static_cast<unsigned>(grid.blocks), static_cast<unsigned>(c.tile_rows / warp_size), 1);
  fix.block = dim3(static_cast<unsigned>(warp_size), static_cast<unsigned>(nwarps / 2), 1);
  fix.stream = stream;
  (void)::trevik::kernels::launch(fix, mul_mat_q_stream_k_fixup<type, J, fallback>, args.ids_dst, args.bounds,
                                  args.dst, static_cast<const float*>(scratch.ptr), blocks_per_ne00_fd,
                                  lo(args.rows), lo(args.columns_dst), lo(args.dst_stride), nchannels_y_fd,
                                  lo(args.channel_stride_dst), nsamples_y_fd, lo(args.sample_stride_dst),
                                  ntx_fd);
}

template <int type, bool fallback>
struct LaunchAt {
  MmqContext& context;
  const MmqArgs& args;
  cudaStream_t stream;
  template <int W>
  void operator()() const {
    if (args.x_ptrs)
      launch_mul_mat_q_impl<type, W, fallback, true>(context, args, stream);
    else
      launch_mul_mat_q_impl<type, W, fallback, false>(context, args, stream);
  }
};

template <int type, bool fallback>
struct PrepareAt {
  uint32_t bytes;
  template <int W>
  void operator()() const {
    ggml_cuda_func_load(reinterpret_cast<const void*>(mul_mat_q<type, W, fallback, false>));
    mul_mat_q_raise_smem<type, W, fallback, false>(bytes);
    ggml_cuda_func_load(reinterpret_cast<const void*>(mul_mat_q<type, W, fallback, true>));
    mul_mat_q_raise_smem<type, W, fallback, true>(bytes);
    ggml_cuda_func_load(reinterpret_cast<const void*>(mul_mat_q_stream_k_fixup<type, W, fallback>));
  }
};

template <int type, bool fallback>
void mul_mat_q_j_best(MmqContext& context, const MmqArgs& args, cudaStream_t stream) {
  const int device = checked_device(ggml_cuda_get_device());
  const uint64_t limit = static_cast<uint64_t>(device_table().devices[device].smem_optin);
  const int J = j_best(type, fallback, args.columns_plan, limit);
  if (J == 0) {
    ::trevik::prefill::mmq::log_j_best_failure(J);
    fatal_error();
  }
  with_width<fallback>(J, LaunchAt<type, fallback>{context, args, stream});
}

template <int type>
void mul_mat_q_entry(MmqContext& context, const MmqArgs& args, cudaStream_t stream) {
  if (args.rows % kTileRows != 0)
    mul_mat_q_j_best<type, true>(context, args, stream);
  else
    mul_mat_q_j_best<type, false>(context, args, stream);
}

template <int type, bool fallback>
void mul_mat_q_prepare_family() {
  const int device = checked_device(ggml_cuda_get_device());
  const uint64_t limit = static_cast<uint64_t>(device_table().devices[device].smem_optin);
  for (int J = 8; J <= 128; J += 8) {
    const MmqTileConfig c = tile_config(type, J, fallback);
    if (c.type == kNoEntryType) continue;
    const uint32_t n = nbytes_shared(c);
    if (n == 0 || n > limit) continue;
    with_width<fallback>(J, PrepareAt<type, fallback>{n});
  }
}

template <int type>
void mul_mat_q_prepare(int64_t rows) {
  if (rows % kTileRows != 0)
    mul_mat_q_prepare_family<type, true>();
  else
    mul_mat_q_prepare_family<type, false>();
}

}  // namespace trevik::prefill::mmq

// One instance file per weight type expands this.
#define TREVIK_MMQ_INSTANCE(TYPE)   \
  namespace trevik::prefill::mmq {  \
  TREVIK_MMQ_TYPE_INSTANCES(, TYPE) \
  }
