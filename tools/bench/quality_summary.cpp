/*
 * Condenses the scored rows into means, percentiles, perplexities and standard errors, and writes
 * the result as text or JSON. summarize_quality first adds the rows up per conversation, then
 * derives the pooled figures from the total. The standard errors come from a bootstrap that
 * redraws whole conversations and passes the new totals through the same figures function. Both
 * writers take a finished or a failed summary and look at its `ran` flag.
 */
#include "tools/bench/quality_summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>

namespace trevik::tools::bench {
namespace {

// Holds sums rather than means, so that conversations can be merged by adding and weigh in by
// their number of rows. The row counts are doubles because they serve as divisors.
struct ConversationSums {
  double kld = 0, top1 = 0, dp = 0, dp2 = 0, nll_rows = 0, nll_diff = 0, engine_nll = 0, ref_nll = 0,
         rows = 0;
  void add(const ConversationSums& o) {
    kld += o.kld;
    top1 += o.top1;
    dp += o.dp;
    dp2 += o.dp2;
    nll_rows += o.nll_rows;
    nll_diff += o.nll_diff;
    engine_nll += o.engine_nll;
    ref_nll += o.ref_nll;
    rows += o.rows;
  }
};

// KLD mean, top-1, dp mean, dp RMS, ln ratio, ratio, PPL, base PPL.
using Figures = std::array<double, 8>;

// Needs at least one row, as the first four figures divide by the row count. The four perplexity
// figures stay NaN when no row has an NLL.
Figures figures(const ConversationSums& s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Figures f{s.kld / s.rows, s.top1 / s.rows, s.dp / s.rows, std::sqrt(s.dp2 / s.rows), nan, nan, nan, nan};
  if (s.nll_rows > 0) {
    // The mean NLL difference is the log of the perplexity ratio. With sums of 6 for the engine
    // and 4 for the reference over 4 rows it is 0.5, so the ratio is about 1.649, the same as PPL
    // e^1.5 over base PPL e^1.
    f[4] = s.nll_diff / s.nll_rows;
    f[5] = std::exp(f[4]);
    f[6] = std::exp(s.engine_nll / s.nll_rows);
    f[7] = std::exp(s.ref_nll / s.nll_rows);
  }
  return f;
}

}  // namespace

// Divides by n - 1, so fewer than two values give 0 instead of a division by zero. For 2 and 4 the
// mean is 3, the squared deviations sum to 2 and the result is about 1.414.
double sample_stddev(const std::vector<double>& values) {
  const size_t n = values.size();
  if (n < 2) return 0;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(n - 1));
}

// Expects ascending values and q from 0 to 1, and interpolates between the two nearest ranks. For
// 10, 20, 30, 40 and q = 0.9 the position is 2.7, which gives 30 + 10 * 0.7 = 37.
double sorted_percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  if (v.size() == 1) return v[0];
  const double pos = static_cast<double>(v.size() - 1) * q;
  const size_t lo = static_cast<size_t>(std::floor(pos));
  // At q = 1 the position is the last index, and the clamp keeps the upper neighbour inside the
  // vector.
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Draws evenly from 0 to bound - 1 by multiplying a 64-bit random number by the bound and keeping
// the high 64 bits. A plain scaling would favour some results slightly, so draws with a low half
// under 2^64 mod bound are repeated. For a bound of 3 that remainder is 1, so just a low half of 0
// is redrawn.
uint64_t bounded_draw(std::mt19937_64& generator, uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(generator()) * bound;
  uint64_t low = static_cast<uint64_t>(product);
  // The threshold is smaller than the bound, so a low half at or above the bound is accepted
  // without computing the remainder.
  if (low < bound) {
    // Unsigned wrap-around makes 0 - bound equal 2^64 - bound, which has the same remainder as
    // 2^64.
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(generator()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

bool summarize_quality(const std::vector<ScoredRow>& rows, int role, int32_t boot, uint64_t seed,
                       QualitySummary& summary, std::string& error) {
  // The map's index order fixes the order of `sums` below, so a given draw picks the same
  // conversation whatever order the rows came in.
  std::map<int64_t, ConversationSums> by_conversation;
  std::vector<double> klds;
  int64_t outside = 0;
  for (const ScoredRow& row : rows) {
    if (!role_passes(role, row.role)) continue;
    klds.push_back(row.kld);
    ConversationSums& s = by_conversation[row.conversation];
    s.kld += row.kld;
    s.top1 += row.top1;
    s.dp += row.dp;
    s.dp2 += row.dp * row.dp;
    s.rows += 1;
    if (row.has_nll) {
      s.nll_rows += 1;
      s.nll_diff += row.engine_nll - row.ref_nll;
      s.engine_nll += row.engine_nll;
      s.ref_nll += row.ref_nll;
    } else {
      // The row still counts in the divergence, top-1 and dp figures; it is missing from the
      // perplexity sums alone.
      ++outside;
    }
  }
  // Returns before the summary is touched, and leaves figures() with at least one row to divide
  // by.
  if (klds.empty()) {
    error = std::string("no scored rows match role '") + role_name(role) + "'";
    return false;
  }
  summary.role = role;
  summary.boot = boot;
  summary.rows = static_cast<int64_t>(klds.size());
  summary.conversations = static_cast<int64_t>(by_conversation.size());
  summary.rows_target_outside = outside;

  std::vector<ConversationSums> sums;
  ConversationSums total;
  for (const auto& [index, s] : by_conversation) {
    sums.push_back(s);
    total.add(s);
  }
  const Figures pooled = figures(total);
  summary.kld_mean = pooled[0];
  summary.top1 = pooled[1];
  summary.dp_mean = pooled[2];
  summary.dp_rms = pooled[3];
  summary.ln_ratio = pooled[4];
  summary.ratio = pooled[5];
  summary.ppl = pooled[6];
  summary.base_ppl = pooled[7];

  // This error treats the rows as independent, unlike the bootstrap below, which keeps the rows of
  // a conversation together.
  summary.kld_naive_se = sample_stddev(klds) / std::sqrt(static_cast<double>(klds.size()));
  if (klds.size() < 2) summary.kld_naive_se = 0;
  // The percentiles and the maximum read from the sorted vector, so the sort has to come first.
  std::sort(klds.begin(), klds.end());
  summary.kld_median = sorted_percentile(klds, 0.5);
  summary.kld_p90 = sorted_percentile(klds, 0.9);
  summary.kld_p95 = sorted_percentile(klds, 0.95);
  summary.kld_p99 = sorted_percentile(klds, 0.99);
  summary.kld_p99_9 = sorted_percentile(klds, 99.9 / 100);
  summary.kld_max = klds.back();

  // The order must match that of Figures, since index k links a figure to its error.
  double* errors[8] = {&summary.kld_se,      &summary.top1_se,  &summary.dp_mean_se, &summary.dp_rms_se,
                       &summary.ln_ratio_se, &summary.ratio_se, &summary.ppl_se,     &summary.base_ppl_se};
  for (double* e : errors) *e = 0;
  const uint64_t m = sums.size();
  // A spread needs at least two resamples, and a single conversation would give the same resample
  // each time. In those cases the errors remain 0.
  if (boot >= 2 && m >= 2) {
    std::mt19937_64 generator(seed);
    std::array<std::vector<double>, 8> values;
    for (int32_t b = 0; b < boot; ++b) {
      ConversationSums resample;
      // Draws m conversations with replacement. With m = 3, the draws 0, 2, 2 count conversation 2
      // twice and leave out 1.
      for (uint64_t j = 0; j < m; ++j) resample.add(sums[bounded_draw(generator, m)]);
      // A resample made up of conversations without NLL rows has NaN perplexity figures, and one
      // such resample is enough to turn those four errors into NaN.
      const Figures f = figures(resample);
      for (int k = 0; k < 8; ++k) values[k].push_back(f[k]);
    }
    for (int k = 0; k < 8; ++k) *errors[k] = sample_stddev(values[k]);  // NaN values give NaN
  }
  // Set last, so a summary that failed earlier keeps its false flag and quality_markdown prints
  // the error instead of figures.
  summary.ran = true;
  return true;
}

namespace {

// The attribute has the compiler check the arguments against the format, which is parameter 2,
// with the values starting at parameter 3.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // One call adds at most 511 characters; vsnprintf cuts longer text and still terminates it.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

}  // namespace

std::string quality_markdown(const QualitySummary& s) {
  std::string out;
  appendf(out, "\nquality suite: %s (role=%s, top=%d, max_context=%d, boot=%d%s)\n", s.reference.c_str(),
          role_name(s.role), s.top_k, s.max_context, s.boot, s.smoke ? ", smoke" : "");
  if (!s.ran) {
    out += "quality suite failed: " + s.error + "\n";
    return out;
  }
  appendf(out, "rows %lld  conversations %lld", static_cast<long long>(s.rows),
          static_cast<long long>(s.conversations));
  if (s.conversations_skipped > 0) {
    appendf(out, " (%lld skipped > max_context)", static_cast<long long>(s.conversations_skipped));
  }
  out += "\n";
  appendf(out, "KLD mean %.6f +/- %.6f  (naive +/- %.6f)\n", s.kld_mean, s.kld_se, s.kld_naive_se);
  appendf(out, "  median %.6f  p90 %.6f  p95 %.6f  p99 %.6f  p99.9 %.6f  max %.6f\n", s.kld_median, s.kld_p90,
          s.kld_p95, s.kld_p99, s.kld_p99_9, s.kld_max);
  // The summary stores fractions, and the report shows percentages: a top1 of 0.975 prints as
  // 97.50.
  appendf(out, "same top-1 %.2f +/- %.2f%%   mean dp %.2f +/- %.2f%%   RMS dp %.2f +/- %.2f%%\n",
          s.top1 * 100, s.top1_se * 100, s.dp_mean * 100, s.dp_mean_se * 100, s.dp_rms * 100,
          s.dp_rms_se * 100);
  appendf(out,
          "PPL %.4f +/- %.4f   base PPL %.4f +/- %.4f   ln(PPL/base) %.6f +/- %.6f   ratio %.6f +/- %.6f\n",
          s.ppl, s.ppl_se, s.base_ppl, s.base_ppl_se, s.ln_ratio, s.ln_ratio_se, s.ratio, s.ratio_se);
  if (s.rows_target_outside > 0) {
    appendf(out, "rows with next token outside top-K (excluded from PPL): %lld\n",
            static_cast<long long>(s.rows_target_outside));
  }
  if (s.missing_ref_ids > 0) {
    appendf(out,
            "warning: %lld reference ids missing from top-K rows (non-target ids bounded by row minimum)\n",
            static_cast<long long>(s.missing_ref_ids));
  }
  return out;
}

// Starts with a key, so the writer must be inside an open object. A failed run writes the same
// keys as a finished one, with `ran` false and the message under "error".
void write_quality_json(JsonWriter& w, const QualitySummary& s) {
  w.key("quality");
  w.begin_object();
  w.key("ran");
  w.bool_value(s.ran);
  const std::pair<const char*, const std::string*> texts[] = {
      {"error", &s.error}, {"ref", &s.reference}, {"ref_model", &s.reference_model}};
  for (const auto& [name, text] : texts) {
    w.key(name);
    w.string_value(*text);
  }
  w.key("role");
  w.string_value(role_name(s.role));
  w.key("smoke");
  w.bool_value(s.smoke);
  const std::pair<const char*, int64_t> counts[] = {{"top_k", s.top_k},
                                                    {"max_context", s.max_context},
                                                    {"boot", s.boot},
                                                    {"rows", s.rows},
                                                    {"conversations", s.conversations},
                                                    {"conversations_skipped", s.conversations_skipped},
                                                    {"missing_ref_ids", s.missing_ref_ids},
                                                    {"rows_target_outside_topk", s.rows_target_outside}};
  for (const auto& [name, value] : counts) {
    w.key(name);
    w.int_value(value);
  }
  // The keys with "pct" are scaled by 100, as in the text report. The perplexity values can be NaN
  // when no row had an NLL, and they go to the writer as they are.
  const std::pair<const char*, double> numbers[] = {{"kld_mean", s.kld_mean},
                                                    {"kld_se", s.kld_se},
                                                    {"kld_naive_se", s.kld_naive_se},
                                                    {"kld_median", s.kld_median},
                                                    {"kld_p90", s.kld_p90},
                                                    {"kld_p95", s.kld_p95},
                                                    {"kld_p99", s.kld_p99},
                                                    {"kld_p99_9", s.kld_p99_9},
                                                    {"kld_max", s.kld_max},
                                                    {"top1_pct", s.top1 * 100},
                                                    {"top1_pct_se", s.top1_se * 100},
                                                    {"dp_mean_pct", s.dp_mean * 100},
                                                    {"dp_mean_pct_se", s.dp_mean_se * 100},
                                                    {"dp_rms_pct", s.dp_rms * 100},
                                                    {"dp_rms_pct_se", s.dp_rms_se * 100},
                                                    {"ppl_q", s.ppl},
                                                    {"ppl_q_se", s.ppl_se},
                                                    {"ppl_base", s.base_ppl},
                                                    {"ppl_base_se", s.base_ppl_se},
                                                    {"ln_ppl_ratio", s.ln_ratio},
                                                    {"ln_ppl_ratio_se", s.ln_ratio_se},
                                                    {"ppl_ratio", s.ratio},
                                                    {"ppl_ratio_se", s.ratio_se},
                                                    {"load_s", s.load_s},
                                                    {"run_s", s.run_s}};
  for (const auto& [name, value] : numbers) {
    w.key(name);
    w.number_value(value);
  }
  w.key("engine_args");
  w.string_value(s.engine_args);
  w.end_object();
}

}  // namespace trevik::tools::bench
