// Time to build one token mask while a JSON grammar generates a reply over a
// synthetic vocabulary of 150,000 tokens. Each step builds the mask of the
// current state (a new matcher per reply, no mask cache; each starts from the
// automaton the reply before it left, as a later request of the same grammar
// does), then accepts the reply's next token. Median, mean, p99 and max over
// whole replies are reported, with the same figures of the plain trie walk
// (every state walks the whole trie) measured in the same run, and the time a
// new matcher takes to start from the kept automaton; both masks are compared
// at every step. The first reply on a fresh vocabulary (which builds that
// vocabulary's rows) and the cached draws are reported apart. Wall-clock
// figures come with this thread's CPU time (_cpu), which leaves out waits for
// a core on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// Median, mean, p99 and max of a sample as counters named prefix + "_...".
void report(benchmark::State& state, const std::string& prefix, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (const double x : v) sum += x;
  state.counters[prefix + "_median_us"] = v[v.size() / 2];
  state.counters[prefix + "_mean_us"] = sum / static_cast<double>(v.size());
  state.counters[prefix + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  state.counters[prefix + "_max_us"] = v.back();
}

double elapsed_us(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// This thread's CPU time: on a shared machine it leaves out the time the
// thread waited for a core, which wall-clock figures include.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

grammar::GrammarLimits plain_walk() {
  grammar::GrammarLimits limits;
  limits.loop_rows = false;
  return limits;
}

constexpr int kReplies = 20;

// FNV-1a over a mask's bytes.
std::uint64_t mask_hash(const std::vector<std::uint8_t>& mask) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint8_t b : mask) h = (h ^ b) * 1099511628211ull;
  return h;
}

void BM_JsonReplyMask(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<double> rows_us, plain_us, rows_cpu_us, plain_cpu_us;
  std::vector<std::uint8_t> mask, plain_mask;
  // Builds the vocabulary's rows outside the timed replies.
  {
    grammar::GrammarState warm(s.grammar, grammar::GrammarTriggers{});
    for (const auto t : s.reply) {
      warm.fill_mask_into(*s.vocab, mask, false);
      warm.accept_bytes(s.vocab->text(static_cast<std::size_t>(t)), t);
    }
  }
  std::vector<double> start_us;
  std::vector<std::uint64_t> hashes;
  for (auto _ : state) {
    for (int r = 0; r < kReplies; ++r) {
      // The reply through the engine's masks, timed apart from the plain walk (whose whole-trie
      // passes would leave the caches cold for the next step); each mask's hash is kept.
      hashes.clear();
      {
        const auto s0 = std::chrono::steady_clock::now();
        grammar::GrammarState g(s.grammar, grammar::GrammarTriggers{});
        start_us.push_back(elapsed_us(s0));
        for (const auto t : s.reply) {
          const auto t0 = std::chrono::steady_clock::now();
          const double c0 = thread_cpu_us();
          g.fill_mask_into(*s.vocab, mask, false);
          rows_cpu_us.push_back(thread_cpu_us() - c0);
          rows_us.push_back(elapsed_us(t0));
          if (!mask[static_cast<std::size_t>(t)]) {
            state.SkipWithError("the reply's token is masked out");
            return;
          }
          hashes.push_back(mask_hash(mask));
          g.accept_bytes(s.vocab->text(static_cast<std::size_t>(t)), t);
        }
      }
      // The same reply through the plain walk: every mask must be the same.
      grammar::GrammarState p(s.grammar, grammar::GrammarTriggers{}, plain_walk());
      for (std::size_t i = 0; i < s.reply.size(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_us();
        p.fill_mask_into(*s.vocab, plain_mask, false);
        plain_cpu_us.push_back(thread_cpu_us() - c0);
        plain_us.push_back(elapsed_us(t0));
        if (mask_hash(plain_mask) != hashes[i]) {
          state.SkipWithError("the two walks disagree on a mask");
          return;
        }
        const auto t = s.reply[i];
        p.accept_bytes(s.vocab->text(static_cast<std::size_t>(t)), t);
      }
    }
  }
  report(state, "mask", rows_us);
  report(state, "matcher_start", start_us);
  report(state, "plain_walk", plain_us);
  report(state, "mask_cpu", rows_cpu_us);
  report(state, "plain_walk_cpu", plain_cpu_us);
  state.counters["plain_over_mask_median"] = median(plain_us) / std::max(median(rows_us), 1e-9);
  state.counters["reply_tokens"] = static_cast<double>(s.reply.size());
}
BENCHMARK(BM_JsonReplyMask)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first reply of a grammar no request has used yet on a vocabulary no request has used
// yet, after the set-up a request runs (timed apart): what its steps build, they build once.
void BM_JsonReplyFirstOnFreshVocab(benchmark::State& state) {
  const Setup& s = setup();
  static int fresh_grammars = 0;
  std::vector<double> step_us, setup_us;
  double total_us = 0;
  std::vector<std::uint8_t> mask;
  for (auto _ : state) {
    state.PauseTiming();
    const auto vocab = synthetic_vocab();
    state.ResumeTiming();
    // A fresh grammar too (no kept automaton), prepared as a request's set-up prepares it.
    std::string error;
    const auto fresh = grammar::parse_grammar(grammar::schema_text_to_grammar(kSchema, error) + "\nfresh ::= \"" +
                                                  std::to_string(fresh_grammars++) + "\"",
                                              error);
    const auto p0 = std::chrono::steady_clock::now();
    grammar::GrammarState g(fresh, grammar::GrammarTriggers{});
    g.prepare(*vocab);
    setup_us.push_back(elapsed_us(p0));
    const auto r0 = std::chrono::steady_clock::now();
    for (const auto t : s.reply) {
      const auto t0 = std::chrono::steady_clock::now();
      g.fill_mask_into(*vocab, mask, false);
      step_us.push_back(elapsed_us(t0));
      g.accept_bytes(vocab->text(static_cast<std::size_t>(t)), t);
    }
    total_us += elapsed_us(r0);
  }
  report(state, "first_reply", step_us);
  report(state, "setup", setup_us);
  state.counters["first_reply_total_us"] = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JsonReplyFirstOnFreshVocab)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same reply with the arena's mask cache, as a slot's masked draws: the
// first pass fills the cache, the second reuses it.
void BM_JsonReplyMaskCached(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<double> fill_us, reuse_us;
  std::vector<std::uint8_t> mask;
  for (auto _ : state) {
    grammar::GrammarState g(s.grammar, grammar::GrammarTriggers{});
    for (std::size_t pass = 0; pass < 2; ++pass) {
      grammar::GrammarState h = g;
      for (const auto t : s.reply) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(h.fill_mask(*s.vocab, mask, true));
        (pass == 0 ? fill_us : reuse_us).push_back(elapsed_us(t0));
        h.accept_bytes(s.vocab->text(static_cast<std::size_t>(t)), t);
      }
    }
  }
  report(state, "cache_filling", fill_us);
  report(state, "cache_reusing", reuse_us);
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
