/*
 * Tests the reading of token ids from text, from a token file and from an oracle file. The parse
 * helpers start the output list with a stray id, so a parser that appended to it, or left it alone
 * on failure, would be caught. A refused file comes back as a finished exit status with code 2,
 * and the token file tests also match the error line on stderr.
 */
#include "model/token_list/token_list.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"

namespace trevik::model {
namespace {

std::vector<int64_t> parse_ok(const std::string& text) {
  std::vector<int64_t> ids{99};
  std::string error;
  EXPECT_TRUE(parse_token_list(text, ids, error)) << text << ": " << error;
  return ids;
}

std::string parse_error(const std::string& text) {
  std::vector<int64_t> ids{99};
  std::string error;
  EXPECT_FALSE(parse_token_list(text, ids, error)) << text;
  EXPECT_TRUE(ids.empty()) << text;
  return error;
}

TEST(TokenList, SeparatorsInAnyMixGiveTheSameList) {
  const std::vector<int64_t> want{1, 2, 3};
  // A run of commas and white space counts as one separator, and separators at either end are
  // dropped: "1,,2,3" has no empty entry in the middle.
  for (const char* text : {"1,2,3", "1 2 3", "1,,2,3", " 1 ,\n 2\t,3\n", "1\r\n2\r\n3\r\n", ",1,2,3,"}) {
    EXPECT_EQ(parse_ok(text), want) << text;
  }
}

TEST(TokenList, BoundsAndZero) {
  EXPECT_EQ(parse_ok("2147483647"), std::vector<int64_t>{2147483647});
  // The sign alone is no reason to refuse: -0 has the value 0 and passes, while -1 in the next
  // test is out of range.
  EXPECT_EQ(parse_ok("-0"), std::vector<int64_t>{0});
  EXPECT_EQ(parse_ok("0,0"), (std::vector<int64_t>{0, 0}));
  // Leading zeros do not switch to octal, which would give 10.
  EXPECT_EQ(parse_ok("000012"), std::vector<int64_t>{12});
}

TEST(TokenList, RefusedWordsGiveTheOneText) {
  // The twenty-digit number does not fit in 64 bits, so it must be refused and not wrapped into
  // the range. One bad word refuses the whole text, as with 1,-,2.
  for (const char* text : {"2147483648", "1,2147483648", "-1", "1.5", "+1", "0x10", "12ab", "-", "1,-,2",
                           "99999999999999999999", "-2147483648"}) {
    EXPECT_EQ(parse_error(text), "invalid token id: expected an integer in [0, 2147483647]") << text;
  }
}

TEST(TokenList, EmptyText) {
  for (const char* text : {"", " ", ",,,", "\n\t ,"})
    EXPECT_EQ(parse_error(text), "token list was empty") << text;
}

TEST(TokenFile, ReadsAnyLayout) {
  test::TempTree tree;
  tree.write("a.ids", "5,6\r\n7 8\r\n");
  std::vector<int64_t> ids;
  const ExitStatus s = read_token_file(tree.path("a.ids"), ids);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 6, 7, 8}));
}

// Reads the file and returns the error line written to stderr ("" when it was read).
std::string token_file_error(const std::string& path, std::vector<int64_t>& ids) {
  testing::internal::CaptureStderr();
  const ExitStatus s = read_token_file(path, ids);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.done, !err.empty()) << path;
  if (s.done) {
    EXPECT_EQ(s.code, 2) << path;
  }
  return err;
}

TEST(TokenFile, RefusalsSayWhatWentWrong) {
  test::TempTree tree;
  tree.write("bad.ids", "1,2,x");
  // The string is built in pieces because a plain literal would end at its zero byte; the file
  // holds six bytes, with the 3 after the zero.
  tree.write("zero.ids", std::string("1,2 ", 4) + std::string(1, '\0') + "3");
  tree.write("empty.ids", "\n");
  // Writing a file inside it makes dir a folder, which gets a different text from a missing path.
  tree.write("dir/keep", "");
  struct Case {
    std::string file, text;
  };
  for (const Case& c : {Case{"missing.ids", "cannot open token file"}, Case{"dir", "cannot read token file"},
                        Case{"bad.ids", "malformed token file: invalid token id: expected an integer in [0, 2147483647]"},
                        Case{"zero.ids", "malformed token file: "},
                        Case{"empty.ids", "malformed token file: token list was empty"}}) {
    std::vector<int64_t> ids{1};
    const std::string err = token_file_error(tree.path(c.file), ids);
    EXPECT_NE(err.find("trevik"), std::string::npos) << err;
    // The message ends the line: nothing is appended to the texts above.
    EXPECT_NE(err.find(c.text + "\n"), std::string::npos) << c.file << ": " << err;
    // The list is checked only for the files whose text was refused as malformed.
    if (c.file != "missing.ids" && c.file != "dir") {
      EXPECT_TRUE(ids.empty()) << c.file;
    }
  }
}

TEST(SpecOracle, EmptyPathLeavesTheListAlone) {
  std::vector<int64_t> ids{4};
  const ExitStatus s = read_spec_oracle("", ids);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(ids, std::vector<int64_t>{4});
}

TEST(SpecOracle, ReadsOrRefuses) {
  test::TempTree tree;
  tree.write("oracle.ids", "9 8 7\n");
  std::vector<int64_t> ids;
  EXPECT_FALSE(read_spec_oracle(tree.path("oracle.ids"), ids).done);
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 8, 7}));

  tree.write("bad.ids", "9 -8");
  const ExitStatus bad = read_spec_oracle(tree.path("bad.ids"), ids);
  EXPECT_TRUE(bad.done);
  EXPECT_EQ(bad.code, 2);
  const ExitStatus missing = read_spec_oracle(tree.path("none.ids"), ids);
  EXPECT_TRUE(missing.done);
  EXPECT_EQ(missing.code, 2);
}

}  // namespace
}  // namespace trevik::model
