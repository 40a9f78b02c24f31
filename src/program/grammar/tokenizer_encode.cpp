// Encoding text into token ids: special tokens, cuts, pieces and merges.
#include <algorithm>
#include <cstring>

#include "program/grammar/tokenizer.h"

namespace trevik::program::grammar {

namespace {

// Turns text into token ids in stages. encode finds the special tokens and passes the text between
// them to encode_range, which divides it at the cuts; encode_segment splits each part into pieces
// and answers repeated ones from a cache; encode_piece merges what remains by rank through
// find_merge. The tokenizer must have a split function set and be loaded first. Scratch vectors
// and the cache are members that encoding changes, so one Tokenizer serves one call at a time.
constexpr size_t kCachedPieceMax = 64;
// Once this many pieces are stored, new ones are still encoded but no longer added; nothing is
// evicted.
constexpr uint64_t kCacheEntriesMax = 200000;
// Must be a power of two, because slots are chosen with size - 1 as a mask and the table grows by
// doubling.
constexpr size_t kCacheInitialSlots = 4096;
constexpr size_t kArrayMergeMax = 48;

// Builds the value byte by byte, so the result does not depend on the machine's byte order: 01 02
// gives 0x0201. n may be 0 to 8, and 0 gives 0.
uint64_t load_le(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

bool heap_less(int32_t rank_a, int32_t pos_a, int32_t rank_b, int32_t pos_b) {
  return rank_a != rank_b ? rank_a < rank_b : pos_a < pos_b;
}

}  // namespace

// The length is mixed in at the start because the tail is padded with zeros: "a" and "a" followed
// by a zero byte load the same value and differ only by length.
uint64_t piece_hash(const char* bytes, size_t length) {
  uint64_t h = (static_cast<uint64_t>(length) * 0xff51afd7ed558ccdull) ^ 0x9e3779b97f4a7c15ull;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    h ^= load_le(bytes + i, 8);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  const uint64_t t = load_le(bytes + i, length - i);
  h = (h ^ t) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h;
}

bool Tokenizer::find_merge(int32_t left, int32_t right, int32_t* rank, int32_t* merged) const {
  // Before load there are no slots, and indexing with a mask of 0 would read an empty vector.
  if (merges.empty()) return false;
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
  uint64_t slot = ((key * 0x9e3779b97f4a7c15ull) >> 24) & merge_mask;
  for (;;) {
    const MergeSlot& s = merges[slot];
    if (s.key == key) {
      *rank = s.rank;
      *merged = s.merged;
      return true;
    }
    // An empty slot ends the search. load leaves at least half the slots empty, so the loop
    // finishes. Callers pass ids of 0 or more, so a key is never the all-ones mark itself.
    if (s.key == ~0ull) return false;
    slot = (slot + 1) & merge_mask;
  }
}

void Tokenizer::clear_cache() {
  cache_slots_.clear();
  cache_text_.clear();
  cache_ids_.clear();
  cache_count_ = 0;
}

void Tokenizer::cache_grow() {
  std::vector<CacheSlot> old;
  old.swap(cache_slots_);
  cache_slots_.assign(old.size() * 2, CacheSlot{});
  const size_t mask = cache_slots_.size() - 1;
  for (const CacheSlot& s : old) {
    if (s.length == 0) continue;
    // The stored hash is enough to place an entry again. Text and id offsets stay valid, since
    // only the slots move.
    size_t i = s.hash & mask;
    while (cache_slots_[i].length != 0) i = (i + 1) & mask;
    cache_slots_[i] = s;
  }
}

bool Tokenizer::encode(const char* text, size_t length, bool all_specials,
                       const std::vector<ByteRange>& plain, const std::vector<uint64_t>& cuts,
                       std::vector<int32_t>& ids, std::string& error) {
  ids.clear();
  error.clear();
  if (id_text.empty()) {
    error = "the tokenizer is not loaded";
    return false;
  }
  ids.reserve(length / 3 + 16);
  if (length == 0) return true;
  const SpecialMatcher& m = all_specials ? specials_all : specials_user;
  auto in_plain = [&](uint64_t p) {
    for (const ByteRange& r : plain) {
      if (r.first <= p && p < r.second) return true;
    }
    return false;
  };
  // One cursor serves every range of the call. Ranges go forward through the text, so the cuts
  // must be in ascending order.
  size_t cut_cursor = 0;
  // f is where the text not yet encoded begins, and p is the scan position. With "<s>" special in
  // "ab<s>cd", the range [0, 2) is encoded, the id is added, f becomes 5, and [5, 7) is encoded
  // after the loop.
  uint64_t f = 0;
  uint64_t p = 0;
  while (!m.empty() && p < length) {
    if (m.sole_first_byte >= 0) {
      const void* hit = std::memchr(text + p, m.sole_first_byte, length - p);
      if (hit == nullptr) break;
      p = static_cast<uint64_t>(static_cast<const char*>(hit) - text);
    } else {
      while (p < length && !m.first_in_use[static_cast<unsigned char>(text[p])]) ++p;
      if (p >= length) break;
    }
    size_t matched = 0;
    int32_t matched_id = -1;
    // The bucket is sorted longest first, so the first match is the longest.
    for (uint32_t index : m.by_first_byte[static_cast<unsigned char>(text[p])]) {
      const SpecialToken& t = m.tokens[index];
      if (t.bytes.size() <= length - p && std::memcmp(text + p, t.bytes.data(), t.bytes.size()) == 0) {
        matched = t.bytes.size();
        matched_id = t.id;
        break;
      }
    }
    if (matched == 0) {
      ++p;
      continue;
    }
    // A special token that starts in a plain range is stepped over without moving f, so its
    // characters are encoded later as ordinary text.
    if (!in_plain(p)) {
      if (!encode_range(text, f, p, cuts, cut_cursor, ids, error)) return false;
      ids.push_back(matched_id);
      f = p + matched;
    }
    p += matched;
  }
  return encode_range(text, f, length, cuts, cut_cursor, ids, error);
}

// Cuts at or before `begin` are dropped first, including those that fell inside a special token.
// For [0, 10) with cuts 4 and 10, the segments are [0, 4) and [4, 10), and cut 10 is left for the
// next range to drop.
bool Tokenizer::encode_range(const char* text, uint64_t begin, uint64_t end,
                             const std::vector<uint64_t>& cuts, size_t& cut_cursor,
                             std::vector<int32_t>& ids, std::string& error) {
  while (cut_cursor < cuts.size() && cuts[cut_cursor] <= begin) ++cut_cursor;
  while (cut_cursor < cuts.size() && cuts[cut_cursor] < end) {
    if (!encode_segment(text + begin, cuts[cut_cursor] - begin, ids, error)) return false;
    begin = cuts[cut_cursor];
    ++cut_cursor;
  }
  return encode_segment(text + begin, end - begin, ids, error);
}

bool Tokenizer::encode_segment(const char* text, size_t length, std::vector<int32_t>& ids,
                               std::string& error) {
  if (length == 0) return true;
  split(text, length, piece_ends_);
  uint64_t start = 0;
  for (const uint64_t end : piece_ends_) {
    const char* piece = text + start;
    const size_t n = end - start;
    start = end;
    uint64_t hash = 0;
    // Longer pieces bypass the cache for both lookup and storing, so their hash stays 0 and is not
    // used.
    if (n <= kCachedPieceMax) {
      if (cache_slots_.empty()) cache_slots_.assign(kCacheInitialSlots, CacheSlot{});
      hash = piece_hash(piece, n);
      const size_t mask = cache_slots_.size() - 1;
      bool hit = false;
      for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const CacheSlot& s = cache_slots_[i];
        // Length 0 marks a free slot, which relies on the split function producing no empty
        // pieces.
        if (s.length == 0) break;
        // The bytes are compared as well, since different pieces can share a hash.
        if (s.hash == hash && s.length == n && std::memcmp(cache_text_.data() + s.offset, piece, n) == 0) {
          ids.insert(ids.end(), cache_ids_.begin() + s.first_id, cache_ids_.begin() + s.first_id + s.id_count);
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    // Marks where this piece's ids begin, so that only they are copied into the cache.
    const size_t before = ids.size();
    if (!encode_piece(piece, n, ids, error)) return false;
    if (n <= kCachedPieceMax && cache_count_ < kCacheEntriesMax) {
      // Growing before the insert keeps the table at most half full, so that probing ends. With
      // 4096 slots and 2048 entries, 4096 < 4098 doubles it to 8192.
      if (cache_slots_.size() < 2 * cache_count_ + 2) cache_grow();
      // The mask and slot are worked out again because growing changes both.
      const size_t mask = cache_slots_.size() - 1;
      size_t i = hash & mask;
      while (cache_slots_[i].length != 0) i = (i + 1) & mask;
      CacheSlot& s = cache_slots_[i];
      s.hash = hash;
      s.offset = static_cast<uint32_t>(cache_text_.size());
      s.length = static_cast<uint32_t>(n);
      s.first_id = static_cast<uint32_t>(cache_ids_.size());
      s.id_count = static_cast<uint32_t>(ids.size() - before);
      cache_text_.append(piece, n);
      cache_ids_.insert(cache_ids_.end(), ids.begin() + static_cast<ptrdiff_t>(before), ids.end());
      ++cache_count_;
    }
  }
  return true;
}

bool Tokenizer::encode_piece(const char* piece, size_t n, std::vector<int32_t>& ids, std::string& error) {
  // A piece that is a token by itself skips merging, even if the merges would have given other
  // ids.
  if (!whole_piece_ids.empty()) {
    auto it = whole_piece_ids.find(std::string_view(piece, n));
    if (it != whole_piece_ids.end()) {
      ids.push_back(it->second);
      return true;
    }
  }
  if (sentencepiece) {
    symbols_.clear();
    size_t i = 0;
    while (i < n) {
      const auto lead = static_cast<unsigned char>(piece[i]);
      size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // A character cut short by the end of the piece is taken one byte at a time.
      if (i + len > n) len = 1;
      std::string_view ch(piece + i, len);
      // U+2581 is looked up as a space. Only the lookup key changes: if it has no token, the
      // fallback below still uses the three original bytes.
      if (ch == "\xE2\x96\x81") ch = std::string_view(" ", 1);
      auto it = char_ids.find(ch);
      if (it != char_ids.end()) {
        symbols_.push_back(it->second);
      } else {
        // load made sure that every byte has a token in this mode, so no -1 can get into symbols_.
        for (size_t k = 0; k < len; ++k) symbols_.push_back(byte_ids[static_cast<unsigned char>(piece[i + k])]);
      }
      i += len;
    }
    merge_with_heap(ids);
    return true;
  }
  // All bytes are checked before merging, so a failing piece adds no ids of its own.
  for (size_t i = 0; i < n; ++i) {
    if (byte_ids[static_cast<unsigned char>(piece[i])] < 0) {
      error = "a byte has no token in the vocabulary";
      return false;
    }
  }
  if (n == 1) {
    ids.push_back(byte_ids[static_cast<unsigned char>(piece[0])]);
    return true;
  }
  // Short pieces merge in fixed arrays on the stack, rescanning for the best pair each time.
  // Longer ones use the heap, which avoids a full scan per merge. Both must choose the lowest
  // rank, leftmost on ties, to give the same ids.
  if (n <= kArrayMergeMax) {
    int32_t sym[kArrayMergeMax];
    int32_t rank[kArrayMergeMax];  // rank of the pair (i, i + 1); -1 = none
    int32_t merged[kArrayMergeMax];
    size_t count = n;
    for (size_t i = 0; i < n; ++i) sym[i] = byte_ids[static_cast<unsigned char>(piece[i])];
    auto look = [&](size_t i) {
      if (i + 1 >= count || !find_merge(sym[i], sym[i + 1], &rank[i], &merged[i])) rank[i] = -1;
    };
    for (size_t i = 0; i + 1 < count; ++i) look(i);
    for (;;) {
      size_t best = count;
      for (size_t i = 0; i + 1 < count; ++i) {
        // The strict comparison keeps the leftmost of several pairs with equal rank.
        if (rank[i] >= 0 && (best == count || rank[i] < rank[best])) best = i;
      }
      if (best == count) break;
      sym[best] = merged[best];
      // Closes the gap left by the right-hand symbol; pairs further right keep their ranks and
      // just move down one place.
      for (size_t i = best + 1; i + 1 < count; ++i) {
        sym[i] = sym[i + 1];
        rank[i] = rank[i + 1];
        merged[i] = merged[i + 1];
      }
      --count;
      // Only the pairs touching the merged symbol change. In a b c, merging b and c first leaves
      // position 1 as the last symbol, with no pair, and position 0 is looked up again with the
      // new right neighbour.
      look(best);
      if (best > 0) look(best - 1);
    }
    ids.insert(ids.end(), sym, sym + count);
    return true;
  }
  symbols_.resize(n);
  for (size_t i = 0; i < n; ++i) symbols_[i] = byte_ids[static_cast<unsigned char>(piece[i])];
  merge_with_heap(ids);
  return true;
}

// Merges symbols_ by lowest rank, leftmost first, with a candidate heap.
void Tokenizer::merge_with_heap(std::vector<int32_t>& ids) {
  const auto n = static_cast<int32_t>(symbols_.size());
  next_.resize(static_cast<size_t>(n));
  prev_.resize(static_cast<size_t>(n));
  dead_.assign(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) {
    // The symbols form a linked list over fixed positions, where n marks the end and -1 the start,
    // so a merge moves nothing.
    next_[static_cast<size_t>(i)] = i + 1;
    prev_[static_cast<size_t>(i)] = i - 1;
  }
  heap_.clear();
  auto cmp = [](const HeapEntry& a, const HeapEntry& b) {
    return heap_less(b.rank, b.position, a.rank, a.position);  // min-heap
  };
  auto push = [&](int32_t pos) {
    if (pos < 0) return;
    const int32_t nx = next_[static_cast<size_t>(pos)];
    if (nx >= n) return;
    const int32_t l = symbols_[static_cast<size_t>(pos)];
    const int32_t r = symbols_[static_cast<size_t>(nx)];
    int32_t rank;
    int32_t merged;
    if (!find_merge(l, r, &rank, &merged)) return;
    heap_.push_back(HeapEntry{rank, pos, l, r, merged});
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  };
  for (int32_t i = 0; i + 1 < n; ++i) push(i);
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    const HeapEntry e = heap_.back();
    heap_.pop_back();
    const auto pos = static_cast<size_t>(e.position);
    // Entries are not removed from the heap when their symbols change, so each is checked when
    // popped. If b and c merge first in a b c, the older entry for a and b finds a different right
    // symbol and is skipped.
    if (dead_[pos] || symbols_[pos] != e.left) continue;
    const int32_t nx = next_[pos];
    if (nx >= n || symbols_[static_cast<size_t>(nx)] != e.right) continue;
    symbols_[pos] = e.merged;
    // The merged symbol lives on at the left position and the right one is unlinked, so positions
    // keep their text order for breaking ties.
    dead_[static_cast<size_t>(nx)] = 1;
    const int32_t after = next_[static_cast<size_t>(nx)];
    next_[pos] = after;
    if (after < n) prev_[static_cast<size_t>(after)] = e.position;
    push(e.position);
    // The left neighbour now faces a new symbol and may form a new pair; at the start this is -1,
    // which push ignores.
    push(prev_[pos]);
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!dead_[static_cast<size_t>(i)]) ids.push_back(symbols_[static_cast<size_t>(i)]);
  }
}

}  // namespace trevik::program::grammar
