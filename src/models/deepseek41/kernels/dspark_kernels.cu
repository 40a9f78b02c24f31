#include "models/deepseek41/kernels/dspark_kernels.h"

#include <stdexcept>

#include "platform/gpu/device_query.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::deepseek41 {
namespace {

using kernels::Q81Block;

constexpr int kMxfp4Bytes = 17;
constexpr int kStagedBytes = 48;  // one staged q8_1 block

__host__ __device__ __forceinline__ uint32_t mul_hi(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
}

__host__ __device__ __forceinline__ uint32_t draw_hash(uint64_t counter, uint64_t seed) {
  const uint32_t A = 0x9E3779B9u, B = 0xBB67AE85u;
  uint32_t x = static_cast<uint32_t>(counter), q = static_cast<uint32_t>(counter >> 32);
  uint32_t y = static_cast<uint32_t>(seed), p = static_cast<uint32_t>(seed >> 32);
  for (uint32_t r = 1; r <= 9; ++r) {
    const uint32_t nx = mul_hi(B, y) ^ q ^ (r - 1);
    const uint32_t ny = mul_hi(A, x) ^ p ^ 1u;
    const uint32_t nq = B * y;
    const uint32_t np = A * x;
    x = nx;
    y = ny;
    q = nq;
    p = np;
  }
  return mul_hi(B, y) ^ q;
}

__global__ void __launch_bounds__(256)
    k_block_inputs(const int* meta_src, int n_meta, const float4* anchor_row, const float4* mask_rows, int width4,
                   int* meta_dst, float4* streams, float4* rows) {
  if (blockIdx.x == 0 && blockIdx.y == 0)
    for (int i = threadIdx.x; i < n_meta; i += 256) meta_dst[i] = meta_src[i];
  const int j = blockIdx.x * 256 + threadIdx.x;
  const int64_t r = blockIdx.y;
  if (j >= width4) return;
  for (int s = 0; s < 4; ++s) {
    const float4 v = r == 0 ? anchor_row[j] : mask_rows[(4 * (r - 1) + s) * width4 + j];
    streams[(r * 4 + s) * width4 + j] = v;
    if (s == 0) rows[r * width4 + j] = v;
  }
}

__global__ void __launch_bounds__(64) k_commit_rows(const uint4* src, int src_ring, uint4* dst0, uint4* dst1,
                                                    uint4* dst2, int dst_ring, long long first) {
  const long long p = first + blockIdx.x;
  const int stage = blockIdx.y;
  const int64_t srow = static_cast<int64_t>(stage) * src_ring + p % src_ring;
  uint4* dst = stage == 0 ? dst0 : stage == 1 ? dst1 : dst2;
  dst[(p % dst_ring) * 64 + threadIdx.x] = src[srow * 64 + threadIdx.x];
}

__device__ __forceinline__ float sum256(float v, float* shared) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if ((threadIdx.x & 31) == 0) shared[threadIdx.x >> 5] = v;
  __syncthreads();
  float t = 0.0f;
  for (int k = 0; k < 8; ++k) t += shared[k];
  return t;
}

__global__ void __launch_bounds__(256)
    k_conf(const float* w, const float* hidden, const float* markov, int n, float* out) {
  __shared__ float shared[8];
  float acc = 0.0f;
  for (int i = threadIdx.x; i < n; i += 256) acc = fmaf(w[i], hidden[i], acc);
  acc = fmaf(w[n + threadIdx.x], markov[threadIdx.x], acc);
  const float total = sum256(acc, shared);
  if (threadIdx.x == 0) out[0] = 1.0f / (1.0f + expf(-total));
}

__global__ void __launch_bounds__(1024) k_fill_positions(int* dst, long long first, int n) {
  for (int t = threadIdx.x; t < n; t += 1024) dst[t] = static_cast<int>(first + t);
}

__global__ void __launch_bounds__(256) k_hc_mean(const float* streams, int width, float* dst, int dst_stride) {
  const int j = blockIdx.x * 256 + threadIdx.x;
  const int64_t r = blockIdx.y;
  if (j >= width) return;
  const float* s = streams + r * 4 * width + j;
  dst[r * dst_stride + j] = 0.25f * (((s[0] + s[width]) + s[2 * width]) + s[3 * width]);
}

__global__ void __launch_bounds__(512)
    k_kv_rope(const float* x, const float* norm_w, const int* positions, float eps, const float* inv_freq,
              float* out_f32, __half* ring, int ring_rows) {
  __shared__ float partial[16];
  __shared__ float y_s[512];
  const int64_t row = blockIdx.x;
  const int t = threadIdx.x;
  const float v = x[row * 512 + t];
  float ss = v * v;
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if ((t & 31) == 0) partial[t >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 16; ++k) total += partial[k];
  const float inv = 1.0f / sqrtf(eps + total / 512.0f);
  float y = v * inv * norm_w[t];
  y_s[t] = y;
  __syncthreads();
  const int pos = positions[row];
  if (t >= 448) {
    const int i = (t - 448) / 2;
    const float a = y_s[448 + 2 * i], b = y_s[449 + 2 * i];
    float s, c;
    sincosf(static_cast<float>(pos) * inv_freq[i], &s, &c);
    y = (t & 1) ? a * s + b * c : a * c - b * s;
  }
  if (out_f32) out_f32[row * 512 + t] = y;
  if (ring) {
    int slot = pos % ring_rows;
    if (slot < 0) slot += ring_rows;
    ring[static_cast<int64_t>(slot) * 512 + t] = __float2half_rn(y);
  }
}

__device__ __forceinline__ float bf16f(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }

__global__ void __launch_bounds__(256)
    k_markov_bias(const unsigned short* w2, const float* vec, const float* logits, int vocab, float* out) {
  __shared__ float v[256];
  v[threadIdx.x] = vec[threadIdx.x];
  __syncthreads();
  const int64_t row = (static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x) / 32;
  const int lane = threadIdx.x & 31;
  if (row >= vocab) return;
  const unsigned short* w = w2 + row * 256 + 8 * lane;
  float s = 0.0f;
  for (int i = 0; i < 8; ++i) s = fmaf(bf16f(w[i]), v[8 * lane + i], s);
  for (int o = 16; o > 0; o >>= 1) s += __shfl_xor_sync(0xffffffffu, s, o);
  if (lane == 0) out[row] = s + logits[row];
}

__global__ void __launch_bounds__(256) k_markov_gather(const unsigned short* w1, const int* token, float* out) {
  out[threadIdx.x] = bf16f(w1[static_cast<int64_t>(token[0]) * 256 + threadIdx.x]);
}

__global__ void __launch_bounds__(256)
    k_combine(const float* routed, const float* weights, const float* shared, int k, int width, float* out) {
  const int j = blockIdx.x * 256 + threadIdx.x;
  const int64_t r = blockIdx.y;
  if (j >= width) return;
  float s = 0.0f;
  for (int e = 0; e < k; ++e) s = fmaf(weights[r * k + e], routed[(r * k + e) * width + j], s);
  out[r * width + j] = shared[r * width + j] + s;
}

// Copies a token's q8_1 row into shared memory, one staged block (48 bytes) per 32 values.
__device__ __forceinline__ void stage_row(const Q81Block* x, int blocks, unsigned char* smem) {
  for (int b = threadIdx.x; b < blocks; b += blockDim.x)
    *reinterpret_cast<Q81Block*>(smem + b * kStagedBytes) = x[b];
  __syncthreads();
}

// One MXFP4 block against its staged q8_1 block, added to acc as the shared unit dot adds its
// two units (values 0..7 and 16..23, then 8..15 and 24..31): each unit's integer dot under the
// one scale product, unit 0 first. The scale product is formed once for both.
__device__ __forceinline__ float mxfp4_block(const uint8_t* blk, const Q81Block* x, float acc) {
  using namespace kernels::block_dot_detail;
  const float f = q8d(x) * mxfp4_scale(ld8(blk));
  for (int u = 0; u < 2; ++u) {
    int dot = 0;
    for (int w = 0; w < 2; ++w) {
      const uint32_t q = ld32_bytes(blk + 1 + 8 * u + 4 * w);
      dot = dp4a(fp4_values(q & 0x0f0f0f0fu), q8w(x, 2 * u + w), dot);
      dot = dp4a(fp4_values((q >> 4) & 0x0f0f0f0fu), q8w(x, 4 + 2 * u + w), dot);
    }
    acc = __fmaf_rn(f, static_cast<float>(dot), acc);
  }
  return acc;
}

// This lane's part of one MXFP4 row against the staged row: lane l takes blocks l, l + 32, ...
// (at most N).
template <int N>
__device__ __forceinline__ float mxfp4_lane(const uint8_t* w, int blocks, const unsigned char* smem) {
  const int lane = threadIdx.x & 31;
  float acc = 0.0f;
  for (int k = 0; k < N; ++k) {
    const int b = lane + 32 * k;
    if (b >= blocks) break;
    acc = mxfp4_block(w + static_cast<int64_t>(b) * kMxfp4Bytes,
                      reinterpret_cast<const Q81Block*>(smem + b * kStagedBytes), acc);
  }
  return acc;
}

// The warp sums of four rows' lane parts, each added up in the pairs of a butterfly over the
// offsets 16, 8, 4, 2, 1 (the bits of a butterfly of its own), in one reduce-scatter: at 16 and 8
// a lane keeps half of its sums and hands the other half over, then the one left is summed whole.
// Six shuffles for the four rows in place of twenty; row i's sum ends on lanes 8i .. 8i + 7.
__device__ __forceinline__ float warp_sums4(const float (&v)[4]) {
  const bool up16 = (threadIdx.x & 16) != 0, up8 = (threadIdx.x & 8) != 0;
  const float a = (up16 ? v[2] : v[0]) + __shfl_xor_sync(0xffffffffu, up16 ? v[0] : v[2], 16);
  const float b = (up16 ? v[3] : v[1]) + __shfl_xor_sync(0xffffffffu, up16 ? v[1] : v[3], 16);
  float s = (up8 ? b : a) + __shfl_xor_sync(0xffffffffu, up8 ? a : b, 8);
  for (int o = 4; o > 0; o >>= 1) s += __shfl_xor_sync(0xffffffffu, s, o);
  return s;
}

template <int N>
__global__ void __launch_bounds__(256)
    k_gate_up(const uint8_t* w_gate, const uint8_t* w_up, int n_in, int n_ff, const Q81Block* x, const int* ids,
              int n_used, float clamp, const int* active_rows, float* out) {
  __shared__ float gu[2][16];
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  const int64_t gy = blockIdx.y;
  const int t = static_cast<int>(gy / n_used);
  if (active_rows && t >= active_rows[0]) return;
  const int blocks = n_in / 32;
  stage_row(x + static_cast<int64_t>(t) * blocks, blocks, smem);
  const int64_t expert = ids[gy];
  const int warp = threadIdx.x >> 5;
  const bool up = warp >= 4;
  const uint8_t* w = up ? w_up : w_gate;
  float part[4];
  for (int i = 0; i < 4; ++i) {
    const int64_t row = static_cast<int64_t>(blockIdx.x) * 16 + (warp & 3) * 4 + i;
    part[i] = mxfp4_lane<N>(w + (expert * n_ff + row) * blocks * kMxfp4Bytes, blocks, smem);
  }
  const float v = warp_sums4(part);
  if ((threadIdx.x & 7) == 0) gu[up ? 1 : 0][(warp & 3) * 4 + ((threadIdx.x & 31) >> 3)] = v;
  __syncthreads();
  if (threadIdx.x < 16) {
    const float g = fminf(gu[0][threadIdx.x], clamp);
    const float u = fminf(fmaxf(gu[1][threadIdx.x], -clamp), clamp);
    out[gy * n_ff + static_cast<int64_t>(blockIdx.x) * 16 + threadIdx.x] = u * g / (1.0f + expf(-g));
  }
}

template <int N>
__global__ void __launch_bounds__(256)
    k_down(const uint8_t* w, int n_in, int n_out, const Q81Block* x, const int* ids, int n_used,
           const int* active_rows, float* out) {
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  const int64_t gy = blockIdx.y;
  const int t = static_cast<int>(gy / n_used);
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  if (active_rows && t >= active_rows[0]) {
    if (threadIdx.x < 32) out[gy * n_out + static_cast<int64_t>(blockIdx.x) * 32 + threadIdx.x] = 0.0f;
    return;
  }
  const int blocks = n_in / 32;
  stage_row(x + gy * blocks, blocks, smem);
  const int64_t expert = ids[gy];
  float part[4];
  for (int i = 0; i < 4; ++i) {
    const int64_t row = static_cast<int64_t>(blockIdx.x) * 32 + warp + 8 * i;
    part[i] = mxfp4_lane<N>(w + (expert * n_out + row) * blocks * kMxfp4Bytes, blocks, smem);
  }
  const float v = warp_sums4(part);
  if ((lane & 7) == 0) out[gy * n_out + static_cast<int64_t>(blockIdx.x) * 32 + warp + 8 * (lane >> 3)] = v;
}

// Candidate order: the larger value first, on a tie the smaller index.
__device__ __forceinline__ bool before(float av, int ai, float bv, int bi) {
  return av > bv || (av == bv && ai < bi);
}

__device__ __forceinline__ void warp_first(float& v, int& i) {
  for (int o = 16; o > 0; o >>= 1) {
    const float ov = __shfl_xor_sync(0xffffffffu, v, o);
    const int oi = __shfl_xor_sync(0xffffffffu, i, o);
    if (before(ov, oi, v, i)) {
      v = ov;
      i = oi;
    }
  }
}

__device__ __forceinline__ int sample_k(const DsparkDrawMeta* meta, int vocab) {
  int k = meta && meta->top_k >= 1 && meta->top_k <= 64 ? meta->top_k : 64;
  k = k < vocab ? k : vocab;
  return k < 1 ? 1 : k;
}

constexpr float kNegInf = -__builtin_huge_valf();

__global__ void __launch_bounds__(128)
    k_dspark_sample_part(const float* logits, int vocab, const DsparkDrawMeta* meta, int2* parts) {
  __shared__ float lv[4][64];
  __shared__ int li[4][64];
  const int k = sample_k(meta, vocab);
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int64_t base = static_cast<int64_t>(blockIdx.x) * 4096 + warp * 1024;
  float vals[32];
  for (int j = 0; j < 32; ++j) {
    const int64_t idx = base + lane + 32 * j;
    vals[j] = idx < vocab ? logits[idx] : kNegInf;
  }
  // Each warp's k best, pass by pass: the first item after the previous pick in the order.
  float pv = __builtin_huge_valf();
  int pi = -1;
  for (int s = 0; s < k; ++s) {
    float bv = kNegInf;
    int bi = 2147483647;
    for (int j = 0; j < 32; ++j) {
      const int idx = static_cast<int>(base + lane + 32 * j);
      if (before(pv, pi, vals[j], idx) && before(vals[j], idx, bv, bi)) {
        bv = vals[j];
        bi = idx;
      }
    }
    warp_first(bv, bi);
    if (bi >= vocab) {
      bv = kNegInf;
      bi = vocab;
    }
    if (lane == 0) {
      lv[warp][s] = bv;
      li[warp][s] = bi;
    }
    pv = bv;
    pi = bi;
  }
  __syncthreads();
  if (warp != 0) return;
  int head[4] = {0, 0, 0, 0};
  for (int s = 0; s < k; ++s) {
    float bv = kNegInf;
    int bi = 2147483647, bw = 0;
    for (int w = 0; w < 4; ++w) {
      if (head[w] >= k) continue;
      const float v = lv[w][head[w]];
      const int i = li[w][head[w]];
      if (before(v, i, bv, bi)) {
        bv = v;
        bi = i;
        bw = w;
      }
    }
    ++head[bw];
    if (lane == 0) parts[static_cast<int64_t>(blockIdx.x) * 64 + s] = make_int2(bi, __float_as_int(bv));
  }
}

__global__ void __launch_bounds__(32)
    k_dspark_sample_merge(const int2* parts, int n_parts, int vocab, const DsparkDrawMeta* meta, int draw_row,
                          int* token, int* cand_ids, float* cand_probs) {
  __shared__ int2 lists[64 * 64];
  __shared__ int heads[64];
  __shared__ int cid[64];
  __shared__ float cl[64];
  const int k = sample_k(meta, vocab);
  const int lane = threadIdx.x;
  for (int e = lane; e < n_parts * k; e += 32) lists[(e / k) * 64 + e % k] = parts[(e / k) * 64 + e % k];
  for (int p = lane; p < 64; p += 32) heads[p] = 0;
  __syncwarp();
  int m = 0;
  for (int s = 0; s < k; ++s) {
    float bv = kNegInf;
    int bi = 2147483647;
    for (int p = lane; p < n_parts; p += 32) {
      if (heads[p] >= k) continue;
      const int2 c = lists[p * 64 + heads[p]];
      const float v = __int_as_float(c.y);
      if (before(v, c.x, bv, bi)) {
        bv = v;
        bi = c.x;
      }
    }
    warp_first(bv, bi);
    if (bi >= vocab) break;
    // The list that holds the pick advances (its head is the pick).
    for (int p = lane; p < n_parts; p += 32)
      if (heads[p] < k && lists[p * 64 + heads[p]].x == bi) ++heads[p];
    __syncwarp();
    if (lane == 0) {
      cid[m] = bi;
      cl[m] = bv;
    }
    ++m;
    __syncwarp();
  }
  if (lane != 0) return;
  if (m == 0) {
    m = 1;
    cid[0] = 0;
    cl[0] = 0.0f;
  }
  double prob[64];
  const float temperature = meta ? meta->temperature : 0.0f;
  if (temperature <= 0.0f) {
    for (int j = 0; j < 64; ++j) {
      cand_ids[j] = j == 0 ? cid[0] : -1;
      cand_probs[j] = j == 0 ? 1.0f : 0.0f;
    }
    *token = cid[0];
    return;
  }
  if (meta->top_p < 1.0f && m >= 2) {
    double sum = 0.0;
    for (int j = 0; j < m; ++j) sum += exp(static_cast<double>(cl[j]) - cl[0]);
    int mp = m;
    double run = 0.0;
    for (int j = 0; j < m; ++j) {
      run += exp(static_cast<double>(cl[j]) - cl[0]) / sum;
      if (run >= meta->top_p) {
        mp = j + 1;
        break;
      }
    }
    const int keep = mp > meta->min_keep ? mp : meta->min_keep;
    m = m < (keep > 1 ? keep : 1) ? m : (keep > 1 ? keep : 1);
  }
  if (meta->min_p > 0.0f && m >= 2) {
    const float floor_l = cl[0] + logf(meta->min_p);
    for (int j = 1; j < m; ++j)
      if (cl[j] < floor_l) {
        m = j;
        break;
      }
  }
  const float inv_t = 1.0f / temperature;
  float l[64];
  for (int j = 0; j < m; ++j) l[j] = inv_t != 1.0f ? cl[j] * inv_t : cl[j];
  double sum = 0.0;
  for (int j = 0; j < m; ++j) sum += exp(static_cast<double>(l[j]) - l[0]);
  for (int j = 0; j < m; ++j) prob[j] = sum > 0.0 ? exp(static_cast<double>(l[j]) - l[0]) / sum : (j == 0 ? 1.0 : 0.0);
  for (int j = 0; j < 64; ++j) {
    cand_ids[j] = j < m ? cid[j] : -1;
    cand_probs[j] = j < m ? static_cast<float>(prob[j]) : 0.0f;
  }
  const uint32_t h = draw_hash(static_cast<uint64_t>(meta->counter_base + draw_row + 1), meta->seed);
  const double u = static_cast<double>(h >> 8) * (1.0 / 16777216.0);
  int pick = cid[m - 1];
  double run = 0.0;
  for (int j = 0; j < m; ++j) {
    run += prob[j];
    if (run > u) {
      pick = cid[j];
      break;
    }
  }
  *token = pick;
}

kernels::LaunchShape shape(dim3 grid, dim3 block, cudaStream_t stream, size_t smem = 0) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  s.smem = smem;
  return s;
}

unsigned ceil_div(int64_t a, int64_t b) { return static_cast<unsigned>((a + b - 1) / b); }

int instance_of(int n_in) { return n_in / 32 <= 96 ? 3 : n_in / 32 <= 160 ? 5 : 6; }

}  // namespace

uint32_t dspark_draw_hash(uint64_t counter, uint64_t seed) { return draw_hash(counter, seed); }

void dspark_block_inputs(const int* meta_src, int n_meta, const float* anchor_row, const float* mask_rows, int width,
                         int rows_n, int* meta_dst, float* streams, float* rows, cudaStream_t stream) {
  if (width % 4 != 0 || width <= 0 || rows_n <= 0) throw std::invalid_argument("dspark_block_inputs: shape");
  kernels::launch(shape(dim3(ceil_div(width / 4, 256), rows_n), dim3(256), stream), k_block_inputs, meta_src, n_meta,
                  reinterpret_cast<const float4*>(anchor_row), reinterpret_cast<const float4*>(mask_rows), width / 4,
                  meta_dst, reinterpret_cast<float4*>(streams), reinterpret_cast<float4*>(rows));
  core::check_kernel_launch("dspark_block_inputs");
}

void dspark_commit_rows(const void* src, int src_ring, void* dst0, void* dst1, void* dst2, int dst_ring, int64_t first,
                        int count, cudaStream_t stream) {
  if (count <= 0) return;
  kernels::launch(shape(dim3(count, 3), dim3(64), stream), k_commit_rows, static_cast<const uint4*>(src), src_ring,
                  static_cast<uint4*>(dst0), static_cast<uint4*>(dst1), static_cast<uint4*>(dst2), dst_ring,
                  static_cast<long long>(first));
  core::check_kernel_launch("dspark_commit_rows");
}

void dspark_conf(const float* w, const float* hidden, const float* markov, int n, float* out, cudaStream_t stream) {
  kernels::launch(shape(dim3(1), dim3(256), stream), k_conf, w, hidden, markov, n, out);
  core::check_kernel_launch("dspark_conf");
}

void dspark_fill_positions(int* dst, int64_t first, int n, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(shape(dim3(1), dim3(1024), stream), k_fill_positions, dst, static_cast<long long>(first), n);
  core::check_kernel_launch("dspark_fill_positions");
}

void dspark_hc_mean(const float* streams, int rows, int width, float* dst, int dst_stride, cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  kernels::launch(shape(dim3(ceil_div(width, 256), rows), dim3(256), stream), k_hc_mean, streams, width, dst,
                  dst_stride);
  core::check_kernel_launch("dspark_hc_mean");
}

void dspark_kv_rope(const float* x, const float* norm_w, const int* positions, int rows, float eps,
                    const float* inv_freq, float* out_f32, __half* ring, int ring_rows, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch(shape(dim3(rows), dim3(512), stream), k_kv_rope, x, norm_w, positions, eps, inv_freq, out_f32, ring,
                  ring_rows);
  core::check_kernel_launch("dspark_kv_rope");
}

void dspark_markov_bias(const uint16_t* w2, const float* vec, const float* logits, int vocab, float* out,
                        cudaStream_t stream) {
  kernels::launch(shape(dim3(ceil_div(32LL * vocab, 256)), dim3(256), stream), k_markov_bias, w2, vec, logits, vocab,
                  out);
  core::check_kernel_launch("dspark_markov_bias");
}

void dspark_markov_gather(const uint16_t* w1, const int* token, float* out, cudaStream_t stream) {
  kernels::launch(shape(dim3(1), dim3(256), stream), k_markov_gather, w1, token, out);
  core::check_kernel_launch("dspark_markov_gather");
}

void dspark_moe_combine(const float* routed, const float* weights, const float* shared, int rows, int k, int width,
                        float* out, cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  kernels::launch(shape(dim3(ceil_div(width, 256), rows), dim3(256), stream), k_combine, routed, weights, shared, k,
                  width, out);
  core::check_kernel_launch("dspark_moe_combine");
}

void dspark_moe_gate_up(const uint8_t* w_gate, const uint8_t* w_up, int n_in, int n_ff, const kernels::Q81Block* x,
                        const int* ids, int rows, int n_used, float clamp, const int* active_rows, float* out,
                        cudaStream_t stream) {
  if (n_in <= 0 || n_in % 32 != 0 || n_in > 6144 || n_ff <= 0 || n_ff % 16 != 0)
    throw std::invalid_argument("dspark_moe_gate_up: shape");
  if (rows <= 0 || n_used <= 0) return;
  const auto s = shape(dim3(n_ff / 16, rows * n_used), dim3(256), stream, static_cast<size_t>(n_in / 32) * kStagedBytes);
  switch (instance_of(n_in)) {
    case 3: kernels::launch(s, k_gate_up<3>, w_gate, w_up, n_in, n_ff, x, ids, n_used, clamp, active_rows, out); break;
    case 5: kernels::launch(s, k_gate_up<5>, w_gate, w_up, n_in, n_ff, x, ids, n_used, clamp, active_rows, out); break;
    default: kernels::launch(s, k_gate_up<6>, w_gate, w_up, n_in, n_ff, x, ids, n_used, clamp, active_rows, out); break;
  }
  core::check_kernel_launch("dspark_moe_gate_up");
}

void dspark_moe_down(const uint8_t* w, int n_in, int n_out, const kernels::Q81Block* x, const int* ids, int rows,
                     int n_used, const int* active_rows, float* out, cudaStream_t stream) {
  if (n_in <= 0 || n_in % 32 != 0 || n_in > 6144 || n_out <= 0 || n_out % 32 != 0)
    throw std::invalid_argument("dspark_moe_down: shape");
  if (rows <= 0 || n_used <= 0) return;
  const auto s = shape(dim3(n_out / 32, rows * n_used), dim3(256), stream, static_cast<size_t>(n_in / 32) * kStagedBytes);
  switch (instance_of(n_in)) {
    case 3: kernels::launch(s, k_down<3>, w, n_in, n_out, x, ids, n_used, active_rows, out); break;
    case 5: kernels::launch(s, k_down<5>, w, n_in, n_out, x, ids, n_used, active_rows, out); break;
    default: kernels::launch(s, k_down<6>, w, n_in, n_out, x, ids, n_used, active_rows, out); break;
  }
  core::check_kernel_launch("dspark_moe_down");
}

void dspark_sample_row(const float* logits, int vocab, const DsparkDrawMeta* meta, int draw_row, int* token,
                       int* cand_ids, float* cand_probs, int2* parts, cudaStream_t stream) {
  if (vocab <= 0) throw std::invalid_argument("dspark_sample_row: empty vocab");
  const int n_parts = static_cast<int>((static_cast<int64_t>(vocab) + 4095) / 4096);
  if (n_parts > 64) throw std::invalid_argument("dspark_sample_row: vocab exceeds 262144");
  kernels::launch(shape(dim3(n_parts), dim3(128), stream), k_dspark_sample_part, logits, vocab, meta, parts);
  kernels::launch(shape(dim3(1), dim3(32), stream), k_dspark_sample_merge, static_cast<const int2*>(parts), n_parts,
                  vocab, meta, draw_row, token, cand_ids, cand_probs);
  core::check_kernel_launch("dspark_sample_row");
}

}  // namespace trevik::models::deepseek41
