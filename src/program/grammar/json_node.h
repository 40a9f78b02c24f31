// JSON values of the grammar code: request objects, JSON Schemas and tool
// descriptions are read into JsonNode trees. Object members keep their order of
// appearance (duplicate keys included) and numbers keep the exact text read;
// they are written back in one canonical form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::program::grammar {

enum class JsonKind : std::int32_t {
  null = 0,
  boolean = 1,
  number = 2,
  string = 3,
  array = 4,
  object = 5,
};

// Deepest nesting the reader accepts (the outermost value has depth 0).
inline constexpr int kJsonMaxDepth = 200;

struct JsonMember;

struct JsonNode {
  JsonKind kind = JsonKind::null;
  bool flag = false;              // value of a boolean
  std::string text;               // number: text as read; string: decoded bytes
  std::vector<JsonNode> items;    // array elements
  std::vector<JsonMember> members;  // object members in the order read

  // Compact JSON text of the node, without white space.
  std::string to_text() const;
  // Canonical text of a number node.
  std::string number_text() const;
  // Value of the first member with exactly this key; null when there is none
  // or the node is not an object.
  const JsonNode* member(std::string_view key) const;
  JsonNode* member(std::string_view key);
  // Replaces the first member with this key, or appends (key, value).
  void set_member(std::string key, JsonNode value);
  // A number whose text holds none of ".", "e", "E".
  bool is_integral() const;
  // An object whose first "enum" member is an array of strings only.
  bool is_string_enum() const;
  // Replaces every object whose string "$ref" cannot be followed inside root
  // by the schema true; other nodes are visited recursively.
  static void drop_unresolved_refs(JsonNode& node, const JsonNode& root);

  bool is_object() const { return kind == JsonKind::object; }
  bool is_array() const { return kind == JsonKind::array; }
  bool is_string() const { return kind == JsonKind::string; }
  bool is_boolean() const { return kind == JsonKind::boolean; }
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Reads one whole JSON text into node (passed empty). False with error =
// "json: " + reason (with " at byte " + offset), or "json: trailing data".
bool parse_json_node(std::string_view text, JsonNode& node, std::string& error);

// The string as a JSON string literal with its quotes.
std::string json_quote(std::string_view s);

// Follows "$ref" pointers ("#/a/b", at most 32 steps) inside root. Returns the
// node reached, s itself when it holds no string "$ref", or null when a
// reference cannot be followed.
const JsonNode* resolve_ref(const JsonNode* root, const JsonNode* s);

}  // namespace trevik::program::grammar
