#include <string_view>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/dspark_experts.h"
#include "models/deepseek41/dspark_gguf.h"
#include "pack/tensor_bytes.h"

namespace trevik::models::deepseek41 {

namespace {

bool gguf_integer_type(uint32_t type) {
  using namespace pack::gguf_type;
  return type == UINT8 || type == INT8 || type == UINT16 || type == INT16 || type == UINT32 ||
         type == INT32 || type == UINT64 || type == INT64 || type == BOOL;
}

// An integer key; a missing key, or one of another type, reads 0.
int64_t gguf_integer_key(const std::map<std::string, pack::GgufValue>& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !gguf_integer_type(it->second.type)) return 0;
  return it->second.integer;
}

const pack::GgufTensor* find_dspark_tensor(const std::vector<pack::GgufTensor>& tensors,
                                           std::string_view name) {
  for (const pack::GgufTensor& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

std::string dspark_shape_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

std::string dspark_shape_refusal(const pack::GgufTensor& t, const std::vector<uint64_t>& want) {
  return t.name + " is " + dspark_shape_text(t.dims) + ", expected " + dspark_shape_text(want);
}

// A dense matrix the decode product reads: present, of such a type, of the shape given.
std::string check_dspark_matrix(const std::vector<pack::GgufTensor>& tensors, const std::string& name,
                                const std::vector<uint64_t>& want) {
  const pack::GgufTensor* t = find_dspark_tensor(tensors, name);
  if (t == nullptr) return "missing tensor " + name;
  if (!kernels::native_mmvq_supports(static_cast<int32_t>(t->type)) ||
      pack::tensor_bytes(t->type, t->dims) == 0)
    return name + " has a type no decode kernel reads";
  if (t->dims != want) return dspark_shape_refusal(*t, want);
  return {};
}

// An fp32 vector of exactly `count` values (any shape with that many).
std::string check_dspark_vector(const std::vector<pack::GgufTensor>& tensors, const std::string& name,
                                uint64_t count) {
  const pack::GgufTensor* t = find_dspark_tensor(tensors, name);
  if (t == nullptr) return "missing tensor " + name;
  uint64_t n = 0;
  if (t->type != kDsparkF32 || t->dims.empty() || !pack::element_count(t->dims, n) || n != count)
    return name + " is not the expected fp32 tensor";
  return {};
}

}  // namespace

std::vector<int32_t> dspark_target_layers(const std::map<std::string, pack::GgufValue>& metadata) {
  std::vector<int32_t> out;
  const auto it = metadata.find("dflash.target_layers");
  if (it == metadata.end() || it->second.type != pack::gguf_type::ARRAY) return out;
  for (const pack::GgufValue& e : it->second.elements) {
    if (!gguf_integer_type(e.type)) return {};
    out.push_back(static_cast<int32_t>(e.integer));
  }
  return out;
}

std::string check_dspark_gguf(const std::map<std::string, pack::GgufValue>& metadata,
                              const std::vector<pack::GgufTensor>& tensors, const DsparkTarget& target) {
  const auto arch = metadata.find("general.architecture");
  if (arch == metadata.end() || arch->second.type != pack::gguf_type::STRING || arch->second.text != "dflash")
    return "not a DSpark GGUF (architecture is not dflash)";
  if (gguf_integer_key(metadata, "dflash.block_count") != kDsparkStages ||
      gguf_integer_key(metadata, "dflash.embedding_length") != kDsparkWidth ||
      gguf_integer_key(metadata, "dflash.expert_count") != kDsparkExperts ||
      gguf_integer_key(metadata, "dflash.expert_used_count") != kDsparkUsedExperts ||
      gguf_integer_key(metadata, "dflash.block_size") != kDsparkBlock ||
      gguf_integer_key(metadata, "dflash.hyper_connection.single_pass") == 0)
    return "the GGUF geometry is not the 3-stage, 128-expert, block-5 DSpark this build runs";
  const auto layers = metadata.find("dflash.target_layers");
  if (layers == metadata.end()) return "no dflash.target_layers";
  if (metadata.find("tokenizer.ggml.mask_token_id") == metadata.end()) return "no mask token id";
  for (const char* name :
       {"fc.weight", "blk.0.attn_kv.weight", "blk.0.attn_q_a.weight", "blk.0.attn_q_b.weight",
        "blk.0.attn_output_a.weight", "blk.0.attn_output_b.weight", "blk.0.ffn_gate_shexp.weight"}) {
    const pack::GgufTensor* t = find_dspark_tensor(tensors, name);
    if (t == nullptr) return std::string("no tensor ") + name;
    if (!kernels::native_mmvq_supports(static_cast<int32_t>(t->type)))
      return t->name + " has a type no decode kernel reads";
  }

  // Past the types: every target layer names a layer of the model and the mask token a token of
  // its vocabulary (the drafter reads that embedding row), and every table has the shape its
  // kernels index; a shorter one would have them read past its end.
  const std::vector<int32_t> targets = dspark_target_layers(metadata);
  if (targets.empty() || layers->second.length != targets.size())
    return "dflash.target_layers is not a list of the model's layers";
  for (int32_t l : targets)
    if (l < 0 || l >= target.layers)
      return "dflash.target_layers names layer " + std::to_string(l) + " of a " +
             std::to_string(target.layers) + "-layer model";
  const int64_t mask = gguf_integer_key(metadata, "tokenizer.ggml.mask_token_id");
  if (mask < 0 || mask >= target.vocab)
    return "the mask token " + std::to_string(mask) + " lies outside the vocabulary of " +
           std::to_string(target.vocab);

  const uint64_t W = kDsparkWidth;
  const uint64_t F = kDsparkFfn;
  const uint64_t E = kDsparkExperts;
  std::string r;
  for (int32_t s = 0; s < kDsparkStages; ++s) {
    const std::string p = "blk." + std::to_string(s) + ".";
    const std::pair<const char*, std::vector<uint64_t>> matrices[] = {
        {"attn_q_a.weight", {W, kDsparkQLatent}},
        {"attn_q_b.weight", {kDsparkQLatent, kDsparkHeads * kDsparkKvLatent}},
        {"attn_kv.weight", {W, kDsparkKvLatent}},
        {"attn_output_a.weight", {4096, 8192}},
        {"attn_output_b.weight", {8192, W}},
        {"ffn_gate_shexp.weight", {W, F}},
        {"ffn_up_shexp.weight", {W, F}},
        {"ffn_down_shexp.weight", {F, W}},
    };
    for (const auto& [name, want] : matrices)
      if (!(r = check_dspark_matrix(tensors, p + name, want)).empty()) return r;
    const std::pair<const char*, std::vector<uint64_t>> routed[] = {{"ffn_gate_exps.weight", {W, F, E}},
                                                                    {"ffn_up_exps.weight", {W, F, E}},
                                                                    {"ffn_down_exps.weight", {F, W, E}}};
    for (const auto& [name, want] : routed) {
      const pack::GgufTensor* t = find_dspark_tensor(tensors, p + name);
      if (t == nullptr) return "missing tensor " + p + name;
      if (t->type != kDsparkMxfp4) return "the routed experts are not MXFP4";
      if (t->dims != want) return dspark_shape_refusal(*t, want);
    }
    const std::pair<const char*, uint64_t> vectors[] = {
        {"attn_q_a_norm.weight", kDsparkQLatent},
        {"attn_kv_a_norm.weight", kDsparkKvLatent},
        {"attn_sinks.weight", kDsparkHeads},
        {"attn_norm.weight", W},
        {"ffn_norm.weight", W},
        {"hc_attn_fn.weight", kDsparkHcMixes * 4 * W},
        {"hc_attn_scale.weight", 3},
        {"hc_attn_base.weight", kDsparkHcMixes},
        {"hc_ffn_fn.weight", kDsparkHcMixes * 4 * W},
        {"hc_ffn_scale.weight", 3},
        {"hc_ffn_base.weight", kDsparkHcMixes},
        {"ffn_gate_inp.weight", E * W},
        {"exp_probs_b.bias", E},
    };
    for (const auto& [name, count] : vectors)
      if (!(r = check_dspark_vector(tensors, p + name, count)).empty()) return r;
  }
  if (!(r = check_dspark_matrix(tensors, "fc.weight", {targets.size() * W, W})).empty()) return r;
  for (const auto& [name, count] : {std::pair<const char*, uint64_t>{"enc.output_norm.weight", W},
                                    {"output_norm.weight", W},
                                    {"conf_proj.weight", W + kDsparkMarkovRank}})
    if (!(r = check_dspark_vector(tensors, name, count)).empty()) return r;
  const pack::GgufTensor* w1 = find_dspark_tensor(tensors, "markov_w1.weight");
  const pack::GgufTensor* w2 = find_dspark_tensor(tensors, "markov_w2.weight");
  if (w1 == nullptr) return "missing tensor markov_w1.weight";
  if (w2 == nullptr) return "missing tensor markov_w2.weight";
  for (const pack::GgufTensor* t : {w1, w2}) {
    if (t->type != kDsparkBf16 || t->dims.size() != 2 || t->dims[0] != kDsparkMarkovRank)
      return "the Markov tables are not bf16 rank-256";
    if (t->dims[1] < static_cast<uint64_t>(target.vocab))
      return t->name + " is " + dspark_shape_text(t->dims) + ", expected [256, " +
             std::to_string(target.vocab) + " or more]";
  }
  return {};
}

}  // namespace trevik::models::deepseek41
