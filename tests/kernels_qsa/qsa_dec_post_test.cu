// The fused decode post-processing: query heads against a double model, KV rows encoded into the
// pools byte for byte from the post-processed rows, and the indexer CTA against decode appends.
#include <gtest/gtest.h>

#include "kernels/qsa/qsa_dec_post.h"
#include "pool_model.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// RMS norm and rotary (no scaling) of one row, in double.
std::vector<double> ref_norm_rope(const float* x, int width, const std::vector<float>& w, float eps,
                                  int64_t p) {
  double ss = 0;
  for (int t = 0; t < width; ++t) ss += static_cast<double>(x[t]) * x[t];
  std::vector<double> y(width), out(width);
  for (int t = 0; t < width; ++t) y[t] = x[t] / std::sqrt(eps + ss / width) * w[t];
  out = y;
  const double theta_scale = std::pow(10000.0f, -0.03125f);
  for (int t = 0; t < 64; ++t) {
    const double th = std::pow(theta_scale, t % 32) * p;
    out[t] = t < 32 ? std::cos(th) * y[t] - std::sin(th) * y[t + 32]
                    : std::cos(th) * y[t] + std::sin(th) * y[t - 32];
  }
  return out;
}

std::vector<double> ref_hadamard(const std::vector<double>& x) {
  std::vector<double> out(256);
  for (int i = 0; i < 256; ++i) {
    double acc = 0;
    for (int k = 0; k < 256; ++k) acc += (__builtin_popcount(i & k) & 1 ? -1.0 : 1.0) * x[k];
    out[i] = acc / 16;
  }
  return out;
}

// The kernels' float transform, step for step (scale first, then distances 1 .. 128).
std::vector<float> float_hadamard(const float* x) {
  std::vector<float> v(x, x + 256);
  for (float& a : v) a *= 0.0625f;
  for (int bit = 1; bit < 256; bit <<= 1) {
    std::vector<float> n(256);
    for (int t = 0; t < 256; ++t) n[t] = (t & bit) ? v[t ^ bit] - v[t] : v[t] + v[t ^ bit];
    v = n;
  }
  return v;
}

void expect_near(const std::vector<double>& want, const float* got, int n, const char* what) {
  for (int i = 0; i < n; ++i)
    ASSERT_NEAR(want[i], got[i], 2e-4 * (1 + std::fabs(want[i]))) << what << " " << i;
}

class DecPost : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = native_geometry();
    set_native_geometry(0);
    s_ = small_shapes();
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_));
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    set_native_geometry(saved_);
  }
  int32_t saved_ = 0;
  QsaShapes s_;
  cudaStream_t stream_ = nullptr;
  RopeScaling rope_{.type = RopeScaling::kNone, .freq_base = 10000.0};
};

TEST_F(DecPost, QueryAndIndexerHeadsByMode) {
  const int rows = 2, nh = 8, ni = 4, d = 128;
  const std::vector<float> qg = random_floats(rows * nh * 512, 1, -2, 2),
                           qn = random_floats(256, 2, 0.5f, 1.5f);
  const std::vector<float> iq = random_floats(rows * ni * d, 3, -2, 2), in = random_floats(d, 4, 0.5f, 1.5f);
  std::vector<int32_t> qpos(rows * nh), ipos(rows * ni);
  for (size_t i = 0; i < qpos.size(); ++i) qpos[i] = 100 + static_cast<int32_t>(i % 3);
  for (size_t i = 0; i < ipos.size(); ++i) ipos[i] = 7 * static_cast<int32_t>(i);
  Dev<float> dqg(qg), dqn(qn), diq(iq), din(in), qout(rows * nh * 256);
  Dev<int32_t> dqpos(qpos), dipos(ipos);
  QsaDecQPost rec{dqg.get(),   qout.get(), dqpos.get(), dqn.get(), diq.get(),
                  dipos.get(), din.get(),  1e-6f,       1,         2};
  qsa_dec_q_post(&rec, rows, s_, rope_, stream_);  // mode 2: indexer heads only
  EXPECT_EQ(std::vector<float>(qout.size(), 0.0f), qout.download());
  const std::vector<float> iq_done = diq.download();
  for (int k = 0; k < rows * ni; ++k)
    expect_near(ref_norm_rope(&iq[k * d], d, in, 1e-6f, ipos[k]), &iq_done[k * d], d, "indexer head");
  rec.mode = 1;
  qsa_dec_q_post(&rec, rows, s_, rope_, stream_);
  EXPECT_EQ(iq_done, diq.download()) << "mode 1 leaves the indexer heads";
  const std::vector<float> q = qout.download();
  for (int j = 0; j < rows * nh; ++j)
    expect_near(ref_hadamard(ref_norm_rope(&qg[j * 512], 256, qn, 1e-6f, qpos[j])), &q[j * 256], 256,
                "query");
  rec.mode = 2;
  rec.idx_q = nullptr;  // nothing to do: no launch
  qout.fill_bytes(0);
  qsa_dec_q_post(&rec, rows, s_, rope_, stream_);
  EXPECT_EQ(std::vector<float>(qout.size(), 0.0f), qout.download());
}

enum class Store { k8v5, q4_0, nvfp4, int8 };

class DecKvPost : public DecPost, public ::testing::WithParamInterface<Store> {};

// Rows at positions 3 and 4 (block 0 resident in slot 2, block 1 absent), the indexer already
// holding positions 0..2: pools byte for byte, K written back, indexer equal to decode appends.
TEST_P(DecKvPost, RowsEncodeIntoThePoolsAndTheIndexerPools) {
  const Store st = GetParam();
  const int rows = 2, nkv = 2, d = 128;
  const bool rotated = st != Store::int8;
  Pools pools(s_);
  Plane* k = nullptr;
  Plane* v = nullptr;
  Plane* ks = nullptr;
  Plane* vs = nullptr;
  switch (st) {
    case Store::k8v5:
      k = &pools.add(272, false, groups_of(8, 34, ref_q8_0));
      v = &pools.add(192, true, groups_of(8, 24, ref_q5_1));
      break;
    case Store::q4_0:
    case Store::nvfp4: {
      auto enc = groups_of(8, 18, st == Store::nvfp4 ? ref_nvfp4_q4 : ref_q4_0);
      k = &pools.add(144, false, enc);
      v = &pools.add(144, true, enc);
      break;
    }
    case Store::int8:
      k = &pools.add(256, false, int8_codes_row);
      v = &pools.add(256, true, int8_codes_row);
      ks = &pools.add(8, false, int8_scale_row);
      vs = &pools.add(8, true, int8_scale_row);
      break;
  }
  const std::vector<float> kin = sources(rows, s_, 5), vin = sources(rows, s_, 6);
  const std::vector<float> kn = random_floats(256, 7, 0.5f, 1.5f);
  const std::vector<float> idx_keys = random_floats(5 * d, 8, -2, 2),
                           idx_norm = random_floats(d, 9, 0.5f, 1.5f);
  Dev<float> dk(kin), dv(vin), dkn(kn), dik(std::vector<float>(idx_keys.begin() + 3 * d, idx_keys.end())),
      din(idx_norm);
  Dev<int32_t> kpos(std::vector<int32_t>{4, 4, 5, 5});  // rotary positions: the cache position + 1
  Dev<QsaStep> steps(rows);
  std::vector<QsaStep> stv(rows);
  qsa_step_fill(&stv[0], 3, s_);
  qsa_step_fill(&stv[1], 4, s_);
  steps.upload(stv);

  Indexer want(d), got(d);
  Dev<float> all_keys(idx_keys), save(3 * d);
  Dev<int32_t> pos(1), rope_pos(1);
  for (int p = 0; p < 5; ++p) {
    pos.upload({p});
    rope_pos.upload({p < 3 ? p : p + 1});
    native_qsa_indexer_append(all_keys.get() + p * d, pos.get(), 0, din.get(), 1e-6f, want.state(), s_, kCap,
                              rope_, stream_, rope_pos.get());
    if (p < 3)
      native_qsa_indexer_append(all_keys.get() + p * d, pos.get(), 0, din.get(), 1e-6f, got.state(), s_, kCap,
                                rope_, stream_, rope_pos.get());
  }
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  const std::vector<float> ring_before = got.ring.download();

  QsaDecKvPost rec;
  rec.k = dk.get();
  rec.v = dv.get();
  rec.k_pos = kpos.get();
  rec.k_norm = dkn.get();
  rec.steps = steps.get();
  rec.block_table = pools.table();
  if (st == Store::k8v5) {
    rec.k8v5_k = k->vram.get(), rec.k8v5_v = v->vram.get();
    rec.host.k8v5_k = k->host_a.get(), rec.host.k8v5_v = v->host_a.get();
  } else if (rotated) {
    rec.k4 = k->vram.get(), rec.v4 = v->vram.get(), rec.fp4 = st == Store::nvfp4;
    rec.host.k4 = k->host_a.get(), rec.host.v4 = v->host_a.get();
  } else {
    rec.k8 = k->vram.get(), rec.v8 = v->vram.get(), rec.k8_scale = ks->vram.get(),
    rec.v8_scale = vs->vram.get();
    rec.host.k8 = k->host_a.get(), rec.host.v8 = v->host_a.get(), rec.host.k8_scale = ks->host_a.get(),
    rec.host.v8_scale = vs->host_a.get();
  }
  rec.idx_k = dik.get();
  rec.idx_k_norm = din.get();
  rec.idx_ring = got.ring.get(), rec.idx_open = got.open.get(), rec.idx_pool = got.pool.get();
  rec.idx_committed = got.committed.get(), rec.idx_ring_save = save.get();
  rec.idx_cap = static_cast<int32_t>(kCap), rec.idx_stride = d;
  rec.eps = 1e-6f;
  rec.mode = 0;
  qsa_dec_kv_post(&rec, rows, s_, rope_, stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));

  // K written back: post-processed, rotated where the pool is.
  const std::vector<float> kback = dk.download();
  const int32_t rot_pos[2] = {4, 5};
  for (int r = 0; r < rows; ++r)
    for (int h = 0; h < nkv; ++h) {
      const float* x = &kin[(r * nkv + h) * 256];
      std::vector<double> want_k = ref_norm_rope(x, 256, kn, 1e-6f, rot_pos[r]);
      if (rotated) want_k = ref_hadamard(want_k);
      expect_near(want_k, &kback[(r * nkv + h) * 256], 256, "K");
    }
  std::vector<float> vmodel = vin;
  if (rotated)
    for (int r = 0; r < rows * nkv; ++r) {
      const std::vector<float> hv = float_hadamard(&vin[r * 256]);
      std::copy(hv.begin(), hv.end(), vmodel.begin() + r * 256);
    }
  pools.model(3, rows, kback, vmodel, true, false);
  pools.expect_equal();
  EXPECT_EQ(ring_before, save.download());
  expect_same(want, got);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecKvPost,
                         ::testing::Values(Store::k8v5, Store::q4_0, Store::nvfp4, Store::int8));

TEST_F(DecPost, SegmentRowsWriteTheirSlotsPlanes) {
  const int rows = 2, nkv = 2;
  // Row 0: slot 0 (fp16, eight_bit clear); row 1: slot 1 (k8v5). Both at position 3.
  Pools fp16(s_), k8v5(s_);
  Plane& k16 = fp16.add(512, false, half_row);
  Plane& v16 = fp16.add(512, true, half_row);
  Plane& qk = k8v5.add(272, false, groups_of(8, 34, ref_q8_0));
  Plane& qv = k8v5.add(192, true, groups_of(8, 24, ref_q5_1));
  std::vector<QsaSegSlot> slots(2);
  slots[0].k16 = k16.vram.get(), slots[0].v16 = v16.vram.get(),
  slots[0].block_table = const_cast<int32_t*>(fp16.table());
  slots[0].host.k16 = k16.host_a.get(), slots[0].host.v16 = v16.host_a.get();
  slots[1].k8v5_k = qk.vram.get(), slots[1].k8v5_v = qv.vram.get(),
  slots[1].block_table = const_cast<int32_t*>(k8v5.table());
  Dev<QsaSegSlot> dslots(slots);
  std::vector<QsaSegRun> runs(2 * kQsaSegEntries);
  runs[0] = {0, 0, 1, 0};
  runs[1] = {1, 1, 1, 0};
  runs[kQsaSegEntries] = runs[0];
  runs[kQsaSegEntries + 1] = runs[1];
  Dev<QsaSegRun> druns(runs);
  QsaSegTable table{dslots.get(), druns.get(), druns.get() + kQsaSegEntries, rows, 2};
  const std::vector<float> kin = sources(rows, s_, 15), vin = sources(rows, s_, 16);
  const std::vector<float> kn = random_floats(256, 17, 0.5f, 1.5f);
  Dev<float> dk(kin), dv(vin), dkn(kn);
  Dev<int32_t> kpos(std::vector<int32_t>{3, 3, 3, 3});
  std::vector<QsaStep> stv(rows);
  qsa_step_fill(&stv[0], 3, s_);
  qsa_step_fill(&stv[1], 3, s_);
  Dev<QsaStep> steps(stv);
  QsaDecKvPost rec;
  rec.k = dk.get(), rec.v = dv.get(), rec.k_pos = kpos.get(), rec.k_norm = dkn.get(), rec.steps = steps.get();
  rec.eps = 1e-6f;
  qsa_dec_kv_post_seg(&rec, &table, rows, s_, rope_, false, stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  const std::vector<float> kback = dk.download();
  const std::vector<float> k0(kback.begin(), kback.begin() + nkv * 256),
      v0(vin.begin(), vin.begin() + nkv * 256);
  const std::vector<float> k1(kback.begin() + nkv * 256, kback.end());
  std::vector<float> v1(nkv * 256);
  for (int h = 0; h < nkv; ++h) {
    const std::vector<float> hv = float_hadamard(&vin[(nkv + h) * 256]);
    std::copy(hv.begin(), hv.end(), v1.begin() + h * 256);
  }
  fp16.model(3, 1, k0, v0, true, false);
  k8v5.model(3, 1, k1, v1, false, false);
  fp16.expect_equal();
  k8v5.expect_equal();
  expect_near(ref_norm_rope(&kin[0], 256, kn, 1e-6f, 3), &kback[0], 256, "fp16 K");
}

TEST_F(DecPost, GeometryOfTheCopyInUse) {
  EXPECT_TRUE(qsa_dec_post_geometry_ok(s_));
  set_native_geometry(1);
  EXPECT_FALSE(qsa_dec_post_geometry_ok(s_));
  s_.idx_dim = 256;
  EXPECT_TRUE(qsa_dec_post_geometry_ok(s_));
  set_native_geometry(2);
  EXPECT_FALSE(qsa_dec_post_geometry_ok(s_)) << "a3b takes the 128-wide copy";
  s_.idx_dim = 128;
  EXPECT_TRUE(qsa_dec_post_geometry_ok(s_));
  QsaDecKvPost rec;
  s_.n_rot = 32;
  EXPECT_EXIT(qsa_dec_kv_post(&rec, 1, s_, rope_, stream_), ::testing::ExitedWithCode(1),
              "qsa_dec_kv_post: unsupported geometry, scaling or pooled row stride");
  QsaDecQPost q;
  EXPECT_EXIT(qsa_dec_q_post(&q, 1, s_, rope_, stream_), ::testing::ExitedWithCode(1),
              "qsa_dec_q_post: unsupported geometry or scaling");
}

}  // namespace
}  // namespace trevik::kernels
