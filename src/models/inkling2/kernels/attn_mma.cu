// The tensor-core decode attention over fp16, fp8 and nvfp4 caches: keys in chunks of 64 cache
// positions, one chunk ring of 32 slots on sliding-window layers.
#include "models/inkling2/kernels/attn_device.cuh"
#include "models/inkling2/kernels/attn_internal.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kQS = 136;

template <int M, int KV>
constexpr int mma_min_blocks() {
  return (M == 16 && KV == 32) ? 5 : (M == 32 && KV == 64) ? 2 : 3;
}

// Converts the head records of KV positions from `kbase` to half; zero outside [lo, hi].
template <bool FP8, bool NVFP4, int KV>
__device__ __forceinline__ void load_tile(__half* dst, const uint8_t* base, int64_t ring, int g, int kbase,
                                          int lo, int hi) {
  const int rec = NVFP4 ? kRecNvfp4 : FP8 ? kRecFp8 : kRecF16;
  constexpr int per = KV * kHeadDim / 128;  // values per thread
  const int first = threadIdx.x * per;
  const int i = first / kHeadDim, d0 = first % kHeadDim;
  const int k = kbase + i;
  __half* out = dst + i * kQS + d0;
  if (k < lo || k > hi) {
    for (int j = 0; j < per; ++j) out[j] = __float2half_rn(0.0f);
    return;
  }
  const uint8_t* r = base + (dev::cache_index(k, ring) * kKvHeads + g) * rec;
  for (int j = 0; j < per; ++j) {
    const int d = d0 + j;
    float x;
    if (NVFP4) {
      const unsigned byte = r[d / 2];
      x = dev::e2m1_float((d & 1) ? byte >> 4 : byte & 15u) * dev::e4m3_float(r[64 + d / 16]);
    } else if (FP8) {
      x = dev::e4m3_float(r[d]);
    } else {
      x = dev::half_at(r + 2 * d);
    }
    out[j] = __float2half_rn(x);
  }
}

template <bool FP8, int M, int KV, bool NVFP4>
__global__ void __launch_bounds__(128, (mma_min_blocks<M, KV>()))
    attn_mma_kernel(const __grid_constant__ AttnArgs a, int rows, int tiles, int E, int S, float* pairs,
                    float* partials) {
  using Mem = dev::TileMem<M, KV, kQS>;
  __shared__ __align__(16) unsigned char raw[Mem::kBytes];
  __shared__ int span[2];
  const Mem t(raw);
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int group = blockIdx.x / tiles, tile = blockIdx.x % tiles, g = blockIdx.y, z = blockIdx.z;
  const int n = dev::seg_count(a.segs);
  int rb = 0, re = rows;
  if (n > 0) {
    if (group >= n) return;
    rb = dev::seg_begin(a.segs, group);
    re = dev::seg_begin(a.segs, group + 1);
  } else if (group > 0) {
    return;
  }
  const uint8_t* kb;
  const uint8_t* vb;
  dev::kv_arrays(a, n > 0 ? group : 0, kb, vb);
  if (threadIdx.x < M) {
    const int m = tile * M + threadIdx.x, row = rb + m / 3, h = 3 * g + m % 3;
    int p = -1, lo = 0;
    if (row < re) {
      p = a.positions[row];
      lo = dev::key_lo(p, a.window);
    }
    t.pos[threadIdx.x] = p;
    t.lo[threadIdx.x] = lo;
    t.idx[threadIdx.x] = row * kQueryHeads + h;
    t.m[threadIdx.x] = -INFINITY;
    t.l[threadIdx.x] = 0.0f;
  }
  if (threadIdx.x == 0) span[0] = span[1] = -1;
  __syncthreads();
  if (threadIdx.x == 0) {
    int P = -1, L = 1 << 30;
    for (int i = 0; i < M; ++i)
      if (t.pos[i] >= 0) {
        P = max(P, t.pos[i]);
        L = min(L, t.lo[i]);
      }
    span[0] = L;
    span[1] = P;
  }
  // Queries, pre-scaled to log2 units.
  const float qs = a.scale * dev::kLog2e;
  for (int e = threadIdx.x; e < M * kHeadDim; e += 128) {
    const int m = e / kHeadDim, d = e % kHeadDim;
    const int row = rb + (tile * M + m) / 3;
    float x = 0.0f;
    if (row < re)
      x = a.q[static_cast<int64_t>(row * kQueryHeads + 3 * g + (tile * M + m) % 3) * kHeadDim + d] * qs;
    t.q[m * kQS + d] = __float2half_rn(x);
  }
  __syncthreads();
  const int L = span[0], P = span[1];
  if (P < 0) return;
  const int last = P / 64;
  dev::TileAcc<M> acc;
  acc.clear();
  auto chunk_pass = [&](int c) {
    for (int part = 0; part < 64 / KV; ++part) {
      const int kbase = c * 64 + part * KV;
      dev::tile_step(
          t, acc, a, kbase, [&](int kb0) { load_tile<FP8, NVFP4, KV>(t.kv, kb, a.ring_len, g, kb0, L, P); },
          [&](int kb0) { load_tile<FP8, NVFP4, KV>(t.kv, vb, a.ring_len, g, kb0, L, P); });
    }
  };
  if (a.window > 0) {
    const int first = L / 64;
    const int c = first + ((z - first % 32) % 32 + 32) % 32;
    if (c > last) return;
    chunk_pass(c);
  } else {
    if (z > last) return;
    for (int c = z; c <= last; c += E) chunk_pass(c);
  }
  dev::tile_store(t, acc, S, z, pairs, partials);
}

template <bool FP8, int M, int KV, bool NVFP4>
void launch_one(const AttnArgs& a, int rows, int tiles, int groups, int E, int S, float* pairs,
                float* partials, cudaStream_t stream) {
  launch_dependent_attn_mma(dim3(tiles * groups, kKvHeads, E), stream, attn_mma_kernel<FP8, M, KV, NVFP4>, a,
                            rows, tiles, E, S, pairs, partials);
}

}  // namespace

void launch_attn_mma(const AttnArgs& a, const AttnChoice& ch, int rows, float* pairs, float* partials,
                     cudaStream_t stream) {
  const int T = ch.tiles, G = ch.groups, E = ch.chunk_slots, S = ch.slots;
  if (a.kv_nvfp4) {
    if (ch.tile == 16)
      launch_one<false, 16, 64, true>(a, rows, T, G, E, S, pairs, partials, stream);
    else
      launch_one<false, 32, 64, true>(a, rows, T, G, E, S, pairs, partials, stream);
    return;
  }
  const int key = (a.kv_fp8 ? 4 : 0) | (ch.tile == 16 ? 2 : 0) | (ch.chunk == 32 ? 1 : 0);
  switch (key) {
    case 0:
      launch_one<false, 32, 64, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 1:
      launch_one<false, 32, 32, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 2:
      launch_one<false, 16, 64, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 3:
      launch_one<false, 16, 32, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 4:
      launch_one<true, 32, 64, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 5:
      launch_one<true, 32, 32, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    case 6:
      launch_one<true, 16, 64, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
    default:
      launch_one<true, 16, 32, false>(a, rows, T, G, E, S, pairs, partials, stream);
      break;
  }
}

}  // namespace trevik::models::inkling2
