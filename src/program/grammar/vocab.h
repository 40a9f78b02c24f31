// The model's vocabulary as the grammar sees it: the bytes of every token,
// the end-of-turn ids that are masked as a group, and a byte trie of all
// texts for longest-prefix lookups and mask walks. Loaded once, shared
// read-only by every request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::program::grammar {

class Vocab {
 public:
  // One trie entry, in pre-order; entry 0 is the root.
  struct TrieEntry {
    std::uint32_t end = 0;     // one past the entry's subtree
    std::int32_t token = -1;   // largest id whose whole text ends here, or -1
    std::uint32_t byte_depth = 0;  // byte in bits 0-7, depth in bits 8-31

    std::uint8_t byte() const { return static_cast<std::uint8_t>(byte_depth & 0xFF); }
    std::uint32_t depth() const { return byte_depth >> 8; }
  };

  // A set of bytes, bit b of word b / 64 for byte b.
  using ByteSet = std::array<std::uint64_t, 4>;

  // The tokens whose whole text is made of the bytes of one set and, when the
  // set holds bytes above 0x7F, is valid UTF-8 from a character boundary (a
  // character may stay open at the end).
  struct LoopRow {
    ByteSet bytes{};
    std::vector<std::uint8_t> tokens;  // 1 per such token, by id
    // The trie without the entries whose whole subtree is such text (entry 0
    // the root, ends renumbered), for walks that take the row for granted.
    std::vector<TrieEntry> rest;
  };

  Vocab(std::vector<std::string> texts, std::vector<std::int32_t> special_ids);

  std::uint64_t serial() const { return serial_; }
  std::size_t size() const { return texts_.size(); }
  const std::string& text(std::size_t id) const { return texts_[id]; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<std::int32_t>& special_ids() const { return special_ids_; }
  bool is_special(std::int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) < special_.size() && special_[static_cast<std::size_t>(id)];
  }
  const std::vector<TrieEntry>& trie() const { return trie_; }
  // Next token with exactly the same text, -1 at the end of the chain.
  const std::vector<std::int32_t>& same_text() const { return same_text_; }
  std::uint32_t max_depth() const { return max_depth_; }

  // The token whose text is the longest prefix of bytes (the largest id of
  // several with that text); -1 and length 0 when none.
  std::int32_t match_prefix(std::string_view bytes, std::size_t& length) const;

  // The row of a byte set, built on first use and kept with the vocabulary
  // (safe to call from several threads). Null once kMaxLoopRows different
  // sets have rows.
  std::shared_ptr<const LoopRow> loop_row(const ByteSet& bytes) const;
  static constexpr std::size_t kMaxLoopRows = 8;
  // The length of the longest token text made only of the bytes of a set
  // (bytes below 0x80 only).
  std::uint32_t longest_within(const ByteSet& bytes) const;

 private:
  struct LoopRows {
    std::mutex lock;
    std::vector<std::shared_ptr<const LoopRow>> rows;
  };

  std::uint64_t serial_;
  std::vector<std::string> texts_;
  std::vector<std::int32_t> special_ids_;
  std::vector<bool> special_;
  std::vector<TrieEntry> trie_;
  std::vector<std::int32_t> same_text_;
  std::uint32_t max_depth_ = 0;
  std::shared_ptr<LoopRows> loop_rows_ = std::make_shared<LoopRows>();
};

struct VocabLoad {
  std::shared_ptr<const Vocab> vocab;
  std::int32_t think_open = -1;
  std::int32_t think_close = -1;
  std::int32_t message_start = -1;
  std::int32_t answer_start = -1;
};

// Builds the Vocab from the pack's tokenizer/vocab.json and
// tokenizer/token_type.json texts. False with an error message, storing
// nothing, when either text is malformed.
bool load_vocab(std::string_view vocab_json, std::string_view token_type_json, std::uint64_t n_vocab,
                const std::vector<std::int32_t>& end_ids, VocabLoad& out, std::string& error);

// A small cursor over JSON text, shared with the tokenizer tables.
struct JsonScanner {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  JsonScanner() = default;
  explicit JsonScanner(std::string_view text) : data(text.data()), size(text.size()) {}

  void skip_space();
  bool at_end() const { return pos >= size; }
  // A double-quoted string with its escapes decoded (\uXXXX as UTF-8,
  // surrogate pairs joined).
  bool read_string(std::string& out);
  // Skips white space and consumes ch when it is next.
  bool expect(char ch);
  // Skips white space and reads decimal digits (no sign, no overflow check).
  bool read_uint(std::uint64_t& out);
};

}  // namespace trevik::program::grammar
