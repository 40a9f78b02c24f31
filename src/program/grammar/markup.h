// The model's reasoning markers and tool-call markup in force: process-wide
// records installed once at start-up, before any vocabulary is loaded or any
// request is read, and only read afterwards.
#pragma once

#include <string>

#include "model/chat_markup.h"

namespace trevik::program::grammar {

using model::ReasoningTags;
using model::ToolCallSyntax;

// Replaces the process-wide reasoning markers.
void set_think_tags(const ReasoningTags& tags);
const ReasoningTags& think_tags();

// Installs the tool-call markup. Its trigger pattern must compile and have a
// bounded match length; otherwise nothing is installed and error holds a
// "grammar: " message.
bool set_tool_call_syntax(const ToolCallSyntax& syntax, std::string& error);
const ToolCallSyntax& tool_call_syntax();

}  // namespace trevik::program::grammar
