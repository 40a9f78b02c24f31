// The gemma4 decode and prompt attention against a double-precision reference, for both head
// widths, fp16 and fp8 caches, keys-are-values layers, sliding windows over rings, long spans
// split into chunks and non-causal prompt spans; the chunk rule, the instances' shared memory
// and the product check.
//
// Tolerance: the caches hold fp16 (or fp8) values that the reference reads as they are stored;
// the probabilities enter the value product in fp16 (2^-11 relative), the prompt's queries and
// the derived keys are fp16 too. With inputs of magnitude below 1 the outputs stay within 1.5e-3
// of the reference; a wrong key range, mask or merge moves them by far more.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/gemma4/attn.h"
#include "tests/models_gemma4/kernel_refs.h"
#include "tests/support/device_vector.h"

namespace trevik::test {
namespace {

using testing_support::DeviceVector;
namespace g4 = models::gemma4;

constexpr double kTolerance = 1.5e-3;

// A layer's cache: K and V rings (fp16 or fp8 bytes) with their decoded values.
struct Ring {
  int D, n_kv, kv_type;
  int64_t capacity;
  bool kv_is_v;
  std::vector<uint8_t> k, v;
  std::vector<float> kf, vf;  // decoded, [slot][head][D]
  Ring(int d, int kv, int type, int64_t cap, bool f, uint32_t seed) : D(d), n_kv(kv), kv_type(type), capacity(cap), kv_is_v(f) {
    const size_t n = static_cast<size_t>(cap * kv * d);
    const int eb = type == 1 ? 1 : 2;
    k.resize(n * eb);
    v.resize(n * eb);
    kf.resize(n);
    vf.resize(n);
    const std::vector<float> a = random_floats(n, seed, -1.0f, 1.0f), b = random_floats(n, seed + 1, -1.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) {
      store(k, kf, i, a[i]);
      store(v, vf, i, b[i]);
    }
  }
  void store(std::vector<uint8_t>& bytes, std::vector<float>& values, size_t i, float x) {
    if (kv_type == 1) {
      bytes[i] = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
      values[i] = __half2float(__half(__nv_cvt_fp8_to_halfraw(bytes[i], __NV_E4M3)));
    } else {
      const uint16_t h = __half_as_ushort(__float2half_rn(x));
      std::memcpy(&bytes[2 * i], &h, 2);
      values[i] = __half2float(__ushort_as_half(h));
    }
  }
};

struct Rope {
  std::vector<float> fine, coarse;
  int D, pairs;
  void rotate(std::vector<double>& x, int64_t p) const {
    for (int i = 0; i < pairs; ++i) {
      const double c1 = fine[(p % 256) * D + 2 * i], s1 = fine[(p % 256) * D + 2 * i + 1];
      const double c2 = coarse[(p / 256) * D + 2 * i], s2 = coarse[(p / 256) * D + 2 * i + 1];
      const double c = c1 * c2 - s1 * s2, s = c1 * s2 + s1 * c2;
      const double lo = x[i], hi = x[i + D / 2];
      x[i] = lo * c - hi * s;
      x[i + D / 2] = hi * c + lo * s;
    }
  }
};

// Attention of one query over keys [lo, hi] of the ring, in double.
std::vector<double> reference(const float* q, int head_kv, int64_t lo, int64_t hi, const Ring& ring, const Rope& rope,
                              const std::vector<float>& knorm) {
  const int D = ring.D;
  std::vector<double> scores;
  std::vector<std::vector<double>> values;
  for (int64_t p = lo; p <= hi; ++p) {
    const size_t at = static_cast<size_t>(((p % ring.capacity) * ring.n_kv + head_kv) * D);
    std::vector<double> key(D), value(D);
    for (int e = 0; e < D; ++e) {
      value[e] = ring.kv_is_v ? ring.kf[at + e] : ring.vf[at + e];
      key[e] = ring.kv_is_v ? static_cast<double>(ring.kf[at + e]) * knorm[e] : ring.kf[at + e];
    }
    if (ring.kv_is_v) rope.rotate(key, p);
    double s = 0;
    for (int e = 0; e < D; ++e) s += static_cast<double>(q[e]) * key[e];
    scores.push_back(s);
    values.push_back(value);
  }
  double m = -INFINITY;
  for (double s : scores) m = std::max(m, s);
  double l = 0;
  std::vector<double> out(D, 0.0);
  for (size_t i = 0; i < scores.size(); ++i) {
    const double w = std::exp(scores[i] - m);
    l += w;
    for (int e = 0; e < D; ++e) out[e] += w * values[i][e];
  }
  for (double& x : out) x /= l;
  return out;
}

class Gemma4AttnMma : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards(cards());
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  virtual const char* cards() const { return "sm120:sm2:1g"; }
};

struct LayerCase {
  int D, n_head, n_kv, pairs, window, kv_type;
  bool kv_is_v;
  int64_t capacity;
};

TEST_F(Gemma4AttnMma, DecodeRowsAgainstTheReference) {
  const std::vector<LayerCase> cases = {
      {256, 2, 1, 128, 0, 0, false, 2048},   // plain, a long span in chunks of 32
      {256, 4, 2, 128, 32, 1, false, 64},    // fp8 sliding window over a ring
      {512, 2, 1, 64, 0, 0, true, 2048},     // keys are values, fp16
      {512, 16, 1, 64, 0, 1, true, 2048},    // keys are values, fp8, a group of 16
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.D) + " window " + std::to_string(c.window) + " kv_type " + std::to_string(c.kv_type));
    const std::vector<int32_t> positions = {0, 40, c.window > 0 ? 100 : 1000};
    const int rows = static_cast<int>(positions.size());
    Ring ring(c.D, c.n_kv, c.kv_type, c.capacity, c.kv_is_v, 21);
    Rope rope{{}, {}, c.D, c.pairs};
    g4::rope_tables(c.D, c.pairs, 1e6, 2048, rope.fine, rope.coarse);
    const std::vector<float> q = random_floats(static_cast<size_t>(rows * c.n_head * c.D), 22, -0.5f, 0.5f);
    const std::vector<float> knorm = random_floats(c.D, 23, 0.5f, 1.5f);
    DeviceVector<uint8_t> dk(ring.k), dv(ring.v);
    DeviceVector<float> dq(q), dkn(knorm), fine(rope.fine), coarse(rope.coarse);
    DeviceVector<float> partials(g4::partials_floats_of(rows, c.n_head, c.D)), out(static_cast<size_t>(rows * c.n_head * c.D));
    DeviceVector<uint16_t> out16(out.n);
    DeviceVector<int32_t> dpos(positions);
    g4::Attn a;
    a.q = dq.p;
    a.positions = dpos.p;
    a.k_norm = dkn.p;
    a.rope_fine = reinterpret_cast<const float2*>(fine.p);
    a.rope_coarse = reinterpret_cast<const float2*>(coarse.p);
    a.shape = {c.n_head, c.n_kv, c.D, c.pairs, c.window, static_cast<uint8_t>(c.kv_is_v), {}, c.kv_type};
    a.segments = 1;
    a.seg[0] = {reinterpret_cast<uint64_t>(dk.p), reinterpret_cast<uint64_t>(dv.p), c.capacity, 0, 0};
    a.kv_span = 1024;
    a.partials = partials.p;
    a.out = out.p;
    a.attn_merge(rows, nullptr);
    const std::vector<float> got = out.get();
    for (int r = 0; r < rows; ++r) {
      const int64_t p = positions[r];
      const int64_t lo = c.window > 0 && p >= c.window ? p - c.window + 1 : 0;
      for (int h = 0; h < c.n_head; ++h) {
        const float* qr = &q[(r * c.n_head + h) * c.D];
        const std::vector<double> want = reference(qr, h / (c.n_head / c.n_kv), lo, p, ring, rope, knorm);
        double worst = 0;
        for (int e = 0; e < c.D; ++e) worst = std::max(worst, std::fabs(got[(r * c.n_head + h) * c.D + e] - want[e]));
        EXPECT_LE(worst, kTolerance) << "row " << r << " head " << h;
      }
    }
    // Position 0 has one key: its value, whatever the query.
    const size_t v0 = c.kv_is_v ? 0 : 0;
    EXPECT_NEAR(got[0], c.kv_is_v ? ring.kf[v0] : ring.vf[v0], 1e-3);
    // Both outputs set: bf16 only.
    a.out_bf16 = out16.p;
    DeviceVector<float> untouched(out.n, 7.0f);
    a.out = untouched.p;
    a.attn_merge(rows, nullptr);
    const std::vector<uint16_t> b = out16.get();
    EXPECT_EQ(untouched.get(), std::vector<float>(out.n, 7.0f));
    for (size_t i = 0; i < b.size(); i += 97) EXPECT_NEAR(testing_support::bf16_value(b[i]), got[i], 4e-3) << i;
  }
}

TEST_F(Gemma4AttnMma, PromptTokensAgainstTheReference) {
  const std::vector<LayerCase> cases = {
      {256, 2, 1, 128, 0, 0, false, 2048},  // plain, causal
      {256, 4, 1, 100, 8, 1, false, 2048},  // fp8 sliding window, non-causal below
      {512, 2, 1, 64, 0, 0, true, 2048},    // keys are values, the D 512 instance's four slices
      {512, 4, 2, 64, 0, 1, true, 2048},
  };
  for (const LayerCase& c : cases) {
    for (bool noncausal : {false, true}) {
      if (noncausal && c.window == 0) continue;
      SCOPED_TRACE(std::to_string(c.D) + " window " + std::to_string(c.window) + " noncausal " + std::to_string(noncausal));
      const int tokens = 37, first = 9;
      Ring ring(c.D, c.n_kv, c.kv_type, c.capacity, c.kv_is_v, 31);
      Rope rope{{}, {}, c.D, c.pairs};
      g4::rope_tables(c.D, c.pairs, 1e4, 2048, rope.fine, rope.coarse);
      const std::vector<float> q = random_floats(static_cast<size_t>(tokens * c.n_head * c.D), 32, -0.5f, 0.5f);
      const std::vector<float> knorm = random_floats(c.D, 33, 0.5f, 1.5f);
      DeviceVector<uint8_t> dk(ring.k), dv(ring.v);
      DeviceVector<float> dq(q), dkn(knorm), fine(rope.fine), coarse(rope.coarse), out(q.size());
      g4::PromptAttnArgs a;
      a.q = dq.p;
      a.first_position = first;
      a.noncausal = noncausal;
      a.k_norm = dkn.p;
      a.rope = {fine.p, coarse.p};
      a.shape = {c.n_head, c.n_kv, c.D, c.pairs, c.window, static_cast<uint8_t>(c.kv_is_v), {}, c.kv_type};
      a.seg = {reinterpret_cast<uint64_t>(dk.p), reinterpret_cast<uint64_t>(dv.p), c.capacity, 0, 0};
      a.out = out.p;
      a.attn_prompt(tokens, nullptr);
      const std::vector<float> got = out.get();
      for (int tk = 0; tk < tokens; ++tk) {
        const int64_t p = first + tk;
        const int64_t lo = c.window > 0 && p >= c.window ? p - c.window + 1 : 0;
        const int64_t hi = noncausal ? first + tokens - 1 : p;
        for (int h = 0; h < c.n_head; ++h) {
          const size_t at = static_cast<size_t>((tk * c.n_head + h) * c.D);
          const std::vector<double> want = reference(&q[at], h / (c.n_head / c.n_kv), lo, hi, ring, rope, knorm);
          double worst = 0;
          for (int e = 0; e < c.D; ++e) worst = std::max(worst, std::fabs(got[at + e] - want[e]));
          ASSERT_LE(worst, kTolerance) << "token " << tk << " head " << h;
        }
      }
    }
  }
}

TEST_F(Gemma4AttnMma, ChunksAndShapes) {
  // Spans below 960 go in chunks of 16; longer ones in multiples of 32, at most 64 chunks.
  EXPECT_EQ(g4::decode_chunk_length(0), 16);
  EXPECT_EQ(g4::decode_chunk_count(0), 1);
  EXPECT_EQ(g4::decode_chunk_count(959), 60);
  EXPECT_EQ(g4::decode_chunk_length(960), 32);
  EXPECT_EQ(g4::decode_chunk_count(1000), 32);
  EXPECT_EQ(g4::decode_chunk_length(100000), 1568);
  EXPECT_EQ(g4::decode_chunk_count(100000), 64);
  // A window of 512 at position 10,000: keys 9,489 to 10,000.
  EXPECT_EQ(g4::decode_chunk_count(10000 - 9489), 32);
  const auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  g4::Attn a;
  a.shape = {3, 1, 256, 0, 0, 0, {}, 0};  // a group of 3
  EXPECT_EQ(message([&] { a.attn_chunks(1, nullptr); }), "gemma4 attention: unsupported shape");
  a.shape = {33, 1, 256, 0, 0, 0, {}, 0};
  EXPECT_EQ(message([&] { a.attn_merge(1, nullptr); }), "gemma4 attention: unsupported shape");
  g4::PromptAttnArgs p;
  p.shape = {6, 2, 512, 0, 0, 0, {}, 0};
  EXPECT_EQ(message([&] { p.attn_prompt(4, nullptr); }), "gemma4 attention: unsupported shape");
  // The instances' shared memory.
  EXPECT_EQ(g4::attn_mma_smem(256, true, false, false), 36352u);
  EXPECT_EQ(g4::attn_mma_smem(256, true, true, true), 8192u + 27904u);
  EXPECT_EQ(g4::attn_mma_smem(512, true, false, true), 16384u * 2 + 2 * 16640u + 5120u);
  EXPECT_EQ(g4::attn_mma_smem(256, false, false, false), 44032u);
  EXPECT_EQ(g4::attn_mma_smem(512, false, false, false), 87040u);
  EXPECT_EQ(g4::attn_mma_smem(512, false, true, false), 2u * 16384u + 53760u);
}

// Every instance asks exactly its table's shared memory: a card that opts in to one byte less
// refuses the launch, one that opts in to exactly that much runs it.
TEST(Gemma4AttnInstances, EachAsksItsTableSize) {
  struct Instance {
    int D;
    bool decode, kv_is_v;
    int kv_type;
  };
  std::vector<Instance> all;
  for (int D : {256, 512})
    for (bool decode : {true, false}) {
      all.push_back({D, decode, false, 0});  // plain
      all.push_back({D, decode, true, 1});   // keys are values, fp8
    }
  for (const Instance& c : all) {
    const size_t smem = g4::attn_mma_smem(c.D, c.decode, c.kv_is_v, c.kv_type == 1);
    for (size_t optin : {smem - 1, smem}) {
      SCOPED_TRACE(std::to_string(c.D) + (c.decode ? " decode " : " prompt ") + std::to_string(c.kv_type) + " optin " +
                   std::to_string(optin));
      hostcuda::configure_cards("sm120:sm2:1g:optin=" + std::to_string(optin));
      trevik::platform::reset_device_caches();
      {
        Ring ring(c.D, 1, c.kv_type, 64, c.kv_is_v, 51);
        DeviceVector<uint8_t> dk(ring.k), dv(ring.v);
        DeviceVector<float> q(static_cast<size_t>(2 * 2 * c.D)), out(q.n), fine(static_cast<size_t>(256 * c.D)),
            coarse(static_cast<size_t>(c.D)), partials(g4::partials_floats_of(2, 2, c.D));
        DeviceVector<int32_t> pos(std::vector<int32_t>{3, 4});
        const g4::AttnShape shape{2, 1, c.D, 0, 0, static_cast<uint8_t>(c.kv_is_v), {}, c.kv_type};
        const g4::SegKv seg{reinterpret_cast<uint64_t>(dk.p), reinterpret_cast<uint64_t>(dv.p), 64, 0, 0};
        const auto run = [&] {
          if (c.decode) {
            g4::Attn a;
            a.q = q.p;
            a.positions = pos.p;
            a.k_norm = fine.p;
            a.rope_fine = reinterpret_cast<const float2*>(fine.p);
            a.rope_coarse = reinterpret_cast<const float2*>(coarse.p);
            a.shape = shape;
            a.seg[0] = seg;
            a.kv_span = 16;
            a.partials = partials.p;
            a.out = out.p;
            a.attn_chunks(2, nullptr);
          } else {
            g4::PromptAttnArgs a;
            a.q = q.p;
            a.k_norm = fine.p;
            a.rope = {fine.p, coarse.p};
            a.shape = shape;
            a.seg = seg;
            a.out = out.p;
            a.attn_prompt(2, nullptr);
          }
          cudaDeviceSynchronize();
        };
        if (optin < smem)
          EXPECT_THROW(run(), std::runtime_error);
        else
          EXPECT_NO_THROW(run());
      }
      hostcuda::configure_cards("");
      trevik::platform::reset_device_caches();
    }
  }
}

// A card that opts in to one byte less than the plain D 512 prompt instance asks.
class Gemma4AttnTightCard : public Gemma4AttnMma {
 protected:
  const char* cards() const override { return "sm120:sm2:1g:optin=87039"; }
};

TEST_F(Gemma4AttnTightCard, ThePromptInstanceAsksItsTableSize) {
  Ring ring(512, 1, 0, 64, false, 41);
  DeviceVector<uint8_t> dk(ring.k), dv(ring.v);
  DeviceVector<float> q(2 * 2 * 512), out(q.n), fine(256 * 512), coarse(512);
  g4::PromptAttnArgs a;
  a.q = q.p;
  a.rope = {fine.p, coarse.p};
  a.shape = {2, 1, 512, 0, 0, 0, {}, 0};
  a.seg = {reinterpret_cast<uint64_t>(dk.p), reinterpret_cast<uint64_t>(dv.p), 64, 0, 0};
  a.out = out.p;
  EXPECT_THROW(a.attn_prompt(2, nullptr), std::runtime_error);
  // The keys-are-values instance asks less and runs.
  a.shape.keys_are_values = 1;
  a.k_norm = fine.p;
  EXPECT_NO_THROW(a.attn_prompt(2, nullptr));
}

}  // namespace
}  // namespace trevik::test
