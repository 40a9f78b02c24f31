// The serve engine's fixed rules: the warm-up prompts, the batch row counts captured at the
// start, the graph rows of a batch, the rows a batch asks for and the VRAM request's reserve.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen4exp/serve/engine/engine.h"

namespace trevik::models::qwen4exp::serve {

// A fixed generator fills the prompt, so equal lengths give equal ids; a negative n counts as 0
// and gives an empty prompt.
std::vector<int32_t> warm_up_ids(int64_t n) {
  std::vector<int32_t> ids(static_cast<size_t>(std::max<int64_t>(n, 0)));
  uint32_t x = 12345;
  for (int32_t& id : ids) {
    // The sequence relies on unsigned arithmetic wrapping at 2^32.
    x = x * 1664525u + 1013904223u;
    // Dividing by 256 drops the low eight bits, which repeat soonest in such a generator; the ids
    // land in 1000 to 4999.
    id = static_cast<int32_t>((x / 256) % 4000 + 1000);
  }
  return ids;
}

std::vector<int32_t> warm_up_ids_within(int64_t n, int64_t vocab) {
  std::vector<int32_t> ids = warm_up_ids(n);
  if (vocab > 0)
    for (int32_t& id : ids)
      if (id >= vocab) id = static_cast<int32_t>(id % vocab);
  return ids;
}

std::pair<int64_t, int64_t> warm_up_lengths(int64_t max_context, int64_t chunk) {
  // A context of 8192 with a chunk of 2048 gives 2049 and 1281; a context of 1000 cuts both to
  // 998.
  return {std::min(max_context - 2, chunk + 1), std::min(max_context - 2, chunk / 2 + 257)};
}

std::vector<int32_t> start_batch_row_counts(int32_t capacity) {
  std::vector<int32_t> counts;
  for (int32_t i = 1; i <= capacity; ++i)
    if (i <= 64 || i % 16 == 0) counts.push_back(i);
  return counts;
}

// With capacity 100 the captured counts end at 96, and 100 < 112 shows that no further multiple of
// 16 was left out.
bool batch_counts_cover(int32_t last, int32_t capacity) { return last == capacity || (last > 63 && capacity < last + 16); }

int32_t graph_rows_for(int32_t n, bool all_captured) { return all_captured && n > 64 ? n / 16 * 16 : n; }

int32_t batch_rows_for_slots(int32_t slots, int32_t batch_rows, bool zero_doorbell, int32_t row_floor, bool slots_draft,
                             int32_t spec) {
  if (batch_rows <= 0) return 0;
  if (!zero_doorbell) {
    const int32_t floor = row_floor > 0 ? row_floor : 12;
    return std::min(std::max(slots, floor), batch_rows);
  }
  const int64_t product = static_cast<int64_t>(slots) * (slots_draft ? std::max(spec, 1) : 1);
  // 40 slots with spec 4 want 160 rows; with batch_rows 64 that is cut to 128, a whole multiple. A
  // product below two multiples gets batch_rows itself.
  if (product >= 2 * static_cast<int64_t>(batch_rows)) return static_cast<int32_t>(product / batch_rows * batch_rows);
  return batch_rows;
}

bool vram_request_reserve(const std::string& text, int64_t default_mib, int64_t& reserve_mib, std::string& error) {
  constexpr int64_t kMinimum = 256;
  constexpr int64_t kLargest = int64_t{1} << 30;  // MiB: R x 1 MiB stays within 64 bits
  size_t at = text.rfind("VRAM", 0) == 0 ? 4 : 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  int64_t r = default_mib;
  if (at < text.size()) {
    const char* start = text.c_str() + at;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(start, &end, 10);
    bool rest_blank = end != start;
    for (const char* p = end; rest_blank && *p != '\0'; ++p) rest_blank = std::isspace(static_cast<unsigned char>(*p));
    if (!rest_blank || v < 0) {
      error = "expected: VRAM [reserve_mib]";
      return false;
    }
    // A number too large for 64 bits is taken as the largest reserve; one too far below zero was
    // already refused by v < 0.
    r = errno == ERANGE ? kLargest : static_cast<int64_t>(v);
  }
  if (r < kMinimum) {
    error = "VRAM: a reserve below " + std::to_string(kMinimum) +
            " MiB is too small for what is allocated after loading; the smallest safe value is " +
            std::to_string(kMinimum);
    return false;
  }
  // The output is written only here, so a refused request leaves the caller's value as it was.
  reserve_mib = std::min(r, kLargest);
  return true;
}

}  // namespace trevik::models::qwen4exp::serve
