/*
 * Answers the peer planner's questions from one candidate list: the ranked experts that the main
 * cache lacks. configure must run first, since it stores the settings and builds the list that
 * peer_need sizes and peer_place hands out. Both walk it in the same order, so entry k of the plan
 * refers to candidate k, and the list must not change between the two calls. Cards need open_peer
 * before their room is asked for or experts are placed on them.
 */
#include "models/qwen4exp/start/tier_peers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/expert_layout.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::engine_local {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Gives whole multiples of `to`, which must not be zero: 257 with a step of 256 gives 512, while 0
// and 256 stay as they are.
uint64_t round_up(uint64_t n, uint64_t to) {
  return (n + to - 1) / to * to;
}

// The main cache's arena: the offset table's end, else slots x the slot size.
uint64_t main_arena_bytes(const core::ExpertCache* cache) {
  if (cache == nullptr) return 0;
  if (!cache->slot_offsets.empty()) return cache->slot_offsets.back();
  // Negative counts are clamped to zero first, since a cast to unsigned would turn them into a
  // huge size.
  return static_cast<uint64_t>(std::max<int64_t>(cache->n_slots, 0)) *
         static_cast<uint64_t>(std::max<int64_t>(cache->slot_bytes, 0));
}

int64_t main_slots(const core::ExpertCache* cache) {
  return cache != nullptr ? cache->n_slots : 0;
}

}  // namespace

uint64_t peer_reserve_bytes(int32_t peer_reserve_mib) {
  return static_cast<uint64_t>(std::max(peer_reserve_mib, 128)) * kMiB;
}

uint64_t peer_card_reserve(uint64_t card, uint64_t mapped_bytes, uint64_t split_room, uint64_t prompt_share) {
  // With 1 GiB mapped this is 2 MiB; 700 MiB gives about 1.37 MiB, which the rounding below lifts
  // to 2 MiB.
  uint64_t bytes = mapped_bytes / 512;
  if (card == 1) bytes += split_room + prompt_share;
  return round_up(bytes, kMiB);
}

void TierPeers::configure(TierPeerSettings settings) {
  s_ = std::move(settings);
  candidates_.clear();
  if (s_.ranked == nullptr) return;
  for (const core::ExpertPair& p : *s_.ranked) {
    // A pair outside the configured layers or experts is dropped, so the candidates hold valid
    // indices only.
    if (p.first < 0 || p.first >= s_.layers || p.second < 0 || p.second >= s_.experts) continue;
    if (s_.main_cache != nullptr && s_.main_cache->slot_of(p.first, p.second) >= 0) continue;
    candidates_.emplace_back(p.first, p.second);
  }
}

core::PeerExperts* TierPeers::card(uint64_t i) const {
  if (i == 1) return &first_;
  if (i >= 2 && i - 2 < more_.size()) return more_[i - 2].get();
  return nullptr;
}

bool TierPeers::open_peer(uint64_t i, int32_t device, std::string& error) {
  if (i < 1) {
    error = "peer experts: card 0 is the main card";
    return false;
  }
  while (i >= 2 && more_.size() < i - 1) more_.push_back(std::make_unique<core::PeerExperts>());
  // Card i lives at more_[i - 2], so the loop above fills gaps with tiers not yet set up; opening
  // card 4 first makes three entries. Growing the vector leaves earlier tiers where they are, as
  // it holds pointers.
  core::PeerExperts* p = card(i);
  return p->setup(device, s_.source, s_.layers, s_.experts, s_.width, s_.expert_width, error);
}

int64_t TierPeers::card_room(uint64_t i) {
  core::PeerExperts* p = card(i);
  if (p == nullptr) return 0;
  const uint64_t free = p->free_vram();
  const uint64_t reserve = s_.card_reserve ? s_.card_reserve(i) : 0;
  // Compared before subtracting, because the unsigned difference would wrap when the reserve
  // exceeds the free memory.
  return free > reserve ? static_cast<int64_t>(free - reserve) : 0;
}

model::PeerNeed TierPeers::peer_need() {
  model::PeerNeed need;
  need.kind = 2;
  const pack::ExpertLayout& layout = pack::expert_layout();
  for (const auto& [layer, expert] : candidates_) {
    (void)expert;
    const uint64_t blob = layout.present && static_cast<size_t>(layer) < layout.blob_bytes.size()
                              ? layout.blob_bytes[static_cast<size_t>(layer)]
                              : layout.largest_blob;
    need.sizes.push_back(round_up(blob, 256));
  }
  need.experts = static_cast<int32_t>(s_.experts);
  // The general peer reserve is handed over separately; card_room subtracts only the per-card
  // reserve.
  need.reserve = s_.peer_reserve;
  if (s_.prompt_layers) {
    need.layers = static_cast<int32_t>(s_.layers);
    need.first_layers = 2;
  }
  return need;
}

bool TierPeers::peer_place(const model::PeerPlacement& plan, std::string& error) {
  const long long main = static_cast<long long>(main_slots(s_.main_cache));
  const long long all = static_cast<long long>(s_.layers * s_.experts);
  placed_ = 0;
  if (plan.card_items.size() < 2) {
    platform::log_info(kGenerateTag, "with the main card's %lld experts that is %lld of %lld on the GPUs",
                       main, main, all);
    return true;
  }
  if (s_.plan == nullptr) {
    error = "peer experts: the start has no load plan to read the peer's experts in";
    return false;
  }
  for (size_t i = 1; i < plan.card_items.size(); ++i) {
    std::vector<core::PeerExperts::Pair> pairs;
    for (size_t k = 0; k < plan.item_card.size() && k < candidates_.size(); ++k)
      if (plan.item_card[k] == static_cast<int32_t>(i)) pairs.push_back(candidates_[k]);
    core::PeerExperts* p = card(i);
    if (p == nullptr) {
      error = "peer experts: card " + std::to_string(i) + " was not opened";
      return false;
    }
    if (!p->fill(pairs, *s_.plan, error)) return false;
    // The reads finish after this call, so their errors are checked in a later step. The lambda
    // keeps the raw tier pointer, so the tier must outlive the post steps.
    if (s_.post_steps != nullptr)
      s_.post_steps->push_back([p](std::string& why) { return p->check_error(why); });
    placed_ += static_cast<int64_t>(pairs.size());
    platform::log_info(kGenerateTag, "peer GPU %d: %lld experts, %.2f GiB (read in the start's pass)",
                       p->device, static_cast<long long>(pairs.size()),
                       static_cast<double>(p->slots.used_bytes()) / kGiB);
  }
  platform::log_info(kGenerateTag, "with the main card's %lld experts that is %lld of %lld on the GPUs", main,
                     main + static_cast<long long>(placed_), all);
  return true;
}

std::string TierPeers::main_text() {
  char text[96];
  std::snprintf(text, sizeof text, "dense, KV, %lld experts (%.1f GiB)",
                static_cast<long long>(main_slots(s_.main_cache)),
                static_cast<double>(main_arena_bytes(s_.main_cache)) / kGiB);
  return text;
}

}  // namespace trevik::models::qwen4exp::engine_local
