// The dense hybrid runtime's model on one card: hyper-parameters, weights, settings, and the
// device buffers, streams and events its sessions share (decode scratch, prompt workspaces,
// routed-experts scratch, the shared KV pool).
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
#include "kernels/attention/attn_prepare.h"
#include "kernels/gdn/dec_gdn.h"
#include "kernels/wgemm/window_gemm.h"
#include "model/batch_session.h"
#include "platform/gpu/device_array.h"
#include "vision/gpu_encoder.h"

namespace trevik::dense {

// The buffers of one routed-experts scratch (prompt-only ones stay null in the decode scratch).
struct ExpertScratch {
  void* route_logits = nullptr;
  void* route_ids = nullptr;
  void* route_weights = nullptr;
  void* expert_rows = nullptr;
  void* gate_up = nullptr;
  void* fp4_input = nullptr;
  void* fp4_tiles = nullptr;
  void* row_index = nullptr;
  void* tile_rows = nullptr;
  void* expert_counts = nullptr;
  void* expert_offsets = nullptr;
  void* expert_cursor = nullptr;
  void* sorted_rows = nullptr;
  void* sorted_ids = nullptr;
  void* sorted_weights = nullptr;
  void* input16 = nullptr;
  void* act16 = nullptr;
  void* pairs = nullptr;
  void* plan_words = nullptr;
  void* done_word = nullptr;
};

struct WindowGemmWorkspace {
  float* partials = nullptr;
  int32_t* counters = nullptr;
  int64_t partial_floats = 0;
  int64_t counter_count = 0;
};

// The decode buffers, carved from the decode arena in this order.
struct DecodeBuffers {
  void* resid = nullptr;
  void* normed = nullptr;
  void* out = nullptr;
  void* taps = nullptr;
  void* pack = nullptr;
  void* pack2 = nullptr;
  void* q8_1 = nullptr;
  void* gdn_core = nullptr;
  void* qg = nullptr;
  void* k = nullptr;
  void* v = nullptr;
  void* attn_out = nullptr;
  void* attn_tmp = nullptr;
  void* attn_gated = nullptr;
  void* gate = nullptr;
  void* up = nullptr;
  void* act = nullptr;
  void* attn_partials = nullptr;
  int32_t* tokens = nullptr;
  int32_t* positions = nullptr;
  void* mtp_in = nullptr;
  void* logprob_blocks = nullptr;
  void* picks = nullptr;
  // block drafter
  void* bd_q = nullptr;
  void* bd_k = nullptr;
  void* bd_v = nullptr;
  void* bd_a = nullptr;
  void* bd_b = nullptr;
  void* bd_conv = nullptr;
  void* bd_hidden = nullptr;
  void* bd_tail = nullptr;
  void* bd_selector = nullptr;
  void* bd_positions = nullptr;
  void* bd_attn_partials = nullptr;
  void* gdn_out = nullptr;
  void* logits = nullptr;
  int32_t* row_ids = nullptr;
  void* window_rows = nullptr;
  void* window_pos = nullptr;
  // GDN
  void* gdn_conv_rows = nullptr;
  void* gdn_conv_keep_a = nullptr;
  void* gdn_conv_keep_b = nullptr;
  void* gdn_gate_keep_a = nullptr;
  void* gdn_gate_keep_b = nullptr;
  void* gdn_gate_rows = nullptr;
  void* seg_table = nullptr;
  void* attn_segs = nullptr;
};

// The prompt workspaces, carved from the prompt arena in this order.
struct PromptBuffers {
  void* resid = nullptr;
  void* normed = nullptr;
  void* out = nullptr;
  void* quant = nullptr;
  int32_t* token_ids = nullptr;
  int32_t* positions = nullptr;
  int32_t* row_ids = nullptr;
  void* chunk_rows = nullptr;
  void* mtp_rows = nullptr;
  void* mtp_hidden = nullptr;
  void* taps = nullptr;
  void* fp4 = nullptr;
  void* fp4_scales = nullptr;
  void* fp4_amax = nullptr;
  void* gdn_qkv = nullptr;
  void* gdn_gate = nullptr;
  void* gdn_b = nullptr;
  void* gdn_c = nullptr;
  void* gdn_gating_a = nullptr;
  void* gdn_gating_b = nullptr;
  void* gdn_pairs = nullptr;
  void* gdn_scratch = nullptr;
  void* qg = nullptr;
  void* k = nullptr;
  void* v = nullptr;
  void* attn_out = nullptr;
  void* attn_tmp = nullptr;
  void* attn_gated = nullptr;
  void* attn_scratch = nullptr;
  void* gate = nullptr;
  void* up = nullptr;
  void* act = nullptr;
};

struct SessionCard;
struct SplitCard;
struct StageLink;
struct SplitCardDelete {
  void operator()(SplitCard* card) const;
};
struct PromptSplit;
struct PromptSplitDelete {
  void operator()(PromptSplit* split) const;
};

// Rows of the routed experts' prompt scratch: one pass of a prompt chunk at most.
inline constexpr int64_t kPromptExpertRows = 4096;

// The most sessions in one batch window.
inline constexpr int32_t kWindowSegsMax = 64;

// One session's part of a batch window.
struct WindowSegment {
  SessionCard* card = nullptr;
  int32_t rows = 0;
  int64_t position = 0;
  const void* tree = nullptr;  // the device draft tree, or null
};

// One session's chain step in a batched MTP step.
struct MtpBatchStep {
  SessionCard* card = nullptr;
  const float* hidden_in = nullptr;
  const int32_t* token_in = nullptr;
  int64_t position = 0;
  const int32_t* positions = nullptr;  // a device triple, or null: built from the position
  float* hidden_out = nullptr;
  void* record_out = nullptr;
};

// One session's kept rows in a batched MTP history: `rows` window rows from `position`, with the
// carried row before them when `carried`.
struct MtpHistoryEntry {
  SessionCard* card = nullptr;
  int32_t rows = 0;
  int64_t position = 0;
  bool carried = false;
};

// One product of a `products` call: the matrix and its f32 output rows.
struct ProductOut {
  const Linear* linear = nullptr;
  float* out = nullptr;
};

// Whether the window GEMM serves a weight type (every other type goes through MMQ).
inline bool window_gemm_type(int32_t type) {
  return type == kTypeF8E4M3 || type == kTypeNvfp4Planes || type == kTypeQ8Planes;
}
// The scale a prompt-side product leaves to its caller: MMQ types only (the FP8 and dense FP4
// products apply their matrix's scale themselves).
inline const float* caller_scale(const Linear& w) {
  return w.type == kTypeF8E4M3 || w.type == kTypeNvfp4Planes ? nullptr : static_cast<const float*>(w.scale);
}
// The window GEMM's kind for a weight type: F8 for F8_E4M3, Q8 for Q8 planes, else NVFP4.
int32_t window_gemm_kind(int32_t type);

class Model : public Config {
 public:
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  Weights weights;
  Weights decode_weights;
  ModelSettings settings;

  DeviceArena decode_arena, prompt_arena, expert_prompt_arena, expert_decode_arena;
  ExpertScratch expert_prompt, expert_decode;
  DecodeBuffers dec;
  WindowGemmWorkspace wgemm_ws;
  PromptBuffers pr;

  bool prompt_ready = false;
  int32_t prompt_chunk = 4096;
  int64_t stream_from = INT64_MAX;

  void* kv_stream_k16 = nullptr;
  void* kv_stream_v16 = nullptr;
  void* kv_stream_k8 = nullptr;
  void* kv_stream_v8 = nullptr;
  void* kv_stream_ks = nullptr;
  void* kv_stream_vs = nullptr;
  void* nvfp4_prompt_k8 = nullptr;
  void* nvfp4_prompt_v8 = nullptr;
  void* nvfp4_prompt_ks = nullptr;
  void* nvfp4_prompt_vs = nullptr;
  cudaStream_t kv_stream_stream = nullptr;
  cudaEvent_t kv_stream_events[2] = {nullptr, nullptr};

  // The shared KV pool: its limit is the pool's bytes, `used` what running slots have backed.
  core::KvPoolBudget kv_pool;
  int32_t pool_sessions = 0;
  uint64_t slot_own_bytes = 0;
  void* mmq = nullptr;
  void* mmq2 = nullptr;
  cudaStream_t prompt_stream = nullptr;
  cudaStream_t prompt_stream2 = nullptr;
  cudaEvent_t prompt_events[4] = {nullptr, nullptr, nullptr, nullptr};

  int32_t first_layer = 0;
  int32_t end_layer = 0;
  int32_t n_gdn_local = 0;
  int32_t n_attn_local = 0;
  std::vector<int32_t> gdn_index;
  std::vector<int32_t> kv_index;

  model::GraphCache graphs;

  cudaStream_t gdn_stream = nullptr;
  cudaEvent_t gdn_events[2] = {nullptr, nullptr};
  cudaStream_t shexp_stream = nullptr;
  cudaEvent_t shexp_events[2] = {nullptr, nullptr};
  cudaEvent_t ws_event = nullptr;
  std::vector<cudaEvent_t> commit_events;
  int32_t commit_cursor = 0;

  BlockDrafterWeights drafter;
  Linear drafter_head;

  std::vector<void*> device_blocks;
  std::vector<std::function<bool(void*)>> pending_conversions;
  uint64_t conversion_scratch_bytes = 0;

  // The image encoder (with --vision): its projector reader, the encoder, and the device region
  // lent to it while image requests run.
  std::unique_ptr<vision::ProjectorFile> projector;
  vision::GpuEncoderPtr encoder;
  void* encoder_region = nullptr;
  uint64_t encoder_region_bytes = 0;

  int32_t device = -1;
  int32_t home_device = -1;

  // A layer split: the next card's hop (owned; it owns the next card's model), the hand-off this
  // card's rows cross (the main card's points at its own hop's link), the next card's model and
  // its CUDA index.
  std::unique_ptr<SplitCard, SplitCardDelete> layer_split;
  StageLink* stage_link = nullptr;
  Model* next_part = nullptr;
  int32_t next_device = -1;
  // A far card whose last layer feeds a drafter of the main card: its prompt chunks compute
  // that layer's rows, not only its cells.
  bool final_rows = false;
  // The drafter of the chain's main card (its own settings say none on a far card), and the
  // length of its block drafter's chunk ring (0 without it).
  int32_t chain_drafter = 0;
  int32_t chain_ring = 0;
  // gpu-mode peer: the second card that reads the later layers of long prompts (main model only).
  std::unique_ptr<PromptSplit, PromptSplitDelete> prompt_split;

  // Sets the prompt split up on `far_device` for layers from `first` (true without one when the
  // context holds no prompt long enough); called with this model's card current.
  bool enable_prompt_split(int32_t far_device, int32_t first, const Weights& far_weights, std::string& error);
  // Runs the second card's layers once on a zero chunk (true without a prompt split).
  bool warm_prompt_split(std::string& error);

  // Attaches the next card of a layer split, running layers [first, end) (end below 1: to the
  // last layer); called with this model's card current.
  bool attach_split_card(int32_t far_device, int32_t first, const Weights& far_weights, std::string& error,
                         int32_t end);

  // Bytes of one position over this card's attention layers (and the MTP head's K and V).
  uint64_t cell_bytes() const;
  uint64_t kv_pool_bytes() const { return kv_pool.limit.load(); }

  bool carve_expert_scratch(DeviceArena& arena, ExpertScratch& scratch, int64_t rows, bool prompt);
  // Makes the prompt workspaces once (chunks shrink down to 512 tokens on a short card).
  bool prepare_prompt(std::string& error);
  // Device bytes left for the KV pool after `extra`, the fixed reserve and the prompt workspaces.
  uint64_t kv_room(uint64_t extra);
  bool pool_fits(uint64_t extra);
  bool size_kv_pool(uint64_t extra, std::string& error);
  // Sets up the image encoder for the pack's projector (model creation with --vision).
  bool setup_vision(std::string& error);
  // Lends the image encoder a region for a picture of `max_tokens` tokens with its weights staged
  // into it; a lent region that is large enough is reused.
  bool lend_encoder_region(int max_tokens, std::string& error);
  // Gives the lent region back (nothing when none is lent).
  void release_encoder_region();
  // Bytes of the image encoder's staged weights, 0 without an encoder.
  uint64_t vision_bytes() const;

  // Runs the weight conversions queued at creation.
  bool run_conversions(std::string& error);

  // Empty when this build runs every product, layer and head the model needs, else the first
  // part it lacks.
  std::string unbuilt() const;
  // The rotary description of the attention layers (filled once).
  const kernels::RopeSpec& rope() const;

  // --- decode-side products (at most 128 rows; see product columns) ---
  // q8_1 columns a decode product of `rows` rows quantizes: 8 up to 8 rows, else 128.
  static int64_t product_columns(int64_t rows) { return rows < 9 ? 8 : 128; }
  void* prepare_normed(const uint16_t* x, const void* norm, float* out, int32_t type, int64_t width,
                       int64_t rows, float eps, cudaStream_t stream);
  void* prepare_rows(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream);
  void mmq_product(const Linear& w, const void* q8, float* out, int64_t rows, cudaStream_t stream);
  void product(const Linear& w, const void* input, float* out, int64_t rows, cudaStream_t stream);
  void product_add(const Linear& w, const void* input, uint16_t* resid, int64_t rows, cudaStream_t stream);
  void products(const float* normed, const void* input, int32_t input_type, const std::vector<ProductOut>& list,
                int64_t rows, cudaStream_t stream);
  // The logits of the first `vocab` rows of an LM head (an NVFP4-planes head keeps its scale plane).
  void head_product(const Linear& head, int64_t vocab, const void* input, float* out, int64_t rows,
                    cudaStream_t stream);
  // The MTP head's input rows: [norm(embedding row), norm(hidden row)], 2 x n_embd values each.
  void mtp_norms(const float* embedding, const float* hidden, float* out, int64_t rows, cudaStream_t stream);
  // Gate and up products and SwiGLU into `out` (null: dec.act); with `packed` the SwiGLU rows also
  // go there as the window GEMM's bf16 input rows (an NVFP4-planes pair writes only what is given).
  void gate_up_swiglu(const Linear& gate, const Linear& up, const float* normed, const void* input,
                      float* out, int64_t rows, cudaStream_t stream, void* packed = nullptr);
  // A window GEMM record for one matrix of `w`'s type in `mode` (entries left to the caller).
  kernels::wgemm::WindowGemm wgemm_args(const Linear& w, int32_t mode) const;
  // Runs a window GEMM over `rows` packed input rows with the model's workspace.
  void wgemm_run(const kernels::wgemm::WindowGemm& g, const void* input, int64_t rows, cudaStream_t stream) const;

  // --- prompt-side products (chunk rows, never padded) ---
  void chunk_quantize(const float* x, int32_t type, int64_t width, int64_t rows, cudaStream_t stream);
  void chunk_product(const Linear& w, float* out, int64_t rows, cudaStream_t stream);
  void chunk_down_add(const Linear& w, const float* x, int64_t width, int64_t rows, cudaStream_t stream);
  // An F8_E4M3 product of the FP8 rows already in pr.quant added into pr.resid.
  void chunk_f8_add(const Linear& w, int64_t rows, cudaStream_t stream);
  // An NVFP4-planes product of bf16 rows (with their largest |value| each) added into pr.resid.
  void chunk_fp4_add(const Linear& w, const uint16_t* x, const float* amax, int64_t width, int64_t rows,
                     cudaStream_t stream);
  // The normalized pr.resid rows coded for a group of F8_E4M3 (pr.quant) or NVFP4-planes (pr.fp4)
  // products, and as bf16 rows into `normalised` when given.
  void chunk_low_norm(int32_t type, const void* norm, int64_t rows, void* normalised, cudaStream_t stream);
  // Products of the rows chunk_low_norm coded: one FP8 launch for up to three matrices, or one
  // dense FP4 product each; f32 or bf16 rows out.
  struct LowOut {
    const Linear* linear = nullptr;
    void* out = nullptr;
    bool bf16 = false;
  };
  void chunk_low_products(int32_t type, const std::vector<LowOut>& list, int64_t rows, cudaStream_t stream);

  // --- the window layer forward (one session) ---
  void embed_tokens(const int32_t* ids, int64_t rows, cudaStream_t stream);
  // Norm and Q/K/V products of an attention layer into dec.qg, dec.k and dec.v.
  void attention_projections(const Layer& y, int64_t rows, cudaStream_t stream);
  // The output norm and the LM head of the window's rows into `logits`.
  void head_rows(float* logits, int64_t rows, cudaStream_t stream);
  void attention_window(const Layer& y, SessionCard& card, int32_t slot, int64_t rows, cudaStream_t stream,
                        const uint32_t* tree_masks);
  // Whether the attention writes its gated rows straight into dec.pack for the output product
  // (a window-GEMM `attn_output` on a cache other than K8V5).
  bool packed_attention(const Layer& y, bool k8v5) const;
  void attention_output(const Layer& y, int64_t rows, cudaStream_t stream, bool k8v5);
  // The attention of a window over given caches (K/V bases and their plane and streamed records).
  void attention_window_kv(const Layer& y, void* k, void* v, const kernels::KvInt8& planes,
                           const kernels::KvFar& far, int64_t rows, cudaStream_t stream, const uint32_t* tree_masks);
  void gdn_window(SessionCard& card, const Layer& y, int32_t slot, int64_t rows, cudaStream_t stream,
                  const int32_t* parents);
  // The output product of a GDN layer from dec.gdn_out (or the packed rows the recurrence wrote).
  void gdn_output(const Layer& y, int64_t rows, cudaStream_t stream);
  void ffn_window(const Layer& y, int64_t rows, cudaStream_t stream);
  // The MoE feed-forward block of a window: the shared expert on its side stream beside the
  // routed experts, joined before the combine.
  void moe_window(const Layer& y, int64_t rows, cudaStream_t stream);
  // Routed experts of `rows` rows added into the bf16 residual rows with the shared expert's rows
  // scaled by its gate; the stream waits for `join` (when given) before the combine.
  // `prompt` takes the prompt form (NVFP4 expert products over the prompt scratch), else the
  // window's expert tiles; either runs in passes of expert_pass_rows rows.
  void routed_experts(const Layer& y, uint16_t* resid, const float* normed, const float* shared, int64_t rows,
                      bool prompt, cudaStream_t stream, cudaEvent_t join);
  // Rows of one routed-experts pass with `used` experts a row: what one plan (windows) or one
  // grouping and the prompt scratch (prompt chunks) hold.
  int64_t expert_pass_rows(int32_t used, bool prompt) const;
  void routed_window_pass(const Layer& y, uint16_t* resid, const float* x, const float* shared, int32_t n,
                          cudaStream_t stream, cudaEvent_t join);
  void routed_prompt_pass(const Layer& y, uint16_t* resid, const float* x, const float* shared, int32_t n,
                          cudaStream_t stream, cudaEvent_t join);
  // Rows the prompt experts' scratch is carved for; tests lower it to cut chunks into passes.
  int64_t expert_prompt_rows = kPromptExpertRows;
  // The argument record of the decode GDN kernels for a layer (state and per-slot rows unset).
  kernels::DecRecArgs gdn_args(const Layer& y) const;

  // --- decode windows ---
  bool run_window(SessionCard& card, const int32_t* tokens, int32_t rows, int64_t position,
                  const int32_t* positions, std::string& error, const void* tree);
  bool window_graph(SessionCard& card, const int32_t* tokens, int32_t rows, int64_t position,
                    const int32_t* positions, std::string& error, const void* tree);
  void window_body(SessionCard& card, int32_t rows, int64_t position, const void* tree);
  void wait_commits(cudaStream_t stream);
  void gdn_commit(SessionCard& card, int32_t rows, cudaStream_t stream, bool in_place);
  bool check_cuda(const char* label, std::string& error) const;
  bool cuda_fail(const char* label, cudaError_t code, std::string& error) const;

  // --- batch windows (the rows of up to 64 sessions) ---
  // Uploads a batch window's inputs: row bounds, segment table, attention records, ids, positions.
  bool batch_inputs(const WindowSegment* segments, int32_t count, const int32_t* tokens, const int32_t* positions,
                    std::string& error);
  // Key words of the batch window's captured graph: segments (with GDN layers), GDN row bucket,
  // query tiles, head flag.
  std::vector<uint64_t> batch_key(const WindowSegment* segments, int32_t count) const;
  int32_t query_tiles(const WindowSegment* segments, int32_t count) const;
  // Enqueues the batch window on the first segment's stream.
  void batch_window_body(const WindowSegment* segments, int32_t count);
  void attention_segments(const Layer& y, int32_t slot, int64_t rows, int32_t tiles, cudaStream_t stream);
  // The attention segment header inside the device segment table.
  kernels::DevSegTable* segment_header() const;
  void gdn_segments(const Layer& y, int32_t slot, int64_t state_floats, int32_t segments, int64_t rows,
                    int32_t largest, cudaStream_t stream);

  // --- prompt chunks ---
  // Prompt credit a layer pair of a chunk read beside decoding costs: its share of the rows.
  static int64_t pair_cost(int64_t rows, int32_t layers, int32_t n_layer) {
    return (rows * layers + n_layer - 1) / n_layer;
  }
  bool run_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                 int64_t position, const int32_t* positions, std::string& error, bool beside);
  // Uploads a chunk's bounds and positions and, given ids or embeddings, its first rows.
  bool chunk_inputs(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                    const int32_t* positions, std::string& error);
  // A chunk through a layer split: over two cards with the hand-off overlapped on copy streams
  // (no host wait), over three to eight through `chain_chunk`.
  bool split_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                   int64_t position, const int32_t* positions, std::string& error);
  // A chunk through every card of a layer split in turn, its rows crossing in page-locked memory.
  bool chain_chunk(SessionCard& card, const int32_t* tokens, const float* embeddings, int32_t rows,
                   int64_t position, const int32_t* positions, std::string& error);
  void chunk_layers(SessionCard& card, int32_t rows, int64_t position, int32_t first, int32_t end);
  // A prompt range of n tokens from `start` through the layer split (two cards, or a chain of
  // three to eight): progress after every chunk read on all cards, `stop` asked between chunks
  // (true ends the read with success at the end of the chunks already read).
  bool split_prompt(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                    const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                    std::string& error);
  bool chain_prompt(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                    const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                    std::string& error);
  bool read_split_range(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                        const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                        std::string& error);
  bool pipe_split(SessionCard& card, const int32_t* ids, int64_t n, int64_t start, int64_t chunk,
                  const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                  std::string& error);
  bool pipe_or_read(SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                    const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                    std::string& error);
  // A far card's layers of a chunk; with a ring slot of 0 or more, the rows after each of its
  // block-drafter tap layers go to that slot of the page-locked tap rows of `own` (its hop).
  void far_chunk_layers(SessionCard& card, const SplitCard& own, int32_t rows, int64_t position, int64_t slot,
                        int64_t chunk, cudaEvent_t taps_done = nullptr);
  // Main card: projects the far cards' tap rows of a ring slot into the block drafter's
  // features, in target-layer order; false when a card kept no tap rows.
  bool fetch_chain_taps(SessionCard& card, int32_t rows, int64_t slot, int64_t chunk);
  // A layer split's window hand-off: the flag words of both links back to 0 (before a window);
  // a far stage's rows in from the card before; after layer `layer`, a far stage's tap rows out
  // (`own_taps` counts them); after the last layer, the rows down the chain and back (the main
  // card projects the far tap rows into `context`) and a far stage's final rows out.
  void reset_stage_flags();
  void stage_receive(int64_t rows, cudaStream_t s);
  void stage_tap_out(int32_t layer, size_t& own_taps, int64_t rows, cudaStream_t s);
  void stage_exchange(float* context, size_t own_taps, int64_t rows, cudaStream_t s);
  // A batch window through every card of a layer split, each stage from its own captured graph
  // of the composition.
  bool run_batch_window(const WindowSegment* segments, int32_t count, const int32_t* tokens,
                        const int32_t* positions, std::string& error);
  bool batch_window_graph(const WindowSegment* segments, int32_t count, const int32_t* tokens,
                          const int32_t* positions, std::string& error);
  // Every card's prompt workspaces; `chunk` becomes the split's chunk size that all of them hold.
  bool prepare_split_cards(SessionCard& card, int64_t& chunk, std::string& error);
  void attention_chunk(const Layer& y, SessionCard& card, int32_t slot, int32_t rows, int64_t position,
                       cudaStream_t stream);
  void gdn_chunk(SessionCard& card, const Layer& y, int32_t slot, int32_t rows, cudaStream_t stream);
  // The GDN layer of a chunk whose projections are all F8_E4M3 or all NVFP4 planes (`low`).
  void gdn_chunk_low(SessionCard& card, const Layer& y, int32_t slot, int32_t rows, int32_t low,
                     cudaStream_t stream);
  void ffn_chunk(const Layer& y, int32_t rows, cudaStream_t stream);
  // The norm, the K and V (and unless `queries` is off, Q) products of a chunk's attention layer,
  // its prepared queries into pr.attn_out and its cells written at the positions.
  // True when the group is all F8_E4M3 or all NVFP4 planes: then Q, K, V and the prepared
  // queries are bf16 rows.
  bool chunk_qkv_cells(const Layer& y, void* k, void* v, const kernels::KvInt8& planes, const kernels::KvFar& far,
                       int32_t rows, int64_t position, bool queries, cudaStream_t stream);
  // After a chunk's layers: the drafters' context and history, and the chunk's error check.
  bool chunk_finish(SessionCard& card, int32_t rows, int64_t position, std::string& error,
                    const int32_t* positions);
  void moe_chunk(const Layer& y, int32_t rows, cudaStream_t stream);
  // Copies streamed cells [a, b) of a cache slot from page-locked memory into the model's copy.
  void stream_kv_in(const kernels::KvFar& far, int64_t a, int64_t b, cudaStream_t stream);
  // The record the prompt attention reads for a slot's cells up to `end`.
  kernels::KvFar chunk_kv_view(SessionCard& card, int32_t slot, int64_t position, int64_t end,
                               cudaStream_t stream);

  // --- the MTP head (its rows pair a hidden row at p with the embedding of the token at p + 1) ---
  // The head the MTP head scores with, and the vocabulary rows it scores.
  const Linear& mtp_head() const;
  int64_t mtp_vocab() const;
  // Row bounds, position base and positions (device triples, or built from the position) of a step.
  bool mtp_inputs(SessionCard& card, int32_t rows, int64_t position, const int32_t* positions, cudaStream_t stream,
                  std::string& error);
  // The MTP layer's input rows (embedding and hidden rows joined, its input product) into dec.resid.
  void mtp_input_rows(const float* hidden_in, const int32_t* tokens_in, int64_t rows, cudaStream_t stream);
  // The MTP layer's FFN and head over the rows: normalized rows in dec.normed, the logits returned.
  float* mtp_head_rows(int64_t rows, cudaStream_t stream);
  // The attention segment table of the MTP layer's cells for the segments; the query tiles.
  int32_t mtp_segments(const WindowSegment* segments, int32_t count, cudaStream_t stream);
  // One chain step for each of up to 64 sessions.
  bool mtp_step_batch(const MtpBatchStep* entries, int32_t count, cudaStream_t stream, std::string& error);
  // The history rows of the windows several sessions kept.
  bool mtp_history_batch(const MtpHistoryEntry* entries, int32_t count, cudaStream_t stream, std::string& error);
  // Appends the rows to the MTP history; with `hidden_out` also scores the last row into `record_out`
  // (a log-probability record whose first alternative is the drafted token).
  void mtp_step_body(SessionCard& card, const float* hidden_in, const int32_t* tokens_in, int32_t rows,
                     float* hidden_out, void* record_out, cudaStream_t stream);
  bool mtp_step(SessionCard& card, const float* hidden_in, const int32_t* tokens_in, int32_t rows, int64_t position,
                float* hidden_out, void* records_out, std::string& error, const int32_t* positions,
                cudaStream_t stream);
  // One chain step through its captured graph (captured at the first use of the step index).
  bool mtp_step_graph(SessionCard& card, int32_t step, const float* hidden_in, const int32_t* token_in,
                      int64_t position, float* hidden_out, void* record_out, std::string& error,
                      const int32_t* positions, cudaStream_t stream);
  // The history of a prompt chunk: `rows` rows from `position` (positions: host triples or null).
  bool mtp_history(SessionCard& card, const float* hidden, const float* embeddings, int32_t rows, int64_t position,
                   std::string& error, const int32_t* positions);

  // --- the block drafter ---
  // The drafter's rotary description (its head width, its base, no scaling).
  const kernels::RopeSpec& drafter_rope() const;
  // The entry of the drafter's target-layer list for a layer, or -1.
  int32_t tap_index(int32_t layer) const;
  // The feature projection of tapped layer k: context rows = (k > 0: context rows +) fc[k] x rows.
  void tap_project(int32_t k, const uint16_t* rows_bf16, float* context, int64_t rows, cudaStream_t stream);
  // After a window layer: its tap into the context rows when the layer is a target layer.
  void window_tap(int32_t layer, float* context, int64_t rows, cudaStream_t stream);
  // After a chunk layer: its tap into pr.taps when the layer is a target layer.
  void chunk_tap(SessionCard& card, int32_t layer, int32_t rows);
  // The drafter's context K/V of a chunk's feature rows from `position`.
  void chunk_drafter_kv(SessionCard& card, const float* features, int32_t rows, int64_t position);
  // The context K/V of the card's tapped rows of the rows a window kept (1 to 32 at `position`).
  bool block_context(SessionCard& card, int32_t rows, int64_t position, std::string& error);
  void block_context_body(SessionCard& card, int32_t rows, cudaStream_t stream);
  // Launches the graph when it is recorded; else runs the body, checks it (`label` and the CUDA
  // text) and captures it into the graph for the next call.
  bool run_graphed(core::CapturedGraph& graph, cudaStream_t stream, const std::string& label, std::string& error,
                   const std::function<void()>& body);
  // Drafts one block per session (rows from the block size to 32, 128 in all) into each card's
  // draft chain or device tree.
  bool block_draft_batch(SessionCard* const* cards, const int32_t* tokens, const int64_t* positions,
                         const int32_t* rows, int32_t count, std::string& error, cudaStream_t stream);
  // The block rows of every session as segments of the convolutions' history (device copy).
  const kernels::WindowSegs* drafter_segments(const int32_t* starts, int32_t count, cudaStream_t stream);
  void* bd_segs = nullptr;  // in device_blocks
  // `segs`: the convolutions' segments (uploaded), or null; `base`: the device position base of a
  // captured single-session body, or null (positions by value).
  void block_draft_body(SessionCard* const* cards, const int64_t* positions, const int32_t* rows,
                        const int32_t* starts, int32_t count, const kernels::WindowSegs* segs, const int32_t* base,
                        cudaStream_t stream);

 private:
  mutable bool rope_ready_ = false;
  mutable kernels::RopeSpec rope_;
  mutable bool drafter_rope_ready_ = false;
  mutable kernels::RopeSpec drafter_rope_;
};

// A ready model for one card (its device current), or null with `error` set.
std::unique_ptr<Model> create_model(const Config& config, const Weights& weights,
                                    const ModelSettings& settings, std::string& error);
void delete_model(Model* model);
bool ready_products(Model& model, std::string& error);
// A device block of `bytes` the model owns (listed in device_blocks), or null after clearing the
// CUDA error.
void* model_block(Model& model, uint64_t bytes);
// Frees one of the model's blocks and drops it from device_blocks (nothing for null).
void free_model_block(Model& model, void* block);
// The least urgent priority of the current device's stream range.
int least_stream_priority();

}  // namespace trevik::dense
