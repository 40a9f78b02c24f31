// The peer card's persistent kernel with a fake main card ringing its ring: the rows it returns,
// its done words, a stop before the first slot and the aborts for entries it cannot serve.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../kernels_experts/support.h"
#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/peer.h"
#include "dm_test_support.h"
#include "route_model.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int kH = 256, kW = 64, kExperts = 16, kPicks = 4, kSlots = 2;

using dm_test::Mapped;

using dm_test::decode;

// One slot the fake main card publishes.
struct Slot {
  int tokens;
  std::vector<int32_t> ids, kinds;
};

// The stand-in runs device code on CPU threads: its clock runs 20 times slower here so that the
// kernel's 0.2 s wait limit is not reached by a loaded machine.
struct SlowDeviceClock {
  SlowDeviceClock() { trevik::hostcuda::set_device_clock_slowdown(20.0); }
  ~SlowDeviceClock() { trevik::hostcuda::set_device_clock_slowdown(1.0); }
};

struct PeerRig {
  SlowDeviceClock slow;
  tk::NativeExpertLayout L;
  std::vector<uint8_t> blobs;
  Dev<uint8_t> d_blobs;
  std::vector<uint64_t> table;  // [layer][expert]
  std::vector<std::vector<float>> x;  // per slot: tokens x kH floats
  Mapped<tk::DmHostPlan> plans{kSlots};
  Mapped<uint8_t> rows{static_cast<size_t>(kSlots) * 16 * (kH / 32) * 36};
  Mapped<uint32_t> ctl{64};  // doorbell 0, done 16, mixer words 48..
  Mapped<tk::DmAbortRecord> record{1};
  Mapped<float> out{static_cast<size_t>(128) * kH};
  int64_t row_stride = 16LL * (kH / 32) * 36;

  static tk::NativeExpertLayout layout() {
    tk::NativeExpertLayout l;
    tk::native_expert_layout(l, 8, 8, kH, kW, 0.0f);
    return l;
  }
  static std::vector<uint8_t> make_blobs(const tk::NativeExpertLayout& l) {
    std::mt19937 rng(12);
    std::vector<uint8_t> b;
    for (int e = 0; e < kExperts; ++e) {
      const auto gu = tk::test::weights(8, static_cast<size_t>(2 * kW * kH / 32), rng);
      const auto dn = tk::test::weights(8, static_cast<size_t>(kH * kW / 32), rng);
      std::vector<uint8_t> one(static_cast<size_t>(l.blob_bytes));
      std::memcpy(one.data(), gu.data(), gu.size());
      std::memcpy(one.data() + l.down_offset, dn.data(), dn.size());
      b.insert(b.end(), one.begin(), one.end());
    }
    return b;
  }
  PeerRig() : L(layout()), blobs(make_blobs(L)), d_blobs(blobs) {
    for (int layer = 0; layer < kSlots; ++layer)
      for (int e = 0; e < kExperts; ++e)
        table.push_back(e % 4 == 3 ? 0 : reinterpret_cast<uint64_t>(d_blobs.p) + static_cast<uint64_t>(e) * L.blob_bytes);
    const uint32_t s = tk::kDmPeerSentinel;
    for (int i = 0; i < 128 * kH; ++i) std::memcpy(out.p + i, &s, 4);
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
    std::vector<float> xs(static_cast<size_t>(sl.tokens) * kH);
    for (auto& v : xs) v = nd(g);
    x.push_back(xs);
    auto* q = reinterpret_cast<tk::block_q8_1*>(rows.p + k * row_stride);
    for (int b = 0; b < std::min(sl.tokens, 16) * kH / 32; ++b) q[b] = dm_model::quantize(xs.data() + 32 * b);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const uint32_t bell = static_cast<uint32_t>(k + 1) | (static_cast<uint32_t>(sl.tokens) << 16) |
                          (h.n_peer > 0 ? tk::kDmBellHasEntries : 0u);
    __atomic_store_n(ctl.p, bell, __ATOMIC_RELEASE);
  }

  uint32_t done() { return __atomic_load_n(ctl.p + 16, __ATOMIC_ACQUIRE); }

  // The expert's output for slot k's token row, from the published q8_1 row, in double.
  std::vector<double> expected(int k, int token, int id) const {
    const uint8_t* blob = blobs.data() + static_cast<size_t>(id) * L.blob_bytes;
    const auto* q = reinterpret_cast<const tk::block_q8_1*>(rows.p + k * row_stride) + token * (kH / 32);
    std::vector<double> xin(kH), act(kW), o(kH);
    for (int i = 0; i < kH; ++i) xin[i] = trevik::testing_support::half_value(q[i / 32].d) * q[i / 32].qs[i % 32];
    for (int r = 0; r < kW; ++r) {
      const auto g = decode(8, blob + r * L.gate_row_bytes, kH), u = decode(8, blob + L.up_offset + r * L.up_row_bytes, kH);
      double a = 0, b = 0;
      for (int i = 0; i < kH; ++i) {
        a += g[i] * xin[i];
        b += u[i] * xin[i];
      }
      act[r] = a / (1 + std::exp(-a)) * b;
    }
    // The activation reaches the down product as q8_1 rows.
    std::vector<float> actf(act.begin(), act.end());
    for (int b = 0; b < kW / 32; ++b) {
      const auto blk = dm_model::quantize(actf.data() + 32 * b);
      for (int i = 0; i < 32; ++i) act[32 * b + i] = trevik::testing_support::half_value(blk.d) * blk.qs[i];
    }
    for (int c = 0; c < kH; ++c) {
      const auto d = decode(8, blob + L.down_offset + c * L.down_row_bytes, kW);
      double s = 0;
      for (int r = 0; r < kW; ++r) s += d[r] * act[r];
      o[c] = s;
    }
    return o;
  }

  // Runs a launch over `slots` published by `main`; returns when the kernel has ended.
  template <class Main>
  void run(int blocks, Main&& main) {
    Dev<uint64_t> d_table(table);
    Dev<tk::NativeExpertLayout> layouts(std::vector<tk::NativeExpertLayout>(kSlots, L));
    Dev<uint8_t> scratch(static_cast<size_t>(tk::dm_peer_scratch_bytes(kH, kW)));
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
    a.n_expert = kExperts;
    a.picks = kPicks;
    a.hidden = kH;
    a.width = kW;
    a.n_slots = kSlots;
    a.scratch = scratch.p;
    a.ctrl = ctrl.p;
    a.abort = record.p;
    cudaStream_t s;
    cudaStreamCreate(&s);
    ASSERT_TRUE(a.dec_moe_peer_launch(blocks, s, false));
    main();
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    cudaStreamDestroy(s);
  }
};

Slot slot_of(int tokens, uint32_t seed) {
  std::mt19937 g(seed);
  Slot s;
  s.tokens = tokens;
  std::uniform_int_distribution<int> id(0, kExperts - 1), kind(0, 2);
  for (int e = 0; e < tokens * kPicks; ++e) {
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
    s.ids[kPicks] = 5;
    s.kinds[kPicks] = 2;
  }
  for (int t = 0; t < tokens; ++t)
    for (int p = 1; p < kPicks; ++p)
      for (int q = 0; q < p; ++q)
        if (s.ids[t * kPicks + p] == s.ids[t * kPicks + q]) s.kinds[t * kPicks + p] = -1;
  return s;
}

TEST(DecMoePeer, ServesEverySlotAndLeavesOtherRowsArmed) {
  for (int blocks : {1, 3}) {
    SCOPED_TRACE(testing::Message() << blocks << " blocks");
    PeerRig rig;
    const Slot slots[kSlots] = {slot_of(3, 1), slot_of(5, 2)};
    rig.run(blocks, [&] {
      for (int k = 0; k < kSlots; ++k) {
        if (k > 0) {
          // The layer's rows are complete once done reaches its seq; check them, re-arm them
          // like the combine does, then publish the next layer.
          while (rig.done() < static_cast<uint32_t>(k)) std::this_thread::yield();
          const uint32_t sentinel = tk::kDmPeerSentinel;
          for (int i = 0; i < 128 * kH; ++i) std::memcpy(rig.out.p + i, &sentinel, 4);
        }
        rig.publish(k, slots[k]);
      }
      while (rig.done() < kSlots) std::this_thread::yield();
    });
    EXPECT_EQ(static_cast<uint32_t>(kSlots), rig.done());
    EXPECT_EQ(0u, rig.record.p->w[0]) << tk::dm_abort_report(rig.record.p);
    // The last slot's rows: peer entries near the reference, the others still the sentinel.
    const Slot& sl = slots[kSlots - 1];
    for (int e = 0; e < sl.tokens * kPicks; ++e) {
      const float* row = rig.out.p + static_cast<size_t>(e) * kH;
      uint32_t first;
      std::memcpy(&first, row, 4);
      if (sl.kinds[e] != 2) {
        EXPECT_EQ(tk::kDmPeerSentinel, first) << "entry " << e;
        continue;
      }
      const auto want = rig.expected(kSlots - 1, e / kPicks, sl.ids[e]);
      double rms = 0;
      for (double v : want) rms += v * v;
      rms = std::sqrt(rms / kH);
      // Float sums against double ones (a code at a rounding edge may differ): within 1% of the rms.
      for (int c = 0; c < kH; ++c) ASSERT_NEAR(want[c], row[c], 0.01 * rms) << "entry " << e << " col " << c;
    }
  }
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
  } cases[] = {
      {"a missing expert", 4, {}}, {"an entry at row 12", 2, {}}, {"a group of more entries than rows", 2, {}}};
  cases[0].slot = slot_of(2, 3);
  cases[0].slot.ids[1] = 7;  // not on the peer
  cases[0].slot.kinds[1] = 2;
  cases[1].slot = slot_of(13, 4);
  cases[1].slot.ids[12 * kPicks] = 9;
  cases[1].slot.kinds[12 * kPicks] = 2;
  cases[1].slot.ids[12 * kPicks + 1] = 10;  // no repeat in the row
  cases[2].slot = slot_of(7, 5);
  for (int t = 0; t < 7; ++t)
    for (int p = 0; p < 2; ++p) {  // a malformed plan: expert 6 twice in every row, 14 entries
      cases[2].slot.ids[t * kPicks + p] = 6;
      cases[2].slot.kinds[t * kPicks + p] = 2;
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

TEST(DecMoePeer, LaunchLimitsAndTheMixerBuild) {
  EXPECT_GT(tk::dm_peer_max_blocks(false), 0);
  EXPECT_EQ(64 * 1024 + 2560 / 32 * 864 + 27440, tk::dm_peer_scratch_bytes(2560, 64));
  tk::DmPeerArgs a{};
  a.mix_rec = reinterpret_cast<const tk::DmMixRec*>(&a);  // a mixer share this build does not compute
  EXPECT_FALSE(a.dec_moe_peer_launch(1, nullptr, false));
}

}  // namespace
