// Attention preparation: norm, rotation, transform, query write and the KV append in every pool
// format, through a ring, a far pool and per-slot segments; the row encoders alone; the gates.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "attn_test_util.h"
#include "kernels/attention/attn_prepare.h"
#include "kernels/attention/kv_codec.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// --- the encoders alone ---

__global__ void encode_groups_kernel(const float* x, int n, uint8_t* i8, uint8_t* i8s, uint8_t* f4,
                                     uint8_t* f4s, uint8_t* q8, uint8_t* q5) {
  if (threadIdx.x != 0) return;
  for (int g = 0; g < n / 64; ++g)
    encode_int8_group(x + 64 * g, reinterpret_cast<int8_t*>(i8) + 64 * g,
                      reinterpret_cast<uint16_t*>(i8s) + g);
  for (int g = 0; g < n / 16; ++g) encode_nvfp4_group(x + 16 * g, f4 + 8 * g, f4s + g);
  for (int g = 0; g < n / 32; ++g) {
    encode_q8_0_block(x + 32 * g, q8 + kQ8Block * g);
    encode_q5_1_block(x + 32 * g, q5 + kQ5Block * g);
  }
}

TEST(KvEncoders, EveryFormatMatchesItsReferenceBitForBit) {
  // Random groups, an all-zero group, a group of exact ties and a tiny group.
  std::vector<float> x = random_floats(256, 7, -3.0f, 3.0f);
  for (int i = 64; i < 128; ++i) x[i] = 0.0f;
  for (int i = 128; i < 192; ++i) x[i] = (i % 8) * 0.25f - 1.0f;
  for (int i = 192; i < 256; ++i) x[i] = 1e-6f * (i - 224);
  const int n = 256;
  Dev<float> dx(x);
  Dev<uint8_t> i8(n), i8s(n / 32), f4(n / 2), f4s(n / 16), q8(n / 32 * 34), q5(n / 32 * 24);
  LaunchShape s;
  s.block = dim3(32);
  CUDA_OK(launch(s, encode_groups_kernel, dx.get(), n, i8.get(), i8s.get(), f4.get(), f4s.get(), q8.get(),
                 q5.get()));
  std::vector<uint8_t> ri8(n), ri8s(n / 32), rf4(n / 2), rf4s(n / 16), rq8(n / 32 * 34), rq5(n / 32 * 24);
  for (int g = 0; g < n / 64; ++g)
    ref_int8_group(&x[64 * g], reinterpret_cast<int8_t*>(&ri8[64 * g]),
                   reinterpret_cast<uint16_t*>(&ri8s[2 * g]));
  for (int g = 0; g < n / 16; ++g) ref_nvfp4_group(&x[16 * g], &rf4[8 * g], &rf4s[g]);
  for (int g = 0; g < n / 32; ++g) {
    ref_q8_0(&x[32 * g], &rq8[34 * g]);
    ref_q5_1(&x[32 * g], &rq5[24 * g]);
  }
  EXPECT_EQ(ri8, i8.download());
  EXPECT_EQ(ri8s, i8s.download());
  EXPECT_EQ(rf4, f4.download());
  EXPECT_EQ(rf4s, f4s.download());
  EXPECT_EQ(rq8, q8.download());
  EXPECT_EQ(rq5, q5.download());
  // The all-zero group: int8 and Q8_0 store scale 0 and codes 0; NVFP4 uses the scale floor.
  const auto s8 = i8s.download();
  EXPECT_EQ(0, s8[2] | s8[3]);
  EXPECT_EQ(f2e4m3(0.01171875f / 6.0f), f4s.download()[4]);
}

// --- the preparation kernel ---

struct Shape {
  int w = 256, n_q = 2, n_kv = 1, n_rot = 256;
  bool gate = true;
  int64_t tokens = 2;
};

// Reference of one head row: RMS norm, rotation, optional transform.
std::vector<float> ref_head(const float* x, const float* w, float eps, const RopeSpec& filled,
                            const int32_t* pos3, int width, bool rotate) {
  double ss = 0;
  for (int i = 0; i < width; ++i) ss += double(x[i]) * x[i];
  const double r = 1.0 / std::sqrt(eps + ss / width);
  std::vector<float> y(width);
  for (int i = 0; i < width; ++i) y[i] = static_cast<float>(x[i] * r * w[i]);
  std::vector<float> out = y;
  const int half = filled.n_rot / 2;
  for (int i = 0; i < filled.n_rot; ++i) {
    const int j = i % half;
    const double a = double(filled.inv_freq[j]) * pos3[filled.axis[j]];
    const double c = std::cos(a) * filled.mscale, s = std::sin(a) * filled.mscale;
    out[i] = static_cast<float>(i < half ? y[i] * c - s * y[i + half] : y[i] * c + s * y[i - half]);
  }
  return rotate ? ref_hadamard(out) : out;
}

class Prepare : public ::testing::Test {
 protected:
  void make(const Shape& sh, uint32_t seed) {
    sh_ = sh;
    const int64_t qs = sh.gate ? 2 * sh.w : sh.w;
    q_in_ = random_floats(sh.tokens * sh.n_q * qs, seed, -2, 2);
    k_in_ = random_floats(sh.tokens * sh.n_kv * sh.w, seed + 1, -2, 2);
    v_in_ = random_floats(sh.tokens * sh.n_kv * sh.w, seed + 2, -2, 2);
    qn_ = random_floats(sh.w, seed + 3, 0.5f, 1.5f);
    kn_ = random_floats(sh.w, seed + 4, 0.5f, 1.5f);
    pos_.resize(3 * sh.tokens);
    for (int64_t t = 0; t < sh.tokens; ++t)
      for (int a = 0; a < 3; ++a) pos_[3 * t + a] = static_cast<int32_t>(17 + 5 * t + a);
    rope_.n_rot = sh.n_rot;
    rope_.base = 10000.0f;
    for (int j = 0; j < 128; ++j) rope_.axis[j] = static_cast<int8_t>(j % 3);
    dq_.resize(q_in_.size());
    dq_.upload(q_in_);
    dk_.resize(k_in_.size());
    dk_.upload(k_in_);
    dv_.resize(v_in_.size());
    dv_.upload(v_in_);
    dqn_.resize(sh.w);
    dqn_.upload(qn_);
    dkn_.resize(sh.w);
    dkn_.upload(kn_);
    dpos_.resize(pos_.size());
    dpos_.upload(pos_);
    qout_.resize(sh.tokens * sh.n_q * sh.w);
  }
  std::vector<float> want_q(int64_t t, int h, bool rotate) const {
    const int64_t qs = sh_.gate ? 2 * sh_.w : sh_.w;
    return ref_head(&q_in_[(t * sh_.n_q + h) * qs], qn_.data(), eps_, rope_spec_fill(rope_), &pos_[3 * t],
                    sh_.w, rotate);
  }
  std::vector<float> want_k(int64_t t, int h, bool rotate) const {
    return ref_head(&k_in_[(t * sh_.n_kv + h) * sh_.w], kn_.data(), eps_, rope_spec_fill(rope_), &pos_[3 * t],
                    sh_.w, rotate);
  }
  std::vector<float> want_v(int64_t t, int h, bool rotate) const {
    std::vector<float> v(v_in_.begin() + (t * sh_.n_kv + h) * sh_.w,
                         v_in_.begin() + (t * sh_.n_kv + h + 1) * sh_.w);
    return rotate ? ref_hadamard(v) : v;
  }
  std::vector<float> got_q(int64_t t, int h) const {
    const auto all = qout_.download();
    return std::vector<float>(all.begin() + (t * sh_.n_q + h) * sh_.w,
                              all.begin() + (t * sh_.n_q + h + 1) * sh_.w);
  }
  void run(void* kc, void* vc, int64_t start, int64_t ring = 0, const KvInt8* kv8 = nullptr,
           const KvFar* far = nullptr, const int32_t* start_dev = nullptr) {
    attn_qk_prepare(dq_.get(), dk_.get(), dv_.get(), dqn_.get(), dkn_.get(), eps_, rope_, dpos_.get(),
                    sh_.tokens, sh_.n_q, sh_.n_kv, qout_.get(), kc, vc, start, nullptr, sh_.w, sh_.gate, ring,
                    start_dev, kv8, far);
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  }

  Shape sh_;
  float eps_ = 1e-6f;
  RopeSpec rope_;
  std::vector<float> q_in_, k_in_, v_in_, qn_, kn_;
  std::vector<int32_t> pos_;
  Dev<float> dq_, dk_, dv_, dqn_, dkn_, qout_;
  Dev<int32_t> dpos_;
};

std::vector<float> fp16_row(const std::vector<uint16_t>& pool, int64_t row, int w) {
  std::vector<float> v(w);
  for (int i = 0; i < w; ++i) v[i] = h2f(pool[row * w + i]);
  return v;
}

TEST_F(Prepare, Fp16PoolsHoldNormedRotatedKeysAndRawValues) {
  for (int w : {128, 256}) {
    SCOPED_TRACE(w);
    Shape sh;
    sh.w = w;
    sh.n_rot = w;
    make(sh, 11);
    Dev<uint16_t> kc(4 * w), vc(4 * w);
    run(kc.get(), vc.get(), 1);
    for (int h = 0; h < 2; ++h) expect_close(got_q(1, h), want_q(1, h, false), 1e-5, 1.0, "query");
    const auto k = kc.download(), v = vc.download();
    for (int t = 0; t < 2; ++t) {
      expect_close(fp16_row(k, 1 + t, w), want_k(t, 0, false), 1e-3, 1.0, "key");
      expect_close(fp16_row(v, 1 + t, w), want_v(t, 0, false), 1e-3, 1.0, "value");
    }
    // Slot 0 and slot 3 stay untouched.
    for (int i = 0; i < w; ++i) EXPECT_EQ(0, k[i] | v[i] | k[3 * w + i]);
  }
}

TEST_F(Prepare, PartialRotaryWidthLeavesTheTailNormedOnly) {
  Shape sh;
  sh.n_rot = 64;
  sh.gate = false;
  make(sh, 21);
  Dev<uint16_t> kc(2 * 256), vc(2 * 256);
  run(kc.get(), vc.get(), 0);
  const auto q = got_q(0, 1);
  expect_close(q, want_q(0, 1, false), 1e-5);
  // The tail equals the normed input: compare against a reference with no rotation at all.
  RopeSpec none = rope_;
  none.n_rot = 0;
  const auto plain = ref_head(&q_in_[256], qn_.data(), eps_, rope_spec_fill(none), &pos_[0], 256, false);
  for (int i = 64; i < 256; ++i) EXPECT_NEAR(plain[i], q[i], 1e-5);
  EXPECT_GT(std::fabs(plain[0] - q[0]) + std::fabs(plain[40] - q[40]), 1e-4);
}

TEST_F(Prepare, RingWrapsAndTheFarPoolTakesSlotsFromItsStart) {
  Shape sh;
  sh.n_kv = 2;
  make(sh, 31);
  {
    // A ring of 5 with base slot 4: slots 4 and 0.
    Dev<uint16_t> kc(5 * 2 * 256), vc(5 * 2 * 256);
    run(kc.get(), vc.get(), 4, 5);
    const auto k = kc.download();
    expect_close(fp16_row(k, 4 * 2 + 1, 256), want_k(0, 1, false), 1e-3);
    expect_close(fp16_row(k, 0 * 2 + 1, 256), want_k(1, 1, false), 1e-3);
  }
  {
    // far_start 3: token 0 at slot 2 stays near, token 1 at slot 3 goes to row 0 of the far pools.
    Dev<uint16_t> kc(3 * 2 * 256), vc(3 * 2 * 256), kf(2 * 2 * 256), vf(2 * 2 * 256);
    KvFar far;
    far.start = 3;
    far.k16 = kf.get();
    far.v16 = vf.get();
    run(kc.get(), vc.get(), 2, 0, nullptr, &far);
    expect_close(fp16_row(kc.download(), 2 * 2 + 0, 256), want_k(0, 0, false), 1e-3);
    expect_close(fp16_row(kf.download(), 0 * 2 + 1, 256), want_k(1, 1, false), 1e-3);
    expect_close(fp16_row(vf.download(), 0 * 2 + 0, 256), want_v(1, 0, false), 1e-3);
  }
}

TEST_F(Prepare, LaunchesDependentlyWhenTheThreadAllowsIt) {
  Shape sh;
  make(sh, 42);
  Dev<uint16_t> kc(2 * 256), vc(2 * 256);
  const PdlState saved = pdl_state();
  pdl_state() = PdlState{true, 1, 0};
  run(kc.get(), vc.get(), 0);  // the first qualifying launch stays plain
  run(kc.get(), vc.get(), 0);
  EXPECT_EQ(1, pdl_state().launches);
  pdl_state() = saved;
  expect_close(got_q(1, 0), want_q(1, 0, false), 1e-5);
}

TEST_F(Prepare, KeysOnlyAndADeviceStartSlot) {
  Shape sh;
  sh.n_q = 0;
  make(sh, 41);
  Dev<uint16_t> kc(6 * 256), vc(6 * 256);
  Dev<int32_t> start(std::vector<int32_t>{3});
  attn_qk_prepare(nullptr, dk_.get(), dv_.get(), dqn_.get(), dkn_.get(), eps_, rope_, dpos_.get(), 2, 0, 1,
                  nullptr, kc.get(), vc.get(), 0, nullptr, 256, true, 0, start.get());
  CUDA_OK(cudaDeviceSynchronize());
  expect_close(fp16_row(kc.download(), 4, 256), want_k(1, 0, false), 1e-3);
  expect_close(fp16_row(vc.download(), 3, 256), want_v(0, 0, false), 1e-3);
}

// Quantized pools with a ring-slot stride: every plane's row of slot s starts at s * stride.
TEST_F(Prepare, QuantizedPoolsDecodeToTheReferenceRows) {
  for (KvFormat f : {KvFormat::int8, KvFormat::nvfp4, KvFormat::k8v5}) {
    SCOPED_TRACE(static_cast<int>(f));
    Shape sh;
    sh.n_kv = 2;
    make(sh, 51);
    const int64_t stride = 4096;
    Dev<uint8_t> k(3 * stride), v(3 * stride), ks(3 * stride), vs(3 * stride);
    KvInt8 kv;
    kv.k = k.get();
    kv.v = v.get();
    kv.k_scale = ks.get();
    kv.v_scale = vs.get();
    kv.fp4 = f == KvFormat::nvfp4;
    kv.k8v5 = f == KvFormat::k8v5;
    kv.row_stride = stride;
    run(nullptr, nullptr, 1, 0, &kv);
    const bool rotated = f != KvFormat::int8;
    // The query is transformed with the keys in the rotated formats.
    expect_close(got_q(1, 1), want_q(1, 1, rotated), 1e-5);
    const auto hk = k.download(), hv = v.download(), hks = ks.download(), hvs = vs.download();
    // Half a quantization step of each format at these magnitudes.
    const double tol = f == KvFormat::nvfp4 ? 0.35 : 0.02;
    const double vtol = f == KvFormat::k8v5 ? 0.12 : tol;
    for (int t = 0; t < 2; ++t)
      for (int h = 0; h < 2; ++h) {
        const int64_t slot = 1 + t;
        const uint8_t* kr = &hk[slot * stride + h * kv_k_row_bytes(f, 256)];
        const uint8_t* vr = &hv[slot * stride + h * kv_v_row_bytes(f, 256)];
        const uint8_t* ksr = &hks[slot * stride + h * kv_scale_row_bytes(f, 256)];
        const uint8_t* vsr = &hvs[slot * stride + h * kv_scale_row_bytes(f, 256)];
        const auto wk = want_k(t, h, rotated);
        const auto wv = want_v(t, h, f == KvFormat::k8v5);
        expect_close(ref_decode_k(f, kr, ksr, 256), wk, tol, 1.0, "key");
        expect_close(ref_decode_v(f, vr, vsr, 256), wv, vtol, 1.0, "value");
        // The bytes are the encoders' output for the (nearly) same float row: re-encoding the
        // decoded reference row is not bit-exact, so the encoders are checked bit for bit above.
      }
  }
}

TEST_F(Prepare, A128WideK8v5PoolIsWrittenUnrotated) {
  Shape sh;
  sh.w = 128;
  sh.n_rot = 128;
  make(sh, 61);
  Dev<uint8_t> k(2 * 4 * 34), v(2 * 4 * 24);
  KvInt8 kv;
  kv.k = k.get();
  kv.v = v.get();
  kv.k8v5 = 1;
  run(nullptr, nullptr, 0, 0, &kv);
  expect_close(got_q(0, 0), want_q(0, 0, false), 1e-5);
  expect_close(ref_decode_k(KvFormat::k8v5, k.download().data() + 4 * 34, nullptr, 128), want_k(1, 0, false),
               0.02);
  expect_close(ref_decode_v(KvFormat::k8v5, v.download().data(), nullptr, 128), want_v(0, 0, false), 0.12);
}

TEST_F(Prepare, SegmentsWriteEachSlotsPoolsFromItsOwnStart) {
  Shape sh;
  sh.tokens = 3;
  make(sh, 71);
  Dev<uint16_t> k0(4 * 256), v0(4 * 256), k1(4 * 256), v1(4 * 256);
  Dev<int32_t> start1(std::vector<int32_t>{2});
  PrepSegs segs;
  segs.n_segs = 2;
  segs.tok_start[0] = 0;
  segs.tok_start[1] = 1;
  segs.tok_start[2] = 3;
  segs.k_cache[0] = k0.get();
  segs.v_cache[0] = v0.get();
  segs.start[0] = 3;
  segs.k_cache[1] = k1.get();
  segs.v_cache[1] = v1.get();
  segs.start_dev[1] = start1.get();
  attn_qk_prepare_segs(dq_.get(), dk_.get(), dv_.get(), dqn_.get(), dkn_.get(), eps_, rope_, dpos_.get(), 2,
                       1, qout_.get(), segs, nullptr, 256, true, 4);
  CUDA_OK(cudaDeviceSynchronize());
  expect_close(fp16_row(k0.download(), 3, 256), want_k(0, 0, false), 1e-3);
  // Segment 1: tokens 1 and 2 at slots 2 and 3 of its own pools.
  expect_close(fp16_row(k1.download(), 2, 256), want_k(1, 0, false), 1e-3);
  expect_close(fp16_row(v1.download(), 3, 256), want_v(2, 0, false), 1e-3);
  expect_close(got_q(2, 1), want_q(2, 1, false), 1e-5);

  // The device-table form: same segments, starts from the table, pools from the slot records
  // (two layers per slot, this launch writes layer 1), ring 4 wraps segment 0's second token.
  Dev<uint16_t> k2(4 * 256), v2(4 * 256), k3(4 * 256), v3(4 * 256);
  std::vector<SlotKv> slots(4);
  slots[1].k16 = k2.get();
  slots[1].v16 = v2.get();
  slots[3].k16 = k3.get();
  slots[3].v16 = v3.get();
  Dev<uint8_t> dslots(slots.size() * sizeof(SlotKv));
  CUDA_OK(cudaMemcpy(dslots.get(), slots.data(), slots.size() * sizeof(SlotKv), cudaMemcpyHostToDevice));
  DevSegTable table;
  const int32_t rows[2] = {2, 1}, base[2] = {3, 1};
  ASSERT_TRUE(dev_seg_table_fill(table, 2, rows, base, 2, nullptr));
  EXPECT_EQ(1, table.tile_start[1]);
  Dev<uint8_t> dtable(sizeof(table));
  CUDA_OK(cudaMemcpy(dtable.get(), &table, sizeof(table), cudaMemcpyHostToDevice));
  attn_qk_prepare_segs_dev(dq_.get(), dk_.get(), dv_.get(), dqn_.get(), dkn_.get(), eps_, rope_, dpos_.get(),
                           3, 2, 1, qout_.get(), reinterpret_cast<DevSegTable*>(dtable.get()),
                           reinterpret_cast<SlotKv*>(dslots.get()) + 1, 2, nullptr, 4);
  CUDA_OK(cudaDeviceSynchronize());
  expect_close(fp16_row(k2.download(), 3, 256), want_k(0, 0, false), 1e-3);
  expect_close(fp16_row(k2.download(), 0, 256), want_k(1, 0, false), 1e-3);
  expect_close(fp16_row(v3.download(), 1, 256), want_v(2, 0, false), 1e-3);
}

TEST_F(Prepare, Bf16FormReadsAndWritesBf16Rows) {
  Shape sh;
  make(sh, 81);
  std::vector<uint16_t> qb(q_in_.size()), kb(k_in_.size()), vb(v_in_.size());
  for (size_t i = 0; i < qb.size(); ++i) qb[i] = f2bf(q_in_[i]), q_in_[i] = bf2f(qb[i]);
  for (size_t i = 0; i < kb.size(); ++i) kb[i] = f2bf(k_in_[i]), k_in_[i] = bf2f(kb[i]);
  for (size_t i = 0; i < vb.size(); ++i) vb[i] = f2bf(v_in_[i]), v_in_[i] = bf2f(vb[i]);
  Dev<uint16_t> dq(qb), dk(kb), dv(vb), qo(2 * 2 * 256), kc(2 * 256), vc(2 * 256);
  attn_qk_prepare_bf16(dq.get(), dk.get(), dv.get(), dqn_.get(), dkn_.get(), eps_, rope_, dpos_.get(), 2, 2,
                       1, qo.get(), kc.get(), vc.get(), 0, nullptr);
  const auto q = qo.download();
  std::vector<float> q1(256);
  for (int i = 0; i < 256; ++i) q1[i] = bf2f(q[(1 * 2 + 1) * 256 + i]);
  expect_close(q1, want_q(1, 1, false), 8e-3);
  expect_close(fp16_row(kc.download(), 1, 256), want_k(1, 0, false), 1e-3);
}

TEST(PrepareRope, SpecFillMatchesTheDoubleFormula) {
  RopeSpec in;
  in.n_rot = 64;
  in.base = 1e6f;
  in.mscale = 0.75f;
  const RopeSpec off = rope_spec_fill(in);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(static_cast<float>(std::pow(1e6, -2.0 * j / 64)), off.inv_freq[j]);
  EXPECT_EQ(0.75f, off.mscale);  // scaling off keeps the caller's magnitude
  in.scaling.type = RopeScaling::kYarn;
  in.scaling.freq_base = 1e6;
  in.scaling.factor = 4;
  in.scaling.orig_ctx = 4096;
  in.scaling.ext_factor = 1;
  in.scaling.attn_factor = 1;
  const RopeSpec on = rope_spec_fill(in);
  const double low = std::floor(64 * std::log(4096 / (2 * std::numbers::pi * 32)) / (2 * std::log(1e6)));
  const double high = std::ceil(64 * std::log(4096 / (2 * std::numbers::pi * 1)) / (2 * std::log(1e6)));
  for (int j = 0; j < 32; ++j) {
    const double theta = std::pow(1e6, -2.0 * j / 64);
    const float y =
        (j - static_cast<float>(std::max(0.0, low))) /
        std::max(static_cast<float>(std::min(63.0, high)) - static_cast<float>(std::max(0.0, low)), 0.001f);
    const double ramp = 1.0f - std::min(std::max(y, 0.0f), 1.0f);
    EXPECT_EQ(static_cast<float>(theta * 0.25 * (1 - ramp) + ramp * theta), on.inv_freq[j]) << j;
  }
  EXPECT_FLOAT_EQ(static_cast<float>(1 + 0.1 * std::log(4.0)), on.mscale);
}

TEST(PrepareDeath, BadRotaryWidthsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RopeSpec r;
  r.n_rot = 0;
  EXPECT_EXIT(attn_qk_prepare(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 1, 1, 1,
                              nullptr, nullptr, nullptr, 0, nullptr, 256, true),
              ::testing::ExitedWithCode(1), "attn_qk_prepare: a rotary width of 0 in 256-wide heads");
  r.n_rot = 63;
  EXPECT_EXIT(attn_qk_prepare(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 1, 1, 1,
                              nullptr, nullptr, nullptr, 0, nullptr, 128, true),
              ::testing::ExitedWithCode(1), "a rotary width of 63 in 128-wide heads");
  r.n_rot = 64;
  EXPECT_EXIT(attn_qk_prepare(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 1, 1, 1,
                              nullptr, nullptr, nullptr, 0, nullptr, 192, true),
              ::testing::ExitedWithCode(1), "a rotary width of 64 in 192-wide heads");
  PrepSegs segs;
  segs.n_segs = 0;
  EXPECT_EXIT(attn_qk_prepare_segs(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 1, 1,
                                   nullptr, segs, nullptr, 256, true),
              ::testing::ExitedWithCode(1), "attn_qk_prepare_segs: invalid arguments");
  EXPECT_EXIT(attn_qk_prepare_segs_dev(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 1, 1,
                                       1, nullptr, nullptr, nullptr, 1, nullptr),
              ::testing::ExitedWithCode(1), "attn_qk_prepare_segs_dev: invalid arguments");
  // An empty launch of the plain form does nothing.
  attn_qk_prepare(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, r, nullptr, 0, 1, 1, nullptr, nullptr,
                  nullptr, 0, nullptr, 256, true);
}

// --- gates ---

float sigmoid_gate(float a, float g) {
  return a / (1.0f + std::exp(-g));
}

TEST(AttnGate, FloatAndTokenFormsGateByTheGateHalf) {
  const int tokens = 2, heads = 3, n = heads * 256;
  const auto a = random_floats(tokens * n, 91, -3, 3);
  const auto qf = random_floats(tokens * heads * 512, 92, -4, 4);
  std::vector<uint16_t> qb(qf.size()), ab(a.size());
  for (size_t i = 0; i < qf.size(); ++i) qb[i] = f2bf(qf[i]);
  for (size_t i = 0; i < a.size(); ++i) ab[i] = f2bf(a[i]);
  Dev<float> da(a), dqf(qf), out(a.size()), amax(tokens), scales(tokens);
  Dev<uint16_t> dqb(qb), dab(ab), ob(a.size());
  Dev<uint8_t> o8(a.size());
  attn_gate(da.get(), dqf.get(), out.get(), tokens, heads, nullptr);
  const auto got = out.download();
  for (int t = 0; t < tokens; ++t)
    for (int k = 0; k < n; ++k) {
      const float g = qf[t * heads * 512 + 512 * (k / 256) + 256 + k % 256];
      EXPECT_FLOAT_EQ(sigmoid_gate(a[t * n + k], g), got[t * n + k]);
    }
  for (int form = 0; form < 2; ++form) {
    if (form == 0) {
      attn_gate_bf16(da.get(), dqb.get(), tokens, heads, ob.get(), amax.get(), nullptr);
      attn_gate_e4m3(da.get(), dqb.get(), tokens, heads, o8.get(), scales.get(), nullptr);
    } else {
      attn_gate_bf16_bf16(dab.get(), dqb.get(), tokens, heads, ob.get(), amax.get(), nullptr);
      attn_gate_e4m3_bf16(dab.get(), dqb.get(), tokens, heads, o8.get(), scales.get(), nullptr);
    }
    const auto gb = ob.download();
    const auto g8 = o8.download();
    const auto gm = amax.download(), gs = scales.download();
    for (int t = 0; t < tokens; ++t) {
      float m = 0, mr = 0;
      std::vector<float> y(n);
      for (int k = 0; k < n; ++k) {
        const float av = form ? bf2f(ab[t * n + k]) : a[t * n + k];
        y[k] = sigmoid_gate(av, bf2f(qb[t * heads * 512 + 512 * (k / 256) + 256 + k % 256]));
        EXPECT_EQ(f2bf(y[k]), gb[t * n + k]);
        mr = std::max(mr, std::fabs(bf2f(f2bf(y[k]))));
        m = std::max(m, std::fabs(y[k]));
      }
      EXPECT_EQ(mr, gm[t]);
      EXPECT_EQ(m / 448.0f, gs[t]);
      for (int k = 0; k < n; ++k) EXPECT_EQ(f2e4m3(y[k] * (448.0f / m)), g8[t * n + k]);
    }
  }
}

TEST(AttnGate, AZeroTokenGivesScaleZeroAndThirtyThreeHeadsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Dev<float> a(32 * 256), scales(1);
  Dev<uint16_t> q(32 * 512);
  Dev<uint8_t> o(32 * 256);
  o.fill_bytes(0x55);
  scales.fill_bytes(0x55);
  attn_gate_e4m3(a.get(), q.get(), 1, 32, o.get(), scales.get(), nullptr);
  EXPECT_EQ(0.0f, scales.download()[0]);
  for (uint8_t b : o.download()) ASSERT_EQ(0, b);
  EXPECT_DEATH(attn_gate_e4m3(a.get(), q.get(), 1, 33, o.get(), scales.get(), nullptr),
               "attn_gate_e4m3: 33 heads");
  EXPECT_DEATH(attn_gate_bf16(a.get(), q.get(), 1, 33, nullptr, nullptr, nullptr),
               "attn_gate_bf16: 33 heads");
}

}  // namespace
}  // namespace trevik::kernels
