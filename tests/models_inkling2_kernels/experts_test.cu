// The NVFP4 and MXFP8 routed-expert products against the CPU block decoders, each instance of
// the table on a few pairs through the test entries, the finish (fused and separate) bit-exact
// against a CPU sum, the tier table and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_job.h"
#include "models/inkling2/kernels/experts.h"
#include "support.h"

namespace trevik::models::inkling2::test {
namespace {

constexpr int kH = 2304, kF = 1152;

int pair_pos(int c) {
  const int i = c % 16;
  return c - i + (i < 8 ? 2 * i : 2 * (i - 8) + 1);
}
uint16_t to16(float v, bool bf16) {
  if (!bf16) return hostcuda::float_to_half(v);
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return static_cast<uint16_t>((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}
float from16(uint16_t b, bool bf16) {
  if (!bf16) return hostcuda::half_to_float(b);
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Random expert blobs of one type, their decoded matrices, and the layout.
struct Experts {
  int type;
  kernels::NativeExpertLayout layout;
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<Dev<uint8_t>> dev;
  std::vector<std::vector<float>> gate, up, down;  // decoded rows
  float gs = 1, us = 1, ds = 1;
  Experts(int t, int n, uint32_t seed) : type(t) {
    kernels::native_expert_layout(layout, t, t, kH, kF, 0.0f);
    layout.gate_softcap = 12.0f;
    layout.up_softcap = 9.0f;
    std::mt19937 g(seed);
    for (int e = 0; e < n; ++e) {
      std::vector<uint8_t> b(layout.blob_bytes);
      const auto* f = kernels::cpu::block_format(t);
      const int bb = static_cast<int>(f->bytes_per_block), bv = static_cast<int>(f->values_per_block);
      for (size_t at = 0; at + bb <= b.size() - (t == 40 ? 16 : 0); at += bb) {
        for (int i = 0; i < bb; ++i) b[at + i] = static_cast<uint8_t>(g());
        if (t == 40)
          for (int s = 0; s < 4; ++s)
            b[at + s] = static_cast<uint8_t>(0x20 + g() % 16);  // scales 2^-3 to 2^-2
        else
          for (int s = 0; s < 4; ++s) b[at + s] = static_cast<uint8_t>(120 + g() % 4);  // 2^-7 to 2^-4
        if (t == 46)
          for (int i = 4; i < bb; ++i)
            if ((b[at + i] & 0x7f) == 0x7f) b[at + i] = 0x38;
      }
      (void)bv;
      if (t == 40) {
        gs = 0.5f, us = 0.25f, ds = 2.0f;
        std::memcpy(&b[b.size() - 16], &gs, 4);
        std::memcpy(&b[b.size() - 12], &us, 4);
        std::memcpy(&b[b.size() - 8], &ds, 4);
      }
      std::vector<float> G(kF * kH), U(kF * kH), D(kH * kF);
      for (int r = 0; r < kF; ++r) {
        f->to_float(&b[r * layout.gate_row_bytes], &G[r * kH], kH);
        f->to_float(&b[layout.up_offset + r * layout.up_row_bytes], &U[r * kH], kH);
      }
      for (int r = 0; r < kH; ++r)
        f->to_float(&b[layout.down_offset + r * layout.down_row_bytes], &D[r * kF], kF);
      gate.push_back(std::move(G));
      up.push_back(std::move(U));
      down.push_back(std::move(D));
      dev.emplace_back(b);
      blobs.push_back(std::move(b));
    }
  }
};

// A step of `rows` rows with k choices each; choice (r, j) goes to expert (r + j) mod n.
struct Step {
  int rows, k, pairs, n;
  std::vector<int> expert;  // per pair
  std::vector<int32_t> group_start, pair_of, row_of;
  std::vector<uint64_t> words;
  Dev<uint64_t> dwords;
  Dev<int32_t> dstart, dcount, dpair, drow;
  kernels::xt::Plan plan;
  Step(int rows_, int k_, const Experts& ex)
      : rows(rows_), k(k_), pairs(rows_ * k_), n(static_cast<int>(ex.blobs.size())) {
    std::map<int, std::vector<int>> by;
    for (int p = 0; p < pairs; ++p) {
      expert.push_back((p / k + p % k) % n);
      by[expert.back()].push_back(p);
    }
    for (auto& [e, ps] : by) {
      words.push_back(reinterpret_cast<uint64_t>(ex.dev[e].get()));
      group_start.push_back(static_cast<int32_t>(pair_of.size()));
      for (int p : ps) {
        pair_of.push_back(p);
        row_of.push_back(p / k);
      }
    }
    const int G = static_cast<int>(words.size());
    group_start.push_back(pairs);
    group_start.push_back(pairs);
    dwords = Dev<uint64_t>(words);
    dstart = Dev<int32_t>(group_start);
    dcount = Dev<int32_t>(std::vector<int32_t>{G});
    dpair = Dev<int32_t>(pair_of);
    drow = Dev<int32_t>(row_of);
    plan.group_weights = dwords.get();
    plan.group_start = dstart.get();
    plan.n_groups = dcount.get();
    plan.pair_of = dpair.get();
    plan.row_of = drow.get();
  }
};

// How far an f32 dot product of n terms may lie from the exact one: (n + 2) 2^-24 of the sum of
// the terms' magnitudes.
double dot_bound(int n, double abs_sum) {
  return (n + 2) * std::ldexp(1.0, -24) * abs_sum;
}

void run_instance(int type, int tier, int rows, int k, int nexperts) {
  SCOPED_TRACE(testing::Message() << "type " << type << " tier " << tier << " rows " << rows << " k " << k);
  static std::map<int, std::unique_ptr<Experts>> cache;
  auto& ex = cache[type];
  if (!ex) ex = std::make_unique<Experts>(type, 2, 100 + type);
  const bool bf16 = type == 46;
  Step st(rows, k, *ex);
  (void)nexperts;
  // Inputs: token rows in the pair-interleaved 16-bit order.
  const auto x = random_floats(rows * kH, 7, -1.5f, 1.5f);
  std::vector<uint16_t> in16(rows * kH);
  std::vector<float> xq(rows * kH);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kH; ++c) {
      const uint16_t b = to16(x[r * kH + c], bf16);
      in16[r * kH + pair_pos(c)] = b;
      xq[r * kH + c] = from16(b, bf16);
    }
  Dev<uint16_t> din(in16), act(st.pairs * kF);
  Dev<float> out(st.pairs * kH), y(rows * kH), y2(rows * kH);
  Dev<uint32_t> extra(kH);
  ExpertsCall call;
  call.layout = ex->layout;
  call.plan = st.plan;
  call.pairs = st.pairs;
  call.experts = 2;
  call.in = din.get();
  call.act = act.get();
  call.extra = extra.get();
  experts_gate_up_tier(call, tier, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got_act = act.download();
  kernels::cpu::GateActivation ga{0.0f, ex->layout.gate_softcap, ex->layout.up_softcap, 0};
  // Gate/up: per planned position against the decoded rows.
  for (int pos = 0; pos < st.pairs; ++pos) {
    const int p = st.pair_of[pos], r = st.row_of[pos], e = st.expert[p];
    const float* xr = &xq[r * kH];
    for (int i = 0; i < kF; i += 7) {  // every 7th column keeps the reference cheap
      double g = 0, u = 0, ag = 0, au = 0;
      for (int c = 0; c < kH; ++c) {
        g += static_cast<double>(ex->gate[e][i * kH + c]) * xr[c];
        u += static_cast<double>(ex->up[e][i * kH + c]) * xr[c];
        ag += std::fabs(static_cast<double>(ex->gate[e][i * kH + c]) * xr[c]);
        au += std::fabs(static_cast<double>(ex->up[e][i * kH + c]) * xr[c]);
      }
      g *= ex->gs;
      u *= ex->us;
      const double eg = dot_bound(kH, ag) * ex->gs, eu = dot_bound(kH, au) * ex->us;
      // The activation's spread over the dots' error box, then one 16-bit unit of the result.
      const float a0 = kernels::cpu::gate_activation(static_cast<float>(g), static_cast<float>(u), ga);
      double spread = 0;
      for (double dg : {-eg, eg})
        for (double du : {-eu, eu})
          spread = std::max<double>(spread,
                                    std::fabs(kernels::cpu::gate_activation(static_cast<float>(g + dg),
                                                                            static_cast<float>(u + du), ga) -
                                              a0));
      const double unit = std::fabs(a0) * (bf16 ? 1.0 / 256 : 1.0 / 2048) + 1e-30;
      const double got = from16(got_act[pos * kF + i], bf16);
      ASSERT_LE(std::fabs(got - a0), spread + unit + 4 * std::ldexp(1.0, -24) * std::fabs(a0) + 1e-7)
          << "position " << pos << " column " << i;
    }
  }
  // Down, then the finish fused and separate: the same bits, and those of a CPU sum.
  const auto weights = random_floats(st.pairs, 9, 0.0f, 1.0f);
  Dev<float> dw(weights);
  CombineDesc d;
  d.expert_out = out.get();
  d.weights = dw.get();
  d.k = k;
  d.y = y.get();
  experts_down_tier(call, d, rows, tier, true, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got_out = out.download();
  for (int pos = 0; pos < st.pairs; ++pos) {
    const int p = st.pair_of[pos], e = st.expert[p];
    for (int i = 0; i < kH; i += 11) {
      double s = 0, as = 0;
      for (int c = 0; c < kF; ++c) {
        const double t = static_cast<double>(ex->down[e][i * kF + c]) * from16(got_act[pos * kF + c], bf16);
        s += t;
        as += std::fabs(t);
      }
      ASSERT_LE(std::fabs(got_out[p * kH + i] - s * ex->ds), dot_bound(kF, as) * ex->ds + 1e-30)
          << p << " " << i;
    }
  }
  std::vector<float> want(rows * kH);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kH; ++c) {
      float a = 0;
      for (int j = 0; j < k; ++j) a = std::fma(weights[r * k + j], got_out[(r * k + j) * kH + c], a);
      want[r * kH + c] = a;
    }
  EXPECT_EQ(y.download(), want);
  EXPECT_EQ(extra.download(), std::vector<uint32_t>(kH, 0));  // the counters are ready again
  d.y = y2.get();
  call.experts_finish(d, rows, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(y2.download(), want);
}

TEST(Experts, EveryInstanceMatchesTheBlockDecoders) {
  for (int type : {40, 46})
    for (int tier = 0; tier < 4; ++tier) run_instance(type, tier, tier % 2 ? 3 : 2, 2, 2);
}

TEST(Experts, TierTableAndRefusals) {
  const std::vector<std::pair<int, int>> tiers = {{1, 0},   {23, 0},   {24, 1},  {127, 1},
                                                  {128, 2}, {1023, 2}, {1024, 3}};
  for (auto [p, t] : tiers) EXPECT_EQ(experts_tier(p), t) << p;
  struct Row {
    int type;
    bool gu;
    int tier, rows, cols, stages, threads, smem;
  };
  const std::vector<Row> table = {
      {40, true, 0, 8, 64, 3, 128, 20352},   {40, false, 0, 8, 64, 3, 128, 20352},
      {40, true, 1, 8, 64, 8, 128, 54272},   {40, false, 1, 8, 64, 3, 128, 20352},
      {40, true, 2, 16, 128, 2, 256, 27136}, {40, true, 3, 32, 128, 2, 256, 35840},
      {46, true, 0, 8, 64, 3, 128, 32640},   {46, true, 1, 8, 128, 3, 256, 58752},
      {46, false, 1, 8, 128, 3, 256, 58752}, {46, true, 2, 16, 128, 2, 256, 43520},
      {46, true, 3, 32, 64, 2, 128, 34816}};
  for (const Row& r : table) {
    const ExpertsInstance in = experts_instance(r.type, r.gu, r.tier);
    EXPECT_EQ(in.rows, r.rows);
    EXPECT_EQ(in.columns, r.cols);
    EXPECT_EQ(in.stages, r.stages);
    EXPECT_EQ(in.threads, r.threads);
    EXPECT_EQ(in.smem, r.smem) << r.type << " " << r.tier;
  }
  EXPECT_EQ(experts_half_bytes(3, 1152), 6912);
  EXPECT_EQ(experts_hidden(), 2304);
  ExpertsCall c;
  kernels::native_expert_layout(c.layout, 40, 40, kH, kF, 0.0f);
  c.pairs = 4;
  c.experts = 128;
  CombineDesc d;
  d.k = 2;
  auto shape = [&](const char* op) {
    return std::string("inkling2 ") + op + ": the experts' formats or shape";
  };
  c.pairs = 2561;
  expect_error([&] { c.experts_gate_up(nullptr); }, shape("experts_gate_up").c_str());
  c.pairs = 4;
  c.experts = 257;
  expect_error([&] { c.experts_gate_up(nullptr); }, shape("experts_gate_up").c_str());
  c.experts = 128;
  kernels::native_expert_layout(c.layout, 40, 46, kH, kF, 0.0f);
  expect_error([&] { c.experts_down(d, 2, nullptr); }, shape("experts_down").c_str());
  kernels::native_expert_layout(c.layout, 46, 46, kH, kF, 0.0f);
  expect_error([&] { c.experts_down(d, 3, nullptr); }, "inkling2 experts_down: rows");
  expect_error([&] { c.experts_finish(d, 3, nullptr); }, "inkling2 experts_finish: rows");
  c.pairs = 321 * 2;
  expect_error([&] { c.experts_finish(d, 321, nullptr); }, "inkling2 experts_finish: rows");
}

// The many-row finish by blocks: one row, and rows split over the segment count.
TEST(Experts, ManyRowFinish) {
  for (auto [rows, blocks] : std::vector<std::pair<int, int>>{{1, 0}, {5, 2}, {130, 0}}) {
    const int k = 1;
    const auto eo = random_floats(rows * k * kH, 3, -1, 1), w = random_floats(rows * k, 4, 0, 1);
    const auto u0 = random_floats(rows * kH, 5, -1, 1);
    Dev<float> deo(eo), dw(w), y(rows * kH), u(u0);
    ExpertsCall c;
    kernels::native_expert_layout(c.layout, 40, 40, kH, kF, 0.0f);
    c.pairs = rows * k;
    c.experts = 8;
    CombineDesc d;
    d.expert_out = deo.get();
    d.weights = dw.get();
    d.k = k;
    d.y = y.get();
    d.u = u.get();
    d.segs.count = blocks;
    c.experts_finish(d, rows, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto gy = y.download(), gu = u.download();
    for (int r = 0; r < rows; ++r)
      for (int col = 0; col < kH; ++col) {
        const float a = std::fma(w[r], eo[r * kH + col], 0.0f);
        ASSERT_EQ(gy[r * kH + col], a);
        ASSERT_EQ(gu[r * kH + col], u0[r * kH + col] + a);
      }
  }
}

}  // namespace
}  // namespace trevik::models::inkling2::test
