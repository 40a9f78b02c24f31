// Device routing, the plan, staging and publication against the CPU model.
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

constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Everything one route launch reads and writes, on the device.
struct RouteRun {
  const Layer& L;
  Dev<int32_t> ids, res, peer_res, f0, f1, budget;
  Dev<uint64_t> offsets, src;
  Dev<float> x, cpu_rows, gate_part;
  Dev<uint16_t> gate;
  Dev<tk::DmPlan> plan;
  Dev<tk::DmHostPlan> host, further0, further1;
  Dev<tk::block_q8_1> q8, mirror, publish;
  Dev<uint32_t> words;  // seq word, doorbell, two further doorbells, grid counter
  Dev<uint64_t> stamp;
  std::vector<float> xs, gs;

  static std::vector<int32_t> or_empty(const std::vector<std::vector<int32_t>>& v, size_t i) {
    return i < v.size() ? v[i] : std::vector<int32_t>{};
  }
  static tk::DmPlan poisoned_plan() {
    tk::DmPlan p;
    std::memset(&p, 0x5A, sizeof p);
    return p;
  }
  static tk::DmHostPlan poisoned_host() {
    tk::DmHostPlan p;
    std::memset(&p, 0x5A, sizeof p);
    return p;
  }
  static tk::block_q8_1 poisoned_block() {
    tk::block_q8_1 b;
    std::memset(&b, 0x5A, sizeof b);
    return b;
  }

  explicit RouteRun(const Layer& layer, uint32_t seed = 1)
      : L(layer), ids(layer.ids), res(layer.res), peer_res(layer.peer_res), f0(or_empty(layer.further_res, 0)),
        f1(or_empty(layer.further_res, 1)), budget(layer.stage_budget), offsets(layer.slot_offsets),
        src(layer.stage_src), x(make_x(layer, seed)), cpu_rows(static_cast<size_t>(layer.tokens * layer.n_embd), -7.0f),
        gate_part(static_cast<size_t>(layer.tokens * layer.n_embd / 256), -7.0f), gate(make_gate(layer, seed)),
        plan(1, poisoned_plan()), host(1, poisoned_host()), further0(1, poisoned_host()),
        further1(1, poisoned_host()), q8(static_cast<size_t>(layer.tokens * layer.n_embd / 32), poisoned_block()),
        mirror(static_cast<size_t>(layer.tokens * layer.n_embd / 32), poisoned_block()),
        publish(static_cast<size_t>(layer.tokens * layer.n_embd / 32), poisoned_block()),
        words(std::vector<uint32_t>{kUntouched, kUntouched, kUntouched, kUntouched, 0}), stamp(1, 0) {
    xs = x.get();
    for (uint16_t b : gate.get()) gs.push_back(trevik::testing_support::bf16_value(b));
  }
  static std::vector<float> make_x(const Layer& L, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(L.tokens * L.n_embd));
    for (auto& f : v) f = d(g);
    if (v.size() >= 256) {
      std::fill(v.begin() + 32, v.begin() + 64, 0.0f);  // an all-zero block
      v[70] = 1e6f;                                     // a scale clamped to 65504
    }
    return v;
  }
  static std::vector<uint16_t> make_gate(const Layer& L, uint32_t seed) {
    std::mt19937 g(seed + 7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<uint16_t> v(static_cast<size_t>(L.n_embd));
    for (auto& b : v) b = trevik::testing_support::bf16_rn(d(g));
    return v;
  }

  tk::DmRouteArgs args(int mode, bool gate_on, bool plan_kinds = false) {
    tk::DmRouteArgs a{};
    a.ids = ids.p;
    a.x = x.p;
    a.tokens = L.tokens;
    a.picks = L.picks;
    a.n_embd = L.n_embd;
    a.n_expert = L.n_expert;
    a.layer = L.layer;
    a.res = res.p;
    a.peer_res = L.peer_res.empty() ? nullptr : peer_res.p;
    a.arena = L.arena;
    a.slot_offsets = L.slot_offsets.empty() ? nullptr : offsets.p;
    a.slot_bytes = L.slot_bytes;
    a.plan = plan.p;
    a.q8 = q8.p;
    a.host_plan = host.p;
    a.cpu_rows = cpu_rows.p;
    a.q8_mirror = mirror.p;
    a.publish_rows = L.publish_rows;
    a.seq_word = words.p;
    a.doorbell = words.p + 1;
    a.seq = L.seq;
    a.grid_counter = words.p + 4;
    a.mode = mode;
    a.q8_publish = publish.p;
    a.gate_inp = gate_on ? reinterpret_cast<const __nv_bfloat16*>(gate.p) : nullptr;
    a.gate_part = gate_part.p;
    a.stamp = stamp.p;
    a.peer_cap = L.peer_cap;
    a.plan_kinds = plan_kinds;
    a.n_further = static_cast<int32_t>(L.further_res.size());
    a.further_res[0] = f0.p;
    a.further_res[1] = f1.p;
    a.further_plan[0] = further0.p;
    a.further_plan[1] = further1.p;
    a.further_doorbell[0] = words.p + 2;
    a.further_doorbell[1] = words.p + 3;
    a.stage_src = L.stage_src.empty() ? nullptr : src.p;
    a.stage_budget = L.stage_budget.empty() ? nullptr : budget.p;
    return a;
  }
};

void expect_same_block(const tk::block_q8_1& want, const tk::block_q8_1& got, size_t i) {
  EXPECT_EQ(want.d, got.d) << "block " << i;
  EXPECT_EQ(want.s, got.s) << "block " << i;
  EXPECT_EQ(0, std::memcmp(want.qs, got.qs, 32)) << "block " << i;
}

void expect_host_plan(const Layer& L, const dm_model::Plan& m, const tk::DmHostPlan& h, int peer_kind) {
  const int n = L.tokens * L.picks;
  EXPECT_EQ(L.tokens, h.tokens);
  EXPECT_EQ(L.layer, h.layer);
  EXPECT_EQ(m.n_gpu, h.n_gpu);
  EXPECT_EQ(peer_kind == 2 ? m.n_peer1 : m.n_further[peer_kind - 3], h.n_peer);
  EXPECT_EQ(m.n_cpu, h.n_cpu);
  for (int e = 0; e < n; ++e) {
    EXPECT_EQ(L.ids[e], h.ids[e]) << e;
    const int k = m.kind[e];
    const int want = peer_kind == 2 ? k : (k == peer_kind ? 2 : (k == -1 ? -1 : 0));
    EXPECT_EQ(want, h.kind[e]) << "entry " << e << " peer kind " << peer_kind;
  }
}

// Runs mode 0 and compares every output with the model.
void check_full(const Layer& L, bool gate_on) {
  const auto m = dm_model::route(L);
  RouteRun r(L);
  tk::dec_moe_route(r.args(0, gate_on), nullptr);
  const tk::DmPlan p = r.plan.get()[0];
  const int n = L.tokens * L.picks;
  for (int e = 0; e < n; ++e) EXPECT_EQ(m.kind[e], p.kind[e]) << "entry " << e;
  ASSERT_EQ(m.n_groups, p.n_groups);
  EXPECT_EQ(m.n_entries, p.n_entries);
  EXPECT_EQ(m.n_peer, p.n_peer);
  EXPECT_EQ(m.n_cpu, p.n_cpu);
  for (int g = 0; g <= m.n_groups; ++g) EXPECT_EQ(m.gstart[g], p.gstart[g]) << "group " << g;
  for (int g = 0; g < m.n_groups; ++g) EXPECT_EQ(m.blob[g], p.blob[g]) << "group " << g;
  for (int i = 0; i < m.n_entries; ++i) {
    EXPECT_EQ(m.ent[i], p.ent[i]) << "position " << i;
    EXPECT_EQ(m.tok[i], p.tok[i]) << "position " << i;
  }
  expect_host_plan(L, m, r.host.get()[0], 2);
  for (size_t j = 0; j < L.further_res.size(); ++j)
    expect_host_plan(L, m, (j == 0 ? r.further0 : r.further1).get()[0], 3 + static_cast<int>(j));
  const auto words = r.words.get();
  EXPECT_EQ(L.seq, words[0]);
  EXPECT_EQ(dm_model::doorbell(L, m.n_peer1 > 0), words[1]);
  for (size_t j = 0; j < 2; ++j)
    EXPECT_EQ(j < L.further_res.size() ? dm_model::doorbell(L, m.n_further[j] > 0) : kUntouched, words[2 + j]);
  EXPECT_EQ(0u, words[4]) << "the grid counter returns to 0";
  const auto q8 = r.q8.get(), mirror = r.mirror.get();
  const bool mirrored = m.n_peer > 0 || L.publish_rows;
  const auto untouched = RouteRun::poisoned_block();
  for (size_t b = 0; b < q8.size(); ++b) {
    const auto want = dm_model::quantize(r.xs.data() + 32 * b);
    expect_same_block(want, q8[b], b);
    expect_same_block(mirrored ? want : untouched, mirror[b], b);
  }
  const auto rows = r.cpu_rows.get();
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(m.n_cpu > 0 ? r.xs[i] : -7.0f, rows[i]) << i;
  const auto parts = r.gate_part.get();
  for (size_t b = 0; b < parts.size(); ++b) {
    float want = -7.0f;
    if (gate_on) {
      std::vector<float> warp(8);
      for (int w = 0; w < 8; ++w) {
        std::vector<float> lanes(32);
        for (int l = 0; l < 32; ++l) {
          const size_t i = 256 * b + 32 * static_cast<size_t>(w) + static_cast<size_t>(l);
          lanes[l] = r.xs[i] * r.gs[i % static_cast<size_t>(L.n_embd)];
        }
        warp[w] = dm_model::butterfly_sum(lanes);
      }
      want = warp[0];
      for (int w = 1; w < 8; ++w) want += warp[w];
    }
    EXPECT_EQ(want, parts[b]) << "gate partial " << b;
  }
}

Layer random_layer(uint32_t seed, int tokens, int picks, int n_expert) {
  std::mt19937 g(seed);
  Layer L;
  L.tokens = tokens;
  L.picks = picks;
  L.n_expert = n_expert;
  L.layer = static_cast<int>(seed % 40);
  L.seq = seed % 300 + 1;
  std::uniform_int_distribution<int> id(-2, n_expert + 1), four(0, 3);
  for (int e = 0; e < tokens * picks; ++e) L.ids.push_back(id(g));
  int slot = 0;
  L.res.assign(static_cast<size_t>(n_expert), -1);
  L.peer_res.assign(static_cast<size_t>(n_expert), -1);
  L.further_res.assign(2, std::vector<int32_t>(static_cast<size_t>(n_expert), -1));
  for (int x = 0; x < n_expert; ++x) {
    switch (four(g)) {
      case 0: L.res[x] = slot++; break;
      case 1: L.peer_res[x] = x; break;
      case 2: L.further_res[static_cast<size_t>(x % 2)][x] = x; break;
      default: break;
    }
  }
  return L;
}

TEST(DecMoeRoute, MatchesTheModelOverMixedPlacements) {
  struct Case {
    uint32_t seed;
    int tokens, picks, experts, peer_cap, further;
    bool offsets, publish_rows, gate;
  } cases[] = {
      {1, 1, 8, 16, 0, 0, false, false, true},   {2, 4, 8, 24, 0, 2, false, false, false},
      {3, 8, 8, 40, 2, 1, true, false, true},    {4, 16, 8, 12, 1, 2, false, true, false},
      {5, 8, 16, 64, 3, 0, true, true, true},    {6, 3, 2, 4, 0, 2, false, false, false},
      {7, 128, 1, 20, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    Layer L = random_layer(c.seed, c.tokens, c.picks, c.experts);
    L.peer_cap = c.peer_cap;
    L.further_res.resize(static_cast<size_t>(c.further));
    L.publish_rows = c.publish_rows;
    if (c.offsets)
      for (int s = 0; s < c.experts; ++s) L.slot_offsets.push_back(static_cast<uint64_t>(s) * 1000 + 64);
    if (c.seed == 1) L.peer_res.clear();  // no peer card served
    check_full(L, c.gate);
  }
}

// Hand-checked placements, so that a misreading shared by the model and the kernel shows.
TEST(DecMoeRoute, RepeatsCapAndStagingByHand) {
  Layer L;
  L.tokens = 3;
  L.picks = 3;
  L.n_expert = 8;
  // Row 0 repeats expert 1; row 1 names 9 (out of range); experts 4 and 5 are both on the peer.
  L.ids = {1, 1, 5, 9, 4, 5, 2, 6, 7};
  L.res = {-1, 0, -1, -1, -1, -1, -1, -1};
  L.peer_res = {-1, -1, -1, -1, 3, 2, -1, -1};
  L.peer_cap = 1;  // 5 comes first, so 4 goes to the CPU pool
  L.stage_src = {0, 0, 0x1000, 0, 0x2000, 0, 0x3000, 0x4000};
  L.stage_budget.assign(129, 0);
  L.stage_budget[4] = 2;  // CPU experts 4, 2, 6, 7: stage the last two stageable (6 and 7)
  const auto m = dm_model::route(L);
  EXPECT_EQ((std::vector<int32_t>{0, -1, 2, -1, -1, 2, -1, 1, 1}), m.kind);
  RouteRun r(L);
  tk::dec_moe_route(r.args(0, false), nullptr);
  const tk::DmPlan p = r.plan.get()[0];
  EXPECT_EQ(m.kind, std::vector<int32_t>(p.kind, p.kind + 9));
  EXPECT_EQ(1, p.n_groups);
  EXPECT_EQ(1, p.n_entries);
  EXPECT_EQ(0, p.ent[0]);
  EXPECT_EQ(2, p.n_peer);
  EXPECT_EQ(4, p.n_cpu);
}

TEST(DecMoeRoute, StagingBudgetsOverTheModel) {
  struct Case {
    int budget_at_d;  // the budget at the layer's count of CPU experts
    uint32_t seed;
  } cases[] = {{0, 11}, {1, 12}, {3, 13}, {16, 14}, {40, 15}};  // 40 is clamped to the 16 slots
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget_at_d);
    Layer L = random_layer(c.seed, 8, 8, 64);
    L.further_res.clear();
    L.peer_res.clear();
    for (auto& r : L.res) r = r >= 0 && r % 3 == 0 ? r : -1;  // most experts on the CPU
    L.stage_src.assign(64, 0);
    for (int x = 0; x < 64; ++x)
      if (x % 5 != 0) L.stage_src[x] = 0x10000 + 0x1000 * static_cast<uint64_t>(x) + static_cast<uint64_t>(x) * 16;
    L.stage_budget.assign(129, c.budget_at_d);
    const auto m = dm_model::route(L);
    int staged_experts = 0;
    for (int e = 0; e < 64; ++e)
      if (m.kind[e] == 1) {
        bool first = true;
        for (int j = 0; j < e; ++j) first &= !(m.kind[j] == 1 && L.ids[j] == L.ids[e]);
        staged_experts += first;
      }
    EXPECT_EQ(std::min(c.budget_at_d, 16), staged_experts) << "the case must offer enough stageable experts";
    check_full(L, false);
  }
}

TEST(DecMoeRoute, PlanOnlyTouchesNoPublishedState) {
  Layer L = random_layer(21, 4, 8, 24);
  const auto m = dm_model::route(L);
  ASSERT_GT(m.n_peer, 0);
  ASSERT_GT(m.n_cpu, 0);
  RouteRun r(L);
  tk::dec_moe_route(r.args(1, true), nullptr);
  const tk::DmPlan p = r.plan.get()[0];
  EXPECT_EQ(m.n_groups, p.n_groups);
  for (int e = 0; e < 32; ++e) EXPECT_EQ(m.kind[e], p.kind[e]);
  const auto host = r.host.get()[0];
  const auto poisoned = RouteRun::poisoned_host();
  EXPECT_EQ(0, std::memcmp(&host, &poisoned, sizeof host));
  EXPECT_EQ((std::vector<uint32_t>{kUntouched, kUntouched, kUntouched, kUntouched, 0}), r.words.get());
  for (float v : r.cpu_rows.get()) ASSERT_EQ(-7.0f, v);
  const auto untouched = RouteRun::poisoned_block();
  const auto mirror = r.mirror.get(), q8 = r.q8.get();
  for (size_t b = 0; b < mirror.size(); ++b) {
    expect_same_block(untouched, mirror[b], b);
    expect_same_block(dm_model::quantize(r.xs.data() + 32 * b), q8[b], b);
  }
  EXPECT_NE(-7.0f, r.gate_part.get()[0]);
}

TEST(DecMoeRoute, PublishOnlyWritesRowsToThePublishedCopy) {
  struct Case {
    bool peer, publish_rows, plan_kinds;
  } cases[] = {{true, false, true}, {false, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peer << c.publish_rows << c.plan_kinds);
    Layer L = random_layer(31, 2, 8, 24);
    L.further_res.clear();
    L.publish_rows = c.publish_rows;
    if (!c.peer) L.peer_res.clear();
    const auto m = dm_model::route(L);
    ASSERT_EQ(c.peer, m.n_peer > 0);
    RouteRun r(L);
    tk::dec_moe_route(r.args(2, false, c.plan_kinds), nullptr);
    const tk::DmPlan p = r.plan.get()[0];
    const auto poisoned = RouteRun::poisoned_plan();
    EXPECT_EQ(poisoned.n_groups, p.n_groups) << "no groups in mode 2";
    if (c.plan_kinds) {
      for (int e = 0; e < 16; ++e) EXPECT_EQ(m.kind[e], p.kind[e]);
      EXPECT_EQ(m.n_peer, p.n_peer);
      EXPECT_EQ(m.n_cpu, p.n_cpu);
    } else {
      EXPECT_EQ(poisoned.kind[0], p.kind[0]);
    }
    expect_host_plan(L, m, r.host.get()[0], 2);
    const bool rows = c.peer || c.publish_rows;
    const auto pub = r.publish.get(), q8 = r.q8.get(), mirror = r.mirror.get();
    const auto untouched = RouteRun::poisoned_block();
    for (size_t b = 0; b < pub.size(); ++b) {
      const auto want = rows ? dm_model::quantize(r.xs.data() + 32 * b) : untouched;
      expect_same_block(want, pub[b], b);
      expect_same_block(want, mirror[b], b);
      expect_same_block(untouched, q8[b], b);
    }
    EXPECT_EQ(dm_model::doorbell(L, c.peer), r.words.get()[1]);
  }
}

TEST(DecMoeRoute, AllResidentRingsWithBitsClearAndLeavesCpuRows) {
  Layer L;
  L.tokens = 2;
  L.picks = 4;
  L.n_expert = 8;
  L.ids = {0, 1, 2, 3, 4, 5, 6, 7};
  L.res = {7, 6, 5, 4, 3, 2, 1, 0};
  L.peer_res.assign(8, 1);
  L.seq = 9;
  check_full(L, false);  // n_cpu 0, n_peer 0, doorbell 9 | 2 << 16, cpu_rows untouched
  EXPECT_EQ(9u | (2u << 16), dm_model::doorbell(L, false));
}

TEST(DecMoeRoute, ReplayFindsTheCounterAtZeroAndRingsAgain) {
  Layer L = random_layer(41, 3, 8, 24);
  RouteRun r(L);
  const auto a = r.args(0, false);
  for (uint32_t seq : {5u, 6u}) {
    auto b = a;
    b.seq = seq;
    tk::dec_moe_route(b, nullptr);
    const auto w = r.words.get();
    EXPECT_EQ(seq, w[0]);
    EXPECT_EQ(seq, w[1] & 0xFFFFu);
    EXPECT_EQ(0u, w[4]);
    EXPECT_NE(0u, r.stamp.get()[0]);
  }
}

TEST(DecMoeRouteDeath, RefusesWindowsAndArgumentsItCannotServe) {
  Layer L = random_layer(51, 2, 8, 24);
  RouteRun r(L);
  struct Case {
    int tokens, picks, n_embd, mode;
    const char* text;
  } cases[] = {
      {17, 8, 256, 0, "dec_moe_route: 136 entries / n_embd 256"},
      {2, 8, 2000, 0, "dec_moe_route: 16 entries / n_embd 2000"},
      {0, 8, 256, 0, "dec_moe_route: 0 entries / n_embd 256"},
      {2, 0, 256, 0, "dec_moe_route: 0 entries / n_embd 256"},
      {2, 8, 256, 3, "dec_moe_route: mode 3 with 2 further peers"},
  };
  for (const auto& c : cases) {
    auto a = r.args(0, false);
    a.tokens = c.tokens;
    a.picks = c.picks;
    a.n_embd = c.n_embd;
    a.mode = c.mode;
    EXPECT_EXIT(tk::dec_moe_route(a, nullptr), testing::ExitedWithCode(1), c.text);
  }
}

}  // namespace
