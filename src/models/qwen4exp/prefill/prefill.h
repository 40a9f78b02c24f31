// The prompt reader of one card stage of a qwen4exp model, as far as its expert side goes: the
// settings a session gives it (CPU share, layer range, peer tier, stage expert binding, peer share
// switch), the persistent state its chunks' MoE layers work in (expert ring with its 384 event
// pairs, staging readers, peer stage, the CPU share's host buffers, copy stream), the MoE overlay
// of a chunk's layer scratch, the statistics and their line, and the binding of one chunk layer's
// `Experts` to all of that.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/prefill/chunk_attention.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/serve/device_scratch.h"
#include "models/qwen4exp/state_geometry.h"
#include "ngram/ple_rows.h"
#include "kernels/qsa/qsa_records.h"
#include "prefill/gemm/gemm.h"

namespace trevik::pack {
struct DenseTensors;
}

namespace trevik::core {
class ExpertSource;
class ExpertCache;
class PeerExperts;
}  // namespace trevik::core

namespace trevik::models::qwen4exp {

struct MtpDrafter;

// What a prompt reader has read and how its experts were served; only ever added to.
struct PrefillStats {
  int64_t tokens_read = 0;
  int64_t chunks_read = 0;
  double read_ms = 0;
  ExpertCounters experts;
  double ple_ms = 0;
  int64_t draft_rows_wide = 0;  // rows the draft layer's wide passes took (the rest: the drafter's pass)
};

// The statistics line the one-shot generate path prints after its read.
std::string prefill_stats_line(const PrefillStats& stats);

// Widths the MoE overlay is sized from.
struct MoeDims {
  int64_t width = 0;         // W
  int64_t expert_width = 0;  // F
  int64_t shared_width = 0;
  int64_t top_k = 0;    // k
  int64_t experts = 0;  // E
};

// The MoE overlay of a chunk's layer scratch, laid from offset 0 of the scratch in this order,
// each region rounded as `DeviceScratch` rounds: the router's logits, the routing weights and ids,
// the pair positions and position rows; the f16 rows of the dequantise-and-multiply path (the
// sorted pair rows, then behind the gate/up rows its SwiGLU rows) when some layer takes that path;
// the expert outputs in sorted position order; the shared expert's (or a dense feed-forward's)
// gate and up rows, its output rows and its gate; the MMQ products' sorted q8_1 rows, their f32
// SwiGLU rows and those quantized, when some layer runs on them.
struct MoeRegions {
  float* route_logits = nullptr;    // N x E
  float* weights = nullptr;         // N x k
  int32_t* ids = nullptr;           // N x k
  int32_t* pair_position = nullptr; // N x k
  int32_t* position_row = nullptr;  // N x k
  uint16_t* pair_rows_f16 = nullptr;  // N x k x W
  float* group_gate_up = nullptr;   // N x k x 2F
  uint16_t* pair_mid_f16 = nullptr;   // N x k x F
  float* expert_out = nullptr;        // N x k x W
  uint16_t* shared_gate_up = nullptr; // N x shared width
  uint16_t* shared_up = nullptr;      // N x shared width
  uint16_t* shared_out = nullptr;     // N x W bf16
  float* shared_gate = nullptr;       // N
  uint8_t* group_q8_in = nullptr;     // q8_1 rows: N x k rows of W
  float* group_mid = nullptr;         // N x k x F
  uint8_t* group_q8_mid = nullptr;    // q8_1 rows: N x k rows of F
  // The layer's output rows: the chunk's sublayer output in a whole layout, a region of its own
  // behind the overlay for a reader set up piece by piece.
  uint16_t* sublayer_out = nullptr;   // N x W
};
// Which of the overlay's optional parts a chunk takes, and the kernel paths its group areas are
// sized for.
struct MoeParts {
  bool pair_rows = true;  // the dequantise-and-multiply path's f16 rows
  bool mmq_rows = false;  // the MMQ products' rows
  bool any_nvfp4 = false;  // some layer runs NVFP4 experts (with their scale tail) in batches
  bool all_nvfp4 = false;  // every layer's experts are NVFP4 on the MMQ products
  // A streaming chunk on the fused int8 kernels, or on the flat NVFP4 path (`use_fp4_groups`).
  bool int8_groups = false;
  bool fp4_groups = false;
};

// The overlay's four group areas: g0 f32 values (the gate/up rows; the flat NVFP4 path's
// grouping and plan), g1 32-bit values (the f32 SwiGLU rows; the flat path's bf16 intermediate),
// g2 bytes (the sorted q8_1 rows; the NVFP4 token rows and their scales), g3 bytes (the q8_1
// SwiGLU rows; the NVFP4 intermediate's tiles, scales and run offsets).
struct MoeGroupSizes {
  uint64_t g0 = 0, g1 = 0, g2 = 0, g3 = 0;
};
MoeGroupSizes moe_group_sizes(int64_t tokens, const MoeDims& dims, MoeParts parts);
// Rows of one run of NVFP4 batches: every pick, or with every layer NVFP4 and chunks of 1024
// tokens or more min(max(N, 1023 k), N k).
int64_t fp4_group_rows(int64_t tokens, int64_t top_k, bool all_nvfp4);
// Bytes of a run's coded intermediate of `rows` rows of width F: its tiles and row scales for
// 16 experts and the run's two offset arrays.
uint64_t fp4_mid_bytes(int64_t rows, int64_t ffn);
// The expert outputs' f32 values: every pick's row of W (every path writes f32 rows in sorted
// order).
uint64_t expert_out_floats(int64_t tokens, const MoeDims& dims);

// Carves the overlay for N tokens; false when a region does not fit.
bool take_moe_regions(DeviceScratch& scratch, int64_t tokens, const MoeDims& dims, MoeRegions& out,
                      MoeParts parts = {});
// Bytes of the overlay for N tokens.
uint64_t moe_phase_bytes(int64_t tokens, const MoeDims& dims, MoeParts parts = {});

// The NVFP4 buffers inside a laid overlay's group areas (all null when the areas are not there).
// The flat path's: the token rows at the start of g2 and their scales behind them, the grouping's
// workspace at the start of g0 and the plan's three arrays of E + 1 entries behind it, the bf16
// intermediate in g1, its tiles at the start of g3 and their scales behind them. The batches':
// the token rows and scales in g2 as above, a run's tiles at the start of g3, their scales, the
// padded offsets and the rebased offsets (17 entries each) behind them.
Fp4GroupBuffers fp4_group_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& dims);
ExpertRows::Fp4 fp4_mid_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& dims, bool all_nvfp4);
// The fused int8 path's buffers inside a laid overlay's group areas (all null when the areas are
// not there): the tokens' int8 rows at the start of g2, the grouping's workspace at the start of
// g0 and the picks' int8 hidden rows at the start of g1, each with its area's bytes. Areas sized
// for a streaming chunk on the fused kernels hold them by their sizes; other areas hold the
// chunks they are large enough for.
FusedGroupBuffers fused_group_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& dims,
                                      MoeParts parts);

// What the chunk's layout holds for the model's dense products: the f32 scratch and the
// gated-delta-net's second output of native products, and the BF16 hyper-connection products'
// rows. Both on unless the caller knows the pack needs neither; a layer step that meets a form the
// layout was sized without fails with its text.
struct LayoutFlags {
  bool native_products = true;
  bool bf16_hc = true;
};

// Token counts of the chunks a prompt range of `count` tokens is read in: chunks of
// `chunk_tokens`, the first one capped at `first_chunk_cap` (0: no cap) when the stage embeds its
// tokens and the range is longer than one chunk.
std::vector<int64_t> chunk_plan(int64_t count, int64_t chunk_tokens, int64_t first_chunk_cap, bool embeds);

// Floats of the PLE products' work area for passes of `pass` tokens of width W.
int64_t ple_work_floats(int64_t pass, int64_t width);

// The parallel parts a chunk's per-layer-embedding rows are gathered in: one per 2048 tokens,
// from 1 to 8.
int64_t ple_gather_parts(int64_t tokens);

// The peer share of a chunk: its tier, card, the tokens of a chunk it covers and its rows.
struct PeerShareSlot {
  const core::PeerExperts* tier = nullptr;
  int32_t device = -1;
  int64_t tokens = 0;
  int64_t rows = 0;  // tokens x k
  prefill::PeerShare share;
};

// The chunk's layer regions of the dense half: the per-row hyper-connection coefficients, a
// sublayer's input rows in f32, bf16 and f16, its output, the int8 activation plane, the
// hyper-connection products' rows, the gated-delta-net mixer's rows and the dense feed-forward's
// gate and up rows. Sizes are for the set-up chunk of N tokens.
struct LayerRegions {
  float* hc_coef_a = nullptr;     // N x 4: the write coefficients (inject logits)
  float* hc_coef_b = nullptr;     // N x 4: the streams' reciprocal RMS
  float* rows_f32 = nullptr;      // N x W
  uint16_t* rows_bf16 = nullptr;  // N x W
  uint16_t* rows_f16 = nullptr;   // N x W (the sublayer's input)
  uint16_t* sublayer_out = nullptr;  // N x W bf16
  void* act_plane = nullptr;      // int8 plane of N rows of 4W values
  uint64_t act_bytes = 0;
  float* dense_scratch = nullptr;  // the native products' f32 intermediate
  int64_t dense_scratch_floats = 0;
  uint16_t* half_ws = nullptr;  // the Gemm's 16-bit weight workspace
  int64_t half_elements = 0;
  void* cublas_ws = nullptr;
  uint64_t cublas_bytes = 0;
  float* hc_down_out = nullptr;   // N x r
  float* hc_up_out = nullptr;     // N x 4W
  uint16_t* hc_silu = nullptr;    // N x r bf16
  uint16_t* hc_in_bf16 = nullptr; // N x 4W bf16
  uint16_t* gdn_proj = nullptr;   // N x mix width (q, k, v)
  uint16_t* gdn_value = nullptr;  // N x value width (the output gate's rows)
  float* gdn_gate_rows = nullptr; // N x 2V (alpha, then beta)
  float* gdn_a = nullptr;         // N x V
  float* gdn_b = nullptr;         // N x V
  void* gdn_scratch = nullptr;
  uint16_t* gdn_out = nullptr;       // N x value width
  uint16_t* gdn_gate_out = nullptr;  // N x value width (the un-normalised output)
  uint16_t* ffn_gate = nullptr;      // N x FFN width
  uint16_t* ffn_up = nullptr;        // N x FFN width
  uint16_t* shared_out = nullptr;    // N x W bf16, the shared expert's rows (the MoE overlay's)
  float* width_scratch = nullptr;    // 4W f32 of per-token scratch (the FP8 down rows' scales)
  int64_t tokens = 0;
  // The widths the regions were sized for.
  int64_t width = 0, rank = 0, mix_width = 0, value_width = 0, value_heads = 0, ffn_width = 0;
};

// The bytes of the overlays of a chunk's layer scratch, each laid from the scratch's start: the
// embedding rows alone, the gated-delta-net mixer's rows, the attention rows (0 without attention
// layers), the MoE overlay, the hyper-connection products' rows (with the BF16 products, their
// input rows start at `moe` and so never share bytes with a MoE region) and a dense
// feed-forward's gate and up rows. The scratch is as large as the largest.
struct LayerScratchSizes {
  uint64_t rows = 0, gdn = 0, attention = 0, moe = 0, hc = 0, ffn = 0;
  // The largest phase beside the attention.
  uint64_t others() const { return std::max({rows, gdn, moe, hc, ffn}); }
  uint64_t total() const { return std::max(others(), attention); }
};

// The chunk's attention rows: query-and-gate, key and value projections (f32), the normalised
// queries, the indexer's keys and queries, the attention output before and after its gate, the
// selection of each row, the block scores of a tile of queries and the rows' step records.
// The fused form (`fused`) keeps the projections in bf16 (`qg16`, `k16`, `v16`, `q16`) and
// gives the union attention a scratch of its own; the split form keeps them in f32 and lends the
// union kernel `mix`, with the decode attention's partials for groups of `partial_rows` queries.
// A layer whose old K/V blocks live in pinned host memory (status 1) works on `staging`: whole
// K/V planes of the session's cells in its format, read through the identity table `index_table`.
struct AttnRegions {
  float *qg = nullptr, *k = nullptr, *v = nullptr, *q = nullptr, *index_k = nullptr, *index_q = nullptr,
        *mix = nullptr, *block_scores = nullptr;
  uint16_t* out = nullptr;  // f16
  int32_t* selection = nullptr;
  kernels::QsaStep* steps = nullptr;
  int64_t span = 0, blocks = 0, q_chunk = 0, tokens = 0;
  bool fused = false;
  uint16_t *qg16 = nullptr, *k16 = nullptr, *v16 = nullptr, *q16 = nullptr;
  void* scratch = nullptr;
  uint64_t scratch_bytes = 0;
  float* partials = nullptr;
  int64_t partial_rows = 32;
  kernels::QsaAttnPools staging{};
  int32_t* index_table = nullptr;
  int64_t staged_blocks = 0;  // blocks `staging` holds; 0 without it
  int32_t last_kernel = -1;   // the attention kernel the last layer ran (a PromptAttnKernel)
};

// What a chunk's regions read of the session they are laid out for: whether it adds per-layer
// embedding rows, and its first attention layer's cells, blocks, K/V form and streaming (the
// block scores, the attention's rows and a streamed layer's staging). Sessions equal in these
// are carved alike.
struct SessionCarve {
  bool ple = false, attention = false;
  int64_t cells = 0, blocks = 0;
  int32_t mode = 0;
  uint8_t int8 = 0, q4 = 0, nvfp4 = 0, k8v4 = 0, k8v5 = 0, rotated = 0;
  static SessionCarve of(const NativeState* session);
  bool operator==(const SessionCarve&) const = default;
};

struct PrefillState {
  PrefillState() = default;
  PrefillState(const PrefillState&) = delete;
  PrefillState& operator=(const PrefillState&) = delete;
  ~PrefillState();

  static constexpr int32_t kRingEvents = 384;

  // Bindings.
  core::ExpertSource* source = nullptr;
  // A reader that is only sized (`Prefill::chunk_bytes`): its chunks are laid out as if a source
  // were bound.
  bool sizing = false;
  core::ExpertCache* cache = nullptr;
  int device = -1;
  int64_t chunk_tokens = 0;
  int64_t capacity_tokens = 0;
  bool borrowed = false;    // the chunk's regions live in a block the caller lent
  uint64_t laid_bytes = 0;  // the chunk's device regions as `setup` (or `relayout`) took them
  SessionCarve carved_for;  // the session the last layout was made for
  // The Gemm's two workspaces: the front of a lent block, else allocations of their own.
  uint16_t* gemm_half = nullptr;
  void* gemm_cublas = nullptr;
  MoeDims dims;
  uint64_t largest_blob = 0;
  cudaStream_t main_stream = nullptr;  // the caller's
  cudaStream_t copy_stream = nullptr;  // owned
  std::vector<void*> allocations;

  // The chunk's dequant pairs and MoE overlay.
  DequantPair pairs[8];
  MoeRegions moe;

  // The MMQ products of the main card's experts (planar Q2_0 blobs without a layout table, when
  // some layer's experts run on MMQ): the sorted q8_1 rows (N x k rows of W), the SwiGLU rows
  // (N x k x F f32) and their q8_1 rows, the gate/up and down gather areas of 16 experts (each
  // with its zeroed tail), the row map 0 .. N x k - 1, the device GPU offset table
  // (E + 17 x ceil(E / 16) + 1 entries) and the MMQ context (created once, kept).
  struct MmqRegions {
    uint8_t* sorted_q8 = nullptr;
    float* swiglu = nullptr;
    uint8_t* swiglu_q8 = nullptr;
    uint8_t* gate_up_area = nullptr;
    uint8_t* down_area = nullptr;
    uint8_t* scale_area = nullptr;  // inside the down area's region, behind its 16 largest parts
    int32_t* row_map = nullptr;
    int32_t* expert_table = nullptr;
  } mmq;
  prefill::mmq::ContextHolder mmq_context;
  // The NVFP4 batches' buffers (when some layer of the layout table is NVFP4 with its scale tail
  // and the MMQ regions exist): the token rows quantized, the SwiGLU rows' tiles and offsets.
  ExpertRows::Fp4 fp4;
  // The flat NVFP4 path's group buffers (when `use_fp4_groups` holds for the laid-out chunk).
  Fp4GroupBuffers fp4_groups;
  // The fused int8 path's buffers (when the overlay has its MMQ group areas).
  FusedGroupBuffers fused_groups;
  // The side stream EXL3 experts are dequantised on (made at the first one, kept).
  DequantSide dequant_side;

  // The expert prefetch into the ring's spare slots beyond the first 32 (layer L's copies use
  // the group of L's parity): the prefetch marker, the next layer whose per-expert row counts the
  // expert split prepared; per parity the expert -> ring slot map (E entries, -1: no slot) and
  // the layer it belongs to; the event the copy stream waits on before the copies. The marker and
  // both maps' layers are the three per-chunk markers: -1 at each chunk's start, so that nothing
  // a chunk prepared or copied is taken for a later chunk's layer of the same number.
  // The look-ahead routing fills `counts` (the prepared layer's rows per expert, E entries) from
  // the next layer's routed ids and weights (device, `entries` each: k x min(ring threshold - 1,
  // N)) and their copy in mapped host memory (`host_ids`, written on the card through
  // `host_view`); all null when they could not be had, and then no chunk prefetches.
  struct ExpertPrefetch {
    int64_t marker = -1;
    int64_t layer[2] = {-1, -1};
    std::vector<int32_t> slots[2];
    cudaEvent_t event = nullptr;
    std::vector<int32_t> counts;
    int32_t* ids = nullptr;
    float* weights = nullptr;
    int32_t* host_ids = nullptr;
    int32_t* host_view = nullptr;
    int64_t entries = 0;
    void reset_markers() { marker = layer[0] = layer[1] = -1; }
    // Layer L's map: its parity's when it belongs to L, else null.
    const int32_t* map_for(int64_t l) const {
      const std::vector<int32_t>& m = slots[l & 1];
      return l >= 0 && layer[l & 1] == l && !m.empty() ? m.data() : nullptr;
    }
  } prefetch;

  // The expert ring: 384 slot pointers and event pairs, the slot count in use.
  ExpertRing ring;
  int32_t ring_slots = 32;
  std::unique_ptr<prefill::ExpertStaging> staging;
  PeerStage peer_stage;
  ExpertsHost experts_host;
  double cpu_share = 0.6;
  kernels::cpu::ExpertPool* pool = nullptr;

  // The chunk's rows: the four hyper-connection streams of each token (f32, held packed as 16-bit
  // values between layers) and the embedding rows; the two page-locked hand-off buffers of a
  // layer split and their capacity in tokens.
  float* residual = nullptr;  // N x 4W
  float* rows_out = nullptr;  // N x W
  // The layer scratch every per-layer step's overlay shares, and its bytes.
  uint8_t* layer_scratch = nullptr;
  uint64_t layer_scratch_bytes = 0;
  float* handoff[2] = {nullptr, nullptr};
  int64_t handoff_tokens = 0;
  // A chunk's token ids on the card (among the allocations) and their host copy, for the gather of
  // its embedding rows in one launch; `token_id_capacity` ids each.
  int32_t* token_ids = nullptr;
  std::vector<int32_t> token_ids_host;
  int64_t token_id_capacity = 0;

  // The per-layer-embedding rows of a chunk: the rows on the card (N x W f32), two host buffers
  // the gather fills in turn (page-locked, else the pageable fallback) with their row keys and
  // upload events, and the work area of the PLE products (passes of up to `ple_pass` tokens).
  struct PleRegions {
    float* rows = nullptr;
    float* host[2] = {nullptr, nullptr};
    std::vector<float> fallback[2];
    std::vector<ngram::PleRowKey> keys[2];
    cudaEvent_t uploaded[2] = {nullptr, nullptr};
    cudaEvent_t order = nullptr;  // orders an early upload after the main stream's earlier work
    float* work = nullptr;
    int64_t tokens = 0;         // 0: not set up
    int64_t layout_pass = 0;    // the passes the layout's work area (the layer scratch) holds
    int64_t device_tokens = 0;  // the rows and work area the chunk's layout holds (0: none)
    int64_t pass = 0;
    float* buffer(int i) { return host[i] ? host[i] : fallback[i].data(); }
  } ple;
  // The PLE look-ahead armed for a later range: its ids (from two before its first token), the
  // start position of the run that starts it, its end position, and the task warming the table
  // reader's row cache with its stop flag.
  struct PleLookahead {
    std::vector<int64_t> ids;
    int64_t trigger = -1, end = 0;
    bool valid = false;
    std::atomic<bool> stop{false};
    std::future<void> task;
    void halt() {
      if (!task.valid()) return;
      stop.store(true, std::memory_order_release);
      task.wait();
      task = {};
      stop.store(false, std::memory_order_release);
    }
  } ple_ahead;

  // Per-layer per-expert routing counts of a read (layers x experts int32 on the card), the
  // tokens read since they were reset, and whether the layers count.
  int32_t* route_counts = nullptr;
  int64_t route_entries = 0;
  int64_t route_tokens = 0;
  bool counting = false;

  // The dense half of the layer step: its regions, its Gemm and whether the model's dense
  // matrices run as native products (no int8 copies: the pack has no dense_i8 section).
  LayerRegions layers;
  AttnRegions attn;
  TwoPassCheckBuffers two_pass_check;  // among `allocations` once made
  std::unique_ptr<prefill::Gemm> gemm;
  bool native_products = true;

  std::unique_ptr<PeerShareSlot> peer_share;
  int32_t peer_share_enabled = 1;
  const core::PeerExperts* peer_tier = nullptr;
  // The stage expert binding: (layer, expert) -> slot of `stage_cache` on `stage_device`.
  const std::vector<int32_t>* stage_slots = nullptr;
  core::ExpertCache* stage_cache = nullptr;
  int32_t stage_device = -1;
};

// The Gemm's workspaces at the front of a lent block: its 16-bit weight workspace (32 Mi
// two-byte values) and its cuBLAS workspace behind it, each taken as `DeviceScratch` takes a
// region; the chunk's regions follow them at `kGemmScratchBytes`.
inline constexpr int64_t kGemmHalfElements = int64_t{32} << 20;
inline constexpr uint64_t kGemmHalfBytes = uint64_t{64} << 20;
inline constexpr uint64_t kGemmCublasBytes = uint64_t{32} << 20;
inline constexpr uint64_t kGemmCublasOffset = kGemmHalfBytes + 256;
inline constexpr uint64_t kGemmScratchBytes = kGemmCublasOffset + kGemmCublasBytes + 256;

// The attention's query chunk for chunks of `tokens`: 256, doubled while the attention rows at
// twice the chunk (`attention_bytes`(q)) still fit in `others` (the largest of the layer step's
// other phases) and twice the chunk does not pass the chunk rounded up to 256 (at most 4096).
int64_t attention_query_chunk(int64_t tokens, uint64_t others, const std::function<uint64_t(int64_t)>& attention_bytes);

// The device bytes of a prompt reader's chunk buffers for chunks of `tokens` on the card whose
// session is `session` (a measuring pass over the takes `Prefill::setup` carves; exactly what a
// lent block must hold). 0 for fewer than 1 token.
uint64_t prefill_chunk_bytes(const ModelGeometry& geometry, const NativeState& session, int64_t tokens);

// The peer-card bytes of the peer share `Prefill::enable_peer_share` makes on `device` for a
// reader set up for chunks of `tokens` of this model: 0 when no layer's experts run on the MMQ
// products, without a card, or for fewer than 1 token.
uint64_t peer_share_bytes(const ModelGeometry& geometry, int64_t tokens, int32_t device);

class Prefill {
 public:
  // Hooks, each skipped while empty.
  // The last stage's rows of each finished chunk (device f32, n rows of 4W) with n and the
  // chunk's first position.
  std::function<bool(const float*, int64_t, int64_t, std::string&)> rows_hook;
  // Each layer step of an unsplit run: (layer, layers, n, position).
  std::function<void(int64_t, int64_t, int64_t, int64_t)> layer_hook;
  // After each chunk's work: the position after its last token.
  std::function<bool(int64_t, std::string&)> chunk_hook;
  // Asked before each chunk whether to stop.
  std::function<bool()> cancel_hook;
  // Asked between the chunks of a split stage that yields: true ends the run (with success).
  std::function<bool(int64_t)> yield_hook;
  // Per position the embedding row of a picture that stands in for the token's own (host f32
  // rows of the model width; null, or a null entry: the token is embedded).
  const std::vector<const float*>* image_rows = nullptr;
  int64_t first_chunk_cap = 0;
  bool yield_between_chunks = false;
  // The routed experts of layers the MMQ path serves run on the MMQ products (q8_1 activations);
  // off, they take the dequantise-and-multiply path. Read by `setup`.
  bool mmq_experts = true;
  // What the chunk's layout holds for the dense products (read by `setup` and `relayout`).
  LayoutFlags layout_flags;
  // Told of each attention layer's rows once the layer's attention has written them (before the
  // next phase reuses the layer scratch): the regions and the chunk's tokens.
  std::function<void(const AttnRegions&, int64_t)> attention_hook;
  // A chunk that does not stream routes each MoE layer's successor one layer early and copies its
  // likely experts into the ring's spare slots; off, no chunk does. Read by each chunk.
  bool expert_prefetch = true;
  // The block drafter's prompt taps: each chunk copies the mixer-input rows of layer t + 1 (the
  // hidden state after layer t) of every listed layer t, its last min(`row_limit`, chunk) rows,
  // into column block j (the model's width in floats, j the layer's place in the list) of rows
  // 0 .. of `hidden`, whose rows are `stride` floats apart. Off while `hidden` is null or the list
  // is empty.
  struct DrafterTaps {
    float* hidden = nullptr;
    int64_t stride = 0;
    int64_t row_limit = 0;
    std::vector<int32_t> layers;
  } drafter_taps;
  // The rows of the last finished chunk the taps hold in every column block: 0 without taps, or
  // when some listed layer's successor is not among the stage's layers.
  int64_t drafter_rows() const { return drafter_rows_; }

  class Run;

  Prefill() : state_(std::make_unique<PrefillState>()) {}
  ~Prefill() { stop(); }
  Prefill(const Prefill&) = delete;
  Prefill& operator=(const Prefill&) = delete;

  // x clamped to [0, 1]; NaN gives 0.
  void set_cpu_share(double x);
  double cpu_share() const { return state_->cpu_share; }
  // The stage's layers [first, end) and the next stage of a layer split (null on the last). An
  // end below 0 stands for every layer of the model (resolved by `check_layer_range`). A first
  // layer of 0 drops rows handed over earlier.
  void set_layer_range(int64_t first, int64_t end, Prefill* next);
  // Resolves a negative end to `layer_count` and checks 0 <= first < end <= layer_count, with a
  // next stage exactly when end is below layer_count: else "prefill: the stage's layer range is
  // wrong".
  bool check_layer_range(int64_t layer_count, std::string& error);
  void set_peer_tier(const core::PeerExperts* tier);
  void set_stage_experts(const std::vector<int32_t>* slots, core::ExpertCache* cache, int32_t device);
  void set_peer_share_enabled(int32_t on) { state_->peer_share_enabled = on; }
  // A peer share on the peer tier's card for chunks of up to `peer_share_tokens_for` the set-up
  // tokens; a null peer or one without a card removes it. "prefill peer: needs the MMQ prompt
  // path" without MMQ layers; "prefill peer: the peer's buffers do not fit (raise
  // --peer-reserve-mib)" when the share cannot be made (the earlier one then stays).
  bool enable_peer_share(const core::PeerExperts* peer, std::string& error);
  int64_t peer_share_tokens() const { return state_->peer_share ? state_->peer_share->tokens : 0; }
  // The layer scratch's overlays for chunks of N tokens with the attention's query chunk q.
  LayerScratchSizes layer_scratch_sizes(int64_t tokens, int64_t q_chunk) const;
  // The attention's query chunk for chunks of N tokens against the layer step's other phases.
  int64_t choose_attention_query_chunk(int64_t tokens) const;
  // Takes `from`'s peer share (its buffers on the peer card and its job thread) for this reader,
  // whose own share goes; only between readers on the same main card, else nothing moves. True
  // when one moved.
  bool take_peer_share(Prefill& from);
  void set_expert_pool(kernels::cpu::ExpertPool* pool) { state_->pool = pool; }

  // The expert side of set-up on the current card for chunks of N tokens: the copy stream ("prefill:
  // copy stream"), the 2 x 384 ring events, the staging readers for blobs of `largest_blob`
  // bytes (with a source), and from `scratch` the eight dequant pairs, the MoE overlay and the
  // ring slots (`prompt_ring_slots`(N) of `largest_blob` bytes). "prefill: host buffers or
  // events for a chunk of N tokens" when an event or the readers cannot be had, "prefill: device
  // buffers for a chunk of N tokens do not fit" when a region does not.
  bool setup_experts(core::ExpertSource* source, core::ExpertCache* cache, const MoeDims& dims, int64_t tokens,
                     uint64_t largest_blob, bool fused_experts_cover_all, cudaStream_t stream, DeviceScratch& scratch,
                     std::string& error);

  // The binding of one chunk layer's experts (T tokens, the layer's input rows in f16 and f32)
  // to the state: place hooks from the cache, the peer tier, the stage binding and the source;
  // the CPU share when a pool is set, the chunk does not stream, a source and a layout row exist,
  // the range starts at 0 and no later stage follows.
  ExpertsChunk experts_chunk(int32_t layer, int64_t tokens, const uint16_t* rows_f16,
                             std::function<const float*()> f32_rows, const uint16_t* shared_out,
                             const kernels::cpu::ActivationFormat* layout_row, uint64_t blob_bytes,
                             prefill::Gemm* gemm, ExpertStream* stream = nullptr);
  // Where each (layer, expert) sits for a chunk of `tokens`: the cache, the share's tier (when the
  // share covers the chunk), the peer tier or the stage binding, the source.
  StreamSources expert_places(int64_t tokens, uint64_t blob_bytes) const;
  // A chunk of `tokens` streams its experts through the ring: more than 32 slots, at least the
  // ring threshold of tokens, a source bound.
  bool chunk_streams(int64_t tokens) const;
  // The spare ring slots of each layer parity a chunk of `tokens` prefetches into: for a chunk
  // that does not stream, with a source and a cache bound and look-ahead arrays that hold its
  // routed rows, half the ring's slots beyond the first 32; else 0 (no look-ahead routing, no
  // prefetch).
  int32_t prefetch_slots(int64_t tokens) const;
  // The card of the peer tier, else of the stage binding; -1 for none.
  int32_t peer_device() const;

  // The model the run reads through: its geometry (layer count, attention interval, width) and,
  // for a stage that embeds its tokens, the dense tensors and the state geometry `embed_row` uses.
  void bind_model(const ModelGeometry* geometry, const pack::DenseTensors* dense, const StateGeometry* rows);
  // The session whose two previous token ids a run slides its ids through (written back when a
  // run ends well; a failed or cancelled run leaves them).
  void bind_state(NativeState* session) {
    state_->ple_ahead.halt();
    session_ = session;
  }
  // Arms the PLE look-ahead of a later range: from token b (the ids from b - 2 on) up to at most
  // c, a row cache's worth of tokens (its capacity / 32), started by the first landing of the
  // run whose start is `trigger`. Arms nothing without bound PLE weights and a ready table, for
  // b <= 1 or for a table without a row cache (rows in RAM).
  void ple_lookahead(const int64_t* ids, int64_t trigger, int64_t b, int64_t c);
  bool ple_lookahead_armed() const { return state_->ple_ahead.valid; }
  // The chunk's rows from `scratch` for chunks of N tokens of width W, and with a next stage the
  // two hand-off buffers ("prefill: the layer split's hand-off buffers").
  bool setup_rows(int64_t tokens, int64_t width, DeviceScratch& scratch, std::string& error);
  // The whole set-up for chunks of N tokens on the current card and `stream`: the model and the
  // session bound, then the expert side (the expert layout's largest blob, or the built shape's
  // planar blob), the chunk's rows and the layer step's regions, carved from `block` (`bytes`
  // long) when one is lent, else allocated region by region. The first failing step's text.
  // The session geometry the embedding and the attention read is the model's (kept here).
  bool setup(const pack::DenseTensors* dense, const ModelGeometry* geometry, NativeState* session,
             core::ExpertSource* source, core::ExpertCache* cache, int64_t tokens, cudaStream_t stream,
             std::string& error, void* block = nullptr, uint64_t bytes = 0);
  // The device bytes `setup` takes for chunks of `tokens` with this model and session: the same
  // takes counted, nothing allocated. 0 for fewer than 1 token.
  static uint64_t chunk_bytes(const ModelGeometry& geometry, const NativeState& session, int64_t tokens,
                             LayoutFlags flags = {});
  // Whether the layout the reader holds serves `session` as it stands: it was made for a
  // session carved alike (`SessionCarve`).
  bool laid_out_for(const NativeState& session) const { return state_->carved_for == SessionCarve::of(&session); }
  // Lays the chunk's regions out again in another lent block (`bytes` long) for chunks of N
  // tokens, at most the set-up N; what the old block held is not carried over. "prefill:
  // relayout needs borrowed buffers and a chunk of at most <set-up N>" for a reader not set up
  // in a lent block, a null block or N out of range; "prefill: relayout: the stream failed" when
  // the reader's streams cannot be waited for; "prefill: device buffers for a chunk of N tokens
  // do not fit" when the block is too small (the reader then has no layout until the next
  // successful relayout).
  bool relayout(int64_t tokens, void* block, uint64_t bytes, std::string& error);
  // The layer step's regions and its Gemm on the current card for chunks of N tokens (after
  // `setup_experts`, whose stream the Gemm works on), sized from
  // the bound model (its width and hyper-connection rank must be those the prompt kernels are
  // built for: "prefill: the model is W wide with a rank R hyper-connection read; the prompt
  // kernels are built for W' and R'"); "prefill: device buffers for a chunk of N tokens do not
  // fit" when a region does not, the Gemm's text when it cannot start.
  bool setup_layers(int64_t tokens, DeviceScratch& scratch, std::string& error);
  // Both hand-off buffers for chunks of `tokens` (kept when they hold as many already, else
  // replaced); "prefill: the layer split's hand-off buffers" when page-locked memory is refused.
  bool ensure_handoff(int64_t tokens, std::string& error);
  // Their capacity in tokens (0 unless both exist) and buffer 0 or 1 (null otherwise).
  int64_t handoff_tokens() const;
  float* handoff_buffer(int32_t index) const;

  // Zeroes (allocating them first) the routing counts of this stage and every later one, and
  // switches counting on where the array exists.
  void reset_route_counts();
  // Adds this stage's and every later stage's counts into `out` (sized to the entry count) and
  // raises `maximum` to the tokens read; switches counting off. False when this stage is not
  // counting or its counts cannot be read.
  bool take_route_counts(std::vector<int32_t>& out, int64_t& maximum);

  // The MTP draft layer's K/V for the n tokens of a chunk from position `pos`: `rows` are the
  // chunk's final residual rows on this reader's card (n x 4W f32), `ids` each row's next token.
  // Rows before the drafter's window are skipped (all of them: true at once); the rest go through
  // wide passes of at least 64 tokens, as many as the reader's layer scratch holds (a ring store
  // also bounds them by its cells): the Q8_0 tile products over the pass's rows, each token's
  // hyper-connection read, the keys' norm and rotary, the appends. Where no such pass fits (a
  // shorter chunk, a smaller scratch, no Q8_0 tiles, a tensor missing) they go through the
  // drafter's own prompt pass. False without a text when the reader or the drafter cannot take
  // the rows here (no model bound, no rows, a drafter on another card or a K/V store of a form
  // the passes do not write); the caller then runs the drafter's prompt pass itself. Rows whose
  // positions run past a whole store's cells are refused, nothing written: "prefill: the draft
  // layer's K/V: positions <first> to <last> are past its <cells> cells". A failed pass answers
  // false with its text.
  bool draft_layer(MtpDrafter& mtp, const float* rows, const int64_t* ids, int64_t n, int64_t pos,
                   std::string& error);

  // Reads `count` tokens from position `start` through the stage's layers and, over the
  // hand-off chain, through the later stages. True on success, also after a yield.
  bool run(const int64_t* ids, int64_t count, int64_t start, std::string& error);
  static bool read_range(Prefill& prefill, const int64_t* ids, int64_t count, int64_t start, std::string& error);
  // Waits for this stage's pending hand-off task and then for those of the later stages; the
  // first failing stage's text.
  bool wait_handoffs(std::string& error);

  // Synchronises the streams and releases the state's device and host resources.
  void stop();
  // stop, then a fresh state and zeroed statistics.
  void reset();
  // reset, keeping the reader's peer side, which is its owner's setting and not the layout's: the
  // peer tier, the stage binding and the peer share (whose buffers on the peer card hold no
  // chunk's data between layers). The layer range is then the whole model's.
  void reset_keeping_peer_side();

  // The bytes the last successful `setup` took for the chunk's device regions (0 before).
  uint64_t laid_bytes() const { return state_->laid_bytes; }
  PrefillState& state() { return *state_; }
  PrefillStats& stats() { return stats_; }
  int64_t layer_begin() const { return layer_begin_; }
  int64_t layer_end() const { return layer_end_; }
  Prefill* next() const { return next_; }
  const float* handoff_rows() const { return handoff_rows_; }
  void set_handoff_rows(const float* rows) { handoff_rows_ = rows; }
  bool rows_supplied() const { return rows_supplied_; }
  void set_rows_supplied(bool on) { rows_supplied_ = on; }
  int32_t ring_slots() const { return state_->ring_slots; }

 private:
  // The chunk's device regions for N tokens, taken from `scratch` (counted only when it
  // measures): the expert side's (dequant pairs, MoE overlay, MMQ areas, ring slots), the rows'
  // and the layer step's. False when a region does not fit.
  bool take_expert_regions(int64_t tokens, bool fused_experts_cover_all, DeviceScratch& scratch);
  bool take_row_regions(int64_t tokens, int64_t width, DeviceScratch& scratch);
  // The whole chunk layout for N tokens, in its order: the residual streams, the coefficients,
  // the sublayer rows, the step records, the int8 plane, the native products' f32 scratch, the
  // layer scratch with its overlays, the dequant pairs, the MMQ areas (with the NVFP4 buffers),
  // the ring slots, the PLE rows, the width scratch and the host-staged K/V planes.
  bool layout(int64_t tokens, DeviceScratch& scratch);
  // The layout's pieces that a reader set up piece by piece also takes.
  void take_dequant_pairs(DeviceScratch& scratch, bool& ok);
  bool mmq_rows_wanted() const;
  MoeParts moe_parts(int64_t tokens) const;
  void take_mmq_areas(int64_t tokens, DeviceScratch& scratch, bool& ok);
  void take_ring(int64_t tokens, bool fused_experts_cover_all, DeviceScratch& scratch, bool& ok);
  void take_layer_scratch(int64_t tokens, DeviceScratch& scratch, bool& ok);
  // The expert side's host parts (copy stream, ring events, staging readers, prefetch maps) and,
  // after the regions, what they need (look-ahead arrays, MMQ context, row map).
  bool start_experts(core::ExpertSource* source, core::ExpertCache* cache, const MoeDims& dims, int64_t tokens,
                     uint64_t largest_blob, cudaStream_t stream, std::string& error);
  void finish_experts(int64_t tokens);
  bool check_prompt_kernels(std::string& error) const;
  bool start_gemm(std::string& error);
  // The Gemm's workspaces: the front of `block` (its regions then follow in `scratch`), else
  // allocations of their own. "prefill: GEMM scratch does not fit" when they cannot be had.
  bool take_gemm_scratch(void* block, uint64_t bytes, DeviceScratch& scratch, std::string& error);
  // The layer step's per-layer regions of the hyper-connection products, the gated-delta-net
  // mixer and the dense feed-forward into `L`.
  void take_hc_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const;
  void take_gdn_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const;
  void take_ffn_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const;
  // The attention's regions that outlive a layer: the step records, and the host-staged planes
  // with their index table when the session's first attention layer keeps its blocks in pinned
  // host memory.
  void take_step_records(int64_t tokens, DeviceScratch& scratch, bool& ok);
  // The chunk's device token ids (and their host copy) for the gather of its embedding rows.
  void take_token_ids(int64_t tokens, DeviceScratch& scratch, bool& ok);
  void take_kv_staging(DeviceScratch& scratch, bool& ok);
  // The attention's per-layer rows alone (no step records, no host-staged planes) into `A` for
  // a query chunk of `q_chunk`.
  void take_attention_rows(AttnRegions& A, int64_t tokens, int64_t q_chunk, DeviceScratch& scratch, bool& ok) const;
  bool has_attention() const;
  // The look-ahead routing's arrays for chunks of up to N tokens, made once (kept while they
  // exist); the prepared counts cleared.
  void take_lookahead_arrays(int64_t tokens);

  std::unique_ptr<PrefillState> state_;
  PrefillStats stats_;
  int64_t layer_begin_ = 0, layer_end_ = -1;
  Prefill* next_ = nullptr;
  const float* handoff_rows_ = nullptr;
  bool rows_supplied_ = false;
  bool handoff_single_chunk_ = false;
  int64_t drafter_rows_ = 0;
  std::string handoff_error_;
  std::future<bool> handoff_task_;
  int32_t handoff_index_ = 0;
  const ModelGeometry* geometry_ = nullptr;
  const pack::DenseTensors* dense_ = nullptr;
  const StateGeometry* rows_geometry_ = nullptr;
  StateGeometry derived_rows_;  // the model's session geometry when `setup` bound it
  NativeState* session_ = nullptr;
};

}  // namespace trevik::models::qwen4exp
