// The plain records that cross the model interfaces: results, load requests,
// prompt chunks, decode windows, image grids and the records of the split and
// peer plans. They carry no behaviour beyond construction, copy and move.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/peer_records.h"
#include "model/kv_cells.h"
#include "platform/gpu/card_choice.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::kernels {
struct SamplerParams;
}

namespace trevik::model {

// The outcome of a model operation.
struct Result {
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kRefused = 1;  // not offered by this model, or refused as asked
  static constexpr int32_t kFailed = 2;
  static constexpr int32_t kNoFit = 3;  // the request does not fit the session as it stands

  int32_t code = kOk;
  std::string message;  // empty on success; "family: ..." otherwise

  Result() = default;
  Result(int32_t c, std::string m) : code(c), message(std::move(m)) {}
  Result(const Result&) = default;
  Result& operator=(const Result&) = default;
  // A moved-from result keeps its code; its message is taken.
  Result(Result&& other) noexcept : code(other.code), message(std::move(other.message)) { other.message.clear(); }
  Result& operator=(Result&& other) noexcept {
    code = other.code;
    message = std::move(other.message);
    if (&other != this) other.message.clear();
    return *this;
  }

  bool ok() const { return code == kOk; }
  static Result refused(std::string text) { return {kRefused, std::move(text)}; }
  static Result failed(std::string text) { return {kFailed, std::move(text)}; }
};

// Whether option handling ends the process, and with which code.
using ExitStatus = core::ExitStatus;
// The most cards each gpu-mode may use for an architecture.
using GpuModeLimits = core::GpuModeLimits;

// What the load driver asks a model to load: filled by the generic driver from
// the engine's options; a model keeps a copy.
struct LoadRequest {
  std::vector<std::string> files;
  std::string diag_dump;
  int32_t diag_tier_ram = -1;
  int32_t diag_tier_vram = -1;
  GpuCards gpus;
  int64_t max_context = 0;
  int32_t slots = 1;
  bool vision = false;
  std::string expert_profile;
  int32_t expert_cache = 0;  // -1 auto, 0 not given
  uint64_t resident_budget = 0;
  int32_t pool_workers = 0;
  int32_t pool_affinity = 2;
  bool pool_affinity_set = false;
  int32_t peer_reserve_mib = 600;
  bool prompt_skip = true;
  int32_t vram_reserve_mib = 0;
  bool vram_reserve_set = false;
  int32_t spec = 0;
  bool use_drafter = false;
  int32_t diag_drafter_gpu = -1;
  std::string profile_dir;
  int32_t draft_experts = 32;
  bool diag_tier_frozen = false;
  std::string kv;
  std::string ple_io = "direct";
  std::string rope_scaling;
  double rope_scale = 0.0;
  double rope_freq_base = 0.0;
  double rope_freq_scale = 0.0;
  double yarn_orig_ctx = 0.0;
  double yarn_ext_factor = -1.0;
  double yarn_attn_factor = 1.0;
  double yarn_beta_fast = 32.0;
  double yarn_beta_slow = 1.0;
  int32_t route_tail_skip = 0;
  float route_prior = 0.0f;
  int64_t kv_resident = 0;
  int32_t kv_pool = 1;
  int32_t diag_rows = 0;
  bool serve = false;  // a server: sessions take their caches from one KV pool
};

// One decode window of one session: the last accepted token followed by the drafts.
struct DecodeRequest {
  const int32_t* tokens = nullptr;
  int32_t count = 0;
  int64_t position = 0;
  int32_t* last_pick = nullptr;  // the pick of the last row
  int32_t* picks = nullptr;      // the pick of every row
  float* logits = nullptr;       // the last row's logits, vocabulary wide, host memory
  const kernels::SamplerParams* sampler = nullptr;  // null: a greedy draw
  const int32_t* history = nullptr;  // the tokens before the window, for repetition penalties
  int32_t history_count = 0;
  int32_t* accepted = nullptr;  // accepted rows minus one, for tree verification
  bool check_drafts = false;    // the drafts were drawn by sampling: check them as drawn
};

// One prompt chunk.
struct PrefillRequest {
  const int32_t* ids = nullptr;
  int32_t count = 0;
  int64_t start = 0;
  int64_t remaining = 0;  // prompt tokens from `start` on
  std::function<void(int64_t rows_done)> on_rows;  // rows read so far
  std::function<void(int64_t position)> on_piece;  // a piece of the read is enqueued
  std::function<void(int64_t rows_done)> on_live;  // rows read so far, inside a piece
  std::function<bool()> stop_now;                  // asked between pieces; true ends early with success
  int32_t last_row = 0;  // the prompt's last token, counted from `start`
  bool more = false;     // the prompt goes on after this chunk
  int64_t after = 0;     // rows after the chunk up to the read's target
  // Asked between pieces with the rows done and the next piece's rows: true
  // stops the read inside the chunk (give-way); null: the read may not give way.
  std::function<bool(int64_t rows_done, int32_t next_rows)> give_way;
  int32_t resume = 0;  // the resume point a given-way read kept (0: none)
  // Written by the session: rows read before the chunk gave way (0: it did
  // not) and the resume point to keep for the rest of the chunk.
  mutable int32_t gave_way_rows = 0;
  mutable int32_t resume_out = 0;
  bool make_current = false;  // make the session's card current first
  bool beside = false;        // other sessions run windows beside this read
  bool flag_b = false;
  const uint8_t* bytes = nullptr;
  int32_t extra = 0;
};

// The grid of one image's embedding rows: cols x rows rows.
struct ImageGrid {
  int32_t cols = 0;
  int32_t rows = 0;
};

// Per-layer figures the layer split planner divides.
struct SplitSpec {
  std::vector<uint64_t> layer_bytes;  // one entry per layer
  std::vector<uint64_t> card_fixed;   // per card, whatever layers it runs
  std::vector<uint64_t> card_free;    // per card; all-ones never refuses
};

// The first layer and the bytes of every card of a split, or the refusal.
struct SplitPlan {
  std::vector<int32_t> starts;
  std::vector<uint64_t> needs;
  std::string error;
};

// The records of a peer plan live with the expert tiers, which take part in it.
using PeerNeed = core::PeerNeed;
using PeerPlacement = core::PeerPlacement;

// The report of the batch and mixed-step checks.
struct BatchCheck {
  int32_t compared = 0;
  int32_t differing = 0;
  std::string report;
};

}  // namespace trevik::model
