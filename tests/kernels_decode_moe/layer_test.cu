// One MoE layer of a decode window end to end: device routing and plan, grouped VRAM experts,
// staged experts, a CPU pool thread serving the published plan, the device wait and the combine.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "../kernels_experts/support.h"
#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/experts/expert_kernels.h"
#include "dm_test_support.h"
#include "route_model.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int kHidden = 256, kFf = 64, kExperts = 16, kTokens = 3, kPicks = 4, kEntries = kTokens * kPicks;

using dm_test::decode;

// The expert's output row for a float input row, in double.
std::vector<double> expert_row(const tk::NativeExpertLayout& L, const uint8_t* blob, const float* x) {
  std::vector<double> act(kFf), out(kHidden);
  for (int r = 0; r < kFf; ++r) {
    const auto g = decode(L.gate_type, blob + r * L.gate_row_bytes, kHidden);
    const auto u = decode(L.up_type, blob + L.up_offset + r * L.up_row_bytes, kHidden);
    double gs = 0, us = 0;
    for (int i = 0; i < kHidden; ++i) {
      gs += static_cast<double>(g[i]) * x[i];
      us += static_cast<double>(u[i]) * x[i];
    }
    act[r] = gs / (1 + std::exp(-gs)) * us;
  }
  for (int c = 0; c < kHidden; ++c) {
    const auto d = decode(L.down_type, blob + L.down_offset + c * L.down_row_bytes, kFf);
    double s = 0;
    for (int r = 0; r < kFf; ++r) s += d[r] * act[r];
    out[c] = s;
  }
  return out;
}

using dm_test::Mapped;

struct LayerRig {
  tk::NativeExpertLayout L;
  std::vector<std::vector<uint8_t>> blobs;  // every expert, in host memory (the staging source)
  std::vector<int32_t> ids;
  std::vector<float> x, w;

  LayerRig() {
    tk::native_expert_layout(L, 8, 8, kHidden, kFf, 0.0f);
    std::mt19937 rng(5);
    for (int e = 0; e < kExperts; ++e) {
      std::vector<uint8_t> b(static_cast<size_t>(L.blob_bytes) + 128);
      const auto gu = tk::test::weights(8, static_cast<size_t>(2 * kFf * kHidden / 32), rng);
      const auto dn = tk::test::weights(8, static_cast<size_t>(kHidden * kFf / 32), rng);
      std::memcpy(b.data(), gu.data(), gu.size());
      std::memcpy(b.data() + L.down_offset, dn.data(), dn.size());
      blobs.push_back(std::move(b));
    }
    // Token 1 repeats expert 3; token 2 names 40 (out of range). Experts 3, 5 and 9 are the
    // ones the placements below move.
    ids = {3, 5, 0, 9, 7, 3, 3, 9, 5, 40, 2, 11};
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int i = 0; i < kTokens * kHidden; ++i) x.push_back(nd(rng));
    std::uniform_real_distribution<float> ud(0.05f, 0.5f);
    for (int i = 0; i < kEntries; ++i) w.push_back(ud(rng));
  }

  // Runs the layer: `resident` experts in VRAM, `stage` (when set) the staging budget for the
  // others. Returns the combined output rows.
  // With `on_peer`, those experts are served by a peer ring (the layer is its first slot, seq 1).
  std::vector<float> run(const std::vector<bool>& resident, int stage_budget, uint32_t seq,
                         const std::vector<bool>& on_peer = {}) {
    const bool peer = !on_peer.empty();
    std::vector<int32_t> res(kExperts, -1), peer_res(kExperts, -1);
    std::vector<uint64_t> peer_table(static_cast<size_t>(5 * kExperts), 0);
    std::vector<uint8_t> peer_bytes;
    for (int e = 0; e < kExperts && peer; ++e)
      if (on_peer[e]) {
        peer_res[e] = static_cast<int32_t>(peer_bytes.size() / L.blob_bytes);
        peer_bytes.insert(peer_bytes.end(), blobs[e].begin(), blobs[e].begin() + L.blob_bytes);
      }
    peer_bytes.resize(peer_bytes.size() + 16);
    Dev<uint8_t> peer_arena(peer_bytes);
    for (int e = 0; e < kExperts; ++e)
      if (peer_res[e] >= 0)
        peer_table[4 * kExperts + e] = reinterpret_cast<uint64_t>(peer_arena.p) + static_cast<uint64_t>(peer_res[e]) * L.blob_bytes;
    Dev<uint64_t> d_peer_table(peer_table);
    Dev<int32_t> d_peer_res(peer_res);
    Dev<tk::NativeExpertLayout> layouts(std::vector<tk::NativeExpertLayout>(5, L));
    Dev<uint8_t> peer_scratch(static_cast<size_t>(tk::dm_peer_scratch_bytes(kHidden, kFf)));
    Dev<uint32_t> peer_ctrl(16, 0);
    Mapped<float> peer_out(static_cast<size_t>(kEntries * kHidden));
    Mapped<uint32_t> peer_done(1);
    Mapped<tk::DmAbortRecord> record(1);
    const uint32_t sentinel = tk::kDmPeerSentinel;
    for (int i = 0; i < kEntries * kHidden; ++i) std::memcpy(peer_out.p + i, &sentinel, 4);
    std::vector<uint8_t> arena_bytes;
    for (int e = 0; e < kExperts; ++e)
      if (resident[e]) {
        res[e] = static_cast<int32_t>(arena_bytes.size() / L.blob_bytes);
        arena_bytes.insert(arena_bytes.end(), blobs[e].begin(), blobs[e].begin() + L.blob_bytes);
      }
    arena_bytes.resize(arena_bytes.size() + 16);
    Dev<uint8_t> arena(arena_bytes);
    Dev<int32_t> d_ids(ids), d_res(res), budget(129, stage_budget);
    std::vector<uint64_t> src(kExperts, 0);
    for (int e = 0; e < kExperts; ++e) src[e] = reinterpret_cast<uint64_t>(blobs[e].data());
    Dev<uint64_t> d_src(src);
    Dev<float> d_x(x), d_w(w), dev_rows(static_cast<size_t>(kEntries * kHidden), 0.0f),
        peer_rows(static_cast<size_t>(kEntries * kHidden), 0.0f), out(static_cast<size_t>(kTokens * kHidden));
    Dev<tk::DmPlan> plan(1);
    Dev<tk::block_q8_1> q8(static_cast<size_t>(kTokens * kHidden / 32)), mirror(q8.n);
    Dev<uint32_t> counter(1, 0);
    Dev<uint8_t> scratch(static_cast<size_t>(L.scratch_bytes(kEntries)) + 4096);
    const int64_t stride = (L.blob_bytes + 254) / 128 * 128;
    Dev<uint8_t> stage_slots(static_cast<size_t>(16 * stride + 128));
    Mapped<tk::DmHostPlan> host(1);
    Mapped<float> cpu_in(static_cast<size_t>(kTokens * kHidden)), cpu_out(static_cast<size_t>(kEntries * kHidden));
    Mapped<uint32_t> words(4);  // seq word, doorbell, CPU done

    tk::DmRouteArgs a{};
    a.ids = d_ids.p;
    a.x = d_x.p;
    a.tokens = kTokens;
    a.picks = kPicks;
    a.n_embd = kHidden;
    a.n_expert = kExperts;
    a.layer = 4;
    a.res = d_res.p;
    a.arena = reinterpret_cast<uint64_t>(arena.p);
    a.slot_bytes = L.blob_bytes;
    a.plan = plan.p;
    a.q8 = q8.p;
    a.host_plan = host.p;
    a.cpu_rows = cpu_in.p;
    a.q8_mirror = mirror.p;
    a.seq_word = words.p;
    a.doorbell = words.p + 1;
    a.seq = seq;
    a.grid_counter = counter.p;
    if (stage_budget > 0) {
      a.stage_src = d_src.p;
      a.stage_budget = budget.p;
    }
    if (peer) a.peer_res = d_peer_res.p;

    // The CPU pool: waits for the layer's sequence word, computes its entries from the
    // published float rows and raises its done word.
    std::thread pool([&] {
      while (__atomic_load_n(words.p, __ATOMIC_ACQUIRE) < seq) std::this_thread::yield();
      const tk::DmHostPlan& h = *host.p;
      for (int e = 0; e < h.tokens * kPicks; ++e) {
        if (h.kind[e] != -1) continue;
        float* row = cpu_out.p + e * kHidden;
        const int id = h.ids[e];
        if (id < 0 || id >= kExperts) {
          std::fill(row, row + kHidden, 0.0f);
          continue;
        }
        const auto r = expert_row(L, blobs[id].data(), cpu_in.p + (e / kPicks) * kHidden);
        for (int c = 0; c < kHidden; ++c) row[c] = static_cast<float>(r[c]);
      }
      trevik::platform::mapped_fence();
      __atomic_store_n(words.p + 2, seq, __ATOMIC_RELEASE);
    });

    cudaStream_t s, ps;
    cudaStreamCreate(&s);
    cudaStreamCreate(&ps);
    if (peer) {
      tk::DmPeerArgs pa{};
      pa.host_plans = host.p;
      pa.rows = reinterpret_cast<const uint8_t*>(mirror.p);
      pa.row_stride = 12LL * (kHidden / 32) * 36;
      pa.doorbell = words.p + 1;
      pa.done = peer_done.p;
      pa.out = peer_out.p;
      pa.experts = d_peer_table.p;
      pa.layouts = layouts.p;
      pa.n_expert = kExperts;
      pa.picks = kPicks;
      pa.hidden = kHidden;
      pa.width = kFf;
      pa.n_slots = 1;
      pa.scratch = peer_scratch.p;
      pa.ctrl = peer_ctrl.p;
      pa.abort = record.p;
      EXPECT_TRUE(pa.dec_moe_peer_launch(2, ps, false));
    }
    tk::dec_moe_route(a, s);
    tk::native_expert_grouped(L, plan.p->blob, plan.p->gstart, &plan.p->n_groups, plan.p->ent, plan.p->tok,
                              kEntries, kEntries, q8.p, scratch.p, dev_rows.p, s);
    if (stage_budget > 0) {
      tk::dec_moe_stage(a, stage_slots.p, stride, L.blob_bytes, 8, s);
      const tk::DmStagedPart* sp = &plan.p->staged;
      tk::native_expert_grouped(L, sp->blob, sp->gstart, &sp->n_groups, sp->ent, sp->tok, kEntries, kEntries, q8.p,
                                scratch.p, dev_rows.p, s);
    }
    // The wait leaves the peer to the combine, which takes its rows as they arrive.
    tk::dec_moe_wait(plan.p, peer ? peer_done.p : nullptr, words.p + 2, seq, s, nullptr, 4, true, peer);
    tk::dec_moe_combine(dev_rows.p, peer ? peer_out.p : peer_rows.p, cpu_out.p, plan.p, d_w.p, nullptr, out.p, kHidden,
                        kPicks, kTokens, nullptr, nullptr, seq, s, true, peer ? peer_done.p : nullptr, nullptr,
                        nullptr, nullptr);
    cudaStreamSynchronize(s);
    cudaStreamSynchronize(ps);
    pool.join();
    cudaStreamDestroy(s);
    cudaStreamDestroy(ps);
    if (peer) {
      EXPECT_EQ(seq, __atomic_load_n(peer_done.p, __ATOMIC_ACQUIRE));
      EXPECT_EQ(0u, record.p->w[0]) << tk::dm_abort_report(record.p);
      int armed = 0;
      for (int i = 0; i < kEntries * kHidden; ++i) {
        uint32_t b;
        std::memcpy(&b, peer_out.p + i, 4);
        armed += b == tk::kDmPeerSentinel;
      }
      EXPECT_EQ(kEntries * kHidden, armed) << "the combine re-arms every consumed peer row";
    }
    return out.get();
  }

  // The layer in double from the float rows: every valid pick, repeats included (the CPU pool
  // computes a repeat like any other entry); out-of-range ids contribute nothing.
  std::vector<double> reference() const {
    std::vector<double> out(static_cast<size_t>(kTokens * kHidden), 0.0);
    for (int e = 0; e < kEntries; ++e) {
      if (ids[e] < 0 || ids[e] >= kExperts) continue;
      const auto r = expert_row(L, blobs[ids[e]].data(), x.data() + (e / kPicks) * kHidden);
      for (int c = 0; c < kHidden; ++c) out[(e / kPicks) * kHidden + c] += static_cast<double>(w[e]) * r[c];
    }
    return out;
  }
};

void expect_close(const std::vector<double>& want, const std::vector<float>& got) {
  double rms = 0;
  for (double v : want) rms += v * v;
  rms = std::sqrt(rms / static_cast<double>(want.size()));
  // The GPU path reads q8_1 rows and re-quantizes the activation: within 6% of the rms (a wrong or
  // missing entry moves values by about the rms).
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - got[i]) / rms);
  EXPECT_LT(worst, 0.06) << "largest deviation over the rms";
}

TEST(DecMoeLayer, PlacementsAgreeAndStayCloseToTheReference) {
  LayerRig rig;
  ASSERT_TRUE(tk::native_expert_types_ok(8, 8, kHidden, kFf));
  const std::vector<bool> all(kExperts, true);
  std::vector<bool> some = all;
  some[3] = some[5] = some[9] = false;
  const auto vram = rig.run(all, 0, 1);
  const auto staged = rig.run(some, 16, 2);
  const auto cpu = rig.run(some, 0, 3);
  std::vector<uint32_t> a(vram.size()), b(staged.size());
  std::memcpy(a.data(), vram.data(), 4 * a.size());
  std::memcpy(b.data(), staged.data(), 4 * b.size());
  EXPECT_EQ(a, b) << "staged experts give the VRAM bits";
  const auto want = rig.reference();
  expect_close(want, vram);
  expect_close(want, cpu);
  EXPECT_NE(vram, cpu) << "the CPU pool's rows come from float inputs";
}

TEST(DecMoeLayer, APeerRingServesItsExpertsIntoThePollingCombine) {
  dm_test::SlowDeviceClock slow;
  LayerRig rig;
  std::vector<bool> resident(kExperts, true), on_peer(kExperts, false);
  for (int e : {3, 5, 9}) {
    resident[e] = false;
    on_peer[e] = true;
  }
  const auto got = rig.run(resident, 0, 1, on_peer);
  expect_close(rig.reference(), got);
}

}  // namespace
