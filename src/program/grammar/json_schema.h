// JSON Schema reading and conversion into grammar text.
//
// read_schema turns a schema held as a JsonNode into a tree of SchemaNode
// records; SchemaConverter writes grammar rules for such a tree. All
// engine-written grammar text (schemas, tool parameters, tool calls) goes
// through one SchemaConverter, whose format_rules output the grammar parser
// reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "program/grammar/json_node.h"

namespace trevik::program::grammar {

// Which single kind of value a schema object describes. `union`, `const` and
// `enum` carry a trailing underscore because they are C++ keywords.
enum class SchemaKind : int32_t {
  any = 0,
  ref = 1,
  union_ = 2,
  all_of = 3,
  const_ = 4,
  enum_ = 5,
  null = 6,
  boolean = 7,
  number = 8,
  integer = 9,
  string = 10,
  array = 11,
  tuple = 12,
  object = 13,
};

enum class SchemaFormat : int32_t { none = 0, uuid = 1, date = 2, time = 3, date_time = 4 };

struct SchemaNode;

struct SchemaMember {
  std::string name;
  std::unique_ptr<SchemaNode> node;
  bool required = false;
};

struct SchemaNode {
  SchemaKind kind = SchemaKind::any;
  std::string ref;                       // ref: the reference as written
  const SchemaNode* target = nullptr;    // ref: the definition it names (not owned)
  std::vector<std::unique_ptr<SchemaNode>> members;  // union / all_of / tuple
  std::vector<JsonNode> values;          // const: one value; enum: all values
  bool has_minimum = false;
  bool has_maximum = false;
  int64_t minimum = INT64_MIN;
  int64_t maximum = INT64_MAX;
  bool no_integer = false;               // a bound excludes every int64
  std::string pattern;                   // string: empty = none
  SchemaFormat format = SchemaFormat::none;
  int32_t min_length = 0;
  int32_t max_length = -1;               // -1 = unbounded
  std::unique_ptr<SchemaNode> items;     // array: schema of every element
  int32_t min_items = 0;
  int32_t max_items = -1;                // -1 = unbounded
  std::vector<SchemaMember> properties;  // object: declared properties in order
  std::unique_ptr<SchemaNode> additional;  // object: none = closed
  bool keep_order = false;               // tool parameters: given order
  bool any_order = false;                // tool parameters: free order
};

// The read form of one schema. Owns every node; `ref` nodes point into
// `definitions`, keyed by the reference string exactly as written.
struct SchemaDocument {
  std::unique_ptr<SchemaNode> root;
  std::map<std::string, std::unique_ptr<SchemaNode>> definitions;
};

// Reads `schema`; `$ref` pointers resolve against `root` when given, else
// against `schema`. Throws std::runtime_error
// "JSON schema error at <path>: <message>".
SchemaDocument read_schema(const JsonNode& schema, const JsonNode* root = nullptr);

// The one builder of engine-written grammar text. Collects conversion errors
// instead of stopping; check_errors turns them into one exception.
class SchemaConverter {
 public:
  SchemaConverter();

  // Sets the tool-parameter end text (empty: parameter mode off).
  void reset(const std::string& text);
  // Adds a rule under the cleaned name (or a numbered variant); returns the
  // name used.
  std::string add_rule(const std::string& name, const std::string& body);
  // Converts `node` under `name` ("" or "root" for the document's start
  // rule); returns the reference to use, "" after an error.
  std::string add_rule_for(const std::string& name, const SchemaNode& node);
  // Throws std::invalid_argument "JSON schema conversion failed:\n..." when
  // errors were recorded.
  void check_errors() const;
  // Every rule, sorted by name: "<name> ::= <body>\n".
  std::string format_rules() const;
  const std::vector<std::string>& errors() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Converts a whole document; throws std::invalid_argument on errors.
std::string schema_to_grammar(const SchemaDocument& document);

// Text helpers shared with the tool-call grammars.
std::string grammar_literal(std::string_view text);
std::string escape_controls(std::string_view text);
std::string json_value_literal(const JsonNode& value);
std::string sanitize_rule_name(std::string_view name);
bool is_reserved_rule_name(std::string_view name);

// Repetition of `item` between min and max times (2147483647 = no upper
// bound), with an optional separator between items. Throws
// std::runtime_error "invalid repetition bounds".
std::string build_repetition(const std::string& item, int32_t min, int32_t max,
                             const std::string& separator);
// Appends alternatives that match exactly the decimal integers in the given
// bounds; an unbounded side allows up to `digits` digits.
void build_min_max_int(bool has_min, int64_t min, bool has_max, int64_t max, std::string& out,
                       int32_t digits);

// A pattern that cannot be expressed in grammar text.
class unsupported_pattern : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A pattern that is not a valid regular expression.
class invalid_pattern : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trevik::program::grammar
