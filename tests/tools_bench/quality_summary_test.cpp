// The quality summary: pooled figures, percentiles, the conversation bootstrap
// and the report forms.
#include "tools/bench/quality_summary.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevik::tools::bench {
namespace {

// Checks how scored rows are pooled into a quality summary and how that summary is printed as
// Markdown and JSON. Rows are built here from a conversation number and a KLD, with the other
// figures derived from the KLD so that expected values can be worked out by hand. The bootstrap
// tests replay the random generator beside the code, so they depend on its seed and on the exact
// order and number of draws.
ScoredRow row(int64_t conv, double kld, uint8_t role = 1, bool nll = true) {
  ScoredRow r;
  r.conversation = conv;
  r.role = role;
  r.kld = kld;
  r.top1 = kld < 5 ? 1 : 0;
  r.dp = kld / 100;
  r.has_nll = nll;
  r.ref_nll = nll ? 1.0 : 0;
  // The engine's loss exceeds the reference's by kld / 10, so the mean log ratio is a tenth of the
  // mean KLD over rows with a loss.
  r.engine_nll = nll ? 1.0 + kld / 10 : 0;
  return r;
}

TEST(QualitySummary, PercentilesAndPooledFigures) {
  std::vector<ScoredRow> rows;
  // Added from 10 down to 1, so the percentiles come out right only if the values are sorted
  // first.
  for (int i = 10; i >= 1; --i) rows.push_back(row(0, i));
  rows.push_back(row(0, 99, 2));  // another role: not counted
  QualitySummary s;
  std::string error;
  ASSERT_TRUE(summarize_quality(rows, quality_assistant, 2000, 0, s, error)) << error;
  EXPECT_TRUE(s.ran);
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.conversations, 1);
  EXPECT_DOUBLE_EQ(s.kld_mean, 5.5);
  EXPECT_DOUBLE_EQ(s.kld_median, 5.5);
  // Percentiles interpolate between ranks: 0.9 * 9 = 8.1 lies a tenth of the way from 9 to 10,
  // giving 9.1.
  EXPECT_NEAR(s.kld_p90, 9.1, 1e-12);
  EXPECT_NEAR(s.kld_p99, 9.91, 1e-12);
  EXPECT_EQ(s.kld_max, 10);
  // Only the KLDs 1 to 4 lie under 5, so 4 of 10 rows agree.
  EXPECT_DOUBLE_EQ(s.top1, 0.4);
  EXPECT_NEAR(s.dp_rms, std::sqrt(385.0 / 10) / 100, 1e-12);
  EXPECT_NEAR(s.ln_ratio, 0.55, 1e-12);
  EXPECT_NEAR(s.ppl, std::exp(1.55), 1e-12);
  EXPECT_NEAR(s.base_ppl, std::exp(1.0), 1e-12);
  // The squared deviations from 5.5 sum to 82.5, and over n - 1 = 9 that is 55/6. The error is its
  // root over the root of 10.
  EXPECT_NEAR(s.kld_naive_se, std::sqrt(55.0 / 6) / std::sqrt(10.0), 1e-12);
  EXPECT_EQ(s.kld_se, 0);  // one conversation: no bootstrap

  QualitySummary one;
  ASSERT_TRUE(summarize_quality({row(3, 0.25, 2)}, quality_all, 2000, 0, one, error));
  EXPECT_EQ(one.kld_median, 0.25);
  EXPECT_EQ(one.kld_p99_9, 0.25);
  // A single row has no spread to estimate, so the error is 0 and not NaN.
  EXPECT_EQ(one.kld_naive_se, 0);

  QualitySummary none;
  // The only row has role 1, so nothing matches. The call fails with a message and ran stays
  // false.
  EXPECT_FALSE(summarize_quality({row(0, 1)}, quality_other, 2000, 0, none, error));
  EXPECT_EQ(error, "no scored rows match role 'other'");
  EXPECT_FALSE(none.ran);
}

TEST(QualitySummary, TargetsOutsideTopKGiveNaN) {
  QualitySummary s;
  std::string error;
  ASSERT_TRUE(
      summarize_quality({row(0, 1, 1, false), row(1, 2, 1, false)}, quality_assistant, 100, 0, s, error));
  EXPECT_EQ(s.rows_target_outside, 2);
  // No row has a loss to average, so the perplexity figures are NaN instead of a number that looks
  // real.
  EXPECT_TRUE(std::isnan(s.ppl) && std::isnan(s.base_ppl) && std::isnan(s.ratio) && std::isnan(s.ln_ratio));
  EXPECT_TRUE(std::isnan(s.ppl_se));
  JsonWriter w;
  w.begin_object();
  write_quality_json(w, s);
  w.end_object();
  // JSON has no NaN, so the writer puts null.
  EXPECT_NE(w.text().find("\"ppl_q\":null,\"ppl_q_se\":null"), std::string::npos) << w.text();
}

TEST(QualitySummary, BootstrapOverConversations) {
  // Two conversations: with M = 2 a draw is the top bit of the generator's output.
  std::vector<ScoredRow> rows{row(4, 1), row(4, 3), row(9, 10)};
  QualitySummary s;
  std::string error;
  ASSERT_TRUE(summarize_quality(rows, quality_assistant, 2000, 0, s, error));
  std::mt19937_64 generator(0);
  std::vector<double> means;
  for (int b = 0; b < 2000; ++b) {
    double kld = 0, n = 0;
    for (int j = 0; j < 2; ++j) {
      // A set bit draws conversation 9, with KLD sum 10 over one row; a clear bit draws
      // conversation 4, with sum 4 over two rows.
      if (generator() >> 63) {
        kld += 10;
        n += 1;
      } else {
        kld += 4;
        n += 2;
      }
    }
    // Each replicate is pooled by rows, not by conversations: one draw of each gives 14 / 3, not
    // the mean of 2 and 10.
    means.push_back(kld / n);
  }
  // Equal only while the code takes one output for each draw, two for each replicate, from a
  // generator with the same seed.
  EXPECT_NEAR(s.kld_se, sample_stddev(means), 1e-12);
  EXPECT_GT(s.kld_se, 0);
  QualitySummary again;
  ASSERT_TRUE(summarize_quality(rows, quality_assistant, 2000, 0, again, error));
  EXPECT_EQ(again.kld_se, s.kld_se);
  EXPECT_EQ(again.ppl_se, s.ppl_se);
  QualitySummary single;
  // One replicate has no spread, so the bootstrap errors are 0.
  ASSERT_TRUE(summarize_quality(rows, quality_assistant, 1, 0, single, error));
  EXPECT_EQ(single.kld_se, 0);
  EXPECT_EQ(single.top1_se, 0);
}

TEST(QualitySummary, BoundedDrawRejectsTheBiasedLowRange) {
  // Over many draws every value of a bound of 3 appears and none past it.
  std::mt19937_64 generator(0);
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    const uint64_t d = bounded_draw(generator, 3);
    ASSERT_LT(d, 3u);
    ++seen[d];
  }
  // About 1000 of each are expected, with a standard deviation near 26. The fixed seed makes the
  // counts the same in every run.
  for (int v : seen) EXPECT_GT(v, 900);
  // Two generators with one seed: they stay in step only if bounded_draw rejects exactly the
  // outputs the loop below rejects.
  std::mt19937_64 a(5), b(5);
  const uint64_t bound = (uint64_t{1} << 63) + 1;  // rejects about half of all outputs
  for (int i = 0; i < 100; ++i) {
    const uint64_t d = bounded_draw(a, bound);
    unsigned __int128 p;
    do {
      // The high 64 bits of the product are the draw, below the bound. The low 64 bits decide
      // rejection: here the threshold is 2^63 - 1, close to half of their range.
      p = static_cast<unsigned __int128>(b()) * bound;
    } while (static_cast<uint64_t>(p) < (0 - bound) % bound);
    EXPECT_EQ(d, static_cast<uint64_t>(p >> 64));
  }
}

TEST(QualitySummary, ReportForms) {
  QualitySummary s;
  s.reference = "ref.safetensors";
  s.smoke = true;
  s.error = "conv 3: engine wrote no rows";
  // While ran is false, the report is only the heading and the error, without figures.
  EXPECT_EQ(quality_markdown(s),
            "\nquality suite: ref.safetensors (role=assistant, top=256, max_context=5120, boot=2000, smoke)\n"
            "quality suite failed: conv 3: engine wrote no rows\n");
  std::string error;
  // The same summary is filled now, so ran turns true and the figures replace the failure line,
  // although s.error keeps its text. Only the first row has a loss, 1.1 against 1.0, so PPL is
  // exp(1.1) = 3.0042.
  ASSERT_TRUE(summarize_quality({row(0, 1, 2), row(1, 2, 2, false)}, quality_other, 0, 0, s, error));
  s.smoke = false;
  s.conversations_skipped = 2;
  s.missing_ref_ids = 7;
  EXPECT_EQ(quality_markdown(s),
            "\nquality suite: ref.safetensors (role=other, top=256, max_context=5120, boot=0)\n"
            "rows 2  conversations 2 (2 skipped > max_context)\n"
            "KLD mean 1.500000 +/- 0.000000  (naive +/- 0.500000)\n"
            "  median 1.500000  p90 1.900000  p95 1.950000  p99 1.990000  p99.9 1.999000  max 2.000000\n"
            "same top-1 100.00 +/- 0.00%   mean dp 1.50 +/- 0.00%   RMS dp 1.58 +/- 0.00%\n"
            "PPL 3.0042 +/- 0.0000   base PPL 2.7183 +/- 0.0000   ln(PPL/base) 0.100000 +/- 0.000000   "
            "ratio 1.105171 +/- 0.000000\n"
            "rows with next token outside top-K (excluded from PPL): 1\n"
            "warning: 7 reference ids missing from top-K rows (non-target ids bounded by row minimum)\n");
  JsonWriter w;
  w.begin_object();
  write_quality_json(w, s);
  w.end_object();
  const std::string& j = w.text();
  EXPECT_EQ(
      j.rfind(
          "{\"quality\":{\"ran\":true,\"error\":\"conv 3: engine wrote no rows\",\"ref\":\"ref.safetensors\","
          "\"ref_model\":\"\",\"role\":\"other\",\"smoke\":false,\"top_k\":256,\"max_context\":5120,"
          "\"boot\":0,\"rows\":2,\"conversations\":2,\"conversations_skipped\":2,\"missing_ref_ids\":7,"
          "\"rows_target_outside_topk\":1,\"kld_mean\":1.5,\"kld_se\":0,\"kld_naive_se\":0.5,",
          0),
      0u)
      << j;
  // The summary holds a fraction, and the JSON writes it as a percentage.
  EXPECT_NE(j.find("\"top1_pct\":100,"), std::string::npos);
  EXPECT_NE(j.find("\"run_s\":0,\"engine_args\":\"\"}}"), std::string::npos);
}

}  // namespace
}  // namespace trevik::tools::bench
