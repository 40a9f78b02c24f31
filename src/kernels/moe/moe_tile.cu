// Tile kernels of routed NVFP4 experts at hidden width 2048 and expert width 512: gate/up with
// SwiGLU, and down, over the pairs that moe_plan grouped by expert. Persistent-style grids walk
// (row tile, column tile) work items; a row tile is up to R sorted pairs of one expert group.
#include <cuda_fp16.h>
#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <atomic>
#include <cstdlib>
#include <type_traits>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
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

using GuSmall = TmaCfg<2048, 4, 8, 4, true, 256, 4>;
using GuMid = TmaCfg<2048, 4, 16, 2, false, 512, 1>;
using GuLarge = TmaCfg<2048, 8, 16, 3, false, 256, 1>;
using DnSmall = TmaCfg<512, 4, 8, 2, false, 256, 4>;
using DnLarge = TmaCfg<512, 8, 16, 2, false, 256, 1>;

// The dynamic shared memory and block size of each instance.
template <class Cfg>
inline constexpr int kSharedBytes = std::is_same_v<Cfg, GuSmall>   ? 80000
                                    : std::is_same_v<Cfg, GuMid>   ? 70208
                                    : std::is_same_v<Cfg, GuLarge> ? 80736
                                    : std::is_same_v<Cfg, DnSmall> ? 26944
                                                                   : 53824;
template <class Cfg>
inline constexpr int kBlock = std::is_same_v<Cfg, GuMid>                                     ? 160
                              : std::is_same_v<Cfg, GuLarge> || std::is_same_v<Cfg, DnLarge> ? 288
                                                                                             : 256;

namespace {

constexpr int64_t kHidden = 2048, kWidth = 512;
constexpr int64_t kGateRow = 1152, kDownRow = 288;
constexpr int64_t kUpOffset = 589824, kDownOffset = 1179648, kBlob = 1769488;

__device__ __forceinline__ float fp4_value(uint32_t c) {
  const float v[8] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 12.0f};
  return (c & 8u) ? -v[c & 7u] : v[c & 7u];
}

__device__ __forceinline__ float to_float(float v) {
  return v;
}
__device__ __forceinline__ float to_float(__half v) {
  return __half2float(v);
}

// One warp's dot of an NVFP4 row of n values (in shared memory) with an activation row: lane l
// takes the 16-value groups l, l + 32, ... (each summed by fused multiply-adds, then scaled), the
// lanes' sums meet in a butterfly. Every lane returns the dot.
template <class A>
__device__ float nvfp4_warp_dot(const uint8_t* row, const A* act, int n) {
  const int lane = threadIdx.x % 32;
  float acc = 0.0f;
  for (int g = lane; g < n / 16; g += 32) {
    const uint8_t* blk = row + 36 * (g / 4);
    const int q = g % 4;
    float part = 0.0f;
    for (int i = 0; i < 8; ++i) {
      const uint32_t c = blk[4 + 8 * q + i];
      const int v = 16 * g + i;
      part = ftz_fma(fp4_value(c & 15u), to_float(act[v]), part);
      part = ftz_fma(fp4_value(c >> 4), to_float(act[v + 8]), part);
    }
    acc = ftz_fma(part, block_dot_detail::nvfp4_half_scale(blk[q]), acc);
  }
  for (int o = 16; o > 0; o >>= 1) acc = ftz_add(acc, __shfl_xor_sync(0xffffffffu, acc, o));
  return acc;
}

// A float at any byte address.
__device__ __forceinline__ float float_at(const uint8_t* p) {
  const uint32_t v = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                     static_cast<uint32_t>(p[3]) << 24;
  return __uint_as_float(v);
}

__device__ __forceinline__ bool aligned16(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 15u) == 0;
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

// The shared memory of an instance: its barriers (one for the activation rows, one per stage),
// the R activation rows of the row tile, then `stages` buffers of weight rows, as many output
// columns (kUnit bytes of weights each) per buffer as fit in the instance's shared size.
template <class Cfg, class In, int kUnit>
struct TileSmem {
  static constexpr int kBarBytes = (8 * (Cfg::stages + 1) + 15) / 16 * 16;
  static constexpr int kActBytes = Cfg::pairs * Cfg::width * static_cast<int>(sizeof(In));
  static constexpr int kColumns = Cfg::width == 2048 ? 512 / Cfg::column_tiles : 2048 / Cfg::column_tiles;
  static constexpr int kFit = (kSharedBytes<Cfg> - kBarBytes - kActBytes) / Cfg::stages / kUnit;
  static constexpr int kPerStage = kFit < kColumns ? kFit : kColumns;
  static constexpr int kStageBytes = kPerStage * kUnit;
  static constexpr int kChunks = (kColumns + kPerStage - 1) / kPerStage;
  static constexpr int kStages = Cfg::stages;
  static_assert(kPerStage >= 1, "a stage holds one output column's weights");
  static_assert(kStageBytes % 16 == 0, "bulk copies move multiples of 16 bytes");
  static_assert(kBarBytes + kActBytes + Cfg::stages * kStageBytes <= kSharedBytes<Cfg>, "fits the instance");

  uint64_t* bars;  // [0] activation rows, [1 + s] stage s
  In* act;
  uint8_t* stage0;
  uint32_t phases = 0;  // bit 0: activation barrier, bit 1 + s: stage s

  __device__ TileSmem() {
    uint8_t* base = dynamic_smem<uint8_t>();
    bars = reinterpret_cast<uint64_t*>(base);
    act = reinterpret_cast<In*>(base + kBarBytes);
    stage0 = base + kBarBytes + kActBytes;
    if (threadIdx.x == 0) {
      for (int i = 0; i <= Cfg::stages; ++i) mbarrier_init(bars + i, 1);
      fence_mbarrier_init();
    }
    __syncthreads();
  }
  __device__ uint8_t* stage(int s) const { return stage0 + s * kStageBytes; }
  // Waits for barrier i (all threads) and notes its next parity.
  __device__ void wait(int i) {
    mbarrier_wait_parity(bars + i, (phases >> i) & 1u);
    phases ^= 1u << i;
  }
};

// Copies `bytes` from global to shared memory with the block's threads, byte by byte.
__device__ __forceinline__ void thread_copy(uint8_t* dst, const uint8_t* src, int bytes) {
  for (int i = threadIdx.x; i < bytes; i += blockDim.x) dst[i] = src[i];
}

// Walks the tiles of one instance: per tile the activation rows (`load_act`), then the weight
// chunks through the stage buffers (`chunk_src`: the pieces of chunk q), each consumed by
// `compute`. With 16-byte aligned sources thread 0 issues bulk copies that complete on the
// barriers; otherwise the threads copy.
template <class S, class LoadAct, class ChunkSrc, class Compute>
__device__ void walk_chunks(S& sm, bool blob_ok, bool act_ok, LoadAct&& load_act, ChunkSrc&& chunk_src,
                            Compute&& compute) {
  constexpr int kStages = S::kStages;
  const bool lead = threadIdx.x == 0;
  __syncthreads();  // every reader of the previous tile is done
  load_act(lead, act_ok);
  auto issue = [&](int q) {
    uint64_t* bar = sm.bars + 1 + q % kStages;
    int bytes = 0;
    chunk_src(q, [&](int, const uint8_t*, int n) { bytes += n; });
    mbarrier_arrive_expect_tx(bar, static_cast<unsigned>(bytes));
    chunk_src(q, [&](int off, const uint8_t* src, int n) {
      bulk_copy_g2s(sm.stage(q % kStages) + off, src, static_cast<unsigned>(n), bar);
    });
  };
  if (blob_ok && lead)
    for (int q = 0; q < kStages && q < S::kChunks; ++q) issue(q);
  if (act_ok)
    sm.wait(0);
  else
    __syncthreads();
  for (int q = 0; q < S::kChunks; ++q) {
    const int st = q % kStages;
    if (blob_ok) {
      sm.wait(1 + st);
    } else {
      chunk_src(q, [&](int off, const uint8_t* src, int n) { thread_copy(sm.stage(st) + off, src, n); });
      __syncthreads();
    }
    compute(q, sm.stage(st));
    __syncthreads();  // the stage is free again
    if (blob_ok && lead && q + kStages < S::kChunks) {
      fence_proxy_async();
      issue(q + kStages);
    }
  }
}

template <class Cfg, class In>
__device__ void gate_up_tma_body(Plan plan, NativeExpertLayout layout, const In* act, uint16_t* out,
                                 int64_t tiles) {
  constexpr int R = Cfg::pairs, C = Cfg::column_tiles;
  constexpr int kRowBytes = static_cast<int>(kGateRow);
  using Smem = TileSmem<Cfg, In, 2 * kRowBytes>;
  Smem sm;
  grid_dependency_wait();
  launch_dependents();
  const int warp = threadIdx.x / 32, nwarps = blockDim.x / 32, lane = threadIdx.x % 32;
  for (int64_t t = blockIdx.x; t < tiles; t += gridDim.x) {
    int first, count, group;
    if (!find_row_tile<R>(plan, static_cast<int>(t / C), first, count, group)) break;
    const int c0 = static_cast<int>(t % C) * Smem::kColumns;
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
    const float gs = float_at(blob + layout.blob_bytes - 16);
    const float us = float_at(blob + layout.blob_bytes - 12);
    constexpr int kActRow = static_cast<int>(kHidden) * static_cast<int>(sizeof(In));
    auto load_act = [&](bool lead, bool bulk) {
      if (bulk) {
        if (lead) {
          mbarrier_arrive_expect_tx(sm.bars, static_cast<unsigned>(count * kActRow));
          for (int p = 0; p < count; ++p)
            bulk_copy_g2s(sm.act + p * kHidden, act + static_cast<int64_t>(plan.row_of[first + p]) * kHidden,
                          kActRow, sm.bars);
        }
      } else {
        for (int i = threadIdx.x; i < count * static_cast<int>(kHidden); i += blockDim.x) {
          const int p = i / static_cast<int>(kHidden), v = i % static_cast<int>(kHidden);
          sm.act[i] = act[static_cast<int64_t>(plan.row_of[first + p]) * kHidden + v];
        }
      }
    };
    // Chunk q: output columns c0 + kPerStage q ..., each its gate row then its up row.
    auto chunk_src = [&](int q, auto&& piece) {
      for (int c = 0; c < Smem::kPerStage; ++c) {
        const int j = c0 + Smem::kPerStage * q + c;
        if (j >= c0 + Smem::kColumns) break;
        piece(2 * kRowBytes * c, blob + static_cast<int64_t>(j) * layout.gate_row_bytes, kRowBytes);
        piece(2 * kRowBytes * c + kRowBytes,
              blob + layout.up_offset + static_cast<int64_t>(j) * layout.up_row_bytes, kRowBytes);
      }
    };
    auto compute = [&](int q, const uint8_t* w) {
      const int j0 = c0 + Smem::kPerStage * q;
      const int ncols =
          c0 + Smem::kColumns - j0 < Smem::kPerStage ? c0 + Smem::kColumns - j0 : Smem::kPerStage;
      for (int item = warp; item < count * ncols; item += nwarps) {
        const int p = item / ncols, c = item % ncols;
        const In* a = sm.act + p * kHidden;
        const float g = ftz_mul(nvfp4_warp_dot(w + 2 * kRowBytes * c, a, 2048), gs);
        const float u = ftz_mul(nvfp4_warp_dot(w + 2 * kRowBytes * c + kRowBytes, a, 2048), us);
        if (lane == 0) {
          const float silu = ftz_div(g, ftz_add(1.0f, fast_exp2(ftz_mul(-g, 1.4426950408889634f))));
          out[static_cast<int64_t>(first + p) * kWidth + j0 + c] =
              __half_as_ushort(__float2half_rn(ftz_mul(silu, u)));
        }
      }
    };
    walk_chunks(sm, aligned16(blob), aligned16(act), load_act, chunk_src, compute);
  }
}

template <class Cfg>
__device__ void down_tma_body(Plan plan, NativeExpertLayout layout, const __half* act, float* out,
                              int64_t tiles) {
  constexpr int R = Cfg::pairs, C = Cfg::column_tiles;
  constexpr int kRowBytes = static_cast<int>(kDownRow);
  using Smem = TileSmem<Cfg, __half, kRowBytes>;
  Smem sm;
  grid_dependency_wait();
  launch_dependents();
  const int warp = threadIdx.x / 32, nwarps = blockDim.x / 32, lane = threadIdx.x % 32;
  for (int64_t t = blockIdx.x; t < tiles; t += gridDim.x) {
    int first, count, group;
    if (!find_row_tile<R>(plan, static_cast<int>(t / C), first, count, group)) break;
    const int c0 = static_cast<int>(t % C) * Smem::kColumns;
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(plan.group_weights[group]);
    const float ds = float_at(blob + layout.blob_bytes - 8);
    constexpr int kActRow = static_cast<int>(kWidth) * 2;
    auto load_act = [&](bool lead, bool bulk) {
      if (bulk) {
        if (lead) {
          mbarrier_arrive_expect_tx(sm.bars, static_cast<unsigned>(count * kActRow));
          bulk_copy_g2s(sm.act, act + static_cast<int64_t>(first) * kWidth,
                        static_cast<unsigned>(count * kActRow), sm.bars);
        }
      } else {
        for (int i = threadIdx.x; i < count * static_cast<int>(kWidth); i += blockDim.x)
          sm.act[i] = act[static_cast<int64_t>(first) * kWidth + i];
      }
    };
    // Chunk q: the down rows of output columns c0 + kPerStage q ..., back to back in the blob.
    auto chunk_src = [&](int q, auto&& piece) {
      const int j0 = c0 + Smem::kPerStage * q;
      const int n = c0 + Smem::kColumns - j0 < Smem::kPerStage ? c0 + Smem::kColumns - j0 : Smem::kPerStage;
      piece(0, blob + layout.down_offset + static_cast<int64_t>(j0) * layout.down_row_bytes, n * kRowBytes);
    };
    auto compute = [&](int q, const uint8_t* w) {
      const int j0 = c0 + Smem::kPerStage * q;
      const int ncols =
          c0 + Smem::kColumns - j0 < Smem::kPerStage ? c0 + Smem::kColumns - j0 : Smem::kPerStage;
      for (int item = warp; item < count * ncols; item += nwarps) {
        const int p = item / ncols, c = item % ncols;
        const float d = nvfp4_warp_dot(w + kRowBytes * c, sm.act + p * kWidth, 512);
        if (lane == 0) out[static_cast<int64_t>(plan.pair_of[first + p]) * kHidden + j0 + c] = ftz_mul(d, ds);
      }
    };
    walk_chunks(sm, aligned16(blob), aligned16(act), load_act, chunk_src, compute);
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

// Bumped when a test reshapes the emulated cards, so that every thread's caps are read again.
std::atomic<uint32_t> g_cards_generation{0};
void forget_caps() {
  g_cards_generation.fetch_add(1, std::memory_order_relaxed);
}

// Blocks the device holds at once for an instance, per calling thread and device.
template <TileKernel K>
int64_t device_cap(const Instance& in) {
  static const bool registered = platform::register_device_cache(&forget_caps);
  (void)registered;
  thread_local int cached_device = -1;
  thread_local uint32_t cached_generation = 0;
  thread_local int64_t cap = 1;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  const uint32_t generation = g_cards_generation.load(std::memory_order_relaxed);
  if (device != cached_device || generation != cached_generation) {
    (void)core::raise_smem_once(reinterpret_cast<const void*>(K), in.smem);
    int sms = 1, per_sm = 0;
    (void)cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
    (void)cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, reinterpret_cast<const void*>(K), in.block,
                                                        static_cast<size_t>(in.smem));
    cap = static_cast<int64_t>(per_sm > 1 ? per_sm : 1) * (sms > 0 ? sms : 1);
    cached_device = device;
    cached_generation = generation;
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

template <class Cfg>
Instance instance_of() {
  return {kBlock<Cfg>, kSharedBytes<Cfg>, Cfg::column_tiles, Cfg::pairs, Cfg::fp32_input};
}

Instance gate_up_instance(int32_t pairs) {
  if (pairs < 256) return instance_of<GuSmall>();
  if (pairs <= 1024) return instance_of<GuMid>();
  return instance_of<GuLarge>();
}

Instance down_instance(int32_t pairs) {
  return pairs < 1024 ? instance_of<DnSmall>() : instance_of<DnLarge>();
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
