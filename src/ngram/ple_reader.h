// PleReader: rows of one table of fixed-size rows that lies at a byte offset
// inside a model file (the per-layer token embeddings, the hashed n-gram
// tables).
//
// A caller hands over a batch of 32-bit row ids and a destination buffer; the
// reader copies the row of the i-th id to the i-th row of the buffer (zeros for
// ids at or past the end of the table) and returns a ticket; wait() on the
// ticket returns once every row has landed.
//
// Two modes, chosen by the open call:
//   - RAM: the whole table is copied into anonymous memory (or, when that
//     cannot be had, the file is mapped), optionally locked, and rows are
//     copied from memory on the caller's thread.
//   - direct: rows are read on demand as whole 4096-byte pages through a
//     DirectFile, behind a set-associative row cache, by one I/O worker
//     thread. The worker can keep the drive awake with reads of random pages
//     while the table is idle, and can hold completions back by a fixed delay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/direct_file.h"

namespace trevik::ngram {

// A snapshot of what the gathers cost.
struct PleStats {
  uint64_t rows = 0;              // row ids asked for
  uint64_t cache_hits = 0;        // rows copied from the row cache
  uint64_t merged = 0;            // row pieces that shared a page read within one gather
  uint64_t ssd_reads = 0;         // table page reads submitted (keep-alive reads excluded)
  uint64_t ssd_bytes = 0;         // bytes of table reads that completed ok
  double blocked_us = 0;          // time in successful wait() calls
  double submit_us = 0;           // time inside DirectFile::submit for table reads
  double read_us = 0;             // summed read times of table reads that completed ok
  uint64_t delayed = 0;           // completions held back by the artificial delay
  uint64_t keepalive_reads = 0;   // keep-alive reads that completed ok
  double keepalive_max_us = 0;    // slowest keep-alive read
  std::vector<float> latencies_us;  // the most recent 65536 table read times

  // The value at (n - 1) x q + 0.5 (truncated) of the sorted read times; 0 without any.
  double quantile(double q) const;
};

// Replaceable pieces of a reader, so that tests can drive its clock, make the
// file misbehave, refuse anonymous memory and start the ticket counter anywhere.
struct PleReaderHooks {
  // The steady clock in microseconds; platform::steady_microseconds when empty.
  std::function<double()> clock;
  // Passed to the reader's DirectFile.
  platform::DirectFileHooks file;
  // Stands in for the anonymous allocation of the RAM copy (same contract as
  // platform::arena_alloc without a shared file).
  std::function<void*(uint64_t bytes, int& pageable, std::string& report, void*& reservation_base,
                      uint64_t& reservation_bytes)>
      allocate;
  uint32_t first_ticket = 1;
};

// Asks the system to bring the rows of the listed ids into memory (ids at or
// past `rows` are skipped), 256 ranges at a time. For callers that read rows
// themselves from a mapped, unlocked table.
void prefetch_table_rows(const void* base, uint64_t rows, uint32_t row_size, const uint32_t* ids, uint64_t count);

class PleReader {
 public:
  PleReader();
  explicit PleReader(PleReaderHooks hooks);
  ~PleReader();
  PleReader(const PleReader&) = delete;
  PleReader& operator=(const PleReader&) = delete;

  // RAM mode. With `lock` false the table is staged at the first gather or
  // lock_ram(); with `lock` true it is staged and locked before this returns.
  bool open_ram(const std::string& path, uint64_t offset, uint64_t rows, std::string& error, uint32_t row_size,
                bool lock);
  // Direct mode: at most `max_inflight` (1..1024) page reads at once, a row
  // cache of `cache_rows` rows (rounded down to whole sets of 8; fewer than 8
  // means none).
  bool open_direct(const std::string& path, uint64_t offset, uint64_t rows, uint32_t max_inflight,
                   uint64_t cache_rows, std::string& error, uint32_t row_size);

  // Stages the table if needed and locks it in RAM (RAM mode only). The
  // outcome shows in locked(), in_ram() and the next wait().
  void lock_ram();

  // Copies the rows of `ids` to `destination` (count x row size bytes, valid
  // until wait() returns for the ticket). Never returns ticket 0.
  uint32_t gather(const uint32_t* ids, uint64_t count, void* destination);
  // True once every row of the ticket is in place; removes the ticket (unless
  // it is unknown). False with the reader's error text after a failure.
  bool wait(uint32_t ticket, std::string& error);
  // True when the ticket is unknown, has nothing pending, or the reader failed.
  bool ticket_done(uint32_t ticket);

  // Keep-alive: while the table is idle, read one random page `after_ms`
  // after the last read, for as long as the last request lies no more than
  // `until_s` back. 0 for either turns it off.
  void keep_awake(double after_ms, double until_s);
  // The table is in use now (restarts the keep-alive window).
  void note_read();
  // Holds every completion back until its read is `delay_us` old.
  void set_delay_us(double delay_us);

  PleStats stats() const;
  void reset_stats();
  uint64_t cache_capacity() const;
  uint64_t cache_rows() const;

  void close();

  bool is_open() const;
  bool in_ram() const;
  bool locked() const;
  uint64_t ram_bytes() const;
  const void* rows_in_ram() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevik::ngram
