// The one-token hyper-connection read and write. The read takes the FP8 read when the down
// matrix has an FP8 form, else the 8-bit read when it has an 8-bit copy, else the plain path (the
// norm, three BF16 products and the gating kernels). With a null stream the work goes to the
// legacy default stream and the call waits for the device (the FP8 path never waits here).
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels {

struct GrGeometry {
  int64_t n_embd;  // E
  int64_t hc;      // H, the number of streams
  int64_t hc_lr;   // R, the low rank of the read
};

struct GrWorkspace {
  float* normed = nullptr;    // H x E
  float* up_out = nullptr;    // H x E; the 8-bit read's scratch plane
  float* low_rank = nullptr;  // R
  size_t bytes = 0;
};

// Sizes the workspace for `geometry` and returns the bytes (also stored in ws->bytes); with a
// base, lays the three planes out inside it (the base must be 8-byte aligned).
size_t gr_workspace_init(const GrGeometry* geometry, void* base, GrWorkspace* ws);

void gr_read(const float* streams, const float* norm_weight, const uint16_t* down, const uint16_t* up,
             const uint16_t* inject, float eps, const GrGeometry* geometry, const GrWorkspace* ws, float* layer_in,
             float* post_logits, cudaStream_t stream);

// out[s][j] = streams[s][j] + 2 sigma(post_logits[s] / H) layer_out[j]; out may be streams.
void gr_write(const float* streams, const float* layer_out, const float* post_logits, const GrGeometry* geometry,
              float* out, cudaStream_t stream);

}  // namespace trevik::kernels
