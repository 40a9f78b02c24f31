// The Windows form of DirectFile: issuing threads start overlapped reads of a handle bound to an
// I/O completion port, and wait() takes their completions from the port up to 64 at a time.
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/direct_file.h"
#include "platform/direct_queue.h"
#include "platform/file.h"
#include "platform/file_win32.h"

namespace trevik::platform {

namespace {

// Completion keys of the entries posted by the reader itself.
constexpr ULONG_PTR kWakeKey = 1;
// Posted entries carry a null OVERLAPPED pointer, which tells them from finished reads; the reads
// themselves carry key 0, given when open() binds the file to the port.
constexpr ULONG_PTR kQueuedKey = 2;  // a completion already in the completed queue

// The system's record of one read, followed by the request's tag.
struct DirectOverlapped {
  // Must stay the first member: the port hands back the OVERLAPPED address, and wait() and close()
  // cast it straight to DirectOverlapped.
  OVERLAPPED overlapped;
  uint64_t tag;
};

// The status a finished read leaves in its record: success or the end of the file.
bool ended_well(const OVERLAPPED& o) {
  // Internal holds the NTSTATUS of the finished read; any other value, such as a device error,
  // makes the completion's ok false.
  const auto status = static_cast<uint32_t>(o.Internal);
  return status == 0 || status == 0xC0000011u;  // STATUS_SUCCESS, STATUS_END_OF_FILE
}

}  // namespace

// The mutex guards the queues, the records, in_flight and stop. A request goes from pending to an
// issuing thread, then either to the system with a record, whose entry returns through the port,
// or straight to completed when a hook did the read or the system refused it.
struct DirectFile::State {
  DirectFileHooks hooks;

  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE port = nullptr;
  int hook_fd = -1;  // an ordinary descriptor of the file for the read hook
  std::atomic<bool> open{false};
  std::atomic<bool> unbuffered{false};
  std::atomic<uint64_t> size{0};

  std::mutex mutex;
  std::condition_variable issue_cv;
  // Idle records, borrowed from `records`, which owns them.
  std::deque<DirectOverlapped*> free_records;
  // Held by pointer so that a record keeps its address while the vector grows; the system writes
  // to it until its read ends.
  std::vector<std::unique_ptr<DirectOverlapped>> records;
  std::deque<DirectCompletion> completed;
  std::deque<DirectRequest> pending;
  // Reads given to ReadFile whose port entry has not been taken yet. Hook reads are not counted,
  // as they end inside issue().
  uint64_t in_flight = 0;
  bool stop = false;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> running{0};

  void issuing_thread();
  void issue(const DirectRequest& request);
  // A completion that did not go through the system: queued, and the port told.
  void queue_completion(const DirectCompletion& c);
};

void DirectFile::State::issuing_thread() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    issue_cv.wait(lock, [&] { return stop || !pending.empty(); });
    // Nothing is pending, so stop ended the wait. Requests still queued when stop is set pass
    // through issue() first.
    if (pending.empty()) return;
    const DirectRequest request = pending.front();
    pending.pop_front();
    // issue() takes the mutex itself, and other threads can take requests meanwhile.
    lock.unlock();
    issue(request);
    lock.lock();
  }
}

void DirectFile::State::queue_completion(const DirectCompletion& c) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Queued before the port entry is posted, so that a wait() woken by the entry finds the
    // completion here.
    completed.push_back(c);
  }
  ::PostQueuedCompletionStatus(port, 0, kQueuedKey, nullptr);
}

void DirectFile::State::issue(const DirectRequest& request) {
  if (hooks.read) {
    const int64_t got = hooks.read(hook_fd, request.buffer, request.bytes, request.offset);
    // The sign is tested before the cast: a result of -1 becomes 0 bytes with ok false, not
    // 4294967295 bytes.
    queue_completion(DirectCompletion{request.tag, got >= 0 ? static_cast<uint32_t>(got) : 0u, got >= 0});
    return;
  }
  DirectOverlapped* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!free_records.empty()) {
      record = free_records.front();
      free_records.pop_front();
    } else {
      records.push_back(std::make_unique<DirectOverlapped>());
      record = records.back().get();
    }
    // Counted before ReadFile, because another thread may take the completion from the port before
    // ReadFile even returns.
    ++in_flight;
  }
  // A reused record still holds the status of its last read. The 64-bit offset is split in two:
  // 0x123456000 gives Offset 0x23456000 and OffsetHigh 1.
  record->overlapped = OVERLAPPED{};
  record->overlapped.Offset = static_cast<DWORD>(request.offset);
  record->overlapped.OffsetHigh = static_cast<DWORD>(request.offset >> 32);
  record->tag = request.tag;
  // Immediate success also sends an entry to the port, so it is handled like ERROR_IO_PENDING: the
  // record stays in use until that entry is taken.
  if (::ReadFile(file, request.buffer, request.bytes, nullptr, &record->overlapped)) return;
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) return;
  // Refused at the start: no completion comes through the port for it.
  {
    std::lock_guard<std::mutex> lock(mutex);
    free_records.push_back(record);
    --in_flight;
  }
  // A read that starts at or past the end of the file may be refused here; it counts as ok with 0
  // bytes.
  queue_completion(DirectCompletion{request.tag, 0, error == ERROR_HANDLE_EOF});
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
  DWORD flags = FILE_FLAG_OVERLAPPED | FILE_FLAG_RANDOM_ACCESS;
  if (!buffered) flags |= FILE_FLAG_NO_BUFFERING;
  const HANDLE file =
      ::CreateFileW(wide_long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "DirectFile: cannot open " + path + " (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    ::CloseHandle(file);
    error = "DirectFile: cannot size " + path;
    return false;
  }
  const HANDLE port = ::CreateIoCompletionPort(file, nullptr, 0, 1);
  if (port == nullptr) {
    error = "DirectFile: CreateIoCompletionPort failed (error " + std::to_string(::GetLastError()) + ")";
    ::CloseHandle(file);
    return false;
  }
  s.file = file;
  s.port = port;
  // The read hook takes an integer descriptor rather than a HANDLE, so the file is opened a second
  // time, only when there is such a hook.
  if (s.hooks.read) s.hook_fd = file_open_read(path);
  s.unbuffered.store(!buffered);
  s.size.store(static_cast<uint64_t>(size.QuadPart));
  s.open.store(true);
  // Comes last, since the issuing threads use the file, the port and hook_fd without taking the
  // mutex.
  return start_issuing_threads(s, workers, [this] { close(); }, error);
}

bool DirectFile::submit(uint64_t offset, void* buffer, uint32_t bytes, uint64_t tag, std::string& error) {
  return queue_direct_request(*state_, is_open(), DirectRequest{offset, buffer, bytes, tag}, error);
}

int DirectFile::wait(DirectCompletion* out, int max, int timeout_ms) {
  if (max <= 0) return 0;
  State& s = *state_;
  if (s.hooks.fail_wait && s.hooks.fail_wait()) return 0;
  // One deadline covers every pass of the loop: with a timeout of 250 at tick 1000 it is 1250, so
  // a second pass at tick 1100 waits at most 150.
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      while (count < max && !s.completed.empty()) {
        out[count++] = s.completed.front();
        s.completed.pop_front();
      }
    }
    if (count > 0 || !is_open()) return count;
    DWORD wait_ms = INFINITE;
    if (timeout_ms >= 0) {
      const ULONGLONG now = ::GetTickCount64();
      wait_ms = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    OVERLAPPED_ENTRY entries[64];
    ULONG taken = 0;
    if (!::GetQueuedCompletionStatusEx(s.port, entries, 64, &taken, wait_ms, FALSE) || taken == 0) return 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (ULONG i = 0; i < taken; ++i) {
      const OVERLAPPED_ENTRY& e = entries[i];
      DirectCompletion c;
      if (e.lpOverlapped != nullptr) {
        auto* record = reinterpret_cast<DirectOverlapped*>(e.lpOverlapped);
        c = DirectCompletion{record->tag, e.dwNumberOfBytesTransferred, ended_well(record->overlapped)};
        s.free_records.push_back(record);
        if (s.in_flight > 0) --s.in_flight;
      } else if (e.lpCompletionKey == kWakeKey) {
        c = DirectCompletion{kDirectWakeTag, 0, true};
      } else {
        continue;  // its completion is in the completed queue already
      }
      // With max 4 and 10 finished reads taken, 4 go to the caller and 6 to `completed`, which the
      // next call empties before it looks at the port.
      if (count < max) {
        out[count++] = c;
      } else {
        s.completed.push_back(c);
      }
    }
    if (count > 0) return count;
    // Only entries of completions already queued: hand those out.
    while (count < max && !s.completed.empty()) {
      out[count++] = s.completed.front();
      s.completed.pop_front();
    }
    if (count > 0) return count;
  }
}

void DirectFile::wake() {
  State& s = *state_;
  if (s.port != nullptr && is_open()) ::PostQueuedCompletionStatus(s.port, 0, kWakeKey, nullptr);
}

// The order matters: the issuing threads are joined first so that they start no more reads, then
// reads in flight are cancelled and their entries drained, and only then are the handles closed
// and the queues cleared.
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
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = false;
  }
  s.open.store(false);
  if (s.file != INVALID_HANDLE_VALUE) {
    // Every read still in flight is cancelled or finishes; its entry comes back through the port.
    ::CancelIoEx(s.file, nullptr);
    while (s.port != nullptr) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.in_flight == 0) break;
      }
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      // Cancelling is only a request. The system may use a read's buffer and record until its
      // entry arrives, hence the wait without limit.
      const BOOL ok = ::GetQueuedCompletionStatus(s.port, &bytes, &key, &overlapped, INFINITE);
      // A failed or cancelled read makes the call return FALSE yet still yields its record, so the
      // pointer is tested before ok. A null pointer with success is a posted entry and is passed
      // over.
      if (overlapped != nullptr) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.free_records.push_back(reinterpret_cast<DirectOverlapped*>(overlapped));
        --s.in_flight;
      } else if (!ok) {
        break;
      }
    }
  }
  if (s.port != nullptr) ::CloseHandle(s.port);
  if (s.file != INVALID_HANDLE_VALUE) ::CloseHandle(s.file);
  file_close(s.hook_fd);
  s.hook_fd = -1;
  s.port = nullptr;
  s.file = INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.completed.clear();
  s.pending.clear();
  s.in_flight = 0;
  s.unbuffered.store(false);
  s.size.store(0);
}

uint64_t DirectFile::size() const { return state_->size.load(); }
bool DirectFile::is_open() const { return state_->open.load(); }
bool DirectFile::unbuffered() const { return is_open() && state_->unbuffered.load(); }
uint32_t DirectFile::issuing_threads() const { return state_->running.load(); }

}  // namespace trevik::platform

#endif  // _WIN32
