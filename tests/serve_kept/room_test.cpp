// Parking for the KV pool and a batch slot's turn checkpoints.
#include "kept_fixture.h"

namespace trevik::program::serve {
namespace {

TEST_F(KeptRuntime, ParkingForTheKvPool) {
  struct Case {
    const char* name;
    int32_t min_tokens;
    bool ram;   // free RAM admits the conversation
    bool keep;  // the keep flag
    bool left;
    const char* line;
    bool conv;  // a CONV line follows
  };
  const Case cases[] = {
      // No RAM tier budget: each serve slot may still park one conversation in RAM.
      {"to RAM", 0, true, true, true, "KV pool: the solo session's idle conversation of 45 tokens left VRAM to RAM (", true},
      {"below the minimum", 100, true, true, true, "left VRAM dropped (below the token minimum)", false},
      {"no RAM, forced", 0, false, false, true, "left VRAM dropped (RAM below its floor)", false},
      {"no RAM, kept", 0, false, true, false, "KV pool: the solo session's idle conversation of 45 tokens stays in VRAM: neither RAM (", false},
  };
  for (const Case& c : cases) {
    SetUp();
    options.conversation_cache_min_tokens = c.min_tokens;
    ASSERT_EQ(make(), 0);
    gen(run_ids(1, 40));
    if (!c.ram) runtime->kept.cache.hooks.free_ram = [] { return std::optional<uint64_t>(0); };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool left = park_for_room(*runtime, -1, c.keep);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_TRUE(has(err, c.line)) << c.name << "\n" << err;
    EXPECT_EQ(has(out, "CONV parked=1 "), c.conv) << c.name << out;
    EXPECT_EQ(runtime->live_ids.empty(), c.left) << c.name;
    if (!c.left) {
      // One warning per idle period.
      testing::internal::CaptureStderr();
      EXPECT_FALSE(park_for_room(*runtime, -1, true));
      EXPECT_FALSE(has(testing::internal::GetCapturedStderr(), "stays in VRAM")) << c.name;
    }
  }
}

TEST_F(KeptRuntime, ASlotKeepsItsShortestAndTwoLatestTurnCheckpoints) {
  options.slots = 2;
  ASSERT_EQ(make(2), 0) << log;
  auto& session = static_cast<test::KeptSession&>(*runtime->sessions[1]);
  session.back_positions(64);
  std::vector<uint64_t> hashes;
  for (int32_t turn = 1; turn <= 5; ++turn) {
    const int32_t length = 10 * turn;
    while (static_cast<int32_t>(session.states.size()) < length)
      session.states.push_back(0xABCDull * (session.states.size() + 1) + static_cast<uint64_t>(turn));
    hashes.push_back(session.states.back());
    runtime->slots[1].ids = run_ids(1, length);
    ASSERT_TRUE(turn_checkpoint(*runtime, 1)) << runtime->error;
  }
  wait_checkpoint_copies(*runtime);
  std::vector<size_t> lengths;
  for (const core::ConversationCheckpoint& c : runtime->slots[1].checkpoints) lengths.push_back(c.tokens.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{10, 40, 50}));
  // Each image is complete: restoring the one at 40 gives the state it was taken at.
  runtime->current_session = 1;
  const model::Result r = restore_state(*runtime, runtime->slots[1].checkpoints[1].parts[0], 40);
  runtime->current_session = 0;
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(session.states.size(), 40u);
  EXPECT_EQ(session.states.back(), hashes[3]);
}

}  // namespace
}  // namespace trevik::program::serve
