#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/dense/dense_ops.h"
#include "kernels/dense/mhc.h"
#include "kernels/dense/row_norm.h"
#include "kernels/moe/moe.h"
#include "models/deepseek41/dspark_capture.h"
#include "models/deepseek41/dspark_intake.h"
#include "models/deepseek41/dspark_stages.h"
#include "models/deepseek41/dspark_windows.h"
#include "models/deepseek41/kernels/attn_mqa.h"
#include "models/deepseek41/kernels/attn_out.h"
#include "models/deepseek41/kernels/dspark_kernels.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/kernels/q_path.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr int kRows = kDsparkBlockRows;
constexpr int kW = static_cast<int>(kDsparkWidth);
constexpr int kF = static_cast<int>(kDsparkFfn);
constexpr int kKv = static_cast<int>(kDsparkKvLatent);
constexpr int kK = static_cast<int>(kDsparkUsedExperts);
constexpr int kCoefs = static_cast<int>(kDsparkHcMixes);
constexpr int kStreams = 4;

uint64_t up256(uint64_t v) { return (v + 255) / 256 * 256; }

// The scratch's parts in carving order, each 256-byte aligned.
template <class F>
void for_parts(F&& f) {
  const uint64_t R = kRows;
  f(R * kStreams * kW * 4);  // streams A
  f(R * kStreams * kW * 4);  // streams B
  f(R * kW * 4);             // rows
  f(R * kW * 4);             // in
  f(R * kW * 4);             // in_norm
  f(R * kCoefs * 4);         // attn_coef
  f(R * kCoefs * 4);         // ffn_coef 0
  f(R * kCoefs * 4);         // ffn_coef 1
  f(1000 * 4);               // mix scratch
  f(kernels::native_q8_1_bytes(kW, kRows));
  f(R * kKv * 4);  // kv
  f(R * kKv * 4);  // block kv
  f(static_cast<uint64_t>(q_latent_q8_bytes(kRows)));
  f(R * kDsparkQLatent * 4);
  f(R * kQHeadsWidth * 4);  // q
  f(R * kQHeadsWidth * 4);  // attn
  f(static_cast<uint64_t>(mqa_scratch_floats(kRows, kRows)) * 4);
  f(static_cast<uint64_t>(attn_out_q8_bytes(kRows)));
  f(static_cast<uint64_t>(attn_out_tmp_floats(kRows)) * 4);
  f(R * kW * 4);                 // attn_out
  f(R * kDsparkExperts * 4);     // router logits
  f(R * kK * 4);                 // ids
  f(R * kK * 4);                 // weights
  f(kernels::native_q8_1_bytes(kF, kRows * kK));
  f(R * kK * kF * 4);  // gate_up
  f(R * kK * kW * 4);  // down
  f(R * kF * 4);       // sh_gate
  f(R * kF * 4);       // sh_up
  f(R * kF * 4);       // sh_act
  f(R * kW * 4);       // shared
  f(R * kW * 4);       // moe_out
  f(R * kW * 4);       // hidden
  f(R * kW * 4);       // normed
}

}  // namespace

uint64_t dspark_stage_buffer_bytes() {
  uint64_t total = 0;
  for_parts([&](uint64_t b) { total += up256(b); });
  return total;
}

void dspark_carve_stage_buffers(void* area, DsparkStageBuffers& b) {
  std::vector<uint8_t*> at;
  auto* p = static_cast<uint8_t*>(area);
  for_parts([&](uint64_t bytes) {
    at.push_back(p);
    p += up256(bytes);
  });
  size_t i = 0;
  const auto f = [&] { return reinterpret_cast<float*>(at[i++]); };
  const auto q = [&] { return reinterpret_cast<kernels::Q81Block*>(at[i++]); };
  b.streams[0] = f();
  b.streams[1] = f();
  b.rows = f();
  b.in = f();
  b.in_norm = f();
  b.attn_coef = f();
  b.ffn_coef[0] = f();
  b.ffn_coef[1] = f();
  b.mix_scratch = f();
  b.q8 = q();
  b.kv = f();
  b.block_kv = f();
  b.lat_q8 = q();
  b.lat = f();
  b.q = f();
  b.attn = f();
  b.mqa_scratch = f();
  b.out_q8 = q();
  b.out_tmp = f();
  b.attn_out = f();
  b.router_logits = f();
  b.route_ids = reinterpret_cast<int*>(at[i++]);
  b.route_w = f();
  b.ffn_q8 = q();
  b.gate_up = f();
  b.down = f();
  b.sh_gate = f();
  b.sh_up = f();
  b.sh_act = f();
  b.shared = f();
  b.moe_out = f();
  b.hidden = f();
  b.normed = f();
}

void dspark_run_stages(const DsparkWeights& w, const DsparkStageBuffers& b, cudaStream_t stream) {
  dspark_block_inputs(b.meta_host, kDsparkMetaHostWords, b.anchor_row, b.mask_rows, kW, kRows, b.meta,
                      b.streams[0], b.rows, stream);
  kernels::HcGeometry g;
  g.n = kW;
  g.eps = kDsparkNormEps;
  g.sinkhorn_eps = kDsparkSinkhornEps;
  g.iterations = kDsparkSinkhornIterations;
  float* A = b.streams[0];
  float* B = b.streams[1];
  const int* positions = b.meta;
  for (int s = 0; s < kDsparkStages; ++s) {
    const DsparkStage& st = w.stages[static_cast<size_t>(s)];
    float* ffn_coef = b.ffn_coef[s & 1];
    // Attention.
    kernels::hc_mixes(A, st.hc_attn_fn, st.hc_attn_scale, st.hc_attn_base, kRows, &g, b.mix_scratch, b.attn_coef,
                      stream);
    if (s == 0)
      kernels::row_rms_norm(b.rows, st.attn_norm, kRows, kW, kDsparkNormEps, b.in_norm, stream);
    else
      kernels::hc_pre_rms_norm(A, b.ffn_coef[(s - 1) & 1], kCoefs, st.attn_norm, kRows, kW, kDsparkNormEps, b.in,
                               b.in_norm, stream);
    kernels::native_quantize_q8_1(b.in_norm, b.q8, kW, kRows, stream);
    kernels::native_mmvq(st.attn_kv.type, st.attn_kv.data, b.q8, b.kv, kW, kKv, kRows, stream);
    dspark_kv_rope(b.kv, st.attn_kv_a_norm, positions, kRows, kDsparkNormEps, b.inv_freq, b.block_kv, nullptr, 0,
                   stream);
    QueryPath qp;
    qp.q_a = st.attn_q_a.data;
    qp.q_a_type = static_cast<uint32_t>(st.attn_q_a.type);
    qp.q_a_norm = st.attn_q_a_norm;
    qp.q_b = st.attn_q_b.data;
    qp.q_b_type = static_cast<uint32_t>(st.attn_q_b.type);
    qp.eps = kDsparkNormEps;
    q_latent_heads(b.q8, qp, kRows, positions, b.rope, b.lat_q8, b.lat, b.q, stream);
    MqaArgs a;
    a.n_tokens = kRows;
    a.q = b.q;
    a.win_rows = st.window_store;
    a.win_type = kRowF16;
    a.win_capacity = kDsparkRing;
    a.win_start = b.meta + 5;
    a.win_len = b.meta + 10;
    a.cmp_rows = b.block_kv;
    a.cmp_type = kRowF32;
    a.sel = b.meta + 20;
    a.n_sel = kRows;
    a.cmp_valid = b.meta + 15;
    a.sinks = st.attn_sinks;
    a.scale = 0.044194173f;
    a.pos = positions;
    a.rope = b.rope;
    a.out = b.attn;
    a.sparse_mqa(b.mqa_scratch, stream);
    AttnOutWeights ow;
    ow.wo_a = st.attn_output_a.data;
    ow.wo_a_type = static_cast<uint32_t>(st.attn_output_a.type);
    ow.wo_b = st.attn_output_b.data;
    ow.wo_b_type = static_cast<uint32_t>(st.attn_output_b.type);
    attn_out(b.attn, ow, kRows, b.out_q8, b.out_tmp, b.attn_out, stream);
    kernels::hc_post(b.attn_out, A, b.attn_coef, kCoefs, kRows, kW, B, stream);
    dspark_capture_step(b, s, false, stream);

    // Feed-forward.
    kernels::hc_mixes(B, st.hc_ffn_fn, st.hc_ffn_scale, st.hc_ffn_base, kRows, &g, b.mix_scratch, ffn_coef, stream);
    kernels::hc_pre_rms_norm(B, b.attn_coef, kCoefs, st.ffn_norm, kRows, kW, kDsparkNormEps, b.in, b.in_norm,
                             stream);
    kernels::RouterGeom rg;
    rg.n_expert = st.selected;
    rg.hidden = kW;
    rg.top_k = kK;
    rg.scale = kDsparkRouteScale;
    kernels::router_route(b.in_norm, st.ffn_gate_inp, st.exp_probs_b, kRows, &rg, b.router_logits,
                          b.route_ids, b.route_w, stream);
    // The last stage's rows past the block's drafts feed no draft.
    const int* active = s == kDsparkStages - 1 ? b.meta + kDsparkMetaDrafts : nullptr;
    kernels::native_quantize_q8_1(b.in_norm, b.q8, kW, kRows, stream);
    dspark_moe_gate_up(static_cast<const uint8_t*>(st.ffn_gate_exps.data),
                       static_cast<const uint8_t*>(st.ffn_up_exps.data), kW, kF, b.q8, b.route_ids, kRows, kK,
                       kDsparkSwigluLimit, active, b.gate_up, stream);
    kernels::native_quantize_q8_1(b.gate_up, b.ffn_q8, kF, kRows * kK, stream);
    dspark_moe_down(static_cast<const uint8_t*>(st.ffn_down_exps.data), kF, kW, b.ffn_q8, b.route_ids, kRows, kK,
                    active, b.down, stream);
    kernels::native_mmvq(st.ffn_gate_shexp.type, st.ffn_gate_shexp.data, b.q8, b.sh_gate, kW, kF, kRows, stream);
    kernels::native_mmvq(st.ffn_up_shexp.type, st.ffn_up_shexp.data, b.q8, b.sh_up, kW, kF, kRows, stream);
    kernels::swiglu_clamped(b.sh_gate, b.sh_up, kDsparkSwigluLimit, b.sh_act, 1, kRows * kF, kRows * kF, stream);
    kernels::native_quantize_q8_1(b.sh_act, b.ffn_q8, kF, kRows, stream);
    kernels::native_mmvq(st.ffn_down_shexp.type, st.ffn_down_shexp.data, b.ffn_q8, b.shared, kF, kW, kRows,
                         stream);
    dspark_moe_combine(b.down, b.route_w, b.shared, kRows, kK, kW, b.moe_out, stream);
    kernels::hc_post(b.moe_out, B, ffn_coef, kCoefs, kRows, kW, A, stream);
    dspark_capture_step(b, s, true, stream);
  }
  kernels::hc_pre(A, b.ffn_coef[(kDsparkStages - 1) & 1], kCoefs, kRows, kW, b.hidden, stream);
  kernels::row_rms_norm(b.hidden, w.output_norm, kRows, kW, kDsparkNormEps, b.normed, stream);
  if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess)
    throw std::runtime_error(std::string("dspark stages: ") + cudaGetErrorString(e));
}

}  // namespace trevik::models::deepseek41
