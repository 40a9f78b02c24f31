// The request's grammar object: what a client asks for ("text", "gbnf",
// "json_schema", "json_object" or "tools") turned into a parsed grammar,
// triggers, tool names and flags for the slot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/grammar_triggers.h"
#include "program/grammar/json_node.h"

namespace trevik::program::grammar {

struct GrammarSpec {
  std::shared_ptr<const Grammar> grammar;
  GrammarTriggers triggers;
  std::vector<std::string> tool_names;
  bool tool_choice_required = false;
  bool calls = true;
  bool think = true;
};

// Reads the grammar object text. False with one line of error text
// ("grammar: ", "json: ", "schema: " or "tools: ..."); the result must then
// be discarded.
bool parse_grammar_request(std::string_view text, GrammarSpec& out, std::string& error);

// JSON Schema text to grammar text; empty with error set on failure.
std::string schema_text_to_grammar(std::string_view schema_text, std::string& error);

// Appends the name of every tool of the array that has one.
void collect_tool_names(const JsonNode& tools, std::vector<std::string>& names);

}  // namespace trevik::program::grammar
