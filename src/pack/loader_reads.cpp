// The read side of the weight loader: open files, unbuffered reads with a
// buffered fallback, and the staging slots the readers read into.
#include <cuda_runtime.h>

#include <algorithm>
#include <cerrno>

#include "pack/weight_loader.h"
#include "platform/file.h"
#include "platform/host_memory.h"

namespace trevik::pack {

namespace {

constexpr uint64_t kAlign = 4096;
// Room for the rounding in read_staged: up to 4095 bytes before the wanted range and up to 4095
// after it, so at most 8190 beyond the read size.
constexpr uint64_t kReadSlack = 8192;

uint64_t round_up_4096(uint64_t n) {
  return (n + kAlign - 1) & ~(kAlign - 1);
}

// Moves the pointer up by at most 4095 bytes, so the caller must allocate kAlign extra and keep
// the original pointer for freeing.
uint8_t* aligned_start(void* allocation) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(allocation) + kAlign - 1) &
                                    ~uintptr_t{kAlign - 1});
}

void* pinned_alloc(uint64_t bytes) {
  void* p = nullptr;
  if (cudaHostAlloc(&p, bytes, cudaHostAllocPortable) != cudaSuccess) {
    // Clears the recorded failure so that a later CUDA error check does not report it.
    cudaGetLastError();
    return nullptr;
  }
  return p;
}

}  // namespace

// Handles are cached by path or by fd:N. One usable handle, direct or buffered, is enough; when
// both fail nothing is cached, so the next call tries again.
bool WeightLoader::open_file(const core::PlanFile& entry, OpenFile& out, std::string& error) {
  const bool by_path = entry.descriptor < 0;
  const std::string key = by_path ? entry.path : "fd:" + std::to_string(entry.descriptor);
  auto it = files_.find(key);
  if (it == files_.end()) {
    OpenFile f;
    if (by_path) {
      f.direct = platform::file_open_direct(entry.path);
      f.buffered = platform::file_open_read(entry.path);
      f.owned = true;
    } else {
      f.direct = platform::file_reopen_overlapped(entry.descriptor);
      f.buffered = entry.descriptor;
      f.owned = false;
    }
    if (f.direct < 0 && f.buffered < 0) {
      error = "cannot open " + key;
      return false;
    }
    it = files_.emplace(key, f).first;
  }
  if (it->second.direct < 0) all_direct_ = false;
  out = it->second;
  return true;
}

bool WeightLoader::read_direct(const OpenFile& file, void* destination, uint64_t n, uint64_t offset) {
  auto* dst = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  if (file.direct >= 0) {
    while (done < n) {
      const int64_t got = platform::file_read_at(file.direct, dst + done, n - done, offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
      // A short read that ends off a 4096 boundary would leave the next direct read unaligned. If
      // 5000 of 10000 bytes arrive, the loop stops and the buffered handle reads the other 5000,
      // which alone count as fallback bytes.
      if (static_cast<uint64_t>(got) % kAlign != 0 && done < n) break;
    }
  }
  if (done >= n) return true;
  if (file.buffered < 0 || !platform::file_read_exact_at(file.buffered, dst + done, n - done, offset + done))
    return false;
  fallback_bytes_.fetch_add(n - done);
  return true;
}

// Widens the range to whole 4096-byte blocks and returns a pointer to the wanted bytes inside
// buffer, which must hold the widened span. For offset 5000 and n = 100, lead is 904, the read
// covers 4096 to 8191, and the result is buffer + 904.
const uint8_t* WeightLoader::read_staged(const OpenFile& file, uint8_t* buffer, uint64_t offset, uint64_t n) {
  const uint64_t lead = offset % kAlign;
  if (file.direct >= 0) {
    const uint64_t start = offset - lead;
    const uint64_t span = round_up_4096(lead + n);
    uint64_t got = 0;
    // Stops at lead + n rather than at span, since the file may end inside the last block.
    while (got < lead + n) {
      const int64_t r = platform::file_read_at(file.direct, buffer + got, span - got, start + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    if (got >= lead + n) return buffer + lead;
  }
  // The fallback reads the whole range again to the start of buffer, so no lead applies to its
  // result.
  if (file.buffered < 0 || !platform::file_read_exact_at(file.buffered, buffer, n, offset)) return nullptr;
  fallback_bytes_.fetch_add(n);
  return buffer;
}

// Relies on pinned_ still telling how the slot was allocated, so that flag may change only after
// the buffers are freed.
void WeightLoader::free_slot_buffers(StagingSlot& slot) {
  if (pinned_) {
    if (slot.read_allocation != nullptr) cudaFreeHost(slot.read_allocation);
    if (slot.conversion_allocation != nullptr) cudaFreeHost(slot.conversion_allocation);
  } else {
    platform::aligned_free_checked(slot.read_allocation);
    platform::aligned_free_checked(slot.conversion_allocation);
  }
  slot = StagingSlot{};
}

bool WeightLoader::prepare_staging(int32_t readers, uint64_t read_size, uint64_t conversion_size, bool pinned,
                                   std::string& error) {
  if (readers < 1) return true;
  // Once pinned, staging stays pinned until it is released. The choice is saved here because
  // release_staging resets pinned_.
  const bool want_pinned = pinned || pinned_;
  if (staging_.size() >= static_cast<size_t>(readers) && want_pinned == pinned_ && read_size_ >= read_size &&
      conversion_size_ >= conversion_size)
    return true;
  if (want_pinned != pinned_ || read_size_ < read_size || conversion_size_ < conversion_size)
    release_staging();
  pinned_ = want_pinned;
  read_size_ = std::max(read_size_, read_size);
  conversion_size_ = std::max(conversion_size_, conversion_size);
  while (staging_.size() < static_cast<size_t>(readers)) staging_.emplace_back();

  for (StagingSet& set : staging_) {
    for (StagingSlot& slot : set.slots) {
      // Slots that kept their buffers are skipped, so asking only for more readers allocates just
      // the new sets.
      if (slot.read_allocation == nullptr) {
        if (pinned_) {
          slot.read_allocation = pinned_alloc(read_size_ + kReadSlack + kAlign);
          slot.read = slot.read_allocation != nullptr ? aligned_start(slot.read_allocation) : nullptr;
        } else {
          slot.read_allocation = platform::aligned_alloc_checked(read_size_ + kReadSlack, kAlign);
          slot.read = static_cast<uint8_t*>(slot.read_allocation);
        }
        if (slot.read_allocation == nullptr) {
          // The figure covers both read buffers of every set, not just the one that failed: 4 sets
          // of 8 MiB give 8 * (8 MiB + 8 KiB), shown as 64 MiB.
          const uint64_t mib = static_cast<uint64_t>(staging_.size()) * 2 * (read_size_ + kReadSlack) >> 20;
          error = std::string("no ") + (pinned_ ? "pinned " : "") + "memory for the file read staging (" +
                  std::to_string(mib) + " MiB): free memory or load again";
          // Drops the slots already filled too, so a failed call leaves no partial staging.
          release_staging();
          return false;
        }
      }
      if (conversion_size_ != 0 && slot.conversion_allocation == nullptr) {
        if (pinned_) {
          slot.conversion_allocation = pinned_alloc(conversion_size_ + kAlign);
          slot.conversion =
              slot.conversion_allocation != nullptr ? aligned_start(slot.conversion_allocation) : nullptr;
        } else {
          slot.conversion_allocation = platform::aligned_alloc_checked(conversion_size_, kAlign);
          slot.conversion = static_cast<uint8_t*>(slot.conversion_allocation);
        }
        if (slot.conversion_allocation == nullptr) {
          error = "no memory for the file read staging";
          release_staging();
          return false;
        }
      }
    }
  }
  return true;
}

void WeightLoader::release_staging() {
  for (StagingSet& set : staging_)
    for (StagingSlot& slot : set.slots) free_slot_buffers(slot);
  staging_.clear();
  pinned_ = false;
  read_size_ = 0;
  conversion_size_ = 0;
}

// A file opened without a direct handle makes this false even if nothing was read from it.
bool WeightLoader::reads_were_direct() const {
  return all_direct_ && fallback_bytes_.load() == 0;
}

// The pointer is good until the staging is released, which prepare_staging may do when sizes or
// pinning change.
const uint8_t* WeightLoader::staging_read_buffer(size_t set, int slot) const {
  if (set >= staging_.size() || slot < 0 || slot > 1) return nullptr;
  return staging_[set].slots[slot].read;
}

}  // namespace trevik::pack
