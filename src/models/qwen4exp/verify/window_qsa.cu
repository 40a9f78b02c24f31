// The attention (QSA) mixer of a window layer: the projections, the norms, rotary and rotation
// of the keys and queries (per step, or in the fused post kernels), the appends of the rows' keys
// and values into the layer's pools and of their indexer keys into its pooled keys, the block
// selection, the attention over the chosen cells, the output gate and the output projection;
// on the compute stream alone or, where the fused post kernels take the layer, over the
// engine's three attention streams. Batch windows read every slot's pools through the slot
// table of the layer.
#include <cuda_bf16.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "kernels/dense/rope.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/native/qsa_qproj.h"
#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/kv_stream.h"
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
#include "platform/trace_settings.h"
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

namespace {

// The slot records the batch kernels read are the engine's per-slot K/V records.
static_assert(sizeof(kernels::QsaSegSlot) == sizeof(SlotKvRecord));

}  // namespace

void WindowBuilder::q_projection(const pack::DenseTensor& wq, bool half, bool pdl_on) {
  Section section(pdl_on, 0);
  const int32_t n_out = static_cast<int32_t>(2 * heads * key_length);
  if (half) {
    kernels::native::qsa_qproj_half(wq.alt_form, at<const void>(wq.alt_address), engine->pieces.act_q8,
                                    static_cast<float*>(engine->pieces.q_half), static_cast<int>(hidden), n_out,
                                    rows, 0, 0, stream);
  } else {
    window_projection(kProjAttnQ, wq.alt_form, at<const void>(wq.alt_address), engine->pieces.act_q8,
                      static_cast<float*>(engine->pieces.q_half), static_cast<int32_t>(hidden), n_out, rows,
                      stream);
  }
}

void WindowBuilder::qsa_post_args(kernels::QsaDecKvPost& rec, int64_t ordinal, const float* k_norm,
                                  const float* ik_norm, int32_t part) {
  VerifyEngine::Pieces& p = engine->pieces;
  const QsaLayerState& q = state->qsa_layers[static_cast<size_t>(ordinal)];
  const int64_t C = capacity, Di = indexer_key;
  rec = kernels::QsaDecKvPost{};
  rec.k = static_cast<float*>(p.k_rows);
  rec.v = static_cast<const float*>(p.v_rows);
  rec.k_pos = static_cast<const int32_t*>(p.head_rows) + C * heads;
  rec.k_norm = k_norm;
  rec.steps = static_cast<const kernels::QsaStep*>(p.row_info);
  rec.k8 = q.k_int8;
  rec.v8 = q.v_int8;
  rec.k8_scale = q.k_int8_scales;
  rec.v8_scale = q.v_int8_scales;
  rec.k4 = q.k_4bit;
  rec.v4 = q.v_4bit;
  rec.fp4 = q.is_nvfp4;
  rec.k8v5_k = q.k8v5_k;
  rec.k8v5_v = q.k8v5_v;
  rec.k16 = q.k_half;
  rec.v16 = q.v_half;
  rec.block_table = q.ring_table;
  rec.host = q.host_planes;
  rec.idx_k = static_cast<const float*>(p.index_keys) + ordinal * Di * C;
  rec.idx_k_norm = ik_norm;
  rec.idx_ring = q.pool_carry;
  rec.idx_open = q.pool_sum;
  rec.idx_pool = q.pooled_keys;
  rec.idx_committed = static_cast<int32_t*>(q.pool_word);
  const int64_t carry = (geometry.compress - 1) * Di;
  rec.idx_ring_save = static_cast<float*>(p.window_carry) + ordinal * carry;
  rec.idx_cap = static_cast<int32_t>(q.cells);
  rec.idx_stride = static_cast<int32_t>(q.pooled_stride);
  rec.eps = 1e-6f;
  rec.mode = part;
}

kernels::QsaSegTable WindowBuilder::slot_table(int64_t ordinal) const {
  const VerifyEngine& e = *engine;
  kernels::QsaSegTable t;
  t.slots = ordinal >= 0 && ordinal < static_cast<int64_t>(e.slot_kv_tables.size())
                ? reinterpret_cast<kernels::QsaSegSlot*>(e.slot_kv_tables[static_cast<size_t>(ordinal)])
                : nullptr;
  t.rows = static_cast<kernels::QsaSegRun*>(e.batch_qsa_table);
  t.segs = static_cast<kernels::QsaSegRun*>(e.batch_qsa_table_half);
  t.n_rows = rows;
  t.n_segs = std::min<int32_t>(rows, static_cast<int32_t>(std::max<size_t>(e.batch_sessions.size(), 1)));
  return t;
}

void WindowBuilder::qsa_kv_post(const kernels::QsaDecKvPost& rec, int64_t ordinal, bool eight_bit,
                                cudaStream_t on) {
  const kernels::QsaShapes shape = qsa_shape_from_geometry(geometry);
  if (engine->batch_recording) {
    const kernels::QsaSegTable table = slot_table(ordinal);
    kernels::qsa_dec_kv_post_seg(&rec, &table, rows, shape, kernels::rope_tab_global(), eight_bit, on);
  } else {
    kernels::qsa_dec_kv_post(&rec, rows, shape, kernels::rope_tab_global(), on);
  }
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
  const bool batch = e.batch_recording;
  if (rows < 1 || rows > capacity) return fail(at_layer + "more rows than the window holds");
  const QsaLayerState& q = state->qsa_layers[static_cast<size_t>(ordinal)];
  const kernels::QsaShapes shape = qsa_shape_from_geometry(geometry);
  const bool four_bit = q.is_q4 != 0;
  const bool k8v4 = q.is_k8v4 != 0, k8v5 = q.is_k8v5 != 0;
  const bool int8 = q.is_int8 != 0 && !k8v4;
  const bool rotated = q.rotated != 0;
  const bool multi = rows > 1 && !four_bit;
  const bool plain_batch = batch && !int8 && !k8v5 && !k8v4 && !four_bit && q.mode == kKvWhole;
  const bool k8v5_batch = batch && k8v5;
  const bool geometry_ok = kernels::qsa_dec_post_geometry_ok(shape);
  const bool post8 =
      geometry_ok && (k8v5_batch || ((int8 || plain_batch) && !rotated && !k8v4 && !four_bit));
  const bool post4 = !post8 && four_bit && rotated && q.mode == kKvWhole && q.host_planes.k4 == nullptr &&
                     geometry_ok;
  // A batch window reads every slot's pools through the slot table, which only the fused post
  // kernels and the slot kernels take.
  if (batch && !post8)
    return fail(at_layer + "batch windows need INT8, K8V5 or resident FP16 K/V and the native attention kernels");
  if (batch && (ordinal >= static_cast<int64_t>(e.slot_kv_tables.size()) ||
                e.slot_kv_tables[static_cast<size_t>(ordinal)] == 0 || e.batch_qsa_table == nullptr))
    return fail(at_layer + "the batch holds no slot table of the layer");
  const bool streams = e.qsa_streams[0] != nullptr && e.qsa_streams[1] != nullptr &&
                       e.qsa_streams[2] != nullptr && e.qsa_events[4] != nullptr;
  const bool branched = ((post8 && (multi || rows == 1)) || post4) && streams;
  const bool half_q = branched && !batch && hidden == 2560 &&
                      kernels::native::qsa_qproj_half_ok(wq->alt_form, at<const void>(wq->alt_address),
                                                         static_cast<int>(hidden),
                                                         static_cast<int>(2 * heads * key_length));
  const bool kv_after_q = platform::exp_setting("qsa_kv_after_q", 0) != 0;
  const bool rotate_q = post4 || k8v5_batch;
  const kernels::QsaSegTable table = batch ? slot_table(ordinal) : kernels::QsaSegTable{};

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
  auto* scores = static_cast<float*>(p.block_scores);
  auto* attn_a = static_cast<float*>(p.attn_a);
  auto* attn_b = static_cast<float*>(p.attn_b);
  const auto* wik = at<const uint16_t>(idx_k->address);
  const auto* wiq = at<const uint16_t>(idx_q->address);
  const auto* wkn = at<const float>(k_norm->address);
  const auto* wqn = at<const float>(q_norm->address);
  const auto* wikn = at<const float>(ik_norm->address);
  const auto* wiqn = at<const float>(iq_norm->address);
  const int32_t kv_width = static_cast<int32_t>(Hk * Dk);
  auto step_pos = [&](int32_t i) { return reinterpret_cast<const int32_t*>(steps + i); };
  kernels::QsaDecQPost qpost;
  qpost.qg = q_half;
  qpost.q_out = q_rows;
  qpost.q_pos = positions;
  qpost.q_norm = wqn;
  qpost.idx_q = index_q;
  qpost.idx_pos = i_positions;
  qpost.idx_q_norm = wiqn;
  qpost.eps = 1e-6f;
  qpost.rotate = rotate_q ? 1 : 0;
  // The block selection of every row: the slot kernels in batch windows, else the layer's pools.
  auto select_blocks = [&](cudaStream_t on) {
    if (batch) {
      kernels::qsa_block_scores_seg(table, index_q, steps, T, e.qsa_pooled_rows, shape, scores, on, true);
    } else {
      Section section(pdl, 0);
      kernels::qsa_block_scores(q.pooled_keys, q.pooled_stride, q.pool_sum, index_q, steps, T, e.qsa_pooled_rows,
                                shape, scores, on, -1, true);
    }
    kernels::qsa_block_topk(scores, steps, T, e.qsa_pooled_rows, e.qsa_candidates, shape, candidates, on, -1);
  };
  // Outside the sections that allow them, the layer's launches wait for their predecessors.
  Section serial(false, 0);
  bool post_done = false;
  try {
    if (branched) {
      const std::array<cudaStream_t, 3>& qs = e.qsa_streams;
      const std::array<cudaEvent_t, 5>& ev = e.qsa_events;
      auto record = [&](cudaEvent_t event, cudaStream_t on) {
        if (cudaEventRecord(event, on) != cudaSuccess) throw std::runtime_error("the attention branch fork failed");
      };
      auto wait = [&](cudaStream_t on, cudaEvent_t event) {
        if (cudaStreamWaitEvent(on, event, 0) != cudaSuccess)
          throw std::runtime_error("the attention branch join failed");
      };
      if (!q8_ready) {
        Section section(pdl, 0);
        quantize_rows_q8_1(mix, act, E, T, stream);
      }
      record(ev[0], stream);
      for (cudaStream_t s : qs) wait(s, ev[0]);
      if (kv_after_q) {
        q_projection(*wq, half_q, pdl);
        record(ev[0], stream);
      }
      {
        // Indexer queries, then the values.
        Section section(pdl, 1);
        kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wiq, index_q, Hi * Di, E, Hi * Di, T, qs[1]);
        kernels::QsaDecQPost part = qpost;
        part.mode = 2;
        kernels::qsa_dec_q_post(&part, T, shape, kernels::rope_tab_global(), qs[1]);
        record(ev[4], qs[1]);
        if (kv_after_q) wait(qs[1], ev[0]);
        window_projection(kProjAttnKv, wv->alt_form, at<const void>(wv->alt_address), act, v_rows, E, kv_width, T,
                          qs[1]);
        record(ev[1], qs[1]);
      }
      {
        // Indexer keys into the pooled keys, then the block selection.
        Section section(pdl, 1);
        kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wik, keys, Di, E, Di, T, qs[2]);
        kernels::QsaDecKvPost rec;
        qsa_post_args(rec, ordinal, wkn, wikn, 2);
        qsa_kv_post(rec, ordinal, int8, qs[2]);
        wait(qs[2], ev[4]);
        select_blocks(qs[2]);
        record(ev[2], qs[2]);
        if (kv_after_q) wait(qs[0], ev[0]);
      }
      {
        // Keys, then the K/V post into the pools once the values are there.
        Section section(pdl, 1);
        window_projection(kProjAttnKv, wk->alt_form, at<const void>(wk->alt_address), act, k_rows, E, kv_width, T,
                          qs[0]);
        wait(qs[0], ev[1]);
        kernels::QsaDecKvPost rec;
        qsa_post_args(rec, ordinal, wkn, wikn, 1);
        qsa_kv_post(rec, ordinal, int8, qs[0]);
        record(ev[3], qs[0]);
      }
      if (!kv_after_q) q_projection(*wq, half_q, pdl);
      stamp(layer, 7);
      stamp(layer, 8);
      stamp(layer, 9);
      {
        kernels::QsaDecQPost part = qpost;
        part.mode = 1;
        kernels::qsa_dec_q_post(&part, T, shape, kernels::rope_tab_global(), stream);
      }
      if (half_q) {
        // The gate values on the first attention stream while the attention starts.
        record(ev[0], stream);
        wait(qs[0], ev[0]);
        Section section(false, 0);
        kernels::native::qsa_qproj_half(wq->alt_form, at<const void>(wq->alt_address), act, q_half, E,
                                        static_cast<int>(2 * Hq * Dk), T, 1,
                                        (3 * kernels::native::qproj_sm_count() + 4) / 8, qs[0]);
        record(ev[1], qs[0]);
      }
      wait(stream, ev[3]);
      wait(stream, ev[2]);
      post_done = post4;
    } else {
      {
        Section section(pdl, 0);
        if (!q8_ready) quantize_rows_q8_1(mix, act, E, T, stream);
        if (multi) {
          kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wik, keys, Di, E, Di, T, stream);
        } else {
          for (int32_t i = 0; i < T; ++i)
            kernels::bf16_gemv_fp32_mmvf(mix + i * E, wik, keys + i * Di, E, Di, stream);
        }
        stamp(layer, 7);
        window_projection(kProjAttnKv, wk->alt_form, at<const void>(wk->alt_address), act, k_rows, E, kv_width, T,
                          stream);
        window_projection(kProjAttnKv, wv->alt_form, at<const void>(wv->alt_address), act, v_rows, E, kv_width, T,
                          stream);
      }
      if (post8 || post4) {
        kernels::QsaDecKvPost rec;
        qsa_post_args(rec, ordinal, wkn, wikn, 0);
        qsa_kv_post(rec, ordinal, int8, stream);
        stamp(layer, 8);
      } else {
        // The keys' norm and rotary, the rotation of the rotated formats, then the appends.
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
            kernels::kv_append_q8(q.k_int8, nullptr, q.k_int8_scales, nullptr, q.ring_table, step_pos(i), kr,
                                  nullptr, shape, stream, &q.host_planes);
            kernels::kv_append_q4(nullptr, q.v_4bit, q.ring_table, step_pos(i), nullptr, vr, shape, stream,
                                  &q.host_planes, q.is_nvfp4 != 0);
          } else if (four_bit) {
            kernels::kv_append_q4(q.k_4bit, q.v_4bit, q.ring_table, step_pos(i), kr, vr, shape, stream,
                                  &q.host_planes, q.is_nvfp4 != 0);
          } else if (int8) {
            kernels::kv_append_q8(q.k_int8, q.v_int8, q.k_int8_scales, q.v_int8_scales, q.ring_table, step_pos(i),
                                  kr, vr, shape, stream, &q.host_planes);
          } else {
            kernels::kv_append(q.k_half, q.v_half, q.ring_table, step_pos(i), kr, vr, shape, stream,
                               &q.host_planes);
          }
        }
        kernels::QsaIndexerState pool;
        pool.idx_ring = q.pool_carry;
        pool.idx_open = q.pool_sum;
        pool.idx_pool = q.pooled_keys;
        pool.idx_stride = q.pooled_stride;
        pool.idx_committed = static_cast<int32_t*>(q.pool_word);
        for (int32_t i = 0; i < T; ++i)
          kernels::native_qsa_indexer_append(keys + i * Di, step_pos(i), 0, wikn, 1e-6f, pool, shape, q.cells,
                                             kernels::rope_tab_global(), stream, k_positions + i * Hk);
      }
      stamp(layer, 9);
      // The queries: the fused query/gate projection, then the fused post, or the split of the
      // query halves with their norm, rotary and rotation, and the indexer queries.
      const bool indexer_done = (post8 || post4) && (multi || post4);
      q_projection(*wq, false, pdl && post8 && multi);
      if (indexer_done) {
        Section section(pdl, 0);
        kernels::bf16_gemv_fp32_mmvf_multi(mix, E, wiq, index_q, Hi * Di, E, Hi * Di, T, stream);
      }
      const uint64_t row_bytes = static_cast<uint64_t>(Dk) * 4;
      if (post8 || post4) {
        if (!indexer_done)
          for (int32_t i = 0; i < T; ++i)
            kernels::bf16_gemv_fp32_mmvf(mix + i * E, wiq, index_q + i * Hi * Di, E, Hi * Di, stream);
        kernels::QsaDecQPost both = qpost;
        both.mode = 0;
        kernels::qsa_dec_q_post(&both, T, shape, kernels::rope_tab_global(), stream);
        post_done = post4;
      } else if (multi) {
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
    }
    stamp(layer, 10);
    // The block selection, the ring moves of streamed blocks and the attention.
    if (!branched) select_blocks(stream);
    stamp(layer, 11);
    auto* partials = static_cast<float*>(p.attn_partials);
    bool gated = false, use_v2 = false;
    if (batch) {
      if (e.slots_streamed) kernels::kv_stream_copy_seg(table, candidates, steps, static_cast<int32_t>(e.qsa_candidates), shape, stream);
      stamp(layer, 12);
      Section section(pdl, 0);
      if (k8v5) {
        kernels::qsa_decode_attn_seg_k8v5(q_rows, &table, candidates, steps, e.qsa_candidates, &shape, partials,
                                          attn_a, T, stream);
      } else {
        gated = true;
        kernels::qsa_dec_attn_seg(q_rows, &table, int8, candidates, steps, e.qsa_candidates, &shape, partials,
                                  attn_a, T, stream, q_half, attn_b, act);
      }
    } else {
      q.move_blocks(geometry, candidates, steps, T, static_cast<int32_t>(e.qsa_candidates), stream);
      stamp(layer, 12);
      const kernels::QsaAttnPools pools = q.attn_pools();
      const bool supported = kernels::qsa_dec_attn_supported(&pools, &shape);
      gated = !rotated && !k8v4 && supported;
      use_v2 = gated || (post_done && supported);
      Section section(pdl, 0);
      if (use_v2) {
        kernels::qsa_dec_attn(q_rows, &pools, candidates, steps, e.qsa_candidates, &shape, partials, attn_a, T,
                              stream, gated ? q_half : nullptr, gated ? attn_b : nullptr, gated ? act : nullptr,
                              half_q ? e.qsa_events[1] : nullptr);
      } else {
        kernels::qsa_decode_attn_batch(q_rows, &pools, candidates, steps, e.qsa_candidates, &shape, partials,
                                       attn_a, T, stream);
      }
    }
    stamp(layer, 13);
    if (rotated || k8v4) kernels::fwht256(attn_a, attn_a, T * Hq, stream);
    if (half_q && !use_v2 && cudaStreamWaitEvent(stream, e.qsa_events[1], 0) != cudaSuccess)
      return fail(at_layer + "the attention branch join failed");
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
