// The attention prepare kernel's builds (RMS norm, rotary embedding, the K and V rows written to the
// cache in its format) for 128- and 256-wide heads, float or bf16 rows, and each destination form.
// attn_prepare.cu checks the calls and fills the rotary table.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/attn_prepare.h"

namespace trevik::kernels {

struct Bf16Bits;

// A launch of one destination.
struct NoPrepSegs {
  PrepDest d;
};

namespace prepare_build {

// One launch over n_tokens tokens and n_q + n_kv heads of W values, `rope` filled.
template <int W, class Tin, class Tout, class Segs>
void launch(const Tin* q_in, const Tin* k_in, const Tin* v_in, const float* q_norm, const float* k_norm, float eps,
            const RopeSpec& rope, const int32_t* positions, int64_t n_tokens, int n_q, int n_kv, Tout* q_out,
            bool gate_interleaved, int64_t ring, const Segs& segs, cudaStream_t stream);

// The instances (W, rows, destinations): 256 and 128 float and 256 bf16 to one destination, 256 and
// 128 float to up to 64 slots, 256 float to a device table. The build (prepare_kernels.cu) and the
// left-out stub instantiate this one list.
#define TREVIK_PREPARE_INSTANCE(W, T, SEGS)                                                                  \
  template void launch<W, T, T, SEGS>(const T*, const T*, const T*, const float*, const float*, float,       \
                                      const RopeSpec&, const int32_t*, int64_t, int, int, T*, bool, int64_t, \
                                      const SEGS&, cudaStream_t);
#define TREVIK_PREPARE_INSTANCES                     \
  TREVIK_PREPARE_INSTANCE(256, float, NoPrepSegs)    \
  TREVIK_PREPARE_INSTANCE(128, float, NoPrepSegs)    \
  TREVIK_PREPARE_INSTANCE(256, Bf16Bits, NoPrepSegs) \
  TREVIK_PREPARE_INSTANCE(256, float, PrepSegs)      \
  TREVIK_PREPARE_INSTANCE(128, float, PrepSegs)      \
  TREVIK_PREPARE_INSTANCE(256, float, DevPrepSegs)

}  // namespace prepare_build

}  // namespace trevik::kernels
