// The quality suite's stored reference: a safetensors file with the token
// stream, its conversations and roles, and the reference's top-k rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevik::tools::bench {

struct QualityReference {
  std::vector<int64_t> conv_off;  // C + 1 stream offsets of the conversations
  std::vector<int64_t> row_off;   // T + 1 offsets into the top-k entries
  std::vector<int32_t> tokens;    // T token ids
  std::vector<uint8_t> roles;     // T roles: 0 not scored, 1 assistant, 2 other scored
  std::vector<int32_t> topk_ids;  // R ids, row after row
  std::vector<float> topk_lp;     // R natural-log probabilities
  std::vector<float> leftover;    // T probability masses outside each row
  std::string model;              // "__metadata__" "model", empty when absent
};

struct SafetensorsEntry {
  std::string dtype;
  std::vector<int64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// A cursor over the JSON header; each operation leaves it behind the item.
class HeaderScanner {
 public:
  HeaderScanner(const char* text, const char* end) : pos_(text), end_(end) {}
  bool parse_string(std::string& out);
  bool skip_value();
  bool skip_array();
  bool skip_object();
  void skip_space();
  // Consumes the character when it is next (after white space).
  bool take(char c);
  bool peek(char c);
  // A run of the digits 0-9 that fits 64 bits.
  bool parse_unsigned(uint64_t& out);

 private:
  bool skip_number();
  bool take_word(const char* word);
  const char* pos_;
  const char* end_;
};

bool parse_tensor_entry(HeaderScanner& scanner, SafetensorsEntry& entry);

// The raw bytes of one 1-D tensor of the data area that starts at `data_start`
// (`count` gets its element count), after the shape, size and offset checks.
bool read_tensor_bytes(int fd, uint64_t data_start, uint64_t file_size, const std::string& name,
                       const SafetensorsEntry& entry, uint64_t& count, std::vector<uint8_t>& bytes,
                       std::string& error);

// Reads and checks the whole reference; false with one message in `error`.
bool read_quality_reference(const std::string& path, QualityReference& reference, std::string& error);

}  // namespace trevik::tools::bench
