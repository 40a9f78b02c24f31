// The routed experts of a prompt chunk as MMQ products: the chunk's rows quantized once, each
// launch of up to 32 experts with their blobs gathered into one device staging block (copied
// from a VRAM slot, from host memory, or read from the pack), the gate and up products, the
// clamped SwiGLU, the down product into one output row per routed row, and the weighted sum of
// every token's top-k rows.
#pragma once

#include <cuda_runtime.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"

namespace trevik::models::deepseek41 {

inline constexpr int32_t kLaunchExperts = 32;  // experts of one launch
// Routed rows of a chunk (rows x top-k) from which its experts stream instead: no side work.
inline constexpr int64_t kStreamRoutedRows = 50000;
// With a split prompt's peer share, chunks of this many rows or more give the CPU nothing.
inline constexpr int32_t kCpuShareRowCut = 512;
// The most rows of one layer the CPU takes, and of one expert.
inline constexpr int32_t kCpuShareRows = 2048;
inline constexpr int32_t kCpuExpertRows = 8;

// One layer's routed experts: the blob layout and the SwiGLU limit (0: none).
struct PromptExpertLayer {
  int32_t layer = 0;
  int32_t gate_type = 0;
  int32_t down_type = 0;
  int64_t up_offset = 0;
  int64_t down_offset = 0;
  int64_t blob_bytes = 0;
  int64_t stride = 0;  // of the blobs in the staging block
  float limit = 0;
  int32_t experts = 0;
};

// Where an expert's blob lies: on the card, in host memory (`ram`: in the tier's RAM places,
// which the CPU pool may compute from), or (null) only in the pack.
struct BlobPlace {
  const void* ptr = nullptr;
  bool device = false;
  bool ram = false;
};
using BlobLocator = std::function<BlobPlace(int32_t expert)>;
// Reads an expert's whole blob from the pack into host memory; false on a short read.
using BlobReader = std::function<bool(int32_t expert, void* dst)>;

// The CPU pool's share of a short chunk: RAM experts of 1 to 8 rows run on the pool while the
// card runs the rest. The limits are the engine's; tests lower them.
struct CpuShareSpec {
  kernels::cpu::ExpertPool* pool = nullptr;
  const kernels::cpu::ActivationFormat* layout = nullptr;  // the layer's CPU layout
  bool peer_share = false;  // a split prompt's peer share is set
  int64_t stream_rows = kStreamRoutedRows;
  int32_t row_cut = kCpuShareRowCut;
  int32_t most_rows = kCpuShareRows;
};

// The peer card's share of a short chunk: the experts the tier keeps on the second card and the
// RAM experts `split` moves there (the candidates in descending id with their row counts, the
// rows left on the card, the bytes those read from the pack, the peer's rows so far: how many
// leading candidates go), run through the share while the card runs the rest.
struct PeerSpec {
  prefill::PeerShare* share = nullptr;
  std::function<const void*(int32_t expert)> second_card;  // the expert's slot there, or null
  std::function<int32_t(const std::vector<int64_t>&, int64_t, double, int64_t)> split;
};

// The gate/up type whose blobs end in a 16-byte scale tail: float32 gate, up and output scales
// (a fourth float unread).
inline constexpr int32_t kNvfp4Type = kernels::cpu::type_id::NVFP4;
inline constexpr int64_t kScaleTailBytes = 16;

// The scale tails of one launch's experts: blob e lies at base + e x stride, its tail at
// tail_offset inside it; expert e owns rows row_bounds[e] .. row_bounds[e + 1] - 1 (experts + 1
// device values).
struct ExpertTails {
  uint64_t base = 0;
  uint64_t stride = 0;
  uint64_t tail_offset = 0;
  const int32_t* row_bounds = nullptr;
  int32_t experts = 0;
};

// The share's description of a layer: one 2 x ffn gate/up product (up rows after the gate rows),
// the clamped SwiGLU between the products (`swiglu_split`, with the launch's scale tails for
// NVFP4 blobs), blobs copied whole at the stride.
prefill::PeerShare::Layer share_layer(const PromptExpertLayer& layer, int64_t ffn);
// out (rows x ffn) from gate_up rows of 2 x ffn: min(g, limit) into SiLU times u clamped to
// +-limit (no clamp for 0). With tails (experts > 0), each row's gate and up values are first
// multiplied by its expert's gate and up scales, and the result by its output scale.
void swiglu_split(const float* gate_up, float* out, int64_t rows, int32_t ffn, float limit, cudaStream_t stream,
                  const ExpertTails* tails = nullptr);

// Groups of 32 experts a streamed layer keeps staged ahead.
inline constexpr int32_t kRingGroups = 6;

// A streamed chunk's layer (routed rows at the stream bound or above): every expert of the
// layer in groups of 32 ids through a ring of six staged groups, copied from its VRAM slot, its
// host place or a pinned read ring that a reader thread fills ahead from the pack (up to eight
// reading threads a batch); each group's launches over its experts with rows.
struct StreamSpec {
  // Blobs the read ring holds; with pack-only experts fewer than 32 (the most one group can
  // hold) keep the chunk on the launch path.
  int32_t read_slots = 0;
  // Per expert: 1 when its rows go to the peer card through the run's `PeerSpec` share (null:
  // none). A marked expert is neither staged nor launched; its blob is its second-card slot,
  // else its host place.
  const std::vector<uint8_t>* to_peer = nullptr;
  // Called once the layer's peer work is queued, before the card's launches: where the caller
  // prepares the next layer's share (`prepare_peer`).
  std::function<void()> after_peer;
};

// The experts of `used` (ascending ids) that the CPU takes: for j = 1..8 in turn, every RAM
// expert (in_ram[e]) of exactly j rows in ascending id while the CPU's rows plus j stay within
// the RAM experts left to the card minus one (ram - jobs - 1) and within most_rows; the first
// that does not fit ends that j. `ram` counts the RAM experts of used.
std::vector<int32_t> pick_cpu_experts(const std::vector<int32_t>& used, const std::vector<std::vector<int32_t>>& rows_of,
                                      const std::vector<uint8_t>& in_ram, int32_t ram, int32_t most_rows);

// out[t] = the sum over k in order of weights[t x top_k + k] x rows[row_of[t x top_k + k]],
// fp32 fused multiply-adds from 0.
void wsum_tokens(const float* rows, const int32_t* row_of, const float* weights, int32_t tokens, int32_t top_k,
                 int32_t width, float* out, cudaStream_t stream);

class PromptExperts {
 public:
  // Buffers for chunks of up to `tokens` rows of `width` values, `top_k` picks each, experts of
  // FFN width `ffn` and blob stride up to `stride`; null with the reason. A launch gathers at
  // most `row_capacity` rows (0: 1,024 x top_k, or the chunk's routed rows up to 16,384 when
  // more; at least `tokens`, the most rows one expert can have).
  static std::unique_ptr<PromptExperts> create(int32_t device, int32_t tokens, int32_t top_k, int64_t width,
                                               int64_t ffn, int64_t stride, std::string& error,
                                               int32_t row_capacity = 0);
  ~PromptExperts();
  PromptExperts(const PromptExperts&) = delete;
  PromptExperts& operator=(const PromptExperts&) = delete;

  // The routed output of `rows` rows of act (rows x width, device): ids_dev and weights_dev hold
  // rows x top_k ids and weights on the device; out gets rows x width. False with the reason
  // (a bad id, a short read, a type MMQ does not cover).
  // With `cpu`, a chunk of fewer routed rows than its stream bound hands the experts
  // `pick_cpu_experts` chooses to the CPU pool (unless a peer share is set and the chunk has
  // `row_cut` rows or more); their rows follow the card's in the output rows.
  bool run(const PromptExpertLayer& layer, int32_t rows, const float* act, const int32_t* ids_dev,
           const float* weights_dev, float* out, const BlobLocator& where, const BlobReader& read,
           cudaStream_t stream, std::string& error, const CpuShareSpec* cpu = nullptr,
           const StreamSpec* ring = nullptr, const PeerSpec* peer = nullptr);
  // The experts the last run gave the peer card, in its list order.
  const std::vector<int32_t>& last_peer_experts() const { return last_peer_; }

  // Queues the weights of a streamed layer's marked experts (to_peer, in ascending id) on the
  // layer's share ahead of its run, which then lists the same experts. A run that does not take
  // it (another layer, the launch path, another share) clears it first, as does the destructor.
  void prepare_peer(const PromptExpertLayer& layer, const PeerSpec& peer, const BlobLocator& where,
                    const std::vector<uint8_t>& to_peer);
  // Streamed layers whose peer run took the weights prepared for it.
  int64_t prepared_peer_runs() const { return prepared_peer_runs_; }

  int32_t row_capacity() const { return capacity_; }
  // What the last run did: its launches and the experts the CPU computed.
  int32_t last_launches() const { return last_launches_; }
  // Whether the last run streamed its layer, and the groups it staged and the blobs its reader
  // read.
  bool last_streamed() const { return last_streamed_; }
  int32_t last_groups() const { return last_groups_; }
  int64_t last_ring_reads() const { return last_ring_reads_; }
  const std::vector<int32_t>& last_cpu_experts() const { return last_cpu_; }

 private:
  PromptExperts() = default;
  // The gate/up, SwiGLU and down products of one launch over the gathered rows in q8_rows_; its
  // rows land in expert_out_ from first_out on.
  void products(const PromptExpertLayer& L, const uint8_t* blobs, int32_t count, const int32_t* bounds, int32_t cols,
                int32_t widest, int32_t first_out, cudaStream_t stream);
  // The streamed layer: 1 done, 0 declined (the launch path runs), -1 failed.
  int stream_layer(const PromptExpertLayer& L, int32_t rows, const std::vector<std::vector<int32_t>>& rows_of,
                   const float* act, const float* weights, float* out, const BlobLocator& where,
                   const BlobReader& read, const StreamSpec& ring, const PeerSpec* peer, cudaStream_t stream,
                   std::string& error);
  bool ensure_ring(int32_t experts, int32_t read_slots);
  bool wait_read(int64_t q, std::string& error);
  void retire_marks(bool wait_oldest);
  void stop_reader();
  // Clears a prepare no run took.
  void drop_prepared();

  struct RingEntry {
    uint8_t* blobs = nullptr;  // 32 blobs at the stride
    cudaEvent_t staged = nullptr, consumed = nullptr;
  };
  struct RingMark {
    cudaEvent_t event = nullptr;
    int64_t release = 0;  // read sequences below it are free once the event completed
  };
  RingEntry ring_[kRingGroups];
  bool ring_ready_ = false;
  cudaStream_t copy_st_ = nullptr;
  uint8_t* read_ring_ = nullptr;  // pinned: read_slots_ blobs at the stride
  int32_t read_slots_ = 0;
  int32_t* ring_bounds_dev_ = nullptr;
  int32_t* ring_bounds_host_ = nullptr;  // pinned
  int32_t ring_bound_words_ = 0;
  std::thread reader_;
  std::mutex ring_mu_;
  std::condition_variable ring_cv_;
  int64_t reads_done_ = 0, released_ = 0;
  bool stop_ = false, read_failed_ = false;
  std::deque<RingMark> marks_;
  std::vector<cudaEvent_t> free_events_;
  std::vector<void*> owned_host_;
  bool last_streamed_ = false;
  int32_t last_groups_ = 0;
  int64_t last_ring_reads_ = 0;
  int32_t capacity_ = 0;
  int32_t last_launches_ = 0;
  std::vector<int32_t> last_cpu_;
  std::vector<int32_t> last_peer_;
  prefill::PeerShare* prepared_share_ = nullptr;  // a share prepared for layer prepared_layer_
  int32_t prepared_layer_ = -1;
  int64_t prepared_peer_runs_ = 0;
  int32_t device_ = 0, tokens_ = 0, top_k_ = 0;
  int64_t width_ = 0, ffn_ = 0, stride_ = 0;
  prefill::mmq::ContextHolder mmq_;
  void* q8_chunk_ = nullptr;   // the chunk's rows in q8_1
  void* q8_rows_ = nullptr;    // a launch's gathered rows
  float* gate_up_ = nullptr;   // routed rows x 2 ffn
  void* q8_mid_ = nullptr;     // the SwiGLU rows in q8_1
  float* expert_out_ = nullptr;  // routed rows x width
  uint8_t* blobs_ = nullptr;     // 32 blobs at the stride
  int32_t* iota_ = nullptr;
  int32_t* tokens_dev_ = nullptr;
  int32_t* bounds_dev_ = nullptr;
  int32_t* row_map_dev_ = nullptr;
  uint8_t* staging_ = nullptr;   // pinned: 32 blobs read from the pack
  int32_t* host_words_ = nullptr;  // pinned: ids, then tokens, bounds and the row map
  std::vector<void*> owned_;
  std::vector<std::pair<int32_t, int64_t>> prepared_;
};

}  // namespace trevik::models::deepseek41
