// The multi-token-prediction draft layer of the qwen4exp family: one extra transformer layer the
// pack carries (hyper-connection mixes, attention with a K/V of its own, a routed MoE of 2-bit
// experts and a shared expert) that turns the target's last-layer rows and the embedding of the
// accepted token into the next token. This record owns that layer's weights, its live K/V and the
// per-slot K/V stores, its working arena, the mapped words the draft graphs read and write, its
// streams and captured graphs, the reduced draft head and the draft loop with its continuation
// test.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kv_cells.h"
#include "kernels/sampler_params.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/state/kv_arena.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/state_geometry.h"
#include "ngram/ple_rows.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::qwen4exp {

// One line of the draft layer's dense index.
struct DenseEntry {
  std::string name;  // within the draft layer, without the "mtp." prefix
  std::string type;  // "bf16", "f32", "q8_0" or "fp8"
  int64_t dim0 = 0, dim1 = 0;
  uint64_t offset = 0;  // inside the dense section; after the layout, inside the dense block
  uint64_t bytes = 0;
  const void* device = nullptr;  // a copy of its own (8-bit or FP8 mixes), preferred by lookups

  // A BF16 hyper-connection mix matrix whose 8-bit copy lives with the hc8 copies.
  bool is_hc_matrix() const;
};

// The pack's draft-layer sections.
struct MtpSections {
  pack::PackSection dense, dense_index, experts, draft_vocab;
};

// The dense index: six fields a line (name, type, dim0, dim1, offset, bytes), "#" lines and empty
// lines skipped, entries in line order.
bool read_dense_index(const pack::PackSection& section, std::vector<DenseEntry>& out, std::string& error);
bool parse_dense_index(const std::string& text, std::vector<DenseEntry>& out, std::string& error);

// Bytes of one draft-layer expert: gate, up and down, F x E values each, Q2_0 (18 bytes per 64).
uint64_t mtp_expert_bytes(const StateGeometry& g);
// The target's geometry with `experts` counted from the experts section (when it holds one).
StateGeometry& mtp_geometry(StateGeometry& dst, const MtpSections& sections, const StateGeometry& target);

struct MtpWeights {
  // The VRAM the draft layer's weights take once loaded.
  static bool vram_bytes(const MtpSections& sections, const StateGeometry& g, uint64_t& bytes, std::string& error);
};

// The continuation test's inputs copied from a slot's draft calibration.
inline constexpr int kMtpCalibrationWords = 35;

// RAM-held routed-expert megabytes per expert, set once by the start's residency report.
void set_ram_expert_mb(float mb);
float ram_expert_mb();

// One K/V plane of the live draft layer: its device base and bytes per block of 4 positions.
struct MtpKvPlane {
  void* base = nullptr;
  uint64_t block_bytes = 0;
};

// out[t][s][i] = streams[t][s][i] + row[t][i] (the window helper, kept in a unit of its own: its
// q8_1 block is not the products').
void mtp_add_streams(const float* streams, const float* row, float* out, int64_t width, int stream_count, int tokens,
                     cudaStream_t stream);

// The head type of a main head: its GGUF type id (8 Q8_0, 13 Q5_K, 14 Q6_K), -1 for int8 rows.
int32_t mtp_head_type(const NativeHead& h);

// The greedy pick where the cluster pick cannot run: a greedy sampling pass over rows x vocab
// logits, each pick's probability, and the picks mapped through `map` (when set).
void mtp_greedy_pick(const float* logits, int rows, int vocab, const int32_t* map,
                     const kernels::SamplerParams* params, int32_t* ids, float* probs, cudaStream_t stream);

// Each of `rows` position records (QsaStep words) gets the list of its last `window` positions
// in row r of `lists` (stride `stride`) and that count as its budget.
void mtp_window_lists(int32_t* records, int rows, int window, int32_t* lists, int64_t stride, cudaStream_t stream);

// False with "mtp: " + the CUDA text when `stream` is capturing into an invalidated capture: the
// kernel launchers end the process on a launch into one, so a recording stops before its first
// launch and the capture fails as any other (the draft loop then falls back to per-step graphs).
bool mtp_capture_usable(cudaStream_t stream, std::string& error);

struct MtpDrafter {
  using DrafterPtr = MtpDrafter*;

  // Bound at init.
  int device = 0;
  StateGeometry g;
  NativeState* state = nullptr;
  NativeState* solo_state = nullptr;
  int64_t T = 0;
  pack::PackSection vocab_section;

  // Weights.
  std::vector<DenseEntry> dense_index;
  uint8_t* dense = nullptr;
  uint64_t dense_bytes = 0;
  uint8_t* experts = nullptr;
  uint64_t expert_bytes = 0;
  void* kv = nullptr;
  QsaLayerState kv_state;
  bool kv_built = false;
  uint64_t kv_bytes = 0;  // the live K/V's own allocation
  uint64_t vram_bytes = 0;

  // Working memory.
  uint8_t* arena = nullptr;
  uint64_t arena_bytes = 0;
  int32_t* ids = nullptr;        // mapped: the window's token ids
  int32_t* quads = nullptr;      // mapped: one position quad per row (2T + 4)
  int32_t* rope_pos = nullptr;   // mapped: one rotary position per row and query head
  uint8_t* ctl = nullptr;        // mapped: the draft control block (256 bytes)
  int32_t* out_ids = nullptr;    // mapped: drafted ids, -1 until written
  float* out_probs = nullptr;    // mapped: the drafted ids' probabilities
  int32_t* attn_index = nullptr;  // in the arena: T rows of attn_rows positions
  int64_t ctx_limit = 0;
  int64_t prompt_end = 0;
  int64_t attn_rows = 0;
  int64_t attn_partials = 0;
  cudaStream_t stream = nullptr;
  cudaStream_t side_stream = nullptr;
  cudaStream_t prefetch_stream = nullptr;
  std::array<cudaEvent_t, 2> side_events{};
  std::array<cudaEvent_t, 2> prefetch_events{};
  uint64_t* stamps = nullptr;  // two device timestamps per draft, with the profile flag
  std::vector<void*> hc_fp8_copies;
  double prefill_ms = 0, draft_ms = 0;
  int64_t drafts = 0;

  // Continuation test.
  float threshold = -1.0f;
  float host_threshold = -1.0f;
  std::array<float, kMtpCalibrationWords> calibration{};
  int32_t steps_planned = 0;
  int32_t max_drafts = 15;

  // Draft head.
  const pack::TensorMap* model = nullptr;
  NativeHead* head = nullptr;
  const float* relay_src = nullptr;
  float* relay = nullptr;
  float* relay2 = nullptr;
  float* logits = nullptr;
  void* head_rows = nullptr;
  int32_t* head_ids_d = nullptr;
  int32_t* ctx_ids_d = nullptr;
  void* argmax = nullptr;
  bool rows_from_main = false;
  int32_t q4head = -1;  // the "mtp_q4head" setting once read
  int64_t n_vocab = 0;
  std::vector<int32_t> head_table;  // the head's id table: base ids, ctx_cap slots (-1), added ids
  int64_t head_n = 0;
  uint64_t proxy_n = 0;
  uint64_t base_n = 0;
  int64_t ctx_cap = 0;
  int64_t ctx_n = 0;
  std::vector<uint8_t> added_marks;
  std::vector<uint8_t> in_head;
  std::vector<int32_t> ctx_pending, ctx_ids;
  int32_t bank = 0;
  int32_t tier_countdown = 0;
  // Cheaper forms of the head's rows (Q8_0 main heads with "mtp_q4head" set): Q4_0 blocks of the
  // head's rows, or of the whole vocabulary in mode 2; the 2-bit screen of the whole vocabulary
  // in mode 3 (widths 2048 and 3072) with its group scratch.
  void* q4_head = nullptr;
  void* screen = nullptr;
  void* screen_scales = nullptr;
  // The packed 2-bit proxy of the first proxy_n rows (width 2560) and its per-32-row records.
  void* proxy = nullptr;
  void* proxy_scales = nullptr;
  // An int8 main head's row list: the id table with every empty context slot reading the first
  // id (the int8 row product reads every listed row; those slots are masked after it).
  int32_t* head_read_d = nullptr;
  std::vector<int32_t> read_fill;
  // With "spec_log" set: the id table and every step's logits row in pinned host memory, the
  // step's slot `head_slot` of spec_log_n floats.
  int32_t spec_log = -1;
  std::vector<int32_t> head_ids;
  float* spec_log_rows = nullptr;
  int64_t spec_log_n = 0;
  int64_t head_slot = 0;
  // With a capture store set (mtp_capture): the device slots, one a draft step (k of 1 .. 15 at
  // k x capture_slot_floats()), that the step graphs recorded while it is set copy the step's
  // input row (hc_count x hidden), final-read row (hidden), head logits (n_vocab), attention
  // output (hidden) and MoE output (hidden) into, and after them (capture_round_at()) the round
  // graphs their rows' final-read rows (up to 8 x hidden), logits (8 x n_vocab), attention
  // outputs and MoE outputs (8 x hidden each), which the steps write again in the layer's own
  // buffers; and whether step k's head (0: the round's) writes those logits (the top-1 forms and
  // a reduced head write none).
  float* capture_steps = nullptr;
  std::array<bool, 16> capture_logits{};
  bool head_wrote_logits = false;
  uint64_t capture_slot_floats() const { return row_floats() + static_cast<uint64_t>(3 * g.hidden + n_vocab); }
  uint64_t capture_round_at() const { return 16 * capture_slot_floats(); }
  uint64_t capture_floats() const { return capture_round_at() + 8 * static_cast<uint64_t>(3 * g.hidden + n_vocab); }
  // The settings of the greedy pass that replaces the cluster pick where it cannot run (host
  // memory a captured graph reads).
  kernels::SamplerParams greedy_params;

  // Batch K/V stores (S = slots).
  int32_t slots = 0;
  int32_t live_store = 0;
  int32_t solo_store = -1;  // the store the solo drafts use (negative: the solo store)
  std::vector<std::unique_ptr<KvArena>> stores;
  std::vector<int32_t> store_offset;
  std::vector<int64_t> store_fill;
  std::vector<int64_t> slot_context;
  std::vector<int64_t> store_blocks;
  std::vector<int64_t> store_ring;
  uint64_t block_bytes = 0;
  std::array<uint64_t, 4> plane_offset{};
  int64_t dirty_lo = 0, dirty_hi = 0;
  std::vector<std::vector<int32_t>> kept_ids;
  std::vector<float*> kept_rows;
  std::vector<int64_t> kept_start;
  float* row_staging = nullptr;
  float* row_copy = nullptr;
  bool store_no_backing = false;
  // Runs the draft layer over the n rows staged in the arena (ids_d, quads_d, rope_d, rows_d):
  // the prompt-pass graph for n rows, set up by the draft-layer graph. Without it the prompt
  // pass is refused.
  std::function<bool(int64_t n, std::string& error)> layer_pass;
  int32_t* prefill_inputs = nullptr;  // device: the prompt pass's input records
  uint64_t prefill_values = 0;

  // Arena buffers the staging writes.
  int32_t* ids_d = nullptr;
  int32_t* quads_d = nullptr;
  int32_t* rope_d = nullptr;
  uint8_t* ctl_d = nullptr;
  float* rows_d = nullptr;
  const float* rows_src = nullptr;  // the verify engine's window rows
  float* streams_d = nullptr;
  float* embed = nullptr;
  float* embed_norm = nullptr;
  float* embed_fc = nullptr;
  float* hidden_norm = nullptr;
  float* hidden_fc = nullptr;
  float* x_d = nullptr;
  float* attn_coef = nullptr;
  float* hc_scratch = nullptr;
  void* q8_act = nullptr;
  float* k_d = nullptr;
  float* v_d = nullptr;
  float* mlp_coef = nullptr;
  float* stream_scale = nullptr;
  float* attn_out = nullptr;
  float* qg_d = nullptr;
  float* q_d = nullptr;
  float* attn_d = nullptr;
  float* attn_gated = nullptr;
  float* partials_d = nullptr;
  float* router_logits = nullptr;
  float* expert_w = nullptr;
  int32_t* expert_ids = nullptr;
  float* shared_out = nullptr;
  float* expert_out = nullptr;
  float* moe_out = nullptr;
  float* final_d = nullptr;
  int32_t* entry_of_pos = nullptr;
  int32_t* token_of_pos = nullptr;
  uint64_t* group_weights = nullptr;
  int32_t* group_start = nullptr;
  int32_t* group_counts = nullptr;
  uint8_t* act_q8 = nullptr;
  float* act_scales = nullptr;
  void* moe_scratch = nullptr;
  float* shexp_scratch = nullptr;  // the shared expert's gate rows, up rows and gate logits
  int32_t* pick_ids = nullptr;
  float* pick_probs = nullptr;
  // The token embedding table (null: the process-wide one).
  const NativeEmbedding* embedding = nullptr;
  // Prompt-pass graphs per chunk rows (1..8); round graphs per bank and window rows, step graphs
  // per bank and step.
  std::array<cudaGraphExec_t, 9> prefill_graphs{};
  std::array<std::array<cudaGraphExec_t, 9>, 2> round_graphs{};
  std::array<std::array<cudaGraphExec_t, 16>, 2> step_graphs{};
  // Conditional draft graphs per bank and window rows, with the steps each was captured for.
  std::array<std::array<cudaGraphExec_t, 9>, 2> cond_graphs{};
  std::array<std::array<int64_t, 9>, 2> cond_steps{};
  bool cond_failed = false;
  bool stream_dirty = false;
  std::function<void()> on_draft;  // one-shot host work run while the card drafts
  // The per-layer-embedding row keys the last draft handed the PLE reader's queue ahead of the
  // next window (the accepted token, then each draft the continuation test kept), in order.
  std::vector<ngram::PleRowKey> ple_ahead;

  MtpDrafter() = default;
  MtpDrafter(const MtpDrafter&) = delete;
  MtpDrafter& operator=(const MtpDrafter&) = delete;
  ~MtpDrafter() { release(); }

  // Set-up: weights (their bytes queued into `plan`), live K/V, stores, arena, mapped words,
  // streams. `context_limit` in (0, cells) keeps the K/V as a ring of that window.
  bool init(const MtpSections& sections, const StateGeometry& geometry, NativeState& bound, int64_t max_t,
            core::LoadPlan& plan, std::string& error, int64_t context_limit = 0);
  // Frees everything; safe after a failed init and twice.
  void release();

  // Weight lookups over the dense index by exact name (first match).
  const DenseEntry* tensor_info(const std::string& name) const;
  const void* lookup_tensor(const std::string& name) const;
  const float* lookup_f32(const std::string& name) const;
  const void* lookup_mix(const std::string& name) const;
  const void* lookup_q8(const std::string& name) const;

  // The reduced draft head over the main head's rows (the head must be loaded); `rows` the verify
  // engine's window rows, or null until a later call binds them. A second call keeps the head.
  bool load_head(const pack::TensorMap& tensors, NativeHead& main_head, const float* rows, std::string& error);
  // The VRAM the draft head still needs (an upper estimate counting 512 context rows).
  int64_t head_bytes(uint64_t row_bytes, int32_t head_type, int64_t rows) const;
  int32_t q4head_mode();
  int32_t spec_log_mode();  // "spec_log", read once and kept (0 or 1)
  // Writes the pending context rows into the head (ids and gathered rows) on `s`.
  void flush_context_rows(cudaStream_t s);
  // Draft head: lays out the id table over a draft vocabulary (little-endian int32 ids) for a
  // main head of `head_type` (8 Q8_0, 13 Q5_K, 14 Q6_K, -1 int8 rows). A vocabulary that is
  // absent or malformed leaves the head over the whole vocabulary (true); an id outside it fails.
  bool set_draft_vocab(const std::vector<uint8_t>& bytes, int64_t vocab, int32_t head_type, std::string& error);
  void add_context_token(int32_t id);
  void note_tokens(const int32_t* ids, int64_t count);
  void reset_context_rows(const int32_t* history, int64_t end);
  // Marks the pending context rows written (flush_context_rows without the device copies).
  void take_context_rows();
  // The head step over the c final rows in final_d (recorded on the draft stream): each row's
  // pick and its probability into pick_ids and pick_probs, through the cheapest form that
  // applies (the screen, the proxy, the exact top-1 head, else full logits and a greedy pick).
  bool record_head(int64_t c, std::string& error);
  // Once per draft: an added-tier id among the window's ids opens bank 1 for 32 drafts.
  void choose_bank(const int32_t* window_ids, int64_t n);

  // Draft loop: the window's arguments (n rows, accepted row a) and, for m draft steps, the
  // mapped words the round and step graphs read (ids, position quads, rotary positions, cleared
  // out words and the control block).
  bool draft_arguments_ok(int64_t n, int64_t a, std::string& error) const;
  void stage_draft_words(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int64_t m);
  // Drafts up to min(max_drafts, T - 1) tokens after a window of n rows (ids at positions p..)
  // whose row a was accepted: the round graph runs the layer over the window's rows and drafts
  // from row a, then one step graph per further draft while the continuation test holds.
  // drafts_out (and probs_out) hold T - 1 entries, zero past the drafted count.
  bool draft(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int32_t* drafts_out, std::string& error,
             float* probs_out = nullptr, int32_t* n_out = nullptr);
  // draft after moving the window rows into place: from the rows on another card (relay_rows),
  // from the serve engine's solo rows (stage_commit), or for a batch slot's store (stage_rows:
  // its kept rows flushed and its K/V live first).
  bool relay_rows(int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int32_t* drafts_out, std::string& error,
                  float* probs_out = nullptr, int32_t* n_out = nullptr);
  bool stage_commit(const float* rows, int64_t n, const int32_t* window_ids, int64_t p, int64_t a, int32_t* drafts_out,
                    std::string& error, float* probs_out = nullptr, int32_t* n_out = nullptr);
  bool stage_rows(int32_t store, const float* rows, int64_t n, const int32_t* window_ids, int64_t p, int64_t a,
                  int32_t* drafts_out, std::string& error, float* probs_out = nullptr, int32_t* n_out = nullptr);
  // The round graph of n window rows and the step graph of step k (1..T - 2), captured once.
  bool capture_round(int64_t n, std::string& error);
  bool capture_step(int64_t k, std::string& error);
  // The conditional draft graph of n window rows and m drafts (2..15): the round, then one If
  // node per further step whose condition the step before sets on the card (the continuation
  // test there). A failure is logged once and leaves the drafter on per-step graphs for good.
  bool capture_cond_graph(int64_t n, int64_t m);
  // Pre-captures the conditional graphs for 1..min(T, 8) window rows (both banks when the head
  // has added rows); true even when that fails (per-step graphs then).
  bool draft_graph(std::string& error);
  // Gives up the round and conditional graphs (they read the window rows bound when they were
  // recorded); the next draft records them again.
  void drop_window_graphs();
  // With a capture store set, the step slots made (the graphs recorded without their copies
  // dropped first); nothing without one.
  bool ready_step_capture(std::string& error);
  // What the round and step graphs record (the stream capturing).
  bool record_round(int64_t n, std::string& error);
  bool record_step(int64_t k, std::string& error);
  // Spins until out_ids[step] is written, or the draft stream is idle with it still unwritten.
  void wait_draft_word(int64_t step) const;

  // Continuation test.
  float derived_threshold() const;
  bool keep_drafting(const float* probs, int j) const;
  void set_calibration(const float* words);

  // K/V stores.
  int kv_planes(std::array<MtpKvPlane, 4>& planes) const;
  int64_t store_pages(int32_t store) const;
  void mark_rows(int64_t lo, int64_t hi);
  bool swap_kv(int32_t store, std::string& error);
  // The base added to the rotary positions of a K/V store's rows (the list grows with zeros).
  void set_position_base(int32_t store, int32_t base) {
    if (store < 0) return;
    if (store_offset.size() <= static_cast<size_t>(store)) store_offset.resize(static_cast<size_t>(store) + 1, 0);
    store_offset[static_cast<size_t>(store)] = base;
  }
  // The K/V store the solo drafts read and write: the solo store, or a served slot's own store
  // while that slot's solo windows run.
  int32_t solo_kv() const { return solo_store >= 0 && solo_store < slots ? solo_store : slots; }
  // Binds the solo drafts to a K/V store (a slot's own, or the solo store `slots`; live from
  // here on) and to the state whose history their read-ahead follows.
  bool bind_solo(int32_t store, NativeState* bound, std::string& error);
  // The live K/V after a swap to the solo drafts' store (`solo_kv`: the solo store, or the
  // slot's own while a slot's read feeds it); a failed swap is logged.
  QsaLayerState& ensure_store();
  bool keep_rows(int32_t store, const float* rows, const int32_t* ids, int64_t count, int64_t position,
                 std::string& error);
  bool flush_store(int32_t store, std::string& error);
  // The draft layer's prompt pass over rows (H x E floats each, on the card) at a position, in
  // chunks of up to min(T, 8) rows; with a context limit the rows a ring would drop are skipped.
  bool prefill(const float* rows, const int32_t* ids, int64_t count, int64_t position, std::string& error);
  bool prefill_checked(const float* rows, const int32_t* ids, int64_t count, int64_t position, std::string& error);
  const float* keep_rows_from(const float* rows, int64_t count, std::string& error);
  bool copy_kv(int32_t from, int32_t to, int64_t positions, std::string& error);
  // Saves the live ring's newest blocks to its pinned host copy (a ring with batch stores only).
  bool save_ring(std::string& error);
  // The draft layer's K/V of a store's conversation into a checkpoint's cells record.
  bool save_kv(int32_t store, int64_t positions, core::KvCells& cells, std::string& error);
  void copy_blocks(int32_t to, bool to_is_live, int32_t from, bool from_is_live, int64_t first, int64_t end,
                   const std::array<MtpKvPlane, 4>& planes, int count);

  // Records the draft layer's prompt pass over c staged rows on the draft stream (it must be
  // capturing): the token embeddings and the hidden rows through their norms and projections
  // into the hyper-connection streams, the attention read, and the keys and values appended into
  // the live K/V at the rows' positions. The rest of the layer does not change the K/V.
  bool record_kv_pass(int64_t c, std::string& error);
  // Records one pass of the whole draft layer over c staged rows (quads and rotary rows from row
  // 0): the prompt pass, then the query and the attention over the row's positions, the gate and
  // o_proj, the MLP read, the router, the routed experts and the shared expert, the final mixer
  // read and the head step, which leaves each row's pick and its probability in pick_ids and
  // pick_probs.
  bool record_layer(int64_t c, std::string& error);
  // With a context limit, the attention lists of c staged rows: each row's last ctx_limit
  // positions, so that no row reads before its position minus the limit (nothing without one).
  void record_attention_lists(int64_t c);
  // The prompt-pass graph of n rows, captured once.
  bool capture_prefill(int64_t n, std::string& error);

  uint64_t row_floats() const { return static_cast<uint64_t>(g.hc_count * g.hidden); }

 private:
  bool init_kv(int64_t context_limit, std::string& error);
  bool init_hc_copies(core::LoadPlan& plan, std::string& error);
  bool init_stores(std::string& error);
  uint64_t carve_arena(uint8_t* base);
  bool live_is_store(int32_t store) const { return store == live_store; }
  int64_t live_blocks() const { return kv_state.blocks; }
  void* store_base(int32_t store) const;
};

}  // namespace trevik::models::qwen4exp
