/*
 * Turns per-card figures into fractions of the work, uses them to place layers and items on cards,
 * and builds the log and refusal texts about cards. card_shares is the centre: it picks explicit
 * shares, bandwidth or free VRAM, and the peer shares, prompt layer starts and mode line build on
 * its answer. Position in the card list carries meaning, since entry 0 is treated as the main
 * card. No state is kept between calls, and unusable figures lead to equal shares rather than an
 * error.
 */
#include "platform/gpu/gpu_shares.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

std::vector<double> normalise_shares(const std::vector<double>& figures) {
  if (figures.empty()) return {};
  bool positive = true;
  double sum = 0;
  for (double f : figures) {
    // Written as !(f > 0) so that NaN counts as unusable along with zero and negatives. One such
    // figure makes the whole result equal: 24 and 8 give 0.75 and 0.25, while 24 and 0 give 0.5
    // each.
    if (!(f > 0)) positive = false;
    sum += f;
  }
  std::vector<double> out(figures.size());
  for (size_t i = 0; i < figures.size(); ++i)
    out[i] = positive ? figures[i] / sum : 1.0 / static_cast<double>(figures.size());
  return out;
}

CardShares card_shares(const GpuCards& cards, int basis) {
  CardShares out;
  // Explicit shares win only when there is one per card, and they are passed on as given, without
  // scaling to a sum of 1. A list of another length is ignored and the figures below decide.
  if (!cards.shares.empty() && cards.shares.size() == cards.cards.size()) {
    out.shares = cards.shares;
    out.source = "gpu-share";
    return out;
  }
  std::vector<double> figures;
  bool positive = true;
  for (const GpuCardEntry& c : cards.cards) {
    double f = basis == kShareByBandwidth ? c.card.bandwidth_gbs : static_cast<double>(c.free_vram);
    if (!(f > 0)) positive = false;
    figures.push_back(f);
  }
  out.shares = normalise_shares(figures);
  // Mirrors the test inside normalise_shares, so that the reported source matches the fallback
  // taken there.
  if (figures.empty() || !positive)
    out.source = "equal";
  else
    out.source = basis == kShareByBandwidth ? "bandwidth" : "free VRAM";
  return out;
}

std::vector<double> peer_card_shares(const GpuCards& cards, int basis) {
  std::vector<double> s = card_shares(cards, basis).shares;
  // The main card is dropped and the rest scaled to a sum of 1: 0.5, 0.3 and 0.2 leave 0.6 and
  // 0.4.
  if (s.size() < 2) return {};
  return normalise_shares(std::vector<double>(s.begin() + 1, s.end()));
}

std::vector<int32_t> prompt_layer_starts(const GpuCards& cards, int32_t layers, int32_t first_layers) {
  const size_t n = cards.cards.size();
  std::vector<int32_t> out(n, 0);
  if (n < 2) return out;
  std::vector<double> s = card_shares(cards, kShareByBandwidth).shares;
  double c = 0;
  for (size_t i = 1; i < n; ++i) {
    c += s[i - 1];
    int64_t e = std::lround(static_cast<double>(layers) * c);
    int64_t lo = static_cast<int64_t>(out[i - 1]) + 1;
    // The second card's start is also the first card's layer count, so this keeps at least
    // first_layers, and at least one, on the first card.
    if (i == 1) lo = std::max<int64_t>(lo, std::max<int64_t>(first_layers, 1));
    // Leaves one layer for card i and for each card after it. With 32 layers and shares 0.5, 0.25
    // and 0.25 the starts are 0, 16 and 24, under upper bounds of 30 and 31. Where the bounds
    // cross, the lower one wins.
    int64_t hi = static_cast<int64_t>(i) + layers - static_cast<int64_t>(n);
    out[i] = static_cast<int32_t>(std::min(std::max(e, lo), std::max(lo, hi)));
  }
  return out;
}

// Greedy placement in input order: an item goes to the active card with the lowest item count
// divided by weight, the earlier card winning a tie. With weights 2 and 1 and ample room, three
// items land on cards 0, 1 and 0.
std::vector<int32_t> spread_by_weight(const std::vector<uint64_t>& sizes, const std::vector<uint64_t>& room,
                                      const std::vector<double>& weights) {
  const size_t cards = room.size();
  std::vector<int32_t> out(sizes.size(), -1);
  std::vector<bool> active(cards, true);
  std::vector<uint64_t> used(cards, 0);
  std::vector<uint64_t> items(cards, 0);
  auto weight = [&](size_t c) {
    // A missing, zero or NaN weight becomes 1 / cards, which also keeps the ratio from dividing by
    // zero.
    return c < weights.size() && weights[c] > 0 ? weights[c] : 1.0 / static_cast<double>(cards);
  };
  for (size_t k = 0; k < sizes.size(); ++k) {
    for (;;) {
      int best = -1;
      double best_ratio = 0;
      for (size_t c = 0; c < cards; ++c) {
        if (!active[c]) continue;
        double ratio = static_cast<double>(items[c]) / weight(c);
        if (best < 0 || ratio < best_ratio) {
          best = static_cast<int>(c);
          best_ratio = ratio;
        }
      }
      if (best < 0) return out;
      size_t b = static_cast<size_t>(best);
      // The second test catches a sum that wrapped past 64 bits. A card that refuses one item is
      // retired for good, so smaller later items do not go there either; once no card is active,
      // the remaining items keep -1.
      if (sizes[k] + used[b] > room[b] || sizes[k] + used[b] < used[b]) {
        active[b] = false;
        continue;
      }
      out[k] = best;
      used[b] += sizes[k];
      items[b] += 1;
      break;
    }
  }
  return out;
}

std::string card_label(const GpuCardEntry& card) {
  std::string out = card.card.name.empty() ? "GPU" : card.card.name;
  if (card.card.smi >= 0) out += " (nvidia-smi " + std::to_string(card.card.smi) + ")";
  return out;
}

std::string gpu_mode_line(const GpuCards& cards) {
  const size_t n = cards.cards.size();
  if (n == 0) return "gpus: none";
  if (n == 1) return "gpus: " + card_label(cards.cards[0]);
  std::string word = gpu_mode_name(cards.mode);
  CardShares s;
  if (cards.mode == kGpuModePeer) {
    s = card_shares(cards, kShareByBandwidth);
  } else if (cards.mode == kGpuModeSplit) {
    s = card_shares(cards, 0);
  } else if (cards.shares.empty()) {
    // Modes other than peer and split show equal shares unless explicit ones were given.
    s.shares.assign(n, 1.0 / static_cast<double>(n));
    s.source = "equal";
  } else {
    s = card_shares(cards, 0);
  }
  std::string line = "gpus: " + word;
  for (size_t i = 0; i < n; ++i) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f", i < s.shares.size() ? s.shares[i] : 0.0);
    line +=
        "; " + card_label(cards.cards[i]) + (i == 0 ? std::string(" main") : " " + word) + ", share " + share;
  }
  return line + " (" + s.source + ")";
}

std::string gpus_line(const GpuCards& cards, const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < cards.cards.size() && i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    // Tests out rather than i, so the prefix still appears when the first cards have no text.
    out += out.empty() ? "gpus: " : "; ";
    out +=
        (cards.cards[i].card.name.empty() ? std::string("GPU") : cards.cards[i].card.name) + " " + texts[i];
  }
  return out;
}

std::string check_peer_cards(const GpuCards& cards, size_t index, const std::string& reason) {
  std::string label = index < cards.cards.size() ? cards.cards[index].label : "GPU " + std::to_string(index);
  // With two cards, dropping the peer means using the main card alone, so the hint can give its
  // number.
  std::string hint = cards.cards.size() == 2 ? "; use gpu " + std::to_string(cards.cards[0].number)
                                             : std::string("; leave it out of gpu");
  return "gpu-mode peer: " + label + " would hold nothing: " + reason + hint;
}

std::string format_gib(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

}  // namespace trevik::core
