// libFuzzer target for the tokenizer tables (vocabulary, merges, token types), the vocabulary
// loader, and encoding text with the tables that load. The input holds four parts separated
// by 0xFF bytes: vocabulary JSON, merges, token-type JSON and the text to encode.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program/grammar/tokenizer.h"
#include "program/grammar/vocab.h"

namespace grammar = trevik::program::grammar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts;
  const char* p = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size && parts.size() < 3; ++i) {
    if (i == size || data[i] == 0xFF) {
      parts.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  while (parts.size() < 3) parts.emplace_back();
  const std::string_view text = start < size ? std::string_view(p + start, size - start) : std::string_view();

  std::string error;
  grammar::VocabLoad vocab;
  (void)grammar::load_vocab(parts[0], parts[2], 1 + parts[0].size() / 4, {0, 1}, vocab, error);

  grammar::Tokenizer tok;
  tok.set_pre_tokenizer(grammar::PreTokenizer{"qwen35", grammar::pretokenize_qwen35, false, false});
  if (!tok.load(parts[0].data(), parts[0].size(), parts[1].data(), parts[1].size(), parts[2].data(),
                parts[2].size(), error))
    return 0;
  std::vector<int32_t> ids;
  (void)tok.encode(text.data(), text.size(), true, {}, {}, ids, error);
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tok.id_text.size()) __builtin_trap();
  }
  return 0;
}
