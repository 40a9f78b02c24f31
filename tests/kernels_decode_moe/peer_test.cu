// The peer card's persistent kernel with a fake main card ringing its ring: the rows it returns,
// its done words, a stop before the first slot and the aborts for entries it cannot serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../kernels_experts/support.h"
#include "../support/device_vector.h"
#include "dm_test_support.h"
#include "kernels/cpu/block_format.h"
#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/peer.h"
#include "route_model.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int kPeerH = 256, kPeerW = 64, kPeerExperts = 16, kPeerPicks = 4, kPeerSlots = 2;

using dm_test::Mapped;

using dm_test::decode;

// One slot the fake main card publishes.
struct Slot {
  int tokens;
  std::vector<int32_t> ids, kinds;
};

using dm_test::SlowDeviceClock;

// A peer layer's forms and hidden width.
struct PeerForms {
  int gate = 8, up = 8, down = 8, hidden = kPeerH;
};

struct PeerRig {
  using Forms = PeerForms;
  Forms f;
  int H;
  SlowDeviceClock slow;
  tk::NativeExpertLayout L;
  std::vector<uint8_t> blobs;
  Dev<uint8_t> d_blobs;
  std::vector<uint64_t> table;        // [layer][expert]
  std::vector<std::vector<float>> x;  // per slot: tokens x H floats
  Mapped<tk::DmHostPlan> plans{kPeerSlots};
  Mapped<uint8_t> rows{static_cast<size_t>(kPeerSlots) * 16 * (H / 32) * 36};
  Mapped<uint32_t> ctl{64};  // doorbell 0, done 16, mixer words 48..
  Mapped<tk::DmAbortRecord> record{1};
  Mapped<float> out{static_cast<size_t>(128) * H};
  int64_t row_stride = 16LL * (H / 32) * 36;
  // Warm-up: the predictor tables (device) and a host-mapped control block to watch it by.
  const int8_t* warm_w = nullptr;
  const float* warm_scale = nullptr;
  uint32_t* ctrl_words = nullptr;
  bool q = false;                       // launch the builds with the Q2_0 path
  std::vector<uint8_t> scratch_before;  // the scratch at the launch (empty: zeros)
  std::vector<uint8_t> scratch_after;   // the scratch once the kernel has ended

  static tk::NativeExpertLayout layout(const Forms& f) {
    tk::NativeExpertLayout l;
    tk::native_expert_layout(l, f.gate, f.down, f.hidden, kPeerW, 0.0f, f.up);
    return l;
  }
  static std::vector<uint8_t> make_blobs(const tk::NativeExpertLayout& l, const Forms& f) {
    const int H = f.hidden;
    std::mt19937 rng(12);
    std::vector<uint8_t> b;
    for (int e = 0; e < kPeerExperts; ++e) {
      const auto gw = tk::test::weights(f.gate, static_cast<size_t>(kPeerW * H / tk::block_values(f.gate)), rng);
      const auto uw = tk::test::weights(f.up, static_cast<size_t>(kPeerW * H / tk::block_values(f.up)), rng);
      const auto dn = tk::test::weights(f.down, static_cast<size_t>(H * kPeerW / tk::block_values(f.down)), rng);
      std::vector<uint8_t> one(static_cast<size_t>(l.blob_bytes));
      std::memcpy(one.data(), gw.data(), gw.size());
      std::memcpy(one.data() + l.up_offset, uw.data(), uw.size());
      std::memcpy(one.data() + l.down_offset, dn.data(), dn.size());
      b.insert(b.end(), one.begin(), one.end());
    }
    return b;
  }
  explicit PeerRig(Forms forms = Forms())
      : f(forms), H(forms.hidden), L(layout(f)), blobs(make_blobs(L, f)), d_blobs(blobs) {
    for (int layer = 0; layer < kPeerSlots; ++layer)
      for (int e = 0; e < kPeerExperts; ++e)
        table.push_back(
            e % 4 == 3 ? 0 : reinterpret_cast<uint64_t>(d_blobs.p) + static_cast<uint64_t>(e) * L.blob_bytes);
    const uint32_t s = tk::kDmPeerSentinel;
    for (int i = 0; i < 128 * H; ++i) std::memcpy(out.p + i, &s, 4);
  }

  // Publishes slot k and rings its doorbell.
  void publish(int k, const Slot& sl) {
    tk::DmHostPlan& h = plans.p[k];
    h.tokens = sl.tokens;
    h.layer = k;
    h.n_peer = 0;
    for (size_t e = 0; e < sl.ids.size(); ++e) {
      h.ids[e] = sl.ids[e];
      h.kind[e] = sl.kinds[e];
      h.n_peer += sl.kinds[e] == 2;
    }
    std::mt19937 g(static_cast<uint32_t>(k + 40));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> xs(static_cast<size_t>(sl.tokens) * H);
    for (auto& v : xs) v = nd(g);
    x.push_back(xs);
    auto* q = reinterpret_cast<tk::block_q8_1*>(rows.p + k * row_stride);
    for (int b = 0; b < std::min(sl.tokens, 16) * H / 32; ++b) q[b] = dm_model::quantize(xs.data() + 32 * b);
    trevik::platform::mapped_fence();
    const uint32_t bell = static_cast<uint32_t>(k + 1) | (static_cast<uint32_t>(sl.tokens) << 16) |
                          (h.n_peer > 0 ? tk::kDmBellHasEntries : 0u);
    __atomic_store_n(ctl.p, bell, __ATOMIC_RELEASE);
  }

  uint32_t done() { return __atomic_load_n(ctl.p + 16, __ATOMIC_ACQUIRE); }

  // The expert's output for slot k's token row, from the published q8_1 row, in double.
  std::vector<double> expected(int k, int token, int id) const {
    const uint8_t* blob = blobs.data() + static_cast<size_t>(id) * L.blob_bytes;
    const auto* q = reinterpret_cast<const tk::block_q8_1*>(rows.p + k * row_stride) + token * (H / 32);
    std::vector<double> xin(H), act(kPeerW), o(H);
    for (int i = 0; i < H; ++i)
      xin[i] = trevik::testing_support::half_value(q[i / 32].d) * q[i / 32].qs[i % 32];
    for (int r = 0; r < kPeerW; ++r) {
      const auto g = decode(f.gate, blob + r * L.gate_row_bytes, H),
                 u = decode(f.up, blob + L.up_offset + r * L.up_row_bytes, H);
      double a = 0, b = 0;
      for (int i = 0; i < H; ++i) {
        a += g[i] * xin[i];
        b += u[i] * xin[i];
      }
      act[r] = a / (1 + std::exp(-a)) * b;
    }
    // The activation reaches the down product as q8_1 rows.
    std::vector<float> actf(act.begin(), act.end());
    for (int b = 0; b < kPeerW / 32; ++b) {
      const auto blk = dm_model::quantize(actf.data() + 32 * b);
      for (int i = 0; i < 32; ++i) act[32 * b + i] = trevik::testing_support::half_value(blk.d) * blk.qs[i];
    }
    for (int c = 0; c < H; ++c) {
      const auto d = decode(f.down, blob + L.down_offset + c * L.down_row_bytes, kPeerW);
      double s = 0;
      for (int r = 0; r < kPeerW; ++r) s += d[r] * act[r];
      o[c] = s;
    }
    return o;
  }

  // Runs a launch over `slots` published by `main`; returns when the kernel has ended.
  template <class Main>
  void run(int blocks, Main&& main) {
    Dev<uint64_t> d_table(table);
    Dev<tk::NativeExpertLayout> layouts(std::vector<tk::NativeExpertLayout>(kPeerSlots, L));
    Dev<uint8_t> scratch(scratch_before.empty()
                             ? std::vector<uint8_t>(static_cast<size_t>(tk::dm_peer_scratch_bytes(H, kPeerW)))
                             : scratch_before);
    Dev<uint32_t> ctrl(16, 0);
    tk::DmPeerArgs a{};
    a.host_plans = plans.p;
    a.rows = rows.p;
    a.row_stride = row_stride;
    a.doorbell = ctl.p;
    a.done = ctl.p + 16;
    a.out = out.p;
    a.experts = d_table.p;
    a.layouts = layouts.p;
    a.n_expert = kPeerExperts;
    a.picks = kPeerPicks;
    a.hidden = H;
    a.width = kPeerW;
    a.n_slots = kPeerSlots;
    a.scratch = scratch.p;
    a.ctrl = ctrl_words ? ctrl_words : ctrl.p;
    a.abort = record.p;
    a.warm_w = warm_w;
    a.warm_scale = warm_scale;
    cudaStream_t s;
    cudaStreamCreate(&s);
    ASSERT_TRUE(a.dec_moe_peer_launch(blocks, s, q));
    main();
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    cudaStreamDestroy(s);
    scratch_after = scratch.get();
  }
};

Slot slot_of(int tokens, uint32_t seed) {
  std::mt19937 g(seed);
  Slot s;
  s.tokens = tokens;
  std::uniform_int_distribution<int> id(0, kPeerExperts - 1), kind(0, 2);
  for (int e = 0; e < tokens * kPeerPicks; ++e) {
    int x = id(g);
    if (x % 4 == 3) x -= 1;  // experts 3, 7, 11, 15 are not on the peer
    s.ids.push_back(x);
    const int k = kind(g);
    s.kinds.push_back(k == 0 ? 0 : k == 1 ? -1 : 2);
  }
  // Two tokens on one peer expert, and no repeated peer expert within a token.
  s.ids[0] = 5;
  s.kinds[0] = 2;
  if (tokens > 1) {
    s.ids[kPeerPicks] = 5;
    s.kinds[kPeerPicks] = 2;
  }
  for (int t = 0; t < tokens; ++t)
    for (int p = 1; p < kPeerPicks; ++p)
      for (int q = 0; q < p; ++q)
        if (s.ids[t * kPeerPicks + p] == s.ids[t * kPeerPicks + q]) s.kinds[t * kPeerPicks + p] = -1;
  return s;
}

TEST(DecMoePeer, ServesEverySlotAndLeavesOtherRowsArmed) {
  struct Case {
    PeerRig::Forms forms;
    int blocks;
    bool q;
  } cases[] = {{{8, 8, 8, kPeerH}, 1, false},
               {{8, 8, 8, kPeerH}, 3, false},
               {{18, 18, 6, 2560}, 3, false},   // width 2560: two rows per warp, the lattice in shared memory
               {{22, 16, 42, 2560}, 2, false},  // the up rows' lattice read from global memory
               {{42, 42, 42, 2560}, 3, true}};  // the Q2_0 builds' path for the 42/42 pair
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gate " << c.forms.gate << " up " << c.forms.up << " down "
                                    << c.forms.down << ", " << c.blocks << " blocks");
    PeerRig rig(c.forms);
    rig.q = c.q;
    const int H = rig.H;
    const Slot slots[kPeerSlots] = {slot_of(3, 1), slot_of(5, 2)};
    rig.run(c.blocks, [&] {
      for (int k = 0; k < kPeerSlots; ++k) {
        if (k > 0) {
          // The layer's rows are complete once done reaches its seq; check them, re-arm them
          // like the combine does, then publish the next layer.
          while (rig.done() < static_cast<uint32_t>(k)) std::this_thread::yield();
          const uint32_t sentinel = tk::kDmPeerSentinel;
          for (int i = 0; i < 128 * H; ++i) std::memcpy(rig.out.p + i, &sentinel, 4);
        }
        rig.publish(k, slots[k]);
      }
      while (rig.done() < kPeerSlots) std::this_thread::yield();
    });
    EXPECT_EQ(static_cast<uint32_t>(kPeerSlots), rig.done());
    EXPECT_EQ(0u, rig.record.p->w[0]) << tk::dm_abort_report(rig.record.p);
    // The last slot's rows: peer entries near the reference, the others still the sentinel.
    const Slot& sl = slots[kPeerSlots - 1];
    for (int e = 0; e < sl.tokens * kPeerPicks; ++e) {
      const float* row = rig.out.p + static_cast<size_t>(e) * H;
      uint32_t first;
      std::memcpy(&first, row, 4);
      if (sl.kinds[e] != 2) {
        EXPECT_EQ(tk::kDmPeerSentinel, first) << "entry " << e;
        continue;
      }
      const auto want = rig.expected(kPeerSlots - 1, e / kPeerPicks, sl.ids[e]);
      double rms = 0;
      for (double v : want) rms += v * v;
      rms = std::sqrt(rms / H);
      // Float sums against double ones (a code at a rounding edge may differ): within 1% of the rms.
      for (int c2 = 0; c2 < H; ++c2)
        ASSERT_NEAR(want[c2], row[c2], 0.01 * rms) << "entry " << e << " col " << c2;
    }
  }
}

// Between slots the idle blocks score the next layer's experts with the int8 predictor against
// the slot's first rows and list the blobs of every row's best `picks` experts (experts without a
// peer blob left out, expert order kept).
TEST(DecMoePeer, WarmUpListsTheNextLayersLikeliestBlobs) {
  PeerRig rig;
  std::mt19937 g(104);
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> sd(0.5f, 1.5f);
  std::vector<int8_t> ww(static_cast<size_t>(kPeerSlots) * kPeerExperts * kPeerH);
  for (auto& v : ww) v = static_cast<int8_t>(q(g));
  std::vector<float> ws(ww.size() / 32);
  for (auto& v : ws) v = sd(g);
  Dev<int8_t> dww(ww);
  Dev<float> dws(ws);
  Mapped<uint32_t> ctrl(16);
  rig.warm_w = dww.p;
  rig.warm_scale = dws.p;
  rig.ctrl_words = ctrl.p;
  const Slot slots[kPeerSlots] = {slot_of(3, 11), slot_of(2, 12)};
  uint32_t ready = 0, len = 0;
  rig.run(3, [&] {
    rig.publish(0, slots[0]);
    // The list is made while no next doorbell has rung; the host waits for it (bounded by time,
    // not by a count of yields, which a loaded machine can use up before the device gets there).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (__atomic_load_n(ctrl.p + 5, __ATOMIC_ACQUIRE) < 2 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    ready = __atomic_load_n(ctrl.p + 5, __ATOMIC_ACQUIRE);
    len = __atomic_load_n(ctrl.p + 6, __ATOMIC_ACQUIRE);
    rig.publish(1, slots[1]);
    while (rig.done() < kPeerSlots) std::this_thread::yield();
  });
  EXPECT_EQ(0u, rig.record.p->w[0]) << tk::dm_abort_report(rig.record.p);
  ASSERT_EQ(2u, ready) << "the warm-up list of layer 1; ctrl " << ctrl.p[0] << " " << ctrl.p[3] << " "
                       << ctrl.p[4] << " " << ctrl.p[5];
  // The model: slot 0's three rows against layer 1's predictor rows.
  const auto* rows = reinterpret_cast<const tk::block_q8_1*>(rig.rows.p);
  std::vector<bool> mark(kPeerExperts, false);
  for (int r = 0; r < slots[0].tokens; ++r) {
    std::vector<std::pair<double, int>> lg;
    for (int e = 0; e < kPeerExperts; ++e) {
      double s = 0;
      for (int b = 0; b < kPeerH / 32; ++b) {
        const tk::block_q8_1& x = rows[r * (kPeerH / 32) + b];
        int dot = 0;
        for (int i = 0; i < 32; ++i)
          dot += ww[(static_cast<size_t>(kPeerExperts) + e) * kPeerH + 32 * b + i] * x.qs[i];
        s += static_cast<double>(ws[(static_cast<size_t>(kPeerExperts) + e) * (kPeerH / 32) + b]) *
             trevik::testing_support::half_value(x.d) * dot;
      }
      lg.push_back({-s, e});
    }
    std::sort(lg.begin(), lg.end());
    for (int p = 0; p < kPeerPicks; ++p) mark[lg[p].second] = true;
  }
  std::vector<uint64_t> want;
  for (int e = 0; e < kPeerExperts; ++e)
    if (mark[e] && rig.table[kPeerExperts + e]) want.push_back(rig.table[kPeerExperts + e]);
  ASSERT_EQ(want.size(), len);
  // The list sits after the two plans, the counters and the logits.
  const size_t at = static_cast<size_t>(1024 * kPeerW + 2 * 12 * (kPeerH / 32) * 36 + 2 * sizeof(tk::DmHostPlan) +
                                        528 + 5 * 512 * 4);
  std::vector<uint64_t> got(len);
  std::memcpy(got.data(), rig.scratch_after.data() + at, len * 8);
  EXPECT_EQ(want, got);
}

TEST(DecMoePeer, AStopBeforeTheFirstSlotEndsWithoutDone) {
  PeerRig rig;
  __atomic_store_n(rig.ctl.p, 0xFFFFFFFFu, __ATOMIC_RELEASE);
  rig.run(2, [] {});
  EXPECT_EQ(0u, rig.done());
  EXPECT_EQ(0u, rig.record.p->w[0]) << tk::dm_abort_report(rig.record.p);
}

TEST(DecMoePeer, EntriesItCannotServeAbortTheRing) {
  struct Case {
    const char* what;
    uint32_t reason;
    Slot slot;
  } cases[] = {{"a missing expert", 4, {}},
               {"an entry at row 12", 2, {}},
               {"a group of more entries than rows", 2, {}}};
  cases[0].slot = slot_of(2, 3);
  cases[0].slot.ids[1] = 7;  // not on the peer
  cases[0].slot.kinds[1] = 2;
  cases[1].slot = slot_of(13, 4);
  cases[1].slot.ids[12 * kPeerPicks] = 9;
  cases[1].slot.kinds[12 * kPeerPicks] = 2;
  cases[1].slot.ids[12 * kPeerPicks + 1] = 10;  // no repeat in the row
  cases[2].slot = slot_of(7, 5);
  for (int t = 0; t < 7; ++t)
    for (int p = 0; p < 2; ++p) {  // a malformed plan: expert 6 twice in every row, 14 entries
      cases[2].slot.ids[t * kPeerPicks + p] = 6;
      cases[2].slot.kinds[t * kPeerPicks + p] = 2;
    }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerRig rig;
    rig.run(2, [&] { rig.publish(0, c.slot); });
    EXPECT_EQ(0xFFFFFFFFu, rig.done());
    const auto& w = rig.record.p->w;
    EXPECT_EQ(c.reason, w[0]);
    EXPECT_EQ(1u, w[1]) << "ring";
    EXPECT_EQ(0u, w[2]) << "layer";
    EXPECT_EQ(static_cast<uint32_t>(c.slot.tokens), w[3]);
    EXPECT_EQ(0u, w[5]) << "planning";
    const std::string text = tk::dm_abort_report(rig.record.p);
    EXPECT_NE(std::string::npos, text.find(c.reason == 4 ? "an entry the peer cannot serve"
                                                         : "a group of more entries than tokens"))
        << text;
  }
}

}  // namespace

namespace {

TEST(DecMoePeer, LaunchLimits) {
  EXPECT_GT(tk::dm_peer_max_blocks(false), 0);
  EXPECT_GT(tk::dm_peer_max_blocks(true), 0);
  EXPECT_EQ(64 * 1024 + 2560 / 32 * 864 + 27440, tk::dm_peer_scratch_bytes(2560, 64));
}

}  // namespace

namespace {

// A block the card stops scheduling: block 1 stands at its first sleep, inside the first grid
// barrier after its arrival. Block 0 passes that barrier, computes its share of the group's
// gate/up items and waits for the rest; after 0.2 s of device time it gives up with reason 1.
// The scratch comes from a window that ended in an abort with its group counters full: they
// must not let block 0 go on to the down items early.
TEST(DecMoePeer, AGroupWaitPastTheLimitAbortsWithItsRecord) {
  PeerRig rig;
  trevik::hostcuda::set_device_clock_slowdown(0.05);  // the 0.2 s limit passes in 10 ms
  Mapped<uint32_t> ctrl(16);
  rig.ctrl_words = ctrl.p;
  rig.scratch_before.assign(static_cast<size_t>(tk::dm_peer_scratch_bytes(kPeerH, kPeerW)), 0);
  const size_t counters =
      static_cast<size_t>(1024 * kPeerW + 2 * 12 * (kPeerH / 32) * 36 + 2 * sizeof(tk::DmHostPlan));
  for (int g = 0; g <= 128; ++g) {
    const uint32_t full = 2 * kPeerW / 8;
    std::memcpy(rig.scratch_before.data() + counters + 4 * g, &full, 4);
  }
  const Slot sl = slot_of(3, 21);
  trevik::hostcuda::hold_block(tk::dm_peer_kernel<false, false>, 1);
  rig.run(2, [&] {
    while (!trevik::hostcuda::held_block_waiting()) std::this_thread::yield();
    rig.publish(0, sl);
    // Ends with the abort, or with block 0 through the slot (stale counters let it pass).
    while (rig.done() != 0xFFFFFFFFu && __atomic_load_n(ctrl.p, __ATOMIC_ACQUIRE) == 0)
      std::this_thread::yield();
    __atomic_store_n(rig.ctl.p, 0xFFFFFFFFu, __ATOMIC_RELEASE);  // the ring ends either way
    trevik::hostcuda::release_held_block();
  });
  ASSERT_EQ(0xFFFFFFFFu, rig.done()) << "block 0 did not wait for the group's items";
  const auto& w = rig.record.p->w;
  EXPECT_EQ(1u, w[0]) << "a wait past the limit";
  EXPECT_EQ(1u, w[1]) << "ring";
  EXPECT_EQ(0u, w[2]) << "layer";
  EXPECT_EQ(3u, w[3]) << "tokens";
  EXPECT_EQ(0u, w[4]) << "block";
  EXPECT_EQ(1u, w[5]) << "waiting for gate/up items";
  EXPECT_EQ(0u, w[6]) << "block 0's first down item is group 0's";
  EXPECT_EQ(static_cast<uint32_t>(2 * kPeerW / 8), w[8]) << "items of a group";
  EXPECT_LT(w[7], w[8]);
  EXPECT_GT(w[9], 0u) << "groups";
  const std::string text = tk::dm_abort_report(rig.record.p);
  EXPECT_NE(std::string::npos,
            text.find("(a wait past the limit): layer 0, 3 tokens; block 0 waiting for a group's "
                      "gate/up items (group 0: "))
      << text;
}

// The host releases the ring while block 0 waits at a grid barrier for block 1, which stands
// inside the previous slot's barrier: block 0 leaves with reason 3 at the barrier.
TEST(DecMoePeer, AHostReleaseAtAGridBarrierAbortsWithItsRecord) {
  PeerRig rig;
  Mapped<uint32_t> ctrl(16);
  rig.ctrl_words = ctrl.p;
  const Slot empty{2, std::vector<int32_t>(2 * kPeerPicks, 0), std::vector<int32_t>(2 * kPeerPicks, 0)};
  const Slot sl = slot_of(3, 22);
  trevik::hostcuda::hold_block(tk::dm_peer_kernel<false, false>, 1);
  auto arrivals = [&] { return __atomic_load_n(ctrl.p + 1, __ATOMIC_ACQUIRE); };
  rig.run(2, [&] {
    while (!trevik::hostcuda::held_block_waiting()) std::this_thread::yield();
    rig.publish(0, empty);
    while (arrivals() < 2) std::this_thread::yield();  // block 0 passed slot 0's barrier
    rig.publish(1, sl);
    while (arrivals() < 3) std::this_thread::yield();  // block 0 waits in slot 1's barrier
    __atomic_store_n(rig.ctl.p, 0xFFFFFFFFu, __ATOMIC_RELEASE);
    while (rig.done() != 0xFFFFFFFFu) std::this_thread::yield();
    trevik::hostcuda::release_held_block();
  });
  const auto& w = rig.record.p->w;
  EXPECT_EQ(3u, w[0]) << "released by the host";
  EXPECT_EQ(2u, w[1]) << "ring";
  EXPECT_EQ(0xFFFFFFFFu, w[2]) << "no layer at a barrier";
  EXPECT_EQ(2u, w[5]) << "at a grid barrier";
  EXPECT_EQ(0xFFFFFFFFu, w[6]) << "no group";
  EXPECT_EQ(3u, w[7]) << "arrivals";
  EXPECT_EQ(4u, w[8]) << "expected arrivals";
  const std::string text = tk::dm_abort_report(rig.record.p);
  EXPECT_NE(std::string::npos,
            text.find("aborted ring 2 (released by the host): layer -1, 0 tokens; block 0 at a grid "
                      "barrier (group -1: 3 of 4;"))
      << text;
}

}  // namespace
