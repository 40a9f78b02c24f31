// Converted grammars against a JSON Schema validator: texts sampled from each
// grammar must validate, and random valid instances must be accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program/grammar/grammar_matcher.h"
#include "program/grammar/utf8.h"
#include "program/grammar/grammar_parser.h"
#include "program/grammar/json_node.h"
#include "program/grammar/json_schema.h"

namespace trevik::program::grammar {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Hex keeps tabs and newlines inside a sample from being taken for the separators of the exchange
// files. The loop variable is unsigned, so a byte such as 0xE9 gives e9 and not a negative index.
std::string to_hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverses to_hex two digits at a time. A single digit left at the end is ignored, and a pair that
// does not start with a hex digit makes std::stoi throw.
std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}


// Random derivations of a parsed grammar; past a depth it takes the
// alternative that ends soonest.
class GrammarSampler {
 public:
  // Computes for each rule the height of its shallowest derivation. All heights start at infinity
  // and are lowered until a full pass changes nothing; they only fall and cannot go below 1, so
  // the loop ends. For a rule r with the alternatives "a" and r "b", the first gives height 1 and
  // the second cannot improve on it. The grammar is kept by reference and must outlive the
  // sampler.
  GrammarSampler(const Grammar& g, uint64_t seed) : g_(g), rng_(seed) {
    const size_t n = g.rule_count();
    height_.assign(n, kInf);
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t r = 0; r < n; ++r) {
        for (const auto& alt : alternatives(static_cast<uint32_t>(r))) {
          const uint64_t h = alt_height(alt);
          if (h < height_[r]) {
            height_[r] = h;
            changed = true;
          }
        }
      }
    }
  }

  // Each call continues the same random sequence, so repeated calls give different texts, while a
  // new sampler with the same seed repeats them.
  std::string sample() {
    std::string out;
    expand(g_.root, 0, out);
    return out;
  }

 private:
  // A quarter of the 64-bit range, so adding 1 to a height cannot wrap around to a small number.
  static constexpr uint64_t kInf = ~0ull >> 2;
  using Alt = std::vector<GrammarElement>;

  // Splits the flat element list of a rule at its alt markers; the end element stops the scan. The
  // list begins with one empty alternative, so an empty rule still gives one choice that produces
  // no text.
  std::vector<Alt> alternatives(uint32_t rule) const {
    std::vector<Alt> alts(1);
    for (size_t i = g_.rule_offsets[rule]; g_.elements[i].kind != ElementKind::end; ++i) {
      if (g_.elements[i].kind == ElementKind::alt) {
        alts.emplace_back();
      } else {
        alts.back().push_back(g_.elements[i]);
      }
    }
    return alts;
  }

  uint64_t alt_height(const Alt& alt) const {
    uint64_t h = 1;
    for (const GrammarElement& e : alt) {
      // An unresolved rule keeps the whole alternative at infinity. Otherwise the deepest
      // reference decides, plus one for this level.
      if (e.kind == ElementKind::rule_ref) h = std::max(h, height_[e.value] == kInf ? kInf : height_[e.value] + 1);
    }
    return h;
  }

  // Without negation a range is picked first and then a code point inside it, so in [a-z0] the
  // digit comes up half of the time. The list must not be empty in that case. With negation the
  // choice comes from a fixed pool, filtered by the ranges.
  uint32_t pick_char(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, bool negated) {
    auto in = [&](uint32_t cp) {
      for (const auto& [lo, hi] : ranges) {
        if (lo <= cp && cp <= hi) return true;
      }
      return false;
    };
    if (!negated) {
      const auto& [lo, hi] = ranges[std::uniform_int_distribution<size_t>(0, ranges.size() - 1)(rng_)];
      if (hi < lo) return lo;
      return lo + static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, hi - lo)(rng_));
    }
    // Besides plain letters the pool holds characters that JSON must escape, pieces of end markers
    // such as < and /, and code points that take two, three and four bytes in UTF-8.
    static const uint32_t pool[] = {'a', 'b', 'c', 'x', 'Z', '0', '7', ' ', '-', '.', '/', '"', '\\', '\n', '<', '>', 'p',
                                    '\t', 0x01, 0x7F, 0xE9, 0x20AC, 0x1F600, 0x4E2D};
    std::vector<uint32_t> ok;
    for (uint32_t cp : pool) {
      if (!in(cp)) ok.push_back(cp);
    }
    if (ok.empty()) return 0x10FFFF;
    return ok[std::uniform_int_distribution<size_t>(0, ok.size() - 1)(rng_)];
  }

  void expand(uint32_t rule, int depth, std::string& out) {
    const std::vector<Alt> alts = alternatives(rule);
    size_t choice;
    // Beyond this depth the alternative of least height is taken. The rules it refers to are all
    // lower than the current one, so the recursion must end even in a grammar that refers to
    // itself.
    if (depth > 12) {
      choice = 0;
      for (size_t i = 1; i < alts.size(); ++i) {
        if (alt_height(alts[i]) < alt_height(alts[choice])) choice = i;
      }
    } else {
      choice = std::uniform_int_distribution<size_t>(0, alts.size() - 1)(rng_);
    }
    const Alt& alt = alts[choice];
    // The index is advanced inside the branches, because one character set can span several
    // elements.
    for (size_t i = 0; i < alt.size();) {
      const GrammarElement& e = alt[i];
      if (e.kind == ElementKind::rule_ref) {
        expand(e.value, depth + 1, out);
        ++i;
      } else if (e.kind == ElementKind::any_char) {
        // An empty list under negation excludes nothing, so the whole pool is available.
        append_utf8(out, pick_char({}, true));
        ++i;
      } else if (e.kind == ElementKind::char_ || e.kind == ElementKind::char_not) {
        const bool negated = e.kind == ElementKind::char_not;
        // Collects one set: [a-cx] arrives as a, upper end c, further character x, and becomes the
        // ranges a-c and x-x.
        std::vector<std::pair<uint32_t, uint32_t>> ranges{{e.value, e.value}};
        ++i;
        while (i < alt.size() && (alt[i].kind == ElementKind::range_upper || alt[i].kind == ElementKind::char_alt)) {
          if (alt[i].kind == ElementKind::range_upper) {
            ranges.back().second = alt[i].value;
          } else {
            ranges.emplace_back(alt[i].value, alt[i].value);
          }
          ++i;
        }
        append_utf8(out, pick_char(ranges, negated));
      } else {
        ++i;
      }
    }
  }

  const Grammar& g_;
  std::mt19937_64 rng_;
  std::vector<uint64_t> height_;
};

// The data file holds one JSON array, and its elements are the schemas. The tests below use the
// position in this array as the schema's index.
std::vector<JsonNode> load_schemas() {
  JsonNode all;
  std::string error;
  EXPECT_TRUE(parse_json_node(read_file(std::string(TREVIK_TEST_DATA_DIR) + "/roundtrip_schemas.json"), all, error))
      << error;
  return all.items;
}

TEST(JsonSchemaRoundTrip, EveryConvertedGrammarParses) {
  for (const JsonNode& schema : load_schemas()) {
    const std::string text = schema_to_grammar(read_schema(schema));
    std::string error;
    EXPECT_TRUE(parse_grammar(text, error)) << schema.to_text() << "\n" << text << "\n" << error;
  }
  // Tool-parameter mode too.
  SchemaConverter conv;
  conv.reset("</parameter>");
  // All schemas go into one converter under the same name, so their rules end up in a single text
  // and must not clash there.
  for (const JsonNode& schema : load_schemas()) conv.add_rule_for("p", *read_schema(schema).root);
  // The parser needs a rule called root, which none of the calls above adds under that name.
  conv.add_rule("root", "p");
  std::string error;
  EXPECT_TRUE(parse_grammar(conv.format_rules(), error)) << error;
}

// In parameter mode the marker that ends a value must not occur in the raw text, while every value
// must still be valid JSON. Sampling tests the first demand on 400 texts per schema, and parsing
// them again tests the second.
TEST(JsonSchemaRoundTrip, ParameterValuesNeverHoldTheEndMarker) {
  for (const char* schema : {"{}", R"({"type":"string","minLength":1})", R"({"type":"array","items":{"type":"string"}})"}) {
    JsonNode node;
    std::string error;
    ASSERT_TRUE(parse_json_node(schema, node, error));
    SchemaConverter conv;
    conv.reset("</p>");
    conv.add_rule_for("root", *read_schema(node).root);
    const std::string text = conv.format_rules();
    auto g = parse_grammar(text, error);
    ASSERT_TRUE(g) << error;
    GrammarSampler sampler(*g, 5);
    int with_lt = 0;
    for (int i = 0; i < 400; ++i) {
      const std::string sample = sampler.sample();
      EXPECT_EQ(sample.find("</p>"), std::string::npos) << sample;
      with_lt += sample.find("</") != std::string::npos;
      JsonNode value;
      EXPECT_TRUE(parse_json_node(sample, value, error)) << sample << " " << error;
    }
    EXPECT_GT(with_lt, 0) << schema;  // the samples do come close to the marker
    // A string holding the marker only in escaped form is fine.
    GrammarState state(g, GrammarTriggers{});
    // These bytes spell the marker only after JSON decoding, so the raw text does not contain it.
    const std::string escaped = R"("\u003c/p>")";
    // The array schema is left out because a bare string is no valid value for it.
    if (std::string(schema).find("array") == std::string::npos) {
      EXPECT_TRUE(state.accept_bytes(escaped, -1) && state.can_end()) << schema;
      // A fresh state is needed, since the one above has already consumed its input.
      GrammarState raw(g, GrammarTriggers{});
      EXPECT_FALSE(raw.accept_bytes(R"("x</p>")", -1)) << schema;
    }
  }
}

#ifdef TREVIK_PYTHON3
// Tests both directions with a Python validator. Samples from each grammar go out to the script,
// which reports those that break their schema, and valid instances come back, which the grammars
// must accept in full.
TEST(JsonSchemaRoundTrip, SamplesValidateAndValidInstancesAreAccepted) {
  const std::vector<JsonNode> schemas = load_schemas();
  std::vector<std::shared_ptr<const Grammar>> grammars;
  // The process id keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("trevik-schema-rt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string samples = (dir / "samples.txt").string();
  const std::string instances = (dir / "instances.txt").string();
  const std::string failures = (dir / "failures.txt").string();
  {
    // The enclosing block closes the stream, so all samples are on disk before the script starts.
    std::ofstream out(samples, std::ios::binary);
    for (size_t i = 0; i < schemas.size(); ++i) {
      std::string error;
      grammars.push_back(parse_grammar(schema_to_grammar(read_schema(schemas[i])), error));
      // Every schema adds exactly one grammar, which keeps the two lists aligned; the index in the
      // instance file relies on that.
      ASSERT_TRUE(grammars.back()) << error;
      GrammarSampler sampler(*grammars.back(), 42 + i);
      for (int k = 0; k < 30; ++k) out << i << "\t" << to_hex(sampler.sample()) << "\n";
    }
  }
  const std::string cmd = std::string("\"") + TREVIK_PYTHON3 + "\" \"" + TREVIK_TEST_DATA_DIR +
                          "/schema_roundtrip.py\" \"" + TREVIK_TEST_DATA_DIR + "/roundtrip_schemas.json\" \"" + samples +
                          "\" \"" + instances + "\" \"" + failures + "\"";
  const int rc = std::system(cmd.c_str());
  // Exit code 77 is tested before the general check, as it would otherwise count as a failure
  // instead of a skip.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "the Python jsonschema module is missing";
  ASSERT_EQ(rc, 0) << cmd;
  EXPECT_EQ(read_file(failures), "");
  std::istringstream lines(read_file(instances));
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    const size_t index = std::stoul(line.substr(0, tab));
    const std::string text = from_hex(line.substr(tab + 1));
    GrammarState state(grammars[index], GrammarTriggers{});
    // Accepting the bytes is not enough: the grammar must also be able to end there, or a mere
    // prefix of a value would pass.
    EXPECT_TRUE(state.accept_bytes(text, -1) && state.can_end())
        << "schema " << index << " " << schemas[index].to_text() << " refuses " << text;
    ++checked;
  }
  // Requires more than ten instances per schema on average, so an empty instance file cannot pass.
  EXPECT_GT(checked, schemas.size() * 10);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace trevik::program::grammar
