// What the store keeps, matches, shares, evicts and refuses.
#include <sys/time.h>
#include <unistd.h>

#include "conversation_store_fixture.h"
#include "platform/file.h"

namespace trevik::core::testing {
namespace {

// Each test gets a fresh folder and its own free-space control from this fixture. The stores are
// locals of the test bodies, so they are destroyed before dir and space, which they use until
// then.
class Policy : public ::testing::Test {
 protected:
  // Passes the request's full length; the store itself holds back the last id. The flag defaults
  // to true, which is what unmodified test conversations match with.
  ConversationStore::Match match(ConversationStore& store, const std::vector<std::uint32_t>& req,
                                 const std::vector<MediaMark>& marks = {}, bool kind_flag = true) {
    return store.find_match(req.data(), static_cast<std::int64_t>(req.size()), marks, kind_flag);
  }
  // Moves a file's modification time into the past, so a larger value means an older file. A store
  // that opens the folder later takes its eviction order from these times, so call this while no
  // store is open.
  void set_age(const std::string& path, std::int64_t seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  TempDir dir;
  FreeSpace space;
};

TEST_F(Policy, MatchingRules) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  const auto t = token_run(6000);
  const std::vector<MediaMark> marks = {{1200, 0x77}};
  // The mark at 1200 lies between the checkpoints at 1000 and 1500. A request that disagrees about
  // it can therefore still use 1000 but nothing longer.
  SavedConversation c = make_conversation(t, {{1000, 0}, {1500, 0}, {1800, 2}}, marks);
  ASSERT_TRUE(store.save(c, kPendingLimit));
  store.flush();

  // The marks here belong to the request, not to the saved conversation, and length is the longest
  // usable prefix: a checkpoint's length, the whole conversation, or 0.
  struct Case {
    const char* what;
    std::vector<std::uint32_t> request;
    std::vector<MediaMark> marks;
    std::int64_t length;
  };
  auto diverged = t;
  // Position 1600 separates the last two checkpoints: 1500 is still a true prefix of the request,
  // 1800 is not.
  diverged[1600] = 1;
  // Two rows show the held-back last id. With 6001 ids the full 6000 can match; with exactly 6000
  // ids at most 5999 can, and the longest checkpoint below that is 1800. The 999-id row ends
  // before the shortest checkpoint at 1000, so it gets 0 although all its ids agree.
  const Case cases[] = {
      {"one token", {t[0]}, marks, 0},
      {"the whole conversation plus one", request_of(t, 6000), marks, 6000},
      {"exactly the conversation: the last id never lies inside a match", t, marks, 1800},
      {"diverges at 1600", diverged, marks, 1500},
      {"mark missing below the length", request_of(t, 6000), {}, 1000},
      {"mark with another hash", request_of(t, 6000), {{1200, 0x78}}, 1000},
      {"diverges inside the first block", std::vector<std::uint32_t>(t.begin(), t.begin() + 999), marks, 0},
      {"first id differs", std::vector<std::uint32_t>(10, 1), marks, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match(store, c.request, c.marks).length, c.length) << c.what;
  }
  EXPECT_EQ(match(store, request_of(t, 6000), marks, false).length, 0) << "the kind flag must agree";

  // A store that was never opened answers with length 0 instead of failing, so a caller can ask
  // without checking first.
  ConversationStore closed;
  EXPECT_EQ(match(closed, request_of(t, 6000), marks).length, 0);
}

TEST_F(Policy, EqualMatchesGoToTheMostRecentlyUsed) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  // Same first 299 ids, a checkpoint at 200 in both; a also has one at 250,
  // so neither supersedes the other.
  auto a = token_run(5000);
  auto b = a;
  // Index 299 is the first difference, so the checkpoint at 200 is a true prefix of both
  // conversations.
  b[299] = 5;
  SavedConversation ca = make_conversation(a, {{200, 0}, {250, 0}});
  SavedConversation cb = make_conversation(b, {{200, 0}}, {}, 2, 9);
  ASSERT_TRUE(store.save(ca, kPendingLimit));
  ASSERT_TRUE(store.save(cb, kPendingLimit));
  store.flush();
  // Long enough for 200 but not for a's checkpoint at 250, so both entries offer 200 and only
  // recency can decide between them.
  auto req = request_of(a, 220);
  const auto m = match(store, req);
  ASSERT_EQ(m.length, 200);
  // b was saved later; loading a makes a the more recent.
  SavedConversation out;
  std::string error;
  ASSERT_TRUE(store.load(m, out, error)) << error;
  // The token prefixes are equal, so the state parts are what tells the two apart: b's come back,
  // which shows that the later save won the tie.
  EXPECT_EQ(out.main.parts, make_conversation(b, {{200, 0}}, {}, 2, 9).checkpoints[0].parts);
  // Loading b leaves it the most recent, so the same request picks the same entry again.
  EXPECT_EQ(match(store, req).serial, m.serial);

  // Only a matches at 5000. Loading it renews a without touching b, and the next tie at 200 must
  // then go the other way.
  std::vector<std::uint32_t> only_a = request_of(a, 5000);
  const auto ma = match(store, only_a);
  ASSERT_EQ(ma.length, 5000);
  ASSERT_TRUE(store.load(ma, out, error)) << error;
  const auto after = match(store, req);
  EXPECT_EQ(after.length, 200);
  EXPECT_NE(after.serial, m.serial);
}

TEST_F(Policy, SavingCutsBackReplacesAndSupersedes) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  const auto t = token_run(9000);

  // Ends 1000 tokens after its longest checkpoint: saved cut back to it.
  SavedConversation near = make_conversation(std::vector<std::uint32_t>(t.begin(), t.begin() + 6000), {{5000, 0}});
  ASSERT_TRUE(store.save(near, kPendingLimit));
  store.flush();
  EXPECT_EQ(match(store, request_of(t, 6000)).length, 5000);
  // A conversation file is named after the store identity and the hash of the prefix it holds, so
  // a file under the 5000-token key proves that the cut happened before the name was formed.
  const std::string cut_name = conversation_job_name(kIdentity, prefix_key_hash(t.data(), 5000, {}, true));
  EXPECT_TRUE(fs::exists(dir.file(cut_name)));

  // Extends it past its longest checkpoint, with a checkpoint there: the older
  // entry is superseded and counted as dropped.
  SavedConversation longer = make_conversation(t, {{5000, 0}, {7000, 0}});
  ASSERT_TRUE(store.save(longer, kPendingLimit));
  store.flush();
  // The older entry's 5000 tokens are a checkpoint of the new one, so whatever it could answer the
  // new one answers too.
  EXPECT_EQ(store.stats().conversations, 1u);
  EXPECT_EQ(store.stats().dropped, 1u);
  EXPECT_FALSE(fs::exists(dir.file(cut_name)));

  // The same prefix key again replaces the entry without counting.
  SavedConversation same = make_conversation(t, {{5000, 0}, {7000, 0}});
  ASSERT_TRUE(store.save(same, kPendingLimit));
  store.flush();
  EXPECT_EQ(store.stats().conversations, 1u);
  // Still 1, the count left by the superseded entry: replacing under the same key is no loss and
  // does not add to dropped.
  EXPECT_EQ(store.stats().dropped, 1u);

  // Refused: checkpoints that are no prefix, nested conversations, no tokens.
  SavedConversation bad = make_conversation(t, {{100, 0}});
  // One changed id is enough: the checkpoint's tokens no longer equal the first 100 of the
  // conversation.
  bad.checkpoints[0].tokens[5] ^= 1;
  EXPECT_FALSE(store.save(bad, kPendingLimit));
  SavedConversation nested = make_conversation(t, {});
  nested.nested.emplace_back();
  EXPECT_FALSE(store.save(nested, kPendingLimit));
  SavedConversation empty;
  EXPECT_FALSE(store.save(empty, kPendingLimit));
  // save takes its argument by reference and must leave it untouched when it returns false, so the
  // caller can still use the conversation.
  EXPECT_FALSE(nested.main.tokens.empty()) << "a refused conversation stays with the caller";
}

TEST_F(Policy, PruningKeepsKindTwoAndTheThreeLongestPlainOnes) {
  std::vector<ConversationCheckpoint> cps(7);
  // The plain lengths are 10, 50, 40, 30 and 60, of which 60, 50 and 40 stay. The 20 stays because
  // of its kind although plain ones of 30 and 10 go, and the kind-1 entry of 5 goes.
  const std::size_t lens[7] = {10, 50, 20, 40, 30, 5, 60};
  const std::uint8_t kinds[7] = {0, 0, 2, 0, 0, 1, 0};
  for (std::size_t i = 0; i < 7; ++i) {
    cps[i].tokens.resize(lens[i]);
    cps[i].kind = kinds[i];
  }
  prune_checkpoints(cps);
  std::vector<std::size_t> kept;
  for (const auto& c : cps) kept.push_back(c.tokens.size());
  // The survivors keep their original order and are not sorted by length.
  EXPECT_EQ(kept, (std::vector<std::size_t>{50, 20, 40, 60}));
}

TEST_F(Policy, PickingCheckpoints) {
  // The results are indices into the list, not lengths. Index 3 has exactly the wanted 200; for
  // the earlier one, 40 at index 1 is taken over the longer 100 at index 0 and over the equal 40
  // at index 2.
  const auto p = pick_checkpoints({100, 40, 40, 200}, 200);
  EXPECT_EQ(p.exact, 3);
  EXPECT_EQ(p.earlier, 1);
  const auto q = pick_checkpoints({}, 5);
  // -1 stands for no such checkpoint, so a caller must test for it before indexing.
  EXPECT_EQ(q.exact, -1);
  EXPECT_EQ(q.earlier, -1);
}

TEST_F(Policy, SharedFilesAreReusedAndCountedUntilNothingRefersToThem) {
  const auto a = token_run(9000);
  auto b = a;
  b.resize(13000);
  // b leaves a at 9000, inside the third block (8192 to 12287). Only the two whole blocks before
  // that can be shared.
  for (std::size_t i = 9000; i < 13000; ++i) b[i] = 11;
  const std::string name_a = conversation_job_name(kIdentity, prefix_key_hash(a.data(), 9000, {}, true));
  const std::string name_b = conversation_job_name(kIdentity, prefix_key_hash(b.data(), 13000, {}, true));
  {
    // This store lives in its own scope because a folder admits one open store at a time, and the
    // second half of the test reopens it.
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space));
    SavedConversation ca = make_conversation(a, {{2000, 0}});
    ASSERT_TRUE(store.save(ca, kPendingLimit));
    store.flush();
    // b shares a's first 8192 positions: blocks 0 and 1 are not written again.
    SavedConversation cb = make_conversation(b, {{3000, 0}, {4000, 0}});
    ASSERT_TRUE(store.save(cb, kPendingLimit));
    store.flush();
    const StoreStats st = store.stats();
    EXPECT_EQ(st.conversations, 2u);
    // a has two whole blocks (9000 / 4096) and b has three (13000 / 4096). With two in common,
    // three files hold all five.
    EXPECT_EQ(names_with(dir.names(), 'b').size(), 3u);
    // State files come from the checkpoints at 2000, 3000 and 4000. No two are the same, so none
    // is shared.
    EXPECT_EQ(names_with(dir.names(), 's').size(), 3u);
    const std::uint64_t two_blocks = 2 * fs::file_size(dir.file(names_with(dir.names(), 'b')[0]));
    // The counter with reuse also includes bytes that were already on disk, so the difference is
    // what sharing saved. One block file's size stands for both, which needs them to be equally
    // large.
    EXPECT_EQ(st.bytes_written_with_reuse - st.bytes_written, two_blocks);
    EXPECT_EQ(st.bytes_on_disk, [&] {
      std::uint64_t total = 0;
      for (const auto& n : dir.names()) total += fs::file_size(dir.file(n));
      return total;
    }());
  }
  // Sets the age order for the reopening below: a at 20 seconds is older than b at 10 and is
  // evicted first.
  set_age(dir.file(name_a), 20);
  set_age(dir.file(name_b), 10);
  std::uint64_t total = 0;
  for (const auto& n : dir.names()) total += fs::file_size(dir.file(n));
  // After a restart the references are counted from the conversation files:
  // evicting a (the older) keeps every file b names and deletes a's own.
  ConversationStore store;
  // The budget is short by the size of a's conversation file. Evicting a frees that file and its
  // state file too, so one eviction is enough and b stays.
  ASSERT_TRUE(open_store(store, dir.path, space, total - fs::file_size(dir.file(name_a))));
  EXPECT_EQ(store.stats().conversations, 1u);
  EXPECT_EQ(store.stats().evictions, 1u);
  EXPECT_FALSE(fs::exists(dir.file(name_a)));
  EXPECT_EQ(names_with(dir.names(), 'b').size(), 3u);
  // a's state file at 2000 had no other user and is gone, while the two shared blocks survive
  // because b still names them.
  EXPECT_EQ(names_with(dir.names(), 's').size(), 2u);
  const auto req = request_of(b, 13000);
  const auto m = match(store, req);
  ASSERT_EQ(m.length, 13000);
  SavedConversation out;
  std::string error;
  ASSERT_TRUE(store.load(m, out, error)) << error;
  // A complete load of b is the real proof that nothing it needs was deleted along with a.
  expect_same(out, expected_load(make_conversation(b, {{3000, 0}, {4000, 0}}), 13000));
}

TEST_F(Policy, EvictionKeepsTheBudgetOldestFirstForeignFilesIncluded) {
  // A file of another store identity, older than anything saved here.
  const std::string foreign = conversation_job_name(0x1111, 0x2222);
  write_file(dir.file(foreign), std::vector<std::uint8_t>(50000, 1));
  set_age(dir.file(foreign), 100);
  const std::string not_ours = "notes.tcs";
  write_file(dir.file(not_ours), std::vector<std::uint8_t>(70000, 1));

  std::vector<std::vector<std::uint32_t>> convs;
  std::uint64_t each = 0;
  {
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space, 1ull << 30));
    EXPECT_EQ(store.stats().conversations, 0u) << "foreign files are never live";
    for (std::uint32_t i = 0; i < 3; ++i) {
      // The starting values lie 100000 apart for runs of 1000, so that the conversations do not
      // supersede one another.
      convs.push_back(token_run(1000, 100000 * (i + 1)));
      SavedConversation c = make_conversation(convs.back(), {});
      ASSERT_TRUE(store.save(c, kPendingLimit));
    }
    store.flush();
    each = store.stats().bytes_on_disk / 3;
    EXPECT_EQ(match(store, request_of(convs[0], 1000)).length, 1000);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Ages of 50, 40 and 30 seconds make convs[0] the oldest of ours, while the foreign file at
    // 100 is older still.
    set_age(dir.file(conversation_job_name(kIdentity, prefix_key_hash(convs[i].data(), 1000, {}, true))),
            static_cast<std::int64_t>(50 - 10 * i));
  }
  // Room for two and a half conversations: the foreign file goes first, then
  // the oldest of ours.
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space, 2 * each + each / 2));
  EXPECT_FALSE(fs::exists(dir.file(foreign)));
  EXPECT_TRUE(fs::exists(dir.file(not_ours))) << "names the store does not write are never touched";
  // Both removals count as evictions: the foreign file and convs[0]. Only the second one lowers
  // the number of live conversations.
  EXPECT_EQ(store.stats().evictions, 2u);
  EXPECT_EQ(store.stats().conversations, 2u);
  EXPECT_EQ(match(store, request_of(convs[0], 1000)).length, 0);
  EXPECT_EQ(match(store, request_of(convs[1], 1000)).length, 1000);
  EXPECT_EQ(match(store, request_of(convs[2], 1000)).length, 1000);

  // A new save past the budget evicts the least recently used: convs[1],
  // unless a load renewed it.
  const auto m1 = match(store, request_of(convs[1], 1000));
  SavedConversation out;
  std::string error;
  // Without this load convs[1], aged 40 seconds against 30, would be the next to go. The load puts
  // it ahead of convs[2].
  ASSERT_TRUE(store.load(m1, out, error)) << error;
  SavedConversation c = make_conversation(token_run(1000, 900000), {});
  ASSERT_TRUE(store.save(c, kPendingLimit));
  // Eviction for a new save shows only after the writer has run, so flush must come before the
  // counters are read.
  store.flush();
  EXPECT_EQ(store.stats().evictions, 3u);
  EXPECT_EQ(match(store, request_of(convs[1], 1000)).length, 1000);
  EXPECT_EQ(match(store, request_of(convs[2], 1000)).length, 0);
}

TEST_F(Policy, TemporaryFilesOlderThanAnHourAreDeleted) {
  const std::string base = conversation_job_name(kIdentity, 5);
  // This is the form of the store's temporary names: the conversation file's name, a number, then
  // .tmp. FailedWriteDropsTheConversationAndItsSharedFiles shows that the number is the process
  // id.
  const std::string old_tmp = base + ".123.tmp";
  const std::string young_tmp = base + ".124.tmp";
  const std::string other_tmp = "editor.tmp";
  for (const auto& n : {old_tmp, young_tmp, other_tmp}) write_file(dir.file(n), {1, 2, 3});
  set_age(dir.file(old_tmp), 3700);
  // As old as old_tmp (3700 seconds, past the limit of 3600), so only its name can be what saves
  // it.
  set_age(dir.file(other_tmp), 3700);
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  EXPECT_FALSE(fs::exists(dir.file(old_tmp)));
  EXPECT_TRUE(fs::exists(dir.file(young_tmp)));
  EXPECT_TRUE(fs::exists(dir.file(other_tmp)));
}

TEST_F(Policy, OneStorePerFolder) {
  ConversationStore first;
  ASSERT_TRUE(open_store(first, dir.path, space));
  ConversationStore second;
  std::string error;
  // The identity differs on purpose: the folder is held as a whole, not per identity.
  EXPECT_FALSE(second.open(dir.path, kIdentity + 1, 1 << 30, error));
  EXPECT_EQ(error, "conversation store: another engine uses the directory " + dir.path);
  // Opening an open store again is refused even with the same folder and identity, and it reports
  // its own state instead of another engine.
  EXPECT_FALSE(first.open(dir.path, kIdentity, 1 << 30, error));
  EXPECT_EQ(error, "conversation store: already open");
  ConversationStore nowhere;
  EXPECT_FALSE(nowhere.open("", kIdentity, 1, error));
  // The message ends in a space because the path appended to it is empty.
  EXPECT_EQ(error, "conversation store: cannot create the directory ");
}

TEST_F(Policy, WritesNeedFourGiBFreeBesidesTheImage) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  const auto t = token_run(1000);
  SavedConversation c = make_conversation(t, {});
  // Read before save, while the conversation is certainly still whole. This size is also what the
  // free-space check adds to the reserve.
  const std::uint64_t bytes = c.bytes();
  // One byte short of the reserve plus the conversation. The set call further down adds that byte,
  // and then the write goes through, so an exact fit is enough.
  space.set(kKeptFree + bytes - 1);
  ::testing::internal::CaptureStderr();
  // save still returns true, because it only queues. The disk check happens on the writer, and its
  // refusal shows up in the log and in dropped.
  ASSERT_TRUE(store.save(c, kPendingLimit));
  store.flush();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik serve: warning: conversation cache: " + dir.path + " has 4.0 GiB free, not written ("),
            std::string::npos)
      << log;
  EXPECT_EQ(store.stats().conversations, 0u);
  EXPECT_EQ(store.stats().dropped, 1u);
  // The check comes before the first file is created, so not even a temporary one is left.
  EXPECT_TRUE(dir.names().empty());

  space.set(kKeptFree + bytes);
  SavedConversation d = make_conversation(t, {});
  ASSERT_TRUE(store.save(d, kPendingLimit));
  store.flush();
  EXPECT_EQ(store.stats().conversations, 1u);
}

TEST_F(Policy, FailedWriteDropsTheConversationAndItsSharedFiles) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  const auto t = token_run(9000);
  // A folder where the conversation file's temporary file would go.
  const std::string name = conversation_job_name(kIdentity, prefix_key_hash(t.data(), 9000, {}, true));
  // The store puts the process id into its temporary names, so the blocking path has to be built
  // at run time.
  const std::string blocker = name + "." + std::to_string(::getpid()) + ".tmp";
  // A directory cannot be opened as a file for writing, so creating the temporary file fails
  // whatever the user's permissions are.
  fs::create_directory(dir.file(blocker));
  SavedConversation c = make_conversation(t, {{3000, 0}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save(c, kPendingLimit));
  store.flush();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik serve: warning: conversation cache: cannot create " + dir.file(blocker)),
            std::string::npos)
      << log;
  EXPECT_EQ(store.stats().conversations, 0u);
  EXPECT_EQ(store.stats().dropped, 1u);
  // Writes counts finished conversations: the block and state files that did reach the disk do not
  // count.
  EXPECT_EQ(store.stats().writes, 0u);
  // The block and state files it wrote had no other user and are gone.
  EXPECT_EQ(dir.names(), std::set<std::string>{blocker});
  const auto req = request_of(t, 9000);
  // The entry leaves the index as well, so no later request can match a conversation that has no
  // files.
  EXPECT_EQ(match(store, req).length, 0);
}

TEST_F(Policy, RoomOnDiskIsReportedOnceEachWay) {
  ConversationStore store;
  // A store that is not open has no room, even for zero bytes.
  EXPECT_FALSE(store.disk_has_room(0));
  ASSERT_TRUE(open_store(store, dir.path, space));
  space.set(kKeptFree + 100);
  ::testing::internal::CaptureStderr();
  // 100 bytes on top of the reserve fit exactly and 101 do not.
  EXPECT_TRUE(store.disk_has_room(100));
  EXPECT_FALSE(store.disk_has_room(101));
  // Added to the reserve, this value would wrap around to kKeptFree - 1 and look as if it fitted,
  // so the check must not rest on that sum.
  EXPECT_FALSE(store.disk_has_room(~0ull));
  // Free space is now below the reserve itself, so even a request for nothing is refused.
  // Subtracting the reserve from it unsigned would wrap to a huge number.
  space.set(kKeptFree - 1);
  EXPECT_FALSE(store.disk_has_room(0));
  space.set(kPlenty);
  // The first success after a shortage prints the second message; the next call finds the state
  // unchanged and prints nothing.
  EXPECT_TRUE(store.disk_has_room(0));
  EXPECT_TRUE(store.disk_has_room(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warn = "trevik serve: warning: conversation cache: " + dir.path + " has 4.0 GiB free, so conversations";
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  // Three refusals happened during the capture, yet a search that starts just past the first hit
  // must find no second one.
  EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos) << "one warning per shortage: " << log;
  const std::string back = "trevik serve: conversation cache: " + dir.path + " has room again\n";
  EXPECT_NE(log.find(back), std::string::npos) << log;
  EXPECT_EQ(log.find(back, log.find(back) + 1), std::string::npos) << log;
}

TEST_F(Policy, PendingBytesAreCappedAndQueuedJobsAreWrittenOnDestruction) {
  const auto t1 = token_run(1000, 1);
  const auto t2 = token_run(1000, 2);
  const auto t3 = token_run(1000, 3);
  {
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space));
    // The writer stops at the disk check until release, which keeps both the written and the
    // queued conversation in the pending count.
    space.hold();
    SavedConversation c1 = make_conversation(t1, {});
    const std::uint64_t bytes = c1.bytes();
    // Room for two and a half. All these conversations have the same size, so the second brings
    // the count to 2 x bytes and the third would make it 3 x bytes.
    const std::uint64_t limit = 2 * bytes + bytes / 2;
    ASSERT_TRUE(store.save(c1, limit));
    space.wait_for_writer();  // c1 is being written, held at the disk check
    SavedConversation c2 = make_conversation(t2, {});
    ASSERT_TRUE(store.save(c2, limit));
    EXPECT_EQ(store.pending_bytes(), 2 * bytes);
    SavedConversation c3 = make_conversation(t3, {});
    EXPECT_FALSE(store.save(c3, limit));
    EXPECT_FALSE(c3.main.tokens.empty());
    SavedConversation huge = make_conversation(t3, {});
    EXPECT_FALSE(store.save(huge, bytes - 1));
    // Must come before the scope ends: the destructor writes out the queue, and a held writer
    // could not get past the disk check.
    space.release();
  }
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  // c1, which was being written, and c2, which was only queued, both reached the disk; the refused
  // c3 and huge did not.
  EXPECT_EQ(store.stats().conversations, 2u);
  EXPECT_EQ(match(store, request_of(t2, 1000)).length, 1000);
}

TEST_F(Policy, FileSampleHashFollowsSizeAndSamples) {
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  write_file(dir.file("pack"), bytes);
  // The formula by hand: the size, then 16 samples of 64 KiB.
  std::uint64_t size = bytes.size();
  std::uint64_t h = xxh64(&size, 8, 99);
  // Each result seeds the next call, so the order of the samples matters. Dividing before
  // multiplying matters too: the step is 234464 / 15 = 15630, and the last sample starts at
  // 234450, not at 234464. With steps shorter than 65536 the samples overlap.
  for (std::uint64_t i = 0; i < 16; ++i) h = xxh64(bytes.data() + (size - 65536) / 15 * i, 65536, h);
  EXPECT_EQ(file_sample_hash(dir.file("pack"), 99), h);
  std::uint64_t zero = 0;
  // A missing file hashes like a size of zero with no samples, so the call gives a value and no
  // error.
  EXPECT_EQ(file_sample_hash(dir.file("missing"), 99), xxh64(&zero, 8, 99));
  bytes[299999] ^= 1;  // past the last sample: (300000 - 65536) / 15 x 15 + 65536
  write_file(dir.file("pack"), bytes);
  EXPECT_EQ(file_sample_hash(dir.file("pack"), 99), h);
  bytes[299985] ^= 1;  // the last sampled byte
  write_file(dir.file("pack"), bytes);
  EXPECT_NE(file_sample_hash(dir.file("pack"), 99), h);
}

}  // namespace
}  // namespace trevik::core::testing
