// Host memory primitives: big regions for the whole run (large pages where the
// system grants them, else reserved and committed in 1 GiB pieces), locking in
// RAM, prefetching, aligned allocation and their small helpers.
//
// These functions keep no shared state apart from the page size and the sizes
// of the regions they mapped (so that virtual_free can release a region from
// its address alone). They never print: reports go back to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::platform {

inline constexpr uint64_t kArenaCommitPiece = uint64_t{1} << 30;
inline constexpr uint64_t kLockPiece = uint64_t{1} << 30;
inline constexpr uint64_t kLockPieceWithProgress = uint64_t{256} << 20;
inline constexpr uint64_t kUnlockPiece = uint64_t{1} << 30;
inline constexpr uint64_t kPrefetchEntry = uint64_t{128} << 10;
inline constexpr size_t kPrefetchBatch = 512;

// One region of expert copies in RAM. arena_alloc fills the allocation fields;
// the pinning code fills the rest.
struct RamArena {
  void* address = nullptr;        // first usable byte; null when allocation failed
  uint64_t bytes = 0;             // requested size
  uint32_t pageable = 1;          // 1: ordinary pages (lock to keep resident); 0: large pages
  std::string page_text;          // the report of arena_alloc
  uint64_t locked_bytes = 0;      // bytes locked in RAM for the arena
  uint64_t pinned_bytes = 0;      // bytes registered with the GPU driver
  bool sliced = false;            // registered in slices
  int slice_count = 0;
  std::vector<uint64_t> slice_offsets;
  void* reservation_base = nullptr;  // what virtual_free releases
  uint64_t reservation_bytes = 0;
};

// The result of lock_in_ram. A lock is complete only when ok is true and
// locked reaches the size asked for: ok is also true when locking stopped
// part-way after at least one piece.
struct LockResult {
  bool ok = false;
  uint64_t locked = 0;  // bytes locked from the start of the region
  std::string message;
};

// Called after every locked piece with the bytes locked so far.
using LockProgress = std::function<void(uint64_t locked)>;

// Allocates a region of `size` bytes: huge pages when the system grants them
// (`pageable` 0), otherwise a reservation committed in 1 GiB pieces of ordinary
// pages with transparent huge pages requested (`pageable` 1). `report` says
// which, or why the allocation failed. A non-empty `shared_path` is refused.
// On success `reservation_base` is the address and `reservation_bytes` the
// requested size; on failure both are zero and nothing stays allocated.
void* arena_alloc(uint64_t size, int& pageable, std::string& report, const std::string& shared_path,
                  uint64_t identity, void*& reservation_base, uint64_t& reservation_bytes);

// Keeps a region resident: raises the soft memlock limit to the hard one, then
// locks the region from its start in pieces of 1 GiB (256 MiB with a progress
// callback). A partial lock is never undone.
LockResult lock_in_ram(void* address, uint64_t size, const LockProgress& progress = {});
// The same with a chosen piece size.
LockResult lock_in_ram_pieces(void* address, uint64_t size, uint64_t piece, const LockProgress& progress);

// Unlocks a whole region in pieces of 1 GiB; nothing for a null address or size 0.
void unlock_ram(void* address, uint64_t size);
// Unlocks every page that [offset, offset + length) of the region touches.
// False when the range does not lie inside the region.
bool unlock_ram_range(void* address, uint64_t total, uint64_t offset, uint64_t length);

// Asks the system to read address ranges in ahead of use, in entries of 128 KiB
// (each range starting at its page boundary) handed over 512 at a time.
void prefetch_ranges(const uint64_t* addresses, const uint64_t* sizes, size_t count);
void prefetch_range(const void* address, uint64_t size);
// The entries prefetch_ranges would build, handed to `sink` batch by batch.
struct PrefetchEntry {
  uint64_t address;
  uint64_t length;
};
void for_each_prefetch_batch(const uint64_t* addresses, const uint64_t* sizes, size_t count,
                             const std::function<void(const PrefetchEntry* entries, size_t n)>& sink);

// Null, without allocating, for size 0 or an alignment that is 0 or not a
// power of two.
void* aligned_alloc_checked(uint64_t size, uint64_t alignment);
void aligned_free_checked(void* pointer);

// A reserved and committed read-write block of ordinary pages; null on failure.
// Release it with virtual_free.
void* ram_commit(uint64_t bytes);
// Releases a whole region made by arena_alloc or ram_commit; ignores null and
// addresses it did not make.
void virtual_free(void* address);

// The system page size (4096 when the system reports none), read once.
uint64_t page_size();
// Returns the runtime heap's free pages to the system.
void heap_trim();
// 0: the range became huge pages at once; 1: left to the system to convert in
// the background; 2: it stays on base pages.
int collapse_huge_pages(void* address, uint64_t size);

// "%.1f GiB" of a byte count.
std::string gib_text(uint64_t bytes);
// "; F GiB of commit charge free out of L GiB (RAM plus swap), R GiB of RAM",
// or "; the commit headroom is unknown".
std::string commit_headroom_text();

}  // namespace trevik::platform
