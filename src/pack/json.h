// The reader of a pack's meta JSON: a small strict parser into JsonValue trees
// and helpers that read members, numbers and arrays from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevik::pack {

struct JsonValue {
  enum Kind : uint32_t { Null = 0, Bool = 1, Int = 2, Double = 3, String = 4, Array = 5, Object = 6 };

  uint32_t kind = Null;
  uint8_t boolean = 0;
  uint8_t negative = 0;          // set only for a non-zero negative integer
  uint64_t magnitude = 0;        // integer magnitude
  double number = 0.0;           // value of a double
  std::string text;              // value of a string
  std::vector<JsonValue> elements;  // first kMaxStoredElements elements of an array
  uint64_t element_count = 0;    // elements of the array in the text
  std::map<std::string, JsonValue> members;

  static constexpr size_t kMaxStoredElements = 64;

  const JsonValue* member(const std::string& key) const;
  int64_t as_int() const;
  double as_double() const;

  bool is_object() const { return kind == Object; }
  bool is_array() const { return kind == Array; }
  bool is_string() const { return kind == String; }
  bool is_int() const { return kind == Int; }
  bool is_number() const { return kind == Int || kind == Double; }
};

// Parses the whole byte range as one JSON value. On failure `error` holds
// "json: " followed by the message and its byte position.
bool parse_json(const char* data, size_t length, JsonValue& value, std::string& error);

const JsonValue* json_member(const JsonValue& value, const char* key);
int json_int_or(const JsonValue& object, const char* key, int fallback);
std::vector<int> json_int_array(const JsonValue* value);
std::vector<bool> json_bool_array(const JsonValue* value);
// The value's number when it is an integer or a double, else `fallback` (also for null).
double json_number(const JsonValue* value, double fallback);
// The numbers of an array (its stored elements; anything else counts as 0); empty when the
// value is not an array.
std::vector<double> json_number_array(const JsonValue* value);

// The integers of an array's stored elements as 64-bit values (anything else counts as 0);
// empty when the value is not an array.
void json_int64_array(const JsonValue* value, std::vector<int64_t>& out);

// The greatest common divisor of two 64-bit values; 0 with 0 gives the other.
uint64_t gcd_u64(uint64_t a, uint64_t b);

// Reads an integer array of any length straight from JSON text: the array that
// is the value of the first member named `key`.
bool json_text_int_array(const std::string& text, const std::string& key, std::vector<int>& out);
// The same for an array of numbers of any form (integers, fractions, exponents); false when the
// member is absent, the list is empty or an element is not a number.
bool json_text_number_array(const std::string& text, const std::string& key, std::vector<double>& out);

}  // namespace trevik::pack
