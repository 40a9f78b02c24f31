// The fused prompt experts: activation quantizer, grouping and the int8 expert kernels against
// scalar CPU models of the same arithmetic, across batch cuts and grid sizes.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "prefill/fused/fused.h"
#include "widths.h"

namespace {

namespace fu = trevik::prefill::fused;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int64_t kBlob = 1382400;

float half_value(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return __half2float(__ushort_as_half(h));
}
uint16_t half_bits(float f) { return __half_as_ushort(__float2half_rn(f)); }
int code_of(float v) {
  if (std::isnan(v)) return -127;
  const float r = std::nearbyint(v);
  return r > 127 ? 127 : r < -127 ? -127 : static_cast<int>(r);
}
int transposed(int i) { return 8 * (i & 3) + (i >> 2); }

// One q8 block of 64 values (the kernel's quantizer).
void quant_block(const float* x, uint8_t* blk) {
  float tail[4];
  for (int half = 0; half < 2; ++half) {
    float amax = 0;
    for (int l = 0; l < 32; ++l) amax = std::fmax(amax, std::fabs(x[32 * half + l]));
    int s = 0;
    for (int l = 0; l < 32; ++l) {
      const int q = amax > 0 ? code_of(x[32 * half + l] * (127.0f / amax)) : 0;
      s += q;
      blk[32 * half + transposed(l)] = static_cast<uint8_t>(static_cast<int8_t>(q));
    }
    tail[2 * half] = amax / 127.0f;
    tail[2 * half + 1] = -(static_cast<float>(s) + 12582912.0f);
  }
  std::memcpy(blk + 64, tail, 16);
}

float block_dot(const uint8_t* w, const uint8_t* a) {
  float tail[4];
  std::memcpy(tail, a + 64, 16);
  float r = 0;
  for (int half = 0; half < 2; ++half) {
    int n = 0, s = 0;
    for (int v = 0; v < 32; ++v) {
      const int q = static_cast<int8_t>(a[32 * half + transposed(v)]);
      n += ((w[8 * half + v / 4] >> (2 * (v & 3))) & 3) * q;
      s += q;
    }
    // d x (n - S): exact in the bias trick for these sizes.
    const float part = tail[2 * half] * static_cast<float>(n - s);
    r = half ? std::fmaf(tail[2], static_cast<float>(n - s), r) : part;
  }
  return r;
}

// Hidden row (800 bytes) and output row (2560 floats) of one token row through one expert.
void expert_model(const uint8_t* blob, const uint8_t* act, uint8_t* hidden, float* out) {
  std::vector<float> h(kF);
  for (int64_t u = 0; u < kF; ++u) {
    float acc[2] = {0, 0};
    for (int gu = 0; gu < 2; ++gu) {
      const int64_t row = 2 * u + gu;
      for (int k = 0; k < kH / 64; ++k)
        acc[gu] = std::fmaf(half_value(blob + 1228800 + (row * 40 + k) * 2), block_dot(blob + row * 640 + 16 * k, act + 80 * k), acc[gu]);
    }
    h[static_cast<size_t>(u)] = acc[1] * (acc[0] / (1.0f + std::exp2(-1.442695f * acc[0])));
  }
  for (int g = 0; g < kF / 32; ++g) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(h[static_cast<size_t>(32 * g + i)]));
    const float inv = amax > 0 ? 127.0f / amax : 0.0f;
    int s = 0;
    uint8_t* blk = hidden + (g / 2) * 80;
    for (int i = 0; i < 32; ++i) {
      const int q = code_of(h[static_cast<size_t>(32 * g + i)] * inv);
      s += q;
      blk[32 * (g & 1) + transposed(i)] = static_cast<uint8_t>(static_cast<int8_t>(q));
    }
    const float tail[2] = {amax / 127.0f, -(static_cast<float>(s) + 12582912.0f)};
    std::memcpy(blk + 64 + 8 * (g & 1), tail, 8);
  }
  for (int64_t r = 0; r < kH; ++r) {
    float acc = 0;
    for (int k = 0; k < kF / 64; ++k)
      acc = std::fmaf(half_value(blob + 1331200 + (r * 10 + k) * 2), block_dot(blob + 819200 + r * 160 + 16 * k, hidden + 80 * k), acc);
    out[r] = acc;
  }
}

std::vector<uint8_t> random_blob(uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> b(kBlob);
  for (int64_t i = 0; i < 1228800; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(g());
  for (int64_t i = 1228800; i < kBlob; i += 2) {
    const uint16_t h = half_bits(static_cast<float>(1 + g() % 64) / 2048.0f);
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(h), b[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(h >> 8);
  }
  return b;
}

class FusedExperts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cards = new trevik::testing_support::ScopedCards("5090:sm4,5090:sm170,5090:sm1");
  }
  static void TearDownTestSuite() { delete cards; }
  static trevik::testing_support::ScopedCards* cards;
  void TearDown() override { cudaSetDevice(0); }
};

trevik::testing_support::ScopedCards* FusedExperts::cards = nullptr;

TEST_F(FusedExperts, QuantizerMatchesTheBlockModel) {
  const int64_t rows = 3, width = 2560;
  std::mt19937 g(5);
  std::uniform_real_distribution<float> d(-4, 4);
  std::vector<float> x(static_cast<size_t>(rows * width));
  for (auto& v : x) v = d(g);
  std::fill(x.begin() + 64, x.begin() + 128, 0.0f);  // an all-zero block
  x[200] = NAN;                                       // NaN leaves the maximum alone
  Dev<float> dx(x);
  Dev<uint8_t> out(static_cast<size_t>(fu::act_bytes(rows, width)));
  fu::quantize_act(dx.p, rows, width, out.p, nullptr);
  const auto got = out.get();
  std::vector<uint8_t> want(got.size());
  for (int64_t b = 0; b < rows * width / 64; ++b) quant_block(&x[static_cast<size_t>(64 * b)], &want[static_cast<size_t>(80 * b)]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(static_cast<int8_t>(got[80 * 3 + transposed(8)]), -127);  // value 200 is value 8 of block 3
}

// The grouping's tables against a CPU grouping.
void check_group(int32_t experts, const std::vector<int32_t>& ids, int32_t k) {
  const int64_t n = static_cast<int64_t>(ids.size());
  Dev<int32_t> dids(ids), p2s(ids.size() + 1, -9), s2r(ids.size() + 1, -9);
  Dev<uint8_t> ws(static_cast<size_t>(fu::group_bytes(n, experts)));
  fu::group(dids.p, n, k, experts, ws.p, p2s.p, s2r.p, nullptr);
  const auto w = ws.get();
  std::vector<int32_t> words(w.size() / 4);
  std::memcpy(words.data(), w.data(), words.size() * 4);
  const int32_t* count = words.data();
  const int32_t* start = count + experts;
  const int32_t* tile_start = count + 3 * experts + 1;
  const int32_t* tiles = count + 4 * experts + 4;
  std::vector<int32_t> want(static_cast<size_t>(experts), 0);
  for (int32_t e : ids)
    if (e >= 0 && e < experts) ++want[static_cast<size_t>(e)];
  int32_t off = 0, toff = 0;
  for (int32_t e = 0; e < experts; ++e) {
    ASSERT_EQ(count[e], want[static_cast<size_t>(e)]) << e;
    ASSERT_EQ(start[e], off);
    ASSERT_EQ(tile_start[e], toff);
    for (int j = 0; j < (want[static_cast<size_t>(e)] + 63) / 64; ++j) {
      ASSERT_EQ(tiles[2 * (toff + j)], e);
      ASSERT_EQ(tiles[2 * (toff + j) + 1], off + 64 * j);
    }
    off += want[static_cast<size_t>(e)];
    toff += (want[static_cast<size_t>(e)] + 63) / 64;
  }
  EXPECT_EQ(start[experts], off);
  EXPECT_EQ(tile_start[experts], toff);
  // Every valid pick has its own slot inside its expert's range, mapped back to its row.
  const auto slots = p2s.get(), rows = s2r.get();
  std::vector<int> seen(static_cast<size_t>(off), 0);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t e = ids[static_cast<size_t>(i)];
    const int32_t s = slots[static_cast<size_t>(i)];
    if (e < 0 || e >= experts) {
      EXPECT_EQ(s, 0);
      continue;
    }
    ASSERT_GE(s, start[e]);
    ASSERT_LT(s, start[e] + count[e]);
    ASSERT_EQ(++seen[static_cast<size_t>(s)], 1);
    ASSERT_EQ(rows[static_cast<size_t>(s)], i / k);
  }
}

TEST_F(FusedExperts, GroupingMatchesACpuGrouping) {
  std::mt19937 g(7);
  for (int32_t experts : {1, 5, 1024}) {
    std::vector<int32_t> ids(3000);
    for (auto& id : ids) id = static_cast<int32_t>(g() % (experts + 2)) - 1;  // -1 and E are invalid
    check_group(experts, ids, 6);
  }
  check_group(7, {}, 8);  // no picks: only the zero tables
}

TEST(FusedExpertsDeathTest, GroupingRefusesExpertCountsOutsideItsRange) {
  for (int32_t experts : {0, 1025})
    EXPECT_EXIT(fu::group(nullptr, 0, 1, experts, nullptr, nullptr, nullptr, nullptr), testing::ExitedWithCode(1),
                "^trevik: error: prefill fused experts: " + std::to_string(experts) +
                    " experts \\(the grouping takes 1 to 1024\\)\n$");
}

TEST_F(FusedExperts, ExpertsEqualTheScalarModelAcrossBatchesAndGrids) {
  // 36 token rows, two picks each: expert 0 gets 65 picks (two tiles, the second with one slot),
  // experts 1 and 2 a few, one pick is invalid.
  const int32_t experts = 3, k = 2;
  const int64_t tokens = 36;
  std::vector<int32_t> ids(static_cast<size_t>(tokens * k));
  for (int64_t t = 0; t < tokens; ++t) {
    ids[static_cast<size_t>(2 * t)] = 0;
    ids[static_cast<size_t>(2 * t + 1)] = t < 29 ? 0 : static_cast<int32_t>(1 + t % 2);
  }
  ids[71] = experts;
  const int64_t n = static_cast<int64_t>(ids.size());
  std::vector<std::vector<uint8_t>> blobs;
  for (int e = 0; e < experts; ++e) blobs.push_back(random_blob(11u + e));
  std::mt19937 g(13);
  std::uniform_real_distribution<float> d(-2, 2);
  std::vector<float> x(static_cast<size_t>(tokens * kH));
  for (auto& v : x) v = d(g);
  // CPU results per (token row, expert).
  std::vector<uint8_t> act(static_cast<size_t>(fu::act_bytes(tokens, kH)));
  for (int64_t b = 0; b < tokens * kH / 64; ++b) quant_block(&x[static_cast<size_t>(64 * b)], &act[static_cast<size_t>(80 * b)]);
  std::vector<std::vector<float>> want_out(static_cast<size_t>(n));
  std::vector<std::vector<uint8_t>> want_hidden(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int32_t e = ids[static_cast<size_t>(i)];
    if (e >= experts) continue;
    want_out[static_cast<size_t>(i)].resize(kH);
    want_hidden[static_cast<size_t>(i)].resize(800);
    expert_model(blobs[static_cast<size_t>(e)].data(), &act[static_cast<size_t>((i / k) * 3200)],
                 want_hidden[static_cast<size_t>(i)].data(), want_out[static_cast<size_t>(i)].data());
  }
  struct Run {
    int device;
    std::vector<std::pair<int, int>> batches;
  };
  // Batch cuts, a 170-SM card, and a 1-SM card whose single block walks every item (each item
  // restarts the copy ring where the last one left it).
  const Run runs[] = {{0, {{0, 3}}}, {0, {{0, 1}, {1, 3}}}, {1, {{2, 3}, {0, 2}}}, {2, {{0, 3}}}};
  for (const Run& run : runs) {
    cudaSetDevice(run.device);
    std::vector<Dev<uint8_t>*> dblobs;
    for (const auto& b : blobs) dblobs.push_back(new Dev<uint8_t>(b));
    Dev<float> dx(x);
    Dev<int32_t> dids(ids), p2s(static_cast<size_t>(n)), s2r(static_cast<size_t>(n));
    Dev<uint8_t> ws(static_cast<size_t>(fu::group_bytes(n, experts))), dact(act.size());
    Dev<uint8_t> hidden(static_cast<size_t>(n * 800));
    Dev<float> out(static_cast<size_t>(n * kH), -7.0f);
    fu::quantize_act(dx.p, tokens, kH, dact.p, nullptr);
    fu::group(dids.p, n, k, experts, ws.p, p2s.p, s2r.p, nullptr);
    for (const auto& [first, end] : run.batches) {
      fu::Batch batch;
      batch.first = first, batch.end = end;
      for (int e = first; e < end; ++e) batch.blob[e - first] = dblobs[static_cast<size_t>(e)]->p;
      fu::experts(batch, experts, n, ws.p, dact.p, s2r.p, hidden.p, out.p, nullptr);
    }
    ASSERT_EQ(dact.get(), act);
    const auto slots = p2s.get();
    const auto got_out = out.get();
    const auto got_hidden = hidden.get();
    for (int64_t i = 0; i < n; ++i) {
      if (ids[static_cast<size_t>(i)] >= experts) continue;
      const int64_t s = slots[static_cast<size_t>(i)];
      ASSERT_TRUE(std::equal(want_hidden[static_cast<size_t>(i)].begin(), want_hidden[static_cast<size_t>(i)].end(),
                             got_hidden.begin() + s * 800))
          << "hidden of pick " << i << " device " << run.device;
      for (int64_t c = 0; c < kH; ++c)
        ASSERT_EQ(got_out[static_cast<size_t>(s * kH + c)], want_out[static_cast<size_t>(i)][static_cast<size_t>(c)])
            << "pick " << i << " column " << c << " device " << run.device;
    }
    // Slots past the valid picks are never written.
    EXPECT_EQ(got_out[static_cast<size_t>((n - 1) * kH)], -7.0f);
    for (auto* b : dblobs) delete b;
  }
}

}  // namespace
