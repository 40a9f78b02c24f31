// PleReader in direct mode: opening, the row cache, turning a gather into page
// reads, handing them to the worker, and waiting for tickets.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>  // _mm_pause alone
#endif

#include <algorithm>
#include <cstring>
#include <system_error>

#include "ngram/ple_reader_impl.h"
#include "platform/host_memory.h"

namespace trevik::ngram {

namespace {

// Advances the state by a fixed step and mixes it into the result; the same starting state gives
// the same sequence, which the page shuffle relies on.
uint64_t splitmix64(uint64_t& state) {
  state += kPleGolden;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Limits in microseconds for wait: it spins for up to kSpinUs before it sleeps, and after the
// first kPauseOnlyUs of that it yields the core between checks.
constexpr double kSpinUs = 2000.0;
constexpr double kPauseOnlyUs = 50.0;

}  // namespace

// ---- RowCache ---------------------------------------------------------------------

RowCache::~RowCache() { release(); }

void RowCache::release() {
  platform::virtual_free(data_);
  data_ = nullptr;
}

// With sets_ at zero the cache is off: find misses and insert does nothing, so neither touches the
// freed rows.
void RowCache::clear() {
  release();
  sets_ = 0;
  row_size_ = kPleDefaultRowSize;
  tags_.clear();
  tags_.shrink_to_fit();
  next_way_.clear();
  next_way_.shrink_to_fit();
  rows_held_ = 0;
}

void RowCache::reset(uint64_t capacity_rows, uint32_t row_size) {
  clear();
  row_size_ = row_size;
  // Capacity is rounded down to whole sets; fewer than kWays rows means no cache at all.
  sets_ = capacity_rows / kWays;
  if (sets_ == 0) return;
  tags_.assign(sets_ * kWays, kEmpty);
  next_way_.assign(sets_, 0);
  // Fresh pages of the system are zero.
  data_ = static_cast<uint8_t*>(platform::ram_commit(sets_ * kWays * row_size));
  if (data_ == nullptr) {
    // No room for the rows: no cache rather than a broken one.
    tags_.clear();
    next_way_.clear();
    sets_ = 0;
  }
}

// The multiplication spreads neighbouring ids and the shift folds high bits into the low ones.
// sets_ must not be zero here; find and insert check that first.
uint64_t RowCache::set_of(uint32_t id) const {
  const uint64_t h = uint64_t{id} * kPleGolden;
  return (h ^ (h >> 29)) % sets_;
}

// The pointer leads into the cache's own storage, and a later insert may overwrite that row. Copy
// it out before releasing the lock that guards the cache, as gather_direct does.
const uint8_t* RowCache::find(uint32_t id) const {
  if (sets_ == 0) return nullptr;
  const uint64_t set = set_of(id);
  for (uint32_t w = 0; w < kWays; ++w) {
    if (tags_[set * kWays + w] == id) return data_ + (set * kWays + w) * row_size_;
  }
  return nullptr;
}

void RowCache::insert(uint32_t id, const uint8_t* source) {
  if (sets_ == 0) return;
  const uint64_t set = set_of(id);
  for (uint32_t w = 0; w < kWays; ++w) {
    // An id already held keeps its row and the set's turn does not move, so no id takes two ways.
    if (tags_[set * kWays + w] == id) return;
  }
  // Ways are replaced in turn within a set, whatever was looked up last. A replaced row leaves
  // rows_held_ as it is; only filling an empty way raises it.
  const uint32_t way = next_way_[set];
  next_way_[set] = static_cast<uint8_t>((way + 1) % kWays);
  const uint64_t slot = set * kWays + way;
  if (tags_[slot] == kEmpty) ++rows_held_;
  tags_[slot] = id;
  std::memcpy(data_ + slot * row_size_, source, row_size_);
}

// ---- opening ------------------------------------------------------------------------

bool PleReader::open_direct(const std::string& path, uint64_t offset, uint64_t rows, uint32_t max_inflight,
                            uint64_t cache_rows, std::string& error, uint32_t row_size) {
  // Closes any earlier table first, and closes again after a failure, because the inner open can
  // stop halfway with the file open or buffers allocated.
  close();
  if (impl_->open_direct(path, offset, rows, max_inflight, cache_rows, error, row_size)) return true;
  close();
  return false;
}

bool PleReader::Impl::open_direct(const std::string& table_path, uint64_t table_offset, uint64_t table_rows,
                                  uint32_t inflight, uint64_t cache_rows, std::string& out_error,
                                  uint32_t table_row_size) {
  if (inflight < 1 || inflight > 1024) {
    out_error = "PleReader: max_inflight must be 1..1024";
    return false;
  }
  // gather_direct splits a row into at most two pieces, so a row must not be longer than a page.
  if (table_row_size < 1 || table_row_size > 4096) {
    out_error = "PleReader: row_bytes must be 1..4096";
    return false;
  }
  if (!file.open(table_path, out_error, 0, true)) return false;
  row_size = table_row_size;
  // Written with a subtraction and a division so that a huge offset or row count cannot overflow.
  // The first test keeps the subtraction from wrapping. A 10,000-byte file with offset 1,000 and
  // 100-byte rows has room for 90.
  if (file.size() < table_offset || (file.size() - table_offset) / row_size < table_rows) {
    out_error = "PleReader: the table extends past the end of " + table_path;
    return false;
  }
  std::unique_lock<std::mutex> lock(io_mutex);
  offset = table_offset;
  rows = table_rows;
  max_inflight = inflight;
  buffers = static_cast<uint8_t*>(platform::ram_commit(uint64_t{max_inflight} * kPlePage));
  if (buffers == nullptr) {
    lock.unlock();
    out_error = "PleReader: cannot allocate read buffers";
    return false;
  }
  slots.assign(max_inflight, ReadJob{});
  free_stack.clear();
  // Filled from the highest index down, which leaves buffer 0 at the back.
  for (uint32_t b = max_inflight; b-- > 0;) free_stack.push_back(b);
  cache.reset(cache_rows, row_size);
  error.clear();
  ka_interval = 0;
  last_request = 0;
  last_submit = 0;
  random_state = static_cast<uint64_t>(now()) ^ kPleGolden;
  if (random_state == 0) random_state = 1;
  reset_counters();
  stop = false;
  try {
    // Started last and with io_mutex still held, so a worker that takes the mutex finds the state
    // above complete.
    worker = std::thread([this] { io_worker(); });
  } catch (const std::system_error& e) {
    lock.unlock();
    const std::string reason = e.what();
    out_error = reason.empty() ? "PleReader: cannot create I/O worker" : "PleReader: cannot create I/O worker: " + reason;
    return false;
  }
  return true;
}

// After UINT32_MAX the count goes on at 1, not 0. gather_direct calls this under io_mutex, which
// keeps two gathers from drawing the same number.
uint32_t PleReader::Impl::next_ticket() {
  const uint32_t ticket = ticket_counter;
  ticket_counter = ticket_counter == UINT32_MAX ? 1 : ticket_counter + 1;
  return ticket;
}

// ---- gather -------------------------------------------------------------------------

uint32_t PleReader::Impl::gather_direct(const uint32_t* ids, uint64_t count, uint8_t* destination) {
  struct Request {
    uint64_t page;
    uint32_t in_page;
    uint32_t id;
    uint8_t* destination;
  };
  std::vector<Request> requests;
  std::unique_lock<std::mutex> lock(io_mutex);
  const uint32_t ticket = next_ticket();
  const double t = now();
  // Must be worked out before last_request is overwritten below, since it asks how long ago the
  // previous gather was.
  const bool wake = ka_interval > 0 && (last_request <= 0 || t - last_request > ka_window);
  last_request = t;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* d = destination + uint64_t{row_size} * i;
    ++counters.rows;
    const uint32_t id = ids[i];
    // An id outside the table is no error: its row is filled with zeros and still counts in
    // counters.rows.
    if (id >= rows) {
      std::memset(d, 0, row_size);
      continue;
    }
    if (const uint8_t* cached = cache.find(id)) {
      std::memcpy(d, cached, row_size);
      ++counters.cache_hits;
      continue;
    }
    const uint64_t position = offset + uint64_t{row_size} * id;
    // Rounds down to the start of the page: a position of 3 * kPlePage + 40 gives page 3 *
    // kPlePage and in_page 40.
    const uint64_t page = position / kPlePage * kPlePage;
    requests.push_back(Request{page, static_cast<uint32_t>(position - page), id, d});
  }
  if (requests.empty()) {
    // With no page to read the ticket is complete at once, but it stays in the map until wait
    // removes it.
    tickets[ticket] = TicketState{};
    lock.unlock();
    if (wake) worker_cv.notify_one();
    return ticket;
  }
  // The 1 is a placeholder that keeps the ticket from looking finished while the reads are
  // prepared without the lock; the first hand_over replaces it with the page count.
  tickets[ticket] = TicketState{1, {}};
  lock.unlock();

  // Pieces: a row that runs into the next page becomes two.
  std::vector<std::pair<uint64_t, RowPiece>> pieces;
  std::vector<std::pair<uint32_t, uint8_t*>> straddling;
  pieces.reserve(requests.size());
  for (const Request& r : requests) {
    // With 30 bytes left in the page, a 100-byte row becomes a piece of 30 here and one of 70 at
    // the start of the next page. Neither page holds the whole row, so it is noted for wait to
    // cache.
    const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(kPlePage) - r.in_page, row_size);
    pieces.push_back({r.page, RowPiece{r.id, r.in_page, r.destination, first}});
    if (first < row_size) {
      pieces.push_back({r.page + kPlePage, RowPiece{r.id, 0, r.destination + first, row_size - first}});
      straddling.emplace_back(r.id, r.destination);
    }
  }
  // Brings the pieces of one page together, so the loop below makes a single read of each page
  // however many rows want it.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ReadJob> page_reads;
  for (size_t i = 0; i < pieces.size();) {
    ReadJob job;
    job.page = pieces[i].first;
    job.ticket = ticket;
    size_t j = i;
    while (j < pieces.size() && pieces[j].first == job.page) job.pieces.push_back(pieces[j++].second);
    page_reads.push_back(std::move(job));
    i = j;
  }
  const uint32_t pages = static_cast<uint32_t>(page_reads.size());
  // Reads saved by sharing pages: 10 pieces on 7 pages give 3.
  const uint64_t merged = pieces.size() - pages;
  // The same number of pages is always read in the same shuffled order.
  std::vector<uint32_t> order(pages);
  for (uint32_t k = 0; k < pages; ++k) order[k] = k;
  uint64_t state = kPleGolden;
  for (uint32_t n = pages; n >= 2; --n) {
    const uint64_t j = splitmix64(state) % n;
    std::swap(order[n - 1], order[j]);
  }
  std::vector<ReadJob> batch;
  batch.reserve(std::min<size_t>(pages, kPleHandOverBatch));
  bool first = true;
  for (uint32_t k = 0; k < pages; ++k) {
    // Flushing before the push, not after, leaves at least one job for the call behind the loop.
    // That call is also the first one when the pages fit into a single batch.
    if (batch.size() >= kPleHandOverBatch) {
      hand_over(ticket, batch, first, pages, merged, straddling);
      first = false;
    }
    batch.push_back(std::move(page_reads[order[k]]));
  }
  hand_over(ticket, batch, first, pages, merged, straddling);
  return ticket;
}

void PleReader::Impl::hand_over(uint32_t ticket, std::vector<ReadJob>& batch, bool first, uint32_t pages,
                                uint64_t merged, std::vector<std::pair<uint32_t, uint8_t*>>& straddling) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(io_mutex);
    TicketState& state = tickets[ticket];
    // The full page count is set under the same lock that queues the first batch, so the ticket
    // cannot reach zero while later batches are still to come.
    if (first) {
      state.pending = pages;
      state.straddling = std::move(straddling);
      counters.merged += merged;
    }
    // After a reader error the batch is not queued but counted off as if done, so that waiters do
    // not hang; wait then returns the error. The min keeps the unsigned count from wrapping, the
    // epoch releases spinning waiters and the condition variable sleeping ones.
    if (!error.empty()) {
      state.pending -= std::min<uint32_t>(static_cast<uint32_t>(batch.size()), state.pending);
      epoch.fetch_add(1);
      completion_cv.notify_all();
    } else {
      for (ReadJob& job : batch) queue.push_back(std::move(job));
      queued = true;
    }
    batch.clear();
  }
  // Done after the lock is released, so the woken worker does not run straight into it.
  if (queued) {
    worker_cv.notify_one();
    file.wake();
  }
}

// ---- waiting --------------------------------------------------------------------------

bool PleReader::wait(uint32_t ticket, std::string& error) {
  Impl& m = *impl_;
  const double start = m.now();
  std::unique_lock<std::mutex> lock(m.io_mutex);
  auto it = m.tickets.find(ticket);
  if (it == m.tickets.end()) {
    error = "PleReader: unknown ticket";
    return false;
  }
  double first_pause = -1;
  for (;;) {
    it = m.tickets.find(ticket);
    if (it == m.tickets.end() || it->second.pending == 0) break;
    if (m.now() - start < kSpinUs) {
      // Read while the lock is held: a change made under the lock after this point moves the epoch
      // past seen and ends the spin.
      const uint64_t seen = m.epoch.load();
      lock.unlock();
      for (;;) {
        // The epoch is shared by the tickets, so a change may concern another one; the outer loop
        // takes the lock and looks at this ticket again.
        if (m.epoch.load() != seen) break;
        const double t = m.now();
        if (t - start >= kSpinUs) break;
        if (first_pause < 0) first_pause = t;
        if (t - first_pause >= kPauseOnlyUs) {
          std::this_thread::yield();
        } else {
          for (int i = 0; i < 64 && m.epoch.load() == seen; ++i) cpu_pause();
        }
      }
      lock.lock();
    } else {
      // The spin budget is used up, so sleep. The predicate also ends the wait when the ticket has
      // been removed from the map.
      m.completion_cv.wait(lock, [&] {
        auto found = m.tickets.find(ticket);
        return found == m.tickets.end() || found->second.pending == 0;
      });
    }
  }
  if (it == m.tickets.end()) {
    error = "PleReader: unknown ticket";
    return false;
  }
  if (!m.error.empty()) {
    error = m.error;
    m.tickets.erase(it);
    return false;
  }
  // Rows that crossed a page are whole only now. They are copied from the caller's destination,
  // which must therefore stay valid and unchanged until wait returns.
  for (const auto& [id, destination] : it->second.straddling) m.cache.insert(id, destination);
  m.counters.blocked_us += m.now() - start;
  // A ticket can be waited for once; a second wait on it fails as unknown.
  m.tickets.erase(it);
  return true;
}

// Does not block and does not consume the ticket. Unknown tickets and a failed reader also count
// as done, so wait is still needed to learn the outcome and to cache the rows that crossed a page.
bool PleReader::ticket_done(uint32_t ticket) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.io_mutex);
  auto it = m.tickets.find(ticket);
  return it == m.tickets.end() || it->second.pending == 0 || !m.error.empty();
}

uint64_t PleReader::cache_capacity() const { return impl_->cache.capacity(); }
uint64_t PleReader::cache_rows() const { return impl_->cache.rows_held(); }

}  // namespace trevik::ngram
