// The cuBLAS, cuBLASLt and CUB subsets: products in a fixed order whatever the width of the
// call, the documented argument errors, and a stable radix sort.
#include <cublasLt.h>
#include <cublas_v2.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cub/device/device_radix_sort.cuh>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common.h"

// The stand-in's values are the libraries' (this file also builds against the real headers).
static_assert(CUBLAS_STATUS_INVALID_VALUE == 7 && CUBLAS_STATUS_NOT_SUPPORTED == 15);
static_assert(CUBLAS_COMPUTE_32F == 68 && CUBLAS_COMPUTE_32F_FAST_TF32 == 77);
static_assert(CUDA_R_16BF == 14 && CUDA_R_16F == 2 && CUDA_R_32F == 0);
static_assert(CUBLASLT_MATMUL_DESC_TRANSA == 3 && CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT == 5);
static_assert(CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES == 1);

namespace {

#define BLAS_OK(expr) ASSERT_EQ(CUBLAS_STATUS_SUCCESS, (expr)) << #expr

// Host copies of operands: the raw bytes and each element's value.
struct Matrix {
  cudaDataType_t type;
  std::vector<unsigned char> bytes;
  std::vector<float> value;
};

Matrix random_matrix(cudaDataType_t type, size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  Matrix m{type, {}, {}};
  size_t eb = type == CUDA_R_32F ? 4 : 2;
  m.bytes.resize(count * eb);
  m.value.resize(count);
  for (size_t i = 0; i < count; ++i) {
    float x = u(rng);
    if (type == CUDA_R_16BF) {
      __nv_bfloat16 h = __float2bfloat16(x);
      std::memcpy(&m.bytes[2 * i], &h, 2);
      m.value[i] = __bfloat162float(h);
    } else if (type == CUDA_R_16F) {
      __half h = __float2half(x);
      std::memcpy(&m.bytes[2 * i], &h, 2);
      m.value[i] = __half2float(h);
    } else {
      std::memcpy(&m.bytes[4 * i], &x, 4);
      m.value[i] = x;
    }
  }
  return m;
}

template <class T>
T* to_device(const std::vector<T>& v) {
  T* d = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&d, v.size() * sizeof(T)));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct GemmCase {
  cudaDataType_t type;
  cublasOperation_t ta, tb;
};

class GemmWidth : public ::testing::TestWithParam<GemmCase> {};

// Column 0 of C = op(A) op(B) is the same in calls of width 1, 7 and 512, and equals the
// scalar model (products added in ascending k, each step rounded to f32).
TEST_P(GemmWidth, ColumnIsBitIdenticalAtEveryWidth) {
  const GemmCase g = GetParam();
  const int m = 33, k = 70, widest = 512;
  std::mt19937 rng(5);
  const int lda = g.ta == CUBLAS_OP_N ? m : k;
  const int ldb = g.tb == CUBLAS_OP_N ? k : widest;
  Matrix a = random_matrix(g.type, static_cast<size_t>(lda) * (g.ta == CUBLAS_OP_N ? k : m), rng);
  Matrix b = random_matrix(g.type, static_cast<size_t>(ldb) * (g.tb == CUBLAS_OP_N ? widest : k), rng);
  auto a_at = [&](int i, int p) { return g.ta == CUBLAS_OP_N ? a.value[i + p * lda] : a.value[p + i * lda]; };
  auto b_at = [&](int p, int j) { return g.tb == CUBLAS_OP_N ? b.value[p + j * ldb] : b.value[j + p * ldb]; };
  unsigned char* da = to_device(a.bytes);
  unsigned char* db = to_device(b.bytes);
  float* dc;
  CUDA_OK(cudaMalloc(&dc, sizeof(float) * m * widest));
  cublasHandle_t h;
  BLAS_OK(cublasCreate(&h));
  const float alpha = 1.0f, beta = 0.0f;
  std::vector<std::vector<float>> columns;
  for (int n : {1, 7, widest}) {
    CUDA_OK(cudaMemset(dc, 0xff, sizeof(float) * m * widest));
    BLAS_OK(cublasGemmEx(h, g.ta, g.tb, m, n, k, &alpha, da, g.type, lda, db, g.type, ldb, &beta, dc,
                         CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
    std::vector<float> c(static_cast<size_t>(m) * n);
    CUDA_OK(cudaMemcpy(c.data(), dc, c.size() * sizeof(float), cudaMemcpyDeviceToHost));
    columns.push_back(std::vector<float>(c.begin(), c.begin() + m));
    if (n == 7)
      for (int i = 0; i < m; ++i) {
        float acc = 0.0f;
        for (int p = 0; p < k; ++p) acc = acc + a_at(i, p) * b_at(p, 6);
        ASSERT_EQ(bits(acc), bits(c[i + 6 * m])) << "row " << i << " of column 6";
      }
  }
  for (int i = 0; i < m; ++i) {
    float acc = 0.0f;
    for (int p = 0; p < k; ++p) acc = acc + a_at(i, p) * b_at(p, 0);
    for (size_t w = 0; w < columns.size(); ++w)
      ASSERT_EQ(bits(acc), bits(columns[w][i])) << "row " << i << " call " << w;
  }
  BLAS_OK(cublasDestroy(h));
  CUDA_OK(cudaFree(da));
  CUDA_OK(cudaFree(db));
  CUDA_OK(cudaFree(dc));
}

INSTANTIATE_TEST_SUITE_P(Types, GemmWidth,
                         ::testing::Values(GemmCase{CUDA_R_16BF, CUBLAS_OP_N, CUBLAS_OP_N},
                                           GemmCase{CUDA_R_16BF, CUBLAS_OP_T, CUBLAS_OP_N},
                                           GemmCase{CUDA_R_16BF, CUBLAS_OP_N, CUBLAS_OP_T},
                                           GemmCase{CUDA_R_16F, CUBLAS_OP_T, CUBLAS_OP_T},
                                           GemmCase{CUDA_R_32F, CUBLAS_OP_T, CUBLAS_OP_N}),
                         [](const ::testing::TestParamInfo<GemmCase>& i) {
                           return std::string(i.param.type == CUDA_R_16BF  ? "bf16"
                                              : i.param.type == CUDA_R_16F ? "f16"
                                                                           : "f32") +
                                  (i.param.ta == CUBLAS_OP_N ? "_N" : "_T") +
                                  (i.param.tb == CUBLAS_OP_N ? "N" : "T");
                         });

TEST(Gemm, StridedBatchesEqualSeparateCallsAndSgemmAddsBetaC) {
  const int m = 9, n = 5, k = 12, batches = 3;
  std::mt19937 rng(9);
  Matrix a = random_matrix(CUDA_R_16BF, static_cast<size_t>(m) * k * batches, rng);
  Matrix b = random_matrix(CUDA_R_16BF, static_cast<size_t>(k) * n * batches, rng);
  unsigned char* da = to_device(a.bytes);
  unsigned char* db = to_device(b.bytes);
  float *dc, *dsep;
  CUDA_OK(cudaMalloc(&dc, sizeof(float) * m * n * batches));
  CUDA_OK(cudaMalloc(&dsep, sizeof(float) * m * n * batches));
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  cublasHandle_t h;
  BLAS_OK(cublasCreate(&h));
  BLAS_OK(cublasSetStream(h, s));
  const float alpha = 0.5f, beta = 0.0f;
  BLAS_OK(cublasGemmStridedBatchedEx(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, da, CUDA_R_16BF, m, m * k,
                                     db, CUDA_R_16BF, k, k * n, &beta, dc, CUDA_R_32F, m, m * n, batches,
                                     CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  for (int i = 0; i < batches; ++i)
    BLAS_OK(cublasGemmEx(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, da + 2 * m * k * i, CUDA_R_16BF, m,
                         db + 2 * k * n * i, CUDA_R_16BF, k, &beta, dsep + m * n * i, CUDA_R_32F, m,
                         CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  std::vector<float> c(m * n * batches), sep(m * n * batches);
  CUDA_OK(cudaMemcpyAsync(c.data(), dc, c.size() * 4, cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaMemcpyAsync(sep.data(), dsep, sep.size() * 4, cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaStreamSynchronize(s));
  for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(bits(sep[i]), bits(c[i])) << i;

  // Sgemm: C = 2 A B + 0.25 C over f32.
  Matrix fa = random_matrix(CUDA_R_32F, m * k, rng), fb = random_matrix(CUDA_R_32F, k * n, rng),
         fc = random_matrix(CUDA_R_32F, m * n, rng);
  float* pa = to_device(fa.value);
  float* pb = to_device(fb.value);
  float* pc = to_device(fc.value);
  const float two = 2.0f, quarter = 0.25f;
  BLAS_OK(cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &two, pa, m, pb, k, &quarter, pc, m));
  std::vector<float> out(m * n);
  CUDA_OK(cudaMemcpyAsync(out.data(), pc, out.size() * 4, cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaStreamSynchronize(s));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      float acc = 0.0f;
      for (int p = 0; p < k; ++p) acc = acc + fa.value[i + p * m] * fb.value[p + j * k];
      float want = two * acc + quarter * fc.value[i + j * m];
      ASSERT_EQ(bits(want), bits(out[i + j * m])) << i << "," << j;
    }
  BLAS_OK(cublasDestroy(h));
  CUDA_OK(cudaStreamDestroy(s));
  for (void* p :
       {static_cast<void*>(da), static_cast<void*>(db), static_cast<void*>(dc), static_cast<void*>(dsep),
        static_cast<void*>(pa), static_cast<void*>(pb), static_cast<void*>(pc)})
    CUDA_OK(cudaFree(p));
}

TEST(Gemm, BadArgumentsGiveTheDocumentedStatus) {
  cublasHandle_t h;
  BLAS_OK(cublasCreate(&h));
  float* buf;
  CUDA_OK(cudaMalloc(&buf, 4096));
  const float one = 1.0f, zero = 0.0f;
  struct Bad {
    const char* name;
    cublasOperation_t ta, tb;
    int m, n, k, lda, ldb, ldc;
  };
  const Bad cases[] = {
      {"negative m", CUBLAS_OP_N, CUBLAS_OP_N, -1, 4, 4, 4, 4, 4},
      {"negative k", CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, -2, 4, 4, 4},
      {"lda below m", CUBLAS_OP_N, CUBLAS_OP_N, 8, 4, 4, 7, 4, 8},
      {"lda below k when transposed", CUBLAS_OP_T, CUBLAS_OP_N, 4, 4, 8, 7, 8, 4},
      {"ldb below k", CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 8, 4, 7, 4},
      {"ldb below n when transposed", CUBLAS_OP_N, CUBLAS_OP_T, 4, 8, 4, 4, 7, 4},
      {"ldc below m", CUBLAS_OP_N, CUBLAS_OP_N, 8, 4, 4, 8, 4, 7},
      {"operation out of range", static_cast<cublasOperation_t>(3), CUBLAS_OP_N, 4, 4, 4, 4, 4, 4},
  };
  for (const Bad& b : cases)
    EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE,
              cublasGemmEx(h, b.ta, b.tb, b.m, b.n, b.k, &one, buf, CUDA_R_16BF, b.lda, buf, CUDA_R_16BF,
                           b.ldb, &zero, buf, CUDA_R_32F, b.ldc, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT))
        << b.name;
  EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE,
            cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, buf, 3, buf, 4, &zero, buf, 4));
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED,
            cublasGemmEx(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, buf, CUDA_R_16BF, 4, buf,
                         CUDA_R_16BF, 4, &zero, buf, CUDA_R_32F, 4, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  BLAS_OK(cublasDestroy(h));
  CUDA_OK(cudaFree(buf));
}

TEST(Lt, HeuristicAlgorithmCheckAndMatmulMatchGemmEx) {
  const int m = 20, n = 6, k = 24;
  std::mt19937 rng(11);
  Matrix a = random_matrix(CUDA_R_16BF, k * m, rng), b = random_matrix(CUDA_R_16BF, k * n, rng);
  unsigned char* da = to_device(a.bytes);
  unsigned char* db = to_device(b.bytes);
  float *dd, *dref;
  CUDA_OK(cudaMalloc(&dd, sizeof(float) * m * n));
  CUDA_OK(cudaMalloc(&dref, sizeof(float) * m * n));
  cublasLtHandle_t lt;
  BLAS_OK(cublasLtCreate(&lt));
  cublasLtMatmulDesc_t desc;
  BLAS_OK(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F));
  const int32_t transa = CUBLAS_OP_T;  // A stored k x m
  BLAS_OK(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof transa));
  cublasLtMatrixLayout_t la, lb, lc;
  BLAS_OK(cublasLtMatrixLayoutCreate(&la, CUDA_R_16BF, k, m, k));
  BLAS_OK(cublasLtMatrixLayoutCreate(&lb, CUDA_R_16BF, k, n, k));
  BLAS_OK(cublasLtMatrixLayoutCreate(&lc, CUDA_R_32F, m, n, m));
  cublasLtMatmulPreference_t pref;
  BLAS_OK(cublasLtMatmulPreferenceCreate(&pref));
  const uint64_t ws = 1 << 20;
  BLAS_OK(
      cublasLtMatmulPreferenceSetAttribute(pref, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &ws, sizeof ws));
  cublasLtMatmulHeuristicResult_t result[4];
  int returned = 0;
  BLAS_OK(cublasLtMatmulAlgoGetHeuristic(lt, desc, la, lb, lc, lc, pref, 4, result, &returned));
  ASSERT_GE(returned, 1);
  cublasLtMatmulHeuristicResult_t checked;
  BLAS_OK(cublasLtMatmulAlgoCheck(lt, desc, la, lb, lc, lc, &result[0].algo, &checked));
  EXPECT_LE(checked.workspaceSize, ws);
  const float alpha = 1.0f, beta = 0.0f;
  BLAS_OK(cublasLtMatmul(lt, desc, &alpha, da, la, db, lb, &beta, dd, lc, dd, lc, &result[0].algo, nullptr, 0,
                         nullptr));
  cublasHandle_t h;
  BLAS_OK(cublasCreate(&h));
  BLAS_OK(cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, da, CUDA_R_16BF, k, db, CUDA_R_16BF, k,
                       &beta, dref, CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  std::vector<float> got(m * n), want(m * n);
  CUDA_OK(cudaMemcpy(got.data(), dd, got.size() * 4, cudaMemcpyDeviceToHost));
  CUDA_OK(cudaMemcpy(want.data(), dref, want.size() * 4, cudaMemcpyDeviceToHost));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << i;
  BLAS_OK(cublasDestroy(h));
  BLAS_OK(cublasLtMatmulPreferenceDestroy(pref));
  BLAS_OK(cublasLtMatrixLayoutDestroy(la));
  BLAS_OK(cublasLtMatrixLayoutDestroy(lb));
  BLAS_OK(cublasLtMatrixLayoutDestroy(lc));
  BLAS_OK(cublasLtMatmulDescDestroy(desc));
  BLAS_OK(cublasLtDestroy(lt));
  CUDA_OK(cudaFree(da));
  CUDA_OK(cudaFree(db));
  CUDA_OK(cudaFree(dd));
  CUDA_OK(cudaFree(dref));
}

TEST(RadixSort, SortPairsKeepsEqualKeysInInputOrder) {
  const int n = 3000;
  std::mt19937 rng(3);
  std::vector<int> keys(n);
  std::vector<unsigned> values(n);
  for (int i = 0; i < n; ++i) {
    keys[i] = static_cast<int>(rng() % 41) - 20;  // many equal keys, negatives included
    values[i] = static_cast<unsigned>(i);
  }
  int* dk = to_device(keys);
  unsigned* dv = to_device(values);
  int* dko;
  unsigned* dvo;
  CUDA_OK(cudaMalloc(&dko, n * sizeof(int)));
  CUDA_OK(cudaMalloc(&dvo, n * sizeof(unsigned)));
  size_t temp_bytes = 0;
  CUDA_OK(cub::DeviceRadixSort::SortPairs(nullptr, temp_bytes, dk, dko, dv, dvo, n));
  void* temp;
  CUDA_OK(cudaMalloc(&temp, std::max<size_t>(temp_bytes, 1)));
  CUDA_OK(cub::DeviceRadixSort::SortPairs(temp, temp_bytes, dk, dko, dv, dvo, n));
  std::vector<int> ko(n);
  std::vector<unsigned> vo(n);
  CUDA_OK(cudaMemcpy(ko.data(), dko, n * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaMemcpy(vo.data(), dvo, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
  std::vector<unsigned> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return keys[a] < keys[b]; });
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(keys[order[i]], ko[i]) << i;
    ASSERT_EQ(order[i], vo[i]) << i;
  }
  // Sorting on bits 4..7 of unsigned keys only: equal digits keep their order.
  std::vector<unsigned> ukeys(n);
  for (int i = 0; i < n; ++i) ukeys[i] = static_cast<unsigned>(rng());
  unsigned* duk = to_device(ukeys);
  unsigned* duko;
  CUDA_OK(cudaMalloc(&duko, n * sizeof(unsigned)));
  CUDA_OK(cub::DeviceRadixSort::SortPairs(temp, temp_bytes, duk, duko, dv, dvo, n, 4, 8));
  std::vector<unsigned> uko(n);
  CUDA_OK(cudaMemcpy(uko.data(), duko, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaMemcpy(vo.data(), dvo, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return ((ukeys[a] >> 4) & 15u) < ((ukeys[b] >> 4) & 15u); });
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(ukeys[order[i]], uko[i]) << i;
    ASSERT_EQ(order[i], vo[i]) << i;
  }
  for (void* p : {static_cast<void*>(dk), static_cast<void*>(dv), static_cast<void*>(dko),
                  static_cast<void*>(dvo), temp, static_cast<void*>(duk), static_cast<void*>(duko)})
    CUDA_OK(cudaFree(p));
}

}  // namespace

#undef BLAS_OK
