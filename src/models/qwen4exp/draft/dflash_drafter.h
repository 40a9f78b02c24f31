// The DFlash 2 block drafter of the qwen4exp engine: a small stack of draft layers that runs over
// one block of rows {last accepted token, mask tokens...} per session, its attention reading
// per-session context rings of keys and values made from the target's captured hidden rows,
// scored with the target's own LM head and a low-rank candidate selector. One drafter serves
// every session of an engine, each with its own ring set.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernels/attention/attn_prepare.h"
#include "pack/json.h"
#include "pack/pack_file.h"

namespace trevik::models::qwen4exp {

struct NativeHead;

// Settings of meta.dflash2 (all integers 32-bit signed).
struct Dflash2Settings {
  int32_t layers = 0;
  int32_t block = 0;
  int32_t mask_token_id = 0;
  int32_t window = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t ff = 0;
  int32_t conv_group = 0;
  int32_t rank = 0;
  int32_t top_k = 0;
  bool causal = false;
  float rope_theta = 0.0f;
  float eps = 0.0f;
  std::vector<int32_t> target_layers;
};

// The target's width and layer count.
struct Dflash2Geometry {
  int64_t n_embd = 0;
  int64_t n_layer = 0;
};

// One matrix: 2 BF16 rows as stored, 1 NVFP4 planes with one float tensor scale, 3 Q8 planes.
struct DraftWeight {
  const void* data = nullptr;
  const float* scale = nullptr;
  int32_t form = 2;
};

struct DraftLayerWeights {
  DraftWeight q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj, attn_conv_proj, mlp_conv_proj;
  float* input_norm = nullptr;
  float* post_attention_norm = nullptr;
  float* q_norm = nullptr;
  float* k_norm = nullptr;
  float* attn_conv_base = nullptr;
  float* mlp_conv_base = nullptr;
};

struct RingPair {
  void* key = nullptr;
  void* value = nullptr;
};

// The window GEMM's work record of one lane.
struct Dflash2Workspace {
  float* partials = nullptr;
  int32_t* counters = nullptr;
  int64_t partial_count = 0;
  int64_t counter_count = 0;
};

// Rows of the lanes: every lane holds this many captured rows.
inline constexpr int64_t kDflash2LaneRows = 2048;
// Triplets of a lane's pinned position staging ring.
inline constexpr int64_t kDflash2StagedTriplets = 8192;
// Context-row slots of the draft vocabulary.
inline constexpr int64_t kDflash2ContextRows = 1024;
// Entries of one candidate row.
inline constexpr int64_t kDflash2CandidateEntries = 130;

// Lane 0 carries decode-window rows, lane 1 prompt rows.
struct Dflash2Lane {
  float* hidden = nullptr;  // 2048 x L: per target layer, the n_embd floats entering layer + 1
  uint16_t* packed = nullptr;
  float* fc_out = nullptr;
  float* k_rows = nullptr;
  float* v_rows = nullptr;
  int32_t* positions = nullptr;       // device triplets
  int32_t* host_positions = nullptr;  // pinned staging ring of 8192 triplets
  int64_t cursor = 0;
  Dflash2Workspace workspace;
};

class Dflash2Drafter {
 public:
  Dflash2Drafter() = default;
  ~Dflash2Drafter();
  Dflash2Drafter(const Dflash2Drafter&) = delete;
  Dflash2Drafter& operator=(const Dflash2Drafter&) = delete;

  // Settings of meta.dflash2 checked against the target and the section's size.
  static bool read_settings(const pack::JsonValue& meta, const Dflash2Geometry& geometry, uint64_t section_bytes,
                            Dflash2Settings& settings, std::string& error);
  // The planning estimate of the drafter's device bytes.
  static int64_t device_bytes(const Dflash2Settings& settings, const Dflash2Geometry& geometry, int64_t slots,
                              uint64_t section_bytes, uint64_t head_bytes);

  bool load(const pack::PackSection& section, const pack::PackSection& draft_vocab, const pack::JsonValue& meta,
            const Dflash2Geometry& geometry, int64_t sessions, std::string& error);
  uint64_t ring_bytes() const;
  bool ensure_rings(int64_t session, std::string& error);
  bool holds_session(int64_t session) const;

  bool bind_target(const NativeHead* head, int64_t vocab_rows, std::string& error);
  // The draft vocabulary's map and context rows over a target of `vocab` tokens (bind_target
  // runs it on the int8 head path).
  bool open_draft_vocab(int64_t vocab, std::string& error);

  bool commit(int32_t lane, int64_t session, int64_t first_row, int64_t rows, int64_t first_position,
              cudaStream_t stream, std::string& error);
  bool batch_commit(const int64_t* sessions, const int64_t* first_rows, const int64_t* counts,
                    const int64_t* positions, int32_t n, cudaStream_t stream, std::string& error);
  bool join_early_commit(cudaEvent_t event, int64_t session, int64_t rows, int64_t first_position,
                         cudaStream_t stream, std::string& error);
  void note_tokens(const int32_t* ids, int64_t count);
  bool upload_context_rows(const int32_t* ids, int64_t count, cudaStream_t stream, std::string& error);

  bool draft(int64_t session, int32_t anchor, int64_t position, cudaStream_t stream, std::string& error);
  int64_t read_draft_solo(cudaStream_t stream, int32_t* ids, float* probs, int64_t most);
  bool draft_batch(const int64_t* sessions, const int32_t* anchors, const int64_t* positions, int32_t n,
                   cudaStream_t stream, std::string& error);
  int64_t read_draft(int32_t slot, cudaStream_t stream, int32_t* ids, float* probs, int64_t most);

  // Read-only views for the engine's set-up.
  const std::vector<int32_t>& target_layers() const { return settings.target_layers; }
  int64_t hidden_width() const { return n_embd * static_cast<int64_t>(settings.target_layers.size()); }
  float* lane_hidden(int32_t lane) const { return lanes[lane & 1].hidden; }
  // Slots of a batch group for this block size.
  static int32_t batch_group(int32_t block);

  double draft_ms = 0.0;
  uint64_t drafts = 0;
  Dflash2Settings settings;
  int64_t n_embd = 0;
  int64_t target_vocab = 0;
  uint64_t ring_rows = 0;
  std::vector<void*> allocations;
  void* weights = nullptr;
  DraftWeight fc, selector_proj;
  const uint16_t* predecessor_codebook = nullptr;
  const uint16_t* successor_codebook = nullptr;
  int64_t selector_vocab = 0;
  float* hidden_norm = nullptr;
  float* final_norm = nullptr;
  std::vector<DraftLayerWeights> layer_weights;
  std::vector<std::vector<RingPair>> rings;
  const NativeHead* head = nullptr;
  Dflash2Lane lanes[2];
  cudaStream_t side_stream = nullptr;
  cudaStream_t early_stream = nullptr;
  cudaEvent_t early_event = nullptr;
  // Block buffers.
  float* norm_rows = nullptr;
  float* x_rows = nullptr;
  float* conv_kernels = nullptr;
  float* q_rows = nullptr;
  float* attn_rows = nullptr;
  float* proj_out = nullptr;
  float* gate_rows = nullptr;
  float* up_rows = nullptr;
  float* attn_scratch = nullptr;
  float* selector_rows = nullptr;
  float* mask_rows = nullptr;
  bool mask_ready = false;
  float* pairs_scratch = nullptr;
  void* head_in = nullptr;
  float* candidates = nullptr;
  void* segs = nullptr;  // the convolutions' segment table on the device
  // Generic head.
  float* head_logits = nullptr;
  void* head_partials = nullptr;
  // Draft vocabulary.
  pack::PackSection draft_vocab;
  int32_t* vocab_map = nullptr;
  int64_t listed_count = 0;
  int64_t map_rows = 0;
  std::vector<uint8_t> token_state;
  std::vector<int32_t> context_ring;
  int64_t context_count = 0;
  int64_t context_uploaded = 0;
  bool staging_busy = false;
  std::mutex mutex;
  int32_t* staging = nullptr;
  cudaEvent_t upload_event = nullptr;
  bool upload_pending = false;
  // int8 head top-k.
  void* topk_scratch = nullptr;
  const int8_t* head_rows = nullptr;
  const float* head_scales = nullptr;
  // Tokens and results.
  int32_t* tokens = nullptr;
  int32_t* host_tokens = nullptr;
  int32_t* zero_ids = nullptr;
  int32_t* out_ids = nullptr;
  float* out_probs = nullptr;
  int32_t* host_ids = nullptr;
  float* host_probs = nullptr;
  uint64_t att_rows = 0;
  int32_t max_rows = 0;
  bool batch_synced = false;

 private:
  struct Product {
    const DraftWeight* w;
    int64_t width;
    float* out;
  };
  void* alloc(uint64_t bytes);
  void* alloc_host(uint64_t bytes);
  bool load_tensors(const pack::JsonValue& table, const std::vector<uint8_t>& bytes, std::string& error);
  // Runs (or, with `need`, only sizes the workspace of) the products of one packed input.
  void run_products(const Product* products, int n, int64_t k, const uint16_t* packed, int64_t rows,
                    Dflash2Workspace& ws, int kind, cudaStream_t stream, int64_t* need = nullptr) const;
  void kv_products(int64_t l, int64_t h, int64_t rows, Dflash2Lane& lane, cudaStream_t stream) const;
  void stage_positions(Dflash2Lane& lane, const std::vector<int32_t>& triplets, cudaStream_t stream);
  void add_context_row(int32_t id);
  bool draft_batch_group(const int64_t* sessions, const int32_t* anchors, const int64_t* positions, int32_t n,
                         int32_t first_slot, cudaStream_t stream, std::string& error);
  // The draft layers over n blocks of block rows in x_rows, slot j's block at rows j x block.
  void run_layers(const int64_t* sessions, const int64_t* positions, int32_t n, const int32_t* triplets,
                  bool solo, cudaStream_t stream);
  // Whether the generic head path reads weight rows of this type.
  static bool head_type_readable(uint32_t type);
  // The int8 head's candidate ids of `count` rows in the form the path walk reads.
  void candidate_ids(float* rows, int64_t count, cudaStream_t stream) const;
  // Candidate rows of `count` normed rows through the generic head.
  void generic_head(const float* rows_in, int64_t count, float* out, cudaStream_t stream);
  kernels::RopeSpec rope_;
  bool alloc_failed_ = false;
  std::vector<void*> host_allocations_;
  int64_t kvw_ = 0, qw_ = 0, groups_ = 0;
};

}  // namespace trevik::models::qwen4exp
