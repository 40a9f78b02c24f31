// The decode MoE's activation scratch: what one card's expert kernels need for a window of
// expert rows, sized before any plan exists (the peer decode path reserves it up front).
#pragma once

#include <cstdint>

namespace trevik::kernels {

// Bytes of the decode-MoE activation scratch for `rows` expert rows of a model `hidden` wide with
// experts `expert_width` wide: the largest scratch of the grouped paths a row can take (native
// blobs, S2 blobs, EXL3 blobs; the glue path needs no more than the native one); 0 for no rows.
int64_t dec_moe_scratch_bytes(int64_t rows, int64_t hidden, int64_t expert_width);

}  // namespace trevik::kernels
