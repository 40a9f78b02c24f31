// The PROBE commands the session passes on ("PROBE set share=", and "PROBE adapt", which brings
// the start's expert placement back and restarts the adaptive tier), and the probe environment of "PROBE rates": the CPU
// expert pool, the RAM copies of the experts, the pool's layer records and the second card's
// decode MoE rings.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/dec_moe_rings.h"
#include "models/qwen4exp/serve/probe_adapt.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

model::Result QfnEngine::probe_command(const std::string& line) {
  if (line.size() >= 10 && line.rfind("PROBE set ", 0) == 0) {
    // The prompt reads lay their reader out per read with the options' CPU share, so a share
    // set here takes effect from the next read.
    const std::string bad = read_probe_set(line, [&](double share) { opts.prefill_cpu_share = share; });
    if (!bad.empty()) return {2, bad};
    return {};
  }
  if (line == "PROBE adapt" || line.rfind("PROBE adapt ", 0) == 0) {
    if (tier != nullptr) tier->refill.wait();
    std::string error;
    if (!probe_adapt(line, error)) return {2, error};
    return {};
  }
  return {1, "PROBE: expected PROBE rates, PROBE set or PROBE adapt"};
}

void QfnEngine::keep_start_placement() {
  start_vram_slots = refs.vram_slot_of != nullptr ? *refs.vram_slot_of : std::vector<int32_t>{};
  const core::PeerExperts* card = refs.second_card;
  start_second_slots = card != nullptr && card->device >= 0 ? card->slot_of : std::vector<int32_t>{};
  start_profile_rank = tier != nullptr ? tier->profile_rank : std::vector<int32_t>{};
}

namespace {

std::string cuda_text(cudaError_t e) {
  cudaGetLastError();
  return cudaGetErrorString(e);
}

// One copy of the restore: the slot, the expert wanted there and the one it holds now, with the
// RAM place the occupant was copied to.
struct RestoreCopy {
  int32_t slot = -1;
  int32_t wanted = -1;
  int32_t occupant = -1;
  uint64_t place = 0;
  void* place_host = nullptr;
  bool occupant_copied = false;
};

void release_places(core::FileExpertSource* file, const std::vector<RestoreCopy>& batch, size_t from, int64_t experts) {
  for (size_t j = from; j < batch.size(); ++j)
    if (batch[j].occupant_copied && file != nullptr) file->give_place(batch[j].occupant / experts, batch[j].place);
}

int32_t slot_word(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w & 0xFFFFFFFFu)); }
int32_t expert_word(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w >> 32)); }

}  // namespace

bool QfnEngine::probe_adapt(const std::string& line, std::string& error) {
  const auto started = std::chrono::steady_clock::now();
  // 1. The tier this restarts.
  if (tier == nullptr || !tier->on() || !tier->adaptive_allowed || refs.vram_slot_of == nullptr ||
      refs.vram_slot_of->empty() || refs.cache == nullptr) {
    error = "PROBE adapt: needs the adaptive tier on the main card (--adapt-every and --adapt-swaps above 0, no layer "
            "split)";
    return false;
  }
  core::PeerExperts* second = refs.second_card != nullptr && refs.second_card->device >= 0 ? refs.second_card : nullptr;
  bool further = false;
  for (const core::PeerExperts* p : refs.more_peers) further = further || (p != nullptr && p->device >= 0);
  if (further || (second != nullptr && tier->peer_exclusive)) {
    error = "PROBE adapt: not with more than one peer card or an exclusive peer tier";
    return false;
  }
  std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  const int64_t L = refs.shape.layers, E = refs.shape.experts, n = L * E;
  if (start_vram_slots.size() != slot_of.size()) {
    error = "PROBE adapt: the start's expert placement was not kept";
    return false;
  }
  // 2, 3. The settings, from the run's.
  ProbeAdaptSettings s{tier->settings().adapt_every, tier->settings().adapt_swaps, tier->adapt_decay, ""};
  if (!read_probe_adapt(line, s, error)) return false;
  // 4. A read's buffers in lent slots would be overwritten.
  for (const PromptCard& c : prompt_cards)
    if (!c.lent.empty()) {
      error = "PROBE adapt: a prompt's loan is still out";
      return false;
    }
  // 5, 6. The ranks and the wanted placement.
  std::vector<int32_t> ranks = start_profile_rank;
  std::vector<std::pair<int32_t, int32_t>> main_list, second_list;
  const bool second_kept = !start_second_slots.empty() && static_cast<int64_t>(start_second_slots.size()) == n;
  if (s.profile.empty()) {
    for (int64_t i = 0; i < n; ++i) {
      if (start_vram_slots[static_cast<size_t>(i)] >= 0)
        main_list.emplace_back(start_vram_slots[static_cast<size_t>(i)], static_cast<int32_t>(i));
      if (second_kept && start_second_slots[static_cast<size_t>(i)] >= 0)
        second_list.emplace_back(start_second_slots[static_cast<size_t>(i)], static_cast<int32_t>(i));
    }
  } else {
    for (int64_t l = 1; l < L; ++l)
      if (layer_blob_bytes(l) != layer_blob_bytes(0)) {
        error = "PROBE adapt: profile= needs one blob size";
        return false;
      }
    std::vector<core::ExpertPair> pairs;
    uint64_t profile_slots = 0;
    std::string why;
    if (!core::read_expert_profile(s.profile, L, E, pairs, profile_slots, why)) {
      error = "PROBE adapt: " + why;
      return false;
    }
    if (refs.peer_hot_share > 0.0) {
      int64_t head = 0, rank = 0;
      split_by_ratio(pairs, refs.peer_hot_share, head, rank);
    }
    const auto flat_of = [&](const core::ExpertPair& p) -> int64_t {
      return p.first >= 0 && p.first < L && p.second >= 0 && p.second < E ? int64_t{p.first} * E + p.second : -1;
    };
    // The slots the start's profile filled, in its order.
    std::vector<int32_t> main_slots, second_slots;
    for (const core::ExpertPair& p : refs.profile_pairs) {
      const int64_t f = flat_of(p);
      if (f < 0) continue;
      if (start_vram_slots[static_cast<size_t>(f)] >= 0)
        main_slots.push_back(start_vram_slots[static_cast<size_t>(f)]);
      else if (second_kept && start_second_slots[static_cast<size_t>(f)] >= 0)
        second_slots.push_back(start_second_slots[static_cast<size_t>(f)]);
    }
    // The new profile's best experts take them, the main card's first.
    std::vector<uint8_t> taken(static_cast<size_t>(n), 0);
    const auto deal = [&](const std::vector<int32_t>& slots, std::vector<std::pair<int32_t, int32_t>>& out) {
      size_t next = 0;
      for (const core::ExpertPair& p : pairs) {
        if (next == slots.size()) break;
        const int64_t f = flat_of(p);
        if (f < 0 || taken[static_cast<size_t>(f)]) continue;
        taken[static_cast<size_t>(f)] = 1;
        out.emplace_back(slots[next++], static_cast<int32_t>(f));
      }
    };
    deal(main_slots, main_list);
    deal(second_slots, second_list);
    const int32_t absent = static_cast<int32_t>(pairs.size());
    ranks.assign(static_cast<size_t>(n), absent);
    for (size_t j = 0; j < pairs.size(); ++j) {
      const int64_t f = flat_of(pairs[j]);
      if (f >= 0 && ranks[static_cast<size_t>(f)] == absent) ranks[static_cast<size_t>(f)] = static_cast<int32_t>(j);
    }
  }
  // 7. Nothing in flight: the pending window kept, the peers' and the tier's swaps ended.
  if (!commit_windows(error)) return false;
  tier->tier_sync(true);
  if (!tier->drain()) {
    error = "PROBE adapt: an adaptive swap failed";
    return false;
  }
  if (second != nullptr) second->finish_swaps(true);
  core::DeviceScope scope(main_device);
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    error = "PROBE adapt: " + cuda_text(e);
    return false;
  }

  // 8. The main card, in at most two passes of batches.
  core::ExpertCache& cache = *refs.cache;
  core::FileExpertSource* file = file_source;
  core::ExpertSource* source = refs.expert_source;
  cudaStream_t stream = tier->refill_stream;
  const int64_t slots = cache_slots(cache);
  std::vector<int32_t> occupant(static_cast<size_t>(slots), -1);
  for (int64_t f = 0; f < n; ++f) {
    const int32_t sl = slot_of[static_cast<size_t>(f)];
    if (sl >= 0 && sl < slots) occupant[static_cast<size_t>(sl)] = static_cast<int32_t>(f);
  }
  const auto blob_of = [&](int64_t flat) { return static_cast<uint64_t>(layer_blob_bytes(flat / E)); };
  std::vector<uint64_t> work;
  restore_assignments(main_list, slot_of, occupant, work, [&](int32_t slot, int32_t expert) {
    return slot_fits(cache.slot_offsets, slot, blob_of(expert));
  });
  // Slots a failed refill still owes to their displaced experts stay theirs: the refill would
  // otherwise give such a slot to a second expert.
  std::vector<uint8_t> owed(static_cast<size_t>(slots), 0);
  for (const DisplacedExpert& d : displaced)
    if (d.slot >= 0 && d.slot < slots) owed[static_cast<size_t>(d.slot)] = 1;
  std::erase_if(work, [&](uint64_t w) { return owed[static_cast<size_t>(slot_word(w))] != 0; });

  int64_t moved = 0, peer_moved = 0, kept = 0;
  const bool live = file != nullptr && file->live_swaps();
  for (int pass = 0; pass < 2 && !work.empty(); ++pass) {
    std::vector<uint64_t> later;
    size_t at = 0;
    while (true) {
      // a. The batch: entries whose expert is not in VRAM, with their occupants copied out.
      std::vector<RestoreCopy> batch;
      for (; at < work.size(); ++at) {
        RestoreCopy c;
        c.slot = slot_word(work[at]);
        c.wanted = expert_word(work[at]);
        if (slot_of[static_cast<size_t>(c.wanted)] >= 0) {
          later.push_back(work[at]);
          continue;
        }
        c.occupant = occupant[static_cast<size_t>(c.slot)];
        if (c.occupant >= 0 && live && file->is_resident(c.wanted / E, c.wanted % E) &&
            !file->is_resident(c.occupant / E, c.occupant % E)) {
          c.place_host = file->take_place(c.occupant / E, c.place);
          if (c.place_host == nullptr) {
            if (batch.empty()) {
              error = "PROBE adapt: no free RAM place for an evicted expert";
              return false;
            }
            break;
          }
          if (const cudaError_t e = cudaMemcpyAsync(c.place_host, cache.slot_ptr(c.slot), blob_of(c.occupant),
                                                    cudaMemcpyDeviceToHost, stream);
              e != cudaSuccess) {
            error = "PROBE adapt: an eviction copy failed: " + cuda_text(e);
            cudaStreamSynchronize(stream);
            cudaGetLastError();
            file->give_place(c.occupant / E, c.place);
            release_places(file, batch, 0, E);
            return false;
          }
          c.occupant_copied = true;
        }
        batch.push_back(c);
      }
      // b. The pass ends with an empty batch.
      if (batch.empty()) break;
      if (const cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
        error = "PROBE adapt: " + cuda_text(e);
        release_places(file, batch, 0, E);
        return false;
      }
      // c. The occupants leave VRAM, into their RAM places when they were copied.
      for (size_t j = 0; j < batch.size(); ++j) {
        const RestoreCopy& c = batch[j];
        if (c.occupant < 0) continue;
        if (c.occupant_copied && !file->adopt(c.occupant / E, c.occupant % E, c.place)) {
          release_places(file, batch, j, E);
          tier->publish_residency();
          error = "PROBE adapt: an evicted expert has no RAM place";
          return false;
        }
        slot_of[static_cast<size_t>(c.occupant)] = -1;
        occupant[static_cast<size_t>(c.slot)] = -1;
        source->note_kept(c.occupant / E, c.occupant % E);  // left VRAM
      }
      // d. The wanted experts into their slots.
      for (const RestoreCopy& c : batch) {
        const void* blob = source->blob(c.wanted / E, c.wanted % E);
        if (blob == nullptr || cudaMemcpyAsync(cache.slot_ptr(c.slot), blob, blob_of(c.wanted), cudaMemcpyHostToDevice,
                                               stream) != cudaSuccess) {
          cudaStreamSynchronize(stream);
          cudaGetLastError();
          tier->publish_residency();
          error = "PROBE adapt: an expert's copy into its slot failed";
          return false;
        }
      }
      // e. Once they landed the tables name them.
      if (const cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
        tier->publish_residency();
        error = "PROBE adapt: " + cuda_text(e);
        return false;
      }
      for (const RestoreCopy& c : batch) {
        slot_of[static_cast<size_t>(c.wanted)] = c.slot;
        occupant[static_cast<size_t>(c.slot)] = c.wanted;
        if (c.occupant_copied) file->evict(c.wanted / E, c.wanted % E);
        source->note_dropped(c.wanted / E, c.wanted % E);  // entered VRAM
        ++moved;
      }
    }
    if (pass == 1) kept += static_cast<int64_t>(later.size());
    work = std::move(later);
  }
  // 9. The tables published and the prompt loan planned for the cache as it is.
  tier->publish_residency();
  if (verify.tail != nullptr) {
    std::string why;
    if (!verify.upload_moe_tables(why)) platform::log_warning(kServeTag, "%s", why.c_str());
  }
  replan_loan();

  // 10. The second card: its wanted experts that are not in VRAM now.
  if (second != nullptr) {
    second->finish_swaps(true);
    const int64_t peer_slots = std::max<int64_t>(second->slots.usable_slots, 0);
    std::vector<int32_t> held(static_cast<size_t>(peer_slots), -1);
    for (size_t f = 0; f < second->slot_of.size(); ++f) {
      const int32_t sl = second->slot_of[f];
      if (sl >= 0 && sl < peer_slots) held[static_cast<size_t>(sl)] = static_cast<int32_t>(f);
    }
    std::vector<std::pair<int32_t, int32_t>> wanted;
    for (const auto& p : second_list) {
      if (slot_of[static_cast<size_t>(p.second)] >= 0)
        ++kept;
      else
        wanted.push_back(p);
    }
    std::vector<uint64_t> copies;
    restore_assignments(wanted, second->slot_of, held, copies, [&](int32_t slot, int32_t expert) {
      return slot_fits(second->slots.slot_offsets, slot, blob_of(expert));
    });
    std::vector<core::PeerExperts::Pair> placement;
    for (uint64_t w : copies) placement.emplace_back(slot_word(w), expert_word(w));
    std::string why;
    if (!second->place(placement, peer_moved, why)) {
      error = "PROBE adapt: " + why;
      return false;
    }
  }

  // 11. The counts start again from the restored placement.
  std::fill(pool_window.route_counts.begin(), pool_window.route_counts.end(), 0.0f);
  std::fill(tier->profile_sums.begin(), tier->profile_sums.end(), 0.0);
  adapt_windows = 0;
  tier->adapt_burst = false;
  tier->profile_rank = std::move(ranks);
  // 12. The settings for the rest of the run.
  opts.adapt_every = s.every;
  opts.adapt_swaps = s.swaps;
  opts.adapt_decay = s.decay;
  opts.adapt_decay_given = true;
  TierSettings& t = tier->settings();
  t.adapt_every = s.every;
  t.adapt_swaps = s.swaps;
  t.adapt_decay = s.decay;
  t.adapt_decay_given = true;
  tier->adapt_decay = s.decay;
  // 13. The reply line.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  platform::protocol_printf("PROBE end adapt every=%d swaps=%d decay=%.3f moved=%lld peer_moved=%lld kept=%lld ms=%.0f\n",
                            s.every, s.swaps, static_cast<double>(s.decay), static_cast<long long>(moved),
                            static_cast<long long>(peer_moved), static_cast<long long>(kept), ms);
  return true;
}

model::Result QfnEngine::probe_env(core::ProbeEnv& env) {
  // No refill may move experts while the probe measures.
  if (tier != nullptr) tier->refill.wait();
  env.pool = refs.pool;
  core::ExpertSource* source = refs.expert_source;
  const int64_t layers = refs.shape.layers, experts = refs.shape.experts;
  env.blob = [source, layers, experts](int64_t layer, int64_t expert) -> const void* {
    if (source == nullptr || layer < 0 || layer >= layers || expert < 0 || expert >= experts) return nullptr;
    return source->peek(layer, expert);
  };
  const pack::ExpertLayout& layout = pack::expert_layout();
  env.layout = layout.present ? layout.rows : std::vector<kernels::cpu::ActivationFormat>{};
  env.layers = layers;
  env.experts = experts;
  env.top_k = static_cast<int>(refs.top_k);
  const core::PeerExperts* card = refs.second_card;
  env.peer_device = card != nullptr && card->device >= 0 ? card->device : -1;
  env.peer_path = std::make_shared<DecMoeRings>();
  return {};
}

}  // namespace trevik::models::qwen4exp::serve
