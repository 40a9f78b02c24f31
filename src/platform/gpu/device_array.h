// Device arrays whose address range is reserved once and backed chunk by chunk as positions
// are used, the KV arrays of a session charged to a per-card budget, and the copy between a
// flat host buffer and a row-laid device region.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu/device_handles.h"

namespace trevik::core {

struct DeviceArray {
  struct Chunk {
    uint64_t offset = 0;
    uint64_t bytes = 0;
    CUmemGenericAllocationHandle handle = 0;
  };

  void* base = nullptr;
  uint64_t capacity = 0;
  int64_t mapped = 0;
  uint64_t granularity = 0;
  uint64_t step = 0;
  int32_t device = -1;
  bool uncertain = false;
  bool out_of_memory = false;
  bool plain = false;
  std::vector<Chunk> chunks;

  DeviceArray() = default;
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray();

  // Reserves `bytes` (or allocates them plainly without virtual memory management).
  static bool init(DeviceArray& array, uint64_t bytes, std::string& error, uint64_t step_multiplier = 1);
  // Makes at least `bytes` usable, leaving `reserve` bytes of the card free.
  static bool grow(DeviceArray& array, uint64_t bytes, uint64_t reserve, std::string& error,
                   cudaStream_t stream);
  static uint64_t grow_bytes(const DeviceArray& array, uint64_t bytes);
  // Releases the chunks lying wholly at or beyond `bytes`.
  static void shrink(DeviceArray& array, uint64_t bytes);
};

// The KV budget of one card, shared by its sessions.
struct KvPoolBudget {
  std::atomic<uint64_t> limit{0};  // read without the mutex; may change at any time
  uint64_t used = 0;               // changed only under the mutex
  std::mutex mutex;
};

struct KvArrays {
  std::vector<std::unique_ptr<DeviceArray>> arrays;
  std::vector<uint64_t> per_position_bytes;
  std::vector<uint64_t> fixed_bytes;
  int64_t backed_positions = 0;
  uint64_t first_stride = 0;
  uint64_t extra_bytes = 0;

  KvArrays() = default;
  KvArrays(const KvArrays&) = delete;
  KvArrays& operator=(const KvArrays&) = delete;

  void* add(uint64_t bytes_per_position, int64_t most_positions, std::string& error);
  void* add_bytes(uint64_t bytes, std::string& error);
  uint64_t add_many(const std::vector<uint64_t>& sizes, int64_t most_positions, std::vector<void*>& addresses,
                    std::string& error);
  bool back(int64_t positions, KvPoolBudget& budget, cudaStream_t stream, bool& no_room, std::string& error,
            uint64_t reserve);
  void trim(int64_t positions, KvPoolBudget& budget);
  // Gives every charge of the arrays back to the budget and destroys them.
  void destroy(KvPoolBudget& budget);

  uint64_t need_bytes(int64_t positions) const;
  uint64_t mapped_bytes() const;
  uint64_t position_bytes() const;
  uint64_t position_stride() const;
  uint64_t floor_bytes() const;
  bool out_of_memory() const;
  bool backing_certain() const;

 private:
  uint64_t target(size_t i, int64_t positions) const;
  // Bytes currently charged to the budget for these arrays.
  uint64_t charged_ = 0;
};

// Copies `bytes` of a row-laid device region (rows of `row_bytes`, `row_pitch` apart; pitch 0:
// contiguous) starting at byte `start` to or from a flat host buffer.
bool copy_wrapped(void* flat, void* region, uint64_t start, uint64_t bytes, uint64_t row_bytes,
                  uint64_t row_pitch, bool device_to_host);

}  // namespace trevik::core
