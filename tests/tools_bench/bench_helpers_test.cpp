// Decode options, the JSON writer and quoting, the log's error line and plan arguments.
#include "tools/bench/bench_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

// Holds each bench helper to exact output for literal inputs, so a change of format shows up as a
// string difference. The tests share no state and may run in any order; those that need files make
// their own TempTree. The text built here leaves the program in engine requests, JSON results and
// plan command lines, so its spelling matters as much as its meaning.
TEST(BenchHelpers, DecodeRequestOptions) {
  // The temperature is printed with 17 significant digits, enough to read the same double back. A
  // temperature of 0 or below and a seed of 0 are left out of the request altogether.
  EXPECT_EQ(decode_request_options(0.6, 0), " temperature=0.59999999999999998 top_p=0.95 top_k=20");
  EXPECT_EQ(decode_request_options(0, 7), " top_p=0.95 top_k=20 seed=7");
  EXPECT_EQ(decode_request_options(-1, 0), " top_p=0.95 top_k=20");
  EXPECT_EQ(decode_request_options(1, UINT64_MAX),
            " temperature=1 top_p=0.95 top_k=20 seed=18446744073709551615");
}

TEST(BenchHelpers, EscapeJsonString) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.in), c.out);
}

// Separators are tested where they are easy to lose: a key that follows an empty array or object
// still needs its comma, and the first item after an opening bracket must have none.
TEST(BenchHelpers, JsonWriterSeparators) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.int_value(1);
  w.key("b");
  w.begin_array();
  w.int_value(2);
  w.int_value(3);
  w.end_array();
  w.key("e");
  w.begin_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.key("s");
  w.string_value("x\ny");
  w.key("t");
  w.bool_value(true);
  w.key("n");
  w.begin_array();
  // Numbers keep six significant digits, so 0.1234567 becomes 0.123457. JSON has no NaN or
  // infinity, so both are written as null.
  w.number_value(0.1234567);
  w.number_value(std::nan(""));
  w.number_value(-std::numeric_limits<double>::infinity());
  w.int_value(-5);
  w.bool_value(false);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"a\":1,\"b\":[2,3],\"e\":[],\"o\":{},\"s\":\"x\\ny\",\"t\":true,"
            "\"n\":[0.123457,null,null,-5,false]}");
  JsonWriter top;
  top.int_value(4);
  EXPECT_EQ(top.text(), "4");
}

// The last line holding "error:" wins, even with plain lines after it; the bare word "error" does
// not count. Failing that, the last non-empty line is returned.
TEST(BenchHelpers, LastErrorLine) {
  test::TempTree tree;
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"start\nfatal error: no card\nplain\n\n", "fatal error: no card"},
      {"one\ntwo\n\n", "two"},
      {"an error here\nlast\n", "last"},
      {"error:\nx\n", "error:"},
      {"", ""},
      {"a error: b\nerror: c\n", "error: c"},
  };
  for (const auto& c : cases) {
    tree.write("log", c.text);
    EXPECT_EQ(last_error_line(tree.path("log")), c.line) << c.text;
  }
  EXPECT_EQ(last_error_line(tree.path("absent")), "");
}

TEST(BenchHelpers, EngineFlagValueAndPlanArgs) {
  const std::vector<std::string> args{"--gpu-share", "0.5", "--kv", "int8", "--gpu-mode"};
  EXPECT_EQ(engine_flag_value(args, "--gpu-share", "1"), "0.5");
  EXPECT_EQ(engine_flag_value(args, "--gpu", "0,1"), "0,1");
  // A flag that ends the list has no value and gives an empty string, not the fallback.
  EXPECT_EQ(engine_flag_value(args, "--gpu-mode", "x"), "");
  // A plan keeps the GPU placement flags but drops others such as --kv int8.
  EXPECT_EQ(plan_args("0", {"--kv", "int8"}, "m.pack", {"--ppl-base", "b"}),
            (std::vector<std::string>{"--model", "m.pack", "--gpu", "0", "--ppl-base", "b"}));
  EXPECT_EQ(plan_args("0,1", {"--gpu-mode", "split", "--gpu-share", "0.3"}, "m", {}),
            (std::vector<std::string>{"--model", "m", "--gpu", "0,1", "--gpu-mode", "split", "--gpu-share",
                                      "0.3"}));
}

TEST(BenchHelpers, WriteFileReplacing) {
  test::TempTree tree;
  tree.write("f", "old");
  std::string error;
  ASSERT_TRUE(write_file_replacing(tree.path("f"), "new", error)) << error;
  EXPECT_EQ(test::slurp(tree.path("f")), "new");
  EXPECT_FALSE(std::filesystem::exists(tree.path("f.tmp")));
  // The target's folder is missing, so opening the temporary file fails, and the message names
  // that .tmp path.
  EXPECT_FALSE(write_file_replacing(tree.path("no/dir/f"), "x", error));
  EXPECT_EQ(error, tree.path("no/dir/f") + ".tmp: cannot open for writing");
}

}  // namespace
}  // namespace trevik::tools::bench
