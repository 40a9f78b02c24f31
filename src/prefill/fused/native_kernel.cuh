// The native expert kernel template shared by the instance files: IQ group decoding into int8
// values, the persistent gate/up and down loops over a batch's tiles.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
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

// The scaled dot product of one weight group with the token's 32 codes of a half (scale as).
template <int T>
__device__ __forceinline__ float group_dot(const uint8_t* row, int64_t g, const void* grid, const int8_t* codes,
                                           float as, float acc) {
  int8_t v[32];
  float scale[2];
  group32<T>(row, g, grid, v, scale);
  int dot[2] = {0, 0};
  for (int i = 0; i < 32; ++i) dot[i >> 4] += v[i] * codes[i];
  const bool split = T == 17 || T == 22;
  if (split) {
    acc = __fmaf_rn(__fmul_rn(scale[0], as), static_cast<float>(dot[0]), acc);
    return __fmaf_rn(__fmul_rn(scale[1], as), static_cast<float>(dot[1]), acc);
  }
  return __fmaf_rn(__fmul_rn(scale[0], as), static_cast<float>(dot[0] + dot[1]), acc);
}

// The scaled dot product of one 32-value group as the v2 kernels accumulate it: the weight scale
// enters the biased integer sum first, then the token scale.
template <int T>
__device__ __forceinline__ float v2_group(const uint8_t* row, int64_t g, const void* grid, const int8_t* codes,
                                          float as, float acc) {
  int8_t v[32];
  float scale[2];
  group32<T>(row, g, grid, v, scale);
  int dot = 0;
  for (int i = 0; i < 32; ++i) dot += v[i] * codes[i];
  const float ws = scale[0];
  const float t = __fmaf_rn(__int_as_float(0x4B400000 + dot), ws, -__fmul_rn(12582912.0f, ws));
  return __fmaf_rn(t, as, acc);
}

// Dot of a whole weight row (steps 64-value q8 blocks of `act`) in step order, with the group
// arithmetic of the native (V2 false) or the v2 kernels.
template <int T, bool V2 = false>
__device__ __forceinline__ float row_dot(const uint8_t* row, int steps, const uint8_t* act, const void* grid) {
  float acc = 0.0f;
  for (int k = 0; k < steps; ++k) {
    const uint8_t* a = act + 80 * k;
    float d[2];
    memcpy(d, a + 64, 8);
    for (int half = 0; half < 2; ++half) {
      const int8_t* codes = reinterpret_cast<const int8_t*>(a + 32 * half);
      acc = V2 ? v2_group<T>(row, 2 * k + half, grid, codes, d[half], acc)
               : group_dot<T>(row, 2 * k + half, grid, codes, d[half], acc);
    }
  }
  return acc;
}

// Gate/up (TG gate type, TU up type) or down (TG). Thread t serves tile row t / 8 and every
// eighth weight row of the item from t mod 8; the lattice tables sit in shared memory.
template <int TG, bool GATE_UP, int N, int TU>
__global__ void __launch_bounds__(kThreads, 1)
    native_kernel(Batch batch, NativeGeom geom, Tables tables, const uint8_t* in, const int32_t* slot_to_row,
                  uint8_t* hidden, float* out) {
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  kernels::stage_lattice<TG>(smem, threadIdx.x, blockDim.x);
  if constexpr (TU != TG) kernels::stage_lattice<TU>(smem + kernels::lattice_bytes(TG), threadIdx.x, blockDim.x);
  __syncthreads();
  const void* grid_g = smem;
  const void* grid_u = TU != TG ? static_cast<const void*>(smem + kernels::lattice_bytes(TG)) : grid_g;
  constexpr int chunks = (GATE_UP ? 1280 : 2560) / (64 * N);
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  const int j = static_cast<int>(threadIdx.x >> 3), lane8 = static_cast<int>(threadIdx.x & 7);
  for (int w = static_cast<int>(blockIdx.x); w < items; w += static_cast<int>(gridDim.x)) {
    const Item it = item_of(tables, batch.first, w, chunks);
    const uint8_t* blob = batch.blob[it.expert - batch.first];
    const bool live = j < it.rows;
    const int slot = it.s0 + (live ? j : it.rows - 1);
    if constexpr (GATE_UP) {
      const uint8_t* act = in + static_cast<int64_t>(slot_to_row[slot]) * 3200;
      constexpr int per = 4 * N;  // units per thread
      float h[per];
      for (int i = 0; i < per; ++i) {
        const int64_t unit = 32 * N * it.chunk + lane8 + 8 * i;
        float g = 0.0f, u = 0.0f;
        if (live) {
          g = row_dot<TG>(blob + unit * geom.gate_row_bytes, 40, act, grid_g);
          u = row_dot<TU>(blob + geom.up_offset + unit * geom.up_row_bytes, 40, act, grid_u);
        }
        h[i] = swiglu(g, u);
      }
      uint8_t* row = hidden + static_cast<int64_t>(slot) * 800;
      for (int q = 0; q < per / 4; ++q) {
        float amax = 0.0f;
        for (int i = 4 * q; i < 4 * q + 4; ++i) amax = fmaxf(amax, fabsf(h[i]));
        amax = warp_max(amax, 8);
        const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
        if (!live) continue;
        // Units 32 q' .. 32 q' + 31 of the hidden row, q' the group's place in the row.
        const int64_t group = N * it.chunk + q;
        uint8_t* blk = row + group / 2 * 80;
        for (int i = 0; i < 4; ++i)
          blk[32 * (group & 1) + lane8 + 8 * i] = static_cast<uint8_t>(static_cast<int8_t>(code_of(__fmul_rn(h[4 * q + i], inv))));
        if (lane8 == 0) {
          const float dq = __fdividef(amax, 127.0f);
          memcpy(blk + 64 + 4 * (group & 1), &dq, 4);
        }
      }
    } else {
      if (!live) continue;
      const uint8_t* hrow = in + static_cast<int64_t>(slot) * 800;
      for (int i = 0; i < 8 * N; ++i) {
        const int64_t r = 64 * N * it.chunk + lane8 + 8 * i;
        out[static_cast<int64_t>(slot) * 2560 + r] = row_dot<TG>(blob + geom.down_offset + r * geom.down_row_bytes, 10, hrow, grid_g);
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
  in.smem = static_cast<size_t>(kernels::lattice_bytes(TG) + (TU != TG ? kernels::lattice_bytes(TU) : 0));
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
