// How much context a hy4flash model takes on a card: the requested context against the
// architecture's least context, the pack's maximum and the latent caches of the card's indexed
// layers against half the card's free memory.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::models::hy4flash {

inline constexpr int64_t kLeastContext = 1024;

struct ContextSize {
  int64_t context = 0;  // 0 when refused
  std::string message;  // empty on success
};

// `requested` is --max-context (8192 when below 1), `pack_context` the pack's context_length
// (8192 when below 1), `free_bytes` the card's free memory after the dense weights, and
// `indexed_layers` the card's layers that keep one latent cell a position.
ContextSize size_context(int64_t requested, int64_t pack_context, uint64_t free_bytes, int32_t indexed_layers,
                         bool kv_fp8);

}  // namespace trevik::models::hy4flash
