// The DFlash 2 candidate search (top16_part_kernel over parts of 4096 entries, then
// top16_rescore_kernel: merge, bitonic sort, optional exact rescoring and the rest mass) and the
// sequential selector (select_kernel).
#include <cuda_fp16.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dflash2.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kDf2HeadBlocks = 72;
constexpr int kDf2HeadWidth = 2304;

__device__ __forceinline__ float df2_cap(float x, float c) { return c > 0.0f ? c * kernels::fast_tanh(x / c) : x; }

// Larger value first; equal values, the lower key.
__device__ __forceinline__ bool df2_ahead(float av, int ak, float bv, int bk) {
  return av > bv || (av == bv && ak < bk);
}

__device__ __forceinline__ bool df2_valid(int id) { return id >= 0 && id != kDf2Invalid; }
__device__ __forceinline__ bool df2_nan(float x) { return x != x; }
__device__ __forceinline__ bool df2_finite(float x) { return fabsf(x) < INFINITY; }

__device__ __forceinline__ float df2_bf16(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }

// Block (row, part); thread t owns entries part x 4096 + t + 256 k.
__global__ void __launch_bounds__(256) top16_part_kernel(const float* logits, long long stride, int n, float softcap,
                                                         float2* cands, float2* stats) {
  kernels::grid_dependency_wait();
  __shared__ float rec_v[8][16];
  __shared__ int rec_p[8][16];
  __shared__ float warp_part[8];
  const int row = blockIdx.x, part = blockIdx.y, parts = gridDim.y;
  const int t = threadIdx.x, warp = t / 32, lane = t % 32;
  const float* src = logits + static_cast<long long>(row) * stride;
  float v[16];
  unsigned present = 0;
  for (int k = 0; k < 16; ++k) {
    const int e = part * kDf2Part + t + 256 * k;
    v[k] = e < n ? src[e] : 0.0f;
    if (e < n && !df2_nan(v[k])) present |= 1u << k;
  }
  float part_max = -INFINITY;
  if (stats) {
    float m = -INFINITY;
    for (int k = 0; k < 16; ++k)
      if (present >> k & 1u) m = fmaxf(m, df2_cap(v[k], softcap));
    for (int off = 16; off >= 1; off /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, off));
    if (lane == 0) warp_part[warp] = m;
    __syncthreads();
    for (int w = 0; w < 8; ++w) part_max = fmaxf(part_max, warp_part[w]);
    __syncthreads();
  }
  unsigned left = present;
  for (int round = 0; round < 16; ++round) {
    float bv = -INFINITY;
    int bp = kDf2Invalid;
    for (int k = 0; k < 16; ++k) {
      const int e = part * kDf2Part + t + 256 * k;
      if ((left >> k & 1u) && (bp == kDf2Invalid || df2_ahead(v[k], e, bv, bp))) {
        bv = v[k];
        bp = e;
      }
    }
    for (int off = 16; off >= 1; off /= 2) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, off);
      const int op = __shfl_xor_sync(0xffffffffu, bp, off);
      if (op != kDf2Invalid && (bp == kDf2Invalid || df2_ahead(ov, op, bv, bp))) {
        bv = ov;
        bp = op;
      }
    }
    if (bp != kDf2Invalid) {
      const int k = (bp - part * kDf2Part - t) / 256;
      if (bp - part * kDf2Part - t == 256 * k && k >= 0 && k < 16) left &= ~(1u << k);
    }
    if (lane == 0) {
      rec_v[warp][round] = bv;
      rec_p[warp][round] = bp;
    }
  }
  float sum = 0.0f;
  if (stats && df2_finite(part_max)) {
    for (int k = 0; k < 16; ++k)
      if (present >> k & 1u) sum += expf(df2_cap(v[k], softcap) - part_max);
    for (int off = 16; off >= 1; off /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, off);
  }
  if (stats && lane == 0) warp_part[warp] = sum;
  __syncthreads();
  kernels::launch_dependents();
  if (t < 128) {
    const float mv = rec_v[t / 16][t % 16];
    const int mp = rec_p[t / 16][t % 16];
    int rank = 0;
    for (int i = 0; i < 128; ++i) {
      const float ov = rec_v[i / 16][i % 16];
      const int op = rec_p[i / 16][i % 16];
      if (ov > mv || (ov == mv && (op < mp || (op == mp && i < t)))) ++rank;
    }
    if (rank < 16)
      cands[(static_cast<long long>(row) * parts + part) * 16 + rank] = make_float2(mv, __int_as_float(mp));
  }
  if (stats && t == 0) {
    float s = 0.0f;
    for (int w = 0; w < 8; ++w) s += warp_part[w];
    stats[static_cast<long long>(row) * parts + part] = make_float2(part_max, df2_finite(part_max) ? s : 0.0f);
  }
}

struct Df2HeadRef {
  const uint8_t* rows;
  bool planar;
  int n_vocab;
};

// The exact score of token `id` against the staged activation: warp-wide, lanes over blocks.
__device__ float df2_exact(const Df2HeadRef& h, const Q81* x, int id) {
  const int lane = threadIdx.x % 32;
  float acc = 0.0f;
  for (int b = lane; b < kDf2HeadBlocks; b += 32) {
    const int8_t* qw;
    float dw;
    if (h.planar) {
      qw = reinterpret_cast<const int8_t*>(h.rows) + static_cast<long long>(id) * kDf2HeadWidth + 32 * b;
      const auto* scales = reinterpret_cast<const uint16_t*>(h.rows + static_cast<long long>(h.n_vocab) * kDf2HeadWidth);
      dw = __half2float(__ushort_as_half(scales[static_cast<long long>(id) * kDf2HeadBlocks + b]));
    } else {
      const uint8_t* block = h.rows + static_cast<long long>(id) * (kDf2HeadBlocks * 34) + 34 * b;
      dw = __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(block)));
      qw = reinterpret_cast<const int8_t*>(block + 2);
    }
    int dot = 0;
    for (int e = 0; e < 32; ++e) dot += static_cast<int>(qw[e]) * static_cast<int>(x[b].qs[e]);
    acc = fmaf(dw * __half2float(__ushort_as_half(x[b].d)), static_cast<float>(dot), acc);
  }
  for (int off = 16; off >= 1; off /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, off);
  return acc;
}

// Block = row: merge the parts' candidates, sort, rescore, write 16.
__global__ void __launch_bounds__(512) top16_rescore_kernel(const float2* cands, const float2* stats, int parts,
                                                            Df2HeadRef head, const Q81* x, int n_vocab,
                                                            const int* vocab_ids, int n_list, float softcap,
                                                            int* out, float2* out_rest) {
  kernels::grid_dependency_wait();
  __shared__ float sv[1024];
  __shared__ int sid[1024];
  __shared__ float ex[64];
  __shared__ int chosen[16];
  __shared__ Q81 sx[kDf2HeadBlocks];
  __shared__ float merged[2];
  const int row = blockIdx.x, t = threadIdx.x, warp = t / 32;
  const int count = 16 * parts;
  for (int i = t; i < 1024; i += 512) {
    float v = -INFINITY;
    int id = kDf2Invalid;
    if (i < count) {
      const float2 c = cands[static_cast<long long>(row) * count + i];
      const int pos = __float_as_int(c.y);
      int token = kDf2Invalid;
      if (vocab_ids) {
        if (pos >= 0 && pos < n_list) token = vocab_ids[pos];
      } else {
        token = pos;
      }
      if (token >= 0 && token < n_vocab) {
        v = c.x;
        id = token;
      }
    }
    sv[i] = v;
    sid[i] = id;
  }
  if (head.rows)
    for (int b = t; b < kDf2HeadBlocks; b += 512) sx[b] = x[static_cast<long long>(row) * kDf2HeadBlocks + b];
  if (stats && t == 480) {  // warp 15
    float m = -INFINITY;
    for (int p = 0; p < parts; ++p) m = fmaxf(m, stats[static_cast<long long>(row) * parts + p].x);
    float s = 0.0f;
    for (int p = 0; p < parts; ++p) {
      const float2 st = stats[static_cast<long long>(row) * parts + p];
      if (df2_finite(st.x) && df2_finite(st.y)) s += st.y * expf(st.x - m);
    }
    merged[0] = m;
    merged[1] = s;
  }
  __syncthreads();
  for (int k = 2; k <= 1024; k *= 2)
    for (int j = k / 2; j >= 1; j /= 2) {
      for (int i = t; i < 1024; i += 512) {
        const int o = i ^ j;
        if (o > i) {
          const bool first = (i & k) == 0;
          const bool in_order =
              first ? !df2_ahead(sv[o], sid[o], sv[i], sid[i]) : !df2_ahead(sv[i], sid[i], sv[o], sid[o]);
          if (!in_order) {
            const float tv = sv[i];
            sv[i] = sv[o];
            sv[o] = tv;
            const int ti = sid[i];
            sid[i] = sid[o];
            sid[o] = ti;
          }
        }
      }
      __syncthreads();
    }
  int* ids_out = out + static_cast<long long>(row) * 32;
  float* scores_out = reinterpret_cast<float*>(ids_out + 16);
  if (!head.rows) {
    kernels::launch_dependents();
    if (t < 16) {
      ids_out[t] = sid[t];
      scores_out[t] = sv[t];
      chosen[t] = t;
    }
  } else {
    for (int k = 0; k < 4; ++k) {
      const int e = warp + 16 * k;
      const float s = sid[e] == kDf2Invalid ? -INFINITY : df2_exact(head, sx, sid[e]);
      if (t % 32 == 0) ex[e] = s;
    }
    __syncthreads();
    kernels::launch_dependents();
    if (t < 64) {
      int rank = 0;
      for (int i = 0; i < 64; ++i)
        if (ex[i] > ex[t] || (ex[i] == ex[t] && (sid[i] < sid[t] || (sid[i] == sid[t] && i < t)))) ++rank;
      if (rank < 16) {
        ids_out[rank] = sid[t];
        scores_out[rank] = ex[t];
        chosen[rank] = t;
      }
    }
  }
  __syncthreads();
  if (out_rest && stats && t == 0) {
    const float m = merged[0];
    float r = merged[1];
    for (int i = 0; i < 16; ++i) {
      const int e = chosen[i];
      if (sid[e] != kDf2Invalid) r -= expf(df2_cap(sv[e], softcap) - m);
    }
    out_rest[row] = make_float2(m, fmaxf(r, 0.0f));
  }
}

struct Df2Tables {
  const uint16_t* a;
  const uint16_t* b;
  const int* map;
  const uint16_t* full_a;
  const uint16_t* full_b;
};

__device__ __forceinline__ const uint16_t* df2_table_row(const Df2Tables& tb, bool second, int token) {
  if (tb.map) {
    const int r = tb.map[token];
    if (r < 0) return (second ? tb.full_b : tb.full_a) + static_cast<long long>(token) * 256;
    return (second ? tb.b : tb.a) + static_cast<long long>(r) * 256;
  }
  return (second ? tb.b : tb.a) + static_cast<long long>(token) * 256;
}


// Block = slot; the slot's steps in order.
__global__ void __launch_bounds__(512) select_kernel(const int* start_tokens, int start_stride, const int* cands,
                                                     const float2* rest, const float* q, Df2Tables tb, int n_steps,
                                                     float softcap, int* tokens_out, int tokens_stride,
                                                     float* probs_out, int probs_stride) {
  kernels::grid_dependency_wait();
  __shared__ float s[256];
  __shared__ float score[16];
  __shared__ int prev_token;
  const int slot = blockIdx.x, t = threadIdx.x, warp = t / 32, lane = t % 32;
  if (t == 0) prev_token = start_tokens[static_cast<long long>(slot) * start_stride];
  __syncthreads();
  for (int step = 0; step < n_steps; ++step) {
    const long long row = static_cast<long long>(slot) * n_steps + step;
    const int prev = prev_token;
    if (t < 256) s[t] = df2_valid(prev) ? q[row * 256 + t] * df2_bf16(df2_table_row(tb, false, prev)[t]) : 0.0f;
    __syncthreads();
    const int* crow = cands + row * 32;
    {
      const int id = crow[warp];
      float bil = 0.0f;
      if (df2_valid(id)) {
        const uint16_t* b = df2_table_row(tb, true, id);
        for (int k = 8 * lane; k < 8 * lane + 8; ++k) bil = fmaf(s[k], df2_bf16(b[k]), bil);
        for (int off = 16; off >= 1; off /= 2) bil += __shfl_xor_sync(0xffffffffu, bil, off);
      }
      if (lane == 0) score[warp] = bil + __int_as_float(crow[16 + warp]);
    }
    __syncthreads();
    if (warp == 0) {
      const int my_id = lane < 16 ? crow[lane] : kDf2Invalid;
      const float my_score = lane < 16 ? score[lane] : -INFINITY;
      float bv = my_score;
      int bid = my_id;
      for (int off = 16; off >= 1; off /= 2) {
        const float ov = __shfl_xor_sync(0xffffffffu, bv, off);
        const int oid = __shfl_xor_sync(0xffffffffu, bid, off);
        if (df2_ahead(ov, oid, bv, bid)) {
          bv = ov;
          bid = oid;
        }
      }
      const float best = df2_cap(bv, softcap);
      float m = best, rest_mass = 0.0f;
      if (rest) {
        const float2 r = rest[row];
        if (df2_finite(r.x) && r.y > 0.0f) {
          m = fmaxf(best, r.x);
          rest_mass = r.y * expf(r.x - m);
        }
      }
      float term = lane < 16 && df2_valid(my_id) ? expf(df2_cap(my_score, softcap) - m) : 0.0f;
      for (int off = 16; off >= 1; off /= 2) term += __shfl_xor_sync(0xffffffffu, term, off);
      if (lane == 0) {
        const float z = rest_mass + term;
        tokens_out[static_cast<long long>(slot) * tokens_stride + step] = bid;
        probs_out[static_cast<long long>(slot) * probs_stride + step] = df2_valid(bid) ? expf(best - m) / z : 0.0f;
        prev_token = bid;
      }
    }
    __syncthreads();
  }
  kernels::launch_dependents();
}

void df2_finish(const char* operation, cudaStream_t stream) {
  if (stream == nullptr) cudaDeviceSynchronize();
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dflash2 ") + operation + ": " + cudaGetErrorString(e));
}

}  // namespace

void top16(const float* logits, const void* head_rows, bool planar, const Q81* x, int n_rows, int n_vocab,
           long long logit_stride, float softcap, void* scratch, int* out_cands, float2* out_rest,
           cudaStream_t stream, const int* vocab_ids, int n_list) {
  if (n_rows <= 0) return;
  const long long n = vocab_ids ? n_list : n_vocab;
  const long long parts = (n + kDf2Part - 1) / kDf2Part;
  if (parts > kDf2MaxParts) throw std::runtime_error("inkling2 dflash2 top16: vocabulary exceeds 64 * 4096");
  if (parts <= 0) return;
  auto* cands = static_cast<float2*>(scratch);
  float2* stats = out_rest ? cands + static_cast<long long>(n_rows) * parts * 16 : nullptr;
  kernels::launch_dependent(dim3(n_rows, static_cast<unsigned>(parts)), dim3(256), 0, stream, top16_part_kernel,
                            logits, logit_stride, static_cast<int>(n), softcap, cands, stats);
  const Df2HeadRef head{static_cast<const uint8_t*>(head_rows), planar, n_vocab};
  kernels::launch_dependent(dim3(n_rows), dim3(512), 0, stream, top16_rescore_kernel,
                            static_cast<const float2*>(cands), static_cast<const float2*>(stats),
                            static_cast<int>(parts), head, x, n_vocab, vocab_ids, n_list, softcap, out_cands,
                            out_rest);
  df2_finish("top16", stream);
}

void select(const int* start_tokens, int start_stride, const int* cands, const float2* rest, const float* q,
            const uint16_t* tab_a, const uint16_t* tab_b, int n_slots, int n_steps, float softcap,
            int* tokens_out, int tokens_stride, float* probs_out, int probs_stride, cudaStream_t stream,
            const int* vocab_map, const uint16_t* full_a, const uint16_t* full_b) {
  if (n_slots <= 0 || n_steps <= 0) return;
  const Df2Tables tb{tab_a, tab_b, vocab_map, full_a, full_b};
  kernels::launch_dependent(dim3(n_slots), dim3(512), 0, stream, select_kernel, start_tokens, start_stride, cands,
                            rest, q, tb, n_steps, softcap, tokens_out, tokens_stride, probs_out, probs_stride);
  df2_finish("select", stream);
}

}  // namespace trevik::models::inkling2
