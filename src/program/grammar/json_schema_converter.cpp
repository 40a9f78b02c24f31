// Converting SchemaNode trees into grammar rules.
#include <algorithm>
#include <functional>
#include <set>

#include "program/grammar/schema_converter_impl.h"
#include "program/grammar/utf8.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {

// The "no upper bound" value that build_repetition takes. SchemaNode marks the same thing with -1,
// so callers here translate a negative maximum before passing it on.
constexpr int32_t kUnbounded = 2147483647;
// Nested conversions past this depth record an error instead of recursing.
constexpr int kMaxVisitDepth = 512;

// Nothing, one space, or one or two newlines followed by at most 20 blanks or tabs. Each
// alternative is bounded, so white space between tokens cannot run on without end.
const char* const kSpaceBody = R"(| " " | "\n"{1,2} [ \t]{0,20})";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Builtin rules by name, built once on first use. The deps of an entry must list the rules its
// body mentions, since add_primitive adds just those; "space" is left out because every Impl
// starts with it.
const std::map<std::string, BuiltinRule>& primitive_rules() {
  static const std::map<std::string, BuiltinRule> table = {
      {"boolean", {R"(("true" | "false"))", {}}},
      {"decimal-part", {"[0-9]{1,16}", {}}},
      {"integral-part", {"[0] | [1-9] [0-9]{0,15}", {}}},
      {"number",
       {R"(("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)?)", {"integral-part", "decimal-part"}}},
      {"integer", {R"(("-"? integral-part))", {"integral-part"}}},
      {"value",
       {"object | array | string | number | boolean | null", {"object", "array", "string", "number", "boolean", "null"}}},
      {"object",
       {R"("{" space ( string ":" space value ("," space string ":" space value)* )? space "}")", {"string", "value"}}},
      {"array", {R"("[" space ( value ("," space value)* )? space "]")", {"value"}}},
      {"uuid",
       {R"("\"" [0-9a-fA-F]{8} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{12} "\"")",
        {}}},
      {"char", {R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))", {}}},
      {"string", {R"("\"" char* "\"")", {"char"}}},
      {"null", {R"("null")", {}}},
  };
  return table;
}

// Turns each run of bytes outside letters, digits and "-" into one "-", so "a b__c" gives "a-b-c".
// A "-" in the input is kept and ends the run. Different names can clean to the same result ("a b"
// and "a_b"); add_rule tells them apart with a number.
std::string sanitize_rule_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (ok) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return out;
}

SchemaConverter::Impl::Impl() { rules["space"] = kSpaceBody; }

// Stores a body without ever overwriting a different one. If "item" holds body A, adding "item"
// with body B stores "item0", and adding B again returns "item0" once more. Callers must therefore
// refer to the returned name, not to the one they passed.
std::string SchemaConverter::Impl::add_rule(const std::string& name, const std::string& body) {
  const std::string key = sanitize_rule_name(name);
  // Logs a name for visit_pattern's undo only when the rule is new. A reused rule may already be
  // referred to elsewhere, so it must not land in the log and be erased.
  auto store = [&](const std::string& name) {
    if (rules.emplace(name, body).second && added_rules != nullptr) added_rules->push_back(name);
    return name;
  };
  auto it = rules.find(key);
  if (it == rules.end() || it->second == body) return store(key);
  for (uint64_t i = 0;; ++i) {
    const std::string candidate = key + std::to_string(i);
    auto c = rules.find(candidate);
    if (c == rules.end() || c->second == body) return store(candidate);
  }
}

// Adds the rule first and its dependencies afterwards. That order ends the recursion: "value"
// needs "object", which needs "value" again, and by then "value" is found in rules and skipped.
std::string SchemaConverter::Impl::add_primitive(const std::string& name, const BuiltinRule& builtin) {
  const std::string n = add_rule(name, builtin.body);
  for (const std::string& d : builtin.deps) {
    const BuiltinRule* dep = nullptr;
    if (auto p = primitive_rules().find(d); p != primitive_rules().end()) {
      dep = &p->second;
    } else if (auto f = string_format_rules().find(d); f != string_format_rules().end()) {
      dep = &f->second;
    }
    if (dep == nullptr) {
      errors.push_back("Rule " + d + " not known");
    } else if (rules.find(d) == rules.end()) {
      add_primitive(d, *dep);
    }
  }
  return n;
}

// Returns the shared rule for a builtin. In parameter mode the four kinds that can contain string
// text come from param_rule_for instead; the rest, "char" included, still use the table. A name
// missing from the table makes at() throw.
std::string SchemaConverter::Impl::primitive_rule(const std::string& p) {
  if (parameter_mode() && (p == "string" || p == "object" || p == "array" || p == "value")) {
    return param_rule_for(p);
  }
  return add_primitive(p, primitive_rules().at(p));
}

// Like primitive_rule, but gives the start rule its own entry, because the grammar needs one
// called "root". Other positions get the shared rule: a boolean property "a" yields the reference
// "boolean" and no rule named "a".
std::string SchemaConverter::Impl::primitive_for(const std::string& rule_name, const std::string& p) {
  if (parameter_mode() && (p == "string" || p == "object" || p == "array" || p == "value")) {
    const std::string r = param_rule_for(p);
    return rule_name == "root" ? add_rule("root", r) : r;
  }
  return add_primitive(rule_name == "root" ? "root" : p, primitive_rules().at(p));
}

// Writes the rules for one node and returns the name to refer to, which may differ from the name
// asked for (a shared builtin or a numbered variant). An empty name means the start rule. Most
// conversion errors are recorded and give "", so siblings are still converted and several errors
// can be reported together.
std::string SchemaConverter::Impl::visit(const SchemaNode& node, const std::string& name) {
  if (depth >= kMaxVisitDepth) {
    errors.push_back("Schema nesting is too deep to convert");
    return "";
  }
  ++depth;
  // Restores depth on every return below and also when an exception passes through, so the
  // converter's depth count stays right for later calls.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth};

  // A reserved name gets a trailing "-" so that a schema part cannot take over a builtin's name.
  // Child names are built from name itself, not from this adjusted form.
  const std::string rule_name = is_reserved_rule_name(name) ? name + "-" : (name.empty() ? "root" : name);
  const std::string prefix = name.empty() ? "" : name + "-";
  switch (node.kind) {
    case SchemaKind::any:
      return add_rule(rule_name, primitive_rule("value"));
    case SchemaKind::ref:
      return add_rule(rule_name, visit_ref(node));
    case SchemaKind::union_: {
      // At the top level there is no name to prefix, so the branches are called "alternative-0",
      // "alternative-1" and so on instead of bare numbers.
      const std::string p = name.empty() ? "alternative-" : name + "-";
      std::vector<std::string> alts;
      for (size_t i = 0; i < node.members.size(); ++i) alts.push_back(visit(*node.members[i], p + std::to_string(i)));
      return add_rule(rule_name, join(alts, " | "));
    }
    case SchemaKind::all_of:
      return visit_all_of(node, name, rule_name);
    case SchemaKind::const_:
      return add_rule(rule_name, node.values.empty() ? std::string("\"null\"") : json_value_literal(node.values[0]));
    case SchemaKind::enum_: {
      std::vector<std::string> alts;
      for (const JsonNode& v : node.values) alts.push_back(json_value_literal(v));
      return add_rule(rule_name, "(" + join(alts, " | ") + ")");
    }
    case SchemaKind::null:
      return primitive_for(rule_name, "null");
    case SchemaKind::boolean:
      return primitive_for(rule_name, "boolean");
    case SchemaKind::number:
      return primitive_for(rule_name, "number");
    case SchemaKind::integer: {
      if (node.no_integer) {
        errors.push_back("no int64 value satisfies the bounds");
        return "";
      }
      if (!node.has_minimum && !node.has_maximum) return primitive_for(rule_name, "integer");
      // Equal bounds pass and describe a single value; only a reversed range is an error.
      if (node.has_minimum && node.has_maximum && node.minimum > node.maximum) {
        errors.push_back("minimum exceeds maximum");
        return "";
      }
      std::string d;
      // The 16 is the digit limit for an unbounded side. It matches the builtin "integral-part",
      // which allows one leading digit and up to 15 more.
      build_min_max_int(node.has_minimum, node.minimum, node.has_maximum, node.maximum, d, 16);
      return add_rule(rule_name, "(" + d + ")");
    }
    case SchemaKind::string:
      return visit_string(node, rule_name);
    case SchemaKind::array:
      return visit_array(node.items.get(), node.min_items, node.max_items, name, rule_name);
    case SchemaKind::tuple: {
      std::vector<std::string> parts;
      for (size_t i = 0; i < node.members.size(); ++i) {
        parts.push_back(visit(*node.members[i], prefix + "tuple-" + std::to_string(i)));
      }
      // All members are written in sequence with commas between them, so the array must have
      // exactly as many elements as the tuple has members.
      return add_rule(rule_name, "\"[\" space " + join(parts, " \",\" space ") + " space \"]\"");
    }
    case SchemaKind::object: {
      // An object that declares nothing and allows any extra member is the general JSON object, so
      // the shared rule serves and no key or value rules are built.
      if (node.properties.empty() && node.additional && node.additional->kind == SchemaKind::any) {
        return add_rule(rule_name, primitive_rule("object"));
      }
      std::vector<std::pair<std::string, const SchemaNode*>> props;
      std::unordered_set<std::string> required;
      for (const SchemaMember& m : node.properties) {
        props.emplace_back(m.name, m.node.get());
        if (m.required) required.insert(m.name);
      }
      return add_rule(rule_name, build_object_rule(props, required, name, node.additional.get(), node.keep_order,
                                                   node.any_order));
    }
  }
  return "";
}

// Takes loose values rather than a node because visit_all_of also calls it with limits merged from
// several arrays. A negative max_items means no limit, and null items means elements of any kind.
std::string SchemaConverter::Impl::visit_array(const SchemaNode* items, int32_t min_items, int32_t max_items,
                                               const std::string& name, const std::string& rule_name) {
  if (max_items >= 0 && min_items > max_items) {
    errors.push_back("minItems exceeds maxItems");
    return "";
  }
  if ((items == nullptr || items->kind == SchemaKind::any) && min_items == 0 && max_items < 0) {
    return primitive_for(rule_name, "array");
  }
  const std::string prefix = name.empty() ? "" : name + "-";
  const std::string item = items != nullptr ? visit(*items, prefix + "item") : primitive_rule("value");
  const std::string r = build_repetition(item, min_items, max_items < 0 ? kUnbounded : max_items, "\",\" space");
  return add_rule(rule_name, "\"[\" space " + r + " space \"]\"");
}

// Gives each definition one rule, remembered by the address of its node. The name is registered
// before the target is visited, so a schema that refers to itself finds the name and returns
// instead of recursing forever.
std::string SchemaConverter::Impl::visit_ref(const SchemaNode& node) {
  if (node.target == nullptr) {
    errors.push_back("Unresolved $ref " + node.ref);
    return "";
  }
  if (auto it = ref_rule_names.find(node.target); it != ref_rule_names.end()) return it->second;
  const size_t hash = node.ref.find('#');
  // Uses the part after "#": "#/$defs/node" becomes "-defs-node" once cleaned, which gives
  // "ref-defs-node".
  const std::string base = "ref" + sanitize_rule_name(hash == std::string::npos ? node.ref : node.ref.substr(hash + 1));
  std::string chosen = base;
  // Checking rules alone is not enough: a definition still being visited has promised its name to
  // inner references but has not stored its rule yet. pending_ref_names covers that gap.
  for (uint64_t i = 0; rules.count(chosen) > 0 || pending_ref_names.count(chosen) > 0; ++i) {
    chosen = base + std::to_string(i);
  }
  ref_rule_names[node.target] = chosen;
  pending_ref_names.insert(chosen);
  const std::string result = visit(*node.target, chosen);
  // The target may resolve to a shared rule, for example "string" for a plain string, so later
  // references should use that result. The chosen name is then released, as no rule was stored
  // under it by this visit.
  ref_rule_names[node.target] = result;
  if (result != chosen) pending_ref_names.erase(chosen);
  return result;
}

// Picks one constraint in a fixed order: a pattern wins over a format, and a format wins over the
// length limits. The ones passed over do not affect the rule.
std::string SchemaConverter::Impl::visit_string(const SchemaNode& node, const std::string& rule_name) {
  if (!node.pattern.empty()) return visit_pattern(node.pattern, rule_name);
  switch (node.format) {
    case SchemaFormat::uuid:
      return primitive_for(rule_name, "uuid");
    case SchemaFormat::date:
    case SchemaFormat::time:
    case SchemaFormat::date_time: {
      const std::string f = node.format == SchemaFormat::date   ? "date"
                            : node.format == SchemaFormat::time ? "time"
                                                                : "date-time";
      const std::string r = add_primitive(f + "-string", string_format_rules().at(f + "-string"));
      return add_rule(rule_name, r);
    }
    case SchemaFormat::none:
      break;
  }
  // A max_length of 0 is a real limit that admits just the empty string; only negative values mean
  // unbounded.
  if (node.min_length <= 0 && node.max_length < 0) return primitive_for(rule_name, "string");
  if (node.max_length >= 0 && node.min_length > node.max_length) {
    errors.push_back("minLength exceeds maxLength");
    return "";
  }
  // In parameter mode "at least one character" has a rule of its own. Other length limits use the
  // quoted form below in either mode.
  if (parameter_mode() && node.min_length == 1 && node.max_length < 0) {
    const std::string r = param_string_rule(true);
    return rule_name == "root" ? add_rule("root", r) : r;
  }
  const std::string c = primitive_rule("char");
  const std::string r = build_repetition(c, node.min_length, node.max_length < 0 ? kUnbounded : node.max_length, "");
  return add_rule(rule_name, "\"\\\"\" " + r + " \"\\\"\"");
}

// Tries to express the pattern as rules. An invalid pattern is recorded as an error, while an
// unsupported one falls back to an unrestricted string. Both cases first remove whatever the
// attempt had added.
std::string SchemaConverter::Impl::visit_pattern(const std::string& pattern, const std::string& rule_name) {
  // Rules are only ever added, never changed, so undoing a failed pattern
  // means taking out the rules it added.
  std::vector<std::string> added;
  // The log is a local, so added_rules must be null again on every way out; otherwise the next
  // add_rule would write through a dangling pointer.
  added_rules = &added;
  auto undo = [&]() {
    added_rules = nullptr;
    for (const std::string& name : added) rules.erase(name);
  };
  try {
    const std::string name = pattern_to_rule(pattern, rule_name);
    added_rules = nullptr;
    return name;
  } catch (const invalid_pattern& e) {
    undo();
    errors.push_back("Invalid pattern " + pattern + ": " + e.what());
    return "";
  } catch (const unsupported_pattern&) {
    undo();
    // Runs after undo, so rule_name is free again if the attempt had taken it, and the fallback
    // rule itself is not logged.
    return add_rule(rule_name, primitive_rule("string"));
  } catch (...) {
    undo();
    throw;
  }
}

// Returns the body of an object rule, which the caller stores. Members become "-kv" rules first;
// then one of three shapes joins them: given order, free order, or required ones followed by
// optional ones. keep_order is tested first and wins if both flags are set.
std::string SchemaConverter::Impl::build_object_rule(
    const std::vector<std::pair<std::string, const SchemaNode*>>& properties,
    const std::unordered_set<std::string>& required, const std::string& name, const SchemaNode* additional,
    bool keep_order, bool any_order) {
  const std::string prefix = name.empty() ? "" : name + "-";
  struct Optional {
    std::string key;
    std::string kv;
    bool repeatable;
  };
  std::vector<std::string> required_kvs;
  std::vector<Optional> optional;
  std::vector<std::pair<std::string, bool>> all;  // (kv, required)
  std::vector<std::string> known;
  for (const auto& [k, s] : properties) {
    const std::string v = visit(*s, prefix + k);
    const std::string kv = add_rule(prefix + k + "-kv", grammar_literal(json_quote(k)) + " space \":\" space " + v);
    const bool req = required.count(k) > 0;
    if (req) {
      required_kvs.push_back(kv);
    } else {
      optional.push_back({k, kv, false});
    }
    all.emplace_back(kv, req);
    known.push_back(k);
  }
  std::string extra_kv;
  if (additional != nullptr) {
    const std::string base = prefix + "additional";
    const std::string v =
        additional->kind != SchemaKind::any ? visit(*additional, base + "-value") : primitive_rule("value");
    // Extra keys must differ from the declared ones. Otherwise a declared property could come in
    // as an extra member and escape its own schema. With nothing declared, any string will do.
    const std::string k = known.empty() ? primitive_rule("string") : add_rule(base + "-k", not_strings(known));
    extra_kv = add_rule(base + "-kv", k + " \":\" space " + v);
    optional.push_back({"*", extra_kv, true});
  }
  // Both lists empty means a closed object without properties, so only {} matches. The shapes
  // below rely on having at least one member to write.
  if (required_kvs.empty() && optional.empty()) return "\"{\" space \"}\"";

  // rest[j] is what may follow once a member before j has been written; start[j] is the text when
  // the first written member is j or later. With a optional, b required and c optional: rest2 is
  // an optional ", c", rest1 is ", b" then rest2, and start[0] is "a rest1 | b rest2". Commas thus
  // appear only between members.
  if (keep_order) {
    const size_t n = all.size();
    size_t first_req = n;
    for (size_t i = 0; i < n; ++i) {
      if (all[i].second) {
        first_req = i;
        break;
      }
    }
    std::vector<std::string> rest(n + 1);
    std::vector<std::string> start(n + 1);
    auto tail = [&](size_t i) { return rest[i].empty() ? std::string() : " " + rest[i]; };
    if (!extra_kv.empty()) {
      rest[n] = add_rule(prefix + "rest" + std::to_string(n), "( \",\" space " + extra_kv + " )*");
      start[n] = extra_kv + " " + rest[n];
    }
    // Goes backwards because entry j is built from entry j + 1.
    for (size_t j = n; j-- > 0;) {
      const auto& [kv, req] = all[j];
      const std::string body = req ? "\",\" space " + kv + tail(j + 1) : "( \",\" space " + kv + " )?" + tail(j + 1);
      rest[j] = add_rule(prefix + "rest" + std::to_string(j), body);
      // No object can begin after its first required property, so start is not needed beyond that
      // index.
      if (j <= first_req) {
        if (req || start[j + 1].empty()) {
          start[j] = kv + tail(j + 1);
        } else {
          start[j] = add_rule(prefix + "first" + std::to_string(j), kv + tail(j + 1) + " | " + start[j + 1]);
        }
      }
    }
    // A required property rules out {}. Without one the whole member list may be absent.
    if (first_req < n) return "\"{\" space " + start[0] + " space \"}\"";
    return "\"{\" space ( " + start[0] + " )? space \"}\"";
  }

  if (any_order) {
    std::string opt;
    if (!optional.empty()) {
      std::vector<std::string> names;
      for (const Optional& o : optional) names.push_back(o.kv);
      opt = add_rule(prefix + "opt", join(names, " | "));
    }
    // At least one optional entry exists here, since the case with neither kind has already
    // returned, so opt is not empty.
    if (required_kvs.empty()) {
      return "\"{\" space ( " + opt + " ( \",\" space " + opt + " )* )? space \"}\"";
    }
    std::string pre;
    std::string suf;
    if (!opt.empty()) {
      // opt-pre carries its comma after each member and opt-suf before it. Optional members can
      // then stand on either side of a required one without a stray comma.
      pre = add_rule(prefix + "opt-pre", "( " + opt + " \",\" space )*");
      suf = add_rule(prefix + "opt-suf", "( \",\" space " + opt + " )*");
    }
    const std::string p = pre.empty() ? "" : pre + " ";
    const std::string s = suf.empty() ? "" : " " + suf;
    const size_t m = required_kvs.size();
    std::string inner;
    // Two to four required properties may come in any order, at a cost of 2^m - 1 rules: 15 for
    // four. From five on the given order is kept, because the count would go on doubling.
    if (m == 1 || m >= 5) {
      std::vector<std::string> parts;
      for (const std::string& r : required_kvs) parts.push_back(p + r);
      inner = join(parts, " \",\" space ") + s;
    } else {
      std::vector<std::string> req(size_t{1} << m);
      // req[mask] matches the required properties in mask in any order. For two properties, req1
      // is a, req2 is b, and req3 is "a , req2 | b , req1". Removing a bit gives a smaller mask,
      // so counting upwards finds req[others] already filled.
      for (size_t mask = 1; mask < req.size(); ++mask) {
        std::vector<std::string> alts;
        for (size_t j = 0; j < m; ++j) {
          if (!(mask & (size_t{1} << j))) continue;
          const size_t others = mask & ~(size_t{1} << j);
          if (others != 0) {
            alts.push_back(p + required_kvs[j] + " \",\" space " + req[others]);
          } else {
            alts.push_back(p + required_kvs[j] + s);
          }
        }
        req[mask] = add_rule(prefix + "req" + std::to_string(mask), join(alts, " | "));
      }
      inner = req.back();
    }
    return "\"{\" space " + inner + " space \"}\"";
  }

  // Plain shape: required properties in order, then optional ones.
  std::vector<std::string> chains;
  // optional_chain(i, first), written iteratively from the last entry so that
  // long property lists do not recurse.
  std::vector<std::string> rest_name(optional.size());
  // rest_name[i] names what may follow optional entry i. For a, b, c: b's rest is an optional ",
  // c", and a's rest is an optional ", b" followed by b's rest. The chains are then "a a-rest | b
  // b-rest | c", which covers every non-empty selection in order.
  for (size_t i = optional.size(); i-- > 0;) {
    if (i + 1 < optional.size()) {
      const Optional& o = optional[i + 1];
      std::string first_text = o.repeatable ? "( \",\" space " + o.kv + " )*" : "( \",\" space " + o.kv + " )?";
      if (!rest_name[i + 1].empty()) first_text += " " + rest_name[i + 1];
      rest_name[i] = add_rule(prefix + optional[i].key + "-rest", first_text);
    }
  }
  for (size_t i = 0; i < optional.size(); ++i) {
    const Optional& o = optional[i];
    std::string text = o.repeatable ? o.kv + " ( \",\" space " + o.kv + " )*" : o.kv;
    if (!rest_name[i].empty()) text += " " + rest_name[i];
    chains.push_back(text);
  }
  const std::string req = join(required_kvs, " \",\" space ");
  const std::string alt = join(chains, " | ");
  if (optional.empty()) return "\"{\" space " + req + " space \"}\"";
  // With no required member the chain stands alone and {} is allowed. Otherwise the chain needs a
  // leading comma, and comma and chain are left out together.
  if (required_kvs.empty()) return "\"{\" space  ( " + alt + " )? space \"}\"";
  return "\"{\" space " + req + " ( \",\" space ( " + alt + " ) )? space \"}\"";
}

// Converts allOf. A single branch is followed to what it stands for; several branches are
// collected and merged, with common enum literals tried first, then object properties, then the
// remaining kinds.
std::string SchemaConverter::Impl::visit_all_of(const SchemaNode& node, const std::string& name,
                                                const std::string& rule_name) {
  if (node.members.size() == 1) {
    std::set<const SchemaNode*> seen;
    const SchemaNode* cur = node.members[0].get();
    // Walks through refs and one-branch allOfs to the first other node. The set of visited nodes
    // stops a chain that leads back to itself.
    for (;;) {
      if (!seen.insert(cur).second) {
        errors.push_back("Cyclic $ref in allOf");
        return "";
      }
      if (cur->kind == SchemaKind::ref) {
        if (cur->target == nullptr) {
          errors.push_back("Unresolved $ref " + cur->ref);
          return "";
        }
        cur = cur->target;
      } else if (cur->kind == SchemaKind::all_of && cur->members.size() == 1) {
        cur = cur->members[0].get();
      } else {
        break;
      }
    }
    if (cur->kind == SchemaKind::enum_) {
      // The set drops repeated literals and sorts them, so the text does not depend on the order
      // of the enum.
      std::set<std::string> lits;
      for (const JsonNode& v : cur->values) lits.insert(json_value_literal(v));
      return add_rule(rule_name, "(" + join(std::vector<std::string>(lits.begin(), lits.end()), " | ") + ")");
    }
    return visit(*node.members[0], name);
  }

  bool failed = false;
  bool object_seen = false;
  int enum_branches = 0;
  std::map<std::string, int> enum_literal_count;  // literal -> branches holding it
  std::vector<std::pair<std::string, const SchemaNode*>> merged;
  std::unordered_set<std::string> required;
  std::vector<const SchemaNode*> others;
  std::vector<const SchemaNode*> stack;  // nodes being collected

  // Sorts the parts of a branch into enum literals, object properties and others. counting is
  // false inside a union: since only one of its branches needs to hold, its properties are merged
  // but not made required.
  std::function<void(const SchemaNode&, bool)> collect = [&](const SchemaNode& n, bool counting) {
    // Looks only at nodes now being collected. The same definition reached through two separate
    // branches is therefore not taken for a cycle.
    if (std::find(stack.begin(), stack.end(), &n) != stack.end()) {
      errors.push_back("Cyclic $ref in allOf");
      failed = true;
      return;
    }
    if (stack.size() >= static_cast<size_t>(kMaxVisitDepth)) {
      errors.push_back("Schema nesting is too deep to convert");
      failed = true;
      return;
    }
    stack.push_back(&n);
    switch (n.kind) {
      case SchemaKind::any:
        break;
      case SchemaKind::ref:
        if (n.target != nullptr) {
          collect(*n.target, counting);
        } else {
          errors.push_back("Unresolved $ref " + n.ref);
        }
        break;
      case SchemaKind::all_of:
        for (const auto& m : n.members) {
          if (m->kind == SchemaKind::union_) {
            for (const auto& u : m->members) collect(*u, false);
          } else {
            collect(*m, counting);
          }
        }
        break;
      case SchemaKind::enum_: {
        ++enum_branches;
        // Duplicates within one enum must count once, or a literal could reach the branch count
        // without being in every branch. For [a, b, b] and [b, c], b counts 2 and a counts 1, so b
        // alone is common.
        std::set<std::string> lits;
        for (const JsonNode& v : n.values) lits.insert(json_value_literal(v));
        for (const std::string& l : lits) ++enum_literal_count[l];
        break;
      }
      case SchemaKind::object:
        object_seen = true;
        for (const SchemaMember& m : n.properties) {
          // The first declaration of a property fixes its position and its schema. A later one
          // replaces the schema only when the earlier accepts anything and the later is more
          // specific.
          auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return p.first == m.name; });
          if (it == merged.end()) {
            merged.emplace_back(m.name, m.node.get());
          } else if (it->second->kind == SchemaKind::any && m.node->kind != SchemaKind::any) {
            it->second = m.node.get();
          }
          if (counting && m.required) required.insert(m.name);
        }
        break;
      default:
        others.push_back(&n);
        break;
    }
    stack.pop_back();
  };
  for (const auto& m : node.members) {
    if (m->kind == SchemaKind::union_) {
      for (const auto& u : m->members) collect(*u, false);
    } else {
      collect(*m, true);
    }
  }

  if (failed) return "";
  if (enum_branches > 0) {
    std::vector<std::string> common;
    for (const auto& [lit, count] : enum_literal_count) {
      if (count == enum_branches) common.push_back(lit);
    }
    // With no common literal, the merge goes on only if some branch is an object.
    if (!common.empty()) return add_rule(rule_name, "(" + join(common, " | ") + ")");
    if (!object_seen) {
      errors.push_back("allOf enum branches have empty intersection");
      return "";
    }
  }
  if (object_seen) {
    // Passing null for additional closes the merged object: it accepts the collected properties
    // and no others.
    return add_rule(rule_name, build_object_rule(merged, required, name, nullptr, node.keep_order, node.any_order));
  }
  if (others.empty()) return add_rule(rule_name, primitive_rule("value"));
  if (others.size() == 1) return visit(*others[0], name);
  // A const already fixes the value, so the first one found stands for the whole list.
  for (const SchemaNode* o : others) {
    if (o->kind == SchemaKind::const_) return visit(*o, name);
  }
  bool all_numeric = true;
  bool any_integer = false;
  bool one_kind = true;
  for (const SchemaNode* o : others) {
    if (o->kind != SchemaKind::integer && o->kind != SchemaKind::number) all_numeric = false;
    if (o->kind == SchemaKind::integer) any_integer = true;
    if (o->kind != others[0]->kind) one_kind = false;
  }
  // One integer branch makes the result an integer, even beside number branches. The tightest
  // bounds are kept: minimums 1 and 5 with maximum 10 give 5 to 10. A contradictory range is
  // reported by visit.
  if (all_numeric && any_integer) {
    SchemaNode n;
    n.kind = SchemaKind::integer;
    for (const SchemaNode* o : others) {
      if (o->has_minimum && (!n.has_minimum || o->minimum > n.minimum)) {
        n.minimum = o->minimum;
        n.has_minimum = true;
      }
      if (o->has_maximum && (!n.has_maximum || o->maximum < n.maximum)) {
        n.maximum = o->maximum;
        n.has_maximum = true;
      }
      if (o->no_integer) n.no_integer = true;
    }
    return visit(n, name);
  }
  if (one_kind) {
    switch (others[0]->kind) {
      case SchemaKind::string: {
        SchemaNode n;
        n.kind = SchemaKind::string;
        // Takes the largest minimum and the smallest real maximum; -1 must not win as the smaller
        // value. Pattern and format come from the first branch that has one.
        for (const SchemaNode* o : others) {
          n.min_length = std::max(n.min_length, o->min_length);
          if (o->max_length >= 0 && (n.max_length < 0 || o->max_length < n.max_length)) n.max_length = o->max_length;
          if (n.pattern.empty()) n.pattern = o->pattern;
          if (n.format == SchemaFormat::none) n.format = o->format;
        }
        return visit(n, name);
      }
      case SchemaKind::array: {
        int32_t min_items = 0;
        int32_t max_items = -1;
        const SchemaNode* items = nullptr;
        for (const SchemaNode* o : others) {
          min_items = std::max(min_items, o->min_items);
          if (o->max_items >= 0 && (max_items < 0 || o->max_items < max_items)) max_items = o->max_items;
          if (items == nullptr && o->items && o->items->kind != SchemaKind::any) items = o->items.get();
        }
        // No branch names a specific element schema, so the first branch's items will do; they may
        // be null, which visit_array accepts.
        if (items == nullptr) items = others[0]->items.get();
        return visit_array(items, min_items, max_items, name, rule_name);
      }
      // visit reads no other field for these kinds, so any one of the branches gives the same
      // rule.
      case SchemaKind::null:
      case SchemaKind::boolean:
      case SchemaKind::number:
        return visit(*others[0], name);
      default:
        break;
    }
  }
  errors.push_back("Unsupported non-object allOf combination");
  return "";
}

// A copied converter shares this Impl, so rules and errors added through one copy show up in the
// other.
SchemaConverter::SchemaConverter() : impl_(std::make_shared<Impl>()) {}

// Forgets the parameter rule names, which belong to the previous end text, but keeps rules and
// errors. The new text is stored only after it passes every check; each early return leaves
// value_terminator empty.
void SchemaConverter::reset(const std::string& text) {
  Impl& s = *impl_;
  s.value_terminator.clear();
  s.param_string_name.clear();
  s.param_string1_name.clear();
  s.param_object_name.clear();
  s.param_array_name.clear();
  s.param_value_name.clear();
  if (text.empty()) return;
  std::vector<uint32_t> cps;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    const unsigned char lead = b[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one. The bytes C3
    // A9 have length 2 and decode to (3 << 6) | 0x29 = 0xE9.
    size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return;
    uint32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    // Refuses control characters, the double quote, the backslash and DEL, the same characters
    // that the "char" rule does not accept unescaped.
    if (cp < 32 || cp == 34 || cp == 92 || cp == 127) return;
    cps.push_back(cp);
    i += len;
  }
  // The code points must encode back to exactly the text.
  std::string again;
  for (uint32_t cp : cps) append_utf8(again, cp);
  // Catches what the decoding loop lets through, such as overlong forms (C0 AF decodes to 2F,
  // which encodes as one byte) and wrong continuation bytes.
  if (again != text) return;
  s.value_terminator = std::move(cps);
}

std::string SchemaConverter::add_rule(const std::string& name, const std::string& body) {
  return impl_->add_rule(name, body);
}

std::string SchemaConverter::add_rule_for(const std::string& name, const SchemaNode& node) {
  // Both tables hold facts about one schema tree, keyed by node address. Clearing before the visit
  // covers an earlier call that threw; clearing after it leaves no address that a later tree could
  // reuse.
  impl_->ref_rule_names.clear();
  impl_->pending_ref_names.clear();
  const std::string result = impl_->visit(node, name == "root" ? "" : name);
  impl_->ref_rule_names.clear();
  impl_->pending_ref_names.clear();
  return result;
}

void SchemaConverter::check_errors() const {
  if (impl_->errors.empty()) return;
  throw std::invalid_argument("JSON schema conversion failed:\n" + join(impl_->errors, "\n"));
}

std::string SchemaConverter::format_rules() const {
  std::string out;
  for (const auto& [name, body] : impl_->rules) out += name + " ::= " + body + "\n";
  return out;
}

const std::vector<std::string>& SchemaConverter::errors() const { return impl_->errors; }

std::string schema_to_grammar(const SchemaDocument& document) {
  SchemaConverter converter;
  converter.add_rule_for("", *document.root);
  // Must come before format_rules: after an error, stored bodies may contain empty references, and
  // such text must not reach the grammar parser.
  converter.check_errors();
  return converter.format_rules();
}

}  // namespace trevik::program::grammar
