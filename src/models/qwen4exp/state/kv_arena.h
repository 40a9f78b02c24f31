// Elastic KV: address ranges reserved once per pool and backed with device memory page by page
// as a conversation grows, given back from the top as it shrinks. Device addresses never move,
// so captured graphs keep working. New pages read zero (or the pool's initial bytes).
#pragma once

#include <cuda.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp {

struct KvMapping {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  CUmemGenericAllocationHandle handle = 0;
};

// One reserved address range.
struct KvPool {
  uint8_t* base = nullptr;
  uint64_t page_bytes = 0;
  uint64_t fixed_bytes = 0;     // every backing includes these on top of the pages
  uint64_t reserved_bytes = 0;  // fixed + max pages, rounded up to the granularity
  std::vector<uint8_t> initial;
  std::vector<KvMapping> mappings;  // in address order, contiguous from offset 0

  uint64_t mapped() const { return mappings.empty() ? 0 : mappings.back().offset + mappings.back().bytes; }
};

struct KvArena {
  std::vector<KvPool> pools;
  int64_t max_pages = 0;
  int64_t cells_per_page = 0;
  int64_t cells_backed = 0;
  int64_t step_cells = 0;  // below 1: a grow maps its target in one piece
  uint8_t full_is_unbounded = 0;
  int64_t extra_cells = 0;  // added to every target before paging
  uint64_t granularity = 0;

  // What cells_backed reads when every pool backs all its pages and full_is_unbounded is set.
  static constexpr int64_t kUnbounded = (int64_t{1} << 61) - 1;

  KvArena() = default;
  KvArena(const KvArena&) = delete;
  KvArena& operator=(const KvArena&) = delete;
  ~KvArena() { release(); }

  // Reserves one range per pool (nothing backed). `fixed_bytes` may be shorter than the pools.
  bool init(const std::vector<uint64_t>& page_bytes, int64_t pages, int64_t cells_page, std::string& error,
            const std::vector<uint64_t>& fixed_bytes = {});
  bool grow(int64_t cells, std::string& error);
  bool shrink(int64_t cells, std::string& error);
  uint64_t bytes_at(int64_t cells) const;
  uint64_t bytes_to_grow(int64_t cells) const;
  uint64_t backed_bytes() const;
  void update_cells();
  void set_initial(size_t pool, std::vector<uint8_t> bytes);
  void release();

  // The bytes pool `p` is backed to for `cells` cells.
  uint64_t target_bytes(const KvPool& p, int64_t cells) const;
};

}  // namespace trevik::models::qwen4exp
