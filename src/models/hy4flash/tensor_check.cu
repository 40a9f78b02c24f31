#include "models/hy4flash/tensor_check.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "kernels/mmvq/native_mmvq.h"

namespace trevik::models::hy4flash {

namespace {

enum class Form { product, q8_rows, f32, router };

struct Want {
  std::string name;
  Form form;
  uint64_t least_values = 0;  // for F32: values the kernels read at least
  std::vector<uint64_t> shape;  // [row width, rows] the blocks read; 0 in an entry: any
};

uint64_t values_of(const pack::TensorInfo& t) {
  uint64_t n = 1;
  for (uint64_t d : t.shape) {
    if (d != 0 && n > ~uint64_t{0} / d) return ~uint64_t{0};
    n *= d;
  }
  return n;
}

// The bytes of the tensor's shape in its type; 0 when the type has no fixed block size or the
// rows are not whole blocks.
uint64_t shape_bytes(const pack::TensorInfo& t) {
  const auto type = static_cast<kernels::cpu::ggml_type>(t.type);
  uint64_t block = kernels::cpu::block_size(type), bytes = kernels::cpu::block_bytes(type);
  if (t.type == 0) block = 1, bytes = 4;                     // F32
  if (t.type == 1 || t.type == 30) block = 1, bytes = 2;     // F16, BF16
  if (block == 0 || bytes == 0 || t.shape.empty() || t.shape[0] % block != 0) return 0;
  uint64_t rows = 1;
  for (size_t d = 1; d < t.shape.size(); ++d) rows *= t.shape[d];
  return t.shape[0] / block * bytes * rows;
}

bool check_one(const Hy4Params& hp, const Want& w, std::string& error) {
  auto it = hp.tensors.find(w.name);
  if (it == hp.tensors.end()) {
    error = "pack has no tensor " + w.name;
    return false;
  }
  const pack::TensorInfo& t = it->second;
  const std::string type = std::to_string(t.type);
  switch (w.form) {
    case Form::f32:
      if (t.type != 0) {
        error = "tensor " + w.name + ": type " + type + " is not F32";
        return false;
      }
      break;
    case Form::q8_rows:
      if (t.type != 8) {
        error = "tensor " + w.name + ": type " + type + " is not Q8_0";
        return false;
      }
      break;
    case Form::router:
      if (t.type != 0 && t.type != 30) {
        error = "tensor " + w.name + ": type " + type + " is not F32 or BF16";
        return false;
      }
      break;
    case Form::product:
      if (!kernels::native_mmvq_supports(static_cast<int32_t>(t.type))) {
        error = "tensor " + w.name + ": type " + type + " is not one the products read";
        return false;
      }
      break;
  }
  if (w.form != Form::f32 && t.shape.size() != 2) {
    error = "tensor " + w.name + ": not a matrix of [row width, rows]";
    return false;
  }
  if (!w.shape.empty()) {
    bool same = t.shape.size() == w.shape.size();
    for (size_t d = 0; same && d < w.shape.size(); ++d) same = w.shape[d] == 0 || w.shape[d] == t.shape[d];
    if (!same) {
      std::string want = "[";
      for (size_t d = 0; d < w.shape.size(); ++d)
        want += (d ? ", " : "") + (w.shape[d] == 0 ? std::string("any") : std::to_string(w.shape[d]));
      error = "tensor " + w.name + ": not of shape " + want + "]";
      return false;
    }
  }
  const uint64_t need = shape_bytes(t);
  if (need == 0) {
    error = "tensor " + w.name + ": its rows are not whole blocks of its type";
    return false;
  }
  if (t.bytes != need) {
    error = "tensor " + w.name + ": " + std::to_string(t.bytes) + " bytes, its shape holds " + std::to_string(need);
    return false;
  }
  if (w.form == Form::f32 && values_of(t) < w.least_values) {
    error = "tensor " + w.name + ": " + std::to_string(values_of(t)) + " values, fewer than the " +
            std::to_string(w.least_values) + " the blocks read";
    return false;
  }
  return true;
}

}  // namespace

bool check_block_tensors(const Hy4Params& hp, std::string& error) {
  const uint64_t W = static_cast<uint64_t>(hp.n_embd);
  const uint64_t Q = static_cast<uint64_t>(hp.q_lora_rank);
  const uint64_t K = static_cast<uint64_t>(hp.indexer_key_length);
  // An Engram layer's rows: (N - 1) x Hh table rows of B values.
  const uint64_t Ew = static_cast<uint64_t>(hp.ngram_size - 1) * static_cast<uint64_t>(hp.heads_per_ngram) *
                      static_cast<uint64_t>(hp.engram_row_values);
  std::vector<Want> wants;
  for (int32_t l = 0; l < hp.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const uint64_t H = static_cast<uint64_t>(hp.head_counts[static_cast<size_t>(l)]);
    const uint64_t V = static_cast<uint64_t>(hp.value_length_mla);
    const uint64_t Hi = static_cast<uint64_t>(hp.indexer_heads);
    const uint64_t F = static_cast<uint64_t>(hp.ffn_length);
    const uint64_t L = static_cast<uint64_t>(hp.expert_latent);
    const auto add = [&](const char* name, Form form, uint64_t least = 0, std::vector<uint64_t> shape = {}) {
      wants.push_back({p + name, form, least, std::move(shape)});
    };
    // The layer loop.
    for (const char* n : {"hc_attn_fn.weight", "hc_attn_scale.weight", "hc_attn_base.weight", "hc_ffn_fn.weight",
                          "hc_ffn_scale.weight", "hc_ffn_base.weight"})
      add(n, Form::f32);
    for (const char* n : {"attn_norm.weight", "ffn_norm.weight", "post_attention_norm.weight", "post_ffw_norm.weight"})
      add(n, Form::f32, W);
    // Attention.
    add("attn_q_a.weight", Form::product, 0, {W, Q});
    add("attn_q_a_norm.weight", Form::f32, Q);
    add("attn_q_b.weight", Form::product, 0, {Q, H * 256});
    add("attn_kv_a_mqa.weight", Form::product, 0, {W, 576});
    add("attn_kv_a_norm.weight", Form::f32, 512);
    add("attn_k_b.weight", Form::q8_rows, 0, {192, H * 512});
    add("attn_v_b.weight", Form::q8_rows, 0, {512, H * V});
    add("attn_gate.weight", Form::product, 0, {W, H * V});
    add("attn_output.weight", Form::product, 0, {H * V, W});
    add("attn_sinks.weight", Form::f32, H);
    if (hp.indexed_layers[static_cast<size_t>(l)]) {
      add("indexer.attn_k.weight", Form::product, 0, {W, K});
      add("indexer.k_norm.weight", Form::f32, K);
      add("indexer_compressor_value.weight", Form::product, 0, {K, K});
      add("indexer_compressor_gate.weight", Form::product, 0, {K, K});
      add("indexer_compressor_ape.weight", Form::f32, static_cast<uint64_t>(hp.indexer_kpool) * K);
      add("indexer_compressor_norm.weight", Form::f32, K);
      add("indexer.attn_q_b.weight", Form::product, 0, {Q, Hi * K});
      add("indexer.proj.weight", Form::f32, Hi * W, {W, Hi});
    }
    if (l < hp.leading_dense) {
      add("ffn_gate.weight", Form::product, 0, {W, F});
      add("ffn_up.weight", Form::product, 0, {W, F});
      add("ffn_down.weight", Form::product, 0, {F, W});
    } else {
      add("ffn_gate_inp.weight", Form::router, 0, {W, static_cast<uint64_t>(hp.expert_count)});
      add("exp_probs_b.bias", Form::f32, static_cast<uint64_t>(hp.expert_count));
      add("ffn_routed_down.weight", Form::product, 0, {W, L});
      add("ffn_routed_up.weight", Form::product, 0, {L, W});
      add("ffn_gate_shexp.weight", Form::product, 0, {W, 0});
      add("ffn_up_shexp.weight", Form::product, 0, {W, 0});
      add("ffn_down_shexp.weight", Form::product, 0, {0, W});
    }
    if (std::find(hp.engram_layers.begin(), hp.engram_layers.end(), l) != hp.engram_layers.end()) {
      add("engram_lookup_norm.weight", Form::f32);
      add("engram_kv.weight", Form::product, 0, {Ew, 5 * W});
      add("engram_kv_b.weight", Form::f32);
      add("engram_gate.weight", Form::f32);
      add("engram_pre_gamma.weight", Form::f32);
      add("engram_hc_scale.weight", Form::f32);
    }
  }
  for (const char* n : {"output_hc_fn.weight", "output_hc_scale.weight", "output_hc_base.weight"})
    wants.push_back({n, Form::f32, 0, {}});
  wants.push_back({"output_norm.weight", Form::f32, W, {}});
  for (const Want& w : wants)
    if (!check_one(hp, w, error)) return false;
  if (hp.tensors.count("output.weight") == 0) {
    error = "pack has no tensor output.weight";
    return false;
  }
  return true;
}

}  // namespace trevik::models::hy4flash
