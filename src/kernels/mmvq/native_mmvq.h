// Decode-step products of dense quantized weights with a few q8_1 activation columns, the q8_1
// column quantizers and the int8-row products. Bad arguments throw std::invalid_argument (a
// weight size beyond size_t: std::length_error); a failed launch throws std::runtime_error
// "native MMVQ launch: ...". Nothing here logs, allocates or synchronises.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

using Q81Block = block_q8_1;

// The pseudo type id of int8-row weights: n_out rows of n_in int8 values, then n_out fp32 row
// scales.
inline constexpr int32_t kInt8RowType = 1001;
// The widest call of the quantizers and of the int8-row and planes products.
inline constexpr int32_t kMaxQ81Columns = 320;

// y (column-major, n_out per column) = W x for ncols q8_1 columns of n_in / 32 blocks each.
void native_mmvq(int32_t type, const void* weights, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                 int32_t ncols, cudaStream_t stream);
bool native_mmvq_supports(int32_t type);
size_t native_weight_bytes(int32_t type, int32_t n_in, int32_t n_out);

// Per-type launchers: 1 to 8 columns.
void native_q4_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_q5_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_iq4_nl_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                        int32_t ncols, cudaStream_t stream);
void native_q8_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
// One Q8_0 column with streaming weight reads; and `heads` independent products, head h using
// the matrix at block h x n_out x (n_in / 32), column h and output h x n_out.
void native_small_q80(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                      cudaStream_t stream);
void native_small_q80_heads(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                            int32_t heads, cudaStream_t stream);
void native_q2_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_q3_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_q4_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_q5_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_q6_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream);
void native_iq4_xs_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                        int32_t ncols, cudaStream_t stream);
// One Q6_K column over a list of rows: output i is weight row rows[i] (each must name a row).
void native_q6_k_mmvq_rows(const void* w, const int32_t* rows, const Q81Block* x, float* y, int32_t n_in,
                           int32_t n_rows, cudaStream_t stream);
// Q5_K with fp32 input columns: quantizes x into the q8_1 scratch X, then the product.
void native_q5_k_mmvq_f32(const void* w, const float* x, Q81Block* X, float* y, int32_t n_in, int32_t n_out,
                          int32_t ncols, cudaStream_t stream);
// Always true: the staged and tile forms of Q6_K are in use for the whole run.
bool native_q6k_staged_enabled();

// Threads per block for rows of n values taken two at a time: the smallest of 32, 64, ..., 256
// with the fewest trips.
int mmvf_block_threads(int64_t n);

// The Q6_K shared expert of one token in three launches: y = sigmoid(gw . x) x
// Wd (silu(Wg x) * (Wu x)). X (q8_1 of x), g, u (n_ff each) and logit are scratch.
bool native_shexp_q6k_ok(int32_t gate_type, int32_t up_type, int32_t down_type, int32_t n_in, int32_t n_ff);
void shexp_q6k_multi(const float* x, Q81Block* X, const void* Wg, const void* Wu, const void* Wd,
                     const uint16_t* gw, float* g, float* u, float* logit, float* y, int32_t n_in,
                     int32_t n_ff, cudaStream_t stream);

// Shared services of the launchers.
void check_mmvq_args(int32_t n_in, int32_t ncols, int32_t values_per_block);
void check_q8_1_args(int32_t n_in, int32_t ncols, int32_t values_per_block);
void check_planes_args(int32_t n_in, int32_t ncols, int32_t values_per_block);
void native_launch_check();
// Multiprocessor count of the current device (0 when it cannot be asked), cached per device.
int32_t native_sm_count();
// Multiprocessor count when the tensor-core kernels can run on the current device, else 0.
int32_t native_mma_sm_count();

// q8_1 column quantizers (1 to 320 columns of n_in values): d = amax / 127, s = the sum of the
// source values; the SwiGLU form quantizes silu(gate) x up.
void native_quantize_q8_1(const float* x, Q81Block* y, int32_t n_in, int32_t ncols, cudaStream_t stream);
void native_swiglu_quantize_q8_1(const float* gate, const float* up, Q81Block* y, int32_t n_in, int32_t ncols,
                                 cudaStream_t stream);
size_t native_q8_1_bytes(int32_t n_in, int32_t ncols);

// Q8_0 planes: R x K int8 values, then R x (K / 32) fp16 block scales (row-major), 16-byte
// aligned. The row-scale form (int8 rows) has one fp32 scale per row instead.
struct Q8Planes {
  const int8_t* quants;
  const uint16_t* block_scales;  // fp16 bits; null in the row-scale form
  const float* row_scales;       // null in the planes form
};
struct PlaneSegList {
  int32_t count;
  int32_t first_row[3];
  int32_t rows[3];
  const Q81Block* x[3];
  float* y[3];
};
// One planes matrix of n_out rows; softcap > 0 maps each result v to softcap x tanh(v / softcap).
void native_q8_planes_mmvq_pair(const int8_t* planes, const Q81Block* x, float* y, int32_t n_in,
                                int32_t n_out, int32_t ncols, cudaStream_t stream, float softcap);
// 1 to 3 row ranges of one stacked planes matrix of total_rows rows, each with its own columns and
// output (column stride: its row count).
void native_q8_planes_mmvq_segments(const int8_t* planes, int32_t total_rows, const PlaneSegList* segs,
                                    int32_t n_in, int32_t ncols, cudaStream_t stream);
void q8_planes_launch(const Q8Planes& planes, const int32_t* first_rows, const int32_t* rows,
                      const Q81Block* const* x, float* const* y, int32_t count, int32_t n_in, int32_t ncols,
                      cudaStream_t stream, float softcap);
// The row and column tile of a planes launch for the segments' row counts and the card's
// multiprocessor count.
struct PlanesTile {
  int rows, cols;
};
PlanesTile planes_tile(const int32_t* rows, int32_t count, int32_t ncols, int32_t sm_count);

// Int8-row weights (type 1001).
struct I8RowMatrix {
  const int8_t* weights;
  float* output;
  int32_t n_out;
};
void native_i8row_gemv(const int8_t* weights, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                       int32_t ncols, cudaStream_t stream);
void native_i8row_mmvq_multi(const I8RowMatrix* mats, int32_t count, const Q81Block* x, int32_t n_in,
                             int32_t ncols, cudaStream_t stream);
void native_i8row_swiglu_down(const float* gate, const float* up, const int8_t* weights, float* y, int32_t n,
                              int32_t n_out, int32_t ncols, cudaStream_t stream);
bool native_i8row_swiglu_down_ok(int32_t n, int32_t ncols, const int8_t* weights);

}  // namespace trevik::kernels
