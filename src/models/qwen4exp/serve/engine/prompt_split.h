// A prompt read split over cards: the main card runs the first layers of every chunk and hands
// the chunk's rows to stage cards (the tier cards that hold experts for it), which run the later
// layers in the top of their expert caches. Here: how a tier card's arena is laid out for its
// part of a read, whether and how one read is split, where the rows the draft layer needs back
// are kept, and the queued second-card takes a loan of the second card's slots makes stale.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_dense.h"
#include "pack/dense_index.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::core {
class ExpertCache;
class PeerExperts;
struct pool_rate_model;
}  // namespace trevik::core
namespace trevik::models::qwen4exp {
class Prefill;
struct NativeState;
}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp::serve {

// One peer card's part of the prompt split as the start builds it: the layers [first, end) it
// reads of a long prompt, their dense weights laid out for a place at the top of the card's
// expert-cache arena (`image_base`) and held in page-locked RAM (`staging`) until a read lends
// that top of the cache and the image is copied in. The int8 projections, native matrices and
// 8-bit hyper-connection copies of its layers sit in blocks of their own on the card.
struct PromptStage {
  int32_t device = -1;    // CUDA card, -1 until set
  int32_t position = 0;   // its place in the peer card list
  core::PeerExperts* peer = nullptr;
  double link_rate = 0, link_rate_back = 0;  // GB/s to the card, from the probe
  int64_t first = 0, end = 0;
  std::set<std::string> skip;
  uint64_t dense_bytes = 0, dense_rounded = 0, int8_bytes = 0, image_bytes = 0;
  pack::DenseTensors dense;  // addresses in the image's place on the card
  NativeDense native;
  void* int8_block = nullptr;
  void* int8_scratch = nullptr;
  uint64_t image_base = 0;
  void* staging = nullptr;

  PromptStage() = default;
  PromptStage(const PromptStage&) = delete;
  PromptStage& operator=(const PromptStage&) = delete;
  // Frees, on its card, its blocks and native matrices, and its staging copy.
  ~PromptStage();
};

// The image's place at the top of an arena: (top - bytes) rounded down to 256, and the first of
// the slots it covers; {0, -1} when it covers no slot or half the cache's slots or more.
struct ImagePlace {
  uint64_t base = 0;
  int64_t first_slot = -1;
};
ImagePlace stage_image_place(const core::ExpertCache& cache, uint64_t image_bytes);
// The slot of the cache whose bytes hold `address` (-1 below the arena).
int64_t cache_slot_at(const core::ExpertCache& cache, uint64_t address);

// A stage reader's residency table on its card, kept where the reader looks its experts up (the
// map of the card's cache, `tier.slots`): every entry -1, then the rows of the stage's layers
// [first, end) from the tier's slot map, leaving out the slots from `lent_from` on (while a read
// lasts they hold the stage's weights, state and buffers). Layers outside the card's maps are
// skipped.
void set_stage_residency(core::PeerExperts& tier, int64_t first, int64_t end, int64_t lent_from);
// The map of the card's cache emptied again (every entry -1) once the read is over.
void clear_stage_residency(core::PeerExperts& tier);

// A tier card's arena laid out from its top down for a read's layers on it: their dense weights
// at the top, the session state for the layers below them, the prompt buffers below that, each
// start aligned down to 256 bytes. `room` when the buffers start at or above the arena's base
// plus a tenth of its bytes (at least nine tenths of the cache stay experts); a part that does
// not fit above the arena's base leaves no room (and the addresses below it 0).
struct TierCardLayout {
  uint64_t weights = 0;  // the dense weights' address (the arena's top part)
  uint64_t state = 0;    // the session state's base
  uint64_t buffers = 0;  // the prompt buffers' base; they end at `state`
  bool room = false;
};
TierCardLayout tier_card_layout(uint64_t arena_base, uint64_t arena_bytes, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes);
// The same over a card's expert cache (its arena's base and bytes); no room without an arena.
TierCardLayout tier_card_layout(const core::ExpertCache& cache, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes);

// A stage's layout in its card's cache arena: its layers' dense weights (`weights_bytes`), its
// session state for `positions` positions over layers [first, end) (`native_session_bytes`) and a
// reader's buffers for chunks of `chunk` tokens over `sizing` (`prefill_chunk_bytes`). The stage
// room test of a split read and the split's carve test at start both ask it.
TierCardLayout stage_layout(const core::ExpertCache& cache, uint64_t weights_bytes, const StateGeometry& g,
                            int64_t routed_k, const ModelGeometry& shape, const NativeState& sizing,
                            int64_t positions, int64_t chunk, int64_t first, int64_t end);

// A read's split: chunks of `chunk` tokens (0 or less: none), the first `first_chunk` tokens when
// above 0, over `cards` cards; stage i (1-based) runs layers [starts[i-1], starts[i]) (the last
// one up to the layer count) and the main card [0, starts[0]).
struct SplitPlan {
  int64_t chunk = 0;
  int64_t first_chunk = 0;
  int32_t cards = 0;
  std::vector<int32_t> starts;
};

// What planning a split reads of the engine.
struct SplitSetting {
  bool on = false;              // two or more cards configured and stage cards present
  int32_t cards = 0;
  int64_t configured_chunk = 0; // the engine's prompt chunk (what the stages were set up for)
  std::vector<int32_t> starts;  // the configured stage starts, one per stage
  int32_t adaptive_start = -1;  // with exactly two cards the stage start model's layer (-1: none)
  int32_t layer_count = 0;
  std::vector<int32_t> stage_devices;  // the engine's stage list; stage i is entry cards - 1 - i
  // The split rule for (start, end); its reason is logged when not empty.
  std::function<SplitPart(int64_t start, int64_t end)> rule;
  // Whether stage i's card has room for `positions` positions, chunks of `chunk` and layers
  // [first, end).
  std::function<bool(int32_t stage, int64_t positions, int64_t chunk, int32_t first, int32_t end)> room;
};

// The plan of the read [start, end); `note` (not empty: the read may not be split, e.g. it has
// pictures) is logged when the read is longer than one chunk. Every decision is logged as an
// info line under "trevik serve"; `said` (when given) gets the last line.
SplitPlan plan_prompt_split(const SplitSetting& s, int64_t start, int64_t end, const std::string& note,
                            std::string* said = nullptr);

// Where the draft layer's rows of one chunk are kept while the stages read: `buffer` 0 or 1 is
// one of the feeding reader's hand-off buffers (the rows go after the chunk's own, from row
// `row`), -1 the last stage's incoming hand-off buffer (at `row` within the chunk).
struct DraftRowPlace {
  int64_t position = 0;  // the first kept row's position
  int64_t rows = 0;
  int32_t buffer = -1;
  int64_t row = 0;
};
// Keeps the rows from `first_needed` on of each chunk the stages run (their lengths `chunks`
// from `start`, the kept last one left out): rows of chunks that start before the third-to-last
// chunk go into the spare rows of the two hand-off buffers (`spare` each, after `chunk` rows),
// the second once the first is full; the later ones stay in the incoming buffer. False with
// "prompt split: the draft layer's rows do not fit the hand-off buffers" when both are full.
bool place_draft_rows(int64_t start, const std::vector<int64_t>& chunks, int64_t first_needed, int64_t chunk,
                      int64_t spare, std::vector<DraftRowPlace>& out, std::string& error);

// One stage card of a split read: its prompt reader (set up on the card for the split's chunk,
// over `state`), its session state for its layers [first, end) (the last stage's end is the
// layer count), its stream, and the copies between the slot's session and its state (in: main
// card to stage; back: stage to main card) with their waits.
struct SplitStage {
  Prefill* reader = nullptr;
  NativeState* state = nullptr;
  int32_t device = 0;
  int64_t first = 0, end = 0;
  cudaStream_t stream = nullptr;
  StateCopier copy_in, copy_back;
  StridedCopier strided_in, strided_back;
  std::function<bool(std::string& error)> wait_in, wait_back;
  // Whether the card's arena holds the stage for `positions` positions and chunks of `chunk`
  // (its `tier_card_layout`); unset: it does.
  std::function<bool(int64_t positions, int64_t chunk)> room;
  int64_t chunks_run = 0;  // chunks the stage read in the last split read
  int64_t lent_slots = 0;  // the slots of its cache the read borrows
  // Starts giving the lent slots back (their experts' copies queued; unset: none lent). Called
  // from the give-back task once the stage's state is back and its stream idle.
  std::function<bool(std::string& error)> give_back;
};

// A split read of one slot: the main card's reader (set up for the split's chunk, over the
// slot's session), the session, its geometry and the stages in chain order.
struct SplitRead {
  Prefill* main = nullptr;
  NativeState* session = nullptr;
  StateGeometry geometry{};
  int64_t layer_count = 0;
  int32_t main_device = 0;
  std::vector<SplitStage> stages;
  // The last layers' rows of each chunk (device f32, n rows, the chunk's first position), from
  // the last stage while the stages read and from the main card for the kept chunk.
  std::function<bool(const float*, int64_t, int64_t, std::string&)> rows_hook;
  // The draft layer's rows: from `draft_from` on (-1: none are kept) the last stage's rows of
  // width `row_floats` are kept in the hand-off buffers (see `place_draft_rows`) and listed in
  // `draft_rows` (under `draft_lock`) for the draft layer to read after the read.
  int64_t draft_from = -1;
  int64_t row_floats = 0;
  struct DraftRows {
    int64_t position = 0, rows = 0;
    const float* host = nullptr;
  };
  std::vector<DraftRows> draft_rows;
  std::mutex draft_lock;
  // The draft layer over rows (of `row_floats`, n, their first position): the kept rows (host)
  // in order once the stages are done, before the kept chunk, then the kept chunk's own rows on
  // the main card. Unset: no draft layer is fed.
  std::function<bool(const float*, int64_t, int64_t, std::string&)> draft_pass;
  // After each chunk the position up to which the prompt has been read (from the last stage's
  // thread while the stages read); the stages' position.
  std::function<void(int64_t position)> progress;
  std::atomic<int64_t> stage_position{0};
  // Where the stages' state came back (-1: it did not).
  int64_t came_back = -1;
  // The task that starts every stage's give-back when the state came back, while the main card
  // reads the kept chunk (invalid: not started); its result is whether every stage's started.
  // The caller waits for it and finishes the give-back.
  std::future<bool> giving_back;
  std::string give_back_error;
  // With one stage, the stage start model the read's times are fed to (null: none).
  core::pool_rate_model* start_model = nullptr;
  // With `count_routes` the stages count their experts' routes from the first chunk on, and
  // after the read `route_counts` (layer x expert) holds the stages' counts and `route_max` the
  // most tokens a stage counted; both are emptied by every read.
  bool count_routes = false;
  std::vector<int32_t> route_counts;
  int64_t route_max = 0;
};

// After the stages' state came back into `session`: every streamed attention layer of the
// stage layers [first, end) forgets which of its blocks the card holds, so that the next read
// of them copies the blocks the stages wrote from RAM. False with "prompt split: resetting the
// streamed K/V's residency" when the card fails.
bool reset_streamed_kv(NativeState& session, const StateGeometry& g, int64_t first, int64_t end, cudaStream_t stream,
                       std::string& error);

// Reads [start, end) of the slot's token ids (`ids`, one per position from 0) over the stages:
// the main card runs layers [0, first stage's first) of every chunk but the last and hands each
// chunk's rows down the chain; the stages' state (the session's [0, start) copied in first when
// start > 0) comes back into the session at the kept (last) chunk, which the main card then reads
// through every layer. `fallback` stays true while a failure left the session untouched (the
// read may go on the main card); the texts start with "prompt split: ". A read that succeeds logs
// its report line (the stages, the times of its steps, each stage's slots, time, experts and
// free memory, the main card's time and experts); after a read with one stage its times go to the
// stage start model, and a start that moves is logged.
bool read_split(SplitRead& r, const int64_t* ids, int64_t start, int64_t end, const SplitPlan& plan, bool& fallback,
                std::string& error);

}  // namespace trevik::models::qwen4exp::serve
