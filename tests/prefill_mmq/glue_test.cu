// The glue of an expert FFN: weight gathers, pointer tables, activation gathers, the index fill
// and SwiGLU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mmq_support.h"

namespace {

using namespace mmq_test;
namespace mmq = trevik::prefill::mmq;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

TEST(MmqGlue, Iota) {
  Dev<int32_t> out(6, -1);
  mmq::iota(out.p, 5, nullptr);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, -1}), out.get());
  Dev<int32_t> untouched(2, -1);
  mmq::iota(untouched.p, 0, nullptr);
  EXPECT_EQ((std::vector<int32_t>{-1, -1}), untouched.get());
}

TEST(MmqGlue, GatherQ8CopiesWholeColumnsSliceBySlice) {
  const int64_t k = 600, src_cols = 7, slices = 8;
  const auto src = random_bytes(static_cast<size_t>(slices * src_cols * 144), 3);
  Dev<uint8_t> s(src), d(static_cast<size_t>(slices * 3 * 144), 0);
  Dev<int32_t> ids(std::vector<int32_t>{5, 5, 0});
  mmq::gather_q8(s.p, src_cols, ids.p, d.p, 3, k, nullptr);
  const auto got = d.get();
  const int32_t want_ids[3] = {5, 5, 0};
  for (int64_t sl = 0; sl < slices; ++sl)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(0, std::memcmp(got.data() + 144 * (sl * 3 + c),
                               src.data() + 144 * (sl * src_cols + want_ids[c]), 144))
          << sl << " " << c;
  mmq::gather_q8(s.p, src_cols, ids.p, d.p, 0, k, nullptr);  // no columns: nothing
}

TEST(MmqGlue, PointGroupWritesItsSlotsOnly) {
  std::vector<Dev<uint8_t>*> blobs;
  mmq::ExpertGroup group;
  for (int e = 0; e < 16; ++e) {
    blobs.push_back(new Dev<uint8_t>(random_bytes(256, static_cast<unsigned>(e))));
    group.blobs[e] = blobs.back()->p;
  }
  group.begin = 2;
  group.end = 4;
  Dev<const void*> table(48, reinterpret_cast<const void*>(uintptr_t{1}));
  Dev<uint8_t> factors(16 * 16, 0);
  mmq::point_group(group, 64, 128, table.p, nullptr, 200, factors.p);
  const auto t = table.get();
  for (int n = 0; n < 48; ++n) {
    const int e = n % 16;
    const bool mine = e == 2 || e == 3;
    const void* want = mine ? static_cast<const void*>(group.blobs[e] + 64 * (n / 16))
                            : reinterpret_cast<const void*>(uintptr_t{1});
    EXPECT_EQ(want, t[static_cast<size_t>(n)]) << n;
  }
  const auto f = factors.get();
  for (int e = 0; e < 16; ++e) {
    const auto blob = blobs[static_cast<size_t>(e)]->get();
    const bool mine = e == 2 || e == 3;
    for (int b = 0; b < 16; ++b) EXPECT_EQ(mine ? blob[200 + b] : 0, f[static_cast<size_t>(16 * e + b)]);
  }
  group.begin = 4;  // end not above begin: nothing
  mmq::point_group(group, 64, 128, table.p, nullptr);
  group.begin = 0;
  group.end = 17;
  EXPECT_EXIT(mmq::point_group(group, 64, 128, table.p, nullptr), testing::ExitedWithCode(1),
              "prefill mmq: point_group: slots 0 to 17");
  group.begin = -1;
  group.end = 3;
  EXPECT_EXIT(mmq::point_group(group, 64, 128, table.p, nullptr), testing::ExitedWithCode(1),
              "prefill mmq: point_group");
  for (auto* b : blobs) delete b;
}

TEST(MmqGlue, GatherNativeCopiesGateUpDownAndFactors) {
  for (int64_t gate_bytes : {int64_t{1000}, int64_t{1024}}) {
    SCOPED_TRACE(gate_bytes);
    const int64_t up_bytes = gate_bytes, down_bytes = 512;
    const auto blob = random_bytes(static_cast<size_t>(4096), 9);
    Dev<uint8_t> b(blob), gu(static_cast<size_t>(gate_bytes + up_bytes), 0),
        dn(static_cast<size_t>(down_bytes), 0);
    Dev<uint8_t> fd(16, 0);
    mmq::gather_native(b.p, b.p + 1024, gate_bytes, b.p + 2048, down_bytes, gu.p, dn.p, nullptr, b.p + 3072,
                       fd.p);
    const auto g = gu.get(), d = dn.get(), f = fd.get();
    EXPECT_EQ(0, std::memcmp(g.data(), blob.data(), static_cast<size_t>(gate_bytes)));
    EXPECT_EQ(0, std::memcmp(g.data() + gate_bytes, blob.data() + 1024, static_cast<size_t>(up_bytes)));
    EXPECT_EQ(0, std::memcmp(d.data(), blob.data() + 2048, static_cast<size_t>(down_bytes)));
    EXPECT_EQ(0, std::memcmp(f.data(), blob.data() + 3072, 16));
  }
  // A factor source without a destination is not copied (and nothing faults).
  const auto blob = random_bytes(4096, 10);
  Dev<uint8_t> b(blob), gu(2048, 0), dn(512, 0);
  mmq::gather_native(b.p, b.p + 1024, 1024, b.p + 2048, 512, gu.p, dn.p, nullptr, b.p + 3072, nullptr);
  EXPECT_EQ(0, std::memcmp(dn.get().data(), blob.data() + 2048, 512));
}

TEST(MmqGlue, GatherNativeGroup) {
  std::vector<Dev<uint8_t>*> blobs;
  mmq::ExpertGroup group;
  for (int e = 0; e < 16; ++e) {
    blobs.push_back(new Dev<uint8_t>(random_bytes(1024, static_cast<unsigned>(100 + e))));
    group.blobs[e] = blobs.back()->p;
  }
  Dev<uint8_t> gu(16 * 512, 0), dn(16 * 256, 0), fd(16 * 16, 0);
  auto call = [&](const mmq::ExpertGroup& gr) {
    return mmq::gather_native_group(gr, 256, 256, 512, 256, gu.p, 512, dn.p, 256, nullptr, 768, fd.p);
  };
  mmq::ExpertGroup bad = group;
  bad.begin = 0;
  bad.end = 17;
  EXPECT_FALSE(call(bad));
  bad.end = 0;
  EXPECT_FALSE(call(bad));
  bad.end = 4;
  bad.blobs[2] = group.blobs[2] + 8;
  EXPECT_FALSE(call(bad));
  for (uint8_t v : gu.get()) ASSERT_EQ(0, v);  // nothing launched
  group.begin = 3;
  group.end = 5;
  ASSERT_TRUE(call(group));
  const auto g = gu.get(), d = dn.get(), f = fd.get();
  for (int e = 0; e < 16; ++e) {
    const auto blob = blobs[static_cast<size_t>(e)]->get();
    const bool mine = e == 3 || e == 4;
    std::vector<uint8_t> zeros(512, 0);
    if (mine) {
      EXPECT_EQ(0, std::memcmp(g.data() + 512 * e, blob.data(), 512)) << e;  // gate then up (at 256)
      EXPECT_EQ(0, std::memcmp(d.data() + 256 * e, blob.data() + 512, 256)) << e;
      EXPECT_EQ(0, std::memcmp(f.data() + 16 * e, blob.data() + 768, 16)) << e;
    } else {
      EXPECT_EQ(0, std::memcmp(g.data() + 512 * e, zeros.data(), 512)) << e;
      EXPECT_EQ(0, std::memcmp(d.data() + 256 * e, zeros.data(), 256)) << e;
    }
  }
  for (auto* b : blobs) delete b;
}

TEST(MmqGlue, GatherQ2UnpacksThePlanarBlob) {
  // Codes of the 2F x W gate/up blocks, then of the W x F down blocks, then their scales in the
  // same order; each block becomes its scale followed by its 16 code bytes. Both widths of the
  // built copies: a copy's offsets used for the other's blob misplace every block past the codes.
  struct Shape {
    int64_t width, ffn;
  };
  for (const Shape sh : {Shape{2560, 640}, Shape{2048, 512}}) {
    SCOPED_TRACE(std::to_string(sh.width) + " x " + std::to_string(sh.ffn));
    const int64_t nd = sh.width * sh.ffn / 64, ng = 2 * nd, codes = 16 * (ng + nd);
    const auto blob = random_bytes(static_cast<size_t>(18 * (ng + nd)), 21);
    Dev<uint8_t> b(blob), gu(static_cast<size_t>(ng * 18), 0), dn(static_cast<size_t>(nd * 18), 0);
    mmq::gather_q2(b.p, gu.p, dn.p, sh.width, sh.ffn, nullptr);
    const auto g = gu.get(), d = dn.get();
    for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{777}, ng - 1}) {
      EXPECT_EQ(0, std::memcmp(g.data() + 18 * t, blob.data() + codes + 2 * t, 2)) << t;
      EXPECT_EQ(0, std::memcmp(g.data() + 18 * t + 2, blob.data() + 16 * t, 16)) << t;
    }
    for (int64_t t : {int64_t{0}, int64_t{5}, nd - 1}) {
      EXPECT_EQ(0, std::memcmp(d.data() + 18 * t, blob.data() + codes + 2 * ng + 2 * t, 2)) << t;
      EXPECT_EQ(0, std::memcmp(d.data() + 18 * t + 2, blob.data() + 16 * ng + 16 * t, 16)) << t;
    }
  }
}

float silu_ref(float g) {
  return g / (1.0f + std::exp(-g));
}

TEST(MmqGlue, Swiglu) {
  // Rows of 2 x width: gate then up (or interleaved pairs).
  const int64_t width = 3, rows = 5;
  std::vector<float> in(static_cast<size_t>(rows * 2 * width));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.37f * static_cast<float>(i % 7) - 1.0f;
  in[0] = 0.0f;   // g = 0 gives 0
  in[7] = 20.0f;  // row 1, gate of column 1
  const std::vector<float> factors = {2.0f, 0.5f, 3.0f, 0.0f, -1.0f, 1.5f, 0.25f, 0.0f};
  Dev<float> x(in), f(factors), out(static_cast<size_t>(rows * width), 9.0f);
  Dev<int32_t> bounds(std::vector<int32_t>{0, 2, 5}), eids(std::vector<int32_t>{1, 1, 0, 0, 1});
  auto expect = [&](bool interleaved, int mode, float gate_cap) {
    const auto o = out.get();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < width; ++c) {
        const float* row = in.data() + r * 2 * width;
        float g = interleaved ? row[2 * c] : row[c], u = interleaved ? row[2 * c + 1] : row[width + c];
        const int e = mode == 1   ? (r < 2 ? 0 : 1)
                      : mode == 2 ? std::vector<int>{1, 1, 0, 0, 1}[static_cast<size_t>(r)]
                                  : -1;
        if (e >= 0) {
          g *= factors[static_cast<size_t>(4 * e)];
          u *= factors[static_cast<size_t>(4 * e + 1)];
        }
        float want = gate_cap > 0 ? gate_cap * std::tanh(g / gate_cap) * (1.0f / (1.0f + std::exp(-g))) * u
                                  : u * silu_ref(g);
        if (e >= 0) want *= factors[static_cast<size_t>(4 * e + 2)];
        EXPECT_NEAR(want, o[static_cast<size_t>(r * width + c)], 1e-5f * (1 + std::fabs(want)))
            << r << " " << c << " mode " << mode;
      }
  };
  mmq::swiglu(x.p, out.p, rows, width, false, nullptr);
  expect(false, 0, 0);
  EXPECT_EQ(0.0f, out.get()[0]);
  mmq::swiglu(x.p, out.p, rows, width, true, nullptr);
  expect(true, 0, 0);
  mmq::swiglu(x.p, out.p, rows, width, false, nullptr, f.p, bounds.p, 2);
  expect(false, 1, 0);
  mmq::swiglu(x.p, out.p, rows, width, false, nullptr, f.p, bounds.p, 0);  // experts 0: no factors
  expect(false, 0, 0);
  mmq::SwigluOptions o;
  o.expert_ids = eids.p;
  mmq::swiglu(x.p, out.p, rows, width, false, nullptr, f.p, nullptr, 0, o);
  expect(false, 2, 0);
  mmq::SwigluOptions caps;
  caps.gate_cap = 10.0f;
  mmq::swiglu(x.p, out.p, rows, width, false, nullptr, nullptr, nullptr, 0, caps);
  expect(false, 0, 10.0f);
  const float u = in[static_cast<size_t>(2 * width + width + 1)];
  EXPECT_NEAR(10.0f * std::tanh(2.0f) / (1.0f + std::exp(-20.0f)) * u,
              out.get()[static_cast<size_t>(width + 1)], 1e-5f);
}

// Both tanh caps, and the up cap alone, on gates and ups well past them: G = gc tanh(g / gc) and
// U = uc tanh(u / uc), times the logistic of the gate before its cap (the decode experts' form).
// Caps of 10 and 12 (swapped, the largest products move by a fifth).
TEST(MmqGlue, SwigluBothCapsAndTheUpCap) {
  const int64_t width = 8, rows = 4;
  std::vector<float> in(static_cast<size_t>(rows * 2 * width));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 5.5f * static_cast<float>(static_cast<int>(i % 15) - 7);
  Dev<float> x(in), out(static_cast<size_t>(rows * width), 9.0f);
  for (const float gate_cap : {10.0f, 0.0f}) {
    SCOPED_TRACE(gate_cap);
    mmq::SwigluOptions caps;
    caps.gate_cap = gate_cap;
    caps.up_cap = 12.0f;
    mmq::swiglu(x.p, out.p, rows, width, false, nullptr, nullptr, nullptr, 0, caps);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < width; ++c) {
        const double g = in[static_cast<size_t>(r * 2 * width + c)], u = in[static_cast<size_t>(r * 2 * width + width + c)];
        const double G = gate_cap > 0 ? gate_cap * std::tanh(g / gate_cap) : g, U = 12.0 * std::tanh(u / 12.0);
        const double want = G / (1.0 + std::exp(-g)) * U;
        // A few float roundings of each factor.
        EXPECT_NEAR(want, out.get()[static_cast<size_t>(r * width + c)], 1e-5 * (1 + std::fabs(want)))
            << r << " " << c;
      }
  }
}

TEST(MmqGlue, SwigluClampedQuantizePerExpert) {
  // Five rows of k = 128, bounds {0, 3, 5}: rows 0-2 take expert 0's factors, 3-4 expert 1's.
  const int64_t k = 128, rows = 5;
  std::vector<float> gate(static_cast<size_t>(rows * k)), up(gate.size());
  std::mt19937 g(4);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (size_t i = 0; i < gate.size(); ++i) {
    gate[i] = d(g);
    up[i] = d(g);
  }
  std::vector<float> fac = {1.0f, 1.0f, 1.0f, 0.0f, 2.0f, 1.0f, -1.0f, 0.0f};
  Dev<float> dg(gate), du(up);
  Dev<uint8_t> rec(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(fac.data()),
                                        reinterpret_cast<uint8_t*>(fac.data()) + 32));
  Dev<int32_t> bounds(std::vector<int32_t>{0, 3, 5});
  Dev<uint8_t> out(mmq::q8_1_bytes(rows, k), 0);
  mmq::ExpertScales sc;
  sc.factor_base = rec.p;
  sc.factor_stride = 16;
  sc.bounds = bounds.p;
  sc.experts = 2;
  mmq::swiglu_clamped_quantize(dg.p, du.p, out.p, 8, rows, k, 7.0f, nullptr, &sc, true);
  const auto o = out.get();
  for (int64_t r = 0; r < rows; ++r) {
    const int e = r < 3 ? 0 : 1;
    for (int64_t i = 0; i < k; ++i) {
      const float gg = std::min(fac[static_cast<size_t>(4 * e)] * gate[static_cast<size_t>(r * k + i)], 7.0f);
      const float uu =
          std::clamp(fac[static_cast<size_t>(4 * e + 1)] * up[static_cast<size_t>(r * k + i)], -7.0f, 7.0f);
      const float want = fac[static_cast<size_t>(4 * e + 2)] * silu_ref(gg) * uu;
      const uint8_t* blk = o.data() + 144 * r;
      float dd;
      std::memcpy(&dd, blk + 4 * (i / 32), 4);
      const float got = dd * static_cast<float>(static_cast<int8_t>(blk[16 + i]));
      EXPECT_NEAR(want, got, dd * 0.51f + 1e-6f) << r << " " << i;
    }
  }
}

}  // namespace
