// The elementwise kernels of the plain hyper-connection read and the hyper-connection write.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels/hyper/native_gr.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

constexpr float kLog2e = 1.4426950f;

// sigma(z) = 1 / (1 + 2^(-z log2 e)) by the approximate reciprocal.
__device__ __forceinline__ float logistic(float z) {
  return fast_rcp(ftz_add(1.0f, fast_exp2(ftz_mul(-z, kLog2e))));
}

__global__ void down_silu(float* v, int n, float inv_hc) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float z = ftz_mul(inv_hc, v[i]);
  v[i] = fast_div(z, ftz_add(1.0f, fast_exp2(ftz_mul(-z, kLog2e))));
}

template <bool Fma>
__global__ void pre_gated(const float* normed, float* gates, float* out, int n, int hc, float inv_hc) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= n) return;
  float acc = 0.0f;
  for (int s = 0; s < hc; ++s) {
    const int64_t e = static_cast<int64_t>(s) * n + j;
    const float a = __ldg(normed + e);
    const float g = logistic(gates[e]);
    gates[e] = ftz_mul(a, g);
    if constexpr (Fma)
      acc = ftz_fma(a, g, acc);
    else
      acc = s == 0 ? ftz_mul(a, g) : ftz_add(acc, ftz_mul(a, g));
  }
  out[j] = ftz_mul(inv_hc, acc);
}

// streams may be out itself: each element is read and written by one thread.
__global__ void post(const float* streams, const float* layer_out, const float* post_logits, float* out, int n,
                     int hc, float inv_hc) {
  const int64_t e = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (e >= static_cast<int64_t>(n) * hc) return;
  const int64_t s = e / n, j = e % n;
  const float z = ftz_mul(inv_hc, __ldg(post_logits + s));
  const float g = ftz_mul(2.0f, logistic(z));
  out[e] = ftz_fma(__ldg(layer_out + j), g, streams[e]);
}

bool bad_pointer(const void* p) {
  return p == nullptr || reinterpret_cast<uintptr_t>(p) % 4 != 0;
}

void check_dims(int n, int hc) {
  if (n <= 0 || hc <= 0 || static_cast<int64_t>(n) * hc > 2147483647)
    throw std::invalid_argument("native GR postops require positive bounded dimensions");
}

void check_pointers(std::initializer_list<const void*> ps) {
  for (const void* p : ps)
    if (bad_pointer(p)) throw std::invalid_argument("native GR postops require non-null four-byte aligned pointers");
}

LaunchShape elementwise(int64_t count, cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  return shape;
}

}  // namespace

void native_gr_postops_check() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("native GR postops launch: ") + cudaGetErrorString(e));
}

void native_gr_down_silu(float* v, int n, int hc, cudaStream_t stream) {
  check_dims(n, hc);
  check_pointers({v});
  (void)launch(elementwise(n, stream), down_silu, v, n, 1.0f / static_cast<float>(hc));
  native_gr_postops_check();
}

void native_gr_pre_gated(const float* normed, float* gates, float* out, int n, int hc, bool fma,
                         cudaStream_t stream) {
  check_dims(n, hc);
  check_pointers({normed, gates, out});
  const float inv = 1.0f / static_cast<float>(hc);
  if (fma)
    (void)launch(elementwise(n, stream), pre_gated<true>, normed, gates, out, n, hc, inv);
  else
    (void)launch(elementwise(n, stream), pre_gated<false>, normed, gates, out, n, hc, inv);
  native_gr_postops_check();
}

void native_gr_post(const float* streams, const float* layer_out, const float* post_logits, float* out, int n,
                    int hc, cudaStream_t stream) {
  check_dims(n, hc);
  check_pointers({streams, layer_out, post_logits, out});
  (void)launch(elementwise(static_cast<int64_t>(n) * hc, stream), post, streams, layer_out, post_logits, out, n,
               hc, 1.0f / static_cast<float>(hc));
  native_gr_postops_check();
}

}  // namespace trevik::kernels
