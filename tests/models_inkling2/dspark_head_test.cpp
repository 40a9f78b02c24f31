// The DSpark head's Markov step, screened base scores and exact head against CPU models of the
// same arithmetic, and the base scores against the screen's own values (the screen dot product).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "models/inkling2/kernels/dspark.h"
#include "tests/models_inkling2/drafter_test_util.h"

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

// The same seed gives the same vector within a build, so the host models and the device see
// identical inputs and a failure repeats on a rerun. Tests give each array its own seed to keep
// the streams apart.
std::vector<float> gauss(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng);
  return v;
}
// Keeps the upper 16 bits of the float32 and drops the rest without rounding: 1.0f is 0x3F800000
// and becomes 0x3F80.
uint16_t bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}
// Adds 32 lanes as a butterfly: each pass adds to every lane its partner at distance 16, 8, 4, 2,
// then 1, after which lane 0 holds the total. The order is part of the result, since float
// addition is not associative: lane 0 first forms v0 + v16, then adds v8 + v24. The tests compare
// with EXPECT_EQ, so a plain left-to-right sum could differ in the last bits. Shorter input is
// padded with zeros.
float lanes_sum(std::vector<float> v) {
  v.resize(32, 0.0f);
  for (int off = 16; off >= 1; off /= 2) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ off];
    v = next;
  }
  return v[0];
}
std::vector<Q81> q81_rows(int rows, int blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<Q81> out(rows * blocks);
  for (Q81& b : out) {
    // code % 7 lies in -6..6, so the factor runs from 2 to 14 and the scale from 0.004 to 0.028:
    // never zero or negative.
    b.d = f2h(0.002f * static_cast<float>(1 + code(rng) % 7 + 7));
    // The block sum stays zero because the models that take these blocks add up qs themselves.
    b.s = 0;
    for (int8_t& q : b.qs) q = static_cast<int8_t>(code(rng));
  }
  return out;
}

// Host copies of the step's inputs. The 768 rows are three groups of 256 units, and w holds 512
// weights for each row: 256 for the state, then 256 for e.
struct Markov {
  std::vector<float> wb, wc, bias, m;
  std::vector<uint16_t> w, e;
};

// The weights and the bias come from k and are shared by all slots. wb, wc, e and m_in are
// separate pointers so that the batched test can aim them at one slot's part of each array.
void markov_model(const Markov& k, const float* wb, const float* wc, const uint16_t* e, const float* m_in,
                  std::vector<float>& m_out, std::vector<float>& y, std::vector<Q81>& yq) {
  float s[512];
  for (int i = 0; i < 256; ++i) s[i] = m_in[i];
  for (int i = 0; i < 256; ++i) s[256 + i] = bf2f(e[i]);
  m_out.assign(256, 0.0f);
  y.assign(256, 0.0f);
  for (int u = 0; u < 256; ++u) {
    float pre[3];
    // Group 0 becomes the gate, group 1 the new state value and group 2 the output y. All three
    // read the same 512 inputs.
    for (int g = 0; g < 3; ++g) {
      std::vector<float> lanes(32, 0.0f);
      for (int l = 0; l < 32; ++l)
        for (int j = 0; j < 8; ++j) {
          // Lane l takes the input pairs l, l + 32, ... l + 224. Lane 3 at j = 1 has pair 35,
          // which is elements 70 and 71. The two fused multiply-adds must stay in this order for
          // the bits to match.
          const int pr = l + 32 * j;
          lanes[l] = std::fma(bf2f(k.w[(256 * g + u) * 512 + 2 * pr]), s[2 * pr], lanes[l]);
          lanes[l] = std::fma(bf2f(k.w[(256 * g + u) * 512 + 2 * pr + 1]), s[2 * pr + 1], lanes[l]);
        }
      const int i = 256 * g + u;
      // The additions run strictly left to right: lane sum, wb, wc, then bias. Regrouping them
      // could change the rounding and break the exact comparison.
      pre[g] = ((lanes_sum(lanes) + wb[i]) + wc[i]) + k.bias[i];
    }
    // The gate blends old and new state: z near 1 keeps s[u], z near 0 takes the tanh value. For u
    // below 256, s[u] is the incoming state, not e.
    const float z = 1.0f / (1.0f + std::exp(-pre[0]));
    m_out[u] = z * s[u] + (1.0f - z) * std::tanh(pre[1]);
    y[u] = std::tanh(pre[2]);
  }
  yq.assign(8, Q81{});
  for (int b = 0; b < 8; ++b) {
    // Each block of 32 outputs is scaled by its largest magnitude, so that element gets the code
    // 127 or -127. With a = 0.5, d is about 0.00394 and y = 0.25 gives 63.5, which std::round
    // takes to 64.
    float a = 0.0f;
    for (int l = 0; l < 32; ++l) a = std::fmax(a, std::fabs(y[32 * b + l]));
    const float d = a / 127.0f;
    yq[b].d = f2h(d);
    // The stored sum is that of the float outputs in butterfly order, not of the rounded codes.
    yq[b].s = f2h(lanes_sum(std::vector<float>(y.begin() + 32 * b, y.begin() + 32 * b + 32)));
    // The codes divide by the float32 d, not by the half-precision value stored in the block.
    // Dividing by the stored one could move a code by one.
    for (int l = 0; l < 32; ++l) yq[b].qs[l] = static_cast<int8_t>(std::round(y[32 * b + l] / d));
  }
}

// The ASSERT leaves this helper at the first wrong code, so a bad block reports one lane instead
// of 32; the caller still goes on to the next block.
void expect_q81(const Q81& got, const Q81& want, const char* what, int b) {
  EXPECT_EQ(got.d, want.d) << what << " " << b;
  EXPECT_EQ(got.s, want.s) << what << " " << b;
  for (int l = 0; l < 32; ++l) ASSERT_EQ(got.qs[l], want.qs[l]) << what << " " << b << " " << l;
}

TEST(DsparkHead, MarkovStepSoloAndBatched) {
  Markov k;
  k.wb = gauss(3 * 768, 1, 0.3f);  // rows: two slots of 1 + a step row each (rows_per_slot 2)
  k.wc = gauss(2 * 768, 2, 0.3f);
  k.bias = gauss(768, 3, 0.3f);
  k.m = gauss(2 * 512, 4);
  // With a spread of 0.05, a sum of 512 products with unit inputs spreads by about 0.05 x
  // sqrt(512) = 1.1, which keeps the sigmoid and tanh out of saturation, where wrong inputs could
  // go unnoticed.
  for (float x : gauss(768 * 512, 5, 0.05f)) k.w.push_back(bf16_bits(x));
  for (float x : gauss(2 * 256, 6)) k.e.push_back(bf16_bits(x));
  float* d_wb = upload(k.wb);
  float* d_wc = upload(k.wc);
  float* d_bias = upload(k.bias);
  uint16_t* d_w = upload(k.w);
  uint16_t* d_e = upload(k.e);
  float* d_m = upload(k.m);
  // The solo step writes its new state here and not into d_m, because the batched call below still
  // needs the initial state in d_m.
  float* d_mo = upload(std::vector<float>(256));
  float* d_y = upload(std::vector<float>(2 * 256));
  Q81* d_yq = upload(std::vector<Q81>(16));
  dspark_markov_step(d_wb, d_wc, d_bias, d_w, d_e, d_m, d_mo, d_y, nullptr, d_yq);
  std::vector<float> m_out, y;
  std::vector<Q81> yq;
  markov_model(k, k.wb.data(), k.wc.data(), k.e.data(), k.m.data(), m_out, y, yq);
  EXPECT_EQ(download<float>(d_mo, 256), m_out);
  EXPECT_EQ(download<float>(d_y, 256), y);
  const std::vector<Q81> got = download<Q81>(d_yq, 8);
  for (int b = 0; b < 8; ++b) expect_q81(got[b], yq[b], "solo", b);

  // Batched, step 1: slot s reads the upper half of its state, writes the lower; wb row 1 + 2 s.
  dspark_markov_step_batch(d_wb, d_wc, d_bias, d_w, d_e, d_m, 1, 1, 2, d_y, nullptr, d_yq);
  const std::vector<float> m = download<float>(d_m, 1024), yb = download<float>(d_y, 512);
  const std::vector<Q81> qb = download<Q81>(d_yq, 16);
  for (int s = 0; s < 2; ++s) {
    // At step 1, slot s takes wb row 1 + s, wc row s, e row s and the upper 256 values of its own
    // 512-value state. Slot 1 therefore reads wb from 1536 and m from 768.
    markov_model(k, k.wb.data() + (1 + s) * 768, k.wc.data() + s * 768, k.e.data() + s * 256, k.m.data() + s * 512 + 256,
                 m_out, y, yq);
    // The host copy k.m never changes, so the model can still read the old state after the kernel
    // has written the lower half on the device.
    EXPECT_EQ(std::vector<float>(m.begin() + s * 512, m.begin() + s * 512 + 256), m_out) << s;
    EXPECT_EQ(std::vector<float>(m.begin() + s * 512 + 256, m.begin() + s * 512 + 512),
              std::vector<float>(k.m.begin() + s * 512 + 256, k.m.begin() + s * 512 + 512));  // read half kept
    EXPECT_EQ(std::vector<float>(yb.begin() + s * 256, yb.begin() + s * 256 + 256), y) << s;
    for (int b = 0; b < 8; ++b) expect_q81(qb[s * 8 + b], yq[b], "batch", b);
  }
  for (void* p : std::vector<void*>{d_wb, d_wc, d_bias, d_w, d_e, d_m, d_mo, d_y, d_yq}) cudaFree(p);
}

// Builds rows of 34-byte blocks: a half-precision scale, then 32 signed codes.
std::vector<uint8_t> q80_head(long long rows, int blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<uint8_t> out(rows * blocks * 34);
  for (long long i = 0; i < rows * blocks; ++i) {
    // The scales go 0.001, 0.006, 0.011, 0.005 and so on through eleven distinct values before
    // repeating. Neighbouring blocks differ, so a kernel that pairs codes with the wrong block's
    // scale gives a different score.
    const uint16_t d = f2h(0.001f * static_cast<float>(1 + (i * 5) % 11));
    std::memcpy(&out[i * 34], &d, 2);
    for (int e = 0; e < 32; ++e) out[i * 34 + 2 + e] = static_cast<uint8_t>(static_cast<int8_t>(code(rng)));
  }
  return out;
}

TEST(DsparkHead, BaseScoresFollowTheScreen) {
  // 33 rows need two groups of 32 lanes, which leaves 31 of the 64 positions as padding. Lane 16
  // of group 0 is row 32, the last real one; lane 16 of group 1 would be row 33.
  const long long v = 33, groups = 2;
  const int n = 3;
  const std::vector<uint8_t> rows = q80_head(v, 72, 7);
  uint8_t* d_rows = upload(rows);
  uint8_t* d_screen = upload(std::vector<uint8_t>(dspark_screen_bytes(kHidden, v)));
  dspark_screen_pack(d_rows, kHidden, v, d_screen, nullptr);
  const std::vector<uint8_t> screen = download<uint8_t>(d_screen, dspark_screen_bytes(kHidden, v));
  const std::vector<Q81> h = q81_rows(n, 72, 8);
  Q81* d_h = upload(h);
  // Filled with -1 so that the 0 expected at padding positions must have been written by the
  // kernel.
  float* d_out = upload(std::vector<float>(n * groups * 32, -1.0f));
  DsHead head;
  head.rows = d_rows;
  head.screen = d_screen;
  head.n_vocab = v;
  // A count of 8 rows has to be refused with an exception; the call with 3 rows after it must then
  // work as usual.
  EXPECT_THROW(dspark_head_base(head, d_h, 8, d_out, nullptr), std::runtime_error);
  dspark_head_base(head, d_h, n, d_out, nullptr);
  const std::vector<float> out = download<float>(d_out, n * groups * 32);
  // The screen starts with the code planes, 512 bytes for each of 36 columns in a group: 32 lanes
  // of four 32-bit words. The half-precision scales follow, two for each lane and column. One
  // column covers 64 elements, and 36 x 64 = 2304.
  const auto* planes = reinterpret_cast<const uint32_t*>(screen.data());
  const auto* scales = reinterpret_cast<const uint16_t*>(screen.data() + groups * 36 * 512);
  for (int r = 0; r < n; ++r)
    for (long long j = 0; j < groups; ++j)
      for (int lane = 0; lane < 32; ++lane) {
        // Rows are spread over the groups, not stored in runs: position p is group j, lane p % 32,
        // and holds row lane x groups + j. With two groups, lane 5 of group 1 is row 11.
        const long long p = j * 32 + lane, row = lane * groups + j;
        const float got = out[r * groups * 32 + p];
        if (row >= v) {
          EXPECT_EQ(got, 0.0f) << p;
          continue;
        }
        float parts[4];
        double check = 0.0, mag = 0.0;
        // The 36 columns are summed as four runs of nine, each with its own accumulator, and the
        // four parts are then added in order. One running sum over all columns would round
        // differently.
        for (int w = 0; w < 4; ++w) {
          float acc = 0.0f;
          for (int c = 9 * w; c < 9 * w + 9; ++c)
            for (int half = 0; half < 2; ++half) {
              const int b = 2 * c + half;
              const long long slot = (j * 36 + c) * 32 + lane;
              int dot = 0, sum = 0;
              for (int e = 0; e < 32; ++e) {
                const uint32_t word = planes[slot * 4 + 2 * half + e / 16];
                // A word holds sixteen 2-bit codes, with neighbouring elements in neighbouring
                // bytes. Element 5 is in byte 1, second pair of bits: shift 8 + 2 = 10.
                const int code = static_cast<int>((word >> (8 * (e % 16 % 4) + 2 * (e % 16 / 4))) & 3u);
                dot += code * h[r * 72 + b].qs[e];
                sum += h[r * 72 + b].qs[e];
                const double sv = h2f(scales[(j * 36 + c) * 64 + lane * 2 + half]) * (code - 1.5);
                // The reference works in float64 on the unpacked value, scale x (code - 1.5), so
                // codes 0..3 stand for -1.5, -0.5, 0.5 and 1.5. It checks the meaning of the
                // layout, apart from the kernel's rounding.
                check += sv * h2f(h[r * 72 + b].d) * h[r * 72 + b].qs[e];
                mag += std::fabs(sv * h2f(h[r * 72 + b].d) * h[r * 72 + b].qs[e]);
              }
              const float d = h2f(h[r * 72 + b].d), s = h2f(scales[(j * 36 + c) * 64 + lane * 2 + half]);
              // Sums scale x (code - 1.5) x q with the 1.5 taken out, so the inner work stays in
              // integers: dot for the codes and sum for the offset. The grouping of the float
              // operations has to match the kernel's.
              acc = std::fma(s, d * static_cast<float>(dot) - 1.5f * (d * static_cast<float>(sum)), acc);
            }
          parts[w] = acc;
        }
        ASSERT_EQ(got, ((parts[0] + parts[1]) + parts[2]) + parts[3]) << r << " " << p;
        // The screen dot product equals the screened row's dot with the activation: float32 over
        // 2304 terms, relative 2304 x 2^-24 of their magnitude.
        EXPECT_NEAR(got, check, mag * 2304 * 6e-8) << r << " " << p;
      }
  for (void* p : std::vector<void*>{d_rows, d_screen, d_h, d_out}) cudaFree(p);
}

TEST(DsparkHead, ExactHeadWithTheFold) {
  const long long v = 20;
  // Both layouts hold the same values, and the model below always reads the interleaved copy, so a
  // difference between the two passes points at the kernel's reading of the layout.
  for (const bool planar : {false, true}) {
    const std::vector<uint8_t> q80 = q80_head(v, 72, 9);
    std::vector<uint8_t> rows = q80;
    if (planar) {  // the same values as an int8 plane and a scale plane
      // Block i has its 32 codes at byte 32 x i and its scale at v x 2304 + 2 x i. The folded rows
      // keep the 34-byte form in both passes.
      rows.assign(v * 2304 + v * 72 * 2, 0);
      for (long long i = 0; i < v * 72; ++i) {
        std::memcpy(&rows[i * 32], &q80[i * 34 + 2], 32);
        std::memcpy(&rows[v * 2304 + i * 2], &q80[i * 34], 2);
      }
    }
    const std::vector<uint8_t> fold = q80_head(v, 8, 10);
    const std::vector<float> fold_bias = gauss(v, 11);
    // Two activation rows are made and the pick of step 1 below reads the second, so a kernel that
    // ignores the step fails.
    const std::vector<Q81> h = q81_rows(2, 72, 12), yq = q81_rows(1, 8, 13);
    uint8_t* d_rows = upload(rows);
    uint8_t* d_fold = upload(fold);
    float* d_fb = upload(fold_bias);
    Q81* d_h = upload(h);
    Q81* d_yq = upload(yq);
    float* d_out = upload(std::vector<float>(v));
    DsHead head;
    head.rows = d_rows;
    head.fold_rows = d_fold;
    head.fold_bias = d_fb;
    head.n_vocab = v;
    head.softcap = 30.0f;
    head.planar = planar ? 1 : 0;
    dspark_head_exact(head, d_h, d_yq, 1, d_out, nullptr);
    const std::vector<float> out = download<float>(d_out, v);
    for (long long r = 0; r < v; ++r) {
      // Returns the float32 product in the kernel's lane order and writes the float64 product
      // through exact, one for the bitwise check and one for the tolerance check.
      auto dot = [&](const std::vector<uint8_t>& src, int blocks, const Q81* x, double* exact) {
        std::vector<float> lanes(32, 0.0f);
        *exact = 0.0;
        for (int b = 0; b < blocks; ++b) {
          const uint8_t* blk = &src[(r * blocks + b) * 34];
          uint16_t dw;
          std::memcpy(&dw, blk, 2);
          int s = 0;
          for (int e = 0; e < 32; ++e) s += static_cast<int8_t>(blk[2 + e]) * x[b].qs[e];
          // Q8_0: block b's first lane is 4 (b mod 8); planar: 2 (b mod 16). Same order either way
          // once the butterfly adds the lanes.
          const int lane = planar && blocks == 72 ? 2 * (b % 16) : 4 * (b % 8);
          // The integer sum is at most 32 x 127 x 127 = 516128, well below 2^24, so its conversion
          // to float is exact. Rounding enters only through the scale product and the fused add.
          lanes[lane] = std::fma(h2f(dw) * h2f(x[b].d), static_cast<float>(s), lanes[lane]);
          *exact += static_cast<double>(h2f(dw)) * h2f(x[b].d) * s;
        }
        return lanes_sum(lanes);
      };
      double e_main, e_fold;
      const float main = dot(q80, 72, &h[72], &e_main), f = dot(fold, 8, yq.data(), &e_fold);
      // The fold joins the main product before the bias; another order could change the last bit
      // that the ASSERT compares.
      const float logit = (main + f) + fold_bias[r];
      // The soft cap leaves small logits almost unchanged and bounds large ones: 3 becomes about
      // 2.99, 30 about 22.8, and nothing exceeds 30 in magnitude.
      ASSERT_EQ(out[r], 30.0f * std::tanh(logit / 30.0f)) << planar << " " << r;
      // Against float64: the float sums of 80 block products (relative 1e-6 of the row's scale).
      EXPECT_NEAR(out[r], 30.0 * std::tanh((e_main + e_fold + fold_bias[r]) / 30.0), 1e-5 * (1.0 + std::fabs(logit)));
    }
    for (void* p : std::vector<void*>{d_rows, d_fold, d_fb, d_h, d_yq, d_out}) cudaFree(p);
  }
}

}  // namespace
}  // namespace trevik::models::inkling2

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

// A head on the card: exact rows, folded rows and bias, both screens, the screen-order bias.
struct PickFixture {
  // The group count is the vocabulary divided by 32, rounded up: 100 rows give 4 groups, or 128
  // positions.
  long long v = 0, groups = 0;
  std::vector<uint8_t> rows, fold;
  std::vector<float> fold_bias;
  // One row of 256 values for each vocabulary entry; a pick copies out the row of the token it
  // chose.
  std::vector<uint16_t> mkv;
  std::vector<Q81> h, yq;
  DsHead head;
  // Device pointers that the destructor frees. Whatever goes through keep() must not be freed by
  // the test as well.
  std::vector<void*> owned;
  float* d_base = nullptr;
  // Host copy of d_base, read by pick_model. run_pick refreshes it, so a test may overwrite the
  // device scores between picks.
  std::vector<float> base;

  // With same_rows, one row, one folded row and one bias value are repeated for the whole
  // vocabulary, so that all logits tie. The arrays use consecutive seeds, so fixtures in one test
  // should have seeds further apart than that.
  PickFixture(long long vocab, bool same_rows, uint32_t seed) : v(vocab), groups((vocab + 31) / 32) {
    rows = q80_head(same_rows ? 1 : v, 72, seed);
    fold = q80_head(same_rows ? 1 : v, 8, seed + 1);
    if (same_rows) {
      // The first row is copied out before the loop, because insert may reallocate the vector and
      // must not be given iterators into itself.
      const std::vector<uint8_t> r = rows, f = fold;
      for (long long i = 1; i < v; ++i) {
        rows.insert(rows.end(), r.begin(), r.end());
        fold.insert(fold.end(), f.begin(), f.end());
      }
    }
    fold_bias = same_rows ? std::vector<float>(v, 0.25f) : gauss(v, seed + 2);
    for (float x : gauss(v * 256, seed + 3)) mkv.push_back(bf16_bits(x));
    h = q81_rows(2, 72, seed + 4);
    yq = q81_rows(1, 8, seed + 5);
    auto* d_rows = keep(upload(rows));
    auto* d_fold = keep(upload(fold));
    auto* d_fb = keep(upload(fold_bias));
    auto* d_screen = keep(upload(std::vector<uint8_t>(dspark_screen_bytes(kHidden, v))));
    auto* d_fscreen = keep(upload(std::vector<uint8_t>(dspark_screen_bytes(kDsparkRank, v))));
    auto* d_sbias = keep(upload(std::vector<float>(groups * 32)));
    // The order matters: the packing reads rows already on the device, and the base scores further
    // down need the finished screen.
    dspark_screen_pack(d_rows, kHidden, v, d_screen, nullptr);
    dspark_screen_pack(d_fold, kDsparkRank, v, d_fscreen, nullptr);
    dspark_screen_order(d_fb, v, d_sbias, nullptr);
    head.rows = d_rows;
    head.fold_rows = d_fold;
    head.fold_bias = d_fb;
    head.screen_bias = d_sbias;
    head.screen = d_screen;
    head.fold_screen = d_fscreen;
    head.n_vocab = v;
    head.softcap = 30.0f;
    Q81* d_h = keep(upload(h));
    d_base = keep(upload(std::vector<float>(2 * groups * 32)));
    // Base scores are made for both activation rows, so the step passed to a pick selects the
    // first or the second block of groups x 32 scores.
    dspark_head_base(head, d_h, 2, d_base, nullptr);
    base = download<float>(d_base, 2 * groups * 32);
  }
  // Returns its argument, so an upload can be registered and assigned in one expression.
  template <typename T>
  T* keep(T* p) {
    owned.push_back(p);
    return p;
  }
  // Frees everything that keep() collected, also after a failed ASSERT. Functions take the fixture
  // by reference, since a copy would free the same pointers a second time.
  ~PickFixture() {
    for (void* p : owned) cudaFree(p);
  }
};

struct PickOut {
  int token = -1;
  float prob = 0.0f;
  std::vector<int> ids;
  std::vector<float> probs;
  std::vector<uint16_t> mkv_out;
};

// Runs one solo pick on fresh buffers; a null meta asks for the greedy choice. The buffers belong
// to the fixture and live until it goes away, so several picks can share one fixture.
PickOut run_pick(PickFixture& f, int step, const DsDrawMeta* meta) {
  void* d_scratch = f.keep(upload(std::vector<uint8_t>(dspark_pick_scratch_bytes(f.v))));
  int* d_cur = f.keep(upload(std::vector<int>(1, -1)));
  int* d_tok = f.keep(upload(std::vector<int>(8, -1)));
  float* d_probs = f.keep(upload(std::vector<float>(8, -1.0f)));
  uint16_t* d_mkv = f.keep(upload(f.mkv));
  uint16_t* d_mo = f.keep(upload(std::vector<uint16_t>(256)));
  Q81* d_h = f.keep(upload(f.h));
  Q81* d_yq = f.keep(upload(f.yq));
  DsDrawMeta* d_meta = meta ? f.keep(upload(std::vector<DsDrawMeta>{*meta})) : nullptr;
  // 77 is neither an end mark (-1) nor a zero probability, so the tests can tell an untouched list
  // from one written as empty.
  int* d_ids = f.keep(upload(std::vector<int>(64, 77)));
  float* d_cp = f.keep(upload(std::vector<float>(64, 77.0f)));
  // Read before the pick, so the host copy holds the scores the kernel was given.
  f.base = download<float>(f.d_base, 2 * f.groups * 32);
  dspark_head_pick(f.head, d_h, d_yq, f.d_base, step, d_scratch, d_cur, d_tok, d_probs, d_mkv, d_mo, nullptr, nullptr,
                   d_meta, d_ids, d_cp);
  PickOut out;
  out.token = download<int>(d_cur, 1)[0];
  EXPECT_EQ(download<int>(d_tok, 8)[step], out.token);
  out.prob = download<float>(d_probs, 8)[step];
  out.ids = download<int>(d_ids, 64);
  out.probs = download<float>(d_cp, 64);
  out.mkv_out = download<uint16_t>(d_mo, 256);
  // The copied Markov row must be that of the chosen token, which ties this output to the pick and
  // catches a row offset that is wrong.
  EXPECT_EQ(out.mkv_out, std::vector<uint16_t>(f.mkv.begin() + out.token * 256, f.mkv.begin() + (out.token + 1) * 256));
  return out;
}

// The exact capped logit of vocabulary row r, in the kernel's lane order (as ExactHeadWithTheFold).
float exact_logit(const PickFixture& f, long long r, int step) {
  auto dot = [&](const std::vector<uint8_t>& src, int blocks, const Q81* x) {
    std::vector<float> lanes(32, 0.0f);
    for (int b = 0; b < blocks; ++b) {
      const uint8_t* blk = &src[(r * blocks + b) * 34];
      uint16_t dw;
      std::memcpy(&dw, blk, 2);
      int s = 0;
      for (int e = 0; e < 32; ++e) s += static_cast<int8_t>(blk[2 + e]) * x[b].qs[e];
      lanes[4 * (b % 8)] = std::fma(h2f(dw) * h2f(x[b].d), static_cast<float>(s), lanes[4 * (b % 8)]);
    }
    return lanes_sum(lanes);
  };
  // The step selects the activation row only; the fixture has a single yq row of 8 blocks, used
  // for both steps.
  const float logit = (dot(f.rows, 72, &f.h[step * 72]) + dot(f.fold, 8, f.yq.data())) + f.fold_bias[r];
  return 30.0f * std::tanh(logit / 30.0f);
}

// list, ex and rws run in parallel: entry i is one candidate with its position and approximate
// score, its exact logit and its vocabulary row. best is an index into them, not a token.
struct PickModel {
  std::vector<std::pair<int, float>> list;  // {position, approximate}, in position order
  std::vector<float> ex;
  std::vector<int> rws;
  int best = 0;
  float z = 0.0f;
};

// Call it after run_pick on the same fixture, so that f.base holds that pick's scores. The soft
// cap is fixed at 30 here, so it fits only a head whose softcap is 30.
PickModel pick_model(const PickFixture& f, int step, float margin) {
  // The model of the step and the pick: step scores from the folded screen, group statistics and
  // candidates, the margin gather, exact rescoring, the arg-max and the normaliser in the
  // kernels' order.
  const long long g = f.groups;
  // The folded rows have 8 blocks, so this screen has 4 columns in a group and its scales begin at
  // g x 4 x 512 bytes.
  const std::vector<uint8_t> fs = download<uint8_t>(f.head.fold_screen, dspark_screen_bytes(kDsparkRank, f.v));
  const auto* planes = reinterpret_cast<const uint32_t*>(fs.data());
  const auto* scales = reinterpret_cast<const uint16_t*>(fs.data() + g * 4 * 512);
  // Padding positions keep minus infinity, so they neither win a group nor add to its sum.
  std::vector<float> x(g * 32, -INFINITY);
  for (long long j = 0; j < g; ++j)
    for (int lane = 0; lane < 32; ++lane) {
      const long long row = lane * g + j;
      if (row >= f.v) continue;
      float acc = 0.0f;
      for (int b = 0; b < 8; ++b) {
        int dot = 0, sum = 0;
        for (int e = 0; e < 32; ++e) {
          const uint32_t word = planes[((j * 4 + b / 2) * 32 + lane) * 4 + 2 * (b % 2) + e / 16];
          dot += static_cast<int>((word >> (8 * (e % 16 % 4) + 2 * (e % 16 / 4))) & 3u) * f.yq[b].qs[e];
          sum += f.yq[b].qs[e];
        }
        const float d = h2f(f.yq[b].d), sc = h2f(scales[(j * 4 + b / 2) * 64 + lane * 2 + b % 2]);
        acc = std::fma(sc, d * static_cast<float>(dot) - 1.5f * (d * static_cast<float>(sum)), acc);
      }
      // The folded part is added to the base score first and the bias last, in the order the
      // kernel rounds.
      const float v = f.fold_bias[row] + (f.base[step * g * 32 + j * 32 + lane] + acc);
      x[j * 32 + lane] = 30.0f * std::tanh(v / 30.0f);
    }
  std::vector<float> gm(g), gs(g);
  std::vector<std::vector<std::pair<float, int>>> gc(g);
  for (long long j = 0; j < g; ++j) {
    gm[j] = -INFINITY;
    for (int l = 0; l < 32; ++l) gm[j] = std::fmax(gm[j], x[j * 32 + l]);
    std::vector<float> e(32);
    // Exponentials are taken relative to the group's maximum, so the largest term is 1 and none
    // overflows. Minus infinity is handled apart because in a group with no finite score the
    // difference would be NaN.
    for (int l = 0; l < 32; ++l) e[l] = x[j * 32 + l] == -INFINITY ? 0.0f : std::exp(x[j * 32 + l] - gm[j]);
    gs[j] = lanes_sum(e);
    std::vector<float> left(x.begin() + j * 32, x.begin() + j * 32 + 32);
    // Each group offers at most its four best lanes, even if more lie within the margin. The
    // strict comparison gives ties to the lowest lane, and a chosen lane is set to minus infinity
    // so the next pass finds another.
    for (int k = 0; k < 4; ++k) {
      int bl = 0;
      for (int l = 1; l < 32; ++l)
        if (left[l] > left[bl]) bl = l;
      gc[j].push_back({left[bl], static_cast<int>(j * 32 + bl)});
      left[bl] = -INFINITY;
    }
  }
  float mx = -INFINITY;
  for (float m : gm) mx = std::fmax(mx, m);
  std::vector<std::pair<int, float>> list;  // {position, approximate}
  // With a maximum of 12 and a margin of 5, scores from 7 up qualify. The minus infinity test is
  // needed when no score is finite: the threshold is then minus infinity too, and every lane would
  // pass.
  for (long long j = 0; j < g; ++j)
    if (gm[j] >= mx - margin)
      for (const auto& c : gc[j])
        if (c.first >= mx - margin && c.first != -INFINITY) list.push_back({c.second, c.first});
  std::sort(list.begin(), list.end());
      std::vector<float> ex(list.size());
  std::vector<int> rws(list.size());
  int best = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // Turns a position back into a row: with 4 groups, position 37 is group 1, lane 5, and so row
    // 5 x 4 + 1 = 21.
    rws[i] = static_cast<int>((list[i].first % 32) * g + list[i].first / 32);
    ex[i] = exact_logit(f, rws[i], step);
    // Equal exact logits go to the lowest row, whatever the order of positions; without this rule
    // the token would depend on the list order.
    if (ex[i] > ex[best] || (ex[i] == ex[best] && rws[i] < rws[best])) best = static_cast<int>(i);
  }
  PickModel m;
  if (list.empty()) return m;
  const float e_best = ex[best];
  // The normaliser covers the whole vocabulary at approximate scores, then swaps each candidate's
  // approximate term for its exact one. A winner with approximate 10 and exact 11 adds 1 - exp(-1)
  // = 0.632. Group t and candidate t share entry t only to fix the order of addition.
  std::vector<float> parts(512, 0.0f);
  for (int t = 0; t < 512; ++t) {
    if (t < g && gs[t] > 0.0f) parts[t] += gs[t] * std::exp(gm[t] - e_best);
    if (t < static_cast<int>(list.size())) parts[t] += std::exp(ex[t] - e_best) - std::exp(list[t].second - e_best);
  }
  float z = 0.0f;
  for (int w = 0; w < 16; ++w) z += lanes_sum(std::vector<float>(parts.begin() + 32 * w, parts.begin() + 32 * w + 32));
  m.list = list;
  m.ex = ex;
  m.rws = rws;
  m.best = best;
  // The winner alone counts as 1 in exact terms, but the approximate terms may leave the sum
  // slightly lower. The floor keeps the probability 1 / z from exceeding 1.
  m.z = std::fmax(z, 1.0f);
  return m;
}

TEST(DsparkHead, GreedyPickFollowsTheModel) {
  PickFixture f(100, false, 30);  // G 4; rows lane x 4 + j >= 100 are padding
  const PickOut out = run_pick(f, 1, nullptr);
  EXPECT_EQ(out.ids, std::vector<int>(64, 77));  // greedy: no candidate lists written
  // A greedy pick has no meta to carry a margin, so the model uses 5. The draw test uses the same
  // value when its margin is 0.
  const PickModel m = pick_model(f, 1, 5.0f);
  ASSERT_FALSE(m.list.empty());
  // The model does not cut its list at 64 entries, so the comparison holds only while the list
  // fits.
  ASSERT_LE(m.list.size(), 64u);
  EXPECT_EQ(out.token, m.rws[m.best]);
  EXPECT_EQ(out.prob, 1.0f / m.z);
  EXPECT_GT(m.list.size(), 1u);  // the margin let more than the winner through
}

TEST(DsparkHead, DrawFollowsTheModel) {
  PickFixture f(100, false, 60);
  struct Case {
    float temperature, top_p, min_p, margin;
    int top_k, min_keep;
    uint64_t seed;
  };
  // The cases vary the limits: top-p alone, then top-k with top-p, min-p and a min_keep of 3, then
  // min-p with top-p off. The second has margin 0 and so falls back to 5.
  for (const Case c : {Case{0.9f, 0.8f, 0.0f, 8.0f, 0, 1, 7}, Case{1.3f, 0.5f, 0.05f, 0.0f, 6, 3, 8},
                       Case{0.6f, 1.0f, 0.2f, 10.0f, 0, 1, 9}}) {
    DsDrawMeta meta;
    meta.temperature = c.temperature;
    meta.top_p = c.top_p;
    meta.min_p = c.min_p;
    meta.margin = c.margin;
    meta.top_k = c.top_k;
    meta.min_keep = c.min_keep;
    meta.position = 20;
    meta.seed = c.seed;
    const PickOut out = run_pick(f, 1, &meta);
    const PickModel m = pick_model(f, 1, c.margin > 0.0f ? c.margin : 5.0f);
    // Four groups with four candidates each give at most 16, so the limit of 64 plays no part
    // here.
    const int n = static_cast<int>(m.list.size());
    ASSERT_GT(n, 1);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return m.ex[a] > m.ex[b] || (m.ex[a] == m.ex[b] && m.rws[a] < m.rws[b]);
    });
    const double x0 = m.ex[order[0]];
    // From here k counts how many of the sorted candidates survive; each rule shortens it in turn.
    // A top_k below 1 sets no limit.
    int k = c.top_k < 1 ? n : std::min(c.top_k, n);
    const int k_b = k;
    if (c.top_p < 1.0f && k >= 2) {
      double w = 0.0;
      for (int i = 0; i < k; ++i) w += std::exp(static_cast<double>(m.ex[order[i]]) - x0);
      // When top-k removes nothing, the share is measured against the full normaliser, so mass
      // outside the candidate list counts and more candidates may be needed. When top-k does cut,
      // only the survivors count. Temperature is not applied at this stage.
      const double ref = (c.top_k < 1 || c.top_k > n) ? std::max(static_cast<double>(m.z), w) : w;
      double run = 0.0;
      for (int i = 0; i < k; ++i) {
        run += std::exp(static_cast<double>(m.ex[order[i]]) - x0);
        // The candidate that reaches the threshold is kept. For shares 0.5, 0.2, 0.2, 0.1 and
        // top_p 0.8 the running sum is 0.5, 0.7, 0.9, so three stay.
        if (run >= static_cast<double>(c.top_p) * ref) {
          k = i + 1;
          break;
        }
      }
      // min_keep can undo part of the top-p cut, but never brings back candidates that top-k
      // removed.
      if (k < std::max(c.min_keep, 1)) k = std::min(std::max(c.min_keep, 1), k_b);
    }
    // A min_p of 0.2 keeps logits no more than 1.61 below the best. The loop starts at 1, so the
    // best always stays; as this rule runs after min_keep, it can leave fewer than that.
    if (c.min_p > 0.0f && k >= 2)
      for (int i = 1; i < k; ++i)
        if (static_cast<double>(m.ex[order[i]]) < x0 + std::log(static_cast<double>(c.min_p))) {
          k = i;
          break;
        }
    const double it = 1.0 / static_cast<double>(c.temperature);
    std::vector<double> w(k);
    double sum = 0.0;
    // The temperature enters here, after the cuts. Subtracting the best logit makes the first
    // weight 1 and avoids overflow at low temperatures.
    for (int i = 0; i < k; ++i) sum += (w[i] = std::exp(it * m.ex[order[i]] - it * x0));
    // The counter: position 20 + step 1 + 1.
    const double u = static_cast<double>(dspark_draw_hash(20 + 1 + 1, c.seed) >> 8) / 16777216.0;
    // The top 24 bits of the hash give u in [0, 1), and the first candidate whose running share
    // exceeds u is drawn. With shares 0.6 and 0.4, u = 0.6 takes the second. If rounding keeps the
    // sum at or below u, the last candidate stands.
    double run = 0.0;
    int drawn = k - 1;
    for (int i = 0; i < k; ++i) {
      run += w[i] / sum;
      if (run > u) {
        drawn = i;
        break;
      }
    }
    // All 64 entries are written: survivors in sorted order, then -1 with probability 0.
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(out.ids[i], i < k ? m.rws[order[i]] : -1) << i;
      EXPECT_EQ(out.probs[i], i < k ? static_cast<float>(w[i] / sum) : 0.0f) << i;
    }
    EXPECT_EQ(out.token, m.rws[order[drawn]]);
    EXPECT_EQ(out.prob, 1.0f / m.z);  // the greedy step's probability stays
  }
}

TEST(DsparkHead, MoreThanSixtyFourCandidatesKeepTheBestKeys) {
  // 640 equal rows: all 20 groups tie, four candidates each (lanes 0..3): 80 qualify, the 64 of
  // lowest position (groups 0..15) are kept; all exact logits tie, so the draw lists rows in order.
  PickFixture f(640, true, 40);
  DsDrawMeta meta;
  meta.temperature = 1.0f;
  meta.position = 9;
  meta.seed = 12345;
  const PickOut out = run_pick(f, 0, &meta);
  std::vector<int> want;
  for (int lane = 0; lane < 4; ++lane)
    for (int j = 0; j < 16; ++j) want.push_back(lane * 20 + j);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out.ids, want);
  for (float p : out.probs) EXPECT_FLOAT_EQ(p, 1.0f / 64.0f);  // equal logits: equal shares
  // The counter is position 9 + step 0 + 1 = 10. With 64 equal shares the draw is simply floor(u x
  // 64): u = 0.5 gives entry 32, which is row 40.
  const double u = static_cast<double>(dspark_draw_hash(10, 12345) >> 8) / 16777216.0;
  EXPECT_EQ(out.token, want[std::min(63, static_cast<int>(std::floor(u * 64.0)))]);
}

TEST(DsparkHead, DrawRulesAndNoCandidates) {
  PickFixture f(100, false, 50);
  DsDrawMeta meta;
  meta.temperature = 0.7f;
  meta.top_k = 1;
  meta.position = 3;
  meta.seed = 99;
  // The drawn and the greedy pick run on the same fixture and step, so the token and its reported
  // probability can be compared directly.
  const PickOut one = run_pick(f, 1, &meta);
  const PickOut greedy = run_pick(f, 1, nullptr);
  EXPECT_EQ(one.token, greedy.token);  // top_k 1: the best candidate with p = 1
  EXPECT_EQ(one.ids[0], greedy.token);
  EXPECT_EQ(one.probs[0], 1.0f);
  EXPECT_EQ(one.ids[1], -1);
  EXPECT_EQ(one.probs[1], 0.0f);
  EXPECT_EQ(one.prob, greedy.prob);

  meta.top_k = 0;
  // The threshold is the best logit + ln(1), the best logit itself, so a single survivor is
  // expected unless two logits tie exactly.
  meta.min_p = 1.0f;  // only candidates equal to the best logit stay
  const PickOut minp = run_pick(f, 1, &meta);
  EXPECT_EQ(minp.token, greedy.token);
  EXPECT_EQ(minp.ids[1], -1);

  // Every score minus infinity (no soft cap, which would bound them at -30): token 0,
  // probability 1, the list {0: 1.0}.
  f.head.softcap = 0.0f;
  // Adding a finite fold score and bias to minus infinity leaves minus infinity, so overwriting
  // the base scores is enough to empty the candidate list.
  std::vector<float> none(2 * f.groups * 32, -INFINITY);
  ASSERT_EQ(cudaMemcpy(f.d_base, none.data(), none.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  const PickOut empty = run_pick(f, 1, &meta);
  EXPECT_EQ(empty.token, 0);
  EXPECT_EQ(empty.prob, 1.0f);
  EXPECT_EQ(empty.ids[0], 0);
  EXPECT_EQ(empty.probs[0], 1.0f);
  EXPECT_EQ(empty.ids[5], -1);
  EXPECT_EQ(empty.probs[5], 0.0f);
}

TEST(DsparkHead, DrawCounterHash) {
  // Known words of the hash: fixed by the rounds; a change of a constant or a round moves them.
  EXPECT_NE(dspark_draw_hash(1, 0), dspark_draw_hash(2, 0));
  EXPECT_NE(dspark_draw_hash(1, 0), dspark_draw_hash(1, 1));
  // Puts the same bit into the upper half of the 64-bit counter; a hash that used only the lower
  // 32 bits would see counter 0 here.
  EXPECT_NE(dspark_draw_hash(1ull << 32, 0), dspark_draw_hash(1, 0));
  // A plain re-statement of the rounds for one input.
  uint32_t a = 10, b = 0, c = 12345, d = 0;
  // Nine full rounds run in the loop. The return value needs only one word of a last step, which
  // the final line forms from b and c without mixing in a round number.
  for (uint32_t r = 0; r < 9; ++r) {
    const uint64_t pa = 0x9E3779B9ull * a, pc = 0xBB67AE85ull * c;
    // All four new words are computed from the old ones before any is replaced; updating a to d in
    // place would feed new values into the same round.
    const uint32_t na = static_cast<uint32_t>(pc >> 32) ^ b ^ r, nb = static_cast<uint32_t>(pc);
    const uint32_t nc = static_cast<uint32_t>(pa >> 32) ^ d ^ 1u, nd = static_cast<uint32_t>(pa);
    a = na;
    b = nb;
    c = nc;
    d = nd;
  }
  EXPECT_EQ(dspark_draw_hash(10, 12345), static_cast<uint32_t>((0xBB67AE85ull * c) >> 32) ^ b);
}

}  // namespace
}  // namespace trevik::models::inkling2

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

TEST(DsparkHead, TensorCoreBaseEqualsTheDirectForm) {
  // V 200: G 7, two blocks of four groups, the second holding three; 3 slots x 5 rows = 15 columns
  // padded to 32. The batched form combines each block's integer product as the direct one does.
  const long long v = 200, groups = 7;
  const int slots = 3, rows = 5, n = slots * rows;
  const std::vector<uint8_t> head_rows = q80_head(v, 72, 70);
  uint8_t* d_rows = upload(head_rows);
  uint8_t* d_screen = upload(std::vector<uint8_t>(dspark_screen_bytes(kHidden, v)));
  dspark_screen_pack(d_rows, kHidden, v, d_screen, nullptr);
  const std::vector<Q81> h = q81_rows(n, 72, 71);
  Q81* d_h = upload(h);
  void* d_cols = upload(std::vector<uint8_t>(dspark_cols_bytes_2304(n)));
  // The -1 fill makes a score that the batched kernel skipped stand out, including the padding,
  // which must be 0.
  float* d_batch = upload(std::vector<float>(n * groups * 32, -1.0f));
  float* d_direct = upload(std::vector<float>(rows * groups * 32));
  DsHead head;
  head.rows = d_rows;
  head.screen = d_screen;
  head.n_vocab = v;
  dspark_head_base_batch(head, d_h, slots, rows, d_cols, d_batch, nullptr);
  const std::vector<float> batch = download<float>(d_batch, n * groups * 32);
  for (int s = 0; s < slots; ++s) {
    // The direct form runs slot by slot, five rows at a time, since it refuses a count such as 8
    // and could not be assumed to take all 15.
    dspark_head_base(head, d_h + s * rows * 72, rows, d_direct, nullptr);
    const std::vector<float> direct = download<float>(d_direct, rows * groups * 32);
    // The batched output is ordered by slot, row, group and lane, so each slot is one block of 5 x
    // 7 x 32 = 1120 scores.
    for (int i = 0; i < rows * groups * 32; ++i)
      ASSERT_EQ(batch[s * rows * groups * 32 + i], direct[i]) << s << " " << i;
  }
  EXPECT_EQ(batch[(n - 1) * groups * 32 + 31], 0.0f);  // row 31 x 7 >= 200: padding
  // Group 6, lane 3 is row 3 x 7 + 6 = 27, a real row in the last group of the shorter block. A
  // nonzero score there shows that the block's end was computed, not just cleared.
  EXPECT_NE(batch[(n - 1) * groups * 32 + 6 * 32 + 3], 0.0f);
  for (void* p : std::vector<void*>{d_rows, d_screen, d_h, d_cols, d_batch, d_direct}) cudaFree(p);
}

}  // namespace
}  // namespace trevik::models::inkling2

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

TEST(DsparkHead, BatchedPickIsEachSlotsSoloPick) {
  // Three slots of two base rows each at step 1: greedy, a draw, a top-p draw. Each slot's token,
  // probability, candidate lists and Markov row equal the solo step's, bit for bit.
  PickFixture f(200, false, 80);
  const int slots = 3, per = 2, step = 1;
  const long long g = f.groups;
  // Each slot has its own yq row as well as its own activations, so mixing up slots changes the
  // scores.
  const std::vector<Q81> hb = q81_rows(slots * per, 72, 81), yq = q81_rows(slots, 8, 82);
  Q81* d_hb = f.keep(upload(hb));
  Q81* d_yq = f.keep(upload(yq));
  float* d_base = f.keep(upload(std::vector<float>(slots * per * g * 32)));
  dspark_head_base(f.head, d_hb, slots * per, d_base, nullptr);
  // Slot 0 keeps the default DsDrawMeta, which makes it the greedy one of the three.
  std::vector<DsDrawMeta> metas(slots);
  metas[1].temperature = 0.8f;
  metas[1].position = 5;
  metas[1].seed = 3;
  metas[2].temperature = 1.1f;
  metas[2].top_p = 0.7f;
  metas[2].margin = 9.0f;
  metas[2].position = 50;
  metas[2].seed = 4;
  DsDrawMeta* d_meta = f.keep(upload(metas));
  // The stride is 24 bytes more than one slot needs, so the slots' regions are not tightly packed
  // and the kernel has to use the stride it is given.
  const uint64_t stride = dspark_pick_scratch_bytes(f.v) + 24;
  void* d_scratch = f.keep(upload(std::vector<uint8_t>(stride * slots)));
  void* d_cols = f.keep(upload(std::vector<uint8_t>(dspark_cols_bytes_256(slots))));
  int* d_cur = f.keep(upload(std::vector<int>(slots, -1)));
  int* d_tok = f.keep(upload(std::vector<int>(slots * 8, -1)));
  float* d_probs = f.keep(upload(std::vector<float>(slots * 8, -1.0f)));
  uint16_t* d_mkv = f.keep(upload(f.mkv));
  uint16_t* d_mo = f.keep(upload(std::vector<uint16_t>(slots * 256)));
  // The lists are indexed by slot and step, 7 steps to a slot: slot 2 at step 1 starts at (2 x 7 +
  // 1) x 64 = 960. The tokens and probabilities use 8 entries to a slot instead.
  int* d_ids = f.keep(upload(std::vector<int>(slots * 7 * 64, 77)));
  float* d_cp = f.keep(upload(std::vector<float>(slots * 7 * 64, 77.0f)));
  dspark_head_pick_batch(f.head, d_hb, d_yq, d_base, step, per, slots, d_cols, d_scratch, stride, d_cur, d_tok, d_probs,
                         d_mkv, d_mo, nullptr, nullptr, d_meta, d_ids, d_cp);
  const std::vector<int> cur = download<int>(d_cur, slots), tok = download<int>(d_tok, slots * 8);
  const std::vector<float> probs = download<float>(d_probs, slots * 8);
  const std::vector<uint16_t> mo = download<uint16_t>(d_mo, slots * 256);
  const std::vector<int> ids = download<int>(d_ids, slots * 7 * 64);
  const std::vector<float> cps = download<float>(d_cp, slots * 7 * 64);

  // One set of solo buffers serves all slots, so each round must download its results before the
  // next pick overwrites them.
  void* s_scratch = f.keep(upload(std::vector<uint8_t>(dspark_pick_scratch_bytes(f.v))));
  int* s_cur = f.keep(upload(std::vector<int>(1)));
  int* s_tok = f.keep(upload(std::vector<int>(8)));
  float* s_probs = f.keep(upload(std::vector<float>(8)));
  uint16_t* s_mo = f.keep(upload(std::vector<uint16_t>(256)));
  int* s_ids = f.keep(upload(std::vector<int>(64)));
  float* s_cp = f.keep(upload(std::vector<float>(64)));
  for (int s = 0; s < slots; ++s) {
    // Every input is moved to slot s, including the base scores by s x 2 x g x 32, so the solo
    // kernel sees what the batched one saw for that slot.
    dspark_head_pick(f.head, d_hb + s * per * 72, d_yq + s * 8, d_base + s * per * g * 32, step, s_scratch, s_cur, s_tok,
                     s_probs, d_mkv, s_mo, nullptr, nullptr, d_meta + s, s_ids, s_cp);
    EXPECT_EQ(cur[s], download<int>(s_cur, 1)[0]) << s;
    EXPECT_EQ(tok[s * 8 + step], cur[s]) << s;
    EXPECT_EQ(probs[s * 8 + step], download<float>(s_probs, 8)[step]) << s;
    EXPECT_EQ(std::vector<uint16_t>(mo.begin() + s * 256, mo.begin() + (s + 1) * 256), download<uint16_t>(s_mo, 256));
    // The greedy slot is left out because its solo and batched list buffers start with different
    // fill values and neither is written.
    if (s > 0) {
      EXPECT_EQ(std::vector<int>(ids.begin() + (s * 7 + step) * 64, ids.begin() + (s * 7 + step + 1) * 64),
                download<int>(s_ids, 64)) << s;
      EXPECT_EQ(std::vector<float>(cps.begin() + (s * 7 + step) * 64, cps.begin() + (s * 7 + step + 1) * 64),
                download<float>(s_cp, 64)) << s;
    }
  }
  EXPECT_EQ(ids[0], 77);  // a greedy slot writes no lists
  EXPECT_EQ(tok[0], -1);  // other steps untouched
  // 65 slots must be refused by an exception; the buffers passed here are sized for three.
  EXPECT_THROW(dspark_head_pick_batch(f.head, d_hb, d_yq, d_base, step, per, 65, d_cols, d_scratch, stride, d_cur,
                                      d_tok, d_probs, d_mkv, d_mo, nullptr),
               std::runtime_error);
}

}  // namespace
}  // namespace trevik::models::inkling2
