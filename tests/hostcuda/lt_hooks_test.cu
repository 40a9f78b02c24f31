// The cuBLASLt test hooks: a heuristic that answers only with split-K algorithms, and an
// algorithm check that refuses one output width.
#include <cublasLt.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cstdint>

namespace lt_hooks_test {

namespace hc = trevik::hostcuda;

#define LT_OK(expr) ASSERT_EQ(CUBLAS_STATUS_SUCCESS, (expr)) << #expr

struct Product {
  cublasLtHandle_t lt = nullptr;
  cublasLtMatmulDesc_t d = nullptr;
  cublasLtMatrixLayout_t a = nullptr;
  cublasLtMatmulPreference_t pref = nullptr;
  static constexpr int64_t m = 64, k = 128;
  ~Product() {
    if (pref) cublasLtMatmulPreferenceDestroy(pref);
    if (a) cublasLtMatrixLayoutDestroy(a);
    if (d) cublasLtMatmulDescDestroy(d);
    if (lt) cublasLtDestroy(lt);
  }
};

void make(Product& p) {
  LT_OK(cublasLtCreate(&p.lt));
  LT_OK(cublasLtMatmulDescCreate(&p.d, CUBLAS_COMPUTE_32F, CUDA_R_32F));
  const int32_t t = CUBLAS_OP_T, n = CUBLAS_OP_N;
  LT_OK(cublasLtMatmulDescSetAttribute(p.d, CUBLASLT_MATMUL_DESC_TRANSA, &t, sizeof t));
  LT_OK(cublasLtMatmulDescSetAttribute(p.d, CUBLASLT_MATMUL_DESC_TRANSB, &n, sizeof n));
  LT_OK(cublasLtMatrixLayoutCreate(&p.a, CUDA_R_16BF, Product::k, Product::m, Product::k));
  LT_OK(cublasLtMatmulPreferenceCreate(&p.pref));
}

// The split-K count of the first heuristic answer and the check's status at `width` columns.
void probe(const Product& p, int64_t width, uint32_t& splits, cublasStatus_t& check) {
  cublasLtMatrixLayout_t b = nullptr, c = nullptr;
  LT_OK(cublasLtMatrixLayoutCreate(&b, CUDA_R_16BF, Product::k, static_cast<uint64_t>(width), Product::k));
  LT_OK(cublasLtMatrixLayoutCreate(&c, CUDA_R_32F, Product::m, static_cast<uint64_t>(width), Product::m));
  cublasLtMatmulHeuristicResult_t res[4];
  int found = 0;
  LT_OK(cublasLtMatmulAlgoGetHeuristic(p.lt, p.d, p.a, b, c, c, p.pref, 4, res, &found));
  ASSERT_GE(found, 1);
  size_t written = 0;
  LT_OK(cublasLtMatmulAlgoConfigGetAttribute(&res[0].algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &splits,
                                             sizeof splits, &written));
  cublasLtMatmulHeuristicResult_t checked;
  check = cublasLtMatmulAlgoCheck(p.lt, p.d, p.a, b, c, c, &res[0].algo, &checked);
  cublasLtMatrixLayoutDestroy(b);
  cublasLtMatrixLayoutDestroy(c);
}

TEST(LtHooks, SplitKOnlyHeuristicAndRefusedWidth) {
  hc::configure_cards("");
  Product p;
  make(p);
  uint32_t splits = 0;
  cublasStatus_t check = CUBLAS_STATUS_SUCCESS;
  struct Step {
    int split_only;
    int64_t refused, width;
    uint32_t want_splits;
    cublasStatus_t want_check;
  };
  const Step steps[] = {
      {0, -1, 300, 1, CUBLAS_STATUS_SUCCESS},
      {4, -1, 300, 4, CUBLAS_STATUS_SUCCESS},
      {1, -1, 300, 1, CUBLAS_STATUS_SUCCESS},
      {0, 300, 300, 1, CUBLAS_STATUS_NOT_SUPPORTED},
      {0, 300, 7, 1, CUBLAS_STATUS_SUCCESS},
  };
  for (const Step& s : steps) {
    hc::set_lt_split_k_only(s.split_only);
    hc::refuse_lt_width(s.refused);
    probe(p, s.width, splits, check);
    EXPECT_EQ(s.want_splits, splits) << s.split_only << " " << s.refused << " " << s.width;
    EXPECT_EQ(s.want_check, check) << s.split_only << " " << s.refused << " " << s.width;
  }
  // clear_faults puts both back.
  hc::set_lt_split_k_only(2);
  hc::refuse_lt_width(64);
  hc::clear_faults();
  probe(p, 64, splits, check);
  EXPECT_EQ(1u, splits);
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, check);
}

}  // namespace lt_hooks_test
