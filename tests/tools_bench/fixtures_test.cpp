// Token-id files, the fixtures folder and the vocabulary check.
#include "tools/bench/fixtures.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

using Lists = std::vector<std::vector<int64_t>>;

TEST(Fixtures, ReadTokenLists) {
  struct Case {
    const char* text;
    bool ok;
    Lists lists;
  };
  const Case cases[] = {
      {"1, 2,3 ,\r\n", true, {{1, 2, 3}}},
      {",,,\n\n4\n", true, {{4}}},
      {"+7 -7\n", true, {{7, -7}}},
      {"", true, {}},
      {"1\t2\n3\r\n", true, {{1, 2}, {3}}},
      {"5\n12a\n", false, {{5}}},  // lists read before the bad line stay
      {"x\n", false, {}},
      {"99999999999999999999\n", false, {}},  // past 64 bits
  };
  test::TempTree tree;
  for (const Case& c : cases) {
    tree.write("f.ids", c.text);
    Lists lists;
    std::string error;
    EXPECT_EQ(read_token_lists(tree.path("f.ids"), lists, error), c.ok) << c.text;
    EXPECT_EQ(lists, c.lists) << c.text;
    if (!c.ok) {
      EXPECT_EQ(error, tree.path("f.ids") + ": not a list of token ids");
    }
  }
  Lists lists{{9}};
  std::string error;
  EXPECT_FALSE(read_token_lists(tree.path("missing.ids"), lists, error));
  EXPECT_EQ(error, "cannot read " + tree.path("missing.ids"));
  EXPECT_EQ(lists, (Lists{{9}}));
}

TEST(Fixtures, Folders) {
  test::TempTree tree;
  tree.mkdir("root/data/bench/qwen4exp");
  tree.write("root/data/bench/glm5next", "a file, not a folder");
  const std::string bench = tree.path("root/data/bench");
  EXPECT_EQ(fixtures_root(tree.path("root"), "/fb"), bench);
  EXPECT_EQ(fixtures_root(tree.path("none"), "/fb"), "/fb");
  EXPECT_EQ(fixtures_root("", "/fb"), "/fb");
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"qwen4exp"})"), bench + "/qwen4exp");
  EXPECT_EQ(model_fixtures_folder(bench, R"({"model":"x"})"), bench);
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"glm5next"})"), bench);
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"other"})"), bench);
}

TEST(Fixtures, VocabularyCheck) {
  EXPECT_EQ(fixtures_vocabulary_check(999, 1000, "F"), "");
  EXPECT_EQ(fixtures_vocabulary_check(-1, 1000, "F"), "");
  EXPECT_EQ(fixtures_vocabulary_check(123456, 0, "F"), "");
  EXPECT_EQ(
      fixtures_vocabulary_check(1000, 1000, "data/bench/x"),
      "the fixtures in data/bench/x hold token id 1000, past this model's vocabulary of 1000 tokens: they "
      "were made with another tokenizer (a model's own go in data/bench/<arch>, or give --fixtures)");
}

}  // namespace
}  // namespace trevik::tools::bench
