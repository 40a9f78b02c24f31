// The quality suite's summary: pooled figures, KLD percentiles and error bars
// from a conversation bootstrap, and its markdown and JSON forms.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/bench/bench_helpers.h"
#include "tools/bench/quality_scoring.h"

namespace trevik::tools::bench {

struct QualitySummary {
  bool ran = false;
  std::string error;
  std::string reference;
  std::string reference_model;
  int role = quality_assistant;
  bool smoke = false;
  int32_t top_k = 256;
  int32_t max_context = 5120;
  int32_t boot = 2000;
  int64_t rows = 0;
  int64_t conversations = 0;
  int64_t conversations_skipped = 0;
  int64_t missing_ref_ids = 0;
  int64_t rows_target_outside = 0;
  double kld_mean = 0, kld_se = 0, kld_naive_se = 0;
  double kld_median = 0, kld_p90 = 0, kld_p95 = 0, kld_p99 = 0, kld_p99_9 = 0, kld_max = 0;
  double top1 = 0, top1_se = 0;
  double dp_mean = 0, dp_mean_se = 0;
  double dp_rms = 0, dp_rms_se = 0;
  double ppl = 0, ppl_se = 0;
  double base_ppl = 0, base_ppl_se = 0;
  double ln_ratio = 0, ln_ratio_se = 0;
  double ratio = 0, ratio_se = 0;
  double load_s = 0, run_s = 0;
  std::string engine_args;
};

// Standard deviation with divisor n - 1; 0 for fewer than two values.
double sample_stddev(const std::vector<double>& values);

// The percentile of fraction q of ascending values (linear between ranks).
double sorted_percentile(const std::vector<double>& sorted, double q);

// A draw in 0 .. bound - 1 by multiply-and-reject on the generator's 64-bit outputs.
uint64_t bounded_draw(std::mt19937_64& generator, uint64_t bound);

bool summarize_quality(const std::vector<ScoredRow>& rows, int role, int32_t boot, uint64_t seed,
                       QualitySummary& summary, std::string& error);

// The suite's block of the markdown report.
std::string quality_markdown(const QualitySummary& summary);
// The "quality" member of the JSON report (key and object).
void write_quality_json(JsonWriter& writer, const QualitySummary& summary);

}  // namespace trevik::tools::bench
