/*
 * Turns layer sizes, card shares and free room into the first layer of each card. The cuts come
 * from the diagnostic cut or from the shares; share cuts that don't fit may be moved by a search
 * over all cut points. A last check refuses any plan in which a card needs more than it has free.
 * SplitHooks::plan_split runs this, keeps the result in the object and hands it to the model, and
 * card_text later reads that kept state.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include "model/split_hooks.h"
#include "platform/gpu/gpu_shares.h"

namespace trevik::model {

namespace {

// Lists shorter than the card count are allowed: a missing fixed cost counts as nothing, a missing
// free figure as no room.
uint64_t entry_or_zero(const std::vector<uint64_t>& v, size_t i) { return i < v.size() ? v[i] : 0; }

std::string share_text(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", share);
  return buf;
}

}  // namespace

// The last card has no following start, so it ends at layer_count. With starts {0, 6} and 10
// layers, card 0 gives "layers 0-5" and card 1 "layers 6-9".
std::string layer_range_text(const SplitPlan& plan, size_t card, int32_t layer_count) {
  const int32_t first = plan.starts[card];
  const int32_t next = card + 1 < plan.starts.size() ? plan.starts[card + 1] : layer_count;
  return "layers " + std::to_string(first) + "-" + std::to_string(next - 1);
}

SplitPlan plan_split_layers(const GpuCards& cards, const SplitSpec& spec) {
  SplitPlan plan;
  const size_t C = cards.cards.size();
  const int32_t L = static_cast<int32_t>(spec.layer_bytes.size());
  if (C < 2 || static_cast<size_t>(L) < C) {
    plan.error = "gpu-mode split: " + std::to_string(L) + " layers over " + std::to_string(C) + " cards";
    return plan;
  }
  // P[k] is the size of the first k layers, so layers a to b-1 take P[b] - P[a]. Layers of 4, 6
  // and 5 bytes give 0, 4, 10, 15.
  std::vector<uint64_t> P(static_cast<size_t>(L) + 1, 0);
  for (int32_t k = 0; k < L; ++k) P[k + 1] = P[k] + spec.layer_bytes[k];
  plan.starts.assign(C, 0);
  const core::CardShares shares = card_shares(cards, 0);
  auto share_of = [&](size_t i) { return i < shares.shares.size() ? shares.shares[i] : 0.0; };
  auto end_of = [&](size_t i) { return i + 1 < C ? plan.starts[i + 1] : L; };
  const bool by_cut = cards.diag_cut >= 1;

  if (by_cut) {
    if (C == 2 && cards.diag_cut < L) {
      plan.starts[1] = cards.diag_cut;
    } else {
      plan.error = "--diag-gpu-cut " + std::to_string(cards.diag_cut) + ": expected a layer from 1 to " +
                   std::to_string(L - 1) + " with two cards";
      return plan;
    }
  } else {
    uint64_t fixed_total = 0;
    for (size_t i = 0; i < C; ++i) fixed_total += entry_or_zero(spec.card_fixed, i);
    const double T = static_cast<double>(P[L] + fixed_total);
    uint64_t F = 0;
    double S = 0;
    auto nothing = [&](size_t l) {
      plan.error = "gpu-mode split: " + cards.cards[l].label + " would hold nothing: its share " +
                   share_text(share_of(l)) + " (" + shares.source + ") is less than a layer; raise its gpu-share or "
                   "leave it out of gpu";
      return plan;
    };
    // F and S add up the fixed bytes and shares of cards 0 to l, so each cut aims at a cumulative
    // target and rounding on one card doesn't pile up on the next. Ten layers of 10 bytes with
    // shares 0.62 and 0.38 aim at 62: k = 6 is off by 2, k = 7 by 8, so card 1 starts at layer 6.
    for (size_t l = 0; l + 1 < C; ++l) {
      F += entry_or_zero(spec.card_fixed, l);
      S += share_of(l);
      if (plan.starts[l] > L) return nothing(l);
      int32_t best = plan.starts[l];
      double best_diff = std::numeric_limits<double>::infinity();
      for (int32_t k = plan.starts[l]; k <= L; ++k) {
        const double diff = std::fabs(static_cast<double>(P[k] + F) - S * T);
        if (diff < best_diff) {
          best_diff = diff;
          best = k;
        }
      }
      // A cut that doesn't advance leaves this card without layers; a cut at L leaves none for the
      // next card.
      if (best == plan.starts[l]) return nothing(l);
      if (best == L) return nothing(l + 1);
      plan.starts[l + 1] = best;
    }
    // Shares whose source is "gpu-share" are never moved; if they don't fit, the final check
    // reports the card.
    if (shares.source != "gpu-share") {
      bool all_fit = true;
      for (size_t i = 0; i < C; ++i) {
        const uint64_t need = entry_or_zero(spec.card_fixed, i) + P[end_of(i)] - P[plan.starts[i]];
        if (need > entry_or_zero(spec.card_free, i)) all_fit = false;
      }
      if (!all_fit) {
        // The cut points that fit every card and move the share cuts the least.
        constexpr int64_t kUnreached = (int64_t{1} << 61) - 1;
        const size_t W = static_cast<size_t>(L) + 1;
        // cost[at(i, e)] is the least total shift of cuts when the first i cards hold layers 0 to
        // e-1, and choice holds the layer where the last of those cards starts.
        std::vector<int64_t> cost((C + 1) * W, kUnreached);
        std::vector<int32_t> choice((C + 1) * W, -1);
        auto at = [&](size_t i, int32_t e) { return i * W + static_cast<size_t>(e); };
        auto fits = [&](size_t card, int32_t from, int32_t to) {
          return entry_or_zero(spec.card_fixed, card) + P[to] - P[from] <= entry_or_zero(spec.card_free, card);
        };
        // The upper bound leaves one layer for each later card: with 10 layers on 3 cards, the
        // first may end at 1 to 8.
        for (int32_t e = 1; e <= L - static_cast<int32_t>(C) + 1; ++e)
          if (fits(0, 0, e)) cost[at(1, e)] = 0;
        for (size_t i = 2; i <= C; ++i) {
          const int32_t ci = static_cast<int32_t>(i);
          // The last card has to end at L; a middle card takes at least one layer and leaves one
          // for each card after it.
          const int32_t lo = i == C ? L : ci;
          const int32_t hi = i == C ? L : L - static_cast<int32_t>(C) + ci;
          for (int32_t e = lo; e <= hi; ++e) {
            for (int32_t k = ci - 1; k <= e - 1; ++k) {
              if (cost[at(i - 1, k)] == kUnreached || !fits(i - 1, k, e)) continue;
              // plan.starts still holds the share cuts here, as the reference for the distance; it
              // is overwritten only after the whole table is filled.
              const int64_t candidate = cost[at(i - 1, k)] + std::llabs(int64_t{k} - plan.starts[i - 1]);
              if (candidate < cost[at(i, e)]) {
                cost[at(i, e)] = candidate;
                choice[at(i, e)] = k;
              }
            }
          }
        }
        // Walks back from the last card, each choice giving the end of the card before it. When no
        // division fits, the share cuts stay and the check below names the first card that is
        // short.
        if (cost[at(C, L)] != kUnreached) {
          int32_t e = L;
          for (size_t i = C; i >= 2; --i) {
            const int32_t k = choice[at(i, e)];
            plan.starts[i - 1] = k;
            e = k;
          }
        }
      }
    }
  }

  plan.needs.assign(C, 0);
  for (size_t j = 0; j < C; ++j) plan.needs[j] = entry_or_zero(spec.card_fixed, j) + P[end_of(j)] - P[plan.starts[j]];
  for (size_t i = 0; i < C; ++i) {
    const uint64_t free_bytes = entry_or_zero(spec.card_free, i);
    if (plan.needs[i] <= free_bytes) continue;
    const std::string reason =
        by_cut ? " at --diag-gpu-cut " + std::to_string(cards.diag_cut) : " at share " + share_text(share_of(i));
    plan.error = "gpu-mode split: " + cards.cards[i].label + " takes " + layer_range_text(plan, i, L) + reason +
                 " and needs " + format_gib(plan.needs[i]) + ", " + format_gib(free_bytes) +
                 " free; lower its gpu-share, max-context or parallel";
    return plan;
  }
  return plan;
}

bool SplitHooks::plan_split(const GpuCards& cards, std::string& error) {
  if (cards.mode != core::kGpuModeSplit || cards.cards.size() < 2) return true;
  SplitSpec spec = split_spec(cards);
  if (cards.diag_same) {
    if (cards.cards.size() != 2 || cards.diag_cut < 1) {
      error = "--diag-gpu-same needs two cards and --diag-gpu-cut L, the layer the second part starts at";
      return false;
    }
    // Both parts go to the first card in this mode, so the largest possible free figure keeps the
    // per-card room check from refusing the plan.
    spec.card_free.assign(cards.cards.size(), ~uint64_t{0});
  }
  split_plan = plan_split_layers(cards, spec);
  if (!split_plan.error.empty()) {
    error = split_plan.error;
    return false;
  }
  devices.clear();
  for (const auto& card : cards.cards) devices.push_back(cards.diag_same ? cards.cards[0].cuda : card.cuda);
  // Set before place_split, so card_text can already answer while the model is placing its layers.
  layer_count = static_cast<int32_t>(spec.layer_bytes.size());
  active = true;
  return place_split(split_plan.starts, devices, error);
}

std::string SplitHooks::card_text(size_t card) const {
  if (!active || card >= split_plan.starts.size()) return {};
  std::string text = layer_range_text(split_plan, card, layer_count);
  // part_text is a non-const virtual, hence the cast in this const method.
  std::string part = const_cast<SplitHooks*>(this)->part_text(card);
  if (!part.empty()) text += ", " + part;
  return text;
}

}  // namespace trevik::model
