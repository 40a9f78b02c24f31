// Small device utilities of the deepseek41 family: int32 words uploaded inside a kernel's argument
// block (no copy call, graph-capturable), word and row copies, the weighted sums of expert rows
// that end a MoE layer, an element-wise add, a one-pass argmax, and the row norm. Every launcher
// takes the stream last and leaves the launch status to the caller's next checked call.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::deepseek41 {

template <int N>
struct PutWords {
  int32_t w[N];
};
static_assert(sizeof(PutWords<256>) == 1024 && sizeof(PutWords<3072>) == 12288);

// One device pointer per pick of a token (8), or per pick of up to 64 window rows (512).
struct RowPtrs {
  const float* p[8];
};
struct WindowRowPtrs {
  const float* p[512];
};
static_assert(sizeof(RowPtrs) == 64 && sizeof(WindowRowPtrs) == 4096);

// The argmax workspace: block maxima, their indexes and a completion counter that every launch
// returns to 0; two launches that may overlap must not share one.
struct ArgmaxWs {
  float value[64];
  int32_t index[64];
  unsigned counter;
};
static_assert(sizeof(ArgmaxWs) == 516);

// dst[i] = words[i] for i < count: one launch of 256 words, or launches of up to 3072 words.
void put_words(const int* words, int* dst, int count, cudaStream_t stream);
void copy_words(const int* src, int* dst, int n, cudaStream_t stream);
// n floats (a multiple of 4), as float4 values.
void copy_rows(const float* src, float* dst, int n, cudaStream_t stream);
void add(const float* a, const float* b, float* out, int n, cudaStream_t stream);
// out[i] = sum over j < min(k, 8) of weights[j] x rows[j][i] (fused multiply-adds from 0 in pick
// order), then + addend[i] when addend is not null.
void wsum_ptrs(const RowPtrs& rows, const float* weights, int k, int width, float* out, cudaStream_t stream,
               const float* addend);
// The same for window_rows rows: row t takes picks t x k .. t x k + k - 1.
void wsum_window(const WindowRowPtrs& rows, const float* weights, int window_rows, int k, int width, float* out,
                 cudaStream_t stream, const float* addend);
// The engine's row RMS norm.
void row_norm(const float* x, const void* weight, int rows, int width, float eps, float* out, cudaStream_t stream);
// out[0] = the index of the largest x[i]: a NaN never wins, equal values go to the lower index,
// and 0 when nothing wins (n = 0, or only NaN).
void argmax(const float* x, int n, int* out, ArgmaxWs* ws, cudaStream_t stream);
// One argmax a row of n values, out[r] for row r, all on one workspace.
void argmax_rows(const float* x, int rows, int n, int* out, ArgmaxWs* ws, cudaStream_t stream);
inline constexpr int argmax_ws_bytes() { return 516; }

}  // namespace trevik::models::deepseek41
