// MLA sparse attention: the split decode forms (fp16 rows, and fp8 rows with positions), the
// one-kernel forms and the pre-absorbed prompt forms against the CPU model (the tensor-core form
// within the rounding of its 16-bit operands), lists ended early, and the early start.
#include <random>

#include "models/ernie55/kernels/mla.h"
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/mla_attn_model.h"
#include "tests/support/ernie55/mla_model.h"

namespace trevik::models::ernie55::test {
namespace {

std::vector<uint8_t> q8_0_rows(size_t rows, int cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> w(rows * cols / 32 * 34);
  for (size_t b = 0; b < w.size() / 34; ++b) {
    const uint16_t d = __half_as_ushort(__float2half_rn(0.0005f + 0.001f * float(rng() % 8)));
    std::memcpy(&w[b * 34], &d, 2);
    for (int i = 0; i < 32; ++i) w[b * 34 + 2 + i] = uint8_t(int8_t(int(rng() % 255) - 127));
  }
  return w;
}

// A layer: latent rows of 40 positions, weights, sinks, queries and position lists. Row 0 lists
// nothing (its first entry is -1); the others a few picks, then 4 window positions, then -1.
struct MlaSetup {
  int rows, n_head, nope, v, count;
  bool fp8;
  std::vector<int32_t> pos, list;
  std::vector<float> q, sinks;
  std::vector<uint8_t> cache, W;
  Dev<float> qd, sd, out;
  Dev<uint8_t> cd, wd;
  Dev<int32_t> ld, pd;
  static std::vector<int32_t> make_pos(int rows) {
    std::vector<int32_t> p;
    for (int t = 0; t < rows; ++t) p.push_back(20 + t);
    return p;
  }
  static std::vector<int32_t> make_list(int rows, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> l;
    for (int t = 0; t < rows; ++t) {
      const int p = 20 + t, picks = t == 0 ? 0 : 3 + t % 4;
      for (int e = 0; e < count; ++e)
        l.push_back(e < picks ? int(rng() % 15) : (t && e < picks + 4) ? p - 3 + (e - picks) : -1);
    }
    return l;
  }
  static std::vector<uint8_t> make_cache(bool fp8, uint32_t seed) {
    const auto rowsf = random_floats(40 * 576, seed, -2, 2);
    std::vector<uint8_t> c;
    for (int x = 0; x < 40; ++x) {
      const auto r = fp8 ? model::encode_latent_fp8(rowsf.data() + x * 576, 512, 64)
                         : model::encode_row(rowsf.data() + x * 576, 576, false);
      c.insert(c.end(), r.begin(), r.end());
    }
    return c;
  }
  MlaSetup(int rows_, int n_head_, int nope_, int v_, bool fp8_, uint32_t seed)
      : rows(rows_), n_head(n_head_), nope(nope_), v(v_), count(40), fp8(fp8_), pos(make_pos(rows_)),
        list(make_list(rows_, 40, seed + 4)), q(random_floats(size_t(rows_) * n_head_ * (nope_ + 64), seed, -1, 1)),
        sinks(random_floats(n_head_, seed + 1, -1, 1)), cache(make_cache(fp8_, seed + 3)),
        W(q8_0_rows(size_t(n_head_) * (nope_ + v_), 512, seed + 2)), qd(q), sd(sinks),
        out(size_t(rows_) * n_head_ * v_), cd(cache), wd(W), ld(list), pd(pos) {}
  model::MlaWeights weights() const { return {W.data(), nope, v}; }
  // The model's out row of (t, h) for S splits over `entries` entries.
  std::vector<float> want(int t, int h, int S, int entries, bool skip) const {
    const float* qrow = q.data() + (size_t(t) * n_head + h) * (nope + 64);
    const auto qa = weights().absorb(qrow, h);
    const auto lat = model::mla_lat(qa, qrow + nope, cache.data(), fp8, list.data() + t * count, entries, S, skip,
                                    sinks[h], 1.0f / std::sqrt(float(nope + 64)));
    return weights().uv(lat, h);
  }
};

TEST(ErnieMla, AbsorbedSplitFormsMatchTheModel) {
  // fp16 rows, fp8 rows with positions, and fp8 rows without them (the general split kernel).
  for (const int form : {0, 1, 2})
    for (const int rows : {1, 3}) {
      const bool fp8 = form > 0, with_pos = form == 1;
      SCOPED_TRACE(testing::Message() << "form " << form << ", " << rows << " rows");
      MlaSetup s(rows, 9, 192, 256, fp8, 1000 + rows);
      Dev<float> partials(size_t(rows) * 9 * 32 * kSplitRecordFloats), qbuf(size_t(rows) * 9 * 512);
      ASSERT_TRUE(dsa_mla_attention_absorbed(s.qd.get(), s.cd.get(), s.wd.get(), s.sd.get(), s.ld.get(),
                                             with_pos ? s.pd.get() : nullptr, rows, 9, 192, 64, 512, 256, s.count, fp8,
                                             s.out.get(), partials.get(), qbuf.get(), nullptr));
      const auto got = s.out.download();
      // fp8 with positions: 32 / rows splits over min(p + 1, count) entries, negatives passed
      // over; otherwise 16 or 8 splits over count entries, ended by the first negative one.
      const int S = with_pos ? 32 / rows : (rows <= 2 ? 16 : 8);
      for (int t = 0; t < rows; ++t)
        for (int h : {0, 8}) {
          const auto want = s.want(t, h, S, with_pos ? std::min(s.pos[t] + 1, s.count) : s.count, with_pos);
          expect_bits(want, slice(got, (size_t(t) * 9 + h) * 256, 256), "out");
          if (t == 0) {
            for (float x : want) ASSERT_EQ(0.0f, x);  // an empty list: the sink alone
          }
        }
    }
  MlaSetup s(1, 2, 128, 128, false, 1010);
  EXPECT_FALSE(dsa_mla_attention_absorbed(s.qd.get(), s.cd.get(), s.wd.get(), s.sd.get(), s.ld.get(), s.pd.get(), 1, 2,
                                          128, 64, 512, 128, s.count, false, s.out.get(), nullptr, nullptr, nullptr));
}

TEST(ErnieMla, OneKernelForms) {
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    for (const int nope : {192, 128}) {
      const int v = nope == 192 ? 256 : 128;
      MlaSetup s(3, 9, nope, v, fp8, 1020 + nope);
      dsa_mla_attention(s.qd.get(), s.cd.get(), s.wd.get(), s.sd.get(), s.ld.get(), 3, 9, nope, 64, 512, v, s.count,
                        fp8, s.out.get(), nullptr);
      const auto got = s.out.download();
      for (int t = 0; t < 3; ++t)
        for (int h : {1, 8}) expect_bits(s.want(t, h, 1, s.count, false), slice(got, (size_t(t) * 9 + h) * v, v), "gqa512");
    }
  }
  float* p = nullptr;
  expect_refusal([=] { dsa_mla_attention(p, nullptr, nullptr, p, nullptr, 1, 1, 64, 66, 256, 64, 4, false, p, nullptr); },
                 "ernie55 dsa_mla_attention: geometry");
  expect_refusal([=] { dsa_mla_attention(p, nullptr, nullptr, p, nullptr, 1, 1, 64, 64, 640, 64, 4, false, p, nullptr); },
                 "ernie55 dsa_mla_attention: geometry");
}

TEST(ErnieMla, GeneralKernelForOtherGeometries) {
  // latent 256, rope 32, nope 64, v 64: fp16 rows of 288 values.
  const int latent = 256, rope = 32, nope = 64, v = 64, n_head = 2, count = 6;
  const auto q = random_floats(n_head * (nope + rope), 1040);
  const auto rowsf = random_floats(10 * (latent + rope), 1041, -2, 2);
  const auto cache = [&] {
    std::vector<uint8_t> c;
    for (int x = 0; x < 10; ++x) {
      const auto r = model::encode_row(rowsf.data() + x * (latent + rope), latent + rope, false);
      c.insert(c.end(), r.begin(), r.end());
    }
    return c;
  }();
  const auto W = q8_0_rows(size_t(n_head) * (nope + v), latent, 1042);
  const std::vector<float> sinks = {0.2f, -0.4f};
  const std::vector<int32_t> list = {3, 7, 1, 9, -1, 5};  // the 5 after the -1 is never read
  Dev<float> qd(q), sd(sinks), out(n_head * v);
  Dev<uint8_t> cd(cache), wd(W);
  Dev<int32_t> ld(list);
  dsa_mla_attention(qd.get(), cd.get(), wd.get(), sd.get(), ld.get(), 1, n_head, nope, rope, latent, v, count, false,
                    out.get(), nullptr);
  const auto got = out.download();
  auto w_at = [&](int h, int row, int c) {
    const uint8_t* r = W.data() + (size_t(h) * (nope + v) + row) * (latent / 32 * 34) + (c / 32) * 34;
    uint16_t d;
    std::memcpy(&d, r, 2);
    return double(__half2float(__ushort_as_half(d))) * int8_t(r[2 + c % 32]);
  };
  for (int h = 0; h < n_head; ++h) {
    std::vector<double> qa(latent, 0.0);
    for (int c = 0; c < latent; ++c)
      for (int i = 0; i < nope; ++i) qa[c] += q[h * (nope + rope) + i] * w_at(h, i, c);
    std::vector<double> acc(latent, 0.0);
    double m = sinks[h], l = 1;
    for (int e = 0; e < 4; ++e) {
      const auto row = model::decode_row(cache.data() + list[e] * (latent + rope) * 2, latent + rope, false);
      double s = 0;
      for (int c = 0; c < latent; ++c) s += qa[c] * row[c];
      for (int i = 0; i < rope; ++i) s += q[h * (nope + rope) + nope + i] * row[latent + i];
      s /= std::sqrt(double(nope + rope));
      const double mn = std::max(m, s), a = std::exp(m - mn), b = std::exp(s - mn);
      l = l * a + b;
      for (int c = 0; c < latent; ++c) acc[c] = acc[c] * a + b * row[c];
      m = mn;
    }
    for (int vv = 0; vv < v; ++vv) {
      double o = 0;
      for (int c = 0; c < latent; ++c) o += w_at(h, nope + vv, c) * acc[c] / l;
      // float sums over 256 latent and 64 nope terms of magnitude about 1
      EXPECT_NEAR(o, got[h * v + vv], 1e-4 * (1 + std::fabs(o))) << h << " " << vv;
    }
  }
}

TEST(ErnieMla, PreAbsorbedForms) {
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    for (const int rows : {2, 9}) {  // 9 rows: tensor cores
      MlaSetup s(rows, 33, 192, 256, fp8, 1050 + rows);
      std::vector<float> qa(size_t(33) * rows * 512);
      for (int h = 0; h < 33; ++h)
        for (int t = 0; t < rows; ++t) {
          const auto a = s.weights().absorb(s.q.data() + (size_t(t) * 33 + h) * 256, h);
          std::copy(a.begin(), a.end(), qa.begin() + (size_t(h) * rows + t) * 512);
        }
      Dev<float> qad(qa);
      Dev<uint16_t> lat(qa.size()), qn(size_t(33) * rows * 192);
      dsa_mla_attention_preabsorbed(qad.get(), s.qd.get(), s.cd.get(), s.sd.get(), s.ld.get(), rows, 33, 192, 64, 512,
                                    s.count, fp8, lat.get(), nullptr);
      dsa_pack_q_nope_f16(s.qd.get(), qn.get(), rows, 33, 192, 64, nullptr);
      const auto got = lat.download(), gqn = qn.download();
      for (int t = 0; t < rows; t += 4)
        for (int h : {0, 7, 32}) {
          const size_t at = (size_t(h) * rows + t) * 512;
          const std::vector<float> qah(qa.begin() + at, qa.begin() + at + 512);
          const auto want = model::mla_lat(qah, s.q.data() + (size_t(t) * 33 + h) * 256 + 192, s.cache.data(), fp8,
                                           s.list.data() + t * s.count, s.count, 1, false, s.sinks[h], 1.0f / 16);
          for (int c = 0; c < 512; ++c) {
            const float g = kernels::testing::h2f(got[at + c]);
            if (rows <= 8) {
              ASSERT_EQ(kernels::testing::h2f(kernels::testing::f2h(want[c])), g) << t << " " << h << " " << c;
            } else {
              // 16-bit queries, rows and probabilities.
              ASSERT_NEAR(want[c], g, 4e-3f * (1 + std::fabs(want[c]))) << t << " " << h << " " << c;
            }
          }
          for (int i = 0; i < 192; ++i)
            ASSERT_EQ(kernels::testing::f2h(s.q[(size_t(t) * 33 + h) * 256 + i]), gqn[(size_t(h) * rows + t) * 192 + i]);
        }
    }
  }
}

TEST(ErnieMla, PreAbsorbedTakesEightHeadsWhereTheSharedMemoryIsRefused) {
  testing_support::ScopedCards cards("sm120:optin=48k");  // 85,760 bytes refused
  const int rows = 9;
  MlaSetup s(rows, 9, 192, 256, true, 1070);
  std::vector<float> qa(size_t(9) * rows * 512);
  for (int h = 0; h < 9; ++h)
    for (int t = 0; t < rows; ++t) {
      const auto a = s.weights().absorb(s.q.data() + (size_t(t) * 9 + h) * 256, h);
      std::copy(a.begin(), a.end(), qa.begin() + (size_t(h) * rows + t) * 512);
    }
  Dev<float> qad(qa);
  Dev<uint16_t> lat(qa.size());
  dsa_mla_attention_preabsorbed(qad.get(), s.qd.get(), s.cd.get(), s.sd.get(), s.ld.get(), rows, 9, 192, 64, 512,
                                s.count, true, lat.get(), nullptr);
  const auto got = lat.download();
  const int t = 8, h = 4;
  const size_t at = (size_t(h) * rows + t) * 512;
  const auto want = model::mla_lat(std::vector<float>(qa.begin() + at, qa.begin() + at + 512),
                                   s.q.data() + (size_t(t) * 9 + h) * 256 + 192, s.cache.data(), true,
                                   s.list.data() + t * s.count, s.count, 1, false, s.sinks[h], 1.0f / 16);
  for (int c = 0; c < 512; ++c)
    ASSERT_EQ(kernels::testing::f2h(want[c]), got[at + c]) << c;
}

TEST(ErnieEarlyStart, MlaAttentionWaitsBeforeReading) {
  MlaSetup s(2, 9, 192, 256, true, 1060);
  Dev<float> q_src(s.q), partials(size_t(2) * 9 * 32 * kSplitRecordFloats), qbuf(2 * 9 * 512);
  expect_waits({{"dsa_mla_attention_absorbed fp8", {s.qd.get(), s.q.size() * 4}, q_src.get(),
                 {{s.out.get(), s.out.size() * 4}},
                 [&](cudaStream_t st) {
                   dsa_mla_attention_absorbed(s.qd.get(), s.cd.get(), s.wd.get(), s.sd.get(), s.ld.get(), s.pd.get(), 2,
                                              9, 192, 64, 512, 256, s.count, true, s.out.get(), partials.get(),
                                              qbuf.get(), st);
                 }}});
}

}  // namespace
}  // namespace trevik::models::ernie55::test
