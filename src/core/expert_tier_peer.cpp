// The expert tier's second cards: taking part in the gpu-mode peer plan, the second-card homes
// and their addresses, swaps of experts into a second card's slots (refills) and their landing.
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "core/expert_tier.h"
#include "core/peer_path.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "prefill/mmq/mmq_bytes.h"

namespace trevik::core {

// The share is built only when peer_chunk_tokens is non-zero; a negative value gives a share for
// zero tokens. Both objects stay local until every step has succeeded, so a failed call leaves
// second_cards and peer_shares as they were. Appending to both in the same call is what lets
// layer_peer_share reuse a card's index.
bool ExpertTier::open_peer(uint64_t, int32_t device, std::string& error) {
  auto card = std::make_unique<PeerExperts>();
  std::string text;
  if (!card->allocate_staging(device, layers, experts, spec.hidden, spec.intermediate, peer_host_rows, text)) {
    error = fail(": a second card cannot open: " + text);
    return false;
  }
  std::unique_ptr<prefill::PeerShare> share;
  if (spec.peer_chunk_tokens != 0) {
    int main_device = 0;
    // A failed query falls back to device 0, and cudaGetLastError clears the error so that a later
    // check does not pick it up.
    if (cudaGetDevice(&main_device) != cudaSuccess) {
      cudaGetLastError();
      main_device = 0;
    }
    const uint64_t tokens = static_cast<uint64_t>(std::max(spec.peer_chunk_tokens, 0));
    prefill::PeerShare::Config config;
    config.width = static_cast<uint64_t>(spec.hidden);
    config.expert_width = static_cast<uint64_t>(spec.intermediate);
    // Six blobs of the largest size match experts_per_group below, so a full group fits whichever
    // layer it comes from.
    config.staging_bytes = 6 * spec.largest_blob;
    config.activation_bytes = prefill::mmq::q8_1_bytes(tokens, spec.hidden);
    config.tokens = tokens;
    config.rows = tokens * static_cast<uint64_t>(std::max(spec.top_k, 0));
    config.experts = experts;
    config.experts_per_group = 6;
    config.launch_rows = 1024;
    config.staging_buffers = 3;
    config.launch_buffers = 3;
    share = std::make_unique<prefill::PeerShare>();
    if (!prefill::PeerShare::create(*share, main_device, device, config, text)) {
      error = fail(": a second card cannot open: " + text);
      return false;
    }
  }
  second_cards.push_back(std::move(card));
  if (share) peer_shares.push_back(std::move(share));
  return true;
}

// Cards count from 1 here, so card 1 is second_cards[0]; 0 and numbers past the end report no
// room.
int64_t ExpertTier::card_room(uint64_t card) {
  if (card < 1 || card > second_cards.size()) return 0;
  return static_cast<int64_t>(second_cards[card - 1]->free_vram());
}

PeerNeed ExpertTier::peer_need() const {
  PeerNeed need;
  need.kind = 1;
  // Rounds a layer's blob size up to a multiple of 256: 1000 bytes become 1255 / 256 * 256 = 1024.
  for (const ExpertLayerEntry& e : spec.layer_entries) need.sizes.push_back((e.blob_bytes + 255) / 256 * 256);
  need.experts = experts;
  need.reserve = static_cast<uint64_t>(std::max(spec.peer_reserve_mib, 0)) << 20;
  need.main_holds_all = home_budget >= experts;
  need.layers = 0;
  need.first_layers = 0;
  return need;
}

// Range 0 of the plan is skipped, so range i belongs to second card i - 1. Ranges are half-open
// and clipped to the layer count, and where two overlap the later one wins in layer_card.
bool ExpertTier::peer_place(const PeerPlacement& plan, std::string&) {
  second_first_layer.clear();
  second_end_layer.clear();
  // The default 0 also stands for layers that no second card serves, so layer_card alone does not
  // prove a home; layer_second_card checks the range again.
  layer_card.assign(static_cast<size_t>(layers), 0);
  const size_t cards = std::min(plan.range_first.size(), plan.range_end.size());
  for (size_t i = 1; i < cards; ++i) {
    second_first_layer.push_back(plan.range_first[i]);
    second_end_layer.push_back(plan.range_end[i]);
    for (int32_t l = std::max(plan.range_first[i], 0); l < std::min(plan.range_end[i], layers); ++l)
      layer_card[static_cast<size_t>(l)] = static_cast<int32_t>(i - 1);
  }
  int main_device = 0;
  if (cudaGetDevice(&main_device) != cudaSuccess) {
    cudaGetLastError();
    main_device = 0;
  }
  const std::pair<double, double> main = nvml_link_info(main_device);
  const double per_row = 3.0 * static_cast<double>(spec.hidden) * static_cast<double>(spec.intermediate);
  // Layers outside the ranges keep five zeros, and a zero hidden or intermediate size yields zero
  // row rates instead of a division by zero.
  layer_rates.assign(static_cast<size_t>(layers), {0, 0, 0, 0, 0});
  for (size_t c = 0; c < second_first_layer.size() && c < second_cards.size(); ++c) {
    if (second_first_layer[c] >= second_end_layer[c]) continue;
    const std::pair<double, double> second = nvml_link_info(second_cards[c]->device);
    for (int32_t l = std::max(second_first_layer[c], 0); l < std::min(second_end_layer[c], layers); ++l)
      layer_rates[static_cast<size_t>(l)] = {main.first, second.first,
                                             per_row > 0 ? main.second * 128.0 / per_row : 0.0,
                                             per_row > 0 ? second.second * 128.0 / per_row : 0.0, main.second};
  }
  peer_plan = plan;
  return true;
}

std::string ExpertTier::main_text() const {
  std::string text = platform::format_string("dense, KV, %lld of %d experts per layer (%.1f GiB)",
                                             static_cast<long long>(vram_slots), experts,
                                             static_cast<double>(cache.used_bytes()) / 1073741824.0);
  if (text.size() > 159) text.resize(159);
  return text;
}

// A card number counts only if the layer lies in that card's range. With a single range from 10 to
// 20, layer 5 still reads card 0 but fails the range check and gives null, and so does layer 20.
PeerExperts* ExpertTier::layer_second_card(int32_t layer) const {
  if (layer < 0 || static_cast<size_t>(layer) >= layer_card.size()) return nullptr;
  const size_t c = static_cast<size_t>(layer_card[static_cast<size_t>(layer)]);
  if (c >= second_cards.size() || c >= second_first_layer.size()) return nullptr;
  if (layer < second_first_layer[c] || layer >= second_end_layer[c]) return nullptr;
  return second_cards[c].get();
}

const prefill::PeerShare* ExpertTier::layer_peer_share(int32_t layer) const {
  if (peer_shares.empty() || layer < 0 || static_cast<size_t>(layer) >= layer_card.size()) return nullptr;
  const size_t c = static_cast<size_t>(layer_card[static_cast<size_t>(layer)]);
  return c < peer_shares.size() ? peer_shares[c].get() : nullptr;
}

void* ExpertTier::second_slot_address(int32_t layer, int32_t expert) const {
  const PeerExperts* card = layer_second_card(layer);
  if (card == nullptr) return nullptr;
  const int32_t slot = card->slot_for(layer, expert);
  return slot < 0 ? nullptr : card->slots.slot_ptr(slot);
}

int64_t ExpertTier::total_slots() const {
  int64_t total = slot_total();
  for (const auto& card : second_cards) total += card->slots.n_slots;
  return total;
}

std::vector<CardUsage> ExpertTier::card_usage() const {
  std::vector<CardUsage> cards;
  cards.push_back({main_device, slot_total(),
                   static_cast<uint64_t>(cache.used_bytes()) + static_cast<uint64_t>(side_cache.used_bytes())});
  for (const auto& card : second_cards)
    cards.push_back({card->device, card->slots.n_slots, static_cast<uint64_t>(card->slots.used_bytes())});
  return cards;
}

// Looks at main-card homes alone, since slot_total and slot_of leave the second cards out. A
// queued swap or copy makes the answer false, and the cheap slot count comes before the full scan.
bool ExpertTier::all_in_vram() const {
  if (layers <= 0 || experts <= 0 || !pending_swaps.empty() || !pending_copies.empty()) return false;
  if (slot_total() < static_cast<int64_t>(layers) * experts) return false;
  return std::all_of(slot_of.begin(), slot_of.end(), [](int32_t s) { return s >= 0; });
}

// Stays true until the record leaves pending_refills, so it also covers a refill whose pieces are
// all queued but not yet committed.
bool ExpertTier::refilling(int32_t layer, int32_t expert) const {
  return std::any_of(pending_refills.begin(), pending_refills.end(),
                     [&](const RefillRecord& r) { return r.layer == layer && r.expert == expert; });
}

// A ticket below 0 means pieces are still to be queued. A negative layer asks about all layers at
// once.
bool ExpertTier::refill_unfinished(int32_t layer) const {
  return std::any_of(pending_refills.begin(), pending_refills.end(), [&](const RefillRecord& r) {
    return (layer < 0 || r.layer == layer) && r.ticket < 0;
  });
}

// Queues a swap of the expert into the slot of a staler second-card expert. The layer's single
// spare RAM place receives the outgoing blob, so once it is taken further calls for the layer
// return false until commit_refill supplies a new spare. The source memory must stay readable
// until the copy into the slot has run.
bool ExpertTier::promote_to_peer(int32_t layer, int32_t expert, const void* source) {
  const int32_t h2 = home_second;
  if (h2 <= 0 || source == nullptr || ram_spare.empty() || ram_spare[static_cast<size_t>(layer)] < 0)
    return false;
  PeerExperts* card = layer_second_card(layer);
  if (card == nullptr) return false;
  // An expert already held by a card, or on its way to one, is not swapped in again.
  if (slot_of[index(layer, expert)] >= 0 || card->slot_for(layer, expert) >= 0 || refilling(layer, expert) ||
      landing(layer, expert))
    return false;
  for (const QueuedCopy& q : pending_copies)
    if (q.layer == layer && q.expert == expert) return false;
  // The least recently used second-card expert of the layer whose slot no refill is filling.
  int32_t entry = -1;
  uint64_t entry_stamp = 0;
  for (int32_t j = 0; j < h2; ++j) {
    const int32_t held = second_experts[static_cast<size_t>(layer) * static_cast<size_t>(h2) + static_cast<size_t>(j)];
    if (held < 0) continue;
    const uint64_t stamp = last_use[index(layer, held)];
    // A stamp equal to the clock means the expert was used in the current step, so its slot is not
    // up for replacement.
    if (stamp == lookup_clock) continue;
    const int32_t slot = card->slot_for(layer, held);
    // second_experts names the incoming expert from the moment a refill is queued, while the
    // card's slot_of changes only in commit_refill; an entry under refill therefore has no slot
    // here.
    if (slot < 0) continue;
    const bool busy = std::any_of(pending_refills.begin(), pending_refills.end(),
                                  [&](const RefillRecord& r) { return r.layer == layer && r.slot == slot; });
    if (busy) continue;
    if (entry < 0 || stamp < entry_stamp) {
      entry = j;
      entry_stamp = stamp;
    }
  }
  uint64_t main_stamp = 0;
  pick_victim(layer, true, main_stamp);
  // The swap must gain more than 1280 clock steps over the stamp that pick_victim reports: an
  // entry last used at 5000 is replaced only if main_stamp is at least 6281. This margin keeps
  // experts of similar age from trading places repeatedly.
  if (entry < 0 || entry_stamp + 1280 >= main_stamp) return false;
  const size_t at = static_cast<size_t>(layer) * static_cast<size_t>(h2) + static_cast<size_t>(entry);
  const int32_t old = second_experts[at];
  const int32_t spare = ram_spare[static_cast<size_t>(layer)];
  ram_spare[static_cast<size_t>(layer)] = -1;
  const uint64_t bytes = blob(layer);
  void* destination =
      static_cast<uint8_t*>(ram_base[static_cast<size_t>(layer)]) + static_cast<uint64_t>(spare) * bytes;
  pending_refills.push_back(
      {layer, expert, old, card->slot_for(layer, old), spare, destination, source, bytes, 0, 0, -1});
  second_experts[at] = expert;
  ++counters[3];
  return true;
}

// Queues up to the given number of pieces. The slot is read out completely before the first write,
// because the writes replace the only copy of the old expert on the card. A blob of two and a half
// pieces takes three steps out and three in, and the sixth step sets the ticket.
void ExpertTier::advance_refill(RefillRecord& r, uint64_t pieces) {
  PeerExperts* card = layer_second_card(r.layer);
  if (card == nullptr) return;
  for (uint64_t p = 0; p < pieces && r.ticket < 0; ++p) {
    if (r.out_progress < r.bytes) {
      const uint64_t n = std::min(kPieceBytes, r.bytes - r.out_progress);
      card->read_slot_part(r.slot, r.destination, r.out_progress, n);
      r.out_progress += n;
      continue;
    }
    const uint64_t n = std::min(kPieceBytes, r.bytes - r.in_progress);
    card->write_slot_part(r.slot, r.source, r.in_progress, n);
    r.in_progress += n;
    if (r.in_progress == r.bytes) r.ticket = card->mark_reads();
  }
}

// Finishes queuing the named layer's refills whatever the budget, then spends the budget piece by
// piece on the others in queue order. With budget 0 only the named layer moves.
void ExpertTier::pump_refills(int32_t layer, int32_t budget) {
  for (RefillRecord& r : pending_refills)
    if (r.layer == layer && r.ticket < 0) advance_refill(r, UINT64_MAX);
  int64_t left = budget;
  for (RefillRecord& r : pending_refills) {
    while (left >= 1 && r.ticket < 0) {
      advance_refill(r, 1);
      // Counted even when advance_refill finds no card and does nothing, so the loop still ends.
      --left;
    }
    if (left < 1) break;
  }
}

// Switches the maps over once the data has moved. If expert 7 sat in RAM place 3, the spare was 9
// and expert 2 leaves the card, then 2 now lives in place 9, 3 becomes the spare and 7 has no RAM
// place.
void ExpertTier::commit_refill(const RefillRecord& r) {
  PeerExperts* card = layer_second_card(r.layer);
  if (card != nullptr) {
    card->slot_of[static_cast<size_t>(r.layer) * static_cast<size_t>(card->n_experts) +
                  static_cast<size_t>(r.old_expert)] = -1;
    card->slot_of[static_cast<size_t>(r.layer) * static_cast<size_t>(card->n_experts) +
                  static_cast<size_t>(r.expert)] = r.slot;
  }
  ram_place_of[index(r.layer, r.old_expert)] = r.spare;
  // Must read the incoming expert's place before the next line clears it.
  ram_spare[static_cast<size_t>(r.layer)] = ram_place_of[index(r.layer, r.expert)];
  ram_place_of[index(r.layer, r.expert)] = -1;
}

// Queues everything still outstanding for the layer behind the given event. The host does not
// block: cudaStreamWaitEvent holds back only work queued on the stream afterwards, so the waits
// have to precede both pumps.
void ExpertTier::wait_layer(int32_t layer, cudaEvent_t event) {
  const bool queued = std::any_of(pending_copies.begin(), pending_copies.end(),
                                  [&](const QueuedCopy& q) { return q.layer == layer; });
  const bool refill = refill_unfinished(layer);
  if (queued || refill) {
    cudaStreamWaitEvent(copy_stream, event, 0);
    cudaStreamWaitEvent(out_stream, event, 0);
    if (refill) {
      if (PeerExperts* card = layer_second_card(layer)) card->wait_event(event);
      pending_flag = 0;
      pump_refills(layer, 0);
    } else {
      pending_flag = 0;
    }
  }
  if (queued) pump_copies(layer, 0);
  // Drops any error left by the stream waits, whose results are not checked.
  cudaGetLastError();
}

void ExpertTier::probe_env(ProbeEnv& env) {
  // The copy held by the lambda and the peer path keeps the tier alive as long as they exist. It
  // is empty if no shared_ptr owns the tier, and then the caller has to outlive them.
  const std::shared_ptr<const ExpertTier> self = weak_from_this().lock();
  env.pool = pool.get();
  env.blob = [this, self](int64_t layer, int64_t expert) -> const void* {
    if (layer < 0 || layer >= layers || expert < 0 || expert >= experts) return nullptr;
    return locate(static_cast<int32_t>(layer), static_cast<int32_t>(expert)).host;
  };
  env.layout = cpu_layouts;
  env.layers = layers;
  env.experts = experts;
  env.top_k = spec.top_k;
  // The card serving layer 0 stands in for the peer side; without one the peer fields keep the
  // values the caller gave them.
  if (PeerExperts* card = layer_second_card(0)) {
    env.peer_device = card->device;
    env.peer_path = std::make_shared<PeerPath>(card, experts, spec.top_k, self);
  }
}

}  // namespace trevik::core
