/*
 * Checks the conversion of JSON schemas into grammar text by comparing rule names and rule bodies
 * exactly. A schema text is parsed, read into a schema document and converted, and the resulting
 * lines are split into a map from rule name to body. Whole-schema tests go through
 * schema_to_grammar, which throws on errors, while the last two drive a SchemaConverter directly,
 * adding rules under chosen names before formatting them. Because bodies are compared as text,
 * even a change of blanks in the converter's output shows up here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/json_node.h"
#include "program/grammar/json_schema.h"

namespace trevik::program::grammar {
namespace {

// The empty first alternative makes whitespace optional, and the repeat limits keep a generated
// text from running on in blanks forever. It is kept as one line because the tests of complete
// grammars expect it last.
const char* const kSpaceRule = R"(space ::= | " " | "\n"{1,2} [ \t]{0,20})";

// A parse failure is only recorded, so read_schema still runs on the node. The returned document
// owns the tree that the tests reach and modify through its root.
SchemaDocument read(const std::string& text) {
  JsonNode node;
  std::string error;
  EXPECT_TRUE(parse_json_node(text, node, error)) << error;
  return read_schema(node);
}

std::string convert(const std::string& schema) { return schema_to_grammar(read(schema)); }

// Only std::invalid_argument is turned into text; any other exception escapes and fails the test.
// The closing marker shows up in the comparison when a schema converts although an error was
// expected.
std::string convert_error(const std::string& schema) {
  try {
    convert(schema);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

// Rule name -> body of a formatted grammar.
std::map<std::string, std::string> rules_of(const std::string& grammar) {
  // Needs one rule per line, each ending in a newline, because the next position is taken from the
  // newline found. The first " ::= " splits the line and its five characters are skipped. If a
  // name came twice, the later body would replace the earlier.
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < grammar.size()) {
    const size_t eol = grammar.find('\n', pos);
    const std::string line = grammar.substr(pos, eol - pos);
    const size_t sep = line.find(" ::= ");
    out[line.substr(0, sep)] = line.substr(sep + 5);
    pos = eol + 1;
  }
  return out;
}

// The map sorts the names, so the result does not depend on the order in which the rules were
// made.
std::string names_of(const std::string& grammar) {
  std::string out;
  for (const auto& [name, body] : rules_of(grammar)) out += (out.empty() ? "" : " ") + name;
  return out;
}

// The complete text is compared, so this also fixes the alphabetical order of the rules and the
// absence of unneeded ones. An integral part is a lone 0 or 1 to 16 digits without a leading zero.
TEST(JsonSchemaConverter, ObjectWithOneRequiredIntegerProperty) {
  EXPECT_EQ(convert(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})"),
            std::string("a-kv ::= \"\\\"a\\\"\" space \":\" space integer\n") +
                "integer ::= (\"-\"? integral-part)\n" + "integral-part ::= [0] | [1-9] [0-9]{0,15}\n" +
                "root ::= \"{\" space a-kv space \"}\"\n" + kSpaceRule + "\n");
}

// Accepting any value pulls in the rules for every JSON type, since value refers to them directly
// or through array and object.
TEST(JsonSchemaConverter, EmptySchemaAdmitsAnyValue) {
  const std::string g = convert("{}");
  EXPECT_EQ(names_of(g), "array boolean char decimal-part integral-part null number object root space string value");
  EXPECT_EQ(rules_of(g)["root"], "value");
}

// The body is copied into root, so no rule named string appears, but the char rule it refers to
// must still be emitted.
TEST(JsonSchemaConverter, PlainStringUsesThePrimitiveBodyAsRoot) {
  EXPECT_EQ(convert(R"({"type":"string"})"),
            std::string("char ::= [^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4})\n") +
                "root ::= \"\\\"\" char* \"\\\"\"\n" + kSpaceRule + "\n");
}

// One expectation: converting the schema must yield a rule of this name with exactly this body. A
// schema is repeated where several of its rules matter.
struct RuleCase {
  const char* schema;
  const char* rule;
  const char* body;
};

// The range 5 to 123 is split by digit count: [5-9], then 10 to 89 and 90 to 99, then a leading 1
// followed by 00 to 19 or 20 to 23. A separated list spends one element before its repeat, so 2 to
// 5 items become one null and {1,4} more. For strings a pattern takes precedence over a format,
// and a format over length limits. Merged bounds keep the tightest pair: minimum 1 with maxima 3
// and 9 gives [1-3].
TEST(JsonSchemaConverter, GoldenRules) {
  // Optional properties keep their declared order but may be skipped: after a, either b with
  // b-rest or c alone may follow, and b-rest offers only c. The additional-k rule keeps extra keys
  // apart from the declared "a": a key starting with a needs at least one more character, other
  // first characters are free, and the empty key is allowed.
  const RuleCase cases[] = {
      // Integer ranges get one rule around the range text.
      {R"({"type":"integer","minimum":5,"maximum":123})", "root",
       R"(([5-9] | ([1-8] [0-9] | [9] [0-9]) | "1" ([0-1] [0-9] | [2] [0-3])))"},
      // Reserved names get a dash; an integer property makes no rule of its own.
      {R"({"type":"object","properties":{"string":{"type":"integer"}},"required":["string"]})", "string-kv",
       R"("\"string\"" space ":" space integer)"},
      {R"({"type":"object","properties":{"root":{"enum":[1]}},"required":["root"]})", "root-", R"(("1"))"},
      {R"({"type":"object","properties":{"root":{"enum":[1]}},"required":["root"]})", "root",
       R"("{" space root-kv space "}")"},
      // Names that clean to the same text get numbered variants.
      {R"({"properties":{"a b":{"enum":[1]},"a.b":{"enum":[2]}},"required":["a b","a.b"]})", "a-b0", R"(("2"))"},
      {R"({"properties":{"a b":{"enum":[1]},"a.b":{"enum":[2]}},"required":["a b","a.b"]})", "a-b-kv0",
       R"("\"a.b\"" space ":" space a-b0)"},
      // Enums keep repeats; a one-member allOf over an enum sorts and dedups.
      {R"({"enum":["b","a","b"]})", "root", R"(("\"b\"" | "\"a\"" | "\"b\""))"},
      {R"({"allOf":[{"enum":["b","a","b"]}]})", "root", R"(("\"a\"" | "\"b\""))"},
      {R"({"const":{"k":[1,2.50]}})", "root", R"("{\"k\":[1,2.5]}")"},
      {R"({"properties":{}, "additionalProperties": false})", "root", R"("{" space "}")"},
      {R"({"type":"object"})", "root", "object"},
      {R"({"items":[]})", "root", R"("[" space  space "]")"},
      {R"({"items":[{"type":"null"},{"type":"boolean"}]})", "root", R"("[" space null "," space boolean space "]")"},
      {R"({"type":"array","items":{"type":"null"},"maxItems":0})", "root", R"("[" space  space "]")"},
      {R"({"type":"array","items":{"type":"null"},"minItems":2,"maxItems":5})", "root",
       R"("[" space null ("," space null){1,4} space "]")"},
      {R"({"type":"array","items":{"type":"null"}})", "root", R"("[" space (null ("," space null)*)? space "]")"},
      {R"({"type":"array"})", "root", R"("[" space ( value ("," space value)* )? space "]")"},
      {R"({"type":"string","minLength":2,"maxLength":5})", "root", R"("\"" char{2,5} "\"")"},
      {R"({"type":"string","minLength":1})", "root", R"("\"" char+ "\"")"},
      {R"({"type":"string","format":"uuid","minLength":100})", "root",
       R"("\"" [0-9a-fA-F]{8} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{12} "\"")"},
      {R"({"type":"string","format":"date-time","maxLength":1})", "root", "date-time-string"},
      {R"({"type":"string","pattern":"^x$","format":"date","minLength":4})", "root", R"("\"" ("x") "\"")"},
      {R"({"properties":{"when":{"type":"string","format":"date-time"}}})", "when", "date-time-string"},
      {R"({"properties":{"when":{"type":"string","format":"date-time"}}})", "date-time", R"(date "T" time)"},
      {R"({"properties":{"when":{"type":"string","format":"date-time"}}})", "date-time-string",
       R"("\"" date-time "\"")"},
      {R"({"type":"number","minimum":3})", "root",
       R"(("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)?)"},
      {R"({"anyOf":[{"type":"null"},{"type":"integer","minimum":0,"maximum":0}]})", "root",
       "null | alternative-1"},
      {R"({"anyOf":[{"type":"null"},{"type":"integer","minimum":0,"maximum":0}]})", "alternative-1", R"(("0"))"},
      {R"({"properties":{"x":{"type":["null","boolean"]}}})", "x", "null | boolean"},
      // References: named after the pointer, recursive ones end.
      {R"({"$defs":{"Item":{"type":"null"}},"properties":{"a":{"$ref":"#/$defs/Item"}}})", "a", "null"},
      {R"({"$defs":{"Item":{"enum":[1]}},"properties":{"a":{"$ref":"#/$defs/Item"}}})", "a", "ref-defs-Item"},
      {R"({"$defs":{"n":{"properties":{"next":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})", "ref-defs-n",
       R"("{" space  ( ref-defs-n-next-kv )? space "}")"},
      {R"({"$defs":{"n":{"properties":{"next":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})", "root", "ref-defs-n"},
      {R"({"$defs":{"n":{"properties":{"next":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})", "ref-defs-n-next", "ref-defs-n"},
      // Objects: plain shape with required and optional properties.
      {R"({"properties":{"a":{"enum":[1]},"b":{"enum":[2]},"c":{"enum":[3]}},"required":["a"]})", "root",
       R"("{" space a-kv ( "," space ( b-kv b-rest | c-kv ) )? space "}")"},
      {R"({"properties":{"a":{"enum":[1]},"b":{"enum":[2]},"c":{"enum":[3]}},"required":["a"]})", "b-rest",
       R"(( "," space c-kv )?)"},
      {R"({"properties":{"a":{"enum":[1]}},"additionalProperties":{"type":"integer"}})", "root",
       R"("{" space  ( a-kv a-rest | additional-kv ( "," space additional-kv )* )? space "}")"},
      {R"({"properties":{"a":{"enum":[1]}},"additionalProperties":{"type":"integer"}})", "a-rest",
       R"(( "," space additional-kv )*)"},
      {R"({"properties":{"a":{"enum":[1]}},"additionalProperties":{"type":"integer"}})", "additional-kv",
       R"(additional-k ":" space integer)"},
      {R"({"properties":{"a":{"enum":[1]}},"additionalProperties":{"type":"integer"}})", "additional-k",
       R"(["] ( [a] char+ | ([^"\\\x7F\x00-\x1Fa] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char* )? ["])"},
      {R"({"additionalProperties":{"type":"integer"}})", "additional-kv", R"(string ":" space integer)"},
      // allOf merges objects, intersects enums and combines integer bounds.
      {R"({"allOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"a":{"type":"null"},"b":{"type":"null"}}}]})",
       "root", R"("{" space a-kv ( "," space ( b-kv ) )? space "}")"},
      {R"({"allOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"a":{"type":"null"}}}]})", "a-kv",
       R"("\"a\"" space ":" space null)"},
      {R"({"allOf":[{"enum":[1,2,3]},{"enum":[3,2]}]})", "root", R"(("2" | "3"))"},
      {R"({"allOf":[{"type":"integer","minimum":1},{"type":"number","maximum":3},{"type":"integer","maximum":9}]})",
       "root", R"(([1-3]))"},
      {R"({"allOf":[{"type":"string","maxLength":4},{"type":"string","minLength":2,"maxLength":9}]})", "root",
       R"("\"" char{2,4} "\"")"},
      {R"({"allOf":[{"const":7},{"type":"string"}]})", "root", R"("7")"},
      {R"({"allOf":[{},{}]})", "root", "value"},
  };
  for (const RuleCase& c : cases) {
    const std::string g = convert(c.schema);
    std::string parse_error;
    // The whole grammar has to parse, not just the one rule compared below.
    EXPECT_TRUE(parse_grammar(g, parse_error)) << c.schema << "\n" << g << parse_error;
    const auto rules = rules_of(g);
    auto it = rules.find(c.rule);
    // This has to be a fatal check because the iterator is dereferenced next; a missing rule
    // therefore also ends the remaining cases.
    ASSERT_NE(it, rules.end()) << c.schema << " has no rule " << c.rule << ":\n" << g;
    EXPECT_EQ(it->second, c.body) << c.schema << "\n" << g;
  }
}

// Conversion carries on after an error, and the exception's message lists the errors one per line
// under a fixed heading. The last case shows it: property a has crossed bounds and b a bad
// pattern, and both are reported in property order.
TEST(JsonSchemaConverter, ErrorsAreCollectedInOrder) {
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"type":"integer","minimum":5,"maximum":4})", "minimum exceeds maximum"},
      {R"({"type":"integer","minimum":1e300})", "no int64 value satisfies the bounds"},
      {R"({"type":"string","minLength":5,"maxLength":4})", "minLength exceeds maxLength"},
      {R"({"type":"array","minItems":5,"maxItems":4})", "minItems exceeds maxItems"},
      {R"({"allOf":[{"enum":[1]},{"enum":[2]}]})", "allOf enum branches have empty intersection"},
      {R"({"allOf":[{"type":"string"},{"type":"null"}]})", "Unsupported non-object allOf combination"},
      {R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"}]}},"allOf":[{"$ref":"#/$defs/a"}]})", "Cyclic $ref in allOf"},
      {R"({"type":"string","pattern":"^a{2,1}$"})", "Invalid pattern ^a{2,1}$: repetition minimum exceeds maximum"},
      {R"({"properties":{"a":{"type":"integer","minimum":3,"maximum":1},"b":{"type":"string","pattern":"^*a$"}}})",
       "minimum exceeds maximum\nInvalid pattern ^*a$: nothing to repeat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_error(c.schema), std::string("JSON schema conversion failed:\n") + c.message) << c.schema;
  }
}

// The returned name is the one to use in other rules, as it can differ from the one asked for. "fn
// 0" is cleaned to fn-0, and asking again with the same body gives the same rule. A different body
// under fn-0 needs a free name, so a 0 is appended, giving fn-00.
TEST(JsonSchemaConverter, ConverterApiSharesRulesAcrossCalls) {
  SchemaConverter conv;
  const std::string fn = conv.add_rule("fn 0", R"("x")");
  EXPECT_EQ(fn, "fn-0");
  EXPECT_EQ(conv.add_rule("fn 0", R"("x")"), "fn-0");
  EXPECT_EQ(conv.add_rule("fn-0", R"("y")"), "fn-00");
  const SchemaDocument d = read(R"({"$defs":{"i":{"enum":[1]}},"properties":{"a":{"$ref":"#/$defs/i"}},"required":["a"]})");
  // Rules made for nested properties take the given name as a prefix, which keeps t1-a and t2-a
  // apart although both come from the same schema.
  EXPECT_EQ(conv.add_rule_for("t1", *d.root), "t1");
  EXPECT_EQ(conv.add_rule_for("t2", *d.root), "t2");
  const auto rules = rules_of(conv.format_rules());
  // The reference is converted again in the second call under the next free name.
  EXPECT_EQ(rules.at("t1-a"), "ref-defs-i");
  EXPECT_EQ(rules.at("t2-a"), "ref-defs-i0");
  EXPECT_NO_THROW(conv.check_errors());
  // As the name of a top-level rule, root is used unchanged, whereas a property called root gets a
  // dash.
  EXPECT_EQ(conv.add_rule_for("root", *read(R"({"type":"null"})").root), "root");
}

TEST(JsonSchemaConverter, FreeAndOrderedObjectShapes) {
  SchemaDocument d = read(
      R"({"properties":{"a":{"enum":[1]},"b":{"enum":[2]},"c":{"enum":[3]}},"required":["a","c"]})");
  // The number after p-req is a bit mask of the required properties still to be written: a is 1
  // and c is 2, so the start is 3. Writing a leaves p-req2 and writing c leaves p-req1. Optional
  // entries can stand before each required one through p-opt-pre, and after the last through
  // p-opt-suf.
  d.root->any_order = true;
  SchemaConverter free_conv;
  EXPECT_EQ(free_conv.add_rule_for("p", *d.root), "p");
  auto r = rules_of(free_conv.format_rules());
  EXPECT_EQ(r.at("p"), R"("{" space p-req3 space "}")");
  EXPECT_EQ(r.at("p-req3"), R"(p-opt-pre p-a-kv "," space p-req2 | p-opt-pre p-c-kv "," space p-req1)");
  EXPECT_EQ(r.at("p-req1"), "p-opt-pre p-a-kv p-opt-suf");
  EXPECT_EQ(r.at("p-opt"), "p-b-kv");
  EXPECT_EQ(r.at("p-opt-pre"), R"(( p-opt "," space )*)");

  SchemaDocument args = read(R"({"properties":{"a":{"enum":[1]},"b":{"enum":[2]}},"required":["a"]})");
  // The number after args-rest is the index of the next property in declared order. Such a rule
  // runs after an earlier entry, so it begins with the comma; the required a comes first in the
  // object and is written without one. An optional property has its comma inside the optional
  // group, so leaving out b leaves no stray comma.
  args.root->keep_order = true;
  SchemaConverter ordered;
  EXPECT_EQ(ordered.add_rule_for("args", *args.root), "args");
  r = rules_of(ordered.format_rules());
  EXPECT_EQ(r.at("args"), R"("{" space args-a-kv args-rest1 space "}")");
  EXPECT_EQ(r.at("args-rest1"), R"(( "," space args-b-kv )?)");
  EXPECT_EQ(r.at("args-rest0"), R"("," space args-a-kv args-rest1)");

  SchemaDocument opt = read(R"({"properties":{"a":{"enum":[1]},"b":{"enum":[2]}}})");
  // With no required property, the whole content is optional and any property may come first. The
  // o-first0 rule therefore lists each possible first entry without a comma: a may be followed by
  // o-rest1, while b is the last property and ends the list.
  opt.root->keep_order = true;
  SchemaConverter ordered_opt;
  ordered_opt.add_rule_for("o", *opt.root);
  r = rules_of(ordered_opt.format_rules());
  EXPECT_EQ(r.at("o"), R"("{" space ( o-first0 )? space "}")");
  EXPECT_EQ(r.at("o-first0"), "o-a-kv o-rest1 | o-b-kv");
}

}  // namespace
}  // namespace trevik::program::grammar
