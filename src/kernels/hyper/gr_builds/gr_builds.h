// The fused GR read's kernel builds, one source per built-in geometry (width W, low rank R,
// H = 4 streams): the single-token kernels and the multi-token norm, down and up kernels with
// their launches (the 8-bit read's builds, gr_hc8.cu, are declared in hc8_builds.h). The geometry's copy
// (fused_gr_impl.h) checks the records, keeps the per-card state and picks the variant.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/hyper/fused_gr.h"

#define TREVIK_GR_BUILD(NS, WIDTH, RANK)                                                                 \
  namespace NS {                                                                                         \
  inline constexpr int kWidth = WIDTH, kRank = RANK;                                                     \
  namespace detail {                                                                                     \
  constexpr int W = kWidth, R = kRank, H = 4, K = H * W;                                                 \
  constexpr int kDownBlocks = R / 8 + 1;                                                                 \
  constexpr int kThreads = 256;                                                                          \
  }                                                                                                      \
  namespace gr_build {                                                                                   \
  /* The single-token read: the down kernel, then the up kernel. */                                      \
  void read_one(const FusedGrArgs& a, cudaStream_t stream);                                              \
  /* Raises the multi-token down kernels' dynamic shared memory to `value` bytes on the current */       \
  /* device; a refusal is logged and ends the process when the device reported a limit (> 0). */         \
  void optin(int value, int limit);                                                                      \
  /* The norm kernels of one group in the given variant. */                                              \
  void launch_norm(const GrMulti& multi, int variant, cudaStream_t stream);                              \
  /* The down kernels in launches of `per` tokens and the up kernel; stamps (if any) at */               \
  /* stamp_slot + 1 after the down kernels. */                                                           \
  void launch_down_up(const GrMulti& multi, int variant, int per, cudaStream_t stream, uint64_t* stamps, \
                      int stamp_slot);                                                                   \
  }                                                                                                      \
  }

// The built-in geometries (namespace, W, R): the declarations and the left-out stub expand this
// one list.
#define TREVIK_GR_GEOMETRIES(X) \
  X(q4_flash, 2560, 320)        \
  X(q4_moe, 2048, 320)          \
  X(q4_a3b, 2048, 256)

namespace trevik::kernels {
TREVIK_GR_GEOMETRIES(TREVIK_GR_BUILD)
}  // namespace trevik::kernels

#undef TREVIK_GR_BUILD
