// The fused experts of IQ block formats against a double model over the CPU block decoders'
// dequantised weights.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/block_format.h"
#include "prefill/fused/fused.h"
#include "widths.h"

namespace {

namespace fu = trevik::prefill::fused;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;


int64_t row_bytes(int type, int64_t n) { return static_cast<int64_t>(cpu::block_row_bytes(static_cast<cpu::ggml_type>(type), n)); }

// Rows of random blocks of a type, each with a small positive half scale in its first two bytes.
std::vector<uint8_t> random_rows(int type, int64_t rows, int64_t n, std::mt19937& g) {
  const int64_t bb = static_cast<int64_t>(cpu::block_bytes(static_cast<cpu::ggml_type>(type)));
  std::vector<uint8_t> out(static_cast<size_t>(rows * row_bytes(type, n)));
  for (auto& b : out) b = static_cast<uint8_t>(g());
  for (size_t at = 0; at < out.size(); at += static_cast<size_t>(bb)) {
    const uint16_t d = __half_as_ushort(__float2half_rn(static_cast<float>(1 + g() % 16) / 4096.0f));
    out[at] = static_cast<uint8_t>(d), out[at + 1] = static_cast<uint8_t>(d >> 8);
  }
  return out;
}

std::vector<float> dequant(int type, const uint8_t* rows, int64_t count, int64_t n) {
  std::vector<float> out(static_cast<size_t>(count * n));
  cpu::block_format(static_cast<cpu::ggml_type>(type))->to_float(rows, out.data(), count * n);
  return out;
}

struct Expert {
  std::vector<uint8_t> blob;
  std::vector<float> gate, up, down;  // dequantised
};

Expert make_expert(const fu::NativeGeom& geom, std::mt19937& g) {
  const int up_type = geom.up_type < 0 ? geom.gate_type : geom.up_type;
  const auto gate = random_rows(geom.gate_type, kF, kH, g);
  const auto up = random_rows(up_type, kF, kH, g);
  const auto down = random_rows(geom.down_type, kH, kF, g);
  Expert e;
  e.blob = gate;
  e.blob.insert(e.blob.end(), up.begin(), up.end());
  e.blob.insert(e.blob.end(), down.begin(), down.end());
  e.gate = dequant(geom.gate_type, gate.data(), kF, kH);
  e.up = dequant(up_type, up.data(), kF, kH);
  e.down = dequant(geom.down_type, down.data(), kH, kF);
  return e;
}

fu::NativeGeom geometry(int gate, int up, int down) {
  fu::NativeGeom g;
  g.gate_type = gate, g.up_type = up, g.down_type = down;
  g.gate_row_bytes = row_bytes(gate, kH);
  g.up_row_bytes = up < 0 ? 0 : row_bytes(up, kH);
  g.up_offset = kF * g.gate_row_bytes;
  g.down_row_bytes = row_bytes(down, kF);
  g.down_offset = g.up_offset + kF * row_bytes(up < 0 ? gate : up, kH);
  return g;
}

std::vector<double> expert_model(const Expert& e, const float* x) {
  std::vector<double> h(kF), out(kH);
  for (int64_t u = 0; u < kF; ++u) {
    double g = 0, v = 0;
    for (int64_t c = 0; c < kH; ++c) {
      g += double(e.gate[static_cast<size_t>(u * kH + c)]) * x[c];
      v += double(e.up[static_cast<size_t>(u * kH + c)]) * x[c];
    }
    h[static_cast<size_t>(u)] = v * g / (1 + std::exp(-g));
  }
  for (int64_t r = 0; r < kH; ++r) {
    double acc = 0;
    for (int64_t u = 0; u < kF; ++u) acc += double(e.down[static_cast<size_t>(r * kF + u)]) * h[static_cast<size_t>(u)];
    out[static_cast<size_t>(r)] = acc;
  }
  return out;
}

TEST(FusedNative, QuantizerWritesCodesInOrder) {
  std::vector<float> x(2 * kH);
  std::mt19937 g(3);
  for (auto& v : x) v = static_cast<float>(static_cast<int>(g() % 2001) - 1000) / 300.0f;
  std::fill(x.begin(), x.begin() + 32, 0.0f);
  Dev<float> dx(x);
  Dev<uint8_t> out(static_cast<size_t>(fu::act_bytes(2, kH)), 0xEE);
  fu::quantize_act_native(dx.p, 2, kH, out.p, nullptr);
  const auto got = out.get();
  for (int64_t b = 0; b < 2 * kH / 64; ++b) {
    float d[4];
    std::memcpy(d, &got[static_cast<size_t>(80 * b + 64)], 16);
    for (int half = 0; half < 2; ++half) {
      float amax = 0;
      for (int l = 0; l < 32; ++l) amax = std::fmax(amax, std::fabs(x[static_cast<size_t>(64 * b + 32 * half + l)]));
      ASSERT_EQ(d[half], amax / 127.0f);
      for (int l = 0; l < 32; ++l) {
        const float v = x[static_cast<size_t>(64 * b + 32 * half + l)];
        ASSERT_EQ(static_cast<int8_t>(got[static_cast<size_t>(80 * b + 32 * half + l)]),
                  amax > 0 ? static_cast<int>(std::nearbyint(v * (127.0f / amax))) : 0);
      }
    }
    EXPECT_EQ(d[2], 0.0f);
    EXPECT_EQ(d[3], 0.0f);
  }
}

TEST(FusedNative, SlicesFollowThePicksPerExpert) {
  const struct {
    int64_t n;
    int32_t e;
    int slices;
  } cases[] = {{8000, 100, 2}, {5600, 100, 4}, {11300, 100, 4}, {11200, 100, 2}, {10, 0, 4}};
  for (const auto& c : cases) EXPECT_EQ(fu::native_slices(c.n, c.e), c.slices) << c.n << " " << c.e;
}

// A call of experts_native for these types ends the process with the refusal.
void expect_not_covered(int gate, int up, int down) {
  fu::Batch batch;
  batch.first = 0, batch.end = 1;
  const std::string types = std::to_string(gate) + " / " + std::to_string(up) + " / " + std::to_string(down);
  EXPECT_EXIT(
      fu::experts_native(batch, geometry(gate, up, down), 1, 4, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr),
      testing::ExitedWithCode(1),
      "^trevik: error: prefill fused experts \\(native\\): types " + types + " are not covered here\n$");
}

TEST(FusedNative, ServesItsTypePairsOnly) {
  EXPECT_TRUE(fu::supports(16, 20, 16));
  EXPECT_TRUE(fu::supports(23, 42, -1));
  EXPECT_TRUE(fu::supports(22, 42, 16));
  EXPECT_FALSE(fu::supports(16, 20, 22));
  EXPECT_FALSE(fu::supports(16, 8, 16));
  EXPECT_FALSE(fu::supports(12, 20, 12));
  expect_not_covered(16, 22, 20);
}

// Runs one layer of `tokens` rows with k picks over E experts (only experts of the batch are
// computed), checks the computed picks (every one, or every check_every-th and the last three)
// against the double model and returns the output rows in pick order.
struct Claims {
  int32_t tiles = 0;         // the grouping's 64-slot tiles
  int32_t counters[2] = {};  // the v2 claim counters after the call
};
std::vector<float> run_layer(const fu::NativeGeom& geom, int32_t experts, const std::vector<int32_t>& ids,
                             int32_t k, int batch_end, uint32_t seed, Claims* claims = nullptr,
                             int check_every = 1) {
  std::mt19937 g(seed);
  std::vector<Expert> ex;
  for (int e = 0; e < batch_end; ++e) ex.push_back(make_expert(geom, g));
  const int64_t n = static_cast<int64_t>(ids.size()), tokens = n / k;
  std::vector<float> x(static_cast<size_t>(tokens * kH));
  for (auto& v : x) v = static_cast<float>(static_cast<int>(g() % 2001) - 1000) / 1000.0f;
  Dev<float> dx(x);
  Dev<uint8_t> act(static_cast<size_t>(fu::act_bytes(tokens, kH))), ws(static_cast<size_t>(fu::group_bytes(n, experts)));
  Dev<int32_t> dids(ids), p2s(static_cast<size_t>(n)), s2r(static_cast<size_t>(n));
  Dev<uint8_t> hidden(static_cast<size_t>(n * 800));
  Dev<float> out(static_cast<size_t>(n * kH));
  std::vector<Dev<uint8_t>*> blobs;
  fu::Batch batch;
  batch.first = 0, batch.end = batch_end;
  for (int e = 0; e < batch_end; ++e) {
    blobs.push_back(new Dev<uint8_t>(ex[static_cast<size_t>(e)].blob));
    batch.blob[e] = blobs.back()->p;
  }
  fu::quantize_act_native(dx.p, tokens, kH, act.p, nullptr);
  fu::group(dids.p, n, k, experts, ws.p, p2s.p, s2r.p, nullptr);
  fu::experts_native(batch, geom, experts, n, ws.p, act.p, s2r.p, hidden.p, out.p, nullptr);
  const auto slots = p2s.get();
  const auto got = out.get();
  if (claims) {
    const auto w = ws.get();
    const int64_t at = (16 * int64_t{experts} + 16 + 8 * ((n + 63) / 64 + experts) + 15) / 16 * 16;
    std::memcpy(&claims->tiles, &w[static_cast<size_t>(4 * (4 * experts + 1))], 4);
    std::memcpy(claims->counters, &w[static_cast<size_t>(at)], 8);
  }
  std::vector<float> by_pick;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t e = ids[static_cast<size_t>(i)];
    if (e >= batch_end) continue;
    by_pick.insert(by_pick.end(), got.begin() + slots[static_cast<size_t>(i)] * kH,
                   got.begin() + (slots[static_cast<size_t>(i)] + 1) * kH);
    if (i % check_every != 0 && i < n - 3) continue;  // the double model only for some picks
    const auto want = expert_model(ex[static_cast<size_t>(e)], &x[static_cast<size_t>((i / k) * kH)]);
    double top = 0;
    for (double v : want) top = std::fmax(top, std::fabs(v));
    const int64_t s = slots[static_cast<size_t>(i)];
    for (int64_t c = 0; c < kH; ++c)
      if (!(std::fabs(got[static_cast<size_t>(s * kH + c)] - want[static_cast<size_t>(c)]) <= 3e-2 * top)) {
        ADD_FAILURE() << "types " << geom.gate_type << "/" << geom.up_type << "/" << geom.down_type << " pick " << i
                      << " column " << c << ": " << got[static_cast<size_t>(s * kH + c)] << " against "
                      << want[static_cast<size_t>(c)];
        break;
      }
  }
  for (auto* b : blobs) delete b;
  return by_pick;
}

TEST(FusedNative, EveryServedTypePairMatchesTheDoubleModel) {
  const int cases[][3] = {{16, 16, 20}, {17, 17, 42}, {18, 18, 20}, {21, 21, 42},
                          {22, 22, 20}, {23, 23, 42}, {22, 16, 42}, {18, -1, 42}};
  const std::vector<int32_t> ids = {0, 1, 1, 0, 2, 0};  // three token rows, two picks each
  uint32_t seed = 100;
  for (const auto& c : cases) run_layer(geometry(c[0], c[1], c[2]), 3, ids, 2, 3, seed++);
}

TEST(FusedNative, TwoSliceItemsMatchTheDoubleModel) {
  // 120 picks over 2 experts (60 each on average) take two-slice items; only expert 0, with
  // three picks, is in the batch.
  std::vector<int32_t> ids(120, 1);
  ids[0] = ids[7] = ids[50] = 0;
  for (const auto& c : {std::array<int, 3>{16, 16, 42}, std::array<int, 3>{22, 16, 20}})
    run_layer(geometry(c[0], c[1], c[2]), 2, ids, 1, 1, 200u + c[2]);
}

TEST(FusedNative, ResultsDoNotDependOnTheGridSize) {
  // The same layer on a 170-SM, a 4-SM and a 1-SM card (one block walks every item, so each
  // item restarts the copy ring after the last one): native gate/up and v2 down, then both native.
  trevik::testing_support::ScopedCards cards("5090:sm4,5090:sm170,5090:sm1");
  const std::vector<int32_t> ids = {0, 1, 1, 0, 2, 0, 2, 1};
  for (const auto& c : {std::array<int, 3>{22, 16, 20}, std::array<int, 3>{23, 23, 42}}) {
    std::vector<float> runs[3];
    for (int device : {0, 1, 2}) {
      cudaSetDevice(device);
      runs[device] =
          run_layer(geometry(c[0], c[1], c[2]), 3, ids, 2, 3, 400u, nullptr, device == 0 ? 1 : 1000);
    }
    cudaSetDevice(0);
    EXPECT_EQ(runs[0], runs[1]) << c[0] << "/" << c[1] << "/" << c[2];
    EXPECT_EQ(runs[0], runs[2]) << c[0] << "/" << c[1] << "/" << c[2];
  }
}

TEST(FusedNative, V2ClaimsCoverEveryItemOnceOnSmallAndLargeCards) {
  // Expert 0 has 130 picks: three 64-slot tiles, taken by the v2 kernels as one item over slots
  // 0-127 and one over 128-129 (the middle tile's items are dropped); expert 1 has 3. Blocks race
  // for items on a 4-SM and a 170-SM card; every block stops at its first claim past the end, so
  // the counters end at items + grid.
  trevik::testing_support::ScopedCards cards("5090:sm4,5090:sm170");
  std::vector<int32_t> ids(133, 0);
  ids[5] = ids[60] = ids[131] = 1;
  std::vector<float> runs[2];
  for (int device : {0, 1}) {
    cudaSetDevice(device);
    ASSERT_GT(fu::v2_probe(), 0);
    Claims claims;
    runs[device] = run_layer(geometry(18, 18, 20), 2, ids, 1, 2, 300u, &claims, device == 0 ? 9 : 1000);
    ASSERT_EQ(claims.tiles, 4);
    const int64_t tiles_ub = (133 + 63) / 64 + 2;
    int sm_count = 0;
    cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, device);
    const int64_t sms = sm_count;
    const int64_t per_sm = fu::v2_probe();
    EXPECT_EQ(claims.counters[0], 5 * 4 + std::min(per_sm * sms, 5 * tiles_ub)) << "device " << device;
    EXPECT_EQ(claims.counters[1], 10 * 4 + std::min(per_sm * sms, 10 * tiles_ub)) << "device " << device;
  }
  cudaSetDevice(0);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(FusedNative, V2KernelsTakeIq3XxsGateUpAndIq4NlDown) {
  // Which kernels ran shows in the claim counters: a v2 kernel leaves its word above 0.
  ASSERT_GT(fu::v2_probe(), 0);
  const struct {
    int gate, up, down;
    bool v2_gate_up, v2_down;
  } cases[] = {{18, 18, 42, true, false},
               {16, 16, 20, false, true},
               {18, -1, 20, true, true},
               {22, 16, 20, false, true}};
  uint32_t seed = 600;
  for (const auto& c : cases) {
    Claims claims;
    run_layer(geometry(c.gate, c.up, c.down), 3, {0, 1, 1, 0, 2, 0}, 2, 3, seed++, &claims, 1000);
    EXPECT_EQ(claims.counters[0] > 0, c.v2_gate_up) << c.gate << "/" << c.up << "/" << c.down;
    EXPECT_EQ(claims.counters[1] > 0, c.v2_down) << c.gate << "/" << c.up << "/" << c.down;
  }
}

TEST(FusedNative, ZeroGateRowsGiveZeroHiddenGroupsAndOutputs) {
  // Every gate block scaled by 0: every unit's SwiGLU is 0, so each hidden group has amax 0 and
  // must store d = 0 with codes 0 (not the codes of 0 x infinity), and the outputs are exactly 0.
  for (const auto& c : {std::array<int, 3>{16, 16, 42}, std::array<int, 3>{18, 18, 20}}) {
    const fu::NativeGeom geom = geometry(c[0], c[1], c[2]);
    std::mt19937 g(700u + c[0]);
    Expert ex = make_expert(geom, g);
    const int64_t bb = static_cast<int64_t>(cpu::block_bytes(static_cast<cpu::ggml_type>(c[0])));
    for (int64_t at = 0; at < geom.up_offset; at += bb)
      ex.blob[static_cast<size_t>(at)] = ex.blob[static_cast<size_t>(at) + 1] = 0;
    const std::vector<int32_t> ids = {0, 0, 0};
    std::vector<float> x(static_cast<size_t>(3 * kH));
    for (auto& v : x) v = static_cast<float>(static_cast<int>(g() % 2001) - 1000) / 1000.0f;
    Dev<float> dx(x);
    Dev<uint8_t> act(static_cast<size_t>(fu::act_bytes(3, kH))),
        ws(static_cast<size_t>(fu::group_bytes(3, 1)));
    Dev<uint8_t> blob(ex.blob), hidden(3 * 800, 0x5A);
    Dev<int32_t> dids(ids), p2s(3), s2r(3);
    Dev<float> out(static_cast<size_t>(3 * kH), -1.0f);
    fu::Batch batch;
    batch.first = 0, batch.end = 1, batch.blob[0] = blob.p;
    fu::quantize_act_native(dx.p, 3, kH, act.p, nullptr);
    fu::group(dids.p, 3, 1, 1, ws.p, p2s.p, s2r.p, nullptr);
    fu::experts_native(batch, geom, 1, 3, ws.p, act.p, s2r.p, hidden.p, out.p, nullptr);
    const auto h = hidden.get();
    for (int64_t slot = 0; slot < 3; ++slot)
      for (int64_t b = 0; b < 10; ++b) {
        const uint8_t* blk = &h[static_cast<size_t>(slot * 800 + b * 80)];
        EXPECT_TRUE(std::all_of(blk, blk + 72, [](uint8_t v) { return v == 0; }))
            << c[0] << " slot " << slot << " block " << b;
      }
    const auto o = out.get();
    EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](float v) { return v == 0.0f; })) << c[0];
  }
}

TEST(FusedNative, BudgetsACardCannotGrantTurnTheKernelsAway) {
  {
    // 96 KiB of opt-in: the native kernels fit (at most 80,128 bytes), the v2 ones do not.
    trevik::testing_support::ScopedCards cards("5090:sm4:optin=96k");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fu::v2_probe(), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "trevik: warning: the v2 fused prompt kernels do not run on this device; the native kernels stay\n");
    EXPECT_TRUE(fu::supports(18, 20, -1));
    run_layer(geometry(18, 18, 20), 3, {0, 1, 1, 0, 2, 0}, 2, 3, 500u);
  }
  {
    // 64 KiB: no native instance fits, so no layer is served and a call is refused.
    trevik::testing_support::ScopedCards cards("5090:sm4:optin=64k");
    EXPECT_FALSE(fu::supports(23, 42, -1));
    EXPECT_FALSE(fu::supports(22, 20, 16));
    EXPECT_TRUE(fu::device_sm80());
    expect_not_covered(23, 23, 42);
  }
  {
    // 56 KiB: the int8 gate/up kernel's 57,600 bytes cannot be granted.
    trevik::testing_support::ScopedCards cards("5090:sm4:optin=56k");
    EXPECT_EXIT(fu::device_sm80(), testing::ExitedWithCode(1),
                "^trevik: error: prefill fused experts: smem gu: .+\n$");
  }
}

}  // namespace
