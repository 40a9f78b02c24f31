#include "models/qwen4exp/serve/tail_moves.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevik::models::qwen4exp::serve {

int64_t tail_move_plan(const float* scores, const int32_t* slots, const uint8_t* has_ram, const uint8_t* marked,
                       int64_t experts, int64_t tail_start, std::vector<TailMove>& moves) {
  std::vector<int32_t> movers, targets;
  int64_t routed = 0;
  for (int64_t e = 0; e < experts; ++e) {
    const int32_t slot = slots[e];
    if (slot < tail_start) {
      // A lower expert can give its slot up when it can be fetched again later.
      if (slot >= 0 && has_ram[e] != 0) targets.push_back(static_cast<int32_t>(e));
      continue;
    }
    if (scores[e] <= 0.0f) continue;  // not routed lately (NaN counts as routed)
    ++routed;
    if (marked == nullptr || marked[e] == 0 || has_ram[e] != 0) movers.push_back(static_cast<int32_t>(e));
  }
  if (movers.empty() || targets.empty()) return routed;
  // A NaN score sorts last on both sides: it wins no pairing, so it must not end one early.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto mover_key = [&](int32_t e) { return std::isnan(scores[e]) ? -kInf : scores[e]; };
  const auto target_key = [&](int32_t e) { return std::isnan(scores[e]) ? kInf : scores[e]; };
  std::stable_sort(movers.begin(), movers.end(), [&](int32_t a, int32_t b) { return mover_key(a) > mover_key(b); });
  std::stable_sort(targets.begin(), targets.end(), [&](int32_t a, int32_t b) {
    if (target_key(a) != target_key(b)) return target_key(a) < target_key(b);
    return slots[a] > slots[b];
  });
  for (size_t i = 0; i < movers.size() && i < targets.size(); ++i) {
    const int32_t m = movers[i], t = targets[i];
    if (!(scores[m] > scores[t])) break;
    moves.push_back({m, t, slots[m], slots[t], marked != nullptr && marked[m] != 0 ? 1 : 0});
  }
  return routed;
}

}  // namespace trevik::models::qwen4exp::serve
