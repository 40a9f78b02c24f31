// The sparse decode attention's kernels: the chunk kernels of every KV format, the merge, the
// tensor-core long and verify paths, and the launchers of attn_builds.h. Each source of this
// folder includes this file and builds the launchers of one group size.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "kernels/qsa/attn_builds/attn_builds.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::qsa_attn {

namespace {

using namespace qsa_device;

constexpr int kChunk = 64;
constexpr int kMaxChunk = 256;
constexpr float kLog2e = 1.4426950408889634f;

// The partial results: row r's weighted V sums at o + r * part_stride, its maxima and weight
// sums at m and l + r * part_stride, each indexed by (KV head, chunk, head of the group).
struct Partials {
  float* o;
  float* m;
  float* l;
  int64_t part_stride;
};

// How a chunk kernel forms its partials: plain fp32 operands (chunks of 64) or half operands with
// fp32 accumulation (the long and verify paths), maxima in natural or base-2 units.
struct ChunkMode {
  int32_t chunk;  // positions per chunk; 0: 256, 128 or 64 by the row's budget
  bool half;      // operands rounded to half precision
  bool base2;     // maxima in base-2 units
};

// The partials of a call's record (G query heads per KV head) and the merge's outputs.
template <int G>
__device__ __forceinline__ Partials args_partials(const AttnArgs& a) {
  const int64_t n = static_cast<int64_t>(a.n_head_kv) * G * a.n_chunks;
  return {a.partials, a.partials + n * 256, a.partials + n * 257, a.part_stride};
}

__device__ __forceinline__ MergeOut args_merge_out(const AttnArgs& a) {
  return {a.out, a.gate, a.gated, reinterpret_cast<uint8_t*>(a.gated_q8)};
}

__device__ __forceinline__ int chunk_of(int32_t chunk, int32_t budget) {
  if (chunk > 0) return chunk;
  return budget > 16320 ? 256 : budget > 6080 ? 128 : 64;
}

__device__ __forceinline__ float operand(float x, bool half) {
  return half ? half_value(half_bits(x)) : x;
}

template <int G, int Fmt, bool Seg>
__global__ void attn_chunk_kernel(const float* q, QsaAttnPools pools, const int32_t* positions,
                                  const QsaStep* steps, int32_t n_kv, int32_t kv_block, float scale,
                                  Partials part, int32_t n_chunks, int32_t sel_cap, QsaSegTable table,
                                  ChunkMode mode) {
  __shared__ float qs[G * 256];
  __shared__ float sc[G * kMaxChunk];
  __shared__ int64_t rows_of[kMaxChunk];
  launch_dependents();
  grid_dependency_wait();
  const int c = blockIdx.x, h = blockIdx.y, t = threadIdx.x, warp = t / 32, lane = t & 31;
  const int64_t r = blockIdx.z;
  const int n_head = n_kv * G;
  const int64_t row_at = r * part.part_stride, idx = (static_cast<int64_t>(h) * n_chunks + c) * G;
  const int budget = steps[r].budget;
  const int size = chunk_of(mode.chunk, budget);
  const int rem = budget - size * c;
  if (rem < 1) {
    if (t < G) {
      part.m[row_at + idx + t] = -FLT_MAX;
      part.l[row_at + idx + t] = 0.0f;
    }
    return;
  }
  const KvPlanes pl = Seg ? kv_planes(table.slots[table.rows[r].slot]) : kv_planes(pools);
  const int n = rem < size ? rem : size;
  for (int i = t; i < G * 256; i += blockDim.x)
    qs[i] = operand(q[(r * n_head + static_cast<int64_t>(h) * G) * 256 + i], mode.half);
  for (int i = t; i < size; i += blockDim.x) {
    const int64_t at = static_cast<int64_t>(size) * c + i;
    rows_of[i] =
        i < n && at < sel_cap ? pool_row(pl.block_table, positions[r * sel_cap + at], h, n_kv, kv_block) : -1;
  }
  __syncthreads();
  const float to_units = mode.base2 ? scale * kLog2e : scale;
  for (int i = warp; i < size; i += 8) {
    const int64_t row = rows_of[i];
    if (row < 0) {
      if (lane < G) sc[lane * kMaxChunk + i] = -FLT_MAX;
      continue;
    }
    float k[8];
    for (int e = 0; e < 8; ++e) k[e] = operand(kv_value<Fmt, false>(pl, row, 8 * lane + e), mode.half);
    for (int j = 0; j < G; ++j) {
      float s = 0.0f;
      for (int e = 0; e < 8; ++e) s = fmaf(k[e], qs[j * 256 + 8 * lane + e], s);
      for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
      if (lane == 0) sc[j * kMaxChunk + i] = s * to_units;
    }
  }
  __syncthreads();
  for (int j = warp; j < G; j += 8) {
    float* s = sc + j * kMaxChunk;
    float m = -FLT_MAX;
    for (int i = lane; i < size; i += 32) m = fmaxf(m, s[i]);
    m = warp_max(m, 32);
    float l = 0.0f;
    for (int i = lane; i < size; i += 32) {
      const float x = mode.base2 ? s[i] - m : (s[i] - m) * kLog2e;
      const float p = rows_of[i] >= 0 ? operand(exp2f(x), mode.half) : 0.0f;
      s[i] = p;
      l += p;
    }
    for (int bit = 16; bit >= 1; bit >>= 1) l += __shfl_xor_sync(kFull, l, bit);
    if (lane == 0) {
      part.m[row_at + idx + j] = m;
      part.l[row_at + idx + j] = l;
    }
  }
  __syncthreads();
  float acc[G] = {};
  for (int i = 0; i < n; ++i) {
    const int64_t row = rows_of[i];
    if (row < 0) continue;
    const float v = operand(kv_value<Fmt, true>(pl, row, t), mode.half);
    for (int j = 0; j < G; ++j) acc[j] = fmaf(sc[j * kMaxChunk + i], v, acc[j]);
  }
  for (int j = 0; j < G; ++j) part.o[row_at + (idx + j) * 256 + t] = acc[j];
}

// The gate and q8_1 outputs of a merged value (thread t = dimension t of head `head`).
__device__ __forceinline__ void merge_outputs(float res, int64_t r, int n_head, int head, int t, const MergeOut& mo) {
  const int lane = t & 31;
  const int64_t at = (r * n_head + head) * 256 + t;
  mo.out[at] = res;
  if (!mo.gated) return;
  const float g = mo.gate[(r * n_head + head) * 512 + 256 + t];
  const float x = res * __fdividef(1.0f, 1.0f + exp2f(-g * kLog2e));
  mo.gated[at] = x;
  if (!mo.gated_q8) return;
  float amax = fabsf(x), sum = x;
  for (int bit = 16; bit >= 1; bit >>= 1) {
    amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, bit));
    sum += __shfl_xor_sync(kFull, sum, bit);
  }
  const float d = fminf(fmaxf(__fdividef(amax, 127.0f), -65504.0f), 65504.0f);
  int code = 0;
  if (amax != 0.0f) {
    code = static_cast<int>(roundf(__fdividef(x, d)));
    code = code > 127 ? 127 : code < -127 ? -127 : code;
  }
  uint8_t* block = mo.gated_q8 + (at / 32) * 36;
  block[4 + lane] = static_cast<uint8_t>(static_cast<int8_t>(code));
  if (lane == 0) {
    const uint16_t hd = half_bits(d), hs = half_bits(fminf(fmaxf(sum, -65504.0f), 65504.0f));
    block[0] = static_cast<uint8_t>(hd), block[1] = static_cast<uint8_t>(hd >> 8);
    block[2] = static_cast<uint8_t>(hs), block[3] = static_cast<uint8_t>(hs >> 8);
  }
}

template <int G>
__global__ void attn_merge_kernel(Partials part, const QsaStep* steps, int32_t n_chunks, int32_t n_kv,
                                  ChunkMode mode, MergeOut mo) {
  launch_dependents();
  grid_dependency_wait();
  const int head = blockIdx.x, t = threadIdx.x;
  const int64_t r = blockIdx.y;
  const int h = head / G, j = head % G;
  const int32_t budget = steps[r].budget;
  const int size = chunk_of(mode.chunk, budget);
  const int n = min(n_chunks, (budget + size - 1) / size);
  const int64_t row_at = r * part.part_stride;
  float top = -FLT_MAX;
  for (int c = 0; c < n; ++c)
    top = fmaxf(top, part.m[row_at + (static_cast<int64_t>(h) * n_chunks + c) * G + j]);
  float l = 0.0f, o = 0.0f;
  for (int c = 0; c < n; ++c) {
    const int64_t idx = (static_cast<int64_t>(h) * n_chunks + c) * G + j;
    const float m = part.m[row_at + idx];
    if (m == -FLT_MAX || (mode.base2 && !(part.l[row_at + idx] > 0.0f))) continue;
    const float w = exp2f(mode.base2 ? m - top : (m - top) * kLog2e);
    l += part.l[row_at + idx] * w;
    o += part.o[row_at + idx * 256 + t] * w;
  }
  merge_outputs(l > 0.0f ? o / l : 0.0f, r, n_kv * G, head, t, mo);
}

// ---- the chunk kernels of the one-slot and several-slot calls (fp16, int8, q4_0, nvfp4) ----
//
// CTA (chunk c, KV head h, row r) of 256 threads: the chunk's 64 K and 64 V rows are copied into
// shared memory by asynchronous 16-byte copies, every lane scores its 8 dimensions of the G heads
// and the warp sums the 2G partials of two rows by a butterfly that transposes as it reduces.

// Shared memory of a chunk kernel: K tile (fp16 rows padded by 16 bytes), V tile, the int8
// scale rows (K, then V), the score and probability tables [head][64] and the 64 pool rows.
template <int G, int Fmt>
struct ChunkSmem {
  static constexpr int kRowBytes = Fmt == 0 ? 512 : Fmt == 1 ? 256 : 144;
  static constexpr int kKPitch = Fmt == 0 ? kRowBytes + 16 : kRowBytes;
  static constexpr int kV = kChunk * kKPitch;
  static constexpr int kScales = kV + kChunk * kRowBytes;
  static constexpr int kScores = kScales + (Fmt == 1 ? 2 * kChunk * 8 : 0);
  static constexpr int kProbs = kScores + G * kChunk * 4;
  static constexpr int kRows = kProbs + G * kChunk * 4;
  static constexpr int kUsed = kRows + kChunk * 8;
  // The launch sizes (the 4-bit members keep 256 bytes to spare).
  static constexpr int bytes = Fmt == 0 ? (G == 12 ? 73216 : 71168)
                               : Fmt == 1 ? (G == 12 ? 40448 : kUsed)
                                          : (G == 12 ? 25344 : 23296);
  static_assert(kUsed <= bytes, "the chunk kernel's tables fit its launch size");
  static_assert(kV % 16 == 0 && kScales % 16 == 0 && kRows % 8 == 0, "aligned tiles");
};

// The chunk's K and V rows into shared memory, one warp per row and 8 rows at a time. A skipped
// row (-1) gets zero V values (and zero V scales); its K row is left as it is (its score is masked).
template <int G, int Fmt>
__device__ void chunk_copies(const KvPlanes& pl, const int64_t* rows_of, unsigned char* smem, int warp, int lane) {
  using L = ChunkSmem<G, Fmt>;
  constexpr int kPieces = L::kRowBytes / 16;
  const unsigned char* kplane = Fmt == 0   ? reinterpret_cast<const unsigned char*>(pl.k16)
                                : Fmt == 1 ? reinterpret_cast<const unsigned char*>(pl.k8)
                                           : pl.k4;
  const unsigned char* vplane = Fmt == 0   ? reinterpret_cast<const unsigned char*>(pl.v16)
                                : Fmt == 1 ? reinterpret_cast<const unsigned char*>(pl.v8)
                                           : pl.v4;
  for (int i = warp; i < kChunk; i += 8) {
    const int64_t row = rows_of[i];
    unsigned char* kd = smem + i * L::kKPitch;
    unsigned char* vd = smem + L::kV + i * L::kRowBytes;
    for (int piece = lane; piece < 2 * kPieces; piece += 32) {
      const bool is_v = piece >= kPieces;
      const int at = 16 * (is_v ? piece - kPieces : piece);
      if (row >= 0)
        cp_async_16((is_v ? vd : kd) + at, (is_v ? vplane : kplane) + row * L::kRowBytes + at);
      else if (is_v)
        *reinterpret_cast<uint4*>(vd + at) = make_uint4(0, 0, 0, 0);
    }
    if constexpr (Fmt == 1) {
      if (lane < 2) {
        unsigned char* dst = smem + L::kScales + (lane * kChunk + i) * 8;
        if (row >= 0)
          cp_async_8(dst, (lane == 0 ? pl.k8_scale : pl.v8_scale) + row * 4);
        else if (lane == 1)
          *reinterpret_cast<uint2*>(dst) = make_uint2(0, 0);
      }
    }
  }
  cp_async_commit();
  cp_async_wait<0>();
}

// Value d of K (IsV false) or V row i of the chunk's tiles, dequantised as the pools store it.
template <int G, int Fmt, bool IsV>
__device__ __forceinline__ float tile_value(const unsigned char* smem, int i, int d) {
  using L = ChunkSmem<G, Fmt>;
  const unsigned char* row = smem + (IsV ? L::kV + i * L::kRowBytes : i * L::kKPitch);
  if constexpr (Fmt == 0) {
    return half_value(reinterpret_cast<const uint16_t*>(row)[d]);
  } else if constexpr (Fmt == 1) {
    const uint16_t* scales = reinterpret_cast<const uint16_t*>(smem + L::kScales + ((IsV ? kChunk : 0) + i) * 8);
    return static_cast<float>(reinterpret_cast<const int8_t*>(row)[d]) * half_value(scales[d / 64]);
  } else if constexpr (Fmt == 2) {
    return q4_0_value(row, d);
  } else {
    return nvfp4_value(row, d);
  }
}

template <int G, int Fmt, bool Seg>
__global__ void __launch_bounds__(256, Fmt == 1 ? 2 : 1)
    attn_chunk_v2(AttnArgs a) {
  using L = ChunkSmem<G, Fmt>;
  const float* q = a.q;
  const QsaAttnPools& pools = a.pools;
  const QsaSegTable& table = a.seg;
  const int32_t* positions = a.positions;
  const QsaStep* steps = a.steps;
  const int32_t n_kv = a.n_head_kv, kv_block = a.kv_block, n_chunks = a.n_chunks, sel_cap = a.sel_cap;
  const float scale = a.scale;
  const Partials part = args_partials<G>(a);
  unsigned char* smem = dynamic_smem<unsigned char>();
  float* sc = reinterpret_cast<float*>(smem + L::kScores);
  float* pr = reinterpret_cast<float*>(smem + L::kProbs);
  int64_t* rows_of = reinterpret_cast<int64_t*>(smem + L::kRows);
  launch_dependents();
  grid_dependency_wait();
  const int c = blockIdx.x, h = blockIdx.y, t = threadIdx.x, warp = t / 32, lane = t & 31;
  const int64_t r = blockIdx.z;
  const int n_head = n_kv * G;
  float qv[G][8];
  const float* qrow = q + (r * n_head + static_cast<int64_t>(h) * G) * 256 + 8 * lane;
  for (int j = 0; j < G; ++j)
    for (int e = 0; e < 8; ++e) qv[j][e] = qrow[j * 256 + e];
  // A chunk past the row's budget writes nothing: the merge reads only the budget's chunks.
  const int rem = steps[r].budget - kChunk * c;
  if (rem < 1) return;
  const KvPlanes pl = Seg ? kv_planes(table.slots[table.rows[r].slot]) : kv_planes(pools);
  if (t < kChunk) {
    const int64_t at = static_cast<int64_t>(kChunk) * c + t;
    rows_of[t] =
        t < rem && at < sel_cap ? pool_row(pl.block_table, positions[r * sel_cap + at], h, n_kv, kv_block) : -1;
  }
  __syncthreads();
  chunk_copies<G, Fmt>(pl, rows_of, smem, warp, lane);
  __syncthreads();
  // Scores: warp w takes rows w + 16 i and w + 16 i + 8. The 2G partials (padded with zeros to P)
  // halve at every butterfly distance, each lane keeping the half its lane bit selects, until a
  // lane holds one full dot product: value `lane` (P = 32) or `lane / 2` (P = 16, whose last
  // distance is a plain sum).
  constexpr int P = 2 * G <= 16 ? 16 : 32;
  for (int i0 = warp; i0 < kChunk; i0 += 16) {
    float v[P];
    for (int half = 0; half < 2; ++half) {
      float k[8];
      for (int e = 0; e < 8; ++e) k[e] = tile_value<G, Fmt, false>(smem, i0 + 8 * half, 8 * lane + e);
      for (int j = 0; j < G; ++j) {
        float s = 0.0f;
        for (int e = 0; e < 8; ++e) s = fmaf(k[e], qv[j][e], s);
        v[half * G + j] = s;
      }
    }
    for (int j = 2 * G; j < P; ++j) v[j] = 0.0f;
    int n = P;
    for (int d = 16; d >= 1; d >>= 1) {
      if (n == 1) {
        v[0] += __shfl_xor_sync(kFull, v[0], d);
        continue;
      }
      const bool upper = (lane & d) != 0;
      n /= 2;
      for (int x = 0; x < P / 2; ++x) {
        if (x >= n) break;
        const float send = upper ? v[x] : v[x + n];
        const float got = __shfl_xor_sync(kFull, send, d);
        v[x] = (upper ? v[x + n] : v[x]) + got;
      }
    }
    const int j = P == 32 ? lane : lane / 2;
    if (j < 2 * G && (P == 32 || (lane & 1) == 0)) {
      const int i = i0 + 8 * (j / G), head = j % G;
      sc[head * kChunk + i] = rows_of[i] < 0 ? -FLT_MAX : v[0] * scale;
    }
  }
  __syncthreads();
  const int64_t row_at = r * part.part_stride, idx = (static_cast<int64_t>(h) * n_chunks + c) * G;
  for (int j = warp; j < G; j += 8) {
    const float* s = sc + j * kChunk;
    float* p = pr + j * kChunk;
    float m = -FLT_MAX;
    for (int i = lane; i < kChunk; i += 32) m = fmaxf(m, s[i]);
    m = warp_max(m, 32);
    float l = 0.0f;
    for (int i = lane; i < kChunk; i += 32) {
      const float x = rows_of[i] >= 0 ? exp2f((s[i] - m) * kLog2e) : 0.0f;
      p[i] = x;
      l += x;
    }
    for (int bit = 16; bit >= 1; bit >>= 1) l += __shfl_xor_sync(kFull, l, bit);
    if (lane == 0) {
      part.m[row_at + idx + j] = m;
      part.l[row_at + idx + j] = l;
    }
  }
  __syncthreads();
  if (t < 128) {
    float acc[G][2] = {};
    for (int i = 0; i < kChunk; ++i) {
      const float v0 = tile_value<G, Fmt, true>(smem, i, 2 * t), v1 = tile_value<G, Fmt, true>(smem, i, 2 * t + 1);
      for (int j = 0; j < G; ++j) {
        const float p = pr[j * kChunk + i];
        acc[j][0] = fmaf(p, v0, acc[j][0]);
        acc[j][1] = fmaf(p, v1, acc[j][1]);
      }
    }
    for (int j = 0; j < G; ++j) {
      part.o[row_at + (idx + j) * 256 + 2 * t] = acc[j][0];
      part.o[row_at + (idx + j) * 256 + 2 * t + 1] = acc[j][1];
    }
  }
}

// The chunks' maxima and weight sums of (head, row) into shared memory (m, then l) and their
// largest maximum; n valid chunks of n_chunks.
__device__ __forceinline__ float merge_stats(const Partials& part, int64_t row_at, int h, int j, int G, int n,
                                             int32_t n_chunks, float floor, float* sm, float* warp_top) {
  const int t = threadIdx.x;
  float top = floor;
  for (int c = t; c < n; c += blockDim.x) {
    const int64_t idx = (static_cast<int64_t>(h) * n_chunks + c) * G + j;
    const float m = part.m[row_at + idx];
    sm[c] = m;
    sm[n_chunks + c] = part.l[row_at + idx];
    top = fmaxf(top, m);
  }
  top = warp_max(top, 32);
  if ((t & 31) == 0) warp_top[t / 32] = top;
  __syncthreads();
  top = warp_top[0];
  for (int w = 1; w < static_cast<int>(blockDim.x) / 32; ++w) top = fmaxf(top, warp_top[w]);
  return top;
}

// The merge of the 64-position chunks (natural units) or of the verify path's 128-position chunks
// (Base2: maxima in base-2 units, a chunk without weight skipped). CTA = (head, row).
template <int G, bool Base2>
__device__ __forceinline__ void merge_chunks(const AttnArgs& a) {
  const Partials part = args_partials<G>(a);
  const QsaStep* steps = a.steps;
  const int32_t n_chunks = a.n_chunks, n_kv = a.n_head_kv;
  const MergeOut mo = args_merge_out(a);
  launch_dependents();
  grid_dependency_wait();
  float* sm = dynamic_smem<float>();
  const int head = blockIdx.x, t = threadIdx.x;
  const int64_t r = blockIdx.y;
  const int h = head / G, j = head % G;
  const int32_t budget = steps[r].budget;
  const int size = Base2 ? 128 : kChunk;
  const int n = min(n_chunks, (budget + size - 1) / size);
  const int64_t row_at = r * part.part_stride;
  __shared__ float warp_top[8];
  const float top = merge_stats(part, row_at, h, j, G, n, n_chunks, Base2 ? -INFINITY : -FLT_MAX, sm, warp_top);
  float l = 0.0f, o = 0.0f;
  for (int c = 0; c < n; ++c) {
    const float m = sm[c], lc = sm[n_chunks + c];
    if (Base2 ? !(lc > 0.0f) : m == -FLT_MAX) continue;
    const float w = Base2 ? exp2f(m - top) : exp2f((m - top) * kLog2e);
    l += lc * w;
    o += part.o[row_at + ((static_cast<int64_t>(h) * n_chunks + c) * G + j) * 256 + t] * w;
  }
  merge_outputs(l > 0.0f ? o / l : 0.0f, r, n_kv * G, head, t, mo);
}

template <int G>
__global__ void attn_merge_v2(AttnArgs a) {
  merge_chunks<G, false>(a);
}

// The verify path's merge: 8 heads per KV head, chunks of 128 with base-2 maxima. A template only
// so that the build of 12 heads, which has no verify path, leaves it out.
template <int G = 8>
__global__ void verify_attn_merge(AttnArgs a) {
  static_assert(G == 8, "the verify path serves 8 heads per KV head");
  merge_chunks<G, true>(a);
}

// The long path's merge: chunk size by the budget; four groups of 64 threads take every fourth
// chunk, each thread four consecutive dimensions; the groups' sums are added as (0 + 1) + (2 + 3)
// and their weight sums in group order.
template <int G>
__global__ void draft_merge(AttnArgs a) {
  const Partials part = args_partials<G>(a);
  const QsaStep* steps = a.steps;
  const int32_t n_chunks = a.n_chunks, n_kv = a.n_head_kv;
  const MergeOut mo = args_merge_out(a);
  launch_dependents();
  grid_dependency_wait();
  float* sm = dynamic_smem<float>();
  __shared__ float group_o[4][256];
  __shared__ float group_l[4];
  const int head = blockIdx.x, t = threadIdx.x;
  const int64_t r = blockIdx.y;
  const int h = head / G, j = head % G;
  const int32_t budget = steps[r].budget;
  const int size = chunk_of(0, budget);
  const int n = min(n_chunks, (budget + size - 1) / size);
  const int64_t row_at = r * part.part_stride;
  __shared__ float warp_top[8];
  const float top = merge_stats(part, row_at, h, j, G, n, n_chunks, -FLT_MAX, sm, warp_top);
  const int grp = t / 64, d0 = 4 * (t % 64);
  float l = 0.0f, o[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int c = grp; c < n; c += 4) {
    const float m = sm[c];
    if (m == -FLT_MAX) continue;
    const float w = exp2f((m - top) * kLog2e);
    l += sm[n_chunks + c] * w;
    const float* oc = part.o + row_at + ((static_cast<int64_t>(h) * n_chunks + c) * G + j) * 256 + d0;
    for (int e = 0; e < 4; ++e) o[e] += oc[e] * w;
  }
  for (int e = 0; e < 4; ++e) group_o[grp][d0 + e] = o[e];
  if (t % 64 == 0) group_l[grp] = l;
  __syncthreads();
  const float sum_l = ((group_l[0] + group_l[1]) + group_l[2]) + group_l[3];
  const float sum_o = (group_o[0][t] + group_o[1][t]) + (group_o[2][t] + group_o[3][t]);
  merge_outputs(sum_l > 0.0f ? sum_o / sum_l : 0.0f, r, n_kv * G, head, t, mo);
}

// ---- tensor-core chunks of the int8 format: the long path and the verify path ----
//
// Up to 16 query rows (the heads of a KV head, or the 8 heads of each of two window rows) attend
// a list of pool rows in tiles of TP positions. Q and the dequantised K and V are half operands
// of m16n8k16 products with fp32 accumulation; the softmax runs online across the tiles. The
// int8 rows (padded to 272 bytes) and their scale rows of a tile arrive by asynchronous copies
// into two buffers, the next tile's while the current one is computed.

constexpr int kKvPitch = 272;   // bytes of an int8 row in shared memory
constexpr int kQPitch = 264;    // halves of a query row in shared memory
constexpr int kMmaRows = 16;    // query rows of the products

// Bufs tile buffers (copies of up to Bufs tiles in flight), the query rows (unless the query is
// held in registers), scores, probabilities, per-row statistics and the pool rows.
template <int TP, int Bufs, bool QRegs>
struct MmaSmem {
  static constexpr int kBuf = TP * (2 * kKvPitch + 16);  // K rows, V rows, K scales, V scales
  static constexpr int kPPitch = TP + 8;                 // halves of a probability row
  static constexpr int kQ = Bufs * kBuf;
  static constexpr int kScores = kQ + (QRegs ? 0 : kMmaRows * kQPitch * 2);
  static constexpr int kProbs = kScores + kMmaRows * TP * 4;
  static constexpr int kStats = kProbs + kMmaRows * kPPitch * 2;  // m, l, alpha, limit per query row
  static constexpr int kRows = kStats + 4 * kMmaRows * 4;
  static constexpr int bytes(int positions) { return kRows + positions * 4; }
};

// The long path: two buffers of 64-position tiles, the query in registers, 256 pool rows. The
// verify path: tiles of 32 positions, four buffers for one row, one for rows in pairs (whose
// CTA of four warps keeps to a third of a multiprocessor's shared memory).
using DraftSmem = MmaSmem<64, 2, true>;
constexpr int kDraftSmemBytes = 79424;
template <int Bufs>
using VerifySmem = MmaSmem<32, Bufs, false>;
template <int R>
constexpr int kVerifySmemBytes = R == 1 ? 84992 : 34304;
static_assert(DraftSmem::bytes(kMaxChunk) <= kDraftSmemBytes, "the long path's tables fit its launch size");
static_assert(VerifySmem<4>::bytes(128) <= kVerifySmemBytes<1> && VerifySmem<1>::bytes(128) <= kVerifySmemBytes<2>,
              "the verify path's tables fit its launch sizes");

__device__ __forceinline__ unsigned half2_bits(float lo, float hi) {
  return static_cast<unsigned>(half_bits(lo)) | static_cast<unsigned>(half_bits(hi)) << 16;
}

// Starts the copies of tile `tile` (positions TP * tile ..) into buffer `buf`; rows past `n` or
// not resident get zero K and V (their scores are masked, their weights are 0).
template <int TP>
__device__ void mma_issue(const KvPlanes& pl, const int32_t* rows_of, int n, int tile, unsigned char* buf) {
  const int nt = blockDim.x;
  int8_t* kt = reinterpret_cast<int8_t*>(buf);
  int8_t* vt = kt + TP * kKvPitch;
  uint16_t* ks = reinterpret_cast<uint16_t*>(vt + TP * kKvPitch);
  uint16_t* vs = ks + TP * 4;
  for (int i = threadIdx.x; i < TP * 34; i += nt) {
    const int pos = i / 34, part = i % 34, at = TP * tile + pos;
    const int32_t row = at < n ? rows_of[at] : -1;
    if (part < 32) {
      int8_t* dst = (part < 16 ? kt : vt) + pos * kKvPitch + 16 * (part % 16);
      if (row < 0) {
        *reinterpret_cast<uint4*>(dst) = make_uint4(0, 0, 0, 0);
      } else {
        const int8_t* src = (part < 16 ? pl.k8 : pl.v8) + static_cast<int64_t>(row) * 256 + 16 * (part % 16);
        cp_async_16(dst, src);
      }
    } else {
      uint16_t* dst = (part == 32 ? ks : vs) + pos * 4;
      if (row < 0) {
        *reinterpret_cast<uint2*>(dst) = make_uint2(0, 0);
      } else {
        cp_async_8(dst, (part == 32 ? pl.k8_scale : pl.v8_scale) + static_cast<int64_t>(row) * 4);
      }
    }
  }
  cp_async_commit();
}

// The attention of the 16 query rows over n listed pool rows (rows_of, -1 when not resident);
// query row a takes the first lim[a] of them. Warp w of W owns the output dimensions
// 256 / W * w ..; acc holds them for rows g and g + 8 (the fragment layout). In base-2 units the
// scores are dot x to_units with masked positions at minus infinity; otherwise in natural units
// with masked positions at -FLT_MAX. Leaves m, l in smem stats.
template <int TP, int W, bool Base2, int Bufs, bool QRegs>
__device__ void mma_attend(const KvPlanes& pl, unsigned char* smem, int n, float to_units,
                           float (&acc)[32 / W][4], const unsigned (&qa)[QRegs ? 16 : 1][4]) {
  using L = MmaSmem<TP, Bufs, QRegs>;
  constexpr int kDimTiles = 32 / W;
  const int t = threadIdx.x, warp = t / 32, lane = t & 31, g = lane >> 2, q4 = lane & 3;
  const uint16_t* qh = reinterpret_cast<const uint16_t*>(smem + L::kQ);
  float* sc = reinterpret_cast<float*>(smem + L::kScores);
  uint16_t* ph = reinterpret_cast<uint16_t*>(smem + L::kProbs);
  float* st_m = reinterpret_cast<float*>(smem + L::kStats);
  float* st_l = st_m + kMmaRows;
  float* st_a = st_l + kMmaRows;
  const int* lim = reinterpret_cast<const int*>(st_a + kMmaRows);
  const int32_t* rows_of = reinterpret_cast<const int32_t*>(smem + L::kRows);
  const float masked = Base2 ? -INFINITY : -FLT_MAX;
  for (int j = 0; j < kDimTiles; ++j)
    for (int e = 0; e < 4; ++e) acc[j][e] = 0.0f;
  const int tiles = (n + TP - 1) / TP;
  // The first Bufs - 1 tiles' copies go out before any is computed; each tile then sends the
  // copies of the tile Bufs - 1 ahead into the buffer the tile before it has finished with.
  for (int ahead = 0; ahead < Bufs - 1 && ahead < tiles; ++ahead)
    mma_issue<TP>(pl, rows_of, n, ahead, smem + ahead * L::kBuf);
  for (int tile = 0; tile < tiles; ++tile) {
    const unsigned char* buf = smem + (tile % Bufs) * L::kBuf;
    const int next = tile + Bufs - 1;
    if (next < tiles) mma_issue<TP>(pl, rows_of, n, next, smem + (next % Bufs) * L::kBuf);
    if (Bufs > 1 && next < tiles)
      cp_async_wait<Bufs - 1>();
    else
      cp_async_wait<0>();
    __syncthreads();
    const int8_t* kt = reinterpret_cast<const int8_t*>(buf);
    const int8_t* vt = kt + TP * kKvPitch;
    const uint16_t* ks = reinterpret_cast<const uint16_t*>(vt + TP * kKvPitch);
    const uint16_t* vs = ks + TP * 4;
    // Scores: 8 positions per product, the position tiles spread over the warps.
    for (int pt = warp; pt < TP / 8; pt += W) {
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const int pos = 8 * pt + g;
      const int8_t* krow = kt + pos * kKvPitch;
      for (int kstep = 0; kstep < 16; ++kstep) {
        const int d0 = 16 * kstep + 2 * q4;
        unsigned a[4];
        if constexpr (QRegs) {
          for (int e = 0; e < 4; ++e) a[e] = qa[kstep][e];
        } else {
          a[0] = *reinterpret_cast<const unsigned*>(qh + g * kQPitch + d0);
          a[1] = *reinterpret_cast<const unsigned*>(qh + (g + 8) * kQPitch + d0);
          a[2] = *reinterpret_cast<const unsigned*>(qh + g * kQPitch + d0 + 8);
          a[3] = *reinterpret_cast<const unsigned*>(qh + (g + 8) * kQPitch + d0 + 8);
        }
        const float s = half_value(ks[pos * 4 + kstep / 4]);
        unsigned b[2];
        b[0] = half2_bits(krow[d0] * s, krow[d0 + 1] * s);
        b[1] = half2_bits(krow[d0 + 8] * s, krow[d0 + 9] * s);
        mma_m16n8k16_f16_f32(d, a, b, d);
      }
      for (int e = 0; e < 4; ++e) {
        const int qa = e < 2 ? g : g + 8, p = 8 * pt + 2 * q4 + (e & 1), at = TP * tile + p;
        const bool valid = at < n && at < lim[qa] && rows_of[at] >= 0;
        sc[qa * TP + p] = valid ? d[e] * to_units : masked;
      }
    }
    __syncthreads();
    // Online softmax, one thread per query row.
    if (t < kMmaRows) {
      const float* s = sc + t * TP;
      float top = masked;
      for (int i = 0; i < TP; ++i) top = fmaxf(top, s[i]);
      const float old = st_m[t], now = fmaxf(old, top);
      float alpha;
      if constexpr (Base2)
        alpha = now == -INFINITY ? 1.0f : exp2f(old - now);
      else
        alpha = exp2f((old - now) * kLog2e);
      float sum = 0.0f;
      for (int i = 0; i < TP; ++i) {
        const int at = TP * tile + i;
        const bool valid = at < n && at < lim[t] && rows_of[at] >= 0;
        const float p = valid ? half_value(half_bits(exp2f(Base2 ? s[i] - now : (s[i] - now) * kLog2e))) : 0.0f;
        ph[t * L::kPPitch + i] = half_bits(p);
        sum += p;
      }
      st_m[t] = now;
      st_l[t] = alpha * st_l[t] + sum;
      st_a[t] = alpha;
    }
    __syncthreads();
    // O = alpha O + P V over the tile's positions, 16 at a time.
    const float a_lo = st_a[g], a_hi = st_a[g + 8];
    for (int j = 0; j < kDimTiles; ++j) {
      acc[j][0] *= a_lo, acc[j][1] *= a_lo, acc[j][2] *= a_hi, acc[j][3] *= a_hi;
    }
    for (int kstep = 0; kstep < TP / 16; ++kstep) {
      const int p0 = 16 * kstep + 2 * q4;
      unsigned a[4];
      a[0] = *reinterpret_cast<const unsigned*>(ph + g * L::kPPitch + p0);
      a[1] = *reinterpret_cast<const unsigned*>(ph + (g + 8) * L::kPPitch + p0);
      a[2] = *reinterpret_cast<const unsigned*>(ph + g * L::kPPitch + p0 + 8);
      a[3] = *reinterpret_cast<const unsigned*>(ph + (g + 8) * L::kPPitch + p0 + 8);
      for (int j = 0; j < kDimTiles; ++j) {
        const int dim = 8 * (warp * kDimTiles + j) + g, grp = dim / 64;
        auto v = [&](int p) { return vt[p * kKvPitch + dim] * half_value(vs[p * 4 + grp]); };
        unsigned b[2];
        b[0] = half2_bits(v(p0), v(p0 + 1));
        b[1] = half2_bits(v(p0 + 8), v(p0 + 9));
        mma_m16n8k16_f16_f32(acc[j], a, b, acc[j]);
      }
    }
    __syncthreads();
  }
}

// The long path: one row, CTA (x, KV head h) over positions x S .. x S + S - 1 of its list.
template <int G>
__global__ void __launch_bounds__(256)
    draft_attn_chunk(AttnArgs a) {
  using L = DraftSmem;
  const float* q = a.q;
  const QsaAttnPools& pools = a.pools;
  const int32_t* positions = a.positions;
  const QsaStep* steps = a.steps;
  const int32_t n_kv = a.n_head_kv, kv_block = a.kv_block, n_chunks = a.n_chunks, sel_cap = a.sel_cap;
  const float scale = a.scale;
  const Partials part = args_partials<G>(a);
  unsigned char* smem = dynamic_smem<unsigned char>();
  launch_dependents();
  grid_dependency_wait();
  const int x = blockIdx.x, h = blockIdx.y, t = threadIdx.x, lane = t & 31, warp = t / 32;
  const int g = lane >> 2, q4 = lane & 3;
  const int budget = steps[0].budget;
  const int size = chunk_of(0, budget), rem = budget - size * x;
  if (rem < 1) return;
  const int n = rem < size ? rem : size;
  const KvPlanes pl = kv_planes(pools);
  float* st = reinterpret_cast<float*>(smem + L::kStats);
  int32_t* rows_of = reinterpret_cast<int32_t*>(smem + L::kRows);
  // The query's A fragments stay in registers (rows past G are zero).
  unsigned qa[16][4];
  const auto qv = [&](int a, int d) { return a < G ? q[(static_cast<int64_t>(h) * G + a) * 256 + d] : 0.0f; };
  for (int k = 0; k < 16; ++k) {
    const int d0 = 16 * k + 2 * q4;
    qa[k][0] = half2_bits(qv(g, d0), qv(g, d0 + 1));
    qa[k][1] = half2_bits(qv(g + 8, d0), qv(g + 8, d0 + 1));
    qa[k][2] = half2_bits(qv(g, d0 + 8), qv(g, d0 + 9));
    qa[k][3] = half2_bits(qv(g + 8, d0 + 8), qv(g + 8, d0 + 9));
  }
  for (int i = t; i < n; i += blockDim.x) {
    const int64_t at = static_cast<int64_t>(size) * x + i;
    rows_of[i] = at < sel_cap ? static_cast<int32_t>(pool_row(pools.block_table, positions[at], h, n_kv, kv_block))
                              : -1;
  }
  if (t < kMmaRows) {
    st[t] = -FLT_MAX;
    st[kMmaRows + t] = 0.0f;
    reinterpret_cast<int*>(st)[3 * kMmaRows + t] = t < G ? n : 0;
  }
  __syncthreads();
  float acc[4][4];
  mma_attend<64, 8, false, 2, true>(pl, smem, n, scale, acc, qa);
  const int64_t idx = (static_cast<int64_t>(h) * n_chunks + x) * G;
  if (t < G) {
    part.m[idx + t] = st[t];
    part.l[idx + t] = st[kMmaRows + t];
  }
  for (int j = 0; j < 4; ++j) {
    const int dim = 8 * (warp * 4 + j) + 2 * q4;
    for (int e = 0; e < 4; ++e) {
      const int a = e < 2 ? g : g + 8;
      if (a < G) part.o[(idx + a) * 256 + dim + (e & 1)] = acc[j][e];
    }
  }
}

// The verify path (8 heads per KV head): CTA (x, KV head h, row r) over positions 128 x ..
// 128 x + 127 in tiles of 32, with up to Bufs tiles of copies in flight. Rows go in groups of R; a
// group whose rows all attend every cell is served by the CTA of its first row, the two rows' heads
// sharing each K/V tile.
template <int R, int W, int Bufs, bool Seg>
__global__ void __launch_bounds__(W * 32)
    verify_attn(AttnArgs a) {
  using L = VerifySmem<Bufs>;
  const float* q = a.q;
  const QsaAttnPools& pools = a.pools;
  const QsaSegTable& table = a.seg;
  const int32_t* positions = a.positions;
  const QsaStep* steps = a.steps;
  const int32_t n_kv = a.n_head_kv, kv_block = a.kv_block, n_chunks = a.n_chunks, sel_cap = a.sel_cap;
  const int32_t n_rows = a.n_rows;
  const Partials part = args_partials<8>(a);
  unsigned char* smem = dynamic_smem<unsigned char>();
  launch_dependents();
  grid_dependency_wait();
  const int x = blockIdx.x, h = blockIdx.y, t = threadIdx.x, lane = t & 31, warp = t / 32;
  const int64_t r = blockIdx.z;
  int64_t g0 = r - r % R, g1 = g0 + R < n_rows ? g0 + R : n_rows;
  if constexpr (Seg) {
    const QsaSegRun run = table.rows[r];
    g0 = run.first_row + (r - run.first_row) / R * R;
    const int64_t end = static_cast<int64_t>(run.first_row) + run.n_rows;
    g1 = g0 + R < end ? g0 + R : end;
  }
  bool dense = true;
  for (int64_t i = g0; i < g1; ++i) dense = dense && steps[i].budget == steps[i].cells;
  if (dense && r != g0) return;
  const int64_t first = dense ? g0 : r;
  const int nr = dense ? static_cast<int>(g1 - g0) : 1;
  int top = 0;
  for (int i = 0; i < nr; ++i) top = max(top, steps[first + i].budget);
  if (top <= 128 * x) return;
  const int n = top - 128 * x < 128 ? top - 128 * x : 128;
  const KvPlanes pl = Seg ? kv_planes(table.slots[table.rows[r].slot]) : kv_planes(pools);
  const int n_head = n_kv * 8;
  uint16_t* qh = reinterpret_cast<uint16_t*>(smem + L::kQ);
  float* st = reinterpret_cast<float*>(smem + L::kStats);
  int32_t* rows_of = reinterpret_cast<int32_t*>(smem + L::kRows);
  for (int i = t; i < kMmaRows * 256; i += blockDim.x) {
    const int a = i / 256, d = i % 256;
    qh[a * kQPitch + d] =
        a / 8 < nr ? half_bits(q[((first + a / 8) * n_head + static_cast<int64_t>(h) * 8 + a % 8) * 256 + d]) : 0;
  }
  for (int i = t; i < n; i += blockDim.x) {
    const int64_t at = 128 * static_cast<int64_t>(x) + i;
    const int64_t p = dense ? at : at < sel_cap ? positions[r * sel_cap + at] : -1;
    rows_of[i] = p < 0 ? -1 : static_cast<int32_t>(pool_row(pl.block_table, p, h, n_kv, kv_block));
  }
  if (t < kMmaRows) {
    st[t] = -INFINITY;
    st[kMmaRows + t] = 0.0f;
    const int b = t / 8 < nr ? steps[first + t / 8].budget - 128 * x : 0;
    reinterpret_cast<int*>(st)[3 * kMmaRows + t] = b < 0 ? 0 : b;
  }
  __syncthreads();
  float acc[32 / W][4];
  const unsigned no_query_registers[1][4] = {};
  mma_attend<32, W, true, Bufs, false>(pl, smem, n, a.scale * kLog2e, acc, no_query_registers);
  const int g = lane >> 2, q4 = lane & 3;
  for (int a = t; a < 8 * nr; a += blockDim.x) {
    const int64_t at = (first + a / 8) * part.part_stride + (static_cast<int64_t>(h) * n_chunks + x) * 8 + a % 8;
    part.m[at] = st[a];
    part.l[at] = st[kMmaRows + a];
  }
  for (int j = 0; j < 32 / W; ++j) {
    const int dim = 8 * (warp * (32 / W) + j) + 2 * q4;
    for (int e = 0; e < 4; ++e) {
      const int qa = e < 2 ? g : g + 8;
      if (qa / 8 < nr)
        part.o[(first + qa / 8) * part.part_stride + ((static_cast<int64_t>(h) * n_chunks + x) * 8 + qa % 8) * 256 +
               dim + (e & 1)] = acc[j][e];
    }
  }
}

// Raises kernel K's dynamic shared memory on the current device to `bytes` when it needs more
// than 48 KiB and more than it was given (kernels whose size varies by call).
template <auto K>
void opt_in(int bytes, const char* op) {
  if (bytes <= 48 * 1024) return;
  const cudaError_t e = core::raise_smem_once(K, bytes);
  if (e != cudaSuccess) attn_abort("%s: shared-memory opt-in failed: %s", op, cudaGetErrorString(e));
}

// Gives kernel K, whose shared memory is the same for every call, its `bytes` and the whole
// carveout once per device when it needs more than 48 KiB.
template <auto K>
void opt_in_fixed(int bytes, const char* op) {
  if (bytes <= 48 * 1024) return;
  bool made = false;
  const cudaError_t e = core::raise_smem_once(K, bytes, &made);
  if (e != cudaSuccess) attn_abort("%s: shared-memory opt-in failed: %s", op, cudaGetErrorString(e));
  if (!made) return;
  (void)cudaFuncSetAttribute(K, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
  cudaGetLastError();
}

// The kernels' record of a call: `n_chunks` chunk sets of `chunk` positions (0: by the budget),
// `n_rows` rows on the verify path (0 elsewhere).
AttnArgs args_of(const AttnCall& c, int32_t n_chunks, int32_t chunk, int32_t n_rows) {
  AttnArgs a{};
  a.q = c.q;
  a.pools = c.pools;
  a.seg = c.table;
  a.positions = c.positions;
  a.steps = c.steps;
  a.n_head_kv = static_cast<int32_t>(c.shapes->n_head_kv);
  a.kv_block = static_cast<int32_t>(c.shapes->kv_block);
  a.n_chunks = n_chunks;
  a.sel_cap = static_cast<int32_t>(c.sel_cap);
  a.chunk = chunk;
  a.part_stride = qsa_attn_partials_size(c.sel_cap, *c.shapes);
  a.scale = static_cast<float>(1.0 / std::sqrt(256.0));
  a.partials = c.partials;
  a.out = c.mo.out;
  a.gate = c.mo.gate;
  a.gated = c.mo.gated;
  a.gated_q8 = reinterpret_cast<block_q8_1*>(c.mo.gated_q8);
  a.n_rows = n_rows;
  return a;
}

template <int G, int Fmt, bool Seg>
void run(const AttnCall& c, ChunkMode mode, int32_t n_chunks, int64_t grid_rows) {
  const QsaShapes& s = *c.shapes;
  const int64_t n_head = s.n_head;
  const Partials part{c.partials, c.partials + n_head * n_chunks * 256, c.partials + n_head * n_chunks * 257,
                      qsa_attn_partials_size(c.sel_cap, s)};
  const dim3 grid(static_cast<unsigned>(n_chunks), static_cast<unsigned>(s.n_head_kv),
                  static_cast<unsigned>(grid_rows));
  const dim3 merge_grid(static_cast<unsigned>(n_head), static_cast<unsigned>(c.rows));
  const auto chunk = attn_chunk_kernel<G, Fmt, Seg>;
  const auto merge = attn_merge_kernel<G>;
  const int32_t n_kv = static_cast<int32_t>(s.n_head_kv), kvb = static_cast<int32_t>(s.kv_block);
  const int32_t cap = static_cast<int32_t>(c.sel_cap);
  if constexpr (Fmt == 0 || Fmt == 1 || Fmt == 2 || Fmt == 4) {
    if (c.dependent) {
      // The one-slot and several-slot calls: chunk tiles in shared memory, the merge's chunk
      // statistics in shared memory too.
      const AttnArgs a = args_of(c, n_chunks, kChunk, 0);
      constexpr int smem = ChunkSmem<G, Fmt>::bytes;
      opt_in_fixed<&attn_chunk_v2<G, Fmt, Seg>>(smem, c.op);
      launch_dependent(grid, dim3(256), smem, c.stream, attn_chunk_v2<G, Fmt, Seg>, a);
      if (c.event) cudaStreamWaitEvent(c.stream, c.event, 0);
      const int merge_smem = (2 * n_chunks + 8) * 4;
      opt_in<&attn_merge_v2<G>>(merge_smem, c.op);
      launch_dependent(merge_grid, dim3(256), merge_smem, c.stream, attn_merge_v2<G>, a);
      qsa_check_launch("%s: %s", c.op);
      return;
    }
  }
  if (c.dependent) {
    launch_dependent(grid, dim3(256), 0, c.stream, chunk, c.q, c.pools, c.positions, c.steps, n_kv, kvb,
                     0.0625f, part, n_chunks, cap, c.table, mode);
    if (c.event) cudaStreamWaitEvent(c.stream, c.event, 0);
    launch_dependent(merge_grid, dim3(256), 0, c.stream, merge, part, c.steps, n_chunks, n_kv, mode, c.mo);
  } else {
    LaunchShape a;
    a.grid = grid;
    a.block = dim3(256);
    a.stream = c.stream;
    launch(a, chunk, c.q, c.pools, c.positions, c.steps, n_kv, kvb, 0.0625f, part, n_chunks, cap, c.table,
           mode);
    a.grid = merge_grid;
    launch(a, merge, part, c.steps, n_chunks, n_kv, mode, c.mo);
  }
  qsa_check_launch("%s: %s", c.op);
}

// The 64-position chunks over every row.
template <int G, int Fmt, bool Seg>
void run_chunks(const AttnCall& c) {
  run<G, Fmt, Seg>(c, ChunkMode{kChunk, false, false},
                   static_cast<int32_t>((c.sel_cap + kChunk - 1) / kChunk), c.rows);
}

template <int G>
void run_batch(int fmt, const AttnCall& c) {
  switch (fmt) {
    case 0:
      return run_chunks<G, 0, false>(c);
    case 1:
      return run_chunks<G, 1, false>(c);
    case 2:
      return run_chunks<G, 2, false>(c);
    case 3:
      return run_chunks<G, 3, false>(c);
    case 4:
      return run_chunks<G, 4, false>(c);
    default:
      return run_chunks<G, 7, false>(c);
  }
}

// After a tensor-core chunk kernel: the optional event wait, the merge (`Merge`, with `smem` bytes
// of chunk statistics) and the launch check.
template <auto Merge>
void merge_after(const AttnCall& c, const AttnArgs& a, int smem) {
  if (c.event) cudaStreamWaitEvent(c.stream, c.event, 0);
  opt_in<Merge>(smem, c.op);
  const dim3 merge_grid(static_cast<unsigned>(c.shapes->n_head), static_cast<unsigned>(c.rows));
  launch_dependent(merge_grid, dim3(256), smem, c.stream, Merge, a);
  qsa_check_launch("%s: %s", c.op);
}

// The long path of one row of the int8 format: chunks of 64, 128 or 256 by the budget.
template <int G>
void run_long(const AttnCall& c) {
  const int64_t d = (c.sel_cap + 63) / 64;
  int64_t width = d < 96    ? d
                  : d < 256 ? std::max<int64_t>(95, (d + 1) / 2)
                            : std::max<int64_t>(128, (d + 3) / 4);
  width = std::max<int64_t>(width, 1);
  const int32_t n_chunks = static_cast<int32_t>(width);
  const AttnArgs a = args_of(c, n_chunks, 0, 0);
  constexpr int smem = kDraftSmemBytes;
  opt_in_fixed<&draft_attn_chunk<G>>(smem, "draft_attn");
  launch_dependent(dim3(static_cast<unsigned>(width), static_cast<unsigned>(c.shapes->n_head_kv), 1), dim3(256),
                   smem, c.stream, draft_attn_chunk<G>, a);
  merge_after<&draft_merge<G>>(c, a, (2 * n_chunks + 8) * 4);
}

// The verify path (int8 format, 8 heads per KV head): chunks of 128, maxima in base 2; one row
// alone (four tiles of copies in flight), or rows in pairs (one).
template <bool Seg>
void run_verify(const AttnCall& c) {
  const int32_t n_chunks = static_cast<int32_t>((c.sel_cap + 127) / 128);
  const AttnArgs a = args_of(c, n_chunks, kChunk, static_cast<int32_t>(c.rows));
  const dim3 grid(static_cast<unsigned>(n_chunks), static_cast<unsigned>(c.shapes->n_head_kv),
                  static_cast<unsigned>(c.rows));
  if (c.rows == 1) {
    opt_in<&verify_attn<1, 8, 4, Seg>>(kVerifySmemBytes<1>, c.op);
    launch_dependent(grid, dim3(256), kVerifySmemBytes<1>, c.stream, verify_attn<1, 8, 4, Seg>, a);
  } else {
    launch_dependent(grid, dim3(128), kVerifySmemBytes<2>, c.stream, verify_attn<2, 4, 1, Seg>, a);
  }
  const auto merge = verify_attn_merge<8>;  // named first: a template argument alone does not instantiate it
  (void)merge;
  merge_after<&verify_attn_merge<8>>(c, a, n_chunks * 8);
}

}  // namespace

template <int G>
void batch(int fmt, const AttnCall& c) {
  run_batch<G>(fmt, c);
}

template <int G>
void seg_k8v5(const AttnCall& c) {
  run_chunks<G, 7, true>(c);
}

template <int G>
void seg_f32(const AttnCall& c) {
  run_chunks<G, 0, true>(c);
}

template <int G>
void long_row(const AttnCall& c) {
  run_long<G>(c);
}

template <bool Seg>
void verify(const AttnCall& c) {
  run_verify<Seg>(c);
}

}  // namespace trevik::kernels::qsa_attn
