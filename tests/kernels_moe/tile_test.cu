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
#include "../support/emulated_cards.h"
#include "kernels/cpu/block_format.h"
#include "kernels/moe/moe.h"
#include "platform/device_caches.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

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

// The decoded gate, up and down matrices of a blob.
struct Decoded {
  std::vector<float> gate, up, down;
};
Decoded decode_blob(const std::vector<uint8_t>& b) {
  return {decode(b.data(), 512 * 2048), decode(b.data() + 589824, 512 * 2048),
          decode(b.data() + 1179648, 2048 * 512)};
}

using Cards = trevik::testing_support::ScopedCards;

// Gate/up with SwiGLU and down over a plan of 12 pairs (one expert not on this GPU). The
// instance follows the pair count the launchers are given (`p_arg`); the plan holds the pairs.
// One- and two-SM cards make every block walk many tiles, so the stage buffers and barriers
// cycle; blobs and activation rows off 16-byte alignment take the thread copies.
TEST(MoeTiles, GateUpAndDownMatchTheReference) {
  struct Case {
    const char* cards;
    int p_arg, blob_offset, act_offset;
  };
  const Case cases[] = {
      {"", 12, 0, 0},            // fp32 rows, four stages; 8-pair down tiles; bulk copies
      {"5090:sm1", 12, 2, 1},    // one SM; unaligned blobs and activation rows
      {"5090:sm1", 300, 0, 0},   // 16-bit rows, two stages
      {"5090:sm2", 1100, 0, 1},  // three stages, 16-pair down tiles; unaligned 16-bit rows
      {"", 1100, 2, 0},
  };
  std::mt19937 g(77);
  const int E = 8, tokens = 4, k = 3, P = tokens * k;
  std::vector<std::vector<uint8_t>> host;
  std::vector<Decoded> dec;
  for (int i = 0; i < 3; ++i) {
    host.push_back(random_blob(g));
    dec.push_back(decode_blob(host.back()));
  }
  std::vector<int32_t> ids = {0, 3, 5, 1, 0, 7, 3, 6, 2, 0, 5, 4};
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(tokens * 2048));
  for (float& v : x) v = d(g);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cards '" << c.cards << "' P " << c.p_arg << " blob offset "
                                    << c.blob_offset << " act offset " << c.act_offset);
    Cards cards(c.cards);
    std::vector<std::unique_ptr<Dev<uint8_t>>> blobs;
    for (const auto& h : host) {
      std::vector<uint8_t> padded(static_cast<size_t>(c.blob_offset), 0);
      padded.insert(padded.end(), h.begin(), h.end());
      blobs.push_back(std::make_unique<Dev<uint8_t>>(padded));
    }
    std::vector<uint64_t> addr(E);
    for (int e = 0; e < E; ++e)
      addr[static_cast<size_t>(e)] =
          reinterpret_cast<uint64_t>(blobs[static_cast<size_t>(e % 3)]->p + c.blob_offset);
    addr[5] = 0;  // not on this GPU
    Dev<int32_t> dids(ids), gs(E + 2), ng(1), pair_of(P, -1), row_of(P, -1);
    Dev<uint64_t> daddr(addr), gw(E);
    tk::moe_plan(dids.p, tokens, k, E, daddr.p, gw.p, gs.p, ng.p, pair_of.p, row_of.p, nullptr);
    const tk::xt::Plan plan{gw.p, gs.p, ng.p, pair_of.p, row_of.p};
    const tk::xt::Shape shape{E, 2048, 512};
    std::vector<float> xs(static_cast<size_t>(c.act_offset), 0.0f);
    xs.insert(xs.end(), x.begin(), x.end());
    Dev<float> dx(xs);
    Dev<uint16_t> x16(static_cast<size_t>(tokens * 2048 + 1)), act(static_cast<size_t>(P * 512 + 1), 0);
    uint16_t* act_p = act.p + c.act_offset;
    tk::moe::gate_up_tile(shape, plan, c.p_arg, dx.p + c.act_offset, tokens, x16.p + c.act_offset, act_p,
                          nullptr);
    Dev<float> out(static_cast<size_t>(P * 2048), -9.0f);
    tk::moe::down_tile(shape, plan, c.p_arg, act_p, out.p, nullptr);
    const auto po = pair_of.get();
    const auto a = act.get();
    const auto o = out.get();
    int planned = 0;
    for (int pos = 0; pos < P; ++pos) {
      const int pair = po[static_cast<size_t>(pos)];
      if (pair < 0) continue;
      ++planned;
      const Decoded& w = dec[static_cast<size_t>(ids[static_cast<size_t>(pair)] % 3)];
      // From 256 pairs the rows go through IEEE halves first.
      std::vector<float> xr(x.begin() + (pair / k) * 2048, x.begin() + (pair / k + 1) * 2048);
      if (c.p_arg >= 256)
        for (float& v : xr) v = __half2float(__float2half_rn(v));
      std::vector<float> h(512);
      for (int j = 0; j < 512; ++j) {
        double gv = 0, uv = 0;
        for (int i = 0; i < 2048; ++i) {
          gv += static_cast<double>(w.gate[static_cast<size_t>(j * 2048 + i)]) * xr[static_cast<size_t>(i)];
          uv += static_cast<double>(w.up[static_cast<size_t>(j * 2048 + i)]) * xr[static_cast<size_t>(i)];
        }
        gv *= 1.5;
        uv *= 0.75;
        const double want = gv / (1 + std::exp(-gv)) * uv;
        const float got =
            __half2float(__ushort_as_half(a[static_cast<size_t>(c.act_offset + pos * 512 + j)]));
        ASSERT_NEAR(want, got, 2e-3 * std::fabs(want) + 0.05) << pos << " " << j;
        h[static_cast<size_t>(j)] = got;
      }
      for (int i = 0; i < 2048; ++i) {
        double dv = 0;
        for (int j = 0; j < 512; ++j)
          dv += static_cast<double>(w.down[static_cast<size_t>(i * 512 + j)]) * h[static_cast<size_t>(j)];
        dv *= 2.0;
        ASSERT_NEAR(dv, o[static_cast<size_t>(pair * 2048 + i)], 1e-3 * std::fabs(dv) + 0.05)
            << pair << " " << i;
      }
    }
    EXPECT_EQ(P - 2, planned);      // the two picks of expert 5 are left out
    EXPECT_EQ(-9.0f, o[2 * 2048]);  // pair 2 (expert 5) has no row
  }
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
