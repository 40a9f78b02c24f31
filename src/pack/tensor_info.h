// Small pieces every pack reader shares: the tensor record, the name-keyed
// tensor map, the layer of a tensor name and the model's shape key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pack/json.h"

namespace trevik::pack {

struct TensorInfo {
  std::string name;
  uint32_t type = 0;            // ggml_type id
  std::vector<uint64_t> shape;  // dimensions in the meta's order
  uint64_t offset = 0;          // absolute file offset of the first byte
  uint64_t bytes = 0;
};

using TensorMap = std::map<std::string, TensorInfo>;

// Stores the record when the name is absent; an existing record stays.
std::pair<TensorMap::iterator, bool> tensor_map_emplace(TensorMap& map, const std::string& name, TensorInfo&& info);

// The layer number of a "blk.N." tensor name, -1 for any other name (and for
// a number too large for an int).
int layer_of_tensor_name(const std::string& name);

// "ARCH-BLOCKSxEXPERTS" from the meta's gguf_kv, or the empty string.
std::string model_shape_key(const JsonValue& meta);

}  // namespace trevik::pack
