// Two identical `trevik generate` runs on the full-weight pack print the same report. Figures the
// clock measures are masked: every decimal figure of the lines that report times ("decode",
// "prefill", "verify window", "pool multi", "dispatch") and elsewhere a number followed by "ms",
// "tok/s" or "GB/s"; every id, count and rate of accepted drafts is compared as printed. Both
// runs dump the final residual streams, and the first run's file holds the reference's streams of
// the position whose logits gave the last printed id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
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

// A residual dump file: its header {hc, n_embd} and its values.
struct ResidualDump {
  int32_t hc = 0, n_embd = 0;
  std::vector<float> values;
  bool whole = false;  // the file held the header and exactly hc x n_embd values
};

ResidualDump read_residual_dump(const std::string& path) {
  ResidualDump d;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return d;
  int32_t head[2] = {};
  if (std::fread(head, sizeof(head), 1, file) == 1 && head[0] > 0 && head[1] > 0) {
    d.hc = head[0];
    d.n_embd = head[1];
    d.values.resize(static_cast<size_t>(head[0]) * static_cast<size_t>(head[1]));
    d.whole = std::fread(d.values.data(), sizeof(float), d.values.size(), file) == d.values.size() &&
              std::fgetc(file) == EOF;
  }
  std::fclose(file);
  return d;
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
  o.dump_residual = tree.path("residual.bin");
  const GenerateRun first = generate_captured(o);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.ids.size(), 2u) << first.out;
  const ResidualDump dump = read_residual_dump(o.dump_residual);
  const GenerateRun second = generate_captured(o);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(timeless(second.out), timeless(first.out));
  // The report's own lines are there to compare.
  EXPECT_NE(first.out.find("prompt  : 7 22\noutput  :"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("decode "), std::string::npos) << first.out;
  EXPECT_NE(
      first.out.find("residual dumped          " + o.dump_residual + " (4 x 2048, nonfinite 0, mean|.| "),
      std::string::npos)
      << first.out;

  // The last id came from the second window's first row: the id before it at position 2 (its
  // second row, the draft 0 at position 3, was rejected or lay past --max-new). The file holds
  // that row's final streams, as the reference gives them for the ids 7 22 and the first id.
  ASSERT_TRUE(dump.whole) << "the residual dump " << o.dump_residual;
  ASSERT_EQ(dump.hc, 4);
  ASSERT_EQ(dump.n_embd, 2048);
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  std::vector<double> want;
  f.logits({7, 22, first.ids[0]}, &want);
  ASSERT_EQ(want.size(), dump.values.size());
  double worst = 0, sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double e = std::fabs(dump.values[i] - want[i]);
    worst = std::max(worst, e / std::max(std::fabs(want[i]), 0.125));
    sum += e;
  }
  // The windows' fp32 sums where the reference sums in double, their FP8 hyper-connection reads
  // and fast exponentials, carried through three positions' cells and states: 5.5e-3 on average
  // here (under 1% of the streams' mean size, 0.62) and 0.23 of max(|value|, 1/8) at worst. The
  // window's last row (the draft at position 3) is 0.84 away on average, 17 at worst; a file of
  // zeros is the streams' whole size away.
  EXPECT_LT(sum / static_cast<double>(want.size()), 1.2e-2) << "the mean error of the dumped streams";
  EXPECT_LT(worst, 0.35) << "of max(|value|, 1/8), the dumped streams";
}

}  // namespace
}  // namespace identical_runs_cases
}  // namespace trevik::test
