/*
 * Turns measured rates into command-line flag text, with no I/O and no state kept between calls.
 * pick_pool_workers fills a PoolPick, which pool_suggestion then words; the other three rules
 * stand alone. A rule stays silent, with an empty string, when its input is missing or the gain is
 * too small to act on.
 */
#include "tools/bench/probe_suggest.h"

#include <cmath>
#include <cstdio>

namespace trevik::tools::bench {

namespace {

// A suggestion piece is formatted into 256 bytes, so it is cut at 255 characters.
template <typename... Args>
std::string piece(const char* format, Args... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return n < 0 ? std::string() : std::string(buffer);
}

}  // namespace

// Two passes: the first finds the lowest cost, the second the smallest pool near it. With 8
// workers at 100 us, 6 at 104 and 4 at 120, a tolerance of 0.05 allows 105, so 6 is picked.
bool pick_pool_workers(const ProbeRates& rates, int32_t entries, double tolerance, PoolPick& pick) {
  pick = PoolPick{};
  double best = -1;
  for (const CpuExpertRate& r : rates.cpu_expert) {
    if (r.entries == entries && r.per_entry_us > 0 && (best < 0 || r.per_entry_us < best))
      best = r.per_entry_us;
  }
  if (best < 0) return false;
  for (const CpuExpertRate& r : rates.cpu_expert) {
    if (r.entries != entries || !(r.per_entry_us > 0) || r.per_entry_us > (1 + tolerance) * best) continue;
    if (pick.workers == 0 || r.workers < pick.workers) {
      pick.workers = r.workers;
      pick.chosen_us = r.per_entry_us;
    }
  }
  pick.best_us = best;
  return pick.workers > 0;
}

std::string pool_suggestion(const ProbeRates& rates, const PoolPick& pick) {
  const int32_t n = rates.active_workers > 0 ? rates.active_workers : rates.pool_workers;
  // Compared with the running count, so the text can advise a smaller pool but not a larger one.
  if (pick.workers > 0 && pick.workers < n)
    return piece("--pool-workers %d (%.0f us/expert, best %.0f us)", pick.workers, pick.chosen_us,
                 pick.best_us);
  return {};
}

std::string share_suggestion(double balance, double configured, double gain) {
  // The negated tests also refuse NaN; a balance of -1 is share_test's failure value.
  if (!(balance >= 0) || !(gain > 0.08) || std::fabs(balance - configured) < 1e-9) return {};
  return piece("--prefill-cpu-share %.2f (prefill %+.0f%%)", balance, gain * 100.0);
}

std::string adapt_suggestion(const AdaptSetting& b, double rate, double band,
                             const std::vector<AdaptSetting>& runs) {
  const AdaptSetting* best = nullptr;
  for (const AdaptSetting& r : runs) {
    if (r.profile) continue;
    const bool differs = r.every != b.every || r.swaps != b.swaps || std::fabs(r.decay - b.decay) >= 1e-6;
    if (!differs || !(r.tok_s > 0)) continue;
    if (best == nullptr || r.tok_s > best->tok_s) best = &r;
  }
  // At a rate of 40 and a band of 0.03, the best run must exceed 41.2 tok/s.
  if (best == nullptr || !(rate > 0) || !(best->tok_s > (1 + band) * rate)) return {};
  std::string text;
  if (best->every != b.every) text += piece("--adapt-every %d ", best->every);
  if (best->swaps != b.swaps) text += piece("--adapt-swaps %d ", best->swaps);
  if (std::fabs(best->decay - b.decay) > 1e-6) text += piece("--adapt-decay %.2f ", best->decay);
  text += piece("(adapt test %+.0f%%)", (best->tok_s / rate - 1) * 100.0);
  return text;
}

std::string profile_suggestion(const std::string& path, double a, double p, double band) {
  if (!(a > 0) || !(p > 0)) return {};
  // A difference inside the band, in either direction, falls through both tests and suggests
  // nothing.
  if (p > (1 + band) * a)
    return piece("--expert-profile-save %s (adapt test %+.0f%%)", path.c_str(), (p / a - 1) * 100);
  if (a > (1 + band) * p)
    return piece("no --expert-profile-save (adapt test %+.0f%% on the engine's profile)", (a / p - 1) * 100);
  return {};
}

}  // namespace trevik::tools::bench
