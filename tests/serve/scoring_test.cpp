// Perplexity and score rows of the serve test family, checked against rows
// computed here from the family's logits, and the refusals of the gate.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

#include "../support/serve_family.h"
#include "platform/log.h"
#include "serve_fixture.h"

namespace trevik::test {
namespace {

// The family's logits of every position of a stream.
std::vector<std::vector<float>> stream_logits(const std::vector<int32_t>& tokens) {
  std::vector<std::vector<float>> rows;
  uint64_t state = 0;
  for (size_t p = 0; p < tokens.size(); ++p) {
    std::vector<float> row(static_cast<size_t>(kServeVocab));
    serve_logits(state, tokens[p], static_cast<int64_t>(p), row.data());
    // The state moves on only after row p is taken, so row p depends on tokens 0 to p and scores
    // token p + 1.
    state = serve_state_next(state, tokens[p], static_cast<int64_t>(p));
    rows.push_back(row);
  }
  return rows;
}

// log sum exp in the gate's precision, and the first maximum.
float reference_l(const std::vector<float>& x, int32_t& top) {
  // max_element returns the first of equal maxima, so a tie goes to the lowest id.
  top = static_cast<int32_t>(std::max_element(x.begin(), x.end()) - x.begin());
  const float mx = x[static_cast<size_t>(top)];
  double sum = 0.0;
  // With the maximum subtracted the largest term is exp(0) = 1, so large logits cannot overflow.
  // Each exp is taken in float and only the sum is double; another mix of precisions could change
  // the last printed digits, and the rows are compared as text.
  for (const float v : x) sum += static_cast<double>(std::exp(v - mx));
  return static_cast<float>(std::log(sum)) + mx;
}

// A file that cannot be opened reads as the empty string, the same as an empty one; Refusals
// relies on this when it expects no rows.
std::string slurp_file(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Joins the first `count` ids with commas, so {7, 8, 9} with count 2 gives "7,8". `count` must not
// exceed ids.size(), as nothing checks it.
std::string id_text(const std::vector<int32_t>& ids, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// A KL base in memory. Entry i of row r stands for q[r][i] * scale + minimum, and the rows of
// chunk c follow those of chunk c - 1 in both s_m and q.
struct Base {
  int32_t n_ctx = 8, vocab = static_cast<int32_t>(kServeVocab), chunks = 2;
  std::vector<int32_t> tokens;          // all chunks
  std::vector<std::vector<float>> s_m;  // per row: scale, minimum
  std::vector<std::vector<uint16_t>> q;
};

// Uses the raw mt19937 output, whose sequence the standard fixes for a seed, so a seed names the
// same base on every platform.
Base make_base(uint32_t seed) {
  Base b;
  std::mt19937 rng(seed);
  for (int32_t i = 0; i < b.n_ctx * b.chunks; ++i) b.tokens.push_back(static_cast<int32_t>(rng() % 250));
  // Rows cover the second half of a chunk except its last position, which has no next token: 8 - 1
  // - 4 = 3 rows, for positions 4, 5 and 6.
  const int32_t rows = b.n_ctx - 1 - b.n_ctx / 2;
  for (int32_t r = 0; r < rows * b.chunks; ++r) {
    // The scale differs per row, so reading the wrong row changes the numbers. In row 0 a code
    // near 20000 gives 20000 * 0.0004 - 24 = -16, the cutoff of the KL sum, so the random codes
    // fall on both sides of it.
    b.s_m.push_back({0.0004f + 0.0001f * static_cast<float>(r), -24.0f});
    std::vector<uint16_t> q(static_cast<size_t>(b.vocab));
    for (uint16_t& v : q) v = static_cast<uint16_t>(rng() % 60000);
    b.q.push_back(q);
  }
  return b;
}

// Writes the magic, three 4-byte header fields, the tokens of all chunks and then the rows, in the
// machine's byte order. `cut` drops that many bytes from the end and must not exceed the file's
// size.
bool write_base(const std::string& path, const Base& b, size_t cut = 0) {
  std::string bytes = "_logits_";
  auto put = [&](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
  const uint32_t ctx = static_cast<uint32_t>(b.n_ctx);
  put(&ctx, 4);
  put(&b.vocab, 4);
  put(&b.chunks, 4);
  put(b.tokens.data(), 4 * b.tokens.size());
  // Counted in 16-bit words: the vocabulary rounded up to even, plus 4 for the two floats. 260 ids
  // give 264 words and 261 give 266; the zero fill below covers the padding word of an odd
  // vocabulary.
  const size_t words = static_cast<size_t>((b.vocab + 1) / 2 * 2 + 4);
  for (size_t r = 0; r < b.q.size(); ++r) {
    std::vector<uint16_t> row(words, 0);
    // Each float fills two words: the scale takes words 0 and 1, the minimum words 2 and 3, and
    // the codes start at word 4.
    std::memcpy(row.data(), &b.s_m[r][0], 4);
    std::memcpy(row.data() + 2, &b.s_m[r][1], 4);
    std::memcpy(row.data() + 4, b.q[r].data(), 2 * b.q[r].size());
    put(row.data(), 2 * words);
  }
  if (cut > 0) bytes.resize(bytes.size() - cut);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also flushes, so its failure counts as a failed write.
  return std::fclose(f) == 0 && ok;
}

// The ppl= rows of a chunk, from the row table's arithmetic.
std::string reference_ppl(const Base& b, int32_t chunk) {
  // Only the chunk's own tokens go to stream_logits, so state and position start from 0 again in
  // each chunk.
  const std::vector<int32_t> tokens(b.tokens.begin() + chunk * b.n_ctx,
                                    b.tokens.begin() + (chunk + 1) * b.n_ctx);
  const std::vector<std::vector<float>> logits = stream_logits(tokens);
  const int32_t half = b.n_ctx / 2, rows = b.n_ctx - 1 - half;
  std::string out;
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t p = half + k;
    const std::vector<float>& x = logits[static_cast<size_t>(p)];
    // Rows are numbered across chunks: with 3 rows a chunk, k = 0 of chunk 1 is row 3.
    const size_t r = static_cast<size_t>(k + chunk * rows);
    const float s = b.s_m[r][0], m = b.s_m[r][1];
    int32_t model_top = 0;
    const float l = reference_l(x, model_top);
    const int32_t next = tokens[static_cast<size_t>(p + 1)];
    std::vector<float> base(static_cast<size_t>(b.vocab));
    for (int32_t i = 0; i < b.vocab; ++i)
      base[static_cast<size_t>(i)] = static_cast<float>(b.q[r][static_cast<size_t>(i)]) * s + m;
    const int32_t base_top = static_cast<int32_t>(std::max_element(base.begin(), base.end()) - base.begin());
    double kl = 0.0;
    for (int32_t i = 0; i < b.vocab; ++i) {
      const float bi = base[static_cast<size_t>(i)];
      // One KL term is p_base * (log p_base - log p_model), where log p_model is x - l. Entries at
      // or below -16 are left out of the sum. The term is computed in float and added in double.
      if (bi > -16.0f) kl += static_cast<double>(std::exp(bi) * (bi - x[static_cast<size_t>(i)] + l));
    }
    // The columns are chunk, position, next token, model and base negative log-likelihood, KL,
    // whether the top ids agree, both top ids, and the gap between the two log-probabilities at
    // the base's top id.
    out += platform::format_string(
        "%d\t%lld\t%d\t%.6f\t%.6f\t%.7g\t%d\t%lld\t%lld\t%.6f\n", chunk, static_cast<long long>(p), next,
        static_cast<double>(l - x[static_cast<size_t>(next)]),
        static_cast<double>(-base[static_cast<size_t>(next)]), kl, model_top == base_top ? 1 : 0,
        static_cast<long long>(model_top), static_cast<long long>(base_top),
        static_cast<double>(
            std::fabs((x[static_cast<size_t>(base_top)] - l) - base[static_cast<size_t>(base_top)])));
  }
  return out;
}

class Scoring : public ServeTranscript {
 public:
  std::vector<std::string> run(const std::vector<std::string>& flags, const std::string& input,
                               int dones = 1) {
    return run_single(flags, input, dones);
  }
};

TEST_F(Scoring, PplRowsMatchTheReference) {
  const Base b = make_base(7);
  const std::string base = tree.path("base.kld"), out = tree.path("rows.txt");
  ASSERT_TRUE(write_base(base, b));
  // ppl_t is bounded by the session's largest window: its window rows or its
  // window rows for the slots; the last DONE field counts the windows.
  struct Case {
    const char* window;
    const char* window_for;
    const char* windows;
  };
  // Three rows are scored with ppl_t=3, cut to the larger of the two window settings: 1 takes 3
  // windows, 4 takes 1 and 2 takes 2, the second of them holding a single row.
  for (const Case c : {Case{"1", "0", "3"}, Case{"4", "0", "1"}, Case{"1", "4", "1"}, Case{"1", "2", "2"}}) {
    const char* window = c.window;
    // Rows left by the previous case must not pass for this one's.
    std::remove(out.c_str());
    // converse closes the engine's input and waits for its exit, so each case needs a fixture of
    // its own. The empty TestBody makes the class concrete, and SetUp is called by hand because
    // gtest calls it only for the fixture it runs.
    struct Fresh : Scoring {
      void TestBody() override {}
    } fresh;
    fresh.SetUp();
    const std::vector<int32_t> chunk1(b.tokens.begin() + b.n_ctx, b.tokens.end());
    const std::vector<std::string> lines =
        fresh.run({"--ppl-base", base, "--ppl-out", out, "--fam-window", window, "--fam-window-for", c.window_for},
                  "GEN 3 ppl=1 ppl_t=3 " + id_text(chunk1, 5) + "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("DONE 3 5 ", 0), 0u) << lines.back() << fresh.engine.err();
    const std::vector<std::string> done = fields(lines.back());
    // The count includes the word DONE itself.
    ASSERT_EQ(done.size(), 17u) << lines.back();
    EXPECT_EQ(done.back(), c.windows) << "window " << window << ", for the slots " << c.window_for;
    EXPECT_EQ(slurp_file(out), reference_ppl(b, 1)) << "window " << window << ", for the slots " << c.window_for;
  }
}

TEST_F(Scoring, ScoreRowsMatchTheReference) {
  std::vector<int32_t> stream;
  for (int i = 0; i < 12; ++i) stream.push_back((i * 37 + 5) % 256);
  const std::vector<std::vector<float>> logits = stream_logits(stream);
  const std::string text = tree.path("score.txt"), binary = tree.path("score.bin");
  std::string want_text;
  std::string want_binary;
  // Stops one short of the end, since the last token is only a target: 12 tokens give positions 3
  // to 10, 8 rows.
  for (int64_t p = 3; p + 1 < static_cast<int64_t>(stream.size()); ++p) {
    const std::vector<float>& x = logits[static_cast<size_t>(p)];
    int32_t top = 0;
    const float l = reference_l(x, top);
    const int32_t next = stream[static_cast<size_t>(p + 1)];
    want_text += platform::format_string("%lld\t%d\t%.6f\t%.6f", static_cast<long long>(p), next,
                                         static_cast<double>(x[static_cast<size_t>(next)] - l),
                                         static_cast<double>(l));
    std::vector<int32_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort over ascending ids keeps the lower id first among equal logits, which fixes
    // the order of the top list.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t c) {
      return x[static_cast<size_t>(a)] > x[static_cast<size_t>(c)];
    });
    for (int k = 0; k < 5; ++k)
      want_text += platform::format_string(
          "\t%d:%.6f", order[static_cast<size_t>(k)],
          static_cast<double>(x[static_cast<size_t>(order[static_cast<size_t>(k)])] - l));
    want_text += '\n';
    // A binary row is the 8-byte position, the 4-byte next token and one float log-probability per
    // id, appended field by field so that no struct padding gets in.
    want_binary.append(reinterpret_cast<const char*>(&p), 8);
    want_binary.append(reinterpret_cast<const char*>(&next), 4);
    for (const float v : x) {
      const float lp = v - l;
      want_binary.append(reinterpret_cast<const char*>(&lp), 4);
    }
  }
  const std::string all = id_text(stream, stream.size());
  // Both requests go to one engine and one output file, so the text rows of the first must be
  // followed directly by the binary rows of the second.
  const std::vector<std::string> out =
      run({"--ppl-out", text, "--fam-window", "3"},
          "GEN 1 score=3 score_top=5 ppl_t=2 " + all + "\nGEN 1 score=3 score_top=0 " + all + "\n", 2);
  const std::vector<std::string> dones = [&] {
    std::vector<std::string> d;
    for (const std::string& l : out)
      if (l.rfind("DONE ", 0) == 0) d.push_back(l);
    return d;
  }();
  ASSERT_EQ(dones.size(), 2u) << engine.err();
  EXPECT_EQ(dones[0].rfind("DONE 8 4 ", 0), 0u) << dones[0];  // positions 3 to 10; prompt 4 tokens
  const std::string written = slurp_file(text);
  // Has to stop the test on a mismatch, because substr throws when its offset lies past the end of
  // the text.
  ASSERT_EQ(written.size(), want_text.size() + want_binary.size());
  EXPECT_EQ(written.substr(0, want_text.size()), want_text);
  // Compared as a bool to keep raw bytes out of the failure message.
  EXPECT_TRUE(written.substr(want_text.size()) == want_binary) << "binary rows differ";
  (void)binary;
}

TEST_F(Scoring, Refusals) {
  const Base b = make_base(3);
  const std::string base = tree.path("base.kld"), out = tree.path("rows.txt");
  ASSERT_TRUE(write_base(base, b));
  const std::vector<int32_t> chunk0(b.tokens.begin(), b.tokens.begin() + b.n_ctx);
  std::vector<int32_t> wrong = chunk0;
  // Changes one token to a different id that is still below 250, so only the comparison with the
  // chunk can refuse it.
  wrong[2] = (wrong[2] + 1) % 250;
  // Most rows sit just past a limit: chunks are 0 and 1, the prompt needs 8 / 2 + 1 = 5 tokens,
  // and position 4 of a 5-token stream has no next token.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"GEN 3 ppl=2 " + id_text(chunk0, 5), "ERR ppl: chunk out of range"},
      {"GEN 3 ppl=0 " + id_text(chunk0, 4),
       "ERR ppl: the prompt must be the chunk's first n_ctx/2 + 1 tokens"},
      {"GEN 3 ppl=0 " + id_text(wrong, 5), "ERR ppl: the prompt differs from the chunk tokens"},
      {"GEN 3 score=4 1,2,3,4,5", "ERR score: the scored position is not inside the stream"},
      {"GEN 3 score=0 score_top=257 1,2,3", "ERR score: score_top is 0 (the whole row) to 256"},
      {"GEN 3 score=0 score_top=-1 1,2,3", "ERR score: score_top is 0 (the whole row) to 256"},
      {"GEN 3 score=0 1,2,300", "ERR score: a token outside the vocabulary"},
  };
  std::string input;
  for (const auto& row : rows) input += row.first + "\n";
  // converse counts an ERR line as an ended request, so one engine answers every row in turn and
  // must survive each refusal.
  const std::vector<std::string> got =
      run({"--ppl-base", base, "--ppl-out", out}, input, static_cast<int>(rows.size()));
  std::string all;
  for (const std::string& l : got) all += l + "\n";
  ASSERT_EQ(got.size(), rows.size()) << all;
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].second) << rows[i].first;
  EXPECT_EQ(slurp_file(out), "");
}

TEST_F(Scoring, FilesThatAreNotUsable) {
  const Base b = make_base(5);
  const std::string cut = tree.path("cut.kld"), out = tree.path("rows.txt");
  // A header whose rows lie beyond the file's end is not a base.
  ASSERT_TRUE(write_base(cut, b, 2));
  const std::vector<int32_t> chunk0(b.tokens.begin(), b.tokens.begin() + b.n_ctx);
  // The two missing bytes are the last code of the last row; the header, the tokens and the rows
  // of chunk 0 are intact, yet chunk 0 is refused too.
  std::vector<std::string> got = run({"--ppl-base", cut, "--ppl-out", out},
                                     "GEN 3 ppl=0 " + id_text(chunk0, 5) + "\nGEN 2 score=0 1,2,3\n", 2);
  EXPECT_EQ(got.at(0), "ERR ppl: --ppl-base / --ppl-out not set or not readable");
  EXPECT_EQ(got.at(1).rfind("RESUME 0", 0), 0u);  // score= needs no base
  EXPECT_NE(engine.err().find("trevik ppl: error: " + cut + " is not a llama.cpp KL-divergence base"),
            std::string::npos)
      << engine.err();
  struct Fresh : Scoring {
    void TestBody() override {}
  } fresh;
  fresh.SetUp();
  got = fresh.run({}, "GEN 3 ppl=0 1,2,3\nGEN 2 score=0 1,2,3\n", 2);
  EXPECT_EQ(got, (std::vector<std::string>{"ERR ppl: --ppl-base / --ppl-out not set or not readable",
                                           "ERR score: --ppl-out not set or not writable"}));
  // Without --ppl-base there is no file to complain about, so stderr stays silent, unlike the cut
  // base above.
  EXPECT_EQ(fresh.engine.err().find("trevik ppl"), std::string::npos);
}

// A row that cannot be written says so, not that a base row was unreadable.
TEST_F(Scoring, WriteFailure) {
  // /dev/full opens normally and fails writes with a no-space error, which gets the engine past
  // its start-up check and into the row write.
  if (std::FILE* probe = std::fopen("/dev/full", "ab")) {
    std::fclose(probe);
  } else {
    GTEST_SKIP() << "no /dev/full";
  }
  // Started by hand instead of through run, which does not pass on the exit code.
  start({"--fam-single", "--ppl-out", "/dev/full"});
  ready();
  int code = 0;
  const std::vector<std::string> out = converse("GEN 1 score=0 1,2,3,4,5\n", 1, &code);
  std::vector<std::string> errs;
  for (const std::string& l : out)
    if (l.rfind("ERR ", 0) == 0) errs.push_back(l);
  EXPECT_EQ(errs, (std::vector<std::string>{"ERR ppl: writing a row failed"}));
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace trevik::test
