// A dense session's drafting: the drafters' share of the window commit (the MTP history of the
// kept rows, the block drafter's context), drafting after a window (the MTP chain, the block
// drafter's chain or tree) and the hand-over of the drafts, with the UBTree's checks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dense/session.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "platform/gpu/device_scope.h"

namespace trevik::dense {

namespace {

// The stride of the records in `card.mtp_steps`: a drafting step writes its record at step x
// stride, the next step reads its token from there, and draft_end copies the same layout to the
// host.
constexpr size_t kStepRecordBytes = sizeof(kernels::LogprobRecord);
// Where a step record keeps its first alternative's id: the drafted token.
constexpr size_t kStepTokenOffset = offsetof(kernels::LogprobRecord, top);

model::Result refused(std::string text) {
  return {model::Result::kRefused, std::move(text)};
}

}  // namespace

// Feeds the `d` kept rows of the window starting at `last_pos` to the drafters. An MTP history
// step pairs the hidden row of a position with the token one position later, so the last kept row
// has no partner yet and is carried in `mtp_h_in`. With `mtp_pos` 9, `last_pos` 10 and `d` 3, the
// carried row runs at 9 with token 0, rows 0 and 1 run at 10 and 11 with tokens 1 and 2, and row 2
// is carried as position 12.
model::Result Session::commit_drafters(int64_t d) {
  const std::string& name = model_->settings.name;
  std::string error;
  if (block_drafter && d > 0 && !card.block_k.empty() &&
      !model_->block_context(card, static_cast<int32_t>(d), last_pos, error))
    return fail_result(error);
  if (!mtp_drafter || d < 1 || card.mtp_h_in == nullptr) return {};
  // The carried row stands before the window; a window at position 0 has none.
  const bool follows = last_pos > 0 && last_pos == card.mtp_pos + 1;
  // Set by draft_mtp_batch around its commit. Only the step's description is stored here, and
  // `mtp_pos` moves on at once because the batch later derives the new rotary triple from it.
  if (mtp_defer) {
    // The parked step's carried row still reads the rotary triple of its own position: batched
    // drafting moves the triple on once the step has run.
    *mtp_defer = {0, static_cast<int32_t>(d), last_pos, follows};
    card.mtp_pos = last_pos + d - 1;
    return {};
  }
  const auto* hidden = static_cast<const float*>(card.mtp_hidden);
  // The carried row goes first, since the copy at the end of this method overwrites `mtp_h_in`. It
  // reads the stored rotary triple, which still belongs to its own position.
  if (follows &&
      !model_->mtp_step(card, static_cast<const float*>(card.mtp_h_in), card.mtp_tok, 1, last_pos - 1,
                        nullptr, nullptr, error, static_cast<const int32_t*>(card.mtp_rope), nullptr))
    return fail_result(error);
  // With a single kept row there is nothing to run here: that row's following token is unknown, so
  // it is merely carried.
  if (d > 1 && !model_->mtp_step(card, hidden, card.mtp_tok + 1, static_cast<int32_t>(d - 1), last_pos,
                                 nullptr, nullptr, error, nullptr, nullptr))
    return fail_result(error);
  const size_t E = static_cast<size_t>(geo_->n_embd);
  if (cudaMemcpyAsync(card.mtp_h_in, hidden + static_cast<size_t>(d - 1) * E, 4 * E, cudaMemcpyDeviceToDevice,
                      card.stream) != cudaSuccess)
    return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
  return set_mtp_position(last_pos + d - 1);
}

// Records which position the carried row stands at and queues the matching rotary triple on the
// card's stream. All three entries are the shifted position: a shift of 4 and position 12 give
// {16, 16, 16}.
model::Result Session::set_mtp_position(int64_t position) {
  card.mtp_pos = position;
  if (card.mtp_rope == nullptr) return {};
  const int32_t p = static_cast<int32_t>(card.pos_shift + position);
  const int32_t rope[3] = {p, p, p};
  // A pageable source: the copy is staged before the call returns.
  if (cudaMemcpyAsync(card.mtp_rope, rope, sizeof rope, cudaMemcpyHostToDevice, card.stream) != cudaSuccess)
    return fail_result(model_->settings.name + ": " + cudaGetErrorString(cudaGetLastError()));
  return {};
}

// Drafts for one session. Memory for the positions is backed first, then the pending window is
// committed, and only then does the drafter run, because it continues from the committed rows.
// `ready_drafts` is cleared up front so that an early return leaves draft_end with no drafts from
// a former call.
model::Result Session::draft(const model::DraftRequest& request) {
  const std::string& name = model_->settings.name;
  if (!mtp_drafter && !block_drafter) return refused(name + ": no drafter is loaded");
  core::DeviceScope scope(model_->device);
  ready_drafts = 0;
  const int64_t position = request.position;
  const int64_t limit = model_->settings.max_context;
  model::Result r = back_positions(std::min<int64_t>(limit, position + request.most + 1));
  // Too little room for the positions is not an error: the call succeeds with zero drafts and the
  // session can go on without them.
  if (r.code == model::Result::kNoFit) return {};
  if (!r.ok()) return r;
  if (block_drafter) return draft_block(request.last_token, position, request.most);
  r = commit(position, false);
  if (!r.ok()) return r;
  std::string error;
  if (!draft_mtp(request.last_token, position, request.most, card.stream, error)) return fail_result(error);
  // The MTP steps are merely queued, so this wait is where a failure of their execution can still
  // be reported by this call.
  if (cudaStreamSynchronize(card.stream) != cudaSuccess)
    return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
  return {};
}

// Rows the block drafter runs to give `n` drafts, counting the row of the last token. Without
// `long_accept`, or with unary scales, it is the fixed block size. Otherwise, with a block size of
// 8, `n` = 3 gives 8, `n` = 15 gives 16 and `n` = 40 gives 32.
int32_t Session::block_rows(int32_t n) const {
  const BlockDrafterWeights& d = model_->drafter;
  if (d.unary_scale != nullptr || !long_accept) return d.block_size;
  if (n + 1 > 32) return 32;
  return std::max(n + 1, d.block_size);
}

// Commits, then drafts one block through the batch entry point with a single card. The block is
// skipped, without error, when fewer than `block_size` positions remain in the context.
model::Result Session::draft_block(int32_t token, int64_t position, int32_t count) {
  const std::string& name = model_->settings.name;
  model::Result r = commit(position, true);
  if (!r.ok()) return r;
  const int64_t limit = model_->settings.max_context;
  const int32_t rows = window_rows();
  std::string error;
  if (rows > 1 && limit - position >= model_->drafter.block_size) {
    int32_t wanted = rows - 1;
    // With `long_accept` the requested count is ignored and the whole window is aimed for.
    if (!long_accept) wanted = std::min(wanted, std::max(count, 1));
    const int32_t h = static_cast<int32_t>(std::min<int64_t>(block_rows(wanted), limit - position));
    SessionCard* cards[1] = {&card};
    const int64_t first[1] = {position};
    // One row holds the last token, hence the minus one. A window of 16 rows and a block of 8
    // leave 7 drafts, even if 5 were asked for; draft_end cuts the number to its caller's
    // capacity.
    if (model_->block_draft_batch(cards, &token, first, &h, 1, error, nullptr))
      ready_drafts = std::min(rows, h) - 1;
    else
      r = fail_result(error);
  }
  // The settling call stands first in the condition so that it also runs after a failed draft,
  // whose own error is then kept.
  if (!settle_commit_waits(error) && r.ok())
    r = fail_result(name + ": a layer split runs on at most 8 cards");
  return r;
}

// Queues a chain of up to `count` MTP steps on `stream` without waiting for them. Returning true
// does not promise drafts: with no room in the window or the context it leaves `ready_drafts`
// untouched, so the caller must have cleared it.
bool Session::draft_mtp(int32_t token, int64_t position, int32_t count, cudaStream_t stream,
                        std::string& error) {
  const int64_t limit = model_->settings.max_context;
  const int32_t rows = window_rows();
  if (!mtp_drafter || card.mtp_h_in == nullptr || rows <= 1 || position <= 0 || limit - position <= 1)
    return true;
  // The chain starts from the carried row, which must stand directly before `position`. After a
  // chain `mtp_pos` is -1, so drafting again without a commit in between ends here.
  if (position != card.mtp_pos + 1) {
    error = model_->settings.name + ": the drafter has no row before position " + std::to_string(position);
    return false;
  }
  // The count is held to the window, then to the context. With 8 rows, a count of 10, a limit of
  // 100 and position 95, it goes from 10 to 7 and then to 4.
  int32_t n = std::min(rows - 1, std::max(count, 1));
  n = static_cast<int32_t>(std::min<int64_t>(n, limit - position - 1));
  // A pageable source: the copy is staged before the call returns.
  if (cudaMemcpyAsync(card.mtp_tok, &token, 4, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    error = model_->settings.name + ": " + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  const size_t E = static_cast<size_t>(geo_->n_embd);
  auto* records = static_cast<char*>(card.mtp_steps);
  auto* pingpong = static_cast<float*>(card.mtp_h_pp);
  // Each step takes its token from the previous step's record in device memory, so the chain needs
  // no host round trip. The hidden rows alternate between two halves of `mtp_h_pp`: step 1 reads
  // half 0 and writes half 1, step 2 reads half 1 and writes half 0, so a step never overwrites
  // its own input.
  for (int32_t i = 0; i < n; ++i) {
    const float* hidden_in =
        i == 0 ? static_cast<const float*>(card.mtp_h_in) : pingpong + static_cast<size_t>((i - 1) % 2) * E;
    const int32_t* token_in =
        i == 0 ? card.mtp_tok
               : reinterpret_cast<const int32_t*>(records + static_cast<size_t>(i - 1) * kStepRecordBytes +
                                                  kStepTokenOffset);
    float* hidden_out = pingpong + static_cast<size_t>(i % 2) * E;
    void* record = records + static_cast<size_t>(i) * kStepRecordBytes;
    // The stored triple describes the carried row's position, so later steps must not use it.
    const auto* rope = i == 0 ? static_cast<const int32_t*>(card.mtp_rope) : nullptr;
    if (!model_->mtp_step_graph(card, i, hidden_in, token_in, position + i - 1, hidden_out, record, error,
                                rope, stream))
      return false;
  }
  // Step 0 has consumed the carried row. Position -1 precedes no positive position, so the next
  // commit will not run that row a second time.
  card.mtp_pos = -1;
  ready_drafts = n;
  return true;
}

// Hands the drafts to the host, at most `capacity` of them. Zero drafts is a success with `*count`
// 0. The waits on the card's stream are needed because the copies land in host memory that is
// read, or returned to the caller, straight afterwards.
model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  const std::string& name = model_->settings.name;
  *count = 0;
  if (!mtp_drafter && !block_drafter) return refused(name + ": no drafter is loaded");
  core::DeviceScope scope(model_->device);
  if (mtp_drafter) {
    const int32_t n = std::min(capacity, ready_drafts);
    if (n <= 0) return {};
    std::vector<kernels::LogprobRecord> records(static_cast<size_t>(ready_drafts));
    if (cudaMemcpyAsync(records.data(), card.mtp_steps, records.size() * kStepRecordBytes,
                        cudaMemcpyDeviceToHost, card.stream) != cudaSuccess ||
        cudaStreamSynchronize(card.stream) != cudaSuccess) {
      cudaGetLastError();
      return fail_result(name + ": the drafter failed");
    }
    for (int32_t i = 0; i < n; ++i) {
      ids[i] = records[static_cast<size_t>(i)].top[0].id;
      probs[i] = std::exp(records[static_cast<size_t>(i)].top[0].logprob);
    }
    *count = n;
    return {};
  }
  // The tree form needs all three conditions; otherwise the block drafter's output is read as a
  // plain chain of tokens and probabilities further down.
  if (model_->drafter.unary_scale != nullptr && card.tree_dev != nullptr && card.plain_draw != 0) {
    tree_pending = false;
    if (ready_drafts <= 0) return {};
    if (cudaMemcpyAsync(&tree, card.tree_dev, sizeof tree, cudaMemcpyDeviceToHost, card.stream) !=
            cudaSuccess ||
        cudaStreamSynchronize(card.stream) != cudaSuccess) {
      cudaGetLastError();
      return fail_result(name + ": the UBTree drafter failed");
    }
    // The tree comes from device memory, so its structure is checked before its node count and
    // parents are used as indices.
    const std::string bad = settle_ubtree(tree);
    if (!bad.empty()) return fail_result(name + bad);
    // A collapsed tree is a chain: the device copy that windows attend with must say so too.
    if (cudaMemcpyAsync(card.tree_dev, &tree, sizeof tree, cudaMemcpyHostToDevice, card.stream) !=
            cudaSuccess ||
        cudaStreamSynchronize(card.stream) != cudaSuccess) {
      cudaGetLastError();
      return fail_result(name + ": the UBTree drafter failed");
    }
    // Node 0 is the root and not a draft, so a tree of 6 nodes yields 5 ids, taken from nodes 1 to
    // 5. The 2.0 written as their probability lies outside the range of real probabilities; no
    // value is read for tree nodes here.
    const int32_t n = std::min(capacity, tree.n_nodes - 1);
    for (int32_t i = 0; i < n; ++i) {
      ids[i] = tree.tok[i + 1];
      probs[i] = 2.0f;
    }
    *count = std::max(n, 0);
    tree_pending = *count > 0;
    return {};
  }
  tree_pending = false;
  const int32_t n = std::min(capacity, ready_drafts);
  if (n <= 0) return {};
  if (cudaMemcpyAsync(ids, card.block_tokens, 4 * static_cast<size_t>(n), cudaMemcpyDeviceToHost,
                      card.stream) != cudaSuccess ||
      cudaMemcpyAsync(probs, card.block_probs, 4 * static_cast<size_t>(n), cudaMemcpyDeviceToHost,
                      card.stream) != cudaSuccess ||
      cudaStreamSynchronize(card.stream) != cudaSuccess) {
    cudaGetLastError();
    return fail_result(name + ": the block drafter failed");
  }
  *count = n;
  return {};
}

// Checks a drafted tree and may collapse it in place. Returns an empty string on success, else a
// text starting with a colon, to be appended to the model's name. At least one node beyond the
// root is required.
std::string settle_ubtree(kernels::DraftTree& tree) {
  const int32_t n = tree.n_nodes;
  if (n < 2 || n > kernels::kTreeNodes) return ": invalid UBTree node count";
  if (tree.parent[0] != -1 || tree.depth[0] != 0) return ": invalid UBTree root";
  int32_t deepest = 0;
  // Parents must precede their children, so one forward pass proves that every node reaches the
  // root and that no cycle exists. On equal depths the earliest node stays the deepest.
  for (int32_t i = 1; i < n; ++i) {
    const int32_t p = tree.parent[i];
    if (p < 0 || p >= i || tree.depth[i] != tree.depth[p] + 1) return ": invalid UBTree ancestry";
    if (tree.depth[i] > tree.depth[deepest]) deepest = i;
  }
  // Depth counts from 0 at the root, so the branch has depth + 1 nodes. With 16 nodes, a branch of
  // 14 collapses (112 >= 112) and one of 13 does not (104 < 112). A branching tree of fewer than 8
  // nodes never meets the ratio.
  const int32_t length = std::min(tree.depth[deepest] + 1, kernels::kTreeNodes);
  // A tree whose deepest branch holds nearly all its nodes drafts that branch as a chain.
  if (length < n && 8 * length >= 7 * n) {
    int32_t chain[kernels::kTreeNodes];
    // Walks from the deepest node up to the root, filling the chain from its end; slot 0 receives
    // the root's token. The tokens are gathered separately because the tree is overwritten below.
    for (int32_t node = deepest, j = length - 1; j >= 0; node = tree.parent[node], --j)
      chain[j] = tree.tok[node];
    const kernels::DraftTree collapsed = chain_tree(chain, length);
    for (int32_t j = 0; j < length; ++j) {
      tree.tok[j] = collapsed.tok[j];
      tree.parent[j] = collapsed.parent[j];
      tree.depth[j] = collapsed.depth[j];
      tree.mask[j] = collapsed.mask[j];
    }
    tree.n_nodes = length;
  }
  return {};
}

// Picks how a set of sessions is drafted. Block drafting is batched only if two blocks fit in 128
// rows: a block size of 64 still does, 65 falls back to one session after another, stopping at the
// first failure.
model::Result Session::draft_batch(model::ModelSession* const* sessions,
                                   const model::DraftRequest* const* requests, int32_t count) {
  if (count <= 0) return {};
  const int32_t block = model_->drafter.block_size;
  if (mtp_drafter && count > 1) return draft_mtp_batch(sessions, requests, count);
  if (count == 1 || !block_drafter || 2 * block > 128) {
    for (int32_t i = 0; i < count; ++i) {
      model::Result r = sessions[i]->draft(*requests[i]);
      if (r.code != model::Result::kOk) return r;
    }
    return {};
  }
  return draft_block_batch(sessions, requests, count);
}

// Drafts for several MTP sessions in shared passes: commits, then history steps, then the carried
// rows, then the chains. All shared work runs on the first member's stream, with events ordering
// it against the other streams. Unlike a single draft, it returns without waiting for the device.
model::Result Session::draft_mtp_batch(model::ModelSession* const* sessions,
                                       const model::DraftRequest* const* requests, int32_t count) {
  const std::string& name = model_->settings.name;
  std::vector<Session*> members(static_cast<size_t>(count));
  bool together = model_->first_layer == 0 && card.next == nullptr;
  for (int32_t i = 0; i < count && together; ++i) {
    auto* member = dynamic_cast<Session*>(sessions[i]);
    together = member && member->model_ == model_ && member->card.mtp_h_in != nullptr;
    members[static_cast<size_t>(i)] = member;
  }
  // Sessions of another model or without a carried row, and models split over cards, cannot share
  // a pass and are drafted singly.
  if (!together) {
    for (int32_t i = 0; i < count; ++i) {
      model::Result r = sessions[i]->draft(*requests[i]);
      if (r.code != model::Result::kOk) return r;
    }
    return {};
  }
  core::DeviceScope scope(model_->device);
  for (Session* m : members)
    if (!m->draft_event && cudaEventCreateWithFlags(&m->draft_event, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      m->draft_event = nullptr;
      return fail_result(name + ": no event");
    }
  cudaStream_t stream = members[0]->card.stream;
  // Each commit parks its history step; the steps then run together on the batch stream.
  std::vector<MtpDeferStep> parked(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    Session& m = *members[static_cast<size_t>(i)];
    m.mtp_defer = &parked[static_cast<size_t>(i)];
    const model::Result r = m.commit(requests[i]->position, false);
    // Cleared before the result is looked at, because `parked` is local and a later commit must
    // not write into it.
    m.mtp_defer = nullptr;
    if (!r.ok()) return r;
    // The batch reads hidden rows that the commit's work on the member's own stream may still be
    // producing, so the batch stream waits for that stream.
    cudaEventRecord(m.draft_event, m.card.stream);
    cudaStreamWaitEvent(stream, m.draft_event, 0);
  }
  std::string error;
  // Packs the parked steps into passes of at most 128 rows, counting one extra row per session for
  // the carried one. With 60, 60 and 10 rows, two sessions make 122 and the third would make 133,
  // so it opens the next pass. An empty pass accepts its first entry unconditionally, which keeps
  // the loop advancing.
  for (size_t g = 0; g < parked.size();) {
    std::vector<MtpHistoryEntry> entries;
    int32_t rows = 0;
    for (; g < parked.size(); ++g) {
      const MtpDeferStep& p = parked[g];
      if (!entries.empty() &&
          (entries.size() >= static_cast<size_t>(kWindowSegsMax) || rows + p.rows + 1 > 128))
        break;
      entries.push_back({&members[g]->card, p.rows, p.last_position, p.follows});
      rows += p.rows + 1;
    }
    if (!model_->mtp_history_batch(entries.data(), static_cast<int32_t>(entries.size()), stream, error))
      return fail_result(error);
  }
  const size_t E = static_cast<size_t>(geo_->n_embd);
  // Does what commit_drafters left undone for parked steps. It is queued on the batch stream,
  // behind the history passes that still read the old carried rows and triples.
  for (size_t i = 0; i < parked.size(); ++i) {
    if (parked[i].rows < 1) continue;
    SessionCard& c = members[i]->card;
    cudaMemcpyAsync(c.mtp_h_in,
                    static_cast<const float*>(c.mtp_hidden) + static_cast<size_t>(parked[i].rows - 1) * E,
                    4 * E, cudaMemcpyDeviceToDevice, stream);
    const int32_t p = static_cast<int32_t>(c.pos_shift + c.mtp_pos);
    const int32_t rope[3] = {p, p, p};
    // A pageable source: the copy is staged before the call returns.
    if (cudaMemcpyAsync(c.mtp_rope, rope, sizeof rope, cudaMemcpyHostToDevice, stream) != cudaSuccess)
      return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
  }
  const int64_t limit = model_->settings.max_context;
  const int32_t window = window_rows();
  std::vector<int32_t> counts(static_cast<size_t>(count), 0);
  int32_t longest = 0;
  for (int32_t i = 0; i < count; ++i) {
    Session& m = *members[static_cast<size_t>(i)];
    m.ready_drafts = 0;
    const int64_t position = requests[i]->position;
    if (window <= 1 || position <= 0 || limit - position <= 1) continue;
    if (position != m.card.mtp_pos + 1)
      return fail_result(name + ": the drafter has no row before position " + std::to_string(position));
    int32_t n = std::clamp(requests[i]->most, 1, window - 1);
    n = static_cast<int32_t>(std::min<int64_t>(n, limit - position - 1));
    const model::Result backed = m.back_positions(position + n + 1);
    // A session without room keeps a count of 0 and sits out, while the others still draft.
    if (backed.code == model::Result::kNoFit) continue;
    if (!backed.ok()) return backed;
    // A pageable source: the copy is staged before the call returns.
    if (cudaMemcpyAsync(m.card.mtp_tok, &requests[i]->last_token, 4, cudaMemcpyHostToDevice, stream) !=
        cudaSuccess)
      return fail_result(name + ": " + cudaGetErrorString(cudaGetLastError()));
    counts[static_cast<size_t>(i)] = n;
    longest = std::max(longest, n);
  }
  // Runs the chains in lockstep, linked as in draft_mtp. Sessions with shorter chains drop out:
  // counts of 3 and 1 give a step of two entries followed by two steps of one.
  for (int32_t step = 0; step < longest; ++step) {
    std::vector<MtpBatchStep> entries;
    for (int32_t i = 0; i < count; ++i) {
      if (counts[static_cast<size_t>(i)] <= step) continue;
      SessionCard& c = members[static_cast<size_t>(i)]->card;
      auto* records = static_cast<char*>(c.mtp_steps);
      auto* pingpong = static_cast<float*>(c.mtp_h_pp);
      MtpBatchStep e;
      e.card = &c;
      e.hidden_in = step == 0 ? static_cast<const float*>(c.mtp_h_in)
                              : pingpong + static_cast<size_t>((step - 1) % 2) * E;
      e.token_in = step == 0
                       ? c.mtp_tok
                       : reinterpret_cast<const int32_t*>(
                             records + static_cast<size_t>(step - 1) * kStepRecordBytes + kStepTokenOffset);
      e.position = requests[i]->position + step - 1;
      e.positions = step == 0 ? static_cast<const int32_t*>(c.mtp_rope) : nullptr;
      e.hidden_out = pingpong + static_cast<size_t>(step % 2) * E;
      e.record_out = records + static_cast<size_t>(step) * kStepRecordBytes;
      entries.push_back(e);
    }
    for (size_t from = 0; from < entries.size(); from += kWindowSegsMax) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(kWindowSegsMax, entries.size() - from));
      if (!model_->mtp_step_batch(entries.data() + from, n, stream, error)) return fail_result(error);
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    if (counts[static_cast<size_t>(i)] < 1) continue;
    members[static_cast<size_t>(i)]->card.mtp_pos = -1;
    members[static_cast<size_t>(i)]->ready_drafts = counts[static_cast<size_t>(i)];
  }
  // One event marks the end of all the steps. Making the other streams wait on it orders each
  // member's later work, such as draft_end's copy of the records, after the batch.
  cudaEventRecord(members[0]->draft_event, stream);
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i]->card.stream != stream)
      cudaStreamWaitEvent(members[i]->card.stream, members[0]->draft_event, 0);
  return {};
}

// Drafts blocks for several sessions of this model in shared passes. All members are validated
// before any commit, and once commits begin the returns go through `settle`, whose first recorded
// error wins.
model::Result Session::draft_block_batch(model::ModelSession* const* sessions,
                                         const model::DraftRequest* const* requests, int32_t count) {
  const std::string& name = model_->settings.name;
  std::vector<Session*> members(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    auto* member = dynamic_cast<Session*>(sessions[i]);
    if (!member || member->model_ != model_)
      return fail_result(name + ": a draft batch of sessions of another model");
    members[static_cast<size_t>(i)] = member;
    member->ready_drafts = 0;
  }
  core::DeviceScope scope(model_->device);
  // Every session's commit waits are settled however the call ends.
  model::Result result;
  auto settle = [&]() {
    std::string error;
    for (Session* m : members)
      if (!m->settle_commit_waits(error) && result.ok())
        result = fail_result(name + ": a layer split runs on at most 8 cards");
    return result;
  };
  for (int32_t i = 0; i < count; ++i) {
    result = members[static_cast<size_t>(i)]->commit(requests[i]->position, true);
    if (!result.ok()) return settle();
  }
  const int32_t rows = window_rows();
  if (rows <= 1) return settle();
  // Shares 128 rows among the sessions, minus the row of the last token. With a 16-row window, 4
  // sessions get 15 drafts each and 16 sessions get 7; the floor of 1 keeps the clamp below valid
  // for large counts.
  const int32_t cap = std::max(std::min(128 / count, rows) - 1, 1);
  const int64_t limit = model_->settings.max_context;
  std::vector<int32_t> wanted(static_cast<size_t>(count), 0), block_rows_of(static_cast<size_t>(count), 0);
  std::vector<size_t> drafting;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t position = requests[i]->position;
    // Too close to the end of the context for a whole block: the session keeps zero drafts and the
    // batch goes on.
    if (limit - position < model_->drafter.block_size) continue;
    const auto at = static_cast<size_t>(i);
    wanted[at] = std::clamp(requests[i]->most, 1, cap);
    block_rows_of[at] =
        static_cast<int32_t>(std::min<int64_t>(limit - position, members[at]->block_rows(wanted[at])));
    drafting.push_back(at);
  }
  if (drafting.empty()) return settle();
  if (!draft_event && cudaEventCreateWithFlags(&draft_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    draft_event = nullptr;
    result = fail_result(name + ": no event");
    return settle();
  }
  cudaStream_t stream = members[drafting.front()]->card.stream;
  for (size_t g = 0; g < drafting.size();) {
    std::vector<SessionCard*> cards;
    std::vector<int32_t> tokens, group_rows;
    std::vector<int64_t> positions;
    int32_t total = 0;
    for (; g < drafting.size(); ++g) {
      const size_t at = drafting[g];
      // Three blocks of 48 rows become a pass of 96 and a pass of 48, since 144 exceeds the limit.
      if (!cards.empty() && total + block_rows_of[at] > 128) break;
      total += block_rows_of[at];
      cards.push_back(&members[at]->card);
      tokens.push_back(requests[at]->last_token);
      positions.push_back(requests[at]->position);
      group_rows.push_back(block_rows_of[at]);
    }
    std::string error;
    if (!model_->block_draft_batch(cards.data(), tokens.data(), positions.data(), group_rows.data(),
                                   static_cast<int32_t>(cards.size()), error, stream)) {
      // Earlier passes may still be running, so the stream is drained before the commit waits are
      // settled and the error is returned.
      cudaStreamSynchronize(stream);
      cudaGetLastError();
      result = fail_result(error);
      return settle();
    }
  }
  cudaEventRecord(draft_event, stream);
  for (size_t at : drafting)
    if (members[at]->card.stream != stream) cudaStreamWaitEvent(members[at]->card.stream, draft_event, 0);
  // Settling can itself fail, so the drafts are announced only after its result is known.
  settle();
  if (!result.ok()) return result;
  for (size_t at : drafting) members[at]->ready_drafts = std::min(block_rows_of[at] - 1, cap);
  return {};
}

}  // namespace trevik::dense
