/*
 * Runs the process layer against real children, pipes and files: starting, waiting for and killing
 * a child, descriptor reads and writes, and figures about the process itself. Most child tests
 * follow one path: make a pipe, hand one end to start_child through ChildStdio, close the parent's
 * copy, drain the output and reap the child with child_wait. The order matters, since a write end
 * left open in the parent keeps drain from ever seeing the end of input. Tests that end or kill
 * the calling process do so inside run_in_child, and some of these are skipped under the thread
 * sanitizer.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::run_in_child;
using testing::TempDir;

// Reads everything from a descriptor until its writers are gone.
std::string drain(int fd) {
  // An error (-1) ends the loop just as the end of input (0) does, so the caller gets whatever
  // came before it. The caller must first close its own copy of the write end, or the read blocks
  // for good.
  std::string out;
  char buf[4096];
  for (;;) {
    const int64_t n = fd_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True once the process is gone or a zombie nobody reaped yet.
bool process_dead(int pid) {
  // Signal 0 sends nothing and just tests whether the process exists. A failure other than ESRCH,
  // such as a lack of permission, means that it is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // ')', so the last one counts. In "12 (a) b) Z 1" the letter lies two characters past it. An
  // empty text, left when the process vanished after the probe, counts as dead.
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST(QuoteArgument, WindowsCommandLineRules) {
  // Backslashes act as escapes just in front of a quote. They therefore double there and at the
  // end of a quoted argument, where the closing quote follows; otherwise the last backslash would
  // turn that quote into plain text.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {" ", "\" \""},
      {"\\\"", "\"\\\\\\\"\""},            // backslash quote -> " \\\ " "
      {"C:\\ x", "\"C:\\ x\""},            // a single backslash stays single
      {"a b\\", "\"a b\\\\\""},            // a trailing backslash doubles
      {"C:\\dir\\file", "C:\\dir\\file"},  // no blank, tab or quote: unchanged
      {"line\nbreak", "line\nbreak"},      // newlines do not cause quoting
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // two backslashes before a quote become five
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << c.in;
  // An empty argument needs its pair of quotes, or it would vanish and the program would see one
  // argument fewer.
  EXPECT_EQ(wide_command_line({"prog", "a b", ""}), L"prog \"a b\" \"\"");
}

TEST(StartChild, ArgumentsArriveUnchangedWithoutAShell) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const ChildStdio stdio{0, fds[1], 2};
  // printf repeats its format until the arguments run out, so six arguments give six bracketed
  // lines and the empty one still shows as []. A shell in between would expand $HOME and *, and
  // split at the semicolon.
  const std::vector<std::string> args = {"printf", "[%s]\\n", "a b", "\"q\"", "$HOME", "", "x;echo no", "*"};
  const ProcessHandle child = start_child(args, &stdio);
  ASSERT_NE(child, kNoProcess);
  ::close(fds[1]);
  const std::string out = drain(fds[0]);
  ::close(fds[0]);
  int code = -99;
  ASSERT_EQ(child_wait(child, -1, code), kChildEnded);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "[a b]\n[\"q\"]\n[$HOME]\n[]\n[x;echo no]\n[*]\n");
}

TEST(StartChild, InheritsOnlyItsStandardDescriptors) {
  // The write end of the child's input stays in this process; if the child
  // inherited it too, it would never see the end of its input.
  int in[2], out[2];
  // pipe() leaves close-on-exec unset, so keeping the other ends out of the child is up to
  // start_child.
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const ChildStdio stdio{in[0], out[1], 2};
  const ProcessHandle child = start_child({"cat"}, &stdio);
  ASSERT_NE(child, kNoProcess);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "abc", 3), 3);
  ::close(in[1]);
  int code = -99;
  // A limit rather than -1: if cat held the write end of its own input it would never finish, and
  // the test should then fail instead of hanging. The branch below kills and reaps such a child.
  const int waited = child_wait(child, 10000, code);
  EXPECT_EQ(waited, kChildEnded);
  if (waited != kChildEnded) {
    child_kill(child);
    child_wait(child, -1, code);
  }
  EXPECT_EQ(drain(out[0]), "abc");
  ::close(out[0]);
}

TEST(StartChild, ExitCodesAndSignals) {
  // An exit status comes back as it is and a signal as its negative number. $$ is the shell's own
  // id, so the shell itself dies from the signal.
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "exit 0"}, 0},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, -SIGSEGV},
  };
  for (const auto& c : cases) {
    const ProcessHandle child = start_child(c.args);
    ASSERT_NE(child, kNoProcess);
    int code = -99;
    ASSERT_EQ(child_wait(child, -1, code), kChildEnded);
    EXPECT_EQ(code, c.code) << c.args.back();
  }
}

TEST(StartChild, MissingProgramsAreRefused) {
  TempDir dir;
  testing::write_whole_file(dir.file("not-executable"), "#!/bin/sh\n");
  // ENOENT stands for a program that was not found; a file that exists but cannot be run, and an
  // empty argument list, give EINVAL.
  const struct {
    std::vector<std::string> args;
    int error;
  } cases[] = {
      {{"trevik-no-such-program-here"}, ENOENT},
      {{dir.file("missing")}, ENOENT},
      {{dir.file("not-executable")}, EINVAL},
      {{}, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a value left by the one before cannot pass the check.
    errno = 0;
    EXPECT_EQ(start_child(c.args), kNoProcess);
    EXPECT_EQ(errno, c.error) << (c.args.empty() ? "(empty)" : c.args[0]);
  }
}

TEST(ChildWait, TimesOutThenKills) {
  const ProcessHandle child = start_child({"sleep", "30"});
  ASSERT_NE(child, kNoProcess);
  int code = -99;
  // A time-out leaves the child running and the handle usable, so the wait can be repeated; 0 asks
  // once without waiting.
  EXPECT_EQ(child_wait(child, 20, code), kChildRunning);
  EXPECT_EQ(child_wait(child, 0, code), kChildRunning);
  ASSERT_TRUE(child_kill(child));
  // The kill just sends the signal. It takes this wait to collect the child and its status, after
  // which the handle has nothing left to wait for.
  EXPECT_EQ(child_wait(child, 10000, code), kChildEnded);
  EXPECT_EQ(code, -SIGKILL);
  EXPECT_EQ(child_wait(child, 0, code), kChildWaitFailed);  // already reaped
}

TEST(StartChild, ChildEndsWithItsParent) {
  if (testing::kUnderThreadSanitizer) GTEST_SKIP() << "starts threads in a forked child";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // An intermediate process starts a long child, reports its id and dies.
  const auto run = run_in_child([&] {
    ::close(fds[0]);
    // 60 seconds is well past the 10-second deadline below, so a child that simply finished its
    // sleep cannot be taken for one that ended with its parent.
    const ProcessHandle child = start_child({"sleep", "60"});
    const int pid = static_cast<int>(child);
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(child == kNoProcess ? 1 : 0);
  });
  ::close(fds[1]);
  int pid = 0;
  // The id is still in the pipe after its writer has died, since a pipe keeps unread bytes as long
  // as a read end is open.
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  ASSERT_EQ(run.exit_code(), 0);
  ASSERT_GT(pid, 0);
  // The child's end comes some time after its parent's, hence the polling. This process did not
  // start the child and cannot wait for it, which is why process_dead also accepts a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_dead(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_dead(pid));
  if (!process_dead(pid)) ::kill(pid, SIGKILL);
}

TEST(StartChild, OutlivesTheThreadThatStartedIt) {
  ProcessHandle child = kNoProcess;
  // On Linux a parent-death signal fires when the thread that created the child ends, even if its
  // process lives on. A child tied to this short thread in that way would be dead before the wait
  // below.
  std::thread([&] { child = start_child({"sleep", "30"}); }).join();
  ASSERT_NE(child, kNoProcess);
  int code = -99;
  EXPECT_EQ(child_wait(child, 100, code), kChildRunning);
  child_kill(child);
  EXPECT_EQ(child_wait(child, -1, code), kChildEnded);
}

TEST(SpawnAndWait, PassesTheChildsExitCodeOn) {
  if (testing::kUnderThreadSanitizer) GTEST_SKIP() << "starts threads in a forked child";
  const auto run = run_in_child([] {
    // When the child exits by itself, the call ends the calling process with the same code, so
    // "returned" must not appear in the output.
    spawn_and_wait({"/bin/sh", "-c", "echo child; exit 3"});
    std::printf("returned\n");
  });
  EXPECT_EQ(run.exit_code(), 3);
  EXPECT_EQ(run.out, "child\n");
}

TEST(SpawnAndWait, ReturnsForKilledAndMissingChildren) {
  if (testing::kUnderThreadSanitizer) GTEST_SKIP() << "starts threads in a forked child";
  const auto run = run_in_child([] {
    const int killed = spawn_and_wait({"/bin/sh", "-c", "kill -SEGV $$"});
    errno = 0;
    const int missing = spawn_and_wait({"trevik-no-such-program-here"});
    // Saved at once, because the next call may change errno.
    const int missing_errno = errno;
    const int empty = spawn_and_wait({});
    struct sigaction now;
    // A null new action changes nothing and just reads the current one.
    sigaction(SIGINT, nullptr, &now);
    std::printf("%d %d %d %d %d", killed, missing, missing_errno == ENOENT, empty,
                now.sa_handler == SIG_DFL);  // the interrupt handling is restored
  });
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.out, "-1 -1 1 -1 1");
}

TEST(WaitReadable, PipesFilesAndTimeouts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_readable(fds[0], 25));
  // The wait must not end early, even when nothing arrives.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_FALSE(wait_readable(fds[0], 0));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_readable(fds[0], 0));
  EXPECT_TRUE(wait_readable(fds[0], -1));
  char c;
  // Empties the pipe, so that the next wait can become readable just through the writer's close.
  EXPECT_EQ(fd_read(fds[0], &c, 1), 1);
  // A writer that has gone makes the pipe readable (the read gives end of input).
  ::close(fds[1]);
  EXPECT_TRUE(wait_readable(fds[0], -1));
  EXPECT_EQ(fd_read(fds[0], &c, 1), 0);
  ::close(fds[0]);

  // A writer in another thread wakes a wait without a limit.
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(fds[1], "y", 1);
  });
  EXPECT_TRUE(wait_readable(fds[0], -1));
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);

  TempDir dir;
  testing::write_whole_file(dir.file("f"), "");
  const int file = file_open_read(dir.file("f"));
  EXPECT_TRUE(wait_readable(file, 1000));  // not a pipe: readable at once
  file_close(file);
  // An invalid descriptor counts as readable, which leaves the error to the read that follows:
  // fd_read gives -1 with EBADF.
  EXPECT_TRUE(wait_readable(-1, 1000));
}

TEST(FdRead, Errors) {
  char c;
  errno = 0;
  EXPECT_EQ(fd_read(-1, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe is empty and its writer still open, so a read of even one byte would block here.
  EXPECT_EQ(fd_read(fds[0], &c, 0), 0);  // reads nothing, does not block
  // A huge count is cut to one read of what is there.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  std::vector<char> buf(16);
  // 3 << 30 is 3,221,225,472, more than a signed 32-bit count can hold. The 16-byte buffer is
  // enough because the pipe holds just three bytes.
  EXPECT_EQ(fd_read(fds[0], buf.data(), uint64_t{3} << 30), 3);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FdWrite, PipesNullDeviceAndPrivateLogs) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(make_pipe(fds));
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // no child inherits them
  EXPECT_EQ(child_stdio_handle(fds[1]), fds[1]);
  EXPECT_EQ(fd_write(fds[1], "abc", 3), 3);
  char got[4] = {};
  EXPECT_EQ(fd_read(fds[0], got, 3), 3);
  EXPECT_STREQ(got, "abc");
  // A write to a pipe whose reader left fails with EPIPE (SIGPIPE ignored, as the tools have it).
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the whole test program before the write could return. The old
  // action is put back once the check is done.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(fd_write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  errno = 0;
  EXPECT_EQ(fd_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);

  const int null_fd = open_null_device();
  ASSERT_GE(null_fd, 0);
  EXPECT_EQ(fd_write(null_fd, "gone", 4), 4);
  // The same descriptor must allow reading as well as writing; a read gives the end of input at
  // once.
  EXPECT_EQ(fd_read(null_fd, got, 1), 0);
  ::close(null_fd);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.file("engine.log");
  // The second text is shorter on purpose: written over the first without truncation, it would
  // leave "2nd\nt run\n".
  for (const char* text : {"first run\n", "2nd\n"}) {
    const int fd = file_create_private(log);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fd_write(fd, text, std::strlen(text)), static_cast<int64_t>(std::strlen(text)));
    ::close(fd);
    EXPECT_EQ(testing::read_whole_file(log), text);  // truncated each time
  }
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  errno = 0;
  // Missing parent directories are not created; the call fails instead.
  EXPECT_EQ(file_create_private(dir.file("missing/engine.log")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ProcessServices, EnvironmentReachesChildren) {
  set_env("TREVIK_PLATFORM_TEST_VAR", "value with blank");
  EXPECT_STREQ(std::getenv("TREVIK_PLATFORM_TEST_VAR"), "value with blank");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const ChildStdio stdio{0, fds[1], 2};
  const ProcessHandle child =
      start_child({"/bin/sh", "-c", "printf %s \"$TREVIK_PLATFORM_TEST_VAR\""}, &stdio);
  ASSERT_NE(child, kNoProcess);
  ::close(fds[1]);
  // The shell expands the variable from its own environment, so this text shows that set_env
  // reached the child. The quotes around the variable keep the blanks as they are.
  EXPECT_EQ(drain(fds[0]), "value with blank");
  ::close(fds[0]);
  int code;
  child_wait(child, -1, code);
}

TEST(ProcessServices, Figures) {
  EXPECT_EQ(process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_STREQ(os_name(), "Linux");
  const ProcessMemory m = process_memory();
  EXPECT_GT(m.resident_mib + m.available_mib, 0u);
  EXPECT_GT(m.available_mib, 0u);
  // Touching 64 MiB raises the resident figure.
  std::vector<char> big(64 << 20, 1);
  const ProcessMemory after = process_memory();
  // 48 instead of 64 leaves room for other pages that drop out meanwhile. Reading an element in
  // the message keeps the vector in use past the second measurement.
  EXPECT_GE(after.resident_mib, m.resident_mib + 48) << int(big[12345]);
}

TEST(ProcessServices, DiskWaitThreadsCountsThreads) {
  const DiskWaitThreads before = disk_wait_threads();
  EXPECT_GE(before.threads, 1);
  EXPECT_GE(before.waiting, 0);
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The new thread exists as soon as its constructor returns, so no wait is needed. The exact
  // count assumes that no other thread starts or ends in between.
  EXPECT_EQ(disk_wait_threads().threads, before.threads + 1);
  // Has to come before the join, as the thread loops until it sees the flag.
  stop = true;
  extra.join();
}

TEST(ProcessServices, VenvPython) {
  TempDir dir;
  EXPECT_EQ(venv_python(dir.path()), "python");
  ASSERT_TRUE(make_directories(dir.file(".venv/bin")));
  // An empty file is enough: the path is chosen because the file is there, without running it.
  testing::write_whole_file(dir.file(".venv/bin/python"), "");
  EXPECT_EQ(venv_python(dir.path()), dir.file(".venv/bin/python"));
}

}  // namespace
}  // namespace trevik::platform
