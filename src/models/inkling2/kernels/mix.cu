// The block-output mixes: mix_norm_kernel (decode window, with the L2 warming block) and
// attnres_mix_kernel (prompt path).
#include <stdexcept>

#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/mix_device.cuh"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

// The warming block: ring rows of the coming convolutions and the key/value window of the next
// attention into L2. It writes nothing.
__device__ void warm_block(const MixNorm& m) {
  const int pos = *m.position;
  if (m.rings[0] && threadIdx.x < 9) {
    const int t = threadIdx.x, ring = t / 3, p = pos - 1 - t % 3;
    const int width = ring == 2 ? kHidden : 1024;
    if (p >= 0 && m.rings[ring]) kernels::prefetch_l2_bulk(m.rings[ring] + (p % 19) * width, width * 4);
  }
  if (!m.k_cache || m.cache_positions == 0 || m.position_bytes <= 0) return;
  const int start = m.window > 0 ? max(pos - m.window + 1, 0) : 0;
  const int n = pos - start;
  if (n < 1 || n > 256) return;
  const uint64_t slot = static_cast<uint64_t>(start) % m.cache_positions;
  const uint64_t first = min(static_cast<uint64_t>(n), m.cache_positions - slot);
  const uint64_t spans[2][2] = {{slot, first}, {0, static_cast<uint64_t>(n) - first}};
  constexpr uint64_t kRequest = 32768;
  // Requests in order: keys of both spans, then values.
  uint64_t index = 0;
  for (int which = 0; which < 2; ++which) {
    const uint8_t* base = which ? m.v_cache : m.k_cache;
    for (const auto& s : spans) {
      const uint64_t bytes = s[1] * static_cast<uint64_t>(m.position_bytes);
      for (uint64_t off = 0; off < bytes; off += kRequest, ++index)
        if (index % blockDim.x == threadIdx.x)
          kernels::prefetch_l2_bulk(base + s[0] * m.position_bytes + off,
                                    static_cast<unsigned>(min(kRequest, bytes - off)) & ~15u);
    }
  }
}

__global__ void __launch_bounds__(768) mix_norm_kernel(const __grid_constant__ MixNorm m, int rows) {
  __shared__ float table[24 * 12];
  __shared__ float tot[12];
  const int r = blockIdx.x, y = blockIdx.y, t = threadIdx.x;
  if (r >= rows) {
    if (y == 0) warm_block(m);
    return;
  }
  const float* q = m.query ? m.query + static_cast<int64_t>(y) * kHidden : nullptr;
  float qv[3] = {0.0f, 0.0f, 0.0f}, nw[3] = {0.0f, 0.0f, 0.0f}, x[6][3] = {};
  for (int k = 0; k < 3; ++k) {
    const int c = t + 768 * k;
    if (q) qv[k] = q[c];
    if (!m.raw_out) nw[k] = m.norm_weight[y][c];
    for (int i = 0; i + 1 < m.count; ++i) x[i][k] = m.states[i][static_cast<int64_t>(r) * kHidden + c];
  }
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int newest = m.count - 1;
  for (int k = 0; k < 3; ++k)
    x[newest][k] = m.states[newest][static_cast<int64_t>(r) * kHidden + t + 768 * k];
  float mix[3];
  if (!q) {
    for (int k = 0; k < 3; ++k) mix[k] = x[newest][k];
  } else {
    dev::mix768(x, m.count, qv, table, tot, mix);
  }
  if (m.raw_out) {
    float* out = m.raw_out + y * m.raw_stride + static_cast<int64_t>(r) * kHidden;
    for (int k = 0; k < 3; ++k) out[t + 768 * k] = mix[k];
    return;
  }
  float o[3];
  dev::rms_norm768(mix, nw, m.eps, table, tot, o);
  if (y == 0 && m.f32_out)
    for (int k = 0; k < 3; ++k) m.f32_out[static_cast<int64_t>(r) * kHidden + t + 768 * k] = o[k];
  dev::store_q8_row768(o, m.q8_out[y], r);
}

template <int Q>
__global__ void __launch_bounds__(192)
    attnres_mix_kernel(const __grid_constant__ MixStates s, const float* queries, float eps, float* out,
                       int64_t stride) {
  constexpr int N = 6 + 6 * Q;
  __shared__ float table[6 * N];
  __shared__ float tot[N];
  const int r = blockIdx.x, t = threadIdx.x;
  float x[6][12] = {}, q[Q][12];
  for (int g = 0; g < 3; ++g)
    for (int e = 0; e < 4; ++e) {
      const int c = 4 * t + 768 * g + e;
      for (int i = 0; i < s.count; ++i) x[i][4 * g + e] = s.states[i][static_cast<int64_t>(r) * kHidden + c];
      for (int j = 0; j < Q; ++j) q[j][4 * g + e] = queries[j * kHidden + c];
    }
  float v[N];
  for (int i = 0; i < N; ++i) v[i] = 0.0f;
  for (int i = 0; i < s.count; ++i)
    for (int k = 0; k < 12; ++k) {
      v[i] = fmaf(x[i][k], x[i][k], v[i]);
      for (int j = 0; j < Q; ++j) v[6 + 6 * j + i] = fmaf(q[j][k], x[i][k], v[6 + 6 * j + i]);
    }
  dev::block_sums<6, N>(v, table, tot);
  for (int j = 0; j < Q; ++j) {
    float inv[6], w[6];
    dev::mix_weights(v, v + 6 + 6 * j, s.count, eps, true, inv, w);
    float* o = out + j * stride + static_cast<int64_t>(r) * kHidden;
    for (int g = 0; g < 3; ++g)
      for (int e = 0; e < 4; ++e) {
        float acc = 0.0f;
        for (int i = 0; i < s.count; ++i) acc = fmaf(w[i], x[i][4 * g + e], acc);
        o[4 * t + 768 * g + e] = acc;
      }
  }
}

}  // namespace

void mix_norm(const MixNorm& m, int outputs, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > kWindowRows) throw std::runtime_error("inkling2 mix_norm: more rows than a batch window");
  if (m.count < 1 || m.count > 6 || outputs < 1 || (outputs > 3 && !m.raw_out))
    throw std::runtime_error("inkling2 mix_norm: states or outputs");
  const unsigned x = static_cast<unsigned>(rows + (m.k_cache ? 1 : 0));
  kernels::launch_dependent(dim3(x, outputs), dim3(768), 0, stream, mix_norm_kernel, m, rows);
  check_launch("mix_norm");
}

void attnres_mix(const MixStates& s, const float* queries, int query_count, int rows, float eps, float* out,
                 int64_t stride, cudaStream_t stream) {
  if (rows <= 0) return;
  if (s.count < 1 || s.count > 6) throw std::runtime_error("inkling2 attnres_mix: state count");
  if (query_count != 1 && query_count != 3 && query_count != 4)
    throw std::runtime_error("inkling2 attnres_mix: query count");
  kernels::LaunchShape shape;
  shape.grid = dim3(rows);
  shape.block = dim3(192);
  shape.stream = stream;
  if (query_count == 1)
    kernels::launch(shape, attnres_mix_kernel<1>, s, queries, eps, out, stride);
  else if (query_count == 3)
    kernels::launch(shape, attnres_mix_kernel<3>, s, queries, eps, out, stride);
  else
    kernels::launch(shape, attnres_mix_kernel<4>, s, queries, eps, out, stride);
  check_launch("attnres_mix");
}

}  // namespace trevik::models::inkling2
