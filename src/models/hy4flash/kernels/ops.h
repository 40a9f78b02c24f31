// The hy4flash family's decode-time products of few columns (Q8_0 rows times q8_1 columns,
// float rows, weighted row sums, short word runs from the host), its glue kernels (residual
// adds, the fused norm and hyper-connection write-back, SwiGLU, window bounds, the sigmoid gate,
// the stream broadcast, the L2 read-ahead, the wait on a host word) and the two Engram kernels.
//
// Launchers check their arguments before anything is launched, enqueue on the caller's stream
// and leave launch errors in the CUDA error state for the caller's checks.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::hy4flash {

// One matrix of a q8x_mmvq call: Q8_0 rows, q8_1 columns, the float output, the row count.
struct Q8xMatrix {
  const void* w = nullptr;
  const void* x = nullptr;
  float* y = nullptr;
  int32_t rows = 0;
};

// The argument record of the Q8 product kernel; slots past `n` are zero.
struct Q8xArgs {
  uint64_t w[4];
  uint64_t x[4];
  uint64_t y[4];
  int32_t rows[4];
  int32_t block_end[4];  // running sum of the blocks of matrices 0..i
  int32_t n;
};

// A run of words carried in the kernel's own argument record.
template <int N>
struct PutWords {
  int32_t words[N];
};

// Per-expert scales of the scaled SwiGLU form.
struct ExpertTails {
  uint64_t base = 0;     // device address of expert 0's blob
  int64_t stride = 0;    // bytes from one blob to the next
  int64_t offset = 0;    // offset of the gate, up and output scales inside a blob
  uint64_t starts = 0;   // device int32 array: first row of each expert, ascending
  int32_t n = 0;         // experts; 0 selects the plain form
};

// Up to four weight ranges read ahead into L2 as one sequence.
struct L2Ranges {
  uint64_t ptr[4];
  uint64_t bytes[4];
};

struct EngramArgs {
  int32_t width;  // values per stream
  float eps;
};

// y[c x rows + r] of every matrix = Q8_0 row r times q8_1 column c. 1..4 matrices of one width
// (3072 or 6144) and 1..8 columns; throws std::runtime_error "hy4flash q8x_mmvq: ..." otherwise.
void q8x_mmvq(const Q8xMatrix* mats, int n_mats, int width, int n_cols, cudaStream_t stream);

// The dependent-launch rule of the Q8 product (plain or with programmatic serialisation).
void launch_dependent_q8x(void (*kernel)(Q8xArgs), dim3 grid, dim3 block, size_t smem, cudaStream_t stream,
                          const Q8xArgs& args);

// y (rows x n_cols, column-major) = scale x (w x x); cols a multiple of 4, 16-byte aligned rows.
void f32_gemm_rows(const float* x, const float* w, int rows, int cols, float scale, int n_cols, float* y,
                   cudaStream_t stream);

// out[t x n + i] = sum over j < k of weights[t x k + j] x rows[t x k + j][i] (a device table of
// row pointers).
void wsum(const float* const* rows, const float* weights, int n_tokens, int k, int n, float* out,
          cudaStream_t stream);
// As wsum with row j of token t at rows + index[t x k + j] x n.
void wsum_tokens(const float* rows, const int* index, const float* weights, int n_tokens, int k, int n,
                 float* out, cudaStream_t stream);

// Writes n_words host words to device memory through kernel argument records; never waits.
void put_words(const int32_t* src, int32_t* dst, int n_words, cudaStream_t stream);

// out = a + b (dependent launch).
void add(const float* a, const float* b, float* out, int n, cudaStream_t stream);

// The layer output x (+ x2) RMS-normed with norm_w and written into the four hyper-connection
// streams of each token with the post and residual weights of its mix row (width 3072).
void add_norm_hc_post(const float* x, const float* x2, const float* norm_w, float eps, const float* resid,
                      const float* mix, int mix_stride, int n_tokens, int width, float* out, cudaStream_t stream);

// y = y x sigmoid(gate) (dependent launch).
void mul_sigmoid(const float* gate, float* y, int n, cudaStream_t stream);

// Clamped SwiGLU over rows of n gate then n up values, with per-expert scales when `tails` has
// experts.
void swiglu_split(const float* gu, float* out, int64_t rows, int n, float clamp, cudaStream_t stream,
                  const ExpertTails* tails);

// Sliding-window bounds of n rows at positions pos[0] + i: four planes of `stride` entries.
void swa_meta(const int* pos, int n, int window, int stride, int* out, cudaStream_t stream);

// Each token's row of n values copied into its four streams.
void fill(const float* src, int n, int n_tokens, float* dst, cudaStream_t stream);

// Reads the ranges ahead into L2 until `stop_word` holds `stop_value`.
void l2_read_ahead(const L2Ranges& r, volatile uint32_t* stop_word, uint32_t stop_value, cudaStream_t stream);

// Holds the stream until `word` holds `value`, then stores `value` into `mark`.
void wait_word_mark(const volatile uint32_t* word, uint32_t value, volatile uint32_t* mark, cudaStream_t stream);

// Looked-up E4M3 rows (n_tokens x heads rows of W bytes) normalised per head into floats.
void engram_norm_e4m3(const uint8_t* rows, const float* norm_w, const float* token_scale, int n_tokens, int heads,
                      int W, float* out, cudaStream_t stream);

// The Engram gate of each token's value into its four streams (hidden updated in place).
void engram(const float* kv, const float* kv_bias, const float* gate_w, const float* value_w,
            const float* gate_offset, const float* token_scale, int n_tokens, const EngramArgs* args, float* hidden,
            cudaStream_t stream);

}  // namespace trevik::models::hy4flash
