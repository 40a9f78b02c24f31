#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels/qsa/qsa_norm.h"
#include "kernels/qsa/qsa_spans.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

template <int N>
__global__ void norm(const float* x, const float* weight, float* out, int width, float eps) {
  __shared__ float sums[N / 32];
  const int t = threadIdx.x, lane = t & 31;
  const int64_t row = static_cast<int64_t>(blockIdx.x) * width;
  float s = 0.0f;
  for (int c = t; c < width; c += N) s = fmaf(x[row + c], x[row + c], s);
  for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(0xffffffffu, s, bit);
  if (lane == 0) sums[t >> 5] = s;
  __syncthreads();
  __shared__ float inv;
  if (t < 32) {
    float total = lane < N / 32 ? sums[lane] : 0.0f;
    for (int bit = 16; bit >= 1; bit >>= 1) total += __shfl_xor_sync(0xffffffffu, total, bit);
    if (t == 0) inv = rsqrtf(__fdividef(total, static_cast<float>(width)) + eps);
  }
  __syncthreads();
  for (int c = t; c < width; c += N) out[row + c] = (x[row + c] * inv) * weight[c];
}

__global__ void gate(const float* x, const float* gate_src, float* out, int rows, int width) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<int64_t>(rows) * width) return;
  const int64_t r = i / width, c = i % width;
  const float g = gate_src[r * 2 * width + width + c];
  out[i] = x[i] * __fdividef(1.0f, 1.0f + exp2f(-g * 1.4426950408889634f));
}

void check_dims(int width, int rows) {
  if (width < 1 || rows < 1 || static_cast<int64_t>(rows) * width > INT32_MAX)
    throw std::invalid_argument("native QSA requires positive bounded dimensions");
}

// x and out of n floats, the side input of m floats.
void check_spans(const float* x, const float* side, float* out, int64_t n, int64_t m, cudaStream_t stream) {
  const QsaSpan sx{x, static_cast<uint64_t>(n) * 4}, ss{side, static_cast<uint64_t>(m) * 4},
      so{out, static_cast<uint64_t>(n) * 4};
  if (!stream || !qsa_span_ok(sx) || !qsa_span_ok(ss) || !qsa_span_ok(so) || qsa_spans_overlap(sx, ss) ||
      qsa_spans_overlap(so, ss) || (x != out && qsa_spans_overlap(sx, so)))
    throw std::invalid_argument(
        "native QSA requires a stream, aligned spans, and disjoint buffers or exact input/output alias");
}

void check_launch() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("native QSA launch: ") + cudaGetErrorString(e));
}

}  // namespace

void native_qsa_norm(const float* x, const float* weight, float* out, int width, int rows, float eps,
                     cudaStream_t stream) {
  check_dims(width, rows);
  if (!std::isfinite(eps) || eps < 0)
    throw std::invalid_argument("native QSA requires finite nonnegative epsilon");
  check_spans(x, weight, out, static_cast<int64_t>(rows) * width, width, stream);
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.stream = stream;
  if (width >= 1024) {
    s.block = dim3(1024);
    launch(s, norm<1024>, x, weight, out, width, eps);
  } else {
    s.block = dim3(256);
    launch(s, norm<256>, x, weight, out, width, eps);
  }
  check_launch();
}

void native_qsa_gate(const float* x, const float* gate_src, float* out, int rows, int width,
                     cudaStream_t stream) {
  check_dims(width, rows);
  const int64_t n = static_cast<int64_t>(rows) * width;
  check_spans(x, gate_src, out, n, 2 * n, stream);
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, gate, x, gate_src, out, rows, width);
  check_launch();
}

}  // namespace trevik::kernels
