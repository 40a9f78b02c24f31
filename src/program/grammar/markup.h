// The model's reasoning markers and tool-call markup in force: process-wide
// records installed once at start-up, before any vocabulary is loaded or any
// request is read, and only read afterwards.
#pragma once

#include <string>

namespace trevik::program::grammar {

struct ReasoningTags {
  std::string think_open = "<think>";
  std::string think_close = "</think>";
  std::string message_start;
  std::string answer_start;
};

struct ToolCallSyntax {
  std::string call_open;  // empty: the model has no tool-call grammar
  std::string call_close;
  std::string name_open;
  std::string name_close;
  std::string function_close;
  std::string param_open;
  std::string param_name_close_text;
  std::string param_name_close_json;
  std::string param_close;
  std::string param_close_text;
  std::string param_separator;
  std::string text_end;
  bool calls_in_one_block = false;
  std::string trigger_word;
  std::string trigger_pattern;
  bool json_arguments = false;
  bool sorted_parameters = false;
};

// Replaces the process-wide reasoning markers.
void set_think_tags(const ReasoningTags& tags);
const ReasoningTags& think_tags();

// Installs the tool-call markup. Its trigger pattern must compile and have a
// bounded match length; otherwise nothing is installed and error holds a
// "grammar: " message.
bool set_tool_call_syntax(const ToolCallSyntax& syntax, std::string& error);
const ToolCallSyntax& tool_call_syntax();

}  // namespace trevik::program::grammar
