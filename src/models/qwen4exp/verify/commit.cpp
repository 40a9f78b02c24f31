// The commit of a window's accepted rows: the commit graph (the control block copied in, the
// GDN state advanced by the kept rows), the one-token fast path, the deferred, early and lazy
// forms, the wait before the next window and the settle before the state is read back.
#include <algorithm>
#include <chrono>

#include "kernels/dense/rope.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/gdn/window_helpers.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/mapped_word.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

// Steady time, so that the durations added to commit_ms cannot jump when the wall clock is set.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// GDN layers of the model below `layer`.
int64_t gdn_before(const StateGeometry& g, int64_t layer) {
  // The count doubles as a GDN slot number: it is the slot of the first GDN layer at or above
  // `layer`. If layer 3 is the only attention layer below 5, gdn_before(g, 5) is 4.
  int64_t n = 0;
  for (int64_t i = 0; i < layer; ++i) n += g.attention_layer(i) ? 0 : 1;
  return n;
}

// The sticky CUDA error is cleared so that a later call does not report it again; the text comes
// from the code passed in.
std::string cuda_text(cudaError_t e) {
  cudaGetLastError();
  return cudaGetErrorString(e);
}

}  // namespace

// Lazy commits need the whole model on this one engine: a chained next stage, or a layer range
// that starts late or ends early, turns them off.
bool VerifyEngine::lazy_commit_applies() const {
  return lazy_commit_mode() && next_stage == nullptr && first_layer == 0 && end_layer >= geometry.layers &&
         commit_scratch != nullptr && sm_count >= 1;
}

// The window graphs of the device-planned tail commit the GDN layers after the first on their
// lazy branch; a split mixer's peer slice is committed whole.
bool VerifyEngine::lazy_gdn_applies() const {
  // Both stage_gdn_commit_args and commit_rows ask this, so the layers left out of the commit
  // graph and the pending mark agree.
  return lazy_commit_applies() && !layer_clock && tail != nullptr && gdn_kept_heads == 0 && lazy_stream != nullptr;
}

// The per-window form of the test: the stage may qualify while a window of this token count does
// not.
bool VerifyEngine::lazy_branch(int32_t tokens) const { return lazy_gdn_applies() && tail_window(tokens); }

// Describes `layers` consecutive GDN layers from model-wide slot `slot`. With no layers or no GDN
// state the record stays value-initialised, and capture_commit tests `rec.layers` before it adds
// the kernel.
void VerifyEngine::gdn_commit_args(int64_t slot, int64_t layers, kernels::GdnCommitLayers& rec) const {
  const StateGeometry& g = geometry;
  const int64_t C = capacity;
  rec = kernels::GdnCommitLayers{};
  if (layers <= 0 || state == nullptr || state->gdn_states == nullptr) return;
  auto* map_dev = static_cast<int32_t*>(pieces.commit_words);
  // Floats of state per layer: the convolution carry, then the SSM matrices. With a kernel of 4, 8
  // channels, a state size of 2 and 3 heads that is 3 * 8 + 2 * 2 * 3 = 36.
  const int64_t W = (g.conv_kernel - 1) * g.conv_channels + g.ssm_state * g.ssm_state * g.ssm_heads;
  // The state buffer starts at the session's first held GDN layer, so its index is relative to
  // `gdn_first`; the window's row buffers below are indexed by the model-wide slot.
  rec.state = static_cast<float*>(state->gdn_states) + (slot - state->gdn_first) * W;
  // The window leaves each GDN layer's projected rows in `conv_in` and their convolution in
  // `conv_in_b`.
  rec.conv_rows = static_cast<const float*>(pieces.conv_in_b) + slot * C * g.conv_channels;
  rec.raw_rows = static_cast<const float*>(pieces.conv_in) + slot * C * g.conv_channels;
  rec.g_rows = static_cast<const float*>(pieces.gdn_dt) + slot * C * g.ssm_heads;
  rec.beta_rows = static_cast<const float*>(pieces.gdn_dt_b) + slot * C * g.ssm_heads;
  rec.state_stride = W;
  rec.row_stride = C * g.conv_channels;
  rec.gate_stride = C * g.ssm_heads;
  rec.channels = static_cast<int32_t>(g.conv_channels);
  rec.key_heads = static_cast<int32_t>(g.ssm_groups);
  rec.value_heads = static_cast<int32_t>(g.ssm_heads);
  rec.layers = static_cast<int32_t>(layers);
  // Word 0 of the control block is the kept row count, and the skip flags follow the C positions.
  // fill_commit_map writes this layout, so the two must change together.
  rec.accepted = map_dev;
  rec.layer_skips = map_dev + C + 2 + slot;
}

// Under the lazy GDN commit this takes the first layer and lazy_gdn_commit_args the rest: with 5
// GDN layers, 1 and 4. The two ranges must neither overlap nor leave a gap, or a layer would
// advance twice or not at all.
void VerifyEngine::stage_gdn_commit_args(kernels::GdnCommitLayers& rec) const {
  const int64_t slot = gdn_before(geometry, first_layer);
  const int64_t m = gdn_before(geometry, end_layer) - slot;
  gdn_commit_args(slot, lazy_gdn_applies() ? std::min<int64_t>(m, 1) : m, rec);
}

void VerifyEngine::lazy_gdn_commit_args(kernels::GdnCommitLayers& rec) const {
  const int64_t slot = gdn_before(geometry, first_layer);
  const int64_t m = gdn_before(geometry, end_layer) - slot;
  gdn_commit_args(slot + 1, std::max<int64_t>(m - 1, 0), rec);
}

// Control block layout: the row count, the last kept row's index, C positions, G skip flags, the
// sequence number. With C = 4, two kept rows and window_pos 100 the first six words are 2, 1, 100,
// 101, -1, -1.
void VerifyEngine::fill_commit_map(int32_t rows) {
  auto* w = static_cast<int32_t*>(gdn_map.host);
  const int64_t C = capacity, G = geometry.gdn_layers();
  w[0] = rows;
  w[1] = rows - 1;
  for (int64_t i = 0; i < C; ++i) w[2 + i] = i < rows ? static_cast<int32_t>(window_pos + i) : -1;
  // Skip flags come from the in-place table only for a one-token window with a chosen bank;
  // otherwise they are all 0 and no layer is skipped.
  const std::vector<uint8_t>* table =
      (window_tokens == 1 && one_token_bank >= 0) ? &in_place[static_cast<size_t>(one_token_bank)] : nullptr;
  for (int64_t j = 0; j < G; ++j)
    w[C + 2 + j] = (table != nullptr && j < static_cast<int64_t>(table->size())) ? (*table)[static_cast<size_t>(j)] : 0;
  w[C + 2 + G] = static_cast<int32_t>(next_commit_seq());
  // Orders the mapped writes ahead of the graph launch that makes the card read them.
  platform::mapped_fence();
}

// Builds the commit graph once and reuses it until it is marked stale. Addresses and shapes are
// fixed at capture, while the row count, positions, skip flags and sequence number are read from
// the control block at run time, so one graph serves every row count.
bool VerifyEngine::capture_commit(std::string& error) {
  if (commit_graph != nullptr && !commit_stale) return true;
  const StateGeometry& g = geometry;
  const int64_t C = capacity, G = g.gdn_layers();
  if (cudaStreamBeginCapture(commit_stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    cudaGetLastError();
    error = "verify: begin commit capture failed";
    return false;
  }
  auto* ctl = static_cast<kernels::CommitCtl*>(commit_scratch);
  auto* map_dev = static_cast<int32_t*>(pieces.commit_words);
  std::string failure;
  int64_t attention = 0;
  for (int64_t l = first_layer; l < end_layer; ++l) attention += g.attention_layer(l) ? 1 : 0;
  try {
    // This copy comes first because the kernels after it read the card's copy. It covers G + C + 2
    // words and so stops just short of the sequence number.
    kernels::copy_i32_from_mapped(map_dev, static_cast<const int32_t*>(gdn_map.dev), G + C + 2, commit_stream);
    // With the lazy GDN commit the graph commits the stage's first GDN layer; the next
    // window's lazy branch (or the flush) takes the others.
    kernels::GdnCommitLayers rec;
    stage_gdn_commit_args(rec);
    const bool gdn = rec.layers > 0;
    // The PLE history of the last kept row (the window left one after every row).
    if (reads_ple()) {
      const int64_t width = 36 * native_geometry_width();
      // Word 1 of the control block, rows - 1, picks the history left after the last kept row.
      kernels::copy_indexed(state->ple_state, static_cast<const float*>(pieces.ple_states), width, map_dev + 1, width,
                            commit_stream);
    }
    // The pooled indexer keys of the stage's attention layers advance by the kept rows.
    kernels::QsaCommitLayers qsa{};
    // Checked before the loop, which appends to the fixed-size `qsa.layers` without a bound of its
    // own.
    if (attention > kernels::kQsaCommitLayers) failure = "verify: a stage holds more than 16 attention layers";
    const int64_t P = std::max<int64_t>(g.attn_interval, 1);
    for (int64_t l = first_layer; failure.empty() && l < end_layer; ++l) {
      if (!g.attention_layer(l)) continue;
      // The attention layer's ordinal, which indexes both the session's indexer states and the
      // window's key rows. With an interval of 4, layer 7 gives 1.
      const int64_t a = l / P;
      const pack::DenseTensor* norm = layer_tensor(l, "indexer.k_norm.weight", failure);
      if (norm == nullptr) break;
      if (state == nullptr || a >= static_cast<int64_t>(state->qsa_layers.size()) ||
          state->qsa_layers[static_cast<size_t>(a)].pooled_keys == nullptr) {
        failure = "verify: the session holds no indexer state of layer " + std::to_string(l);
        break;
      }
      QsaLayerState& q = state->qsa_layers[static_cast<size_t>(a)];
      kernels::QsaCommitLayer& c = qsa.layers[qsa.n_layers++];
      c.keys = static_cast<const float*>(pieces.index_keys) + a * g.idx_dim * C;
      c.ring_save = static_cast<const float*>(pieces.window_carry) + a * g.idx_dim * (g.compress - 1);
      c.k_norm = reinterpret_cast<const float*>(norm->address);
      c.idx_ring = q.pool_carry;
      c.idx_open = q.pool_sum;
      c.idx_pool = q.pooled_keys;
      c.idx_committed = static_cast<int32_t*>(q.pool_word);
      c.idx_cap = static_cast<int32_t>(q.cells);
      c.idx_stride = static_cast<int32_t>(q.pooled_stride);
    }
    if (failure.empty() && qsa.n_layers > 0) {
      const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                      g.idx_dim, g.compress, g.idx_top_k, 4};
      qsa.positions = map_dev + 2;
      qsa.rope_positions = static_cast<const int32_t*>(heads_map.dev) + C * g.heads;
      qsa.rope_stride = static_cast<int32_t>(g.kv_heads);
      qsa.eps = 1e-6f;
      // The kernel is captured for the full capacity; rows that were not kept are told apart by
      // their position of -1.
      qsa.n_rows = static_cast<int32_t>(C);
      kernels::qsa_indexer_commit_layers(qsa, shapes, kernels::rope_tab_global(), commit_stream);
    }
    // The epoch opens, and the commit word shows its number, only once the indexer keys and
    // the PLE history are committed: a window that sees the number goes ahead without waiting
    // for this graph, and its own finish kernel completes the GDN part.
    if (failure.empty()) {
      // Read straight from the mapped block, since the copy at the head of the graph leaves this
      // word out.
      const auto* seq_dev = static_cast<const int32_t*>(gdn_map.dev) + C + 2 + G;
      kernels::gdn_commit_begin(ctl, seq_dev, static_cast<volatile uint32_t*>(commit_word.dev), commit_stream);
    }
    if (failure.empty() && gdn) kernels::gdn_commit_layers_dyn(rec, ctl, commit_stream, 32);
  } catch (const std::exception& ex) {
    failure = std::string("verify commit: ") + ex.what();
  }
  cudaGraph_t graph = nullptr;
  // The capture is ended even after a failure, because the stream would otherwise stay in capture
  // mode and refuse ordinary use.
  const cudaError_t ended = cudaStreamEndCapture(commit_stream, &graph);
  if (!failure.empty()) {
    if (graph != nullptr) cudaGraphDestroy(graph);
    cudaGetLastError();
    error = failure;
    return false;
  }
  if (ended != cudaSuccess || graph == nullptr) {
    error = "verify: commit capture: " + cuda_text(ended);
    return false;
  }
  const bool made = instantiate_graph(commit_graph, commit_stale, graph, 0);
  // The executable graph does not depend on the captured one, which can go whether or not
  // instantiation worked.
  cudaGraphDestroy(graph);
  if (!made) {
    error = "verify: commit capture: " + cuda_text(cudaGetLastError());
    return false;
  }
  return true;
}

// A message already in `error` is kept, so the first failure is the one reported.
const pack::DenseTensor* VerifyEngine::layer_tensor(int64_t layer, const std::string& suffix, std::string& error) const {
  const std::string name = block_tensor_name(layer, suffix);
  const pack::DenseTensor* t = dense != nullptr ? dense->find(name) : nullptr;
  if (t == nullptr && error.empty()) error = name + " is missing";
  return t;
}

// Bit 1 of `flags` commits the device state and bit 2 advances the token history; a caller may ask
// for them in separate calls. The same rows and the remaining flags are then passed down the chain
// of stages.
bool VerifyEngine::commit_rows(int32_t rows, std::string& error, int flags) {
  const int64_t t0 = steady_now_ns();
  if (pending_rows != 0) {
    const int32_t n = pending_rows;
    // Cleared before the nested call, which would otherwise find the same pending rows and recurse
    // without end.
    pending_rows = 0;
    if (!commit_rows(n, error, 1)) return false;
  }
  core::DeviceScope scope(device);
  // At least one row is always kept, and no more than the window held.
  if (rows < 1 || rows > window_tokens) {
    error = "verify: commit count out of range";
    return false;
  }
  bool recorded = false;
  if (flags & 1) {
    recorded = event_recorded != 0;
    event_recorded = 0;
  }
  // commit_early has already committed this window's single row. Bit 1 is dropped so the state
  // does not advance twice, while the token history can still move.
  if (early_mismatch && (flags & 1)) {
    early_mismatch = 0;
    if (rows != 1) {
      error = "verify: a one-row window keeps its row";
      return false;
    }
    flags &= ~1;
  }
  if (flags & 1) {
    // The fast path launches no commit graph. It needs a one-token window whose bank marks every
    // GDN layer of this stage as in place; one unmarked layer, or a table too short to cover the
    // stage, sends the commit through the graph.
    bool fast = window_tokens == 1 && !batch_last && one_token_bank >= 0 && !lazy_gdn_applies() && !split_window &&
                !peer_commit_pending;
    if (fast) {
      const std::vector<uint8_t>& table = in_place[static_cast<size_t>(one_token_bank)];
      const int64_t s0 = gdn_before(geometry, first_layer), s1 = gdn_before(geometry, end_layer);
      for (int64_t s = s0; fast && s < s1; ++s) fast = s < static_cast<int64_t>(table.size()) && table[s] != 0;
    }
    if (fast) {
      // In lazy mode the host does not block: the event marks the end of the window's own work,
      // and join_commit or commit waits for it later. Otherwise the stream is drained here.
      if (lazy_commit_mode() && next_stage == nullptr) {
        const cudaError_t r = cudaEventRecord(window_event, stream);
        if (r != cudaSuccess) {
          error = "verify: commit event: " + cuda_text(r);
          return false;
        }
        window_event_pending = 1;
      } else {
        const cudaError_t r = cudaStreamSynchronize(stream);
        if (r != cudaSuccess) {
          error = "verify: commit: " + cuda_text(r);
          return false;
        }
      }
    } else {
      // The peer's slice of the last split window is committed before the control block
      // changes under it.
      if (!wait_peer_commit(error)) return false;
      if (!capture_commit(error)) return false;
      fill_commit_map(rows);
      if (!recorded) {
        cudaEventRecord(commit_event_handle, stream);
        cudaStreamWaitEvent(commit_stream, commit_event_handle, 0);
      }
      const cudaError_t launched = cudaGraphLaunch(commit_graph, commit_stream);
      if (launched != cudaSuccess) {
        error = "verify: commit launch: " + cuda_text(launched);
        return false;
      }
      // Moves only after a successful launch, because wait_commit_seq compares the commit word
      // with it and would wait in vain for a graph that never ran.
      commit_seq = next_commit_seq();
      // The peer's slice of a split window advances by the same rows.
      if (!commit_peer_slice(error)) return false;
      // Without lazy mode, or with a further stage behind this one, the state must be complete on
      // return, the peer's slice included.
      if (!lazy_commit_mode() || next_stage != nullptr) {
        const cudaError_t r = cudaStreamSynchronize(commit_stream);
        if (r != cudaSuccess) {
          error = "verify: commit: " + cuda_text(r);
          return false;
        }
        if (peer_commit_pending && !wait_peer_commit(error)) return false;
      } else {
        // Recorded behind the graph, so a wait on this event covers the whole commit.
        const cudaError_t r = cudaEventRecord(window_event, commit_stream);
        if (r != cudaSuccess) {
          error = "verify: commit event: " + cuda_text(r);
          return false;
        }
        // The query does not block and its result is dropped: a not-ready answer is no error here.
        cudaStreamQuery(commit_stream);
        window_event_pending = 1;
        // Notes that the GDN layers after the first still owe this commit; flush_lazy_commit
        // settles them if nothing else has.
        lazy_gdn_pending = lazy_gdn_applies() ? 1 : 0;
        if (peer_commit_pending && !defer_peer_commit(error)) return false;
      }
    }
  }
  // Only the stage that holds layer 1 keeps the history, the last two token ids. From {5, 6},
  // keeping two rows of a window 7, 8, 9 leaves {7, 8}.
  if ((flags & 2) && state != nullptr && first_layer <= 1 && 1 < end_layer)
    for (int32_t i = 0; i < rows && i < static_cast<int32_t>(window_ids.size()); ++i) {
      state->token_hist[0] = state->token_hist[1];
      state->token_hist[1] = window_ids[static_cast<size_t>(i)];
    }
  commit_ms += static_cast<double>(steady_now_ns() - t0) / 1e6;
  return next_stage == nullptr || next_stage->commit_rows(rows, error, flags);
}

// Splits a commit in two: the token history advances now, and the device part waits in
// `pending_rows` until the next commit_rows or commit_pending. An older deferred commit is settled
// first, as there is room for only one.
bool VerifyEngine::commit_event(int32_t rows, std::string& error) {
  if (!commit_pending(error)) return false;
  if (!commit_rows(rows, error, 2)) return false;
  pending_rows = rows;
  if (cudaEventRecord(commit_event_handle, stream) != cudaSuccess) {
    cudaGetLastError();
    error = "verify: commit event failed";
    return false;
  }
  event_recorded = 1;
  return true;
}

bool VerifyEngine::commit_pending(std::string& error) {
  if (pending_rows == 0) return true;
  const int32_t n = pending_rows;
  // Cleared first, so a failed commit is not tried again by the next call.
  pending_rows = 0;
  return commit_rows(n, error, 1);
}

// Spins on the mapped commit word until it equals the last launched commit's number, giving up
// after 500000 ns, half a millisecond. A false result means "not seen yet", not an error.
bool VerifyEngine::wait_commit_seq() {
  const int64_t start = now_ns();
  const auto* word = static_cast<const uint32_t*>(commit_word.host);
  for (;;) {
    if (word == nullptr) return false;
    if (platform::mapped_load(word) == commit_seq) return true;
    if (now_ns() - start > 500000) return false;
  }
}

// Commits a one-token window before its outcome is known, which works because such a window must
// keep its one row. Returning true without committing is normal: the later commit_rows then does
// the work.
bool VerifyEngine::commit_early(std::string& error) {
  // A negative value means the setting has not been read; it is looked up once and kept as 0 or 1.
  if (early_setting < 0) early_setting = platform::exp_setting("commit_early", 0) != 0 ? 1 : 0;
  if (!early_setting || early_mismatch || batch_last || window_tokens != 1 || next_stage != nullptr ||
      !lazy_commit_mode() || pending_rows != 0 || commit_graph == nullptr)
    return true;
  // The previous graph shows its number only after it has copied the control block, so from then
  // on fill_commit_map may overwrite that block.
  if (!wait_commit_seq()) return true;
  if (!commit_rows(1, error, 1)) return false;
  // Tells the next commit_rows that the device part is done and that it must be called with one
  // row.
  early_mismatch = 1;
  return true;
}

void VerifyEngine::join_commit(bool flush) {
  if (!flush) flush_lazy_commit();
  // Makes the window stream wait on the card without blocking the host. The pending mark stays
  // set, so commit still waits on the host before the state is read.
  if (window_event_pending) cudaStreamWaitEvent(stream, window_event, 0);
}

// The GDN layers after the stage's first, left by the last commit for a window's lazy branch,
// committed now on the commit stream behind it.
void VerifyEngine::flush_lazy_commit() {
  if (!lazy_gdn_pending) return;
  lazy_gdn_pending = 0;
  core::DeviceScope scope(device);
  kernels::GdnCommitLayers rec;
  lazy_gdn_commit_args(rec);
  // Being on the commit stream, this runs after the graph that opened the commit and filled the
  // card's control block.
  kernels::gdn_commit_lazy(rec, static_cast<kernels::CommitCtl*>(commit_scratch), rec.layers, nullptr, 0,
                           commit_stream, sm_count, nullptr);
  // Recording again moves the event past the layers just added, so waiters cover them too.
  if (cudaEventRecord(window_event, commit_stream) != cudaSuccess) {
    // Without the event the commit stream itself is waited for.
    cudaGetLastError();
    cudaStreamSynchronize(commit_stream);
    return;
  }
  window_event_pending = 1;
}

// Settles everything outstanding, in order: deferred rows, lazy GDN layers, the window event, the
// peer's slice, then the slice's return to this card. Each step relies on the one before, and the
// next stage settles last.
bool VerifyEngine::commit(std::string& error) {
  if (!commit_pending(error)) return false;
  if (window_event_pending || lazy_gdn_pending) {
    core::DeviceScope scope(device);
    flush_lazy_commit();
    // Cleared after the flush, since the flush sets it again.
    window_event_pending = 0;
    const cudaError_t r = cudaEventSynchronize(window_event);
    if (r != cudaSuccess) {
      error = "verify: commit: " + cuda_text(r);
      return false;
    }
  }
  if (!wait_peer_commit(error)) return false;
  // A settled session's GDN state is whole on this card again.
  if (state_on_peer) {
    core::DeviceScope scope(device);
    split_window = false;
    if (!move_gdn_slice(false, error)) return false;
  }
  return next_stage == nullptr || next_stage->commit(error);
}

}  // namespace trevik::models::qwen4exp
