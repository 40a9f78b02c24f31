#include "program/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program/flag_list.h"

namespace trevik::program {
namespace {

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
  EXPECT_EQ(text.find("%%"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Usage, DescriptionsStartInColumn24) {
  const std::vector<std::string> lines = lines_of(engine_help_text());
  for (size_t i = 10; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_GE(line.size(), 24u) << line;
    if (line.compare(0, 4, "  --") == 0 || line.compare(0, 3, "  -") == 0) {
      // Either padded to column 24, or a long flag part followed by one blank.
      const size_t flag_end = line.find(' ', 2);
      const bool padded = line[22] == ' ' && line[23] != ' ';
      const bool long_part = line.find("  ", 3) == std::string::npos || line.find("  ", 3) >= 23;
      EXPECT_TRUE(padded || long_part) << line;
      EXPECT_NE(flag_end, std::string::npos);
    } else {
      EXPECT_EQ(line.substr(0, 23), std::string(23, ' ')) << line;
      EXPECT_NE(line[23], ' ') << line;
    }
  }
}

TEST(Usage, ListsEveryFlag) {
  const std::string text = engine_help_text();
  for (const char* name : kFlagNames) {
    const std::string flag = name;
    bool found = false;
    for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
      const size_t end = at + flag.size();
      if (end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ',') {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << flag;
  }
}

TEST(FlagList, NamesInByteOrder) {
  for (size_t i = 1; i < kFlagCount; ++i) {
    EXPECT_LT(std::string(kFlagNames[i - 1]), std::string(kFlagNames[i]));
  }
}

}  // namespace
}  // namespace trevik::program
