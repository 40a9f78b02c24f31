// The ernie55 session's own types: the per-card state, the per-layer caches and the session
// object, shared by the session's source files (the slots, the forward, the decode window).
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/cpu/step_plan.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"
#include "model/model_session.h"
#include "models/ernie55/kernels/handoff.h"
#include "models/ernie55/kernels/rope.h"
#include "models/ernie55/model.h"
#include "kernels/sampler_params.h"
#include "trevik/kernels/launch_dependent.h"
#include "models/ernie55/products.h"
#include "models/ernie55/prompt_workspace.h"
#include "models/ernie55/session.h"
#include "platform/gpu/device_array.h"
#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"

namespace trevik::models::ernie55 {

// True for cudaSuccess; otherwise "ernie55: <label>: <CUDA error text>" in `error`.
inline bool cuda_ok(cudaError_t code, const char* label, std::string& error) {
  if (code == cudaSuccess) return true;
  error = std::string("ernie55: ") + label + ": " + cudaGetErrorString(code);
  cudaGetLastError();
  return false;
}

// Everything of a session that belongs to one card.
struct CardState {
  int device = -1;
  cudaStream_t stream = nullptr;
  cudaStream_t copy_stream = nullptr;
  cudaStream_t read_ahead_stream = nullptr;
  cudaEvent_t read_ahead_event = nullptr;
  void* ra_mark = nullptr;
  void* h_x_dev = nullptr;
  void* h_rows_dev = nullptr;
  cublasHandle_t cublas = nullptr;
  void* cublas_workspace = nullptr;
  prefill::mmq::ContextHolder mmq;
  RopeTable rope_compressed{};
  RopeTable rope_plain{};
  // The doorbell: word 0 the card's published layers, word 1 the host's release mark; and the
  // routed ids of 128 rows; both pinned, mapped, with their device views.
  uint32_t* bell_words = nullptr;
  int32_t* bell_ids = nullptr;
  void* bell_words_dev = nullptr;
  void* bell_ids_dev = nullptr;
  std::vector<std::pair<cudaGraphExec_t, cudaGraphExec_t>> layer_graphs;
  std::vector<cudaGraphExec_t> prefix_graphs, head_graphs;
  // Set while a decode window runs on cards that all have an expert tier: the window's layers
  // run in their graph form. The host's count of published layers, its release marks, and the
  // L2 read-ahead ranges (one per layer, built at first use).
  bool graphs_on = false;
  uint32_t published_layers = 0;
  uint32_t mark_count = 0;
  std::vector<L2Ranges> l2_ranges;
  bool l2_ready = false;
  std::vector<std::pair<const char*, void*>> buffers;
  // The weight products on this card's stream and buffers.
  Products prod;
  // The decode window's logit bias, one-off bias and penalty history (head card).
  float* bias_dev = nullptr;
  float* redraw_bias_dev = nullptr;
  int32_t* history_dev = nullptr;
  int64_t history_cap = 0;
  // The prompt path: the workspace, and whether the card's expert tier lent it VRAM.
  PromptWorkspace prompt;
  bool vram_lent = false;
  int32_t peer_layer = -1;  // the tier layer whose peer share is prepared, -1 for none
  cudaStream_t ring_stream = nullptr;
  PromptRing ring;

  // A buffer of the forward; while a wide prompt workspace is held, its row buffers stand in.
  void* buffer(const char* name) const {
    if (void* wide = prompt.row_buffer(name)) return wide;
    for (const auto& [n, p] : buffers)
      if (std::strcmp(n, name) == 0) return p;
    return nullptr;
  }
};

struct HcaCache {
  void* win_cache = nullptr;
  void* comp_cache = nullptr;
  void* state_kv = nullptr;
  void* state_score = nullptr;
  uint64_t window_bytes = 0, comp_bytes = 0, state_bytes = 0;
};

struct DsaCache {
  void* kv = nullptr;
  void* index = nullptr;
  std::unique_ptr<core::DeviceArray> kv_array, index_array;
};

// One prompt layer's CPU share: a job per expert, the routed pairs it computes (job and row
// order), the token rows it reads (first use order) and its thread.
struct CpuShare {
  std::vector<kernels::cpu::CpuJob> jobs;
  std::vector<int32_t> pairs;
  std::vector<int32_t> tokens;
  std::thread thread;
  bool ok = true;
};

// The host side of one MoE layer's graph-form hand-off that outlasts the hand-off: the CPU
// pool's batch, the pack reads, the second card's share, and the release mark the card waits on.
// The L2 read-ahead's byte budget for a card of `l2_bytes` of L2 (0 or less: unknown).
uint64_t l2_read_ahead_budget(int64_t l2_bytes);

struct DeferredMoe {
  bool pending = false;
  int card = 0;
  int moe_index = 0;
  core::ExpertTier* tier = nullptr;
  cudaStream_t stream = nullptr;
  volatile uint32_t* release_word = nullptr;
  core::PeerExperts* peer = nullptr;
  bool peer_armed = false;
  bool cpu = false;
  bool file = false;
  bool handed = false;
  uint32_t mark = 0;
  kernels::cpu::StepPlan plan;
  std::vector<kernels::cpu::RoutingRecord> routes;
};

// One captured-graph scope of a decode window: replays the slot's graph, or captures the
// launches up to `end` into it (plain launches when graphs are off or the slot is null).
class ErnieSession;
struct GraphSegment {
  ErnieSession* session = nullptr;
  cudaGraphExec_t* slot = nullptr;
  kernels::PdlSaved saved{};
  bool capturing = false;
  bool replayed = false;
  bool ok = true;
  bool begin(ErnieSession& s, cudaGraphExec_t* graph_slot, std::string& error);
  bool end(std::string& error, bool keep);
  ~GraphSegment();
};

class ErnieSession final : public model::ModelSession {
 public:
  explicit ErnieSession(ErnieModel& m) : model_(m), cfg_(m.cfg) {}
  ~ErnieSession() override {
    stop_deferred_worker();
    free_forward();
  }

  bool init(std::string& error);

  // ModelSession
  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  model::Result settle() override;
  // The layers' caches (by layer: HCA layers in hca_caches, MLA layers in dsa_caches) and the
  // HCA window ring's slot count, for tests that read what the windows stored.
  const std::vector<HcaCache>& hca_caches() const { return hca_; }
  const std::vector<DsaCache>& dsa_caches() const { return dsa_; }
  int64_t hca_window() const { return hca_window_; }
  // The head card's drafter feature rows (the last window's target features) and the session's
  // drafter entry (-1: none).
  const float* drafter_features() const {
    const CardState& head = card_count_ - 1 == live_card_ ? live_ : parked_[card_count_ - 1];
    return static_cast<const float*>(head.buffer("d_feat"));
  }
  int32_t drafter_slot() const { return drafter_slot_; }
  // The head card's penalty history room (ints) and the history length of the last window.
  int64_t history_capacity() const {
    const CardState& head = card_count_ - 1 == live_card_ ? live_ : parked_[card_count_ - 1];
    return head.history_cap;
  }
  int32_t history_length() const { return history_len_; }
  int32_t window_rows() override { return spec_setting() < 2 ? 1 : std::min(spec_setting(), 8); }
  bool drafting() override { return spec_setting() >= 2; }
  int32_t tokens_to_boundary(int64_t position) override {
    if (spec_setting() < 2) return 0;
    const int64_t r = compress_ratio();
    const int64_t d = r - position % r;
    return d < 8 ? static_cast<int32_t>(d) : 0;
  }
  int32_t unit_count() override { return compress_ratio(); }
  int64_t max_context() override { return model_.context_limit; }
  std::array<uint64_t, 4> tier_stats() override;
  std::vector<model::CardUsage> tier_lists() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;
  std::string settings_line() override;
  int64_t kv_backed_bytes() override;
  int64_t kv_room() override;
  int64_t backed_positions() override {
    const int64_t floor = elastic_floor();
    return model_.context_limit > floor && positions_backed_ > floor ? 1 : 0;
  }
  int64_t elastic_trim(int64_t keep) override;
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  // After the serve runtime put a checkpoint's running state back: the drafter goes back too.
  model::Result restore(int64_t positions, const core::StateBytes&) override {
    if (model_.dspark && drafter_slot_ >= 0) model_.dspark->rewind(drafter_slot_, positions);
    return {};
  }
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  // The continue test is asked before each row's Markov step; false keeps the rows so far.
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                          const model::DraftNext& next) override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;

  // The elastic KV growth and its room.
  bool grow_kv(int64_t needed, std::string& error);
  double card_room(int card);
  int64_t cells_estimate();
  void select_card(int card);

  int64_t positions_backed() const { return positions_backed_; }
  bool grow_failed() const { return grow_failed_; }
  int live_card() const { return live_card_; }
  // The prompt path: the chunk rows of the prompt being read (0: none), the live card's
  // workspace and the prompt's statistics.
  int32_t prompt_rows() const { return prompt_rows_; }
  const PromptWorkspace& live_workspace() const { return live_.prompt; }
  const PromptStats& prompt_stats() const { return prompt_stats_; }
  // The prompt path's set-up on the live card for a prompt of `hint` rows, and its finish.
  bool prepare_prompt_mmq(int64_t hint, std::string& error);
  void end_prompt();
  // The routed experts of prompt rows on the live card with its workspace: the router ids are in
  // the workspace's host_ids (ids_done recorded), x (n x L) is ready at x_ready; out gets the
  // weighted sum of the picked experts' rows.
  bool moe_prompt(int layer, int t, int n, const float* x, const float* weights, float* out, std::string& error);
  // The split-prompt shares (0: card 0 to 1, 1: card 1 to 0) and their rates.
  bool has_split_share(int direction) const { return split_shares_[direction] != nullptr; }
  const SplitRates& split_rates(int direction) const { return split_rates_[static_cast<size_t>(direction)]; }
  // Test hooks: rates in place of the cards' NVML figures, and the rows from which a chunk
  // queues the next layer's peer preparation.
  void override_split_rates(const std::array<SplitRates, 2>& rates) { rates_override_ = rates; }
  void set_share_rows(int32_t rows) { share_rows_ = rows; }
  // Test hook: the rows from which a one-card prompt opens and reads the prompt expert ring.
  void set_ring_rows(int32_t rows) { ring_rows_ = rows; }
  // Test hook: with this off a prompt never sets up its MMQ staging and reads its chunks
  // through the decode path's 128-row pieces.
  void set_prompt_mmq(bool on) { prompt_mmq_ = on; }
  // Test hook: with a store set, the wide HCA attention of a prompt chunk appends each layer's
  // float query rows (after their norm and rotation, n_head x key_length floats a row, in row
  // order) to store[layer] before it rounds them; null stops it.
  void capture_queries(std::vector<std::vector<float>>* store) { query_store_ = store; }
  // Test hook: with a store set, each prompt layer's CPU share appends the experts it takes to
  // store[layer]; null stops it.
  void capture_cpu_share(std::vector<std::vector<int32_t>>* store) { cpu_share_store_ = store; }
  // Test hook: with a store set, the decode path's MoE (a window's plain form, a chunk's 128-row
  // pieces) appends each pick the CPU pool computes as {layer, position, expert}; null stops it.
  void capture_cpu_picks(std::vector<std::array<int64_t, 3>>* store) { cpu_pick_store_ = store; }
  const PromptRing& live_ring() const { return live_.ring; }
  // Test hook: the rows of a staged copy across the cut (at most the staging's 128), and how
  // the last copy crossed: 0 none yet, 1 peer to peer, 2 on one device, 3 staged in `cut_chunks` chunks.
  // Test hooks: decode windows run their graph form with plain launches (no capture, no replay);
  // the hand-off's host work always inline (no worker thread).
  void set_graph_capture(bool on) { graph_capture_ = on; }
  // Test hook: windows take the plain decode MoE (no graph form) when off.
  void set_graph_form(bool on) { graph_form_ = on; }
  void set_handoff_worker(bool on) { use_worker_ = on; }
  bool graph_mode() const { return graph_mode_; }
  int captured_graphs() const;
  // Test hooks of the hand-off: the host's count of published layers moved ahead by `layers` (its
  // next poll waits in vain); the first pick of every hand-off replaced by `id` (-2: none).
  void skip_publications(uint32_t layers) { live_.published_layers += layers; }
  void force_first_pick(int32_t id) { forced_pick_ = id; }
  // The live card's release marks so far, its hand-off plan (device) and the row that picks
  // without an expert read.
  uint32_t release_marks() const { return live_.mark_count; }
  const void* handoff_plan() const { return live_.buffer("d_ex_plan"); }
  const void* zero_row() const { return live_.buffer("d_zero_row"); }
  void set_cut_chunk_rows(int32_t rows) { cut_chunk_rows_ = std::clamp(rows, 1, 128); }
  // Test hooks: the cut's copy of card 0's first n residual rows to card 1 alone, and card c's
  // buffer of that name (the prompt workspace's while it is in use with more than 128 rows).
  bool copy_across_cut(int n, std::string& error) {
    select_card(0);
    return cut_copy(n, error);
  }
  void* card_buffer(int card, const char* name) const {
    return card == live_card_ ? live_.buffer(name) : parked_[card].buffer(name);
  }
  int32_t cut_path() const { return cut_path_; }
  int32_t cut_chunks() const { return cut_chunks_; }
  // The places per half a prompt wants for `extra` bytes of lent VRAM.
  int32_t ring_places_wanted(uint64_t extra);
  int card_device(int card) const {
    return card == live_card_ ? live_.device : parked_[card].device;
  }

 private:
  friend struct GraphSegment;
  int spec_setting() const { return model_.request.spec; }
  int compress_ratio() const {
    for (int32_t r : cfg_.compress_ratios)
      if (r > 0) return std::max(r, 1);
    return 1;
  }
  int64_t elastic_floor() const { return model_.session_count < 2 ? 32768 : 4096; }
  int layer_card(int layer) const { return two_cards_ && layer >= cut_layer_ ? 1 : 0; }
  uint64_t dsa_kv_row_bytes() const {
    return model_.kv_fp16 ? 2ull * static_cast<uint64_t>(cfg_.mla_kv_lora_rank + cfg_.mla_qk_rope_dim) : 656;
  }
  uint64_t dsa_index_row_bytes() const {
    return model_.kv_fp16 ? 2ull * static_cast<uint64_t>(cfg_.indexer_key_length) : 68;
  }
  uint64_t compressed_row_bytes() const {
    return model_.kv_fp16 ? 2ull * static_cast<uint64_t>(cfg_.key_length) : 608;
  }
  core::ExpertTier* tier(int card) const { return model_.tiers[card].tier.get(); }
  int device_of_card(int card) const {
    return card == 1 && model_.second_device >= 0 ? model_.second_device : model_.main_device;
  }
  bool init_card(int card, std::string& error);

  // The forward over layers [first, end) of the live card for n rows at consecutive positions;
  // with `prompt_moe` the routed experts run through the prompt workspace.
  bool forward(const int32_t* ids, int64_t position, int n, bool want_head, int first, int end,
               std::string& error, bool prompt_moe = false);
  bool build_prompt_workspace(PromptWorkspace& w, int32_t R, std::string& error, uint64_t* counter);
  bool workspace_fits(int32_t R, int64_t hint, std::string& error);
  void attach_workspace();
  bool start_cpu_share(int t, int n, const float* x, const std::vector<int32_t>& taken, CpuShare& cpu,
                       std::string& error);
  bool expert_launches(int layer, int t, int n, const std::vector<int32_t>& local,
                       const kernels::NativeExpertLayout& layout, std::string& error);
  int card_moe_layers() const;
  void open_split_shares(int64_t hint);
  bool create_split_share(int direction, int32_t tokens, uint64_t rows_per_launch, int32_t buffers);
  void free_split_shares();
  prefill::PeerShare::Layer make_share_layer(int t) const;
  prefill::PeerShare* layer_peer_share(int t, core::ExpertTier* tier);
  int peer_split_count(int t, core::ExpertTier* tier, const std::vector<int64_t>& counts, int64_t local_rows,
                       double local_bytes, int64_t peer_rows);
  void prepare_peer_share(int i, core::ExpertTier* tier);
  bool open_prompt_ring(int32_t wanted, bool may_shrink);
  void ring_for_chunk(int64_t hint, int32_t R);
  bool fill_ring_half(int t);
  void start_ring_fill(int t);
  void join_ring_fills();
  bool ring_half_ready(int t);
  void release_prompt_ring();
  uint64_t mmq_pad_bytes() const;
  bool layer_forward(int layer, int n, std::string& error);
  bool head_forward(int n, std::string& error);
  bool attend_hca(int layer, int n, std::string& error);
  bool attend_dsa(int layer, int n, std::string& error);
  bool feed_forward_dense(int layer, int n, std::string& error);
  bool feed_forward_moe(int layer, int n, std::string& error);
  bool moe_graph_part_a(int layer, int n, std::string& error);
  core::ExpertTier* route_rows(int layer, int n, const DeviceTensor* bias, const DeviceTensor* scale,
                               int32_t* ids, kernels::ResidentTabs& tabs);
  bool group_picks(const int32_t* ids, int picks, std::vector<int32_t>& distinct,
                   std::vector<kernels::cpu::RoutingRecord>& routes, int32_t* slot_of,
                   std::string& error) const;
  bool decode_moe(int moe_index, int n, const float* x_lat, const int32_t* ids, std::string& error);
  bool moe_handoff(int layer, int moe_index, int n, const float* norm_w, std::string& error);
  bool await_deferred(std::string& error);
  bool finish_deferred(std::string& error);
  void deferred_worker();
  void stop_deferred_worker();
  void l2_read_ahead(int layer, uint32_t mark, cudaStream_t stream);
  bool cut_copy(int n, std::string& error);
  bool stage_inputs(const int32_t* ids, int64_t position, int n, std::string& error);
  bool upload_bias(float*& vector, const float* host, std::string& error);
  bool feed_drafter(int64_t position, std::string& error);
  // Empties the drafter's entry (a conversation from position 0, or cells written back) and drops
  // a pending draft and the last window's features not taken yet.
  void reset_drafter();
  const DeviceTensor* tensor(const std::string& name, std::string& error) const;
  const DeviceTensor* layer_tensor(int layer, const std::string& suffix, std::string& error) const;
  float* buf(const char* name) const { return static_cast<float*>(live_.buffer(name)); }
  int first_moe_layer() const { return live_card_ == 1 ? std::max(cut_layer_, cfg_.first_k_dense_replace) : cfg_.first_k_dense_replace; }
  void reclaim_after_grow(const bool* gave);
  void free_forward();

  ErnieModel& model_;
  const ErnieConfig& cfg_;
  bool two_cards_ = false;
  int card_count_ = 1;
  int cut_layer_ = 0;
  int live_card_ = 0;
  bool peer_access_ = false;
  bool same_device_ = false;
  CardState live_;
  CardState parked_[2];
  int64_t positions_backed_ = 0;
  bool grow_failed_ = false;
  bool draft_pending_ = false;
  DsparkBlock draft_result_{};
  int32_t drafter_slot_ = -1;  // the drafter's session entry, -1 without a drafter
  int64_t slot_bytes_ = 0;
  int64_t fixed_kv_bytes_ = 0;
  int32_t prompt_rows_ = 0;
  int32_t configured_chunk_ = 0;  // no load option sets a prompt chunk: the rows follow the prompt
  bool prompt_moe_ = false;
  // The window routes lossily: the tier's route-tail skip or route prior shape its picks.
  bool lossy_routing_ = false;
  // Graph capture allowed (set with the staged inputs by the decode window), this call's graph
  // mode, the test hook that keeps segments plain.
  bool graphs_allowed_ = false;
  bool graph_mode_ = false;
  bool graph_capture_ = true;
  bool graph_form_ = true;
  int32_t forced_pick_ = -2;
  // The hand-off's deferred host work and its worker thread.
  DeferredMoe deferred_;
  bool use_worker_ = true;
  std::thread worker_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  bool work_posted_ = false;
  bool worker_stop_ = false;
  bool result_ok_ = true;
  std::string result_text_;
  std::atomic<bool> work_done_{false};
  PromptStats prompt_stats_;
  std::vector<int32_t> counts_, offsets_, cursor_, row_map_;
  void* file_bounce_ = nullptr;
  void* cpu_out_ = nullptr;
  void* cpu_in_ = nullptr;
  void* conv_rows_ = nullptr;
  uint64_t conv_row_bytes_ = 0;
  std::unique_ptr<prefill::PeerShare> split_shares_[2];
  std::array<SplitRates, 2> split_rates_{};
  std::optional<std::array<SplitRates, 2>> rates_override_;
  int32_t share_rows_ = 1024;
  int32_t ring_rows_ = 8192;
  bool prompt_mmq_ = true;
  std::vector<std::vector<float>>* query_store_ = nullptr;
  std::vector<std::vector<int32_t>>* cpu_share_store_ = nullptr;
  std::vector<std::array<int64_t, 3>>* cpu_pick_store_ = nullptr;
  bool ring_in_use_ = false;  // this layer reads the ring
  std::vector<int32_t> peer_token_rows_;
  int64_t hca_window_ = 256;
  std::vector<HcaCache> hca_;
  std::vector<DsaCache> dsa_;
  void* cut_staging_ = nullptr;
  cudaEvent_t cut_event_ = nullptr;
  int32_t cut_chunk_rows_ = 128;
  int32_t cut_path_ = 0;
  int32_t cut_chunks_ = 0;
  kernels::NativeExpertLayout routed_layout_{};

  // The forward's marks and host staging.
  bool inputs_staged_ = false;
  int64_t forward_position_ = 0;
  int32_t last_window_rows_ = 0;
  kernels::SamplerParams sampler_{};
  bool bias_set_ = false;
  int32_t history_len_ = 0;
  int64_t pending_feature_pos_ = 0;
  int32_t pending_feature_rows_ = 0;
  int32_t* stage_positions_ = nullptr;
  float* stage_embeddings_ = nullptr;
  std::vector<float> host_embd_;
  std::vector<int32_t> host_pos_;
  std::vector<int32_t> host_ids_;
  std::vector<int32_t> picks_host_;
};

// Selects a card for a span and selects the previously live card again when the span ends.
class CardSpan {
 public:
  CardSpan(ErnieSession& s, int card) : s_(s), previous_(s.live_card()) { s_.select_card(card); }
  ~CardSpan() { s_.select_card(previous_); }
  CardSpan(const CardSpan&) = delete;
  CardSpan& operator=(const CardSpan&) = delete;

 private:
  ErnieSession& s_;
  int previous_;
};

}  // namespace trevik::models::ernie55
