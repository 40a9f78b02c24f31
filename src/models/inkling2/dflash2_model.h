// The model-wide DFlash 2 drafter of an inkling2 pack: a stack of 1 to 8 non-causal
// sliding-window layers (32 query and 8 key/value heads of 128, 2-tap group-16 convolutions) that
// reads four target features a position, an NVFP4 head and a rank-256 selector. Read from the main
// pack (every tensor checked for its type and size and planned as a load item, the optional draft
// vocabulary beside it), then bound to the target once at start: the mask row, the per-feature
// split of the feature projection and its Q8 planes, the block products and the head rewritten as
// NVFP4 planes, and with a draft vocabulary the head and selector tables of the listed rows only.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/inkling2/pack.h"
#include "pack/load_plan.h"

namespace trevik::models::inkling2 {

inline constexpr int32_t kDf2Width = 2304;
// The tag of the drafter's log lines.
inline constexpr const char* kDf2Tag = "trevik inkling2";
struct Df2Scratch;
inline constexpr uint64_t kDf2RowQ8 = 2448;  // one Q8_0 row of 2304 values

// One drafter layer's device weights.
struct Df2Layer {
  void* q = nullptr;  // Q8_0 4096 x 2304 after the load, NVFP4 planes after binding
  void* k_planes = nullptr;
  void* v_planes = nullptr;
  void* o = nullptr;     // 2304 x 4096
  void* gate = nullptr;  // ff x 2304
  void* up = nullptr;
  void* down = nullptr;     // 2304 x ff
  float* scales = nullptr;  // global scales: q, k, v, o, gate, up, down
  void* k = nullptr;        // Q8_0 1024 x 2304, kept for the prompt-side products
  void* v = nullptr;
  void* attn_conv = nullptr;  // Q8_0 576 x 2304, Q8 planes after binding
  void* ffn_conv = nullptr;
  float* attn_conv_base = nullptr;  // 4 taps x 2304
  float* ffn_conv_base = nullptr;
  float* attn_norm = nullptr;
  float* post_attention_norm = nullptr;
  float* q_norm = nullptr;
  float* k_norm = nullptr;
};

// Rows x columns of the five products rewritten as NVFP4 planes at binding, in their order
// (q, o, gate, up, down) with their scale slots 0, 3, 4, 5, 6.
struct Df2Product {
  int64_t rows, cols;
  int32_t slot;
};

class Df2Model {
 public:
  Df2Model() = default;
  Df2Model(const Df2Model&) = delete;
  Df2Model& operator=(const Df2Model&) = delete;
  ~Df2Model();

  // Reads the drafter of the pack into a new object (the holder's old one destroyed first) whose
  // tensors are planned as load items of `plan` (source `file`, destination card `card`). Code 0
  // with nothing created when the pack carries no DFlash 2; a failure leaves the holder empty.
  static model::Result load(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                            std::unique_ptr<Df2Model>& holder);
  // Binds the target (its head still Q8_0 rows, its BF16 embedding rows as the card reads them,
  // its embedding norm) and converts the drafter once; a later call only stores the four values.
  model::Result bind_target(const void* head, const void* embedding, const float* embedding_norm,
                            float target_epsilon, cudaStream_t stream);
  void release();
  std::array<Df2Product, 5> products() const;

  // Settings.
  int32_t block_count = 0, block_size = 8, mask_token = 0, head_count = 32, head_count_kv = 8,
          key_length = 128;
  int32_t ff = 0, sliding_window = 0, conv_kernel = 2, conv_group = 16, selector_rank = 256,
          selector_top_k = 16;
  float logit_softcap = 30.0f, rope_base = 10000.0f, eps = 1e-6f;
  std::vector<int32_t> target_layers;
  int32_t n_vocab = 0;
  float target_eps = 1e-6f;

  std::vector<Df2Layer> layers;
  void* fc = nullptr;  // Q8_0 2304 x 9216; four 2304 x 2304 Q8_0 matrices (one a feature) after binding
  void* fc_planes = nullptr;
  float* hidden_norm = nullptr;
  float* norm = nullptr;
  float* mask_row = nullptr;
  uint16_t* selector_hidden = nullptr;  // bf16 256 x 2304
  uint16_t* selector_pred = nullptr;    // bf16 256 a token: the whole table, or the listed rows
  uint16_t* selector_succ = nullptr;
  void* head_planes = nullptr;
  float* head_scale = nullptr;
  int64_t rows_padded = 0;
  int32_t rows = 0;
  int32_t* listed_ids_dev = nullptr;
  std::vector<int32_t> listed_ids;  // empty: the whole vocabulary
  int32_t* selector_map = nullptr;  // a token's listed row or -1
  uint16_t* pred_full = nullptr;    // device addresses of the whole tables in mapped host memory
  uint16_t* succ_full = nullptr;
  void* pred_host = nullptr;
  void* succ_host = nullptr;
  const void* target_head = nullptr;
  const void* target_embedding = nullptr;
  const float* target_embedding_norm = nullptr;
  std::vector<void*> allocations;
  std::vector<void*> host_allocations;
  uint64_t device_bytes = 0;
  uint64_t freed_bytes = 0;  // Q8_0 bytes the binding gave back
  bool converted = false;
  std::unique_ptr<Df2Scratch> scratch;  // the sessions' shared block scratch, made with the first state

 private:
  void* take(uint64_t bytes, uint64_t booked);
  void give_back(void* p, uint64_t bytes);
  void* load_tensor(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                    const std::string& name, uint32_t type, uint64_t bytes);
  void* load_host_table(const InklingPack& pack, core::LoadPlan& plan, int32_t file, const std::string& name,
                        void** device);
  std::string error_;
  bool out_of_memory_ = false;
};

// Code 2 with "inkling2: dflash2 drafter: " and the text.
model::Result dflash2_error(const std::string& text);
// Whether the head's candidate search takes `rows` scored rows a draft (at most 64 parts of 4096):
// code 0, else the search's own refusal through dflash2_error. A longer head loads; its drafts
// are refused before a block runs.
model::Result dflash2_head_check(int64_t rows);
// The checks a DFlash 2 drafter must pass before anything of it is read: its layout and its
// target visits against the target's; code 0 when they hold.
model::Result dflash2_check(const InklingGeometry& geometry);
// Device bytes of one session's drafter rings for n positions (each array rounded up to `align`),
// and the session's fixed drafter bytes; 0 without DFlash 2.
uint64_t dflash2_cache_bytes(const InklingGeometry& geometry, int64_t positions, uint64_t align);
uint64_t dflash2_fixed_bytes(const InklingGeometry& geometry);
// A device block of `bytes` (at least 16) kept in `list`; nullptr, the error cleared, when it
// cannot be had.
void* drafter_device_take(std::vector<void*>& list, uint64_t bytes);
// Frees `p` when `list` holds it (true); false, nothing freed, otherwise.
bool drafter_device_give_back(std::vector<void*>& list, void* p);
// Grows `partials` and `counters` to the window GEMM workspace of `kind` over matrices of
// `rows` each (a matrix's rows are its leading dimension), `k` wide, in `mode`.
void drafter_gemm_workspace(int32_t kind, std::initializer_list<int64_t> rows, int64_t k, int32_t mode,
                            int64_t* partials, int64_t* counters);

}  // namespace trevik::models::inkling2
