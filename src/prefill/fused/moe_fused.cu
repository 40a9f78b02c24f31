#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::prefill::fused {

namespace {

using kernels::launch;
using kernels::LaunchShape;
using namespace detail;

constexpr int kThreads = 512;
constexpr size_t kGateUpSmem = 57600;
constexpr size_t kDownSmem = 42240;
constexpr int64_t kGateUpBytes = 2 * kExpert * kHidden / 4;   // 819200
constexpr int64_t kDownBytes = kHidden * kExpert / 4;         // 409600
constexpr int64_t kGateUpScales = kGateUpBytes + kDownBytes;  // 1228800
constexpr int64_t kDownScales = kGateUpScales + 2 * kExpert * kHidden / 32;  // 1331200
constexpr int64_t kHiddenRowBytes = kExpert / 64 * 80;                       // 800

[[noreturn]] void fail(const char* format, auto... args) {
  platform::log_error("trevik", format, args...);
  std::exit(1);
}

void check(const char* step) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("prefill fused experts: %s: %s", step, cudaGetErrorString(e));
}

LaunchShape shape(int64_t blocks, unsigned threads, size_t smem, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(threads);
  s.smem = smem;
  s.stream = stream;
  return s;
}

// Byte of value i (0..31) of a half in the transposed block order.
__device__ __forceinline__ int transposed(int i) { return 8 * (i & 3) + (i >> 2); }

__global__ void quant_act_kernel(const float* x, int64_t blocks, uint8_t* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (i >= blocks) return;
  const int lane = static_cast<int>(threadIdx.x & 31);
  uint8_t* blk = out + i * 80;
  float d[2];
  float m[2];
  for (int half = 0; half < 2; ++half) {
    const float v = x[64 * i + 32 * half + lane];
    const float amax = warp_max(fabsf(v));
    const int q = amax > 0.0f ? code_of(__fmul_rn(v, __fdividef(127.0f, amax))) : 0;
    const int s = warp_isum(q);
    blk[32 * half + transposed(lane)] = static_cast<uint8_t>(static_cast<int8_t>(q));
    d[half] = __fdividef(amax, 127.0f);
    m[half] = -(static_cast<float>(s) + kBias);
  }
  if (lane == 0) {
    const float tail[4] = {d[0], m[0], d[1], m[1]};
    memcpy(blk + 64, tail, 16);
  }
}

__global__ void count_kernel(const int32_t* ids, int64_t n, int32_t experts, int32_t* count) {
  int32_t* hist = kernels::dynamic_smem<int32_t>();
  for (int e = static_cast<int>(threadIdx.x); e < experts; e += blockDim.x) hist[e] = 0;
  __syncthreads();
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride) {
    const uint32_t e = static_cast<uint32_t>(ids[i]);
    if (e < static_cast<uint32_t>(experts)) atomicAdd(&hist[e], 1);
  }
  __syncthreads();
  for (int e = static_cast<int>(threadIdx.x); e < experts; e += blockDim.x)
    if (hist[e]) atomicAdd(&count[e], hist[e]);
}

// Exclusive prefix sum over the block (one value per thread, up to 1024 threads).
__device__ int block_scan(int v, int* sh, int& total) {
  const int lane = static_cast<int>(threadIdx.x & 31), warp = static_cast<int>(threadIdx.x >> 5);
  int inc = v;
  for (int off = 1; off < 32; off <<= 1) {
    const int up = __shfl_up_sync(0xffffffffu, inc, off);
    if (lane >= off) inc += up;
  }
  if (lane == 31) sh[warp] = inc;
  __syncthreads();
  if (warp == 0) {
    const int warps = static_cast<int>(blockDim.x >> 5);
    int w = lane < warps ? sh[lane] : 0;
    for (int off = 1; off < 32; off <<= 1) {
      const int up = __shfl_up_sync(0xffffffffu, w, off);
      if (lane >= off) w += up;
    }
    sh[lane] = w;  // inclusive warp totals
  }
  __syncthreads();
  const int before = warp ? sh[warp - 1] : 0;
  total = sh[(blockDim.x >> 5) - 1];
  __syncthreads();
  return before + inc - v;
}

__global__ void scan_kernel(Tables t, int32_t experts) {
  __shared__ int sh[32];
  const int e = static_cast<int>(threadIdx.x);
  const int c = e < experts ? t.count[e] : 0;
  const int tiles = (c + 63) / 64;
  int picks_total, tiles_total;
  const int offset = block_scan(c, sh, picks_total);
  const int tile_offset = block_scan(tiles, sh, tiles_total);
  if (e < experts) {
    t.start[e] = offset;
    t.cursor[e] = offset;
    t.tile_start[e] = tile_offset;
    for (int j = 0; j < tiles; ++j) {
      t.tiles[2 * (tile_offset + j)] = e;
      t.tiles[2 * (tile_offset + j) + 1] = offset + 64 * j;
    }
  }
  if (e == 0) {
    t.start[experts] = picks_total;
    t.tile_start[experts] = tiles_total;
  }
}

__global__ void place_kernel(const int32_t* ids, int64_t n, int32_t k, int32_t experts, Tables t,
                             int32_t* pick_to_slot, int32_t* slot_to_row) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const uint32_t e = static_cast<uint32_t>(ids[i]);
  if (e >= static_cast<uint32_t>(experts)) {
    pick_to_slot[i] = 0;
    return;
  }
  const int32_t s = atomicAdd(&t.cursor[e], 1);
  pick_to_slot[i] = s;
  slot_to_row[s] = static_cast<int32_t>(i / k);
}

// The shared memory of the expert kernels: the chunk's 256 rows of half scales, four pipeline
// stages (the 16 code bytes of one 64-value block for 256 weight rows, then one q8 block for
// each of the tile's 64 rows) and the tile's 64 row numbers.
constexpr int kStageBytes = 256 * 16 + 64 * 80;  // 9216
constexpr int kStages = 4;
template <bool GATE_UP>
constexpr int scale_bytes() {
  return GATE_UP ? 256 * 80 : 256 * 20;
}
template <bool GATE_UP>
constexpr size_t smem_bytes() {
  return static_cast<size_t>(scale_bytes<GATE_UP>() + kStages * kStageBytes + 64 * 4);
}
static_assert(smem_bytes<true>() == kGateUpSmem && smem_bytes<false>() == kDownSmem);

// The A fragment of one 16-row slice and one half of a block: operand rows g and g + 8 are the
// weight rows at `lo` and `hi` (16 code bytes each). The activations' transposed order puts
// values 4m + b of a half at byte 8b + m, so the product's k index 8b + m meets weight byte m at
// bits 2b: the lane's words are the code bytes 4 (t mod 2) .. + 3 of the half shifted by 2 (t / 2)
// (k 4t .. 4t + 3) and by 2 (2 + t / 2) (k 16 + 4t ..), masked to the raw codes 0..3.
__device__ __forceinline__ void weight_fragment(const uint8_t* lo, const uint8_t* hi, int half, int t,
                                                unsigned (&a)[4]) {
  const uint32_t wl = word_at(lo + 8 * half + 4 * (t & 1)), wh = word_at(hi + 8 * half + 4 * (t & 1));
  const int s0 = 2 * (t >> 1), s1 = 2 * (2 + (t >> 1));
  a[0] = (wl >> s0) & 0x03030303u;
  a[1] = (wh >> s0) & 0x03030303u;
  a[2] = (wl >> s1) & 0x03030303u;
  a[3] = (wh >> s1) & 0x03030303u;
}

// Gate/up (GATE_UP) or down over one batch, a persistent loop over work items (a 64-slot tile and
// a 256-row chunk). The 40 (or 10) blocks of the input rows stream through a four-stage ring of
// asynchronous copies three blocks ahead. The 16 warps form a 4 x 4 grid: warp mod 4 takes 64
// weight rows (four 16-row slices), warp / 4 takes 16 tile rows (two 8-row groups). In gate/up
// the operand rows g and g + 8 of a slice are the gate and up rows of one hidden unit, so each
// thread holds both accumulators of its units and applies SwiGLU in place.
template <bool GATE_UP>
__global__ void __launch_bounds__(kThreads, 1)
    expert_kernel(Batch batch, Tables tables, const uint8_t* in, const int32_t* slot_to_row, uint8_t* hidden,
                  float* out) {
  constexpr int chunks = GATE_UP ? 5 : 10;
  constexpr int steps = GATE_UP ? 40 : 10;
  constexpr int64_t in_row = GATE_UP ? kHidden / 64 * 80 : kHiddenRowBytes;
  constexpr int64_t code_row = GATE_UP ? kHidden / 4 : kExpert / 4;
  constexpr int scale_row = steps * 2;
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  uint8_t* scales = smem;
  uint8_t* stages = smem + scale_bytes<GATE_UP>();
  int32_t* row_of = reinterpret_cast<int32_t*>(stages + kStages * kStageBytes);
  const int tid = static_cast<int>(threadIdx.x), lane = tid & 31, warp = tid >> 5;
  const int wr = warp & 3, wt = warp >> 2, g = lane >> 2, t = lane & 3;
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  for (int w = static_cast<int>(blockIdx.x); w < items; w += static_cast<int>(gridDim.x)) {
    const Item it = item_of(tables, batch.first, w, chunks);
    const uint8_t* blob = batch.blob[it.expert - batch.first];
    const uint8_t* codes = blob + (GATE_UP ? 0 : kGateUpBytes) + 256 * it.chunk * code_row;
    __syncthreads();  // the previous item is done with shared memory
    if (tid < 64) {
      const int slot = it.s0 + (tid < it.rows ? tid : it.rows - 1);  // rows past the end repeat the last one
      row_of[tid] = GATE_UP ? slot_to_row[slot] : slot;
    }
    __syncthreads();
    const uint8_t* scale_src = blob + (GATE_UP ? kGateUpScales : kDownScales) + 256 * it.chunk * scale_row;
    for (int i = tid; i < scale_bytes<GATE_UP>() / 16; i += kThreads)
      kernels::cp_async_16(scales + 16 * i, scale_src + 16 * i);
    auto issue = [&](int k) {
      if (k < steps) {
        uint8_t* st = stages + (k % kStages) * kStageBytes;
        if (tid < 256) kernels::cp_async_16(st + 16 * tid, codes + tid * code_row + 16 * k);
        copy_q8_rows(st + 4096, 64, 192, kThreads - 192,
                     [&](int r) { return in + row_of[r] * in_row + 80 * k; });
      }
      kernels::cp_async_commit();
    };
    for (int k = 0; k < kStages - 1; ++k) issue(k);
    const bool busy = 16 * wt < it.rows, second = 16 * wt + 8 < it.rows;
    float acc[4][2][4] = {};
    for (int k = 0; k < steps; ++k) {
      kernels::cp_async_wait<kStages - 2>();
      __syncthreads();
      const uint8_t* st = stages + (k % kStages) * kStageBytes;
      if (busy)
        for (int ng = 0; ng < 2 && (ng == 0 || second); ++ng) {
          const uint8_t* tok = st + 4096 + 80 * (16 * wt + 8 * ng);
          const uint8_t* mine = tok + 80 * g;
          const unsigned b[2][2] = {{word_at(mine + 4 * t), word_at(mine + 16 + 4 * t)},
                                    {word_at(mine + 32 + 4 * t), word_at(mine + 48 + 4 * t)}};
          float tail[2][4];  // {d0, m0, d1, m1} of tokens 2t and 2t + 1 of the group
          memcpy(tail[0], tok + 80 * (2 * t) + 64, 16);
          memcpy(tail[1], tok + 80 * (2 * t + 1) + 64, 16);
          for (int i = 0; i < 4; ++i) {
            const int rlo = GATE_UP ? 64 * wr + 16 * i + 2 * g : 64 * wr + 16 * i + g;
            const int rhi = GATE_UP ? rlo + 1 : rlo + 8;
            int dot[2][4];
            for (int half = 0; half < 2; ++half) {
              unsigned a[4];
              weight_fragment(st + 16 * rlo, st + 16 * rhi, half, t, a);
              mma_biased(dot[half], a, b[half]);
            }
            for (int e = 0; e < 4; ++e) {
              const float* d = tail[e & 1];
              const float inner = __fmul_rn(d[0], __fadd_rn(__int_as_float(dot[0][e]), d[1]));
              const float v = __fmaf_rn(d[2], __fadd_rn(__int_as_float(dot[1][e]), d[3]), inner);
              acc[i][ng][e] =
                  __fmaf_rn(half_at(scales + (e < 2 ? rlo : rhi) * scale_row + 2 * k), v, acc[i][ng][e]);
            }
          }
        }
      issue(k + kStages - 1);
    }
    if (!busy) continue;
    for (int ng = 0; ng < 2 && (ng == 0 || second); ++ng)
      for (int e = 0; e < 2; ++e) {
        const int r = 16 * wt + 8 * ng + 2 * t + e;  // the tile row of this token
        const bool live = r < it.rows;
        if constexpr (GATE_UP) {
          // Units 32 wr + 8i + g of the chunk: one 32-unit group of the hidden row per warp.
          float h[4];
          const float amax = swiglu_units(acc, ng, e, h);
          const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
          int q[4];
          int s = 0;
          for (int i = 0; i < 4; ++i) s += q[i] = code_of(__fmul_rn(h[i], inv));
          for (int off = 4; off < 32; off <<= 1) s += __shfl_xor_sync(0xffffffffu, s, off);
          if (!live) continue;
          uint8_t* blk =
              hidden + static_cast<int64_t>(it.s0 + r) * kHiddenRowBytes + (2 * it.chunk + wr / 2) * 80;
          const int half = wr & 1;
          for (int i = 0; i < 4; ++i)
            blk[32 * half + transposed(8 * i + g)] = static_cast<uint8_t>(static_cast<int8_t>(q[i]));
          if (g == 0) {
            const float tail[2] = {__fdividef(amax, 127.0f), -(static_cast<float>(s) + kBias)};
            memcpy(blk + 64 + 8 * half, tail, 8);
          }
        } else {
          if (!live) continue;
          float* o = out + static_cast<int64_t>(it.s0 + r) * kHidden + 256 * it.chunk;
          for (int i = 0; i < 4; ++i) {
            o[64 * wr + 16 * i + g] = acc[i][ng][e];
            o[64 * wr + 16 * i + g + 8] = acc[i][ng][e + 2];
          }
        }
      }
  }
}

std::mutex g_info_mutex;
DeviceInfo g_info[32];

void forget_device_info() {
  std::lock_guard<std::mutex> lock(g_info_mutex);
  for (DeviceInfo& d : g_info) d = DeviceInfo{};
}

}  // namespace

int64_t act_bytes(int64_t rows, int64_t width) { return rows * (width / 64) * 80; }

void quantize_act(const float* x, int64_t rows, int64_t width, uint8_t* out, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t blocks = rows * (width / 64);
  launch(shape((blocks + 7) / 8, 256, 0, stream), quant_act_kernel, x, blocks, out);
  check("quantize_act");
}

int64_t group_bytes(int64_t n, int32_t experts) { return 16 * int64_t{experts} + 16 + 8 * ((n + 63) / 64 + experts + 8); }

Tables tables_of(void* workspace, int32_t experts) {
  int32_t* w = static_cast<int32_t*>(workspace);
  return {w, w + experts, w + 2 * experts + 1, w + 3 * experts + 1, w + 4 * experts + 4};
}

DeviceInfo device_info() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  static const bool registered = platform::register_device_cache(&forget_device_info);
  (void)registered;
  std::lock_guard<std::mutex> lock(g_info_mutex);
  DeviceInfo& info = g_info[device % 32];
  if (info.probed) return info;
  info.probed = true;
  int major = 0, minor = 0, sms = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess)
    major = minor = 0;
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) sms = 0;
  cudaGetLastError();
  info.cc = major * 10 + minor;
  info.sms = sms;
  if (info.cc >= 80) {
    cudaFuncAttributes attr{};
    if (cudaFuncGetAttributes(&attr, expert_kernel<true>) != cudaSuccess || attr.ptxVersion < 80) {
      cudaGetLastError();
      info.cc = 0;
      return info;
    }
    if (core::raise_smem_once(expert_kernel<true>, static_cast<int>(kGateUpSmem)) != cudaSuccess)
      check("smem gu");
    if (core::raise_smem_once(expert_kernel<false>, static_cast<int>(kDownSmem)) != cudaSuccess)
      check("smem down");
    int gu = 0, down = 0;
    cudaOccupancyMaxActiveBlocksPerMultiprocessor(&gu, expert_kernel<true>, kThreads, kGateUpSmem);
    cudaOccupancyMaxActiveBlocksPerMultiprocessor(&down, expert_kernel<false>, kThreads, kDownSmem);
    info.gate_up_per_sm = gu;
    info.down_per_sm = down;
    if (gu == 0 || down == 0) info.cc = 0;
    cudaGetLastError();
  }
  return info;
}

bool device_sm80() { return device_info().cc >= 80; }

void group(const int32_t* ids, int64_t n, int32_t k, int32_t experts, void* workspace, int32_t* pick_to_slot,
           int32_t* slot_to_row, cudaStream_t stream) {
  if (experts < 1 || experts > kMaxExperts)
    fail("prefill fused experts: %d experts (the grouping takes 1 to 1024)", experts);
  const Tables t = tables_of(workspace, experts);
  if (cudaMemsetAsync(t.count, 0, 4 * static_cast<size_t>(experts), stream) != cudaSuccess) check("group memset");
  if (n > 0) {
    const int64_t sms = std::max(device_info().sms, 1);
    const int64_t blocks = std::min(4 * sms, (n + 1023) / 1024);
    launch(shape(blocks, 1024, 4 * static_cast<size_t>(experts), stream), count_kernel, ids, n, experts, t.count);
  }
  launch(shape(1, static_cast<unsigned>((experts + 31) / 32 * 32), 0, stream), scan_kernel, t, experts);
  if (n > 0)
    launch(shape((n + 255) / 256, 256, 0, stream), place_kernel, ids, n, k, experts, t, pick_to_slot, slot_to_row);
  check("group");
}

void experts(const Batch& batch, int32_t experts, int64_t n, void* workspace, const uint8_t* act,
             const int32_t* slot_to_row, uint8_t* hidden, float* out, cudaStream_t stream) {
  if (batch.first >= batch.end || n <= 0) return;
  const DeviceInfo info = device_info();
  const Tables t = tables_of(workspace, experts);
  const int64_t tiles_ub = (n + 63) / 64 + (batch.end - batch.first);
  const int64_t gu = std::min<int64_t>(int64_t{info.sms} * info.gate_up_per_sm, 5 * tiles_ub);
  const int64_t down = std::min<int64_t>(int64_t{info.sms} * info.down_per_sm, 10 * tiles_ub);
  launch(shape(gu, kThreads, kGateUpSmem, stream), expert_kernel<true>, batch, t, act, slot_to_row, hidden,
         static_cast<float*>(nullptr));
  launch(shape(down, kThreads, kDownSmem, stream), expert_kernel<false>, batch, t, hidden, slot_to_row,
         static_cast<uint8_t*>(nullptr), out);
  check("experts");
}

}  // namespace trevik::prefill::fused
