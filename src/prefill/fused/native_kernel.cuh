// The native expert kernel template shared by the instance files: IQ group decoding into int8
// values, the persistent gate/up and down loops over a batch's tiles.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::prefill::fused::native {

using kernels::launch;
using kernels::LaunchShape;
using namespace detail;

inline constexpr int kThreads = 512;

template <int T>
constexpr int64_t values_per_block() {
  return T == 20 ? 32 : T == 42 ? 64 : 256;
}
template <int T>
constexpr int64_t bytes_per_block() {
  return T == 16 ? 66 : T == 17 ? 74 : T == 18 ? 98 : T == 21 ? 110 : T == 22 ? 82 : T == 23 ? 136 : 18;
}

// Group g (32 values) of a weight row as int8 values in order and the scales of values 0-15 and
// 16-31 (the same but for the 16-value groups of IQ2_XS and IQ2_S).
template <int T>
__device__ __forceinline__ void group32(const uint8_t* row, int64_t g, const void* grid, int8_t (&v)[32],
                                        float (&scale)[2]) {
  using namespace kernels::block_dot_detail;
  constexpr int64_t per = values_per_block<T>() / 32;
  const uint8_t* blk = row + g / per * bytes_per_block<T>();
  const int u = static_cast<int>(g % per);
  const float d = half_at(blk);
  uint32_t w[8];
  if constexpr (T == 16 || T == 17 || T == 18 || T == 21 || T == 22) {
    kernels::unit_words<T>(blk, u, grid, w);
    if constexpr (T == 16) {
      scale[0] = scale[1] = __fmul_rn(d, 0.125f * static_cast<float>(2 * static_cast<int>(ld32(blk + 6 + 8 * u) >> 28) + 1));
    } else if constexpr (T == 18) {
      scale[0] = scale[1] = __fmul_rn(d, 0.25f * static_cast<float>(2 * static_cast<int>(ld32(blk + 66 + 4 * u) >> 28) + 1));
    } else if constexpr (T == 21) {
      scale[0] = scale[1] = __fmul_rn(d, static_cast<float>(2 * static_cast<int>((blk[106 + u / 2] >> (4 * (u % 2))) & 15u) + 1));
    } else {
      const uint32_t s = blk[(T == 17 ? 66 : 74) + u];
      scale[0] = __fmul_rn(d, 0.125f * static_cast<float>(2 * static_cast<int>(s & 15u) + 1));
      scale[1] = __fmul_rn(d, 0.125f * static_cast<float>(2 * static_cast<int>(s >> 4) + 1));
    }
  } else if constexpr (T == 23) {  // IQ4_XS: low nibbles are values 0-15, high ones 16-31
    for (int k = 0; k < 4; ++k) {
      const uint32_t q = ld32(blk + 8 + 16 * u + 4 * k);
      w[k] = iq4nl_values(q & 0x0f0f0f0fu);
      w[4 + k] = iq4nl_values((q >> 4) & 0x0f0f0f0fu);
    }
    const int ls = static_cast<int>(((blk[4 + u / 2] >> (4 * (u % 2))) & 15u) | (((ld16(blk + 2) >> (2 * u)) & 3u) << 4));
    scale[0] = scale[1] = __fmul_rn(d, static_cast<float>(ls - 32));
  } else if constexpr (T == 20) {  // IQ4_NL
    for (int k = 0; k < 4; ++k) {
      const uint32_t q = ld32(blk + 2 + 4 * k);
      w[k] = iq4nl_values(q & 0x0f0f0f0fu);
      w[4 + k] = iq4nl_values((q >> 4) & 0x0f0f0f0fu);
    }
    scale[0] = scale[1] = d;
  } else {  // Q2_0: codes 0..3 stand for -1, 0, +1, +2
    for (int k = 0; k < 8; ++k) w[k] = q2_0_values(blk[2 + 8 * u + k]);
    scale[0] = scale[1] = d;
  }
  memcpy(v, w, 32);
}

// The shared-memory budget of a native instance: the lattice tables of the types it decodes,
// then its working set (at most 69,888 bytes for four weight slices, 66,048 for two).
template <int TG, int TU>
constexpr int lattices() {
  return kernels::lattice_bytes(TG) + (TU != TG ? kernels::lattice_bytes(TU) : 0);
}
template <int N>
constexpr int working_budget() {
  return N == 4 ? 69888 : 66048;
}
// The working set: a four-stage ring of one q8 block for each of the tile's 64 rows, two
// buffers of the step's decoded weights (64N rows of 64 int8 values and four group scales), the
// tile's 64 row numbers.
inline constexpr int kRingStage = 64 * 80;
template <int N>
struct NativeLayout {
  static constexpr int ring = 0;
  static constexpr int weights = ring + 4 * kRingStage;
  static constexpr int weight_buffer = 64 * N * 64;
  static constexpr int scales = weights + 2 * weight_buffer;
  static constexpr int scale_buffer = 64 * N * 16;
  static constexpr int rows = scales + 2 * scale_buffer;
  static constexpr int bytes = rows + 64 * 4;
  static_assert(bytes <= working_budget<N>());
};

template <int T>
constexpr bool split16() {
  return T == 17 || T == 22;
}

// Decodes half `half` (32 values) of step k of one weight row (type T) into int8 values and its
// two 16-value group scales (a 32-value group repeats its scale), and hints the L2 about the
// row's bytes two steps ahead (of `steps`).
template <int T>
__device__ __forceinline__ void decode_step(const uint8_t* row, int k, int steps, const void* grid,
                                            uint8_t* dst, float* scale, int half) {
  if (half == 0 && k + 2 < steps)
    kernels::prefetch_l2(row +
                         64 * static_cast<int64_t>(k + 2) / values_per_block<T>() * bytes_per_block<T>());
  int8_t v[32];
  float sc[2];
  group32<T>(row, 2 * k + half, grid, v, sc);
  memcpy(dst + 32 * half, v, 32);
  scale[2 * half] = sc[0];
  scale[2 * half + 1] = sc[1];
}

// Adds one decoded half-step product to a thread's accumulators: rows g (elements 0, 1) of type
// TA and g + 8 (elements 2, 3) of type TB against tokens 2t and 2t + 1, each group's integer sum
// read from the biased product and scaled by weight scale x token scale.
template <int TA, int TB>
__device__ __forceinline__ void half_step(const uint8_t* rg, const uint8_t* rg8, const float* sg,
                                          const float* sg8, const uint8_t* tok, int half, int t,
                                          const float (&as)[2], float (&acc)[4]) {
  const uint8_t* wa = rg + 32 * half;
  const uint8_t* wb = rg8 + 32 * half;
  const uint8_t* x = tok + 32 * half;
  if constexpr (split16<TA>() || split16<TB>()) {
    // Two chained 16-value products: d0 holds the first group's sum, d01 both.
    const unsigned a0[2] = {word_at(wa + 4 * t), word_at(wb + 4 * t)},
                   a1[2] = {word_at(wa + 16 + 4 * t), word_at(wb + 16 + 4 * t)};
    const unsigned b0[1] = {word_at(x + 4 * t)}, b1[1] = {word_at(x + 16 + 4 * t)};
    const int c[4] = {kBiasBits, kBiasBits, kBiasBits, kBiasBits};
    int d0[4], d01[4];
    kernels::mma_m16n8k16_s8s8_s32(d0, a0, b0, c);
    kernels::mma_m16n8k16_s8s8_s32(d01, a1, b1, d0);
    for (int e = 0; e < 4; ++e) {
      const bool split = e < 2 ? split16<TA>() : split16<TB>();
      const float* ws = (e < 2 ? sg : sg8) + 2 * half;
      if (split) {
        acc[e] = __fmaf_rn(__fmul_rn(ws[0], as[e & 1]), static_cast<float>(d0[e] - kBiasBits), acc[e]);
        acc[e] = __fmaf_rn(__fmul_rn(ws[1], as[e & 1]), static_cast<float>(d01[e] - d0[e]), acc[e]);
      } else {
        acc[e] = __fmaf_rn(__fmul_rn(ws[0], as[e & 1]), __fsub_rn(__int_as_float(d01[e]), kBias), acc[e]);
      }
    }
  } else {
    const unsigned a[4] = {word_at(wa + 4 * t), word_at(wb + 4 * t), word_at(wa + 16 + 4 * t),
                           word_at(wb + 16 + 4 * t)};
    const unsigned b[2] = {word_at(x + 4 * t), word_at(x + 16 + 4 * t)};
    int d[4];
    mma_biased(d, a, b);
    for (int e = 0; e < 4; ++e) {
      const float ws = (e < 2 ? sg : sg8)[2 * half];
      acc[e] = __fmaf_rn(__fmul_rn(ws, as[e & 1]), __fsub_rn(__int_as_float(d[e]), kBias), acc[e]);
    }
  }
}

// Gate/up (TG gate type, TU up type) or down, a persistent loop over work items (a 64-slot tile
// and 64N weight rows). The input rows' blocks stream through a four-stage ring of asynchronous
// copies three blocks ahead; each 64-value step of the item's weights is decoded from the blob
// into int8 values in shared memory one step ahead of the products (two buffers). Warps form an
// N x (16 / N) grid: warp mod N takes 64 weight rows (four 16-row slices), warp / N takes 4N tile
// rows (N / 2 groups of 8). In gate/up the item's rows are ordered gate, up, gate, up ... by
// unit, and operand rows g and g + 8 of a slice are the gate and up rows of one unit.
template <int TG, bool GATE_UP, int N, int TU>
__global__ void __launch_bounds__(kThreads, 1)
    native_kernel(Batch batch, NativeGeom geom, Tables tables, const uint8_t* in, const int32_t* slot_to_row,
                  uint8_t* hidden, float* out) {
  using L = NativeLayout<N>;
  constexpr int rows_n = 64 * N, steps = GATE_UP ? 40 : 10, ng_count = N / 2;
  constexpr int chunks = (GATE_UP ? 1280 : 2560) / rows_n;
  constexpr int64_t in_row = GATE_UP ? 3200 : 800;
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  const int tid = static_cast<int>(threadIdx.x), lane = tid & 31, warp = tid >> 5;
  kernels::stage_lattice<TG>(smem, tid, blockDim.x);
  if constexpr (TU != TG) kernels::stage_lattice<TU>(smem + kernels::lattice_bytes(TG), tid, blockDim.x);
  const void* grid_g = smem;
  const void* grid_u = TU != TG ? static_cast<const void*>(smem + kernels::lattice_bytes(TG)) : grid_g;
  uint8_t* work = smem + lattices<TG, TU>();
  uint8_t* ring = work + L::ring;
  int32_t* row_of = reinterpret_cast<int32_t*>(work + L::rows);
  const int wr = warp % N, wt = warp / N, g = lane >> 2, t = lane & 3;
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  for (int w = static_cast<int>(blockIdx.x); w < items; w += static_cast<int>(gridDim.x)) {
    const Item it = item_of(tables, batch.first, w, chunks);
    const uint8_t* blob = batch.blob[it.expert - batch.first];
    __syncthreads();  // the lattices are staged and the previous item is done with shared memory
    if (tid < 64) row_of[tid] = tid < it.rows ? (GATE_UP ? slot_to_row[it.s0 + tid] : it.s0 + tid) : -1;
    __syncthreads();
    auto issue = [&](int k) {
      if (k < steps)
        copy_q8_rows(ring + (k % 4) * kRingStage, 64, 0, kThreads, [&](int r) {
          return row_of[r] < 0 ? static_cast<const uint8_t*>(nullptr) : in + row_of[r] * in_row + 80 * k;
        });
      kernels::cp_async_commit();
    };
    // Weight row r of the item (gate/up: unit r / 2 of the chunk, its gate row when r is even).
    auto decode = [&](int k) {
      uint8_t* wbuf = work + L::weights + (k & 1) * L::weight_buffer;
      float* sbuf = reinterpret_cast<float*>(work + L::scales + (k & 1) * L::scale_buffer);
      for (int i = tid; i < 2 * rows_n; i += kThreads) {
        const int r = i >> 1, half = i & 1;
        if constexpr (GATE_UP) {
          const int64_t unit = 32 * N * it.chunk + r / 2;
          if (r & 1)
            decode_step<TU>(blob + geom.up_offset + unit * geom.up_row_bytes, k, steps, grid_u, wbuf + 64 * r,
                            sbuf + 4 * r, half);
          else
            decode_step<TG>(blob + unit * geom.gate_row_bytes, k, steps, grid_g, wbuf + 64 * r, sbuf + 4 * r,
                            half);
        } else {
          const int64_t row = rows_n * it.chunk + r;
          decode_step<TG>(blob + geom.down_offset + row * geom.down_row_bytes, k, steps, grid_g,
                          wbuf + 64 * r, sbuf + 4 * r, half);
        }
      }
    };
    for (int k = 0; k < 3; ++k) issue(k);
    decode(0);
    const int tok0 = 4 * N * wt;
    const int left = (it.rows - tok0 + 7) / 8;  // groups of 8 tile rows this warp has before the end
    const int live_groups = it.rows <= tok0 ? 0 : (left < ng_count ? left : ng_count);
    float acc[4][ng_count][4] = {};
    for (int k = 0; k < steps; ++k) {
      kernels::cp_async_wait<2>();
      __syncthreads();
      if (k + 1 < steps) decode(k + 1);
      const uint8_t* st = ring + (k % 4) * kRingStage;
      const uint8_t* wbuf = work + L::weights + (k & 1) * L::weight_buffer;
      const float* sbuf = reinterpret_cast<const float*>(work + L::scales + (k & 1) * L::scale_buffer);
      for (int ng = 0; ng < ng_count && ng < live_groups; ++ng) {
        const uint8_t* tok = st + 80 * (tok0 + 8 * ng);
        for (int half = 0; half < 2; ++half) {
          float as[2];
          memcpy(&as[0], tok + 80 * (2 * t) + 64 + 4 * half, 4);
          memcpy(&as[1], tok + 80 * (2 * t + 1) + 64 + 4 * half, 4);
          for (int i = 0; i < 4; ++i) {
            const int rlo = GATE_UP ? 64 * wr + 16 * i + 2 * g : 64 * wr + 16 * i + g;
            const int rhi = GATE_UP ? rlo + 1 : rlo + 8;
            half_step<TG, GATE_UP ? TU : TG>(wbuf + 64 * rlo, wbuf + 64 * rhi, sbuf + 4 * rlo, sbuf + 4 * rhi,
                                             tok + 80 * g, half, t, as, acc[i][ng]);
          }
        }
      }
      issue(k + 3);
    }
    for (int ng = 0; ng < ng_count && ng < live_groups; ++ng)
      for (int e = 0; e < 2; ++e) {
        const int r = tok0 + 8 * ng + 2 * t + e;  // the tile row of this token
        const bool live = r < it.rows;
        if constexpr (GATE_UP) {
          // Units 32 wr + 8i + g of the chunk: one 32-unit group of the hidden row per warp.
          float h[4];
          const float amax = swiglu_units(acc, ng, e, h);
          const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
          if (!live) continue;
          const int64_t group = N * it.chunk + wr;
          uint8_t* blk = hidden + static_cast<int64_t>(it.s0 + r) * 800 + group / 2 * 80;
          for (int i = 0; i < 4; ++i)
            blk[32 * (group & 1) + 8 * i + g] =
                static_cast<uint8_t>(static_cast<int8_t>(code_of(__fmul_rn(h[i], inv))));
          if (g == 0) {
            const float dq = __fdividef(amax, 127.0f);
            memcpy(blk + 64 + 4 * (group & 1), &dq, 4);
          }
        } else {
          if (!live) continue;
          float* o = out + static_cast<int64_t>(it.s0 + r) * 2560 + rows_n * it.chunk;
          for (int i = 0; i < 4; ++i) {
            o[64 * wr + 16 * i + g] = acc[i][ng][e];
            o[64 * wr + 16 * i + g + 8] = acc[i][ng][e + 2];
          }
        }
      }
  }
}

// One kernel instance with what its launch needs.
struct Instance {
  const void* fn = nullptr;
  void (*run)(const LaunchShape&, const Batch&, const NativeGeom&, const Tables&, const uint8_t*, const int32_t*,
              uint8_t*, float*) = nullptr;
  size_t smem = 0;
};

template <int TG, bool GU, int N, int TU>
Instance instance() {
  Instance in;
  in.fn = reinterpret_cast<const void*>(native_kernel<TG, GU, N, TU>);
  in.run = [](const LaunchShape& sh, const Batch& b, const NativeGeom& g, const Tables& t, const uint8_t* x,
              const int32_t* s2r, uint8_t* hid, float* o) { launch(sh, native_kernel<TG, GU, N, TU>, b, g, t, x, s2r, hid, o); };
  in.smem = static_cast<size_t>(lattices<TG, TU>() + working_budget<N>());
  return in;
}

// The gate/up instance of a type pair and the down instance of a type for N weight slices per
// item; false for pairs and types without one.
bool gate_up_instance(int n, int32_t gate, int32_t up, Instance& out);
bool down_instance(int n, int32_t down, Instance& out);

// The v2 kernels' blocks per SM on the current device (probed once; 0 when they do not run).
int v2_blocks_per_sm(bool uniform_ready);
// Launches the v2 gate/up or down kernel on `shape`'s grid and stream with the claim counter.
void run_v2(bool gate_up, const LaunchShape& shape, const Batch& batch, const NativeGeom& geom, const Tables& tables,
            const uint8_t* in, const int32_t* slot_to_row, uint8_t* hidden, float* out, int32_t* counter);

}  // namespace trevik::prefill::fused::native
