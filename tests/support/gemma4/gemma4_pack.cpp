#include "tests/support/gemma4/gemma4_pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "pack/gguf.h"
#include "pack/tensor_bytes.h"

namespace trevik::test {

namespace pg = tools::packgen;

namespace {

constexpr uint32_t kF32 = 0, kBF16 = 30, kFP8 = 44, kNVFP4Planes = 45;
constexpr float kEmbeddingScale = 16.0f;

struct Builder {
  pg::PackSpec& spec;
  bool random;

  void tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    pg::TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    t.fill = random ? pg::Fill::random : pg::Fill::zero;
    spec.tensors.push_back(std::move(t));
  }
  void vector(const std::string& name, uint64_t count) { tensor(name, kF32, {count}); }
  // An fp32 tensor conditioned by its name and shape (packgen's condition_tensor): a norm's
  // weights 1 +- 0.1, a layer's output scalar in [0.2, 1) (positive as a trained model's are), a
  // router's rows within 1 / sqrt(width).
  void conditioned(const std::string& name, std::vector<uint64_t> shape) {
    tensor(name, kF32, std::move(shape));
    pg::condition_tensor(spec.tensors.back(), spec.seed);
  }
  void norm(const std::string& name, uint64_t count) { conditioned(name, {count}); }
  // A query or key norm over a head of `width`: the model scales its attention scores by one, so
  // norms of width^(-1/4) (times 1 +- 0.1) give a score of unit rows a standard deviation near
  // one, as a trained model's scores are. (At 1 +- 0.1 scores reach tens, and a cache value
  // that float sums put on the other side of a rounding moves logits by 1e-2 and more.)
  void qk_norm(const std::string& name, uint64_t width) {
    tensor(name, kF32, {width});
    pg::condition_norm(spec.tensors.back(), spec.seed, std::pow(static_cast<float>(width), -0.25f));
  }
  void scalar(const std::string& name) { conditioned(name, {1}); }
  // An F8_E4M3 (or NVFP4 planes) matrix of seeded values in [-1, 1), so that no code or scale
  // is a NaN and the products stay in the range of a trained model's.
  void fp8_matrix(const std::string& name, uint64_t rows, uint64_t cols, bool nvfp4 = false) {
    tensor(name, nvfp4 ? kNVFP4Planes : kFP8, {cols, rows});
    if (!random) return;
    uint64_t state = pg::tensor_seed(spec.seed, name);
    std::vector<float> values(rows * cols);
    for (float& v : values) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      v = static_cast<float>(static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0);
    }
    pg::TensorSpec& t = spec.tensors.back();
    if (nvfp4) {
      t.bytes.resize(pack::tensor_bytes(kNVFP4Planes, t.shape));
      kernels::cpu::reference::nvfp4_planes_from_float(values.data(), static_cast<int64_t>(rows),
                                                       static_cast<int64_t>(cols), t.bytes.data());
      return;
    }
    t.bytes.resize(values.size());
    kernels::cpu::reference::f8_e4m3_from_float(values.data(), t.bytes.data(), static_cast<int64_t>(values.size()));
  }
  // A projection of `rows` outputs over `cols` inputs and its scale (one, or one a row),
  // conditioned like a trained model's: the codes' values have a standard deviation of
  // 1 / sqrt(3), so a scale of gain * sqrt(3 / cols) times a seeded factor in [0.5, 1.5] keeps a
  // product of a unit row near `gain` (1; 4 for a head, whose logits a soft cap then bounds),
  // and a rounding difference keeps its size from layer to layer.
  void projection(const std::string& name, uint64_t rows, uint64_t cols, bool nvfp4, bool row_scales,
                  float gain = 1.0f) {
    fp8_matrix(name + ".weight", rows, cols, nvfp4);
    vector(name + ".scale", row_scales ? rows : 1);
    if (!random) return;
    pg::TensorSpec& t = spec.tensors.back();
    uint64_t state = pg::tensor_seed(spec.seed, t.name);
    std::vector<float> scales(row_scales ? rows : 1);
    const float base = gain * std::sqrt(3.0f / static_cast<float>(cols));
    for (float& v : scales) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      v = base * (0.5f + static_cast<float>(state >> 40) / 16777216.0f);
    }
    t.bytes.resize(scales.size() * 4);
    std::memcpy(t.bytes.data(), scales.data(), t.bytes.size());
  }
};

kernels::cpu::ActivationFormat expert_row(const Gemma4Shape& s, int32_t type) {
  kernels::cpu::ActivationFormat row{};
  kernels::cpu::check_native_experts(type, type, s.embd, s.expert_ff, &row, nullptr, 0.0f, type);
  return row;
}

std::vector<uint8_t> text_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

uint64_t gemma4_expert_blob(const Gemma4Shape& shape, int32_t type) { return expert_row(shape, type).blob_bytes; }

pg::PackSpec gemma4_pack_spec(const Gemma4Shape& s) {
  pg::PackSpec spec;
  spec.seed = 41;
  const int32_t layers = gemma4_layers(s);
  auto& kv = spec.gguf_kv;
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  const auto pattern = [](const std::vector<bool>& bits) {
    std::vector<pg::GgufValue> e;
    for (bool b : bits) e.push_back(pg::kv_bool(b));
    return pg::kv_array(pack::gguf_type::BOOL, std::move(e));
  };
  kv.emplace_back("general.architecture", pg::kv_string("gemma4"));
  kv.emplace_back("gemma4.block_count", u(layers));
  kv.emplace_back("gemma4.embedding_length", u(s.embd));
  kv.emplace_back("gemma4.feed_forward_length", u(s.ff));
  kv.emplace_back("gemma4.attention.head_count", u(s.heads));
  kv.emplace_back("gemma4.attention.head_count_kv", u(s.kv_heads));
  kv.emplace_back("gemma4.attention.head_count_kv_full", u(s.kv_heads_full));
  kv.emplace_back("gemma4.attention.key_length", u(s.head_dim));
  kv.emplace_back("gemma4.attention.key_length_full", u(s.head_dim_full));
  kv.emplace_back("gemma4.attention.sliding_window", u(s.window));
  kv.emplace_back("gemma4.attention.k_eq_v", pg::kv_bool(s.k_eq_v));
  kv.emplace_back("gemma4.attention.sliding_window_pattern", pattern(s.sliding));
  kv.emplace_back("gemma4.attention.layer_norm_rms_epsilon", pg::kv_f32(1e-6f));
  kv.emplace_back("gemma4.rope.freq_base", pg::kv_f32(1000000.0f));
  kv.emplace_back("gemma4.rope.freq_base_swa", pg::kv_f32(10000.0f));
  kv.emplace_back("gemma4.rope.partial_rotary_factor", pg::kv_f32(s.partial_rotary));
  kv.emplace_back("gemma4.final_logit_softcapping", pg::kv_f32(30.0f));
  kv.emplace_back("gemma4.embedding_scale", pg::kv_f32(kEmbeddingScale));
  kv.emplace_back("gemma4.image_token_id", u(258880));
  kv.emplace_back("gemma4.context_length", pg::kv_u64(static_cast<uint64_t>(s.context)));
  if (s.experts > 0) {
    kv.emplace_back("gemma4.expert_count", u(s.experts));
    kv.emplace_back("gemma4.expert_used_count", u(s.experts_used));
    kv.emplace_back("gemma4.expert_feed_forward_length", u(s.expert_ff));
  }
  if (s.a_layers > 0) {
    kv.emplace_back("gemma4.assistant.block_count", u(s.a_layers));
    kv.emplace_back("gemma4.assistant.embedding_length", u(s.a_embd));
    kv.emplace_back("gemma4.assistant.feed_forward_length", u(s.a_ff));
    kv.emplace_back("gemma4.assistant.attention.head_count", u(s.a_heads));
    kv.emplace_back("gemma4.assistant.draft_tokens", u(s.a_draft_tokens));
    kv.emplace_back("gemma4.assistant.attention.sliding_window_pattern", pattern(s.a_sliding));
  }
  std::vector<pg::GgufValue> tokens;
  for (int32_t i = 0; i < s.vocab; ++i) tokens.push_back(pg::kv_string("t" + std::to_string(i)));
  kv.emplace_back("tokenizer.ggml.tokens", pg::kv_array(pack::gguf_type::STRING, std::move(tokens)));

  spec.meta_members.emplace_back("arch", "\"gemma4\"");
  if (s.image_tokens > 0)
    spec.meta_members.emplace_back(
        "hf_config", "{\"vision_config\":{\"default_output_length\":" + std::to_string(s.image_tokens) + "}}");

  Builder b{spec, s.random_weights};
  const uint64_t E = static_cast<uint64_t>(s.embd), V = static_cast<uint64_t>(s.vocab);
  const uint64_t F = static_cast<uint64_t>(s.ff);
  // The embedding a sixteenth of the fill (exact in bf16): its rows times the embedding scale
  // then have a root mean square of 0.58, of the size of the hidden rows a layer adds to them and
  // that the assistant reads beside them, as a trained model's are.
  b.tensor("token_embd.weight", kBF16, {E, V});
  pg::condition_table(spec.tensors.back(), spec.seed, 1.0f / kEmbeddingScale);
  b.projection("output", V, E, false, true, 4.0f);
  b.norm("output_norm.weight", E);
  for (int32_t i = 0; i < layers; ++i) {
    const std::string blk = "blk." + std::to_string(i) + ".";
    const bool sliding = s.sliding[static_cast<size_t>(i)];
    const uint64_t D = static_cast<uint64_t>(sliding ? s.head_dim : s.head_dim_full);
    const uint64_t H = static_cast<uint64_t>(s.heads);
    const uint64_t KV = static_cast<uint64_t>(sliding ? s.kv_heads : s.kv_heads_full);
    b.projection(blk + "attn_q", D * H, E, false, false);
    b.projection(blk + "attn_k", D * KV, E, false, false);
    if (sliding || !s.k_eq_v) b.projection(blk + "attn_v", D * KV, E, false, false);
    b.projection(blk + "attn_output", E, D * H, false, false);
    b.projection(blk + "ffn_gate", F, E, s.mlp_nvfp4, false);
    b.projection(blk + "ffn_up", F, E, s.mlp_nvfp4, false);
    b.projection(blk + "ffn_down", E, F, s.mlp_nvfp4, false);
    b.norm(blk + "attn_norm.weight", E);
    b.qk_norm(blk + "attn_q_norm.weight", D);
    b.qk_norm(blk + "attn_k_norm.weight", D);
    b.norm(blk + "post_attention_norm.weight", E);
    b.norm(blk + "ffn_norm.weight", E);
    b.norm(blk + "post_ffw_norm.weight", E);
    b.scalar(blk + "layer_scalar");
    if (s.experts > 0) {
      b.norm(blk + "post_ffw_norm_1.weight", E);
      b.norm(blk + "post_ffw_norm_2.weight", E);
      b.norm(blk + "pre_ffw_norm_2.weight", E);
      b.conditioned(blk + "ffn_gate_inp.weight", {E, static_cast<uint64_t>(s.experts)});
    }
  }
  if (s.a_layers > 0) {
    const uint64_t A = static_cast<uint64_t>(s.a_embd), AF = static_cast<uint64_t>(s.a_ff);
    const uint64_t AH = static_cast<uint64_t>(s.a_heads);
    b.projection("assistant.pre_proj", A, 2 * E, false, false);
    b.projection("assistant.post_proj", E, A, false, false);
    b.projection("assistant.head", V, A, false, true, 4.0f);
    b.norm("assistant.output_norm.weight", A);
    for (int32_t j = 0; j < s.a_layers; ++j) {
      const std::string blk = "assistant.blk." + std::to_string(j) + ".";
      const bool sliding = s.a_sliding[static_cast<size_t>(j)];
      const uint64_t D = static_cast<uint64_t>(sliding ? s.head_dim : s.head_dim_full);
      b.projection(blk + "attn_q", D * AH, A, false, false);
      b.projection(blk + "attn_output", A, D * AH, false, false);
      b.projection(blk + "ffn_gate", AF, A, false, false);
      b.projection(blk + "ffn_up", AF, A, false, false);
      b.projection(blk + "ffn_down", A, AF, false, false);
      b.norm(blk + "attn_norm.weight", A);
      b.qk_norm(blk + "attn_q_norm.weight", D);
      b.norm(blk + "post_attention_norm.weight", A);
      b.norm(blk + "ffn_norm.weight", A);
      b.norm(blk + "post_ffw_norm.weight", A);
      b.scalar(blk + "layer_scalar");
    }
  }

  if (s.experts > 0) {
    // One blob per expert, a layer's blobs back to back, each matrix in its block format with
    // seeded random values.
    std::string layout = "# experts v7 (n_expert " + std::to_string(s.experts) + ")\n";
    std::vector<uint8_t> bytes;
    for (int32_t l = 0; l < layers; ++l) {
      const int32_t type =
          static_cast<size_t>(l) < s.expert_types.size() ? s.expert_types[static_cast<size_t>(l)] : 40;
      const kernels::cpu::ActivationFormat row = expert_row(s, type);
      const uint64_t at = bytes.size();
      layout += std::to_string(l) + " " + std::to_string(type) + " " + std::to_string(type) + " " +
                std::to_string(at) + " " + std::to_string(row.blob_bytes) + "\n";
      bytes.resize(at + static_cast<uint64_t>(s.experts) * row.blob_bytes, 0);
      if (!s.random_weights) continue;
      for (int32_t x = 0; x < s.experts; ++x) {
        uint8_t* blob = bytes.data() + at + static_cast<uint64_t>(x) * row.blob_bytes;
        if (x >= s.distinct_experts && s.distinct_experts > 0) {
          std::memcpy(blob, bytes.data() + at + static_cast<uint64_t>(x % s.distinct_experts) * row.blob_bytes,
                      row.blob_bytes);
          continue;
        }
        const uint64_t seed = pg::tensor_seed(spec.seed, "experts." + std::to_string(l) + "." + std::to_string(x));
        const uint64_t nff = static_cast<uint64_t>(row.n_ff), nin = static_cast<uint64_t>(row.n_in);
        pg::fill_tensor(static_cast<uint32_t>(type), seed, blob, nff * row.gate_row_bytes);
        pg::fill_tensor(static_cast<uint32_t>(type), seed + 1, blob + row.up_offset, nff * row.up_row_bytes);
        pg::fill_tensor(static_cast<uint32_t>(type), seed + 2, blob + row.down_offset, nin * row.down_row_bytes);
        // Conditioned as a trained model's (packgen's blob conditioning): gate and up at a gain of
        // 3 / sqrt(width), down at 1 / sqrt(expert width), block scales that vary.
        if (type == 40 && row.tail_bytes >= 16)
          pg::condition_nvfp4_blob(s.embd, s.expert_ff, row.blob_bytes - row.tail_bytes, seed, blob);
        else if (type == 46)
          pg::condition_mxfp8_blob(s.embd, s.expert_ff, row.up_offset, row.down_offset, seed, blob);
      }
    }
    spec.sections.emplace_back("experts", std::move(bytes));
    spec.sections.emplace_back("experts.layout", text_bytes(layout));
  }
  return spec;
}

pg::TensorSpec* gemma4_tensor(pg::PackSpec& spec, const std::string& name) {
  for (pg::TensorSpec& t : spec.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

bool gemma4_drop_tensor(pg::PackSpec& spec, const std::string& name) {
  const auto it = std::find_if(spec.tensors.begin(), spec.tensors.end(),
                               [&](const pg::TensorSpec& t) { return t.name == name; });
  if (it == spec.tensors.end()) return false;
  spec.tensors.erase(it);
  return true;
}

void gemma4_set_key(pg::PackSpec& spec, const std::string& key, const pg::GgufValue& value) {
  for (auto& [k, v] : spec.gguf_kv)
    if (k == key) {
      v = value;
      return;
    }
  spec.gguf_kv.emplace_back(key, value);
}

void gemma4_drop_key(pg::PackSpec& spec, const std::string& key) {
  std::erase_if(spec.gguf_kv, [&](const auto& kv) { return kv.first == key; });
}

void gemma4_set_section(pg::PackSpec& spec, const std::string& name, const std::string& text) {
  for (auto& [n, bytes] : spec.sections)
    if (n == name) {
      bytes = text_bytes(text);
      return;
    }
  spec.sections.emplace_back(name, text_bytes(text));
}

void gemma4_drop_section(pg::PackSpec& spec, const std::string& name) {
  std::erase_if(spec.sections, [&](const auto& s) { return s.first == name; });
}

void gemma4_set_meta(pg::PackSpec& spec, const std::string& member, const std::string& json) {
  for (auto& [n, text] : spec.meta_members)
    if (n == member) {
      text = json;
      return;
    }
  spec.meta_members.emplace_back(member, json);
}

}  // namespace trevik::test
