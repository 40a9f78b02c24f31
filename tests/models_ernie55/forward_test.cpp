// The ernie55 forward through the session's slots on a pack with every forward tensor: prompt
// chunks and decode windows, the window's refusals and the operations on its rows.
#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ernie55_fixture.h"
#include "reference_steps.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/session_impl.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/ernie55/forward_ref.h"
#include "tests/support/pipe_client.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {
namespace {

int s_code(const model::Result& r) {
  EXPECT_EQ(r.code, 0) << r.message;
  return r.code;
}

// The forward pack: a dense HCA layer, a routed MLA-DSA layer and a routed HCA layer of the loading tests' geometry
// with every tensor random; the indexer's top-k (32) covers the prompt, so every row attends to
// all its past positions and the selection's near-ties cannot part the two forms compared below.
// It carries a DSpark drafter at forward scales whose features come from layers 1 and 2 (read
// only when drafting).
// Written once for the binary.
const std::string& forward_pack() {
  static Ernie55Variant variant;
  static const std::string path = [] {
    Ernie55PackSpec s;
    s.forward = true;
    s.random_cap = 0;
    s.layers = 3;
    s.ratios = {4, 0, 4};
    s.extra_keys.emplace_back("ernie55.attention.indexer.top_k", tools::packgen::kv_u32(32));
    s.dspark = true;
    s.dspark_forward = true;
    s.dspark_targets = {1, 2};
    return variant.write(s, "forward.trevik");
  }();
  return path;
}

struct ForwardRun {
  model::LoadedSessions loaded;
  model::ModelSession& session() { return *loaded.sessions.at(0); }
};

std::unique_ptr<ForwardRun> start_forward(bool fp16, bool split = false) {
  auto run = std::make_unique<ForwardRun>();
  model::LoadRequest r;
  r.files = {forward_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = fp16 ? "fp16" : "fp8";
  ernie55_cards(r, split ? 2 : 0);
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, run->loaded);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.code, 0) << result.message << "\n" << log;
  if (result.code != 0) return nullptr;
  EXPECT_EQ(run->session().settle().code, 0);
  return run;
}

std::vector<int32_t> prompt_ids() {
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back((i * 577 + 31) % 2048);
  return ids;
}

// Greedy ids and each step's logits after the prompt.
struct Generated {
  std::vector<int32_t> ids;
  std::vector<std::vector<float>> logits;
  std::vector<std::vector<double>> reference;  // the reference's logits of each window, where followed
};

// With `forced`, step k reads forced[k] instead of the previous pick (the other run's ids), so
// both runs read the same tokens and their logits compare step by step. `serial` reads the
// prompt through decode windows of up to `window_rows` tokens instead of a prompt chunk.
Generated generate(model::ModelSession& s, const std::vector<int32_t>& prompt, bool serial, int steps,
                   const std::vector<int32_t>* forced = nullptr, int64_t window_rows = 4) {
  Generated g;
  const int64_t n = static_cast<int64_t>(prompt.size());
  std::vector<float> logits(2048);
  int32_t last = -1;
  if (serial) {
    for (int64_t i = 0; i < n; i += window_rows) {
      model::DecodeRequest w;
      w.tokens = &prompt[static_cast<size_t>(i)];
      w.count = static_cast<int32_t>(std::min<int64_t>(window_rows, n - i));
      w.position = i;
      w.last_pick = &last;
      w.logits = logits.data();
      const model::Result r = s.decode_window(w);
      EXPECT_EQ(r.code, 0) << r.message;
      if (r.code != 0) return g;
    }
  } else {
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = static_cast<int32_t>(n - 1);
    p.start = 0;
    const model::Result r = s.prefill_chunk(p);
    EXPECT_EQ(r.code, 0) << r.message;
    if (r.code != 0) return g;
    model::DecodeRequest w;
    w.tokens = &prompt.back();
    w.count = 1;
    w.position = n - 1;
    w.last_pick = &last;
    w.logits = logits.data();
    const model::Result d = s.decode_window(w);
    EXPECT_EQ(d.code, 0) << d.message;
    if (d.code != 0) return g;
  }
  for (int step = 0; step < steps; ++step) {
    g.ids.push_back(last);
    g.logits.push_back(logits);
    if (step + 1 == steps) break;
    model::DecodeRequest w;
    const int32_t token = forced != nullptr ? (*forced)[static_cast<size_t>(step)] : last;
    w.tokens = &token;
    w.count = 1;
    w.position = n + step;
    w.last_pick = &last;
    w.logits = logits.data();
    const model::Result r = s.decode_window(w);
    EXPECT_EQ(r.code, 0) << r.message;
    if (r.code != 0) return g;
  }
  return g;
}

// The largest |logit| of a row and the gap between its best two logits.
double row_scale(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, std::fabs(double(x)));
  return m;
}

double top_gap(const std::vector<float>& v) {
  std::vector<float> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<float>());
  return double(s[0]) - s[1];
}

// The reference's q8_1 rounding as decisions: a value a hair above a code midpoint and a block
// scale on an fp16 midpoint are noted near (by their place in the order: the block's scale,
// then its 32 values), values clear of midpoints are not, and a turned decision takes the
// other neighbouring code while the rest keep theirs.
class Q81Probe : public testing_support::ernie55::RefMath {
 public:
  // form 0: the windows' q8_1 grid; 1: the wide products' MMQ grid; 2: BF16; 3: fp16 values;
  // 4: the CPU pool's Q8_0 grid.
  Vec round(const Vec& x, std::vector<int64_t> turns = {}, int form = 0) {
    turn_next(std::move(turns));
    start_decisions();
    Vec y;
    if (form == 0) y = q81(x);
    if (form == 1) y = q81_mmq(x);
    if (form == 2) y = bf16_round(x);
    if (form == 3)
      for (double v : x) y.push_back(f16_decide(v, 1e-6, "an fp16 value"));
    if (form == 4) y = q80_pool(x);
    turn_next({});
    return y;
  }
};

TEST(Ernie55ReferenceRounding, NearDecisionsTurnToTheOtherCode) {
  Q81Probe probe;
  // Block 0: d = 1 exactly (amax 127); 10.5 + 1e-6 rounds up to 11, 3.25 and -6.75 are clear.
  // Block 1: amax 127 (1 + 2^-11), d on the midpoint of the fp16 codes 1 and 1 + 2^-10; its
  // values 64 and 127 (amax) keep their codes.
  std::vector<double> x(64, 0.0);
  x[0] = 127.0;
  x[5] = 10.5 + 1e-6;
  x[6] = 3.25;
  x[7] = -6.75;
  const double mid = 1.0 + std::ldexp(1.0, -11);
  x[32] = 127.0 * mid;
  x[40] = 64.0;
  const std::vector<double> y = probe.round(x);
  EXPECT_EQ(y[5], 11.0);
  EXPECT_EQ(y[6], 3.0);
  EXPECT_EQ(y[7], -7.0);
  std::vector<int64_t> codes, scales;
  for (const auto& d : probe.near()) {
    EXPECT_LT(d.margin, testing_support::ernie55::RefMath::kNoise);
    (std::string(d.what) == "a q8_1 code" ? codes : scales).push_back(d.index);
  }
  EXPECT_EQ(codes, std::vector<int64_t>({6}));    // x[5]: after block 0's scale (index 0)
  EXPECT_EQ(scales, std::vector<int64_t>({33}));  // block 1's scale
  const std::vector<double> turned = probe.round(x, {6, 33});
  EXPECT_EQ(turned[5], 10.0);
  EXPECT_EQ(turned[6], 3.0);
  // Block 1: d = 1 + 2^-11 exactly rounds to the even fp16 code 1; turned, to 1 + 2^-10.
  EXPECT_EQ(y[40], 64.0);
  EXPECT_EQ(y[32], 127.0);
  const double up = 1.0 + std::ldexp(1.0, -10);
  EXPECT_EQ(turned[40], 64.0 * up);
  EXPECT_EQ(turned[32], 127.0 * up);
}

// The wide forms' roundings in the reference: the MMQ grid keeps a block's scale in float
// (1 / (127 / amax), where the windows' grid reads it back through fp16) and rounds quants half
// away from zero; BF16 and fp16 values round to nearest, ties to even; each is a decision noted
// near its midpoint and turned to the other neighbouring code.
TEST(Ernie55ReferenceRounding, WideFormsRoundTheirOwnWay) {
  Q81Probe probe;
  // A block of amax 100: the MMQ scale 1 / float(1.27) in float, the windows' its fp16 value.
  std::vector<double> x(32, 0.0);
  x[0] = 100.0;
  x[1] = 63.5 / static_cast<double>(static_cast<float>(127.0 / 100.0));  // 63.5 quant steps: a tie
  x[2] = 20.0;
  const float inv = static_cast<float>(127.0 / 100.0);
  const double d = static_cast<float>(1.0 / static_cast<double>(inv));
  const std::vector<double> mmq = probe.round(x, {}, 1);
  EXPECT_EQ(mmq[0], d * 127);
  EXPECT_EQ(mmq[1], d * 64);  // half away from zero
  EXPECT_EQ(mmq[2], d * std::round(20.0 * inv));
  ASSERT_EQ(probe.near().size(), 1u);
  EXPECT_EQ(probe.near()[0].index, 1);
  EXPECT_EQ(probe.round(x, {1}, 1)[1], d * 63);
  const double dh = __half2float(__float2half_rn(100.0f / 127.0f));
  EXPECT_NE(dh, d);
  EXPECT_EQ(probe.round(x)[0], dh * 127);
  // BF16: 1 + 2^-8 lies midway between 1 and 1 + 2^-7 (ties to even: 1); -3 is exact.
  const double b = 1.0 + std::ldexp(1.0, -8);
  EXPECT_EQ(probe.round({b, -3.0}, {}, 2), std::vector<double>({1.0, -3.0}));
  ASSERT_EQ(probe.near().size(), 1u);
  EXPECT_EQ(probe.round({b, -3.0}, {0}, 2), std::vector<double>({1.0 + std::ldexp(1.0, -7), -3.0}));
  // fp16: -(1 + 2^-11) midway between -1 and -(1 + 2^-10) (ties to even: -1); 0.5 is exact.
  const double h = -(1.0 + std::ldexp(1.0, -11));
  EXPECT_EQ(probe.round({h, 0.5}, {}, 3), std::vector<double>({-1.0, 0.5}));
  ASSERT_EQ(probe.near().size(), 1u);
  EXPECT_EQ(probe.round({h, 0.5}, {0}, 3), std::vector<double>({-(1.0 + std::ldexp(1.0, -10)), 0.5}));
  // The CPU pool's Q8_0 grid: a block of amax 127 has the fp16 scale 1 and 127 / amax = 1; a
  // tie rounds to even (10.5 to 10, -11.5 to -12, where the MMQ grid rounds away: 11, -12), a
  // decision noted near and turned to the other code; 3.25 is clear. A block whose amax / 127
  // lies on an fp16 midpoint reads its codes back through the even code, turned the odd one.
  const double mid16 = 1.0 + std::ldexp(1.0, -11);
  std::vector<double> p(64, 0.0);
  p[0] = 127.0;
  p[1] = 10.5;
  p[2] = -11.5;
  p[3] = 3.25;
  p[32] = 127.0 * mid16;
  p[33] = 64.0 * mid16;
  const std::vector<double> pool = probe.round(p, {}, 4);
  EXPECT_EQ(pool[1], 10.0);
  EXPECT_EQ(pool[2], -12.0);
  EXPECT_EQ(pool[3], 3.0);
  EXPECT_EQ(pool[32], 127.0);
  EXPECT_EQ(pool[33], 64.0);
  EXPECT_EQ(probe.round(p, {}, 1)[1], 11.0);
  probe.round(p, {}, 4);
  std::vector<int64_t> near;
  for (const auto& d : probe.near()) near.push_back(d.index);
  EXPECT_EQ(near, std::vector<int64_t>({2, 3, 33}));  // block 0's scale is index 0, its codes 1 ..
  const std::vector<double> turned = probe.round(p, {2, 3, 33}, 4);
  EXPECT_EQ(turned[1], 11.0);
  EXPECT_EQ(turned[2], -11.0);
  EXPECT_EQ(turned[3], 3.0);
  EXPECT_EQ(turned[32], 127.0 * (1.0 + std::ldexp(1.0, -10)));
}

// The reference's fp8 cache cells: each value rounded to BF16 first, the block's scale the
// smallest power of two at least amax / 448 (at least 1e-4), E4M3 codes rounded to nearest with
// ties to even and saturating at 448, the rotary part in BF16; the bytes the platform's E4M3
// conversion makes of the same values read back to the same cells; and `fp8_apart` gives the
// least move of a value that reaches an engine's other cell.
class Fp8Probe : public testing_support::ernie55::RefMath {
 public:
  using RefMath::Fp8Apart;
  static std::vector<float> cells(const Vec& v) { return fp8_cells(v); }
  static std::vector<float> values(const std::vector<uint8_t>& b, size_t n) { return fp8_values(b.data(), n); }
  static Fp8Apart apart(const std::vector<float>& own, const std::vector<uint8_t>& b) { return fp8_apart(own, b.data()); }
  // The bytes of an engine row of v through the platform's conversion.
  static std::vector<uint8_t> bytes(const Vec& v) {
    const size_t n = v.size(), q = n - 64, B = static_cast<size_t>(fp8_block(n));
    std::vector<uint8_t> out(fp8_row_bytes(n), 0);
    for (size_t b = 0; b < q; b += B) {
      double amax = 0;
      for (size_t i = b; i < b + B; ++i) amax = std::max(amax, std::fabs(bf16_value(static_cast<float>(v[i]))));
      const float s = static_cast<float>(fp8_scale(amax));
      for (size_t i = b; i < b + B; ++i)
        out[i] = __nv_cvt_float_to_fp8(static_cast<float>(bf16_value(static_cast<float>(v[i]))) / s, __NV_SATFINITE,
                                       __NV_E4M3);
      std::memcpy(out.data() + q + 4 * (b / B), &s, 4);
    }
    for (size_t i = q; i < n; ++i) {
      const uint16_t h = __bfloat16_as_ushort(__float2bfloat16_rn(static_cast<float>(v[i])));
      std::memcpy(out.data() + q + 4 * (q / B) + 2 * (i - q), &h, 2);
    }
    return out;
  }
};

TEST(Ernie55ReferenceRounding, Fp8CellsAsTheCachesHoldThem) {
  Fp8Probe::Vec v(512, 0.0);
  struct Cell {
    size_t at;
    double x, cell;
  };
  // Block 0 (amax 448: scale 1): E4M3 ties to even (15.5 to 16, 14.5 to 14), a value above the
  // 14.5 midpoint but within half a BF16 step of it rounds to 14 through BF16; block 1 (amax 896:
  // scale 2); block 2 (amax 1e-6: the scale's floor 1e-4, so 2^-13, and a subnormal code);
  // the rotary part in BF16 (1 + 2^-8 ties to 1, 1 + 3 2^-8 to 1 + 2^-6).
  const Cell table[] = {{0, 448.0, 448.0},
                        {1, 15.5, 16.0},
                        {2, 14.5, 14.0},
                        {3, 14.51, 14.0},
                        {4, 14.54, 15.0},
                        {5, -3.3, -3.25},
                        {64, 896.0, 896.0},
                        {65, 31.0, 32.0},
                        {128, 1e-6, std::ldexp(4.0, -22)},
                        {448, 1.0 + std::ldexp(1.0, -8), 1.0},
                        {449, 1.0 + 3 * std::ldexp(1.0, -8), 1.0 + std::ldexp(1.0, -6)}};
  for (const Cell& c : table) v[c.at] = c.x;
  const std::vector<float> cells = Fp8Probe::cells(v);
  for (const Cell& c : table) EXPECT_EQ(cells[c.at], static_cast<float>(c.cell)) << c.x;
  // The platform's bytes of rows of many values (an HCA row, an MLA latent row) read back to the
  // reference's cells, value for value.
  for (size_t n : {size_t{512}, size_t{576}}) {
    Fp8Probe::Vec w(n);
    for (size_t i = 0; i < n; ++i) w[i] = std::sin(0.37 * static_cast<double>(i * i + 1)) * (1.0 + static_cast<double>(i % 7) * 40.0);
    w[3] = 500.0;  // saturates
    EXPECT_EQ(Fp8Probe::values(Fp8Probe::bytes(w), n), Fp8Probe::cells(w)) << n;
    const std::vector<float> own(w.begin(), w.end());
    const Fp8Probe::Fp8Apart same = Fp8Probe::apart(own, Fp8Probe::bytes(w));
    EXPECT_EQ(same.differ, 0u);
    EXPECT_EQ(same.base, 0.0);
  }
  // An engine cell one code away: 14.54 (BF16 14.5625, so 15) reaches 14 below the BF16 midpoint
  // 14.53125, 0.00875 away, relative to the row's root mean square (above 14.54) and to its
  // largest value 896; the row's other values keep theirs. (Within 1e-7: the value reaches the
  // midpoint through its float, a float step of 14.5 from the exact point.)
  std::vector<uint8_t> b = Fp8Probe::bytes(v);
  b[4] = __nv_cvt_float_to_fp8(14.0f, __NV_SATFINITE, __NV_E4M3);
  const std::vector<float> own(v.begin(), v.end());
  double ss = 0;
  for (float x : own) ss += double(x) * x;
  const double rms = std::sqrt(ss / 512);
  ASSERT_GT(rms, 14.54);
  const Fp8Probe::Fp8Apart one = Fp8Probe::apart(own, b);
  EXPECT_EQ(one.differ, 1u);
  EXPECT_NEAR(one.base, (double(own[4]) - 14.53125) / rms, 1e-7);
  EXPECT_NEAR(one.amax, (double(own[4]) - 14.53125) / 896.0, 1e-7);
  // A block scale of 2 where 448 keeps 1: the block's largest value reaches it past 448 (the
  // BF16 midpoint 449 rounds to even, 448), just over 1 away, relative to its own magnitude;
  // its values then compare at scale 2.
  b = Fp8Probe::bytes(v);
  const float two = 2.0f;
  std::memcpy(b.data() + 448, &two, 4);
  for (size_t i = 0; i < 64; ++i) b[i] = __nv_cvt_float_to_fp8(static_cast<float>(cells[i] / 2), __NV_SATFINITE, __NV_E4M3);
  const Fp8Probe::Fp8Apart scale = Fp8Probe::apart(own, b);
  EXPECT_GT(scale.base, 1.0 / 448.0);
  EXPECT_LT(scale.base, 1.01 / 448.0);
  EXPECT_EQ(scale.differ, 0u);  // this block's cells are values at scale 2 as well
}

// The follow search both references use (`follow_search`): six near decisions, nearest first by
// index; a reading lies 1 from the engine's, 0.6 with one of decisions 2 and 4 turned (not half:
// no one turn is kept) and 0 with both, so the singles are read, then the pairs in order up to
// (2, 4), which is kept. With one turn allowed no pair is read; with the trials spent on the
// singles none either.
class SearchProbe : public testing_support::ernie55::RefMath {
 public:
  struct Out {
    double apart;
    std::vector<int64_t> turns;
    int trials;
  };
  Out run(int max_turns, int max_trials) {
    const auto read = [&](const std::vector<int64_t>& t) {
      near_.clear();
      for (int64_t i = 0; i < 6; ++i) near_.push_back({i, "a q8_1 code", 1e-7 * static_cast<double>(i + 1), 0.01});
      const bool two = std::find(t.begin(), t.end(), 2) != t.end(), four = std::find(t.begin(), t.end(), 4) != t.end();
      return two && four ? 0.0 : two || four ? 0.6 : 1.0;
    };
    const auto done = [](double a) { return a == 0.0; };
    const auto better = [](double a, double best) { return a <= 0.5 * best; };
    const auto order = [](std::vector<Decision>& near, double) {
      std::stable_sort(near.begin(), near.end(), [](const Decision& a, const Decision& b) { return a.margin < b.margin; });
    };
    Out o{};
    std::vector<Decision> kept;
    o.apart = follow_search(read, done, better, order, max_turns, max_trials, o.turns, kept, o.trials);
    return o;
  }
};

TEST(Ernie55ReferenceRounding, FollowSearchTriesPairsWhereNoOneTurnIsKept) {
  SearchProbe probe;
  const SearchProbe::Out pairs = probe.run(2, 100);
  EXPECT_EQ(pairs.apart, 0.0);
  EXPECT_EQ(pairs.turns, std::vector<int64_t>({2, 4}));
  EXPECT_EQ(pairs.trials, 6 + 5 + 4 + 2);  // the singles; (0, 1..5), (1, 2..5), (2, 3), (2, 4)
  const SearchProbe::Out one = probe.run(1, 100);
  EXPECT_EQ(one.apart, 1.0);
  EXPECT_TRUE(one.turns.empty());
  EXPECT_EQ(one.trials, 6);
  const SearchProbe::Out short_of = probe.run(2, 6);
  EXPECT_EQ(short_of.apart, 1.0);
  EXPECT_EQ(short_of.trials, 6);
}

// The suite's cards (two, for the split) and its one-card model with fp8 caches, loaded once:
// every test that reads it starts its windows at position 0.
class Ernie55Forward : public Ernie55TwoCards {
 protected:
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
    Ernie55TwoCards::TearDownTestSuite();
  }
  // The shared model, loaded at first use (a test binary run by ctest runs one test).
  static ForwardRun* shared() {
    static bool tried = false;
    if (!tried) {
      tried = true;
      shared_ = start_forward(false).release();
    }
    return shared_;
  }
  // The prompt read as one chunk on the shared session and 3 greedy steps, drawn at first use
  // and held to the reference with fp8 caches (`chunk_then_windows`).
  static const Generated& chunked();
  static ForwardRun* shared_;
};

ForwardRun* Ernie55Forward::shared_ = nullptr;

// The window's refusals and codes, the prompt chunk's range, and the operations on the last
// window's rows: their ranges, the installed logit bias and the one-off bias of a redraw.
TEST_F(Ernie55Forward, WindowRefusalsAndRowOperations) {
  ASSERT_NE(shared(), nullptr);
  model::ModelSession& s = shared_->session();
  const std::vector<int32_t> ids = prompt_ids();
  const auto window = [&](const int32_t* tokens, int32_t count, int64_t position, int32_t* picks) {
    model::DecodeRequest w;
    w.tokens = tokens;
    w.count = count;
    w.position = position;
    w.picks = picks;
    return s.decode_window(w);
  };
  int32_t picks[8] = {};
  struct Refusal {
    int32_t count;
    int64_t position;
    int32_t token;
    int code;
    const char* message;
  };
  for (const Refusal& r : {Refusal{0, 0, 1, 2, "ernie55: decode_window n_tokens out of range"},
                           Refusal{9, 0, 1, 2, "ernie55: decode_window n_tokens out of range"},
                           Refusal{1, -1, 1, 3, "ernie55: context limit reached"},
                           Refusal{1, 4096, 1, 3, "ernie55: context limit reached"},
                           Refusal{2, 4095, 1, 3, "ernie55: context limit reached"},
                           Refusal{1, 0, 2048, 2, "ernie55: token id out of vocabulary range"},
                           Refusal{1, 0, -1, 2, "ernie55: token id out of vocabulary range"}}) {
    SCOPED_TRACE(testing::Message() << r.count << " at " << r.position);
    std::vector<int32_t> tokens(9, r.token);
    const model::Result got = window(tokens.data(), r.count, r.position, picks);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.message, r.message);
  }
  std::vector<float> logits(2048);
  // A window ending at the last position is accepted.
  ASSERT_EQ(window(ids.data(), 1, 4095, picks).code, 0);
  model::PrefillRequest bad;
  bad.ids = ids.data();
  bad.count = 2;
  bad.start = 4095;
  EXPECT_EQ(s.prefill_chunk(bad).code, 3);
  EXPECT_EQ(s.prefill_chunk(bad).message, "ernie55: prefill exceeds context");
  bad.count = 0;
  EXPECT_EQ(s.prefill_chunk(bad).code, 0);

  ASSERT_EQ(window(ids.data(), 3, 0, picks).code, 0);
  for (int32_t row : {-1, 3}) {
    EXPECT_EQ(s.copy_logits(row, logits.data()).message, "ernie55: copy_logits out of range");
    int32_t out = -1;
    EXPECT_EQ(s.resample_row(row, nullptr, &out).message, "ernie55: resample_row out of range");
  }
  std::vector<model::TokenLogprob> lp(2 * model::kLogprobPairs);
  EXPECT_EQ(s.row_logprobs(1, 2, picks + 1, 4, lp.data()).code, 0);
  EXPECT_EQ(s.row_logprobs(2, 2, picks + 1, 4, lp.data()).message, "ernie55: row_logprobs out of range");
  EXPECT_EQ(s.row_logprobs(0, 0, picks, 4, lp.data()).message, "ernie55: row_logprobs out of range");
  // The greedy pick of a row is its best logit and the log-probability's best alternative.
  for (int32_t row = 0; row < 3; ++row) {
    ASSERT_EQ(s.copy_logits(row, logits.data()).code, 0);
    EXPECT_EQ(picks[row], std::max_element(logits.begin(), logits.end()) - logits.begin()) << row;
  }
  EXPECT_EQ(lp[0].id, picks[1]);
  EXPECT_EQ(lp[1].id, picks[1]);
  EXPECT_EQ(lp[model::kLogprobPairs + 1].id, picks[2]);
  // A failed window leaves the last window's rows addressable.
  EXPECT_EQ(window(ids.data(), 9, 3, picks).code, 2);
  EXPECT_EQ(s.copy_logits(2, logits.data()).code, 0);

  // An installed bias steers the draws of later windows; a redraw's one-off bias only its own.
  std::vector<float> bias(2048, 0.0f), once(2048, 0.0f);
  bias[7] = 1000.0f;
  once[9] = 5000.0f;
  EXPECT_EQ(s.set_logit_bias(bias.data()).code, 0);
  ASSERT_EQ(window(ids.data() + 3, 2, 3, picks).code, 0);
  EXPECT_EQ(picks[0], 7);
  EXPECT_EQ(picks[1], 7);
  int32_t redraw = -1;
  ASSERT_EQ(s.resample_row(1, once.data(), &redraw).code, 0);
  EXPECT_EQ(redraw, 9);
  ASSERT_EQ(s.resample_row(1, nullptr, &redraw).code, 0);
  EXPECT_EQ(redraw, 7);
  ASSERT_EQ(window(ids.data() + 5, 1, 5, picks).code, 0);
  EXPECT_EQ(picks[0], 7);
  EXPECT_EQ(s.set_logit_bias(nullptr).code, 0);
  ASSERT_EQ(window(ids.data() + 5, 1, 5, picks).code, 0);
  ASSERT_EQ(s.copy_logits(0, logits.data()).code, 0);
  EXPECT_EQ(picks[0], std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The program's ids for the prompt: the "T " lines of `trevik generate` drawing `new_ids` ids
// with `extra` flags.
std::vector<int32_t> program_ids(const std::string& tokens, const std::string& dir,
                                 const std::vector<std::string>& extra, std::string& err, int new_ids = 3) {
  std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model", forward_pack(), "--tokens", tokens,
                                "--max-new", std::to_string(new_ids), "--max-context", "4096"};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = run_program(args, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  err = r.out + r.err;
  return printed_ids(r.out);
}

std::string prompt_text() {
  std::string tokens;
  for (int32_t t : prompt_ids()) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  return tokens;
}

// The serve loop with fp16 caches, the model split over two cards after the DSA layer (the
// same launches on each card, so the same bits as one card): a GEN request over the pipes
// (logprobs=2) prints `want`, then DONE, and each draw's log-probabilities (the pick's and the
// next likeliest id's) are those of the reference's logits `reference` of its window: within
// 2e-6 of their largest |value| (the windows' logits lie within 1e-6 of it, and a logit less the
// log of the sum of exponentials moves by at most twice what the logits do) and 1e-6 for the
// six printed decimals. Seen within 1.3e-7 of the largest; one routed expert's output x1.01 puts
// the draws 1.4e-3 off, one head's value rows x1.01 3.9e-3.
void serve_prints(const std::vector<int32_t>& want, const std::vector<std::vector<double>>& reference) {
  TempTree dir;
  const std::string tokens = prompt_text();
  PipeClient engine;
  setenv("TREVIK_HOST_GPUS", "5090,5090", 1);
  const bool started = engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", forward_pack(), "--max-context",
                                     "4096", "--eos-ids", "0", "--spec", "0", "--kv", "fp16", "--gpu", "0,1",
                                     "--gpu-mode", "split", "--diag-gpu-cut", "2"},
                                    dir.path("serve.err"));
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_TRUE(started);
  engine.read_through("READY", 180000);
  engine.send("GEN " + std::to_string(want.size()) + " logprobs=2 " + tokens + "\n");
  std::vector<int32_t> served;
  std::vector<std::string> printed;
  std::string line, done;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      done = line;
      break;
    }
  }
  EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done;
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  EXPECT_EQ(served, want) << slurp(dir.path("serve.err"));
  ASSERT_EQ(printed.size(), reference.size()) << done;
  double worst = 0;
  for (size_t k = 0; k < printed.size(); ++k) {
    SCOPED_TRACE("draw " + std::to_string(k));
    const double scale = largest_magnitude(reference[k]);
    worst = std::max(worst, expect_served_logprobs(printed[k], reference[k], want[k], 2e-6 * scale + 1e-6) / scale);
  }
  std::printf("ernie55 served log-probabilities: %zu draws within 2e-6 of the largest logit and 1e-6 of the "
              "reference's (worst %.2g of the largest)\n",
              printed.size(), worst);
  EXPECT_NE(slurp(dir.path("serve.err")).find("layer split: layers 0..1 on CUDA0, 2..2 with the head on CUDA1"),
            std::string::npos)
      << slurp(dir.path("serve.err"));
}

// `trevik generate` with the drafter drafting up to 3 tokens a window prints the greedy ids that
// the session's own windows draw after the same prompt read as one chunk: the windows verify
// every draft against the model's own greedy picks, so these are the plain windows' ids (a new
// process: its ids also show that the shared session read the prompt as a new one would; the
// program without the drafter, --spec 0, and the serve loop print them in the split case below).
// The drafter did draft: its blocks in the draft log (each with drafts, ids in the vocabulary,
// confidences probabilities) and in its statistics line. (A part of the case below, which reads
// the chunk on the shared session; the program's ids need no other start.)
void programs_print_the_windows_ids(const std::vector<int32_t>& want) {
  ASSERT_EQ(want.size(), 3u);
  TempTree dir;
  const std::string tokens = prompt_text();
  std::string err;
  SCOPED_TRACE("drafting keeps the ids");
  EXPECT_EQ(program_ids(tokens, dir.path(""), {"--spec", "4", "--draft-log", dir.path("drafts.txt")}, err), want)
      << err;
  const size_t stats = err.find("trevik ernie55: dspark stats: ");
  ASSERT_NE(stats, std::string::npos) << err;
  EXPECT_GT(std::atol(err.c_str() + stats + 30), 0) << err;
  std::istringstream drafts(slurp(dir.path("drafts.txt")));
  int blocks = 0;
  std::string line;
  while (std::getline(drafts, line)) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string tag, draft;
    long position = -1, last = -1;
    fields >> tag >> position >> last;
    EXPECT_EQ(tag, "D");
    int n = 0;
    while (fields >> draft) {
      int id = -1;
      float p = -1;
      ASSERT_EQ(std::sscanf(draft.c_str(), "%d/%f", &id, &p), 2);
      EXPECT_TRUE(id >= 0 && id < 2048 && p >= 0.0f && p <= 1.0f);
      ++n;
    }
    EXPECT_GE(n, 1);
    ++blocks;
  }
  EXPECT_GE(blocks, 1);
}

// A prompt chunk and windows after it, in step with the reference: the engine reads `prompt`
// but its last token as one chunk from position `start` (the reference has read the positions
// before it), held to the reference read in `form` (`follow_chunk`), then the last token and
// `steps` - 1 greedy picks in one-token windows, each at the windows' bound with its best two
// ten times that apart and its id the reference's (`follow_windows`). The windows' ids and
// logits.
Generated chunk_then_windows(models::ernie55::ErnieSession& s, testing_support::ernie55::ForwardRef& ref,
                             const std::vector<int32_t>& prompt, int64_t start, RefForm form, int steps) {
  Generated g;
  const std::vector<int32_t> chunk(prompt.begin(), prompt.end() - 1);
  model::PrefillRequest pr;
  pr.ids = chunk.data();
  pr.count = static_cast<int32_t>(chunk.size());
  pr.start = start;
  std::vector<std::vector<float>> queries;
  s.capture_queries(&queries);
  const model::Result r = s.prefill_chunk(pr);
  s.capture_queries(nullptr);
  EXPECT_EQ(r.code, 0) << r.message;
  if (r.code != 0) return g;
  follow_chunk(s, ref, chunk, start, form, queries);
  follow_windows(s, ref, prompt.back(), start + static_cast<int64_t>(chunk.size()), steps, g.ids, g.logits,
                 &g.reference);
  return g;
}

const Generated& Ernie55Forward::chunked() {
  static const Generated g = [] {
    auto* session = dynamic_cast<models::ernie55::ErnieSession*>(&shared_->session());
    testing_support::ernie55::ForwardRef ref;
    std::string error;
    EXPECT_TRUE(session != nullptr && ref.open(forward_pack(), error)) << error;
    if (session == nullptr || !error.empty()) return Generated{};
    ref.cache_fp8(true);
    const Generated out = chunk_then_windows(*session, ref, prompt_ids(), 0, RefForm::wide_mmq, 3);
    std::printf("ernie55 fp8 chunk and windows: %zu fp8 cells taken the engine's way\n", ref.cells_taken());
    return out;
  }();
  return g;
}

// The prompt read on one card with fp16 caches as one chunk through the prompt workspace, held
// to the reference row by row and its windows at the windows' bound (`chunk_then_windows`).
// Then the model split over two cards after the DSA layer: the rows cross the cut and every
// layer runs the same launches as on one card, so the logits are equal bit for bit, and
// `trevik generate` and `trevik --serve` split so print the same ids.
// A new session has no window's rows to address.
TEST_F(Ernie55Forward, TwoCardsSplitGiveTheOneCardLogits) {
  Generated one, two;
  {
    auto run = start_forward(true);
    ASSERT_NE(run, nullptr);
    std::vector<float> logits(2048);
    EXPECT_EQ(run->session().copy_logits(0, logits.data()).message, "ernie55: copy_logits out of range");
    // The 9-row chunk through the prompt workspace (its routed experts in MMQ launches), held
    // to the reference read the same way, then the windows (`chunk_then_windows`).
    auto* session = dynamic_cast<models::ernie55::ErnieSession*>(&run->session());
    ASSERT_NE(session, nullptr);
    testing_support::ernie55::ForwardRef ref;
    std::string error;
    ASSERT_TRUE(ref.open(forward_pack(), error)) << error;
    testing::internal::CaptureStderr();
    one = chunk_then_windows(*session, ref, prompt_ids(), 0, RefForm::wide_mmq, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("trevik ernie55: prompt MMQ (R="), std::string::npos) << log;
  }
  {
    auto run = start_forward(true, true);
    ASSERT_NE(run, nullptr);
    two = generate(run->session(), prompt_ids(), false, 2);
  }
  ASSERT_EQ(one.ids.size(), 2u);
  EXPECT_EQ(one.ids, two.ids);
  ASSERT_EQ(two.logits.size(), 2u);
  for (size_t k = 0; k < 2; ++k) EXPECT_EQ(one.logits[k], two.logits[k]) << "step " << k;
  // `trevik generate` with fp16 caches, split the same way, prints those ids first: the ids the
  // reference holds above.
  TempTree dir;
  std::string err;
  setenv("TREVIK_HOST_GPUS", "5090,5090", 1);
  const std::vector<int32_t> printed =
      program_ids(prompt_text(), dir.path(""),
                  {"--spec", "0", "--kv", "fp16", "--gpu", "0,1", "--gpu-mode", "split", "--diag-gpu-cut", "2"}, err, 2);
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(printed.size(), 2u) << err;
  EXPECT_EQ(printed, one.ids) << err;
  EXPECT_NE(err.find("layer split: layers 0..1 on CUDA0, 2..2 with the head on CUDA1"), std::string::npos) << err;
  // And the serve loop split so prints them.
  serve_prints(one.ids, one.reference);
}

// One-token fp16 decode windows in step with the reference forward in tests/support/ernie55,
// which rounds where these windows round by design (the head's Q8_0 form, the q8_1 inputs of the
// products, the 16-bit cache rows) and computes the rest in double. After each window the
// reference takes the cache rows the window stored (HCA window and block rows, MLA latent rows)
// in place of its own, each checked against its own first: so every step is the same
// computation over the same past on both sides.
//
// Why the free-running comparison cannot be tight: the engine forms a value in float, the
// reference in double, and where a value lies next to a q8_1 or fp16 rounding point they may
// round to opposite sides; the routed MXFP4 experts multiply such a change about tenfold and
// every later position reads the moved cache row (a step with one such flip was seen to differ
// by 1.8% to 4.5% of the logits). So the reference treats each rounding as a decision between
// two neighbouring codes: a cache row that the step itself reads back (an MLA latent row, a
// closing block's row) is the engine's where the two differ only by fp16 roundings next to a
// rounding point, and where the engine's rows or logits still differ the step is read again
// with the nearest q8_1 decisions (within 2e-5 of a midpoint) turned the other way, a few at
// most (seen: two block scales, within 3e-7 of their midpoints, at one of these 8 steps; the
// rows of 2 others taken the engine's way). What remains is float sums' order: every step
// agrees within 1e-6 of its largest |logit| (seen 1.1e-7 to 1.4e-7; float sums over a few
// hundred terms and three layers), its cache rows within fp16 rounding (gap at most 1), and
// each generated step's best two logits stand more than ten times the bound apart, so its id is
// the reference's.
//
// Before those windows, on the shared session (fp8 caches), a prompt read as one 9-row chunk
// held to the reference with the session's fp8 cells (`chunked`, and the case's last part) and
// the same chunk (the wide forms: MMQ and cuBLAS
// products, the separate norms and rotations, the compressor's whole blocks, the routed experts
// in grouped MMQ launches through the prompt workspace) against the same prompt read through
// 4-token decode windows (the fused up-to-8-row forms, the q8x products), then 3 steps that
// read the same tokens in both. The two forms round differently (the wide form rounds the
// compressor's and the indexer's inputs to BF16, 2^-8 relative, and quantizes activations in
// other blocks and layouts), and on the conditioned pack these three layers differ by up to
// 5.2% of the step's largest |logit| (an 8-bit code of a row that rounds the other way moves its
// product's outputs by up to 1/127 of the block's largest value, and the head's gain carries a
// row's difference to the logits about fivefold); the bound is 8%. Where the best logit leads by
// more than twice the bound, both pick the same id. (This bound is the two forms' own difference
// by design, not the reference's: the chunk's side is held to the reference at 1e-6 below.)
// First, the drafting `trevik generate` prints the chunk's ids (above). (One case for all of
// these, so that the model is started and the chunk read once.)
//
// After the fp16 windows, a 9-row chunk through the decode path's 128-row pieces, held to the
// reference read in that chunk's own form, and two windows after it at the windows' bound
// (`chunk_then_windows`; the prompt workspace's path is held so in the split case above).
TEST_F(Ernie55Forward, GreedyIdsMatchTheProgramsTheReferenceForwardAndTheSerialWindows) {
  ASSERT_NE(shared(), nullptr);
  {
    SCOPED_TRACE("the drafting generate prints the windows' ids");
    programs_print_the_windows_ids(chunked().ids);
  }
  {
    SCOPED_TRACE("the prompt chunk and serial windows agree");
    model::ModelSession& s = shared_->session();
    const Generated& chunked = Ernie55Forward::chunked();
    ASSERT_EQ(chunked.ids.size(), 3u);
    const Generated serial = generate(s, prompt_ids(), true, 3, &chunked.ids);
    ASSERT_EQ(serial.ids.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      const double scale = row_scale(chunked.logits[k]);
      ASSERT_GT(scale, 0.5) << "step " << k;
      double diff = 0;
      for (size_t i = 0; i < 2048; ++i) {
        ASSERT_TRUE(std::isfinite(chunked.logits[k][i]) && std::isfinite(serial.logits[k][i]));
        diff = std::max(diff, std::fabs(double(chunked.logits[k][i]) - serial.logits[k][i]));
      }
      const double tolerance = 0.08 * scale;
      EXPECT_LE(diff, tolerance) << "step " << k;
      if (top_gap(chunked.logits[k]) > 2 * tolerance) {
        EXPECT_EQ(chunked.ids[k], serial.ids[k]) << "step " << k;
      }
    }
  }
  std::string error;
  {
    auto run = start_forward(true);
    ASSERT_NE(run, nullptr);
    auto* session = dynamic_cast<models::ernie55::ErnieSession*>(&run->session());
    ASSERT_NE(session, nullptr);
    testing_support::ernie55::ForwardRef ref;
    ASSERT_TRUE(ref.open(forward_pack(), error)) << error;
    std::vector<int32_t> tokens = prompt_ids();
    tokens.resize(5);
    const size_t prompt = tokens.size(), steps = prompt + 3;
    std::vector<float> logits(2048);
    for (size_t p = 0; p < steps; ++p) {
      SCOPED_TRACE(testing::Message() << "position " << p);
      int32_t last = -1;
      model::DecodeRequest w;
      w.tokens = &tokens[p];
      w.count = 1;
      w.position = static_cast<int64_t>(p);
      w.last_pick = &last;
      w.logits = logits.data();
      ASSERT_EQ(s_code(session->decode_window(w)), 0);
      // The rows this window stored, offered to the reference's step and then taken into it.
      const PositionRows rows = offer_position(*session, ref, static_cast<int64_t>(p));
      double bound = 0;
      const std::vector<double> want = window_step(ref, tokens[p], logits, rows, bound);
      ASSERT_EQ(want.size(), 2048u);
      if (p + 1 < prompt) continue;
      tokens.push_back(generated_pick(want, bound, last));
    }
    // Then a 9-row chunk read through the decode path's 128-row pieces (the prompt's MMQ
    // staging off: the wide products, the routed experts as the windows read them), held to
    // the reference read the same way, and 2 windows after it (see `chunk_then_windows`).
    session->set_prompt_mmq(false);
    std::vector<int32_t> more;
    for (int i = 0; i < 10; ++i) more.push_back((i * 389 + 7) % 2048);
    testing::internal::CaptureStderr();
    const Generated wide = chunk_then_windows(*session, ref, more, static_cast<int64_t>(steps), RefForm::wide, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("prompt MMQ (R="), std::string::npos) << log;
    EXPECT_EQ(wide.ids.size(), 2u);
  }
  // The prompt read as one chunk on the shared session with fp8 caches and 3 steps after it,
  // against the reference read in the chunk's own form with the session's fp8 cells
  // (`chunked`: `chunk_then_windows` held its rows and windows, the engine's cells taken where
  // this pass's values lie within `kNoise` of rounding to them, and the chunk's own rows' fp16
  // roundings in the wide attention followed as decisions): each step within the windows' bound,
  // 1e-6 of the largest |logit| (float sums, as with fp16 caches; seen 1.1e-7 to 1.3e-7, the
  // chunk's rows within their cells, worst 1.9e-5 of a row's largest value, 4 near decisions
  // turned, 6 fp8 cells taken), its best two ten times that apart, its id the reference's.
  // Planted in the reference, one HCA head's value rows x1.01 parts all 9 chunk rows (0.66% to
  // 2.7% of their largest value) and the windows by 3.6% to 4.7%; the first MoE layer's first
  // pick's output x1.01 all 9 rows (0.61% to 0.89%) and the windows by 2.2% to 2.4%.
  const Generated& got = chunked();
  ASSERT_EQ(got.logits.size(), 3u);
  ASSERT_EQ(got.reference.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(testing::Message() << "step " << k);
    const std::vector<double>& want = got.reference[k];
    ASSERT_EQ(want.size(), got.logits[k].size());
    double scale = 0, diff = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      diff = std::max(diff, std::fabs(want[i] - got.logits[k][i]));
    }
    ASSERT_GT(scale, 0.5);
    const double bound = 1e-6 * scale;
    EXPECT_LE(diff, bound);
    std::vector<double> top = want;
    std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<double>());
    EXPECT_GT(top[0] - top[1], 10 * bound);
    EXPECT_EQ(got.ids[k], std::max_element(want.begin(), want.end()) - want.begin());
  }
}



// The prompt read on a session with fp8 caches through serial decode windows of 4 tokens (the
// windows' rows read one another's rows before their rounding to cells, `window_from`), then 2
// generated one-token windows: every row in step with the reference with the session's fp8
// cells taken (`window_step`), within 1e-6 of its largest |logit| (float sums, as with fp16
// caches; seen 1.1e-7 to 1.8e-7), its best two logits more than ten times the bound apart, each
// generated id the reference's. Two of these rows follow the engine through a chain of near
// decisions (`follow_search`): at position 4 a code of the last layer's head-mixed attention
// row (x 127 / amax = 122.50001) and then the routed experts' latent block whose float scale
// lies on an fp16 midpoint; neither alone brings the logits nearer (1.4% and 1.1% of the
// largest logit apart), both with the layer-0 block scale hold them at 1.8e-7 (3 turns); at
// position 10, 2 turns. Planted in the reference, the first MoE layer's first pick's output
// x1.01 parts all 12 rows (2.0% to 3.3% of the largest logit); the first layer's first HCA
// head's value rows x1.01 all 12 (3.3% to 5.6%).
TEST(Ernie55SerialWindows, Fp8WindowsOfFourRowsHoldTheReferenceRowByRow) {
  auto run = start_forward(false);
  ASSERT_NE(run, nullptr);
  auto* session = dynamic_cast<models::ernie55::ErnieSession*>(&run->session());
  ASSERT_NE(session, nullptr);
  testing_support::ernie55::ForwardRef ref;
  std::string error;
  ASSERT_TRUE(ref.open(forward_pack(), error)) << error;
  ref.cache_fp8(true);
  std::vector<int32_t> tokens = prompt_ids();
  const int64_t n = static_cast<int64_t>(tokens.size()), steps = 2;
  std::vector<float> logits(2048);
  double worst = 0;
  for (int64_t i = 0; i < n + steps;) {
    const int64_t count = i < n ? std::min<int64_t>(4, n - i) : 1;
    int32_t last = -1;
    std::vector<int32_t> picks(static_cast<size_t>(count), -1);
    model::DecodeRequest w;
    w.tokens = &tokens[static_cast<size_t>(i)];
    w.count = static_cast<int32_t>(count);
    w.position = i;
    w.last_pick = &last;
    w.picks = picks.data();
    w.logits = logits.data();
    ASSERT_EQ(s_code(session->decode_window(w)), 0);
    ref.window_from(i);
    for (int64_t r = 0; r < count; ++r) {
      const int64_t p = i + r;
      SCOPED_TRACE(testing::Message() << "position " << p);
      ASSERT_EQ(s_code(session->copy_logits(static_cast<int32_t>(r), logits.data())), 0);
      const PositionRows rows = offer_position(*session, ref, p);
      double bound = 0;
      const std::vector<double> want = window_step(ref, tokens[static_cast<size_t>(p)], logits, rows, bound);
      ASSERT_EQ(want.size(), 2048u);
      double scale = 0, diff = 0;
      for (size_t k = 0; k < want.size(); ++k) {
        scale = std::max(scale, std::fabs(want[k]));
        diff = std::max(diff, std::fabs(want[k] - logits[k]));
      }
      worst = std::max(worst, diff / scale);
      // The best two ten times the bound apart, the row's pick the reference's.
      const int32_t best = generated_pick(want, bound, picks[static_cast<size_t>(r)]);
      if (p + 1 >= n) tokens.push_back(best);
    }
    i += count;
  }
  ref.window_from(-1);
  std::printf("ernie55 fp8 serial windows: %lld rows within %.2g of the largest logit (bound 1e-6), %zu fp8 cells "
              "taken the engine's way\n",
              static_cast<long long>(n + steps), worst, ref.cells_taken());
}

}  // namespace
}  // namespace trevik::test
