// Parking the solo conversation in idle time: the 15 busy seconds, the RAM
// tier, the token minimum, the disk store, the once-per-idle-period warning,
// and the spill to disk at exit.
#include "kept_fixture.h"
#include "core/conversation_store.h"

namespace trevik::program::serve {
namespace {

// One round of idle work; its stderr.
std::string idle(KeptRuntime& k, bool* more = nullptr) {
  std::string failure;
  testing::internal::CaptureStderr();
  const bool left = k.runtime->idle_work(failure);
  if (more) *more = left;
  EXPECT_TRUE(failure.empty()) << failure;
  return testing::internal::GetCapturedStderr();
}

TEST_F(KeptRuntime, IdleParkingTakesConversationsIdleFor15BusySeconds) {
  options.conversation_cache_mib = 64;
  ASSERT_EQ(make(), 0);
  const std::string first = gen(kFirst);
  const size_t tokens = runtime->live_ids.size();
  bool more = true;
  EXPECT_EQ(idle(*this, &more), "");
  EXPECT_FALSE(more);
  runtime->busy_seconds += 14.0;
  EXPECT_EQ(idle(*this, &more), "");
  runtime->busy_seconds += 1.5;
  const std::string err = idle(*this, &more);
  EXPECT_TRUE(more);
  EXPECT_TRUE(has(err, "the solo session's idle conversation, " + std::to_string(tokens) + " tokens, to RAM (")) << err;
  EXPECT_TRUE(has(err, "KV cells back")) << err;
  EXPECT_FALSE(has(err, ": 0 KV cells back")) << err;
  EXPECT_EQ(runtime->kept.cache.tier.size(), 1u);
  EXPECT_TRUE(runtime->live_ids.empty());
  EXPECT_EQ(static_cast<test::KeptSession&>(*runtime->sessions[0]).backed, 0);
  // Nothing is left to park.
  EXPECT_EQ(idle(*this, &more), "");
  EXPECT_FALSE(more);
}

TEST_F(KeptRuntime, IdleOutcomes) {
  struct Case {
    const char* name;
    int64_t cache_mib;
    int32_t min_tokens;
    std::string line;
    bool left;
  };
  const Case cases[] = {
      {"no RAM tier", 0, 0, "the solo session's idle conversation stays in VRAM: 1 MiB do not fit in RAM above the ", false},
      {"below the minimum", 64, 100, "the solo session's idle conversation, 45 tokens, dropped, below the 100 token minimum in ", true},
  };
  for (const Case& c : cases) {
    SetUp();
    options.conversation_cache_mib = c.cache_mib;
    options.conversation_cache_min_tokens = c.min_tokens;
    ASSERT_EQ(make(), 0);
    gen(kFirst);
    runtime->busy_seconds += 20.0;
    bool more = false;
    const std::string err = idle(*this, &more);
    EXPECT_TRUE(has(err, c.line)) << c.name << "\n" << err;
    EXPECT_EQ(more, c.left) << c.name;
    EXPECT_EQ(runtime->live_ids.empty(), c.left) << c.name;
  }
}

TEST_F(KeptRuntime, TheStaysInVramWarningComesOncePerIdlePeriod) {
  ASSERT_EQ(make(), 0);  // no RAM tier, no disk store
  const std::string warning = "the solo session's idle conversation stays in VRAM";
  gen(kFirst);
  runtime->busy_seconds += 20.0;
  EXPECT_TRUE(has(idle(*this), warning));
  EXPECT_FALSE(has(idle(*this), warning));
  runtime->busy_seconds += 20.0;
  EXPECT_FALSE(has(idle(*this), warning));  // the same idle period
  gen(join(runtime->live_ids, run_ids(200, 3)));
  runtime->busy_seconds += 20.0;
  EXPECT_TRUE(has(idle(*this), warning));  // a new one
}

TEST_F(KeptRuntime, SpillThenKeptOnDiskOnly) {
  ScratchDir dir;
  options.conversation_cache_dir = dir.path;
  options.conversation_cache_disk_mib = 1024;
  test::kept_config().max_context = 16;
  ASSERT_EQ(make(), 0);
  gen(kFirst);
  bool more = false;
  // The spill comes first and writes the conversation once; it stays in VRAM.
  idle(*this, &more);
  EXPECT_TRUE(more);
  runtime->store.flush();
  EXPECT_EQ(runtime->store.stats().writes, 1u);
  EXPECT_FALSE(runtime->live_ids.empty());
  runtime->busy_seconds += 20.0;
  const std::string err = idle(*this, &more);
  EXPECT_TRUE(has(err, "tokens, kept on disk only in ")) << err;
  EXPECT_TRUE(runtime->live_ids.empty());
  runtime->store.flush();
  EXPECT_EQ(runtime->store.stats().writes, 1u);
}

TEST_F(KeptRuntime, TheExitWritesEveryKeptConversation) {
  ScratchDir dir;
  options.conversation_cache_dir = dir.path;
  options.conversation_cache_disk_mib = 1024;
  options.conversation_cache_mib = 64;
  test::kept_config().max_context = 16;
  ASSERT_EQ(make(), 0);
  gen(kFirst);
  const std::string out = gen(run_ids(100, 30));  // the first goes to the RAM tier
  EXPECT_TRUE(has(out, "CONV parked=1 bytes=")) << out;
  EXPECT_EQ(runtime->spill_conversations(true, INT64_MAX), 2);
  EXPECT_EQ(runtime->kept.cache.tier.size(), 0u);
  EXPECT_EQ(runtime->store.stats().writes, 2u);
  EXPECT_EQ(runtime->spill_conversations(true, INT64_MAX), 0);
}


// Idle conversations leave VRAM while backing a slot's positions or a prompt
// read would borrow from the expert cache, and only then; the solo
// conversation is offered to any session but the main one.
TEST_F(KeptRuntime, ParkingForTheExpertsAndForARead) {
  struct Case {
    const char* name;
    bool read;       // a read (else backing for the experts)
    int32_t index;   // the slot or session asking
    int64_t beside;  // positions the pool backs beside the expert cache
    bool left;
    const char* line;
  };
  const Case cases[] = {
      {"experts: room beside the cache", false, 1, 4096, false, ""},
      {"experts: the solo conversation leaves", false, 1, 100, true,
       "KV pool: 1 idle conversations left VRAM for the experts ("},
      {"experts: the main session keeps its own", false, 0, 100, false, ""},
      {"read: room beside the cache", true, 1, 4096, false, ""},
      {"read: the solo conversation leaves", true, 1, 100, true,
       "KV pool: 1 idle conversations left VRAM for a read of 100 tokens ("},
      {"read: the main session keeps its own", true, 0, 100, false, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    options.slots = 2;
    ASSERT_EQ(make(2), 0) << log;
    gen(run_ids(1, 40));
    ASSERT_FALSE(runtime->live_ids.empty()) << c.name;
    test::kept_config().beside_experts = c.beside;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool left = false;
    if (c.read) {
      park_for_read(*runtime, c.index, 100);
      left = runtime->live_ids.empty();
    } else {
      left = runtime->park_for_experts(c.index, 100, true);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, c.left) << c.name << "\n" << err;
    EXPECT_EQ(runtime->live_ids.empty(), c.left) << c.name;
    if (*c.line) {
      EXPECT_TRUE(has(err, c.line)) << c.name << "\n" << err;
      EXPECT_TRUE(has(err, "left VRAM to RAM (")) << c.name << "\n" << err;
    } else {
      EXPECT_FALSE(has(err, "left VRAM")) << c.name << "\n" << err;
    }
  }
}

}  // namespace
}  // namespace trevik::program::serve
