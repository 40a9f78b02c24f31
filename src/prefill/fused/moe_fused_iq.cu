#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::prefill::fused {

namespace {

using kernels::launch;
using kernels::LaunchShape;
using namespace detail;

constexpr int kThreads = 512;

[[noreturn]] void fail(const char* format, auto... args) {
  platform::log_error("trevik", format, args...);
  std::exit(1);
}

void check(const char* step) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("prefill fused experts (native): %s: %s", step, cudaGetErrorString(e));
}

__global__ void quant_act_nat_kernel(const float* x, int64_t blocks, uint8_t* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (i >= blocks) return;
  const int lane = static_cast<int>(threadIdx.x & 31);
  uint8_t* blk = out + i * 80;
  float d[2];
  for (int half = 0; half < 2; ++half) {
    const float v = x[64 * i + 32 * half + lane];
    const float amax = warp_max(fabsf(v), 32);
    const int q = amax > 0.0f ? code_of(__fmul_rn(v, __fdividef(127.0f, amax))) : 0;
    blk[32 * half + lane] = static_cast<uint8_t>(static_cast<int8_t>(q));
    d[half] = __fdividef(amax, 127.0f);
  }
  if (lane == 0) {
    const float tail[4] = {d[0], d[1], 0.0f, 0.0f};
    memcpy(blk + 64, tail, 16);
  }
}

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

// Dot of a whole weight row (steps 64-value q8 blocks of `act`) in step order.
template <int T>
__device__ __forceinline__ float row_dot(const uint8_t* row, int steps, const uint8_t* act, const void* grid) {
  float acc = 0.0f;
  for (int k = 0; k < steps; ++k) {
    const uint8_t* a = act + 80 * k;
    float d[2];
    memcpy(d, a + 64, 8);
    for (int half = 0; half < 2; ++half)
      acc = group_dot<T>(row, 2 * k + half, grid, reinterpret_cast<const int8_t*>(a + 32 * half), d[half], acc);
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

template <int N>
bool gate_up_instance(int32_t gate, int32_t up, Instance& out) {
  if (gate != up) {
    if (gate == 22 && up == 16) return out = instance<22, true, N, 16>(), true;
    return false;
  }
  switch (gate) {
    case 16: out = instance<16, true, N, 16>(); return true;
    case 17: out = instance<17, true, N, 17>(); return true;
    case 18: out = instance<18, true, N, 18>(); return true;
    case 21: out = instance<21, true, N, 21>(); return true;
    case 22: out = instance<22, true, N, 22>(); return true;
    case 23: out = instance<23, true, N, 23>(); return true;
    default: return false;
  }
}

template <int N>
bool down_instance(int32_t down, Instance& out) {
  if (down == 20) return out = instance<20, false, N, 20>(), true;
  if (down == 42) return out = instance<42, false, N, 42>(), true;
  return false;
}

// Attributes, shared-memory limit and occupancy of one instance; 0 blocks per SM when it cannot run.
int probe(const Instance& in) {
  cudaFuncAttributes attr{};
  if (cudaFuncGetAttributes(&attr, in.fn) != cudaSuccess || attr.ptxVersion < 80) return 0;
  if (cudaFuncSetAttribute(in.fn, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(in.smem)) != cudaSuccess)
    return 0;
  int blocks = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, in.fn, kThreads, in.smem) != cudaSuccess) return 0;
  return std::min(blocks, 1048576);
}

std::mutex g_mutex;
NativeInfo g_native[32];

bool uniform_gate(int32_t t) { return t == 16 || t == 17 || t == 18 || t == 21 || t == 22 || t == 23; }

}  // namespace

void quantize_act_native(const float* x, int64_t rows, int64_t width, uint8_t* out, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t blocks = rows * (width / 64);
  LaunchShape sh;
  sh.grid = dim3(static_cast<unsigned>((blocks + 7) / 8));
  sh.block = dim3(256);
  sh.stream = stream;
  launch(sh, quant_act_nat_kernel, x, blocks, out);
  check("quantize_act_native");
}

NativeInfo native_info() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  NativeInfo& info = g_native[device % 32];
  if (info.probed) return info;
  info.probed = true;
  int major = 0, sms = 0;
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
  info.sms = sms;
  if (major >= 8) {
    int least = 1 << 30;
    bool ok = true;
    for (int32_t t : {16, 17, 18, 21, 22, 23})
      for (int n : {4, 2}) {
        Instance in;
        n == 4 ? gate_up_instance<4>(t, t, in) : gate_up_instance<2>(t, t, in);
        const int b = probe(in);
        ok = ok && b > 0;
        least = std::min(least, b);
      }
    for (int32_t t : {20, 42})
      for (int n : {4, 2}) {
        Instance in;
        n == 4 ? down_instance<4>(t, in) : down_instance<2>(t, in);
        const int b = probe(in);
        ok = ok && b > 0;
        least = std::min(least, b);
      }
    info.uniform_ready = ok;
    info.uniform_per_sm = ok ? least : 1;
    if (ok) {
      Instance a, b;
      gate_up_instance<4>(22, 16, a);
      gate_up_instance<2>(22, 16, b);
      const int pa = probe(a), pb = probe(b);
      info.mixed_ready = pa > 0 && pb > 0;
      info.mixed_per_sm = info.mixed_ready ? std::min(pa, pb) : 1;
    }
  }
  cudaGetLastError();
  return info;
}

bool supports(int32_t gate_type, int32_t down_type, int32_t up_type) {
  if (!device_sm80() || (down_type != 42 && down_type != 20)) return false;
  if (up_type < 0 || up_type == gate_type) return uniform_gate(gate_type) && native_info().uniform_ready;
  return gate_type * 100 + up_type == 2216 && native_info().mixed_ready;
}

int native_slices(int64_t n, int32_t experts) {
  const double per = static_cast<double>(n) / std::max(experts, 1);
  return per > 56 && per <= 112 ? 2 : 4;
}

void experts_native(const Batch& batch, const NativeGeom& geom_in, int32_t experts, int64_t n, void* workspace,
                    const uint8_t* act, const int32_t* slot_to_row, uint8_t* hidden, float* out,
                    cudaStream_t stream) {
  if (batch.first >= batch.end || n <= 0) return;
  const NativeInfo info = native_info();
  NativeGeom geom = geom_in;
  if (geom.up_type < 0) {
    geom.up_type = geom.gate_type;
    geom.up_row_bytes = geom.gate_row_bytes;
  }
  const bool mixed = geom.up_type != geom.gate_type;
  const int slices = native_slices(n, experts);
  Instance gu, down;
  const bool have_gu = slices == 4 ? gate_up_instance<4>(geom.gate_type, geom.up_type, gu)
                                   : gate_up_instance<2>(geom.gate_type, geom.up_type, gu);
  const bool have_down = slices == 4 ? down_instance<4>(geom.down_type, down) : down_instance<2>(geom.down_type, down);
  if (!info.uniform_ready || (mixed && !info.mixed_ready) || !have_gu || !have_down)
    fail("prefill fused experts (native): types %d / %d / %d are not covered here", geom.gate_type, geom.up_type,
         geom.down_type);
  const Tables t = tables_of(workspace, experts);
  const int64_t tiles_ub = (n + 63) / 64 + (batch.end - batch.first);
  LaunchShape sh;
  sh.block = dim3(kThreads);
  sh.stream = stream;
  sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(
      int64_t{info.sms} * (mixed ? info.mixed_per_sm : info.uniform_per_sm), 1280 / (64 * slices) * tiles_ub)));
  sh.smem = gu.smem;
  gu.run(sh, batch, geom, t, act, slot_to_row, hidden, nullptr);
  sh.grid = dim3(static_cast<unsigned>(std::min<int64_t>(int64_t{info.sms} * info.uniform_per_sm,
                                                         2560 / (64 * slices) * tiles_ub)));
  sh.smem = down.smem;
  down.run(sh, batch, geom, t, hidden, slot_to_row, nullptr, out);
  check("experts_native");
}

}  // namespace trevik::prefill::fused
