// Rotary tables against their model and the documented special cases; the HCA query and key
// norms with rotation bit for bit, and the inverse rotation.
#include "models/ernie55/kernels/rope.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/ernie55/rope_model.h"

namespace trevik::models::ernie55::test {
namespace {

void expect_table(const model::RopeRef& want, const RopeTable& got) {
  for (int i = 0; i < 32; ++i) EXPECT_EQ(want.theta[i], got.theta[i]) << i;
  EXPECT_EQ(want.mscale, got.mscale);
}

TEST(ErnieRope, Tables) {
  const RopeTable plain = rope_table_plain(10000.0f);
  expect_table(model::rope_ref(10000.0f, 1, 0, 1, 0, 0, 0), plain);
  EXPECT_EQ(1.0f, plain.theta[0]);
  EXPECT_EQ(powf(10000.0f, -0.03125f), plain.theta[1]);
  EXPECT_EQ(1.0f, plain.mscale);
  // YaRN with factor 16: interpolated and extrapolated pairs, mscale 1 up to rounding.
  const RopeTable yarn = rope_table_yarn(160000.0f, 16.0f, 32.0f, 1.0f, 4096);
  const float fs = 1.0f / 16.0f;
  expect_table(model::rope_ref(160000.0f, fs, 1, 1.0f / (0.1f * logf(1.0f / fs) + 1.0f), 32, 1, 4096), yarn);
  EXPECT_NEAR(1.0f, yarn.mscale, 1e-6f);
  EXPECT_EQ(1.0f, yarn.theta[0]);  // below the ramp: extrapolated
  const float interpolated = powf(160000.0f, -0.96875f) * fs;  // above it: interpolated
  EXPECT_NEAR(interpolated, yarn.theta[31], interpolated * 1e-5f);
  // Factor 1: both frequencies coincide (the ramp's blend rounds inside the correction range).
  const RopeTable one = rope_table_yarn(10000.0f, 1.0f, 32.0f, 1.0f, 4096);
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(plain.theta[i], one.theta[i]);
  EXPECT_EQ(1.0f, one.mscale);
  // A collapsed correction range: pairs up to low keep the extrapolated frequency.
  const RopeTable collapsed = fill_rope_table(10000.0f, 0.25f, 1.0f, 1.0f, 4.0f, 4.0f, 4096);
  const model::RopeRef cref = model::rope_ref(10000.0f, 0.25f, 1.0f, 1.0f, 4.0f, 4.0f, 4096);
  expect_table(cref, collapsed);
  const int low = int(std::floor(64 * std::log(4096 / (8 * 3.1415927f)) / (2 * std::log(10000.0f))));
  ASSERT_GT(low, 0);
  ASSERT_LT(low, 31);
  EXPECT_EQ(plain.theta[low], collapsed.theta[low]);
  EXPECT_EQ(plain.theta[low + 1] * 0.25f, collapsed.theta[low + 1]);
}

TEST(ErnieRope, QueryAndKeyNormsWithRotation) {
  const int rows = 2, heads = 3, D = 512;
  const RopeTable table = rope_table_yarn(10000.0f, 4.0f, 32.0f, 1.0f, 4096);
  const model::RopeRef ref = ref_of(table);
  const std::vector<int32_t> pos = {0, 1234567};  // position 0 rotates nothing; a large angle
  const auto q = random_floats(rows * heads * D, 400, -2, 2);
  const auto kv = random_floats(rows * D, 401, -2, 2), w = random_floats(D, 402, 0.5f, 1.5f);
  Dev<float> qd(q), kvd(kv), wd(w), kout(rows * D);
  Dev<int32_t> pd(pos);
  hca_q_norm_rope(qd.get(), pd.get(), rows, heads, D, 1e-6f, table, nullptr);
  hca_kv_norm_rope(kvd.get(), wd.get(), pd.get(), rows, D, 1e-6f, table, kout.get(), nullptr);
  const auto gq = qd.download(), gk = kout.download();
  for (int t = 0; t < rows; ++t) {
    for (int h = 0; h < heads; ++h) {
      std::vector<float> want(q.begin() + (t * heads + h) * D, q.begin() + (t * heads + h + 1) * D);
      model::q_norm_rope(want.data(), D, 1e-6f, ref, pos[t]);
      expect_bits(want, slice(gq, (t * heads + h) * D, D), "query");
    }
    std::vector<float> want(kv.begin() + t * D, kv.begin() + (t + 1) * D);
    model::kv_norm_rope(want.data(), w.data(), D, 1e-6f, ref, pos[t]);
    expect_bits(want, slice(gk, t * D, D), "key");
  }
  // In place, and back through the inverse rotation (a plain table, mscale 1).
  const RopeTable plain = rope_table_plain(10000.0f);
  hca_kv_norm_rope(kvd.get(), wd.get(), pd.get(), rows, D, 1e-6f, plain, kvd.get(), nullptr);
  const auto fwd = kvd.download();
  hca_inv_rope(kvd.get(), pd.get(), rows, 1, D, plain, nullptr);
  const auto back = kvd.download();
  for (int t = 0; t < rows; ++t) {
    std::vector<float> normed(kv.begin() + t * D, kv.begin() + (t + 1) * D);
    model::kv_norm_rope(normed.data(), w.data(), D, 1e-6f, ref_of(plain), 0);  // norm only
    expect_bits(slice(normed, 0, D - 64), slice(back, t * D, D - 64), "dimensions before the rotary tail");
    for (int i = D - 64; i < D; ++i) EXPECT_NEAR(normed[i], back[t * D + i], 2e-5f) << i;
    if (t == 1) {
      EXPECT_NE(fwd[t * D + D - 1], back[t * D + D - 1]);
    }
  }
  float* p = qd.get();
  expect_refusal([=] { hca_q_norm_rope(p, nullptr, 1, 1, 32, 1e-6f, plain, nullptr); },
                 "ernie55 hca_q_norm_rope: head_dim");
  expect_refusal([=] { hca_kv_norm_rope(p, p, nullptr, 1, 48, 1e-6f, plain, p, nullptr); },
                 "ernie55 hca_kv_norm_rope: head_dim");
  expect_refusal([=] { hca_inv_rope(p, nullptr, 1, 1, 0, plain, nullptr); }, "ernie55 hca_inv_rope: head_dim");
}

}  // namespace
}  // namespace trevik::models::ernie55::test
