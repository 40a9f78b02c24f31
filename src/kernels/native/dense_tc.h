// Tensor-core dense matrix-vector products of decoding: y = W x for one weight matrix in a
// native block format (or int8 rows) and 1 to N q8_1 token columns, on the int8 tensor cores.
// Column c of the activations is n_in / 32 q8_1 blocks at X + c x (n_in / 32) x 36 bytes; column
// c of the output is n_out floats at Y + c x n_out. Every launcher ends the process on failure.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::native {

// The whole product: int8 rows go to the split-K products when they fit them, more than 8
// columns of int8 rows to the wide kernels; everything else runs in groups of 8 columns.
void dense_tc(int type, const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
              cudaStream_t stream);
// One group of 1 to 8 columns.
void dense_tc_launch(int type, const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
                     cudaStream_t stream);

bool dense_tc_type_ok(int type);
bool dense_tc_type_width_ok(int type, int n_in);
bool dense_tc_supported(int type, int n_in, int n_out, const void* W);
bool dense_tc_iq3s_one_fits(const void* W, int n_in, int n_out);
// 0: not supported; 1 one-tile, 2 whole-tile, 3 pipelined (256 threads), 4 pipelined (128).
// The answer is the plan dense_tc_launch takes, for every type.
int dense_tc_plan(int type, int n_in, int n_out, const void* W);
int dense_tc_row_bytes(int type);
int dense_tc_features();
int dense_tc_features2();
// Prefetches a weight range into L2 (nothing when base is not 16-byte aligned or bytes < 16).
void dense_tc_l2_warm(const void* base, uint64_t bytes, cudaStream_t stream);

// The multiprocessor count of the device current at the first call, kept for the process.
int dense_tc_sm_count();

// What the last dense_tc_launch on this thread ran (tests): plan, grid, block, shared memory
// and, for the one-tile plan, the split h.
struct DenseTcLaunchInfo {
  int plan = 0;
  int grid = 0;
  int block = 0;
  int smem = 0;
  int h = 0;
};
DenseTcLaunchInfo dense_tc_last_launch();

// The per-device shared-memory opt-in of a kernel instance: raises the limit on the current
// device the first time (refusal: "%s: shared-memory opt-in failed: %s", abort).
void tc_opt_in(const void* kernel, const char* name, int bytes);

}  // namespace trevik::kernels::native
