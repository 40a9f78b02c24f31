// Two identical `trevik generate` runs on the full-weight pack print the same report. Figures the
// clock measures are masked: every decimal figure of the lines that report times ("decode",
// "prefill", "verify window", "pool multi", "dispatch") and elsewhere a number followed by "ms",
// "tok/s" or "GB/s"; every id, count and rate of accepted drafts is compared as printed.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "../support/temp_tree.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace identical_runs_cases {
namespace {

// The report with each clock-measured figure replaced by "#".
std::string timeless(const std::string& out) {
  static const std::regex timed(R"([0-9]+(\.[0-9]+)?(?=\s*(ms|tok/s|GB/s)))");
  static const std::regex decimal(R"([0-9]+\.[0-9]+)");
  static const char* const kTimedLines[] = {"decode ", "prefill ", "verify window ", "pool multi ",
                                            "dispatch "};
  std::istringstream lines(out);
  std::string line, masked;
  while (std::getline(lines, line)) {
    bool timed_line = false;
    for (const char* label : kTimedLines) timed_line = timed_line || line.rfind(label, 0) == 0;
    masked += std::regex_replace(line, timed_line ? decimal : timed, "#") + "\n";
  }
  return masked;
}

class IdenticalRuns : public StageTest {};

TEST(IdenticalRunsMask, OnlyTheClocksFiguresAreMasked) {
  EXPECT_EQ(timeless("decode                   3 tokens in 12.5 ms  ->  240.00 tok/s\n"),
            "decode                   3 tokens in # ms  ->  # tok/s\n");
  EXPECT_EQ(timeless("pool multi               gate/up 0.125  quantize 0.500 ms/round; 1.5 GB/s\n"),
            "pool multi               gate/up #  quantize # ms/round; # GB/s\n");
  EXPECT_EQ(
      timeless("speculation              2 rounds of 2, drafts accepted 1 of 2 (0.500)\noutput  : 7 22 41\n"),
      "speculation              2 rounds of 2, drafts accepted 1 of 2 (0.500)\noutput  : 7 22 41\n");
  EXPECT_EQ(
      timeless(
          "mtp                      0.250 ms/round drafting (3 rounds), MTP prompt 1.5 ms, 12 MiB of VRAM\n"),
      "mtp                      # ms/round drafting (3 rounds), MTP prompt # ms, 12 MiB of VRAM\n");
}

TEST_F(IdenticalRuns, TwoIdenticalGenerateRunsPrintTheSameReport) {
  TempTree tree;
  const std::string pack = tree.path("plain.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  models::qwen4exp::Options o = full_generate_options(pack);
  o.tokens = {7, 22};
  o.max_new = 2;
  const GenerateRun first = generate_captured(o);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.ids.size(), 2u) << first.out;
  const GenerateRun second = generate_captured(o);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(timeless(second.out), timeless(first.out));
  // The report's own lines are there to compare.
  EXPECT_NE(first.out.find("prompt  : 7 22\noutput  :"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("decode "), std::string::npos) << first.out;
}

}  // namespace
}  // namespace identical_runs_cases
}  // namespace trevik::test
