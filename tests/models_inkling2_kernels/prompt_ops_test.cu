// The prompt path's row kernels: the Q8-plane quantisers bit for bit against a model of their
// arithmetic, the split-TF32 controllers against float64, and the expert-row kernels exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "models/inkling2/kernels/prompt.h"
#include "support.h"

namespace trevik::models::inkling2::test::prompt_ops {
namespace {

constexpr int kHid = 2304;

// The quantiser: d = 127 / amax, codes rounded to nearest even, scale amax x (1 / 127).
void quantise_block(const float* y, int8_t* codes, float& scale) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(y[i]));
  const float d = amax > 0.0f ? 127.0f / amax : 0.0f;
  for (int i = 0; i < 32; ++i) codes[i] = static_cast<int8_t>(std::nearbyint(y[i] * d));
  scale = amax * (1.0f / 127.0f);
}

// Q8 planes of float rows y [rows][K] as the kernels lay them out.
std::vector<int8_t> planes_of(const std::vector<float>& y, int rows, int K, uint8_t fill) {
  const int64_t P = q8_plane_rows(rows);
  std::vector<int8_t> out(static_cast<size_t>(rows) * K + P * (K / 32) * 4, static_cast<int8_t>(fill));
  float* scales = reinterpret_cast<float*>(out.data() + static_cast<size_t>(rows) * K);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < K / 32; ++j) {
      float s;
      quantise_block(&y[static_cast<size_t>(r) * K + 32 * j], &out[static_cast<size_t>(r) * K + 32 * j], s);
      std::memcpy(&scales[j * P + r], &s, 4);
    }
  return out;
}

// The normed rows in the kernel's order: per thread its 8 squares by fused adds, a butterfly
// within each warp, the 9 warp sums in order, then 1 / sqrt (the stand-in's rsqrtf).
std::vector<float> rms_rows(const std::vector<float>& x, const std::vector<float>& w, int rows, float eps) {
  std::vector<float> y(x.size());
  for (int r = 0; r < rows; ++r) {
    const float* row = &x[static_cast<size_t>(r) * kHid];
    float total = 0.0f;
    for (int warp = 0; warp < 9; ++warp) {
      float s[32];
      for (int lane = 0; lane < 32; ++lane) {
        const int t = warp * 32 + lane;
        float ss = 0.0f;
        for (int hh = 0; hh < 2; ++hh)
          for (int i = 0; i < 4; ++i) ss = std::fma(row[hh * 1152 + 4 * t + i], row[hh * 1152 + 4 * t + i], ss);
        s[lane] = ss;
      }
      for (int off = 16; off >= 1; off /= 2) {
        float n[32];
        for (int i = 0; i < 32; ++i) n[i] = s[i] + s[i ^ off];
        std::copy(n, n + 32, s);
      }
      total += s[0];
    }
    const float inv = 1.0f / std::sqrt(total / 2304.0f + eps);
    for (int c = 0; c < kHid; ++c) y[static_cast<size_t>(r) * kHid + c] = (inv * row[c]) * w[c];
  }
  return y;
}

// Rows 1 and 129 (P of 128 and 256): values, scales at j x P + r, and plane entries of rows R
// to P - 1 left as they were.
TEST(PromptQ8Planes, RmsNormRowsBitExact) {
  for (int rows : {1, 129}) {
    SCOPED_TRACE(rows);
    std::vector<float> x = random_floats(static_cast<size_t>(rows) * kHid, 3 + rows, -2.0f, 2.0f);
    for (int c = 0; c < 32; ++c) x[c] = 0.0f;  // row 0's first block: zero codes, zero scale
    const std::vector<float> w = random_floats(kHid, 5, 0.5f, 1.5f);
    const std::vector<int8_t> want = planes_of(rms_rows(x, w, rows, 1e-6f), rows, kHid, 0x5a);
    Dev<float> dx(x), dw(w);
    Dev<int8_t> planes(want.size());
    planes.upload(std::vector<int8_t>(want.size(), 0x5a));
    rms_norm_q8_planes_prompt(dx.get(), dw.get(), rows, 1e-6f, planes.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int8_t> got = planes.download();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    EXPECT_EQ(got[0], 0);
    float s0;
    std::memcpy(&s0, &got[static_cast<size_t>(rows) * kHid], 4);
    EXPECT_EQ(s0, 0.0f);
  }
}

// Halfway codes through the norm: rows of ones with no epsilon have a mean square of exactly 1,
// so each normed value is its weight; a block whose weights hold +-127 has d = 1, its halves
// round to the even code and its largest magnitudes stand at +-127; a zero-weight block stores
// zero codes and a zero scale.
TEST(PromptQ8Planes, RmsNormTiesToEven) {
  const int rows = 2;
  const std::vector<float> x(static_cast<size_t>(rows) * kHid, 1.0f);
  std::vector<float> w = random_floats(kHid, 6, 0.5f, 1.5f);
  const float ties[8] = {127.0f, 2.5f, 3.5f, -2.5f, -0.5f, 0.5f, -127.0f, 1.5f};
  const int8_t tie_codes[8] = {127, 2, 4, -2, 0, 0, -127, 2};
  for (int i = 0; i < 32; ++i) {
    w[i] = ties[i % 8];
    w[1152 + i] = ties[(i + 3) % 8];  // the block a thread's second four values fall in
    w[64 + i] = 0.0f;
  }
  const std::vector<int8_t> want = planes_of(rms_rows(x, w, rows, 0.0f), rows, kHid, 0);
  Dev<float> dx(x), dw(w);
  Dev<int8_t> planes(want.size());
  planes.upload(std::vector<int8_t>(want.size(), 0));
  rms_norm_q8_planes_prompt(dx.get(), dw.get(), rows, 0.0f, planes.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int8_t> got = planes.download();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
  const float* scales = reinterpret_cast<const float*>(got.data() + rows * kHid);
  const int64_t P = q8_plane_rows(rows);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(got[r * kHid + i], tie_codes[i % 8]) << r << " " << i;
      EXPECT_EQ(got[r * kHid + 1152 + i], tie_codes[(i + 3) % 8]) << r << " " << i;
      EXPECT_EQ(got[r * kHid + 64 + i], 0) << r << " " << i;
    }
    EXPECT_EQ(scales[0 * P + r], 127.0f * (1.0f / 127.0f));
    EXPECT_EQ(scales[36 * P + r], 127.0f * (1.0f / 127.0f));
    EXPECT_EQ(scales[2 * P + r], 0.0f);
  }
}

// The gate: a gate of +100 passes the attention value unchanged, so a block with amax 127 has
// d = 1 and its halfway values show the ties to even; -100 zeroes a block; random gates follow
// the kernel's a / (1 + e^-g).
TEST(PromptQ8Planes, AttentionGateTiesAndGates) {
  const int rows = 2, stride = 8664;
  std::vector<float> attn = random_floats(static_cast<size_t>(rows) * 3072, 7, -3.0f, 3.0f);
  std::vector<float> proj = random_floats(static_cast<size_t>(rows) * stride, 8, -4.0f, 4.0f);
  const float ties[8] = {127.0f, 2.5f, 3.5f, -2.5f, -0.5f, 0.5f, -127.0f, 1.5f};
  const int8_t tie_codes[8] = {127, 2, 4, -2, 0, 0, -127, 2};
  for (int i = 0; i < 32; ++i) {
    attn[i] = ties[i % 8];
    proj[3456 + i] = 100.0f;
    proj[3456 + 32 + i] = -100.0f;  // block 1 of row 0 becomes zero
  }
  std::vector<float> y(attn.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 3072; ++c) {
      const float g = proj[static_cast<size_t>(r) * stride + 3456 + c];
      y[static_cast<size_t>(r) * 3072 + c] = attn[static_cast<size_t>(r) * 3072 + c] / (1.0f + std::exp(-g));
    }
  const std::vector<int8_t> want = planes_of(y, rows, 3072, 0);
  Dev<float> da(attn), dp(proj);
  Dev<int8_t> planes(want.size());
  attn_gate_q8_planes_prompt(da.get(), dp.get(), stride, rows, planes.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int8_t> got = planes.download();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(got[i], tie_codes[i % 8]) << i;
    EXPECT_EQ(got[32 + i], 0) << i;
  }
  const float* scales = reinterpret_cast<const float*>(got.data() + rows * 3072);
  EXPECT_EQ(scales[0], 127.0f * (1.0f / 127.0f));
  EXPECT_EQ(scales[128], 0.0f);  // block 1, row 0
}

uint16_t bf16_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return static_cast<uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}
double bf16_double(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Tolerance of the split products: hi + lo carries each float operand to 2^-22 relative and the
// bf16 weights are exact, so the error is the f32 accumulation's: partial sums grow like
// sqrt(k) terms, giving about 2^-24 x sqrt(n / 2) = 2e-6 of the terms' 2-norm for n = 2,304
// (observed up to 2.1e-6); 1e-5 leaves margin, while the high parts alone (2^-11 relative a
// term) would miss by about 1.4e-4 of the 2-norm.
constexpr double kSplitTol = 1e-5;

TEST(PromptControllers, DownMatchesFloat64) {
  for (int rank : {16, 80}) {
    SCOPED_TRACE(rank);
    const int rows = 17;
    std::vector<float> x = random_floats(static_cast<size_t>(rows) * kHid, 21, -1.0f, 1.0f);
    const std::vector<float> y = random_floats(static_cast<size_t>(rows) * kHid, 22, -3.0f, 3.0f);
    for (int c = 0; c < kHid; ++c) x[c] = 0.0f;  // row 0: x contributes nothing
    const std::vector<float> wf = random_floats(static_cast<size_t>(rank) * 2 * kHid, 23, -0.1f, 0.1f);
    std::vector<uint16_t> w(wf.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = bf16_of(wf[i]);
    Dev<float> dx(x), dy(y), code(static_cast<size_t>(rows) * rank + 64);
    Dev<uint16_t> dw(w);
    ctrl_down_prompt(dx.get(), dy.get(), dw.get(), rows, rank, code.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = code.download();
    for (int r = 0; r < rows; ++r) {
      double sx = 0, sy = 0;
      for (int c = 0; c < kHid; ++c) {
        sx += static_cast<double>(x[r * kHid + c]) * x[r * kHid + c];
        sy += static_cast<double>(y[r * kHid + c]) * y[r * kHid + c];
      }
      const double nx = 1 / std::sqrt(sx / kHid + 1e-6), ny = 1 / std::sqrt(sy / kHid + 1e-6);
      for (int o = 0; o < rank; ++o) {
        double dot = 0, norm2 = 0;
        for (int c = 0; c < kHid; ++c) {
          const double tx = nx * x[r * kHid + c] * bf16_double(w[o * 2 * kHid + c]);
          const double ty = ny * y[r * kHid + c] * bf16_double(w[o * 2 * kHid + kHid + c]);
          dot += tx + ty;
          norm2 += tx * tx + ty * ty;
        }
        ASSERT_NEAR(got[r * rank + o], dot, kSplitTol * std::sqrt(norm2)) << "row " << r << " code " << o;
      }
    }
    for (int i = rows * rank; i < rows * rank + 64; ++i) ASSERT_EQ(got[i], 0.0f) << "stored past the rows";
  }
}

// Up and blend over a rank of 24 (one partial step) and 72 (a full step and a partial one), 17
// rows; a zero code row gives a exactly. Tolerance: the gates' products carry 2e-6 of their
// terms' 2-norm (as above) and tanh is a few f32 ulps; the blend adds a few ulps of |a| + |b|.
TEST(PromptControllers, UpBlendMatchesFloat64) {
  for (int rank : {24, 72}) {
    SCOPED_TRACE(rank);
    const int rows = 17;
    const std::vector<float> a = random_floats(static_cast<size_t>(rows) * kHid, 31, -2.0f, 2.0f);
    const std::vector<float> b = random_floats(static_cast<size_t>(rows) * kHid, 32, -2.0f, 2.0f);
    std::vector<float> code = random_floats(static_cast<size_t>(rows) * rank, 33, -3.0f, 3.0f);
    for (int o = 0; o < rank; ++o) code[5 * rank + o] = 0.0f;
    const std::vector<float> wf = random_floats(static_cast<size_t>(2 * kHid) * rank, 34, -0.3f, 0.3f);
    std::vector<uint16_t> w(wf.size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = bf16_of(wf[i]);
    Dev<float> da(a), db(b), dc(code), out(static_cast<size_t>(rows) * kHid);
    Dev<uint16_t> dw(w);
    ctrl_up_blend_prompt(da.get(), db.get(), dc.get(), dw.get(), rows, rank, out.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = out.download();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kHid; ++c) {
        double p = 0, q = 0, np = 0, nq = 0;
        for (int o = 0; o < rank; ++o) {
          const double tp = code[r * rank + o] * bf16_double(w[static_cast<size_t>(c) * rank + o]);
          const double tq = code[r * rank + o] * bf16_double(w[static_cast<size_t>(kHid + c) * rank + o]);
          p += tp, q += tq, np += tp * tp, nq += tq * tq;
        }
        const size_t at = static_cast<size_t>(r) * kHid + c;
        const double want = std::tanh(p) * b[at] + (1 - std::tanh(q)) * a[at];
        const double tol = kSplitTol * (std::sqrt(np) * std::fabs(b[at]) + std::sqrt(nq) * std::fabs(a[at])) +
                           4e-7 * (std::fabs(a[at]) + std::fabs(b[at]));
        if (r == 5) {
          ASSERT_EQ(got[at], a[at]) << "zero code, column " << c;
        } else {
          ASSERT_NEAR(got[at], want, tol) << "row " << r << " column " << c;
        }
      }
  }
}

TEST(PromptControllers, RankRefusals) {
  Dev<float> f(kHid * 2);
  Dev<uint16_t> w(2 * kHid * 24);
  expect_error([&] { ctrl_down_prompt(f.get(), f.get(), w.get(), 1, 24, f.get(), nullptr); },
               "inkling2 ctrl_down_prompt: rank");
  expect_error([&] { ctrl_down_prompt(f.get(), f.get(), w.get(), 1, 0, f.get(), nullptr); },
               "inkling2 ctrl_down_prompt: rank");
  expect_error([&] { ctrl_up_blend_prompt(f.get(), f.get(), f.get(), w.get(), 1, 12, f.get(), nullptr); },
               "inkling2 ctrl_up_blend_prompt: rank");
  // No rows: no launch and no rank check.
  EXPECT_NO_THROW(ctrl_down_prompt(f.get(), f.get(), w.get(), 0, 24, f.get(), nullptr));
  EXPECT_NO_THROW(ctrl_up_blend_prompt(f.get(), f.get(), f.get(), w.get(), 0, 12, f.get(), nullptr));
}

TEST(PromptExpertRows, PositionsAndRemap) {
  Dev<int> pos(300), range(2);
  prompt_rows(pos.get(), 5000, 1, range.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(pos.download()[0], 5000);
  EXPECT_EQ(pos.download()[1], 0);
  EXPECT_EQ(range.download(), (std::vector<int>{0, 1}));
  prompt_rows(pos.get(), 70000, 300, range.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> want(300);
  std::iota(want.begin(), want.end(), 70000);
  EXPECT_EQ(pos.download(), want);
  EXPECT_EQ(range.download(), (std::vector<int>{0, 300}));

  std::vector<int> table(40), ids(600);
  for (int e = 0; e < 40; ++e) table[e] = e % 3 == 0 ? -1 : 39 - e;
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>((i * 7) % 40);
  Dev<int> dt(table), di(ids);
  remap_ids(di.get(), 600, dt.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int> got = di.download();
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(got[i], table[ids[i]]) << i;
}

// Weighted sums in pair order by fused adds; pairs with a negative id skipped; an all-skipped
// row stored as zeros over a dirty output; k = 1 with weight 1 widens exactly.
TEST(PromptExpertRows, CombineF16) {
  const int rows = 3, k = 4;
  std::vector<uint16_t> outs(static_cast<size_t>(rows) * k * kHid);
  std::mt19937 gen(41);
  for (auto& h : outs) h = hostcuda::float_to_half(static_cast<float>(static_cast<int>(gen() % 2001) - 1000) / 256.0f);
  const std::vector<float> w = random_floats(rows * k, 42, -1.0f, 1.0f);
  const std::vector<int> ids = {3, -1, 5, 7, /**/ -1, -1, -1, -1, /**/ 0, 1, 2, -1};
  Dev<uint16_t> d_out(outs);
  Dev<float> dw(w), out(static_cast<size_t>(rows) * kHid);
  Dev<int> dids(ids);
  out.upload(std::vector<float>(static_cast<size_t>(rows) * kHid, 9.0f));
  const auto* halves = reinterpret_cast<const __half*>(d_out.get());
  moe_combine_f16(halves, dw.get(), rows, k, out.get(), dids.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float> got = out.download();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kHid; ++c) {
      float acc = 0.0f;
      for (int j = 0; j < k; ++j)
        if (ids[r * k + j] >= 0)
          acc = std::fma(w[r * k + j], hostcuda::half_to_float(outs[(static_cast<size_t>(r) * k + j) * kHid + c]), acc);
      ASSERT_EQ(got[static_cast<size_t>(r) * kHid + c], acc) << "row " << r << " column " << c;
    }
  // Without ids every pair counts.
  moe_combine_f16(halves, dw.get(), 1, k, out.get(), nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  got = out.download();
  for (int c = 0; c < kHid; ++c) {
    float acc = 0.0f;
    for (int j = 0; j < k; ++j) acc = std::fma(w[j], hostcuda::half_to_float(outs[static_cast<size_t>(j) * kHid + c]), acc);
    ASSERT_EQ(got[c], acc) << c;
  }
  Dev<float> one(std::vector<float>{1.0f});
  moe_combine_f16(halves, one.get(), 1, 1, out.get(), nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  got = out.download();
  for (int c = 0; c < kHid; ++c) ASSERT_EQ(got[c], hostcuda::half_to_float(outs[c])) << c;
  expect_error([&] { moe_combine_f16(halves, dw.get(), 1, 33, out.get(), nullptr, nullptr); },
               "inkling2 moe_combine_f16: k");
  expect_error([&] { moe_combine_f16(halves, dw.get(), 1, 0, out.get(), nullptr, nullptr); },
               "inkling2 moe_combine_f16: k");
  EXPECT_NO_THROW(moe_combine_f16(halves, dw.get(), 0, 33, out.get(), nullptr, nullptr));
}

// The plan lists selected rows in ascending order across 1,024-row rounds; gather and add move
// exactly those rows.
TEST(PromptExpertRows, PeerPlanGatherAdd) {
  const int rows = 2100, k = 3, experts = 16;
  std::vector<int> table(experts);
  for (int e = 0; e < experts; ++e) table[e] = e < 12 ? e : -1;  // experts 12-15 on the second card
  std::vector<int> ids(static_cast<size_t>(rows) * k);
  std::mt19937 gen(51);
  std::vector<int> want;
  for (int r = 0; r < rows; ++r) {
    const bool peer = gen() % 5 == 0 || r == 1023 || r == 1024 || r == rows - 1;
    for (int j = 0; j < k; ++j) ids[r * k + j] = static_cast<int>(gen() % 12);
    if (peer) {
      ids[r * k + gen() % k] = 12 + static_cast<int>(gen() % 4);
      want.push_back(r);
    }
  }
  Dev<int> dids(ids), dtable(table), selected(rows), count(1);
  auto plan = [&](const Dev<int>& t, int n_rows, int kk) {
    peer_rows_plan(dids.get(), n_rows, kk, t.get(), selected.get(), count.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const int n = count.download()[0];
    std::vector<int> s = selected.download();
    s.resize(static_cast<size_t>(std::max(n, 0)));
    return s;
  };
  EXPECT_EQ(plan(dtable, rows, k), want);
  std::vector<int> all_peer(experts, -1), none(experts, 0), every(rows);
  std::iota(every.begin(), every.end(), 0);
  Dev<int> d_all(all_peer), d_none(none);
  EXPECT_EQ(plan(d_all, rows, k), every);
  EXPECT_TRUE(plan(d_none, rows, k).empty());
  count.upload({77});
  EXPECT_TRUE(plan(d_all, 0, k).empty());
  count.upload({77});
  EXPECT_TRUE(plan(d_all, rows, 0).empty());

  const int n = static_cast<int>(want.size());
  const std::vector<float> x = random_floats(static_cast<size_t>(rows) * kHid, 52, -1.0f, 1.0f);
  const std::vector<float> w = random_floats(static_cast<size_t>(rows) * k, 53, 0.0f, 1.0f);
  Dev<float> dx(x), dw(w), x_out(static_cast<size_t>(n) * kHid), w_out(static_cast<size_t>(n) * k);
  Dev<int> dsel(want), ids_out(static_cast<size_t>(n) * k);
  peer_rows_gather(dx.get(), dids.get(), dw.get(), k, dsel.get(), n, x_out.get(), ids_out.get(), w_out.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> gx = x_out.download(), gw = w_out.download();
  const std::vector<int> gi = ids_out.download();
  for (int i = 0; i < n; ++i) {
    const int r = want[i];
    ASSERT_EQ(0, std::memcmp(&gx[static_cast<size_t>(i) * kHid], &x[static_cast<size_t>(r) * kHid], kHid * 4)) << i;
    for (int j = 0; j < k; ++j) {
      ASSERT_EQ(gi[i * k + j], ids[r * k + j]);
      ASSERT_EQ(gw[i * k + j], w[r * k + j]);
    }
  }
  const std::vector<float> src = random_floats(static_cast<size_t>(n) * kHid, 54, -1.0f, 1.0f);
  Dev<float> dsrc(src);
  peer_rows_add(dsrc.get(), dsel.get(), n, dx.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float> expect = x;
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < kHid; ++c) expect[static_cast<size_t>(want[i]) * kHid + c] += src[static_cast<size_t>(i) * kHid + c];
  EXPECT_EQ(dx.download(), expect);
}

}  // namespace
}  // namespace trevik::models::inkling2::test::prompt_ops
