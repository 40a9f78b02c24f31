#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_scope.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tests/support/serve_bgen.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"
#include "tests/models_deepseek41/engine_stages.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;
using Stages = ref::ForwardRef::Stages;

// A cache form of the engine's runs: `--kv` and whether the form also runs the tier's forced
// placement and `--serve` (the 8-bit form checks its stages and one plain generate).
struct CacheForm {
  const char* kv;
  bool full;
};

// One 3-layer pack with all its weights (layers 0 and 1 window-only, layer 2 with a gated
// compressor of ratio 2 and its indexer), written once for the suite, and the double forward
// pass's greedy runs over it in each cache form.
class Ds41Generate : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("weights.trevik");
    std::string error;
    test::Ds41PackSpec spec = test::ds41_engram_model();
    ASSERT_TRUE(test::link_kept_ds41_pack(spec, path_, error)) << error;
    forward_ = new ref::ForwardRef();
    ASSERT_TRUE(forward_->open(path_, error)) << error;
  }

  static void TearDownTestSuite() {
    delete forward_;
    forward_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  static std::string prompt_text() {
    std::string tokens;
    for (int32_t t : kPrompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
    return tokens;
  }

  static inline const std::vector<int32_t> kPrompt = {42, 300};

  static constexpr int kNew = 2;
  static test::TempTree* tree_;
  static std::string path_;
  static ref::ForwardRef* forward_;
};
test::TempTree* Ds41Generate::tree_ = nullptr;
std::string Ds41Generate::path_;
ref::ForwardRef* Ds41Generate::forward_ = nullptr;

std::string stage_kind(const std::string& name) { return name.substr(name.rfind(' ') + 1); }

// The engine's decode windows over the prompt and the first drawn token, stage by stage against
// the double pass run from the engine's own rows (after each stage the pass takes the engine's
// row), so that every stage's difference is its own and a fault shows at its stage. The 16-bit
// form runs on the served run's placement (4 of a layer's experts in VRAM, 12 in RAM, the rest
// read from the file: most picks on the CPU), the 8-bit form with every expert in VRAM; `lines`
// (when given) gets the log-probability lines of the draws as the server prints them from these
// windows' logits.
// The tokens are the prompt and the reference's first draw, want_[0]; in the 8-bit form the
// prompt alone (its second token finishes the compressed row its attention then reads). The
// reference's end (want_ and logits_) is, in the 16-bit form, its own run with the engine's side
// of the near ties it meets taken (both draws), and in the 8-bit form its run on the engine's
// cache cells (the draw after the prompt; below).
void every_stage_matches_the_reference(const std::string& kv, std::vector<int32_t>& want_,
                                       std::vector<ref::Vec>& logits_,
                                       std::vector<std::string>* lines = nullptr) {
  const std::vector<int32_t>& kPrompt = Ds41Generate::kPrompt;
  constexpr int kNew = Ds41Generate::kNew;
  const std::string& path_ = Ds41Generate::path_;
  ref::ForwardRef* forward_ = Ds41Generate::forward_;
  const bool fp8 = kv == "fp8";
  std::vector<int32_t> tokens = kPrompt;
  if (!fp8) tokens.push_back(want_[0]);
  const size_t draws = fp8 ? 1 : static_cast<size_t>(kNew);
  Stages got;
  {
    StagedEngine engine;
    engine.open(path_, kv, fp8 ? Placement{} : Placement{4, 12});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    engine_stages(*engine.model, engine.session(), tokens, got);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (lines != nullptr) {
      std::vector<const ref::Vec*> rows;
      for (const auto& [name, v] : got)
        if (name == "logits") rows.push_back(&v);
      lines->clear();
      for (size_t i = rows.size() - draws; i < rows.size(); ++i) {
        const ref::Vec& l = *rows[i];
        const auto id = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
        lines->push_back(served_line(engine.session(), l, id));
      }
    }
  }

  // The engine's own run: its draws after the prompt and after the first drawn token are the
  // greedy ids of the reference's own run.
  std::vector<ref::Vec> engine_logits;
  std::vector<int32_t> drawn;
  for (const auto& [name, v] : got) {
    if (name == "logits") engine_logits.push_back(v);
    if (name == "argmax") drawn.push_back(static_cast<int32_t>(v[0]));
  }
  ASSERT_EQ(drawn.size(), tokens.size());

  Stages want;
  forward_->set_fp8_cache(fp8);
  forward_->trace = &want;
  forward_->follow = &got;
  for (int32_t t : tokens) forward_->feed(t);
  forward_->trace = nullptr;
  if (fp8) {
    // An 8-bit cell a code away is off by up to an eighth of its value (a 4-bit one by up to two
    // of its group's 4-bit steps' worth of scale), against 2^-11 for an f16 cell; the cells
    // that a run's earlier float-versus-double differences push past a rounding point move the
    // next stages by ~1e-2 of their scale, and the pack's tenfold growth a layer makes two free
    // runs' logits land tens of percent of their scale apart (17 of 78 seen) though every stage
    // above holds. So the reference's end here is its own run on the engine's cells, which the
    // stage checks hold to the nearest codes of the reference's rows, with the engine's side of
    // the near ties it meets taken (ties_only, as in the 16-bit form, counted in the output):
    // everything else, the attention over those cells included, is the reference's own.
    const std::vector<std::string> cells = {"kv_row", "cmp_row"};
    forward_->restart();
    forward_->follow_only = &cells;
    forward_->ties_only = true;
    const int64_t before = forward_->ties_taken();
    const std::map<std::string, int64_t> kinds = forward_->ties_taken_by_kind();
    std::vector<ref::Vec> ends;
    for (int32_t t : tokens) ends.push_back(forward_->feed(t));
    forward_->ties_only = false;
    forward_->follow_only = nullptr;
    std::printf("8-bit form: near ties met %lld, the engine's side taken of %lld%s\n",
                static_cast<long long>(forward_->ties_met()),
                static_cast<long long>(forward_->ties_taken() - before),
                taken_by_kind_since(*forward_, kinds).c_str());
    logits_.clear();
    want_.clear();
    // The draw after the prompt only (its second token finishes the compressed row the draw's
    // attention reads).
    {
      const size_t i = tokens.size() - 1;
      logits_.push_back(ends[i]);
      want_.push_back(static_cast<int32_t>(std::max_element(ends[i].begin(), ends[i].end()) - ends[i].begin()));
    }
  }
  if (!fp8) {
    // The reference's end in the 16-bit form: its own run but for the engine's side of the near
    // ties it meets (ForwardRef::ties_only: a value within 2e-6 of a row's largest of a rounding
    // midpoint, cache cells and latent codes and scales among them, a router's picks within
    // 1e-4, a routed pick's code found by the layer's output row: on this placement a pick run
    // on the CPU grids its input there), counted in the output. Its first draw is the free run's
    // (the third token fed).
    forward_->restart();
    forward_->ties_only = true;
    const int64_t before = forward_->ties_taken();
    const std::map<std::string, int64_t> kinds = forward_->ties_taken_by_kind();
    std::vector<ref::Vec> ends;
    for (int32_t t : tokens) ends.push_back(forward_->feed(t));
    forward_->ties_only = false;
    std::printf("near ties met %lld, the engine's side taken of %lld%s\n",
                static_cast<long long>(forward_->ties_met()),
                static_cast<long long>(forward_->ties_taken() - before),
                taken_by_kind_since(*forward_, kinds).c_str());
    logits_.assign(ends.end() - static_cast<ptrdiff_t>(draws), ends.end());
    const int32_t first = static_cast<int32_t>(std::max_element(logits_[0].begin(), logits_[0].end()) - logits_[0].begin());
    EXPECT_EQ(first, want_[0]);
    want_.resize(1);
    want_.push_back(static_cast<int32_t>(std::max_element(logits_[1].begin(), logits_[1].end()) - logits_[1].begin()));
  }
  forward_->follow = nullptr;
  forward_->set_fp8_cache(false);
  EXPECT_EQ(std::vector<int32_t>(drawn.end() - static_cast<ptrdiff_t>(draws), drawn.end()), want_);

  // Tolerances, as fractions of a row's largest magnitude. Rows of float sums (norms, mixes,
  // products of up to 20,480 terms, the weighted sums) land ~1e-7 of their scale from the double
  // sums: 1e-6. The hyper-connection coefficients pass logits of up to ~100 (their float error
  // ~1e-5) through sigmoids, a softmax and 20 Sinkhorn rounds: 5e-6. The attention rows carry
  // the float error of scores near 10 through their exponentials: 2e-6. The q8_1 codes the
  // engine makes from its own float rows are the reference's (the host flavour divides
  // exactly), but where the engine's float sum and the reference's double sum of a row put a
  // value either side of a rounding point, that value takes the next code: a cache value may be
  // one f16 step off (2^-10 of itself, 2^-24 among the subnormals), a query-latent value one
  // q8_1 step (1/127 of its block's largest). In the 8-bit form each cell's codes are the
  // nearest codes of the reference's unrounded row within 1e-6 of the row's largest value (the
  // float-versus-double difference of the row), and the cell's values are the reference's own
  // rounding but for at most two values a row (those the difference put past a rounding point).
  // One routed pick's output x1.01 moves ffn_out 1.7e-3 to 2.7e-3; one head's values, attn 8.4e-6 to 7.2e-3.
  const std::map<std::string, double> bound = {
      {"in", 1e-6},        {"in_norm", 1e-6}, {"attn_coef", 5e-6}, {"q", 1e-6},      {"attn", 2e-6},
      {"mid", 1e-6},       {"attn_out", 1e-6}, {"hc_mid", 1e-6},   {"ffn_coef", 5e-6}, {"ffn_in_norm", 1e-6},
      {"shexp_act", 1e-6}, {"shexp_out", 1e-6}, {"ffn_out", 1e-6}, {"x", 1e-6},         {"hc_out", 1e-6}, {"result_norm", 1e-6},
      {"logits", 1e-6},    {"engram_kv", 1e-6}, {"engram_out", 1e-6}};
  size_t g = 0, firm_picks = 0;
  std::vector<int32_t> ids;
  double gap = 0;
  for (const auto& [name, v] : want) {
    const std::string kind = stage_kind(name);
    if (kind == "route_gap") {
      gap = v[0];
      continue;
    }
    const bool exact = kind == "kv_exact" || kind == "cmp_exact";
    const std::string engine_name = exact ? name.substr(0, name.size() - 5) + "cell" : name;
    while (g < got.size() && got[g].first != engine_name) ++g;
    ASSERT_LT(g, got.size()) << "the engine's run has no " << engine_name;
    const ref::Vec& e = got[g++].second;
    if (exact) {
      std::vector<uint8_t> cell(e.begin(), e.end());
      const double amax = ref::largest_of(v);
      ASSERT_EQ(v.size(), static_cast<size_t>(kLatent)) << name;
      if (kind == "kv_exact") {
        ASSERT_EQ(cell.size(), sizeof(RowFp8)) << name;
        RowFp8 row;
        std::copy(cell.begin(), cell.end(), reinterpret_cast<uint8_t*>(&row));
        EXPECT_EQ(ref::check_fp8_row(row, v.data(), 1e-6 * amax), "") << name;
      } else {
        ASSERT_EQ(cell.size(), sizeof(RowFp4)) << name;
        RowFp4 row;
        std::copy(cell.begin(), cell.end(), reinterpret_cast<uint8_t*>(&row));
        EXPECT_EQ(ref::check_fp4_values(row.v, row.scale, kLatent, v.data(), 1e-6 * amax), "") << name;
      }
      continue;
    }
    ASSERT_EQ(e.size(), v.size()) << name;
    if (fp8 && (kind == "kv_row" || kind == "cmp_row")) {
      size_t apart = 0;
      for (size_t i = 0; i < v.size(); ++i) apart += e[i] != v[i];
      EXPECT_LE(apart, 2u) << name;
    } else if (kind == "kv_row" || kind == "cmp_row") {
      // A cell is the f16 of a float sum that lies ~1e-7 of the row's largest from the double
      // one: for the row's small cells that is more than their own f16 step (a cell of 8.6e-5
      // in a row of largest 2.5 was seen two steps off), so the bound is one step of the cell
      // and 2e-7 of the row's largest.
      const double amax = ref::largest_of(v);
      for (size_t i = 0; i < v.size(); ++i)
        EXPECT_LE(std::fabs(e[i] - v[i]),
                  std::max(std::ldexp(std::fabs(v[i]), -10), std::ldexp(1.0, -24)) + 2e-7 * amax)
            << name << " " << i;
    } else if (kind == "lat") {
      for (size_t b = 0; b < v.size(); b += 32) {
        double amax = 0;
        for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(v[i]));
        for (size_t i = b; i < b + 32; ++i) EXPECT_LE(std::fabs(e[i] - v[i]), amax / 127 * (1 + 1e-3)) << name << " " << i;
      }
    } else if (kind == "route_ids") {
      ids.assign(v.begin(), v.end());
    } else if (kind == "route_w") {
      // The picks as (id, weight) in id order; picks closer than 1e-4 (float scores of 5,120
      // products are ~1e-6 off) may swap.
      if (gap <= 1e-4) continue;
      ++firm_picks;
      const ref::Vec& engine_ids = got[g - 2].second;
      std::vector<std::pair<int32_t, double>> a, b;
      for (size_t k = 0; k < ids.size(); ++k) {
        a.emplace_back(ids[k], v[k]);
        b.emplace_back(static_cast<int32_t>(engine_ids[k]), e[k]);
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(b[k].first, a[k].first) << name << " pick " << k;
        EXPECT_NEAR(b[k].second, a[k].second, 1e-6) << name << " weight " << k;
      }
    } else {
      EXPECT_LT(apart_of_largest(v, e), bound.at(kind)) << name;
    }
  }
  EXPECT_GE(firm_picks, 3 * tokens.size() - 2);  // of 3 rows' picks a token

  // The two runs' ends. The reference took the engine's side of the near ties it met (and in
  // the 8-bit form the engine's cells), and every other value is its own: the logits are float
  // sums ~1e-7 of their scale from the double ones (1.0e-7 the worst seen in the 16-bit form,
  // 9.0e-8 in the 8-bit one): 1e-6 of the largest logit, the top two at least ten times that
  // apart.
  // One routed pick's output or one head's values x1.01 moves the draws 1.8e-2 to 4.1e-2 of the largest.
  // Layer 0's query latent x1.005 in the windows (each value moved less than its q8_1 step)
  // moves them 7.4e-2 and 1.4e-1 (2.0e-2 in the 8-bit form); position 1's window rows
  // x(1 + 2^-12) (less than an f16 step) 3.7e-2 and 6.8e-2 (7.5e-3 in the 8-bit form).
  for (size_t i = 0; i < draws; ++i) {
    const ref::Vec& l = logits_[i];
    const ref::Vec& e = engine_logits[tokens.size() - draws + i];
    double apart = 0;
    for (size_t v = 0; v < l.size(); ++v) apart = std::max(apart, std::fabs(l[v] - e[v]));
    ref::Vec sorted = l;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
    constexpr double bound = 1e-6;
    EXPECT_LT(apart, bound * scale) << "draw " << i;
    EXPECT_GT(sorted[0] - sorted[1], 10 * bound * scale) << "draw " << i;
  }
}

// A draw's logits from an engine run (`--diag-logits`) against the reference's: within `bound`
// of the largest logit, the top two at least `lead` of it and twice the difference apart, so the
// greedy id is the reference's by the arithmetic. The bounds and their reasons stand at the calls.
void expect_logits_near(const float* e, const ref::Vec& l, const std::string& what, double bound, double lead) {
  double apart = 0;
  for (size_t v = 0; v < l.size(); ++v) apart = std::max(apart, std::fabs(l[v] - e[v]));
  ref::Vec sorted = l;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
  EXPECT_LT(apart, bound * scale) << what;
  EXPECT_GT(sorted[0] - sorted[1], lead * scale) << what;
  EXPECT_GT(sorted[0] - sorted[1], 2 * apart) << what;
}

// The draws' rows of a `--diag-logits` dump: its last `draws` rows of `vocab` floats.
std::vector<std::vector<float>> dumped_draws(const std::string& path, size_t rows, size_t draws, size_t vocab) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), rows * vocab * sizeof(float));
  std::vector<std::vector<float>> out;
  if (bytes.size() != rows * vocab * sizeof(float)) return out;
  for (size_t i = rows - draws; i < rows; ++i) {
    out.emplace_back(vocab);
    std::memcpy(out.back().data(), bytes.data() + i * vocab * sizeof(float), vocab * sizeof(float));
  }
  return out;
}

// A served draw's log-probability line against the reference's logits `l` of that draw
// (`expect_served_logprobs`), with `bound` and `lead` stated as shares of the logits' scale and
// `absolute` added to the bound (for the six printed decimals where the bound comes near them).
// The bounds and their reasons stand at the calls.
void expect_logprobs_near(const std::string& words, const ref::Vec& l, int32_t want, const std::string& what,
                          double bound, double lead = 0, double absolute = 0) {
  SCOPED_TRACE(what);
  const double scale = test::largest_magnitude(l);
  test::expect_served_logprobs(words, l, want, bound * scale + absolute, lead * scale);
}

// The engine's layer forward in process, stage by stage (above), in each cache form against the
// reference rounded to that form (in the 16-bit form the served run's placement, most picks on
// the CPU; in the 8-bit form every expert in VRAM); then the engine's own runs print the form's
// reference ids. The 8-bit form runs `trevik generate` (greedy, every expert in VRAM: the CPU's
// expert rows round a few units in the last place from the GPU's, and a live tier's placement
// follows its timing) with the layers cut over two cards without peer access at layer 2 (an
// Engram layer, the first of card 1, which also holds the head) and the Engram table in RAM (`--ple-io ram`; the other runs read it directly);
// its dumped logits lie near the reference's. The 16-bit form runs `trevik --serve` with two
// slots, cut over the same two cards, and a forced frozen tier (4 experts of a layer in VRAM, 12
// in RAM: picks served from VRAM, by the CPU from RAM and by the CPU after a file read; frozen,
// so that its draws are the staged windows' bits): a GEN request
// prints the first id, a second GEN request resumes the kept conversation with that id and prints
// the next, two BGEN requests at once print them from pipelined batch windows, every draw's
// printed log-probabilities lie near the reference's, and the tier's final line at exit shows the
// three kinds of pick.
void check_form(const CacheForm& form) {
  const std::string& path_ = Ds41Generate::path_;
  test::TempTree* tree_ = Ds41Generate::tree_;
  ref::ForwardRef* forward_ = Ds41Generate::forward_;
  const std::vector<int32_t>& kPrompt = Ds41Generate::kPrompt;
  constexpr int kNew = Ds41Generate::kNew;
  const std::string prompt_text = Ds41Generate::prompt_text();
  // The reference's own first draw in the 16-bit form (the token the stage check feeds after
  // the prompt); both forms' ends come from the stage check.
  std::vector<int32_t> want;
  std::vector<ref::Vec> logits;
  std::vector<std::string> staged_lines;  // the served lines of the staged windows' draws
  if (form.full) {
    want = forward_->generate(kPrompt, 1, &logits);
    forward_->restart();
  }
  {
    SCOPED_TRACE("the layer forward stage by stage");
    every_stage_matches_the_reference(form.kv, want, logits, &staged_lines);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::string line;
  if (!form.full) {
    const std::string dump = tree_->path("logits-fp8.bin");
    const std::vector<std::string> args = {TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", prompt_text,
                                           "--max-new", std::to_string(want.size()), "--greedy", "--kv", form.kv,
                                           "--ple-io", "ram", "--gpu", "0,1", "--gpu-mode", "split",
                                           "--diag-tier-frozen", "--diag-tier-vram", "32", "--diag-tier-ram", "0",
                                           "--diag-logits", dump};
    // Two cards without peer access: the rows cross the cut through the pinned staging.
    setenv("TREVIK_HOST_GPUS", "5090:sm2:8g,5090:sm2:8g:nopeer", 1);
    const test::RunResult r = test::run_program(args, tree_->path());
    unsetenv("TREVIK_HOST_GPUS");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int32_t> got;
    std::istringstream out(r.out);
    while (std::getline(out, line))
      if (line.rfind("T ", 0) == 0) got.push_back(std::stoi(line.substr(2)));
    EXPECT_EQ(got, want) << r.out << r.err;
    EXPECT_NE(r.err.find("layers 0-1, with their experts and caches"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("layers 2-2, with their experts and caches"), std::string::npos) << r.err;
    // The dump holds each draw's row (the prompt goes through the prompt path, which dumps none).
    const std::vector<std::vector<float>> rows = dumped_draws(dump, want.size(), want.size(), logits[0].size());
    // Against the reference's end of the stage check (its run on the decode windows' cells and
    // near ties): the program's run makes the same cells and float rows here (9.0e-8 of the
    // largest logit apart seen), so 1e-6 as there.
    for (size_t i = 0; i < rows.size(); ++i)
      expect_logits_near(rows[i].data(), logits[i], "--kv fp8, draw " + std::to_string(i), 1e-6, 1e-5);
    return;
  }

  // Every served draw is first the staged windows' own: its printed line is the one the
  // session's log-probability kernel makes from the staged logits of that draw, character for
  // character (the prompt's read, the resumed solo window and the pipelined batch windows over
  // two cards give the one card's one-row windows' bits on the same placement of the experts).
  // Then its log-probabilities lie near the reference's end in this form (its run with the
  // engine's side of the staged windows' near ties taken, which the stage check holds to 1e-6 of
  // the largest logit): 2e-6 of the largest logit (that and as much again for the kernel's float
  // log-sum-exp; 7.0e-8 seen), and 1e-6 for the six printed decimals.
  // A routed pick's output or a head's values x1.01 moves them 2.1e-2 to 1.2 (bounds 1.5e-4 to 1.7e-4).
  constexpr double kServed = 2e-6, kPrinted = 1e-6;
  ASSERT_EQ(staged_lines.size(), static_cast<size_t>(kNew));
  const auto expect_served = [&](const std::string& words, size_t draw, const std::string& what) {
    EXPECT_EQ(words, staged_lines[draw]) << what << ": not the staged windows' bits";
    expect_logprobs_near(words, logits[draw], want[draw], what, kServed, 10 * kServed, kPrinted);
  };
  // Cut over two cards without peer access: the two slots' batch windows run as the split
  // pipeline, stage 1 on the batch worker while the next window's stage 0 may run on card 0.
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g,5090:sm2:8g:nopeer", 1);
  test::PipeClient engine;
  const std::string err_path = tree_->path("serve.err");
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--kv", form.kv, "--eos-ids", "0",
                            "--diag-tier-frozen", "--diag-tier-vram", "4", "--diag-tier-ram", "12",
                            "--max-running", "2", "--gpu", "0,1", "--gpu-mode", "split"},
                           err_path));
  unsetenv("TREVIK_HOST_GPUS");
  // The settings line names the cache form.
  bool form_named = false;
  for (const std::string& l : engine.read_through("READY", 180000))
    form_named = form_named || (l.rfind("INFO ", 0) == 0 && l.find(" kv=fp16 ") != std::string::npos);
  EXPECT_TRUE(form_named);
  // The first id, from the prompt's read.
  ASSERT_TRUE(engine.send("GEN 1 logprobs=2 " + prompt_text + "\n"));
  std::vector<int32_t> served;
  std::vector<std::string> printed;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  EXPECT_EQ(served, std::vector<int32_t>{want[0]}) << line;
  ASSERT_EQ(printed.size(), 1u) << line;
  expect_served(printed[0], 0, "GEN, the first id");
  // The prompt and the first reply: the kept conversation is resumed (its rows reused, not read
  // again) and its solo window at the reply (the window a GEN of two ids would run next) draws
  // the reference's next id.
  ASSERT_TRUE(engine.send("GEN 1 logprobs=2 " + prompt_text + "," + std::to_string(want[0]) + "\n"));
  std::vector<int32_t> resumed;
  bool reused = false;
  printed.clear();
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) resumed.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    reused = reused || (line.rfind("REUSED ", 0) == 0 && line != "REUSED 0");
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  EXPECT_EQ(resumed, std::vector<int32_t>{want[1]}) << line;
  EXPECT_TRUE(reused) << line;
  ASSERT_EQ(printed.size(), 1u) << line;
  expect_served(printed[0], 1, "GEN, the resumed conversation");
  // Both slots at once (BGEN, the prompt in each): the first ids come from the reads, the second
  // from batch windows over the two sessions' rows, each attending its own caches; each slot
  // prints the reference's ids.
  {
    std::vector<std::vector<std::string>> lines;
    const std::vector<std::vector<int32_t>> both =
        test::bgen_ids(engine, {kPrompt, kPrompt}, {kNew, kNew}, 180000, "logprobs=2", &lines);
    EXPECT_EQ(both[0], want);
    EXPECT_EQ(both[1], want);
    for (size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(lines[k].size(), static_cast<size_t>(kNew)) << "slot " << k;
      for (size_t i = 0; i < lines[k].size(); ++i)
        expect_served(lines[k][i], i, "BGEN slot " + std::to_string(k) + " draw " + std::to_string(i));
    }
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  // The tiers' final lines (one a card): picks were served from VRAM, by the CPU from RAM and
  // after a file read, counted over both cards.
  std::ifstream err_file(err_path);
  const std::string err((std::istreambuf_iterator<char>(err_file)), std::istreambuf_iterator<char>());
  double vram = 0, cpu = 0, file = 0;
  int cards = 0;
  for (size_t at = err.find("TIER final: "); at != std::string::npos; at = err.find("TIER final: ", at + 1)) {
    int lookups = 0;
    double v = 0, second = 0, bus = 0, c = 0, f = 0;
    // The lookups line of a card (its other final lines count the experts read into RAM).
    if (std::sscanf(err.c_str() + at,
                    "TIER final: %d lookups: %lf%% VRAM, %lf%% second card, %lf%% bus copy, %lf%% CPU (file %lf%%)",
                    &lookups, &v, &second, &bus, &c, &f) != 6)
      continue;
    ++cards;
    vram += lookups * v;
    cpu += lookups * c;
    file += lookups * f;
  }
  EXPECT_EQ(cards, 2) << err;
  EXPECT_GT(vram, 0);
  EXPECT_GT(cpu, file);
  EXPECT_GT(file, 0);
}

// Both cache forms in one test, so that the pack is written and read once.
TEST_F(Ds41Generate, GreedyIdsMatchTheReferenceForward) {
  for (const CacheForm& form : {CacheForm{"fp16", true}, CacheForm{"fp8", false}}) {
    SCOPED_TRACE(std::string("--kv ") + form.kv);
    check_form(form);
    if (HasFatalFailure()) return;
  }
}

// The reference's follow of the engine's side of near ties: "engine" logits made by the pass
// itself with one near tie of the first position taken the other way (the closest whose turn
// moves the logits) are found by `feed_near` from the plain pass, the tie counted as taken and
// kept in the book, and the logits those of the replay to the float rounding of the given row.
TEST_F(Ds41Generate, TheReferenceFollowsATieTakenTheOtherWay) {
  forward_->restart();
  const ref::ForwardRef::State start = forward_->save();
  const ref::Vec plain = forward_->feed(kPrompt[0]);
  std::vector<test::NearTie> met = forward_->save().ties.met;
  ASSERT_FALSE(met.empty());
  std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
  double scale = 0;
  for (double v : plain) scale = std::max(scale, std::fabs(v));
  ref::Vec turned;
  int64_t taken = -1;
  for (size_t k = 0; k < met.size() && k < 8 && taken < 0; ++k) {
    ref::ForwardRef::State st = start;
    st.ties.flip(met[k].index);
    forward_->load(st);
    turned = forward_->feed(kPrompt[0]);
    double apart = 0;
    for (size_t v = 0; v < plain.size(); ++v) apart = std::max(apart, std::fabs(turned[v] - plain[v]));
    if (apart > 1e-5 * scale) taken = met[k].index;
  }
  ASSERT_GE(taken, 0) << "no near tie of the first position moves its logits";
  const std::vector<float> got(turned.begin(), turned.end());
  forward_->load(start);
  const int64_t before = forward_->ties_taken();
  // Tolerance: the given row is the replay's logits rounded to float (2^-24 of each).
  const ref::Vec l = forward_->feed_near(kPrompt[0], got.data(), 1e-6 * scale);
  std::printf("near ties met %lld, taken %lld\n", static_cast<long long>(forward_->ties_met()),
              static_cast<long long>(forward_->ties_taken() - before));
  EXPECT_EQ(forward_->ties_taken() - before, 1);
  EXPECT_TRUE(forward_->save().ties.flipped(taken));
  for (size_t v = 0; v < l.size(); ++v) ASSERT_NEAR(l[v], turned[v], 1e-6 * scale) << v;
  forward_->restart();
}

// The reference's follow of a routed expert's near tie, which no stage reads back: "engine"
// stages made by the pass itself with one near tie of a routed pick's grid taken the other way
// (the closest whose turn moves a layer's routed output and nothing before it) are followed with
// `ties_only`; the layer's output row finds the tie, which is taken and kept in the book, and the
// logits are those of the turned run to the float rounding of its rows.
TEST_F(Ds41Generate, TheReferenceFollowsARoutedExpertsTieTakenTheOtherWay) {
  const std::vector<std::string> none = {"none"};
  forward_->restart();
  const ref::ForwardRef::State start = forward_->save();
  // The pass's own run, once as a plain run and once following it whole (so that each pick's
  // grid is its own, as when following an engine run).
  Stages plain, own;
  forward_->trace = &plain;
  forward_->feed(kPrompt[0]);
  forward_->load(start);
  forward_->trace = &own;
  forward_->follow = &plain;
  forward_->feed(kPrompt[0]);
  std::vector<test::NearTie> met = forward_->save().ties.met;
  std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.margin < b.margin; });
  const auto row = [](const Stages& st, const std::string& name) {
    for (const auto& [n, v] : st)
      if (n == name) return v;
    return ref::Vec{};
  };
  // A tie of a routed pick turns a layer's "ffn_out" while its "ffn_in_norm" and shared
  // expert's row stay the pass's own.
  Stages turned;
  int64_t taken = -1;
  for (size_t k = 0; k < met.size() && k < 32 && taken < 0; ++k) {
    ref::ForwardRef::State st = start;
    st.ties.flip(met[k].index);
    forward_->load(st);
    turned.clear();
    forward_->trace = &turned;
    forward_->follow = &own;
    forward_->follow_only = &none;  // the pass's own rows, no follow of the engine's
    forward_->feed(kPrompt[0]);
    forward_->follow_only = nullptr;
    for (int l = 0; l < 3 && taken < 0; ++l) {
      const std::string at = "layer " + std::to_string(l) + " ";
      if (row(turned, at + "ffn_in_norm") == row(own, at + "ffn_in_norm") &&
          row(turned, at + "shexp_out") == row(own, at + "shexp_out") &&
          apart_of_largest(row(own, at + "ffn_out"), row(turned, at + "ffn_out")) > 1e-5)
        taken = met[k].index;
      if (row(turned, at + "ffn_out") != row(own, at + "ffn_out")) break;
    }
  }
  forward_->trace = nullptr;
  ASSERT_GE(taken, 0) << "no near tie of a routed pick moves its layer's output";
  forward_->load(start);
  const int64_t before = forward_->ties_taken();
  forward_->follow = &turned;
  forward_->ties_only = true;
  const ref::Vec l = forward_->feed(kPrompt[0]);
  forward_->ties_only = false;
  forward_->follow = nullptr;
  std::printf("near ties met %lld, taken %lld\n", static_cast<long long>(forward_->ties_met()),
              static_cast<long long>(forward_->ties_taken() - before));
  EXPECT_TRUE(forward_->save().ties.flipped(taken));
  EXPECT_EQ(forward_->ties_taken() - before, 1);
  // Tolerance: the followed rows are the turned run's rounded to float (2^-24 of each), which
  // the pass's float sums land within ~1e-7 of their scale: 1e-6 of the largest logit.
  const ref::Vec want = row(turned, "logits");
  EXPECT_LT(apart_of_largest(want, l), 1e-6);
  forward_->restart();
}

// The reference's follow of the engine's cache cells: "engine" stages made by the pass itself
// with one cell of layer 0's first window row put on the f16 neighbour across the midpoint
// nearer the cell's value before its rounding are followed with `ties_only`. The cell whose value
// lies nearest its midpoint (within the window) is taken, and the attention reads it; the cell
// whose value lies farthest from its midpoints is not, though one step off as well, and the
// pass's rows stay its own to the bit.
TEST_F(Ds41Generate, TheReferenceTakesACacheCellOnlyNearItsMidpoint) {
  const auto row = [](const Stages& st, const std::string& name) {
    for (const auto& [n, v] : st)
      if (n == name) return v;
    return ref::Vec{};
  };
  // The row before its rounding from the 8-bit form's trace (the first position's layer-0 row
  // reads no cache: it is the same in both forms), and the 16-bit form's cells.
  Stages exact, plain;
  forward_->set_fp8_cache(true);
  forward_->trace = &exact;
  forward_->feed(kPrompt[0]);
  forward_->set_fp8_cache(false);
  forward_->trace = &plain;
  forward_->feed(kPrompt[0]);
  forward_->trace = nullptr;
  const ref::Vec x = row(exact, "layer 0 kv_exact"), cells = row(plain, "layer 0 kv_row");
  ASSERT_EQ(x.size(), static_cast<size_t>(kLatent));
  ASSERT_EQ(cells.size(), x.size());
  // Each cell's margin as the tie book takes it: the distance of its value from the midpoint
  // between its cell and the neighbour on its side, over the row's largest (or the value).
  const double size = ref::largest_of(x);
  const auto step_of = [](double v) {
    int e = 0;
    std::frexp(v, &e);
    return std::ldexp(1.0, std::max(e - 11, -24));
  };
  size_t nearest = 0, farthest = 0;
  double low = 1e300, high = -1;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == cells[i] || step_of(x[i]) != step_of(cells[i])) continue;  // one binade's step
    const double margin =
        std::fabs(std::fabs(x[i] - cells[i]) - step_of(x[i]) / 2) / std::max(std::fabs(x[i]), size);
    if (margin < low) low = margin, nearest = i;
    if (margin > high) high = margin, farthest = i;
  }
  ASSERT_LE(low, ref::TieBook::kWindow) << "no cell of the row lies near a midpoint";
  ASSERT_GT(high, 100 * ref::TieBook::kWindow);
  std::printf("nearest margin %.3g (cell %zu), farthest %.3g (cell %zu)\n", low, nearest, high, farthest);
  const struct {
    size_t cell;
    bool taken;
  } cases[] = {{nearest, true}, {farthest, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken ? "the nearest cell" : "the farthest cell");
    Stages engine = plain;
    for (auto& [n, v] : engine)
      if (n == "layer 0 kv_row")
        v[c.cell] += x[c.cell] > v[c.cell] ? step_of(x[c.cell]) : -step_of(x[c.cell]);
    forward_->restart();
    const std::map<std::string, int64_t> kinds = forward_->ties_taken_by_kind();
    const int64_t before = kinds.count("kv_row") ? kinds.at("kv_row") : 0;
    Stages own;
    forward_->trace = &own;
    forward_->follow = &engine;
    forward_->ties_only = true;
    forward_->feed(kPrompt[0]);
    forward_->ties_only = false;
    forward_->follow = nullptr;
    forward_->trace = nullptr;
    const std::map<std::string, int64_t>& after = forward_->ties_taken_by_kind();
    const int64_t taken = (after.count("kv_row") ? after.at("kv_row") : 0) - before;
    if (c.taken) {
      EXPECT_GE(taken, 1);
      EXPECT_NE(row(own, "layer 0 attn"), row(plain, "layer 0 attn"));
    } else {
      EXPECT_EQ(taken, 0);
      size_t same = 0;
      while (same < own.size() && same < plain.size() && own[same] == plain[same]) ++same;
      EXPECT_EQ(same, plain.size()) << "the pass's rows leave its own at "
                                    << (same < own.size() ? own[same].first : std::string("the end"));
    }
  }
  forward_->restart();
}

// The second pack: layer 2 compresses with ratio 1 (every position finishes a compressed row)
// and one Engram layer (1) of 4-grams with 8 heads. `trevik generate` (greedy, 16-bit caches,
// the Engram table read directly, 4 experts of a layer in VRAM and a live tier: picks by bus
// copies and by the CPU) prints the reference's ids, and its logits of each draw
// (`--diag-logits`) lie near the reference's; so do the log-probabilities `trevik --serve` prints
// with one slot. Both programs run one pool worker (the CPU's picks of one row need no more).
TEST(Ds41GenerateRatioOne, GreedyIdsMatchTheReferenceForward) {
  test::TempTree tree;
  const std::string path = tree.path("ratio1.trevik");
  std::string error;
  test::Ds41PackSpec spec;
  spec.weights = true;
  spec.expert_ffn = 64;
  spec.geometry = {{"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}};
  ASSERT_TRUE(test::link_kept_ds41_pack(spec, path, error)) << error;
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(path, error)) << error;
  // A prompt whose two draws both stand firm (below): on this unscaled pack some prompts' logits
  // lie a tenth of their scale from the reference's, too far for any id to be firm. Three tokens,
  // so that the last window (position 3, the first draw's) reads the first full 4-gram.
  const std::vector<int32_t> prompt = {300, 8, 42};
  std::string prompt_text;
  for (int32_t t : prompt) prompt_text += (prompt_text.empty() ? "" : ",") + std::to_string(t);
  constexpr int kNew = 2;
  // The engine's windows over the prompt and its first draw staged in process (every expert in
  // VRAM, the tier frozen), and the reference's run on them with the engine's side of the near
  // ties it meets taken (ForwardRef::ties_only): its draws are the ids the programs must print
  // (the staged windows' draws too), `logits` its logits of them.
  std::vector<int32_t> staged_tokens = prompt;
  ref::ForwardRef::Stages stages;
  std::vector<std::string> staged_lines;  // the served lines of the staged draws
  {
    StagedEngine staged;
    staged.open(path, "fp16");
    ASSERT_FALSE(HasFatalFailure());
    const auto last_draw = [&] {
      for (auto it = stages.rbegin(); it != stages.rend(); ++it)
        if (it->first == "logits") {
          const ref::Vec& l = it->second;
          const auto id = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
          staged_lines.push_back(served_line(staged.session(), l, id));
          return id;
        }
      return int32_t{-1};
    };
    engine_stages(*staged.model, staged.session(), staged_tokens, stages);
    ASSERT_FALSE(HasFatalFailure());
    staged_tokens.push_back(last_draw());
    engine_stages(*staged.model, staged.session(), staged_tokens, stages, prompt.size());
    ASSERT_FALSE(HasFatalFailure());
    last_draw();
  }
  const std::vector<ref::Vec> followed = feed_on_ties(forward, stages, staged_tokens);
  const std::vector<ref::Vec> logits(followed.end() - kNew, followed.end());
  std::vector<int32_t> want;
  for (const ref::Vec& l : logits)
    want.push_back(static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin()));
  EXPECT_EQ(want[0], staged_tokens.back()) << "the staged windows' first draw";
  const std::string dump = tree.path("logits.bin");
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r =
      test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", prompt_text, "--max-new",
                         std::to_string(kNew), "--greedy", "--kv", "fp16", "--diag-logits", dump, "--diag-serial-prompt",
                         "--diag-tier-vram", "4", "--pool-workers", "1"},
                        tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<int32_t> got;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("T ", 0) == 0) got.push_back(std::stoi(line.substr(2)));
  EXPECT_EQ(got, want) << r.out << r.err;
  // The tier's final line: with 4 of a layer's 32 experts in VRAM and the rest in RAM (the tier
  // live), picks were served by a bus copy into VRAM and by the CPU. (How many bus copies a step
  // makes follows the tier's timing-adapted share, so which promoted experts later hit VRAM is
  // not held; a step with two misses always makes one.)
  double lookups = 0, vram = 0, second = 0, bus = 0, cpu = 0, file = 0;
  const size_t at = r.err.find("TIER final: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at,
                        "TIER final: %lf lookups: %lf%% VRAM, %lf%% second card, %lf%% bus copy, %lf%% CPU (file %lf%%)",
                        &lookups, &vram, &second, &bus, &cpu, &file),
            6)
      << r.err;
  EXPECT_GT(bus, 0) << r.err;
  EXPECT_GT(cpu, 0) << r.err;

  // `trevik --serve` with one slot (the Engram table in RAM, every expert in VRAM): a GEN
  // request of both ids prints the reference's ids, each draw's printed line the one the
  // session's log-probability kernel makes from the same windows staged in process (the prompt's
  // read gives the one-row windows' bits), and its log-probabilities lie near those of the
  // reference's run with the engine's side of the staged windows' near ties taken (float sums
  // ~1e-7 of the largest logit from the double ones; 2.7e-8 seen): 2e-6 of it, as for the first
  // pack, and 1e-6 for the six printed decimals. Layer 1's first pick x1.01 or head 5's attention
  // rows x1.01 in the reference move them 0.023 and 0.126 of the largest logit.
  constexpr double kServed = 2e-6, kPrinted = 1e-6;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path, "--kv", "fp16", "--ple-io", "ram",
                            "--eos-ids", "0", "--max-running", "1", "--pool-workers", "1", "--diag-tier-frozen",
                            "--diag-tier-vram", "32", "--diag-tier-ram", "0"},
                           tree.path("serve.err")));
  unsetenv("TREVIK_HOST_GPUS");
  engine.read_through("READY", 180000);
  ASSERT_TRUE(engine.send("GEN " + std::to_string(kNew) + " logprobs=2 " + prompt_text + "\n"));
  std::vector<int32_t> served;
  std::vector<std::string> printed;
  std::string line;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  EXPECT_EQ(served, want) << line;
  ASSERT_EQ(printed.size(), static_cast<size_t>(kNew)) << line;
  for (size_t i = 0; i < printed.size(); ++i) {
    const std::string what = "one slot, draw " + std::to_string(i);
    EXPECT_EQ(printed[i], staged_lines[i]) << what << ": not the staged windows' bits";
    expect_logprobs_near(printed[i], logits[i], want[i], what, kServed, 10 * kServed, kPrinted);
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  // The dump holds a row per window: the prompt's rows but the last (each read alone), then
  // each draw's, held to the reference's as for the first pack.
  const std::vector<std::vector<float>> rows = dumped_draws(dump, prompt.size() - 1 + kNew, kNew, logits[0].size());
  // The reference's run follows the staged windows' near ties, which this run's need not share:
  // the live tier runs some picks on the CPU, whose expert rows (and each pick's own grid of its
  // input) round apart from the GPU's, and which picks those are follows the tier's timing, so
  // a code near a half step may land either side here. One q8_1 code a step off moves the next
  // stages by ~1e-3 of their scale and this pack's unscaled weights grow that about tenfold a
  // layer: 0.05 of the largest logit (8.3e-3 seen). Layer 0's query latent x1.005 in the windows
  // (each value moved less than its q8_1 step) moves a draw 5.7e-2 of it; position 1's window
  // rows x(1 + 2^-12) (less than an f16 step) 5.1e-2 and 5.4e-2 (both fail the served lines too).
  for (size_t i = 0; i < rows.size(); ++i) expect_logits_near(rows[i].data(), logits[i], "draw " + std::to_string(i), 0.05, 0);
}

// The engine loads the builder's 3-layer pack through the family's adapter and model; its
// window then fails at its Engram layer 0, which has neither its product nor its gate.
TEST(Ds41GenerateRefusal, AnEngramLayerWithoutItsTensorsFailsTheWindow) {
  test::TempTree tree;
  std::string error;
  const std::string path = tree.path("tiny.trevik");
  test::Ds41PackSpec spec;
  spec.engram_layers = {0};
  ASSERT_TRUE(test::link_kept_ds41_pack(spec, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r = test::run_program({TREVIK_ENGINE_BIN, "--model", path, "--tokens", "1,2"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_NE(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("layer 0 has no Engram tensors"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik deepseek41: context 8192 tokens"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trevik::models::deepseek41
