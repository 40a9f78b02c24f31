// The set-up calls of the matrix products that a dense model makes while it is created:
// MMQ contexts, tile checks and instance loading, the index fill, and the window GEMM's
// workspace size. One process-wide object answers them; the product kernels install theirs,
// and tests install a double.
#pragma once

#include <cstdint>

#include "platform/gpu/device_handles.h"

namespace trevik::dense {

// One decode product of the window GEMM, as its workspace query sees it.
struct WindowGemmShape {
  int32_t kind = 0;  // 0 F8_E4M3, 1 NVFP4 planes, 2 BF16, 3 Q8 planes
  int64_t k = 0;
  int64_t rows[3] = {0, 0, 0};
  int32_t matrices = 1;
  int32_t epilogue = 0;  // 0 plain, 1 added into the residual, 3 SwiGLU pair
};

class ProductSetup {
 public:
  virtual ~ProductSetup() = default;
  // An MMQ context on the current device; freed with free_context.
  virtual void* make_context() = 0;
  virtual void free_context(void* context) = 0;
  // Whether MMQ has a tile for the type at that many rows on every GPU.
  virtual bool has_tile(int32_t type, int64_t rows) = 0;
  // Loads the MMQ instances of the type that fit the device.
  virtual void prepare_type(int32_t type, int64_t rows) = 0;
  // Fills n int32 with 0..n-1 (nothing for n <= 0); false when the fill could not be queued.
  virtual bool iota(int32_t* out, int64_t n, cudaStream_t stream) = 0;
  // The partial floats a product needs (0 when it does not split K); its counters in `counters`.
  virtual int64_t window_gemm_workspace(const WindowGemmShape& shape, int64_t& counters) = 0;
};

// The process-wide set-up object.
ProductSetup& product_setup();
// Installs `setup` (null: the built-in one) and returns the one it replaces.
ProductSetup* set_product_setup(ProductSetup* setup);

}  // namespace trevik::dense
