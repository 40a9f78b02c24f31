// `trevik --serve` with the kept-conversation family: a conversation written
// to the disk tier at exit is restored by the next engine, with its RESUME,
// "restored" and CONV lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../serve/serve_fixture.h"
#include "core/conversation_store.h"
#include "kept_fixture.h"
#include "platform/file.h"

namespace trevik::test {
namespace {

class KeptTranscript : public ServeTranscript {
 public:
  // `flags` follow the fixed arguments. The ASSERTs return from this helper only, not from the
  // test that calls it.
  void start_kept(const std::vector<std::string>& flags) {
    std::vector<std::string> args{TREVIK_KEPTFAM_BIN, "--serve", "--model", pack, "--ram-reserve-mib", "0",
                                  "--fam-single", "--conversation-cache-min-free-mib", "0", "--kept-max-context", "16"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_TRUE(engine.start(args, tree.path("engine.err")));
    const std::vector<std::string> head = ready();
    // The empty check comes first because back() on an empty vector is undefined.
    ASSERT_FALSE(head.empty() || head.back().rfind("READY", 0) != 0) << engine.err();
  }
};

TEST_F(KeptTranscript, TheDiskTierOutlivesTheEngine) {
  // The engine keeps 4 GiB free on the store's volume and writes nothing with less.
  if (platform::disk_free_bytes(tree.path()) < core::kKeptFree + (uint64_t{1} << 30))
    GTEST_SKIP() << "the temporary folder's volume has less than 5 GiB free";
  const std::string folder = tree.path("conversations");
  const std::vector<std::string> disk{"--conversation-cache-dir", folder, "--conversation-cache-disk-mib", "512"};
  const std::vector<int32_t> first = program::serve::run_ids(1, 40);
  start_kept(disk);
  // QUIT goes in with the request, so the engine exits after the reply, and that exit writes the
  // conversation to disk.
  std::vector<std::string> lines = converse("GEN 6 temperature=0 " + program::serve::id_list(first) + "\nQUIT\n", 1);
  std::vector<int32_t> reply;
  for (const std::string& l : lines) {
    if (l.rfind("T ", 0) == 0) reply.push_back(std::stoi(l.substr(2)));
  }
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_TRUE(has_line(lines, "RESUME 0"));
  const std::string err = engine.err();
  EXPECT_NE(err.find("conversation cache: 1 conversations written to disk at exit"), std::string::npos) << err;

  // A second engine continues the first prompt from its checkpoint on disk.
  const std::vector<int32_t> second = program::serve::join(first, {reply[0], reply[1], 200, 201});
  PipeClient again;
  std::vector<std::string> args{TREVIK_KEPTFAM_BIN, "--serve", "--model", pack, "--ram-reserve-mib", "0",
                                "--fam-single", "--conversation-cache-min-free-mib", "0", "--kept-max-context", "16"};
  args.insert(args.end(), disk.begin(), disk.end());
  ASSERT_TRUE(again.start(args, tree.path("again.err")));
  ASSERT_FALSE(again.read_through("READY").empty());
  again.send("GEN 6 temperature=0 " + program::serve::id_list(second) + "\n");
  lines.clear();
  std::string line;
  // DONE ends the reply, so the RESUME and CONV lines checked below must come before it. The loop
  // also ends if the output closes early.
  while (again.read_line(line)) {
    lines.push_back(line);
    if (line.rfind("DONE ", 0) == 0) break;
  }
  // The output is drained before the wait, as an engine blocked on a full pipe would not exit.
  again.close_input();
  again.read_all();
  again.wait();
  EXPECT_TRUE(has_line(lines, "RESUME 39")) << again.err();
  bool conv = false;
  // Both fields must be in the same CONV line, and the spaces around restored=39 keep a longer
  // number such as 390 from matching.
  for (const std::string& l : lines)
    conv = conv || (l.rfind("CONV parked=0 ", 0) == 0 && l.find(" restored=39 ") != std::string::npos);
  EXPECT_TRUE(conv);
  EXPECT_NE(again.err().find("conversation cache: restored 39 tokens (live)"), std::string::npos) << again.err();
}

}  // namespace
}  // namespace trevik::test
