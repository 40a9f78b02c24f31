// Writing files and reading payloads back: the writer's temporary name and
// rename, a writer killed part-way, and the parallel payload reader.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "conversation_store_fixture.h"
#include "platform/file.h"

namespace trevik::core::testing {
namespace {

namespace pf = trevik::platform;

// A file of two sections: 5 MiB + 3 bytes, then 10 bytes.
struct TwoSections {
  // The fills point at these two members, so the object must stay in place for as long as its list
  // is used.
  std::vector<std::uint8_t> big, small;
  SrcList list;
  TwoSections(std::uint8_t salt) : big(5 * kMiB + 3), small(10, salt) {
    // The salt makes the bytes of two instances differ, so data taken from the wrong file is
    // noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + salt);
    for (auto* v : {&big, &small}) {
      // Both sections have the same kind and index 0, so their hashes share the seed kSecKv0 *
      // 131.
      add_section(list, kSecKv0, 0, v->size(), [v](std::uint64_t off, void* dst, std::uint64_t n) {
        std::memcpy(dst, v->data() + off, n);
        return true;
      });
    }
  }
};

bool write_two(const std::string& path, TwoSections& s, std::string& error) {
  ConversationFileHeader h;
  h.file_kind = kBlockFile;
  PageBlock buffer(kWriteBufferBytes);
  std::uint64_t size = 0;
  return write_conversation_file(path, h, s.list, nullptr, buffer.data(), size, error);
}

// Opens a store file, reads its header and tables, and closes the descriptor at the end of its
// scope. The reader tests lend out its fd and hashes, so it must outlive the PayloadFile entries
// made from it.
struct OpenFile {
  int fd = -1;
  ConversationFileHeader header;
  std::vector<Section> table;
  std::vector<std::uint64_t> hashes;
  explicit OpenFile(const std::string& path) {
    fd = open_store_file(path);
    std::uint64_t size = 0;
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(pf::file_size(path, size));
    EXPECT_TRUE(read_conversation_header(fd, size, header, table, hashes, error)) << error;
  }
  ~OpenFile() { pf::file_close(fd); }
};

TEST(ConvFileWrite, WritesUnderTheFinalNameOnlyAndReadsBack) {
  TempDir dir;
  TwoSections s(1);
  std::string error;
  ASSERT_TRUE(write_two(dir.file("x.tcs"), s, error)) << error;
  EXPECT_EQ(dir.names(), std::set<std::string>{"x.tcs"});
  OpenFile f(dir.file("x.tcs"));
  ASSERT_EQ(f.table.size(), 2u);
  EXPECT_EQ(f.hashes.size(), 7u);  // 6 for 5 MiB + 3 bytes, 1 for 10 bytes
  // The sixth hash covers only the 3 bytes past 5 MiB.
  EXPECT_EQ(f.hashes[5], xxh64(s.big.data() + 5 * kMiB, 3, kSecKv0 * 131));

  // A write that cannot create its temporary file leaves the old file alone.
  TwoSections other(2);
  // The temporary file is created beside the final path, so a missing directory already fails at
  // that step.
  EXPECT_FALSE(write_two(dir.file("missing/x.tcs"), other, error));
  EXPECT_EQ(error, "cannot create " + temporary_path(dir.file("missing/x.tcs")));
  // A fill that fails: the temporary file is removed and the old file stays.
  other.list[1].fill = [](std::uint64_t, void*, std::uint64_t) { return false; };
  EXPECT_FALSE(write_two(dir.file("x.tcs"), other, error));
  EXPECT_EQ(error, "cannot write " + temporary_path(dir.file("x.tcs")));
  EXPECT_EQ(dir.names(), std::set<std::string>{"x.tcs"});
  EXPECT_EQ(read_file(dir.file("x.tcs")).size(), f.header.file_size);
}

TEST(ConvFileWrite, ShortFileHasAnUnreadableHeader) {
  TempDir dir;
  // 100 bytes are less than the 4096-byte header page, so the failure is reported as a read
  // problem before the contents are judged.
  write_file(dir.file("short.tcs"), std::vector<std::uint8_t>(100, 0));
  const int fd = open_store_file(dir.file("short.tcs"));
  ASSERT_GE(fd, 0);
  ConversationFileHeader h;
  std::vector<Section> table;
  std::vector<std::uint64_t> hashes;
  std::string error;
  EXPECT_FALSE(read_conversation_header(fd, 100, h, table, hashes, error));
  EXPECT_EQ(error, "unreadable header");
  pf::file_close(fd);
}

TEST(PayloadReader, ReadsOnlyWhatIsWantedAndChecksEveryMiB) {
  TempDir dir;
  TwoSections s1(1), s2(2);
  std::string error;
  ASSERT_TRUE(write_two(dir.file("a.tcs"), s1, error)) << error;
  ASSERT_TRUE(write_two(dir.file("b.tcs"), s2, error)) << error;
  OpenFile a(dir.file("a.tcs")), b(dir.file("b.tcs"));
  const std::vector<PayloadFile> files = {{a.fd, &a.hashes}, {b.fd, &b.hashes}};
  ReadBuffers buffers;

  // 1 byte of the 5 MiB payload reads and checks its first MiB only.
  std::vector<std::uint8_t> got;
  // Receives pieces by their offset in the payload and grows the target as needed. Resizing is
  // fine here only because a single piece arrives; sinks running in parallel need a target sized
  // beforehand.
  const auto collect = [&got](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) {
    if (got.size() < off + n) got.resize(off + n);
    std::memcpy(got.data() + off, p, n);
  };
  std::uint64_t bytes = 0;
  std::int64_t error_file = -7;
  // A hash covers a whole MiB, so wanting 1 byte still reads 1 MiB to check it, yet the sink gets
  // just that byte. The request for 0 bytes adds nothing to the count.
  ASSERT_TRUE(read_payload_parallel(files, {{0, a.table[0], 1, collect}, {1, b.table[1], 0, collect}}, bytes, error,
                                    error_file, buffers));
  EXPECT_EQ(bytes, kMiB);
  EXPECT_EQ(got, std::vector<std::uint8_t>{s1.big[0]});
  EXPECT_EQ(buffers.size(), 1u);

  // Whole payloads of both files, several chunks on several threads.
  std::vector<std::uint8_t> big(s2.big.size()), small(10);
  bytes = 0;
  ASSERT_TRUE(read_payload_parallel(
      files,
      {{1, b.table[0], b.table[0].bytes,
        [&big](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) { std::memcpy(big.data() + off, p, n); }},
       {0, a.table[1], 10,
        [&small](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) { std::memcpy(small.data() + off, p, n); }}},
      bytes, error, error_file, buffers));
  EXPECT_EQ(big, s2.big);
  EXPECT_EQ(small, s1.small);
  // The count is of bytes read in whole pages: 5 MiB + 3 becomes 5 MiB + 4096, and 10 bytes become
  // 4096.
  EXPECT_EQ(bytes, 5 * kMiB + 4096 + 4096);
  // The pool has grown from one buffer to three and is passed on to the later calls.
  EXPECT_EQ(buffers.size(), 3u);

  // A damaged MiB in the second file names that file, whatever else is read.
  auto raw = read_file(dir.file("b.tcs"));
  // Flips a bit in the third MiB of the big payload.
  raw[b.table[0].offset + 2 * kMiB + 5] ^= 1;
  write_file(dir.file("b.tcs"), raw);
  // Opening the damaged file still succeeds, because the header and tables do not cover payload
  // bytes. The fault shows only when that MiB is read.
  OpenFile b2(dir.file("b.tcs"));
  const std::vector<PayloadFile> damaged = {{a.fd, &a.hashes}, {b2.fd, &b2.hashes}};
  // Sinks run on several threads at once: these keep to their own bytes.
  std::vector<std::uint8_t> into_a(a.table[0].bytes), into_b(b2.table[0].bytes);
  const auto to = [](std::vector<std::uint8_t>& v) {
    return [&v](std::uint64_t off, const std::uint8_t* p, std::uint64_t n) { std::memcpy(v.data() + off, p, n); };
  };
  EXPECT_FALSE(read_payload_parallel(damaged, {{0, a.table[0], a.table[0].bytes, to(into_a)},
                                               {1, b2.table[0], b2.table[0].bytes, to(into_b)}},
                                     bytes, error, error_file, buffers));
  EXPECT_EQ(error, "payload hash mismatch");
  EXPECT_EQ(error_file, 1);

  // The hashes are valid but the descriptor is not, so the read itself fails and the error names
  // file 1.
  const std::vector<PayloadFile> closed = {{a.fd, &a.hashes}, {-1, &b.hashes}};
  EXPECT_FALSE(read_payload_parallel(closed, {{1, b.table[1], 10, collect}}, bytes, error, error_file, buffers));
  EXPECT_EQ(error, "read failed");
  EXPECT_EQ(error_file, 1);

  ReadBuffers none(1);  // an entry whose memory could not be committed
  EXPECT_FALSE(read_payload_parallel(files, {{0, a.table[1], 10, collect}}, bytes, error, error_file, none));
  EXPECT_EQ(error, "no read buffer");
  // No file is to blame when there is no buffer, so the index is -1.
  EXPECT_EQ(error_file, -1);
}

// Waits until `done` holds, polling; false after 20 seconds.
bool wait_until(const std::function<bool()>& done) {
  // 20000 sleeps of at least 1 ms each; the time spent in the condition comes on top.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(KilledWriter, StoppedPartWayLeavesNothingTheStoreWouldLoad) {
  TempDir dir;
  const std::string final_path = dir.file(conversation_job_name(kIdentity, 99));
  // The child uses the pipe to say that it has reached the second piece, so the parent kills it at
  // a known point and not after a guessed delay.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes a file whose second piece never comes: the parent kills it there.
    std::vector<std::uint8_t> payload(3 * kWriteBufferBytes, 0x33);
    SrcList list;
    const int signal_fd = pipe_fds[1];
    add_section(list, kSecTokens, 0, payload.size(), [&](std::uint64_t off, void* dst, std::uint64_t n) {
      if (off > 0) {
        const char c = 1;
        if (::write(signal_fd, &c, 1) != 1) ::_exit(3);
        // pause returns after a handled signal, so the loop keeps the child stopped here until it
        // is killed.
        for (;;) ::pause();
      }
      std::memcpy(dst, payload.data() + off, n);
      return true;
    });
    ConversationFileHeader h;
    h.file_kind = kConversationFile;
    h.store_identity = kIdentity;
    h.token_count = static_cast<std::int64_t>(payload.size() / 4);
    PageBlock buffer(kWriteBufferBytes);
    std::uint64_t size = 0;
    std::string error;
    write_conversation_file(final_path, h, list, nullptr, buffer.data(), size, error);
    ::_exit(2);
  }
  ::close(pipe_fds[1]);
  char c = 0;
  // Blocks until the child reports. The parent has closed its own write end by now, so a child
  // that exits early gives end of file, and the test fails where it would otherwise hang.
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells the kill apart from the child's own exits with code 2 or 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The temporary name carries the writer's process id, which here is the child's.
  const std::string tmp = final_path + "." + std::to_string(child) + ".tmp";
  ASSERT_TRUE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_GE(fs::file_size(tmp), kWriteBufferBytes);
  FreeSpace space;
  {
    // The inner block closes this store before the file is renamed and the directory is opened
    // again.
    ConversationStore store;
    ASSERT_TRUE(open_store(store, dir.path, space));
    EXPECT_EQ(store.stats().conversations, 0u);
    EXPECT_TRUE(fs::exists(tmp)) << "a young temporary file may still be written by someone";
  }
  // Even moved into place, the half-written file never passes the header
  // check: its header page is written last.
  fs::rename(tmp, final_path);
  ConversationStore store;
  ::testing::internal::CaptureStderr();
  // Opening drops the bad file: it logs the reason, does not count it as a conversation and
  // deletes it from the directory.
  ASSERT_TRUE(open_store(store, dir.path, space));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dropped (not a conversation file)"), std::string::npos) << log;
  EXPECT_EQ(store.stats().conversations, 0u);
  EXPECT_FALSE(fs::exists(final_path));
}

TEST(KilledWriter, StoreKilledWhileSavingLeavesOnlyWholeConversations) {
  TempDir dir;
  const auto first = token_run(6000, 10);
  const auto second = token_run(20000, 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The store is created after the fork, because fork carries only the calling thread into the
    // child.
    FreeSpace space;
    ConversationStore store;
    if (!open_store(store, dir.path, space)) ::_exit(2);
    SavedConversation a = make_conversation(first, {});
    store.save(a, kPendingLimit);
    // The first conversation has to be on disk before the second save starts, since the parent
    // later expects to load it whole.
    store.flush();
    // The second save goes on until the parent kills the process.
    SavedConversation b = make_conversation(second, {{9000, 0}});
    store.save(b, kPendingLimit);
    store.flush();
    for (;;) ::pause();
  }
  // The parent works out the name from the same tokens, with no marks and the kind flag set, so
  // the child need not send it.
  const std::string name_a = conversation_job_name(kIdentity, prefix_key_hash(first.data(), 6000, {}, true));
  // Kill once the second conversation's writing has begun.
  const bool started = wait_until([&] {
    if (!fs::exists(dir.file(name_a))) return false;
    for (const auto& n : dir.names()) {
      // Searching for ".tcs" anywhere in the name also finds temporary files, so the kill can land
      // before a file gets its final name.
      if (n != name_a && n.find(".tcs") != std::string::npos) return true;
    }
    return false;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the child has been killed and reaped, so a timeout does not leave it
  // running.
  ASSERT_TRUE(started);

  FreeSpace space;
  ConversationStore store;
  ASSERT_TRUE(open_store(store, dir.path, space));
  // Whatever the kill left behind, no file may be found damaged when the store opens.
  EXPECT_EQ(store.stats().dropped, 0u);
  const auto req = request_of(first, 6000);
  // The request is one token longer than the saved conversation, 6001 against 6000, and the match
  // covers all the saved ones.
  const auto m = store.find_match(req.data(), 6001, {}, true);
  ASSERT_EQ(m.length, 6000);
  SavedConversation out;
  std::string error;
  ASSERT_TRUE(store.load(m, out, error)) << error;
  expect_same(out, expected_load(make_conversation(first, {}), 6000));
  // The second conversation is there whole or not at all.
  const auto req2 = request_of(second, 20000);
  const auto m2 = store.find_match(req2.data(), 20001, {}, true);
  // The moment of the kill is not fixed, so no match is a valid result too. If there is one, it
  // must load and equal the full 20000 tokens.
  if (m2.length > 0) {
    ASSERT_TRUE(store.load(m2, out, error)) << error;
    expect_same(out, expected_load(make_conversation(second, {{9000, 0}}), 20000));
  }
}

}  // namespace
}  // namespace trevik::core::testing
