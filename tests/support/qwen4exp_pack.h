// Small qwen4exp packs for the family's tests, written with packgen: the family's keys over
// one of the built shapes (the 2048-wide "moe" shape by default, 4 layers, 16 experts of 512,
// 4 routed a token), a few dense arena rows per layer, the routed experts with their layout,
// an hc8 section or an hc_fp8 table, int8 copies listed in "dense_i8", the MTP and DFlash 2
// sections and an expert profile. Each field is one thing a test may change; the defaults
// make a pack the start accepts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "pack/gguf.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Qwen4expPackSpec {
  using Keys = std::vector<std::pair<std::string, pack::GgufValue>>;

  // The shape: hidden, heads, GDN value heads, indexer width, expert width, hyper-connection
  // rank of one of the three built rows.
  int64_t hidden = 2048;
  int64_t heads = 16;
  int64_t gdn_value_heads = 32;
  int64_t indexer_width = 256;
  int64_t expert_width = 512;
  int64_t hc_rank = 320;
  int64_t layers = 4;
  int64_t experts = 16;  // 0: a dense model (feed_forward_length = expert_width, no experts)
  int64_t experts_used = 4;
  // Expert block formats (ggml type ids); up -1: as the gate.
  int32_t gate_type = 12;  // Q4_K
  int32_t down_type = 12;
  int32_t up_type = -1;

  bool hc8 = true;      // an "hc8" section with one matrix per layer
  bool hc_fp8 = false;  // an hc_fp8 table (meta.hc_fp8 and its section)
  bool mtp = false;     // "mtp/dense", "mtp/dense.index" and "mtp/experts"
  bool dflash2 = false;
  // Dense tensors that also get an int8 copy in "dense_i8" (names of the dense rows below).
  std::vector<std::string> dense_i8;
  // The dense rows per layer: "blk.L.attn_norm.weight" (F32, hidden) and
  // "blk.L.ssm_out.weight" (F16, rows of 64 x hidden); beside them "output_norm.weight".
  bool per_layer_rows = true;
  // Further tensors of the GGUF view ("blk.1.ple_key.weight" ...), F32 of 4 values each.
  std::vector<std::string> view_tensors;
  // Rows of a Q8_0 "token_embd.weight" (hidden wide) in the GGUF view; 0: none.
  int64_t embedding_rows = 0;
  // Rows of a Q8_0 "output.weight" (hidden wide) in the GGUF view; 0: none.
  int64_t head_rows = 0;
  // Further Q8_0 matrices of the GGUF view, hidden wide and one row ("blk.2.attn_qkv.weight" ...).
  std::vector<std::string> native_tensors;
  // Further dense rows (name, F32 of hidden values; "output.weight" of head_rows rows), such as
  // hyper-connection matrices.
  std::vector<std::string> extra_dense;

  // Further raw sections (name, text) and top-level meta members (name, JSON text).
  std::vector<std::pair<std::string, std::string>> extra_sections;
  std::vector<std::pair<std::string, std::string>> meta_members;
  Keys extra_keys;                         // replace or add
  std::vector<std::string> drop_keys;      // leave out
  std::vector<std::string> drop_sections;  // "dense.index", "experts" ...
};

namespace qwen4exp_pack_detail {

namespace pg = tools::packgen;

inline void put_key(Qwen4expPackSpec::Keys& keys, const std::string& name, pack::GgufValue value) {
  for (auto& [k, v] : keys)
    if (k == name) {
      v = std::move(value);
      return;
    }
  keys.emplace_back(name, std::move(value));
}

inline std::vector<uint8_t> text_bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace qwen4exp_pack_detail

// The packgen description of the pack.
inline tools::packgen::PackSpec qwen4exp_pack_spec(const Qwen4expPackSpec& q) {
  namespace pg = tools::packgen;
  using qwen4exp_pack_detail::put_key;
  pg::PackSpec spec;
  spec.seed = 4;
  auto& kv = spec.gguf_kv;
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  kv.emplace_back("general.architecture", pg::kv_string("qwen4exp"));
  kv.emplace_back("general.name", pg::kv_string("qwen4exp tiny"));
  kv.emplace_back("qwen4exp.block_count", u(q.layers));
  kv.emplace_back("qwen4exp.embedding_length", u(q.hidden));
  kv.emplace_back("qwen4exp.attention.head_count", u(q.heads));
  kv.emplace_back("qwen4exp.attention.head_count_kv", u(2));
  kv.emplace_back("qwen4exp.attention.key_length", u(256));
  kv.emplace_back("qwen4exp.full_attention_interval", u(4));
  kv.emplace_back("qwen4exp.ssm.state_size", u(128));
  kv.emplace_back("qwen4exp.ssm.group_count", u(16));
  kv.emplace_back("qwen4exp.ssm.time_step_rank", u(q.gdn_value_heads));
  kv.emplace_back("qwen4exp.ssm.conv_kernel", u(4));
  kv.emplace_back("qwen4exp.attention.indexer.head_count", u(4));
  kv.emplace_back("qwen4exp.attention.indexer.key_length", u(q.indexer_width));
  kv.emplace_back("qwen4exp.attention.indexer.top_k", u(2048));
  kv.emplace_back("qwen4exp.rope.dimension_count", u(64));
  kv.emplace_back("qwen4exp.hyper_connection.count", u(4));
  kv.emplace_back("qwen4exp.hyper_connection.low_rank", u(q.hc_rank));
  if (q.experts > 0) {
    kv.emplace_back("qwen4exp.expert_count", u(q.experts));
    kv.emplace_back("qwen4exp.expert_used_count", u(q.experts_used));
    kv.emplace_back("qwen4exp.expert_feed_forward_length", u(q.expert_width));
  } else {
    kv.emplace_back("qwen4exp.feed_forward_length", u(q.expert_width));
  }
  for (const auto& [name, value] : q.extra_keys) put_key(kv, name, value);
  for (const std::string& name : q.drop_keys)
    for (auto it = kv.begin(); it != kv.end(); ++it)
      if (it->first == name) {
        kv.erase(it);
        break;
      }

  for (const std::string& name : q.view_tensors) {
    pg::TensorSpec t;
    t.name = name;
    t.type = 0;
    t.shape = {4};
    spec.tensors.push_back(t);
  }
  std::vector<std::pair<std::string, int64_t>> q8_tensors{{"token_embd.weight", q.embedding_rows},
                                                          {"output.weight", q.head_rows}};
  for (const std::string& name : q.native_tensors) q8_tensors.emplace_back(name, 1);
  for (const auto& [name, rows] : q8_tensors) {
    if (rows <= 0) continue;
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    t.shape = {static_cast<uint64_t>(q.hidden), static_cast<uint64_t>(rows)};
    spec.tensors.push_back(t);
  }

  // Dense arena rows.
  const auto dense_row = [&](const std::string& name, uint32_t type, int64_t ne0, int64_t ne1) {
    pg::DenseSpec d;
    d.name = name;
    d.type = type;
    d.ne0 = ne0;
    d.ne1 = ne1;
    spec.dense.push_back(d);
  };
  dense_row("output_norm.weight", 0, q.hidden, 1);
  for (const std::string& name : q.extra_dense) {
    // The head's row has the head's rows.
    dense_row(name, 0, q.hidden, name == "output.weight" && q.head_rows > 0 ? q.head_rows : 1);
    // A row the native matrices serve carries the index's native flag.
    for (const std::string& native : q.native_tensors)
      if (native == name) spec.dense.back().code_bits = 1;
  }
  if (q.per_layer_rows)
    for (int64_t l = 0; l < q.layers; ++l) {
      const std::string blk = "blk." + std::to_string(l) + ".";
      dense_row(blk + "attn_norm.weight", 0, q.hidden, 1);
      dense_row(blk + "ssm_out.weight", 1, 64, q.hidden);
    }

  // The int8 copies: rows of the named dense tensors in one "dense_i8" section.
  if (!q.dense_i8.empty()) {
    std::string tensors;
    int64_t at = 0;
    for (const std::string& name : q.dense_i8) {
      int64_t in = q.hidden, out = 1;
      for (const pg::DenseSpec& d : spec.dense)
        if (d.name == name) {
          in = d.ne0;
          out = d.ne1;
        }
      const int64_t rows = (out * in + 255) / 256 * 256;
      tensors += (tensors.empty() ? "" : ",") + pg::json_string(name) + ":{\"offset\":" + std::to_string(at) +
                 ",\"scales_offset\":" + std::to_string(at + rows) + ",\"in\":" + std::to_string(in) +
                 ",\"out\":" + std::to_string(out) + "}";
      at += rows + (4 * out + 255) / 256 * 256;
    }
    spec.meta_members.emplace_back("dense_i8", "{\"section\":\"dense_i8\",\"tensors\":{" + tensors + "}}");
    spec.sections.emplace_back("dense_i8", std::vector<uint8_t>(static_cast<size_t>(at), 1));
  }

  if (q.experts > 0) {
    pg::ExpertsSpec e;
    e.layers = q.layers;
    e.experts = q.experts;
    e.hidden = q.hidden;
    e.feed_forward = q.expert_width;
    e.gate_type = q.gate_type;
    e.down_type = q.down_type;
    e.up_type = q.up_type;
    e.random_bytes_per_blob = 64;
    spec.experts = e;
  }
  for (int64_t l = 0; l < q.layers; ++l) {
    const std::string name = "blk." + std::to_string(l) + ".hc_attn_down.weight";
    if (q.hc8) spec.hc8.push_back({name, 4, static_cast<uint32_t>(q.hidden), 0});
    if (q.hc_fp8) spec.hc_fp8.push_back({name, 4, static_cast<uint32_t>(q.hidden)});
  }
  using qwen4exp_pack_detail::text_bytes;
  if (q.mtp) {
    spec.sections.emplace_back("mtp/dense", text_bytes("mtp"));
    spec.sections.emplace_back("mtp/dense.index", text_bytes("# align 256 pool 256\n"));
    spec.sections.emplace_back("mtp/experts", text_bytes("mtp"));
  }
  if (q.dflash2) spec.sections.emplace_back("dflash2", text_bytes("dflash2"));
  for (const auto& member : q.meta_members) spec.meta_members.push_back(member);

  // Sections left out. The writer makes each pair of sections together; one of a pair alone is
  // written as a raw section.
  const auto dropped = [&](const std::string& name) {
    for (const std::string& d : q.drop_sections)
      if (d == name) return true;
    return false;
  };
  const auto one_of = [&](const char* first, const char* second) {
    if (!dropped(first) && !dropped(second)) return true;
    if (!dropped(first)) spec.sections.emplace_back(first, text_bytes("x"));
    if (!dropped(second)) spec.sections.emplace_back(second, text_bytes("# align 256 pool 256\n"));
    return false;
  };
  if (!one_of("dense", "dense.index")) spec.dense.clear();
  if (spec.experts && !one_of("experts", "experts.layout")) spec.experts.reset();
  if (dropped("hc8")) spec.hc8.clear();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> kept;
  for (auto& section : spec.sections)
    if (!dropped(section.first)) kept.push_back(std::move(section));
  spec.sections = std::move(kept);
  // Raw sections in their place.
  for (const auto& [name, text] : q.extra_sections) spec.sections.emplace_back(name, text_bytes(text));
  return spec;
}

// Writes the pack; false with the writer's reason.
inline bool write_qwen4exp_pack(const Qwen4expPackSpec& q, const std::string& path, std::string& error) {
  return tools::packgen::write_pack(qwen4exp_pack_spec(q), path, error);
}

// An expert profile of the geometry: every (layer, expert) ranked in flat order.
inline bool write_qwen4exp_profile(const std::string& path, int64_t layers, int64_t experts,
                                   std::string& error) {
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < layers; ++l)
    for (int32_t e = 0; e < experts; ++e) ranked.emplace_back(l, e);
  return core::write_expert_profile(path, layers, experts, ranked, error);
}

}  // namespace trevik::test
