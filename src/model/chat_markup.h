// The markup a model family names: its reasoning markers and its tool-call syntax. The engine
// installs the chosen family's markup process-wide at start-up (program/grammar/markup.h).
#pragma once

#include <string>

namespace trevik::model {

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

}  // namespace trevik::model
