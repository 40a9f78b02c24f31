// Token-id files, the fixtures folder and the vocabulary check.
#include "tools/bench/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "tools/bench/engine_args.h"
#include "tools/packgen/packgen.h"

namespace trevik::tools::bench {
namespace {

using Lists = std::vector<std::vector<int64_t>>;

// Checks how token-id files are parsed, which fixtures folder is chosen for a model, and when its
// ids do not fit the vocabulary. The last test joins these steps with real programs: it writes a
// small pack, fills a folder by script, lets the engine's plan name that folder, and runs the
// bench on it. The reader returns one list for each line that holds ids, and reports failure
// through its result and an error text.
TEST(Fixtures, ReadTokenLists) {
  struct Case {
    const char* text;
    bool ok;
    Lists lists;
  };
  // Commas, blanks, tabs and carriage returns all separate ids, in runs too, so "1, 2,3 ," gives
  // three ids. A line with nothing but separators adds no list.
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
  // The list is filled beforehand to show that a file that cannot be opened leaves the caller's
  // lists untouched.
  Lists lists{{9}};
  std::string error;
  EXPECT_FALSE(read_token_lists(tree.path("missing.ids"), lists, error));
  EXPECT_EQ(error, "cannot read " + tree.path("missing.ids"));
  EXPECT_EQ(lists, (Lists{{9}}));
}

TEST(Fixtures, Folders) {
  test::TempTree tree;
  // One architecture name gets a folder and the other a plain file, so the checks below can tell a
  // test for a folder from a test for mere existence.
  tree.mkdir("root/data/bench/qwen4exp");
  tree.write("root/data/bench/glm5next", "a file, not a folder");
  const std::string bench = tree.path("root/data/bench");
  EXPECT_EQ(fixtures_root(tree.path("root"), "/fb"), bench);
  EXPECT_EQ(fixtures_root(tree.path("none"), "/fb"), "/fb");
  EXPECT_EQ(fixtures_root("", "/fb"), "/fb");
  // The plan's arch picks a subfolder only if that is a real folder. With no arch, a file of that
  // name or nothing there, the result is the bench folder itself.
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"qwen4exp"})"), bench + "/qwen4exp");
  EXPECT_EQ(model_fixtures_folder(bench, R"({"model":"x"})"), bench);
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"glm5next"})"), bench);
  EXPECT_EQ(model_fixtures_folder(bench, R"({"arch":"other"})"), bench);
}

TEST(Fixtures, VocabularyCheck) {
  // Ids count from 0, so 999 is the last one that fits 1000 tokens and 1000 is the first that does
  // not. A negative id passes, and a vocabulary size of 0 turns the check off.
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

namespace trevik::tools::bench {
namespace {

// The demo pack as scripts/demo.sh writes it, its fixtures as scripts/bench_fixtures.sh writes them:
// the engine's plan names the architecture folder the script fills, and trevik-bench runs the conv
// fixture on them.
TEST(Fixtures, TheDemoPackBenchesOnItsOwnFixtures) {
  test::TempTree tree;
  // Three levels up from the test data folder is the root under which both the pack description
  // and the fixtures script are found.
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples/qwen35-tiny.txt");
  ASSERT_TRUE(in.good());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  packgen::PackSpec spec;
  std::string error;
  ASSERT_TRUE(packgen::parse_description(text, spec, error)) << error;
  const std::string pack = tree.path("qwen35-tiny.trevik");
  ASSERT_TRUE(packgen::write_pack(spec, pack, error)) << error;

  tree.mkdir("data/bench");
  const std::string bench = tree.path("data/bench");
  // The script must run before the folder is looked up: model_fixtures_folder falls back to the
  // bench folder while qwen35 does not exist, and the comparison below would fail.
  test::RunResult r = test::run_program({"/bin/bash", (root / "scripts/bench_fixtures.sh").string(), bench + "/qwen35"},
                                        tree.path(""));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string plan;
  ASSERT_EQ(run_plan(TREVIK_ENGINE_BIN, {"--model", pack, "--gpu", "0"}, "", plan), 0);
  const std::string folder = model_fixtures_folder(bench, plan);
  EXPECT_EQ(folder, bench + "/qwen35") << plan;
  for (const char* file : {"conv.ids", "struct.ids", "prose.ids"}) {
    Lists lists;
    ASSERT_TRUE(read_token_lists(bench + "/qwen35/" + file, lists, error)) << error;
    EXPECT_EQ(lists.size(), 1u) << file;
  }
  // Unlike the other files, prefill.ids holds several prompts, one for each line; the middle one
  // has 40000 ids.
  Lists prefill;
  ASSERT_TRUE(read_token_lists(bench + "/qwen35/prefill.ids", prefill, error)) << error;
  ASSERT_EQ(prefill.size(), 3u);
  EXPECT_EQ(prefill[1].size(), 40000u);

  r = test::run_program({TREVIK_BENCH_BIN, "--engine", TREVIK_ENGINE_BIN, "--model", pack, "-t", "conv", "--fixtures",
                         folder, "--seed", "1"},
                        tree.path(""));
  EXPECT_EQ(r.code, 0) << r.err;
  // The exit code alone would not show that the conv test ran, so its row is looked for in the
  // printed table.
  EXPECT_NE(r.out.find("| tg conv |"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace trevik::tools::bench
