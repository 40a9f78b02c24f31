/*
 * Feeds JSON request texts and tool lists through the grammar builder and checks what comes out:
 * exact error texts, generated rule lines, or whether the parsed grammar takes a whole sample
 * string. Tool grammars depend on a tool-call syntax held outside the tests, so a test installs
 * one first and the fixture puts the empty syntax back afterwards. Tests that install nothing rely
 * on that reset. Some checks compare complete rule lines, so a change in rule naming or spacing
 * breaks them even when the accepted language stays the same.
 */
#include "program/grammar/grammar_request.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "grammar_test_util.h"
#include "program/grammar/grammar_matcher.h"
#include "program/grammar/grammar_tools.h"
#include "program/grammar/json_schema.h"
#include "program/grammar/markup.h"

namespace trevik::program::grammar {
namespace {

ToolCallSyntax tagged_markup() {
  ToolCallSyntax s;
  s.call_open = "<tool_call>\n";
  s.call_close = "\n</tool_call>";
  s.name_open = "<function=";
  s.name_close = ">\n";
  s.function_close = "</function>";
  s.param_open = "<parameter=";
  s.param_name_close_text = ">\n";
  s.param_name_close_json = ">\n";
  s.param_close = "\n</parameter>\n";
  // Shorter than param_close, which also has newlines around it. A raw value may therefore contain
  // newlines, but not this tag, even in the middle of a line.
  s.text_end = "</parameter>";
  // Joined from the two openers, so it has to come after both are set. A call is recognised only
  // once the function opener follows the call opener.
  s.trigger_word = s.call_open + s.name_open;
  return s;
}

using testing::object_markup;

// Resets the syntax after each test, since the setting outlives the test object. Without that, a
// syntax from one test would reach the tests that expect none.
class WithMarkup : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only; the calling test is marked failed but keeps
  // running.
  void install(const ToolCallSyntax& s) {
    std::string error;
    ASSERT_TRUE(set_tool_call_syntax(s, error)) << error;
  }
  void TearDown() override {
    std::string error;
    set_tool_call_syntax(ToolCallSyntax{}, error);
  }
};

// Splits at newlines and drops them. A final newline adds no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a rule that merely starts with or contains the expected text does not
// count.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// Needs both halves: accept_bytes alone would also pass for a mere beginning of a valid text, and
// can_end rules that out. With empty triggers the grammar applies from the first byte.
bool grammar_accepts(const std::shared_ptr<const Grammar>& g, const std::string& text) {
  GrammarState st(g, GrammarTriggers{});
  return st.accept_bytes(text, -1) && st.can_end();
}

struct RequestError {
  std::string request;
  std::string error;
};

TEST_F(WithMarkup, RequestErrors) {
  // Kinds are case-sensitive, and a wrongly typed field gives the same message as an absent one. A
  // bad tools value is refused for json_object too, not just for the tools kind. The truncated
  // request is 8 bytes long, hence the position in its message. The last request is well formed
  // and fails only because no syntax is installed here.
  const RequestError cases[] = {
      {"{\"kind\":5}", "grammar: missing kind"},
      {"[1,2]", "grammar: missing kind"},
      {"{}", "grammar: missing kind"},
      {"{\"kind\":\"JSON_SCHEMA\"}", "grammar: unknown kind 'JSON_SCHEMA'"},
      {"{\"kind\":\"json_schema\"}", "grammar: json_schema needs a schema"},
      {"{\"kind\":\"gbnf\",\"bnf\":5}", "grammar: gbnf needs a string"},
      {"{\"kind\":\"gbnf\"}", "grammar: gbnf needs a string"},
      {"{\"kind\":\"gbnf\",\"bnf\":\"root = x\"}", "grammar: expecting ::= at '= x'"},
      {"{\"kind\":\"tools\"}", "grammar: tools needs an array"},
      {"{\"kind\":\"tools\",\"tools\":{}}", "grammar: tools needs an array"},
      {"{\"kind\":\"json_object\",\"tools\":5}", "grammar: tools needs an array"},
      {"{\"kind\":", "json: unexpected end at byte 8"},
      {"{\"kind\":\"tools\",\"tools\":[{\"name\":\"f\"}]}", "tools: this model has no tool-call grammar"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the null check below cannot be affected by an earlier request.
    GrammarSpec spec;
    std::string error;
    EXPECT_FALSE(parse_grammar_request(c.request, spec, error)) << c.request;
    EXPECT_EQ(error, c.error) << c.request;
    EXPECT_FALSE(spec.grammar);
  }
}

TEST_F(WithMarkup, TextAndFlags) {
  GrammarSpec spec;
  std::string error;
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"text\"}", spec, error));
  EXPECT_FALSE(spec.grammar);
  EXPECT_TRUE(spec.calls);
  EXPECT_TRUE(spec.think);
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"text\",\"calls\":false,\"think\":false}", spec, error));
  EXPECT_FALSE(spec.calls);
  EXPECT_FALSE(spec.think);
  // Values that are not booleans count as absent. The request before left both flags false, so
  // this also shows that each parse starts again from the defaults instead of keeping old values
  // in a reused spec.
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"text\",\"calls\":\"no\",\"think\":0}", spec, error));
  EXPECT_TRUE(spec.calls);
  EXPECT_TRUE(spec.think);
  // "think" counts for every kind, "calls" only for text; the first "kind" decides.
  ASSERT_TRUE(parse_grammar_request(
      "{\"kind\":\"gbnf\",\"kind\":\"text\",\"bnf\":\"root\\u0020::=\\u0020\\\"a\\\"\",\"think\":false,\"calls\":false}",
      spec, error))
      << error;
  ASSERT_TRUE(spec.grammar);
  EXPECT_FALSE(spec.think);
  EXPECT_TRUE(spec.calls);
  EXPECT_TRUE(spec.triggers.empty());
  // The JSON escapes are decoded before the rules are read, so the grammar text is root ::= "a".
  EXPECT_TRUE(grammar_accepts(spec.grammar, "a"));
}

TEST_F(WithMarkup, SchemaKinds) {
  GrammarSpec spec;
  std::string error;
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"json_object\"}", spec, error)) << error;
  EXPECT_TRUE(grammar_accepts(spec.grammar, "{\"a\": [1, 2]}"));
  EXPECT_FALSE(grammar_accepts(spec.grammar, "[1]"));
  ASSERT_TRUE(parse_grammar_request(
      "{\"kind\":\"json_schema\",\"schema\":{\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"integer\"}},"
      "\"required\":[\"n\"]}}",
      spec, error))
      << error;
  EXPECT_TRUE(grammar_accepts(spec.grammar, "{\"n\": 12}"));
  EXPECT_FALSE(grammar_accepts(spec.grammar, "{\"n\": \"x\"}"));
  // The schema true is passed on as it is.
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"json_schema\",\"schema\":true}", spec, error)) << error;
  EXPECT_TRUE(grammar_accepts(spec.grammar, "\"anything\""));
  // A schema the reader refuses.
  EXPECT_FALSE(parse_grammar_request("{\"kind\":\"json_schema\",\"schema\":{\"type\":5}}", spec, error));
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(error.rfind("schema: ", 0), 0u) << error;
}

TEST_F(WithMarkup, ToolsKind) {
  install(tagged_markup());
  // One tool is wrapped in a "function" object and the other is flat. Both shapes may stand in the
  // same list, and the names keep the list's order.
  const std::string tools =
      "[{\"type\":\"function\",\"function\":{\"name\":\"get_weather\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"city\":{\"type\":\"string\"},\"days\":{\"type\":\"integer\"}},\"required\":[\"city\"]}}},"
      "{\"name\":\"ping\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}]";
  GrammarSpec spec;
  std::string error;
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"tools\",\"tools\":" + tools + "}", spec, error)) << error;
  EXPECT_EQ(spec.tool_names, (std::vector<std::string>{"get_weather", "ping"}));
  EXPECT_EQ(spec.triggers.words, (std::vector<std::string>{"<tool_call>\n<function="}));
  EXPECT_TRUE(spec.triggers.patterns.empty());
  EXPECT_FALSE(spec.tool_choice_required);
  EXPECT_TRUE(grammar_accepts(spec.grammar,
                              "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
                              "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>"));
  EXPECT_TRUE(grammar_accepts(spec.grammar, "<tool_call>\n<function=ping>\n</function>\n</tool_call>"));
  EXPECT_FALSE(grammar_accepts(spec.grammar,
                               "<tool_call>\n<function=get_weather>\n<parameter=city>\na</parameter>b\n"
                               "</parameter>\n</function>\n</tool_call>"));

  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"tools\",\"tools\":" + tools + ",\"tool_choice\":\"required\"}",
                                    spec, error));
  EXPECT_TRUE(spec.tool_choice_required);
  // Choosing one function by name, in both spellings.
  for (const char* choice : {"{\"function\":{\"name\":\"ping\"}}", "{\"name\":\"ping\"}"}) {
    ASSERT_TRUE(parse_grammar_request(
        "{\"kind\":\"tools\",\"tools\":" + tools + ",\"tool_choice\":" + choice + "}", spec, error))
        << error;
    EXPECT_EQ(spec.tool_names, (std::vector<std::string>{"ping"}));
  }
  ASSERT_TRUE(parse_grammar_request(
      "{\"kind\":\"tools\",\"tools\":" + tools + ",\"tool_choice\":{\"function\":\"ping\"}}", spec, error));
  // A "function" that is a string instead of an object selects nothing, so both tools stay
  // available.
  EXPECT_EQ(spec.tool_names.size(), 2u);
  EXPECT_FALSE(parse_grammar_request(
      "{\"kind\":\"tools\",\"tools\":" + tools + ",\"tool_choice\":{\"name\":\"nope\"}}", spec, error));
  // An unknown name leaves no tool after the selection, which ends in the same message as an empty
  // list.
  EXPECT_EQ(error, "tools: expected a non-empty array");
  // "none": nothing at all, even without markup.
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"tools\",\"tools\":" + tools + ",\"tool_choice\":\"none\"}",
                                    spec, error));
  EXPECT_FALSE(spec.grammar);
  EXPECT_TRUE(spec.tool_names.empty());
  EXPECT_TRUE(spec.triggers.empty());

  install(object_markup());
  ASSERT_TRUE(parse_grammar_request("{\"kind\":\"tools\",\"tools\":" + tools + "}", spec, error)) << error;
  // The pattern needs one more character after the marker, and it must not be '<'. The marker
  // alone, or the marker followed directly by another one, does not match.
  EXPECT_EQ(spec.triggers.patterns, (std::vector<std::string>{"<\\|message_model\\|>[^<]"}));
  EXPECT_TRUE(spec.triggers.words.empty());
  // The tool name occurs twice, before the invoke marker and inside the JSON object.
  EXPECT_TRUE(grammar_accepts(spec.grammar,
                              "<|message_model|>get_weather<|content_invoke_tool_json|>{\"name\":\"get_weather\","
                              "\"args\":{\"city\": \"Oslo\"}}<|end_message|>"));
}

// Unlike in the tools kind, "tool_choice":"none" does not remove the tools here: the grammar
// offers a choice between the schema's answer and tool calls.
TEST_F(WithMarkup, SchemaWithToolsAcceptsCallsOrAnswer) {
  install(tagged_markup());
  GrammarSpec spec;
  std::string error;
  ASSERT_TRUE(parse_grammar_request(
      "{\"kind\":\"json_schema\",\"schema\":{\"type\":\"string\"},\"tool_choice\":\"none\","
      "\"tools\":[{\"name\":\"f\",\"parameters\":{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"}}}}]}",
      spec, error))
      << error;
  // The answer itself is constrained, so checking must begin at the first byte and not wait for a
  // call to open.
  EXPECT_TRUE(spec.triggers.empty());
  EXPECT_EQ(spec.tool_names, (std::vector<std::string>{"f"}));
  // The ban on the end text holds for raw parameter values only; a JSON string may contain it.
  EXPECT_TRUE(grammar_accepts(spec.grammar, "\"has </parameter> inside\""));
  EXPECT_TRUE(grammar_accepts(spec.grammar,
                              "<tool_call>\n<function=f>\n<parameter=a>\nx\n</parameter>\n</function>\n</tool_call>"));
}

TEST_F(WithMarkup, ToolGrammarWorkedExample) {
  install(tagged_markup());
  std::string error;
  const std::string text = build_tool_grammar(
      "[{\"function\":{\"name\":\"get_weather\",\"parameters\":{\"type\":\"object\",\"properties\":{\"city\":"
      "{\"type\":\"string\"},\"days\":{\"type\":\"integer\"}},\"required\":[\"city\"]}}}]",
      ToolGrammarOptions{}, error);
  ASSERT_FALSE(text.empty()) << error;
  // One or more calls, with optional spaces, tabs or newlines between them.
  EXPECT_TRUE(has_line(text, "root ::= call ([ \\t\\n]* call)*")) << text;
  EXPECT_TRUE(has_line(text, "call ::= \"<tool_call>\\n\" (fn0) \"\\n</tool_call>\"")) << text;
  // The required parameter is written straight into the function's rule, while optional ones go
  // through a repeated group that may also be empty.
  EXPECT_TRUE(has_line(text,
                       "fn0 ::= \"<function=get_weather>\\n\" \"<parameter=city>\\n\" free-text-0 "
                       "\"\\n</parameter>\\n\" (fn0-opt)* \"</function>\""))
      << text;
  bool opt = false;
  for (const auto& l : lines_of(text)) {
    // Pins only the markers around the integer value, not the rule used for the value itself.
    if (l.rfind("fn0-opt ::= \"<parameter=days>\\n\" ", 0) == 0 && l.ends_with(" \"\\n</parameter>\\n\"")) {
      opt = true;
    }
  }
  EXPECT_TRUE(opt) << text;
  EXPECT_TRUE(has_line(text, "free-text-11 ::= \"/\" free-text-0 | \"<\" free-text-1 | "
                             "\"a\" free-text-0 | \"e\" free-text-0 | \"m\" free-text-0 | \"p\" free-text-0 | "
                             "\"r\" free-text-0 | \"t\" free-text-0 | [^\\x2f\\x3c\\x3e\\x61\\x65\\x6d\\x70\\x72\\x74] free-text-0 | \"\""))
      << text;
}

TEST_F(WithMarkup, ToolGrammarParameterForms) {
  install(tagged_markup());
  std::string error;
  // Two required parameters: every order; an enum of strings is raw text.
  const std::string text = build_tool_grammar(
      "[{\"name\":\"f\",\"parameters\":{\"type\":\"object\",\"properties\":{\"a\":{\"enum\":[\"x\",\"y\"]},"
      "\"b\":{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]},\"c\":false},\"required\":[\"a\",\"b\"]}}]",
      ToolGrammarOptions{}, error);
  ASSERT_FALSE(text.empty()) << error;
  // Enum strings appear without JSON quotes because the value is written as raw text.
  EXPECT_TRUE(has_line(text, "fn0-a-enum ::= (\"x\" | \"y\")")) << text;
  EXPECT_TRUE(has_line(text, "fn0-req3 ::= fn0-req1 | fn0-req2") || text.find("fn0-req3 ::=") != std::string::npos);
  auto g = [&] {
    std::string e;
    return parse_grammar(text, e);
  }();
  ASSERT_TRUE(g);
  const std::string pa = "<parameter=a>\nx\n</parameter>\n";
  // A parameter that may be a string or null also takes unquoted text.
  const std::string pb = "<parameter=b>\nfree\n</parameter>\n";
  EXPECT_TRUE(grammar_accepts(g, "<tool_call>\n<function=f>\n" + pa + pb + "</function>\n</tool_call>"));
  EXPECT_TRUE(grammar_accepts(g, "<tool_call>\n<function=f>\n" + pb + pa + "</function>\n</tool_call>"));
  EXPECT_FALSE(grammar_accepts(g, "<tool_call>\n<function=f>\n" + pa + "</function>\n</tool_call>"));

  // The schema false is harmless on an optional parameter, as c above shows, but a required one
  // could never be filled, so the build fails and names tool and parameter.
  EXPECT_TRUE(build_tool_grammar("[{\"name\":\"f\",\"parameters\":{\"properties\":{\"c\":false},\"required\":[\"c\"]}}]",
                                 ToolGrammarOptions{}, error)
                  .empty());
  EXPECT_EQ(error, "tools: f.c: required parameter has the schema false, no value is valid");
  EXPECT_TRUE(build_tool_grammar("[{\"function\":\"f\"}]", ToolGrammarOptions{}, error).empty());
  EXPECT_EQ(error, "tools: every tool needs a name");
  EXPECT_TRUE(build_tool_grammar("[]", ToolGrammarOptions{}, error).empty());
  EXPECT_EQ(error, "tools: expected a non-empty array");
  EXPECT_TRUE(build_tool_grammar("[{\"name\":\"f\",\"parameters\":{\"additionalProperties\":5}}]",
                                 ToolGrammarOptions{}, error)
                  .empty());
  EXPECT_EQ(error, "tools: f: additionalProperties must be a boolean or a schema");
  EXPECT_TRUE(build_tool_grammar("[1,", ToolGrammarOptions{}, error).empty());
  EXPECT_EQ(error, "json: unexpected end at byte 3");
}

// Text values sit between two equal <q> markers, while JSON values have no closing marker. A call
// to f reads <calls><fn f>a:5,b:<q>hi<q></fn></calls>. No param_open is set, so a parameter begins
// directly with its name.
ToolCallSyntax quoting_markup() {
  ToolCallSyntax s;
  s.call_open = "<calls>";
  s.call_close = "</calls>";
  s.name_open = "<fn ";
  s.name_close = ">";
  s.function_close = "</fn>";
  s.param_name_close_text = ":<q>";
  s.param_name_close_json = ":";
  s.param_close_text = "<q>";
  s.param_separator = ",";
  s.text_end = "<q>";
  s.trigger_word = "<calls>";
  s.sorted_parameters = true;
  return s;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result can
// thus be null after a failure, and callers must check it before use.
std::shared_ptr<const Grammar> tool_grammar(const std::string& tools) {
  std::string error;
  const std::string text = build_tool_grammar(tools, ToolGrammarOptions{}, error);
  EXPECT_FALSE(text.empty()) << error;
  auto g = parse_grammar(text, error);
  EXPECT_TRUE(g) << error << "\n" << text;
  return g;
}

TEST_F(WithMarkup, SortedParametersAndTwoMarkers) {
  install(quoting_markup());
  // Declared as b, a, c so that the order by name differs from the declared one. c allows a string
  // or an integer and so has two written forms, c:<q>text<q> and c:42.
  auto g = tool_grammar(
      "[{\"name\":\"f\",\"parameters\":{\"type\":\"object\",\"properties\":{\"b\":{\"type\":\"string\"},"
      "\"a\":{\"type\":\"integer\"},\"c\":{\"type\":[\"string\",\"integer\"]}},\"required\":[\"b\"]}}]");
  ASSERT_TRUE(g);
  auto call = [](const std::string& params) { return "<calls><fn f>" + params + "</fn></calls>"; };
  EXPECT_TRUE(grammar_accepts(g, call("b:<q>hi<q>")));
  EXPECT_TRUE(grammar_accepts(g, call("a:5,b:<q>hi<q>")));
  EXPECT_TRUE(grammar_accepts(g, call("a:5,b:<q>hi<q>,c:<q>text<q>")));
  // Leaving out a must not leave its separator behind.
  EXPECT_TRUE(grammar_accepts(g, call("b:<q>hi<q>,c:42")));
  EXPECT_FALSE(grammar_accepts(g, call("b:<q>hi<q>,a:5")));  // sorted order only
  EXPECT_FALSE(grammar_accepts(g, call("a:5")));              // b is required
  EXPECT_FALSE(grammar_accepts(g, call("b:<q>h<q>i<q>")));     // raw text may not hold the end text
  EXPECT_FALSE(grammar_accepts(g, call("b:<q>hi<q>,c:x")));
}

TEST_F(WithMarkup, ObjectVariantsAreMerged) {
  install(tagged_markup());
  // The variants become one parameter set: units takes the values of both enums, and only what
  // both variants require stays required. days is required in the second alone, so a call with
  // just city passes.
  auto g = tool_grammar(
      "[{\"name\":\"w\",\"parameters\":{\"oneOf\":["
      "{\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"},\"units\":{\"enum\":[\"c\"]}},"
      "\"required\":[\"city\"]},"
      "{\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"},\"days\":{\"type\":\"integer\"},"
      "\"units\":{\"enum\":[\"f\",\"c\"]}},\"required\":[\"city\",\"days\"]}]}}]");
  ASSERT_TRUE(g);
  auto param = [](const std::string& n, const std::string& v) { return "<parameter=" + n + ">\n" + v + "\n</parameter>\n"; };
  auto call = [](const std::string& params) {
    return "<tool_call>\n<function=w>\n" + params + "</function>\n</tool_call>";
  };
  EXPECT_TRUE(grammar_accepts(g, call(param("city", "Oslo"))));
  EXPECT_TRUE(grammar_accepts(g, call(param("city", "Oslo") + param("units", "f") + param("days", "2"))));
  EXPECT_TRUE(grammar_accepts(g, call(param("city", "Oslo") + param("units", "c"))));
  EXPECT_FALSE(grammar_accepts(g, call(param("units", "c"))));  // city is in every variant's required list
  EXPECT_FALSE(grammar_accepts(g, call(param("city", "Oslo") + param("units", "k"))));
  // No declared properties and no additionalProperties: any extra parameter with a raw text value.
  auto free = tool_grammar("[{\"name\":\"w\"}]");
  EXPECT_TRUE(grammar_accepts(free, call(param("any_name.x", "v") + param("b", "w"))));
  // An undeclared parameter's name may not start with a digit.
  EXPECT_FALSE(grammar_accepts(free, call(param("9bad", "v"))));
}

TEST_F(WithMarkup, FreeTextRules) {
  SchemaConverter conv;
  EXPECT_EQ(free_text_rule(conv, "</p>"), "free-text-0");
  const std::string text = conv.format_rules();
  // One rule for each matched length of "</p>". A second '<' keeps state 1, since it may open the
  // end text itself: "<</p" runs through states 1, 1, 2, 3. State 3 has no way on for '>'.
  const char* expected[] = {
      "free-text-0 ::= \"/\" free-text-0 | \"<\" free-text-1 | \">\" free-text-0 | \"p\" free-text-0 | "
      "[^\\x2f\\x3c\\x3e\\x70] free-text-0 | \"\"",
      "free-text-1 ::= \"/\" free-text-2 | \"<\" free-text-1 | \">\" free-text-0 | \"p\" free-text-0 | "
      "[^\\x2f\\x3c\\x3e\\x70] free-text-0 | \"\"",
      "free-text-2 ::= \"/\" free-text-0 | \"<\" free-text-1 | \">\" free-text-0 | \"p\" free-text-3 | "
      "[^\\x2f\\x3c\\x3e\\x70] free-text-0 | \"\"",
      "free-text-3 ::= \"/\" free-text-0 | \"<\" free-text-1 | \"p\" free-text-0 | [^\\x2f\\x3c\\x3e\\x70] "
      "free-text-0 | \"\"",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;

  // x x y: the rules accept exactly the texts without "xxy".
  SchemaConverter c2;
  free_text_rule(c2, "xxy");
  std::string e;
  // A root is added by hand to give the parser a start rule.
  auto g = parse_grammar(c2.format_rules() + "root ::= free-text-0\n", e);
  ASSERT_TRUE(g) << e;
  for (const char* t : {"", "xy", "xxxx", "xxzy", "yxxxzxy", "xxx"}) EXPECT_TRUE(grammar_accepts(g, t)) << t;
  // "axxxy" tests the fallback. After "xx" a third x must stay in state 2, because the last two
  // characters are still "xx"; falling back further would let the following y through.
  for (const char* t : {"xxy", "axxxy", "xxyz"}) EXPECT_FALSE(grammar_accepts(g, t)) << t;
}

TEST(MarkupInstall, UnboundedTriggerPatternRefused) {
  ToolCallSyntax s = object_markup();
  std::string error;
  s.trigger_pattern = "<call>.*";
  EXPECT_FALSE(set_tool_call_syntax(s, error));
  EXPECT_EQ(error,
            "grammar: the trigger pattern '<call>.*' can match texts of any length; a tool-call trigger must be "
            "bounded");
  // A refused syntax must not replace the installed one, which is still the empty default.
  EXPECT_TRUE(tool_call_syntax().call_open.empty());
  s.trigger_pattern = "<call(";
  EXPECT_FALSE(set_tool_call_syntax(s, error));
  EXPECT_EQ(error.rfind("grammar: trigger pattern '<call(': ", 0), 0u);
  ReasoningTags tags;
  tags.message_start = "<m>";
  set_think_tags(tags);
  // Hands the getter's result straight back to the setter; the stored text must survive this.
  set_think_tags(think_tags());
  EXPECT_EQ(think_tags().message_start, "<m>");
  // No fixture cleans up here, so the tags are put back by hand, which also shows the default
  // opener.
  set_think_tags(ReasoningTags{});
  EXPECT_EQ(think_tags().think_open, "<think>");
}

}  // namespace
}  // namespace trevik::program::grammar
