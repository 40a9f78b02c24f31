// The DSpark drafter's kernels bit for bit against their CPU models: the ring store with its
// wrap, the block attention over the window edges, the confidence dot product, the Markov
// argmax ties, infinities and NaN on both bias paths, and the stream mean.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "models/ernie55/kernels/dspark.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/ernie55/dspark_model.h"

namespace trevik::models::ernie55::test {
namespace {

constexpr int kSlots = 256;

std::vector<uint16_t> random_ring(int D, uint32_t seed) {
  const auto v = random_floats(static_cast<size_t>(kSlots) * D, seed, -1.5f, 1.5f);
  std::vector<uint16_t> r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = model::ring_bits(v[i]);
  return r;
}

TEST(ErnieDspark, ContextStoreWrapsTheRing) {
  const int D = 512, rows = 3;
  const RopeTable rope = rope_table_plain(8000000.0f);
  const auto kv = random_floats(rows * D, 10, -3, 3), w = random_floats(D, 11, 0.5f, 1.5f);
  std::vector<uint16_t> ring = random_ring(D, 12);
  Dev<float> kvd(kv), wd(w);
  Dev<uint16_t> rd(ring);
  // Positions 254, 255, 256: the third lands in slot 0. Then 510 replaces slot 254.
  dspark_kv_ctx_store(kvd.get(), wd.get(), 254, rows, D, kSlots, 1e-6f, rope, rd.get(), nullptr);
  for (int r = 0; r < rows; ++r) model::kv_ctx_store(kv.data() + r * D, w.data(), 254 + r, D, kSlots, 1e-6f, ref_of(rope), ring.data());
  dspark_kv_ctx_store(kvd.get() + D, wd.get(), 510, 1, D, kSlots, 1e-6f, rope, rd.get(), nullptr);
  model::kv_ctx_store(kv.data() + D, w.data(), 510, D, kSlots, 1e-6f, ref_of(rope), ring.data());
  dspark_kv_ctx_store(kvd.get(), wd.get(), 7, 0, D, kSlots, 1e-6f, rope, rd.get(), nullptr);  // nothing
  const auto got = rd.download();
  EXPECT_EQ(0, std::memcmp(ring.data(), got.data(), ring.size() * 2));
  // Slot 254 now holds position 510's rotation, not 254's.
  std::vector<uint16_t> other(ring.size());
  model::kv_ctx_store(kv.data() + D, w.data(), 254, D, kSlots, 1e-6f, ref_of(rope), other.data());
  EXPECT_NE(0, std::memcmp(other.data() + 254 * D, got.data() + 254 * D, D * 2));
}

struct AttnCase {
  int64_t ctx_end, lo;
  int L, H, D, window;
  float sink;
};

TEST(ErnieDspark, BlockAttentionWindows) {
  const AttnCase cases[] = {
      {300, 44, 4, 2, 64, 128, 0.5f},   // the window wraps the ring
      {0, 0, 7, 1, 128, 128, 0.0f},     // empty entry: the block rows alone
      {10, 20, 3, 2, 64, 128, -1.0f},   // ctx_end below lo: the block rows alone
      {50, 10, 2, 1, 64, 128, 0.2f},    // the window starts at lo
      {50, 0, 1, 3, 64, 128, 1.0f},     // below 0: at 0
      {400, 0, 5, 2, 512, 16, 0.0f},    // head width 512, a short window
      {100, 0, 2, 1, 64, 32, 80.0f},    // a large sink takes nearly all the mass
  };
  for (const AttnCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ctx_end " << c.ctx_end << " lo " << c.lo << " D " << c.D);
    const auto q = random_floats(c.L * c.H * c.D, 20 + c.D, -1, 1), kv = random_floats(c.L * c.D, 21, -1, 1);
    const auto sinks = std::vector<float>(c.H, c.sink);
    const std::vector<uint16_t> ring = random_ring(c.D, 22);
    Dev<float> qd(q), kvd(kv), sd(sinks), od(c.L * c.H * c.D);
    Dev<uint16_t> rd(ring);
    dspark_swa_block_attn(qd.get(), rd.get(), kvd.get(), sd.get(), c.ctx_end, c.lo, c.L, c.H, c.D, c.window, kSlots,
                          od.get(), nullptr);
    const auto got = od.download();
    std::vector<float> want(got.size());
    for (int i = 0; i < c.L; ++i)
      for (int h = 0; h < c.H; ++h)
        model::swa_block_attn(q.data() + (i * c.H + h) * c.D, ring.data(), kv.data(), c.sink, c.ctx_end, c.lo, c.L,
                              c.D, c.window, kSlots, want.data() + (i * c.H + h) * c.D);
    expect_bits(want, got, "attention");
    if (c.sink > 50) {
      for (float v : got) EXPECT_LT(std::fabs(v), 1e-20f);
    }
  }
  // The block rows alone: a different ring changes nothing when ctx_end is below lo.
  {
    const auto q = random_floats(64, 30), kv = random_floats(64, 31);
    Dev<float> qd(q), kvd(kv), sd(std::vector<float>{0.0f}), o1(64), o2(64);
    Dev<uint16_t> r1(random_ring(64, 32)), r2(random_ring(64, 33));
    dspark_swa_block_attn(qd.get(), r1.get(), kvd.get(), sd.get(), 5, 9, 1, 1, 64, 128, kSlots, o1.get(), nullptr);
    dspark_swa_block_attn(qd.get(), r2.get(), kvd.get(), sd.get(), 5, 9, 1, 1, 64, 128, kSlots, o2.get(), nullptr);
    expect_bits(o1.download(), o2.download(), "block rows only");
  }
  try {
    dspark_swa_block_attn(nullptr, nullptr, nullptr, nullptr, 0, 0, 1, 1, 520, 128, kSlots, nullptr, nullptr);
    ADD_FAILURE() << "head width 520 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("ernie55 dspark_swa_block_attn: head_dim", e.what());
  }
}

TEST(ErnieDspark, ConfidenceAndStreamMean) {
  const int rows = 3, width = 300;
  const auto w = random_floats(width, 40), h = random_floats(rows * width, 41, -4, 4);
  Dev<float> wd(w), hd(h), od(rows);
  dspark_conf_h(wd.get(), hd.get(), rows, width, od.get(), nullptr);
  std::vector<float> want(rows);
  for (int r = 0; r < rows; ++r) want[r] = model::conf_h(w.data(), h.data() + r * width, width);
  expect_bits(want, od.download(), "conf_h");

  // Two rows of width 300 into a stride of 700 at column 100; everything else untouched.
  const auto in = random_floats(2 * 4 * width, 42, -2, 2);
  const int stride = 700;
  std::vector<float> out(2 * stride, 7.0f);
  Dev<float> ind(in), outd(out);
  mhc_stream_mean(ind.get(), 2, width, outd.get() + 100, stride, nullptr);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < width; ++c) out[r * stride + 100 + c] = model::stream_mean(in.data(), r, width, c);
  expect_bits(out, outd.download(), "stream mean");
}

// A Q8_0 matrix of n rows and rank columns with small scales.
std::vector<uint8_t> q8_matrix(int n, int rank, uint32_t seed) {
  const int nb = rank / 32;
  std::vector<uint8_t> m(static_cast<size_t>(n) * nb * 34);
  const auto v = random_floats(m.size(), seed, -1, 1);
  for (size_t b = 0; b < m.size() / 34; ++b) {
    const uint16_t d = model::half_bits(0.01f + 0.02f * std::fabs(v[b * 34]));
    std::memcpy(&m[b * 34], &d, 2);
    for (int k = 0; k < 32; ++k) m[b * 34 + 2 + k] = static_cast<uint8_t>(static_cast<int8_t>(v[b * 34 + 2 + k] * 127));
  }
  return m;
}

struct MarkovRun {
  int token;
  std::vector<float> part_v;
  std::vector<int32_t> part_i;
};

const float kRanges[4] = {-3.0f, 2.0f, -6.0f, 4.0f};
const float kTs[4] = {0.5f, -0.25f, 0.125f, -0.0625f};

MarkovRun run_plain(const std::vector<float>& base, const std::vector<float>& bias) {
  Dev<float> bd(base), bsd(bias), rd(std::vector<float>(kRanges, kRanges + 4)), td(std::vector<float>(kTs, kTs + 4)),
      pv(256);
  Dev<int32_t> pi(256), tok(1);
  dspark_markov_multimax_argmax(bd.get(), bsd.get(), rd.get(), td.get(), static_cast<int>(base.size()), pv.get(),
                                pi.get(), tok.get(), nullptr);
  return {tok.download()[0], pv.download(), pi.download()};
}

MarkovRun run_q8(const std::vector<float>& base, const std::vector<uint8_t>& w2, const std::vector<float>& me,
                 int rank) {
  Dev<float> bd(base), med(me), rd(std::vector<float>(kRanges, kRanges + 4)), td(std::vector<float>(kTs, kTs + 4)),
      pv(256);
  Dev<uint8_t> wd(w2);
  Dev<int32_t> pi(256), tok(1);
  dspark_markov_q8_multimax_argmax(bd.get(), wd.get(), med.get(), rd.get(), td.get(), static_cast<int>(base.size()),
                                   rank, pv.get(), pi.get(), tok.get(), nullptr);
  return {tok.download()[0], pv.download(), pi.download()};
}

TEST(ErnieDspark, MarkovArgmaxTiesInfinitiesAndNaN) {
  // 70,000 entries: thread 1000 of block 3 and id 66,000 (block 1) tie; the smaller id wins
  // across blocks.
  const int n = 70000;
  auto base = random_floats(n, 50, -2, 2);
  std::vector<float> bias(n, 0.0f);
  base[66000] = 3.9f;
  base[1000] = 3.9f;
  base[500] = NAN;
  const auto want_y = model::markov_values(base, bias, kRanges, kTs);
  MarkovRun r = run_plain(base, bias);
  EXPECT_EQ(1000, r.token);
  EXPECT_EQ(model::argmax_of(want_y), r.token);
  // Each block's partial winner: thread g of block b walks g, g + 65,536, ...
  for (int b = 0; b < 256; ++b) {
    model::ArgmaxRef best;
    for (int g = 256 * b; g < 256 * (b + 1); ++g)
      for (int v = g; v < n; v += 65536) best.take(want_y[v], v);
    ASSERT_EQ(best.i, r.part_i[b]) << b;
    ASSERT_EQ(0, std::memcmp(&best.v, &r.part_v[b], 4)) << b;
  }
  // +inf passes the transform and wins; all -inf (with NaN) gives 0.
  base[40000] = INFINITY;
  EXPECT_EQ(40000, run_plain(base, bias).token);
  std::vector<float> low(300, -INFINITY);
  low[7] = NAN;
  EXPECT_EQ(0, run_plain(low, std::vector<float>(300, 0.0f)).token);
  // A small vocabulary: idle threads never beat a real candidate.
  std::vector<float> small = {-5.0f, -4.0f, -9.0f};
  EXPECT_EQ(model::argmax_of(model::markov_values(small, std::vector<float>(3, 0.0f), kRanges, kTs)),
            run_plain(small, std::vector<float>(3, 0.0f)).token);
}

TEST(ErnieDspark, MarkovQ8BiasPaths) {
  EXPECT_EQ(8704u + 1024u, dspark_markov_q8_smem(256));
  EXPECT_EQ(1280u, dspark_markov_q8_smem(320));
  for (int rank : {256, 320, 64}) {
    SCOPED_TRACE(rank);
    const int n = 9000 + 13;  // a partial last tile
    const auto w2 = q8_matrix(n, rank, 60 + rank);
    const auto me = random_floats(rank, 61, -1, 1);
    auto base = random_floats(n, 62, -0.5f, 0.5f);
    base[17] = NAN;
    std::vector<float> bias(n);
    for (int v = 0; v < n; ++v) bias[v] = model::q8_row_dot(w2.data(), v, rank, me.data());
    const auto y = model::markov_values(base, bias, kRanges, kTs);
    const MarkovRun r = run_q8(base, w2, me, rank);
    EXPECT_EQ(model::argmax_of(y), r.token);
    // Every block's partial winner, by the rows it covers on its path.
    const bool tiled = rank / 32 <= 8;
    for (int b = 0; b < 256; ++b) {
      model::ArgmaxRef best;
      if (tiled) {
        for (int t0 = 32 * b; t0 < n; t0 += 32 * 256)
          for (int v = t0; v < std::min(n, t0 + 32); ++v) best.take(y[v], v);
      } else {
        for (int g = 256 * b; g < 256 * (b + 1); ++g)
          for (int v = g; v < n; v += 65536) best.take(y[v], v);
      }
      ASSERT_EQ(best.i, r.part_i[b]) << b;
      ASSERT_EQ(0, std::memcmp(&best.v, &r.part_v[b], 4)) << b;
    }
    // The plain path with the same bias picks the same token.
    EXPECT_EQ(r.token, run_plain(base, bias).token);
  }
  expect_refusal([] { dspark_markov_q8_multimax_argmax(nullptr, nullptr, nullptr, nullptr, nullptr, 10, 100, nullptr,
                                                       nullptr, nullptr, nullptr); },
                 "ernie55 dspark_markov_q8_multimax_argmax: rank");
  expect_refusal([] { dspark_markov_q8_multimax_argmax(nullptr, nullptr, nullptr, nullptr, nullptr, 10, 0, nullptr,
                                                       nullptr, nullptr, nullptr); },
                 "ernie55 dspark_markov_q8_multimax_argmax: rank");
}

}  // namespace
}  // namespace trevik::models::ernie55::test
