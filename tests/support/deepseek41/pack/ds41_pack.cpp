#include "tests/support/deepseek41/pack/ds41_pack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <type_traits>

#include "tests/support/meta_members.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {

namespace {

namespace pg = tools::packgen;

pg::TensorSpec tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape,
                      pg::Fill fill = pg::Fill::zero) {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.fill = fill;
  return t;
}

// Seeded BF16 values within +-scale (a 64-bit LCG's high bits).
std::vector<uint8_t> scaled_bf16(uint64_t count, uint64_t seed, double scale) {
  std::vector<uint8_t> out(count * 2);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < count; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const float f = static_cast<float>((static_cast<double>(x >> 11) / 9007199254740992.0 * 2 - 1) * scale);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const uint16_t h = static_cast<uint16_t>(b >> 16);
    std::memcpy(out.data() + 2 * i, &h, 2);
  }
  return out;
}

}  // namespace

pg::GgufSpec ds41_projector_gguf(const Ds41PackSpec& d) {
  pg::GgufSpec g;
  g.seed = 33;
  const uint64_t L = static_cast<uint64_t>(d.projector_dim > 0 ? d.projector_dim : d.width);
  const auto u32 = [](uint64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  const auto halves = [] {
    return pg::kv_array(pack::gguf_type::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(0.5f)});
  };
  g.kv = {{"general.architecture", pg::kv_string("clip")},
          {"clip.projector_type", pg::kv_string("deepseek41v")},
          {"clip.vision.image_size", u32(0)},
          {"clip.vision.patch_size", u32(14)},
          {"clip.vision.embedding_length", u32(1024)},
          {"clip.vision.feed_forward_length", u32(2816)},
          {"clip.vision.block_count", u32(1)},
          {"clip.vision.attention.head_count", u32(16)},
          {"clip.vision.spatial_merge_size", u32(3)},
          {"clip.vision.image_min_pixels", u32(static_cast<uint64_t>(d.projector_min_pixels))},
          {"clip.vision.projection_dim", u32(L)},
          {"clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-6f)},
          {"clip.vision.image_mean", halves()},
          {"clip.vision.image_std", halves()}};
  const pg::Fill r = pg::Fill::random;
  for (const auto& [name, type, shape] : std::vector<std::tuple<const char*, uint32_t, std::vector<uint64_t>>>{
           {"v.patch_embd.weight", 0, {588, 1024}},
           {"v.patch_embd.bias", 0, {1024}},
           {"v.post_ln.weight", 0, {1024}},
           {"mm.1.bias", 0, {L}},
           {"mm.2.bias", 0, {L}},
           {"v.token_embd.img_start", 0, {L}},
           {"v.token_embd.img_end", 0, {L}},
           {"v.image_newline", 0, {L}},
           {"v.blk.0.ln1.weight", 0, {1024}},
           {"v.blk.0.ln2.weight", 0, {1024}},
           {"v.blk.0.attn_qkv.bias", 0, {3072}},
           {"v.blk.0.attn_out.bias", 0, {1024}},
           {"v.blk.0.attn_qkv.weight", 30, {1024, 3072}},
           {"v.blk.0.attn_out.weight", 30, {1024, 1024}},
           {"v.blk.0.ffn_gate.weight", 30, {1024, 2816}},
           {"v.blk.0.ffn_up.weight", 30, {1024, 2816}},
           {"v.blk.0.ffn_down.weight", 30, {2816, 1024}}})
    g.tensors.push_back(tensor(name, type, shape, r));
  pg::TensorSpec mm1 = tensor("mm.1.weight", 30, {9216, L});
  mm1.bytes = scaled_bf16(9216 * L, 1, 1 / std::sqrt(9216.0));
  pg::TensorSpec mm2 = tensor("mm.2.weight", 30, {L, L});
  mm2.bytes = scaled_bf16(L * L, 2, 1 / std::sqrt(static_cast<double>(L)));
  g.tensors.push_back(std::move(mm1));
  g.tensors.push_back(std::move(mm2));
  return g;
}

pg::GgufSpec ds41_drafter_gguf(const Ds41PackSpec& d) {
  pg::GgufSpec g;
  g.seed = 41;
  g.random_cap = d.drafter_random_cap;
  const auto u32 = [](uint32_t v) { return pg::kv_u32(v); };
  g.kv.emplace_back("general.architecture", pg::kv_string("dflash"));
  g.kv.emplace_back("dflash.block_count", u32(3));
  g.kv.emplace_back("dflash.embedding_length", u32(5120));
  g.kv.emplace_back("dflash.expert_count", u32(128));
  g.kv.emplace_back("dflash.expert_used_count", u32(3));
  g.kv.emplace_back("dflash.block_size", u32(5));
  g.kv.emplace_back("dflash.hyper_connection.single_pass", pg::kv_bool(true));
  std::vector<pack::GgufValue> targets;
  for (int64_t l : d.drafter_targets) targets.push_back(pg::kv_i32(static_cast<int32_t>(l)));
  g.kv.emplace_back("dflash.target_layers", pg::kv_array(pack::gguf_type::INT32, std::move(targets)));
  g.kv.emplace_back("tokenizer.ggml.mask_token_id", u32(static_cast<uint32_t>(d.vocab - 1)));
  const pg::Fill r = pg::Fill::random;
  const uint64_t V = static_cast<uint64_t>(d.vocab);
  g.tensors.push_back(tensor("fc.weight", 8, {5120 * d.drafter_targets.size(), 5120}, r));
  for (int s = 0; s < 3; ++s) {
    const std::string p = "blk." + std::to_string(s) + ".";
    for (const auto& [name, rows, cols] : std::vector<std::tuple<const char*, uint64_t, uint64_t>>{
             {"attn_q_a.weight", 5120, 1280},
             {"attn_q_b.weight", 1280, 32768},
             {"attn_kv.weight", 5120, 512},
             {"attn_output_a.weight", 4096, 8192},
             {"attn_output_b.weight", 8192, 5120},
             {"ffn_gate_shexp.weight", 5120, 2304},
             {"ffn_up_shexp.weight", 5120, 2304},
             {"ffn_down_shexp.weight", 2304, 5120}})
      g.tensors.push_back(tensor(p + name, 8, {rows, cols}, r));
    g.tensors.push_back(tensor(p + "ffn_gate_exps.weight", 39, {5120, 2304, 128}, r));
    g.tensors.push_back(tensor(p + "ffn_up_exps.weight", 39, {5120, 2304, 128}, r));
    g.tensors.push_back(tensor(p + "ffn_down_exps.weight", 39, {2304, 5120, 128}, r));
    for (const auto& [name, n] : std::vector<std::pair<const char*, std::vector<uint64_t>>>{
             {"attn_q_a_norm.weight", {1280}},
             {"attn_kv_a_norm.weight", {512}},
             {"attn_sinks.weight", {64}},
             {"attn_norm.weight", {5120}},
             {"ffn_norm.weight", {5120}},
             {"hc_attn_fn.weight", {20480, 24}},
             {"hc_attn_scale.weight", {3}},
             {"hc_attn_base.weight", {24}},
             {"hc_ffn_fn.weight", {20480, 24}},
             {"hc_ffn_scale.weight", {3}},
             {"hc_ffn_base.weight", {24}},
             {"ffn_gate_inp.weight", {5120, 128}},
             {"exp_probs_b.bias", {128}}})
      g.tensors.push_back(tensor(p + name, 0, n, r));
  }
  g.tensors.push_back(tensor("enc.output_norm.weight", 0, {5120}, r));
  g.tensors.push_back(tensor("output_norm.weight", 0, {5120}, r));
  g.tensors.push_back(tensor("conf_proj.weight", 0, {5376}, r));
  g.tensors.push_back(tensor("markov_w1.weight", 30, {256, V}, r));
  g.tensors.push_back(tensor("markov_w2.weight", 30, {256, V}, r));
  return g;
}

namespace {

// The four 16-bit fields of s, field j's v as the byte (v mod 255) - 127 in byte j, the four at
// once: v = 256 h + l is h + l modulo 255, t = h + l is at most 510, and there t / 255 is
// (t + (t >> 8) + 1) >> 8; (t mod 255) + 129 has the low byte of (t mod 255) - 127.
inline uint32_t q8_0_quants(uint64_t s) {
  constexpr uint64_t low = 0x00ff00ff00ff00ffull;
  const uint64_t t = (s & low) + ((s >> 8) & low);
  const uint64_t q = ((t + ((t >> 8) & low) + 0x0001000100010001ull) >> 8) & low;
  const uint64_t r = (t - 255 * q + 0x0081008100810081ull) & low;
  const uint64_t pairs = r | (r >> 8);
  return static_cast<uint32_t>((pairs & 0xffffu) | ((pairs >> 16) & 0xffff0000u));
}

// Q8_0 rows of `values` values (a multiple of 32) with seeded quants spread evenly over
// -127..127 and the block scale 1/127 (f16 0x2008), as packgen's quantized uniform values
// would have them, made directly: the pack's ~400 MB of attention matrices are written in a
// fraction of the time their quantization takes (condition_weight then scales the blocks).
std::vector<uint8_t> q8_0_blocks(const std::string& name, uint64_t values, bool conditioned) {
  std::vector<uint8_t> b(values / 32 * 34);
  uint64_t s = 0x9e3779b97f4a7c15ull;
  for (char c : name) s = (s ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  // Unconditioned, the Engram product's scale is 1/8128 (f16 0x0808): its rows of up to 6,144
  // values then add values well within those of the streams.
  const uint8_t scale_high = !conditioned && name.find("engram_kv") != std::string::npos ? 0x08 : 0x20;
  uint8_t* block = b.data();
  for (uint64_t k = 0; k < values / 32; ++k, block += 34) {
    block[0] = 0x08;
    block[1] = scale_high;
    for (size_t i = 0; i < 32; i += 4) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const uint32_t quants = q8_0_quants(s);
      std::memcpy(block + 2 + i, &quants, 4);
    }
  }
  return b;
}

// A full-weight tensor conditioned like a trained model's, so that a reference follows the
// engine's run to its rounding: a matrix keeps the size of the rows it is given (a gain of
// 1 / sqrt(its input width), and 3 / sqrt(width) for the shared expert's gate and up rows, as
// for the routed experts, so that their clamp is reached now and then), Q8_0 block scales that
// vary by a seeded factor in [0.5, 1.5] (no code shared by every block, so values are not put on
// rounding midpoints together), norms 1 +- 0.1, the router biases +- 0.1 (the routers' own
// logits about 0.6, so the picks' margins stand well above a float sum's rounding), and the
// embedding rows within +- 1.5 under varying scales.
void condition_weight(pg::TensorSpec& t, uint64_t seed) {
  if (t.fill != pg::Fill::random || t.shape.empty()) return;
  uint64_t values = 1;
  for (uint64_t e : t.shape) values *= e;
  const uint64_t tseed = pg::tensor_seed(seed, t.name);
  const bool shared_in = t.name.find("ffn_gate_shexp") != std::string::npos || t.name.find("ffn_up_shexp") != std::string::npos;
  const float gain = (shared_in ? 3.0f : 1.0f) / std::sqrt(static_cast<float>(t.shape[0]));
  if (t.name == "token_embd.weight" && t.type == 8) {
    t.bytes.assign(static_cast<size_t>(values / 32 * 34), 0);
    pg::fill_tensor(t.type, tseed, t.bytes.data(), t.bytes.size());
    pg::condition_q8_0(tseed, 1.0f, t.bytes.data(), t.bytes.size());
  } else if (t.type == 8) {
    t.bytes = q8_0_blocks(t.name, values, true);
    pg::condition_q8_0(tseed, gain, t.bytes.data(), t.bytes.size());
  } else if (t.type == 30 && t.shape.size() >= 2) {
    t.bytes = scaled_bf16(values, tseed, gain);
  } else if (t.type == 0) {
    pg::condition_tensor(t, seed);
  }
}

}  // namespace

pg::PackSpec ds41_pack_spec(const Ds41PackSpec& d) {
  pg::PackSpec spec;
  spec.seed = 41;
  const auto n = [](int64_t v) { return std::to_string(v); };
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };

  auto& kv = spec.gguf_kv;
  kv.emplace_back("general.architecture", pg::kv_string("deepseek41"));
  kv.emplace_back("deepseek41.block_count", u(d.layers));
  kv.emplace_back("deepseek41.embedding_length", u(d.width));
  kv.emplace_back("deepseek41.expert_count", u(d.experts));
  kv.emplace_back("deepseek41.expert_used_count", u(d.experts_used));
  kv.emplace_back("deepseek41.expert_feed_forward_length", u(d.expert_ffn));
  if (d.context_length > 0) kv.emplace_back("deepseek41.context_length", u(d.context_length));
  if (d.tokens_in_kv) {
    std::vector<pack::GgufValue> tokens;
    for (int64_t t = 0; t < d.vocab; ++t) tokens.push_back(pg::kv_string("t" + std::to_string(t)));
    kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(8, std::move(tokens)));
  }
  if (d.engram && d.token_map_size >= 0) {
    std::vector<pack::GgufValue> map;
    const int64_t size = d.token_map_size > 0 ? d.token_map_size : d.vocab;
    for (int64_t t = 0; t < size; ++t) map.push_back(pg::kv_i32(static_cast<int32_t>((t * 7) % 509)));
    kv.emplace_back("deepseek41.engram.token_map", pg::kv_array(5, std::move(map)));
  }

  Members g = {
      {"block_count", n(d.layers)},
      {"embedding_length", n(d.width)},
      {"attention.head_count", "64"},
      {"attention.key_length", "512"},
      {"rope.dimension_count", "64"},
      {"attention.q_lora_rank", "1280"},
      {"attention.sliding_window", "128"},
      {"attention.output_group_count", "8"},
      {"attention.output_lora_rank", "1024"},
      {"expert_count", n(d.experts)},
      {"expert_used_count", n(d.experts_used)},
      {"expert_feed_forward_length", n(d.expert_ffn)},
      {"expert_shared_count", "1"},
      {"expert_weights_scale", "1.5"},
      {"attention.layer_norm_rms_epsilon", "1e-06"},
      {"attention.indexer.head_count", "32"},
      {"attention.indexer.key_length", "128"},
      {"attention.indexer.top_k", "512"},
      {"rope.freq_base", "10000"},
      {"swiglu_clamp_exp", "[7, 7, 7]"},
      {"swiglu_clamp_shexp", "[9.5]"},
      {"attention.compress_ratios", array_of(d.compress_ratios)},
  };
  if (d.context_length > 0) put(g, "context_length", n(d.context_length));
  merge(g, d.geometry);
  Members meta = {{"arch", "\"deepseek41\""}, {"geometry", object_of(g)}};

  if (d.engram) {
    const int64_t E = static_cast<int64_t>(d.engram_layers.size());
    const int64_t heads = E * (d.ngram_size - 1) * d.heads_per_ngram;
    std::vector<int64_t> multipliers, sizes, offsets;
    for (int64_t k = 0; k < E * d.ngram_size; ++k) multipliers.push_back(1000003 + 2 * k);
    const int64_t span = heads > 0 ? d.engram_rows / heads : 0;
    for (int64_t j = 0; j < heads; ++j) {
      offsets.push_back(j * span);
      sizes.push_back(span > 1 ? span - 1 : 1);
    }
    Members e = {{"section", "\"engram\""},
                 {"type_id", "20"},
                 {"rows", n(d.engram_rows)},
                 {"row_bytes", "144"},
                 {"row_values", "256"},
                 {"ple.layers", array_of(d.engram_layers)},
                 {"ple.ngram_size", n(d.ngram_size)},
                 {"ple.heads_per_ngram", n(d.heads_per_ngram)},
                 {"engram.pad_token_id", "2"},
                 {"ple.layer_multipliers", array_of(multipliers)},
                 {"ple.head_vocab_sizes", array_of(sizes)},
                 {"ple.head_offsets", array_of(offsets)}};
    merge(e, d.engram_members);
    meta.emplace_back("engram", object_of(e));
    std::vector<uint8_t> rows(static_cast<size_t>(d.engram_rows * 144));
    if (d.weights) {
      // IQ4_NL blocks of the scale 1/127 (f16 0x2008) over seeded indices: values within +-1.
      uint64_t r = 0x2545f4914f6cdd1dull;
      for (size_t b = 0; b < rows.size(); b += 18) {
        rows[b] = 0x08;
        rows[b + 1] = 0x20;
        for (size_t i = 2; i < 18; ++i) {
          r ^= r << 13;
          r ^= r >> 7;
          r ^= r << 17;
          rows[b + i] = static_cast<uint8_t>(r >> 24);
        }
      }
    } else {
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>((i * 37 + 11) & 0x7f);
    }
    spec.sections.emplace_back("engram", std::move(rows));
  }
  merge(meta, d.meta);
  for (const auto& [k, v] : meta)
    if (!v.empty()) spec.meta_members.emplace_back(k, v);

  // Dense tensors: the embedding rows (written), the head, and per layer a norm and a router;
  // the compressor layers their compressor's norm.
  const uint64_t W = static_cast<uint64_t>(d.width), V = static_cast<uint64_t>(d.vocab);
  spec.tensors.push_back(tensor("token_embd.weight", d.embedding_type, {W, V}, pg::Fill::random));
  spec.tensors.push_back(tensor("output_norm.weight", 0, {W}));
  spec.tensors.push_back(tensor("output.weight", 8, {W, V}));
  for (int64_t l = 0; l < d.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    spec.tensors.push_back(tensor(p + "attn_norm.weight", 0, {W}));
    spec.tensors.push_back(tensor(p + "ffn_gate_inp.weight", l == 0 ? d.layer0_router_type : 0,
                                  {W, static_cast<uint64_t>(d.experts)}, pg::Fill::random));
    const size_t li = static_cast<size_t>(l);
    if (li < d.compress_ratios.size() && d.compress_ratios[li] != 0)
      spec.tensors.push_back(tensor(p + "attn_compressor_norm.weight", 0, {512}));
  }
  if (d.weights) {
    const pg::Fill r = pg::Fill::random;
    for (pg::TensorSpec& t : spec.tensors) t.fill = r;
    const uint64_t F = static_cast<uint64_t>(d.expert_ffn), E = static_cast<uint64_t>(d.experts);
    for (int64_t l = 0; l < d.layers; ++l) {
      const std::string p = "blk." + std::to_string(l) + ".";
      for (const char* half : {"attn", "ffn"}) {
        spec.tensors.push_back(tensor(p + "hc_" + half + "_fn.weight", 0, {4 * W, 24}, r));
        spec.tensors.push_back(tensor(p + "hc_" + half + "_scale.weight", 0, {3}, r));
        spec.tensors.push_back(tensor(p + "hc_" + half + "_base.weight", 0, {24}, r));
      }
      spec.tensors.push_back(tensor(p + "attn_kv.weight", 8, {W, 512}, r));
      spec.tensors.push_back(tensor(p + "attn_q_a.weight", 8, {W, 1280}, r));
      spec.tensors.push_back(tensor(p + "attn_q_b.weight", 8, {1280, 32768}, r));
      spec.tensors.push_back(tensor(p + "attn_output_a.weight", 8, {4096, 8192}, r));
      spec.tensors.push_back(tensor(p + "attn_output_b.weight", 8, {8192, W}, r));
      spec.tensors.push_back(tensor(p + "attn_kv_a_norm.weight", 0, {512}, r));
      spec.tensors.push_back(tensor(p + "attn_q_a_norm.weight", 0, {1280}, r));
      spec.tensors.push_back(tensor(p + "attn_sinks.weight", 0, {64}, r));
      spec.tensors.push_back(tensor(p + "ffn_norm.weight", 0, {W}, r));
      spec.tensors.push_back(tensor(p + "exp_probs_b.bias", 0, {E}, r));
      spec.tensors.push_back(tensor(p + "ffn_gate_shexp.weight", 8, {W, F}, r));
      spec.tensors.push_back(tensor(p + "ffn_up_shexp.weight", 8, {W, F}, r));
      spec.tensors.push_back(tensor(p + "ffn_down_shexp.weight", 8, {F, W}, r));
      // An Engram layer: the product of its rows into a value row and four keys, and the gate.
      if (d.engram && std::find(d.engram_layers.begin(), d.engram_layers.end(), l) != d.engram_layers.end()) {
        const uint64_t K = static_cast<uint64_t>((d.ngram_size - 1) * d.heads_per_ngram) * 256;
        spec.tensors.push_back(tensor(p + "engram_kv.weight", 8, {K, 5 * W}, r));
        spec.tensors.push_back(tensor(p + "engram_gate.weight", 0, {W}, r));
      }
      // A layer with a compress ratio: its compressor (a gate with ratio 2) and its indexer.
      const size_t li = static_cast<size_t>(l);
      if (li < d.compress_ratios.size() && d.compress_ratios[li] != 0) {
        spec.tensors.push_back(tensor(p + "attn_compressor_kv.weight", 30, {W, 512}, r));
        if (d.compress_ratios[li] == 2) spec.tensors.push_back(tensor(p + "attn_compressor_gate.weight", 30, {W, 512}, r));
        spec.tensors.push_back(tensor(p + "indexer.attn_q_b.weight", 30, {1280, 4096}, r));
        spec.tensors.push_back(tensor(p + "indexer.proj.weight", 30, {W, 32}, r));
        spec.tensors.push_back(tensor(p + "indexer.attn_k.weight", 30, {512, 128}, r));
        spec.tensors.push_back(tensor(p + "indexer.k_norm.weight", 0, {128}, r));
      }
    }
    for (pg::TensorSpec& t : spec.tensors) {
      if (d.conditioned) {
        condition_weight(t, spec.seed);
      } else if (t.type == 8 && t.name != "token_embd.weight") {
        uint64_t values = 1;
        for (uint64_t e : t.shape) values *= e;
        t.bytes = q8_0_blocks(t.name, values, false);
      }
    }
  }
  // Dropped first, so that a dropped tensor's name may come back with the test's own contents.
  for (const std::string& name : d.drop_tensors)
    spec.tensors.erase(std::remove_if(spec.tensors.begin(), spec.tensors.end(),
                                      [&](const pg::TensorSpec& t) { return t.name == name; }),
                       spec.tensors.end());
  for (const pg::TensorSpec& t : d.tensors) spec.tensors.push_back(t);

  if (d.layout_text) {
    spec.sections.emplace_back("experts", std::vector<uint8_t>(static_cast<size_t>(d.experts_bytes)));
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(d.layout_text->begin(), d.layout_text->end()));
  } else {
    pg::ExpertsSpec e;
    e.layers = d.layers;
    e.experts = d.experts;
    e.hidden = d.width;
    e.feed_forward = d.expert_ffn;
    e.gate_type = static_cast<int32_t>(d.expert_type);
    e.down_type = static_cast<int32_t>(d.expert_type);
    e.up_type = static_cast<int32_t>(d.expert_type);
    e.random_bytes_per_blob = d.weights ? 0 : 64;
    e.conditioned = d.weights && d.conditioned;
    spec.experts = e;
  }
  if (d.drafter) spec.gguf_sections.emplace_back("dspark/gguf", ds41_drafter_gguf(d));
  if (d.projector) spec.gguf_sections.emplace_back("vision/mmproj", ds41_projector_gguf(d));
  for (const auto& s : d.sections) spec.sections.push_back(s);
  for (const std::string& name : d.drop_sections) {
    spec.sections.erase(std::remove_if(spec.sections.begin(), spec.sections.end(),
                                       [&](const auto& s) { return s.first == name; }),
                        spec.sections.end());
    if (name == "experts.layout" || name == "experts") spec.experts.reset();
  }
  return spec;
}

bool write_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error) {
  return pg::write_pack(ds41_pack_spec(d), path, error);
}

namespace {

constexpr uint32_t kWriterVersion = 2;

// The fields of a description in one text, each with its length, hashed (FNV-1a, 64 bits).
struct KeyText {
  uint64_t hash = 0xcbf29ce484222325ull;
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) hash = (hash ^ b[i]) * 0x100000001b3ull;
  }
  template <typename T>
  void num(const T& v) {
    static_assert(std::is_arithmetic_v<T>);
    bytes(&v, sizeof v);
  }
  void str(const std::string& v) {
    num(v.size());
    bytes(v.data(), v.size());
  }
  template <typename T>
  void vec(const std::vector<T>& v) {
    num(v.size());
    for (const T& x : v) num(x);
  }
  void pairs(const std::vector<std::pair<std::string, std::string>>& v) {
    num(v.size());
    for (const auto& [a, b] : v) {
      str(a);
      str(b);
    }
  }
};

}  // namespace

std::string ds41_pack_key(const Ds41PackSpec& d) {
  // Every field below: one added to Ds41PackSpec changes its size, and this check fails until
  // the field is added here as well (a kept pack of another description must never be read).
  static_assert(sizeof(Ds41PackSpec) == 432, "a Ds41PackSpec field is missing from ds41_pack_key");
  if (!d.weights || !d.tensors.empty() || d.drafter) return "";
  KeyText k;
  // The writer's version: a change to what a description's pack holds (as version 2's
  // conditioned weights) must name other packs, or a kept pack of the old bytes would be read as
  // the new ones.
  k.num(kWriterVersion);
  for (const int64_t v : {d.layers, d.width, d.experts, d.experts_used, d.expert_ffn, d.vocab, d.context_length,
                          d.engram_rows, d.ngram_size, d.heads_per_ngram, d.token_map_size, d.projector_dim,
                          d.projector_min_pixels})
    k.num(v);
  k.vec(d.compress_ratios);
  for (const uint32_t v : {d.expert_type, d.embedding_type, d.layer0_router_type}) k.num(v);
  for (const bool v : {d.weights, d.conditioned, d.engram, d.tokens_in_kv, d.drafter, d.projector, d.layout_text.has_value()})
    k.num(v);
  k.vec(d.engram_layers);
  k.vec(d.drafter_targets);
  k.num(d.drafter_random_cap);
  k.pairs(d.geometry);
  k.pairs(d.engram_members);
  k.pairs(d.meta);
  if (d.layout_text) k.str(*d.layout_text);
  k.num(d.experts_bytes);
  k.num(d.sections.size());
  for (const auto& [name, bytes] : d.sections) {
    k.str(name);
    k.vec(bytes);
  }
  k.num(d.drop_sections.size());
  for (const std::string& v : d.drop_sections) k.str(v);
  k.num(d.drop_tensors.size());
  for (const std::string& v : d.drop_tensors) k.str(v);
  char name[32];
  std::snprintf(name, sizeof name, "ds41-%016llx", static_cast<unsigned long long>(k.hash));
  return name;
}

bool write_kept_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error) {
  const std::string key = ds41_pack_key(d);
  if (key.empty()) return write_ds41_pack(d, path, error);
  std::optional<pg::PackSpec> spec;
  const bool ok = pack_copy(
      key,
      [&]() -> const pg::PackSpec& {
        spec = ds41_pack_spec(d);
        return *spec;
      },
      path, error);
  if (ok && spec) {
    // A pack written here: the kept files of other builds go, of every description (pack_copy
    // drops only those of this name, and a description that changed leaves its old name behind).
    namespace fs = std::filesystem;
    const PackCopyBuild build = pack_copy_build();
    std::error_code ec;
    for (fs::directory_iterator it(build.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.rfind("ds41-", 0) == 0 && file.find("." + build.stamp) == std::string::npos) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  return ok;
}

namespace {

// The pack this build keeps under `key` (pack_copy names it "<key>.<build>.<size>.trevik"), whole:
// empty when there is none or its size is not its name's.
std::string kept_ds41_pack(const std::string& key) {
  namespace fs = std::filesystem;
  const PackCopyBuild build = pack_copy_build();
  if (build.dir.empty()) return "";
  const std::string stem = key + "." + build.stamp + ".";
  std::error_code ec;
  for (fs::directory_iterator it(build.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(stem, 0) != 0 || !file.ends_with(".trevik")) continue;
    const std::string digits = file.substr(stem.size(), file.size() - stem.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code size_ec;
    const uintmax_t bytes = fs::file_size(it->path(), size_ec);
    return !size_ec && bytes == std::stoull(digits) ? it->path().string() : "";
  }
  return "";
}

}  // namespace

bool link_kept_ds41_pack(const Ds41PackSpec& d, const std::string& path, std::string& error) {
  const std::string key = ds41_pack_key(d);
  const std::string kept = key.empty() ? "" : kept_ds41_pack(key);
  if (!kept.empty()) {
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(kept, ec);
    if (!ec && pack_copy_link(kept, path, bytes)) return true;
  }
  return write_kept_ds41_pack(d, path, error);
}

}  // namespace trevik::test
