/*
 * Moves the bytes of one K/V plane to or from a conversation buffer through a single staging
 * vector. in_pieces hands its step byte ranges that lie wholly on one side of the resident
 * boundary, so a step deals with either the device plane or the host area, whose offsets restart
 * at 0 there. The first failing step ends the walk with false and leaves the earlier pieces
 * copied.
 */
#include "dense/cell_copy.h"

#include <algorithm>
#include <vector>

#include "dense/cuda_copy.h"
#include "platform/gpu/device_array.h"

namespace trevik::dense {

namespace {

// Walks [0, bytes) in pieces of at most one buffer chunk, split at the resident boundary.
template <class Step>
bool in_pieces(uint64_t resident, uint64_t bytes, Step step) {
  std::vector<uint8_t> staging(static_cast<size_t>(std::min(bytes, core::ConversationBuffer::kMaxChunk)));
  for (uint64_t at = 0; at < bytes;) {
    uint64_t n = std::min<uint64_t>(bytes - at, staging.size());
    // With 250 bytes, 100 of them resident, and a chunk of 80, the pieces start at 0, 80, 100 and
    // 180.
    if (at < resident) n = std::min(n, resident - at);
    if (!step(staging.data(), at, n, at < resident)) return false;
    at += n;
  }
  return true;
}

}  // namespace

bool kv_copy_out(const void* plane, const void* host_area, uint64_t resident,
                 core::ConversationBuffer& pieces, uint64_t bytes, uint64_t row_bytes, uint64_t row_pitch) {
  pieces.resize(bytes);
  return in_pieces(resident, bytes, [&](uint8_t* tmp, uint64_t at, uint64_t n, bool on_card) {
    const bool read =
        on_card ? core::copy_wrapped(tmp, const_cast<void*>(plane), at, n, row_bytes, row_pitch, true)
                : cuda_copy(tmp, static_cast<const uint8_t*>(host_area) + (at - resident), n) == cudaSuccess;
    return read && pieces.write(at, tmp, n);
  });
}

bool kv_copy_in(void* plane, void* host_area, uint64_t resident, const core::ConversationBuffer& pieces,
                uint64_t bytes, uint64_t row_bytes, uint64_t row_pitch) {
  if (pieces.size() < bytes) return false;
  return in_pieces(resident, bytes, [&](uint8_t* tmp, uint64_t at, uint64_t n, bool on_card) {
    if (!pieces.read(tmp, at, n)) return false;
    if (on_card) return core::copy_wrapped(tmp, plane, at, n, row_bytes, row_pitch, false);
    return cuda_copy(static_cast<uint8_t*>(host_area) + (at - resident), tmp, n) == cudaSuccess;
  });
}

}  // namespace trevik::dense
