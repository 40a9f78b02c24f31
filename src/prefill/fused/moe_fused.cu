#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/fused/fused_device.cuh"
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
constexpr int64_t kHiddenRowBytes = kExpert / 64 * 80;  // 800
constexpr float kBias = 12582912.0f;  // 1.5 x 2^23: integer n rides in the low mantissa bits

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

// The scaled dot product of one 64-value block of 2-bit weight codes (16 bytes) with one q8
// block: d0 x (n0 - S0) + d1 x (n1 - S1), the integer sums of code x q made exact in floats by
// the 1.5 x 2^23 bias.
__device__ __forceinline__ float block_dot(const uint8_t* w, const uint8_t* a) {
  int n[2] = {0, 0};
  for (int half = 0; half < 2; ++half)
    for (int v = 0; v < 32; ++v) {
      const int code = (w[8 * half + v / 4] >> (2 * (v & 3))) & 3;
      n[half] += code * static_cast<int8_t>(a[32 * half + transposed(v)]);
    }
  float tail[4];
  memcpy(tail, a + 64, 16);
  float inner = __fmul_rn(tail[0], __fadd_rn(__int_as_float(0x4B400000 + n[0]), tail[1]));
  return __fmaf_rn(tail[2], __fadd_rn(__int_as_float(0x4B400000 + n[1]), tail[3]), inner);
}

// Item w of the batch: the tile's expert, first slot and slot count, and the chunk.

// Gate/up (GATE_UP) or down. Thread t serves tile row t / 8 and every eighth weight row from
// t mod 8; the eight lanes of one tile row share its hidden groups.
template <bool GATE_UP>
__global__ void __launch_bounds__(kThreads, 1)
    expert_kernel(Batch batch, Tables tables, const uint8_t* in, const int32_t* slot_to_row, uint8_t* hidden,
                  float* out) {
  constexpr int chunks = GATE_UP ? 5 : 10;
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  const int j = static_cast<int>(threadIdx.x >> 3), lane8 = static_cast<int>(threadIdx.x & 7);
  for (int w = static_cast<int>(blockIdx.x); w < items; w += static_cast<int>(gridDim.x)) {
    const Item it = item_of(tables, batch.first, w, chunks);
    const uint8_t* blob = batch.blob[it.expert - batch.first];
    const bool live = j < it.rows;
    const int slot = it.s0 + (live ? j : it.rows - 1);
    if (GATE_UP) {
      const uint8_t* act = in + static_cast<int64_t>(slot_to_row[slot]) * (kHidden / 64 * 80);
      float h[16];
      for (int i = 0; i < 16; ++i) {
        const int unit = 128 * it.chunk + lane8 + 8 * i;
        float acc[2] = {0.0f, 0.0f};
        if (live)
          for (int gu = 0; gu < 2; ++gu) {
            const int64_t row = 2 * unit + gu;
            for (int k = 0; k < kHidden / 64; ++k) {
              const float scale = half_at(blob + kGateUpScales + (row * (kHidden / 64) + k) * 2);
              acc[gu] = __fmaf_rn(scale, block_dot(blob + row * (kHidden / 4) + 16 * k, act + 80 * k), acc[gu]);
            }
          }
        const float g = acc[0];
        h[i] = swiglu(g, acc[1]);
      }
      // Four groups of 32 consecutive units: i = 4q .. 4q + 3 over the eight lanes.
      uint8_t* row = hidden + static_cast<int64_t>(slot) * kHiddenRowBytes;
      for (int q = 0; q < 4; ++q) {
        float amax = 0.0f;
        for (int i = 4 * q; i < 4 * q + 4; ++i) amax = fmaxf(amax, fabsf(h[i]));
        amax = warp_max(amax, 8);
        const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
        int s = 0;
        int codes[4];
        for (int i = 0; i < 4; ++i) s += codes[i] = code_of(__fmul_rn(h[4 * q + i], inv));
        s = warp_isum(s, 8);
        if (!live) continue;
        // Unit 32q + lane8 + 8i of the chunk: block 2c + q / 2, half q mod 2, value lane8 + 8i.
        uint8_t* blk = row + (2 * it.chunk + q / 2) * 80;
        for (int i = 0; i < 4; ++i)
          blk[32 * (q & 1) + transposed(lane8 + 8 * i)] = static_cast<uint8_t>(static_cast<int8_t>(codes[i]));
        if (lane8 == 0) {
          const float tail[2] = {__fdividef(amax, 127.0f), -(static_cast<float>(s) + kBias)};
          memcpy(blk + 64 + 8 * (q & 1), tail, 8);
        }
      }
    } else {
      if (!live) continue;
      const uint8_t* hrow = in + static_cast<int64_t>(slot) * kHiddenRowBytes;
      for (int i = 0; i < 32; ++i) {
        const int64_t r = 256 * it.chunk + lane8 + 8 * i;
        float acc = 0.0f;
        for (int k = 0; k < kExpert / 64; ++k) {
          const float scale = half_at(blob + kDownScales + (r * (kExpert / 64) + k) * 2);
          acc = __fmaf_rn(scale, block_dot(blob + kGateUpBytes + r * (kExpert / 4) + 16 * k, hrow + 80 * k), acc);
        }
        out[static_cast<int64_t>(slot) * kHidden + r] = acc;
      }
    }
  }
}

std::mutex g_info_mutex;
DeviceInfo g_info[32];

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
    if (cudaFuncSetAttribute(expert_kernel<true>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                             static_cast<int>(kGateUpSmem)) != cudaSuccess)
      check("smem gu");
    if (cudaFuncSetAttribute(expert_kernel<false>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                             static_cast<int>(kDownSmem)) != cudaSuccess)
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
