// Two small indexes the qwen4exp start builds before any weight is read: the tensor directory
// of a model given as one or more GGUF files (a pack's own GGUF view, or shard files of a split
// GGUF model), and the list of dense matrices the pack also carries as int8 rows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pack/gguf.h"
#include "pack/json.h"

namespace trevik::models::qwen4exp {

// The layer of a tensor name for the layer split: -1 for a name shorter than 4 characters or
// not starting "blk.", else the number after "blk." as strtol reads it (0 without a digit).
int64_t tensor_layer(const std::string& name);

// One tensor directory over every file of a model. Throws std::runtime_error ("GGUF: ...") for
// an empty path list, an inconsistent shard set or a tensor in two shards; the reader's own
// errors pass through.
class GgufShards {
 public:
  struct Entry {
    int64_t shard = 0;
    const pack::GgufTensor* tensor = nullptr;
  };

  explicit GgufShards(const std::vector<std::string>& paths);

  // The tensor's directory entry, null when no shard has it; its shard index when asked.
  const pack::GgufTensor* find(const std::string& name, int64_t* shard = nullptr) const;
  const pack::GgufFile& shard(size_t i) const { return *shards_[i]; }
  size_t shard_count() const { return shards_.size(); }
  const std::map<std::string, Entry>& tensors() const { return tensors_; }

 private:
  void check_set() const;

  std::vector<std::unique_ptr<pack::GgufFile>> shards_;
  std::map<std::string, Entry> tensors_;
};

// Bytes per layer of a model and the bytes of what belongs to no layer.
struct LayerBytes {
  std::vector<int64_t> layers;
  int64_t outside = 0;
};

// The dense matrices the pack also holds as int8 rows with float32 row scales, as the meta
// member "dense_i8" describes them: {"section": name, "tensors": {name: {"offset",
// "scales_offset", "in", "out"}}}. Offsets are relative to the named section.
class Int8TensorMap {
 public:
  struct Entry {
    std::string name;
    int32_t layer = -1;  // N of "blk.N." with at least one digit, else -1
    int64_t offset = 0;
    int64_t scales_offset = 0;
    int64_t in = 0;   // row length
    int64_t out = 0;  // row count
  };

  // Empties the map, then lists the tensors of `dense_i8` (null: none) that the dense index
  // also lists (others are left out). False with the reason; entries read before it stay.
  bool build(const pack::JsonValue* dense_i8, const std::set<std::string>& dense_names, std::string& error);
  // Per layer in [0, layers) the bytes of the int8 copies (row scales and rows, each rounded up
  // to 256 bytes); the rest counts outside.
  LayerBytes layer_bytes(int64_t layers) const;

  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& section() const { return section_; }

 private:
  std::vector<Entry> entries_;
  std::string section_;
};

}  // namespace trevik::models::qwen4exp
