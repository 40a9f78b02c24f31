// The prompt reader's wider chunk: for one read of more than 4096 rows, lane 0's reservation is
// backed up to 8192 rows with bytes borrowed from the model's expert copies, and given back when
// the read ends. A failure to give the memory back wedges the model.
#pragma once

#include <cstdint>
#include <functional>

namespace trevik::models::inkling2 {

inline constexpr int kNarrowChunkRows = 4096;
inline constexpr int kWideChunkRows = 8192;

// What the wider chunk reaches beyond itself: the model's loans and wedge mark, lane 0's
// reservation and its recarve.
struct WideChunkHooks {
  std::function<bool()> reserved;              // lane 0 holds a reservation (not a plain allocation)
  std::function<uint64_t()> extension_bytes;   // reserved - backed bytes of that reservation
  std::function<bool()> arena_copies;          // the model holds copies loaned into the prompt arena
  std::function<int32_t(uint64_t)> lend;       // 0 lent, 1 cannot lend now, 2 failed
  std::function<bool(uint64_t)> give_back;     // true when every copy came back
  // Backs the extension; false on failure, with out_of_memory set when memory ran out.
  std::function<bool(bool& out_of_memory)> back;
  std::function<bool()> release;               // unmaps and releases the extension
  std::function<void(const char*)> wedge;      // marks the model wedged (logs, raises the busy flag)
  std::function<void(int rows)> recarve;       // recarves lane 0's workspace for `rows` rows
};

class WideChunk {
 public:
  explicit WideChunk(WideChunkHooks hooks) : hooks_(std::move(hooks)) {}
  // 0 widened (chunk_rows becomes 8192), 1 not widened, 2 failed.
  int widen(int64_t rows, int& chunk_rows);
  // True when the chunk is back at 4096 rows with every borrowed byte returned; `ok`: all the
  // read's GPU work has finished. Sets `stale` when it narrows.
  bool narrow(bool ok, int& chunk_rows, bool& stale);
  int state() const { return state_; }  // 0 narrow, 1 wide, 2 wedged
  bool out_of_memory() const { return out_of_memory_; }
  uint64_t loaned() const { return loaned_; }

 private:
  void wedge();
  WideChunkHooks hooks_;
  bool out_of_memory_ = false;
  bool warned_no_wide_ = false;
  uint64_t loaned_ = 0;
  int state_ = 0;
};

}  // namespace trevik::models::inkling2
