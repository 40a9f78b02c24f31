// The ernie55 rotary tables and the HCA query norm and rotation, key norm and rotation, and the
// inverse rotation of attention outputs.
#include <cmath>
#include <stdexcept>

#include "models/ernie55/kernels/rope_device.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

__global__ void __launch_bounds__(32)
    hca_q_norm_rope_kernel(float* q, const int32_t* pos, int heads, int head_dim, float eps, RopeTable table) {
  const int64_t t = blockIdx.y;
  q_norm_rope_warp(q + (t * heads + blockIdx.x) * head_dim, head_dim, eps, table, pos[t]);
}

__global__ void __launch_bounds__(256)
    hca_kv_norm_rope_kernel(const float* kv, const float* norm_w, const int32_t* pos, int head_dim, float eps,
                            RopeTable table, float* out) {
  float* s = kernels::dynamic_smem<float>();
  const int64_t t = blockIdx.x;
  kv_norm_rope_block(kv + t * head_dim, norm_w, head_dim, eps, table, pos[t], s);
  for (int i = threadIdx.x; i < head_dim; i += 256) out[t * head_dim + i] = s[i];
}

__global__ void __launch_bounds__(32)
    hca_inv_rope_kernel(float* x, const int32_t* pos, int heads, int head_dim, RopeTable table) {
  const int64_t t = blockIdx.y;
  float* tail = x + (t * heads + blockIdx.x) * head_dim + head_dim - 64;
  rotate_pair(tail[2 * threadIdx.x], tail[2 * threadIdx.x + 1], table, threadIdx.x, pos[t], true);
}

kernels::LaunchShape shape(dim3 grid, int threads, size_t smem, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.smem = smem;
  s.stream = stream;
  return s;
}

}  // namespace

RopeTable fill_rope_table(float base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                          float beta_slow, int orig_ctx) {
  RopeTable t;
  float low = 0.0f, high = 0.0f;
  if (ext_factor != 0.0f) {
    const float two_ln_base = 2.0f * std::log(base);
    const float ctx = static_cast<float>(orig_ctx);
    low = std::fmax(0.0f, std::floor(64.0f * std::log(ctx / ((beta_fast + beta_fast) * 3.1415927f)) / two_ln_base));
    high = std::fmin(63.0f, std::ceil(64.0f * std::log(ctx / ((beta_slow + beta_slow) * 3.1415927f)) / two_ln_base));
  }
  const float a = std::pow(base, -0.03125f);
  float e = 1.0f;
  for (int i = 0; i < 32; ++i) {
    if (i > 0) e = e * a;
    float theta = e * freq_scale;
    if (ext_factor != 0.0f) {
      const float y = (static_cast<float>(i) - low) / std::fmax(high - low, 0.001f);
      const float ramp = (1.0f - std::fmin(std::fmax(y, 0.0f), 1.0f)) * ext_factor;
      theta = (e * freq_scale) * (1.0f - ramp) + e * ramp;
    }
    t.theta[i] = theta;
  }
  t.mscale = attn_factor;
  if (ext_factor != 0.0f) t.mscale = (0.1f * std::log(1.0f / freq_scale) + 1.0f) * attn_factor;
  return t;
}

RopeTable rope_table_plain(float base) {
  return fill_rope_table(base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0);
}

RopeTable rope_table_yarn(float base, float factor, float beta_fast, float beta_slow, int orig_ctx) {
  const float fs = 1.0f / factor;
  const float af = 1.0f / (0.1f * std::log(1.0f / fs) + 1.0f);
  return fill_rope_table(base, fs, 1.0f, af, beta_fast, beta_slow, orig_ctx);
}

void hca_q_norm_rope(float* q, const int32_t* pos, int rows, int heads, int head_dim, float eps,
                     const RopeTable& table, cudaStream_t stream) {
  if (rows <= 0 || heads <= 0) return;
  if (head_dim < 64) throw std::invalid_argument("ernie55 hca_q_norm_rope: head_dim");
  (void)kernels::launch(shape(dim3(heads, rows), 32, 0, stream), hca_q_norm_rope_kernel, q, pos, heads, head_dim,
                        eps, table);
}

void hca_kv_norm_rope(const float* kv, const float* norm_w, const int32_t* pos, int rows, int head_dim, float eps,
                      const RopeTable& table, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  if (head_dim < 64) throw std::invalid_argument("ernie55 hca_kv_norm_rope: head_dim");
  (void)kernels::launch(shape(dim3(rows), 256, (head_dim + 16) * sizeof(float), stream), hca_kv_norm_rope_kernel,
                        kv, norm_w, pos, head_dim, eps, table, out);
}

void hca_inv_rope(float* x, const int32_t* pos, int rows, int heads, int head_dim, const RopeTable& table,
                  cudaStream_t stream) {
  if (rows <= 0 || heads <= 0) return;
  if (head_dim < 64) throw std::invalid_argument("ernie55 hca_inv_rope: head_dim");
  (void)kernels::launch(shape(dim3(heads, rows), 32, 0, stream), hca_inv_rope_kernel, x, pos, heads, head_dim,
                        table);
}

}  // namespace trevik::models::ernie55
