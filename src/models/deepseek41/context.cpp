/*
 * Estimates the cache memory of a context length and decides whether a requested length is
 * accepted, accepted with a warning or refused. The range is checked first, then the memory.
 */
#include "models/deepseek41/context.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr int64_t kLeastContext = 1024;
constexpr int64_t kDefaultMaximum = 8192;
constexpr uint64_t kPositionBytes = 72;
constexpr uint64_t kRowBytesFp8 = 368;
constexpr uint64_t kRowBytesFp16 = 1280;

}  // namespace

// Each ratio of at least 1 adds one row per that many positions plus a spare; smaller ratios add
// nothing. For 1024 positions, one ratio of 4 and fp8: 72 * 1025 + 257 * 368 = 168,376 bytes.
uint64_t cache_bytes(int64_t positions, const std::vector<int32_t>& ratios, bool fp16) {
  const uint64_t n = static_cast<uint64_t>(positions);
  uint64_t bytes = kPositionBytes * (n + 1);
  for (int32_t r : ratios)
    if (r >= 1) bytes += (n / static_cast<uint64_t>(r) + 1) * (fp16 ? kRowBytesFp16 : kRowBytesFp8);
  return bytes;
}

ContextChoice context_check(int64_t requested, int64_t pack_maximum, uint64_t free_bytes,
                            const std::vector<int32_t>& ratios, bool fp16) {
  ContextChoice out;
  const int64_t maximum = pack_maximum > 0 ? pack_maximum : kDefaultMaximum;
  const std::string request = "--max-context " + std::to_string(requested);
  // This must precede cache_bytes, which casts to unsigned: a negative request would become huge
  // there.
  if (requested < kLeastContext) {
    out.error = request + " is below the least DeepSeek context, " + std::to_string(kLeastContext);
    return out;
  }
  if (requested > maximum) {
    out.error = request + " is past the model's maximum context of " + std::to_string(maximum) + " tokens";
    return out;
  }
  const uint64_t bytes = cache_bytes(requested, ratios, fp16);
  // Dividing the free bytes avoids the overflow that doubling the need could cause. With 1000 MiB
  // free, 500 MiB still passes with a warning, and 250 MiB passes without one.
  if (free_bytes / 2 < bytes) {
    out.error = request + " needs " + std::to_string(bytes >> 20) +
                " MiB of compressed caches, more than half of the " + std::to_string(free_bytes >> 20) +
                " MiB free after the weights (a smaller --max-context makes them smaller)";
    return out;
  }
  out.context = requested;
  if (free_bytes / 4 < bytes)
    out.warning =
        request + " can take up to " + std::to_string(bytes >> 20) +
        " MiB for the caches of a full context, a quarter or more of the free memory; a prompt that fills "
        "it leaves the expert tier smaller";
  return out;
}

}  // namespace trevik::models::deepseek41
