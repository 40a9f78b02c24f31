// The fused GR read kernels and their launches, written once for a width W and low rank R (H = 4);
// each geometry's build includes this inside its own namespace, whose constants gr_builds.h
// declares.
//
// Arithmetic shared by every kernel (so that all variants and the single-token read give the
// same bits): a stream's sum of squares is built from groups of 4 values (x1 x1, then x0, x2, x3
// by fused multiply-adds) added to the thread's accumulator; warps reduce by butterfly, and the 8
// warp sums are added in warp order from 0; rs = rsqrt.approx(total / W + eps); a normed value
// is (x w) rs. A product row is walked by lanes in chunks of 8 at offsets 8 l + 256 j, each chunk
// chained by fused multiply-adds from 0 and added to the lane's sum.

#if defined(__CUDACC__)
#define TREVIK_HC_UNROLL _Pragma("unroll")
#else
#define TREVIK_HC_UNROLL
#endif

namespace detail {

constexpr float kLog2eF = 1.4426950f;
static_assert(W % 512 == 0 && R % 32 == 0 && R <= 512, "geometry");

__device__ __forceinline__ float bf16_at(const uint16_t* p, int i) {
  return __uint_as_float(static_cast<unsigned>(p[i]) << 16);
}

// Stream s's write gate 2 sigma(prev_post[s] / 4), accurate exponential.
__device__ __forceinline__ float write_gate(float p) {
  return 2.0f / (1.0f + expf(-p * 0.25f));
}

__device__ __forceinline__ float butterfly(float v) {
  for (int d = 16; d >= 1; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

// The norm of one token by one block: out[i] = (x w) rs_s for the groups of `only` (every stream
// when -1); rs lands in rs_out[s] (shared). Out may be shared or global memory.
__device__ __forceinline__ void norm_walk(const FusedGrArgs& a, float* out, float* rs_out, int only) {
  __shared__ float warp_sums[8][H];
  __shared__ float gates[H];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  if (a.fused_write && t < H) gates[t] = write_gate(a.prev_post[t]);
  __syncthreads();
  float acc[H] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 4 * t; i < K; i += 1024) {
    const int s = i / W, j = i % W;
    if (only >= 0 && s != only) continue;
    float x[4];
    for (int c = 0; c < 4; ++c) {
      x[c] = a.streams_in[i + c];
      if (a.fused_write) x[c] = fmaf(a.prev_out[j + c], gates[s], x[c]);
    }
    float sq = x[1] * x[1];
    sq = fmaf(x[0], x[0], sq);
    sq = fmaf(x[2], x[2], sq);
    sq = fmaf(x[3], x[3], sq);
    acc[s] += sq;
    for (int c = 0; c < 4; ++c) out[i + c] = x[c] * a.norm_weight[i + c];
  }
  for (int s = 0; s < H; ++s) {
    const float v = butterfly(acc[s]);
    if (lane == 0) warp_sums[warp][s] = v;
  }
  __syncthreads();
  if (t < H && (only < 0 || t == only)) {
    float total = 0.0f;
    for (int w = 0; w < 8; ++w) total += warp_sums[w][t];
    rs_out[t] = fast_rsqrt(total / static_cast<float>(W) + a.eps);
  }
  __syncthreads();
  for (int i = 4 * t; i < K; i += 1024) {
    const int s = i / W;
    if (only >= 0 && s != only) continue;
    for (int c = 0; c < 4; ++c) out[i + c] = out[i + c] * rs_out[s];
  }
  __syncthreads();
}

// The row a warp of down block b computes: a down row, an inject row, or none (-1).
__device__ __forceinline__ const uint16_t* down_row(const FusedGrArgs& a, int b, int warp, int* row,
                                                    bool* inject) {
  *inject = b == R / 8;
  if (!*inject) {
    *row = 8 * b + warp;
    return a.down + static_cast<int64_t>(*row) * K;
  }
  if (a.inject == nullptr || warp >= H) return nullptr;
  *row = warp;
  return a.inject + static_cast<int64_t>(warp) * K;
}

__device__ __forceinline__ void store_row(const FusedGrArgs& a, int row, bool inject, float sum) {
  if (inject) {
    a.post_out[row] = sum;
  } else {
    const float t = sum * 0.25f;
    a.lr_buf[row] = t / (1.0f + fast_exp2(-t * kLog2eF));
  }
}

__global__ void __launch_bounds__(kThreads) gr_down_kernel(FusedGrArgs a) {
  __shared__ float normed[K];
  __shared__ float rs[H];
  norm_walk(a, normed, rs, -1);
  if (blockIdx.x == 0 && threadIdx.x < H) a.aux_buf[threadIdx.x] = rs[threadIdx.x];
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  int row = 0;
  bool inject = false;
  const uint16_t* w = down_row(a, blockIdx.x, warp, &row, &inject);
  if (!w) return;
  float sum = 0.0f;
  for (int off = 8 * lane; off < K; off += 256) {
    float c = 0.0f;
    for (int k = 0; k < 8; ++k) c = fmaf(bf16_at(w, off + k), normed[off + k], c);
    sum += c;
  }
  sum = butterfly(sum);
  if (lane == 0) store_row(a, row, inject, sum);
}

// u of up row `row` against the low-rank vector h (shared).
__device__ __forceinline__ float up_dot(const uint16_t* up, int64_t row, const float* h, int lane) {
  const uint16_t* w = up + row * R;
  float c1 = 0.0f;
  for (int k = 0; k < 8; ++k) c1 = fmaf(bf16_at(w, 8 * lane + k), h[8 * lane + k], c1);
  if (R > 256 && 256 + 8 * lane < R) {
    float c2 = 0.0f;
    for (int k = 0; k < 8; ++k) c2 = fmaf(bf16_at(w, 256 + 8 * lane + k), h[256 + 8 * lane + k], c2);
    c1 += c2;
  }
  return butterfly(c1);
}

// Step 3 of the up kernels for one (stream, column): the gated, normed value.
__device__ __forceinline__ float gated_value(const FusedGrArgs& a, int s, int c, float u) {
  const int64_t e = static_cast<int64_t>(s) * W + c;
  float x = a.streams_in[e];
  if (a.fused_write) {
    x = fmaf(a.prev_out[c], write_gate(a.prev_post[s]), x);
    a.streams_out[e] = x;
  }
  return ((x * a.norm_weight[e]) * a.aux_buf[s]) * (1.0f / (1.0f + expf(-u)));
}

__global__ void __launch_bounds__(kThreads) gr_up_kernel(FusedGrArgs a) {
  static_assert(R <= 512, "two chunks per lane at most");
  __shared__ float h[R];
  __shared__ float v[128];
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  for (int i = t; i < R; i += kThreads) h[i] = a.lr_buf[i];
  __syncthreads();
  for (int item = warp; item < 128; item += 8) {
    const int s = item / 32, c = 32 * blockIdx.x + item % 32;
    const float u = up_dot(a.up, static_cast<int64_t>(s) * W + c, h, lane);
    if (lane == 0) v[item] = gated_value(a, s, c, u);
  }
  __syncthreads();
  if (t < 32) a.layer_in[32 * blockIdx.x + t] = (((0.0f + v[t]) + v[32 + t]) + v[64 + t] + v[96 + t]) * 0.25f;
}

__global__ void __launch_bounds__(kThreads) gr_norm_multi_kernel(GrMulti m) {
  grid_dependency_wait();
  __shared__ float rs[H];
  const FusedGrArgs& a = m.args[blockIdx.x];
  norm_walk(a, m.scratch + static_cast<int64_t>(blockIdx.x) * K, rs, -1);
  if (threadIdx.x < H) a.aux_buf[threadIdx.x] = rs[threadIdx.x];
}

__global__ void __launch_bounds__(kThreads) gr_norm_split_kernel(GrMulti m) {
  grid_dependency_wait();
  __shared__ float rs[H];
  const FusedGrArgs& a = m.args[blockIdx.x];
  const int s = blockIdx.y;
  norm_walk(a, m.scratch + static_cast<int64_t>(blockIdx.x) * K, rs, s);
  if (threadIdx.x == 0) a.aux_buf[s] = rs[s];
}

template <int MaxN>
__global__ void __launch_bounds__(kThreads) gr_down_multi_kernel(GrMulti m) {
  float* act = dynamic_smem<float>();  // n tokens x W values of the current phase
  grid_dependency_wait();
  const int n = m.tokens, lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  int row = 0;
  bool inject = false;
  const uint16_t* w = down_row(m.args[0], blockIdx.x, warp, &row, &inject);
  float sum[MaxN];
  for (int i = 0; i < MaxN; ++i) sum[i] = 0.0f;
  for (int phase = 0; phase < H; ++phase) {
    __syncthreads();
    for (int i = threadIdx.x; i < n * W; i += kThreads)
      act[i] = m.scratch[static_cast<int64_t>(i / W) * K + phase * W + i % W];
    __syncthreads();
    if (!w) continue;
    for (int off = 8 * lane; off < W; off += 256) {
      float wv[8];
      for (int k = 0; k < 8; ++k) wv[k] = bf16_at(w, phase * W + off + k);
      for (int i = 0; i < MaxN; ++i) {
        if (i >= n) break;
        float c = 0.0f;
        for (int k = 0; k < 8; ++k) c = fmaf(wv[k], act[i * W + off + k], c);
        sum[i] += c;
      }
    }
  }
  if (!w) return;
  for (int i = 0; i < MaxN; ++i) {
    if (i >= n) break;
    const float s = butterfly(sum[i]);
    if (lane == 0) store_row(m.args[i], row, inject, s);
  }
}

// The staged down product: stages of W/2 columns; the weights of the next Ahead stages are held
// in registers (the first ones fetched before the dependency wait), and each stage's activations
// arrive by asynchronous copies into one of two buffers while the previous stage is consumed.
template <int MaxN, int Ahead>
__global__ void __launch_bounds__(kThreads) gr_down_staged_deep_kernel(GrMulti m) {
  constexpr int kStage = W / 2, kStages = K / kStage, kChunks = kStage / 256, kRing = Ahead + 1;
  float* act = dynamic_smem<float>();  // two buffers of n x kStage values
  const int n = m.tokens, lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  int row = 0;
  bool inject = false;
  const uint16_t* w = down_row(m.args[0], blockIdx.x, warp, &row, &inject);
  uint4 ring[kRing][kChunks];
  auto fetch = [&](int stage, uint4* dst) {
    for (int q = 0; q < kChunks; ++q)
      dst[q] = w ? *reinterpret_cast<const uint4*>(w + stage * kStage + 256 * q + 8 * lane) : make_uint4(0, 0, 0, 0);
  };
  TREVIK_HC_UNROLL
  for (int k = 0; k < kRing && k < kStages; ++k) fetch(k, ring[k]);
  grid_dependency_wait();
  float* buf[2] = {act, act + n * kStage};
  auto issue = [&](int stage) {
    float* dst = buf[stage % 2];
    for (int i = 4 * threadIdx.x; i < n * kStage; i += 4 * kThreads)
      cp_async_16(dst + i, m.scratch + static_cast<int64_t>(i / kStage) * K + stage * kStage + i % kStage);
    cp_async_commit();
  };
  float sum[MaxN];
  for (int i = 0; i < MaxN; ++i) sum[i] = 0.0f;
  issue(0);
  TREVIK_HC_UNROLL
  for (int k = 0; k < kStages; ++k) {
    if (k + 1 < kStages) {
      issue(k + 1);
      cp_async_wait<1>();
    } else {
      cp_async_wait<0>();
    }
    __syncthreads();
    const float* cur = buf[k % 2];
    if (w) {
      for (int q = 0; q < kChunks; ++q) {
        const uint4 packed = ring[k % kRing][q];
        const uint32_t words[4] = {packed.x, packed.y, packed.z, packed.w};
        float wv[8];
        for (int e = 0; e < 4; ++e) {
          wv[2 * e] = __uint_as_float(words[e] << 16);
          wv[2 * e + 1] = __uint_as_float(words[e] & 0xffff0000u);
        }
        const int off = 256 * q + 8 * lane;
        for (int i = 0; i < MaxN; ++i) {
          if (i >= n) break;
          float c = 0.0f;
          for (int e = 0; e < 8; ++e) c = fmaf(wv[e], cur[i * kStage + off + e], c);
          sum[i] += c;
        }
      }
      if (k + kRing < kStages) fetch(k + kRing, ring[k % kRing]);
    }
    __syncthreads();
  }
  if (!w) return;
  for (int i = 0; i < MaxN; ++i) {
    if (i >= n) break;
    const float s = butterfly(sum[i]);
    if (lane == 0) store_row(m.args[i], row, inject, s);
  }
}

__global__ void __launch_bounds__(kThreads) gr_up_multi_kernel(GrMulti m) {
  __shared__ float h[8][R];
  __shared__ float v[8][64];
  grid_dependency_wait();
  const int n = m.tokens, t = threadIdx.x, lane = t & 31, warp = t >> 5;
  for (int i = t; i < n * R; i += kThreads) h[i / R][i % R] = m.args[i / R].lr_buf[i % R];
  __syncthreads();
  const FusedGrArgs& a0 = m.args[0];
  for (int item = warp; item < 64; item += 8) {
    const int s = item / 16, c = 16 * blockIdx.x + item % 16;
    const uint16_t* w = a0.up + (static_cast<int64_t>(s) * W + c) * R;
    float w1[8], w2[8];
    const bool second = R > 256 && 256 + 8 * lane < R;
    for (int k = 0; k < 8; ++k) {
      w1[k] = bf16_at(w, 8 * lane + k);
      w2[k] = second ? bf16_at(w, 256 + 8 * lane + k) : 0.0f;
    }
    float mine = 0.0f;
    for (int i = 0; i < 8; ++i) {
      if (i >= n) break;
      float c1 = 0.0f;
      for (int k = 0; k < 8; ++k) c1 = fmaf(w1[k], h[i][8 * lane + k], c1);
      if (second) {
        float c2 = 0.0f;
        for (int k = 0; k < 8; ++k) c2 = fmaf(w2[k], h[i][256 + 8 * lane + k], c2);
        c1 += c2;
      }
      const float u = butterfly(c1);
      if (lane == i) mine = u;
    }
    if (lane < n) v[lane][item] = gated_value(m.args[lane], s, c, mine);
  }
  __syncthreads();
  if (t < 16 * n) {
    const int i = t / 16, c = t % 16;
    m.args[i].layer_in[16 * blockIdx.x + c] =
        (((0.0f + v[i][c]) + v[i][16 + c]) + v[i][32 + c] + v[i][48 + c]) * 0.25f;
  }
}
}  // namespace detail

namespace gr_build {

void read_one(const FusedGrArgs& a, cudaStream_t stream) {
  using namespace detail;
  LaunchShape shape;
  shape.block = dim3(kThreads);
  shape.stream = stream;
  shape.grid = dim3(kDownBlocks);
  (void)launch(shape, gr_down_kernel, a);
  shape.grid = dim3(W / 32);
  (void)launch(shape, gr_up_kernel, a);
}

void optin(int value, int limit) {
  using namespace detail;
  for (const void* k : {reinterpret_cast<const void*>(gr_down_multi_kernel<8>),
                        reinterpret_cast<const void*>(gr_down_staged_deep_kernel<8, 3>)}) {
    const cudaError_t e = core::raise_smem_once(k, value);
    if (limit > 0 && e != cudaSuccess) {
      platform::log_error("trevik", "%s: shared-memory opt-in failed: %s", "fused_gr", cudaGetErrorString(e));
      std::abort();
    }
  }
}

void launch_norm(const GrMulti& multi, int variant, cudaStream_t stream) {
  using namespace detail;
  const int n = multi.tokens;
  if (variant == kGrPlain)
    launch_dependent(dim3(n, 1), dim3(kThreads), 0, stream, gr_norm_multi_kernel, multi);
  else
    launch_dependent(dim3(n, H), dim3(kThreads), 0, stream, gr_norm_split_kernel, multi);
}

void launch_down_up(const GrMulti& multi, int variant, int per, cudaStream_t stream, uint64_t* stamps,
                    int stamp_slot) {
  using namespace detail;
  const int n = multi.tokens;
  for (int first = 0; first < n; first += per) {
    const int size = std::min(per, n - first);
    GrMulti sub = multi;
    if (size != n) {
      for (int i = 0; i < 8; ++i) sub.args[i] = i < size ? multi.args[first + i] : FusedGrArgs{};
      sub.tokens = size;
      sub.scratch = multi.scratch + static_cast<int64_t>(first) * K;
    }
    const size_t smem = static_cast<size_t>(4) * W * size;
    if (variant == kGrStaged)
      launch_dependent(dim3(kDownBlocks), dim3(kThreads), smem, stream, gr_down_staged_deep_kernel<8, 3>, sub);
    else
      launch_dependent(dim3(kDownBlocks), dim3(kThreads), smem, stream, gr_down_multi_kernel<8>, sub);
  }
  if (stamps) gpu_stamp(stamps, stamp_slot + 1, stream);
  launch_dependent(dim3(W / 16), dim3(kThreads), 0, stream, gr_up_multi_kernel, multi);
}

}  // namespace gr_build

#undef TREVIK_HC_UNROLL
