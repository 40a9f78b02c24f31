/*
 * Builds the description of a tiny hy4flash pack from a test's options and hands it to the pack
 * writer. The description gathers GGUF key/values, metadata members as JSON text, raw sections and
 * tensor shapes, and layer counts, widths and heads come from the same options throughout, so the
 * parts agree until a test overrides one. Order matters: defaults come first, then the test's
 * members are merged, tensors are listed, conditioned, scaled, dropped and added, and sections are
 * dropped at the end. Random data derives from one fixed seed and the tensor names.
 */
#include "tests/support/hy4flash/hy4flash_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/scalar_numbers.h"
#include "tests/support/meta_members.h"

namespace trevik::test {

namespace {

namespace pg = tools::packgen;

// IEEE half bits of a finite float in the normal range, nearest even.
uint16_t half_bits(float f) {
  // The sign is kept apart and the rest works on the magnitude in double, where dividing by a
  // power of two is exact, so `nearbyint` is the one rounding step.
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  // Below 2^-14 a half has no implicit leading bit and counts units of 2^-24. A value that rounds
  // up to 1024 units gives 0x0400, which is already the smallest normal half, so this carry needs
  // no case of its own.
  if (a < std::ldexp(1.0, -14))
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a / std::ldexp(1.0, -24))));
  // `frexp` returns a fraction in [0.5, 1), so one less than its exponent puts the leading bit at
  // 1. For 1.0 it gives e = 1, hence E = 0, m = 1024 and the bits 0x3C00.
  int e;
  std::frexp(a, &e);
  const int E = e - 1;
  const double m = std::nearbyint(a / std::ldexp(1.0, E - 10));  // 1024 .. 2048
  // Rounding can carry out of the mantissa: 1.9999 has E = 0 and 1.9999 * 1024 rounds to 2048,
  // which has to become exponent 1 with mantissa 0, that is 2.0.
  const int exp = m >= 2048 ? E + 1 : E;
  const int mant = m >= 2048 ? 0 : static_cast<int>(m) - 1024;
  return static_cast<uint16_t>(sign | ((exp + 15) << 10) | mant);
}

// A drafter tensor (shape as the "dfly" section records it, rows first) as packgen conditions a
// trained-like tensor of the same name, rounded to BF16 (nearest even): matrices as Q8_0 rows along
// their last dimension at a gain of 1 / sqrt(row length) with block scales that vary, norms 1 +- 0.1,
// the bias +- 0.1, other rows +- 1.
void conditioned_bf16(const std::string& name, const std::vector<uint64_t>& shape, uint64_t seed,
                      uint8_t* out) {
  pg::TensorSpec t;
  t.name = name;
  // The section records rows first while a TensorSpec puts the row length first, so the dimensions
  // are reversed; {F, W} becomes {W, F}, and the Q8_0 blocks then run along W.
  t.shape.assign(shape.rbegin(), shape.rend());
  t.type = shape.size() >= 2 ? 8 : 0;
  pg::condition_tensor(t, seed);
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  for (uint64_t i = 0; i < n; ++i) {
    float f;
    if (t.type == 8) {
      // A Q8_0 block is 34 bytes: a half scale, then 32 signed codes. Value 40 lies in block 1, at
      // byte 34, with its code at b[2 + 8].
      const uint8_t* b = t.bytes.data() + i / 32 * 34;
      uint16_t d;
      std::memcpy(&d, b, 2);
      f = kernels::cpu::half_to_float(d) * static_cast<float>(static_cast<int8_t>(b[2 + i % 32]));
    } else {
      std::memcpy(&f, t.bytes.data() + 4 * i, 4);
    }
    const uint16_t v = kernels::cpu::float_to_bf16(f);
    // Copied bytewise because `out` points into a packed byte buffer; it must have room for two
    // bytes per value.
    std::memcpy(out + 2 * i, &v, 2);
  }
}

}  // namespace

// Later steps depend on earlier ones: scaling works on conditioned bytes, and dropping can only
// remove what has been listed by then. Options are not validated against each other, so a test can
// describe an inconsistent pack on purpose.
pg::PackSpec hy4flash_pack_spec(const Hy4PackSpec& h) {
  pg::PackSpec spec;
  // Used for the drafter's tensors as well as the dense ones, so changing it changes the random
  // weights of every test pack.
  spec.seed = 18;
  const auto n = [](int64_t v) { return std::to_string(v); };
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };

  // The GGUF key/values the adapter's check and facts read.
  auto& kv = spec.gguf_kv;
  kv.emplace_back("general.architecture", pg::kv_string("hy4flash"));
  kv.emplace_back("general.name", pg::kv_string("hy4flash tiny"));
  kv.emplace_back("hy_v4_flash.block_count", u(h.layers));
  kv.emplace_back("hy_v4_flash.nextn_predict_layers", u(0));
  kv.emplace_back("hy_v4_flash.embedding_length", u(h.n_embd));
  kv.emplace_back("hy_v4_flash.expert_count", u(h.experts));
  kv.emplace_back("hy_v4_flash.expert_used_count", u(h.experts_used));
  kv.emplace_back("hy_v4_flash.expert_feed_forward_length", u(h.expert_latent));
  kv.emplace_back("hy_v4_flash.expert_latent_length", u(h.expert_latent));
  kv.emplace_back("hy_v4_flash.attention.kv_lora_rank", u(512));
  if (h.tokens_in_kv) {
    std::vector<pack::GgufValue> tokens;
    for (int64_t t = 0; t < h.vocab; ++t) tokens.push_back(pg::kv_string("t" + std::to_string(t)));
    kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(8, std::move(tokens)));
  }
  if (h.engram) {
    std::vector<pack::GgufValue> map;
    // Ids from 500 on wrap around, so token 501 maps to 1 just as token 1 does.
    for (int64_t t = 0; t < h.vocab; ++t) map.push_back(pg::kv_i32(static_cast<int32_t>(t % 500)));
    kv.emplace_back("hy_v4_flash.engram.token_map", pg::kv_array(5, std::move(map)));
  }

  std::vector<int64_t> heads, window, indexed, clamp;
  for (int64_t l = 0; l < h.layers; ++l) {
    // A `window_layers` list shorter than the layer count is allowed; the layers past its end
    // count as indexed ones. The same test is repeated below for the drafter's defaults and the
    // indexer tensors, and the three must stay alike.
    const bool w = static_cast<size_t>(l) < h.window_layers.size() && h.window_layers[static_cast<size_t>(l)];
    heads.push_back(h.heads);
    window.push_back(w ? 1 : 0);
    indexed.push_back(w ? 0 : 1);
    clamp.push_back(7);
  }
  // Values are JSON text, not numbers, which lets a test substitute arbitrary text. The literal
  // sizes here (128, 512, 256, 64, 4) reappear as literals in the tensor shapes below and have to
  // be changed together with them.
  Members g = {
      {"block_count", n(h.layers)},
      {"nextn_predict_layers", "0"},
      {"embedding_length", n(h.n_embd)},
      {"vocab_size", n(h.vocab)},
      {"feed_forward_length", n(2 * h.n_embd)},
      {"leading_dense_block_count", n(h.leading_dense)},
      {"attention.q_lora_rank", "128"},
      {"attention.kv_lora_rank", "512"},
      {"attention.key_length_mla", "256"},
      {"attention.value_length_mla", "256"},
      {"rope.dimension_count", "64"},
      {"expert_count", n(h.experts)},
      {"expert_used_count", n(h.experts_used)},
      {"expert_feed_forward_length", n(h.expert_latent)},
      {"expert_shared_count", "1"},
      {"expert_latent_length", n(h.expert_latent)},
      {"expert_weights_scale", "2.5"},
      {"hyper_connection.count", "4"},
      {"attention.sliding_window", n(h.window)},
      {"attention.indexer.head_count", "4"},
      {"attention.indexer.key_length", "128"},
      {"attention.indexer.top_k", n(h.top_k)},
      {"attention.indexer.kpool", "4"},
      {"context_length", n(h.context_length)},
      {"attention.head_count", array_of(heads)},
      {"attention.sliding_window_pattern", array_of(window)},
      {"attention.indexer.types", array_of(indexed)},
      {"swiglu_clamp_exp", array_of(clamp)},
  };
  // Merging has to come before `object_of` turns the members into one string, after which a single
  // member can no longer be replaced.
  merge(g, h.geometry);
  Members meta = {{"arch", "\"hy4flash\""}, {"geometry", object_of(g)}};

  if (h.engram) {
    // One lookup head per n-gram length from 2 up, per `heads_per_ngram`, per engram layer:
    // 3-grams with 2 heads on 2 layers give 2 * 2 * 2 = 8.
    const int64_t heads_total = h.heads_per_ngram * (h.ngram_size - 1) * static_cast<int64_t>(h.engram_layers.size());
    std::vector<int64_t> multipliers, sizes, offsets;
    // `ngram_size` multipliers per layer, all odd since even steps are added to an odd base; layer
    // index 1 with k = 2 gives 1000017. The index counts entries of `engram_layers`, not model
    // layers.
    for (size_t l = 0; l < h.engram_layers.size(); ++l)
      for (int64_t k = 0; k < h.ngram_size; ++k) multipliers.push_back(1000003 + 2 * k + 10 * static_cast<int64_t>(l));
    // The table is split evenly among the heads: 800 rows over 8 heads give spans of 100, offsets
    // 0, 100 .. 700 and sizes of 99. Without heads the span is 0, which avoids a division by zero.
    const int64_t span = heads_total > 0 ? h.engram_rows / heads_total : 0;
    for (int64_t j = 0; j < heads_total; ++j) {
      offsets.push_back(j * span);
      sizes.push_back(span > 1 ? span - 1 : 1);
    }
    Members e = {{"section", "\"engram\""},
                 {"type_id", "43"},
                 {"rows", n(h.engram_rows)},
                 {"row_bytes", n(h.engram_row_values)},
                 {"row_values", n(h.engram_row_values)},
                 {"ple.layers", array_of(h.engram_layers)},
                 {"ple.ngram_size", n(h.ngram_size)},
                 {"ple.heads_per_ngram", n(h.heads_per_ngram)},
                 {"engram.pad_token_id", "0"},
                 {"ple.layer_multipliers", array_of(multipliers)},
                 {"ple.head_vocab_sizes", array_of(sizes)},
                 {"ple.head_offsets", array_of(offsets)}};
    merge(e, h.engram_members);
    meta.emplace_back("engram", object_of(e));
    std::vector<uint8_t> rows(static_cast<size_t>(h.engram_rows * h.engram_row_values));
    // The mask clears the top bit of both nibbles, so no byte exceeds 0x77; the first three are
    // 0x03, 0x30 and 0x55.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>((i * 37 + 11) & 0x77);
    spec.sections.emplace_back("engram", std::move(rows));
  }
  if (h.dfly_layers > 0) {
    // Width and heads fall back to the target model's own when left at zero.
    const uint64_t W = static_cast<uint64_t>(h.dfly_width > 0 ? h.dfly_width : h.n_embd);
    const uint64_t H = static_cast<uint64_t>(h.dfly_heads > 0 ? h.dfly_heads : h.heads);
    const uint64_t Q = static_cast<uint64_t>(h.dfly_q_rank), F = static_cast<uint64_t>(h.dfly_ffn),
                   C = static_cast<uint64_t>(h.dfly_correction);
    const uint64_t G = h.dfly_linear_rows > 0 ? static_cast<uint64_t>(h.dfly_linear_rows) : H * 256;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    for (int64_t i = 0; i < h.dfly_layers; ++i) {
      const std::string p = std::to_string(i) + ".";
      shapes.push_back({p + "input_layernorm.weight", {W}});
      shapes.push_back({p + "post_attention_layernorm.weight", {W}});
      shapes.push_back({p + "mlp.gate_proj.weight", {F, W}});
      shapes.push_back({p + "mlp.up_proj.weight", {F, W}});
      shapes.push_back({p + "mlp.down_proj.weight", {W, F}});
      shapes.push_back({p + "self_attn.q_a_proj.weight", {Q, W}});
      shapes.push_back({p + "self_attn.q_a_layernorm.weight", {Q}});
      shapes.push_back({p + "self_attn.q_b_proj.weight", {H * 256, Q}});
      shapes.push_back({p + "self_attn.kv_a_proj_with_mqa.weight", {576, W}});
      shapes.push_back({p + "self_attn.kv_a_layernorm.weight", {512}});
      // Per head, 448 is 192 + 256: the 256-value key less its 64 rotary values, which bypass this
      // projection, plus the 256-value value.
      shapes.push_back({p + "self_attn.kv_b_proj.weight", {H * 448, 512}});
      shapes.push_back({p + "self_attn.linear_gate.weight", {G, W}});
      shapes.push_back({p + "self_attn.o_proj.weight", {W, H * 256}});
      shapes.push_back({p + "self_attn.post_proj_norm.weight", {W}});
      shapes.push_back({p + "self_attn.learnable_sink_param", {H}});
    }
    for (const char* n1 : {"final_norm.weight", "mtp_fusion.enorm.weight", "mtp_fusion.hnorm.weight", "mtp_fusion.gate",
                           "hidden_correction.hidden_norm.weight", "hidden_correction.embed_norm.weight"})
      shapes.push_back({n1, {W}});
    shapes.push_back({"mtp_fusion.eh_proj.weight", {W, 2 * W}});
    shapes.push_back({"hidden_correction.gate_proj.weight", {C, 2 * W}});
    shapes.push_back({"hidden_correction.up_proj.weight", {C, 2 * W}});
    shapes.push_back({"hidden_correction.down_proj.weight", {W, C}});
    shapes.push_back({"confidence_head.proj.weight", {1, W}});
    shapes.push_back({"confidence_head.proj.bias", {1}});
    std::string tensors = "{";
    std::vector<uint8_t> bytes;
    // Tensors are laid end to end in list order, and each offset is the buffer's size before the
    // tensor is added, so reordering the shapes moves the data.
    for (size_t k = 0; k < shapes.size(); ++k) {
      const auto& [name, shape] = shapes[k];
      uint64_t n = 1;
      std::string dims = "[";
      for (size_t d = 0; d < shape.size(); ++d) {
        n *= shape[d];
        dims += (d ? "," : "") + std::to_string(shape[d]);
      }
      const uint64_t at = bytes.size();
      // Growing the buffer may move it, so the pointer for the fill is taken after this.
      bytes.resize(static_cast<size_t>(at + 2 * n));
      if (h.conditioned)
        conditioned_bf16(name, shape, spec.seed, bytes.data() + at);
      else
        tools::packgen::fill_tensor(30, tools::packgen::tensor_seed(spec.seed, name), bytes.data() + at,
                                    2 * n);
      // The named tensor is recorded one BF16 value short of its shape while its data is still
      // written in full, so the offsets of the tensors after it are unaffected.
      const uint64_t recorded = name == h.dfly_short_tensor ? 2 * n - 2 : 2 * n;
      tensors += (k ? "," : "") + pg::json_string(name) + ":{\"dtype\":\"BF16\",\"offset\":" + std::to_string(at) +
                 ",\"bytes\":" + std::to_string(recorded) + ",\"shape\":" + dims + "]}";
    }
    tensors += "}";
    // Stays 0 when every layer is a window layer.
    int64_t last_indexed = 0;
    for (int64_t l = 0; l < h.layers; ++l)
      if (!(static_cast<size_t>(l) < h.window_layers.size() && h.window_layers[static_cast<size_t>(l)])) last_indexed = l;
    std::vector<int64_t> kv = h.dfly_kv_layers, ix = h.dfly_index_layers;
    if (kv.empty()) kv.assign(static_cast<size_t>(h.dfly_layers), last_indexed);
    if (ix.empty()) ix.assign(static_cast<size_t>(h.dfly_layers), last_indexed);
    Members d = {{"layers", n(h.dfly_layers)},
                 {"mask_token_id", "3"},
                 {"target_index_topk", n(h.top_k)},
                 {"target_kv_layers", array_of(kv)},
                 {"target_index_layers", array_of(ix)},
                 {"tensors", tensors}};
    merge(d, h.dfly_members);
    meta.emplace_back("dfly2", object_of(d));
    // The "dfly2" metadata is written either way, so clearing `dfly_section` gives a pack that
    // announces a drafter without carrying its data.
    if (h.dfly_section) spec.sections.emplace_back("dfly", std::move(bytes));
  }
  merge(meta, h.meta);
  // A member whose text is empty is left out of the pack altogether.
  for (const auto& [k, v] : meta)
    if (!v.empty()) spec.meta_members.emplace_back(k, v);

  // Dense tensors: the embedding table, the output head and norm, a router per routed layer.
  const auto tensor = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    pg::TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    spec.tensors.push_back(std::move(t));
  };
  const uint64_t E = static_cast<uint64_t>(h.n_embd), V = static_cast<uint64_t>(h.vocab);
  tensor("token_embd.weight", h.q8_embedding ? 8 : 30, {E, V});
  tensor("output_norm.weight", 0, {E});
  tensor("output.weight", 30, {E, V});
  // Routers are listed through `tensor`, not `zero`, so they are not turned into holes when
  // `random_layers` is off. Leading dense layers have none.
  for (int64_t l = h.leading_dense; l < h.layers; ++l)
    tensor("blk." + std::to_string(l) + ".ffn_gate_inp.weight", 0, {E, static_cast<uint64_t>(h.experts)});
  // Every other tensor the layer blocks read, as holes of the sparse file (zero weights), or
  // random with `random_layers`.
  const auto zero = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    tensor(name, type, std::move(shape));
    // Relies on `tensor` having just appended the entry at the end of the list.
    if (!h.random_layers) spec.tensors.back().fill = pg::Fill::zero;
  };
  const uint64_t Q = 128, VH = 256, K = 128, Hi = 4, H = static_cast<uint64_t>(h.heads);
  // Width of one layer's concatenated lookups: 3-grams with 2 heads and 16 values a row give 2 * 2
  // * 16 = 64.
  const uint64_t Ew = static_cast<uint64_t>((h.ngram_size - 1) * h.heads_per_ngram * h.engram_row_values);
  for (int64_t l = 0; l < h.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const bool window = static_cast<size_t>(l) < h.window_layers.size() && h.window_layers[static_cast<size_t>(l)];
    for (const char* n : {"hc_attn_fn.weight", "hc_ffn_fn.weight"}) zero(p + n, 0, {4 * E, 24});
    for (const char* n : {"hc_attn_scale.weight", "hc_ffn_scale.weight"}) zero(p + n, 0, {3});
    for (const char* n : {"hc_attn_base.weight", "hc_ffn_base.weight"}) zero(p + n, 0, {24});
    for (const char* n : {"attn_norm.weight", "ffn_norm.weight", "post_attention_norm.weight", "post_ffw_norm.weight"})
      zero(p + n, 0, {E});
    zero(p + "attn_q_a.weight", 8, {E, Q});
    zero(p + "attn_q_a_norm.weight", 0, {Q});
    zero(p + "attn_q_b.weight", 8, {Q, H * 256});
    zero(p + "attn_kv_a_mqa.weight", 8, {E, 576});
    zero(p + "attn_kv_a_norm.weight", 0, {512});
    // The key projection is stored transposed, as 512 rows of 192 per head, whereas the value
    // projection below has rows of 512 latent values.
    zero(p + "attn_k_b.weight", 8, {192, H * 512});
    zero(p + "attn_v_b.weight", 8, {512, H * VH});
    zero(p + "attn_gate.weight", 8, {E, H * VH});
    zero(p + "attn_output.weight", 8, {H * VH, E});
    zero(p + "attn_sinks.weight", 0, {H});
    if (!window) {
      zero(p + "indexer.attn_k.weight", 8, {E, K});
      zero(p + "indexer.k_norm.weight", 0, {K});
      zero(p + "indexer_compressor_value.weight", 8, {K, K});
      zero(p + "indexer_compressor_gate.weight", 8, {K, K});
      zero(p + "indexer_compressor_ape.weight", 0, {K, 4});
      zero(p + "indexer_compressor_norm.weight", 0, {K});
      zero(p + "indexer.attn_q_b.weight", 8, {Q, Hi * K});
      zero(p + "indexer.proj.weight", 0, {E, Hi});
    }
    if (l < h.leading_dense) {
      zero(p + "ffn_gate.weight", 8, {E, 2 * E});
      zero(p + "ffn_up.weight", 8, {E, 2 * E});
      zero(p + "ffn_down.weight", 8, {2 * E, E});
    } else {
      zero(p + "exp_probs_b.bias", 0, {static_cast<uint64_t>(h.experts)});
      zero(p + "ffn_routed_down.weight", 8, {E, static_cast<uint64_t>(h.expert_latent)});
      zero(p + "ffn_routed_up.weight", 8, {static_cast<uint64_t>(h.expert_latent), E});
      zero(p + "ffn_gate_shexp.weight", 8, {E, 256});
      zero(p + "ffn_up_shexp.weight", 8, {E, 256});
      zero(p + "ffn_down_shexp.weight", 8, {256, E});
    }
    if (h.engram && std::find(h.engram_layers.begin(), h.engram_layers.end(), l) != h.engram_layers.end()) {
      zero(p + "engram_lookup_norm.weight", 0, {Ew});
      zero(p + "engram_kv.weight", 8, {Ew, 5 * E});
      zero(p + "engram_kv_b.weight", 0, {5 * E});
      zero(p + "engram_gate.weight", 0, {4 * E});
      zero(p + "engram_pre_gamma.weight", 0, {E});
      zero(p + "engram_hc_scale.weight", 0, {4 * E});
    }
  }
  zero("output_hc_fn.weight", 0, {4 * E, 4});
  zero("output_hc_scale.weight", 0, {1});
  zero("output_hc_base.weight", 0, {4});
  // Runs before the scaling so that factors apply to the conditioned values; the embedding table
  // and output head are left out.
  if (h.conditioned)
    for (pg::TensorSpec& t : spec.tensors)
      if (t.name != "token_embd.weight" && t.name != "output.weight") pg::condition_tensor(t, spec.seed);
  for (const auto& [suffix, factor] : h.scaled) {
    for (pg::TensorSpec& t : spec.tensors) {
      // Matches a full name or the tail of a "blk." name after a dot. "attn_q_b.weight" therefore
      // also hits "blk.0.indexer.attn_q_b.weight", but "attn_norm.weight" does not hit
      // "post_attn_norm.weight". The length check keeps the subtraction from wrapping.
      const bool match = t.name == suffix || (t.name.size() > suffix.size() + 1 && t.name.rfind("blk.", 0) == 0 &&
                                              t.name.compare(t.name.size() - suffix.size() - 1, std::string::npos,
                                                             "." + suffix) == 0);
      // Holes and BF16 tensors are skipped silently, so a factor on a layer tensor has no effect
      // while it is zero-filled.
      if (!match || t.fill != pg::Fill::random || (t.type != 0 && t.type != 8)) continue;
      // An unconditioned tensor has no bytes yet and is generated here. Bytes already present are
      // scaled again, so two matching entries multiply their factors.
      if (t.bytes.empty()) {
        t.bytes.assign(static_cast<size_t>(pg::tensor_spec_bytes(t)), 0);
        pg::fill_tensor(t.type, pg::tensor_seed(spec.seed, t.name), t.bytes.data(), t.bytes.size());
      }
      if (t.type == 0) {
        for (size_t i = 0; i + 4 <= t.bytes.size(); i += 4) {
          float v;
          std::memcpy(&v, &t.bytes[i], 4);
          v *= factor;
          std::memcpy(&t.bytes[i], &v, 4);
        }
      } else {
        // Only the block's scale changes, which multiplies all 32 values and leaves the codes
        // alone. With a factor of 0.5 a scale of 0x3C00 (1.0) becomes 0x3800.
        for (size_t b = 0; b + 34 <= t.bytes.size(); b += 34) {
          uint16_t d;
          std::memcpy(&d, &t.bytes[b], 2);
          const int e = (d >> 10) & 31, m = d & 1023;
          float v = static_cast<float>(e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25)) * factor;
          if (d & 0x8000) v = -v;
          d = half_bits(v);
          std::memcpy(&t.bytes[b], &d, 2);
        }
      }
    }
  }
  for (const std::string& name : h.drop_tensors)
    spec.tensors.erase(std::remove_if(spec.tensors.begin(), spec.tensors.end(),
                                      [&](const pg::TensorSpec& t) { return t.name == name; }),
                       spec.tensors.end());
  // Added after the drops, so a test can replace a tensor by dropping its name and supplying its
  // own, which is neither conditioned nor scaled.
  for (const pg::TensorSpec& t : h.tensors) spec.tensors.push_back(t);

  // A given layout text replaces the generated experts: the text goes in verbatim beside
  // `experts_bytes` zero bytes, with nothing checking that they fit together.
  if (h.layout_text) {
    spec.sections.emplace_back("experts", std::vector<uint8_t>(static_cast<size_t>(h.experts_bytes)));
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(h.layout_text->begin(), h.layout_text->end()));
  } else {
    pg::ExpertsSpec e;
    e.layers = h.layers;
    e.first_layer = h.leading_dense;
    e.experts = h.experts;
    e.hidden = h.expert_latent;
    e.feed_forward = h.expert_latent;
    e.gate_type = static_cast<int32_t>(h.expert_type);
    e.down_type = static_cast<int32_t>(h.expert_type);
    e.up_type = static_cast<int32_t>(h.expert_type);
    e.random_bytes_per_blob = h.random_experts ? 0 : 64;
    e.conditioned = h.conditioned && h.random_experts;
    spec.experts = e;
  }
  for (const auto& s : h.sections) spec.sections.push_back(s);
  // Unlike tensors, sections are dropped after the test's own are added, so a name listed here
  // removes those too.
  for (const std::string& name : h.drop_sections) {
    spec.sections.erase(std::remove_if(spec.sections.begin(), spec.sections.end(),
                                       [&](const auto& s) { return s.first == name; }),
                        spec.sections.end());
    // Generated experts sit in `spec.experts`, not in the section list, so erasing by name would
    // miss them. Either name drops both the data and its layout here, whereas sections made from a
    // layout text are dropped one by one.
    if (name == "experts.layout" || name == "experts") spec.experts.reset();
  }
  return spec;
}

bool write_hy4flash_pack(const Hy4PackSpec& h, const std::string& path, std::string& error) {
  return pg::write_pack(hy4flash_pack_spec(h), path, error);
}

}  // namespace trevik::test
