// Decode windows of one session: the inputs uploaded before each window, the body (embedding,
// this card's layers, the LM head), the captured graphs that replay a body for any position,
// and the commit of the recurrent states after a window.
#include <cstring>

#include "dense/model.h"
#include "dense/session.h"
#include "dense/split.h"
#include "kernels/sampler/sampler.h"
#include "kernels/signal_kernels.h"
#include "platform/gpu/device_scope.h"
#include "kernels/gdn/gdn_commit.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

bool Model::check_cuda(const char* label, std::string& error) const {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return true;
  error = std::string(label) + ": " + cudaGetErrorString(e);
  return false;
}

bool Model::cuda_fail(const char* label, cudaError_t code, std::string& error) const {
  error = std::string(label) + ": " + cudaGetErrorString(code);
  cudaGetLastError();
  return false;
}

void Model::wait_commits(cudaStream_t stream) {
  for (int32_t i = 0; i < commit_cursor; ++i) cudaStreamWaitEvent(stream, commit_events[static_cast<size_t>(i)], 0);
  commit_cursor = 0;
}

bool Model::run_window(SessionCard& card, const int32_t* tokens, int32_t rows, int64_t position,
                       const int32_t* positions, std::string& error, const void* tree) {
  if (layer_split) {
    // The hand-off words start every window at 0; the downstream stages are enqueued first, so
    // every wait has its signal on a stream that is already queued.
    if (!card.next) {
      error = settings.name + ": the session has no card for CUDA" + std::to_string(next_device);
      return false;
    }
    reset_stage_flags();
    core::DeviceScope on(next_device);
    // Each card reads the tree from its own copy.
    if (!next_part->run_window(*card.next, nullptr, rows, position, positions, error,
                               tree ? card.next->tree_dev : nullptr))
      return false;
  }
  return window_graph(card, tokens, rows, position, positions, error, tree);
}

bool Model::window_graph(SessionCard& card, const int32_t* tokens, int32_t rows, int64_t position,
                         const int32_t* positions, std::string& error, const void* tree) {
  cudaStream_t s = card.stream;
  cudaStreamWaitEvent(s, ws_event, 0);
  wait_commits(s);
  const int32_t bounds[2] = {0, rows};
  const int64_t first = position;
  cudaError_t e = cudaMemcpyAsync(dec.window_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess) e = cudaMemcpyAsync(dec.window_pos, &first, sizeof first, cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess && tokens)
    e = cudaMemcpyAsync(dec.tokens, tokens, 4 * static_cast<size_t>(rows), cudaMemcpyHostToDevice, s);
  if (e == cudaSuccess)
    e = cudaMemcpyAsync(dec.positions, positions, 12 * static_cast<size_t>(rows), cudaMemcpyHostToDevice, s);
  if (e != cudaSuccess) return cuda_fail("dense window", e, error);
  card.rec_in_place = rows == 1 && card.rec_alt != nullptr;
  card.state_slot = 0;

  const size_t bank = static_cast<size_t>(card.rec_base == card.rec_state ? rows : rows + 33);
  const size_t slot = card.window_draw ? kDrawGraphSlot + (card.draw_shape.penalty_last_n > 0 ? 66 : 0) + bank
                                       : (tree ? 66 : 0) + bank;
  core::CapturedGraph& graph = card.graphs[slot];
  if (graph.recorded()) {
    std::string text;
    if (!graph.launch(s, text)) {
      error = "dense window graph: " + text;
      cudaGetLastError();
      return false;
    }
    return check_cuda("dense window", error);
  }
  // The first window of a shape runs directly and its graph is captured for the next one; a
  // stage of a layer split waits for its neighbours, so it is captured first and then launched.
  if (!stage_link) {
    window_body(card, rows, position, tree);
    if (!check_cuda("dense window", error)) return false;
  }
  std::string text;
  if (!graph.begin(s, text, cudaStreamCaptureModeRelaxed)) {
    graph.reset();
    error = "dense window capture: " + text;
    cudaGetLastError();
    return false;
  }
  window_body(card, rows, position, tree);
  if (!graph.end(s, text)) {
    graph.reset();
    error = "dense window capture: " + text;
    cudaGetLastError();
    return false;
  }
  if (stage_link && !graph.launch(s, text)) {
    error = "dense window graph: " + text;
    cudaGetLastError();
    return false;
  }
  return check_cuda("dense window", error);
}

void Model::window_body(SessionCard& card, int32_t rows, int64_t position, const void* tree) {
  (void)position;
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 0;
  cudaStream_t s = card.stream;
  // The device tree's ancestor masks select what each row attends to; its parents what state
  // each GDN row continues from.
  const auto* draft = static_cast<const kernels::DraftTree*>(tree);
  const uint32_t* masks = draft ? draft->mask : nullptr;
  const int32_t* parents = draft ? draft->parent : nullptr;
  if (first_layer == 0) embed_tokens(dec.tokens, rows, s);
  stage_receive(rows, s);
  size_t own_taps = 0;  // a far stage's tap layers, whose rows go back upstream
  for (int32_t i = first_layer; i < end_layer; ++i) {
    const Layer& y = decode_weights.layers[static_cast<size_t>(i)];
    if (layer_kinds[static_cast<size_t>(i)] == 1) {
      const int32_t slot = kv_index[static_cast<size_t>(i)];
      if (slot >= 0) attention_window(y, card, slot, rows, s, masks);
    } else {
      gdn_window(card, y, gdn_index[static_cast<size_t>(i)], rows, s, parents);
    }
    ffn_window(y, rows, s);
    window_tap(i, static_cast<float*>(card.tap_rows), rows, s);
    stage_tap_out(i, own_taps, rows, s);
  }
  stage_exchange(static_cast<float*>(card.tap_rows), own_taps, rows, s);
  if (first_layer == 0) {
    head_rows(card.logits, rows, s);
    if (card.window_draw)
      kernels::sample_tokens_live(card.logits, rows, static_cast<int>(n_vocab), card.draw_hist, card.draw_shape,
                                  static_cast<const kernels::SamplerLive*>(card.draw_live), card.sampled, s);
    if (card.mtp_hidden)
      cudaMemcpyAsync(card.mtp_hidden, dec.normed, 4 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd),
                      cudaMemcpyDeviceToDevice, s);
  }
  kernels::pdl_restore(saved);
}

void Model::gdn_commit(SessionCard& card, int32_t rows, cudaStream_t stream, bool in_place) {
  if (n_gdn_local < 1 || rows < 1) return;
  // A pageable source: the copy is staged before the call returns.
  cudaMemcpyAsync(card.commit_rows, &rows, 4, cudaMemcpyHostToDevice, stream);
  const int64_t C = conv_channels(), Vh = ssm_dt_rank;
  kernels::GdnCommitLayers r;
  r.state = card.rec_state;
  r.conv_rows = static_cast<const float*>(dec.gdn_conv_keep_b) + card.state_slot * C;
  r.raw_rows = static_cast<const float*>(dec.gdn_conv_keep_a) + card.state_slot * C;
  r.g_rows = static_cast<const float*>(dec.gdn_gate_keep_a) + card.state_slot * Vh;
  r.beta_rows = static_cast<const float*>(dec.gdn_gate_keep_b) + card.state_slot * Vh;
  r.state_stride = card.rec_floats;
  r.row_stride = C * 128;
  r.gate_stride = Vh * 128;
  r.channels = static_cast<int32_t>(C);
  r.key_heads = ssm_n_group;
  r.value_heads = ssm_dt_rank;
  r.layers = n_gdn_local;
  r.accepted = static_cast<const int32_t*>(card.commit_rows);
  r.state_in_place = in_place ? 1 : 0;
  kernels::gdn_commit_layers(r, stream, 64, rows);
  if (commit_cursor < static_cast<int32_t>(commit_events.size())) {
    cudaEventRecord(commit_events[static_cast<size_t>(commit_cursor)], stream);
    ++commit_cursor;
  } else {
    cudaStreamSynchronize(stream);
  }
}

}  // namespace trevik::dense
