// Tokens per second of the byte-level tokenizer on 1 MiB of mixed text
// (several scripts, code, numbers, white space and special tokens), with a
// vocabulary learned from the same text. The pre-tokenizer alone is measured
// in the same run as a baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "program/grammar/tokenizer.h"

namespace trevik::program::grammar {
namespace {

// Builds one mixed text of about 1 MiB, learns a byte-level BPE vocabulary from its first 48 KiB,
// and times encoding with it next to splitting alone. learn turns the sample into vocabulary,
// merge and type strings, which Fixture passes to a Tokenizer through load. The benchmarks share
// one read-only fixture, built on first use; each asks for it before its timed loop, so the slow
// learning stays off the clock. Changing these sentences changes both the text and the learned
// vocabulary.
const char* const kSentences[] = {
    "The quick brown fox jumps over the lazy dog. ",
    "It's a truth universally acknowledged, isn't it? ",
    "Übermäßige Größe führt zu Änderungen in München. ",
    "Le cœur a ses raisons que la raison ne connaît point. ",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
    "我能吞下玻璃而不伤身体。今天的天气很好。",
    "いろはにほへと ちりぬるを わかよたれそ。",
    "다람쥐 헌 쳇바퀴에 타고파. ",
    "نص حكيم له سر قاطع وذو شأن عظيم. ",
    "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा। ",
    "Emoji 😀👍🏽❤️ and symbols ©®™ ±×÷ €£¥. ",
    "for (int i = 0; i < n; ++i) { sum += values[i] * 2; }\n",
    "    return {\"key\": [1, 2, 3], \"ok\": true}\n",
    "Numbers 1234567890 3.14159 -42 2024-06-30\n",
    "\n\n   \t  ",
    "<|im_start|>user\n",
    "<|im_end|>\n",
};

std::string mixed_text(size_t bytes) {
  // The fixed seed repeats the same text in every run of one build, so rates from two runs can be
  // compared.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(kSentences) - 1);
  std::string out;
  while (out.size() < bytes) out += kSentences[pick(rng)];
  out.resize(bytes);
  // Do not end inside a character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // With the continuation bytes gone, a lead byte at the end has lost its character and goes too.
  // This also drops a complete last character: a text ending in C3 A9 loses both bytes. The result
  // can thus be a few bytes shorter than asked.
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Gives each byte a visible code point, so that space and newline stay free as separators in the
// merge list. Bytes outside the printable ranges are numbered from 256 in order: space (32) has 32
// such bytes before it, so it becomes 288, written as C4 A0.
std::string byte_level(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    uint32_t cp = b;
    if (!self) {
      int n = 0;
      for (int k = 0; k < b; ++k) n += !((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || k >= 174);
      cp = 256 + static_cast<uint32_t>(n);
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      // Two bytes are enough: the highest code point is 323, for byte 173.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Escaping quotes and backslashes is enough only because byte_level has already moved control
// characters out of the ASCII range.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct Tables {
  std::string vocab;
  std::string merges;
  std::string types;
};

// Learns `count` merges over the pieces of a sample, the most frequent pair
// first.
Tables learn(const std::string& sample, int count) {
  std::vector<uint64_t> ends;
  pretokenize_qwen35(sample.data(), sample.size(), ends);
  // Counts each distinct piece once with its frequency. Pairs are counted inside a piece, so no
  // merge crosses a piece boundary.
  std::map<std::vector<std::string>, int> words;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    std::vector<std::string> syms;
    for (uint64_t i = start; i < e; ++i) syms.emplace_back(1, sample[i]);
    ++words[syms];
    start = e;
  }
  std::vector<std::string> tokens;
  // Ids 0 to 255 are the single bytes, so text that no merge covers still has tokens.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  std::map<std::string, int> known;
  for (int b = 0; b < 256; ++b) known[tokens[static_cast<size_t>(b)]] = b;
  Tables t;
  for (int m = 0; m < count; ++m) {
    std::map<std::pair<std::string, std::string>, int> pairs;
    for (const auto& [w, n] : words) {
      for (size_t i = 0; i + 1 < w.size(); ++i) pairs[{w[i], w[i + 1]}] += n;
    }
    if (pairs.empty()) break;
    auto best = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      // The strict comparison keeps the first pair in map order on a tie, which makes the merge
      // list repeatable.
      if (it->second > best->second) best = it;
    }
    if (best->second < 2) break;
    const auto [a, b] = best->first;
    t.merges += byte_level(a) + " " + byte_level(b) + "\n";
    // Different pairs can join to the same bytes, as "a" + "bc" and "ab" + "c" do. Both merges are
    // listed, but the token keeps its first id, so ids stay without gaps or duplicates.
    if (!known.count(a + b)) {
      known[a + b] = static_cast<int>(tokens.size());
      tokens.push_back(a + b);
    }
    std::map<std::vector<std::string>, int> next;
    for (const auto& [w, n] : words) {
      std::vector<std::string> out;
      for (size_t i = 0; i < w.size(); ++i) {
        // Replaces from left to right without overlap: for the pair (a, a), the word a a a becomes
        // aa a.
        if (i + 1 < w.size() && w[i] == a && w[i + 1] == b) {
          out.push_back(a + b);
          ++i;
        } else {
          out.push_back(w[i]);
        }
      }
      next[out] += n;
    }
    words.swap(next);
  }
  t.vocab = "{";
  t.types = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    t.vocab += json_string(byte_level(tokens[i])) + ": " + std::to_string(i) + ", ";
    t.types += "1, ";
  }
  // The special tokens take the two ids after the last learned one. They also close the list,
  // since each entry before them ends in a comma; the types array closes the same way and must
  // stay in id order.
  t.vocab += "\"<|im_start|>\": " + std::to_string(tokens.size()) + ", \"<|im_end|>\": " +
             std::to_string(tokens.size() + 1) + "}";
  t.types += "3, 3]";
  return t;
}

struct Fixture {
  // Must be declared before tables, whose initializer reads it.
  std::string text = mixed_text(1 << 20);
  Tables tables = learn(text.substr(0, 48 * 1024), 1500);

  void load(Tokenizer& tok) const {
    tok.set_pre_tokenizer({"qwen35", pretokenize_qwen35, false, false});
    std::string error;
    if (!tok.load(tables.vocab.data(), tables.vocab.size(), tables.merges.data(), tables.merges.size(),
                  tables.types.data(), tables.types.size(), error)) {
      std::fprintf(stderr, "bench_tokenizer: %s\n", error.c_str());
      std::abort();
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The warm run encodes the text once before timing starts. The cold run loads the tables again
// before every pass with the clock paused, so only encode is timed in both.
void encode_run(benchmark::State& state, bool warm) {
  const Fixture& f = fixture();
  Tokenizer tok;
  f.load(tok);
  std::vector<int32_t> ids;
  std::string error;
  if (warm) tok.encode(f.text.data(), f.text.size(), true, {}, {}, ids, error);
  uint64_t tokens = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      f.load(tok);
      state.ResumeTiming();
    }
    tok.encode(f.text.data(), f.text.size(), true, {}, {}, ids, error);
    // Adds the size after every pass, so the total is right only while encode replaces the
    // contents of ids.
    tokens += ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["bytes_per_token"] = static_cast<double>(f.text.size()) / static_cast<double>(ids.size());
}

void BM_EncodeColdCache(benchmark::State& state) { encode_run(state, false); }
void BM_EncodeWarmCache(benchmark::State& state) { encode_run(state, true); }

// Baseline: the qwen35 pre-tokenizer alone over the same text.
void BM_PreTokenizeOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<uint64_t> ends;
  uint64_t pieces = 0;
  for (auto _ : state) {
    pretokenize_qwen35(f.text.data(), f.text.size(), ends);
    pieces += ends.size();
    benchmark::DoNotOptimize(ends.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["pieces_per_second"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}

// A pre-tokenizer over the same text, and its time as a ratio to a streaming read of the text
// (one pass summing its bytes) measured beside it.
template <typename Split>
void pretokenize_against_read(benchmark::State& state, Split split) {
  const Fixture& f = fixture();
  std::vector<uint64_t> ends;
  uint64_t pieces = 0;
  // Split and read are clocked separately within each iteration, so both meet the same machine
  // conditions. The benchmark's own clock covers the two together.
  double split_seconds = 0, read_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    split(f.text.data(), f.text.size(), ends);
    const auto t1 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (unsigned char c : f.text) sum += c;
    // Without this use of the sum, the compiler could drop the read loop and the ratio would lose
    // its base.
    benchmark::DoNotOptimize(sum);
    const auto t2 = std::chrono::steady_clock::now();
    split_seconds += std::chrono::duration<double>(t1 - t0).count();
    read_seconds += std::chrono::duration<double>(t2 - t1).count();
    pieces += ends.size();
    benchmark::DoNotOptimize(ends.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["pieces_per_second"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
  state.counters["ratio_to_streaming_read"] = read_seconds > 0 ? split_seconds / read_seconds : 0.0;
}

void BM_PreTokenizeHyV4(benchmark::State& state) { pretokenize_against_read(state, pretokenize_hy_v4); }
void BM_PreTokenizeInkling2(benchmark::State& state) { pretokenize_against_read(state, pretokenize_inkling2); }

BENCHMARK(BM_EncodeColdCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWarmCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreTokenizeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreTokenizeHyV4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreTokenizeInkling2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevik::program::grammar

BENCHMARK_MAIN();
