// The quality suite against the scripted engine: requests, the rows file read
// piece by piece and the figures.
#include "tools/bench/quality_suite.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_engine.h"
#include "raw_bytes.h"

namespace trevik::tools::bench {
namespace {

// Conversation 0: tokens 10..13 with two assistant targets (11, 12); conversation 1:
// two tokens without a scored target.
std::string reference_file() {
  // Positions 2 and 4 also have top ids, but their targets have role 0, so they must not reach the
  // assistant figures.
  const std::pair<const char*, std::pair<const char*, std::string>> tensors[] = {
      {"conv_off", {"I64", raw<int64_t>({0, 4, 6})}},
      {"row_off", {"I64", raw<int64_t>({0, 2, 3, 4, 4, 5, 5})}},
      {"tokens", {"I32", raw<int32_t>({10, 11, 12, 13, 20, 21})}},
      {"roles", {"U8", raw<uint8_t>({0, 1, 1, 0, 0, 0})}},
      {"topk_ids", {"I32", raw<int32_t>({11, 30, 12, 13, 21})}},
      {"topk_lp", {"F32", raw<float>({std::log(0.6f), std::log(0.3f), std::log(0.9f), -0.1f, -0.1f})}},
      {"leftover", {"F32", raw<float>({0.1f, 0.1f, 0.f, 0.f, 0.f, 0.f})}},
  };
  std::string header = "{\"__metadata__\":{\"model\":\"ref-model\"}", data;
  for (const auto& [name, t] : tensors) {
    // The shape is the byte count over the element size: conv_off has 24 bytes of I64, so 3
    // elements.
    const size_t n = t.second.size() / (std::string(t.first) == "U8"    ? 1
                                        : std::string(t.first) == "I64" ? 8
                                                                        : 4);
    header += std::string(",\"") + std::string(name) + "\":{\"dtype\":\"" + t.first + "\",\"shape\":[" +
              std::to_string(n) + std::string("],\"data_offsets\":[") + std::to_string(data.size()) + "," +
              std::to_string(data.size() + t.second.size()) + "]}";
    // Appended only after the header entry is written, because data.size() serves there as the
    // tensor's start: conv_off gets [0, 24] and row_off [24, 80].
    data += t.second;
  }
  header += "}";
  const uint64_t length = header.size();
  // A safetensors file is an 8-byte little-endian header length, the JSON header, then the data.
  // The length is copied as it lies in memory, so this relies on a little-endian host.
  return std::string(reinterpret_cast<const char*>(&length), 8) + header + data;
}

// Adds a reference file and ready settings to the scripted engine's fixture. Each test must write
// its script before it runs the suite.
class QualitySuite : public test::FakeEngineTest {
 protected:
  QualitySettings settings() {
    tree.write("ref.safetensors", reference_file());
    QualitySettings s;
    s.reference = tree.path("ref.safetensors");
    s.top_k = 4;
    s.boot = 50;
    s.engine = fake;
    s.engine_args = {"--model", "m.pack", "--max-context", "9000"};
    // The suite puts quality_rows.txt in this folder, and both tests expect that path.
    s.logs_folder = tree.path();
    return s;
  }
};

TEST_F(QualitySuite, ScoresTheChosenConversations) {
  // The script pins the request's exact form and plays the engine's part: it writes two rows
  // through ppl-out before it answers DONE.
  script(
      "[serve]\n"
      "out INFO continuous=1\n"
      "out READY 100 stop\n"
      "expect GEN 1 score=0 score_top=4 ppl_t=16 10,11,12,13\n"
      "ppl-out 0\\t11\\t-0.5\\t0.1\\t11:-0.5\\t30:-1.5\n"
      "ppl-out 1\\t12\\t-0.1\\t0.1\\t12:-0.1\n"
      "out DONE 1 4 5 1 length 0 0\n");
  const QualitySummary s = run_quality_suite(settings());
  ASSERT_TRUE(s.ran) << s.error;
  EXPECT_EQ(s.reference_model, "ref-model");
  // Taken from --max-context in the engine's arguments, since the settings do not mark a limit of
  // their own as given.
  EXPECT_EQ(s.max_context, 9000);
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.conversations, 1);
  EXPECT_EQ(s.missing_ref_ids, 0);
  const double r0 = std::log(0.6f), r1 = std::log(0.3f), r2 = std::log(0.9f);
  // The engine's mass outside the reference's ids 11 and 30: 1 - 0.6065 - 0.2231, about 0.1703.
  const double m0 = static_cast<float>(1 - std::exp(-0.5) - std::exp(-1.5));
  const double k0 = std::exp(r0) * (r0 + 0.5) + std::exp(r1) * (r1 + 1.5) + 0.1f * std::log(0.1f / m0);
  const double m1 = static_cast<float>(1 - std::exp(-0.1f));
  const double k1 = std::exp(r2) * (r2 + 0.1f) + 0.1f * std::log(0.1f / m1);
  EXPECT_NEAR(s.kld_mean, (k0 + k1) / 2, 1e-6);
  // A fraction, not a percentage: the engine's top id agrees with the reference's in both rows, 11
  // and 12.
  EXPECT_EQ(s.top1, 1);
  // The suite appends its own switches after the caller's.
  EXPECT_EQ(s.engine_args,
            "--model m.pack --max-context 9000 --prompt-cache 0 --ppl-out " + tree.path("quality_rows.txt"));
  // Conversation 1 has no scored target: no request for it.
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().requests.size(), 2u);
  EXPECT_EQ(all.back().requests.back(), "QUIT");
}

TEST_F(QualitySuite, Failures) {
  // This engine answers DONE but writes no rows, so the failure shows up only when the suite opens
  // the rows file.
  script("[serve]\nout READY 100 stop\nexpect GEN\nout DONE 1 4 5 1 length 0 0\n");
  QualitySettings s = settings();
  EXPECT_EQ(run_quality_suite(s).error, "conv 0: cannot read " + tree.path("quality_rows.txt"));
  s.max_context = 1;
  // With the flag set, the limit of 1 wins over the 9000 in the engine's arguments. The
  // conversations have 4 and 2 tokens, so neither fits.
  s.max_context_given = true;
  EXPECT_EQ(run_quality_suite(s).error,
            "no conversations selected from reference (check --quality-max-context / --smoke)");
  // The limit of 1 is still in force, yet the reference's error is reported: the file is opened
  // before conversations are chosen.
  s.reference = tree.path("absent");
  EXPECT_EQ(run_quality_suite(s).error, tree.path("absent") + ": cannot open or not a safetensors file");
}

}  // namespace
}  // namespace trevik::tools::bench
