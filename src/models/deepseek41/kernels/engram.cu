#include "models/deepseek41/kernels/engram.h"

#include <cmath>
#include <stdexcept>

#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

__device__ __forceinline__ float block_sum8(float v, float* shared) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if ((threadIdx.x & 31) == 0) shared[threadIdx.x >> 5] = v;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += shared[k];
  __syncthreads();
  return total;
}

__global__ void __launch_bounds__(256)
    engram_kernel(const float* x, const float* gate_w, const float* extra, int n_embd, float eps, float* h) {
  __shared__ float shared[8];
  (void)extra;
  const int64_t t = blockIdx.x / 4;
  const int s = static_cast<int>(blockIdx.x % 4);
  const float* v = x + t * 5 * n_embd;
  const float* k = v + static_cast<int64_t>(1 + s) * n_embd;
  float* hs = h + (t * 4 + s) * n_embd;
  float sh = 0.0f, sk = 0.0f;
  for (int i = threadIdx.x; i < n_embd; i += 256) {
    sh = fmaf(hs[i], hs[i], sh);
    sk = fmaf(k[i], k[i], sk);
  }
  const float n = static_cast<float>(n_embd);
  const float rh = rsqrtf(block_sum8(sh, shared) / n + eps);
  const float rk = rsqrtf(block_sum8(sk, shared) / n + eps);
  float dot = 0.0f;
  for (int i = threadIdx.x; i < n_embd; i += 256) dot = fmaf((hs[i] * rh) * gate_w[i], k[i] * rk, dot);
  const float logit = block_sum8(dot, shared) / sqrtf(n);
  const float g = 1.0f / (1.0f + expf(-logit));
  for (int i = threadIdx.x; i < n_embd; i += 256) hs[i] = fmaf(g, v[i], hs[i]);
}

}  // namespace

void Engram::hash_ids(int layer, const int32_t* tokens, int n, int64_t pos, const int32_t* hist, int32_t* out) const {
  const int64_t N = ngram, H = heads;
  if (n <= 0 || N < 2 || H < 1 || layer < 0 || !tokens || !out) return;
  if ((N - 1) * H > 2147483647LL) return;
  const uint64_t L = static_cast<uint64_t>(layer);
  if (multipliers.size() < (L + 1) * N || vocab_sizes.size() < (L + 1) * (N - 1) * H ||
      offsets.size() < (L + 1) * (N - 1) * H)
    return;
  const uint64_t* mult = multipliers.data() + L * N;
  const uint64_t* vocab = vocab_sizes.data() + L * (N - 1) * H;
  const int64_t* offs = offsets.data() + L * (N - 1) * H;
  auto map = [&](int64_t v) -> int64_t {
    return v >= 0 && v < static_cast<int64_t>(token_map.size()) ? token_map[static_cast<size_t>(v)] : -1;
  };
  const int64_t P = pad_token >= 0 && pad_token < static_cast<int64_t>(token_map.size()) ? map(pad_token) : 0;
  int64_t fixed[16];
  std::vector<int64_t> wide;
  int64_t* g = fixed;
  if (N > 16) {
    wide.resize(static_cast<size_t>(N));
    g = wide.data();
  }
  for (int64_t t = 0; t < n; ++t) {
    g[0] = map(tokens[t]);
    bool bad = g[0] < 0;
    if (bad) g[0] = P;
    for (int64_t j = 1; j < N; ++j) {
      int64_t id = -1;
      if (pos + t - j >= 0) {
        if (t - j >= 0) id = map(tokens[t - j]);
        else id = hist ? map(hist[N - 1 + t - j]) : -1;
      }
      if (bad || id < 0) {
        bad = true;
        g[j] = P;
      } else {
        g[j] = id;
      }
    }
    uint64_t hash = static_cast<uint64_t>(g[0]) * mult[0];
    int32_t* o = out + t * (N - 1) * H;
    for (int64_t k = 1; k < N; ++k) {
      hash ^= static_cast<uint64_t>(g[k]) * mult[k];
      for (int64_t hh = 0; hh < H; ++hh) {
        const uint64_t v = vocab[(k - 1) * H + hh];
        const uint64_t r = v ? hash % v : 0;
        o[(k - 1) * H + hh] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(offs[(k - 1) * H + hh]) + r));
      }
    }
  }
}

void engram_apply(const float* x, const float* gate_w, const float* extra, int n, const EngramShape& shape, float* h,
                  cudaStream_t stream) {
  if (shape.n_embd <= 0 || shape.n_embd % 4 != 0) throw std::invalid_argument("deepseek41 engram_apply: n_embd");
  if (n <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(4 * n);
  s.block = dim3(256);
  s.stream = stream;
  kernels::launch(s, engram_kernel, x, gate_w, extra, shape.n_embd, shape.eps, h);
  if (!stream) cudaStreamSynchronize(nullptr);
}

}  // namespace trevik::models::deepseek41
