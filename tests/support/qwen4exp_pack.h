// Small qwen4exp packs for the family's tests, written with packgen: the family's keys over
// one of the built shapes (the 2048-wide "moe" shape by default, 4 layers, 16 experts of 512,
// 4 routed a token), a few dense arena rows per layer, the routed experts with their layout,
// an hc8 section or an hc_fp8 table, int8 copies listed in "dense_i8", the MTP and DFlash 2
// sections and an expert profile. Each field is one thing a test may change; the defaults
// make a pack the start accepts. The descriptions are built optimised in trevik_test_qwen4exp
// (qwen4exp/pack.cpp), which every test binary that includes this header links.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/cpu/block_format.h"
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

  // Real weights in every layer tensor the layer checks name, the output read and norm, and a
  // Q8_0 embedding and head of `vocab_rows` rows: seeded values at moderate scales (norm weights
  // near 1, projections about 1 / sqrt(inputs)), the native projections quantized to Q8_0 in the
  // GGUF view (their arena rows left holes), the rest F32 or BF16 arena rows. Replaces the
  // start-only rows (per_layer_rows, embedding_rows, head_rows).
  bool full_weights = false;
  int64_t vocab_rows = 64;
  // With full weights: the embedding's and the head's rows seeded only in the first and the last
  // `vocab_end_rows` rows (each end from a seed of its own), the rows between zero and left holes
  // of the pack, so that the full vocabulary costs neither the description's memory nor the disk;
  // 0 (or ends that would meet): every row seeded.
  int64_t vocab_end_rows = 0;
  // With full weights: per-layer embeddings at layer 1 (add_full_ple_weights).
  bool ple = false;
  // With full weights and routed experts: the experts a layer drawn from seeded values (0: every
  // one). Expert x past them is seeded expert x mod seeded_experts with each of its gate, up and
  // down parts turned by x / seeded_experts blocks (the block last in a part first), a blob of
  // its own at a fraction of the drawing's cost.
  int64_t seeded_experts = 0;
  // With full weights: conditioned like a trained model's, for the tests whose engine rows a
  // reference follows to a few float roundings. Every Q8_0 matrix drawn at unit size and its
  // block scales then set to a gain of 1 / sqrt(inputs) times a factor in [0.5, 1.5] of their
  // own (packgen's condition_q8_0: scales that vary within a matrix), the routed experts'
  // blobs conditioned whole (condition_expert_blob: gate and up at 3 / sqrt(hidden), down at
  // 1 / sqrt(expert width)), every norm weight 1 +- 0.1. The same sizes as the plain pack.
  bool conditioned = false;
};

// The version of what the writer below writes, in the names of the descriptions and packs kept
// between processes (description_copy, pack_copy): a change to the values written changes it,
// so that no process reads a copy of the writer before.
inline constexpr int kQwen4expWriterVersion = 2;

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


// The seeded values of one tensor of a full-weight pack: offset + scale x uniform [-1, 1).
std::vector<float> seeded_values(const std::string& name, size_t n, float scale, float offset);

std::vector<uint8_t> f32_bytes(const std::vector<float>& v);

// Rounded to nearest even (the values here are finite).
// The BF16 bits of a finite value, rounded to nearest even.
inline uint16_t bf16_bits(float f) {
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

std::vector<uint8_t> bf16_bytes(const std::vector<float>& v);

// The fp16 bits of a value in fp16's normal range, rounded to nearest even.
inline uint16_t half_bits(float f) {
  uint32_t x = 0;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u, mant = x & 0x7FFFFFu;
  const int32_t e = static_cast<int32_t>((x >> 23) & 0xFFu) - 127 + 15;
  uint32_t h = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

std::vector<uint8_t> q8_0_bytes(const std::vector<float>& v);

// The Q8_0 bytes of a seeded matrix of `in` columns and `out` rows at `scale`; conditioned
// (Qwen4expPackSpec::conditioned): drawn at unit size, its block scales set to 1 / sqrt(in)
// (`scale` 0: unit gain, an embedding's) times a factor of their own.
std::vector<uint8_t> conditioned_q8_0(const Qwen4expPackSpec& q, const std::string& name, int64_t in, int64_t out,
                                      float scale);

// The full-weight tensors of a dense model (no routed experts).
void add_full_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec);

// The MoE layers of a full-weight pack with routed experts: per layer the BF16 router (a row per
// expert) and shared-expert gate vector in the arena, the shared expert's three Q8_0 matrices of
// the expert width in the GGUF view (their arena rows holes, served natively), and the routed
// experts' blobs as the "experts" section's bytes: per (layer, expert) the gate, up and down rows
// of the layer's block types, quantized from seeded values.
void add_full_moe_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec);

// The per-layer embeddings of a full-weight pack: the hash keys (multipliers 1000003, 7919 and
// 104729; 16 heads of 8 rows each, head h's first row 8 h; the stand-in for a missing token
// id 1000, outside the vocabulary), a Q8_0 n-gram table "per_layer_token_embd.weight" of 128
// rows of hidden / 16 values in the GGUF view, and layer 1's block in the arena: the BF16 key
// (4 x hidden rows of hidden) and value (hidden rows), the F32 norms (a row per stream) and the
// F16 convolution (4 taps a channel).
void add_full_ple_weights(const Qwen4expPackSpec& q, pg::PackSpec& spec);

}  // namespace qwen4exp_pack_detail

// The packgen description of the pack.
tools::packgen::PackSpec qwen4exp_pack_spec(const Qwen4expPackSpec& q);

// Writes the pack; false with the writer's reason.
bool write_qwen4exp_pack(const Qwen4expPackSpec& q, const std::string& path, std::string& error);

// The full-weight pack of the a3b shape (hidden 2048, 16 heads, 32 GDN value heads, 128-wide
// indexer keys, hyper-connection rank 256): 4 layers (layer 3 the attention layer), a dense FFN
// of 512, the test vocabulary of 64 ids.
inline Qwen4expPackSpec qwen4exp_full_spec() {
  Qwen4expPackSpec spec;
  spec.full_weights = true;
  spec.indexer_width = 128;
  spec.hc_rank = 256;
  spec.experts = 0;
  spec.hc_fp8 = true;
  return spec;
}

// Its description, made once for a test binary (the quantized values are the costly part).
const tools::packgen::PackSpec& qwen4exp_full_description();

// The full-weight pack with routed MoE layers: the same 4 layers, each with 4 routed experts of
// the shape's expert width (512, the only one the kernels are built for) in Q8_0, 2 picked a
// token, and the shared expert with its gate.
inline Qwen4expPackSpec qwen4exp_full_moe_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_spec();
  spec.experts = 4;
  spec.experts_used = 2;
  spec.gate_type = 8;
  spec.down_type = 8;
  return spec;
}

// The dense full-weight pack at the full vocabulary (248,320 rows): its embedding and head seeded
// only in their first and last 4,096 rows, the rows between zero. Each Q8_0 table is some 540 MB
// in the file's listing but only its 2 x 8.5 MB of ends are written.
inline Qwen4expPackSpec qwen4exp_full_vocab_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_spec();
  spec.vocab_rows = 248320;
  spec.vocab_end_rows = 4096;
  return spec;
}

const tools::packgen::PackSpec& qwen4exp_full_moe_description();

// The full-weight MoE pack conditioned (Qwen4expPackSpec::conditioned), and its description
// made once for a test binary; its kept copies' name (the writer's version in it).
inline Qwen4expPackSpec qwen4exp_conditioned_moe_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
  spec.conditioned = true;
  return spec;
}
const tools::packgen::PackSpec& qwen4exp_conditioned_moe_description();
std::string qwen4exp_conditioned_moe_name();

// The dense full-weight pack conditioned, and its description made once for a test binary; its
// kept copies' name.
inline Qwen4expPackSpec qwen4exp_conditioned_dense_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_spec();
  spec.conditioned = true;
  return spec;
}
const tools::packgen::PackSpec& qwen4exp_conditioned_dense_description();
std::string qwen4exp_conditioned_dense_name();

// The conditioned dense pack with per-layer embeddings at layer 1 (its n-gram table and PLE block
// as the unconditioned pack's would be), and its description made once for a test binary; its
// kept copies' name.
inline Qwen4expPackSpec qwen4exp_conditioned_ple_spec() {
  Qwen4expPackSpec spec = qwen4exp_conditioned_dense_spec();
  spec.ple = true;
  return spec;
}
const tools::packgen::PackSpec& qwen4exp_conditioned_ple_description();
std::string qwen4exp_conditioned_ple_name();

// The conditioned dense pack at the full vocabulary (qwen4exp_full_vocab_spec: the embedding's
// and the head's ends conditioned too, the rows between zero), and its description made once for
// a test binary; its kept copies' name.
inline Qwen4expPackSpec qwen4exp_conditioned_vocab_spec() {
  Qwen4expPackSpec spec = qwen4exp_full_vocab_spec();
  spec.conditioned = true;
  return spec;
}
const tools::packgen::PackSpec& qwen4exp_conditioned_vocab_description();
std::string qwen4exp_conditioned_vocab_name();

// An expert profile of the geometry: every (layer, expert) ranked in flat order.
bool write_qwen4exp_profile(const std::string& path, int64_t layers, int64_t experts,
                                   std::string& error);

}  // namespace trevik::test
