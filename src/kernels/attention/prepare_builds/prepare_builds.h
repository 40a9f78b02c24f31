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

}  // namespace prepare_build

}  // namespace trevik::kernels
