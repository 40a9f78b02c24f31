// Moving a session's running state between device memory and a checkpoint's
// host bytes: synchronous copies on the session's streams, and a deferred
// snapshot that packs on the device and copies out on its own stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/conversation_buffer.h"
#include "platform/gpu/device_handles.h"

namespace trevik::core {

// One piece of device memory.
struct StateSegment {
  void* device = nullptr;
  std::uint64_t bytes = 0;
};

// Segments whose bytes lie back to back in one host buffer, in list order.
struct StateRegion {
  std::uint8_t* host = nullptr;
  std::vector<StateSegment> segments;
};

struct StateGroup {
  std::vector<StateSegment> segments;
  cudaStream_t stream = nullptr;
  std::uint32_t device = 0;
};

// Synchronous copies of a list of regions on one stream.
struct StateRegionList {
  static bool check(const std::vector<StateRegion>& regions, std::string& error);
  static bool copy_in(const std::vector<StateRegion>& regions, cudaStream_t stream, std::string& error);
  static bool copy_out(const std::vector<StateRegion>& regions, cudaStream_t stream, std::string& error);
};

// A session's running state: host bytes first, then its device groups. The
// host image holds the leading bytes, then each group's segments back to back.
struct RunningStateRegions {
  std::vector<std::uint8_t> leading;
  std::vector<StateSegment> main;
  cudaStream_t main_stream = nullptr;
  StateGroup second;
  std::vector<StateGroup> further;

  // The bytes of the image after the leading host bytes.
  std::uint64_t device_bytes() const;
  // Device to host: fills the image after its leading bytes.
  bool copy_out(std::uint8_t* image, std::string& error) const;
  // Host to device, from the same offsets.
  bool copy_in(const std::uint8_t* image, std::string& error) const;
};

bool is_page_locked(const void* p);

// Device bytes into a conversation buffer resized to hold them, chunk by chunk; false (the
// runtime's error cleared) when a copy fails.
bool copy_device_to_buffer(ConversationBuffer& buffer, const void* device, std::uint64_t bytes);

// A snapshot that costs the session stream only the pack: the device-to-host
// copies run on the copy's own stream. One per device group; used from one
// thread at a time.
class DeferredCheckpointCopy {
 public:
  static constexpr std::uint64_t kBounceBytes = 1ull << 20;

  DeferredCheckpointCopy() = default;
  ~DeferredCheckpointCopy();
  DeferredCheckpointCopy(const DeferredCheckpointCopy&) = delete;
  DeferredCheckpointCopy& operator=(const DeferredCheckpointCopy&) = delete;

  bool reserve(std::uint64_t bytes, std::string& error);
  bool snapshot(const std::vector<StateRegion>& regions, cudaStream_t session, const void* marker,
                std::string& error);
  bool wait(std::string& error);
  bool copy_in(const std::vector<StateRegion>& regions, cudaStream_t stream, std::string& error);
  void release();

  std::uint64_t capacity() const { return capacity_; }
  const void* pending_marker() const { return marker_; }

 private:
  struct PendingCopy {
    std::uint8_t* host;
    const std::uint8_t* bounce;
    std::uint64_t bytes;
  };

  void* staging_ = nullptr;
  void* bounce_ = nullptr;
  std::uint64_t capacity_ = 0;
  int device_ = -1;
  cudaStream_t stream_ = nullptr;
  cudaEvent_t packed_ = nullptr;
  cudaEvent_t done_ = nullptr;
  std::vector<PendingCopy> pending_;
  const void* marker_ = nullptr;
};

}  // namespace trevik::core
