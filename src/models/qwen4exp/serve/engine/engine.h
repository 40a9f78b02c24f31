// The qwen4exp serve engine: one object per serve run, behind every session the serve runtime
// drives. The staged start hands it the loaded model (`EngineRefs`); the engine sets up its
// verify engine, binds the sessions' windows, reads prompts through decode windows, keeps the
// accepted rows, parks and restores a slot's cells and running state, and hands its sessions to
// the serve runtime. Log lines use the tag "trevik serve".
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kv_cells.h"
#include "core/probe_env.h"
#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/options.h"
#include "models/qwen4exp/serve/engine/draft_calibration.h"
#include "models/qwen4exp/serve/engine/images.h"
#include "models/qwen4exp/serve/engine/prompt_loan.h"
#include "models/qwen4exp/serve/adaptive_tier.h"
#include "models/qwen4exp/serve/pool_window.h"
#include "models/qwen4exp/serve/window_hooks.h"
#include "models/qwen4exp/state_geometry.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"

namespace trevik::core {
class ExpertCache;
class ExpertSource;
class FileExpertSource;
class PeerExperts;
struct RunningStateRegions;
}  // namespace trevik::core
namespace trevik::kernels::cpu {
class ExpertPool;
}
namespace trevik::pack {
class PackFile;
struct DenseTensors;
}  // namespace trevik::pack

namespace trevik::models::qwen4exp {
class Prefill;
}

namespace trevik::models::qwen4exp::serve {

inline constexpr const char* kServeTag = "trevik serve";

// Where a kept prompt reader is laid out: set up for chunks of `capacity` tokens (0: not set up)
// and laid out for chunks of `tokens` in `bytes` at `block`, reading into `session`.
struct ReaderLayout {
  int64_t capacity = 0;
  bool laid = false;
  void* block = nullptr;
  uint64_t bytes = 0;
  int64_t tokens = 0;
  NativeState* session = nullptr;
  void laid_out(void* at, uint64_t n, int64_t chunk, NativeState* s) {
    laid = true;
    block = at;
    bytes = n;
    tokens = chunk;
    session = s;
  }
};
// The running-state header: two history marks, the image span count and 256 spans of 16 bytes.
inline constexpr size_t kStateHeaderBytes = 4108;
// The geometry a running state's regions are measured with: the model's, with at least one
// routed expert of at least one column (the size checks refuse zeros).
StateGeometry running_state_shape(const StateGeometry& g);
// The bytes of one copy of a running state held in `states` (its state on each stage's card, the
// main card's first): the header and every state's regions, as a checkpoint of it is laid out; 0
// when a state's carve does not check. `g` is a running_state_shape.
uint64_t running_state_bytes(const StateGeometry& g, const std::vector<const NativeState*>& states);
// The penalty history stage: 256 rows of 4096 ids.
inline constexpr size_t kPenaltyEntries = 1048576;

struct PromptStage;
struct SplitPlan;

// One further card of a layer split as the engine runs it: the card, its layers [first, end),
// its own dense map, session, expert cache and copy of the residency table, the LM head on the
// last card (null on the others), the verify engines and prompt reader the engine sets up there,
// and its PCIe share.
struct StageRefs {
  int32_t device = 0;
  int64_t first_layer = 0, end_layer = 0;
  const pack::DenseTensors* tensors = nullptr;
  NativeHead* head = nullptr;
  NativeState* state = nullptr;
  core::ExpertCache* cache = nullptr;
  int32_t* residency_device = nullptr;
  VerifyEngine* verify = nullptr;
  VerifyEngine* verify_pipe = nullptr;
  Prefill* prompt = nullptr;
  double pcie_frac = 0.0;
  // The card's own copy of the image position table (null without image input).
  int32_t* image_positions = nullptr;
};

// What the staged start hands the engine: references to the loaded model's parts, which stay
// alive until the engine's run returns.
struct EngineRefs {
  Options* opts = nullptr;
  const pack::PackFile* pack = nullptr;
  ModelGeometry shape;
  int64_t top_k = 10;
  const pack::DenseTensors* tensors = nullptr;
  NativeState* main_state = nullptr;
  NativeHead* head = nullptr;
  int64_t n_vocab = 0;
  std::string* error_text = nullptr;
  std::string cvec_text = "0";
  double pcie_rate = 0.0;
  bool split = false;  // the layers are split over further cards (`split_stages` not empty)
  // The layer split: the first layer of each stage after the first, the CUDA device of each
  // further card (empty: one stage), whether the later stages run on the main card
  // (--diag-gpu-same), and the further cards' stages in order.
  std::vector<int64_t> split_bounds;
  std::vector<int32_t> split_cards;
  bool split_same_card = false;
  std::vector<StageRefs> split_stages;
  int64_t kv_window_cells = 0;
  // The expert tier (null and empty for a model without routed experts).
  // The main card's slot sessions' states, slot by slot (slot 0 the main state); empty without
  // serve slots.
  std::vector<NativeState*> slot_states;
  // Every stage's slot sessions' states, stage by stage (the main card's first, the same list as
  // `slot_states`); empty without serve slots.
  std::vector<std::vector<NativeState*>> slot_groups;
  core::ExpertCache* cache = nullptr;
  core::ExpertSource* expert_source = nullptr;
  bool experts_mapped = false;
  kernels::cpu::ExpertPool* pool = nullptr;
  // The peer cards' expert tiers (null or device -1: none).
  core::PeerExperts* second_card = nullptr;
  std::vector<core::PeerExperts*> more_peers;
  std::vector<int32_t>* vram_slot_of = nullptr;  // per (layer, expert) its VRAM slot, -1: not in VRAM
  int32_t* residency_device = nullptr;
  model::SpillRecord spill;
  // The drafter the start loaded (null: none), and its opening on the engine's verify engine
  // (unset: no drafter); `drafter` stays null when the start loaded none.
  MtpDrafter* mtp = nullptr;
  Dflash2Drafter* dflash2 = nullptr;
  std::function<bool(VerifyEngine& engine, WindowDrafter*& drafter, std::string& error)> open_drafter;
  // The prompt path's loan as the staged start planned it: whether an expert profile placed the
  // cache, the chunk the loan is sized for and the most of a cache the auto chunk may lend.
  bool profile_in_use = false;
  int64_t loan_chunk = 8192;
  int32_t loan_percent = 90;
  // Pictures: the image position table's host and main-card copies (null: no image input) and
  // the image encoder the start loaded for a server that encodes pictures itself.
  std::vector<int32_t>* image_positions = nullptr;
  void* image_positions_dev = nullptr;
  vision::GpuEncoder* image_encoder = nullptr;
  // The start switched the drafters off (--serve with --spec below 2); the graphed hit path is
  // armed.
  bool drafting_off = false;
  bool hit_path_on = false;
  // The start profile's ranked (layer, expert) pairs (empty without a profile).
  std::vector<core::ExpertPair> profile_pairs;
  // The peer's --gpu-share the start re-ordered the profile's pairs for (0: none).
  double peer_hot_share = 0.0;
  // The prompt split's stages on the peer cards in chain order (empty: the split is off).
  std::vector<PromptStage*> prompt_stages;
  // The ranked pairs the RAM top-up follows: the profile's, or with the layers split over cards
  // every stage's list.
  std::vector<core::ExpertPair> ranked_pairs;
  // The expert tier summary, run once the engine's RAM top-up is placed (unset: none).
  std::function<void()> tier_summary;
};

// What the batch windows' timing report reads: the sums since the last report and the growth of
// the verify engine's and the pool window's totals since then.
struct WindowReport {
  int64_t windows = 0, rows = 0;
  double window_ms = 0, commit_ms = 0, draft_ms = 0, between_ms = 0, upkeep_ms = 0;
  double reach_wait_ms = 0, host_layer_ms = 0, stage_ms = 0;     // the verify engine's waits
  double plan_ms = 0, act_ms = 0, jobs_ms = 0, cpu_ms = 0;       // the pool window's host phases
  int64_t cpu_experts = 0, cpu_entries = 0, vram_hits = 0, pcie_experts = 0, peer_entries = 0;
  int64_t moe_layers = 0;
  double copy_rate = 0;  // GB/s
  int64_t kept_segments = 0, kept_tokens = 0, drafts_offered = 0, drafts_accepted = 0;
};
// The report's three "trevik batch" lines (the GPU stages line aside): the window times, the host
// waits and expert counts per window and layer, and the kept rows per window.
std::vector<std::string> window_report_lines(const WindowReport& r);
// The batch windows between two reports: a report prints once more than this many were counted.
inline constexpr int64_t kReportWindows = 255;

class QfnSession;

// One layer's staged expert copies in a window: the experts staged, a blob's bytes, and the GPU
// clock's stamps (ns) around the layer's staging (0: not stamped).
struct StagedLayerCopy {
  int64_t experts = 0;
  int64_t blob_bytes = 0;
  uint64_t start_ns = 0, end_ns = 0;
};
// The staged copies' rate in GB/s (bytes per ns) over the layers with experts staged and a start
// stamp before the end one; 0 when they moved fewer than 24,000,000 bytes or took no time.
double staged_copy_rate(const std::vector<StagedLayerCopy>& layers);
// The copy rate after a sample: the sample itself at first, then 5% of the way to each sample.
double fold_copy_rate(double rate, int64_t samples, double sample);
// Copy-rate samples between two hand-overs of the rate to the verify engine.
inline constexpr int64_t kCopyRateHandover = 64;

// The engine's `--exp` switches: a value other than 0 turns one on (NaN counts as on);
// mtp_skip and mtp_top1 are read only when mtp_rule is on.
struct EngineTunables {
  bool logit_hash = false;  // concur9_logit_hash: the LH lines of batch windows' kept rows
  bool mtp_rule = false;
  bool mtp_skip = false;
  bool mtp_top1 = false;
  bool dflash2_batch_check = false;  // each batch draft also drafted slot by slot and compared
};
EngineTunables engine_tunables(const std::function<double(const char* name, double fallback)>& setting);

// The DFlash 2 batch check's totals over the process: the ids of the slots' own drafts, those
// that differ from the batch draft, the slots checked and the slots with a difference.
struct BatchDraftCheck {
  long long solo_ids = 0, differing_ids = 0, slots = 0, differing_slots = 0;
};
BatchDraftCheck& batch_draft_check();

// The serve engine. Slot i's session keys every call with i; without serve slots the one
// session's windows run on the main state.
class QfnEngine {
 public:
  explicit QfnEngine(const EngineRefs& refs);
  ~QfnEngine();
  QfnEngine(const QfnEngine&) = delete;
  QfnEngine& operator=(const QfnEngine&) = delete;

  // The start's steps after construction; each answers a process status (0: go on).
  int setup();
  // The memory step: the RAM the start held for host buffers is given back, and the file
  // source's RAM copy is topped up with swap places for experts that have no GPU home.
  int init_memory();
  int capture_windows();
  // The per-layer-embedding tables of the main and slot sessions made ready for the decode
  // windows (each table once).
  void prepare_ple_decode();
  int prepare_slots();
  int start();
  void finish();
  // The start's work once the sessions exist. `warm_solo`: slot 0's solo windows made before
  // the first request. `start_batch_graphs`: the batch window graphs captured at the start (with
  // the zero-doorbell windows every row count up to the capacity within the sizing's budget, else
  // a decoding slot's counts); answers the counts captured. `warm_prompt_path`: two internal
  // prompts read on the session, which then holds the cells and the zeroed state it had, the
  // cache its lent slots and the statistics their counts; true when both were read.
  void warm_solo();
  int32_t start_batch_graphs();
  bool warm_prompt_path(QfnSession& session);
  // Whether the start warms the prompt path: slots with batch windows, one stage, a prompt chunk
  // and elastic KV.
  bool warm_up_due() const;
  // The two internal prompts of n1 and n2 tokens (each shortened while VRAM is missing for it
  // above 1024 tokens) read on the session, and the line that reports them.
  bool warm_prompts(QfnSession& session, int64_t n1, int64_t n2);
  bool warm_prompt(QfnSession& session, int64_t n);
  bool capture_start_batch(int32_t rows, std::string& error);
  std::vector<int64_t> warm_lengths;  // the warm-up prompts' lengths as finally chosen

  // The batch window's row capacity: the sizing's rows when given, else max(2, spec, min(8 x
  // max_running, 256)).
  static int32_t window_capacity(int32_t sized_rows, int32_t spec, int32_t max_running);
  // The serve INFO line's settings.
  std::string settings_line() const;
  int64_t total_slots() const;

  // ---- VRAM, SLEEP and WAKE ----
  // An expert that lost its main-card slot when the cache shrank: layer x experts + expert, and
  // the slot it had.
  struct DisplacedExpert {
    int32_t expert = -1;
    int32_t slot = -1;
  };
  // The memory step behind "VRAM [reserve_mib]" (mode 0) and SLEEP / WAKE (mode 1): shrinks the
  // main expert cache to leave the reserve free, or grows it and refills the regained slots. The
  // status line goes into `status` when given, else to stdout.
  bool vram_step(const std::string& text, std::string& error, int mode, std::string* status);
  // Gives the experts of the slots from `keep` up a RAM home, all or none.
  bool move_to_ram_homes(int64_t keep, std::string& error);
  // SLEEP (true) gives the peer tiers' and the main cache's VRAM back, WAKE brings them back.
  bool sleep_cache(bool sleep, int64_t& slots, std::string& error);
  // "VRAM [reserve_mib]" with a reserve (negative: the default).
  bool resize_vram(int64_t reserve_mib, int64_t& slots, std::string& error);
  // The displaced experts back into the slots below the cache's mapped end: the pair's own
  // expert, else the hottest candidate of its layer (the elastic KV's candidates also leave out
  // experts the second card holds). A copy that fails part-way keeps the fills that landed and
  // gives the others' slots back; messages start with `prefix`.
  bool refill_displaced(const char* prefix, bool skip_peer_held, std::string& failure);
  // Whether a displaced pair's slot lies below the mapped end (a refill failed part-way).
  bool refill_owed() const;
  // Free VRAM of the main card above the reserve and the batch windows' room.
  int64_t kv_headroom() const;
  // Grows the cache into the headroom and refills the displaced slots.
  bool kv_refill(std::string& error);
  // Before the cache shrinks to `keep` slots: routed experts in the tail move into the slots of
  // colder lower experts that have a RAM copy (`lent`: flat indexes whose tail slots hold no
  // valid copy; they come from RAM).
  bool tail_moves(int64_t keep, const std::string& what, std::string& error, const std::vector<int32_t>* lent);
  // After a large KV growth: the second card takes the evicted experts that route more than
  // ones it holds (layer by layer), at once or queued in `peer_pending` under `peer_defer`. While
  // a split read holds the card's top slots (`peer_loan`), their experts count as held in them.
  struct PeerTake {
    int32_t slot = -1;    // on the second card
    int32_t held = -1;    // the expert there now
    int32_t expert = -1;  // the expert to put there
  };
  bool peer_take(const std::vector<int32_t>& evicted, std::string& error);
  // The queued takes into the prompt split's plan of {expert, second-card slot} pairs: a take
  // whose slot the plan gives the held expert, and whose new expert is still off the main card,
  // puts the new one there; the others stay queued.
  void apply_peer_takes(std::vector<std::pair<int32_t, int32_t>>& plan);
  // A loan of the second card's slots (its lend record of {expert, slot} pairs) makes the queued
  // takes into a lent slot stale when their new expert is off the main card: those are dropped.
  // Answers how many.
  int64_t reconcile_peer_moves(const std::vector<std::pair<int32_t, int32_t>>& lent);
  // Once the second card has its lent slots back: the queued takes that still hold (the slot
  // keeps the held expert, the new one is on neither card) are placed at once, the others
  // dropped; the queue is empty afterwards. `applied` counts the takes the give-back already put
  // in, for the log line. False with "elastic KV: " and the card's text.
  bool place_peer_takes(int64_t applied, std::string& error);
  std::vector<PeerTake> peer_pending;
  uint64_t peer_pending_experts = 0;
  bool peer_defer = false;
  int64_t peer_applied = 0;
  // Held by the four take functions above: a split read's give-back applies the queued takes on
  // its own thread while the serve thread may queue more or read the lend record.
  std::mutex peer_mutex;
  // The second card's lend record while a split read holds its top slots (null otherwise).
  const std::vector<std::pair<int32_t, int32_t>>* peer_loan = nullptr;
  // The peer cards that exist: the second card, then the further peers.
  std::vector<core::PeerExperts*> peer_cards() const;
  // Hands the peer cards to the verify engine's device-planned tail: the second card as its peer,
  // the others as further peers (run before `verify.setup`).
  void hand_peers_to_verify();
  // The routed blob bytes of a layer.
  int64_t layer_blob_bytes(int64_t layer) const;
  // The residency table to the device copy the windows read.
  bool publish_residency(std::string& error);
  std::vector<DisplacedExpert> displaced;
  core::FileExpertSource* file_source = nullptr;  // the pack's file source, when the experts are file-backed
  bool copy_unregistered = false;                 // SLEEP dropped the RAM copy's registration

  // ---- Elastic KV ----
  // With a KV window (the cells each session backs at start) the sessions' KV grows and shrinks
  // against the expert cache's tail; without one the KV is whole and these change nothing.
  bool elastic_on() const { return refs.kv_window_cells > 0; }
  // The total cells the sessions could back (-1 when the KV is whole).
  int64_t kv_ceiling();
  // Prints "INFO elastic_kv_ceiling=N" when the ceiling moved.
  void print_kv_ceiling();
  // Backs the slot's KV for `positions`; code 3 when the elastic KV refused for want of room that
  // parking idle conversations could free, 2 for any other failure.
  model::Result back_positions(int32_t slot, int64_t positions);
  // Gives the slot's KV above `positions` back (failures are warnings); the cache waits for a
  // refill.
  void release_positions(int32_t slot, int64_t positions);
  // The refill a release left owed.
  void regrow_tier();
  std::string pool_line(int32_t slot);
  // VRAM bytes missing to back the slot up to `position` (0: none).
  int64_t kv_shortfall(int32_t slot, int64_t position);
  int64_t kv_backed_bytes(int32_t slot);
  // Frees `bytes` of headroom for the buffer `what` by shrinking the cache; `state` (may be null)
  // is the slot asking, beside which other busy slots refuse.
  bool make_room(int64_t bytes, std::string& error, const std::string& what, NativeState* state);
  // The slot's DFlash 2 ring set, made room for when it is missing.
  bool drafter_rings(int32_t slot, std::string& error);
  // One state's growth toward `want` cells (at least `floor` when smaller grants are searched).
  bool kv_grow(NativeState& s, int64_t want, std::string& error, bool may_shrink, int64_t floor);
  // One state's KV down to `cells` (`all`: to none); with `refill` the cache is refilled after.
  bool kv_shrink(NativeState& s, int64_t cells, std::string& error, bool refill, bool all);
  // The cells a growth for `positions` asks for.
  int64_t kv_target(const NativeState& s, int64_t positions) const;
  // No window, adaptive round or prompt loan in flight; the card settled.
  bool kv_settle(std::string& error);
  // Other slots backing KV that a shrink of the cache would slow down (0 when that cannot).
  int64_t busy_slots(const NativeState* state);
  // The cache slots the next prompt chunk needs.
  int64_t chunk_slots() const;
  // After the cache shrank: its experts from the mapped end up leave VRAM (listed in `displaced`,
  // their indexes into `evicted` when given); the tables are published and the loan replanned.
  bool evict_above_end(std::vector<int32_t>* evicted, std::string& error);
  // The experts in slots at or above the cache's mapped end leave VRAM in the tables (listed in
  // `displaced`, their indexes into `evicted` when given); nothing is published.
  void drop_slots_above_end(std::vector<int32_t>* evicted);
  bool room_short = false;
  bool multi_slot_round = false;
  bool refill_pending = false;
  int64_t elastic_cells = -1;
  int64_t elastic_changes = 0;
  std::chrono::steady_clock::time_point kv_grown_at{};
  int64_t kv_step = 16384;

  // ---- The prompt path's buffers ----
  // The cards of the prompt path (the main card first); a card whose `lent_first` is below 0 has
  // no cache to lend.
  std::vector<PromptCard> prompt_cards;
  bool keep_buffers = false;  // the own buffers outlive a read's settling
  int64_t loan_ceiling = 8192;  // the chunk the loan is sized for
  int32_t loan_percent = 90;    // the most of a cache the auto chunk may lend
  // The largest chunk the card (or, for null, every card) can lend its buffers for (0: none).
  int64_t chunk_fit(const PromptCard* card) const;
  // Each card's loan planned for a chunk: its top slots from `lent_first` up.
  void plan_loans(int64_t chunk);
  // The start's choice of the prompt chunk and of the cards' loans: the largest chunk every card
  // can lend (warning for a card that holds it below what the main card alone could lend), 1024
  // tokens with --prefill auto when none can, and the lines that say what the prompt path
  // borrows; the chunk goes into the options. `ring_slots` gives a chunk's expert-ring slots.
  void plan_prompt_path(const std::function<int32_t(int64_t tokens)>& ring_slots);
  bool lending = false;  // some card lends its cache slots to the prompt path
  // Whether the main card lends its cache slots to the prompt path.
  bool main_lends() const { return !prompt_cards.empty() && prompt_cards.front().lent_first >= 0; }
  // The first slot the prompt path would borrow from a main cache of `slots` slots, and the chunk
  // it plans for: the capture-time chunk when it passes, else (auto) the largest passing multiple
  // of 256 below it, or (fixed) the chunk shrunk (below 1024 to 256, else to chunk / 512 x 256).
  int64_t loan_for_slots(int64_t slots, int64_t& chunk) const;
  // The main card's loan planned again for the cache's current size (nothing lent at the moment).
  void replan_loan();
  int64_t kv_ceiling_chunk = 0;  // the prompt chunk at capture time (0: the options' chunk)
  // A read's buffers for chunks of `chunk` tokens and a ring of `ring_slots`: in memory of its own
  // when one card has room beside the reserve, else in lent cache slots (a loan that covers the
  // chunk is kept; a narrower one is widened without refilling the slots that stay lent; a
  // shrinking one gives back the slots that leave it). The residency tables are published once.
  // With `exact_chunk` (a split read, whose stages hand the main card chunks of exactly that
  // length) a standing loan is kept only when its layout is for that very chunk.
  bool prepare_buffers(int64_t tokens, int64_t chunk, int32_t ring_slots, std::string& error,
                       bool exact_chunk = false);
  // Every lent slot back into the cache; the own buffers freed unless they are kept.
  bool take_back(std::string& error);
  // The bytes to free so that a read of `tokens` in chunks of `chunk` keeps its buffers in memory
  // of its own (0: they fit, or the read lends).
  int64_t beside_loan_bytes(int64_t tokens, int64_t chunk);
  // Frees every card's own buffer (its device synchronised first).
  void free_read_buffers();

  // ---- The per-window upkeep ----
  // Before every window round of `slots` slots: the prompt path's lent buffers given back (unless
  // kept), the time since the last batch window counted, the timing report once more than 255
  // batch windows were counted, the round's slot count and the owed refill of the cache.
  bool window_upkeep(int32_t slots, std::string& error);
  // The report's values from the sums and the totals' growth since the last report (the marks
  // then move to the totals).
  WindowReport take_window_report();
  // The adaptive tier's start step: with routed experts and a VRAM slot table, the tier over the
  // pool window's routing counts (off when every expert is resident or the options turn it
  // off). 0: go on, 1: its streams or events could not be had.
  int adapt_setup();
  // Before VRAM or the slot map changes: the refill job waited for, the pending window
  // committed, the peers' swaps finished and the adaptive rounds run to their end.
  bool settle_tier(std::string& error);
  bool adaptive_on() const { return tier != nullptr && tier->adaptive_on(); }
  // The adaptive rounds' bookkeeping: the windows counted while the tier is on, the swaps and
  // rounds run, their time, and at the last "trevik batch adapt" line the swaps, rounds, VRAM
  // hits and CPU experts.
  int64_t adapt_windows = 0, swaps_total = 0, rounds_total = 0;
  double adapt_ms = 0;
  std::array<int64_t, 4> adapt_marks{};
  // The engine's clock in nanoseconds (steady; tests set their own).
  std::function<int64_t()> clock_ns;
  int64_t now_ns() const;
  int32_t round_slots = 0;
  int64_t report_windows = 0, report_rows = 0;
  // The batch windows' times since the last report (the draft time is `batch_draft_ms`).
  double window_ms = 0, commit_ms = 0, between_ms = 0, upkeep_ms = 0;
  int64_t last_window_end = 0;  // ns of the engine's clock; 0 before the first batch window
  // The totals at the last report: the verify engine's three waits and the pool window's four
  // host phases, then its CPU experts, entries, VRAM hits, PCIe experts and peer entries.
  std::array<double, 7> report_marks{};
  std::array<int64_t, 5> report_counts{};
  double copy_rate = 0;  // GB/s of the staged expert copies (0: not measured)
  int64_t copy_samples = 0;
  // After a batch window: the staged expert copies' rate from the verify engine's GPU stamps of
  // each layer's staging (the layer clock) and the pool window's per-layer staged counts;
  // nothing with --reproducible or for a window of the tail's rows or fewer (12 without it).
  void measure_copy_rate();
  // The last window's staged copies, layer by layer (empty without the layer clock's stamps).
  std::vector<StagedLayerCopy> staged_copies() const;
  // Session slot 31: adds each stage engine's GPU-reach wait, host per-layer and stage totals
  // (ms) and its window count to out[0..3]; sets out[4] and out[5] to the process-wide span
  // totals of threads without a record of their own (kind 0, the other kinds) in ms.
  bool host_waits(double* out) const;

  // ---- The prompt path's set-up ----
  // The start's prompt path: with an expert profile and the device residency table, the main
  // card's prompt card (its cache and its buffers' bytes over the main session), its chunk and
  // loan planned with the prompt reader's ring rule; else an automatic chunk of 1024 tokens when
  // there is no device residency table. 0: go on.
  int prompt_path_setup();
  // The start's refusal of options the prompt path cannot serve with (empty: none).
  std::string prompt_options_refusal() const;
  // Whether every card that keeps its prompt buffers in memory of its own (the main card when it
  // lends nothing) has free VRAM for a chunk's buffers plus `margin`; else the first card that
  // has not, with what it needs and has free.
  bool vram_fits(int64_t chunk, uint64_t margin, int32_t& device, uint64_t& need, uint64_t& free);
  // The prompt reader laid out for chunks of `chunk` tokens over the main session, in the lent
  // slots when the main card lends, else in memory of its own, then stopped again (a read lays
  // its own reader out): 0, 2 when its buffers do not fit, else 1 (the text in `error`).
  int setup_prefills(int64_t chunk, std::string& error);
  // The chunk a read lays its reader out for (before the request caps it): the options' chunk,
  // at most 1024 tokens with --prefill auto when no card lends.
  int64_t read_chunk() const;
  // With a second card, the reader's share of the prompt experts on it (and with
  // --peer-exclusive the peer tier's experts for the reader to copy in): a share that cannot be
  // made is warned about and the prompt path stays on CUDA0. `peer_share_tokens`: the tokens of
  // a chunk the share covers (0: no share).
  void peer_share_setup();
  int64_t peer_share_tokens = 0;

  // ---- PROBE ----
  // "PROBE set ..." and "PROBE adapt ..." lines; anything else is refused (code 1).
  model::Result probe_command(const std::string& line);
  // The environment of "PROBE rates".
  model::Result probe_env(core::ProbeEnv& env);
  // "PROBE adapt [every= swaps= decay= profile=]": the start's expert placement (or one from a
  // profile) brought back into the caches, the adaptive settings replaced and the routing
  // counts cleared; prints the reply line. False with the refusal; experts moved stay moved.
  bool probe_adapt(const std::string& line, std::string& error);
  // The placement the start's graphs were captured with: the main card's slot per expert, the
  // second card's (empty without one) and the adaptive tier's profile ranks.
  void keep_start_placement();
  std::vector<int32_t> start_vram_slots, start_second_slots, start_profile_rank;

  // ---- Solo windows ----
  model::Result solo_window(int32_t slot, const model::DecodeRequest& request);
  model::Result keep_solo(int32_t kept);
  // Copies the first `entries` ids of `penalty_host` to `penalty_dev` on the main card, the one
  // copy of a window's penalty histories.
  bool upload_penalties(size_t entries);
  bool read_logits_row(int32_t row, float* out);
  // The FNV-style hash of a row's logits (0 when the read fails).
  uint64_t row_hash(int32_t row);

  // ---- Batch windows ----
  bool slots_on() const { return !refs.slot_states.empty(); }
  // The slot's state is the main state (slot 0): the solo drafter follows its windows.
  bool solo_home(int32_t slot) const;
  // Binds the solo graphs to the slot (its own state for the main slot, else the slot's solo
  // copy, its graphs captured on the first bind); false when the slot's windows go into batch
  // windows instead (the bind failures warn).
  bool bind_solo(int32_t slot);
  // Ends the binding: the pending window committed, a solo copy's history marks back into the
  // slot's own state, the verify engine on the main state again.
  bool unbind_solo(std::string& error);
  // The state the slot's solo windows bind to: the main state for the main slot, else its
  // solo copy (made on first use); null for a slot that does not exist.
  NativeState* solo_copy(int32_t slot);
  // The copy takes the main state's shared record, then the slot's own layer pools, running
  // buffer and (with `marks`) its history marks, the mark references pointing into the copy.
  void refresh_solo_copy(NativeState& copy, int32_t slot, bool marks);
  // A bound solo copy takes its slot's pools again (the slot's KV backing may have changed).
  void follow_slot_pools(int32_t slot);
  // The state the solo graphs are bound to (null: none) and its slot (-1: none).
  NativeState* solo_state = nullptr;
  // Per slot its solo copy (null until the slot is first bound; unused for the main slot).
  struct SlotRun {
    std::unique_ptr<NativeState> copy;
  };
  std::vector<SlotRun> slot_runs;
  // The most states other than the main one that keep solo graphs of their own.
  static constexpr int32_t kSoloGraphSets = 4;
  // Per-slot logit biases under no_batch (empty: none), the slot whose bias is on the verify
  // engine (-2: none valid) and whether any slot holds one.
  std::vector<std::vector<float>> slot_bias;
  int32_t bias_slot = -2;
  bool slot_bias_held = false;
  model::Result set_slot_bias(int32_t slot, const float* bias);
  model::Result set_bias(const float* bias);
  // The rows a batch window may hold (0 without slots or under no_batch).
  int32_t batch_rows() const;
  // One batch window over the sessions, a segment each; their picks land in `batch_tokens`.
  model::Result batch(QfnSession* const* sessions, const model::DecodeRequest* windows, int32_t count);
  // The kept rows of the last batch window, its segments in order. When the slots draft, the
  // commit is launched and its wait left for `batch_commit` (the drafts go onto the stream first).
  model::Result keep_batch(QfnSession* const* sessions, const int32_t* counts, int32_t count);
  // The launched commit of the last batch window waited for (and the later stages committed);
  // true at once when none is pending.
  bool batch_commit(std::string& error);
  // Every path that reads or changes a slot's state runs this first: the pending batch commit,
  // then the verify chain's pending window.
  bool commit_windows(std::string& error);
  bool batch_commit_due = false;
  // The batch self-check over the sessions (--diag-batch-check).
  int batch_self_check(model::SessionList& sessions);

  // ---- Slot read ----
  bool slot_read(int32_t slot, const model::PrefillRequest& request, std::string& error, QfnSession* session);
  // The chunk through the prompt reader into the slot's state, in chunks of --prefill, its buffers
  // where the prompt path's cards lay them out (memory of its own when no card does).
  bool batched_read(int32_t slot, const model::PrefillRequest& request, std::string& error);
  // The prompt split of a slot's batched read: the plan of the read (chunk 0: the main card reads it
  // alone) and the read over the stages. `fallback` stays true while the slot's session is
  // untouched; every stage's lent slots are given back refilled before it returns.
  SplitPlan plan_split_read(int32_t slot, int64_t start, int64_t end, bool pictures);
  bool read_across(int32_t slot, const model::PrefillRequest& request, const SplitPlan& plan, bool& fallback,
                   std::string& error);
  int64_t split_reads = 0;  // reads the stages took part in
  // The engine's kept reader made ready for a split read of `session` in chunks of `chunk`, in the
  // main card's buffers that `prepare_buffers` laid out: as it stands when laid out there for the
  // chunk, laid out again in place when set up there for at least the chunk, else set up there
  // (counted in `reader_layouts`).
  bool split_main_reader(NativeState* session, int64_t chunk, std::string& error);
  // The prompt split's stage readers, one per entry of `refs.prompt_stages`, kept from read to
  // read: set up once on the stage's card and `stream` for chunks of at most `capacity` tokens
  // (0: not set up) over the stage's state for layers [first, end), carved at `state_base` for
  // `cells` positions and `routed_k` picks each read. A read lays a reader set up in lent slots
  // out again in the bytes from its first lent slot up to the state base; one in memory of its
  // own, for a shorter chunk or another state is set up again. A reader in memory of its own is
  // stopped after its read, every one after a failed read, on SLEEP and when the engine goes, so
  // that none outlives its card's buffers. `layouts` and `relayouts` count the stage's set-ups
  // and layouts in place (also in `reader_layouts` and `reader_relayouts`).
  struct SplitReader {
    std::unique_ptr<Prefill> prefill;
    std::unique_ptr<NativeState> state;
    cudaStream_t stream = nullptr;
    int32_t device = -1;
    int64_t capacity = 0;
    uint64_t state_base = 0;
    int64_t cells = 0, routed_k = 0, first = 0, end = 0;
    int64_t layouts = 0, relayouts = 0;
  };
  std::vector<SplitReader> split_readers;
  // Stage `stage`'s reader stopped and its stream gone (its counts stay); every stage's.
  void stop_split_reader(size_t stage);
  void stop_split_readers();
  // The per-expert routing counts (layer x expert) of the last split read, the stages' layers
  // from the stages and the others from the main card, and the most tokens one reader counted;
  // kept only while the tier keeps routing scores and the layers are not split, emptied by
  // every split read.
  bool counts_prompt_routes() const { return !pool_window.route_counts.empty() && !refs.split; }
  std::vector<int32_t> prompt_route_counts;
  int64_t prompt_route_max = 0;
  // At start: the split chunk every tier card has room for with the main session (`split_chunk`,
  // 0: the split is off and the stages are dropped), and each card's line.
  void split_setup();
  int64_t split_chunk = 0;
  // ---- The prompt path over the layer split's stages ----
  // A slot's batched read over the split's stage readers: the main card's reader takes layers
  // up to the first bound and hands each chunk's rows to the next stage's reader on its card,
  // and so on; the last stage's reader hands its rows to `read_rows`. Each reader is laid out
  // on its card for the read's chunk in that card's lent slots (memory of its own when the card
  // does not lend) and stopped after the read. `chain_readable`: every stage has its reader and
  // the slot's state on its card.
  bool chain_readable(int32_t slot);
  NativeState* stage_read_state(int32_t slot, size_t stage);
  bool chain_read(int32_t slot, const model::PrefillRequest& request, int64_t chunk, std::string& error);
  // Every reader of the chain laid out for `chunk` over the given states (stage i's in
  // `states[i]`): a reader whose layout stands for the chunk, its card's buffers and the slot's
  // state is kept (laid out again in place when the state is carved otherwise,
  // `take_over_reader`), any other set up there; the failing card's text.
  bool lay_out_chain(int64_t chunk, NativeState* main_state, const std::vector<NativeState*>& states,
                     std::string& error);
  // Every reader of the chain stopped and its hooks cleared, the stage readers' streams gone.
  void stop_chain();
  void clear_chain_hooks();
  std::vector<cudaStream_t> stage_read_streams;  // per stage, made on its card at first use
  // The layout each stage's reader stands in, as the kept reader's: the chunk it was set up for
  // (0: not set up), and whether a layout stands for chunks of `tokens` over `session` in
  // `block` (null: memory of its own).
  using StageLayout = ReaderLayout;
  std::vector<StageLayout> stage_layouts;
  // A stage card's `relayout`: stage `stage`'s reader laid out again in `block` when it was set
  // up in a block for at least that chunk (its text when it refuses, the reader then stopped);
  // any other is stopped, for the read to set it up there.
  bool relay_stage(size_t stage, int64_t chunk, void* block, uint64_t bytes, std::string& error);
  void release_stage_reader(size_t stage);
  int64_t chain_reads = 0;                       // reads over the stage readers
  bool short_read(QfnSession& session, const int32_t* ids, int64_t from, int64_t to,
                  const model::PrefillRequest& request, std::string& error);

  // ---- Cells and running state ----
  NativeState* slot_state(int32_t slot);
  // ---- Slots over the layer split ----
  // The slot's state on stage i (0: `slot_state`): its entry of the stage's slot group, or
  // without slots (slot 0) the stage's own session; null for a slot or stage that has none.
  NativeState* slot_state(int32_t slot, int32_t stage);
  // The slot's state on every stage, in stage order; false with the text when one is missing.
  bool stage_states(int32_t slot, std::vector<NativeState*>& out, std::string& error);
  // Stage i's CUDA device and the stream its engine runs on (0: the main card's).
  int32_t stage_device(int32_t stage);
  cudaStream_t stage_stream(int32_t stage);
  // Each stage engine takes its card's slot sessions for batch windows; 0 or a process status.
  int init_stage_slots();
  bool zero_slot(int32_t slot, std::string& error);
  bool sync_stages(const std::string& what, std::string& error);
  int64_t state_bytes(int32_t slot);
  bool checkpoint(int32_t slot, int64_t position, bool full, core::RunningStateRegions& out, std::string& error);
  bool restore_state(int32_t slot, int64_t position, const std::vector<uint8_t>& header, std::string& error);
  int64_t cells_bytes(int32_t slot, int64_t cells);
  bool read_cells(int32_t slot, std::vector<core::KvCells>& out, int64_t cells, std::string& error);
  bool write_cells(int32_t slot, const std::vector<core::KvCells>& in, int64_t cells, std::string& error);
  void set_history(int32_t slot, const int32_t* tokens, int64_t n);

  // ---- Pictures ----
  // Image input is set up: the start built the image position table.
  bool image_input() const;
  // The table's entries per row block and its row blocks.
  int64_t image_entries() const;
  int32_t image_blocks() const;
  SlotImages& images_of(int32_t slot);
  // The slot's spans; with own rows (and spans) the slot takes a row block of the table and the
  // block is filled and uploaded, else the slot gives its block up. Spans that are out of order,
  // overlap or leave the table are refused and nothing changes.
  bool set_image_rows(int32_t slot, const std::vector<ImageSpan>& spans, bool own_rows, std::string& error);
  // The slot's position base (0 without image input) into the verify engine's per-slot table on
  // every stage and into the MTP drafter's base of the slot's K/V store.
  void publish_position_base(int32_t slot);
  // Copies `count` entries of the table from `from` to offset `at` of every card's copy: the
  // main card's and each split stage's; false when any copy failed.
  bool upload_image_block(const int32_t* from, size_t at, size_t count);
  // The current image position table at the slot's base (or at the table's start).
  void bind_image_positions(int32_t slot);
  void reset_image_positions();
  std::vector<ImageSpan> spans_before(int32_t slot, int64_t position);
  // A picture's embedding rows read into the slot at `start`.
  model::Result prefill_embeddings(int32_t slot, const float* rows, int32_t n, int64_t start, model::ImageGrid grid);
  // The encoder's region in the main cache's top slots, for pictures of up to `tokens` tokens.
  bool encoder_loan(int64_t tokens, std::string& error);
  bool encode(const std::vector<float>& patches, int32_t width, int32_t height, std::vector<float>& out,
              std::string& error);
  // The lent slots refilled and given back to the cache.
  void encoder_return();
  model::Result encode_images(const model::ImageBatch& images);
  std::vector<SlotImages> slot_images;
  // Per position the picture row that stands in for its token (null: the token's own).
  std::vector<const float*> embeds;
  const std::vector<const float*>* embed_row_ptrs = nullptr;
  bool embed_rows_reading = false;
  std::unique_ptr<PictureEncoder> encoder;
  int64_t encoder_tokens = 0;

  // ---- Solo drafts ----
  // The drafts after the last solo window that ended at `last_token` (position its position);
  // refused (code 1) when that window is not the one the drafter follows.
  model::Result draft(const model::DraftRequest& request);
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count);
  // The rows of the last solo window the drafter has not taken yet go to it.
  bool flush_drafter(std::string& error);

  // ---- Batch drafts ----
  // The drafts of the slots after their last batch window (DFlash 2: one batch draft, read by
  // each slot's batch_draft_end); refused (code 1) when the slots draft nothing.
  model::Result draft_batch(QfnSession* const* sessions, const model::DraftRequest* const* requests, int32_t count);
  model::Result batch_draft_end(QfnSession& session, int32_t* ids, float* probs, int32_t capacity, int32_t* count);
  // The MTP form: the first `most` sessions in `order` draft, the others keep their rows.
  model::Result mtp_draft_batch(QfnSession* const* sessions, const model::DraftRequest* const* requests, int32_t count,
                                const std::vector<int32_t>& order, int32_t most);
  int32_t batch_rows_last = 0;  // rows of the last batch window
  // The kept rows of a batch window's segments into their slots' drafter contexts.
  bool commit_batch_drafts(QfnSession* const* sessions, const int32_t* kept, int32_t count, std::string& error);
  // The MTP drafter keeps the rows every slot left pending before a window replaces them.
  bool keep_pending_rows(std::string& error);
  // The MTP drafter's K/V store of a slot: the solo store for the slot the solo windows run on.
  int32_t mtp_store(int32_t slot) const;
  std::vector<QfnSession*> rows_pending;

  // ---- Drafting rules ----
  int32_t window_rows() const;
  bool drafting_available() const { return mtp_on || dflash2_on; }

  // The layer hook a window runs at each MoE layer.
  static void layer_step(void* context, const float* rows, const int32_t* ids, int32_t tokens, int64_t k,
                         float* cpu_rows, int64_t layer);
  // The same over a layer split: the layer's stage gives the pool window its expert slots, PCIe
  // share and plan record.
  static void staged_layer_step(void* context, const float* rows, const int32_t* ids, int32_t tokens, int64_t k,
                                float* cpu_rows, int64_t layer);

  // ---- The layer split's stages ----
  // The stage engines after the main card's set up on their cards and chained behind `verify`,
  // the hand-off buffers between them and the stage table of the layer hook; the split line.
  // Answers a process status.
  int setup_stages();
  // The verify engine of stage i (0: `verify`).
  VerifyEngine& stage_engine(int32_t i);
  // Every stage engine's card settled; the hand-off buffers freed.
  void release_stages();
  std::vector<std::pair<void*, void*>> handoff_buffers;  // per seam the mapped host block and its device view
  WindowHookContext hook_context;
  StageHookTable handoff;
  VerifyEngine::LayerCallback layer_hook = &QfnEngine::layer_step;
  void* layer_hook_ctx = this;

  EngineRefs refs;
  Options& opts;
  StateGeometry geometry{};
  // The geometry the running-state and cells byte counts are checked by: a model without routed
  // experts counts as one of one expert (none of those counts depends on the experts).
  StateGeometry state_shape{};
  // The verify engine's views of the peer cards' expert tiers (the second card first when it is
  // present); declared before `verify` so that they outlive it.
  std::vector<TailPeerView> peer_tails;
  VerifyEngine verify;
  model::GraphCache batch_graphs;
  PoolWindow pool_window;
  // The adaptive tier (null: none) and its view of the verify engine; destroyed first.
  std::unique_ptr<TierVerify> tier_verify;
  std::unique_ptr<AdaptiveTier> tier;
  bool pooled = false;
  int64_t layer_calls = 0;
  double layer_ms = 0.0;

  // Penalty histories.
  std::vector<int32_t> penalty_host;
  int32_t* penalty_dev = nullptr;
  int32_t main_device = 0;

  bool mtp_on = false, dflash2_on = false;
  bool slots_draft = false;
  bool batch_graphs_all = false;  // every batch row count up to the capacity was captured at the start
  EngineTunables tunables;
  bool no_batch = false;
  int32_t stage_count = 1;
  int32_t capacity = 0;
  int32_t spec = 1, mtp_max = 1;
  CumScale cum{};

  // The last solo window.
  std::array<int32_t, 9> solo_tokens{};
  int32_t solo_rows = 0;
  int64_t solo_position = 0;
  int32_t solo_kept = 0;
  bool solo_drafted = false;
  int32_t solo_slot = -1;  // the bound slot (-1: none)

  // The solo MTP drafts' statistics and the block built from them before each draft (with the
  // mtp_rule switch); the previous draft call's time (ns of the engine's clock) and position;
  // whether the length choice (mtp_skip) skipped the last draft, and how many it skipped.
  DraftCalibration draft_stats;
  CalibrationBlock calibration;
  int64_t last_draft_time = 0;
  int64_t last_draft_position = -1;
  bool draft_skipped = false;
  int64_t drafts_skipped = 0;
  // Before a solo MTP draft: the previous window timed, the block built, and the length chosen
  // (`draft_skipped` when no window length pays for its drafts).
  void calibrate_draft(int64_t position);

  // The solo drafter: the last window it follows, the drafts it gave.
  WindowDrafter* drafter = nullptr;
  model::DraftLink* link = nullptr;
  struct DrafterWindow {
    std::vector<int32_t> ids, next;
    int32_t rows = 0, kept = 0;
    int64_t position = 0;
    bool live = false;  // kept, not yet taken by the drafter
  } drafter_window;
  std::vector<int32_t> drafts;
  std::vector<float> draft_probs;
  // The drafts the last draft end handed out with their probabilities, until the window that
  // carries them is kept: its acceptance moves `cum`.
  std::vector<int32_t> handed_drafts;
  std::vector<float> handed_probs;
  // A prompt read through windows: its ids (by position) up to `read_end`, whose next token each
  // prompt row predicts.
  const int32_t* read_ids = nullptr;
  int64_t read_end = 0;
  // A prompt read through the reader with a drafter: each chunk's rows go to the MTP drafter, or
  // the reader taps each chunk's rows of the target layers of `read_taps` (a DFlash 2 drafter)
  // into its prompt lane and the hook commits them into the slot's rings.
  std::function<bool(Prefill&, const float*, int64_t, int64_t, std::string&)> read_rows;
  const Dflash2Drafter* read_taps = nullptr;

  // The last batch window.
  std::array<int32_t, 256> batch_tokens{};
  int32_t batch_segments = 0;
  double batch_draft_ms = 0.0;  // time in batch drafts
  int64_t batch_kept_segments = 0, batch_kept_tokens = 0, batch_drafted = 0, batch_accepted = 0;

  // The prompt reader the slots' reads run on, set up once for chunks of at most `capacity`
  // tokens, in a block or in memory of its own. `laid`: its layout stands, for chunks of
  // `tokens` in `block` (`bytes` long), reading into `session`; a read into another slot's
  // session in the same buffers and chunk takes it over (`take_over_reader`). When the main card's
  // buffers move, the card's `relayout` lays a reader set up in a block out again in the new
  // one; a read whose buffers or chunk the reader does not stand for sets it up again.
  // Lent slots given back keep its layout (a read that lends them again reads on it); an own
  // buffer freed takes the layout in it, the reader staying set up; a reader in memory of its
  // own is stopped when the buffers go back, and any reader after a failed read or a refused
  // relayout.
  struct KeptReader : ReaderLayout {
    std::unique_ptr<Prefill> prefill;
    cudaStream_t stream = nullptr;
  } reader;
  int64_t reader_layouts = 0;    // reads that set the reader up
  int64_t reader_relayouts = 0;  // the reader laid out again in moved buffers
  int64_t reader_rebinds = 0;    // the reader taken over for another slot's session
  void release_reader();
  // Whether a kept reader `r`, laid out as `kept` says, reads on for a read into `session` (any
  // slot's) in the same buffers (`block`, `bytes`: lent slots, a buffer of its own or none) and
  // chunk: bound to the session when it read for another (counted in `reader_rebinds`), and laid
  // out again in place when the session is not carved as the one it was laid out for (its cells
  // and K/V form size some of the chunk's regions). False, and nothing done, when the layout
  // stands elsewhere or for another chunk, or the session needs another layout that a reader
  // outside a block cannot take in place; false too when the layout in place refuses, the reader
  // then holding none (the read sets it up again).
  bool take_over_reader(ReaderLayout& kept, Prefill& r, void* block, uint64_t bytes, int64_t chunk,
                        NativeState* session);
  // The main card's `relayout`: the kept reader laid out for chunks of `chunk` in `block`. A
  // reader set up in a block for at least that chunk is laid out again in place (its text when
  // it refuses, the reader then stopped); any other is stopped, for the read to set it up there.
  bool relay_reader(int64_t chunk, void* block, uint64_t bytes, std::string& error);
  // The kept reader is set up with its chunk's regions in a block.
  bool reader_in_block() const;

  // The slot read.
  std::vector<int64_t> token_history;
  int32_t read_slot = -1;
  std::function<bool()> cancel_hook;
  bool reading_beside = false;

  // The logit bias the solo window's sampler carries (empty: none).
  std::vector<float> bias;
  std::vector<float> logits_row;
};

// The queued second-card takes whose slot is in the lend record and whose new expert has no slot in
// `vram_slot_of` (null: none has) leave `pending`, the others keep their order; answers how many
// left.
int64_t drop_lent_peer_takes(std::vector<QfnEngine::PeerTake>& pending,
                             const std::vector<std::pair<int32_t, int32_t>>& lent,
                             const std::vector<int32_t>* vram_slot_of);

// The first of 6144, 4096, 3072, 2048, 1536, 1024 and 512 below `chunk` (0: none): the chunks
// the start falls back to when a chunk's prompt buffers do not fit.
int64_t smaller_prompt_chunk(int64_t chunk);
// The start's refusal text for options the prompt path cannot serve with.
inline constexpr const char* kPromptOptionsRefusal =
    "needs --spec T (0 for none; T >= 2 also needs the model's draft layer) and --prefill CHUNK (and a fillable "
    "--expert-cache; the graphed hit path additionally needs an expert profile)";

// The MTP draft layer's most drafts per window after the start chose the window lengths: 15
// for pipelined windows, mtp_max - 1 when windows are held below --spec, else `current`.
int32_t mtp_draft_limit(int32_t current, int32_t spec, int32_t mtp_max, bool pipelined);

// The layer split's stages for a split card list and its boundaries: one without further cards.
int32_t split_stage_count(const std::vector<int32_t>& cards, const std::vector<int64_t>& bounds);
// The bytes of one hand-off buffer between two stages: room for 256 rows of the hyper-connection
// streams, their mixer and the layer output in float32.
uint64_t stage_handoff_bytes(int64_t n_embd, int64_t hc);
// "layer split: layers 0-L (CUDA0), F-L (CUDAd), ..." of stages starting at `bounds` on `cards`
// over `layers` layers (CUDA0 for every stage when `same_card`).
std::string split_layers_line(const std::vector<int64_t>& bounds, const std::vector<int32_t>& cards, int64_t layers,
                              bool same_card);

// The start driver: builds the engine from the references, runs its steps in order and answers
// the first non-zero status, or the serve runtime's.
int run_qfn_engine(const EngineRefs& refs);

// A batch window's penalty histories in `out` (room for kPenaltyEntries): f = the longest history
// per row the windows carry; row j of window i (rows counted across the windows in order) gets
// its window's entries for that row right-aligned in f entries, after -1 for the missing ones
// (all -1 for a window without history). Answers f (0 when no window carries a history, -1 when
// rows x f would not fit the stage).
int32_t compose_batch_histories(const model::DecodeRequest* windows, int32_t count, std::vector<int32_t>& out);

// The rule the solo window's row count is checked by: "" or "a window of N rows".
std::string window_rows_error(int32_t rows);

// The ids of an internal warm-up prompt of n tokens: a 32-bit linear congruential sequence from
// 12345, each id (x / 256) mod 4000 + 1000.
std::vector<int32_t> warm_up_ids(int64_t n);
// The ids the warm-up reads on a model of `vocab` rows (0: unknown, the ids as they are): an id
// the vocabulary lacks is taken modulo its size, so that a small vocabulary still reads them.
std::vector<int32_t> warm_up_ids_within(int64_t n, int64_t vocab);
// The two warm-up prompts' lengths for a context and a prompt chunk.
std::pair<int64_t, int64_t> warm_up_lengths(int64_t max_context, int64_t chunk);
// The row counts of batch windows captured at the start for a capacity (1 to 64, then every
// 16th), and whether they leave no count to capture on first use that `graph_rows` asks for.
std::vector<int32_t> start_batch_row_counts(int32_t capacity);
bool batch_counts_cover(int32_t last, int32_t capacity);
// The rows a batch window of n rows is captured for: n, or with every count captured and n
// above 64, n rounded down to a multiple of 16.
int32_t graph_rows_for(int32_t n, bool all_captured);
// The rows a batch of `slots` slots asks for (0 without batch rows): without the zero-doorbell
// windows max(slots, floor) within the batch rows; with them, slots x (spec when the slots
// draft, else 1) rounded down to a multiple of the batch rows once it reaches twice them, else
// the batch rows.
int32_t batch_rows_for_slots(int32_t slots, int32_t batch_rows, bool zero_doorbell, int32_t row_floor, bool slots_draft,
                             int32_t spec);
// The order in which batch slots draft: by key (rounds skipped x 0.05 + recent acceptance),
// highest first, equal keys keeping their order; and how many of n slots draft a round: the next
// window holds at most 256 - n drafting slots, and DFlash 2 drafts at most 64 at once.
std::vector<int32_t> batch_draft_order(const std::vector<double>& keys);
int32_t batch_drafters(int32_t count, bool dflash2);
// The reserve of a "VRAM [reserve_mib]" request in MiB: the default when no number follows;
// refused without a number, below 256 MiB; a reserve above 2^30 MiB counts as 2^30.
bool vram_request_reserve(const std::string& text, int64_t default_mib, int64_t& reserve_mib, std::string& error);

// The running-state header's two marks and spans (a count outside 0..256 is clamped).
struct StateHeader {
  int32_t before_last = -1, last = -1;
  int32_t spans = 0;
};
std::vector<uint8_t> state_header(int32_t before_last, int32_t last);
// False with "running state: a header of N bytes" for one shorter than the header.
bool read_state_header(const std::vector<uint8_t>& bytes, StateHeader& out, std::string& error);

}  // namespace trevik::models::qwen4exp::serve
