// The engine argument list, token counts, the plan reader and the community refusal.
#include "tools/bench/engine_args.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

using Args = std::vector<std::string>;

TEST(EngineArgs, Merging) {
  struct Case {
    Args list, extra, want;
  };
  const Case cases[] = {
      // A value replaces the flag's value in place.
      {{"--model", "m", "--max-context", "4096", "--kv", "int8"},
       {"--max-context", "8192"},
       {"--model", "m", "--max-context", "8192", "--kv", "int8"}},
      // A repeatable flag is added again.
      {{"--image", "a.png"},
       {"--image", "b.png", "--image", "c.png"},
       {"--image", "a.png", "--image", "b.png", "--image", "c.png"}},
      {{"--exp", "a=1"}, {"--exp", "b=2"}, {"--exp", "a=1", "--exp", "b=2"}},
      // A switch is added once.
      {{"--stats"}, {"--stats", "--stats"}, {"--stats"}},
      {{}, {"--greedy", "--greedy"}, {"--greedy"}},
      // A negative number is a value; a flag at the end is a switch.
      {{"--adapt-decay", "0.5"}, {"--adapt-decay", "-1", "--vision"}, {"--adapt-decay", "-1", "--vision"}},
      // A flag followed by another flag is a switch.
      {{}, {"--no-pool", "--kv", "fp8"}, {"--no-pool", "--kv", "fp8"}},
      // A word without a flag is appended as it is; "-" alone is a value.
      {{"--a"}, {"loose", "--spec", "-"}, {"--a", "loose", "--spec", "-"}},
      // A flag at the end of the list has no value to replace: flag and value are appended.
      {{"--spec"}, {"--spec", "5"}, {"--spec", "--spec", "5"}},
  };
  for (const Case& c : cases) {
    Args list = c.list;
    merge_engine_args(list, c.extra);
    EXPECT_EQ(list, c.want);
  }
}

TEST(EngineArgs, FlagQueries) {
  Args a{"--model", "m", "--gpu", "0,1", "--spec"};
  EXPECT_EQ(flag_value(a, "--gpu"), "0,1");
  EXPECT_EQ(flag_value(a, "--spec"), "");
  EXPECT_EQ(flag_value(a, "--kv"), "");
  EXPECT_TRUE(has_arg(a, "--spec"));
  EXPECT_FALSE(has_arg(a, "--sp"));
  set_flag_value(a, "--gpu", "0");
  set_flag_value(a, "--spec", "7");
  EXPECT_EQ(a, (Args{"--model", "m", "--gpu", "0", "--spec", "--spec", "7"}));
  EXPECT_TRUE(all_digits("0123"));
  EXPECT_FALSE(all_digits(""));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_EQ(split_nonempty(",a,,b,", ','), (Args{"a", "b"}));
  EXPECT_TRUE(split_nonempty("", ',').empty());
}

TEST(EngineArgs, TokenCounts) {
  struct Case {
    const char* text;
    bool ok;
    int64_t count;
  };
  const Case cases[] = {
      {"16384", true, 16384},
      {"32k", true, 32768},
      {"32K", true, 32768},
      {"33k", true, 32768},
      {"64k", true, 65536},
      {"66k", true, 65536},
      {"65k", true, 66560},
      {"128k", true, 131072},
      {"131k", true, 131072},
      {"262k", true, 262144},
      {"4k", true, 4096},
      {"1.5k", true, 1536},
      {"0", false, 0},
      {"0k", false, 0},
      {"12x", false, 0},
      {"k", false, 0},
      {"", false, 0},
      {"-5", false, 0},
      {"-1k", false, 0},
      {"1e30k", false, 0},
      {"infk", false, 0},
      {"nank", false, 0},
      {"1 k", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1234567890123456789012345", false, 0},
      {"9007199254740992k", false, 0},
      {"1e3k", true, 1024000},
  };
  for (const Case& c : cases) {
    int64_t count = -7;
    EXPECT_EQ(parse_token_count(c.text, count), c.ok) << c.text;
    EXPECT_EQ(count, c.ok ? c.count : -7) << c.text;
  }
}

TEST(EngineArgs, PlanValue) {
  const std::string plan =
      R"({"arch":"qwen4exp","model":"tiny","lossy":"--a,--b","spec":0,"quality_window":"1","open":"x)";
  EXPECT_EQ(plan_value(plan, "arch"), "qwen4exp");
  EXPECT_EQ(plan_value(plan, "model"), "tiny");
  EXPECT_EQ(plan_value(plan, "spec"), "");  // a number is not read
  EXPECT_EQ(plan_value(plan, "quality_window"), "1");
  EXPECT_EQ(plan_value(plan, "missing"), "");
  EXPECT_EQ(plan_value(plan, "open"), "");  // no closing quote
  EXPECT_EQ(plan_value("", "arch"), "");
}

TEST(EngineArgs, CommunityRefusal) {
  EXPECT_EQ(community_refusal({}, R"({"lossy":""})"),
            "--community runs the fixed preset: an engine flag would make the row incomparable");
  EXPECT_EQ(community_refusal({"--kv", "fp8"}, "{}"),
            "--community runs the fixed preset: --kv would make the row incomparable");
  EXPECT_EQ(community_refusal({"--kv"}, R"({"lossy":"--route-prior"})"),
            "--community runs the model as it is: --route-prior is a lossy flag");
  EXPECT_EQ(community_refusal({}, R"({"lossy":"--route-prior,,--relaxed-drafting"})"),
            "--community runs the model as it is: --route-prior, --relaxed-drafting are lossy flags");
}

TEST(EngineArgs, EngineBesideTheTool) {
  test::TempTree tree;
  tree.write("bin/trevik-probe", "");
  EXPECT_EQ(engine_path(tree.path("bin/trevik-probe"), "/fallback"), "/fallback");
  tree.write("bin/trevik", "");
  EXPECT_EQ(engine_path(tree.path("bin/trevik-probe"), "/fallback"), tree.path("bin/trevik"));
  // The extension of this program's name goes with it; a leading dot starts no extension.
  tree.write("win/trevik-probe.exe", "");
  EXPECT_EQ(engine_path(tree.path("win/trevik-probe.exe"), "/fb"), "/fb");
  tree.write("win/trevik.exe", "");
  EXPECT_EQ(engine_path(tree.path("win/trevik-probe.exe"), "/fb"), tree.path("win/trevik.exe"));
  tree.write("dot/.hidden", "");
  tree.write("dot/trevik", "");
  EXPECT_EQ(engine_path(tree.path("dot/.hidden"), "/fb"), tree.path("dot/trevik"));
  EXPECT_EQ(engine_path("", "/fb"), "/fb");
}

}  // namespace
}  // namespace trevik::tools::bench
