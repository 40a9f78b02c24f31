// DirectFile: many independent, page-aligned block reads of one large file with
// deep queues.
//
// A caller submits reads, each with a 64-bit tag of its own choosing, and later
// collects completion records by tag with wait(). Submitted requests wait in a
// queue until one of the reader's issuing threads takes it and reads the block;
// the finished read is posted to a completion queue that whichever thread calls
// wait() drains. Requests must be 4096-aligned (offset, length and buffer),
// whether or not the file cache is in use.
//
// Beside it: steady_microseconds, the steady clock the direct readers time
// themselves with. (ram_commit, the page-aligned read-buffer allocation, is in
// host_memory.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace trevik::platform {

// Requests are multiples of this in offset, length and buffer address.
inline constexpr uint64_t kDirectAlignment = 4096;
// The tag of the completion that wake() produces.
inline constexpr uint64_t kDirectWakeTag = ~uint64_t{0};
// Issuing threads when open() is asked for 0, and the most it accepts.
inline constexpr uint32_t kDirectDefaultWorkers = 16;
inline constexpr uint32_t kDirectMaxWorkers = 256;

// One finished read as wait() hands it out.
struct DirectCompletion {
  uint64_t tag = 0;    // the request's tag; kDirectWakeTag for a wake-up
  uint32_t bytes = 0;  // bytes transferred
  bool ok = false;     // ended with success or at the end of the file (then with the bytes it got)
};

// Replaceable steps of a DirectFile, so that tests can make reads short, slow
// or failing and refuse requests. Empty members mean the ordinary behaviour.
struct DirectFileHooks {
  // Carries out one whole read in place of the system reads: the bytes read
  // (fewer than asked only at the end of the file) or -1 when the read failed.
  std::function<int64_t(int fd, void* buffer, uint32_t bytes, uint64_t offset)> read;
  // Asked by submit() after its own checks; false refuses the request, with
  // the message left in `error`.
  std::function<bool(uint64_t offset, uint32_t bytes, uint64_t tag, std::string& error)> submit;
  // Asked at the start of every wait(); true makes that call fail (return 0)
  // as a failed wait on the completions would.
  std::function<bool()> fail_wait;
};

class DirectFile {
 public:
  DirectFile();
  explicit DirectFile(DirectFileHooks hooks);
  ~DirectFile();
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;

  // Closes any earlier file, opens `path` for reading and starts `workers`
  // issuing threads (0 means 16; at most 256). `buffered` false bypasses the
  // system file cache. On failure `error` gets the message and the reader
  // stays closed.
  bool open(const std::string& path, std::string& error, uint32_t workers = 0, bool buffered = true);

  // Queues one read of `bytes` at `offset` into `buffer` and wakes one issuing
  // thread. False with a message when the reader is not open or the request is
  // not aligned. Never blocks on I/O.
  bool submit(uint64_t offset, void* buffer, uint32_t bytes, uint64_t tag, std::string& error);

  // Fills up to `max` completions into `out` and returns how many. A negative
  // timeout waits without limit. 0 when `max` is 0 or less, when the time runs
  // out, or at once when nothing is completed and the reader is closed (also
  // when it is closed while this call waits). Completions beyond `max` are
  // kept for the next call. Meant for one waiting thread at a time.
  int wait(DirectCompletion* out, int max, int timeout_ms);

  // Makes a blocked (or the next) wait() return a completion with the tag
  // kDirectWakeTag; nothing while closed.
  void wake();

  // Stops and joins the issuing threads: reads under way finish, queued ones
  // are cancelled. Then drops every completion not yet handed out and closes
  // the file. No buffer is written after close() returns. Must not be called
  // from an issuing thread.
  void close();

  uint64_t size() const;     // the file size read at open (0 while closed)
  bool is_open() const;      // a file is open
  bool unbuffered() const;   // open and without the system file cache
  uint32_t issuing_threads() const;  // threads running now

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Offset, buffer and length multiples of kDirectAlignment, and a length above 0.
bool direct_request_aligned(uint64_t offset, const void* buffer, uint32_t bytes);

// The monotonic clock in microseconds (the nanosecond steady clock / 1000).
double steady_microseconds();

}  // namespace trevik::platform
