// The ernie55 decode window and prompt chunks over the forward, the operations on a window's
// rows afterwards (logits, log-probabilities, redraws, the logit bias) and the rows' copy across
// the two-card cut.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "models/ernie55/session_impl.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

// Fills pinned host buffers with positions and embedding rows and queues their copies to the live
// card. The buffers hold eight rows, a bound that decode_window checks before calling. The copies
// are asynchronous, so the buffers must not be rewritten until the streams have passed them.
bool ErnieSession::stage_inputs(const int32_t* ids, int64_t position, int n, std::string& error) {
  const int E = cfg_.n_embd;
  // Allocated on first use and kept: 32 bytes hold eight 4-byte positions, and 32 * E bytes hold
  // eight rows of E floats.
  if (stage_positions_ == nullptr &&
      !cuda_ok(cudaHostAlloc(reinterpret_cast<void**>(&stage_positions_), 32, 0), "stage pos", error))
    return false;
  if (stage_embeddings_ == nullptr &&
      !cuda_ok(cudaHostAlloc(reinterpret_cast<void**>(&stage_embeddings_), 32ull * E, 0), "stage emb", error))
    return false;
  for (int i = 0; i < n; ++i) {
    stage_positions_[i] = static_cast<int32_t>(position + i);
    // An id outside the vocabulary fails here, before a copy is queued.
    if (!model_.embedding_row(ids[i], stage_embeddings_ + static_cast<size_t>(i) * E)) {
      error = "ernie55: token id out of vocabulary range";
      return false;
    }
  }
  if (!cuda_ok(cudaMemcpyAsync(buf("d_pos"), stage_positions_, static_cast<size_t>(n) * 4, cudaMemcpyHostToDevice,
                               live_.stream),
               "stage pos", error) ||
      !cuda_ok(cudaMemcpyAsync(buf("d_x_in"), stage_embeddings_, static_cast<size_t>(n) * E * 4,
                               cudaMemcpyHostToDevice, live_.stream),
               "stage emb", error))
    return false;
  // The second card needs the positions for its own layers but no embeddings, since its input is
  // the residual that cut_copy brings over. The span makes card 1 live, so buf and the stream are
  // its own.
  if (two_cards_) {
    CardSpan span(*this, 1);
    if (!cuda_ok(cudaMemcpyAsync(buf("d_pos"), stage_positions_, static_cast<size_t>(n) * 4, cudaMemcpyHostToDevice,
                                 live_.stream),
                 "stage pos", error))
      return false;
  }
  return true;
}

// Carries the residual of n rows from card 0 to card 1 between the two halves of a forward. Card 0
// must be live, as live_ is the source and parked_[1] the target. It goes directly when the cards
// have peer access or are the same device, and otherwise through pinned host memory in chunks.
bool ErnieSession::cut_copy(int n, std::string& error) {
  // Card 0's last hand-off is complete (its release mark written) before its rows cross.
  if (!await_deferred(error)) return false;
  // Each row takes 16 bytes per embedding element, so 8 rows of width 4096 are 524288 bytes.
  const uint64_t bytes = static_cast<uint64_t>(cfg_.n_embd) * static_cast<uint64_t>(n) * 16;
  CardState& dst = parked_[1];
  const void* src = live_.buffer("d_res_a");
  void* to = dst.buffer("d_res_a");
  if (live_.read_ahead_stream != nullptr && cudaStreamSynchronize(live_.read_ahead_stream) != cudaSuccess) {
    cudaGetLastError();
    error = "ernie55: the read aheads did not stop";
    return false;
  }
  if (peer_access_ || same_device_) {
    const cudaError_t e = peer_access_ ? cudaMemcpyPeerAsync(to, dst.device, src, live_.device, bytes, live_.stream)
                                       : cudaMemcpyAsync(to, src, bytes, cudaMemcpyDeviceToDevice, live_.stream);
    if (e != cudaSuccess) {
      error = std::string("ernie55: the rows' copy across the cut failed: ") + cudaGetErrorString(e);
      cudaGetLastError();
      return false;
    }
    // The event makes the second card's stream wait for the copy without blocking the host.
    // Without it, card 1 could start on rows that are still arriving.
    if (cudaEventRecord(cut_event_, live_.stream) != cudaSuccess ||
        cudaStreamWaitEvent(dst.stream, cut_event_, 0) != cudaSuccess) {
      cudaGetLastError();
      error = "ernie55: cannot order the cut's copy ahead of the head card";
      return false;
    }
    // cut_path_ records the route taken: 1 for peer access, 2 for a copy within one device, 3 for
    // the host staging.
    cut_path_ = peer_access_ ? 1 : 2;
    cut_chunks_ = 1;
    return true;
  }
  if (cut_staging_ == nullptr) {
    error = "ernie55: the cut's pinned staging is not there";
    return false;
  }
  // The staging holds the residual of 128 rows.
  const uint64_t chunk = static_cast<uint64_t>(cfg_.n_embd) * 16 * static_cast<uint64_t>(cut_chunk_rows_);
  cut_path_ = 3;
  cut_chunks_ = 0;
  for (uint64_t at = 0; at < bytes; at += chunk) {
    ++cut_chunks_;
    const uint64_t size = std::min(chunk, bytes - at);
    // All chunks use the same staging buffer, so the upload of the chunk before has to finish
    // before the next download overwrites it.
    if (at > 0) {
      cudaSetDevice(dst.device);
      const bool ok = cuda_ok(cudaStreamSynchronize(dst.stream), "the cut staging's upload", error);
      // The device is set back before the result is tested, so a failure also leaves card 0
      // current.
      cudaSetDevice(live_.device);
      if (!ok) return false;
    }
    // The two streams have no order between them, so the host waits for the download before it
    // queues the upload.
    if (!cuda_ok(cudaMemcpyAsync(cut_staging_, static_cast<const uint8_t*>(src) + at, size, cudaMemcpyDeviceToHost,
                                 live_.stream),
                 "the rows' copy to the cut staging", error) ||
        !cuda_ok(cudaStreamSynchronize(live_.stream), "the cut staging's read", error))
      return false;
    // The final upload is not waited for here: work queued later on the second card's stream runs
    // after it.
    cudaSetDevice(dst.device);
    const bool ok = cuda_ok(cudaMemcpyAsync(static_cast<uint8_t*>(to) + at, cut_staging_, size,
                                            cudaMemcpyHostToDevice, dst.stream),
                            "the rows' copy from the cut staging", error);
    cudaSetDevice(live_.device);
    if (!ok) return false;
  }
  return true;
}

// Runs one window of 1 to 8 tokens: grow the KV cache, bring the drafter up to date, stage the
// inputs, run the layers, then sample on the head card and wait. Code 3 stands for a context or KV
// limit and code 2 for other failures. Once the layers have run, the rows stay readable for
// copy_logits, row_logprobs and resample_row.
model::Result ErnieSession::decode_window(const model::DecodeRequest& request) {
  select_card(0);
  // A prompt read that kept its MMQ state for more chunks ends here, also before a refusal.
  if (prompt_rows_ > 0 || live_.prompt.active) end_prompt();
  const int n = request.count;
  if (n < 1 || n > 8) return {2, "ernie55: decode_window n_tokens out of range"};
  const int64_t p = request.position;
  // The end may touch the limit: with a limit of 8192, position 8190 takes two tokens but not
  // three.
  if (p < 0 || p + n > model_.context_limit) return {3, "ernie55: context limit reached"};
  std::string error;
  if (positions_backed_ < p + n && !grow_kv(p + n, error))
    return {grow_failed_ ? 3 : 2, "ernie55: " + error};
  // The drafter follows the conversation: features it has not taken yet, then its position.
  if (model_.dspark && drafter_slot_ >= 0) {
    // Features left from the last window go over before the forward below can replace them; rewind
    // then drops what the drafter holds past p. Position 0 is a new conversation and starts it
    // afresh.
    if (p != 0) {
      if (!feed_drafter(p, error)) return {2, error};
      model_.dspark->rewind(drafter_slot_, p);
    } else {
      reset_drafter();
    }
  }
  for (int c = 0; c < card_count_; ++c) {
    select_card(c);
    CardTier& homes = model_.tiers[c];
    // The device addresses of the pinned h_x and h_rows are looked up once per card and kept in
    // the card's state.
    if (live_.h_x_dev == nullptr && homes.h_x != nullptr) {
      if (!cuda_ok(cudaHostGetDevicePointer(&live_.h_x_dev, homes.h_x, 0), "h_x on the card", error) ||
          !cuda_ok(cudaHostGetDevicePointer(&live_.h_rows_dev, homes.h_rows, 0), "h_rows on the card", error)) {
        select_card(0);
        return {2, error};
      }
    }
    if (tier(c) != nullptr) tier(c)->advance(n);
  }
  select_card(0);
  bool ok = stage_inputs(request.tokens, p, n, error);
  if (ok) {
    // Tiers that route lossily read the residency flags as they stand now.
    for (int c = 0; c < card_count_; ++c) {
      CardSpan span(*this, c);
      core::ExpertTier* t = tier(c);
      if (t != nullptr && (t->route_tail_skip > 0 || t->route_prior > 0)) t->refresh_route_flags(live_.stream);
    }
    // Tells the forward that its inputs are already on the card. It is cleared after the run,
    // because prefill_chunk calls forward without staging.
    inputs_staged_ = true;
    graphs_allowed_ = true;
    // Graphs are used on all cards or on none: one card without a tier turns them off for both.
    bool tiers = graph_form_;
    for (int c = 0; c < card_count_; ++c) tiers = tiers && tier(c) != nullptr;
    // The live card's state sits in live_ and the others' in parked_, so the flag has to be
    // written to whichever holds card c.
    for (int c = 0; c < card_count_; ++c) (c == live_card_ ? live_ : parked_[c]).graphs_on = tiers;
    if (two_cards_) {
      // The first card stops at the cut without producing logits, its rows cross, and the second
      // card finishes with the head. The short circuit keeps a failed first half from being
      // copied.
      ok = forward(request.tokens, p, n, false, 0, cut_layer_, error) && cut_copy(n, error);
      if (ok) {
        select_card(1);
        ok = forward(request.tokens, p, n, true, cut_layer_, cfg_.block_count, error);
        select_card(0);
      }
    } else {
      ok = forward(request.tokens, p, n, true, 0, cfg_.block_count, error);
    }
    // The last layer's host work ends here: its mark lets the card's launches run out.
    if (!await_deferred(error)) ok = false;
    inputs_staged_ = false;
    graphs_allowed_ = false;
    for (int c = 0; c < card_count_; ++c) (c == live_card_ ? live_ : parked_[c]).graphs_on = false;
  }
  // Tiers are landed after a failure as well. In that case both streams are also drained, so no
  // queued work is still using the buffers when the error is returned.
  for (int c = 0; c < card_count_; ++c) {
    select_card(c);
    if (tier(c) != nullptr) tier(c)->land(-1, 1048576);
    if (!ok) {
      core::window_sync::host_sync(live_.stream);
      core::window_sync::host_sync(live_.read_ahead_stream);
    }
  }
  select_card(0);
  if (!ok) return {2, error};
  // Set only after a successful forward; the later calls on single rows check their row numbers
  // against it.
  last_window_rows_ = n;
  if (model_.dspark) {
    // The features stay on the card until the next call shows how many of these rows were kept;
    // feed_drafter then takes only those.
    pending_feature_pos_ = p;
    pending_feature_rows_ = n;
  }
  // The logits, history and picks live on the last card, so the span keeps it live until the
  // function returns.
  CardSpan head(*this, card_count_ - 1);
  if (request.sampler != nullptr) {
    sampler_ = *request.sampler;
  } else {
    // Without sampler settings the window is drawn greedily.
    sampler_ = kernels::SamplerParams{};
    sampler_.greedy = true;
  }
  // The session's own bias replaces whatever pointer came with the request's settings.
  sampler_.logit_bias = bias_set_ ? live_.bias_dev : nullptr;
  if (request.history != nullptr && request.history_count >= 1) {
    history_len_ = request.history_count;
    // History is one block of history_len_ ids per row: 4 rows of 64 make 256 ids. resample_row
    // finds its row by the same stride.
    const int64_t need = static_cast<int64_t>(n) * history_len_;
    if (live_.history_cap < need) {
      // Grows at least twofold, so a need of 120 over a capacity of 100 allocates 200. The new
      // buffer exists before the old one is freed, so a failed allocation keeps the old one
      // usable.
      const int64_t cap = std::max(need, 2 * live_.history_cap);
      int32_t* fresh = nullptr;
      if (!cuda_ok(cudaMalloc(reinterpret_cast<void**>(&fresh), static_cast<size_t>(cap) * 4), "history", error))
        return {2, error};
      if (live_.history_dev != nullptr) cudaFree(live_.history_dev);
      live_.history_dev = fresh;
      live_.history_cap = cap;
    }
    if (!cuda_ok(cudaMemcpyAsync(live_.history_dev, request.history, static_cast<size_t>(need) * 4,
                                 cudaMemcpyHostToDevice, live_.stream),
                 "history copy", error))
      return {2, error};
  } else {
    // Without history rows the draws take no penalties (the sampler cannot look back).
    history_len_ = 0;
    sampler_.penalty_last_n = 0;
  }
  auto* picks = static_cast<int32_t*>(live_.buffer("d_picks"));
  kernels::sample_tokens(buf("d_logits"), n, cfg_.n_vocab, history_len_ > 0 ? live_.history_dev : nullptr,
                         history_len_, &sampler_, picks, live_.stream);
  if (!cuda_ok(cudaMemcpyAsync(picks_host_.data(), picks, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost,
                               live_.stream),
               "picks copy", error))
    return {2, error};
  // Only the last row's logits go out: with three tokens the copy starts at 2 * n_vocab.
  if (request.logits != nullptr &&
      !cuda_ok(cudaMemcpyAsync(request.logits, buf("d_logits") + static_cast<size_t>(n - 1) * cfg_.n_vocab,
                               static_cast<size_t>(cfg_.n_vocab) * 4, cudaMemcpyDeviceToHost, live_.stream),
               "logits copy", error))
    return {2, error};
  // picks_host_ and request.logits are filled only once the head card's stream is done, so they
  // must not be read above this loop. Waiting for both cards also frees the input staging for the
  // next window.
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    if (!cuda_ok(core::window_sync::host_sync(live_.stream), "decode sync", error)) return {2, error};
  }
  if (request.last_pick != nullptr) *request.last_pick = picks_host_[static_cast<size_t>(n - 1)];
  if (request.picks != nullptr) std::copy(picks_host_.begin(), picks_host_.begin() + n, request.picks);
  return {};
}

// Reads prompt rows into the KV cache without producing logits. The first chunk sizes the cache
// and sets up the MMQ path for the whole prompt; later chunks reuse that state until one arrives
// without request.more. An empty chunk succeeds and changes nothing.
model::Result ErnieSession::prefill_chunk(const model::PrefillRequest& request) {
  const int n = request.count;
  if (n <= 0) return {};
  const int64_t p = request.start;
  if (p < 0 || p + n > model_.context_limit) return {3, "ernie55: prefill exceeds context"};
  select_card(0);
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    if (tier(c) != nullptr) tier(c)->clear_use_counts();
  }
  std::string error;
  // The rows the prompt read still covers from this chunk on.
  const int64_t planned = request.remaining > 0 ? request.remaining : n;
  // The first chunk sizes the cache for the whole prompt at once, before the MMQ setup takes
  // memory; later chunks only grow it when they run past its end.
  if (prompt_rows_ == 0 && model_.context_limit > elastic_floor()) {
    const int64_t h = std::min(p + std::max<int64_t>(planned, n), model_.context_limit);
    int64_t c = elastic_floor();
    // The target is rounded up to a multiple of 4096 and capped at the context limit. With a floor
    // of 8192, a prompt ending at 10000 gives 12288, and positions backed beyond that are trimmed.
    if (h > c) c = std::min((h + 4095) / 4096 * 4096, model_.context_limit);
    if (positions_backed_ > c) elastic_trim(c);
    if (h > positions_backed_) {
      const int64_t room = kv_room();
      // Asked before growing, so a prompt that does not fit is refused while the expert tier still
      // has its slots. A negative room sets no limit.
      if (room >= 0 && room < h)
        return {3, "ernie55: elastic KV: " + std::to_string(h) + " positions would take the expert tier below the " +
                       std::to_string(slot_bytes_ == 0 ? 0 : 1073741824 / slot_bytes_) +
                       " slots a prompt chunk needs (about " + std::to_string(room) +
                       " fit; --kv fp8 halves a position's bytes)"};
      if (!grow_kv(h, error)) return {grow_failed_ ? 3 : 2, "ernie55: " + error};
    }
  } else if (p + n > positions_backed_ && !grow_kv(p + n, error)) {
    return {grow_failed_ ? 3 : 2, "ernie55: " + error};
  }
  if (model_.dspark && drafter_slot_ >= 0) {
    if (p > 0) {
      if (!feed_drafter(p, error)) return {2, error};
      model_.dspark->rewind(drafter_slot_, p);
    } else {
      reset_drafter();
    }
  }
  // The MMQ prompt path, set up at a prompt's first chunk of more than a window's rows.
  const int64_t F = cfg_.expert_ff_length, L = cfg_.expert_latent_length;
  // A prompt of at most 8 rows skips the setup, and both tile widths must exist. A non-zero
  // prompt_rows_ means an earlier chunk has done this already.
  if (prompt_mmq_ && planned > 8 && prompt_rows_ == 0 && prefill::mmq::has_tile(39, 2 * F) &&
      prefill::mmq::has_tile(39, L)) {
    int32_t rows = 32768;
    bool ok = true;
    // The same conditions as in open_split_shares, tested early so the memory check below is
    // skipped when no share can open.
    bool share = two_cards_ && !same_device_ && planned >= 128;
    for (int c = 0; c < card_count_ && ok; ++c) {
      CardSpan span(*this, c);
      if (!live_.prompt.active && !prepare_prompt_mmq(planned, error)) {
        ok = false;
        break;
      }
      attach_workspace();
      size_t free = 0, total = 0;
      // Less than 440 MiB free on either card gives up the shares but keeps the MMQ path.
      if (share && (cudaMemGetInfo(&free, &total) != cudaSuccess || free < 461373440)) {
        cudaGetLastError();
        share = false;
      }
      // Both cards run the same rows, so the card with the smaller capacity sets the step.
      rows = std::min(rows, live_.prompt.rows);
    }
    if (ok) {
      // Must come before open_split_shares, which limits its token count by prompt_rows_.
      prompt_rows_ = rows;
      if (share && !has_split_share(0) && !has_split_share(1)) open_split_shares(planned);
    } else {
      // A failed setup does not fail the prompt: the state of the cards already prepared is
      // dropped, the error is cleared, and the rows go on in steps of 128.
      end_prompt();
      select_card(0);
      platform::log_warning("trevik ernie55", "prompt MMQ staging unavailable (%s); falling back to decode path", error.c_str());
      error.clear();
    }
  }
  const int step = prompt_rows_ >= 1 ? prompt_rows_ : 128;
  // When more chunks are to follow, the prompt state is kept even after a failure; the first card
  // is made live again either way.
  const auto failed = [&](const std::string& message) -> model::Result {
    if (!request.more) end_prompt();
    select_card(0);
    return {2, message};
  };
  for (int index = 0; index < n;) {
    // A stop is honoured between steps only and still returns success; the caller learns from
    // on_rows how far the read got.
    if (request.stop_now && request.stop_now()) break;
    const int l = std::min(n - index, step);
    // A short rest leaves the MMQ path: 4100 rows at a step of 4096 run as 4096 with it and 4
    // without.
    const bool prompt_moe = prompt_rows_ > 0 && l > 8;
    const int32_t* ids = request.ids + index;
    const int64_t at = p + index;
    bool ok;
    if (two_cards_) {
      ok = forward(ids, at, l, false, 0, cut_layer_, error, prompt_moe) && cut_copy(l, error);
      if (ok) {
        select_card(1);
        ok = forward(ids, at, l, false, cut_layer_, cfg_.block_count, error, prompt_moe);
        select_card(0);
      }
    } else {
      ok = forward(ids, at, l, false, 0, cfg_.block_count, error, prompt_moe);
    }
    if (!ok) return failed(error);
    if (model_.dspark && drafter_slot_ >= 0) {
      // At most the last 128 rows of a step go to the drafter. A step of 500 rows at position 1000
      // hands over 128 rows from position 1372. They are fed at once, since the next step's
      // forward can replace them.
      const int v = std::min(l, 128);
      pending_feature_pos_ = at + l - v;
      pending_feature_rows_ = v;
      if (!feed_drafter(at + l, error)) return failed(error);
    }
    index += l;
    if (request.on_rows) request.on_rows(index);
  }
  // Both cards have to finish before end_prompt, because queued work may still use the prompt
  // state it ends.
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    if (!cuda_ok(core::window_sync::host_sync(live_.stream), "prefill sync", error)) return failed(error);
  }
  if (!request.more) end_prompt();
  select_card(0);
  return {};
}

// Drops the pending features and any started draft along with the drafter's session, so nothing of
// the old conversation reaches the new one.
void ErnieSession::reset_drafter() {
  if (model_.dspark && drafter_slot_ >= 0) model_.dspark->reset_session(drafter_slot_);
  draft_pending_ = false;
  pending_feature_rows_ = 0;
}

// Hands over the pending features of positions before p and forgets the rest, which belong to
// tokens that were rolled back. With 8 rows pending from position 10 and p = 13, three rows go
// over. With nothing pending it succeeds at once.
bool ErnieSession::feed_drafter(int64_t p, std::string& error) {
  if (!model_.dspark || drafter_slot_ < 0 || pending_feature_rows_ <= 0) return true;
  CardSpan head(*this, card_count_ - 1);
  const int64_t gap = std::max<int64_t>(p - pending_feature_pos_, 0);
  const int32_t rows = static_cast<int32_t>(std::min<int64_t>(pending_feature_rows_, gap));
  // Cleared before the hand-over, so the same rows are not sent twice, not even after an error.
  pending_feature_rows_ = 0;
  if (rows <= 0) return true;
  return model_.dspark->window_features(drafter_slot_, pending_feature_pos_, rows, buf("d_feat"), live_.stream, error);
}

// Copies one row of the last window's logits and waits, so destination is complete on return.
model::Result ErnieSession::copy_logits(int32_t row, float* destination) {
  if (row < 0 || row >= last_window_rows_) return {2, "ernie55: copy_logits out of range"};
  CardSpan head(*this, card_count_ - 1);
  std::string error;
  if (!cuda_ok(cudaMemcpyAsync(destination, buf("d_logits") + static_cast<size_t>(row) * cfg_.n_vocab,
                               static_cast<size_t>(cfg_.n_vocab) * 4, cudaMemcpyDeviceToHost, live_.stream),
               "copy_logits sync", error) ||
      !cuda_ok(core::window_sync::host_sync(live_.stream), "copy_logits sync", error))
    return {2, error};
  return {};
}

// Computes log-probabilities for given tokens over rows of the last window. ids[i] belongs to
// window row first + i, and out needs kLogprobPairs entries for each row.
model::Result ErnieSession::row_logprobs(int32_t first, int32_t rows, const int32_t* ids, int32_t alternatives,
                                         model::TokenLogprob* out) {
  if (first < 0 || rows <= 0 || first + rows > last_window_rows_) return {2, "ernie55: row_logprobs out of range"};
  CardSpan head(*this, card_count_ - 1);
  std::string error;
  auto* picks = static_cast<int32_t*>(live_.buffer("d_picks"));
  auto* records = static_cast<kernels::LogprobRecord*>(live_.buffer("d_lp_out"));
  // d_picks serves as input here and loses the window's picks, which decode_window has already
  // copied to the host.
  if (!cuda_ok(cudaMemcpyAsync(picks, ids, static_cast<size_t>(rows) * 4, cudaMemcpyHostToDevice, live_.stream),
               "logprobs sync", error))
    return {2, error};
  kernels::token_logprobs(buf("d_logits") + static_cast<size_t>(first) * cfg_.n_vocab, rows, cfg_.n_vocab, picks,
                          alternatives, records, static_cast<kernels::LogprobChunk*>(live_.buffer("d_lp_scratch")),
                          live_.stream);
  std::vector<kernels::LogprobRecord> host(static_cast<size_t>(rows));
  if (!cuda_ok(cudaMemcpyAsync(host.data(), records, host.size() * sizeof(kernels::LogprobRecord),
                               cudaMemcpyDeviceToHost, live_.stream),
               "logprobs sync", error) ||
      !cuda_ok(core::window_sync::host_sync(live_.stream), "logprobs sync", error))
    return {2, error};
  const int32_t k = std::clamp(alternatives, 0, 64);
  for (int32_t i = 0; i < rows; ++i) {
    // Entry 0 is the given token and the next 64 are alternatives. With 5 asked for, entries 1 to
    // 5 are filled and 6 to 64 get id -1, so a reader can stop at the first -1.
    model::TokenLogprob* row = out + static_cast<size_t>(i) * model::kLogprobPairs;
    row[0] = {ids[i], host[static_cast<size_t>(i)].logprob};
    for (int32_t a = 0; a < 64; ++a) {
      const auto& e = host[static_cast<size_t>(i)].top[a];
      row[1 + a] = a < k ? model::TokenLogprob{e.id, e.logprob} : model::TokenLogprob{-1, 0.0f};
    }
  }
  return {};
}

// Allocates one float per vocabulary entry on first use and keeps it for later calls. The copy
// goes through the live stream, so a draw queued afterwards sees the new values; the head card
// must therefore be live.
bool ErnieSession::upload_bias(float*& vector, const float* host, std::string& error) {
  const size_t bytes = static_cast<size_t>(cfg_.n_vocab) * 4;
  if (vector == nullptr && !cuda_ok(cudaMalloc(reinterpret_cast<void**>(&vector), bytes), "logit bias", error))
    return false;
  return cuda_ok(cudaMemcpyAsync(vector, host, bytes, cudaMemcpyHostToDevice, live_.stream), "logit bias copy", error);
}

// Null only switches the bias off and keeps the buffer for the next one. A set bias counts from
// the next draw, in decode_window as well as in resample_row.
model::Result ErnieSession::set_logit_bias(const float* bias) {
  bias_set_ = bias != nullptr;
  if (bias == nullptr) return {};
  CardSpan head(*this, card_count_ - 1);
  std::string error;
  if (!upload_bias(live_.bias_dev, bias, error)) return {2, error};
  return {};
}

// Draws one row of the last window again from its logits, which are still on the head card. It
// works on a copy of the settings, so the session's sampler_ stays as the window left it.
model::Result ErnieSession::resample_row(int32_t row, const float* added, int32_t* out) {
  if (row < 0 || row >= last_window_rows_) return {2, "ernie55: resample_row out of range"};
  CardSpan head(*this, card_count_ - 1);
  kernels::SamplerParams copy = sampler_;
  std::string error;
  if (added != nullptr) {
    // The given vector replaces the session's bias for this draw and is not added to it. Its
    // separate buffer leaves the session's bias intact.
    if (!upload_bias(live_.redraw_bias_dev, added, error)) return {2, error};
    copy.logit_bias = live_.redraw_bias_dev;
  } else {
    copy.logit_bias = bias_set_ ? live_.bias_dev : nullptr;
  }
  // The sampler sees a single row here, so the row number goes in through the counter: row 3 of a
  // window with counter 100 draws at 103.
  copy.counter += static_cast<uint64_t>(row);
  const int32_t* history =
      history_len_ > 0 ? live_.history_dev + static_cast<size_t>(row) * history_len_ : nullptr;
  auto* picks = static_cast<int32_t*>(live_.buffer("d_picks"));
  kernels::sample_tokens(buf("d_logits") + static_cast<size_t>(row) * cfg_.n_vocab, 1, cfg_.n_vocab, history,
                         history_len_, &copy, picks, live_.stream);
  if (!cuda_ok(cudaMemcpyAsync(out, picks, 4, cudaMemcpyDeviceToHost, live_.stream), "resample copy", error) ||
      !cuda_ok(core::window_sync::host_sync(live_.stream), "resample sync", error))
    return {2, error};
  return {};
}

// Starts a draft after last_token and leaves it running; draft_end collects it. The order matters:
// the pending features go in first, then the drafter is set to the position, then the draft
// begins.
model::Result ErnieSession::draft(const model::DraftRequest& request) {
  if (!model_.dspark || drafter_slot_ < 0) return {1, "ernie55: no dspark drafter loaded"};
  std::string error;
  model::Result result;
  {
    CardSpan head(*this, card_count_ - 1);
    if (!feed_drafter(request.position, error)) return {2, error};
    model_.dspark->rewind(drafter_slot_, request.position);
    // One window row stays free for the last token itself: with 8 window rows and a block of 10,
    // at most 7 tokens are drafted.
    const int32_t cap = std::min(model_.dspark->block_size(), window_rows() - 1);
    if (cap < 1) {
      // With no room for a draft this still succeeds, and draft_end then reports zero tokens.
      draft_result_ = DsparkBlock{};
      draft_pending_ = false;
    } else {
      const int32_t count = std::clamp(request.most, 1, cap);
      if (model_.dspark->draft_begin(drafter_slot_, request.last_token, request.position, count, live_.stream,
                                     error))
        draft_pending_ = true;
      else
        result = {2, error};
    }
  }
  select_card(0);
  return result;
}

model::Result ErnieSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  return draft_end(ids, probs, capacity, count, model::DraftNext{});
}

// Collects the draft that draft() started and copies out at most capacity tokens. ids, probs and
// count may each be null. Without a pending draft it succeeds with a count of zero.
model::Result ErnieSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                                      const model::DraftNext& next) {
  if (!model_.dspark || drafter_slot_ < 0) return {1, "ernie55: no dspark drafter loaded"};
  if (count != nullptr) *count = 0;
  if (!draft_pending_) return {};
  // Cleared before the result is fetched, so a failed fetch is not tried again on the next call.
  draft_pending_ = false;
  std::string error;
  DsparkRowCallback rows;
  // next is captured by reference, which holds because rows does not outlive this call.
  if (next) rows = [&next](const float* conf, int row, int block_rows) { return next(conf, row, block_rows); };
  if (!model_.dspark->draft_end(draft_result_, rows, error)) return {2, error};
  // The count reported is what was copied, not what was drafted: 7 tokens with a capacity of 4
  // give 4, and a negative capacity gives 0.
  const int32_t k = std::max(0, std::min(draft_result_.count, capacity));
  for (int32_t i = 0; i < k; ++i) {
    if (ids != nullptr) ids[i] = draft_result_.tokens[i];
    if (probs != nullptr) probs[i] = draft_result_.conf[i];
  }
  if (count != nullptr) *count = k;
  return {};
}

}  // namespace trevik::models::ernie55
