// The prompt path's dense products: y = x . W^T for a chunk of n token rows x (k values each)
// against a weight of m rows (k values each), written as n rows of f32 with row stride ldc
// (ldc <= 0 means m), optionally added to what is there. Per call a product takes the thin
// tensor-core kernel (m <= 256), a cuBLASLt product with one algorithm pinned per shape (so a
// chunk's bits do not depend on its width), or cublasGemmEx. 16-bit buffers are raw words.
//
// Fatal failures log "prefill gemm: ..." under the tag "trevik" and exit with status 1.
#pragma once

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::prefill {

// The kernel argument record of the thin product: up to three weights sharing one x.
struct ThinSegs {
  const uint16_t* w[3];
  float* out[3];
  int32_t rows[3];
  int32_t first_block[4];  // each segment's first 32-row block; behind the last, the total
  int64_t ld[3];
  int32_t count;
};

// One weight of Gemm::i8_products: int8 rows with one f32 scale per row.
struct I8Weight {
  const int8_t* weight;
  const float* scales;
  int64_t rows;
  float* out;
  int64_t ld;  // below 1: rows
};

// One weight of Gemm::thin_products.
struct ThinSegment {
  const uint16_t* weight;
  float* out;
  int64_t rows;
  int64_t ld;  // below 1: rows
};

class Gemm {
 public:
  // A product shape's pinned cuBLASLt algorithm (process-wide, probed once).
  struct Pinned;

  // How many products took each path (for the dispatch's own checks).
  struct Paths {
    int64_t thin = 0;
    int64_t pinned = 0;
    int64_t gemm_ex = 0;
  };

  Gemm() = default;
  Gemm(const Gemm&) = delete;
  Gemm& operator=(const Gemm&) = delete;
  ~Gemm();

  // Prepares cuBLAS for the current card once per process (device indices 0..15; others return
  // true at once). Fails with "prefill gemm: cublasCreate: cuBLAS status <n>".
  static bool create_handle(std::string& error);

  // Binds the Gemm to the current card and `stream` with borrowed workspaces; takes over the
  // handle create_handle made for the card, else creates one.
  bool init(cudaStream_t stream, uint16_t* half_ws, int64_t half_elements, void* cublas_ws, size_t ws_bytes,
            std::string& error);
  // The f32 intermediate of native products and the int8 activation plane of int8 products.
  void bind_buffers(float* f32_scratch, int64_t f32_count, void* act_plane, size_t act_bytes);
  // Moves the two workspaces.
  void rebind(uint16_t* half_ws, int64_t half_elements, void* cublas_ws, size_t ws_bytes);

  // The dispatcher; `data_type` is CUDA_R_16BF or CUDA_R_16F, `name` the text of a cuBLAS failure.
  void product(cudaDataType_t data_type, const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m,
               int64_t k, int64_t ldc, float beta, const char* name);
  void bf16(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k, int64_t ldc,
            float beta);
  void f16(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k, int64_t ldc,
           float beta);
  // A bf16 product with beta 0; a weight with an 8-bit copy is expanded slice by slice into the
  // 16-bit workspace first.
  void bf16_weights(const uint16_t* x, const uint16_t* w, float* y, int64_t n, int64_t m, int64_t k,
                    int64_t ldc);
  // Up to three bf16 products sharing x (beta 0): one thin launch when every segment allows it.
  void thin_products(const uint16_t* x, const ThinSegment* segs, int count, int64_t n, int64_t k);

  // W itself, or its whole 8-bit copy expanded into the 16-bit workspace; null when the copy is
  // not rows x cols or the workspace cannot hold it.
  const uint16_t* weight_bf16(const uint16_t* w, int64_t rows, int64_t cols);

  // Int8 products over the bound activation plane; x (f16 when `act_type` is 1, else bf16) is
  // quantized into it first unless null. `i8_product` adds (beta not 0) or stores.
  void i8_product(const void* x, int act_type, const int8_t* w, const float* scales, float* y, int64_t n,
                  int64_t m, int64_t k, int64_t ld, float beta);
  void i8_products(const void* x, int act_type, int64_t n, int64_t k, const I8Weight* segs, int count,
                   int out_kind);

  // An f16 product of a quantized weight (`wtype` a tensor type id), dequantised into the 16-bit
  // workspace in slices as large as it holds.
  void dequant_f16(const uint16_t* x, int32_t wtype, const void* w, float* y, int64_t n, int64_t m, int64_t k,
                   int64_t ldc, float beta);
  // The same product written as bf16 rows through the f32 scratch.
  void native_bf16(const uint16_t* x, int32_t wtype, const void* w, uint16_t* y, int64_t n, int64_t m, int64_t k,
                   int64_t ld_y);

  // The pinned entry of a shape, probed on first use (on device 0); never null.
  static Pinned* pin_algorithm(cudaDataType_t data_type, int64_t m, int64_t k, int64_t ldc, size_t limit);
  // The entry's B and C layouts at width n, made once; false when they cannot be made.
  static bool width_layouts(Pinned* entry, cudaDataType_t data_type, int64_t m, int64_t k, int64_t n,
                            int64_t ldc, cublasLtMatrixLayout_t* b, cublasLtMatrixLayout_t* c);
  static bool pinned_valid(const Pinned* entry);

  // The thin launcher: segments' blocks laid out in order, a grid of (blocks, ceil(n / 64)).
  static void thin(bool f16, const uint16_t* x, ThinSegs segs, int64_t n, int64_t k, float beta,
                   cudaStream_t stream);

  // Starts, once per process for the current card and `rows`, a background task that runs the
  // per-layer-embedding product shapes (4W and W outputs over W inputs, W the native geometry's
  // width) on its own handle, stream and memory; rows <= 0 does nothing.
  static void warm_ple_products(int64_t rows);
  // How many warm-up tasks have been started in this process.
  static int64_t warm_tasks_started();
  // The row counts warmed so far on `device`, ascending (a read-only view of the warm set).
  static std::vector<int64_t> warmed_rows(int device);
  // Waits for every warm-up task started so far.
  static void wait_warm_tasks();

  const Paths& paths() const { return paths_; }
  int card() const { return card_; }

 private:
  float* f32_scratch_ = nullptr;
  int64_t f32_count_ = 0;
  void* act_plane_ = nullptr;
  size_t act_bytes_ = 0;
  cublasHandle_t blas_ = nullptr;
  cublasLtHandle_t lt_ = nullptr;
  size_t ws_bytes_ = 0;
  cudaStream_t stream_ = nullptr;
  uint16_t* half_ws_ = nullptr;
  int64_t half_elements_ = 0;
  void* cublas_ws_ = nullptr;
  uint8_t borrowed_ = 0;
  int32_t card_ = -1;
  Paths paths_;
};

}  // namespace trevik::prefill
