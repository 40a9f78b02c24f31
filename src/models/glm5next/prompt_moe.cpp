/*
 * Runs a MoE layer's routed experts over a window of prompt rows by grouping rows per expert
 * instead of visiting experts per row. Each (row, routed expert) pair gets one output row in
 * expert_out_, and host_pos_ records which, so finish_layer can sum each input row's weighted
 * outputs. open comes first, then size_buffers for the window width, then per layer the router
 * ids' copy, its wait and run_layer. Weights reach the card through three rotating staging sets,
 * or through a two-half ring filled ahead for the next MoE layer. Events order the staging and
 * compute streams and guard the pinned tables that the host rewrites.
 */
#include "models/glm5next/prompt_moe.h"

#include <algorithm>
#include <utility>

#include "core/expert_tier.h"
#include "core/peer_experts.h"
#include "kernels/dense/dense_ops.h"
#include "models/glm5next/kernels.h"
#include "models/glm5next/model.h"
#include "platform/gpu/window_sync.h"

namespace trevik::models::glm5next {

namespace mmq = prefill::mmq;

namespace {

constexpr const char* kPrompt = "glm5next prompt: ";
// Most experts in one launch outside the ring. It also sizes the staging places, bounds and
// pointer tables of each staging set, so the grouping loop in run_layer must not exceed it.
constexpr int32_t kGroupExperts = 8;

// Returns true on failure. cudaGetLastError resets the stored error; otherwise a later check that
// reads it after a kernel launch would report this old failure again.
bool cuda_fails(cudaError_t status, const std::string& what, std::string& error) {
  if (status == cudaSuccess) return false;
  cudaGetLastError();
  error = std::string(kPrompt) + what + cudaGetErrorString(status);
  return true;
}

// The casts through const void* let one template take pointers to const and to non-const data. The
// pointer is nulled so that a second release finds nothing to free.
template <typename T>
void free_device(T*& p) {
  if (p != nullptr) cudaFree(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

// The counterpart for pinned memory from cudaHostAlloc, which has to go back through cudaFreeHost.
template <typename T>
void free_host(T*& p) {
  if (p != nullptr) cudaFreeHost(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

void destroy(cudaEvent_t& e) {
  if (e != nullptr) cudaEventDestroy(e);
  e = nullptr;
}

}  // namespace

// Element counts of four bytes each, in the order of the places array in size_buffers. With 2
// rows, 4 used experts, E = 8 and F = 16 the first six are 64, 8, 136, 8, 64 and 32. Only the
// first four grow with the experts per row: the others hold the input rows or one group, and a
// group is kept within the window's row count.
std::vector<uint64_t> PromptMoe::buffer_sizes(const GlmGeometry& g, int64_t rows) {
  const uint64_t a = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
  const uint64_t U = static_cast<uint64_t>(std::max(g.expert_used_count, 0));
  const uint64_t E = static_cast<uint64_t>(std::max<int64_t>(g.embedding_length, 0));
  const uint64_t F = static_cast<uint64_t>(std::max<int64_t>(g.expert_ff, 0));
  // Bytes are rounded up to whole four-byte elements, so 10 bytes become 3 elements.
  const uint64_t qx = (mmq::q8_1_bytes(a, static_cast<int64_t>(E)) + 3) / 4;
  const uint64_t qa = (mmq::q8_1_bytes(a, static_cast<int64_t>(F)) + 3) / 4;
  return {a * U * E, a * U, a * U + 128, a * U, a * F * 2, a * F, qx, qx, qa};
}

// Creates everything that does not depend on the window width. A failure gives back what was
// already made through release, which skips null handles.
bool PromptMoe::open(std::string& error) {
  const GlmPack& pack = model_.pack;
  const GlmGeometry& g = pack.geometry;
  const int32_t U = g.expert_used_count;
  const int64_t E = g.embedding_length, F = g.expert_ff;
  stride_ = pack.expert_stride();
  pad_ = pack.mmq_pad_bytes();
  const std::string oom = std::string(kPrompt) + "out of memory for the prompt path's expert staging";
  // Four bytes per pair at the widest window allowed, so size_buffers can change the width without
  // touching the pinned tables.
  const size_t table = static_cast<size_t>(U) * kMaxRows * 4;
  // The copies get streams of their own so they can overlap the kernels on stream_. The chain
  // stops at the first failure, and one check after the set loop handles them all.
  bool ok = cudaStreamCreateWithFlags(&staging_stream_, cudaStreamNonBlocking) == cudaSuccess &&
            cudaStreamCreateWithFlags(&id_stream_, cudaStreamNonBlocking) == cudaSuccess &&
            cudaEventCreateWithFlags(&ids_start_, cudaEventDisableTiming) == cudaSuccess &&
            cudaEventCreateWithFlags(&ids_done_, cudaEventDisableTiming) == cudaSuccess &&
            cudaEventCreateWithFlags(&tables_done_, cudaEventDisableTiming) == cudaSuccess &&
            cudaHostAlloc(reinterpret_cast<void**>(&host_tokens_), table, cudaHostAllocDefault) == cudaSuccess &&
            cudaHostAlloc(reinterpret_cast<void**>(&host_pos_), table, cudaHostAllocDefault) == cudaSuccess &&
            cudaHostAlloc(reinterpret_cast<void**>(&host_ids_), table, cudaHostAllocDefault) == cudaSuccess &&
            cudaEventRecord(tables_done_, stream_) == cudaSuccess;
  for (StagingSet& s : sets_) {
    if (!ok) break;
    // Eight places of stride_ bytes with a single zeroed pad behind the last one, because the
    // products may read past the end of an expert.
    ok = cudaMalloc(reinterpret_cast<void**>(&s.staging), pad_ + kGroupExperts * stride_) == cudaSuccess &&
         cudaMemset(s.staging + kGroupExperts * stride_, 0, pad_) == cudaSuccess &&
         cudaMalloc(reinterpret_cast<void**>(&s.bounds), (kGroupExperts + 1) * 4) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&s.host_bounds), (kGroupExperts + 1) * 4, cudaHostAllocDefault) ==
             cudaSuccess &&
         cudaMalloc(reinterpret_cast<void**>(&s.gate_up_table), kGroupExperts * 8) == cudaSuccess &&
         cudaMalloc(reinterpret_cast<void**>(&s.down_table), kGroupExperts * 8) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&s.host_gate_up), kGroupExperts * 8, cudaHostAllocDefault) ==
             cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&s.host_down), kGroupExperts * 8, cudaHostAllocDefault) ==
             cudaSuccess &&
         cudaEventCreateWithFlags(&s.staged, cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&s.free, cudaEventDisableTiming) == cudaSuccess &&
         cudaEventRecord(s.free, stream_) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    release();
    error = oom;
    return false;
  }
  // Set before the remaining steps, so that a failure below makes release wait for stream_ as
  // well.
  opened_ = true;
  mmq_ = mmq::make_context();
  // The products' kernels, once per distinct (type, rows) pair of the MoE layers.
  std::vector<std::pair<int32_t, int64_t>> prepared;
  for (const GlmExpertLayer& l : pack.expert_layout) {
    if (l.blob_bytes == 0) continue;
    // Gate and up lie back to back and run as one product with 2 * F output rows; down gives E
    // rows. That row count is part of the key for what has been prepared.
    for (const std::pair<int32_t, int64_t>& p :
         {std::make_pair(l.gate_up_type, 2 * F), std::make_pair(l.down_type, E)}) {
      if (std::find(prepared.begin(), prepared.end(), p) != prepared.end()) continue;
      prepared.push_back(p);
      mmq::prepare_type(p.first, p.second);
    }
  }
  // Again on each second card that computes a peer share.
  if (model_.tier != nullptr && !model_.tier->peer_shares.empty()) {
    // cudaSetDevice changes the calling thread's device, so the current one is kept and restored
    // after the loop. A card that cannot be selected is skipped without failing open, and the
    // error it leaves is cleared.
    int current = 0;
    cudaGetDevice(&current);
    std::vector<int32_t> devices;
    for (const auto& card : model_.tier->second_cards)
      if (card && card->device >= 0 && std::find(devices.begin(), devices.end(), card->device) == devices.end())
        devices.push_back(card->device);
    for (int32_t d : devices) {
      if (cudaSetDevice(d) != cudaSuccess) continue;
      for (const std::pair<int32_t, int64_t>& p : prepared) mmq::prepare_type(p.first, p.second);
    }
    cudaSetDevice(current);
    cudaGetLastError();
  }
  // One entry more than there are experts, so that offsets_[e + 1] also exists for the last
  // expert.
  counts_.assign(static_cast<size_t>(std::max(g.expert_count, 0)) + 1, 0);
  offsets_ = counts_;
  cursor_.assign(static_cast<size_t>(std::max(g.expert_count, 0)), 0);
  if (cuda_fails(cudaDeviceSynchronize(), "opening: ", error)) {
    release();
    return false;
  }
  return true;
}

// Works after a partial open and when called twice. The streams are drained before memory they may
// still use is freed. stream_ is waited for but not destroyed, since open did not create it.
void PromptMoe::release() {
  // Goes first because it waits on staging_stream_, which is destroyed further down.
  release_ring();
  if (staging_stream_ != nullptr) core::window_sync::host_sync(staging_stream_);
  if (id_stream_ != nullptr) core::window_sync::host_sync(id_stream_);
  if (opened_ && stream_ != nullptr) core::window_sync::host_sync(stream_);
  free_buffers();
  for (StagingSet& s : sets_) {
    free_device(s.staging);
    free_device(s.bounds);
    free_host(s.host_bounds);
    free_device(s.gate_up_table);
    free_device(s.down_table);
    free_host(s.host_gate_up);
    free_host(s.host_down);
    destroy(s.staged);
    destroy(s.free);
  }
  free_host(host_tokens_);
  free_host(host_pos_);
  free_host(host_ids_);
  destroy(ids_start_);
  destroy(ids_done_);
  destroy(tables_done_);
  if (staging_stream_ != nullptr) cudaStreamDestroy(staging_stream_);
  if (id_stream_ != nullptr) cudaStreamDestroy(id_stream_);
  staging_stream_ = id_stream_ = nullptr;
  mmq_.reset();
  opened_ = false;
}

// Does no waiting of its own. Zero capacity_ makes run_layer refuse every window until
// size_buffers succeeds again.
void PromptMoe::free_buffers() {
  free_device(expert_out_);
  free_device(pos_map_);
  free_device(row_ids_);
  free_device(tokens_);
  free_device(gate_up_);
  free_device(act_);
  free_device(q8_x_);
  free_device(q8_gathered_);
  free_device(q8_act_);
  capacity_ = 0;
  buffer_floats_ = 0;
}

// Replaces all window buffers. The old ones are freed before the new width is even checked, so a
// refused width leaves no buffers, and old and new never need card memory at the same time.
bool PromptMoe::size_buffers(int32_t rows, std::string& error) {
  if (stream_ != nullptr) core::window_sync::host_sync(stream_);
  free_buffers();
  if (!opened_ || rows <= 0 || rows > kMaxRows) {
    error = std::string(kPrompt) + "no buffers for a window of " + std::to_string(rows) + " rows";
    return false;
  }
  const std::vector<uint64_t> sizes = buffer_sizes(model_.pack.geometry, rows);
  // Must keep the order of buffer_sizes, since both lists are walked with the same index.
  void** places[9] = {reinterpret_cast<void**>(&expert_out_), reinterpret_cast<void**>(&pos_map_),
                      reinterpret_cast<void**>(&row_ids_),    reinterpret_cast<void**>(&tokens_),
                      reinterpret_cast<void**>(&gate_up_),    reinterpret_cast<void**>(&act_),
                      &q8_x_,                                 &q8_gathered_,
                      &q8_act_};
  uint64_t total = 0;
  for (size_t b = 0; b < 9; ++b) {
    // An empty size still allocates one element, so each place gets a real pointer; the total
    // counts only the computed size.
    if (cuda_fails(cudaMalloc(places[b], std::max<uint64_t>(sizes[b], 1) * 4), "prompt experts: ", error)) {
      free_buffers();
      return false;
    }
    total += sizes[b];
  }
  const int32_t U = model_.pack.geometry.expert_used_count;
  // Fills row_ids_ with 0, 1, 2 and so on, over exactly the length buffer_sizes gives it.
  // run_group uses it from the start for scratch output and from an offset for final output.
  mmq::iota(row_ids_, static_cast<int64_t>(rows) * U + 128, stream_);
  // iota hands back no status here, so a failed launch shows up only in the stored CUDA error.
  if (cuda_fails(cudaGetLastError(), "prompt experts: ", error)) {
    free_buffers();
    return false;
  }
  // Published last: a nonzero capacity_ means that all nine buffers exist.
  capacity_ = rows;
  buffer_floats_ = total;
  return true;
}

// Queues the ids' copy on its own stream, behind a mark on stream_ that follows the router's work.
// The host can then wait for the ids alone and not for whatever is queued on stream_ afterwards.
// host_ids may be read only after wait_router_ids.
bool PromptMoe::copy_router_ids(const int32_t* device_ids, int32_t* host_ids, int32_t rows, std::string& error) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(model_.pack.geometry.expert_used_count) * 4;
  cudaError_t status = cudaEventRecord(ids_start_, stream_);
  if (status == cudaSuccess) status = cudaStreamWaitEvent(id_stream_, ids_start_, 0);
  if (status == cudaSuccess)
    status = cudaMemcpyAsync(host_ids, device_ids, bytes, cudaMemcpyDeviceToHost, id_stream_);
  if (status == cudaSuccess) status = cudaEventRecord(ids_done_, id_stream_);
  return !cuda_fails(status, "router ids copy: ", error);
}

bool PromptMoe::wait_router_ids(std::string& error) {
  return !cuda_fails(cudaEventSynchronize(ids_done_), "router ids wait: ", error);
}

// A counting sort of the pairs by expert, keeping pair order within each expert. With 2 rows, 2
// experts per row and ids {3, 1, 1, -1}, expert 1 has two pairs and expert 3 one, so row_map_
// starts {1, 2, 0}. Ids must be below the expert count, which run_layer checks first.
void PromptMoe::build_row_map(int32_t rows, const int32_t* ids) {
  const int32_t U = model_.pack.geometry.expert_used_count, X = model_.pack.geometry.expert_count;
  const int32_t pairs = rows * U;
  std::fill(counts_.begin(), counts_.end(), 0);
  for (int32_t p = 0; p < pairs; ++p)
    if (ids[p] >= 0) ++counts_[static_cast<size_t>(ids[p])];
  offsets_[0] = 0;
  for (int32_t e = 0; e < X; ++e) offsets_[static_cast<size_t>(e) + 1] = offsets_[static_cast<size_t>(e)] + counts_[static_cast<size_t>(e)];
  // The fill advances a copy, because offsets_ is read again later to list each expert's pairs.
  std::copy(offsets_.begin(), offsets_.begin() + X, cursor_.begin());
  row_map_.resize(static_cast<size_t>(pairs));
  for (int32_t p = 0; p < pairs; ++p) {
    // A pair with a negative id keeps -1 and gets no output row. The others are given their
    // position once the expert order is settled.
    host_pos_[p] = -1;
    if (ids[p] >= 0) row_map_[static_cast<size_t>(cursor_[static_cast<size_t>(ids[p])]++)] = p;
  }
}

// Queues one expert's copy and returns before it is done, so the caller must mark staging_stream_
// before the kernels read the place. Sources are tried in order: this card, host memory, the
// tier's host blob, then the second card.
bool PromptMoe::stage_expert(int32_t layer, int32_t expert, void* destination, std::string& error) {
  core::ExpertTier& tier = *model_.tier;
  const uint64_t bytes = model_.pack.main_layer(layer).blob_bytes;
  const core::ExpertPlaces at = tier.locate(layer, expert);
  cudaError_t status = cudaSuccess;
  if (at.vram != nullptr) {
    status = cudaMemcpyAsync(destination, at.vram, bytes, cudaMemcpyDeviceToDevice, staging_stream_);
  } else if (at.host != nullptr) {
    status = cudaMemcpyAsync(destination, at.host, bytes, cudaMemcpyHostToDevice, staging_stream_);
  } else if (const void* file = tier.host_blob(layer, expert); file != nullptr) {
    status = cudaMemcpyAsync(destination, file, bytes, cudaMemcpyHostToDevice, staging_stream_);
  } else if (at.peer != nullptr && tier.layer_second_card(layer) != nullptr) {
    // The peer copy needs both device numbers; the destination belongs to the current device.
    int device = 0;
    cudaGetDevice(&device);
    status = cudaMemcpyPeerAsync(destination, device, at.peer, tier.layer_second_card(layer)->device, bytes,
                                 staging_stream_);
  } else {
    error = std::string(kPrompt) + "expert " + std::to_string(expert) + " of layer " + std::to_string(layer) +
            " has no copy";
    return false;
  }
  return !cuda_fails(status, "staging an expert: ", error);
}

// Queues one launch of several experts: gather their input rows, gate and up, SwiGLU, quantize,
// down. Weights come either from base at fixed strides or from the two pointer tables. The scratch
// buffers are reused by every group, which works because all the steps run in order on stream_.
void PromptMoe::run_group(int32_t layer, int32_t rows, const void* base, const void* const* gate_up_table,
                          const void* const* down_table, const int32_t* bounds, int32_t experts, int32_t before,
                          int32_t group_rows, int32_t most, float limit) {
  const GlmGeometry& g = model_.pack.geometry;
  const int64_t E = g.embedding_length, F = g.expert_ff;
  const GlmExpertLayer el = model_.pack.main_layer(layer);
  const int64_t down_offset = model_.card_layouts[static_cast<size_t>(layer)].down_offset;
  // tokens_ + before lists the input row of each pair in this group; a row that picked two of the
  // group's experts is gathered twice.
  mmq::gather_q8(q8_x_, rows, tokens_ + before, q8_gathered_, group_rows, E, stream_);
  mmq::MmqProduct gu;
  gu.x = base;
  gu.type = el.gate_up_type;
  gu.rows = 2 * F;
  gu.k = E;
  gu.expert_stride = static_cast<int64_t>(stride_);
  gu.experts = experts;
  gu.y = q8_gathered_;
  gu.bounds = bounds;
  // Gate and up write scratch rows from 0, whatever the group's place in the layer.
  gu.ids_dst = row_ids_;
  gu.columns = group_rows;
  gu.max_columns = most;
  gu.dst = gate_up_;
  gu.dst_stride = 2 * F;
  gu.x_ptrs = gate_up_table;
  mmq::mul_mat_q(mmq_, gu, stream_);
  // SwiGLU over the gate (first F values) and up (next F) halves of each output row.
  if (limit > 0.0f)
    kernels::swiglu_clamped(gate_up_, gate_up_ + F, limit, act_, group_rows, F, 2 * F, stream_);
  else
    kernels::swiglu_scaled(gate_up_, gate_up_ + F, nullptr, nullptr, act_, group_rows, F, 2 * F, stream_);
  mmq::quantize(act_, nullptr, q8_act_, el.down_type, F, F, group_rows, stream_);
  // Bounds, columns, expert count and stride carry over from the first product, so only what
  // differs is set.
  mmq::MmqProduct dn = gu;
  // The down weights sit at a fixed offset inside the same place. A null base stays null, so that
  // pointer mode is not handed a bare offset as an address.
  dn.x = base != nullptr ? static_cast<const uint8_t*>(base) + down_offset : nullptr;
  dn.type = el.down_type;
  dn.rows = E;
  dn.k = F;
  dn.y = q8_act_;
  // Shifts the output to the positions stored in host_pos_: with before = 5 and 3 rows, rows 5, 6
  // and 7 of expert_out_ are written.
  dn.ids_dst = row_ids_ + before;
  dn.dst = expert_out_;
  dn.dst_stride = E;
  dn.x_ptrs = down_table;
  mmq::mul_mat_q(mmq_, dn, stream_);
}

// Sends the first `pairs` row tokens of the position map to the card, marks the tables' upload
// and quantizes the layer's input rows for the gate/up products.
bool PromptMoe::upload_rows(const float* x, int32_t rows, int32_t pairs, int32_t gate_up_type, std::string& error) {
  const int64_t E = model_.pack.geometry.embedding_length;
  if (cudaMemcpyAsync(tokens_, host_tokens_, static_cast<size_t>(pairs) * 4, cudaMemcpyHostToDevice, stream_) !=
      cudaSuccess) {
    cudaGetLastError();
    error = std::string(kPrompt) + "the row tokens' upload failed";
    return false;
  }
  // finish_layer records this event again later. Marking it here already covers host_tokens_ if
  // the layer ends with an error in between.
  if (cuda_fails(cudaEventRecord(tables_done_, stream_), "the tables' mark: ", error)) return false;
  // The rows are quantized once per layer; each group then only gathers from q8_x_.
  mmq::quantize(x, nullptr, q8_x_, gate_up_type, E, E, rows, stream_);
  return true;
}

// Computes one layer's routed experts into out. host_ids must already have arrived, and a row must
// not name an expert twice, since a single expert's rows have to fit buffers sized for the window.
bool PromptMoe::run_layer(int32_t layer, int32_t rows, const float* x, const int32_t* host_ids, const float* weights,
                          float limit, float* out, std::string& error) {
  const GlmGeometry& g = model_.pack.geometry;
  const int32_t U = g.expert_used_count, X = g.expert_count;
  // Reset before any check, so that after a failure too the counters describe this call.
  last_staged = 0;
  last_groups = 0;
  last_staged_event = false;
  if (rows > capacity_ || rows <= 0) {
    error = std::string(kPrompt) + "a chunk wider than its buffers";
    return false;
  }
  // Done before any id is used as an index into counts_. Negative ids pass and are treated as
  // empty pairs.
  for (int32_t p = 0; p < rows * U; ++p)
    if (host_ids[p] >= X) {
      error = std::string(kPrompt) + "the router returned expert " + std::to_string(host_ids[p]);
      return false;
    }
  const GlmExpertLayer el = model_.pack.main_layer(layer);
  if (model_.tier == nullptr || el.blob_bytes == 0 || static_cast<size_t>(layer) >= model_.card_layouts.size()) {
    error = std::string(kPrompt) + "layer " + std::to_string(layer) + " has no routed experts";
    return false;
  }
  core::ExpertTier& tier = *model_.tier;
  // The previous layer's uploads may still be reading host_tokens_ and host_pos_, which are
  // rewritten from here on.
  if (cuda_fails(cudaEventSynchronize(tables_done_), "the tables' uploads: ", error)) return false;
  build_row_map(rows, host_ids);
  // The ring computes every expert on this card, so the peer split below does not apply to it.
  if (ring_ != nullptr) return run_layer_ring(layer, rows, x, weights, limit, out, error);
  // The layer's peer share (two cards in peer mode): the second card's experts go there, and
  // RAM-only experts as far as the tier's split gives them to it; the rest run here.
  prefill::PeerShare* share = const_cast<prefill::PeerShare*>(tier.layer_peer_share(layer));
  if (share != nullptr && share->empty()) share = nullptr;
  std::vector<int32_t> local, peer, candidates;
  int64_t local_rows = 0, peer_rows = 0;
  double local_bytes = 0;
  // Sorts the experts that have rows: those on the second card go to the peer, those only in host
  // memory may go either way, the rest stay here. local_bytes adds up what this card would still
  // have to copy in. Without a share everything is local, and stage_expert fetches it.
  for (int32_t e = 0; e < X; ++e) {
    const int32_t n_e = counts_[static_cast<size_t>(e)];
    if (n_e == 0) continue;
    const core::ExpertPlaces at = tier.locate(layer, e);
    if (share != nullptr && at.peer != nullptr) {
      peer.push_back(e);
      peer_rows += n_e;
    } else if (share != nullptr && at.host != nullptr && at.vram == nullptr) {
      candidates.push_back(e);
    } else {
      local.push_back(e);
      local_rows += n_e;
      if (at.vram == nullptr) local_bytes += static_cast<double>(el.blob_bytes);
    }
  }
  // The peer takes from the front, so it gets the highest ids first. Candidates 2, 5, 9 become 9,
  // 5, 2; with m = 1 the peer takes 9, while 5 and 2 join the local list, which is sorted again.
  std::reverse(candidates.begin(), candidates.end());
  if (!candidates.empty()) {
    std::vector<int64_t> items;
    for (int32_t e : candidates) items.push_back(counts_[static_cast<size_t>(e)]);
    // The clamp keeps the iterator arithmetic below within the list.
    const int m = std::clamp(tier.split_layer(layer, items, local_rows, local_bytes, peer_rows, 0, 0), 0,
                             static_cast<int>(candidates.size()));
    peer.insert(peer.end(), candidates.begin(), candidates.begin() + m);
    local.insert(local.end(), candidates.begin() + m, candidates.end());
    std::sort(local.begin(), local.end());
  }
  // Gives local pairs their output positions in the order in which the groups will run, since each
  // group takes a slice of host_tokens_ by offset. For the ids {3, 1, 1, -1} this gives tokens {0,
  // 1, 0} and positions {2, 0, 1, -1}.
  int32_t j = 0;
  for (int32_t e : local)
    for (int32_t i = offsets_[static_cast<size_t>(e)]; i < offsets_[static_cast<size_t>(e) + 1]; ++i) {
      const int32_t p = row_map_[static_cast<size_t>(i)];
      host_tokens_[j] = p / U;
      host_pos_[p] = j++;
    }
  // Peer rows take the positions right after the local ones.
  int32_t next = j;
  // Comes before the local launches so that the second card can work alongside them; finish_layer
  // collects its results.
  if (!start_peer(share, layer, rows, x, peer, next, limit, error)) return false;
  if (j > 0 && !upload_rows(x, rows, j, el.gate_up_type, error)) return false;
  const bool pointers = pointer_mode(layer);
  const int64_t down_offset = model_.card_layouts[static_cast<size_t>(layer)].down_offset;
  int32_t before = 0;
  // Packs neighbouring experts greedily, up to eight and up to capacity_ rows. With room for 100
  // rows and counts 60, 30, 20, the first group takes 90 rows and the second 20. The first member
  // is taken unchecked, as one expert has at most one pair per row.
  for (size_t first = 0; first < local.size();) {
    size_t end = first + 1;
    int32_t group_rows = counts_[static_cast<size_t>(local[first])];
    int32_t most = group_rows;
    while (end < local.size() && end - first < static_cast<size_t>(kGroupExperts) &&
           group_rows + counts_[static_cast<size_t>(local[end])] <= capacity_) {
      group_rows += counts_[static_cast<size_t>(local[end])];
      most = std::max(most, counts_[static_cast<size_t>(local[end])]);
      ++end;
    }
    // Taking the sets in turn lets the host fill one while launches still read the others.
    StagingSet& s = sets_[set_counter_++ % 3];
    // Holds the host until the last launch that used this set has finished; its pinned tables and
    // staging places are about to be overwritten.
    if (cuda_fails(cudaEventSynchronize(s.free), "a staging set's wait: ", error)) return false;
    int32_t q = 0;
    for (size_t k = first; k < end; ++k) {
      const int32_t e = local[k];
      const int32_t at = static_cast<int32_t>(k - first);
      void* vram = tier.locate(layer, e).vram;
      // An expert already on this card is read where it lies, without a copy.
      if (pointers && vram != nullptr) {
        s.host_gate_up[at] = vram;
        s.host_down[at] = static_cast<const uint8_t*>(vram) + down_offset;
        continue;
      }
      // Padded types read every expert at its place; pointer mode only the copied ones.
      uint8_t* place = s.staging + static_cast<uint64_t>(pointers ? q : at) * stride_;
      if (!stage_expert(layer, e, place, error)) return false;
      // Counts copies only. In pointer mode it also packs the copied experts into the first
      // places, leaving no gaps for those read in place.
      ++q;
      if (pointers) {
        s.host_gate_up[at] = place;
        s.host_down[at] = place + down_offset;
      }
    }
    const int32_t experts = static_cast<int32_t>(end - first);
    // One mark covers all of the group's copies. With no copies both the mark and the wait on it
    // are left out.
    if (q > 0) {
      if (cuda_fails(cudaEventRecord(s.staged, staging_stream_), "the staged mark: ", error)) return false;
      last_staged += q;
      last_staged_event = true;
    }
    // Prefix sums that tell the product which columns belong to which expert: counts 60 and 30
    // give {0, 60, 90}.
    s.host_bounds[0] = 0;
    for (int32_t k = 0; k < experts; ++k)
      s.host_bounds[k + 1] = s.host_bounds[k] + counts_[static_cast<size_t>(local[first + static_cast<size_t>(k)])];
    cudaError_t status =
        cudaMemcpyAsync(s.bounds, s.host_bounds, static_cast<size_t>(experts + 1) * 4, cudaMemcpyHostToDevice, stream_);
    if (pointers && status == cudaSuccess)
      status = cudaMemcpyAsync(s.gate_up_table, s.host_gate_up, static_cast<size_t>(experts) * 8,
                               cudaMemcpyHostToDevice, stream_);
    if (pointers && status == cudaSuccess)
      status = cudaMemcpyAsync(s.down_table, s.host_down, static_cast<size_t>(experts) * 8, cudaMemcpyHostToDevice,
                               stream_);
    // Only the card waits for the copies here; the host moves on to prepare the next group.
    if (q > 0 && status == cudaSuccess) status = cudaStreamWaitEvent(stream_, s.staged, 0);
    if (cuda_fails(status, "a launch's tables: ", error)) return false;
    run_group(layer, rows, pointers ? nullptr : s.staging, pointers ? s.gate_up_table : nullptr,
              pointers ? s.down_table : nullptr, s.bounds, experts, before, group_rows, most, limit);
    // Recorded after the group's last kernel, so it covers the table uploads, the staged weights
    // and the launch together.
    if (cuda_fails(cudaEventRecord(s.free, stream_), "a staging set's mark: ", error)) return false;
    ++last_groups;
    before += group_rows;
    first = end;
  }
  // The share is passed on only if start_peer gave it work, so finish is not called for a run that
  // was not started.
  return finish_layer(rows, weights, out, peer.empty() ? nullptr : share, error);
}

// Experts may lie at scattered addresses only if neither type needs row padding. Otherwise they
// are laid out at consecutive strided places, with the zeroed pad behind the last.
bool PromptMoe::pointer_mode(int32_t layer) const {
  const GlmExpertLayer el = model_.pack.main_layer(layer);
  const GlmGeometry& g = model_.pack.geometry;
  return mmq::row_pad_bytes(el.gate_up_type, g.embedding_length) == 0 &&
         mmq::row_pad_bytes(el.down_type, g.expert_ff) == 0;
}

// Passing -1 finds the first MoE layer. The search ends before the drafter block, and -1 means
// that none is left.
int32_t PromptMoe::next_moe_layer(int32_t layer) const {
  const int32_t main = model_.pack.geometry.main_layers();
  for (int32_t l = layer + 1; l < main; ++l)
    if (model_.pack.main_layer(l).blob_bytes > 0) return l;
  return -1;
}

uint64_t PromptMoe::ring_bytes() const {
  // Every expert of a layer takes a place: the second card's experts are copied over too, since
  // this card computes them all.
  const uint64_t X = static_cast<uint64_t>(std::max(model_.pack.geometry.expert_count, 0));
  // Two halves of one place per expert and a single pad at the end: 4 experts, a stride of 1024
  // and a pad of 64 give 8256 bytes.
  return pad_ + 2 * X * stride_;
}

// The ring is optional: failure gives false without a text and leaves ring_ null, so run_layer
// keeps using the staging sets. Calling it with the ring open changes nothing.
bool PromptMoe::open_ring() {
  if (ring_ != nullptr) return true;
  if (!opened_ || stride_ == 0) return false;
  const int32_t X = model_.pack.geometry.expert_count;
  const uint64_t bytes = ring_bytes();
  if (cudaMalloc(reinterpret_cast<void**>(&ring_), bytes) != cudaSuccess) {
    cudaGetLastError();
    ring_ = nullptr;
    return false;
  }
  // Undoes the sum in ring_bytes: (8256 - 64) / 2 / 1024 is 4 places per half.
  places_ = static_cast<int32_t>(((bytes - pad_) / 2) / stride_);
  bool ok = cudaMemset(ring_ + (bytes - pad_), 0, pad_) == cudaSuccess;
  // Each group writes its members plus a leading zero. At worst every expert is its own group and
  // takes two four-byte entries, hence 8 bytes per expert.
  const size_t bounds = static_cast<size_t>(X) * 8 + 8, table = static_cast<size_t>(X) * 8;
  for (int h = 0; h < 2 && ok; ++h) {
    ok = cudaMalloc(reinterpret_cast<void**>(&ring_bounds_[h]), bounds) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&ring_host_bounds_[h]), bounds, cudaHostAllocDefault) == cudaSuccess &&
         cudaMalloc(reinterpret_cast<void**>(&ring_gate_up_[h]), table) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&ring_host_gate_up_[h]), table, cudaHostAllocDefault) == cudaSuccess &&
         cudaMalloc(reinterpret_cast<void**>(&ring_down_[h]), table) == cudaSuccess &&
         cudaHostAlloc(reinterpret_cast<void**>(&ring_host_down_[h]), table, cudaHostAllocDefault) == cudaSuccess &&
         cudaEventCreateWithFlags(&ready_[h], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&used_[h], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventRecord(used_[h], stream_) == cudaSuccess;
    place_map_[h].assign(static_cast<size_t>(X), -1);
    pointers_[h].assign(static_cast<size_t>(X), nullptr);
  }
  if (!ok) {
    cudaGetLastError();
    release_ring();
    return false;
  }
  // -1 means that the half holds no layer, which forces a fill on first use.
  half_layers_[0] = half_layers_[1] = -1;
  fresh_[0] = fresh_[1] = false;
  return true;
}

// Also cleans up a ring that was only partly opened. Both streams are drained first, since one
// writes the ring and the other reads it.
void PromptMoe::release_ring() {
  bool any = ring_ != nullptr;
  for (int h = 0; h < 2; ++h) any = any || ring_bounds_[h] != nullptr || ready_[h] != nullptr || used_[h] != nullptr;
  if (!any) return;
  if (staging_stream_ != nullptr) core::window_sync::host_sync(staging_stream_);
  if (stream_ != nullptr) core::window_sync::host_sync(stream_);
  free_device(ring_);
  places_ = 0;
  for (int h = 0; h < 2; ++h) {
    free_device(ring_bounds_[h]);
    free_host(ring_host_bounds_[h]);
    free_device(ring_gate_up_[h]);
    free_host(ring_host_gate_up_[h]);
    free_device(ring_down_[h]);
    free_host(ring_host_down_[h]);
    destroy(ready_[h]);
    destroy(used_[h]);
    half_layers_[h] = -1;
    fresh_[h] = false;
  }
}

// Forgets what both halves hold, so addresses taken from the tier in one window are not carried
// into the next, and starts copying the first MoE layer before it is reached.
void PromptMoe::start_window(int32_t rows) {
  (void)rows;
  if (ring_ == nullptr) return;
  half_layers_[0] = half_layers_[1] = -1;
  fresh_[0] = fresh_[1] = false;
  const int32_t first = next_moe_layer(-1);
  if (first >= 0) fill_ring_half(first);
}

// The layer's parity picks the half, so neighbouring layers alternate and one can be copied in
// while the other is computed.
void PromptMoe::fill_ring_half(int32_t layer) {
  const int h = layer & 1;
  const int32_t X = model_.pack.geometry.expert_count;
  const bool pointers = pointer_mode(layer);
  core::ExpertTier& tier = *model_.tier;
  // Cleared so that an expert this fill does not reach stays null, which run_layer_ring detects.
  std::fill(place_map_[h].begin(), place_map_[h].end(), -1);
  std::fill(pointers_[h].begin(), pointers_[h].end(), nullptr);
  uint8_t* base = ring_ + static_cast<uint64_t>(h) * static_cast<uint64_t>(places_) * stride_;
  int32_t j = 0;
  bool waited = false;
  for (int32_t e = 0; e < X; ++e) {
    if (pointers) {
      if (void* vram = tier.locate(layer, e).vram; vram != nullptr) {
        pointers_[h][static_cast<size_t>(e)] = vram;
        continue;
      }
    }
    // Goes on instead of stopping, because a later expert may already be on this card and need no
    // place.
    if (j >= places_) continue;
    // Queued once, and only if something is copied. The staging stream waits, not the host.
    if (!waited) {
      // The half's last readers must be done before it is overwritten.
      if (cudaStreamWaitEvent(staging_stream_, used_[h], 0) != cudaSuccess) {
        cudaGetLastError();
        break;
      }
      waited = true;
    }
    uint8_t* place = base + static_cast<uint64_t>(j) * stride_;
    std::string dropped;
    // A failed copy ends the fill and its text is dropped. The layer fails later only if an expert
    // without an address turns out to have rows.
    if (!stage_expert(layer, e, place, dropped)) break;
    place_map_[h][static_cast<size_t>(e)] = j;
    pointers_[h][static_cast<size_t>(e)] = place;
    ++j;
  }
  // Tells run_layer_ring whether there are copies to wait for; a half made only of experts read in
  // place has none.
  fresh_[h] = j > 0;
  if (fresh_[h] && cudaEventRecord(ready_[h], staging_stream_) != cudaSuccess) cudaGetLastError();
  // A fill ahead for the next layer happens inside the current layer's run, so its copies are
  // counted there.
  last_staged += j;
  half_layers_[h] = layer;
}

// The ring counterpart of run_layer's staging path: all groups are planned first, their tables go
// up in one upload each, and then the launches follow. It expects build_row_map to have run.
bool PromptMoe::run_layer_ring(int32_t layer, int32_t rows, const float* x, const float* weights, float limit,
                               float* out, std::string& error) {
  constexpr int32_t kRingGroup = 16;
  const GlmGeometry& g = model_.pack.geometry;
  const int32_t U = g.expert_used_count, X = g.expert_count;
  const GlmExpertLayer el = model_.pack.main_layer(layer);
  const int h = layer & 1;
  const bool pointers = pointer_mode(layer);
  // Normally start_window or the preceding MoE layer has already filled this half; otherwise it is
  // filled now.
  if (half_layers_[h] != layer) fill_ring_half(layer);
  const std::vector<const void*>& where = pointers_[h];
  // Positions in increasing expert id (with padded types the place order too).
  int32_t most_places = 0, j = 0;
  std::vector<int32_t> list;
  for (int32_t e = 0; e < X; ++e) {
    const size_t u = static_cast<size_t>(e);
    if (where[u] != nullptr && place_map_[h][u] >= 0) most_places = std::max(most_places, place_map_[h][u] + 1);
    if (counts_[u] == 0) continue;
    // Reached when the fill ended early or ran out of places. Only experts that have rows matter
    // here.
    if (where[u] == nullptr) {
      error = std::string(kPrompt) + "expert " + std::to_string(e) + " of layer " + std::to_string(layer) +
              " is in no ring place";
      return false;
    }
    for (int32_t i = offsets_[u]; i < offsets_[u + 1]; ++i) {
      const int32_t p = row_map_[static_cast<size_t>(i)];
      host_tokens_[j] = p / U;
      host_pos_[p] = j++;
    }
    if (pointers) list.push_back(e);
  }
  if (j > 0 && !upload_rows(x, rows, j, el.gate_up_type, error)) return false;
  // The half's pinned tables are rewritten below, and uploads from its last use may still be
  // reading them.
  if (cuda_fails(cudaEventSynchronize(used_[h]), "the ring half's wait: ", error)) return false;
  // The groups: {first bound entry, first table entry, members, rows before, rows, most, first place}.
  struct Group {
    int32_t bound = 0, table = 0, members = 0, before = 0, rows = 0, most = 0, place = 0;
  };
  std::vector<Group> groups;
  const int64_t down_offset = model_.card_layouts[static_cast<size_t>(layer)].down_offset;
  int32_t* hb = ring_host_bounds_[h];
  int32_t bound_at = 0, table_at = 0, before = 0;
  // Members: experts (pointer mode) or places (padded types), each with its rows.
  std::vector<std::pair<int32_t, int32_t>> members;  // (expert or -1, rows)
  if (pointers) {
    for (int32_t e : list) members.emplace_back(e, counts_[static_cast<size_t>(e)]);
  } else {
    // Padded types are addressed by place, so an expert without rows stays in as a member with no
    // columns. Places with counts 5, 0 and 3 get bounds {0, 5, 5, 8}. Place order is expert order,
    // so the members match the token order above.
    members.assign(static_cast<size_t>(most_places), {-1, 0});
    for (int32_t e = 0; e < X; ++e) {
      const int32_t q = place_map_[h][static_cast<size_t>(e)];
      if (q >= 0 && q < most_places) members[static_cast<size_t>(q)] = {e, counts_[static_cast<size_t>(e)]};
    }
  }
  for (size_t first = 0; first < members.size();) {
    size_t end = first + 1;
    int32_t group_rows = members[first].second, most = members[first].second;
    while (end < members.size() && end - first < static_cast<size_t>(kRingGroup) &&
           group_rows + members[end].second <= capacity_) {
      group_rows += members[end].second;
      most = std::max(most, members[end].second);
      ++end;
    }
    Group grp;
    grp.bound = bound_at;
    grp.table = table_at;
    grp.members = static_cast<int32_t>(end - first);
    grp.before = before;
    grp.rows = group_rows;
    grp.most = most;
    grp.place = static_cast<int32_t>(first);
    // Each group's bounds start again from 0 within one shared array. Groups with counts {60, 30}
    // and {20} are stored as {0, 60, 90, 0, 20}, the second starting at entry 3.
    hb[bound_at] = 0;
    for (size_t k = first; k < end; ++k) {
      hb[bound_at + 1 + static_cast<int32_t>(k - first)] = hb[bound_at + static_cast<int32_t>(k - first)] + members[k].second;
      if (pointers) {
        const void* w = where[static_cast<size_t>(members[k].first)];
        ring_host_gate_up_[h][table_at] = w;
        ring_host_down_[h][table_at] = static_cast<const uint8_t*>(w) + down_offset;
        ++table_at;
      }
    }
    bound_at += grp.members + 1;
    before += group_rows;
    // A group made only of experts without rows is not launched, though its bounds entries remain
    // in the array.
    if (group_rows > 0) groups.push_back(grp);
    first = end;
  }
  cudaError_t status = cudaSuccess;
  if (bound_at > 0)
    status = cudaMemcpyAsync(ring_bounds_[h], hb, static_cast<size_t>(bound_at) * 4, cudaMemcpyHostToDevice, stream_);
  if (pointers && table_at > 0 && status == cudaSuccess)
    status = cudaMemcpyAsync(ring_gate_up_[h], ring_host_gate_up_[h], static_cast<size_t>(table_at) * 8,
                             cudaMemcpyHostToDevice, stream_);
  if (pointers && table_at > 0 && status == cudaSuccess)
    status = cudaMemcpyAsync(ring_down_[h], ring_host_down_[h], static_cast<size_t>(table_at) * 8,
                             cudaMemcpyHostToDevice, stream_);
  // Makes the kernels wait for the fill's copies, while the host continues.
  if (fresh_[h] && status == cudaSuccess) status = cudaStreamWaitEvent(stream_, ready_[h], 0);
  if (cuda_fails(status, "the ring's tables: ", error)) return false;
  const uint8_t* half = ring_ + static_cast<uint64_t>(h) * static_cast<uint64_t>(places_) * stride_;
  for (const Group& grp : groups) {
    run_group(layer, rows, pointers ? nullptr : half + static_cast<uint64_t>(grp.place) * stride_,
              pointers ? ring_gate_up_[h] + grp.table : nullptr, pointers ? ring_down_[h] + grp.table : nullptr,
              ring_bounds_[h] + grp.bound, grp.members, grp.before, grp.rows, grp.most, limit);
    ++last_groups;
  }
  // Must come before the fill below: the next MoE layer may share this half's parity, as layers 3
  // and 5 do, and its copies then have to wait for this mark.
  if (cuda_fails(cudaEventRecord(used_[h], stream_), "the ring half's mark: ", error)) return false;
  const int32_t next = next_moe_layer(layer);
  if (next >= 0 && half_layers_[next & 1] != next) fill_ring_half(next);
  return finish_layer(rows, weights, out, nullptr, error);
}

// Assigns the peer's pairs the positions from next onward and starts their computation on the
// second card. Returns true at once if the peer has no experts.
bool PromptMoe::start_peer(prefill::PeerShare* share, int32_t layer, int32_t rows, const float* x,
                           const std::vector<int32_t>& peer, int32_t& next, float limit, std::string& error) {
  if (peer.empty() || share == nullptr) return true;
  const GlmGeometry& g = model_.pack.geometry;
  const int32_t U = g.expert_used_count;
  const int64_t E = g.embedding_length, F = g.expert_ff;
  const GlmExpertLayer el = model_.pack.main_layer(layer);
  core::ExpertTier& tier = *model_.tier;
  const int32_t first = next;
  // Each expert entry points into one of these lists. They are kept in a member, so they outlive
  // this call, and the outer vector gets its final size before any pointer is taken.
  peer_tokens_.resize(peer.size());
  std::vector<prefill::PeerShare::Expert> experts(peer.size());
  for (size_t k = 0; k < peer.size(); ++k) {
    const int32_t e = peer[k];
    std::vector<int32_t>& list = peer_tokens_[k];
    list.clear();
    for (int32_t i = offsets_[static_cast<size_t>(e)]; i < offsets_[static_cast<size_t>(e) + 1]; ++i) {
      const int32_t p = row_map_[static_cast<size_t>(i)];
      list.push_back(p / U);
      host_pos_[p] = next++;
    }
    const core::ExpertPlaces at = tier.locate(layer, e);
    // Experts the split moved over have no copy on the second card, so their host copy is named
    // and on_device tells the share which kind it is.
    experts[k].blob = static_cast<const uint8_t*>(at.peer != nullptr ? at.peer : at.host);
    experts[k].on_device = at.peer != nullptr;
    experts[k].rows = list.data();
    experts[k].count = static_cast<int32_t>(list.size());
  }
  prefill::PeerShare::Layer pl;
  pl.gate_type = el.gate_up_type;
  pl.down_type = el.down_type;
  pl.up_type = -1;
  pl.gate_bytes = 0;
  pl.copy_bytes = el.blob_bytes;
  pl.blob_stride = stride_;
  pl.pair_bytes = stride_;
  pl.down_bytes = stride_;
  pl.down_offset = static_cast<uint64_t>(model_.card_layouts[static_cast<size_t>(layer)].down_offset);
  // F and limit are captured by value, so the callback does not depend on this call's frame. Gate
  // is the first F values of each row and up the next F.
  pl.swiglu = [F, limit](const float* in, float* out, const prefill::PeerShare::Launch& launch, void* stream) {
    const auto st = static_cast<cudaStream_t>(stream);
    if (limit > 0.0f)
      kernels::swiglu_clamped(in, in + F, limit, out, launch.row_count, F, 2 * F, st);
    else
      kernels::swiglu_scaled(in, in + F, nullptr, nullptr, out, launch.row_count, F, 2 * F, st);
  };
  // Peer output starts right behind the local rows: with 3 local pairs it begins at row 3 of
  // expert_out_.
  return share->run(pl, x, rows, experts, expert_out_ + static_cast<int64_t>(first) * E, stream_, error);
}

// The last step of both paths. The peer's results have to be in expert_out_ before the sum over it
// is queued.
bool PromptMoe::finish_layer(int32_t rows, const float* weights, float* out, prefill::PeerShare* peer,
                             std::string& error) {
  if (peer != nullptr && !peer->finish(stream_, error)) return false;
  const GlmGeometry& g = model_.pack.geometry;
  const int32_t U = g.expert_used_count;
  const int32_t E = static_cast<int32_t>(g.embedding_length);
  // Uploaded only now, when local and peer pairs all have their positions; it covers every pair,
  // including those left at -1.
  if (cudaMemcpyAsync(pos_map_, host_pos_, static_cast<size_t>(rows) * U * 4, cudaMemcpyHostToDevice, stream_) !=
      cudaSuccess) {
    cudaGetLastError();
    error = std::string(kPrompt) + "the row map's upload failed";
    return false;
  }
  // Recorded after the last table upload, so the wait at the start of the next run_layer covers
  // host_pos_ as well.
  if (cuda_fails(cudaEventRecord(tables_done_, stream_), "the tables' mark: ", error)) return false;
  launch_weighted_sum_map(expert_out_, pos_map_, weights, rows, U, E, out, stream_);
  // The launches report no status here, so the stored CUDA error is what reveals a failed one.
  return !cuda_fails(cudaGetLastError(), "", error);
}

}  // namespace trevik::models::glm5next
