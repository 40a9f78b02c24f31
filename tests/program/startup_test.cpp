/*
 * Tests the steps between parsed options and a loaded model: finding a token id in a vocabulary,
 * checking that expert profile files are there, registering the built-in adapters and filling the
 * load request. The vocabulary tests parse inline JSON through one helper, and the profile test
 * builds its files in a temporary tree. The adapter test depends on a registry that keeps its
 * entries between calls, so it registers twice and compares pointers.
 */
#include "program/startup.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"
#include "model/model_adapter.h"
#include "program/startup_generic.h"

namespace trevik::program {
namespace {

pack::JsonValue vocab_of(const std::string& json) {
  pack::JsonValue v;
  std::string error;
  EXPECT_TRUE(pack::parse_json(json.data(), json.size(), v, error)) << error;
  return v;
}

TEST(LookupTokenId, ExactAndAbsent) {
  const pack::JsonValue vocab = vocab_of(R"({"<|im_end|>": 7, "a": 1, "b": "x"})");
  EXPECT_EQ(lookup_token_id(vocab, "<|im_end|>"), 7);
  EXPECT_EQ(lookup_token_id(vocab, "a"), 1);
  EXPECT_EQ(lookup_token_id(vocab, "c"), -1);
  // The key is there but its value is a string, so it gives the same -1 as an absent key.
  EXPECT_EQ(lookup_token_id(vocab, "b"), -1);
}

TEST(LookupTokenId, PatternTakesTheSmallestKeyInByteOrder) {
  // The file lists the larger key first; byte order decides.
  const pack::JsonValue vocab =
      vocab_of(R"({"<tok_b|end>": 20, "<tok_a|end>": 10, "<tok_0|end>": 5, "<tok_z>": 3})");
  EXPECT_EQ(lookup_token_id(vocab, "<tok_*|end>"), 5);
  EXPECT_EQ(lookup_token_id(vocab, "<tok_a*>"), 10);
  // All four keys match. The id plays no part in the choice: <tok_z> has the lower id 3, but '0'
  // sorts before 'a', 'b' and 'z', so 5 wins.
  EXPECT_EQ(lookup_token_id(vocab, "<tok_*>"), 5);
  EXPECT_EQ(lookup_token_id(vocab, "<tok_*q>"), -1);
  // Prefix and suffix may not overlap inside a short key.
  const pack::JsonValue small = vocab_of(R"({"ab": 1, "aba": 2})");
  // "aba" starts with ab and ends with ba, but both would need the same b; the pattern takes at
  // least four characters. Below, ab*a fits it with an empty middle.
  EXPECT_EQ(lookup_token_id(small, "ab*ba"), -1);
  EXPECT_EQ(lookup_token_id(small, "ab*a"), 2);
}

TEST(CheckProfileFiles, MissingEmptyOrFolder) {
  test::TempTree tree;
  tree.write("p/a.prof", "x");
  tree.write("p/empty.prof", "");
  tree.mkdir("p/dir.prof");
  EXPECT_EQ(check_profile_files(tree.path("p"), {"a.prof"}), "");
  for (const char* name : {"missing.prof", "empty.prof", "dir.prof"}) {
    const std::string message = check_profile_files(tree.path("p"), {"a.prof", name});
    EXPECT_EQ(message,
              "expert profile " + tree.path("p") + "/" + name +
                  " is missing: data/ must sit next to bin/ (the engine reads data/profiles from the "
                  "directory above its own executable), so run the binary from its install folder, or "
                  "pass --expert-profile");
  }
  // With an empty folder the message names the bare file, with no slash in front.
  EXPECT_EQ(check_profile_files("", {"nowhere.prof"}).rfind("expert profile nowhere.prof is missing", 0), 0u);
}

TEST(RegisterBuiltinAdapters, NineArchitecturesInElevenNamesAndTheFirstStays) {
  register_builtin_adapters();
  model::ModelAdapter* first = model::find_adapter("qwen4exp");
  // Without this stop, a null here would let the pointer comparison below pass on two nulls.
  ASSERT_NE(first, nullptr);
  register_builtin_adapters();
  EXPECT_EQ(model::find_adapter("qwen4exp"), first);
  for (const char* name : {"qwen4exp", "deepseek41", "qwen35", "qwen35moe", "hy4flash", "hy_v4_flash",
                           "inkling2", "ernie55", "gemma4", "glm5next", "glm5-next"}) {
    const model::ModelAdapter* a = model::find_adapter(name);
    ASSERT_NE(a, nullptr) << name;
  }
  EXPECT_STREQ(model::find_adapter("qwen35")->name(), "qwen35");
  EXPECT_STREQ(model::find_adapter("qwen35moe")->name(), "qwen35moe");
  EXPECT_STREQ(model::find_adapter("hy_v4_flash")->name(), "hy4flash");
  EXPECT_STREQ(model::find_adapter("glm5-next")->name(), "glm5next");
}

TEST(LoadRequest, FilledFromTheOptions) {
  CommonOptions o;
  o.model_files = {"/m.trevik"};
  o.slots = 0;
  // The value is set but its given flag is not, so 900 must not reach the request.
  o.vram_reserve_mib = 900;
  o.spec = 4;
  o.spec_oracle = "oracle.ids";
  o.no_prompt_skip = true;
  o.kv_pool = false;
  o.rope.type = "yarn";
  o.rope.yarn_beta_fast = 16;
  o.route.tail_skip = -1;
  o.pool_affinity = 1;
  o.pool_affinity_given = true;
  model::LoadRequest r = make_load_request(o, "/root/data/profiles", "/p.prof");
  EXPECT_EQ(r.files, std::vector<std::string>{"/m.trevik"});
  EXPECT_EQ(r.slots, 1);
  EXPECT_EQ(r.vram_reserve_mib, 0);  // not given
  EXPECT_FALSE(r.vram_reserve_set);
  EXPECT_FALSE(r.use_drafter);  // an oracle drafts instead
  EXPECT_FALSE(r.prompt_skip);
  EXPECT_EQ(r.kv_pool, 0);
  EXPECT_EQ(r.rope_scaling, "yarn");
  EXPECT_EQ(r.yarn_beta_fast, 16);
  EXPECT_EQ(r.yarn_ext_factor, -1.0);
  EXPECT_EQ(r.route_tail_skip, -1);
  EXPECT_EQ(r.pool_affinity, 1);
  EXPECT_TRUE(r.pool_affinity_set);
  EXPECT_EQ(r.profile_dir, "/root/data/profiles");
  EXPECT_EQ(r.expert_profile, "/p.prof");
  EXPECT_FALSE(r.serve);

  // The same options object is reused with a few fields changed: 900 now passes through, and the
  // drafter returns once the oracle path is cleared.
  o.vram_reserve_given = true;
  o.serve = true;
  o.spec_oracle.clear();
  o.slots = 3;
  r = make_load_request(o, "", "");
  EXPECT_EQ(r.vram_reserve_mib, 900);
  EXPECT_TRUE(r.use_drafter);
  EXPECT_EQ(r.slots, 3);
  EXPECT_TRUE(r.serve);
}

}  // namespace
}  // namespace trevik::program
