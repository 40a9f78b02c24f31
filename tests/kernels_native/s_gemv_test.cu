#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/native/s_gemv.h"
#include "native_common.h"

using namespace native_test;
namespace nat = trevik::kernels::native;

namespace {

const int kIq4[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// Q8_0 (contract 0) or Q8_K (1) activations of n values and their dequantised values.
std::vector<uint8_t> q8_acts(int64_t n, bool q8k, std::vector<double>& xv, std::mt19937& g) {
  const int bs = q8k ? 256 : 32, bb = q8k ? 292 : 34;
  std::vector<uint8_t> b(static_cast<size_t>(n / bs) * bb, 0);
  xv.assign(n, 0);
  for (int64_t blk = 0; blk < n / bs; ++blk) {
    uint8_t* p = &b[blk * bb];
    float d = 0.01f + 0.001f * static_cast<float>(g() % 50);
    if (q8k) {
      std::memcpy(p, &d, 4);
    } else {
      const uint16_t h = half_bits(d);
      std::memcpy(p, &h, 2);
      __half hh;
      std::memcpy(&hh, &h, 2);
      d = __half2float(hh);
    }
    for (int i = 0; i < bs; ++i) {
      const int8_t q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
      p[(q8k ? 4 : 2) + i] = static_cast<uint8_t>(q);
      xv[blk * bs + i] = static_cast<double>(d) * q;
    }
  }
  return b;
}

struct SCase {
  int bits, bias, group, table;
  bool offset, q8k;
  int64_t n_in, n_out;
};

TEST(SGemv, SplitFormsMatchTheReference) {
  card("5090:sm170");
  const SCase cases[] = {
      {4, -8, 32, 0, false, false, 1024, 9},  // two blocks, the second with one warp
      {4, 0, 64, 1, true, false, 512, 8},     // IQ4_NL values with offsets
      {8, -128, 16, 0, true, true, 768, 5},   // Q8_K activations
      {8, 0, 128, 1, false, true, 512, 3},    // 8-bit codes: only the low 4 bits pick the value
  };
  for (const auto& sc : cases) {
    std::mt19937 g(sc.bits * 100 + sc.group);
    std::vector<double> xv;
    const auto xb = q8_acts(sc.n_in, sc.q8k, xv, g);
    std::vector<uint8_t> codes(static_cast<size_t>(sc.n_out * sc.n_in * sc.bits / 8));
    for (auto& c : codes) c = static_cast<uint8_t>(g());
    const int64_t groups = sc.n_in / sc.group;
    std::vector<float> scales(sc.n_out * groups), offs(sc.n_out * groups);
    for (auto& s : scales) s = 0.001f * static_cast<float>(1 + g() % 90);
    for (auto& o : offs) o = 0.01f * static_cast<float>(static_cast<int>(g() % 21) - 10);
    Dev<uint8_t> xd(xb), cd(codes);
    Dev<float> sd(scales), od(offs), y(sc.n_out + 1, -5.f);
    nat::SFormInfo info;
    info.code_bits = sc.bits;
    info.bias = sc.bias;
    info.group_elems = sc.group;
    info.value_table = sc.table;
    info.has_offset = sc.offset;
    info.act_contract = sc.q8k ? 1 : 0;
    if (sc.q8k)
      nat::s_gemv_q8k_split(xd.p, cd.p, sd.p, od.p, y.p, sc.n_in, sc.n_out, &info, nullptr);
    else
      nat::s_gemv_q8_0_split(xd.p, cd.p, sd.p, od.p, y.p, sc.n_in, sc.n_out, &info, nullptr);
    const auto out = y.get();
    for (int64_t r = 0; r < sc.n_out; ++r) {
      double s = 0, mag = 0;
      for (int64_t k = 0; k < sc.n_in; ++k) {
        int code =
            sc.bits == 8 ? codes[r * sc.n_in + k] : (codes[(r * sc.n_in + k) / 2] >> (4 * (k & 1))) & 15;
        const int q = sc.table ? kIq4[code & 15] : code + sc.bias;
        const int64_t gi = r * groups + k / sc.group;
        const double w = static_cast<double>(scales[gi]) * q + (sc.offset ? offs[gi] : 0.0);
        s += w * xv[k];
        mag += std::fabs(w * xv[k]);
      }
      EXPECT_NEAR(out[r], s, 1e-5 * mag) << "bits " << sc.bits << " row " << r;
    }
    EXPECT_EQ(out[sc.n_out], -5.f);
  }
}

TEST(SGemv, S2FormMatchesTheReference) {
  card("5090:sm170");
  for (int threads : {8, 32}) {
    std::mt19937 g(threads);
    const int64_t n_in = 256, n_out = 6;
    std::vector<double> xv;
    const auto xb = q8_acts(n_in, false, xv, g);
    std::vector<uint8_t> codes(n_out * n_in / 4);
    for (auto& c : codes) c = static_cast<uint8_t>(g());
    std::vector<float> scales(n_out * n_in / 64);
    for (auto& s : scales) s = 0.01f * static_cast<float>(1 + g() % 9);
    Dev<uint8_t> xd(xb), cd(codes);
    Dev<float> sd(scales), y(n_out);
    nat::s2_gemv_q8(xd.p, cd.p, sd.p, y.p, n_in, n_out, threads, nullptr);
    const auto out = y.get();
    for (int64_t r = 0; r < n_out; ++r) {
      double s = 0, mag = 0;
      for (int64_t k = 0; k < n_in; ++k) {
        const int c = (codes[(r * n_in + k) / 4] >> (2 * (k % 4))) & 3;
        const double w = static_cast<double>(scales[r * n_in / 64 + k / 64]) * (c - 1);
        s += w * xv[k];
        mag += std::fabs(w * xv[k]);
      }
      EXPECT_NEAR(out[r], s, 1e-5 * mag) << threads << " row " << r;
    }
  }
}

TEST(SGemv, Refusals) {
  card("5090:sm170");
  Dev<uint8_t> b(1 << 16);
  const float* f = reinterpret_cast<const float*>(b.p);
  float* y = reinterpret_cast<float*>(b.p);
  nat::SFormInfo info;
  EXPECT_EXIT(nat::s2_gemv_q8(b.p, b.p, f, y, 96, 4, 8, nullptr), ::testing::ExitedWithCode(1),
              "s2_gemv_q8: n_in 96 must be a multiple of 64");
  info.group_elems = 48;
  EXPECT_EXIT(nat::s_gemv_q8_0_split(b.p, b.p, f, f, y, 1024, 4, &info, nullptr),
              ::testing::ExitedWithCode(1), "s_gemv_q8_0_split: group_elems must be a power of two, got 48");
  info.group_elems = 8;
  EXPECT_EXIT(nat::s_gemv_q8_0_split(b.p, b.p, f, f, y, 1024, 4, &info, nullptr),
              ::testing::ExitedWithCode(1), "s_gemv_q8_0_split: group_elems 8 is not a multiple of 16");
  info.group_elems = 8192;
  EXPECT_EXIT(nat::s_gemv_q8k_split(b.p, b.p, f, f, y, 4096, 4, &info, nullptr), ::testing::ExitedWithCode(1),
              "s_gemv_q8k_split: n_in 4096 is not a multiple of group_elems 8192");
  info.group_elems = 64;
  EXPECT_EXIT(nat::s_gemv_q8k_split(b.p, b.p, f, f, y, 4224, 4, &info, nullptr), ::testing::ExitedWithCode(1),
              "s_gemv_q8k_split: n_in 4224 is not a multiple of the Q8_K block 256");
  info.code_bits = 2;
  EXPECT_EXIT(nat::s_gemv_q8_0_split(b.p, b.p, f, f, y, 1024, 4, &info, nullptr),
              ::testing::ExitedWithCode(1), "s_gemv_q8_0_split: code_bits 2 has no Q8_0 contract");
  EXPECT_EXIT(nat::s_gemv_q8k_split(b.p, b.p, f, f, y, 1024, 4, &info, nullptr), ::testing::ExitedWithCode(1),
              "s_gemv_q8k_split: code_bits 2 has no Q8_K contract");
  // Empty shapes return without launching.
  nat::s_gemv_q8_0_split(b.p, b.p, f, f, y, 0, 4, &info, nullptr);
  nat::s2_gemv_q8(b.p, b.p, f, y, 64, 0, 8, nullptr);
}

}  // namespace
