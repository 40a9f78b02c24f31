// Latent cache rows: the row decoders on their byte examples, the BF16 products, window rows in
// the ring and the stage, compressed rows with their state across decode steps, windows and
// prompt batches, and index keys; each against the double references, with every encoded value
// checked to be the nearest code of the reference value under the row's scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/rope.h"
#include "hostcuda/testing.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

TEST(LatentRows, DecodersReadTheByteExamples) {
  RowFp4 r4{};
  r4.v[3] = 0x72;
  r4.scale[0] = 0x38;
  EXPECT_EQ(1.0f, fp4_row_value(r4, 6));
  EXPECT_EQ(6.0f, fp4_row_value(r4, 7));
  RowFp8 r8{};
  r8.v[0] = 0x38;
  r8.scale[0] = 127;
  r8.v[40] = 0xC0;
  r8.scale[1] = 130;
  EXPECT_EQ(1.0f, fp8_row_value(r8, 0));
  EXPECT_EQ(-16.0f, fp8_row_value(r8, 40));
  EXPECT_EQ(0.0f, e8m0_decode(0));
  EXPECT_EQ(-0.5f, e2m1_decode(9));
  EXPECT_EQ(448.0f, e4m3_decode(0x7e));
  EXPECT_EQ(1.0f / 512, e4m3_decode(0x01));
  EXPECT_EQ(65504.0f, f16_decode(0x7bff));
}

// |got - want| <= tol x the sum of |w x| of the output: float sums over k terms.
void expect_product(const std::vector<double>& want, const std::vector<float>& got, const std::vector<uint16_t>& w,
                    const std::vector<float>& x, int n, int k, int m, double tol) {
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < m; ++j) {
      double mag = 0;
      for (int i = 0; i < k; ++i) mag += std::fabs(ref::bf16_float(w[j * k + i]) * x[t * k + i]);
      ASSERT_NEAR(want[t * m + j], got[t * m + j], tol * mag) << t << " " << j;
    }
}

TEST(LatentRows, Bf16ProductsMatchTheDoubleProduct) {
  {
    const int n = 3, k = 264, m = 37;
    const auto w = random_bf16(m * k, 1, 1.0f);
    const auto x = random_floats(n * k, 2);
    DeviceVector<uint16_t> dw(w);
    DeviceVector<float> dx(x), dy(n * m);
    gemv_bf16(dw.p, dx.p, n, k, m, dy.p, nullptr);
    expect_product(ref::bf16_product(w, x, n, k, m), dy.get(), w, x, n, k, m, 1e-6);
    EXPECT_EQ("gemv_bf16: bad shape", refusal([&] { gemv_bf16(dw.p, dx.p, 9, k, m, dy.p, nullptr); }));
    EXPECT_EQ("gemv_bf16: bad shape", refusal([&] { gemv_bf16(dw.p, dx.p, n, 260, m, dy.p, nullptr); }));
  }
  {
    // Two tile rows and a partial tile column; the inputs are rounded to BF16 by the product.
    const int n = 70, k = 96, m = 70;
    const auto w = random_bf16(m * k, 3, 1.0f);
    const auto x = random_floats(n * k, 4);
    DeviceVector<uint16_t> dw(w);
    DeviceVector<float> dx(x), dy(n * m, -7.0f);
    gemm_bf16(dw.p, dx.p, n, k, m, dy.p, nullptr);
    expect_product(ref::bf16_product(w, x, n, k, m, true), dy.get(), w, x, n, k, m, 1e-6);
    EXPECT_EQ("gemm_bf16: bad shape", refusal([&] { gemm_bf16(dw.p, dx.p, 0, k, m, dy.p, nullptr); }));
    EXPECT_EQ("gemm_bf16: bad shape", refusal([&] { gemm_bf16(dw.p, dx.p, n, 80, m, dy.p, nullptr); }));
  }
}

struct Mode {
  uint32_t fp16;
  int row_bytes;
};
const Mode kModes[] = {{0, 528}, {1, 1024}};

// The reference row check of one encoded window row.
std::string check_window_row(const uint8_t* row, uint32_t fp16, const std::vector<double>& want) {
  if (fp16) return ref::check_f16_values(reinterpret_cast<const uint16_t*>(row), kLatent, want.data(), 2e-6);
  RowFp8 r;
  std::memcpy(&r, row, sizeof r);
  return ref::check_fp8_row(r, want.data(), 2e-6);
}

TEST(LatentRows, WindowRowsLandInTheirRingSlots) {
  const int n = 3;
  const std::vector<int32_t> pos = {0, 137, 500};  // slots 0, 1, 92
  const auto kv = random_floats(n * kLatent, 5, -3, 3);
  const auto norm = random_floats(kLatent, 6, 0.5f, 1.5f);
  const RopeTable table = plain_rope_table();
  DeviceVector<float> dkv(kv), dnorm(norm), drope(std::vector<float>(table.inv_freq, table.inv_freq + 32));
  DeviceVector<float> f32(n * kLatent);
  DeviceVector<int32_t> dpos(pos);
  for (const Mode& mode : kModes) {
    DeviceVector<uint8_t> ring(kRingRows * mode.row_bytes, 0xAB);
    kv_window(dkv.p, dnorm.p, dpos.p, n, 1e-6f, drope.p, f32.p, ring.p, mode.fp16, nullptr);
    const auto bytes = ring.get();
    const auto rows = f32.get();
    for (int t = 0; t < n; ++t) {
      const auto want = ref::window_row(&kv[t * kLatent], norm.data(), 1e-6, table.inv_freq, pos[t]);
      for (int i = 0; i < kLatent; ++i) ASSERT_NEAR(want[i], rows[t * kLatent + i], 2e-6) << t << " " << i;
      EXPECT_EQ("", check_window_row(&bytes[(pos[t] % kRingRows) * mode.row_bytes], mode.fp16, want)) << t;
    }
    for (int s = 0; s < kRingRows; ++s) {
      if (s == 0 || s == 1 || s == 92) continue;
      for (int b = 0; b < mode.row_bytes; ++b) ASSERT_EQ(0xAB, bytes[s * mode.row_bytes + b]) << s;
    }
  }
  // A refused launch comes back as std::runtime_error under the launcher's name.
  DeviceVector<uint8_t> ring(size_t(kRingRows) * 528);
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
  try {
    kv_window(dkv.p, dnorm.p, dpos.p, n, 1e-6f, drope.p, nullptr, ring.p, 0, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0, std::string(e.what()).rfind("kv_window: ", 0)) << e.what();
  }
  hostcuda::clear_faults();
  EXPECT_EQ("kv_window: bad token count", refusal([&] {
              kv_window(dkv.p, dnorm.p, dpos.p, 9, 1e-6f, drope.p, nullptr, nullptr, 0, nullptr);
            }));
  EXPECT_EQ("kv_window: bad token count", refusal([&] {
              kv_window(dkv.p, dnorm.p, dpos.p, 0, 1e-6f, drope.p, nullptr, nullptr, 0, nullptr);
            }));
}

TEST(LatentRows, StageRowsWrapAndOnlyTheLastRowsReachTheRing) {
  const int n = 5, ring_from = 3;
  const std::vector<int32_t> pos = {1150, 1151, 1152, 1153, 1154};  // stage slots 1150, 1151, 0, 1, 2
  const auto kv = random_floats(n * kLatent, 7, -3, 3);
  const auto norm = random_floats(kLatent, 8, 0.5f, 1.5f);
  const RopeTable table = yarn_rope_table(160000.0f, 16.0f, 32.0f, 1.0f, 65536);
  DeviceVector<float> dkv(kv), dnorm(norm), drope(std::vector<float>(table.inv_freq, table.inv_freq + 32));
  DeviceVector<int32_t> dpos(pos);
  for (const Mode& mode : kModes) {
    DeviceVector<uint8_t> ring(kRingRows * mode.row_bytes, 0xCD), stage(kStageRows * mode.row_bytes, 0xCD);
    kv_window_stage(dkv.p, dnorm.p, dpos.p, n, 1e-6f, drope.p, stage.p, kStageRows, ring.p, ring_from, mode.fp16,
                    nullptr);
    const auto sb = stage.get(), rb = ring.get();
    for (int t = 0; t < n; ++t) {
      const auto want = ref::window_row(&kv[t * kLatent], norm.data(), 1e-6, table.inv_freq, pos[t]);
      const uint8_t* srow = &sb[(pos[t] % kStageRows) * mode.row_bytes];
      EXPECT_EQ("", check_window_row(srow, mode.fp16, want)) << t;
      const uint8_t* rrow = &rb[(pos[t] % kRingRows) * mode.row_bytes];
      if (t >= ring_from) {
        EXPECT_EQ(0, std::memcmp(srow, rrow, mode.row_bytes)) << t;
      } else {
        for (int b = 0; b < mode.row_bytes; ++b) ASSERT_EQ(0xCD, rrow[b]) << t;
      }
    }
    // A chunk at position 500 takes the 127 rows before it from the ring: positions 373..499.
    DeviceVector<uint8_t> full(kRingRows * mode.row_bytes), stage2(kStageRows * mode.row_bytes, 0xEE);
    std::vector<uint8_t> ringv(kRingRows * mode.row_bytes);
    for (size_t i = 0; i < ringv.size(); ++i) ringv[i] = static_cast<uint8_t>(i * 7 + 3);
    cudaMemcpy(full.p, ringv.data(), ringv.size(), cudaMemcpyHostToDevice);
    window_stage_copy(full.p, stage2.p, kStageRows, 500, 0, mode.fp16, nullptr);  // nothing
    window_stage_copy(full.p, stage2.p, kStageRows, 373, 127, mode.fp16, nullptr);
    const auto s2 = stage2.get();
    for (int p = 0; p < kStageRows; ++p) {
      const uint8_t* got = &s2[p * mode.row_bytes];
      if (p >= 373 && p <= 499) {
        ASSERT_EQ(0, std::memcmp(got, &ringv[(p % kRingRows) * mode.row_bytes], mode.row_bytes)) << p;
      } else {
        for (int b = 0; b < mode.row_bytes; ++b) ASSERT_EQ(0xEE, got[b]) << p;
      }
    }
  }
  EXPECT_EQ("kv_window_stage: bad token count", refusal([&] {
              kv_window_stage(dkv.p, dnorm.p, dpos.p, 0, 1e-6f, drope.p, nullptr, kStageRows, nullptr, 0, 0, nullptr);
            }));
}

// One compressor layer's device buffers and its double model.
struct Layer {
  static constexpr int kIn = 64;  // the launchers take any multiple of 32; 64 keeps the test cheap
  int ratio;
  uint32_t fp16;
  bool keys;
  std::vector<uint16_t> w_kv, w_gate, w_k;
  std::vector<float> norm, knorm, rope;
  DeviceVector<uint16_t> dw_kv, dw_gate, dw_k;
  DeviceVector<float> dnorm, dknorm, drope, state_a, state_b;
  DeviceVector<uint8_t> cache, index_keys, scratch;
  int cache_rows = 16;
  ref::CompressRef model;

  Layer(int r, uint32_t f16, bool with_keys, uint32_t seed)
      : ratio(r), fp16(f16), keys(with_keys), w_kv(random_bf16(kLatent * kIn, seed, 0.3f)),
        w_gate(random_bf16(kLatent * kIn, seed + 1, 0.3f)), w_k(random_bf16(kIndexDim * kLatent, seed + 2, 0.1f)),
        norm(random_floats(kLatent, seed + 3, 0.5f, 1.5f)), knorm(random_floats(kIndexDim, seed + 4, 0.5f, 1.5f)),
        rope(std::vector<float>(32)), dw_kv(w_kv), dw_gate(w_gate), dw_k(w_k), dnorm(norm), dknorm(knorm),
        drope(size_t{32}), state_a(size_t{2 * kLatent}), state_b(size_t{2 * kLatent}),
        cache(size_t(16) * (f16 ? 1024 : 288), 0x5A), index_keys(size_t(16) * (f16 ? 256 : 80), 0x5A),
        scratch(static_cast<size_t>(compress_batch_scratch_bytes(16))) {
    const RopeTable t = yarn_rope_table(160000.0f, 16.0f, 32.0f, 1.0f, 65536);
    rope.assign(t.inv_freq, t.inv_freq + 32);
    cudaMemcpy(drope.p, rope.data(), 128, cudaMemcpyHostToDevice);
    model.ratio = r;
    model.norm = norm;
    model.rope = rope;
    model.state_a.assign(2 * kLatent, 0.0);
    model.state_b.assign(2 * kLatent, 0.0);
  }
  CompressLayer params() const {
    CompressLayer l;
    l.ratio = ratio;
    l.eps = 1e-6f;
    l.n_in = kIn;
    l.w_kv = dw_kv.p;
    l.w_gate = ratio > 1 ? dw_gate.p : nullptr;
    l.norm = dnorm.p;
    l.w_idx_k = keys ? dw_k.p : nullptr;
    l.idx_k_norm = dknorm.p;
    l.rope = drope.p;
    l.state_a = state_a.p;
    l.state_b = state_b.p;
    l.fp16 = fp16;
    l.cache = cache.p;
    l.index_keys = keys ? index_keys.p : nullptr;
    return l;
  }
  // Runs the double model over tokens x at positions pos; returns the finished rows by number.
  void model_tokens(const std::vector<float>& x, const std::vector<int32_t>& pos, bool round_x,
                    std::vector<std::pair<int, ref::Vec>>& rows) {
    const int n = static_cast<int>(pos.size());
    const auto a = ref::bf16_product(w_kv, x, n, kIn, kLatent, round_x);
    const auto g = ref::bf16_product(w_gate, x, n, kIn, kLatent, round_x);
    for (int t = 0; t < n; ++t) {
      ref::Vec row;
      if (model.step(pos[t], &a[t * kLatent], ratio > 1 ? &g[t * kLatent] : nullptr, row))
        rows.push_back({pos[t] / ratio, row});
    }
  }
};

std::string check_cache_row(const std::vector<uint8_t>& cache, uint32_t fp16, int row, const ref::Vec& want) {
  if (fp16) return ref::check_f16_values(reinterpret_cast<const uint16_t*>(&cache[row * 1024]), kLatent, want.data(), 2e-5);
  RowFp4 r;
  std::memcpy(&r, &cache[row * 288], sizeof r);
  return ref::check_fp4_values(r.v, r.scale, kLatent, want.data(), 2e-5);
}

std::string check_key(const std::vector<uint8_t>& keys, uint32_t fp16, int row, const ref::Vec& want) {
  if (fp16) return ref::check_f16_values(reinterpret_cast<const uint16_t*>(&keys[row * 256]), kIndexDim, want.data(), 2e-5);
  IndexKeyFp4 k;
  std::memcpy(&k, &keys[row * 80], sizeof k);
  for (uint8_t b : k.pad)
    if (b != 0) return "pad byte";
  return ref::check_fp4_values(k.v, k.scale, kIndexDim, want.data(), 2e-5);
}

struct CompressCase {
  int ratio;
  uint32_t fp16;
};

class Compression : public ::testing::TestWithParam<CompressCase> {};

// Positions 0..11: a single-token step, a 3-token step, a 3-token window committed whole, then a
// prompt batch of 5; every finished row and key against the double model run token by token.
TEST_P(Compression, StepsWindowsAndBatchesMatchTheTokenByTokenModel) {
  const auto [ratio, fp16] = GetParam();
  Layer L(ratio, fp16, true, 100 + ratio * 10 + fp16);
  const CompressLayer p = L.params();
  const int kIn = Layer::kIn;
  const auto x = random_floats(12 * kIn, 20 + ratio, -2, 2);
  std::vector<int32_t> all(12);
  for (int i = 0; i < 12; ++i) all[i] = i;
  DeviceVector<float> dx(x);
  DeviceVector<int32_t> dpos(all);
  std::vector<std::pair<int, ref::Vec>> want;
  auto slice = [&](int from, int count) {
    return std::vector<float>(x.begin() + from * kIn, x.begin() + (from + count) * kIn);
  };
  auto positions = [&](int from, int count) { return std::vector<int32_t>(all.begin() + from, all.begin() + from + count); };
  p.compress(dx.p, dpos.p, 1, L.scratch.p, nullptr);
  L.model_tokens(slice(0, 1), positions(0, 1), false, want);
  p.compress(dx.p + kIn, dpos.p + 1, 3, L.scratch.p, nullptr);
  L.model_tokens(slice(1, 3), positions(1, 3), false, want);
  p.compress_window(dx.p + 4 * kIn, dpos.p + 4, 3, L.scratch.p, nullptr);
  // The window's finished rows as floats, before the commit.
  const auto sc = L.scratch.get();
  p.compress_window_commit(dpos.p + 4, 3, L.scratch.p, nullptr);
  std::vector<std::pair<int, ref::Vec>> window_rows;
  L.model_tokens(slice(4, 3), positions(4, 3), false, window_rows);
  for (int t = 0, w = 0; t < 3; ++t) {
    int32_t id;
    std::memcpy(&id, &sc[kCompressIdsOffset + 4 * t], 4);
    if ((4 + t + 1) % ratio != 0) {
      EXPECT_EQ(-1, id) << t;
      continue;
    }
    ASSERT_EQ(window_rows[w].first, id);
    for (int i = 0; i < kLatent; ++i) {
      float v;
      std::memcpy(&v, &sc[kCompressRowsOffset + 4 * (t * kLatent + i)], 4);
      ASSERT_NEAR(window_rows[w].second[i], v, 2e-5) << t << " " << i;
    }
    ++w;
  }
  want.insert(want.end(), window_rows.begin(), window_rows.end());
  p.compress_batch(dx.p + 7 * kIn, dpos.p + 7, 5, L.scratch.p, nullptr);
  L.model_tokens(slice(7, 5), positions(7, 5), true, want);
  ASSERT_EQ(static_cast<size_t>(12 / ratio), want.size());
  const auto cache = L.cache.get(), keys = L.index_keys.get();
  for (const auto& [row, values] : want) {
    EXPECT_EQ("", check_cache_row(cache, fp16, row, values)) << "row " << row;
    const auto key = ref::index_key(values, L.w_k, L.knorm, 1e-6, L.rope.data(), row * ratio);
    EXPECT_EQ("", check_key(keys, fp16, row, key)) << "key " << row;
  }
  // Rows beyond the 12 tokens stay untouched.
  const int row_bytes = fp16 ? 1024 : 288;
  for (int b = (12 / ratio) * row_bytes; b < 16 * row_bytes; ++b) ASSERT_EQ(0x5A, cache[b]);
  // The state holds the last token of each remainder.
  const auto sa = L.state_a.get();
  for (int s = 0; s < ratio; ++s)
    for (int i = 0; i < kLatent; ++i)
      ASSERT_NEAR(L.model.state_a[s * kLatent + i], sa[s * kLatent + i], 1e-5) << s << " " << i;
}

INSTANTIATE_TEST_SUITE_P(RatiosAndModes, Compression,
                         ::testing::Values(CompressCase{1, 0}, CompressCase{2, 0}, CompressCase{1, 1},
                                           CompressCase{2, 1}));

TEST(CompressionState, AWindowCommittedWholeIsTheStepAndACommitOfNoneKeepsTheState) {
  const int kIn = Layer::kIn;
  const auto x = random_floats(5 * kIn, 31, -2, 2);
  const std::vector<int32_t> pos = {6, 7, 8, 9, 10};
  DeviceVector<float> dx(x);
  DeviceVector<int32_t> dpos(pos);
  Layer a(2, 0, true, 40), b(2, 0, true, 40);
  const auto sa = random_floats(2 * kLatent, 41);  // a state left by earlier tokens
  for (Layer* l : {&a, &b}) {
    cudaMemcpy(l->state_a.p, sa.data(), sa.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(l->state_b.p, sa.data(), sa.size() * 4, cudaMemcpyHostToDevice);
  }
  a.params().compress(dx.p, dpos.p, 5, a.scratch.p, nullptr);
  b.params().compress_window(dx.p, dpos.p, 5, b.scratch.p, nullptr);
  b.params().compress_window_commit(dpos.p, 0, b.scratch.p, nullptr);
  EXPECT_EQ(sa, b.state_a.get());
  EXPECT_EQ(sa, b.state_b.get());
  b.params().compress_window_commit(dpos.p, 5, b.scratch.p, nullptr);
  EXPECT_EQ(a.state_a.get(), b.state_a.get());
  EXPECT_EQ(a.state_b.get(), b.state_b.get());
  EXPECT_EQ(a.cache.get(), b.cache.get());
  EXPECT_EQ(a.index_keys.get(), b.index_keys.get());
  // The same tokens as a prompt batch: the state holds the projected rows of the last token of
  // each remainder (positions 10 and 9), from BF16-rounded inputs in the batch's product.
  Layer c(2, 0, true, 40);
  c.params().compress_batch(dx.p, dpos.p, 5, c.scratch.p, nullptr);
  const auto proj = ref::bf16_product(c.w_kv, x, 5, kIn, kLatent, true);
  const auto gate = ref::bf16_product(c.w_gate, x, 5, kIn, kLatent, true);
  const auto ca = c.state_a.get(), cb = c.state_b.get();
  for (int i = 0; i < kLatent; ++i) {
    ASSERT_NEAR(proj[4 * kLatent + i], ca[i], 1e-5 * (1 + std::fabs(ca[i]))) << i;
    ASSERT_NEAR(proj[3 * kLatent + i], ca[kLatent + i], 1e-5 * (1 + std::fabs(ca[i]))) << i;
    ASSERT_NEAR(gate[4 * kLatent + i], cb[i], 1e-5 * (1 + std::fabs(cb[i]))) << i;
  }
}

TEST(CompressionState, RefusalsComeBeforeAnyLaunchAndKeysNeedBothPointers) {
  Layer l(2, 0, false, 50);
  const auto x = random_floats(9 * Layer::kIn, 51);
  std::vector<int32_t> pos(9);
  for (int i = 0; i < 9; ++i) pos[i] = i;
  DeviceVector<float> dx(x);
  DeviceVector<int32_t> dpos(pos);
  for (int bad : {0, 3}) {
    CompressLayer p = l.params();
    p.ratio = bad;
    EXPECT_EQ("compress: bad args", refusal([&] { p.compress(dx.p, dpos.p, 1, l.scratch.p, nullptr); }));
    EXPECT_EQ("compress_window: bad args", refusal([&] { p.compress_window(dx.p, dpos.p, 1, l.scratch.p, nullptr); }));
    EXPECT_EQ("compress_batch: bad args", refusal([&] { p.compress_batch(dx.p, dpos.p, 1, l.scratch.p, nullptr); }));
  }
  const CompressLayer p = l.params();
  EXPECT_EQ("compress: bad args", refusal([&] { p.compress(dx.p, dpos.p, 9, l.scratch.p, nullptr); }));
  EXPECT_EQ(std::vector<uint8_t>(16 * 288, 0x5A), l.cache.get());  // nothing launched
  p.compress_batch(dx.p, dpos.p, 9, l.scratch.p, nullptr);          // a batch takes 9
  const auto cache = l.cache.get();
  EXPECT_NE(0x5A, cache[0]);
  EXPECT_EQ(0x5A, cache[4 * 288]);  // rows 0..3 written, row 4 not yet (position 9 is missing)
  EXPECT_EQ(std::vector<uint8_t>(16 * 80, 0x5A), l.index_keys.get());  // no key weights: no keys
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
