/*
 * Queues the GPU work of one verify window on a stream: the inputs, then the stage's layers in
 * order, then the hand-off to the next stage or the output head. `record` drives the sequence, and
 * a method that returns false ends it. Steps pass data through shared engine buffers: `mix_rows`
 * is what a block reads, `ffn_rows` what it puts out, `hc_rows` the residual rows. A block's
 * output normally stays outside `hc_rows` until the next read folds it in with the weights left in
 * `hc_mix_a` or `hc_mix_b`, so these steps cannot be reordered freely.
 */
#include "models/qwen4exp/verify/window_builder.h"

#include <cuda_bf16.h>

#include <algorithm>
#include <exception>

#include "kernels/dense/cvec.h"
#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/gdn/verify_steps.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/fused_gr_args.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/state/window_dispatch.h"
#include "models/qwen4exp/verify/gdn_split.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

namespace {

// Tensor records hold device addresses as integers. The caller's choice of T alone decides how the
// bytes are read; nothing here checks it against the tensor's type.
template <class T>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Saves the thread's launch state, sets it for a section and puts the saved one back on every
// way out.
class LaunchSection {
 public:
  // The member initializer runs before the body, so the old state is captured before `set`
  // replaces it.
  LaunchSection(bool allowed, int32_t plain) : saved_(kernels::pdl_save()) { set(allowed, plain); }
  ~LaunchSection() { kernels::pdl_restore(saved_); }
  // Changes the state inside a section without saving it. The enclosing object's destructor still
  // puts back what was there before the section began.
  static void set(bool allowed, int32_t plain) {
    kernels::PdlSaved s;
    s.allowed = allowed;
    s.plain_left = plain;
    kernels::pdl_restore(s);
  }
  // A copy would restore the saved state a second time, at the end of its own lifetime, so copying
  // is disabled.
  LaunchSection(const LaunchSection&) = delete;
  LaunchSection& operator=(const LaunchSection&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace

// Keeps pointers to the engine and to the caller's error text, so both must outlive the builder. A
// null `state` is accepted here; the parts that need one test for it.
WindowBuilder::WindowBuilder(VerifyEngine& e, int32_t tokens, cudaStream_t on, std::string& error_text)
    : engine(&e),
      rows(tokens),
      stream(on),
      error(&error_text),
      geometry(e.geometry),
      dense(e.dense),
      state(e.state) {
  const StateGeometry& g = geometry;
  hidden = g.hidden;
  hc_count = g.hc_count;
  k = state != nullptr ? state->routed_k : 0;
  conv_width = g.conv_channels;
  gate_width = g.value_width;
  gdn_heads = g.ssm_heads;
  gdn_groups = g.ssm_groups;
  heads = g.heads;
  key_length = g.head_dim;
  kv_heads = g.kv_heads;
  indexer_heads = g.idx_heads;
  indexer_key = g.idx_dim;
  experts = g.experts;
  capacity = e.capacity;
  // Floats in one GDN layer's state block: the recurrence matrices come first, then the
  // convolution history. With a state size of 128, 32 heads, a kernel of 4 and 6144 channels this
  // is 524288 + 18432 = 542720. `gdn_layer` relies on this order to find the history.
  gdn_state_floats = g.ssm_state * g.ssm_state * g.ssm_heads + (g.conv_kernel - 1) * g.conv_channels;
  // Dependent launches may overlap the kernel before them, which would blur the per-step times, so
  // the layer clock turns them off.
  pdl = e.pdl_live && !e.layer_clock;
  gate_silu = e.gate_silu;
  // Per-layer embeddings enter the model at layer 1.
  ple_on = state != nullptr && state->ple_bound() && e.first_layer <= 1 && 1 < e.end_layer;
  tail_on = e.batch_recording ? e.batch_tail_window(tokens) : e.tail_window(tokens);
  const int32_t set = kernels::native_geometry();
  fused_hc = experts > 0 && (set == 0 || set == 2) && e.fused_reads;
  int64_t gdn = 0, qsa = 0;
  // Numbers the GDN and attention layers separately over the whole model, with -1 in the list a
  // layer does not belong to. Layers GDN, GDN, attention, GDN give `gdn_index` 0, 1, -1, 2 and
  // `qsa_index` -1, -1, 0, -1.
  for (int64_t l = 0; l < g.layers; ++l) {
    const bool attention = g.attention_layer(l);
    gdn_index.push_back(attention ? -1 : gdn++);
    qsa_index.push_back(attention ? qsa++ : -1);
    // Ordinals count from the model's first layer, so a stage that starts later may have a
    // `first_gdn` above 0.
    if (!attention && first_gdn < 0 && l >= e.first_layer && l < e.end_layer) first_gdn = gdn_index.back();
  }
  // The commit left the stage's later GDN layers to this window's lazy branch.
  lazy_commit = !e.batch_recording && on == e.stream && tail_on && e.lazy_branch(tokens);
  // The commit arguments are gathered once here and reused by each `lazy_commit_next` call of the
  // window.
  if (lazy_commit) {
    commit_layers = std::make_shared<kernels::GdnCommitLayers>();
    e.lazy_gdn_commit_args(*commit_layers);
  }
}

// Launches the lazy GDN commit on its own stream when the layer after `layer` is an attention
// layer or a GDN layer later than the stage's first. It does nothing at the end of the stage. The
// main stream does not wait here; `lazy_join` adds that wait later.
void WindowBuilder::lazy_commit_next(int64_t layer) {
  const int64_t next = layer + 1;
  if (!lazy_commit || commit_layers == nullptr || next >= engine->end_layer) return;
  // The stage's first GDN layer is excluded, since the lazy branch covers the ones after it.
  const bool later_gdn = !geometry.attention_layer(next) && gdn_index[static_cast<size_t>(next)] > first_gdn;
  if (!geometry.attention_layer(next) && !later_gdn) return;
  VerifyEngine& e = *engine;
  // Every GDN layer up to the next one must be committed before that layer's mixer reads it.
  const int free_layers = later_gdn ? static_cast<int>(gdn_index[static_cast<size_t>(next)] - first_gdn) : 0;
  // The first event holds the lazy stream back until the work queued so far on the main stream is
  // done.
  cudaEventRecord(e.lazy_events[0], stream);
  cudaStreamWaitEvent(e.lazy_stream, e.lazy_events[0], 0);
  {
    LaunchSection plain(false, 0);
    kernels::gdn_commit_lazy(*commit_layers, static_cast<kernels::CommitCtl*>(e.commit_scratch), free_layers, nullptr,
                             0, e.lazy_stream, e.sm_count, nullptr);
  }
  // Later calls record this event again before a join may happen. The lazy stream runs in order,
  // so waiting for the newest record also covers the earlier launches.
  cudaEventRecord(e.lazy_events[1], e.lazy_stream);
  lazy_join_due = true;
}

// Makes the main stream, not the host, wait for the last lazy launch. The flag makes repeated
// calls free and avoids waiting on an event this window has not recorded.
void WindowBuilder::lazy_join() {
  if (!lazy_join_due) return;
  cudaStreamWaitEvent(stream, engine->lazy_events[1], 0);
  lazy_join_due = false;
}

// Looks up a layer's tensor by its full name. A missing tensor and a missing dense pack both
// report the name through `fail` and return null, so callers just test the pointer and leave.
const pack::DenseTensor* WindowBuilder::weight(int64_t layer, const char* suffix) {
  const std::string name = block_tensor_name(layer, suffix);
  const pack::DenseTensor* t = dense != nullptr ? dense->find(name) : nullptr;
  if (t == nullptr) fail(name + " is missing");
  return t;
}

// Finds a tensor that must also have a form the projection kernels can read. An `alt_form` of -1
// or a zero `alt_address` means it has none. `out` is set even when this second check fails.
bool WindowBuilder::require_native(int64_t layer, const char* suffix, const pack::DenseTensor*& out) {
  out = weight(layer, suffix);
  if (out == nullptr) return false;
  if (out->alt_form == -1 || out->alt_address == 0)
    return fail("verify: " + block_tensor_name(layer, suffix) + " is not served natively");
  return true;
}

// Queues a GPU time stamp in slot `layer * 33 + j`, so layer 2 with j 16 writes slot 82. Without
// the layer clock or the stamp block it does nothing.
void WindowBuilder::stamp(int64_t layer, int j) {
  if (!engine->layer_clock || engine->layer_stamps == nullptr) return;
  kernels::gpu_stamp(engine->layer_stamps, static_cast<int>(layer * 33 + j), stream);
}

// Runs the gate projection on the side stream, in parallel with what the main stream queues next.
// The quantized rows must already be queued into `act_q8`, because the fork event covers just the
// work recorded before it. The caller must wait for `join_event` before it reads `gdn_out`.
void WindowBuilder::gate_on_side(const pack::DenseTensor& gate) {
  VerifyEngine& e = *engine;
  cudaEventRecord(e.fork_event, stream);
  cudaStreamWaitEvent(e.mix_stream, e.fork_event, 0);
  {
    // This section nests inside the one `gdn_layer` holds and puts that one's settings back when
    // the block ends.
    LaunchSection section(pdl, 1);
    window_projection(kProjAttnGate, gate.alt_form, at<const void>(gate.alt_address), e.pieces.act_q8,
                      static_cast<float*>(e.pieces.gdn_out), static_cast<int32_t>(hidden),
                      static_cast<int32_t>(gate_width), rows, e.mix_stream);
  }
  cudaEventRecord(e.join_event, e.mix_stream);
}

// Queues the whole window in order. On a failure it stops at once, but work already queued stays
// on the stream.
bool WindowBuilder::record() {
  VerifyEngine& e = *engine;
  if (e.first_layer >= e.end_layer) return fail("verify: the stage holds no layers");
  if (!side_inputs() || !ple_side_start()) return false;
  // Decided before the layers run, because `layer_end` of the last layer skips its own write when
  // the head will do it.
  head_fuses_write = head_takes_write();
  for (int64_t l = e.first_layer; l < e.end_layer; ++l)
    if (!layer_front(l) || !layer_back(l)) return false;
  // A lazy commit launched before a closing attention layer has had no later GDN layer to join it,
  // so it is joined here.
  lazy_join();
  if (e.end_layer < geometry.layers) return hand_on();
  return body_event() && head();
}

// Tells whether the output head can fold in the last block's output itself. That takes the model's
// last layer, a head or output tensor in a usable form, and no control vector on that layer, since
// the vector must be applied to rows already written.
bool WindowBuilder::head_takes_write() const {
  const VerifyEngine& e = *engine;
  const pack::DenseTensor* out = dense != nullptr ? dense->find("output.weight") : nullptr;
  const bool head_rows = (e.head != nullptr && (e.head->weights != nullptr || e.head->w8a8 != nullptr)) ||
                         (out != nullptr && out->alt_form != -1 && out->alt_address != 0);
  return e.end_layer == geometry.layers && head_rows && !steered(geometry.layers - 1);
}

// Queues a layer's first half: the attention-side read, the mixer (attention or GDN), and the
// feed-forward read that folds the mixer output in. For a dense model it also runs the
// feed-forward itself.
bool WindowBuilder::layer_front(int64_t layer) {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  const std::string at_layer = "verify layer " + std::to_string(layer) + ": ";
  stamp(layer, 0);
  auto* mix_a = static_cast<float*>(p.hc_mix_a);
  auto* mix_b = static_cast<float*>(p.hc_mix_b);
  // The attention-side read folds the previous layer's block output into the residual rows,
  // unless a control vector on that layer had its end do it, or layer 1's per-layer embedding
  // step did.
  bool write_previous = layer > 0 && !steered(layer - 1);
  // The previous layer's deferred combine goes into the fused read when that read folds the
  // previous block's output in (not at layer 1 with per-layer embeddings, whose step reads the
  // rows first); else it is recorded now.
  if (combine_due && !(fused_hc && write_previous && !(layer == 1 && ple_on)) && !combine_deferred()) return false;
  if (layer == 1 && ple_on) {
    if (!ple_rows_in(layer)) return false;
    write_previous = false;
  }
  bool q8_ready = false;
  if (!attn_read(layer, write_previous, q8_ready)) return false;
  stamp(layer, 1);
  if (!hidden_taps(layer)) return false;
  // The key heads of a GDN layer shared with the tail's peer card: the mixer input goes to the
  // peer (its rows only when the peer computes its share: outside batch windows), and its share
  // of the output is added in after the main card's own heads.
  const bool peer_mix = tail_on && e.gdn_kept_heads > 0 && e.gdn_split != nullptr && e.tail != nullptr &&
                        !geometry.attention_layer(layer);
  // In batch windows the peer still gets the input, but the main card computes the whole layer and
  // nothing is added in afterwards.
  const bool peer_combine = peer_mix && !e.batch_recording;
  // A later GDN layer's state is committed by the lazy branch before its mixer reads it.
  if (lazy_commit && !geometry.attention_layer(layer) && gdn_index[static_cast<size_t>(layer)] > first_gdn) lazy_join();
  try {
    if (peer_mix) peer_mix_publish(layer, peer_combine, q8_ready);
    // A peer layer passes `q8_ready` as true, which relies on `peer_mix_publish` having left the
    // quantized input in `act_q8`; `gdn_layer` then skips that step.
    if (!(geometry.attention_layer(layer) ? qsa_layer(layer, q8_ready)
                                          : gdn_layer(layer, q8_ready || peer_mix, peer_combine)))
      return false;
    if (peer_mix) peer_mix_join(layer, peer_combine);
  } catch (const std::exception& ex) {
    return fail(at_layer + ex.what());
  }
  if (layer == 0 && ple_side && !ple_side_branch()) return false;
  stamp(layer, 16);
  // The FFN-side read folds the mixer output in.
  if (experts == 0) return hc_read_rows(layer, 1, true, mix_a, mix_b) && dense_ffn(layer);
  return ffn_read(layer) && moe_front(layer);
}

bool WindowBuilder::layer_back(int64_t layer) {
  // A dense feed-forward's output already waits in `ffn_rows` for the layer end.
  if (experts > 0 && !moe_back(layer)) return false;
  try {
    return layer_end(layer);
  } catch (const std::exception& ex) {
    return fail("verify layer " + std::to_string(layer) + ": " + ex.what());
  }
}

// True when the process-wide control vector state covers this layer. Such a layer has its output
// folded in at its own end instead of by the next read.
bool WindowBuilder::steered(int64_t layer) {
  const kernels::CvecState* c = kernels::cvec_global();
  return c != nullptr && c->cvec_has_layer(layer);
}

// Settles who folds the layer's output into the residual rows. Before the model's last layer it is
// left to the next read, even across a stage boundary, unless a control vector needs finished rows
// now. At the last layer the head or this method does it.
bool WindowBuilder::layer_end(int64_t layer) {
  VerifyEngine::Pieces& p = engine->pieces;
  auto* hc_rows = static_cast<float*>(p.hc_rows);
  const auto* out = static_cast<const float*>(p.ffn_rows);
  const auto* mix = static_cast<const float*>(p.hc_mix_b);
  const int64_t H = hc_count, E = hidden;
  if (layer + 1 < geometry.layers) {
    // Folds the output in and applies the vector in one step. `layer_front` tests the same layer
    // with `steered`, so the next read does not fold it in again.
    if (steered(layer)) kernels::cvec_apply(hc_rows, layer, rows, H * E, out, E, mix, H, true, stream);
    return true;
  }
  if (head_fuses_write) return true;
  const kernels::GrGeometry shape{E, H, geometry.hc_rank};
  // A row spans H * E floats of `hc_rows`. With 4 streams of 2048, row 3 starts at float 24576.
  // The write is in place.
  for (int32_t t = 0; t < rows; ++t)
    kernels::gr_write(hc_rows + t * H * E, out + t * E, mix + t * H, &shape, hc_rows + t * H * E, stream);
  // The rows are already complete here, so the vector is applied without an output or weights to
  // fold in.
  if (steered(layer)) kernels::cvec_apply(hc_rows, layer, rows, H * E, nullptr, 0, nullptr, 0, false, stream);
  return true;
}

// Copies the batch's segment and attention tables to the device, then gathers per-layer embedding
// histories if they are used. The gather reads the segment table, so it must follow the copy on
// the stream.
bool WindowBuilder::batch_inputs() {
  VerifyEngine& e = *engine;
  if (e.seg_map.dev == nullptr || e.seg_head_map.dev == nullptr || e.qsa_table_map.dev == nullptr ||
      e.batch_seg_table == nullptr || e.batch_seg_heads == nullptr || e.batch_qsa_table == nullptr)
    return fail("verify: the batch window's input blocks are not set up");
  kernels::MappedSegs segs{};
  // Appends one copy of `n` 32-bit words to the list. Nothing is launched until the list is handed
  // over below, as a single call.
  auto seg = [&](void* dst, const void* src, int64_t n) {
    segs.dst[segs.count] = static_cast<int32_t*>(dst);
    segs.src[segs.count] = static_cast<const volatile int32_t*>(src);
    segs.n[segs.count] = static_cast<int32_t>(n);
    ++segs.count;
  };
  // This window's records as the host prepared them, before any layer reads them.
  seg(e.batch_seg_table, e.seg_map.dev, 10 * rows);
  seg(e.batch_seg_heads, e.seg_head_map.dev, 10 * std::min<int32_t>(e.seg_heads, rows));
  seg(e.batch_qsa_table, e.qsa_table_map.dev, 4 * 2 * kernels::kQsaSegEntries);
  kernels::copy_i32_segs_from_mapped(segs, stream);
  // With per-layer embeddings every row reads its slot's PLE history.
  if (ple_on) {
    if (e.batch_ple_states == nullptr || e.slot_ple_table == nullptr)
      return fail("verify: the batch window's PLE history blocks are not set up");
    kernels::ple_hist_gather(static_cast<float*>(e.batch_ple_states), static_cast<float* const*>(e.slot_ple_table),
                             static_cast<const kernels::SegRow*>(e.batch_seg_table), 36 * native_geometry_width(),
                             rows, stream);
  }
  return true;
}

// Fills the buffers that the first layer reads. The first stage starts from token embeddings; a
// later stage takes the rows, block output and mixing weights its predecessor left.
bool WindowBuilder::side_inputs() {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  // Uses the stamp row after the last layer's: with 4 layers this is slot 4 * 33 + 2 = 134.
  stamp(geometry.layers, 2);
  const int32_t T = rows;
  const int64_t C = capacity;
  if (e.tokens_map.dev == nullptr || e.rows16_map.dev == nullptr || e.heads_map.dev == nullptr ||
      p.token_ids == nullptr || p.row_info == nullptr || p.head_rows == nullptr)
    return fail("verify: the window's input blocks are not set up");
  // Under the lazy switch the window does not wait for the last commit to end: it completes
  // that commit's GDN part itself before anything reads the states.
  if (e.lazy_commit_applies() && !e.batch_recording && stream == e.stream) {
    kernels::GdnCommitLayers rec;
    e.stage_gdn_commit_args(rec);
    // With no GDN layer in the arguments there is nothing to finish, so no kernel is queued.
    if (rec.layers > 0)
      kernels::gdn_commit_finish(rec, static_cast<kernels::CommitCtl*>(e.commit_scratch), stream, e.sm_count);
  }
  // The inputs the host left in mapped memory.
  kernels::MappedSegs segs{};
  auto seg = [&](void* dst, const void* src, int64_t n) {
    segs.dst[segs.count] = static_cast<int32_t*>(dst);
    segs.src[segs.count] = static_cast<const volatile int32_t*>(src);
    segs.n[segs.count] = static_cast<int32_t>(n);
    ++segs.count;
  };
  auto* heads_dev = static_cast<int32_t*>(p.head_rows);
  const auto* heads_map = static_cast<const int32_t*>(e.heads_map.dev);
  seg(p.token_ids, e.tokens_map.dev, T);
  seg(p.row_info, e.rows16_map.dev, 4 * T);
  // The three head tables start at offsets set by the capacity, not by this window's rows, so they
  // stay put as the window size changes. With capacity 16, 8 heads and 2 key-value heads they
  // start at 0, 128 and 160. Just the first T rows of each are copied.
  seg(heads_dev, heads_map, T * heads);
  seg(heads_dev + C * heads, heads_map + C * heads, T * kv_heads);
  seg(heads_dev + C * (heads + kv_heads), heads_map + C * (heads + kv_heads), T * indexer_heads);
  kernels::copy_i32_segs_from_mapped(segs, stream);
  if (e.batch_recording && !batch_inputs()) return false;
  if (p.head_words_a != nullptr && e.window_word.dev != nullptr)
    kernels::copy_i32_from_mapped(static_cast<int32_t*>(p.head_words_a),
                                  static_cast<const int32_t*>(e.window_word.dev), 1, stream);
  auto* hc_rows = static_cast<float*>(p.hc_rows);
  if (e.first_layer > 0) {
    // The previous stage's rows, once its hand-off word is raised.
    if (e.handoff_in == nullptr || e.served_word.dev == nullptr)
      return fail("verify: the stage has no hand-off block");
    // The stream waits here, not the host. The copies below are queued behind the wait, so they
    // read the rows after the flag is up.
    kernels::wait_flag_ge(static_cast<const unsigned*>(e.served_word.dev) + 12, 1, stream);
    const auto* in = static_cast<const float*>(e.handoff_in);
    kernels::copy_from_mapped(hc_rows, in, T * hc_count * hidden, stream);
    // The block follows the layout `hand_on` writes, packed by row count, so both stages must use
    // the same number of rows. With 2 rows, 4 streams and width 1024, the block output starts at
    // float 8192 and the mixing weights at 10240.
    kernels::copy_from_mapped(static_cast<float*>(p.ffn_rows), in + T * hc_count * hidden, T * hidden,
                              stream);
    kernels::copy_from_mapped(static_cast<float*>(p.hc_mix_b), in + T * (hc_count + 1) * hidden, T * hc_count,
                              stream);
    // Token embeddings enter at the first stage, so a later one is done here.
    return true;
  }
  auto* embedded = static_cast<float*>(p.embed_rows);
  EmbeddingGather table;
  if (!embedding_gather_form(dense, hidden, table))
    return fail("verify: token_embd.weight is missing or not an S2/S4/S8 tensor");
  table.gather(p.token_ids, T, hidden, embedded, stream);
  // The residual state starts with the row's embedding in its `hc_count` streams.
  kernels::broadcast_streams(embedded, hc_rows, hidden, static_cast<int>(hc_count), T, stream);
  return true;
}

// Writes the residual rows, the last block's output and its mixing weights for the next stage. The
// output is passed on unfolded, so the next stage's first read can fold it in as if the layers
// were on one card.
bool WindowBuilder::hand_on() {
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  if (e.handoff_out == nullptr) return fail("verify: the stage has no hand-off block");
  const int32_t T = rows;
  auto* out = static_cast<float*>(e.handoff_out);
  kernels::copy_from_mapped(out, static_cast<const float*>(p.hc_rows), T * hc_count * hidden, stream);
  kernels::copy_from_mapped(out + T * hc_count * hidden, static_cast<const float*>(p.ffn_rows), T * hidden,
                            stream);
  kernels::copy_from_mapped(out + T * (hc_count + 1) * hidden, static_cast<const float*>(p.hc_mix_b),
                            T * hc_count, stream);
  // Raised after the copies on the same stream, so the next stage cannot see the flag before the
  // data. It is the same word that `side_inputs` waits on. In a batch recording it is not raised
  // here.
  if (!e.batch_recording && e.next_stage != nullptr && e.next_stage->served_word.dev != nullptr)
    kernels::signal_flag(static_cast<unsigned*>(e.next_stage->served_word.dev) + 12, 1, stream);
  return true;
}

// Builds the arguments of one read, an entry per row. `w` must point to four tensors in the order
// norm, down, up, inject; the last may be null. `read_mix` weights the output being folded in, and
// `write_mix` receives the weights for the coming block.
std::vector<kernels::FusedGrArgs> WindowBuilder::row_read_args(const pack::DenseTensor* const* w,
                                                                bool write_previous, const float* read_mix,
                                                                float* write_mix, float* layer_in) const {
  const VerifyEngine::Pieces& p = engine->pieces;
  const int64_t H = hc_count, E = hidden, R = geometry.hc_rank;
  std::vector<kernels::FusedGrArgs> args(static_cast<size_t>(rows));
  for (int32_t t = 0; t < rows; ++t) {
    kernels::FusedGrArgs& a = args[static_cast<size_t>(t)];
    float* row = static_cast<float*>(p.hc_rows) + t * H * E;
    // Input and output are the same rows, so a folded-in output updates `hc_rows` in place.
    a.streams_in = row;
    a.streams_out = row;
    a.fused_write = write_previous;
    a.prev_out = static_cast<const float*>(p.ffn_rows) + t * E;
    a.prev_post = read_mix + t * H;
    a.norm_weight = at<const float>(w[0]->address);
    a.down = at<const uint16_t>(w[1]->address);
    a.up = at<const uint16_t>(w[2]->address);
    a.inject = w[3] != nullptr ? at<const uint16_t>(w[3]->address) : nullptr;
    a.eps = 1e-6f;
    // The scratch buffers are split by row as well, so rows handled in the same launch do not
    // share space.
    a.lr_buf = static_cast<float*>(p.hc_low) + t * R;
    a.aux_buf = static_cast<float*>(p.hc_mix_c) + t * H;
    a.post_out = write_mix + t * H;
    a.layer_in = layer_in + t * E;
  }
  return args;
}

// Runs the attention-side (prefix 0) or feed-forward-side (prefix 1) read for all rows and leaves
// the block's input in `mix_rows`. With `write_previous` it first folds `ffn_rows` into the
// residual rows.
bool WindowBuilder::hc_read_rows(int64_t layer, int prefix, bool write_previous, float* read_mix,
                                 float* write_mix) {
  const char* names[2][4] = {
      {"hc_attn_norm.weight", "hc_attn_down.weight", "hc_attn_up.weight", "hc_attn_inject.weight"},
      {"hc_ffn_norm.weight", "hc_ffn_down.weight", "hc_ffn_up.weight", "hc_ffn_inject.weight"}};
  if (prefix != 0 && prefix != 1) return fail("verify layer " + std::to_string(layer) + ": no such read");
  const pack::DenseTensor* w[4] = {};
  for (int i = 0; i < 4; ++i)
    if ((w[i] = weight(layer, names[prefix][i])) == nullptr) return false;
  VerifyEngine& e = *engine;
  VerifyEngine::Pieces& p = e.pieces;
  // The shared buffers are laid out for `capacity` rows, so a larger window would run past them.
  if (rows > capacity)
    return fail("verify layer " + std::to_string(layer) + ": more rows than the window holds");
  const std::vector<kernels::FusedGrArgs> args =
      row_read_args(w, write_previous, read_mix, write_mix, static_cast<float*>(p.mix_rows));
  const bool clock = e.layer_clock && e.layer_stamps != nullptr;
  // The read gets its own stamp slots, from 27 for the attention side and 30 for the other. At
  // layer 2 the latter start at 66 + 30 = 96.
  kernels::fused_gr_read_multi(args.data(), rows, static_cast<float*>(p.hc_rows_out), stream,
                               clock ? e.layer_stamps : nullptr,
                               static_cast<int>(layer * 33 + (prefix == 0 ? 27 : 30)));
  return true;
}

// Queues a GDN mixer from `mix_rows` to `ffn_rows`: quantize the input, project it to the
// convolution rows and the gate, run the recurrence, then project back. The path depends on a peer
// split, a batch window or the width. `act_q8` first holds the quantized input and later the
// recurrence output, so both input projections must read it before it is overwritten.
bool WindowBuilder::gdn_layer(int64_t layer, bool q8_ready, bool peer_split) {
  const pack::DenseTensor *qkv = nullptr, *gate = nullptr, *out = nullptr;
  if (!require_native(layer, "attn_qkv.weight", qkv) || !require_native(layer, "attn_gate.weight", gate) ||
      !require_native(layer, "ssm_out.weight", out))
    return false;
  // Each lookup runs after the one before it succeeded, so the error names the first missing
  // tensor and the last pointer stands for the whole chain.
  const pack::DenseTensor* alpha = weight(layer, "ssm_alpha.weight");
  const pack::DenseTensor* beta = alpha != nullptr ? weight(layer, "ssm_beta.weight") : nullptr;
  const pack::DenseTensor* conv = beta != nullptr ? weight(layer, "ssm_conv1d.weight") : nullptr;
  const pack::DenseTensor* norm = conv != nullptr ? weight(layer, "ssm_norm.weight") : nullptr;
  const pack::DenseTensor* dt = norm != nullptr ? weight(layer, "ssm_dt.bias") : nullptr;
  const pack::DenseTensor* a = dt != nullptr ? weight(layer, "ssm_a") : nullptr;
  if (a == nullptr) return false;
  const int64_t ordinal =
      layer >= 0 && layer < static_cast<int64_t>(gdn_index.size()) ? gdn_index[layer] : -1;
  if (ordinal < 0) return fail("verify layer " + std::to_string(layer) + ": not a GDN layer");
  // The session may hold a range of GDN layers; an ordinal outside it would address memory beyond
  // the state block.
  if (state == nullptr || state->gdn_states == nullptr || ordinal < state->gdn_first ||
      ordinal >= state->gdn_first + state->gdn_count)
    return fail("verify layer " + std::to_string(layer) + ": the session holds no GDN state of the layer");

  VerifyEngine& e = *engine;
  if (e.batch_recording && (e.batch_seg_table == nullptr || e.batch_seg_heads == nullptr))
    return fail("verify layer " + std::to_string(layer) + ": the batch holds no segment table");
  // The fused and per-step recurrences of a single sequence both take 1 to 8 rows.
  if (!e.batch_recording && (rows < 1 || rows > 8))
    return fail("verify layer " + std::to_string(layer) + ": the GDN steps take at most 8 rows");
  VerifyEngine::Pieces& p = e.pieces;
  const int32_t T = rows, E = static_cast<int32_t>(hidden), C = static_cast<int32_t>(conv_width),
                V = static_cast<int32_t>(gate_width);
  // These row buffers keep a separate part for each GDN layer, so a later layer does not overwrite
  // the rows and gates a commit needs.
  float* conv_in = static_cast<float*>(p.conv_in) + ordinal * capacity * conv_width;
  float* conv_in_b = static_cast<float*>(p.conv_in_b) + ordinal * capacity * conv_width;
  float* g_rows = static_cast<float*>(p.gdn_dt) + ordinal * capacity * gdn_heads;
  float* beta_rows = static_cast<float*>(p.gdn_dt_b) + ordinal * capacity * gdn_heads;
  // State blocks count from the session's first GDN layer, while the row buffers count from the
  // model's first. With `gdn_first` 6, ordinal 8 uses state block 2 but row part 8.
  float* layer_state =
      static_cast<float*>(state->gdn_states) + (ordinal - state->gdn_first) * gdn_state_floats;
  auto* act = static_cast<kernels::Q81Block*>(p.act_q8);
  const auto* mix = static_cast<const float*>(p.mix_rows);
  auto* gate_rows = static_cast<float*>(p.gdn_out);
  auto* gated = static_cast<float*>(p.gdn_out_b);

  kernels::DecRecArgs r;
  r.state = layer_state;
  r.qkv = conv_in;
  r.conv_w = at<const float>(conv->address);
  r.x = mix;
  r.w_alpha = at<const __nv_bfloat16>(alpha->address);
  r.w_beta = at<const __nv_bfloat16>(beta->address);
  r.dt_bias = at<const float>(dt->address);
  r.ssm_a = at<const float>(a->address);
  r.z = gate_rows;
  r.norm_w = at<const float>(norm->address);
  r.conv_out = conv_in_b;
  r.g_out = g_rows;
  r.beta_out = beta_rows;
  // The fused kernels write their quantized result straight into `act_q8`, where the output
  // projection reads it. The step-by-step paths call `quantize_rows_q8_1` for this instead.
  r.out_q8 = act;
  r.qkv_cols = C;
  r.width = E;
  r.k_heads = static_cast<int32_t>(gdn_groups);
  r.v_heads = static_cast<int32_t>(gdn_heads);
  r.eps = 1e-6f;
  r.gate_silu = gate_silu ? 1 : 0;
  r.pdl_trigger = pdl;

  LaunchSection section(pdl, 0);
  // The attention-side read may already have quantized the rows, or the peer step did.
  if (!q8_ready) quantize_rows_q8_1(mix, act, E, T, stream);
  if (peer_split) {
    // The main card's key heads of a layer shared with the peer: the kept rows of the two
    // projections, the split recurrence over them (raw and convolved rows, gates and state at
    // the model's own places, so the commit keeps the whole layout), and the kept columns of
    // the output projection. The peer's heads are added by the front.
    const auto* split = static_cast<const GdnSplit*>(e.gdn_split);
    const int64_t j = split != nullptr ? ordinal - split->first_gdn : -1;
    if (split == nullptr || e.gdn_kept_heads <= 0 || j < 0 || j >= static_cast<int64_t>(split->slices.size()) ||
        split->kept_conv_rows == nullptr || split->kept_value_rows == nullptr)
      return fail("verify layer " + std::to_string(layer) + ": the GDN peer split is not set up");
    if (!kernels::dec_gdn_width_ok(E))
      return fail("verify layer " + std::to_string(layer) + ": the GDN peer split takes no width " +
                  std::to_string(E));
    const GdnSlices& s = split->slices[static_cast<size_t>(j)];
    const auto kept = static_cast<int32_t>(e.gdn_kept_heads), groups = static_cast<int32_t>(gdn_groups);
    // Multiplying first keeps the share exact where kept / groups would round to 0. With 12 of 16
    // groups and C = 6144, `kept_c` is 4608.
    const int32_t kept_c = kept * C / groups, kept_v = kept * V / groups;
    window_projection(kProjAttnQkv, s.qkv_type, s.kept_qkv, act, split->kept_conv_rows, E, kept_c, T, stream);
    stamp(layer, 2);
    window_projection(kProjAttnGate, s.gate_type, s.kept_gate, act, split->kept_value_rows, E, kept_v, T, stream);
    // The fused recurrence has no separate convolution, coefficient and gate ends, so these slots
    // are stamped together to keep slot 6 at the same step on all paths.
    stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
    r.qkv = split->kept_conv_rows;
    r.z = split->kept_value_rows;
    r.split_first = 0;
    r.split_heads = kept;
    // The kept rows are computed in the split's own buffer, and this makes the recurrence put the
    // raw ones in the layer's usual place as well.
    r.raw_out = conv_in;
    kernels::dec_gdn_rec(r, T, stream);
    stamp(layer, 6);
    // `ffn_rows` now holds just the main card's share; `peer_mix_join` must add the rest before
    // the next read uses it.
    window_projection(kProjSsmOut, s.out_type, s.kept_out, act, static_cast<float*>(p.ffn_rows), kept_v, E, T,
                      stream);
    return true;
  }
  if (e.batch_recording) {
    // Every row reads and advances its own slot's state: the segment tables give each row its
    // slot's state block, the layer's state lying `offset` floats into it.
    const auto* seg_rows = static_cast<const kernels::SegRow*>(e.batch_seg_table);
    const auto* seg_heads = static_cast<const kernels::SegRow*>(e.batch_seg_heads);
    // Measured from the start of a slot's whole state, so a single value serves rows of different
    // sequences.
    const auto offset = static_cast<uint64_t>(ordinal * gdn_state_floats);
    if (E == 2048) {
      auto* gates = static_cast<float*>(p.gdn_gates);
      // The gates depend on the unquantized input alone, so they can be computed ahead of the
      // projections and passed to the recurrence below.
      kernels::dec_gdn_gates(r, T, gates, stream);
      window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T,
                        stream);
      stamp(layer, 2);
      window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E, V,
                        T, stream);
      stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
      r.pre_norm = gated;
      kernels::dec_gdn_rec_seg_split(r, seg_heads, offset, std::min<int32_t>(e.seg_heads, T), std::min(T, 8), T,
                                     stream, nullptr, 0, 0, gates);
      stamp(layer, 6);
    } else {
      window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T,
                        stream);
      stamp(layer, 2);
      // The convolution history lies behind the recurrence matrices: with a state size of 128 and
      // 32 heads, 524288 floats past the layer's offset.
      const auto history = offset + static_cast<uint64_t>(geometry.ssm_state * geometry.ssm_state * gdn_heads);
      kernels::gdn_conv_l2_seg(seg_rows, history, conv_in, r.conv_w, conv_in_b, C,
                               static_cast<int>(2 * gdn_groups), 1e-6f, T, stream);
      stamp(layer, 3);
      kernels::gdn_ab_multi(mix, r.w_alpha, r.w_beta, r.dt_bias, r.ssm_a, g_rows, beta_rows, E,
                            static_cast<int>(gdn_heads), T, stream);
      stamp(layer, 4);
      window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E, V,
                        T, stream);
      stamp(layer, 5);
      kernels::gdn_step_norm_seg(seg_rows, offset, conv_in_b, C, g_rows, beta_rows, gate_rows, r.norm_w, 1e-6f,
                                 gated, static_cast<int>(gdn_groups), static_cast<int>(gdn_heads), T, stream,
                                 gate_silu);
      stamp(layer, 6);
      // `act` still holds the layer input here. Both projections that needed it are queued before
      // this point, so it can be reused for the gated rows.
      quantize_rows_q8_1(gated, act, V, T, stream);
    }
    window_projection(kProjSsmOut, out->alt_form, at<const void>(out->alt_address), act,
                      static_cast<float*>(p.ffn_rows), V, E, T, stream);
    return true;
  }
  const bool fused = kernels::dec_gdn_width_ok(E) && T <= 8;
  // The side path needs the second stream and both events; without them the gate projection runs
  // on the main stream.
  const bool side_gate =
      fused && e.mix_stream != nullptr && e.fork_event != nullptr && e.join_event != nullptr;
  if (fused) {
    // Forked before the convolution projection is queued, so the gate does not wait for it and the
    // two can overlap.
    if (side_gate) gate_on_side(*gate);
    window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T,
                      stream);
    stamp(layer, 2);
    if (side_gate) {
      r.pre_norm = gated;
      // This part needs no gate, so it runs while the side stream may still be busy. It leaves its
      // result in `gated` for the normalization step.
      kernels::dec_gdn_rec_split(r, T, stream);
      stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
      // `dec_gdn_rec_norm` reads the gate rows written by the side stream, so the wait must come
      // before it.
      cudaStreamWaitEvent(stream, e.join_event, 0);
      // The first launch after a wait on another stream gets a plain count of 1, as in
      // `gate_on_side`. It goes back to 0 for the launches that follow.
      LaunchSection::set(pdl, 1);
      kernels::dec_gdn_rec_norm(r, T, stream);
      LaunchSection::set(pdl, 0);
    } else {
      window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E,
                        V, T, stream);
      stamp(layer, 3), stamp(layer, 4), stamp(layer, 5);
      r.out_f32 = gated;
      kernels::dec_gdn_rec(r, T, stream);
    }
    stamp(layer, 6);
  } else {
    // One launch per step: more than 8 rows, or a width the fused kernels do not take.
    window_projection(kProjAttnQkv, qkv->alt_form, at<const void>(qkv->alt_address), act, conv_in, E, C, T,
                      stream);
    stamp(layer, 2);
    // The same place as in the batch path, but as a direct pointer, since one sequence has one
    // state.
    const float* history = layer_state + geometry.ssm_state * geometry.ssm_state * gdn_heads;
    kernels::gdn_conv_l2_multi(history, conv_in, r.conv_w, conv_in_b, C, static_cast<int>(2 * gdn_groups),
                               1e-6f, T, stream, 0);
    stamp(layer, 3);
    kernels::gdn_ab_multi(mix, r.w_alpha, r.w_beta, r.dt_bias, r.ssm_a, g_rows, beta_rows, E,
                          static_cast<int>(gdn_heads), T, stream);
    stamp(layer, 4);
    window_projection(kProjAttnGate, gate->alt_form, at<const void>(gate->alt_address), act, gate_rows, E, V,
                      T, stream);
    stamp(layer, 5);
    kernels::gdn_step_norm_multi(layer_state, conv_in_b, C, g_rows, beta_rows, gate_rows, r.norm_w, 1e-6f,
                                 gated, static_cast<int>(gdn_groups), static_cast<int>(gdn_heads), T, stream,
                                 gate_silu);
    stamp(layer, 6);
    quantize_rows_q8_1(gated, act, V, T, stream);
  }
  // The single-sequence paths meet here with V quantized columns per row in `act`. The result goes
  // to `ffn_rows`, where the feed-forward read picks it up.
  window_projection(kProjSsmOut, out->alt_form, at<const void>(out->alt_address), act,
                    static_cast<float*>(p.ffn_rows), V, E, T, stream);
  return true;
}

}  // namespace trevik::models::qwen4exp
