/*
 * Reads, writes and builds ranked lists of (layer, expert) pairs kept in a small binary file. The
 * layout, little-endian throughout, is five 32-bit header fields, then two 16-bit numbers for each
 * ranked pair, then a 32-bit rank table over all layer and expert combinations. The reader checks
 * the header against the model and takes the pairs; it does not use the table. The writer builds
 * the whole file in memory before touching the disk. rank_expert_pairs makes a full ordering from
 * flags, scores and first appearance.
 */
#include "core/expert_profile.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

#include "pack/pack_file.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trevik::core {

namespace {

constexpr uint64_t kHeaderBytes = 20;

// Assembled byte by byte, so the host's byte order and the alignment do not matter. The caller has
// to make sure that four bytes are there.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Sets apart the temporary names made within one process; the process id does so between
// processes.
std::atomic<uint64_t> temp_counter{0};

}  // namespace

bool read_expert_profile(const std::string& path, int64_t n_layers, int64_t n_experts,
                         std::vector<ExpertPair>& pairs, uint64_t& slots, std::string& error) {
  std::vector<uint8_t> bytes;
  std::string read_error;
  pack::PackSection whole{path, 0, 0};
  if (path.empty() || !whole.read_all(bytes, read_error)) {
    error = "read_expert_profile: cannot open " + path;
    return false;
  }
  if (bytes.size() < kHeaderBytes) {
    error = "read_expert_profile: " + path + " is too short to hold a header";
    return false;
  }
  const uint32_t layers = u32_at(bytes, 4), experts = u32_at(bytes, 8), slot_count = u32_at(bytes, 12),
                 count = u32_at(bytes, 16);
  if (static_cast<int64_t>(layers) != n_layers || static_cast<int64_t>(experts) != n_experts) {
    char text[640];
    std::snprintf(
        text, sizeof text,
        "read_expert_profile: %s is %ux%u but this model is %lldx%lld - it is a profile for a different "
        "artifact",
        path.c_str(), layers, experts, static_cast<long long>(n_layers), static_cast<long long>(n_experts));
    error = text;
    return false;
  }
  if (count > slot_count) {
    error = "read_expert_profile: the header claims more ranked pairs than slots";
    return false;
  }
  // The file must hold the pairs it claims before any room is made for them: a
  // 20-byte file may claim billions.
  if (bytes.size() - kHeaderBytes < uint64_t{4} * count) {
    error = "read_expert_profile: the ranked list is truncated";
    return false;
  }
  // From here a failure leaves pairs resized and partly filled, so the caller may use it only
  // after a true result; slots is set last.
  pairs.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kHeaderBytes + size_t{4} * i;
    const int32_t layer = u16_at(bytes, at), expert = u16_at(bytes, at + 2);
    if (layer >= n_layers || expert >= n_experts) {
      char text[160];
      std::snprintf(text, sizeof text, "read_expert_profile: pair %u is (layer %d, expert %d), out of range",
                    i, layer, expert);
      error = text;
      return false;
    }
    pairs[i] = {layer, expert};
  }
  slots = slot_count;
  return true;
}

bool write_expert_profile(const std::string& path, int64_t n_layers, int64_t n_experts,
                          const std::vector<ExpertPair>& ranked, std::string& error) {
  if (n_layers < 1 || n_experts < 1 || n_layers > 65535 || n_experts > 65535) {
    error = "write_expert_profile: the model's layout does not fit the format";
    return false;
  }
  if (ranked.size() > std::numeric_limits<uint32_t>::max()) {
    error = "write_expert_profile: a ranked pair is out of range";
    return false;
  }
  // Unranked experts keep 0xFFFFFFFF. Ranked ones get their position, stored at layer x n_experts
  // + expert: with 8 experts, pair (2, 3) goes to entry 19. A pair listed twice keeps its later
  // position.
  std::vector<uint32_t> table(static_cast<size_t>(n_layers * n_experts), 0xFFFFFFFFu);
  std::vector<uint8_t> body;
  body.reserve(kHeaderBytes + 4 * ranked.size() + 4 * table.size());
  put_u32(body, 1);
  put_u32(body, static_cast<uint32_t>(n_layers));
  put_u32(body, static_cast<uint32_t>(n_experts));
  put_u32(body, static_cast<uint32_t>(ranked.size()));
  put_u32(body, static_cast<uint32_t>(ranked.size()));
  for (size_t i = 0; i < ranked.size(); ++i) {
    const auto [layer, expert] = ranked[i];
    if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_experts) {
      error = "write_expert_profile: a ranked pair is out of range";
      return false;
    }
    table[static_cast<size_t>(layer * n_experts + expert)] = static_cast<uint32_t>(i);
    put_u16(body, static_cast<uint16_t>(layer));
    put_u16(body, static_cast<uint16_t>(expert));
  }
  for (uint32_t v : table) put_u32(body, v);

  // A temporary name of this writer's own, created exclusively: two engines saving one
  // profile never write into each other's file.
  std::string temp;
  std::FILE* out = nullptr;
  // The x in the mode makes the open fail if the name exists, and each attempt draws a new counter
  // value.
  for (int attempt = 0; attempt < 16 && out == nullptr; ++attempt) {
    temp = path + ".tmp." + std::to_string(platform::process_id()) + "." +
           std::to_string(temp_counter.fetch_add(1));
    out = platform::file_fopen(temp, "wbx");
  }
  if (out == nullptr) {
    error = "write_expert_profile: cannot create " + temp;
    return false;
  }
  bool ok = std::fwrite(body.data(), 1, body.size(), out) == body.size();
  // The close comes first in the expression so that it runs even after a short write; it can also
  // report an error in flushing buffered data. The rename waits for both, so a failed write leaves
  // path as it was.
  ok = std::fclose(out) == 0 && ok;
  ok = ok && platform::file_rename(temp, path);
  if (!ok) {
    platform::file_remove(temp);
    error = "write_expert_profile: cannot write " + path;
    return false;
  }
  return true;
}

std::vector<ExpertPair> rank_expert_pairs(int64_t n_layers, int64_t n_experts,
                                          const std::vector<uint8_t>& flags,
                                          const std::vector<double>& scores,
                                          const std::vector<ExpertPair>& order) {
  if (n_layers < 1 || n_experts < 1) return {};
  const size_t total = static_cast<size_t>(n_layers * n_experts);
  // Pairs absent from order keep the maximum and so sort behind those present when flag and score
  // tie.
  std::vector<int64_t> first(total, std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < order.size(); ++i) {
    const auto [layer, expert] = order[i];
    if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_experts) continue;
    int64_t& f = first[static_cast<size_t>(layer * n_experts + expert)];
    // Only the first appearance counts; repeats are ignored.
    if (f == std::numeric_limits<int64_t>::max()) f = static_cast<int64_t>(i);
  }
  auto flag = [&](size_t i) { return i < flags.size() && flags[i] != 0; };
  auto score = [&](size_t i) { return i < scores.size() ? scores[i] : 0.0; };
  std::vector<size_t> index(total);
  std::iota(index.begin(), index.end(), size_t{0});
  // Example with 2 layers of 2 experts, flags 0 0 1 0, scores 1 5 0 5 and order holding only (1,
  // 1): index 2 leads by its flag, 3 beats 1 on appearance, 0 comes last. The result is (1, 0),
  // (1, 1), (0, 1), (0, 0).
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    if (flag(a) != flag(b)) return flag(a);
    if (score(a) != score(b)) return score(a) > score(b);
    if (first[a] != first[b]) return first[a] < first[b];
    return a < b;
  });
  std::vector<ExpertPair> out;
  out.reserve(total);
  for (size_t i : index)
    out.emplace_back(static_cast<int32_t>(i / static_cast<size_t>(n_experts)),
                     static_cast<int32_t>(i % static_cast<size_t>(n_experts)));
  return out;
}

}  // namespace trevik::core
