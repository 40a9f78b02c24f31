/*
 * Moves often used experts into VRAM slots and rarely used ones out while the engine serves.
 * `upkeep` drives a cycle of three states: `round` plans the moves and copies outgoing experts to
 * RAM, `advance_evictions` withdraws them from the slot table and starts filling their slots, and
 * `advance_swaps` publishes the new owners. A slot leaves the table before it is overwritten and
 * returns after its copy has finished, so the table never names a half-written slot. The copies
 * share one stream and one event, which each state waits for before going on. `setup` comes before
 * all of this, and `settle` brings the cycle back to rest.
 */
#include "models/qwen4exp/serve/adaptive_tier.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <utility>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik serve";
// The lead in counts an incoming expert needs over the one it replaces: 4.0 replaces 2.5 but not
// 2.6. It keeps two experts with nearly equal counts from trading places round after round.
constexpr float kMoveMargin = 1.5f;
// The lowest count that makes an expert a candidate: this one when all layers are ranked together,
// the next one when each layer is planned alone.
constexpr float kGlobalFloor = 1.5f;
constexpr float kLayerFloor = 2.0f;
// Taken off the count of a candidate the second card already holds, since bringing it over gains
// less. Such an expert needs a count of 11.5 to replace a resident with 0.
constexpr float kSecondCardPenalty = 10.0f;
constexpr int64_t kWarmLimit = 16;
constexpr int64_t kSeedKept = 32;

// An expert as planning orders it.
struct Ranked {
  // The use count, less the second card's penalty where a candidate has one.
  float value = 0;
  // The position in the profile, where lower is better. Planning layer by layer leaves it at 0.
  int32_t rank = 0;
  int32_t layer = 0;
  int32_t expert = 0;
};

// Hottest first: value descending, then the better profile rank, layer, expert.
bool hotter(const Ranked& a, const Ranked& b) {
  // Layer and expert together are unique, so no two entries tie and the same counts give the same
  // plan.
  if (a.value != b.value) return a.value > b.value;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.layer != b.layer) return a.layer < b.layer;
  return a.expert < b.expert;
}

// Coldest first: count ascending, then the worse profile rank, layer, expert.
bool colder(const Ranked& a, const Ranked& b) {
  // The exact reverse of `hotter`: among residents with equal counts, the one the profile ranks
  // worst leaves first.
  if (a.value != b.value) return a.value < b.value;
  if (a.rank != b.rank) return a.rank > b.rank;
  if (a.layer != b.layer) return a.layer > b.layer;
  return a.expert > b.expert;
}

void partial_order(std::vector<Ranked>& v, size_t k, bool (*less)(const Ranked&, const Ranked&)) {
  // Only the first `k` entries end up in order, and `k` must not exceed the size; callers take a
  // minimum first.
  std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), less);
}

const char* cuda_text(cudaError_t e) {
  // Clears the pending CUDA error but answers the text of the code passed in, which is the one the
  // failed call returned.
  cudaGetLastError();
  return cudaGetErrorString(e);
}

bool card_present(const core::PeerExperts* p) { return p != nullptr && p->device >= 0; }

}  // namespace

AdaptiveTier::AdaptiveTier(TierRefs refs, TierSettings settings)
    : refs_(std::move(refs)), settings_(std::move(settings)) {}

AdaptiveTier::~AdaptiveTier() {
  // The worker goes first, because its job may still queue copies on the stream. The stream is
  // then waited for, so that no copy is running when the events and the stream are destroyed.
  refill.wait();
  if (refill_stream != nullptr) cudaStreamSynchronize(refill_stream);
  if (refill_event != nullptr) cudaEventDestroy(refill_event);
  if (peer_refill_event != nullptr) cudaEventDestroy(peer_refill_event);
  if (refill_stream != nullptr) cudaStreamDestroy(refill_stream);
  cudaGetLastError();
}

bool AdaptiveTier::has_second_card() const { return card_present(refs_.second_card); }

// `flat` is layer * experts + expert, as in all the tables here. An index outside the card's map
// answers false.
bool AdaptiveTier::second_card_holds(int64_t flat) const {
  if (!has_second_card()) return false;
  const std::vector<int32_t>& map = refs_.second_card->slot_of;
  return flat >= 0 && static_cast<size_t>(flat) < map.size() && map[static_cast<size_t>(flat)] >= 0;
}

float AdaptiveTier::count_at(int64_t flat) const {
  const std::vector<float>& c = *refs_.counts;
  // Counts stay empty while adaptation is off; every expert then reads as cold.
  return flat >= 0 && static_cast<size_t>(flat) < c.size() ? c[static_cast<size_t>(flat)] : 0.0f;
}

uint64_t AdaptiveTier::blob_of(int64_t layer) const {
  return layer >= 0 && static_cast<size_t>(layer) < refs_.blob_bytes.size()
             ? refs_.blob_bytes[static_cast<size_t>(layer)]
             : 0;
}

bool AdaptiveTier::live_swaps() const { return refs_.file_source != nullptr && refs_.file_source->live_swaps(); }

// ---- set-up ----

int AdaptiveTier::setup() {
  std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  std::vector<float>& counts = *refs_.counts;
  const int64_t n = refs_.layers * refs_.experts;
  // The test for an empty table is needed, because `all_of` is true over an empty range. With
  // every expert in VRAM there is nothing to swap, so no counts are set up below.
  all_resident = !slot_of.empty() && std::all_of(slot_of.begin(), slot_of.end(), [](int32_t s) { return s >= 0; });
  if (settings_.adapt_every > 0 && settings_.adapt_swaps > 0 && !all_resident)
    counts.assign(static_cast<size_t>(n), 0.0f);
  if (!settings_.profile_save.empty() && !all_resident) {
    // Only a warning. `profile_sums` stays empty, and that is what makes `round` and
    // `save_profile` skip the profile.
    if (counts.empty() || slot_of.empty())
      platform::log_warning(kTag,
                            "--expert-profile-save needs the adaptive tier (--adapt-every and --adapt-swaps "
                            "above 0) and an expert profile: nothing will be saved");
    else
      profile_sums.assign(counts.size(), 0.0);
  }
  profile_since = std::chrono::steady_clock::now();
  // Created only while null, so a second `setup` reuses it. A failed creation puts the handle back
  // to null, which the destructor tests.
  if (refill_stream == nullptr && cudaStreamCreateWithFlags(&refill_stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    refill_stream = nullptr;
    platform::log_error(kTag, "cannot create the refill stream");
    return 1;
  }
  if (refill_event == nullptr && cudaEventCreateWithFlags(&refill_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    refill_event = nullptr;
    platform::log_error(kTag, "cannot create the refill event");
    return 1;
  }
  second_card_finishing = false;
  more_peers_finishing.assign(refs_.more_peers.size(), 0);
  // An expert the profile does not list ranks just behind the last one it does: with 100 pairs the
  // ranks are 0 to 99, and absent is 100.
  const int32_t absent = static_cast<int32_t>(refs_.profile_pairs.size());
  profile_rank.assign(static_cast<size_t>(n), absent);
  for (size_t i = 0; i < refs_.profile_pairs.size(); ++i) {
    const auto [layer, expert] = refs_.profile_pairs[i];
    // A pair outside the model is skipped but still uses up its rank.
    if (layer < 0 || layer >= refs_.layers || expert < 0 || expert >= refs_.experts) continue;
    int32_t& r = profile_rank[static_cast<size_t>(layer * refs_.experts + expert)];
    // An expert listed twice keeps its first and better rank.
    if (r == absent) r = static_cast<int32_t>(i);
  }
  adaptive_allowed = !settings_.split_layers;
  adapt_decay = settings_.adapt_decay_given ? settings_.adapt_decay : 0.85f;
  peer_exclusive = settings_.peer_exclusive && has_second_card() && live_swaps();
  // Ranking across layers lets an expert take a slot from another layer. That works only if all
  // blobs have the same size, so one layer that differs switches to planning layer by layer.
  // Further peer cards and the exclusive mode do the same.
  rank_all_layers = refs_.more_peers.empty() && !peer_exclusive;
  for (int64_t l = 1; l < refs_.layers && rank_all_layers; ++l)
    if (blob_of(l) != blob_of(0)) rank_all_layers = false;
  adapt_state = 0;
  adapt_burst = false;
  moves_total = kept_total = 0;
  evictions_settled = false;
  if (peer_refill_event == nullptr &&
      cudaEventCreateWithFlags(&peer_refill_event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    peer_refill_event = nullptr;
    platform::log_error(kTag, "cannot create the peer refill event");
    return 1;
  }
  return 0;
}

// ---- the round ----

bool AdaptiveTier::round(const std::vector<PlannedMove>* given) {
  // True means "no failure", not "moves started": a cycle still under way, or a tier that is off,
  // leaves everything as it is.
  if (adapt_state != 0 || !on()) return true;
  std::vector<PlannedMove> list;
  // A given list replaces the planning only. The cap and the warm moves below still apply to it.
  if (given != nullptr)
    list = *given;
  else
    plan_moves(list, rank_all_layers);
  const int64_t d = settings_.adapt_swaps;
  const int64_t n = static_cast<int64_t>(list.size());
  // The cap uses the flag of the round before, and the flag is then set from this plan's full
  // length. With `adapt_swaps` 4, a plan of 9 moves runs 4 of them and lets the next round run up
  // to 16.
  const int64_t limit = adapt_burst ? 4 * d : d;
  adapt_burst = n >= 2 * d;
  if (n > limit) list.resize(static_cast<size_t>(limit));
  if (rank_all_layers && static_cast<int64_t>(list.size()) < d)
    plan_warm_moves(list, std::min<int64_t>(d - static_cast<int64_t>(list.size()), kWarmLimit));

  moves.clear();
  std::set<int64_t> leaving;
  // Collects the planned victims up front, so that `start_move` does not pick one of them when it
  // looks for a different victim.
  for (const PlannedMove& m : list) leaving.insert(int64_t{m.out_layer} * refs_.experts + m.out_expert);
  int64_t kept = 0;
  // Undoes the moves started so far. The stream is waited for first, since its copies may still be
  // writing into the RAM places handed back here. The slot table needs no repair, because a round
  // works on a copy of it. The answer is false so that callers can return it directly.
  auto cleanup = [&] {
    if (!moves.empty()) {
      cudaStreamSynchronize(refill_stream);
      cudaGetLastError();
      for (const MoveInFlight& m : moves) {
        if (m.evict_copied) refs_.file_source->give_place(m.out_layer, m.place);
        if (m.from_second_card && has_second_card()) {
          std::vector<uint8_t>& hold = refs_.second_card->swap_hold;
          const size_t f = static_cast<size_t>(int64_t{m.in_layer} * refs_.experts + m.in_expert);
          if (f < hold.size()) hold[f] = 0;
        }
      }
    }
    moves.clear();
    return false;
  };
  // The first `adapt_swaps` moves start before the peer cards plan their own swaps. Those of a
  // burst wait until it is known what the peers are fetching.
  const size_t first = std::min(static_cast<size_t>(std::max<int64_t>(d, 0)), list.size());
  for (size_t i = 0; i < first; ++i)
    if (!start_move(list[i], leaving, kept)) return cleanup();
  if (!profile_sums.empty()) {
    const std::vector<float>& counts = *refs_.counts;
    // Added before the decay at the end of the round, so the saved profile sums up the counts as
    // this round's plan saw them.
    for (size_t i = 0; i < profile_sums.size() && i < counts.size(); ++i) profile_sums[i] += counts[i];
  }
  std::vector<int64_t> pending;
  if (has_second_card()) {
    // The table as it will be once the moves have landed. The peer cards plan against it, so they
    // do not choose by a placement that is about to change.
    std::vector<int32_t> projected = *refs_.vram_slot_of;
    for (const MoveInFlight& m : moves) {
      projected[static_cast<size_t>(int64_t{m.in_layer} * refs_.experts + m.in_expert)] = m.slot;
      projected[static_cast<size_t>(int64_t{m.out_layer} * refs_.experts + m.out_expert)] = -1;
    }
    std::string error;
    if (!peer_swaps(projected, error)) {
      platform::log_error(kTag, "%s", error.c_str());
      return cleanup();
    }
    if (list.size() > first) {
      pending = refs_.second_card->pending_experts();
      for (core::PeerExperts* p : refs_.more_peers)
        if (card_present(p)) {
          const std::vector<int64_t> more = p->pending_experts();
          pending.insert(pending.end(), more.begin(), more.end());
        }
      // The binary search below needs the list sorted.
      std::sort(pending.begin(), pending.end());
    }
  }
  for (size_t i = first; i < list.size(); ++i) {
    const int64_t in = int64_t{list[i].in_layer} * refs_.experts + list[i].in_expert;
    // A peer card is already fetching this expert, so the move is dropped for this round.
    if (std::binary_search(pending.begin(), pending.end(), in)) continue;
    if (!start_move(list[i], leaving, kept)) return cleanup();
  }
  moves_total += static_cast<int64_t>(moves.size());
  kept_total += kept;
  if (!moves.empty()) {
    // Recorded even if no eviction had to be copied; the event then completes at once and
    // `advance` needs no special case.
    if (cudaEventRecord(refill_event, refill_stream) != cudaSuccess) {
      platform::log_error(kTag, "%s: %s", "adaptive round event", cuda_text(cudaErrorUnknown));
      return cleanup();
    }
    adapt_state = 1;
    evictions_settled = false;
  }
  // Old use fades: at 0.85 a count of 10 falls to 8.5 and then to 7.225 if nothing is added. This
  // also happens in a round that started no move.
  for (float& c : *refs_.counts) c *= adapt_decay;
  return true;
}

bool AdaptiveTier::peer_swaps(const std::vector<int32_t>& projected, std::string& error) {
  const std::vector<float>& counts = *refs_.counts;
  // A negative peer setting means that the limit of the VRAM tier applies.
  const int64_t max = settings_.peer_adapt_swaps >= 0 ? settings_.peer_adapt_swaps : settings_.adapt_swaps;
  if (refs_.more_peers.empty())
    return !has_second_card() || refs_.second_card->swap_experts(counts, projected, max, error);
  std::vector<core::PeerExperts*> cards{refs_.second_card};
  cards.insert(cards.end(), refs_.more_peers.begin(), refs_.more_peers.end());
  for (core::PeerExperts* card : cards) {
    if (!card_present(card)) continue;
    // Built anew for each card, because the card before it may just have started fetching
    // something. Experts held by or on their way to another card are marked with slot 0, which
    // reads as "already placed", so two cards do not fetch the same one.
    std::vector<int32_t> view = projected;
    for (core::PeerExperts* other : cards) {
      if (other == card || !card_present(other)) continue;
      for (size_t f = 0; f < other->slot_of.size() && f < view.size(); ++f)
        if (other->slot_of[f] >= 0) view[f] = 0;
      for (int64_t f : other->pending_experts())
        if (f >= 0 && static_cast<size_t>(f) < view.size()) view[static_cast<size_t>(f)] = 0;
    }
    if (!card->swap_experts(counts, view, max, error)) return false;
  }
  return true;
}

// ---- moves ----

bool AdaptiveTier::start_move(const PlannedMove& move, std::set<int64_t>& leaving, int64_t& kept) {
  // False is answered only when an eviction copy fails. A move that is not worth making or finds
  // no room is skipped with true. `kept` counts those that found no RAM place.
  const int64_t E = refs_.experts;
  core::FileExpertSource* file = refs_.file_source;
  const int64_t in_flat = int64_t{move.in_layer} * E + move.in_expert;
  auto file_resident = [&](int64_t layer, int64_t expert) {
    return file != nullptr && file->is_resident(layer, expert);
  };
  // In exclusive mode the second card may hold the only loaded copy of the incoming expert, which
  // then has to come from that card instead of from RAM.
  const bool from_second =
      peer_exclusive && second_card_holds(in_flat) && !file_resident(move.in_layer, move.in_expert);
  int32_t out_layer = move.out_layer, out_expert = move.out_expert;
  if (from_second && file_resident(move.in_layer, move.out_expert)) {
    // The incoming expert leaves the second card, so the expert it replaces should be one
    // that has no RAM copy: the coldest such expert of the layer.
    const std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
    int64_t best = -1;
    for (int64_t e = 0; e < E; ++e) {
      const int64_t f = int64_t{move.in_layer} * E + e;
      // Skips experts that are not in VRAM, those that have a RAM copy and those already on their
      // way out. Equal counts leave the lowest expert in place as the choice.
      if (slot_of[static_cast<size_t>(f)] < 0 || file_resident(move.in_layer, e) || leaving.count(f)) continue;
      if (best < 0 || count_at(f) < count_at(best)) best = f;
    }
    // The victim has changed, so the margin is tested again, with the second card's penalty: a
    // victim with a count of 3 needs an incoming count of at least 14.5.
    if (best < 0 || count_at(best) + kMoveMargin > count_at(in_flat) - kSecondCardPenalty) return true;
    leaving.insert(best);
    out_layer = move.in_layer;
    out_expert = static_cast<int32_t>(best % E);
  }
  const int64_t out_flat = int64_t{out_layer} * E + out_expert;
  const int32_t slot = (*refs_.vram_slot_of)[static_cast<size_t>(out_flat)];
  // The planned victim has no slot, so there is nothing to take over.
  if (slot < 0) return true;
  MoveInFlight m;
  m.in_layer = move.in_layer;
  m.in_expert = move.in_expert;
  m.out_layer = out_layer;
  m.out_expert = out_expert;
  m.slot = slot;
  const bool in_has_ram = file_resident(move.in_layer, move.in_expert);
  // The outgoing expert has no RAM copy, so its bytes are saved from VRAM before the slot is
  // reused. Its RAM place is made up for later: the incoming expert gives up its own in
  // `advance_swaps`, or hands over its slot on the second card.
  if (live_swaps() && (from_second || in_has_ram) && !file_resident(out_layer, out_expert)) {
    uint64_t place = 0;
    void* host = file->take_place(out_layer, place);
    // No free RAM place: the resident keeps its slot and the move is counted as kept.
    if (host == nullptr) {
      ++kept;
      return true;
    }
    // The copy runs in the background. The slot table still names the outgoing expert, and the
    // slot is not overwritten before `advance_evictions`.
    const cudaError_t e = cudaMemcpyAsync(host, refs_.cache->slot_ptr(slot), static_cast<size_t>(blob_of(out_layer)),
                                          cudaMemcpyDeviceToHost, refill_stream);
    if (e != cudaSuccess) {
      platform::log_error(kTag, "an eviction copy failed (layer %d, slot %d): %s", out_layer, slot, cuda_text(e));
      // This move is not in `moves` yet, so the cleanup of `round` would miss its place. It is
      // handed back here, after the stream has come to rest.
      cudaStreamSynchronize(refill_stream);
      cudaGetLastError();
      file->give_place(out_layer, place);
      return false;
    }
    m.place_host = host;
    m.place = place;
    m.evict_copied = true;
  }
  if (from_second) {
    // Set after every step that can skip or fail the move, so a move given up earlier leaves no
    // hold behind.
    std::vector<uint8_t>& hold = refs_.second_card->swap_hold;
    if (static_cast<size_t>(in_flat) < hold.size()) hold[static_cast<size_t>(in_flat)] = 1;
  }
  // Noted now, because `advance_swaps` needs to know whether the second card has a slot to pass
  // on.
  m.second_card_holds_in = second_card_holds(in_flat);
  m.from_second_card = from_second;
  moves.push_back(m);
  return true;
}

void AdaptiveTier::swap_copies() {
  std::vector<size_t> order;
  // Experts from the second card are left out; `advance_evictions` has already queued their
  // copies.
  for (size_t i = 0; i < moves.size(); ++i)
    if (!moves[i].from_second_card) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return moves[a].in_layer < moves[b].in_layer; });
  if (copy_ok.size() < moves.size()) copy_ok.resize(moves.size(), 1);
  for (size_t i : order) {
    const MoveInFlight& m = moves[i];
    const void* blob = refs_.tier_source->blob(m.in_layer, m.in_expert);
    const char* why = "the expert has no host copy";
    if (blob != nullptr) {
      const cudaError_t e = cudaMemcpyAsync(refs_.cache->slot_ptr(m.slot), blob, static_cast<size_t>(blob_of(m.in_layer)),
                                            cudaMemcpyHostToDevice, refill_stream);
      if (e == cudaSuccess) continue;
      why = cuda_text(e);
    }
    // A failed copy does not stop the others. It is marked, and `advance_swaps` then leaves that
    // expert out of the slot table.
    copy_ok[i] = 0;
    platform::log_warning(kTag, "adaptive swap copy failed (layer %d, slot %d): %s", m.in_layer, m.slot, why);
  }
  // The event is recorded again behind the new copies, so the next `advance` waits for these and
  // not for the evictions.
  if (cudaEventRecord(refill_event, refill_stream) != cudaSuccess) cudaGetLastError();
  if (cudaStreamQuery(refill_stream) != cudaSuccess) cudaGetLastError();
}

// ---- the state machine ----

bool AdaptiveTier::advance() {
  if (adapt_state == 0) return true;
  // The worker's job reads `moves`, writes `copy_ok` and records the event, so it must be done
  // before any of them is touched.
  refill.wait();
  // If nobody has taken the deferred copies yet, they run here. Otherwise the event below would
  // still be the one of the evictions, and the swaps would be published with the slots unfilled.
  if (adapt_state == 2 && refs_.verify != nullptr) {
    if (TierVerify::Job job = refs_.verify->take_deferred_job()) job();
  }
  if (const cudaError_t e = cudaEventSynchronize(refill_event); e != cudaSuccess) {
    platform::log_error(kTag, "%s: %s", "adaptive advance sync", cuda_text(e));
    return false;
  }
  return adapt_state == 1 ? advance_evictions() : advance_swaps();
}

// Starts at `from`, because the places of the moves before it have already been adopted or handed
// back.
void AdaptiveTier::give_back_evicted(size_t from) {
  for (size_t j = from; j < moves.size(); ++j)
    if (moves[j].evict_copied) refs_.file_source->give_place(moves[j].out_layer, moves[j].place);
}

bool AdaptiveTier::advance_evictions() {
  const int64_t E = refs_.experts;
  std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  // Guards against settling twice. If a copy from the second card fails below, the state remains
  // 1, and another call must not adopt the same places again.
  if (!evictions_settled) {
    for (size_t i = 0; i < moves.size(); ++i) {
      const MoveInFlight& m = moves[i];
      if (m.evict_copied) {
        core::FileExpertSource& file = *refs_.file_source;
        // The expert has gained a RAM copy in the meantime, so the extra place goes back.
        if (file.is_resident(m.out_layer, m.out_expert)) {
          file.give_place(m.out_layer, m.place);
        } else if (!file.adopt(m.out_layer, m.out_expert, m.place)) {
          platform::log_error(kTag, "an evicted expert has no RAM place (layer %d, expert %d)", m.out_layer,
                              m.out_expert);
          // Begins with the move that failed, whose place was not adopted either.
          give_back_evicted(i);
          if (has_second_card()) {
            std::vector<uint8_t>& hold = refs_.second_card->swap_hold;
            for (const MoveInFlight& r : moves) {
              const size_t f = static_cast<size_t>(int64_t{r.in_layer} * E + r.in_expert);
              if (r.from_second_card && f < hold.size()) hold[f] = 0;
            }
          }
          // Moves settled before the failure have already lost their table entries, so the change
          // is published before the cycle is dropped.
          publish_residency();
          moves.clear();
          copy_ok.clear();
          adapt_state = 0;
          return false;
        }
      }
      // Cleared only after the RAM copy has been adopted, so the expert can be found there once
      // the table no longer names its slot.
      slot_of[static_cast<size_t>(int64_t{m.out_layer} * E + m.out_expert)] = -1;
    }
    if (refs_.verify != nullptr && refs_.verify->planned_tail()) {
      std::string error;
      if (!refs_.verify->upload_moe_tables(error)) platform::log_warning(kTag, "%s", error.c_str());
    }
    publish_residency();
    // Comes after the new tables are out: the refill stream has to wait for windows that still
    // read the old slots before it overwrites them.
    if (refs_.verify != nullptr && !refs_.verify->sync_tables(refill_stream))
      platform::log_warning(kTag, "%s", "the refill stream could not wait for the windows");
    evictions_settled = true;
  }
  bool copied_out = false;
  for (const MoveInFlight& m : moves) {
    if (!m.from_second_card) continue;
    std::string error;
    if (!refs_.second_card->copy_out(m.in_layer, m.in_expert, refs_.cache->slot_ptr(m.slot), refill_stream,
                                     error)) {
      platform::log_error(kTag, "%s", error.c_str());
      return false;
    }
    copied_out = true;
  }
  if (copied_out && cudaEventRecord(peer_refill_event, refill_stream) != cudaSuccess) cudaGetLastError();
  copy_ok.assign(moves.size(), 1);
  bool from_ram = false, all_in_ram = true;
  for (const MoveInFlight& m : moves) {
    if (m.from_second_card) continue;
    from_ram = true;
    // One expert that is not in RAM yet is enough to have all copies made here instead of being
    // deferred.
    if (refs_.tier_source->peek(m.in_layer, m.in_expert) == nullptr) all_in_ram = false;
  }
  evictions_settled = false;
  adapt_state = 2;
  if (from_ram) {
    // The deferred job is taken by `upkeep`, which posts it to the worker, or by the next
    // `advance`, whichever comes first.
    if (all_in_ram && refs_.verify != nullptr)
      refs_.verify->set_deferred_job([this] { swap_copies(); });
    else
      swap_copies();
    return true;
  }
  // Only copies from the second card were queued, so `swap_copies` does not run and the event has
  // to be recorded here. Without this, the next `advance` would wait for the evictions' event
  // alone.
  if (cudaEventRecord(refill_event, refill_stream) != cudaSuccess) cudaGetLastError();
  if (cudaStreamQuery(refill_stream) != cudaSuccess) cudaGetLastError();
  return true;
}

bool AdaptiveTier::advance_swaps() {
  const int64_t E = refs_.experts;
  std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  auto ok = [&](size_t i) { return i >= copy_ok.size() || copy_ok[i] != 0; };
  for (size_t i = 0; i < moves.size(); ++i) {
    // The copy failed, so the expert must not be published as the owner of the slot.
    if (!ok(i)) continue;
    const MoveInFlight& m = moves[i];
    slot_of[static_cast<size_t>(int64_t{m.in_layer} * E + m.in_expert)] = m.slot;
    // Gives up the incoming expert's RAM copy in return for the place the outgoing one took, so
    // the number of places in use stays the same. It happens only now because that copy was the
    // source of the transfer.
    if (m.evict_copied && !m.from_second_card) refs_.file_source->evict(m.in_layer, m.in_expert);
    refs_.tier_source->note_dropped(m.in_layer, m.in_expert);  // entered VRAM
  }
  publish_residency();
  for (size_t i = 0; i < moves.size(); ++i) {
    const MoveInFlight& m = moves[i];
    if (!m.second_card_holds_in || !has_second_card()) continue;
    // The expert did not reach VRAM, so the second card keeps it and only the hold is lifted.
    if (!ok(i)) {
      std::vector<uint8_t>& hold = refs_.second_card->swap_hold;
      const size_t f = static_cast<size_t>(int64_t{m.in_layer} * E + m.in_expert);
      if (f < hold.size()) hold[f] = 0;
      continue;
    }
    std::string error;
    const void* blob = refs_.tier_source->blob(m.out_layer, m.out_expert);
    // The incoming expert no longer needs its slot on the second card, which passes to the expert
    // that has just left VRAM. A failure here is only logged, as the VRAM swap itself is complete.
    if (!refs_.second_card->reassign(m.in_layer, m.in_expert, m.out_layer, m.out_expert, blob, error))
      platform::log_warning(kTag, "%s", error.c_str());
  }
  moves.clear();
  copy_ok.clear();
  adapt_state = 0;
  return true;
}

bool AdaptiveTier::drain() {
  // Ends after at most two successful steps, since state 1 leads to 2 and 2 leads to 0.
  while (adapt_state != 0)
    if (!advance()) return false;
  return true;
}

void AdaptiveTier::tier_sync(bool wait) {
  // Answers the card's new "finishing" flag. Without waiting it only polls and keeps the flag.
  // With waiting, one call finishes the exclusive part and raises the flag, and the next completes
  // the swap and lowers it, so the steps fall on fixed calls and not on whenever a copy happens to
  // end.
  auto step = [wait](core::PeerExperts* card, bool finishing) {
    if (!card_present(card)) return finishing;
    if (!wait) {
      card->finish_swaps(false);
      return finishing;
    }
    if (finishing) {
      card->finish_swaps(true);
      return false;
    }
    if (!card->pending_refills.empty() || !card->pending_evictions.empty()) {
      card->finish_exclusive_swaps(true);
      return true;
    }
    return false;
  };
  second_card_finishing = step(refs_.second_card, second_card_finishing);
  more_peers_finishing.resize(refs_.more_peers.size(), 0);
  for (size_t i = 0; i < refs_.more_peers.size(); ++i)
    more_peers_finishing[i] = step(refs_.more_peers[i], more_peers_finishing[i] != 0) ? 1 : 0;
}

void AdaptiveTier::publish_residency() {
  if (refs_.verify != nullptr) refs_.verify->upload_residency(*refs_.vram_slot_of);
}

bool AdaptiveTier::upkeep(int64_t window) {
  tier_sync(settings_.reproducible);
  if (!adaptive_on()) return true;
  refill.wait();
  bool ran = false;
  if (adapt_state != 0) {
    const int32_t before = adapt_state;
    if (!advance()) return false;
    // Posts the slot copies to the worker, so they can run while the engine goes on with its next
    // window.
    if (before == 1 && adapt_state == 2 && refs_.verify != nullptr)
      if (TierVerify::Job job = refs_.verify->take_deferred_job()) refill.post(std::move(job));
    // A window either advances the cycle or starts a round, never both. With `adapt_every` 1 a
    // round therefore starts on every third window.
    ran = true;
  } else if (settings_.adapt_every > 0 && window % settings_.adapt_every == 0) {
    if (!round()) return false;
    ran = true;
  }
  // The planned tail uses tables of its own, which are uploaded again after each step that may
  // have changed the placement.
  if (ran && refs_.verify != nullptr && refs_.verify->planned_tail()) {
    std::string error;
    if (!refs_.verify->upload_moe_tables(error)) platform::log_warning(kTag, "%s", error.c_str());
  }
  return true;
}

bool AdaptiveTier::settle(std::string& error) {
  // The worker finishes first, then the verify side commits, and only then are the swaps driven to
  // their end, so on success no move is left in flight.
  refill.wait();
  if (refs_.verify != nullptr && !refs_.verify->commit(error)) return false;
  tier_sync(true);
  if (!drain()) {
    error = "an adaptive swap failed";
    return false;
  }
  return true;
}

// ---- planning and counts ----

void AdaptiveTier::plan_moves(std::vector<PlannedMove>& out, bool all_layers) const {
  out.clear();
  if (!on()) return;
  const int64_t L = refs_.layers, E = refs_.experts;
  const std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  auto rank_of = [&](int64_t f) {
    return static_cast<size_t>(f) < profile_rank.size() ? profile_rank[static_cast<size_t>(f)]
                                                        : static_cast<int32_t>(refs_.profile_pairs.size());
  };
  auto pair_up = [&](const std::vector<Ranked>& c, const std::vector<Ranked>& r, size_t k) {
    for (size_t i = 0; i < k; ++i) {
      // Candidates fall and residents rise along the lists, so after the first pair below the
      // margin no later one can pass. Candidates 6, 4, 2 against residents 0, 1, 3 give the gains
      // 6 and 3 and stop at the third pair.
      if (c[i].value < r[i].value + kMoveMargin) break;
      out.push_back({c[i].value - r[i].value, c[i].layer, c[i].expert, r[i].expert, r[i].layer});
    }
  };
  if (all_layers) {
    std::vector<Ranked> residents, candidates;
    for (int64_t f = 0; f < L * E; ++f) {
      const Ranked x{count_at(f), rank_of(f), static_cast<int32_t>(f / E), static_cast<int32_t>(f % E)};
      if (slot_of[static_cast<size_t>(f)] >= 0) {
        residents.push_back(x);
      } else if (x.value >= kGlobalFloor) {
        Ranked c = x;
        // The floor was tested on the full count; the penalty only lowers the candidate's place in
        // the order.
        if (second_card_holds(f)) c.value -= kSecondCardPenalty;
        candidates.push_back(c);
      }
    }
    if (residents.empty() || candidates.empty()) return;
    std::sort(candidates.begin(), candidates.end(), hotter);
    // No more pairs than the shorter list has, so only that many residents need sorting.
    const size_t k = std::min(candidates.size(), residents.size());
    partial_order(residents, k, colder);
    pair_up(candidates, residents, k);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.gain > b.gain; });
    return;
  }
  // Each layer trades only with itself, so an incoming blob fits the slot even where layers differ
  // in size.
  for (int64_t l = 0; l < L; ++l) {
    std::vector<Ranked> residents, candidates;
    for (int64_t e = 0; e < E; ++e) {
      const int64_t f = l * E + e;
      const Ranked x{count_at(f), 0, static_cast<int32_t>(l), static_cast<int32_t>(e)};
      if (slot_of[static_cast<size_t>(f)] >= 0) {
        residents.push_back(x);
      } else if (x.value >= kLayerFloor) {
        Ranked c = x;
        if (second_card_holds(f)) c.value -= kSecondCardPenalty;
        candidates.push_back(c);
      }
    }
    if (residents.empty() || candidates.empty()) continue;
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
    const size_t k = std::min(candidates.size(), residents.size());
    std::partial_sort(residents.begin(), residents.begin() + static_cast<std::ptrdiff_t>(k), residents.end(),
                      [](const auto& a, const auto& b) { return a.value < b.value; });
    pair_up(candidates, residents, k);
  }
  // Sorted across the layers, so that the cap in `round` cuts the moves with the least gain.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.gain > b.gain; });
}

void AdaptiveTier::plan_warm_moves(std::vector<PlannedMove>& list, int64_t limit) const {
  if (!on() || limit <= 0) return;
  const int64_t L = refs_.layers, E = refs_.experts;
  const std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  std::set<int64_t> leaving;
  for (const PlannedMove& m : list) leaving.insert(int64_t{m.out_layer} * E + m.out_expert);
  std::vector<Ranked> warm, cold;
  for (int64_t f = 0; f < L * E; ++f) {
    const int32_t rank = static_cast<size_t>(f) < profile_rank.size() ? profile_rank[static_cast<size_t>(f)] : 0;
    const Ranked x{count_at(f), rank, static_cast<int32_t>(f / E), static_cast<int32_t>(f % E)};
    if (slot_of[static_cast<size_t>(f)] < 0) {
      // Takes only counts from 1.0 up to but not including 1.5, the range below the floor of
      // `plan_moves`, so no expert is planned twice.
      if (x.value >= 1.0f && x.value < kGlobalFloor && !second_card_holds(f)) warm.push_back(x);
    } else if (!leaving.count(f) && x.value < 0.5f) {
      cold.push_back(x);
    }
  }
  const size_t p = std::min({warm.size(), cold.size(), static_cast<size_t>(limit)});
  if (p == 0) return;
  std::sort(warm.begin(), warm.end(), hotter);
  partial_order(cold, p, colder);
  for (size_t i = 0; i < p; ++i) {
    // A lower margin than in the main plan: 1.2 replaces a resident with 0.1 but not one with 0.3.
    if (warm[i].value < cold[i].value + 1.0f) break;
    list.push_back({warm[i].value - cold[i].value, warm[i].layer, warm[i].expert, cold[i].expert, cold[i].layer});
  }
}

void AdaptiveTier::seed_counts(const std::vector<uint32_t>& hits, int64_t tokens) {
  std::vector<float>& counts = *refs_.counts;
  const std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  // Without tokens there is no rate to compute, and vectors of different lengths cannot be matched
  // by index; the counts then stay as they are.
  if (tokens <= 0 || counts.empty() || hits.size() != counts.size() || slot_of.size() != counts.size()) return;
  std::vector<uint8_t> keep(counts.size(), 1);
  std::vector<std::pair<float, int64_t>> scored;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Residents and experts without hits stay marked as kept, so only those outside VRAM compete
    // for the limited places below.
    if (hits[i] == 0 || slot_of[i] >= 0) continue;
    keep[i] = 0;
    // The weight affects the choice only: 100 hits on the second card score 35 and lose to 40 hits
    // elsewhere, but a chosen expert is still credited with its full hits.
    const float w = second_card_holds(static_cast<int64_t>(i)) ? 0.35f : 1.0f;
    scored.emplace_back(static_cast<float>(hits[i]) * w, static_cast<int64_t>(i));
  }
  const size_t best = std::min<size_t>(scored.size(), kSeedKept);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(best), scored.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (size_t i = 0; i < best; ++i) keep[static_cast<size_t>(scored[i].second)] = 1;
  // Scales the hits to a prompt of 64 tokens, so a long prompt does not drown the running counts:
  // 50 hits in 640 tokens add 5.0.
  const float s = static_cast<float>(64.0 / static_cast<double>(tokens));
  // A count of 10 with that addition becomes 3 + 5 = 8. An expert that was not chosen gets no
  // credit for its hits and simply fades to 0.3 of its count.
  for (size_t i = 0; i < counts.size(); ++i)
    counts[i] = counts[i] * 0.3f + (keep[i] ? static_cast<float>(hits[i]) * s : 0.0f);
}

// ---- the profile ----

void AdaptiveTier::save_profile(const char* reason) {
  // Empty when saving was not asked for or could not be set up.
  if (profile_sums.empty()) return;
  const std::vector<int32_t>& slot_of = *refs_.vram_slot_of;
  std::vector<uint8_t> resident(slot_of.size());
  for (size_t i = 0; i < slot_of.size(); ++i) resident[i] = slot_of[i] >= 0 ? 1 : 0;
  const std::vector<core::ExpertPair> ranked =
      core::rank_expert_pairs(refs_.layers, refs_.experts, resident, profile_sums, refs_.profile_save_pairs);
  std::string error;
  if (core::write_expert_profile(settings_.profile_save, refs_.layers, refs_.experts, ranked, error))
    platform::log_info(kTag, "expert profile saved to %s (%s)", settings_.profile_save.c_str(), reason);
  else
    platform::log_warning(kTag, "the expert profile was not saved: %s", error.c_str());
  // The timer restarts after a failed write as well.
  profile_since = std::chrono::steady_clock::now();
}

}  // namespace trevik::models::qwen4exp
