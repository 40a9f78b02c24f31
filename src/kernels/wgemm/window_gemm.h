// The window GEMM: BF16 activation rows of a window of tokens times one to three weight
// matrices (FP8, NVFP4, BF16 or Q8 planes) sharing K, with fused epilogues (store, add, add into
// BF16 rows, SwiGLU pair). Small windows, persistent grids and an optional K split through a
// caller's workspace; graph-capturable, one launch per call (one per window for FP8).
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::wgemm {

using bf16 = __nv_bfloat16;

enum Kind : int32_t { kF8 = 0, kNvfp4 = 1, kBf16 = 2, kQ8 = 3 };
enum Mode : int32_t { kStore = 0, kAdd = 1, kAddBf16 = 2, kSwiglu = 3 };

namespace detail {

// The kernels' only parameter.
struct Args {
  const void* w[3];
  const void* scales[3];
  int64_t rows[3];
  const float* tensor_scale[3];
  const float* row_scale[3];
  float* out[3];
  bf16* out_bf16[3];
  int64_t ld[3];
  int64_t row_base[3];
  int32_t block_base[4];
  int32_t mats;
  int64_t k;
  int64_t total_rows;
  int32_t tokens;
  int32_t row_blocks;
  int32_t splits;
  int32_t chunks_per_split;
  int32_t k_chunks;
  int32_t mode;
  int32_t windows;
  const bf16* act;
  bf16* pair_out;
  float* partials;
  int32_t* counters;
};

using Kernel = void (*)(Args);

}  // namespace detail

struct WgemmInstance {
  detail::Kernel kernel = nullptr;
  int32_t threads = 0;
  int32_t smem = 0;   // dynamic shared memory bytes
  int32_t rows = 0;   // weight rows per matrix per block
  int32_t chunk = 0;  // K values per pipeline step
  int32_t mats = 1;   // matrices per block (2 for the SwiGLU pair)
  int32_t kind = 0;
  int32_t tile = 1;    // token tile
  int32_t slices = 0;  // warps that share K (F8 only)
  // Blocks of this instance the planning card holds at once.
  int resident_blocks() const;
};

struct WindowGemmPlan {
  const WgemmInstance* instance = nullptr;
  int32_t row_blocks = 0;
  int32_t splits = 1;
  int32_t chunks_per_split = 0;
  int32_t k_chunks = 0;
  int32_t grid = 0;
};

struct WindowGemmWorkspace {
  float* partials = nullptr;
  int32_t* counters = nullptr;  // zero when allocated; left at zero by every launch
  int64_t partial_capacity = 0;
  int64_t counter_capacity = 0;
};

struct WindowGemm {
  struct Matrix {
    const void* weights = nullptr;
    int64_t rows = 0;
    const float* tensor_scale = nullptr;
    float* out = nullptr;
    int64_t ld = 0;
    const void* block_scales = nullptr;
    bf16* out_bf16 = nullptr;
    const float* row_scales = nullptr;
  };

  int32_t kind = kF8;
  int64_t k = 0;
  Matrix mats[3];
  int32_t count = 1;
  int32_t mode = kStore;
  bf16* pair_out = nullptr;

  void run(const bf16* act, int tokens, const WindowGemmWorkspace& ws, cudaStream_t stream) const;
  // The workspace one 64-token window needs (0 and 0 when the plan does not split K).
  void workspace(int64_t* partials, int64_t* counters) const;
  WindowGemmPlan plan(int windows) const;
  const WgemmInstance& instance(int tile) const;
  int64_t total_rows() const;
};

// Multiprocessors of the planning device (cached per device).
int wgemm_sm_count();
// Sets the planning device; -1 (the start) means the current device.
void wgemm_set_sm_device(int device);

}  // namespace trevik::kernels::wgemm
