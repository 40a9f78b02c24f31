#include "models/qwen4exp/verify/window_builder.h"

#include <cuda_bf16.h>

#include <exception>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/verify_steps.h"
#include "kernels/gdn/window_helpers.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/state/window_dispatch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

namespace {

template <class T>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Saves the thread's launch state, sets it for a section and puts the saved one back on every
// way out.
class LaunchSection {
 public:
  LaunchSection(bool allowed, int32_t plain) : saved_(kernels::pdl_save()) { set(allowed, plain); }
  ~LaunchSection() { kernels::pdl_restore(saved_); }
  static void set(bool allowed, int32_t plain) {
    kernels::PdlSaved s;
    s.allowed = allowed;
    s.plain_left = plain;
    kernels::pdl_restore(s);
  }
  LaunchSection(const LaunchSection&) = delete;
  LaunchSection& operator=(const LaunchSection&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace

WindowBuilder::WindowBuilder(VerifyEngine& e, int32_t tokens, cudaStream_t on, std::string& error_text)
    : engine(&e), rows(tokens), stream(on), error(&error_text), geometry(e.geometry), dense(e.dense), state(e.state) {
  const StateGeometry& g = geometry;
  hidden = g.hidden;
  hc_count = g.hc_count;
  k = state != nullptr ? state->routed_k : 0;
  conv_width = g.conv_channels;
  gate_width = g.value_width;
  gdn_heads = g.ssm_heads;
  gdn_groups = g.ssm_groups;
  heads = g.heads;
  key_length = g.head_dim;
  kv_heads = g.kv_heads;
  indexer_heads = g.idx_heads;
  indexer_key = g.idx_dim;
  experts = g.experts;
  capacity = e.capacity;
  gdn_state_floats = g.ssm_state * g.ssm_state * g.ssm_heads + (g.conv_kernel - 1) * g.conv_channels;
  pdl = e.pdl_live && !e.layer_clock;
  gate_silu = e.gate_silu;
  int64_t gdn = 0, qsa = 0;
  for (int64_t l = 0; l < g.layers; ++l) {
    const bool attention = g.attention_layer(l);
    gdn_index.push_back(attention ? -1 : gdn++);
    qsa_index.push_back(attention ? qsa++ : -1);
    if (!attention && first_gdn < 0 && l >= e.first_layer && l < e.end_layer) first_gdn = gdn_index.back();
  }
}

const pack::DenseTensor* WindowBuilder::weight(int64_t layer, const char* suffix) {
  const std::string name = block_tensor_name(layer, suffix);
  const pack::DenseTensor* t = dense != nullptr ? dense->find(name) : nullptr;
  if (t == nullptr) fail(name + " is missing");
  return t;
}

bool WindowBuilder::require_native(int64_t layer, const char* suffix, const pack::DenseTensor*& out) {
  out = weight(layer, suffix);
  if (out == nullptr) return false;
  if (out->alt_form == -1 || out->alt_address == 0)
    return fail("verify: " + block_tensor_name(layer, suffix) + " is not served natively");
  return true;
}

void WindowBuilder::stamp(int64_t layer, int j) {
  if (!engine->layer_clock || engine->layer_stamps == nullptr) return;
  kernels::gpu_stamp(engine->layer_stamps, static_cast<int>(layer * 33 + j), stream);
}

void WindowBuilder::gate_on_side(const pack::DenseTensor& gate) {
  VerifyEngine& e = *engine;
  cudaEventRecord(e.fork_event, stream);
  cudaStreamWaitEvent(e.mix_stream, e.fork_event, 0);
  {
    LaunchSection section(pdl, 1);
    window_projection(kProjAttnGate, gate.alt_form, at<const void>(gate.alt_address), e.pieces.act_q8,
                      static_cast<float*>(e.pieces.gdn_out), static_cast<int32_t>(hidden),
                      static_cast<int32_t>(gate_width), rows, e.mix_stream);
  }
  cudaEventRecord(e.join_event, e.mix_stream);
}

bool WindowBuilder::gdn_layer(int64_t layer, bool q8_ready, bool peer_split) {
  const pack::DenseTensor *qkv = nullptr, *gate = nullptr, *out = nullptr;
  if (!require_native(layer, "attn_qkv.weight", qkv) || !require_native(layer, "attn_gate.weight", gate) ||
      !require_native(layer, "ssm_out.weight", out))
    return false;
  const pack::DenseTensor* alpha = weight(layer, "ssm_alpha.weight");
  const pack::DenseTensor* beta = alpha != nullptr ? weight(layer, "ssm_beta.weight") : nullptr;
  const pack::DenseTensor* conv = beta != nullptr ? weight(layer, "ssm_conv1d.weight") : nullptr;
  const pack::DenseTensor* norm = conv != nullptr ? weight(layer, "ssm_norm.weight") : nullptr;
  const pack::DenseTensor* dt = norm != nullptr ? weight(layer, "ssm_dt.bias") : nullptr;
  const pack::DenseTensor* a = dt != nullptr ? weight(layer, "ssm_a") : nullptr;
  if (a == nullptr) return false;
  if (peer_split) return fail("verify layer " + std::to_string(layer) + ": the GDN peer split is not set up");
  const int64_t ordinal = layer >= 0 && layer < static_cast<int64_t>(gdn_index.size()) ? gdn_index[layer] : -1;
  if (ordinal < 0) return fail("verify layer " + std::to_string(layer) + ": not a GDN layer");
  if (state == nullptr || state->gdn_states == nullptr || ordinal < state->gdn_first ||
      ordinal >= state->gdn_first + state->gdn_count)
    return fail("verify layer " + std::to_string(layer) + ": the session holds no GDN state of the layer");

  VerifyEngine& e = *engine;
  // The fused and per-step recurrences of a single sequence both take 1 to 8 rows.
  if (e.batch_recording)
    return fail("verify layer " + std::to_string(layer) + ": batch windows have no GDN mixer yet");
  if (rows < 1 || rows > 8)
    return fail("verify layer " + std::to_string(layer) + ": the GDN steps take at most 8 rows");
  VerifyEngine::Pieces& p = e.pieces;
  const int32_t T = rows, E = static_cast<int32_t>(hidden), C = static_cast<int32_t>(conv_width),
                V = static_cast<int32_t>(gate_width);
  float* conv_in = static_cast<float*>(p.conv_in) + ordinal * capacity * conv_width;
  float* conv_in_b = static_cast<float*>(p.conv_in_b) + ordinal * capacity * conv_width;
  float* g_rows = static_cast<float*>(p.gdn_dt) + ordinal * capacity * gdn_heads;
  float* beta_rows = static_cast<float*>(p.gdn_dt_b) + ordinal * capacity * gdn_heads;
  float* layer_state = static_cast<float*>(state->gdn_states) + (ordinal - state->gdn_first) * gdn_state_floats;
  auto* act = static_cast<kernels::Q81Block*>(p.act_q8);
  const auto* mix = static_cast<const float*>(p.mix_rows);
  auto* gate_rows = static_cast<float*>(p.gdn_out);
  auto* gated = static_cast<float*>(p.gdn_out_b);

  kernels::DecRecArgs r;
  r.state = layer_state;
  r.qkv = conv_in;
  r.conv_w = at<const float>(conv->address);
  r.x = mix;
  r.w_alpha = at<const __nv_bfloat16>(alpha->address);
  r.w_beta = at<const __nv_bfloat16>(beta->address);
  r.dt_bias = at<const float>(dt->address);
  r.ssm_a = at<const float>(a->address);
  r.z = gate_rows;
  r.norm_w = at<const float>(norm->address);
  r.conv_out = conv_in_b;
  r.g_out = g_rows;
  r.beta_out = beta_rows;
  r.out_q8 = act;
  r.qkv_cols = C;
  r.width = E;
  r.k_heads = static_cast<int32_t>(gdn_groups);
  r.v_heads = static_cast<int32_t>(gdn_heads);
  r.eps = 1e-6f;
  r.gate_silu = gate_silu ? 1 : 0;
  r.pdl_trigger = pdl;

  LaunchSection section(pdl, 0);
  if (!q8_ready) quantize_rows_q8_1(mix, act, E, T, stream);
  const bool fused = kernels::dec_gdn_width_ok(E) && T <= 8;
  const bool side_gate = fused && e.mix_stream != nullptr && e.fork_event != nullptr && e.join_event != nullptr;
  if (fused) {
    if (side_gate) gate_on_side(*gate);
    window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T, stream);
    stamp(layer, 2);
    if (side_gate) {
      r.pre_norm = gated;
      kernels::dec_gdn_rec_split(r, T, stream);
      stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
      cudaStreamWaitEvent(stream, e.join_event, 0);
      LaunchSection::set(pdl, 1);
      kernels::dec_gdn_rec_norm(r, T, stream);
      LaunchSection::set(pdl, 0);
    } else {
      window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E, V, T,
                        stream);
      stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
      r.out_f32 = gated;
      kernels::dec_gdn_rec(r, T, stream);
    }
    stamp(layer, 6);
  } else {
    // One launch per step: more than 8 rows, or a width the fused kernels do not take.
    window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T, stream);
    stamp(layer, 2);
    const float* history = layer_state + geometry.ssm_state * geometry.ssm_state * gdn_heads;
    kernels::gdn_conv_l2_multi(history, conv_in, r.conv_w, conv_in_b, C, static_cast<int>(2 * gdn_groups), 1e-6f, T,
                               stream, 0);
    stamp(layer, 3);
    kernels::gdn_ab_multi(mix, r.w_alpha, r.w_beta, r.dt_bias, r.ssm_a, g_rows, beta_rows, E,
                          static_cast<int>(gdn_heads), T, stream);
    stamp(layer, 4);
    window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E, V, T,
                      stream);
    stamp(layer, 5);
    kernels::gdn_step_norm_multi(layer_state, conv_in_b, C, g_rows, beta_rows, gate_rows, r.norm_w, 1e-6f, gated,
                                 static_cast<int>(gdn_groups), static_cast<int>(gdn_heads), T, stream, gate_silu);
    stamp(layer, 6);
    quantize_rows_q8_1(gated, act, V, T, stream);
  }
  window_projection(kProjSsmOut, out->alt_form, at<const void>(out->alt_address), act,
                    static_cast<float*>(p.ffn_rows), V, E, T, stream);
  return true;
}

}  // namespace trevik::models::qwen4exp
