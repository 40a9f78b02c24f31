// The block drafter a qwen35 pack may carry: its geometry under "qwen35.dflash." and its
// "dflash." tensors.
#include "models/qwen35/adapter.h"
#include "models/qwen35/loaded.h"

namespace trevik::models::qwen35 {

namespace {

// The prefix is fixed and does not go through prefix_of, so these keys are found only under the
// dense name.
const pack::GgufValue* dflash_key(const pack::GgufFile& gguf, const std::string& key) {
  return gguf.find("qwen35.dflash." + key);
}

int32_t dflash_int(const pack::GgufFile& gguf, const std::string& key) {
  return static_cast<int32_t>(key_int(dflash_key(gguf, key)));
}

float dflash_float(const pack::GgufFile& gguf, const std::string& key) {
  return static_cast<float>(key_float(dflash_key(gguf, key)));
}

}  // namespace

// Reads the drafter's geometry without touching its tensors. The fields are filled before they are
// judged, so after a false return the record holds unchecked values and must not be used.
bool read_block_drafter_shape(const pack::GgufFile& gguf, dense::BlockDrafterWeights& d, int32_t n_embd,
                              int32_t n_layer, std::string& error) {
  d.block_size = dflash_int(gguf, "block_size");
  d.mask_token_id = dflash_int(gguf, "mask_token_id");
  d.conv_group = dflash_int(gguf, "conv_group");
  d.selector_rank = dflash_int(gguf, "selector_rank");
  d.selector_top_k = dflash_int(gguf, "selector_top_k");
  d.sliding_window = dflash_int(gguf, "sliding_window");
  d.n_head = dflash_int(gguf, "attention.head_count");
  d.n_head_kv = dflash_int(gguf, "attention.head_count_kv");
  d.head_dim = dflash_int(gguf, "attention.key_length");
  d.rope_freq_base = dflash_float(gguf, "rope.freq_base");
  d.rms_eps = dflash_float(gguf, "attention.layer_norm_rms_epsilon");
  const int32_t layers = dflash_int(gguf, "block_count");
  // Emptied first so that a reused record does not keep the layers of an earlier read.
  d.target_layers.clear();
  if (const pack::GgufValue* t = dflash_key(gguf, "target_layers"))
    for (const pack::GgufValue& e : t->elements) d.target_layers.push_back(static_cast<int32_t>(e.integer));
  // Absent keys read as 0, which the lower bounds here and below reject. The tests gather in one
  // flag and share one error message.
  bool ok = d.block_size >= 2 && d.block_size <= 16 && !d.target_layers.empty();
  // Target layers index the main model's layers, so each must lie in 0 to n_layer - 1.
  for (int32_t t : d.target_layers) ok = ok && t >= 0 && t < n_layer;
  const int32_t kernel = dflash_int(gguf, "conv_kernel");
  // Either there is no convolution and both values are 0, or the kernel is 2 and the group size
  // divides the embedding width. The group is tested against 1 before the remainder, which would
  // otherwise divide by zero.
  ok = ok && ((kernel == 0 && d.conv_group == 0) ||
              (kernel == 2 && d.conv_group >= 1 && n_embd % d.conv_group == 0));
  ok = ok && layers >= 1;
  // The key/value head count is tested first because it is the divisor after it. For example, 32
  // heads over 8 give 4 query heads per key/value head, within the limit of 8.
  ok = ok && d.n_head_kv >= 1 && d.n_head >= 1 && d.n_head % d.n_head_kv == 0 && d.n_head / d.n_head_kv <= 8;
  ok = ok && (d.head_dim == 128 || d.head_dim == 256);
  ok = ok && d.selector_top_k >= 1 && d.selector_top_k <= 64 && d.sliding_window >= 1;
  // The draft-path and tree kernels take selector ranks in multiples of 32 up to 1024.
  ok = ok && d.selector_rank >= 32 && d.selector_rank <= 1024 && d.selector_rank % 32 == 0;
  if (!ok) {
    error = "qwen35: the pack's block drafter has a shape the engine does not run";
    return false;
  }
  // Empty entries carry just the layer count, which lets a caller work with the shape before any
  // weight is loaded.
  d.layers.assign(static_cast<size_t>(layers), dense::BlockDrafterLayer{});
  d.present = 1;
  return true;
}

// Loads the drafter's weights after the same shape check. Each failure returns false with present
// still 0 once the check has passed, so a partly loaded drafter is not marked as usable.
bool Loaded::read_block_drafter(const pack::GgufFile& gguf, dense::BlockDrafterWeights& d, int32_t n_embd,
                                int32_t n_layer, std::string& error) {
  if (!read_block_drafter_shape(gguf, d, n_embd, n_layer, error)) return false;
  // Undoes the placeholders and the mark the shape check set; the layers are appended again one by
  // one as they load.
  d.layers.clear();
  d.present = 0;
  const int32_t L = dflash_int(gguf, "block_count");
  const int32_t F = dflash_int(gguf, "feed_forward_length");
  if (F <= 0) {
    error = "qwen35: the pack's block drafter has an invalid feed_forward_length";
    return false;
  }
  const uint64_t E = static_cast<uint64_t>(n_embd);
  // One square projection is loaded per target layer, numbered by its position in the list and not
  // by the layer it names. The entry is added before loading because load_linear fills it in
  // place.
  d.fc.clear();
  for (size_t j = 0; j < d.target_layers.size(); ++j) {
    d.fc.emplace_back();
    if (!load_linear(gguf, "dflash.fc." + std::to_string(j), n_embd, n_embd, d.fc.back(), error))
      return false;
  }
  d.hidden_norm = load_vector(gguf, "dflash.hidden_norm.weight", E, error);
  d.norm = load_vector(gguf, "dflash.norm.weight", E, error);
  if (!d.hidden_norm || !d.norm) return false;
  // Widened before multiplying so the product can't overflow 32 bits. With a head_dim of 128, 32
  // query heads give 4096 and 8 key/value heads give 1024.
  const int64_t q_width = static_cast<int64_t>(d.n_head) * d.head_dim;
  const int64_t kv_width = static_cast<int64_t>(d.n_head_kv) * d.head_dim;
  // Four values per group of channels: an embedding of 5120 in groups of 64 gives 4 * 80 = 320.
  // The shape check has ensured an exact division, and 0 means the drafter has no convolutions.
  const int64_t conv_width = d.conv_group >= 1 ? 4 * (n_embd / d.conv_group) : 0;
  for (int32_t i = 0; i < L; ++i) {
    const std::string P = "dflash.blk." + std::to_string(i) + ".";
    dense::BlockDrafterLayer y;
    y.attn_norm = load_vector(gguf, P + "attn_norm.weight", E, error);
    y.post_attention_norm = load_vector(gguf, P + "post_attention_norm.weight", E, error);
    // The query and key norms span one head, not the whole embedding, hence head_dim.
    y.attn_q_norm = load_vector(gguf, P + "attn_q_norm.weight", static_cast<uint64_t>(d.head_dim), error);
    y.attn_k_norm = load_vector(gguf, P + "attn_k_norm.weight", static_cast<uint64_t>(d.head_dim), error);
    if (conv_width >= 1) {
      y.attn_conv_base = load_vector(gguf, P + "attn_conv.base", 4 * E, error);
      y.ffn_conv_base = load_vector(gguf, P + "ffn_conv.base", 4 * E, error);
      if (!y.attn_conv_base || !y.ffn_conv_base) return false;
      if (!load_linear(gguf, P + "attn_conv", conv_width, n_embd, y.attn_conv, error) ||
          !load_linear(gguf, P + "ffn_conv", conv_width, n_embd, y.ffn_conv, error))
        return false;
    }
    if (!y.attn_norm || !y.post_attention_norm || !y.attn_q_norm || !y.attn_k_norm) return false;
    // The sizes are given as output width, then input width, so attn_output and ffn_down reverse
    // those of the projections they follow.
    if (!load_linear(gguf, P + "attn_q", q_width, n_embd, y.attn_q, error) ||
        !load_linear(gguf, P + "attn_k", kv_width, n_embd, y.attn_k, error) ||
        !load_linear(gguf, P + "attn_v", kv_width, n_embd, y.attn_v, error) ||
        !load_linear(gguf, P + "attn_output", n_embd, q_width, y.attn_output, error) ||
        !load_linear(gguf, P + "ffn_gate", F, n_embd, y.ffn_gate, error) ||
        !load_linear(gguf, P + "ffn_up", F, n_embd, y.ffn_up, error) ||
        !load_linear(gguf, P + "ffn_down", n_embd, F, y.ffn_down, error))
      return false;
    // Added only when the whole layer has loaded, so d.layers never holds a partial one.
    d.layers.push_back(y);
  }
  const uint64_t rank = static_cast<uint64_t>(d.selector_rank);
  // The two selector tables below have a row per token, so facts.vocab must be set before this
  // method runs.
  const uint64_t vocab = static_cast<uint64_t>(facts.vocab);
  // Finds a BF16 tensor with the exact element count and places it; null means either step failed.
  auto matrix = [&](const char* name, uint64_t count) -> void* {
    const pack::TensorInfo* t = find_tensor(name, dense::kTypeBF16, count, error);
    return t ? place_tensor(gguf, *t, error) : nullptr;
  };
  d.selector_hidden = matrix("dflash.selector.hidden.weight", rank * E);
  d.selector_pred = matrix("dflash.selector.pred", rank * vocab);
  d.selector_succ = matrix("dflash.selector.succ", rank * vocab);
  if (!d.selector_hidden || !d.selector_pred || !d.selector_succ) return false;
  // The scales are optional, but come as a pair: once unary_scale exists, corr_scale must load
  // too. Each has block_size - 1 values, so a block of 16 needs 15.
  if (gguf.find_tensor("dflash.selector.unary_scale") != nullptr) {
    const uint64_t n = static_cast<uint64_t>(d.block_size - 1);
    d.unary_scale = load_vector(gguf, "dflash.selector.unary_scale", n, error);
    d.corr_scale = load_vector(gguf, "dflash.selector.corr_scale", n, error);
    if (!d.unary_scale || !d.corr_scale) return false;
  }
  d.present = 1;
  return true;
}

}  // namespace trevik::models::qwen35
