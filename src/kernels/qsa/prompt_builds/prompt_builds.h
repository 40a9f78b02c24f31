// The QSA prompt attention's kernel builds: the per-row kernels of every pool format
// (prompt_attn.cu) and the union attention over tiles of 8 rows (prompt_union.cu).
// qsa_prompt_attn.cu and qsa_prompt_union.cu check the calls and pick the path.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels::qsa_prompt {

// One call of the per-row kernels: the float result, or (gated) half(result x sigmoid(gate)).
struct PromptArgs {
  const float* q;
  const int32_t* positions;
  const QsaStep* steps;
  int32_t n_kv, kv_block, sel_cap;
  float scale;
  float* out;
  const float* gate;
  __half* out16;
};

// Launches the per-row kernels of storage code `fmt` (0 fp16, 1 int8, 2 q4_0, 3 k8v4, 4 nvfp4,
// 7 k8v5) for G = 8 or 12 query heads per KV head, in passes of at most 65535 rows; false when the
// code has no kernel (gated: only 0 and 1) or the device refuses the kernel's shared memory.
template <int G, bool Gated>
bool dispatch(int fmt, const PromptArgs& a, const QsaAttnPools& pools, int64_t rows, int64_t n_head,
              cudaStream_t stream);

// The instances (G, gated). The build (prompt_attn.cu) and the left-out stub instantiate this one
// list.
#define TREVIK_QSA_PROMPT_INSTANCE(G, GATED)                                                      \
  template bool dispatch<G, GATED>(int, const PromptArgs&, const QsaAttnPools&, int64_t, int64_t, \
                                   cudaStream_t);
#define TREVIK_QSA_PROMPT_INSTANCES     \
  TREVIK_QSA_PROMPT_INSTANCE(8, false)  \
  TREVIK_QSA_PROMPT_INSTANCE(8, true)   \
  TREVIK_QSA_PROMPT_INSTANCE(12, false) \
  TREVIK_QSA_PROMPT_INSTANCE(12, true)

// One call of the union attention, its arguments checked: the query and gate are bf16 bits, or
// floats when f32 is set.
struct UnionCall {
  const void* q;
  const void* gate;  // null: the float output
  bool f32;
  const QsaAttnPools* pools;
  const int32_t* positions;
  const QsaStep* steps;
  int64_t sel_cap, rows;
  int32_t n_kv, kv_block;
  float* out;
  __half* out16;
  void* scratch;
  int8_t* codes;  // with a gate: the rows' 8-bit codes and scales, or null
  float* scales;
  int cap;     // the largest union a tile is served with
  int device;  // the current device
  cudaStream_t stream;
};

// Launches the union attention; false when the device refuses a kernel's shared memory.
bool union_launch(const UnionCall& c);

// Loads the union kernels on the current device and raises the gated int8 kernels' shared-memory
// limits; true when the per-row kernel's raise succeeded.
bool union_probe();

}  // namespace trevik::kernels::qsa_prompt
