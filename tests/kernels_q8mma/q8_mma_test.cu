// The q8 MMA GEMM: its preference rule, its instance choice and every instance against a float
// reference.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "../kernels_wgemm/wgemm_common.h"
#include "kernels/q8mma/q8_mma.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

using namespace wgemm_test;
using trevik::kernels::q8mma::Q8MmaCall;
using trevik::kernels::q8mma::Q8Seg;

namespace {

TEST(Q8Mma, PreferenceRule) {
  using trevik::kernels::q8mma::q8_mma_preferred;
  EXPECT_TRUE(q8_mma_preferred(0, 4096, 32));
  EXPECT_FALSE(q8_mma_preferred(0, 4096, 33));
  EXPECT_FALSE(q8_mma_preferred(0, 4352, 32));
  EXPECT_TRUE(q8_mma_preferred(0, 4096, 97));
  EXPECT_TRUE(q8_mma_preferred(3, 2048, 40));
  EXPECT_FALSE(q8_mma_preferred(3, 2304, 40));
  EXPECT_TRUE(q8_mma_preferred(3, 2304, 49));
  EXPECT_TRUE(q8_mma_preferred(1, 2304, 49));
  EXPECT_FALSE(q8_mma_preferred(1, 2304, 48));
  EXPECT_TRUE(q8_mma_preferred(2, 4096, 48));
  EXPECT_FALSE(q8_mma_preferred(2, 2304, 88));
  EXPECT_TRUE(q8_mma_preferred(2, 2304, 89));
  EXPECT_TRUE(q8_mma_preferred(3, 1048576, 1));
  EXPECT_FALSE(q8_mma_preferred(3, 1048576 + 256, 100));
  EXPECT_FALSE(q8_mma_preferred(3, 1000, 100));
  EXPECT_FALSE(q8_mma_preferred(3, 1024, 0));
  EXPECT_FALSE(q8_mma_preferred(4, 1024, 100));
}

std::string chosen(int profile, int tokens, int k, std::vector<int> rows) {
  std::vector<Q8Seg> segs(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) segs[i].rows = rows[i];
  const Q8MmaCall call{segs.data(), static_cast<int32_t>(segs.size()), k, tokens, nullptr, nullptr};
  const auto* inst = trevik::kernels::q8mma::q8_mma_instance(call, profile);
  return inst ? inst->name : "none";
}

TEST(Q8Mma, InstanceChoiceExamples) {
  EXPECT_EQ("Schedule<32, 64, 64, 32, 16, 2, 3>", chosen(0, 8, 4096, {1000}));
  EXPECT_EQ("Sliced<8, 8, 5, true>", chosen(0, 8, 4096, {1008}));
  EXPECT_EQ("Schedule<64, 128, 64, 64, 16, 2, 2>", chosen(1, 256, 4096, {1024}));
  EXPECT_EQ("Schedule<32, 128, 64, 32, 16, 2, 2>", chosen(1, 255, 4096, {1024}));
  EXPECT_EQ("Sliced<16, 8, 2, true>", chosen(2, 10, 6144, {1024}));
  EXPECT_EQ("Sliced<16, 16, 1, true>", chosen(2, 10, 4096, {1024}));
  EXPECT_EQ("Sliced<48, 4, 3, true>", chosen(2, 45, 6144, {64, 32}));
  EXPECT_EQ("Schedule<64, 64, 128, 32, 16, 1, 2>", chosen(2, 49, 4096, {64}));
  EXPECT_EQ("none", chosen(7, 10, 4096, {64}));
}

// Runs one call and compares each segment's output with the float reference. The activations
// start `act_offset` BF16 values and the planes `plane_offset` bytes past a 16-byte boundary.
void check_call(int profile, int tokens, int k, const std::vector<int>& rows, std::set<std::string>& seen,
                int act_offset = 0, int plane_offset = 0) {
  std::mt19937 g(static_cast<uint32_t>(profile * 1000 + tokens));
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<uint16_t> act(static_cast<size_t>(tokens) * k);
  for (uint16_t& a : act) a = bf16_rn(d(g));
  std::vector<uint16_t> padded(static_cast<size_t>(act_offset), 0x7fc0);
  padded.insert(padded.end(), act.begin(), act.end());
  Dev<uint16_t> dact(padded);
  std::vector<std::vector<uint8_t>> planes;
  std::vector<std::unique_ptr<Dev<uint8_t>>> dplanes;
  std::vector<std::unique_ptr<Dev<float>>> outs;
  std::vector<Q8Seg> segs;
  for (int r : rows) {
    std::vector<uint8_t> p(static_cast<size_t>(r) * k + static_cast<size_t>(r) * k / 16);
    for (size_t i = 0; i < static_cast<size_t>(r) * k; ++i) p[i] = static_cast<uint8_t>(g() % 255 + 129);
    for (size_t i = static_cast<size_t>(r) * k; i < p.size(); i += 2) {
      const uint16_t h = static_cast<uint16_t>(0x1c00 + g() % 0x800);
      std::memcpy(&p[i], &h, 2);
    }
    planes.push_back(p);
    std::vector<uint8_t> shifted(static_cast<size_t>(plane_offset), 0xff);
    shifted.insert(shifted.end(), p.begin(), p.end());
    dplanes.push_back(std::make_unique<Dev<uint8_t>>(shifted));
    outs.push_back(std::make_unique<Dev<float>>(static_cast<size_t>(tokens) * (r + 2), -7.0f));
    Q8Seg s;
    s.values = reinterpret_cast<const int8_t*>(dplanes.back()->p + plane_offset);
    s.scales = reinterpret_cast<const __half*>(dplanes.back()->p + plane_offset + static_cast<size_t>(r) * k);
    s.rows = r;
    s.out = outs.back()->p;
    s.ld = r + 2;
    segs.push_back(s);
  }
  seen.insert(chosen(profile, tokens, k, rows));
  trevik::kernels::q8mma::q8_mma(profile, segs.data(), static_cast<int>(segs.size()), k,
                                 reinterpret_cast<const trevik::kernels::q8mma::bf16*>(dact.p + act_offset),
                                 tokens, nullptr);
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const std::string name = chosen(profile, tokens, k, rows);
  for (size_t s = 0; s < rows.size(); ++s) {
    const auto got = outs[s]->get();
    const int r = rows[s];
    int bad = 0;
    for (int t = 0; t < tokens && bad < 3; ++t)
      for (int n = 0; n < r + 2 && bad < 3; ++n) {
        const float have = got[static_cast<size_t>(t) * (r + 2) + n];
        if (n >= r) {
          if (have != -7.0f) ++bad, ADD_FAILURE() << name << " wrote past the rows";
          continue;
        }
        double v = 0, mag = 0;
        for (int kk = 0; kk < k; ++kk) {
          uint16_t h;
          std::memcpy(
              &h, &planes[s][static_cast<size_t>(r) * k + 2 * (static_cast<size_t>(n) * (k / 32) + kk / 32)],
              2);
          const double w = half_value(h) * static_cast<int8_t>(planes[s][static_cast<size_t>(n) * k + kk]);
          const double p = w * bf16_value(act[static_cast<size_t>(t) * k + kk]);
          v += p;
          mag += std::fabs(p);
        }
        if (std::fabs(have - v) > 1e-3 * mag + 1e-6)
          ++bad, ADD_FAILURE() << name << " seg " << s << " t " << t << " n " << n << " want " << v << " got "
                               << have;
      }
  }
}

TEST(Q8Mma, EveryInstanceMatchesTheReference) {
  struct Call {
    int profile, tokens, k;
    std::vector<int> rows;
  };
  const std::vector<Call> calls{
      {0, 3, 256, {32, 16}}, {0, 6, 256, {16}},     {0, 12, 256, {16}},        {0, 20, 256, {48}},
      {0, 8, 256, {40, 24}}, {0, 200, 256, {70}},   {0, 300, 256, {64}},       {0, 330, 256, {64}},
      {0, 400, 256, {130}},  {0, 450, 256, {130}},  {1, 20, 256, {16}},        {1, 70, 256, {33}},
      {1, 90, 256, {33}},    {1, 100, 256, {65}},   {1, 250, 256, {33}},       {2, 3, 6144, {16}},
      {2, 6, 6144, {16}},    {2, 3, 256, {16, 32}}, {2, 6, 256, {16}},         {2, 10, 256, {16}},
      {2, 14, 256, {16}},    {2, 20, 256, {16}},    {2, 36, 6144, {16}},       {2, 45, 6144, {16}},
      {2, 36, 512, {16}},    {2, 45, 512, {16}},    {2, 60, 512, {20, 80}},    {3, 16, 256, {16}},
      {3, 28, 256, {32}},    {3, 36, 256, {16}},    {3, 44, 256, {16, 16, 16}}};
  std::set<std::string> seen;
  for (const Call& c : calls) check_call(c.profile, c.tokens, c.k, c.rows, seen);
  EXPECT_EQ(29u, seen.size()) << "every instance of the tables ran";
}

// Planes and activations off a 16-byte boundary are staged with plain copies instead of
// asynchronous ones (which would fault), in both kernel families; K of 24 stages refills the
// tile kernel's ring many times.
TEST(Q8Mma, UnalignedOperandsAndLongK) {
  std::set<std::string> seen;
  check_call(0, 6, 512, {16, 32}, seen, 1, 0);
  check_call(0, 6, 512, {16}, seen, 0, 2);
  check_call(2, 60, 1536, {20, 80}, seen, 3, 6);
  check_call(1, 70, 256, {33}, seen, 0, 4);
  check_call(0, 200, 1536, {70}, seen, 0, 0);
}

#if defined(TREVIK_FLAVOUR_HOST)
// A shared-memory raise holds only on the card it was made on: an instance raised on one card
// is raised again on the second card and on a card of a new configuration before it runs there.
// Each call's instance (two sliced ones: no tile instance takes more) needs more than the 48 KiB
// a kernel has unraised, so a launch without its raise fails and leaves the outputs unwritten.
TEST(Q8Mma, EveryCardRaisesTheInstancesItRuns) {
  struct Call {
    int profile, tokens, k;
    std::vector<int> rows;
  };
  const std::vector<Call> calls{{2, 10, 256, {16}}, {2, 45, 512, {16}}};
  for (const Call& c : calls) {
    std::vector<Q8Seg> segs(c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) segs[i].rows = c.rows[i];
    const Q8MmaCall call{segs.data(), static_cast<int32_t>(segs.size()), c.k, c.tokens, nullptr, nullptr};
    ASSERT_GT(trevik::kernels::q8mma::q8_mma_instance(call, c.profile)->smem, 48 << 10)
        << chosen(c.profile, c.tokens, c.k, c.rows);
  }
  std::set<std::string> seen;
  trevik::hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  for (const int device : {0, 1}) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(device));
    for (const Call& c : calls) {
      SCOPED_TRACE("card " + std::to_string(device));
      check_call(c.profile, c.tokens, c.k, c.rows, seen);
    }
  }
  trevik::hostcuda::configure_cards("5090");
  trevik::platform::reset_device_caches();
  for (const Call& c : calls) {
    SCOPED_TRACE("a card of a new configuration");
    check_call(c.profile, c.tokens, c.k, c.rows, seen);
  }
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

// Both kernel families request their first weights before waiting on the preceding grid and
// read the activations only after it: started while the preceding kernel still has to write
// them, they give the serial run's bits.
TEST(Q8Mma, EarlyStartedLaunchesReadActivationsOnlyAfterTheirWait) {
  std::mt19937 g(91);
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  for (const int tokens : {6, 200}) {  // a sliced and a tile kernel
    const int k = 512, rows = 48;
    std::vector<uint8_t> planes(static_cast<size_t>(rows) * k + static_cast<size_t>(rows) * k / 16);
    for (size_t i = 0; i < static_cast<size_t>(rows) * k; ++i)
      planes[i] = static_cast<uint8_t>(g() % 255 + 129);
    for (size_t i = static_cast<size_t>(rows) * k; i < planes.size(); i += 2) {
      const uint16_t h = static_cast<uint16_t>(0x1c00 + g() % 0x800);
      std::memcpy(&planes[i], &h, 2);
    }
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<uint16_t> act(static_cast<size_t>(tokens) * k);
    for (uint16_t& a : act) a = bf16_rn(d(g));
    Dev<uint8_t> dplanes(planes);
    Dev<uint16_t> src(act), dact(act.size(), 0);
    Dev<float> out(static_cast<size_t>(tokens) * rows, 0.0f);
    Q8Seg seg;
    seg.values = reinterpret_cast<const int8_t*>(dplanes.p);
    seg.scales = reinterpret_cast<const __half*>(dplanes.p + static_cast<size_t>(rows) * k);
    seg.rows = rows;
    seg.out = out.p;
    seg.ld = rows;
    const auto [serial, early] = serial_and_early(
        src.p, dact.p, act.size() * 2, s,
        [&] {
          trevik::kernels::q8mma::q8_mma(
              0, &seg, 1, k, reinterpret_cast<const trevik::kernels::q8mma::bf16*>(dact.p), tokens, s);
        },
        [&] { return out.get(); });
    for (size_t i = 0; i < serial.size(); ++i)
      ASSERT_EQ(serial[i], early[i]) << tokens << " tokens, at " << i;
  }
  cudaStreamDestroy(s);
}
#endif

TEST(Q8Mma, RefusesCountsAndWidths) {
  std::vector<Q8Seg> segs(11);
  EXPECT_EXIT(trevik::kernels::q8mma::q8_mma(0, segs.data(), 11, 256, nullptr, 4, nullptr),
              ::testing::ExitedWithCode(1), "q8_mma: 11 matrices \\(1 to 10\\)");
  EXPECT_EXIT(trevik::kernels::q8mma::q8_mma(0, segs.data(), 0, 256, nullptr, 4, nullptr),
              ::testing::ExitedWithCode(1), "q8_mma: 0 matrices");
  EXPECT_EXIT(trevik::kernels::q8mma::q8_mma(0, segs.data(), 1, 300, nullptr, 4, nullptr),
              ::testing::ExitedWithCode(1), "q8_mma: K 300 is not a multiple of 256");
  trevik::kernels::q8mma::q8_mma(9, segs.data(), 1, 256, nullptr, 4, nullptr);  // unknown profile: nothing
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

}  // namespace
