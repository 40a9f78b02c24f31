// Reading a JSON Schema into SchemaNode records.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "program/grammar/json_schema.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {

// Nested node reads (schema nesting plus definitions read while another is
// being read) past this depth are refused, so that a long chain of distinct
// references cannot exhaust the stack.
constexpr int kMaxReadDepth = 512;
// References can form a ring, so is_false_schema follows at most this many of them and then treats
// the schema as not false.
constexpr int kMaxFalseSteps = 32;
// Node reads in one document. Type lists read their whole schema object once
// per listed type, so nested type lists multiply; this bounds the work.
constexpr uint64_t kMaxNodeReads = 1u << 18;

// Being noreturn, this lets callers use it as the last step of a branch without returning a value
// after it.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw std::runtime_error("JSON schema error at " + path + ": " + message);
}

// Accepts only a whole decimal integer that fits in 64 bits, and writes out only on success. The
// first-character test refuses the leading space or plus sign that strtoll would skip. For "1e3"
// strtoll stops at the e, so end falls short of the text and the result is false.
bool parse_int64(const std::string& text, int64_t* out) {
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// Turns one JSON tree into SchemaNode records with a recursive descent that starts in read_node.
// Use an instance for one read only: read moves definitions_ out, and the counters and pending
// references are not reset.
class SchemaReader {
 public:
  SchemaReader(const JsonNode* root_json, SchemaDocument* document)
      : root_json_(root_json), document_(document) {}

  // Links references last, because a definition that refers to itself has no finished node while
  // it is being read. Moving a unique_ptr leaves its node where it is, so the raw pointers in
  // pending_refs_ stay valid when the definitions change owner.
  void read(const JsonNode& schema) {
    document_->root = read_node(schema, "#");
    for (auto& [key, node] : definitions_) document_->definitions[key] = std::move(node);
    for (SchemaNode* r : pending_refs_) {
      auto it = document_->definitions.find(r->ref);
      r->target = it == document_->definitions.end() ? nullptr : it->second.get();
    }
  }

 private:
  struct DepthGuard {
    int& depth;
    DepthGuard(int& d, const std::string& path) : depth(d) {
      if (++depth > kMaxReadDepth) {
        // A constructor that throws gets no destructor call, so the increment has to be undone
        // here.
        --depth;
        fail(path, "schema nesting is too deep");
      }
    }
    ~DepthGuard() { --depth; }
  };

  // Walks from root_json_ one piece at a time and returns a reference into that tree. For
  // "#/$defs/a~1b" the pieces are an empty one, "$defs" and "a~1b"; the last is unescaped to the
  // key "a/b". A piece that leads nowhere throws.
  const JsonNode& resolve_pointer(const std::string& ref, const std::string& path) const {
    const JsonNode* cur = root_json_;
    const std::string rest = ref.substr(1);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      const size_t slash = rest.find('/', start);
      if (slash == std::string::npos) {
        pieces.push_back(rest.substr(start));
        break;
      }
      pieces.push_back(rest.substr(start, slash - start));
      start = slash + 1;
    }
    // Starts at 1 because the piece before the first slash is empty for a reference that begins
    // with "#/".
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string& raw = pieces[i];
      std::string key;
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] != '~') {
          key.push_back(raw[k]);
          continue;
        }
        if (k + 1 < raw.size() && raw[k + 1] == '0') {
          key.push_back('~');
        } else if (k + 1 < raw.size() && raw[k + 1] == '1') {
          key.push_back('/');
        } else {
          fail(path, "cannot resolve $ref " + ref + ", invalid escape in " + raw);
        }
        // Steps over the digit after the tilde, which is already consumed as part of the escape.
        ++k;
      }
      if (cur->kind == JsonKind::object) {
        const JsonNode* next = cur->member(key);
        if (next == nullptr) fail(path, "cannot resolve $ref " + ref + ", " + key + " not found");
        cur = next;
      } else if (cur->kind == JsonKind::array) {
        // An array index is plain digits without leading zeros: "0" and "10" pass, "01" is
        // refused.
        bool ok = !raw.empty() && (raw == "0" || raw[0] != '0');
        uint64_t index = 0;
        for (char c : raw) {
          if (!ok) break;
          // The limit is tested before multiplying, so index * 10 plus a digit up to 9 cannot wrap
          // around to a small, valid-looking index.
          if (c < '0' || c > '9' || index > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
          }
          index = index * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || index >= cur->items.size()) {
          fail(path, "cannot resolve $ref " + ref + ", " + raw + " is out of range");
        }
        cur = &cur->items[index];
      } else {
        fail(path, "cannot resolve $ref " + ref + ", " + key + " not found");
      }
    }
    return *cur;
  }

  // Detects only the literal false, given directly or through a chain of references; an object
  // schema that happens to match nothing is not recognized. Callers use it to drop or report such
  // a schema before read_node, which would throw on it.
  bool is_false_schema(const JsonNode& value) const {
    const JsonNode* cur = &value;
    for (int steps = 0;; ++steps) {
      if (steps >= kMaxFalseSteps) return false;  // gave up after the last replacement
      if (cur->kind == JsonKind::boolean) return !cur->flag;
      if (cur->kind != JsonKind::object) return false;
      const JsonNode* ref = cur->member("$ref");
      // Malformed or unsupported references count as not false here, which leaves read_ref to
      // report them with the proper path.
      if (ref == nullptr || ref->kind != JsonKind::string || ref->text.size() < 2 ||
          ref->text.compare(0, 2, "#/") != 0) {
        return false;
      }
      cur = &resolve_pointer(ref->text, "#");
    }
  }

  std::unique_ptr<SchemaNode> make(SchemaKind kind) {
    auto node = std::make_unique<SchemaNode>();
    node->kind = kind;
    return node;
  }

  // The first keyword that matches in this order decides the node: $ref, oneOf, anyOf, a type
  // list, const, enum, then a single type, and without a type the keywords that hint at one. So
  // {"type": "integer", "const": 5} becomes a const node holding 5. Moving a test changes how
  // schemas that combine keywords are read.
  std::unique_ptr<SchemaNode> read_node(const JsonNode& value, const std::string& path) {
    DepthGuard guard(depth_, path);
    // Unlike the depth, this count never goes down, so it bounds the total work and not just the
    // nesting.
    if (++reads_ > kMaxNodeReads) fail(path, "schema is too large to read");
    if (value.kind == JsonKind::boolean) {
      if (value.flag) return make(SchemaKind::any);
      fail(path, "the schema false has no valid value");
    }
    if (value.kind != JsonKind::object) fail(path, "schema must be an object or a boolean");
    if (const JsonNode* ref = value.member("$ref")) return read_ref(*ref, path);
    if (const JsonNode* list = value.member("oneOf")) return read_list(SchemaKind::union_, *list, path + "/oneOf");
    if (const JsonNode* list = value.member("anyOf")) return read_list(SchemaKind::union_, *list, path + "/anyOf");
    const JsonNode* type = value.member("type");
    if (type != nullptr && type->kind == JsonKind::array) {
      if (type->items.empty()) fail(path, "type must not be empty");
      return read_type_list(value, path);
    }
    // Checked ahead of const and enum, so a malformed type is an error even when one of those
    // would decide the node.
    if (type != nullptr && type->kind != JsonKind::string) {
      fail(path, "type must be a string or an array of strings");
    }
    if (const JsonNode* c = value.member("const")) {
      auto node = make(SchemaKind::const_);
      node->values.push_back(*c);
      return node;
    }
    if (const JsonNode* e = value.member("enum")) {
      if (e->kind != JsonKind::array || e->items.empty()) fail(path, "enum must be a non-empty array");
      auto node = make(SchemaKind::enum_);
      node->values = e->items;
      return node;
    }
    const JsonNode* additional = value.member("additionalProperties");
    // additionalProperties set to true restricts nothing, so it does not count as describing an
    // object; false or a schema does. This decides whether an allOf beside it is read or the
    // object's own keywords are.
    const bool object_like = value.member("properties") != nullptr ||
                             (additional != nullptr && !(additional->kind == JsonKind::boolean && additional->flag));
    const JsonNode* all_of = value.member("allOf");
    if (type != nullptr) {
      const std::string& t = type->text;
      if (t == "object") {
        if (!object_like && all_of != nullptr) return read_list(SchemaKind::all_of, *all_of, path + "/allOf");
        return read_object(value, path);
      }
      if (t == "string") {
        if (all_of != nullptr) return read_list(SchemaKind::all_of, *all_of, path + "/allOf");
        return read_string(value, path);
      }
      if (t == "array") return read_array(value, path);
      if (t == "integer") return read_bounds(value, path);
      if (t == "number") {
        auto node = read_bounds(value, path);
        // read_bounds labels its node integer, so the kind is replaced while the bounds it
        // gathered are kept.
        node->kind = SchemaKind::number;
        return node;
      }
      if (t == "boolean") return make(SchemaKind::boolean);
      if (t == "null") return make(SchemaKind::null);
      fail(path, "unrecognized type " + t);
    }
    if (object_like) return read_object(value, path);
    if (all_of != nullptr) return read_list(SchemaKind::all_of, *all_of, path + "/allOf");
    if (value.member("items") != nullptr || value.member("prefixItems") != nullptr) return read_array(value, path);
    // read_format comes last and also validates: a format that is not a string throws even without
    // a type. An unknown format alone gives none, and the schema then falls through to any.
    if (value.member("pattern") != nullptr || value.member("minLength") != nullptr ||
        value.member("maxLength") != nullptr || read_format(value, path) != SchemaFormat::none) {
      return read_string(value, path);
    }
    return make(SchemaKind::any);
  }

  // Serves both unions and allOf. In a union, false alternatives are skipped, so [false, {"type":
  // "null"}] keeps one member, still reported under its original index 1. In allOf a false member
  // makes the whole schema impossible, and read_node throws on it.
  std::unique_ptr<SchemaNode> read_list(SchemaKind kind, const JsonNode& list, const std::string& list_path) {
    if (list.kind != JsonKind::array) fail(list_path, "must be an array of schemas");
    if (list.items.empty()) fail(list_path, "must not be empty");
    auto node = make(kind);
    for (size_t i = 0; i < list.items.size(); ++i) {
      const JsonNode& item = list.items[i];
      if (kind == SchemaKind::union_ && is_false_schema(item)) continue;
      node->members.push_back(read_node(item, list_path + "/" + std::to_string(i)));
    }
    // Only a union can end up here without members, since allOf reads each item of a list already
    // known to be non-empty.
    if (node->members.empty()) fail(list_path, "every alternative is the schema false, no value is valid");
    return node;
  }

  // Builds a union by rereading the whole schema once per listed type. For ["string", "null"] with
  // minLength 1, the string member gets the length limit and the null member ignores it.
  std::unique_ptr<SchemaNode> read_type_list(const JsonNode& value, const std::string& path) {
    auto node = make(SchemaKind::union_);
    const JsonNode* type = value.member("type");
    for (size_t i = 0; i < type->items.size(); ++i) {
      const std::string item_path = path + "/type/" + std::to_string(i);
      const JsonNode& t = type->items[i];
      if (t.kind != JsonKind::string) fail(item_path, "type array elements must be strings");
      JsonNode copy = value;
      // t refers into value and not into copy, so overwriting the member does not destroy the
      // source. With a single string as type, the recursive call does not come back here for the
      // same object.
      copy.member("type")->operator=(t);
      node->members.push_back(read_node(copy, item_path));
    }
    return node;
  }

  // Reads each distinct reference once and stores it under its text; every use gets its own small
  // ref node, whose target is filled in at the end of read.
  std::unique_ptr<SchemaNode> read_ref(const JsonNode& ref_value, const std::string& path) {
    if (ref_value.kind != JsonKind::string) fail(path, "$ref must be a string");
    const std::string& ref = ref_value.text;
    if (ref.size() < 2 || ref.compare(0, 2, "#/") != 0) {
      fail(path, "unsupported $ref " + ref + ", only references into the same document are supported");
    }
    if (definitions_.find(ref) == definitions_.end()) {
      // The null entry marks the definition as being read. When a schema refers back to itself,
      // the inner read_ref finds the entry and stops, where it would otherwise recurse until the
      // depth limit.
      definitions_[ref] = nullptr;
      const JsonNode& target = resolve_pointer(ref, path);
      auto read = read_node(target, ref);
      definitions_[ref] = std::move(read);
    }
    auto node = make(SchemaKind::ref);
    node->ref = ref;
    pending_refs_.push_back(node.get());
    return node;
  }

  std::unique_ptr<SchemaNode> read_object(const JsonNode& value, const std::string& path) {
    auto node = make(SchemaKind::object);
    std::set<std::string> required;
    if (const JsonNode* req = value.member("required"); req != nullptr && req->kind == JsonKind::array) {
      for (const JsonNode& r : req->items) {
        if (r.kind == JsonKind::string) required.insert(r.text);
      }
    }
    const JsonNode* props = value.member("properties");
    if (props != nullptr) {
      if (props->kind != JsonKind::object) fail(path, "properties must be an object");
      for (const JsonMember& m : props->members) {
        const std::string child = path + "/properties/" + m.key;
        const bool is_required = required.count(m.key) > 0;
        // A property with the schema false can only be absent, so an optional one gets no entry,
        // while a required one leaves the object without a valid value.
        if (is_false_schema(m.value)) {
          if (is_required) {
            fail(child, "required property " + m.key + " has the schema false, no value is valid");
          }
          continue;
        }
        node->properties.push_back(SchemaMember{m.key, read_node(m.value, child), is_required});
      }
    }
    // A null additional means no further properties. It stays null for false, and also when the
    // keyword is missing but properties is present; with neither keyword, as in a bare {"type":
    // "object"}, any property is accepted.
    if (const JsonNode* add = value.member("additionalProperties")) {
      if (add->kind == JsonKind::boolean) {
        if (add->flag) node->additional = make(SchemaKind::any);
      } else if (add->kind == JsonKind::object) {
        node->additional = read_node(*add, path + "/additionalProperties");
      } else {
        fail(path, "additionalProperties must be a boolean or a schema");
      }
    } else if (props == nullptr) {
      node->additional = make(SchemaKind::any);
    }
    return node;
  }

  // Values from the schema must lie in 0 to 2147483647, the int32_t maximum, so the cast loses
  // nothing. The fallback is not checked, which lets callers pass -1 for a missing maximum without
  // confusing it with a value that was given.
  int32_t read_count(const JsonNode& value, const char* key, int32_t fallback, const std::string& path) {
    const JsonNode* v = value.member(key);
    if (v == nullptr) return fallback;
    int64_t n = 0;
    if (v->kind != JsonKind::number || !v->is_integral() || !parse_int64(v->text, &n) || n < 0 ||
        n > 2147483647) {
      fail(path, std::string(key) + " must be a non-negative integer");
    }
    return static_cast<int32_t>(n);
  }

  std::unique_ptr<SchemaNode> read_array(const JsonNode& value, const std::string& path) {
    const JsonNode* items = value.member("items");
    const JsonNode* prefix = value.member("prefixItems");
    const JsonNode* chosen = nullptr;
    std::string keyword;
    // items decides unless it is missing, or is false next to a prefixItems array. In that case
    // {"prefixItems": [A, B], "items": false} is read as the tuple of A and B.
    if (items == nullptr ||
        (prefix != nullptr && prefix->kind == JsonKind::array && is_false_schema(*items))) {
      chosen = prefix;
      keyword = "prefixItems";
    } else {
      chosen = items;
      keyword = "items";
    }
    auto node = make(SchemaKind::array);
    if (chosen == nullptr) {
      node->items = make(SchemaKind::any);
    } else if (chosen->kind == JsonKind::array) {
      node->kind = SchemaKind::tuple;
      for (size_t i = 0; i < chosen->items.size(); ++i) {
        const std::string item_path = path + "/" + keyword + "/" + std::to_string(i);
        if (is_false_schema(chosen->items[i])) fail(item_path, "tuple item has the schema false, no value is valid");
        node->members.push_back(read_node(chosen->items[i], item_path));
      }
      return node;
    } else if (is_false_schema(*chosen)) {
      // With items false only the empty array is valid: max_items becomes 0 and a positive
      // minItems is a contradiction. The any node just gives the array an item schema.
      node->items = make(SchemaKind::any);
      node->min_items = read_count(value, "minItems", 0, path);
      if (node->min_items > 0) fail(path, "items is the schema false but minItems asks for items");
      node->max_items = 0;
      return node;
    } else {
      node->items = read_node(*chosen, path + "/" + keyword);
    }
    node->min_items = read_count(value, "minItems", 0, path);
    node->max_items = read_count(value, "maxItems", -1, path);
    return node;
  }

  // Unknown format names yield none and not an error, so they put no constraint on the string.
  SchemaFormat read_format(const JsonNode& value, const std::string& path) {
    const JsonNode* f = value.member("format");
    if (f == nullptr) return SchemaFormat::none;
    if (f->kind != JsonKind::string) fail(path, "format must be a string");
    const std::string& t = f->text;
    if (t == "date") return SchemaFormat::date;
    if (t == "time") return SchemaFormat::time;
    if (t == "date-time") return SchemaFormat::date_time;
    if (t == "uuid") return SchemaFormat::uuid;
    // Accepts the names uuid1 to uuid5, all mapped to the same format as plain uuid.
    if (t.size() == 5 && t.compare(0, 4, "uuid") == 0 && t[4] >= '1' && t[4] <= '5') return SchemaFormat::uuid;
    return SchemaFormat::none;
  }

  std::unique_ptr<SchemaNode> read_string(const JsonNode& value, const std::string& path) {
    auto node = make(SchemaKind::string);
    if (const JsonNode* p = value.member("pattern")) {
      if (p->kind != JsonKind::string) fail(path, "pattern must be a string");
      node->pattern = p->text;
    }
    node->format = read_format(value, path);
    node->min_length = read_count(value, "minLength", 0, path);
    node->max_length = read_count(value, "maxLength", -1, path);
    return node;
  }

  // Candidate bounds; see read_bounds.
  enum class Side { lower, upper };

  // Keeps the tighter of the stored and the new bound, so the order of calls does not matter. With
  // minimum 3 and exclusiveMinimum 5, the offers are 3 and 6, and 6 stays.
  void offer(SchemaNode& node, Side side, int64_t v) {
    if (side == Side::lower) {
      if (!node.has_minimum || v > node.minimum) node.minimum = v;
      node.has_minimum = true;
    } else {
      if (!node.has_maximum || v < node.maximum) node.maximum = v;
      node.has_maximum = true;
    }
  }

  // Turns one keyword into an inclusive int64 bound and offers it to the node. When no int64 can
  // satisfy the keyword it sets no_integer instead, and a bound that excludes no int64 is dropped.
  void read_bound(SchemaNode& node, const JsonNode& value, const char* key, bool lower, bool exclusive,
                  const std::string& path) {
    const JsonNode* v = value.member(key);
    if (v == nullptr) return;
    if (v->kind != JsonKind::number) fail(path, std::string(key) + " must be a number");
    const Side side = lower ? Side::lower : Side::upper;
    if (v->is_integral()) {
      int64_t x;
      if (parse_int64(v->text, &x)) {
        if (exclusive) {
          if (lower) {
            // Nothing lies above INT64_MAX, and incrementing it would be signed overflow, so this
            // case must be caught before the step.
            if (x == INT64_MAX) {
              node.no_integer = true;
              return;
            }
            ++x;
          } else {
            if (x == INT64_MIN) {
              node.no_integer = true;
              return;
            }
            --x;
          }
        }
        offer(node, side, x);
        return;
      }
      const bool negative = !v->text.empty() && v->text[0] == '-';
      // Beyond 64 bits: a lower bound below every int64 or an upper bound
      // above every int64 says nothing; the other way round excludes all.
      if (lower ? !negative : negative) node.no_integer = true;
      return;
    }
    // Non-integral bounds are rounded inward. For 2.5, minimum gives 3 and exclusiveMinimum gives
    // 2 + 1 = 3; maximum gives 2 and exclusiveMaximum gives 3 - 1 = 2.
    const double x = std::strtod(v->text.c_str(), nullptr);
    // 2^63 is exact as a double, while INT64_MAX is not and would round up to it. That is why the
    // upper test is >= and the lower one is <, as -2^63 itself fits.
    constexpr double two63 = 9223372036854775808.0;
    // minimum: ceil; exclusiveMinimum: floor then + 1; maximum: floor;
    // exclusiveMaximum: ceil then - 1.
    const double c = (lower != exclusive) ? std::ceil(x) : std::floor(x);
    // The range tests must come before the casts, since converting a double outside the int64
    // range is undefined behaviour.
    if (lower) {
      if (c < -two63) return;
      if (c >= two63) {
        node.no_integer = true;
        return;
      }
      int64_t b = static_cast<int64_t>(c);
      if (exclusive) {
        if (b == INT64_MAX) {
          node.no_integer = true;
          return;
        }
        ++b;
      }
      offer(node, side, b);
    } else {
      if (c < -two63) {
        node.no_integer = true;
        return;
      }
      if (c >= two63) return;
      int64_t b = static_cast<int64_t>(c);
      if (exclusive) {
        if (b == INT64_MIN) {
          node.no_integer = true;
          return;
        }
        --b;
      }
      offer(node, side, b);
    }
  }

  std::unique_ptr<SchemaNode> read_bounds(const JsonNode& value, const std::string& path) {
    auto node = make(SchemaKind::integer);
    read_bound(*node, value, "minimum", true, false, path);
    read_bound(*node, value, "exclusiveMinimum", true, true, path);
    read_bound(*node, value, "maximum", false, false, path);
    read_bound(*node, value, "exclusiveMaximum", false, true, path);
    return node;
  }

  // Not owned; must stay alive until read returns. References are resolved against this tree,
  // which may differ from the schema being read.
  const JsonNode* root_json_;
  SchemaDocument* document_;
  // Keyed by the full reference text, such as "#/$defs/a". Entries may be null until their read
  // finishes.
  std::map<std::string, std::unique_ptr<SchemaNode>> definitions_;
  // Non-owning pointers to the ref nodes made so far, whose targets are still to be set.
  std::vector<SchemaNode*> pending_refs_;
  int depth_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace

// Without a root the schema serves as its own, so "#/" references start at its top level. Pass a
// root when the schema sits inside a larger document that its references address. Errors are
// thrown as std::runtime_error.
SchemaDocument read_schema(const JsonNode& schema, const JsonNode* root) {
  SchemaDocument document;
  SchemaReader reader(root != nullptr ? root : &schema, &document);
  reader.read(schema);
  return document;
}

}  // namespace trevik::program::grammar
