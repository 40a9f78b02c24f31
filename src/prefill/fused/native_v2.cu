// The v2 native kernels: 128-slot items claimed at run time, for IQ3_XXS gate/up and IQ4_NL down.
#include <cuda_runtime.h>

#include <algorithm>
#include <mutex>

#include "platform/log.h"
#include "prefill/fused/native_kernel.cuh"

namespace trevik::prefill::fused::native {

namespace {

constexpr int kV2Threads = 256;

// Thread t serves item slot t / 2 and every other weight row from t mod 2. Items are claimed one
// at a time from `counter`; an item whose 64-slot tile does not start 128 slots into its expert
// is dropped, the others cover their tile and the next one of the same expert.
template <bool GATE_UP>
__global__ void __launch_bounds__(kV2Threads, 1)
    v2_kernel(Batch batch, NativeGeom geom, Tables tables, const uint8_t* in, const int32_t* slot_to_row,
              uint8_t* hidden, float* out, int32_t* counter) {
  __shared__ int claimed;
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  if (GATE_UP) kernels::stage_lattice<18>(smem, threadIdx.x, blockDim.x);
  constexpr int chunks = GATE_UP ? 5 : 10;
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  const int j = static_cast<int>(threadIdx.x >> 1), lane2 = static_cast<int>(threadIdx.x & 1);
  for (;;) {
    __syncthreads();
    if (threadIdx.x == 0) claimed = atomicAdd(counter, 1);
    __syncthreads();
    const int w = claimed;
    if (w >= items) break;
    const int tile = tables.tile_start[batch.first] + w / chunks, chunk = w % chunks;
    const int e = tables.tiles[2 * tile], s0 = tables.tiles[2 * tile + 1];
    if ((s0 - tables.start[e]) % 128 != 0) continue;
    const int rows = std::min(tables.start[e + 1] - s0, 128);
    const uint8_t* blob = batch.blob[e - batch.first];
    const bool live = j < rows;
    if constexpr (GATE_UP) {
      const uint8_t* act = in + static_cast<int64_t>(live ? slot_to_row[s0 + j] : 0) * 3200;
      float h[64];
      for (int i = 0; i < 64; ++i) {
        const int64_t unit = 128 * chunk + lane2 + 2 * i;
        float g = 0.0f, u = 0.0f;
        if (live) {
          g = row_dot<18, true>(blob + unit * geom.gate_row_bytes, 40, act, smem);
          u = row_dot<18, true>(blob + geom.up_offset + unit * geom.up_row_bytes, 40, act, smem);
        }
        h[i] = swiglu(g, u);
      }
      uint8_t* row = hidden + static_cast<int64_t>(live ? s0 + j : 0) * 800;
      for (int q = 0; q < 4; ++q) {
        float amax = 0.0f;
        for (int i = 16 * q; i < 16 * q + 16; ++i) amax = fmaxf(amax, fabsf(h[i]));
        amax = warp_max(amax, 2);
        const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
        if (!live) continue;
        const int64_t group = 4 * chunk + q;
        uint8_t* blk = row + group / 2 * 80;
        for (int i = 0; i < 16; ++i)
          blk[32 * (group & 1) + lane2 + 2 * i] =
              static_cast<uint8_t>(static_cast<int8_t>(code_of(__fmul_rn(h[16 * q + i], inv))));
        if (lane2 == 0) {
          const float dq = __fdividef(amax, 127.0f);
          memcpy(blk + 64 + 4 * (group & 1), &dq, 4);
        }
      }
    } else {
      if (!live) continue;
      const uint8_t* hrow = in + static_cast<int64_t>(s0 + j) * 800;
      for (int i = 0; i < 128; ++i) {
        const int64_t r = 256 * chunk + lane2 + 2 * i;
        out[static_cast<int64_t>(s0 + j) * 2560 + r] =
            row_dot<20, true>(blob + geom.down_offset + r * geom.down_row_bytes, 10, hrow, nullptr);
      }
    }
  }
}

std::mutex g_v2_mutex;
struct V2State {
  int state = -1;  // -1 not probed, 0 refused, 1 ready
  int per_sm = 1;
};
V2State g_v2[32];

// Probes one v2 kernel; its blocks per SM, or 0.
template <bool GATE_UP>
int probe_v2(size_t smem) {
  const void* fn = reinterpret_cast<const void*>(v2_kernel<GATE_UP>);
  cudaFuncAttributes attr{};
  if (cudaFuncGetAttributes(&attr, fn) != cudaSuccess || attr.ptxVersion < 80) return 0;
  if (cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem)) != cudaSuccess)
    return 0;
  int blocks = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, fn, kV2Threads, smem) != cudaSuccess || blocks < 1)
    return 0;
  platform::log_info("trevik", "prompt experts, v2 %s kernel: %d registers, %zu bytes local, %d bytes shared",
                     GATE_UP ? "gate/up" : "down", attr.numRegs, attr.localSizeBytes, static_cast<int>(smem));
  return blocks;
}

constexpr size_t kV2GateUpSmem = kernels::lattice_bytes(18);
constexpr size_t kV2DownSmem = 0;

}  // namespace

int v2_blocks_per_sm(bool uniform_ready) {
  if (!uniform_ready) return 0;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  std::lock_guard<std::mutex> lock(g_v2_mutex);
  V2State& v = g_v2[device % 32];
  if (v.state == -1) {
    v.state = 0;
    const int gu = probe_v2<true>(kV2GateUpSmem);
    const int down = gu > 0 ? probe_v2<false>(kV2DownSmem) : 0;
    if (gu > 0 && down > 0) {
      v.state = 1;
      v.per_sm = std::min({gu, down, 1048576});
    } else {
      platform::log_warning("trevik", "the v2 fused prompt kernels do not run on this device; the native kernels stay");
    }
    cudaGetLastError();
  }
  return v.state == 1 ? v.per_sm : 0;
}

void run_v2(bool gate_up, const LaunchShape& shape, const Batch& batch, const NativeGeom& geom, const Tables& tables,
            const uint8_t* in, const int32_t* slot_to_row, uint8_t* hidden, float* out, int32_t* counter) {
  LaunchShape sh = shape;
  sh.block = dim3(kV2Threads);
  sh.smem = gate_up ? kV2GateUpSmem : kV2DownSmem;
  if (gate_up)
    launch(sh, v2_kernel<true>, batch, geom, tables, in, slot_to_row, hidden, static_cast<float*>(nullptr), counter);
  else
    launch(sh, v2_kernel<false>, batch, geom, tables, in, static_cast<const int32_t*>(nullptr),
           static_cast<uint8_t*>(nullptr), out, counter);
}

}  // namespace trevik::prefill::fused::native
