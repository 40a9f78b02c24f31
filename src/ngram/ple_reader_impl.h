// The inside of PleReader, shared by its RAM-mode, direct-read, worker and
// statistics files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ngram/ple_reader.h"
#include "platform/file.h"

namespace trevik::ngram {

inline constexpr uint64_t kPlePage = 4096;
inline constexpr uint32_t kPleDefaultRowSize = 90;
inline constexpr size_t kPleLatencyRing = 65536;
inline constexpr uint64_t kPleGolden = 0x9e3779b97f4a7c15ULL;
inline constexpr size_t kPleHandOverBatch = 1024;
inline constexpr int kPleCompletionBatch = 64;

// One row, or the part of a row, that lies in one page.
struct RowPiece {
  uint32_t id = 0;
  uint32_t offset = 0;  // in the page
  uint8_t* destination = nullptr;
  uint32_t length = 0;
};

// One page read.
struct ReadJob {
  uint64_t page = 0;    // file offset, a multiple of 4096
  uint32_t ticket = 0;  // 0 for a keep-alive read
  std::vector<RowPiece> pieces;
  double submit_time = 0;
  bool keep_alive = false;
};

struct TicketState {
  uint32_t pending = 0;
  std::vector<std::pair<uint32_t, uint8_t*>> straddling;  // rows that span two pages
};

// A set-associative cache of rows: 8 ways a set, replaced first in, first out.
class RowCache {
 public:
  static constexpr uint32_t kWays = 8;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  ~RowCache();
  void reset(uint64_t capacity_rows, uint32_t row_size);
  // No sets at all, row size back to its closed value.
  void clear();
  const uint8_t* find(uint32_t id) const;
  void insert(uint32_t id, const uint8_t* source);
  uint64_t capacity() const { return sets_ * kWays; }
  uint64_t rows_held() const { return rows_held_; }

 private:
  uint64_t set_of(uint32_t id) const;
  void release();
  uint64_t sets_ = 0;
  uint32_t row_size_ = kPleDefaultRowSize;
  std::vector<uint32_t> tags_;
  uint8_t* data_ = nullptr;
  std::vector<uint8_t> next_way_;
  uint64_t rows_held_ = 0;
};

// Progress lines of one staging or locking run ("trevik load" NAME DONE TOTAL).
class StagingProgress {
 public:
  StagingProgress(std::string name, uint64_t total, std::function<double()> clock);
  void add(uint64_t n);
  void finish();

 private:
  void print(uint64_t done);
  std::mutex mutex_;
  std::string name_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t last_printed_ = 0;
  bool finished_ = false;
  double last_time_ = 0;
  std::function<double()> clock_;
};

// Reads `bytes` of the file at `file_offset` into `destination` in 16 MiB
// chunks on up to 4 threads, bypassing the file cache for the aligned part
// when it can.
bool read_table_into_ram(const std::string& path, uint64_t file_offset, void* destination, uint64_t bytes,
                         StagingProgress& progress, bool& unbuffered_used, std::string& error);

struct PleReader::Impl {
  explicit Impl(PleReaderHooks h);

  double now() const { return hooks.clock ? hooks.clock() : platform::steady_microseconds(); }

  // ---- RAM mode (ple_reader.cpp)
  void stage_or_lock_ram(bool lock);
  uint32_t gather_ram(const uint32_t* ids, uint64_t count, uint8_t* destination);
  std::string error_text();
  void set_error_text(const std::string& text);

  // ---- direct mode (ple_direct.cpp)
  bool open_direct(const std::string& path, uint64_t offset, uint64_t rows, uint32_t max_inflight,
                   uint64_t cache_rows, std::string& error, uint32_t row_size);
  uint32_t gather_direct(const uint32_t* ids, uint64_t count, uint8_t* destination);
  void hand_over(uint32_t ticket, std::vector<ReadJob>& batch, bool first, uint32_t pages, uint64_t merged,
                 std::vector<std::pair<uint32_t, uint8_t*>>& straddling);
  uint32_t next_ticket();  // I/O mutex held

  // ---- the I/O worker (ple_worker.cpp)
  void io_worker();
  void submit(std::unique_lock<std::mutex>& lock);
  void cancel_queued();
  bool dispatch_completions(const platform::DirectCompletion* records, int count);
  bool complete(const platform::DirectCompletion& record);
  void ticket_lost_one(uint32_t ticket);
  void end_pass();

  // ---- statistics (ple_stats.cpp)
  void reset_counters();  // I/O mutex held
  void record_latency(float us);

  PleReaderHooks hooks;

  // Table geometry.
  uint64_t offset = 0;
  uint64_t rows = 0;
  uint32_t row_size = kPleDefaultRowSize;
  std::string path;

  // RAM mode, guarded by the staging mutex.
  std::mutex staging_mutex;
  bool ram_mode = false;
  bool locked = false;
  bool staged = false;
  uint8_t* rows_base = nullptr;
  void* anon = nullptr;
  void* anon_base = nullptr;
  uint64_t anon_reserved = 0;
  uint32_t pageable = 1;
  std::optional<platform::MappedFile> mapping;
  bool mapped = false;

  // Direct mode, guarded by the I/O mutex.
  mutable std::mutex io_mutex;
  std::condition_variable worker_cv;
  std::condition_variable completion_cv;
  std::atomic<uint64_t> epoch{0};
  platform::DirectFile file;
  uint32_t max_inflight = 0;
  uint8_t* buffers = nullptr;
  std::vector<ReadJob> slots;
  std::vector<uint32_t> free_stack;
  std::deque<ReadJob> queue;
  std::vector<platform::DirectCompletion> deferred;
  std::unordered_map<uint32_t, TicketState> tickets;
  uint32_t ticket_counter = 1;
  RowCache cache;
  double ka_interval = 0;
  double ka_window = 0;
  double last_request = 0;
  double last_submit = 0;
  double delay = 0;
  uint64_t random_state = 1;
  bool stop = false;
  std::thread worker;
  struct SubmitEntry {
    uint32_t buffer;
    bool submitted;
    double call_time;
  };
  std::vector<SubmitEntry> submit_list;
  std::string error;

  // Counters, guarded by the I/O mutex.
  PleStats counters;
  uint64_t ring_position = 0;
};

}  // namespace trevik::ngram
