// The shapes the gated-delta-net kernels are built for and their scratch sizes.
#pragma once

#include <cstdint>

namespace trevik::kernels {

// Low bit set when the prompt GDN kernels run this shape.
inline uint32_t gdn_prompt_geometry_ok(int d_state, int n_group, int dt_rank, int d_conv) {
  return d_state == 128 && n_group == 16 && (dt_rank == 32 || dt_rank == 48) && d_conv == 4 ? 1u : 0u;
}

// The widths the decode GDN window kernels are built for.
inline bool dec_gdn_width_ok(int width) {
  return width == 2048 || width == 2560 || width == 5120;
}

// Bytes of the prompt GDN scratch for a chunk of `tokens`.
inline int64_t gdn_prompt_scratch_bytes(int64_t tokens, int heads) {
  return (tokens + 15) / 16 * (static_cast<int64_t>(heads) * 2304 + 131072);
}

// Bytes of one packed activation window of width n for the window GEMM.
inline uint64_t wgemm_pack_bytes(uint64_t n) {
  return n * 128;
}

}  // namespace trevik::kernels
