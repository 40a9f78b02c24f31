/*
 * Compares the dense tensors of each layer with the shapes the geometry implies, and frees a
 * session's buffers. Two tables, one for matrices and one for vectors, list a name suffix, the
 * expected sizes and the kind of layer that needs it; check_layer walks both and stops at the
 * first mismatch, leaving its text in the error. check_layer_tensors runs that over the whole
 * model and then compares the count of attention and other layers with the interval.
 */
#include "models/qwen4exp/serve/layer_checks.h"

#include <cstdio>

namespace trevik::models::qwen4exp {

namespace {

// Says which layers need a row: all of them, only those that are not attention layers, or only
// attention layers.
enum Kind { kEvery, kGdn, kAttention };

// The name is the part after "blk.N."; check_layer adds the prefix before the lookup.
struct MatrixRow {
  const char* name;
  int64_t ne0;
  int64_t ne1;
  Kind kind;
};

struct VectorRow {
  const char* name;
  int64_t elements;
  int32_t form;  // 1: 16-bit values, 2: 32-bit floats
  Kind kind;
};

// A model with routed experts has no plain FFN; one without has no router or shared expert.
bool skipped_by_experts(const std::string& name, const StateGeometry& g) {
  auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
  // Of the table's names this skips ffn_gate.weight, ffn_up.weight and ffn_down.weight. The
  // hc_ffn_ names do not begin with ffn_, so they stay required.
  if (g.experts > 0) return name.rfind("ffn_", 0) == 0 && !has("exps") && !has("inp") && !has("shexp");
  // Without experts this also drops ffn_gate_inp_shexp.weight from the vector table, so both loops
  // of check_layer must call this function.
  return has("inp") || has("shexp");
}

bool kind_matches(Kind kind, bool attention) {
  // For a kGdn row the inner comparison is false, which matches exactly when attention is false
  // too.
  return kind == kEvery || (kind == kAttention) == attention;
}

// Sizes follow from the geometry alone, so a new tensor needs only a row here. ne0 is the input
// width and ne1 the output width: hc_attn_down.weight takes hidden x hc_count values to hc_rank,
// and hc_attn_up.weight goes back.
std::vector<MatrixRow> matrix_rows(const StateGeometry& g) {
  const int64_t h = g.hidden, hc = g.hc_count, rk = g.hc_rank, f = g.expert_ffn;
  return {
      {"hc_attn_down.weight", h * hc, rk, kEvery},
      {"hc_attn_up.weight", rk, h * hc, kEvery},
      {"hc_attn_inject.weight", h * hc, hc, kEvery},
      {"hc_ffn_down.weight", h * hc, rk, kEvery},
      {"hc_ffn_up.weight", rk, h * hc, kEvery},
      {"hc_ffn_inject.weight", h * hc, hc, kEvery},
      {"ffn_gate.weight", h, f, kEvery},
      {"ffn_up.weight", h, f, kEvery},
      {"ffn_down.weight", f, h, kEvery},
      {"ffn_gate_inp.weight", h, g.experts, kEvery},
      {"ffn_gate_shexp.weight", h, f, kEvery},
      {"ffn_up_shexp.weight", h, f, kEvery},
      {"ffn_down_shexp.weight", f, h, kEvery},
      {"attn_qkv.weight", h, g.conv_channels, kGdn},
      {"attn_gate.weight", h, g.value_width, kGdn},
      {"ssm_out.weight", g.value_width, h, kGdn},
      {"ssm_conv1d.weight", g.conv_kernel, g.conv_channels, kGdn},
      {"ssm_alpha.weight", h, g.ssm_heads, kGdn},
      {"ssm_beta.weight", h, g.ssm_heads, kGdn},
      {"attn_q.weight", h, g.head_dim * g.heads * 2, kAttention},
      {"attn_k.weight", h, g.head_dim * g.kv_heads, kAttention},
      {"attn_v.weight", h, g.head_dim * g.kv_heads, kAttention},
      {"attn_output.weight", g.head_dim * g.heads, h, kAttention},
      {"indexer.q_proj.weight", h, g.idx_dim * g.idx_heads, kAttention},
      {"indexer.k_proj.weight", h, g.idx_dim, kAttention},
  };
}

// Vectors have one size but also a required form, since the same element count can be stored as
// 16-bit or 32-bit values.
std::vector<VectorRow> vector_rows(const StateGeometry& g) {
  return {
      {"hc_attn_norm.weight", g.hidden * g.hc_count, 2, kEvery},
      {"hc_ffn_norm.weight", g.hidden * g.hc_count, 2, kEvery},
      {"ffn_gate_inp_shexp.weight", g.hidden, 1, kEvery},
      {"ssm_a", g.ssm_heads, 2, kGdn},
      {"ssm_dt.bias", g.ssm_heads, 2, kGdn},
      {"ssm_norm.weight", g.ssm_state, 2, kGdn},
      {"attn_q_norm.weight", g.head_dim, 2, kAttention},
      {"attn_k_norm.weight", g.head_dim, 2, kAttention},
      {"indexer.q_norm.weight", g.idx_dim, 2, kAttention},
      {"indexer.k_norm.weight", g.idx_dim, 2, kAttention},
  };
}

}  // namespace

std::string block_tensor_name(int64_t layer, const std::string& suffix) {
  return "blk." + std::to_string(layer) + "." + suffix;
}

// Returns false in every case, so a caller can set the error and fail in one return statement.
bool layer_requirement_error(std::string& error, int64_t layer, const std::string& suffix, const char* word,
                             int64_t actual, int64_t required) {
  char text[512];
  std::snprintf(text, sizeof text, "layer %lld: %s %s is %lld, the kernels require %lld",
                static_cast<long long>(layer), block_tensor_name(layer, suffix).c_str(), word,
                static_cast<long long>(actual), static_cast<long long>(required));
  error = text;
  return false;
}

bool check_layer(const pack::DenseTensors& tensors, const StateGeometry& g, int64_t layer, std::string& error) {
  const bool attention = g.attention_layer(layer);
  for (const MatrixRow& row : matrix_rows(g)) {
    // Rows that do not apply are passed over before the lookup, so their absence is not reported
    // as missing.
    if (skipped_by_experts(row.name, g) || !kind_matches(row.kind, attention)) continue;
    const std::string full = block_tensor_name(layer, row.name);
    const pack::DenseTensor* t = tensors.find(full);
    if (!t) {
      error = "layer " + std::to_string(layer) + ": missing " + full;
      return false;
    }
    if (t->ne0 != row.ne0) return layer_requirement_error(error, layer, row.name, "ne0", t->ne0, row.ne0);
    if (t->ne1 != row.ne1) return layer_requirement_error(error, layer, row.name, "ne1", t->ne1, row.ne1);
  }
  for (const VectorRow& row : vector_rows(g)) {
    if (skipped_by_experts(row.name, g) || !kind_matches(row.kind, attention)) continue;
    const std::string full = block_tensor_name(layer, row.name);
    const pack::DenseTensor* t = tensors.find(full);
    if (!t) {
      error = "layer " + std::to_string(layer) + ": missing " + full;
      return false;
    }
    if (t->elements != row.elements)
      return layer_requirement_error(error, layer, row.name, "elements", t->elements, row.elements);
    // The test is on the form; the byte counts only make the message clearer. For 1024 elements,
    // form 1 requires 2048 B and form 2 requires 4096 B.
    if (t->form != row.form) {
      char text[512];
      const uint64_t required = static_cast<uint64_t>(row.elements) * (row.form == 1 ? 2u : 4u);
      std::snprintf(text, sizeof text, "layer %lld: %s is engine form %d (%llu B), the kernels read it as form %d (%llu B)",
                    static_cast<long long>(layer), full.c_str(), t->form, static_cast<unsigned long long>(t->bytes),
                    row.form, static_cast<unsigned long long>(required));
      error = text;
      return false;
    }
  }
  return true;
}

bool check_layer_tensors(const pack::DenseTensors& tensors, const StateGeometry& g, std::string& error) {
  int64_t qsa = 0, gdn = 0;
  for (int64_t layer = 0; layer < g.layers; ++layer) {
    // The first failing layer ends the check, so the split below is compared only when the tensors
    // of all layers fit.
    if (!check_layer(tensors, g, layer, error)) return false;
    (g.attention_layer(layer) ? qsa : gdn) += 1;
  }
  // An interval of 0 splits nothing: counted as no valid split rather than divided by.
  const int64_t want_qsa = g.attn_interval != 0 ? g.layers / g.attn_interval : -1;
  // With 48 layers and an interval of 4 this expects 12 attention layers and 36 others. With an
  // interval of 0 the expected count is -1, which no real count equals, so the check fails. Only
  // the totals are compared, not which layers they are.
  const int64_t want_gdn = g.layers - want_qsa;
  if (qsa != want_qsa || gdn != want_gdn) {
    char text[256];
    std::snprintf(text, sizeof text, "layer split is %lld QSA / %lld GDN, the geometry says %lld / %lld",
                  static_cast<long long>(qsa), static_cast<long long>(gdn), static_cast<long long>(want_qsa),
                  static_cast<long long>(want_gdn));
    error = text;
    return false;
  }
  return true;
}

// Frees device memory, then pinned host memory, then streams and events, skipping null handles.
// Handles are nulled or their lists emptied as it goes, so a second call finds nothing to free.
void NativeSessionBuffers::release() {
  // These pointers are not nulled one by one; the swap below drops the whole list.
  for (void* p : allocations)
    if (p) cudaFree(p);
  for (void*& p : staging)
    if (p) {
      cudaFreeHost(p);
      p = nullptr;
    }
  if (spare) cudaFreeHost(spare);
  spare = nullptr;
  for (StagingRecord& r : records) {
    if (r.pinned) cudaFreeHost(r.pinned);
    // Resets the other fields along with the pointer, so no record describes memory that is gone.
    r = StagingRecord{};
  }
  for (cudaStream_t& s : streams)
    if (s) {
      cudaStreamDestroy(s);
      s = nullptr;
    }
  for (cudaEvent_t& e : events)
    if (e) {
      cudaEventDestroy(e);
      e = nullptr;
    }
  // Swapping with an empty temporary gives the storage back at once, where clear() would keep the
  // capacity.
  std::vector<void*>().swap(allocations);
  std::vector<int32_t>().swap(tokens);
  std::vector<float>().swap(logits);
  std::string().swap(note);
}

}  // namespace trevik::models::qwen4exp
