/*
 * Models a two-card prompt read as a pipeline, fits the main card's per-layer time to a measured
 * read and picks the next start layer by trying each allowed one.
 */
#include "model/prompt_split_model.h"

#include <algorithm>

namespace trevik::model {

double PromptSplitModel::time(int32_t k, double t1, double t2, int32_t n) const {
  double d = 0;
  // The second stage begins chunk i once the main card has finished its part and chunk i - 1 is
  // done.
  for (int32_t i = 1; i <= n; ++i) d = std::max(d, i * (layers - k) * t1) + k * t2;
  return k * t1 + d;
}

bool PromptSplitModel::retune(int32_t p, int32_t n, double total, double stage) {
  if (!on || n < 4 || layers - p < 1 || p < 1 || !(total > 0) || !(stage > 0)) return false;
  const double t2 = stage / (static_cast<double>(layers - p) * n);
  double low = 0, high = total / p;
  // Modelled time grows with t1, so halving the interval closes in on the measured total.
  for (int step = 0; step < 48; ++step) {
    const double mid = (low + high) * 0.5;
    if (time(layers - p, mid, t2, n) < total)
      low = mid;
    else
      high = mid;
  }
  const double t1 = (low + high) * 0.5;
  const int32_t current = layers - start;
  const double current_time = time(current, t1, t2, n);
  int32_t best = current;
  double best_time = current_time;
  for (int32_t k = 0; k <= layers - lowest_start; ++k) {
    const double t = time(k, t1, t2, n);
    if (t < best_time) {
      best_time = t;
      best = k;
    }
  }
  // Moves only for a modelled gain above 3%.
  if (best != current && current_time * 0.97 > best_time) {
    start = layers - best;
    return true;
  }
  return false;
}

}  // namespace trevik::model
