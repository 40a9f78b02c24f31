/*
 * Sorts picks into one run per expert by counting, then packs such runs into the block a launch
 * reads. One pass numbers the ids and counts rows, running sums place the runs, and a second pass
 * fills them. Packing copies its arrays as given, checking only the two counts.
 */
#include "models/deepseek41/expert_groups.h"

#include <cstring>
#include <unordered_map>

namespace trevik::models::deepseek41 {

PickGroups group_picks(const int32_t* ids, int32_t rows, int32_t k) {
  PickGroups g;
  const int32_t picks = rows > 0 && k > 0 ? rows * k : 0;
  std::unordered_map<int32_t, int32_t> index;
  g.unique_of.resize(static_cast<size_t>(picks));
  std::vector<int32_t> counts;
  for (int32_t p = 0; p < picks; ++p) {
    const auto [it, fresh] = index.emplace(ids[p], static_cast<int32_t>(g.unique.size()));
    if (fresh) {
      g.unique.push_back(ids[p]);
      counts.push_back(0);
    }
    g.unique_of[static_cast<size_t>(p)] = it->second;
    // A -1 pick still gets an index, but its run stays empty.
    if (ids[p] != -1) ++counts[static_cast<size_t>(it->second)];
  }
  g.offsets.assign(g.unique.size() + 1, 0);
  for (size_t u = 0; u < g.unique.size(); ++u) g.offsets[u + 1] = g.offsets[u] + counts[u];
  const size_t total = static_cast<size_t>(g.offsets.back());
  g.pick_rows.resize(total);
  g.token_rows.resize(total);
  // Write cursors, one per run, so picks keep their order within it: ids {7, 3, 7, -1} with k = 2
  // give offsets {0, 2, 3, 3}, pick_rows {0, 2, 1} and token_rows {0, 1, 0}.
  std::vector<int32_t> next(g.offsets.begin(), g.offsets.end() - 1);
  for (int32_t p = 0; p < picks; ++p) {
    if (ids[p] == -1) continue;
    const size_t row = static_cast<size_t>(next[static_cast<size_t>(g.unique_of[static_cast<size_t>(p)])]++);
    g.pick_rows[row] = p;
    g.token_rows[row] = p / k;
  }
  return g;
}

bool fill_group_list(const GroupListForm& form, const uint64_t* blobs, const int32_t* offsets, int32_t count,
                     const int32_t* picks, const int32_t* tokens, int32_t rows, void* out) {
  // Checked before the first write, so `out` is unchanged on false.
  if (count < 0 || rows < 0 || count > form.capacity || rows > form.capacity) return false;
  auto* b = static_cast<uint8_t*>(out);
  std::memset(b, 0, form.bytes);
  std::memcpy(b, blobs, sizeof(uint64_t) * static_cast<size_t>(count));
  std::memcpy(b + form.offsets_at, offsets, sizeof(int32_t) * static_cast<size_t>(count + 1));
  std::memcpy(b + form.count_at, &count, sizeof(int32_t));
  std::memcpy(b + form.picks_at, picks, sizeof(int32_t) * static_cast<size_t>(rows));
  std::memcpy(b + form.tokens_at, tokens, sizeof(int32_t) * static_cast<size_t>(rows));
  return true;
}

}  // namespace trevik::models::deepseek41
