// Fixtures of the native product tests: weights of every type, q8_1 columns quantized on the
// device, and a scalar model of the row kernels' walk and reduction order.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../kernels_experts/support.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/block_format.h"
#include "kernels/mmvq/mmvq_kernels.h"
#include "kernels/mmvq/native_mmvq.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/sync.h"

namespace trevik::kernels::test {

// A subnormal result flushed to a zero of its sign, as the device's flushing arithmetic gives it.
inline float ftz(float v) {
  return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v;
}

struct Stream {
  cudaStream_t s = nullptr;
  Stream() { cudaStreamCreate(&s); }
  ~Stream() { cudaStreamDestroy(s); }
};

inline int values_of(int t) {
  return t == 2 ? 32 : block_values(t);
}
inline int bytes_of(int t) {
  return t == 2 ? 18 : block_bytes_of(t);
}

// Random weights of n_out rows of n_in values.
inline std::vector<uint8_t> matrix(int t, int n_in, int n_out, std::mt19937& rng) {
  const size_t blocks = static_cast<size_t>(n_in / values_of(t)) * n_out;
  if (t != 2) return weights(t, blocks, rng);
  std::vector<uint8_t> w(blocks * 18);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  for (auto& b : w) b = static_cast<uint8_t>(byte(rng));
  for (size_t k = 0; k < blocks; ++k) cpu::test::put_half(w.data() + 18 * k, scale(rng));
  return w;
}

// Dequantized row r.
inline std::vector<float> dequant_row(int t, const std::vector<uint8_t>& w, int n_in, int r) {
  const size_t row_bytes = static_cast<size_t>(n_in / values_of(t)) * bytes_of(t);
  const uint8_t* row = w.data() + r * row_bytes;
  std::vector<float> out(n_in);
  if (t == 2) {
    for (int b = 0; b < n_in / 32; ++b) {
      const uint8_t* blk = row + 18 * b;
      uint16_t h;
      std::memcpy(&h, blk, 2);
      const float d = cpu::half_to_float(h);
      for (int j = 0; j < 16; ++j) {
        out[32 * b + j] = d * static_cast<float>((blk[2 + j] & 15) - 8);
        out[32 * b + j + 16] = d * static_cast<float>((blk[2 + j] >> 4) - 8);
      }
    }
    return out;
  }
  cpu::block_format(static_cast<cpu::ggml_type>(t))->to_float(row, out.data(), n_in);
  return out;
}

// Quantizes ncols columns of n_in floats on the device with the column quantizer.
inline std::vector<Q81Block> quantize_columns(const std::vector<float>& x, int n_in, int ncols,
                                              cudaStream_t s) {
  float* dx = to_device(x);
  Q81Block* q = nullptr;
  cudaMalloc(&q, native_q8_1_bytes(n_in, ncols));
  native_quantize_q8_1(dx, q, n_in, ncols, s);
  cudaStreamSynchronize(s);
  auto out = from_device(q, static_cast<size_t>(ncols) * n_in / 32);
  cudaFree(dx);
  cudaFree(q);
  return out;
}

// The row kernels' order for one (row, column): thread t = 32w + l sums its units in block
// order, warp 0 adds warps 1, 2, 3 in order, then the lanes are reduced by a butterfly.
template <class Unit>
float row_model(int L, int nb, Unit unit) {
  float lanes[32];
  for (int l = 0; l < 32; ++l) {
    float s = 0.0f;
    for (int w = 0; w < 4; ++w) {
      const int t = 32 * w + l;
      float acc = 0.0f;
      for (int b = t / L; b < nb; b += 128 / L) unit(b, t % L, acc);
      s = w == 0 ? acc : s + acc;
    }
    lanes[l] = s;
  }
  for (int off = 16; off >= 1; off /= 2) {
    float next[32];
    for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ off];
    std::memcpy(lanes, next, sizeof lanes);
  }
  return lanes[0];
}

// A primary kernel that lets its dependents start at once and copies `n` bytes from src to dst
// only some 20 ms later, so that a dependent reading dst before its grid-dependency wait sees
// dst's old bytes.
namespace {
__global__ void late_copy_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  launch_dependents();
  const unsigned long long start = trevik::kernels::global_timer_ns();
  while (trevik::kernels::global_timer_ns() - start < 20000000ull) __nanosleep(100000);
  for (int64_t i = threadIdx.x; i < n; i += blockDim.x) dst[i] = src[i];
}
}  // namespace

// Runs `product` (which reads `x`) right after a late copy of `xq` into x, first in stream order,
// then started as early as a card may, and returns both outputs of `y` (`count` floats).
template <class Product>
std::pair<std::vector<float>, std::vector<float>> serial_and_early(const std::vector<Q81Block>& xq,
                                                                   Q81Block* x, const float* y, size_t count,
                                                                   cudaStream_t s, Product product) {
  Q81Block* src = to_device(xq);
  const auto run = [&] {
    cudaMemsetAsync(x, 0, xq.size() * sizeof(Q81Block), s);
    LaunchShape shape;
    shape.block = dim3(128);
    shape.stream = s;
    (void)launch(shape, late_copy_kernel, reinterpret_cast<const uint8_t*>(src),
                 reinterpret_cast<uint8_t*>(x), static_cast<int64_t>(xq.size() * sizeof(Q81Block)));
    product();
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    return from_device(y, count);
  };
  auto serial = run();
  const PdlState saved = pdl_state();
  pdl_state().allowed = true;
  pdl_state().plain_left = 0;
  hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
  auto early = run();
  hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
  pdl_state() = saved;
  cudaFree(src);
  return {serial, early};
}

}  // namespace trevik::kernels::test
