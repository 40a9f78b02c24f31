/*
 * Helpers for tensor records and names: inserting without overwriting, parsing a layer number, and
 * building a shape key from the model's metadata.
 */
#include "pack/tensor_info.h"

#include <limits>

namespace trevik::pack {

std::pair<TensorMap::iterator, bool> tensor_map_emplace(TensorMap& map, const std::string& name, TensorInfo&& info) {
  // Looking first leaves info untouched when the name exists; a bare emplace may move from it even
  // then.
  auto it = map.find(name);
  if (it != map.end()) return {it, false};
  return map.emplace(name, std::move(info));
}

int layer_of_tensor_name(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 4, "blk.") != 0) return -1;
  int64_t value = 0;
  size_t i = 4;
  bool any = false;
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') break;
    any = true;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the number is.
    if (value > std::numeric_limits<int>::max()) return -1;
  }
  if (i >= name.size()) return -1;
  // A digit and a closing dot are both required: "blk.12.x" gives 12, while "blk..x" and "blk.12"
  // give -1.
  if (name[i] == '.' && any) return static_cast<int>(value);
  return -1;
}

namespace {

bool unsigned_int(const JsonValue* v, uint64_t& out) {
  if (v == nullptr || !v->is_int() || v->negative) return false;
  out = v->magnitude;
  return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string model_shape_key(const JsonValue& meta) {
  const JsonValue* kv = meta.member("gguf_kv");
  if (kv == nullptr) return "";
  const JsonValue* arch = kv->member("general.architecture");
  if (arch == nullptr || !arch->is_string() || arch->text.empty()) return "";
  const std::string suffix = ".block_count";
  std::string prefix;
  bool have_prefix = false;
  // The architecture's own key is preferred; otherwise exactly one other key with this suffix must
  // exist, as two would be ambiguous.
  if (kv->member(arch->text + suffix) != nullptr) {
    prefix = arch->text;
    have_prefix = true;
  } else {
    for (const auto& [key, value] : kv->members) {
      if (key.size() > 12 && ends_with(key, suffix)) {
        if (have_prefix) return "";
        prefix = key.substr(0, key.size() - suffix.size());
        have_prefix = true;
      }
    }
  }
  if (!have_prefix) return "";
  uint64_t blocks = 0, experts = 0;
  if (!unsigned_int(kv->member(prefix + suffix), blocks) || !unsigned_int(kv->member(prefix + ".expert_count"), experts))
    return "";
  // Uses the architecture text even when the counts came from another prefix.
  return arch->text + "-" + std::to_string(blocks) + "x" + std::to_string(experts);
}

}  // namespace trevik::pack
