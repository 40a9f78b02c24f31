// The drafter's set-up in a session on a card too full for its tap and runner: the expert tier
// gives VRAM back (the side slots, then every slot) and takes the slots back after a success; a
// take-back that finds no room is a warning, and the tier grows back later. The drafter's state is
// measured once per model, by the load. A restore's description of the running state sets the
// drafter up as a window does.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/checkpoint_transfer.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

// Leaves `room` bytes of the current card free while it lives.
struct Blocker {
  void* p = nullptr;
  explicit Blocker(size_t room) {
    size_t free = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_GT(free, room);
    EXPECT_EQ(cudaMalloc(&p, free - room), cudaSuccess);
  }
  ~Blocker() { cudaFree(p); }
};

TEST(Hy4DrafterSetUp, ACardTooFullForTheTapBorrowsTheTiersVram) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  test::TempTree tree;
  test::Hy4PackSpec h;
  h.n_embd = 2048;
  h.dfly_layers = 1;
  const std::string pack = tree.path("drafter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(h, pack, error)) << error;
  Hy4Model m;
  model::LoadRequest q;
  q.files = {pack};
  q.max_context = 1024;
  q.pool_workers = 1;
  q.spec = 4;
  q.use_drafter = true;
  model::SessionList sessions;
  std::string log;
  const model::Result loaded = test::hy4_load(m, q, sessions, log);
  ASSERT_EQ(loaded.code, 0) << loaded.message << log;
  Session& s = *static_cast<Session*>(sessions.at(0).get());
  EXPECT_FALSE(s.drafter_ready);  // the load's measurement gave its tap back
  ASSERT_GT(m.drafter_slot_bytes, 0);
  EXPECT_NE(log.find("a slot's drafter takes "), std::string::npos) << log;
  // The serve runtime's settle of a session measures nothing again.
  const int64_t measured = m.drafter_slot_bytes;
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.settle().code, 0);
  const std::string resettled = testing::internal::GetCapturedStderr();
  EXPECT_EQ(resettled.find("a slot's drafter takes "), std::string::npos) << resettled;
  EXPECT_EQ(m.drafter_slot_bytes, measured);
  EXPECT_FALSE(s.drafter_ready);
  EXPECT_EQ(s.dfly.tap, nullptr);
  // A restore into the slot (the running state's regions described, the state taken) sets the
  // drafter up first, as a window would: its tap and runner are there for the restored state's
  // next draft. Then the slot goes back to its state before.
  core::RunningStateRegions regions;
  ASSERT_EQ(s.checkpoint(0, false, regions).code, 0);
  EXPECT_TRUE(s.drafter_ready);
  EXPECT_NE(s.dfly.tap, nullptr);
  EXPECT_NE(s.dfly.runner, nullptr);
  ASSERT_EQ(s.restore(0, {}).code, 0);
  EXPECT_NE(s.dfly.tap, nullptr);
  s.drop_drafter_tap();
  s.drafter_ready = false;
  // The positions backed and the tier attached once, so that only the tap and runner remain.
  ASSERT_TRUE(s.drafter_init(error)) << error;
  ASSERT_NE(s.dfly.tap, nullptr);
  core::ExpertTier& tier = *s.live.tier;
  const int64_t slots = tier.total_slots();
  ASSERT_GT(slots, 0);
  // Runs the set-up again on a card with `room` bytes free (all of it without a figure).
  const auto again = [&](size_t room) {
    s.drop_drafter_tap();
    s.drafter_ready = false;
    std::unique_ptr<Blocker> full = room > 0 ? std::make_unique<Blocker>(room) : nullptr;
    return s.drafter_init(error);
  };
  // What the tap and runner take, made once more with room to spare.
  s.drop_drafter_tap();
  size_t before = 0, after = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
  ASSERT_TRUE(s.make_drafter_tap(error)) << error;
  ASSERT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
  ASSERT_GT(before, after);
  const size_t half = (before - after) / 2;
  {
    // Room for half the drafter's state: without side slots to drop, every slot is lent, the tap
    // made, and the take-back finds no room while the card stays full.
    testing::internal::CaptureStderr();
    const bool ok = again(half);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(s.drafter_ready);
    EXPECT_NE(s.dfly.tap, nullptr);
    EXPECT_NE(warned.find("a slot's drafter took expert slots: "), std::string::npos) << warned;
    EXPECT_LT(tier.total_slots(), slots);
  }
  s.regrow_tier();
  EXPECT_EQ(tier.total_slots(), slots);
  // With room again the set-up succeeds and takes nothing from the tier.
  ASSERT_TRUE(again(0)) << error;
  EXPECT_EQ(tier.total_slots(), slots);
}

}  // namespace
}  // namespace trevik::models::hy4flash
