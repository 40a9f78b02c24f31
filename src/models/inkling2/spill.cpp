// The spill plan's walk over the candidates and the copies' layout.
#include "models/inkling2/spill.h"

#include <algorithm>

namespace trevik::models::inkling2 {

namespace {

// Picks the experts that leave the card for RAM and lays out the copies that can come back. The
// planner walks (layer, expert) pairs from the least valuable up, reprices the card after each
// move and stops at the first state that meets both the byte deficit and the expert cap. From the
// moved pairs it then numbers each touched layer's slots. The copy layout is independent of the
// plan: it is built once from a list of sizes and then asked how many leading copies still leave
// enough whole granules free.
uint64_t round_up(uint64_t n, uint64_t g) { return g == 0 ? n : (n + g - 1) / g * g; }

}  // namespace

bool plan_spill(int32_t L, int32_t E, const std::vector<uint64_t>& strides, uint64_t G,
                const std::vector<std::pair<int32_t, int32_t>>& ranked, uint64_t deficit, int64_t cap, SpillPlan& out,
                std::string& error, const std::vector<int32_t>& visits, const std::vector<uint64_t>& resident) {
  // Reset before the checks, so a refused call leaves empty tables and not those of an earlier
  // plan.
  out = SpillPlan{};
  out.slot_of.assign(static_cast<size_t>(std::max(L, 0)), {});
  out.ram_count.assign(static_cast<size_t>(std::max(L, 0)), 0);
  if (strides.size() != static_cast<size_t>(L)) {
    error = "spill plan: a stride per layer is needed";
    return false;
  }
  if (!visits.empty() && visits.size() != static_cast<size_t>(L)) {
    error = "spill plan: a visit count per layer is needed";
    return false;
  }
  if (!resident.empty() && resident.size() != static_cast<size_t>(L)) {
    error = "spill plan: a resident size per layer is needed";
    return false;
  }
  // Without measured sizes a full layer counts as E strides, not rounded to granules.
  const auto resident_of = [&](int32_t l) {
    return resident.empty() ? static_cast<uint64_t>(E) * strides[l] : resident[l];
  };
  uint64_t total = 0;
  for (int32_t l = 0; l < L; ++l) total += resident_of(l);
  out.resident_expert_bytes = total;
  out.card_expert_bytes = total;
  const int64_t all = static_cast<int64_t>(E) * L;
  // Nothing has to move: every slot_of entry stays empty and every ram_count stays 0.
  if (deficit == 0 && (cap < 0 || cap >= all)) return true;

  std::vector<std::pair<int32_t, int32_t>> candidates;
  if (!ranked.empty()) {
    if (static_cast<int64_t>(ranked.size()) != all) {
      error = "spill plan: the profile does not rank every expert";
      return false;
    }
    // The ranking runs from hottest to coldest, so reading it backwards offers the coldest pair
    // first.
    candidates.assign(ranked.rbegin(), ranked.rend());
  } else {
    // With E = 2 and L = 2 the order is (0,1), (1,1), (0,0), (1,0), which spreads the loss over
    // the layers. The stable sort below keeps the falling expert numbers within a layer, and a
    // layer with 0 visits ranks like one with 1.
    for (int32_t e = E - 1; e >= 0; --e)
      for (int32_t l = 0; l < L; ++l) candidates.emplace_back(l, e);
    if (!visits.empty())
      std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        return std::max(1, visits[a.first]) < std::max(1, visits[b.first]);
      });
  }
  std::vector<bool> taken(static_cast<size_t>(std::max<int64_t>(all, 0)), false);
  std::vector<std::pair<int32_t, int32_t>> moved;
  uint64_t card = total, staging = 0;
  bool done = false;
  for (const auto& [l, e] : candidates) {
    // The range tests come before the lookup, because `taken` is indexed by l * E + e.
    if (l < 0 || l >= L || e < 0 || e >= E || taken[static_cast<size_t>(l) * E + e]) {
      error = "spill plan: the profile ranks a pair twice or out of range";
      return false;
    }
    taken[static_cast<size_t>(l) * E + e] = true;
    moved.emplace_back(l, e);
    const int32_t R = out.ram_count[l];
    const uint64_t s = strides[l];
    // The first move out of a layer takes off its full resident size, later ones the rounded size
    // the previous move left. With E = 4, s = 100 and G = 256, an unmeasured layer goes from 400
    // to 512 to 256 bytes, so a single move can even raise the total.
    const uint64_t old = R == 0 ? resident_of(l) : round_up(static_cast<uint64_t>(E - R) * s, G);
    out.ram_count[l] = R + 1;
    ++out.ram_expert_count;
    const uint64_t fresh = round_up(static_cast<uint64_t>(E - R - 1) * s, G);
    const uint64_t range = round_up(static_cast<uint64_t>(E) * s + 65536, G);
    card = card - old + fresh;
    // Staging is the maximum over the layers and is charged once. While one layer sets it, a
    // further move from that layer lowers `card` and raises `staging` by the same amount, so the
    // sum stands still until other layers give up experts.
    staging = std::max(staging, range - fresh);
    out.staging_bytes = staging;
    out.card_expert_bytes = card + staging;
    // Written as a sum because the card can cost more than `total` after early moves, and an
    // unsigned difference would wrap.
    if (total >= out.card_expert_bytes + deficit && (cap < 0 || all - out.ram_expert_count <= cap)) {
      done = true;
      break;
    }
  }
  out.ram_experts.assign(moved.rbegin(), moved.rend());
  if (!done) {
    // The shortfall is rounded up, so one missing byte is reported as 1 MiB.
    const uint64_t want = deficit + out.card_expert_bytes;
    const uint64_t short_bytes = want - std::min(total, want);
    error = "spill plan: even with every expert in RAM the card is " +
            std::to_string((short_bytes + (1u << 20) - 1) >> 20) + " MiB short";
    return false;
  }
  std::vector<std::vector<bool>> gone(static_cast<size_t>(L));
  for (const auto& [l, e] : moved) {
    if (gone[l].empty()) gone[l].assign(static_cast<size_t>(E), false);
    gone[l][e] = true;
  }
  // Experts on the card take slots 0 to E - R - 1 in expert order and those in RAM the rest. With
  // E = 4 and experts 1 and 3 moved, the slots are 0, 2, 1, 3, so comparing a slot with E -
  // ram_count tells where the expert lives.
  for (int32_t l = 0; l < L; ++l) {
    if (out.ram_count[l] == 0) continue;
    std::vector<int32_t>& slots = out.slot_of[l];
    slots.assign(static_cast<size_t>(E), 0);
    int32_t next = 0;
    for (int32_t e = 0; e < E; ++e)
      if (!gone[l][e]) slots[e] = next++;
    for (int32_t e = 0; e < E; ++e)
      if (gone[l][e]) slots[e] = next++;
  }
  return true;
}

CopyLayout CopyLayout::build(const std::vector<uint64_t>& sizes, uint64_t granule) {
  CopyLayout c;
  c.granule = granule;
  uint64_t end = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Sizes 300 and 100 give starts 0 and 512 and ends 300 and 612; the last end is not padded.
    const uint64_t start = i == 0 ? 0 : (end + 255) / 256 * 256;
    end = start + sizes[i];
    c.starts.push_back(start);
    c.ends.push_back(end);
  }
  return c;
}

int64_t CopyLayout::fit_count(int64_t k, uint64_t granules, uint64_t bytes) const {
  if (k <= 0) return k;
  for (int64_t kk = std::min<int64_t>(k, static_cast<int64_t>(ends.size())); kk > 0; --kk) {
    // Capping `used` at `granules` keeps the subtraction below from wrapping when the copies
    // outgrow the space. With granule 256, ends 300 and 612, 4 granules and 512 bytes wanted, two
    // copies use 3 granules and leave 256 bytes, while one uses 2 and leaves 512, so the answer is
    // 1.
    const uint64_t used = granule == 0 ? 0 : (ends[static_cast<size_t>(kk - 1)] + granule - 1) / granule;
    if (granule * (granules - std::min(used, granules)) >= bytes) return kk;
  }
  // 0 means that not even one copy fits; it does not say that `bytes` are free without copies.
  return 0;
}

}  // namespace trevik::models::inkling2
