// The glm5next attention kernels against double references: the sparse latent attention over
// cell lists (with empty splits and the 8- and 16-head forms), and the KDA front, scan, step and
// gated norm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel_refs.h"
#include "models/glm5next/caches.h"
#include "models/glm5next/kernels.h"

namespace trevik::test {
namespace {

namespace g5 = models::glm5next;

TEST_F(GlmKernels, SparseLatentAttentionAgainstADoubleSoftmax) {
  const int32_t L = 512, positions = 200, per_row = 130;  // three splits, the last of 2 cells
  const std::vector<float> latent = random_floats(size_t(positions) * L, 21);
  for (const int32_t heads : {8, 16, 24}) {
    SCOPED_TRACE(heads);
    const int32_t rows = 3;
    const std::vector<float> q = random_floats(size_t(rows) * heads * L, 22, -0.2f, 0.2f);
    std::vector<int32_t> cells(size_t(rows) * per_row), lengths = {150, 200, 60};
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t i = 0; i < per_row; ++i) cells[size_t(r) * per_row + i] = (i * 7 + r * 13) % positions;
    for (int32_t i = 0; i < per_row; i += 9) cells[i] = -1;
    // Row 2: its second split only holds cells at or past its cache length or none.
    for (int32_t i = 64; i < 128; ++i) cells[size_t(2) * per_row + i] = i % 2 ? -1 : 60 + i;
    const float scale = 1.0f / std::sqrt(192.0f);
    DeviceVector<float> dq(q), dl(latent), out(q.size(), 7.0f);
    DeviceVector<float> partial(size_t(g5::mla_partial_floats(rows, heads, per_row)), 0.0f);
    DeviceVector<int32_t> dc(cells), dlen(lengths);
    g5::launch_mla_sparse(dq.p, dl.p, dc.p, dlen.p, out.p, scale, rows, heads, per_row, partial.p, nullptr);
    std::vector<double> want(q.size(), 0.0);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t h = 0; h < heads; ++h) {
        const float* qh = &q[(size_t(r) * heads + h) * L];
        std::vector<double> s;
        std::vector<int32_t> used;
        for (int32_t i = 0; i < per_row; ++i) {
          const int32_t c = cells[size_t(r) * per_row + i];
          if (c < 0 || c >= lengths[r]) continue;
          double dot = 0;
          for (int32_t x = 0; x < L; ++x) dot += double(qh[x]) * latent[size_t(c) * L + x];
          s.push_back(dot * scale);
          used.push_back(c);
        }
        const double m = *std::max_element(s.begin(), s.end());
        double den = 0;
        for (double& v : s) den += (v = std::exp(v - m));
        for (size_t j = 0; j < s.size(); ++j)
          for (int32_t x = 0; x < L; ++x)
            want[(size_t(r) * heads + h) * L + x] += s[j] / den * latent[size_t(used[j]) * L + x];
      }
    // Scores of 512-term dots below 0.2 x 1 in each term, then a weighted mean of rows below 1:
    // a few hundred float roundings of values below 1 at most.
    expect_near_all(out.get(), want, 2e-5, 0, "heads " + std::to_string(heads));
  }
  // Head counts not a multiple of 8 launch nothing.
  DeviceVector<float> out(size_t(12) * L, 7.0f);
  g5::launch_mla_sparse(out.p, out.p, nullptr, nullptr, out.p, 1.0f, 1, 12, 4, out.p, nullptr);
  EXPECT_EQ(out.get(), std::vector<float>(out.n, 7.0f));
}

// The front of one row and head in doubles: conv, SiLU, norms, the decay gate and beta.
struct FrontRef {
  std::vector<double> q, k, v, g;
  double beta = 0, c = 0;
};

FrontRef front_ref(const float* cur, int64_t spacing, const float* hist, const std::vector<float>& taps,
                   const std::vector<float>& decay, const std::vector<float>& bias,
                   const std::vector<float>& a, float beta_in, int32_t H, int32_t D, int32_t h) {
  const int64_t HD = int64_t(H) * D;
  FrontRef f;
  std::vector<double> y[3];
  for (int part = 0; part < 3; ++part)
    for (int32_t i = 0; i < D; ++i) {
      const int64_t c = int64_t(h) * D + i;
      const float* w = taps.data() + 4 * HD * part;
      double v = double(w[3 * HD + c]) * cur[part * spacing + c];
      for (int n = 0; n < 3; ++n) v += double(w[n * HD + c]) * hist[n * 3 * HD + part * HD + c];
      y[part].push_back(v / (1 + std::exp(-v)));
    }
  double sq = 0, sk = 0;
  for (int32_t i = 0; i < D; ++i) {
    sq += y[0][i] * y[0][i];
    sk += y[1][i] * y[1][i];
  }
  for (int32_t i = 0; i < D; ++i) {
    const int64_t c = int64_t(h) * D + i;
    f.q.push_back(y[0][i] / std::sqrt(sq + 1e-6) / std::sqrt(double(D)));
    f.k.push_back(y[1][i] / std::sqrt(sk + 1e-6));
    f.v.push_back(y[2][i]);
    const double x = double(a[h]) * (double(decay[c]) + bias[c]);
    f.g.push_back(std::exp(-5.0 / (1 + std::exp(x))));
    f.c += f.q.back() * f.k.back();
  }
  f.beta = 1 / (1 + std::exp(-double(beta_in)));
  return f;
}

TEST_F(GlmKernels, KdaFrontOfADecodeRowAndOfWindowRows) {
  const int32_t H = 3, D = 16, rows = 4;
  const int64_t HD = H * D;
  const std::vector<float> taps = random_floats(12 * HD, 31);
  const std::vector<float> bias = random_floats(HD, 32), a = random_floats(H, 33, 0.5f, 2.0f);
  // The work buffer: three history rows then the window's rows, [q | k | v] each.
  const std::vector<float> work = random_floats(size_t(3 + rows) * 3 * HD, 34, -2, 2);
  std::vector<float> decay = random_floats(size_t(rows) * HD, 35, -3, 3),
                     beta = random_floats(size_t(rows) * H, 36);
  // g = exp(-5 / (1 + exp(a))): a large positive a gives g close to 1, a large negative one
  // close to exp(-5).
  decay[0] = 60.0f;
  decay[1] = -60.0f;
  DeviceVector<float> dtaps(taps), dbias(bias), da(a), dwork(work), ddecay(decay), dbeta(beta);
  DeviceVector<float> fronts(size_t(rows) * (4 * HD + 2 * H), 0.0f);
  g5::launch_kda_front_rows(dwork.p, dtaps.p, ddecay.p, dbias.p, da.p, dbeta.p, fronts.p, rows, H, D,
                            nullptr);
  std::vector<double> want(fronts.n);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t h = 0; h < H; ++h) {
      const std::vector<float> dr(decay.begin() + r * HD, decay.begin() + (r + 1) * HD);
      const FrontRef f = front_ref(&work[(3 + r) * 3 * HD], HD, &work[r * 3 * HD], taps, dr, bias, a,
                                   beta[size_t(r) * H + h], H, D, h);
      double* row = &want[size_t(r) * (4 * HD + 2 * H)];
      for (int32_t i = 0; i < D; ++i) {
        row[h * D + i] = f.q[i];
        row[HD + h * D + i] = f.k[i];
        row[2 * HD + h * D + i] = f.v[i];
        row[3 * HD + h * D + i] = f.g[i];
      }
      row[4 * HD + h] = f.beta;
      row[4 * HD + H + h] = f.c;
    }
  // Values of order 1 after a few dozen float operations each.
  expect_near_all(fronts.get(), want, 2e-6, 1e-5, "window rows");
  const std::vector<float> got = fronts.get();
  EXPECT_NEAR(got[3 * HD], 1.0, 1e-6);
  EXPECT_NEAR(got[3 * HD + 1], std::exp(-5.0), 1e-6);

  // The decode form: the current row spaced by 100 floats, the conv window in place.
  std::vector<float> current(300 + HD);
  for (int part = 0; part < 3; ++part)
    for (int64_t c = 0; c < HD; ++c) current[part * 100 + c] = work[3 * 3 * HD + part * HD + c];
  DeviceVector<float> dcur(current), window(std::vector<float>(work.begin(), work.begin() + 9 * HD));
  DeviceVector<float> q(HD, 0.0f), k(HD, 0.0f), v(HD, 0.0f), g(HD, 0.0f), b(H, 0.0f);
  g5::launch_kda_front(dcur.p, 100, window.p, dtaps.p, ddecay.p, dbias.p, da.p, dbeta.p, q.p, k.p, v.p, g.p,
                       b.p, H, D, nullptr);
  const std::vector<float> first(got.begin(), got.begin() + 4 * HD + H);
  std::vector<float> decode = q.get();
  for (const auto* part : {&k, &v, &g, &b}) {
    const std::vector<float> x = part->get();
    decode.insert(decode.end(), x.begin(), x.end());
  }
  // The same arithmetic in both forms: the same bits.
  EXPECT_EQ(decode, first);
  DeviceVector<float> none(HD, 4.0f);
  g5::launch_kda_front(dcur.p, 100, window.p, dtaps.p, ddecay.p, dbias.p, da.p, dbeta.p, none.p, none.p,
                       none.p, none.p, none.p, H, 1025, nullptr);
  g5::launch_kda_front_rows(dwork.p, dtaps.p, ddecay.p, dbias.p, da.p, dbeta.p, none.p, 0, H, D, nullptr);
  EXPECT_EQ(none.get(), std::vector<float>(HD, 4.0f));
}

// The recurrence of one head in doubles over front rows, returning the reads.
void kda_ref(std::vector<double>& S, const std::vector<float>& fronts, int32_t rows, int32_t H, int32_t D,
             int32_t h, std::vector<double>& reads, std::vector<double>* first) {
  const int64_t HD = int64_t(H) * D, stride = 4 * HD + 2 * H;
  for (int32_t t = 0; t < rows; ++t) {
    const float* f = &fronts[size_t(t) * stride];
    for (int32_t j = 0; j < D; ++j) {
      double p = 0, a = 0;
      for (int32_t i = 0; i < D; ++i) {
        const double s = S[(size_t(h) * D + j) * D + i], g = f[3 * HD + h * D + i];
        p += g * f[HD + h * D + i] * s;
        a += g * f[h * D + i] * s;
      }
      const double u = f[4 * HD + h] * (f[2 * HD + h * D + j] - p);
      for (int32_t i = 0; i < D; ++i) {
        double& s = S[(size_t(h) * D + j) * D + i];
        s = f[3 * HD + h * D + i] * s + f[HD + h * D + i] * u;
      }
      reads[(size_t(t) * H + h) * D + j] = a + f[4 * HD + H + h] * u;
    }
    if (t == 0 && first != nullptr)
      std::copy(S.begin() + size_t(h) * D * D, S.begin() + size_t(h + 1) * D * D,
                first->begin() + size_t(h) * D * D);
  }
}

TEST_F(GlmKernels, KdaScanStepAndNorm) {
  for (const int32_t D : {16, 32, 128}) {
    SCOPED_TRACE(D);
    const int32_t H = 2, rows = 5;
    const int64_t HD = H * D, stride = 4 * HD + 2 * H;
    std::vector<float> fronts = random_floats(size_t(rows) * stride, 41, -0.5f, 0.5f);
    for (int32_t t = 0; t < rows; ++t) {
      for (int64_t i = 0; i < HD; ++i)
        fronts[t * stride + 3 * HD + i] = 0.6f + 0.4f * std::fabs(fronts[t * stride + 3 * HD + i]);
      // c = q.k per head, in float as the front adds it.
      for (int32_t h = 0; h < H; ++h) {
        float c = 0.0f;
        for (int32_t i = 0; i < D; ++i)
          c += fronts[t * stride + h * D + i] * fronts[t * stride + HD + h * D + i];
        fronts[t * stride + 4 * HD + H + h] = c;
      }
    }
    const std::vector<float> state0 = random_floats(size_t(H) * D * D, 42, -0.3f, 0.3f);
    DeviceVector<float> state(state0), df(fronts), reads(size_t(rows) * HD, 0.0f), snap(state0.size(), 0.0f);
    ASSERT_TRUE(g5::launch_kda_scan(state.p, df.p, reads.p, rows, H, D, D, nullptr, snap.p));
    std::vector<double> S(state0.begin(), state0.end()), want(reads.n), first(state0.size());
    for (int32_t h = 0; h < H; ++h) kda_ref(S, fronts, rows, H, D, h, want, &first);
    // Values below 1 through five rows of D-term sums.
    expect_near_all(reads.get(), want, 1e-5, 1e-5, "reads");
    expect_near_all(state.get(), S, 1e-5, 1e-5, "state");
    // The first-row state is the state one step gives, bit for bit (the same update).
    DeviceVector<float> one(state0), q(HD), k(HD), v(HD), g(HD), b(H), out(HD);
    std::vector<float> parts[5];
    for (int p = 0; p < 4; ++p) parts[p].assign(fronts.begin() + p * HD, fronts.begin() + (p + 1) * HD);
    parts[4].assign(fronts.begin() + 4 * HD, fronts.begin() + 4 * HD + H);
    DeviceVector<float> pq(parts[0]), pk(parts[1]), pv(parts[2]), pg(parts[3]), pb(parts[4]);
    g5::launch_kda_step(one.p, pq.p, pk.p, pv.p, pg.p, pb.p, out.p, H, D, D, nullptr);
    const std::vector<float> stepped = one.get();
    const std::vector<float> snapped = snap.get();
    EXPECT_EQ(stepped, snapped);
    const std::vector<float> first_reads = reads.get();
    EXPECT_EQ(out.get(), std::vector<float>(first_reads.begin(), first_reads.begin() + HD));
  }
  // A head width the scan has no form for: false, nothing launched; a step of V = 100.
  DeviceVector<float> state(size_t(48) * 48, 1.0f);
  EXPECT_FALSE(g5::launch_kda_scan(state.p, state.p, state.p, 1, 1, 48, 48, nullptr));
  EXPECT_FALSE(g5::launch_kda_scan(state.p, state.p, state.p, 1, 1, 32, 16, nullptr));
  EXPECT_EQ(state.get(), std::vector<float>(state.n, 1.0f));
  {
    const int32_t D = 8, V = 100;
    const std::vector<float> s0 = random_floats(size_t(V) * D, 43);
    const std::vector<float> q = random_floats(D, 44), k = random_floats(D, 45), v = random_floats(V, 46);
    const std::vector<float> g(D, 0.9f), b = {0.5f};
    DeviceVector<float> ds(s0), dq(q), dk(k), dv(v), dg(g), db(b), out(V + 28, 3.0f);
    g5::launch_kda_step(ds.p, dq.p, dk.p, dv.p, dg.p, db.p, out.p, 1, D, V, nullptr);
    double c = 0;
    for (int32_t i = 0; i < D; ++i) c += double(q[i]) * k[i];
    std::vector<double> want(V + 28, 3.0);
    for (int32_t j = 0; j < V; ++j) {
      double p = 0, a = 0;
      for (int32_t i = 0; i < D; ++i) {
        p += 0.9 * k[i] * s0[j * D + i];
        a += 0.9 * q[i] * s0[j * D + i];
      }
      want[j] = a + c * 0.5 * (v[j] - p);
    }
    expect_near_all(out.get(), want, 1e-5, 1e-5, "a step of 100 columns");
    DeviceVector<float> kept(4, 3.0f);
    g5::launch_kda_step(ds.p, dq.p, dk.p, dv.p, dg.p, db.p, kept.p, 1, 257, 4, nullptr);
    EXPECT_EQ(kept.get(), std::vector<float>(4, 3.0f));
  }
  // The gated norm, one warp per row.
  const int32_t rows = 11, V = 48;
  const std::vector<float> x = random_floats(size_t(rows) * V, 47, -3, 3),
                           gate = random_floats(x.size(), 48, -4, 4);
  const std::vector<float> w = random_floats(V, 49);
  DeviceVector<float> dx(x), dgate(gate), dw(w), out(x.size(), 0.0f);
  g5::launch_kda_norm(dx.p, dgate.p, dw.p, out.p, rows, V, 1e-5f, nullptr);
  std::vector<double> want(x.size());
  for (int32_t r = 0; r < rows; ++r) {
    double ss = 0;
    for (int32_t c = 0; c < V; ++c) ss += double(x[r * V + c]) * x[r * V + c];
    const double scale = 1 / std::sqrt(ss / V + 1e-5);
    for (int32_t c = 0; c < V; ++c)
      want[r * V + c] = x[r * V + c] * scale * w[c] / (1 + std::exp(-double(gate[r * V + c])));
  }
  // Outputs below about 3 after a 48-term sum and a few roundings.
  expect_near_all(out.get(), want, 2e-6, 1e-5, "norm");
  DeviceVector<float> kept(4, 3.0f);
  g5::launch_kda_norm(dx.p, dgate.p, dw.p, kept.p, 0, V, 1e-5f, nullptr);
  EXPECT_EQ(kept.get(), std::vector<float>(4, 3.0f));
}

}  // namespace
}  // namespace trevik::test
