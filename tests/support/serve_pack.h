// Writes the serve test family's pack, with or without each tokenizer table.
#pragma once

#include <string>
#include <vector>

#include "serve_family.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

// What the family's pack holds beside its architecture.
struct ServePackTables {
  bool vocab = true;
  bool merges = true;
  bool types = true;
  std::string pre = "whole";  // the "pre" name in tokenizer.json; empty: no tokenizer.json
};

inline bool write_serve_pack(const std::string& path, const ServePackTables& tables, std::string& error) {
  tools::packgen::PackSpec spec;
  spec.gguf_kv.emplace_back("general.architecture", tools::packgen::kv_string("servefam"));
  spec.gguf_kv.emplace_back("servefam.block_count", tools::packgen::kv_u32(2));
  auto section = [&](const char* name, const std::string& text) {
    spec.sections.emplace_back(name, std::vector<uint8_t>(text.begin(), text.end()));
  };
  if (tables.vocab) section("tokenizer/vocab.json", serve_vocab_json());
  if (tables.merges) section("tokenizer/merges.txt", "a b\n");
  if (tables.types) section("tokenizer/token_type.json", serve_token_types());
  if (!tables.pre.empty()) {
    section("tokenizer/tokenizer.json", "{\"pre_tokenizer\": {\"pre\": \"" + tables.pre + "\"}}");
  }
  return tools::packgen::write_pack(spec, path, error);
}

}  // namespace trevik::test
