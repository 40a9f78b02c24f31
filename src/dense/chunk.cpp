// The prompt chunk runner: one chunk of prompt rows through every layer of the model in the
// prompt forms (prompt workspaces, loaded weights, the prompt attention and GDN kernels), with
// streamed K/V cells read from the model's device copy.
#include <algorithm>
#include <initializer_list>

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
#include "prefill/lowp/fp4_dense.h"
#include "prefill/lowp/fp8_gemm.h"
#include "model/beside_credit.h"

namespace trevik::dense {

namespace {

int64_t attention_scratch_floats(const Model& m) {
  return kernels::gqa_decode_attn_scratch(m.prompt_chunk, m.n_head, 3);
}

// The type of a group of projections that are all F8_E4M3 or all NVFP4 planes, else -1.
int32_t low_group(std::initializer_list<const Linear*> group) {
  // A mixed group gives -1 because the low-precision paths quantize the input once and share it
  // among the products of the group. The first entry is read unconditionally, so the list must not
  // be empty.
  const int32_t t = (*group.begin())->type;
  if (t != kTypeF8E4M3 && t != kTypeNvfp4Planes) return -1;
  for (const Linear* l : group)
    if (l->type != t) return -1;
  return t;
}

uint8_t* bytes(void* p) {
  return static_cast<uint8_t*>(p);
}

// The row scales of an FP8 activation block of rows x width codes.
float* fp8_scales(void* block, int64_t rows, int64_t width) {
  // The scales follow the one-byte codes at the next multiple of 16: 3 rows of 100 codes take 300
  // bytes, so the scales start at byte 304. A writer and the product that reads the block must
  // agree on rows and width.
  return reinterpret_cast<float*>(bytes(block) + (rows * width + 15) / 16 * 16);
}

}  // namespace

// Runs one chunk: inputs, layers, then chunk_finish. A layer-split model goes to split_chunk,
// which is not told about beside, so the pacing below applies to a model without a split.
bool Model::run_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                      int64_t position, const int32_t* positions, std::string& error, bool beside) {
  if (!prepare_prompt(error)) return false;
  if (layer_split) return split_chunk(card, tokens, embeddings, rows, position, positions, error);
  if (!chunk_inputs(card, tokens, embeddings, rows, positions, error)) return false;
  cudaStream_t s = card.stream;
  if (!beside) {
    chunk_layers(card, rows, position, 0, n_layer);
  } else {
    // Beside decoding slots: layer pairs, each paid from the prompt credit, at most two in flight.
    for (int32_t i = 0, p = 0; i < n_layer; i += 2, ++p) {
      const int32_t end = std::min(i + 2, n_layer);
      // Two events alternate, so pair p waits for the event pair p - 2 recorded: pair 2 waits for
      // pair 0 and then records over its event. The wait has to come before the layers are queued,
      // or a third pair would be in flight.
      if (p >= 2) cudaEventSynchronize(prompt_events[2 + p % 2]);
      model::take_beside_credit(pair_cost(rows, end - i, n_layer));
      chunk_layers(card, rows, position, i, end);
      cudaEventRecord(prompt_events[2 + p % 2], s);
    }
  }
  return chunk_finish(card, rows, position, error, positions);
}

// Walks the parts of a split model and the session's matching cards in step, carrying the residual
// rows from card to card through page-locked host memory. A card's stream is finished before the
// next one starts, so the host copy is complete when it is uploaded again.
bool Model::chain_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                        int64_t position, const int32_t* positions, std::string& error) {
  const size_t row_bytes = 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd);
  const void* carried = nullptr;  // page-locked rows the previous card left
  int64_t unused = 0;
  if (!prepare_split_cards(card, unused, error)) return false;
  const SplitCard* own = nullptr;  // the hop whose far card runs m
  SessionCard* c = &card;
  // own is taken from the part being left, before m moves on, so inside the loop it names the hop
  // that leads to the current card; it is null for the first part.
  for (Model* m = this; m != nullptr; own = m->layer_split.get(), m = m->next_part, c = c->next) {
    core::DeviceScope on(c->device >= 0 ? c->device : m->device);
    const bool first = m->first_layer == 0;
    // Parts after the first pass null inputs, which makes chunk_inputs upload the bounds and
    // positions alone; their pr.resid is filled from the carried rows instead.
    if (!m->chunk_inputs(*c, first ? tokens : nullptr, first ? embeddings : nullptr, rows, positions, error))
      return false;
    cudaStream_t s = c->stream;
    if (carried) cudaMemcpyAsync(m->pr.resid, carried, row_bytes, cudaMemcpyHostToDevice, s);
    if (own)
      m->far_chunk_layers(*c, *own, rows, position, 0, rows);
    else
      m->chunk_layers(*c, rows, position, m->first_layer, m->end_layer);
    // A part with a following hop leaves its rows in that hop's buffer 0. The last part, when
    // final_rows is set, writes buffer 1 of the calling model's hop, from where the rows can
    // return to the main card.
    if (m->layer_split) {
      cudaMemcpyAsync(m->layer_split->pinned_rows[0], m->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
      carried = m->layer_split->pinned_rows[0];
    } else if (m->final_rows) {
      cudaMemcpyAsync(layer_split->pinned_rows[1], m->pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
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
    // The main card's pr.resid still holds the rows it handed over at its hop. This copy replaces
    // them with the last layer's rows, queued ahead of chunk_finish on the same stream.
    const cudaError_t e =
        cudaMemcpyAsync(pr.resid, layer_split->pinned_rows[1], row_bytes, cudaMemcpyHostToDevice, card.stream);
    if (e != cudaSuccess) return cuda_fail("dense chunk", e, error);
  }
  return chunk_finish(card, rows, position, error, positions);
}

// Embeddings win over tokens when both are given. With neither, the bounds and positions are
// uploaded and pr.resid is left alone, which chain_chunk relies on for its later parts.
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
    // Kept now because pr.out is scratch in later steps, chunk_tap among them.
    if (pr.mtp_rows) cudaMemcpyAsync(pr.mtp_rows, pr.out, 4 * n * E, cudaMemcpyDeviceToDevice, s);
  }
  return true;
}

// Runs layers first to end - 1 on the residual rows in pr.resid. Kind 1 is attention and the rest
// go to the recurrent GDN form; a feed-forward step and the drafter tap follow either, unless the
// layer is needed for its cells or state alone.
void Model::chunk_layers(SessionCard& card, int32_t rows, int64_t position, int32_t first, int32_t end) {
  cudaStream_t s = card.stream;
  // Starts copying the streamed history of a coming attention layer while other work still runs.
  // The device copy is one set of buffers shared by the attention layers, so the first event holds
  // the copy back until the work queued so far has finished with it; the second tells
  // chunk_kv_view that the history has arrived. Cells from position on are left out, since this
  // chunk has yet to write them.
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
      // Queued after this layer's attention, which has then read the shared copy, and before its
      // feed-forward step, so the transfer can overlap that step and the GDN layers in between.
      if (next >= 0 && !cells_only(next)) prefetch(next);
    } else {
      // Unlike attention, the GDN step has no shortened form: it runs in full to advance its
      // state, and just the feed-forward step and the tap are dropped.
      gdn_chunk(card, y, gdn_index[static_cast<size_t>(i)], rows, s);
      if (cells_only(i)) break;
    }
    ffn_chunk(y, rows, s);
    chunk_tap(card, i, rows);
  }
}

// Cells a to b - 1 count from far.start and keep the same offset in the device copy. An empty
// range copies nothing, and a plane missing on either side is skipped.
void Model::stream_kv_in(const kernels::KvFar& far, int64_t a, int64_t b, cudaStream_t stream) {
  if (b <= a) return;
  // With 8 key heads of 256 values a cell is 2048 codes plus 64 bytes of scales in the int8 form,
  // and 4096 bytes in the 16-bit form, for keys and again for values.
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

// Makes the streamed cells up to end readable on the card. The prefetch brought those before
// position; the cells this chunk has just written are added here, so the call must follow
// chunk_qkv_cells. When streaming starts at or after end, nothing is copied and the host entry is
// returned as it is.
kernels::KvFar Model::chunk_kv_view(SessionCard& card, int32_t slot, int64_t position, int64_t end,
                                    cudaStream_t stream) {
  const kernels::KvFar& far = card.kv_stream[static_cast<size_t>(slot)];
  const int64_t start = far.start;
  if (start >= end) return far;
  if (start < position) cudaStreamWaitEvent(stream, kv_stream_events[1], 0);
  // Streaming from 1000 with a chunk from 1500 up to 2012 copies cells 500 to 1011 here. Streaming
  // from 1600 would begin inside the chunk, so the lower bound is held at 0.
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

// Normalises and quantizes the residual rows in one kernel. The codes go to pr.quant for FP8 or to
// pr.fp4 with its scales for NVFP4, where chunk_low_products finds them. normalised may be null
// when the caller needs the codes alone.
void Model::chunk_low_norm(int32_t type, const void* norm, int64_t rows, void* normalised, cudaStream_t stream) {
  const auto* resid = static_cast<const __nv_bfloat16*>(pr.resid);
  const auto* w = static_cast<const float*>(norm);
  if (type == kTypeF8E4M3)
    prefill::fp8::quantize_norm(resid, w, rms_eps, rows, n_embd, bytes(pr.quant),
                                static_cast<__nv_bfloat16*>(normalised), stream);
  else
    prefill::fp4_dense::rms_norm_quantize(resid, w, rms_eps, rows, n_embd, bytes(pr.fp4),
                                          static_cast<float*>(pr.fp4_scales), static_cast<__nv_bfloat16*>(normalised),
                                          stream);
}

// Multiplies the rows last quantized by each listed matrix. FP8 does it in one call with room for
// three segments and takes the column count and output format from the first entry, so a list
// holds one to three matrices that agree on both; NVFP4 runs them one by one.
void Model::chunk_low_products(int32_t type, const std::vector<LowOut>& list, int64_t rows, cudaStream_t stream) {
  if (type == kTypeF8E4M3) {
    prefill::fp8::Segment segments[3];
    for (size_t i = 0; i < list.size(); ++i) {
      const Linear& w = *list[i].linear;
      segments[i] = {bytes(w.data), w.rows, static_cast<const float*>(w.scale), list[i].out, w.rows};
    }
    prefill::fp8::gemm(segments, static_cast<int>(list.size()), list.front().linear->cols, bytes(pr.quant), rows,
                       list.front().bf16 ? 2 : 0, stream);
    return;
  }
  for (const LowOut& p : list) {
    const Linear& w = *p.linear;
    if (p.bf16)
      prefill::fp4_dense::product_bf16(bytes(w.data), static_cast<const float*>(w.scale), w.rows, w.cols,
                                       bytes(pr.fp4), static_cast<const float*>(pr.fp4_scales), rows,
                                       static_cast<__nv_bfloat16*>(p.out), w.rows, stream);
    else
      prefill::fp4_dense::product(bytes(w.data), static_cast<const float*>(w.scale), w.rows, w.cols, bytes(pr.fp4),
                                  static_cast<const float*>(pr.fp4_scales), rows, static_cast<float*>(p.out), w.rows,
                                  false, stream);
  }
}

// Adds a product to the residual from bf16 rows whose largest values the preceding kernel already
// found. It quantizes over pr.fp4, so the products of the layer's input must be queued before it.
void Model::chunk_fp4_add(const Linear& w, const uint16_t* x, const float* amax, int64_t width, int64_t rows,
                          cudaStream_t stream) {
  prefill::fp4_dense::quantize_amax(reinterpret_cast<const __nv_bfloat16*>(x), amax, rows, width, width,
                                    bytes(pr.fp4), static_cast<float*>(pr.fp4_scales), stream);
  prefill::fp4_dense::product_add_bf16(bytes(w.data), static_cast<const float*>(w.scale), w.rows, w.cols,
                                       bytes(pr.fp4), static_cast<const float*>(pr.fp4_scales), rows,
                                       static_cast<__nv_bfloat16*>(pr.resid), w.rows, stream);
}

// Projects the chunk's keys and values into the caches, and the queries too when asked. The result
// tells the caller how to read pr.qg and pr.attn_out: bf16 for true, f32 for false. attn_output
// belongs to the group test because the caller picks its output path by the same result.
bool Model::chunk_qkv_cells(const Layer& y, void* k, void* v, const kernels::KvInt8& planes,
                            const kernels::KvFar& far, int32_t rows, int64_t position, bool queries,
                            cudaStream_t stream) {
  const int32_t low = low_group({&y.attn_q, &y.attn_k, &y.attn_v, &y.attn_output});
  if (low >= 0) {
    // bf16 projections straight from the low-precision rows; bf16 prepared queries.
    chunk_low_norm(low, y.attn_norm, rows, nullptr, stream);
    std::vector<LowOut> list;
    if (queries) list.push_back({&y.attn_q, pr.qg, true});
    list.push_back({&y.attn_k, pr.k, true});
    list.push_back({&y.attn_v, pr.v, true});
    chunk_low_products(low, list, rows, stream);
    // pr.qg must stay intact after this call: the prepared queries go to pr.attn_out, and the gate
    // step reads pr.qg again after the attention.
    kernels::attn_qk_prepare_bf16(queries ? static_cast<const uint16_t*>(pr.qg) : nullptr,
                                  static_cast<const uint16_t*>(pr.k), static_cast<const uint16_t*>(pr.v),
                                  static_cast<const float*>(y.attn_q_norm), static_cast<const float*>(y.attn_k_norm),
                                  rms_eps, rope(), pr.positions, rows, queries ? n_head : 0, n_head_kv,
                                  queries ? static_cast<uint16_t*>(pr.attn_out) : nullptr, k, v, position, stream,
                                  &planes, &far);
    return true;
  }
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid), static_cast<const float*>(y.attn_norm),
                              normed, rows, n_embd, rms_eps, stream);
  int32_t prepared = -1;
  auto project = [&](const Linear& w, void* out) {
    // Quantizes again when the type differs from the previous projection's: q and k of one type
    // and v of another need two conversions.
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
  return false;
}

// rows < 0: cells only (the keys and values of -rows rows, no queries and no attention).
void Model::attention_chunk(const Layer& y, SessionCard& card, int32_t slot, int32_t rows, int64_t position,
                            cudaStream_t stream) {
  const bool cells = rows < 0;
  const int32_t n = cells ? -rows : rows;
  const size_t j = static_cast<size_t>(slot);
  const kernels::KvInt8 planes = card.kv_planes[j];
  // The cells are written first, because the attention below covers the chunk's own positions as
  // well as the history.
  const bool low = chunk_qkv_cells(y, card.k_layers[j], card.v_layers[j], planes, card.kv_stream[j], n, position,
                                   !cells, stream);
  if (cells) return;
  const kernels::KvFar view = chunk_kv_view(card, slot, position, position + n, stream);
  kernels::KvInt8 read = planes;
  // The prompt kernels get 4-bit caches as an int8 copy reaching to the end of the chunk. The copy
  // buffers belong to the model and are refilled for each layer, so this layer's attention must be
  // queued before another layer converts.
  if (planes.fp4) {
    kernels::KvInt8 copy;
    copy.k = nvfp4_prompt_k8;
    copy.v = nvfp4_prompt_v8;
    copy.k_scale = nvfp4_prompt_ks;
    copy.v_scale = nvfp4_prompt_vs;
    kernels::kv4_to_int8(&planes, &copy, position + n, n_head_kv, stream);
    read = copy;
  }
  const int64_t width = static_cast<int64_t>(n_head) * head_dim;
  if (low) {
    // bf16 queries: quantized caches read them as they are, fp16 caches read f32 copies.
    const bool coded = planes.k != nullptr;
    auto* attn16 = static_cast<uint16_t*>(pr.attn_tmp);
    float* attn32 = static_cast<float*>(pr.attn_tmp);
    if (coded) {
      kernels::gqa_prompt_attn_bf16(static_cast<const uint16_t*>(pr.attn_out), n_head, n_head_kv, position, n,
                                    attn16, stream, &read, static_cast<float*>(pr.attn_scratch),
                                    attention_scratch_floats(*this), &view);
      if (planes.k8v5) kernels::kv8_rotate_rows_bf16(attn16, static_cast<int64_t>(n) * n_head, stream);
    } else {
      // pr.attn_gated lends its space to the f32 queries here; the gate writes to it after the
      // attention has read them.
      float* q = static_cast<float*>(pr.attn_gated);
      kernels::to_f32(static_cast<const uint16_t*>(pr.attn_out), q, n * width, stream);
      kernels::gqa_prompt_attn(q, card.k_layers[j], card.v_layers[j], n_head, n_head_kv, position, n, attn32, stream,
                               &read, static_cast<float*>(pr.attn_scratch), attention_scratch_floats(*this), &view);
    }
    const auto* qg = static_cast<const uint16_t*>(pr.qg);
    // The FP8 gate writes over the codes in pr.quant, which the query, key and value products have
    // consumed by now. chunk_f8_add finds the new codes there.
    if (y.attn_output.type == kTypeF8E4M3) {
      // The gated rows go straight into the FP8 activation block.
      if (coded)
        kernels::attn_gate_e4m3_bf16(attn16, qg, n, n_head, bytes(pr.quant), fp8_scales(pr.quant, n, width), stream);
      else
        kernels::attn_gate_e4m3(attn32, qg, n, n_head, bytes(pr.quant), fp8_scales(pr.quant, n, width), stream);
      chunk_f8_add(y.attn_output, n, stream);
    } else {
      auto* gated = static_cast<uint16_t*>(pr.attn_gated);
      auto* amax = static_cast<float*>(pr.fp4_amax);
      if (coded)
        kernels::attn_gate_bf16_bf16(attn16, qg, n, n_head, gated, amax, stream);
      else
        kernels::attn_gate_bf16(attn32, qg, n, n_head, gated, amax, stream);
      chunk_fp4_add(y.attn_output, gated, amax, width, n, stream);
    }
    return;
  }
  float* attn = static_cast<float*>(pr.attn_tmp);
  kernels::gqa_prompt_attn(static_cast<const float*>(pr.attn_out), card.k_layers[j], card.v_layers[j], n_head,
                           n_head_kv, position, n, attn, stream, &read, static_cast<float*>(pr.attn_scratch),
                           attention_scratch_floats(*this), &view);
  if (planes.k8v5) kernels::kv8_rotate_rows(attn, static_cast<int64_t>(n) * n_head, stream);
  float* gated = static_cast<float*>(pr.attn_gated);
  kernels::attn_gate(attn, static_cast<const float*>(pr.qg), gated, n, n_head, stream);
  chunk_down_add(y.attn_output, gated, width, n, stream);
}

// One GDN layer in f32, or gdn_chunk_low when its three projections share a low-precision type. It
// adds its output to pr.resid and carries the session's recurrent state forward, so the chunks of
// a session must run in order and once.
void Model::gdn_chunk(SessionCard& card, const Layer& y, int32_t slot, int32_t rows, cudaStream_t stream) {
  const int32_t low = low_group({&y.attn_qkv, &y.attn_gate, &y.ssm_out});
  if (low >= 0) return gdn_chunk_low(card, y, slot, rows, low, stream);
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
  // The slot's block begins with the state matrices and the convolution history follows: with
  // ssm_d_state 128 and ssm_dt_rank 16 the history starts at float 262144.
  float* history = state + static_cast<int64_t>(ssm_d_state) * ssm_d_state * ssm_dt_rank;
  float* out = static_cast<float*>(pr.gdn_c);
  kernels::gdn_recurrence(state, history, static_cast<const float*>(pr.gdn_qkv),
                          static_cast<const float*>(y.ssm_conv1d), g, beta, static_cast<const float*>(pr.gdn_gate),
                          static_cast<const float*>(y.ssm_norm), rms_eps, pr.gdn_scratch,
                          static_cast<__nv_bfloat16*>(pr.gdn_b), nullptr, rows, stream, gdn_fixed_one, out,
                          nullptr, nullptr, ssm_dt_rank, nullptr, nullptr);
  chunk_down_add(y.ssm_out, out, static_cast<int64_t>(ssm_dt_rank) * ssm_d_state, rows, stream);
}

// The bf16 form: pr.normed holds bf16 rows here, written beside the codes because the gating
// projection needs unquantized input.
void Model::gdn_chunk_low(SessionCard& card, const Layer& y, int32_t slot, int32_t rows, int32_t low,
                          cudaStream_t stream) {
  auto* normed = static_cast<__nv_bfloat16*>(pr.normed);
  chunk_low_norm(low, y.attn_norm, rows, normed, stream);
  chunk_low_products(low, {{&y.attn_qkv, pr.gdn_qkv, true}, {&y.attn_gate, pr.gdn_gate, true}}, rows, stream);
  float* g = static_cast<float*>(pr.gdn_gating_a);
  float* beta = static_cast<float*>(pr.gdn_gating_b);
  kernels::gdn_gating_proj_bf16(normed, static_cast<const __nv_bfloat16*>(y.ssm_alpha_beta),
                                static_cast<const float*>(y.ssm_dt_bias), static_cast<const float*>(y.ssm_a), g, beta,
                                rows, ssm_dt_rank, n_embd, stream);
  float* state = card.rec_state + static_cast<int64_t>(slot) * card.rec_floats;
  float* history = state + static_cast<int64_t>(ssm_d_state) * ssm_d_state * ssm_dt_rank;
  const int64_t width = static_cast<int64_t>(ssm_dt_rank) * ssm_d_state;
  const bool f8 = low == kTypeF8E4M3;
  auto* out16 = static_cast<__nv_bfloat16*>(pr.gdn_c);
  auto* amax = static_cast<float*>(pr.fp4_amax);
  // FP8 output rows go straight into the activation block of the output product.
  kernels::gdn_recurrence_bf16(state, history, static_cast<const __nv_bfloat16*>(pr.gdn_qkv),
                               static_cast<const float*>(y.ssm_conv1d), g, beta,
                               static_cast<const __nv_bfloat16*>(pr.gdn_gate), static_cast<const float*>(y.ssm_norm),
                               rms_eps, pr.gdn_scratch, static_cast<__nv_bfloat16*>(pr.gdn_b), rows, stream,
                               gdn_fixed_one, f8 ? bytes(pr.quant) : nullptr,
                               f8 ? fp8_scales(pr.quant, rows, width) : nullptr, f8 ? nullptr : out16,
                               f8 ? nullptr : amax, ssm_dt_rank, nullptr, nullptr);
  // Just one pair of outputs was passed above: codes and scales in pr.quant for FP8, or bf16 rows
  // with their largest values for NVFP4, so the add must follow the same choice.
  if (f8)
    chunk_f8_add(y.ssm_out, rows, stream);
  else
    chunk_fp4_add(y.ssm_out, reinterpret_cast<const uint16_t*>(out16), amax, width, rows, stream);
}

// Models with experts go to moe_chunk. The other paths share one shape: normalise pr.resid,
// project to gate and up, combine them, and add the down product to pr.resid last, since the
// residual is their input until then.
void Model::ffn_chunk(const Layer& y, int32_t rows, cudaStream_t stream) {
  if (n_expert >= 1) return moe_chunk(y, rows, stream);
  const int32_t low = low_group({&y.ffn_gate, &y.ffn_up, &y.ffn_down});
  if (low == kTypeNvfp4Planes) {
    // Gate, up and SwiGLU in one launch with the rows' largest values for the down product.
    auto* act = static_cast<__nv_bfloat16*>(pr.act);
    auto* amax = static_cast<float*>(pr.fp4_amax);
    chunk_low_norm(low, y.post_attention_norm, rows, nullptr, stream);
    prefill::fp4_dense::swiglu(bytes(y.ffn_gate.data), bytes(y.ffn_up.data), static_cast<const float*>(y.ffn_gate.scale),
                               static_cast<const float*>(y.ffn_up.scale), n_ff, n_embd, bytes(pr.fp4),
                               static_cast<const float*>(pr.fp4_scales), rows, act, n_ff, stream, amax);
    chunk_fp4_add(y.ffn_down, reinterpret_cast<const uint16_t*>(act), amax, n_ff, rows, stream);
    return;
  }
  if (low == kTypeF8E4M3) {
    float* gate = static_cast<float*>(pr.gate);
    float* up = static_cast<float*>(pr.up);
    float* act = static_cast<float*>(pr.act);
    chunk_low_norm(low, y.post_attention_norm, rows, nullptr, stream);
    chunk_low_products(low, {{&y.ffn_gate, gate, false}, {&y.ffn_up, up, false}}, rows, stream);
    kernels::swiglu_scaled(gate, up, nullptr, nullptr, act, rows, n_ff, n_ff, stream);
    prefill::fp8::quantize(act, rows, n_ff, n_ff, bytes(pr.quant), stream);
    chunk_f8_add(y.ffn_down, rows, stream);
    return;
  }
  float* normed = static_cast<float*>(pr.normed);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid),
                              static_cast<const float*>(y.post_attention_norm), normed, rows, n_embd, rms_eps,
                              stream);
  chunk_quantize(normed, y.ffn_gate.type, n_embd, rows, stream);
  float* gate = static_cast<float*>(pr.gate);
  float* up = static_cast<float*>(pr.up);
  chunk_product(y.ffn_gate, gate, rows, stream);
  // One conversion serves both matrices unless their types differ.
  if (y.ffn_up.type != y.ffn_gate.type) chunk_quantize(normed, y.ffn_up.type, n_embd, rows, stream);
  chunk_product(y.ffn_up, up, rows, stream);
  float* act = static_cast<float*>(pr.act);
  kernels::swiglu_scaled(gate, up, caller_scale(y.ffn_gate), caller_scale(y.ffn_up), act, rows, n_ff, n_ff,
                         stream);
  chunk_down_add(y.ffn_down, act, n_ff, rows, stream);
}

}  // namespace trevik::dense
