// The routed experts of glm5next MoE layers for prompt windows (more than 8 rows): the router's
// picks are read on the host, the pairs grouped by expert, and the card's experts computed by
// grouped MMQ launches of up to 8 experts. Experts in VRAM are read in place when their types
// need no row padding (per-expert pointer tables); every other expert (RAM, the pack, the second
// card, or padded types) is copied into one of three rotating staging sets on a side stream, so
// the copies of the next groups run while earlier groups compute. The router-weighted sum
// follows through a position map. For long prompts a two-half expert ring can replace the
// staging: each half holds one layer's experts (by pointer or in a place), and the next MoE
// layer's half fills on the staging stream while the current layer computes.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"

namespace trevik::models::glm5next {

class GlmModel;
struct GlmGeometry;

class PromptMoe {
 public:
  // Rows a window may carry through `run_layer` (the host tables' size).
  static constexpr int32_t kMaxRows = 8192;

  PromptMoe(GlmModel& model, cudaStream_t stream) : model_(model), stream_(stream) {}
  ~PromptMoe() { release(); }
  PromptMoe(const PromptMoe&) = delete;
  PromptMoe& operator=(const PromptMoe&) = delete;

  bool open(std::string& error);
  void release();

  // 4-byte elements of the nine window buffers for a window of `rows` rows: expert outputs,
  // position map, row ids, token list, gate/up output, activation, q8_1 input, gathered q8_1
  // input, q8_1 activation.
  static std::vector<uint64_t> buffer_sizes(const GlmGeometry& g, int64_t rows);
  // Sizes the window buffers for `rows` rows (earlier ones freed first); false leaves none.
  bool size_buffers(int32_t rows, std::string& error);
  void free_buffers();
  int32_t capacity() const { return capacity_; }
  uint64_t buffer_floats() const { return buffer_floats_; }

  // The pinned table the router ids of a layer land in (U x kMaxRows entries).
  int32_t* host_ids() const { return host_ids_; }
  // Copies rows x U router ids from the card to `host_ids` behind the work queued so far on
  // the stream, on a stream of its own; `wait_router_ids` waits for them.
  bool copy_router_ids(const int32_t* device_ids, int32_t* host_ids, int32_t rows, std::string& error);
  bool wait_router_ids(std::string& error);

  // out (rows x E) = for every row the router-weighted sum of its experts' outputs on x (rows x
  // E on the card); host ids (rows x U, negative: no expert) and weights (rows x U on the card).
  // `limit` is the layer's SwiGLU limit (0: none).
  bool run_layer(int32_t layer, int32_t rows, const float* x, const int32_t* host_ids, const float* weights,
                 float limit, float* out, std::string& error);

  // The ring's bytes: the padding and two halves of one place per expert of the widest layer.
  uint64_t ring_bytes() const;
  // Allocates the ring (true at once when it exists); false leaves the prompt staging per launch.
  bool open_ring();
  void release_ring();
  bool has_ring() const { return ring_ != nullptr; }
  int32_t ring_places() const { return places_; }
  // The layer a ring half holds (-1: none).
  int32_t half_layer(int32_t h) const { return half_layers_[h & 1]; }
  // At the start of a prompt window of `rows` rows: both halves empty, the first MoE layer's
  // half filled.
  void start_window(int32_t rows);

  // What the last `run_layer` did: experts copied into staging places, MMQ groups launched,
  // whether the staged event was recorded.
  int32_t last_staged = 0;
  int32_t last_groups = 0;
  bool last_staged_event = false;

 private:
  struct StagingSet {
    uint8_t* staging = nullptr;
    int32_t* bounds = nullptr;
    int32_t* host_bounds = nullptr;
    const void** gate_up_table = nullptr;
    const void** down_table = nullptr;
    const void** host_gate_up = nullptr;
    const void** host_down = nullptr;
    cudaEvent_t staged = nullptr;
    cudaEvent_t free = nullptr;
  };
  void build_row_map(int32_t rows, const int32_t* ids);
  bool stage_expert(int32_t layer, int32_t expert, void* destination, std::string& error);
  void run_group(int32_t layer, int32_t rows, const void* base, const void* const* gate_up_table,
                 const void* const* down_table, const int32_t* bounds, int32_t experts, int32_t before,
                 int32_t group_rows, int32_t most, float limit);
  // Hands the peer list to the layer's peer share: its pairs take the positions from `next` on.
  bool start_peer(prefill::PeerShare* share, int32_t layer, int32_t rows, const float* x,
                  const std::vector<int32_t>& peer, int32_t& next, float limit, std::string& error);
  // Waits for the peer share when it computed part of the layer, then the weighted sum.
  bool finish_layer(int32_t rows, const float* weights, float* out, prefill::PeerShare* peer, std::string& error);
  bool pointer_mode(int32_t layer) const;
  bool upload_rows(const float* x, int32_t rows, int32_t pairs, int32_t gate_up_type, std::string& error);
  void fill_ring_half(int32_t layer);
  bool run_layer_ring(int32_t layer, int32_t rows, const float* x, const float* weights, float limit, float* out,
                      std::string& error);
  // The first main MoE layer after `layer` (-1: none; -1 as `layer` gives the first).
  int32_t next_moe_layer(int32_t layer) const;

  GlmModel& model_;
  cudaStream_t stream_ = nullptr;
  cudaStream_t staging_stream_ = nullptr;
  cudaStream_t id_stream_ = nullptr;
  cudaEvent_t ids_start_ = nullptr, ids_done_ = nullptr, tables_done_ = nullptr;
  prefill::mmq::ContextHolder mmq_;
  StagingSet sets_[3];
  uint64_t set_counter_ = 0;
  uint64_t stride_ = 0;
  uint64_t pad_ = 0;
  int32_t capacity_ = 0;
  uint64_t buffer_floats_ = 0;
  // Window buffers.
  float* expert_out_ = nullptr;
  int32_t* pos_map_ = nullptr;
  int32_t* row_ids_ = nullptr;
  int32_t* tokens_ = nullptr;
  float* gate_up_ = nullptr;
  float* act_ = nullptr;
  void* q8_x_ = nullptr;
  void* q8_gathered_ = nullptr;
  void* q8_act_ = nullptr;
  // Pinned host tables.
  int32_t* host_tokens_ = nullptr;
  int32_t* host_pos_ = nullptr;
  int32_t* host_ids_ = nullptr;
  std::vector<int32_t> counts_, offsets_, cursor_, row_map_;
  std::vector<std::vector<int32_t>> peer_tokens_;  // per peer expert: its token rows
  bool opened_ = false;
  // The ring.
  uint8_t* ring_ = nullptr;
  int32_t places_ = 0;
  int32_t half_layers_[2] = {-1, -1};
  bool fresh_[2] = {false, false};
  std::vector<int32_t> place_map_[2];
  std::vector<const void*> pointers_[2];
  cudaEvent_t ready_[2] = {nullptr, nullptr};
  cudaEvent_t used_[2] = {nullptr, nullptr};
  int32_t* ring_bounds_[2] = {nullptr, nullptr};
  int32_t* ring_host_bounds_[2] = {nullptr, nullptr};
  const void** ring_gate_up_[2] = {nullptr, nullptr};
  const void** ring_down_[2] = {nullptr, nullptr};
  const void** ring_host_gate_up_[2] = {nullptr, nullptr};
  const void** ring_host_down_[2] = {nullptr, nullptr};
};

}  // namespace trevik::models::glm5next
