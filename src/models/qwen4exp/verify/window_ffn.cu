// The window steps that use the general q8_1 products (kept apart from the GDN headers, which
// name their own q8_1 block): the activation quantizer, the BF16 row products, the dense
// feed-forward of a layer and the window head.
#include <exception>

#include "kernels/decode_moe/shared_expert.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/heads/w8a8_head.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/hyper/fused_gr_args.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/gpu/device_scope.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

void quantize_rows_q8_1(const float* x, void* out, int32_t width, int32_t rows, cudaStream_t stream) {
  kernels::native_quantize_q8_1(x, static_cast<kernels::Q81Block*>(out), width, rows, stream);
}

void bf16_rows(const float* x, int64_t width, const uint16_t* w, float* y, int64_t outputs, int32_t rows,
               cudaStream_t stream) {
  kernels::bf16_gemv_fp32_mmvf_multi(x, width, w, y, outputs, width, outputs, rows, stream);
}

void bf16_rows_pair(const float* x, int64_t width, const uint16_t* w, float* y, int64_t outputs, const uint16_t* w2,
                    float* y2, int32_t rows, cudaStream_t stream) {
  kernels::bf16_gemv_fp32_mmvf_pair(x, width, w, y, outputs, outputs, w2, y2, 1, 1, width, rows, stream);
}

bool shexp_dots_own_gate(int32_t rows, int32_t gate_type, int32_t up_type, int32_t down_type, int64_t width,
                         int64_t ffn) {
  return rows == 1 && kernels::native_shexp_q6k_ok(gate_type, up_type, down_type, static_cast<int32_t>(width),
                                                   static_cast<int32_t>(ffn));
}

bool WindowBuilder::dense_ffn(int64_t layer) {
  const pack::DenseTensor *gate = nullptr, *up = nullptr, *down = nullptr;
  if (!require_native(layer, "ffn_gate.weight", gate) || !require_native(layer, "ffn_up.weight", up) ||
      !require_native(layer, "ffn_down.weight", down))
    return false;
  VerifyEngine::Pieces& p = engine->pieces;
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_restore(kernels::PdlSaved{});
  bool ok = true;
  try {
    quantize_rows_q8_1(static_cast<const float*>(p.mix_rows), p.act_q8, static_cast<int32_t>(hidden), rows,
                       stream);
    kernels::SharedExpertNative nv{};
    nv.gate_type = static_cast<uint32_t>(gate->alt_form);
    nv.up_type = up->alt_form;
    nv.down_type = down->alt_form;
    nv.gate = reinterpret_cast<const void*>(gate->alt_address);
    nv.up = reinterpret_cast<const void*>(up->alt_address);
    nv.down = reinterpret_cast<const void*>(down->alt_address);
    nv.act_q8_1 = static_cast<kernels::block_q8_1*>(p.act_q8);
    kernels::shared_expert_multi_rows(rows, &nv, static_cast<float*>(p.shared_gate),
                                      static_cast<float*>(p.shared_up), static_cast<float*>(p.ffn_rows),
                                      hidden, geometry.expert_ffn, stream, nullptr, nullptr);
  } catch (const std::exception& ex) {
    ok = fail(std::string("verify dense feed-forward: ") + ex.what());
  }
  kernels::pdl_restore(saved);
  if (ok) stamp(layer, 18);
  return ok;
}

void head_matvec(int32_t type, bool planes, const void* rows, const void* x, float* out, int32_t width,
                 int32_t count, int32_t columns, cudaStream_t stream) {
  if (type == 13 && kernels::q5k_head_supported(width, columns))
    kernels::q5k_head_mmvq(rows, x, out, width, count, columns, stream);
  else if (type == 14 && kernels::q6k_head_supported(width, columns))
    kernels::q6k_head_mmvq(rows, x, out, width, count, columns, stream);
  else if (planes)
    kernels::q80p_mmvq(rows, x, out, width, count, columns, stream);
  else
    kernels::native_mmvq(type, rows, static_cast<const kernels::Q81Block*>(x), out, width, count, columns, stream);
}

bool WindowBuilder::head_read(const pack::DenseTensor* const* hc, bool& q8_ready) {
  VerifyEngine::Pieces& p = engine->pieces;
  q8_ready = false;
  const auto* down = reinterpret_cast<const uint16_t*>(hc[1]->address);
  const auto* up = reinterpret_cast<const uint16_t*>(hc[2]->address);
  if (head_fuses_write && fused_read_takes(down, up, nullptr)) {
    // One fused read of every row with the last layer's write folded in; it also leaves the
    // head input's q8_1 rows for the head's product.
    const pack::DenseTensor* w[4] = {hc[0], hc[1], hc[2], nullptr};
    kernels::HcFusedArgs a = hc_read_args(w, true, static_cast<float*>(p.hc_mix_b), nullptr);
    a.layer_in = static_cast<float*>(p.head_in);
    a.q8_out = static_cast<kernels::block_q8_1*>(p.act_q8);
    kernels::hc_fused_read(a, stream);
    ++engine->fused_hc_reads;
    q8_ready = true;
    return true;
  }
  // Else one read per row turns its residual streams into the head input, folding in the last
  // layer's write when the layer end left it to the head.
  const pack::DenseTensor* w[4] = {hc[0], hc[1], hc[2], nullptr};
  const std::vector<kernels::FusedGrArgs> args = row_read_args(
      w, head_fuses_write, static_cast<float*>(p.hc_mix_b), static_cast<float*>(p.hc_weights),
      static_cast<float*>(p.head_in));
  kernels::fused_gr_read_multi(args.data(), rows, static_cast<float*>(p.hc_rows_out), stream);
  return true;
}

bool WindowBuilder::head() {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  stamp(geometry.layers, 0);
  const pack::DenseTensor* hc[3] = {};
  const char* names[3] = {"output_hc_norm.weight", "output_hc_down.weight", "output_hc_up.weight"};
  for (int i = 0; i < 3; ++i) {
    hc[i] = dense != nullptr ? dense->find(names[i]) : nullptr;
    if (hc[i] == nullptr) return fail("verify: an output_hc_* weight is missing");
  }
  // The head's rows: the stage's head in its native type, else output.weight's native form.
  // A Q8_0 head the start rewrote into bit planes takes the planes' product.
  int32_t type = -1;
  const void* weights = nullptr;
  bool planes = false;
  if (e.head != nullptr && e.head->weights != nullptr) {
    type = static_cast<int32_t>(e.head->type);
    weights = e.head->weights;
    planes = e.head->panels != 0;
  } else if (const pack::DenseTensor* t = dense != nullptr ? dense->find("output.weight") : nullptr;
             t != nullptr && t->alt_form != -1 && t->alt_address != 0) {
    type = t->alt_form;
    weights = reinterpret_cast<const void*>(t->alt_address);
  }
  // The stage's 8-bit head (int8 rows and row scales) serves the window whenever no split does.
  const void* w8a8 = e.head != nullptr ? e.head->w8a8 : nullptr;
  if (weights == nullptr && w8a8 == nullptr) return fail("verify head: the stage has no head rows in a native form");
  if (weights != nullptr && !kernels::native_mmvq_supports(type))
    return fail("verify head: the head's type has no product");
  const int64_t E = hidden;
  const int64_t V = e.vocab_rows;
  if (V < 1 || rows > capacity || p.head_in == nullptr || p.logits == nullptr || e.row_words_a.dev == nullptr)
    return fail("verify head: the window's head buffers are not set up");
  bool q8_ready = false;
  if (!head_read(hc, q8_ready)) return false;
  auto* logits = static_cast<float*>(p.logits);
  // The split forms serve the stage's own head rows only.
  const bool own_head = e.head != nullptr && weights != nullptr && weights == e.head->weights;
  const bool screened = own_head && e.screened_split && e.head_split_rows >= 1 && !e.batch_recording &&
                        e.pieces.head_words_b != nullptr && kernels::q80p_supported(static_cast<int>(E), rows);
  const bool plain = own_head && !e.screened_split && e.head_split_rows >= 1 && e.head_peer >= 0;
  try {
    const bool int8_form = w8a8 != nullptr && !screened && !plain;
    if (!q8_ready && !int8_form)
      quantize_rows_q8_1(static_cast<const float*>(p.head_in), p.act_q8, static_cast<int32_t>(E), rows, stream);
    if (int8_form) {
      // The head input quantized once per row into the activation plane kept for `act_q8`, then
      // the int8 product over every vocabulary row.
      kernels::w8a8_quantize(static_cast<const float*>(p.head_in), p.act_q8, static_cast<int>(E), rows, stream);
      kernels::w8a8_head(w8a8, static_cast<int>(E), static_cast<int>(V), p.act_q8, rows, logits, stream);
    } else if (screened) {
      // The input columns go to the peer beside the main card's screen of its own rows; the
      // peer's candidates are merged into rows head_split_rows .. V - 1.
      const int32_t f = e.head_split_rows;
      auto* words = static_cast<const int32_t*>(p.head_words_b);
      auto* mailbox = static_cast<uint32_t*>(e.head_seq_map.dev);
      bool ok = cudaEventRecord(e.screen_events[0], stream) == cudaSuccess &&
                cudaStreamWaitEvent(e.screen_stream, e.screen_events[0], 0) == cudaSuccess;
      if (ok) {
        kernels::q80p_vhead_post(p.act_q8, static_cast<int>(E), rows, words, e.head_rows_map.dev, mailbox,
                                 e.screen_stream);
        ok = cudaEventRecord(e.screen_events[1], e.screen_stream) == cudaSuccess;
      }
      kernels::q80p_vhead(weights, p.act_q8, logits, static_cast<int>(E), static_cast<int>(V), rows, words,
                          static_cast<kernels::VScratch*>(p.head_scratch), stream, f, mailbox, nullptr);
      ok = ok && cudaStreamWaitEvent(stream, e.screen_events[1], 0) == cudaSuccess;
      if (!ok) return fail("verify: the split head's fork failed");
      kernels::q80p_vhead_merge(logits, static_cast<int>(V), f, rows, static_cast<int>(V) - f, words,
                                e.head_list_map.dev, mailbox, stream);
    } else if (plain) {
      // The peer computes rows r .. V - 1 from a copy of the input columns; the main card its
      // own rows; both land in their columns of the logits.
      const int32_t r = e.head_split_rows, P = static_cast<int32_t>(V) - r;
      const size_t in_bytes = kernels::native_q8_1_bytes(static_cast<int32_t>(E), rows);
      bool ok = cudaMemcpyAsync(e.head_in_host, p.act_q8, in_bytes, cudaMemcpyDeviceToHost, stream) == cudaSuccess &&
                cudaEventRecord(e.head_event, stream) == cudaSuccess;
      if (ok) {
        core::DeviceScope on(e.head_peer);
        ok = cudaStreamWaitEvent(e.peer_head_stream, e.head_event, 0) == cudaSuccess &&
             cudaMemcpyAsync(e.peer_head_in, e.head_in_host, in_bytes, cudaMemcpyHostToDevice,
                             e.peer_head_stream) == cudaSuccess;
        if (ok)
          head_matvec(type, planes, e.peer_head_rows, e.peer_head_in, e.peer_head_out, static_cast<int32_t>(E), P,
                      rows, e.peer_head_stream);
        ok = ok &&
             cudaMemcpyAsync(e.head_out_host, e.peer_head_out, static_cast<size_t>(rows) * P * 4,
                             cudaMemcpyDeviceToHost, e.peer_head_stream) == cudaSuccess &&
             cudaEventRecord(e.peer_head_event, e.peer_head_stream) == cudaSuccess;
      }
      head_matvec(type, planes, weights, p.act_q8, e.head_local_out, static_cast<int32_t>(E), r, rows, stream);
      if (!ok) return fail("verify: the split head's hand-off failed");
      const size_t pitch = static_cast<size_t>(V) * 4;
      ok = cudaMemcpy2DAsync(logits, pitch, e.head_local_out, static_cast<size_t>(r) * 4, static_cast<size_t>(r) * 4,
                             static_cast<size_t>(rows), cudaMemcpyDeviceToDevice, stream) == cudaSuccess &&
           cudaStreamWaitEvent(stream, e.peer_head_event, 0) == cudaSuccess &&
           cudaMemcpy2DAsync(logits + r, pitch, e.head_out_host, static_cast<size_t>(P) * 4,
                             static_cast<size_t>(P) * 4, static_cast<size_t>(rows), cudaMemcpyHostToDevice,
                             stream) == cudaSuccess;
      if (!ok) return fail("verify: the split head's hand-off failed");
    } else if (own_head && e.screened_head(rows)) {
      // The Q6_K head's proxy scores every row; only the rows its screen lets through get their
      // exact logit (the exact product runs later for a draw or a read that needs every row).
      // Outside batch windows the screen reads the window's word of sampled rows.
      kernels::q6k_vhead(e.head->proxy, weights, p.act_q8, logits, static_cast<int>(E), static_cast<int>(V), rows,
                         p.head_scratch, stream,
                         e.batch_recording ? nullptr : static_cast<const int32_t*>(p.head_words_a));
    } else {
      head_matvec(type, planes, weights, p.act_q8, logits, static_cast<int32_t>(E), static_cast<int32_t>(V), rows,
                  stream);
    }
  } catch (const std::exception& ex) {
    return fail(std::string("verify head: ") + ex.what());
  }
  // One greedy draw of every row into the mapped sampled-id words.
  kernels::SamplerParams params{};
  params.temperature = 0.0f;
  params.greedy = true;
  kernels::sample_tokens(logits, rows, static_cast<int>(V), nullptr, 0, &params,
                         static_cast<int32_t*>(e.row_words_a.dev), stream);
  stamp(geometry.layers, 1);
  return true;
}

}  // namespace trevik::models::qwen4exp
