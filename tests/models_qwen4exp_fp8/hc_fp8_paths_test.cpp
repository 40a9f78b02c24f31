// The FP8 hyper-connection read's two paths give the same tokens the same bits: 1 to 4 tokens
// through the small path (one kernel for the down product) and through the encoded path (the
// per-stream encode, the TMA-fed segment product and its finish) leave identical layer inputs,
// q8_1 rows, post logits and updated streams, for each fused-write mode, with and without the
// inject rows. A token's read then does not depend on how many tokens share its window. (The
// small path keeps the low-rank codes and their scale in shared memory: the layer inputs, the up
// product of those codes by that scale, show any difference in them.)
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels_hyper/hyper_model.h"
#include "../support/device_vector.h"
#include "kernels/hyper/hc_fused_args.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"

namespace trevik::models::qwen4exp {
namespace hc_fp8_paths {
namespace {

using kernels::HcFusedArgs;
using kernels::hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::DeviceVector;

constexpr int W = 2048, H = 4, K = 8192, R = 256, kParts = 3;

// E4M3 codes of magnitudes `lo` to `hi` (code bytes) and one BF16 scale per row near `scale`.
struct Fp8Codes {
  DeviceVector<uint8_t> codes;
  DeviceVector<uint16_t> scales;
  static std::vector<uint8_t> make_codes(size_t n, uint32_t seed, int lo, int hi) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> mag(lo, hi), sign(0, 1);
    std::vector<uint8_t> c(n);
    for (auto& v : c) v = static_cast<uint8_t>(mag(g) | (sign(g) << 7));
    return c;
  }
  static std::vector<uint16_t> make_scales(int rows, uint32_t seed, float scale) {
    std::vector<uint16_t> s;
    for (float v : random_floats(size_t(rows), seed, 0.5f * scale, 1.5f * scale)) s.push_back(bf16_rn(v));
    return s;
  }
  Fp8Codes(int rows, int cols, uint32_t seed, float scale, int lo, int hi)
      : codes(make_codes(size_t(rows) * cols, seed, lo, hi)), scales(make_scales(rows, seed + 100, scale)) {}
};

// The down rows' codes span E4M3's whole range (2^-9 to 448), so their code-domain sums round:
// an order of addition other than the encoded path's changes some low-rank value's last bits,
// and with the largest of a token's values its group scale, which every layer input shows.
struct PathFixture {
  Fp8Codes down{R, K, 51, 1e-4f, 0x01, 0x7e}, up{K, R, 52, 0.15f, 0x28, 0x47};
  DeviceVector<uint16_t> inject{[] {
    std::vector<uint16_t> b;
    for (float v : random_floats(size_t(H) * K, 53, -0.02f, 0.02f)) b.push_back(bf16_rn(v));
    return b;
  }()};
  DeviceVector<float> weight{random_floats(K, 54, 0.8f, 1.2f)};
  PathFixture() {
    hc_fp8_register(down.codes.p, down.codes.p, down.scales.p);
    hc_fp8_register(up.codes.p, up.codes.p, up.scales.p);
  }
};

PathFixture& fixture() {
  static PathFixture* f = new PathFixture();  // registered matrices must outlive every read
  return *f;
}

// What one read leaves: the layer inputs, their q8_1 rows, the post logits, the streams.
struct Outputs {
  std::vector<float> layer_in, post, streams;
  std::vector<char> q8;
};

struct Case {
  int m, mode;
  bool inject, separate_out;
};

Outputs read_once(const Case& c, HcFp8Path path) {
  PathFixture& f = fixture();
  const int m = c.m;
  // The same inputs for both paths (the streams are updated in place unless written apart).
  DeviceVector<float> streams(random_floats(size_t(m) * K, 60 + m, -2.0f, 2.0f)), out(size_t(m) * K, 9.0f),
      prev_out(random_floats(size_t(m) * W, 61 + m)), parts(random_floats(size_t(m) * kParts * W, 62 + m)),
      part_weights(random_floats(size_t(m) * kParts, 63 + m, 0.0f, 1.0f)),
      shared(random_floats(size_t(m) * W, 64 + m, -0.5f, 0.5f)),
      post_in(random_floats(size_t(m) * H, 65 + m, -3.0f, 3.0f)), layer_in(size_t(m) * W, -5.0f),
      post(size_t(m) * H, -7.0f);
  DeviceVector<char> q8(size_t(m) * (W / 32) * 36, 0);
  HcFusedArgs a;
  a.n_tokens = m;
  a.n_embd = W;
  a.streams_in = streams.p;
  a.streams_out = c.separate_out ? out.p : streams.p;
  a.fused_write = c.mode != 0;
  a.prev_out = c.mode == 1 ? prev_out.p : nullptr;
  if (c.mode == 2) {
    a.prev_parts = parts.p;
    a.prev_part_weights = part_weights.p;
    a.prev_shared = shared.p;
    a.n_prev_parts = kParts;
  }
  a.prev_post = c.mode != 0 ? post_in.p : nullptr;
  a.norm_weight = f.weight.p;
  a.w_down = reinterpret_cast<const uint16_t*>(f.down.codes.p);
  a.w_up = reinterpret_cast<const uint16_t*>(f.up.codes.p);
  a.w_inject = c.inject ? f.inject.p : nullptr;
  a.post_out = post.p;
  a.layer_in = layer_in.p;
  a.q8_out = reinterpret_cast<kernels::block_q8_1*>(q8.p);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_TRUE(hc_fp8_read_through(a, path, stream));
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  return {layer_in.get(), post.get(), c.separate_out ? out.get() : streams.get(), q8.get()};
}

// The first differing element of two results, -1 when they are the same bits.
template <typename T>
long first_difference(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.size() != y.size()) return 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::memcmp(&x[i], &y[i], sizeof(T)) != 0) return static_cast<long>(i);
  return -1;
}

TEST(HcFp8Paths, OneToFourTokensGiveTheSameBitsOnBothPaths) {
  // Every mode with and without inject; the token counts cycle so each of 1..4 meets every mode,
  // and 4 tokens (the small path's largest shared memory) meet inject in every mode.
  const Case cases[] = {
      {1, 0, false, false}, {4, 0, true, true},  {2, 0, true, false}, {3, 1, false, true},
      {4, 1, true, false},  {1, 1, true, true},  {2, 2, false, true}, {4, 2, true, true},
      {3, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " tokens, mode " << c.mode << (c.inject ? ", inject" : "")
                                    << (c.separate_out ? ", streams written apart" : ""));
    const Outputs small = read_once(c, HcFp8Path::small), encoded = read_once(c, HcFp8Path::encoded);
    EXPECT_EQ(first_difference(small.layer_in, encoded.layer_in), -1) << "layer input";
    EXPECT_EQ(first_difference(small.q8, encoded.q8), -1) << "q8_1 rows";
    EXPECT_EQ(first_difference(small.post, encoded.post), -1) << "post logits";
    EXPECT_EQ(first_difference(small.streams, encoded.streams), -1) << "streams";
    // The read wrote what it owns (two reads that wrote nothing would compare equal) and no more.
    for (float v : small.layer_in) ASSERT_NE(v, -5.0f);
    for (float v : small.post) ASSERT_EQ(v == -7.0f, !c.inject) << "post logits";
  }
}

// A read with a capture store set hands over, once the stream gets there, what it wrote and took
// in: n's BF16 codes (here the streams' RMS rows, no write folded in), the low-rank vector on the
// small path only, its own q8_1 rows, and the previous block's output as given (the row, or the
// parts, their weights and the shared row); with the store taken away a read hands over nothing.
TEST(HcFp8Paths, ACaptureHandsOverWhatTheReadWroteAndTookIn) {
  struct Shape {
    Case c;
    HcFp8Path path;
  };
  const Shape shapes[] = {{{2, 0, true, false}, HcFp8Path::small},
                          {{2, 1, true, false}, HcFp8Path::encoded},
                          {{1, 2, false, true}, HcFp8Path::small}};
  for (const Shape& sh : shapes) {
    const Case& c = sh.c;
    const int m = c.m;
    SCOPED_TRACE(testing::Message() << m << " tokens, mode " << c.mode
                                    << (sh.path == HcFp8Path::small ? ", small path" : ", encoded path"));
    std::vector<HcFp8Capture> store;
    hc_fp8_capture(&store);
    const Outputs o = read_once(c, sh.path);
    hc_fp8_capture(nullptr);
    ASSERT_EQ(store.size(), 1u);
    const HcFp8Capture& got = store[0];
    EXPECT_EQ(got.down, fixture().down.codes.p);
    EXPECT_EQ(got.tokens, m);
    EXPECT_EQ(got.low_rank.size(), sh.path == HcFp8Path::small ? size_t(m) * R : 0u);
    ASSERT_EQ(got.q8.size(), o.q8.size());
    EXPECT_EQ(std::memcmp(got.q8.data(), o.q8.data(), o.q8.size()), 0) << "q8_1 rows";
    // The inputs read_once gave the read (its seeds).
    const std::vector<float> prev_out = random_floats(size_t(m) * W, 61 + m),
                             parts = random_floats(size_t(m) * kParts * W, 62 + m),
                             weights = random_floats(size_t(m) * kParts, 63 + m, 0.0f, 1.0f),
                             shared = random_floats(size_t(m) * W, 64 + m, -0.5f, 0.5f);
    EXPECT_EQ(got.previous, c.mode == 1 ? prev_out : std::vector<float>{});
    EXPECT_EQ(got.parts, c.mode == 2 ? kParts : 0);
    EXPECT_EQ(got.part_rows, c.mode == 2 ? parts : std::vector<float>{});
    EXPECT_EQ(got.part_weights, c.mode == 2 ? weights : std::vector<float>{});
    EXPECT_EQ(got.shared, c.mode == 2 ? shared : std::vector<float>{});
    ASSERT_EQ(got.normalized.size(), size_t(m) * K);
    if (c.mode == 0) {
      // n = x rms(x)^-1 w per stream: the codes within one BF16 step of the double value (the
      // engine's float sum of squares rounds apart from the double one).
      const std::vector<float> streams = random_floats(size_t(m) * K, 60 + m, -2.0f, 2.0f),
                               weight = random_floats(K, 54, 0.8f, 1.2f);
      for (int t = 0; t < m; ++t)
        for (int st = 0; st < H; ++st) {
          const float* x = streams.data() + size_t(t) * K + size_t(st) * W;
          double ss = 0;
          for (int j = 0; j < W; ++j) ss += double(x[j]) * x[j];
          const double inv = 1.0 / std::sqrt(ss / W + 1e-6);
          for (int j = 0; j < W; ++j) {
            const double n = x[j] * inv * weight[size_t(st) * W + j];
            uint32_t bits = uint32_t(got.normalized[size_t(t) * K + size_t(st) * W + j]) << 16;
            float code = 0;
            std::memcpy(&code, &bits, 4);
            ASSERT_LE(std::fabs(code - n), std::fabs(n) / 128) << "token " << t << ", stream " << st << ", " << j;
          }
        }
    }
    read_once(c, sh.path);
    EXPECT_EQ(store.size(), 1u) << "a read after the store was taken away";
  }
}

}  // namespace
}  // namespace hc_fp8_paths
}  // namespace trevik::models::qwen4exp
