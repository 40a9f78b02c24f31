#include "program/grammar/grammar_slot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "grammar_test_util.h"
#include "program/grammar/markup.h"

namespace trevik::program::grammar {
namespace {

enum Id : std::int32_t {
  kEos = 0,
  kThinkOpen = 1,
  kThinkClose = 2,
  kMsgStart = 3,
  kAnswer = 4,
  kA = 5,
  kB = 6,
  kAB = 7,
  kOpen = 8,
  kClose = 9,
  kQuote = 10,
  kX = 11,
  kTool = 12,
  kABC = 13,
  kC = 14,
  kHello = 15,
  kSpace = 16,
  kCount = 17,
};

std::shared_ptr<const Vocab> slot_vocab(std::vector<std::int32_t> specials) {
  std::vector<std::string> texts = {"",  "",  "",  "",           "",    "a",   "b",     "ab", "{",
                                    "}", "\"", "x", "get_weather", "abc", "c", "hello", " "};
  return std::make_shared<const Vocab>(std::move(texts), std::move(specials));
}

VocabLoad think_model() {
  VocabLoad v;
  v.vocab = slot_vocab({kEos});
  v.think_open = kThinkOpen;
  v.think_close = kThinkClose;
  return v;
}

VocabLoad message_model() {
  VocabLoad v;
  v.vocab = slot_vocab({kEos, kThinkClose});
  v.think_open = kThinkOpen;
  v.think_close = kThinkClose;
  v.message_start = kMsgStart;
  v.answer_start = kAnswer;
  return v;
}

std::string gbnf(const std::string& rules, const std::string& extra = "") {
  std::string escaped;
  for (const char c : rules) {
    if (c == '"') {
      escaped += "\\\"";
    } else if (c == ' ') {
      escaped += "\\u0020";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped.push_back(c);
    }
  }
  return "{\"kind\":\"gbnf\",\"bnf\":\"" + escaped + "\"" + extra + "}";
}

void setup_ok(SlotGrammar& s, const std::string& object, std::vector<std::int64_t> prompt) {
  std::string error;
  ASSERT_TRUE(s.setup(object, prompt.data(), prompt.size(), error)) << error;
}

std::vector<std::int32_t> allowed(SlotGrammar& s) {
  std::vector<float> row;
  s.build_mask({}, false, row);
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] > -std::numeric_limits<float>::infinity()) out.push_back(static_cast<std::int32_t>(i));
  }
  return out;
}

using Ids = std::vector<std::int32_t>;

TEST(SlotGrammarThink, ThinkSectionIsFreeText) {
  SlotGrammar s(think_model());
  setup_ok(s, gbnf("root ::= \"ab\""), {kHello, kThinkOpen});
  ASSERT_TRUE(s.on());
  EXPECT_TRUE(s.matcher().in_think);
  EXPECT_TRUE(s.accept(s.matcher(), kX));
  EXPECT_TRUE(s.accept(s.matcher(), kHello));
  EXPECT_TRUE(s.accept(s.matcher(), kThinkClose));
  EXPECT_FALSE(s.matcher().in_think);
  EXPECT_FALSE(s.accept(s.matcher(), kX));
  EXPECT_FALSE(s.accept(s.matcher(), kEos));  // the grammar cannot end yet
  EXPECT_TRUE(s.accept(s.matcher(), kAB));
  EXPECT_TRUE(s.accept(s.matcher(), kEos));

  // "think": false on the same prompt: the reply does not start in a section.
  SlotGrammar t(think_model());
  setup_ok(t, gbnf("root ::= \"ab\"", ",\"think\":false"), {kHello, kThinkOpen});
  EXPECT_FALSE(t.matcher().in_think);
  EXPECT_FALSE(t.accept(t.matcher(), kThinkOpen));
  // A think_close in the prompt ends the look-back.
  SlotGrammar u(think_model());
  setup_ok(u, gbnf("root ::= \"ab\""), {kThinkOpen, kX, kThinkClose, kHello});
  EXPECT_FALSE(u.matcher().in_think);
}

TEST(SlotGrammarThink, TextKindRules) {
  SlotGrammar off(think_model());
  setup_ok(off, "{\"kind\":\"text\"}", {kHello});
  EXPECT_FALSE(off.on());  // nothing to check

  SlotGrammar s(think_model());
  setup_ok(s, "{\"kind\":\"text\",\"think\":false}", {kHello});
  ASSERT_TRUE(s.on());
  EXPECT_FALSE(s.has_grammar());
  EXPECT_FALSE(s.accept(s.matcher(), kThinkOpen));
  EXPECT_TRUE(s.accept(s.matcher(), kHello));
  const Ids a = allowed(s);
  EXPECT_EQ(a.size(), static_cast<std::size_t>(kCount) - 1);
  EXPECT_EQ(std::count(a.begin(), a.end(), kThinkOpen), 0);
  const Ids draft = {kHello, kX, kThinkOpen, kA};
  EXPECT_EQ(s.no_think_prefix(draft.data(), 4), 2);
}

TEST(SlotGrammarThink, NoThinkAfterMessageStartWithCallsOff) {
  SlotGrammar s(message_model());
  setup_ok(s, "{\"kind\":\"text\",\"think\":false,\"calls\":false}", {kHello, kMsgStart});
  ASSERT_TRUE(s.on());
  EXPECT_TRUE(s.matcher().after_message_start);
  EXPECT_EQ(allowed(s), (Ids{kAnswer}));
  SlotMatcher copy = s.matcher();
  EXPECT_FALSE(s.accept(copy, kA));
  EXPECT_TRUE(s.accept(copy, kAnswer));
  EXPECT_TRUE(s.accept(copy, kA));
  // With calls allowed and tool names, a tool name may follow the marker.
  SlotGrammar t(message_model());
  setup_ok(t, "{\"kind\":\"text\",\"think\":false}", {kMsgStart});
  SlotMatcher c2 = t.matcher();
  EXPECT_TRUE(t.accept(c2, kA));  // no tool names: any token may start a call
}

TEST(SlotGrammarMessages, PhaseTable) {
  SlotGrammar s(message_model());
  setup_ok(s, gbnf("root ::= \"ab\""), {kHello, kMsgStart});
  SlotMatcher& m = s.matcher();
  ASSERT_TRUE(m.message_mode);
  EXPECT_EQ(m.phase, 2u);
  EXPECT_EQ(allowed(s), (Ids{kThinkOpen, kAnswer, kA, kAB}));
  EXPECT_FALSE(s.accept(m, kMsgStart));
  ASSERT_TRUE(s.accept(m, kThinkOpen));
  EXPECT_TRUE(m.in_think);
  // In a think section: free text, no end-of-turn, think_close and a new
  // message allowed.
  Ids in_think = allowed(s);
  EXPECT_EQ(std::count(in_think.begin(), in_think.end(), kEos), 0);
  EXPECT_EQ(std::count(in_think.begin(), in_think.end(), kThinkClose), 1);
  EXPECT_TRUE(s.accept(m, kX));
  EXPECT_FALSE(s.accept(m, kEos));
  ASSERT_TRUE(s.accept(m, kThinkClose));
  EXPECT_EQ(m.phase, 1u);
  EXPECT_EQ(allowed(s), (Ids{kMsgStart}));
  EXPECT_FALSE(s.accept(m, kA));
  ASSERT_TRUE(s.accept(m, kMsgStart));
  EXPECT_EQ(m.phase, 2u);
  ASSERT_TRUE(s.accept(m, kAnswer));
  EXPECT_EQ(m.phase, 0u);
  EXPECT_EQ(allowed(s), (Ids{kA, kAB}));
  EXPECT_FALSE(s.accept(m, kThinkClose));  // the grammar cannot end yet
  ASSERT_TRUE(s.accept(m, kA));
  ASSERT_TRUE(s.accept(m, kB));
  EXPECT_EQ(allowed(s), (Ids{kEos, kThinkClose}));
  ASSERT_TRUE(s.accept(m, kThinkClose));
  EXPECT_EQ(m.phase, 3u);
  EXPECT_EQ(allowed(s), (Ids{kEos}));
  EXPECT_FALSE(s.accept(m, kA));
  EXPECT_TRUE(s.accept(m, kEos));
  EXPECT_EQ(m.phase, 3u);
}

TEST(SlotGrammarMessages, ThinkFalseKeepsMessageMode) {
  SlotGrammar s(message_model());
  std::string error;
  // A think-false request without triggers on a message model runs in message mode.
  setup_ok(s, gbnf("root ::= \"ab\"", ",\"think\":false"), {kMsgStart});
  EXPECT_TRUE(s.matcher().message_mode);
  EXPECT_FALSE(s.no_think());
  // Phase 2 with thinking forbidden: no think_open in the mask.
  const Ids a = allowed(s);
  EXPECT_EQ(std::count(a.begin(), a.end(), kThinkOpen), 0);
  EXPECT_FALSE(s.accept(s.matcher(), kThinkOpen) && s.matcher().in_think);
}

TEST(SlotGrammarMessages, TriggersTurnMessageModeOff) {
  ToolCallSyntax markup;
  markup.call_open = "{";
  markup.call_close = "}";
  markup.name_open = "\"";
  markup.name_close = "\"";
  markup.param_open = "<";
  markup.param_name_close_text = ">";
  markup.param_name_close_json = ">";
  markup.param_close = ">";
  markup.text_end = ">";
  markup.trigger_word = "{";
  std::string error;
  ASSERT_TRUE(set_tool_call_syntax(markup, error)) << error;
  SlotGrammar s(message_model());
  setup_ok(s, "{\"kind\":\"tools\",\"tools\":[{\"name\":\"get_weather\",\"parameters\":{\"properties\":{}}}]}",
           {kHello});
  set_tool_call_syntax(ToolCallSyntax{}, error);
  EXPECT_FALSE(s.matcher().message_mode);
  EXPECT_TRUE(s.matcher().grammar_state.waiting());
  // Free text until the trigger word, then the call.
  EXPECT_TRUE(s.accept(s.matcher(), kHello));
  EXPECT_TRUE(s.accept(s.matcher(), kOpen));
  EXPECT_TRUE(s.matcher().grammar_state.active());
  EXPECT_FALSE(s.accept(s.matcher(), kX));
  EXPECT_TRUE(s.accept(s.matcher(), kQuote));
  EXPECT_TRUE(s.accept(s.matcher(), kTool));
  EXPECT_TRUE(s.accept(s.matcher(), kQuote));
  EXPECT_TRUE(s.accept(s.matcher(), kClose));
  // Further calls may follow, so the grammar may end here but stays active.
  EXPECT_TRUE(s.matcher().grammar_state.can_end());
  EXPECT_TRUE(s.accept(s.matcher(), kEos));
}

// The argument-object markup of a message model, with its vocabulary as a pack gives it: control
// tokens keep their texts only where the markup holds them (the text and thinking openers keep
// none), the end-of-sampling token is the end id.
class MessageMarkupCalls : public ::testing::Test {
 protected:
  enum Tok : std::int32_t {
    kEnd = 0,       // <|content_model_end_sampling|>
    kModel = 1,     // <|message_model|>
    kInvoke = 2,    // <|content_invoke_tool_json|>
    kClose = 3,     // <|end_message|>
    kText = 4,      // <|content_text|>
    kThinking = 5,  // <|content_thinking|>
    kGet = 6,
    kWeather,
    kBrace,
    kUnbrace,
    kQuote,
    kColon,
    kComma,
    kName,
    kArgs,
    kCity,
    kOslo,
    kHi,
    kCount
  };
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(set_tool_call_syntax(testing::object_markup(), error)) << error;
    ReasoningTags tags;
    tags.think_open = "<|content_thinking|>";
    tags.think_close = "<|end_message|>";
    tags.message_start = "<|message_model|>";
    tags.answer_start = "<|content_text|>";
    set_think_tags(tags);
    const std::string vocab =
        "{\"<|content_model_end_sampling|>\":0,\"<|message_model|>\":1,\"<|content_invoke_tool_json|>\":2,"
        "\"<|end_message|>\":3,\"<|content_text|>\":4,\"<|content_thinking|>\":5,\"get\":6,\"_weather\":7,"
        "\"{\":8,\"}\":9,\"\\\"\":10,\":\":11,\",\":12,\"name\":13,\"args\":14,\"city\":15,\"Oslo\":16,"
        "\"Hi\":17}";
    ASSERT_TRUE(load_vocab(vocab, "[3,3,3,3,3,3,1,1,1,1,1,1,1,1,1,1,1,1]", kCount, {kEnd}, load_, error))
        << error;
  }
  void TearDown() override {
    std::string error;
    set_tool_call_syntax(ToolCallSyntax{}, error);
    set_think_tags(ReasoningTags{});
  }
  VocabLoad load_;
};

// The trigger sees the marker's text and the next token's in the pending text: the grammar's own
// call (the tool's name right after the marker) starts the grammar there and is checked to its
// end; a text or thinking message, whose opener has no text, stays free; text after the marker
// that no call begins is refused.
TEST_F(MessageMarkupCalls, TheMarkersPatternStartsTheGrammarsOwnCalls) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    int refused;   // the first refused index, -1 for none
    bool checked;  // the grammar was active after the marker's next token
  };
  const std::vector<std::int64_t> call = {kModel, kGet,   kWeather, kInvoke,  kBrace, kQuote, kName,  kQuote,
                                          kColon, kQuote, kGet,     kWeather, kQuote, kComma, kQuote, kArgs,
                                          kQuote, kColon, kBrace,   kQuote,   kCity,  kQuote, kColon, kQuote,
                                          kOslo,  kQuote, kUnbrace, kUnbrace, kClose, kEnd};
  std::vector<std::int64_t> other_tool = call;
  other_tool[10] = kOslo;  // the JSON object names another tool
  const Case cases[] = {
      {"the grammar's own call", call, -1, true},
      {"a call naming another tool in its object", other_tool, 10, true},
      {"a text message", {kModel, kText, kHi, kClose, kEnd}, -1, false},
      {"a thinking message, then a text message",
       {kModel, kThinking, kHi, kClose, kModel, kText, kHi, kClose, kEnd},
       -1,
       false},
      {"text after the marker that no call begins", {kModel, kHi}, 1, false},
  };
  const std::string tools =
      "{\"kind\":\"tools\",\"tools\":[{\"name\":\"get_weather\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"city\":{\"type\":\"string\"}},\"required\":[\"city\"]}}]}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlotGrammar s(load_);
    setup_ok(s, tools, {kHi});
    ASSERT_TRUE(s.on());
    ASSERT_FALSE(s.matcher().message_mode);
    ASSERT_TRUE(s.matcher().grammar_state.waiting());
    ASSERT_TRUE(s.accept(s.matcher(), c.ids[0]));
    EXPECT_TRUE(s.matcher().grammar_state.waiting()) << "the marker alone starts nothing";
    const int refused = s.accept_tokens(c.ids.data(), static_cast<std::int32_t>(c.ids.size()), 1, true);
    EXPECT_EQ(refused, c.refused);
    if (c.refused != 1) {
      // Replayed to just past the marker's next token: whether the grammar started there.
      SlotGrammar t(load_);
      setup_ok(t, tools, {kHi});
      ASSERT_EQ(t.accept_tokens(c.ids.data(), 2, 0, false), -1);
      EXPECT_EQ(t.matcher().grammar_state.active(), c.checked);
    }
  }
}

TEST(SlotGrammarDrafts, VettingAndForcedTokens) {
  SlotGrammar s(think_model());
  setup_ok(s, gbnf("root ::= \"abc\" \"}\" \"x\"?"), {kHello});
  DraftVerdict v;
  Ids ids(8, -1);
  ids[0] = kA;
  ids[1] = kX;
  s.vet_draft(v, ids.data(), 2, 8, true, true, true, -1);
  EXPECT_EQ(v.accepted, 1);
  EXPECT_TRUE(v.refused);
  EXPECT_TRUE(v.forced_added);
  // After "a" the grammar forces "bc}"; no token "bc", so "b", "c", "}".
  EXPECT_EQ(v.total, 4);
  EXPECT_EQ(Ids(ids.begin(), ids.begin() + 4), (Ids{kA, kB, kC, kClose}));
  EXPECT_EQ(s.counters().drafts_pruned, 1);
  EXPECT_EQ(s.counters().forced_appended, 3);
  // Vetting works on a copy: the slot's matcher did not move.
  EXPECT_TRUE(s.accept(s.matcher(), kABC));

  // Count 0: only forced tokens, the longest vocabulary pieces first.
  SlotGrammar f(think_model());
  setup_ok(f, gbnf("root ::= \"abc\" \"}\" \"x\"?"), {kHello});
  Ids only(5, -1);
  f.vet_draft(v, only.data(), 0, 5, true, false, false, -1);
  EXPECT_EQ(v.total, 2);
  EXPECT_EQ(Ids(only.begin(), only.begin() + 2), (Ids{kABC, kClose}));
  // Not confident: nothing appended after an accepted prefix.
  Ids partial = {kA, kX, -1, -1};
  f.vet_draft(v, partial.data(), 2, 4, true, false, false, -1);
  EXPECT_EQ(v.total, 1);
  EXPECT_FALSE(v.forced_added);
  // confident_until bounds the accepted count after which forcing stops.
  f.vet_draft(v, partial.data(), 2, 4, true, true, false, 0);
  EXPECT_EQ(v.total, 1);

  // Forced text that no vocabulary token starts: nothing appended.
  SlotGrammar z(think_model());
  setup_ok(z, gbnf("root ::= \"zq\""), {kHello});
  Ids zi(4, -1);
  z.vet_draft(v, zi.data(), 0, 4, true, true, false, -1);
  EXPECT_EQ(v.total, 0);

  // A forced token element.
  SlotGrammar t(think_model());
  setup_ok(t, gbnf("root ::= <[12]> <[15]> \"}\""), {kHello});
  Ids ti(4, -1);
  t.vet_draft(v, ti.data(), 0, 4, true, true, false, -1);
  EXPECT_EQ(v.total, 3);
  EXPECT_EQ(ti, (Ids{kTool, kHello, kClose, -1}));
}

TEST(SlotGrammarDraw, RefusedTwiceFallsBackInIdOrder) {
  SlotGrammar s(think_model());
  setup_ok(s, gbnf("root ::= [abx] \"c\""), {kHello});
  int draws = 0;
  // A broken sampler that ignores the mask and always draws "hello".
  auto draw = [&](const std::vector<float>&, std::int32_t& t) {
    ++draws;
    t = kHello;
    return true;
  };
  auto logits = [&](std::vector<float>& l) {
    l.assign(kCount, 1.0f);
    return true;
  };
  std::int32_t token = -1;
  EXPECT_EQ(s.masked_draw({}, draw, logits, token), kDrawFallback);
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(token, kA);  // equal values: the smallest allowed id first
  EXPECT_EQ(s.counters().fallback_draws, 1);
  // Allowed tokens with non-finite logits only: the reply ends.
  auto bad_logits = [&](std::vector<float>& l) {
    l.assign(kCount, -std::numeric_limits<float>::infinity());
    return true;
  };
  EXPECT_EQ(s.masked_draw({}, draw, bad_logits, token), kDrawReplyEnds);
  EXPECT_FALSE(s.on());
}

TEST(SlotGrammarDraw, DrawOutcomes) {
  SlotGrammar s(think_model());
  setup_ok(s, gbnf("root ::= \"a\""), {kHello});
  std::int32_t token = -1;
  auto fail = [](const std::vector<float>&, std::int32_t&) { return false; };
  auto none = [](std::vector<float>&) { return false; };
  EXPECT_EQ(s.masked_draw({}, fail, none, token), kDrawFailed);
  // A sampler that honours the row: the bias is handed through for allowed tokens.
  std::vector<float> bias(kCount, 0.5f);
  auto honour = [](const std::vector<float>& row, std::int32_t& t) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (std::isfinite(row[i])) {
        EXPECT_EQ(row[i], 0.5f);
        t = static_cast<std::int32_t>(i);
        return true;
      }
    }
    return false;
  };
  EXPECT_EQ(s.masked_draw(bias, honour, none, token), kDrawAccepted);
  EXPECT_EQ(token, kA);
  // Complete, and end-of-turn ids allowed; with no special ids at all nothing is.
  VocabLoad bare = think_model();
  bare.vocab = slot_vocab({});
  SlotGrammar b(bare);
  setup_ok(b, gbnf("root ::= \"a\""), {kHello});
  ASSERT_TRUE(b.accept(b.matcher(), kA));
  EXPECT_EQ(b.masked_draw({}, honour, none, token), kDrawReplyEnds);
  EXPECT_FALSE(b.on());
  EXPECT_EQ(b.status_text(), "1 live stacks, complete, open");
}

TEST(SlotGrammarSetup, AcceptTokensAndErrors) {
  SlotGrammar s(think_model());
  setup_ok(s, gbnf("root ::= \"ab\" \"c\""), {kHello});
  const std::vector<std::int64_t> ids = {kA, kB, kX, kC};
  EXPECT_EQ(s.accept_tokens(ids.data(), 4, 0, true), 2);
  EXPECT_EQ(s.counters().windows_checked, 1);
  EXPECT_EQ(s.counters().refused_windows, 1);
  EXPECT_EQ(s.accept_tokens(ids.data(), 4, 3, true), -1);
  EXPECT_EQ(s.status_text(), "1 live stacks, complete, open");

  std::string error;
  const std::int64_t p = kHello;
  EXPECT_FALSE(s.setup("{\"kind\":\"gbnf\"}", &p, 1, error));
  EXPECT_EQ(error, "grammar: gbnf needs a string");
  EXPECT_FALSE(s.on());
  // Ids outside the vocabulary are refused while the grammar is active.
  setup_ok(s, gbnf("root ::= \"a\""), {kHello});
  EXPECT_FALSE(s.accept(s.matcher(), 1000));
  EXPECT_FALSE(s.accept(s.matcher(), -5));
}

}  // namespace
}  // namespace trevik::program::grammar
