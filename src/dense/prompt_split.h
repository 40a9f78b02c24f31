// The prompt split: with every layer on the main card, a second card holds a copy of the layers
// from a first layer m on, with cells for the whole context, and reads them for long prompts
// while the main card reads the layers below m of the next chunk. Each chunk's new cells come
// back to the main card; the second card's recurrent states follow once, before the last chunks.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dense/arena.h"
#include "dense/config.h"
#include "dense/records.h"
#include "dense/session.h"
#include "platform/gpu/staged_copy.h"

namespace trevik::dense {

class Model;

// One block of K/V rows of one plane of one attention layer: `near` on the main card (rows
// `near_pitch` apart), `far` on the second card (packed).
struct CellCopy {
  char* near = nullptr;
  char* far = nullptr;
  uint64_t row_bytes = 0;
  uint64_t rows = 0;
  uint64_t near_pitch = 0;
};

// The second card of a prompt split, owned by the main model.
struct PromptSplit {
  int32_t device = -1;       // the second card
  int32_t near_device = -1;  // the main card
  int32_t first_layer = 0;   // m
  int32_t attn_below = 0;    // attention layers below m
  int32_t gdn_below = 0;     // GDN layers below m
  int64_t max_context = 0;   // the main model's cells per conversation
  Model* model = nullptr;    // the second card's model (all layers, those below m placeholders), owned
  DeviceArena arena;         // second card: every GDN state, the cells from m on, two landing buffers
  void* landing[2] = {nullptr, nullptr};
  SessionCard card;          // the second card's session context
  cudaStream_t far_copy = nullptr;   // second card: a chunk's rows into the landing buffers
  cudaStream_t cells_out = nullptr;  // second card: cells and states out
  cudaStream_t cells_in = nullptr;   // main card: cells and states landing
  void* pinned_rows[2] = {nullptr, nullptr};   // page-locked: a chunk's rows on their way out
  void* cell_buffers[2] = {nullptr, nullptr};  // page-locked: a chunk's cells on their way back
  void* state_buffer = nullptr;                // page-locked: the far GDN states on their way back
  uint64_t cell_bytes = 0;   // one chunk's cells over the attention layers from m
  uint64_t state_bytes = 0;  // the GDN states of the layers from m
  int64_t chunk_rows = 0;    // rows of a chunk the buffers hold
  // Main card: rows sent (by parity), cells landed (by parity), states landed.
  cudaEvent_t rows_sent[2] = {nullptr, nullptr};
  cudaEvent_t cells_free[2] = {nullptr, nullptr};
  cudaEvent_t state_landed = nullptr;
  // Second card: rows landed, rows taken into the residual, chunk finished, cells out (each by
  // parity), states out.
  cudaEvent_t rows_landed[2] = {nullptr, nullptr};
  cudaEvent_t rows_taken[2] = {nullptr, nullptr};
  cudaEvent_t chunk_done[2] = {nullptr, nullptr};
  cudaEvent_t cells_filled[2] = {nullptr, nullptr};
  cudaEvent_t state_out = nullptr;
  // Second card: one per pipelined chunk, recorded when it finished there (grown on demand).
  std::vector<cudaEvent_t> chunk_events;
  core::StagedCopy staged;  // main card to second card: the prefix of a read from a later position
  // With the block drafter: its target layers from m on (the far taps); each chunk's main-card
  // features in a ring on the main card (`ring_rows` fp32 rows), and the rows after the far tap
  // layers in page-locked memory (`tap_rows` bf16 rows), kept by ring slot for the drafter's
  // cells of a read's last chunks.
  std::vector<int32_t> far_taps;
  void* ring = nullptr;
  int64_t ring_rows = 0;
  void* pinned_taps = nullptr;
  int64_t tap_rows = 0;

  PromptSplit() = default;
  PromptSplit(const PromptSplit&) = delete;
  PromptSplit& operator=(const PromptSplit&) = delete;
  ~PromptSplit();
};

// The pipelined part of a read of n tokens in chunks of `chunk` rows: chunks [0, P) run split,
// the rest (one full chunk and a shorter one after it, or one full chunk) on the main card alone.
struct PromptSplitPlan {
  int64_t chunks = 0;
  int64_t last_rows = 0;
  int64_t pipelined = 0;
};
PromptSplitPlan prompt_split_plan(int64_t n, int64_t chunk);

// Lays out a second card's cells in `arena`: attention layer i (of the model's order) gets
// `above` rows when i >= first_attention, else `below` (0: null planes); int8 or fp16 planes,
// packed, never streamed. False when they do not fit.
bool carve_cells(DeviceArena& arena, SessionCard& card, const Config& config, bool int8, int32_t first_attention,
                 int64_t above, int64_t below);

// The blocks of K/V rows [a, a + n) of the attention layers from `first_attention` on, between
// the main card's planes and the second card's.
void cell_copy_list(std::vector<CellCopy>& out, const Config& config, bool int8, const SessionCard& near,
                    const SessionCard& far, int32_t first_attention, int64_t a, int64_t n);

// Sets the second card up (the main card current); null with "CUDA<far>: <cause>" in `error`, or
// the bare page-locked memory message.
std::unique_ptr<PromptSplit> open_prompt_split(Model& main, int32_t far_device, int32_t first_layer,
                                               const Weights& far_weights, std::string& error);

// Reads a prompt range through the prompt split. False with an empty `error`: not taken, nothing
// changed (the caller reads the range itself). False with a message: failed. True: read, also
// when the stop check ended it early (the progress callback then has the end of what was read).
bool prompt_split_read(PromptSplit& split, Model& main, SessionCard& card, const int32_t* ids, int64_t n,
                       int64_t start, const std::function<void(int64_t)>& progress,
                       const std::function<bool()>& stop, std::string& error);

}  // namespace trevik::dense
