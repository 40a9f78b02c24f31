// Damaged, missing and replaced files: each gives its own message and removes
// exactly the files and conversations that relied on what was broken.
#include "conversation_store_fixture.h"

namespace trevik::core::testing {
namespace {

struct Parsed {
  ConversationFileHeader header;
  std::vector<Section> table;
};

Parsed parse(const std::vector<std::uint8_t>& bytes) {
  Parsed p;
  std::memcpy(&p.header, bytes.data(), sizeof p.header);
  p.table.resize(p.header.section_count);
  std::memcpy(p.table.data(), bytes.data() + 4096, 96 * p.table.size());
  return p;
}

// The shared files a conversation file names, read straight from its bytes.
std::set<std::string> shared_names_of(const std::string& path) {
  const auto bytes = read_file(path);
  const Parsed p = parse(bytes);
  std::set<std::string> out;
  for (const Section& s : p.table) {
    if (s.kind == kSecBlockKeys) {
      for (std::uint64_t i = 0; i < s.bytes / 8; ++i) {
        std::uint64_t k;
        std::memcpy(&k, bytes.data() + s.offset + 8 * i, 8);
        out.insert(conversation_file_name(kIdentity, 'b', k));
      }
    }
    if (s.kind == kSecCheckpoint) out.insert(conversation_file_name(kIdentity, 's', s.word(48)));
  }
  return out;
}

void reseal(const std::string& path, const std::function<void(ConversationFileHeader&)>& edit) {
  auto bytes = read_file(path);
  ConversationFileHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  edit(h);
  h.header_hash = header_hash(h);
  std::memcpy(bytes.data(), &h, sizeof h);
  write_file(path, bytes);
}

enum class Damage { kHeader, kTable, kHashes, kPayload, kTruncate, kIdentity, kDelete, kHead, kPrefixKey };

void damage(const std::string& path, Damage d) {
  auto bytes = read_file(path);
  const Parsed p = parse(bytes);
  switch (d) {
    case Damage::kHeader:
      bytes[100] ^= 0x04;
      break;
    case Damage::kTable:
      bytes[4096 + 96 + 17] ^= 0x01;
      break;
    case Damage::kHashes:
      bytes[p.header.hash_table_offset + 3] ^= 0x80;
      break;
    case Damage::kPayload: {
      // The first state or K/V payload: what a load reads.
      for (const Section& s : p.table) {
        const bool read_by_load = (s.kind >= 10 && s.kind <= 14) || (s.kind >= 21 && s.kind <= 25);
        if (read_by_load && s.bytes > 0) {
          bytes[s.offset + s.bytes / 2] ^= 0x10;
          break;
        }
      }
      break;
    }
    case Damage::kTruncate:
      bytes.resize(bytes.size() - 4096);
      break;
    case Damage::kIdentity:
      reseal(path, [](ConversationFileHeader& h) { h.store_identity ^= 1; });
      return;
    case Damage::kHead:
      reseal(path, [](ConversationFileHeader& h) { h.head[3] ^= 1; });
      return;
    case Damage::kPrefixKey:
      reseal(path, [](ConversationFileHeader& h) { h.prefix_key ^= 1; });
      return;
    case Damage::kDelete:
      fs::remove(path);
      return;
  }
  write_file(path, bytes);
}

// Conversation A (9000 tokens: blocks 0 and 1, states at 3000 and 4500) and
// conversation B (8000 tokens sharing A's first 5000: block 0 and the state at
// 3000 are shared files).
class Damaged : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_a = token_run(9000);
    tokens_b = tokens_a;
    tokens_b.resize(8000);
    for (std::size_t i = 5000; i < 8000; ++i) tokens_b[i] = 3;
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space));
    SavedConversation a = make_conversation(tokens_a, {{3000, 0}, {4500, 2}});
    ASSERT_TRUE(store.save(a, kPendingLimit));
    SavedConversation b = make_conversation(tokens_b, {{3000, 0}});
    ASSERT_TRUE(store.save(b, kPendingLimit));
    store.flush();
    name_a = conversation_job_name(kIdentity, prefix_key_hash(tokens_a.data(), 9000, {}, true));
    name_b = conversation_job_name(kIdentity, prefix_key_hash(tokens_b.data(), 8000, {}, true));
    files_a = shared_names_of(dir.file(name_a));
    files_b = shared_names_of(dir.file(name_b));
    ASSERT_EQ(files_a.size(), 4u);
    ASSERT_EQ(files_b.size(), 2u);
    for (const auto& n : files_b) ASSERT_TRUE(files_a.count(n)) << "shared " << n;
    for (const auto& n : files_a) {
      const bool shared = files_b.count(n) != 0;
      (n[17] == 'b' ? (shared ? block0 : block1) : (shared ? state3000 : state4500)) = n;
    }
  }

  std::set<std::string> all_of(bool a, bool b) const {
    std::set<std::string> out;
    if (a) {
      out.insert(name_a);
      out.insert(files_a.begin(), files_a.end());
    }
    if (b) {
      out.insert(name_b);
      out.insert(files_b.begin(), files_b.end());
    }
    return out;
  }

  std::string load_a(ConversationStore& store, bool expect_ok = false) {
    const auto req = request_of(tokens_a, 9000);
    const auto m = store.find_match(req.data(), 9001, {}, true);
    EXPECT_EQ(m.length, 9000);
    SavedConversation out;
    out.main.tokens = {42};
    std::string error;
    const bool ok = store.load(m, out, error);
    EXPECT_EQ(ok, expect_ok) << error;
    if (!ok) {
      EXPECT_EQ(out.main.tokens, std::vector<std::uint32_t>{42}) << "a failed load leaves the output alone";
    }
    return ok ? "ok" : error;
  }

  bool b_loads(ConversationStore& store) {
    const auto req = request_of(tokens_b, 8000);
    const auto m = store.find_match(req.data(), 8001, {}, true);
    if (m.length != 8000) return false;
    SavedConversation out;
    std::string error;
    const bool ok = store.load(m, out, error);
    EXPECT_TRUE(ok) << error;
    if (ok) {
      expect_same(out, expected_load(make_conversation(tokens_b, {{3000, 0}}), 8000));
    }
    return ok;
  }

  TempDir dir;
  FreeSpace space;
  std::vector<std::uint32_t> tokens_a, tokens_b;
  std::string name_a, name_b, block0, block1, state3000, state4500;
  std::set<std::string> files_a, files_b;
};

TEST_F(Damaged, LoadErrorsNameTheFaultAndRemoveWhatReliedOnIt) {
  enum Target { kConvA, kBlock0, kBlock1, kState3000 };
  struct Case {
    const char* what;
    Target target;
    Damage damage;
    const char* text;
    bool named;     // the message names the damaged file, which is removed
    bool b_survives;
  };
  const Case cases[] = {
      {"conversation header", kConvA, Damage::kHeader, "not a conversation file", false, true},
      {"conversation table", kConvA, Damage::kTable, "section table hash mismatch", false, true},
      {"conversation hashes", kConvA, Damage::kHashes, "section table hash mismatch", false, true},
      {"conversation K/V tail", kConvA, Damage::kPayload, "payload hash mismatch", false, true},
      {"conversation cut short", kConvA, Damage::kTruncate, "inconsistent header", false, true},
      {"conversation of another store", kConvA, Damage::kIdentity, "a file of the read does not check out", false, true},
      {"conversation rewritten", kConvA, Damage::kHead, "changed on disk", false, true},
      {"shared block header", kBlock0, Damage::kHeader, "not a conversation file", true, false},
      {"shared block payload", kBlock0, Damage::kPayload, "payload hash mismatch", true, false},
      {"own block table", kBlock1, Damage::kTable, "section table hash mismatch", true, true},
      {"own block hashes", kBlock1, Damage::kHashes, "section table hash mismatch", true, true},
      {"own block cut short", kBlock1, Damage::kTruncate, "inconsistent header", true, true},
      {"own block of another store", kBlock1, Damage::kIdentity, "a file of the read does not check out", true, true},
      {"own block missing", kBlock1, Damage::kDelete, "a file of the read does not check out", true, true},
      {"own block of other tokens", kBlock1, Damage::kPrefixKey, "its bytes or its tokens do not match its key", true, true},
      {"shared state of other tokens", kState3000, Damage::kPrefixKey, "its bytes or its tokens do not match its key", true, false},
      {"shared state payload", kState3000, Damage::kPayload, "payload hash mismatch", true, false},
      {"shared state header", kState3000, Damage::kHeader, "not a conversation file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy;
    fs::copy(dir.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ConversationStore store;
    ASSERT_TRUE(open_store(store, copy.path, space));
    ASSERT_EQ(store.stats().conversations, 2u);
    const std::string target = c.target == kConvA ? name_a : c.target == kBlock0 ? block0
                                : c.target == kBlock1 ? block1 : state3000;
    damage(copy.file(target), c.damage);
    std::string expect = "conversation store: " + name_a + ": " + c.text;
    if (c.named) expect += " (" + target + ")";
    EXPECT_EQ(load_a(store), expect);
    const StoreStats st = store.stats();
    EXPECT_EQ(st.conversations, c.b_survives ? 1u : 0u);
    EXPECT_EQ(st.dropped, c.b_survives ? 1u : 2u);
    EXPECT_EQ(copy.names(), all_of(false, c.b_survives));
    if (c.b_survives) {
      EXPECT_TRUE(b_loads(store));
    }
  }
}

TEST_F(Damaged, BlockFileUnderAnotherBlocksNameIsRefused) {
  fs::copy_file(dir.file(block0), dir.file(block1), fs::copy_options::overwrite_existing);
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  EXPECT_EQ(load_a(store), "conversation store: " + name_a + ": a file of the read does not check out (" + block1 + ")");
  EXPECT_EQ(dir.names(), all_of(false, true));
}

TEST_F(Damaged, IndexingDropsBadConversationFilesWithTheReason) {
  struct Case {
    const char* what;
    bool block;  // damage block 1 rather than the conversation file
    Damage damage;
    const char* reason;
  };
  const Case cases[] = {
      {"header", false, Damage::kHeader, "not a conversation file"},
      {"table", false, Damage::kTable, "section table hash mismatch"},
      {"cut short", false, Damage::kTruncate, "inconsistent header"},
      {"another store", false, Damage::kIdentity, "its tokens do not match its key"},
      {"block missing", true, Damage::kDelete, "a block or state file is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy;
    fs::copy(dir.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    damage(copy.file(c.block ? block1 : name_a), c.damage);
    ConversationStore store;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(open_store(store, copy.path, space));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("trevik serve: warning: conversation cache: " + name_a + " dropped (" + c.reason + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(store.stats().dropped, 1u);
    EXPECT_EQ(store.stats().conversations, 1u);
    EXPECT_FALSE(fs::exists(copy.file(name_a)));
    EXPECT_TRUE(b_loads(store));
  }
}

TEST_F(Damaged, TokenPayloadIsCheckedWhenIndexing) {
  auto bytes = read_file(dir.file(name_a));
  const Parsed p = parse(bytes);
  bytes[p.table[0].offset + 8] ^= 1;  // section 1: the token ids
  write_file(dir.file(name_a), bytes);
  ConversationStore store;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_store(store, dir.path, space));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(name_a + " dropped (payload hash mismatch)"), std::string::npos) << log;
  // The files only A used stay until the next sweep; none of them is matched.
  const auto req = request_of(tokens_a, 9000);
  EXPECT_EQ(store.find_match(req.data(), 9001, {}, true).length, 3000);  // B's checkpoint
}

TEST_F(Damaged, NoStateAtTheMatchRemovesTheEntryOnDiskOnly) {
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  const auto req = request_of(tokens_a, 9000);
  auto m = store.find_match(req.data(), 9001, {}, true);
  ASSERT_EQ(m.length, 9000);
  SavedConversation out;
  std::string error;
  m.length = 7000;  // neither a checkpoint nor the conversation's length
  EXPECT_FALSE(store.load(m, out, error));
  EXPECT_EQ(error, "conversation store: " + name_a + ": no state at the match");
  EXPECT_EQ(store.stats().conversations, 1u);
  EXPECT_FALSE(fs::exists(dir.file(name_a)));

  // From RAM the same request removes nothing.
  space.hold();
  SavedConversation c = make_conversation(tokens_a, {{3000, 0}, {4500, 2}});
  ASSERT_TRUE(store.save(c, kPendingLimit));
  space.wait_for_writer();
  m = store.find_match(req.data(), 9001, {}, true);
  m.length = 7000;
  EXPECT_FALSE(store.load(m, out, error));
  EXPECT_EQ(error, "conversation store: no state at the match");
  m.length = 9500;
  EXPECT_FALSE(store.load(m, out, error));
  EXPECT_EQ(error, "conversation store: the match is longer than the image");
  m.serial = 999;
  EXPECT_FALSE(store.load(m, out, error));
  EXPECT_EQ(error, "conversation store: no such entry");
  m.serial = 0;
  EXPECT_EQ(store.estimate_load(m), 0u);
  space.release();
  store.flush();
  // Saving A again superseded B: B's longest checkpoint (3000) is one of A's.
  EXPECT_EQ(store.stats().conversations, 1u);
  EXPECT_EQ(store.stats().dropped, 2u);
}

}  // namespace
}  // namespace trevik::core::testing
