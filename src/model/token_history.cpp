/*
 * Stores the token sequence and indexes each position by the hash of the three and of the eight
 * tokens ending there. draft looks up both keys for the current end, compares tokens backwards
 * from each candidate and copies what followed the longest match. Keys only nominate candidates,
 * so a hash collision costs a comparison and can't produce a false match. append keeps the tables
 * in step with the tokens, and reset keeps the work already done when the new ids extend the old
 * ones.
 */
#include "model/token_history.h"

#include <algorithm>

namespace trevik::model {

namespace {

// An occupied_ entry is a bucket index with this bit set when the bucket lies in the long table.
constexpr uint32_t kLongBit = 0x80000000u;

uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

}  // namespace

// The final | 1 keeps a key from being 0, which marks an empty bucket; long_key does the same.
uint64_t TokenHistory::short_key(uint32_t a, uint32_t b, uint32_t c) {
  return fmix64(fmix64(b + 0x632be59bd9b4e019ull) ^ (a * 0x9e3779b97f4a7c15ull) ^ (2ull * c)) | 1ull;
}

uint64_t TokenHistory::long_key(const int32_t* eight) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (int32_t k = 0; k < 8; ++k)
    h = fmix64(h ^ static_cast<uint32_t>(eight[7 - k])) + static_cast<uint64_t>(k);
  return h | 1ull;
}

// The minimum match is at least 3, the length the short key covers. Capacities are powers of two
// because mask_ picks the bucket. A hint of 5000 asks for 10000 and gets a target of 16384, while
// the tables start at 8192 and grow later.
TokenHistory::TokenHistory(int32_t min_match_value, int32_t max_compare_value, uint64_t capacity_hint)
    : min_match_(min_match_value >= 4 ? min_match_value : 3),
      max_compare_(std::max(min_match_, max_compare_value)) {
  while (target_capacity_ < 2 * capacity_hint) target_capacity_ *= 2;
  const uint64_t capacity = std::min<uint64_t>(target_capacity_, 8192);
  short_table_.assign(capacity, Bucket{});
  long_table_.assign(capacity, Bucket{});
  mask_ = capacity - 1;
}

// Linear probing may stop at the first empty bucket because buckets are never emptied singly, only
// all together in reset.
const TokenHistory::Bucket* TokenHistory::find(const Table& table, uint64_t key) const {
  uint64_t i = key & mask_;
  for (uint64_t probed = 0; probed <= mask_; ++probed) {
    const Bucket& b = table[i];
    if (b.key == key) return &b;
    if (b.key == 0) return nullptr;
    i = (i + 1) & mask_;
  }
  return nullptr;
}

// Returns null only when the table is full and lacks the key; add then drops the position.
TokenHistory::Bucket* TokenHistory::claim(bool long_table, uint64_t key) {
  Table& table = long_table ? long_table_ : short_table_;
  uint64_t i = key & mask_;
  for (uint64_t probed = 0; probed <= mask_; ++probed) {
    Bucket& b = table[i];
    if (b.key == key) return &b;
    if (b.key == 0) {
      b.key = key;
      occupied_.push_back(static_cast<uint32_t>(i) | (long_table ? kLongBit : 0u));
      ++(long_table ? occupied_long_ : occupied_short_);
      return &b;
    }
    i = (i + 1) & mask_;
  }
  return nullptr;
}

void TokenHistory::grow() {
  const uint64_t capacity = mask_ + 1;
  const uint64_t next = std::min(2 * capacity, target_capacity_);
  if (next == capacity) return;
  Table old_short = std::move(short_table_);
  Table old_long = std::move(long_table_);
  const std::vector<uint32_t> old_occupied = std::move(occupied_);
  short_table_.assign(next, Bucket{});
  long_table_.assign(next, Bucket{});
  mask_ = next - 1;
  occupied_.clear();
  occupied_short_ = occupied_long_ = 0;
  // Bucket indexes depend on the mask, so each one is claimed anew, which also rebuilds occupied_
  // and the counters; the copy then brings over the positions.
  for (const uint32_t entry : old_occupied) {
    const bool is_long = (entry & kLongBit) != 0;
    const Bucket& from = (is_long ? old_long : old_short)[entry & ~kLongBit];
    Bucket* to = claim(is_long, from.key);
    if (to != nullptr) *to = from;
  }
}

void TokenHistory::add(bool long_table, uint64_t key, int32_t position) {
  Bucket* b = claim(long_table, key);
  if (b == nullptr) return;
  // Positions are kept newest first, so a ninth occurrence pushes out the oldest.
  for (int32_t i = 7; i > 0; --i)
    b->positions[static_cast<size_t>(i)] = b->positions[static_cast<size_t>(i - 1)];
  b->positions[0] = position;
  b->count = static_cast<uint8_t>(std::min<int32_t>(b->count + 1, 8));
}

void TokenHistory::append(const int32_t* ids, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    tokens_.push_back(ids[i]);
    const int32_t p = static_cast<int32_t>(tokens_.size() - 1);
    if (p < 2) continue;
    // Grows once the fuller table is half full; at the target capacity grow does nothing and the
    // tables go on filling.
    if (2 * std::max(occupied_short_, occupied_long_) >= mask_ + 1) grow();
    const uint32_t* t = reinterpret_cast<const uint32_t*>(tokens_.data());
    add(false, short_key(t[p - 2], t[p - 1], t[p]), p);
    if (p >= 7) add(true, long_key(tokens_.data() + p - 7), p);
  }
}

void TokenHistory::reset(const int32_t* ids, int64_t n) {
  last_match = 0;
  const int64_t have = static_cast<int64_t>(tokens_.size());
  // The length test comes first so that the comparison can't read past the end of ids. On a
  // mismatch only the occupied buckets are wiped, and the capacity stays.
  if (n < have || !std::equal(tokens_.begin(), tokens_.end(), ids)) {
    tokens_.clear();
    for (const uint32_t entry : occupied_) {
      ((entry & kLongBit) != 0 ? long_table_ : short_table_)[entry & ~kLongBit] = Bucket{};
    }
    occupied_.clear();
    occupied_short_ = occupied_long_ = 0;
    append(ids, n);
    return;
  }
  append(ids + have, n - have);
}

template <typename At>
int32_t TokenHistory::match_length(const At& at, int64_t d, int64_t e) const {
  int32_t k = 0;
  while (k < max_compare_ && d - k >= 0 && at(d - k) == at(e - k)) ++k;
  return k;
}

int32_t TokenHistory::longest_suffix_match(int32_t limit, int32_t* out) {
  // The history alone, with nothing pending.
  int32_t match = 0;
  const int32_t n = draft(nullptr, 0, limit, out, &match);
  last_match = match;
  return n;
}

int32_t TokenHistory::draft(const int32_t* pending, int32_t pending_count, int32_t limit, int32_t* out,
                            int32_t* match_out) const {
  *match_out = 0;
  const int64_t h = static_cast<int64_t>(tokens_.size());
  const int64_t length = h + pending_count;
  if (length <= 3 || limit <= 0) return 0;
  // Reads history and pending tokens as one sequence, without adding the pending ones to the
  // history.
  auto at = [&](int64_t i) { return i < h ? tokens_[static_cast<size_t>(i)] : pending[i - h]; };
  const int64_t e = length - 1;
  int32_t tail[8];
  const int64_t tail_count = std::min<int64_t>(8, length);
  for (int64_t i = 0; i < tail_count; ++i) tail[i] = at(length - tail_count + i);
  const Bucket* long_bucket = length >= 8 ? find(long_table_, long_key(tail)) : nullptr;
  const Bucket* short_bucket =
      find(short_table_, short_key(static_cast<uint32_t>(at(e - 2)), static_cast<uint32_t>(at(e - 1)),
                                   static_cast<uint32_t>(at(e))));
  int32_t best = 0;
  int64_t winner = -1;
  // Pending positions aren't in the tables, so they are tried one by one, newest first.
  for (int64_t j = length - 2; j >= h; --j) {
    const int32_t m = match_length(at, j, e);
    if (m > best) {
      best = m;
      winner = j;
    }
  }
  for (const Bucket* b : {long_bucket, short_bucket}) {
    if (b == nullptr) continue;
    for (int32_t i = 0; i < b->count; ++i) {
      const int64_t d = b->positions[static_cast<size_t>(i)];
      // With nothing pending, the end of the sequence is itself indexed and would match itself.
      if (d >= e) continue;
      const int32_t m = match_length(at, d, e);
      if (m > best) {
        best = m;
        winner = d;
      }
    }
  }
  if (best < min_match_) return 0;
  *match_out = best;
  // No more can be proposed than the tokens after the match. For 5 6 7 8 5 6 7 the match ends at
  // position 2 and e is 6, so a limit of 8 yields four drafts: 8 5 6 7.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(limit, e - winner));
  for (int32_t i = 0; i < n; ++i) out[i] = at(winner + 1 + i);
  return n;
}

}  // namespace trevik::model
