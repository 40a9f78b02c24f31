// Synthetic glm5next packs for the family's tests: one description of the model's shape gives
// the pack's gguf_kv, its meta "geometry", the dense tensors (main stack and the next-n block),
// the routed experts with their "experts.layout" (v7), and the drafter's "mtp/experts",
// "mtp/experts.layout", "mtp/dense.index" (v3) and "mtp/dense" written as raw sections. A test
// may edit the PackSpec (a tensor, a geometry member, a section) before the pack is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct GlmShape {
  std::vector<int32_t> kinds = {0, 1, 0, 1, 1};  // one per block; the last blocks are next-n
  int32_t nextn = 1;
  int32_t leading_dense = 1;
  int32_t embd = 256;
  int32_t heads = 8;
  int32_t kda_head = 16;
  int32_t conv = 4;
  int32_t q_rank = 64;
  int32_t kv_rank = 512;
  int32_t key_length = 32;
  int32_t value_length = 32;
  int32_t indexer_heads = 2;
  int32_t indexer_key = 16;
  int32_t kpool = 4;
  int32_t top_k = 8;
  int32_t experts = 32;
  int32_t expert_ff = 64;
  int32_t experts_used = 2;
  int32_t shared = 1;
  int32_t ff = 512;
  int32_t vocab = 512;
  int64_t context = 4096;
  int32_t expert_type = 8;   // Q8_0
  bool drafter_pool = true;  // "mtp/experts" and "mtp/dense"
  // Random bytes at the start of every expert blob; the rest stays zero.
  uint64_t random_expert_bytes = 64;
  // Weights conditioned like a trained model's (packgen's condition_tensor and, for whole Q8_0
  // expert blobs in place of the random bytes, condition_expert_blob; the drafter's pool rows as
  // its tensors), so that a reference follows the engine to rounding at every layer.
  bool conditioned = false;
};

inline int32_t glm_blocks(const GlmShape& s) {
  return static_cast<int32_t>(s.kinds.size());
}
inline int32_t glm_drafter_block(const GlmShape& s) {
  return glm_blocks(s) - s.nextn;
}

// Bytes of one expert blob at the shape's widths.
uint64_t glm_expert_blob(const GlmShape& shape);

// The PackSpec of that shape.
tools::packgen::PackSpec glm_pack_spec(const GlmShape& shape);

// The meta "geometry" object's members as JSON texts, in the order they are written.
std::vector<std::pair<std::string, std::string>> glm_geometry(const GlmShape& shape);
// Writes a geometry member list back into the PackSpec's meta (replacing the "geometry" member).
void glm_set_geometry(tools::packgen::PackSpec& spec,
                      const std::vector<std::pair<std::string, std::string>>& members);
// Edits of a geometry member list: replace or add, and remove.
void glm_geometry_set(std::vector<std::pair<std::string, std::string>>& members, const std::string& key,
                      const std::string& json);
void glm_geometry_drop(std::vector<std::pair<std::string, std::string>>& members, const std::string& key);

// A section's text replaced (added when absent) or removed; a tensor found or removed.
void glm_set_section(tools::packgen::PackSpec& spec, const std::string& name, const std::string& text);
void glm_drop_section(tools::packgen::PackSpec& spec, const std::string& name);
tools::packgen::TensorSpec* glm_tensor(tools::packgen::PackSpec& spec, const std::string& name);
bool glm_drop_tensor(tools::packgen::PackSpec& spec, const std::string& name);

// The drafter's pool tensors: name and float count, in the order "mtp/dense" holds them.
std::vector<std::pair<std::string, uint64_t>> glm_pool_tensors(const GlmShape& shape);

}  // namespace trevik::test
