// The dense runtime's session: one conversation on a dense model, with its per-card context
// (streams, events, one arena for every fixed buffer, recurrent states, K/V planes, streamed
// K/V, drafter buffers, logits) and the backing of its KV positions in the model's shared pool.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dense/arena.h"
#include "dense/model.h"
#include "kernels/attention/kv_records.h"
#include "kernels/sampler_params.h"
#include "model/batch_session.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"

namespace trevik::dense {

// Bytes of the device draft-tree records (32 nodes) the drafters write.
inline constexpr uint64_t kDraftTreeBytes = 32 * 4 * 5 + 4;
inline constexpr uint64_t kTreeVerifyBytes = 32 * 4 * 2 + 4;
// Captured-graph slots of one card.
inline constexpr size_t kCardGraphs = 199;
// The fixed charge a pooled card adds with its first backed positions.
inline constexpr uint64_t kPoolFixedCharge = 0x2000000;

struct SessionCard {
  cudaStream_t stream = nullptr;
  cudaStream_t aux_stream = nullptr;
  cudaEvent_t ev_main = nullptr;
  cudaEvent_t ev_aux = nullptr;
  DeviceArena arena;
  float* rec_state = nullptr;
  float* rec_alt = nullptr;
  float* rec_base = nullptr;
  bool rec_in_place = false;
  bool rec_written = false;
  int64_t rec_floats = 0;
  std::vector<void*> k_layers;
  std::vector<void*> v_layers;
  std::vector<kernels::KvInt8> kv_planes;
  std::vector<kernels::KvFar> kv_stream;
  void* kv_host = nullptr;
  int32_t state_slot = 0;
  void* commit_rows = nullptr;
  float* logits = nullptr;
  int32_t* sampled = nullptr;
  int64_t pos_shift = 0;
  std::unique_ptr<core::CapturedGraph[]> graphs;
  void* mtp_kv[2] = {nullptr, nullptr};
  void* mtp_hidden = nullptr;
  void* mtp_h_in = nullptr;
  void* mtp_h_pp = nullptr;
  void* mtp_steps = nullptr;
  int32_t* mtp_tok = nullptr;
  int64_t mtp_pos = -1;
  void* mtp_rope = nullptr;
  std::vector<void*> block_k;
  std::vector<void*> block_v;
  int64_t block_ctx_rows = 0;
  int64_t block_ctx_start = 0;
  void* tap_rows = nullptr;
  void* block_tokens = nullptr;
  void* block_probs = nullptr;
  void* candidates[2] = {nullptr, nullptr};
  void* tree_dev = nullptr;
  void* verify_out = nullptr;
  float draft_temp = 0.0f;
  uint8_t plain_draw = 1;
  uint64_t draft_seed = 0;
  SessionCard* next = nullptr;
  int32_t device = -1;
  core::KvArrays kv;

  SessionCard();
  SessionCard(const SessionCard&) = delete;
  SessionCard& operator=(const SessionCard&) = delete;
  ~SessionCard();

  void drop_graphs();
  // Drops the graphs, destroys the streams and events and frees the streamed K/V.
  void release();
};

// Sets up a session's card on the model part that serves it (its device current).
bool setup_session_card(Model& model, SessionCard& card, std::string& error);

// A new session of the model, or null with `error` set.
std::unique_ptr<model::BatchSession> make_session(Model& model, std::string& error);

// Bytes a pooled card would take at its full size: what is mapped, what is left to map, and the
// fixed charge.
uint64_t kv_full_bytes(const core::KvArrays& kv);

}  // namespace trevik::dense

namespace trevik::dense {

// The main card of a dense session; null for any other session.
SessionCard* session_card(model::ModelSession& session);

}  // namespace trevik::dense
