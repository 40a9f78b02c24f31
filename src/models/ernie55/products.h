// The weight products of the ernie55 forward on one card. Each picks its form from the row count:
// a matrix-vector product for up to 8 rows, the MMQ tile product above that for Q8_0 weights,
// cuBLAS for BF16 and F32 weights. Activations and outputs are fp32 rows, one row per token.
//
// Two q8_1 layouts exist: the column layout of native_quantize_q8_1 (up to 8 rows) and the MMQ
// layout of mmq::quantize (above 8 rows); a buffer quantized in one layout is only read by the
// product over the same row range.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "prefill/mmq/mmq.h"

namespace trevik::models::ernie55 {

// A weight: its data, GGUF type id and bytes; its rows are the output width.
struct ProductWeight {
  const void* data = nullptr;
  int32_t type = 0;
  int64_t bytes = 0;
};

// One matrix of a shared-input batch: the weight, its output and output width.
struct SharedProduct {
  ProductWeight w;
  float* out = nullptr;
  int32_t m = 0;
};

// The prompt workspace's share of the products while it is held: its MMQ q8_1 staging, the
// identity row ids above 128 rows and the rows it holds.
struct ProductWorkspace {
  void* q8_staging = nullptr;
  const int32_t* identity = nullptr;
  int32_t rows = 0;
};

// One card's product state: the stream, handles and staging buffers the forward allocated, the
// set of (weight type, output width) pairs prepared for MMQ and the row count in the bounds.
class Products {
 public:
  cudaStream_t stream = nullptr;
  cublasHandle_t cublas = nullptr;
  const prefill::mmq::ContextHolder* mmq = nullptr;
  void* d_xq = nullptr;              // quantized activations of 128 rows
  uint16_t* d_bf16_x = nullptr;      // BF16 staging of 128 rows of `bf16_width`
  int32_t* d_mmq_bounds = nullptr;   // {0, rows} of the last MMQ product
  const int32_t* d_mmq_iota = nullptr;  // 0..255
  int64_t bf16_width = 0;            // embedding_length
  int64_t workspace_width = 0;       // max(expert_latent_length, embedding_length)
  ProductWorkspace workspace;        // rows 0 while not held

  // One cublasGemmEx: n rows of k BF16 values times W (m x k, BF16) into n rows of m floats.
  bool gemm_bf16(const ProductWeight& w, const uint16_t* in, float* out, int64_t k, int64_t m, int64_t n,
                 std::string& error);
  // The same shape with cublasSgemm on fp32 weights and inputs.
  bool sgemm_f32(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                 std::string& error);
  // fp32 rows times BF16 W: matrix-vector in groups of 8 rows up to 8 rows (and whenever k is
  // wider than the BF16 staging), cuBLAS per 128 rows above.
  bool product_bf16(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                    std::string& error);
  // Column q8_1 up to 8 rows, MMQ q8_1 above.
  void quantize_rows(const float* in, void* q8, int64_t k, int64_t n);
  // q8_1 input (in the layout quantize_rows gave) times Q8_0 W.
  bool product_q8_quantized(const ProductWeight& w, const void* q8, float* out, int64_t k, int64_t m, int64_t n,
                            std::string& error);
  // fp32 input times Q8_0 W: quantized into d_xq (or the workspace staging), then multiplied.
  bool product_q8(const ProductWeight& w, const float* in, float* out, int64_t k, int64_t m, int64_t n,
                  std::string& error);
  // Up to 8 Q8_0 matrices on the one quantized input d_xq (1 to 8 rows of k), one batch.
  bool products_q8_shared(const std::vector<SharedProduct>& list, int64_t k, int64_t n, std::string& error);

  // Makes the MMQ kernels ready for a (weight type, output width) pair once per card.
  void prepare(int32_t type, int64_t width) {
    if (prepared_.insert({type, width}).second) prefill::mmq::prepare_type(type, width);
  }

  // What the MMQ path has done: the prepared pairs and the bounds' row count (0 when unset).
  const std::set<std::pair<int32_t, int64_t>>& prepared() const { return prepared_; }
  int32_t mmq_rows() const { return mmq_rows_; }
  // Host-to-device writes of the bounds so far.
  int64_t bounds_writes() const { return bounds_writes_; }

 private:
  bool mmq_product(const ProductWeight& w, const void* q8, float* out, int64_t k, int64_t m, int64_t n,
                   const int32_t* ids, std::string& error);

  std::set<std::pair<int32_t, int64_t>> prepared_;
  int32_t mmq_rows_ = 0;
  int32_t bounds_host_[2] = {0, 0};
  int64_t bounds_writes_ = 0;
};

// GGUF type ids of the product weights.
inline constexpr int32_t kTypeF32 = 0;
inline constexpr int32_t kTypeQ8_0 = 8;
inline constexpr int32_t kTypeBF16 = 30;

}  // namespace trevik::models::ernie55
