// The attention (QSA) mixer of a window layer in its single-stream form: the projections, the
// per-step norms, rotary and rotation of the keys and queries, the appends of the rows' keys and
// values into the layer's pools and of their indexer keys into its pooled keys, the block
// selection, the attention over the chosen cells, the output gate and the output projection.
// The fused post kernels, the three-stream form and batch windows are not built yet.
#include <cuda_bf16.h>

#include <exception>

#include "kernels/dense/rope.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/qsa_dec_post.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_norm.h"
#include "kernels/qsa/qsa_scores.h"
#include "kernels/qsa/qsa_topk.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/state/window_dispatch.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

namespace {

template <class T>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Sets the thread's launch state for a section and puts the saved one back on every way out.
class Section {
 public:
  Section(bool allowed, int32_t plain) : saved_(kernels::pdl_save()) {
    kernels::PdlSaved s;
    s.allowed = allowed;
    s.plain_left = plain;
    kernels::pdl_restore(s);
  }
  ~Section() { kernels::pdl_restore(saved_); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace

void WindowBuilder::k_norm_rope(float* x, const float* norm_weight, int32_t count, int32_t width,
                                const int32_t* positions) {
  kernels::native_qsa_norm(x, norm_weight, x, width, count, 1e-6f, stream);
  kernels::native_rope(x, x, count, width, static_cast<int>(geometry.rope_dim), kernels::rope_tab_global(),
                       positions, stream);
}

bool WindowBuilder::qsa_layer(int64_t layer, bool q8_ready) {
  const std::string at_layer = "verify layer " + std::to_string(layer) + ": ";
  const pack::DenseTensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  const pack::DenseTensor* idx_k = weight(layer, "indexer.k_proj.weight");
  if (idx_k == nullptr) return false;
  if (!require_native(layer, "attn_q.weight", wq) || !require_native(layer, "attn_k.weight", wk) ||
      !require_native(layer, "attn_v.weight", wv) || !require_native(layer, "attn_output.weight", wo))
    return false;
  const pack::DenseTensor* idx_q = weight(layer, "indexer.q_proj.weight");
  const pack::DenseTensor* q_norm = idx_q != nullptr ? weight(layer, "attn_q_norm.weight") : nullptr;
  const pack::DenseTensor* k_norm = q_norm != nullptr ? weight(layer, "attn_k_norm.weight") : nullptr;
  const pack::DenseTensor* iq_norm = k_norm != nullptr ? weight(layer, "indexer.q_norm.weight") : nullptr;
  const pack::DenseTensor* ik_norm = iq_norm != nullptr ? weight(layer, "indexer.k_norm.weight") : nullptr;
  if (ik_norm == nullptr) return false;
  const int64_t ordinal =
      layer >= 0 && layer < static_cast<int64_t>(qsa_index.size()) ? qsa_index[static_cast<size_t>(layer)] : -1;
  if (ordinal < 0) return fail(at_layer + "not an attention layer");
  if (state == nullptr || ordinal >= static_cast<int64_t>(state->qsa_layers.size()) ||
      state->qsa_layers[static_cast<size_t>(ordinal)].pooled_keys == nullptr)
    return fail(at_layer + "the session holds no attention state of the layer");
  VerifyEngine& e = *engine;
  if (e.batch_recording) return fail(at_layer + "batch windows have no attention mixer yet");
  if (rows < 1 || rows > capacity) return fail(at_layer + "more rows than the window holds");
  const QsaLayerState& q = state->qsa_layers[static_cast<size_t>(ordinal)];
  const kernels::QsaShapes shape = qsa_shape_from_geometry(geometry);
  const bool four_bit = q.is_q4 != 0;
  const bool k8v4 = q.is_k8v4 != 0, k8v5 = q.is_k8v5 != 0;
  const bool int8 = q.is_int8 != 0 && !k8v4;
  const bool rotated = q.rotated != 0;
  const bool multi = rows > 1 && !four_bit;
  // Not a batch window: the fused K/V post takes int8 layers that are neither rotated nor K8V4,
  // the 4-bit post a rotated 4-bit layer held whole without a pinned host copy of its K plane.
  const bool geometry_ok = kernels::qsa_dec_post_geometry_ok(shape);
  const bool post8 = geometry_ok && int8 && !rotated && !four_bit;
  const bool post4 = !post8 && four_bit && rotated && q.mode == kKvWhole && q.host_planes.k4 == nullptr &&
                     geometry_ok;
  if (post8 || post4) return fail(at_layer + "the fused attention post kernels are not built yet");

  VerifyEngine::Pieces& p = e.pieces;
  const int32_t T = rows, E = static_cast<int32_t>(hidden);
  const int64_t C = capacity, Dk = key_length, Hq = heads, Hk = kv_heads, Hi = indexer_heads, Di = indexer_key;
  const auto* mix = static_cast<const float*>(p.mix_rows);
  auto* act = p.act_q8;
  auto* q_half = static_cast<float*>(p.q_half);
  auto* q_rows = static_cast<float*>(p.q_rows);
  auto* k_rows = static_cast<float*>(p.k_rows);
  auto* v_rows = static_cast<float*>(p.v_rows);
  auto* keys = static_cast<float*>(p.index_keys) + ordinal * Di * C;
  auto* index_q = static_cast<float*>(p.index_q);
  auto* steps = static_cast<const kernels::QsaStep*>(p.row_info);
  const auto* positions = static_cast<const int32_t*>(p.head_rows);
  const int32_t* k_positions = positions + C * Hq;
  const int32_t* i_positions = positions + C * (Hq + Hk);
  auto* candidates = static_cast<int32_t*>(p.candidates);
  auto* attn_a = static_cast<float*>(p.attn_a);
  auto* attn_b = static_cast<float*>(p.attn_b);
  const auto* wik = at<const uint16_t>(idx_k->address);
  const auto* wiq = at<const uint16_t>(idx_q->address);
  auto step_pos = [&](int32_t i) { return reinterpret_cast<const int32_t*>(steps + i); };
  // Outside the sections that allow them, the layer's launches wait for their predecessors.
  Section serial(false, 0);
  try {
    {
      Section section(pdl, 0);
      if (!q8_ready) quantize_rows_q8_1(mix, act, E, T, stream);
      if (multi) {
        kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wik, keys, Di, E, Di, T, stream);
      } else {
        for (int32_t i = 0; i < T; ++i) kernels::bf16_gemv_fp32_mmvf(mix + i * E, wik, keys + i * Di, E, Di, stream);
      }
      stamp(layer, 7);
      window_projection(kProjAttnKv, wk->alt_form, at<const void>(wk->alt_address), act, k_rows, E,
                        static_cast<int32_t>(Hk * Dk), T, stream);
      window_projection(kProjAttnKv, wv->alt_form, at<const void>(wv->alt_address), act, v_rows, E,
                        static_cast<int32_t>(Hk * Dk), T, stream);
    }
    // The keys' norm and rotary, the rotation of the rotated formats, then the appends.
    const auto* wkn = at<const float>(k_norm->address);
    if (multi) {
      k_norm_rope(k_rows, wkn, static_cast<int32_t>(T * Hk), static_cast<int32_t>(Dk), k_positions);
    } else {
      for (int32_t i = 0; i < T; ++i)
        k_norm_rope(k_rows + i * Hk * Dk, wkn, static_cast<int32_t>(Hk), static_cast<int32_t>(Dk),
                    k_positions + i * Hk);
    }
    if (rotated && !k8v4) kernels::fwht256(k_rows, k_rows, T * Hk, stream);
    if (rotated || k8v4) kernels::fwht256(v_rows, v_rows, T * Hk, stream);
    stamp(layer, 8);
    const int64_t carry = (geometry.compress - 1) * Di;
    if (carry > 0)
      kernels::copy_from_mapped(static_cast<float*>(p.window_carry) + ordinal * carry, q.pool_carry, carry,
                                stream);
    for (int32_t i = 0; i < T; ++i) {
      const float* kr = k_rows + i * Hk * Dk;
      const float* vr = v_rows + i * Hk * Dk;
      if (k8v5) {
        kernels::kv_append_k8v5(q.k8v5_k, q.k8v5_v, q.ring_table, step_pos(i), kr, vr, shape, stream,
                                q.host_planes.k8v5_k, q.host_planes.k8v5_v);
      } else if (k8v4) {
        kernels::kv_append_q8(q.k_int8, nullptr, q.k_int8_scales, nullptr, q.ring_table, step_pos(i), kr, nullptr,
                              shape, stream, &q.host_planes);
        kernels::kv_append_q4(nullptr, q.v_4bit, q.ring_table, step_pos(i), nullptr, vr, shape, stream,
                              &q.host_planes, q.is_nvfp4 != 0);
      } else if (four_bit) {
        kernels::kv_append_q4(q.k_4bit, q.v_4bit, q.ring_table, step_pos(i), kr, vr, shape, stream,
                              &q.host_planes, q.is_nvfp4 != 0);
      } else if (int8) {
        kernels::kv_append_q8(q.k_int8, q.v_int8, q.k_int8_scales, q.v_int8_scales, q.ring_table, step_pos(i), kr,
                              vr, shape, stream, &q.host_planes);
      } else {
        kernels::kv_append(q.k_half, q.v_half, q.ring_table, step_pos(i), kr, vr, shape, stream, &q.host_planes);
      }
    }
    kernels::QsaIndexerState pool;
    pool.idx_ring = q.pool_carry;
    pool.idx_open = q.pool_sum;
    pool.idx_pool = q.pooled_keys;
    pool.idx_stride = q.pooled_stride;
    pool.idx_committed = static_cast<int32_t*>(q.pool_word);
    const auto* wikn = at<const float>(ik_norm->address);
    for (int32_t i = 0; i < T; ++i)
      kernels::native_qsa_indexer_append(keys + i * Di, step_pos(i), 0, wikn, 1e-6f, pool, shape, q.cells,
                                         kernels::rope_tab_global(), stream, k_positions + i * Hk);
    stamp(layer, 9);
    // The queries: the fused query/gate projection, the split of the query halves, their norm,
    // rotary and rotation, and the indexer queries.
    {
      Section section(false, 0);
      window_projection(kProjAttnQ, wq->alt_form, at<const void>(wq->alt_address), act, q_half, E,
                        static_cast<int32_t>(2 * Hq * Dk), T, stream);
    }
    const auto* wqn = at<const float>(q_norm->address);
    const auto* wiqn = at<const float>(iq_norm->address);
    const uint64_t row_bytes = static_cast<uint64_t>(Dk) * 4;
    if (multi) {
      if (cudaMemcpy2DAsync(q_rows, row_bytes, q_half, 2 * row_bytes, row_bytes, static_cast<size_t>(T * Hq),
                            cudaMemcpyDeviceToDevice, stream) != cudaSuccess)
        return fail("verify: the q/gate split failed");
      k_norm_rope(q_rows, wqn, static_cast<int32_t>(T * Hq), static_cast<int32_t>(Dk), positions);
      if (rotated) kernels::fwht256(q_rows, q_rows, T * Hq, stream);
      kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wiq, index_q, Hi * Di, E, Hi * Di, T, stream);
      k_norm_rope(index_q, wiqn, static_cast<int32_t>(T * Hi), static_cast<int32_t>(Di), i_positions);
    } else {
      for (int32_t i = 0; i < T; ++i) {
        float* qr = q_rows + i * Hq * Dk;
        if (cudaMemcpy2DAsync(qr, row_bytes, q_half + i * 2 * Hq * Dk, 2 * row_bytes, row_bytes,
                              static_cast<size_t>(Hq), cudaMemcpyDeviceToDevice, stream) != cudaSuccess)
          return fail("verify: the q/gate split failed");
        k_norm_rope(qr, wqn, static_cast<int32_t>(Hq), static_cast<int32_t>(Dk), positions + i * Hq);
        if (rotated) kernels::fwht256(qr, qr, Hq, stream);
      }
      for (int32_t i = 0; i < T; ++i) {
        kernels::bf16_gemv_fp32_mmvf(mix + i * E, wiq, index_q + i * Hi * Di, E, Hi * Di, stream);
        k_norm_rope(index_q + i * Hi * Di, wiqn, static_cast<int32_t>(Hi), static_cast<int32_t>(Di),
                    i_positions + i * Hi);
      }
    }
    stamp(layer, 10);
    // The block selection, the ring moves of a streamed layer and the attention.
    {
      Section section(pdl, 0);
      kernels::qsa_block_scores(q.pooled_keys, q.pooled_stride, q.pool_sum, index_q, steps, T, e.qsa_pooled_rows,
                                shape, static_cast<float*>(p.block_scores), stream, -1, true);
      kernels::qsa_block_topk(static_cast<const float*>(p.block_scores), steps, T, e.qsa_pooled_rows,
                              e.qsa_candidates, shape, candidates, stream, -1);
    }
    stamp(layer, 11);
    q.move_blocks(geometry, candidates, steps, T, static_cast<int32_t>(e.qsa_candidates), stream);
    stamp(layer, 12);
    const kernels::QsaAttnPools pools = q.attn_pools();
    const bool gated = !rotated && !k8v4 && kernels::qsa_dec_attn_supported(&pools, &shape);
    {
      Section section(pdl, 0);
      auto* partials = static_cast<float*>(p.attn_partials);
      if (gated) {
        kernels::qsa_dec_attn(q_rows, &pools, candidates, steps, e.qsa_candidates, &shape, partials, attn_a, T,
                              stream, q_half, attn_b, act, nullptr);
      } else {
        kernels::qsa_decode_attn_batch(q_rows, &pools, candidates, steps, e.qsa_candidates, &shape, partials,
                                       attn_a, T, stream);
      }
    }
    stamp(layer, 13);
    if (rotated || k8v4) kernels::fwht256(attn_a, attn_a, T * Hq, stream);
    if (!gated) {
      if (multi) {
        kernels::native_qsa_gate(attn_a, q_half, attn_b, static_cast<int>(T * Hq), static_cast<int>(Dk), stream);
      } else {
        for (int32_t i = 0; i < T; ++i)
          kernels::native_qsa_gate(attn_a + i * Hq * Dk, q_half + i * 2 * Hq * Dk, attn_b + i * Hq * Dk,
                                   static_cast<int>(Hq), static_cast<int>(Dk), stream);
      }
    }
    stamp(layer, 14);
    Section section(pdl, 0);
    if (!gated) quantize_rows_q8_1(attn_b, act, static_cast<int32_t>(Hq * Dk), T, stream);
    window_projection(kProjAttnOutput, wo->alt_form, at<const void>(wo->alt_address), act,
                      static_cast<float*>(p.ffn_rows), static_cast<int32_t>(Hq * Dk), E, T, stream);
  } catch (const std::exception& ex) {
    return fail(at_layer + ex.what());
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
