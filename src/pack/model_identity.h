// A short identity of a pack's model: whether the engine knows it by name,
// its display name and community KV format, and the quant label of the weight
// format that holds most of its bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pack/json.h"
#include "pack/pack_file.h"

namespace trevik::pack {

struct ModelIdentity {
  bool known = false;
  std::string model = "Unknown";
  std::string quant = "Unknown";
  std::string community_kv;
};

struct KnownModel {
  const char* name;
  const char* arch;
  const char* key_prefix;
  int64_t block_count;
  int64_t embedding_length;
  int64_t expert_count;
  const char* community_kv;  // empty when none
  const char* arch_alias;    // null when none
};

extern const KnownModel known_models[];
extern const size_t known_model_count;

ModelIdentity read_model_facts(const PackFile& pack);
ModelIdentity identify_model(const JsonValue& meta, const std::string& layout_text);
const char* tensor_type_name(uint32_t type);
std::string quant_label(const std::string& type_name);
std::string dominant_layout_type(const std::string& layout_text);
std::string dominant_tensor_type(const JsonValue& meta);
bool meta_int_matches(int64_t expected, const JsonValue& gguf_kv, const std::string& key);
std::string largest_entry(const std::map<std::string, uint64_t>& totals);

}  // namespace trevik::pack
