// The library products and the radix sort spread over the library workers: the bits are those
// of one thread summing every output element in ascending k, at any number of workers.
#include <cublasLt.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cub/device/device_radix_sort.cuh>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace hc = trevik::hostcuda;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr
#define BLAS_OK(expr) ASSERT_EQ(CUBLAS_STATUS_SUCCESS, (expr)) << #expr

namespace {

struct Operand {
  cudaDataType_t type;
  std::vector<unsigned char> bytes;
  float at(size_t i) const {
    if (type == CUDA_R_32F) {
      float f;
      std::memcpy(&f, &bytes[4 * i], 4);
      return f;
    }
    std::uint16_t h;
    std::memcpy(&h, &bytes[2 * i], 2);
    return type == CUDA_R_16F ? hc::half_to_float(h) : hc::bf16_to_float(h);
  }
};

Operand random_operand(cudaDataType_t type, size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  Operand o{type, {}};
  o.bytes.resize(count * (type == CUDA_R_32F ? 4 : 2));
  for (size_t i = 0; i < count; ++i) {
    float x = u(rng);
    if (type == CUDA_R_32F) {
      std::memcpy(&o.bytes[4 * i], &x, 4);
    } else {
      std::uint16_t h = type == CUDA_R_16F ? hc::float_to_half(x) : hc::float_to_bf16(x);
      std::memcpy(&o.bytes[2 * i], &h, 2);
    }
  }
  return o;
}

// The n x n identity in a 16-bit type (the same stored either way round).
Operand identity(cudaDataType_t type, int n) {
  const std::uint16_t one = type == CUDA_R_16F ? 0x3c00 : 0x3f80;
  Operand o{type, std::vector<unsigned char>(2ull * n * n)};
  for (int i = 0; i < n; ++i) std::memcpy(&o.bytes[2 * (i + 1ull * i * n)], &one, 2);
  return o;
}

float tf32(float x) {
  std::uint32_t u = hc::f32_bits(x);
  if ((u & 0x7f800000u) == 0x7f800000u) return x;
  return hc::f32_from((u + 0x1000u) & 0xffffe000u);
}

struct GemmCase {
  const char* name;
  cudaDataType_t type;
  bool ta, tb;
  int m, n, k, batches;
  float beta;
  bool tf32;
  // Codes from every finite 16-bit value (subnormals too) in A times an identity B, or an
  // identity A times such codes in B: each output is then one code's value as converted.
  // (all_codes_a: infinities and NaNs too, which make their rows NaN.) zeros_a: an A of +0 and -0
  // against uniform columns, whose sums are +0; zeros_a_inf: the same with an infinity in B's
  // column 5, which makes that column NaN.
  enum Fill { uniform, codes_a, codes_b, all_codes_a, zeros_a, zeros_a_inf } fill = uniform;
};

// Codes drawn uniformly from every finite 16-bit value of the type, or from every value.
Operand random_codes(cudaDataType_t type, size_t count, std::mt19937& rng, bool finite = true) {
  const std::uint16_t top = type == CUDA_R_16F ? 0x7c00 : 0x7f80;
  Operand o{type, std::vector<unsigned char>(2 * count)};
  for (size_t i = 0; i < count; ++i) {
    std::uint16_t h;
    do h = static_cast<std::uint16_t>(rng());
    while (finite && (h & top) == top);
    std::memcpy(&o.bytes[2 * i], &h, 2);
  }
  return o;
}

// The single-thread loop: every element summed in ascending k, each step rounded to f32.
std::vector<float> reference(const GemmCase& c, const Operand& a, const Operand& b,
                             const std::vector<float>& c0, int lda, int ldb, long long sa, long long sb) {
  std::vector<float> d(c0);
  const long long sc = 1ll * c.m * c.n;
  for (int bt = 0; bt < c.batches; ++bt)
    for (int j = 0; j < c.n; ++j)
      for (int i = 0; i < c.m; ++i) {
        float acc = 0.0f;
        for (int q = 0; q < c.k; ++q) {
          float x = a.at(bt * sa + (c.ta ? q + 1ll * i * lda : i + 1ll * q * lda));
          float y = b.at(bt * sb + (c.tb ? j + 1ll * q * ldb : q + 1ll * j * ldb));
          if (c.tf32 && c.type == CUDA_R_32F) x = tf32(x), y = tf32(y);
          acc = acc + x * y;
        }
        float r = 1.25f * acc;
        const long long at = bt * sc + i + 1ll * j * c.m;
        if (c.beta != 0.0f) r = r + c.beta * c0[at];
        d[at] = r;
      }
  return d;
}

class LibraryWorkers : public ::testing::TestWithParam<GemmCase> {
 protected:
  void TearDown() override {
    hc::set_library_workers(0);
    hc::set_wide_products(true);
  }
};

TEST_P(LibraryWorkers, ProductsGiveTheSingleThreadBitsAtAnyWorkerCount) {
  const GemmCase& c = GetParam();
  std::mt19937 rng(7);
  const int lda = c.ta ? c.k : c.m, ldb = c.tb ? c.n : c.k;
  const long long sa = 1ll * c.m * c.k, sb = 1ll * c.k * c.n, sc = 1ll * c.m * c.n;
  Operand a = c.fill == GemmCase::codes_b ? identity(c.type, c.k)
              : c.fill == GemmCase::codes_a || c.fill == GemmCase::all_codes_a
                  ? random_codes(c.type, sa * c.batches, rng, c.fill == GemmCase::codes_a)
                                             : random_operand(c.type, sa * c.batches, rng);
  Operand b = c.fill == GemmCase::codes_a || c.fill == GemmCase::all_codes_a ? identity(c.type, c.k)
              : c.fill == GemmCase::codes_b ? random_codes(c.type, sb * c.batches, rng)
                                             : random_operand(c.type, sb * c.batches, rng);
  if (c.fill == GemmCase::zeros_a || c.fill == GemmCase::zeros_a_inf) {
    ASSERT_NE(c.type, CUDA_R_32F);
    for (size_t i = 0; i < a.bytes.size(); i += 2) {
      a.bytes[i] = 0;
      a.bytes[i + 1] = rng() % 2 ? 0x80 : 0;  // -0 or +0
    }
  }
  if (c.fill == GemmCase::zeros_a_inf) {
    const std::uint16_t inf = c.type == CUDA_R_16F ? 0x7c00 : 0x7f80;
    const size_t at = c.tb ? 5 + 3ull * ldb : 3 + 5ull * ldb;  // B's element (3, 5)
    std::memcpy(&b.bytes[2 * at], &inf, 2);
  }
  std::vector<float> c0(sc * c.batches);
  for (float& x : c0) x = std::uniform_real_distribution<float>(-1, 1)(rng);
  const std::vector<float> want = reference(c, a, b, c0, lda, ldb, sa, sb);
  void *da, *db;
  float* dc;
  CUDA_OK(cudaMalloc(&da, a.bytes.size()));
  CUDA_OK(cudaMalloc(&db, b.bytes.size()));
  CUDA_OK(cudaMalloc(&dc, c0.size() * sizeof(float)));
  CUDA_OK(cudaMemcpy(da, a.bytes.data(), a.bytes.size(), cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(db, b.bytes.data(), b.bytes.size(), cudaMemcpyHostToDevice));
  cublasHandle_t h;
  BLAS_OK(cublasCreate(&h));
  cublasLtHandle_t lt;
  BLAS_OK(cublasLtCreate(&lt));
  const float alpha = 1.25f;
  // On the portable path and, where the processor has it, the 256-bit one.
  for (int path = 0; path < 2; ++path) {
    const bool wide = path == 1;
    if (hc::set_wide_products(wide) != wide) continue;
    SCOPED_TRACE(wide ? "256-bit path" : "portable path");
    for (unsigned workers : {1u, 2u, 8u}) {
      hc::set_library_workers(workers);
      CUDA_OK(cudaMemcpy(dc, c0.data(), c0.size() * sizeof(float), cudaMemcpyHostToDevice));
      BLAS_OK(cublasGemmStridedBatchedEx(
          h, c.ta ? CUBLAS_OP_T : CUBLAS_OP_N, c.tb ? CUBLAS_OP_T : CUBLAS_OP_N, c.m, c.n, c.k, &alpha, da,
          c.type, lda, sa, db, c.type, ldb, sb, &c.beta, dc, CUDA_R_32F, c.m, sc, c.batches,
          c.tf32 ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
      std::vector<float> got(c0.size());
      CUDA_OK(cudaMemcpy(got.data(), dc, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), got.size() * sizeof(float))) << "cuBLAS, " << workers;
      if (c.batches != 1) continue;
      // cuBLASLt with split-K asked for: accepted, the same bits.
      cublasLtMatmulDesc_t d;
      BLAS_OK(
          cublasLtMatmulDescCreate(&d, c.tf32 ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F, CUDA_R_32F));
      const int32_t ta = c.ta ? CUBLAS_OP_T : CUBLAS_OP_N, tb = c.tb ? CUBLAS_OP_T : CUBLAS_OP_N;
      BLAS_OK(cublasLtMatmulDescSetAttribute(d, CUBLASLT_MATMUL_DESC_TRANSA, &ta, sizeof ta));
      BLAS_OK(cublasLtMatmulDescSetAttribute(d, CUBLASLT_MATMUL_DESC_TRANSB, &tb, sizeof tb));
      cublasLtMatrixLayout_t la, lb, lc;
      BLAS_OK(cublasLtMatrixLayoutCreate(&la, c.type, c.ta ? c.k : c.m, c.ta ? c.m : c.k, lda));
      BLAS_OK(cublasLtMatrixLayoutCreate(&lb, c.type, c.tb ? c.n : c.k, c.tb ? c.k : c.n, ldb));
      BLAS_OK(cublasLtMatrixLayoutCreate(&lc, CUDA_R_32F, c.m, c.n, c.m));
      cublasLtMatmulPreference_t pref;
      BLAS_OK(cublasLtMatmulPreferenceCreate(&pref));
      cublasLtMatmulHeuristicResult_t res;
      int found = 0;
      BLAS_OK(cublasLtMatmulAlgoGetHeuristic(lt, d, la, lb, lc, lc, pref, 1, &res, &found));
      ASSERT_EQ(1, found);
      const uint32_t splits = 4, scheme = CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE;
      BLAS_OK(cublasLtMatmulAlgoConfigSetAttribute(&res.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &splits,
                                                   sizeof splits));
      BLAS_OK(cublasLtMatmulAlgoConfigSetAttribute(&res.algo, CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME, &scheme,
                                                   sizeof scheme));
      uint32_t back = 0;
      size_t written = 0;
      BLAS_OK(cublasLtMatmulAlgoConfigGetAttribute(&res.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &back,
                                                   sizeof back, &written));
      EXPECT_EQ(4u, back);
      const uint32_t zero = 0;
      EXPECT_EQ(
          CUBLAS_STATUS_INVALID_VALUE,
          cublasLtMatmulAlgoConfigSetAttribute(&res.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &zero, sizeof zero));
      CUDA_OK(cudaMemcpy(dc, c0.data(), c0.size() * sizeof(float), cudaMemcpyHostToDevice));
      BLAS_OK(cublasLtMatmul(lt, d, &alpha, da, la, db, lb, &c.beta, dc, lc, dc, lc, &res.algo, nullptr, 0,
                             nullptr));
      CUDA_OK(cudaMemcpy(got.data(), dc, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), got.size() * sizeof(float))) << "cuBLASLt, " << workers;
      cublasLtMatmulPreferenceDestroy(pref);
      cublasLtMatrixLayoutDestroy(la);
      cublasLtMatrixLayoutDestroy(lb);
      cublasLtMatrixLayoutDestroy(lc);
      cublasLtMatmulDescDestroy(d);
    }
  }
  cublasLtDestroy(lt);
  cublasDestroy(h);
  CUDA_OK(cudaFree(da));
  CUDA_OK(cudaFree(db));
  CUDA_OK(cudaFree(dc));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LibraryWorkers,
    ::testing::Values(GemmCase{"bf16_nt_tails", CUDA_R_16BF, false, true, 37, 53, 67, 1, 0.0f, false},
                      GemmCase{"f16_tn_beta", CUDA_R_16F, true, false, 19, 33, 130, 1, 0.5f, false},
                      GemmCase{"f32_tf32_tt", CUDA_R_32F, true, true, 24, 17, 40, 1, 0.0f, true},
                      GemmCase{"f32_nn_wide", CUDA_R_32F, false, false, 5, 300, 64, 1, -1.0f, false},
                      GemmCase{"bf16_batched", CUDA_R_16BF, false, false, 9, 20, 31, 3, 0.25f, false},
                      GemmCase{"single_row", CUDA_R_16BF, true, false, 1, 70, 256, 1, 0.0f, false},
                      // Products of few columns (row blocks in the lanes): a partial last block,
                      // an odd column, strided rows, batches, tf32.
                      GemmCase{"f16_tn_narrow", CUDA_R_16F, true, false, 70, 3, 300, 1, 0.5f, false},
                      GemmCase{"bf16_nn_narrow", CUDA_R_16BF, false, false, 37, 8, 67, 2, 0.0f, false},
                      GemmCase{"f32_tf32_narrow", CUDA_R_32F, true, true, 33, 1, 40, 1, -1.0f, true},
                      // Runs of adjacent half codes longer than the conversion's buffer, with a tail
                      // (A's rows, then B's columns, as the product widens them).
                      GemmCase{"f16_tn_codes", CUDA_R_16F, true, false, 6, 600, 600, 1, 0.0f, false,
                               GemmCase::codes_a},
                      GemmCase{"f16_nn_codes", CUDA_R_16F, false, false, 600, 6, 600, 1, 0.0f, false,
                               GemmCase::codes_b},
                      // Whole blocks of rows of adjacent half codes, a block of eight columns at a time.
                      GemmCase{"f16_tn_narrow_codes", CUDA_R_16F, true, false, 4096, 8, 8, 1, 0.0f, false,
                               GemmCase::codes_a},
                      GemmCase{"f16_tn_narrow_specials", CUDA_R_16F, true, false, 256, 8, 8, 1, 0.0f, false,
                               GemmCase::all_codes_a},
                      GemmCase{"f16_tn_narrow_batched", CUDA_R_16F, true, false, 64, 2, 24, 3, 0.25f, false},
                      // Zeros in A: the sums of +0 without their products, and a column of B with
                      // an infinity that still gives NaN.
                      GemmCase{"f16_tn_zero_a", CUDA_R_16F, true, false, 41, 70, 33, 1, 0.5f, false,
                               GemmCase::zeros_a},
                      GemmCase{"bf16_nt_zero_a_inf", CUDA_R_16BF, false, true, 41, 70, 33, 2, 0.0f, false,
                               GemmCase::zeros_a_inf}),
    [](const ::testing::TestParamInfo<GemmCase>& i) { return std::string(i.param.name); });

// Products keep their widened rows for the next product: products of growing and shrinking
// sizes on two streams at once, each with the single-thread bits.
TEST(LibraryWorkers, ProductsOfChangingSizesOnTwoStreamsAtOnceKeepTheirBits) {
  const GemmCase shapes[] = {{"", CUDA_R_16F, true, false, 40, 24, 300, 1, 0.0f, false},
                             {"", CUDA_R_16F, true, false, 3, 5, 7, 1, 0.0f, false},
                             {"", CUDA_R_16F, true, false, 64, 20, 520, 1, 0.0f, false},
                             {"", CUDA_R_16F, true, false, 8, 16, 64, 1, 0.0f, false}};
  constexpr int kShapes = sizeof shapes / sizeof shapes[0];
  struct Run {
    Operand a, b;
    std::vector<float> want;
    void *da, *db;
    float* dd;
  } runs[kShapes];
  std::mt19937 rng(11);
  for (int i = 0; i < kShapes; ++i) {
    const GemmCase& c = shapes[i];
    Run& r = runs[i];
    r.a = random_operand(c.type, 1ull * c.m * c.k, rng);
    r.b = random_operand(c.type, 1ull * c.k * c.n, rng);
    r.want = reference(c, r.a, r.b, std::vector<float>(1ull * c.m * c.n), c.k, c.k, 0, 0);
    CUDA_OK(cudaMalloc(&r.da, r.a.bytes.size()));
    CUDA_OK(cudaMalloc(&r.db, r.b.bytes.size()));
    CUDA_OK(cudaMalloc(&r.dd, r.want.size() * sizeof(float)));
    CUDA_OK(cudaMemcpy(r.da, r.a.bytes.data(), r.a.bytes.size(), cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemcpy(r.db, r.b.bytes.data(), r.b.bytes.size(), cudaMemcpyHostToDevice));
  }
  cudaStream_t streams[2];
  cublasHandle_t handles[2];
  for (int s = 0; s < 2; ++s) {
    CUDA_OK(cudaStreamCreate(&streams[s]));
    BLAS_OK(cublasCreate(&handles[s]));
    BLAS_OK(cublasSetStream(handles[s], streams[s]));
  }
  const float alpha = 1.25f, beta = 0.0f;
  for (int round = 0; round < 3 * kShapes; ++round) {
    std::vector<float> got[2];
    for (int s = 0; s < 2; ++s) {
      const GemmCase& c = shapes[(round + 2 * s) % kShapes];
      Run& r = runs[(round + 2 * s) % kShapes];
      got[s].resize(r.want.size());
      CUDA_OK(cudaMemsetAsync(r.dd, 0xff, r.want.size() * sizeof(float), streams[s]));
      BLAS_OK(cublasGemmEx(handles[s], CUBLAS_OP_T, CUBLAS_OP_N, c.m, c.n, c.k, &alpha, r.da, c.type, c.k, r.db,
                           c.type, c.k, &beta, r.dd, CUDA_R_32F, c.m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
      CUDA_OK(cudaMemcpyAsync(got[s].data(), r.dd, got[s].size() * sizeof(float), cudaMemcpyDeviceToHost,
                              streams[s]));
    }
    for (int s = 0; s < 2; ++s) {
      CUDA_OK(cudaStreamSynchronize(streams[s]));
      const Run& r = runs[(round + 2 * s) % kShapes];
      ASSERT_EQ(0, std::memcmp(r.want.data(), got[s].data(), got[s].size() * sizeof(float)))
          << "round " << round << ", stream " << s;
    }
  }
  for (int s = 0; s < 2; ++s) {
    cublasDestroy(handles[s]);
    CUDA_OK(cudaStreamDestroy(streams[s]));
  }
  for (Run& r : runs)
    for (void* p : {r.da, r.db, static_cast<void*>(r.dd)}) CUDA_OK(cudaFree(p));
}

TEST(LibraryWorkersSort, RadixSortIsStableAtAnyWorkerCount) {
  const int n = 100000;
  std::mt19937 rng(3);
  std::vector<float> keys(n);
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i) {
    keys[i] = static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.5f;  // many equal keys
    values[i] = i;
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  float *dk, *dko;
  int *dv, *dvo;
  CUDA_OK(cudaMalloc(&dk, n * sizeof(float)));
  CUDA_OK(cudaMalloc(&dko, n * sizeof(float)));
  CUDA_OK(cudaMalloc(&dv, n * sizeof(int)));
  CUDA_OK(cudaMalloc(&dvo, n * sizeof(int)));
  CUDA_OK(cudaMemcpy(dk, keys.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(dv, values.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  size_t temp_bytes = 0;
  CUDA_OK(cub::DeviceRadixSort::SortPairs(nullptr, temp_bytes, dk, dko, dv, dvo, n));
  void* temp;
  CUDA_OK(cudaMalloc(&temp, temp_bytes));
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    hc::set_library_workers(workers);
    CUDA_OK(cub::DeviceRadixSort::SortPairs(temp, temp_bytes, dk, dko, dv, dvo, n));
    std::vector<int> got(n);
    CUDA_OK(cudaMemcpy(got.data(), dvo, n * sizeof(int), cudaMemcpyDeviceToHost));
    ASSERT_EQ(order, got) << workers;
  }
  hc::set_library_workers(0);
  for (void* p : {static_cast<void*>(dk), static_cast<void*>(dko), static_cast<void*>(dv),
                  static_cast<void*>(dvo), temp})
    CUDA_OK(cudaFree(p));
}

}  // namespace

#undef BLAS_OK
#undef CUDA_OK
