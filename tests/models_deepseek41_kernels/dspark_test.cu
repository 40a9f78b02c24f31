// The DSpark drafter's kernels: the small row kernels against host loops, the MXFP4 expert
// products against the CPU reference decoder over the kernels' q8_1 rows, and the row sampler
// against a host model of its candidates, probabilities and hashed draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "kernels/cpu/reference.h"
#include "models/deepseek41/kernels/dspark_kernels.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/kernels/rope.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

using kernels::Q81Block;

TEST(Dspark, RowKernelsMatchHostLoops) {
  Stream st;
  const int width = 64, rows_n = 3;
  const auto anchor = random_floats(width, 1), mask = random_floats(8 * width, 2);
  DeviceVector<float> da(anchor), dm(mask), streams(size_t(rows_n) * 4 * width), rows(size_t(rows_n) * width);
  DeviceVector<int> meta_src(std::vector<int>{7, 8, 9}), meta_dst(size_t(3));
  dspark_block_inputs(meta_src.p, 3, da.p, dm.p, width, rows_n, meta_dst.p, streams.p, rows.p, st.s);
  const auto s = streams.get(), r = rows.get();
  EXPECT_EQ((std::vector<int>{7, 8, 9}), meta_dst.get());
  for (int row = 0; row < rows_n; ++row)
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < width; ++j) {
        const float want = row == 0 ? anchor[j] : mask[(4 * (row - 1) + k) * width + j];
        ASSERT_EQ(want, s[(row * 4 + k) * width + j]);
        if (k == 0) {
          ASSERT_EQ(want, r[row * width + j]);
        }
      }
  // Stream means.
  DeviceVector<float> mean(size_t(rows_n) * 80, -1.0f);
  dspark_hc_mean(streams.p, rows_n, width, mean.p, 80, st.s);
  const auto mv = mean.get();
  for (int row = 0; row < rows_n; ++row)
    for (int j = 0; j < 80; ++j) {
      const float* q = &s[row * 4 * width + j];
      ASSERT_EQ(j < width ? 0.25f * (((q[0] + q[width]) + q[2 * width]) + q[3 * width]) : -1.0f, mv[row * 80 + j]);
    }
  // Positions, combine, conf, Markov rows.
  DeviceVector<int> pos(size_t(5), -1);
  dspark_fill_positions(pos.p, 41, 4, st.s);
  EXPECT_EQ((std::vector<int>{41, 42, 43, 44, -1}), pos.get());
  const int k = 3;
  const auto routed = random_floats(size_t(2) * k * width, 3), wts = random_floats(2 * k, 4), shared = random_floats(2 * width, 5);
  DeviceVector<float> dr(routed), dw(wts), dsh(shared), out(size_t(2) * width);
  dspark_moe_combine(dr.p, dw.p, dsh.p, 2, k, width, out.p, st.s);
  const auto o = out.get();
  for (int row = 0; row < 2; ++row)
    for (int j = 0; j < width; ++j) {
      float acc = 0.0f;
      for (int e = 0; e < k; ++e) acc = std::fmaf(wts[row * k + e], routed[(row * k + e) * width + j], acc);
      ASSERT_EQ(shared[row * width + j] + acc, o[row * width + j]);
    }
  const int n = 300, vocab = 9;
  const auto cw = random_floats(n + 256, 6), hid = random_floats(n, 7), mk = random_floats(256, 8);
  DeviceVector<float> dcw(cw), dh(hid), dmk(mk), conf(size_t(1));
  dspark_conf(dcw.p, dh.p, dmk.p, n, conf.p, st.s);
  double acc = 0;
  for (int i = 0; i < n; ++i) acc += double(cw[i]) * hid[i];
  for (int j = 0; j < 256; ++j) acc += double(cw[n + j]) * mk[j];
  EXPECT_NEAR(1 / (1 + std::exp(-acc)), conf.get()[0], 1e-6);
  const auto w1 = random_bf16(size_t(vocab) * 256, 9, 1.0f), w2 = random_bf16(size_t(vocab) * 256, 10, 1.0f);
  const auto logits = random_floats(vocab, 11);
  DeviceVector<uint16_t> dw1(w1), dw2(w2);
  DeviceVector<int> tok(std::vector<int>{6});
  DeviceVector<float> vec{size_t(256)}, dl(logits), biased{size_t(vocab)};
  dspark_markov_gather(dw1.p, tok.p, vec.p, st.s);
  const auto v = vec.get();
  for (int t = 0; t < 256; ++t) ASSERT_EQ(ref::bf16_float(w1[6 * 256 + t]), v[t]);
  dspark_markov_bias(dw2.p, vec.p, dl.p, vocab, biased.p, st.s);
  const auto b = biased.get();
  for (int row = 0; row < vocab; ++row) {
    double sum = logits[row];
    for (int t = 0; t < 256; ++t) sum += double(ref::bf16_float(w2[row * 256 + t])) * v[t];
    ASSERT_NEAR(sum, b[row], 1e-5) << row;
  }
}

TEST(Dspark, KvRowsNormTurnAndLandInTheirRingRow) {
  Stream st;
  const int rows = 2;
  const auto x = random_floats(rows * 512, 20, -2, 2), norm = random_floats(512, 21, 0.5f, 1.5f);
  const RopeTable t = plain_rope_table();
  DeviceVector<float> dx(x), dn(norm), freqs(std::vector<float>(t.inv_freq, t.inv_freq + 32)), f32(size_t(rows) * 512);
  DeviceVector<int> pos(std::vector<int>{13, 2});
  DeviceVector<uint16_t> ring(size_t(8) * 512, 0xFFFF);
  dspark_kv_rope(dx.p, dn.p, pos.p, rows, 1e-6f, freqs.p, nullptr, nullptr, 8, st.s);  // nothing visible
  EXPECT_EQ(std::vector<uint16_t>(8 * 512, 0xFFFF), ring.get());
  dspark_kv_rope(dx.p, dn.p, pos.p, rows, 1e-6f, freqs.p, f32.p, reinterpret_cast<__half*>(ring.p), 8, st.s);
  const auto got = f32.get();
  const auto rb = ring.get();
  const int slots[2] = {5, 2};  // 13 mod 8, 2 mod 8
  for (int r = 0; r < rows; ++r) {
    const auto want = ref::window_row(&x[r * 512], norm.data(), 1e-6, t.inv_freq, r == 0 ? 13 : 2);
    for (int i = 0; i < 512; ++i) {
      ASSERT_NEAR(want[i], got[r * 512 + i], 2e-6 * (1 + std::fabs(want[i])));
      ASSERT_EQ(hostcuda::float_to_half(got[r * 512 + i]), rb[slots[r] * 512 + i]);
    }
  }
  EXPECT_EQ(0xFFFF, rb[0]);
  // Ring commits: three stages, positions 9..10 of a source ring of 4 into a ring of 6.
  std::vector<uint16_t> src(size_t(3) * 4 * 512);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i * 3 + 1);
  DeviceVector<uint16_t> dsrc(src), d0(size_t(6) * 512), d1(size_t(6) * 512), d2(size_t(6) * 512);
  dspark_commit_rows(dsrc.p, 4, d0.p, d1.p, d2.p, 6, 9, 2, st.s);
  const std::vector<uint16_t> out[3] = {d0.get(), d1.get(), d2.get()};
  for (int stage = 0; stage < 3; ++stage)
    for (int p = 9; p <= 10; ++p)
      ASSERT_EQ(0, std::memcmp(&out[stage][(p % 6) * 512], &src[(stage * 4 + p % 4) * 512], 1024)) << stage << p;
}

std::vector<uint8_t> random_mxfp4(int64_t rows, int n_in, uint32_t seed) {
  std::vector<uint8_t> w(static_cast<size_t>(rows) * (n_in / 32) * 17);
  std::mt19937 gen(seed);
  for (size_t b = 0; b < w.size(); b += 17) {
    w[b] = static_cast<uint8_t>(118 + gen() % 6);
    for (int i = 1; i < 17; ++i) w[b + i] = static_cast<uint8_t>(gen());
  }
  return w;
}

double mxfp4_dot(const std::vector<uint8_t>& w, int64_t row, int n_in, const std::vector<double>& x, double& mag) {
  std::vector<float> r(n_in);
  kernels::cpu::reference::mxfp4_to_float(&w[static_cast<size_t>(row) * (n_in / 32) * 17], r.data(), n_in);
  double s = 0;
  mag = 0;
  for (int i = 0; i < n_in; ++i) {
    s += r[i] * x[i];
    mag += std::fabs(r[i] * x[i]);
  }
  return s;
}

TEST(Dspark, ExpertProductsOfMxfp4Rows) {
  Stream st;
  const int n_in = 3072, n_ff = 32, experts = 3, rows = 2, used = 2;  // n_in / 32 = 96: the N = 3 rows
  const auto wg = random_mxfp4(int64_t(experts) * n_ff, n_in, 30), wu = random_mxfp4(int64_t(experts) * n_ff, n_in, 31);
  const auto x = random_floats(size_t(rows) * n_in, 32, -2, 2);
  DeviceVector<float> dx(x);
  DeviceVector<Q81Block> xq(size_t(rows) * n_in / 32);
  kernels::native_quantize_q8_1(dx.p, xq.p, n_in, rows, st.s);
  const auto xqv = xq.get();
  const std::vector<int> ids = {2, 0, 1, 2};
  DeviceVector<uint8_t> dwg(wg), dwu(wu);
  DeviceVector<int> dids(ids), active(std::vector<int>{1});
  DeviceVector<float> out(size_t(rows) * used * n_ff, -3.0f);
  const float clamp = 0.5f;
  dspark_moe_gate_up(dwg.p, dwu.p, n_in, n_ff, xq.p, dids.p, rows, used, clamp, active.p, out.p, st.s);
  const auto got = out.get();
  for (int t = 0; t < rows; ++t)
    for (int slot = 0; slot < used; ++slot)
      for (int j = 0; j < n_ff; ++j) {
        const int gy = t * used + slot;
        if (t >= 1) {  // beyond the active rows: untouched
          ASSERT_EQ(-3.0f, got[gy * n_ff + j]);
          continue;
        }
        double mg, mu;
        const auto xv = decode_q8(xqv, t * n_in / 32, n_in / 32);
        const double g = std::min<double>(mxfp4_dot(wg, int64_t(ids[gy]) * n_ff + j, n_in, xv, mg), clamp);
        const double u = std::clamp<double>(mxfp4_dot(wu, int64_t(ids[gy]) * n_ff + j, n_in, xv, mu), -clamp, clamp);
        ASSERT_NEAR(u * g / (1 + std::exp(-g)), got[gy * n_ff + j], 1e-6 * (mg + mu) + 1e-7) << gy << " " << j;
      }
  // Down rows of the four (token, slot) rows.
  const int d_in = 6144, d_out = 32;  // 192 blocks: the N = 6 rows
  const auto wd = random_mxfp4(int64_t(experts) * d_out, d_in, 33);
  const auto h = random_floats(size_t(rows) * used * d_in, 34, -1, 1);
  DeviceVector<float> dh(h), dout(size_t(rows) * used * d_out, -3.0f);
  DeviceVector<Q81Block> hq(size_t(rows) * used * d_in / 32);
  kernels::native_quantize_q8_1(dh.p, hq.p, d_in, rows * used, st.s);
  DeviceVector<uint8_t> dwd(wd);
  dspark_moe_down(dwd.p, d_in, d_out, hq.p, dids.p, rows, used, active.p, dout.p, st.s);
  const auto dg = dout.get();
  const auto hqv = hq.get();
  for (int gy = 0; gy < rows * used; ++gy)
    for (int j = 0; j < d_out; ++j) {
      if (gy / used >= 1) {  // skipped rows write zeros
        ASSERT_EQ(0.0f, dg[gy * d_out + j]);
        continue;
      }
      double mag;
      const double want = mxfp4_dot(wd, int64_t(ids[gy]) * d_out + j, d_in, decode_q8(hqv, gy * d_in / 32, d_in / 32), mag);
      ASSERT_NEAR(want, dg[gy * d_out + j], 1e-6 * mag + 1e-7) << gy << " " << j;
    }
  // n_in 5120 (160 blocks): the N = 5 rows of the drafter's own gate and up, one token, one slot.
  {
    const int n5 = 5120, ff5 = 16;
    const auto w5 = random_mxfp4(ff5, n5, 35);
    const auto x5 = random_floats(n5, 36, -2, 2);
    DeviceVector<float> dx5(x5), o5{size_t(ff5)};
    DeviceVector<Q81Block> q5(size_t(n5 / 32));
    kernels::native_quantize_q8_1(dx5.p, q5.p, n5, 1, st.s);
    DeviceVector<uint8_t> dw5(w5);
    DeviceVector<int> id0(std::vector<int>{0});
    dspark_moe_gate_up(dw5.p, dw5.p, n5, ff5, q5.p, id0.p, 1, 1, 100.0f, nullptr, o5.p, st.s);
    const auto got5 = o5.get();
    const auto xv5 = decode_q8(q5.get(), 0, n5 / 32);
    for (int j = 0; j < ff5; ++j) {
      double mag;
      const double g = mxfp4_dot(w5, j, n5, xv5, mag);  // gate = up: clamp 100 leaves both alone
      ASSERT_NEAR(g * g / (1 + std::exp(-g)), got5[j], 1e-5 * mag * (1 + std::fabs(g))) << j;
    }
  }
  EXPECT_EQ("dspark_moe_gate_up: shape", refusal([&] {
              dspark_moe_gate_up(dwg.p, dwu.p, 6176, n_ff, xq.p, dids.p, rows, used, clamp, nullptr, out.p, st.s);
            }));
  EXPECT_EQ("dspark_moe_gate_up: shape", refusal([&] {
              dspark_moe_gate_up(dwg.p, dwu.p, n_in, 24, xq.p, dids.p, rows, used, clamp, nullptr, out.p, st.s);
            }));
  EXPECT_EQ("dspark_moe_down: shape", refusal([&] {
              dspark_moe_down(dwd.p, 100, d_out, hq.p, dids.p, rows, used, nullptr, dout.p, st.s);
            }));
}

// The hash of a draw, from its statement.
uint32_t hash_model(uint64_t counter, uint64_t seed) {
  auto hi = [](uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t(a) * b) >> 32); };
  uint32_t x = uint32_t(counter), q = uint32_t(counter >> 32), y = uint32_t(seed), p = uint32_t(seed >> 32);
  for (uint32_t r = 1; r <= 9; ++r) {
    const uint32_t nx = hi(0xBB67AE85u, y) ^ q ^ (r - 1), ny = hi(0x9E3779B9u, x) ^ p ^ 1u;
    const uint32_t nq = 0xBB67AE85u * y, np = 0x9E3779B9u * x;
    x = nx, y = ny, q = nq, p = np;
  }
  return hi(0xBB67AE85u, y) ^ q;
}

struct Draw {
  int token;
  std::vector<int> ids;
  std::vector<double> probs;
};

Draw draw_model(const std::vector<float>& logits, const DsparkDrawMeta* meta, int draw_row) {
  const int vocab = static_cast<int>(logits.size());
  int k = meta && meta->top_k >= 1 && meta->top_k <= 64 ? meta->top_k : 64;
  k = std::max(1, std::min(k, vocab));
  std::vector<int> order(vocab);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
  std::vector<int> c(order.begin(), order.begin() + k);
  std::vector<float> l;
  for (int i : c) l.push_back(logits[i]);
  int m = k;
  Draw d;
  if (!meta || meta->temperature <= 0) {
    d.token = c[0];
    d.ids = {c[0]};
    d.probs = {1.0};
    return d;
  }
  if (meta->top_p < 1 && m >= 2) {
    double sum = 0, run = 0;
    for (int j = 0; j < m; ++j) sum += std::exp(double(l[j]) - l[0]);
    int mp = m;
    for (int j = 0; j < m; ++j) {
      run += std::exp(double(l[j]) - l[0]) / sum;
      if (run >= meta->top_p) {
        mp = j + 1;
        break;
      }
    }
    m = std::min(m, std::max(1, std::max(mp, int(meta->min_keep))));
  }
  if (meta->min_p > 0 && m >= 2)
    for (int j = 1; j < m; ++j)
      if (l[j] < l[0] + std::log(meta->min_p)) {
        m = j;
        break;
      }
  const float inv_t = 1.0f / meta->temperature;
  for (int j = 0; j < m; ++j)
    if (inv_t != 1.0f) l[j] *= inv_t;
  double sum = 0;
  for (int j = 0; j < m; ++j) sum += std::exp(double(l[j]) - l[0]);
  for (int j = 0; j < m; ++j) {
    d.ids.push_back(c[j]);
    d.probs.push_back(std::exp(double(l[j]) - l[0]) / sum);
  }
  const double u = (hash_model(uint64_t(meta->counter_base + draw_row + 1), meta->seed) >> 8) * (1.0 / 16777216.0);
  d.token = c[m - 1];
  double run = 0;
  for (int j = 0; j < m; ++j) {
    run += d.probs[j];
    if (run > u) {
      d.token = c[j];
      break;
    }
  }
  return d;
}

TEST(DsparkSample, CandidatesProbabilitiesAndDrawMatchTheModel) {
  Stream st;
  EXPECT_EQ(hash_model(12345, 0xDEADBEEFCAFEull), dspark_draw_hash(12345, 0xDEADBEEFCAFEull));
  struct Case {
    int vocab, top_k, min_keep;
    float temperature, top_p, min_p;
    size_t want_m;  // 0: not checked
  };
  const Case cases[] = {
      {5000, 0, 0, 1.0f, 1.0f, 0.0f, 64},    {5000, 100, 0, 0.7f, 1.0f, 0.0f, 64}, {10, 0, 0, 1.0f, 1.0f, 0.0f, 10},
      {70000, 20, 3, 1.3f, 0.05f, 0.0f, 3},  {70000, 40, 0, 1.0f, 1.0f, 0.5f, 0},  {5000, 8, 0, 0.0f, 1.0f, 0.0f, 1},
  };
  DeviceVector<int2> parts(size_t(64) * 64);
  DeviceVector<int> token(size_t(1)), ids(size_t(64));
  DeviceVector<float> probs(size_t(64));
  for (const Case& c : cases) {
    SCOPED_TRACE("vocab " + std::to_string(c.vocab) + " top_k " + std::to_string(c.top_k));
    auto logits = random_floats(c.vocab, 40 + c.vocab, -4, 4);
    logits[c.vocab / 2] = 9.0f;  // two equal logits at the top: the smaller id first
    logits[c.vocab / 3] = 9.0f;
    DsparkDrawMeta meta{1000, 0x1234567890ull, c.top_k, c.min_keep, c.temperature, c.top_p, c.min_p};
    DeviceVector<uint8_t> dmeta{std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&meta),
                                                     reinterpret_cast<uint8_t*>(&meta) + sizeof meta)};
    DeviceVector<float> dl(logits);
    dspark_sample_row(dl.p, c.vocab, reinterpret_cast<const DsparkDrawMeta*>(dmeta.p), 2, token.p, ids.p, probs.p,
                      parts.p, st.s);
    const Draw want = draw_model(logits, &meta, 2);
    const auto gi = ids.get();
    const auto gp = probs.get();
    ASSERT_EQ(want.token, token.get()[0]);
    if (c.want_m) {
      EXPECT_EQ(c.want_m, want.ids.size());
    }
    EXPECT_EQ(c.vocab / 3, gi[0]);
    for (int j = 0; j < 64; ++j) {
      ASSERT_EQ(j < int(want.ids.size()) ? want.ids[j] : -1, gi[j]) << j;
      ASSERT_NEAR(j < int(want.ids.size()) ? want.probs[j] : 0.0, gp[j], 1e-6) << j;
    }
  }
  DeviceVector<float> dl(size_t(10));
  EXPECT_EQ("dspark_sample_row: empty vocab", refusal([&] {
              dspark_sample_row(dl.p, 0, nullptr, 0, token.p, ids.p, probs.p, parts.p, st.s);
            }));
  EXPECT_EQ("dspark_sample_row: vocab exceeds 262144", refusal([&] {
              dspark_sample_row(dl.p, 262145, nullptr, 0, token.p, ids.p, probs.p, parts.p, st.s);
            }));
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
