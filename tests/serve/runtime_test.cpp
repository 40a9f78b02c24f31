// The serve runtime in-process: start-up against the slots, the text-prompt
// store, the re-tokenized prefix match and the held-prompt matches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/serve_family.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {
namespace {

using test::ServeFamilyConfig;
using test::ServeModel;
using test::ServePool;
using test::ServeSession;

class RuntimeFixture : public testing::Test {
 protected:
  CommonOptions options;
  std::string error;
  ServeFamilyConfig config;
  std::unique_ptr<ServeModel> model;
  std::unique_ptr<SessionRuntime> runtime;

  // A runtime over `sessions` sessions for `slots` settled slots.
  void make(int32_t slots, int32_t sessions) {
    options.slots = slots;
    options.end_ids = {259};
    model = std::make_unique<ServeModel>(config);
    auto pool = std::make_shared<ServePool>();
    pool->capacity = 1024;
    model::SessionList list;
    for (int32_t i = 0; i < sessions; ++i) list.push_back(std::make_unique<ServeSession>(config, pool));
    runtime = std::make_unique<SessionRuntime>(options, nullptr, error, model.get(), std::move(list));
  }

  void load_tokenizer() {
    const std::string vocab = test::serve_vocab_json();
    const std::string merges = "a b\n";
    const std::string types = test::serve_token_types();
    std::string reason;
    runtime->tokenizer.set_pre_tokenizer({"whole", grammar::pretokenize_whole, false, false});
    ASSERT_TRUE(runtime->tokenizer.load(vocab.data(), vocab.size(), merges.data(), merges.size(),
                                        types.data(), types.size(), reason))
        << reason;
    runtime->tokenizer_error.clear();
  }

  // Runs one request line and returns what it wrote on stdout.
  std::string request(const std::string& line) {
    runtime->line = line;
    testing::internal::CaptureStdout();
    runtime->run_request();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(RuntimeFixture, SessionsMustMatchTheSlots) {
  make(0, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime->startup(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trevik serve: error: the model has 2 sessions for 1 slots\n");
  make(3, 3);
  EXPECT_EQ(runtime->startup(), 0);
  EXPECT_EQ(runtime->slots.size(), 3u);
  make(0, 1);
  EXPECT_EQ(runtime->startup(), 0);
  EXPECT_TRUE(runtime->slots.empty());
}

TEST_F(RuntimeFixture, TextPromptStoreKeeps256) {
  make(0, 1);
  for (int i = 0; i < 257; ++i) runtime->store_text_prompt({i % 7 + 1});
  EXPECT_EQ(runtime->text_prompts.size(), 256u);
  EXPECT_EQ(runtime->text_prompts.begin()->first, 2u);
  EXPECT_EQ(request("GEN 1 @1"), "ERR bad request: the tokenized prompt is gone\n");
  EXPECT_EQ(request("GEN 1 @2").rfind("PT 1 1\nRESUME 0\n", 0), 0u);
}

// A request for a text prompt removes it and every older one.
TEST_F(RuntimeFixture, TextPromptLookupRemovesOlderOnes) {
  make(0, 1);
  for (int i = 0; i < 7; ++i) runtime->store_text_prompt({5});
  runtime->text_prompts.erase(1);
  EXPECT_EQ(request("GEN 1 @5").rfind("PT 1 1\nRESUME 0\n", 0), 0u);
  EXPECT_EQ(runtime->text_prompts.size(), 2u);
  EXPECT_EQ(runtime->text_prompts.begin()->first, 6u);
  EXPECT_EQ(request("GEN 1 @5"), "ERR bad request: the tokenized prompt is gone\n");
}

// STOP and the end of input make a running request yield; every parse clears STOP.
TEST_F(RuntimeFixture, StopIsClearedByTheNextRequest) {
  make(0, 1);
  EXPECT_FALSE(runtime->should_yield());
  runtime->stop_flag.store(true);
  EXPECT_TRUE(runtime->should_yield());
  EXPECT_EQ(request("GEN 1 1").rfind("RESUME 0\n", 0), 0u);
  EXPECT_FALSE(runtime->should_yield());
  runtime->input_closed.store(true);
  EXPECT_TRUE(runtime->should_yield());
}

TEST_F(RuntimeFixture, HeldPromptExtraIdsSetReply) {
  make(0, 1);
  const uint64_t n = runtime->hold_prompt({7, 8, 9}, false);
  const std::string number = std::to_string(n);
  const std::string line = std::string("GEN 1 #") + number;
  struct Case {
    std::string line;
    int64_t reply;
    int64_t length;
  } cases[] = {{line, -1, 3}, {line + "+4,5", 3, 5}, {std::string("GEN 1 reply=1 #") + number + "+4", 1, 4}};
  for (const Case& c : cases) {
    runtime->line = c.line;
    class Probe : public SessionRequest {
     public:
      using SessionRequest::SessionRequest;
    };
    Probe probe(runtime.get());
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe.parse(), Flow::next) << c.line;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.reply, c.reply) << c.line;
    EXPECT_EQ(probe.prompt_len, c.length) << c.line;
  }
}

// 97 "a", 98 "b", 99 "c", 120 "x", 256 "ab", 257 and 258 special tokens.
TEST_F(RuntimeFixture, RetokenizedPrefixMatch) {
  make(0, 1);
  load_tokenizer();
  const grammar::Tokenizer* v = &runtime->tokenizer;
  struct Case {
    std::vector<int32_t> prompt, stored;
    bool text;
    PrefixMatch want;
  } cases[] = {
      {{1, 2}, {}, true, {0, 0, false}},
      {{}, {1}, true, {0, 0, false}},
      {{1, 2, 3}, {1, 2}, true, {2, 2, true}},
      {{1, 2}, {1, 2}, true, {0, 0, false}},
      {{120, 256, 99}, {120, 97, 98}, true, {3, 2, false}},
      {{120, 256, 99}, {120, 97, 98}, false, {0, 0, false}},
      {{120, 97, 98, 99}, {120, 256}, true, {2, 3, false}},
      {{256, 99}, {97, 98}, true, {0, 0, false}},                // nothing in common
      {{120, 256}, {120, 97, 98}, true, {0, 0, false}},          // nothing left to read
      {{120, 256, 5}, {120, 97, 257, 98}, true, {0, 0, false}},  // "ab" overruns "a"
      {{120, 97, 257, 98, 5}, {120, 97, 257, 98}, true, {4, 4, true}},
      {{120, 97, 98, 257, 256, 5}, {120, 256, 257, 97, 98}, true, {5, 5, false}},
      {{120, 97, 257, 256, 5}, {120, 256, 257, 97, 98}, true, {0, 0, false}},
      {{120, 258, 97, 1}, {120, 257, 97}, true, {0, 0, false}},  // special tokens differ
      {{120, 98, 97, 1}, {120, 256}, true, {0, 0, false}},       // other bytes
  };
  for (const Case& c : cases) {
    const PrefixMatch m = retokenized_prefix_match(c.prompt, c.stored, c.text ? v : nullptr);
    EXPECT_EQ(m.stored, c.want.stored)
        << testing::PrintToString(c.prompt) << " / " << testing::PrintToString(c.stored);
    EXPECT_EQ(m.position, c.want.position) << testing::PrintToString(c.prompt);
    EXPECT_EQ(m.exact, c.want.exact) << testing::PrintToString(c.prompt);
  }
}

core::ConversationCheckpoint checkpoint_of(std::vector<uint32_t> tokens) {
  core::ConversationCheckpoint c;
  c.tokens = std::move(tokens);
  return c;
}

TEST_F(RuntimeFixture, HeldPromptMatches) {
  make(4, 4);
  ASSERT_EQ(runtime->startup(), 0);
  load_tokenizer();
  // Slot 0 is the live conversation; slot 1 keeps its own; slot 2 runs; slot 3 keeps nothing.
  runtime->live_valid = true;
  runtime->live_ids = {120, 1, 2, 3, 4};
  runtime->live_checkpoints = {checkpoint_of({120, 1})};
  runtime->slots[1].keeps_conversation = true;
  runtime->slots[1].ids = {120, 256, 9};
  runtime->slots[2].running = true;
  runtime->slots[2].keeps_conversation = true;
  runtime->slots[2].ids = {120, 1, 2, 3, 4};
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  // Equal to slot 0's ids: h - 1. Slot 1: "x" then "a" "b" carry the bytes of "x" "ab".
  EXPECT_EQ(runtime->held_prompt_matches({120, 1, 2, 3, 4}, false), (Pairs{{4, 5}, {0, 3}, {0, 0}, {0, 0}}));
  // Diverges after 3 tokens: only the checkpoint of 2 tokens counts.
  EXPECT_EQ(runtime->held_prompt_matches({120, 1, 2, 7, 7}, false), (Pairs{{2, 5}, {0, 3}, {0, 0}, {0, 0}}));
  // Slot 1 by the text route: the stored "x" "ab" tab is read as "x" "a" "b" tab.
  EXPECT_EQ(runtime->held_prompt_matches({120, 97, 98, 9, 5}, false),
            (Pairs{{0, 5}, {3, 3}, {0, 0}, {0, 0}}));
  // An image prompt takes no text route.
  EXPECT_EQ(runtime->held_prompt_matches({120, 97, 98, 9, 5}, true), (Pairs{{0, 5}, {0, 3}, {0, 0}, {0, 0}}));
  // Shorter than the cache: h - 1.
  EXPECT_EQ(runtime->held_prompt_matches({120, 1, 2}, false), (Pairs{{2, 5}, {0, 3}, {0, 0}, {0, 0}}));
}

// The INFO lines of a runtime without tokenizer tables, end ids or slots,
// with two lossy options on.
TEST_F(RuntimeFixture, InfoLinesWithLossyOptions) {
  options.stall_seconds = 0;
  options.lossy_flags = {{"kv-q4", "keys and values in 4 bits"}, {"route-skip", "skips the last experts"}};
  make(0, 1);
  runtime->end_ids.clear();
  runtime->tokenizer_error = "no tables";
  testing::internal::CaptureStdout();
  EXPECT_EQ(runtime->print_info_lines(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string head =
      "INFO logit_bias=260 context=8192 spec=0 mtp_max=0 lookup=0 engine=0.7.1\nINFO eos_ids=\nINFO commit=";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_EQ(out.find("text_prompt"), std::string::npos);
  EXPECT_NE(out.find("\nINFO lossy=kv-q4,route-skip\n"), std::string::npos) << out;
}

TEST(L3Text, Groups) {
  EXPECT_EQ(l3_text({}), "");
  EXPECT_EQ(l3_text({{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23},
                     {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}}),
            "0-7,16-23;8-15,24-31");
  EXPECT_EQ(l3_text({{0, 2, 3, 5}}), "0,2-3,5");
  EXPECT_EQ(l3_text({{4}}), "4");
}

}  // namespace
}  // namespace trevik::program::serve
