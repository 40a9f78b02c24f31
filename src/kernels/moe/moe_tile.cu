// Tile kernels of routed NVFP4 experts at hidden width 2048 and expert width 512: gate/up with
// SwiGLU, and down, over the pairs that moe_plan grouped by expert. Persistent-style grids walk
// (row tile, column tile) work items; a row tile is up to R sorted pairs of one expert group.
#include <cuda_fp16.h>
#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdlib>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"
#include "platform/log.h"

namespace trevik::kernels {

namespace xt {

template <int kWidth, int kA, int kB, int kC, bool kFp32, int kD, int kE>
struct TmaCfg {
  static constexpr int width = kWidth;  // values of the activation row
  static constexpr int column_tiles = kWidth == 2048 ? 64 / kA : 128 / kA;
  static constexpr int pairs = kB;  // pairs per row tile
  static constexpr int stages = kC;
  static constexpr bool fp32_input = kFp32;
  static constexpr int threads_hint = kD;
  static constexpr int waves = kE;
};

namespace {

constexpr int64_t kHidden = 2048, kWidth = 512;
constexpr int64_t kGateRow = 1152, kDownRow = 288;
constexpr int64_t kUpOffset = 589824, kDownOffset = 1179648, kBlob = 1769488;

__device__ __forceinline__ float fp4_value(uint32_t c) {
  const float v[8] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 12.0f};
  return (c & 8u) ? -v[c & 7u] : v[c & 7u];
}

// Dot of one NVFP4 row of n values with a shared activation row (float or half).
template <class A>
__device__ float nvfp4_row_dot(const uint8_t* row, const A* act, int n) {
  float acc = 0.0f;
  for (int b = 0; b < n / 64; ++b) {
    const uint8_t* blk = row + 36 * b;
    for (int g = 0; g < 4; ++g) {
      const float s = block_dot_detail::nvfp4_half_scale(blk[g]);
      float part = 0.0f;
      for (int i = 0; i < 8; ++i) {
        const uint32_t c = blk[4 + 8 * g + i];
        const int v = 64 * b + 16 * g + i;
        part = ftz_fma(fp4_value(c & 15u), static_cast<float>(act[v]), part);
        part = ftz_fma(fp4_value(c >> 4), static_cast<float>(act[v + 8]), part);
      }
      acc = ftz_fma(part, s, acc);
    }
  }
  return acc;
}

__device__ __forceinline__ float to_float(float v) {
  return v;
}
__device__ __forceinline__ float to_float(__half v) {
  return __half2float(v);
}

// The row tile rt of the plan: its first sorted position, pair count and group; false past the
// last tile.
template <int R>
__device__ bool find_row_tile(const Plan& plan, int rt, int& first, int& count, int& group) {
  const int G = *plan.n_groups;
  for (int g = 0; g < G; ++g) {
    const int n = plan.group_start[g + 1] - plan.group_start[g];
    const int tiles = (n + R - 1) / R;
    if (rt < tiles) {
      first = plan.group_start[g] + R * rt;
      count = n - R * rt < R ? n - R * rt : R;
      group = g;
      return true;
    }
    rt -= tiles;
  }
  return false;
}

template <class Cfg, class In>
__device__ void gate_up_tma_body(Plan plan, NativeExpertLayout layout, const In* act, uint16_t* out,
                                 int64_t tiles) {
  constexpr int R = Cfg::pairs, C = Cfg::column_tiles, cols = static_cast<int>(kWidth) / C;
  In* rows = dynamic_smem<In>();
  grid_dependency_wait();
  launch_dependents();
  for (int64_t t = blockIdx.x; t < tiles; t += gridDim.x) {
    int first, count, group;
    if (!find_row_tile<R>(plan, static_cast<int>(t / C), first, count, group)) break;
    const int c0 = static_cast<int>(t % C) * cols;
    for (int i = threadIdx.x; i < count * static_cast<int>(kHidden); i += blockDim.x) {
      const int p = i / static_cast<int>(kHidden), v = i % static_cast<int>(kHidden);
      rows[i] = act[static_cast<int64_t>(plan.row_of[first + p]) * kHidden + v];
    }
    __syncthreads();
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
    const float gs = *reinterpret_cast<const float*>(blob + layout.blob_bytes - 16);
    const float us = *reinterpret_cast<const float*>(blob + layout.blob_bytes - 12);
    for (int i = threadIdx.x; i < count * cols; i += blockDim.x) {
      const int p = i / cols, j = c0 + i % cols;
      const In* a = rows + p * kHidden;
      const float g = ftz_mul(nvfp4_row_dot(blob + j * layout.gate_row_bytes, a, 2048), gs);
      const float u = ftz_mul(nvfp4_row_dot(blob + layout.up_offset + j * layout.up_row_bytes, a, 2048), us);
      const float silu = ftz_div(g, ftz_add(1.0f, fast_exp2(ftz_mul(-g, 1.4426950408889634f))));
      out[static_cast<int64_t>(first + p) * kWidth + j] = __half_as_ushort(__float2half_rn(ftz_mul(silu, u)));
    }
    __syncthreads();
  }
}

template <class Cfg>
__device__ void down_tma_body(Plan plan, NativeExpertLayout layout, const __half* act, float* out,
                              int64_t tiles) {
  constexpr int R = Cfg::pairs, C = Cfg::column_tiles, cols = static_cast<int>(kHidden) / C;
  __half* rows = dynamic_smem<__half>();
  grid_dependency_wait();
  launch_dependents();
  for (int64_t t = blockIdx.x; t < tiles; t += gridDim.x) {
    int first, count, group;
    if (!find_row_tile<R>(plan, static_cast<int>(t / C), first, count, group)) break;
    const int c0 = static_cast<int>(t % C) * cols;
    for (int i = threadIdx.x; i < count * static_cast<int>(kWidth); i += blockDim.x)
      rows[i] = act[static_cast<int64_t>(first) * kWidth + i];
    __syncthreads();
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
    const float ds = *reinterpret_cast<const float*>(blob + layout.blob_bytes - 8);
    for (int i = threadIdx.x; i < count * cols; i += blockDim.x) {
      const int p = i / cols, j = c0 + i % cols;
      const float d =
          nvfp4_row_dot(blob + layout.down_offset + j * layout.down_row_bytes, rows + p * kWidth, 512);
      out[static_cast<int64_t>(plan.pair_of[first + p]) * kHidden + j] = ftz_mul(d, ds);
    }
    __syncthreads();
  }
}

}  // namespace

template <class Cfg>
__global__ void gate_up_tma(Plan plan, NativeExpertLayout layout, const void* act, void* out, int64_t tiles) {
  if constexpr (Cfg::fp32_input)
    gate_up_tma_body<Cfg, float>(plan, layout, static_cast<const float*>(act), static_cast<uint16_t*>(out),
                                 tiles);
  else
    gate_up_tma_body<Cfg, __half>(plan, layout, static_cast<const __half*>(act), static_cast<uint16_t*>(out),
                                  tiles);
}

template <class Cfg>
__global__ void down_tma(Plan plan, NativeExpertLayout layout, const void* act, void* out, int64_t tiles) {
  down_tma_body<Cfg>(plan, layout, static_cast<const __half*>(act), static_cast<float*>(out), tiles);
}

namespace {

using GuSmall = TmaCfg<2048, 4, 8, 4, true, 256, 4>;
using GuMid = TmaCfg<2048, 4, 16, 2, false, 512, 1>;
using GuLarge = TmaCfg<2048, 8, 16, 3, false, 256, 1>;
using DnSmall = TmaCfg<512, 4, 8, 2, false, 256, 4>;
using DnLarge = TmaCfg<512, 8, 16, 2, false, 256, 1>;

using TileKernel = void (*)(Plan, NativeExpertLayout, const void*, void*, int64_t);

NativeExpertLayout fixed_layout() {
  NativeExpertLayout l;
  l.gate_type = l.up_type = l.down_type = 40;
  l.n_embd = kHidden;
  l.n_ff = kWidth;
  l.gate_row_bytes = l.up_row_bytes = kGateRow;
  l.down_row_bytes = kDownRow;
  l.up_offset = kUpOffset;
  l.down_offset = kDownOffset;
  l.blob_bytes = kBlob;
  return l;
}

[[noreturn]] void fail(const char* what, const char* error) {
  platform::log_error("trevik", "%s: %s", what, error);
  std::abort();
}

void check_geometry(const char* what, const Shape& s, int32_t pairs) {
  if (s.hidden != 2048 || s.width != 512 || s.experts > 256 || pairs > kPlanMaxPairs) {
    platform::log_error("trevik",
                        "%s: hidden %d, width %d, %d experts, %d pairs (built for %d x %d, %d experts)", what,
                        s.hidden, s.width, s.experts, pairs, 2048, 512, 256);
    std::abort();
  }
}

// Blocks the device holds at once for an instance, per calling thread and device.
template <TileKernel K>
int64_t device_cap(const Instance& in) {
  thread_local int cached_device = -1;
  thread_local int64_t cap = 1;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  if (device != cached_device) {
    (void)cudaFuncSetAttribute(reinterpret_cast<const void*>(K), cudaFuncAttributeMaxDynamicSharedMemorySize,
                               in.smem);
    int sms = 1, per_sm = 0;
    (void)cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
    (void)cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, reinterpret_cast<const void*>(K), in.block,
                                                        static_cast<size_t>(in.smem));
    cap = static_cast<int64_t>(per_sm > 1 ? per_sm : 1) * (sms > 0 ? sms : 1);
    cached_device = device;
  }
  return cap;
}

template <TileKernel K>
void xt_launch(const Instance& in, const Plan& plan, int32_t pairs, int32_t experts, const void* act,
               void* out, cudaStream_t stream) {
  const int64_t tiles = tile_count(in, pairs, experts);
  const int64_t cap = device_cap<K>(in);
  const int64_t grid = tiles < cap ? tiles : cap;
  launch_dependent(dim3(static_cast<unsigned>(grid)), dim3(static_cast<unsigned>(in.block)),
                   static_cast<size_t>(in.smem), stream, K, plan, fixed_layout(), act, out, tiles);
}

__global__ void rows_kernel(const float* x, int64_t n, uint32_t* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const uint32_t lo = __half_as_ushort(__float2half_rn(x[2 * i]));
  const uint32_t hi = __half_as_ushort(__float2half_rn(x[2 * i + 1]));
  out[i] = lo | hi << 16;
}

}  // namespace

Instance gate_up_instance(int32_t pairs) {
  if (pairs < 256) return {256, 80000, GuSmall::column_tiles, GuSmall::pairs, true};
  if (pairs <= 1024) return {160, 70208, GuMid::column_tiles, GuMid::pairs, false};
  return {288, 80736, GuLarge::column_tiles, GuLarge::pairs, false};
}

Instance down_instance(int32_t pairs) {
  if (pairs < 1024) return {256, 26944, DnSmall::column_tiles, DnSmall::pairs, false};
  return {288, 53824, DnLarge::column_tiles, DnLarge::pairs, false};
}

int64_t tile_count(const Instance& in, int32_t pairs, int32_t experts) {
  const int64_t m = pairs < experts ? pairs : experts;
  return (m + (pairs + in.pairs_per_tile - 1) / in.pairs_per_tile) * in.column_tiles;
}

}  // namespace xt

namespace moe {

void gate_up_tile(const xt::Shape& shape, const xt::Plan& plan, int32_t pairs, const float* x, int32_t tokens,
                  uint16_t* x16, uint16_t* out, cudaStream_t stream) {
  if (pairs <= 0) return;
  xt::check_geometry("moe gate_up_tile", shape, pairs);
  const xt::Instance in = xt::gate_up_instance(pairs);
  if (pairs < 256) {
    xt::xt_launch<xt::gate_up_tma<xt::GuSmall>>(in, plan, pairs, shape.experts, x, out, stream);
  } else {
    const int64_t n = static_cast<int64_t>(tokens) * 1024;
    launch_dependent(dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0, stream, xt::rows_kernel, x,
                     n, reinterpret_cast<uint32_t*>(x16));
    if (pairs <= 1024)
      xt::xt_launch<xt::gate_up_tma<xt::GuMid>>(in, plan, pairs, shape.experts, x16, out, stream);
    else
      xt::xt_launch<xt::gate_up_tma<xt::GuLarge>>(in, plan, pairs, shape.experts, x16, out, stream);
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) xt::fail("moe gate_up_tile", cudaGetErrorString(e));
}

void down_tile(const xt::Shape& shape, const xt::Plan& plan, int32_t pairs, const uint16_t* act, float* out,
               cudaStream_t stream) {
  if (pairs <= 0) return;
  xt::check_geometry("moe down_tile", shape, pairs);
  const xt::Instance in = xt::down_instance(pairs);
  if (pairs < 1024)
    xt::xt_launch<xt::down_tma<xt::DnSmall>>(in, plan, pairs, shape.experts, act, out, stream);
  else
    xt::xt_launch<xt::down_tma<xt::DnLarge>>(in, plan, pairs, shape.experts, act, out, stream);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) xt::fail("moe down_tile", cudaGetErrorString(e));
}

}  // namespace moe

}  // namespace trevik::kernels
