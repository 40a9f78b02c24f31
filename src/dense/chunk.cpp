// The prompt chunk runner: one chunk of prompt rows through every layer of the model in the
// prompt forms (prompt workspaces, loaded weights, the prompt attention and GDN kernels), with
// streamed K/V cells read from the model's device copy.
#include <algorithm>

#include "dense/model.h"
#include "dense/session.h"
#include "dense/split.h"
#include "platform/gpu/device_scope.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/gqa_prompt.h"
#include "kernels/attention/kv_convert.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/elementwise.h"
#include "kernels/gdn/gating_proj.h"
#include "kernels/gdn/gdn_prompt.h"
#include "kernels/iqmv/iq_dequant.h"
#include "model/beside_credit.h"

namespace trevik::dense {

namespace {

int64_t attention_scratch_floats(const Model& m) {
  return kernels::gqa_decode_attn_scratch(m.prompt_chunk, m.n_head, 3);
}

}  // namespace

bool Model::run_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                      int64_t position, const int32_t* positions, std::string& error, bool beside) {
  if (!prepare_prompt(error)) return false;
  if (layer_split) return chain_chunk(card, tokens, embeddings, rows, position, positions, error);
  if (!chunk_inputs(card, tokens, embeddings, rows, positions, error)) return false;
  cudaStream_t s = card.stream;
  if (!beside) {
    chunk_layers(card, rows, position, 0, n_layer);
  } else {
    // Beside decoding slots: layer pairs, each paid from the prompt credit, at most two in flight.
    for (int32_t i = 0, p = 0; i < n_layer; i += 2, ++p) {
      const int32_t end = std::min(i + 2, n_layer);
      if (p >= 2) cudaEventSynchronize(prompt_events[2 + p % 2]);
      model::take_beside_credit(pair_cost(rows, end - i, n_layer));
      chunk_layers(card, rows, position, i, end);
      cudaEventRecord(prompt_events[2 + p % 2], s);
    }
  }
  return chunk_finish(card, rows, position, error, positions);
}

bool Model::chain_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                        int64_t position, const int32_t* positions, std::string& error) {
  const size_t row_bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
  const void* carried = nullptr;  // page-locked rows the previous card left
  int64_t unused = 0;
  if (!prepare_split_cards(card, unused, error)) return false;
  const SplitCard* own = nullptr;  // the hop whose far card runs m
  SessionCard* c = &card;
  for (Model* m = this; m != nullptr; own = m->layer_split.get(), m = m->next_part, c = c->next) {
    core::DeviceScope on(c->device >= 0 ? c->device : m->device);
    const bool first = m->first_layer == 0;
    if (!m->chunk_inputs(*c, first ? tokens : nullptr, first ? embeddings : nullptr, rows, positions, error))
      return false;
    cudaStream_t s = c->stream;
    if (carried) cudaMemcpyAsync(m->pr.resid, carried, row_bytes, cudaMemcpyHostToDevice, s);
    if (own)
      m->far_chunk_layers(*c, *own, rows, position, 0, rows);
    else
      m->chunk_layers(*c, rows, position, m->first_layer, m->end_layer);
    if (m->layer_split) {
      cudaMemcpyAsync(m->layer_split->pinned_rows, m->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
      carried = m->layer_split->pinned_rows;
    } else if (m->final_rows) {
      cudaMemcpyAsync(layer_split->final_rows, m->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
    }
    const cudaError_t e = cudaStreamSynchronize(s);
    if (e != cudaSuccess || cudaPeekAtLastError() != cudaSuccess) {
      error = settings.name + ": a layer-split card failed: " +
              cudaGetErrorString(e != cudaSuccess ? e : cudaGetLastError());
      cudaGetLastError();
      return false;
    }
  }
  // The far cards' tap rows complete the block drafter's features of the chunk.
  if (!fetch_chain_taps(card, rows, 0, rows)) {
    error = settings.name + ": a layer-split card's drafter rows did not come back";
    return false;
  }
  // The MTP head reads the chunk's final rows on the main card.
  if (settings.drafter == 1) {
    const cudaError_t e =
        cudaMemcpyAsync(pr.resid, layer_split->final_rows, row_bytes, cudaMemcpyHostToDevice, card.stream);
    if (e != cudaSuccess) return cuda_fail("dense chunk", e, error);
  }
  return chunk_finish(card, rows, position, error, positions);
}

bool Model::chunk_inputs(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                         const int32_t* positions, std::string& error) {
  cudaStream_t s = card.stream;
  const int32_t bounds[2] = {0, rows};
  const size_t n = static_cast<size_t>(rows), E = static_cast<size_t>(n_embd);
  cudaError_t e = cudaMemcpyAsync(pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess) e = cudaMemcpyAsync(pr.positions, positions, 12 * n, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess && embeddings)
    e = cudaMemcpyAsync(pr.out, embeddings, 4 * n * E, cudaMemcpyHostToDevice, s);
  else if (e == cudaSuccess && tokens)
    e = cudaMemcpyAsync(pr.token_ids, tokens, 4 * n, cudaMemcpyHostToDevice, s);
  if (e != cudaSuccess) return cuda_fail("dense chunk", e, error);
  if (!embeddings && tokens)
    kernels::iq_embed_rows(kTypeBF16, weights.token_embd, 2 * static_cast<int64_t>(n_embd), n_vocab, pr.token_ids,
                           rows, n_embd, static_cast<float*>(pr.out), s);
  if (embeddings || tokens) {
    kernels::to_bf16(static_cast<const float*>(pr.out), static_cast<uint16_t*>(pr.resid),
                     static_cast<int64_t>(n * E), s);
    if (pr.mtp_rows) cudaMemcpyAsync(pr.mtp_rows, pr.out, 4 * n * E, cudaMemcpyDeviceToDevice, s);
  }
  return true;
}

void Model::chunk_layers(SessionCard& card, int32_t rows, int64_t position, int32_t first, int32_t end) {
  cudaStream_t s = card.stream;
  auto prefetch = [&](int32_t layer) {
    const int32_t slot = kv_index[static_cast<size_t>(layer)];
    if (slot < 0 || stream_from >= position) return;
    const kernels::KvFar& far = card.kv_stream[static_cast<size_t>(slot)];
    if (far.start >= position) return;
    cudaEventRecord(kv_stream_events[0], s);
    cudaStreamWaitEvent(kv_stream_stream, kv_stream_events[0], 0);
    stream_kv_in(far, 0, position - far.start, kv_stream_stream);
    cudaEventRecord(kv_stream_events[1], kv_stream_stream);
  };
  auto next_attention = [&](int32_t from) {
    for (int32_t j = from; j < end; ++j)
      if (layer_kinds[static_cast<size_t>(j)] == 1) return j;
    return -1;
  };
  // Only the cells and states of the model's last layer matter when no drafter reads the rows.
  const bool rows_needed = settings.drafter != 0 || final_rows;
  auto cells_only = [&](int32_t i) { return !rows_needed && i == n_layer - 1; };
  const int32_t first_attention = next_attention(first);
  if (first_attention >= 0 && !cells_only(first_attention)) prefetch(first_attention);
  for (int32_t i = first; i < end; ++i) {
    const Layer& y = weights.layers[static_cast<size_t>(i)];
    if (layer_kinds[static_cast<size_t>(i)] == 1) {
      attention_chunk(y, card, kv_index[static_cast<size_t>(i)], cells_only(i) ? -rows : rows, position, s);
      if (cells_only(i)) break;
      const int32_t next = next_attention(i + 1);
      if (next >= 0 && !cells_only(next)) prefetch(next);
    } else {
      gdn_chunk(card, y, gdn_index[static_cast<size_t>(i)], rows, s);
      if (cells_only(i)) break;
    }
    ffn_chunk(y, rows, s);
    chunk_tap(card, i, rows);
  }
}

void Model::stream_kv_in(const kernels::KvFar& far, int64_t a, int64_t b, cudaStream_t stream) {
  if (b <= a) return;
  const size_t t = static_cast<size_t>(n_head_kv) * static_cast<size_t>(head_dim);
  const size_t first = static_cast<size_t>(a), cells = static_cast<size_t>(b - a);
  auto copy = [&](void* dst, const void* src, size_t cell_bytes) {
    if (!dst || !src) return;
    cudaMemcpyAsync(static_cast<char*>(dst) + first * cell_bytes, static_cast<const char*>(src) + first * cell_bytes,
                    cells * cell_bytes, cudaMemcpyHostToDevice, stream);
  };
  if (far.k) {
    copy(kv_stream_k8, far.k, t);
    copy(kv_stream_v8, far.v, t);
    copy(kv_stream_ks, far.k_scale, t / 32);
    copy(kv_stream_vs, far.v_scale, t / 32);
  } else {
    copy(kv_stream_k16, far.k16, 2 * t);
    copy(kv_stream_v16, far.v16, 2 * t);
  }
}

kernels::KvFar Model::chunk_kv_view(SessionCard& card, int32_t slot, int64_t position, int64_t end,
                                    cudaStream_t stream) {
  const kernels::KvFar& far = card.kv_stream[static_cast<size_t>(slot)];
  const int64_t start = far.start;
  if (start >= end) return far;
  if (start < position) cudaStreamWaitEvent(stream, kv_stream_events[1], 0);
  stream_kv_in(far, std::max<int64_t>(position - start, 0), end - start, stream);
  kernels::KvFar view;
  view.start = start;
  if (far.k) {
    view.k = kv_stream_k8;
    view.v = kv_stream_v8;
    view.k_scale = kv_stream_ks;
    view.v_scale = kv_stream_vs;
  } else {
    view.k16 = kv_stream_k16;
    view.v16 = kv_stream_v16;
  }
  return view;
}

void Model::chunk_qkv_cells(const Layer& y, void* k, void* v, const kernels::KvInt8& planes,
                            const kernels::KvFar& far, int32_t rows, int64_t position, bool queries,
                            cudaStream_t stream) {
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid), static_cast<const float*>(y.attn_norm),
                              normed, rows, n_embd, rms_eps, stream);
  int32_t prepared = -1;
  auto project = [&](const Linear& w, void* out) {
    if (w.type != prepared) chunk_quantize(normed, w.type, n_embd, rows, stream);
    prepared = w.type;
    chunk_product(w, static_cast<float*>(out), rows, stream);
  };
  if (queries) project(y.attn_q, pr.qg);
  project(y.attn_k, pr.k);
  project(y.attn_v, pr.v);
  kernels::attn_qk_prepare(static_cast<const float*>(pr.qg), static_cast<const float*>(pr.k),
                           static_cast<const float*>(pr.v), static_cast<const float*>(y.attn_q_norm),
                           static_cast<const float*>(y.attn_k_norm), rms_eps, rope(), pr.positions, rows,
                           queries ? n_head : 0, n_head_kv, static_cast<float*>(pr.attn_out), k, v, position, stream,
                           256, true, 0, nullptr, &planes, &far);
}

// rows < 0: cells only (the keys and values of -rows rows, no queries and no attention).
void Model::attention_chunk(const Layer& y, SessionCard& card, int32_t slot, int32_t rows, int64_t position,
                            cudaStream_t stream) {
  const bool cells = rows < 0;
  const int32_t n = cells ? -rows : rows;
  const size_t j = static_cast<size_t>(slot);
  const kernels::KvInt8 planes = card.kv_planes[j];
  chunk_qkv_cells(y, card.k_layers[j], card.v_layers[j], planes, card.kv_stream[j], n, position, !cells, stream);
  if (cells) return;
  const kernels::KvFar view = chunk_kv_view(card, slot, position, position + n, stream);
  kernels::KvInt8 read = planes;
  if (planes.fp4) {
    kernels::KvInt8 copy;
    copy.k = nvfp4_prompt_k8;
    copy.v = nvfp4_prompt_v8;
    copy.k_scale = nvfp4_prompt_ks;
    copy.v_scale = nvfp4_prompt_vs;
    kernels::kv4_to_int8(&planes, &copy, position + n, n_head_kv, stream);
    read = copy;
  }
  float* attn = static_cast<float*>(pr.attn_tmp);
  kernels::gqa_prompt_attn(static_cast<const float*>(pr.attn_out), card.k_layers[j], card.v_layers[j], n_head,
                           n_head_kv, position, n, attn, stream, &read, static_cast<float*>(pr.attn_scratch),
                           attention_scratch_floats(*this), &view);
  if (planes.k8v5) kernels::kv8_rotate_rows(attn, static_cast<int64_t>(n) * n_head, stream);
  float* gated = static_cast<float*>(pr.attn_gated);
  kernels::attn_gate(attn, static_cast<const float*>(pr.qg), gated, n, n_head, stream);
  chunk_down_add(y.attn_output, gated, static_cast<int64_t>(n_head) * head_dim, n, stream);
}

void Model::gdn_chunk(SessionCard& card, const Layer& y, int32_t slot, int32_t rows, cudaStream_t stream) {
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid), static_cast<const float*>(y.attn_norm),
                              normed, rows, n_embd, rms_eps, stream);
  chunk_quantize(normed, y.attn_qkv.type, n_embd, rows, stream);
  chunk_product(y.attn_qkv, static_cast<float*>(pr.gdn_qkv), rows, stream);
  if (y.attn_gate.type != y.attn_qkv.type) chunk_quantize(normed, y.attn_gate.type, n_embd, rows, stream);
  chunk_product(y.attn_gate, static_cast<float*>(pr.gdn_gate), rows, stream);
  float* g = static_cast<float*>(pr.gdn_gating_a);
  float* beta = static_cast<float*>(pr.gdn_gating_b);
  kernels::gdn_gating_proj(normed, static_cast<const __nv_bfloat16*>(y.ssm_alpha_beta),
                           static_cast<const float*>(y.ssm_dt_bias), static_cast<const float*>(y.ssm_a), g, beta,
                           rows, ssm_dt_rank, n_embd, stream);
  float* state = card.rec_state + static_cast<int64_t>(slot) * card.rec_floats;
  float* history = state + static_cast<int64_t>(ssm_d_state) * ssm_d_state * ssm_dt_rank;
  float* out = static_cast<float*>(pr.gdn_c);
  kernels::gdn_recurrence(state, history, static_cast<const float*>(pr.gdn_qkv),
                          static_cast<const float*>(y.ssm_conv1d), g, beta, static_cast<const float*>(pr.gdn_gate),
                          static_cast<const float*>(y.ssm_norm), rms_eps, pr.gdn_scratch,
                          static_cast<__nv_bfloat16*>(pr.gdn_b), nullptr, rows, stream, gdn_fixed_one, out,
                          nullptr, nullptr, ssm_dt_rank, nullptr, nullptr);
  chunk_down_add(y.ssm_out, out, static_cast<int64_t>(ssm_dt_rank) * ssm_d_state, rows, stream);
}

void Model::ffn_chunk(const Layer& y, int32_t rows, cudaStream_t stream) {
  if (n_expert >= 1) return moe_chunk(y, rows, stream);
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid),
                              static_cast<const float*>(y.post_attention_norm), normed, rows, n_embd, rms_eps,
                              stream);
  chunk_quantize(normed, y.ffn_gate.type, n_embd, rows, stream);
  float* gate = static_cast<float*>(pr.gate);
  float* up = static_cast<float*>(pr.up);
  chunk_product(y.ffn_gate, gate, rows, stream);
  if (y.ffn_up.type != y.ffn_gate.type) chunk_quantize(normed, y.ffn_up.type, n_embd, rows, stream);
  chunk_product(y.ffn_up, up, rows, stream);
  float* act = static_cast<float*>(pr.act);
  kernels::swiglu_scaled(gate, up, static_cast<const float*>(y.ffn_gate.scale),
                         static_cast<const float*>(y.ffn_up.scale), act, rows, n_ff, n_ff, stream);
  chunk_down_add(y.ffn_down, act, n_ff, rows, stream);
}

}  // namespace trevik::dense
