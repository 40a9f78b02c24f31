// Save, restart, index, match and load: the bytes that come back are the ones
// that went in, from RAM while a conversation waits and from disk afterwards.
#include "conversation_store_fixture.h"

namespace trevik::core::testing {
namespace {

// A new folder and free-space control for each test; the stores are locals of the tests and go
// first.
class RoundTrip : public ::testing::Test {
 protected:
  TempDir dir;
  FreeSpace space;
};

TEST_F(RoundTrip, RamDiskAndRestartGiveTheSameBytes) {
  const auto tokens = token_run(9000);
  const std::vector<MediaMark> marks = {{10, 0xAAA}, {5000, 0xBBB}};
  const SavedConversation source = [&] {
    return make_conversation(tokens, {{3000, 0}, {4500, 2}, {2000, 1}}, marks);
  }();
  // The kind-1 checkpoint is pruned on save.
  SavedConversation pruned = make_conversation(tokens, {{3000, 0}, {4500, 2}}, marks);

  struct Probe {
    std::int64_t length;
  };
  // One whole conversation, one kind-2 checkpoint and one plain one, so each kind of match is
  // loaded in all three passes.
  const Probe probes[] = {{9000}, {4500}, {3000}};
  // What the held store returned. The passes over the written store and the restarted one are
  // compared with these.
  std::vector<SavedConversation> from_ram;
  {
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space));
    space.hold();
    SavedConversation c = make_conversation(tokens, {{3000, 0}, {4500, 2}, {2000, 1}}, marks);
    ASSERT_TRUE(store.save(c, kPendingLimit));
    space.wait_for_writer();  // the conversation stays in RAM while the writer is held
    for (const Probe& p : probes) {
      const auto req = request_of(tokens, p.length);
      // Only the marks inside the probed length go along here. The later passes send all of them,
      // and a mark at 5000 must not disturb a match of 3000 or 4500.
      const auto m = store.find_match(req.data(), static_cast<std::int64_t>(req.size()), marks_before(marks, p.length), true);
      ASSERT_EQ(m.length, p.length);
      SavedConversation out;
      std::string error;
      ASSERT_TRUE(store.load(m, out, error)) << error;
      expect_same(out, expected_load(pruned, p.length));
      from_ram.push_back(std::move(out));
    }
    // Release has to come before flush, which waits for the writer that is being held.
    space.release();
    store.flush();
    // One conversation is one write, although it produces five files.
    EXPECT_EQ(store.stats().writes, 1u);
    for (std::size_t i = 0; i < std::size(probes); ++i) {
      const auto req = request_of(tokens, probes[i].length);
      const auto m = store.find_match(req.data(), static_cast<std::int64_t>(req.size()), marks, true);
      SavedConversation out;
      std::string error;
      ASSERT_TRUE(store.load(m, out, error)) << error;
      expect_same(out, from_ram[i]);
    }
  }
  // Two block files of 4096 positions, two state files, one conversation file.
  const auto names = dir.names();
  // 9000 / 4096 gives two whole blocks (8192 positions). The remaining 808 positions go into the
  // conversation file.
  EXPECT_EQ(names_with(names, 'b').size(), 2u);
  // From the checkpoints at 3000 and 4500. The one at 2000 leaves no file, so pruning takes place
  // before anything is written.
  EXPECT_EQ(names_with(names, 's').size(), 2u);
  EXPECT_EQ(names.size(), 5u);

  // This store has only the folder to go by, so its matches and loads prove that the index can be
  // rebuilt from the files.
  ConversationStore again;
  ASSERT_TRUE(open_store(again, dir.path, space));
  EXPECT_EQ(again.stats().conversations, 1u);
  EXPECT_EQ(again.stats().dropped, 0u);
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    const auto req = request_of(tokens, probes[i].length);
    const auto m = again.find_match(req.data(), static_cast<std::int64_t>(req.size()), marks, true);
    ASSERT_EQ(m.length, probes[i].length);
    EXPECT_GT(again.estimate_load(m), 0u);
    SavedConversation out;
    std::string error;
    ASSERT_TRUE(again.load(m, out, error)) << error;
    expect_same(out, from_ram[i]);
  }
  // One read per load: the three matches and the estimates add none.
  EXPECT_EQ(again.stats().reads, 3u);
  EXPECT_GT(again.stats().bytes_read, 0u);
  // Opening, matching and loading neither add nor remove a file.
  EXPECT_EQ(dir.names(), names);
}

TEST_F(RoundTrip, ConversationWithoutBlocksKeepsItsKvInTheTail) {
  // Fewer than 4096 tokens, and a second conversation whose parts do not divide
  // into whole rates: both keep all their K/V in the conversation file.
  const auto tokens = token_run(3000, 5);
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  SavedConversation c = make_conversation(tokens, {});
  // The expected value is built separately, because c is handed over to save.
  const SavedConversation copy = make_conversation(tokens, {});
  ASSERT_TRUE(store.save(c, kPendingLimit));

  const auto ragged_tokens = token_run(5000, 77);
  SavedConversation ragged = make_conversation(ragged_tokens, {});
  // 5000 tokens would otherwise give one whole block. Three extra bytes in a single part are
  // enough to keep the entire conversation out of block files.
  ragged.kv[1].parts[1].resize(ragged.kv[1].parts[1].size() + 3, 0x5A);
  ASSERT_TRUE(store.save(ragged, kPendingLimit));
  store.flush();
  EXPECT_TRUE(names_with(dir.names(), 'b').empty());

  const auto req = request_of(tokens, 3000);
  // 3001 is the 3000 tokens to match plus the one last id that a match never includes.
  const auto m = store.find_match(req.data(), 3001, {}, true);
  ASSERT_EQ(m.length, 3000);
  SavedConversation out;
  std::string error;
  ASSERT_TRUE(store.load(m, out, error)) << error;
  expect_same(out, expected_load(copy, 3000));

  const auto req2 = request_of(ragged_tokens, 5000);
  const auto m2 = store.find_match(req2.data(), 5001, {}, true);
  ASSERT_EQ(m2.length, 5000);
  ASSERT_TRUE(store.load(m2, out, error)) << error;
  EXPECT_EQ(out.kv[1].cells, 5120u);
}

TEST_F(RoundTrip, KindFlagZeroRoundTrips) {
  const auto tokens = token_run(500);
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  SavedConversation c = make_conversation(tokens, {});
  // Unmodified conversations match with true, so this is the test in which the other value goes to
  // disk.
  c.kind_flag = 0;
  ASSERT_TRUE(store.save(c, kPendingLimit));
  store.flush();
  const auto req = request_of(tokens, 500);
  // The tokens agree in full, so the flag alone makes the difference between 0 here and 500 below.
  EXPECT_EQ(store.find_match(req.data(), 501, {}, true).length, 0);
  const auto m = store.find_match(req.data(), 501, {}, false);
  ASSERT_EQ(m.length, 500);
  SavedConversation out;
  std::string error;
  ASSERT_TRUE(store.load(m, out, error)) << error;
  // The flag comes back with the loaded conversation and is not merely used for matching.
  EXPECT_EQ(out.kind_flag, 0);
}

}  // namespace
}  // namespace trevik::core::testing
