// The serve engine's adaptive expert tier: decayed routing counts for every routed expert,
// rounds that move hot experts into the main card's VRAM cache in place of cold ones, the
// three-state machine that spreads a round's copies over the following windows, the second
// card's swaps kept in step, and the expert profile written at the end of a run.
//
// An expert is named by its flat index layer x E + expert; the routing counts, the residency
// table and the profile tables have L x E entries in that order. An empty count table means
// that the tier is off.
//
// Everything runs on the engine's main thread, except the deferred swap copies, which the
// refill worker may run between the advance that stored them and the next advance; every
// advance first waits for the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "models/qwen4exp/serve/refill_worker.h"
#include "platform/gpu/device_handles.h"

namespace trevik::core {
class ExpertCache;
class ExpertSource;
class FileExpertSource;
class PeerExperts;
}  // namespace trevik::core

namespace trevik::models::qwen4exp {

// What the tier asks of the main verify engine and of the start's residency upload.
class TierVerify {
 public:
  using Job = std::function<void()>;
  virtual ~TierVerify() = default;
  // The MoE tail is planned on the device.
  virtual bool planned_tail() const = 0;
  // The deferred-job slot: run by the engine right after its next window launch.
  virtual void set_deferred_job(Job job) = 0;
  virtual Job take_deferred_job() = 0;
  // Makes `stream` wait for the compute work issued so far (device-planned tail only).
  virtual bool sync_tables(cudaStream_t stream) = 0;
  virtual bool upload_moe_tables(std::string& error) = 0;
  // Commits the pending window.
  virtual bool commit(std::string& error) = 0;
  // Copies the host residency table to every card's device table (the main card's, then the
  // split stages').
  virtual void upload_residency(const std::vector<int32_t>& table) = 0;
};

// One candidate swap of a plan.
struct PlannedMove {
  float gain = 0;
  int32_t in_layer = 0;
  int32_t in_expert = 0;
  int32_t out_expert = 0;
  int32_t out_layer = 0;
};

// One started swap.
struct MoveInFlight {
  int32_t in_layer = 0;
  int32_t in_expert = 0;
  int32_t out_expert = 0;
  int32_t out_layer = 0;
  int32_t slot = -1;
  void* place_host = nullptr;  // the RAM place the outgoing expert is copied to
  uint64_t place = 0;
  bool evict_copied = false;
  bool second_card_holds_in = false;
  bool from_second_card = false;
};

// The settings the tier reads (the family's options).
struct TierSettings {
  int32_t adapt_every = 4;
  int32_t adapt_swaps = 96;
  float adapt_decay = 0.7f;
  bool adapt_decay_given = false;
  int32_t peer_adapt_swaps = -1;
  bool peer_exclusive = false;
  std::string profile_save;  // empty: no profile is written
  bool reproducible = false;
  bool split_layers = false;
};

// What the tier works on; the engine owns all of it.
struct TierRefs {
  int64_t layers = 0;   // L, MoE layers
  int64_t experts = 0;  // E, experts per MoE layer
  std::vector<float>* counts = nullptr;          // the pool window's routing counts
  std::vector<int32_t>* vram_slot_of = nullptr;  // main cache slot per expert, -1 none
  core::ExpertCache* cache = nullptr;
  core::FileExpertSource* file_source = nullptr;  // null when the experts are not file-backed
  core::ExpertSource* tier_source = nullptr;
  core::PeerExperts* second_card = nullptr;      // null or device -1: none
  std::vector<core::PeerExperts*> more_peers;    // further peer cards
  std::vector<uint64_t> blob_bytes;              // per MoE layer
  TierVerify* verify = nullptr;
  std::vector<core::ExpertPair> profile_pairs;       // the start profile's ranked pairs
  std::vector<core::ExpertPair> profile_save_pairs;  // the previous ranking for the save
};

class AdaptiveTier {
 public:
  AdaptiveTier(TierRefs refs, TierSettings settings);
  ~AdaptiveTier();
  AdaptiveTier(const AdaptiveTier&) = delete;
  AdaptiveTier& operator=(const AdaptiveTier&) = delete;

  // ---- set-up, rounds and the state machine ----
  // 0 ok, 1 failure (logged).
  int setup();
  bool round(const std::vector<PlannedMove>* given = nullptr);
  bool advance();
  bool drain();
  void tier_sync(bool wait);
  void publish_residency();
  bool peer_swaps(const std::vector<int32_t>& projected, std::string& error);
  // The per-window upkeep: the peer finish, then (tier on) the wait for the refill worker and
  // either an advance (whose swap copies go to the worker) or, every adapt_every windows, a
  // round; false becomes "an adaptive refill failed" in the caller's words.
  bool upkeep(int64_t window);
  // Before VRAM or the slot map changes: the pending window committed, the peers' swaps
  // finished and the rounds drained.
  bool settle(std::string& error);

  // ---- moves ----
  bool start_move(const PlannedMove& move, std::set<int64_t>& leaving, int64_t& kept);
  void swap_copies();

  // ---- planning and counts ----
  void plan_moves(std::vector<PlannedMove>& out, bool all_layers) const;
  void plan_warm_moves(std::vector<PlannedMove>& list, int64_t limit) const;
  void seed_counts(const std::vector<uint32_t>& hits, int64_t tokens);

  // ---- the profile ----
  void save_profile(const char* reason);

  bool on() const { return refs_.counts != nullptr && !refs_.counts->empty(); }
  bool adaptive_on() const { return adaptive_allowed && on(); }
  const TierRefs& refs() const { return refs_; }
  TierSettings& settings() { return settings_; }

  // ---- state ----
  int32_t adapt_state = 0;
  std::vector<MoveInFlight> moves;
  std::vector<uint8_t> copy_ok;
  bool adapt_burst = false;
  float adapt_decay = 0.85f;
  bool adaptive_allowed = false;
  bool all_resident = false;
  bool peer_exclusive = false;
  bool rank_all_layers = false;
  cudaStream_t refill_stream = nullptr;
  cudaEvent_t refill_event = nullptr;
  cudaEvent_t peer_refill_event = nullptr;
  bool second_card_finishing = false;
  std::vector<uint8_t> more_peers_finishing;
  int64_t moves_total = 0;
  int64_t kept_total = 0;
  std::vector<double> profile_sums;
  std::chrono::steady_clock::time_point profile_since{};
  std::vector<int32_t> profile_rank;
  // The state-1 advance has taken the evicted experts into RAM and published the tables; a
  // retry after a failed copy from the second card resumes at the copy-outs.
  bool evictions_settled = false;
  RefillWorker refill;

 private:
  bool has_second_card() const;
  bool second_card_holds(int64_t flat) const;
  float count_at(int64_t flat) const;
  uint64_t blob_of(int64_t layer) const;
  bool live_swaps() const;
  void give_back_evicted(size_t from);
  bool advance_evictions();
  bool advance_swaps();

  TierRefs refs_;
  TierSettings settings_;
};

}  // namespace trevik::models::qwen4exp
