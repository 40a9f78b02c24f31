// The persistent tensor-core kernels of NVFP4 and MXFP8 experts: gate/up at n_embd 2304 and
// down at n_ff 1152. A work item is 16 consecutive weight rows of one group against one batch of
// up to 8 x col_tiles entries; the items of all groups are split evenly over the grid, and each
// block streams its items' weight tiles through a ring of bulk copies into shared memory (three
// stages for down, two for gate/up).
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>


#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/stream_builds/stream_builds.h"

namespace trevik::kernels {
namespace {


// Values per weight row: 1152 down, 2304 gate/up.
__host__ __device__ constexpr int stream_k(bool gate_up) {
  return gate_up ? 2304 : 1152;
}
__host__ __device__ constexpr int stream_stages(bool gate_up) {
  return gate_up ? 2 : 3;
}
__host__ __device__ constexpr int stream_row_bytes(int t, bool gate_up) {
  return t == 40 ? stream_k(gate_up) / 64 * 36 : stream_k(gate_up) / 128 * 132;
}
__host__ __device__ constexpr int stream_smem(int t, bool gate_up, int col_tiles) {
  return stream_stages(gate_up) * 16 * stream_row_bytes(t, gate_up) + 4608 * col_tiles;
}

__device__ __forceinline__ float f16_bits_to_float(uint16_t h) {
  return __half2float(__ushort_as_half(h));
}

// The E4M3 value of an NVFP4 scale byte (sign ignored, the NaN pattern 0), as fp16 bits.
__device__ __forceinline__ uint16_t nvfp4_scale_f16(uint32_t b) {
  const uint32_t m = b & 0x7fu;
  return m == 0x7fu ? 0 : static_cast<uint16_t>(cvt_e4m3x2_to_f16x2(static_cast<uint16_t>(m)) & 0xffffu);
}

// The fp16 weight of value k of a weight row held in shared memory.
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
    return __half_as_ushort(__hmul(__ushort_as_half(w), __ushort_as_half(nvfp4_scale_f16(blk[grp]))));
  } else {
    const uint8_t* blk = row + (k / 128) * 132;
    return static_cast<uint16_t>(cvt_e4m3x2_to_f16x2(blk[4 + k % 128]) & 0xffffu);
  }
}

// Four NVFP4 weights k .. k + 3 (k a multiple of 4) as the int8 table values (twice E2M1).
__device__ __forceinline__ unsigned nvfp4_int8x4(const uint8_t* row, int k) {
  constexpr int8_t values[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  const uint8_t* blk = row + (k / 64) * 36;
  const int grp = (k % 64) / 16, j = k % 16;
  unsigned w = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t byte = blk[4 + 8 * grp + ((j + i) & 7)];
    const uint32_t code = j + i < 8 ? (byte & 15u) : (byte >> 4);
    w |= static_cast<unsigned>(static_cast<uint8_t>(values[code])) << (8 * i);
  }
  return w;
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

// The arguments of both forms: `rows` maps entries to activation rows (gate/up: input_rows) or
// to output rows (down: entry_rows); gate/up writes out (gate) and out2 (up).
struct StreamArgs {
  const uint64_t* expert_blobs;
  const int32_t* group_starts;
  const int32_t* group_count;
  const int32_t* rows;
  const block_q8_1* acts;
  float* out;
  float* out2;
};

// The work of one launch. gate_up: tiles of the 2 n_ff rows of gate and up against input rows
// (pitch 72 blocks), no wait for a predecessor; down: tiles of the n_embd down rows against the
// entries' hidden rows (pitch 36 blocks), after the wait.
template <int T, bool gate_up, bool pdl, int col_tiles>
__device__ __forceinline__ void expert_stream_stage(const StreamArgs& a, const NativeExpertLayout& layout) {
  constexpr int K = stream_k(gate_up), kb_count = K / 32, stages = stream_stages(gate_up);
  constexpr int row_bytes = stream_row_bytes(T, gate_up), stage_bytes = 16 * row_bytes;
  constexpr bool int8_products = gate_up && T == 40;
  __shared__ int s_pre[257];
  __shared__ __align__(8) uint64_t bar[3];
  uint8_t* smem = dynamic_smem<uint8_t>();
  float* red = reinterpret_cast<float*>(smem + stages * stage_bytes);
  if constexpr (gate_up) launch_dependents();
  const int32_t count = __ldg(a.group_count);
  const int32_t tiles = static_cast<int32_t>(gate_up ? layout.n_ff / 8 : layout.n_embd / 16);
  // Items per group as running totals: ceil(entries / (8 col_tiles)) batches of `tiles` items.
  if (threadIdx.x == 0) {
    int total = 0;
    s_pre[0] = 0;
    for (int32_t x = 0; x < count; ++x) {
      const int32_t e = __ldg(a.group_starts + x + 1) - __ldg(a.group_starts + x);
      total += (e + 8 * col_tiles - 1) / (8 * col_tiles) * tiles;
      s_pre[x + 1] = total;
    }
  }
  __syncthreads();
  const int items = s_pre[count];
  const int per = (items + static_cast<int>(gridDim.x) - 1) / static_cast<int>(gridDim.x);
  const int begin = static_cast<int>(blockIdx.x) * per, end = begin + per < items ? begin + per : items;
  auto tile_src = [&](const Item& it) {
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(a.expert_blobs[it.g]);
    const int64_t r = 16 * static_cast<int64_t>(it.t);
    if constexpr (gate_up)
      return r < layout.n_ff ? blob + r * layout.gate_row_bytes
                             : blob + layout.up_offset + (r - layout.n_ff) * layout.gate_row_bytes;
    else
      return blob + layout.down_offset + r * layout.down_row_bytes;
  };
  auto issue = [&](int w, int stage, int32_t& g) {
    const Item it = find_item<col_tiles>(s_pre, a.group_starts, tiles, w, g);
    mbarrier_arrive_expect_tx(&bar[stage], stage_bytes);
    bulk_copy_g2s(smem + stage * stage_bytes, tile_src(it), stage_bytes, &bar[stage]);
  };
  // (An L2 bulk prefetch of the item after each copy belongs here once the wrapper exists.)
  if (begin < end && threadIdx.x == 0) {
    for (int s = 0; s < stages; ++s) mbarrier_init(&bar[s], 1);
    fence_mbarrier_init();
    int32_t g = 0;
    for (int s = 0; s < stages && begin + s < end; ++s) issue(begin + s, s, g);
  }
  if constexpr (pdl && !gate_up) {
    grid_dependency_wait();
    launch_dependents();
  }
  if (begin >= end) return;
  __syncthreads();

  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const unsigned gq = lane / 4, tq = lane % 4;
  constexpr int max_blocks = (kb_count + 7) / 8;
  const int my_blocks = (kb_count - static_cast<int>(warp) + 7) / 8;  // blocks warp, warp + 8, ...
  // Activation operands of the batch: fp16 B fragments (or int8 words for the int8 products)
  // per block, 16-value half, tile and register; the activation d of the accumulator columns.
  unsigned bfrag[max_blocks][2][col_tiles][2];
  float dcol[max_blocks][col_tiles][2];
  int32_t g = 0, prev_first = -1;
  for (int j = 0; begin + j < end; ++j) {
    const int w = begin + j;
    const Item it = find_item<col_tiles>(s_pre, a.group_starts, tiles, w, g);
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(a.expert_blobs[it.g]);
    const bool is_up = gate_up && 16 * static_cast<int64_t>(it.t) >= layout.n_ff;
    float tensor_scale = 1.0f;
    if constexpr (T == 40)
      tensor_scale =
          *reinterpret_cast<const float*>(blob + layout.blob_bytes - (gate_up ? (is_up ? 12 : 16) : 8));
    if (it.first != prev_first) {
      prev_first = it.first;
      for (int i = 0; i < my_blocks; ++i) {
        const int kb = static_cast<int>(warp) + 8 * i;
        for (int c = 0; c < col_tiles; ++c) {
          const int col = c * 8 + static_cast<int>(gq);  // this lane's B column (entry)
          const bool live = col < it.n;
          const int32_t e = it.first + (live ? col : 0);
          const int64_t arow = gate_up ? __ldg(a.rows + e) : e;
          const block_q8_1* blk = a.acts + arow * kb_count + kb;
          for (int p = 0; p < 2; ++p) {
            if constexpr (int8_products) {
              bfrag[i][p][c][0] = live ? *reinterpret_cast<const unsigned*>(blk->qs + 16 * p + 4 * tq) : 0u;
              bfrag[i][p][c][1] = 0u;
            } else {
              const int k0 = 16 * p + 2 * static_cast<int>(tq);
              bfrag[i][p][c][0] =
                  live ? pack_f16(int8_to_f16(blk->qs[k0]), int8_to_f16(blk->qs[k0 + 1])) : 0u;
              bfrag[i][p][c][1] =
                  live ? pack_f16(int8_to_f16(blk->qs[k0 + 8]), int8_to_f16(blk->qs[k0 + 9])) : 0u;
            }
          }
          for (int h = 0; h < 2; ++h) {
            const int dc = c * 8 + 2 * static_cast<int>(tq) + h;  // accumulator column
            float d = 0.0f;
            if (dc < it.n) {
              const int32_t de = it.first + dc;
              const int64_t drow = gate_up ? __ldg(a.rows + de) : de;
              d = f16_bits_to_float(a.acts[drow * kb_count + kb].d);
            }
            dcol[i][c][h] = d;
          }
        }
      }
    }
    // (A try-wait with a suspend-time hint belongs here once the wrapper exists.)
    mbarrier_wait_parity(&bar[j % stages], static_cast<unsigned>((j / stages) % 2));
    const uint8_t* stage = smem + (j % stages) * stage_bytes;
    const uint8_t* r0 = stage + gq * row_bytes;
    const uint8_t* r8 = stage + (gq + 8) * row_bytes;
    float acc[4][col_tiles][4];
    for (int s = 0; s < 4; ++s)
      for (int c = 0; c < col_tiles; ++c)
        for (int r = 0; r < 4; ++r) acc[s][c][r] = 0.0f;
    const int tiles_used = it.n > 8 ? col_tiles : 1;
    for (int i = 0; i < my_blocks; ++i) {
      const int kb = static_cast<int>(warp) + 8 * i, set = i % 4;
      if constexpr (int8_products) {
        for (int p = 0; p < 2; ++p) {
          const int k0 = 32 * kb + 16 * p;
          const unsigned af[2] = {nvfp4_int8x4(r0, k0 + 4 * static_cast<int>(tq)),
                                  nvfp4_int8x4(r8, k0 + 4 * static_cast<int>(tq))};
          const int grp = (k0 % 64) / 16;
          // Half the E4M3 scale: the table holds twice the E2M1 values.
          const float hs[2] = {0.5f * f16_bits_to_float(nvfp4_scale_f16(r0[(k0 / 64) * 36 + grp])),
                               0.5f * f16_bits_to_float(nvfp4_scale_f16(r8[(k0 / 64) * 36 + grp]))};
          for (int c = 0; c < tiles_used; ++c) {
            int cc[4] = {0, 0, 0, 0};
            const unsigned bq[1] = {bfrag[i][p][c][0]};
            mma_m16n8k16_s8s8_s32(cc, af, bq, cc);
            for (int r = 0; r < 4; ++r)
              acc[set][c][r] =
                  __fmaf_rn(static_cast<float>(cc[r]), hs[r / 2] * dcol[i][c][r & 1], acc[set][c][r]);
          }
        }
      } else {
        unsigned afrag[2][4];
        for (int p = 0; p < 2; ++p) {
          const int k0 = 32 * kb + 16 * p + 2 * static_cast<int>(tq);
          afrag[p][0] = pack_f16(weight_f16<T>(r0, k0), weight_f16<T>(r0, k0 + 1));
          afrag[p][1] = pack_f16(weight_f16<T>(r8, k0), weight_f16<T>(r8, k0 + 1));
          afrag[p][2] = pack_f16(weight_f16<T>(r0, k0 + 8), weight_f16<T>(r0, k0 + 9));
          afrag[p][3] = pack_f16(weight_f16<T>(r8, k0 + 8), weight_f16<T>(r8, k0 + 9));
        }
        float row_scale[2] = {1.0f, 1.0f};
        if constexpr (T == 46) {
          const int k = 32 * kb;
          row_scale[0] = e8m0_value(r0[(k / 128) * 132 + (k % 128) / 32]);
          row_scale[1] = e8m0_value(r8[(k / 128) * 132 + (k % 128) / 32]);
        }
        for (int c = 0; c < tiles_used; ++c) {
          float cc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          const unsigned b0[2] = {bfrag[i][0][c][0], bfrag[i][0][c][1]};
          const unsigned b1[2] = {bfrag[i][1][c][0], bfrag[i][1][c][1]};
          mma_m16n8k16_f16_f32(cc, afrag[0], b0, cc);
          mma_m16n8k16_f16_f32(cc, afrag[1], b1, cc);
          for (int r = 0; r < 4; ++r) {
            const float sc = T == 46 ? dcol[i][c][r & 1] * row_scale[r / 2] : dcol[i][c][r & 1];
            acc[set][c][r] = __fmaf_rn(sc, cc[r], acc[set][c][r]);
          }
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
    if (threadIdx.x == 0 && w + stages < end) {
      int32_t rg = it.g;
      issue(w + stages, j % stages, rg);
    }
    if (static_cast<int>(threadIdx.x) < 16 * it.n) {
      const int col = static_cast<int>(threadIdx.x) / 16, row = static_cast<int>(threadIdx.x) % 16;
      const float* p = red + (col * 16 + row) * 9;
      float v = ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
      if constexpr (T == 40) v *= tensor_scale;
      if constexpr (gate_up) {
        const int64_t r = 16 * static_cast<int64_t>(it.t) + row;
        float* dst = is_up ? a.out2 + (r - layout.n_ff) : a.out + r;
        dst[static_cast<int64_t>(it.first + col) * layout.n_ff] = v;
      } else {
        a.out[static_cast<int64_t>(__ldg(a.rows + it.first + col)) * layout.n_embd + 16 * it.t + row] = v;
      }
    }
    __syncthreads();
  }
}

template <int T, bool pdl, int col_tiles>
__global__ void __launch_bounds__(256, 2)
    native_down_stream_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                              const int32_t* group_count, const int32_t* entry_rows,
                              const block_q8_1* hidden_q8, NativeExpertLayout layout, float* out) {
  expert_stream_stage<T, false, pdl, col_tiles>(
      StreamArgs{expert_blobs, group_starts, group_count, entry_rows, hidden_q8, out, nullptr}, layout);
}

template <int T, int col_tiles>
__global__ void __launch_bounds__(256, col_tiles == 1 ? 2 : 1)
    native_gu_stream_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                            const int32_t* group_count, const int32_t* input_rows, const block_q8_1* input_q8,
                            NativeExpertLayout layout, float* gate_out, float* up_out) {
  expert_stream_stage<T, true, false, col_tiles>(
      StreamArgs{expert_blobs, group_starts, group_count, input_rows, input_q8, gate_out, up_out}, layout);
}

}  // namespace

namespace stream_build {

const StreamInstance* instances() {
  static const StreamInstance all[kStreamInstances] = {
      {true, 40, 2, reinterpret_cast<const void*>(native_gu_stream_kernel<40, 2>), stream_smem(40, true, 2)},
      {true, 46, 1, reinterpret_cast<const void*>(native_gu_stream_kernel<46, 1>), stream_smem(46, true, 1)},
      {true, 46, 2, reinterpret_cast<const void*>(native_gu_stream_kernel<46, 2>), stream_smem(46, true, 2)},
      {false, 40, 1, reinterpret_cast<const void*>(native_down_stream_kernel<40, true, 1>),
       stream_smem(40, false, 1)},
      {false, 40, 2, reinterpret_cast<const void*>(native_down_stream_kernel<40, true, 2>),
       stream_smem(40, false, 2)},
      {false, 46, 1, reinterpret_cast<const void*>(native_down_stream_kernel<46, true, 1>),
       stream_smem(46, false, 1)},
      {false, 46, 2, reinterpret_cast<const void*>(native_down_stream_kernel<46, true, 2>),
       stream_smem(46, false, 2)},
  };
  return all;
}

static_assert(stream_smem(40, false, 1) == 35712 && stream_smem(40, false, 2) == 40320, "NVFP4 down stages");
static_assert(stream_smem(46, false, 1) == 61632 && stream_smem(46, false, 2) == 66240, "MXFP8 down stages");
static_assert(stream_smem(40, true, 2) == 50688, "NVFP4 gate/up stages");
static_assert(stream_smem(46, true, 1) == 80640 && stream_smem(46, true, 2) == 85248, "MXFP8 gate/up stages");

}  // namespace stream_build

}  // namespace trevik::kernels
