#include "models/ernie55/products.h"

#include <algorithm>

#include "kernels/dequant/native_bf16.h"
#include "kernels/elementwise.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/kernels/q8x.h"

namespace trevik::models::ernie55 {

namespace {

namespace mmq = prefill::mmq;

constexpr int64_t kPiece = 128;

bool blas_ok(cublasStatus_t status, const char* what, std::string& error) {
  if (status == CUBLAS_STATUS_SUCCESS) return true;
  error = std::string("ernie55: ") + what + ": cuBLAS status " + std::to_string(static_cast<int>(status));
  return false;
}

bool int_range(int64_t k, int64_t m, int64_t n, std::string& error) {
  if (k > 0 && m > 0 && n >= 0 && k <= INT32_MAX && m <= INT32_MAX && n <= INT32_MAX) return true;
  error = "ernie55: a product's widths or rows are out of range";
  return false;
}

}  // namespace

bool Products::gemm_bf16(const ProductWeight& w, const uint16_t* in, float* out, int64_t k, int64_t m, int64_t n,
                         std::string& error) {
  if (n <= 0) return true;
  if (!int_range(k, m, n, error)) return false;
  const float alpha = 1.0f, beta = 0.0f;
  return blas_ok(cublasGemmEx(cublas, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(m), static_cast<int>(n),
                              static_cast<int>(k), &alpha, w.data, CUDA_R_16BF, static_cast<int>(k), in, CUDA_R_16BF,
                              static_cast<int>(k), &beta, out, CUDA_R_32F, static_cast<int>(m), CUBLAS_COMPUTE_32F,
                              CUBLAS_GEMM_DEFAULT),
                 "a BF16 product", error);
}

bool Products::sgemm_f32(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                         std::string& error) {
  if (n <= 0) return true;
  if (!int_range(k, m, n, error)) return false;
  const float alpha = 1.0f, beta = 0.0f;
  return blas_ok(cublasSgemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(m), static_cast<int>(n),
                             static_cast<int>(k), &alpha, static_cast<const float*>(w.data), static_cast<int>(k), in,
                             static_cast<int>(k), &beta, out, static_cast<int>(m)),
                 "an F32 product", error);
}

bool Products::product_bf16(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                            std::string& error) {
  if (n <= 0) return true;
  if (!int_range(k, m, n, error)) return false;
  const auto* W = static_cast<const uint16_t*>(w.data);
  if (n <= 8 || k > bf16_width) {
    for (int64_t r = 0; r < n; r += 8) {
      const int32_t cols = static_cast<int32_t>(std::min<int64_t>(8, n - r));
      kernels::bf16_gemv_fp32_columns(in + r * k, W, out + r * m, k, m, cols, stream);
    }
    return true;
  }
  for (int64_t r = 0; r < n; r += kPiece) {
    const int64_t rows = std::min(kPiece, n - r);
    kernels::f32_to_bf16_bulk(in + r * k, d_bf16_x, rows * k, stream);
    if (!gemm_bf16(w, d_bf16_x, out + r * m, k, m, rows, error)) return false;
  }
  return true;
}

void Products::quantize_rows(const float* in, void* q8, int64_t k, int64_t n) {
  if (n <= 0) return;
  if (n <= 8)
    kernels::native_quantize_q8_1(in, static_cast<kernels::Q81Block*>(q8), static_cast<int32_t>(k),
                                  static_cast<int32_t>(n), stream);
  else
    mmq::quantize(in, nullptr, q8, kTypeQ8_0, k, k, n, stream);
}

bool Products::mmq_product(const ProductWeight& w, const void* q8, float* out, int64_t k, int64_t m, int64_t n,
                           const int32_t* ids, std::string& error) {
  prepare(kTypeQ8_0, m);
  if (n != mmq_rows_) {
    bounds_host_[0] = 0;
    bounds_host_[1] = static_cast<int32_t>(n);
    const cudaError_t e =
        cudaMemcpyAsync(d_mmq_bounds, bounds_host_, sizeof bounds_host_, cudaMemcpyHostToDevice, stream);
    if (e != cudaSuccess) {
      error = std::string("ernie55: d_mmq_bounds: ") + cudaGetErrorString(e);
      cudaGetLastError();
      return false;
    }
    mmq_rows_ = static_cast<int32_t>(n);
    ++bounds_writes_;
  }
  mmq::MmqProduct p;
  p.x = w.data;
  p.type = kTypeQ8_0;
  p.rows = m;
  p.k = k;
  p.expert_stride = w.bytes;
  p.experts = 1;
  p.y = q8;
  p.bounds = d_mmq_bounds;
  p.ids_dst = ids;
  p.columns = n;
  p.max_columns = n;
  p.dst = out;
  p.dst_stride = m;
  mmq::mul_mat_q(*mmq, p, stream);
  return true;
}

bool Products::product_q8_quantized(const ProductWeight& w, const void* q8, float* out, int64_t k, int64_t m,
                                    int64_t n, std::string& error) {
  if (n <= 0) return true;
  if (!int_range(k, m, n, error)) return false;
  if (n <= 8) {
    const Q8xMatrix one{w.data, static_cast<const Q81*>(q8), out, static_cast<int32_t>(m)};
    q8x_mmvq_batch(&one, 1, static_cast<int>(k), static_cast<int>(n), stream);
    return true;
  }
  const int32_t* ids = n <= kPiece ? d_mmq_iota : workspace.identity;
  if (ids == nullptr) {
    error = "ernie55: a product of more than 128 rows without the prompt workspace";
    return false;
  }
  return mmq_product(w, q8, out, k, m, n, ids, error);
}

bool Products::product_q8(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                          std::string& error) {
  if (n <= 0) return true;
  if (!int_range(k, m, n, error)) return false;
  if (n <= kPiece) {
    quantize_rows(in, d_xq, k, n);
    return product_q8_quantized(w, d_xq, out, k, m, n, error);
  }
  if (workspace.rows >= n && workspace.q8_staging != nullptr && workspace.identity != nullptr &&
      k <= workspace_width) {
    mmq::quantize(in, nullptr, workspace.q8_staging, kTypeQ8_0, k, k, n, stream);
    return product_q8_quantized(w, workspace.q8_staging, out, k, m, n, error);
  }
  for (int64_t r = 0; r < n; r += kPiece) {
    const int64_t rows = std::min(kPiece, n - r);
    quantize_rows(in + r * k, d_xq, k, rows);
    if (rows <= 8) {
      if (!product_q8_quantized(w, d_xq, out + r * m, k, m, rows, error)) return false;
    } else if (!mmq_product(w, d_xq, out + r * m, k, m, rows, d_mmq_iota, error)) {
      return false;
    }
  }
  return true;
}

bool Products::products_q8_shared(const std::vector<SharedProduct>& list, int64_t k, int64_t n, std::string& error) {
  if (n <= 0 || list.empty()) return true;
  if (!int_range(k, 1, n, error)) return false;
  if (n > 8 || list.size() > 8) {
    error = "ernie55: a shared-input batch takes at most 8 matrices of at most 8 rows";
    return false;
  }
  Q8xMatrix batch[8];
  for (size_t i = 0; i < list.size(); ++i)
    batch[i] = {list[i].w.data, static_cast<const Q81*>(d_xq), list[i].out, list[i].m};
  q8x_mmvq_batch(batch, static_cast<int>(list.size()), static_cast<int>(k), static_cast<int>(n), stream);
  return true;
}

}  // namespace trevik::models::ernie55
