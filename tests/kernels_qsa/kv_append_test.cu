// The KV appends of every pool format against CPU models of the byte rules, with the block
// table's absent blocks and the host copies; and the Hadamard transform.
#include <gtest/gtest.h>

#include "kernels/qsa/kv_append.h"
#include "pool_model.h"

namespace trevik::kernels {
namespace {

using namespace testing;

void put_pos(Dev<int32_t>& pos, int32_t p) {
  pos.upload({p});
}

KvHostPools q4_host(Plane& k, Plane& v, bool second) {
  KvHostPools h;
  h.k4 = second ? k.host_b.get() : k.host_a.get();
  h.v4 = second ? v.host_b.get() : v.host_a.get();
  return h;
}

class KvAppendQ4 : public ::testing::TestWithParam<bool> {};

TEST_P(KvAppendQ4, StepsMatchTheModelWithAbsentBlocksAndHostCopy) {
  const bool fp4 = GetParam();
  const QsaShapes s = small_shapes();
  Pools pools(s);
  auto enc = groups_of(8, 18, fp4 ? ref_nvfp4_q4 : ref_q4_0);
  Plane& k = pools.add(144, false, enc);
  Plane& v = pools.add(144, true, enc);
  Dev<int32_t> pos(1);
  const int32_t order[] = {9, 5, 14, 0};
  for (int i = 0; i < 4; ++i) {
    const std::vector<float> ks = sources(1, s, 10 + i), vs = sources(1, s, 20 + i);
    Dev<float> dk(ks), dv(vs);
    put_pos(pos, order[i]);
    const KvHostPools host = q4_host(k, v, false);
    kv_append_q4(k.vram.get(), v.vram.get(), pools.table(), pos.get(), dk.get(), dv.get(), s, nullptr,
                 i == 3 ? nullptr : &host, fp4);
    pools.model(order[i], 1, ks, vs, i != 3, false);
  }
  pools.expect_equal();

  // The edge groups, read directly: position 9 is block 2 = slot 0, head 0, row 1.
  const std::vector<uint8_t> kv = k.vram.download();
  const uint8_t* row = kv.data() + 1 * 144;
  if (fp4) {
    EXPECT_EQ(0x01, row[0]);  // zeros: scale 2^-9, the smallest subnormal
    EXPECT_EQ(0x00, row[2]);
    const uint8_t* g3 = row + 3 * 18;
    EXPECT_EQ(0x30, g3[0]);                             // E4M3 0.5
    const unsigned want[8] = {7, 0, 2, 2, 4, 6, 8, 8};  // 6s, .25s, .75s, 1.25s, 2.5s, 5s, -0, -.25s
    for (int j = 0; j < 8; ++j) EXPECT_EQ(want[j], g3[2 + j] & 15u) << j;
  } else {
    EXPECT_EQ(0x8000, row[0] | row[1] << 8);  // zeros: d = -0, codes 8
    EXPECT_EQ(0x88, row[2]);
    const uint8_t* g1 = row + 18;
    EXPECT_EQ(f2h(0.9375f), g1[0] | g1[1] << 8);  // extreme -7.5: positive d
    const uint8_t* g4 = row + 4 * 18;
    EXPECT_EQ(f2h(-0.375f), g4[0] | g4[1] << 8);  // +3 wins over -3
  }
}

TEST_P(KvAppendQ4, BatchWritesItsRowsToVramAndBothHostCopies) {
  const bool fp4 = GetParam();
  const QsaShapes s = small_shapes();
  Pools pools(s);
  auto enc = groups_of(8, 18, fp4 ? ref_nvfp4_q4 : ref_q4_0);
  Plane& k = pools.add(144, false, enc);
  Plane& v = pools.add(144, true, enc);
  const std::vector<float> ks = sources(6, s, 3), vs = sources(6, s, 4);
  Dev<float> dk(ks), dv(vs);
  const KvHostPools a = q4_host(k, v, false), b = q4_host(k, v, true);
  kv_append_q4_batch(k.vram.get(), v.vram.get(), pools.table(), 5, 6, dk.get(), dv.get(), s, nullptr, &a, &b,
                     fp4);
  pools.model(5, 6, ks, vs, true, true);
  // Rows <= 0 write nothing.
  kv_append_q4_batch(k.vram.get(), v.vram.get(), pools.table(), 0, 0, dk.get(), dv.get(), s, nullptr, &a, &b,
                     fp4);
  pools.expect_equal();
}

INSTANTIATE_TEST_SUITE_P(Formats, KvAppendQ4, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "nvfp4" : "q4_0"; });

TEST(KvAppendK8v5, StepAndBatchMatchTheModel) {
  const QsaShapes s = small_shapes();
  Pools pools(s);
  Plane& k = pools.add(272, false, groups_of(8, 34, ref_q8_0));
  Plane& v = pools.add(192, true, groups_of(8, 24, ref_q5_1));
  Dev<int32_t> pos(1);
  const std::vector<float> ks = sources(1, s, 7), vs = sources(1, s, 8);
  Dev<float> dk(ks), dv(vs);
  put_pos(pos, 6);  // absent block: only the host copy
  kv_append_k8v5(k.vram.get(), v.vram.get(), pools.table(), pos.get(), dk.get(), dv.get(), s, nullptr,
                 k.host_a.get(), v.host_a.get());
  pools.model(6, 1, ks, vs, true, false);
  put_pos(pos, 12);
  kv_append_k8v5(k.vram.get(), v.vram.get(), pools.table(), pos.get(), dk.get(), dv.get(), s, nullptr,
                 nullptr, nullptr);
  pools.model(12, 1, ks, vs, false, false);
  const std::vector<float> kb = sources(5, s, 9), vb = sources(5, s, 11);
  Dev<float> dkb(kb), dvb(vb);
  kv_append_k8v5_batch(k.vram.get(), v.vram.get(), pools.table(), 0, 5, dkb.get(), dvb.get(), s, nullptr,
                       k.host_a.get(), v.host_a.get(), k.host_b.get(), v.host_b.get());
  pools.model(0, 5, kb, vb, true, true);
  pools.expect_equal();

  // Equal values in a V block: d 0, m the value, codes and fifth bits 0 (position 12: slot 1, row 0).
  const std::vector<uint8_t> vv = v.vram.download();
  const uint8_t* g2 = vv.data() + (1 * 2 * 4 + 0) * 192 + 2 * 24;
  EXPECT_EQ(0, g2[0] | g2[1] << 8);
  EXPECT_EQ(f2h(0.7f), g2[2] | g2[3] << 8);
  for (int i = 4; i < 24; ++i) EXPECT_EQ(0, g2[i]) << i;
}

TEST(KvAppendQ8, StepMatchesTheModelAndTheK8v4KForm) {
  const QsaShapes s = small_shapes();
  Pools pools(s);
  Plane& k = pools.add(256, false, int8_codes_row);
  Plane& v = pools.add(256, true, int8_codes_row);
  Plane& ks_ = pools.add(8, false, int8_scale_row);
  Plane& vs_ = pools.add(8, true, int8_scale_row);
  Dev<int32_t> pos(1);
  KvHostPools host;
  host.k8 = k.host_a.get(), host.v8 = v.host_a.get(), host.k8_scale = ks_.host_a.get(),
  host.v8_scale = vs_.host_a.get();
  for (int32_t p : {4, 15, 2}) {
    const std::vector<float> kx = sources(1, s, 30 + p), vx = sources(1, s, 40 + p);
    Dev<float> dk(kx), dv(vx);
    put_pos(pos, p);
    kv_append_q8(k.vram.get(), v.vram.get(), ks_.vram.get(), vs_.vram.get(), pools.table(), pos.get(),
                 dk.get(), dv.get(), s, nullptr, &host);
    pools.model(p, 1, kx, vx, true, false);
  }
  pools.expect_equal();

  // The k8v4 K step: the K plane and its scales given for both halves; both write the K bytes.
  Pools k8v4(s);
  Plane& kk = k8v4.add(256, false, int8_codes_row);
  Plane& kscale = k8v4.add(8, false, int8_scale_row);
  const std::vector<float> kx = sources(1, s, 50);
  Dev<float> dk(kx);
  put_pos(pos, 13);
  kv_append_q8(kk.vram.get(), kk.vram.get(), kscale.vram.get(), kscale.vram.get(), k8v4.table(), pos.get(),
               dk.get(), dk.get(), s, nullptr, nullptr);
  k8v4.model(13, 1, kx, kx, false, false);
  k8v4.expect_equal();
}

// A null source appends the other half alone (the K8V4 layer's K into the 8-bit planes, its V
// into the 4-bit ones, each with its host copy); the absent half's planes are never touched.
TEST(KvAppendHalves, ANullSourceAppendsTheOtherHalfAlone) {
  const QsaShapes s = small_shapes();
  Pools pools(s);
  Plane& k8 = pools.add(256, false, int8_codes_row);
  Plane& k8s = pools.add(8, false, int8_scale_row);
  Plane& v4 = pools.add(144, true, groups_of(8, 18, ref_q4_0));
  Dev<int32_t> pos(1);
  KvHostPools host;
  host.k8 = k8.host_a.get(), host.k8_scale = k8s.host_a.get(), host.v4 = v4.host_a.get();
  for (int32_t p : {6, 1}) {
    const std::vector<float> kx = sources(1, s, 60 + p), vx = sources(1, s, 70 + p);
    Dev<float> dk(kx), dv(vx);
    put_pos(pos, p);
    kv_append_q8(k8.vram.get(), nullptr, k8s.vram.get(), nullptr, pools.table(), pos.get(), dk.get(), nullptr, s,
                 nullptr, &host);
    kv_append_q4(nullptr, v4.vram.get(), pools.table(), pos.get(), nullptr, dv.get(), s, nullptr, &host, false);
    pools.model(p, 1, kx, vx, true, false);
  }
  pools.expect_equal();
}

TEST(KvAppendFp16, StepMatchesTheModelSynchronously) {
  const QsaShapes s = small_shapes();
  Pools pools(s);
  Plane& k = pools.add(512, false, half_row);
  Plane& v = pools.add(512, true, half_row);
  Dev<int32_t> pos(1);
  KvHostPools host;
  host.k16 = k.host_a.get(), host.v16 = v.host_a.get();
  std::vector<float> kx = sources(1, s, 60), vx = sources(1, s, 61);
  kx[3] = 1e6f;  // overflows to infinity
  vx[5] = std::nanf("");
  Dev<float> dk(kx), dv(vx);
  for (int32_t p : {7, 8}) {
    put_pos(pos, p);
    kv_append(k.vram.get(), v.vram.get(), pools.table(), pos.get(), dk.get(), dv.get(), s, nullptr, &host);
    pools.model(p, 1, kx, vx, true, false);
  }
  pools.expect_equal();
  const std::vector<uint8_t> vh = v.host_a.download();
  const uint16_t nan_bits = static_cast<uint16_t>(vh[(host_row(8, 0, s) * 256 + 5) * 2] |
                                                  vh[(host_row(8, 0, s) * 256 + 5) * 2 + 1] << 8);
  EXPECT_EQ(0x7c00, nan_bits & 0x7c00);
  EXPECT_NE(0, nan_bits & 0x0200) << "a quiet NaN";
}

TEST(KvAppendDeathTest, RefusedGeometries) {
  QsaShapes s = small_shapes();
  int32_t pos = 0;
  s.head_dim = 128;
  EXPECT_EXIT(kv_append_q4(nullptr, nullptr, nullptr, &pos, nullptr, nullptr, s, nullptr, nullptr, false),
              ::testing::ExitedWithCode(1),
              "kv_append_q4: head_dim must be 256 \\(the Hadamard transform's size\\)");
  EXPECT_EXIT(kv_append_q4_batch(nullptr, nullptr, nullptr, 0, 2, nullptr, nullptr, s, nullptr, nullptr,
                                 nullptr, true),
              ::testing::ExitedWithCode(1), "kv_append_q4: head_dim must be 256");
  s.head_dim = 48;
  EXPECT_EXIT(kv_append_k8v5(nullptr, nullptr, nullptr, &pos, nullptr, nullptr, s, nullptr, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "kv_k8v5: kv_append_k8v5: head_dim 48 must be a multiple of 32");
  s.head_dim = 96;
  EXPECT_EXIT(
      kv_append_q8(nullptr, nullptr, nullptr, nullptr, nullptr, &pos, nullptr, nullptr, s, nullptr, nullptr),
      ::testing::ExitedWithCode(1), "kv_q8: kv_append_q8: head_dim 96 must be a multiple of 64");
  s = small_shapes();
  s.n_head_kv = 0;
  EXPECT_EXIT(
      kv_append_q8(nullptr, nullptr, nullptr, nullptr, nullptr, &pos, nullptr, nullptr, s, nullptr, nullptr),
      ::testing::ExitedWithCode(1), "kv_q8: kv_append_q8: head_dim 256 must be a multiple of 64");
}

// The transform against a double model of H / 16, in and out of place.
TEST(Fwht256, IsTheNormalisedHadamardTransform) {
  const int rows = 5;
  std::vector<float> x = random_floats(rows * 256, 77);
  for (int i = 0; i < 256; ++i) x[i] = i == 0 ? 1.0f : 0.0f;  // row 0: a unit impulse
  Dev<float> in(x), out(x.size());
  fwht256(in.get(), out.get(), rows, nullptr);
  const std::vector<float> y = out.download();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(0.0625f, y[i]) << i;
  for (int r = 1; r < rows; ++r)
    for (int i = 0; i < 256; ++i) {
      double want = 0;
      for (int k = 0; k < 256; ++k) want += (__builtin_popcount(i & k) & 1 ? -1.0 : 1.0) * x[r * 256 + k];
      ASSERT_NEAR(want / 16, y[r * 256 + i], 1e-5) << r << " " << i;
    }
  EXPECT_EQ(x, in.download()) << "the input stays as it was";
  fwht256(out.get(), out.get(), rows, nullptr);  // in place: its own inverse
  const std::vector<float> back = out.download();
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], back[i], 1e-6) << i;
  fwht256(in.get(), out.get(), 0, nullptr);  // nothing
  EXPECT_EQ(back, out.download());
}

}  // namespace
}  // namespace trevik::kernels
