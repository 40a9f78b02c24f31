/*
 * Starts and ends child programs over the platform layer, and holds the one word the exit handler
 * reads to find the child it must end. A caller starts a child, registers it, talks to it through
 * the two pipe descriptors it now owns, waits, then unregisters and closes. The record tracks only
 * the handle and exit code, so closing the descriptors stays with the caller. Captured runs follow
 * a shorter path of their own: they start, drain and reap a program in one call and never touch
 * the registered word.
 */
#include "tools/bench/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/file.h"

namespace trevik::tools::bench {

namespace {

// Relaxed order is enough throughout, because the handler needs this one value and no other data
// is published along with it.
std::atomic<int32_t> g_registered{-1};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal handler reads this word");

// Resets the variable too, so a descriptor closed on one path reads as empty afterwards and its
// number, which the system may reuse, is not closed twice.
void close_fd(int& fd) {
  platform::file_close(fd);
  fd = -1;
}

// Runs as the end-request handler, so it keeps to one atomic load, the kill and _Exit, which skips
// destructors and atexit work. 130 is the shell's 128 plus 2, the number of SIGINT.
void on_end_request() {
  const int32_t pid = g_registered.load(std::memory_order_relaxed);
  if (pid > 0) platform::child_kill(static_cast<platform::ProcessHandle>(pid));
  std::_Exit(130);
}

}  // namespace

// The ended test comes before the handle test, so the code is still given after close() has
// dropped the handle. A time-out stores nothing, which lets the caller wait again.
int32_t ChildProcess::wait(int32_t milliseconds) {
  if (ended) return exit_code;
  if (handle == platform::kNoProcess) return -1;
  int code = 0;
  if (platform::child_wait(handle, milliseconds, code) != platform::kChildEnded) return -1;
  ended = true;
  exit_code = code;
  return exit_code;
}

// Does not set ended; a later wait() still has to collect the exit code.
void ChildProcess::kill() {
  if (handle != platform::kNoProcess && !ended) platform::child_kill(handle);
}

// The handle is released here only while no wait() has seen the end. ended and exit_code keep
// their values.
void ChildProcess::close() {
  if (handle != platform::kNoProcess && !ended) platform::child_close(handle);
  handle = platform::kNoProcess;
  pid = -1;
}

bool start_child(const std::vector<std::string>& args, const std::string& log_path, ChildProcess& child,
                 std::string& error) {
  // Cleared before the first check, so every failing return leaves an empty record. Descriptors
  // held by the old record are not closed here, so the caller must have done that.
  child = ChildProcess{};
  if (args.empty()) {
    error = "no program to start";
    return false;
  }
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (!platform::make_pipe(in_pipe) || !platform::make_pipe(out_pipe)) {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    error = "pipe failed";
    return false;
  }
  const std::string shown = log_path.empty() ? std::string("NUL") : log_path;
  int log = log_path.empty() ? platform::open_null_device() : platform::file_create_private(log_path);
  if (log < 0) {
    // Saved before the closes below, which may overwrite errno.
    const int e = errno;
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
    error = "cannot open child error log " + shown + " (error " + std::to_string(e) + ")";
    return false;
  }
  platform::ChildStdio stdio;
  stdio.in = platform::child_stdio_handle(in_pipe[0]);
  stdio.out = platform::child_stdio_handle(out_pipe[1]);
  stdio.err = platform::child_stdio_handle(log);
  const platform::ProcessHandle handle = platform::start_child(args, &stdio);
  // Taken at once for the same reason: three closes come before the failure is looked at.
  const int e = errno;
  // The parent gives up the child's ends whether or not the start worked. If it kept the write end
  // of the output pipe, reading stdout would never reach end of file after the child exits.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(log);
  if (handle == platform::kNoProcess) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    error = "CreateProcess failed (error " + std::to_string(e) + ")";
    // Puts back the start's own error for a caller that reads errno rather than the message.
    errno = e;
    return false;
  }
  child.pid = static_cast<int32_t>(handle);
  child.handle = handle;
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  return true;
}

void register_child(const ChildProcess& child) {
  g_registered.store(child.pid > 0 ? child.pid : static_cast<int32_t>(child.handle),
                     std::memory_order_relaxed);
}

void unregister_child() {
  g_registered.store(-1, std::memory_order_relaxed);
}

int32_t registered_child() {
  return g_registered.load(std::memory_order_relaxed);
}

void install_exit_signals() {
  platform::on_end_request(on_end_request);
}

// A write may take only part of the data, so the loop moves on by what was accepted. After a false
// return some bytes may already have gone out. Zero length on a valid descriptor succeeds without
// writing.
bool write_all(int fd, const void* data, uint64_t length) {
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // One call is limited to INT_MAX bytes: 3 GiB goes out as at most 2147483647 bytes first, then
    // the remaining 1073741825.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, INT_MAX));
    const int64_t n = platform::fd_write(fd, p, piece);
    if (n > 0) {
      p += n;
      length -= static_cast<uint64_t>(n);
    } else if (n == 0) {
      return false;
    } else {
      return false;
    }
  }
  return true;
}

// One pass, with no second look at the result: CR CR LF becomes CR LF, and a CR at the very end
// stays.
std::string drop_cr_before_lf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The exit code is read but not passed on, so a program that starts and then fails still gives its
// text, possibly empty.
std::optional<std::string> run_capture(const std::vector<std::string>& args, bool merge) {
  if (args.empty()) return std::nullopt;
  int pipe_fds[2] = {-1, -1};
  if (!platform::make_pipe(pipe_fds)) return std::nullopt;
  int null_fd = platform::open_null_device();
  if (null_fd < 0) {
    close_fd(pipe_fds[0]);
    close_fd(pipe_fds[1]);
    return std::nullopt;
  }
  platform::ChildStdio stdio;
  stdio.in = platform::child_stdio_handle(null_fd);
  stdio.out = platform::child_stdio_handle(pipe_fds[1]);
  stdio.err = platform::child_stdio_handle(merge ? pipe_fds[1] : null_fd);
  const platform::ProcessHandle handle = platform::start_child(args, &stdio);
  // Must come before the read loop: while this process holds a write end, the loop would never see
  // end of file.
  close_fd(pipe_fds[1]);
  close_fd(null_fd);
  if (handle == platform::kNoProcess) {
    close_fd(pipe_fds[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  // Drains the pipe before waiting. The other order could hang, with the child blocked on a full
  // pipe and the parent blocked on the child.
  for (;;) {
    const int64_t n = platform::fd_read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close_fd(pipe_fds[0]);
  int code = 0;
  platform::child_wait(handle, -1, code);
  return drop_cr_before_lf(text);
}

// An empty TMPDIR counts as unset. Trimming stops before a root is lost: "/tmp//" becomes "/tmp",
// while "/" stays as it is.
std::string temp_folder() {
  std::string path;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') {
    path = env;
  } else {
    std::error_code ec;
    path = std::filesystem::temp_directory_path(ec).string();
    if (ec) path.clear();
  }
#if defined(_WIN32)
  // The system's folder ends in a backslash; a drive's root (C:\ and the like) keeps its own.
  while (path.size() > 3 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
#else
  while (path.size() > 1 && path.back() == '/') path.pop_back();
#endif
  return path.empty() ? std::string(".") : path;
}

std::string make_private_folder(const std::string& prefix) {
  return platform::make_private_folder(temp_folder() + "/" + prefix + std::to_string(platform::process_id()) + "-");
}

std::string make_private_file(const std::string& prefix) {
  return platform::make_private_file(temp_folder() + "/" + prefix + std::to_string(platform::process_id()) + "-");
}

}  // namespace trevik::tools::bench
