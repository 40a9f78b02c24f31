/*
 * Starts and reaps child processes, does raw descriptor input and output, and samples this
 * process's memory and threads from /proc. start_child finds the program and hands a request to
 * one long-lived spawner thread, which vforks and learns through a pipe whether exec worked. The
 * handle is the child's pid: it stays valid until child_wait or child_close reaps the child, and
 * must not be used after that. The command-line builder at the top compiles on every platform, the
 * rest only on POSIX systems.
 */
#include "platform/process.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace trevik::platform {

// ---- command-line text ----------------------------------------------------------

std::string quote_argument(const std::string& argument) {
  // Without the quotes an empty argument would vanish from the joined line and shift those behind
  // it.
  if (argument.empty()) return "\"\"";
  // Backslashes alone need no quoting, because they are special only in front of a double quote.
  if (argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      out += c;
      ++backslashes;
    } else if (c == '"') {
      // The run of backslashes is already written once; this doubles it and adds one that escapes
      // the quote. For a\"b one is out and two more follow, giving a\\\"b.
      out.append(backslashes + 1, '\\');
      out += c;
      backslashes = 0;
    } else {
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

std::wstring wide_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quote_argument(args[i]);
  }
  return utf8_to_wide(line);
}

}  // namespace trevik::platform

// The POSIX forms; process_win32.cpp holds the Windows ones.
#if !defined(_WIN32)

namespace trevik::platform {

// ---- starting children ---------------------------------------------------------------

bool find_program(const std::string& name, std::string& out) {
  // A name with a slash is taken as a path without a check; a missing file shows up later, when
  // exec fails.
  if (name.find('/') != std::string::npos) {
    out = name;
    return true;
  }
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are skipped, so a bare name does not resolve against the current
    // folder.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    struct stat st;
    // The file type is tested as well, because a folder can pass the execute test.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      out = candidate;
      return true;
    }
  }
  return false;
}

namespace {

// One start order, kept on the stack of start_child. Its pointers are borrowed, which holds
// because spawn blocks until `done` is set. The pid stays -1 unless exec succeeded.
struct SpawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  const ChildStdio* stdio = nullptr;
  pid_t parent = 0;
  int error_pipe = -1;  // the child writes its errno here when exec fails
  // Results.
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// Runs in the child between vfork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const SpawnRequest* r) {
  // An ignored signal stays ignored across exec, so the SIGINT that spawn_and_wait ignores would
  // reach the program that way. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // The child ends when the parent ends; a parent already gone ends it now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Tested after the death signal is armed: a parent that ended before that point would send none,
  // and the child would live on.
  if (::getppid() != r->parent) ::_exit(127);
  if (r->stdio != nullptr) {
    // The sources are first copied to descriptors 3 and up, so that no dup2 overwrites one still
    // needed, as when the output source is descriptor 0. dup2 clears close-on-exec on its target,
    // so 0 to 2 survive exec while the copies close.
    const int in = ::fcntl(static_cast<int>(r->stdio->in), F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(static_cast<int>(r->stdio->out), F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(static_cast<int>(r->stdio->err), F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      const int e = errno;
      (void)!::write(r->error_pipe, &e, sizeof e);
      ::_exit(127);
    }
  }
  // The child inherits its three standard descriptors and nothing else: every
  // other descriptor closes at exec (the error pipe stays open until then).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // The slower way for kernels that refuse the range call.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The spawner thread blocks all signals, and a child inherits that mask through exec; without
  // this the program would start deaf to them.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(r->path, r->argv);
  // Reached only when execv fails, since it does not return on success.
  const int e = errno;
  (void)!::write(r->error_pipe, &e, sizeof e);
  ::_exit(127);
}

// Both pipe ends close on exec. A successful exec therefore shows as end of file on the read, and
// a failure as one errno value.
void spawn_now(SpawnRequest& r) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    r.error = errno;
    return;
  }
  r.error_pipe = pipe_fds[1];
  // The child borrows this thread's memory and stack, and this thread sleeps until the child calls
  // exec or exits. exec_child must therefore never return.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(&r);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    r.error = errno;
    ::close(pipe_fds[0]);
    return;
  }
  int child_errno = 0;
  ssize_t got;
  // This ends only because the parent's write end is closed by now; while it were open, end of
  // file would not come.
  do {
    got = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    // A child that failed before or in exec is reaped here, as its pid is never handed out.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.error = child_errno != 0 ? child_errno : EINVAL;
    return;
  }
  r.pid = pid;
}

// Children are started from one thread that lives as long as the process, so
// that the "end with the parent" signal, which the kernel ties to the thread
// that started the child, fires only when the whole process ends.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }
  // Blocks until the spawner thread has finished this request, which keeps the queued pointer
  // valid. Several callers may wait at once, so each tests its own flag after the shared wake-up.
  void spawn(SpawnRequest& r) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&r);
    wake_.notify_all();
    done_.wait(lock, [&] { return r.done; });
  }

 private:
  void run() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the other threads
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      // Released while the child starts, so that other threads can queue meanwhile.
      lock.unlock();
      spawn_now(*r);
      lock.lock();
      // Set under the lock, so the waiter cannot miss it. The request may be gone once the lock is
      // released, so it is not touched after this.
      r->done = true;
      done_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<SpawnRequest*> queue_;
};

// The spawner of this process. A process made by fork (a test harness, say)
// has no copy of its parent's spawner thread, so it gets one of its own.
// Spawners are never destroyed: their thread runs until the process ends.
Spawner& spawner() {
  static std::mutex mutex;
  static Spawner* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (current == nullptr || owner != ::getpid()) {
    current = new Spawner;
    owner = ::getpid();
  }
  return *current;
}

}  // namespace

ProcessHandle start_child(const std::vector<std::string>& args, const ChildStdio* stdio) {
  if (args.empty()) {
    errno = EINVAL;
    return kNoProcess;
  }
  std::string path;
  if (!find_program(args[0], path)) {
    errno = ENOENT;
    return kNoProcess;
  }
  std::vector<char*> argv;
  // execv takes non-const pointers. They point into args, which outlives the blocking spawn below.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnRequest r;
  r.path = path.c_str();
  r.argv = argv.data();
  r.stdio = stdio;
  r.parent = ::getpid();
  spawner().spawn(r);
  if (r.pid <= 0) {
    // Callers see two causes only: ENOENT for a program that is not there, and EINVAL for the
    // rest, such as a denied permission.
    errno = (r.error == ENOENT || r.error == ENOTDIR) ? ENOENT : EINVAL;
    return kNoProcess;
  }
  return static_cast<ProcessHandle>(r.pid);
}

namespace {
int decode_status(int status) {
  // An exit code stays as it is, and an end by signal becomes negative: exit(3) gives 3, SIGKILL
  // gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}
}  // namespace

// A negative timeout waits without limit and zero looks once. kChildEnded means the child is
// reaped and exit_code is set; after kChildRunning the call may be repeated, and exit_code is
// untouched.
int child_wait(ProcessHandle child, int timeout_ms, int& exit_code) {
  if (child <= 0) return kChildWaitFailed;
  const pid_t pid = static_cast<pid_t>(child);
  int status = 0;
  if (timeout_ms < 0) {
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return kChildWaitFailed;
    exit_code = decode_status(status);
    return kChildEnded;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // This descriptor turns readable when the child ends, so poll can sleep until then. If the
  // kernel refuses it, the loop looks again after sleeps of at most 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    // Comes before the deadline test, so a child that has already ended is noticed even with a
    // timeout of zero.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (pidfd >= 0) ::close(pidfd);
      exit_code = decode_status(status);
      return kChildEnded;
    }
    if (got < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return kChildWaitFailed;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return kChildRunning;
    }
    if (pidfd >= 0) {
      // The remaining time was cut to whole milliseconds; the one added to it below keeps poll
      // from waking just short of the deadline.
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      const auto step = std::min<int64_t>(10, left.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(1, step)));
    }
  }
}

bool child_kill(ProcessHandle child) {
  // The sign test matters: kill with zero or a negative number addresses whole process groups. The
  // killed child still has to be reaped.
  return child > 0 && ::kill(static_cast<pid_t>(child), SIGKILL) == 0;
}

void child_close(ProcessHandle child) {
  // Reaps the child only if it has already ended; a running one is neither stopped nor waited for.
  if (child <= 0) return;
  int status;
  ::waitpid(static_cast<pid_t>(child), &status, WNOHANG);
}

// Returns only on failure. A child that exits normally ends this process with its code; one that
// could not start, or that a signal ended, gives -1.
int spawn_and_wait(const std::vector<std::string>& args) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The interrupt key reaches the child, which handles it by itself; this
  // process stays to pass on the child's exit code.
  struct sigaction ignore, old;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  // Done before the start, so that an interrupt arriving in between cannot end this process first.
  const bool installed = ::sigaction(SIGINT, &ignore, &old) == 0;
  const ProcessHandle child = start_child(args);
  if (child != kNoProcess) {
    int code = 0;
    if (child_wait(child, -1, code) == kChildEnded && code >= 0) std::exit(code);
  }
  // Restoring the signal action could change errno, which the caller needs from start_child.
  const int saved = errno;
  if (installed) ::sigaction(SIGINT, &old, nullptr);
  errno = saved;
  return -1;
}

// ---- input ----------------------------------------------------------------------------

int64_t fd_read(int fd, void* buffer, uint64_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (count == 0) return 0;
  // One call moves at most INT_MAX bytes and may move fewer, so a caller that needs all of them
  // has to loop. Zero for a nonzero count is end of file.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, INT_MAX));
  ssize_t got;
  do {
    got = ::read(fd, buffer, n);
  } while (got < 0 && errno == EINTR);
  return static_cast<int64_t>(got);
}

bool wait_readable(int fd, int timeout_ms) {
  // True means that the caller should go on and read. Bad descriptors and anything but pipes and
  // sockets answer so at once, and the read itself reports an error.
  if (fd < 0) return true;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      // Worked out anew on each round, so interruptions by signals do not lengthen the total wait.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) {
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;  // cannot tell: let the read decide
  }
}

// ---- pipes and files for children ------------------------------------------------------

bool make_pipe(int fds[2]) {
  // The flag is set as the pipe is made, leaving no moment in which a child started by another
  // thread could inherit it.
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

int open_null_device() {
  return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

int file_create_private(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

NativeFileHandle child_stdio_handle(int fd) {
  return fd;
}

int64_t fd_write(int fd, const void* data, uint64_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Like fd_read, one call may take only part of the data; the result says how much, and the
  // caller writes the rest.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, INT_MAX));
  ssize_t put;
  do {
    put = ::write(fd, data, n);
  } while (put < 0 && errno == EINTR);
  return static_cast<int64_t>(put);
}

std::string make_private_folder(const std::string& stem) {
  std::string name = stem + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and the returned name is
  // the folder it made. An empty string means failure.
  if (::mkdtemp(name.data()) == nullptr) return {};
  return name;
}

std::string make_private_file(const std::string& stem) {
  std::string name = stem + "XXXXXX";
  // The file is created here and left empty on disk; only its name goes back to the caller.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

// ---- the console -----------------------------------------------------------------------

namespace {

std::atomic<void (*)()> g_end_request{nullptr};

void on_end_signal(int) {
  // Runs inside the signal handler, so the registered function may use async-signal-safe calls
  // only.
  if (void (*handler)() = g_end_request.load(std::memory_order_relaxed)) handler();
}

}  // namespace

void on_end_request(void (*handler)()) {
  // Stored before the signal actions are installed, so that the first signal already finds it.
  g_end_request.store(handler, std::memory_order_relaxed);
  // No restart flag is set, so a blocked call returns EINTR when one of these signals arrives.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, a write to a pipe whose reader is gone fails with EPIPE instead of
  // ending the process.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

// ---- environment and identity --------------------------------------------------------

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void set_binary_stdio() {}

uint32_t process_id() {
  return static_cast<uint32_t>(::getpid());
}

const char* os_name() {
  return "Linux";
}

bool disable_power_throttling() {
  return true;
}

std::string venv_python(const std::string& install_root) {
  const std::string candidate = install_root + "/.venv/bin/python";
  // The bare name is left for find_program to look up in PATH.
  return file_exists(candidate) ? candidate : "python";
}

// ---- memory figures (signal-safe) --------------------------------------------------------

namespace {

// Reads a small file into `buffer` with raw calls; the bytes read (NUL-terminated), or 0.
size_t read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  // A /proc read may come in pieces, so it repeats until end of file or a full buffer. One byte is
  // kept for the terminator, and a longer file is cut.
  while (used + 1 < size) {
    const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[used] = 0;
  return used;
}

uint64_t parse_u64(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  // Stops at the first character that is no digit; text without a leading number gives 0.
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  return v;
}

// The number after "key:" on a line of a /proc text, or 0.
uint64_t field_after(const char* text, const char* key) {
  const size_t key_len = std::strlen(key);
  for (const char* line = text; *line != 0;) {
    // The key must begin the line and be followed by the colon, so a longer key with the same
    // beginning does not match.
    if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') return parse_u64(line + key_len + 1);
    const char* nl = std::strchr(line, '\n');
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return 0;
}

}  // namespace

// Each figure comes from its own file and keeps its initial value when that file cannot be read.
// The kB figures are shifted by 10 to give MiB: 2048 kB becomes 2.
ProcessMemory process_memory() {
  ProcessMemory m;
  char buffer[8192];
  if (read_small_file("/proc/meminfo", buffer, sizeof buffer) > 0)
    m.available_mib = field_after(buffer, "MemAvailable") >> 10;
  if (read_small_file("/proc/self/stat", buffer, sizeof buffer) > 0) {
    // Fields after the command name: state is the 3rd field, majflt the 12th.
    const char* p = std::strrchr(buffer, ')');
    // The command name can itself hold blanks and brackets, so the search goes from the end of the
    // text.
    if (p != nullptr) {
      int field = 2;
      for (++p; *p != 0 && field < 11; ++p)
        if (*p == ' ') ++field;
      if (field == 11) m.page_faults = parse_u64(p);
    }
  }
  if (read_small_file("/proc/self/statm", buffer, sizeof buffer) > 0) {
    const char* p = std::strchr(buffer, ' ');
    // The second number of statm is the resident size in pages: 25600 pages of 4096 bytes give 100
    // MiB.
    if (p != nullptr) m.resident_mib = (parse_u64(p) * static_cast<uint64_t>(::getpagesize())) >> 20;
  }
  if (read_small_file("/proc/self/status", buffer, sizeof buffer) > 0)
    m.swap_mib = field_after(buffer, "VmSwap") >> 10;
  return m;
}

DiskWaitThreads disk_wait_threads() {
  DiskWaitThreads result;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return result;
  while (const struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    char buffer[1024];
    // A thread can end between the listing and this read; it is then left out of the counts.
    if (read_small_file(path.c_str(), buffer, sizeof buffer) == 0) continue;
    const char* open = std::strchr(buffer, '(');
    const char* close = std::strrchr(buffer, ')');
    // The name lies between the first opening and the last closing bracket, because it may contain
    // brackets. The state letter comes one blank behind it, as in "12 (io) D".
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ') continue;
    ++result.threads;
    // D is uninterruptible sleep, the usual state of a thread waiting for the disk. Threads of the
    // same name share one count.
    if (close[2] == 'D') {
      ++result.waiting;
      ++result.by_name[std::string(open + 1, close)];
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace trevik::platform

#endif  // !_WIN32
