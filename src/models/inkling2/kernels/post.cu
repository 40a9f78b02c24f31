// The post-attention block of a decode window (convolution, residual, ring update, block-output
// mix and feed-forward norm in one pass) and the prompt path's convolution.
#include <stdexcept>

#include "models/inkling2/kernels/attn_device.cuh"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/mix_device.cuh"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

// conv = (w3 x(t) + w2 x(t-1) + w1 x(t-2) + w0 x(t-3), summed from 0 in that order, + x(t)) / sqrt 5.
__device__ __forceinline__ float conv4(const float* w, const float (&x)[4]) {
  float s = 0.0f;
  for (int k = 0; k < 4; ++k) s = fmaf(w[3 - k], x[k], s);
  return (s + x[0]) * 0.44721359549995793f;
}

__global__ void __launch_bounds__(768) post_attn_kernel(const __grid_constant__ PostAttn a) {
  __shared__ float table[24 * 12];
  __shared__ float tot[12];
  const int r = blockIdx.x, t = threadIdx.x;
  const int p = a.positions[r];
  const int n = dev::seg_count(a.segs);
  const int seg = dev::row_segment(a.segs, r);
  const int first = n > 0 ? dev::seg_begin(a.segs, seg) : 0;
  float* ring = n > 0 ? static_cast<float*>(a.segs.entry[seg][4]) : a.ring;
  float w[3][4], q[3], nw[3] = {0.0f, 0.0f, 0.0f}, hist[3][4], st[6][3] = {}, in[3];
  const int fc = a.finished_count;
  for (int k = 0; k < 3; ++k) {
    const int c = t + 768 * k;
    for (int j = 0; j < 4; ++j) w[k][j] = a.conv_weight[c * 4 + j];
    q[k] = a.query[c];
    if (!a.raw_out) nw[k] = a.norm_weight[c];
    for (int d = 1; d <= 3; ++d)
      hist[k][d] = (r - d < first && p - d >= 0) ? ring[((p - d) % 19) * kHidden + c] : 0.0f;
    for (int i = 0; i < fc; ++i) st[i][k] = a.finished[i][static_cast<int64_t>(r) * kHidden + c];
    in[k] = a.block_input[static_cast<int64_t>(r) * kHidden + c];
  }
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  float y[3];
  for (int k = 0; k < 3; ++k) {
    const int c = t + 768 * k;
    float x[4];
    x[0] = a.attn_out[static_cast<int64_t>(r) * kHidden + c];
    for (int d = 1; d <= 3; ++d)
      x[d] = r - d >= first ? a.attn_out[static_cast<int64_t>(r - d) * kHidden + c] : hist[k][d];
    const float conv = conv4(w[k], x);
    y[k] = a.input_is_state ? conv : conv + in[k];
    a.block_out[static_cast<int64_t>(r) * kHidden + c] = y[k];
    ring[(p % 19) * kHidden + c] = x[0];
  }
  int count = fc;
  for (int k = 0; k < 3; ++k) {
    if (a.input_is_state) st[fc][k] = in[k];
    st[fc + (a.input_is_state ? 1 : 0)][k] = y[k];
  }
  count += a.input_is_state ? 2 : 1;
  float mix[3];
  dev::mix768(st, count, q, table, tot, mix);
  if (a.raw_out) {
    for (int k = 0; k < 3; ++k) a.raw_out[static_cast<int64_t>(r) * kHidden + t + 768 * k] = mix[k];
    return;
  }
  float o[3];
  dev::rms_norm768(mix, nw, a.eps, table, tot, o);
  for (int k = 0; k < 3; ++k) {
    const int c = t + 768 * k;
    if (a.f32_out) a.f32_out[static_cast<int64_t>(r) * kHidden + c] = o[k];
    dev::store16(a.out16, a.out16_bf16 != 0, r, c, o[k]);
  }
}

// Block x: 768 columns (4 per thread), block y: 32 rows; reads the ring only.
__global__ void __launch_bounds__(192)
    post_conv_kernel(const float* x, const int32_t* positions, const float* w, const float* ring,
                     const float* residual, int rows, float* out) {
  const int c0 = blockIdx.x * 768 + 4 * threadIdx.x;
  const int rb = static_cast<int>(blockIdx.y) * 32;
  for (int r = rb; r < min(rows, rb + 32); ++r) {
    const int p = positions[r];
    for (int e = 0; e < 4; ++e) {
      const int c = c0 + e;
      float v[4];
      v[0] = x[static_cast<int64_t>(r) * kHidden + c];
      for (int d = 1; d <= 3; ++d)
        v[d] = r - d >= 0 ? x[static_cast<int64_t>(r - d) * kHidden + c]
                          : (p - d >= 0 ? ring[((p - d) % 19) * kHidden + c] : 0.0f);
      float o = conv4(w + c * 4, v);
      if (residual) o += residual[static_cast<int64_t>(r) * kHidden + c];
      out[static_cast<int64_t>(r) * kHidden + c] = o;
    }
  }
}

}  // namespace

void post_attn(const PostAttn& p, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > kWindowRows) throw std::runtime_error("inkling2 post_attn: more rows than a batch window");
  if (p.finished_count < 0 || p.finished_count + (p.input_is_state ? 2 : 1) > 6)
    throw std::runtime_error("inkling2 post_attn: blocks");
  if (!p.raw_out && !p.out16) throw std::runtime_error("inkling2 post_attn: no output row");
  kernels::launch_dependent(dim3(rows), dim3(768), 0, stream, post_attn_kernel, p);
  check_launch("post_attn");
}

void post_conv(const float* x, const int32_t* positions, const float* conv_weight, float* ring,
               const float* residual, int rows, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(3, (rows + 31) / 32);
  shape.block = dim3(192);
  shape.stream = stream;
  kernels::launch(shape, post_conv_kernel, x, positions, conv_weight, static_cast<const float*>(ring),
                  residual, rows, out);
  check_launch("post_conv");
  ring_store(x, kHidden, 0, kHidden, positions, rows, ring, stream);
  check_launch("post_conv/ring");
}

}  // namespace trevik::models::inkling2
