// The prompt reader's wider chunk.
#include "models/inkling2/wide_chunk.h"

#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {
constexpr const char* kTag = "trevik inkling2";
constexpr const char* kCannotRelease = "the wide prompt chunk's memory could not be released; restart the engine";
}  // namespace

void WideChunk::wedge() {
  state_ = 2;
  if (hooks_.wedge) hooks_.wedge(kCannotRelease);
}

// A read of 4096 rows gets 1 and keeps its chunk, while one of 4097 goes on to borrow memory,
// provided lane 0 holds a reservation and no copies sit in the prompt arena.
int WideChunk::widen(int64_t rows, int& chunk_rows) {
  if (!hooks_.reserved() || rows <= kNarrowChunkRows || chunk_rows != kNarrowChunkRows || hooks_.arena_copies())
    return 1;
  out_of_memory_ = false;
  if (state_ == 2) return 2;
  if (state_ == 1) return 1;
  const uint64_t bytes = hooks_.extension_bytes();
  const int32_t lent = hooks_.lend(bytes);
  if (lent != 0) return lent == 1 ? 1 : 2;
  loaned_ = bytes;
  int answer = 0;
  bool oom = false;
  if (hooks_.back(oom)) {
    state_ = 1;
  } else {
    out_of_memory_ = oom;
    if (oom) {
      // Running out of memory is a recoverable miss: once the loan is back, the read goes on at
      // 4096 rows and the state stays narrow.
      answer = hooks_.give_back(loaned_) ? 1 : 2;
      loaned_ = 0;
    } else {
      state_ = 2;
      answer = 2;
    }
  }
  if (state_ == 2) {
    wedge();
    return 2;
  }
  if (answer == 1 && out_of_memory_ && !warned_no_wide_) {
    warned_no_wide_ = true;
    platform::log_warning(kTag, "a long prompt read found no memory for its wider chunk: %d rows at a time",
                          kNarrowChunkRows);
  }
  if (answer == 0) {
    chunk_rows = kWideChunkRows;
    hooks_.recarve(kWideChunkRows);
  }
  return answer;
}

bool WideChunk::narrow(bool ok, int& chunk_rows, bool& stale) {
  if (state_ == 0) return true;
  if (state_ == 2) return false;
  bool all_back = true;
  // GPU work may still be using the extension here, so it cannot be unmapped: the release is
  // skipped and the state goes straight to wedged.
  if (!ok) {
    state_ = 2;
  } else {
    bool released = false;
    try {
      released = hooks_.release();
    } catch (...) {
      released = false;
    }
    if (released) {
      state_ = 0;
      // The loan goes back only after the extension is released, because until then those bytes
      // still back lane 0's rows.
      all_back = hooks_.give_back(loaned_);
      loaned_ = 0;
    } else {
      state_ = 2;
    }
  }
  if (state_ == 2) {
    wedge();
    return false;
  }
  chunk_rows = kNarrowChunkRows;
  stale = true;
  if (!all_back) {
    platform::log_error(kTag, "the copies a long prompt read lent did not all come back");
    return false;
  }
  return true;
}

}  // namespace trevik::models::inkling2
