// The token path stage: the flag combinations one-token decoding cannot serve, the GPU side of
// the expert pool's per-layer hand-off (the hit path), the routing dump file, the generation
// buffers, the stage-timing slots, the measurement modes that end the run in place of
// generation (measure.h) and the residency table of the experts the VRAM caches hold.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/context.h"

namespace trevik::core {
class ExpertCache;
class PeerExperts;
}

namespace trevik::models::qwen4exp::generate {

// The GPU side of the pool's hand-off for one token: what the window-layer code reads to run
// the VRAM-held experts of a layer on the card.
struct TokenHitPath {
  core::ExpertSource* source = nullptr;
  int64_t experts = 0;  // per layer
  core::ExpertCache* cache = nullptr;
  void* slot0 = nullptr;
  int64_t largest_blob = 0;
  const uint64_t* slot_offsets = nullptr;  // null: uniform slots
  float* out_rows = nullptr;               // top-k x width floats
  int64_t out_floats = 0;
  void* q8_row = nullptr;  // (width / 32) x 34 bytes
  float* q8_scales = nullptr;
  int32_t* topk_ids = nullptr;
  float* topk_weights = nullptr;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  cudaEvent_t probe = nullptr;
  core::PeerExperts* peer = nullptr;  // the first peer card's experts, once the load pass placed them
  std::FILE* routing_dump = nullptr;
  double budget_ms = 80.0;
  int32_t marker_a = -1, marker_b = -1;

  ~TokenHitPath();
  // Allocates the device buffers and the probe event on the current card; false with the text.
  bool create(int64_t top_k, int64_t width, std::string& error);
};

// The refusals before anything is allocated: {exit code, text}; code 0 goes on.
struct Refusal {
  int code = 0;
  std::string text;
};
// A peer card needs an expert profile, an expert source and the expert cache.
Refusal peer_card_refusal(const Options& o, bool profile, bool source);
// --stage-timing needs --no-capture; --dump-routing needs the pool; --no-capture needs --no-pool.
Refusal stage_timing_refusal(const Options& o);
Refusal routing_dump_refusal(const Options& o);
Refusal no_capture_refusal(const Options& o);

// The host residency table, layer-major: the slot of (layer, expert) in the cache that serves
// the layer (`serving`: null for a layer with no cache), -1 when that cache does not hold it.
std::vector<int32_t> residency_table(int64_t layers, int64_t experts,
                                     const std::function<const core::ExpertCache*(int64_t layer)>& serving);
int64_t resident_count(const std::vector<int32_t>& table);

int token_path(Context& c);

// An error line of the tag "trevik generate"; answers the code.
int refuse(int code, const std::string& text);
// Milliseconds of the steady clock.
double steady_ms();

}  // namespace trevik::models::qwen4exp::generate
