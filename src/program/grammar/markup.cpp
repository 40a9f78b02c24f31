/*
 * Keeps one process-wide record of the reasoning markers and one of the tool-call syntax, each in
 * a function-local static built on first use; setters replace a whole record without locking, and
 * getters return a reference to it.
 */
#include "program/grammar/markup.h"

#include "program/grammar/grammar_triggers.h"

namespace trevik::program::grammar {

namespace {

ReasoningTags& tags_storage() {
  static ReasoningTags tags;
  return tags;
}

ToolCallSyntax& syntax_storage() {
  static ToolCallSyntax syntax;
  return syntax;
}

}  // namespace

void set_think_tags(const ReasoningTags& tags) {
  ReasoningTags& stored = tags_storage();
  if (&tags == &stored) return;
  stored = tags;
}

const ReasoningTags& think_tags() { return tags_storage(); }

bool set_tool_call_syntax(const ToolCallSyntax& syntax, std::string& error) {
  error.clear();
  // An empty pattern skips both checks and is installed as it is.
  if (!syntax.trigger_pattern.empty()) {
    GrammarTriggers triggers;
    triggers.patterns.push_back(syntax.trigger_pattern);
    if (!triggers.check_patterns(error)) return false;
    if (pattern_max_length(syntax.trigger_pattern).bytes == 0) {
      error = "grammar: the trigger pattern '" + syntax.trigger_pattern +
              "' can match texts of any length; a tool-call trigger must be bounded";
      return false;
    }
  }
  // Touched only after the checks, so a refused pattern leaves the earlier syntax in force.
  ToolCallSyntax& stored = syntax_storage();
  if (&syntax != &stored) stored = syntax;
  return true;
}

const ToolCallSyntax& tool_call_syntax() { return syntax_storage(); }

}  // namespace trevik::program::grammar
