// The token history drafter: keeps a conversation's token ids and finds, for
// the current end of the sequence, an earlier place where the same tokens
// occurred, proposing what followed there as drafts. Positions are indexed
// in two hash tables keyed by the last three and the last eight tokens, so a
// lookup is two probes and a short comparison.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevik::model {

class TokenHistory {
 public:
  TokenHistory(int32_t min_match_value, int32_t max_compare_value, uint64_t capacity_hint);

  void append(const int32_t* ids, int64_t n);
  void reset(const int32_t* ids, int64_t n);
  int32_t longest_suffix_match(int32_t limit, int32_t* out);
  int32_t draft(const int32_t* pending, int32_t pending_count, int32_t limit, int32_t* out,
                int32_t* match_out) const;

  static uint64_t short_key(uint32_t a, uint32_t b, uint32_t c);
  // The eight tokens oldest first.
  static uint64_t long_key(const int32_t* eight);

  int32_t last_match = 0;
  const std::vector<int32_t>& tokens() const { return tokens_; }
  uint64_t capacity() const { return mask_ + 1; }

 private:
  struct Bucket {
    uint64_t key = 0;
    std::array<int32_t, 8> positions{};
    uint8_t count = 0;
  };
  using Table = std::vector<Bucket>;

  const Bucket* find(const Table& table, uint64_t key) const;
  Bucket* claim(bool long_table, uint64_t key);
  void grow();
  void add(bool long_table, uint64_t key, int32_t position);
  // Matching tokens going back from (d, e) over the sequence `at`.
  template <typename At>
  int32_t match_length(const At& at, int64_t d, int64_t e) const;

  int32_t min_match_;
  int32_t max_compare_;
  std::vector<int32_t> tokens_;
  Table short_table_;
  Table long_table_;
  std::vector<uint32_t> occupied_;
  uint64_t mask_ = 0;
  uint64_t target_capacity_ = 2;
  uint64_t occupied_short_ = 0;
  uint64_t occupied_long_ = 0;
};

}  // namespace trevik::model
