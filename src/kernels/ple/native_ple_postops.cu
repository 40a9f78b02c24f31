// The native PLE post-ops, one instance per width (2048 and 2560).
#include <cuda_fp16.h>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/ple/native_ple_postops.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

constexpr float kEps = 1e-6f;
constexpr float kPostScale = 0.25f;

__device__ __forceinline__ float sigmoid(float z) { return 1.f / (1.f + exp2f(-z * 1.442695f)); }
__device__ __forceinline__ float silu(float z) { return z / (1.f + exp2f(-z * 1.442695f)); }

// Block sum of per-thread partials (1024 threads): butterfly per warp, then over the warps' sums.
__device__ __forceinline__ float block_sum(float v, float* red) {
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  for (int o = 16; o >= 1; o /= 2) v += __shfl_xor_sync(0xffffffffu, v, o);
  __syncthreads();
  if (lane == 0) red[warp] = v;
  __syncthreads();
  float t = lane < static_cast<int>(blockDim.x >> 5) ? red[lane] : 0.f;
  for (int o = 16; o >= 1; o /= 2) t += __shfl_xor_sync(0xffffffffu, t, o);
  return t;
}

// rsqrt(mean of squares + eps) of a row of N values held in `row`.
template <int N>
__device__ __forceinline__ float row_rms(const float* row, float* red) {
  float s = 0.f;
  for (int i = threadIdx.x; i < N; i += blockDim.x) s = fmaf(row[i], row[i], s);
  return rsqrtf(block_sum(s, red) / static_cast<float>(N) + kEps);
}

// The gate of one stream from its two normalized rows: threads 0-511 take i, i + 512, ...
template <int N>
__device__ __forceinline__ float stream_gate(const float* a, const float* b, float* red) {
  float d = 0.f;
  if (threadIdx.x < 512)
    for (int i = threadIdx.x; i < N; i += 512) d = __fadd_rn(d, __fmul_rn(a[i], b[i]));
  const float x = (1.f / sqrtf(static_cast<float>(N))) * block_sum(d, red);
  const float g = (x > 0.f ? 1.f : x < 0.f ? -1.f : 0.f) * sqrtf(fmaxf(fabsf(x), 1e-6f));
  return sigmoid(g);
}

// Block (s, t): the hidden write, both norms, the gate, the gated value and its norm.
template <int N>
__global__ void __launch_bounds__(1024)
    ple_win_rows_kernel(float* hidden, const float* prev_out, const float* prev_post, const float* keys,
                        const float* values, PleWeights w, float* gated, float* normed) {
  __shared__ float kn[N], qn[N], red[32];
  const int s = blockIdx.x, t = blockIdx.y;
  constexpr int C = 4 * N;
  float* h = hidden + static_cast<long long>(t) * C + s * N;
  const float* key = keys + static_cast<long long>(t) * C + s * N;
  const float mix = 2.f * sigmoid(kPostScale * prev_post[4 * t + s]);
  for (int i = threadIdx.x; i < N; i += blockDim.x) {
    h[i] = fmaf(prev_out[static_cast<long long>(t) * N + i], mix, h[i]);
    kn[i] = key[i];
    qn[i] = h[i];
  }
  __syncthreads();
  const float rk = row_rms<N>(kn, red);
  const float rq = row_rms<N>(qn, red);
  for (int i = threadIdx.x; i < N; i += blockDim.x) {
    kn[i] = (rk * kn[i]) * w.norm_key[s * N + i];
    qn[i] = (rq * qn[i]) * w.norm_query[s * N + i];
  }
  __syncthreads();
  const float gate = stream_gate<N>(kn, qn, red);
  float* gd = gated + static_cast<long long>(t) * C + s * N;
  for (int i = threadIdx.x; i < N; i += blockDim.x) kn[i] = gd[i] = values[static_cast<long long>(t) * N + i] * gate;
  __syncthreads();
  const float rg = row_rms<N>(kn, red);
  float* nd = normed + static_cast<long long>(t) * C + s * N;
  for (int i = threadIdx.x; i < N; i += blockDim.x) nd[i] = (rg * kn[i]) * w.norm_conv[s * N + i];
}

__device__ __forceinline__ float conv_acc(float u9, float u6, float u3, float u0, const float (&wt)[4]) {
  return __fadd_rn(__fadd_rn(__fadd_rn(__fmul_rn(u9, wt[0]), __fmul_rn(u6, wt[1])), __fmul_rn(u3, wt[2])),
                   __fmul_rn(u0, wt[3]));
}

// One channel over rows first .. first + m - 1 (history and snapshots of that run).
template <int N>
__device__ void conv_rows(int c, int first, int m, float* hidden, const float* gated, const float* normed,
                          const uint16_t* conv, float* history, float* snapshots) {
  constexpr int C = 4 * N;
  float hist[9], wt[4];
  for (int j = 0; j < 9; ++j) hist[j] = history[9 * c + j];
  for (int k = 0; k < 4; ++k) wt[k] = __half2float(__ushort_as_half(conv[4 * c + k]));
  auto u = [&](int t, int back) {  // the normed value `back` rows before row t of the run
    return t < back ? hist[t + 9 - back] : normed[static_cast<long long>(first + t - back) * C + c];
  };
  for (int t = 0; t < m; ++t) {
    const long long at = static_cast<long long>(first + t) * C + c;
    const float acc = conv_acc(u(t, 9), u(t, 6), u(t, 3), normed[at], wt);
    hidden[at] = hidden[at] + (gated[at] + silu(acc));
    float* snap = snapshots + static_cast<long long>(first + t) * 9 * C + 9 * c;
    for (int j = 0; j < 9; ++j) snap[j] = u(t + 1, 9 - j);
  }
  for (int j = 0; j < 9; ++j) history[9 * c + j] = u(m, 9 - j);
}

template <int N>
__global__ void __launch_bounds__(128) ple_win_conv_kernel(float* hidden, const float* gated, const float* normed,
                                                           const uint16_t* conv, float* history, float* snapshots,
                                                           int T) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  conv_rows<N>(c, 0, T, hidden, gated, normed, conv, history, snapshots);
}

template <int N>
__global__ void __launch_bounds__(128) ple_win_conv_seg_kernel(float* hidden, const float* gated, const float* normed,
                                                               const uint16_t* conv, float* history, float* snapshots,
                                                               const SegRow* segments) {
  const SegRow seg = segments[blockIdx.y];
  if (seg.pos != 0) return;
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const long long r0 = seg.first_row;
  // The segment's rows, history and snapshots, as one sequence of its own.
  conv_rows<N>(c, static_cast<int>(r0), seg.rows, hidden, gated, normed, conv, history + r0 * 9 * 4 * N, snapshots);
}

// ---- single token ------------------------------------------------------------------------

// Block s: (RMS x row s) x weight row s. The one-token entry's own row norm.
template <int N>
__global__ void __launch_bounds__(1024) rows_norm_kernel(const float* x, const float* weight, float* out) {
  __shared__ float row[N], red[32];
  const int s = blockIdx.x;
  for (int i = threadIdx.x; i < N; i += blockDim.x) row[i] = x[s * N + i];
  __syncthreads();
  const float r = row_rms<N>(row, red);
  for (int i = threadIdx.x; i < N; i += blockDim.x) out[s * N + i] = (r * row[i]) * weight[s * N + i];
}

template <int N>
__global__ void __launch_bounds__(512) gate_kernel(const float* key_norm, const float* query_norm, float* gates) {
  __shared__ float red[32];
  const int s = blockIdx.x;
  const float g = stream_gate<N>(key_norm + s * N, query_norm + s * N, red);
  if (threadIdx.x == 0) gates[s] = g;
}

template <int N>
__global__ void broadcast_kernel(const float* value, const float* gates, float* gated) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  gated[i] = value[i % N] * gates[i / N];
}

template <int N>
__global__ void conv_residual_kernel(const float* history, const float* gated_norm, const uint16_t* conv,
                                     const float* hidden, const float* gated, float* conv_out, float* result) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  float wt[4];
  for (int k = 0; k < 4; ++k) wt[k] = __half2float(__ushort_as_half(conv[4 * c + k]));
  const float v = silu(conv_acc(history[9 * c], history[9 * c + 3], history[9 * c + 6], gated_norm[c], wt));
  conv_out[c] = v;
  result[c] = hidden[c] + (gated[c] + v);
}

template <int N>
void single(const float* key, const float* hidden, const float* value, const float* history, const PleWeights& w,
            float* key_norm, float* query_norm, float* gates, float* gated, float* gated_norm, float* conv,
            float* result, cudaStream_t stream);

// ---- batch entry --------------------------------------------------------------------------

template <int N>
__global__ void __launch_bounds__(1024)
    gate_norm_kernel(const float* keys, const float* hidden, PleWeights w, float* gates) {
  __shared__ float kn[N], qn[N], red[32];
  const int r = blockIdx.x, s = r % 4;
  for (int i = threadIdx.x; i < N; i += blockDim.x) {
    kn[i] = keys[static_cast<long long>(r) * N + i];
    qn[i] = hidden[static_cast<long long>(r) * N + i];
  }
  __syncthreads();
  const float rk = row_rms<N>(kn, red), rq = row_rms<N>(qn, red);
  for (int i = threadIdx.x; i < N; i += blockDim.x) {
    kn[i] = (rk * kn[i]) * w.norm_key[s * N + i];
    qn[i] = (rq * qn[i]) * w.norm_query[s * N + i];
  }
  __syncthreads();
  const float g = stream_gate<N>(kn, qn, red);
  if (threadIdx.x == 0) gates[r] = g;
}

template <int N>
__global__ void __launch_bounds__(1024)
    rms_gated_kernel(const float* values, const float* gates, PleWeights w, float* normed) {
  __shared__ float y[N], red[32];
  const int r = blockIdx.x, t = r / 4, s = r % 4;
  for (int i = threadIdx.x; i < N; i += blockDim.x) y[i] = values[static_cast<long long>(t) * N + i] * gates[r];
  __syncthreads();
  const float rg = row_rms<N>(y, red);
  for (int i = threadIdx.x; i < N; i += blockDim.x) normed[static_cast<long long>(r) * N + i] = (rg * y[i]) * w.norm_conv[s * N + i];
}

template <int N>
__global__ void conv_residual_batch_kernel(const float* history, const float* normed, const uint16_t* conv,
                                           float* hidden, const float* values, const float* gates, int T) {
  constexpr int C = 4 * N;
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<long long>(T) * C) return;
  const int t = static_cast<int>(i / C), c = static_cast<int>(i % C);
  float wt[4];
  for (int k = 0; k < 4; ++k) wt[k] = __half2float(__ushort_as_half(conv[4 * c + k]));
  auto u = [&](int back) {
    return t < back ? history[9 * c + t + 9 - back] : normed[static_cast<long long>(t - back) * C + c];
  };
  const float acc = conv_acc(u(9), u(6), u(3), normed[i], wt);
  const float g = values[static_cast<long long>(t) * N + c % N] * gates[4 * t + c / N];
  hidden[i] = hidden[i] + (g + silu(acc));
}

template <int N>
__global__ void history_batch_kernel(float* history, const float* normed, int T) {
  constexpr int C = 4 * N;
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  float next[9];
  for (int j = 0; j < 9; ++j)
    next[j] = T + j < 9 ? history[9 * c + T + j] : normed[static_cast<long long>(T + j - 9) * C + c];
  for (int j = 0; j < 9; ++j) history[9 * c + j] = next[j];
}

template <int N>
void batch(const float* keys, float* hidden, const float* values, float* history, const PleWeights& w, float* normed,
           float* gates, int T, cudaStream_t stream) {
  constexpr int C = 4 * N;
  LaunchShape rows;
  rows.grid = dim3(static_cast<unsigned>(4 * T));
  rows.block = dim3(1024);
  rows.stream = stream;
  launch(rows, &gate_norm_kernel<N>, keys, static_cast<const float*>(hidden), w, gates);
  launch(rows, &rms_gated_kernel<N>, values, static_cast<const float*>(gates), w, normed);
  LaunchShape each;
  each.grid = dim3(static_cast<unsigned>(T * C / 256));
  each.block = dim3(256);
  each.stream = stream;
  launch(each, &conv_residual_batch_kernel<N>, static_cast<const float*>(history), static_cast<const float*>(normed),
         w.conv, hidden, values, static_cast<const float*>(gates), T);
  each.grid = dim3(C / 256);
  launch(each, &history_batch_kernel<N>, history, static_cast<const float*>(normed), T);
}

template <int N>
void window(const PleWindowArgs& a, const PleWeights& w, cudaStream_t stream) {
  constexpr int C = 4 * N;
  const int T = a.count;
  float* gated = a.scratch;
  float* normed = a.scratch + static_cast<long long>(T) * C;
  LaunchShape rows;
  rows.grid = dim3(4, static_cast<unsigned>(T));
  rows.block = dim3(1024);
  rows.stream = stream;
  launch(rows, &ple_win_rows_kernel<N>, a.hidden, a.prev_out, a.prev_post, a.keys, a.values, w, gated, normed);
  LaunchShape conv;
  conv.block = dim3(128);
  conv.stream = stream;
  if (a.segments == nullptr) {
    conv.grid = dim3(C / 128);
    launch(conv, &ple_win_conv_kernel<N>, a.hidden, static_cast<const float*>(gated), static_cast<const float*>(normed),
           w.conv, a.history, a.snapshots, T);
  } else {
    conv.grid = dim3(C / 128, static_cast<unsigned>(T));
    launch(conv, &ple_win_conv_seg_kernel<N>, a.hidden, static_cast<const float*>(gated),
           static_cast<const float*>(normed), w.conv, a.history, a.snapshots, a.segments);
  }
}

template <int N>
void single(const float* key, const float* hidden, const float* value, const float* history, const PleWeights& w,
            float* key_norm, float* query_norm, float* gates, float* gated, float* gated_norm, float* conv,
            float* result, cudaStream_t stream) {
  constexpr int C = 4 * N;
  LaunchShape rows;
  rows.grid = dim3(4);
  rows.block = dim3(1024);
  rows.stream = stream;
  launch(rows, &rows_norm_kernel<N>, key, w.norm_key, key_norm);
  launch(rows, &rows_norm_kernel<N>, hidden, w.norm_query, query_norm);
  LaunchShape gate = rows;
  gate.block = dim3(512);
  launch(gate, &gate_kernel<N>, static_cast<const float*>(key_norm), static_cast<const float*>(query_norm), gates);
  LaunchShape each;
  each.grid = dim3(C / 256);
  each.block = dim3(256);
  each.stream = stream;
  launch(each, &broadcast_kernel<N>, value, static_cast<const float*>(gates), gated);
  native_ple_postops_check();
  launch(rows, &rows_norm_kernel<N>, static_cast<const float*>(gated), w.norm_conv, gated_norm);
  launch(each, &conv_residual_kernel<N>, history, static_cast<const float*>(gated_norm), w.conv, hidden,
         static_cast<const float*>(gated), conv, result);
}

struct Span {
  const void* p;
  size_t bytes;
  size_t align;
};
bool overlaps(const Span& a, const Span& b) {
  const auto x = reinterpret_cast<uintptr_t>(a.p), y = reinterpret_cast<uintptr_t>(b.p);
  return x < y + b.bytes && y < x + a.bytes;
}

}  // namespace

void native_ple_postops(int n, const float* key, const float* hidden, const float* value, const float* history,
                        const PleWeights& w, float* key_norm, float* query_norm, float* gates, float* gated,
                        float* gated_norm, float* conv, float* result, cudaStream_t stream) {
  if (stream == nullptr) throw std::invalid_argument("native PLE postops require an explicit stream");
  const size_t C = 4 * static_cast<size_t>(n == 2560 ? 2560 : 2048), f = sizeof(float);
  const Span in[] = {{key, C * f, 4},          {hidden, C * f, 4},       {w.norm_key, C * f, 4},
                     {w.norm_query, C * f, 4}, {w.norm_conv, C * f, 4}, {value, C / 4 * f, 4},
                     {history, 9 * C * f, 4},  {w.conv, 8 * C, 2}};
  const Span out[] = {{key_norm, C * f, 4}, {query_norm, C * f, 4}, {gated, C * f, 4}, {gated_norm, C * f, 4},
                      {conv, C * f, 4},     {result, C * f, 4},     {gates, 4 * f, 4}};
  for (const Span* group : {in, out}) {
    const size_t count = group == in ? std::size(in) : std::size(out);
    for (size_t i = 0; i < count; ++i) {
      const auto at = reinterpret_cast<uintptr_t>(group[i].p);
      if (at == 0 || at % group[i].align != 0 || at + group[i].bytes < at)
        throw std::invalid_argument("native PLE postops require nonnull aligned bounded spans");
    }
  }
  for (const Span& o : out)
    for (const Span& i : in)
      if (overlaps(o, i) && !(o.p == result && i.p == hidden))
        throw std::invalid_argument("native PLE postops output overlaps an input or weight");
  for (size_t a = 0; a < std::size(out); ++a)
    for (size_t b = a + 1; b < std::size(out); ++b)
      if (overlaps(out[a], out[b]) && !(out[a].p == query_norm && out[b].p == gated_norm))
        throw std::invalid_argument("native PLE postops writable spans overlap");
  if (n == 2560)
    single<2560>(key, hidden, value, history, w, key_norm, query_norm, gates, gated, gated_norm, conv, result, stream);
  else
    single<2048>(key, hidden, value, history, w, key_norm, query_norm, gates, gated, gated_norm, conv, result, stream);
  native_ple_postops_check();
}

void native_ple_postops_check() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("native PLE postops launch: ") + cudaGetErrorString(e));
}

void native_ple_postops_batch(int n, const float* keys, float* hidden, const float* values, float* history,
                              const PleWeights& w, float* normed, float* gates, int T, cudaStream_t stream) {
  if (stream == nullptr || T <= 0 || !keys || !hidden || !values || !history || !normed || !gates || !w.norm_key ||
      !w.norm_query || !w.norm_conv || !w.conv)
    throw std::invalid_argument("native PLE postops batch: null input or empty batch");
  if (n == 2560)
    batch<2560>(keys, hidden, values, history, w, normed, gates, T, stream);
  else
    batch<2048>(keys, hidden, values, history, w, normed, gates, T, stream);
  native_ple_postops_check();
}

void native_ple_window(int n, const PleWindowArgs& a, const PleWeights& w, cudaStream_t stream) {
  if (stream == nullptr || a.count <= 0 || !a.hidden || !a.prev_out || !a.prev_post || !a.keys || !a.values ||
      !a.history || !a.snapshots || !a.scratch || !w.norm_key || !w.norm_query || !w.norm_conv || !w.conv)
    throw std::invalid_argument("native PLE window: null input or empty window");
  if (n == 2560)
    window<2560>(a, w, stream);
  else
    window<2048>(a, w, stream);
  native_ple_postops_check();
}

}  // namespace trevik::kernels
