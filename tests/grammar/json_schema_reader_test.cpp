/*
 * Checks how JSON schema text turns into a tree of schema nodes, and which message comes out when
 * the text cannot be used. Each schema is parsed into a JSON node and handed to read_schema; a
 * test then inspects the returned document, or takes the exception text through schema_error and
 * compares it. The broad rules are tables of schema and expected result, with the schema printed
 * on a mismatch so that the failing row can be found. The later tests cover references, and the
 * bounds on depth and total work that make reading stop. No state is shared between tests, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "program/grammar/json_node.h"
#include "program/grammar/json_schema.h"

namespace trevik::program::grammar {
namespace {

// A parse failure is recorded but does not stop the test, because EXPECT is not fatal and the
// function has to return a value. The caller then goes on with whatever the parser left in the
// node, so later failures in the same test may only follow from this one.
JsonNode json(const std::string& text) {
  JsonNode node;
  std::string error;
  EXPECT_TRUE(parse_json_node(text, node, error)) << error << " in " << text;
  return node;
}

SchemaDocument read_schema_text(const std::string& text) { return read_schema(json(text)); }

// Turns the outcome of a read into a string so that tables can compare it. Only std::runtime_error
// is caught; an exception of another type leaves the function and fails the test. The fixed text
// for a successful read matches no expected message, so a schema that is wrongly accepted shows up
// as a plain mismatch.
std::string schema_error(const std::string& text) {
  try {
    read_schema_text(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

struct SchemaErrorCase {
  const char* schema;
  const char* message;
};

// The full message is compared, so both the wording and the path are pinned. Counts must be
// written as plain integers: 2.0 and 1e1 are refused although their values are whole, and
// 2147483648 is refused for being one above the largest 32-bit signed value.
TEST(JsonSchemaReader, RefusesMalformedSchemasWithPathAndMessage) {
  // The path names the place of the fault, or the schema holding the bad keyword. In ["string", 1]
  // the second element is wrong, which gives #/type/1, while an empty list is reported at the
  // schema itself. A reference that cannot be resolved is reported where it is used, but one that
  // leads to a bad schema is reported at the target, as with #/$defs/n.
  const SchemaErrorCase cases[] = {
      {"false", "JSON schema error at #: the schema false has no valid value"},
      {"5", "JSON schema error at #: schema must be an object or a boolean"},
      {R"({"type": []})", "JSON schema error at #: type must not be empty"},
      {R"({"type": 5})", "JSON schema error at #: type must be a string or an array of strings"},
      {R"({"type": ["string", 1]})", "JSON schema error at #/type/1: type array elements must be strings"},
      {R"({"enum": []})", "JSON schema error at #: enum must be a non-empty array"},
      {R"({"enum": 3})", "JSON schema error at #: enum must be a non-empty array"},
      {R"({"type": "strin"})", "JSON schema error at #: unrecognized type strin"},
      {R"({"anyOf": {}})", "JSON schema error at #/anyOf: must be an array of schemas"},
      {R"({"allOf": []})", "JSON schema error at #/allOf: must not be empty"},
      {R"({"oneOf": [false]})", "JSON schema error at #/oneOf: every alternative is the schema false, no value is valid"},
      {R"({"properties": []})", "JSON schema error at #: properties must be an object"},
      {R"({"properties": {"a": false}, "required": ["a"]})",
       "JSON schema error at #/properties/a: required property a has the schema false, no value is valid"},
      {R"({"type": "object", "additionalProperties": 3})",
       "JSON schema error at #: additionalProperties must be a boolean or a schema"},
      {R"({"prefixItems": [{}, false]})",
       "JSON schema error at #/prefixItems/1: tuple item has the schema false, no value is valid"},
      {R"({"items": false, "minItems": 1})",
       "JSON schema error at #: items is the schema false but minItems asks for items"},
      {R"({"items": {}, "minItems": 2.0})", "JSON schema error at #: minItems must be a non-negative integer"},
      {R"({"items": {}, "maxItems": -1})", "JSON schema error at #: maxItems must be a non-negative integer"},
      {R"({"maxLength": 2147483648})", "JSON schema error at #: maxLength must be a non-negative integer"},
      {R"({"minLength": 1e1})", "JSON schema error at #: minLength must be a non-negative integer"},
      {R"({"type": "integer", "minimum": "3"})", "JSON schema error at #: minimum must be a number"},
      {R"({"type": "number", "exclusiveMaximum": null})", "JSON schema error at #: exclusiveMaximum must be a number"},
      {R"({"pattern": 1})", "JSON schema error at #: pattern must be a string"},
      {R"({"format": 5})", "JSON schema error at #: format must be a string"},
      {R"({"$ref": 5})", "JSON schema error at #: $ref must be a string"},
      {R"({"$ref": "other.json#/a"})",
       "JSON schema error at #: unsupported $ref other.json#/a, only references into the same document are supported"},
      {R"({"$ref": "#"})",
       "JSON schema error at #: unsupported $ref #, only references into the same document are supported"},
      {R"({"$defs": {"a~b": {}}, "$ref": "#/$defs/a~2b"})",
       "JSON schema error at #: cannot resolve $ref #/$defs/a~2b, invalid escape in a~2b"},
      {R"({"$defs": {}, "properties": {"x": {"$ref": "#/$defs/missing"}}})",
       "JSON schema error at #: cannot resolve $ref #/$defs/missing, missing not found"},
      {R"({"$defs": {}, "allOf": [{"$ref": "#/$defs/missing"}]})",
       "JSON schema error at #/allOf/0: cannot resolve $ref #/$defs/missing, missing not found"},
      {R"({"properties": {"tags": {"items": {"type": "strin"}}}})",
       "JSON schema error at #/properties/tags/items: unrecognized type strin"},
      {R"({"$defs": {"n": 7}, "$ref": "#/$defs/n"})",
       "JSON schema error at #/$defs/n: schema must be an object or a boolean"},
  };
  for (const SchemaErrorCase& c : cases) EXPECT_EQ(schema_error(c.schema), c.message) << c.schema;
}

// An index is refused when it has a leading zero, so 01 does not stand for 1, and when it equals
// the array size, as 1 does for a single element. Stepping into a number gives "not found"
// instead, since there is nothing to index.
TEST(JsonSchemaReader, ArrayPointersCheckTheirIndex) {
  const SchemaErrorCase cases[] = {
      {R"({"x": [{}], "$ref": "#/x/01"})", "JSON schema error at #: cannot resolve $ref #/x/01, 01 is out of range"},
      {R"({"x": [{}], "$ref": "#/x/1"})", "JSON schema error at #: cannot resolve $ref #/x/1, 1 is out of range"},
      {R"({"x": [], "$ref": "#/x/0"})", "JSON schema error at #: cannot resolve $ref #/x/0, 0 is out of range"},
      {R"({"x": 3, "$ref": "#/x/y"})", "JSON schema error at #: cannot resolve $ref #/x/y, y not found"},
  };
  for (const SchemaErrorCase& c : cases) EXPECT_EQ(schema_error(c.schema), c.message) << c.schema;
  // A reference may point at any place in the document, not just into $defs. The definition is
  // stored under the full reference text, and the root node reaches it through target.
  const SchemaDocument d = read_schema_text(R"({"x": [{}, {"type": "null"}], "$ref": "#/x/1"})");
  ASSERT_EQ(d.definitions.count("#/x/1"), 1u);
  EXPECT_EQ(d.root->target->kind, SchemaKind::null);
}

struct KindCase {
  const char* schema;
  SchemaKind kind;
};

// When several keywords are present, one of them decides the kind. An enum wins over type, and
// allOf wins over type object or string but not over type integer. Some keywords imply a type when
// they stand alone: maxLength gives a string, while minItems leaves the schema at any. With
// prefixItems, items false gives a tuple, but an items schema gives an array.
TEST(JsonSchemaReader, ChoosesOneKindByKeywordOrder) {
  const KindCase cases[] = {
      {"true", SchemaKind::any},
      {"{}", SchemaKind::any},
      {R"({"description": "x"})", SchemaKind::any},
      {R"({"additionalProperties": true})", SchemaKind::any},
      {R"({"additionalProperties": false})", SchemaKind::object},
      {R"({"type": "string", "enum": ["a", "b"]})", SchemaKind::enum_},
      {R"({"const": null})", SchemaKind::const_},
      {R"({"anyOf": [{}], "oneOf": [{"type": "null"}]})", SchemaKind::union_},
      {R"({"format": "email"})", SchemaKind::any},
      {R"({"format": "uuid3"})", SchemaKind::string},
      {R"({"format": "uuid6"})", SchemaKind::any},
      {R"({"maxLength": 3})", SchemaKind::string},
      {R"({"minItems": 2})", SchemaKind::any},
      {R"({"prefixItems": [{"type": "integer"}], "items": false})", SchemaKind::tuple},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "string"}})", SchemaKind::array},
      {R"({"type": "object", "allOf": [{}]})", SchemaKind::all_of},
      {R"({"type": "string", "allOf": [{}], "maxLength": 1})", SchemaKind::all_of},
      {R"({"type": "integer", "allOf": [{}]})", SchemaKind::integer},
      {R"({"type": "number", "minimum": 1})", SchemaKind::number},
  };
  // The document is a temporary that lives until the comparison is finished, so its root can still
  // be read here.
  for (const KindCase& c : cases) EXPECT_EQ(read_schema_text(c.schema).root->kind, c.kind) << c.schema;
}

// Declared properties without additionalProperties close the object, which shows as a null
// additional pointer. An object with no declared properties stays open, and its additional schema
// is of kind any.
TEST(JsonSchemaReader, ObjectsAreClosedOnlyWithDeclaredProperties) {
  // The required list names an undeclared property and holds a number; neither causes an error,
  // and neither adds a property.
  const SchemaDocument closed = read_schema_text(R"({"properties": {"a": {"type": "integer"}}, "required": ["a", "zz", 3]})");
  ASSERT_EQ(closed.root->properties.size(), 1u);
  EXPECT_TRUE(closed.root->properties[0].required);
  EXPECT_EQ(closed.root->additional, nullptr);
  const SchemaDocument open = read_schema_text(R"({"type": "object"})");
  ASSERT_NE(open.root->additional, nullptr);
  EXPECT_EQ(open.root->additional->kind, SchemaKind::any);
  // An optional property whose schema is false is left out. The same property in the required list
  // is an error, since no object could then be valid.
  const SchemaDocument dropped = read_schema_text(R"({"properties": {"a": false, "b": {}}})");
  ASSERT_EQ(dropped.root->properties.size(), 1u);
  EXPECT_EQ(dropped.root->properties[0].name, "b");
}

// A false alternative is dropped from a union as long as another one remains. If all of them are
// false, the read fails, as the oneOf row of the error table shows.
TEST(JsonSchemaReader, TypeListsAndUnionsSkipOnlyFalseAlternatives) {
  const SchemaDocument a = read_schema_text(R"({"anyOf": [false, {"type": "null"}]})");
  ASSERT_EQ(a.root->members.size(), 1u);
  EXPECT_EQ(a.root->members[0]->kind, SchemaKind::null);
  // A type list becomes a union with one member per type, in the order listed. The neighbouring
  // keywords are read again for the members, so maxLength 3 ends up on the string member.
  const SchemaDocument t = read_schema_text(R"({"type": ["string", "null"], "maxLength": 3})");
  ASSERT_EQ(t.root->members.size(), 2u);
  EXPECT_EQ(t.root->members[0]->kind, SchemaKind::string);
  EXPECT_EQ(t.root->members[0]->max_length, 3);
  EXPECT_EQ(t.root->members[1]->kind, SchemaKind::null);
  const SchemaDocument i = read_schema_text(R"({"type": ["integer", "null"], "minimum": 3})");
  EXPECT_EQ(i.root->members[0]->minimum, 3);
  EXPECT_TRUE(i.root->members[0]->has_minimum);
}

// Expected integer limits of one schema. Without a limit on a side, the flag is false and the
// value rests at INT64_MIN or INT64_MAX. The last flag marks a range that holds no 64-bit integer;
// in those rows both limits stay unset.
struct BoundCase {
  const char* schema;
  bool has_min;
  int64_t min;
  bool has_max;
  int64_t max;
  bool no_integer;
};

// Fractions round inward: above 2.5 starts at 3, and at most 10.9 ends at 10. If both forms are
// given the tighter one counts, so minimum 2 with exclusiveMinimum 4 gives 5. A limit beyond the
// 64-bit range either excludes every integer, as minimum 1e300 does, or restricts nothing, as
// minimum -1e300 does. An exclusive minimum of INT64_MAX needs a value one higher, which does not
// exist, so it also counts as an empty range.
TEST(JsonSchemaReader, IntegerBoundsRoundAndTakeTheTighter) {
  const BoundCase cases[] = {
      {R"({"type": "integer", "exclusiveMinimum": 2.5, "maximum": 10.9})", true, 3, true, 10, false},
      {R"({"type": "integer", "minimum": 1e300})", false, INT64_MIN, false, INT64_MAX, true},
      {R"({"type": "integer", "minimum": -1e300})", false, INT64_MIN, false, INT64_MAX, false},
      {R"({"type": "integer", "maximum": -1e300})", false, INT64_MIN, false, INT64_MAX, true},
      {R"({"type": "integer", "minimum": 2, "exclusiveMinimum": 4})", true, 5, false, INT64_MAX, false},
      {R"({"type": "integer", "maximum": 9, "exclusiveMaximum": 5})", false, INT64_MIN, true, 4, false},
      {R"({"type": "integer", "exclusiveMaximum": 2.5})", false, INT64_MIN, true, 2, false},
      {R"({"type": "integer", "exclusiveMinimum": -2.5})", true, -2, false, INT64_MAX, false},
      {R"({"type": "integer", "exclusiveMinimum": 9223372036854775807})", false, INT64_MIN, false, INT64_MAX, true},
      {R"({"type": "integer", "exclusiveMaximum": -9223372036854775808})", false, INT64_MIN, false, INT64_MAX, true},
      {R"({"type": "integer", "minimum": 99999999999999999999})", false, INT64_MIN, false, INT64_MAX, true},
      {R"({"type": "integer", "maximum": 99999999999999999999})", false, INT64_MIN, false, INT64_MAX, false},
      {R"({"type": "integer", "minimum": -9223372036854775808})", true, INT64_MIN, false, INT64_MAX, false},
  };
  for (const BoundCase& c : cases) {
    const SchemaDocument d = read_schema_text(c.schema);
    EXPECT_EQ(d.root->has_minimum, c.has_min) << c.schema;
    EXPECT_EQ(d.root->minimum, c.min) << c.schema;
    EXPECT_EQ(d.root->has_maximum, c.has_max) << c.schema;
    EXPECT_EQ(d.root->maximum, c.max) << c.schema;
    EXPECT_EQ(d.root->no_integer, c.no_integer) << c.schema;
  }
}

// An items value of false still gives an array, one whose largest length is 0. A plain array type
// gets an items schema of kind any, and a list under items is read as a tuple.
TEST(JsonSchemaReader, ArraysAndCounts) {
  const SchemaDocument none = read_schema_text(R"({"items": false})");
  EXPECT_EQ(none.root->kind, SchemaKind::array);
  EXPECT_EQ(none.root->max_items, 0);
  const SchemaDocument counted = read_schema_text(R"({"type": "array", "minItems": 1, "maxItems": 4})");
  EXPECT_EQ(counted.root->items->kind, SchemaKind::any);
  EXPECT_EQ(counted.root->min_items, 1);
  EXPECT_EQ(counted.root->max_items, 4);
  const SchemaDocument tuple = read_schema_text(R"({"items": [{"type": "integer"}, {"type": "null"}]})");
  ASSERT_EQ(tuple.root->kind, SchemaKind::tuple);
  EXPECT_EQ(tuple.root->members.size(), 2u);
}

// The definition refers to itself through its property, so a reader that expanded references in
// place would not come to an end.
TEST(JsonSchemaReader, RecursiveReferencesTerminateAndShareOneDefinition) {
  const SchemaDocument d =
      read_schema_text(R"({"$defs": {"n": {"properties": {"next": {"$ref": "#/$defs/n"}}}}, "$ref": "#/$defs/n"})");
  ASSERT_EQ(d.definitions.size(), 1u);
  // This pointer is borrowed from the document and is valid only while d lives.
  const SchemaNode* def = d.definitions.at("#/$defs/n").get();
  EXPECT_EQ(d.root->kind, SchemaKind::ref);
  EXPECT_EQ(d.root->target, def);
  ASSERT_EQ(def->properties.size(), 1u);
  // Comparing addresses shows that the cycle closes on the same node and that no equal copy was
  // made.
  EXPECT_EQ(def->properties[0].node->target, def);
}

TEST(JsonSchemaReader, FalseTestFollowsReferencesUpToItsBound) {
  EXPECT_EQ(schema_error(R"({"$defs": {"f": false}, "properties": {"a": {"$ref": "#/$defs/f"}}, "required": ["a"]})"),
            "JSON schema error at #/properties/a: required property a has the schema false, no value is valid");
  // 33 chained references: the false test gives up, the property is read and
  // fails when the chain's end is read.
  std::string defs;
  // Links r0 to r32 each to the next one, with r33 as the false end. Together with the reference
  // in the property, 34 steps lead to the false value.
  for (int i = 0; i < 33; ++i) defs += "\"r" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/r" + std::to_string(i + 1) + "\"}, ";
  defs += "\"r33\": false";
  const std::string schema =
      "{\"$defs\": {" + defs + "}, \"properties\": {\"a\": {\"$ref\": \"#/$defs/r0\"}}, \"required\": [\"a\"]}";
  EXPECT_EQ(schema_error(schema), "JSON schema error at #/$defs/r33: the schema false has no valid value");
  // The false value reached by the 31st replacement still counts; by the
  // 32nd it does not.
  auto chain = [](int last) {
    std::string d;
    // Every link ends with a comma, which is valid because the false entry is appended after the
    // loop. The property's own reference counts as the first replacement, so chain(30) reaches r30
    // with the 31st and chain(31) reaches r31 with the 32nd.
    for (int i = 0; i < last; ++i) d += "\"r" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/r" + std::to_string(i + 1) + "\"}, ";
    d += "\"r" + std::to_string(last) + "\": false";
    return "{\"$defs\": {" + d + "}, \"properties\": {\"a\": {\"$ref\": \"#/$defs/r0\"}}, \"required\": [\"a\"]}";
  };
  EXPECT_EQ(schema_error(chain(30)),
            "JSON schema error at #/properties/a: required property a has the schema false, no value is valid");
  EXPECT_EQ(schema_error(chain(31)), "JSON schema error at #/$defs/r31: the schema false has no valid value");
}

// Each definition nests one items level and refers to the next, so no single definition is deep.
// The depth has to be counted across references for the limit to apply here.
TEST(JsonSchemaReader, LongReferenceChainsAreBounded) {
  std::string defs;
  const int n = 5000;
  for (int i = 0; i < n; ++i) defs += "\"a" + std::to_string(i) + "\": {\"items\": {\"$ref\": \"#/$defs/a" + std::to_string(i + 1) + "\"}}, ";
  defs += "\"a" + std::to_string(n) + "\": {}";
  const std::string schema = "{\"$defs\": {" + defs + "}, \"$ref\": \"#/$defs/a0\"}";
  // Only part of the message is checked, so the exact depth and path at which reading stops may
  // change without breaking the test.
  const std::string error = schema_error(schema);
  EXPECT_NE(error.find("schema nesting is too deep"), std::string::npos) << error;
}

TEST(JsonSchemaReader, NestedTypeListsAreBounded) {
  // Every level is read once per listed type: 2^40 reads without a bound.
  std::string schema = "{}";
  // Each turn wraps the schema once, so the text grows by a constant amount while the number of
  // reads doubles. A limit on text length or on depth 40 would say little about the work, so the
  // reads themselves have to be bounded.
  for (int i = 0; i < 40; ++i) schema = R"({"type": ["array", "array"], "items": )" + schema + "}";
  const std::string error = schema_error(schema);
  EXPECT_NE(error.find("schema is too large to read"), std::string::npos) << error;
}

TEST(JsonSchemaReader, RootDocumentResolvesReferencesOfAPart) {
  const JsonNode whole = json(R"({"defs": {"x": {"type": "boolean"}}, "part": {"$ref": "#/defs/x"}})");
  // The second argument is the document in which references are looked up. The part has no defs of
  // its own, so #/defs/x resolves only because the whole document is passed along.
  const SchemaDocument d = read_schema(*whole.member("part"), &whole);
  ASSERT_NE(d.root->target, nullptr);
  EXPECT_EQ(d.root->target->kind, SchemaKind::boolean);
}

}  // namespace
}  // namespace trevik::program::grammar
