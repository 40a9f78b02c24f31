// The model-wide DSpark drafter of an inkling2 pack: its weights read from the main pack and
// checked against the one layout this engine runs (3 layers of 24 query and 8 key/value heads of
// 128, a block of 8, a rank-256 Markov head, 4 target features), planned as load items, and
// finished once at start into the forms the block kernels read (NVFP4 block products, single Q8
// planes of the context projections, the screens of the target head and of its Markov fold).
// Also the load-plan estimates of the drafter's per-session memory.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/inkling2/dflash2_model.h"
#include "models/inkling2/pack.h"
#include "pack/load_plan.h"
#include "pack/tensor_info.h"

namespace trevik::models::inkling2 {

inline constexpr int32_t kDsLayers = 3;
inline constexpr int32_t kDsBlockRows = 8;
inline constexpr int32_t kDsKvHeads = 8;
inline constexpr int32_t kDsHeadSize = 128;
inline constexpr int32_t kDsWidth = 2304;

// One DSpark layer's device weights.
struct DsparkLayer {
  // Query (3072 x 2304), key, value (1024 x 2304), output (2304 x 3072), gate, up (width x 2304),
  // down (2304 x width): Q8_0 rows after the load, NVFP4 planes after finish.
  void* products[7] = {};
  float* product_scales = nullptr;  // 7 global scales of the NVFP4 products
  // The context key and value projections (1024 x 2304): Q8_0 after the load, single Q8 planes
  // after finish, with their group-major fp16 scale planes.
  void* k_ctx = nullptr;
  void* v_ctx = nullptr;
  void* k_ctx_scales = nullptr;
  void* v_ctx_scales = nullptr;
  float* attn_norm = nullptr;
  float* post_attention_norm = nullptr;
  float* feature_norm = nullptr;
  float* q_norm = nullptr;
  float* k_norm = nullptr;
  float* k_ctx_norm = nullptr;
  bool windowed = false;
};

// Rows x columns of product i of a layer whose feed-forward width is `ff`.
inline std::pair<int64_t, int64_t> dspark_product_shape(int i, int64_t ff) {
  switch (i) {
    case 0: return {3072, kDsWidth};
    case 1:
    case 2: return {1024, kDsWidth};
    case 3: return {kDsWidth, 3072};
    case 4:
    case 5: return {ff, kDsWidth};
    default: return {kDsWidth, ff};
  }
}

// The block scratch shared by the sessions of a model (blocks of one model run one after another).
struct DsparkScratch {
  bool built = false;
  int64_t covered = 0;  // positions the attention partials cover
  float* context_rows = nullptr;  // 3 planes x 8 rows x 2304 f32
  int32_t* position_table = nullptr;
  float* key_rows = nullptr;    // 8 x 1024 f32
  float* value_rows = nullptr;  // 8 x 1024 f32
  void* q8_rows = nullptr;      // 8 q8_1 rows of 2304
  float* hidden = nullptr;      // 8 x 2304: the block's residual stream
  float* final_rows = nullptr;  // 8 x 2304 after the final norm
  float* query = nullptr;       // 8 x 3072
  float* prepared = nullptr;    // 8 x 3072, normed and rotated
  float* attention = nullptr;   // 8 x 3072
  void* packed_3072 = nullptr;
  void* packed_width = nullptr;
  float* gemm_partials = nullptr;
  int32_t* gemm_counters = nullptr;
  int64_t partial_capacity = 0, counter_capacity = 0;
  int32_t* block_positions = nullptr;  // 8 x 3 int32
  float* screen_scores = nullptr;      // 7 rows of the vocabulary rounded up to 32
  void* final_q8 = nullptr;            // 7 q8_1 rows of 2304
  float* markov_hidden = nullptr;      // 7 x 768
  float* markov_context = nullptr;     // 768
  void* markov_q8 = nullptr;           // 7 q8_1 rows of 256
  void* head_q8 = nullptr;             // 1 q8_1 row of 2304
  void* pick_scratch = nullptr;
  float* attention_partials = nullptr;
};

class DsparkWeights {
 public:
  DsparkWeights() = default;
  DsparkWeights(const DsparkWeights&) = delete;
  DsparkWeights& operator=(const DsparkWeights&) = delete;
  ~DsparkWeights() { free(); }

  // Reads the drafter of the pack into a new object whose tensors are planned as load items of
  // `plan` (source `file`, destination card `card`). On success the holder's old object is
  // replaced; on failure the holder keeps it. Code 0 with nothing created when the pack carries
  // no drafter.
  static model::Result load(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                            std::unique_ptr<DsparkWeights>& holder);
  // The finish at start, after the plan ran: the fuse weights' softmax, the recurrent weight's
  // split, the screens and folds of the target head (still Q8_0 rows here), the context planes
  // and the NVFP4 products. A second call does nothing.
  model::Result build_screen_folds(const void* target_head, const void* embedding_rows, const float* embedding_norm,
                                   cudaStream_t stream);
  void free();
  // The shared block scratch covering `positions` (built or extended on first use); null with
  // the reason.
  DsparkScratch* shared_scratch(int64_t positions, std::string& error);
  // The split-K workspace (floats, counters) the largest of the drafter's products needs.
  void gemm_workspace(int64_t* partials, int64_t* counters) const;

  bool has_dspark = false;
  int32_t layer_count = 0, block_rows = 0, query_heads = 0, kv_heads = 0, head_size = 0;
  int32_t ff = 0, sliding_window = 0, markov_rank = 0;
  float rope_base = 1000000.0f;
  float eps = 1e-6f;
  std::vector<int32_t> target_visits;
  std::vector<bool> window_flags;
  int32_t n_vocab = 0;
  float logit_softcap = 30.0f;
  float target_eps = 1e-6f;
  std::vector<DsparkLayer> layers;
  float* final_norm = nullptr;
  float* mask_row = nullptr;
  float* markov_norm = nullptr;
  float* markov_rnn_bias = nullptr;
  float* markov_out_bias = nullptr;
  float* fuse_weights = nullptr;  // 4 rows of 4, softmax weights after finish
  void* markov_rows_host = nullptr;  // bf16 [vocabulary][256], pinned and mapped
  uint16_t* markov_rows = nullptr;   // its device address
  void* markov_rnn = nullptr;        // bf16 [768][5120], released at finish
  uint16_t* rnn_recurrent = nullptr;  // bf16 [768][512]
  uint16_t* rnn_hidden = nullptr;     // bf16 [768][2304]
  uint16_t* rnn_context = nullptr;    // bf16 [768][2304]
  uint16_t* markov_out = nullptr;     // bf16 [2304][256]
  float* screen_bias = nullptr;       // the folded Markov bias in screen order
  void* screen = nullptr;             // of the target head, 2304 values a row
  void* fold_screen = nullptr;        // of the folded head, 256 values a row
  const void* target_head = nullptr;
  const void* embedding_rows = nullptr;
  const float* embedding_norm = nullptr;
  std::vector<void*> device_allocations;
  std::vector<void*> pinned_allocations;
  uint64_t device_bytes = 0;
  bool finished = false;
  DsparkScratch scratch;
  // The DFlash 2 drafter when the pack carries one in place of DSpark.
  std::unique_ptr<Df2Model> dflash2;

 private:
  // One tensor checked and planned; null after the first failure (the error kept).
  void* load_tensor(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card, const std::string& name,
                    uint32_t type, uint64_t elements, bool to_q8_0, uint64_t destination_bytes, bool pinned);
  void* device_take(uint64_t bytes);
  void release(void* p, uint64_t bytes);
  std::string error_;
};

// The pack's tensor of that exact name, or null.
const pack::TensorInfo* find_tensor(const InklingPack& pack, const std::string& name);
// Code 2 with "inkling2: the drafter: " and the text.
model::Result drafter_error(const std::string& text);

// The load plan's estimates of the drafter's memory.
struct DrafterPlan {
  const InklingGeometry& geometry;
  // A session's drafter bytes that do not depend on its positions.
  uint64_t fixed_bytes() const;
  // The drafter caches of one session for n positions, each array rounded up to `granularity`.
  uint64_t cache_bytes(int64_t positions, uint64_t granularity, bool int8_cache) const;
};
// The target-feature buffer a session hands its drafter: 4 features of 2304 f32 a row.
inline uint64_t dspark_ring_bytes(int64_t rows) { return static_cast<uint64_t>(rows < 8 ? 8 : rows) * 36864; }

}  // namespace trevik::models::inkling2
