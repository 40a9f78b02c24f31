// The decode attention's kernel builds: the split tensor-core kernel and its merge for 128- and
// 256-wide heads, float, int8 and NVFP4 KV rows, one or two tiles a block, over host or device
// segment records. gqa_decode.cu checks the calls and picks the build.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/gqa_decode.h"

namespace trevik::kernels::decode_build {

// The split kernel over S splits of n_blocks blocks and `tiles` tiles, then the merge of `rows`
// rows; a failed launch is reported under `name` or `merge_name` and ends the process.
template <int HD, bool Q, bool FP4, int NT, class Segs>
void launch_pair(const char* name, const char* merge_name, const float* q, int heads, int kv_heads,
                 const Segs& segs, int n_blocks, int S, int tiles, int rows, float* scratch, float* out,
                 cudaStream_t stream, const float* gate, uint16_t* out_bf16);

// The builds: (HD, NT) of 256/1, 128/1 and 128/2 over host records, 256/1 over device records,
// each with float (Q false), int8 (Q) and NVFP4 (Q and FP4) rows.
#define TREVIK_GQA_DECODE_BUILDS(X) \
  X(256, 1, DecSegs)                \
  X(128, 1, DecSegs)                \
  X(128, 2, DecSegs)                \
  X(256, 1, DevDecSegs)

// The instances of every build. The build (decode_kernels.cu) and the left-out stub instantiate this
// one list.
#define TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, Q, FP4)                                                \
  template void launch_pair<HD, Q, FP4, NT, SEGS>(const char*, const char*, const float*, int, int, \
                                                  const SEGS&, int, int, int, int, float*, float*,  \
                                                  cudaStream_t, const float*, uint16_t*);
#define TREVIK_GQA_DECODE_ROWS(HD, NT, SEGS)         \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, false, false) \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, true, false)  \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, true, true)
#define TREVIK_GQA_DECODE_INSTANCES TREVIK_GQA_DECODE_BUILDS(TREVIK_GQA_DECODE_ROWS)

}  // namespace trevik::kernels::decode_build
