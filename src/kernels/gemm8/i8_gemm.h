// Int8 products: the token rows of an int8 activation plane (int8 codes, then one float scale
// per token row at the next 16-byte boundary) times up to five int8 weight matrices sharing K,
// with exact 32-bit integer sums turned into real values by the two row scales. Up to 8 tokens
// take the matrix-vector form; more take the tiled tensor-core form on TMA tensor maps, with
// the tile configuration and work split chosen per call. Every refusal ends the process.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::prefill::i8 {

struct I8Segment {
  const int8_t* weight = nullptr;    // rows x K codes, row stride K
  int64_t rows = 0;                  // output columns of this segment
  void* out = nullptr;               // token t, column r at out[t x ld + r]
  int64_t ld = 0;                    // output row stride in elements
  const float* scales = nullptr;     // per weight row; null: the weight plane's own
  const int32_t* row_map = nullptr;  // few-token form only: weight row per output column
};

// The stream-K plan of one product.
struct I8StreamPlan {
  int32_t head = 0;  // token tiles computed tile by tile
  int32_t ctas = 0;  // blocks sharing the tail (0: no stream-K)
  int32_t* partials = nullptr;
};

// Output kinds.
constexpr int kOutF32 = 0;
constexpr int kOutAddF32 = 1;
constexpr int kOutBf16 = 2;

int64_t i8_plane_bytes(int64_t rows, int64_t cols);
const void* i8_plane_scales(const void* base, int64_t rows, int64_t cols);
CUtensorMap i8_tensor_map(const void* base, int64_t rows, int64_t cols, int box_rows);

void i8_gemm(const I8Segment* segs, int nseg, int64_t k, const void* act, int64_t tokens, int out_kind,
             cudaStream_t stream, void* workspace, int64_t workspace_bytes);
void i8_gemv(const I8Segment* segs, int nseg, int64_t k, const void* act, int64_t tokens, int out_kind,
             cudaStream_t stream);
// Rows of FP32 (type 0), FP16 (1) or BF16 (any other) values into an int8 activation plane.
void i8_quantize(const void* src, int type, int64_t rows, int64_t values, int64_t ld, void* plane,
                 cudaStream_t stream);

// ---- schedule ---------------------------------------------------------------------------------

// The four tile configurations, by index: 0 Cfg<32,128,1,4,3>, 1 Cfg<64,128,2,4,3>,
// 2 Cfg<128,256,2,4,2>, 3 Cfg<128,128,4,2,2>.
struct I8Schedule {
  int cfg = 0;
  int splits = 1;
  I8StreamPlan plan;
  bool persistent = false;
};

// The inputs of one decision (rows: the segments' row counts).
struct I8Shape {
  int64_t tokens = 0;
  int64_t k = 0;
  const int64_t* rows = nullptr;
  int nseg = 0;
  void* workspace = nullptr;
  int64_t workspace_bytes = 0;
};

I8Schedule i8_schedule(const I8Shape& shape);
int i8_split_k(const I8Shape& shape, int64_t tiles, int bm, int bn);
// The launch record's raster value for `token_tiles` (per-device group, logged once).
int i8_raster(int token_tiles);
// The multiprocessor count the schedule uses (read once per process).
int i8_sm_count();

// What the last i8_gemm on this thread launched (tests): configuration index (-1: GEMV),
// splits, stream-K head and blocks, persistence, grid and GEMV instance.
struct I8LaunchInfo {
  int cfg = -1;
  int splits = 1;
  int sk_head = 0;
  int sk_ctas = 0;
  bool persistent = false;
  int grid = 0;
  int gemv_n = 0;
};
I8LaunchInfo i8_last_launch();

}  // namespace trevik::prefill::i8
