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
#include <optional>
#include <vector>

namespace trevik::test {

struct NearTie {
  int64_t index = 0;     // in the order met since the reference's reset
  double margin = 0;     // the distance from the midpoint over the value's size
  int64_t position = 0;  // the row it was met in
};

// Adds `index` once to an Oracle's flips: `sorted` (to look one up) and `order` (as they were
// told, which flip_index(k) answers).
inline void add_flip(std::vector<int64_t>& sorted, std::vector<int64_t>& order, int64_t index) {
  if (std::binary_search(sorted.begin(), sorted.end(), index)) return;
  sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), index), index);
  order.push_back(index);
}

// The reference's logits of `run` (which steps a copy of `oracle` over some rows and returns the
// last row's logits) held to the engine's `got`: when they differ by more than `bound`
// somewhere, the steps are replayed from where they started with one more near tie met in them
// taken to its other side (closest first, at most `tries` a round), and the replay nearest the
// engine's logits is kept, round after round while it comes nearer. Nearness is the largest
// difference; with `squares_too` the search first goes by the sum of squared differences, which
// a tie that moves many logits a little toward the engine's lowers even while the largest
// difference stays where it was (a row that needs several of its ties taken together), and
// where that search stops above `bound` the largest difference's runs from the start too, the
// one that ends nearer by the largest difference kept. Returns the logits; `taken` (when given)
// counts the ties taken. The Oracle is copyable and has near_ties(), flip(index), flipped() and
// flip_index(k).
template <class Oracle>
std::vector<double> follow_engine(Oracle& oracle, const std::function<std::vector<double>(Oracle&)>& run,
                                  const float* got, double bound, int* taken = nullptr,
                                  bool squares_too = false, size_t tries = 24) {
  const size_t kTries = tries;
  using Measure = std::function<double(const std::vector<double>&)>;
  const Measure largest = [&](const std::vector<double>& l) {
    double worst = 0;
    for (size_t v = 0; v < l.size(); ++v) worst = std::max(worst, std::fabs(got[v] - l[v]));
    return worst;
  };
  const Measure squares = [&](const std::vector<double>& l) {
    double sum = 0;
    for (size_t v = 0; v < l.size(); ++v) sum += (got[v] - l[v]) * (got[v] - l[v]);
    return sum;
  };
  const Oracle start = oracle;
  const size_t first = start.near_ties().size();
  // Takes ties into `o` (whose steps gave `logits`) while `measure` comes nearer; returns the
  // largest difference left.
  const auto search = [&](Oracle& o, std::vector<double>& logits, const Measure& measure, int& count) {
    double worst = largest(logits), score = measure(logits);
    while (worst > bound) {
      std::vector<NearTie> met(o.near_ties().begin() + static_cast<std::ptrdiff_t>(first),
                               o.near_ties().end());
      std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
      if (met.size() > kTries) met.resize(kTries);
      Oracle best = o;
      std::vector<double> best_logits;
      double nearest = score, nearest_worst = worst;
      for (const NearTie& tie : met) {
        Oracle trial = start;
        for (int64_t k = start.flipped(); k < o.flipped(); ++k) trial.flip(o.flip_index(k));
        trial.flip(tie.index);
        std::vector<double> l = run(trial);
        const double d = measure(l);
        if (d < nearest) {
          nearest = d;
          nearest_worst = largest(l);
          best = std::move(trial);
          best_logits = std::move(l);
          if (nearest_worst <= bound) break;
        }
      }
      if (best_logits.empty()) break;
      o = std::move(best);
      logits = std::move(best_logits);
      score = nearest;
      worst = nearest_worst;
      ++count;
    }
    return worst;
  };
  std::vector<double> logits = run(oracle);
  // The second search's start: the steps run once, no tie taken.
  std::optional<Oracle> ran;
  std::vector<double> ran_logits;
  if (squares_too && largest(logits) > bound) {
    ran = oracle;
    ran_logits = logits;
  }
  int count = 0;
  const double worst = search(oracle, logits, squares_too ? squares : largest, count);
  if (ran && worst > bound) {
    Oracle other = std::move(*ran);
    std::vector<double> other_logits = std::move(ran_logits);
    int other_count = 0;
    if (search(other, other_logits, largest, other_count) < worst) {
      oracle = std::move(other);
      logits = std::move(other_logits);
      count = other_count;
    }
  }
  if (taken != nullptr) *taken += count;
  return logits;
}

}  // namespace trevik::test
