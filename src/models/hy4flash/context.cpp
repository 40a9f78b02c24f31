/*
 * Tests a requested context against a floor, the pack's limit and the card's memory, in that
 * order. It accepts the request whole or refuses it at the first failed test, with context left at
 * 0 and a message; it never shrinks a request to fit.
 */
#include "models/hy4flash/context.h"

#include <algorithm>

namespace trevik::models::hy4flash {

ContextSize size_context(int64_t requested, int64_t pack_context, uint64_t free_bytes, int32_t indexed_layers,
                         bool kv_fp8) {
  ContextSize out;
  const int64_t R = requested;
  const int64_t L = pack_context < 1 ? 8192 : pack_context;
  if (R < kLeastContext) {
    out.message = "--max-context " + std::to_string(R) + " is below the least Hy4-flash context, " +
                  std::to_string(kLeastContext);
    return out;
  }
  if (R > L) {
    out.message = "--max-context " + std::to_string(R) + " is past the model's maximum context of " +
                  std::to_string(L) + " tokens";
    return out;
  }
  // The first 32768 positions: a latent row each, and a pooled indexer key of 256 bytes and a
  // 4-byte pool word every 4 positions.
  const uint64_t N = static_cast<uint64_t>(std::min<int64_t>(R, 32768));
  const uint64_t Q = N / 4;
  const uint64_t B = kv_fp8 ? 656 : 1152;
  const uint64_t D = indexed_layers < 0 ? 0 : static_cast<uint64_t>(indexed_layers);
  // Each layer holds one key beyond the Q whole blocks; the pool words count once, not per layer.
  // One FP8 layer at 32768 positions: 656 * 32768 + 8193 * 256 + 8193 * 4 = 23625988 bytes, shown
  // as 22 MiB.
  const uint64_t T = D * (B * N + (Q + 1) * 256) + (Q + 1) * 4;
  if (T > free_bytes / 2) {
    out.message = "--max-context " + std::to_string(R) + ": the first " + std::to_string(N) + " positions need " +
                  std::to_string(T >> 20) + " MiB of latent caches, more than half of the " +
                  std::to_string(free_bytes >> 20) + " MiB free after the weights";
    return out;
  }
  out.context = R;
  return out;
}

}  // namespace trevik::models::hy4flash
