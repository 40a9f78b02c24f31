// The hy4flash session of one serve slot: its per-card halves on a model split over two cards
// and the switching between them, the forward scratch every session of a card shares, the row
// buffers of a forward pass (`ForwardSet`), the growable latent caches charged to the card's
// KV pool with the expert tier giving way when memory is short, the prompt's open, and the
// session's creation (complete or not at all) and teardown; the weight products and layer
// blocks, the layer loop, the expert windows, the forward pass with its decode windows (per-layer
// graph pieces at width 3072, the streams handed to the second card of a split model) and prompt
// chunks (in plain launches; on each card of a split model), the draw and the last
// window's logits, the batch windows of several slots (batch.cpp) and the diagnostic dumps.
// DFly2 drafting (drafting.cpp) taps each decode window's final rows and selections.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/expert_tier.h"
#include "core/pack_expert_reader.h"
#include "kernels/cpu/step_plan.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/sampler_params.h"
#include "model/batch_session.h"
#include "models/hy4flash/dfly_hook.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/pack_reader.h"
#include "platform/gpu/device_array.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

class Hy4Model;
class Session;
struct Hy4Tensor;


// One buffer of a forward set or a scratch: its name, bytes and kind.
enum class BufferKind : uint8_t { device, pinned, mapped };
struct BufferEntry {
  const char* name;
  uint64_t bytes;
  BufferKind kind;
};

// What the sizes of a forward set read of the session.
struct SetShape {
  int32_t max_heads = 0;
  int32_t indexed_positions = 0;
  bool pick_tables = false;  // the tier has every expert of every layer in VRAM
};

// The widest row the q8_1 work columns and the MMQ activations quantize: 16384 values, or a
// wider FFN, head-output, latent or embedding row of the pack.
int64_t widest_product_row(const Hy4Params& hp, int32_t max_heads);
// The buffers of a forward set of `rows` rows, in allocation order (every one at least 16 bytes).
std::vector<BufferEntry> forward_set_buffers(const Hy4Params& hp, int32_t rows, const SetShape& shape);

struct ForwardSet {
  int32_t rows = 0;
  int32_t pass_rows = 0;
  int32_t passes = 0;
  std::vector<void*> device_allocs;
  std::vector<void*> host_allocs;
  std::vector<std::pair<const char*, void*>> buffers;  // by name; mapped buffers give the host pointer
  std::vector<std::pair<const char*, void*>> aliases;  // device aliases of the mapped buffers

  ForwardSet() = default;
  ForwardSet(const ForwardSet&) = delete;
  ForwardSet& operator=(const ForwardSet&) = delete;
  ~ForwardSet() { release(); }

  void* get(const char* name) const;
  void clear();
  void assign(ForwardSet&& other);
  void swap(ForwardSet& other);
  // Frees every device and pinned allocation of the set and clears it.
  void release();
  // Makes `set` for `rows` rows on the current card; with `counter` only adds the bytes of every
  // buffer, each rounded up to 2 MiB. False with "out of device memory for N rows".
  static bool allocate(Session& session, ForwardSet& set, int32_t rows, std::string& error, uint64_t* counter = nullptr);
};

// The forward scratch of one card, shared by the model and every session on the card.
struct Scratch {
  int32_t device = -1;
  ForwardSet decode_set;
  ForwardSet batch_set;
  std::vector<cudaGraphExec_t> graphs;
  std::vector<void*> device_allocs;
  std::vector<void*> host_allocs;
  int64_t router_count = 0;
  int64_t handoff_count = 0;
  int64_t stage_used = 0;  // ints of `stage_words` in use by the copies on the card's streams
  std::vector<std::pair<const char*, void*>> buffers;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  void init();
  void* get(const char* name) const;
};

// The rows a prompt of n tokens opens with: the fixed rows when given, else the cap when it is
// below the natural count, else the natural count: max(n, 8) below 1024 tokens, else the power
// of two at or above n, at most 32768 (16384 past 131072 tokens, 8192 past a 262144 context).
int32_t prompt_rows(int32_t n, int32_t fixed_rows, int32_t cap, int64_t max_context);

// The buffers of a card's scratch in allocation order, the two plan sets included.
std::vector<BufferEntry> scratch_buffers(const Hy4Params& hp, int64_t max_context, uint64_t blob_stride,
                                         int32_t max_heads, int32_t indexed_positions);

// One conversation of a batch window: its first row in the window, its rows, the position of
// its first row and how many of its last rows get logits.
struct BatchMember {
  Session* session = nullptr;
  int32_t first_row = 0;
  int32_t rows = 0;
  int64_t position = 0;
  int32_t logit_rows = 0;
};

// The host span block of a pass of n rows at positions pos .. pos + n - 1 (or per batch member)
// in one layer: four planes of `stride` ints (start, count, dense, position). `blk` gets each
// row's block number on indexed layers; the result tells whether some row needs the indexer's
// selection.
bool fill_row_spans(const Hy4Params& hp, bool window_layer, int64_t pos, int n, const std::vector<BatchMember>& members,
                    int32_t stride, int32_t* block, std::vector<int>& blk);

// The blocks that pool_blocks of a pass of c rows from position p finishes: first .. last
// (last below first: none).
void pooled_blocks(const Hy4Params& hp, int64_t p, int64_t c, int64_t& first, int64_t& last);

// The Engram table rows of one token of Engram layer e ((ngram_size - 1) x heads_per_ngram ids,
// bigram ids first) and its multiplier (0 when the token has no Engram token).
void engram_ids(const Hy4Params& hp, int e, int64_t token, int64_t prev1, int64_t prev2, int64_t position,
                bool no_current, int* ids, float* mult);

// Flag bits of Session::attention_block.
inline constexpr unsigned kProject = 1, kPrepare = 2, kOutput = 4, kNoPostNorm = 8, kDeviceSpans = 16, kAttend = 32,
                          kNoAttend = 64;

// The figures a prompt's timing lines print, summed over its chunks (milliseconds, counts).
struct PromptStats {
  double queued_ms = 0, moe_ms = 0, sort_ms = 0, issue_ms = 0, stream_ms = 0;
  double engram_ms = 0, engram_wait_ms = 0, engram_norm_ms = 0;
  int64_t staged_card = 0, staged_ram = 0, staged_peer = 0;
  int64_t peer_rows = 0;    // expert rows the second card's share computed
  double peer_wait_ms = 0;  // the MoE's wait for that share
  double ring_ms = 0;         // the ring loaders' time issuing the ring copies
  int64_t pack_experts = 0;  // experts read from the pack file
  double pack_ms = 0;         // the time those reads took
  int64_t cpu_experts = 0;  // experts the CPU share took
  int64_t cpu_rows = 0;     // their pairs' rows
  double cpu_wait_ms = 0;   // the MoE's wait for the CPU share's thread
};

// The CPU's part of one prompt layer's routed experts: one pool job per expert taken, the pairs
// in job order (the j-th pair's result is output row j), the token rows used in first-use order
// (the token of pair p is p / experts a token), the thread that converts the rows and runs the
// jobs, and its run time.
struct CpuShareRecord {
  std::vector<kernels::cpu::CpuJob> jobs;
  std::vector<int32_t> pairs;
  std::vector<int32_t> token_rows;
  std::thread thread;
  double ms = 0;
  CpuShareRecord() = default;
  CpuShareRecord(const CpuShareRecord&) = delete;
  CpuShareRecord& operator=(const CpuShareRecord&) = delete;
  ~CpuShareRecord();
};

// How many of the candidates (RAM-only experts in candidate order, their pair counts given) the
// CPU takes without a second card: the count k whose cost, the larger of the bus time of the
// r - k experts left and the CPU's time for the k taken (their pairs at `ms_per_pair` each and
// their blobs at `cpu_bytes_per_ms`), is least (ties keep the smaller k); 0 when a rate or r is
// not positive.
int cpu_share_cost(double cpu_bytes_per_ms, double ms_per_pair, double link_bytes_per_ms, uint64_t blob_bytes,
                   int ram_experts, const std::vector<int>& pairs);
// Beside a second card's share: candidates in order while their pairs stay at most the RAM
// experts not taken.
int cpu_share_beside_peer(int ram_experts, const std::vector<int>& pairs);
// The CPU share's candidates among the local experts: those homed in RAM only, by pair count 1..8
// (list order within a count), as long as their pairs stay at most `most_pairs`; `pairs` gets
// each candidate's pair count.
std::vector<int32_t> cpu_share_candidates(const std::vector<int32_t>& local, const std::function<int(int32_t)>& pairs_of,
                                          const std::function<bool(int32_t)>& ram_only, int most_pairs,
                                          std::vector<int>& pairs);

// The (row, expert) pairs of a layer's `V` picks sorted by expert in one counting pass: `offsets`
// gets E + 1 entries (expert x's pairs at sorted places offsets[x] .. offsets[x + 1] - 1), `sorted`
// the pair indexes (row x K + slot), ascending within an expert. False at the first pick outside
// 0 .. E - 1, which `bad` gets.
bool sort_expert_pairs(const int32_t* picks, int32_t V, int32_t E, std::vector<int32_t>& offsets,
                       std::vector<int32_t>& sorted, int32_t& bad);

// The balancing of a prompt's open over two cards: `open_first` (cap, rows out, error) opens the
// card that opens first with at most `cap` rows (0: no cap) and gives the rows it took;
// `open_other` (rows, error) opens card `other` for exactly those rows; `close_both` closes both
// after a refusal. While the first card's rows are 9 or more it is opened again with half of
// them (at least 8); below that the open fails with the other card's text, or with "card " +
// other + " cannot take the " + rows + "-row chunk: the split is unbalanced".
bool balance_prompt_open(int other, const std::function<bool(int32_t, int32_t&, std::string&)>& open_first,
                         const std::function<bool(int32_t, std::string&)>& open_other,
                         const std::function<void()>& close_both, std::string& err);

// The candidates a draw with `block` sorts: 0 for a greedy draw (greedy flag or a temperature
// of 0 or less), else top-k, the whole vocabulary when top-k is below 1 or at least `n_vocab`.
// Lists of more than 64 need the sampler's sort storage reserved first.
int32_t sampler_candidates(const kernels::SamplerParams& block, int32_t n_vocab);

// The host's part of one expert window that outlasts its launches.
struct WindowJob {
  bool open = false;
  bool has_cpu = false;    // some expert runs on the CPU pool from RAM
  bool has_reads = false;  // some expert is read from the pack first
  bool peer_armed = false;  // the second card's share of the window was armed
  bool handed = false;      // the job was handed to the window worker, which finishes it
  int32_t part = 0;
  int32_t moe_index = 0;
  int32_t mark = 0;  // the card waits for this hand-off mark; 0: for nothing
  core::ExpertTier* tier = nullptr;
  core::PeerExperts* peer = nullptr;  // the layer's second-card experts; null when none
  cudaStream_t stream = nullptr;
  uint32_t* words = nullptr;  // host view of the card's mapped words
  kernels::NativeExpertLayout layout;
  core::StepPlan plan;
  std::vector<int32_t> offsets, rows, picks;  // picks grouped by distinct expert
};

// The Engram rows of one future position that the drafter proposed, gathered for every Engram
// layer (layer e's rows at e x w x B, w = (ngram_size - 1) x heads_per_ngram) before the verify
// window that reads them exists. A window row at the same position with the same token and two
// previous tokens takes its rows from here instead of gathering them.
struct EngramPosition {
  int64_t position = 0;
  int32_t token = -1, prev1 = -1, prev2 = -1;
  float multiplier = 1.0f;
  std::vector<uint8_t> rows;
  uint32_t ticket = 0;
  bool done = false;    // its ticket was waited for
  bool failed = false;  // the wait failed: the rows are gathered anew by the window
};

// One Engram layer's table rows for the rows of a window or chunk, gathered before its block
// runs: per window row its multiplier and its place in `rows` (-1: a drafted position's entry
// serves it).
struct EngramFetch {
  std::vector<float> multipliers;
  std::vector<uint8_t> rows;
  std::vector<int32_t> row_index;
  uint32_t ticket = 0;
  bool issued = false;  // the gather was started
  bool landed = false;  // its ticket was waited for
};

// The three rotary positions (time, height, width) of every position of a conversation, and
// the index of its first picture row (-1: none).
struct RopeRows {
  std::vector<std::array<int32_t, 3>> rows;
  int64_t cursor = -1;
  // 1 + the largest value of the last triple; 0 for an empty list.
  int32_t next_text_position() const;
  // Cuts the list to n triples (n < 0 as 0); the cursor becomes -1 when it leaves the list.
  void truncate(int64_t n);
  // Cuts or extends (with zero triples) to n.
  void resize(uint64_t n);
};

// The expert ring of a long prompt on one card: two halves of `slots` blob strides, each holding
// the experts of one MoE layer in consecutive slots, then the zeroed row padding. A loader thread
// fills the half of the next MoE layer (copies from VRAM slots, RAM runs, the second card, reads
// from the pack) on the part's expert stream while the prompt MoE computes from the other half.
struct ExpertRing {
  void* mem = nullptr;
  uint64_t bytes = 0;
  int32_t slots = 0;
  uint64_t stride = 0;
  std::vector<int32_t> map[2];  // per half, the slot of every expert of the layer held, -1 none
  cudaEvent_t ready[2] = {};    // on the expert stream, when a half is filled
  cudaEvent_t free[2] = {};     // on the compute stream, after the launches that read a half
  int32_t layer[2] = {-1, -1};  // the MoE layer a half holds or is being filled with
  bool done[2] = {true, true};
  bool ok[2] = {false, false};
  // The loader and what it reads (set at the open: nothing of the live part is read by it).
  Session* session = nullptr;
  int part = 0;
  int device = 0;
  cudaStream_t stream = nullptr;  // the part's expert stream
  cudaStream_t compute = nullptr;
  std::shared_ptr<core::ExpertTier> tier;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int32_t> queue;
  uint64_t queued = 0;
  bool stop = false, busy = false;
  std::vector<std::vector<uint8_t>> peer_flags;  // per MoE layer, the experts the second card takes
  std::atomic<double> ms{0};                     // the loader's time issuing the ring copies
};

// The per-card members of a session while the part is parked.
struct SessionPart {
  cudaStream_t stream = nullptr;
  cudaStream_t expert_stream = nullptr;
  cudaStream_t side_stream = nullptr;
  cudaStream_t ahead_stream = nullptr;
  cudaEvent_t engram_event = nullptr;
  cudaEvent_t ahead_event = nullptr;
  cudaEvent_t moe_events[4] = {};
  cudaEvent_t plan_events[2][2] = {};
  std::shared_ptr<Scratch> scratch;
  std::shared_ptr<core::ExpertTier> tier;
  void* ahead_word = nullptr;
  void* head_rows = nullptr;
  void* logits = nullptr;
  void* logprob_scratch = nullptr;
  void* draw_out = nullptr;
  void* draw_host = nullptr;
  void* tier_in_rows = nullptr;
  void* tier_in_dev = nullptr;
  void* tier_out_rows = nullptr;
  void* tier_out_dev = nullptr;
  prefill::mmq::ContextHolder mmq;
  core::ExpertTier* handoff_tier = nullptr;
  bool tier_lent = false;
  int32_t moe_first = 0;
  int32_t moe_count = 0;
  ForwardSet prompt_set;
  // The picture's rotary table on the part's card: max context x 3 ints, made on first need.
  void* rope_table = nullptr;
  // The expert ring of a long prompt on the part's card (null: none).
  std::unique_ptr<ExpertRing> ring;
};

class Session final : public model::BatchSession {
 public:
  explicit Session(Hy4Model& model);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool open(std::string& error);

  // Card parts.
  void use_part(int part);
  void stash_part(SessionPart& record);
  void load_part(SessionPart& record);
  int part_of_layer(int32_t layer) const { return split && layer >= split_layer ? 1 : 0; }
  int last_part() const { return split ? 1 : 0; }
  int part_card(int part) const;
  void bind_scratch(Scratch& s);
  void bind_forward_set(ForwardSet& set);
  void* alloc_device(uint64_t bytes, bool& ok);
  void* alloc_pinned(uint64_t bytes, bool& ok);

  // KV pool, elastic KV and the expert tier.
  bool back_kv(int64_t n, std::string& error);
  bool attach_tier(std::string& error);
  void clear_positions();
  void release_layer_graphs();
  // The current card's free device memory as the take-back shortfall reads it; false when the
  // card cannot say.
  static bool card_free_memory(uint64_t& out);
  // Attaches every part's tier before the first positions are used; the DFly2 state joins it
  // with the drafting windows.
  bool drafter_init(std::string& error);
  // The hook's tap and runner on the drafter's part (the caller makes it live).
  bool make_drafter_tap(std::string& error);
  // Frees the hook's tap and runner; no drafts begun, no rows tapped.
  void drop_drafter_tap();
  // The part of the output head and of the drafter.
  int drafter_part() const { return split ? 1 : 0; }
  // Puts `count` final-normed rows into the tap at slots slot_base + first + i.
  void tap_rows(int first, int count, const float* rows, cudaStream_t stream);
  // Hands every row's selection of indexed layer `layer` to the tap (-1 for a row that attends its
  // whole prefix): the host span block of the window.
  void tap_selections(int layer, int n, const int32_t* block, int32_t stride, const int32_t* cells, cudaStream_t stream);
  // Engram rows of drafted positions. `prefetch_engram_position` gathers every Engram layer's
  // rows of one future position (nothing past 8 entries or without Engram layers);
  // `start_engram_anchor` empties the entries and starts the anchor's when the history reaches
  // its position; `note_drafted` is the hook's notify for drafted token k (1 .. 7);
  // `wait_engram_rows` waits for every entry's gather and empties them; `engram_entry` is the
  // landed entry that serves a row, or null.
  void prefetch_engram_position(int64_t position, int32_t token, int32_t prev1, int32_t prev2);
  void start_engram_anchor(int64_t position, int32_t anchor);
  void note_drafted(int k, int32_t token);
  void wait_engram_rows();
  const EngramPosition* engram_entry(int64_t position, int64_t token, int64_t prev1, int64_t prev2);
  static constexpr size_t kEngramPositions = 8;
  std::vector<EngramPosition> engram_positions;
  // Engram rows gathered ahead for the window under way, one record per Engram layer: a window
  // of up to 8 rows starts every layer's gather at its start, a longer chunk the first layer's,
  // and each layer's block starts the next one's. `engram_row_entry` names each window row's
  // drafted-position entry (-1: none), `engram_fetch_rows` the rows no entry serves.
  // `drop_engram_pending` waits for the gathers still out and empties the records.
  void start_engram_window(int64_t pos, int n);
  void issue_engram_layer(int j);
  void drop_engram_pending();
  std::vector<EngramFetch> engram_pending;
  std::vector<int32_t> engram_row_entry, engram_fetch_rows;
  int64_t engram_window_pos = 0;
  int32_t engram_window_rows = 0;
  // The first Engram layer of the next prompt chunk, gathered during the last Engram layer of
  // the chunk before it (`read_ahead_engram`, for the chunk the prompt loop announces in
  // `next_chunk_*`); the next chunk takes it over when it starts at `next_position` with
  // `next_rows` rows, any other window drops it (`drop_engram_next`).
  void read_ahead_engram();
  void drop_engram_next();
  EngramFetch engram_next;
  int64_t next_position = 0;
  int32_t next_rows = 0;
  int64_t next_chunk_pos = 0;
  int32_t next_chunk_rows = 0;
  const int32_t* next_chunk_tokens = nullptr;
  int64_t engram_anchor = -1;
  int32_t draft_tokens[8] = {};
  // Forgets the tapped rows: the cache changed outside a decode window.
  void clear_tap() {
    if (dfly.tap) dfly.tap->clear();
  }

  // The expert ring of a long prompt (ring.cpp), on the live part. `ring_padding`: the widest row
  // padding of the model's expert formats, at least 16 bytes; `ring_slots_for`: the slots a half
  // takes for a chunk of `rows` rows; `open_ring`: two halves of at least 64 slots (at most the
  // layer's experts), with `fallback` as many as the card's free memory holds; `post_ring_layer`
  // queues the fill of MoE layer m into half m & 1 and `wait_ring_layer` waits for it (posting it
  // when nobody did); `drain_ring` waits until the loader is idle; `close_ring` stops the loader
  // and frees the ring. `stage_ring_layer` is the loader's fill of one half.
  uint64_t ring_padding() const;
  int32_t ring_slots_for(int32_t rows);
  // The experts of MoE layer m the second card takes for a chunk of `rows` rows, each expert
  // given rows x expert_used / expert_count rows (at least 1); empty without a share.
  std::vector<uint8_t> ring_peer_flags(int32_t m, int32_t rows);
  bool open_ring(int32_t slots, bool fallback);
  void post_ring_layer(int32_t m, int32_t rows);
  bool wait_ring_layer(int32_t m, int32_t rows);
  void drain_ring();
  void close_ring();
  static bool stage_ring_layer(ExpertRing& ring, int32_t m);
  static void ring_loader(ExpertRing* ring);
  // The prompt's open on the live part: N rows, fixed rows B, row cap X.
  bool open_prompt(int32_t n, std::string& error, int32_t fixed_rows = 0, int32_t cap = 0);
  void close_prompt();

  // Weight products of the layer blocks, on the live stream with the bound set's buffers.
  void quantize_layer_in(int n);
  void product(const Hy4Tensor& w, const float* in, float* out, int k, int rows, int n);
  void product_in(const Hy4Tensor& w, float* out, int rows, int n);
  void product_mmq(const Hy4Tensor& w, const void* act, float* out, int k, int rows, int n);
  void heads_product(const Hy4Tensor& w, const float* in, int head_stride, int row_stride, int heads, int rows, int k,
                     int n, float* out);
  void upload_ints(int* dst, const int* src, int64_t count);
  bool in_batch() const { return !batch_members.empty(); }
  // The batch member that holds window row r.
  const BatchMember& member_of_row(int32_t r) const;

  void upload_words(void* dst, const void* host, const void* alias, int64_t n);

  // Layer blocks.
  bool attention_block(int layer, int64_t pos, int n, int pass, std::string& err, unsigned flags);
  bool indexer_block(int layer, int64_t pos, int n, bool need_selection, const std::vector<int>& blk,
                     std::string& err);
  bool engram_block(int layer, int64_t pos, int n, const int* tokens, std::string& err, int first);
  bool engram_from_pending(int e, int64_t pos, int n, int first, uint8_t* host, float* mult_host, std::string& err);
  bool engram_gather_now(int e, int64_t pos, int n, const int* tokens, int first, uint8_t* host, float* mult_host,
                         std::string& err);
  bool engram_upload_and_gate(int layer, int n, int first, uint8_t* host, float* mult_host);
  bool ffn_block(int layer, int n, std::string& err, bool fused_post);
  bool moe_rows(int layer, int n, std::string& err, bool fused_post);
  void router_block(int layer, int n, bool prompt);
  // Expert windows.
  bool expert_window(int layer, int moe_index, const kernels::NativeExpertLayout& layout, int row_offset, int rows,
                     std::string& err);
  bool wait_router_ids(std::string& err);
  int build_launch_plan(int kind, int& picks_out, bool large);
  void launch_experts(const void* plan, int experts, int picks, int layer, bool large);
  uint64_t* plan_words(size_t bytes);
  bool window_job(std::string& err);
  // The routed experts of a prompt chunk of more than 8 rows: pairs sorted by expert, staged in
  // groups of up to 16 experts, two MMQ products a group, the weighted sum of each row's rows.
  bool prompt_moe(int layer, int m, int n, const kernels::NativeExpertLayout& layout, std::string& err);
  // The second card's share of a prompt layer: per expert 1 when the second card computes it (the
  // experts it holds, and the RAM experts, from the highest id down, that the tier's split hands
  // it for `expert_rows` rows an expert); the layer as the share runs it; whether a layer's
  // formats allow the share.
  std::vector<uint8_t> peer_split_flags(int m, const std::vector<int32_t>& expert_rows, int rows);
  prefill::PeerShare::Layer share_layer(int m, const kernels::NativeExpertLayout& layout);
  bool shareable(int layer) const;
  // The CPU share of MoE layer m (pack layer `layer`) of a chunk of n rows: takes experts off the
  // `local` list (experts with pairs, in order) and starts their jobs on `rec`'s thread; true
  // also when it takes nothing. `offsets` and `sorted` are the pairs grouped by expert.
  bool cpu_share(int layer, int m, int n, const std::vector<int32_t>& offsets, const std::vector<int32_t>& sorted,
                 std::vector<int32_t>& local, CpuShareRecord& rec, std::string& err);
  void prepare_once_key(int32_t type, int64_t rows);
  bool finish_window_job(std::string& err);
  uint32_t* mapped_words() const;
  const int32_t* mapped_ids() const;
  void publish_rows(int row_offset, int rows);
  bool attention_chunks(int layer, int64_t pos, int n, std::string& err, bool fused_post);
  // Layers first .. end - 1 over n rows at positions pos .. pos + n - 1 (the plain launches).
  bool stage_layers(const int* tokens, int n, int64_t pos, int first, int end, std::string& err);
  // Reads the blobs of experts of MoE layer m that live in the pack file only into their device
  // destinations (jobs of expert index and destination), 16 at a time through two pinned staging
  // halves, the copies on `stream`; false with the failure's text.
  // `part` names the card part of layer m and of the current device (the ring loader reads for
  // its part while the driving thread may have another part live).
  bool read_pack_experts(int m, const std::vector<std::pair<int32_t, void*>>& jobs, cudaStream_t stream,
                         std::string& err, int part = -1);
  void free_pack_staging();
  // The Engram rows of layer i, pass by pass, into the streams of their rows.
  bool engram_rows(const int* tokens, int n, int64_t pos, int i, std::string& err);
  // Per-layer graph sets: routed layer `layer` of a window of n <= 8 rows as graph pieces around
  // the live attention step (indexed layers) and the expert window.
  bool layer_graph_set(int layer, int64_t pos, int n, std::string& err);
  // Replays entry (r, layer, k) of a table of R row keys, first capturing `body` into it when it
  // is empty; false with the capture's or the launch's text.
  bool graph_piece(std::vector<cudaGraphExec_t>& table, int R, int layer, int r, int k,
                   const std::function<bool()>& body, std::string& err);
  // Puts the session last in the model's graph sessions, releasing the graphs of the least
  // recently used ones so that at most two keep graphs.
  void touch_layer_graphs();
  // On a split model at the split layer: the four streams of n rows from part 0's card to part
  // 1's through pinned host memory; part 1 is live after it.
  bool hand_off_rows(int n, int64_t pos, std::string& err);
  // The next of the two pinned hand-off buffers, both grown first for n rows; null with "no
  // pinned room for the hand-off".
  void* handoff_buffer(int n, std::string& err);
  // Windows: the checks, cache backing and history of a window, then the forward pass.
  bool run_window(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err);
  bool forward_window(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err);
  bool forward_pass(const int32_t* tokens, int n, int64_t pos, int sample_rows, std::string& err);
  // The pass's start: the tier's step, the embedding rows into the four streams of n rows.
  bool embed_window(const int32_t* tokens, int n, int64_t pos, std::string& err);
  // The output head over the last s of n rows into `window_logits`; then the pending CUDA error.
  bool output_head(int n, int s, std::string& err);
  bool draw(const model::DecodeRequest& request, int first_row, int rows, cudaStream_t stream, std::string& err);
  bool upload_bias(void** slot, const float* host, std::string& err);
  // Diagnostic dumps: `count` device floats appended to DIR/<name>.f32 after the window's job is
  // settled; an unwritable file is a warning.
  void diag_dump_device(const std::string& name, const float* device_values, uint64_t count);
  void settle_window_job();
  bool dumping() const;
  // The new cache rows and roped queries of an indexed layer (F32 cells).
  void dump_new_rows(int layer, int64_t pos, int n, int heads);
  // The sampler's sort storage for a block that samples from more than 64 entries.
  bool reserve_sampler(const kernels::SamplerParams& block);

  // Tensors of the model (a missing one throws "hy4flash: the pack has no <name>") and buffers
  // of the bound set, then of the bound scratch, by name.
  const Hy4Tensor& weight(int layer, const char* name) const;
  const Hy4Tensor& weight(const char* name) const;
  void* set_buffer(const char* name) const;
  void* set_alias(const char* name) const;
  void* scratch_buffer(const char* name) const;
  float* F(const char* name) const { return static_cast<float*>(set_buffer(name)); }
  int32_t* I(const char* name) const { return static_cast<int32_t*>(set_buffer(name)); }

  // ModelSession
  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  model::Result settle() override;
  bool drafting() override;
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  int32_t unit_count() override { return hp.indexer_kpool; }
  int64_t max_context() override;
  model::Result back_positions(int64_t n) override;
  void release_positions(int64_t n) override;
  int64_t kv_backed_bytes() override;
  std::string pool_line() override;
  int64_t try_back(int64_t positions) override;
  void regrow_tier() override;
  model::Result release_vram(bool all, int64_t* expert_slots) override;
  // Tier reports (reports.cpp): every part's tier in part order.
  std::vector<core::ExpertTier*> part_tiers();
  std::array<uint64_t, 4> tier_stats() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;
  std::vector<model::CardUsage> tier_lists() override;
  std::string settings_line() override;
  // Pictures (pictures.cpp): an image block's embedding rows as prompt rows, and the rotary
  // triples of every position, uploaded to each part's card once a picture was read.
  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position, model::ImageGrid grid) override;
  // A picture file's embedding rows through the model's image encoder, whose work buffers may
  // borrow the expert tier's VRAM until `refill_tier`.
  model::Result encode_images(const model::ImageBatch& images) override;
  bool has_vision() override;
  void refill_tier() override;
  bool images_dropped_side = false;  // the image path dropped the tier's side slots
  bool images_lent = false;          // ... and lent tier VRAM to the encoder
  // Appends the triples of positions start .. start + count - 1 (picture rows while
  // `picture_rows` is set) and, with a picture, uploads the rows not current on the cards.
  void note_rope_rows(int64_t start, int count);
  // Cuts the triples to `position` and pads them with text triples up to it.
  void trim_rope_rows(int64_t position);
  // The live part's rotary table while the session holds a picture, else null.
  const int32_t* picture_table() const;
  // The rotary position of a draft's anchor at `position`.
  int64_t draft_rope_position(int64_t position) const;
  RopeRows rope;
  bool has_picture = false;
  int64_t rope_uploaded = 0;
  int32_t picture_base = 0, picture_cols = 1, picture_first_row = 0;
  const float* picture_rows = nullptr;  // the current chunk's embedding rows inside an image block
  void* rope_staging = nullptr;         // pinned staging of a two-part upload
  size_t rope_staging_bytes = 0;
  // Checkpoints (checkpoints.cpp): the rings of the running state, the indexed layers' cells of
  // a parked conversation, the token history.
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  model::Result set_history(const int32_t* ids, int64_t count) override;
  // The bytes of one latent cell of an indexed layer in the model's cache form.
  uint64_t cell_row_bytes() const;
  // Whether each of the first `count` parts (one, or two on a split) has its expert tier open.
  bool tiers_open(int count) const;
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override;

  // BatchSession
  const char* name() const override { return "hy4flash"; }
  int64_t context_limit() override { return max_context(); }
  model::GraphCache* batch_state() override;
  // A split model's window stream is part 1's (the card with the output head).
  cudaStream_t stream() override;
  bool batch_window(const model::DecodeRequest&, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs&, std::vector<uint64_t>&, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs&, std::string& error) override;
  void batch_pick(const model::BatchWindowArgs&, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs&, int32_t, std::string& error) override;
  bool batch_end(std::optional<int32_t> status) override;
  // Split pipeline stages (pipeline.cpp): stage 0 runs the first card's layers and copies the
  // streams into the session's own pinned buffer before it returns; stage 1 takes them onto the
  // second card, runs its layers and the head.
  bool pipeline_ready() override;
  cudaStream_t stage0_stream() override;
  cudaStream_t stage1_stream() override;
  bool stage0_window(const model::DecodeRequest& request, std::string& error) override;
  bool stage0(const model::BatchWindowArgs& args, std::string& error) override;
  bool stage1(const model::BatchWindowArgs& args, std::string& error) override;
  bool stage0_forward(const int32_t* tokens, int n, int64_t pos, std::string& err);
  bool stage1_forward(const int32_t* tokens, int n, int64_t pos, int c, std::string& err);
  // The members of a window in `batch_members`, each member's history cut to its position and
  // given its rows.
  bool list_members(const model::BatchWindowArgs& args, std::string& error);
  // The routed layers run their own per-layer work between host steps: no whole-window graphs.
  bool batch_graphs() override { return false; }
  // No diagnostic dump: the driver runs dumping sessions one by one.
  bool batch_ready() override;
  // The batch set's rows.
  int32_t batch_rows() override { return kBatchSetRows; }
  int32_t window_rows() override;

  static constexpr int32_t kBatchSetRows = 64;
  // Closes a prompt still open on either part; part 0 is live after it.
  void close_prompt_all();
  // Opens the prompt on every part for n rows (`open_prompt_split`); `chunk_rows` gets the rows
  // the sets hold, at most the model's `chunk_setting` when that is set. Part 0 is live after it;
  // a failure closes what was opened.
  bool open_prompt_all(int32_t n, int32_t& chunk_rows, std::string& err);
  // Opens the prompt for `rows` rows on the live card, or on a split model on both cards: the
  // card with less room (free memory and the VRAM its tier could lend) first, the other for the
  // same rows, the first one retried with half its rows while it holds 9 rows or more.
  bool open_prompt_split(int32_t rows, std::string& err);
  // The decode-hit counters of the reply: `book_tier_counters` adds the tier's growth past the
  // baseline after each decode window; `take_tier_baseline` moves the baseline to the tier's
  // counts; the next prompt's first call logs and clears them.
  void book_tier_counters(int rows);
  void take_tier_baseline();
  void log_decode_hits();
  // Makes the card's 64-row batch set for `part` (with the head rows and logits on the head's
  // part), freeing expert slots for two retries when the card is short.
  bool make_batch_set(int part, std::string& error);
  // More than 8 rows: every part binds its card's batch set (made on first use).
  bool bind_batch_set(int32_t rows, std::string& error);

  Hy4Model& model;
  const Hy4Params& hp;
  bool split = false;
  int32_t split_layer = 0;
  int cur_part = 0;
  SessionPart live;      // the live part's members
  SessionPart parts[2];  // the parked part's members
  int32_t indexed_positions = 0;
  int32_t max_heads = 0;
  uint64_t blob_stride = 0;
  int32_t pass_rows = 0;
  int32_t set_rows = 0;
  int32_t mmq_in_type = -1;
  bool own_set_bound = false;
  const ForwardSet* bound_set = nullptr;
  Scratch* bound_scratch = nullptr;
  std::set<int64_t> mmq_prepared;  // (card part x 100 + type) x 65536 + rows
  std::vector<BatchMember> batch_members;
  std::vector<int32_t> history;  // the token of every position the cache holds
  double attention_ms = 0, ffn_ms = 0;  // host time of the layers' halves
  WindowJob job;
  std::string job_failure;  // a job joined early that failed, for the next join to report
  // The window worker: finishes a handed job (the CPU pool's rows, the second card's rows, the
  // mark) while the driving thread goes on with the next layer. Started by the first handed job,
  // stopped and joined by the destructor.
  struct WindowWorker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool job_posted = false;
    bool stop = false;
    std::atomic<bool> job_done{false};
    bool job_ok = true;
    std::string job_error;
  } window_worker;
  void window_worker_loop();
  // Hands the open job to the window worker (started when it does not run).
  void hand_window_job();
  // Waits for a handed job; its result, with its text in err when err is empty.
  bool join_handed_job(std::string& err);
  void stop_window_worker();
  PromptStats prompt_stats;
  // The reply's decoded rows and the tier's VRAM hits and lookups of its decode windows: [0] for
  // windows starting within its first 32 rows, [1] for the later ones; the tier's counts at the
  // baseline.
  // The chunk hook of a prompt chunk: the request's in-chunk progress callable (null outside a
  // chunk loop), the chunk's first row within the call and its rows.
  const std::function<void(int64_t)>* chunk_progress = nullptr;
  int64_t chunk_offset = 0;
  int32_t chunk_rows = 0;
  int64_t reply_rows = 0;
  uint64_t decode_hits[2] = {0, 0}, decode_lookups[2] = {0, 0};
  uint64_t hit_base = 0, lookup_base = 0;
  int32_t last_rows = 0;  // rows of `logits` the last window filled
  // Where the last head wrote its logits: `logits`, or the batch set's in a batch window.
  void* window_logits = nullptr;
  std::vector<int32_t> picks;
  kernels::SamplerParams sampler;
  void* history_buf = nullptr;
  int32_t history_cap = 0;
  int32_t history_len = 0;
  bool bias_on = false;
  void* bias_buf = nullptr;
  void* mask_buf = nullptr;
  std::vector<uint64_t> plan_host;
  std::vector<int16_t> seen;
  // The bound set's rows and the scratch's product buffers (the row pointers move with the
  // passes; `ffn_out` shares the buffer of `attn_normed`).
  float* streams = nullptr;
  float* streams_next = nullptr;
  float* attn_normed = nullptr;
  float* ffn_out = nullptr;
  float* layer_in = nullptr;
  void* layer_in_q8 = nullptr;
  void* q8_work = nullptr;
  void* mmq_act = nullptr;
  void* mmq_act_in = nullptr;
  const int32_t* mmq_bounds = nullptr;
  const int32_t* row_iota = nullptr;
  int32_t* head_ids = nullptr;
  int32_t* head_offsets = nullptr;
  int32_t* stage_words = nullptr;
  int32_t* stage_words_dev = nullptr;

  std::vector<void*> kv_rows, idx_keys, idx_ring_a, idx_ring_b;
  std::vector<cudaGraphExec_t> layer_graphs;
  core::KvArrays kv[2];
  std::vector<void*> device_allocs, host_allocs;
  std::vector<void*>* alloc_list = &device_allocs;
  std::vector<void*>* host_alloc_list = &host_allocs;

  int64_t kv_positions = 0;
  bool kv_short = false;
  bool drafter_ready = false;
  DflyHook dfly;
  bool batch_mode = false;
  bool graph_mode = false;  // the running window replays per-layer graph sets
  // The two pinned buffers of the split hand-off, used in turn, each of 4 x `handoff_capacity`
  // bytes (the four streams of W x rows x 4 bytes each); they only grow.
  void* handoff_host[2] = {nullptr, nullptr};
  int32_t handoff_index = 0;
  // The CPU share's rows: one output row a pair (mapped), the chunk's latent rows read back
  // (pinned), the converted token rows (`cpu_row_bytes` each); the card's link rate in bytes a
  // second, negative until read.
  void* cpu_out_rows = nullptr;
  void* cpu_in_rows = nullptr;
  void* cpu_rows = nullptr;
  uint64_t cpu_row_bytes = 0;
  double link_rate = -1;
  std::atomic<double> cpu_thread_ms{0};
  // Test hook: with a store set, each prompt layer's CPU share appends the experts it takes to
  // store[layer] (pack layers); null stops it.
  void capture_cpu_share(std::vector<std::vector<int32_t>>* store) { cpu_share_store_ = store; }
  // Experts read from the pack: two pinned staging halves of 16 blob strides (used in turn), the
  // reader and its descriptor, both opened on first use, and the mutex held for a whole read.
  void* pack_staging[2] = {nullptr, nullptr};
  int32_t pack_half = 0;
  // Per card part and staging half, recorded after the blobs read from the pack were copied out.
  cudaEvent_t pack_events[2][2] = {};
  std::unique_ptr<core::PackExpertReader> pack_reader;
  int pack_fd = -1;
  std::mutex pack_mutex;
  void* handoff_cur = nullptr;  // the buffer stage 0 filled last, which stage 1 reads
  bool stage0_done = false;
  int64_t handoff_capacity = 0;

 private:
  std::vector<std::vector<int32_t>>* cpu_share_store_ = nullptr;
  bool alloc_part(int part, std::string& error);
  bool make_scratch(Scratch& s, std::string& error);
  core::KvPoolBudget& pool_of(int part);
  void teardown_part();
};

// Appends host floats to DIR/<name>.f32; a file that cannot be opened is skipped.
void diag_dump_host(Session& session, const std::string& name, const std::vector<float>& values);

// Several Q8_0 matrices over one q8_1 input of `width` values and n token rows: one launch for up
// to 8 rows, else one a group of 8.
void q8_products(Session& s, const Q8xMatrix* mats, int n_mats, int width, int n);

// Copies the first n bytes of a record's pieces to contiguous device memory, blocking; false
// when the record holds fewer bytes or a copy fails.
bool copy_pieces_to_device(void* dst, const core::ConversationBuffer& src, uint64_t n);

// The tier whose rows a window hands on when its routing is lossy (a route tail skip or a route
// prior), else null.
core::ExpertTier* lossy_tier(core::ExpertTier* tier);

// A new session of the model, complete, or null with the reason in `error`.
std::unique_ptr<model::ModelSession> make_session(Hy4Model& model, std::string& error);

// The scope that makes a part live again when it ends.
class PartRestore {
 public:
  PartRestore(Session& s, int part) : s_(s), part_(part) {}
  ~PartRestore() { s_.use_part(part_); }
  PartRestore(const PartRestore&) = delete;
  PartRestore& operator=(const PartRestore&) = delete;

 private:
  Session& s_;
  int part_;
};

}  // namespace trevik::models::hy4flash
