// Float rows to Q8_0 and Q8_K blocks.
#include <cuda_fp16.h>
#include <trevik/kernels/launch.h>

#include <cstdlib>

#include "kernels/quantize/quantize.h"
#include "platform/log.h"

namespace trevik::kernels {

namespace {

__device__ inline uint16_t half_bits(float x) {
  return __half_as_ushort(__float2half_rn(x));
}

__device__ inline void put_half(uint8_t* p, float x) {
  const uint16_t h = half_bits(x);
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(h >> 8);
}

__global__ void quantize_q8_0_kernel(const float* x, uint8_t* dst, int64_t blocks) {
  const int64_t b = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= blocks) return;
  const float* v = x + b * 32;
  uint8_t* o = dst + b * 34;
  float a = 0.0f;
  for (int j = 0; j < 32; ++j) a = fmaxf(a, fabsf(__ldg(v + j)));
  if (a == 0.0f) {
    for (int j = 0; j < 34; ++j) o[j] = 0;
    return;
  }
  const float d = __fdiv_rn(a, 127.0f);
  put_half(o, d);
  for (int j = 0; j < 32; ++j) {
    int q = __double2int_rn(static_cast<double>(__ldg(v + j)) / static_cast<double>(d));
    q = q < -128 ? -128 : q > 127 ? 127 : q;
    o[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
  }
}

__global__ void quantize_q8_0_scaled_warp_kernel(const float* x, uint8_t* dst, float* scales,
                                                 int64_t blocks) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t b = i / 32;
  const int lane = static_cast<int>(i % 32);
  if (b >= blocks) return;  // whole warps leave together: blocks cover whole warps
  const float v = __ldg(x + i);
  float a = fabsf(v);
  for (int o = 16; o > 0; o >>= 1) a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, o));
  const float d = a > 0.0f ? __fdiv_rn(a, 127.0f) : 0.0f;
  uint8_t* out = dst + b * 34;
  if (lane == 0) {
    scales[b] = d;
    put_half(out, d);
  }
  const float inv = d > 0.0f ? __frcp_rn(d) : 0.0f;
  const float t = __fmul_rn(v, inv);
  int q = __float2int_rz(t >= 0.0f ? __fadd_rn(t, 0.5f) : __fsub_rn(t, 0.5f));
  q = q < -127 ? -127 : q > 127 ? 127 : q;
  out[2 + lane] = static_cast<uint8_t>(static_cast<int8_t>(q));
}

__global__ void quantize_q8_K_kernel(const float* x, uint8_t* dst, int64_t blocks) {
  const int64_t b = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= blocks) return;
  const float* v = x + b * 256;
  uint8_t* o = dst + b * 292;
  float m = 0.0f, am = 0.0f;
  for (int j = 0; j < 256; ++j) {
    const float a = fabsf(__ldg(v + j));
    if (a > am) {
      am = a;
      m = __ldg(v + j);
    }
  }
  if (am == 0.0f) {
    for (int j = 0; j < 292; ++j) o[j] = 0;
    return;
  }
  const float iscale = __fdiv_rn(-127.0f, m);
  int8_t q[256];
  for (int j = 0; j < 256; ++j) {
    const float r = __fadd_rn(__fmul_rn(iscale, __ldg(v + j)), 12582912.0f);
    int n = (__float_as_int(r) & 0x007fffff) - 0x00400000;
    q[j] = static_cast<int8_t>(n < 127 ? n : 127);
    o[4 + j] = static_cast<uint8_t>(q[j]);
  }
  for (int k = 0; k < 16; ++k) {
    int s = 0;
    for (int j = 0; j < 16; ++j) s += q[16 * k + j];
    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(s));
    o[260 + 2 * k] = static_cast<uint8_t>(u);
    o[261 + 2 * k] = static_cast<uint8_t>(u >> 8);
  }
  const uint32_t d = __float_as_uint(__frcp_rn(iscale));
  for (int k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(d >> (8 * k));
}

void after_launch(const char* name, cudaStream_t stream) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s launch: %s", name, cudaGetErrorString(e));
    std::exit(1);
  }
  if (!stream) cudaDeviceSynchronize();
}

bool check_n(const char* name, int64_t n, int per_block) {
  if (n <= 0) return false;
  if (n % per_block != 0) {
    platform::log_error("trevik", "%s: n %lld is not a multiple of %d", name, static_cast<long long>(n),
                        per_block);
    std::exit(1);
  }
  return true;
}

LaunchShape flat(int64_t threads_total, int block, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((threads_total + block - 1) / block));
  s.block = dim3(static_cast<unsigned>(block));
  s.stream = stream;
  return s;
}

}  // namespace

void quantize_q8_0(const float* x, uint8_t* dst, int64_t n, cudaStream_t stream) {
  if (!check_n("quantize_q8_0", n, 32)) return;
  launch(flat(n / 32, 128, stream), quantize_q8_0_kernel, x, dst, n / 32);
  after_launch("quantize_q8_0", stream);
}

void quantize_q8_0_scaled(const float* x, uint8_t* dst, float* scales, int64_t n, cudaStream_t stream) {
  if (!check_n("quantize_q8_0_scaled", n, 32)) return;
  if (!scales) {
    platform::log_error("trevik", "quantize_q8_0_scaled: scales is null");
    std::exit(1);
  }
  launch(flat(n, 256, stream), quantize_q8_0_scaled_warp_kernel, x, dst, scales, n / 32);
  after_launch("quantize_q8_0_scaled", stream);
}

void quantize_q8_K(const float* x, uint8_t* dst, int64_t n, cudaStream_t stream) {
  if (!check_n("quantize_q8_K", n, 256)) return;
  launch(flat(n / 256, 64, stream), quantize_q8_K_kernel, x, dst, n / 256);
  after_launch("quantize_q8_K", stream);
}

}  // namespace trevik::kernels
