// The engine program on a small glm5next pack: `trevik generate` (plain and drafting) and
// `trevik --serve` print the greedy ids of the CPU reference forward (generate's every row of
// logits held to the reference's, and each server's scored rows of its greedy draws), and a served
// request that repeats an earlier prompt continues from its kept conversation with the same ids;
// generate with the routed experts partly in RAM and --serve with them on a second card print the
// same ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "glm5next_fixture.h"
#include "reference_rows.h"
#include "tests/support/engine_run.h"
#include "tests/support/glm5next/oracle.h"
#include "tests/support/pipe_client.h"
#include "tests/support/served_logprobs.h"

namespace trevik::test {
namespace {

std::string id_list(const std::vector<int32_t>& ids) {
  std::string s;
  for (size_t k = 0; k < ids.size(); ++k) s += (k ? "," : "") + std::to_string(ids[k]);
  return s;
}

// The ids of the "T <id>" lines.
std::vector<int32_t> token_lines(const std::vector<std::string>& lines) {
  std::vector<int32_t> out;
  for (const std::string& l : lines)
    if (l.rfind("T ", 0) == 0) out.push_back(std::atoi(l.c_str() + 2));
  return out;
}

// The drafts a request proposed: the seventh number of its "DONE" line, -1 without one.
int64_t drafts_proposed(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.rfind("DONE ", 0) != 0) continue;
    std::istringstream in(l.substr(5));
    std::string field;
    for (int k = 0; k < 7 && in >> field; ++k) {
    }
    return std::atoll(field.c_str());
  }
  return -1;
}

// A file of raw float32 values.
std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The served windows' logits of the greedy draws held to the reference's rows of the same draws.
// A glm5next session keeps no log-probabilities of its draws (a GEN's logprobs= is refused), so a
// server's `score=` request over the prompt and the reply (score_top=2, the rows written to its
// --ppl-out file) teacher-forces the reply's ids through served windows, one row each or two-row
// windows when drafting: each row the draw's log-probability, L (the log of the sum of
// exponentials) and the two likeliest ids'. The engine's logits of a draw lie within kLogitBound
// of the reference's largest |logit| (the rows' own bound); a log-probability, a logit less L
// (which moves by no more than the largest logit does), lies within twice that, and so does the
// lead of the pick over the next likeliest id (two logits' difference); L is within once that.
// Beside it: L and each difference are rounded to single precision (values below 64, half a step
// of 2^-18 each) and printed to six decimals, 5e-6 in all. The reference's top two at every draw
// stand at least ten times that bound apart (draws closer are counted as close and held to none,
// like the rows' close rows). On this pack the scored rows lie within 6e-8 of the largest logit
// (the printed decimals); the first routed pick's output scaled by 1.01 in the reference moves them
// by up to 0.0088 of it (0.26, some 440 bounds) and L by up to 0.077.
struct ServedDraws {
  static constexpr double kRounding = 5e-6;
  int draws = 0, close = 0;
  double worst = 0;             // over the largest logit
  double narrowest = HUGE_VAL;  // the reference's top-two gap over the bound
  // The scored rows of `score` (the --ppl-out file, "position\tnext\tlogprob\tL\tid:logprob..."):
  // row k is the draw at position `first` + k, held to `rows[k]`, its id `ids[k]`.
  void check(const std::string& score, int64_t first, const std::vector<std::vector<double>>& rows,
             const std::vector<int32_t>& ids, const std::string& what) {
    SCOPED_TRACE(what);
    std::ifstream in(score);
    std::vector<std::string> printed;
    for (std::string line; std::getline(in, line);) printed.push_back(line);
    ASSERT_EQ(printed.size(), ids.size());
    ASSERT_EQ(rows.size(), ids.size());
    for (size_t k = 0; k < printed.size(); ++k) {
      SCOPED_TRACE("draw " + std::to_string(k) + ": " + printed[k]);
      long long position = -1;
      int32_t next = -1;
      double lp = 0, lse = 0;
      int used = 0;
      ASSERT_EQ(std::sscanf(printed[k].c_str(), "%lld\t%d\t%lf\t%lf\t%n", &position, &next, &lp, &lse, &used), 4);
      EXPECT_EQ(position, first + static_cast<int64_t>(k));
      // The words of a logprobs=2 line: the id, its log-probability, the two likeliest.
      std::string words = std::to_string(next) + " " + std::to_string(lp);
      for (std::istringstream alternatives(printed[k].substr(static_cast<size_t>(used))); alternatives;) {
        std::string pair;
        if (alternatives >> pair) words += " " + pair;
      }
      const std::vector<double>& row = rows[k];
      const double scale = largest_magnitude(row);
      const double bound = 2 * kLogitBound * scale + kRounding;
      const double gap = top_two_gap(row) / bound;
      narrowest = std::min(narrowest, gap);
      if (gap < 10) ++close;
      ++draws;
      worst = std::max(worst, expect_served_logprobs(words, row, ids[k], bound, 10 * bound) / scale);
      const double top = *std::max_element(row.begin(), row.end());
      double sum = 0;
      for (double v : row) sum += std::exp(v - top);
      EXPECT_NEAR(lse, top + std::log(sum), kLogitBound * scale + kRounding);
      worst = std::max(worst, std::fabs(lse - top - std::log(sum)) / scale);
    }
  }
  void report() const {
    std::printf("served draws: %d scored rows within twice the rows' bound and the roundings (worst %.2g of the "
                "largest logit), the top two at least %.3g bounds apart, %d close draws\n",
                draws, worst, narrowest, close);
    EXPECT_EQ(close, 0) << "served draws whose reference top two lie closer than ten times the bound";
  }
};

class GlmEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    GlmShape shape;
    shape.top_k = 64;  // every pool the conversation fills is chosen, as the reference takes it
    shape.conditioned = true;  // whole experts, so that routing counts
    path_ = tree_.path("glm.trevik");
    std::string error;
    ASSERT_TRUE(pg::write_pack(glm_pack_spec(shape), path_, error)) << error;
    ASSERT_TRUE(oracle_.open(path_, error)) << error;
  }
  // The reference's greedy continuation of a prompt whose first `wide` tokens the engine reads in
  // one wide window (the prompt but its last token, which the first decode window takes).
  std::vector<int32_t> greedy(const std::vector<int32_t>& prompt, int n, size_t wide) {
    oracle_.reset();
    std::vector<double> logits;
    for (size_t k = 0; k < prompt.size(); ++k) {
      oracle_.set_wide(k < wide);
      logits = oracle_.step(prompt[k]);
    }
    oracle_.set_wide(false);
    std::vector<int32_t> out;
    for (int k = 0; k < n; ++k) {
      out.push_back(static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
      if (k + 1 < n) logits = oracle_.step(out.back());
    }
    return out;
  }
  // The logit rows generate wrote (--diag-logits, one a printed id) held to the reference's:
  // the prompt but its last token in one wide window, then one-row windows, each row's pick the
  // printed id. `reference` (when given) gets the reference's logits of each row, its near ties
  // taken to the engine's side.
  void expect_generate_rows(const std::string& dump, const std::vector<int32_t>& prompt,
                            const std::vector<int32_t>& printed,
                            std::vector<std::vector<double>>* reference = nullptr) {
    const std::vector<float> rows = read_floats(dump);
    ASSERT_EQ(rows.size(), 512 * printed.size());
    oracle_.reset();
    ReferenceRows checked;
    for (size_t k = 0; k < printed.size(); ++k) {
      const std::vector<float> got(rows.begin() + static_cast<std::ptrdiff_t>(512 * k),
                                   rows.begin() + static_cast<std::ptrdiff_t>(512 * (k + 1)));
      const auto run = k == 0 ? prompt_run(prompt, prompt.size() - 1) : step_run(printed[k - 1]);
      std::vector<double> logits;
      EXPECT_EQ(expect_reference_row(oracle_, run, got, checked, "row " + std::to_string(k), kLogitBound, &logits),
                printed[k]);
      if (reference != nullptr) reference->push_back(std::move(logits));
    }
    checked.report("generate's rows");
  }
  TempTree tree_;
  std::string path_;
  GlmOracle oracle_;
};

TEST_F(GlmEngine, GenerateAndServePrintTheReferenceIds) {
  const ScopedEnv gpus("TREVIK_HOST_GPUS", "5090:sm2:8g");
  const std::vector<int32_t> prompt = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2};
  const std::vector<int32_t> want = greedy(prompt, 4, prompt.size() - 1);
  // Every row's logits (--diag-logits) held to the reference's: the prompt but its last token in
  // one wide window, then one-row windows, each row's pick the printed id.
  const std::string dump = tree_.path("logits.f32");
  const RunResult r = run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", id_list(prompt),
                                   "--max-new", "4", "--max-context", "256", "--pool-workers", "2", "--diag-logits",
                                   dump},
                                  tree_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<int32_t> printed = token_lines(split(r.out));
  EXPECT_EQ(printed, want) << r.out;
  std::vector<std::vector<double>> rows;
  expect_generate_rows(dump, prompt, printed, &rows);
  ASSERT_EQ(rows.size(), 4u);
  // Each server's draws scored over the prompt and the reply (`ServedDraws`): generate's rows 0 to 3.
  ServedDraws served;
  std::vector<int32_t> stream = prompt;
  stream.insert(stream.end(), want.begin(), want.end());
  const std::string scored =
      "GEN 1 score=" + std::to_string(prompt.size() - 1) + " score_top=2 " + id_list(stream) + "\n";
  // With the draft-length flag at 2 the next-n block drafts and two-row windows verify: the same ids.
  const RunResult d = run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", id_list(prompt),
                                   "--max-new", "4", "--max-context", "256", "--pool-workers", "2", "--spec", "2"},
                                  tree_.path());
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(token_lines(split(d.out)), want) << d.out;
  EXPECT_NE(d.err.find("runs as a drafter"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find(" drafts accepted"), std::string::npos) << d.err;
  EXPECT_EQ(d.err.find(" of 0 drafts accepted"), std::string::npos) << d.err;

  PipeClient serve;
  ASSERT_TRUE(serve.start({TREVIK_ENGINE_BIN, "--model", path_, "--serve", "--eos-ids", "511", "--max-context", "256",
                           "--pool-workers", "2", "--ppl-out", tree_.path("serve.score")},
                          tree_.path("serve.err")));
  ASSERT_FALSE(serve.read_through("READY").empty()) << serve.err();
  ASSERT_TRUE(serve.send("GEN 4 " + id_list(prompt) + "\n"));
  std::vector<std::string> lines = serve.read_through("DONE ");
  EXPECT_EQ(token_lines(lines), want) << serve.err();
  // The prompt and the first reply again: the kept conversation is resumed, not read again.
  std::vector<int32_t> longer = prompt;
  longer.push_back(want[0]);
  const std::vector<int32_t> next = greedy(longer, 3, prompt.size() - 1);
  ASSERT_TRUE(serve.send("GEN 3 " + id_list(longer) + "\n"));
  lines = serve.read_through("DONE ");
  EXPECT_EQ(token_lines(lines), next) << serve.err();
  bool reused = false;
  for (const std::string& l : lines) reused = reused || (l.rfind("REUSED ", 0) == 0 && l != "REUSED 0");
  EXPECT_TRUE(reused) << serve.err();
  ASSERT_TRUE(serve.send(scored));
  EXPECT_EQ(token_lines(serve.read_through("DONE ")), want) << serve.err();
  served.check(tree_.path("serve.score"), static_cast<int64_t>(prompt.size()) - 1, rows, want, "served");
  // A seeded sampled request, twice: the same ids, each draw taken at its place in the reply.
  const std::string sampled = "GEN 4 seed=5 temperature=1.5 " + id_list(prompt) + "\n";
  ASSERT_TRUE(serve.send(sampled));
  const std::vector<int32_t> drawn = token_lines(serve.read_through("DONE "));
  ASSERT_EQ(drawn.size(), 4u) << serve.err();
  ASSERT_TRUE(serve.send(sampled));
  EXPECT_EQ(token_lines(serve.read_through("DONE ")), drawn) << serve.err();
  serve.close_input();

  // The server drafting: the same ids, a kept conversation resumed included; with twelve experts
  // of each layer on the card and the ring's floor at 9 rows the prompt's wide window reads the
  // others through the expert ring.
  PipeClient drafting;
  ASSERT_TRUE(drafting.start({TREVIK_ENGINE_BIN, "--model", path_, "--serve", "--eos-ids", "511", "--max-context",
                              "256", "--pool-workers", "2", "--spec", "2", "--diag-tier-vram", "12", "--diag-rows",
                              "9", "--ppl-out", tree_.path("drafting.score")},
                             tree_.path("drafting.err")));
  ASSERT_FALSE(drafting.read_through("READY").empty()) << drafting.err();
  ASSERT_TRUE(drafting.send("GEN 4 " + id_list(prompt) + "\n"));
  lines = drafting.read_through("DONE ");
  EXPECT_EQ(token_lines(lines), want) << drafting.err();
  EXPECT_GT(drafts_proposed(lines), 0) << drafting.err();
  ASSERT_TRUE(drafting.send("GEN 3 " + id_list(longer) + "\n"));
  lines = drafting.read_through("DONE ");
  EXPECT_EQ(token_lines(lines), next) << drafting.err();
  EXPECT_GT(drafts_proposed(lines), 0) << drafting.err();
  ASSERT_TRUE(drafting.send(scored));
  EXPECT_EQ(token_lines(drafting.read_through("DONE ")), want) << drafting.err();
  served.check(tree_.path("drafting.score"), static_cast<int64_t>(prompt.size()) - 1, rows, want, "drafting");
  drafting.close_input();
  EXPECT_EQ(drafting.wait(), 0) << drafting.err();
  EXPECT_NE(drafting.err().find("a 9-token prompt part streams its experts through a ring"), std::string::npos)
      << drafting.err();
  served.report();
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The routed experts in other homes, the same ids: generate with twelve experts of each layer
// on the card and the rest computed by the CPU pool from RAM (the prompt's wide window reading
// them through the expert ring, its floor lowered to 9 rows); --serve on two cards in peer mode,
// the second card holding the experts (the wide prompt window takes its share there, decode
// groups compute them there), its draws' scored rows the reference's.
TEST_F(GlmEngine, GenerateWithExpertsInRamAndServeOnAPeerCard) {
  const std::vector<int32_t> prompt = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2};
  const std::vector<int32_t> want = greedy(prompt, 3, prompt.size() - 1);
  // The reference's rows of generate's draws, for the peer server's scored rows too.
  std::vector<std::vector<double>> rows;
  // The tier's closing line names the homes its lookups found.
  const auto tier_line = [](const std::string& err) {
    const size_t at = err.find("TIER final: ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  {
    const ScopedEnv gpus("TREVIK_HOST_GPUS", "5090:sm2:8g");
    const std::string dump = tree_.path("ram.f32");
    const RunResult r = run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", id_list(prompt),
                                     "--max-new", "3", "--max-context", "256", "--pool-workers", "2",
                                     "--diag-tier-vram", "12", "--diag-rows", "9", "--diag-logits", dump},
                                    tree_.path());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<int32_t> printed = token_lines(split(r.out));
    EXPECT_EQ(printed, want) << r.out;
    expect_generate_rows(dump, prompt, printed, &rows);
    ASSERT_EQ(rows.size(), 3u);
    const std::string tier = tier_line(r.err);
    ASSERT_FALSE(tier.empty()) << r.err;
    EXPECT_EQ(tier.find(" 0.0% CPU"), std::string::npos) << tier;
    // Decode misses came onto the card: over the bus during the step, and promoted.
    EXPECT_EQ(tier.find(" 0.0% bus copy"), std::string::npos) << tier;
    EXPECT_EQ(tier.find("promoted 0,"), std::string::npos) << tier;
    // The ring's floor lowered to the prompt's wide window: its experts off the card stream
    // through the ring.
    EXPECT_NE(r.err.find("a 9-token prompt part streams its experts through a ring"), std::string::npos) << r.err;
  }
  const ScopedEnv gpus("TREVIK_HOST_GPUS", "5090:sm2:8g,5090:sm2:8g");
  PipeClient serve;
  ASSERT_TRUE(serve.start({TREVIK_ENGINE_BIN, "--model", path_, "--serve", "--eos-ids", "511", "--max-context", "256",
                           "--pool-workers", "2", "--gpu", "0,1", "--gpu-mode", "peer", "--ppl-out",
                           tree_.path("peer.score")},
                          tree_.path("peer.err")));
  ASSERT_FALSE(serve.read_through("READY").empty()) << serve.err();
  ASSERT_TRUE(serve.send("GEN 3 " + id_list(prompt) + "\n"));
  EXPECT_EQ(token_lines(serve.read_through("DONE ")), want) << serve.err();
  // The draws scored over the prompt and the reply, held to the reference's rows (`ServedDraws`).
  std::vector<int32_t> stream = prompt;
  stream.insert(stream.end(), want.begin(), want.end());
  ASSERT_TRUE(
      serve.send("GEN 1 score=" + std::to_string(prompt.size() - 1) + " score_top=2 " + id_list(stream) + "\n"));
  EXPECT_EQ(token_lines(serve.read_through("DONE ")), want) << serve.err();
  ServedDraws served;
  served.check(tree_.path("peer.score"), static_cast<int64_t>(prompt.size()) - 1, rows, want, "peer");
  served.report();
  serve.close_input();
  EXPECT_EQ(serve.wait(), 0) << serve.err();
  const std::string tier = tier_line(serve.err());
  ASSERT_FALSE(tier.empty()) << serve.err();
  EXPECT_EQ(tier.find(" 0.0% second card"), std::string::npos) << tier;
}

}  // namespace
}  // namespace trevik::test
