// Host-side records in which a conversation travels between a model session,
// the serve runtime's RAM cache and the conversation store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// Bytes that are logically contiguous but kept in chunks of at most 16 MiB, so
// that large K/V buffers grow without moving what they already hold.
class ConversationBuffer {
 public:
  static constexpr std::uint64_t kMaxChunk = 16ull << 20;

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t used = 0;
    std::uint64_t capacity = 0;
  };

  ConversationBuffer() = default;
  ConversationBuffer(ConversationBuffer&&) noexcept = default;
  ConversationBuffer& operator=(ConversationBuffer&&) noexcept = default;

  std::uint64_t size() const { return size_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

  // Grows or shrinks to exactly n bytes; new bytes take `fill` when given.
  void resize(std::uint64_t n, int fill = -1);
  // Copies n bytes from a logical offset; false when the range is not inside.
  bool read(void* destination, std::uint64_t offset, std::uint64_t n) const;
  // Copies n bytes into a logical offset; false when the range is not inside.
  bool write(std::uint64_t offset, const void* source, std::uint64_t n);
  // The address of [offset, offset + n) when it lies inside one chunk, else null.
  const std::uint8_t* view(std::uint64_t offset, std::uint64_t n) const;
  // Host bytes held: the chunk list's storage and every chunk's capacity.
  std::uint64_t storage_bytes() const;
  void copy_from(const ConversationBuffer& other);

 private:
  std::vector<Chunk> chunks_;
  std::uint64_t size_ = 0;
};

using StateBytes = std::vector<std::uint8_t>;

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

// One K/V layer's (or one drafter cache's) cells. The store reads the cells,
// granularity and compressed rows; the other words travel unchanged.
struct KvCells {
  std::int32_t layer = 0;
  std::uint64_t cells = 0;
  std::uint64_t word3 = 0;
  std::uint64_t word4 = 0;
  std::uint64_t granularity = 0;
  std::uint64_t compressed_rows = 0;
  std::uint64_t word7 = 0;
  // Parts 0..3 hold the same bytes per cell, part 4 the same per compressed row.
  std::array<ConversationBuffer, 5> parts;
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
