// The rules that turn trevik-probe's measurements into suggested engine flags.
#pragma once

#include <string>
#include <vector>

#include "tools/bench/probe_rates.h"
#include "tools/bench/probe_trials.h"

namespace trevik::tools::bench {

struct PoolPick {
  int32_t workers = 0;  // 0: no pick
  double best_us = 0;
  double chosen_us = 0;
};

// The fewest workers whose cost per expert at `entries` entries is within the
// tolerance of the best; true when there is a pick.
bool pick_pool_workers(const ProbeRates& rates, int32_t entries, double tolerance, PoolPick& pick);
// Each rule's text; empty when there is nothing to suggest.
std::string pool_suggestion(const ProbeRates& rates, const PoolPick& pick);
std::string share_suggestion(double balance, double configured, double gain);
std::string adapt_suggestion(const AdaptSetting& baseline, double rate, double band,
                             const std::vector<AdaptSetting>& runs);
std::string profile_suggestion(const std::string& path, double rate, double profile_rate, double band);

}  // namespace trevik::tools::bench
