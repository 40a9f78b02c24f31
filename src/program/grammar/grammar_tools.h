// Tool-call grammars: from a request's tool descriptions and the loaded
// model's tool-call markup, grammar text whose root accepts exactly the
// well-formed calls of the offered tools; plus the free-text rules that close
// off a raw-text parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "program/grammar/json_node.h"

namespace trevik::program::grammar {

class SchemaConverter;

struct ToolGrammarOptions {
  std::int64_t permutation_limit = 6;
  bool multiple_calls = true;
  std::string answer_schema;  // JSON Schema text of an alternative plain answer
};

// Grammar text for the tools (a JSON array text); empty with error set
// ("tools: ...", "schema: ..." or "json: ...") on failure.
std::string build_tool_grammar(std::string_view tools_json, const ToolGrammarOptions& options,
                               std::string& error);

// Adds the rules free-text-0.. that accept any text not containing end_text
// (not empty) and returns "free-text-0".
std::string free_text_rule(SchemaConverter& converter, const std::string& end_text);

}  // namespace trevik::program::grammar
