// A dense session's conversation operations: the lazy window commit, decode windows, prompt
// chunks and image rows, the sampler settings and the operations on the last window's logits
// (bias, redraw, log-probabilities, logits copy), and the settings line.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dense/prompt_split.h"
#include "dense/session.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/trace_settings.h"

namespace trevik::dense {

namespace {

// Used in this file only when unbuilt() names something the model still lacks, so callers can tell
// that case from a failed operation by its result kind.
model::Result refused(std::string text) {
  return {model::Result::kRefused, std::move(text)};
}

// Synchronises a stream as a booked host wait; false on a CUDA error (left for the caller).
bool wait_stream(cudaStream_t s) {
  // The span is closed before the result is looked at, so a wait that ends in an error is booked
  // as well.
  core::TimedSpan span{0, 5, core::steady_now_ns()};
  const cudaError_t e = cudaStreamSynchronize(s);
  core::span_close(span);
  return e == cudaSuccess;
}

// The rows one decode window may hold, and the refusal of any other count ("" when the window
// fits). Attention-only models take 1 to 32 rows. A model with GDN layers takes at most 16, at
// every width: the window's recurrence kernel holds 16 rows at widths 2048 and 2560, and the
// commit that moves the recurrent state forward by the accepted rows carries at most 16 of
// them (width 5120 included), while a chain window may see every one of its rows accepted.
constexpr int32_t kWindowRowsMost = 32;
constexpr int32_t kGdnWindowRowsMost = 16;

std::string window_rows_refusal(int32_t rows, bool gdn) {
  const std::string text = "a decode window of " + std::to_string(rows) + " rows";
  // This range check comes first, so 33 rows give the plain text even with GDN layers. 20 rows
  // give "" without GDN layers and the longer text with them. Callers put the model's name or
  // "error" handling around it.
  if (rows < 1 || rows > kWindowRowsMost) return text;
  if (gdn && rows > kGdnWindowRowsMost)
    return text + " (gated-delta-net layers take at most " + std::to_string(kGdnWindowRowsMost) + ")";
  return {};
}

// Whether any card of the model (each part of a layer split) holds GDN layers.
bool any_gdn_layers(const Model* m) {
  for (; m != nullptr; m = m->next_part)
    if (m->n_gdn_local > 0) return true;
  return false;
}

}  // namespace

bool Session::sync_cards() {
  // Each stream is waited on with its own card's device current. The walk stops at the first
  // failure, so later cards may still be running when false comes back, and the CUDA error is left
  // for the caller to read.
  for (SessionCard* c = &card; c != nullptr; c = c->next) {
    core::DeviceScope on(c->device);
    if (c->stream && !wait_stream(c->stream)) return false;
  }
  return true;
}

// A window only records last_pos and last_rows. How many of its rows were kept is learned here
// from the position at which the conversation goes on. A window of 5 rows at 100 followed by
// position 103 gives d = 3: rows 0 to 2 are kept and the other two dropped.
model::Result Session::commit(int64_t position, bool keep_waits) {
  const std::string& name = model_->settings.name;
  // A reset throws the pending window away instead of replaying it, so no distance check is made
  // and no earlier state is needed.
  if (position == 0) {
    last_rows = 0;
    card.pos_shift = 0;
    card.mtp_pos = -1;
    card.block_ctx_start = 0;
    long_accept = false;
    // Twelve bytes are the three 4-byte rotary positions. The clear is queued on the card's
    // stream, so it takes its place after work already queued there.
    if (card.mtp_rope && cudaMemsetAsync(card.mtp_rope, 0, 12, card.stream) != cudaSuccess) {
      cudaGetLastError();
      return fail_result("clearing the recurrent state failed");
    }
    Model* m = model_;
    for (SessionCard* c = &card; c != nullptr && m != nullptr; c = c->next, m = m->next_part) {
      // A flag left over from the dropped window would make a later one-row commit swap in a state
      // that belongs to the old conversation.
      c->rec_in_place = c->rec_written = false;
      core::DeviceScope on(c->device);
      if (m->n_gdn_local > 0 &&
          cudaMemsetAsync(c->rec_state, 0,
                          static_cast<size_t>(m->n_gdn_local) * static_cast<size_t>(c->rec_floats) * 4,
                          c->stream) != cudaSuccess) {
        cudaGetLastError();
        return fail_result("clearing the recurrent state failed");
      }
    }
    return {};
  }
  // Nothing is pending, for example when an earlier commit already took the window. In this case
  // the position is not compared with last_pos.
  if (last_rows < 1) {
    for (SessionCard* c = &card; c != nullptr; c = c->next) c->rec_in_place = false;
    return {};
  }
  // The pending count is taken and cleared before the checks, so one window is never committed
  // twice. A commit that fails below leaves no window pending either.
  const int32_t c = last_rows;
  last_rows = 0;
  const int64_t d = position - last_pos;
  // d = 0 drops the whole window and d = c keeps all of it. Anything outside that range would need
  // rows the last window did not run.
  if (d < 0 || d > c)
    return fail_result(name + ": position " + std::to_string(position) + " is not reachable from the last window");
  const int32_t block = model_->weights.block_drafter.present ? model_->weights.block_drafter.block_size : 0;
  // With a block size of 8 this asks for at least 6 kept rows. Without a block drafter, block is 0
  // and the bound is max(-2, 2) = 2.
  long_accept = d >= std::max(block - 2, 2);
  // Every card of a layer split commits the GDN states of its own layers.
  Model* m = model_;
  for (SessionCard* k = &card; k != nullptr && m != nullptr; k = k->next, m = m->next_part) {
    bool swapped = false;
    // When the only row of a window is kept and rec_in_place is set, exchanging the two state
    // pointers is the whole commit, and the replay further down is skipped for this card.
    if (c == 1 && d == 1 && k->rec_in_place) {
      std::swap(k->rec_state, k->rec_alt);
      swapped = true;
    }
    // Both flags describe one window only, so they are cleared on every card here, whichever way
    // the state is moved forward.
    k->rec_in_place = false;
    const bool in_place = k->rec_written;
    k->rec_written = false;
    // Once the state has been written over there is no earlier one to return to, so the row has to
    // be kept. A position that drops it (d = 0) is an error.
    if (in_place && d != 1)
      return fail_result(name + ": a one-row window's state was written in place and its row is not kept");
    // With d = 0 the recurrent state already stands where it should and no replay is queued.
    if (d > 0 && m->n_gdn_local > 0 && !swapped) {
      core::DeviceScope on(k->device);
      // The two events order the streams. The replay on aux_stream starts after the window's work
      // on the main stream, and ev_aux marks its end for whoever has to wait for the new state.
      cudaEventRecord(k->ev_main, k->stream);
      cudaStreamWaitEvent(k->aux_stream, k->ev_main, 0);
      m->gdn_commit(*k, static_cast<int32_t>(d), k->aux_stream, in_place);
      cudaEventRecord(k->ev_aux, k->aux_stream);
      // The main streams have not waited for ev_aux yet. The debt is kept in this flag until
      // settle_commit_waits pays it, and no window may read the recurrent state before that.
      commit_waits_owed = true;
    }
  }
  std::string error;
  // batch_window passes keep_waits and settles the debt itself right after this call. The other
  // callers here have it settled before the drafters' part runs.
  if (commit_waits_owed && !keep_waits && !settle_commit_waits(error)) return fail_result(error);
  return commit_drafters(d);
}

bool Session::sampler_setup(const model::DecodeRequest& request, std::string& error,
                            const int32_t* row_histories) {
  // Row i of the window is row i of the logits until a tree window with another path says
  // otherwise. resample_row, row_logprobs and copy_logits all look rows up through this table.
  for (int32_t i = 0; i < 32; ++i) path_rows[i] = i;
  kernels::SamplerParams p;
  p.top_k = 20;
  p.top_p = 0.95f;
  p.min_p = 0.0f;
  p.temperature = 1.0f;
  p.min_keep = 1;
  p.xtc_t = 0.1f;
  p.dyna_exp = 1.0f;
  p.sm_c = 1.0f;
  p.penalty_last_n = 0;
  p.penalty_repeat = 1.0f;
  // Without settings in the request the draw is greedy, so `sampling` below is false and neither
  // the sampler's reserve nor the draw inside the window is used.
  p.greedy = true;
  if (request.sampler) p = *request.sampler;
  // The bias belongs to the session and replaces whatever pointer the request's settings carried.
  p.logit_bias = has_bias ? bias_dev : nullptr;
  sampler_ = p;
  const int32_t rows = request.count;
  penalty_len = request.history && request.history_count > 0 ? request.history_count : 0;
  const bool sampling = !p.greedy && p.temperature > 0.0f;
  const int32_t vocab = geo_->n_vocab;
  // A top_k of 0, or one not below the vocabulary size, means the whole vocabulary: 40 stays 40,
  // while 0 becomes n_vocab. The tests against 64 below work on this value, not on the raw
  // setting.
  const int32_t k = p.top_k > 0 && p.top_k < vocab ? p.top_k : vocab;
  const bool in_window = sampling && p.in_window != 0 && k <= 64;
  const bool ubtree = block_drafter && model_->drafter.unary_scale != nullptr;
  // Despite the two conditions there is one meaning: 1 sends the draw to sample_rows after the
  // window, 0 lets decode_window consider drawing inside it.
  card.plain_draw = ubtree || !in_window ? 1 : 0;
  // The reserve is made before any of the window's forward work is queued, so running out of
  // memory is reported while the window can still be refused.
  if (sampling && k > 64 && !kernels::sampler_reserve(vocab, card.stream)) {
    cudaGetLastError();
    error = "out of device memory for the sampler";
    return false;
  }
  // Allocated on first need and kept for later windows, since graphs that draw inside the window
  // read their settings from this address. owned_blocks frees it at teardown.
  if (!card.plain_draw && !card.draw_live) {
    void* live = nullptr;
    if (cudaMalloc(&live, sizeof(kernels::SamplerLive)) != cudaSuccess) {
      cudaGetLastError();
      error = "out of device memory for the sampler";
      return false;
    }
    owned_blocks.push_back(live);
    card.draw_live = live;
  }
  // A temperature of 0 marks drafts that were not drawn by sampling, and it also switches off the
  // check against candidate lists below.
  card.draft_temp = block_drafter && in_window ? p.temperature : 0.0f;
  card.draft_seed = p.seed;
  // Drafts drawn by sampling are checked against the block drafter's candidate lists, where the
  // drafter kept them.
  const int32_t per_row = model_->drafter.selector_top_k;
  // Row 0 holds a given token, so only rows - 1 drafts need a list. The lists must fit a candidate
  // buffer: at 64 ids a row, 10 drafts take 10 x 64 x 4 = 2560 bytes and fit, 11 do not.
  if (request.check_drafts && card.draft_temp > 0.0f && rows > 1 &&
      static_cast<int64_t>(rows - 1) * per_row * 4 <= kCandidateBytes) {
    sampler_.draft_tokens = static_cast<const int32_t*>(card.block_tokens);
    sampler_.draft_ids = static_cast<const int32_t*>(card.candidates[0]);
    sampler_.draft_probs = static_cast<const float*>(card.candidates[1]);
    sampler_.draft_stride = per_row;
    sampler_.draft_rows = rows - 1;
  }
  if (penalty_len > 0) {
    // The buffer has room for 32 rows, the most a window may hold, of at least 4096 tokens each. A
    // history of 64 tokens thus reserves 131072 entries, and growing up to 4096 tokens causes no
    // new allocation.
    const int64_t need = static_cast<int64_t>(std::max(penalty_len, 4096)) * 32;
    if (penalty_cap < need) {
      // Work already queued on this stream may still read the old buffer, so it has to finish
      // before the buffer is freed.
      wait_stream(card.stream);
      void* fresh = nullptr;
      if (cudaMalloc(&fresh, static_cast<size_t>(need) * 4) != cudaSuccess) {
        cudaGetLastError();
        error = "out of device memory for the penalties";
        return false;
      }
      if (penalty_hist) cudaFree(penalty_hist);
      penalty_hist = static_cast<int32_t*>(fresh);
      // The graphs that draw inside the window read the histories where they were.
      for (size_t i = kDrawGraphSlot + 66; i < kDrawGraphSlot + 132; ++i) card.graphs[i].reset();
      penalty_cap = need;
    }
    // Every row of a chain window draws with the request's one history; a tree window's rows
    // bring their own.
    std::vector<int32_t> all(static_cast<size_t>(rows) * static_cast<size_t>(penalty_len));
    // Rows lie back to back at a stride of penalty_len: with 4 tokens of history, row 2 starts at
    // entry 8. resample_row finds a row's history by the same stride.
    for (int32_t r = 0; r < rows; ++r)
      std::memcpy(all.data() + static_cast<size_t>(r) * static_cast<size_t>(penalty_len),
                  row_histories ? row_histories + static_cast<size_t>(r) * static_cast<size_t>(penalty_len)
                                : request.history,
                  static_cast<size_t>(penalty_len) * 4);
    if (cudaMemcpyAsync(penalty_hist, all.data(), all.size() * 4, cudaMemcpyHostToDevice, card.stream) !=
        cudaSuccess) {
      cudaGetLastError();
      error = "the penalty history upload failed";
      return false;
    }
  }
  return true;
}

// Draws with the settings and histories the last sampler_setup left, so that call has to come
// first. The tokens stay on the device until the caller copies them out.
void Session::sample_rows(int32_t rows, cudaStream_t stream) {
  kernels::sample_tokens(card.logits, rows, geo_->n_vocab, penalty_len > 0 ? penalty_hist : nullptr, penalty_len,
                         &sampler_, card.sampled, stream);
}

// The order matters: back the positions, commit the previous window, settle the tree, install the
// sampler, run, draw, then wait once for everything. Only after that wait does the window become
// the pending one for the next commit.
model::Result Session::decode_window(const model::DecodeRequest& request) {
  const std::string& name = model_->settings.name;
  const int32_t rows = request.count;
  const int64_t start = request.position;
  const std::string refusal = window_rows_refusal(rows, any_gdn_layers(model_));
  if (!refusal.empty()) return fail_result(name + ": " + refusal);
  // A window may end exactly at the limit: with max_context 4096, 4 rows at 4092 are accepted and
  // 5 are not.
  if (start < 0 || model_->settings.max_context < start + rows)
    return fail_result(name + ": the window passes the context");
  if (!request.tokens) return fail_result(name + ": a decode window without tokens");
  const std::string missing = model_->unbuilt();
  if (!missing.empty()) return refused(name + ": " + missing + " are not built yet");
  core::DeviceScope scope(model_->device);
  // Backing comes before the commit, so when it fails the previous window is still pending and can
  // be committed later.
  model::Result r = back_positions(start + rows);
  if (!r.ok()) return r;
  r = commit(start, false);
  if (!r.ok()) return r;
  // A drafted tree runs as a tree window when it still fits this window; the card must hold the
  // device tree the forward reads, and the accepted rows move only between resident cells.
  int64_t resident = INT64_MAX;
  bool trees_held = true;  // every card of a layer split has its own copy of the tree
  for (const SessionCard* c = &card; c != nullptr; c = c->next) {
    // The lowest streamed start on any card sets the bound. Without streamed K/V it stays at
    // INT64_MAX and excludes nothing.
    for (const kernels::KvFar& far : c->kv_stream) resident = std::min(resident, far.start);
    trees_held = trees_held && c->tree_dev != nullptr && c->verify_out != nullptr;
  }
  // The tree may have more nodes than the window has rows, in which case only the first `rows`
  // nodes run. Its root must be the token the window starts with, or it was drafted for another
  // continuation. The path length is reported through request.accepted, so a caller without it
  // gets a chain window.
  const bool tree_win = tree_pending && request.accepted != nullptr && rows > 1 && tree.n_nodes >= rows &&
                        tree.tok[0] == request.tokens[0] && trees_held && start + rows <= resident;
  // A tree whose rows simply follow one another needs no tree mask and runs as a chain, but its
  // accepted path is still worked out as for a tree.
  const bool branching = tree_win && tree_branches(tree, rows);
  // A proposal is good for one window. Clearing the flag even when the tree was not used keeps it
  // from matching a later window by chance.
  tree_pending = false;
  if (tree_win && !platform::trace_settings().draft_log.empty()) {
    ++tree_stats[0];
    tree_stats[1] += rows;
    for (int32_t i = 1; i < rows; ++i) tree_stats[2] += tree.parent[i] != i - 1;
  }
  std::vector<int32_t> positions(static_cast<size_t>(rows) * 3);
  // Tree rows take their depth as the position, so siblings share one. With start 100, no shift,
  // and nodes 1 and 2 both under node 0, the rows sit at 100, 101 and 101. All three rotary
  // components are equal for text.
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t a = 0; a < 3; ++a)
      positions[static_cast<size_t>(3 * i + a)] =
          static_cast<int32_t>(start + card.pos_shift + (tree_win ? tree.depth[i] : i));
  std::vector<int32_t> histories;
  const int32_t h = request.history && request.history_count > 0 ? request.history_count : 0;
  // Rows on different branches have different earlier tokens, so one shared history would penalise
  // tokens from a sibling branch.
  if (tree_win && h > 0) histories = tree_histories(tree, rows, request.history, h);
  std::string error;
  // A tree's drafts were not drawn from candidate lists: there is nothing to check them against.
  model::DecodeRequest setup = request;
  if (tree_win) setup.check_drafts = false;
  if (!sampler_setup(setup, error, histories.empty() ? nullptr : histories.data())) return fail_result(error);
  // Set after sampler_setup, which replaces sampler_. The offset is divided by 4 because the
  // pointer steps in int32 units. Each row's counter thus comes from its depth rather than from
  // its index.
  if (tree_win)
    sampler_.row_counters = static_cast<const int32_t*>(card.tree_dev) + offsetof(kernels::DraftTree, depth) / 4;
  // The MTP head's history step runs at the next commit and needs this window's tokens, so they
  // are put on the device now.
  if (mtp_drafter && card.mtp_tok &&
      cudaMemcpyAsync(card.mtp_tok, request.tokens, 4 * static_cast<size_t>(rows), cudaMemcpyHostToDevice,
                      card.stream) != cudaSuccess) {
    cudaGetLastError();
    return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
  }
  bool diagnostic = false;
  // With the setting on, an ordinary chain is sent through the tree forward as a chain-shaped
  // tree. Its rows are then drawn after the window, never inside it.
  if (!tree_win && trees_held && rows >= 2) diagnostic = platform::exp_setting("dense-tree-check", 0.0) > 0;
  if (diagnostic) {
    // A pageable source: the copy is staged before the call returns.
    const kernels::DraftTree chain = chain_tree(request.tokens, rows);
    if (cudaMemcpyAsync(card.tree_dev, &chain, sizeof chain, cudaMemcpyHostToDevice, card.stream) != cudaSuccess) {
      cudaGetLastError();
      return fail_result(name + ": copying the diagnostic tree failed");
    }
    if (!upload_far_trees(chain, error)) return fail_result(error);
  }
  // The main card's tree_dev already holds the tree the drafter wrote. Only the further cards of a
  // layer split need a copy.
  if (branching && !upload_far_trees(tree, error)) return fail_result(error);
  // A null pointer selects the chain forward.
  const void* tree_arg = branching || diagnostic ? card.tree_dev : nullptr;
  // A chain window draws inside its graph when the settings admit it; the settings go to the
  // device first, so a replayed graph draws with this window's offset, seed and histories.
  card.window_draw = !card.plain_draw && !tree_win && !diagnostic && (sampler_.penalty_last_n <= 0 || penalty_len > 0) &&
                     kernels::sample_live_ok(sampler_, rows, geo_->n_vocab);
  // The settings are queued on the same stream ahead of the window, so the draw inside it reads
  // this window's values even when a captured graph is replayed.
  if (card.window_draw) {
    const kernels::SamplerLive live{sampler_, penalty_len};
    card.draw_shape = sampler_;
    card.draw_hist = penalty_len > 0 ? penalty_hist : nullptr;
    // A pageable source: the copy is staged before the call returns.
    if (cudaMemcpyAsync(card.draw_live, &live, sizeof live, cudaMemcpyHostToDevice, card.stream) != cudaSuccess) {
      cudaGetLastError();
      card.window_draw = false;
      return fail_result(name + ": the sampler settings upload failed");
    }
  }
  // The flag is saved because it is cleared right after the run, also when the run fails. If it
  // stayed set, a later window or prompt chunk on this card could end with a draw.
  const bool drawn = card.window_draw;
  const bool ran = model_->run_window(card, request.tokens, rows, start, positions.data(), error, tree_arg);
  card.window_draw = false;
  if (!ran) return fail_result(error);
  if (!drawn) sample_rows(rows, card.stream);
  // A sampled tree window checks the tree against its rows' distributions as drawn.
  const bool sampled_tree = tree_win && !sampler_.greedy && sampler_.temperature > 0.0f && sampler_.in_window != 0 &&
                            card.verify_out != nullptr;
  kernels::TreeVerifyOut verified{};
  if (sampled_tree) {
    // The check needs the logits and sampled tokens of this window, so it is queued after both on
    // the same stream.
    kernels::tree_verify_sample(card.logits, geo_->n_vocab, rows, static_cast<const kernels::DraftTree*>(card.tree_dev),
                                card.sampled, sampler_.temperature, sampler_.seed, sampler_.counter,
                                static_cast<kernels::TreeVerifyOut*>(card.verify_out), card.stream);
    // The target is a local variable that is filled asynchronously. It must not be read before
    // wait_stream below has succeeded.
    cudaMemcpyAsync(&verified, card.verify_out, sizeof verified, cudaMemcpyDeviceToHost, card.stream);
  }
  const size_t V = static_cast<size_t>(geo_->n_vocab);
  // For a tree the wanted row is the last one on the accepted path, which is not known yet, so its
  // logits are copied further down.
  if (request.logits && !tree_win)
    cudaMemcpyAsync(request.logits, card.logits + static_cast<size_t>(rows - 1) * V, V * 4, cudaMemcpyDeviceToHost,
                    card.stream);
  cudaMemcpyAsync(host_tokens, card.sampled, 4 * static_cast<size_t>(rows), cudaMemcpyDeviceToHost, card.stream);
  if (!wait_stream(card.stream)) {
    const cudaError_t e = cudaGetLastError();
    return fail_result(name + ": " + cudaGetErrorString(e));
  }
  // Recorded only after the wait has succeeded. The commit above cleared last_rows, so a window
  // that failed leaves nothing pending.
  last_pos = start;
  if (!tree_win) {
    // All rows of a chain stay pending. The caller compares the picks with its drafts and tells
    // the next commit, by its position, how many were kept.
    last_rows = rows;
    if (request.picks) std::memcpy(request.picks, host_tokens, 4 * static_cast<size_t>(rows));
    if (request.last_pick) *request.last_pick = host_tokens[rows - 1];
    return {};
  }
  kernels::TreePath path{};
  int32_t accepted[kernels::kTreeNodes];
  if (sampled_tree) {
    // Row 0 is the given token and is on every path, so the length is at least 1. It never passes
    // the rows that ran.
    path.len = std::clamp(verified.count, 1, rows);
    for (int32_t i = 0; i < path.len; ++i) {
      path.node[i] = verified.node[i];
      accepted[i] = verified.tok[i];
    }
  } else {
    greedy_tree_path(tree, rows, host_tokens, path, accepted);
  }
  bool moved = false;
  // A path of nodes 0, 1, 2 already lies at consecutive positions. A path of 0, 2, 5 does not, and
  // its rows must be moved to start, start + 1 and start + 2 before anything follows them.
  for (int32_t i = 0; i < path.len; ++i) moved = moved || path.node[i] != i;
  if (moved && !compact_path(start, path, error)) return fail_result(error);
  // Only the accepted path is pending, so the next commit can move forward by at most its length.
  last_rows = path.len;
  // The logits stay where the window wrote them. For a path of 0, 2, 5, asking for row 1 has to
  // read logits row 2.
  for (int32_t i = 0; i < path.len; ++i) path_rows[i] = path.node[i];
  if (request.logits) {
    const size_t row = static_cast<size_t>(path.node[path.len - 1]);
    // This copy needs a wait of its own because the earlier one ended before the path was known.
    if (cudaMemcpyAsync(request.logits, card.logits + row * V, V * 4, cudaMemcpyDeviceToHost, card.stream) !=
            cudaSuccess ||
        !wait_stream(card.stream)) {
      cudaGetLastError();
      return fail_result(name + ": the accepted tree logits copy failed");
    }
  }
  *request.accepted = path.len - 1;
  if (request.picks) std::memcpy(request.picks, accepted, 4 * static_cast<size_t>(path.len));
  if (request.last_pick) *request.last_pick = accepted[path.len - 1];
  return {};
}

model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  const std::string& name = model_->settings.name;
  const int32_t count = request.count;
  // An empty range returns before the commit, so a pending window stays pending.
  if (count == 0) return {};
  const std::string missing = model_->unbuilt();
  if (!missing.empty()) return refused(name + ": " + missing + " are not built yet");
  core::DeviceScope scope(model_->device);
  const int64_t start = request.start;
  if (count < 0 || start < 0 || start + count > model_->settings.max_context)
    return fail_result(name + ": the prompt passes the context");
  if (!request.ids) return fail_result(name + ": a prompt without tokens");
  model::Result r = back_positions(start + count);
  if (!r.ok()) return r;
  r = commit(start, false);
  if (!r.ok()) return r;
  // True means the whole range was handled. False with a text is a failure, and false without one
  // means the range was declined and is read below.
  if (model_->prompt_split && !request.beside) {
    // A long range goes through the second card; a range it declines is read here.
    std::string error;
    if (prompt_split_read(*model_->prompt_split, *model_, card, request.ids, count, start, request.on_rows,
                          request.stop_now, error))
      return {};
    if (!error.empty()) return fail_result(error);
  }
  cudaStream_t own = card.stream;
  // From here card.stream is the model's prompt stream, and the code below queues its work there
  // without naming it.
  if (!stream_handoff(own, model_->prompt_stream, model_->prompt_events[0], card.stream))
    return fail_result(name + ": the prompt stream cannot take over");
  // Errors are kept in `result` instead of being returned at once, because the session's own
  // stream has to be put back on every way out.
  model::Result result;
  std::string error;
  if (!model_->prepare_prompt(error)) {
    result = fail_result(error);
  } else if (model_->layer_split && !request.beside) {
    if (!model_->split_prompt(card, request.ids, count, start, request.on_rows, request.stop_now, error))
      result = fail_result(error);
  } else {
    const int64_t chunk = model_->prompt_chunk;
    std::vector<int32_t> positions;
    for (int64_t w = 0; w < count;) {
      const int64_t pos = start + w;
      // The first chunk is cut so that later ones start on multiples of prompt_chunk. With a chunk
      // of 512 and pos 700, 700 % 512 = 188, so 324 rows run and the next chunk starts at 1024.
      const int64_t n = std::min<int64_t>(count - w, chunk - pos % chunk);
      positions.assign(static_cast<size_t>(3 * n), 0);
      for (int64_t j = 0; j < n; ++j)
        for (int a = 0; a < 3; ++a)
          positions[static_cast<size_t>(3 * j + a)] = static_cast<int32_t>(card.pos_shift + pos + j);
      if (!model_->run_chunk(card, request.ids + w, nullptr, static_cast<int32_t>(n), pos, positions.data(), error,
                             request.beside)) {
        result = fail_result(error);
        break;
      }
      // Waiting after each chunk means on_rows reports only rows that are really finished, and a
      // stop leaves no half-done chunk behind.
      if (!wait_stream(card.stream)) {
        result = fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
        break;
      }
      w += n;
      if (request.on_rows) request.on_rows(w);
      // A stop is asked for only between chunks, never after the last. It is not an error: the
      // result stays good, and the last on_rows call tells how far the reading got.
      if (w < count && request.stop_now && request.stop_now()) break;
    }
  }
  cudaStream_t prompt = card.stream;
  // The hand-back makes the session's stream wait for the prompt work. If it fails after an
  // earlier error, the earlier text is kept.
  if (!stream_handoff(prompt, own, model_->prompt_events[1], card.stream) && result.ok())
    result = fail_result(name + ": the prompt stream cannot hand back");
  // Restores the session's stream even when the hand-back failed and left card.stream unchanged.
  card.stream = own;
  return result;
}

model::Result Session::prefill_embeddings(const float* rows, int32_t count, int64_t position,
                                          model::ImageGrid grid) {
  const std::string& name = model_->settings.name;
  if (count == 0) return {};
  if (count < 0 || position < 0 || position + count > model_->settings.max_context)
    return fail_result(name + ": the image passes the context");
  const std::string missing = model_->unbuilt();
  if (!missing.empty()) return refused(name + ": " + missing + " are not built yet");
  core::DeviceScope scope(model_->device);
  model::Result r = back_positions(position + count);
  if (!r.ok()) return r;
  r = commit(position, false);
  if (!r.ok()) return r;
  // The grid counts only if it covers the rows exactly. Otherwise the rows are placed one after
  // another like text.
  const bool grid_mode =
      grid.cols >= 1 && grid.rows >= 1 && static_cast<int64_t>(grid.cols) * grid.rows == count;
  std::string error;
  if (!model_->prepare_prompt(error)) return fail_result(error);
  std::vector<int32_t> positions;
  for (int32_t u = 0; u < count;) {
    const int32_t n = std::min(count - u, model_->prompt_chunk);
    // The base is that of the whole picture, not of this chunk. The offset inside the picture
    // comes from b, so cutting it into chunks does not change any position.
    const int64_t v = position + card.pos_shift;
    positions.assign(static_cast<size_t>(3 * n), 0);
    for (int32_t j = 0; j < n; ++j) {
      const int64_t b = u + j;
      int32_t* p = &positions[static_cast<size_t>(3 * j)];
      if (grid_mode) {
        // In a grid the first component stays fixed, the second follows the picture's row and the
        // third its column. With v = 10 and 4 columns, embedding 5 gets 10, 11, 11.
        p[0] = static_cast<int32_t>(v);
        p[1] = static_cast<int32_t>(v + b / grid.cols);
        p[2] = static_cast<int32_t>(v + b % grid.cols);
      } else {
        p[0] = p[1] = p[2] = static_cast<int32_t>(v + b);
      }
    }
    if (!model_->run_chunk(card, nullptr, rows + static_cast<int64_t>(geo_->n_embd) * u, n, position + u,
                           positions.data(), error, false))
      return fail_result(error);
    if (!wait_stream(card.stream)) return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
    u += n;
  }
  // A picture uses up max(cols, rows) rotary positions but `count` K/V positions. A 4 x 2 picture
  // at position 10 adds 4 - 8 = -4, so the next token at position 18 gets rotary position 14. The
  // shift changes only after the last chunk, since every chunk uses the old one.
  if (grid_mode) card.pos_shift += std::max(grid.cols, grid.rows) - count;
  return {};
}

std::string Session::settings_line() {
  const ModelSettings& s = model_->settings;
  // The K/V settings are tried in this order and the first one set gives the name. With none set
  // the line says fp16.
  std::string line = s.kv_k8v5 ? "kv=k8v5" : s.kv_nvfp4 ? "kv=nvfp4" : s.kv_int8 ? "kv=int8" : "kv=fp16";
  line += " gpu_weight_bytes=" + std::to_string(s.device_bytes);
  line += " host_weight_bytes=0 host_embedding_bytes=" + std::to_string(s.host_bytes);
  line += " host_vision_bytes=" + std::to_string(model_->vision_bytes()) + " ";
  line += model::settings_spill_fields(model::SpillRecord{});
  if (s.drafter == 2) line += " drafter=block";
  if (s.drafter == 1) line += " drafter=mtp";
  return line;
}

bool Session::upload_bias(float*& handle, const float* host, std::string& error) {
  const size_t bytes = static_cast<size_t>(geo_->n_vocab) * 4;
  // `handle` is the caller's own field, so the row allocated on the first call is found and
  // overwritten by later ones. owned_blocks frees it at teardown, and callers must not.
  if (!handle) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess) {
      cudaGetLastError();
      error = "out of device memory for a logit bias";
      return false;
    }
    owned_blocks.push_back(p);
    handle = static_cast<float*>(p);
  }
  if (cudaMemcpyAsync(handle, host, bytes, cudaMemcpyHostToDevice, card.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "the logit bias upload failed";
    return false;
  }
  return true;
}

model::Result Session::set_logit_bias(const float* bias) {
  core::DeviceScope scope(model_->device);
  // A null bias only switches the use off and keeps the device row for the next one. The pointer
  // reaches the draw settings at the next sampler_setup.
  has_bias = bias != nullptr;
  if (!bias) return {};
  std::string error;
  if (!upload_bias(bias_dev, bias, error)) return fail_result(error);
  return {};
}

model::Result Session::resample_row(int32_t row, const float* added, int32_t* out) {
  if (row < 0 || row > 31) return fail_result("resample_row: row out of range");
  core::DeviceScope scope(model_->device);
  // `row` counts along the accepted path, while the logits and histories are addressed by the
  // window's own rows.
  const int32_t r = path_rows[row];
  std::string error;
  // The redraw has its own device row, so the session's bias in bias_dev is not overwritten.
  if (!upload_bias(redraw_bias, added, error)) return fail_result(error);
  kernels::SamplerParams p = sampler_;
  p.logit_bias = redraw_bias;
  // One row is passed alone below, so its index within the window is added to the counter here.
  p.counter += static_cast<uint64_t>(r);
  // A redraw replaces a token and checks no draft, so the candidate lists are switched off in this
  // copy of the settings.
  p.draft_rows = 0;
  const size_t V = static_cast<size_t>(geo_->n_vocab);
  kernels::sample_tokens(card.logits + static_cast<size_t>(r) * V, 1, geo_->n_vocab,
                         penalty_len > 0 ? penalty_hist + static_cast<size_t>(r) * static_cast<size_t>(penalty_len)
                                         : nullptr,
                         penalty_len, &p, card.sampled, card.stream);
  // The new token lands in the first entry of `sampled` and host_tokens whichever row was asked
  // for, writing over what the window left there.
  cudaMemcpyAsync(host_tokens, card.sampled, 4, cudaMemcpyDeviceToHost, card.stream);
  if (!wait_stream(card.stream)) {
    cudaGetLastError();
    return fail_result("the masked draw failed");
  }
  if (out) *out = host_tokens[0];
  return {};
}

model::Result Session::row_logprobs(int32_t first, int32_t count, const int32_t* ids, int32_t alternatives,
                                    model::TokenLogprob* out) {
  if (count <= 0 || first < 0 || first + count > 32) return fail_result("row_logprobs: rows out of range");
  core::DeviceScope scope(model_->device);
  const int32_t V = geo_->n_vocab;
  // Rounded up, so a vocabulary that is not a multiple of the chunk size gets one more chunk for
  // the rest.
  const size_t chunks = static_cast<size_t>((V + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk);
  const size_t chunk_bytes = chunks * kernels::kLogprobChunkBytes * 32;
  const size_t record_bytes = 32 * static_cast<size_t>(kernels::kLogprobRecordBytes);
  // One block holds the chunk scratch, then the records, then the picks. It is sized for 32 rows
  // on the first call, so later calls with any allowed count reuse it. The last 128 bytes are 32
  // picks of 4 bytes.
  if (!logprob_scratch) {
    void* p = nullptr;
    if (cudaMalloc(&p, chunk_bytes + record_bytes + 128) != cudaSuccess) {
      cudaGetLastError();
      return fail_result("out of device memory for logprobs");
    }
    owned_blocks.push_back(p);
    logprob_scratch = p;
  }
  char* base = static_cast<char*>(logprob_scratch);
  auto* scratch = reinterpret_cast<kernels::LogprobChunk*>(base);
  auto* records = reinterpret_cast<kernels::LogprobRecord*>(base + chunk_bytes);
  auto* picks = reinterpret_cast<int32_t*>(base + chunk_bytes + record_bytes);
  if (cudaMemcpyAsync(picks, ids, 4 * static_cast<size_t>(count), cudaMemcpyHostToDevice, card.stream) !=
      cudaSuccess) {
    cudaGetLastError();
    return fail_result("row_logprobs: the picks copy failed");
  }
  bool consecutive = true;
  // Path rows 3, 4, 5 can be read in one call because their logits are adjacent. Rows 0, 2, 5
  // cannot and are handled one at a time.
  for (int32_t i = 0; i < count; ++i) consecutive = consecutive && path_rows[first + i] == path_rows[first] + i;
  const size_t row_floats = static_cast<size_t>(V);
  if (consecutive) {
    kernels::token_logprobs(card.logits + static_cast<size_t>(path_rows[first]) * row_floats, count, V, picks,
                            alternatives, records, scratch, card.stream);
  } else {
    // These calls share one scratch area. That works because they are queued on a single stream
    // and run one after another.
    for (int32_t i = 0; i < count; ++i)
      kernels::token_logprobs(card.logits + static_cast<size_t>(path_rows[first + i]) * row_floats, 1, V, picks + i,
                              alternatives, records + i, scratch, card.stream);
  }
  std::vector<kernels::LogprobRecord> host(static_cast<size_t>(count));
  cudaMemcpyAsync(host.data(), records, host.size() * sizeof(kernels::LogprobRecord), cudaMemcpyDeviceToHost,
                  card.stream);
  // The host records are filled asynchronously and may be read only after this wait.
  if (!wait_stream(card.stream)) {
    cudaGetLastError();
    return fail_result("row_logprobs: the kernel failed");
  }
  // Each row: its own id first, then the alternatives, likeliest first, ended by a negative id.
  const int32_t n = std::clamp(alternatives, 0, 64);
  for (int32_t i = 0; i < count; ++i) {
    model::TokenLogprob* row = out + static_cast<size_t>(i) * model::kLogprobPairs;
    row[0] = {ids[i], host[static_cast<size_t>(i)].logprob};
    // All 64 places are written, whatever was asked for. With 5 alternatives, places 1 to 5 are
    // filled and 6 to 64 get id -1, so nothing old is left in the caller's array.
    for (int32_t a = 0; a < 64; ++a) {
      const auto& e = host[static_cast<size_t>(i)].top[a];
      row[1 + a] = a < n ? model::TokenLogprob{e.id, e.logprob} : model::TokenLogprob{-1, 0.0f};
    }
  }
  return {};
}

model::Result Session::copy_logits(int32_t row, float* destination) {
  if (row < 0 || row > 31) return fail_result("copy_logits: row out of range");
  core::DeviceScope scope(model_->device);
  // The copy below does not go through card.stream, so work still queued there has to finish
  // before the logits are read.
  if (!wait_stream(card.stream)) {
    cudaGetLastError();
    return fail_result("the logits copy failed");
  }
  const size_t V = static_cast<size_t>(geo_->n_vocab);
  if (cudaMemcpy(destination, card.logits + static_cast<size_t>(path_rows[row]) * V, V * 4,
                 cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return fail_result("the logits copy failed");
  }
  return {};
}

model::Result Session::release_vram(bool sleep, int64_t* expert_slots) {
  (void)sleep;
  (void)expert_slots;
  if (sync_cards()) return {};
  return fail_result(model_->settings.name + ": " + cudaGetErrorString(cudaGetLastError()));
}

}  // namespace trevik::dense

namespace trevik::dense {

void Session::window_segments(const model::BatchWindowArgs& args, std::vector<WindowSegment>& segments,
                              std::vector<int32_t>& positions) {
  segments.clear();
  positions.clear();
  // Segments and positions follow the order of the batch table, the order in which members' rows
  // lie in the shared inputs and outputs. Two members with 2 and 3 rows give 2 segments and 15
  // positions. Each segment points into its session's card, so the sessions must outlive it.
  for (int32_t i = 0; i < args.count; ++i) {
    auto* member = static_cast<Session*>(args.sessions[i]);
    const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(i)];
    segments.push_back({&member->card, e.rows, e.position, nullptr});
    for (int32_t r = 0; r < e.rows; ++r)
      for (int a = 0; a < 3; ++a) positions.push_back(static_cast<int32_t>(e.position + member->card.pos_shift + r));
  }
}

// Prepares one session for a shared window: positions backed, previous window committed, sampler
// settings and histories in place. The forward itself runs later for all members together.
bool Session::batch_window(const model::DecodeRequest& request, std::string& error) {
  const int32_t rows = request.count;
  error = window_rows_refusal(rows, any_gdn_layers(model_));
  if (!error.empty()) return false;
  const std::string missing = model_->unbuilt();
  if (!missing.empty()) {
    error = missing + " are not built yet";
    return false;
  }
  core::DeviceScope scope(model_->device);
  model::Result r = back_positions(request.position + rows);
  if (r.ok()) r = commit(request.position, true);
  if (!r.ok()) {
    error = r.message;
    return false;
  }
  // Pays the waits the commit just kept, and also those an earlier call may still owe, before the
  // shared forward reads this session's recurrent state.
  if (!settle_commit_waits(error)) return false;
  // Batch rows always run as a chain, so a drafted tree is dropped here.
  tree_pending = false;
  tree_window = false;
  return sampler_setup(request, error);
}

bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  if (args.count < 1 || args.count > kWindowSegsMax) {
    error = "dense batch window of " + std::to_string(args.count) + " segments exceeds kWindowSegsMax (64)";
    return false;
  }
  core::DeviceScope scope(model_->device);
  // The MTP head's history takes each session's window tokens at the commit.
  for (int32_t i = 0; i < args.count; ++i) {
    auto* member = static_cast<Session*>(args.sessions[i]);
    const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(i)];
    // Members without an MTP history have nowhere to put the tokens and are skipped, so a batch
    // may mix both kinds.
    if (!member->mtp_drafter || !member->card.mtp_tok) continue;
    if (cudaMemcpyAsync(member->card.mtp_tok, args.table->tokens.data() + e.row_offset, 4 * static_cast<size_t>(e.rows),
                        cudaMemcpyHostToDevice, args.stream) != cudaSuccess)
      return model_->cuda_fail("dense batch window", cudaGetLastError(), error);
  }
  // A layer split uploads each stage's inputs when it runs the window, each stage from its own
  // captured graphs.
  if (model_->layer_split) return true;
  // One member's call uploads the inputs of the whole batch, not only its own.
  std::vector<WindowSegment> segments;
  std::vector<int32_t> positions;
  window_segments(args, segments, positions);
  if (!model_->batch_inputs(segments.data(), args.count, args.table->tokens.data(), positions.data(), error))
    return false;
  const std::vector<uint64_t> words = model_->batch_key(segments.data(), args.count);
  // The words are appended, so what the caller already put into the key stays part of it.
  key.insert(key.end(), words.begin(), words.end());
  return true;
}

bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(model_->device);
  std::vector<WindowSegment> segments;
  std::vector<int32_t> positions;
  window_segments(args, segments, positions);
  if (model_->layer_split)
    return model_->run_batch_window(segments.data(), args.count, args.table->tokens.data(), positions.data(), error);
  // The body reads the inputs batch_inputs uploaded and takes no tokens or positions itself, so
  // that call has to come first.
  model_->batch_window_body(segments.data(), args.count);
  return true;
}

// Copies this member's rows out of the model's shared outputs into its own card, so the next
// commit, a redraw or the log-probabilities work as after a window of its own. A member with
// row_offset 3 and 2 rows takes shared rows 3 and 4 into its rows 0 and 1.
void Session::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  const model::BatchRowEntry& e = args.table->entries[static_cast<size_t>(member)];
  const size_t V = static_cast<size_t>(geo_->n_vocab);
  const size_t E = static_cast<size_t>(geo_->n_embd);
  if (card.mtp_hidden)
    cudaMemcpyAsync(card.mtp_hidden, static_cast<const float*>(model_->dec.normed) + static_cast<size_t>(e.row_offset) * E,
                    static_cast<size_t>(e.rows) * E * 4, cudaMemcpyDeviceToDevice, args.stream);
  if (card.tap_rows)
    cudaMemcpyAsync(card.tap_rows, static_cast<const float*>(model_->dec.taps) + static_cast<size_t>(e.row_offset) * E,
                    static_cast<size_t>(e.rows) * E * 4, cudaMemcpyDeviceToDevice, args.stream);
  cudaMemcpyAsync(card.logits, static_cast<const float*>(model_->dec.logits) + static_cast<size_t>(e.row_offset) * V,
                  static_cast<size_t>(e.rows) * V * 4, cudaMemcpyDeviceToDevice, args.stream);
  // From here the batch rows are this session's pending window, and its next commit measures from
  // this position.
  last_pos = e.position;
  last_rows = e.rows;
  const model::DecodeRequest& w = args.windows[member];
  // The copy is queued on the batch's stream, so the caller's buffer is filled only once that
  // stream has been waited on.
  if (w.logits)
    cudaMemcpyAsync(w.logits, card.logits + static_cast<size_t>(e.rows - 1) * V, V * 4, cudaMemcpyDeviceToHost,
                    args.stream);
}

const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  (void)error;
  const int32_t rows = args.table->entries[static_cast<size_t>(member)].rows;
  // Uses the settings batch_window installed and the logits batch_pick copied, so it comes after
  // both.
  sample_rows(rows, args.stream);
  cudaMemcpyAsync(host_tokens, card.sampled, 4 * static_cast<size_t>(rows), cudaMemcpyDeviceToHost, args.stream);
  // Points at the last picked_rows tokens: with 5 rows and 2 picked, at entry 3. The tokens are
  // there only after args.stream has been synchronised, and this session's next window overwrites
  // them.
  return host_tokens + (rows - args.picked_rows[member]);
}

}  // namespace trevik::dense
