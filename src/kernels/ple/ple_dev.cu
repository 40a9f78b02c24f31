// The device-resident PLE table: registration and the gather kernel.
#include <cuda_fp16.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "kernels/ple/ple_dev.h"
#include "ngram/ple_half.h"
#include "ngram/ple_table.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

__device__ const int8_t kIq4NlDev[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

__global__ void __launch_bounds__(160)
    ple_dev_gather_kernel(PleDev dev, const int32_t* tokens, const int32_t* prev, float* out) {
  __shared__ uint32_t row;
  __shared__ uint16_t bytes[160];
  const int k = blockIdx.x, t = blockIdx.y, W = dev.width;
  if (threadIdx.x == 0) {
    const volatile int32_t* pv = prev;
    const int64_t eos = dev.hash.eos_token_id;
    const int64_t x0 = tokens[t];
    const int64_t p1 = t >= 1 ? tokens[t - 1] : pv[1];
    const int64_t p2 = t >= 2 ? tokens[t - 2] : pv[t];
    int64_t x1 = eos, x2 = eos;
    if (p1 >= 0 && p1 != eos) {
      x1 = p1;
      x2 = (p2 < 0 || p2 == eos) ? eos : p2;
    }
    uint64_t f = (static_cast<uint64_t>(x0) * dev.hash.multipliers[0]) ^ (static_cast<uint64_t>(x1) * dev.hash.multipliers[1]);
    if (k >= 8) f ^= static_cast<uint64_t>(x2) * dev.hash.multipliers[2];
    row = static_cast<uint32_t>(f % dev.hash.head_vocab_sizes[k] + dev.hash.head_offsets[k]);
  }
  __syncthreads();
  float* dst = out + (static_cast<long long>(t) * 16 + k) * W;
  const uint32_t r = row;
  if (r >= dev.row_count) {
    if (static_cast<int>(threadIdx.x) < W) dst[threadIdx.x] = 0.f;
    return;
  }
  const uint16_t* src = reinterpret_cast<const uint16_t*>(dev.rows + static_cast<uint64_t>(r) * dev.row_bytes);
  for (int i = threadIdx.x; i < dev.row_bytes / 2; i += 160) bytes[i] = src[i];
  __syncthreads();
  const int i = threadIdx.x;
  if (i >= W) return;
  const uint8_t* b8 = reinterpret_cast<const uint8_t*>(bytes);
  float v;
  if (dev.kind == 0) {
    const uint8_t* blk = b8 + 18 * (i / 32);
    const float d = ngram::ple_f16_to_f32(static_cast<uint16_t>(blk[0] | blk[1] << 8));
    const uint8_t q = blk[2 + (i % 16)];
    v = __fmul_rn(d, static_cast<float>(kIq4NlDev[(i & 16) ? (q >> 4) : (q & 15)]));
  } else if (dev.kind == 2) {
    const uint8_t* blk = b8 + 34 * (i / 32);
    const float d = ngram::ple_f16_to_f32(static_cast<uint16_t>(blk[0] | blk[1] << 8));
    v = __fmul_rn(static_cast<float>(static_cast<int8_t>(blk[2 + (i % 32)])), d);
  } else {
    const int K = dev.bits, C = W * K / 16, L = (K + 15) / K;
    const uint16_t* words = bytes + 1;
    uint32_t state = 0;
    for (int p = i - L + 1; p <= i; ++p) {
      const int pos = p < 0 ? p + W : p;
      const int bit = K * pos, w = bit / 16;
      const uint32_t pair = static_cast<uint32_t>(words[(w + 1) % C]) << 16 | words[w];
      state = ((state << K) | ((pair >> (bit % 16)) & ((1u << K) - 1u))) & 0xffffu;
    }
    const uint32_t x = state * 0x83DCD12Du;
    const int idx = static_cast<int>((x & 255u) + ((x >> 8) & 255u) + ((x >> 16) & 255u) + (x >> 24));
    int h = 0;
    for (int j = 0; j < 16; ++j)
      if (dev.hash.head_offsets[j] <= r) h = j;
    const float s = ngram::ple_f16_to_f32(bytes[0]);
    v = __fadd_rn(__fmul_rn(s, dev.codebook[idx]), dev.head_bias[h * W + i]);
  }
  dst[i] = v;
}

std::mutex g_mutex;
PleDev g_dev;
const void* g_rows_host = nullptr;
bool g_failed = false;

}  // namespace

const PleDev* ple_dev_register(ngram::PleTable& table, const ngram::PleHash& hash, std::string& error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ngram::PleDeviceView view;
  if (!table.device_view(view)) {
    error = "the table (" + table.type_name() + (table.mode() == 1 ? ", in memory" : ", read from the SSD") +
            ") has no device decode";
    return nullptr;
  }
  if (view.width > 160 || view.row_bytes > 320 || view.row_bytes % 2 != 0 ||
      reinterpret_cast<uintptr_t>(view.rows) % 2 != 0) {
    error = "the table's rows do not fit the device decode";
    return nullptr;
  }
  if (g_rows_host == view.rows) return &g_dev;
  if (g_failed) {
    error = "the table's registration failed earlier";
    return nullptr;
  }
  const auto start = std::chrono::steady_clock::now();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(view.rows) / 4096 * 4096;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(view.rows) + view.row_count * static_cast<uint64_t>(view.row_bytes) + 4095) / 4096 * 4096;
  auto failed = [&](cudaError_t e) {
    cudaGetLastError();
    g_failed = true;
    error = std::string("the table's registration failed: ") + cudaGetErrorString(e);
    return nullptr;
  };
  cudaError_t e = cudaHostRegister(reinterpret_cast<void*>(begin), end - begin, cudaHostRegisterPortable | cudaHostRegisterMapped);
  if (e != cudaSuccess) return failed(e);
  void* mapped = nullptr;
  e = cudaHostGetDevicePointer(&mapped, reinterpret_cast<void*>(begin), 0);
  if (e != cudaSuccess) return failed(e);
  PleDev dev;
  dev.rows = static_cast<const uint8_t*>(mapped) + (reinterpret_cast<uintptr_t>(view.rows) - begin);
  dev.row_count = view.row_count;
  dev.row_bytes = view.row_bytes;
  dev.width = view.width;
  dev.kind = view.kind;
  dev.bits = view.k_bits;
  if (view.kind == 1) {
    void* bias = nullptr;
    void* book = nullptr;
    if ((e = cudaMalloc(&bias, sizeof(float) * 16 * view.width)) != cudaSuccess) return failed(e);
    if ((e = cudaMalloc(&book, sizeof(float) * 1021)) != cudaSuccess) return failed(e);
    if ((e = cudaMemcpy(bias, view.head_bias, sizeof(float) * 16 * view.width, cudaMemcpyHostToDevice)) != cudaSuccess)
      return failed(e);
    if ((e = cudaMemcpy(book, view.codebook, sizeof(float) * 1021, cudaMemcpyHostToDevice)) != cudaSuccess)
      return failed(e);
    dev.head_bias = static_cast<const float*>(bias);
    dev.codebook = static_cast<const float*>(book);
  }
  dev.hash = hash;
  g_dev = dev;
  g_rows_host = view.rows;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  platform::log_info("trevik ple", "device gather: %.1f GiB table registered in %.2f s",
                     static_cast<double>(end - begin) / (1ull << 30), seconds);
  return &g_dev;
}

void ple_dev_gather(const PleDev* dev, const int32_t* tokens, const int32_t* prev, int T, float* out,
                    cudaStream_t stream) {
  if (T <= 0 || dev == nullptr || dev->rows == nullptr)
    throw std::invalid_argument("ple_dev_gather: no table or no tokens");
  LaunchShape shape;
  shape.grid = dim3(16, static_cast<unsigned>(T));
  shape.block = dim3(160);
  shape.stream = stream;
  const cudaError_t e = launch(shape, &ple_dev_gather_kernel, *dev, tokens, prev, out);
  if (e != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(std::string("ple_dev_gather: ") + cudaGetErrorString(e));
  }
}

}  // namespace trevik::kernels
