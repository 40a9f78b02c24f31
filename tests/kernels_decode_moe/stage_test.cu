// Staging of CPU experts into VRAM slots: the staged part of the plan and the copied lines.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "route_model.h"

namespace {

namespace tk = trevik::kernels;
using dm_model::Layer;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int64_t kBlob = 400;     // a multiple of 16
constexpr int64_t kStride = 768;   // (400 + 254) / 128 * 128 = 640 at least

struct StageCase {
  uint32_t seed;
  int tokens, picks, budget;
};

TEST(DecMoeStage, CopiesTheChosenBlobsAndWritesTheStagedPart) {
  const StageCase cases[] = {{1, 1, 8, 2}, {2, 8, 8, 5}, {3, 8, 8, 16}, {4, 4, 8, 0}, {5, 8, 8, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::mt19937 g(c.seed);
    Layer L;
    L.tokens = c.tokens;
    L.picks = c.picks;
    L.n_expert = 64;
    std::uniform_int_distribution<int> id(-1, 64);
    for (int e = 0; e < c.tokens * c.picks; ++e) L.ids.push_back(id(g));
    L.res.assign(64, -1);
    for (int x = 0; x < 64; x += 7) L.res[x] = x / 7;
    // Host blobs at every offset within a 128-byte line; expert 3k+1 cannot be staged.
    std::vector<std::vector<uint8_t>> blobs(64, std::vector<uint8_t>(kBlob + 512));
    L.stage_src.assign(64, 0);
    for (int x = 0; x < 64; ++x) {
      for (size_t i = 0; i < blobs[x].size(); ++i) blobs[x][i] = static_cast<uint8_t>(x * 31 + i * 7);
      if (x % 3 == 1) continue;
      const uint64_t base = reinterpret_cast<uint64_t>(blobs[x].data());
      L.stage_src[x] = (base + 127) / 128 * 128 + static_cast<uint64_t>((x * 16) % 128);
    }
    L.stage_budget.assign(129, c.budget);
    const auto m = dm_model::stage_only(L);
    Dev<int32_t> ids(L.ids), res(L.res), budget(L.stage_budget);
    Dev<uint64_t> src(L.stage_src);
    tk::DmPlan poisoned;
    std::memset(&poisoned, 0x5A, sizeof poisoned);
    Dev<tk::DmPlan> plan(1, poisoned);
    Dev<uint8_t> stage(static_cast<size_t>(16 * kStride + 128), 0xEE);
    tk::DmRouteArgs a{};
    a.ids = ids.p;
    a.tokens = L.tokens;
    a.picks = L.picks;
    a.n_expert = L.n_expert;
    a.res = res.p;
    a.plan = plan.p;
    a.stage_src = src.p;
    a.stage_budget = budget.p;
    uint8_t* slots = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(stage.p) + 127) / 128 * 128);
    tk::dec_moe_stage(a, slots, kStride, kBlob, 3, nullptr);
    const tk::DmStagedPart p = plan.get()[0].staged;
    ASSERT_EQ(m.s_groups, p.n_groups);
    EXPECT_EQ(m.s_entries, p.n_entries);
    for (int i = 0; i <= p.n_groups; ++i) EXPECT_EQ(m.s_gstart[i], p.gstart[i]);
    for (int i = 0; i < p.n_entries; ++i) {
      EXPECT_EQ(m.s_ent[i], p.ent[i]);
      EXPECT_EQ(m.s_tok[i], p.tok[i]);
    }
    // The route kernel marks the same entries kind 1 when no peer is served.
    const auto routed = dm_model::route(L);
    for (size_t e = 0; e < m.kind.size(); ++e) EXPECT_EQ(routed.kind[e], m.kind[e]) << e;
    const auto bytes = stage.get();
    const uint64_t off = static_cast<uint64_t>(slots - stage.p);
    for (int gidx = 0; gidx < p.n_groups; ++gidx) {
      const uint64_t s = m.s_src[static_cast<size_t>(gidx)];
      const uint64_t slot = reinterpret_cast<uint64_t>(slots) + static_cast<uint64_t>(gidx) * kStride;
      EXPECT_EQ(slot + s % 128, p.blob[gidx]);
      const uint8_t* want = reinterpret_cast<const uint8_t*>(s);
      const uint8_t* got = bytes.data() + off + static_cast<uint64_t>(gidx) * kStride + s % 128;
      ASSERT_EQ(0, std::memcmp(want, got, kBlob)) << "group " << gidx;
    }
    // Slots past the staged groups stay as they were.
    for (int64_t i = p.n_groups * kStride; i < 16 * kStride; ++i) ASSERT_EQ(0xEE, bytes[off + i]) << i;
    if (c.budget >= 16) {
      EXPECT_EQ(16, p.n_groups) << "the case must offer enough stageable experts";
    }
  }
}

TEST(DecMoeStageDeath, RefusesBadSlotsAndMissingTables) {
  std::vector<int32_t> ids8(8, 1);
  Dev<int32_t> ids(ids8), budget(129, 1);
  Dev<uint64_t> src(64, 0);
  tk::DmRouteArgs a{};
  a.ids = ids.p;
  a.tokens = 1;
  a.picks = 8;
  a.n_expert = 64;
  a.stage_src = src.p;
  a.stage_budget = budget.p;
  struct Case {
    int64_t blob, stride;
    int blocks;
    bool tables;
    const char* text;
  } cases[] = {
      {400, 640, 0, true, "dec_moe_stage: 8 entries, blob 400, stride 640"},
      {408, 768, 8, true, "dec_moe_stage: 8 entries, blob 408, stride 768"},
      {400, 600, 8, true, "dec_moe_stage: 8 entries, blob 400, stride 600"},
      {528, 640, 8, true, "dec_moe_stage: 8 entries, blob 528, stride 640"},
      {400, 640, 8, false, "dec_moe_stage: 8 entries, blob 400, stride 640"},
  };
  for (const auto& c : cases) {
    auto b = a;
    if (!c.tables) b.stage_budget = nullptr;
    EXPECT_EXIT(tk::dec_moe_stage(b, nullptr, c.stride, c.blob, c.blocks, nullptr), testing::ExitedWithCode(1),
                c.text);
  }
}

}  // namespace
