// The v2 native kernels: 128-slot items claimed at run time, for IQ3_XXS gate/up and IQ4_NL down.
#include <cuda_runtime.h>

#include <algorithm>
#include <mutex>

#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "prefill/fused/native_kernel.cuh"

namespace trevik::prefill::fused::native {

namespace {

constexpr int kV2Threads = 256;

// The shared memory of the v2 kernels after the lattice table (IQ3_XXS gate/up only): two
// buffers of the 128 slots' inputs for one 128-value step (two q8 blocks a slot), the step's
// decoded weights (256 rows of 128 int8 values and four group scales), the 128 row numbers and
// the partial hidden maxima of the 8 warps for every slot.
struct V2Layout {
  static constexpr int input_buffer = 128 * 160;
  static constexpr int inputs = 0;
  static constexpr int weights = inputs + 2 * input_buffer;
  static constexpr int scales = weights + 256 * 128;
  static constexpr int rows = scales + 256 * 4 * 4;
  static constexpr int maxima = rows + 128 * 4;
  static constexpr int bytes = maxima + 128 * 8 * 4;
};
constexpr size_t kV2GateUpSmem = 99856;
constexpr size_t kV2DownSmem = 98832;
static_assert(kernels::lattice_bytes(18) + V2Layout::bytes <= static_cast<int>(kV2GateUpSmem));
static_assert(V2Layout::bytes <= static_cast<int>(kV2DownSmem));

// Gate/up (IQ3_XXS) or down (IQ4_NL) over 128-slot items claimed at run time. An item whose
// 64-slot tile does not start a multiple of 128 slots into its expert is dropped at once; the
// others cover their tile and the next one of the same expert. Each 128-value step's inputs are
// copied into one of two buffers while the other is multiplied and waited for in full; the step's
// weights are decoded into shared memory first. Warp w takes weight rows 32w .. 32w + 31 (two
// 16-row slices) against all 128 slots (16 groups of 8): 32 product tiles per 32-value group.
// In gate/up the rows are ordered gate, up, gate, up ... by unit, so a warp holds 16 units and
// the two warps of one 32-unit hidden group combine their maxima through shared memory.
template <bool GATE_UP>
__global__ void __launch_bounds__(kV2Threads, 1)
    v2_kernel(Batch batch, NativeGeom geom, Tables tables, const uint8_t* in, const int32_t* slot_to_row,
              uint8_t* hidden, float* out, int32_t* counter) {
  constexpr int T = GATE_UP ? 18 : 20;
  constexpr int chunks = GATE_UP ? 5 : 10, steps = GATE_UP ? 20 : 5;
  constexpr int64_t in_row = GATE_UP ? 3200 : 800;
  constexpr int per_block = static_cast<int>(values_per_block<T>() / 32);  // 32-value groups per block
  __shared__ int claim[2];
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  const int tid = static_cast<int>(threadIdx.x), lane = tid & 31, warp = tid >> 5;
  if (GATE_UP) kernels::stage_lattice<18>(smem, tid, blockDim.x);
  uint8_t* work = smem + (GATE_UP ? kernels::lattice_bytes(18) : 0);
  uint8_t* wbuf = work + V2Layout::weights;
  float* sbuf = reinterpret_cast<float*>(work + V2Layout::scales);
  int32_t* row_of = reinterpret_cast<int32_t*>(work + V2Layout::rows);
  float* maxima = reinterpret_cast<float*>(work + V2Layout::maxima);
  const int g = lane >> 2, t = lane & 3;
  const int items = chunks * (tables.tile_start[batch.end] - tables.tile_start[batch.first]);
  if (tid == 0) claim[0] = atomicAdd(counter, 1);
  __syncthreads();
  for (int which = 0;; which ^= 1) {
    const int w = claim[which];
    if (w >= items) break;
    if (tid == 0) claim[which ^ 1] = atomicAdd(counter, 1);  // the next item, claimed while this one runs
    const int tile = tables.tile_start[batch.first] + w / chunks, chunk = w % chunks;
    const int e = tables.tiles[2 * tile], s0 = tables.tiles[2 * tile + 1];
    if ((s0 - tables.start[e]) % 128 == 0) {
      const int left = tables.start[e + 1] - s0, rows = left < 128 ? left : 128;
      const uint8_t* blob = batch.blob[e - batch.first];
      if (tid < 128) row_of[tid] = tid < rows ? (GATE_UP ? slot_to_row[s0 + tid] : s0 + tid) : 0;
      __syncthreads();
      auto issue = [&](int k) {
        uint8_t* dst = work + V2Layout::inputs + (k & 1) * V2Layout::input_buffer;
        for (int p = tid; p < 128 * 10; p += kV2Threads) {
          const int slot = p / 10, piece = p % 10;
          kernels::cp_async_16(dst + 160 * slot + 16 * piece,
                               in + row_of[slot] * in_row + 160 * k + 16 * piece);
        }
        kernels::cp_async_commit();
      };
      auto row_at = [&](int r) -> const uint8_t* {
        if constexpr (GATE_UP) {
          const int64_t unit = 128 * chunk + r / 2;
          return r & 1 ? blob + geom.up_offset + unit * geom.up_row_bytes : blob + unit * geom.gate_row_bytes;
        } else {
          return blob + geom.down_offset + (256 * static_cast<int64_t>(chunk) + r) * geom.down_row_bytes;
        }
      };
      const int live_groups = (rows + 7) / 8;
      float acc[2][16][4] = {};
      issue(0);
      for (int k = 0; k < steps; ++k) {
        for (int i = tid; i < 256 * 4; i += kV2Threads) {
          const int r = i >> 2, q = i & 3;
          const uint8_t* row = row_at(r);
          if (q == 0 && k + 1 < steps)
            kernels::prefetch_l2(row + (4 * (k + 1)) / per_block * bytes_per_block<T>());
          int8_t v[32];
          float sc[2];
          group32<T>(row, 4 * k + q, smem, v, sc);
          memcpy(wbuf + 128 * r + 32 * q, v, 32);
          sbuf[4 * r + q] = sc[0];
        }
        kernels::cp_async_wait_all();
        __syncthreads();
        if (k + 1 < steps) issue(k + 1);
        const uint8_t* x = work + V2Layout::inputs + (k & 1) * V2Layout::input_buffer;
        for (int q = 0; q < 4; ++q) {
          const int at = 80 * (q >> 1) + 32 * (q & 1);  // the group's codes in a slot's two blocks
          const int scale_at = 80 * (q >> 1) + 64 + 4 * (q & 1);
          TREVIK_FUSED_UNROLL
          for (int ng = 0; ng < 16; ++ng) {
            if (ng >= live_groups) continue;  // warp-uniform; the loop unrolls so acc stays in registers
            const uint8_t* mine = x + 160 * (8 * ng + g) + at;
            const unsigned b[2] = {word_at(mine + 4 * t), word_at(mine + 16 + 4 * t)};
            float as[2];
            memcpy(&as[0], x + 160 * (8 * ng + 2 * t) + scale_at, 4);
            memcpy(&as[1], x + 160 * (8 * ng + 2 * t + 1) + scale_at, 4);
            for (int i = 0; i < 2; ++i) {
              const int rlo = GATE_UP ? 32 * warp + 16 * i + 2 * g : 32 * warp + 16 * i + g;
              const int rhi = GATE_UP ? rlo + 1 : rlo + 8;
              const uint8_t* wa = wbuf + 128 * rlo + 32 * q;
              const uint8_t* wb = wbuf + 128 * rhi + 32 * q;
              const unsigned a[4] = {word_at(wa + 4 * t), word_at(wb + 4 * t), word_at(wa + 16 + 4 * t),
                                     word_at(wb + 16 + 4 * t)};
              int d[4];
              mma_biased(d, a, b);
              for (int el = 0; el < 4; ++el) {
                const float ws = sbuf[4 * (el < 2 ? rlo : rhi) + q];
                const float v = __fmaf_rn(__int_as_float(d[el]), ws, -__fmul_rn(kBias, ws));
                acc[i][ng][el] = __fmaf_rn(v, as[el & 1], acc[i][ng][el]);
              }
            }
          }
        }
        __syncthreads();  // the step's weights and inputs are free again
      }
      if constexpr (GATE_UP) {
        // Units 16 warp + 8i + g of the chunk; warps 2j and 2j + 1 share hidden group j.
        TREVIK_FUSED_UNROLL
        for (int ng = 0; ng < 16; ++ng)
          for (int el = 0; el < 2 && ng < live_groups; ++el) {
            float amax = 0.0f;
            for (int i = 0; i < 2; ++i) amax = fmaxf(amax, fabsf(swiglu(acc[i][ng][el], acc[i][ng][el + 2])));
            for (int off = 4; off < 32; off <<= 1)
              amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, off));
            if (g == 0) maxima[8 * (8 * ng + 2 * t + el) + warp] = amax;
          }
        __syncthreads();
        TREVIK_FUSED_UNROLL
        for (int ng = 0; ng < 16; ++ng)
          for (int el = 0; el < 2 && ng < live_groups; ++el) {
            const int r = 8 * ng + 2 * t + el;
            if (r >= rows) continue;
            const float amax = fmaxf(maxima[8 * r + (warp & ~1)], maxima[8 * r + (warp | 1)]);
            const float inv = amax > 0.0f ? __fdividef(127.0f, amax) : 0.0f;
            const int group = 4 * chunk + warp / 2;
            uint8_t* blk = hidden + static_cast<int64_t>(s0 + r) * 800 + group / 2 * 80;
            for (int i = 0; i < 2; ++i)
              blk[32 * (group & 1) + 16 * (warp & 1) + 8 * i + g] = static_cast<uint8_t>(
                  static_cast<int8_t>(code_of(__fmul_rn(swiglu(acc[i][ng][el], acc[i][ng][el + 2]), inv))));
            if (g == 0 && (warp & 1) == 0) {
              const float dq = __fdividef(amax, 127.0f);
              memcpy(blk + 64 + 4 * (group & 1), &dq, 4);
            }
          }
      } else {
        TREVIK_FUSED_UNROLL
        for (int ng = 0; ng < 16; ++ng)
          for (int el = 0; el < 2 && ng < live_groups; ++el) {
            const int r = 8 * ng + 2 * t + el;
            if (r >= rows) continue;
            float* o = out + static_cast<int64_t>(s0 + r) * 2560 + 256 * chunk;
            for (int i = 0; i < 2; ++i) {
              o[32 * warp + 16 * i + g] = acc[i][ng][el];
              o[32 * warp + 16 * i + g + 8] = acc[i][ng][el + 2];
            }
          }
      }
    }
    __syncthreads();  // the next claim is visible and this item is done with shared memory
  }
}

std::mutex g_v2_mutex;
struct V2State {
  int state = -1;  // -1 not probed, 0 refused, 1 ready
  int per_sm = 1;
};
V2State g_v2[32];

void forget_v2_state() {
  std::lock_guard<std::mutex> lock(g_v2_mutex);
  for (V2State& v : g_v2) v = V2State{};
}

// Probes one v2 kernel; its blocks per SM, or 0.
template <bool GATE_UP>
int probe_v2(size_t smem) {
  const void* fn = reinterpret_cast<const void*>(v2_kernel<GATE_UP>);
  cudaFuncAttributes attr{};
  if (cudaFuncGetAttributes(&attr, fn) != cudaSuccess || attr.ptxVersion < 80) return 0;
  if (core::raise_smem_once(fn, static_cast<int>(smem)) != cudaSuccess) return 0;
  int blocks = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, fn, kV2Threads, smem) != cudaSuccess || blocks < 1)
    return 0;
  platform::log_info("trevik", "prompt experts, v2 %s kernel: %d registers, %zu bytes local, %d bytes shared",
                     GATE_UP ? "gate/up" : "down", attr.numRegs, attr.localSizeBytes, static_cast<int>(smem));
  return blocks;
}

}  // namespace

int v2_blocks_per_sm(bool uniform_ready) {
  if (!uniform_ready) return 0;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) device = 0;
  static const bool registered = platform::register_device_cache(&forget_v2_state);
  (void)registered;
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
