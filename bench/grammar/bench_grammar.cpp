// Time to build one token mask while a JSON grammar generates a reply over a
// synthetic vocabulary of 150,000 tokens. Each step builds the mask of the
// current state afresh (no mask cache), then accepts the reply's next token.
// The median over the reply is reported, with the ratio to a plain baseline
// measured in the same run: checking every token of the vocabulary one by one
// against the same state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "program/grammar/grammar_matcher.h"
#include "program/grammar/grammar_request.h"
#include "program/grammar/json_node.h"
#include "program/grammar/json_schema.h"
#include "program/grammar/vocab.h"

namespace grammar = trevik::program::grammar;

namespace {

constexpr std::size_t kVocabSize = 150000;

// Byte pieces of the kind a byte-pair vocabulary holds: every valid single
// byte, JSON punctuation runs, words with and without a leading space, digit
// groups, and non-ASCII characters (some split over two tokens).
std::shared_ptr<const grammar::Vocab> synthetic_vocab() {
  std::vector<std::string> texts;
  texts.reserve(kVocabSize);
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  const char* fixed[] = {"{\"", "\":", "\",", "\"}", "\": \"", "\", \"", "},",   "}]",  "[{",   "\":[", "]}",
                         ", ",  ": ",  "\n",  "  ",  "true",   "false",  "null", "\\n", "\\\"", "\":\""};
  for (const char* f : fixed) texts.push_back(f);
  std::mt19937 rng(7);
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  const char* multibyte[] = {"\xC3\xA9", "\xC3\xBC", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                             "\xC3",     "\xA9",     "\xE4\xB8",     "\xAD"};
  while (texts.size() < kVocabSize - 1) {
    const unsigned kind = rng() % 10;
    std::string t;
    if (kind < 6) {
      if (rng() % 2) t.push_back(' ');
      const unsigned len = 2 + rng() % 9;
      for (unsigned i = 0; i < len; ++i) t.push_back(letters[std::min<unsigned>(rng() % 26, rng() % 26)]);
      if (rng() % 8 == 0) t[t.size() > 1 ? 1 : 0] = static_cast<char>(toupper(t[t.size() > 1 ? 1 : 0]));
    } else if (kind < 8) {
      const unsigned len = 1 + rng() % 4;
      for (unsigned i = 0; i < len; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
    } else {
      const unsigned len = 1 + rng() % 3;
      for (unsigned i = 0; i < len; ++i) t += multibyte[rng() % 9];
    }
    texts.push_back(std::move(t));
  }
  texts.push_back("");  // end of turn
  return std::make_shared<const grammar::Vocab>(
      std::move(texts), std::vector<std::int32_t>{static_cast<std::int32_t>(kVocabSize - 1)});
}

const char* kSchema =
    "{\"type\":\"object\",\"properties\":{"
    "\"name\":{\"type\":\"string\"},"
    "\"age\":{\"type\":\"integer\",\"minimum\":0},"
    "\"email\":{\"type\":\"string\"},"
    "\"tags\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}},"
    "\"scores\":{\"type\":\"array\",\"items\":{\"type\":\"number\"}},"
    "\"active\":{\"type\":\"boolean\"},"
    "\"address\":{\"type\":\"object\",\"properties\":{\"street\":{\"type\":\"string\"},"
    "\"city\":{\"type\":\"string\"}},\"required\":[\"street\",\"city\"]}},"
    "\"required\":[\"name\",\"age\",\"email\",\"tags\",\"scores\",\"active\",\"address\"]}";

const char* kReply =
    "{\"name\": \"Caf\xC3\xA9 M\xC3\xBCller \xE4\xB8\xAD\", \"age\": 42, \"email\": \"anna at example dot "
    "org\", "
    "\"tags\": [\"alpha\", \"beta\", \"a longer tag with words\"], \"scores\": [1.5, -20, 3e4, 0.25], "
    "\"active\": true, \"address\": {\"street\": \"Main Street 12\", \"city\": \"Oslo\"}}";

struct Setup {
  std::shared_ptr<const grammar::Vocab> vocab = synthetic_vocab();
  std::shared_ptr<const grammar::Grammar> grammar;
  std::vector<std::int32_t> reply;

  Setup() {
    std::string error;
    const std::string text = grammar::schema_text_to_grammar(kSchema, error);
    grammar = grammar::parse_grammar(text, error);
    if (!grammar) {
      std::fprintf(stderr, "bench_grammar: %s\n", error.c_str());
      std::abort();
    }
    const std::string r = kReply;
    for (std::size_t at = 0; at < r.size();) {
      std::size_t len = 0;
      const std::int32_t t = vocab->match_prefix(std::string_view(r).substr(at), len);
      if (t < 0) std::abort();
      reply.push_back(t);
      at += len;
    }
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_JsonReplyMask(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<double> mask_us;
  std::vector<double> brute_us;
  std::vector<std::uint8_t> mask;
  for (auto _ : state) {
    grammar::GrammarState g(s.grammar, grammar::GrammarTriggers{});
    for (std::size_t i = 0; i < s.reply.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      g.fill_mask_into(*s.vocab, mask, false);
      const auto t1 = std::chrono::steady_clock::now();
      mask_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      benchmark::DoNotOptimize(mask.data());
      if (!mask[static_cast<std::size_t>(s.reply[i])]) {
        state.SkipWithError("the reply's token is masked out");
        return;
      }
      if (i % 16 == 0 && brute_us.size() < 8) {
        // Plain baseline: every token tested on its own.
        std::size_t allowed = 0;
        const auto b0 = std::chrono::steady_clock::now();
        for (std::size_t t = 0; t + 1 < s.vocab->size(); ++t) {
          allowed += g.accepts_bytes(s.vocab->text(t), static_cast<std::int32_t>(t));
        }
        const auto b1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(allowed);
        brute_us.push_back(std::chrono::duration<double, std::micro>(b1 - b0).count());
      }
      const std::size_t id = static_cast<std::size_t>(s.reply[i]);
      g.accept_bytes(s.vocab->text(id), s.reply[i]);
    }
  }
  const double m = median(mask_us);
  state.counters["median_mask_us"] = m;
  state.counters["brute_force_us"] = median(brute_us);
  state.counters["speedup_vs_brute"] = m > 0 ? median(brute_us) / m : 0;
  state.counters["reply_tokens"] = static_cast<double>(s.reply.size());
}
BENCHMARK(BM_JsonReplyMask)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same walk with the arena's mask cache, as the slot's first masked draw.
void BM_JsonReplyMaskCached(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<double> mask_us;
  std::vector<std::uint8_t> mask;
  for (auto _ : state) {
    grammar::GrammarState g(s.grammar, grammar::GrammarTriggers{});
    for (std::size_t pass = 0; pass < 2; ++pass) {
      grammar::GrammarState h = g;
      for (const auto t : s.reply) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(h.fill_mask(*s.vocab, mask, true));
        mask_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        h.accept_bytes(s.vocab->text(static_cast<std::size_t>(t)), t);
      }
    }
  }
  state.counters["median_mask_us"] = median(mask_us);
}
BENCHMARK(BM_JsonReplyMaskCached)->Unit(benchmark::kMillisecond)->Iterations(3);

// Converting a string pattern whose set spans the whole code space, against converting the
// same pattern with a one-character set, measured in the same run: a conversion that
// walked the range point by point would be about a million times the baseline.
double convert_pattern_us(const std::string& pattern) {
  grammar::JsonNode root;
  std::string error;
  grammar::parse_json_node(R"({"type":"string"})", root, error);
  grammar::JsonNode p;
  p.kind = grammar::JsonKind::string;
  p.text = pattern;
  root.set_member("pattern", p);
  const auto t0 = std::chrono::steady_clock::now();
  const grammar::SchemaDocument d = grammar::read_schema(root);
  grammar::SchemaConverter conv;
  benchmark::DoNotOptimize(conv.add_rule_for("s", *d.root));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_WideRangePattern(benchmark::State& state) {
  std::vector<double> wide, narrow;
  for (auto _ : state) {
    wide.push_back(convert_pattern_us(R"(^[\x00-\U0010FFFF]$)"));
    narrow.push_back(convert_pattern_us(R"(^[a]$)"));
  }
  state.counters["wide_us"] = median(wide);
  state.counters["ratio_to_one_char_set"] = median(wide) / median(narrow);
}
BENCHMARK(BM_WideRangePattern)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
