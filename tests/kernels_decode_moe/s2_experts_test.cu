// S2 experts: grouping, the grouped and hit paths (bit for bit against a model of the row dot
// products, the down product from the device's own Q8_0 activation rows) and the hit add.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/qsa/qsa_records.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::half_value;

uint16_t half_of(float f) {
  // Halves of the moderate positive values used here: round to nearest through the exponent.
  int e;
  const float m = std::frexp(f, &e);  // f = m 2^e, m in [0.5, 1)
  const int mant = static_cast<int>(std::nearbyint((2 * m - 1) * 1024));
  return static_cast<uint16_t>(((e - 1 + 15) << 10) + mant);
}

// The warp's row dot as the kernels sum it.
float row_dot(const uint8_t* codes, const uint16_t* scales, const uint8_t* x, const float* xs, int blocks) {
  std::vector<float> lane(32, 0.0f);
  for (int b = 0; b < blocks; ++b) {
    const int8_t* q = reinterpret_cast<const int8_t*>(x + 34 * b + 2);
    int dot = 0, sum = 0;
    for (int i = 0; i < 32; ++i) {
      dot += ((codes[8 * b + i / 4] >> (2 * (i % 4))) & 3) * q[i];
      sum += q[i];
    }
    uint16_t dh;
    std::memcpy(&dh, x + 34 * b, 2);
    const float d = xs ? xs[b] : half_value(dh);
    lane[b % 32] = std::fmaf(d * half_value(scales[b / 2]), static_cast<float>(dot - sum), lane[b % 32]);
  }
  for (int d = 16; d > 0; d >>= 1)
    for (int l = 0; l + d < 32; ++l) lane[l] += lane[l + d];
  return lane[0];
}

struct Geo {
  int index, E, F;
};

std::vector<uint8_t> random_blobs(int count, const Geo& g, std::mt19937& rng) {
  const int64_t bytes = tk::s2_blob_bytes(g.E, g.F);
  std::vector<uint8_t> v(static_cast<size_t>(count * bytes));
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> sc(0.01f, 0.05f);
  const int64_t scales_at = 2LL * g.F * (g.E / 4) + static_cast<int64_t>(g.E) * (g.F / 4);
  for (int e = 0; e < count; ++e) {
    uint8_t* b = v.data() + e * bytes;
    for (int64_t i = 0; i < scales_at; ++i) b[i] = static_cast<uint8_t>(byte(rng));
    for (int64_t i = scales_at; i < bytes; i += 2) {
      const uint16_t h = half_of(sc(rng));
      std::memcpy(b + i, &h, 2);
    }
  }
  return v;
}

std::vector<uint8_t> q8_rows(int rows, int width, std::mt19937& rng) {
  std::vector<uint8_t> v(static_cast<size_t>(rows) * (width / 32) * 34);
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> d(0.005f, 0.02f);
  for (size_t b = 0; b < v.size() / 34; ++b) {
    const uint16_t h = half_of(d(rng));
    std::memcpy(v.data() + 34 * b, &h, 2);
    for (int i = 0; i < 32; ++i) v[34 * b + 2 + i] = static_cast<uint8_t>(static_cast<int8_t>(q(rng)));
  }
  return v;
}

// Checks rows of `out` (E per output row) against the model: gate/up from x, down from the
// device's activation rows in the scratch.
void check_outputs(const Geo& g, const uint8_t* blobs, int64_t stride, const std::vector<int>& slot_of,
                   const std::vector<int>& token_of, const std::vector<int>& row_of, const std::vector<uint8_t>& x,
                   const std::vector<uint8_t>& scratch, const std::vector<float>& out, bool check_gu) {
  const int n = static_cast<int>(slot_of.size());
  const float* gu = reinterpret_cast<const float*>(scratch.data());
  const uint8_t* act = scratch.data() + 8LL * n * g.F;
  const int64_t down_codes = 2LL * g.F * (g.E / 4), gu_scales = down_codes + static_cast<int64_t>(g.E) * (g.F / 4);
  const int64_t down_scales = gu_scales + 2LL * g.F * (g.E / 64) * 2;
  for (int p = 0; p < n; ++p) {
    const uint8_t* blob = blobs + stride * slot_of[p];
    const uint8_t* xr = x.data() + static_cast<size_t>(token_of[p]) * (g.E / 32) * 34;
    if (check_gu) {
      // The up rows are overwritten only in their gate half by the SwiGLU: check the up half.
      for (int j = 0; j < g.F; j += 37) {
        const int r = 2 * j + 1;
        const float want = row_dot(blob + static_cast<int64_t>(r) * (g.E / 4),
                                   reinterpret_cast<const uint16_t*>(blob + gu_scales) + static_cast<int64_t>(r) * (g.E / 64),
                                   xr, nullptr, g.E / 32);
        ASSERT_EQ(want, gu[static_cast<size_t>(n) * g.F + static_cast<size_t>(p) * g.F + j]) << "up " << p << " " << j;
      }
    }
    for (int r = 0; r < g.E; r += 53) {
      const float want =
          row_dot(blob + down_codes + static_cast<int64_t>(r) * (g.F / 4),
                  reinterpret_cast<const uint16_t*>(blob + down_scales) + static_cast<int64_t>(r) * (g.F / 64),
                  act + static_cast<size_t>(p) * (g.F / 32) * 34, nullptr, g.F / 32);
      ASSERT_EQ(want, out[static_cast<size_t>(row_of[p]) * g.E + r]) << "down " << p << " " << r;
    }
  }
}

TEST(S2Experts, GroupedPathOverBothGeometries) {
  for (const Geo g : {Geo{1, 2048, 512}, Geo{0, 2560, 640}}) {
    SCOPED_TRACE(testing::Message() << g.E << " x " << g.F);
    tk::set_native_geometry(g.index);
    std::mt19937 rng(static_cast<uint32_t>(g.E));
    const int experts = 5, tokens = 2, picks = 3, n = tokens * picks;
    const auto blobs = random_blobs(experts, g, rng);
    const int64_t stride = tk::s2_blob_bytes(g.E, g.F);
    const std::vector<int32_t> ids = {4, 1, 2, 1, 0, 4};  // experts 4 and 1 are picked by both tokens
    const auto x = q8_rows(tokens, g.E, rng);
    Dev<uint8_t> d_blobs(blobs), d_x(x), scratch(static_cast<size_t>(tk::moe_grouped_s2_scratch_bytes(n, g.E, g.F)));
    Dev<int32_t> d_ids(ids), gs(n + 1, -1), counts(2, -1), eop(n, -1), top(n, -1);
    Dev<uint64_t> gw(n, 0);
    Dev<float> out(static_cast<size_t>(n) * g.E, 7.0f);
    tk::moe_group_resident(d_ids.p, n, picks, d_blobs.p, stride, gw.p, gs.p, counts.p, eop.p, top.p, nullptr);
    EXPECT_EQ((std::vector<int32_t>{4, 6}), counts.get());
    EXPECT_EQ((std::vector<int32_t>{0, 2, 4, 5, 6, -1, -1}), gs.get());
    EXPECT_EQ((std::vector<int32_t>{0, 5, 1, 3, 2, 4}), eop.get());
    EXPECT_EQ((std::vector<int32_t>{0, 1, 0, 1, 0, 1}), top.get());
    const auto gwv = gw.get();
    EXPECT_EQ(reinterpret_cast<uint64_t>(d_blobs.p) + 4 * static_cast<uint64_t>(stride), gwv[0]);
    tk::moe_grouped_s2(gw.p, gs.p, counts.p, eop.p, top.p, n, n, d_x.p, nullptr, scratch.p, out.p, nullptr);
    std::vector<int> slot_of, token_of, row_of;
    for (int e : eop.get()) {
      slot_of.push_back(ids[e]);
      token_of.push_back(e / picks);
      row_of.push_back(e);
    }
    check_outputs(g, blobs.data(), stride, slot_of, token_of, row_of, x, scratch.get(), out.get(), true);
    // Activation rows at an address that is not 4-byte aligned take the unstaged kernels: the
    // same values.
    std::vector<uint8_t> shifted(x.size() + 2, 0);
    std::copy(x.begin(), x.end(), shifted.begin() + 2);
    Dev<uint8_t> d_shifted(shifted);
    Dev<float> out2(static_cast<size_t>(n) * g.E, 7.0f);
    tk::moe_grouped_s2(gw.p, gs.p, counts.p, eop.p, top.p, n, n, d_shifted.p + 2, nullptr, scratch.p, out2.p, nullptr);
    EXPECT_EQ(out.get(), out2.get());
  }
}

TEST(S2Experts, HitPathAndHitAdd) {
  const Geo g{1, 2048, 512};
  tk::set_native_geometry(g.index);
  std::mt19937 rng(8);
  const auto blobs = random_blobs(4, g, rng);
  const int64_t stride = tk::s2_blob_bytes(g.E, g.F);
  const auto x = q8_rows(1, g.E, rng);
  const std::vector<int32_t> slots = {3, 0, 2}, pos = {5, 1, 2};
  Dev<uint8_t> d_blobs(blobs), d_x(x), scratch(static_cast<size_t>(tk::moe_grouped_s2_scratch_bytes(3, g.E, g.F)));
  Dev<int32_t> d_slots(slots), d_pos(pos);
  Dev<float> out(static_cast<size_t>(6) * g.E, 0.0f);
  tk::moe_hit_grouped_s2(d_blobs.p, d_slots.p, d_pos.p, 3, stride, d_x.p, scratch.p, out.p, nullptr, nullptr);
  const auto o = out.get();
  check_outputs(g, blobs.data(), stride, {3, 0, 2}, {0, 0, 0}, {5, 1, 2}, x, scratch.get(), o, true);
  // Rows no hit names stay 0.
  for (int c = 0; c < g.E; ++c) ASSERT_EQ(0.0f, o[static_cast<size_t>(3) * g.E + c]);
  // Add the hit rows into a buffer: only the first device-side count of hits is added.
  std::vector<float> base(static_cast<size_t>(6) * g.E, 1.0f);
  Dev<float> acc(base);
  Dev<int32_t> count(1, 2);
  tk::moe_hit_add(acc.p, out.p, d_pos.p, count.p, 3, g.E, nullptr);
  const auto a = acc.get();
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < g.E; c += 11) {
      const bool added = r == 5 || r == 1;
      ASSERT_EQ(added ? 1.0f + o[static_cast<size_t>(r) * g.E + c] : 1.0f, a[static_cast<size_t>(r) * g.E + c])
          << r << " " << c;
    }
}

TEST(S2ExpertsDeath, GroupingRefusesLargeWindows) {
  EXPECT_EXIT(tk::moe_group_resident(nullptr, 129, 8, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              testing::ExitedWithCode(1), "moe_group_resident: n must be 1..128");
  EXPECT_EQ(0, tk::moe_grouped_s2_scratch_bytes(0, 2560, 640));
  const int64_t d = 80 * 20;
  EXPECT_EQ(320 + 2 * 4 * d + 8 * 80 * 640 + (34 * d + 15) / 16 * 16, tk::moe_grouped_s2_scratch_bytes(80, 2560, 640));
}

}  // namespace
