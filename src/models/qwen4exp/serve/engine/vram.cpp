// The engine's memory step: "VRAM [reserve_mib]" shrinks the main card's segmented expert cache
// (after giving the dropped slots' experts RAM homes) or grows it back and refills the regained
// slots; SLEEP and WAKE run it with the largest reserve and with the default one, around the
// peer cards' own sleep and wake and the RAM copy's driver registration.
#include <cuda_runtime.h>

#include <algorithm>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/tail_moves.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr double kVramMiB = 1048576.0;
constexpr double kVramGiB = 1073741824.0;
// The cache keeps at least this many slots beyond those a prompt chunk borrows.
constexpr int64_t kFloorSlots = 128;
// SLEEP's reserve: the main cache gives back all it can.
constexpr int64_t kSleepReserveMib = int64_t{1} << 30;

using VramClock = std::chrono::steady_clock;

double vram_ms_since(VramClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(VramClock::now() - t0).count();
}

std::string vram_cuda_text(cudaError_t e) { return cudaGetErrorString(e); }

// The reserve of the texts SLEEP and WAKE build: "VRAM" (the default) or "VRAM <MiB>".
bool sleep_reserve(const std::string& text, int64_t default_mib, int64_t& reserve, std::string& error) {
  // The word is optional and so is the space after it: "VRAM 512", "VRAM512" and "512" all give
  // 512. "VRAM 5x", a negative number and a blank after the number are refused.
  size_t at = text.rfind("VRAM", 0) == 0 ? 4 : 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  reserve = default_mib;
  if (at == text.size()) return true;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str() + at, &end, 10);
  if (end == text.c_str() + at || *end != '\0' || v < 0 || errno == ERANGE) {
    error = "expected: VRAM [reserve_mib]";
    return false;
  }
  // The cap also keeps the later product with 1048576 in range: 2^30 MiB is 2^50 bytes.
  reserve = std::min<int64_t>(v, kSleepReserveMib);
  return true;
}

// Gives the byte position where the first slots end, which is the mapped size needed to keep them.
// With an offset table that is the entry at index slots, so the table must have n_slots + 1
// entries; otherwise 200 slots of 3 MiB end at 600 MiB.
int64_t slot_end_bytes(const core::ExpertCache& c, int64_t slots) {
  if (!c.slot_offsets.empty())
    return static_cast<int64_t>(c.slot_offsets[static_cast<size_t>(std::clamp<int64_t>(slots, 0, c.n_slots))]);
  return slots * c.slot_bytes;
}

// A peer object can exist without a card behind it; a negative device marks that.
bool peer_present(const core::PeerExperts* p) { return p != nullptr && p->device >= 0; }

}  // namespace

// The second card comes first, then the others in their own order. sleep_cache keeps its result
// flags and texts by position in this list, so it fetches the list once and uses it throughout.
std::vector<core::PeerExperts*> QfnEngine::peer_cards() const {
  std::vector<core::PeerExperts*> cards;
  if (peer_present(refs.second_card)) cards.push_back(refs.second_card);
  for (core::PeerExperts* p : refs.more_peers)
    if (peer_present(p)) cards.push_back(p);
  return cards;
}

// Takes the layer's size from the pack layout, then from the file source, and last from the
// cache's slot size. A layer outside a table falls through to the next source, and without a cache
// the answer is 0. Copies use this size because a slot may be larger than the layer's blob.
int64_t QfnEngine::layer_blob_bytes(int64_t layer) const {
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (layout.present && layer >= 0 && static_cast<size_t>(layer) < layout.blob_bytes.size())
    return static_cast<int64_t>(layout.blob_bytes[static_cast<size_t>(layer)]);
  if (file_source != nullptr && layer >= 0 && static_cast<size_t>(layer) < file_source->blob_bytes.size())
    return static_cast<int64_t>(file_source->blob_bytes[static_cast<size_t>(layer)]);
  return refs.cache != nullptr ? refs.cache->slot_bytes : 0;
}

// Copies the whole host table to the cards, so callers change vram_slot_of first and publish once
// afterwards. Having no table is a success. The first failed copy ends the run, which leaves the
// cards before it with the new table and the rest with the old one.
bool QfnEngine::publish_residency(std::string& error) {
  if (refs.residency_device == nullptr || refs.vram_slot_of == nullptr || refs.vram_slot_of->empty()) return true;
  // The main card's copy, then each split stage's on its own card.
  const size_t bytes = refs.vram_slot_of->size() * sizeof(int32_t);
  const auto put = [&](int32_t device, int32_t* table) {
    if (table == nullptr) return true;
    core::DeviceScope scope(device);
    const cudaError_t e = cudaMemcpy(table, refs.vram_slot_of->data(), bytes, cudaMemcpyHostToDevice);
    if (e == cudaSuccess) return true;
    cudaGetLastError();
    error = "VRAM: the residency table could not be published: " + vram_cuda_text(e);
    return false;
  };
  if (!put(main_device, refs.residency_device)) return false;
  for (const StageRefs& st : refs.split_stages)
    if (!put(st.device, st.residency_device)) return false;
  return true;
}

// Prepares a shrink to keep slots: experts in slots from keep upwards that have no RAM copy get
// one, read back from the card. The homes are handed out first, filled next and committed last, so
// a failure can still discard them all. It changes no slot table; the caller does that after the
// unmapping.
bool QfnEngine::move_to_ram_homes(int64_t keep, std::string& error) {
  core::FileExpertSource* fs = file_source;
  if (fs == nullptr || !fs->complement_exists || refs.vram_slot_of == nullptr) return true;
  // The slots the prompt loan will take need RAM homes too.
  if (main_lends()) {
    int64_t chunk = 0;
    // The limit can only go down here, so slots that survive the shrink but fall into the loan are
    // covered as well.
    keep = std::min(keep, loan_for_slots(keep, chunk));
  }
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  std::vector<std::pair<int, int>> pairs;
  std::vector<int32_t> slots;
  const std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  for (size_t f = 0; f < slot_of.size(); ++f) {
    // An expert that is not in VRAM has a negative slot and drops out here too.
    if (slot_of[f] < keep) continue;
    // The table is flat, layer by layer: with 64 experts, entry 130 is expert 2 of layer 2.
    const int layer = static_cast<int>(static_cast<int64_t>(f) / experts);
    const int expert = static_cast<int>(static_cast<int64_t>(f) % experts);
    if (fs->is_resident(layer, expert)) continue;
    pairs.emplace_back(layer, expert);
    slots.push_back(slot_of[f]);
  }
  if (pairs.empty()) return true;
  // homes, pairs and slots run in parallel: entry i of each belongs to the same expert.
  std::vector<void*> homes;
  if (!fs->give_homes(pairs, error, homes)) return false;
  core::DeviceScope scope(main_device);
  std::string failure;
  for (size_t i = 0; i < pairs.size() && failure.empty(); ++i) {
    // The copies are only queued here; one wait after the loop covers them all.
    const cudaError_t e = cudaMemcpyAsync(homes[i], refs.cache->slot_ptr(slots[i]),
                                          static_cast<size_t>(layer_blob_bytes(pairs[i].first)),
                                          cudaMemcpyDeviceToHost, nullptr);
    if (e != cudaSuccess) failure = "copying an expert to RAM failed: " + vram_cuda_text(e);
  }
  // The wait happens even when queuing failed part way, because the copies queued before that
  // still write into the homes that discard_moves is about to take back.
  const cudaError_t w = cudaDeviceSynchronize();
  if (failure.empty() && w != cudaSuccess) failure = "copying the experts to RAM failed: " + vram_cuda_text(w);
  if (!failure.empty()) {
    cudaGetLastError();
    fs->discard_moves();
    error = failure;
    return false;
  }
  // Only now do the homes hold complete bytes, so only now may they count as RAM copies.
  fs->commit_moves();
  platform::log_info(kServeTag, "VRAM: %zu experts moved from the cache to RAM (%.0f MiB held)", pairs.size(),
                     static_cast<double>(fs->region_bytes()) / kVramMiB);
  return true;
}

// Fills the usable slots that displaced lists. It first picks an expert per slot and enters it in
// the host tables, then queues the copies, waits for them, takes back what did not land and
// publishes the result. Pairs that could not be served go back to displaced for a later call. With
// skip_peer_held an expert that the second card holds is passed over. On false, failure holds the
// first error, prefix included.
bool QfnEngine::refill_displaced(const char* prefix, bool skip_peer_held, std::string& failure) {
  failure.clear();
  core::ExpertCache* cache = refs.cache;
  std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  const int64_t now = cache->usable_slots;
  const bool homes = file_source != nullptr && file_source->complement_exists;
  const std::vector<float>& counts = pool_window.route_counts;
  struct Fill {
    DisplacedExpert pair;
    int32_t expert = -1;
    const void* host = nullptr;
    int64_t bytes = 0;
  };
  std::vector<Fill> fills;
  std::vector<DisplacedExpert> stay;
  // The residency table and the cache's own slot_map must agree, so both are written together. The
  // map uses the cache's n_expert as its row length, which is why the flat index is taken apart
  // and built again.
  const auto set_slot = [&](int32_t flat, int32_t slot) {
    slot_of[static_cast<size_t>(flat)] = slot;
    const int64_t l = flat / experts, e = flat % experts;
    if (static_cast<size_t>(l * cache->n_expert + e) < cache->slot_map.size())
      cache->slot_map[static_cast<size_t>(l * cache->n_expert + e)] = slot;
  };
  // A failure gives the walked slots back: their pairs stay displaced.
  const auto undo = [&](size_t from) {
    for (size_t i = from; i < fills.size(); ++i) {
      set_slot(fills[i].expert, -1);
      stay.push_back(fills[i].pair);
    }
    fills.resize(std::min(from, fills.size()));
  };
  // An expert that may take a slot: not in VRAM, with a RAM copy when the source keeps them,
  // and (for the elastic KV) not held by the second card.
  const auto candidate = [&](int32_t f) {
    if (slot_of[static_cast<size_t>(f)] >= 0) return false;
    const int64_t l = f / experts, e = f % experts;
    if (homes && !file_source->is_resident(l, e)) return false;
    return !(skip_peer_held && peer_present(refs.second_card) && refs.second_card->slot_for(l, e) >= 0);
  };
  size_t walked = 0;
  // Slots beyond the mapped end cannot be filled yet, so their pairs wait for a later growth.
  for (; walked < displaced.size(); ++walked) {
    const DisplacedExpert pair = displaced[walked];
    if (pair.slot >= now) {
      stay.push_back(pair);
      continue;
    }
    int32_t pick = -1;
    // The expert that used to own the slot has first claim. Without skip_peer_held only its
    // absence from VRAM is checked here; a missing RAM copy then shows up as a null blob below and
    // ends the refill.
    const bool own = skip_peer_held ? candidate(pair.expert) : slot_of[static_cast<size_t>(pair.expert)] < 0;
    if (own) {
      pick = pair.expert;
    } else {
      // The hottest candidate of the layer; the first wins ties.
      const int64_t layer = pair.expert / experts;
      float best = 0.0f;
      // Candidates 3, 5 and 7 with counts 0.2, 0.9 and 0.9 give 5. The test for pick < 0 lets a
      // candidate with count 0 be chosen when nothing better exists, which also covers an empty
      // count table.
      for (int64_t e = 0; e < experts; ++e) {
        const int64_t f = layer * experts + e;
        if (!candidate(static_cast<int32_t>(f))) continue;
        const float c = static_cast<size_t>(f) < counts.size() ? counts[static_cast<size_t>(f)] : 0.0f;
        if (pick < 0 || c > best) {
          pick = static_cast<int32_t>(f);
          best = c;
        }
      }
    }
    // With no candidate left in the layer the pair is dropped altogether: it is not put into stay,
    // so refill_owed no longer counts this slot.
    if (pick < 0) continue;
    const int64_t layer = pick / experts;
    const void* host = refs.expert_source != nullptr ? refs.expert_source->blob(layer, pick % experts) : nullptr;
    if (host == nullptr) {
      failure = std::string(prefix) + "refilling the cache failed: an expert has no RAM copy";
      break;
    }
    fills.push_back({pair, pick, host, layer_blob_bytes(layer)});
    // Entered before any copy is queued, so that the next pair of the same layer cannot choose
    // this expert again. The undo takes it back if the copy fails.
    set_slot(pick, pair.slot);
  }
  if (!failure.empty()) {
    // Nothing was queued: every walked slot goes back, the unwalked pairs stay.
    undo(0);
    // The pair that failed was not counted as walked. A failure at index 3 of 10 brings the fills
    // of 0 to 2 back through the undo and adds 3 to 9 here.
    stay.insert(stay.end(), displaced.begin() + static_cast<std::ptrdiff_t>(walked), displaced.end());
  } else {
    // With a RAM complement the copies then run through host memory in ascending address order,
    // and so do the ranges reported to the file source.
    if (homes)
      std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) { return a.host < b.host; });
    size_t queued = 0;
    for (; queued < fills.size(); ++queued) {
      const Fill& f = fills[queued];
      // The range is reported before the copy that reads it is queued, and a refusal stops the
      // queue at this entry.
      if (file_source != nullptr && !file_source->note_host_write(f.host, static_cast<uint64_t>(f.bytes))) {
        failure = std::string(prefix) + "the RAM copy could not be registered again";
        break;
      }
      std::string message;
      if (!cache->fill_slot_queued(f.pair.slot, f.host, message, f.bytes)) {
        failure = std::string(prefix) + "refilling the cache failed: " + message;
        break;
      }
    }
    std::string message;
    if (!cache->sync_queued(message)) {
      // The queued copies' bytes are not known to have landed: none of them counts.
      if (failure.empty()) failure = std::string(prefix) + message;
      queued = 0;
    }
    // The first queued fills keep their slots and the rest go back. If entry 4 of 10 fails, 0 to 3
    // stay in VRAM and 4 to 9 are displaced again; after a failed wait queued is 0 and all of them
    // return.
    undo(queued);
  }
  displaced = std::move(stay);
  std::string published;
  // Published after failures as well, since some fills may have landed and the cards must see the
  // same table as the host. An earlier failure keeps its text.
  if (!publish_residency(published) && failure.empty()) failure = published;
  return failure.empty();
}

// Mode 0 is the VRAM request itself; sleep_cache passes 1, which changes the parsing and skips the
// --vram-elastic and peer card checks. The step shrinks when less than the reserve is free, grows
// when segments are unmapped or slots are owed, and otherwise only reports. The status line goes
// to status when given, else to stdout.
bool QfnEngine::vram_step(const std::string& text, std::string& error, int mode, std::string* status) {
  const VramClock::time_point t0 = VramClock::now();
  // 1-2. The reserve.
  int64_t reserve = 0;
  if (mode == 0 ? !vram_request_reserve(text, opts.vram_reserve_mib, reserve, error)
                : !sleep_reserve(text, opts.vram_reserve_mib, reserve, error))
    return false;
  // 3-5. What the step needs.
  core::ExpertCache* cache = refs.cache;
  if (mode == 0 && !opts.vram_elastic) {
    error = "VRAM needs an engine started with --vram-elastic (one NVIDIA GPU, --serve)";
    return false;
  }
  if (cache == nullptr || !cache->segmented() || refs.vram_slot_of == nullptr) {
    error = mode == 0 ? "VRAM needs an engine started with --vram-elastic (one NVIDIA GPU, --serve)"
                      : "SLEEP needs a segmented expert cache (an elastic KV cache or --vram-elastic)";
    return false;
  }
  if (mode == 0 && peer_present(refs.second_card)) {
    error = "VRAM: not with a peer card (gpu-mode peer)";
    return false;
  }
  // 5. Not while a prompt has lent slots out.
  for (const PromptCard& c : prompt_cards)
    if (!c.lent.empty()) {
      // The borrowed slots belong to the range that a resize could unmap or refill, so the loan
      // has to end first.
      error = "VRAM: a prompt's loan is still out";
      return false;
    }
  // 6. Settle the cards and the adaptive tier.
  if (!commit_windows(error)) return false;
  if (std::string why; !settle_tier(why)) {
    error = "VRAM: " + why;
    return false;
  }
  core::DeviceScope scope(main_device);
  // Work already queued may still read the slots, so the card is drained before anything is
  // measured, moved or unmapped.
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    cudaGetLastError();
    error = "VRAM: " + vram_cuda_text(e);
    return false;
  }
  // 7. Measure.
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    // An unknown amount counts as nothing free, so any reserve above 0 then leads to the shrinking
    // branch.
    free = 0;
  }
  const int64_t used = cache->used_bytes();
  const int64_t before = cache->usable_slots;
  const int64_t full = cache->n_slots;
  // The slots a 256-token prompt chunk borrows when the main card lends.
  const int64_t need = main_lends() ? slots_for_chunk(prompt_cards.front(), 256) : 0;
  // The size at which exactly the reserve would stay free. With 20 GiB mapped, 1 GiB free and a
  // reserve of 3072 MiB the target is 18 GiB. SLEEP's reserve makes it far below zero, and the
  // floor takes over.
  int64_t target = used + static_cast<int64_t>(free) - reserve * 1048576;
  std::string note;
  std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  if (static_cast<int64_t>(free) < reserve * 1048576) {
    // 8. Shrink, down to the floor at most.
    const int64_t floor_bytes = slot_end_bytes(*cache, std::clamp<int64_t>(need + kFloorSlots, 0, full));
    // If a chunk borrows 300 slots the floor is the end of slot 428, or the whole cache if that
    // has fewer slots.
    if (target < floor_bytes) {
      target = floor_bytes;
      note = " (the cache keeps its smallest size: the prompt path's buffers)";
    }
    std::string text_out;
    // This must come before the unmapping: for an expert without a RAM copy the slot's bytes are
    // the ones to save. If it fails, the cache keeps its size and its tables.
    if (!move_to_ram_homes(cache->slots_within(target), text_out)) {
      error = "VRAM: " + text_out + " (nothing changed)";
      return false;
    }
    std::string unmap;
    const bool unmapped = cache->shrink_to(target, unmap);
    // The tables follow what stays mapped, also after a failed unmap.
    drop_slots_above_end(nullptr);
    // The table is published before either result is looked at, so the card learns of the dropped
    // slots even when the unmapping reported an error. That error is the one returned if both went
    // wrong.
    std::string published;
    const bool ok = publish_residency(published);
    if (!unmapped) {
      error = "VRAM: " + unmap;
      return false;
    }
    if (!ok) {
      error = published;
      return false;
    }
  } else if (cache->mapped_segments < static_cast<int64_t>(cache->segments.size()) || refill_owed()) {
    // 9. Grow and refill the regained slots (also the slots an earlier refill could not fill).
    std::string mapped;
    // A growth that falls short is only a note in the log: the slots that did get mapped are still
    // refilled.
    if (!cache->grow_to(target, mapped)) note = " (" + mapped + ")";
    std::string failure;
    // No expert is passed over for being on a peer here, unlike in kv_refill.
    if (!refill_displaced("VRAM: ", false, failure)) {
      error = failure;
      return false;
    }
    // The loan depends on how many slots are usable, so it is planned again before its first slot
    // is read below.
    replan_loan();
    const bool homes = file_source != nullptr && file_source->complement_exists;
    if (homes) {
      // Experts back in VRAM below the prompt loan give their RAM homes up (a lent slot's expert
      // comes back from its RAM copy).
      const int64_t kept_below =
          main_lends() ? std::min<int64_t>(cache->usable_slots, prompt_cards.front().lent_first) : cache->usable_slots;
      size_t released = 0;
      for (size_t f = 0; f < slot_of.size(); ++f)
        if (slot_of[f] >= 0 && slot_of[f] < kept_below && file_source->evict_swapped(static_cast<int64_t>(f) / experts,
                                                          static_cast<int64_t>(f) % experts))
          ++released;
      // The counts are unsigned, so the log line compares the two before subtracting and shows 0
      // if the held size did not fall.
      const uint64_t held_before = file_source->region_bytes();
      file_source->count_regions();
      file_source->compact_regions();
      const uint64_t held = file_source->region_bytes();
      platform::log_info(kServeTag,
                         "VRAM: %zu RAM homes released, %.0f MiB freed, %.0f MiB kept for the prompt loan "
                         "(slots from %lld)",
                         released, static_cast<double>(held_before > held ? held_before - held : 0) / kVramMiB,
                         static_cast<double>(held) / kVramMiB, static_cast<long long>(kept_below));
    }
  }
  // 10. Report.
  replan_loan();
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    free = 0;
  }
  // Measured again after the change, so the report shows what is really mapped and free rather
  // than the target.
  const int64_t mapped = cache->used_bytes();
  const int64_t range = static_cast<int64_t>(cache->reserved_bytes);
  const uint64_t homes_bytes = file_source != nullptr ? file_source->region_bytes() : 0;
  platform::log_info(kServeTag,
                     "VRAM %lld MiB kept free: the expert cache %lld -> %lld of %lld slots (%.2f of %.2f GiB), %lld "
                     "MiB free now, prompt chunk %lld, in %.0f ms%s",
                     static_cast<long long>(reserve), static_cast<long long>(before),
                     static_cast<long long>(cache->usable_slots), static_cast<long long>(full), mapped / kVramGiB,
                     range / kVramGiB, static_cast<long long>(free >> 20), static_cast<long long>(opts.prefill_chunk),
                     vram_ms_since(t0), note.c_str());
  // Eight numbers of at most 20 characters plus 136 characters of fixed text need less than 300,
  // so the line is not cut and keeps its final newline.
  char line[400];
  std::snprintf(line, sizeof line,
                "VRAM reserve_mib=%lld expert_slots=%lld expert_slots_full=%lld expert_cache_mib=%lld "
                "expert_cache_full_mib=%lld vram_free_mib=%lld prompt_chunk=%lld ram_homes_mib=%lld\n",
                static_cast<long long>(reserve), static_cast<long long>(total_slots()), static_cast<long long>(full),
                static_cast<long long>(mapped >> 20), static_cast<long long>(range >> 20),
                static_cast<long long>(free >> 20), static_cast<long long>(opts.prefill_chunk),
                static_cast<long long>(homes_bytes >> 20));
  if (status != nullptr) {
    *status = line;
  } else {
    std::fwrite(line, 1, std::char_traits<char>::length(line), stdout);
    std::fflush(stdout);
  }
  return true;
}

// True when a displaced pair names a slot that is mapped now, which means an earlier refill left
// it or the cache has grown since. Without a cache the limit is 0, so no valid slot qualifies.
bool QfnEngine::refill_owed() const {
  const int64_t now = refs.cache != nullptr ? refs.cache->usable_slots : 0;
  return std::any_of(displaced.begin(), displaced.end(), [now](const DisplacedExpert& d) { return d.slot < now; });
}

// Free memory beyond the reserve, less 112 MiB when slots run with batching: 2048 MiB free and a
// reserve of 512 leave 1424. The result may be negative, and a failed query gives 0, so callers
// grow only on a positive value.
int64_t QfnEngine::kv_headroom() const {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  const int64_t window_room = slots_on() && !no_batch ? int64_t{112} << 20 : 0;
  return static_cast<int64_t>(free) - static_cast<int64_t>(opts.vram_reserve_mib) * 1048576 - window_room;
}

// Grows the cache into the memory the KV cache leaves free and refills the regained slots. Having
// no segmented cache, or nothing to grow and nothing owed, is a success, so it can be called
// without checking first.
bool QfnEngine::kv_refill(std::string& error) {
  core::ExpertCache* cache = refs.cache;
  if (cache == nullptr || !cache->segmented() || refs.vram_slot_of == nullptr) return true;
  const bool whole = cache->mapped_segments >= static_cast<int64_t>(cache->segments.size());
  if (whole && !refill_owed()) return true;
  core::DeviceScope scope(main_device);
  int64_t h = 0;
  if (!whole) {
    h = kv_headroom();
    // Without headroom the call goes on only for slots that are mapped but unfilled; h is then not
    // positive and the growth below is skipped.
    if (h <= 0 && !refill_owed()) return true;
  }
  // An adaptive round in flight ends first: the refill may give its incoming experts a slot.
  if (!settle_tier(error)) {
    error = "elastic KV: " + error;
    return false;
  }
  if (h > 0) {
    std::string ignored;
    cache->grow_to(cache->used_bytes() + h, ignored);  // what could be mapped is refilled
  }
  // Experts on the second card are passed over, so the slots go to those that would otherwise be
  // read from RAM.
  if (!refill_displaced("elastic KV: ", true, error)) return false;
  replan_loan();
  return true;
}

// Run before the slots from keep upwards stop being available: it moves experts that the plan
// picks out of that tail into lower slots, whose former experts fall back to their RAM copies. The
// early returns are successes, because the moves are optional. It needs the file source with its
// RAM complement, since an expert pushed out of a low slot lives on only there.
bool QfnEngine::tail_moves(int64_t keep, const std::string& what, std::string& error,
                           const std::vector<int32_t>* lent) {
  core::ExpertCache* cache = refs.cache;
  const std::vector<float>& scores = pool_window.route_counts;
  core::FileExpertSource* fs = file_source;
  if (cache == nullptr || refs.vram_slot_of == nullptr || scores.empty() || fs == nullptr ||
      refs.expert_source != fs || !fs->complement_exists || keep <= 0 || keep >= cache->usable_slots)
    return true;
  const VramClock::time_point t0 = VramClock::now();
  std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  const int64_t layers = refs.shape.layers, experts = refs.shape.experts;
  // The plan below gets bare pointers into these tables, one layer at a time, so both must cover
  // each layer in full.
  if (experts <= 0 || static_cast<int64_t>(scores.size()) < layers * experts ||
      static_cast<int64_t>(slot_of.size()) < layers * experts)
    return true;
  std::vector<uint8_t> lent_flags;
  if (lent != nullptr) {
    // Marks the listed experts by flat index and ignores entries out of range. Without a list the
    // plan gets a null pointer instead of all zeros.
    lent_flags.assign(static_cast<size_t>(layers * experts), 0);
    for (int32_t f : *lent)
      if (f >= 0 && f < layers * experts) lent_flags[static_cast<size_t>(f)] = 1;
  }
  core::DeviceScope scope(main_device);
  int64_t moved = 0, routed = 0, from_ram = 0;
  std::vector<uint8_t> ram(static_cast<size_t>(experts));
  std::vector<TailMove> moves;
  const auto set_slot = [&](int64_t f, int32_t slot) {
    slot_of[static_cast<size_t>(f)] = slot;
    const int64_t l = f / experts, e = f % experts;
    if (static_cast<size_t>(l * cache->n_expert + e) < cache->slot_map.size())
      cache->slot_map[static_cast<size_t>(l * cache->n_expert + e)] = slot;
  };
  std::string failure;
  for (int64_t l = 0; l < layers && failure.empty(); ++l) {
    for (int64_t e = 0; e < experts; ++e) ram[static_cast<size_t>(e)] = fs->is_resident(l, e) ? 1 : 0;
    moves.clear();
    const int64_t base = l * experts;
    // All four pointers start at the layer's first entry, so the expert numbers in the resulting
    // moves count within the layer and need base added again.
    routed += tail_move_plan(scores.data() + base, slot_of.data() + base, ram.data(),
                             lent == nullptr ? nullptr : lent_flags.data() + base, experts, keep, moves);
    const size_t bytes = static_cast<size_t>(layer_blob_bytes(l));
    for (const TailMove& m : moves) {
      cudaError_t e = cudaSuccess;
      if (m.from_ram != 0) {
        // A move from RAM loads an expert the plan found with a RAM copy; the other branch copies
        // from slot to slot on the card. Both go to the null stream, so one wait after the loop
        // covers them.
        const void* host = fs->peek(l, m.tail_expert);
        if (host == nullptr) {
          failure = "moving an expert out of the cache's tail: its RAM copy is gone";
          break;
        }
        e = cudaMemcpyAsync(cache->slot_ptr(m.target_slot), host, bytes, cudaMemcpyHostToDevice, nullptr);
        ++from_ram;
      } else {
        e = cudaMemcpyAsync(cache->slot_ptr(m.target_slot), cache->slot_ptr(m.tail_slot), bytes,
                            cudaMemcpyDeviceToDevice, nullptr);
      }
      if (e != cudaSuccess) {
        cudaGetLastError();
        failure = "moving an expert out of the cache's tail: " + vram_cuda_text(e);
        break;
      }
      // The low expert leaves VRAM at once (it has a RAM copy): its old slot now holds the tail
      // expert, and the tail slot holds that one's bytes, not its own. The tail slot is
      // remembered for it, so a refill brings it back if the cache keeps that slot after all.
      set_slot(base + m.tail_expert, m.target_slot);
      set_slot(base + m.target_expert, -1);
      displaced.push_back({static_cast<int32_t>(base + m.target_expert), m.tail_slot});
      ++moved;
    }
  }
  // Runs after a failure too: moves queued before it are already in the host tables, so their
  // bytes must land and the cards must get the table.
  if (moved > 0) {
    if (const cudaError_t e = cudaStreamSynchronize(nullptr); e != cudaSuccess) {
      cudaGetLastError();
      if (failure.empty()) failure = "moving experts out of the cache's tail: " + vram_cuda_text(e);
    }
  }
  std::string published;
  if (moved > 0 && !publish_residency(published) && failure.empty()) failure = published;
  if (!failure.empty()) {
    error = failure;
    return false;
  }
  const std::string ram_note = from_ram > 0 ? std::to_string(from_ram) + " from RAM, " : std::string();
  platform::log_info("trevik batch", "%s: %lld of the %lld routed experts in the cache's last %lld slots moved below them (%s%.1f ms)",
                     what.c_str(), static_cast<long long>(moved), static_cast<long long>(routed),
                     static_cast<long long>(cache->usable_slots - keep), ram_note.c_str(), vram_ms_since(t0));
  return true;
}

// Offers experts that left the main card to the second card, where each may replace a less used
// expert of the same layer. It does nothing when the card has swaps pending or when further peers
// exist. With peer_defer set the exchanges are only queued, and apply_peer_takes and
// place_peer_takes carry them out later; otherwise they are placed at once.
bool QfnEngine::peer_take(const std::vector<int32_t>& evicted, std::string& error) {
  const std::lock_guard<std::mutex> lock(peer_mutex);
  core::PeerExperts* card = refs.second_card;
  if (evicted.empty() || !peer_present(card) || card->slots.n_slots <= 0 || !card->pending_experts().empty())
    return true;
  for (const core::PeerExperts* p : refs.more_peers)
    if (peer_present(p)) return true;
  const VramClock::time_point t0 = VramClock::now();
  // Swaps still under way are finished first, because the choice below reads which expert sits in
  // which slot.
  card->finish_swaps(true);
  const int64_t layers = refs.shape.layers, experts = refs.shape.experts;
  if (experts <= 0) return true;
  const std::vector<float>& scores = pool_window.route_counts;
  const auto score = [&](int32_t f) { return static_cast<size_t>(f) < scores.size() ? scores[static_cast<size_t>(f)] : 0.0f; };
  // The card's slot of an expert. The experts of slots a split read holds are still the card's:
  // they come back with the give-back, and a take into such a slot goes into its plan.
  const auto held_slot = [&](int64_t l, int64_t e) -> int32_t {
    const int32_t s = card->slot_for(l, e);
    if (s >= 0 || peer_loan == nullptr) return s;
    const int32_t f = static_cast<int32_t>(l * experts + e);
    for (const auto& [expert, slot] : *peer_loan)
      if (expert == f) return slot;
    return -1;
  };
  // Higher routing score first; equal scores keep their order (no start ranking here), and only
  // a strictly higher score replaces a held expert.
  std::vector<PeerTake> takes;
  for (int64_t l = 0; l < layers; ++l) {
    std::vector<int32_t> in, held;
    // Keeps this layer's evicted experts that the card does not hold yet, counting those whose
    // slots are on loan as held.
    for (int32_t f : evicted)
      if (f >= 0 && f / experts == l && held_slot(l, f % experts) < 0) in.push_back(f);
    for (int64_t e = 0; e < experts; ++e)
      if (held_slot(l, e) >= 0) held.push_back(static_cast<int32_t>(l * experts + e));
    if (in.empty() || held.empty()) continue;
    std::stable_sort(in.begin(), in.end(), [&](int32_t a, int32_t b) { return score(a) > score(b); });
    std::stable_sort(held.begin(), held.end(), [&](int32_t a, int32_t b) { return score(a) < score(b); });
    // Pairs the hottest arrival with the coldest held expert. Scores of 9, 4 and 2 against 1, 3
    // and 5 give two exchanges and stop at 2 against 5; since one list falls and the other rises,
    // no later pair could pass.
    for (size_t i = 0; i < in.size() && i < held.size(); ++i) {
      if (!(score(in[i]) > score(held[i]))) break;
      takes.push_back({held_slot(l, held[i] % experts), held[i], in[i]});
    }
  }
  if (takes.empty()) return true;
  if (peer_defer) {
    peer_pending.insert(peer_pending.end(), takes.begin(), takes.end());
    // Counts all evicted experts, not just the exchanges, as it serves as the total in the later
    // log line.
    peer_pending_experts += evicted.size();
    return true;
  }
  std::vector<core::PeerExperts::Pair> placement;
  for (const PeerTake& t : takes) placement.emplace_back(t.slot, t.expert);
  int64_t placed = 0;
  std::string text;
  if (!card->place(placement, placed, text)) {
    error = "elastic KV: " + text;
    return false;
  }
  platform::log_info(kServeTag, "elastic KV: the peer took %lld of the %zu experts the KV moved off CUDA0 (%.1f ms)",
                     static_cast<long long>(placed), evicted.size(), vram_ms_since(t0));
  return true;
}

// Works the queued exchanges into a plan of expert and slot pairs: an entry for slot 5 and expert
// 17 becomes slot 5 and expert 40 when the take says that 40 replaces 17 there. Takes that match
// no entry stay queued for place_peer_takes.
void QfnEngine::apply_peer_takes(std::vector<std::pair<int32_t, int32_t>>& plan) {
  const std::lock_guard<std::mutex> lock(peer_mutex);
  std::vector<PeerTake> kept;
  for (const PeerTake& t : peer_pending) {
    bool applied = false;
    // The expert may have returned to the main card since the take was queued, and then the peer's
    // slot is better left alone. Without a table entry it counts as off the main card.
    const bool off_main = refs.vram_slot_of == nullptr || t.expert < 0 ||
                          static_cast<size_t>(t.expert) >= refs.vram_slot_of->size() ||
                          (*refs.vram_slot_of)[static_cast<size_t>(t.expert)] < 0;
    for (auto& [expert, slot] : plan)
      if (slot == t.slot && expert == t.held && off_main) {
        expert = t.expert;
        ++peer_applied;
        applied = true;
        break;
      }
    if (!applied) kept.push_back(t);
  }
  peer_pending = std::move(kept);
}

// Finishes the queued takes that no plan absorbed; applied is the number that one did, and it only
// enters the log. The queue and its counter are emptied before anything can fail, so a take that
// is stale or fails is not tried again.
bool QfnEngine::place_peer_takes(int64_t applied, std::string& error) {
  const std::lock_guard<std::mutex> lock(peer_mutex);
  const VramClock::time_point t0 = VramClock::now();
  core::PeerExperts* card = refs.second_card;
  const uint64_t moved_off = peer_pending_experts;
  std::vector<PeerTake> pending = std::move(peer_pending);
  // A moved-from vector has an unspecified content, so it is cleared to be surely empty.
  peer_pending.clear();
  peer_pending_experts = 0;
  if (!peer_present(card) || (pending.empty() && applied <= 0)) return true;
  const int64_t experts = refs.shape.experts;
  const auto off_main = [&](int32_t f) {
    return refs.vram_slot_of == nullptr || f < 0 || static_cast<size_t>(f) >= refs.vram_slot_of->size() ||
           (*refs.vram_slot_of)[static_cast<size_t>(f)] < 0;
  };
  std::vector<core::PeerExperts::Pair> placement;
  // The card may have changed since the takes were chosen. A take still counts only if the
  // replaced expert is in the same slot, the new one is not on the card yet, and the main card has
  // not taken it back.
  for (const PeerTake& t : pending)
    if (experts > 0 && t.held >= 0 && t.expert >= 0 &&
        card->slot_for(t.held / experts, t.held % experts) == t.slot &&
        card->slot_for(t.expert / experts, t.expert % experts) < 0 && off_main(t.expert))
      placement.emplace_back(t.slot, t.expert);
  int64_t placed = 0;
  if (!placement.empty()) {
    std::string text;
    if (!card->place(placement, placed, text)) {
      error = "elastic KV: " + text;
      return false;
    }
  }
  if (placed + applied > 0)
    platform::log_info(kServeTag, "elastic KV: the peer took %lld of the %llu experts the KV moved off CUDA0 (%.1f ms)",
                       static_cast<long long>(placed + applied), static_cast<unsigned long long>(moved_off),
                       vram_ms_since(t0));
  return true;
}

// Removes pending takes that aim at a lent slot while their expert is off the main card, and
// returns how many. With slots 3 and 7 lent, a take into 7 goes and one into 5 stays; a take into
// 7 whose expert is back on the main card stays too. It takes no lock, so the caller guards the
// list.
int64_t drop_lent_peer_takes(std::vector<QfnEngine::PeerTake>& pending,
                             const std::vector<std::pair<int32_t, int32_t>>& lent,
                             const std::vector<int32_t>* vram_slot_of) {
  if (pending.empty() || lent.empty()) return 0;
  std::vector<int32_t> lent_slots;
  lent_slots.reserve(lent.size());
  for (const auto& entry : lent) lent_slots.push_back(entry.second);
  // binary_search needs sorted slots; the order of the lent pairs themselves does not matter.
  std::sort(lent_slots.begin(), lent_slots.end());
  const auto off_main = [vram_slot_of](int32_t expert) {
    return vram_slot_of == nullptr || expert < 0 || static_cast<size_t>(expert) >= vram_slot_of->size() ||
           (*vram_slot_of)[static_cast<size_t>(expert)] < 0;
  };
  std::vector<QfnEngine::PeerTake> kept;
  kept.reserve(pending.size());
  int64_t dropped = 0;
  for (const QfnEngine::PeerTake& t : pending) {
    if (std::binary_search(lent_slots.begin(), lent_slots.end(), t.slot) && off_main(t.expert)) {
      ++dropped;
      continue;
    }
    kept.push_back(t);
  }
  pending = std::move(kept);
  return dropped;
}

// Holds peer_mutex around the removal, as the other methods that touch peer_pending do.
int64_t QfnEngine::reconcile_peer_moves(const std::vector<std::pair<int32_t, int32_t>>& lent) {
  const std::lock_guard<std::mutex> lock(peer_mutex);
  return drop_lent_peer_takes(peer_pending, lent, refs.vram_slot_of);
}

// A negative reserve becomes a bare "VRAM" and so selects the default. Going through the text
// gives a number from here the same parsing as a typed request. The slot count is filled in on
// failure as well.
bool QfnEngine::resize_vram(int64_t reserve_mib, int64_t& slots, std::string& error) {
  const std::string text = reserve_mib < 0 ? std::string("VRAM") : "VRAM " + std::to_string(reserve_mib);
  // The serve runtime writes the request's one reply line: the step's status line goes to the log.
  std::string status;
  const bool ok = vram_step(text, error, 0, &status);
  if (ok && !status.empty()) {
    // Takes off the newline that ends the status line, since the log call prints it as a message
    // of its own.
    status.pop_back();
    platform::log_info(kServeTag, "%s", status.c_str());
  }
  slots = total_slots();
  return ok;
}

// After the adaptive tier is settled, a failed step does not stop the rest: the peers, the main
// cache and the RAM copy's registration each get their turn, and error keeps the first text that
// counts. The caller gets the slot count even on failure, except when settling fails, which
// returns before slots is written.
bool QfnEngine::sleep_cache(bool sleep, int64_t& slots, std::string& error) {
  const VramClock::time_point t0 = VramClock::now();
  error.clear();
  // The adaptive round in flight ends before the peer cards give their VRAM back or take it again.
  if (std::string why; !settle_tier(why)) {
    error = std::string(sleep ? "SLEEP: " : "WAKE: ") + why;
    return false;
  }
  // The prompt split's stage readers are laid out in slots the peer cards give back: they stop
  // before the cards sleep.
  if (sleep) stop_split_readers();
  // 1. A WAKE after a SLEEP that dropped the RAM copy's registration registers it again beside
  // the peers' refill, which reports every range it reads.
  core::FileExpertSource* fs = file_source;
  const bool restore = !sleep && fs != nullptr && copy_unregistered && fs->live_swaps();
  core::PeerExperts::ReadyCallback ready;
  if (restore) {
    // The regions are planned before any peer starts its refill, because the callback reports
    // ranges to the same file source from then on.
    fs->plan_swap_regions(2);
    ready = [fs](const void* host, uint64_t bytes) { return fs->note_host_write(host, bytes); };
  }
  // 2-3. The peer cards sleep or wake.
  const std::vector<core::PeerExperts*> peers = peer_cards();
  std::vector<uint8_t> ok(peers.size(), 1);
  std::vector<std::string> texts(peers.size());
  for (size_t i = 0; i < peers.size(); ++i)
    ok[i] = sleep ? peers[i]->start_copy_back(texts[i]) : peers[i]->give_back_async(texts[i], ready);
  // 4. The main card.
  std::string status;
  std::string main_error;
  // Mode 1 lets the step run without --vram-elastic and with peer cards present. The status text
  // is collected only to keep it off stdout. A failure is kept in error and the peers are still
  // brought to their end below.
  if (!vram_step(sleep ? "VRAM " + std::to_string(kSleepReserveMib) : std::string("VRAM"), main_error, 1, &status))
    error = main_error;
  // 5. The RAM copy's registration comes back.
  if (restore) {
    std::string text;
    // On failure copy_unregistered stays set, so a later WAKE can try again, and an error from the
    // main card keeps its place.
    if (!fs->reregister(text)) {
      if (error.empty()) error = "WAKE: " + text;
    } else {
      copy_unregistered = false;
      platform::log_info(kServeTag, "WAKE: the RAM copy registered again beside the caches' refill in %.0f ms",
                         vram_ms_since(t0));
    }
  }
  // 6. SLEEP drops the RAM copy's registration.
  if (sleep && error.empty() && fs != nullptr && fs->complement_exists && !fs->live_swaps()) {
    const VramClock::time_point t1 = VramClock::now();
    std::string text;
    // Keeping the registration is no failure of SLEEP: it is only logged, and copy_unregistered
    // stays as it was, so the next WAKE does not register again on this account.
    if (fs->begin_live_swaps(text)) {
      copy_unregistered = true;
      platform::log_info(kServeTag, "SLEEP: the RAM copy's registration dropped in %.0f ms", vram_ms_since(t1));
    } else {
      platform::log_info(kServeTag, "SLEEP: the RAM copy stays registered (%s)", text.c_str());
    }
  }
  // 7. Peers that woke confirm their tier; failed peers.
  if (!sleep)
    for (size_t i = 0; i < peers.size(); ++i)
      if (ok[i] && !peers[i]->finish_copy_back(texts[i])) ok[i] = 0;
  bool failed = false;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (ok[i]) continue;
    failed = true;
    // A peer that cannot sleep only draws a warning and SLEEP may still succeed, whereas one that
    // cannot wake makes WAKE fail unless an earlier error is already being returned.
    if (sleep)
      platform::log_warning(kServeTag, "SLEEP: the peer tier on CUDA%d stays as it is (%s)", peers[i]->device,
                            texts[i].c_str());
    else if (error.empty())
      error = "WAKE: the peer card's tier could not come back (" + texts[i] + ")";
  }
  // 8.
  if (!peers.empty() && !failed)
    platform::log_info(kServeTag, "%s: the peer tier%s %s; %.0f ms with the main cache", sleep ? "SLEEP" : "WAKE",
                       peers.size() > 1 ? "s" : "", sleep ? "gave VRAM back" : "is back", vram_ms_since(t0));
  // 9.
  slots = total_slots();
  return error.empty();
}

}  // namespace trevik::models::qwen4exp::serve
