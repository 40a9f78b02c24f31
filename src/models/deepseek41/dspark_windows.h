// The DSpark drafter's per-session bookkeeping on the host: which positions each session
// window's K/V stores hold, the staged window rows waiting for the verify's count, and the block
// description a draft block reads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevik::models::deepseek41 {

inline constexpr int32_t kDsparkRing = 136;          // positions a session window holds
inline constexpr int32_t kDsparkContext = 128;       // cached positions a block reads at most
inline constexpr int32_t kDsparkStagingRows = 8;     // rows a staging holds
inline constexpr int32_t kDsparkBlockRows = 5;       // anchor plus mask rows
inline constexpr int32_t kDsparkMetaWords = 52;      // the block description
inline constexpr int32_t kDsparkMetaHostWords = 47;  // the part the host writes
inline constexpr int32_t kDsparkMetaDrafts = 45;
inline constexpr int32_t kDsparkMetaToken = 46;
inline constexpr int32_t kDsparkMetaIds = 47;

// One session window: entry p mod 136 holds p while position p's rows are in the stores.
class DsparkWindow {
 public:
  DsparkWindow() { clear(); }
  bool cached(int64_t p) const { return p >= 0 && ring_[slot(p)] == p; }
  // Caching p overwrites the position 136 below it.
  void cache(int64_t p) {
    if (p >= 0) ring_[slot(p)] = p;
  }
  void cache(int64_t first, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) cache(first + r);
  }
  // Every position at or past `p` leaves the window.
  void truncate(int64_t p) {
    for (int64_t& e : ring_)
      if (e >= p) e = -1;
  }
  void clear() { ring_.fill(-1); }
  // The first position of the cached run right below `position` (at most 128 long): the block's
  // context is [context_start, position).
  int64_t context_start(int64_t position) const {
    int64_t c = position;
    for (int32_t steps = 0; c > 0 && steps < kDsparkContext && cached(c - 1); ++steps) --c;
    return c;
  }

 private:
  static size_t slot(int64_t p) { return static_cast<size_t>(p % kDsparkRing); }
  std::array<int64_t, kDsparkRing> ring_;
};

// The window rows staged from a decode window's features, waiting for the verify's count.
struct DsparkStaging {
  int32_t window = -1;
  int32_t rows = 0;
  int64_t position = -1;
  bool staged_once = false;  // set by the first staging, never cleared

  // A new staging replaces a pending one.
  void stage(int32_t w, int64_t first, int32_t n) {
    window = w;
    position = first;
    rows = n;
    staged_once = true;
  }
  // Whether the staging of (w, first) holds the `accepted` rows; then it is no longer pending.
  // Any other commit leaves it as it is.
  bool take(int32_t w, int64_t first, int32_t accepted) {
    if (window < 0 || window != w || position != first || accepted < 0 || accepted > rows) return false;
    window = -1;
    rows = 0;
    position = -1;
    return true;
  }
};

// The session windows of one drafter: windows are claimed once per session, in order.
class DsparkWindows {
 public:
  explicit DsparkWindows(int32_t count) : windows_(static_cast<size_t>(count < 1 ? 1 : count)) {}
  int32_t count() const { return static_cast<int32_t>(windows_.size()); }
  // The next unclaimed window, -1 when all are claimed.
  int32_t claim() { return next_ < count() ? next_++ : -1; }
  DsparkWindow& operator[](int32_t w) { return windows_[static_cast<size_t>(w)]; }
  const DsparkWindow& operator[](int32_t w) const { return windows_[static_cast<size_t>(w)]; }

 private:
  std::vector<DsparkWindow> windows_;
  int32_t next_ = 0;
};

// Drafts of one block: 1..5.
inline int32_t dspark_block_drafts(int32_t drafts) {
  return drafts < 1 ? 1 : drafts > kDsparkBlockRows ? kDsparkBlockRows : drafts;
}

// Words 0..46 of the block description of a block anchored at `position` with the context
// [first_cached, position): the rows' positions, the context's start and length for every row,
// five visible block rows each and the 5 x 5 table of them, the drafts and the anchor token.
void dspark_block_description(int64_t position, int64_t first_cached, int32_t drafts, int32_t token,
                              int32_t* meta);

}  // namespace trevik::models::deepseek41
