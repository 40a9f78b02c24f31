#include "program/token_list.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"

namespace trevik::program {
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
  for (const char* text : {"1,2,3", "1 2 3", "1,,2,3", " 1 ,\n 2\t,3\n", "1\r\n2\r\n3\r\n", ",1,2,3,"}) {
    EXPECT_EQ(parse_ok(text), want) << text;
  }
}

TEST(TokenList, BoundsAndZero) {
  EXPECT_EQ(parse_ok("2147483647"), std::vector<int64_t>{2147483647});
  EXPECT_EQ(parse_ok("-0"), std::vector<int64_t>{0});
  EXPECT_EQ(parse_ok("0,0"), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(parse_ok("000012"), std::vector<int64_t>{12});
}

TEST(TokenList, RefusedWordsGiveTheOneText) {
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

TEST(TokenFile, RefusesMissingMalformedAndZeroBytes) {
  test::TempTree tree;
  std::vector<int64_t> ids;
  ExitStatus s = read_token_file(tree.path("missing.ids"), ids);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.code, 2);

  tree.write("bad.ids", "1,2,x");
  ids = {1};
  s = read_token_file(tree.path("bad.ids"), ids);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.code, 2);
  EXPECT_TRUE(ids.empty());

  tree.write("zero.ids", std::string("1,2 ", 4) + std::string(1, '\0') + "3");
  s = read_token_file(tree.path("zero.ids"), ids);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.code, 2);

  tree.write("empty.ids", "\n");
  s = read_token_file(tree.path("empty.ids"), ids);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.code, 2);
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
}  // namespace trevik::program
