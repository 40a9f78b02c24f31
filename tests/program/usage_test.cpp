/*
 * Tests the help text both as a printed layout and as a record of the flags. The first ten lines
 * are the header and the entries begin at index 10, which the layout and order tests rely on. One
 * helper cuts the flag column out of an entry; it serves to check the alignment and to collect the
 * flag names. The last test checks the order of the separate flag name table.
 */
#include "program/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "program/flag_list.h"

namespace trevik::program {
namespace {

// A newline at the very end adds no empty last line, while a blank line inside the text is kept as
// an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Usage, HeaderLinesAsWritten) {
  const std::vector<std::string> lines = lines_of(engine_help_text());
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "trevik serve --config FILE [--python PY] [server args...]");
  EXPECT_EQ(lines[1], "trevik serve MODEL.trevik [--python PY] [server args...]");
  EXPECT_EQ(lines[6], "trevik --version");
  EXPECT_EQ(lines[7], "    prints the engine version");
  EXPECT_EQ(lines[8], "trevik generate --model FILE.trevik --tokens \"1,2,3\" [options]");
  EXPECT_EQ(lines[9], "");
}

TEST(Usage, FillsTheContextAndPrintsSinglePercentSigns) {
  const std::string text = engine_help_text();
  EXPECT_NE(text.find("  --max-new N          tokens to generate (default 16)\n"), std::string::npos);
  EXPECT_NE(text.find("  --max-context N      KV/state capacity (default 8192)\n"), std::string::npos);
  EXPECT_NE(text.find("45.3% of"), std::string::npos);
  // Percent signs are doubled in a printf format, so a pair left here would mean the text was
  // printed without being formatted.
  EXPECT_EQ(text.find("%%"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// The flag column of an entry line: padded so that the description starts in column 24, or,
// when longer, followed by two blanks. Empty when the line breaks that layout.
std::string flag_column(const std::string& line) {
  // The search starts past the two-blank indent, which would otherwise match at once. For "
  // --max-new N" the gap is at 13 and the next text at 23, so the first 13 characters are
  // returned.
  const size_t gap = line.find("  ", 2);
  // Indexes count from 0, so column 24 is line[23]. A gap found later than that lies in the
  // description: the flags then fill the column and are cut at 22.
  if (line.size() > 23 && line[22] == ' ' && line[23] != ' ' && (gap == std::string::npos || gap >= 22 ||
                                                                 line.find_first_not_of(' ', gap) == 23))
    return line.substr(0, gap < 22 ? gap : 22);
  // Flags that run past the column: exactly two blanks must follow, then the description.
  if (gap != std::string::npos && gap > 22 && line.size() > gap + 2 && line[gap + 2] != ' ') return line.substr(0, gap);
  return "";
}

TEST(Usage, DescriptionsStartInColumn24) {
  const std::vector<std::string> lines = lines_of(engine_help_text());
  for (size_t i = 10; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Keeps line[23] in range, and also fails on a blank line among the entries.
    ASSERT_GE(line.size(), 24u) << line;
    if (line.compare(0, 3, "  -") == 0) {
      EXPECT_NE(flag_column(line), "") << line;
    } else {
      EXPECT_EQ(line.substr(0, 23), std::string(23, ' ')) << line;
      EXPECT_NE(line[23], ' ') << line;
    }
  }
}

// The flags the help documents, in its order; diagnostic and test flags are not in it.
TEST(Usage, DocumentsTheEngineFlagsInOrder) {
  const std::vector<std::string> documented = {
      "--model", "--expert-profile", "--tokens", "--tokens-file", "--ple-io", "--ple-row-cache", "--ple-inflight",
      "--ple-delay-us", "--kv", "--kv-resident", "--serve", "--exp", "--gpu", "--gpu-mode", "--gpu-share",
      "--gpu-plan", "--mtp-window", "--stop-eos", "--eos-ids", "--prompt-cache-root", "--stall-seconds",
      "--max-new", "--max-context", "--rope-scaling", "--rope-scale", "--rope-freq-base", "--rope-freq-scale",
      "--yarn-orig-ctx", "--yarn-ext-factor", "--yarn-attn-factor", "--yarn-beta-fast", "--yarn-beta-slow",
      "--greedy", "--seed", "--top-k", "--top-p", "--temperature", "--dump-residual", "--dump-routing",
      "--no-capture", "--vision", "--vision-external", "--no-prompt-skip", "--prompt-cache",
      "--checkpoint-pool-mib", "--conversation-cache-mib", "--conversation-cache-slots",
      "--conversation-cache-min-free-mib", "--ram-reserve-mib", "--conversation-cache-min-tokens",
      "--conversation-cache-disk-mib", "--conversation-cache-eviction", "--conversation-cache-dir",
      "--vram-elastic", "--max-running", "--prompt-cache-every", "--turn-token", "--tail-role-token",
      "--short-read", "--suffix-draft", "--spec", "--drafter", "--draft-experts", "--relaxed-drafting",
      "--route-tail-skip", "--route-prior", "--grammar", "--more-samplers", "--kv-pool", "--mtp-max-t",
      "--control-vector-scaled", "--control-vector-layer-range", "--cvec-mode", "--cvec-dir", "--prefill",
      "--no-pool", "--dump-mixed", "--stage-timing", "--graph-only", "--gpu-only-full", "--stats", "--profile",
      "--wait-stats", "--gap-warnings", "--trace-ring", "--trace-dir", "--trace-gap-ms", "--decode-timing",
      "--draft-log", "--reproducible", "--force-zero-doorbell", "--ppl-base", "--ppl-out", "--gpu-stages",
      "--expert-profile-save", "--expert-cache", "--vram-reserve-mib", "--peer-exclusive", "--peer-reserve-mib",
      "--adapt-every", "--adapt-decay", "--prefill-cpu-share", "--adapt-swaps", "--peer-adapt-swaps",
      "--pool-workers", "--pool-affinity", "--mmap-experts", "--shared-expert-arena", "--resident-cpu-experts",
      "--resident-experts", "--resident-budget-gib"};
  // Every flag written in an entry's flag column, in order of first appearance.
  std::vector<std::string> seen;
  const std::vector<std::string> lines = lines_of(engine_help_text());
  for (size_t i = 10; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Continuation lines are skipped, so a flag that is only mentioned in one does not count as
    // documented.
    if (line.compare(0, 3, "  -") != 0) continue;
    std::istringstream words(flag_column(line));
    for (std::string w; words >> w;) {
      // Words are split at white space alone, so a comma next to a flag would stay part of its
      // name. Value names and single-dash flags are passed over, and a repeated flag keeps its
      // first place.
      if (w.rfind("--", 0) == 0 && std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
    }
  }
  // Whole lists are compared, so a new flag in the help needs its name at the same place in the
  // list above.
  EXPECT_EQ(seen, documented);
  for (const char* hidden : {"--help", "--list-flags", "--image", "--image-at", "--image-pad-id", "--draft-vocab",
                             "--dump-final-r", "--pack", "--prefill-until", "--spec-corrupt", "--spec-oracle",
                             "--diag-batch-check"}) {
    EXPECT_EQ(std::find(seen.begin(), seen.end(), std::string(hidden)), seen.end()) << hidden;
  }
}

TEST(FlagList, NamesInByteOrder) {
  for (size_t i = 1; i < kFlagCount; ++i) {
    // Strictly less, so a repeated name fails too. A name sorts before its longer forms: --kv
    // comes before --kv-pool.
    EXPECT_LT(std::string(kFlagNames[i - 1]), std::string(kFlagNames[i]));
  }
}

}  // namespace
}  // namespace trevik::program
