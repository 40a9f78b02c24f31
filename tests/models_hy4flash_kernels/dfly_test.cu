// The DFly2 drafter's kernels against plain references, bit for bit: the two projections for
// every draft-row count 1..8 (a row's result does not depend on how many rows run with it), the
// two gathers and the three-vector multiply-add.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "models/hy4flash/kernels/dfly_kernels.h"
#include "refs.h"

namespace trevik::models::hy4flash {
namespace {

using testing_support::DeviceVector;
using namespace refs;

constexpr int kHeads = 2;

std::vector<uint16_t> kv_b_weights() {
  const auto f = random_floats(size_t(kHeads) * 448 * 512, 31, -0.1f, 0.1f);
  std::vector<uint16_t> w(f.size());
  for (size_t i = 0; i < f.size(); ++i) w[i] = bf16_rn(f[i]);
  return w;
}

TEST(Hy4Dfly, AbsorbAndExpandMatchTheReferenceForEveryRowCount) {
  const auto w = kv_b_weights();
  const int q_stride = kHeads * 256 + 8, head_stride = 256;
  const auto q = random_floats(size_t(8) * q_stride, 32);
  const auto latent = random_floats(size_t(8) * kHeads * 512, 33);
  DeviceVector<uint16_t> dw(w);
  DeviceVector<float> dq(q), dl(latent);
  auto wv = [&](int h, int row, int c) { return bf16_value(w[(size_t(h) * 448 + row) * 512 + c]); };
  for (int rows = 1; rows <= 8; ++rows) {
    SCOPED_TRACE(rows);
    DeviceVector<float> ak(size_t(rows) * kHeads * 512 + 1, 4.0f), ev(size_t(rows) * kHeads * 256 + 1, 4.0f);
    dfly_absorb_k(dw.p, dq.p, q_stride, head_stride, rows, kHeads, ak.p, nullptr);
    dfly_expand_v(dw.p, dl.p, rows, kHeads, ev.p, nullptr);
    const auto a = ak.get(), e = ev.get();
    for (int r = 0; r < rows; ++r)
      for (int h = 0; h < kHeads; ++h) {
        for (int c = 0; c < 512; ++c) {
          float s = 0.0f;
          for (int z = 0; z < 8; ++z) {
            float p = 0.0f;
            for (int d = 24 * z; d < 24 * z + 24; ++d)
              p = std::fmaf(q[size_t(r) * q_stride + size_t(h) * head_stride + d], wv(h, d, c), p);
            s += p;
          }
          ASSERT_EQ(bits(a[(size_t(r) * kHeads + h) * 512 + c]), bits(s)) << "absorb " << r << " " << h << " " << c;
        }
        for (int v = 0; v < 256; ++v) {
          std::array<float, 32> lanes{};
          const float* l = &latent[(size_t(r) * kHeads + h) * 512];
          for (int lane = 0; lane < 32; ++lane)
            for (int i = 0; i < 4; ++i)
              for (int k : {128 * i + 2 * lane, 128 * i + 2 * lane + 1, 128 * i + 64 + 2 * lane, 128 * i + 65 + 2 * lane})
                lanes[size_t(lane)] = std::fmaf(l[k], wv(h, 192 + v, k), lanes[size_t(lane)]);
          ASSERT_EQ(bits(e[(size_t(r) * kHeads + h) * 256 + v]), bits(butterfly(lanes))) << "expand " << r << " " << v;
        }
      }
    EXPECT_EQ(a.back(), 4.0f);
    EXPECT_EQ(e.back(), 4.0f);
  }
  for (int rows : {0, 9}) {
    EXPECT_THROW(
        try { dfly_absorb_k(dw.p, dq.p, q_stride, head_stride, rows, kHeads, nullptr, nullptr); } catch (
            const std::invalid_argument& x) {
          EXPECT_STREQ(x.what(), "dfly_absorb_k: rows");
          throw;
        },
        std::invalid_argument);
    EXPECT_THROW(
        try { dfly_expand_v(dw.p, dl.p, rows, kHeads, nullptr, nullptr); } catch (const std::invalid_argument& x) {
          EXPECT_STREQ(x.what(), "dfly_expand_v: rows");
          throw;
        },
        std::invalid_argument);
  }
}

TEST(Hy4Dfly, GathersCopyAndDequantiseRows) {
  const int n_src = 5, width = 576;
  std::vector<uint16_t> src16(size_t(n_src) * width);
  for (size_t i = 0; i < src16.size(); ++i) src16[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  // FP8 cache rows: random E4M3 bytes (no NaN), scales 1, 2^-3, 2^7 and 1, BF16 rotary values.
  std::vector<uint8_t> fp8(size_t(n_src) * 656);
  const auto bytes = random_bytes(fp8.size(), 41);
  const auto rope = random_floats(size_t(n_src) * 64, 42, -300, 300);
  const float scales[4] = {1.0f, 0.125f, 128.0f, 1.0f};
  for (int r = 0; r < n_src; ++r) {
    uint8_t* row = &fp8[size_t(r) * 656];
    for (int k = 0; k < 512; ++k) row[k] = (bytes[size_t(r) * 656 + k] & 0x7f) == 0x7f ? 0x7e : bytes[size_t(r) * 656 + k];
    std::memcpy(row + 512, scales, 16);
    for (int k = 0; k < 64; ++k) {
      const uint16_t b = bf16_rn(rope[size_t(r) * 64 + k]);
      std::memcpy(row + 528 + 2 * k, &b, 2);
    }
  }
  const std::vector<int> index = {3, 0, 4, 3};
  DeviceVector<uint16_t> d16(src16), out16(size_t(4) * width), outn(size_t(n_src) * width);
  DeviceVector<uint8_t> d8(fp8);
  DeviceVector<int> dindex(index);
  DeviceVector<uint16_t> out8(size_t(4) * 576), out8n(size_t(n_src) * 576);
  dfly_gather(d16.p, dindex.p, 4, width, out16.p, nullptr);
  dfly_gather(d16.p, nullptr, n_src, width, outn.p, nullptr);
  dfly_gather_fp8(d8.p, dindex.p, 4, out8.p, nullptr);
  dfly_gather_fp8(d8.p, nullptr, n_src, out8n.p, nullptr);
  const auto g16 = out16.get(), gn = outn.get(), g8 = out8.get(), g8n = out8n.get();
  auto fp8_ref = [&](int r, int k) {
    const uint8_t* row = &fp8[size_t(r) * 656];
    if (k < 512) return half_rn(e4m3_value(row[k]) * scales[k / 128]);
    uint16_t b;
    std::memcpy(&b, row + 528 + 2 * (k - 512), 2);
    return half_rn(bf16_value(b));
  };
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < width; ++k) {
      ASSERT_EQ(g16[size_t(b) * width + k], src16[size_t(index[size_t(b)]) * width + k]);
      ASSERT_EQ(g8[size_t(b) * 576 + k], fp8_ref(index[size_t(b)], k)) << b << " " << k;
    }
  for (int b = 0; b < n_src; ++b)
    for (int k = 0; k < width; ++k) {
      ASSERT_EQ(gn[size_t(b) * width + k], src16[size_t(b) * width + k]);
      ASSERT_EQ(g8n[size_t(b) * 576 + k], fp8_ref(b, k));
    }
  // 448 x 2^7 = 57344 stays finite; 448 x 2^8 is past 65504 and becomes infinity.
  std::vector<uint8_t> big(656, 0);
  big[0] = 0x7e;
  big[128] = 0xfe;
  const float s[4] = {256.0f, 256.0f, 128.0f, 1.0f};
  std::memcpy(&big[512], s, 16);
  big[256] = 0x7e;
  DeviceVector<uint8_t> dbig(big);
  DeviceVector<uint16_t> obig(576);
  dfly_gather_fp8(dbig.p, nullptr, 1, obig.p, nullptr);
  const auto ob = obig.get();
  EXPECT_EQ(ob[0], 0x7c00);
  EXPECT_EQ(ob[128], 0xfc00);
  EXPECT_EQ(ob[256], half_rn(57344.0f));
  DeviceVector<uint16_t> untouched(std::vector<uint16_t>{7});
  dfly_gather(d16.p, nullptr, 0, width, untouched.p, nullptr);
  dfly_gather_fp8(d8.p, nullptr, 0, untouched.p, nullptr);
  EXPECT_EQ(untouched.get()[0], 7);
}

TEST(Hy4Dfly, GateAddIsOneFusedMultiplyAdd) {
  const int n = 520;
  const auto a = random_floats(n, 1), b = random_floats(n, 2), c = random_floats(n, 3);
  DeviceVector<float> da(a), db(b), dc(c), out(n);
  dfly_gate_add(da.p, db.p, dc.p, n, out.p, nullptr);
  const auto o = out.get();
  for (int i = 0; i < n; ++i) ASSERT_EQ(bits(o[size_t(i)]), bits(std::fmaf(c[size_t(i)], b[size_t(i)], a[size_t(i)])));
}

}  // namespace
}  // namespace trevik::models::hy4flash
