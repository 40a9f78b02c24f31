// The sparse decode attention's kernel builds, one source per query heads per KV head (G = 8 or 12):
// the chunk kernels of every KV format with their merge, the long path and the verify path.
// qsa_decode_attn.cu checks the call and picks the build.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_decode_attn.h"

namespace trevik::kernels {
struct block_q8_1;  // the 36-byte q8_1 block (trevik/kernels/block_dots.h)
}

namespace trevik::kernels::qsa_attn {

// The merge's optional outputs: the gated rows and their q8_1 blocks (36 bytes: half d, half sum,
// 32 codes).
struct MergeOut {
  float* out;
  const float* gate;
  float* gated;
  uint8_t* gated_q8;
};

// The argument record of the decode attention's kernels (the 64-position chunks, the long and
// verify paths and their merges), passed by value. `pools` is zero in the several-slot form and
// `seg` in the one-slot form; `chunk` is 0 on the long path (the merge takes the chunk size from
// the budget); `gate`, `gated` and `gated_q8` are set only together as the merge writes them;
// `n_rows` is the window's row count on the verify path, 0 elsewhere.
struct AttnArgs {
  const float* q;
  QsaAttnPools pools;
  QsaSegTable seg;
  const int32_t* positions;
  const QsaStep* steps;
  int32_t n_head_kv;
  int32_t kv_block;
  int32_t n_chunks;
  int32_t sel_cap;
  int32_t chunk;
  int64_t part_stride;
  float scale;
  float* partials;
  float* out;
  const float* gate;
  float* gated;
  block_q8_1* gated_q8;
  int32_t n_rows;
};

// One attention call: the chunk kernel, the optional event wait, the merge.
struct AttnCall {
  const float* q;
  QsaAttnPools pools;
  QsaSegTable table;
  const int32_t* positions;
  const QsaStep* steps;
  int64_t sel_cap;
  const QsaShapes* shapes;
  float* partials;
  int64_t rows;
  cudaStream_t stream;
  MergeOut mo;
  cudaEvent_t event;
  bool dependent;  // launches follow the dependent-launch rule
  const char* op;
};

// The 64-position chunks over every row for KV format `fmt` (0 float, 1 int8, 2 and 4 the 4-bit
// forms, 3 int8 K with 4-bit V, any other k8v5).
template <int G>
void batch(int fmt, const AttnCall& c);
// The per-segment chunks of the k8v5 format, of the float format, and (G = 12) of the int8 format.
template <int G>
void seg_k8v5(const AttnCall& c);
template <int G>
void seg_f32(const AttnCall& c);
void seg_int8_g12(const AttnCall& c);
// The long path of one row of the int8 format (chunks of 64, 128 or 256 by the budget).
template <int G>
void long_row(const AttnCall& c);
// The verify path (int8 format, G = 8): one row alone or rows in pairs, over pools or segments.
template <bool Seg>
void verify(const AttnCall& c);

// The instances of one group size (attn_g8.cu, attn_g12.cu) and the verify path's (attn_g8.cu). The
// builds and the left-out stub instantiate these lists.
#define TREVIK_QSA_ATTN_INSTANCES(G)            \
  template void batch<G>(int, const AttnCall&); \
  template void seg_k8v5<G>(const AttnCall&);   \
  template void seg_f32<G>(const AttnCall&);    \
  template void long_row<G>(const AttnCall&);
#define TREVIK_QSA_ATTN_VERIFY_INSTANCES        \
  template void verify<false>(const AttnCall&); \
  template void verify<true>(const AttnCall&);

}  // namespace trevik::kernels::qsa_attn
