// Small ernie55 packs for the family's loading tests, written with packgen: width and query
// ranks of 1,024, 4 layers (the first dense, compress ratios 4, 0, 4, 0), 8 heads in 2 output
// groups, output rank 256, window 8, indexer top-k 8, 512 MXFP4 experts of latent 1,024 and
// width 64 with 4 routed a token (about 160 MB of mostly sparse blobs), a vocabulary of 2,048,
// and optionally a "dspark" drafter section with the whole drafter (1 stage by default). Each field is one thing a test may change; the
// defaults make a pack the reader accepts.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  int32_t dspark_block = 7;            // meta.dspark block_size
  int32_t dspark_rank = 256;           // meta.dspark markov_rank
  // Drafter tensors added or replacing one of the drafter's own (same name), and left out.
  std::vector<tools::packgen::TensorSpec> dspark_tensors;
  std::vector<std::string> dspark_drop;
  // Random bytes per tensor at most (the rest stays a hole of zeros): the packs write fast.
  uint64_t random_cap = 65536;
  // Every tensor the forward reads (hyper-connection mixes, both attention kinds, the shared
  // and routed experts' products, the head's contraction and logit transform), conditioned like
  // a trained model's: unit-gain matrices whose Q8_0 block scales vary, norms 1 +- 0.1, small
  // mixes, and MXFP4 expert blobs instead of random bytes with gate and up rows of gain
  // 3 / sqrt(latent) and down rows of 1 / sqrt(expert width) (packgen's condition_expert_blob),
  // so that a rounding difference keeps its size from layer to layer and a reference can follow
  // the engine to rounding. Meant with random_cap 0 (all weights random).
  bool forward = false;
  // With forward: the experts a MoE layer's router can pick (0: experts_used, so every row picks
  // the same ones); more spreads the rows over them by their router logits.
  int64_t lead_experts = 0;
  // The drafter's weights conditioned as the forward's are (unit-gain Q8_0 matrices, norms near
  // 1, small mixes, a moderate confidence projection) and kDsparkLeads experts a stage written as
  // conditioned MXFP4 blobs with routing biases that keep every pick among them: drafts of random weights
  // stay in range. Meant with random_cap 0.
  bool dspark_forward = false;
  // With dspark_forward: the drafter's F32 routers hold values exact in BF16 (the load keeps
  // them as BF16: the BF16 router product and the next stage's read-ahead prediction).
  bool dspark_bf16_routers = false;
};

// Experts a drafter stage of a dspark_forward pack writes (and routes among).
constexpr uint64_t kDsparkLeads = 32;
// The i-th written expert of drafter stage `stage`.
inline uint64_t dspark_lead_expert(const Ernie55PackSpec& e, int32_t stage, uint64_t i) {
  return i * (static_cast<uint64_t>(e.experts) / kDsparkLeads) + static_cast<uint64_t>(stage) * 5 %
                                                                     (static_cast<uint64_t>(e.experts) / kDsparkLeads);
}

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

// An F32 tensor of explicit values.
inline pg::TensorSpec f32_values(const std::string& name, std::vector<uint64_t> shape, const std::vector<float>& v) {
  pg::TensorSpec t = tensor(name, 0, std::move(shape));
  t.bytes.resize(v.size() * 4);
  std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
  return t;
}

// An F32 tensor of `n` values a + b x (a fixed pseudo-random value in [-1, 1)).
inline pg::TensorSpec f32_spread(const std::string& name, std::vector<uint64_t> shape, float a, float b,
                                 uint32_t seed) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = a + b * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return f32_values(name, std::move(shape), v);
}

// Explicit bytes for a Q8_0 (8) or BF16 (30) matrix of `shape` (row length first) whose values
// have a standard deviation of gain / sqrt(row length): products of unit rows stay near unit size.
// A Q8_0 block's scale varies about the gain's (packgen's condition_q8_0), as a trained
// model's do: one scale for every block would put many products' values exactly on the
// midpoints of the next 8-bit rounding.
inline void scaled_matrix(pg::TensorSpec& t, float gain, uint32_t seed) {
  const uint64_t k = t.shape[0];
  uint64_t rows = 1;
  for (size_t i = 1; i < t.shape.size(); ++i) rows *= t.shape[i];
  uint32_t x = seed * 2654435761u + 7u;
  const auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  const float sd = gain / std::sqrt(static_cast<float>(k));
  if (t.type == 8) {
    // int8 values uniform in -127..127 (standard deviation 73.3) with one scale for every block.
    uint16_t d;
    {
      const float f = sd / 73.3f;
      uint32_t b;
      std::memcpy(&b, &f, 4);
      // f as IEEE half: the values here are normal halves.
      const uint32_t e = ((b >> 23) & 0xff) - 127 + 15, m = (b >> 13) & 0x3ff;
      d = static_cast<uint16_t>((e << 10) | m);
    }
    t.bytes.resize(static_cast<size_t>(rows * (k / 32) * 34));
    for (size_t blk = 0; blk < t.bytes.size() / 34; ++blk) {
      std::memcpy(&t.bytes[blk * 34], &d, 2);
      for (int i = 0; i < 32; ++i) t.bytes[blk * 34 + 2 + i] = static_cast<uint8_t>(static_cast<int>(next() % 255) - 127);
    }
    pg::condition_q8_0(seed, 1.0f, t.bytes.data(), t.bytes.size());
  } else {
    t.bytes.resize(static_cast<size_t>(rows * k * 2));
    for (size_t i = 0; i < t.bytes.size() / 2; ++i) {
      const float f = sd * 1.7320508f * (static_cast<float>(next()) / 8388608.0f - 1.0f);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      const uint16_t h = static_cast<uint16_t>(b >> 16);
      std::memcpy(&t.bytes[i * 2], &h, 2);
    }
  }
}

// The i-th of the experts_used experts whose bias leads in MoE layer l of a forward pack: every
// pick of its router is one of them.
inline uint64_t lead_count(const Ernie55PackSpec& e) {
  return static_cast<uint64_t>(e.lead_experts > 0 ? e.lead_experts : e.experts_used);
}

inline uint64_t lead_expert(const Ernie55PackSpec& e, int64_t l, uint64_t i) {
  const uint64_t X = static_cast<uint64_t>(e.experts), n = lead_count(e);
  return i * (X / n) + static_cast<uint64_t>(l) * 3 % (X / n);
}

// The forward's tensors beyond the loading tests' set (see Ernie55PackSpec::forward).
inline void add_forward_tensors(const Ernie55PackSpec& e, std::vector<pg::TensorSpec>& ts) {
  const uint64_t w = static_cast<uint64_t>(e.width), H = static_cast<uint64_t>(e.heads);
  const uint64_t G = static_cast<uint64_t>(e.groups), rank = static_cast<uint64_t>(e.output_rank);
  const uint64_t X = static_cast<uint64_t>(e.experts), L = static_cast<uint64_t>(e.latent);
  const uint64_t ff = static_cast<uint64_t>(e.expert_ff);
  const uint64_t key = 512, q = 1024, lat = 512, rope = 64, nope = 192, v = 256, ik = 128, ih = H;
  uint32_t seed = 1;
  const auto norm = [&](const std::string& name, uint64_t n) { ts.push_back(f32_spread(name, {n}, 1.0f, 0.1f, seed++)); };
  const auto small = [&](const std::string& name, std::vector<uint64_t> shape, float b) {
    ts.push_back(f32_spread(name, std::move(shape), 0.0f, b, seed++));
  };
  for (int64_t l = 0; l < e.layers; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    for (const char* hc : {"hc_attn_", "hc_ffn_"}) {
      small(blk + hc + "fn.weight", {4 * w, 24}, 0.05f);
      ts.push_back(f32_values(blk + hc + "scale.weight", {3}, {0.5f, 0.5f, 0.5f}));
      small(blk + hc + "base.weight", {24}, 0.5f);
    }
    norm(blk + "ffn_norm.weight", w);
    norm(blk + "attn_q_a_norm.weight", q);
    small(blk + "attn_sinks.weight", {H}, 1.0f);
    small(blk + "attn_vha_mix.weight", {H, H}, 0.5f);
    const bool hca = e.ratios[static_cast<size_t>(l)] >= 1;
    if (hca) {
      const uint64_t r = static_cast<uint64_t>(e.ratios[static_cast<size_t>(l)]);
      ts.push_back(tensor(blk + "attn_q_b.weight", 8, {q, H * key}));
      ts.push_back(tensor(blk + "attn_kv.weight", 8, {w, key}));
      norm(blk + "attn_kv_a_norm.weight", key);
      ts.push_back(tensor(blk + "attn_gate.weight", 8, {q, rank * G}));
      ts.push_back(tensor(blk + "attn_output_a.weight", 8, {H / G * key, rank * G}));
      ts.push_back(tensor(blk + "attn_output_b.weight", 8, {rank * G, w}));
      ts.push_back(tensor(blk + "attn_compressor_kv.weight", 30, {w, key}));
      ts.push_back(tensor(blk + "attn_compressor_gate.weight", 30, {w, key}));
      small(blk + "attn_compressor_ape.weight", {key, r}, 0.5f);
      norm(blk + "attn_compressor_norm.weight", key);
    } else {
      ts.push_back(tensor(blk + "attn_q_b.weight", 8, {q, H * (nope + rope)}));
      ts.push_back(tensor(blk + "attn_kv_a_mqa.weight", 8, {w, rope + lat}));
      norm(blk + "attn_kv_a_norm.weight", lat);
      ts.push_back(tensor(blk + "attn_kv_b.weight", 8, {lat, H * (nope + v)}));
      ts.push_back(tensor(blk + "attn_output.weight", 8, {H * v, w}));
      ts.push_back(tensor(blk + "attn_gate.weight", 8, {q, H * v}));
      ts.push_back(tensor(blk + "indexer.attn_q_b.weight", 8, {q, ih * ik}));
      ts.push_back(tensor(blk + "indexer.attn_k.weight", 30, {w, ik}));
      norm(blk + "indexer.k_norm.weight", ik);
      small(blk + "indexer.k_norm.bias", {ik}, 0.1f);
      ts.push_back(tensor(blk + "indexer.proj.weight", 30, {w, ih}));
    }
    if (l >= e.first_dense) {
      // experts_used experts lead by far (lead_expert): every row picks them all; the rest never win.
      pg::TensorSpec bias = f32_spread(blk + "exp_probs_b.bias", {X}, 0.0f, 0.1f, seed++);
      for (uint64_t i = 0; i < lead_count(e); ++i) {
        const float lead = e.lead_experts > 0 ? 10.0f : 10.0f + (i % 2 == 0 ? 0.5f : 0.0f);
        std::memcpy(&bias.bytes[static_cast<size_t>(lead_expert(e, l, i)) * 4], &lead, 4);
      }
      ts.push_back(bias);
      ts.push_back(f32_spread(blk + "exp_probs_scale.weight", {X}, 1.5f, 0.25f, seed++));  // one per expert
      ts.push_back(tensor(blk + "ffn_routed_down.weight", 8, {w, L}));
      norm(blk + "ffn_latent_norm.weight", L);
      ts.push_back(tensor(blk + "ffn_routed_up.weight", 8, {L, w}));
      ts.push_back(tensor(blk + "ffn_gate_shexp.weight", 8, {w, ff}));
      ts.push_back(tensor(blk + "ffn_up_shexp.weight", 8, {w, ff}));
      ts.push_back(tensor(blk + "ffn_down_shexp.weight", 8, {ff, w}));
    }
  }
  small("hc_head_fn.weight", {4 * w, 4}, 0.05f);
  ts.push_back(f32_values("hc_head_scale.weight", {1}, {0.5f}));
  small("hc_head_base.weight", {4}, 0.5f);
  ts.push_back(f32_values("output_multimax_ranges", {4}, {-3.0f, 2.0f, -6.0f, 4.0f}));
  ts.push_back(f32_values("output_multimax_ts", {4}, {0.5f, -0.25f, 0.125f, -0.0625f}));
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
  if (e.forward) {
    ernie55_pack_detail::add_forward_tensors(e, ts);
    uint32_t seed = 100;
    for (pg::TensorSpec& t : ts)
      if ((t.type == 8 || t.type == 30) && t.name != "token_embd.weight")
        ernie55_pack_detail::scaled_matrix(t, t.name == "output.weight" ? 4.0f : 1.0f, seed++);
      else if (t.name.find("ffn_gate_inp.weight") != std::string::npos)
        t.bytes = ernie55_pack_detail::f32_spread(t.name, t.shape, 0.0f, 0.054f, seed++).bytes;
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
  x.random_bytes_per_blob = e.forward ? 0 : 64;
  if (e.forward && e.layout_text.empty()) {
    // Only the experts the routers can pick (ernie55_pack_detail::lead_expert) are written, in the
    // bytes the writer would give them; the rest stay zero: the pack writes in a fraction of the time.
    spec.experts.reset();
    const uint64_t blob = ernie55_pack_detail::mxfp4_blob(e.latent, e.expert_ff);
    const uint64_t X = static_cast<uint64_t>(e.experts), ff = static_cast<uint64_t>(e.expert_ff);
    const uint64_t L = static_cast<uint64_t>(e.latent), row = L / 32 * 17;
    std::string layout = "# experts v7 (n_expert " + std::to_string(e.experts) + ")\n";
    pg::TensorSpec blobs = tensor("experts.blobs", 24, {blob * X * static_cast<uint64_t>(e.layers - e.first_dense)},
                                  "experts");
    blobs.bytes.assign(static_cast<size_t>(blobs.shape[0]), 0);
    for (int64_t l = e.first_dense; l < e.layers; ++l) {
      const uint64_t layer_at = static_cast<uint64_t>(l - e.first_dense) * X * blob;
      layout += std::to_string(l) + " 39 39 " + std::to_string(layer_at) + " " + std::to_string(blob) + " 39\n";
      for (uint64_t i = 0; i < ernie55_pack_detail::lead_count(e); ++i) {
        const uint64_t xi = ernie55_pack_detail::lead_expert(e, l, i);
        uint8_t* b = blobs.bytes.data() + layer_at + xi * blob;
        const uint64_t seed = pg::tensor_seed(spec.seed, "experts." + std::to_string(l) + "." + std::to_string(xi));
        pg::fill_tensor(39, seed, b, ff * row);
        pg::fill_tensor(39, seed + 1, b + ff * row, ff * row);
        pg::fill_tensor(39, seed + 2, b + 2 * ff * row, L * (ff / 32) * 17);
        pg::condition_expert_blob(39, e.latent, e.expert_ff, ff * row, 2 * ff * row, seed, b);
      }
    }
    spec.tensors.push_back(std::move(blobs));
    spec.unlisted_sections.push_back("experts");
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(layout.begin(), layout.end()));
  } else if (e.layout_text.empty()) {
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
    // The drafter's tensors and its expert blobs (a hole) in "dspark", listed in meta.dspark
    // rather than meta "tensors": per stage the attention and feed-forward of the main model's
    // design, then the feature projection, the heads and the Markov matrices.
    spec.unlisted_sections.push_back("dspark");
    const uint64_t key = 512, q = 1024, heads = static_cast<uint64_t>(e.heads),
                   groups = static_cast<uint64_t>(e.groups), rank = static_cast<uint64_t>(e.output_rank),
                   ff = static_cast<uint64_t>(e.expert_ff), lat = static_cast<uint64_t>(e.latent),
                   n_exp = static_cast<uint64_t>(e.experts), mr = static_cast<uint64_t>(e.dspark_rank);
    const uint64_t A = heads / groups * key;
    std::vector<pg::TensorSpec> ds;
    const auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
      ds.push_back(tensor(name, type, std::move(shape), "dspark"));
    };
    for (int32_t st = 0; st < e.dspark_layers; ++st) {
      const std::string b = "blk." + std::to_string(st) + ".";
      for (const char* hc : {"hc_attn_", "hc_ffn_"}) {
        add(b + hc + "fn.weight", 0, {4 * w, 24});
        add(b + hc + "scale.weight", 0, {3});
        add(b + hc + "base.weight", 0, {24});
      }
      add(b + "attn_norm.weight", 0, {w});
      add(b + "attn_q_a.weight", 8, {w, q});
      add(b + "attn_q_a_norm.weight", 0, {q});
      add(b + "attn_q_b.weight", 8, {q, heads * key});
      add(b + "attn_kv.weight", 8, {w, key});
      add(b + "attn_kv_a_norm.weight", 0, {key});
      add(b + "attn_sinks.weight", 0, {heads});
      add(b + "attn_vha_mix.weight", 0, {heads, heads});
      add(b + "attn_gate.weight", 8, {q, rank * groups});
      add(b + "attn_output_a.weight", 8, {A, rank * groups});
      add(b + "attn_output_b.weight", 8, {rank * groups, w});
      add(b + "ffn_norm.weight", 0, {w});
      add(b + "ffn_gate_inp.weight", 0, {w, 2 * n_exp});
      add(b + "exp_probs_b.bias", 0, {n_exp});
      add(b + "exp_probs_scale.weight", 0, {n_exp});
      add(b + "ffn_routed_down.weight", 8, {w, lat});
      add(b + "ffn_latent_norm.weight", 0, {lat});
      add(b + "ffn_routed_up.weight", 8, {lat, w});
      add(b + "ffn_gate_shexp.weight", 8, {w, ff});
      add(b + "ffn_up_shexp.weight", 8, {w, ff});
      add(b + "ffn_down_shexp.weight", 8, {ff, w});
    }
    add("feature_proj.weight", 8, {w * e.dspark_targets.size(), w});
    add("feature_norm.weight", 0, {w});
    add("hc_head_fn.weight", 0, {4 * w, 4});
    add("hc_head_scale.weight", 0, {1});
    add("hc_head_base.weight", 0, {4});
    add("output_norm.weight", 0, {w});
    add("conf_proj.weight", 0, {w + mr});
    add("markov_w1.weight", 30, {mr, v});
    add("markov_w2.weight", 8, {mr, v});
    if (e.dspark_forward) {
      uint32_t seed = 300;
      for (pg::TensorSpec& t : ds) {
        const auto has = [&](const char* part) { return t.name.find(part) != std::string::npos; };
        const auto spread = [&](float a, float b) {
          t.bytes = ernie55_pack_detail::f32_spread(t.name, t.shape, a, b, seed++).bytes;
        };
        if (t.type == 8) {
          ernie55_pack_detail::scaled_matrix(t, 1.0f, seed++);
        } else if (has("hc_") && has("scale")) {
          t.bytes = ernie55_pack_detail::f32_values(t.name, t.shape, std::vector<float>(t.shape[0], 0.5f)).bytes;
        } else if (has("_fn.weight")) {
          spread(0.0f, 0.05f);
        } else if (has("_base.weight") || has("vha_mix")) {
          spread(0.0f, 0.5f);
        } else if (has("norm.weight")) {
          spread(1.0f, 0.1f);
        } else if (has("attn_sinks")) {
          spread(0.0f, 1.0f);
        } else if (has("ffn_gate_inp")) {
          spread(0.0f, 0.054f);
          if (e.dspark_bf16_routers)
            for (size_t i = 0; i + 4 <= t.bytes.size(); i += 4) t.bytes[i] = t.bytes[i + 1] = 0;  // low 16 bits cleared
        } else if (has("exp_probs_scale")) {
          spread(1.5f, 0.25f);
        } else if (has("exp_probs_b")) {
          // The written experts lead by far: every pick is one of them, chosen by the router.
          spread(0.0f, 0.1f);
          const int32_t stage = std::atoi(t.name.c_str() + 4);
          for (uint64_t i = 0; i < kDsparkLeads; ++i) {
            const float lead = 10.0f;
            std::memcpy(&t.bytes[static_cast<size_t>(dspark_lead_expert(e, stage, i)) * 4], &lead, 4);
          }
        } else if (has("conf_proj")) {
          spread(0.0f, 0.02f);
        }
      }
    }
    for (const pg::TensorSpec& t : e.dspark_tensors) {
      bool replaced = false;
      for (pg::TensorSpec& o : ds)
        if (o.name == t.name) {
          o = t;
          o.section = "dspark";
          replaced = true;
        }
      if (!replaced) {
        ds.push_back(t);
        ds.back().section = "dspark";
      }
    }
    std::vector<pg::TensorSpec> kept;
    for (const pg::TensorSpec& t : ds) {
      bool dropped = false;
      for (const std::string& d : e.dspark_drop) dropped = dropped || d == t.name;
      if (!dropped) {
        kept.push_back(t);
        spec.tensors.push_back(t);
      }
    }
    const uint64_t blob = ernie55_pack_detail::mxfp4_blob(e.latent, e.expert_ff);
    const uint64_t stage = blob * static_cast<uint64_t>(e.experts);
    pg::TensorSpec blobs = tensor("dspark.experts", 24, {stage * static_cast<uint64_t>(e.dspark_layers)}, "dspark");
    if (e.dspark_forward) {
      blobs.bytes.assign(static_cast<size_t>(blobs.shape[0]), 0);
      for (int32_t st = 0; st < e.dspark_layers; ++st)
        for (uint64_t i = 0; i < kDsparkLeads; ++i) {
          const uint64_t xi = dspark_lead_expert(e, st, i);
          const uint64_t seed = pg::tensor_seed(spec.seed, "dspark." + std::to_string(st) + "." + std::to_string(xi));
          uint8_t* b = blobs.bytes.data() + static_cast<uint64_t>(st) * stage + xi * blob;
          pg::fill_tensor(39, seed, b, blob);
          const uint64_t row = static_cast<uint64_t>(e.latent / 32) * 17, ff = static_cast<uint64_t>(e.expert_ff);
          pg::condition_expert_blob(39, e.latent, e.expert_ff, ff * row, 2 * ff * row, seed, b);
        }
    } else {
      blobs.fill = pg::Fill::zero;
    }
    spec.tensors.push_back(blobs);
    const std::map<std::string, uint64_t> at = pg::tensor_offsets(spec);
    std::string entries;
    for (const pg::TensorSpec& t : kept) {
      std::string shape;
      for (uint64_t d : t.shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
      entries += (entries.empty() ? "" : ",") + pg::json_string(t.name) + ":{\"type_id\":" + std::to_string(t.type) +
                 ",\"shape\":[" + shape + "],\"offset\":" + std::to_string(at.at(t.name)) +
                 ",\"bytes\":" + std::to_string(pg::tensor_spec_bytes(t)) + "}";
    }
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
        "dspark", "{\"layers\":" + std::to_string(e.dspark_layers) + ",\"block_size\":" +
                      std::to_string(e.dspark_block) + ",\"noise_token_id\":1024,\"markov_rank\":" +
                      std::to_string(e.dspark_rank) +
                      ",\"window\":128,\"rope_theta\":8000000,\"target_layers\":[" + targets +
                      "],\"tensors\":{" + entries + "},\"experts\":" + experts + "}");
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
