/*
 * Assigns the profiled experts to cache slots on CUDA0 and on each further card of a layer split,
 * hands the reads to the load plan, and then runs the rest of the chain. The slots are checked by
 * steps appended to post_steps, since the blobs arrive in the load pass and not here. Before
 * filling, it compares the model's size with the VRAM and RAM at hand and warns when part must
 * come from the SSD. Later stages get two callbacks that tell how much VRAM a card gives to the
 * GDN split and how much the peer cards have left.
 */
#include <cuda_runtime.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "core/ram_admission.h"
#include "models/qwen4exp/state/card_split.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/expert_layout.h"
#include "pack/load_plan.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr int64_t kMib = int64_t{1} << 20;
constexpr uint64_t kGib = uint64_t{1} << 30;

uint64_t blob_bytes(int64_t layer) {
  const pack::ExpertLayout& layout = pack::expert_layout();
  // A layer outside the layout counts as 0 bytes instead of indexing past the table.
  return layer >= 0 && layer < static_cast<int64_t>(layout.blob_bytes.size())
             ? layout.blob_bytes[static_cast<size_t>(layer)]
             : 0;
}

// Reads the card's slot of its first profiled pair back against the source's blob.
bool check_first_slot(core::ExpertCache& cache, core::ExpertSource& source, const core::ExpertPair& first, int device,
                      std::string& error) {
  core::DeviceScope scope(device);
  const int32_t slot = cache.slot_of(first.first, first.second);
  const void* blob = source.blob(first.first, first.second);
  // Without a slot or a source blob there is nothing to compare, so both end in the same message.
  if (slot < 0 || blob == nullptr) {
    error = "the profile's first expert " + std::to_string(first.first) + "/" + std::to_string(first.second) +
            " holds no slot";
    return false;
  }
  // The length passed is the layer's own blob size, not the slot's, because sized slots are
  // rounded up to 256 bytes.
  return cache.verify_slot(slot, blob, error, static_cast<int64_t>(blob_bytes(first.first)));
}

}  // namespace

int cache_fill(Context& c) {
  const Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  int64_t cached = 0;
  // A model without experts has nothing to fill, but later stages still find both callbacks set.
  // These two capture nothing, so they don't depend on this frame.
  if (g.experts == 0) {
    c.cached_bytes = 0;
    c.split_room = [](int) { return 0ll; };
    c.peer_room = [] { return 0ull; };
    return next_stage(c);
  }

  // The VRAM a card keeps for the GDN split's layers (the head's split share joins it once the
  // sessions stage loads a head).
  const pack::DenseTensors* tensors = c.tensors;
  const auto split_room = [tensors, &c, &o](int card) -> long long {
    if (tensors == nullptr) return 0;
    return static_cast<long long>(gdn_split_bytes(*tensors, c.shape, card, o.peer_card));
  };
  // Sums the room for experts on the peer cards as it is at the moment of the call, so the answer
  // changes as later stages allocate.
  const auto peer_room = [&c, &o, split_room]() -> unsigned long long {
    if (o.peer_card < 0) return 0;
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
      // Reading the error clears it, so a later CUDA check doesn't pick up this failure.
      cudaGetLastError();
      return 0;
    }
    unsigned long long sum = 0;
    for (const int32_t card : o.peer_cards) {
      if (card >= count) continue;
      core::DeviceScope scope(card);
      size_t free = 0, total = 0;
      if (core::cuda_mem_get_info(free, total) != 0) {
        cudaGetLastError();
        continue;
      }
      int64_t left = static_cast<int64_t>(free);
      // The prompt path's share and the GDN split with CUDA0 weigh on the one main peer card; the
      // others lose just their reserve and staging buffers.
      if (card == o.peer_card) {
        left -= static_cast<int64_t>(c.peer_share_bytes ? c.peer_share_bytes() : 0);
        left -= split_room(0);
      }
      // The reserve counts as at least 128 MiB: with 1000 MiB free and a reserve of 50, 872 MiB
      // remain before staging is taken off.
      left -= std::max<int64_t>(o.peer_reserve_mib, 128) * kMib;
      left -= core::peer_staging_bytes(c.shape.hidden, c.shape.expert_width);
      // Clamped per card, so an overdrawn card adds nothing instead of eating into another card's
      // room.
      sum += static_cast<unsigned long long>(std::max<int64_t>(left, 0));
    }
    cudaGetLastError();
    return sum;
  };

  const std::vector<core::ExpertPair>& pairs = *c.profile_pairs;
  core::ExpertCache* cache = c.cache;
  const int64_t slots = cache != nullptr ? cache->n_slots : 0;

  // Whether VRAM and RAM together hold the model.
  if (c.model_bytes != 0 && c.experts_mapped) {
    if (const std::optional<uint64_t> ram_free = core::host_free_ram(); ram_free) {
      const uint64_t experts_total = c.expert_bytes;
      uint64_t held = 0;
      // Slots go to the pairs in rank order, so the first `slots` pairs are the ones VRAM will
      // hold.
      for (size_t i = 0; i < pairs.size() && static_cast<int64_t>(i) < slots; ++i) held += blob_bytes(pairs[i].first);
      const uint64_t in_vram = std::min(experts_total, held) + c.weight_bytes;
      const bool resident = o.resident_mode;
      const uint64_t keep = static_cast<uint64_t>(std::max<int64_t>(o.ram_floor, 0));
      uint64_t ram = ram_above_floor(*ram_free, keep, resident);
      if ((o.resident_mode || o.resident_cpu) && (o.resident_budget_given || resident)) {
        // A resident copy gives up a further 256 MiB of RAM, and an explicit budget then caps what
        // is left.
        ram = ram > 256 * static_cast<uint64_t>(kMib) ? ram - 256 * static_cast<uint64_t>(kMib) : 0;
        if (o.resident_budget_given) ram = std::min<uint64_t>(ram, o.resident_budget);
      }
      const uint64_t rest = experts_total - std::min(experts_total, held);
      const uint64_t peer = std::min<uint64_t>(rest, peer_room());
      if (peer + in_vram + ram < c.model_bytes) {
        // RAM counts only up to the experts that no card holds. With 90 GiB of experts, 10 of
        // weights, 20 in slots, 10 on peers and 50 of RAM, the fit is 10 + 30 + 50 = 90 GiB
        // against a model of 100, so the warning appears.
        const uint64_t fit = peer + in_vram + std::min(rest - peer, ram);
        if (fit < c.model_bytes)
          platform::log_warning("trevik", "model %.1f GiB, free VRAM + RAM %.1f GiB: the rest is read from the SSD "
                                "while generating (slow)",
                                static_cast<double>(c.model_bytes) / kGib, static_cast<double>(fit) / kGib);
      }
    }
  }

  // CUDA0's slots, filled from the profile in rank order in the start's load pass.
  std::vector<PostStep>& post = *c.post_steps;
  if (!pairs.empty() && c.expert_source != nullptr && cache != nullptr && slots > 0) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(pairs.size()), slots);
    std::vector<uint64_t> packed;
    std::vector<int32_t> slot_list;
    uint64_t bytes = 0;
    for (int64_t i = 0; i < n; ++i) {
      const core::ExpertPair& p = pairs[static_cast<size_t>(i)];
      const int32_t s = cache->assign_slot(p.first, p.second);
      // Stopping at the first refusal keeps the filled pairs an unbroken run from the top of the
      // profile, which the check of the first pair below relies on.
      if (s < 0) break;
      // The layer goes in the low 32 bits and the expert in the high ones: layer 3, expert 5 gives
      // 5 * 2^32 + 3. The casts through uint32_t keep a sign from spreading into the other half.
      packed.push_back(static_cast<uint64_t>(static_cast<uint32_t>(p.first)) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(p.second)) << 32));
      slot_list.push_back(s);
      bytes += blob_bytes(p.first);
    }
    std::string error;
    if (!core::FileExpertSource::fill_cache_slot(*c.plan, *c.expert_source, *cache, 0, packed.data(),
                                                 slot_list.data(), static_cast<int64_t>(packed.size()), error)) {
      platform::log_error(kGenerateTag, "the profile fill failed: %s", error.c_str());
      return 1;
    }
    if (!packed.empty()) {
      core::ExpertSource* source = c.expert_source;
      const core::ExpertPair first = pairs.front();
      // The step runs after this block is gone, so it copies the pair and the pointers; the cache
      // and the source themselves must live until then.
      post.push_back([cache, source, first](std::string& why) { return check_first_slot(*cache, *source, first, 0, why); });
    }
    platform::log_info(kGenerateTag,
                       "pre-filled %lld of %lld slots from the profile (%.0f MB, read in the start's pass; slot 0 "
                       "verified after it)",
                       static_cast<long long>(packed.size()), static_cast<long long>(n),
                       static_cast<double>(bytes) / 1e6);
    cached += static_cast<int64_t>(bytes);
  }
  // Each further card of a layer split: a cache sized to its room and its pairs, filled in the
  // same pass.
  if (c.split_stages != nullptr && c.expert_source != nullptr) {
    for (const std::unique_ptr<SplitStage>& stage : *c.split_stages) {
      SplitStage& st = *stage;
      // Without a room callback the room is 0, which ends below as "no room".
      const int64_t room = c.stage_room ? c.stage_room(st.device, true, 0) : 0;
      core::DeviceScope scope(st.device);
      size_t free = 0, total = 0;
      if (core::cuda_mem_get_info(free, total) != 0) cudaGetLastError();
      platform::log_info(kGenerateTag, "layer split, CUDA%d: %.2f GiB free of %.2f, room for experts %.2f GiB",
                         st.device, static_cast<double>(free) / kGib, static_cast<double>(total) / kGib,
                         static_cast<double>(room) / kGib);
      std::vector<uint64_t> sizes;
      int64_t sum = 0;
      for (const core::ExpertPair& p : st.pairs) {
        // Each slot is rounded up to 256 bytes, so a blob of 1000 takes 1024. The loop ends at the
        // first pair that doesn't fit, even if a smaller one follows, so sizes[i] belongs to
        // st.pairs[i].
        const auto bytes = static_cast<int64_t>((blob_bytes(p.first) + 255) / 256 * 256);
        if (sum + bytes > room) break;
        sum += bytes;
        sizes.push_back(static_cast<uint64_t>(bytes));
      }
      // The text is set beforehand because the || below skips create_sized for an empty list,
      // which would leave the error blank.
      std::string error = sizes.empty() ? "no room" : "";
      if (sizes.empty() || !st.cache.create_sized(sizes, g.layers, g.experts, error)) {
        platform::log_error(kGenerateTag, "layer split, CUDA%d expert cache: %s", st.device, error.c_str());
        return 1;
      }
      std::vector<uint64_t> packed;
      std::vector<int32_t> slot_list;
      uint64_t bytes = 0;
      for (const core::ExpertPair& p : st.pairs) {
        if (static_cast<int64_t>(packed.size()) >= st.cache.n_slots) break;
        const int32_t slot = st.cache.assign_slot(p.first, p.second);
        if (slot < 0) break;
        packed.push_back(static_cast<uint64_t>(static_cast<uint32_t>(p.first)) |
                         (static_cast<uint64_t>(static_cast<uint32_t>(p.second)) << 32));
        slot_list.push_back(slot);
        bytes += blob_bytes(p.first);
      }
      if (!core::FileExpertSource::fill_cache_slot(*c.plan, *c.expert_source, st.cache, st.device, packed.data(),
                                                   slot_list.data(), static_cast<int64_t>(packed.size()), error)) {
        platform::log_error(kGenerateTag, "layer split, CUDA%d profile fill failed: %s", st.device, error.c_str());
        return 1;
      }
      // The step added below looks up the first pair's slot, so a card with no filled slot fails
      // here.
      if (packed.empty()) {
        platform::log_error(kGenerateTag, "layer split, CUDA%d expert cache: nothing filled", st.device);
        return 1;
      }
      core::ExpertSource* source = c.expert_source;
      // Points at the stage itself, which its unique_ptr keeps at one address, and not at the
      // loop's reference.
      SplitStage* at = &st;
      const core::ExpertPair first = st.pairs.front();
      post.push_back([at, source, first](std::string& why) {
        if (check_first_slot(at->cache, *source, first, at->device, why)) return true;
        why = "layer split, CUDA" + std::to_string(at->device) + " expert cache: " + why;
        return false;
      });
      platform::log_info(kGenerateTag,
                         "layer split: CUDA%d runs layers %lld-%lld, expert cache %lld slots (%.2f GiB), %lld of its "
                         "%zu profiled pairs; slot 0 verified",
                         st.device, static_cast<long long>(st.first_layer), static_cast<long long>(st.end_layer - 1),
                         static_cast<long long>(st.cache.n_slots), static_cast<double>(st.cache.arena_bytes()) / kGib,
                         static_cast<long long>(packed.size()), st.pairs.size());
      // Adds plain blob sizes, without the rounding that `sum` includes.
      cached += static_cast<int64_t>(bytes);
    }
    if (!c.split_points->empty())
      platform::log_info(kGenerateTag, "layer split: CUDA0 runs layers 0-%lld",
                         static_cast<long long>(c.split_points->front() - 1));
  }

  c.cached_bytes = cached;
  c.split_room = split_room;
  c.peer_room = peer_room;
  // The room callbacks serve the stages nested in this call and are dropped when the chain
  // returns, because they refer to the Context and the options.
  const int code = next_stage(c);
  c.split_room = nullptr;
  c.peer_room = nullptr;
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
