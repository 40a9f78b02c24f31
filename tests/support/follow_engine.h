// A CPU reference that takes the engine's side of near ties: a reference forward rounds the same
// inputs at the same places as the engine (8-bit codes, fp16 scales, a router's last pick), but
// from double sums where the engine has float ones, so a value within a few float roundings of a
// rounding midpoint may land on the other side in the engine. Such a reference numbers each near
// tie it meets (NearTie) and, told to `flip` one, rounds it the other way when it replays the
// same steps; follow_engine finds the ties the engine took the other way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace trevik::test {

struct NearTie {
  int64_t index = 0;     // in the order met since the reference's reset
  double margin = 0;     // the distance from the midpoint over the value's size
  int64_t position = 0;  // the row it was met in
};

// The reference's logits of `run` (which steps a copy of `oracle` over some rows and returns the
// last row's logits) held to the engine's `got`: when they differ by more than `bound`
// somewhere, the steps are replayed from where they started with one more near tie met in them
// taken to its other side (closest first, at most kTries a round), and the replay nearest the
// engine's logits is kept, round after round while it comes nearer. Returns the logits;
// `taken` (when given) counts the ties taken. The Oracle is copyable and has near_ties(),
// flip(index), flipped() and flip_index(k).
template <class Oracle>
std::vector<double> follow_engine(Oracle& oracle, const std::function<std::vector<double>(Oracle&)>& run,
                                  const float* got, double bound, int* taken = nullptr) {
  constexpr size_t kTries = 24;
  const auto distance = [&](const std::vector<double>& l) {
    double worst = 0;
    for (size_t v = 0; v < l.size(); ++v) worst = std::max(worst, std::fabs(got[v] - l[v]));
    return worst;
  };
  const Oracle start = oracle;
  const size_t first = start.near_ties().size();
  std::vector<double> logits = run(oracle);
  double worst = distance(logits);
  while (worst > bound) {
    std::vector<NearTie> met(oracle.near_ties().begin() + static_cast<std::ptrdiff_t>(first),
                                        oracle.near_ties().end());
    std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
    if (met.size() > kTries) met.resize(kTries);
    Oracle best = oracle;
    std::vector<double> best_logits;
    double nearest = worst;
    for (const NearTie& tie : met) {
      Oracle trial = start;
      for (int64_t k = start.flipped(); k < oracle.flipped(); ++k) trial.flip(oracle.flip_index(k));
      trial.flip(tie.index);
      std::vector<double> l = run(trial);
      const double d = distance(l);
      if (d < nearest) {
        nearest = d;
        best = std::move(trial);
        best_logits = std::move(l);
        if (d <= bound) break;
      }
    }
    if (best_logits.empty()) break;
    oracle = std::move(best);
    logits = std::move(best_logits);
    worst = nearest;
    if (taken != nullptr) ++*taken;
  }
  return logits;
}

}  // namespace trevik::test
