/*
 * Decides how many top cache slots a prompt read can borrow for its buffers, and moves the experts
 * in those slots out of residency and back. Sizing runs from chunk_fit through card_can_lend to
 * slots_for_chunk and lend_test, and changes nothing. mark_loan then takes entries out of the
 * table, divide_loan moves the start of a loan, and give_back copies the experts in again. The
 * table and the cache's slot map change together through set_residency, while a card's lent list
 * remembers where its -1 entries used to point.
 */
#include "models/qwen4exp/serve/engine/prompt_loan.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <limits>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp::serve {

int64_t cache_slots(const core::ExpertCache& cache) {
  return std::max<int64_t>(cache.segmented() ? cache.usable_slots : cache.n_slots, 0);
}

int64_t slots_for_chunk(const PromptCard& card, int64_t tokens) {
  if (card.cache == nullptr || !card.chunk_bytes || tokens < 1) return 0;
  const uint64_t bytes = card.chunk_bytes(tokens);
  if (bytes == 0) return 0;
  // Bytes past what a signed count holds cannot be lent by any cache.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return cache_slots(*card.cache) + 1;
  const core::ExpertCache& cache = *card.cache;
  if (!cache.slot_offsets.empty() || cache.slot_bytes <= 0)
    return cache.top_slots_for_bytes(static_cast<int64_t>(bytes));
  // Uniform slots are the cache's own size (the layout's largest blob may be smaller).
  const uint64_t size = static_cast<uint64_t>(cache.slot_bytes);
  // Rounds up, since a partly used slot is lent whole: 10 MiB over slots of 4 MiB is 2 with a
  // remainder, so 3.
  const uint64_t need = bytes / size + (bytes % size != 0 ? 1 : 0);
  const int64_t slots = cache_slots(cache);
  // One slot more than the cache has stands for a need it cannot meet; lend_test refuses it, and
  // the cast stays in range.
  return need > static_cast<uint64_t>(slots) ? slots + 1 : static_cast<int64_t>(need);
}

// Multiplying out avoids a rounded division: with 1000 slots at 40 percent, 400 lent pass as 40000
// >= 40000 and 401 fail. Without the strict rule the same cache can lend up to 872, which leaves
// the 128 kept.
bool lend_test(int64_t slots, int64_t lent, bool strict, int32_t percent) {
  if (lent <= 0 || slots < lent + kLoanKeepSlots) return false;
  return !strict || slots * static_cast<int64_t>(percent) >= lent * 100;
}

bool card_can_lend(const PromptCard& card, int64_t tokens, bool strict, int32_t percent) {
  if (card.cache == nullptr) return false;
  return lend_test(cache_slots(*card.cache), slots_for_chunk(card, tokens), strict, percent);
}

int64_t chunk_fit(const std::vector<const PromptCard*>& cards, bool auto_chunk, int64_t chunk,
                  int64_t ceiling, int32_t percent) {
  if (cards.empty()) return 0;
  const auto every = [&](int64_t tokens, bool strict) {
    for (const PromptCard* c : cards)
      if (c == nullptr || !card_can_lend(*c, tokens, strict, percent)) return false;
    return true;
  };
  if (auto_chunk) {
    // The largest k in 1 .. ceiling / 256 whose 256 x k passes.
    int64_t lo = 1, hi = ceiling / 256, best = 0;
    // Halving the range relies on a larger chunk never needing fewer slots. With a ceiling of 2048
    // and room up to 1280, k goes 4 (passes), 6 (fails), 5 (passes), and 1280 is returned; a
    // ceiling below 256 leaves the range empty and gives 0.
    while (lo <= hi) {
      const int64_t k = lo + (hi - lo) / 2;
      if (every(256 * k, true)) {
        best = k;
        lo = k + 1;
      } else {
        hi = k - 1;
      }
    }
    return 256 * best;
  }
  if (chunk < 256) return 0;
  for (int64_t c = chunk; c >= 1; c /= 2) {
    if (every(c, false)) return c;
    if (c < 512) break;
  }
  return 0;
}

int64_t lent_bytes(const core::ExpertCache& cache, int64_t first, int64_t uniform_slot_bytes) {
  const int64_t slots = cache_slots(cache);
  if (first < 0 || first >= slots) return 0;
  // The offset at index `slots` is the end of the last counted slot, so the offsets serve only
  // when they hold that entry; otherwise the uniform size is used.
  if (!cache.slot_offsets.empty() && static_cast<size_t>(slots) < cache.slot_offsets.size())
    return static_cast<int64_t>(cache.slot_offsets[static_cast<size_t>(slots)] -
                                cache.slot_offsets[static_cast<size_t>(first)]);
  return (slots - first) * uniform_slot_bytes;
}

void card_buffers(const PromptCard& card, void*& block, uint64_t& bytes) {
  block = nullptr;
  bytes = 0;
  if (card.laid_own && card.own_buffer != nullptr) {
    block = card.own_buffer;
    bytes = card.own_bytes;
  } else if (card.lent_now >= 0 && card.cache != nullptr) {
    block = card.cache->slot_ptr(card.lent_now);
    bytes = static_cast<uint64_t>(lent_bytes(*card.cache, card.lent_now, card.cache->slot_bytes));
  }
}

uint64_t own_buffer_headroom(int64_t reserve_mib) {
  // A reserve past 2^30 MiB counts as 2^30 (as the VRAM request counts it), so that the sum
  // cannot overflow.
  const uint64_t mib = static_cast<uint64_t>(std::clamp<int64_t>(reserve_mib, 0, int64_t{1} << 30));
  return (mib + 1024) << 20;
}

bool own_buffer_fits(uint64_t free, int64_t reserve_mib, uint64_t need) {
  const uint64_t headroom = own_buffer_headroom(reserve_mib);
  return free > headroom && free - headroom >= need;
}

int64_t beside_loan_shortfall(uint64_t have, int64_t reserve_mib, uint64_t need) {
  if (own_buffer_fits(have, reserve_mib, need)) return 0;
  const uint64_t want = own_buffer_headroom(reserve_mib) + need;
  // The min keeps the unsigned difference from wrapping. With no reserve, 3 GiB needed and 2 GiB
  // at hand, want is 4 GiB and the gap 2 GiB.
  const uint64_t gap = want - std::min(want, have);
  return gap > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(gap);
}

void set_residency(std::vector<int32_t>& table, core::ExpertCache* cache, int64_t experts, int32_t index,
                   int32_t slot) {
  if (index < 0 || static_cast<size_t>(index) >= table.size()) return;
  table[static_cast<size_t>(index)] = slot;
  if (cache == nullptr || experts < 1) return;
  // The table has `experts` entries per layer and the cache's map its own n_expert, so the index
  // is split and built again: with 60 and 64, index 125 is layer 2, expert 5, at 133 in the map.
  // An expert past n_expert would land in the next layer's row and is left out.
  const int64_t layer = index / experts, expert = index % experts;
  const size_t at = static_cast<size_t>(layer * cache->n_expert + expert);
  if (expert < cache->n_expert && at < cache->slot_map.size()) cache->slot_map[at] = slot;
}

bool mark_loan(PromptCard& card, int32_t from, std::vector<int32_t>& table, int64_t experts) {
  if (from < 0 || experts < 1) return false;
  bool changed = false;
  const int64_t first = std::max<int64_t>(card.first_layer, 0);
  const int64_t end = std::min<int64_t>(card.layer_end, static_cast<int64_t>(table.size()) / experts);
  for (int64_t layer = first; layer < end; ++layer)
    for (int64_t e = 0; e < experts; ++e) {
      const int32_t index = static_cast<int32_t>(layer * experts + e);
      const int32_t slot = table[static_cast<size_t>(index)];
      // Entries already at -1 are below `from` too, so marking a second time does not list an
      // entry twice.
      if (slot < from) continue;
      card.lent.push_back({index, slot});
      set_residency(table, card.cache, experts, index, -1);
      changed = true;
    }
  return changed;
}

// Has to be followed by mark_loan with the same `from`, because the restored entries point at
// slots that the prompt buffers take. With slots 900 and 950 lent and a new start of 920, 950 is
// restored and 900 stays listed.
bool divide_loan(PromptCard& card, int32_t from, std::vector<int32_t>& table, int64_t experts) {
  bool changed = false;
  std::vector<LentEntry> below;
  for (const LentEntry& e : card.lent) {
    if (e.slot >= from) {
      // The slot stays inside the new loan and is marked again before anything reads the table.
      set_residency(table, card.cache, experts, e.index, e.slot);
      changed = true;
    } else {
      below.push_back(e);
    }
  }
  card.lent = std::move(below);
  return changed;
}

bool give_back(const std::vector<PromptCard*>& cards, core::ExpertSource& source,
               const std::function<int64_t(int64_t layer)>& blob_bytes, std::vector<int32_t>& table,
               int64_t experts, std::string& error) {
  if (experts < 1) return true;
  std::vector<PromptCard*> lending;
  for (PromptCard* c : cards)
    if (c != nullptr && c->cache != nullptr && !c->lent.empty()) lending.push_back(c);
  // Queues a card's refills; false (with the text) at the first that cannot be queued.
  const auto queue = [&](PromptCard& card, std::string& why) {
    core::DeviceScope scope(card.device);
    for (const LentEntry& e : card.lent) {
      const int64_t layer = e.index / experts, expert = e.index % experts;
      const void* host = source.blob(layer, expert);
      if (host == nullptr) {
        why = "the prompt path cannot give a lent slot back: expert " + std::to_string(expert) +
              " of layer " + std::to_string(layer) + " has no host copy";
        return false;
      }
      if (!card.cache->fill_slot_queued(e.slot, host, why, blob_bytes ? blob_bytes(layer) : 0)) return false;
    }
    return true;
  };
  // Waits for the card's copies; only then do its entries come back.
  const auto settle = [&](PromptCard& card, bool queued, std::string& why) {
    // Waits even when queueing stopped halfway, so that copies already under way are not left
    // running; the queueing error is kept over the waiting one.
    core::DeviceScope scope(card.device);
    std::string waited;
    const bool landed = card.cache->sync_queued(waited);
    if (why.empty() && !landed) why = waited;
    if (!queued || !landed) return false;
    for (const LentEntry& e : card.lent) set_residency(table, card.cache, experts, e.index, e.slot);
    card.lent.clear();
    card.loan_chunk = 0;
    return true;
  };
  bool ok = true;
  if (lending.size() >= 2) {
    std::vector<char> queued(lending.size(), 0);
    std::vector<std::string> why(lending.size());
    for (size_t i = 0; i < lending.size(); ++i) queued[i] = queue(*lending[i], why[i]) ? 1 : 0;
    for (size_t i = 0; i < lending.size(); ++i) {
      // settle runs before `ok` is tested, so each card is waited for and can come back even after
      // an earlier one failed.
      if (!settle(*lending[i], queued[i] != 0, why[i]) && ok) {
        ok = false;
        error = why[i];
      }
    }
  } else {
    for (PromptCard* c : lending) {
      std::string why;
      const bool queued = queue(*c, why);
      if (!settle(*c, queued, why) && ok) {
        ok = false;
        error = why;
      }
    }
  }
  return ok;
}

}  // namespace trevik::models::qwen4exp::serve
