/*
 * Builds a synthetic glm5next pack in memory from a GlmShape and offers small edits on the
 * resulting PackSpec. glm_pack_spec writes the metadata first, then the tensor table block by
 * block, then the expert bytes with their text layout and, when the shape asks for it, the
 * drafter's own sections. Sizes follow from the shape, and fills are seeded from one fixed number
 * mixed with names, so equal shapes give equal packs. The setters and droppers find their target
 * by name and change it in place. They do not carry a change over to related parts: a new geometry
 * leaves gguf_kv, tensors and sections as they were.
 */
#include "tests/support/glm5next/glm5next_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "hostcuda/fp_bits.h"
#include "kernels/experts/native_expert_layout.h"
#include "pack/tensor_bytes.h"

namespace trevik::test {

namespace pg = tools::packgen;

namespace {

constexpr uint32_t kF32 = 0;

std::vector<uint8_t> text_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Joins the numbers with commas and no spaces: {0, 1, 1} gives [0,1,1], and an empty vector gives
// [].
std::string array_json(const std::vector<int32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

// Names are quoted here but values are copied verbatim, so each value must already be JSON text: a
// number as it stands, a string with its own quotes. Members keep the order of the vector.
std::string geometry_json(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i)
    out += (i ? "," : "") + pg::json_string(members[i].first) + ":" + members[i].second;
  return out + "}";
}

// Takes the top byte of each 64-bit draw. The standard fixes the output of mt19937_64, so a seed
// gives the same bytes on any platform.
void random_bytes(uint64_t seed, uint8_t* out, uint64_t n) {
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng() >> 56);
}

}  // namespace

// Bytes of one expert, taken from the engine's own layout function so that the blobs have the size
// that function computes. The arguments must stay the same as those of the layout call in
// glm_pack_spec, which takes its offsets within the blob from there.
uint64_t glm_expert_blob(const GlmShape& s) {
  kernels::NativeExpertLayout l;
  kernels::native_expert_layout(l, s.expert_type, s.expert_type, s.embd, s.expert_ff, 0.0f);
  return static_cast<uint64_t>(l.blob_bytes);
}

// The geometry members as name and JSON text, returned as a plain list so that a caller can change
// or drop some before glm_set_geometry writes them. The literal values do not depend on the shape;
// the hyper-connection count of 4 has to agree with the same number in gguf_kv and with the 4 * E
// width of the mix tensors.
std::vector<std::pair<std::string, std::string>> glm_geometry(const GlmShape& s) {
  const auto n = [](int64_t v) { return std::to_string(v); };
  std::vector<std::pair<std::string, std::string>> g = {
      {"block_count", n(glm_blocks(s))},
      {"nextn_predict_layers", n(s.nextn)},
      {"leading_dense_block_count", n(s.leading_dense)},
      {"embedding_length", n(s.embd)},
      {"vocab_size", n(s.vocab)},
      {"attention.head_count", n(s.heads)},
      {"attention.key_length", n(s.key_length)},
      {"attention.value_length", n(s.value_length)},
      {"attention.q_lora_rank", n(s.q_rank)},
      {"attention.kv_lora_rank", n(s.kv_rank)},
      {"kda.head_dim", n(s.kda_head)},
      {"ssm.conv_kernel", n(s.conv)},
      {"kda.gate_lower_bound", "-5.0"},
      {"attention.indexer.head_count", n(s.indexer_heads)},
      {"attention.indexer.key_length", n(s.indexer_key)},
      {"attention.indexer.top_k", n(s.top_k)},
      {"attention.indexer.kpool", n(s.kpool)},
      {"expert_count", n(s.experts)},
      {"expert_used_count", n(s.experts_used)},
      {"expert_shared_count", n(s.shared)},
      {"expert_feed_forward_length", n(s.expert_ff)},
      {"feed_forward_length", n(s.ff)},
      {"expert_weights_scale", "2.5"},
      {"hyper_connection.count", "4"},
      {"hyper_connection.epsilon", "1e-06"},
      {"hyper_connection.sinkhorn_iterations", "20"},
      {"attention.layer_norm_rms_epsilon", "1e-05"},
      {"context_length", n(s.context)},
      {"attention.head_count_kv", array_json(s.kinds)},
      {"expert_gating_func", "2"},
      {"expert_weights_norm", "true"},
  };
  return g;
}

// Replaces the whole geometry object rather than merging into it, so members absent from the list
// are gone afterwards. An existing entry is overwritten where it stands, which avoids a second
// member of the same name.
void glm_set_geometry(pg::PackSpec& spec, const std::vector<std::pair<std::string, std::string>>& members) {
  for (auto& [name, json] : spec.meta_members)
    if (name == "geometry") {
      json = geometry_json(members);
      return;
    }
  spec.meta_members.emplace_back("geometry", geometry_json(members));
}

// Overwrites the first member with this key and keeps its place, or appends a new one. The json
// argument goes into the object unquoted.
void glm_geometry_set(std::vector<std::pair<std::string, std::string>>& members, const std::string& key,
                      const std::string& json) {
  for (auto& [name, value] : members)
    if (name == key) {
      value = json;
      return;
    }
  members.emplace_back(key, json);
}

// Removes all members with the key; a key that is not there leaves the list unchanged.
void glm_geometry_drop(std::vector<std::pair<std::string, std::string>>& members, const std::string& key) {
  members.erase(std::remove_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; }),
                members.end());
}

// Replaces the section's bytes with the text, without a terminating zero, and keeps its place
// among the sections; an unknown name is appended at the end.
void glm_set_section(pg::PackSpec& spec, const std::string& name, const std::string& text) {
  for (auto& [n, bytes] : spec.sections)
    if (n == name) {
      bytes = text_bytes(text);
      return;
    }
  spec.sections.emplace_back(name, text_bytes(text));
}

void glm_drop_section(pg::PackSpec& spec, const std::string& name) {
  spec.sections.erase(std::remove_if(spec.sections.begin(), spec.sections.end(),
                                     [&](const auto& s) { return s.first == name; }),
                      spec.sections.end());
}

// The pointer refers into spec.tensors, so adding or dropping a tensor may invalidate it; look the
// tensor up again after such a change. Null when no tensor has the name.
pg::TensorSpec* glm_tensor(pg::PackSpec& spec, const std::string& name) {
  for (pg::TensorSpec& t : spec.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// Returns whether anything was removed, so that a caller can tell a misspelt name from a real
// drop.
bool glm_drop_tensor(pg::PackSpec& spec, const std::string& name) {
  const size_t before = spec.tensors.size();
  spec.tensors.erase(std::remove_if(spec.tensors.begin(), spec.tensors.end(),
                                    [&](const pg::TensorSpec& t) { return t.name == name; }),
                     spec.tensors.end());
  return spec.tensors.size() != before;
}

// The drafter block's fp32 rows with their element counts. glm_pack_spec leaves these out of the
// tensor table and lays them into the pool in this order, so the order decides the offsets in the
// index.
std::vector<std::pair<std::string, uint64_t>> glm_pool_tensors(const GlmShape& s) {
  const std::string blk = "blk." + std::to_string(glm_drafter_block(s)) + ".";
  const uint64_t E = static_cast<uint64_t>(s.embd);
  return {{blk + "attn_kv_a_norm.weight", static_cast<uint64_t>(s.kv_rank)},
          {blk + "attn_norm.weight", E},
          {blk + "attn_q_a_norm.weight", static_cast<uint64_t>(s.q_rank)},
          {blk + "exp_probs_b.bias", static_cast<uint64_t>(s.experts)},
          {blk + "ffn_norm.weight", E},
          {blk + "nextn.enorm.weight", E},
          {blk + "nextn.hnorm.weight", E},
          {blk + "nextn.shared_head_norm.weight", E}};
}

pg::PackSpec glm_pack_spec(const GlmShape& s) {
  pg::PackSpec spec;
  spec.seed = 52;
  // Blocks 0 .. D - 1 are the main layers and D is the drafter's. The main loop reads s.kinds[i]
  // for each i below D, so kinds needs at least D entries.
  const int32_t blocks = glm_blocks(s), D = glm_drafter_block(s);
  const uint64_t E = static_cast<uint64_t>(s.embd), H = static_cast<uint64_t>(s.heads);
  const uint64_t X = static_cast<uint64_t>(s.experts), Qr = static_cast<uint64_t>(s.q_rank);
  const uint64_t R = static_cast<uint64_t>(s.kv_rank), kl = static_cast<uint64_t>(s.key_length);
  const uint64_t vl = static_cast<uint64_t>(s.value_length), F = static_cast<uint64_t>(s.expert_ff);
  // The shared experts are stored as one matrix of their joint width: expert_ff 64 with 2 shared
  // experts gives 128.
  const uint64_t SF = F * static_cast<uint64_t>(s.shared);
  const uint32_t Q8 = 8;

  // gguf_kv: what the adapter checks and reports.
  const std::string p = "glm5-next.";
  std::vector<pg::GgufValue> kinds;
  for (int32_t k : s.kinds) kinds.push_back(pg::kv_u32(static_cast<uint32_t>(k)));
  std::vector<pg::GgufValue> tokens;
  // One distinct text per id, t0, t1 and so on, so the token list has as many entries as the
  // embedding has rows.
  for (int32_t i = 0; i < s.vocab; ++i) tokens.push_back(pg::kv_string("t" + std::to_string(i)));
  // Repeats part of the geometry under the architecture's prefix. Both are derived from the same
  // shape here, so a value changed in one place has to be changed in the other too if they are to
  // agree.
  spec.gguf_kv = {
      {"general.architecture", pg::kv_string("glm5-next")},
      {p + "block_count", pg::kv_u32(static_cast<uint32_t>(blocks))},
      {p + "nextn_predict_layers", pg::kv_u32(static_cast<uint32_t>(s.nextn))},
      {p + "leading_dense_block_count", pg::kv_u32(static_cast<uint32_t>(s.leading_dense))},
      {p + "embedding_length", pg::kv_u32(static_cast<uint32_t>(s.embd))},
      {p + "context_length", pg::kv_u32(static_cast<uint32_t>(s.context))},
      {p + "expert_count", pg::kv_u32(static_cast<uint32_t>(s.experts))},
      {p + "expert_used_count", pg::kv_u32(static_cast<uint32_t>(s.experts_used))},
      {p + "expert_shared_count", pg::kv_u32(static_cast<uint32_t>(s.shared))},
      {p + "expert_feed_forward_length", pg::kv_u32(static_cast<uint32_t>(s.expert_ff))},
      {p + "kda.head_dim", pg::kv_u32(static_cast<uint32_t>(s.kda_head))},
      {p + "ssm.conv_kernel", pg::kv_u32(static_cast<uint32_t>(s.conv))},
      {p + "attention.indexer.kpool", pg::kv_u32(static_cast<uint32_t>(s.kpool))},
      {p + "hyper_connection.count", pg::kv_u32(4)},
      {p + "attention.head_count_kv", pg::kv_array(static_cast<uint32_t>(pack::gguf_type::UINT32), kinds)},
      {"tokenizer.ggml.tokens", pg::kv_array(static_cast<uint32_t>(pack::gguf_type::STRING), tokens)},
  };
  spec.meta_members.emplace_back("arch", "\"glm5next\"");
  glm_set_geometry(spec, glm_geometry(s));

  // Packed projections carry weights of about 1 / sqrt(input width), so that a layer keeps its
  // rows' size: each block's scale of the random fill is divided by sqrt(ne0) (the embedding and
  // the head keep their weights as filled, so that the logits stay sharp enough to draft).
  const auto tensor = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    pg::TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    const bool table = name == "token_embd.weight" || name == "output.weight";
    // A conditioned shape takes this branch in place of the shrinking below, so a tensor is never
    // scaled by both. The two tables take neither.
    if (s.conditioned && !table) {
      pg::condition_tensor(t, spec.seed);
    } else if (type == Q8 && !table && t.shape.size() >= 2) {
      // The seed depends on the tensor's name and not on its place in the table, so adding or
      // removing other tensors does not change these bytes.
      t.bytes.resize(pack::tensor_bytes(type, t.shape));
      pg::fill_tensor(type, pg::tensor_seed(spec.seed, name), t.bytes.data(), t.bytes.size());
      // shape[0] is the row length: 64 gives a factor of 1/8. For attn_k_b that is kl and for
      // attn_v_b it is R, since the two are laid out with different first dimensions.
      const float shrink = 1.0f / std::sqrt(static_cast<float>(t.shape[0]));
      // A block is 34 bytes: a half-precision scale and then 32 one-byte codes. Scaling the first
      // two bytes scales all 32 weights and leaves the codes alone. The scale is copied out and
      // back with memcpy because the buffer is bytes.
      for (size_t b = 0; b + 34 <= t.bytes.size(); b += 34) {
        uint16_t h;
        std::memcpy(&h, t.bytes.data() + b, 2);
        h = hostcuda::float_to_half(hostcuda::half_to_float(h) * shrink);
        std::memcpy(t.bytes.data() + b, &h, 2);
      }
    }
    spec.tensors.push_back(std::move(t));
  };
  tensor("token_embd.weight", Q8, {E, static_cast<uint64_t>(s.vocab)});
  tensor("output.weight", Q8, {E, static_cast<uint64_t>(s.vocab)});
  tensor("output_norm.weight", kF32, {E});
  for (int32_t i = 0; i < D; ++i) {
    const std::string blk = "blk." + std::to_string(i) + ".";
    tensor(blk + "attn_norm.weight", kF32, {E});
    tensor(blk + "ffn_norm.weight", kF32, {E});
    // The hyper-connection mixes of both sides: 24 coefficients over the four streams.
    for (const char* side : {"attn", "ffn"}) {
      tensor(blk + "hc_" + side + "_fn.weight", kF32, {4 * E, 24});
      tensor(blk + "hc_" + side + "_scale.weight", kF32, {3});
      tensor(blk + "hc_" + side + "_base.weight", kF32, {24});
    }
    // Kind 0 makes a KDA layer and any other value an MLA layer. The same list is written as
    // attention.head_count_kv, so the metadata and the tensors of a block agree.
    if (s.kinds[static_cast<size_t>(i)] == 0) {
      const uint64_t dk = static_cast<uint64_t>(s.kda_head), HD = H * dk;
      for (const char* x : {"q", "k", "v"}) {
        tensor(blk + "ssm_conv1d_" + x + ".weight", kF32, {static_cast<uint64_t>(s.conv), 1, HD});
        tensor(blk + "attn_" + x + ".weight", Q8, {E, HD});
      }
      // The KDA layer's gates, decay, beta, norm and output.
      tensor(blk + "ssm_f_a.weight", Q8, {E, dk});
      tensor(blk + "ssm_f_b.weight", kF32, {dk, HD});
      tensor(blk + "ssm_g_a.weight", Q8, {E, dk});
      tensor(blk + "ssm_g_b.weight", kF32, {dk, HD});
      tensor(blk + "ssm_beta.weight", Q8, {E, H});
      tensor(blk + "ssm_a", kF32, {H});
      tensor(blk + "ssm_dt.bias", kF32, {HD});
      tensor(blk + "ssm_norm.weight", kF32, {dk});
      tensor(blk + "attn_output.weight", Q8, {HD, E});
    } else {
      tensor(blk + "attn_kv_a_mqa.weight", Q8, {E, R});
      // The MLA layer's query and latent projections and its indexer.
      const uint64_t iH = static_cast<uint64_t>(s.indexer_heads), iK = static_cast<uint64_t>(s.indexer_key);
      tensor(blk + "attn_q_a.weight", Q8, {E, Qr});
      tensor(blk + "attn_q_a_norm.weight", kF32, {Qr});
      tensor(blk + "attn_q_b.weight", Q8, {Qr, H * kl});
      tensor(blk + "attn_kv_a_norm.weight", kF32, {R});
      tensor(blk + "attn_k_b.weight", Q8, {kl, R, H});
      tensor(blk + "attn_v_b.weight", Q8, {R, vl, H});
      tensor(blk + "attn_output.weight", Q8, {H * vl, E});
      tensor(blk + "indexer.attn_q_b.weight", Q8, {Qr, iH * iK});
      tensor(blk + "indexer.attn_k.weight", Q8, {E, iK});
      tensor(blk + "indexer_compressor_gate.weight", Q8, {E, iK});
      tensor(blk + "indexer.k_norm.weight", kF32, {iK});
      tensor(blk + "indexer.k_norm.bias", kF32, {iK});
      tensor(blk + "indexer.proj.weight", kF32, {E, iH});
      tensor(blk + "indexer_compressor_ape.weight", kF32, {iK, static_cast<uint64_t>(s.kpool)});
    }
    // The first leading_dense blocks get a plain feed-forward; the later ones get a router, its
    // bias and the shared experts. Their routed experts are not in the tensor table but in the
    // experts section below.
    if (i < s.leading_dense) {
      tensor(blk + "ffn_gate.weight", Q8, {E, static_cast<uint64_t>(s.ff)});
      tensor(blk + "ffn_up.weight", Q8, {E, static_cast<uint64_t>(s.ff)});
      tensor(blk + "ffn_down.weight", Q8, {static_cast<uint64_t>(s.ff), E});
    } else {
      tensor(blk + "ffn_gate_inp.weight", kF32, {E, X});
      tensor(blk + "exp_probs_b.bias", kF32, {X});
      tensor(blk + "ffn_gate_shexp.weight", Q8, {E, SF});
      tensor(blk + "ffn_up_shexp.weight", Q8, {E, SF});
      tensor(blk + "ffn_down_shexp.weight", Q8, {SF, E});
    }
  }
  // The drafter block has the MLA and MoE products but no norms or router bias here: those are the
  // rows of glm_pool_tensors. These tensors are added even when the shape has no drafter pool.
  const std::string dblk = "blk." + std::to_string(D) + ".";
  tensor(dblk + "attn_q_a.weight", Q8, {E, Qr});
  tensor(dblk + "attn_q_b.weight", Q8, {Qr, H * kl});
  tensor(dblk + "attn_kv_a_mqa.weight", Q8, {E, R});
  tensor(dblk + "attn_k_b.weight", Q8, {kl, R, H});
  tensor(dblk + "attn_v_b.weight", Q8, {R, vl, H});
  tensor(dblk + "attn_output.weight", Q8, {H * vl, E});
  tensor(dblk + "ffn_gate_inp.weight", kF32, {E, X});
  tensor(dblk + "ffn_gate_shexp.weight", Q8, {E, SF});
  tensor(dblk + "ffn_up_shexp.weight", Q8, {E, SF});
  tensor(dblk + "ffn_down_shexp.weight", Q8, {SF, E});
  tensor(dblk + "nextn.eh_proj.weight", Q8, {2 * E, E});

  // The routed experts of the main MoE layers, back to back, and their layout.
  const uint64_t blob = glm_expert_blob(s);
  const std::string type = std::to_string(s.expert_type);
  kernels::NativeExpertLayout el;
  kernels::native_expert_layout(el, s.expert_type, s.expert_type, s.embd, s.expert_ff, 0.0f);
  // Writes X expert blobs for a layer from offset `at`, growing the buffer with zeros first.
  // Growing may move the buffer, so pointers into it are taken after the resize.
  const auto blobs = [&](int32_t layer, uint64_t at, std::vector<uint8_t>& bytes) {
    bytes.resize(at + X * blob, 0);
    for (uint64_t x = 0; x < X; ++x) {
      // Seeded by layer and expert number, not by offset, so an expert's fill stays the same
      // wherever its layer lands in the section.
      const uint64_t seed = pg::tensor_seed(spec.seed, "experts." + std::to_string(layer) + "." + std::to_string(x));
      uint8_t* b = bytes.data() + at + x * blob;
      if (!s.conditioned) {
        // Bytes beyond random_expert_bytes keep the zeros of the resize. With a blob of 10000
        // bytes and a limit of 4096, the last 5904 stay zero; a limit above the blob size is cut
        // to it, so that the next expert is not overwritten.
        random_bytes(seed, b, std::min(blob, s.random_expert_bytes));
        continue;
      }
      const auto type = static_cast<uint32_t>(s.expert_type);
      const uint64_t up = static_cast<uint64_t>(el.up_offset), down = static_cast<uint64_t>(el.down_offset);
      // Fills the three matrices apart, each with its own seed, from the layout's offsets: 0 to
      // up, up to down, down to the blob's end. The differences are unsigned, so this relies on
      // up_offset not exceeding down_offset. Conditioning comes last because a later fill would
      // overwrite it.
      pg::fill_tensor(type, seed, b, up);
      pg::fill_tensor(type, seed + 1, b + up, down - up);
      pg::fill_tensor(type, seed + 2, b + down, blob - down);
      pg::condition_expert_blob(type, s.embd, s.expert_ff, up, down, seed, b);
    }
  };
  std::string layout = "# experts v7 (n_expert " + std::to_string(s.experts) + ")\n";
  std::vector<uint8_t> experts;
  for (int32_t i = s.leading_dense; i < D; ++i) {
    // The layer's offset has to be read before blobs() grows the section. With 4 experts of 1000
    // bytes, the first MoE layer starts at 0 and the second at 4000; the layout line gives this
    // start and the size of one expert, not of the layer.
    const uint64_t at = experts.size();
    layout += std::to_string(i) + " " + type + " " + type + " " + std::to_string(at) + " " +
              std::to_string(blob) + " " + type + "\n";
    blobs(i, at, experts);
  }
  spec.sections.emplace_back("experts", std::move(experts));
  spec.sections.emplace_back("experts.layout", text_bytes(layout));

  // Without the pool the pack ends here: no mtp sections are written.
  if (!s.drafter_pool) return spec;
  std::vector<uint8_t> mtp;
  // The drafter's experts have a section of their own, so their offset is 0 there and in the
  // layout line, whatever the main layers take up.
  blobs(D, 0, mtp);
  spec.sections.emplace_back("mtp/experts", std::move(mtp));
  spec.sections.emplace_back("mtp/experts.layout",
                             text_bytes("# experts v7\n" + std::to_string(D) + " " + type + " " + type +
                                        " 0 " + std::to_string(blob) + " " + type + "\n"));
  // The next-n block's fp32 rows: the pool and its index.
  std::vector<uint8_t> pool;
  std::string rows;
  const std::vector<std::pair<std::string, uint64_t>> pooled = glm_pool_tensors(s);
  for (const auto& [name, floats] : pooled) {
    // Rows follow each other with no padding, so each starts at the pool's size so far: with
    // kv_rank 32, the first row takes 128 bytes and the second starts at 128.
    const uint64_t at = pool.size();
    pool.resize(at + floats * 4);
    // Moderate fp32 values, as the tensor table's fp32 rows get (random bytes would be NaNs and
    // huge norms in the drafter's block).
    pg::fill_tensor(kF32, pg::tensor_seed(spec.seed, name), pool.data() + at, floats * 4);
    pg::TensorSpec row;
    row.name = name;
    row.type = kF32;
    row.shape = {floats};
    // Conditioned values replace the fill above when condition_tensor reports success; otherwise
    // the filled row stays. The copy needs row.bytes to hold all floats * 4 bytes.
    if (s.conditioned && pg::condition_tensor(row, spec.seed))
      std::memcpy(pool.data() + at, row.bytes.data(), floats * 4);
    // The row's offset and byte length in the pool come from the same numbers as the bytes just
    // written, so changing the element size or the packing means changing both.
    rows += name + " 0 2 " + std::to_string(at) + " " + std::to_string(floats * 4) + " 0 0 " +
            std::to_string(floats) + " 1 0 0 0\n";
  }
  // Built after the loop, when the pool has its final size, and before the pool is moved into its
  // section, which would leave its size unspecified.
  const std::string index = "# dense index v3\n# align 16 pool " + std::to_string(pool.size()) + " tensors " +
                            std::to_string(pooled.size()) + "\n" + rows;
  spec.sections.emplace_back("mtp/dense", std::move(pool));
  spec.sections.emplace_back("mtp/dense.index", text_bytes(index));
  return spec;
}

}  // namespace trevik::test
