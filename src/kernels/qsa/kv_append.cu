#include <cmath>

#include "kernels/attention/kv_convert.h"
#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/qsa_device.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

// Host planes of a q4 copy: written when its k4 is set.
struct Q4Host {
  uint8_t* k = nullptr;
  uint8_t* v = nullptr;
};
Q4Host q4_host(const KvHostPools* h) {
  if (!h || (!h->k4 && !h->v4)) return {};
  return {static_cast<uint8_t*>(h->k4), static_cast<uint8_t*>(h->v4)};
}

template <bool Fp4>
__global__ void kv_append_q4_kernel(uint8_t* k4, uint8_t* v4, const int32_t* block_table,
                                    const int32_t* pos_ptr, const float* k_src, const float* v_src,
                                    int64_t n_kv, int64_t kv_block, Q4Host host) {
  const int h = blockIdx.x, grp = blockIdx.y, lane = threadIdx.x;
  const bool is_v = k_src == nullptr || blockIdx.z != 0;  // a V-only append launches one layer
  const float x = (is_v ? v_src : k_src)[h * 256 + grp * 32 + lane];
  const Dest d = dest_of(block_table, *pos_ptr, h, n_kv, kv_block);
  const GroupBytes g = encode_q4_group<Fp4>(x);
  store_everywhere(g, d, 8 * kQ4Group, grp * kQ4Group, is_v ? v4 : k4, is_v ? host.v : host.k, nullptr, lane);
}

template <bool Fp4>
__global__ void kv_append_q4_batch_kernel(uint8_t* k4, uint8_t* v4, const int32_t* block_table, int64_t pos0,
                                          const float* k_src, const float* v_src, int64_t n_kv,
                                          int64_t kv_block, Q4Host host_a, Q4Host host_b, int32_t which) {
  const int64_t t = blockIdx.x;
  const int h = blockIdx.y, grp = blockIdx.z, lane = threadIdx.x;
  const bool is_v = which != 0;
  const float x = (is_v ? v_src : k_src)[(t * n_kv + h) * 256 + grp * 32 + lane];
  const Dest d = dest_of(block_table, pos0 + t, h, n_kv, kv_block);
  const GroupBytes g = encode_q4_group<Fp4>(x);
  store_everywhere(g, d, 8 * kQ4Group, grp * kQ4Group, is_v ? v4 : k4, is_v ? host_a.v : host_a.k,
                   is_v ? host_b.v : host_b.k, lane);
}

// One k8v5 group: group `grp` of K (is_v false) or V of row `src` at position p.
__device__ __forceinline__ void k8v5_group(uint8_t* vk, uint8_t* vv, const int32_t* block_table, int64_t p,
                                           const float* src, int h, int grp, bool is_v, int64_t n_kv,
                                           int64_t kv_block, int64_t hd, uint8_t* a, uint8_t* b) {
  const int lane = threadIdx.x;
  const Dest d = dest_of(block_table, p, h, n_kv, kv_block);
  if (d.vram < 0 && !a && !b) return;
  const float x = src[h * hd + grp * 32 + lane];
  const int64_t unit = is_v ? kQ5Block : kQ8Block;
  const GroupBytes g = is_v ? encode_q5_1_group(x) : encode_q8_0_group(x);
  store_everywhere(g, d, hd / 32 * unit, grp * unit, is_v ? vv : vk, a, b, lane);
}

__global__ void kv_append_k8v5_kernel(uint8_t* vk, uint8_t* vv, const int32_t* block_table,
                                      const int32_t* pos_ptr, const float* k_src, const float* v_src,
                                      int64_t n_kv, int64_t kv_block, int64_t hd, uint8_t* host_k,
                                      uint8_t* host_v) {
  const bool is_v = blockIdx.z != 0;
  k8v5_group(vk, vv, block_table, *pos_ptr, is_v ? v_src : k_src, blockIdx.x, blockIdx.y, is_v, n_kv,
             kv_block, hd, is_v ? host_v : host_k, nullptr);
}

__global__ void kv_append_k8v5_batch_kernel(uint8_t* vk, uint8_t* vv, const int32_t* block_table,
                                            int64_t pos0, const float* k_src, const float* v_src,
                                            int64_t n_kv, int64_t kv_block, int64_t hd, uint8_t* a_k,
                                            uint8_t* a_v, uint8_t* b_k, uint8_t* b_v) {
  const int64_t t = blockIdx.x;
  const int groups = static_cast<int>(hd / 32);
  const bool is_v = static_cast<int>(blockIdx.z) >= groups;
  const int grp = is_v ? blockIdx.z - groups : blockIdx.z;
  const float* src = (is_v ? v_src : k_src) + t * n_kv * hd;
  k8v5_group(vk, vv, block_table, pos0 + t, src, blockIdx.y, grp, is_v, n_kv, kv_block, hd, is_v ? a_v : a_k,
             is_v ? b_v : b_k);
}

struct Q8Host {
  int8_t* k = nullptr;
  int8_t* v = nullptr;
  uint16_t* ks = nullptr;
  uint16_t* vs = nullptr;
};

__global__ void kv_append_q8_kernel(int8_t* k8, int8_t* v8, uint16_t* ks, uint16_t* vs,
                                    const int32_t* block_table, const int32_t* pos_ptr, const float* k_src,
                                    const float* v_src, int64_t n_kv, int64_t kv_block, int64_t hd,
                                    Q8Host host) {
  __shared__ float warp_amax[2];
  const int h = blockIdx.x, grp = blockIdx.y, t = threadIdx.x;
  const bool is_v = k_src == nullptr || blockIdx.z != 0;  // a V-only append launches one layer
  const float x = (is_v ? v_src : k_src)[h * hd + grp * 64 + t];
  const float m = warp_max(fabsf(x), 32);
  if ((t & 31) == 0) warp_amax[t >> 5] = m;
  __syncthreads();
  const uint16_t s = half_bits(fmaxf(warp_amax[0], warp_amax[1]) / 127.0f);
  const int8_t code = int8_code(x, half_value(s));
  const Dest d = dest_of(block_table, *pos_ptr, h, n_kv, kv_block);
  const int64_t groups = hd / 64;
  int8_t* codes[2] = {d.vram >= 0 ? (is_v ? v8 : k8) + d.vram * hd : nullptr,
                      (is_v ? host.v : host.k) ? (is_v ? host.v : host.k) + d.host * hd : nullptr};
  uint16_t* scales[2] = {d.vram >= 0 ? (is_v ? vs : ks) + d.vram * groups : nullptr,
                         (is_v ? host.vs : host.ks) ? (is_v ? host.vs : host.ks) + d.host * groups : nullptr};
  for (int c = 0; c < 2; ++c) {
    if (!codes[c]) continue;
    codes[c][grp * 64 + t] = code;
    if (t == 0) scales[c][grp] = s;
  }
}

__global__ void kv_append_kernel(uint16_t* k16, uint16_t* v16, const int32_t* block_table,
                                 const int32_t* pos_ptr, const float* k_src, const float* v_src, int64_t n_kv,
                                 int64_t kv_block, int64_t hd, uint16_t* host_k, uint16_t* host_v) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n_kv * hd) return;
  const int64_t h = i / hd, e = i % hd;
  const Dest d = dest_of(block_table, *pos_ptr, h, n_kv, kv_block);
  const uint16_t kh = half_bits(k_src[i]), vh = half_bits(v_src[i]);
  if (d.vram >= 0) {
    k16[d.vram * hd + e] = kh;
    v16[d.vram * hd + e] = vh;
  }
  if (host_k) {
    host_k[d.host * hd + e] = kh;
    host_v[d.host * hd + e] = vh;
  }
}

void q4_check(const QsaShapes& s) {
  if (s.head_dim != 256)
    attn_fail("%s: head_dim must be 256 (the Hadamard transform's size)", "kv_append_q4");
  if (s.n_head_kv < 1 || s.kv_block < 1) attn_fail("qsa: %s: geometry is not set up", "kv_append_q4");
}

void k8v5_check(const QsaShapes& s) {
  if (s.head_dim <= 0 || s.head_dim % 32 != 0 || s.n_head_kv <= 0 || s.kv_block <= 0)
    attn_fail("kv_k8v5: %s: head_dim %lld must be a multiple of %d", "kv_append_k8v5",
              static_cast<long long>(s.head_dim), 32);
}

}  // namespace

void fwht256(const float* in, float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  if (in != out && cudaMemcpyAsync(out, in, static_cast<size_t>(rows) * 256 * sizeof(float),
                                   cudaMemcpyDeviceToDevice, stream) != cudaSuccess)
    qsa_check_launch("kv_q4: %s: %s", "fwht256 launch");
  kv8_rotate_rows(out, rows, stream);
}

void kv_append_q4(void* k4, void* v4, const int32_t* block_table, const int32_t* pos_ptr, const float* k_src,
                  const float* v_src, const QsaShapes& shapes, cudaStream_t stream, const KvHostPools* host,
                  bool fp4) {
  q4_check(shapes);
  if (k_src == nullptr && v_src == nullptr) return;
  // A null source appends the other half alone (K8V4 keeps its keys in the 8-bit planes).
  const unsigned halves = k_src != nullptr && v_src != nullptr ? 2 : 1;
  const LaunchShape s = shape_of(dim3(static_cast<unsigned>(shapes.n_head_kv), 8, halves), dim3(32), stream);
  auto kernel = fp4 ? kv_append_q4_kernel<true> : kv_append_q4_kernel<false>;
  launch(s, kernel, k4, v4, block_table, pos_ptr, k_src, v_src, shapes.n_head_kv, shapes.kv_block,
         q4_host(host));
  qsa_check_launch("kv_q4: %s: %s", "kv_append_q4 launch");
}

void kv_append_q4_batch(void* k4, void* v4, const int32_t* block_table, int64_t pos0, int64_t rows,
                        const float* k_src, const float* v_src, const QsaShapes& shapes, cudaStream_t stream,
                        const KvHostPools* host_a, const KvHostPools* host_b, bool fp4) {
  if (rows <= 0) return;
  q4_check(shapes);
  const LaunchShape s = shape_of(
      dim3(static_cast<unsigned>(rows), static_cast<unsigned>(shapes.n_head_kv), 8), dim3(32), stream);
  auto kernel = fp4 ? kv_append_q4_batch_kernel<true> : kv_append_q4_batch_kernel<false>;
  for (int which = 0; which < 2; ++which) {
    launch(s, kernel, k4, v4, block_table, pos0, k_src, v_src, shapes.n_head_kv, shapes.kv_block,
           q4_host(host_a), q4_host(host_b), which);
    qsa_check_launch("kv_q4: %s: %s", "kv_append_q4 batch launch");
  }
}

void kv_append_k8v5(void* k8v5_k, void* k8v5_v, const int32_t* block_table, const int32_t* pos_ptr,
                    const float* k_src, const float* v_src, const QsaShapes& shapes, cudaStream_t stream,
                    void* host_k, void* host_v) {
  k8v5_check(shapes);
  const LaunchShape s =
      shape_of(dim3(static_cast<unsigned>(shapes.n_head_kv), static_cast<unsigned>(shapes.head_dim / 32), 2),
               dim3(32), stream);
  launch(s, kv_append_k8v5_kernel, k8v5_k, k8v5_v, block_table, pos_ptr, k_src, v_src, shapes.n_head_kv,
         shapes.kv_block, shapes.head_dim, host_k ? host_k : nullptr, host_k ? host_v : nullptr);
  qsa_check_launch("kv_k8v5: %s: %s", "kv_append_k8v5 launch");
}

void kv_append_k8v5_batch(void* k8v5_k, void* k8v5_v, const int32_t* block_table, int64_t pos0, int64_t rows,
                          const float* k_src, const float* v_src, const QsaShapes& shapes,
                          cudaStream_t stream, void* host_a_k, void* host_a_v, void* host_b_k,
                          void* host_b_v) {
  if (rows <= 0) return;
  k8v5_check(shapes);
  const LaunchShape s = shape_of(dim3(static_cast<unsigned>(rows), static_cast<unsigned>(shapes.n_head_kv),
                                      static_cast<unsigned>(2 * shapes.head_dim / 32)),
                                 dim3(32), stream);
  launch(s, kv_append_k8v5_batch_kernel, k8v5_k, k8v5_v, block_table, pos0, k_src, v_src, shapes.n_head_kv,
         shapes.kv_block, shapes.head_dim, host_a_k, host_a_k ? host_a_v : nullptr, host_b_k,
         host_b_k ? host_b_v : nullptr);
  qsa_check_launch("kv_k8v5: %s: %s", "kv_append_k8v5 batch launch");
}

void kv_append_q8(void* k8, void* v8, void* k8_scale, void* v8_scale, const int32_t* block_table,
                  const int32_t* pos_ptr, const float* k_src, const float* v_src, const QsaShapes& shapes,
                  cudaStream_t stream, const KvHostPools* host) {
  if (shapes.head_dim <= 0 || shapes.head_dim % 64 != 0 || shapes.n_head_kv <= 0 || shapes.kv_block <= 0)
    attn_fail("kv_q8: %s: head_dim %lld must be a multiple of %d", "kv_append_q8",
              static_cast<long long>(shapes.head_dim), 64);
  Q8Host h;
  if (host && host->k8)
    h = {static_cast<int8_t*>(host->k8), static_cast<int8_t*>(host->v8),
         static_cast<uint16_t*>(host->k8_scale), static_cast<uint16_t*>(host->v8_scale)};
  if (k_src == nullptr && v_src == nullptr) return;
  // A null source appends the other half alone (K8V4 keeps its values in the 4-bit planes).
  const unsigned halves = k_src != nullptr && v_src != nullptr ? 2 : 1;
  const LaunchShape s =
      shape_of(dim3(static_cast<unsigned>(shapes.n_head_kv), static_cast<unsigned>(shapes.head_dim / 64), halves),
               dim3(64), stream);
  launch(s, kv_append_q8_kernel, k8, v8, k8_scale, v8_scale, block_table, pos_ptr, k_src, v_src,
         shapes.n_head_kv, shapes.kv_block, shapes.head_dim, h);
  qsa_check_launch("kv_q8: %s: %s", "kv_append_q8 launch");
}

void kv_append(void* k16, void* v16, const int32_t* block_table, const int32_t* pos_ptr, const float* k_src,
               const float* v_src, const QsaShapes& shapes, cudaStream_t stream, const KvHostPools* host) {
  qsa_shapes_check("kv_append", shapes);
  if (!pos_ptr) attn_fail("qsa: %s", "kv_append: step is null");
  const bool with_host = host && host->k16;
  const int64_t n = shapes.n_head_kv * shapes.head_dim;
  const LaunchShape s = shape_of(dim3(static_cast<unsigned>((n + 127) / 128)), dim3(128), stream);
  launch(s, kv_append_kernel, k16, v16, block_table, pos_ptr, k_src, v_src, shapes.n_head_kv, shapes.kv_block,
         shapes.head_dim, with_host ? host->k16 : nullptr, with_host ? host->v16 : nullptr);
  qsa_check_launch("qsa: %s launch: %s", "kv_append");
  if (!stream) {
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) attn_fail("qsa: %s (synchronise): %s", "kv_append", cudaGetErrorString(e));
  }
}

}  // namespace trevik::kernels
