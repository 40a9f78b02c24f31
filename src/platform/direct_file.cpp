#include "platform/direct_file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/direct_queue.h"
#include "platform/file.h"

namespace trevik::platform {

double steady_microseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1000.0;
}

bool direct_request_aligned(uint64_t offset, const void* buffer, uint32_t bytes) {
  return offset % kDirectAlignment == 0 && bytes % kDirectAlignment == 0 && bytes != 0 &&
         reinterpret_cast<uintptr_t>(buffer) % kDirectAlignment == 0;
}

}  // namespace trevik::platform

// The POSIX form: a queue of the reader's own stands for the completion port;
// direct_file_win32.cpp holds the Windows form on an I/O completion port.
#if !defined(_WIN32)

namespace trevik::platform {

namespace {

// One entry of the completion queue: a finished read or a wake-up.
struct PortEntry {
  DirectCompletion completion;
  bool read = false;
};

// The system read of one request: repeated until the block is complete, the
// file ends or the system reports an error.
int64_t system_read(int fd, void* buffer, uint32_t bytes, uint64_t offset) {
  uint64_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < bytes) {
    const ssize_t got = ::pread(fd, out + done, bytes - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

struct DirectFile::State {
  DirectFileHooks hooks;

  std::atomic<int> fd{-1};
  std::atomic<bool> unbuffered{false};
  std::atomic<uint64_t> size{0};

  std::mutex mutex;
  std::condition_variable issue_cv;  // idle issuing threads
  std::condition_variable port_cv;   // a thread in wait()
  bool port_open = false;            // the completion queue accepts entries
  std::deque<DirectRequest> pending;       // submitted, not yet taken by an issuing thread
  std::deque<PortEntry> port;              // finished reads and wake-ups, oldest first
  std::deque<DirectCompletion> completed;  // taken from the port but not yet handed out
  uint64_t in_flight = 0;                  // taken by an issuing thread, not yet taken from the port
  bool stop = false;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> running{0};

  void issuing_thread();
};

void DirectFile::State::issuing_thread() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    issue_cv.wait(lock, [&] { return stop || !pending.empty(); });
    if (pending.empty()) return;  // stop set and nothing left
    const DirectRequest request = pending.front();
    pending.pop_front();
    ++in_flight;
    // Once the reader closes, requests still queued are cancelled, not read.
    const bool cancelled = stop;
    lock.unlock();
    DirectCompletion done{request.tag, 0, false};
    if (!cancelled) {
      const int fd_now = fd.load(std::memory_order_relaxed);
      const int64_t got = hooks.read ? hooks.read(fd_now, request.buffer, request.bytes, request.offset)
                                     : system_read(fd_now, request.buffer, request.bytes, request.offset);
      if (got >= 0) {
        done.bytes = static_cast<uint32_t>(got);
        done.ok = true;
      }
    }
    lock.lock();
    port.push_back(PortEntry{done, true});
    port_cv.notify_one();
  }
}

DirectFile::DirectFile() : DirectFile(DirectFileHooks{}) {}

DirectFile::DirectFile(DirectFileHooks hooks) : state_(std::make_unique<State>()) {
  state_->hooks = std::move(hooks);
}

DirectFile::~DirectFile() { close(); }

bool DirectFile::open(const std::string& path, std::string& error, uint32_t workers, bool buffered) {
  close();
  State& s = *state_;
  if (workers > kDirectMaxWorkers) {
    error = "DirectFile: workers must be 0 (default) or 1..256";
    return false;
  }
  int flags = O_RDONLY | O_CLOEXEC;
  if (!buffered) flags |= O_DIRECT;
  int fd;
  do {
    fd = ::open(long_path(path).c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Folders open for reading here, but they are not files to read blocks from.
    ::close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    error = "DirectFile: cannot open " + path + " (error " + std::to_string(errno) + ")";
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    error = "DirectFile: cannot size " + path;
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  s.fd.store(fd);
  s.unbuffered.store(!buffered);
  s.size.store(static_cast<uint64_t>(st.st_size));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.port_open = true;
  }
  return start_issuing_threads(s, workers, [this] { close(); }, error);
}

bool DirectFile::submit(uint64_t offset, void* buffer, uint32_t bytes, uint64_t tag, std::string& error) {
  return queue_direct_request(*state_, is_open(), DirectRequest{offset, buffer, bytes, tag}, error);
}

int DirectFile::wait(DirectCompletion* out, int max, int timeout_ms) {
  if (max <= 0) return 0;
  State& s = *state_;
  if (s.hooks.fail_wait && s.hooks.fail_wait()) return 0;
  using Clock = std::chrono::steady_clock;
  const bool limited = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    int count = 0;
    while (count < max && !s.completed.empty()) {
      out[count++] = s.completed.front();
      s.completed.pop_front();
    }
    if (count > 0 || !s.port_open) return count;
    const auto ready = [&] { return !s.port.empty() || !s.port_open; };
    if (limited) {
      s.port_cv.wait_until(lock, deadline, ready);
    } else {
      s.port_cv.wait(lock, ready);
    }
    if (s.port.empty()) return 0;  // time out, or closed meanwhile
    // Take what the port holds (as one system call would take up to 64 entries).
    for (int taken = 0; taken < 64 && !s.port.empty(); ++taken) {
      const PortEntry entry = s.port.front();
      s.port.pop_front();
      if (entry.read && s.in_flight > 0) --s.in_flight;
      const DirectCompletion& c = entry.completion;
      if (count < max) {
        out[count++] = c;
      } else {
        s.completed.push_back(c);
      }
    }
    if (count > 0) return count;
  }
}

void DirectFile::wake() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.port_open) return;
  s.port.push_back(PortEntry{DirectCompletion{kDirectWakeTag, 0, true}, false});
  s.port_cv.notify_one();
}

void DirectFile::close() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  s.issue_cv.notify_all();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.running.store(0);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stop = false;
  // Every issuing thread has ended, so every read has come back: drop them.
  s.port.clear();
  s.completed.clear();
  s.pending.clear();
  s.in_flight = 0;
  s.port_open = false;
  s.port_cv.notify_all();
  const int fd = s.fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  s.unbuffered.store(false);
  s.size.store(0);
}

uint64_t DirectFile::size() const { return state_->size.load(); }
bool DirectFile::is_open() const { return state_->fd.load() >= 0; }
bool DirectFile::unbuffered() const { return is_open() && state_->unbuffered.load(); }
uint32_t DirectFile::issuing_threads() const { return state_->running.load(); }

}  // namespace trevik::platform

#endif  // !_WIN32
