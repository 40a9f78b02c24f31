// The query projection of a QSA layer in halves: the fused matrix alternates, per 256-wide head,
// 256 query rows and 256 gate rows; half 0 computes the query rows, half 1 the gate rows, each
// into its place of the fused output, so that attention can start after the first half.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels::native {

// One half of y = W x for 1 to 8 q8_1 columns; grid > 0 fixes the block count (capped by the
// half's tiles). Ends the process on a refusal or a launch error.
void qsa_qproj_half(int type, const void* W, const void* x, float* out, int n_in, int n_out, int ncols,
                    int half, int grid, cudaStream_t stream);
// Whether qsa_qproj_half takes this matrix on the current device.
bool qsa_qproj_half_ok(int type, const void* W, int n_in, int n_out);
// Multiprocessor count of the current device, at least 1.
int qproj_sm_count();
// Blocks of the last qsa_qproj_half launch on this thread (tests).
int qsa_qproj_last_grid();

}  // namespace trevik::kernels::native
