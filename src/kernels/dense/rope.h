// Rotary position embedding shared by the attention paths: the process-wide scaling record, the
// host builder of cosine and sine tables, the kernels' table side record, the per-device table of
// multi-axis image positions, and the in-place rotation of the native decode engine.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/rope_scaling.h"

namespace trevik::kernels {

// The process-wide scaling (published once by the model load).
RopeScaling& rope_tab_global();

// Host tables of n_positions rows by n_rot/2 columns: entry p * (n_rot/2) + j holds the cosine
// (sine) of position p and rotation pair j, times the magnitude correction when scaling is on.
void rope_table_build(int n_rot, const RopeScaling& scaling, int n_positions, float* cos_out, float* sin_out);

// A kernel's optional table of 32 cos/sin pairs per position; empty: the kernel computes angles.
struct RopeTab {
  const float* cos = nullptr;
  const float* sin = nullptr;
  int32_t count = 0;
};

// Stores the empty RopeTab into out (the scaling is not consulted) and returns out.
RopeTab* clear_rope_side(RopeTab* out, const RopeScaling& scaling);

// The current device's image position table (three int32 axes per position), or null.
const int32_t* image_positions();
void set_image_positions(const int32_t* table);

// Rotates the first 64 values of each row (half-split pairs i, i + 32) in place or into out.
// Throws std::invalid_argument on bad arguments or partially overlapping buffers and
// std::runtime_error (the CUDA error text) after a failed launch.
void native_rope(const float* in, float* out, int rows, int width, int n_rot, const RopeScaling& scaling,
                 const int32_t* positions, cudaStream_t stream);

}  // namespace trevik::kernels
