/*
 * Parses grammar text by recursive descent into per-rule element lists, checks them and flattens
 * them into one Grammar. The parse functions take a position in a NUL-terminated text and return
 * the position after what they read; bad text is thrown as ParseError and becomes a message in
 * build_grammar(). Groups and repetitions turn into generated rules that share the id table with
 * the named ones. run() must come before make_grammar(): it fills the rules and ends with
 * resolve(), which rejects undefined rules and left recursion. make_grammar() then derives the
 * classes that class_of() looks up from the characters in the elements.
 */
#include "program/grammar/grammar_parser.h"
#include "program/grammar/utf8.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace trevik::program::grammar {

// The class that starts at 128 is first_high_class and has no entry in high_class_starts, so the
// number of starts at or below cp is the offset from it. With high_class_starts {233, 234} and
// first_high_class 3, code point 200 gives 3, 233 gives 4 and 8364 gives 5.
std::int32_t Grammar::class_of(std::uint32_t cp) const {
  if (cp < 128) return ascii_class[cp];
  const auto n = std::upper_bound(high_class_starts.begin(), high_class_starts.end(), cp) -
                 high_class_starts.begin();
  return first_high_class + static_cast<std::int32_t>(n);
}

namespace {

using Elements = std::vector<GrammarElement>;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void grammar_error(const std::string& message, const char* pos) {
  std::string context;
  // Stopping at the NUL keeps the excerpt inside the text when the error is near its end.
  for (int i = 0; i < 24 && pos[i] != '\0'; ++i) context.push_back(pos[i]);
  throw ParseError(message + " at '" + context + "'");
}

[[noreturn]] void plain_error(const std::string& message) { throw ParseError(message); }

// Skips blanks and comments, and line ends too when newlines is set.
const char* skip_space(const char* p, bool newlines) {
  // A comment is skipped up to its line end but not past it, so with newlines off the caller still
  // sees the line end that closes a rule.
  for (;;) {
    if (*p == ' ' || *p == '\t') {
      ++p;
    } else if (*p == '#') {
      while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
    } else if (newlines && (*p == '\r' || *p == '\n')) {
      ++p;
    } else {
      return p;
    }
  }
}

const char* parse_name(const char* p) {
  const char* q = p;
  while (is_name_char(*q)) ++q;
  if (q == p) grammar_error("expecting name", p);
  return q;
}

const char* scan_digits(const char* p, const char* message) {
  const char* q = p;
  while (is_digit(*q)) ++q;
  if (q == p) grammar_error(message, p);
  return q;
}

std::uint64_t parse_integer(const char* p, const char* end) {
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    // Testing after each digit keeps v at or below 2^40 before the next multiplication, so the
    // 64-bit value can't wrap however many digits follow.
    if (v > (std::uint64_t{1} << 40)) grammar_error("integer too large", p);
  }
  return v;
}

// count hex digits at p; returns the value and the position after them.
std::pair<std::uint32_t, const char*> parse_hex(const char* p, int count) {
  std::uint32_t v = 0;
  // Eight digits fill the 32 bits exactly. The value isn't held to the Unicode range here;
  // make_grammar() adds no class bounds for a start above 0x10FFFF.
  for (int i = 0; i < count; ++i) {
    const int h = hex_digit(p[i]);
    if (h < 0) grammar_error("expecting hex digits", p);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return {v, p + count};
}

// One character of a literal or a set: an escape or a UTF-8 sequence.
std::pair<std::uint32_t, const char*> parse_char(const char* p) {
  if (*p == '\\') {
    switch (p[1]) {
      case 'n': return {10, p + 2};
      case 'r': return {13, p + 2};
      case 't': return {9, p + 2};
      case '\\':
      case '"':
      case '-':
      case '[':
      case ']':
        return {static_cast<unsigned char>(p[1]), p + 2};
      case 'x': return parse_hex(p + 2, 2);
      case 'u': return parse_hex(p + 2, 4);
      case 'U': return parse_hex(p + 2, 8);
      default: grammar_error("unknown escape", p);
    }
  }
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) return {b0, p + 1};
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // The lead byte gives the length and the top bits; min is the least code point that needs this
  // length, so an overlong form fails below. E2 82 AC gives 2, then 0x82, then 0x20AC, which
  // passes min 0x800; C0 AF gives 0x2F, which is under 0x80.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    grammar_error("invalid UTF-8", p);
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    // The ending NUL isn't a continuation byte, so a sequence cut off by the end of the text stops
    // here before a later byte is read.
    if ((b & 0xC0) != 0x80) grammar_error("invalid UTF-8", p);
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) grammar_error("invalid UTF-8", p);
  return {cp, p + len};
}

// Tarjan's strongly connected components, iterative. comp[v] numbers them.
std::vector<std::uint32_t> strong_components(const std::vector<std::vector<std::uint32_t>>& graph) {
  // The explicit call stack stands in for recursion, so a long chain of rules can't exhaust the
  // native stack. Two vertices get the same number exactly when each can reach the other. An edge
  // from a vertex to itself also has equal numbers at both ends, which is how resolve() catches a
  // rule that refers to itself.
  const std::size_t n = graph.size();
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> index(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> call;  // (vertex, next edge)
  std::uint32_t counter = 0, comps = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (index[s] != kUnset) continue;
    call.push_back({s, 0});
    index[s] = low[s] = counter++;
    stack.push_back(s);
    on_stack[s] = true;
    while (!call.empty()) {
      auto& [v, e] = call.back();
      if (e < graph[v].size()) {
        // e is advanced before the push below, since push_back may move the entry that v and e
        // refer to; nothing reads them after it.
        const std::uint32_t w = graph[v][e++];
        if (index[w] == kUnset) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          call.push_back({w, 0});
        } else if (on_stack[w]) {
          // A visited vertex that has left the stack belongs to a finished component and must not
          // lower low[v].
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      // Nothing reached from done leads to an older vertex on the stack, so done and all above it
      // form one component.
      if (low[done] == index[done]) {
        for (;;) {
          const std::uint32_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp[w] = comps;
          if (w == done) break;
        }
        ++comps;
      }
      call.pop_back();
      if (!call.empty()) {
        // This is the step after a recursive call returns: the parent takes over the lowest index
        // its child could reach.
        const std::uint32_t parent = call.back().first;
        low[parent] = std::min(low[parent], low[done]);
      }
    }
  }
  return comp;
}

// Holds the state of one parse. Ids are handed out in sequence when a name is first mentioned or
// generated, so a rule can be referenced before it is defined.
class GrammarParser {
 public:
  explicit GrammarParser(const GrammarParserOptions& options)
      : start_rule_(options.start_rule), token_lookup_(options.token_lookup) {}

  void run(const char* text) {
    text_begin_ = text;
    const char* p = skip_space(text, true);
    while (*p != '\0') p = parse_rule(p);
    const auto it = rule_ids_.find(start_rule_);
    if (it == rule_ids_.end()) plain_error("no " + start_rule_ + " rule");
    resolve();
  }

  std::shared_ptr<const Grammar> make_grammar() const;

 private:
  std::string rule_name(std::uint32_t id) const {
    for (const auto& [name, rid] : rule_ids_) {
      if (rid == id) return name;
    }
    return "?";
  }

  std::uint32_t new_id(std::string name) {
    if (rule_ids_.size() >= kGrammarMaxRules) {
      plain_error("too many rules (the limit is " + std::to_string(kGrammarMaxRules) + ")");
    }
    const auto id = static_cast<std::uint32_t>(rule_ids_.size());
    rule_ids_.emplace(std::move(name), id);
    return id;
  }

  std::uint32_t get_symbol_id(const std::string& name) {
    const auto it = rule_ids_.find(name);
    if (it != rule_ids_.end()) return it->second;
    return new_id(name);
  }

  // A name in the text can't contain '_', so a generated name never equals a written one, and the
  // growing table size in it keeps generated names apart. new_id() relies on this: on a duplicate,
  // emplace would leave the table unchanged and the next id would repeat.
  std::uint32_t generate_symbol_id(const std::string& base) {
    return new_id(base + "_" + std::to_string(rule_ids_.size()));
  }

  // Rules finish out of id order: a group inside rule 0 gets id 1 and is stored first, which
  // leaves slot 0 empty until the outer rule ends. Defining a name twice replaces the earlier
  // elements.
  void add_rule(std::uint32_t id, Elements elements) {
    if (rules_.size() <= id) rules_.resize(id + 1);
    rules_[id] = std::move(elements);
  }

  // Counts every element made, so that no text can make the build's work and
  // memory grow past the bound.
  void charge(std::uint64_t n) {
    // The count never goes down, so elements that a repetition later removes from a sequence still
    // use up the allowance.
    emitted_ += n;
    if (emitted_ > kGrammarMaxElements) {
      plain_error("the grammar is too large (more than " + std::to_string(kGrammarMaxElements) +
                  " elements)");
    }
  }
  void emit(Elements& out, ElementKind kind, std::uint32_t value = 0) {
    charge(1);
    out.push_back({kind, value});
  }

  const char* parse_rule(const char* p) {
    const char* name_end = parse_name(p);
    const std::string name(p, name_end);
    p = skip_space(name_end, false);
    const std::uint32_t id = get_symbol_id(name);
    if (!(p[0] == ':' && p[1] == ':' && p[2] == '=')) grammar_error("expecting ::=", p);
    // The body may begin on a later line, but from then on a line end outside a group ends the
    // rule, except right after '|'.
    p = skip_space(p + 3, true);
    p = parse_alternates(p, name, id, false, 0);
    // parse_alternates() stops at the first character that neither starts an item nor is '|', so a
    // stray ')' shows up here.
    if (*p == '\r') {
      ++p;
      if (*p == '\n') ++p;
    } else if (*p == '\n') {
      ++p;
    } else if (*p != '\0') {
      grammar_error("expecting newline or end", p);
    }
    return skip_space(p, true);
  }

  const char* parse_alternates(const char* p, const std::string& rule_name, std::uint32_t rule_id,
                               bool in_group, int depth) {
    Elements elements;
    p = parse_sequence(p, rule_name, elements, in_group, depth);
    // Taken now because the next parse_sequence() call resets the member. A second alternative
    // then clears it, as a choice is no longer a single repetition.
    SimpleRepetition single = std::move(sequence_repetition_);
    while (*p == '|') {
      single.active = false;
      emit(elements, ElementKind::alt);
      p = skip_space(p + 1, true);
      p = parse_sequence(p, rule_name, elements, in_group, depth);
    }
    emit(elements, ElementKind::end);
    add_rule(rule_id, std::move(elements));
    group_repetition_ = in_group ? std::move(single) : SimpleRepetition{};
    return p;
  }

  const char* parse_token_ref(const char* p, std::uint32_t& id) {
    // p is on "<".
    if (p[1] == '[') {
      // The numeric form needs no lookup: the digits are the id itself.
      const char* digits = p + 2;
      const char* end = scan_digits(digits, "expecting integer");
      const std::uint64_t v = parse_integer(digits, end);
      if (v > 0xFFFFFFFFull) grammar_error("token id is too big", digits);
      if (*end != ']') grammar_error("expecting ']'", end);
      if (end[1] != '>') grammar_error("expecting '>'", end + 1);
      id = static_cast<std::uint32_t>(v);
      return end + 2;
    }
    if (!token_lookup_) grammar_error("no vocabulary to look up the token", p);
    const char* q = p;
    while (*q != '\0' && *q != '>') ++q;
    if (*q == '\0') grammar_error("expecting '>'", q);
    const std::string_view text(p, static_cast<std::size_t>(q + 1 - p));
    if (!token_lookup_(text, id)) plain_error("invalid token '" + std::string(text) + "'");
    return q + 1;
  }

  // Rewrites the item that starts at out[last_start] as min copies in place plus generated rules
  // for the optional rest. x{2,4} becomes x x b, with a ::= x | (empty) and b ::= x a | (empty);
  // x* becomes r with r ::= x r | (empty), and x+ becomes x r. cost is the weight of the item and
  // is multiplied by the copies, so a further repetition of the same item is measured on the
  // total.
  void expand_repetition(Elements& out, std::size_t last_start, std::int64_t& cost, std::uint64_t min,
                         std::uint64_t max, const std::string& rule_name, const char* pos) {
    if (max != kUnbounded && max < min) plain_error("repetition minimum exceeds maximum");
    // An item can be empty as well as absent: ""* has added no elements, so it fails here too.
    if (out.size() <= last_start) grammar_error("expecting an item before a repetition", pos);
    // A copy, because out is shrunk or grown below while the item is still needed.
    const Elements item(out.begin() + static_cast<std::ptrdiff_t>(last_start), out.end());
    // An unbounded repetition counts its minimum, or 1 for *. Dividing the limit instead of
    // multiplying the copies keeps the test free of overflow: for cost 3 it allows 2000 / 3 = 666
    // copies.
    const std::uint64_t copies = (max != kUnbounded && max != 0) ? max : (min != 0 ? min : 1);
    if (copies > kGrammarMaxRepetition / static_cast<std::uint64_t>(std::max<std::int64_t>(cost, 1))) {
      plain_error("repetition is too large");
    }
    if (min == 0) {
      out.resize(last_start);
    } else {
      // One copy is already in out, so min - 1 are added; they are charged first so that the limit
      // is hit before the memory is used.
      charge((min - 1) * item.size());
      for (std::uint64_t i = 1; i < min; ++i) out.insert(out.end(), item.begin(), item.end());
    }
    std::uint32_t last = 0;
    bool made = false;
    if (max == kUnbounded) {
      // The id must exist before the body, which refers to itself.
      const std::uint32_t r = generate_symbol_id(rule_name);
      Elements body = item;
      charge(item.size() + 3);
      body.push_back({ElementKind::rule_ref, r});
      body.push_back({ElementKind::alt, 0});
      body.push_back({ElementKind::end, 0});
      add_rule(r, std::move(body));
      last = r;
      made = true;
    } else {
      // Builds the chain from the innermost optional item outwards: each rule after the first
      // refers to the one before it, and the sequence refers only to the last.
      for (std::uint64_t k = 0; k < max - min; ++k) {
        const std::uint32_t r = generate_symbol_id(rule_name);
        Elements body = item;
        charge(item.size() + 3);
        if (made) body.push_back({ElementKind::rule_ref, last});
        body.push_back({ElementKind::alt, 0});
        body.push_back({ElementKind::end, 0});
        add_rule(r, std::move(body));
        last = r;
        made = true;
      }
    }
    if (made) emit(out, ElementKind::rule_ref, last);
    cost *= static_cast<std::int64_t>(copies);
  }

  // The last item of a sequence when it is a simple repetition (?, *, + or {0,1}-like bounds:
  // minimum 0 or 1, maximum 1 or unbounded) of a base item. A simple repetition of a simple
  // repetition is one repetition of the base with the products of the bounds (the same language),
  // so that x+++ or (x?)+ make one loop rule instead of a loop per level, whose return points
  // would multiply the matcher's live stacks with every level.
  struct SimpleRepetition {
    bool active = false;
    // The item's elements as they were before the first expansion, which folding starts from
    // again.
    Elements base;
    std::int64_t cost = 1;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
  };
  // These bounds are closed under multiplication: a minimum stays 0 or 1 and a maximum stays 1 or
  // unbounded, so folding can go on level after level. {2,5} isn't among them and is expanded as
  // it stands.
  static bool simple_bounds(std::uint64_t min, std::uint64_t max) {
    return min <= 1 && (max == 1 || max == kUnbounded);
  }

  const char* parse_sequence(const char* p, const std::string& rule_name, Elements& out, bool in_group,
                             int depth) {
    // last_start marks where the newest item begins in out, and a repetition acts on everything
    // from there to the end. A whole literal, set or group is one item, so "ab"* repeats both
    // characters.
    std::size_t last_start = out.size();
    std::int64_t cost = 1;
    SimpleRepetition last;
    int items = 0;
    const auto begin_item = [&] {
      last_start = out.size();
      cost = 1;
      last.active = false;
      ++items;
    };
    sequence_repetition_.active = false;
    for (;;) {
      const char c = *p;
      if (c == '"') {
        begin_item();
        ++p;
        while (*p != '"') {
          if (*p == '\0') plain_error("unexpected end of input");
          std::uint32_t cp = 0;
          std::tie(cp, p) = parse_char(p);
          emit(out, ElementKind::char_, cp);
        }
        p = skip_space(p + 1, in_group);
      } else if (c == '[') {
        begin_item();
        ++p;
        ElementKind first = ElementKind::char_;
        if (*p == '^') {
          first = ElementKind::char_not;
          ++p;
        }
        // Only the first member opens the set; the others attach to it by position. [^a-z0] gives
        // char_not a, range_upper z, char_alt 0.
        bool is_first = true;
        while (*p != ']') {
          if (*p == '\0') plain_error("unexpected end of input");
          std::uint32_t cp = 0;
          std::tie(cp, p) = parse_char(p);
          emit(out, is_first ? first : ElementKind::char_alt, cp);
          is_first = false;
          // A '-' right before ']' is a plain member, so [a-] holds 'a' and '-'.
          if (p[0] == '-' && p[1] != ']') {
            ++p;
            if (*p == '\0') plain_error("unexpected end of input");
            std::tie(cp, p) = parse_char(p);
            emit(out, ElementKind::range_upper, cp);
          }
        }
        p = skip_space(p + 1, in_group);
      } else if (c == '<' || c == '!') {
        begin_item();
        const bool negated = c == '!';
        if (negated) {
          ++p;
          if (*p != '<') grammar_error("expecting '<'", p);
        }
        std::uint32_t id = 0;
        p = parse_token_ref(p, id);
        emit(out, negated ? ElementKind::token_not : ElementKind::token, id);
        p = skip_space(p, in_group);
      } else if (is_name_char(c)) {
        begin_item();
        const char* end = parse_name(p);
        emit(out, ElementKind::rule_ref, get_symbol_id(std::string(p, end)));
        p = skip_space(end, in_group);
      } else if (c == '(') {
        // Each group level recurses through parse_alternates(), so this bound limits the native
        // stack in use.
        if (depth >= kGrammarMaxGroupDepth) {
          grammar_error("groups nested deeper than " + std::to_string(kGrammarMaxGroupDepth), p);
        }
        p = skip_space(p + 1, true);
        const std::size_t names_before = rule_ids_.size();
        const std::uint32_t sub = generate_symbol_id(rule_name);
        p = parse_alternates(p, rule_name, sub, true, depth + 1);
        begin_item();
        // The group costs as many rules as it added ids, its own included, so repeating a group
        // with large contents reaches the repetition limit sooner.
        cost = std::max<std::int64_t>(1, static_cast<std::int64_t>(rule_ids_.size() - names_before));
        emit(out, ElementKind::rule_ref, sub);
        // A group of one alternative holding one simple repetition stands for that repetition.
        if (group_repetition_.active) last = std::move(group_repetition_);
        group_repetition_.active = false;
        if (*p != ')') grammar_error("expecting ')'", p);
        p = skip_space(p + 1, in_group);
      } else if (c == '.') {
        begin_item();
        emit(out, ElementKind::any_char);
        p = skip_space(p + 1, in_group);
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        std::uint64_t min = 0, max = kUnbounded;
        if (c == '*') {
          p = skip_space(p + 1, in_group);
        } else if (c == '+') {
          min = 1;
          p = skip_space(p + 1, in_group);
        } else if (c == '?') {
          max = 1;
          p = skip_space(p + 1, in_group);
        } else {
          p = skip_space(p + 1, in_group);
          if (!is_digit(*p)) grammar_error("expecting an integer", p);
          const char* end = scan_digits(p, "expecting an integer");
          min = parse_integer(p, end);
          p = skip_space(end, in_group);
          // {3} gives 3 and 3, {3,} leaves max unbounded, and {3,5} sets both.
          if (*p == '}') {
            max = min;
            ++p;
          } else if (*p == ',') {
            p = skip_space(p + 1, in_group);
            if (is_digit(*p)) {
              const char* mend = scan_digits(p, "expecting an integer");
              max = parse_integer(p, mend);
              p = skip_space(mend, in_group);
            }
            if (*p != '}') grammar_error("expecting '}'", p);
            ++p;
          } else {
            grammar_error("expecting ','", p);
          }
          p = skip_space(p, in_group);
          if (max != kUnbounded && max < min) plain_error("repetition minimum exceeds maximum");
          if (min > kGrammarMaxRepetition) plain_error("repetition is too large");
          // A maximum over the limit is treated as none, so {0,5000} builds the same loop as *,
          // while a minimum over it fails.
          if (max != kUnbounded && max > kGrammarMaxRepetition) max = kUnbounded;
        }
        if (last.active && simple_bounds(min, max)) {
          // Fold into the base's repetition; the rules the first expansion made stay unused.
          min *= last.min;
          // For (x?)+ the bounds 0 to 1 and 1 to unbounded give 0 to unbounded, the same as x*.
          max = (max == kUnbounded || last.max == kUnbounded) ? kUnbounded : max * last.max;
          // out still holds the first expansion; putting the base and its cost back lets
          // expand_repetition() work as if that had not happened.
          out.resize(last_start);
          out.insert(out.end(), last.base.begin(), last.base.end());
          cost = last.cost;
        } else if (simple_bounds(min, max)) {
          last.active = true;
          last.base.assign(out.begin() + static_cast<std::ptrdiff_t>(std::min(last_start, out.size())),
                           out.end());
          last.cost = cost;
        } else {
          last.active = false;
        }
        expand_repetition(out, last_start, cost, min, max, rule_name, p);
        // After a fold these are the combined bounds, so a third repetition folds on top of them.
        last.min = min;
        last.max = max;
      } else {
        // Replacing a group by its repetition would lose anything beside it, so the repetition is
        // reported only when it is the sole item. The character that ended the sequence is left
        // for the caller to judge.
        if (items == 1 && last.active) sequence_repetition_ = std::move(last);
        return p;
      }
    }
  }

  void resolve();

  std::string start_rule_;
  std::function<bool(std::string_view, std::uint32_t&)> token_lookup_;
  const char* text_begin_ = nullptr;
  // Indexed by rule id; an empty list means that no definition has been stored for the id.
  std::vector<Elements> rules_;
  std::map<std::string, std::uint32_t> rule_ids_;
  std::uint64_t emitted_ = 0;
  SimpleRepetition sequence_repetition_;  // what the last parse_sequence ended on
  SimpleRepetition group_repetition_;     // what the last group stands for
};

// The checks lean on each other in this order: the scans rely on every rule ending in an end
// element and on references that index into rules_, and the left-position graphs need the nullable
// flags.
void GrammarParser::resolve() {
  const std::size_t n = rules_.size();
  for (const auto& rule : rules_) {
    // A slot is empty when its id was mentioned but only later ids were stored. An undefined id
    // past the end of rules_ can only show up in the next loop, through a reference to it.
    if (rule.empty() || rule.back().kind != ElementKind::end) plain_error("undefined rule");
  }
  for (const auto& rule : rules_) {
    for (const auto& e : rule) {
      if (e.kind == ElementKind::rule_ref && (e.value >= n || rules_[e.value].empty())) {
        plain_error("undefined rule identifier '" + rule_name(e.value) + "'");
      }
    }
  }

  // Nullable rules by a work list over the alternatives made only of references.
  std::vector<bool> nullable(n, false);
  // One alternative made only of references; missing counts the distinct ones not yet known to be
  // nullable.
  struct AltRefs {
    std::uint32_t rule;
    std::uint32_t missing;
  };
  std::vector<AltRefs> alts;
  std::vector<std::vector<std::uint32_t>> users(n);  // rule -> alternatives that reference it
  std::vector<std::uint32_t> work;
  auto make_nullable = [&](std::uint32_t r) {
    // Each rule enters the work list at most once, so the loop that drains it ends.
    if (!nullable[r]) {
      nullable[r] = true;
      work.push_back(r);
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const Elements& rule = rules_[i];
    std::size_t begin = 0;
    for (std::size_t k = 0; k < rule.size(); ++k) {
      if (rule[k].kind != ElementKind::alt && rule[k].kind != ElementKind::end) continue;
      bool only_refs = true;
      std::vector<std::uint32_t> refs;
      for (std::size_t j = begin; j < k; ++j) {
        if (rule[j].kind != ElementKind::rule_ref) {
          only_refs = false;
          break;
        }
        refs.push_back(rule[j].value);
      }
      begin = k + 1;
      if (!only_refs) continue;
      if (refs.empty()) {
        make_nullable(i);
        continue;
      }
      // The count and the entries in users come from the same list without duplicates. With a
      // nullable and b ::= a a, the alternative waits for one rule, and taking a from the work
      // list drops its count from 1 to 0 and makes b nullable.
      std::sort(refs.begin(), refs.end());
      refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
      const auto a = static_cast<std::uint32_t>(alts.size());
      alts.push_back({i, static_cast<std::uint32_t>(refs.size())});
      for (const auto r : refs) users[r].push_back(a);
    }
  }
  while (!work.empty()) {
    const std::uint32_t r = work.back();
    work.pop_back();
    for (const auto a : users[r]) {
      if (--alts[a].missing == 0) make_nullable(alts[a].rule);
    }
  }

  // Left-position graphs: L through nullable prefixes, F first positions only.
  std::vector<std::vector<std::uint32_t>> graph_l(n), graph_f(n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> followed;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Elements& rule = rules_[i];
    std::size_t k = 0;
    while (k < rule.size()) {
      const std::size_t alt_begin = k;
      std::size_t alt_end = k;
      while (rule[alt_end].kind != ElementKind::alt && rule[alt_end].kind != ElementKind::end) ++alt_end;
      for (std::size_t j = alt_begin; j < alt_end; ++j) {
        if (rule[j].kind != ElementKind::rule_ref) break;
        const std::uint32_t r = rule[j].value;
        graph_l[i].push_back(r);
        if (j == alt_begin) graph_f[i].push_back(r);
        // Noted when something comes after r in the alternative: a cycle through such a reference
        // would pile up one more remainder on each round without reading any input.
        if (j + 1 < alt_end) followed.push_back({i, r});
        if (!nullable[r]) break;
      }
      k = alt_end + 1;
    }
  }
  // Two tests, because a cycle in graph_l alone is allowed. The loop r ::= x r | (empty) with a
  // nullable x puts r at its own left, yet r is last and not first, so it is accepted. a ::= b "y"
  // with b ::= a fails the first test, and a ::= b with b ::= a fails the second.
  const auto comp_l = strong_components(graph_l);
  for (const auto& [i, r] : followed) {
    if (comp_l[i] == comp_l[r]) plain_error("left recursion in rule '" + rule_name(i) + "'");
  }
  const auto comp_f = strong_components(graph_f);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const auto r : graph_f[i]) {
      if (comp_f[i] == comp_f[r]) plain_error("left recursion in rule '" + rule_name(i) + "'");
    }
  }
}

// Rules are laid out in id order, so rule_offsets[id] is where that rule begins. Rules left unused
// by folding stay in the table, since dropping one would shift the ids that other elements hold.
std::shared_ptr<const Grammar> GrammarParser::make_grammar() const {
  auto g = std::make_shared<Grammar>();
  std::size_t total = 0;
  for (const auto& rule : rules_) total += rule.size();
  g->elements.reserve(total);
  for (const auto& rule : rules_) {
    g->rule_offsets.push_back(static_cast<std::uint32_t>(g->elements.size()));
    g->elements.insert(g->elements.end(), rule.begin(), rule.end());
  }
  g->rule_ids = rule_ids_;
  g->root = rule_ids_.at(start_rule_);

  // A character or range starts one class at lo and another after hi, so no class lies partly
  // inside it. A grammar with just [a-z] gets the starts 0, 97, 123 and 128, hence classes 0 to 3,
  // with 'm' in 1 and everything from 128 up in 3. 128 is always a bound, which keeps the ASCII
  // table and the searched part apart.
  std::vector<std::uint32_t> bounds = {0, 128, 0x110000};
  const auto& els = g->elements;
  for (std::size_t i = 0; i < els.size(); ++i) {
    const ElementKind k = els[i].kind;
    if (k != ElementKind::char_ && k != ElementKind::char_not && k != ElementKind::char_alt) continue;
    const std::uint32_t lo = els[i].value;
    std::uint32_t hi = lo;
    if (i + 1 < els.size() && els[i + 1].kind == ElementKind::range_upper) hi = els[i + 1].value;
    // A reversed range such as [z-a] holds no code point and so needs no bounds.
    if (hi < lo || lo > 0x10FFFF) continue;
    bounds.push_back(lo);
    if (hi < 0x10FFFF) bounds.push_back(hi + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // The last bound only closes the last class and starts none.
  for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
    const std::uint32_t start = bounds[c];
    const auto cls = static_cast<std::int32_t>(c);
    g->class_starts.push_back(start);
    if (start < 128) {
      for (std::uint32_t cp = start; cp < std::min<std::uint32_t>(bounds[c + 1], 128); ++cp) {
        // Fits in 16 bits, because at most 128 classes start below 128.
        g->ascii_class[cp] = static_cast<std::uint16_t>(cls);
      }
    } else if (start == 128) {
      g->first_high_class = cls;
    } else {
      g->high_class_starts.push_back(start);
    }
  }
  g->class_count = static_cast<std::int32_t>(g->class_starts.size());
  return g;
}

}  // namespace

std::shared_ptr<const Grammar> build_grammar(std::string_view text, std::string& error,
                                             const GrammarParserOptions& options) {
  error.clear();
  // The parser takes NUL as the end, so text after an embedded one would be dropped without an
  // error.
  if (text.find('\0') != std::string_view::npos) {
    error = "grammar: the grammar text contains a raw NUL byte";
    return nullptr;
  }
  // An exception of a type not listed below, for instance one from the caller's token_lookup,
  // passes through to the caller.
  try {
    const std::string copy(text);  // NUL-terminated
    GrammarParser parser(options);
    parser.run(copy.c_str());
    return parser.make_grammar();
  } catch (const ParseError& e) {
    error = std::string("grammar: ") + e.what();
  } catch (const std::bad_alloc&) {
    error = "grammar: out of memory";
  } catch (const std::length_error& e) {
    error = std::string("grammar: ") + e.what();
  }
  return nullptr;
}

// Token references by name fail here, as the default options hold no lookup; numeric ones still
// work.
std::shared_ptr<const Grammar> parse_grammar(std::string_view text, std::string& error) {
  return build_grammar(text, error, GrammarParserOptions{});
}

}  // namespace trevik::program::grammar
