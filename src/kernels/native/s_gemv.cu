// S-form matrix-vector products.
#include <cuda_fp16.h>

#include <cstdlib>

#include "kernels/native/s_gemv.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::native {
namespace {

__device__ const int8_t kIq4Nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                      1,    13,   25,  38,  53,  69,  89,  113};

__device__ __forceinline__ float half_at(const uint8_t* p) {
  return __half2float(__ushort_as_half(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}

__global__ void s2_gemv_q8_kernel(const uint8_t* x, const uint8_t* codes, const float* scales, float* y,
                                  long long n_in, long long n_out, int threads) {
  float* partial = dynamic_smem<float>();
  const long long r = blockIdx.x;
  const int t = threadIdx.x;
  const uint8_t* row = codes + r * (n_in / 4);
  const float* sc = scales + r * (n_in / 64);
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  for (long long j = t; j < n_in / 4; j += threads) {
    const uint8_t* blk = x + (j / 8) * 34;
    const float d = half_at(blk);
    const float s = sc[j / 16];
    const uint8_t c = row[j];
    for (int i = 0; i < 4; ++i) {
      const int q = static_cast<int8_t>(blk[2 + (4 * j) % 32 + i]);
      acc[i] = fmaf(s * static_cast<float>(((c >> (2 * i)) & 3) - 1), d * static_cast<float>(q), acc[i]);
    }
  }
  partial[t] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  __syncthreads();
  for (int s = threads / 2; s >= 1; s /= 2) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) y[r] = partial[0];
  (void)n_out;
}

template <int Bits, bool Q8K>
__global__ void s_gemv_q8_split_kernel(const uint8_t* x, const uint8_t* codes, const float* scales,
                                       const float* offsets, float* y, long long n_in, long long n_out,
                                       int bias, int value_table, int log2_group, int has_offset) {
  __shared__ int8_t s_iq4nl[16];
  if (threadIdx.x < 16) s_iq4nl[threadIdx.x] = kIq4Nl[threadIdx.x];
  __syncthreads();
  const int lane = threadIdx.x & 31;
  const long long r = 8LL * blockIdx.x + (threadIdx.x >> 5);
  if (r >= n_out) return;
  const uint8_t* row = codes + r * (n_in * Bits / 8);
  const long long groups = n_in >> log2_group;
  float a[16] = {};
  for (long long k0 = 16LL * lane; k0 < n_in; k0 += 512) {
    for (int i = 0; i < 16; ++i) {
      const long long k = k0 + i;
      int code;
      if constexpr (Bits == 8)
        code = row[k];
      else
        code = (row[k / 2] >> (4 * (k & 1))) & 0xF;
      const int q = value_table == 1 ? s_iq4nl[code & 15] : code + bias;
      const long long g = r * groups + (k >> log2_group);
      const float w = fmaf(scales[g], static_cast<float>(q), has_offset ? offsets[g] : 0.f);
      float xv;
      if constexpr (Q8K) {
        const uint8_t* blk = x + (k / 256) * 292;
        const float d = *reinterpret_cast<const float*>(blk);
        xv = d * static_cast<float>(static_cast<int8_t>(blk[4 + k % 256]));
      } else {
        const uint8_t* blk = x + (k / 32) * 34;
        xv = half_at(blk) * static_cast<float>(static_cast<int8_t>(blk[2 + k % 32]));
      }
      a[i] = fmaf(w, xv, a[i]);
    }
  }
  float v = (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))) +
            (((a[8] + a[9]) + (a[10] + a[11])) + ((a[12] + a[13]) + (a[14] + a[15])));
  for (int d = 16; d >= 1; d /= 2) v += __shfl_down_sync(0xffffffffu, v, d);
  if (lane == 0) y[r] = v;
}

[[noreturn]] void fail() {
  std::exit(1);
}

void after_launch(const char* name, cudaStream_t stream) {
  cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s launch: %s", name, cudaGetErrorString(e));
    fail();
  }
  if (stream == nullptr) {
    e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
      fail();
    }
  }
}

int log2_of(int v) {
  int l = 0;
  while ((1 << l) < v) ++l;
  return l;
}

template <bool Q8K>
void split_launch(const char* name, const void* x, const uint8_t* codes, const float* scales,
                  const float* offsets, float* y, int64_t n_in, int64_t n_out, const SFormInfo* info,
                  cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n_out + 7) / 8));
  shape.block = dim3(256);
  shape.stream = stream;
  const auto* xb = static_cast<const uint8_t*>(x);
  const int has = info->has_offset && offsets != nullptr ? 1 : 0;
  const int lg = log2_of(info->group_elems);
  if (info->code_bits == 4)
    launch(shape, &s_gemv_q8_split_kernel<4, Q8K>, xb, codes, scales, offsets, y, n_in, n_out, info->bias,
           info->value_table, lg, has);
  else
    launch(shape, &s_gemv_q8_split_kernel<8, Q8K>, xb, codes, scales, offsets, y, n_in, n_out, info->bias,
           info->value_table, lg, has);
  after_launch(name, stream);
}

}  // namespace

void s2_gemv_q8(const void* x, const uint8_t* codes, const float* scales, float* y, int64_t n_in,
                int64_t n_out, int threads, cudaStream_t stream) {
  if (n_in <= 0 || n_out <= 0) return;
  if (n_in % 64 != 0) {
    platform::log_error("trevik", "s2_gemv_q8: n_in %lld must be a multiple of %d",
                        static_cast<long long>(n_in), 64);
    fail();
  }
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(n_out));
  shape.block = dim3(threads);
  shape.smem = static_cast<size_t>(threads) * 4;
  shape.stream = stream;
  launch(shape, &s2_gemv_q8_kernel, static_cast<const uint8_t*>(x), codes, scales, y,
         static_cast<long long>(n_in), static_cast<long long>(n_out), threads);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "s2_gemv_q8 launch: %s", cudaGetErrorString(e));
    fail();
  }
  if (stream == nullptr) (void)cudaDeviceSynchronize();
}

void s_gemv_q8_0_split(const void* x, const uint8_t* codes, const float* scales, const float* offsets,
                       float* y, int64_t n_in, int64_t n_out, const SFormInfo* info, cudaStream_t stream) {
  if (n_in <= 0 || n_out <= 0) return;
  const long long n = n_in;
  const int ge = info->group_elems;
  if (n_in % 32) {
    platform::log_error("trevik", "s_gemv_q8_0_split: n_in %lld is not a multiple of %d", n, 32);
    fail();
  }
  if (ge <= 0 || (ge & (ge - 1))) {
    platform::log_error("trevik", "s_gemv_q8_0_split: group_elems must be a power of two, got %d", ge);
    fail();
  }
  if (ge % 16) {
    platform::log_error("trevik", "s_gemv_q8_0_split: group_elems %d is not a multiple of 16", ge);
    fail();
  }
  if (n_in % ge) {
    platform::log_error("trevik", "%s: n_in %lld is not a multiple of group_elems %d", "s_gemv_q8_0_split", n,
                        ge);
    fail();
  }
  if (info->code_bits != 4 && info->code_bits != 8) {
    platform::log_error("trevik", "s_gemv_q8_0_split: code_bits %d has no Q8_0 contract", info->code_bits);
    fail();
  }
  split_launch<false>("s_gemv_q8_0_split", x, codes, scales, offsets, y, n_in, n_out, info, stream);
}

bool s_gemv_check_q8k(const SFormInfo* info, int64_t n_in, const char* name) {
  const long long n = n_in;
  const int ge = info->group_elems;
  if (ge <= 0 || n_in % ge) {
    platform::log_error("trevik", "%s: n_in %lld is not a multiple of group_elems %d", name, n, ge);
    return false;
  }
  if (n_in % 256) {
    platform::log_error("trevik", "%s: n_in %lld is not a multiple of the Q8_K block %d", name, n, 256);
    return false;
  }
  return true;
}

void s_gemv_q8k_split(const void* x, const uint8_t* codes, const float* scales, const float* offsets,
                      float* y, int64_t n_in, int64_t n_out, const SFormInfo* info, cudaStream_t stream) {
  if (n_in <= 0 || n_out <= 0) return;
  if (!s_gemv_check_q8k(info, n_in, "s_gemv_q8k_split")) fail();
  const int ge = info->group_elems;
  if (ge & (ge - 1)) {
    platform::log_error("trevik", "s_gemv_q8k_split: group_elems %d is not a power of two", ge);
    fail();
  }
  if (ge % 16) {
    platform::log_error("trevik", "s_gemv_q8k_split: group_elems %d is not a multiple of 16", ge);
    fail();
  }
  if (info->code_bits != 4 && info->code_bits != 8) {
    platform::log_error("trevik", "s_gemv_q8k_split: code_bits %d has no Q8_K contract", info->code_bits);
    fail();
  }
  split_launch<true>("s_gemv_q8k_split", x, codes, scales, offsets, y, n_in, n_out, info, stream);
}

}  // namespace trevik::kernels::native
