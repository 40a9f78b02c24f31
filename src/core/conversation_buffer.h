// Bytes that are logically contiguous but kept in chunks, for K/V cells and
// checkpoint parts that travel through host memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace trevik::core {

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

}  // namespace trevik::core
