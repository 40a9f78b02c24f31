// The record of one ring slot's share of a split gated-delta-net mixer, as the peer card's
// persistent decode MoE kernel reads it (host code fills it without the kernel's declarations).
#pragma once

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels {

// One ring slot's share of a split gated-delta-net mixer: the peer's rows of the layer's
// projections (device addresses, each in its weight form) and the layer's recurrence record set
// up for the peer's key heads (`split_first`, `split_heads`). Forms 12 (Q4_K), 13 (Q5_K), 14
// (Q6_K) and 23 (IQ4_XS) are computed; a matrix in any other form is skipped.
struct DmMixRec {
  uint64_t qkv_w;   // the q, k and v rows of the peer's key heads, `hidden` columns each
  uint64_t gate_w;  // 128 rows of the output gate z per value head of the peer
  uint64_t out_w;   // `hidden` rows over the peer's value heads x 128 columns
  int32_t qkv_form;
  int32_t gate_form;
  int32_t out_form;
  DecRecArgs rec;
};

}  // namespace trevik::kernels
