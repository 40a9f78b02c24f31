// The readers of the pack's tensors: each finds a tensor in the table, checks its type and
// shape against the model's geometry, reserves its place in the current card's weight block
// and queues its copy.
#include <cuda_runtime.h>

#include "models/qwen35/loaded.h"
#include "pack/model_identity.h"
#include "pack/tensor_bytes.h"

namespace trevik::models::qwen35 {

namespace {

// A shape whose product element_count cannot give yields 0, so it can never match a non-zero count
// asked of find_tensor.
uint64_t elements(const pack::TensorInfo& t) {
  uint64_t n = 0;
  if (!pack::element_count(t.shape, n)) return 0;
  return n;
}

}  // namespace

// The result points into the `tensors` table and owns nothing, so it is good only while that entry
// stays. The size test compares the product of the dimensions, not their order: 2 x 8 and 8 x 2
// both pass for 16, and a caller that cares about the layout must check the shape itself.
const pack::TensorInfo* Loaded::find_tensor(const std::string& name, int32_t type, uint64_t count,
                                            std::string& error) {
  auto it = tensors.find(name);
  if (it == tensors.end()) {
    error = "qwen35: the pack has no " + name;
    return nullptr;
  }
  if (static_cast<int32_t>(it->second.type) != type || elements(it->second) != count) {
    error = "qwen35: " + name + " is not the expected type and size";
    return nullptr;
  }
  return &it->second;
}

// Accepts F32 alone. Null means failure, with the reason in `error`, whether the lookup or the
// placing refused.
void* Loaded::load_vector(const pack::GgufFile& gguf, const std::string& name, uint64_t count,
                          std::string& error) {
  const pack::TensorInfo* t = find_tensor(name, dense::kTypeF32, count, error);
  if (!t) return nullptr;
  return place_tensor(gguf, *t, error);
}

// An empty string means the kernels can read the matrix; anything else is the finished error line.
// It looks at type and dimensions only, so it can run before any memory is reserved.
std::string linear_type_error(const std::string& name, int32_t type, int64_t rows, int64_t cols) {
  switch (type) {
    case dense::kTypeQ8_0:
      return {};
    case dense::kTypeNvfp4Planes:
      // Both dimensions must fit: 256 x 4096 passes, while 192 x 4096 is refused because 192 % 128
      // is 64.
      if (rows > 0 && cols > 0 && rows % 128 == 0 && cols % 64 == 0) return {};
      return "qwen35: " + name + ".weight: NVFP4_PLANES of " + std::to_string(rows) + " x " +
             std::to_string(cols) + " (planes need rows in 128s and 64-value groups)";
    case dense::kTypeF8E4M3:
      // Only the row length matters here: 1280 values pass (5 x 256), 1152 do not (128 left over).
      if (cols % 256 == 0) return {};
      return "qwen35: " + name + ".weight: F8_E4M3 rows of " + std::to_string(cols) +
             " values (the kernels read multiples of 256)";
    case dense::kTypeNvfp4Blocks:
      return "qwen35: " + name +
             ".weight is NVFP4 in ggml blocks, from a pack older than NVFP4_PLANES: re-convert the pack "
             "(tools/convert/convert.py --checkpoint, docs/model-file.md)";
    default:
      return "qwen35: " + name + ".weight is " + pack::tensor_type_name(static_cast<uint32_t>(type)) +
             "; the dense kernels read Q8_0, NVFP4_PLANES and F8_E4M3";
  }
}

// The pack chooses the matrix type here, unlike the vectors, whose type is fixed by the caller.
// Success means that the data and the scale its type needs both have their place.
bool Loaded::load_linear(const pack::GgufFile& gguf, const std::string& name, int64_t rows, int64_t cols,
                         dense::Linear& out, std::string& error) {
  const std::string full = name + ".weight";
  auto it = tensors.find(full);
  if (it == tensors.end()) {
    error = "qwen35: the pack has no " + full;
    return false;
  }
  const int32_t type = static_cast<int32_t>(it->second.type);
  // Asked before find_tensor so that an unsupported type gets its specific message. The type
  // passed on below is the tensor's own, so find_tensor can then fail only on the element count.
  std::string refusal = linear_type_error(name, type, rows, cols);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  const pack::TensorInfo* t =
      find_tensor(full, type, static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols), error);
  if (!t) return false;
  // shape[0] is the length of a row. The count alone would let a transposed matrix through: for
  // 128 rows of 256, a shape of {128, 256} also has 32768 elements but is refused here.
  if (t->shape.empty() || t->shape[0] != static_cast<uint64_t>(cols)) {
    error = "qwen35: " + full + " has the wrong shape";
    return false;
  }
  // These fields are filled before the placing can fail, so a caller must go by the return value
  // and not by what `out` holds.
  out.type = type;
  out.rows = rows;
  out.cols = cols;
  out.data = place_tensor(gguf, *t, error);
  if (!out.data) return false;
  // Of the three types that get this far, Q8_0 is done: its blocks carry their own scales. The
  // other two need a separate scale tensor.
  if (type != dense::kTypeF8E4M3 && type != dense::kTypeNvfp4Planes) return true;
  // The F8_E4M3 head may have one scale a row. With 1000 rows, an output.scale of 1000 values goes
  // to row_scale; any other count falls through to the single-value load below, which accepts 1
  // and refuses, say, 7.
  if (type == dense::kTypeF8E4M3 && name == "output") {
    auto s = tensors.find("output.scale");
    if (s != tensors.end() && elements(s->second) == static_cast<uint64_t>(rows) && rows > 1) {
      out.row_scale = load_vector(gguf, "output.scale", static_cast<uint64_t>(rows), error);
      return out.row_scale != nullptr;
    }
  }
  out.scale = load_vector(gguf, name + ".scale", 1, error);
  return out.scale != nullptr;
}

// Stops at the first group that fails and gives nothing back. `y` must arrive with null pointers:
// ssm_alpha_beta and router are written only on success and are tested for null afterwards.
bool Loaded::read_layer(const pack::GgufFile& gguf, const dense::Config& c, int32_t i, dense::Layer& y,
                        std::string& error) {
  const std::string P = "blk." + std::to_string(i) + ".";
  const uint64_t E = static_cast<uint64_t>(c.n_embd);
  // The casts widen before multiplying, so the products are formed in 64 bits. With 16 heads of
  // 128, q_width is 2048: attn_q then has 4096 rows, while attn_output takes 2048 values.
  const int64_t q_width = static_cast<int64_t>(c.n_head) * c.head_dim;
  const int64_t kv_width = static_cast<int64_t>(c.n_head_kv) * c.head_dim;
  const int64_t value_width = static_cast<int64_t>(c.ssm_d_state) * c.ssm_dt_rank;
  const int64_t conv_width = c.conv_channels();
  // `i` must be a valid index of layer_kinds; it is not checked here.
  y.kind = c.layer_kinds[static_cast<size_t>(i)];
  y.attn_norm = load_vector(gguf, P + "attn_norm.weight", E, error);
  y.post_attention_norm = load_vector(gguf, P + "post_attention_norm.weight", E, error);
  if (!y.attn_norm || !y.post_attention_norm) return false;
  // Kind 1 reads the q, k, v and output matrices; every other value takes the ssm branch.
  if (y.kind == 1) {
    if (!load_linear(gguf, P + "attn_q", 2 * q_width, c.n_embd, y.attn_q, error) ||
        !load_linear(gguf, P + "attn_k", kv_width, c.n_embd, y.attn_k, error) ||
        !load_linear(gguf, P + "attn_v", kv_width, c.n_embd, y.attn_v, error) ||
        !load_linear(gguf, P + "attn_output", c.n_embd, q_width, y.attn_output, error))
      return false;
    y.attn_q_norm = load_vector(gguf, P + "attn_q_norm.weight", static_cast<uint64_t>(c.head_dim), error);
    y.attn_k_norm = load_vector(gguf, P + "attn_k_norm.weight", static_cast<uint64_t>(c.head_dim), error);
    if (!y.attn_q_norm || !y.attn_k_norm) return false;
  } else {
    if (!load_linear(gguf, P + "attn_qkv", conv_width, c.n_embd, y.attn_qkv, error) ||
        !load_linear(gguf, P + "attn_gate", value_width, c.n_embd, y.attn_gate, error) ||
        !load_linear(gguf, P + "ssm_out", c.n_embd, value_width, y.ssm_out, error))
      return false;
    const uint64_t gates = static_cast<uint64_t>(c.ssm_dt_rank) * E;
    // Alpha and beta share one block, beta directly behind alpha, because the layer keeps a single
    // pointer for both. For 32 x 2048 BF16 values each takes 131072 bytes, so beta starts at byte
    // 131072 of 262144.
    const pack::TensorInfo* alpha = find_tensor(P + "ssm_alpha.weight", dense::kTypeBF16, gates, error);
    const pack::TensorInfo* beta = find_tensor(P + "ssm_beta.weight", dense::kTypeBF16, gates, error);
    if (alpha && beta) {
      const uint64_t a_bytes = pack::tensor_bytes(alpha->type, alpha->shape);
      const uint64_t b_bytes = pack::tensor_bytes(beta->type, beta->shape);
      void* block = block_alloc(a_bytes + b_bytes, alpha->name, error);
      if (block) {
        queue_copy(gguf, *alpha, block);
        queue_copy(gguf, *beta, static_cast<char*>(block) + a_bytes);
        // This path does not go through place_tensor, so it adds its bytes to the count itself.
        queued_bytes += a_bytes + b_bytes;
        y.ssm_alpha_beta = block;
      }
    }
    // ssm_dt_rank serves as the head count: the bias and ssm_a hold one value a head, and ssm_norm
    // holds the ssm_d_state values of one head.
    const uint64_t heads = static_cast<uint64_t>(c.ssm_dt_rank);
    y.ssm_dt_bias = load_vector(gguf, P + "ssm_dt.bias", heads, error);
    y.ssm_a = load_vector(gguf, P + "ssm_a", heads, error);
    y.ssm_conv1d =
        load_vector(gguf, P + "ssm_conv1d.weight",
                    static_cast<uint64_t>(c.ssm_d_conv) * static_cast<uint64_t>(conv_width), error);
    y.ssm_norm = load_vector(gguf, P + "ssm_norm.weight", static_cast<uint64_t>(c.ssm_d_state), error);
    if (!y.ssm_alpha_beta || !y.ssm_dt_bias || !y.ssm_a || !y.ssm_conv1d || !y.ssm_norm) return false;
  }
  // With experts, the feed-forward tensors have other names and a router, so the rest of the layer
  // is read there.
  if (c.n_expert > 0) return read_moe_ffn(gguf, c, P, i, y, error);
  return load_linear(gguf, P + "ffn_gate", c.n_ff, c.n_embd, y.ffn_gate, error) &&
         load_linear(gguf, P + "ffn_up", c.n_ff, c.n_embd, y.ffn_up, error) &&
         load_linear(gguf, P + "ffn_down", c.n_embd, c.n_ff, y.ffn_down, error);
}

// The shared expert lands in the same ffn fields a dense layer uses. The routed experts are not
// read here; the layer only gets the address where its own begin.
bool Loaded::read_moe_ffn(const pack::GgufFile& gguf, const dense::Config& c, const std::string& P, int32_t i,
                          dense::Layer& y, std::string& error) {
  if (!load_linear(gguf, P + "ffn_gate_shexp", c.n_ff, c.n_embd, y.ffn_gate, error) ||
      !load_linear(gguf, P + "ffn_up_shexp", c.n_ff, c.n_embd, y.ffn_up, error) ||
      !load_linear(gguf, P + "ffn_down_shexp", c.n_embd, c.n_ff, y.ffn_down, error))
    return false;
  const uint64_t E = static_cast<uint64_t>(c.n_embd);
  const pack::TensorInfo* r =
      find_tensor(P + "ffn_gate_inp.weight", dense::kTypeBF16, static_cast<uint64_t>(c.n_expert) * E, error);
  const pack::TensorInfo* g = find_tensor(P + "ffn_gate_inp_shexp.weight", dense::kTypeBF16, E, error);
  // The shared expert's gate is stored as one more row behind the router's n_expert rows, again
  // under one pointer. With 256 experts and a width of 2048, the gate starts at byte 1048576.
  if (r && g) {
    const uint64_t r_bytes = pack::tensor_bytes(r->type, r->shape);
    const uint64_t g_bytes = pack::tensor_bytes(g->type, g->shape);
    void* block = block_alloc(r_bytes + g_bytes, r->name, error);
    if (block) {
      queue_copy(gguf, *r, block);
      queue_copy(gguf, *g, static_cast<char*>(block) + r_bytes);
      queued_bytes += r_bytes + g_bytes;
      y.router = block;
    }
  }
  // Every layer has the same stride, counted from layer 0: at 1000 bytes a layer, layer 3 starts
  // at 3000. Without a block experts_base is left as it was, which does not fail the layer.
  if (experts_block)
    y.experts_base = static_cast<char*>(experts_block) + static_cast<uint64_t>(i) * expert_layer_bytes;
  return y.router != nullptr;
}

}  // namespace trevik::models::qwen35
