// The DFly2 drafter's executor of one session and the tap it reads.
//
// The tap keeps, for each of the last window's rows (16 slots), the target's final-normed hidden
// row and, for every target indexed layer a drafter layer reads, the indexer's selection of KV
// rows. The runner runs one block forward of every drafter layer over an anchor row and up to 5
// mask rows (`draft_block`) and then turns the block's final rows into tokens position by position
// through a small correction MLP, a confidence head and the head screen (`finish`). Both belong
// to one session and run on its thread and stream; no locks.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/dfly_config.h"

namespace trevik::models::hy4flash {

class DflyWeights;

struct DflyTap {
  DflyTap() = default;
  ~DflyTap();
  DflyTap(const DflyTap&) = delete;
  DflyTap& operator=(const DflyTap&) = delete;

  static constexpr int kSlots = 16;

  // Copies a device row of `width` floats into slot s (ignored outside 0..15).
  void put(int slot, const float* row, cudaStream_t stream);
  // Records the selection of target layer `layer` for a slot into every drafter layer that reads
  // it; -1 for a row that attended to all its cached rows. Ignored for a slot outside 0..15 or a
  // length above `capacity`.
  void capture(int layer, int slot, const int32_t* entries, int length, cudaStream_t stream);
  void reset_to(int64_t position);
  void clear();

  const float* row(int slot) const { return rows + static_cast<int64_t>(slot) * width; }
  const int32_t* selection(int layer, int slot) const {
    return selections + (static_cast<int64_t>(layer) * kSlots + slot) * capacity;
  }

  int32_t width = 0;
  int32_t capacity = 0;
  int32_t layer_count = 0;
  int32_t card = 0;
  std::vector<int32_t> index_layers;
  float* rows = nullptr;
  int32_t* selections = nullptr;
  int64_t base = -1;
  uint32_t row_marks = 0;
  std::array<uint32_t, kSlots> slot_marks{};
  std::array<std::array<int32_t, 8>, kSlots> lengths{};
};

// A new tap on the current device; null with "out of device memory for the drafter's tap".
std::unique_ptr<DflyTap> make_tap(const DflyWeights& weights, int32_t capacity, std::string& error);

class DflyRunner {
 public:
  using Embed = std::function<bool(int32_t, float*)>;
  using Notify = std::function<void(int, int32_t)>;
  using Accept = std::function<bool(const float*, int)>;

  static constexpr int kRows = 6;

  ~DflyRunner();
  DflyRunner(const DflyRunner&) = delete;
  DflyRunner& operator=(const DflyRunner&) = delete;

  // card -1: the current device. Null with "out of memory for the drafter's scratch".
  static std::unique_ptr<DflyRunner> create(const DflyWeights& weights, int32_t card, Embed embed, int32_t capacity,
                                            bool fp8_kv, std::string& error);

  // One block of count + 1 rows at positions pos .. pos + count; `kv` holds one latent cache
  // pointer per drafter layer; rope_position < 0 uses pos.
  bool draft_block(int32_t anchor, int64_t pos, int count, const DflyTap& tap, int slot,
                   const std::vector<const void*>& kv, cudaStream_t stream, std::string& error,
                   int64_t rope_position = -1);
  bool finish(int32_t* tokens, float* scores, int& count, cudaStream_t stream, std::string& error,
              const Notify& notify, const Accept& accept);

  // The block's final-normed rows (count + 1 rows of `width` floats) on the card.
  const float* final_rows() const { return z; }
  // The last block's attended cells as F16 rows: the gathered target rows, then the block's own.
  const uint16_t* block_cells() const { return draft_kv; }
  int32_t card_index() const { return card; }
  int pending_drafts() const { return pending ? pending_count : 0; }
  const Embed& embedding() const { return embed; }

 private:
  DflyRunner() = default;
  bool allocate(std::string& error);
  bool block_layers(int64_t pos, int count, const DflyTap& tap, int slot, const std::vector<const void*>& kv,
                    int64_t rope_position, cudaStream_t stream, std::string& error);
  bool position_step(int i, int32_t prev, int32_t* tokens, float* scores, bool& go_on, cudaStream_t stream,
                     std::string& error, const Notify& notify, const Accept& accept);
  void* device(size_t bytes);
  void* pinned(size_t bytes);

  const DflyWeights* weights = nullptr;
  int32_t card = 0;
  Embed embed;
  int32_t capacity = 2056;
  bool fp8_kv = false;
  DflyConfig config;
  std::vector<int32_t> kv_layers, index_layers;
  std::vector<void*> device_buffers, host_buffers;
  bool failed_allocation = false;

  float *h = nullptr, *mid = nullptr, *x = nullptr, *attn_out = nullptr, *attn_normed = nullptr, *ffn_out = nullptr,
        *z = nullptr, *qa = nullptr, *qa_normed = nullptr, *q = nullptr, *kv = nullptr, *q_latent = nullptr,
        *q_attn = nullptr, *o_latent = nullptr, *v = nullptr, *attn_gate = nullptr, *mlp_gate = nullptr,
        *mlp_up = nullptr, *mlp_act = nullptr, *concat = nullptr, *fused = nullptr, *anchor_emb = nullptr,
        *token_emb = nullptr, *corr_gate = nullptr, *corr_up = nullptr, *corr_act = nullptr, *corr_down = nullptr,
        *corrected = nullptr, *confidence = nullptr;
  uint16_t* draft_kv = nullptr;
  uint8_t* kv_fp8 = nullptr;
  int32_t* spans = nullptr;
  int32_t* rope_rows = nullptr;  // rotary position of each draft_kv row the block writes (x 3)
  void* partials = nullptr;
  void* screen_scratch = nullptr;
  void *q8_a = nullptr, *q8_b = nullptr;
  int32_t* token_id = nullptr;

  float* staging = nullptr;
  float* token_row = nullptr;
  float* confidence_host = nullptr;
  int32_t* token_host = nullptr;
  int32_t* draft_spans_host = nullptr;
  int32_t* rope_rows_host = nullptr;

  std::vector<float> mask_row;
  bool mask_ready = false;
  float confidence_bias = 0.0f;
  int pending_count = 0;
  int32_t pending_anchor = -1;
  bool pending = false;
};

}  // namespace trevik::models::hy4flash
