// The hyper-connection write that the per-row reads fold in, as a kernel of its own: for the
// layer cut into stages, where the write after the mixer and the write after the FFN are stages
// apart from the reads that would fold them in.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// For each of `rows` rows t: streams[t hc n + s n + j] = fma(layer_out[t n + j], g_ts,
// streams[t hc n + s n + j]) with g_ts = 2 / (1 + exp(-post_logits[t hc + s] / hc)) by the
// accurate exponential: bit for bit the streams a read that folds the same write in leaves. Bad
// arguments throw std::invalid_argument ("gr_folded_write: ...") before anything is launched, a
// failed launch std::runtime_error ("gr_folded_write launch: <text>").
void gr_folded_write(float* streams, const float* layer_out, const float* post_logits, int n, int hc,
                     int rows, cudaStream_t stream);

}  // namespace trevik::kernels
