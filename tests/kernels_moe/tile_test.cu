// The NVFP4 expert tiles over a plan from moe_plan, against a float reference of the decoded
// weights; the instance choice, grid bound and geometry refusal.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "kernels/moe/moe.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int64_t kBlob = 1769488;

std::vector<uint8_t> random_blob(std::mt19937& g) {
  std::vector<uint8_t> b(static_cast<size_t>(kBlob));
  for (size_t off = 0; off + 36 <= static_cast<size_t>(kBlob - 16); off += 36) {
    for (int s = 0; s < 4; ++s) b[off + static_cast<size_t>(s)] = static_cast<uint8_t>(0x28 + g() % 16);
    for (int i = 4; i < 36; ++i) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(g());
  }
  const float scales[4] = {1.5f, 0.75f, 2.0f, 0.0f};
  std::memcpy(b.data() + kBlob - 16, scales, 16);
  return b;
}

std::vector<float> decode(const uint8_t* p, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  tk::cpu::block_format(40)->to_float(p, v.data(), n);
  return v;
}

TEST(MoeTiles, GateUpAndDownMatchTheReference) {
  std::mt19937 g(77);
  const int E = 8, tokens = 4, k = 3, P = tokens * k;
  std::vector<std::unique_ptr<Dev<uint8_t>>> blobs;
  std::vector<std::vector<uint8_t>> host;
  for (int i = 0; i < 3; ++i) {
    host.push_back(random_blob(g));
    blobs.push_back(std::make_unique<Dev<uint8_t>>(host.back()));
  }
  std::vector<uint64_t> addr(E);
  for (int e = 0; e < E; ++e)
    addr[static_cast<size_t>(e)] = reinterpret_cast<uint64_t>(blobs[static_cast<size_t>(e % 3)]->p);
  addr[5] = 0;  // not on this GPU
  std::vector<int32_t> ids = {0, 3, 5, 1, 0, 7, 3, 6, 2, 0, 5, 4};
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(tokens * 2048));
  for (float& v : x) v = d(g);
  Dev<int32_t> dids(ids), gs(E + 2), ng(1), pair_of(P, -1), row_of(P, -1);
  Dev<uint64_t> daddr(addr), gw(E);
  tk::moe_plan(dids.p, tokens, k, E, daddr.p, gw.p, gs.p, ng.p, pair_of.p, row_of.p, nullptr);
  const tk::xt::Plan plan{gw.p, gs.p, ng.p, pair_of.p, row_of.p};
  const tk::xt::Shape shape{E, 2048, 512};
  Dev<float> dx(x);
  Dev<uint16_t> x16(static_cast<size_t>(tokens * 2048)), act(static_cast<size_t>(P * 512), 0);
  tk::moe::gate_up_tile(shape, plan, P, dx.p, tokens, x16.p, act.p, nullptr);
  Dev<float> out(static_cast<size_t>(P * 2048), -9.0f);
  tk::moe::down_tile(shape, plan, P, act.p, out.p, nullptr);
  const auto po = pair_of.get();
  const auto a = act.get();
  const auto o = out.get();
  int planned = 0;
  for (int pos = 0; pos < P; ++pos) {
    const int pair = po[static_cast<size_t>(pos)];
    if (pair < 0) continue;
    ++planned;
    const auto& blob = host[static_cast<size_t>(ids[static_cast<size_t>(pair)] % 3)];
    const float* xr = x.data() + (pair / k) * 2048;
    std::vector<float> h(512);
    for (int j = 0; j < 512; ++j) {
      const auto gr = decode(blob.data() + j * 1152, 2048);
      const auto ur = decode(blob.data() + 589824 + j * 1152, 2048);
      double gv = 0, uv = 0;
      for (int i = 0; i < 2048; ++i) {
        gv += static_cast<double>(gr[static_cast<size_t>(i)]) * xr[i];
        uv += static_cast<double>(ur[static_cast<size_t>(i)]) * xr[i];
      }
      gv *= 1.5;
      uv *= 0.75;
      const double want = gv / (1 + std::exp(-gv)) * uv;
      const float got = __half2float(__ushort_as_half(a[static_cast<size_t>(pos * 512 + j)]));
      ASSERT_NEAR(want, got, 2e-3 * std::fabs(want) + 0.05) << pos << " " << j;
      h[static_cast<size_t>(j)] = got;
    }
    for (int i = 0; i < 2048; i += 97) {
      const auto dr = decode(blob.data() + 1179648 + i * 288, 512);
      double dv = 0;
      for (int j = 0; j < 512; ++j)
        dv += static_cast<double>(dr[static_cast<size_t>(j)]) * h[static_cast<size_t>(j)];
      dv *= 2.0;
      EXPECT_NEAR(dv, o[static_cast<size_t>(pair * 2048 + i)], 1e-3 * std::fabs(dv) + 0.05)
          << pair << " " << i;
    }
  }
  EXPECT_EQ(P - 2, planned);      // the two picks of expert 5 are left out
  EXPECT_EQ(-9.0f, o[2 * 2048]);  // pair 2 (expert 5) has no row
}

TEST(MoeTiles, InstancesGridsAndRefusals) {
  namespace xt = tk::xt;
  EXPECT_TRUE(xt::gate_up_instance(255).fp32_input);
  EXPECT_EQ(70208, xt::gate_up_instance(256).smem);
  EXPECT_EQ(70208, xt::gate_up_instance(1024).smem);
  EXPECT_EQ(80736, xt::gate_up_instance(1025).smem);
  EXPECT_EQ(26944, xt::down_instance(1023).smem);
  EXPECT_EQ(53824, xt::down_instance(1024).smem);
  EXPECT_EQ(208, xt::tile_count(xt::gate_up_instance(40), 40, 8));  // (8 + 5) x 16
  const xt::Plan plan{};
  xt::Shape s{257, 2048, 512};
  EXPECT_DEATH(tk::moe::gate_up_tile(s, plan, 10, nullptr, 1, nullptr, nullptr, nullptr),
               "moe gate_up_tile: hidden 2048, width 512, 257 experts, 10 pairs \\(built for 2048 x 512, 256 "
               "experts\\)");
  s = {8, 2048, 512};
  EXPECT_DEATH(tk::moe::down_tile(s, plan, 4097, nullptr, nullptr, nullptr), "moe down_tile: .* 4097 pairs");
  tk::moe::gate_up_tile(s, plan, 0, nullptr, 0, nullptr, nullptr, nullptr);  // nothing
}

}  // namespace
