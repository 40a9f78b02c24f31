// PleReader: the object, RAM mode (staging, locking, gathers from memory),
// closing and the accessors.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "ngram/ple_reader_impl.h"
#include "platform/host_memory.h"
#include "platform/cpu_topology.h"
#include "platform/log.h"

namespace trevik::ngram {

namespace {

// Serves table rows from memory. open_ram checks the geometry against the file and records it,
// stage_or_lock_ram fills an anonymous buffer through read_table_into_ram or falls back to mapping
// the file, and gather_ram copies rows from wherever rows_base points. Outside RAM mode, gather
// passes its batch to the direct path. Staging code holds staging_mutex and takes io_mutex inside
// it for the error text, so the two must not be nested the other way round. close puts the object
// back into its unopened state; open_ram and the destructor both go through it.
constexpr uint64_t kStagingChunk = uint64_t{16} << 20;
constexpr uint64_t kTouchReport = uint64_t{256} << 20;
// Also the block size of gather_ram, so one block there causes at most one prefetch call.
constexpr size_t kPrefetchGroup = 256;

// Ranges of the ids below `rows`, handed to the system 256 at a time.
void prefetch_rows(const uint8_t* base, uint64_t rows, uint32_t row_size, const uint32_t* ids, uint64_t count) {
  uint64_t addresses[kPrefetchGroup];
  uint64_t sizes[kPrefetchGroup];
  size_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (ids[i] >= rows) continue;
    // Widened before multiplying: id 100000000 with 90-byte rows lies 9000000000 bytes in, beyond
    // 32 bits.
    addresses[n] = reinterpret_cast<uint64_t>(base) + uint64_t{row_size} * ids[i];
    sizes[n] = row_size;
    if (++n == kPrefetchGroup) {
      platform::prefetch_ranges(addresses, sizes, n);
      n = 0;
    }
  }
  // Hands over the incomplete last group: 600 valid ids go out as 256, 256 and 88.
  if (n > 0) platform::prefetch_ranges(addresses, sizes, n);
}

}  // namespace

void prefetch_table_rows(const void* base, uint64_t rows, uint32_t row_size, const uint32_t* ids, uint64_t count) {
  if (base == nullptr || ids == nullptr || row_size == 0 || count == 0) return;
  prefetch_rows(static_cast<const uint8_t*>(base), rows, row_size, ids, count);
}

// ---- StagingProgress ---------------------------------------------------------

StagingProgress::StagingProgress(std::string name, uint64_t total, std::function<double()> clock)
    : name_(std::move(name)), total_(total), clock_(std::move(clock)) {
  std::lock_guard<std::mutex> lock(mutex_);
  print(0);
}

// The caller holds mutex_. Amount and time are both recorded, since add() measures its next line
// from them.
void StagingProgress::print(uint64_t done) {
  platform::log_info("trevik load", "%s %llu %llu", name_.c_str(), static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total_));
  last_printed_ = done;
  last_time_ = clock_();
}

void StagingProgress::add(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Staging threads call this concurrently; the clamp keeps the shown amount from passing the
  // total.
  done_ = std::min(done_ + n, total_);
  if (finished_ || done_ == last_printed_) return;
  // A line is due after 1% of the total or, with a clock in microseconds, after a quarter second.
  // For 10 GiB in 16 MiB chunks, 1% is 102.4 MiB, so the seventh chunk (112 MiB) triggers it.
  const bool percent = total_ != 0 && (done_ - last_printed_) * 100 >= total_;
  if (percent || clock_() - last_time_ >= 250000.0) print(done_);
}

// Prints the total whatever was added before; later calls of add() or finish() print nothing.
void StagingProgress::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  done_ = total_;
  print(total_);
}

// ---- reading the table into RAM ---------------------------------------------------

bool read_table_into_ram(const std::string& path, uint64_t file_offset, void* destination, uint64_t bytes,
                         StagingProgress& progress, bool& unbuffered_used, std::string& error) {
  unbuffered_used = false;
  if (bytes == 0) return true;
  const int buffered_fd = platform::file_open_read(path);
  if (buffered_fd < 0) {
    error = "PleReader: cannot open " + path + " for RAM staging";
    return false;
  }
  auto* dest = static_cast<uint8_t*>(destination);
  uint64_t aligned = bytes;
  uint64_t tail = 0;
  int direct_fd = -1;
  // Unbuffered reads need memory address, file offset and length aligned. If either start is off a
  // page boundary, everything is read buffered, with no separate tail.
  if (reinterpret_cast<uintptr_t>(dest) % kPlePage == 0 && file_offset % kPlePage == 0) {
    // 10000 bytes split into 8192 aligned bytes and a tail of 1808.
    aligned = bytes / kPlePage * kPlePage;
    tail = bytes - aligned;
    if (aligned >= kPlePage) {
      direct_fd = platform::file_open_direct(path);
      // A file system that refuses to bypass its cache hands out a buffered
      // descriptor instead; that one is no unbuffered descriptor.
      if (direct_fd >= 0 && !platform::file_is_unbuffered(direct_fd)) {
        platform::file_close(direct_fd);
        direct_fd = -1;
      }
    }
  }
  // Rounded up, so 40 MiB makes three chunks of 16, 16 and 8 MiB. It is zero when the table is
  // shorter than a page and wholly in the tail.
  const uint64_t chunks = (aligned + kStagingChunk - 1) / kStagingChunk;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> use_unbuffered{direct_fd >= 0};
  std::atomic<bool> any_unbuffered{false};
  const auto loop = [&] {
    while (!failed.load()) {
      // The atomic counter gives each chunk to one thread, so the threads write disjoint parts of
      // the destination without a lock.
      const uint64_t k = next.fetch_add(1);
      if (k >= chunks) return;
      const uint64_t length = std::min(aligned - k * kStagingChunk, kStagingChunk);
      const uint64_t at = file_offset + k * kStagingChunk;
      uint8_t* to = dest + k * kStagingChunk;
      bool done = false;
      if (use_unbuffered.load()) {
        if (platform::file_read_exact_at(direct_fd, to, length, at)) {
          any_unbuffered = true;
          done = true;
        } else {
          // One failed unbuffered read turns the mode off for all threads. This chunk is then read
          // again through the buffered descriptor, and only a failure there fails the staging.
          use_unbuffered = false;
        }
      }
      if (!done && !platform::file_read_exact_at(buffered_fd, to, length, at)) {
        failed = true;
        return;
      }
      progress.add(length);
    }
  };
  if (chunks != 0) {
    const unsigned hw = platform::usable_processor_count();
    // The calling thread counts as one of these, so helpers start at 1 and a processor count of
    // zero still leaves one reader.
    const uint64_t threads = std::min<uint64_t>({4, chunks, hw});
    std::vector<std::thread> extra;
    try {
      for (uint64_t t = 1; t < threads; ++t) extra.emplace_back(loop);
    } catch (const std::system_error&) {
      // Fewer helpers; the calling thread reads what they would have.
    }
    loop();
    // Helpers use this function's locals by reference, so they must end before the results are
    // read and the descriptors closed.
    for (auto& t : extra) t.join();
  }
  bool ok = !failed.load();
  if (ok && tail != 0) {
    // The tail is no whole page long, so it goes through the buffered descriptor.
    ok = platform::file_read_exact_at(buffered_fd, dest + aligned, tail, file_offset + aligned);
    if (ok) progress.add(tail);
  }
  platform::file_close(buffered_fd);
  platform::file_close(direct_fd);
  // True as soon as one chunk was read unbuffered, even if later ones were not.
  unbuffered_used = any_unbuffered.load();
  if (!ok) {
    error = "PleReader: reading table into RAM failed (" + path + ")";
    return false;
  }
  return true;
}

// ---- the object ---------------------------------------------------------------------

PleReader::Impl::Impl(PleReaderHooks h) : hooks(std::move(h)), file(hooks.file) {
  // Ticket 0 marks keep-alive reads, so counting must not start there.
  ticket_counter = hooks.first_ticket == 0 ? 1 : hooks.first_ticket;
}

PleReader::PleReader() : PleReader(PleReaderHooks{}) {}
PleReader::PleReader(PleReaderHooks hooks) : impl_(std::make_unique<Impl>(std::move(hooks))) {}

// The worker thread must be joined before its std::thread member is destroyed, or the program
// would terminate.
PleReader::~PleReader() { close(); }

std::string PleReader::Impl::error_text() {
  // Returns a copy made under the lock. Callers may hold staging_mutex but not io_mutex, which is
  // not recursive.
  std::lock_guard<std::mutex> lock(io_mutex);
  return error;
}

void PleReader::Impl::set_error_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(io_mutex);
  error = text;
}

bool PleReader::open_ram(const std::string& path, uint64_t offset, uint64_t rows, std::string& error,
                         uint32_t row_size, bool lock) {
  // Closing comes first, so a failed open also leaves the previous table closed.
  close();
  Impl& m = *impl_;
  if (row_size < 1 || row_size > 4096) {
    error = "PleReader: row_bytes must be 1..4096";
    return false;
  }
  // Keeps rows * row_size from wrapping; with 4096-byte rows the limit is 2^52 - 1 rows.
  if (rows > UINT64_MAX / row_size) {
    error = "PleReader: the table extends past the end of " + path;
    return false;
  }
  uint64_t size = 0;
  if (!platform::file_size(path, size)) {
    error = "PleReader: cannot stat " + path;
    return false;
  }
  // Subtracting avoids an overflow in offset + length. In a 1000-byte file at offset 100, ten
  // 90-byte rows just fit and eleven are refused.
  if (size < offset || size - offset < rows * row_size) {
    error = "PleReader: the table extends past the end of " + path;
    return false;
  }
  // Opened only as a test, so an unreadable file is reported here and not at the first gather.
  const int fd = platform::file_open_read(path);
  if (fd < 0) {
    error = "PleReader: cannot open " + path;
    return false;
  }
  platform::file_close(fd);
  {
    std::lock_guard<std::mutex> staging(m.staging_mutex);
    m.path = path;
    m.offset = offset;
    m.rows = rows;
    m.row_size = row_size;
    m.rows_base = nullptr;
    m.ram_mode = true;
    m.locked = false;
    // An empty table counts as staged at once; there is nothing to load.
    m.staged = rows * row_size == 0;
  }
  {
    std::lock_guard<std::mutex> io(m.io_mutex);
    // An old error text would keep stage_or_lock_ram from staging the new table.
    m.error.clear();
    m.reset_counters();
  }
  if (!lock) return true;
  m.stage_or_lock_ram(true);
  // Staging reports failure only through the error text. An incomplete lock is just a warning, so
  // the open succeeds and locked() stays false.
  const std::string text = m.error_text();
  if (text.empty()) return true;
  error = text;
  close();
  return false;
}

void PleReader::Impl::stage_or_lock_ram(bool lock) {
  std::lock_guard<std::mutex> staging(staging_mutex);
  if (!ram_mode) return;
  const uint64_t bytes = uint64_t{row_size} * rows;
  if (bytes == 0) {
    staged = true;
    return;
  }
  if (!staged) {
    if (!error_text().empty()) return;  // a failed staging is not tried again
    int page_kind = 1;
    std::string report;
    void* base = nullptr;
    uint64_t reserved = 0;
    void* address = hooks.allocate ? hooks.allocate(bytes, page_kind, report, base, reserved)
                                   : platform::arena_alloc(bytes, page_kind, report, "", 0, base, reserved);
    if (address != nullptr) {
      StagingProgress progress("ngram", bytes, [this] { return now(); });
      bool unbuffered_used = false;
      std::string read_error;
      const bool ok = read_table_into_ram(path, offset, address, bytes, progress, unbuffered_used, read_error);
      progress.finish();
      if (!ok) {
        // Freed by the reservation's base, which need not equal the address used for the rows.
        platform::virtual_free(base);
        platform::log_error("trevik", "%s", read_error.c_str());
        set_error_text(read_error);
        return;
      }
      // The fields are set only after the whole table has been read, so a failed read leaves no
      // partly filled table behind.
      anon = address;
      anon_base = base;
      anon_reserved = reserved;
      pageable = static_cast<uint32_t>(page_kind);
      rows_base = static_cast<uint8_t*>(address);
      staged = true;
      platform::log_info("trevik", "PLE table %.2f GiB staged in anonymous RAM (%s, %s)",
                         static_cast<double>(bytes) / 1073741824.0, report.c_str(),
                         unbuffered_used ? "unbuffered" : "buffered");
    } else {
      platform::log_warning("trevik", "PLE table anonymous allocation failed (%s): falling back to file mapping",
                            report.c_str());
      std::string map_error;
      auto view = platform::map_file_range(path, &map_error, platform::FileRange{0, 0});
      if (!view) {
        platform::log_error("trevik", "%s", map_error.c_str());
        set_error_text(map_error);
        return;
      }
      // Checked again on the mapping itself, because the file may have changed size since open_ram
      // looked.
      if (view->file_size < offset || view->file_size - offset < bytes) {
        const std::string text = "PleReader: the table extends past the end of " + path;
        platform::log_error("trevik", "%s", text.c_str());
        set_error_text(text);
        return;  // the new view goes with `view`
      }
      mapping.reset();
      mapping = std::move(view);
      mapped = true;
      rows_base = const_cast<uint8_t*>(mapping->data) + offset;
      staged = true;
    }
  }
  // Also reached when an earlier gather staged the table and lock_ram is called later.
  if (!lock || locked) return;
  // Page kind 0 counts as locked without a lock call.
  if (anon != nullptr && pageable == 0) {
    locked = true;
  } else if (anon != nullptr) {
    const platform::LockResult r = platform::lock_in_ram(anon, anon_reserved != 0 ? anon_reserved : bytes);
    const uint64_t want = anon_reserved != 0 ? anon_reserved : bytes;
    locked = r.ok && r.locked >= want;
    if (!locked) {
      platform::log_warning("trevik", "PLE table lock incomplete (%s): anonymous pages remain resident but unlocked",
                            r.message.c_str());
    }
  } else if (mapped && rows_base != nullptr) {
    const uint64_t page = platform::page_size() != 0 ? platform::page_size() : 4096;
    // Locking works on whole pages. With 4096-byte pages and rows at address 10000, start is 8192
    // and the length grows by 1808.
    const uint64_t start = reinterpret_cast<uint64_t>(rows_base) / page * page;
    const uint64_t end = reinterpret_cast<uint64_t>(rows_base) + bytes;
    const uint64_t length = end - start;
    StagingProgress progress("ngram", length, [this] { return now(); });
    uint64_t reported = 0;
    const platform::LockResult r =
        platform::lock_in_ram(reinterpret_cast<void*>(start), length, [&](uint64_t so_far) {
          // The callback receives a running total, while add() expects increments.
          if (so_far > reported) progress.add(so_far - reported);
          reported = std::max(reported, so_far);
        });
    if (r.ok && r.locked >= length) {
      locked = true;
    } else {
      locked = false;
      platform::log_warning("trevik", "PLE table lock incomplete (%s): touching its pages instead", r.message.c_str());
      // Volatile accesses keep the compiler from removing reads whose result is unused; each read
      // brings a page into memory without pinning it. The loop resumes where the lock's reports
      // ended.
      volatile uint64_t sum = 0;
      uint64_t last = reported;
      for (uint64_t at = start + reported; at < end; at += page) {
        sum = sum + *reinterpret_cast<const volatile uint8_t*>(at);
        const uint64_t distance = at - start;
        if (distance % kTouchReport == 0 && distance > last) {
          progress.add(distance - last);
          last = distance;
        }
      }
      (void)sum;
    }
    progress.finish();
  }
}

void PleReader::lock_ram() {
  if (!impl_->ram_mode) return;
  impl_->stage_or_lock_ram(true);
}

uint32_t PleReader::gather(const uint32_t* ids, uint64_t count, void* destination) {
  auto* dest = static_cast<uint8_t*>(destination);
  if (impl_->ram_mode) return impl_->gather_ram(ids, count, dest);
  return impl_->gather_direct(ids, count, dest);
}

uint32_t PleReader::Impl::gather_ram(const uint32_t* ids, uint64_t count, uint8_t* destination) {
  if (!staged) stage_or_lock_ram(false);
  // After a failed staging the destination stays untouched, but a ticket is still issued and the
  // error text is kept for wait(). An empty table passes this test and yields zeros for each id.
  if (!(rows != 0 && rows_base == nullptr)) {
    // Evaluated after staging, which decides both flags. Only a mapped, unlocked table gains from
    // asking for its pages ahead of the copy.
    const bool prefetch = mapped && !locked;
    for (uint64_t first = 0; first < count; first += kPrefetchGroup) {
      const uint64_t n = std::min<uint64_t>(kPrefetchGroup, count - first);
      if (prefetch && rows_base != nullptr && ids != nullptr && row_size != 0) {
        prefetch_rows(rows_base, rows, row_size, ids + first, n);
      }
      for (uint64_t i = first; i < first + n; ++i) {
        uint8_t* d = destination + uint64_t{row_size} * i;
        if (ids[i] < rows) {
          std::memcpy(d, rows_base + uint64_t{row_size} * ids[i], row_size);
        } else {
          std::memset(d, 0, row_size);
        }
      }
    }
  }
  // Taken only after copying, so long copies do not hold the I/O mutex. The ticket has nothing
  // pending, as its rows are already in place.
  std::lock_guard<std::mutex> lock(io_mutex);
  const uint32_t ticket = next_ticket();
  counters.rows += count;
  tickets[ticket] = TicketState{};
  return ticket;
}

void PleReader::close() {
  Impl& m = *impl_;
  if (m.worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m.io_mutex);
      // Set under the mutex so that a worker about to wait on the condition variable cannot miss
      // it. The lock is released before the join, because the worker needs it to finish.
      m.stop = true;
      m.queue.clear();
    }
    m.worker_cv.notify_all();
    m.file.wake();
    m.worker.join();
  }
  if (m.file.is_open()) {
    platform::DirectCompletion done[kPleCompletionBatch];
    // Reads still in flight write into the buffers, so their slots are collected before anything
    // is freed. With 32 slots and 29 free, three completions are awaited; wake records carry no
    // slot, and a failing wait ends the loop.
    while (m.free_stack.size() < m.max_inflight) {
      const int n = m.file.wait(done, kPleCompletionBatch, -1);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (done[i].tag != platform::kDirectWakeTag) m.free_stack.push_back(static_cast<uint32_t>(done[i].tag));
      }
    }
  }
  m.file.close();
  {
    std::lock_guard<std::mutex> staging(m.staging_mutex);
    m.staged = false;
    if (m.anon != nullptr) platform::virtual_free(m.anon_base);
    m.anon = nullptr;
    m.anon_base = nullptr;
    m.anon_reserved = 0;
    // A leftover 0 would make the next anonymous table count as locked.
    m.pageable = 1;
    m.path.clear();
    m.mapping.reset();
    m.mapped = false;
    m.rows_base = nullptr;
    m.ram_mode = false;
    m.locked = false;
  }
  std::lock_guard<std::mutex> lock(m.io_mutex);
  m.rows = 0;
  platform::virtual_free(m.buffers);
  m.buffers = nullptr;
  m.queue.clear();
  // Outstanding tickets become unknown. ticket_counter is not reset, so numbering continues with
  // the next table.
  m.tickets.clear();
  m.deferred.clear();
  m.slots.clear();
  m.free_stack.clear();
  m.max_inflight = 0;
  m.cache.clear();
  m.stop = false;
  m.ka_interval = 0;
  m.last_request = 0;
  m.last_submit = 0;
}

// True in RAM mode even before the first gather has staged anything.
bool PleReader::is_open() const { return impl_->ram_mode || impl_->file.is_open(); }
// False for a mapped table and for an empty one, since neither has an anonymous copy.
bool PleReader::in_ram() const { return impl_->ram_mode && impl_->staged && impl_->anon != nullptr; }
bool PleReader::locked() const { return impl_->locked; }
uint64_t PleReader::ram_bytes() const {
  return impl_->ram_mode ? uint64_t{impl_->row_size} * impl_->rows : 0;
}
const void* PleReader::rows_in_ram() const {
  // Points into the anonymous copy or the mapping, and is valid only until close().
  return impl_->ram_mode && impl_->staged ? impl_->rows_base : nullptr;
}

}  // namespace trevik::ngram
