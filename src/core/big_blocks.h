// The large-block cache: byte buffers of 1 MiB or more (checkpoint images,
// cells read back to park a conversation, the store's buffers) are kept for
// reuse when freed. A caller may reserve a run of equal, zero-filled blocks
// in advance, optionally page-locked through hooks it supplies; requests are
// carved out of those reserved blocks and freed pieces merge back. Smaller
// requests go to the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace trevik::core {

// The page-locking pair a caller of big_prefault hands over. The cache keeps
// the pointer (never owns it): the hooks must outlive the process's use of
// the blocks.
struct BigBlockHooks {
  bool (*register_block)(void* block, std::uint64_t bytes) = nullptr;
  void (*unregister_block)(void* block) = nullptr;
};

struct BigFreeEntry {
  std::uint64_t address = 0;
  std::uint64_t bytes = 0;
  bool operator==(const BigFreeEntry&) const = default;
};

// One cache; the process has one (below) and tests make their own.
class BigBlockCache {
 public:
  static constexpr std::uint64_t kLarge = 1ull << 20;  // the threshold
  static constexpr std::uint64_t kPage = 4096;
  static constexpr std::size_t kLooseKept = 4;

  BigBlockCache() = default;
  // Gives loose blocks back; arenas stay with their owner (the process).
  ~BigBlockCache();
  BigBlockCache(const BigBlockCache&) = delete;
  BigBlockCache& operator=(const BigBlockCache&) = delete;

  void* alloc(std::uint64_t bytes);
  // `bytes` is the size that was asked of alloc.
  void release(void* p, std::uint64_t bytes);
  // Reserves `count` zeroed blocks of `block_bytes`; false (nothing added)
  // when the memory could not be had.
  bool prefault(std::uint64_t block_bytes, std::uint64_t count, const BigBlockHooks* hooks);
  // Gives every loose block back to the system; the bytes released.
  std::uint64_t trim();

  // ---- figures ----
  std::uint64_t arena_bytes() const;
  std::vector<BigFreeEntry> free_list() const;
  bool registered(const void* p) const;

 private:
  struct Registration {
    const BigBlockHooks* hooks = nullptr;
    std::uint64_t bytes = 0;
  };
  // The arena holding address a, or arenas_.end().
  std::map<std::uint64_t, std::uint64_t>::const_iterator arena_of(std::uint64_t a) const;
  bool in_registered(std::uint64_t a) const;

  mutable std::mutex mutex_;
  std::vector<BigFreeEntry> free_;
  std::map<std::uint64_t, std::uint64_t> arenas_;
  std::map<std::uint64_t, Registration> registrations_;
  std::map<std::uint64_t, std::uint64_t> carved_;
};

// The process-wide cache, created on first use and never destroyed.
BigBlockCache& big_blocks();
void* big_alloc(std::uint64_t bytes);
void big_free(void* p, std::uint64_t bytes);
bool big_prefault(std::uint64_t block_bytes, std::uint64_t count, const BigBlockHooks* hooks);
std::uint64_t big_trim();

// Draws from the process-wide cache; all instances are equal.
template <class T>
struct BigBlockAllocator {
  using value_type = T;
  BigBlockAllocator() noexcept = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(big_alloc(static_cast<std::uint64_t>(n) * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { big_free(p, static_cast<std::uint64_t>(n) * sizeof(T)); }
  template <class U>
  bool operator==(const BigBlockAllocator<U>&) const noexcept {
    return true;
  }
};

using BigBytes = std::vector<std::uint8_t, BigBlockAllocator<std::uint8_t>>;

}  // namespace trevik::core
