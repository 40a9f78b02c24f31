// The glue path of small decode windows: one launch routes and publishes the layer (a ring block
// doing what the publish-only route launch does), writes the VRAM part of the plan and computes
// the gate and up rows of the VRAM-resident entries straight from the expert blobs; the SwiGLU
// and down launches follow as dependent launches.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {

struct DmGlueArgs {
  const int32_t* ids;
  const uint64_t* glue_table;  // [n_expert]: VRAM blob address, 0 when not resident
  int32_t tokens;
  int32_t picks;
  int32_t n_expert;
  DmPlan* plan;
  const block_q8_1* q8;
  uint8_t ring;
  DmRouteArgs route;  // mode 2 with plan_kinds, ready and ready_count set
  const int32_t* landed;
  const int32_t* landed_target;
  const uint32_t* release;
};

// Enqueues the glue, SwiGLU and down launches of one layer. Every failure ends the process.
void dec_moe_glue(const NativeExpertLayout* layout, const DmGlueArgs* args, float* scratch, float* out, int32_t cap,
                  cudaStream_t stream);

// Scratch bytes of a window of `cap` entries at expert width `width`.
int64_t dm_glue_scratch_bytes(int32_t cap, int64_t width);

template <int T>
__global__ void dm_glue_gu1_kernel(DmGlueArgs a, NativeExpertLayout layout, float* gate, float* up, block_q8_1* q8);
template <int G, int U>
__global__ void dm_glue_gu_kernel(DmGlueArgs a, NativeExpertLayout layout, float* gate, float* up, block_q8_1* q8);

}  // namespace trevik::kernels
