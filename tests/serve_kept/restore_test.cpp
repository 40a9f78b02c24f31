// Every way a request continues a kept conversation prints the stream of a
// cold run: the live conversation, a prompt checkpoint, the RAM tier, the
// disk store after a restart, and a conversation parked in idle time.
#include <cstdint>
#include <functional>

#include "kept_fixture.h"

namespace trevik::program::serve {
namespace {

// Each path sends a first request that builds a conversation, runs `between` to move it to where
// the path restores it from, and sends a second request that shares a prefix with it. The second
// request must report the expected RESUME count and also print what cold() prints for the same
// prompt, so a restore that reuses the right number of tokens but a wrong state still fails.
TEST_F(KeptRuntime, EveryRestorePathPrintsTheColdStream) {
  ScratchDir dir;
  struct Path {
    const char* name;
    std::function<void(KeptRuntime&)> setup;  // options before the runtime
    std::function<std::vector<int32_t>(KeptRuntime&, const std::vector<int32_t>& history)> between;
    bool continues_history;  // the second prompt continues the first's history
    const char* log_line;    // the restore's log line ("" when none)
    bool at_checkpoint = false;  // the restore reaches the first prompt's checkpoint only
  };
  const std::vector<int32_t> other = run_ids(100, 30);
  // The lambdas hold `dir` and `other` by reference, so both are declared before the table and
  // outlive it.
  const std::vector<Path> paths = {
      {"live", [](KeptRuntime&) {}, [](KeptRuntime&, const std::vector<int32_t>&) { return std::vector<int32_t>{}; },
       true, ""},
      {"checkpoint", [](KeptRuntime&) {},
       [](KeptRuntime&, const std::vector<int32_t>&) { return std::vector<int32_t>{}; }, false, ""},
      {"RAM tier", [](KeptRuntime& k) { k.options.conversation_cache_mib = 64; },
       [&](KeptRuntime& k, const std::vector<int32_t>&) {
         k.gen(other);
         return std::vector<int32_t>{};
       },
       true, "conversation cache: restored"},
      {"disk after a restart",
       [&](KeptRuntime& k) {
         k.options.conversation_cache_dir = dir.path;
         k.options.conversation_cache_disk_mib = 1024;
         test::kept_config().max_context = 16;
       },
       [](KeptRuntime& k, const std::vector<int32_t>&) {
         // The spill has to come before make() starts the next runtime, which can then find the
         // conversation only on disk. The lambda returns a value, so its checks are EXPECT:
         // gtest's ASSERT macros need a void function.
         EXPECT_EQ(k.runtime->spill_conversations(true, INT64_MAX), 1);
         EXPECT_EQ(k.make(), 0);
         test::kept_config().max_context = 16;
         return std::vector<int32_t>{};
       },
       // The store keeps states at checkpoints: the prompt's end checkpoint.
       true, "conversation cache: read", true},
      {"parked in idle time", [](KeptRuntime& k) { k.options.conversation_cache_mib = 64; },
       [](KeptRuntime& k, const std::vector<int32_t>&) {
         k.runtime->busy_seconds += 20.0;
         std::string failure;
         testing::internal::CaptureStderr();
         EXPECT_TRUE(k.runtime->idle_work(failure));
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_TRUE(has(err, "the solo session's idle conversation, ")) << err;
         EXPECT_TRUE(has(err, "to RAM (")) << err;
         EXPECT_TRUE(k.runtime->live_ids.empty());
         return std::vector<int32_t>{};
       },
       true, "conversation cache: restored"},
  };
  for (const Path& p : paths) {
    // gtest calls SetUp once for the whole test, so the loop calls it again to start each path
    // afresh.
    SetUp();
    p.setup(*this);
    ASSERT_EQ(make(), 0) << p.name << log;
    const std::string first = gen(kFirst);
    ASSERT_EQ(stream(first).size(), 6u) << p.name << first;
    // Taken before `between`, which can leave live_ids empty (idle parking) or holding another
    // conversation (RAM tier).
    const std::vector<int32_t> history = runtime->live_ids;
    ASSERT_GE(history.size(), kFirst.size()) << p.name;
    p.between(*this, history);
    // A prompt that continues the history can resume at its full length. The other one drops the
    // first prompt's last token and goes on with different ids, so it can reuse the state one
    // token before that prompt's end. With a 40-token prompt and 6 printed tokens, the history has
    // 45 tokens, as the last printed one is not in it yet, and the two counts are 45 and 39.
    const std::vector<int32_t> second = p.continues_history
                                            ? join(history, run_ids(200, 5))
                                            : join(std::vector<int32_t>(kFirst.begin(), kFirst.end() - 1), run_ids(150, 4));
    std::string err;
    const std::string out = gen(second, 6, &err);
    // The disk path also continues the history, but `at_checkpoint` gives it the shorter count, 39
    // in that example.
    const long long expected_reuse =
        p.continues_history && !p.at_checkpoint ? static_cast<long long>(history.size())
                                                : static_cast<long long>(kFirst.size() - 1);
    EXPECT_EQ(field(out, "RESUME"), expected_reuse) << p.name << "\n" << out << err;
    if (*p.log_line) {
      EXPECT_TRUE(has(err, p.log_line)) << p.name << err;
    }
    const std::vector<std::string> want = cold(second);
    EXPECT_EQ(stream(out), want) << p.name << "\n" << err;
  }
}

TEST_F(KeptRuntime, AStateOfTheWrongSizeIsNotRestored) {
  options.conversation_cache_mib = 64;
  ASSERT_EQ(make(), 0);
  gen(kFirst);
  const std::vector<int32_t> history = runtime->live_ids;
  gen(run_ids(100, 30));  // the first conversation goes to the RAM tier
  core::RamTier& tier = runtime->kept.cache.tier;
  // An ASSERT, since entries[0] below exists only if the conversation was parked.
  ASSERT_EQ(tier.size(), 1u);
  tier.entries[0].conversation.main.parts[0].resize(1000);
  // This prompt continues the whole history, so an intact state would resume at history.size().
  // The RESUME of 0 expected below shows that no part of the resized one was used.
  const std::vector<int32_t> second = join(history, run_ids(200, 5));
  std::string err;
  const std::string out = gen(second, 6, &err);
  EXPECT_TRUE(has(err, "conversation cache: restoring a parked conversation failed (its running state has another "
                       "size); reading the prompt from the start"))
      << err;
  EXPECT_EQ(field(out, "RESUME"), 0);
  EXPECT_EQ(stream(out), cold(second));
}

TEST_F(KeptRuntime, ARefusedCaptureIsReportedOnceAndRequestsGoOn) {
  test::kept_config().refuse_capture = true;
  ASSERT_EQ(make(), 0);
  // The two requests' stderr is kept apart: the line must be in one of them and not in both.
  std::string err1, err2;
  const std::string a = gen(kFirst, 6, &err1);
  const std::string b = gen(run_ids(60, 20), 6, &err2);
  const std::string line =
      "a prompt-cache checkpoint skipped: servefam: this state cannot be captured now (the conversation is read "
      "again when it returns)";
  EXPECT_TRUE(has(err1 + err2, line)) << err1 << err2;
  EXPECT_FALSE(has(err1, line) && has(err2, line));
  EXPECT_EQ(stream(a).size(), 6u);
  EXPECT_EQ(stream(b).size(), 6u);
  EXPECT_TRUE(runtime->live_checkpoints.empty());
}

TEST_F(KeptRuntime, PoolStartUp) {
  // One checkpoint is a little over 1.25 MiB.
  struct Case {
    int64_t mib;
    int code;
    int64_t pool;
    const char* line;
  };
  // The pool needs room for two checkpoints and a third for a save. At about 1.3 MiB each, 2 MiB
  // holds one and start-up fails; 3 MiB holds two but no third, so the engine starts with the pool
  // off; 4 MiB holds all three (3.9 MiB), and pool_count leaves out the one for the save.
  const Case cases[] = {
      {2, 1, 0, "--checkpoint-pool-mib 2 fits fewer than two checkpoints of this model (2 MiB each)"},
      {3, 0, 0, "checkpoint pool off: "},
      {4, 0, 2, "checkpoint pool: 2 checkpoints of 1.3 MiB and one for a save, 4 MiB page-locked"},
  };
  for (const Case& c : cases) {
    options.checkpoint_pool_mib = c.mib;
    EXPECT_EQ(make(), c.code) << c.mib << log;
    EXPECT_TRUE(has(log, c.line)) << log;
    if (c.code == 0) {
      EXPECT_EQ(runtime->kept.pool_count, c.pool);
    }
  }
  // With the prompt cache off the pool size is not held to that minimum: 1 MiB, less than the size
  // refused above, still starts, with no pool.
  options.prompt_cache = 0;
  options.checkpoint_pool_mib = 1;
  EXPECT_EQ(make(), 0) << log;
  EXPECT_EQ(runtime->kept.pool_count, 0);
}

TEST_F(KeptRuntime, TheDiskTierWarnsWhenNothingCanReachItsMinimum) {
  ScratchDir dir;
  options.conversation_cache_dir = dir.path;
  options.conversation_cache_disk_mib = 1024;
  ASSERT_EQ(make(), 0);
  EXPECT_TRUE(has(log, "conversation cache on disk: nothing will be written: a conversation needs 8192 tokens")) << log;
  // Only this setting differs from the first start, so the missing warning is due to it. The tests
  // here that write to disk set it for the same reason.
  test::kept_config().max_context = 16;
  ASSERT_EQ(make(), 0);
  EXPECT_FALSE(has(log, "nothing will be written")) << log;
}


// With no RAM tier, a replaced conversation goes to the disk store only while
// its copy keeps the store's write queue within its limit; over it, the
// conversation is not kept and the next request runs all the same.
TEST_F(KeptRuntime, TheDiskQueueLimitRefusesAConversation) {
  struct Case {
    const char* name;
    std::uint64_t limit;  // 0: the built-in 4 GiB
    bool written;
  };
  for (const Case& c : {Case{"within the limit", 0, true}, Case{"over the limit", 1024, false}}) {
    // A folder for each case, so the second does not open a store that the first has written to.
    ScratchDir dir;
    SetUp();
    options.conversation_cache_dir = dir.path;
    options.conversation_cache_disk_mib = 1024;
    test::kept_config().max_context = 16;
    ASSERT_EQ(make(), 0) << c.name << log;
    // Set after make(), which creates the runtime, and before the second request, whose arrival
    // replaces the first conversation and queues its copy.
    if (c.limit > 0) runtime->kept.cache.pending_limit = c.limit;
    EXPECT_EQ(stream(gen(kFirst)).size(), 6u) << c.name;
    const std::vector<int32_t> other = run_ids(100, 30);
    std::string err;
    const std::string out = gen(other, 6, &err);
    EXPECT_EQ(stream(out), cold(other)) << c.name << "\n" << out << err;
    // Writes are queued, so the count is read only after a flush; before it, a write still waiting
    // would look like a refused one.
    runtime->store.flush();
    EXPECT_EQ(runtime->store.stats().writes > 0, c.written) << c.name << "\n" << err;
  }
}

}  // namespace
}  // namespace trevik::program::serve
