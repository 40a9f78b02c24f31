/*
 * Turns a JSON array of tools into grammar text whose root rule matches calls to those tools, or
 * an answer that follows a schema when one is given. build_tool_grammar drives the work: a
 * ToolBuilder writes one rule per function into a shared SchemaConverter, and the call markup is
 * wrapped around their alternatives. Arguments take one of two shapes, set by the model's call
 * syntax: a single JSON object, or a list of tagged parameters whose values are raw text or JSON.
 * The schema helpers decide which of the two a value needs. Problems inside a tool travel as
 * ToolError and come out as error text with an empty result.
 */
#include "program/grammar/grammar_tools.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "program/grammar/json_schema.h"
#include "program/grammar/markup.h"

namespace trevik::program::grammar {

namespace {

std::string lit(const std::string& s) { return grammar_literal(s); }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Carries a finished message, with its "tools: " prefix, from any depth of the builder to
// build_tool_grammar, which copies it into error unchanged.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

JsonNode make_bool(bool v) {
  JsonNode n;
  n.kind = JsonKind::boolean;
  n.flag = v;
  return n;
}
JsonNode make_string(const std::string& s) {
  JsonNode n;
  n.kind = JsonKind::string;
  n.text = s;
  return n;
}
JsonNode make_object() {
  JsonNode n;
  n.kind = JsonKind::object;
  return n;
}
JsonNode make_array() {
  JsonNode n;
  n.kind = JsonKind::array;
  return n;
}

// Tests for presence alone; a key with a null or malformed value counts as well.
bool has_any(const JsonNode& s, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (s.member(k) != nullptr) return true;
  }
  return false;
}

// ---- string tests --------------------------------------------------------

bool is_string_type(const JsonNode* type) {
  if (type == nullptr) return false;
  if (type->is_string()) return type->text == "string";
  if (type->is_array()) {
    for (const auto& item : type->items) {
      if (item.is_string() && item.text == "string") return true;
    }
  }
  return false;
}

// True for a schema that admits nothing but plain strings or null. has_string is set when a string
// is seen and never cleared, so a caller can gather it over several variants: {"type":"null"}
// returns true and leaves it as it was.
bool is_plain_string_variant(const JsonNode& s, bool& has_string) {
  if (!s.is_object()) return false;
  if (has_any(s, {"enum", "const", "anyOf", "oneOf", "allOf", "properties", "items", "$ref"})) return false;
  const JsonNode* type = s.member("type");
  if (type == nullptr) return false;
  if (type->is_string()) {
    if (type->text == "string") {
      has_string = true;
      return true;
    }
    return type->text == "null";
  }
  if (!type->is_array()) return false;
  bool saw_string = false;
  for (const auto& item : type->items) {
    if (!item.is_string() || (item.text != "string" && item.text != "null")) return false;
    if (item.text == "string") saw_string = true;
  }
  if (saw_string) has_string = true;
  return true;
}

// True when a lone union keyword lists plain string or null variants with at least one string
// among them. A union of string and null qualifies, null alone does not, and string with integer
// does not.
bool is_string_union(const JsonNode& s, const JsonNode& root) {
  if (!s.is_object()) return false;
  if (has_any(s, {"type", "enum", "const", "properties", "items"})) return false;
  const JsonNode* list = nullptr;
  const char* which = nullptr;
  for (const char* k : {"anyOf", "oneOf", "allOf"}) {
    if (const JsonNode* v = s.member(k)) {
      if (list != nullptr) return false;
      list = v;
      which = k;
    }
  }
  if (list == nullptr || !list->is_array() || list->items.empty()) return false;
  // An allOf with several members is an intersection rather than a choice, so it is taken only
  // when it has a single member.
  if (std::string(which) == "allOf" && list->items.size() != 1) return false;
  bool has_string = false;
  for (const auto& item : list->items) {
    const JsonNode* r = resolve_ref(&root, &item);
    if (r == nullptr || !is_plain_string_variant(*r, has_string)) return false;
  }
  return has_string;
}

// ---- the part of a schema that is not a plain string ---------------------

struct Stripped {
  // remains says that something other than a plain string is allowed, and remainder is its schema;
  // has_string says that a plain string is allowed too. With both flags false no value is valid,
  // as for the schema false.
  bool remains = false;
  bool has_string = false;
  JsonNode remainder;
};

Stripped remainder_of(const JsonNode& s) { return {true, false, s}; }

Stripped strip_string_alternatives(const JsonNode* s, const JsonNode& root, int depth,
                                   std::set<const JsonNode*>& visiting) {
  if (s == nullptr) return {};
  if (s->is_boolean()) {
    if (!s->flag) return {};
    return {true, false, make_bool(true)};
  }
  // A reference back to a schema on the current path, or nesting beyond 16, ends the search and
  // keeps the schema whole as a remainder.
  if (!s->is_object() || depth > 16 || visiting.count(s) != 0) return remainder_of(*s);
  visiting.insert(s);
  Stripped out;
  const JsonNode* ref = s->member("$ref");
  const JsonNode* type = s->member("type");
  const bool blocked = has_any(*s, {"enum", "const", "anyOf", "oneOf", "allOf", "properties", "items"});
  if (ref != nullptr && ref->is_string()) {
    const JsonNode* target = resolve_ref(&root, s);
    if (target == nullptr) {
      out = remainder_of(*s);
    } else {
      Stripped t = strip_string_alternatives(target, root, depth + 1, visiting);
      // If the target allows a string, its own remainder replaces the reference. Otherwise the
      // reference is kept as written and the JSON rule resolves it later.
      if (t.has_string) {
        out = std::move(t);
        out.has_string = true;
      } else {
        out = {t.remains, false, *s};
      }
    }
  } else if (type != nullptr) {
    if (type->is_string()) {
      if (type->text == "string" && !blocked) {
        out.has_string = true;
      } else {
        out = remainder_of(*s);
      }
    } else if (type->is_array() && !has_any(*s, {"enum", "const", "anyOf", "oneOf", "allOf"})) {
      std::vector<JsonNode> others;
      bool saw = false;
      for (const auto& item : type->items) {
        if (item.is_string() && item.text == "string") {
          saw = true;
        } else {
          others.push_back(item);
        }
      }
      if (saw) {
        out.has_string = true;
        if (!others.empty()) {
          out.remains = true;
          out.remainder = *s;
          JsonNode t;
          if (others.size() == 1) {
            t = others[0];
          } else {
            t = make_array();
            t.items = std::move(others);
          }
          out.remainder.set_member("type", std::move(t));
        }
      } else {
        out = remainder_of(*s);
      }
    } else {
      out = remainder_of(*s);
    }
  } else if (!has_any(*s, {"enum", "const", "properties", "items"})) {
    bool split = false;
    // Strips each alternative and rebuilds the union from what is left. anyOf of string, integer
    // and object leaves anyOf of integer and object; with one survivor that schema stands alone,
    // and with none nothing remains.
    for (const char* key : {"oneOf", "anyOf"}) {
      const JsonNode* list = s->member(key);
      if (list == nullptr || !list->is_array() || list->items.empty()) continue;
      split = true;
      std::vector<JsonNode> rest;
      for (const auto& item : list->items) {
        Stripped r = strip_string_alternatives(&item, root, depth + 1, visiting);
        if (r.has_string) out.has_string = true;
        if (r.remains) rest.push_back(std::move(r.remainder));
      }
      if (rest.size() >= 2) {
        out.remains = true;
        out.remainder = *s;
        JsonNode arr = make_array();
        arr.items = std::move(rest);
        out.remainder.set_member(key, std::move(arr));
      } else if (rest.size() == 1) {
        out.remains = true;
        out.remainder = std::move(rest[0]);
      }
      // The first usable keyword settles the result, so oneOf is taken before anyOf.
      break;
    }
    if (!split) {
      const JsonNode* all = s->member("allOf");
      if (all != nullptr && all->is_array() && all->items.size() == 1) {
        out = strip_string_alternatives(&all->items[0], root, depth + 1, visiting);
      } else {
        out = remainder_of(*s);
      }
    }
  } else {
    out = remainder_of(*s);
  }
  // Leaving the path removes the schema from the set, so two sibling alternatives may use the same
  // definition without being mistaken for a cycle.
  visiting.erase(s);
  return out;
}

Stripped strip_string_alternatives(const JsonNode& s, const JsonNode& root) {
  std::set<const JsonNode*> visiting;
  return strip_string_alternatives(&s, root, 0, visiting);
}

// ---- object variants merged into one parameters object -------------------

void collect_object_variants(const JsonNode& root, const JsonNode& s, std::vector<const JsonNode*>& list,
                             int depth) {
  // The collected pointers may lead into root, so the tree has to stay alive and unchanged while
  // the list is in use. The depth limit also ends references that run in a circle.
  const JsonNode* r = resolve_ref(&root, &s);
  if (r == nullptr || !r->is_object() || depth > 8) return;
  bool followed = false;
  for (const char* key : {"oneOf", "anyOf"}) {
    const JsonNode* v = r->member(key);
    if (v != nullptr && v->is_array()) {
      followed = true;
      for (const auto& item : v->items) collect_object_variants(root, item, list, depth + 1);
    }
  }
  // A schema with a union is represented by its alternatives and is not listed itself; a leaf
  // counts only when it has a properties object.
  if (!followed) {
    const JsonNode* props = r->member("properties");
    if (props != nullptr && props->is_object()) list.push_back(r);
  }
}

// Combines two schemas of the same property name so that a value valid for either one is accepted.
JsonNode merge_property_schemas(const JsonNode& a, const JsonNode& b) {
  if (a.to_text() == b.to_text()) return a;
  if (a.is_string_enum() && b.is_string_enum()) {
    // Two string enums become one, in the order of a with the new values of b behind: ["a","b"]
    // and ["b","c"] give ["a","b","c"].
    JsonNode merged = a;
    JsonNode values = *a.member("enum");
    for (const auto& v : b.member("enum")->items) {
      const bool listed = std::any_of(values.items.begin(), values.items.end(),
                                      [&](const JsonNode& x) { return x.text == v.text; });
      if (!listed) values.items.push_back(v);
    }
    merged.set_member("enum", std::move(values));
    return merged;
  }
  JsonNode list = make_array();
  const JsonNode* any = a.member("anyOf");
  // When a is already a bare anyOf from an earlier merge, its list is extended. Three variants
  // with integer, boolean and number thus give one flat list of three instead of nested unions.
  if (a.is_object() && a.members.size() == 1 && any != nullptr && any->is_array()) {
    list.items = any->items;
  } else {
    list.items.push_back(a);
  }
  const std::string bt = b.to_text();
  const bool listed = std::any_of(list.items.begin(), list.items.end(),
                                  [&](const JsonNode& x) { return x.to_text() == bt; });
  if (!listed) list.items.push_back(b);
  JsonNode out = make_object();
  out.set_member("anyOf", std::move(list));
  return out;
}

// Rewrites parameters given as a union of objects into one object with all their properties. It
// returns nullopt when the schema has properties of its own or no variant has any, and the caller
// then keeps the original.
std::optional<JsonNode> flatten_union_parameters(const JsonNode* p) {
  if (p == nullptr || !p->is_object()) return std::nullopt;
  const JsonNode* props = p->member("properties");
  if (props != nullptr && props->is_object() && !props->members.empty()) return std::nullopt;
  std::vector<const JsonNode*> variants;
  for (const char* key : {"oneOf", "anyOf"}) {
    const JsonNode* v = p->member(key);
    if (v != nullptr && v->is_array()) {
      for (const auto& item : v->items) collect_object_variants(*p, item, variants, 0);
    }
  }
  if (variants.empty()) return std::nullopt;
  JsonNode merged = make_object();
  std::vector<std::string> names;
  std::vector<std::size_t> counts;
  for (const JsonNode* var : variants) {
    for (const auto& m : var->member("properties")->members) {
      const JsonNode* r = resolve_ref(p, &m.value);
      JsonNode schema = r != nullptr ? *r : make_object();
      if (JsonNode* earlier = merged.member(m.key)) {
        *earlier = merge_property_schemas(*earlier, schema);
      } else {
        merged.members.push_back({m.key, std::move(schema)});
        names.push_back(m.key);
        counts.push_back(0);
      }
    }
    if (const JsonNode* req = var->member("required"); req != nullptr && req->is_array()) {
      for (const auto& item : req->items) {
        if (!item.is_string()) continue;
        const auto it = std::find(names.begin(), names.end(), item.text);
        // counts runs parallel to names and holds how often the variants require a property.
        if (it != names.end()) ++counts[static_cast<std::size_t>(it - names.begin())];
      }
    }
  }
  JsonNode required = make_array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A property stays required only if the variants all ask for it. With {path, mode} and {path,
    // text}, each requiring both of its own, path counts 2 of 2 and is required, while mode and
    // text count 1 and become optional.
    if (counts[i] == variants.size()) required.items.push_back(make_string(names[i]));
  }
  JsonNode out = make_object();
  out.set_member("type", make_string("object"));
  out.set_member("properties", std::move(merged));
  out.set_member("required", std::move(required));
  for (const char* key : {"$defs", "definitions"}) {
    // The definitions move along because the merged properties may still contain references that
    // are resolved against the new object.
    if (const JsonNode* d = p->member(key)) out.set_member(key, *d);
  }
  return out;
}

// ---- marking the objects of a tool schema for any order ------------------

void mark_node(SchemaNode* node) {
  if (node == nullptr) return;
  std::vector<SchemaNode*> work = {node};
  while (!work.empty()) {
    SchemaNode* n = work.back();
    work.pop_back();
    // keep_order wins over the marking, so it has to be set before this walk runs, as
    // argument_object does for sorted parameters.
    if ((n->kind == SchemaKind::object || n->kind == SchemaKind::all_of) && !n->keep_order) n->any_order = true;
    for (auto& p : n->properties) {
      if (p.node) work.push_back(p.node.get());
    }
    if (n->additional) work.push_back(n->additional.get());
    if (n->items) work.push_back(n->items.get());
    for (auto& m : n->members) {
      if (m) work.push_back(m.get());
    }
  }
}

void mark_tool_schema(SchemaDocument& d) {
  mark_node(d.root.get());
  // The walk from the root follows properties, items, members and additional schemas; definitions
  // are stored apart and need a walk of their own.
  for (auto& [name, node] : d.definitions) mark_node(node.get());
}

// ---- building one tool ---------------------------------------------------

struct ParameterPiece {
  std::string name;
  std::string text;
  bool required = false;
};

// Builds the rules of all tools of one request. It holds references to the syntax, the converter
// and the options, so those have to outlive it.
class ToolBuilder {
 public:
  ToolBuilder(const ToolCallSyntax& syntax, SchemaConverter& conv, const ToolGrammarOptions& options)
      : sx_(syntax), conv_(conv), options_(options) {}

  std::string build_function(const JsonNode& tool, std::size_t index) {
    // The rule is named after the tool's index, so fn0 and fn1 stay distinct even if two tools
    // share a name.
    const std::string r = "fn" + std::to_string(index);
    const JsonNode* f = tool.member("function");
    // Accepts both a tool wrapped in a "function" member and a bare one; the schema may likewise
    // stand under "parameters" or "input_schema", with the former taken first.
    const JsonNode& fn = f != nullptr ? *f : tool;
    const JsonNode* name = fn.is_object() ? fn.member("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->text.empty()) {
      throw ToolError("tools: every tool needs a name");
    }
    const std::string& n = name->text;
    std::optional<JsonNode> p;
    if (const JsonNode* params = fn.member("parameters")) {
      p = *params;
    } else if (const JsonNode* input = fn.member("input_schema")) {
      p = *input;
    }
    // Flattening comes before the reading of required, because the merged object brings its own
    // list of required names.
    if (auto flat = flatten_union_parameters(p ? &*p : nullptr)) p = std::move(*flat);
    if (p && p->is_object()) JsonNode::drop_unresolved_refs(*p, *p);
    std::vector<std::string> required;
    if (p && p->is_object()) {
      if (const JsonNode* req = p->member("required"); req != nullptr && req->is_array()) {
        for (const auto& item : req->items) {
          if (item.is_string()) required.push_back(item.text);
        }
      }
    }
    if (sx_.json_arguments) return argument_object(r, n, p);
    return tagged(r, n, p, required);
  }

  // The rule is made on the first request and its name is kept, so the string parameters of all
  // tools share one set of free-text rules.
  std::string free_text() {
    if (k_.empty()) k_ = free_text_rule(conv_, sx_.text_end);
    return k_;
  }

 private:
  std::string argument_object(const std::string& r, const std::string& n, std::optional<JsonNode>& p) {
    // A tool without a usable parameter schema still takes an argument object, just one with no
    // stated properties.
    if (!p || !p->is_object()) {
      p = make_object();
      p->set_member("type", make_string("object"));
    }
    std::string a;
    try {
      SchemaDocument d = read_schema(*p);
      if (sx_.sorted_parameters && d.root && d.root->kind == SchemaKind::object) {
        std::stable_sort(d.root->properties.begin(), d.root->properties.end(),
                         [](const SchemaMember& x, const SchemaMember& y) { return x.name < y.name; });
        // Fixes the sorted order of the top-level properties before mark_tool_schema runs; objects
        // nested below are still marked for any order.
        d.root->keep_order = true;
      }
      mark_tool_schema(d);
      a = conv_.add_rule_for(r + "-args", *d.root);
    } catch (const std::exception& e) {
      throw ToolError("tools: " + n + ": " + e.what());
    }
    std::string s;
    const std::string quoted = json_quote(n);
    const std::string& t = sx_.name_close;
    // Copies name_close and replaces each "{name}" with the tool name as a JSON string: with the
    // tool f, "x{name}y" becomes x"f"y. The step of 6 is the length of the placeholder, and
    // compare shortens its range near the end, so a short tail is copied as it is.
    for (std::size_t i = 0; i < t.size();) {
      if (t.compare(i, 6, "{name}") == 0) {
        s += quoted;
        i += 6;
      } else {
        s.push_back(t[i++]);
      }
    }
    return conv_.add_rule(r, lit(sx_.name_open + n + s) + " " + a + " " + lit(sx_.function_close));
  }

  std::string json_rule(const JsonNode& schema, const JsonNode& root, const std::string& rule,
                        const std::string& where) {
    std::string j;
    try {
      // The parameters object is passed as root so that a reference inside one property can reach
      // the shared definitions.
      SchemaDocument d = read_schema(schema, &root);
      mark_tool_schema(d);
      j = conv_.add_rule_for(rule, *d.root);
    } catch (const std::exception& e) {
      throw ToolError(where + e.what());
    }
    if (j.empty()) throw ToolError(where + "no rule");
    return j;
  }

  std::string tagged(const std::string& r, const std::string& n, const std::optional<JsonNode>& p,
                     const std::vector<std::string>& required_names) {
    // With equal markers the text before a value does not show whether raw text or JSON follows,
    // so the form must be settled from the schema alone. With different markers both forms can be
    // offered side by side.
    const bool one_marker = sx_.param_name_close_text == sx_.param_name_close_json;
    const std::string& close_text = sx_.param_close_text.empty() ? sx_.param_close : sx_.param_close_text;
    const std::string ct = lit(close_text);
    const std::string cj = lit(sx_.param_close);
    const JsonNode empty_root = make_object();
    const JsonNode& root = (p && p->is_object()) ? *p : empty_root;

    std::vector<std::string> req_texts, opt_texts;
    std::vector<ParameterPiece> pieces;
    const JsonNode* props = (p && p->is_object()) ? p->member("properties") : nullptr;
    if (props != nullptr && props->is_object()) {
      for (const auto& member : props->members) {
        const std::string& m = member.key;
        const bool is_required =
            std::find(required_names.begin(), required_names.end(), m) != required_names.end();
        const std::string where = "tools: " + n + "." + m + ": ";
        const JsonNode* resolved = resolve_ref(&root, &member.value);
        // q is a copy that json_schema may point to, so it has to live until json_rule has run. A
        // property that does not resolve becomes an empty schema, which ends up as free text.
        JsonNode q = resolved != nullptr ? *resolved : make_object();
        auto refuse_false = [&]() {
          // A required parameter that admits no value would make the tool impossible to call, so
          // it is an error; an optional one is left out of the grammar.
          if (is_required) throw ToolError(where + "required parameter has the schema false, no value is valid");
        };
        if (q.is_boolean()) {
          if (!q.flag) {
            refuse_false();
            continue;
          }
          q = make_object();
        }
        enum class Form { text, json, both } form = Form::text;
        std::string v;
        const JsonNode* json_schema = nullptr;
        JsonNode remainder;
        if (!q.is_object()) {
          form = Form::text;
          v = free_text();
        } else {
          const bool typed = q.member("type") != nullptr;
          const bool structured = has_any(q, {"anyOf", "oneOf", "allOf", "const", "properties", "items"});
          const JsonNode* en = q.member("enum");
          if (en != nullptr && en->is_array() && !en->items.empty()) {
            bool all_strings = true;
            for (const auto& item : en->items) all_strings = all_strings && item.is_string();
            // Values that are all strings are written bare: ["fast","slow"] becomes a choice of
            // two literals without JSON quotes. One non-string among them sends the whole enum to
            // the JSON form.
            if (all_strings) {
              std::vector<std::string> lits;
              for (const auto& item : en->items) lits.push_back(lit(item.text));
              v = conv_.add_rule(r + "-" + m + "-enum", "(" + join(lits, " | ") + ")");
              form = Form::text;
            } else {
              form = Form::json;
              json_schema = &q;
            }
          } else if (one_marker) {
            // A type list that includes "string" becomes free text as a whole, and raw text covers
            // its other types too. anyOf of string and integer is not a string union, so it takes
            // the JSON form.
            if (is_string_type(q.member("type")) || is_string_union(q, root)) {
              v = free_text();
            } else if (typed || structured) {
              form = Form::json;
              json_schema = &q;
            } else {
              v = free_text();
            }
          } else {
            Stripped st = strip_string_alternatives(q, root);
            if (st.has_string && st.remains) {
              form = Form::both;
              remainder = std::move(st.remainder);
              json_schema = &remainder;
            } else if (st.has_string) {
              v = free_text();
            } else if (!st.remains) {
              // Nothing at all is left, for instance when each alternative is the schema false, so
              // it is handled like a plain false.
              refuse_false();
              continue;
            } else if (!typed && !structured) {
              // A schema that states neither a type nor a structure, such as one with just a
              // description, is read as raw text.
              v = free_text();
            } else {
              form = Form::json;
              json_schema = &q;
            }
          }
        }
        std::string text;
        const std::string ot = lit(sx_.param_open + m + sx_.param_name_close_text);
        const std::string oj = lit(sx_.param_open + m + sx_.param_name_close_json);
        if (form == Form::text) {
          text = ot + " " + v + " " + ct;
        } else {
          const std::string j =
              json_rule(*json_schema, root, r + "-" + m + (form == Form::both ? "-json" : ""), where);
          if (form == Form::json) {
            text = oj + " " + j + " " + cj;
          } else {
            text = "(" + ot + " " + free_text() + " " + ct + " | " + oj + " " + j + " " + cj + ")";
          }
        }
        (is_required ? req_texts : opt_texts).push_back(text);
        pieces.push_back({m, text, is_required});
      }
    }

    // Extra parameters.
    bool extra = false;
    enum class ExtraForm { text, json, both } extra_form = ExtraForm::text;
    std::string x;
    const JsonNode* ap = (p && p->is_object()) ? p->member("additionalProperties") : nullptr;
    if (ap == nullptr) {
      // Without additionalProperties, extra parameters are allowed only when no properties are
      // declared. A union flattened earlier has properties and no such key, so it gets none.
      extra = !(p && p->is_object() && p->member("properties") != nullptr);
    } else if (ap->is_boolean()) {
      extra = ap->flag;
    } else if (ap->is_object()) {
      extra = true;
      const std::string where = "tools: " + n + ".additionalProperties: ";
      if (one_marker) {
        extra_form = ExtraForm::json;
        x = json_rule(*ap, root, r + "-extra", where);
      } else {
        Stripped st = strip_string_alternatives(*ap, root);
        if (st.has_string && st.remains) {
          extra_form = ExtraForm::both;
          x = json_rule(st.remainder, root, r + "-extra", where);
        } else if (st.has_string) {
          extra_form = ExtraForm::text;
        } else if (!st.remains) {
          // The schema admits no value, which amounts to additionalProperties false.
          extra = false;
        } else {
          extra_form = ExtraForm::json;
          x = json_rule(*ap, root, r + "-extra", where);
        }
      }
    } else {
      throw ToolError("tools: " + n + ": additionalProperties must be a boolean or a schema");
    }
    std::string ep;
    if (extra) {
      const std::string name_rule = conv_.add_rule(r + "-extra-name", "[a-zA-Z_][a-zA-Z0-9_.-]*");
      const std::string po = lit(sx_.param_open);
      const std::string at = lit(sx_.param_name_close_text);
      const std::string aj = lit(sx_.param_name_close_json);
      std::string body;
      if (extra_form == ExtraForm::text) {
        body = po + " " + name_rule + " " + at + " " + free_text() + " " + ct;
      } else if (extra_form == ExtraForm::json) {
        body = po + " " + name_rule + " " + aj + " " + x + " " + cj;
      } else {
        body = po + " " + name_rule + " (" + at + " " + free_text() + " " + ct + " | " + aj + " " + x + " " + cj + ")";
      }
      ep = conv_.add_rule(r + "-extra-param", body);
    }

    // The parameter list.
    const std::string sep = sx_.param_separator.empty() ? "" : lit(sx_.param_separator) + " ";
    std::string y;
    if (sx_.sorted_parameters && !pieces.empty()) {
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const ParameterPiece& a, const ParameterPiece& b) { return a.name < b.name; });
      // The first required parameter anchors the separators: optional ones before it bring theirs
      // behind, later ones bring theirs in front. For a?, b, c?, d this gives (a sep)? b (sep c)?
      // sep d, so no separator is left hanging whichever optional ones are missing.
      const auto first = std::find_if(pieces.begin(), pieces.end(), [](const ParameterPiece& pc) { return pc.required; });
      if (first != pieces.end()) {
        const auto f = static_cast<std::size_t>(first - pieces.begin());
        for (std::size_t j = 0; j < pieces.size(); ++j) {
          if (j < f) {
            y += "(" + pieces[j].text + " " + sep + ")? ";
          } else if (j == f) {
            y += pieces[j].text + " ";
          } else if (pieces[j].required) {
            y += sep + pieces[j].text + " ";
          } else {
            y += "(" + sep + pieces[j].text + ")? ";
          }
        }
      } else if (!sep.empty()) {
        // With nothing required there is no anchor, so the parameters become a separated list
        // whose items come from one shared choice.
        std::vector<std::string> texts;
        for (const auto& pc : pieces) texts.push_back(pc.text);
        const std::string opt = conv_.add_rule(r + "-opt", join(texts, " | "));
        y += "(" + opt + " (" + sep + opt + ")*)? ";
      } else {
        for (const auto& pc : pieces) y += "(" + pc.text + ")? ";
      }
      if (extra) y += "(" + std::string(first != pieces.end() ? sep : "") + ep + ")* ";
    } else {
      const std::size_t m = req_texts.size();
      // Above the limit the required parameters keep their declared order, since the rules for
      // free order double in number with each further one.
      if (m == 1 || (m > 0 && static_cast<std::int64_t>(m) > options_.permutation_limit)) {
        y += req_texts[0] + " ";
        for (std::size_t i = 1; i < m; ++i) y += sep + req_texts[i] + " ";
      } else if (m >= 2) {
        // The index is a bit set of required parameters, and req[s] matches those in s in any
        // order. For two, req[1] is A, req[2] is B, and req[3] is A then req[2] or B then req[1].
        // rest is always smaller than s, so its rule already exists, and the last entry covers the
        // full set.
        std::vector<std::string> req(std::size_t{1} << m);
        for (std::size_t s = 1; s < req.size(); ++s) {
          std::vector<std::string> alts;
          for (std::size_t j = 0; j < m; ++j) {
            if ((s & (std::size_t{1} << j)) == 0) continue;
            const std::size_t rest = s & ~(std::size_t{1} << j);
            alts.push_back(rest != 0 ? req_texts[j] + " " + sep + req[rest] : req_texts[j]);
          }
          req[s] = conv_.add_rule(r + "-req" + std::to_string(s), join(alts, " | "));
        }
        y += req.back() + " ";
      }
      // With a separator the extra parameters join the optional ones in a single choice, so both
      // follow the same separator rules.
      if (extra && !sep.empty()) opt_texts.push_back(ep);
      if (!sep.empty()) {
        if (!opt_texts.empty()) {
          const std::string opt = conv_.add_rule(r + "-opt", join(opt_texts, " | "));
          // After a required parameter each further one begins with a separator; otherwise the
          // first goes without and the whole list may be absent.
          if (m > 0) {
            y += "(" + sep + opt + ")* ";
          } else {
            y += "(" + opt + " (" + sep + opt + ")*)? ";
          }
        }
      } else {
        if (!opt_texts.empty()) y += "(" + conv_.add_rule(r + "-opt", join(opt_texts, " | ")) + ")* ";
        if (extra) y += "(" + ep + ")* ";
      }
    }
    return conv_.add_rule(r, lit(sx_.name_open + n + sx_.name_close) + " " + y + lit(sx_.function_close));
  }

  const ToolCallSyntax& sx_;
  SchemaConverter& conv_;
  const ToolGrammarOptions& options_;
  std::string k_;
};

// Splits text into units: one byte with the continuation bytes after it.
std::vector<std::string> split_utf8_chars(const std::string& text) {
  // A byte whose top two bits are 10 continues the character before it, so a character of several
  // bytes stays one unit.
  std::vector<std::string> units;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    units.push_back(text.substr(i, j - i));
    i = j;
  }
  return units;
}

}  // namespace

// Builds a matcher for text that does not contain end_text, as one rule per unit of it. Rule i
// means that the last i units written equal the first i of end_text. It needs at least one unit,
// because the returned name is that of the first rule the loop adds.
std::string free_text_rule(SchemaConverter& converter, const std::string& end_text) {
  const std::vector<std::string> u = split_utf8_chars(end_text);
  const std::size_t n = u.size();
  std::vector<std::string> d = u;
  std::sort(d.begin(), d.end());
  d.erase(std::unique(d.begin(), d.end()), d.end());
  static const char kHex[] = "0123456789abcdef";
  std::string cls;
  for (const auto& unit : d) {
    // Single bytes are written in hex so that characters such as ] or ^ lose their meaning inside
    // the class: < becomes \x3c. Longer units are put in as they are.
    if (unit.size() == 1) {
      const auto b = static_cast<unsigned char>(unit[0]);
      cls += "\\x";
      cls.push_back(kHex[b >> 4]);
      cls.push_back(kHex[b & 15]);
    } else {
      cls += unit;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> alts;
    for (const auto& unit : d) {
      // Longest k such that the last k-1 written units and this one equal u0..uk-1.
      std::size_t k = 0;
      // Falls back to the longest prefix still matched instead of starting over. For the end text
      // aab in state 2, another a fails at c = 3 but matches at c = 2, so the state stays 2 and a
      // following b is still recognised as the end.
      for (std::size_t c = std::min(n, i + 1); c >= 1; --c) {
        bool match = u[c - 1] == unit;
        for (std::size_t t = 0; match && t + 1 < c; ++t) match = u[i - (c - 1) + t] == u[t];
        if (match) {
          k = c;
          break;
        }
      }
      // k equal to n would complete the end text, so that unit gets no alternative in this state.
      if (k < n) alts.push_back(lit(unit) + " free-text-" + std::to_string(k));
    }
    alts.push_back("[^" + cls + "] free-text-0");
    // The empty alternative lets the text stop in any state, which hands over to the closing
    // marker that follows in the parameter rule.
    alts.push_back("\"\"");
    converter.add_rule("free-text-" + std::to_string(i), join(alts, " | "));
  }
  return "free-text-0";
}

// Returns the grammar text, or an empty string with error set. The syntax and the array are
// checked first, then the function rules, the call rule, an optional answer rule and finally root
// are added to one converter.
std::string build_tool_grammar(std::string_view tools_json, const ToolGrammarOptions& options,
                               std::string& error) {
  error.clear();
  const ToolCallSyntax& sx = tool_call_syntax();
  if (sx.call_open.empty()) {
    error = "tools: this model has no tool-call grammar";
    return {};
  }
  JsonNode tools;
  if (!parse_json_node(tools_json, tools, error)) return {};
  if (!tools.is_array() || tools.items.empty()) {
    error = "tools: expected a non-empty array";
    return {};
  }
  try {
    SchemaConverter conv;
    // The tagged form hands text_end to the converter before the first function rule is made.
    if (!sx.json_arguments) conv.reset(sx.text_end);
    ToolBuilder builder(sx, conv, options);
    std::vector<std::string> fns;
    for (std::size_t i = 0; i < tools.items.size(); ++i) fns.push_back(builder.build_function(tools.items[i], i));
    const std::string fn = "(" + join(fns, " | ") + ")";
    std::string b = fn;
    // Where the syntax puts several calls in one block, the functions repeat between a single pair
    // of call markers; otherwise the complete call, markers included, is repeated further down.
    if (sx.calls_in_one_block && options.multiple_calls) b = fn + " ([ \\t\\n]* " + fn + ")*";
    const std::string call = conv.add_rule("call", lit(sx.call_open) + " " + b + " " + lit(sx.call_close));
    std::string w = call;
    if (options.multiple_calls && !sx.calls_in_one_block) w = call + " ([ \\t\\n]* " + call + ")*";
    if (!options.answer_schema.empty()) {
      conv.reset("");
      JsonNode answer;
      if (!parse_json_node(options.answer_schema, answer, error)) return {};
      std::string ans;
      try {
        SchemaDocument d = read_schema(answer);
        // The answer schema is not passed through mark_tool_schema, so its objects do not get the
        // any-order marking that tool arguments have. Its errors carry the prefix "schema: " in
        // place of "tools: ".
        ans = conv.add_rule_for("answer", *d.root);
      } catch (const std::exception& e) {
        error = std::string("schema: ") + e.what();
        return {};
      }
      // The brackets keep a repeated call together as one alternative beside the answer.
      w = "(" + w + ") | " + ans;
    }
    conv.add_rule("root", w);
    try {
      // Runs once root is in place, so what the converter reports covers the complete set of
      // rules.
      conv.check_errors();
    } catch (const std::invalid_argument& e) {
      error = std::string("tools: ") + e.what();
      return {};
    }
    return conv.format_rules();
  } catch (const ToolError& e) {
    error = e.what();
  }
  return {};
}

}  // namespace trevik::program::grammar
