// Batch windows: the rows of up to 64 sessions in one forward. Every per-session address is
// read from the uploaded segment table and attention records, so one captured graph serves
// every composition with the same shape.
#include <algorithm>
#include <cstring>

#include "dense/model.h"
#include "dense/session.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/kv_convert.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

namespace {

// The segment table in the decode scratch: row entries, destination entries, attention header.
struct SegTableLayout {
  kernels::SegRow rows[128];
  kernels::SegDst dst[128];
  kernels::DevSegTable header;
};
// The table is uploaded as one block and its parts are addressed by offsetof on the device side,
// so the host struct must keep the size its buffer was carved with.
static_assert(sizeof(SegTableLayout) == 10512, "the segment table's carve");
static_assert(sizeof(kernels::SlotKv) * 128 == 17408, "the attention records' carve");

int32_t group_of(const Model& m) {
  return m.n_head_kv > 0 ? m.n_head / m.n_head_kv : 0;
}

int32_t largest(const WindowSegment* segments, int32_t count) {
  int32_t most = 1;
  for (int32_t i = 0; i < count; ++i) most = std::max(most, segments[i].rows);
  return most;
}

int64_t total_rows(const WindowSegment* segments, int32_t count) {
  int64_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += segments[i].rows;
  return n;
}

// The host copy of the segment table, built per window (10 KiB: kept off the stack).
SegTableLayout& seg_table_host() {
  static thread_local SegTableLayout table;
  return table;
}

}  // namespace

// Each segment starts a new tile of 16 queries, so rounding up is done per segment: with 4 queries
// a row, segments of 3 and 5 rows need 1 + 2 = 3 tiles. batch_inputs uses the same formula for
// tile_start, and the two must agree.
int32_t Model::query_tiles(const WindowSegment* segments, int32_t count) const {
  const int32_t g = group_of(*this);
  if (n_head_kv < 1) return 0;
  int32_t tiles = 0;
  for (int32_t i = 0; i < count; ++i) tiles += (segments[i].rows * g + 15) / 16;
  return tiles;
}

// Windows with equal keys can share a graph, so the key holds what shapes the launches; parts the
// model does not use are 0. Segments of 3 and 5 rows with both layer kinds and 4 queries a row
// give count 2, bucket 8, 3 tiles, the head flag and 8 rows in all.
std::vector<uint64_t> Model::batch_key(const WindowSegment* segments, int32_t count) const {
  const bool gdn = n_gdn_local > 0;
  const int32_t most = largest(segments, count);
  const uint64_t bucket = most <= 2 ? 2 : most <= 4 ? 4 : most <= 8 ? 8 : 16;
  // The head needs f32 normalized rows for MMQ or for a session's MTP head.
  bool head_rows = !window_gemm_type(decode_weights.output.type);
  for (int32_t i = 0; i < count; ++i) head_rows = head_rows || (segments[i].card && segments[i].card->mtp_hidden);
  // The window GEMM takes the row count by value, so each total has its own graph.
  return {gdn ? static_cast<uint64_t>(count) : 0, gdn ? bucket : 0,
          n_attn_local > 0 ? static_cast<uint64_t>(query_tiles(segments, count)) : 0,
          first_layer == 0 && head_rows ? 1u : 0u, static_cast<uint64_t>(total_rows(segments, count))};
}

bool Model::batch_inputs(const WindowSegment* segments, int32_t count, const int32_t* tokens,
                         const int32_t* positions, std::string& error) {
  if (count < 1 || count > kWindowSegsMax) return true;
  cudaStream_t s = segments[0].card->stream;
  // Both waits go on the stream ahead of the uploads, which overwrite buffers that belong to the
  // model and not to one session.
  cudaStreamWaitEvent(s, ws_event, 0);
  wait_commits(s);
  SegTableLayout& t = seg_table_host();
  // Clears what a larger earlier window left behind; the running sums also need their first
  // entries at 0.
  t = SegTableLayout{};
  std::vector<kernels::SlotKv> records(static_cast<size_t>(count) * static_cast<size_t>(std::max(n_attn_local, 0)));
  const int64_t C = conv_channels(), Vh = ssm_dt_rank;
  const int32_t g = group_of(*this);
  int32_t r = 0;
  t.header.n = count;
  for (int32_t i = 0; i < count; ++i) {
    const WindowSegment& seg = segments[i];
    SessionCard& card = *seg.card;
    card.rec_in_place = false;
    // One-row segments get their new recurrent state in place, as commit_single in gdn_segments
    // asks, and this flag records it.
    card.rec_written = seg.rows == 1 && n_gdn_local > 0;
    // Running sums, each entry the end of one segment and the start of the next: rows of 3 and 5
    // give 0, 3, 8, and tiles 0, 1, 3 at 4 queries a row.
    t.header.row_start[i + 1] = r + seg.rows;
    t.header.tile_start[i + 1] = t.header.tile_start[i] + (g > 0 ? (seg.rows * g + 15) / 16 : 0);
    t.header.base[i] = static_cast<int32_t>(seg.position);
    t.header.tree_mask[i] = static_cast<const uint32_t*>(seg.tree);
    for (int32_t j = 0; j < n_attn_local; ++j) {
      // Records lie session by session, n_attn_local apiece; with 4 layers, session 2 and slot 1
      // is record 9. attention_segments depends on this when it starts at slot and steps by
      // n_attn_local.
      kernels::SlotKv& k = records[static_cast<size_t>(i) * static_cast<size_t>(n_attn_local) + static_cast<size_t>(j)];
      const size_t slot = static_cast<size_t>(j);
      k.k16 = card.k_layers[slot];
      k.v16 = card.v_layers[slot];
      k.kv = card.kv_planes[slot];
      k.far = card.kv_stream[slot];
    }
    kernels::SegRow& row = t.rows[i];
    row.state = card.rec_state;
    row.first_row = r;
    row.pos = 0;
    row.rows = seg.rows;
    row.accepted = seg.rows;
    row.slot = i;
    row.parents = nullptr;
    if (n_gdn_local > 0) {
      kernels::SegDst& d = t.dst[i];
      // The keep buffers are indexed by window row, so the segment's part begins at its first row
      // r.
      d.raw = static_cast<float*>(dec.gdn_conv_keep_a) + r * C;
      d.conv = static_cast<float*>(dec.gdn_conv_keep_b) + r * C;
      d.g = static_cast<float*>(dec.gdn_gate_keep_a) + r * Vh;
      d.beta = static_cast<float*>(dec.gdn_gate_keep_b) + r * Vh;
    }
    card.state_slot = r;
    r += seg.rows;
  }
  const int32_t bounds[2] = {0, r};
  // These host copies are ordinary memory, which cudaMemcpyAsync stages before it returns, so the
  // locals may go out of scope and the table may be rebuilt at once.
  cudaError_t e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess) e = cudaMemcpyAsync(dec.seg_table, &t, sizeof t, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess && !records.empty())
    e = cudaMemcpyAsync(dec.attn_segs, records.data(), records.size() * sizeof(kernels::SlotKv),
                        cudaMemcpyHostToDevice, s);
  // tokens may be null when this model does not start at layer 0, since batch_window_body then
  // embeds nothing.
  if (e == cudaSuccess && tokens)
    e = cudaMemcpyAsync(dec.tokens, tokens, 4 * static_cast<size_t>(r), cudaMemcpyHostToDevice, s);
  // Positions are three 32-bit values a row, hence 12 bytes; r is the window's total by now.
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.positions, positions, 12 * static_cast<size_t>(r), cudaMemcpyHostToDevice, s);
  if (e != cudaSuccess) return cuda_fail("dense batch window", e, error);
  return true;
}

kernels::DevSegTable* Model::segment_header() const {
  return reinterpret_cast<kernels::DevSegTable*>(static_cast<char*>(dec.seg_table) + offsetof(SegTableLayout, header));
}

// Slot -1: the MTP head's layer, one fp16 record per session.
void Model::attention_segments(const Layer& y, int32_t slot, int64_t rows, int32_t tiles, cudaStream_t stream) {
  attention_projections(y, rows, stream);
  const kernels::DevSegTable* header = segment_header();
  // Slot -1 starts at record 0 with stride 1; the other slots step over one session's records at a
  // time.
  const auto* records = static_cast<const kernels::SlotKv*>(dec.attn_segs) + std::max(slot, 0);
  const int32_t stride = slot < 0 ? 1 : n_attn_local;
  kernels::attn_qk_prepare_segs_dev(static_cast<const float*>(dec.qg), static_cast<const float*>(dec.k),
                                    static_cast<const float*>(dec.v), static_cast<const float*>(y.attn_q_norm),
                                    static_cast<const float*>(y.attn_k_norm), rms_eps, rope(), dec.positions, rows,
                                    n_head, n_head_kv, static_cast<float*>(dec.attn_out), header, records, stride,
                                    stream);
  // The MTP layer is never quantized, whatever the settings say.
  const bool quantized = slot >= 0 && (settings.kv_int8 || settings.kv_k8v5);
  const bool k8v5 = quantized && settings.kv_k8v5;
  const bool packed = packed_attention(y, k8v5);
  kernels::gqa_decode_attn_segs_dev(static_cast<const float*>(dec.attn_out), n_head, n_head_kv,
                                    static_cast<int>(rows), tiles, header, records, stride, quantized,
                                    quantized && settings.kv_nvfp4, static_cast<float*>(dec.attn_partials),
                                    settings.max_context, packed ? nullptr : static_cast<float*>(dec.attn_tmp),
                                    stream, packed ? static_cast<const float*>(dec.qg) : nullptr,
                                    packed ? static_cast<uint16_t*>(dec.pack) : nullptr);
  if (k8v5) kernels::kv8_rotate_rows(static_cast<float*>(dec.attn_tmp), rows * n_head, stream);
  attention_output(y, rows, stream, k8v5);
}

void Model::gdn_segments(const Layer& y, int32_t slot, int64_t state_floats, int32_t segments, int64_t rows,
                         int32_t most, cudaStream_t stream) {
  float* normed = static_cast<float*>(dec.normed);
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), y.attn_norm, normed,
                                  y.attn_qkv.type, n_embd, rows, rms_eps, stream);
  float* gates = static_cast<float*>(dec.gdn_gate_rows);
  kernels::DecRecArgs a = gdn_args(y);
  // The gates of every row go on the GDN side stream while the projections run here; the side
  // branch's first launch is a plain one.
  cudaEventRecord(gdn_events[0], stream);
  // Event 0 holds the side stream until the normalization queued so far is done.
  cudaStreamWaitEvent(gdn_stream, gdn_events[0], 0);
  {
    // The side stream changes plain_left for its own launch, so the main stream's launch state is
    // saved and put back.
    const kernels::PdlSaved saved = kernels::pdl_save();
    kernels::pdl_state().plain_left = 1;
    kernels::dec_gdn_gates(a, static_cast<int>(rows), gates, gdn_stream);
    kernels::pdl_restore(saved);
  }
  cudaEventRecord(gdn_events[1], gdn_stream);
  products(normed, in, y.attn_qkv.type,
           {{&y.attn_qkv, static_cast<float*>(dec.gdn_conv_rows)}, {&y.attn_gate, static_cast<float*>(dec.gdn_core)}},
           rows, stream);
  // The recurrence takes the gates, so it must wait for the side stream here; the projections
  // before it did not need them.
  cudaStreamWaitEvent(stream, gdn_events[1], 0);
  // The recurrence launches dependently; while capturing, the countdown of plain launches is 0.
  cudaStreamCaptureStatus capturing = cudaStreamCaptureStatusNone;
  cudaStreamIsCapturing(stream, &capturing);
  kernels::pdl_state().plain_left = capturing == cudaStreamCaptureStatusActive ? 0 : 1;
  a.qkv = static_cast<const float*>(dec.gdn_conv_rows);
  a.pre_norm = static_cast<float*>(dec.gdn_out);
  // One-row segments keep their new state in place; their commit only rolls the histories.
  a.commit_single = true;
  if (window_gemm_type(y.ssm_out.type)) a.out_bf16 = static_cast<__nv_bfloat16*>(dec.pack);
  const auto* table = reinterpret_cast<const kernels::SegRow*>(dec.seg_table);
  const auto* dst = reinterpret_cast<const kernels::SegDst*>(static_cast<const char*>(dec.seg_table) +
                                                             offsetof(SegTableLayout, dst));
  const int64_t C = conv_channels(), Vh = ssm_dt_rank;
  // The offsets choose this layer's part: slot * state_floats inside each session's state, and 128
  // rows per slot in the keep buffers. Slot 2 with C = 10 gives 2560, to which d.raw adds r * C.
  kernels::dec_gdn_rec_seg_split(a, table, static_cast<uint64_t>(slot * state_floats), segments, most,
                                 static_cast<int>(rows), stream, dst, static_cast<uint64_t>(slot * C * 128),
                                 static_cast<uint64_t>(slot * Vh * 128), gates);
  gdn_output(y, rows, stream);
}

// batch_inputs must have uploaded this window's table and records first. Besides the stream,
// rec_floats comes from segment 0 alone, so the sessions must share one state size.
void Model::batch_window_body(const WindowSegment* segments, int32_t count) {
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 0;
  cudaStream_t s = segments[0].card->stream;
  const int64_t n = total_rows(segments, count);
  const int32_t most = largest(segments, count);
  const int32_t tiles = n_attn_local > 0 ? query_tiles(segments, count) : 0;
  // Only a model that starts at layer 0 embeds tokens and, at the end, makes logits; another runs
  // its layers on rows already in dec.resid.
  if (first_layer == 0) embed_tokens(dec.tokens, n, s);
  for (int32_t i = first_layer; i < end_layer; ++i) {
    const Layer& y = decode_weights.layers[static_cast<size_t>(i)];
    if (layer_kinds[static_cast<size_t>(i)] == 1) {
      const int32_t slot = kv_index[static_cast<size_t>(i)];
      if (slot >= 0) attention_segments(y, slot, n, tiles, s);
    } else {
      gdn_segments(y, gdn_index[static_cast<size_t>(i)], segments[0].card->rec_floats, count, n, most, s);
    }
    ffn_window(y, n, s);
    window_tap(i, static_cast<float*>(dec.taps), n, s);
  }
  if (first_layer == 0) head_rows(static_cast<float*>(dec.logits), n, s);
  kernels::pdl_restore(saved);
}

}  // namespace trevik::dense
