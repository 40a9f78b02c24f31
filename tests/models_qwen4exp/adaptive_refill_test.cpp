// The refill worker and the one-shot decode loop's adaptive refill.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adaptive_tier_rig.h"
#include "models/qwen4exp/serve/one_shot_refill.h"
#include "models/qwen4exp/serve/refill_worker.h"

namespace trevik::models::qwen4exp {
namespace {

using namespace testing_support;
using core::testing_support::kQ4K;

// Nothing was posted, so wait() has to return at once; if it waited for a job to finish, the test
// would hang here.
TEST(RefillWorker, AWaitWithoutAJobReturns) {
  RefillWorker worker;
  EXPECT_FALSE(worker.armed());
  worker.wait();
  EXPECT_FALSE(worker.armed());
}

TEST(RefillWorker, AWaitReturnsOnlyAfterTheNewestJob) {
  RefillWorker worker;
  std::atomic<bool> release{false}, first_started{false};
  std::atomic<int> ran_first{0}, ran_second{0}, ran_third{0};
  // This job holds the worker until `release` is set. The spin on `first_started` below is needed:
  // without it the next post could replace this job before it ever ran.
  worker.post([&] {
    first_started = true;
    while (!release) std::this_thread::yield();
    ran_first = 1;
  });
  while (!first_started) std::this_thread::yield();
  // Posted while the first runs: the second waits and is replaced by the third.
  worker.post([&] { ran_second = 1; });
  // The sleep makes an early return visible: a wait() that ended with the first job would find
  // `ran_third` still 0.
  worker.post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ran_third = 1;
  });
  // Has to come before wait(), which would otherwise block for ever on the first job.
  release = true;
  worker.wait();
  EXPECT_FALSE(worker.armed());
  EXPECT_EQ(ran_first, 1);
  EXPECT_EQ(ran_third, 1);
  EXPECT_EQ(ran_second, 0);
}

TEST(RefillWorker, DestructionDuringAJobWaitsForIt) {
  // Both flags live outside the inner block because the job refers to them and may still be
  // running while the worker is being destroyed. Waiting for `started` makes sure the destructor
  // meets a running job.
  std::atomic<bool> started{false}, finished{false};
  {
    RefillWorker worker;
    worker.post([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);
}

// A refill over the rig's cache and RAM copy with `buffers` exchange buffers.
struct OneShot {
  // The upload callback captures `this` and the round points at members of this object, so it must
  // stay where it was built. The rig must outlive it.
  OneShot(TierRig& rig, uint64_t buffers, core::ExpertSource* source = nullptr) : rig(rig) {
    std::string err;
    EXPECT_TRUE(rig.file.ensure_exchange_buffers(buffers, err)) << err;
    refill.file_source = &rig.file;
    // The expert bytes may come from another source, such as one that fails on chosen experts,
    // while the exchange buffers stay with the rig's own file.
    refill.source = source != nullptr ? source : &rig.file;
    refill.residency = &rig.slot_of;
    refill.experts = rig.E;
    refill.device_residency = device_table;
    refill.upload = [this](int32_t* table, const std::vector<int32_t>& host) {
      EXPECT_EQ(table, device_table);
      uploads.push_back(host);
    };
    EXPECT_TRUE(refill.open(err)) << err;
    // Clears the rig's counts, so a test has to set its own after building this object.
    rig.counts.assign(static_cast<size_t>(rig.L * rig.E), 0.0f);
    round.rounds = &rounds;
    round.refill = &refill;
    round.layers = rig.L;
    round.counts = &rig.counts;
    round.blob_bytes = rig.blob_bytes;
    round.adapt_swaps = 8;
    round.adapt_decay = 0.7f;
    round.cache = &rig.cache;
    round.moved_total = &moved;
    round.ms_total = &ms;
  }
  // Runs one round on a thread of its own, as the decode loop does.
  bool run() {
    std::atomic<bool> result{false};
    std::thread t(refill_thread, &round, &result);
    // The result and the round's totals are read only after the join, so no test sees a round half
    // done.
    t.join();
    return result;
  }
  TierRig& rig;
  int32_t device_table[1] = {0};
  std::vector<std::vector<int32_t>> uploads;
  AdaptiveRefill refill;
  RefillRound round;
  int64_t rounds = 0, moved = 0;
  double ms = 0;
};

// Experts 0/2 and 0/3 both beat the layer's two residents at 0, so two moves are planned, but each
// eviction needs an exchange buffer and there is one. Only the hotter 0/2 goes ahead.
TEST(OneShotRefill, SurplusEvictionsAreDroppedBeforeAnyCopy) {
  TierRig rig({kQ4K, kQ4K}, 4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2);
  OneShot one(rig, 1);
  rig.count(0, 2) = 10.0f;
  rig.count(0, 3) = 9.0f;
  const int64_t places = rig.places();
  ASSERT_TRUE(one.run());
  EXPECT_EQ(one.rounds, 1);
  ASSERT_EQ(one.refill.pending.size(), 1u);  // one exchange buffer: one eviction
  EXPECT_EQ(one.refill.pending[0].flat, rig.flat(0, 2));
  EXPECT_TRUE(one.refill.armed);
  EXPECT_EQ(one.moved, 1);
  EXPECT_FLOAT_EQ(rig.count(0, 3), 9.0f * 0.7f);
  // The dropped move copied nothing: both residents of layer 0 but the one replaced stay.
  int listed = 0;
  for (int e = 0; e < 4; ++e) listed += rig.slot(0, e) >= 0 ? 1 : 0;
  // The outgoing resident leaves the table when the copy is issued, while the incoming expert is
  // listed only by apply(). Between the two, layer 0 shows one expert instead of two.
  EXPECT_EQ(listed, 1);
  // A round before the refill is applied does nothing.
  const std::vector<float> counts = rig.counts;
  // The armed refill makes this round return early with success: it is counted, but it neither
  // plans nor decays.
  ASSERT_TRUE(one.run());
  EXPECT_EQ(one.rounds, 2);
  EXPECT_EQ(rig.counts, counts);
  one.refill.apply();
  EXPECT_FALSE(one.refill.armed);
  EXPECT_TRUE(one.refill.pending.empty());
  EXPECT_GE(rig.slot(0, 2), 0);
  EXPECT_EQ(rig.slot(0, 3), -1);
  ASSERT_EQ(one.uploads.size(), 1u);
  EXPECT_EQ(one.uploads[0], rig.slot_of);
  rig.check_slots("applied");
  rig.check_places("applied");
  // The number of RAM places stays the same, as the expert that moved in gives its place to the
  // one that moved out.
  EXPECT_EQ(rig.places(), places);
  EXPECT_FALSE(rig.file.is_resident(0, 2));  // its place went to the evicted expert
}

TEST(OneShotRefill, NoCandidateOnlyDecays) {
  TierRig rig({kQ4K, kQ4K}, 4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2);
  OneShot one(rig, 2);
  rig.count(0, 2) = 1.9f;  // under the floor
  rig.count(1, 3) = 3.0f;
  rig.count(1, 0) = 2.0f;
  rig.count(1, 1) = 1.6f;  // 3.0 is less than 1.5 above the coldest resident
  const std::vector<int32_t> before = rig.slot_of;
  ASSERT_TRUE(one.run());
  EXPECT_TRUE(one.refill.pending.empty());
  EXPECT_FALSE(one.refill.armed);
  EXPECT_EQ(rig.slot_of, before);
  EXPECT_EQ(rig.count(0, 2), 1.9f * 0.7f);
  EXPECT_EQ(rig.count(1, 3), 3.0f * 0.7f);
  EXPECT_EQ(one.moved, 0);
  // Nothing is pending, so closing frees the stream and the event without sending the table to the
  // device.
  one.refill.close();
  EXPECT_EQ(one.refill.stream, nullptr);
  EXPECT_EQ(one.refill.event, nullptr);
  EXPECT_TRUE(one.uploads.empty());
}

TEST(OneShotRefill, AFailurePartWayAppliesWhatWasIssued) {
  TierRig rig({kQ4K, kQ4K}, 4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2);
  RecordingSource source(rig.file);
  // Layer 1's incoming expert cannot be read, so the round breaks off after layer 0's copy has
  // been issued.
  source.missing.insert({1, 2});
  OneShot one(rig, 2, &source);
  rig.count(0, 2) = 10.0f;
  rig.count(1, 2) = 5.0f;
  const std::vector<float> counts = rig.counts;
  EXPECT_FALSE(one.run());
  EXPECT_EQ(rig.counts, counts);  // no decay
  // The total stays at 0 although one copy is on its way: a failed round adds nothing to it, and
  // the copy itself is settled by close().
  EXPECT_EQ(one.moved, 0);
  ASSERT_EQ(one.refill.pending.size(), 1u);
  EXPECT_TRUE(one.refill.armed);
  one.refill.close();  // applies the issued copy
  EXPECT_GE(rig.slot(0, 2), 0);
  EXPECT_EQ(rig.slot(1, 2), -1);
  EXPECT_TRUE(rig.slot(1, 0) >= 0 && rig.slot(1, 1) >= 0);  // the lost move's resident stays
  ASSERT_EQ(one.uploads.size(), 1u);
  rig.check_slots("closed");
  rig.check_places("closed");
}

TEST(OneShotRefill, CopiesThatDidNotLandAreNotListed) {
  TierRig rig({kQ4K, kQ4K}, 4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2);
  OneShot one(rig, 2);
  rig.count(1, 3) = 6.0f;
  ASSERT_TRUE(one.run());
  ASSERT_EQ(one.refill.pending.size(), 1u);
  // The real event is kept aside and put back after apply(), so the refill still owns it when it
  // is closed.
  cudaEvent_t event = one.refill.event;
  one.refill.event = nullptr;  // the wait fails
  one.refill.apply();
  one.refill.event = event;
  EXPECT_TRUE(one.refill.pending.empty());
  // The bytes may not have arrived, so the expert must not appear in the table, yet the pending
  // list is emptied and the slots and RAM places still have to agree.
  EXPECT_EQ(rig.slot(1, 3), -1);
  rig.check_slots("not landed");
  rig.check_places("not landed");
}

}  // namespace
}  // namespace trevik::models::qwen4exp
