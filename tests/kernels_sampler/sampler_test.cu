// The GPU sampler against its CPU model: every path (greedy, one-block, sort, fused, split,
// wide, per-row) must give the model's tokens for a table of settings.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/sampler_internal.h"
#include "platform/device_caches.h"
#include "sampler_model.h"

using trevik::kernels::SamplerParams;
namespace sm = sampler_model;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// Logits on a grid of 1/8 (so ties happen), a few -infinity.
std::vector<float> make_logits(int rows, int vocab, uint32_t seed, float spread = 4.0f) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(static_cast<size_t>(rows) * vocab);
  for (float& x : v) x = std::round(d(g) * 8.0f) / 8.0f;
  for (int r = 0; r < rows; ++r) v[static_cast<size_t>(r) * vocab + (r * 7) % vocab] = -INFINITY;
  return v;
}

struct Case {
  std::string name;
  SamplerParams p;
};

std::vector<Case> chain_cases() {
  std::vector<Case> cases;
  auto add = [&](const char* name, auto set) {
    SamplerParams p;
    p.seed = 0x1234567890abcdefull;
    p.counter = 77;
    set(p);
    cases.push_back({name, p});
  };
  add("top_k_1", [](SamplerParams& p) { p.top_k = 1; });
  add("top_k_32", [](SamplerParams& p) {
    p.top_k = 32;
    p.top_p = 1.0f;
  });
  add("top_k_64_top_p", [](SamplerParams& p) {
    p.top_k = 64;
    p.top_p = 0.8f;
  });
  add("min_p", [](SamplerParams& p) {
    p.top_k = 40;
    p.top_p = 1.0f;
    p.min_p = 0.05f;
  });
  add("tail_free", [](SamplerParams& p) {
    p.top_k = 48;
    p.tfs = 0.7f;
    p.min_keep = 2;
  });
  add("typical", [](SamplerParams& p) {
    p.top_k = 30;
    p.typ = 0.6f;
    p.min_keep = 3;
  });
  add("top_a", [](SamplerParams& p) {
    p.top_k = 20;
    p.top_a = 0.4f;
  });
  add("xtc", [](SamplerParams& p) {
    p.top_k = 25;
    p.top_p = 1.0f;
    p.xtc_p = 1.0f;
    p.xtc_t = 0.02f;
  });
  add("dynamic_temperature", [](SamplerParams& p) {
    p.top_k = 64;
    p.dyna_lo = 0.3f;
    p.dyna_hi = 1.7f;
    p.dyna_exp = 1.5f;
  });
  add("smoothing", [](SamplerParams& p) {
    p.top_k = 16;
    p.sm_f = 0.6f;
    p.sm_c = 1.7f;
    p.temperature = 0.7f;
  });
  add("penalties", [](SamplerParams& p) {
    p.top_k = 24;
    p.penalty_last_n = 6;
    p.penalty_repeat = 1.3f;
    p.penalty_freq = 0.25f;
    p.penalty_present = 0.5f;
  });
  add("hot", [](SamplerParams& p) {
    p.top_k = 64;
    p.top_p = 1.0f;
    p.temperature = 3.0f;
  });
  return cases;
}

// Rows' model results; the bias vector applies when p.logit_bias is set.
std::vector<sm::Result> model(const std::vector<float>& logits, int rows, int vocab,
                              const std::vector<int32_t>& hist, int hist_len, const SamplerParams& p,
                              const std::vector<float>* bias, const sm::Drafts* drafts,
                              const std::vector<int32_t>& prob_tokens, bool wide) {
  std::vector<sm::Result> out;
  for (int r = 0; r < rows; ++r) {
    sm::Row row;
    row.logits.assign(logits.begin() + static_cast<size_t>(r) * vocab,
                      logits.begin() + static_cast<size_t>(r + 1) * vocab);
    if (hist_len > 0) row.history.assign(hist.begin() + r * hist_len, hist.begin() + (r + 1) * hist_len);
    row.bias = bias;
    out.push_back(wide ? sm::sample_wide(row, p, r, prob_tokens[r])
                       : sm::sample_row(row, p, r, drafts, prob_tokens[r]));
  }
  return out;
}

// History with out-of-range and negative ids.
std::vector<int32_t> make_history(int rows, int hist_len, int vocab) {
  std::vector<int32_t> h(static_cast<size_t>(rows) * hist_len);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int32_t>((i * 2654435761u) % (vocab + 40)) - 20;
  for (int r = 0; r < rows; ++r)
    h[static_cast<size_t>(r) * hist_len + hist_len - 1] = h[static_cast<size_t>(r) * hist_len + hist_len - 2];
  return h;
}

// Puts row r's `count` tokens of the largest logits into its history from entry `first` on, and
// the first of them once more after them, so that a penalty window holds candidates of the row
// (one of them twice): random ids alone seldom reach a short candidate list, and a penalty that
// touches no candidate leaves every probability as it was.
void hold_top_tokens(std::vector<int32_t>& hist, const std::vector<float>& logits, int rows, int vocab,
                     int hist_len, int first, int count) {
  for (int r = 0; r < rows; ++r) {
    std::vector<int32_t> order(static_cast<size_t>(vocab));
    for (int t = 0; t < vocab; ++t) order[static_cast<size_t>(t)] = t;
    const float* l = logits.data() + static_cast<size_t>(r) * vocab;
    std::partial_sort(order.begin(), order.begin() + count, order.end(),
                      [&](int32_t a, int32_t b) { return l[a] > l[b] || (l[a] == l[b] && a < b); });
    int32_t* h = hist.data() + static_cast<size_t>(r) * hist_len;
    for (int i = 0; i < count; ++i) h[first + i] = order[static_cast<size_t>(i)];
    h[first + count] = order[0];
  }
}

// Runs `path` (-1: one-block through a captured graph) and returns tokens and probabilities.
void run_path(int path, const Dev<float>& logits, int rows, int vocab, const Dev<int32_t>& hist, int hist_len,
              const SamplerParams& p, const Dev<int32_t>& prob_tokens, std::vector<int32_t>& tokens,
              std::vector<float>& probs, cudaStream_t stream) {
  Dev<int32_t> out(static_cast<size_t>(rows), -5);
  Dev<float> prob(static_cast<size_t>(rows), -1.0f);
  if (path < 0) {
    cudaGraph_t graph;
    cudaGraphExec_t exec;
    ASSERT_EQ(cudaSuccess, cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
    trevik::kernels::sample_tokens_impl(2, logits.p, rows, vocab, hist.p, hist_len, &p, out.p, prob_tokens.p,
                                        rows, prob.p, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamEndCapture(stream, &graph));
    ASSERT_EQ(cudaSuccess, cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_EQ(cudaSuccess, cudaGraphLaunch(exec, stream));
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
  } else {
    trevik::kernels::sample_tokens_impl(path, logits.p, rows, vocab, hist.p, hist_len, &p, out.p,
                                        prob_tokens.p, rows, prob.p, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  }
  tokens = out.get();
  probs = prob.get();
}

class Sampler : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_)); }
  void TearDown() override { cudaStreamDestroy(stream_); }
  cudaStream_t stream_ = nullptr;
};

TEST_F(Sampler, EveryListPathMatchesTheModel) {
  const int rows = 3, vocab = 5000, hist_len = 10;
  const auto logits = make_logits(rows, vocab, 11);
  // The penalties' window (the last 6 entries) holds three of each row's best tokens, the best
  // twice, beside out-of-range and negative ids.
  auto hist = make_history(rows, hist_len, vocab);
  hold_top_tokens(hist, logits, rows, vocab, hist_len, 4, 3);
  std::vector<int32_t> prob_tokens(rows);
  Dev<float> dl(logits);
  Dev<int32_t> dh(hist);
  // A bias that lifts every 7th token, on every path too.
  std::vector<float> bias(vocab);
  for (int t = 0; t < vocab; ++t) bias[t] = t % 7 == 3 ? 2.5f : -0.125f;
  Dev<float> dbias(bias);
  auto cases = chain_cases();
  Case biased = cases[2];
  biased.name = "bias";
  biased.p.logit_bias = dbias.p;
  cases.push_back(biased);
  for (const Case& c : cases) {
    const std::vector<float>* b = c.p.logit_bias ? &bias : nullptr;
    const auto want =
        model(logits, rows, vocab, hist, hist_len, c.p, b, nullptr, std::vector<int32_t>(rows, -1), false);
    for (int r = 0; r < rows; ++r) prob_tokens[r] = want[r].token;
    const auto want_p = model(logits, rows, vocab, hist, hist_len, c.p, b, nullptr, prob_tokens, false);
    Dev<int32_t> dp(prob_tokens);
    for (int path : {-1, 0, 1, 2}) {
      std::vector<int32_t> tokens;
      std::vector<float> probs;
      run_path(path, dl, rows, vocab, dh, hist_len, c.p, dp, tokens, probs, stream_);
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(want_p[r].token, tokens[r]) << c.name << " path " << path << " row " << r;
        EXPECT_EQ(want_p[r].prob, probs[r]) << c.name << " path " << path << " row " << r;
      }
    }
  }
  // Every arrival counter is back at zero.
  uint32_t* counters = trevik::kernels::sampler_detail::list_counters_for_tests(stream_);
  ASSERT_NE(nullptr, counters);
  std::vector<uint32_t> host(256, 1);
  CUDA_OK(cudaMemcpy(host.data(), counters, 1024, cudaMemcpyDeviceToHost));
  EXPECT_EQ(std::vector<uint32_t>(256, 0), host);
}

// The min-p cut at its edge: a candidate 0.004 above the cut (the largest logit plus log min-p)
// stays and one 0.004 below it goes, on every list path and the wide one: the drawn token's
// probability is the model's over the two that stay. (A cut moved by a min-p 1% off, 0.01 in
// logits, parts them.)
TEST_F(Sampler, MinPCutsAtItsEdge) {
  const int rows = 1, vocab = 64;
  std::vector<float> logits(vocab, -10.0f);
  const float cut = 2.0f + std::log(0.1f);
  logits[5] = 2.0f;
  logits[9] = cut + 0.004f;
  logits[11] = cut - 0.004f;
  logits[12] = cut - 0.5f;
  SamplerParams p;
  p.top_k = 64;
  p.top_p = 1.0f;
  p.min_p = 0.1f;
  p.temperature = 1.0f;
  p.seed = 3;
  sm::Row row;
  row.logits = logits;
  const sm::Result first = sm::sample_row(row, p, 0, nullptr, -1);
  ASSERT_EQ(first.cands, (std::vector<int32_t>{5, 9}))
      << "the edge must keep one candidate and drop the next";
  const sm::Result want = sm::sample_row(row, p, 0, nullptr, 9);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{});
  Dev<int32_t> dp(std::vector<int32_t>{9});
  for (int path : {-1, 0, 1, 2}) {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    run_path(path, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
    EXPECT_EQ(want.token, tokens[0]) << "path " << path;
    EXPECT_EQ(want.prob, probs[0]) << "path " << path;
  }
  // The wide path (every token a candidate) cuts at the same edge.
  p.top_k = 0;
  const sm::Result wide = sm::sample_wide(row, p, 0, 9);
  // The same two stay: the wide model's probability of the one at the edge is the list model's
  // up to the float rounding of their softmaxes (one more candidate would take 9% of it).
  ASSERT_NEAR(wide.prob, want.prob, 1e-6);
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  run_path(3, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
  EXPECT_EQ(wide.token, tokens[0]);
  EXPECT_EQ(wide.prob, probs[0]);
}

// The candidate cuts that compare a setting with a running sum or a probability (top-a,
// tail-free, typical, XTC), each setting swept in steps of 0.5% over a range where the rows' cuts
// move many times (27 to 196 moves measured): at every value the one-block kernel (the chain
// every list path runs) keeps the model's list, the drawn token's probability the model's bit
// for bit. A setting 1% off moves every cut past two steps.
TEST_F(Sampler, ThresholdCutsFollowTheModelAtEveryStep) {
  const int rows = 8, vocab = 300;
  const auto logits = make_logits(rows, vocab, 21, 1.0f);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{});
  struct Sweep {
    const char* name;
    float lo, hi;
    void (*set)(SamplerParams&, float);
  } sweeps[] = {
      {"top_a", 1.0f, 3.0f, [](SamplerParams& p, float v) { p.top_a = v; }},
      {"tail_free", 0.5f, 0.8f, [](SamplerParams& p, float v) { p.tfs = v; }},
      {"typical", 0.5f, 0.8f, [](SamplerParams& p, float v) { p.typ = v; }},
      {"xtc", 0.03f, 0.09f,
       [](SamplerParams& p, float v) {
         p.xtc_p = 1.0f;
         p.xtc_t = v;
       }},
  };
  for (const Sweep& w : sweeps) {
    int cuts_moved = 0;
    std::vector<size_t> last(rows, 0);
    for (float v = w.lo; v < w.hi; v *= 1.005f) {
      SamplerParams p;
      p.top_k = 64;
      p.top_p = 1.0f;
      p.seed = 5;
      p.counter = 9;
      w.set(p, v);
      const auto first =
          model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, std::vector<int32_t>(rows, -1), false);
      std::vector<int32_t> pt(rows);
      for (int r = 0; r < rows; ++r) {
        pt[r] = first[r].token;
        if (first[r].cands.size() != last[r]) ++cuts_moved;
        last[r] = first[r].cands.size();
      }
      const auto want = model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, pt, false);
      Dev<int32_t> dp(pt);
      std::vector<int32_t> tokens;
      std::vector<float> probs;
      run_path(0, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(want[r].token, tokens[r]) << w.name << " " << v << " row " << r;
        EXPECT_EQ(want[r].prob, probs[r]) << w.name << " " << v << " row " << r;
      }
    }
    EXPECT_GE(cuts_moved, 20) << w.name << ": the sweep must move the rows' cuts";
  }
}

TEST_F(Sampler, ManySeedsAgreeOnTheMultiBlockPath) {
  const int rows = 5, vocab = 700;
  const auto logits = make_logits(rows, vocab, 5, 1.5f);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{});
  Dev<int32_t> dp(std::vector<int32_t>(rows, 0));
  for (uint64_t counter = 0; counter < 12; ++counter) {
    SamplerParams p;
    p.top_k = 40;
    p.top_p = 0.9f;
    p.min_p = 0.01f;
    p.counter = counter * 1000003;
    p.seed = counter;
    const auto want =
        model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, std::vector<int32_t>(rows, 0), false);
    std::vector<int32_t> tokens, again;
    std::vector<float> probs;
    run_path(2, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
    run_path(2, dl, rows, vocab, none, 0, p, dp, again, probs, stream_);
    EXPECT_EQ(tokens, again);
    for (int r = 0; r < rows; ++r)
      EXPECT_EQ(want[r].token, tokens[r]) << "counter " << counter << " row " << r;
  }
}

TEST_F(Sampler, BiasCandidateListsAndRowCounters) {
  const int rows = 2, vocab = 4200;
  const auto logits = make_logits(rows, vocab, 3);
  std::vector<float> bias(vocab);
  for (int t = 0; t < vocab; ++t) bias[t] = (t % 13) * 0.25f - 1.0f;
  Dev<float> dl(logits), db(bias);
  Dev<int32_t> none(std::vector<int32_t>{});
  Dev<int32_t> rc(std::vector<int32_t>{5, -3});
  Dev<int32_t> cand(static_cast<size_t>(rows) * 40, 99);
  SamplerParams p;
  p.top_k = 30;
  p.logit_bias = db.p;
  p.row_counters = rc.p;
  p.cand_out = cand.p;
  p.cand_width = 40;
  p.counter = 1000;
  Dev<int32_t> out(static_cast<size_t>(rows));
  trevik::kernels::sample_tokens(dl.p, rows, vocab, none.p, 0, &p, out.p, stream_);
  CUDA_OK(cudaStreamSynchronize(stream_));
  const auto got = out.get();
  const auto lists = cand.get();
  std::vector<int32_t> counters{5, -3};
  for (int r = 0; r < rows; ++r) {
    sm::Row row;
    row.logits.assign(logits.begin() + r * vocab, logits.begin() + (r + 1) * vocab);
    row.bias = &bias;
    const auto want = sm::sample_row(row, p, r, nullptr, -1, &counters);
    EXPECT_EQ(want.token, got[r]);
    for (int j = 0; j < 40; ++j)
      EXPECT_EQ(j < static_cast<int>(want.cands.size()) ? want.cands[j] : -1, lists[r * 40 + j])
          << r << " " << j;
  }
}

TEST_F(Sampler, DrawnDraftsAreAcceptedOrRedrawn) {
  const int rows = 6, vocab = 300, stride = 4;
  const auto logits = make_logits(rows, vocab, 21, 1.0f);
  sm::Drafts d;
  d.rows = 5;
  d.stride = stride;
  for (int r = 0; r < rows; ++r) {
    // Row r drafts the token at list place r (row 4: a token the drafter lacks; row 5: no check).
    sm::Row row;
    row.logits.assign(logits.begin() + r * vocab, logits.begin() + (r + 1) * vocab);
    const auto order = sm::sorted_ids(sm::adjusted(row, SamplerParams{}));
    d.tokens.push_back(order[r % 3]);
    for (int j = 0; j < stride; ++j) {
      d.ids.push_back(r == 4 ? order[j + 1] : order[j]);
      d.probs.push_back(j == r % 3 ? (r < 2 ? 0.9f : 0.01f) : 0.02f);
    }
  }
  Dev<int32_t> dt(d.tokens), di(d.ids);
  Dev<float> dprobs(d.probs), dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{});
  for (uint64_t counter : {1ull, 2ull, 3ull}) {
    SamplerParams p;
    p.top_k = 16;
    p.temperature = 0.8f;
    p.counter = counter;
    p.draft_tokens = dt.p;
    p.draft_ids = di.p;
    p.draft_probs = dprobs.p;
    p.draft_stride = stride;
    p.draft_rows = d.rows;
    const auto want = model(logits, rows, vocab, {}, 0, p, nullptr, &d, d.tokens, false);
    Dev<int32_t> dp(std::vector<int32_t>(d.tokens.begin(), d.tokens.end()));
    dp.n = rows;
    for (int path : {-1, 0, 2}) {
      std::vector<int32_t> tokens;
      std::vector<float> probs;
      run_path(path, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(want[r].token, tokens[r]) << "counter " << counter << " path " << path << " row " << r;
        EXPECT_EQ(want[r].prob, probs[r]) << "counter " << counter << " path " << path << " row " << r;
      }
    }
  }
}

TEST_F(Sampler, WidePathMatchesTheModel) {
  const int rows = 11, vocab = 9000, hist_len = 6;
  const auto logits = make_logits(rows, vocab, 8, 2.0f);
  // The penalty's window (the last 4 entries) holds each row's best token twice beside others.
  auto hist = make_history(rows, hist_len, vocab);
  hold_top_tokens(hist, logits, rows, vocab, hist_len, 2, 1);
  Dev<float> dl(logits);
  Dev<int32_t> dh(hist);
  std::vector<SamplerParams> settings(4);
  settings[0].top_k = 0;
  settings[0].top_p = 0.9f;
  settings[1].top_k = 500;
  settings[1].top_p = 1.0f;
  settings[1].min_p = 0.02f;
  settings[1].temperature = 0.6f;
  settings[2].top_k = -1;
  settings[2].top_p = 0.5f;
  settings[2].min_keep = 200;
  settings[2].penalty_last_n = 4;
  settings[2].penalty_repeat = 2.0f;
  settings[3].top_k = 0;
  settings[3].top_p = 1.0f;
  settings[3].temperature = 1.3f;
  for (size_t s = 0; s < settings.size(); ++s) {
    SamplerParams& p = settings[s];
    p.seed = 99 + s;
    p.counter = 5;
    auto first =
        model(logits, rows, vocab, hist, hist_len, p, nullptr, nullptr, std::vector<int32_t>(rows, -1), true);
    std::vector<int32_t> pt(rows);
    for (int r = 0; r < rows; ++r) pt[r] = r % 2 ? first[r].token : (r == 4 ? vocab - 1 : 7);
    const auto want = model(logits, rows, vocab, hist, hist_len, p, nullptr, nullptr, pt, true);
    Dev<int32_t> dp(pt);
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    run_path(3, dl, rows, vocab, dh, hist_len, p, dp, tokens, probs, stream_);
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(want[r].token, tokens[r]) << "setting " << s << " row " << r;
      EXPECT_EQ(want[r].prob, probs[r]) << "setting " << s << " row " << r;
    }
  }
}

TEST_F(Sampler, WideRowOfMinusInfinityGivesTokenZero) {
  const int vocab = 200;
  std::vector<float> logits(vocab, -INFINITY);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{}), dp(std::vector<int32_t>{3});
  SamplerParams p;
  p.top_k = 0;
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  run_path(2, dl, 1, vocab, none, 0, p, dp, tokens, probs, stream_);
  EXPECT_EQ(0, tokens[0]);
  EXPECT_EQ(0.0f, probs[0]);
}

TEST_F(Sampler, ReservedWideScratchLetsAGraphCapture) {
  const int rows = 2, vocab = 3000;
  ASSERT_TRUE(trevik::kernels::sampler_reserve(vocab, stream_));
  EXPECT_FALSE(trevik::kernels::sampler_reserve(0, stream_));
  EXPECT_GT(trevik::kernels::sampler_sort_scratch_bytes(vocab), static_cast<size_t>(16) * vocab * 8);
  EXPECT_EQ(0u, trevik::kernels::sampler_sort_scratch_bytes(0));
  const auto logits = make_logits(rows, vocab, 4);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{}), dp(std::vector<int32_t>(rows, 0));
  SamplerParams p;
  p.top_k = 0;
  p.top_p = 0.7f;
  const auto want =
      model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, std::vector<int32_t>(rows, 0), true);
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  run_path(-1, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
  for (int r = 0; r < rows; ++r) EXPECT_EQ(want[r].token, tokens[r]);
}

TEST_F(Sampler, GreedyKernelsTakeTheFirstLargest) {
  const int rows = 3, vocab = 9000;
  auto logits = make_logits(rows, vocab, 9);
  logits[100] = logits[8000] = 50.0f;  // row 0: a tie, the smaller id wins
  logits[vocab + 5] = NAN;             // NaN never wins
  logits[vocab + 6] = 60.0f;
  const auto hist = make_history(rows, 4, vocab);
  Dev<float> dl(logits);
  Dev<int32_t> dh(hist), none(std::vector<int32_t>{}), out(static_cast<size_t>(rows));
  for (bool penalties : {false, true}) {
    SamplerParams p;
    p.temperature = 0.0f;
    if (penalties) {
      p.penalty_last_n = 4;
      p.penalty_repeat = 100.0f;
    }
    trevik::kernels::sample_tokens(dl.p, rows, vocab, penalties ? dh.p : nullptr, penalties ? 4 : 0, &p,
                                   out.p, stream_);
    CUDA_OK(cudaStreamSynchronize(stream_));
    const auto want = model(logits, rows, vocab, hist, penalties ? 4 : 0, p, nullptr, nullptr,
                            std::vector<int32_t>(rows, 0), false);
    const auto got = out.get();
    for (int r = 0; r < rows; ++r) EXPECT_EQ(want[r].token, got[r]) << r;
    EXPECT_EQ(100, got[0]);
  }
  Dev<int32_t> ids(static_cast<size_t>(rows)), map(std::vector<int32_t>(vocab, 0));
  Dev<float> probs(static_cast<size_t>(rows));
  ASSERT_TRUE(trevik::kernels::sample_greedy_top_prob(dl.p, rows, vocab, nullptr, ids.p, probs.p, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  const auto got = ids.get();
  const auto pr = probs.get();
  EXPECT_EQ(100, got[0]);
  EXPECT_EQ(vocab + 6 - vocab, got[1]);
  for (int r : {0, 2}) {  // row 1 holds a NaN, which the whole-row sum carries
    double s = 0;
    for (int t = 0; t < vocab; ++t) {
      const float l = logits[static_cast<size_t>(r) * vocab + t];
      s += std::exp(static_cast<double>(l) - logits[static_cast<size_t>(r) * vocab + got[r]]);
    }
    EXPECT_NEAR(1.0 / s, pr[r], 1e-5 / s) << r;
  }
}

// The greedy kernels' per-card answers hold for the card they were found on: after a
// reconfiguration the row kernel's shared memory for a large penalty bitmap (over 48 KiB) is
// raised again, and the cluster kernel is asked about again (a compute capability 8.9 card has no
// clusters; the stand-in runs a cluster launch on any card, so here only a missing raise fails).
TEST_F(Sampler, AReconfiguredCardIsAskedAndRaisedAfresh) {
  const int rows = 2, vocab = 400000;
  const auto logits = make_logits(rows, vocab, 13);
  const auto hist = make_history(rows, 4, vocab);
  for (const char* cards : {"5090", "4090", "5090"}) {
    SCOPED_TRACE(cards);
    cudaStreamDestroy(stream_);
    trevik::hostcuda::configure_cards(cards);
    trevik::platform::reset_device_caches();
    CUDA_OK(cudaStreamCreate(&stream_));
    Dev<float> dl(logits);
    Dev<int32_t> dh(hist), out(static_cast<size_t>(rows));
    for (bool penalties : {false, true}) {
      SamplerParams p;
      p.temperature = 0.0f;
      if (penalties) {
        p.penalty_last_n = 4;
        p.penalty_repeat = 100.0f;
      }
      trevik::kernels::sample_tokens(dl.p, rows, vocab, penalties ? dh.p : nullptr, penalties ? 4 : 0, &p,
                                     out.p, stream_);
      CUDA_OK(cudaStreamSynchronize(stream_));
      const auto want = model(logits, rows, vocab, hist, penalties ? 4 : 0, p, nullptr, nullptr,
                              std::vector<int32_t>(rows, 0), false);
      const auto got = out.get();
      for (int r = 0; r < rows; ++r) EXPECT_EQ(want[r].token, got[r]) << r << (penalties ? " penalties" : "");
    }
  }
  cudaStreamDestroy(stream_);
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
  CUDA_OK(cudaStreamCreate(&stream_));
}

// The sort kernel's warp selection over rows that take each of its branches: distinct values
// (the lane-maximum search), a sparse row whose few finite tokens sit in a handful of lanes per
// warp (more than 32 finite values behind too few lane maxima: the 256-entry sort), and a row of
// two values where whole warps tie (the 256-entry sort again). Candidate lists, tokens and
// probabilities equal the model's.
TEST_F(Sampler, SortKernelTakesEachWarpsExactBest) {
  const int rows = 3, vocab = 4500;
  std::vector<float> logits = make_logits(rows, vocab, 21);
  std::mt19937 g(22);
  std::uniform_real_distribution<float> small(-8.0f, -1.0f);
  for (int t = 0; t < vocab; ++t) {
    const int lane = t % 32, warp_pos = t % 256;
    float& sparse = logits[static_cast<size_t>(vocab) + t];
    sparse = -INFINITY;
    if (lane < 10) sparse = warp_pos < 32 ? 50.0f - static_cast<float>(lane) - 0.01f * (t / 256) : small(g);
    logits[2 * static_cast<size_t>(vocab) + t] = (t * 2654435761u) % 5 == 0 ? 1.0f : 0.5f;
  }
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{});
  for (int k : {32, 5}) {
    const int width = 40;
    SamplerParams p;
    p.top_k = k;
    p.top_p = 1.0f;
    p.seed = 99;
    p.counter = 5;
    Dev<int32_t> cand(static_cast<size_t>(rows) * width, 99);
    p.cand_out = cand.p;
    p.cand_width = width;
    const auto want =
        model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, std::vector<int32_t>(rows, -1), false);
    std::vector<int32_t> prob_tokens(rows);
    for (int r = 0; r < rows; ++r) prob_tokens[r] = want[r].token;
    const auto want_p = model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, prob_tokens, false);
    Dev<int32_t> dp(prob_tokens);
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    run_path(2, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
    const auto lists = cand.get();
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(want_p[r].token, tokens[r]) << "k " << k << " row " << r;
      EXPECT_EQ(want_p[r].prob, probs[r]) << "k " << k << " row " << r;
      ASSERT_EQ(static_cast<size_t>(k), want_p[r].cands.size()) << "k " << k << " row " << r;
      for (int j = 0; j < width; ++j)
        EXPECT_EQ(j < k ? want_p[r].cands[j] : -1, lists[r * width + j])
            << "k " << k << " row " << r << " " << j;
    }
  }
}

TEST_F(Sampler, PerRowRecordsSampleTheirOwnRows) {
  const int rows = 4, vocab = 5000;
  const auto logits = make_logits(rows, vocab, 12);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{}), out(static_cast<size_t>(rows), -7);
  std::vector<SamplerParams> recs(rows);
  for (int r = 0; r < rows; ++r) {
    recs[r].top_k = 4 + 8 * r;
    recs[r].counter = 1000 + r;
    recs[r].seed = 3;
  }
  recs[2].greedy = true;
  ASSERT_TRUE(trevik::kernels::sample_rows_sorted_ok(recs.data(), rows, vocab, stream_));
  trevik::kernels::sample_rows_sorted(dl.p, rows, vocab, none.p, 0, recs.data(), out.p, stream_);
  CUDA_OK(cudaStreamSynchronize(stream_));
  const auto got = out.get();
  for (int r = 0; r < rows; ++r) {
    if (r == 2) {
      EXPECT_EQ(-7, got[r]);
      continue;
    }
    sm::Row row;
    row.logits.assign(logits.begin() + r * vocab, logits.begin() + (r + 1) * vocab);
    EXPECT_EQ(sm::sample_row(row, recs[r], 0, nullptr, -1).token, got[r]) << r;
  }
  recs[1].top_k = 33;
  EXPECT_FALSE(trevik::kernels::sample_rows_sorted_ok(recs.data(), rows, vocab, stream_));
  EXPECT_FALSE(trevik::kernels::sample_rows_sorted_ok(recs.data(), 257, vocab, stream_));
}

TEST_F(Sampler, ACapturingStreamTakesTheOneBlockKernel) {
  const int rows = 2, vocab = 5000;
  const auto logits = make_logits(rows, vocab, 30);
  Dev<float> dl(logits);
  Dev<int32_t> none(std::vector<int32_t>{}), dp(std::vector<int32_t>(rows, 0));
  SamplerParams p;
  p.top_k = 50;
  std::vector<int32_t> tokens;
  std::vector<float> probs;
  const uint64_t before = trevik::kernels::sampler_detail::list_scratch_requests_for_tests();
  run_path(-1, dl, rows, vocab, none, 0, p, dp, tokens, probs, stream_);
  // No list scratch was asked for: the multi-block paths were not taken.
  EXPECT_EQ(before, trevik::kernels::sampler_detail::list_scratch_requests_for_tests());
  const auto want =
      model(logits, rows, vocab, {}, 0, p, nullptr, nullptr, std::vector<int32_t>(rows, 0), false);
  for (int r = 0; r < rows; ++r) EXPECT_EQ(want[r].token, tokens[r]);
}

TEST_F(Sampler, NothingHappensWithoutRowsOrVocabulary) {
  SamplerParams p;
  p.penalty_last_n = 5;  // would need a history, but nothing is checked for an empty call
  trevik::kernels::sample_tokens(nullptr, 0, 100, nullptr, 0, &p, nullptr, stream_);
  trevik::kernels::sample_tokens(nullptr, 3, 0, nullptr, 0, &p, nullptr, stream_);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST(SamplerDeath, RefusedCalls) {
  SamplerParams p;
  p.penalty_last_n = 5;
  float* logits = nullptr;
  cudaMalloc(&logits, 400);
  int32_t* out = nullptr;
  cudaMalloc(&out, 4);
  EXPECT_EXIT(trevik::kernels::sample_tokens(logits, 1, 100, nullptr, 0, &p, out, nullptr),
              ::testing::ExitedWithCode(1), "sample_tokens: penalty_last_n 5 needs a history");
  SamplerParams d;
  d.top_k = 0;
  d.draft_rows = 1;
  // A wide pass recorded into a graph without a reserved scratch of that width.
  auto capture_wide = [&] {
    float* wide = nullptr;
    cudaMalloc(&wide, 4 * 20000);
    cudaStream_t s;
    cudaStreamCreate(&s);
    cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal);
    SamplerParams w;
    w.top_k = 0;
    trevik::kernels::sample_tokens(wide, 1, 20000, nullptr, 0, &w, out, s);
  };
  EXPECT_EXIT(capture_wide(), ::testing::ExitedWithCode(1),
              "sample_tokens: no memory for a 20000-entry list \\(top_k 0\\)");
  EXPECT_EXIT(trevik::kernels::sample_tokens(logits, 1, 100, nullptr, 0, &d, out, nullptr),
              ::testing::ExitedWithCode(1),
              "sample_tokens: drawn drafts on the wide path \\(a list of 100\\)");
}

}  // namespace

#undef CUDA_OK
