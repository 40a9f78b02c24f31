// The persistent tensor-core down kernel of NVFP4 and MXFP8 experts at n_ff 1152. A work item
// is 16 consecutive down rows of one group against one batch of up to 8 x col_tiles entries;
// the items of all groups are split evenly over the grid, and each block streams its items'
// weight tiles through a three-stage ring of bulk copies into shared memory.
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <atomic>

#include "kernels/experts/expert_kernels.h"

namespace trevik::kernels {
namespace {

constexpr int kK = 1152;          // values per down row
constexpr int kBlocks = kK / 32;  // q8_1 blocks per activation row
constexpr int kStages = 3;

__host__ __device__ constexpr int stream_row_bytes(int t) {
  return t == 40 ? kK / 64 * 36 : kK / 128 * 132;
}
__host__ __device__ constexpr int stream_smem(int t, int col_tiles) {
  return kStages * 16 * stream_row_bytes(t) + 4608 * col_tiles;
}

__device__ __forceinline__ float f16_bits_to_float(uint16_t h) {
  return __half2float(__ushort_as_half(h));
}

// The fp16 weight of value k of a down row held in shared memory.
template <int T>
__device__ __forceinline__ uint16_t weight_f16(const uint8_t* row, int k) {
  if constexpr (T == 40) {
    const uint8_t* blk = row + (k / 64) * 36;
    const int grp = (k % 64) / 16, j = k % 16;
    const uint8_t byte = blk[4 + 8 * grp + (j & 7)];
    const uint32_t code = j < 8 ? (byte & 15u) : (byte >> 4);
    // E2M1 magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6 as fp16, the nibble's bit 3 the sign.
    constexpr uint16_t mags[8] = {0x0000, 0x3800, 0x3c00, 0x3e00, 0x4000, 0x4200, 0x4400, 0x4600};
    const uint16_t w = static_cast<uint16_t>(mags[code & 7u] | ((code & 8u) << 12));
    const uint32_t sb = blk[grp] & 0x7fu;  // the scale's sign bit is ignored
    const uint16_t sc =
        sb == 0x7fu ? 0 : static_cast<uint16_t>(cvt_e4m3x2_to_f16x2(static_cast<uint16_t>(sb)) & 0xffffu);
    return __half_as_ushort(__hmul(__ushort_as_half(w), __ushort_as_half(sc)));
  } else {
    const uint8_t* blk = row + (k / 128) * 132;
    return static_cast<uint16_t>(cvt_e4m3x2_to_f16x2(blk[4 + k % 128]) & 0xffffu);
  }
}

// 2^(s - 127) of an E8M0 byte; 255 gives 0, 0 gives 2^-127.
__device__ __forceinline__ float e8m0_value(uint32_t s) {
  if (s == 255) return 0.0f;
  return s == 0 ? __int_as_float(0x00400000) : __int_as_float(static_cast<int>(s) << 23);
}

__device__ __forceinline__ unsigned pack_f16(uint16_t lo, uint16_t hi) {
  return static_cast<unsigned>(lo) | (static_cast<unsigned>(hi) << 16);
}
__device__ __forceinline__ uint16_t int8_to_f16(int8_t q) {
  return __half_as_ushort(__int2half_rn(q));
}

struct Item {
  int32_t g, t, first, n;
};

template <int col_tiles>
__device__ __forceinline__ Item find_item(const int* s_pre, const int32_t* group_starts, int32_t tiles, int w,
                                          int32_t& g) {
  while (s_pre[g + 1] <= w) ++g;
  const int local = w - s_pre[g];
  const int32_t b = local / tiles, t = local % tiles;
  const int32_t first = __ldg(group_starts + g) + b * 8 * col_tiles;
  const int32_t left = __ldg(group_starts + g + 1) - first;
  return Item{g, t, first, left < 8 * col_tiles ? left : 8 * col_tiles};
}

template <int T, bool pdl, int col_tiles>
__global__ void __launch_bounds__(256, 2)
    native_down_stream_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                              const int32_t* group_count, const int32_t* entry_rows,
                              const block_q8_1* hidden_q8, NativeExpertLayout layout, float* out) {
  constexpr int row_bytes = stream_row_bytes(T), stage_bytes = 16 * row_bytes;
  __shared__ int s_pre[257];
  __shared__ __align__(8) uint64_t bar[kStages];
  uint8_t* dn_smem = dynamic_smem<uint8_t>();
  float* red = reinterpret_cast<float*>(dn_smem + kStages * stage_bytes);
  const int32_t count = __ldg(group_count);
  const int32_t tiles = static_cast<int32_t>(layout.n_embd / 16);
  // Items per group, as running totals (groups x items of ceil(entries / (8 col_tiles)) x tiles).
  if (threadIdx.x == 0) {
    int total = 0;
    s_pre[0] = 0;
    for (int32_t x = 0; x < count; ++x) {
      const int32_t e = __ldg(group_starts + x + 1) - __ldg(group_starts + x);
      total += (e + 8 * col_tiles - 1) / (8 * col_tiles) * tiles;
      s_pre[x + 1] = total;
    }
  }
  __syncthreads();
  const int items = s_pre[count];
  const int per = (items + static_cast<int>(gridDim.x) - 1) / static_cast<int>(gridDim.x);
  const int begin = static_cast<int>(blockIdx.x) * per, end = begin + per < items ? begin + per : items;
  auto issue = [&](int w, int stage, int32_t& g) {
    const Item it = find_item<col_tiles>(s_pre, group_starts, tiles, w, g);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(expert_blobs[it.g]) + layout.down_offset +
                         static_cast<int64_t>(16 * it.t) * row_bytes;
    mbarrier_arrive_expect_tx(&bar[stage], stage_bytes);
    bulk_copy_g2s(dn_smem + stage * stage_bytes, src, stage_bytes, &bar[stage]);
  };
  if (begin < end && threadIdx.x == 0) {
    for (int s = 0; s < kStages; ++s) mbarrier_init(&bar[s], 1);
    fence_mbarrier_init();
    int32_t g = 0;
    for (int s = 0; s < kStages && begin + s < end; ++s) issue(begin + s, s, g);
  }
  if constexpr (pdl) {
    grid_dependency_wait();
    launch_dependents();
  }
  if (begin >= end) return;
  __syncthreads();

  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const unsigned gq = lane / 4, tq = lane % 4;
  const int my_blocks = warp < 4 ? 5 : 4;  // blocks warp, warp + 8, ..., and warp + 32 for warps 0-3
  unsigned bfrag[5][2][col_tiles][2];      // [block][product][tile][register]
  float dcol[5][col_tiles][2];             // activation d of the accumulator columns 2 tq and 2 tq + 1
  int32_t g = 0, prev_first = -1;
  for (int j = 0; begin + j < end; ++j) {
    const int w = begin + j;
    const Item it = find_item<col_tiles>(s_pre, group_starts, tiles, w, g);
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[it.g]);
    float tensor_scale = 1.0f;
    if constexpr (T == 40) tensor_scale = *reinterpret_cast<const float*>(blob + layout.blob_bytes - 8);
    if (it.first != prev_first) {
      prev_first = it.first;
      for (int i = 0; i < my_blocks; ++i) {
        const int kb = static_cast<int>(warp) + 8 * i;
        for (int c = 0; c < col_tiles; ++c) {
          const int col = c * 8 + static_cast<int>(gq);  // this lane's B column (entry)
          const bool live = col < it.n;
          const block_q8_1* a = hidden_q8 + static_cast<int64_t>(it.first + (live ? col : 0)) * kBlocks + kb;
          for (int p = 0; p < 2; ++p) {
            const int k0 = 16 * p + 2 * static_cast<int>(tq);
            bfrag[i][p][c][0] = live ? pack_f16(int8_to_f16(a->qs[k0]), int8_to_f16(a->qs[k0 + 1])) : 0u;
            bfrag[i][p][c][1] = live ? pack_f16(int8_to_f16(a->qs[k0 + 8]), int8_to_f16(a->qs[k0 + 9])) : 0u;
          }
          for (int h = 0; h < 2; ++h) {
            const int dc = c * 8 + 2 * static_cast<int>(tq) + h;  // accumulator column
            dcol[i][c][h] =
                dc < it.n ? f16_bits_to_float(hidden_q8[static_cast<int64_t>(it.first + dc) * kBlocks + kb].d)
                          : 0.0f;
          }
        }
      }
    }
    mbarrier_wait_parity(&bar[j % kStages], static_cast<unsigned>((j / kStages) % 2));
    const uint8_t* stage = dn_smem + (j % kStages) * stage_bytes;
    float acc[4][col_tiles][4];
    for (int s = 0; s < 4; ++s)
      for (int c = 0; c < col_tiles; ++c)
        for (int r = 0; r < 4; ++r) acc[s][c][r] = 0.0f;
    for (int i = 0; i < my_blocks; ++i) {
      const int kb = static_cast<int>(warp) + 8 * i, set = i % 4;
      unsigned afrag[2][4];
      for (int p = 0; p < 2; ++p) {
        const int k0 = 32 * kb + 16 * p + 2 * static_cast<int>(tq);
        const uint8_t* r0 = stage + gq * row_bytes;
        const uint8_t* r8 = stage + (gq + 8) * row_bytes;
        afrag[p][0] = pack_f16(weight_f16<T>(r0, k0), weight_f16<T>(r0, k0 + 1));
        afrag[p][1] = pack_f16(weight_f16<T>(r8, k0), weight_f16<T>(r8, k0 + 1));
        afrag[p][2] = pack_f16(weight_f16<T>(r0, k0 + 8), weight_f16<T>(r0, k0 + 9));
        afrag[p][3] = pack_f16(weight_f16<T>(r8, k0 + 8), weight_f16<T>(r8, k0 + 9));
      }
      float row_scale[2] = {1.0f, 1.0f};
      if constexpr (T == 46) {
        const int k = 32 * kb;
        row_scale[0] = e8m0_value(stage[gq * row_bytes + (k / 128) * 132 + (k % 128) / 32]);
        row_scale[1] = e8m0_value(stage[(gq + 8) * row_bytes + (k / 128) * 132 + (k % 128) / 32]);
      }
      const int tiles_used = it.n > 8 ? col_tiles : 1;
      for (int c = 0; c < tiles_used; ++c) {
        float cc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const unsigned(&b0)[2] = bfrag[i][0][c];
        const unsigned(&b1)[2] = bfrag[i][1][c];
        mma_m16n8k16_f16_f32(cc, afrag[0], b0, cc);
        mma_m16n8k16_f16_f32(cc, afrag[1], b1, cc);
        for (int r = 0; r < 4; ++r) {
          const float sc = T == 46 ? dcol[i][c][r & 1] * row_scale[r / 2] : dcol[i][c][r & 1];
          acc[set][c][r] = __fmaf_rn(sc, cc[r], acc[set][c][r]);
        }
      }
    }
    // The warp's partials: row gq (+8), entry column 2 tq (+1) of each tile.
    for (int c = 0; c < col_tiles; ++c)
      for (int r = 0; r < 4; ++r) {
        const int col = c * 8 + 2 * static_cast<int>(tq) + (r & 1), row = static_cast<int>(gq) + 8 * (r / 2);
        if (col < it.n)
          red[(col * 16 + row) * 9 + warp] = (acc[0][c][r] + acc[2][c][r]) + (acc[1][c][r] + acc[3][c][r]);
      }
    __syncthreads();
    if (threadIdx.x == 0 && w + kStages < end) {
      int32_t rg = it.g;
      issue(w + kStages, j % kStages, rg);
    }
    if (static_cast<int>(threadIdx.x) < 16 * it.n) {
      const int col = static_cast<int>(threadIdx.x) / 16, row = static_cast<int>(threadIdx.x) % 16;
      const float* p = red + (col * 16 + row) * 9;
      float v = ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
      if constexpr (T == 40) v *= tensor_scale;
      out[static_cast<int64_t>(__ldg(entry_rows + it.first + col)) * layout.n_embd + 16 * it.t + row] = v;
    }
    __syncthreads();
  }
}

using StreamKernel = void (*)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*,
                              const block_q8_1*, NativeExpertLayout, float*);

struct StreamInstance {
  int type, col_tiles;
  StreamKernel kernel;
  int smem;
};
const StreamInstance kStreams[4] = {
    {40, 1, native_down_stream_kernel<40, true, 1>, stream_smem(40, 1)},
    {40, 2, native_down_stream_kernel<40, true, 2>, stream_smem(40, 2)},
    {46, 1, native_down_stream_kernel<46, true, 1>, stream_smem(46, 1)},
    {46, 2, native_down_stream_kernel<46, true, 2>, stream_smem(46, 2)},
};

constexpr int kMaxDevices = 64;
std::atomic<int> g_sm_count[kMaxDevices];  // 0: not read yet
std::atomic<bool> g_stream_smem_raised[kMaxDevices];

int current_device() {
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess || d < 0 || d >= kMaxDevices) {
    cudaGetLastError();
    return 0;
  }
  return d;
}

}  // namespace

static_assert(stream_smem(40, 1) == 35712 && stream_smem(40, 2) == 40320, "NVFP4 stream stages");
static_assert(stream_smem(46, 1) == 61632 && stream_smem(46, 2) == 66240, "MXFP8 stream stages");

int device_sm_count() {
  const int d = current_device();
  int n = g_sm_count[d].load(std::memory_order_relaxed);
  if (n == 0) {
    if (cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, d) != cudaSuccess || n < 1) {
      cudaGetLastError();
      n = 1;
    }
    g_sm_count[d].store(n, std::memory_order_relaxed);
  }
  return n;
}

void launch_down_stream(int32_t down_type, int col_tiles, const NativeExpertLayout& layout, const DownArgs& a,
                        cudaStream_t stream) {
  const int d = current_device();
  if (!g_stream_smem_raised[d].load(std::memory_order_relaxed)) {
    bool ok = true;
    for (const StreamInstance& s : kStreams) {
      if (cudaFuncSetAttribute(reinterpret_cast<const void*>(s.kernel),
                               cudaFuncAttributeMaxDynamicSharedMemorySize, s.smem) != cudaSuccess) {
        ok = false;  // left clear: the next launch tries again, and this one reports its failure
        cudaGetLastError();
        break;
      }
    }
    if (ok) g_stream_smem_raised[d].store(true, std::memory_order_relaxed);
  }
  for (const StreamInstance& s : kStreams) {
    if (s.type != down_type || s.col_tiles != col_tiles) continue;
    launch_dependent(dim3(static_cast<unsigned>(2 * device_sm_count())), dim3(256),
                     static_cast<size_t>(s.smem), stream, s.kernel, a.expert_blobs, a.group_starts,
                     a.group_count, a.entry_rows, a.hidden_q8, layout, a.out);
    return;
  }
}

}  // namespace trevik::kernels
