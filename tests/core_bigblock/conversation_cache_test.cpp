// The cache policy over the RAM tier and the disk store: RAM admission that
// closes and reopens, shedding, the RAM guard's alarm handled once, disk
// coverage within 4096 tokens, and the CONV line.
#include <gtest/gtest.h>

#include "byte_sizes.h"

#include <cstdint>
#include <optional>
#include <string>

#include "../core/conversation_store_fixture.h"
#include "core/conversation_cache.h"
#include "core/conversation_store.h"
#include "core/ram_guard.h"

namespace trevik::core {
namespace {

// Drives ConversationCache with hooks in place of the machine, so free RAM, the guard's state and
// its alarm counter are whatever a test sets. admission_open() and admit() weigh a need against
// that free RAM, admit() shedding tier entries to make room, and guard_reaction() empties the tier
// once per alarm. Results are read from the tier and from the captured output, whose wording and
// number of lines are part of what is checked. One test uses a real ConversationStore on a
// temporary directory, another a real RamGuard without its thread.
constexpr std::uint64_t GiB = 1ull << 30;

SavedConversation parked(std::size_t tokens, std::uint64_t image) {
  SavedConversation c;
  for (std::size_t i = 0; i < tokens; ++i) c.main.tokens.push_back(static_cast<std::uint32_t>(i + 1));
  c.main.parts[0].resize(image);
  return c;
}

// Lets a test demand that a message appears exactly once, where a plain find would also accept
// repeats.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The hooks keep a pointer to this object and read its fields at each call. A test can therefore
// change free after attach(), but must not move or destroy the object while the cache may still
// call them.
struct InjectedHost {
  std::optional<std::uint64_t> free = 8 * GiB;
  int state = kRamOk;
  std::uint64_t counter = 0;
  int heap_returns = 0;
  std::uint64_t trimmed = 0;
  void attach(ConversationCache& cache) {
    cache.hooks.free_ram = [this] { return free; };
    cache.hooks.guard_state = [this](std::uint64_t* floor) {
      // The caller may pass null when it does not want the floor.
      if (floor) *floor = 0;
      return state;
    };
    cache.hooks.guard_counter = [this] { return counter; };
    cache.hooks.return_heap = [this] { ++heap_returns; };
    cache.hooks.trim_blocks = [this] { return trimmed; };
  }
};

TEST(ConversationCache, TenRefusalsWarnOnceAndTheReopeningCountsThem) {
  ConversationCache cache;
  InjectedHost host;
  host.attach(cache);
  host.free = 100 * MiB;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Each refusal prints a CONV line to stdout, but only the first one, which closes the tier,
  // warns on stderr.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(cache.admission_open(200 * MiB, 0, "disk write", 1000, 200 * MiB));
  host.free = 8 * GiB;
  EXPECT_TRUE(cache.admission_open(200 * MiB, 0, "disk write", 1000, 200 * MiB));
  // The tier is open already, so this call must not announce the reopening a second time.
  EXPECT_TRUE(cache.admission_open(200 * MiB, 0, "disk write", 1000, 200 * MiB));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "refused for 1000 tokens (snapshot 200 MiB)"), 1u) << err;
  EXPECT_NE(err.find("conversation cache: disk write refused for 1000 tokens (snapshot 200 MiB): host free 100 MiB "
                     "< required 200 MiB (need 200 MiB + floor 0 MiB); the RAM tier closed until free RAM recovers"),
            std::string::npos)
      << err;
  EXPECT_EQ(count(err, "RAM admission open again: 10 refusals while it was closed, 10 since startup"), 1u) << err;
  for (int i = 1; i <= 10; ++i) {
    // The newline matters: without it, refused=1 would also match the line for refused=10.
    const std::string line = "CONV parked=0 bytes=0 evictions=0 refused=" + std::to_string(i) + "\n";
    EXPECT_EQ(count(out, line), 1u) << line;
  }
  // Ten and not twelve: the two admitted calls print no CONV line.
  EXPECT_EQ(count(out, "CONV "), 10u);
  EXPECT_EQ(cache.refusals(), 10u);
}

TEST(ConversationCache, ShedsUntilTheSnapshotFits) {
  ConversationCache cache;
  InjectedHost host;
  host.attach(cache);
  cache.tier = RamTier(100 * MiB, 8, TierEviction::lru);
  for (std::size_t n : {10, 20, 30}) cache.tier.add_parked(parked(n, 2 * MiB), 3);
  ASSERT_TRUE(cache.tier.add_cached(parked(40, 2 * MiB), 0));
  // Free RAM grows by what leaves the tier.
  const std::uint64_t held = cache.tier.bytes;
  // Starts at 1 MiB and rises with each entry shed. Two entries of 2 MiB bring it to about 5 MiB,
  // still short of 6; the third brings about 7, so shedding stops with one entry left.
  cache.hooks.free_ram = [&]() -> std::optional<std::uint64_t> { return 1 * MiB + (held - cache.tier.bytes); };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cache.admit(6 * MiB, 0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The cached entry first, then the oldest parked ones.
  ASSERT_EQ(cache.tier.size(), 1u);
  // 40 was added last but is a cached entry, so it went before any parked one; then 10 and 20
  // followed, oldest first.
  EXPECT_EQ(cache.tier.entries[0].conversation.main.tokens.size(), 30u);
  EXPECT_NE(err.find("RAM admission short, shed 3 parked conversations (0 handed to the disk tier) and retried "
                     "(need 6 MiB plus 2560 MiB floor)"),
            std::string::npos)
      << err;
  // Telemetry unavailable: refused without shedding.
  cache.hooks.free_ram = [] { return std::optional<std::uint64_t>(); };
  EXPECT_FALSE(cache.admit(MiB, 0));
  EXPECT_EQ(cache.tier.size(), 1u);
  // Nothing left to shed: refused.
  cache.hooks.free_ram = [] { return std::optional<std::uint64_t>(MiB); };
  EXPECT_FALSE(cache.admit(64 * MiB, 0));
  // The entry was shed before it became clear that 1 MiB cannot meet 64 MiB, and a refusal does
  // not bring it back.
  EXPECT_EQ(cache.tier.size(), 0u);
}

TEST(ConversationCache, AGuardAlarmIsHandledOnce) {
  RamGuardHooks gh;
  // Without the thread, only the update() calls below change the guard's state, so each alarm
  // comes at a known point.
  gh.thread = false;
  std::uint64_t free_now = 8 * GiB;
  gh.read_free = [&] { return free_now; };
  RamGuard guard(gh);
  guard.start(4 * GiB);
  ConversationCache cache;
  InjectedHost host;
  host.attach(cache);
  // These two replace the hooks that attach() has just set, so they must come after it.
  cache.hooks.guard_state = [&](std::uint64_t* floor) { return guard.state(nullptr, floor, nullptr); };
  cache.hooks.guard_counter = [&] { return guard.counter(); };
  host.trimmed = 64 * MiB;
  cache.tier = RamTier(100 * MiB, 8, TierEviction::lru);
  auto fill = [&] {
    for (std::size_t n : {10, 20}) cache.tier.add_parked(parked(n, 3 * MiB), 2);
  };
  fill();
  ::testing::internal::CaptureStderr();
  cache.guard_reaction();  // no alarm: nothing
  EXPECT_EQ(cache.tier.size(), 2u);
  // 2 GiB lies below the 4 GiB given to start(), which raises the alarm.
  guard.update(2 * GiB);  // the first alarm
  cache.guard_reaction();
  EXPECT_EQ(cache.tier.size(), 0u);
  fill();
  cache.guard_reaction();  // the same alarm again
  // The guard is still low but its counter has not moved since the last reaction, so the refilled
  // tier is left alone.
  EXPECT_EQ(cache.tier.size(), 2u);
  // Free RAM has to recover above the floor first; only then does the next drop count as a new
  // alarm.
  guard.update(8 * GiB);
  guard.update(2 * GiB);  // a second alarm
  cache.guard_reaction();
  EXPECT_EQ(cache.tier.size(), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two alarms give two messages although guard_reaction() ran four times. The 6 MiB are the two 3
  // MiB images of one fill.
  EXPECT_EQ(count(err, "RAM guard: 2 parked conversations (6 MiB) leave RAM, 0 of them to disk"), 2u) << err;
  EXPECT_EQ(count(err, "RAM guard: freed 64 MiB of checkpoint blocks kept for reuse"), 2u) << err;
  EXPECT_EQ(count(err, "RAM guard: free heap returned to the OS"), 2u) << err;
}

TEST(ConversationCache, TheStoreCoversWithin4096Tokens) {
  testing::TempDir dir;
  ConversationStore store;
  store.set_part_stride(testing::kStride);
  store.set_free_space_source([](const std::string&) { return testing::kPlenty; });
  std::string error;
  ASSERT_TRUE(store.open(dir.path, testing::kIdentity, 1ull << 40, error)) << error;
  const std::vector<std::uint32_t> ids = testing::token_run(12000);
  SavedConversation saved = testing::make_conversation({ids.begin(), ids.begin() + 5000}, {}, {}, 1);
  ASSERT_TRUE(store.save(saved, kPendingLimit));
  // Waits for the save to finish, so that the coverage questions below find the conversation in
  // the store.
  store.flush();
  ConversationCache cache;
  cache.store = &store;
  cache.store_minimum = 1000;
  struct Case {
    std::size_t tokens;
    std::vector<std::size_t> checkpoints;
    bool covered;
  };
  // The store holds the first 5000 tokens. 9096 is exactly 4096 beyond that and covered, 9097 is
  // not. Where there are checkpoints, the longest one is measured instead of the tokens: 9000 is
  // 4000 beyond and covers a conversation of 12000, while 9500 is 4500 beyond and fails one of
  // 9000.
  const Case cases[] = {
      {9096, {}, true},
      {9097, {}, false},
      {12000, {9000}, true},  // its longest checkpoint is within reach
      {9000, {9500}, false},
      {999, {}, true},         // below the store minimum
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> t(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.tokens));
    if (c.tokens < 1000) t.assign(c.tokens, 7);  // not in the store at all
    std::vector<ConversationCheckpoint> cps(c.checkpoints.size());
    for (std::size_t i = 0; i < cps.size(); ++i) cps[i].tokens.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.checkpoints[i]));
    EXPECT_EQ(cache.store_covers(t, {}, cps, 1), c.covered) << c.tokens;
  }
}

TEST(ConversationCache, ConvLine) {
  ConversationCache cache;
  cache.tier = RamTier(100 * MiB, 8, TierEviction::lru);
  cache.tier.add_parked(parked(10, MiB), 1);
  // Taken from the tier, so the test does not depend on how it counts the tokens beside the image.
  const std::string bytes = std::to_string(cache.tier.bytes);
  // A negative restored count leaves out both restore fields.
  EXPECT_EQ(cache.conv_line(-1, 0.0), "CONV parked=1 bytes=" + bytes + " evictions=0 refused=0\n");
  // One decimal is printed. 3.25 is exact in binary and lies halfway, and the tie goes to the even
  // digit, giving 3.2.
  EXPECT_EQ(cache.conv_line(42, 3.25), "CONV parked=1 bytes=" + bytes + " evictions=0 refused=0 restored=42 restored_ms=3.2\n");
}

}  // namespace
}  // namespace trevik::core
