// The forward's weight products against CPU references: the matrix-vector forms bit for bit
// against the q8x model, the MMQ and cuBLAS forms within the error their input rounding allows,
// the 128-row pieces and the bounds word that MMQ products of one row count write once.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "models/ernie55/products.h"
#include "tests/support/ernie55/q8x_model.h"

namespace trevik::test {
namespace {

using models::ernie55::Products;
using models::ernie55::ProductWeight;

template <typename T>
T* upload(const std::vector<T>& v) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, v.size() * sizeof(T) + 64), cudaSuccess);
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return static_cast<T*>(p);
}

template <typename T>
std::vector<T> download(const T* p, size_t n) {
  std::vector<T> v(n);
  cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  return v;
}

float half_value(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return __half2float(__ushort_as_half(h));
}

std::vector<uint8_t> q8_0_weights(int rows, int width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> w(size_t(rows) * width / 32 * 34);
  for (size_t b = 0; b < w.size() / 34; ++b) {
    const uint16_t d = __half_as_ushort(__float2half_rn(std::uniform_real_distribution<float>(0.001f, 0.02f)(rng)));
    std::memcpy(&w[b * 34], &d, 2);
    for (int i = 0; i < 32; ++i) w[b * 34 + 2 + i] = uint8_t(int8_t(int(rng() % 255) - 127));
  }
  return w;
}

std::vector<float> floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return v;
}

// A card's product state over freshly allocated buffers.
struct Card {
  cudaStream_t stream = nullptr;
  cublasHandle_t cublas = nullptr;
  prefill::mmq::ContextHolder mmq = prefill::mmq::make_context();
  std::vector<void*> owned;
  Products p;
  explicit Card(int64_t bf16_width) {
    cudaStreamCreate(&stream);
    cublasCreate(&cublas);
    cublasSetStream(cublas, stream);
    const auto alloc = [&](uint64_t bytes) {
      void* q = nullptr;
      EXPECT_EQ(cudaMalloc(&q, bytes), cudaSuccess);
      owned.push_back(q);
      return q;
    };
    p.stream = stream;
    p.cublas = cublas;
    p.mmq = &mmq;
    p.d_xq = alloc(128ull * 2048 / 128 * 144 * 2);
    p.d_bf16_x = static_cast<uint16_t*>(alloc(static_cast<uint64_t>(bf16_width) * 256));
    p.d_mmq_bounds = static_cast<int32_t*>(alloc(8));
    auto* iota = static_cast<int32_t*>(alloc(1024));
    prefill::mmq::iota(iota, 256, stream);
    p.d_mmq_iota = iota;
    p.bf16_width = bf16_width;
    p.workspace_width = bf16_width;
  }
  ~Card() {
    cudaStreamSynchronize(stream);
    for (void* q : owned) cudaFree(q);
    cublasDestroy(cublas);
    cudaStreamDestroy(stream);
  }
};

// Row r of the Q8_0 product in double with unquantized inputs, and the bound of what quantizing
// the inputs to q8_1 can change: per 32-value block, half a step (amax / 127 / 2) times the
// block's absolute weights, plus a float accumulation allowance.
void q8_reference(const std::vector<uint8_t>& w, const float* x, int k, int row, double& value, double& bound) {
  value = 0;
  bound = 0;
  for (int b = 0; b < k / 32; ++b) {
    const uint8_t* wb = &w[(size_t(row) * (k / 32) + b) * 34];
    const double d = half_value(wb);
    double amax = 0, absw = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(double(x[b * 32 + i])));
    for (int i = 0; i < 32; ++i) {
      const double wi = d * int8_t(wb[2 + i]);
      value += wi * x[b * 32 + i];
      absw += std::fabs(wi);
    }
    // Half a quantization step, and the fp16 rounding of the block scale (relative 2^-11).
    bound += absw * (amax / 127.0 * 0.5 + amax * 1.0 / 2048.0);
  }
  bound += 1e-4;
}

TEST(Ernie55Products, Q8FormsAgainstReferences) {
  const int m = 96;
  // Widths of the q8x kernels and a narrow one (the dense FFN's down product) of the general
  // matrix-vector product and MMQ's padded blocks.
  for (const int k : {1024, 96})
  for (int n : {1, 5, 8, 9, 40, 128, 129, 136, 150}) {
    if (k != 1024 && n > 40) continue;
    SCOPED_TRACE(testing::Message() << k << " x " << n);
    const std::vector<uint8_t> w = q8_0_weights(m, k, 7);
    uint8_t* wd = upload(w);
    const ProductWeight W{wd, 8, static_cast<int64_t>(w.size())};
    Card card(k);
    const std::vector<float> x = floats(size_t(n) * k, 11 + n);
    float* xd = upload(x);
    float* yd = upload(std::vector<float>(size_t(n) * m, -7.0f));
    std::string error;
    ASSERT_TRUE(card.p.product_q8(W, xd, yd, k, m, n, error)) << error;
    cudaStreamSynchronize(card.stream);
    const std::vector<float> y = download(yd, size_t(n) * m);
    // The last piece of up to 8 rows is quantized in the column layout and read by the q8x
    // kernel: bit for bit against its model on the device's own quantized columns.
    const int last = n % 128 == 0 ? 128 : n % 128;
    if (last <= 8 && k % 1024 == 0) {
      const std::vector<uint8_t> xq = download(static_cast<const uint8_t*>(card.p.d_xq), size_t(last) * k / 32 * 36);
      for (int c = 0; c < last; ++c)
        for (int i = 0; i < m; ++i) {
          const float want = testing_support::ernie55::q8x_dot(w.data(), xq.data(), k, i, c);
          ASSERT_EQ(want, y[size_t(n - last + c) * m + i]) << "row " << n - last + c << " output " << i;
        }
    }
    for (int r = 0; r < n; ++r)
      for (int i = 0; i < m; ++i) {
        double want, bound;
        q8_reference(w, &x[size_t(r) * k], k, i, want, bound);
        ASSERT_NEAR(y[size_t(r) * m + i], want, bound) << "row " << r << " output " << i;
      }
    // Only MMQ pieces write the bounds: once per distinct row count.
    const int64_t writes = n <= 8 ? 0 : n <= 128 ? 1 : 1 + (last > 8 && last != 128 ? 1 : 0);
    EXPECT_EQ(card.p.bounds_writes(), writes);
    cudaFree(xd);
    cudaFree(yd);
    cudaFree(wd);
  }
}

TEST(Ernie55Products, RepeatedMmqShapeWritesBoundsOnce) {
  const int k = 1024, m = 64, n = 64;
  const std::vector<uint8_t> w = q8_0_weights(m, k, 3);
  uint8_t* wd = upload(w);
  const ProductWeight W{wd, 8, static_cast<int64_t>(w.size())};
  Card card(k);
  float* xd = upload(floats(size_t(n) * k, 5));
  float* yd = upload(std::vector<float>(size_t(n) * m));
  std::string error;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(card.p.product_q8(W, xd, yd, k, m, n, error)) << error;
  EXPECT_EQ(card.p.bounds_writes(), 1);
  EXPECT_EQ(card.p.prepared().size(), 1u);
  cudaStreamSynchronize(card.stream);
  cudaFree(xd);
  cudaFree(yd);
  cudaFree(wd);
}

// BF16 weights: the matrix-vector form reads fp32 inputs, the cuBLAS form BF16-rounded ones;
// both within the input rounding (2^-8 relative per value) of the double product.
TEST(Ernie55Products, Bf16FormsAgainstReference) {
  const int m = 48;
  struct Case {
    int k, n, staging;
  };
  for (const Case c : {Case{256, 3, 256}, Case{256, 20, 256}, Case{512, 9, 256}, Case{256, 130, 256}}) {
    SCOPED_TRACE(testing::Message() << c.k << " x " << c.n);
    std::vector<uint16_t> w(size_t(m) * c.k);
    const std::vector<float> wf = floats(w.size(), 17);
    for (size_t i = 0; i < w.size(); ++i) {
      uint32_t b;
      std::memcpy(&b, &wf[i], 4);
      w[i] = static_cast<uint16_t>(b >> 16);
    }
    uint16_t* wd = upload(w);
    Card card(c.staging);
    const std::vector<float> x = floats(size_t(c.n) * c.k, 19);
    float* xd = upload(x);
    float* yd = upload(std::vector<float>(size_t(c.n) * m, -7.0f));
    std::string error;
    ASSERT_TRUE(card.p.product_bf16({wd, 30, int64_t(w.size() * 2)}, xd, yd, c.k, m, c.n, error)) << error;
    cudaStreamSynchronize(card.stream);
    const std::vector<float> y = download(yd, size_t(c.n) * m);
    for (int r = 0; r < c.n; ++r)
      for (int i = 0; i < m; ++i) {
        double want = 0, absum = 0;
        for (int j = 0; j < c.k; ++j) {
          uint32_t b = uint32_t(w[size_t(i) * c.k + j]) << 16;
          float wv;
          std::memcpy(&wv, &b, 4);
          want += double(wv) * x[size_t(r) * c.k + j];
          absum += std::fabs(double(wv) * x[size_t(r) * c.k + j]);
        }
        ASSERT_NEAR(y[size_t(r) * m + i], want, absum / 256.0 + 1e-5) << "row " << r << " output " << i;
      }
    cudaFree(wd);
    cudaFree(xd);
    cudaFree(yd);
  }
}

}  // namespace
}  // namespace trevik::test
