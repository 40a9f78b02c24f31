// The native decode-window engine of the qwen4exp family, one per card stage of the model's
// layers: its record, its set-up (the device arena and its carve, the mapped host words, the
// streams and events, the registration with the stall report), the choice of the graph bank,
// the binding of sessions with their graph sets, the batch slots and the tear-down. Log lines
// use the tag "trevik verify"; error messages begin with "verify: ".
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/serve/pool_window.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state_geometry.h"
#include "pack/dense_index.h"

namespace trevik::core {
class ExpertSource;
}
namespace trevik::kernels::cpu {
class ExpertPool;
}
namespace trevik::kernels {
struct DmPeerArgs;
struct GdnCommitLayers;
}

namespace trevik::models::qwen4exp {

// The residency view the serve engine hands to set-up (copied into the engine).
struct TierView {
  const int32_t* vram_table_dev = nullptr;  // per (layer, expert) the VRAM slot, -1 when not in VRAM
  const int32_t* vram_table = nullptr;      // the host copy
  uint64_t slot_base = 0;                   // device address of the VRAM expert slots
  const uint64_t* slot_offsets = nullptr;   // byte offset of each slot (null: slot x slot_bytes)
  int64_t slot_offsets_len = 0;
  int64_t slot_bytes = 0;
};

// A page-locked, mapped (portable in peer mode, or always with `portable`), zero-filled host
// block and its device view.
bool host_alloc_mapped(uint64_t bytes, void*& host, void*& device);
bool host_alloc_mapped(uint64_t bytes, void*& host, void*& device, bool portable);

// One mapped host block: the host pointer and its device view.
struct MappedBlock {
  void* host = nullptr;
  void* dev = nullptr;
  uint64_t bytes = 0;
};

// The saved executable graphs of one session: nine of each bank, then the commit graph.
struct GraphSet {
  std::array<cudaGraphExec_t, 19> graphs{};
  std::array<bool, 19> stale{};
  int64_t stamp = 0;
};

// One slot's K/V record of one attention layer, as the batch attention kernels read it.
struct SlotKvRecord {
  void* k_half;
  void* v_half;
  void* k_int8;
  void* v_int8;
  void* k_int8_scales;
  void* v_int8_scales;
  void* k8v5_k;
  void* k8v5_v;
  int32_t* ring_table;
  void* host_planes[10];
  uint8_t stream_map[64];
  uint8_t stream_map_tail[8];
  float* pool_carry;
  float* pool_sum;
  float* pooled_keys;
  float* carry;
  void* pool_word;
  int32_t cells;
  int32_t pooled_stride;
};
static_assert(sizeof(SlotKvRecord) == 272);

inline constexpr int kVerifyEngineSlots = 16;

struct TailPeerView;  // dm_tail.h

struct VerifyEngine {
  // 1. Links and limits.
  bool high_priority = false;
  std::vector<kernels::SamplerParams> slot_windows;
  kernels::SamplerParams sampler{};
  std::vector<NativeState*> batch_sessions;
  bool batch_recording = false;
  std::map<uint64_t, cudaGraphExec_t> batch_graphs;
  std::map<int32_t, cudaGraphExec_t> batch_commit_graphs;
  std::map<int32_t, uint64_t> batch_last_use;
  uint64_t batch_clock = 0;
  MappedBlock batch_commit_map, seg_map, seg_head_map, qsa_table_map;
  int32_t seg_heads = 0;
  std::vector<uint64_t> slot_kv_tables;
  void* batch_arena = nullptr;
  void* batch_commit_dev = nullptr;
  float* batch_carry = nullptr;
  void* batch_seg_table = nullptr;
  void* batch_seg_heads = nullptr;
  void* batch_qsa_table = nullptr;
  void* batch_qsa_table_half = nullptr;
  void* slot_ple_table = nullptr;
  void* batch_ple_states = nullptr;
  bool batch_tail = false;
  bool slots_streamed = false;
  // Per slot, a position offset added to the rotary positions of its rows (empty: none).
  std::vector<int64_t> slot_pos_offsets;
  // The last batch window: per row its slot and position, per segment its slot and row count.
  std::vector<int32_t> row_slots;
  std::vector<int64_t> batch_positions;
  std::vector<int32_t> batch_slot_ids, batch_seg_rows;
  int32_t batch_segments = 0;
  // The batch rows' PLE keys kept for after the launch (16 bytes a row) and their count.
  std::vector<uint8_t> batch_ple_keys;
  int32_t batch_ple_pending = 0;
  std::vector<int32_t> kept_counts;
  double batch_wait_ms = 0.0, batch_serve_ms = 0.0, batch_prep_ms = 0.0;
  // Installed by the serve engine: true when the byte count of VRAM can be had.
  std::function<bool(uint64_t bytes, std::string& error)> vram_check;
  void* tail = nullptr;  // the device-planned MoE tail (a DmTail): null when it is off
  // Set by the owner before set-up: false keeps the host-side plan of every MoE layer for the
  // engine's life (the device-planned tail is not even considered).
  bool device_tail = true;
  // Set-up found the fused hyper-connection read's contexts ready on the engine's card (the
  // window builder takes the fused FFN-side read only then).
  bool fused_reads = false;
  // Set by the owner before set-up: every hyper-connection read of the engine's windows runs
  // per row, so the engine sets up while the fused read is switched off (the stage
  // measurements, which cut each layer between its reads and writes).
  bool per_row_reads = false;
  // The window in flight runs the device-planned tail (set at its launch).
  bool flight_tail = false;
  // Set-up's last step: whether the MoE tail is planned on the device, and its buffers; true
  // also when the tail is off for a reason it logs; false with the message when a buffer could
  // not be had.
  bool plan_moe_tail(std::string& error);
  // Whether a solo window of `tokens` rows runs the device-planned tail, and a batch window of
  // `rows` rows.
  bool tail_window(int32_t tokens) const;
  bool batch_tail_window(int32_t rows) const;
  // Before a window with the tail: the table uploads and the hand-off words reset (the peer
  // cards' persistent kernels start here once the tail serves peers); after it: their finish.
  bool launch_peer_windows(std::string& error);
  bool finish_peer_windows(std::string& error);
  // The persistent kernel's resources on every peer card of the tail (set-up); the log line's
  // text of the peers served; the release of the peers' hand-off words.
  bool setup_tail_peers(std::string& error);
  std::string tail_peers_text() const;
  void release_tail_words();
  // A window whose graph never started: its launched peer kernels are stopped and waited for
  // (their text, empty when none ran).
  std::string stop_peer_windows();
  // The staged share's addresses brought up to date with the expert source (batch windows).
  bool refresh_staged_addresses(std::string& error);
  // The peer cards the tail serves (set by the owner before set-up; null / empty: none): the
  // peer card whose experts a persistent kernel computes, and the further peers (at most two
  // are served).
  const TailPeerView* peer = nullptr;
  std::vector<const TailPeerView*> further_peers;
  // The CPU expert pool (set by the owner): it runs the warm job between doorbells.
  kernels::cpu::ExpertPool* pool = nullptr;
  // The expert source (set by the owner): the warm job reads its blobs.
  const core::ExpertSource* source = nullptr;
  // After serving `layer` (step `step` of the window): the warm job predicting the next layer,
  // when the tail keeps a warm record and the next layer is the stage's; and its stop.
  void post_warm_job(int64_t layer, int64_t step);
  void close_warm_job();
  int32_t tail_tokens = 0;
  // The tail's residency tables (dm_tail.h, table_uploads.cu): their creation over N entries
  // and L stage layers with the peer cards it serves, the tear-down, the uploads of what changed
  // since the last call, the ordering of another stream after the window work, the landed word.
  bool create_tail_tables(int64_t entries, int64_t stage_layers, const TailPeerView* peer,
                          const std::vector<TailPeerView>& further, std::string& error);
  void drop_tail();
  bool upload_moe_tables(std::string& error);
  bool sync_tables(cudaStream_t other);
  bool upload_landed(uint32_t value, std::string& error);
  void* landed_words_device() const;
  // The reason the tail is off for this stage with `routed_k` picks (empty: it can be planned);
  // turning it off logs the reason and turns route-tail-skip and route-prior off.
  std::string tail_off_check(int32_t routed_k, bool peers) const;
  void turn_tail_off(const std::string& reason);
  // The route statistics report lines (none without a tail or its block).
  std::vector<std::string> route_stats();
  // With --wait-stats: counts a window of `rows` that ran through the tail; every 200th window
  // prints the device waits' statistics to stderr and starts them afresh.
  void count_wait_stats(int32_t rows);
  // The bus rate (bytes per ns); with the staged share on, its split table is rebuilt and sent.
  void set_bus_rate(double rate);
  // The 2 x L per-layer wait counters.
  bool read_layer_waits(std::vector<uint64_t>& out);
  // The layer runs the plain NVFP4 2048 x 512 experts of a window without doorbells.
  bool nvfp4_fast_layer(int64_t layer) const;
  // The GPU stamp sums of GDN and attention layers by phase (ns), the graph-start-to-first-layer
  // sum and the windows folded (window_timing.cpp).
  std::array<double, 33> stamp_gdn{}, stamp_qsa{};
  double stamp_start_to_layer0 = 0.0;
  int64_t stamp_windows = 0;
  void collect_stamps();
  std::string timing_report(const std::string& text);

  // 2. Stage state.
  int32_t device = 0;
  bool zero_doorbell_ok = false;
  bool doorbell_bank = false;
  bool forced_zero = false;
  bool landed_on = false;
  void* landed_words = nullptr;
  uint64_t* slot_offsets_dev = nullptr;
  int64_t first_layer = 0;
  int64_t end_layer = -1;
  void* handoff_in = nullptr;
  void* handoff_out = nullptr;
  VerifyEngine* next_stage = nullptr;
  bool layer_clock = false;
  void* layer_waits = nullptr;
  double bus_rate = 0.0;
  uint64_t* layer_stamps = nullptr;
  std::vector<uint64_t> layer_stamps_host;

  // 3. Inputs of the bound session.
  const pack::DenseTensors* dense = nullptr;
  StateGeometry geometry{};
  bool has_geometry = false;
  NativeState* state = nullptr;
  TierView tier{};
  NativeHead* head = nullptr;
  int32_t capacity = 0;
  int32_t window_tokens = 0;  // rows of the last window
  int64_t window_pos = 0;
  int64_t vocab_rows = 0;

  // Head, logits and bias state.
  int32_t head_topk_cache = -1;
  uint8_t exact_pending = 0;
  // The last window's head was the screened Q6_K head: its logits are exact only at the rows the
  // screen let through (the others hold their proxy scores) until the exact product has run.
  uint8_t screen_pending = 0;
  const int32_t* penalty_history = nullptr;  // the single window's rows' histories (device)
  int32_t penalty_count = 0;
  const int32_t* batch_history = nullptr;  // the batch rows' histories (device)
  int32_t batch_history_stride = 0;
  float* bias_dev = nullptr;           // the request's bias
  float* resample_bias_dev = nullptr;  // the re-sampling bias
  std::vector<float> bias_host;        // the installed bias
  void* logprob_work = nullptr;
  int32_t logprob_rows = 0;

  // 4. Streams and events.
  cudaStream_t stream = nullptr, mix_stream = nullptr;
  std::array<cudaStream_t, 2> side_streams{};
  cudaEvent_t side_event = nullptr, fork_event = nullptr, join_event = nullptr, route_fork_event = nullptr;
  // MoE layers recorded since set-up with their router and shared expert on the side branch.
  int64_t side_branches = 0;
  // Of those, the packed layers whose shared gate came with the FFN-side read.
  int64_t shexp_routes = 0;
  // Hyper-connection reads recorded since set-up as one fused read (either side of a layer and
  // the head's).
  int64_t fused_hc_reads = 0;
  // One-row MoE layers recorded since set-up whose combine was left to the next layer's front,
  // and of those the ones its attention-side fused read took.
  int64_t deferred_combines = 0, combines_in_reads = 0;
  std::array<cudaStream_t, 3> qsa_streams{};
  std::array<cudaEvent_t, 5> qsa_events{};
  cudaStream_t route_stream = nullptr;
  std::array<cudaEvent_t, 2> route_events{};
  cudaStream_t ple_stream = nullptr;
  std::array<cudaEvent_t, 2> ple_events{};
  cudaEvent_t window_event = nullptr;
  cudaStream_t commit_stream = nullptr;
  cudaEvent_t commit_event_handle = nullptr;  // the window end the commit stream waits on
  void* commit_scratch = nullptr;
  cudaStream_t lazy_stream = nullptr;
  std::array<cudaEvent_t, 2> lazy_events{};

  // Hidden-state taps, set by the drafter: the buffer's rows (stride in floats) take the hidden
  // state after each listed layer in list order; the body event lets their consumer start before
  // the head.
  float* tap_buffer = nullptr;
  int64_t tap_stride = 0;
  std::vector<int32_t> tap_layers;
  cudaEvent_t body_event = nullptr;

  // 5. Graphs.
  std::array<cudaGraphExec_t, 9> zero_bank{}, door_bank{};
  cudaGraphExec_t commit_graph = nullptr;
  int64_t bind_clock = 0;
  std::map<const NativeState*, GraphSet> graph_sets;
  NativeState* own_state = nullptr;
  std::array<bool, 9> zero_stale{}, door_stale{};
  bool commit_stale = false;
  bool pdl_live = false, pdl_off = false;

  // 6. Mapped host words, in allocation order.
  MappedBlock tokens_map, rows16_map, heads_map, gdn_map, commit_word, hidden_in_map, row_words_a,
      row_words_b, row_words_c, row_words_d, hidden_map, expert_ids_map, ring_word, served_word,
      plan_word, copies_word, resident_flag, window_word, history_words, routed_rows_map, plan_map;

  // 7. The card and the exp settings.
  int32_t sm_count = 0;
  uint32_t split_ways = 8;
  bool gdn_in_place = true;
  bool mid_rec_flags = false;
  // The GDN output gate is z x sigmoid(z) (the model's gate activation is "silu"), else sigmoid(z).
  bool gate_silu = false;

  // 8. Plan hand-off.
  std::array<int32_t*, 7> plan_views{};
  int64_t plan_words = 0, plan_rows = 0;
  int32_t pcie_budget = 0;
  int32_t tail_skip = 0;
  float prior_lambda = 0.0f;
  int32_t host_step = 0;

  // Set by the owner before set-up: the expert layout's uniform blob bytes, the largest input
  // row bytes and the largest grouped scratch for one row of every layer layout.
  int64_t layout_blob_bytes = 0, layout_input_row_bytes = 0, layout_scratch_row_bytes = 0;

  // 9. The arena and its pieces (carve order).
  void* arena = nullptr;
  uint64_t arena_bytes = 0;
  struct Pieces {
    int32_t* token_ids;
    void *row_info, *head_rows, *commit_words, *ple_rows, *embed_rows, *hc_rows, *mix_rows, *ffn_rows,
        *hc_mix_a, *hc_mix_b, *hc_low, *hc_mix_c, *hc_rows_out, *act_q8, *act_q8_b, *conv_in, *conv_in_b,
        *gdn_dt, *gdn_dt_b, *gdn_out, *gdn_out_b, *gdn_gates, *q_half, *q_rows, *k_rows, *v_rows,
        *index_keys, *index_q, *block_scores, *candidates, *attn_a, *attn_b, *attn_partials,
        *window_carry, *router_logits, *route_weights, *route_ids, *moe_in, *expert_rows,
        *expert_rows_b, *route_c, *route_d, *moe_words, *plan_dev, *stage_table, *q8_0_rows,
        *q8_0_scales, *expert_scratch, *half_rows, *moe_scratch, *head_in, *hc_weights, *shared_gate,
        *shared_up, *shared_out, *logits, *head_scratch, *head_words_a, *head_words_b, *ple_states,
        *hc_state, *hc_state_b, *ple_out, *head_q8;
  } pieces{};

  // 10. The attention candidates, pooled rows and partial floats.
  int64_t qsa_candidates = 0, qsa_pooled_rows = 0, qsa_partials = 0;

  // 11. The two-card split of the LM head by vocabulary (head_split.cu): the main card keeps
  // rows 0 .. head_split_rows - 1 (0: no split), the peer `head_peer` the rest. The plain form
  // computes the peer's rows inside the window graph; the screened form (a Q8_0 panel head)
  // screens them beside the window and hands its candidates back through mapped blocks.
  int32_t head_split_rows = 0;
  int32_t head_peer = -1;
  void* peer_head_rows = nullptr;
  void* peer_head_in = nullptr;
  float* peer_head_out = nullptr;
  float* head_local_out = nullptr;
  void* head_in_host = nullptr;
  float* head_out_host = nullptr;
  cudaStream_t peer_head_stream = nullptr;
  cudaEvent_t peer_head_event = nullptr, head_event = nullptr;
  bool screened_split = false;
  int32_t peer_head_seq = 0;
  bool head_share_on = false;  // the window in flight launched the peer's screened share
  int32_t* peer_list = nullptr;
  void* peer_vscratch = nullptr;
  MappedBlock head_seq_map, head_rows_map, head_list_map;
  cudaStream_t screen_stream = nullptr;
  std::array<cudaEvent_t, 2> screen_events{};
  // Run by the tail's set-up when the tail has a peer card: a failure leaves the head whole with
  // a warning.
  void setup_head_split();
  // Before a window's graph starts: the peer's screened share of the window (true when there is
  // none to run).
  bool launch_head_share(int32_t tokens, std::string& error);
  void drop_head_split();
  // The tail's peer card (-1 without one) and its stream.
  int32_t tail_peer() const;
  cudaStream_t tail_peer_stream() const;

  // 12. The two-card split of the GDN mixers by key head (gdn_split.cpp): the main card keeps
  // `gdn_kept_heads` key heads (0: no split), the peer `gdn_peer` the others; the cut weights,
  // the peer's buffers and the stagings are a GdnSplit (gdn_split.h).
  int32_t gdn_kept_heads = 0;
  int32_t gdn_peer = -1;
  void* gdn_split = nullptr;
  bool state_on_peer = false;     // the bound session's slice is on the peer
  bool split_window = false;      // the current window runs the split
  NativeState* moved_state = nullptr;  // the session whose slice was moved
  // Run by the tail's set-up when the tail has a peer card: a failure leaves the mixer whole
  // with a warning.
  void setup_gdn_split();
  // The bound session's GDN state slice to the peer, or the moved session's back.
  bool move_gdn_slice(bool to_peer, std::string& error);
  // Before a window: a single-session window with the tail runs the split (the bound session's
  // slice moves to the peer when it is not there yet); any other window, a batch window among
  // them, runs the mixer whole (a slice on the peer comes back first).
  bool gdn_split_for_window(bool single_with_tail, std::string& error);
  // The commit of a window that ran the split: the peer's slice advances by the accepted rows
  // of `gdn_map` on the tail's peer stream. The caller waits for it (`wait_peer_commit`), or,
  // under the lazy switch, records the split's commit event (`defer_peer_commit`) and waits at
  // the next full commit or the settle.
  bool commit_peer_slice(std::string& error);
  bool defer_peer_commit(std::string& error);
  bool wait_peer_commit(std::string& error);
  bool peer_commit_pending = false;
  // The main peer kernel's share of the split mixers in its argument record (nothing without a
  // split): the flags, the mixer words of the tail's block, the exchange blocks, the records.
  void gdn_share_args(kernels::DmPeerArgs& a) const;
  // The peer's records follow the engine's output gate (set by the owner after the set-up).
  bool gdn_share_current(std::string& error);
  void drop_gdn_split();

  VerifyEngine() = default;
  VerifyEngine(const VerifyEngine&) = delete;
  VerifyEngine& operator=(const VerifyEngine&) = delete;
  ~VerifyEngine() { shutdown(); }

  bool setup(const pack::DenseTensors& dense, const StateGeometry& geometry, NativeState& state,
             const TierView& tier, NativeHead* head, int32_t capacity, std::string& error);
  // Unregisters and releases everything that was created; never throws; safe to repeat.
  void shutdown();

  // The windows run without the host hand-off.
  bool zero_doorbell() const { return (zero_doorbell_ok && !doorbell_bank) || geometry.experts == 0; }
  // Sets `doorbell_bank` from the residency table (logs a line when it changes).
  void choose_graph();

  bool bind_session(NativeState* session, std::string& error, bool fresh);
  int32_t cached_sets() const;
  // Binds the session, captures its windows of 1 to min(capacity, 8) tokens and binds the
  // previous session again (also after a failed capture).
  bool capture_windows(NativeState* session, std::string& error, bool fresh);
  bool init_slots(const std::vector<NativeState*>& slots, std::string& error);

  // ---- Batch windows ----
  // Checks and uploads the inputs of a batch window of n segments (slot, rows, first position;
  // null counts: one row each) and makes sure its graph exists.
  bool prepare_batch(const int32_t* slots, const int32_t* counts, int32_t n, const int32_t* ids,
                     const int64_t* positions, std::string& error);
  // Makes room for the R-row batch graphs (gives up another row count's when the card is full).
  bool ensure_batch_room(int32_t rows, std::string& error);
  bool capture_batch(int32_t rows, std::string& error);
  bool instantiate_batch(cudaGraphExec_t& slot, cudaGraph_t graph, std::string& error, bool priorities);
  bool batch_pdl_fallback(int32_t rows, const std::string& failure, std::string& error);
  // Runs the batch window over this stage and the next ones; the last stage's ids of every row
  // go to `out`.
  bool run_batch(const int32_t* slots, const int32_t* counts, int32_t n, const int32_t* ids, const int64_t* positions,
                 void (*callback)(void*, const float*, const int32_t*, int32_t, int64_t, float*, int64_t),
                 void* context, int32_t* out, std::string& error);
  // The batch commit graph of R rows: this window's records copied in, then every slot's GDN
  // states and pooled indexer keys advanced by its kept rows.
  bool capture_batch_commit(int32_t rows, std::string& error);
  // Keeps counts[j] rows of segment j (null: every row) and launches the batch commit;
  // `batch_commit` waits for it and commits the next stages.
  bool commit_slots(const int32_t* counts, std::string& error);
  bool batch_commit(std::string& error);
  bool accept_and_commit(const int32_t* counts, std::string& error) {
    return commit_slots(counts, error) && batch_commit(error);
  }
  int64_t batch_commit_start = 0;
  // Samples the rows whose slot settings are not greedy (greedy rows keep the graph's draw).
  bool sample_batch_rows(int32_t rows, std::string& error, bool synchronise);

  // The window graph body: records the T-token window on the stream (null: no body is set).
  std::function<bool(VerifyEngine&, int32_t tokens, cudaStream_t stream, std::string& error)> window_body;
  bool record_window(int32_t tokens, cudaStream_t on, std::string& error);
  // Makes sure the T-token graph of the bank in force exists and belongs to the bound session.
  bool capture_window(int32_t tokens, std::string& error);
  // After a failure with programmatic dependent launch: captures once more without it.
  bool pdl_fallback(int32_t tokens, const std::string& failure, std::string& error);
  // Chooses the bank and captures the windows of 1 to min(capacity, 8) tokens.
  bool capture_bank(std::string& error);
  // The key of a batch window graph: the bank bit and the row count.
  uint64_t batch_key(int32_t rows) const {
    return (doorbell_bank ? (uint64_t{1} << 63) : 0) | (static_cast<uint64_t>(static_cast<uint32_t>(rows)) << 32);
  }
  // Gives up the least recently used other row count's batch graphs of the bank in force;
  // true when it picked one.
  bool drop_batch_graphs(int32_t needed);
  // Updates a stale executable in place or instantiates `graph` into the empty slot.
  bool instantiate_graph(cudaGraphExec_t& slot, bool& stale, cudaGraph_t graph, unsigned long long flags);

  // The head's short list: the k the next window's head produces (0: full logits), its write.
  int32_t head_topk() const;
  void set_head_topk(int32_t k);
  // Whether the window head of T rows is the screened Q6_K head: the stage ends the model and
  // holds a Q6_K head with its proxy pack and the screen's scratch, for a shape the screen takes.
  bool screened_head(int32_t tokens) const;
  // The full logits of the last window when only the short list or the screen was made.
  bool exact_pass();
  // Makes the logits of T rows exact before a draw that needs more than the head's candidates.
  bool exact_head(int32_t tokens, std::string& error);
  // Host reads of the last window's logits (rows past its rows refused) and log-probabilities
  // (520 bytes a row), the re-sampling of one row with a bias, the request's bias.
  bool read_logits_row(int32_t row, float* out);
  bool read_logits_rows(int32_t first, int32_t count, const int32_t* ids, int32_t top_n, void* out, bool exact);
  bool resample_row(int32_t row, int64_t position, const std::vector<float>& bias, int32_t& out, std::string& error);
  bool logit_bias(const std::vector<float>& bias, std::string& error);
  VerifyEngine& last_stage();

  // The arena's carve over `base` (null: only the sum); answers the bytes.
  uint64_t carve(uint8_t* base);

  // The engine prints its window line into a stall report.
  void stall_lines(std::FILE* file) const;

  // ---- The window run and the doorbell hand-off ----
  // The host work of one MoE layer: (context, activation rows, expert ids, T, k, the CPU
  // output rows, the absolute layer).
  using LayerCallback = void (*)(void* context, const float* rows, const int32_t* ids, int32_t tokens, int64_t k,
                                 float* cpu_rows, int64_t layer);
  void* next_context = nullptr;
  int32_t flight_rows = 0;
  int64_t flight_pos = 0;
  int64_t steps_served = 0;
  uint8_t waiting = 0;
  uint32_t polls = 0;
  int64_t wait_start_ns = 0, last_query_ns = 0;
  uint8_t ple_host = 0, ple_sent = 0, stochastic = 0, has_bias = 0, penalized = 0, sampled_at_launch = 0;
  int32_t one_token_bank = -1;
  std::atomic<uint8_t> hung{0};
  uint8_t batch_last = 0, small_topk = 0;
  double wait_ms = 0.0, serve_ms = 0.0, prep_ms = 0.0, launch_ms = 0.0;
  int64_t windows = 0;
  std::vector<uint8_t> ple_keys;
  std::vector<int32_t> window_ids;  // the last uploaded tokens (read by the commit)
  HostPlan host_plan;
  int64_t position_offset = 0;
  std::function<void()> after_launch;
  std::function<void()> deferred_job;
  // The clock of the host limits (steady nanoseconds); tests install their own.
  std::function<int64_t()> clock_ns;
  int64_t now_ns() const;

  void set_position_offset(int64_t offset) { position_offset = offset; }
  // The position base of the bound session's windows, on this stage and every next one: added
  // to each row's rotary position in the per-window position words. With the image position
  // table a session's rows then read its own block of the table (without a block, the shifted
  // positions of the text after its pictures), while the captured graphs, which hold only the
  // words and the table's start, stay valid for every session and conversation.
  void set_position_base(int64_t base) {
    for (VerifyEngine* s = this; s != nullptr; s = s->next_stage) s->position_offset = base;
  }
  // A slot's base in the batch windows, on this stage and every next one (the per-slot table
  // grows with zeros).
  void set_slot_position_base(int32_t slot, int64_t base) {
    if (slot < 0) return;
    const auto at = static_cast<size_t>(slot);
    for (VerifyEngine* s = this; s != nullptr; s = s->next_stage) {
      if (s->slot_pos_offsets.size() <= at) s->slot_pos_offsets.resize(at + 1, 0);
      s->slot_pos_offsets[at] = base;
    }
  }
  void set_after_launch(std::function<void()> action) { after_launch = std::move(action); }
  // The penalty histories of the next single windows (`penalty_count` ids a row, row by row) and
  // of the next batch windows (`batch_history_stride` ids a row), device tables on this stage
  // and every next one; none and 0 clear them.
  void set_penalty(const int32_t* table, int32_t count) {
    for (VerifyEngine* s = this; s != nullptr; s = s->next_stage) {
      s->penalty_history = count > 0 ? table : nullptr;
      s->penalty_count = table != nullptr && count > 0 ? count : 0;
    }
  }
  void set_batch_penalty(const int32_t* table, int32_t count) {
    for (VerifyEngine* s = this; s != nullptr; s = s->next_stage) {
      s->batch_history = count > 0 ? table : nullptr;
      s->batch_history_stride = table != nullptr && count > 0 ? count : 0;
    }
  }
  // The draw of a single window's rows from `position` on: the engine's settings with the list
  // and draft fields as the caller sets them, the penalty window kept only with a history.
  kernels::SamplerParams window_draw(int64_t position) const;
  // Whether the engine's settings apply a penalty over the history it holds.
  bool penalties_on() const;
  void set_deferred_job(std::function<void()> job) { deferred_job = std::move(job); }
  std::function<void()> take_deferred_job() {
    std::function<void()> job = std::move(deferred_job);
    deferred_job = nullptr;
    return job;
  }

  // The words of the served block beside `served_word` (null without the block).
  uint32_t* ple_word() const;
  uint32_t* handoff_word() const;

  bool run_window(int32_t tokens, const int32_t* ids, int64_t position, LayerCallback callback, void* context,
                  int32_t* out, std::string& error);
  bool launch_window(int32_t tokens, const int32_t* ids, int64_t position, std::string& error);
  // 1: every layer of the stage is served, 0: the GPU has not rung the current step, -1: failed.
  int follow_layers(LayerCallback callback, void* context, std::string& error);
  bool finish_window(int32_t* out, std::string& error);
  void prepare_inputs(int32_t tokens, const int32_t* ids, int64_t position);
  // The stage reads PLE rows (the session's binding is complete and the stage holds layer 1).
  bool reads_ple() const;
  // The host's gather of the window's PLE rows into `hidden_in_map`; a failure releases the
  // window's waits.
  bool gather_ple(std::string& error);
  bool check_device_waits(std::string& error);
  bool check_zero_doorbell(std::string& error);
  void reset_plan_pointers();
  // Hands step `step`'s rows and picks of `rows` tokens to the layer callback: the window's
  // hand-off buffers, or with the device-planned tail the rows and plan record it published (its
  // ids and each entry's kind, which the host takes as its classes).
  void serve_host_layer(LayerCallback callback, void* context, int32_t step, int32_t rows, bool with_tail,
                        int64_t layer);
  void raise_served();
  static void advance_word(uint32_t* word, uint32_t value);
  static void ring_hook(void* engine);
  static void copies_hook(void* engine);
  // Releases the waits of every stage from `first` up to, not including, `stop`.
  static void release_chain(VerifyEngine* first, VerifyEngine* stop);

  // ---- Stall release ----
  bool release_waits(int64_t limit_ms);
  std::string stall_dump(const std::string& text);
  std::string device_plan_text(const std::string& text) const;
  void print_stall_line(std::FILE* file) const;

  // ---- Commit of accepted rows ----
  uint32_t commit_seq = 0;
  int32_t pending_rows = 0;
  uint8_t event_recorded = 0, early_mismatch = 0, window_event_pending = 0, lazy_gdn_pending = 0;
  double commit_ms = 0.0;
  // Per bank (1 doorbell, 0 zero-doorbell) one byte per GDN layer of the model: its one-token
  // graph updates the layer's recurrent state in place.
  std::array<std::vector<uint8_t>, 2> in_place;
  int32_t early_setting = -1;   // the exp setting "commit_early", read once
  bool capture_commit(std::string& error);
  // "blk.L.suffix" of the dense tensors; when missing, the error (if still empty) names it.
  const pack::DenseTensor* layer_tensor(int64_t layer, const std::string& suffix, std::string& error) const;
  bool commit_rows(int32_t rows, std::string& error, int flags);
  bool commit_event(int32_t rows, std::string& error);
  bool commit_pending(std::string& error);
  bool commit_early(std::string& error);
  bool commit(std::string& error);
  bool wait_commit_seq();
  void join_commit(bool flush);
  void flush_lazy_commit();
  bool lazy_commit_applies() const;
  bool lazy_gdn_applies() const;
  // Whether the solo window of `tokens` rows carries the lazy GDN branch: the lazy GDN commit
  // applies and the window runs the device-planned tail.
  bool lazy_branch(int32_t tokens) const;
  // The GDN commit record of `layers` GDN layers from GDN slot `slot` over the window's rows
  // (zero layers when the session holds no GDN state).
  void gdn_commit_args(int64_t slot, int64_t layers, kernels::GdnCommitLayers& rec) const;
  // The stage's record (its first layer only where the lazy GDN commit takes the rest) and the
  // lazy record of the stage's GDN layers after the first.
  void stage_gdn_commit_args(kernels::GdnCommitLayers& rec) const;
  void lazy_gdn_commit_args(kernels::GdnCommitLayers& rec) const;
  // The next commit sequence number (never 0).
  uint32_t next_commit_seq() const { return commit_seq == 0xFFFFFFFFu ? 1u : commit_seq + 1u; }
  // Fills the commit control block for n kept rows.
  void fill_commit_map(int32_t rows);

 private:
  bool create_streams(std::string& error);
  bool alloc_mapped(std::string& error);
  bool all_resident() const;
  bool shut = false;
};

// The engines the stall report sees: the 16-entry table and the latest engine.
VerifyEngine* verify_registered(int index);
VerifyEngine* verify_latest();
// The stall report's hooks.
void verify_stall_report(std::FILE* file);
void verify_release_all(std::FILE* file);
// "; its GPU waits were released and the GPU finished" or the text of a GPU that did not finish.
std::string release_text(bool finished);
// The process-wide lazy commit switch.
void set_lazy_commit(bool on);
bool lazy_commit_mode();

}  // namespace trevik::models::qwen4exp
