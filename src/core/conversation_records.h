// Host-side records in which a conversation travels between a model session,
// the serve runtime's RAM cache and the conversation store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/big_blocks.h"
#include "core/conversation_buffer.h"
#include "core/kv_cells.h"

namespace trevik::core {

// One block of media embeddings placed into a prompt: it takes part in every
// prefix key longer than its position.
struct MediaMark {
  std::int64_t position = 0;
  std::uint64_t hash = 0;
  bool operator==(const MediaMark&) const = default;
};
static_assert(sizeof(MediaMark) == 16);

// The marks whose position lies below `length`, in their order.
std::vector<MediaMark> marks_before(const std::vector<MediaMark>& marks, std::int64_t length);

// Running-state images are large: they come from the large-block cache.
using StateBytes = BigBytes;

// A session's running state at one position.
struct ConversationCheckpoint {
  std::uint8_t kind = 0;
  std::vector<std::uint32_t> tokens;
  std::vector<MediaMark> marks;
  std::array<StateBytes, 5> parts;
  std::uint64_t use_stamp = 0;
  std::vector<ConversationCheckpoint> nested;

  void copy_from(const ConversationCheckpoint& other);
  void clear();
  // The capacities of the vectors and state parts, plus the nested checkpoints.
  std::uint64_t bytes() const;
};


// One whole conversation in host memory.
struct SavedConversation {
  static constexpr std::size_t kHeadBytes = 160;

  std::array<std::uint8_t, kHeadBytes> head{};  // carried byte for byte
  ConversationCheckpoint main;
  std::vector<ConversationCheckpoint> checkpoints;
  std::vector<KvCells> kv;
  std::uint8_t kind_flag = 1;
  // The serve runtime's own fields; zero in a new and in a loaded record.
  std::uint8_t runtime_byte = 0;
  std::uint64_t runtime_word = 0;
  void* runtime_ptr[2] = {nullptr, nullptr};
  std::vector<SavedConversation> nested;

  SavedConversation() = default;
  SavedConversation(SavedConversation&& other) noexcept;
  SavedConversation& operator=(SavedConversation&& other) noexcept;

  // The host bytes the conversation holds (capacities, not sizes).
  std::uint64_t bytes() const;
};

}  // namespace trevik::core
