// The 8-bit copy store (strides, sizes, the region rule, repeated and bad prepares), the expansion
// to BF16 rows, and the 8-bit read against a double model over the dequantised copies.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "hyper_model.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/hyper/hc8_gr.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {
namespace {

using hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::DeviceVector;
using testing_support::half_value;

// FP16 bits of k 2^-14 (exact for 1 <= k < 2048).
uint16_t half_of_k(int k) {
  int e = 0;
  while ((k >> e) >= 2) ++e;  // k in [2^e, 2^(e+1))
  const int mant = (k << (10 - e)) & 1023;
  return static_cast<uint16_t>(((e + 1) << 10) | mant);
}

// A key no other copy has: copies are never removed, so their sources are never freed either.
uint16_t* fresh_key() {
  void* p = nullptr;
  cudaMalloc(&p, 256);
  return static_cast<uint16_t*>(p);
}

// A copy filled with random codes and scales k 2^-14, k in [lo, hi].
struct Copy {
  int rows, cols, stride;
  std::vector<int8_t> codes;
  std::vector<uint16_t> scales;
  std::vector<double> values;
  uint16_t* source;  // the BF16 matrix the copy stands for (its address is the key)
  const void* key = nullptr;

  Copy(int r, int c, uint32_t seed, int lo, int hi) : rows(r), cols(c), stride(hc8_scale_stride(c)), source(fresh_key()) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> code(-127, 127), k(lo, hi);
    codes.resize(static_cast<size_t>(r) * c);
    for (auto& q : codes) q = static_cast<int8_t>(code(g));
    scales.assign(static_cast<size_t>(r) * stride, 0xffff);  // past cols / 32: never read
    for (int i = 0; i < r; ++i)
      for (int b = 0; b < c / 32; ++b) scales[i * stride + b] = half_of_k(k(g));
    values.resize(codes.size());
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j)
        values[static_cast<size_t>(i) * c + j] =
            static_cast<double>(half_value(scales[i * stride + j / 32])) * codes[static_cast<size_t>(i) * c + j];
    int8_t* dc = nullptr;
    uint16_t* ds = nullptr;
    key = hc8_prepare(source, r, c, &dc, &ds);
    cudaMemcpy(dc, codes.data(), codes.size(), cudaMemcpyHostToDevice);
    cudaMemcpy(ds, scales.data(), scales.size() * 2, cudaMemcpyHostToDevice);
  }
  const uint16_t* bf16() const { return source; }
};

TEST(Hc8Store, StridesSizesAndRepeatedPrepare) {
  struct Case {
    int rows, cols, stride;
    uint64_t bytes;
  };
  for (const Case& c : {Case{4, 320, 16, 4 * 352}, Case{320, 10240, 320, 3481600}, Case{3, 256, 8, 3 * 272}}) {
    uint16_t* const source = fresh_key();
    const uint64_t before = hc8_total_bytes();
    int8_t* codes = nullptr;
    uint16_t* scales = nullptr;
    ASSERT_EQ(hc8_prepare(source, c.rows, c.cols, &codes, &scales), source);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(scales), reinterpret_cast<char*>(codes) + int64_t(c.rows) * c.cols);
    EXPECT_EQ(hc8_total_bytes(), before + c.bytes);
    Hc8Copy copy;
    ASSERT_TRUE(hc8_lookup(source, &copy));
    EXPECT_EQ(copy.codes, codes);
    EXPECT_EQ(copy.scale_stride, c.stride);
    EXPECT_EQ(copy.bytes, c.bytes);
    EXPECT_EQ(copy.rows, c.rows);
    EXPECT_EQ(copy.cols, c.cols);
    EXPECT_FALSE(copy.standalone);
    // A second prepare keeps the first copy and hands out nothing to fill.
    int8_t* again = reinterpret_cast<int8_t*>(1);
    uint16_t* again_scales = reinterpret_cast<uint16_t*>(1);
    EXPECT_EQ(hc8_prepare(source, c.rows, c.cols, &again, &again_scales), source);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(again_scales, nullptr);
    EXPECT_EQ(hc8_total_bytes(), before + c.bytes);
    const int8_t* fc = nullptr;
    const uint16_t* fs = nullptr;
    uint64_t fb = 0;
    ASSERT_TRUE(hc8_find(source, &fc, &fs, &fb));
    EXPECT_EQ(fc, codes);
    EXPECT_EQ(fs, scales);
    EXPECT_EQ(fb, c.bytes);
  }
}

TEST(Hc8Store, BadShapesAndUnknownKeys) {
  uint16_t* const source = fresh_key();
  const uint64_t before = hc8_total_bytes();
  for (auto [rows, cols] : {std::pair{4, 33}, std::pair{0, 32}, std::pair{4, 0}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hc8_prepare(source, rows, cols, nullptr, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(hc8_total_bytes(), before);
  Hc8Copy copy;
  copy.rows = 77;
  EXPECT_FALSE(hc8_lookup(source, &copy));
  EXPECT_EQ(copy.rows, 77);
}

TEST(Hc8Store, StandaloneCopiesAreKeyedByTheirCodes) {
  int8_t* codes = nullptr;
  uint16_t* scales = nullptr;
  const void* key = hc8_prepare(nullptr, 2, 64, &codes, &scales);
  ASSERT_EQ(key, codes);
  Hc8Copy copy;
  ASSERT_TRUE(hc8_lookup(key, &copy));
  EXPECT_TRUE(copy.standalone);
}

TEST(Hc8Store, RegionRule) {
  // 349,525 rows of 32 columns take 16,777,200 bytes, 16 MiB once rounded; 349,530 rows take
  // 16 MiB + 256 once rounded.
  const int exact = 349525, above = 349530;
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  // The region now has 0 or 16 MiB left: two more 16 MiB copies share one fresh region.
  const uint64_t a0 = hc8_allocations_for_test();
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  EXPECT_EQ(hc8_allocations_for_test(), a0 + 1);
  // Too large for what is left: an allocation of its own that leaves the region as it was.
  const uint64_t a1 = hc8_allocations_for_test();
  ASSERT_NE(hc8_prepare(nullptr, above, 32, nullptr, nullptr), nullptr);
  EXPECT_EQ(hc8_allocations_for_test(), a1 + 1);
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  hc8_prepare(nullptr, exact, 32, nullptr, nullptr);
  EXPECT_EQ(hc8_allocations_for_test(), a1 + 2);
}

// Reconfigured cards drop every allocation of the cards before: the store forgets its copies
// and the region they were cut from, so that a prepare for a source at the same address makes a
// fresh copy in a fresh region of the new card.
TEST(Hc8Store, ReconfiguredCardsTakeFreshCopiesAndRegions) {
  uint16_t* source = nullptr;
  {
    testing_support::ScopedCards cards("5090:sm2:1g");
    source = fresh_key();
    int8_t* codes = nullptr;
    ASSERT_EQ(hc8_prepare(source, 4, 320, &codes, nullptr), source);
    ASSERT_NE(codes, nullptr);
    // A second small copy is cut from the same region: no allocation.
    const uint64_t a0 = hc8_allocations_for_test();
    ASSERT_NE(hc8_prepare(nullptr, 4, 320, nullptr, nullptr), nullptr);
    EXPECT_EQ(hc8_allocations_for_test(), a0);
    EXPECT_EQ(hc8_total_bytes(), 2u * 4 * 352);
  }
  EXPECT_EQ(hc8_total_bytes(), 0u);
  Hc8Copy copy;
  EXPECT_FALSE(hc8_lookup(source, &copy));
  const int8_t* fc = nullptr;
  const uint16_t* fs = nullptr;
  EXPECT_FALSE(hc8_find(source, &fc, &fs));
  testing_support::ScopedCards cards("5090:sm2:1g");
  const uint64_t a1 = hc8_allocations_for_test();
  int8_t* codes = nullptr;
  uint16_t* scales = nullptr;
  ASSERT_EQ(hc8_prepare(source, 4, 320, &codes, &scales), source);
  EXPECT_NE(codes, nullptr);
  EXPECT_NE(scales, nullptr);
  EXPECT_EQ(hc8_allocations_for_test(), a1 + 1);
  EXPECT_EQ(hc8_total_bytes(), 4u * 352);
}

TEST(Hc8Dequant, ExactBf16OfEveryValue) {
  Copy c(5, 320, 31, 1, 2000);
  Hc8Copy copy;
  ASSERT_TRUE(hc8_lookup(c.key, &copy));
  DeviceVector<uint16_t> out(5 * 320, 0xdead);
  hc8_dequant_bf16(copy, 2, 3, out.p, nullptr);
  const auto got = out.get();
  for (int i = 0; i < 3 * 320; ++i)
    ASSERT_EQ(got[i], bf16_rn(static_cast<float>(c.values[2 * 320 + i]))) << i;
  for (int i = 3 * 320; i < 5 * 320; ++i) ASSERT_EQ(got[i], 0xdead);
  hc8_dequant_bf16(copy, 0, 0, out.p, nullptr);
  EXPECT_EQ(out.get(), got);
}

// A read of several tokens over 8-bit copies.
struct Hc8Read {
  int E, H, R, T;
  bool inject, fused;
  Copy down, up, inj;
  std::vector<float> streams, weight, prev_out, prev_post;
  DeviceVector<float> d_streams, d_weight, d_prev_out, d_prev_post, d_lr, d_aux, d_post, d_layer_in;

  Hc8Read(int e, int h, int r, int t, bool with_inject, bool fused_write, uint32_t seed)
      : E(e), H(h), R(r), T(t), inject(with_inject), fused(fused_write),
        down(r, h * e, seed, 4, 12),
        up(h * e, r, seed + 1, 40, 120),
        inj(h, h * e, seed + 2, 4, 12),
        streams(random_floats(size_t(t) * h * e, seed + 3, -2.0f, 2.0f)),
        weight(random_floats(size_t(h) * e, seed + 4, 0.5f, 1.5f)),
        prev_out(random_floats(size_t(t) * e, seed + 5)),
        prev_post(random_floats(size_t(t) * h, seed + 6, -3.0f, 3.0f)),
        d_streams(streams), d_weight(weight), d_prev_out(prev_out), d_prev_post(prev_post),
        d_lr(size_t(t) * r), d_aux(size_t(t) * h * e), d_post(size_t(t) * h, -7.0f), d_layer_in(size_t(t) * e) {}

  std::vector<FusedGrArgs> records() {
    std::vector<FusedGrArgs> a(T);
    for (int i = 0; i < T; ++i) {
      a[i].streams_in = d_streams.p + size_t(i) * H * E;
      a[i].streams_out = fused ? d_streams.p + size_t(i) * H * E : nullptr;
      a[i].fused_write = fused;
      a[i].prev_out = fused ? d_prev_out.p + size_t(i) * E : nullptr;
      a[i].prev_post = fused ? d_prev_post.p + size_t(i) * H : nullptr;
      a[i].norm_weight = d_weight.p;
      a[i].down = down.bf16();
      a[i].up = up.bf16();
      a[i].inject = inject ? inj.bf16() : nullptr;
      a[i].lr_buf = d_lr.p + size_t(i) * R;
      a[i].aux_buf = d_aux.p + size_t(i) * H * E;
      a[i].post_out = d_post.p + size_t(i) * H;
      a[i].layer_in = d_layer_in.p + size_t(i) * E;
    }
    return a;
  }

  void check() {
    const auto layer_in = d_layer_in.get(), post = d_post.get(), out_streams = d_streams.get();
    hyper_test::ReadMatrices m{down.values, up.values, inject ? inj.values : std::vector<double>{}};
    for (int t = 0; t < T; ++t) {
      const size_t plane = size_t(H) * E;
      std::vector<double> x(streams.begin() + t * plane, streams.begin() + (t + 1) * plane);
      const auto want = hyper_test::read_model(x, weight, m, E, H, R, 1e-6, fused ? &prev_out[size_t(t) * E] : nullptr,
                                               fused ? &prev_post[size_t(t) * H] : nullptr);
      for (int j = 0; j < E; ++j) ASSERT_NEAR(layer_in[t * E + j], want.layer_in[j], 1e-4) << "token " << t << " column " << j;
      for (int s = 0; s < H; ++s) {
        if (inject)
          ASSERT_NEAR(post[t * H + s], want.post[s], 1e-4) << "token " << t;
        else
          ASSERT_EQ(post[t * H + s], -7.0f);
      }
      for (size_t e = 0; e < plane; ++e)
        ASSERT_NEAR(out_streams[t * plane + e], fused ? want.streams[e] : streams[t * plane + e], 1e-5);
    }
  }
};

TEST(Hc8GrRead, MatchesDoubleModelOverTheCopies) {
  struct Case {
    int E, H, R, T;
    bool inject, fused;
  };
  // 9 tokens: a group of 8 and a rest of 1; 17: two groups and a rest; the fused write updates the
  // streams in place.
  for (const Case& c : {Case{256, 4, 64, 1, true, false}, Case{256, 4, 64, 7, false, true},
                        Case{256, 4, 64, 9, true, true}, Case{128, 3, 32, 17, true, false},
                        Case{2048, 4, 320, 2, true, true}}) {
    Hc8Read r(c.E, c.H, c.R, c.T, c.inject, c.fused, 40 + c.T);
    const auto a = r.records();
    ASSERT_TRUE(hc8_gr_read(a.data(), c.T, c.E, c.H, nullptr));
    SCOPED_TRACE(testing::Message() << c.T << " tokens, E " << c.E);
    r.check();
  }
}

TEST(Hc8GrRead, SixtyFourTokens) {
  Hc8Read r(64, 4, 32, 64, true, true, 3);
  const auto a = r.records();
  ASSERT_TRUE(hc8_gr_read(a.data(), 64, 64, 4, nullptr));
  r.check();
}

TEST(Hc8GrRead, GrReadTakesTheEightBitPath) {
  Hc8Read r(256, 4, 64, 1, true, false, 77);
  GrGeometry g{256, 4, 64};
  GrWorkspace ws;
  DeviceVector<char> space(gr_workspace_init(&g, nullptr, &ws));
  gr_workspace_init(&g, space.p, &ws);
  gr_read(r.d_streams.p, r.d_weight.p, r.down.bf16(), r.up.bf16(), r.inj.bf16(), 1e-6f, &g, &ws, r.d_layer_in.p,
          r.d_post.p, nullptr);
  r.check();  // the BF16 sources hold nothing: only the copies can give these values
}

TEST(Hc8GrRead, TheMultiTokenReadOffersWholeWindowsToIt) {
  // 9 tokens at the a3b geometry: the BF16 sources hold nothing, so only the 8-bit read of the whole
  // window gives the model's values.
  Hc8Read r(2048, 4, 256, 9, true, true, 55);
  auto a = r.records();
  DeviceVector<float> scratch(size_t(8) * 4 * 2048);
  set_native_geometry(2);
  fused_gr_read_multi(a.data(), 9, scratch.p, nullptr);
  set_native_geometry(0);
  r.check();
}

TEST(Hc8GrRead, DeclinesWithoutCopies) {
  Hc8Read r(64, 4, 32, 1, true, false, 9);
  auto a = r.records();
  const uint16_t* plain = fresh_key();
  a[0].down = plain;
  EXPECT_FALSE(hc8_gr_read(a.data(), 1, 64, 4, nullptr));
  a = r.records();
  a[0].up = plain;  // the down copy is not standalone: another path may serve
  EXPECT_FALSE(hc8_gr_read(a.data(), 1, 64, 4, nullptr));
  EXPECT_FALSE(hc8_gr_read(nullptr, 1, 64, 4, nullptr));
  EXPECT_FALSE(hc8_gr_read(a.data(), 0, 64, 4, nullptr));
  for (float v : r.d_layer_in.get()) ASSERT_EQ(v, 0.0f);
}

TEST(Hc8GrReadDeathTest, Refusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the stand-in's worker threads do not survive a fork
  Hc8Read r(64, 4, 32, 65, true, false, 10);
  auto a = r.records();
  EXPECT_EXIT(hc8_gr_read(a.data(), 65, 64, 4, nullptr), testing::ExitedWithCode(1),
              "hc8_gr_read: unsupported geometry \\(65 tokens, n_embd 64, hc 4, lr 32\\)");
  EXPECT_EXIT(hc8_gr_read(a.data(), 2, 96, 4, nullptr), testing::ExitedWithCode(1),
              "hc8_gr_read: unsupported geometry \\(2 tokens, n_embd 96, hc 4, lr 32\\)");
  DeviceVector<float> other(256);
  a[3].norm_weight = other.p;
  EXPECT_EXIT(hc8_gr_read(a.data(), 5, 64, 4, nullptr), testing::ExitedWithCode(1),
              "hc8_gr_read: invalid arguments for token 3");
  a = r.records();
  a[1].post_out = nullptr;
  EXPECT_EXIT(hc8_gr_read(a.data(), 2, 64, 4, nullptr), testing::ExitedWithCode(1),
              "hc8_gr_read: invalid arguments for token 1");
  // A standalone down copy cannot be read any other way.
  int8_t* codes = nullptr;
  uint16_t* scales = nullptr;
  const void* key = hc8_prepare(nullptr, 32, 256, &codes, &scales);
  a = r.records();
  a[0].down = static_cast<const uint16_t*>(key);
  const uint16_t* plain = fresh_key();
  a[0].up = plain;
  EXPECT_EXIT(hc8_gr_read(a.data(), 1, 64, 4, nullptr), testing::ExitedWithCode(1),
              "hc8_gr_read: a read's matrices are not all 8-bit copies");
  // A launch the card refuses.
  a = r.records();
  EXPECT_EXIT(
      {
        hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
        hc8_gr_read(a.data(), 2, 64, 4, nullptr);
      },
      testing::ExitedWithCode(1), "hc8_gr_read: too many resources requested for launch");
}

}  // namespace
}  // namespace trevik::kernels
