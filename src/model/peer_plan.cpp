/*
 * Plans which experts and prompt layers each second card gets, places that plan and words it for
 * display. Card 0 is the main card, so vectors that cover just the second cards sit one index
 * below the plan's own. PeerHooks::place_all opens the cards, collects their rooms and calls
 * plan_peer_experts, which cuts the layers into contiguous ranges or spreads single items,
 * depending on the need's kind. A non-empty refusal ends the attempt before peer_place is called;
 * a stored plan feeds card_text.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/split_hooks.h"
#include "platform/gpu/gpu_shares.h"

namespace trevik::model {

namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;  // [first, end) per second card

// Clamped at 0, because the unsigned difference would wrap to a huge room.
uint64_t available(uint64_t room, uint64_t reserve) { return room > reserve ? room - reserve : 0; }

// The first layers % c cards take one layer more: 10 layers on 3 cards give [0,4), [4,7), [7,10).
// With more cards than layers the last ranges are empty.
Ranges even_layer_ranges(int32_t layers, size_t cards) {
  Ranges out;
  const int32_t c = static_cast<int32_t>(std::max<size_t>(cards, 1));
  int32_t at = 0;
  for (int32_t i = 0; i < c; ++i) {
    const int32_t n = layers / c + (i < layers % c ? 1 : 0);
    out.emplace_back(at, at + n);
    at += n;
  }
  return out;
}

// Can the layers be cut into one contiguous non-empty range per card, in card
// order, each card's room above the reserve holding k times its layers' bytes?
bool layer_split_fits(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& rooms, uint64_t reserve,
                      int32_t k, Ranges& out) {
  const size_t C = rooms.size();
  const size_t L = sizes.size();
  // For i >= 1, reach[i][l] is the layer where the i-th card's range starts when the first i cards
  // cover exactly the first l layers, or -1 when they cannot.
  std::vector<std::vector<int64_t>> reach(C + 1, std::vector<int64_t>(L + 1, -1));
  reach[0][0] = 0;
  for (size_t i = 0; i < C; ++i) {
    const unsigned __int128 room = available(rooms[i], reserve);
    for (size_t l = 0; l < L; ++l) {
      if (reach[i][l] < 0) continue;
      // 128 bits keep the sum and its product with k from wrapping.
      unsigned __int128 bytes = 0;
      for (size_t m = l; m < L; ++m) {
        bytes += sizes[m];
        // A longer range only needs more bytes, so no later m can fit either.
        if (room < bytes * static_cast<unsigned>(k)) break;
        if (reach[i + 1][m + 1] < 0) reach[i + 1][m + 1] = static_cast<int64_t>(l);
      }
    }
  }
  if (reach[C][L] < 0) return false;
  out.assign(C, {0, 0});
  // Walks back from the last card; each start is the previous card's end. Sizes {4,4,4}, rooms
  // {8,4}, no reserve and k = 1 give reach[2][3] = 2, then reach[1][2] = 0: ranges [0,2) and
  // [2,3).
  int64_t end = static_cast<int64_t>(L);
  for (size_t i = C; i >= 1; --i) {
    const int64_t start = reach[i][static_cast<size_t>(end)];
    out[i - 1] = {static_cast<int32_t>(start), static_cast<int32_t>(end)};
    end = start;
  }
  return true;
}

// Binary search for the largest k that fits; it works because a split that holds k copies also
// holds k - 1. Returns 0 with the even ranges when not even 1 fits or there are more cards than
// layers.
int32_t split_layers_by_room(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& rooms, uint64_t reserve,
                             int32_t experts, Ranges& ranges) {
  const size_t C = rooms.size();
  const size_t L = sizes.size();
  ranges = even_layer_ranges(static_cast<int32_t>(L), C);
  int32_t best = 0;
  if (C >= 1 && C <= L) {
    int32_t low = 1, high = experts;
    while (low <= high) {
      const int32_t mid = low + (high - low) / 2;
      Ranges trial;
      if (layer_split_fits(sizes, rooms, reserve, mid, trial)) {
        best = mid;
        ranges = trial;
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
  }
  return best;
}

}  // namespace

PeerPlacement plan_peer_experts(const GpuCards& cards, const PeerNeed& need, const std::vector<uint64_t>& rooms_in,
                                std::string& refusal) {
  PeerPlacement plan;
  const size_t n = cards.cards.size();
  if (n < 2) return plan;
  std::vector<uint64_t> rooms(n - 1, 0);
  for (size_t c = 1; c < n; ++c) rooms[c - 1] = c < rooms_in.size() ? rooms_in[c] : 0;

  if (need.kind == 1) {
    if (!cards.shares.empty()) {
      const std::vector<double> shares = peer_card_shares(cards, 1);
      if (shares.size() == rooms.size() && shares.size() >= 2) {
        uint64_t sum = 0;
        for (uint64_t r : rooms) sum += r;
        // Caps each room at its share of the total: rooms 10 and 30 with shares of 0.5 become 10
        // and 20.
        for (size_t c = 0; c < rooms.size(); ++c)
          rooms[c] = std::min(rooms[c], static_cast<uint64_t>(static_cast<double>(sum) * shares[c]));
      }
    }
    Ranges ranges;
    plan.experts_per_layer = split_layers_by_room(need.sizes, rooms, need.reserve, need.experts, ranges);
    plan.range_first.assign(n, 0);
    plan.range_end.assign(n, 0);
    for (size_t c = 1; c < n && c - 1 < ranges.size(); ++c) {
      plan.range_first[c] = ranges[c - 1].first;
      plan.range_end[c] = ranges[c - 1].second;
    }
    if (plan.experts_per_layer == 0) {
      // The card to name in the refusal: the first whose room is below the reserve plus the sizes
      // of its even range, else card 1.
      size_t card = 1;
      if (!need.main_holds_all) {
        const Ranges even = even_layer_ranges(static_cast<int32_t>(need.sizes.size()), rooms.size());
        for (size_t c = 0; c < rooms.size(); ++c) {
          unsigned __int128 bytes = need.reserve;
          for (int32_t l = even[c].first; l < even[c].second; ++l) bytes += need.sizes[static_cast<size_t>(l)];
          if (rooms[c] < bytes) {
            card = c + 1;
            break;
          }
        }
      }
      refusal = check_peer_cards(cards, card,
                                 need.main_holds_all ? "the main card holds every expert" : "no room for an expert");
      return plan;
    }
  } else if (need.kind == 2) {
    // The reserve comes off here because spread_by_weight is not given it; the layer split above
    // subtracts it itself.
    for (uint64_t& r : rooms) r = available(r, need.reserve);
    const std::vector<double> weights = peer_card_shares(cards, 1);
    const std::vector<int32_t> placed = spread_by_weight(need.sizes, rooms, weights);
    plan.item_card.assign(need.sizes.size(), -1);
    plan.card_items.assign(n, 0);
    plan.card_bytes.assign(n, 0);
    for (size_t i = 0; i < placed.size(); ++i) {
      if (placed[i] < 0) continue;
      // Placements count from the first second card, so 0 means card 1.
      const size_t card = static_cast<size_t>(placed[i]) + 1;
      plan.item_card[i] = static_cast<int32_t>(card);
      plan.card_items[card] += 1;
      plan.card_bytes[card] += need.sizes[i];
    }
    // Each second card must get an item; the first one without any refuses the plan.
    for (size_t c = 1; c < n; ++c) {
      if (plan.card_items[c] > 0) continue;
      refusal = check_peer_cards(cards, c,
                                 need.sizes.empty() ? "the main card holds every expert" : "no room for an expert");
      return plan;
    }
  }
  if (need.layers > 0) plan.prompt_first = prompt_layer_starts(cards, need.layers, need.first_layers);
  return plan;
}

std::string peer_card_text(const PeerPlacement& plan, size_t i, int32_t layer_count) {
  char buf[96];
  std::string text;
  if (i < plan.range_first.size() && i < plan.range_end.size() && plan.range_first[i] < plan.range_end[i]) {
    // The range end is exclusive: [4,7) with 5 per layer reads "15 experts, layers 4-6".
    std::snprintf(buf, sizeof buf, "%lld experts, layers %d-%d",
                  static_cast<long long>(plan.range_end[i] - plan.range_first[i]) * plan.experts_per_layer,
                  plan.range_first[i], plan.range_end[i] - 1);
    text = buf;
  } else if (i < plan.card_items.size() && plan.card_items[i] >= 1) {
    const uint64_t bytes = i < plan.card_bytes.size() ? plan.card_bytes[i] : 0;
    std::snprintf(buf, sizeof buf, "%lld experts (%s)", static_cast<long long>(plan.card_items[i]),
                  format_gib(bytes).c_str());
    text = buf;
  }
  if (i > 0 && i < plan.prompt_first.size()) {
    // A stage runs up to the next card's start, the last one up to layer_count. Equal starts mean
    // an empty stage and add no text.
    const int32_t next = i + 1 < plan.prompt_first.size() ? plan.prompt_first[i + 1] : layer_count;
    if (plan.prompt_first[i] < next) {
      std::snprintf(buf, sizeof buf, "prompt layers %d-%d", plan.prompt_first[i], next - 1);
      if (!text.empty()) text += ", ";
      text += buf;
    }
  }
  return text;
}

// Caps each card whose ratio to card 0 in w exceeds its ratio in r, then shares out the T layers
// anew. Unusable input, or no capped card, returns starts unchanged. With T = 40, starts {0,20}, w
// {1,1} and r {1,0.5}, card 1 gets 0.5 / 1.5 * 40, rounded to 13 layers, and starts at 27.
std::vector<int32_t> rebalance_layer_starts(const std::vector<int32_t>& starts, const std::vector<double>& w,
                                            const std::vector<double>& r, int32_t T, int32_t m) {
  const size_t n = starts.size();
  const int32_t fewest = std::max(m, 1);
  if (n < 2 || w.size() != n || r.size() != n || fewest >= T || w[0] <= 0 || r[0] <= 0) return starts;
  std::vector<double> x(n, 0.0);
  std::vector<bool> capped(n, false);
  x[0] = 1;
  bool any_capped = false;
  for (size_t j = 1; j < n; ++j) {
    if (r[j] <= 0) return starts;
    const double f = w[j] / w[0];
    const double g = r[j] / r[0];
    if (f > g) {
      x[j] = g;
      capped[j] = true;
      any_capped = true;
    } else {
      x[j] = f;
    }
  }
  if (!any_capped) return starts;
  // Dropping a card raises the shares of the rest, so they are recomputed until no capped card is
  // left with a share below 2 layers.
  for (bool changed = true; changed;) {
    changed = false;
    double S = 0;
    for (double v : x) S += v;
    if (S <= 0) break;
    for (size_t j = 1; j < n; ++j)
      if (capped[j] && x[j] > 0 && x[j] / S * T < 2) {
        x[j] = 0;
        changed = true;
      }
  }
  double S = 0;
  for (double v : x) S += v;
  std::vector<int64_t> v(n, 0);
  for (size_t j = 1; j < n; ++j) {
    if (x[j] <= 0) continue;
    int64_t layers = std::max<int64_t>(std::lround(x[j] / S * T), 1);
    if (capped[j]) {
      // A capped card may lose layers but never gains any over its present range.
      const int64_t next = j + 1 < n ? starts[j + 1] : T;
      layers = std::min(layers, std::max<int64_t>(next - starts[j], 0));
    }
    v[j] = layers;
  }
  // Takes layers off the largest range until card 0 keeps at least `fewest`; on a tie the lower
  // card gives first.
  for (;;) {
    int64_t sum = 0;
    for (size_t j = 1; j < n; ++j) sum += v[j];
    if (sum <= T - fewest) break;
    size_t biggest = 0;
    for (size_t j = 1; j < n; ++j)
      if (v[j] > 0 && (biggest == 0 || v[j] > v[biggest])) biggest = j;
    if (biggest == 0) break;
    v[biggest] -= 1;
  }
  std::vector<int32_t> out(n, 0);
  int64_t after = 0;
  // Built from the back so that the ranges touch; a card with 0 layers starts where the next one
  // does.
  for (size_t j = n - 1; j >= 1; --j) {
    after += v[j];
    out[j] = static_cast<int32_t>(T - after);
  }
  return out;
}

bool PeerHooks::place_all(const GpuCards& cards, std::string& error) {
  if (cards.mode != core::kGpuModePeer || cards.cards.size() < 2) return true;
  std::vector<uint64_t> rooms(cards.cards.size(), 0);
  for (size_t c = 1; c < cards.cards.size(); ++c) {
    if (!open_peer(c, cards.cards[c].cuda, error)) return false;
    const int64_t room = card_room(c);
    rooms[c] = room > 0 ? static_cast<uint64_t>(room) : 0;
  }
  const PeerNeed need = peer_need();
  std::string refusal;
  PeerPlacement plan = plan_peer_experts(cards, need, rooms, refusal);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  if (!peer_place(plan, error)) return false;
  // Set only once peer_place has succeeded, so card_text stays empty if the first placement fails.
  peer_plan = std::move(plan);
  peer_layers = need.layers;
  peer_active = true;
  return true;
}

std::string PeerHooks::card_text(uint64_t card) {
  if (!peer_active) return {};
  if (card == 0) return main_text();
  return peer_card_text(peer_plan, static_cast<size_t>(card), peer_layers);
}

}  // namespace trevik::model
