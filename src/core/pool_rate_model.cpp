#include "core/pool_rate_model.h"

#include <algorithm>

namespace trevik::core {

double pool_rate_model::predict(int32_t layers, int32_t stage_layers, int64_t chunks, double main_ms, double stage_ms) {
  const double main_chunk = static_cast<double>(layers - stage_layers) * main_ms;
  const double stage_chunk = static_cast<double>(stage_layers) * stage_ms;
  double stage_done = 0;
  for (int64_t i = 1; i <= chunks; ++i)
    stage_done = std::max(static_cast<double>(i) * main_chunk, stage_done) + stage_chunk;
  // The kept chunk: the main card's own layers, then the stage's layers once the stage's state is
  // back.
  const double main_done = static_cast<double>(chunks + 1) * main_chunk;
  return std::max(stage_done, main_done) + static_cast<double>(stage_layers) * main_ms;
}

bool pool_rate_model::update(int32_t stage_first, int64_t chunks, double total_ms, double stage_ms) {
  const int32_t s = layers - stage_first;
  if (!enabled || chunks <= 3 || s < 1 || stage_first < 1 || !(total_ms > 0) || !(stage_ms > 0)) return false;
  const double per_stage = stage_ms / (static_cast<double>(chunks) * s);
  // The main card's per-layer time that makes the model give the measured total (the model grows
  // with it).
  double lo = 0, hi = total_ms;
  for (int step = 0; step < 48; ++step) {
    const double mid = 0.5 * (lo + hi);
    if (predict(layers, s, chunks, mid, per_stage) < total_ms)
      lo = mid;
    else
      hi = mid;
  }
  const double per_main = 0.5 * (lo + hi);
  // Every stage size the least start allows, against the current start's.
  const int32_t now_size = std::clamp(layers - current, 0, layers);
  int32_t best = 0;
  double best_ms = predict(layers, 0, chunks, per_main, per_stage);
  for (int32_t k = 1; k <= layers - std::max(least_start, 1); ++k) {
    const double t = predict(layers, k, chunks, per_main, per_stage);
    if (t < best_ms) {
      best_ms = t;
      best = k;
    }
  }
  const double now = predict(layers, now_size, chunks, per_main, per_stage);
  if (best == now_size || !(best_ms < 0.97 * now)) return false;
  current = layers - best;
  return true;
}

}  // namespace trevik::core
