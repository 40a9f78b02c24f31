// Engram rows: the n-gram hash on the stated cases (pads at the sequence start and after unmapped
// tokens, a zero head vocabulary, history, refusals that write nothing), and engram_apply against
// its double formula.
#include <gtest/gtest.h>

#include <cmath>

#include "models/deepseek41/kernels/engram.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

Engram small_engram() {
  Engram e;
  e.ngram = 3;
  e.heads = 2;
  e.pad_token = 1;
  e.token_map = {-1, 100, 3, 4, 5, 6, 7, 8, 9, -7};  // token 0 and 9 unmapped; pad maps to 100
  e.multipliers = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,   // layer 0
                   3, 5, 7};                                                               // layer 1
  e.vocab_sizes = {1009, 0, 2003, 3001, 11, 13, 17, 19};
  e.offsets = {0, 5000, 10000, 20000, 1, 2, 3, 4};
  return e;
}

// The stated hash over mapped ids g (g[0] the token, then back in time).
std::vector<int32_t> want_ids(const Engram& e, int layer, const std::vector<int64_t>& g) {
  std::vector<int32_t> out;
  uint64_t hash = static_cast<uint64_t>(g[0]) * e.multipliers[layer * 3];
  for (int k = 1; k < 3; ++k) {
    hash ^= static_cast<uint64_t>(g[k]) * e.multipliers[layer * 3 + k];
    for (int h = 0; h < 2; ++h) {
      const uint64_t v = e.vocab_sizes[layer * 4 + (k - 1) * 2 + h];
      out.push_back(static_cast<int32_t>(e.offsets[layer * 4 + (k - 1) * 2 + h] + (v ? hash % v : 0)));
    }
  }
  return out;
}

TEST(EngramHash, PadsAtTheStartAndAfterUnmappedTokens) {
  const Engram e = small_engram();
  const int64_t P = 100;
  std::vector<int32_t> out(2 * 4, -1);
  const int32_t tokens[2] = {5, 7};
  e.hash_ids(0, tokens, 2, 0, nullptr, out.data());
  auto t0 = want_ids(e, 0, {6, P, P}), t1 = want_ids(e, 0, {8, 6, P});  // map(5) = 6, map(7) = 8
  EXPECT_EQ(t0, std::vector<int32_t>(out.begin(), out.begin() + 4));
  EXPECT_EQ(t1, std::vector<int32_t>(out.begin() + 4, out.end()));
  EXPECT_EQ(5000, out[1]);  // head 1 of the bigram has vocabulary 0: its offset alone

  // With history at position 10: [.., 3, 9] before; 9 is unmapped.
  const int32_t hist[2] = {3, 9};
  const int32_t more[3] = {4, 0, 6};
  std::vector<int32_t> o3(3 * 4);
  e.hash_ids(1, more, 3, 10, hist, o3.data());
  EXPECT_EQ(want_ids(e, 1, {5, P, P}), std::vector<int32_t>(o3.begin(), o3.begin() + 4));       // 9 before it
  EXPECT_EQ(want_ids(e, 1, {P, P, P}), std::vector<int32_t>(o3.begin() + 4, o3.begin() + 8));   // itself unmapped
  EXPECT_EQ(want_ids(e, 1, {7, P, P}), std::vector<int32_t>(o3.begin() + 8, o3.end()));         // 0 before it
}

TEST(EngramHash, UnusableArgumentsWriteNothing) {
  Engram e = small_engram();
  const int32_t tokens[2] = {5, 7};
  std::vector<int32_t> out(8, -9);
  e.hash_ids(2, tokens, 2, 0, nullptr, out.data());  // layer = the number of Engram layers
  e.hash_ids(0, tokens, 0, 0, nullptr, out.data());
  e.hash_ids(-1, tokens, 2, 0, nullptr, out.data());
  e.hash_ids(0, nullptr, 2, 0, nullptr, out.data());
  Engram one = e;
  one.ngram = 1;
  one.hash_ids(0, tokens, 2, 0, nullptr, out.data());
  Engram empty = e;
  empty.token_map.clear();  // vocabulary 0: every token unmapped, the pad id 0
  empty.hash_ids(0, tokens, 1, 0, nullptr, out.data());
  EXPECT_EQ(want_ids(e, 0, {0, 0, 0}), std::vector<int32_t>(out.begin(), out.begin() + 4));
  EXPECT_EQ(std::vector<int32_t>(4, -9), std::vector<int32_t>(out.begin() + 4, out.end()));
}

TEST(EngramApply, StreamsTakeTheGatedValueRow) {
  const int n = 2, d = 1000;
  const auto x = random_floats(size_t(n) * 5 * d, 40, -2, 2), gate = random_floats(d, 41, 0.5f, 1.5f);
  const auto h = random_floats(size_t(n) * 4 * d, 42, -1, 1);
  DeviceVector<float> dx(x), dg(gate), dh(h);
  engram_apply(dx.p, dg.p, nullptr, n, EngramShape{d, 1e-20f}, dh.p, nullptr);
  const auto got = dh.get();
  for (int t = 0; t < n; ++t)
    for (int s = 0; s < 4; ++s) {
      const float* hs = &h[(t * 4 + s) * d];
      const float* v = &x[t * 5 * d];
      const float* k = v + (1 + s) * d;
      double sh = 0, sk = 0, dot = 0;
      for (int i = 0; i < d; ++i) sh += double(hs[i]) * hs[i], sk += double(k[i]) * k[i];
      const double rh = 1 / std::sqrt(sh / d + 1e-20), rk = 1 / std::sqrt(sk / d + 1e-20);
      for (int i = 0; i < d; ++i) dot += hs[i] * rh * gate[i] * k[i] * rk;
      const double g = 1 / (1 + std::exp(-dot / std::sqrt(double(d))));
      for (int i = 0; i < d; ++i) ASSERT_NEAR(hs[i] + g * v[i], got[(t * 4 + s) * d + i], 1e-5) << t << " " << s;
    }
  EXPECT_EQ("deepseek41 engram_apply: n_embd",
            refusal([&] { engram_apply(dx.p, dg.p, nullptr, n, EngramShape{5122, 1e-20f}, dh.p, nullptr); }));
  EXPECT_EQ(got, dh.get());
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
