// How many items of an ordered list a second card takes: four legs (the main card's link, the
// peer card's link, the main card's compute, the peer card's compute) run side by side, and a
// split costs its slowest leg.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace trevik::prefill {

// The first four rates of a caller's rate record, each above 0 for a split to be chosen.
struct PeerRates {
  double main_link = 0;
  double peer_link = 0;
  double main_compute = 0;
  double peer_compute = 0;
};

struct PeerSplit {
  int32_t split = 0;     // items given to the peer: the first `split` of the list
  double time = 0;       // the slowest leg at that split
  double full_time = 0;  // the slowest leg when the peer takes every item
};

// A negative `peer_item_bytes` stands for `item_bytes`.
inline PeerSplit choose_peer_split(const PeerRates& rates, const std::vector<int64_t>& items,
                                   int64_t main_extra, double fixed_bytes, int64_t peer_base,
                                   double item_bytes, double in_bytes, double out_bytes, double credit,
                                   double peer_item_bytes) {
  if (!(rates.main_link > 0) || !(rates.peer_link > 0) || !(rates.main_compute > 0) ||
      !(rates.peer_compute > 0))
    return {};
  int64_t total = 0;
  for (int64_t x : items) total += x;
  const size_t n = items.size();
  const double p = peer_item_bytes >= 0 ? peer_item_bytes : item_bytes;
  auto time_at = [&](size_t i, int64_t prefix) {
    const double w = static_cast<double>(peer_base) + static_cast<double>(prefix);
    const double peer_compute = w / rates.peer_compute;
    const double peer_link = (static_cast<double>(i) * p + (in_bytes + out_bytes) * w) / rates.peer_link;
    const double main_compute = static_cast<double>(total + main_extra - prefix) / rates.main_compute;
    const double main_link =
        (static_cast<double>(n - i) * item_bytes + fixed_bytes + w * out_bytes) / rates.main_link - credit;
    return std::max({peer_compute, peer_link, main_compute, main_link});
  };
  PeerSplit best;
  int64_t prefix = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i > 0) prefix += items[i - 1];
    const double t = time_at(i, prefix);
    if (i == 0 || t < best.time) {
      best.split = static_cast<int32_t>(i);
      best.time = t;
    }
    if (i == n) best.full_time = t;
  }
  return best;
}

}  // namespace trevik::prefill
