// The tools' process layer: starting a child with pipes and a log, waits,
// whole writes, captured runs, the temporary folder and private folders.
#include "tools/bench/child_process.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fake_engine.h"
#include "platform/file.h"

namespace trevik::tools::bench {
namespace {

// The count includes the descriptor that opendir holds while the folder is read, so one result
// alone is one too high. Comparing two results cancels that, which is how the leak test uses it.
int open_descriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    // Entries are named by descriptor number; only "." and ".." begin with a dot.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Returns at the end of the stream, or on a read error, which looks the same here. On a pipe the
// end comes only once every writer has closed, so a child that stays alive keeps this waiting.
std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  int64_t n;
  while ((n = platform::fd_read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(ChildProcess, PipesAndLog) {
  test::TempTree tree;
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(start_child({"/bin/sh", "-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"},
                          tree.path("err.log"), child, error))
      << error;
  EXPECT_GT(child.pid, 0);
  // The newline completes the shell's read while the pipe stays open. Without it the child would
  // wait for more input, and read_all below would wait for the child.
  ASSERT_TRUE(write_all(child.stdin_fd, "hello\n", 6));
  // Only standard output arrives here; "oops" must go to the log file, checked further down.
  EXPECT_EQ(read_all(child.stdout_fd), "got hello\n");
  EXPECT_EQ(child.wait(-1), 3);
  EXPECT_EQ(child.wait(0), 3);  // the code stays once known
  EXPECT_EQ(test::slurp(tree.path("err.log")), "oops\n");
  platform::file_close(child.stdin_fd);
  platform::file_close(child.stdout_fd);
  // Both pipe ends are closed by the test before this call. Afterwards pid is back to -1, yet wait
  // still gives the stored exit code 3.
  child.close();
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(child.wait(0), 3);
}

TEST(ChildProcess, EmptyLogPathIsTheNullDevice) {
  ChildProcess child;
  std::string error;
  // The ls command inherits descriptor 2 from the shell, so its listing shows what the child's
  // error stream is linked to.
  ASSERT_TRUE(start_child({"/bin/sh", "-c", "echo to-null >&2; ls -l /proc/self/fd/2"}, "", child, error));
  platform::file_close(child.stdin_fd);
  EXPECT_TRUE(test::contains(read_all(child.stdout_fd), "/dev/null"));
  EXPECT_EQ(child.wait(-1), 0);
  platform::file_close(child.stdout_fd);
}

TEST(ChildProcess, FailuresLeaveNothingOpen) {
  test::TempTree tree;
  // Taken before the first attempt, so that each failed start can be measured against the same
  // number.
  const int before = open_descriptors();
  ChildProcess child;
  std::string error;
  // The folder "missing" is never created, so opening the log gives ENOENT, the error 2 in the
  // message.
  const std::string log = tree.path("missing/err.log");
  EXPECT_FALSE(start_child({"/bin/true"}, log, child, error));
  EXPECT_EQ(error, "cannot open child error log " + log + " (error 2)");
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(child.stdin_fd, -1);
  EXPECT_EQ(child.stdout_fd, -1);
  EXPECT_EQ(open_descriptors(), before);

  // Here the log can be opened and the failure comes later, from the program itself. It must be
  // reported by start_child, not as an exit code, with the pipes and the log closed again.
  EXPECT_FALSE(start_child({tree.path("no-such-program")}, tree.path("err.log"), child, error));
  EXPECT_EQ(error, "CreateProcess failed (error 2)");
  EXPECT_EQ(open_descriptors(), before);

  EXPECT_FALSE(start_child({}, "", child, error));
  EXPECT_EQ(error, "no program to start");
}

TEST(ChildProcess, WaitKillAndClosedReader) {
  ChildProcess child;
  std::string error;
  // With exec the sleep takes over the shell's process, so the kill reaches it directly. Otherwise
  // sleep could outlive the shell and keep the read end of stdin open.
  ASSERT_TRUE(start_child({"/bin/sh", "-c", "exec sleep 30"}, "", child, error));
  const auto t0 = std::chrono::steady_clock::now();
  // A timeout of 0 only polls: -1 means still running, and the call must not sit out the 30
  // seconds.
  EXPECT_EQ(child.wait(0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  child.kill();
  // A signal also gives a negative result, so the sign alone can't tell a timeout from a killed
  // child; the ended flag does.
  EXPECT_LT(child.wait(5000), 0);  // ended by a signal
  EXPECT_TRUE(child.ended);
  // Its stdin reader has gone: a write fails instead of blocking or killing us.
  struct sigaction ignore = {}, old = {};
  // By default SIGPIPE would end the test process. Ignored, it lets the write return an error. The
  // old handling is put back right after.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // One MiB is more than a default Linux pipe holds (64 KiB), so it could not simply vanish into
  // the buffer.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(write_all(child.stdin_fd, big.data(), big.size()));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(write_all(-1, "x", 1));
  platform::file_close(child.stdin_fd);
  platform::file_close(child.stdout_fd);
  child.close();
}

TEST(ChildProcess, Capture) {
  // A program that cannot start gives no value, while one that runs and prints nothing gives an
  // empty string.
  EXPECT_FALSE(run_capture({"/no/such/program"}, true).has_value());
  EXPECT_FALSE(run_capture({}, true).has_value());
  const auto empty = run_capture({"/bin/true"}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  // a CR LF b CR CR LF is captured as a LF b CR LF.
  const auto crlf = run_capture({"/usr/bin/printf", "a\\r\\nb\\r\\r\\n"}, false);
  ASSERT_TRUE(crlf.has_value());
  // Only the CR directly before the LF is dropped, in one pass. The CR LF that is left after b is
  // not shortened again.
  EXPECT_EQ(*crlf, "a\nb\r\n");
  EXPECT_EQ(*run_capture({"/bin/sh", "-c", "echo out; echo err >&2"}, false), "out\n");
  EXPECT_EQ(*run_capture({"/bin/sh", "-c", "echo out; echo err >&2"}, true), "out\nerr\n");
}

TEST(ChildProcess, TemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. From here on saved only tells
  // whether the variable was set.
  const std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", "/some/where//", 1);
  EXPECT_EQ(temp_folder(), "/some/where");
  ::setenv("TMPDIR", "/", 1);
  // The root keeps its slash; stripping it like the others would leave an empty path.
  EXPECT_EQ(temp_folder(), "/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_folder(), "/tmp");
  if (saved) ::setenv("TMPDIR", keep.c_str(), 1);

  test::TempTree tree;
  ::setenv("TMPDIR", tree.path().c_str(), 1);
  const std::string a = make_private_folder("trevik-probe-");
  const std::string b = make_private_folder("trevik-probe-");
  const std::string f = make_private_file("trevik-probe-plan-");
  // Restored ahead of the ASSERT lines: a failed ASSERT leaves the function at once and would hand
  // the changed TMPDIR to later tests.
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(f.empty());
  EXPECT_NE(a, b);
  const std::string pid = std::to_string(platform::process_id());
  // rfind with position 0 matches only at the start, so this is a prefix check: folder, given
  // prefix, process ID, then a dash and a part that differs between calls.
  EXPECT_EQ(a.rfind(tree.path() + "/trevik-probe-" + pid + "-", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask removes the file type bits. 0700 leaves access to the owner alone, and 0600 below
  // does the same for a file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace trevik::tools::bench
