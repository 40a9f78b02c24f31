// A dense model cut over several cards (a layer split): the far side of each hop, its model and
// the mapped hand-off record through which decode windows cross cards, the near-card byte
// estimates the load driver checks, and the figures the shared split planner divides.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dense/config.h"
#include "dense/records.h"
#include "model/model_records.h"

namespace trevik::dense {

class Model;
struct SessionCard;

// The current device, 0 when the runtime cannot tell (its error is cleared).
int32_t current_device();

// The prompt split's two sizes: rows of one chunk and the prompt length above which a second
// card reads the later layers. One pair, so that tests may lower both together.
struct PromptSplitSizes {
  int32_t chunk_rows = 4096;
  int64_t threshold = 8192;
};
PromptSplitSizes& prompt_split_sizes();

// One chunk of a prompt range: its offset in the range and its rows.
struct SplitChunk {
  int64_t offset;
  int64_t rows;
};
// The chunks of n tokens from `start`: each ends on a multiple of `chunk` or at the range's end,
// the edges one card's prompt chunks have.
std::vector<SplitChunk> split_chunks(int64_t n, int64_t start, int64_t chunk);

// Chunks of 4096 tokens that can overlap the last sliding_window + 256 positions of a prompt,
// plus one; 0 without the block drafter.
int32_t split_ring_length(const BlockDrafterWeights* drafter);

// Per-layer bytes (weights, then cells or recurrent state per session) and per-card fixed bytes
// of a layer split over `cards` cards.
model::SplitSpec layer_split_spec(const Config& config, const ModelSettings& settings,
                                  const BlockDrafterWeights& drafter, const std::vector<uint64_t>& layer_bytes,
                                  uint64_t head_bytes, int cards);

// The hand-off of one hop, in one page-locked mapped block: 256 bytes of flag words (word 0 set
// when the upstream stage has written `in_rows`, word 1 when the downstream stage has written
// `out_rows`), one slot of 128 bf16 rows for `in_rows`, then `out_rows` with 1 + taps slots
// (slot 0 the final rows, slot 1 + k the rows after tap layer k).
struct StageLink {
  void* in_rows = nullptr;     // device alias
  void* out_rows = nullptr;    // device alias
  unsigned* flags = nullptr;   // device alias of the flag words
  unsigned* host_flags = nullptr;
  std::vector<int32_t> taps;   // block-drafter target layers at or after the far card's first layer
  int32_t first_tap = 0;       // index of taps[0] in the drafter's target layers
};

// Bytes of a link block for that many tap layers.
uint64_t stage_link_bytes(int64_t n_embd, size_t taps);

// Creates the model of a far card that runs layers [first, end) of `near`'s weights (end 0: to
// the last layer) with the given context and session count: no drafter, no vision, no pooled
// cells, and the near model's LM head; null with `error` set.
std::unique_ptr<Model> create_far_model(const Model& near, const Weights& far_weights, ModelSettings s,
                                        int32_t first, int32_t end, std::string& error);

// The far side of one hop of a layer split, owned by the near model.
struct SplitCard {
  int32_t device = -1;       // the far card
  int32_t near_device = -1;  // the card current when it was opened
  int32_t first_layer = 0;
  int64_t max_context = 0;
  Model* model = nullptr;  // the far card's model, owned
  int32_t taps_here = 0;   // block-drafter target layers in the far card's range
  StageLink link;
  void* link_block = nullptr;
  // Page-locked, by parity: a chunk's rows on their way to the far card. [1] of the head hop also
  // brings the last card's final rows back when the main card reads them (the MTP head).
  void* pinned_rows[2] = {nullptr, nullptr};
  // With the block drafter: the rows after each of the far card's tap layers, page-locked, for
  // `tap_rows` rows of every tap in each of the ring's chunks (slot 0 serves single chunks).
  void* pinned_taps = nullptr;
  int64_t tap_rows = 0;
  // Head hop with the block drafter: the main card's partial features of the chunks a prompt
  // read keeps for the drafter's cells (`ring_rows` fp32 rows in `near_block`, after `staging`).
  void* ring = nullptr;
  int64_t ring_rows = 0;
  // Head hop: the overlapped hand-off of a two-card split. A chunk's rows leave the near stream
  // into `staging`[p] (near card), cross to `pinned_rows`[p] on `near_copy`, to `landing`[p]
  // (far card) on `far_copy`, and into the far model's residual on the far stream; p is the
  // chunk's parity. The events (timing off) order it:
  //   0 + p  near stream  staging[p] holds the chunk's rows
  //   2 + p  near_copy    pinned_rows[p] filled, staging[p] free again
  //   4 + p  far_copy     landing[p] filled, pinned_rows[p] free again
  //   6 + p  far stream   landing[p] consumed
  //   8 + p  far stream   the chunk of parity p finished on the far card
  //   10     far stream   the chunk's tap rows are page-locked
  void* near_block = nullptr;  // near card: staging[0], staging[1], then the ring
  void* staging[2] = {nullptr, nullptr};
  void* far_block = nullptr;   // far card: landing[0], landing[1]
  void* landing[2] = {nullptr, nullptr};
  cudaStream_t near_copy = nullptr;
  cudaStream_t far_copy = nullptr;
  cudaEvent_t events[11] = {};
  // Far card: chunk k of a prompt read started (2k) and finished (2k + 1) there.
  std::vector<cudaEvent_t> chunk_events;

  SplitCard() = default;
  SplitCard(const SplitCard&) = delete;
  SplitCard& operator=(const SplitCard&) = delete;
  ~SplitCard();

  // Creates the far card's model for layers [first, end) (end below 1: to the last layer) from
  // the near model's settings, with the near card current. False with the cause in `error`.
  bool open(Model& near, int32_t far_device, int32_t first, const Weights& far_weights, std::string& error,
            int32_t end);

  // Grows `chunk_events` to at least `count` events on the far card; false when they cannot be made.
  bool grow_chunk_events(size_t count);
  // Near side of a chunk of `rows` rows: the near model's residual into staging[p] on the near
  // stream, then into pinned_rows[p] on `near_copy`. `reuse`: parity p's buffers already served
  // a chunk of this read, whose copies must have moved on first.
  void send_rows(const Model& near, const SessionCard& near_card, int p, bool reuse, int32_t rows);
  // Far side of chunk k: the rows through landing[p] into the far model's residual, then its
  // layers (with `slot` of 0 or more, the rows after its tap layers into that ring slot of
  // `chunk`-row slots), then the final rows into `out` when given. False when the chunk's
  // inputs cannot be uploaded.
  bool run_chunk(SessionCard& far_card, int64_t k, int p, bool reuse, int64_t position, const int32_t* positions,
                 int32_t rows, int64_t slot, int64_t chunk, void* out, std::string& error);
  // Whether this hop has the overlapped hand-off's buffers (the head hop).
  bool overlapped() const { return staging[0] != nullptr; }

  // Page-locked rows of tap j (of this card's taps) of ring slot `slot` for chunks of `chunk` rows.
  void* tap_slot(int32_t j, int64_t slot, int64_t chunk, int64_t n_embd) const;
};

void delete_split_card(SplitCard* card);

// Attaches the cards of a layer split to the main model: card i (from 1) runs the layers from
// first_layers[i] to the next card's first layer. devices[0] is the main card.
bool attach_split_chain(Model& main, const std::vector<int32_t>& devices, const std::vector<int32_t>& first_layers,
                        const std::vector<const Weights*>& weights, std::string& error);

// Gives a session one card record per further card of the chain, each set up by its card's model.
bool open_split_session_cards(Model& main, SessionCard& main_card, std::string& error);

}  // namespace trevik::dense
