// The I/O worker of a PleReader in direct mode: submits page reads, takes their
// completions, copies rows out, keeps the drive awake and applies the
// artificial delay.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "ngram/ple_reader_impl.h"

namespace trevik::ngram {

// Callers hold io_mutex. A waiter that compares epoch with an earlier value can tell that a pass
// has ended even if it missed the wake-up.
void PleReader::Impl::end_pass() {
  epoch.fetch_add(1);
  completion_cv.notify_all();
}

// Settles one page read of a ticket, after success as well as loss, since complete() ends here
// too. An unknown ticket is ignored and pending stops at zero, so it cannot wrap.
void PleReader::Impl::ticket_lost_one(uint32_t ticket) {
  auto it = tickets.find(ticket);
  if (it != tickets.end() && it->second.pending > 0) --it->second.pending;
}

// Holds io_mutex except while submit() hands reads to the file and while the worker waits for
// completions. The first error stops new submissions; reads in flight are still drained before the
// worker parks until stop.
void PleReader::Impl::io_worker() {
  std::unique_lock<std::mutex> lock(io_mutex);
  platform::DirectCompletion records[kPleCompletionBatch];
  for (;;) {
    // Idle: wait for work, issuing keep-alive reads when they are due.
    while (!stop) {
      if (!queue.empty() || free_stack.size() < max_inflight || !deferred.empty()) break;
      const double t = now();
      // Sleeps without a deadline when keep-alive is off, an error is set, no request has been
      // noted, or the last one is older than ka_window. Times are in microseconds.
      if (ka_interval <= 0 || !error.empty() || last_request <= 0 || t - last_request > ka_window ||
          ka_interval + last_submit < 0) {
        worker_cv.wait(lock);
        continue;
      }
      const double due = last_submit + ka_interval;
      if (t >= due) {
        // A xorshift step; random_state must not be zero, because zero maps to itself.
        random_state ^= random_state << 13;
        random_state ^= random_state >> 7;
        random_state ^= random_state << 17;
        const uint64_t first_page = offset / kPlePage;
        // Rounded down and exclusive: a table reaching from page 1.5 to page 4.2 gives 1 and 4, so
        // pages 1 to 3 are drawn. An empty range falls back to first_page, which also avoids a
        // modulo by zero.
        const uint64_t end_page = (offset + uint64_t{row_size} * rows) / kPlePage;
        const uint64_t page = end_page > first_page ? first_page + random_state % (end_page - first_page) : first_page;
        ReadJob job;
        job.page = page * kPlePage;
        job.keep_alive = true;
        queue.push_back(std::move(job));
        continue;
      }
      worker_cv.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(std::max(due - t, 1000.0))));
    }
    const bool all_free = free_stack.size() == max_inflight;
    // The drive may still write into buffers in flight, so stopping waits for them and for
    // deferred records. Jobs still queued do not hold up the exit.
    if (stop && all_free && deferred.empty()) return;

    if (error.empty()) submit(lock);

    if (!deferred.empty()) {
      const double t = now();
      for (size_t i = 0; i < deferred.size();) {
        // Copied because erase() below would invalidate a reference. After the erase i stays put,
        // as the next record slides into its place.
        const platform::DirectCompletion record = deferred[i];
        const bool due = record.tag >= slots.size() || t - slots[record.tag].submit_time >= delay;
        if (!due) {
          ++i;
          continue;
        }
        deferred.erase(deferred.begin() + static_cast<ptrdiff_t>(i));
        if (!complete(record)) {
          if (error.empty()) error = "PleReader: read failed";
          break;
        }
      }
      end_pass();
    }

    if (!error.empty()) {
      end_pass();
      if (free_stack.size() == max_inflight && deferred.empty()) {
        worker_cv.wait(lock, [&] { return stop; });
        return;
      }
    }

    // How long to wait for completions.
    const bool in_flight = free_stack.size() < max_inflight;
    int timeout_ms = -1;
    double extra_sleep = 0;
    if (deferred.empty()) {
      if (!in_flight) {
        end_pass();
        continue;
      }
    } else {
      const double t = now();
      double remaining = delay;
      for (const auto& record : deferred) {
        if (record.tag < slots.size()) remaining = std::min(remaining, delay - (t - slots[record.tag].submit_time));
      }
      if (remaining <= 0) {
        timeout_ms = 0;
      } else if (remaining >= 1000) {
        // Rounds down: 2500 us waits 2 ms, and the last 500 us are slept off on a later pass.
        // Below 1 ms the wait only polls and extra_sleep covers the rest.
        timeout_ms = static_cast<int>(std::min(1000.0, remaining / 1000.0));
      } else {
        timeout_ms = 0;
        extra_sleep = remaining;
      }
    }

    lock.unlock();
    const int count = file.wait(records, kPleCompletionBatch, timeout_ms);
    if (count == 0 && extra_sleep > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(std::max(extra_sleep, 50.0))));
    }
    lock.lock();

    // Zero records from a timed wait is normal and leads back to the deferred check. A negative
    // count falls through to the loss path whatever the timeout was.
    if (count >= 0 && (timeout_ms >= 0 || count > 0)) {
      if (!dispatch_completions(records, count) && error.empty()) error = "PleReader: read failed";
      end_pass();
      continue;
    }
    // A wait without a time limit came back empty: the reads in flight are lost.
    if (error.empty()) error = "PleReader: I/O wait ended with reads in flight";
    for (const ReadJob& job : queue) ticket_lost_one(job.ticket);
    queue.clear();
    for (ReadJob& slot : slots) {
      // Pieces mark a table read in flight; free slots and keep-alive reads have none. The
      // ticket's whole count is zeroed, since its other reads are lost as well.
      if (!slot.pieces.empty()) {
        auto it = tickets.find(slot.ticket);
        if (it != tickets.end()) it->second.pending = 0;
        slot.pieces.clear();
      }
      slot.keep_alive = false;
    }
    deferred.clear();
    free_stack.clear();
    // Pushed from the highest index down, so buffer 0 is taken first.
    for (uint32_t b = max_inflight; b-- > 0;) free_stack.push_back(b);
    end_pass();
  }
}

// Moves jobs into free buffers under the lock, submits them unlocked, then books the results under
// the lock again. The buffer index doubles as the completion tag, which is how complete() finds
// the slot.
void PleReader::Impl::submit(std::unique_lock<std::mutex>& lock) {
  submit_list.clear();
  while (!queue.empty() && !free_stack.empty()) {
    const uint32_t b = free_stack.back();
    free_stack.pop_back();
    slots[b] = std::move(queue.front());
    queue.pop_front();
    submit_list.push_back(SubmitEntry{b, false, 0});
  }
  if (submit_list.empty()) return;
  lock.unlock();
  std::string refusal, scratch;
  bool refused = false;
  for (SubmitEntry& entry : submit_list) {
    ReadJob& slot = slots[entry.buffer];
    slot.submit_time = now();
    std::string& text = slot.keep_alive ? scratch : refusal;
    entry.submitted = file.submit(slot.page, buffers + uint64_t{entry.buffer} * kPlePage,
                                  static_cast<uint32_t>(kPlePage), entry.buffer, text);
    entry.call_time = now() - slot.submit_time;
    // Entries after the first refused table read are not attempted. Their submitted flag stays
    // false, so the loop below releases them like the refused one.
    if (!entry.submitted && !slot.keep_alive) {
      refused = true;
      break;
    }
  }
  lock.lock();
  for (const SubmitEntry& entry : submit_list) {
    ReadJob& slot = slots[entry.buffer];
    if (entry.submitted) {
      last_submit = std::max(last_submit, slot.submit_time);
      if (!slot.keep_alive) {
        counters.submit_us += entry.call_time;
        ++counters.ssd_reads;
      }
    } else if (slot.keep_alive) {
      // A refused keep-alive read is no error: it just turns keep-alive off until keep_awake()
      // sets an interval again.
      ka_interval = 0;
      slot.keep_alive = false;
      free_stack.push_back(entry.buffer);
    } else {
      slot.pieces.clear();
      ticket_lost_one(slot.ticket);
      free_stack.push_back(entry.buffer);
    }
  }
  submit_list.clear();
  if (refused) {
    if (error.empty()) error = refusal.empty() ? "PleReader: submit failed" : refusal;
    cancel_queued();
    end_pass();
  }
}

void PleReader::Impl::cancel_queued() {
  for (const ReadJob& job : queue) ticket_lost_one(job.ticket);
  queue.clear();
}

bool PleReader::Impl::dispatch_completions(const platform::DirectCompletion* records, int count) {
  bool result = true;
  for (int i = 0; i < count; ++i) {
    const platform::DirectCompletion& record = records[i];
    if (record.tag == platform::kDirectWakeTag) continue;
    if (record.tag < slots.size()) {
      // A record that came back too early is parked with its buffer still occupied, until the
      // worker finds it due.
      if (delay > 0 && now() - slots[record.tag].submit_time < delay) {
        deferred.push_back(record);
        ++counters.delayed;
      } else if (!complete(record)) {
        result = false;
      }
    } else {
      error = "PleReader: invalid table-read completion";
      cancel_queued();
      result = false;
    }
  }
  return result;
}

bool PleReader::Impl::complete(const platform::DirectCompletion& record) {
  if (record.tag >= slots.size()) {
    error = "PleReader: invalid table-read completion";
    cancel_queued();
    return false;
  }
  const uint32_t b = static_cast<uint32_t>(record.tag);
  ReadJob& slot = slots[b];
  const double t = now();
  if (slot.keep_alive) {
    if (record.ok) {
      ++counters.keepalive_reads;
      counters.keepalive_max_us = std::max(counters.keepalive_max_us, t - slot.submit_time);
    } else {
      ka_interval = 0;
    }
    slot.keep_alive = false;
    free_stack.push_back(b);
    return true;
  }
  const auto fail = [&](const char* text) {
    error = text;
    cancel_queued();
    slot.pieces.clear();
    ticket_lost_one(slot.ticket);
    free_stack.push_back(b);
    return false;
  };
  if (!record.ok) return fail("PleReader: a table read failed");
  // Measured when the record is processed, so an artificial delay is part of the recorded latency.
  const double read_time = t - slot.submit_time;
  counters.read_us += read_time;
  record_latency(static_cast<float>(read_time));
  counters.ssd_bytes += record.bytes;
  // Checks all pieces before copying the first, so a short read copies nothing. A piece at offset
  // 3000 of length 512 needs 3512 bytes.
  for (const RowPiece& piece : slot.pieces) {
    if (uint64_t{piece.offset} + piece.length > record.bytes) return fail("PleReader: short read inside the table");
  }
  const uint8_t* page = buffers + uint64_t{b} * kPlePage;
  for (const RowPiece& piece : slot.pieces) {
    std::memcpy(piece.destination, page + piece.offset, piece.length);
    // A shorter piece is only part of a row and must not enter the cache as a whole one.
    if (piece.length == row_size) cache.insert(piece.id, page + piece.offset);
  }
  // Counted down after the copies, so the ticket does not reach zero through this read before its
  // rows are in place.
  ticket_lost_one(slot.ticket);
  slot.pieces.clear();
  free_stack.push_back(b);
  return true;
}

void PleReader::keep_awake(double after_ms, double until_s) {
  Impl& m = *impl_;
  if (m.ram_mode) return;
  {
    std::lock_guard<std::mutex> lock(m.io_mutex);
    m.ka_interval = after_ms > 0 ? after_ms * 1000.0 : 0;
    m.ka_window = until_s > 0 ? until_s * 1000000.0 : 0;
    // With no request noted yet, the window starts now; otherwise the worker would treat
    // keep-alive as idle.
    if (m.ka_interval > 0 && m.last_request <= 0) m.last_request = m.now();
  }
  m.worker_cv.notify_all();
}

void PleReader::note_read() {
  Impl& m = *impl_;
  if (m.ram_mode) return;
  {
    std::lock_guard<std::mutex> lock(m.io_mutex);
    if (m.ka_interval > 0) m.last_request = m.now();
  }
  m.worker_cv.notify_all();
}

void PleReader::set_delay_us(double delay_us) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.io_mutex);
  // Records already deferred are judged by the new value too, because the worker reads delay
  // afresh on each check.
  m.delay = std::max(delay_us, 0.0);
}

}  // namespace trevik::ngram
