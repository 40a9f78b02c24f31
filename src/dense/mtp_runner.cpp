// The MTP head's runners: one-row and multi-row steps over its own K/V history (the rows a
// window kept, or one drafted row with its scores), the captured chain-step graphs, and the
// history of a prompt chunk. Each row pairs a final hidden row of the target at p with the
// embedding of the token at p + 1 and keeps its K and V at p.
#include <algorithm>
#include <vector>

#include "dense/model.h"
#include "dense/session.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/elementwise.h"
#include "kernels/iqmv/iq_dequant.h"
#include "kernels/sampler/token_logprobs.h"
#include "prefill/mmq/mmq_bytes.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

namespace {

// The MTP layer's cells: fp16 planes at the row pitch of the session's KV arrays, nothing streamed.
kernels::KvInt8 mtp_planes(const SessionCard& card) {
  kernels::KvInt8 p;
  p.row_stride = card.kv.arrays.empty() ? 0 : static_cast<int64_t>(card.kv.first_stride);
  return p;
}

}  // namespace

const Linear& Model::mtp_head() const {
  return drafter_head.data != nullptr ? drafter_head : weights.output;
}

int64_t Model::mtp_vocab() const {
  const Linear& out = weights.output;
  if ((out.type == kTypeF8E4M3 || out.type == kTypeNvfp4Planes) && out.rows > 65536) return 65536;
  return n_vocab;
}

bool Model::mtp_inputs(SessionCard& card, int32_t rows, int64_t position, const int32_t* positions,
                       cudaStream_t stream, std::string& error) {
  const int32_t bounds[2] = {0, rows};
  const int64_t base[2] = {position, 0};
  // Pageable sources: the copies are staged before the calls return.
  cudaError_t e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess) e = cudaMemcpyAsync(dec.window_pos, base, 8, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess && positions) {
    e = cudaMemcpyAsync(dec.positions, positions, 12 * static_cast<size_t>(rows), cudaMemcpyDeviceToDevice, stream);
  } else if (e == cudaSuccess) {
    std::vector<int32_t> built(3 * static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
      for (int a = 0; a < 3; ++a)
        built[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(card.pos_shift + position + i);
    e = cudaMemcpyAsync(dec.positions, built.data(), built.size() * 4, cudaMemcpyHostToDevice, stream);
  }
  if (e != cudaSuccess) return cuda_fail("drafter", e, error);
  return true;
}

void Model::mtp_step_body(SessionCard& card, const float* hidden_in, const int32_t* tokens_in, int32_t rows,
                          float* hidden_out, void* record_out, cudaStream_t stream) {
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  const int64_t E = n_embd, r = rows;
  float* out = static_cast<float*>(dec.out);
  kernels::iq_embed_rows(kTypeBF16, weights.token_embd, 2 * E, n_vocab, tokens_in, r, E, out, stream);
  float* joined = static_cast<float*>(dec.mtp_in);
  mtp_norms(out, hidden_in, joined, r, stream);
  const Linear& fc = decode_weights.mtp_fc;
  const void* in = prepare_rows(joined, fc.type, 2 * E, r, stream);
  product(fc, in, out, r, stream);
  kernels::to_bf16(out, static_cast<uint16_t*>(dec.resid), r * E, stream);
  const Layer& y = decode_weights.mtp_layer;
  const kernels::KvInt8 planes = mtp_planes(card);
  const kernels::KvFar far;
  attention_window_kv(y, card.mtp_kv[0], card.mtp_kv[1], planes, far, r, stream, nullptr);
  if (hidden_out) {
    ffn_window(y, r, stream);
    const Linear& head = mtp_head();
    const int64_t v = mtp_vocab();
    float* normed = static_cast<float*>(dec.normed);
    const void* head_in = prepare_normed(static_cast<const uint16_t*>(dec.resid), weights.mtp_output_norm, normed,
                                         head.type, E, r, rms_eps, stream);
    Linear scored = head;
    scored.rows = v;
    float* logits = static_cast<float*>(dec.logits);
    product(scored, head_in, logits, r, stream);
    cudaMemcpyAsync(hidden_out, normed, 4 * static_cast<size_t>(r * E), cudaMemcpyDeviceToDevice, stream);
    kernels::token_logprobs(logits + (r - 1) * v, 1, static_cast<int>(v), tokens_in + (r - 1), 1,
                            static_cast<kernels::LogprobRecord*>(record_out),
                            static_cast<kernels::LogprobChunk*>(dec.logprob_blocks), stream);
  }
  kernels::pdl_restore(saved);
}

bool Model::mtp_step(SessionCard& card, const float* hidden_in, const int32_t* tokens_in, int32_t rows,
                     int64_t position, float* hidden_out, void* records_out, std::string& error,
                     const int32_t* positions, cudaStream_t stream) {
  if (rows < 1 || rows > 32) {
    error = "drafter: invalid row count";
    return false;
  }
  cudaStream_t s = stream ? stream : card.stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  if (!mtp_inputs(card, rows, position, positions, s, error)) return false;
  mtp_step_body(card, hidden_in, tokens_in, rows, hidden_out, records_out, s);
  cudaEventRecord(ws_event, s);
  return check_cuda("drafter", error);
}

bool Model::mtp_step_graph(SessionCard& card, int32_t step, const float* hidden_in, const int32_t* token_in,
                           int64_t position, float* hidden_out, void* record_out, std::string& error,
                           const int32_t* positions, cudaStream_t stream) {
  cudaStream_t s = stream ? stream : card.stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  if (!mtp_inputs(card, 1, position, positions, s, error)) return false;
  core::CapturedGraph& graph = card.graphs[kMtpGraphSlot + static_cast<size_t>(step)];
  std::string text;
  if (graph.recorded()) {
    if (!graph.launch(s, text)) {
      error = "drafter graph: " + text;
      cudaGetLastError();
      return false;
    }
  } else {
    // The first chain step of an index runs directly; its graph serves every later chain, since the
    // positions come from the uploaded position base and positions.
    mtp_step_body(card, hidden_in, token_in, 1, hidden_out, record_out, s);
    if (!check_cuda("drafter", error)) return false;
    if (!graph.begin(s, text, cudaStreamCaptureModeRelaxed)) {
      graph.reset();
      error = "drafter capture: " + text;
      cudaGetLastError();
      return false;
    }
    mtp_step_body(card, hidden_in, token_in, 1, hidden_out, record_out, s);
    if (!graph.end(s, text)) {
      graph.reset();
      error = "drafter capture: " + text;
      cudaGetLastError();
      return false;
    }
  }
  cudaEventRecord(ws_event, s);
  return check_cuda("drafter", error);
}

bool Model::mtp_history(SessionCard& card, const float* hidden, const float* embeddings, int32_t rows,
                        int64_t position, std::string& error, const int32_t* positions) {
  cudaStream_t s = card.stream;
  const int64_t E = n_embd, N = prompt_chunk;
  // The joined rows (2 x n_embd each) go through the FFN workspace and the quantized-input buffer:
  // a history longer than those hold runs in slices.
  const int64_t w = std::max<int64_t>({n_embd, n_ff, static_cast<int64_t>(ssm_d_state) * ssm_dt_rank,
                                       static_cast<int64_t>(n_head) * head_dim});
  const int64_t by_ffn = N * 3 * n_ff / (2 * E);
  const int64_t by_quant = N * ((w + 511) / 512) / ((2 * E + 511) / 512);
  const int64_t slice = std::max<int64_t>(1, std::min({by_ffn, by_quant, N}));
  float* joined = static_cast<float*>(pr.gate);
  const Layer& y = weights.mtp_layer;
  const kernels::KvInt8 planes = mtp_planes(card);
  const kernels::KvFar far;
  std::vector<int32_t> built;
  for (int64_t done = 0; done < rows;) {
    const int64_t n = std::min<int64_t>(slice, rows - done);
    const int64_t at = position + done;
    mtp_norms(embeddings + done * E, hidden + done * E, joined, n, s);
    const int32_t bounds[2] = {0, static_cast<int32_t>(n)};
    const int32_t* triples = positions ? positions + 3 * done : nullptr;
    if (!triples) {
      built.assign(3 * static_cast<size_t>(n), 0);
      for (int64_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) built[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(card.pos_shift + at + i);
      triples = built.data();
    }
    cudaError_t e = cudaMemcpyAsync(pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
    if (e == cudaSuccess)
      e = cudaMemcpyAsync(pr.positions, triples, 12 * static_cast<size_t>(n), cudaMemcpyHostToDevice, s);
    if (e != cudaSuccess) return cuda_fail("drafter history", e, error);
    chunk_quantize(joined, weights.mtp_fc.type, 2 * E, n, s);
    float* out = static_cast<float*>(pr.out);
    chunk_product(weights.mtp_fc, out, n, s);
    kernels::to_bf16(out, static_cast<uint16_t*>(pr.resid), n * E, s);
    chunk_qkv_cells(y, card.mtp_kv[0], card.mtp_kv[1], planes, far, static_cast<int32_t>(n), at, false, s);
    done += n;
  }
  return check_cuda("drafter history", error);
}

bool Model::chunk_finish(SessionCard& card, int32_t rows, int64_t position, std::string& error,
                         const int32_t* positions) {
  if (settings.drafter == 2 && pr.taps) chunk_drafter_kv(card, static_cast<const float*>(pr.taps), rows, position);
  if (!check_cuda("dense chunk", error)) return false;
  if (!card.mtp_h_in || !pr.mtp_hidden) return true;
  cudaStream_t s = card.stream;
  const size_t E = static_cast<size_t>(n_embd);
  float* hidden = static_cast<float*>(pr.mtp_hidden);
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid), static_cast<const float*>(weights.output_norm),
                              hidden + E, rows, n_embd, rms_eps, s);
  const bool carried = position > 0 && position == card.mtp_pos + 1;
  // The carried row keeps its rotary triple; the chunk's rows take theirs from the given ones.
  std::vector<int32_t> triples;
  int32_t old_rope[3] = {0, 0, 0};
  if (carried) {
    cudaMemcpyAsync(hidden, card.mtp_h_in, 4 * E, cudaMemcpyDeviceToDevice, s);
    if (positions && cudaMemcpyAsync(old_rope, card.mtp_rope, 12, cudaMemcpyDeviceToHost, s) == cudaSuccess)
      cudaStreamSynchronize(s);
  }
  cudaMemcpyAsync(card.mtp_h_in, hidden + static_cast<size_t>(rows) * E, 4 * E, cudaMemcpyDeviceToDevice, s);
  card.mtp_pos = position + rows - 1;
  int32_t rope[3];
  for (int a = 0; a < 3; ++a)
    rope[a] = positions ? positions[3 * (rows - 1) + a] : static_cast<int32_t>(card.mtp_pos + card.pos_shift);
  if (cudaMemcpyAsync(card.mtp_rope, rope, sizeof rope, cudaMemcpyHostToDevice, s) != cudaSuccess)
    return cuda_fail("drafter history", cudaGetLastError(), error);
  const int32_t h = carried ? rows : rows - 1;
  if (h <= 0) return true;
  if (positions) {
    if (carried) triples.assign(old_rope, old_rope + 3);
    triples.insert(triples.end(), positions, positions + 3 * static_cast<size_t>(rows - 1));
  }
  const size_t from = carried ? 0 : 1;
  return mtp_history(card, hidden + from * E, static_cast<const float*>(pr.mtp_rows) + from * E, h,
                     carried ? position - 1 : position, error, positions ? triples.data() : nullptr);
}

}  // namespace trevik::dense
