// Byte-pair tokenizer over the model pack's tokenizer tables.
//
// Loaded once at serve start-up from "tokenizer/vocab.json",
// "tokenizer/merges.txt" and "tokenizer/token_type.json"; then used by one
// thread (the stdin reader) to encode request text into token ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trevik::program::grammar {

// A pre-tokenizer: given a segment, empties `ends` and appends the ascending
// end offsets of its pieces (the last equal to the length; none when empty).
using SplitFunction = void (*)(const char* text, size_t length, std::vector<uint64_t>& ends);

struct PreTokenizer {
  const char* name = nullptr;
  SplitFunction split = nullptr;
  bool whole_piece_first = false;  // look each piece up whole before merging
  bool sentencepiece = false;      // byte-fallback tokens and per-character symbols
};

void pretokenize_qwen35(const char* text, size_t length, std::vector<uint64_t>& ends);
void pretokenize_glm4(const char* text, size_t length, std::vector<uint64_t>& ends);
// Digit groups of up to three, CJK and kana runs, then words, punctuation and white space (also
// the joyai-llm pieces of deepseek41).
void pretokenize_hy_v4(const char* text, size_t length, std::vector<uint64_t>& ends);
// Words split at lower-to-upper case changes, digit groups of up to three, punctuation
// runs and white space.
void pretokenize_inkling2(const char* text, size_t length, std::vector<uint64_t>& ends);
// The whole segment as one piece.
void pretokenize_whole(const char* text, size_t length, std::vector<uint64_t>& ends);
// ernie55: digits in threes from the right, CJK runs whole, the rest by joyai_piece_end.
void pretokenize_ernie55(const char* text, size_t length, std::vector<uint64_t>& ends);
// The end of the piece that begins at code point `start` of [start, end); `start` when none does.
size_t joyai_piece_end(const std::vector<uint32_t>& cps, const std::vector<uint16_t>& flags, size_t start,
                       size_t end);

// Picks the first candidate whose name appears in tokenizer.json as
// `"pre": "<name>"`, else the default when its own name appears. Returns
// false when none is found.
bool choose_pre_tokenizer(std::string_view tokenizer_json, const PreTokenizer& default_choice,
                          const std::vector<PreTokenizer>& candidates, PreTokenizer* chosen);

struct Fnv1aHash {
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
using TokenMap = std::unordered_map<std::string_view, int32_t, Fnv1aHash>;

struct SpecialToken {
  std::string_view bytes;
  int32_t id = 0;
  bool control = false;
};

// Special tokens sorted longest first (ties in vocabulary order), indexed by
// their first byte.
struct SpecialMatcher {
  std::vector<SpecialToken> tokens;
  std::array<std::vector<uint32_t>, 256> by_first_byte;
  std::array<bool, 256> first_in_use{};
  int sole_first_byte = -1;

  void build(std::vector<SpecialToken> list);
  bool empty() const { return tokens.empty(); }
};

struct MergeSlot {
  uint64_t key = ~0ull;  // (left << 32) | right; all ones = empty
  int32_t rank = 0;
  int32_t merged = 0;
};

using ByteRange = std::pair<uint64_t, uint64_t>;  // [start, end)

class Tokenizer {
 public:
  // Copies the pre-tokenizer's split function and flags; call before load.
  void set_pre_tokenizer(const PreTokenizer& pre);

  bool load(const char* vocab, size_t vocab_length, const char* merges, size_t merges_length,
            const char* types, size_t types_length, std::string& error);

  // Encodes `text` into `ids` (cleared first). Special tokens that begin in a
  // plain range are not recognised; no piece or merge crosses a cut.
  bool encode(const char* text, size_t length, bool all_specials,
              const std::vector<ByteRange>& plain, const std::vector<uint64_t>& cuts,
              std::vector<int32_t>& ids, std::string& error);

  bool encode_segment(const char* text, size_t length, std::vector<int32_t>& ids,
                      std::string& error);
  bool encode_piece(const char* piece, size_t length, std::vector<int32_t>& ids,
                    std::string& error);

  // Merge lookup: true with rank and merged id when (left, right) merges.
  bool find_merge(int32_t left, int32_t right, int32_t* rank, int32_t* merged) const;

  bool loaded() const { return !id_text.empty(); }
  size_t cached_pieces() const { return cache_count_; }

  std::vector<std::string> id_text;
  std::vector<uint8_t> is_special;
  std::array<int32_t, 256> byte_ids{};
  std::vector<MergeSlot> merges;
  uint64_t merge_mask = 0;
  SpecialMatcher specials_user;
  SpecialMatcher specials_all;
  TokenMap char_ids;
  TokenMap whole_piece_ids;
  SplitFunction split = nullptr;
  bool whole_piece_first = false;
  bool sentencepiece = false;

 private:
  struct CacheSlot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    uint32_t length = 0;  // 0 = empty
    uint32_t first_id = 0;
    uint32_t id_count = 0;
  };
  struct HeapEntry {
    int32_t rank;
    int32_t position;
    int32_t left;
    int32_t right;
    int32_t merged;
  };

  void clear_cache();
  void cache_grow();
  bool encode_range(const char* text, uint64_t begin, uint64_t end, const std::vector<uint64_t>& cuts,
                    size_t& cut_cursor, std::vector<int32_t>& ids, std::string& error);
  void merge_with_heap(std::vector<int32_t>& ids);

  std::vector<CacheSlot> cache_slots_;
  std::string cache_text_;
  std::vector<int32_t> cache_ids_;
  uint64_t cache_count_ = 0;

  std::vector<uint64_t> piece_ends_;
  std::vector<int32_t> symbols_;
  std::vector<int32_t> next_;
  std::vector<int32_t> prev_;
  std::vector<uint8_t> dead_;
  std::vector<HeapEntry> heap_;
};

// GPT-2 byte-level text back to bytes; `complete` is false when some
// character is not one of the 256 byte characters.
std::string byte_level_decode(std::string_view text, bool* complete);

// Hash of a cached piece.
uint64_t piece_hash(const char* bytes, size_t length);

}  // namespace trevik::program::grammar
