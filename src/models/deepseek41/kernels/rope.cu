#include "models/deepseek41/kernels/rope.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/gpu/device_query.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

// All in float, as the tables are used.
void fill_freqs(float base, float s, float mix, float beta_fast, float beta_slow, int32_t context, float* out) {
  const float g = std::pow(base, -1.0f / 32.0f);
  for (int i = 0; i < kRopePairs; ++i) out[i] = std::pow(g, static_cast<float>(i));
  if (mix == 0.0f) return;
  const float pi = 3.1415927f, ln_base = std::log(base), len = static_cast<float>(context);
  const float low = std::max(0.0f, std::floor(64.0f * std::log(len / (2.0f * pi * beta_fast)) / (2.0f * ln_base)));
  const float high =
      std::min(63.0f, std::ceil(64.0f * std::log(len / (2.0f * pi * beta_slow)) / (2.0f * ln_base)));
  for (int i = 0; i < kRopePairs; ++i) {
    const float u = std::clamp((static_cast<float>(i) - low) / std::max(high - low, 0.001f), 0.0f, 1.0f);
    const float r = (1.0f - u) * mix;
    out[i] *= (1.0f - r) * s + r;
  }
}

__global__ void __launch_bounds__(32)
    rope_rows_kernel(float* rows, int stride, int group, const int32_t* pos, RopeTable table, int inverse) {
  const int64_t row = blockIdx.x;
  const int i = threadIdx.x;
  float* pair = rows + row * stride + stride - 64 + 2 * i;
  const float angle = table.inv_freq[i] * static_cast<float>(pos[row / group]);
  float s, c;
  sincosf(angle, &s, &c);
  c *= table.mscale;
  s *= table.mscale;
  if (inverse) s = -s;
  const float a = pair[0], b = pair[1];
  pair[0] = a * c - b * s;
  pair[1] = a * s + b * c;
}

}  // namespace

void rope_yarn_freqs(const RopeYarnParams& p, float* out) {
  fill_freqs(p.base, p.s, p.mix, p.beta_fast, p.beta_slow, p.context, out);
}

RopeTable make_rope_table(float base, float s, float mix, float mscale_in, float beta_fast, float beta_slow,
                          int32_t context) {
  RopeTable t{};
  fill_freqs(base, s, mix, beta_fast, beta_slow, context, t.inv_freq);
  t.mscale = mix != 0.0f ? mscale_in * (0.1f * std::log(1.0f / s) + 1.0f) : mscale_in;
  return t;
}

RopeTable yarn_rope_table(float base, float factor, float beta_fast, float beta_slow, int32_t context) {
  return make_rope_table(base, 1.0f / factor, 1.0f, 1.0f / (0.1f * std::log(factor) + 1.0f), beta_fast, beta_slow,
                         context);
}

RopeTable plain_rope_table() { return make_rope_table(10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0); }

void rope_rows(float* rows, int n_rows, int stride, int group, const int32_t* pos, const RopeTable& table,
               bool inverse, cudaStream_t stream) {
  if (stride < 64 || group < 1) throw std::invalid_argument("rope_rows: bad args");
  if (n_rows <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(n_rows));
  shape.block = dim3(32);
  shape.stream = stream;
  kernels::launch(shape, rope_rows_kernel, rows, stride, group, pos, table, inverse ? 1 : 0);
  core::check_kernel_launch("rope_rows");
}

}  // namespace trevik::models::deepseek41
