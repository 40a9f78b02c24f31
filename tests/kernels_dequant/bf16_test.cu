// The bf16 x fp32 products: a scalar model of their walk and reductions (bit for bit), a double
// reference (within fp32 rounding), the launch shapes and the argument checks.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "kernels/dequant/native_bf16.h"

namespace trevik::kernels {
namespace {

float ftz(float v) {
  return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v;
}
float add(float a, float b) {
  return ftz(ftz(a) + ftz(b));
}
float fma_(float a, float b, float c) {
  return ftz(std::fmaf(ftz(a), ftz(b), ftz(c)));
}
float bf(uint16_t h) {
  const uint32_t u = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The transposing butterfly over 32 lanes of V values each; returns the value lane v ends with.
std::vector<float> transpose_reduce(std::vector<std::vector<float>> a, int V) {
  int m = V;
  for (int d = 16; d >= 1; d /= 2) {
    std::vector<std::vector<float>> next = a;
    if (d >= m) {
      for (int l = 0; l < 32; ++l)
        for (int i = 0; i < m; ++i) next[l][i] = add(a[l][i], a[l ^ d][i]);
    } else {
      const int h = m / 2;
      for (int l = 0; l < 32; ++l) {
        const bool upper = (l & d) != 0;
        for (int i = 0; i < h; ++i) {
          const float send = upper ? a[l ^ d][h + i] : a[l ^ d][i];  // what the partner sends
          const float keep = upper ? a[l][h + i] : a[l][i];
          next[l][i] = add(keep, send);
        }
      }
      m = h;
    }
    a = next;
  }
  std::vector<float> out(32);
  for (int l = 0; l < 32; ++l) out[l] = a[l][0];
  return out;
}

// Model of a general kernel's block: T threads, C columns, rows rows (given), value v = r C + c.
std::vector<float> block_model(int T, int C, const std::vector<const uint16_t*>& rows,
                               const std::vector<const float*>& cols, int n_in) {
  const int R = static_cast<int>(rows.size());
  const int V = C * R;
  const int warps = T / 32;
  std::vector<std::vector<float>> partial(V, std::vector<float>(32, 0.0f));
  std::vector<float> result(V);
  for (int w = 0; w < warps; ++w) {
    std::vector<std::vector<float>> acc(32, std::vector<float>(V, 0.0f));
    for (int l = 0; l < 32; ++l) {
      const int t = 32 * w + l;
      for (int i = t; i < n_in / 2; i += T)
        for (int r = 0; r < R; ++r) {
          if (!rows[r]) break;
          for (int c = 0; c < C; ++c) {
            const float x0 = cols[c] ? cols[c][2 * i] : 0.0f, x1 = cols[c] ? cols[c][2 * i + 1] : 0.0f;
            acc[l][r * C + c] = fma_(bf(rows[r][2 * i]), x0, acc[l][r * C + c]);
            acc[l][r * C + c] = fma_(bf(rows[r][2 * i + 1]), x1, acc[l][r * C + c]);
          }
        }
    }
    const auto red = transpose_reduce(acc, V);
    for (int v = 0; v < V; ++v) {
      if (T == 32) result[v] = red[v];
      partial[v][w] = red[v];
    }
  }
  if (T > 32) {
    std::vector<std::vector<float>> second(32, std::vector<float>(V));
    for (int l = 0; l < 32; ++l)
      for (int v = 0; v < V; ++v) second[l][v] = partial[v][l];
    const auto red = transpose_reduce(second, V);
    for (int v = 0; v < V; ++v) result[v] = red[v];
  }
  return result;
}

struct Data {
  std::vector<uint16_t> w;
  std::vector<float> x;
};
Data random_data(int64_t rows, int64_t n_in, int ncols, std::mt19937& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  Data d;
  d.w.resize(rows * n_in);
  for (auto& v : d.w) {
    const float f = g(rng);
    v = static_cast<uint16_t>(bits(f) >> 16);
  }
  d.x.resize(static_cast<size_t>(ncols) * n_in);
  for (auto& v : d.x) v = g(rng);
  return d;
}

template <class T>
T* dev(const std::vector<T>& v) {
  T* p = nullptr;
  cudaMalloc(&p, std::max<size_t>(1, v.size()) * sizeof(T));
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}
template <class T>
std::vector<T> host(const T* p, size_t n) {
  std::vector<T> v(n);
  cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  return v;
}

void expect_near_double(const Data& d, int64_t n_in, int64_t n_out, int ncols, const std::vector<float>& y) {
  for (int c = 0; c < ncols; ++c)
    for (int64_t r = 0; r < n_out; ++r) {
      double ref = 0, mag = 0;
      for (int64_t k = 0; k < n_in; ++k) {
        const double p = static_cast<double>(bf(d.w[r * n_in + k])) * d.x[c * n_in + k];
        ref += p;
        mag += std::fabs(p);
      }
      EXPECT_NEAR(ref, y[c * n_out + r], 1e-6 * mag + 1e-30) << c << " " << r;
    }
}

TEST(Bf16, BlockThreads) {
  for (auto [n, t] : std::vector<std::pair<int64_t, int>>{{2, 32},
                                                          {64, 32},
                                                          {66, 64},
                                                          {100, 64},
                                                          {130, 96},
                                                          {200, 128},
                                                          {256, 128},
                                                          {512, 256},
                                                          {514, 160},
                                                          {520, 160},
                                                          {768, 192},
                                                          {1000, 256},
                                                          {1024, 256},
                                                          {4096, 256}})
    EXPECT_EQ(t, mmvf_block_threads(n)) << n;
}

TEST(Bf16, LaunchShapes) {
  auto m = mmvf_multi_shape(2048, 4096, 8, 2);
  EXPECT_FALSE(m.wide);
  EXPECT_EQ(8, m.cols);
  EXPECT_EQ(1, m.rows);
  m = mmvf_multi_shape(2048, 4096, 9, 170);  // 128 x 2 blocks of 32 rows < 340: 16 rows
  EXPECT_TRUE(m.wide);
  EXPECT_EQ(16, m.rows);
  EXPECT_EQ(32, mmvf_multi_shape(2048, 4096, 16, 2).rows);
  EXPECT_EQ(8, mmvf_multi_shape(2048, 64, 9, 170).rows);
  m = mmvf_multi_shape(1000, 10, 3, 2);
  EXPECT_EQ(4, m.cols);
  EXPECT_EQ(1, m.rows);
  EXPECT_EQ(256, m.threads);
  EXPECT_EQ(2, mmvf_multi_shape(64, 10, 20, 2).rows);
  EXPECT_EQ(4, mmvf_multi_shape(64, 10, 25, 2).rows);
  auto p = mmvf_pair_shape(64, 3, 1, 4);
  EXPECT_EQ(1, p.cols);
  EXPECT_EQ(1, p.rows);
  EXPECT_EQ(2, mmvf_pair_shape(64, 8, 1, 4).rows);
  EXPECT_EQ(4, mmvf_pair_shape(64, 9, 1, 4).rows);
  EXPECT_EQ(4, mmvf_pair_shape(64, 9, 3, 4).cols);
  EXPECT_EQ(8, mmvf_pair_shape(64, 9, 5, 4).cols);
}

TEST(Bf16, SingleColumnMatchesModelAndReference) {
  std::mt19937 rng(1);
  cudaStream_t s;
  cudaStreamCreate(&s);
  for (int64_t n_in : {2, 66, 514, 1024}) {
    const int64_t n_out = 3;
    const Data d = random_data(n_out, n_in, 1, rng);
    uint16_t* dw = dev(d.w);
    float* dx = dev(d.x);
    float* dy = dev(std::vector<float>(n_out, 9.0f));
    bf16_gemv_fp32_mmvf(dx, dw, dy, n_in, n_out, s);
    cudaStreamSynchronize(s);
    const auto y = host(dy, n_out);
    for (int64_t r = 0; r < n_out; ++r) {
      const auto m = block_model(mmvf_block_threads(n_in), 1, {d.w.data() + r * n_in}, {d.x.data()},
                                 static_cast<int>(n_in));
      EXPECT_EQ(bits(m[0]), bits(y[r])) << n_in << " " << r;
    }
    expect_near_double(d, n_in, n_out, 1, y);
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
  cudaStreamDestroy(s);
}

struct Multi {
  int64_t n_in, n_out;
  int ncols;
};

TEST(Bf16, MultiColumnsMatchModelAndReference) {
  std::mt19937 rng(2);
  cudaStream_t s;
  cudaStreamCreate(&s);
  for (const Multi c : {Multi{64, 5, 3}, Multi{130, 7, 6}, Multi{256, 5, 12}, Multi{96, 9, 27},
                        Multi{2048, 9, 10}, Multi{2048, 3, 16}}) {
    const Data d = random_data(c.n_out, c.n_in, c.ncols, rng);
    uint16_t* dw = dev(d.w);
    float* dx = dev(d.x);
    float* dy = dev(std::vector<float>(c.n_out * c.ncols, 9.0f));
    bf16_gemv_fp32_mmvf_multi(dx, c.n_in, dw, dy, c.n_out, c.n_in, c.n_out, c.ncols, s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    const auto y = host(dy, c.n_out * c.ncols);
    expect_near_double(d, c.n_in, c.n_out, c.ncols, y);
    const MmvfShape sh = mmvf_multi_shape(c.n_in, c.n_out, c.ncols, 1 << 20);
    if (!sh.wide) {
      for (int64_t r0 = 0; r0 < c.n_out; r0 += sh.rows)
        for (int c0 = 0; c0 < c.ncols; c0 += sh.cols) {
          std::vector<const uint16_t*> rows(sh.rows);
          std::vector<const float*> cols(sh.cols);
          for (int r = 0; r < sh.rows; ++r)
            rows[r] = r0 + r < c.n_out ? d.w.data() + (r0 + r) * c.n_in : nullptr;
          for (int k = 0; k < sh.cols; ++k)
            cols[k] = c0 + k < c.ncols ? d.x.data() + (c0 + k) * c.n_in : nullptr;
          const auto m = block_model(sh.threads, sh.cols, rows, cols, static_cast<int>(c.n_in));
          for (int r = 0; r < sh.rows && r0 + r < c.n_out; ++r)
            for (int k = 0; k < sh.cols && c0 + k < c.ncols; ++k)
              EXPECT_EQ(bits(m[r * sh.cols + k]), bits(y[(c0 + k) * c.n_out + r0 + r]))
                  << r0 + r << " " << c0 + k;
        }
    }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
  cudaStreamDestroy(s);
}

TEST(Bf16, PairSplitsRowsBetweenOutputs) {
  std::mt19937 rng(3);
  cudaStream_t s;
  cudaStreamCreate(&s);
  for (int ncols : {1, 3, 9}) {
    const int64_t n_in = 128, n1 = 5, n2 = 3;
    const Data d = random_data(n1 + n2, n_in, ncols, rng);
    uint16_t* dw = dev(d.w);
    float* dx = dev(d.x);
    float* y1 = dev(std::vector<float>(n1 * ncols, 9.0f));
    float* y2 = dev(std::vector<float>(n2 * ncols, 9.0f));
    bf16_gemv_fp32_mmvf_pair(dx, n_in, dw, y1, n1, n1, dw + n1 * n_in, y2, n2, n2, n_in, ncols, s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    const auto a = host(y1, n1 * ncols), b = host(y2, n2 * ncols);
    std::vector<float> joined((n1 + n2) * ncols);
    for (int c = 0; c < ncols; ++c) {
      for (int r = 0; r < n1; ++r) joined[c * (n1 + n2) + r] = a[c * n1 + r];
      for (int r = 0; r < n2; ++r) joined[c * (n1 + n2) + n1 + r] = b[c * n2 + r];
    }
    expect_near_double(d, n_in, n1 + n2, ncols, joined);
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(y1);
    cudaFree(y2);
  }
  cudaStreamDestroy(s);
}

TEST(Bf16, ColumnsInGroupsOfEight) {
  std::mt19937 rng(4);
  cudaStream_t s;
  cudaStreamCreate(&s);
  const int64_t n_in = 64, n_out = 4;
  const int ncols = 9;
  const Data d = random_data(n_out, n_in, ncols, rng);
  uint16_t* dw = dev(d.w);
  float* dx = dev(d.x);
  float* dy = dev(std::vector<float>(n_out * ncols));
  bf16_gemv_fp32_columns(dx, dw, dy, n_in, n_out, ncols, s);
  cudaStreamSynchronize(s);
  expect_near_double(d, n_in, n_out, ncols, host(dy, n_out * ncols));
  cudaFree(dw);
  cudaFree(dx);
  cudaFree(dy);
  cudaStreamDestroy(s);
}

template <class F>
std::string thrown(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "nothing";
}

TEST(Bf16, Checks) {
  float* buf = nullptr;
  cudaMalloc(&buf, 1024);
  auto* w = reinterpret_cast<const uint16_t*>(buf);
  auto* w2 = reinterpret_cast<const uint16_t*>(reinterpret_cast<char*>(buf) + 2);
  const std::string size = "bf16_gemv_fp32_mmvf: require positive even n_in and positive n_out <= INT_MAX";
  const std::string ptr = "bf16_gemv_fp32_mmvf: null or misaligned pointer";
  const std::string multi = "bf16_gemv_fp32_mmvf_multi: even n_in/ldx, aligned pointers";
  const std::string pair = "bf16_gemv_fp32_mmvf_pair: even n_in/ldx, aligned pointers, rows in both";
  EXPECT_EQ(size, thrown([&] { bf16_gemv_fp32_mmvf(nullptr, w, buf, 3, 1, nullptr); }));
  EXPECT_EQ(size, thrown([&] { bf16_gemv_fp32_mmvf(buf, w, buf, 0, 1, nullptr); }));
  EXPECT_EQ(ptr, thrown([&] { bf16_gemv_fp32_mmvf(buf, w2, buf, 2, 1, nullptr); }));
  EXPECT_EQ(ptr, thrown([&] { bf16_gemv_fp32_mmvf_multi(buf, 2, w2, buf, 4, 2, 1, 1, nullptr); }));
  EXPECT_EQ(multi, thrown([&] { bf16_gemv_fp32_mmvf_multi(buf, 3, w, buf, 4, 2, 4, 2, nullptr); }));
  EXPECT_EQ(multi, thrown([&] { bf16_gemv_fp32_mmvf_multi(buf, 2, w2, buf, 4, 2, 4, 2, nullptr); }));
  EXPECT_EQ(multi, thrown([&] { bf16_gemv_fp32_mmvf_multi(buf, 2, w, buf, 4, 2, 4, 0, nullptr); }));
  EXPECT_EQ(pair,
            thrown([&] { bf16_gemv_fp32_mmvf_pair(buf, 2, w, buf, 2, 2, w, buf, 2, 0, 2, 1, nullptr); }));
  EXPECT_EQ(pair,
            thrown([&] { bf16_gemv_fp32_mmvf_pair(buf, 2, w, buf, 2, 2, w, nullptr, 2, 2, 2, 1, nullptr); }));
  cudaFree(buf);
}

}  // namespace
}  // namespace trevik::kernels
