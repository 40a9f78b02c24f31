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
#pragma once

#include <cuda_runtime.h>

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

  // The fused whole-layer kernels' device buffers (they only grow): the quantized input rows,
  // the grouping workspace and the int8 hidden rows of every pick.
  uint8_t* fused_act = nullptr;
  int64_t fused_act_bytes = 0;
  uint8_t* fused_workspace = nullptr;
  int64_t fused_workspace_bytes = 0;
  uint8_t* fused_hidden = nullptr;
  int64_t fused_hidden_bytes = 0;
};

// The per-layer look-ahead of the chunk's layer step: ring slots it already filled for a layer.
struct ExpertLookahead {
  int32_t beside = 0;                // look-ahead copies in flight beside the layer
  int32_t layer = -1;                // the layer the table is for
  const int32_t* slots = nullptr;    // expert -> ring slot (or -1), E entries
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

  ExpertsChunk& c_;
  ExpertSplit split_;
  bool peer_running_ = false;
  bool fp4_group_ = false;
  bool fused_native_ = false;
  bool fused_int8_ = false;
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
