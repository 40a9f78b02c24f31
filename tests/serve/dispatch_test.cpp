// The main loop's dispatch of every command word, over the real engine.
#include "serve_fixture.h"

namespace trevik::test {
namespace {


TEST_F(ServeTranscript, QuitEndsTheRunWithCodeZero) {
  int code = -1;
  const std::vector<std::string> out = session({}, "QUIT\nGEN 1 1,2\n", &code);
  EXPECT_EQ(code, 0) << engine.err();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(split_lines(engine.err()).back(), "servefam: session destroyed");
}

TEST_F(ServeTranscript, EndOfInputEndsTheRunWithCodeZero) {
  int code = -1;
  const std::vector<std::string> out = session({}, "GEN 1 1,2\n", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::vector<std::string>{kNotServed});
  EXPECT_NE(engine.err().find("trevik serve: input pipe closed\n"), std::string::npos) << engine.err();
}

// Every command word answers in the order its line came; commands with no
// reply leave no line.
TEST_F(ServeTranscript, EveryCommandRow) {
  const std::string input =
      "BSTOP 1\nBSTOP -1\nBSTOP 9\nBYIELD 0\n"
      "ENC a.png out.sve\nENCV v.mp4 out.sve\n"
      "PROBE rates\nPROBEX\nVRAM 100\nVRAMX\n"
      "SLEEP\nWAKE\nSTATS\nSTATS \n"
      "PMATCH 5\nPFREE 5\nERR_GENT some reason\n"
      "GEN 1 1,2\nQUIT now\nQUIT\nGEN 1 3\n";
  int code = -1;
  std::vector<std::string> out = session({}, input, &code);
  // STATS turns the status lines on: the first prints the gap line at once.
  for (std::string& l : out) {
    if (l.rfind("XGAP v=1 enabled=0 bar_ms=50 now_ms=", 0) == 0 && l.find(" last=- slots=-") != std::string::npos)
      l = "XGAP";
  }
  // Status blocks after the first come at most every 0.5 s: on a slow run the served request's
  // slot line may follow. Only the first slot line is part of the transcript.
  bool slot_line_seen = false;
  std::erase_if(out, [&](const std::string& l) {
    if (l.rfind("XSLOT ", 0) != 0) return false;
    const bool later = slot_line_seen;
    slot_line_seen = true;
    return later;
  });
  const std::vector<std::string> want{
      "ENC ERR this model takes no images",
      "ENC ERR this model reads no video",
      "ERR PROBE: this model has no probe",
      "ERR PROBE: this model has no probe",
      "ERR VRAM reserve is below 256 MiB",
      "ERR expected: VRAM [reserve_mib]",
      "ERR this model cannot give VRAM back",
      "ERR this model cannot give VRAM back",
      "XGAP",
      kExpected,
      "ERR the held prompt is gone",
      "ERR some reason",
      kNotServed,
      "XSLOT 0 0 0 0 0 0 0 -",  // after STATS, the prepared request's slot
      kExpected,
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(code, 0);
}

TEST_F(ServeTranscript, SgenTakesAFreeSlotOfABatchingEngine) {
  const std::vector<std::string> out = session(
      {"--max-running", "3"}, "SGEN 2 4 1,2\nSGENI 1 4 f.sve 1\nSGEN 3 4 1,2\nSGEN -1 4 1\nSGEN x 4 1\n");
  const std::string refused = "ERR SGEN: no such free slot or slot 0 is not the solo session";
  EXPECT_EQ(out, (std::vector<std::string>{
                     kNotServed, "ERR this engine was started without --vision or --vision-external", refused,
                     refused, refused}));
}

TEST_F(ServeTranscript, SgenWithoutSlots) {
  const std::vector<std::string> out = session({"--fam-single"}, "SGEN 0 4 1,2\n");
  EXPECT_EQ(out, std::vector<std::string>{"ERR SGEN: no such free slot or slot 0 is not the solo session"});
}

TEST_F(ServeTranscript, BgenChecksSlotAndMaxNew) {
  const std::string refused = "ERR BGEN: no such free slot (3 slots) or a bad max_new";
  const std::vector<std::string> out =
      session({"--max-running", "3"},
              "BGEN 1 50 more=1 1,2,3\nBGEN 1 0 1,2\nBGEN 1\nBGEN 3 5 1\nBGEN -1 5 1\nBGENI 2 5 f.sve 1\n");
  EXPECT_EQ(out,
            (std::vector<std::string>{kNotServed, refused, refused, refused, refused,
                                      "ERR this engine was started without --vision or --vision-external"}));
}

// A BGEN runs as a one-token GEN whose context check uses the line's own
// max_new and names the slot.
TEST_F(ServeTranscript, BgenIsCheckedWithItsOwnMaxNew) {
  std::string ids = "1";
  for (int i = 1; i < 20; ++i) ids += ",1";
  const std::vector<std::string> out =
      session({"--max-running", "3", "--max-context", "64"},
              "BGEN 2 36 " + ids + "\nBGEN 1 37 " + ids + "\nGEN 37 " + ids + "\n");
  // The second request names another slot: slot 2 may still be generating when its line is read.
  EXPECT_EQ(
      out,
      (std::vector<std::string>{
          kNotServed,
          "ERR context_overflow prompt=20 max_new=37 context=64 slot=1: prompt (20 tokens) + max_new (37) "
          "exceeds slot 1's context (64)",
          "ERR context_overflow prompt=20 max_new=37 context=64: prompt (20 tokens) + max_new (37) "
          "exceeds the context (64)"}));
}

// A refused SGEN or BGEN drops the text prompt its rewritten line names.
TEST_F(ServeTranscript, RefusedTextRequestDropsItsPrompt) {
  const std::vector<std::string> out =
      session({"--max-running", "2"}, "BGENT 7 5 2\nabGEN 1 @1\nSGENT 9 5 2\nabGEN 1 @2\n");
  EXPECT_EQ(out, (std::vector<std::string>{"ERR BGEN: no such free slot (2 slots) or a bad max_new",
                                           "ERR bad request: the tokenized prompt is gone",
                                           "ERR SGEN: no such free slot or slot 0 is not the solo session",
                                           "ERR bad request: the tokenized prompt is gone"}));
}

// TRACE is taken on the reader thread and answered by the main loop; a
// second TRACE while the first is pending is dropped.
TEST_F(ServeTranscript, TraceWithoutRecorder) {
  std::vector<std::string> out = session({}, "TRACE\n");
  EXPECT_EQ(out, std::vector<std::string>{"TRACE ERR the flight recorder is off (--trace-ring)"});
}

TEST_F(ServeTranscript, SecondTraceWhilePendingIsDropped) {
  // The logit-bias request holds the main loop in a session call until the gate file exists.
  // Both TRACE lines are sent once the call has begun, and the gate opens once the reader has
  // answered the PROMPTI line behind them: both were taken while the first was pending, however
  // the engine's threads are scheduled.
  const std::string gate = tree.path("gate");
  start({"--fam-slot-bias", "--fam-delay-gate", gate});
  ready();
  engine.send("GEN 1 logit_bias=1:2 1\n");
  ASSERT_TRUE(err_shows("servefam: engine flag held")) << engine.err();
  engine.send("TRACE\nTRACE\nPROMPTI 7\n");
  std::string line;
  ASSERT_TRUE(engine.read_line(line)) << engine.err();
  EXPECT_EQ(line, "PROMPT 1 1");
  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::vector<std::string> out = talk("");
  EXPECT_EQ(out, (std::vector<std::string>{"served",
                                           "TRACE ERR the flight recorder is off (--trace-ring)"}));
}

// GPU work left in flight: the run ends with code 1 without the teardown.
TEST_F(ServeTranscript, GpuBusyEndsWithoutTeardown) {
  int code = -1;
  const std::vector<std::string> out = session({"--fam-gpu-busy"}, "QUIT\n", &code);
  EXPECT_EQ(code, 1);
  const std::string err = engine.err();
  EXPECT_NE(
      err.find("trevik serve: error: the GPU did not confirm earlier work: ending without the CUDA teardown"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("servefam: session destroyed"), std::string::npos) << err;
}

}  // namespace
}  // namespace trevik::test
