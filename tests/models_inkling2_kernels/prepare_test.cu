// The attention input preparation against a CPU reference (convolution over the rings, norms,
// temperature, Hadamard rotation), the cache record encoders bit-exact against CPU encoders,
// the ring store, and attention_window's fused kernel against the prepare-then-attend path.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hostcuda/testing.h"
#include "models/inkling2/kernels/prepare_device.cuh"
#include "platform/device_caches.h"
#include "support.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2::test {
namespace {

// ---- CPU encoders, written from the formats' definitions --------------------------------------

uint8_t e4m3_encode(double x) {  // round to nearest even, saturating to +-448
  const uint8_t sign = x < 0 ? 0x80 : 0;
  double m = std::fabs(x);
  if (m >= 448) return sign | 0x7e;
  int e = m > 0 ? static_cast<int>(std::floor(std::log2(m))) : -10;
  if (e < -6) {  // subnormal: steps of 2^-9
    const double q = std::nearbyint(m / std::ldexp(1.0, -9));
    return sign | static_cast<uint8_t>(q);  // q == 8 is the smallest normal, encoded alike
  }
  double frac = m / std::ldexp(1.0, e) - 1.0;
  double q = std::nearbyint(frac * 8);
  if (q == 8) {
    q = 0;
    ++e;
  }
  if (e > 8 || (e == 8 && q > 6)) return sign | 0x7e;
  return sign | static_cast<uint8_t>((e + 7) << 3 | static_cast<int>(q));
}

unsigned e2m1_encode(double x) {
  const double m = std::fabs(x);
  const unsigned c = m <= 0.25   ? 0
                     : m < 0.75  ? 1
                     : m <= 1.25 ? 2
                     : m < 1.75  ? 3
                     : m <= 2.5  ? 4
                     : m < 3.5   ? 5
                     : m <= 5    ? 6
                                 : 7;
  return c | (x < 0 ? 8u : 0u);
}

std::vector<uint8_t> encode(Kv f, const float* v) {
  std::vector<uint8_t> r(record_bytes(f), 0);
  switch (f) {
    case Kv::fp16:
      for (int d = 0; d < 128; ++d) {
        const uint16_t b = hostcuda::float_to_half(v[d]);
        std::memcpy(&r[2 * d], &b, 2);
      }
      break;
    case Kv::fp8:
      for (int d = 0; d < 128; ++d) r[d] = e4m3_encode(v[d]);
      break;
    case Kv::int8:
      for (int h = 0; h < 2; ++h) {
        float amax = 0;
        for (int d = 0; d < 64; ++d) amax = std::max(amax, std::fabs(v[64 * h + d]));
        const uint16_t sb = hostcuda::float_to_half(amax / 127.0f);
        const float s = hostcuda::half_to_float(sb);
        for (int d = 0; d < 64; ++d) {
          int q = s > 0 ? static_cast<int>(std::nearbyint(v[64 * h + d] / s)) : 0;
          r[64 * h + d] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -127, 127)));
        }
        std::memcpy(&r[128 + 2 * h], &sb, 2);
      }
      break;
    case Kv::nvfp4:
      for (int b = 0; b < 8; ++b) {
        float amax = 0;
        for (int d = 0; d < 16; ++d) amax = std::max(amax, std::fabs(v[16 * b + d]));
        amax = std::max(amax, 0.01171875f);
        const uint8_t sc = e4m3_encode(amax / 6.0f);
        const float s = static_cast<float>(hostcuda::e4m3_to_double(sc));
        for (int d = 0; d < 16; d += 2) {
          const unsigned lo = e2m1_encode(std::clamp(v[16 * b + d] / s, -6.0f, 6.0f));
          const unsigned hi = e2m1_encode(std::clamp(v[16 * b + d + 1] / s, -6.0f, 6.0f));
          r[(16 * b + d) / 2] = static_cast<uint8_t>(lo | hi << 4);
        }
        r[64 + b] = sc;
      }
      break;
  }
  return r;
}

__global__ void encode_kernel(const float* in, uint8_t* out, int format, int records) {
  const int w = threadIdx.x / 32, lane = threadIdx.x % 32;
  const dev::KvFormat f = static_cast<dev::KvFormat>(format);
  for (int i = w; i < records; i += blockDim.x / 32) {
    float v[4];
    for (int e = 0; e < 4; ++e) v[e] = in[i * 128 + 4 * lane + e];
    dev::store_record(f, v, out + i * dev::record_size(f));
  }
}

TEST(Prepare, RecordEncodersMatchTheCpuEncoders) {
  const int n = 64;
  auto v = random_floats(n * 128, 5, -3.0f, 3.0f);
  for (int d = 64; d < 128; ++d) v[128 + d] = 0.0f;  // record 1: second half zero (scale 0)
  for (int d = 0; d < 16; ++d) v[256 + d] = 0.0f;    // record 2: a zero group of 16
  for (int i = 3; i < n; ++i) {                      // a spread of magnitudes
    const float s = std::ldexp(1.0f, (i % 24) - 12);
    for (int d = 0; d < 128; ++d) v[i * 128 + d] *= s;
  }
  v[5 * 128] = 1000.0f;  // saturates fp8
  Dev<float> din(v);
  for (Kv f : {Kv::fp16, Kv::fp8, Kv::int8, Kv::nvfp4}) {
    SCOPED_TRACE(static_cast<int>(f));
    Dev<uint8_t> out(static_cast<size_t>(n) * record_bytes(f));
    kernels::LaunchShape shape;
    shape.block = dim3(128);
    ASSERT_EQ(kernels::launch(shape, encode_kernel, din.get(), out.get(), static_cast<int>(f), n),
              cudaSuccess);
    const auto got = out.download();
    for (int i = 0; i < n; ++i) {
      const auto want = encode(f, &v[i * 128]);
      EXPECT_EQ(std::memcmp(want.data(), &got[i * record_bytes(f)], want.size()), 0) << "record " << i;
    }
    if (f == Kv::int8) {
      EXPECT_EQ(got[kRecInt8 + 130] | got[kRecInt8 + 131], 0);  // the zero half's scale
    }
    if (f == Kv::nvfp4) {
      EXPECT_EQ(got[2 * kRecNvfp4 + 64], e4m3_encode(0.01171875 / 6));
    }
  }
}

// ---- the prepare step -----------------------------------------------------------------------

struct PrepCase {
  Kv format;
  bool layer_switch;
  std::vector<int32_t> positions;
  int64_t ring_len;
  std::vector<int32_t> seg_first;  // first rows of the segments (empty: one sequence)
};

struct PrepFixture {
  const PrepCase& c;
  int rows;
  std::vector<float> a, b, cv, w0, w1, w2, w3;
  std::vector<std::vector<float>> ring_k, ring_v;  // per segment
  Dev<float> da, db, dc, dw0, dw1, dw2, dw3, q, coef, sinks;
  std::vector<Dev<float>> drk, drv;
  std::vector<Dev<uint8_t>> dk, dv;
  Dev<int32_t> dpos;
  int segments;
  explicit PrepFixture(const PrepCase& pc, uint32_t seed)
      : c(pc), rows(static_cast<int>(pc.positions.size())) {
    a = random_floats(rows * 6552, seed, -2, 2);
    b = random_floats(rows * 1056, seed + 1, -2, 2);
    cv = random_floats(rows * 1056, seed + 2, -2, 2);
    w0 = random_floats(1024 * 4, seed + 3, -0.6f, 0.6f);
    w1 = random_floats(1024 * 4, seed + 4, -0.6f, 0.6f);
    w2 = random_floats(24 * 128, seed + 5, 0.2f, 1.2f);
    w3 = random_floats(24 * 16, seed + 6, 0.2f, 3.0f);
    segments = std::max<int>(1, static_cast<int>(pc.seg_first.size()));
    for (int s = 0; s < segments; ++s) {
      ring_k.push_back(random_floats(19 * 1024, seed + 10 + s, -2, 2));
      ring_v.push_back(random_floats(19 * 1024, seed + 20 + s, -2, 2));
      drk.emplace_back(ring_k.back());
      drv.emplace_back(ring_v.back());
      dk.emplace_back(static_cast<size_t>(pc.ring_len) * 8 * record_bytes(pc.format));
      dv.emplace_back(static_cast<size_t>(pc.ring_len) * 8 * record_bytes(pc.format));
    }
    da = Dev<float>(a);
    db = Dev<float>(b);
    dc = Dev<float>(cv);
    dw0 = Dev<float>(w0);
    dw1 = Dev<float>(w1);
    dw2 = Dev<float>(w2);
    dw3 = Dev<float>(w3);
    q = Dev<float>(static_cast<size_t>(rows) * 24 * 128);
    coef = Dev<float>(static_cast<size_t>(rows) * 24 * 16);
    sinks = Dev<float>(static_cast<size_t>(rows) * 24);
    dpos = Dev<int32_t>(pc.positions);
  }
  AttnPrep prep() const {
    AttnPrep p;
    p.rows_a = da.get();
    p.rows_b = db.get();
    p.rows_c = dc.get();
    p.positions = dpos.get();
    p.layer_switch = c.layer_switch;
    p.w0 = dw0.get();
    p.w1 = dw1.get();
    p.w2 = dw2.get();
    p.w3 = dw3.get();
    p.c0 = drk[0].get();
    p.c1 = drv[0].get();
    p.k_cache = dk[0].get();
    p.v_cache = dv[0].get();
    p.ring_len = c.ring_len;
    p.kv_fp8 = c.format == Kv::fp8;
    p.kv_int8 = c.format == Kv::int8;
    p.kv_nvfp4 = c.format == Kv::nvfp4;
    p.q_out = q.get();
    p.pos_coef_out = coef.get();
    p.sinks_out = sinks.get();
    if (!c.seg_first.empty()) {
      p.segs.count = segments;
      for (int s = 0; s < segments; ++s) {
        p.segs.row_begin[s] = c.seg_first[s];
        p.segs.entry[s][0] = dk[s].get();
        p.segs.entry[s][1] = dv[s].get();
        p.segs.entry[s][2] = drk[s].get();
        p.segs.entry[s][3] = drv[s].get();
      }
      p.segs.row_begin[segments] = rows;
    }
    return p;
  }
  int seg_of(int r) const {
    int s = 0;
    while (s + 1 < static_cast<int>(c.seg_first.size()) && c.seg_first[s + 1] <= r) ++s;
    return s;
  }
  int first_of(int r) const { return c.seg_first.empty() ? 0 : c.seg_first[seg_of(r)]; }
  // Reference key or value head g of row r (before the record), in double.
  std::vector<double> kv(int which, int r, int g) const {
    const std::vector<float>& rows_ = which ? cv : b;
    const std::vector<float>& w = which ? w1 : w0;
    const std::vector<float>& ring = which ? ring_v[seg_of(r)] : ring_k[seg_of(r)];
    const int p = c.positions[r];
    const double s = c.layer_switch ? 1.0 / 3.0 : 1.0 / std::sqrt(5.0);
    std::vector<double> y(128);
    for (int d = 0; d < 128; ++d) {
      const int col = 128 * g + d;
      double sum = 0;
      for (int k = 0; k < 4; ++k) {
        double x = 0;
        if (k == 0)
          x = rows_[r * 1056 + col];
        else if (r - k >= first_of(r))
          x = rows_[(r - k) * 1056 + col];
        else if (p - k >= 0)
          x = ring[((p - k) % 19) * 1024 + col];
        const double tap = w[col * 4 + 3 - k] + (c.layer_switch ? rows_[r * 1056 + 1024 + 4 * g + k] : 0.0);
        sum += tap * x;
      }
      y[d] = (sum + rows_[r * 1056 + col]) * s;
    }
    double ss = 0;
    for (double x : y) ss += x * x;
    const double k =
        which ? 1.0 / std::sqrt(ss / 128 + 1e-6) : std::min(22.627417 / (std::sqrt(ss) + 1e-6), 1.0);
    for (double& x : y) x *= k;
    if (which == 0 && c.format == Kv::nvfp4) y = hadamard(y);
    return y;
  }
  static std::vector<double> hadamard(const std::vector<double>& x) {
    std::vector<double> out(128, 0.0);
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) out[i] += (__builtin_popcount(i & j) % 2 ? -x[j] : x[j]);
    for (double& v : out) v /= std::sqrt(128.0);
    return out;
  }
  double tau(int p) const {
    return c.layer_switch ? 1.0 + 0.1 * std::log(std::max((p + 1) / 8192.0, 1.0)) : 1.0;
  }
  std::vector<double> query(int r, int h) const {
    std::vector<double> u(128);
    double ss = 0;
    for (int d = 0; d < 128; ++d) {
      u[d] = static_cast<double>(a[r * 6552 + 128 * h + d]) * w2[128 * h + d];
      ss += u[d] * u[d];
    }
    const double k = std::min(22.627417 / (std::sqrt(ss) + 1e-6), 1.0) * tau(c.positions[r]);
    for (double& x : u) x *= k;
    if (c.format == Kv::nvfp4) u = hadamard(u);
    return u;
  }
  std::vector<double> coefs(int r, int h) const {
    std::vector<double> u(16);
    double ss = 0;
    for (int i = 0; i < 16; ++i) {
      u[i] = static_cast<double>(a[r * 6552 + 3072 + 16 * h + i]) * w3[16 * h + i];
      ss += u[i] * u[i];
    }
    const double k = std::min(8.0 / (std::sqrt(ss) + 1e-6), 1.0) * tau(c.positions[r]);
    for (double& x : u) x *= k;
    return u;
  }
};

// How far a decoded record value may lie from the exact one: half a step of the format.
double record_slack(Kv f, const uint8_t* rec, int d, double exact) {
  switch (f) {
    case Kv::fp16:
      return std::fabs(exact) * 4.9e-4 + 1e-7;
    case Kv::fp8:
      return std::fabs(exact) * 0.0625 + 1e-3;
    case Kv::int8: {
      uint16_t b;
      std::memcpy(&b, rec + 128 + (d < 64 ? 0 : 2), 2);
      return 0.5 * hostcuda::half_to_float(b) * 1.0001 + 1e-6;
    }
    case Kv::nvfp4:
      return hostcuda::e4m3_to_double(rec[64 + d / 16]) * 1.0001 + 1e-6;
  }
  return 0;
}

void check_prepare(const PrepFixture& fx) {
  const auto q = fx.q.download(), coef = fx.coef.download(), sinks = fx.sinks.download();
  double qe = 0, ce = 0;
  for (int r = 0; r < fx.rows; ++r)
    for (int h = 0; h < 24; ++h) {
      const auto wq = fx.query(r, h);
      for (int d = 0; d < 128; ++d) qe = std::max(qe, std::fabs(q[(r * 24 + h) * 128 + d] - wq[d]));
      const auto wc = fx.coefs(r, h);
      for (int i = 0; i < 16; ++i) ce = std::max(ce, std::fabs(coef[(r * 24 + h) * 16 + i] - wc[i]));
      EXPECT_EQ(sinks[r * 24 + h], fx.a[r * 6552 + 6528 + h]);
    }
  // Values are up to about 2 (queries) and 8 (coefficients): f32 sums of 128 and 16 products.
  EXPECT_LE(qe, 2e-6);
  EXPECT_LE(ce, 4e-6);
  const int rb = record_bytes(fx.c.format);
  for (int s = 0; s < fx.segments; ++s) {
    const auto k = fx.dk[s].download(), v = fx.dv[s].download();
    const auto rk = fx.drk[s].download(), rv = fx.drv[s].download();
    for (int r = 0; r < fx.rows; ++r) {
      if (fx.seg_of(r) != s) continue;
      const int p = fx.c.positions[r];
      const int64_t idx = p % fx.c.ring_len;
      for (int g = 0; g < 8; ++g)
        for (int which = 0; which < 2; ++which) {
          const auto want = fx.kv(which, r, g);
          const uint8_t* rec = (which ? v : k).data() + (idx * 8 + g) * rb;
          float got[128];
          decode_record(fx.c.format, rec, got);
          for (int d = 0; d < 128; ++d)
            ASSERT_LE(std::fabs(got[d] - want[d]), record_slack(fx.c.format, rec, d, want[d]))
                << "row " << r << " head " << g << (which ? " value " : " key ") << d;
        }
      // The rings hold the raw projections of the segment's last 19 rows.
      int last = r;
      while (last + 1 < fx.rows && fx.seg_of(last + 1) == s) ++last;
      if (r + 19 <= last) continue;
      for (int col = 0; col < 1024; ++col) {
        ASSERT_EQ(rk[(p % 19) * 1024 + col], fx.b[r * 1056 + col]);
        ASSERT_EQ(rv[(p % 19) * 1024 + col], fx.cv[r * 1056 + col]);
      }
    }
  }
}

TEST(Prepare, DecodePrepareMatchesTheReference) {
  const std::vector<PrepCase> cases = {
      {Kv::int8, true, {0, 1, 2}, 64, {}},  // position 0: only x(t); then x(t-1) from the call
      {Kv::fp16, false, {40, 41}, 64, {}},  // history from the ring
      {Kv::fp8, true, {9000, 9001, 9002, 9003}, 2048, {}},  // wraps the cache ring; temperature above 1
      {Kv::nvfp4, true, {100, 101, 7, 8, 9}, 256, {0, 2}},  // two sessions; Hadamard rotation
      {Kv::int8, false, {20, 21, 22, 23, 24, 25, 3}, 64, {0, 6}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    PrepFixture fx(cases[i], 200 + static_cast<uint32_t>(i) * 50);
    decode_prepare(fx.prep(), fx.rows, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    check_prepare(fx);
  }
}

TEST(Prepare, PromptPrepareAndRingStore) {
  // 25 rows of one sequence: the rows take their history from the call, the first three from
  // the ring; afterwards the ring holds rows 6..24.
  std::vector<int32_t> pos;
  for (int r = 0; r < 25; ++r) pos.push_back(50 + r);
  const PrepCase c{Kv::int8, true, pos, 128, {}};
  PrepFixture fx(c, 900);
  attn_prepare(fx.prep(), fx.rows, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  check_prepare(fx);
  // ring_store with 3 rows stores all three.
  Dev<float> ring(19 * 8);
  const auto src = random_floats(3 * 10, 4, -1, 1);
  Dev<float> dsrc(src);
  Dev<int32_t> p3(std::vector<int32_t>{17, 18, 19});
  ring_store(dsrc.get(), 10, 2, 8, p3.get(), 3, ring.get(), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got = ring.download();
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[((17 + r) % 19) * 8 + i], src[r * 10 + 2 + i]);
}

TEST(Prepare, Refusals) {
  AttnPrep p;
  try {
    decode_prepare(p, 321, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inkling2 decode_prepare: more rows than a batch window");
  }
  decode_prepare(p, 0, nullptr);  // nothing to do
  AttnArgs args;
  attention_window(p, args, 0, 100, nullptr, nullptr);
}

// ---- attention_window: the fused kernel against prepare + attention ---------------------------

TEST(Prepare, FusedWindowMatchesThePreparedPath) {
  struct Win {
    std::vector<int32_t> positions;
    int window;
    int64_t ring, span;
  };
  for (const Win& w :
       {Win{{900, 901, 902}, 0, 2048, 903}, Win{{5000, 5001}, 1024, 2048, 1024}, Win{{0}, 0, 64, 1}}) {
    SCOPED_TRACE(w.positions[0]);
    const PrepCase c{Kv::int8, true, w.positions, w.ring, {}};
    PrepFixture fa(c, 31), fb(c, 31);
    // Older cache positions: the same random records in both copies.
    Cache old(Kv::int8, w.ring, 77);
    fa.dk[0].upload(old.k);
    fa.dv[0].upload(old.v);
    fb.dk[0].upload(old.k);
    fb.dv[0].upload(old.v);
    const int rows = fa.rows;
    Inputs in(w.positions, 5, true);  // the position table and gate of the attention
    auto args = [&](PrepFixture& f, Dev<Q81>& q8) {
      AttnArgs a;
      a.q = f.q.get();
      a.pos_coef = f.coef.get();
      a.sinks = f.sinks.get();
      a.pos_table = in.dtable.get();
      a.positions = f.dpos.get();
      a.k_cache = f.dk[0].get();
      a.v_cache = f.dv[0].get();
      a.ring_len = w.ring;
      a.kv_int8 = true;
      a.window = w.window;
      a.gate = in.dgate.get();
      a.gate_stride = kOutWidth;
      a.out_q8 = q8.get();
      return a;
    };
    Dev<Q81> qa(rows * 96), qb(rows * 96);
    AttnArgs aa = args(fa, qa), ab = args(fb, qb);
    ASSERT_TRUE(attention_window_fused(aa, rows, w.span));
    Dev<float> scratch(attention_scratch_bytes(rows, 2048) / 4);
    attention_window(fa.prep(), aa, rows, w.span, scratch.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The other path: span 1025 is past the fused kernel's reach.
    ASSERT_FALSE(attention_window_fused(ab, rows, 1025));
    attention_window(fb.prep(), ab, rows, 1025, scratch.get(), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Cache records and rings: the same bits.
    EXPECT_EQ(fa.dk[0].download(), fb.dk[0].download());
    EXPECT_EQ(fa.dv[0].download(), fb.dv[0].download());
    EXPECT_EQ(fa.drk[0].download(), fb.drk[0].download());
    EXPECT_EQ(fa.drv[0].download(), fb.drv[0].download());
    // Outputs: the two merge orders differ in the last bits, so within one code of each other.
    const auto ga = qa.download(), gb = qb.download();
    for (int i = 0; i < rows * 96; ++i) {
      const float da = hostcuda::half_to_float(ga[i].d), db = hostcuda::half_to_float(gb[i].d);
      ASSERT_NEAR(da, db, 1e-3 * std::max(da, db) + 1e-7) << "block " << i;
      for (int j = 0; j < 32; ++j)
        ASSERT_LE(std::fabs(ga[i].qs[j] * da - gb[i].qs[j] * db), 1.01 * std::max(da, db) + 1e-7);
    }
  }
}

// The fused kernel reads the older cache positions before its dependency wait and the window's
// projections after it: behind a kernel that writes the projections late, early-starting
// dependent launches give the bits of plain launches.
TEST(Prepare, FusedWindowEarlyStartGivesTheSameBits) {
  const PrepCase c{Kv::int8, true, {900, 901}, 2048, {}};
  Cache old(Kv::int8, 2048, 78);
  Inputs in(c.positions, 6, true);
  std::vector<uint8_t> got[2];
  for (int early = 0; early < 2; ++early) {
    PrepFixture f(c, 41);
    f.dk[0].upload(old.k);
    f.dv[0].upload(old.v);
    Dev<float> truth(f.a);
    cudaMemset(f.da.get(), 0, f.a.size() * 4);
    Dev<Q81> q8(f.rows * 96);
    AttnArgs a;
    a.q = f.q.get();
    a.pos_coef = f.coef.get();
    a.sinks = f.sinks.get();
    a.pos_table = in.dtable.get();
    a.positions = f.dpos.get();
    a.k_cache = f.dk[0].get();
    a.v_cache = f.dv[0].get();
    a.ring_len = 2048;
    a.kv_int8 = true;
    a.gate = in.dgate.get();
    a.gate_stride = kOutWidth;
    a.out_q8 = q8.get();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    hostcuda::set_programmatic_launch(early ? hostcuda::ProgrammaticLaunch::early_start
                                            : hostcuda::ProgrammaticLaunch::serial);
    kernels::pdl_state().allowed = early != 0;
    const int before = kernels::pdl_state().launches;
    launch_late_copy(truth.get(), f.da.get(), f.a.size());
    attention_window(f.prep(), a, f.rows, 902, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (early) {
      EXPECT_GT(kernels::pdl_state().launches, before);
    }
    kernels::pdl_state().allowed = false;
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    const auto q = q8.download();
    got[early].resize(q.size() * sizeof(Q81));
    std::memcpy(got[early].data(), q.data(), got[early].size());
    const auto k = f.dk[0].download();
    got[early].insert(got[early].end(), k.begin(), k.end());
  }
  EXPECT_EQ(got[0], got[1]);
}

}  // namespace
}  // namespace trevik::models::inkling2::test
