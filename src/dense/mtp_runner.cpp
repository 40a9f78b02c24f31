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
  // With no KV arrays the row pitch stays 0; otherwise it matches the first array's, because
  // attention walks the MTP planes with the same stride as the session's own cells.
  kernels::KvInt8 p;
  p.row_stride = card.kv.arrays.empty() ? 0 : static_cast<int64_t>(card.kv.first_stride);
  return p;
}

}  // namespace

// Falls back to the target's output matrix when no drafter head was loaded, so callers never need
// to test which one is present.
const Linear& Model::mtp_head() const {
  return drafter_head.data != nullptr ? drafter_head : weights.output;
}

// Width of a logits row for the drafter. For the two listed output types the width is capped:
// 100000 output rows give 65536, while 50000 rows fall through to n_vocab. The type tested is that
// of the target's output, not of the head mtp_head() picks. Callers use the result as the stride
// between logits rows, so it must match what mtp_head_rows passes to head_product.
int64_t Model::mtp_vocab() const {
  const Linear& out = weights.output;
  if ((out.type == kTypeF8E4M3 || out.type == kTypeNvfp4Planes) && out.rows > 65536) return 65536;
  return n_vocab;
}

// Uploads what a step reads from the decode workspace besides tokens and hidden rows: the row
// bounds, the position base and one triple of rotary positions per row. A given positions pointer
// is device memory holding 3 * rows ints; null means the triples are built from the position.
bool Model::mtp_inputs(SessionCard& card, int32_t rows, int64_t position, const int32_t* positions,
                       cudaStream_t stream, std::string& error) {
  const int32_t bounds[2] = {0, rows};
  const int64_t base[2] = {position, 0};
  // Pageable sources: the copies are staged before the calls return.
  cudaError_t e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess) e = cudaMemcpyAsync(dec.window_pos, base, 8, cudaMemcpyHostToDevice, stream);
  if (e == cudaSuccess && positions) {
    e = cudaMemcpyAsync(dec.positions, positions, 12 * static_cast<size_t>(rows), cudaMemcpyDeviceToDevice,
                        stream);
  } else if (e == cudaSuccess) {
    // Three equal entries per row. With position 10, pos_shift 2 and two rows this gives 12, 12,
    // 12, 13, 13, 13.
    std::vector<int32_t> built(3 * static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
      for (int a = 0; a < 3; ++a)
        built[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(card.pos_shift + position + i);
    e = cudaMemcpyAsync(dec.positions, built.data(), built.size() * 4, cudaMemcpyHostToDevice, stream);
  }
  if (e != cudaSuccess) return cuda_fail("drafter", e, error);
  return true;
}

// Turns token and hidden rows into the layer's input. The embeddings go to dec.out, are joined
// with the hidden rows into rows of 2 * n_embd in dec.mtp_in, and mtp_fc projects those back to
// n_embd. The result ends in dec.resid as bf16, where the attention and FFN steps expect it.
void Model::mtp_input_rows(const float* hidden_in, const int32_t* tokens_in, int64_t rows,
                           cudaStream_t stream) {
  const int64_t E = n_embd;
  float* out = static_cast<float*>(dec.out);
  kernels::iq_embed_rows(kTypeBF16, weights.token_embd, 2 * E, n_vocab, tokens_in, rows, E, out, stream);
  float* joined = static_cast<float*>(dec.mtp_in);
  mtp_norms(out, hidden_in, joined, rows, stream);
  const Linear& fc = decode_weights.mtp_fc;
  const void* in = prepare_rows(joined, fc.type, 2 * E, rows, stream);
  // This overwrites the embeddings in dec.out, which is fine only because mtp_norms has already
  // consumed them into the joined rows.
  product(fc, in, out, rows, stream);
  kernels::to_bf16(out, static_cast<uint16_t*>(dec.resid), rows * E, stream);
}

// Must follow the attention pass, since it continues from dec.resid. Besides the returned logits
// it leaves the normalized rows in dec.normed, which callers copy out as the hidden input of the
// next chain step.
float* Model::mtp_head_rows(int64_t rows, cudaStream_t stream) {
  ffn_window(decode_weights.mtp_layer, rows, stream);
  const Linear& head = mtp_head();
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), weights.mtp_output_norm,
                                  static_cast<float*>(dec.normed), head.type, n_embd, rows, rms_eps, stream);
  float* logits = static_cast<float*>(dec.logits);
  head_product(head, mtp_vocab(), in, logits, rows, stream);
  return logits;
}

// Queues the work of one session's step without waiting or checking errors. It expects mtp_inputs
// to have filled the bounds and positions first. It uploads nothing from the host itself, which
// lets mtp_step_graph capture it whole.
void Model::mtp_step_body(SessionCard& card, const float* hidden_in, const int32_t* tokens_in, int32_t rows,
                          float* hidden_out, void* record_out, cudaStream_t stream) {
  // The launch settings outlive this call, so they are saved here and restored at the end; every
  // path through the body must reach the restore.
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 1;
  const int64_t r = rows;
  mtp_input_rows(hidden_in, tokens_in, r, stream);
  const kernels::KvInt8 planes = mtp_planes(card);
  const kernels::KvFar far;
  attention_window_kv(decode_weights.mtp_layer, card.mtp_kv[0], card.mtp_kv[1], planes, far, r, stream,
                      nullptr);
  // A null hidden_out asks for the K/V rows only, so the FFN and head are skipped and record_out
  // is left untouched.
  if (hidden_out) {
    const int64_t v = mtp_vocab();
    const float* logits = mtp_head_rows(r, stream);
    cudaMemcpyAsync(hidden_out, dec.normed, 4 * static_cast<size_t>(r * n_embd), cudaMemcpyDeviceToDevice,
                    stream);
    // All rows' hidden states are copied out, but only the last row is scored: with 3 rows the
    // logits start at 2 * v and a single record is written.
    kernels::token_logprobs(logits + (r - 1) * v, 1, static_cast<int>(v), tokens_in + (r - 1), 1,
                            static_cast<kernels::LogprobRecord*>(record_out),
                            static_cast<kernels::LogprobChunk*>(dec.logprob_blocks), stream);
  }
  kernels::pdl_restore(saved);
}

// Describes a batch to attention_segments: where each segment's rows and tiles start, its base
// position and the session planes that hold its K and V. Callers keep count within kWindowSegsMax,
// as the header's arrays are filled without a check here.
int32_t Model::mtp_segments(const WindowSegment* segments, int32_t count, cudaStream_t stream) {
  kernels::DevSegTable header;
  std::vector<kernels::SlotKv> records(static_cast<size_t>(count));
  // Query heads per K/V head; 0 when the model has no K/V heads, which also makes the tile counts
  // 0.
  const int32_t g = n_head_kv > 0 ? n_head / n_head_kv : 0;
  header.n = count;
  for (int32_t i = 0; i < count; ++i) {
    const WindowSegment& seg = segments[i];
    header.row_start[i + 1] = header.row_start[i] + seg.rows;
    // Tiles hold 16 row-by-group entries and are rounded up per segment, so no tile spans two
    // sessions. With g = 4, segments of 1 and 5 rows need 1 and 2 tiles, giving starts 0, 1, 3.
    header.tile_start[i + 1] = header.tile_start[i] + (seg.rows * g + 15) / 16;
    header.base[i] = static_cast<int32_t>(seg.position);
    kernels::SlotKv& k = records[static_cast<size_t>(i)];
    k.k16 = seg.card->mtp_kv[0];
    k.v16 = seg.card->mtp_kv[1];
    k.kv = mtp_planes(*seg.card);
  }
  // Pageable sources: the copies are staged before the calls return.
  cudaMemcpyAsync(segment_header(), &header, sizeof header, cudaMemcpyHostToDevice, stream);
  cudaMemcpyAsync(dec.attn_segs, records.data(), records.size() * sizeof(kernels::SlotKv),
                  cudaMemcpyHostToDevice, stream);
  return header.tile_start[count];
}

// Steps several sessions by one row each in a single pass: inputs are gathered into the shared
// workspace, run as one window of count rows, and the hidden rows and records are scattered back
// to each entry.
bool Model::mtp_step_batch(const MtpBatchStep* entries, int32_t count, cudaStream_t stream,
                           std::string& error) {
  if (count < 1 || count > kWindowSegsMax) {
    error = "a batched drafter step of " + std::to_string(count) + " rows";
    return false;
  }
  cudaStream_t s = stream;
  // The decode workspace is shared between streams. Waiting on the event here and recording it
  // after the last use keeps one stream from overwriting buffers another still reads.
  cudaStreamWaitEvent(s, ws_event, 0);
  const size_t E = static_cast<size_t>(n_embd);
  auto* hidden = static_cast<float*>(dec.gdn_out);
  std::vector<WindowSegment> segments(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const MtpBatchStep& e = entries[i];
    const auto at = static_cast<size_t>(i);
    cudaMemcpyAsync(hidden + at * E, e.hidden_in, 4 * E, cudaMemcpyDeviceToDevice, s);
    cudaMemcpyAsync(dec.tokens + i, e.token_in, 4, cudaMemcpyDeviceToDevice, s);
    if (e.positions) {
      cudaMemcpyAsync(dec.positions + 3 * i, e.positions, 12, cudaMemcpyDeviceToDevice, s);
    } else {
      const int32_t p = static_cast<int32_t>(e.card->pos_shift + e.position);
      const int32_t triple[3] = {p, p, p};
      cudaMemcpyAsync(dec.positions + 3 * i, triple, 12, cudaMemcpyHostToDevice, s);
    }
    // Each entry is its own one-row segment, so row i is tied to its own session's K/V and
    // position even though all rows share one window.
    segments[at] = {e.card, 1, e.position, nullptr};
  }
  const int32_t bounds[2] = {0, count};
  cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  const int32_t tiles = mtp_segments(segments.data(), count, s);
  {
    const kernels::PdlSaved saved = kernels::pdl_save();
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 1;
    mtp_input_rows(hidden, dec.tokens, count, s);
    attention_segments(decode_weights.mtp_layer, -1, count, tiles, s);
    const int64_t v = mtp_vocab();
    const float* logits = mtp_head_rows(count, s);
    // Unlike mtp_step_body, every row is scored here, because each one belongs to a different
    // session. Record i lands in dec.picks for the copy below.
    kernels::token_logprobs(logits, count, static_cast<int>(v), dec.tokens, 1,
                            static_cast<kernels::LogprobRecord*>(dec.picks),
                            static_cast<kernels::LogprobChunk*>(dec.logprob_blocks), s);
    kernels::pdl_restore(saved);
  }
  const auto* normed = static_cast<const float*>(dec.normed);
  const auto* picks = static_cast<const kernels::LogprobRecord*>(dec.picks);
  // These copies must be queued before the event is recorded: the next user of the workspace may
  // then overwrite dec.normed and dec.picks.
  for (int32_t i = 0; i < count; ++i) {
    const auto at = static_cast<size_t>(i);
    cudaMemcpyAsync(entries[i].hidden_out, normed + at * E, 4 * E, cudaMemcpyDeviceToDevice, s);
    cudaMemcpyAsync(entries[i].record_out, picks + at, sizeof(kernels::LogprobRecord),
                    cudaMemcpyDeviceToDevice, s);
  }
  cudaEventRecord(ws_event, s);
  return check_cuda("batched drafter", error);
}

// Writes the drafter's K/V for the rows that sessions kept from their windows, several sessions in
// one pass. No logits are needed, so the FFN and head do not run.
bool Model::mtp_history_batch(const MtpHistoryEntry* entries, int32_t count, cudaStream_t stream,
                              std::string& error) {
  cudaStream_t s = stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  const size_t E = static_cast<size_t>(n_embd);
  auto* hidden = static_cast<float*>(dec.gdn_out);
  std::vector<WindowSegment> segments;
  std::vector<int32_t> triples;
  int32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const MtpHistoryEntry& e = entries[i];
    // The last window row has no following token yet and is left out. With 4 rows, a carried entry
    // yields 4 pairs (the carried row and 3 kept rows) and one without a carried row yields 3.
    const int32_t f = e.carried ? e.rows : e.rows - 1;
    if (f <= 0) continue;
    if (total + f > 128 || static_cast<int32_t>(segments.size()) >= kWindowSegsMax) {
      error = "a batched drafter history exceeds batch limits";
      return false;
    }
    SessionCard& card = *e.card;
    const int32_t kept = e.rows - 1;  // window rows that pair with a later token
    float* rows_at = hidden + static_cast<size_t>(total) * E;
    if (e.carried) {
      cudaMemcpyAsync(rows_at, card.mtp_h_in, 4 * E, cudaMemcpyDeviceToDevice, s);
      rows_at += E;
    }
    if (kept > 0)
      cudaMemcpyAsync(rows_at, card.mtp_hidden, 4 * E * static_cast<size_t>(kept), cudaMemcpyDeviceToDevice,
                      s);
    // The token always sits one position after its hidden row. The carried row precedes the window
    // and pairs with token 0; without it window row 0 pairs with token 1.
    cudaMemcpyAsync(dec.tokens + total, card.mtp_tok + (e.carried ? 0 : 1), 4 * static_cast<size_t>(f),
                    cudaMemcpyDeviceToDevice, s);
    // The carried row keeps its rotary triple; the kept rows take theirs from their positions.
    const int64_t first = e.carried ? e.position - 1 : e.position;
    if (e.carried) cudaMemcpyAsync(dec.positions + 3 * total, card.mtp_rope, 12, cudaMemcpyDeviceToDevice, s);
    triples.clear();
    // For a carried entry at position 20 with 3 rows, first is 19: row 19 uses the stored triple
    // and only 20 and 21, plus pos_shift, are built here.
    for (int32_t j = e.carried ? 1 : 0; j < f; ++j)
      for (int a = 0; a < 3; ++a) triples.push_back(static_cast<int32_t>(card.pos_shift + first + j));
    // A pageable source: the copy is staged before the call returns.
    if (!triples.empty())
      cudaMemcpyAsync(dec.positions + 3 * (total + (e.carried ? 1 : 0)), triples.data(), triples.size() * 4,
                      cudaMemcpyHostToDevice, s);
    segments.push_back({&card, f, first, nullptr});
    total += f;
  }
  // When no entry has a pair to store, the pass is skipped, but the event is still recorded.
  if (total > 0) {
    const int32_t bounds[2] = {0, total};
    cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
    const int32_t tiles = mtp_segments(segments.data(), static_cast<int32_t>(segments.size()), s);
    const kernels::PdlSaved saved = kernels::pdl_save();
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 1;
    mtp_input_rows(hidden, dec.tokens, total, s);
    attention_segments(decode_weights.mtp_layer, -1, total, tiles, s);
    kernels::pdl_restore(saved);
  }
  cudaEventRecord(ws_event, s);
  return check_cuda("batched drafter history", error);
}

// Runs 1 to 32 rows of one session directly, on the given stream or else the session's own. A
// given positions pointer must be device memory, unlike the host pointer mtp_history takes.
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

// Does a one-row step through a captured graph kept per session and step index. A graph replays
// the addresses seen at capture, so later calls for the same step must pass the same input and
// output buffers; only their contents may change.
bool Model::mtp_step_graph(SessionCard& card, int32_t step, const float* hidden_in, const int32_t* token_in,
                           int64_t position, float* hidden_out, void* record_out, std::string& error,
                           const int32_t* positions, cudaStream_t stream) {
  cudaStream_t s = stream ? stream : card.stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  // The uploads stay outside the capture. Inside it, they would be replayed from the host
  // addresses of the first call and not carry the new position.
  if (!mtp_inputs(card, 1, position, positions, s, error)) return false;
  core::CapturedGraph& graph = card.graphs[kMtpGraphSlot + static_cast<size_t>(step)];
  std::string text;
  if (graph.recorded()) {
    if (!graph.launch(s, text)) {
      error = "drafter graph: " + text;
      // Clears the pending CUDA error, already reported in the text, so that it does not surface
      // in a later, unrelated check.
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
    // Under capture this call only records and does not execute; the step's results come from the
    // direct run above.
    mtp_step_body(card, hidden_in, token_in, 1, hidden_out, record_out, s);
    if (!graph.end(s, text)) {
      // Drops the partial graph so that it is not launched by a later step.
      graph.reset();
      error = "drafter capture: " + text;
      cudaGetLastError();
      return false;
    }
  }
  cudaEventRecord(ws_event, s);
  return check_cuda("drafter", error);
}

// Stores the drafter's K/V for consecutive prompt rows starting at position. Row i of embeddings
// must already be that of the token following hidden row i. It works in the prefill workspace, and
// positions, if given, is host memory with three ints per row.
bool Model::mtp_history(SessionCard& card, const float* hidden, const float* embeddings, int32_t rows,
                        int64_t position, std::string& error, const int32_t* positions) {
  cudaStream_t s = card.stream;
  const int64_t E = n_embd, N = prompt_chunk;
  // The joined rows (2 x n_embd each) go through the FFN workspace and the quantized-input buffer:
  // a history longer than those hold runs in slices.
  const int64_t w = std::max<int64_t>({n_embd, n_ff, static_cast<int64_t>(ssm_d_state) * ssm_dt_rank,
                                       static_cast<int64_t>(n_head) * head_dim});
  // Joined rows that fit the FFN workspace. For N = 512, n_ff = 1024 and n_embd = 2048 this is 512
  // * 3072 / 4096 = 384.
  const int64_t by_ffn = N * 3 * n_ff / (2 * E);
  // Rows that fit the quantized-input buffer, counted in blocks of 512 values. With the same sizes
  // and w = 2048, a row has 4 blocks and a joined row 8, so 256 rows fit and the slice becomes
  // 256.
  const int64_t by_quant = N * ((w + 511) / 512) / ((2 * E + 511) / 512);
  // The lower bound of 1 keeps the loop advancing even when a quotient rounds down to 0.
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
      // Refilled for each slice; the previous upload has already been staged, so reusing the
      // memory does not disturb it.
      built.assign(3 * static_cast<size_t>(n), 0);
      for (int64_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
          built[static_cast<size_t>(3 * i + a)] = static_cast<int32_t>(card.pos_shift + at + i);
      triples = built.data();
    }
    cudaError_t e = cudaMemcpyAsync(pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
    if (e == cudaSuccess)
      e = cudaMemcpyAsync(pr.positions, triples, 12 * static_cast<size_t>(n), cudaMemcpyHostToDevice, s);
    if (e != cudaSuccess) return cuda_fail("drafter history", e, error);
    // The quantized rows stay in the workspace, where chunk_product picks them up; the two calls
    // must stay adjacent and in this order.
    chunk_quantize(joined, weights.mtp_fc.type, 2 * E, n, s);
    float* out = static_cast<float*>(pr.out);
    chunk_product(weights.mtp_fc, out, n, s);
    kernels::to_bf16(out, static_cast<uint16_t*>(pr.resid), n * E, s);
    chunk_qkv_cells(y, card.mtp_kv[0], card.mtp_kv[1], planes, far, static_cast<int32_t>(n), at, false, s);
    done += n;
  }
  return check_cuda("drafter history", error);
}

// Ends a prompt chunk: feeds the drafter in use and carries the chunk's last hidden row over to
// the next one, since the token it pairs with is not known yet.
bool Model::chunk_finish(SessionCard& card, int32_t rows, int64_t position, std::string& error,
                         const int32_t* positions) {
  if (settings.drafter == 2 && pr.taps)
    chunk_drafter_kv(card, static_cast<const float*>(pr.taps), rows, position);
  if (!check_cuda("dense chunk", error)) return false;
  if (!card.mtp_h_in || !pr.mtp_hidden) return true;
  cudaStream_t s = card.stream;
  const size_t E = static_cast<size_t>(n_embd);
  float* hidden = static_cast<float*>(pr.mtp_hidden);
  // Chunk rows are written from slot 1 on; slot 0 is reserved for the row carried from the
  // previous chunk, so that both form one contiguous run.
  kernels::rms_norm_rows_bf16(static_cast<const uint16_t*>(pr.resid),
                              static_cast<const float*>(weights.output_norm), hidden + E, rows, n_embd,
                              rms_eps, s);
  // The stored row is usable only if it sits directly before this chunk: a chunk at 512 needs
  // mtp_pos 511. After a jump, or at position 0, it is ignored.
  const bool carried = position > 0 && position == card.mtp_pos + 1;
  // The carried row keeps its rotary triple; the chunk's rows take theirs from the given ones.
  std::vector<int32_t> triples;
  int32_t old_rope[3] = {0, 0, 0};
  if (carried) {
    cudaMemcpyAsync(hidden, card.mtp_h_in, 4 * E, cudaMemcpyDeviceToDevice, s);
    // The old triple is read back on the host, so the stream must finish before old_rope is used.
    // It is needed only with given positions; otherwise mtp_history derives the triples itself.
    if (positions && cudaMemcpyAsync(old_rope, card.mtp_rope, 12, cudaMemcpyDeviceToHost, s) == cudaSuccess)
      cudaStreamSynchronize(s);
  }
  // Queued after the carried row was copied out, as it overwrites that row. Because of the
  // one-slot shift, the chunk's last row is at slot rows.
  cudaMemcpyAsync(card.mtp_h_in, hidden + static_cast<size_t>(rows) * E, 4 * E, cudaMemcpyDeviceToDevice, s);
  card.mtp_pos = position + rows - 1;
  int32_t rope[3];
  for (int a = 0; a < 3; ++a)
    rope[a] = positions ? positions[3 * (rows - 1) + a] : static_cast<int32_t>(card.mtp_pos + card.pos_shift);
  if (cudaMemcpyAsync(card.mtp_rope, rope, sizeof rope, cudaMemcpyHostToDevice, s) != cudaSuccess)
    return cuda_fail("drafter history", cudaGetLastError(), error);
  // For 4 rows at position 8, a carried row gives 4 pairs at 7 to 10; without it there are 3, at 8
  // to 10. Row 11 waits for the next chunk.
  const int32_t h = carried ? rows : rows - 1;
  if (h <= 0) return true;
  // Yields exactly h triples: the carried row's own, if there is one, then those of all chunk rows
  // but the last.
  if (positions) {
    if (carried) triples.assign(old_rope, old_rope + 3);
    triples.insert(triples.end(), positions, positions + 3 * static_cast<size_t>(rows - 1));
  }
  // Hidden and embedding rows share the slot layout, so one offset keeps them paired: slot 0 is
  // skipped when nothing was carried.
  const size_t from = carried ? 0 : 1;
  return mtp_history(card, hidden + from * E, static_cast<const float*>(pr.mtp_rows) + from * E, h,
                     carried ? position - 1 : position, error, positions ? triples.data() : nullptr);
}

}  // namespace trevik::dense
