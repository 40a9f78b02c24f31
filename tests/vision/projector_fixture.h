// Small projector GGUF files for the vision tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::vision::testing {

namespace pg = trevik::tools::packgen;
namespace gt = trevik::pack::gguf_type;

// A valid "qwen3vl_merger" projector with two small tensors.
inline pg::GgufSpec small_projector_spec() {
  // Tests rely on what is absent here as well: there is no general.alignment and no merge size, so
  // the reader's defaults apply. The order of the entries matters too, because for the projector
  // type the later key decides.
  pg::GgufSpec s;
  s.kv = {
      {"general.architecture", pg::kv_string("clip")},
      {"clip.projector_type", pg::kv_string("qwen3vl_merger")},
      {"clip.vision.image_size", pg::kv_u32(768)},
      {"clip.vision.patch_size", pg::kv_u32(16)},
      {"clip.vision.embedding_length", pg::kv_u32(1152)},
      {"clip.vision.feed_forward_length", pg::kv_u32(4304)},
      {"clip.vision.block_count", pg::kv_u32(2)},
      {"clip.vision.attention.head_count", pg::kv_u32(16)},
      {"clip.vision.projection_dim", pg::kv_u32(64)},
      {"clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-5f)},
      {"clip.vision.image_mean",
       pg::kv_array(gt::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.25f), pg::kv_f32(0.125f)})},
      {"clip.vision.image_std",
       pg::kv_array(gt::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(2.0f)})},
  };
  pg::TensorSpec a;
  a.name = "v.a";
  a.type = 0;
  // 24 elements of 4 bytes, 96 in total. No payload is set, so the writer supplies it.
  a.shape = {8, 3};
  pg::TensorSpec b;
  b.name = "v.b";
  b.type = 30;
  // Five 2-byte elements make 10 bytes, and v.b ends the file.
  b.shape = {5};
  s.tensors = {a, b};
  return s;
}

// Replaces (or appends) a metadata entry; an empty value type removes it.
inline void set_kv(pg::GgufSpec& s, const std::string& key, const pg::GgufValue& v) {
  for (auto& [k, value] : s.kv)
    if (k == key) {
      // The entry keeps its position, whereas a new key goes to the end and is read last.
      value = v;
      return;
    }
  s.kv.emplace_back(key, v);
}
// Removes the entries with this key and keeps the order of the rest; an absent key changes
// nothing.
inline void drop_kv(pg::GgufSpec& s, const std::string& key) {
  std::vector<std::pair<std::string, pg::GgufValue>> kept;
  for (auto& e : s.kv)
    if (e.first != key) kept.push_back(e);
  s.kv = kept;
}

}  // namespace trevik::vision::testing
