// The device-planned MoE tail: its token limit, the staged share's split table and the
// residency table uploads (only the changed span, everything on the first call, small peer
// changes as puts and larger ones as one copy, a failed upload sent again by the next call, the
// landed word), the window timing report folded from known stamps, the wait statistics report,
// the router predictor's low-bit copies and the CPU pool's warm job.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include "platform/device_caches.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/expert_source.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/glue.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"

#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/router_predictor.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "pack/expert_layout.h"
#include "tests/support/device_vector.h"
#include "tests/support/quiet_expert_source.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;

TEST(WindowTail, TokenLimitFollowsTheRoutedCountAndThePeers) {
  EXPECT_EQ(q4::tail_token_limit(false, 10), 12);
  EXPECT_EQ(q4::tail_token_limit(false, 8), 16);
  EXPECT_EQ(q4::tail_token_limit(false, 0), 16);
  EXPECT_EQ(q4::tail_token_limit(false, 100), 1);
  EXPECT_EQ(q4::tail_token_limit(true, 4), 12);
}

TEST(WindowTail, PeerKernelsOnOneCardShareItsBlocks) {
  EXPECT_EQ(q4::shared_peer_blocks(6, {1, 2}, 1), 6);     // cards of their own
  EXPECT_EQ(q4::shared_peer_blocks(6, {1, 1, 2}, 1), 3);  // the peer and a further peer on card 1
  EXPECT_EQ(q4::shared_peer_blocks(7, {1, 1}, 1), 3);
  EXPECT_EQ(q4::shared_peer_blocks(1, {1, 1}, 1), 1);     // at least one
}

TEST(WindowTail, StagedShareTableKeepsTheSmallerMoveOnATie) {
  // 45,000-byte blobs at 45 bytes/ns: an expert costs 1 us on the CPU and 1 us on the bus.
  const auto t = q4::staged_share_table(45000, 16, 45.0);
  EXPECT_EQ(t[0], 0);
  for (int n = 1; n <= 21; ++n) EXPECT_EQ(t[n], 0) << n;
  EXPECT_EQ(t[22], 1);  // 36 against 37 for none
  EXPECT_EQ(t[24], 2);
  EXPECT_EQ(t[26], 3);
  EXPECT_EQ(t[40], 10);
  EXPECT_EQ(t[51], 15);  // 15 and 16 both cost 51
  for (int n = 52; n <= 128; ++n) EXPECT_EQ(t[n], 16) << n;
  EXPECT_EQ(q4::staged_min_misses(t), 22);
  // A very slow bus (and a bus of no rate) moves nothing.
  const auto slow = q4::staged_share_table(45000, 16, 1e-6);
  for (int n = 0; n <= 128; ++n) EXPECT_EQ(slow[n], 0) << n;
  EXPECT_EQ(q4::staged_min_misses(slow), 128);
  EXPECT_EQ(q4::staged_share_table(45000, 16, 0.0), slow);
}

// A bare engine on card 0 with the tail's tables over N entries; the test owns the host truth.
struct TableRig {
  static constexpr int64_t kN = 6000;  // 24,000 residency bytes: two pieces of a chunked copy
  q4::VerifyEngine e;
  std::vector<int32_t> truth = std::vector<int32_t>(kN, -1);
  std::vector<uint64_t> offsets;
  std::vector<int32_t> peer_truth = std::vector<int32_t>(kN, -1);
  q4::TailPeerView peer;
  static constexpr uint64_t kSlotBase = 0x100000000ull, kPeerBase = 0x200000000ull;

  explicit TableRig(bool with_peer, bool with_offsets) {
    for (int64_t i = 0; i < kN; i += 3) truth[i] = static_cast<int32_t>(i / 3);
    e.tier.vram_table = truth.data();
    e.tier.slot_base = kSlotBase;
    e.tier.slot_bytes = 4096;
    if (with_offsets) {
      for (int64_t s = 0; s < kN; ++s) offsets.push_back(static_cast<uint64_t>(s) * 5000 + 128);
      e.tier.slot_offsets = offsets.data();
      e.tier.slot_offsets_len = kN;
    }
    for (int64_t i = 1; i < kN; i += 4) peer_truth[i] = static_cast<int32_t>(i);
    peer.device = with_peer ? 1 : -1;
    peer.residency = peer_truth.data();
    peer.slot_address = [](int32_t slot) { return kPeerBase + static_cast<uint64_t>(slot) * 64; };
    std::string error;
    EXPECT_TRUE(e.create_tail_tables(kN, 4, &peer, {}, error)) << error;
  }
  q4::DmTail& t() { return *static_cast<q4::DmTail*>(e.tail); }
  uint64_t glue(int64_t i) const {
    const int32_t s = truth[i];
    if (s < 0) return 0;
    return kSlotBase + (offsets.empty() ? static_cast<uint64_t>(s) * 4096 : offsets[s]);
  }
  uint64_t peer_address(int64_t i) const {
    return peer_truth[i] < 0 ? 0 : kPeerBase + static_cast<uint64_t>(peer_truth[i]) * 64;
  }
  std::vector<int32_t> plan() {
    std::vector<int32_t> out(kN);
    cudaDeviceSynchronize();
    cudaMemcpy(out.data(), t().plan_table, kN * 4, cudaMemcpyDeviceToHost);
    return out;
  }
  std::vector<uint64_t> glue_table() {
    std::vector<uint64_t> out(kN);
    cudaDeviceSynchronize();
    cudaMemcpy(out.data(), t().entry_words, kN * 8, cudaMemcpyDeviceToHost);
    return out;
  }
  std::vector<uint64_t> peer_table() {
    std::vector<uint64_t> out(kN);
    cudaSetDevice(1);
    cudaDeviceSynchronize();
    cudaMemcpy(out.data(), t().peer.table, kN * 8, cudaMemcpyDeviceToHost);
    cudaSetDevice(0);
    return out;
  }
  std::vector<int32_t> peer_main() {
    std::vector<int32_t> out(kN);
    cudaDeviceSynchronize();
    cudaMemcpy(out.data(), t().peer.table_main, kN * 4, cudaMemcpyDeviceToHost);
    return out;
  }
  void expect_main_in_step(const char* when) {
    EXPECT_EQ(plan(), truth) << when;
    const std::vector<uint64_t> g = glue_table();
    int wrong = 0;
    for (int64_t i = 0; i < kN; ++i) wrong += g[i] != glue(i);
    EXPECT_EQ(wrong, 0) << when;
  }
  void expect_peer_in_step(const char* when) {
    EXPECT_EQ(peer_main(), peer_truth) << when;
    const std::vector<uint64_t> p = peer_table();
    int wrong = 0;
    for (int64_t i = 0; i < kN; ++i) wrong += p[i] != peer_address(i);
    EXPECT_EQ(wrong, 0) << when;
  }
};

class WindowTailTables : public ::testing::Test {
 protected:
  void TearDown() override {
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

TEST_F(WindowTailTables, FirstCallSendsEverythingLaterCallsOnlyTheChangedSpan) {
  for (bool with_offsets : {false, true}) {
    SCOPED_TRACE(with_offsets ? "slot offsets" : "slot bytes");
    TableRig rig(false, with_offsets);
    std::string error;
    ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
    rig.expect_main_in_step("first call");
    // Poison the device copies outside the span [100, 203) that changes next: an upload that
    // sends more than the span overwrites them.
    const int32_t bad = 0x5A5A5A5A;
    cudaMemcpy(rig.t().plan_table + 99, &bad, 4, cudaMemcpyHostToDevice);
    cudaMemcpy(rig.t().plan_table + 203, &bad, 4, cudaMemcpyHostToDevice);
    const uint64_t bad_glue = 0xABCDEFull;
    cudaMemcpy(rig.t().entry_words + 203, &bad_glue, 8, cudaMemcpyHostToDevice);
    rig.truth[100] = -1;  // was slot 33
    rig.truth[202] = 7;   // was not resident
    ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
    std::vector<int32_t> p = rig.plan();
    EXPECT_EQ(p[99], bad);
    EXPECT_EQ(p[203], bad);
    EXPECT_EQ(p[100], -1);
    EXPECT_EQ(p[202], 7);
    const std::vector<uint64_t> g = rig.glue_table();
    EXPECT_EQ(g[100], 0u);
    EXPECT_EQ(g[202], rig.glue(202));
    EXPECT_EQ(g[203], bad_glue);
    // Nothing changed: nothing is sent (the poison stays).
    ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
    EXPECT_EQ(rig.plan()[99], bad);
  }
}

TEST_F(WindowTailTables, AFailedUploadIsSentAgainByTheNextCall) {
  struct Case {
    int nth;  // which copy of the call fails
    const char* text;
  };
  for (const Case& c : {Case{1, "verify: device-planned MoE residency upload"}, Case{2, "verify: glue table upload"}}) {
    SCOPED_TRACE(c.text);
    TableRig rig(false, false);
    std::string error;
    ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
    rig.truth[500] = 4321;
    hostcuda::inject_fault(hostcuda::FaultSite::async_copy, c.nth);
    EXPECT_FALSE(rig.e.upload_moe_tables(error));
    EXPECT_EQ(error, c.text);
    hostcuda::clear_faults();
    error.clear();
    ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
    rig.expect_main_in_step("after the failure");
  }
}

TEST_F(WindowTailTables, PeerChangesUpTo1280GoAsPutsMoreAsOneCopy) {
  hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  TableRig rig(true, false);
  std::string error;
  ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
  rig.expect_main_in_step("first call");
  rig.expect_peer_in_step("first call");
  // Poison an unchanged entry inside the span of the next changes: puts leave it, a range copy
  // rewrites it.
  auto poison = [&](int64_t i) {
    const uint64_t bad = 0xDEADull;
    cudaSetDevice(1);
    cudaMemcpy(rig.t().peer.table + i, &bad, 8, cudaMemcpyHostToDevice);
    cudaSetDevice(0);
    return bad;
  };
  auto change = [&](int64_t count) {  // every other entry from 2
    for (int64_t j = 0; j < count; ++j) {
      const int64_t i = 2 + 2 * j;
      rig.peer_truth[i] = rig.peer_truth[i] < 0 ? static_cast<int32_t>(9000 + j) : -1;
    }
  };
  change(1280);
  const uint64_t bad = poison(3);
  ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
  std::vector<uint64_t> p = rig.peer_table();
  EXPECT_EQ(p[3], bad);
  for (int64_t j = 0; j < 1280; ++j) ASSERT_EQ(p[2 + 2 * j], rig.peer_address(2 + 2 * j)) << j;
  EXPECT_EQ(rig.peer_main(), rig.peer_truth);

  change(1281);
  poison(3);
  ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
  rig.expect_peer_in_step("1,281 changes");
}

TEST_F(WindowTailTables, AFailedPeerUpdateIsSentAgainByTheNextCall) {
  hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  TableRig rig(true, false);
  std::string error;
  ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
  rig.peer_truth[10] = 77;
  rig.peer_truth[4000] = -1;
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
  EXPECT_FALSE(rig.e.upload_moe_tables(error));
  EXPECT_EQ(error, "verify: device-planned MoE peer table update");
  hostcuda::clear_faults();
  error.clear();
  ASSERT_TRUE(rig.e.upload_moe_tables(error)) << error;
  rig.expect_peer_in_step("after the failure");
}

TEST_F(WindowTailTables, TwoFurtherPeersAreServedAndKeptInStep) {
  hostcuda::configure_cards("5090,5090,5090,5090,5090");
  trevik::platform::reset_device_caches();
  constexpr int64_t N = 64;
  std::vector<std::vector<int32_t>> truth(3, std::vector<int32_t>(N, -1));
  std::vector<q4::TailPeerView> views(3);
  for (int j = 0; j < 3; ++j) {
    views[j].device = 2 + j;
    views[j].residency = truth[j].data();
    views[j].slot_address = [j](int32_t slot) { return 0x1000ull * (j + 1) + static_cast<uint64_t>(slot) * 8; };
    for (int64_t i = j; i < N; i += 5) truth[j][i] = static_cast<int32_t>(i);
  }
  std::vector<int32_t> vram(N, -1);
  q4::VerifyEngine e;
  e.tier.vram_table = vram.data();
  std::string error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.create_tail_tables(N, 2, nullptr, views, error)) << error;
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("the device plan serves 2 further peers; the others' experts run on the CPU"),
            std::string::npos)
      << text;
  auto& t = *static_cast<q4::DmTail*>(e.tail);
  ASSERT_EQ(t.further.size(), 2u);
  auto check = [&](const char* when) {
    for (int j = 0; j < 2; ++j) {
      std::vector<int32_t> main(N);
      std::vector<uint64_t> table(N);
      cudaSetDevice(0);
      cudaDeviceSynchronize();
      cudaMemcpy(main.data(), t.further[j].table_main, N * 4, cudaMemcpyDeviceToHost);
      cudaSetDevice(2 + j);
      cudaDeviceSynchronize();
      cudaMemcpy(table.data(), t.further[j].table, N * 8, cudaMemcpyDeviceToHost);
      cudaSetDevice(0);
      EXPECT_EQ(main, truth[j]) << when << " peer " << j;
      for (int64_t i = 0; i < N; ++i)
        ASSERT_EQ(table[i], truth[j][i] < 0 ? 0 : 0x1000ull * (j + 1) + static_cast<uint64_t>(truth[j][i]) * 8)
            << when << " peer " << j << " entry " << i;
    }
  };
  ASSERT_TRUE(e.upload_moe_tables(error)) << error;
  check("first call");
  truth[1][7] = 3;
  truth[0][0] = -1;
  ASSERT_TRUE(e.upload_moe_tables(error)) << error;
  check("after changes");
}

TEST_F(WindowTailTables, LandedValueGoesToTheLastLayerWord) {
  q4::VerifyEngine bare;
  std::string error;
  EXPECT_TRUE(bare.upload_landed(5, error));  // no tail: nothing to do
  EXPECT_EQ(bare.landed_words_device(), nullptr);
  EXPECT_TRUE(bare.sync_tables(nullptr));
  TableRig rig(false, false);
  ASSERT_NE(rig.e.landed_words_device(), nullptr);
  for (uint32_t v = 1; v <= 9; ++v) ASSERT_TRUE(rig.e.upload_landed(v * 11, error)) << error;
  ASSERT_TRUE(rig.e.sync_tables(nullptr));
  cudaDeviceSynchronize();
  std::vector<uint32_t> words(5);
  cudaMemcpy(words.data(), rig.t().layer_counts, 20, cudaMemcpyDeviceToHost);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 0, 0, 99}));
  EXPECT_EQ(rig.t().landed_slot, 1);  // nine values round a ring of eight
}

// A bare 4-layer engine (layer 3 is an attention layer) with the layer clock on and its stamps
// written by the test in units of 10 us.
struct ClockRig {
  static constexpr uint64_t U = 10000;
  q4::VerifyEngine e;
  std::vector<uint64_t> stamps = std::vector<uint64_t>(4 * 33 + 8, 0);
  ClockRig() {
    e.geometry.layers = 4;
    e.geometry.attn_interval = 4;
    e.layer_clock = true;
    cudaMalloc(reinterpret_cast<void**>(&e.layer_stamps), stamps.size() * 8);
    e.layer_stamps_host.assign(stamps.size(), 0);
    q4::window_timing() = q4::WindowTiming{};
  }
  ~ClockRig() { q4::window_timing() = q4::WindowTiming{}; }
  void set(int64_t layer, int phase, uint64_t at) { stamps[layer * 33 + phase] = at * U; }
  void window(int k, uint64_t at) { stamps[4 * 33 + k] = at * U; }
  void fold() {
    cudaMemcpy(e.layer_stamps, stamps.data(), stamps.size() * 8, cudaMemcpyHostToDevice);
    e.collect_stamps();
  }
};

TEST(WindowTiming, ReportFoldsKnownStampsIntoPhases) {
  ClockRig rig;
  rig.window(2, 1000);  // graph start
  rig.set(0, 0, 2000);
  rig.set(0, 1, 2500);
  rig.set(0, 2, 3000);
  rig.set(0, 3, 2200);  // before the running base: neither adds nor moves it
  rig.set(0, 16, 3600);
  rig.set(0, 24, 4000);
  rig.set(1, 0, 4300);  // gap 300 after layer 0
  rig.set(1, 27, 4400);
  rig.set(1, 28, 4600);
  rig.set(1, 1, 4900);  // hc-read0's 600 split into 100, 200 and 300
  rig.set(1, 24, 5900);
  rig.set(2, 0, 500);  // written before this window's start: the layer adds nothing
  rig.set(2, 5, 800);
  rig.set(3, 0, 6000);
  rig.set(3, 13, 7000);
  rig.set(3, 24, 7500);
  rig.window(0, 8000);  // head
  rig.window(1, 9000);
  rig.window(3, 9500);  // commit
  rig.window(4, 9800);
  q4::WindowTiming& r = q4::window_timing();
  r.host_on = 1;
  r.draft_end = 1500 * ClockRig::U;
  r.previous_end = 100 * ClockRig::U;
  r.draft_count = 2;
  r.idle_verify_draft = 4e6;
  r.draft_gpu = 6e6;
  rig.e.launch_ms = 2.5;
  rig.fold();
  EXPECT_EQ(r.last_end, 9000 * ClockRig::U);
  EXPECT_EQ(r.draft_end, 0u);
  // One window: every sum in ms is the stamps' difference / 100 (printed with 2 or 3 decimals).
  const std::string line = rig.e.timing_report("timing:");
  EXPECT_EQ(line,
            "timing: GDN layers: hc-read0 5.00 q8+qkv/q-idx gemv 5.00 out-proj 6.00 copy+combine 14.00 (gap) 3.00 "
            "head 10.00   hc0 norm 1.00   hc0 down 2.00   hc0 up 3.00 | QSA layers: attention 10.00 copy+combine "
            "5.00 | total 64.00 ms/window over 1 windows | graph launch 2.500 ms/window | GPU idle verify->draft "
            "2.000, draft GPU 3.000, idle draft->verify 5.000 ms | host ms/window: peer/copy sync 0.000 profile read "
            "0.000 host sample 0.000 run tail 0.000 commit 0.000 emit 0.000 draft stage 0.000 draft launch 0.000 "
            "draft wait 0.000 draft sync 0.000 draft prof read 0.000 run entry 0.000 stage+ple 0.000 dm_sync 0.000 "
            "peer launch 0.000 graph launch 0.000 adapt join 0.000 observe 0.000 apply_pending 0.000 "
            "window/penalty 0.000 adapt thread 0.000 commit GPU 3.000 commit>draft 83.000 verify>commit 94.000 | "
            "graph start->layer0 10.000 ms");
  // The report cleared what it printed.
  EXPECT_EQ(rig.e.timing_report("timing:"), "");
  EXPECT_EQ(rig.e.launch_ms, 0.0);
  EXPECT_EQ(r.draft_count, 0u);
  EXPECT_EQ(r.host_ms[28], 0.0);
}

TEST(WindowTiming, NoReportWithTheClockOffOrWithoutWindows) {
  ClockRig rig;
  EXPECT_EQ(rig.e.timing_report("timing:"), "");  // no window folded
  rig.set(0, 0, 2000);
  rig.set(0, 1, 2600);
  rig.fold();
  rig.e.layer_clock = false;
  EXPECT_EQ(rig.e.timing_report("timing:"), "");
  rig.e.layer_clock = true;
  EXPECT_EQ(rig.e.timing_report("t:"),
            "t: GDN layers: hc-read0 6.00 | QSA layers: | total 6.00 ms/window over 1 windows | graph launch 0.000 "
            "ms/window");
}

TEST(WindowTiming, TimelineCalibratesAndFlagsTheCurrentWindow) {
  q4::window_timeline_init(4);
  q4::WindowTimeline& t = q4::window_timeline();
  ASSERT_TRUE(t.on);
  EXPECT_EQ(t.events.size(), 42u);
  EXPECT_LT(t.base_host_ms, 1e30);
  q4::window_timeline_mark(1, nullptr, 0);
  EXPECT_EQ(t.recorded[1], 1);
  q4::window_timeline_mark(6, nullptr, 5);  // past the slots: nothing
  q4::window_timeline_flag(q4::kTimelineMainTable);
  EXPECT_EQ(t.flags[0], q4::kTimelineMainTable);
}

TEST(WindowTail, OffReasonsInTheirOrder) {
  q4::TailChecks on;
  on.native_pack = true;
  on.residency_table = true;
  on.capacity = 16;
  on.routed_k = 10;
  on.layers_covered = true;
  EXPECT_STREQ(q4::tail_off_reason(on), "");  // 12 tokens x 10 picks
  struct Case {
    const char* what;
    void (*change)(q4::TailChecks&);
    const char* reason;
  };
  const Case cases[] = {
      {"not native", [](q4::TailChecks& c) { c.native_pack = false; c.all_resident = true; },
       "the experts are not a native pack"},
      {"resident", [](q4::TailChecks& c) { c.all_resident = true; c.residency_table = false; },
       "every expert is resident"},
      {"no table", [](q4::TailChecks& c) { c.residency_table = false; c.routed_k = 100; }, "no host residency table"},
      {"peers, k 11, capacity 12", [](q4::TailChecks& c) { c.peers = true; c.routed_k = 11; c.capacity = 12; },
       "the window is too large"},
      {"peers, k 11, capacity 11", [](q4::TailChecks& c) { c.peers = true; c.routed_k = 11; c.capacity = 11; }, ""},
      {"peers, k 10", [](q4::TailChecks& c) { c.peers = true; }, ""},
      {"uncovered", [](q4::TailChecks& c) { c.layers_covered = false; },
       "an expert format the kernels do not cover"},
  };
  for (const Case& c : cases) {
    q4::TailChecks checks = on;
    c.change(checks);
    EXPECT_STREQ(q4::tail_off_reason(checks), c.reason) << c.what;
  }
}

TEST(WindowTail, TurningTheTailOffTurnsItsRouteOptionsOff) {
  q4::VerifyEngine e;
  e.tail_skip = 3;
  e.prior_lambda = 0.25f;
  ::testing::internal::CaptureStderr();
  e.turn_tail_off("every expert is resident");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("the device-planned MoE tail is off: every expert is resident"), std::string::npos) << text;
  EXPECT_NE(text.find("route-tail-skip is off: it needs the device-planned MoE tail"), std::string::npos) << text;
  EXPECT_NE(text.find("route-prior is off: it needs the device-planned MoE tail"), std::string::npos) << text;
  EXPECT_EQ(e.tail_skip, 0);
  EXPECT_EQ(e.prior_lambda, 0.0f);
  // The engine's own check: no published native layout comes first.
  pack::clear_expert_layout(4);
  EXPECT_EQ(e.tail_off_check(8, false), "the experts are not a native pack");
}

// The set-up of the tail on a stage of 2 MoE layers (8 Q8_0 experts of 2048 x 64, some out of
// VRAM): 10 picks a token and a capacity of 16 give 12 tokens, and every buffer of the window is
// there, sized for them; an owner that keeps the host-side plan and a model without experts get
// no tail and no line; the launch's part sends the tables and clears the hand-off words.
TEST(WindowTail, SetUpPlansTheTailWhenSomeExpertIsOutOfVram) {
  constexpr int64_t L = 2, X = 8, E = 2048, F = 64;
  kernels::NativeExpertLayout nl;
  kernels::native_expert_layout(nl, 8, 8, E, F, 0.0f);
  const int64_t B = nl.blob_bytes;
  std::string layout = "# experts v6 (n_expert 8)\n";
  for (int64_t l = 0; l < L; ++l) layout += std::to_string(l) + " 8 8 " + std::to_string(l * X * B) + " " + std::to_string(B) + "\n";
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout(layout, L, X, error, E, F, 0)) << error;
  std::vector<int32_t> truth(L * X, -1);
  for (int64_t i = 0; i < L * X; i += 2) truth[static_cast<size_t>(i)] = static_cast<int32_t>(i / 2);
  struct Case {
    const char* what;
    bool device_tail;
    int64_t experts;
    int32_t routed_k;
    int32_t tokens;  // 0: no tail
  };
  const Case cases[] = {
      {"10 picks", true, X, 10, 12}, {"2 picks, capacity 16", true, X, 2, 16}, {"the host plan kept", false, X, 2, 0},
      {"no experts", true, 0, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q4::NativeState state;
    state.routed_k = c.routed_k;
    q4::VerifyEngine e;
    e.geometry.layers = L;
    e.geometry.experts = c.experts;
    e.geometry.hidden = E;
    e.state = &state;
    e.capacity = 16;
    e.end_layer = L;
    e.device_tail = c.device_tail;
    e.tier.vram_table = truth.data();
    e.tier.slot_base = 0x100000000ull;
    e.tier.slot_bytes = B;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(e.plan_moe_tail(error)) << error;
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.tail_tokens, c.tokens);
    if (c.tokens == 0) {
      EXPECT_EQ(e.tail, nullptr);
      EXPECT_EQ(text, "");
      EXPECT_FALSE(e.tail_window(1));
      continue;
    }
    ASSERT_NE(e.tail, nullptr);
    EXPECT_NE(text.find("trevik verify: the MoE tail planned on the device\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("warms"), std::string::npos) << text;  // no pool, no source
    const auto& t = *static_cast<q4::DmTail*>(e.tail);
    EXPECT_EQ(t.tokens, c.tokens);
    EXPECT_EQ(t.rows_per_layer, E * c.tokens);
    EXPECT_EQ(t.q8_per_layer, c.tokens * E / 32 * 36);
    EXPECT_EQ(t.entries, L * X);
    const std::vector<const void*> buffers = {t.route_work, t.route_words, t.tail_q8,   t.layer_words,
                                              t.counter,    t.plans_host,  t.rows_host, t.q8_host,
                                              t.words_host, t.peer_rows_host};
    for (const void* p : buffers) EXPECT_NE(p, nullptr);
    EXPECT_EQ(t.layer_q8, t.q8_host);
    EXPECT_EQ(t.warm, nullptr);
    EXPECT_FALSE(t.publish_rows);
    // Windows up to the tail's tokens take it, longer ones the host plan.
    EXPECT_TRUE(e.tail_window(c.tokens));
    EXPECT_FALSE(e.tail_window(c.tokens + 1));
    auto* words = static_cast<uint32_t*>(t.words_host);
    for (int i = 0; i < 64; ++i) words[i] = 7;
    ASSERT_TRUE(e.launch_peer_windows(error)) << error;
    for (int byte : {0, 64, 128, 192, 208, 240}) EXPECT_EQ(words[byte / 4], 0u) << "byte " << byte;
    EXPECT_EQ(words[1], 7u);  // only the hand-off words
    std::vector<int32_t> sent(static_cast<size_t>(L * X));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(sent.data(), t.plan_table, sent.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(sent, truth);
    e.drop_tail();
    EXPECT_EQ(e.tail, nullptr);
  }
  pack::clear_expert_layout(0);
}

TEST(WindowTail, Nvfp4FastLayersArePlainNvfp4WindowsWithoutDoorbells) {
  std::string error;
  ASSERT_TRUE(pack::load_expert_layout("# experts v6 (n_expert 4)\n0 40 40 0 1769488\n1 8 8 7077952 3342336\n", 2,
                                       4, error, 2048, 512, 0))
      << error;
  q4::VerifyEngine e;
  e.geometry.experts = 4;
  e.zero_doorbell_ok = true;
  EXPECT_TRUE(e.nvfp4_fast_layer(0));
  EXPECT_FALSE(e.nvfp4_fast_layer(1));   // Q8_0 experts
  EXPECT_FALSE(e.nvfp4_fast_layer(2));   // past the layout
  EXPECT_FALSE(e.nvfp4_fast_layer(-1));
  e.doorbell_bank = true;                // a window with doorbells
  EXPECT_FALSE(e.nvfp4_fast_layer(0));
  e.doorbell_bank = false;
  e.geometry.experts = 0;
  EXPECT_FALSE(e.nvfp4_fast_layer(0));
  pack::clear_expert_layout(2);
}

TEST_F(WindowTailTables, RouteStatisticsBusRateAndLayerWaits) {
  TableRig rig(false, false);
  EXPECT_TRUE(rig.e.route_stats().empty());  // no statistics block
  cudaMalloc(reinterpret_cast<void**>(&rig.t().route_stats), 64);
  const uint64_t words[8] = {20, 10, 5, 0, 0, 0, 0, 0};
  cudaMemcpy(rig.t().route_stats, words, 64, cudaMemcpyHostToDevice);
  rig.e.tail_skip = 3;
  EXPECT_EQ(rig.e.route_stats(), (std::vector<std::string>{"route-tail-skip 3: 5 of 10 routed entries no GPU held "
                                                           "dropped (50.0%); 25.0% of all 20 entries"}));
  // The split table follows the rate once the staged share holds its blob size.
  rig.e.set_bus_rate(45.0);
  EXPECT_EQ(rig.e.bus_rate, 45.0);
  cudaMalloc(reinterpret_cast<void**>(&rig.t().split_table_dev), 129 * 4);
  rig.t().blob_bytes = 45000;
  rig.t().max_moves = 16;
  for (double rate : {45.0, 1e-6}) {
    rig.e.set_bus_rate(rate);
    std::array<int32_t, 129> got{};
    cudaMemcpy(got.data(), rig.t().split_table_dev, 129 * 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(got, q4::staged_share_table(45000, 16, rate)) << rate;
  }
  // The wait counters of stage layers 2 and 3.
  std::vector<uint64_t> waits;
  EXPECT_FALSE(rig.e.read_layer_waits(waits));
  rig.e.first_layer = 2;
  rig.e.end_layer = 4;
  cudaMalloc(&rig.e.layer_waits, 6 * 16);
  const uint64_t stamps[4] = {100, 250, 400, 900};
  cudaMemcpy(rig.e.layer_waits, stamps, 32, cudaMemcpyHostToDevice);
  ASSERT_TRUE(rig.e.read_layer_waits(waits));
  EXPECT_EQ(waits, (std::vector<uint64_t>{100, 250, 400, 900}));
}

// ---- Router predictor copies and the warm job ----

// Round to nearest with ties to even, written out (the model of the copies' rounding).
float round_even(float x) {
  const float f = std::floor(x);
  const float diff = x - f;
  if (diff > 0.5f) return f + 1.0f;
  if (diff < 0.5f) return f;
  return std::fmod(f, 2.0f) == 0.0f ? f : f + 1.0f;
}

uint16_t bf16_of(float v) {  // the values below are chosen exact in BF16
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return static_cast<uint16_t>(u >> 16);
}
float bf16_float(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// Routers of L layers x E experts x H values on the card, as the dense map lists them.
struct RouterRig {
  q4::StateGeometry g;
  pack::DenseTensors dense;
  std::vector<std::vector<uint16_t>> host;
  std::vector<void*> dev;
  RouterRig(int64_t layers, int64_t experts, int64_t hidden, uint32_t seed) {
    g.layers = layers;
    g.experts = experts;
    g.hidden = hidden;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(-600, 600);
    for (int64_t l = 0; l < layers; ++l) {
      std::vector<uint16_t> m(static_cast<size_t>(experts * hidden));
      for (auto& v : m) v = bf16_of(static_cast<float>(pick(rng)) / 64.0f);
      if (l == 0 && hidden >= 96) {
        for (int j = 0; j < 32; ++j) m[static_cast<size_t>(j)] = 0;  // expert 0, block 0: all zero
        // Expert 0, block 1: scale 1 in the 8-bit copy, ties at 2.5, 3.5 and -2.5.
        const float b1[4] = {127.0f, 2.5f, 3.5f, -2.5f};
        for (int j = 0; j < 32; ++j) m[static_cast<size_t>(32 + j)] = bf16_of(j < 4 ? b1[j] : 1.0f);
        // Expert 0, block 2: scale 1 in the 4-bit copy, ties at 2.5, 3.5 and -0.5.
        const float b2[4] = {7.0f, 2.5f, 3.5f, -0.5f};
        for (int j = 0; j < 32; ++j) m[static_cast<size_t>(64 + j)] = bf16_of(j < 4 ? b2[j] : 0.0f);
      }
      void* d = nullptr;
      cudaMalloc(&d, m.size() * 2);
      cudaMemcpy(d, m.data(), m.size() * 2, cudaMemcpyHostToDevice);
      pack::DenseTensor t;
      t.address = reinterpret_cast<uint64_t>(d);
      t.bytes = m.size() * 2;
      dense.entries["blk." + std::to_string(l) + ".ffn_gate_inp.weight"] = t;
      host.push_back(std::move(m));
      dev.push_back(d);
    }
  }
  ~RouterRig() {
    for (void* d : dev) cudaFree(d);
  }
};

TEST(RouterPredictor, CopiesAreBitEqualToACpuModel) {
  RouterRig rig(2, 3, 96, 7);
  std::vector<int8_t> c8;
  std::vector<uint8_t> c4;
  std::vector<float> s8, s4;
  ASSERT_TRUE(q4::quantize_router_weights(rig.dense, rig.g, &c8, &s8, &c4, &s4));
  const int64_t E = 3, H = 96, B = 3;
  ASSERT_EQ(c8.size(), static_cast<size_t>(2 * E * H));
  ASSERT_EQ(c4.size(), static_cast<size_t>(E * H));
  ASSERT_EQ(s8.size(), static_cast<size_t>(2 * E * B));
  int wrong = 0;
  for (int64_t l = 0; l < 2; ++l)
    for (int64_t e = 0; e < E; ++e)
      for (int64_t b = 0; b < B; ++b) {
        const size_t block = static_cast<size_t>((e + E * l) * B + b);
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j)
          amax = std::max(amax, std::fabs(bf16_float(rig.host[l][static_cast<size_t>(e * H + b * 32 + j)])));
        const float sc8 = amax / 127.0f, sc4 = amax / 7.0f;
        wrong += s8[block] != sc8;
        wrong += s4[block] != sc4;
        for (int j = 0; j < 32; ++j) {
          const float v = bf16_float(rig.host[l][static_cast<size_t>(e * H + b * 32 + j)]);
          const int want8 = sc8 > 0 ? static_cast<int>(round_even(v / sc8)) : 0;
          const int q4v = sc4 > 0 ? std::clamp(static_cast<int>(round_even(v / sc4)), -7, 7) : 0;
          wrong += c8[block * 32 + j] != want8;
          const uint8_t byte = c4[block * 16 + (j % 16)];
          wrong += (j < 16 ? (byte & 15) : (byte >> 4)) != q4v + 8;
        }
      }
  EXPECT_EQ(wrong, 0);
  // The written-out cases of expert 0 in layer 0.
  EXPECT_EQ(s8[0], 0.0f);
  EXPECT_EQ(c8[0], 0);
  EXPECT_EQ(c4[0], 0x88);
  EXPECT_EQ(s8[1], 1.0f);
  EXPECT_EQ((std::vector<int>{c8[32], c8[33], c8[34], c8[35]}), (std::vector<int>{127, 2, 4, -2}));
  EXPECT_EQ(s4[2], 1.0f);
  EXPECT_EQ((std::vector<int>{c4[32] & 15, c4[33] & 15, c4[34] & 15, c4[35] & 15}),
            (std::vector<int>{15, 10, 12, 8}));
  // Only the requested copies are built.
  std::vector<int8_t> only8;
  std::vector<float> only8s;
  ASSERT_TRUE(q4::quantize_router_weights(rig.dense, rig.g, &only8, &only8s, nullptr, nullptr));
  EXPECT_EQ(only8, c8);
}

TEST(RouterPredictor, RefusesWhatItCannotCopy) {
  struct Case {
    const char* what;
    int64_t experts, hidden;
    bool drop_layer, wrong_bytes;
  };
  for (const Case& c : {Case{"513 experts", 513, 64, false, false}, Case{"2000 wide", 4, 2000, false, false},
                        Case{"a layer without its router", 4, 64, true, false},
                        Case{"a router of another size", 4, 64, false, true}}) {
    SCOPED_TRACE(c.what);
    RouterRig rig(2, std::min<int64_t>(c.experts, 4), c.hidden == 2000 ? 64 : c.hidden, 3);
    rig.g.experts = c.experts;
    rig.g.hidden = c.hidden;
    if (c.drop_layer) rig.dense.entries.erase("blk.1.ffn_gate_inp.weight");
    if (c.wrong_bytes) rig.dense.entries["blk.1.ffn_gate_inp.weight"].bytes -= 2;
    std::vector<int8_t> c8;
    std::vector<float> s8;
    EXPECT_FALSE(q4::quantize_router_weights(rig.dense, rig.g, &c8, &s8, nullptr, nullptr));
  }
}

// A source that holds the blobs of the listed experts in RAM.
class RamSource : public test::QuietExpertSource {
 public:
  std::vector<std::vector<uint8_t>> blobs;
  std::set<int64_t> in_ram;
  const void* blob(int64_t, int64_t e) override { return blobs[static_cast<size_t>(e)].data(); }
  const void* peek(int64_t, int64_t e) const override {
    return in_ram.count(e) ? blobs[static_cast<size_t>(e)].data() : nullptr;
  }
  bool is_mapped(int64_t, int64_t e) const override { return in_ram.count(e) != 0; }
};

// A warm record over the 4-bit copy of 8 experts x 64 wide (layer 1 predicted), 3 tokens of
// q8_1 rows and 1,000-byte blobs whose first part is 320 bytes.
struct WarmRig {
  RouterRig routers{2, 8, 64, 11};
  q4::WarmRecord r;
  std::vector<uint8_t> q8;
  std::vector<int32_t> vram = std::vector<int32_t>(8, -1);
  RamSource source;
  WarmRig() {
    EXPECT_TRUE(q4::quantize_router_weights(routers.dense, routers.g, nullptr, nullptr, &r.codes, &r.scales));
    r.experts = 8;
    r.hidden = 64;
    r.k = 2;
    r.blob_bytes = 1000;
    r.first_part = 320;
    r.source = &source;
    r.layer = 1;
    r.tokens = 3;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(-127, 127);
    q8.resize(3 * 2 * 36);
    for (int blk = 0; blk < 6; ++blk) {
      const uint16_t d = kernels::cpu::float_to_half(0.01f * static_cast<float>(blk + 1));
      std::memcpy(q8.data() + blk * 36, &d, 2);
      for (int j = 0; j < 32; ++j) q8[static_cast<size_t>(blk * 36 + 4 + j)] = static_cast<uint8_t>(pick(rng));
    }
    r.act_q8 = q8.data();
    r.vram_row = vram.data();
    r.logits.assign(16 * 8, 0.0f);
    for (int e = 0; e < 8; ++e) {
      source.blobs.emplace_back(1000);
      for (int i = 0; i < 1000; ++i) source.blobs.back()[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + e);
    }
  }
  // The blob's words at every 64-byte line of its two parts, summed.
  uint64_t line_sum(int e) const {
    uint64_t sum = 0;
    for (int64_t start : {int64_t{0}, int64_t{320}})
      for (int64_t at = start; at + 8 <= (start == 0 ? 320 : 1000); at += 64) {
        uint64_t w;
        std::memcpy(&w, source.blobs[static_cast<size_t>(e)].data() + at, 8);
        sum += w;
      }
    return sum;
  }
};

TEST(WarmJob, RowLogitsFollowTheFourBitCopy) {
  WarmRig rig;
  q4::warm_rows(rig.r, 0, 8, nullptr);
  // Double reference of the same products: float rounding of one product per block and of the
  // sums of two blocks per token bounds the difference at 1e-5 of the terms' magnitude.
  for (int t = 0; t < 3; ++t)
    for (int e = 0; e < 8; ++e) {
      double want = 0.0, mag = 0.0;
      for (int b = 0; b < 2; ++b) {
        const size_t block = static_cast<size_t>((e + 8 * 1) * 2 + b);
        const uint8_t* blk = rig.q8.data() + (t * 2 + b) * 36;
        uint16_t d;
        std::memcpy(&d, blk, 2);
        int dot = 0;
        for (int j = 0; j < 32; ++j) {
          const uint8_t byte = rig.r.codes[block * 16 + (j % 16)];
          const int w = (j < 16 ? (byte & 15) : (byte >> 4)) - 8;
          dot += w * static_cast<int8_t>(blk[4 + j]);
        }
        const double term = dot * static_cast<double>(kernels::cpu::half_to_float(d)) * rig.r.scales[block];
        want += term;
        mag += std::fabs(term);
      }
      EXPECT_NEAR(rig.r.logits[static_cast<size_t>(t * 8 + e)], want, 1e-5 * mag + 1e-12) << t << " " << e;
    }
  // Both loops make the same sums.
  if (kernels::cpu::cpu_has_avx2()) {
    const std::vector<float> simd = rig.r.logits;
    q4::warm_rows_on(rig.r, 0, 8, nullptr, false);
    EXPECT_EQ(rig.r.logits, simd);
  }
}

TEST(WarmJob, WorkersSplitTheRowsSelectOnceAndReadEveryLineOfTheBlob) {
  WarmRig rig;
  q4::warm_rows(rig.r, 0, 8, nullptr);
  const std::vector<float> solo = rig.r.logits;
  std::fill(rig.r.logits.begin(), rig.r.logits.end(), 0.0f);
  rig.source.in_ram = {0, 1, 2, 3, 4, 5, 6, 7};
  std::atomic<int32_t> stop{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back(q4::warm_task, &rig.r, w, 3, &stop);
  for (auto& t : workers) t.join();
  EXPECT_EQ(rig.r.logits, solo);  // each row computed by one worker, the same way
  EXPECT_EQ(rig.r.done.load(), 1u);
  ASSERT_NE(rig.r.touch, nullptr);
  int chosen = -1;
  for (int e = 0; e < 8; ++e)
    if (rig.r.touch == rig.source.blobs[static_cast<size_t>(e)].data()) chosen = e;
  ASSERT_GE(chosen, 0);
  EXPECT_EQ(rig.r.sink.load(), rig.line_sum(chosen));
}

TEST(WarmJob, SelectionEdgeCases) {
  struct Case {
    const char* what;
    std::vector<float> logits;  // 2 tokens x 8 experts
    std::vector<int32_t> vram, peer;
    std::set<int64_t> in_ram;
    int want;  // the expert read, -1 none
  };
  const std::vector<int32_t> none(8, -1);
  // k = 2. `spread`: token 0 keeps experts 1 and 3 (p 0.731 and 0.269), token 1 experts 6 and 7
  // (the same masses).
  const std::vector<float> ties = {0, 0, 0, 5, 0, 0, 5, 0, 0, 0, 0, 5, 0, 0, 5, 0};
  const std::vector<float> spread = {1, 9, 2, 8, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 7, 6};
  const std::set<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"equal best scores: the lower expert", ties, none, {}, all, 3},
      {"every pick on a card: no read", spread, {-1, 0, -1, 1, -1, -1, 2, 3}, {}, all, -1},
      {"the peer card's experts do not count", spread, {-1, -1, -1, -1, -1, -1, 0, -1},
       {-1, 4, -1, -1, -1, -1, -1, -1}, all, 3},
      {"the best expert only in the file: no read", spread, none, {}, {0, 2, 3, 4, 5, 6, 7}, -1},
      {"a later equal logit does not move ahead", {4, 4, 4, 0, 0, 0, 0, 0, 4, 4, 4, 0, 0, 0, 0, 0},
       {0, -1, -1, -1, -1, -1, -1, -1}, {}, all, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarmRig rig;
    rig.r.tokens = 2;
    std::copy(c.logits.begin(), c.logits.end(), rig.r.logits.begin());
    rig.vram = c.vram;
    rig.r.vram_row = rig.vram.data();
    rig.r.peer_row = c.peer.empty() ? nullptr : c.peer.data();
    rig.source.in_ram = c.in_ram;
    q4::warm_select(rig.r);
    EXPECT_EQ(rig.r.touch, c.want < 0 ? nullptr : rig.source.blobs[static_cast<size_t>(c.want)].data());
  }
}

TEST(WarmJob, AStopInTheRowPhaseEndsWithoutASelection) {
  WarmRig rig;
  rig.source.in_ram = {0, 1, 2, 3, 4, 5, 6, 7};
  std::atomic<int32_t> stop{1};
  q4::warm_task(&rig.r, 0, 1, &stop);
  EXPECT_EQ(rig.r.done.load(), 0u);
  EXPECT_EQ(rig.r.touch, nullptr);
  EXPECT_EQ(rig.r.sink.load(), 0u);
  EXPECT_EQ(rig.r.logits, std::vector<float>(16 * 8, 0.0f));
}

// The engine's warm job after a served layer: the record names the next layer, at most 16 of the
// window's 20 tokens, this step's q8_1 rows and the next layer's sent residency rows; the pool's
// workers select what a single worker selects over the same record. No job follows the stage's
// last layer, and a closed job leaves nothing running.
TEST(WarmJob, TheEnginePostsItForTheNextLayerOfItsStage) {
  WarmRig rig;
  rig.source.in_ram = {0, 1, 2, 3, 4, 5, 6, 7};
  q4::VerifyEngine e;
  e.geometry.experts = 8;
  e.geometry.layers = 2;
  e.first_layer = 0;
  e.end_layer = 2;
  e.flight_rows = 20;
  std::vector<int32_t> truth(16, -1);
  e.tier.vram_table = truth.data();
  e.tier.slot_base = 0x100000;
  e.tier.slot_bytes = 4096;
  q4::TailPeerView none;
  none.device = -1;
  std::string error;
  ASSERT_TRUE(e.create_tail_tables(16, 2, &none, {}, error)) << error;
  q4::DmTail& t = *static_cast<q4::DmTail*>(e.tail);
  // Layer 1: experts 0-3 on the card, 4-7 not.
  for (int x = 0; x < 8; ++x) t.plan_sent[static_cast<size_t>(8 + x)] = x < 4 ? x : -1;
  t.warm = std::make_unique<q4::WarmRecord>();
  q4::WarmRecord& r = *t.warm;
  r.codes = rig.r.codes, r.scales = rig.r.scales;
  r.experts = 8, r.hidden = 64, r.k = 2, r.blob_bytes = 1000, r.first_part = 320, r.source = &rig.source;
  r.logits.assign(16 * 8, 0.0f);
  // Two steps of 20 tokens' q8_1 rows (2 blocks a token).
  const int64_t per_step = 20 * 2 * 36;
  std::vector<uint8_t> q8(static_cast<size_t>(2 * per_step));
  for (size_t i = 0; i < q8.size(); ++i) q8[i] = static_cast<uint8_t>((i * 37 + i / 36) % 251);
  for (size_t blk = 0; blk < q8.size() / 36; ++blk) {
    const uint16_t d = kernels::cpu::float_to_half(0.01f * static_cast<float>(blk % 5 + 1));
    std::memcpy(q8.data() + blk * 36, &d, 2);
  }
  t.layer_q8 = q8.data();
  t.q8_per_layer = per_step;
  kernels::cpu::ExpertPool pool(2, 2);
  e.pool = &pool;
  e.post_warm_job(0, 2);
  for (int i = 0; i < 100000 && r.done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  e.close_warm_job();
  ASSERT_EQ(r.done.load(), 1u) << "the posted job never selected";
  EXPECT_EQ(r.layer, 1);
  EXPECT_EQ(r.tokens, 16);
  EXPECT_EQ(r.act_q8, q8.data() + per_step);
  EXPECT_EQ(r.vram_row, t.plan_sent.data() + 8);
  EXPECT_EQ(r.peer_row, nullptr);
  // One worker over a copy of the same record: the same logits and the same blob.
  q4::WarmRecord one;
  one.codes = r.codes, one.scales = r.scales;
  one.experts = 8, one.hidden = 64, one.k = 2, one.blob_bytes = 1000, one.first_part = 320, one.source = &rig.source;
  one.layer = 1, one.tokens = 16, one.act_q8 = r.act_q8, one.vram_row = r.vram_row;
  one.logits.assign(16 * 8, 0.0f);
  std::atomic<int32_t> stop{0};
  q4::warm_task(&one, 0, 1, &stop);
  EXPECT_EQ(r.logits, one.logits);
  ASSERT_NE(one.touch, nullptr);
  EXPECT_EQ(r.touch, one.touch);
  // After the stage's last layer nothing is posted.
  r.done.store(7);
  e.post_warm_job(1, 2);
  e.close_warm_job();
  EXPECT_EQ(r.done.load(), 7u);
  EXPECT_EQ(r.layer, 1);
  e.pool = nullptr;
  e.drop_tail();
}

// The wait statistics of --wait-stats: a window through the tail counts its rows; the 200th
// window prints the block's report over the windows counted (their mean row count) to stderr,
// zeroes the block on the card and starts the counts afresh. Nothing is printed before it, nor
// by an engine without the block.
TEST(WindowTail, TheWaitStatisticsAreReportedEvery200thWindowAndStartAfresh) {
  q4::VerifyEngine e;
  e.geometry.experts = 8;
  e.geometry.layers = 2;
  e.first_layer = 0;
  e.end_layer = 2;
  std::vector<int32_t> truth(16, -1);
  e.tier.vram_table = truth.data();
  q4::TailPeerView none;
  none.device = -1;
  std::string error;
  ASSERT_TRUE(e.create_tail_tables(16, 2, &none, {}, error)) << error;
  q4::DmTail& t = *static_cast<q4::DmTail*>(e.tail);
  ASSERT_EQ(t.wait_stats, nullptr) << "no block without --wait-stats";
  testing::internal::CaptureStderr();
  e.count_wait_stats(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.stat_windows, 0);
  // A block as the device waits leave it: layers with 0 and 2 peer entries, CPU entries, two
  // model layers.
  kernels::DmWaitStats known{};
  for (int i = 0; i < kernels::kDmWaitStatsWords; ++i) known.w[i] = static_cast<uint64_t>(i % 7) * 1000;
  known.w[8] = 150, known.w[8 + 16] = 50;
  known.w[136 + 1] = 200, known.w[136 + 8 + 1] = 200;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&t.wait_stats), sizeof known), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(t.wait_stats, &known, sizeof known, cudaMemcpyHostToDevice), cudaSuccess);
  // 197 windows of 4 rows counted so far, then windows of 3 and 5 rows.
  t.stat_windows = 197;
  t.stat_tokens = 197 * 4;
  testing::internal::CaptureStderr();
  e.count_wait_stats(3);
  e.count_wait_stats(5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.stat_windows, 199);
  testing::internal::CaptureStderr();
  e.count_wait_stats(4);
  const std::string printed = testing::internal::GetCapturedStderr();
  // (197 x 4 + 3 + 5 + 4) / 200 = 4.00.
  EXPECT_EQ(printed, "trevik verify: dm_wait over 200 windows (avg T 4.00):\n" + kernels::dm_wait_report(known, 200.0));
  EXPECT_NE(printed.find("  peer  0 :"), std::string::npos) << printed;
  EXPECT_EQ(t.stat_windows, 0);
  EXPECT_EQ(t.stat_tokens, 0);
  kernels::DmWaitStats after{};
  for (uint64_t& w : after.w) w = 1;
  ASSERT_EQ(cudaMemcpy(&after, t.wait_stats, sizeof after, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < kernels::kDmWaitStatsWords; ++i) ASSERT_EQ(after.w[i], 0u) << "word " << i;
  // The next window counts from 1 again.
  testing::internal::CaptureStderr();
  e.count_wait_stats(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.stat_windows, 1);
  EXPECT_EQ(t.stat_tokens, 2);
  e.drop_tail();
}

// The packed route of a tail layer: every need in its order, the first one missing named; the
// forms note logged once per type pair and only when the forms alone keep the layer off.
TEST(WindowTail, PackedRouteNeedsEveryConditionAndNamesTheFirstOneMissing) {
  kernels::NativeExpertLayout q8, q4k, q5k_2048, iq2_2048;
  kernels::native_expert_layout(q8, 8, 8, 2560, 640, 0.0f);
  kernels::native_expert_layout(q4k, 12, 12, 2560, 640, 0.0f);
  kernels::native_expert_layout(q5k_2048, 13, 8, 2048, 640, 0.0f);
  kernels::native_expert_layout(iq2_2048, 16, 42, 2048, 640, 0.0f);
  EXPECT_TRUE(kernels::pk_moe_eligible(q8));
  EXPECT_FALSE(kernels::pk_moe_eligible(q4k));       // no packed kernel for Q4_K
  EXPECT_TRUE(kernels::pk_moe_eligible(q5k_2048));   // the 8-row family has no width rule
  EXPECT_FALSE(kernels::pk_moe_eligible(iq2_2048));  // the 16-row family needs 2560
  const q4::PackedMoeChecks on{true, true, true, true, 8, true};
  struct Case {
    const char* what;
    q4::PackedMoeChecks c;
    const char* why;
  };
  const Case cases[] = {
      {"all", on, ""},
      {"one row", {true, true, true, true, 1, true}, ""},
      {"compute-stream route",
       {false, true, true, true, 8, true},
       "the route does not run on the route stream"},
      {"no glue table", {true, false, true, true, 8, true}, "the tail has no glue table"},
      {"per-row read", {true, true, false, true, 8, true}, "the FFN-side read is not the fused read"},
      {"other router", {true, true, true, false, 8, true}, "the router is not the 512-expert, 10-pick shape"},
      {"nine rows", {true, true, true, true, 9, true}, "the window has more than 8 rows"},
      {"no rows", {true, true, true, true, 0, true}, "the window has no rows"},
      {"forms",
       {true, true, true, true, 8, kernels::pk_moe_eligible(q4k)},
       "glue off for the layer's experts"},
      // The first need that fails is the one named.
      {"no table, bad forms", {true, false, true, true, 8, false}, "the tail has no glue table"},
      {"nothing", {false, false, false, false, 16, false}, "the route does not run on the route stream"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(q4::packed_moe_off_reason(c.c), c.why) << c.what;
    testing::internal::CaptureStderr();
    // A type pair of its own per case, so the once-per-pair note of an earlier case hides none.
    const int32_t gate = 90 + static_cast<int32_t>(&c - cases);
    EXPECT_EQ(q4::packed_moe_choice(c.c, gate, 8), *c.why == 0) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    const bool noted = err.find("fallback: glue off for the layer's experts (types " + std::to_string(gate) +
                                " / 8)") != std::string::npos;
    EXPECT_EQ(noted, std::string(c.why) == "glue off for the layer's experts") << c.what << ": " << err;
  }
  // Once per type pair: the same pair again is quiet, another pair is noted.
  const q4::PackedMoeChecks forms_off{true, true, true, true, 4, false};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(q4::packed_moe_choice(forms_off, 12, 12));
  EXPECT_FALSE(q4::packed_moe_choice(forms_off, 12, 12));
  EXPECT_FALSE(q4::packed_moe_choice(forms_off, 12, 8));
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("glue off"); at != std::string::npos; at = err.find("glue off", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_NE(err.find("(types 12 / 12)"), std::string::npos) << err;
  EXPECT_NE(err.find("(types 12 / 8)"), std::string::npos) << err;
}

// One packed layer against the plain route of the same record: the route launch (mode 0) then
// the grouped experts over its device plan, against the glue record of the tail with the
// layer's readiness words raised as the fused read leaves them. The device plan, the published
// plan, the doorbell and the published rows are the plain route's bit for bit; the card's
// expert rows agree within float rounding; the readiness words are clear again afterwards, so a
// replayed window starts from zero.
TEST(WindowTail, APackedLayerGivesThePlainRoutesPlanAndRows) {
  using testing_support::DeviceVector;
  constexpr int H = 256, F = 640, X = 12, T = 3, K = 4, N = T * K;
  kernels::NativeExpertLayout lay;
  kernels::native_expert_layout(lay, 8, 8, H, F, 0.0f);
  ASSERT_TRUE(kernels::pk_moe_eligible(lay));
  std::mt19937 rng(71);
  // Q8_0 blobs (34-byte blocks: a half scale, 32 codes) for the experts with a VRAM slot.
  std::vector<int32_t> res(X, -1);
  int slots = 0;
  for (int x = 0; x < X; ++x)
    if (x % 4 != 3) res[static_cast<size_t>(x)] = slots++;
  const uint16_t scales[4] = {0x2000, 0x2200, 0x2400, 0x2600};
  std::uniform_int_distribution<int> code(-60, 60), pick(0, 3);
  std::vector<uint8_t> arena_bytes(static_cast<size_t>(slots) * static_cast<size_t>(lay.blob_bytes), 0);
  for (int sl = 0; sl < slots; ++sl) {
    uint8_t* b = arena_bytes.data() + static_cast<size_t>(sl) * static_cast<size_t>(lay.blob_bytes);
    const int64_t blocks = (2 * F * H + H * F) / 32;
    for (int64_t i = 0; i < blocks; ++i) {
      uint8_t* blk = b + i * 34;
      const uint16_t d = scales[pick(rng)];
      std::memcpy(blk, &d, 2);
      for (int j = 0; j < 32; ++j) blk[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(code(rng)));
    }
  }
  ASSERT_EQ(lay.up_offset, static_cast<uint64_t>(F) * (H / 32) * 34);
  DeviceVector<uint8_t> arena(arena_bytes);
  std::vector<uint64_t> glue(X, 0);
  for (int x = 0; x < X; ++x)
    if (res[static_cast<size_t>(x)] >= 0)
      glue[static_cast<size_t>(x)] = reinterpret_cast<uint64_t>(arena.p) +
                                     static_cast<uint64_t>(res[static_cast<size_t>(x)]) * lay.blob_bytes;
  // Picks with a repeat, an out-of-range id, a CPU-held expert and several tokens on expert 2.
  std::uniform_int_distribution<int> id(0, X - 1);
  std::vector<int32_t> ids(N);
  for (int32_t& v : ids) v = id(rng);
  ids[0] = 2, ids[1] = 2, ids[2] = 40, ids[3] = 3, ids[K] = 2, ids[2 * K] = 2;
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(T) * H);
  for (float& v : x) v = nd(rng);

  DeviceVector<int32_t> ids_d(ids), res_d(res);
  // The glue table of two model layers: layer 0 holds nothing, layer 1 is the layer run here.
  std::vector<uint64_t> glue_rows(static_cast<size_t>(X), 0);
  glue_rows.insert(glue_rows.end(), glue.begin(), glue.end());
  DeviceVector<uint64_t> glue_d(glue_rows);
  DeviceVector<float> x_d(x);
  kernels::cpu::ActivationFormat row{};
  row.gate_type = row.down_type = 8;
  row.up_type = -1;
  row.gate_act_type = 8;
  row.n_in = H;
  row.n_ff = F;
  DeviceVector<uint8_t> q8(static_cast<size_t>(T) * H / 32 * 36);
  kernels::quantize_expert_inputs(row, x_d.p, T, q8.p, nullptr);
  const int64_t scratch_bytes =
      std::max(kernels::native_expert_grouped_bytes(N, F), kernels::dm_glue_scratch_bytes(N, F)) + 4096;

  struct Out {
    kernels::DmPlan plan;
    kernels::DmHostPlan host;
    std::vector<float> rows, cpu_rows;
    std::vector<uint32_t> words;
  };
  // landed: 0 none; 1 the layer's landed count has reached the window's target; 2 it has not,
  // and the host has released the card's waits.
  auto run = [&](bool packed, int landed) {
    DeviceVector<uint8_t> plan(sizeof(kernels::DmPlan)), host(sizeof(kernels::DmHostPlan)), mirror(q8.n),
        route_q8(q8.n), scratch(static_cast<size_t>(scratch_bytes)), layer_words(32);
    DeviceVector<uint32_t> words(128, 0), grid(16, 0);
    DeviceVector<uint32_t> counts(std::vector<uint32_t>{0, landed == 1 ? 5u : 4u, 5});
    uint32_t host_words[8] = {};
    DeviceVector<float> cpu_rows(x.size(), -1.0f), rows(static_cast<size_t>(N) * H, -3.0f);
    q4::DmTail t;
    t.stage_layers = 2;
    t.entry_words = glue_d.p;
    t.layer_words = layer_words.p;
    t.words_dev = words.p + 8;
    if (landed > 0) {
      t.host_words = host_words;
      t.layer_counts = counts.p;
    }
    if (landed == 2) {
      const uint32_t released = 0xffffffffu;
      cudaMemcpy(words.p + 8 + q4::kTailReleaseWord, &released, 4, cudaMemcpyHostToDevice);
    }
    kernels::DmRouteArgs a{};
    a.ids = ids_d.p;
    a.x = x_d.p;
    a.tokens = T;
    a.picks = K;
    a.n_embd = H;
    a.n_expert = X;
    a.layer = 1;
    a.res = res_d.p;
    a.arena = reinterpret_cast<uint64_t>(arena.p);
    a.slot_bytes = lay.blob_bytes;
    a.plan = reinterpret_cast<kernels::DmPlan*>(plan.p);
    a.q8 = reinterpret_cast<kernels::block_q8_1*>(route_q8.p);
    a.host_plan = reinterpret_cast<kernels::DmHostPlan*>(host.p);
    a.cpu_rows = cpu_rows.p;
    a.q8_mirror = reinterpret_cast<kernels::block_q8_1*>(mirror.p);
    a.publish_rows = 1;
    a.seq_word = words.p;
    a.doorbell = static_cast<uint32_t*>(t.words_dev);
    a.seq = 2;
    a.grid_counter = grid.p;
    a.mode = 0;
    if (packed) {
      const kernels::DmGlueArgs g =
          q4::packed_glue_record(t, a, 1, 1, reinterpret_cast<const kernels::block_q8_1*>(q8.p));
      EXPECT_EQ(g.glue_table, glue_d.p + X);
      EXPECT_EQ(g.route.mode, 2);
      EXPECT_EQ(g.route.plan_kinds, 1);
      EXPECT_EQ(g.route.ready_count, 81);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(g.route.ready), layer_words.p + 16);  // stage layer 1's word
      if (landed > 0) {
        EXPECT_EQ(g.landed, reinterpret_cast<const int32_t*>(counts.p + 1));  // stage layer 1's count
        EXPECT_EQ(g.landed_target, reinterpret_cast<const int32_t*>(counts.p + 2));
        EXPECT_EQ(g.release, words.p + 8 + 60);  // byte 240 of the hand-off words
      } else {
        EXPECT_EQ(g.landed, nullptr);
        EXPECT_EQ(g.landed_target, nullptr);
        EXPECT_EQ(g.release, nullptr);
      }
      // The fused read's counts once the layer's q8_1 rows, ids and float rows are complete.
      const uint32_t ready[4] = {81, 1, 1, 0};
      cudaMemcpy(layer_words.p + 16, ready, 16, cudaMemcpyHostToDevice);
      kernels::dec_moe_glue(&lay, &g, reinterpret_cast<float*>(scratch.p), rows.p, N, nullptr);
    } else {
      kernels::dec_moe_route(a, nullptr);
      const auto* p = reinterpret_cast<kernels::DmPlan*>(plan.p);
      kernels::native_expert_grouped(lay, p->blob, p->gstart, &p->n_groups, p->ent, p->tok, N, N, q8.p,
                                     scratch.p, rows.p, nullptr);
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Out o;
    cudaMemcpy(&o.plan, plan.p, sizeof o.plan, cudaMemcpyDeviceToHost);
    cudaMemcpy(&o.host, host.p, sizeof o.host, cudaMemcpyDeviceToHost);
    o.rows = rows.get();
    o.cpu_rows = cpu_rows.get();
    o.words = words.get();
    o.words.resize(8 + q4::kTailReleaseWord);  // the release word is the test's own
    const std::vector<uint8_t> lw = layer_words.get();
    for (size_t i = 0; i < 28; ++i)
      EXPECT_EQ(lw[i], 0) << "layer word byte " << i << (packed ? " packed" : " plain");
    return o;
  };
  const Out plain = run(false, 0);
  for (int landed = 0; landed < 3; ++landed) {
    SCOPED_TRACE("landed case " + std::to_string(landed));
    const Out packed = run(true, landed);
    ASSERT_GT(plain.plan.n_groups, 1);
    ASSERT_GT(plain.plan.n_cpu, 1);  // the bad id, the repeat and the CPU-held expert
    EXPECT_EQ(packed.plan.n_groups, plain.plan.n_groups);
    EXPECT_EQ(packed.plan.n_entries, plain.plan.n_entries);
    EXPECT_EQ(packed.plan.n_peer, plain.plan.n_peer);
    EXPECT_EQ(packed.plan.n_cpu, plain.plan.n_cpu);
    for (int g = 0; g <= plain.plan.n_groups; ++g)
      EXPECT_EQ(packed.plan.gstart[g], plain.plan.gstart[g]) << g;
    for (int g = 0; g < plain.plan.n_groups; ++g) EXPECT_EQ(packed.plan.blob[g], plain.plan.blob[g]) << g;
    for (int i = 0; i < plain.plan.n_entries; ++i) {
      EXPECT_EQ(packed.plan.ent[i], plain.plan.ent[i]) << i;
      EXPECT_EQ(packed.plan.tok[i], plain.plan.tok[i]) << i;
    }
    for (int e = 0; e < N; ++e) EXPECT_EQ(packed.plan.kind[e], plain.plan.kind[e]) << e;
    EXPECT_EQ(0, std::memcmp(&packed.host, &plain.host, sizeof plain.host)) << "the published plan";
    EXPECT_EQ(packed.words, plain.words) << "the sequence word and the doorbell";
    EXPECT_EQ(packed.cpu_rows, plain.cpu_rows) << "the published float rows";
    // The card's rows: both sum the same q8_1 products in fp32 in their own orders, so a gate or up
    // value differs by a few float ulps, which may move one code of the re-quantized SwiGLU row by
    // one unit. Held within 2e-3 of the row's largest magnitude (one code of 127 is 8e-3 of the
    // row's scale times one weight of at most 60 x 2^-6 against a sum over 640 such terms).
    int computed = 0;
    for (int e = 0; e < N; ++e) {
      const bool card = plain.plan.kind[e] == kernels::kDmVram;
      double worst = 0, scale = 0;
      for (int h = 0; h < H; ++h) {
        const float want = plain.rows[static_cast<size_t>(e) * H + h],
                    got = packed.rows[static_cast<size_t>(e) * H + h];
        if (!card) {
          ASSERT_EQ(got, -3.0f) << "entry " << e << " is not the card's and keeps its row";
          continue;
        }
        worst = std::max(worst, std::fabs(static_cast<double>(got) - want));
        scale = std::max(scale, std::fabs(static_cast<double>(want)));
      }
      if (!card) continue;
      ++computed;
      ASSERT_GT(scale, 0.0) << e;
      EXPECT_LE(worst, 2e-3 * scale) << "entry " << e;
    }
    EXPECT_EQ(computed, plain.plan.n_entries);
  }
}

}  // namespace
}  // namespace trevik::test
