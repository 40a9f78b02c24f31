// The routed experts of one MoE layer of a prompt chunk: the split of the layer's routed rows
// between the main card, the peer share and the CPU expert pool, the blobs moved to where they
// run, the products, and the combine into the layer's output rows.
//
// One `Experts` serves one layer of one chunk; `run` is its one entry. Its `Group` holds the
// host-side grouping of the rows and runs, in this order: route (the one host wait of the layer,
// for the router's ids), the CPU share's task on the pool, the sorted activations, the peer
// share, the per-layer staging list and the main card's experts. `finish` then waits for the CPU
// task and the peer share and combines. A failed step still waits for the CPU task, finishes the
// peer share and cancels the staging reads before it returns, so nothing of the layer writes
// into the chunk's buffers afterwards.
//
// A streaming chunk may instead run the whole layer on the card at once (the fused int8 kernels,
// or the flat NVFP4 kernels for NVFP4 layers): the picks grouped by expert on the device, every
// expert taken from the cache or straight from the chunk's expert stream, batch by batch.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/step_plan.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/peer_stage.h"
#include "prefill/fused/fused.h"
#include "prefill/gemm/gemm.h"
#include "prefill/peer_share.h"
#include "prefill/staging/expert_staging.h"

namespace trevik::kernels::cpu {
class ExpertPool;
}

namespace trevik::models::qwen4exp {

// The prompt reader's expert statistics that the layers of a chunk add to.
struct ExpertCounters {
  int64_t experts_resident = 0;  // resident expert uses
  int64_t experts_streamed = 0;  // slots filled by the per-layer ring
  int64_t experts_by_dma = 0;    // copies made straight from RAM or from another card
  int64_t experts_on_cpu = 0;
  double stream_host_ms = 0;
  double cpu_share_seen = 0;
};

// What the layers of a prompt reader keep between layers and chunks: the host routing arrays
// (each layer's copies from them finish before the next layer's host wait), and for the CPU
// share its stream and events A to D, the pinned activation and rows buffers (they only grow)
// and the quantized or converted input rows.
struct ExpertsHost {
  static constexpr uint64_t kQuantizedRowBytes = 3584;  // one Int8ActivationBlocks row

  std::vector<int32_t> ids, pair_position, position_row, offset_table;

  ExpertsHost() = default;
  ExpertsHost(const ExpertsHost&) = delete;
  ExpertsHost& operator=(const ExpertsHost&) = delete;
  ~ExpertsHost();

  float* activations = nullptr;  // T x D f32, pinned
  int64_t activation_floats = 0;
  float* rows = nullptr;  // CPU rows x D f32, pinned
  int64_t row_floats = 0;
  std::vector<uint8_t> quantized, converted;
  std::vector<uint8_t> row_flags;
  std::vector<kernels::cpu::CpuJob> jobs;
  cudaStream_t stream = nullptr;
  cudaEvent_t a = nullptr, b = nullptr, c = nullptr, d = nullptr;  // C and D time the overlap
  double cpu_ms = 0;                                                 // the last task's milliseconds
};

// The fused int8 path's buffers in the chunk buffers (all null when the reader has none): the
// chunk's token rows quantized to int8 blocks, the grouping's workspace and the int8 hidden rows
// of every pick, each with the bytes it has room for.
struct FusedGroupBuffers {
  uint8_t* act = nullptr;
  uint64_t act_bytes = 0;
  uint8_t* workspace = nullptr;
  uint64_t workspace_bytes = 0;
  uint8_t* hidden = nullptr;
  uint64_t hidden_bytes = 0;

  // Every buffer is there and holds a chunk of `tokens` tokens with `picks` picks over `experts`
  // experts at the fused kernels' widths.
  bool hold(int64_t tokens, int64_t picks, int32_t experts) const {
    namespace fused = prefill::fused;
    if (!act || !workspace || !hidden || tokens < 0 || picks < 0 || experts < 1) return false;
    return static_cast<uint64_t>(fused::act_bytes(tokens, fused::kHidden)) <= act_bytes &&
           static_cast<uint64_t>(fused::group_bytes(picks, experts)) <= workspace_bytes &&
           static_cast<uint64_t>(fused::act_bytes(picks, fused::kExpert)) <= hidden_bytes;
  }
};

// The flat NVFP4 path's buffers in the chunk buffers, laid out for chunks of up to `tokens`
// tokens and `picks` routed pairs (all null when the reader has no flat path): the chunk's token
// rows quantized to NVFP4 with their row scales; the grouping's tables; one batch's plan
// (padded row offsets, 128-row block offsets and first 64-row tiles, up to 129 entries each);
// the bf16 intermediate of every pick (F values a pick); one batch's intermediate coded into
// token tiles with their row scales.
struct Fp4GroupBuffers {
  uint8_t* tokens = nullptr;
  float* token_scales = nullptr;
  uint8_t* workspace = nullptr;
  int* padded = nullptr;
  int* blocks = nullptr;
  int* first_tiles = nullptr;
  uint16_t* mid = nullptr;
  uint8_t* mid_q = nullptr;
  float* mid_scales = nullptr;
  int64_t capacity_tokens = 0;
  int64_t picks = 0;

  // Every buffer is there and holds a chunk of `t` tokens with `p` picks.
  bool hold(int64_t t, int64_t p) const {
    return tokens && token_scales && workspace && padded && blocks && first_tiles && mid && mid_q && mid_scales &&
           t <= capacity_tokens && p <= picks;
  }
};

// Their bytes for chunks of `tokens` of `picks` picks each over E experts of width F in a model
// of width D. A batch holds at most 128 experts, so its plan and tiles are sized for that many.
struct Fp4GroupSizes {
  uint64_t tokens = 0, token_scales = 0, workspace = 0, plan = 0, mid = 0, mid_q = 0, mid_scales = 0;
};
Fp4GroupSizes fp4_group_sizes(int64_t tokens, int64_t picks, int64_t width, int64_t ffn, int32_t experts);

// Streamed experts one fused batch takes at most on a ring of `slots`: a third of the ring (at
// least one), so the copy thread goes on filling the rest while the batch runs.
inline int32_t fused_stream_limit(int32_t slots) {
  return std::min<int32_t>(prefill::fused::kMaxBatch, std::max<int32_t>(1, slots / 3));
}

// The per-layer look-ahead of the chunk's layer step: ring slots it already filled for a layer,
// and the next layer's routing it ran one layer early.
struct ExpertLookahead {
  int32_t beside = 0;                // look-ahead copies in flight beside the layer
  int32_t layer = -1;                // the layer the table is for
  const int32_t* slots = nullptr;    // expert -> ring slot (or -1), E entries
  // The next layer's early-routed ids on the host (P entries; null when the layer step did not
  // route it early): once they are there, the split counts them per expert into `next_counts`
  // (E entries) and names the next layer in `marker`, for the prefetch.
  const int32_t* next_ids = nullptr;
  int32_t* next_counts = nullptr;
  int64_t* marker = nullptr;
  std::function<void(int32_t)> prepare;  // prepares the given (next) layer
};

// Everything one layer's experts work with. The prompt reader fills it from its state and its
// chunk buffers; device arrays are the chunk's, host vectors are reused between layers.
struct ExpertsChunk {
  int32_t layer = 0;
  int64_t tokens = 0;  // T
  int32_t top_k = 0;   // k
  int32_t experts = 0; // E
  int64_t width = 0;   // D
  int64_t ffn = 0;     // F
  int64_t first_token = 0;  // the chunk's first position, for the watchdog stage
  int device = 0;
  cudaStream_t compute = nullptr, copy = nullptr;

  // Device arrays of the chunk.
  const int32_t* ids = nullptr;      // P routed ids, written by the router
  const float* weights = nullptr;    // P routing weights
  int32_t* pair_position = nullptr;  // P
  int32_t* position_row = nullptr;   // P
  int32_t* offset_table = nullptr;   // the GPU offset table (MMQ layers), may be null
  const uint16_t* rows_f16 = nullptr;          // T x D, the layer's input
  std::function<const float*()> f32_rows;      // the same widened to f32 (converted once)
  ExpertRows rows;                             // sorted rows, products, outputs, dequant pairs
  const uint16_t* shared_out = nullptr;        // T x D 16-bit, the shared expert's rows
  const float* shared_gate = nullptr;          // T, the shared expert's gate
  uint16_t* sublayer_out = nullptr;            // T x D, the layer's output

  // Where each expert of the layer sits (layer, expert): the main card's cache (`resident`,
  // `resident_blob`), the peer share's tier (`share_tier`), another card (`remote`: the peer
  // tier, else the stage binding), host memory (`blob`, `ram_resident`) and the pack file.
  StreamSources places;
  std::function<const uint8_t*(int32_t, int32_t)> resident_blob;
  std::function<bool(int32_t, int32_t)> peer_tier;  // the peer tier (not the share's) holds it
  int peer_device = -1;  // the card `remote` blobs are on
  bool has_source = false;

  // The MMQ prompt path serves this layer: the peer pick and the peer share run, the GPU offset
  // table is uploaded.
  bool mmq = false;
  // The main card's experts run on the MMQ products (`rows` holds their buffers, `offset_table`
  // is set): an MMQ layer whose blobs fit them (`mmq_layer`) and whose reader has them on.
  bool mmq_products = false;
  MmqLayer mmq_layer;
  // A layout-table layer's MMQ products may read cached blobs in place (pointer tables) or gather
  // a streaming chunk's batch at once; off, every blob is gathered on its own.
  bool mmq_batched_reads = true;
  // An MMQ layer of NVFP4 experts with their scale tail runs them in FP4 batches (`rows.fp4`
  // holds their buffers, `offset_table` is set) on chunks of at least this many tokens.
  int64_t fp4_group_tokens = kFp4GroupTokens;
  // The flat NVFP4 path's buffers (laid out when the reader's capacity takes the path); a
  // streaming chunk of such a layer then runs it whole on the card, unless the reader's peer
  // share covers the chunk (`share_slot`: its experts are in neither the cache nor the stream).
  Fp4GroupBuffers fp4_groups;
  // The fused int8 path's buffers; a streaming chunk of a layer the fused kernels take runs on
  // them only when they hold the chunk.
  FusedGroupBuffers fused_groups;
  bool share_slot = false;
  // The chunk's peer share (null without one), its layer record, row capacity (its tokens x k),
  // launch row budget (its tokens) and each share expert's blob on the peer card.
  prefill::PeerShare* share = nullptr;
  prefill::PeerShare::Layer share_layer;
  int64_t share_capacity = 0;
  int64_t share_launch_rows = 0;
  std::function<const uint8_t*(int32_t)> share_blob;

  // The expert stream of a streaming chunk (null when the chunk does not stream); the expert
  // ring (the per-layer ring is its first 32 slots), the staging readers, the peer stage.
  ExpertStream* stream = nullptr;
  ExpertRing* ring = nullptr;
  prefill::ExpertStaging* staging = nullptr;
  PeerStage* peer_stage = nullptr;

  // The CPU share: allowed (a pool is set, the chunk does not stream, a source and a layout
  // table exist, the reader's layer range starts at 0 and no later stage follows), its
  // fraction, the layer's layout row, the pool and the persistent buffers.
  bool cpu_allowed = false;
  double cpu_share = 0.6;
  const kernels::cpu::ActivationFormat* layout_row = nullptr;
  uint64_t converted_width = 0;  // bytes of a converted input row (`pool_buffer_width`)
  kernels::cpu::ExpertPool* pool = nullptr;
  ExpertsHost* host = nullptr;  // required

  ExpertLookahead lookahead;
  bool ple_on = false;  // the run computes per-layer-embedding rows (no look-ahead after layer 0)

  prefill::Gemm* gemm = nullptr;
  ExpertCounters* counters = nullptr;
};

class Experts {
 public:
  explicit Experts(ExpertsChunk& chunk) : c_(chunk) {}
  Experts(const Experts&) = delete;
  Experts& operator=(const Experts&) = delete;
  ~Experts();

  // Computes the layer's routed experts into its output rows; false with the reason in `error`.
  bool run(std::string& error);

  // The whole layer runs on the fused int8 kernels (a streaming chunk of an MMQ layer of planar
  // Q2_0 blobs on a card of compute capability 8.0 or newer, or a layout-table layer whose types
  // the native fused kernels take); `fused_native` says which of the two kernel sets.
  bool fused_int8() const { return fused_int8_; }
  bool fused_native() const { return fused_native_; }
  // The whole layer runs on the flat NVFP4 kernels: a streaming chunk of an NVFP4 layer (the
  // FP4 batches' layer) on a reader whose group buffers hold it, widths the kernels take, 1 to
  // 1,024 experts, no fused int8 path and no peer share over the chunk.
  bool flat_fp4() const { return flat_fp4_; }
  // Decides the layer's path from the chunk alone (what `run` does first).
  void choose_path();

  const ExpertSplit& split() const { return split_; }
  // The layer's experts run in NVFP4 batches; the runs of consecutive experts they launched.
  bool fp4_group() const { return fp4_group_; }
  int32_t fp4_runs() const { return fp4_runs_; }
  double cpu_ms() const { return c_.host ? c_.host->cpu_ms : 0; }

  class Group;

 private:
  bool finish(std::string& error);
  void drop_cpu_task();
  void choose_fused();
  // The whole layer at once: the picks grouped by expert on the device, then batches of at most
  // 128 experts, each taking at most a third of the ring in streamed experts.
  bool run_fused_int8(std::string& error);
  // The same walk over the flat NVFP4 kernels: the token rows quantized once, the picks grouped
  // on the device, each batch planned and run as one pass.
  bool run_fused_fp4(std::string& error);
  // The walk both fused paths share: experts 0 .. E - 1 in batches of at most 128, each closing
  // before a streamed expert past `fused_stream_limit` of the ring; an expert that is neither
  // next in the stream nor resident ends the layer. `product` runs each batch once its streamed
  // entries are ready; the entries are then released with one free event and the consumed count
  // published. Every entry of the layer is released, also on failure.
  bool walk_fused(const std::function<void(const prefill::fused::Batch&)>& product, std::string& error);

  ExpertsChunk& c_;
  ExpertSplit split_;
  bool peer_running_ = false;
  bool fp4_group_ = false;
  bool fused_native_ = false;
  bool fused_int8_ = false;
  bool flat_fp4_ = false;
  int32_t fp4_runs_ = 0;
  std::future<bool> cpu_task_;
};

class Experts::Group {
 public:
  Group(Experts& experts) : x_(experts), c_(experts.c_), s_(experts.split_) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Cancels the per-layer staging reads still queued.
  ~Group();

  bool route(std::string& error);
  bool cpu_start(std::string& error);
  bool prepare_activations(std::string& error);
  bool peer_experts(std::string& error);
  bool stage_layer(std::string& error);
  bool run_gpu(std::string& error);

  const std::vector<int32_t>& ring_slots() const { return slot_; }

 private:
  bool cpu_activations(std::string& error);
  // The blob of a non-resident expert on another card, null otherwise.
  const void* remote_expert(int32_t e) const;
  bool fill_slot(size_t j, std::string& error);
  // The spare ring slot the chunk's look-ahead copied expert e of this layer into, -1 for none.
  int32_t lookahead_slot(int32_t e) const;
  void wait_for_free(int32_t s);

  Experts& x_;
  ExpertsChunk& c_;
  ExpertSplit& s_;
  std::vector<int32_t> slot_;     // ring slot per GPU expert, -1 for none
  std::vector<int32_t> staging_;  // staging index per GPU expert, -1 for none
  int32_t cursor_ = 0;            // next slot of the per-layer ring
  size_t filled_ = 0;             // GPU experts handled by fill_slot
  bool staged_ = false;
  MmqBatch batch_;                // the MMQ batch that reads in place or gathers at its end
  Fp4Batch fp4_;                  // the NVFP4 batch
};

}  // namespace trevik::models::qwen4exp
