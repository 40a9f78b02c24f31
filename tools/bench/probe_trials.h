// trevik-probe's two tests on the live engine: the prompt CPU share at which
// the card and the CPU pool finish together, and the adaptive-tier settings
// that decode fastest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench/engine_session.h"

namespace trevik::tools::bench {

// The three fixtures' ids in the order conv, struct, prose.
using ProbeFixtures = std::vector<std::vector<int64_t>>;

struct ShareSample {
  double share = 0;
  double ms = 0;
};

// The state of one share test.
struct ShareTrials {
  EngineSession& session;
  std::vector<int64_t> pool;
  std::vector<ShareSample>& samples;
  std::string error;
  int64_t trials = 0;
};

// One timed prompt at the share; true when it succeeded and reused nothing.
bool share_trial(ShareTrials& trials, double share, bool counted);
// The balanced share, or -1 when the first three trials do not complete.
double share_test(EngineSession& session, const ProbeFixtures& fixtures, double configured,
                  std::vector<ShareSample>& samples);

double mean_ms_at(const std::vector<ShareSample>& samples, double share);
double balance_share(double ms_at_0, double ms_at_1);
double share_gain(const std::vector<ShareSample>& samples, double a, double b);

struct AdaptSetting {
  int32_t every = 0;  // 0: not given
  int32_t swaps = 0;
  double decay = 0;  // 0: not given
  bool profile = false;
  double tok_s = 0;
};

// The command of one adaptive run.
std::string adapt_command(const AdaptSetting& setting, const std::string& profile_path);
// "saved profile" or "every/swaps/decay".
std::string adapt_label(const AdaptSetting& setting);
bool same_setting(const AdaptSetting& a, const AdaptSetting& b);
// Applies the setting, decodes prose and struct and fills its rate.
bool adapt_run(EngineSession& session, const ProbeFixtures& fixtures, const std::string& profile_path,
               AdaptSetting& setting, std::string& error);

double noise_band(double a, double b, double floor);
std::string adapt_summary(const std::vector<AdaptSetting>& runs, double band);

// The outcome of the whole adaptive-tier test.
struct AdaptOutcome {
  bool completed = false;
  AdaptSetting baseline;
  double baseline_rate = 0;
  double band = 0;
  std::vector<AdaptSetting> runs;
  bool profile_ran = false;
  double profile_rate = 0;
  std::string text;
};
AdaptOutcome adapt_test(EngineSession& session, const ProbeFixtures& fixtures, int32_t base_swaps,
                        const std::string& profile_path);

}  // namespace trevik::tools::bench
