// The layer forward of a window on one card: its row buffers, the two halves of a layer and the
// output head.
#include "models/deepseek41/layer_forward.h"

#include <algorithm>
#include <exception>

#include "kernels/dense/mhc.h"
#include "kernels/dense/row_norm.h"
#include "kernels/mmvq/native_mmvq.h"
#include "core/expert_tier.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/moe/moe.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

const float* floats(const DeviceTensor* t) { return static_cast<const float*>(t->ptr); }

bool missing(const char* name, int32_t layer, std::string& error) {
  error = layer < 0 ? std::string("deepseek41: the model has no ") + name
                    : "deepseek41: layer " + std::to_string(layer) + " has no " + name;
  return false;
}

bool checked(const char* call, std::string& error) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return true;
  error = std::string(call) + ": " + cudaGetErrorString(e);
  return false;
}

kernels::HcGeometry hc_geometry(const DsModel& m) {
  kernels::HcGeometry g;
  g.n = kHidden;
  g.eps = 1e-20f;
  g.sinkhorn_eps = m.pack.hc_eps;
  g.iterations = static_cast<int32_t>(m.pack.sinkhorn_iters);
  return g;
}

// The coefficients of one hyper-connection half ("attn" or "ffn") of a layer.
bool mixes(const DsModel& m, WindowRows& w, int32_t layer, const char* half, const float* streams, int32_t T,
           float* coef, cudaStream_t stream, std::string& error) {
  const std::string p = std::string("hc_") + half;
  const DeviceTensor* fn = layer_tensor(m, layer, (p + "_fn.weight").c_str());
  const DeviceTensor* scale = layer_tensor(m, layer, (p + "_scale.weight").c_str());
  const DeviceTensor* base = layer_tensor(m, layer, (p + "_base.weight").c_str());
  if (!fn || !scale || !base) return missing((p + " tensors").c_str(), layer, error);
  const kernels::HcGeometry g = hc_geometry(m);
  kernels::hc_mixes(streams, floats(fn), floats(scale), floats(base), T, &g, w.mix_scratch, coef, stream);
  return true;
}

}  // namespace

WindowRows::~WindowRows() {
  core::DeviceScope scope(device);
  for (void* p : owned) cudaFree(p);
}

std::unique_ptr<WindowRows> WindowRows::create(const DsModel& m, int32_t device, int32_t rows, std::string& error,
                                               int32_t limit, bool head) {
  auto w = std::make_unique<WindowRows>();
  w->device = device;
  w->rows = std::clamp(rows, 1, std::max(limit, 1));
  w->vocab = std::max(m.pack.vocab, 1);
  w->experts = std::max(m.pack.experts, 1);
  w->used = std::max(m.pack.experts_used, 1);
  core::DeviceScope scope(device);
  const size_t R = static_cast<size_t>(w->rows), n = kHidden;
  bool ok = true;
  const auto get = [&](auto*& ptr, size_t bytes) {
    void* p = nullptr;
    if (!ok || cudaMalloc(&p, bytes) != cudaSuccess || cudaMemset(p, 0, bytes) != cudaSuccess) {
      cudaGetLastError();
      if (p) cudaFree(p);
      ok = false;
      return;
    }
    w->owned.push_back(p);
    ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(p);
  };
  get(w->x, R * kHcMult * n * 4);
  get(w->hc_mid, R * kHcMult * n * 4);
  get(w->in, R * n * 4);
  get(w->in_norm, R * n * 4);
  get(w->attn_out, R * n * 4);
  get(w->moe_out, R * n * 4);
  get(w->shexp_out, R * n * 4);
  get(w->ffn_out, R * n * 4);
  get(w->attn_coef, R * kHcCoefs * 4);
  get(w->ffn_coef[0], R * kHcCoefs * 4);
  get(w->ffn_coef[1], R * kHcCoefs * 4);
  get(w->mix_scratch, R * 8 * 25 * 4);
  get(w->router_logits, R * static_cast<size_t>(w->experts) * 4);
  get(w->route_w, R * static_cast<size_t>(w->used) * 4);
  get(w->route_ids, R * static_cast<size_t>(w->used) * 4);
  if (head) {
    get(w->logits, R * static_cast<size_t>(w->vocab) * 4);
    get(w->am, R * 4);
    get(w->am_ws, static_cast<size_t>(argmax_ws_bytes()));
    get(w->q8, kernels::native_q8_1_bytes(kHidden, w->rows));
  }
  if (!ok) {
    error = "out of device memory for the window rows";
    return nullptr;
  }
  return w;
}

namespace {

bool window_ok(const WindowRows& w, int32_t T, std::string& error) {
  if (T >= 1 && T <= w.rows) return true;
  error = "deepseek41: a layer window of " + std::to_string(T) + " rows";
  return false;
}

}  // namespace

namespace {

// The attention input of T rows (`in`) and its norm (`in_norm`).
bool attention_input_rows(DsModel& m, WindowRows& w, int32_t a, int32_t T, cudaStream_t stream, std::string& error) {
  const DeviceTensor* attn_norm = layer_tensor(m, a, "attn_norm.weight");
  if (!attn_norm) return missing("attn_norm.weight", a, error);
  try {
    if (a == 0) {
      // The four streams hold the same embedding.
      for (int32_t r = 0; r < T; ++r)
        copy_rows(w.x + static_cast<int64_t>(r) * kHcMult * kHidden, w.in + static_cast<int64_t>(r) * kHidden,
                  kHidden, stream);
      row_norm(w.in, attn_norm->ptr, T, kHidden, m.pack.rms_eps, w.in_norm, stream);
    } else {
      kernels::hc_pre_rms_norm(w.x, w.ffn_coef[(a - 1) & 1], kHcCoefs, floats(attn_norm), T, kHidden,
                               m.pack.rms_eps, w.in, w.in_norm, stream);
    }
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return true;
}

// The attention half around `attend` (which fills `attn_out` from `in_norm`).
template <class Attend>
bool attention_half_rows(DsModel& m, WindowRows& w, int32_t a, int32_t T, cudaStream_t stream, std::string& error,
                         Attend attend) {
  if (!attention_input_rows(m, w, a, T, stream, error)) return false;
  try {
    if (!mixes(m, w, a, "attn", w.x, T, w.attn_coef, stream, error)) return false;
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  if (!checked("the attention input", error)) return false;
  if (!attend()) return false;
  kernels::hc_post(w.attn_out, w.x, w.attn_coef, kHcCoefs, T, kHidden, w.hc_mid, stream);
  return checked("hc_post(attn_out_, x_)", error);
}

}  // namespace

bool attention_half(DsModel& m, KernelOps& ops, WindowRows& w, int32_t a, int64_t pos, int32_t T,
                    cudaStream_t stream, std::string& error) {
  if (!window_ok(w, T, error)) return false;
  return attention_half_rows(m, w, a, T, stream, error, [&] {
    return T == 1 ? ops.attend_token(a, pos, w.in_norm, w.attn_out, stream, error)
                  : ops.attend_window(a, T, w.in_norm, w.attn_out, stream, error);
  });
}

bool attention_half_chunk(DsModel& m, KernelOps& ops, WindowRows& w, int32_t a, int64_t pos, int32_t T,
                          cudaStream_t stream, std::string& error) {
  if (!window_ok(w, T, error)) return false;
  return attention_half_rows(m, w, a, T, stream, error,
                             [&] { return ops.attend_chunk(a, pos, T, w.in_norm, w.attn_out, stream, error); });
}

bool compress_half_chunk(DsModel& m, KernelOps& ops, WindowRows& w, int32_t a, int64_t pos, int32_t T,
                         cudaStream_t stream, std::string& error) {
  if (!window_ok(w, T, error)) return false;
  if (!attention_input_rows(m, w, a, T, stream, error)) return false;
  if (!checked("the attention input", error)) return false;
  return ops.compress_chunk(a, pos, T, w.in_norm, stream, error);
}

bool attention_half_batch(DsModel& m, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                          const int32_t* rows, const int32_t* positions, WindowRows& w, int32_t a, int32_t T,
                          cudaStream_t stream, std::string& error) {
  if (!window_ok(w, T, error)) return false;
  return attention_half_rows(m, w, a, T, stream, error, [&] {
    return ops[0]->attend_batch(a, sessions, ops, first_row, rows, T, positions, w.in_norm, w.attn_out, stream,
                                error);
  });
}

bool ffn_read(DsModel& m, KernelOps& ops, WindowRows& w, int32_t a, int32_t T, cudaStream_t stream,
              std::string& error, bool input_rows, bool lossy) {
  if (!window_ok(w, T, error)) return false;
  const core::ExpertTier* tier = lossy ? ops.lossy_tier() : nullptr;
  const DeviceTensor* ffn_norm = layer_tensor(m, a, "ffn_norm.weight");
  const DeviceTensor* router = layer_tensor(m, a, "ffn_gate_inp.weight");
  const DeviceTensor* vl_bias = input_rows ? layer_tensor(m, a, "exp_probs_b_vl.bias") : nullptr;
  const DeviceTensor* bias = vl_bias ? vl_bias : layer_tensor(m, a, "exp_probs_b.bias");
  if (!ffn_norm) return missing("ffn_norm.weight", a, error);
  if (!router || router->type != 0) return missing("F32 router", a, error);
  try {
    if (!mixes(m, w, a, "ffn", w.hc_mid, T, w.ffn_coef[a & 1], stream, error)) return false;
    kernels::hc_pre_rms_norm(w.hc_mid, w.attn_coef, kHcCoefs, floats(ffn_norm), T, kHidden, m.pack.rms_eps, w.in,
                             w.in_norm, stream);
    kernels::RouterGeom g;
    g.n_expert = w.experts;
    g.hidden = kHidden;
    g.top_k = w.used;
    g.scale = m.pack.expert_weights_scale;
    g.score_mode = 0;  // sqrt(softplus)
    if (tier != nullptr) {
      g.prior = tier->route_prior;
      g.tabs.tables[0] = ops.route_flags(a);
      g.tabs.n_tables = 1;
    }
    kernels::router_route(w.in_norm, floats(router), bias ? floats(bias) : nullptr, T, &g, w.router_logits,
                          w.route_ids, w.route_w, stream);
    // The tail skip takes at most 128 picks a call: whole rows of picks at a time.
    const int32_t k = w.used;
    if (tier != nullptr && tier->route_tail_skip > 0 && tier->route_tail_skip < k) {
      const int32_t per = std::max(1, 128 / k);
      for (int32_t r = 0; r < T; r += per) {
        const int32_t rows = std::min(per, T - r);
        kernels::route_tail_skip(w.route_ids + static_cast<int64_t>(r) * k, w.route_w + static_cast<int64_t>(r) * k,
                                 g.tabs, rows * k, k, tier->route_tail_skip, w.experts,
                                 reinterpret_cast<kernels::RouteStats*>(tier->route_counters), stream);
      }
    }
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  if (!checked("the FFN input and routing", error)) return false;
  if (T == 1) return ops.shared_experts_token(a, w.in_norm, w.shexp_out, stream, error);
  for (int32_t r = 0; r < T; r += kWindowRowLimit) {
    const int64_t off = static_cast<int64_t>(r) * kHidden;
    if (!ops.shared_experts_rows(a, std::min(kWindowRowLimit, T - r), w.in_norm + off, w.shexp_out + off, stream,
                                 error))
      return false;
  }
  return true;
}

bool layer_head(DsModel& m, KernelOps& ops, WindowRows& w, int32_t a, int64_t pos, int32_t T, cudaStream_t stream,
                std::string& error) {
  return attention_half(m, ops, w, a, pos, T, stream, error) &&
         ffn_read(m, ops, w, a, T, stream, error, false, ops.lossy_routing());
}

bool layer_tail(DsModel&, WindowRows& w, int32_t a, int32_t T, cudaStream_t stream, std::string& error) {
  if (T < 1 || T > w.rows) {
    error = "deepseek41: a layer window of " + std::to_string(T) + " rows";
    return false;
  }
  kernels::hc_post(w.ffn_out, w.hc_mid, w.ffn_coef[a & 1], kHcCoefs, T, kHidden, w.x, stream);
  return checked("hc_post(ffn_out_, hc_mid_)", error);
}

bool head_rows(DsModel& m, WindowRows& w, int32_t T, cudaStream_t stream, std::string& error) {
  if (T < 1 || T > w.rows || w.logits == nullptr) {
    error = "deepseek41: a head of " + std::to_string(T) + " rows";
    return false;
  }
  const DeviceTensor* norm = tensor(m, "output_norm.weight");
  const DeviceTensor* out = tensor(m, "output.weight");
  if (!norm) return missing("output_norm.weight", -1, error);
  if (!out) return missing("output.weight", -1, error);
  const int32_t last = std::max(m.pack.layers, 1) - 1;
  try {
    kernels::hc_pre(w.x, w.ffn_coef[last & 1], kHcCoefs, T, kHidden, w.in, stream);
    row_norm(w.in, norm->ptr, T, kHidden, m.pack.rms_eps, w.in_norm, stream);
    auto* q = static_cast<kernels::Q81Block*>(w.q8);
    kernels::native_quantize_q8_1(w.in_norm, q, kHidden, T, stream);
    kernels::native_mmvq(static_cast<int32_t>(out->type), out->ptr, q, w.logits, kHidden, w.vocab, T, stream);
    argmax_rows(w.logits, T, w.vocab, w.am, w.am_ws, stream);
  } catch (const std::exception& e) {
    error = std::string("deepseek41: ") + e.what();
    return false;
  }
  return checked("the output head", error);
}

}  // namespace trevik::models::deepseek41
