// The probe's decode MoE rings on two emulated cards: a format the peer kernel does not cover is
// refused before any card is touched, no second card is refused, runs at one and eight entries
// are answered step by step, a ring that stops being answered is released after 0.5 s, and the
// whole PROBE rates loop over the rings prints the peer lines.
#include "models/qwen4exp/serve/dec_moe_rings.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/peer.h"
#include "platform/device_caches.h"
#include "program/serve/probe_rates.h"

namespace trevik::test {
namespace dec_moe_rings_cases {
namespace {

namespace qs = models::qwen4exp::serve;
using kernels::cpu::ActivationFormat;
namespace type_id = kernels::cpu::type_id;

// The peer kernel's cheapest covered form: Q8_0 experts, model width 256, expert width 640.
ActivationFormat format(int32_t gate, int32_t down, int64_t hidden, int64_t width) {
  ActivationFormat row{};
  std::string why;
  EXPECT_TRUE(kernels::cpu::check_native_experts(gate, down, hidden, width, &row, &why, 0.0f)) << why;
  return row;
}
ActivationFormat covered() { return format(type_id::Q8_0, type_id::Q8_0, 256, 640); }

// Two small cards: the main card 0 and the second card 1, of one SM each (few kernel blocks) and
// too small for the probe's 64 MiB link buffers, so that PROBE rates spends its time on the rings.
class RingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("5090:sm1:48m,5090:sm1:48m");
    platform::reset_device_caches();
    cudaSetDevice(0);
    env.experts = 16;
    env.layers = 1;
    env.peer_device = 1;
  }
  void TearDown() override {
    hostcuda::release_held_block();
    hostcuda::set_device_clock_slowdown(1.0);
    hostcuda::record_launches(false);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
  static size_t free_on(int device) {
    int was = 0;
    cudaGetDevice(&was);
    cudaSetDevice(device);
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    cudaSetDevice(was);
    return free;
  }
  static int current() {
    int d = -1;
    cudaGetDevice(&d);
    return d;
  }
  core::ProbeEnv env;
};

TEST_F(RingsTest, AFormatTheKernelDoesNotCoverTouchesNoCard) {
  struct Case {
    const char* what;
    ActivationFormat row;
  } cases[] = {
      {"expert width 256", format(type_id::Q8_0, type_id::Q8_0, 256, 256)},
      {"a Q8_0 gate with a Q4_0 down", covered()},
      {"model width 384", covered()},
  };
  cases[1].row.down_type = type_id::Q4_0;  // a pair no decode expert kernel has
  cases[2].row.n_in = 384;                 // whole blocks, but not the kernels' multiple of 256
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qs::DecMoeRings rings;
    const size_t free0 = free_on(0), free1 = free_on(1);
    hostcuda::record_launches(true);
    std::string reason;
    EXPECT_FALSE(rings.prepare(env, c.row, reason));
    EXPECT_EQ(reason, "format_not_covered");
    EXPECT_TRUE(hostcuda::launch_records().empty());
    hostcuda::record_launches(false);
    EXPECT_EQ(free_on(0), free0);
    EXPECT_EQ(free_on(1), free1);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(rings.ring_words(), nullptr);
    EXPECT_EQ(rings.co_resident_blocks(), 0);
    // Nothing to run: the run says so instead of launching.
    std::vector<double> times;
    EXPECT_FALSE(rings.run(c.row, [](int) {}, times, reason));
    EXPECT_TRUE(times.empty());
  }
}

TEST_F(RingsTest, NoSecondCardHasNoPeerKernel) {
  for (const int device : {-1, 2}) {
    SCOPED_TRACE(device);
    env.peer_device = device;
    qs::DecMoeRings rings;
    std::string reason;
    EXPECT_FALSE(rings.prepare(env, covered(), reason));
    EXPECT_EQ(reason, "no_peer_kernel");
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(rings.ring_words(), nullptr);
  }
}

// The rings as the kernel reads them: three token rows, layer 0, and `n` peer entries whose
// experts are 0..7, each in its own pick of a row and never twice in a row.
void check_rings(const qs::DecMoeRings& rings, int n) {
  const int32_t* words = rings.ring_words();
  ASSERT_NE(words, nullptr);
  for (int r = 0; r < qs::DecMoeRings::kRings; ++r) {
    const auto* plan = reinterpret_cast<const kernels::DmHostPlan*>(words) + r;
    ASSERT_EQ(plan->tokens, 3) << "ring " << r;
    ASSERT_EQ(plan->layer, 0);
    ASSERT_EQ(plan->n_peer, n);
    std::multiset<int32_t> experts;
    std::vector<std::set<int32_t>> per_row(3);
    int peers = 0;
    for (int e = 0; e < kernels::kDmMaxEntries; ++e) {
      if (plan->kind[e] != kernels::kDmPeer) {
        ASSERT_EQ(plan->kind[e], 0) << "entry " << e;
        ASSERT_EQ(plan->ids[e], 0) << "entry " << e;
        continue;
      }
      ++peers;
      const int token = e / rings.slots;
      ASSERT_LT(token, 3) << "entry " << e;
      ASSERT_TRUE(per_row[static_cast<size_t>(token)].insert(plan->ids[e]).second) << "expert twice in a row";
      experts.insert(plan->ids[e]);
    }
    ASSERT_EQ(peers, n);
    std::multiset<int32_t> want;
    for (int i = 0; i < n; ++i) want.insert(i % 8);
    ASSERT_EQ(experts, want);
  }
}

TEST_F(RingsTest, RunsOnceAtOneAndEightEntriesOnTheSecondCard) {
  env.top_k = 4;  // the rows still hold 8 picks each
  EXPECT_EQ(qs::DecMoeRings().rounds(), 24);
  qs::DecMoeRings rings(6);  // 24 steps in use; six show every ring after the first answered
  const size_t free0 = free_on(0), free1 = free_on(1);
  const ActivationFormat row = covered();
  std::string reason;
  ASSERT_TRUE(rings.prepare(env, row, reason)) << reason;
  EXPECT_EQ(current(), 0);
  EXPECT_EQ(rings.slots, 8);
  EXPECT_EQ(free_on(0), free0) << "the main card is left alone";
  EXPECT_LT(free_on(1), free1 - 8 * row.blob_bytes) << "the blobs live on the second card";
  cudaSetDevice(1);
  EXPECT_EQ(rings.co_resident_blocks(), kernels::dm_peer_max_blocks(false));
  cudaSetDevice(0);
  ASSERT_GT(rings.co_resident_blocks(), 1);
  EXPECT_EQ(rings.rounds(), 6);
  EXPECT_EQ(rings.max_entries(), 8);
  for (const int n : {1, 8}) {
    SCOPED_TRACE(n);
    rings.set_entries(n);
    check_rings(rings, n);
    std::vector<int> steps;
    std::vector<double> times;
    ASSERT_TRUE(rings.run(row, [&](int k) { steps.push_back(k); }, times, reason)) << reason;
    ASSERT_EQ(times.size(), 6u);
    ASSERT_EQ(steps.size(), 6u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(steps[static_cast<size_t>(k)], k);
    for (const double t : times) EXPECT_GT(t, 0.0);
    // The kernel answered every ring and ended.
    EXPECT_EQ(*rings.done(), 6u);
    EXPECT_EQ(current(), 0);
  }
  // Counts outside 1..8 are clamped.
  rings.set_entries(12);
  check_rings(rings, 8);
  rings.set_entries(0);
  check_rings(rings, 1);
}

// A buffer or the stream that cannot be had: "alloc_failed", with whatever was made freed again
// and the main card current. A later prepare on the same rings succeeds.
TEST_F(RingsTest, AnAllocationThatFailsGivesItsReasonAndKeepsNothing) {
  struct Case {
    hostcuda::FaultSite site;
    int nth;
  } cases[] = {{hostcuda::FaultSite::device_alloc, 1},
               {hostcuda::FaultSite::device_alloc, 5},  // the flag words, the last card buffer
               {hostcuda::FaultSite::stream_create, 1},
               {hostcuda::FaultSite::host_alloc, 1},
               {hostcuda::FaultSite::host_alloc, 5}};  // the abort record, the last mapped buffer
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.site) << " #" << c.nth);
    qs::DecMoeRings rings;
    const size_t free1 = free_on(1);
    hostcuda::inject_fault(c.site, c.nth);
    std::string reason;
    EXPECT_FALSE(rings.prepare(env, covered(), reason));
    hostcuda::clear_faults();
    EXPECT_EQ(reason, "alloc_failed");
    EXPECT_EQ(rings.ring_words(), nullptr);
    EXPECT_EQ(free_on(1), free1);
    EXPECT_EQ(current(), 0);
    EXPECT_TRUE(rings.prepare(env, covered(), reason)) << reason;
  }
}

// A token row holds max(8, top_k) picks, up to the 42 whose three rows fit the plan's 128 entries;
// past that the picks would run into the entry kinds.
TEST_F(RingsTest, PicksPerRowFollowTheModelsTopK) {
  for (const auto& [top_k, picks] : {std::pair{1, 8}, std::pair{10, 10}, std::pair{42, 42}, std::pair{64, 42}}) {
    SCOPED_TRACE(top_k);
    env.top_k = top_k;
    qs::DecMoeRings rings;
    std::string reason;
    ASSERT_TRUE(rings.prepare(env, covered(), reason)) << reason;
    EXPECT_EQ(rings.slots, picks);
    rings.set_entries(8);
    check_rings(rings, 8);
  }
}

// A block the card stops scheduling: block 1 of the kernel stands at its first wait, so the ring
// it shares is never answered. The device clock runs 20 times slower, so that the kernel's own
// 0.2 s limit on a wait for another block's items (4 s here) does not end the ring first. The run
// gives up after 0.5 s, stops the kernel through the doorbell and the done word, and once the
// block is let go the kernel ends and the run returns.
TEST_F(RingsTest, AHangIsReleasedAfterHalfASecond) {
  hostcuda::set_device_clock_slowdown(20.0);
  qs::DecMoeRings rings(2);
  const ActivationFormat row = covered();
  std::string reason;
  ASSERT_TRUE(rings.prepare(env, row, reason)) << reason;
  ASSERT_GT(rings.co_resident_blocks(), 1);
  rings.set_entries(3);
  hostcuda::hold_block(kernels::dm_peer_kernel<false, false>, 1);
  std::atomic<bool> stopped{false};
  volatile uint32_t* bell = rings.doorbell();
  std::thread releaser([&] {
    // The block stays held until the run has written its stop.
    while (__atomic_load_n(const_cast<uint32_t*>(bell), __ATOMIC_ACQUIRE) != 0xFFFFFFFFu)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
    hostcuda::release_held_block();
  });
  std::vector<double> times;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = rings.run(row, [](int) {}, times, reason);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  releaser.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(reason.rfind("peer ring hang: ", 0), 0u) << reason;
  // Where the kernel's block 0 stood when the stop came decides whether it left a record; when
  // it did, the record says the host released it.
  if (reason.size() > 16) {
    EXPECT_NE(reason.find("released by the host"), std::string::npos) << reason;
  }
  EXPECT_LT(times.size(), 2u);
  // A lower bound only: the run waited out the limit before stopping the kernel.
  EXPECT_GE(waited, 0.5);
  // The released kernel has ended: the next run on the same rings is answered.
  times.clear();
  ASSERT_TRUE(rings.run(row, [](int) {}, times, reason)) << reason;
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(*rings.done(), 2u);
}

// A ring the kernel gives up itself ends the run at once with the kernel's record, rather than
// reading the stop value in the done word as an answered step: here the first ring names expert
// 9, which has no blob on the card.
TEST_F(RingsTest, ARingTheKernelAbortsFailsTheRun) {
  qs::DecMoeRings rings(3);
  const ActivationFormat row = covered();
  std::string reason;
  ASSERT_TRUE(rings.prepare(env, row, reason)) << reason;
  rings.set_entries(3);
  rings.ring_words()[8] = 9;  // entry 0's expert
  std::vector<double> times;
  EXPECT_FALSE(rings.run(row, [](int) {}, times, reason));
  EXPECT_TRUE(times.empty());
  EXPECT_EQ(reason.rfind("peer ring aborted: aborted ring 1 (an entry the peer cannot serve)", 0), 0u) << reason;
  // Rewritten rings are answered by the next launch.
  rings.set_entries(3);
  reason.clear();
  EXPECT_TRUE(rings.run(row, [](int) {}, times, reason)) << reason;
  EXPECT_EQ(times.size(), 3u);
}

// The card's buffers are sized for the prepared format: a run with another is refused unlaunched.
TEST_F(RingsTest, ARunWithAnotherFormatIsRefused) {
  qs::DecMoeRings rings(3);
  const ActivationFormat row = covered();
  std::string reason;
  ASSERT_TRUE(rings.prepare(env, row, reason)) << reason;
  ActivationFormat wider = row, other_down = row;
  wider.n_ff = 1280;
  other_down.down_type = type_id::Q4_0;
  for (const ActivationFormat& r : {wider, other_down}) {
    hostcuda::record_launches(true);
    std::vector<double> times;
    EXPECT_FALSE(rings.run(r, [](int) {}, times, reason));
    EXPECT_EQ(reason, "format_not_prepared");
    EXPECT_TRUE(times.empty());
    EXPECT_TRUE(hostcuda::launch_records().empty());
    hostcuda::record_launches(false);
  }
}

// Runs PROBE rates and returns its lines.
std::vector<std::string> probe_lines(core::ProbeEnv& env, std::string& error) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_TRUE(program::serve::probe_rates(env, out, error)) << error;
  std::fclose(out);
  const std::string all(text, size);
  std::free(text);
  std::vector<std::string> lines;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The whole loop over the rings: entry counts 1..8, two runs each (of 3 steps here, 24 in use).
TEST_F(RingsTest, ProbeRatesTimesEveryEntryCountOnTheRings) {
  kernels::cpu::ExpertPool pool(1, 0);
  env.pool = &pool;
  env.layout = {covered()};
  env.blob = [](int64_t, int64_t) -> const void* { return nullptr; };  // no RAM copies: CPU steps say n/a
  auto rings = std::make_shared<qs::DecMoeRings>(3);
  env.peer_path = rings;
  std::string error;
  const std::vector<std::string> lines = probe_lines(env, error);
  std::vector<std::string> peer;
  for (const std::string& l : lines)
    if (l.rfind("PROBE peer ", 0) == 0) peer.push_back(l);
  ASSERT_EQ(peer.size(), 9u) << (peer.empty() ? "" : peer.front());
  for (int n = 1; n <= 8; ++n) {
    const std::string& l = peer[static_cast<size_t>(n - 1)];
    const std::string head = "PROBE peer entries=" + std::to_string(n) + " rt_median_us=";
    ASSERT_EQ(l.rfind(head, 0), 0u) << l;
    const double us = std::atof(l.c_str() + head.size());
    EXPECT_GT(us, 0.0) << l;
  }
  const std::string tail = " peer_blocks=" + std::to_string(rings->co_resident_blocks());
  EXPECT_EQ(peer.back().rfind("PROBE peer fit base_us=", 0), 0u) << peer.back();
  EXPECT_EQ(peer.back().substr(peer.back().size() - tail.size()), tail) << peer.back();
  EXPECT_EQ(lines.back().rfind("PROBE end ", 0), 0u);
}

}  // namespace
}  // namespace dec_moe_rings_cases
}  // namespace trevik::test
