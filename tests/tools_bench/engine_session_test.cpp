// The engine session client against the scripted fake engine: INFO, READY,
// GEN and BGEN requests with their completion lines, failures and QUIT.
#include "tools/bench/engine_session.h"

#include "fake_engine.h"
#include "tools/bench/client_waits.h"

namespace trevik::tools::bench {
namespace {

// Drives EngineSession against a fake engine process that plays a script. The start helper writes
// the script before it launches the fake, which reads it once at its own start. Each generate call
// then uses up the next expect block, so the calls in a test must follow the order of its script.
// The fake records its arguments and request lines in a file, which the tests read after quit,
// when the child has ended and the record is complete.
class Session : public test::FakeEngineTest {
 public:
  EngineSession session{"trevik-probe"};
  std::string error;

  // The section header is added here because the fake plays only the section that matches its
  // start mode, and the session passes --serve itself. Standard error of the fake ends up in
  // engine.log, which the failure tests read back.
  bool start(const std::string& serve_script, std::vector<std::string> args = {"--model", "m.trevik"}) {
    script("[serve]\n" + serve_script);
    return session.start(fake, args, tree.path("engine.log"), error);
  }
};

TEST_F(Session, InfoReadyAndArguments) {
  ASSERT_TRUE(
      start("out INFO continuous=1 context=8192 spec=0\n"
            "out other line\n"
            "out INFO continuous=0 lonely kv=int8 eq=a=b\n"
            "out READY 8192 stop\n"))
      << error;
  // INFO lines add up: the second one overwrites continuous, while context and spec stay from the
  // first. A word without an equals sign ("lonely") is dropped, and "eq=a=b" splits at its first
  // equals sign only. The line that is neither INFO nor READY is passed over.
  EXPECT_EQ(session.info,
            (std::map<std::string, std::string>{
                {"continuous", "0"}, {"context", "8192"}, {"spec", "0"}, {"kv", "int8"}, {"eq", "a=b"}}));
  EXPECT_EQ(registered_child(), session.child.pid);
  session.quit();
  EXPECT_EQ(registered_child(), -1);
  const test::FakeRun run = serve_run();
  EXPECT_EQ(run.args, (std::vector<std::string>{"--serve", "--model", "m.trevik"}));
  EXPECT_EQ(run.requests, (std::vector<std::string>{"QUIT"}));
}

TEST_F(Session, GenRequestAndDoneFields) {
  ASSERT_TRUE(
      start("out READY 100 stop\n"
            "expect GEN\n"
            "out PP 3 3 1.5 2000\n"
            "out T 5\n"
            "out T 6\n"
            "out DONE 2 3 12.5 40.25 stop 1 4 2 7 9 x x x 3 y\n"
            "expect GEN\n"
            "out DONE 2 3 12.5 40.25 length 1 4\n"
            "expect GEN\n"
            "out DONE 2 3 12.5 40.25 length 1\n"
            "expect GEN\n"
            "out ERR request too long\n"))
      << error;
  RequestResult r;
  // Without continuous=1 in an INFO line the request goes out as GEN. The times come from the DONE
  // line, so prompt_ms is 12.5 and not the 1.5 of the PP line. After the lookups value 9 three
  // words are skipped, then 3 is prompt_read, and the trailing y is ignored.
  ASSERT_TRUE(session.generate(" temperature=0", 16, {1, -2, 300}, r)) << r.error;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tokens, 2);
  EXPECT_EQ(r.prompt_tokens, 3);
  EXPECT_DOUBLE_EQ(r.prompt_ms, 12.5);
  EXPECT_DOUBLE_EQ(r.decode_ms, 40.25);
  EXPECT_EQ(r.finish, "stop");
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.drafted, 4);
  EXPECT_EQ(r.reused_tokens, 2);
  EXPECT_EQ(r.hits, 7);
  EXPECT_EQ(r.lookups, 9);
  EXPECT_EQ(r.prompt_read, 3);
  EXPECT_GE(r.first_token_s, 0);
  EXPECT_GE(r.wall_s, r.first_token_s);
  // Seven fields: the rest keep their reset values; no token line: no first-token time.
  ASSERT_TRUE(session.generate("", 4, {9}, r));
  // The same result object is used again, so these values also show that generate clears the 2, 7
  // and 9 left by the first request.
  EXPECT_EQ(r.reused_tokens, 0);
  EXPECT_EQ(r.hits, 0);
  EXPECT_EQ(r.lookups, 0);
  EXPECT_EQ(r.prompt_read, -1);
  EXPECT_EQ(r.first_token_s, -1);
  // Six fields are too few.
  EXPECT_FALSE(session.generate("", 4, {9}, r));
  EXPECT_EQ(r.error, "short DONE line: DONE 2 3 12.5 40.25 length 1");
  // ERR ends the request; the engine stays.
  EXPECT_FALSE(session.generate("", 4, {9}, r));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ERR request too long");
  session.quit();
  const test::FakeRun run = serve_run();
  ASSERT_EQ(run.requests.size(), 5u);
  // The options text brings its own leading blank and is put right after the token limit, so empty
  // options still leave exactly one blank before the ids.
  EXPECT_EQ(run.requests[0], "GEN 16 temperature=0 1,-2,300");
  EXPECT_EQ(run.requests[1], "GEN 4 9");
  EXPECT_EQ(run.requests[4], "QUIT");
}

TEST_F(Session, BatchRequests) {
  ASSERT_TRUE(
      start("out INFO continuous=1\n"
            "out READY 100 stop\n"
            "expect BGEN 0 \n"
            "out PP 2 3 7.5 100\n"
            "out PP 3 3 9.5 100\n"
            "out T 5\n"
            "out BADM 0 2\n"
            "out DONE 99 99 99 99 x 9 9\n"
            "out BT 0 6,7\n"
            "out BDONE 0 3 stop 20.5 2 5 more\n"
            "expect BGEN 0 \n"
            "sleep 20\n"
            "out BADM 0 1\n"
            "out BDONE 0 1 length 3 0 0 z\n"
            "expect BGEN 0 \n"
            "out PP 3 3 4.5 100\n"
            "out BADM 0 0\n"
            "expect GEN\n"
            "out DONE 1 3 1 1 length 0 0\n"
            "expect BGEN 0 \n"
            "out BDONE 0 1 length 3\n"))
      << error;
  RequestResult r;
  // continuous=1 turns the request into BGEN. The plain T and DONE lines in the reply must be
  // ignored here: had DONE counted, tokens would be 99 instead of the 3 from BDONE.
  ASSERT_TRUE(session.generate(" temperature=0", 8, {1, 2, 3}, r)) << r.error;
  EXPECT_EQ(r.prompt_tokens, 3);
  EXPECT_DOUBLE_EQ(r.prompt_ms, 9.5);  // the last PP line wins
  EXPECT_EQ(r.tokens, 3);
  EXPECT_EQ(r.finish, "stop");
  EXPECT_DOUBLE_EQ(r.decode_ms, 20.5);
  EXPECT_EQ(r.accepted, 2);
  EXPECT_EQ(r.drafted, 5);
  EXPECT_EQ(r.prompt_read, -1);
  EXPECT_GE(r.first_token_s, 0);
  // No PP line: the BADM line stamps the end of the prompt.
  ASSERT_TRUE(session.generate("", 8, {4}, r));
  // The fake sleeps 20 ms before BADM, so the measured prompt time must be near that; the limit of
  // 15 leaves slack for timing.
  EXPECT_GE(r.prompt_ms, 15.0);
  EXPECT_EQ(r.tokens, 1);
  // BADM 0 0 after a PP line ends the request with one token.
  ASSERT_TRUE(session.generate("", 8, {4}, r));
  // No BDONE follows in this reply, and the fake is already waiting for its next request. A client
  // that kept reading after BADM 0 0 would block here.
  EXPECT_DOUBLE_EQ(r.prompt_ms, 4.5);
  EXPECT_EQ(r.tokens, 1);
  EXPECT_EQ(r.finish, "length");
  EXPECT_TRUE(r.ok);
  // Scoring goes as GEN.
  ASSERT_TRUE(session.generate(" score=0 score_top=4", 1, {4, 5}, r)) << r.error;
  EXPECT_FALSE(session.generate("", 8, {4}, r));
  EXPECT_EQ(r.error, "short BDONE line: BDONE 0 1 length 3");
  session.quit();
  const test::FakeRun run = serve_run();
  // Five requests and QUIT: the request whose reply was too short was still sent and recorded.
  ASSERT_EQ(run.requests.size(), 6u);
  EXPECT_EQ(run.requests[0], "BGEN 0 8 temperature=0 1,2,3");
  EXPECT_EQ(run.requests[3], "GEN 1 score=0 score_top=4 4,5");
}

TEST_F(Session, ExitBeforeReadyShowsTheLogTail) {
  std::string log;
  for (int i = 1; i <= 10; ++i) log += "err line " + std::to_string(i) + "\n";
  EXPECT_FALSE(start("out INFO a=1\n" + log + "exit 1\n"));
  std::string want = "the engine exited before READY";
  for (int i = 3; i <= 10; ++i) want += "\n  line " + std::to_string(i);
  EXPECT_EQ(error, want);
  EXPECT_EQ(session.child.pid, -1);
  EXPECT_EQ(registered_child(), -1);

  // When the log holds error lines, only those are shown: the load line and the plain words are
  // left out of the message.
  EngineSession second("trevik-probe");
  script(
      "[serve]\nerr trevik load: total 10\nerr trevik qwen4exp: error: cannot map the pack\nerr plain words\n"
      "err trevik error: out of memory\nexit 1\n");
  EXPECT_FALSE(second.start(fake, {}, tree.path("engine.log"), error));
  EXPECT_EQ(
      error,
      "the engine exited before READY\n  trevik qwen4exp: error: cannot map the pack\n  trevik error: out of "
      "memory");
}

TEST_F(Session, StartFailure) {
  EXPECT_FALSE(session.start(tree.path("no-engine"), {}, tree.path("engine.log"), error));
  EXPECT_EQ(error, "CreateProcess failed (error 2)");
}

// Both long lines exceed the usual 64 KiB pipe buffer, so the client has to join a line from
// several reads. The second is a T line with a number of 150000 digits, which must not upset the
// request before the engine exits.
TEST_F(Session, LongLinesAndExitDuringRequest) {
  ASSERT_TRUE(
      start("outrep 200000 x INFO big=\n"
            "out READY 1 stop\n"
            "expect GEN\n"
            "outrep 150000 7 T \n"
            "out T 1\n"
            "exit 4\n"))
      << error;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 characters.
  EXPECT_TRUE(session.info["big"] == std::string(200000, 'x')) << session.info["big"].size();
  RequestResult r;
  EXPECT_FALSE(session.generate("", 2, {1}, r));
  EXPECT_EQ(r.error, "the engine exited during the request (see " + tree.path("engine.log") + ")");
  EXPECT_GE(r.first_token_s, 0);
  // Once the engine has ended, its input is closed too.
  EXPECT_EQ(session.child.wait(5000), 4);
  EXPECT_FALSE(session.generate("", 2, {1}, r));
  EXPECT_EQ(r.error, "the engine closed its input");
}

TEST_F(Session, QuitKillsAnEngineThatStays) {
  // These waits are shared by the whole process, so they are saved and put back at the end. Three
  // steps of 50 ms keep the wait for a stubborn engine at about 150 ms.
  ClientWaits saved = client_waits();
  client_waits().quit_steps = 3;
  client_waits().quit_step_ms = 50;
  ASSERT_TRUE(start("ignore-quit\nout READY 1 stop\n")) << error;
  // The pid is copied first because quit sets child.pid to -1.
  const int32_t pid = session.child.pid;
  const auto t0 = std::chrono::steady_clock::now();
  // With ignore-quit the fake neither obeys QUIT nor exits at the end of its input; it then sleeps
  // forever, so only a kill ends it.
  session.quit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(session.child.pid, -1);
  EXPECT_EQ(session.child.stdin_fd, -1);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  client_waits() = saved;
}

TEST(LogTail, ShortLogsAndMissingFiles) {
  test::TempTree tree;
  tree.write("a.log", "one\n\ntwo\r\n");
  // Empty lines are dropped. Only the line feed splits lines, so the carriage return stays in the
  // text.
  EXPECT_EQ(log_tail_text(tree.path("a.log")), "\n  one\n  two\r");
  EXPECT_EQ(log_tail_text(tree.path("none.log")), "");
}

}  // namespace
}  // namespace trevik::tools::bench
