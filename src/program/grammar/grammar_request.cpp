/*
 * Turns a JSON request into a GrammarSpec, choosing the path by its "kind". Grammar text in the
 * request goes straight to parse_grammar(), while schemas and tool lists are first converted to
 * grammar text that ends up in the same parser. Success doesn't imply a grammar: plain text
 * requests and a tool choice of "none" return true with none built. On failure the result is false
 * and error holds the message.
 */
#include "program/grammar/grammar_request.h"

#include <stdexcept>

#include "program/grammar/grammar_tools.h"
#include "program/grammar/json_schema.h"
#include "program/grammar/markup.h"

namespace trevik::program::grammar {

namespace {

// The function object of a tool description: its "function" member when it
// has one, else the description itself.
const JsonNode& function_of(const JsonNode& tool) {
  const JsonNode* f = tool.member("function");
  return f != nullptr ? *f : tool;
}

// The result points into tool, so it must not be used once the tool has been moved from or
// destroyed.
const std::string* name_of(const JsonNode& tool) {
  const JsonNode& f = function_of(tool);
  if (!f.is_object()) return nullptr;
  const JsonNode* name = f.member("name");
  return name != nullptr && name->is_string() ? &name->text : nullptr;
}

}  // namespace

// Appends to names and skips a tool without a string name, so the list can be shorter than the
// array.
void collect_tool_names(const JsonNode& tools, std::vector<std::string>& names) {
  for (const auto& tool : tools.items) {
    if (const std::string* n = name_of(tool)) names.push_back(*n);
  }
}

// An empty result stands for failure, which parse_grammar_request() tests for. The two exception
// types are unrelated in the standard hierarchy, so both need a handler.
std::string schema_text_to_grammar(std::string_view schema_text, std::string& error) {
  JsonNode schema;
  if (!parse_json_node(schema_text, schema, error)) return {};
  try {
    const SchemaDocument document = read_schema(schema);
    return schema_to_grammar(document);
  } catch (const std::invalid_argument& e) {
    error = std::string("schema: ") + e.what();
  } catch (const std::runtime_error& e) {
    error = std::string("schema: JSON schema conversion failed:\n") + e.what();
  }
  return {};
}

bool parse_grammar_request(std::string_view text, GrammarSpec& out, std::string& error) {
  error.clear();
  // Reset first, so nothing from an earlier request survives; after a failure some fields, such as
  // think or tool_names, may already be filled.
  out = GrammarSpec{};
  JsonNode object;
  if (!parse_json_node(text, object, error)) return false;
  const JsonNode* kind_node = object.member("kind");
  if (!object.is_object() || kind_node == nullptr || !kind_node->is_string()) {
    error = "grammar: missing kind";
    return false;
  }
  if (const JsonNode* think = object.member("think"); think != nullptr && think->is_boolean()) {
    out.think = think->flag;
  }
  const std::string& kind = kind_node->text;
  std::string grammar_text;
  if (kind == "text") {
    if (const JsonNode* calls = object.member("calls"); calls != nullptr && calls->is_boolean()) {
      out.calls = calls->flag;
    }
    return true;
  } else if (kind == "gbnf") {
    const JsonNode* bnf = object.member("bnf");
    if (bnf == nullptr || !bnf->is_string()) {
      error = "grammar: gbnf needs a string";
      return false;
    }
    out.grammar = parse_grammar(bnf->text, error);
    return out.grammar != nullptr;
  } else if (kind == "json_object" || kind == "json_schema") {
    // json_object is handled as json_schema with this fixed schema, so both share the code below.
    std::string schema_text = "{\"type\":\"object\"}";
    if (kind == "json_schema") {
      const JsonNode* schema = object.member("schema");
      if (schema == nullptr) {
        error = "grammar: json_schema needs a schema";
        return false;
      }
      schema_text = schema->to_text();
    }
    const JsonNode* tools = object.member("tools");
    if (tools != nullptr && !tools->is_array()) {
      error = "grammar: tools needs an array";
      return false;
    }
    if (tools != nullptr) {
      collect_tool_names(*tools, out.tool_names);
      ToolGrammarOptions options;
      // With tools present the answer schema becomes an option of the tool grammar, so one grammar
      // text is built from both.
      options.answer_schema = schema_text;
      grammar_text = build_tool_grammar(tools->to_text(), options, error);
    } else {
      grammar_text = schema_text_to_grammar(schema_text, error);
    }
  } else if (kind == "tools") {
    const JsonNode* tools = object.member("tools");
    if (tools == nullptr || !tools->is_array()) {
      error = "grammar: tools needs an array";
      return false;
    }
    std::string chosen;
    bool has_choice = false;
    if (const JsonNode* choice = object.member("tool_choice")) {
      if (choice->is_string()) {
        // Returns before tool_names and triggers are filled, so the spec carries no trace of the
        // tools.
        if (choice->text == "none") return true;
        if (choice->text == "required") out.tool_choice_required = true;
      } else if (choice->is_object()) {
        const JsonNode* f = choice->member("function");
        // Both {"function":{"name":"f"}} and {"name":"f"} select the tool f; a missing or empty
        // name leaves the full list in use.
        const JsonNode* name = (f != nullptr && f->is_object()) ? f->member("name") : choice->member("name");
        if (name != nullptr && name->is_string() && !name->text.empty()) {
          chosen = name->text;
          has_choice = true;
        }
      }
    }
    JsonNode copy = *tools;
    if (has_choice) {
      JsonNode kept;
      kept.kind = JsonKind::array;
      for (auto& tool : copy.items) {
        const std::string* n = name_of(tool);
        // The name is compared before the move, which would leave n pointing into an emptied tool.
        // If no name matches, kept stays an empty array and goes on to build_tool_grammar() as
        // such.
        if (n != nullptr && *n == chosen) kept.items.push_back(std::move(tool));
      }
      copy = std::move(kept);
    }
    collect_tool_names(copy, out.tool_names);
    grammar_text = build_tool_grammar(copy.to_text(), ToolGrammarOptions{}, error);
    const ToolCallSyntax& syntax = tool_call_syntax();
    // The pattern takes precedence; the word is used only when there is no pattern, so just one of
    // the two lists is set.
    if (!syntax.trigger_pattern.empty()) {
      out.triggers.patterns = {syntax.trigger_pattern};
    } else {
      out.triggers.words = {syntax.trigger_word};
    }
  } else {
    error = "grammar: unknown kind '" + kind + "'";
    return false;
  }
  if (grammar_text.empty()) {
    // Keeps the more precise message of the conversion step when it left one.
    if (error.empty()) error = "grammar: no grammar text was produced";
    return false;
  }
  out.grammar = parse_grammar(grammar_text, error);
  return out.grammar != nullptr;
}

}  // namespace trevik::program::grammar
