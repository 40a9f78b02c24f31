// Small ernie55 packs for the family's loading tests, written with packgen: width and query
// ranks of 1,024, 4 layers (the first dense, compress ratios 4, 0, 4, 0), 8 heads in 2 output
// groups, output rank 256, window 8, indexer top-k 8, 512 MXFP4 experts of latent 1,024 and
// width 64 with 4 routed a token (about 160 MB of mostly sparse blobs), a vocabulary of 2,048,
// and optionally a "dspark" drafter section. Each field is one thing a test may change; the
// defaults make a pack the reader accepts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pack/gguf.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Ernie55PackSpec {
  using Keys = std::vector<std::pair<std::string, pack::GgufValue>>;

  int64_t width = 1024;
  int64_t layers = 4;
  int64_t first_dense = 1;  // first_k_dense_replace
  std::vector<int32_t> ratios = {4, 0, 4, 0};
  int64_t heads = 8;
  int64_t groups = 2;
  int64_t output_rank = 256;
  int64_t dense_ff = 96;  // feed_forward_length
  int64_t experts = 512;
  int64_t experts_used = 4;
  int64_t expert_ff = 64;
  int64_t latent = 1024;
  int64_t vocab = 2048;
  int64_t context = 65536;
  bool dspark = false;
  int32_t dspark_layers = 1;
  std::vector<int32_t> dspark_targets = {1, 3};

  // The experts.layout text; empty: the writer's lines for layers first_dense .. layers - 1.
  std::string layout_text;
  // An F32 router written with values exact in BF16 (layer number), beside the random ones.
  int64_t bf16_router_layer = 1;
  // Tensors added or replacing one of the defaults (same name).
  std::vector<tools::packgen::TensorSpec> tensors;
  std::vector<std::string> drop_tensors;
  std::vector<std::pair<std::string, std::string>> meta_members;  // replace or add
  Keys extra_keys;                     // replace or add ("ernie55." keys given in full)
  std::vector<std::string> drop_keys;  // leave out
  bool tokens = true;                  // "tokenizer.ggml.tokens" in gguf_kv
  std::string dspark_experts_json;     // replaces meta.dspark.experts when not empty
  // Random bytes per tensor at most (the rest stays a hole of zeros): the packs write fast.
  uint64_t random_cap = 65536;
};

namespace ernie55_pack_detail {

namespace pg = tools::packgen;

inline void put_key(Ernie55PackSpec::Keys& keys, const std::string& name, pack::GgufValue value) {
  for (auto& [k, v] : keys)
    if (k == name) {
      v = std::move(value);
      return;
    }
  keys.emplace_back(name, std::move(value));
}

inline pg::TensorSpec tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape,
                             const std::string& section = "gguf") {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.section = section;
  return t;
}

// One MXFP4 expert: gate and up rows of the latent width, down rows of the expert width.
inline uint64_t mxfp4_blob(int64_t latent, int64_t ff) {
  return 2 * static_cast<uint64_t>(ff) * static_cast<uint64_t>(latent / 32) * 17 +
         static_cast<uint64_t>(latent) * static_cast<uint64_t>(ff / 32) * 17;
}

}  // namespace ernie55_pack_detail

// The packgen description of the pack.
inline tools::packgen::PackSpec ernie55_pack_spec(const Ernie55PackSpec& e) {
  namespace pg = tools::packgen;
  using ernie55_pack_detail::put_key;
  using ernie55_pack_detail::tensor;
  pg::PackSpec spec;
  spec.seed = 55;
  spec.random_cap = e.random_cap;
  auto& kv = spec.gguf_kv;
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  const auto key = [&](const char* name, pack::GgufValue v) { kv.emplace_back(std::string("ernie55.") + name, v); };
  kv.emplace_back("general.architecture", pg::kv_string("ernie55"));
  key("block_count", u(e.layers));
  key("first_k_dense_replace", u(e.first_dense));
  key("embedding_length", u(e.width));
  key("feed_forward_length", u(e.dense_ff));
  key("context_length", u(e.context));
  key("attention.layer_norm_rms_epsilon", pg::kv_f32(1e-6f));
  key("attention.sliding_window", u(8));
  std::vector<pack::GgufValue> ratios;
  for (int32_t r : e.ratios) ratios.push_back(pg::kv_i32(r));
  key("attention.compress_ratios", pg::kv_array(5, ratios));
  key("attention.head_count", u(e.heads));
  key("attention.head_count_kv", u(1));
  key("attention.key_length", u(512));
  key("attention.value_length", u(512));
  key("attention.q_lora_rank", u(1024));
  key("attention.kv_lora_rank", u(512));
  key("attention.output_group_count", u(e.groups));
  key("attention.output_lora_rank", u(e.output_rank));
  key("rope.dimension_count", u(64));
  key("rope.freq_base", pg::kv_f32(8000000.0f));
  key("attention.compress_rope_freq_base", pg::kv_f32(160000.0f));
  key("rope.scaling.factor", pg::kv_f32(16.0f));
  key("rope.scaling.original_context_length", u(65536));
  key("rope.scaling.beta_fast", pg::kv_f32(32.0f));
  key("rope.scaling.beta_slow", pg::kv_f32(1.0f));
  key("mla.head_count", u(e.heads));
  key("mla.q_lora_rank", u(1024));
  key("mla.kv_lora_rank", u(512));
  key("mla.qk_nope_head_dim", u(192));
  key("mla.qk_rope_head_dim", u(64));
  key("mla.v_head_dim", u(256));
  key("attention.indexer.head_count", u(e.heads));
  key("attention.indexer.key_length", u(128));
  key("attention.indexer.top_k", u(8));
  key("expert_count", u(e.experts));
  key("expert_used_count", u(e.experts_used));
  key("expert_shared_count", u(1));
  key("expert_feed_forward_length", u(e.expert_ff));
  key("expert_latent_length", u(e.latent));
  key("expert_weights_norm", pg::kv_bool(true));
  key("expert_gate_softcap", pg::kv_f32(4.0f));
  key("expert_up_softcap", pg::kv_f32(25.0f));
  key("hyper_connection.count", u(4));
  key("hyper_connection.sinkhorn_iterations", u(20));
  key("hyper_connection.epsilon", pg::kv_f32(1e-6f));
  key("has_flashindexer", pg::kv_bool(false));
  if (e.tokens) {
    std::vector<pack::GgufValue> tokens;
    for (int64_t i = 0; i < e.vocab; ++i) tokens.push_back(pg::kv_string("t" + std::to_string(i)));
    kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(8, tokens));
  }
  for (const auto& [name, value] : e.extra_keys) put_key(kv, name, value);
  for (const std::string& name : e.drop_keys)
    for (auto it = kv.begin(); it != kv.end(); ++it)
      if (it->first == name) {
        kv.erase(it);
        break;
      }

  // Tensors: the BF16 token table, the head, and per layer a norm, the attention's first
  // projection, a dense FFN on dense layers and a router on MoE layers.
  const uint64_t w = static_cast<uint64_t>(e.width), v = static_cast<uint64_t>(e.vocab);
  std::vector<pg::TensorSpec> ts;
  ts.push_back(tensor("token_embd.weight", 30, {w, v}));
  ts.push_back(tensor("output_norm.weight", 0, {w}));
  ts.push_back(tensor("output.weight", 30, {w, v}));
  for (int64_t l = 0; l < e.layers; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    ts.push_back(tensor(blk + "attn_norm.weight", 0, {w}));
    ts.push_back(tensor(blk + "attn_q_a.weight", 8, {w, 1024}));
    if (l < e.first_dense) {
      const uint64_t ff = static_cast<uint64_t>(e.dense_ff);
      ts.push_back(tensor(blk + "ffn_gate.weight", 8, {w, ff}));
      ts.push_back(tensor(blk + "ffn_up.weight", 8, {w, ff}));
      ts.push_back(tensor(blk + "ffn_down.weight", 8, {ff, w}));
    } else {
      pg::TensorSpec router = tensor(blk + "ffn_gate_inp.weight", 0, {w, 2 * static_cast<uint64_t>(e.experts)});
      if (l == e.bf16_router_layer) {
        // Values whose low 16 bits are zero: the router is exact in BF16.
        router.bytes.assign(static_cast<size_t>(w * 2 * e.experts * 4), 0);
        for (size_t i = 0; i < router.bytes.size(); i += 4) {
          router.bytes[i + 2] = static_cast<uint8_t>(i / 4 * 7);
          router.bytes[i + 3] = 0x3c;
        }
      }
      ts.push_back(router);
    }
  }
  for (const pg::TensorSpec& t : e.tensors) {
    bool replaced = false;
    for (pg::TensorSpec& o : ts)
      if (o.name == t.name) {
        o = t;
        replaced = true;
      }
    if (!replaced) ts.push_back(t);
  }
  for (const pg::TensorSpec& t : ts) {
    bool dropped = false;
    for (const std::string& d : e.drop_tensors) dropped = dropped || d == t.name;
    if (!dropped) spec.tensors.push_back(t);
  }

  pg::ExpertsSpec x;
  x.first_layer = e.first_dense;
  x.layers = e.layers;
  x.experts = e.experts;
  x.hidden = e.latent;
  x.feed_forward = e.expert_ff;
  x.gate_type = 39;
  x.down_type = 39;
  x.random_bytes_per_blob = 64;
  if (e.layout_text.empty()) {
    spec.experts = x;
  } else {
    // A hole as large as the writer's experts section, and this layout text.
    const uint64_t bytes = ernie55_pack_detail::mxfp4_blob(e.latent, e.expert_ff) * static_cast<uint64_t>(e.experts) *
                           static_cast<uint64_t>(e.layers - e.first_dense);
    pg::TensorSpec blobs = tensor("experts.blobs", 24, {bytes}, "experts");
    blobs.fill = pg::Fill::zero;
    spec.tensors.push_back(blobs);
    spec.unlisted_sections.push_back("experts");
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(e.layout_text.begin(), e.layout_text.end()));
  }

  spec.meta_members.emplace_back("arch", "\"ernie55\"");
  if (e.dspark) {
    // Two small drafter tensors and the drafter's expert blobs (a hole) in "dspark", listed in
    // meta.dspark rather than meta "tensors".
    spec.unlisted_sections.push_back("dspark");
    spec.tensors.push_back(tensor("dspark.fc.weight", 30, {w, w}, "dspark"));
    spec.tensors.push_back(tensor("dspark.norm.weight", 0, {w}, "dspark"));
    const uint64_t blob = ernie55_pack_detail::mxfp4_blob(e.latent, e.expert_ff);
    const uint64_t stage = blob * static_cast<uint64_t>(e.experts);
    pg::TensorSpec blobs = tensor("dspark.experts", 24, {stage * static_cast<uint64_t>(e.dspark_layers)}, "dspark");
    blobs.fill = pg::Fill::zero;
    spec.tensors.push_back(blobs);
    const std::map<std::string, uint64_t> at = pg::tensor_offsets(spec);
    const auto entry = [&](const std::string& name, int type, const std::string& shape, uint64_t bytes) {
      return pg::json_string(name) + ":{\"type_id\":" + std::to_string(type) + ",\"shape\":" + shape +
             ",\"offset\":" + std::to_string(at.at(name)) + ",\"bytes\":" + std::to_string(bytes) + "}";
    };
    std::string targets;
    for (int32_t t : e.dspark_targets) targets += (targets.empty() ? "" : ",") + std::to_string(t);
    const std::string experts =
        !e.dspark_experts_json.empty()
            ? e.dspark_experts_json
            : "{\"offset\":" + std::to_string(at.at("dspark.experts")) + ",\"bytes\":" +
                  std::to_string(stage * static_cast<uint64_t>(e.dspark_layers)) + ",\"n_expert\":" +
                  std::to_string(e.experts) + ",\"blob_bytes\":" + std::to_string(blob) +
                  ",\"stage_stride\":" + std::to_string(stage) + ",\"gu_type\":39,\"d_type\":39}";
    spec.meta_members.emplace_back(
        "dspark", "{\"layers\":" + std::to_string(e.dspark_layers) +
                      ",\"block_size\":7,\"noise_token_id\":1024,\"markov_rank\":256,\"window\":128,"
                      "\"rope_theta\":8000000,\"target_layers\":[" + targets + "],\"tensors\":{" +
                      entry("dspark.fc.weight", 30, "[" + std::to_string(w) + "," + std::to_string(w) + "]",
                            w * w * 2) +
                      "," + entry("dspark.norm.weight", 0, "[" + std::to_string(w) + "]", w * 4) +
                      "},\"experts\":" + experts + "}");
  }
  for (const auto& [name, json] : e.meta_members) {
    bool replaced = false;
    for (auto& [n, j] : spec.meta_members)
      if (n == name) {
        j = json;
        replaced = true;
      }
    if (!replaced) spec.meta_members.emplace_back(name, json);
  }
  return spec;
}

// Writes the pack to `path`; false with packgen's message.
inline bool write_ernie55_pack(const Ernie55PackSpec& e, const std::string& path, std::string& error) {
  return tools::packgen::write_pack(ernie55_pack_spec(e), path, error);
}

}  // namespace trevik::test
