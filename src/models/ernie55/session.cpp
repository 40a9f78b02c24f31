/*
 * Sets up, resizes, saves and tears down the state of an ernie55 session on one or two cards. The
 * state of the card in use lives in live_ and the other card's in parked_; select_card swaps them,
 * so code that reads live_ depends on which card was selected last. init builds the streams,
 * caches and buffers, and settle then opens the expert tiers, which belong to the model and are
 * shared by its sessions. KV rows and expert slots compete for the same VRAM: grow_kv borrows from
 * the tier, elastic_trim gives memory back. checkpoint hands out the running state, while
 * read_cells and write_cells move the position-indexed caches.
 */
#include "models/ernie55/session.h"
#include "models/ernie55/session_impl.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstring>
#include <utility>

#include "core/checkpoint_transfer.h"
#include "kernels/experts/native_expert_layout.h"
#include "model/session_args.h"
#include "models/ernie55/kernels/rope.h"
#include "models/ernie55/model.h"
#include "platform/gpu/device_array.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
constexpr uint64_t kMiB = 1048576ull;
// Elastic KV is backed in steps of this many positions; grow_target and elastic_trim both round up
// to it.
constexpr int64_t kStep = 4096;


}  // namespace

// The position count that the tightest card allows: base plus the positions its room can pay for,
// at most cap. Negative room counts as zero, and a card with no bytes per position sets no limit.
// With base 8192, cap 65536, 1000 bytes per position and rooms of 5000000 and -7 bytes, the cards
// allow 13192 and 8192, so the result is 8192.
int64_t kv_fit(int64_t base, int64_t cap, int cards, const double* room, const int64_t* per_position) {
  int64_t best = cap;
  for (int c = 0; c < cards; ++c) {
    if (per_position[c] <= 0) continue;
    const double r = room[c] < 0 ? 0.0 : room[c];
    best = std::min(best, base + static_cast<int64_t>(r / static_cast<double>(per_position[c])));
  }
  return std::min(best, cap);
}

// Rounds up to a whole step between the floor and the context limit. With a floor of 4096 and a
// limit of 20000, 5000 becomes 8192, while 19000 would round to 20480 and is cut to 20000. A limit
// at or below the floor is backed whole at once, so such a session has no elastic part.
int64_t grow_target(int64_t needed, int64_t max_context, int64_t floor) {
  if (max_context <= floor) return max_context;
  if (needed <= floor) return floor;
  return std::min((needed + kStep - 1) / kStep * kStep, max_context);
}



// Makes card c the live one. References into live_ taken before the call show the other card's
// state afterwards, so take them again. A single-card session returns at once without touching the
// current device.
void ErnieSession::select_card(int c) {
  if (!two_cards_) return;
  if (c == live_card_) {
    cudaSetDevice(live_.device);
    return;
  }
  // Fill threads are joined before the states move, so none is still running while live_ and
  // parked_ change places.
  join_ring_fills();
  // The first swap puts the live state back in its own parked slot, the second takes out card c's.
  // The slot of the live card therefore holds a placeholder, and its real state is found in live_
  // alone.
  std::swap(live_, parked_[live_card_]);
  std::swap(live_, parked_[c]);
  live_card_ = c;
  cudaSetDevice(live_.device);
}

// The order matters: the card count and devices come first because select_card and layer_card
// depend on them, the per-layer cache lists must be sized before init_card fills them, and grow_kv
// needs the DSA arrays that init_card opens.
bool ErnieSession::init(std::string& error) {
  card_count_ = model_.split_cut >= 1 ? 2 : 1;
  two_cards_ = card_count_ == 2;
  cut_layer_ = two_cards_ ? model_.split_cut : 0;
  live_.device = model_.main_device;
  cudaSetDevice(live_.device);
  if (two_cards_) {
    // Without a second device of its own, the second half of the split runs on the main device:
    // still two card states with their own streams and buffers, but no peer access is asked for.
    parked_[1].device = model_.second_device >= 0 ? model_.second_device : model_.main_device;
    const int a = live_.device, b = parked_[1].device;
    same_device_ = a == b;
    int can = 0;
    if (!same_device_ && cudaDeviceCanAccessPeer(&can, a, b) == cudaSuccess && can) {
      peer_access_ = true;
      // Peer access is granted one way at a time, so it is enabled from both ends, and a failure
      // in either direction turns it off for the session. Access that is already enabled counts as
      // success.
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        core::DeviceScope scope(from);
        const cudaError_t e = cudaDeviceEnablePeerAccess(to, 0);
        if (e != cudaSuccess && e != cudaErrorPeerAccessAlreadyEnabled) peer_access_ = false;
        // Clears the error CUDA remembers, so that a refusal tolerated here does not surface at a
        // later, unrelated check.
        cudaGetLastError();
      }
    }
    cudaGetLastError();
  }
  slot_bytes_ = static_cast<int64_t>(model_.expert_blob_stride());
  const int32_t W = cfg_.n_head / std::max(cfg_.output_group_count, 1) * cfg_.key_length;
  if (!q8_1_columns_repeat(W)) {
    error = "ernie55: the q8_1 layout of several columns is not the single-column one repeated";
    return false;
  }
  kernels::native_expert_layout(routed_layout_, 39, 39, cfg_.expert_latent_length, cfg_.expert_ff_length, 0.0f, -1);
  routed_layout_.gate_softcap = cfg_.expert_gate_softcap;
  routed_layout_.up_softcap = cfg_.expert_up_softcap;
  hca_.assign(static_cast<size_t>(cfg_.block_count), HcaCache{});
  dsa_.clear();
  dsa_.resize(static_cast<size_t>(cfg_.block_count));
  fixed_kv_bytes_ = 0;
  hca_window_ = std::max(cfg_.sliding_window, 256);
  host_embd_.assign(static_cast<size_t>(cfg_.n_embd) * 128, 0.0f);
  host_pos_.assign(128, 0);
  // Room for the expert ids of 32768 rows, the most that prompt_chunk_rows gives a chunk.
  host_ids_.assign(static_cast<size_t>(cfg_.n_expert_used) * 32768, 0);
  picks_host_.assign(8, 0);
  if (two_cards_ &&
      !cuda_ok(cudaHostAlloc(&cut_staging_, static_cast<uint64_t>(cfg_.n_embd) * 2048, cudaHostAllocDefault),
               "cut staging", error))
    return false;
  for (int c = 0; c < card_count_; ++c) {
    select_card(c);
    if (!init_card(c, error)) {
      select_card(0);
      return false;
    }
  }
  select_card(0);
  // Backs the first positions, up to the floor or the whole context when that is shorter. Later
  // growth goes through grow_kv again.
  if (!grow_kv(std::min(elastic_floor(), model_.context_limit), error)) return false;
  if (two_cards_ && !cuda_ok(cudaEventCreateWithFlags(&cut_event_, cudaEventDisableTiming), "cut event", error))
    return false;
  return true;
}

// Builds the state of one card in live_, so the caller has to select that card first. An error
// returns midway with what was built so far still in place; free_forward tests handles against
// null and can clear up such a partial state.
bool ErnieSession::init_card(int card, std::string& error) {
  CardState& s = live_;
  if (!cuda_ok(cudaStreamCreate(&s.stream), "stream", error) ||
      !cuda_ok(cudaStreamCreateWithFlags(&s.copy_stream, cudaStreamNonBlocking), "copy_stream", error) ||
      !cuda_ok(cudaStreamCreateWithFlags(&s.read_ahead_stream, cudaStreamNonBlocking), "read-ahead stream", error) ||
      !cuda_ok(cudaStreamCreateWithFlags(&s.ring_stream, cudaStreamNonBlocking), "ring stream", error) ||
      !cuda_ok(cudaEventCreateWithFlags(&s.read_ahead_event, cudaEventDisableTiming), "read-ahead event", error))
    return false;
  if (cublasCreate(&s.cublas) != CUBLAS_STATUS_SUCCESS) {
    // Kept null after a failure so that free_forward does not destroy a handle that was never
    // made.
    s.cublas = nullptr;
    error = "ernie55: cublasCreate failed";
    return false;
  }
  constexpr uint64_t kCublasWorkspace = 4194304;
  if (!cuda_ok(cudaMalloc(&s.cublas_workspace, kCublasWorkspace), "cublas workspace", error)) return false;
  // The stream is set before the workspace because cublasSetStream puts the handle back on its
  // default workspace; in the other order the 4 MiB buffer would be dropped.
  if (cublasSetStream(s.cublas, s.stream) != CUBLAS_STATUS_SUCCESS ||
      cublasSetWorkspace(s.cublas, s.cublas_workspace, kCublasWorkspace) != CUBLAS_STATUS_SUCCESS) {
    error = "ernie55: cublas workspace: the handle refused it";
    return false;
  }
  s.mmq = prefill::mmq::make_context();
  s.rope_compressed = rope_table_yarn(cfg_.compress_rope_freq_base, cfg_.rope_scaling_factor, cfg_.rope_beta_fast,
                                      cfg_.rope_beta_slow, cfg_.rope_orig_ctx);
  s.rope_plain = rope_table_plain(cfg_.rope_freq_base);
  const int64_t P = model_.context_limit;
  const uint64_t row = compressed_row_bytes();
  for (int l = 0; l < cfg_.block_count; ++l) {
    if (layer_card(l) != card) continue;
    const int32_t ratio = cfg_.compress_ratios[static_cast<size_t>(l)];
    // The compression ratio picks the layer's cache. A ratio of 1 or more gets fixed HCA buffers
    // sized for the full context now; a ratio below 1 gets elastic DSA arrays whose rows are
    // backed later by grow_kv.
    if (ratio >= 1) {
      HcaCache& h = hca_[static_cast<size_t>(l)];
      h.window_bytes = row * static_cast<uint64_t>(hca_window_);
      // Two rows beyond P / ratio. With P = 1000 and a ratio of 4 that is 252 rows, while
      // read_cells and write_cells move at most 1000 / 4 + 1 = 251, so a full context stays inside
      // the buffer.
      h.comp_bytes = row * static_cast<uint64_t>(P / ratio + 2);
      h.state_bytes = static_cast<uint64_t>(ratio) * static_cast<uint64_t>(cfg_.key_length) * 4;
      const std::pair<void**, std::pair<uint64_t, const char*>> parts[] = {
          {&h.win_cache, {h.window_bytes, "hca win_cache"}},
          {&h.comp_cache, {h.comp_bytes, "hca comp_cache"}},
          {&h.state_kv, {h.state_bytes, "hca state_kv"}},
          {&h.state_score, {h.state_bytes, "hca state_score"}}};
      for (const auto& [ptr, what] : parts) {
        // The clears are only queued here; the synchronize at the end of init_card waits for them.
        if (!cuda_ok(cudaMalloc(ptr, what.first), what.second, error) ||
            !cuda_ok(cudaMemsetAsync(*ptr, 0, what.first, s.stream), what.second, error))
          return false;
        fixed_kv_bytes_ += static_cast<int64_t>(what.first);
      }
    } else {
      DsaCache& d = dsa_[static_cast<size_t>(l)];
      d.kv_array = std::make_unique<core::DeviceArray>();
      d.index_array = std::make_unique<core::DeviceArray>();
      std::string why;
      if (!core::DeviceArray::init(*d.kv_array, static_cast<uint64_t>(P) * dsa_kv_row_bytes(), why) ||
          !core::DeviceArray::init(*d.index_array, static_cast<uint64_t>(P) * dsa_index_row_bytes(), why)) {
        error = "ernie55: elastic dsa cache open failed: " + why;
        return false;
      }
      // Base pointers are taken once. grow_kv and elastic_trim do not refresh them, so the arrays
      // have to keep their base while their backed part changes.
      d.kv = d.kv_array->base;
      d.index = d.index_array->base;
    }
  }
  // The last card carries the head: card 0 in a single-card session, card 1 in a split. Its
  // forward buffers are chosen accordingly, and the drafter's features live there too.
  const bool head = card == card_count_ - 1;
  for (const ForwardBuffer& b : forward_buffers(cfg_, P, head)) {
    void* p = nullptr;
    if (!cuda_ok(cudaMalloc(&p, b.bytes), b.name, error)) return false;
    s.buffers.emplace_back(b.name, p);
  }
  if (!cuda_ok(cudaMemset(s.buffer("d_mhc_cnt"), 0, 32), "d_mhc_cnt", error)) return false;
  // The drafter: one of its session entries and the feature rows of 128 positions on the head card.
  if (head && model_.dspark) {
    drafter_slot_ = model_.dspark->claim_session();
    if (drafter_slot_ < 0) {
      error = "ernie55: more sessions than dspark windows";
      return false;
    }
    void* p = nullptr;
    // 512 bytes per feature are 128 positions of 4 bytes each.
    if (!cuda_ok(cudaMalloc(&p, static_cast<uint64_t>(model_.dspark->feature_width()) * 512), "d_feat", error))
      return false;
    s.buffers.emplace_back("d_feat", p);
  }
  if (!cuda_ok(cudaMalloc(&s.ra_mark, 8), "ra_mark", error) ||
      !cuda_ok(cudaMemset(s.ra_mark, 0, 8), "ra_mark", error))
    return false;
  // The graph form's hand-off plans (the second for bus copies) and the row that picks without
  // an expert read.
  for (auto [name, bytes] : {std::pair<const char*, uint64_t>{"d_ex_plan", 3608}, {"d_ex_plan2", 2584},
                             {"d_zero_row", static_cast<uint64_t>(cfg_.expert_latent_length) * 4}}) {
    void* p = nullptr;
    if (!cuda_ok(cudaMalloc(&p, bytes), name, error)) return false;
    s.buffers.emplace_back(name, p);
    if (!cuda_ok(cudaMemset(p, 0, bytes), name, error)) return false;
  }
  // Mapped memory gives the host and the card the same words without a copy: the host uses
  // bell_words and bell_ids, the card the matching _dev pointers. These aliases need no free of
  // their own.
  const unsigned mapped = cudaHostAllocPortable | cudaHostAllocMapped;
  if (!cuda_ok(cudaHostAlloc(reinterpret_cast<void**>(&s.bell_words), 64, mapped), "the doorbell's words", error) ||
      !cuda_ok(cudaHostGetDevicePointer(&s.bell_words_dev, s.bell_words, 0), "the doorbell's words", error) ||
      !cuda_ok(cudaHostAlloc(reinterpret_cast<void**>(&s.bell_ids), 512, mapped), "the doorbell's ids", error) ||
      !cuda_ok(cudaHostGetDevicePointer(&s.bell_ids_dev, s.bell_ids, 0), "the doorbell's ids", error))
    return false;
  std::memset(s.bell_words, 0, 64);
  // Graph slots start out null, and free_forward skips those still null, so graphs can be missing
  // in any combination.
  s.layer_graphs.assign(16 * static_cast<size_t>(cfg_.block_count), {nullptr, nullptr});
  s.prefix_graphs.assign(8, nullptr);
  s.head_graphs.assign(9, nullptr);
  prefill::mmq::iota(static_cast<int32_t*>(s.buffer("d_mmq_iota")), 256, s.stream);
  // prod borrows its handles and buffers from this card state and owns none of them. A buffer that
  // is replaced has to be set here again.
  s.prod.stream = s.stream;
  s.prod.cublas = s.cublas;
  // s is live_, so this is the address of live_.mmq. It leads to this card's context only while
  // the card is live, which is one more reason to select a card before running products on it.
  s.prod.mmq = &s.mmq;
  s.prod.d_xq = s.buffer("d_xq");
  s.prod.d_bf16_x = static_cast<uint16_t*>(s.buffer("d_bf16_x"));
  s.prod.d_mmq_bounds = static_cast<int32_t*>(s.buffer("d_mmq_bounds"));
  s.prod.d_mmq_iota = static_cast<const int32_t*>(s.buffer("d_mmq_iota"));
  s.prod.bf16_width = cfg_.n_embd;
  s.prod.workspace_width = std::max(cfg_.n_embd, cfg_.expert_latent_length);
  // Waits for the queued clears and the iota fill, so the card is ready when init_card returns
  // true.
  return cuda_ok(cudaStreamSynchronize(s.stream), "init sync", error);
}

// Frees what the session holds on each card, then what it shares between cards. Freed pointers are
// mostly set back to null or their lists cleared, which lets the null tests skip them. The tiers
// in model_.tiers are left alone because other sessions may use them.
void ErnieSession::free_forward() {
  for (int c = 0; c < card_count_; ++c) {
    select_card(c);
    CardState& s = live_;
    // A negative device marks a card state that was never assigned a device, so there is nothing
    // to free.
    if (s.device < 0) continue;
    cudaSetDevice(s.device);
    // Queued work may still read the buffers, so the compute and copy streams are drained before
    // anything is freed.
    if (s.stream != nullptr) cudaStreamSynchronize(s.stream);
    if (s.copy_stream != nullptr) cudaStreamSynchronize(s.copy_stream);
    release_prompt_ring();
    s.prompt.release();
    for (auto& [name, p] : s.buffers) cudaFree(p);
    s.buffers.clear();
    for (void* p : {static_cast<void*>(s.bias_dev), static_cast<void*>(s.redraw_bias_dev),
                    static_cast<void*>(s.history_dev)})
      if (p != nullptr) cudaFree(p);
    s.bias_dev = s.redraw_bias_dev = nullptr;
    s.history_dev = nullptr;
    s.history_cap = 0;
    // The pointers in prod are borrowed from the buffers just freed, so they are dropped with
    // them.
    s.prod = Products{};
    if (s.ra_mark != nullptr) cudaFree(s.ra_mark);
    s.ra_mark = nullptr;
    for (auto& [a, b] : s.layer_graphs)
      for (cudaGraphExec_t g : {a, b})
        if (g != nullptr) cudaGraphExecDestroy(g);
    for (cudaGraphExec_t g : s.prefix_graphs)
      if (g != nullptr) cudaGraphExecDestroy(g);
    for (cudaGraphExec_t g : s.head_graphs)
      if (g != nullptr) cudaGraphExecDestroy(g);
    s.layer_graphs.clear();
    s.prefix_graphs.clear();
    s.head_graphs.clear();
    if (s.bell_words != nullptr) cudaFreeHost(s.bell_words);
    if (s.bell_ids != nullptr) cudaFreeHost(s.bell_ids);
    s.bell_words = nullptr;
    s.bell_ids = nullptr;
    s.mmq.reset();
    if (s.cublas != nullptr) cublasDestroy(s.cublas);
    s.cublas = nullptr;
    // The workspace goes after the cuBLAS handle that was told to use it.
    if (s.cublas_workspace != nullptr) cudaFree(s.cublas_workspace);
    s.cublas_workspace = nullptr;
    for (cudaStream_t* st : {&s.copy_stream, &s.read_ahead_stream, &s.ring_stream, &s.stream})
      if (*st != nullptr) {
        cudaStreamDestroy(*st);
        *st = nullptr;
      }
    if (s.read_ahead_event != nullptr) cudaEventDestroy(s.read_ahead_event);
    s.read_ahead_event = nullptr;
  }
  select_card(0);
  for (void** p : {&file_bounce_, &cpu_out_, &cpu_in_})
    if (*p != nullptr) {
      cudaFreeHost(*p);
      *p = nullptr;
    }
  // This buffer is released with std::free and the bounce buffers above with cudaFreeHost; each
  // must match the way it was allocated.
  std::free(conv_rows_);
  conv_rows_ = nullptr;
  free_split_shares();
  if (cut_event_ != nullptr) cudaEventDestroy(cut_event_);
  cut_event_ = nullptr;
  // Caches are freed with their own card's device current. Looping over the list's size rather
  // than block_count keeps this valid when init stopped before the lists were sized.
  for (size_t l = 0; l < hca_.size(); ++l) {
    core::DeviceScope scope(device_of_card(layer_card(static_cast<int>(l))));
    HcaCache& h = hca_[l];
    for (void** p : {&h.win_cache, &h.comp_cache, &h.state_kv, &h.state_score})
      if (*p != nullptr) {
        cudaFree(*p);
        *p = nullptr;
      }
  }
  for (size_t l = 0; l < dsa_.size(); ++l) {
    core::DeviceScope scope(device_of_card(layer_card(static_cast<int>(l))));
    dsa_[l].kv_array.reset();
    dsa_[l].index_array.reset();
  }
  if (cut_staging_ != nullptr) cudaFreeHost(cut_staging_);
  cut_staging_ = nullptr;
  if (stage_positions_ != nullptr) cudaFreeHost(stage_positions_);
  if (stage_embeddings_ != nullptr) cudaFreeHost(stage_embeddings_);
  stage_positions_ = nullptr;
  stage_embeddings_ = nullptr;
}

// ---- the expert tiers and elastic KV ----------------------------------------------

model::Result ErnieSession::settle() {
  // Remembers whether this call opened a tier, so the capacity line is logged by the session that
  // opened one and not by those that find the tiers ready.
  bool made = false;
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    CardTier& entry = model_.tiers[c];
    std::string error;
    // The host buffers belong to the model's card entry, so the first session to arrive allocates
    // them and later ones reuse them.
    if (entry.h_x == nullptr) {
      const uint64_t L = static_cast<uint64_t>(cfg_.expert_latent_length);
      const unsigned flags = cudaHostAllocPortable | cudaHostAllocMapped;
      if (!cuda_ok(cudaHostAlloc(&entry.h_x, 512 * L, flags), "h_x", error)) return {2, error};
      if (!cuda_ok(cudaHostAlloc(&entry.h_rows, 512 * static_cast<uint64_t>(cfg_.n_expert_used) * L, flags), "h_rows",
                   error))
        return {2, error};
    }
    // The device addresses are kept in this session's card state, so they are looked up even when
    // the tier is already open. That is why this comes before the early continue.
    if (!cuda_ok(cudaHostGetDevicePointer(&live_.h_x_dev, entry.h_x, 0), "h_x on the card", error) ||
        !cuda_ok(cudaHostGetDevicePointer(&live_.h_rows_dev, entry.h_rows, 0), "h_rows on the card", error))
      return {2, error};
    if (entry.tier) continue;
    auto tier = std::make_shared<core::ExpertTier>(model_.tier_spec(c));
    auto hooks = std::make_unique<model::TierPeerHooks>(tier);
    core::TierBudgets budgets;
    budgets.cache_floor_bytes = 512 * kMiB;
    // Room for an 8,192-row prompt chunk's workspace beside two layers' worth of expert places.
    // The prompt MMQ workspace joins this figure with the prompt path.
    budgets.home_floor_bytes = 2 * static_cast<uint64_t>(std::min(cfg_.n_expert, 128)) *
                                   static_cast<uint64_t>(slot_bytes_) +
                               prompt_workspace_bytes(cfg_, 8192, static_cast<uint64_t>(slot_bytes_)) + 1056 * kMiB;
    budgets.prompt_bytes = 512 * kMiB;
    budgets.margin_bytes = 896 * kMiB;
    core::LoadPlan empty;
    core::LoadPlan& plan = model_.loading_plan != nullptr ? *model_.loading_plan : empty;
    // The prefix is added only when the message does not already start with it, so it never
    // appears twice.
    if (!hooks->open(budgets, entry.h_rows, plan, error)) return {2, error.rfind("ernie55: ", 0) == 0 ? error : "ernie55: " + error};
    // The entry receives the tier after open has succeeded. A failed open leaves it empty, and
    // another settle tries again.
    entry.tier = std::move(tier);
    entry.hooks = std::move(hooks);
    made = true;
  }
  select_card(0);
  // The slot figure in the message is 1 GiB divided by the slot size, the same 1 GiB that
  // card_room holds back. Slots of 4 MiB give 256.
  if (made && model_.context_limit > elastic_floor()) {
    const int S = std::max(model_.session_count, 1);
    platform::log_info("trevik serve",
                       "elastic KV: about %lld cells fit in the %d session%s (%lld at full context) before the expert "
                       "cache reaches the %lld slots a prompt chunk needs",
                       static_cast<long long>(cells_estimate()), S, S >= 2 ? "s" : "",
                       static_cast<long long>(model_.context_limit * S),
                       static_cast<long long>(slot_bytes_ == 0 ? 0 : 1073741824 / slot_bytes_));
  }
  return {};
}

// Tries up to four times to back every DSA layer to the target, giving up more of the expert tier
// after each failure: first the prompt ring and side slots, then the missing bytes, then all
// slots. Callers keep needed within context_limit, as init and write_cells do, because the target
// stops there.
bool ErnieSession::grow_kv(int64_t needed, std::string& error) {
  // Cleared first so that write_cells cannot report a failure left over from an earlier call.
  grow_failed_ = false;
  if (positions_backed_ >= needed) return true;
  const int64_t target = grow_target(needed, model_.context_limit, elastic_floor());
  bool gave[2] = {false, false};
  bool all_lent = false;
  bool any_tier = false;
  for (int c = 0; c < card_count_; ++c) any_tier = any_tier || tier(c) != nullptr;
  std::string last;
  for (int r = 0; r < 4; ++r) {
    last.clear();
    bool grown = true;
    for (int l = 0; l < cfg_.block_count && grown; ++l) {
      if (!is_mla_layer(cfg_, l)) continue;
      const int c = layer_card(l);
      CardSpan span(*this, c);
      // The reserve passed to the arrays is the tier's own; before a tier is open, as at a first
      // session's init, 256 MiB is used.
      const uint64_t reserve = tier(c) != nullptr ? tier(c)->reserve_bytes : 256 * kMiB;
      DsaCache& d = dsa_[static_cast<size_t>(l)];
      grown = core::DeviceArray::grow(*d.kv_array, static_cast<uint64_t>(target) * dsa_kv_row_bytes(), reserve, last,
                                      live_.stream) &&
              core::DeviceArray::grow(*d.index_array, static_cast<uint64_t>(target) * dsa_index_row_bytes(), reserve,
                                      last, live_.stream);
    }
    if (grown) {
      // Updated only once every layer has reached the target. A failed round can leave some layers
      // larger than others, and positions_backed_ then stays at the count that all of them have.
      positions_backed_ = target;
      reclaim_after_grow(gave);
      return true;
    }
    // Another round makes sense only if something was given up since the last one. With no tier
    // there is nothing to lend, and once all slots are lent one more attempt follows and then the
    // loop ends.
    if (!any_tier || r == 3 || all_lent) break;
    for (int c = 0; c < card_count_; ++c) {
      core::ExpertTier* t = tier(c);
      if (t == nullptr) continue;
      uint64_t missing = 0;
      for (int l = 0; l < cfg_.block_count; ++l) {
        if (!is_mla_layer(cfg_, l) || layer_card(l) != c) continue;
        const DsaCache& d = dsa_[static_cast<size_t>(l)];
        // Counts what the layers of this card still lack, so layers grown in an earlier round add
        // nothing, and a card that has reached the target keeps its slots.
        missing += core::DeviceArray::grow_bytes(*d.kv_array, static_cast<uint64_t>(target) * dsa_kv_row_bytes()) +
                   core::DeviceArray::grow_bytes(*d.index_array, static_cast<uint64_t>(target) * dsa_index_row_bytes());
      }
      if (missing == 0) continue;
      CardSpan span(*this, c);
      // Queued work may still read expert slots, so the stream is drained before the tier gives
      // any away.
      cudaStreamSynchronize(live_.stream);
      if (r == 0) {
        release_prompt_ring();
        t->drop_side_slots();
      } else if (r == 1) {
        // lend_vram refuses when the tier keeps no per-layer slot counts.
        if (!t->lend_vram(missing)) {
          t->lend_all_slots();
          all_lent = true;
        }
        gave[c] = true;
      } else {
        t->lend_all_slots();
        all_lent = true;
        gave[c] = true;
      }
    }
  }
  // A failed grow also hands the lent slots back to the tier; otherwise it would stay small for no
  // gain.
  reclaim_after_grow(gave);
  error = "elastic KV cannot grow to " + std::to_string(target) + " positions: " + last +
          "; a smaller --max-context leaves more for the expert tier";
  grow_failed_ = true;
  return false;
}

// Lets the tiers that lent slots take back what the grow did not use. During a prompt this is
// skipped, since the prompt's buffers use lent VRAM as well. A failed reclaim is only logged,
// because the result of the grow is already settled.
void ErnieSession::reclaim_after_grow(const bool* gave) {
  if (prompt_rows_ > 0) return;
  for (int c = 0; c < card_count_; ++c) {
    if (!gave[c] || tier(c) == nullptr) continue;
    CardSpan span(*this, c);
    std::string error;
    if (!tier(c)->take_back(error, false)) platform::log_warning(kTag, "elastic KV grow: card %d tier reclaim: %s", c, error.c_str());
  }
}

// Bytes the KV could take on a card: free memory less the reserve, plus the tier's primary slots
// as if all were lent, less 1 GiB kept for prompt chunks. With 2048 MiB free, a 1024 MiB reserve
// and 4000 MiB of slots, 4000 MiB remain. The result can be negative, which kv_fit treats as zero.
double ErnieSession::card_room(int c) {
  core::ExpertTier* t = tier(c);
  if (t == nullptr) return 0;
  core::DeviceScope scope(device_of_card(c));
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
    cudaGetLastError();
    free = 0;
  } else {
    uint64_t nvml_free = 0, nvml_total = 0;
    const bool nvml = core::nvml_memory_info(nvml_free, nvml_total);
    int integrated = 0;
    int device = 0;
    cudaGetDevice(&device);
    const bool asked = cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, device) == cudaSuccess;
    if (!asked) cudaGetLastError();
    // An integrated GPU shares system memory, so the figures are combined: with NVML the smallest
    // of them counts, without it the larger of CUDA's free figure and ram, capped at the total. A
    // failed query leaves ram at 0, and CUDA's figure stands.
    if (core::any_integrated_gpu() && asked && integrated) {
      if (nvml) {
        free = std::min<uint64_t>({free, nvml_free, std::min<uint64_t>(nvml_total, total)});
      } else {
        size_t ram = 0;
        size_t cap = 0;
        if (core::cuda_mem_get_info(ram, cap) != 0) ram = 0;
        free = std::min<uint64_t>(std::max<uint64_t>(free, ram), total);
      }
    } else if (nvml) {
      // On other cards NVML's free figure replaces CUDA's, capped at the total that CUDA reports.
      free = std::min<uint64_t>(nvml_free, total);
    }
  }
  const double reserve = static_cast<double>(t->reserve_bytes);
  return static_cast<double>(free) - reserve +
         static_cast<double>(slot_bytes_) * static_cast<double>(t->side_slots * t->layers + t->vram_slots) -
         1073741824.0;
}

// The positions this session could reach if it took all the room on its cards. Returns -1 when
// there is no elastic part or a tier is not open yet, so callers must not read that as a count.
int64_t ErnieSession::kv_room() {
  if (model_.context_limit <= elastic_floor()) return -1;
  double room[2] = {0, 0};
  int64_t per[2] = {0, 0};
  for (int c = 0; c < card_count_; ++c) {
    if (tier(c) == nullptr) return -1;
    room[c] = card_room(c);
    for (int l = 0; l < cfg_.block_count; ++l)
      if (is_mla_layer(cfg_, l) && layer_card(l) == c)
        per[c] += static_cast<int64_t>(dsa_kv_row_bytes() + dsa_index_row_bytes());
  }
  return kv_fit(positions_backed_, model_.context_limit, card_count_, room, per);
}

int64_t ErnieSession::cells_estimate() {
  if (model_.context_limit <= elastic_floor()) return -1;
  const int64_t S = std::max(model_.session_count, 1);
  double room[2] = {0, 0};
  int64_t per[2] = {0, 0};
  for (int c = 0; c < card_count_; ++c) {
    if (tier(c) == nullptr) return -1;
    room[c] = card_room(c);
    for (int l = 0; l < cfg_.block_count; ++l)
      if (is_mla_layer(cfg_, l) && layer_card(l) == c)
        per[c] += static_cast<int64_t>(dsa_kv_row_bytes() + dsa_index_row_bytes());
  }
  // Base and cap are scaled by the session count, taking each session to back as much as this one;
  // the bytes per position are not, since a cell costs the same in whichever session it lies. Two
  // sessions backing 4096 with room for 10000 more give 18192 cells in total.
  return kv_fit(S * positions_backed_, S * model_.context_limit, card_count_, room, per);
}

// Returns the number of positions given up, 0 when nothing shrinks. With a floor of 4096, keep =
// 5000 and 16384 backed, the target is 8192 and the result 8192. Rows past the target lose their
// contents.
int64_t ErnieSession::elastic_trim(int64_t keep) {
  const int64_t floor = elastic_floor();
  if (model_.context_limit <= floor) return 0;
  const int64_t target = keep > floor ? std::min((keep + kStep - 1) / kStep * kStep, model_.context_limit) : floor;
  if (target >= positions_backed_) return 0;
  // Both cards are drained before any array shrinks, because queued work may still read the rows
  // about to lose their memory.
  for (int c = 0; c < card_count_; ++c) {
    CardSpan span(*this, c);
    cudaStreamSynchronize(live_.stream);
  }
  for (int l = 0; l < cfg_.block_count; ++l) {
    if (!is_mla_layer(cfg_, l)) continue;
    CardSpan span(*this, layer_card(l));
    DsaCache& d = dsa_[static_cast<size_t>(l)];
    core::DeviceArray::shrink(*d.kv_array, static_cast<uint64_t>(target) * dsa_kv_row_bytes());
    core::DeviceArray::shrink(*d.index_array, static_cast<uint64_t>(target) * dsa_index_row_bytes());
  }
  const int64_t old = positions_backed_;
  platform::log_info(kTag, "elastic KV: %lld -> %lld positions backed", static_cast<long long>(old),
                     static_cast<long long>(target));
  positions_backed_ = target;
  // As in reclaim_after_grow, the tiers are left as they are while a prompt is running.
  if (prompt_rows_ == 0)
    for (int c = 0; c < card_count_; ++c) {
      if (tier(c) == nullptr) continue;
      CardSpan span(*this, c);
      std::string error;
      if (!tier(c)->take_back(error, true))
        platform::log_warning(kTag, "elastic KV trim: card %d tier reclaim failed: %s", c, error.c_str());
      tier(c)->add_side_slots();
    }
  select_card(0);
  return old - target;
}

// Counts the memory actually mapped for the elastic arrays, not the full context they are opened
// for, plus the fixed HCA buffers added up in init_card.
int64_t ErnieSession::kv_backed_bytes() {
  int64_t bytes = fixed_kv_bytes_;
  for (const DsaCache& d : dsa_) {
    if (d.kv_array) bytes += d.kv_array->mapped;
    if (d.index_array) bytes += d.index_array->mapped;
  }
  return bytes;
}

// Sleeping lends out all expert slots, waking takes them back and restores the side slots. settle
// must have opened the tiers. The KV caches are not touched.
model::Result ErnieSession::release_vram(bool sleep, int64_t* expert_slots) {
  int64_t total = 0;
  if (expert_slots != nullptr) *expert_slots = 0;
  for (int c = 0; c < card_count_; ++c) {
    core::ExpertTier* t = tier(c);
    if (t == nullptr) return {2, "ernie55: the expert tier is not open"};
    CardSpan span(*this, c);
    const cudaError_t e = cudaStreamSynchronize(live_.stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      return {2, std::string("ernie55: cudaStreamSynchronize: ") + cudaGetErrorString(e)};
    }
    if (sleep) {
      t->lend_all_slots();
    } else {
      std::string error;
      if (!t->take_back(error, true)) return {2, "ernie55: " + error};
      t->add_side_slots();
    }
    total += t->total_slots();
    // Written after each card, so if the second card fails the caller still sees the first card's
    // slots.
    if (expert_slots != nullptr) *expert_slots = total;
  }
  return {};
}

model::Result ErnieSession::resize_vram(int64_t reserve_mib, int64_t* expert_slots) {
  int64_t total = 0;
  if (expert_slots != nullptr) *expert_slots = 0;
  for (int c = 0; c < card_count_; ++c) {
    core::ExpertTier* t = tier(c);
    if (t == nullptr) return {2, "ernie55: the expert tier is not open"};
    CardSpan span(*this, c);
    const cudaError_t e = cudaStreamSynchronize(live_.stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      return {2, std::string("ernie55: cudaStreamSynchronize: ") + cudaGetErrorString(e)};
    }
    std::string error;
    // Refitting moves the tier's slots, hence the synchronize before it. As in release_vram, an
    // error on the second card leaves the first one already changed.
    if (!t->refit_vram(static_cast<int32_t>(reserve_mib), error)) return {2, "ernie55: " + error};
    total += t->total_slots();
    if (expert_slots != nullptr) *expert_slots = total;
  }
  return {};
}

// ---- reports ----------------------------------------------------------------------

std::array<uint64_t, 4> ErnieSession::tier_stats() {
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  for (int c = 0; c < card_count_; ++c) {
    const core::ExpertTier* t = tier(c);
    if (t == nullptr) continue;
    // The tier's lookup counters: 0 VRAM, 1 CPU, 4 bus copies, 6 second card, 7 file.
    out[0] += t->counters[0];
    // This count includes the VRAM lookups of out[0]: 10 from VRAM and 4 on the CPU give 10 and
    // 14. Adding up the four values would count the VRAM lookups twice.
    out[1] += t->counters[0] + t->counters[1];
    out[2] += t->counters[6] + t->counters[4];
    out[3] += t->counters[7];
  }
  return out;
}

std::vector<model::CardUsage> ErnieSession::tier_lists() {
  std::vector<model::CardUsage> out;
  for (int c = 0; c < card_count_; ++c) {
    if (tier(c) == nullptr) continue;
    for (const core::CardUsage& u : tier(c)->card_usage()) out.push_back({u.device, u.expert_slots, u.expert_bytes});
  }
  return out;
}

// Appends the cards' lists in card order, so the second card's entries follow the first's. False
// means no tier is open, and the outputs are then empty.
bool ErnieSession::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  entries = 0;
  homes.clear();
  lookups.clear();
  bool any = false;
  for (int c = 0; c < card_count_; ++c) {
    if (tier(c) == nullptr) continue;
    std::vector<uint8_t> h;
    std::vector<int32_t> n;
    entries += tier(c)->expert_homes(h, n);
    homes.insert(homes.end(), h.begin(), h.end());
    for (int32_t v : n) lookups.push_back(static_cast<uint64_t>(v));
    any = true;
  }
  return any;
}

std::string ErnieSession::settings_line() {
  const std::string kv = model_.kv_fp16 ? "kv=fp16" : "kv=fp8";
  int64_t slots = 0, primary = 0;
  uint64_t ram_mib = 0;
  model::SpillRecord spill;
  bool any = false;
  for (int c = 0; c < card_count_; ++c) {
    const core::ExpertTier* t = tier(c);
    if (t == nullptr) continue;
    any = true;
    slots += t->total_slots();
    // Side slots are held per layer and vram_slots for the whole card: 4 side slots over 60 layers
    // and 100 others make 340.
    primary += t->side_slots * t->layers + t->vram_slots;
    // Divided card by card before adding, so each card drops its own fraction: two cards of 1.5
    // MiB show 2, not 3.
    ram_mib += t->ram_place_bytes() / kMiB;
    const core::ExpertTier::TableSizes s = t->table_sizes();
    spill.experts += s.file_entries;
    spill.total += s.pairs;
    spill.bytes += s.file_bytes;
  }
  if (!any) return kv + " " + model::settings_spill_fields(spill);
  return "expert_slots=" + std::to_string(slots) + " expert_slots_primary=" + std::to_string(primary) +
         " ram_experts_mib=" + std::to_string(ram_mib) + " " + kv + " " + model::settings_spill_fields(spill);
}

// ---- cells and checkpoints ----------------------------------------------------------

int64_t ErnieSession::state_bytes() {
  // Adds up the same three buffers per layer that checkpoint lists, and the two must stay in step.
  // The compressed cache is left out because read_cells saves it.
  int64_t bytes = 0;
  for (const HcaCache& h : hca_) bytes += static_cast<int64_t>(h.window_bytes + 2 * h.state_bytes);
  return bytes;
}

// Lists the device regions of the running state and copies nothing: the pointers still belong to
// the session and are valid until free_forward. The first two parameters have no effect.
model::Result ErnieSession::checkpoint(int64_t, bool, core::RunningStateRegions& out) {
  select_card(0);
  out.leading.clear();
  out.main.clear();
  out.main_stream = live_.stream;
  out.second.segments.clear();
  out.second.stream = nullptr;
  out.second.device = static_cast<uint32_t>(-1);
  for (int l = 0; l < cfg_.block_count; ++l) {
    const HcaCache& h = hca_[static_cast<size_t>(l)];
    // DSA layers have no window cache; their state is saved by position in read_cells.
    if (h.win_cache == nullptr) continue;
    std::vector<core::StateSegment>& list = layer_card(l) == 1 ? out.second.segments : out.main;
    list.push_back({h.win_cache, h.window_bytes});
    list.push_back({h.state_kv, h.state_bytes});
    list.push_back({h.state_score, h.state_bytes});
  }
  if (two_cards_ && !out.second.segments.empty()) {
    // Card 0 was selected above, so card 1's state is parked and its stream has to be read from
    // there rather than from live_.
    out.second.stream = parked_[1].stream;
    out.second.device = static_cast<uint32_t>(device_of_card(1));
  }
  select_card(0);
  return {};
}

// The size of what read_cells produces for n positions, with the same row formula. Compressed
// layers count one row beyond n / r, also when n divides evenly: at a ratio of 4, both 8 and 10
// positions take 3 rows.
int64_t ErnieSession::cells_bytes(uint64_t n) {
  if (n == 0) return 0;
  int64_t bytes = 0;
  for (int l = 0; l < cfg_.block_count; ++l) {
    const int32_t r = cfg_.compress_ratios[static_cast<size_t>(l)];
    if (r < 1)
      bytes += static_cast<int64_t>(n * (dsa_kv_row_bytes() + dsa_index_row_bytes()));
    else
      bytes += static_cast<int64_t>(compressed_row_bytes() * (n / static_cast<uint64_t>(r) + 1));
  }
  return bytes;
}

namespace {

// Writes the buffer's chunks one after another and succeeds only if all its bytes arrived. Chunks
// may be partly filled, so the offset advances by the bytes used.
bool copy_segments_to_device(void* device, const core::ConversationBuffer& buffer) {
  const uint64_t bytes = buffer.size();
  uint64_t done = 0;
  for (const auto& chunk : buffer.chunks()) {
    if (done >= bytes) break;
    const uint64_t n = std::min(chunk.used, bytes - done);
    if (cudaMemcpy(static_cast<uint8_t*>(device) + done, chunk.data.get(), n, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    if (core::any_integrated_gpu() && cudaStreamSynchronize(nullptr) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    done += n;
  }
  return done == bytes;
}

}  // namespace

// Copies the first n positions of each layer to host buffers. The streams are drained first so
// that rows still being computed are included. An error can leave out with the layers read so far.
model::Result ErnieSession::read_cells(std::vector<model::KvCells>& out, int64_t n) {
  if (n < 0 || n > model_.context_limit) return {2, "ernie55: positions past context"};
  std::string error;
  select_card(0);
  if (!cuda_ok(cudaStreamSynchronize(live_.stream), "save_cells sync", error)) return {2, error};
  if (two_cards_) {
    CardSpan span(*this, 1);
    if (!cuda_ok(cudaStreamSynchronize(live_.stream), "save_cells peer sync", error)) return {2, error};
  }
  out.clear();
  if (n == 0) return {};
  // Rows past the backed positions have no memory behind them.
  if (n > positions_backed_) return {2, "ernie55: positions past the backed KV cache"};
  out.reserve(static_cast<size_t>(cfg_.block_count));
  const uint64_t un = static_cast<uint64_t>(n);
  for (int l = 0; l < cfg_.block_count; ++l) {
    core::DeviceScope scope(device_of_card(layer_card(l)));
    const int32_t r = cfg_.compress_ratios[static_cast<size_t>(l)];
    model::KvCells cells;
    // Despite its name this field holds the cache format, 3 for fp16 and 1 for fp8. write_cells
    // refuses cells whose format differs from the model's.
    cells.layer = model_.kv_fp16 ? 3 : 1;
    cells.cells = un;
    cells.word3 = 1;
    cells.granularity = 1;
    if (r < 1) {
      cells.word4 = static_cast<uint64_t>(cfg_.mla_kv_lora_rank + cfg_.mla_qk_rope_dim);
      cells.compressed_rows = 0;
      cells.word7 = static_cast<uint64_t>(cfg_.indexer_key_length);
      const DsaCache& d = dsa_[static_cast<size_t>(l)];
      if (!core::copy_device_to_buffer(cells.parts[0], d.kv, un * dsa_kv_row_bytes()) ||
          !core::copy_device_to_buffer(cells.parts[1], d.index, un * dsa_index_row_bytes()))
        return {2, "ernie55: reading a DSA cache back failed"};
    } else {
      const uint64_t rows = un / static_cast<uint64_t>(r) + 1;
      cells.word4 = static_cast<uint64_t>(cfg_.key_length);
      cells.compressed_rows = rows;
      cells.word7 = static_cast<uint64_t>(cfg_.key_length);
      // Compressed rows go in part 4, DSA rows and their index in parts 0 and 1. write_cells looks
      // for them in the same places.
      if (!core::copy_device_to_buffer(cells.parts[4], hca_[static_cast<size_t>(l)].comp_cache, rows * compressed_row_bytes()))
        return {2, "ernie55: reading an HCA compressed cache back failed"};
    }
    out.push_back(std::move(cells));
  }
  return {};
}

// Restores what read_cells saved. Each layer is checked just before it is written, so an error at
// a later layer leaves the earlier ones overwritten; after a failure the caches hold no usable
// conversation.
model::Result ErnieSession::write_cells(const std::vector<model::KvCells>& in, int64_t n) {
  if (n < 0 || n > model_.context_limit) return {2, "ernie55: positions past context"};
  // The drafter's context starts over: the written conversation's features come from its next windows.
  if (n == 0) {
    reset_drafter();
    return {};
  }
  if (in.size() != static_cast<size_t>(cfg_.block_count))
    return {2, "ernie55: a parked conversation has a different layer count"};
  select_card(0);
  std::string error;
  // The rows need memory behind them before the copy. Growing may take slots from the expert tier,
  // and code 3 tells the caller that this growth failed, as opposed to a bad input.
  if (positions_backed_ < n && !grow_kv(n, error)) return {grow_failed_ ? 3 : 2, "ernie55: " + error};
  if (!cuda_ok(cudaStreamSynchronize(live_.stream), "restore_cells sync", error)) return {2, error};
  if (two_cards_) {
    CardSpan span(*this, 1);
    if (!cuda_ok(cudaStreamSynchronize(live_.stream), "restore_cells peer sync", error)) return {2, error};
  }
  const uint64_t un = static_cast<uint64_t>(n);
  const int32_t kind = model_.kv_fp16 ? 3 : 1;
  for (int l = 0; l < cfg_.block_count; ++l) {
    core::DeviceScope scope(device_of_card(layer_card(l)));
    const model::KvCells& cells = in[static_cast<size_t>(l)];
    if (cells.layer != kind || cells.granularity != 1 || cells.cells != un)
      return {2, "ernie55: a parked conversation has other caches"};
    const int32_t r = cfg_.compress_ratios[static_cast<size_t>(l)];
    if (r < 1) {
      const DsaCache& d = dsa_[static_cast<size_t>(l)];
      if (cells.compressed_rows != 0 || cells.parts[0].size() != un * dsa_kv_row_bytes() ||
          cells.parts[1].size() != un * dsa_index_row_bytes())
        return {2, "ernie55: a parked conversation has mismatched DSA caches"};
      if (!copy_segments_to_device(d.kv, cells.parts[0]) || !copy_segments_to_device(d.index, cells.parts[1]))
        return {2, "ernie55: writing a DSA cache back failed"};
    } else {
      const uint64_t rows = un / static_cast<uint64_t>(r) + 1;
      if (cells.compressed_rows != rows || cells.parts[4].size() != rows * compressed_row_bytes())
        return {2, "ernie55: a parked conversation has mismatched HCA caches"};
      if (!copy_segments_to_device(hca_[static_cast<size_t>(l)].comp_cache, cells.parts[4]))
        return {2, "ernie55: writing an HCA compressed cache back failed"};
    }
  }
  // Reached only when all layers are in place; the drafter's features were not saved with the
  // cells, so it starts over.
  reset_drafter();
  return {};
}


// Returns null with error set when init fails. The expert tiers are not opened here: settle has to
// run before release_vram or resize_vram can succeed.
std::unique_ptr<model::ModelSession> make_session(ErnieModel& model, std::string& error) {
  auto s = std::make_unique<ErnieSession>(model);
  if (!s->init(error)) return nullptr;
  return s;
}

}  // namespace trevik::models::ernie55
