/*
 * Implements the storage behind saved conversations: a byte buffer split into chunks, deep copies
 * of checkpoints, moves that empty their source, and the accounting of host memory held. In a
 * buffer, growth fills the last chunk before adding another, so every chunk but the last is full
 * and a logical offset is found by adding up the used sizes in order. The byte counts go by
 * capacity rather than size, since that is what the memory really costs.
 */
#include "core/conversation_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace trevik::core {

// A mark exactly at `length` is left out, and the order of the rest is kept.
std::vector<MediaMark> marks_before(const std::vector<MediaMark>& marks, std::int64_t length) {
  std::vector<MediaMark> out;
  for (const MediaMark& m : marks) {
    if (m.position < length) out.push_back(m);
  }
  return out;
}

// With a negative `fill` the added bytes are uninitialized, so the caller must write them before
// reading.
void ConversationBuffer::resize(std::uint64_t n, int fill) {
  if (n > size_) {
    const bool was_empty = size_ == 0;
    std::uint64_t missing = n - size_;
    if (!chunks_.empty()) {
      Chunk& last = chunks_.back();
      // Spare room exists after an earlier shrink or after a chunk was allocated larger than
      // needed.
      const std::uint64_t take = std::min(missing, last.capacity - last.used);
      if (take > 0) {
        if (fill >= 0) std::memset(last.data.get() + last.used, fill, take);
        last.used += take;
        size_ += take;
        missing -= take;
      }
    }
    while (missing > 0) {
      std::uint64_t step = 64ull << 10;
      if (!chunks_.empty()) {
        // Limiting the last capacity to 8 MiB keeps the doubled step within kMaxChunk.
        const std::uint64_t last_cap = std::min<std::uint64_t>(chunks_.back().capacity, 8ull << 20);
        step = std::min(std::max(2 * last_cap, std::uint64_t{64} << 10), kMaxChunk);
      }
      std::uint64_t capacity = step;
      // A first fill is allocated exactly: 40 MiB becomes chunks of 16, 16 and 8 MiB. Later growth
      // doubles to avoid many tiny chunks: after a 100 KiB chunk the step is 200 KiB, so 10 KiB
      // more allocates 200 KiB and uses 10, while 300 KiB more gets exactly 300.
      if (was_empty || missing >= step) capacity = std::min(missing, kMaxChunk);
      Chunk c;
      c.data.reset(new std::uint8_t[capacity]);
      c.capacity = capacity;
      c.used = std::min(missing, capacity);
      if (fill >= 0) std::memset(c.data.get(), fill, c.used);
      size_ += c.used;
      missing -= c.used;
      chunks_.push_back(std::move(c));
    }
  } else if (n < size_) {
    // Whole chunks are freed from the end while the rest still holds n bytes, so resize(0) frees
    // them all. Going from 16 + 16 + 8 MiB to 20 drops the 8, then cuts the second chunk to 4 MiB
    // used; its capacity stays for later growth.
    while (!chunks_.empty() && size_ - chunks_.back().used >= n) {
      size_ -= chunks_.back().used;
      chunks_.pop_back();
    }
    if (size_ > n) {
      chunks_.back().used -= size_ - n;
      size_ = n;
    }
  }
}

bool ConversationBuffer::read(void* destination, std::uint64_t offset, std::uint64_t n) const {
  // Comparing n with the remaining size avoids offset + n, which could wrap around. A bad range
  // fails before any byte is copied.
  if (offset > size_ || n > size_ - offset) return false;
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint64_t base = 0;
  for (const Chunk& c : chunks_) {
    if (n == 0) break;
    // Reading 2 MiB at offset 15 MiB takes 1 MiB from a full 16 MiB chunk; offset then equals the
    // next chunk's base, so the rest starts at its first byte.
    if (offset < base + c.used) {
      const std::uint64_t in = offset - base;
      const std::uint64_t take = std::min(n, c.used - in);
      std::memcpy(out, c.data.get() + in, take);
      out += take;
      offset += take;
      n -= take;
    }
    base += c.used;
  }
  return n == 0;
}

// Never grows the buffer: resize must have made the range exist first.
bool ConversationBuffer::write(std::uint64_t offset, const void* source, std::uint64_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  const auto* in = static_cast<const std::uint8_t*>(source);
  std::uint64_t base = 0;
  for (Chunk& c : chunks_) {
    if (n == 0) break;
    if (offset < base + c.used) {
      const std::uint64_t at = offset - base;
      const std::uint64_t take = std::min(n, c.used - at);
      std::memcpy(c.data.get() + at, in, take);
      in += take;
      offset += take;
      n -= take;
    }
    base += c.used;
  }
  return n == 0;
}

// Null also means that the range crosses a chunk border, in which case read can still copy it.
// Growth leaves a returned address valid, as it moves the chunk records but not their bytes;
// dropping the chunk ends it.
const std::uint8_t* ConversationBuffer::view(std::uint64_t offset, std::uint64_t n) const {
  if (offset > size_ || n > size_ - offset) return nullptr;
  std::uint64_t base = 0;
  for (const Chunk& c : chunks_) {
    // The second test lets an empty range at the very end of the data succeed; a buffer without
    // chunks still gives null.
    if (offset < base + c.used || (n == 0 && offset == base + c.used)) {
      const std::uint64_t at = offset - base;
      if (n > c.used - at) return nullptr;
      return c.data.get() + at;
    }
    base += c.used;
  }
  return nullptr;
}

std::uint64_t ConversationBuffer::storage_bytes() const {
  std::uint64_t total = chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) total += c.capacity;
  return total;
}

void ConversationBuffer::copy_from(const ConversationBuffer& other) {
  chunks_.clear();
  size_ = 0;
  // The fresh allocation may cut chunks differently from the source, so the copy below goes by
  // logical offset.
  resize(other.size());
  std::uint64_t offset = 0;
  for (const Chunk& c : other.chunks_) {
    write(offset, c.data.get(), c.used);
    offset += c.used;
  }
}

void ConversationCheckpoint::copy_from(const ConversationCheckpoint& other) {
  // Without this, clearing `nested` would destroy the very entries about to be copied.
  if (this == &other) return;
  kind = other.kind;
  tokens = other.tokens;
  marks = other.marks;
  parts = other.parts;
  use_stamp = other.use_stamp;
  nested.clear();
  nested.resize(other.nested.size());
  for (std::size_t i = 0; i < other.nested.size(); ++i) nested[i].copy_from(other.nested[i]);
}

void ConversationCheckpoint::clear() {
  kind = 0;
  tokens = {};
  marks = {};
  for (StateBytes& p : parts) p = {};
  use_stamp = 0;
  nested = {};
}

// The nested array's capacity accounts for the entries themselves, and the recursion adds what
// each one owns. The size of this object is left to whoever holds it.
std::uint64_t ConversationCheckpoint::bytes() const {
  std::uint64_t total = tokens.capacity() * sizeof(std::uint32_t) + marks.capacity() * sizeof(MediaMark) +
                        nested.capacity() * sizeof(ConversationCheckpoint);
  for (const StateBytes& p : parts) total += p.capacity();
  for (const ConversationCheckpoint& c : nested) total += c.bytes();
  return total;
}

SavedConversation::SavedConversation(SavedConversation&& other) noexcept
    : head(other.head),
      main(std::move(other.main)),
      checkpoints(std::move(other.checkpoints)),
      kv(std::move(other.kv)),
      kind_flag(other.kind_flag),
      runtime_byte(other.runtime_byte),
      runtime_word(other.runtime_word),
      nested(std::move(other.nested)) {
  // Moving a raw pointer or number merely copies it, so the source is reset by hand below and the
  // runtime values end up in one object. kind_flag keeps its value in the source.
  runtime_ptr[0] = other.runtime_ptr[0];
  runtime_ptr[1] = other.runtime_ptr[1];
  other.head = {};
  other.main.clear();
  other.checkpoints.clear();
  other.kv.clear();
  other.runtime_byte = 0;
  other.runtime_word = 0;
  other.runtime_ptr[0] = other.runtime_ptr[1] = nullptr;
  other.nested.clear();
}

SavedConversation& SavedConversation::operator=(SavedConversation&& other) noexcept {
  // The clearing that follows would wipe the contents on self-assignment.
  if (this == &other) return *this;
  nested.clear();
  kv.clear();
  checkpoints.clear();
  main.clear();
  head = other.head;
  main = std::move(other.main);
  checkpoints = std::move(other.checkpoints);
  kv = std::move(other.kv);
  kind_flag = other.kind_flag;
  runtime_byte = other.runtime_byte;
  runtime_word = other.runtime_word;
  runtime_ptr[0] = other.runtime_ptr[0];
  runtime_ptr[1] = other.runtime_ptr[1];
  nested = std::move(other.nested);
  other.head = {};
  other.main.clear();
  other.checkpoints.clear();
  other.kv.clear();
  other.runtime_byte = 0;
  other.runtime_word = 0;
  other.runtime_ptr[0] = other.runtime_ptr[1] = nullptr;
  other.nested.clear();
  return *this;
}

std::uint64_t SavedConversation::bytes() const {
  std::uint64_t total = main.bytes();
  total += kv.capacity() * sizeof(KvCells) + checkpoints.capacity() * sizeof(ConversationCheckpoint);
  for (const SavedConversation& n : nested) total += n.bytes();
  for (const ConversationCheckpoint& c : checkpoints) total += c.bytes();
  for (const KvCells& layer : kv) {
    // storage_bytes adds the chunk lists and chunks; the buffer objects are already within the
    // KvCells size counted above.
    for (const ConversationBuffer& b : layer.parts) total += b.storage_bytes();
  }
  return total;
}

}  // namespace trevik::core
