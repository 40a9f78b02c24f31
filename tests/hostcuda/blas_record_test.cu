// The cuBLAS test hooks: the record of cublasGemmEx and cublasSetWorkspace calls (with products
// run or skipped), and calls made to fail on their turn.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cstdint>
#include <vector>

namespace blas_record_test {

namespace hc = trevik::hostcuda;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

// C (2 x 3, column-major) = A^T (A 4 x 2) . B (4 x 3) over f32; every value of C starts at -7.
struct Small {
  float* a = nullptr;
  float* b = nullptr;
  float* c = nullptr;
  cublasHandle_t h = nullptr;
  Small() {
    const std::vector<float> av = {1, 2, 3, 4, 5, 6, 7, 8}, bv = {1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1};
    (void)cudaMalloc(&a, 8 * sizeof(float));
    (void)cudaMalloc(&b, 12 * sizeof(float));
    (void)cudaMalloc(&c, 6 * sizeof(float));
    (void)cudaMemcpy(a, av.data(), 8 * sizeof(float), cudaMemcpyHostToDevice);
    (void)cudaMemcpy(b, bv.data(), 12 * sizeof(float), cudaMemcpyHostToDevice);
    reset_c();
    (void)cublasCreate(&h);
  }
  ~Small() {
    (void)cublasDestroy(h);
    (void)cudaFree(a);
    (void)cudaFree(b);
    (void)cudaFree(c);
  }
  void reset_c() {
    const std::vector<float> cv(6, -7.0f);
    (void)cudaMemcpy(c, cv.data(), 6 * sizeof(float), cudaMemcpyHostToDevice);
  }
  cublasStatus_t product(int lda = 4) {
    const float alpha = 1.0f, beta = 0.0f;
    return cublasGemmEx(h, CUBLAS_OP_T, CUBLAS_OP_N, 2, 3, 4, &alpha, a, CUDA_R_32F, lda, b, CUDA_R_32F, 4,
                        &beta, c, CUDA_R_32F, 2, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
  }
  std::vector<float> result() const {
    std::vector<float> out(6);
    (void)cudaDeviceSynchronize();
    (void)cudaMemcpy(out.data(), c, 6 * sizeof(float), cudaMemcpyDeviceToHost);
    return out;
  }
};

const std::vector<float> kProduct = {1, 5, 2, 6, 10, 26};  // columns e0, e1, sum of rows
const std::vector<float> kUntouched(6, -7.0f);

TEST(BlasRecord, RecordsCallsAndSkipsProductsWhenAsked) {
  hc::configure_cards("");
  Small s;
  // Recorded and run.
  hc::record_blas_calls(true);
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, s.product());
  int ws_word = 0;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasSetWorkspace(s.h, &ws_word, 4096));
  EXPECT_EQ(kProduct, s.result());
  std::vector<hc::BlasCall> calls = hc::blas_calls();
  ASSERT_EQ(2u, calls.size());
  const hc::BlasCall& p = calls[0];
  EXPECT_EQ("cublasGemmEx", p.name);
  EXPECT_EQ(static_cast<const void*>(s.h), p.handle);
  EXPECT_EQ(CUBLAS_OP_T, p.transa);
  EXPECT_EQ(CUBLAS_OP_N, p.transb);
  EXPECT_EQ(2, p.m);
  EXPECT_EQ(3, p.n);
  EXPECT_EQ(4, p.k);
  EXPECT_EQ(CUDA_R_32F, p.a_type);
  EXPECT_EQ(CUDA_R_32F, p.b_type);
  EXPECT_EQ(CUDA_R_32F, p.c_type);
  EXPECT_EQ(4, p.lda);
  EXPECT_EQ(4, p.ldb);
  EXPECT_EQ(2, p.ldc);
  EXPECT_EQ(CUBLAS_COMPUTE_32F, p.compute);
  EXPECT_EQ(CUBLAS_GEMM_DEFAULT, p.algo);
  EXPECT_EQ(1.0f, p.alpha);
  EXPECT_EQ(0.0f, p.beta);
  EXPECT_EQ(static_cast<const void*>(s.a), p.a);
  EXPECT_EQ(static_cast<const void*>(s.b), p.b);
  EXPECT_EQ(static_cast<const void*>(s.c), p.c);
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, p.status);
  EXPECT_EQ("cublasSetWorkspace", calls[1].name);
  EXPECT_EQ(static_cast<const void*>(&ws_word), calls[1].workspace);
  EXPECT_EQ(4096u, calls[1].workspace_bytes);

  // Recorded and skipped: C keeps its values; a call its checks refuse is recorded with its
  // status and still refused.
  s.reset_c();
  hc::record_blas_calls(true, true);
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, s.product());
  EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE, s.product(1));
  EXPECT_EQ(kUntouched, s.result());
  calls = hc::blas_calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, calls[0].status);
  EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE, calls[1].status);
  EXPECT_EQ(1, calls[1].lda);

  // Off: nothing is kept and products run again.
  hc::record_blas_calls(false, true);
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, s.product());
  EXPECT_EQ(kProduct, s.result());
  EXPECT_TRUE(hc::blas_calls().empty());
}

TEST(BlasRecord, AFailingCallAnswersItsStatusOnItsTurn) {
  hc::configure_cards("");
  Small s;
  hc::record_blas_calls(true);
  hc::fail_blas_call("cublasGemmEx", 2, CUBLAS_STATUS_EXECUTION_FAILED);
  hc::fail_blas_call("cublasSetWorkspace", 1, CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, s.product());
  EXPECT_EQ(kProduct, s.result());
  s.reset_c();
  EXPECT_EQ(CUBLAS_STATUS_EXECUTION_FAILED, s.product());  // the second: nothing runs
  EXPECT_EQ(kUntouched, s.result());
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, s.product());  // the fault is spent
  EXPECT_EQ(kProduct, s.result());
  int word = 0;
  EXPECT_EQ(CUBLAS_STATUS_ALLOC_FAILED, cublasSetWorkspace(s.h, &word, 64));
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasSetWorkspace(s.h, &word, 64));
  const std::vector<hc::BlasCall> calls = hc::blas_calls();
  ASSERT_EQ(5u, calls.size());
  const int want[] = {CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_EXECUTION_FAILED, CUBLAS_STATUS_SUCCESS,
                      CUBLAS_STATUS_ALLOC_FAILED, CUBLAS_STATUS_SUCCESS};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(want[i], calls[i].status) << i;

  // A fault not yet due is dropped by clear_faults.
  hc::fail_blas_call("cublasGemmEx", 1, CUBLAS_STATUS_EXECUTION_FAILED);
  hc::clear_faults();
  s.reset_c();
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, s.product());
  EXPECT_EQ(kProduct, s.result());
  hc::record_blas_calls(false);
}

}  // namespace blas_record_test
