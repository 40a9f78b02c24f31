// The state of a SchemaConverter, shared by the converter's source files.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "program/grammar/json_schema.h"

namespace trevik::program::grammar {

struct BuiltinRule {
  std::string body;
  std::vector<std::string> deps;
};

// The primitive rules (value, object, string, number, ...) by name.
const std::map<std::string, BuiltinRule>& primitive_rules();
// The string-format rules (date, time, date-time and their quoted forms).
const std::map<std::string, BuiltinRule>& string_format_rules();

struct SchemaConverter::Impl {
  std::map<std::string, std::string> rules;
  std::unordered_map<const SchemaNode*, std::string> ref_rule_names;
  std::unordered_set<std::string> pending_ref_names;
  std::vector<std::string> errors;

  std::vector<uint32_t> value_terminator;
  std::string param_string_name;
  std::string param_string1_name;
  std::string param_object_name;
  std::string param_array_name;
  std::string param_value_name;

  int depth = 0;  // nested visits, bounded against hostile schemas
  // While a pattern is translated: the names of the rules it added, so that a
  // failed pattern can take them out again.
  std::vector<std::string>* added_rules = nullptr;

  Impl();

  std::string add_rule(const std::string& name, const std::string& body);
  std::string add_primitive(const std::string& name, const BuiltinRule& builtin);
  std::string primitive_rule(const std::string& p);
  std::string primitive_for(const std::string& rule_name, const std::string& p);

  std::string visit(const SchemaNode& node, const std::string& name);
  std::string visit_ref(const SchemaNode& node);
  std::string visit_string(const SchemaNode& node, const std::string& rule_name);
  std::string visit_pattern(const std::string& pattern, const std::string& rule_name);
  std::string visit_array(const SchemaNode* items, int32_t min_items, int32_t max_items, const std::string& name,
                          const std::string& rule_name);
  std::string visit_all_of(const SchemaNode& node, const std::string& name, const std::string& rule_name);
  std::string build_object_rule(const std::vector<std::pair<std::string, const SchemaNode*>>& properties,
                                const std::unordered_set<std::string>& required, const std::string& name,
                                const SchemaNode* additional, bool keep_order, bool any_order);

  // Strings and patterns.
  std::string pattern_to_rule(const std::string& pattern, const std::string& rule_name);
  std::string not_strings(const std::vector<std::string>& names);

  // Tool-parameter rules.
  std::string param_string_rule(bool non_empty);
  std::string param_rule_for(const std::string& primitive);
  bool parameter_mode() const { return !value_terminator.empty(); }
};

}  // namespace trevik::program::grammar
