/*
 * Keeps freed blocks of 1 MiB or more for reuse. alloc tries a free entry of exactly the size,
 * then carves a piece from a reserved arena, and only then asks the heap. release looks up the
 * block's arena: an arena piece merges with its free neighbours, while a loose block is kept or
 * freed whole. One mutex guards the free list and the maps; smaller requests touch neither.
 */
#include "core/big_blocks.h"

#include <cstring>
#include <new>

namespace trevik::core {

namespace {

// Memory from the aligned operator new must go back through the delete with the same alignment, so
// give_back passes this value too.
constexpr std::align_val_t kAlign{BigBlockCache::kPage};

void* fresh(std::uint64_t bytes) { return ::operator new(static_cast<std::size_t>(bytes), kAlign); }

void* fresh_or_null(std::uint64_t bytes) {
  return ::operator new(static_cast<std::size_t>(bytes), kAlign, std::nothrow);
}

void give_back(void* p) { ::operator delete(p, kAlign); }

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
void* pointer(std::uint64_t a) { return reinterpret_cast<void*>(a); }

}  // namespace

BigBlockCache::~BigBlockCache() {
  for (const BigFreeEntry& e : free_) {
    // A free entry inside an arena is a piece of a larger allocation and cannot be freed alone;
    // the last loop frees the arena whole.
    if (arena_of(e.address) == arenas_.end()) give_back(pointer(e.address));
  }
  // Unregistering comes before the arenas are freed, while the addresses are still valid.
  for (const auto& [start, reg] : registrations_) {
    if (reg.hooks != nullptr && reg.hooks->unregister_block != nullptr) reg.hooks->unregister_block(pointer(start));
  }
  for (const auto& [start, bytes] : arenas_) give_back(pointer(start));
}

// The caller holds the mutex. The last arena starting at or below the address is the only
// candidate, and its end is exclusive: an arena at 0x100000 of 0x200000 bytes holds 0x2FFFFF but
// not 0x300000.
std::map<std::uint64_t, std::uint64_t>::const_iterator BigBlockCache::arena_of(std::uint64_t a) const {
  auto it = arenas_.upper_bound(a);
  if (it == arenas_.begin()) return arenas_.end();
  --it;
  return a < it->first + it->second ? it : arenas_.end();
}

bool BigBlockCache::in_registered(std::uint64_t a) const {
  auto it = registrations_.upper_bound(a);
  if (it == registrations_.begin()) return false;
  --it;
  return a < it->first + it->second.bytes;
}

void* BigBlockCache::alloc(std::uint64_t n) {
  if (n < kLarge) return ::operator new(static_cast<std::size_t>(n));
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry of exactly the size, page-locked ones first.
  std::size_t exact = free_.size();
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (free_[i].bytes != n) continue;
    if (in_registered(free_[i].address)) {
      exact = i;
      break;
    }
    if (exact == free_.size()) exact = i;
  }
  if (exact < free_.size()) {
    const std::uint64_t a = free_[exact].address;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(exact));
    return pointer(a);
  }
  // The smallest arena piece that holds it, page-locked ones first; loose
  // blocks are never carved.
  std::size_t best = free_.size();
  bool best_registered = false;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    const BigFreeEntry& e = free_[i];
    if (e.bytes < n || arena_of(e.address) == arenas_.end()) continue;
    const bool reg = in_registered(e.address);
    // Being page-locked outranks a tighter fit; size decides only between pieces of the same kind.
    if (best == free_.size() || (reg && !best_registered) ||
        (reg == best_registered && e.bytes < free_[best].bytes)) {
      best = i;
      best_registered = reg;
    }
  }
  if (best < free_.size()) {
    const BigFreeEntry e = free_[best];
    const std::uint64_t g = (n + kPage - 1) / kPage * kPage;
    // A remainder under 1 MiB could not serve a large request, so the piece is then handed out
    // whole. For n = 1,500,000, g is 1,503,232: a 2 MiB piece goes out unsplit, a 4 MiB piece
    // leaves 2,691,072 bytes free.
    if (e.bytes < g + kLarge) {
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
      if (e.bytes != n) carved_[e.address] = e.bytes;
    } else {
      free_[best] = {e.address + g, e.bytes - g};
      carved_[e.address] = g;
    }
    return pointer(e.address);
  }
  return fresh(n);
}

void BigBlockCache::release(void* p, std::uint64_t n) {
  if (p == nullptr) return;
  if (n < kLarge) {
    ::operator delete(p);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t start = address(p);
  // The caller knows only the size it asked for. carved_ holds the piece's real length, so
  // rounding and unsplit remainders return to the arena too.
  if (auto c = carved_.find(start); c != carved_.end()) {
    n = c->second;
    carved_.erase(c);
  }
  const auto arena = arena_of(start);
  if (arena != arenas_.end()) {
    std::uint64_t end = start + n;
    // Running backwards lets an entry be erased without skipping one not yet visited. One pass is
    // enough, because free pieces of an arena are merged at each release and so at most one
    // touches either side.
    for (std::size_t i = free_.size(); i-- > 0;) {
      const BigFreeEntry e = free_[i];
      // Two arenas may lie side by side in memory, but they are separate allocations and must not
      // merge.
      if (arena_of(e.address) != arena) continue;
      if (e.address + e.bytes == start) {
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        start = e.address;
      } else if (e.address == end) {
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        end = e.address + e.bytes;
      }
    }
    free_.push_back({start, end - start});
    return;
  }
  std::size_t loose = 0;
  for (const BigFreeEntry& e : free_) {
    if (arena_of(e.address) == arenas_.end()) ++loose;
  }
  // With four loose blocks already kept, the next one goes straight back to the heap.
  if (loose >= kLooseKept) {
    give_back(p);
    return;
  }
  free_.push_back({start, n});
}

bool BigBlockCache::prefault(std::uint64_t size, std::uint64_t count, const BigBlockHooks* hooks) {
  if (size < kLarge || count == 0) return true;
  std::vector<void*> blocks;
  std::vector<bool> reg;
  blocks.reserve(static_cast<std::size_t>(count));
  // Blocks are prepared without the lock and enter the cache only after the last one succeeds, so
  // other threads are not held up and a failure adds nothing.
  for (std::uint64_t i = 0; i < count; ++i) {
    void* b = fresh_or_null(size);
    if (b == nullptr) {
      for (std::size_t j = 0; j < blocks.size(); ++j) {
        if (reg[j]) hooks->unregister_block(blocks[j]);
        give_back(blocks[j]);
      }
      return false;
    }
    // A refused registration is not a failure: the block still becomes an arena, just not a
    // page-locked one.
    const bool r = hooks != nullptr && hooks->register_block != nullptr && hooks->register_block(b, size);
    // Zeroing touches every page before a request uses it.
    std::memset(b, 0, static_cast<std::size_t>(size));
    blocks.push_back(b);
    reg.push_back(r);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const std::uint64_t a = address(blocks[j]);
    free_.push_back({a, size});
    arenas_.emplace(a, size);
    if (reg[j]) registrations_.emplace(a, Registration{hooks, size});
  }
  return true;
}

std::uint64_t BigBlockCache::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t total = 0;
  for (std::size_t i = free_.size(); i-- > 0;) {
    const BigFreeEntry e = free_[i];
    if (arena_of(e.address) != arenas_.end()) continue;
    give_back(pointer(e.address));
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
    total += e.bytes;
  }
  return total;
}

// Counts arenas at full size, whether their pieces are free or in use.
std::uint64_t BigBlockCache::arena_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [start, bytes] : arenas_) total += bytes;
  return total;
}

std::vector<BigFreeEntry> BigBlockCache::free_list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_;
}

bool BigBlockCache::registered(const void* p) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_registered(address(p));
}

BigBlockCache& big_blocks() {
  // Never destroyed: blocks may be freed by static destructors after main.
  static BigBlockCache* cache = new BigBlockCache();
  return *cache;
}

void* big_alloc(std::uint64_t bytes) { return big_blocks().alloc(bytes); }
void big_free(void* p, std::uint64_t bytes) { big_blocks().release(p, bytes); }
bool big_prefault(std::uint64_t block_bytes, std::uint64_t count, const BigBlockHooks* hooks) {
  return big_blocks().prefault(block_bytes, count, hooks);
}
std::uint64_t big_trim() { return big_blocks().trim(); }

}  // namespace trevik::core
