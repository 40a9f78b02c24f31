// Serve start-up over the real engine: the INFO lines and READY, the
// start-up failures and their exit codes, the disk-cache and VRAM lines.
#include <regex>

#include "serve_fixture.h"

namespace trevik::test {
namespace {

// regex_match must cover the whole line, so anything after the ten lowercase hex digits fails
// unless it is the one optional cpu_l3 field.
bool commit_line(const std::string& line) {
  return std::regex_match(line, std::regex("INFO commit=[0-9a-f]{10}( cpu_l3=[0-9,;-]+)?"));
}

// Each flag given here shows up in the first INFO line: --max-running 3 as batch_slots=3,
// --fam-continuous as continuous=1, --fam-slot-bias as slot_bias=1. The context of 100 must appear
// twice, there and in the READY line.
TEST_F(ServeTranscript, InfoLinesWithSlots) {
  start({"--max-running", "3", "--fam-continuous", "--fam-slot-bias", "--fam-read-beside", "--max-context",
         "100"});
  const std::vector<std::string> head = ready();
  // The count comes first because the checks below index up to head[5]; a short list would be read
  // past its end.
  ASSERT_EQ(head.size(), 6u) << engine.err();
  EXPECT_EQ(
      head[0],
      "INFO logit_bias=260 context=100 spec=0 mtp_max=0 lookup=0 batch_slots=3 slot_cache=1 slot0_solo=1 "
      "solo_any_slot=1 continuous=1 slot_bias=1 engine=0.7.1");
  EXPECT_EQ(head[1], "INFO eos_ids=259,258");
  EXPECT_EQ(head[2], "INFO text_prompt=1");
  EXPECT_TRUE(commit_line(head[3])) << head[3];
  // The gpus value is matched by its character set only, so the test does not depend on one card's
  // identifier; the other fields are fixed text.
  EXPECT_TRUE(std::regex_match(
      head[4], std::regex("INFO quant=Unknown gpus=[0-9A-Fa-f:.]+ fam=1 prefill_yield_media=1")))
      << head[4];
  EXPECT_EQ(head[5], "READY 100 stop");
  EXPECT_EQ(talk("QUIT\n"), std::vector<std::string>{});
}

// With --fam-single the whole run of fields from batch_slots to slot_bias is gone from the first
// line, not printed as zeros. The ids given to --eos-ids replace the pack's 259,258 and keep their
// order.
TEST_F(ServeTranscript, InfoLinesWithoutSlots) {
  start({"--fam-single", "--prompt-cache", "0", "--eos-ids", "7,9"});
  const std::vector<std::string> head = ready();
  ASSERT_EQ(head.size(), 6u) << engine.err();
  EXPECT_EQ(head[0], "INFO logit_bias=260 context=8192 spec=0 mtp_max=0 lookup=0 engine=0.7.1");
  EXPECT_EQ(head[1], "INFO eos_ids=7,9");
  EXPECT_EQ(head[5], "READY 8192 stop");
}

TEST_F(ServeTranscript, SlotCacheOffWithoutPromptCache) {
  start({"--max-running", "2", "--prompt-cache", "0"});
  const std::vector<std::string> head = ready();
  ASSERT_FALSE(head.empty());
  // The searched text runs from solo_any_slot=1 straight into engine=, so it also proves that
  // continuous and slot_bias are left out when their flags are not given.
  EXPECT_NE(head[0].find(" batch_slots=2 slot_cache=0 slot0_solo=1 solo_any_slot=1 engine=0.7.1"),
            std::string::npos)
      << head[0];
}

TEST_F(ServeTranscript, NoTextPromptsWithoutMerges) {
  ServePackTables tables;
  tables.merges = false;
  write_pack(tables);
  start({});
  const std::vector<std::string> head = ready();
  // Five lines instead of six: the text_prompt line is missing, which moves the commit line from
  // index 3 to index 2.
  ASSERT_EQ(head.size(), 5u) << engine.err();
  EXPECT_TRUE(commit_line(head[2])) << head[2];
}

TEST_F(ServeTranscript, PreTokenizerChoice) {
  ServePackTables tables;
  tables.pre = "qwen35";  // in the adapter's list
  write_pack(tables);
  start({});
  EXPECT_TRUE(has_line(ready(), "INFO text_prompt=1"));
}

// An unknown pre-tokenizer does not stop the start. The engine leaves out the text_prompt line and
// refuses the text request with a single ERR line.
TEST_F(ServeTranscript, UnknownPreTokenizer) {
  ServePackTables tables;
  tables.pre = "gpt9";
  write_pack(tables);
  start({});
  const std::vector<std::string> head = ready();
  EXPECT_FALSE(has_line(head, "INFO text_prompt=1"));
  EXPECT_EQ(talk("GENT 1 1\na"),
            std::vector<std::string>{"ERR this pack has no tokenizer tables this engine can read"});
}

// This failure comes after some lines were already printed, so the output is not empty but holds
// no READY, and the exit code is 1. The grammar failure below ends with code 2 before any line.
TEST_F(ServeTranscript, SettleFailure) {
  int code = 0;
  start({"--fam-settle-error", "servefam: the cache did not fill"});
  const std::vector<std::string> out = talk("", &code);
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(out.empty());
  EXPECT_FALSE(has_line(out, "READY 8192 stop"));
  EXPECT_NE(engine.err().find("trevik serve: error: servefam: the cache did not fill\n"), std::string::npos)
      << engine.err();
}

TEST_F(ServeTranscript, GrammarWithoutVocabulary) {
  ServePackTables tables;
  tables.vocab = false;
  write_pack(tables);
  int code = 0;
  start({"--grammar", "on", "--eos-ids", "259"});
  const std::vector<std::string> out = talk("", &code);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(engine.err().find("trevik serve: error: --grammar on: "), std::string::npos) << engine.err();
}

TEST_F(ServeTranscript, GrammarVocabularyLoads) {
  start({"--grammar", "on"});
  const std::vector<std::string> head = ready();
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.back(), "READY 8192 stop");
}

TEST_F(ServeTranscript, DiskCacheLines) {
  start({});
  ready();
  // The session is run to its end before stderr is searched, so a message written at exit would be
  // caught too.
  talk("");
  EXPECT_EQ(engine.err().find("conversation cache"), std::string::npos);
}

TEST_F(ServeTranscript, DiskCacheOpens) {
  tree.mkdir("conv");
  start({"--conversation-cache-disk-mib", "64", "--conversation-cache-dir", tree.path("conv")});
  ready();
  talk("");
  // The folder's leading path and the milliseconds differ between runs and are matched loosely;
  // the counts, sizes and budget must be exact.
  EXPECT_TRUE(std::regex_search(
      engine.err(), std::regex("trevik serve: conversation cache on disk: .*conv, 0 conversations of this "
                               "model \\(0\\.00 GiB\\), budget 64 MiB, indexed in [0-9]+ ms\n")))
      << engine.err();
  EXPECT_TRUE(std::regex_search(
      engine.err(), std::regex("trevik serve: conversation cache: 0 conversations written to disk at exit "
                               "in [0-9]+ ms; on disk 0 \\(0\\.00 GiB\\); since the start written 0")))
      << engine.err();
}

TEST_F(ServeTranscript, DiskCacheWithoutPromptCache) {
  tree.mkdir("conv");
  start({"--conversation-cache-disk-mib", "64", "--conversation-cache-dir", tree.path("conv"),
         "--prompt-cache", "0"});
  ready();
  talk("");
  EXPECT_NE(engine.err().find("trevik serve: warning: conversation cache on disk off: --prompt-cache 0\n"),
            std::string::npos)
      << engine.err();
}

// A disk budget without a folder names the missing flag (the warning once named a folder of no name).
TEST_F(ServeTranscript, DiskCacheWithoutAFolder) {
  start({"--conversation-cache-disk-mib", "64"});
  ready();
  talk("");
  EXPECT_NE(engine.err().find("trevik serve: warning: conversation cache on disk off: --conversation-cache-disk-mib "
                              "needs --conversation-cache-dir DIR\n"),
            std::string::npos)
      << engine.err();
  EXPECT_EQ(engine.err().find("cannot create the directory"), std::string::npos) << engine.err();
}

// The stand-in card has 1 GiB with a reserve that leaves 256 or 255 MiB free.
TEST_F(ServeTranscript, FreeVramAroundTheFloor) {
  // 1 GiB is 1024 MiB: 1024 - 768 leaves 256, which gets the plain line, and 1024 - 769 leaves
  // 255, which gets the warning. The pair pins the limit to the exact MiB.
  const std::pair<const char*, const char*> cases[] = {
      {"5090:1g:reserved=768m", "trevik serve: 256 MiB of VRAM free with everything loaded\n"},
      {"5090:1g:reserved=769m",
       "trevik: warning: only 255 MiB of VRAM free, requests may stall; close other programs that use the "
       "GPU\n"},
  };
  for (const auto& [cards, line] : cases) {
    PipeClient client;
    {
      // The variable has to be set before the start, because the child process takes its
      // environment at that moment; it is not needed after this block.
      ScopedEnv gpus("TREVIK_HOST_GPUS", std::string(cards));
      ASSERT_TRUE(client.start({TREVIK_SERVEFAM_BIN, "--serve", "--model", pack, "--ram-reserve-mib", "0",
                                "--vram-reserve-mib", "0"},
                               tree.path("vram.err")));
    }
    // Both cases must reach READY and exit with 0, so low VRAM is only a warning. The stderr text
    // is checked after the wait, when the engine can write no more.
    EXPECT_FALSE(client.read_through("READY").empty());
    client.close_input();
    EXPECT_EQ(client.wait(), 0);
    EXPECT_NE(client.err().find(line), std::string::npos) << client.err();
  }
}

}  // namespace
}  // namespace trevik::test
