/*
 * Sizes the pool of prompt checkpoints and decides which checkpoint leaves a full list. At
 * start-up the flag's limit, the free host RAM and the blocks already reserved are turned into a
 * pool size. Afterwards the list functions add, trim, hand over and drop records, judging age by
 * use_stamp, which is drawn from a counter the caller owns. An eviction that meets an image still
 * being copied waits and then chooses again. Nothing here locks the lists.
 */
#include "core/checkpoint_pool.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/log.h"

namespace trevik::core {

namespace {

constexpr std::uint64_t kBytesPerMiB = 1ull << 20;

}  // namespace

std::int64_t checkpoint_count_limit(std::int32_t prompt_cache, std::int32_t slots) {
  if (prompt_cache <= 0) return 0;
  if (slots <= 0) return prompt_cache;
  // With 4 slots and a prompt cache of 8 this is 12 + 16 = 28; the long long factors keep the
  // arithmetic in 64 bits.
  return 3ll * slots + 2ll * prompt_cache;
}

std::uint64_t checkpoint_bytes(const ConversationCheckpoint& c) {
  std::uint64_t total = 0;
  for (const StateBytes& p : c.parts) total += p.size();
  for (const ConversationCheckpoint& n : c.nested) total += checkpoint_bytes(n);
  return total;
}

CheckpointFit checkpoint_fit(std::int64_t flag_mib, std::uint64_t bytes, std::int64_t wanted) {
  CheckpointFit out;
  if (wanted <= 0) return out;
  // Checkpoints without bytes take no room, and the division below needs a nonzero divisor.
  if (bytes == 0) {
    out.count = wanted;
    return out;
  }
  // From 2^44 MiB on, the shift to bytes would overflow 64 bits, so the limit becomes the largest
  // value instead. A zero or negative flag gives 0 bytes and ends in the error.
  const std::uint64_t flag_bytes =
      flag_mib > 0 ? (static_cast<std::uint64_t>(flag_mib) >= (1ull << 44) ? ~0ull : static_cast<std::uint64_t>(flag_mib) << 20)
                   : 0;
  const std::uint64_t fit = flag_bytes / bytes;
  if (fit >= 2) {
    // One block is set aside for a save: 1000 MiB with checkpoints of 150 MiB fits 6 and keeps 5.
    // The inner minimum keeps the cast to a signed count in range.
    out.count = std::min<std::int64_t>(wanted, static_cast<std::int64_t>(std::min<std::uint64_t>(fit - 1, 1ull << 62)));
    return out;
  }
  // The size shown is rounded up, so 1.5 MiB reads as 2.
  out.error = platform::format_string(
      "--checkpoint-pool-mib %lld fits fewer than two checkpoints of this model (%zu MiB each): raise it, or "
      "turn checkpoints off with --prompt-cache 0",
      static_cast<long long>(flag_mib), static_cast<std::size_t>(bytes / kBytesPerMiB + (bytes % kBytesPerMiB != 0)));
  return out;
}

PoolStart size_checkpoint_pool(std::int64_t flag_mib, std::uint64_t c, std::int64_t wanted,
                               std::uint64_t arena_bytes, std::optional<std::uint64_t> free_above_guard,
                               std::uint64_t guard_bytes, const std::function<bool(std::uint64_t)>& reserve) {
  PoolStart out;
  if (wanted <= 0 || c == 0) return out;
  const double c_mib = static_cast<double>(c) / static_cast<double>(kBytesPerMiB);
  const CheckpointFit fit = checkpoint_fit(flag_mib, c, wanted);
  std::int64_t pool = fit.count;
  if (pool <= 0) {
    out.ok = false;
    out.error = fit.error;
    return out;
  }
  // Remembers the size before the RAM check may lower it, for the case that reserving fails.
  const std::int64_t fitted = pool;
  const std::uint64_t held = arena_bytes / c;
  if (free_above_guard) {
    // The first 1025 MiB of free RAM are left out, and the test keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t spare = *free_above_guard > 1025 * kBytesPerMiB ? *free_above_guard - 1025 * kBytesPerMiB : 0;
    // Blocks already reserved no longer count as free RAM, so they are added. With 2 held, 3025
    // MiB free and c of 100 MiB, room is 2 + 20 = 22 and the pool at most 21, one block being left
    // for a save.
    const std::uint64_t room = held + spare / c;
    pool = room < 2 ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(room - 1), pool);
  }
  if (pool >= 2) {
    const std::uint64_t blocks = static_cast<std::uint64_t>(pool) + 1;
    const std::uint64_t pinned = c * blocks;
    // Only the missing blocks are requested: a pool of 5 needs 6, so with 2 held it asks for 4.
    if (held >= blocks || reserve(blocks - held)) {
      out.pool = pool;
      out.bytes = c;
      out.pinned = pinned;
      out.info = platform::format_string("checkpoint pool: %zu checkpoints of %.1f MiB and one for a save, %.0f MiB page-locked",
                                         static_cast<std::size_t>(pool), c_mib,
                                         static_cast<double>(pinned) / static_cast<double>(kBytesPerMiB));
    } else {
      // Without its blocks the pool keeps the size the flag allows.
      out.pool = fitted;
      out.bytes = c;
      out.warning = "checkpoint blocks not reserved: out of host memory";
    }
    return out;
  }
  // Reached with ok still true: start-up goes on without a pool.
  const std::uint64_t free_total = free_above_guard ? *free_above_guard + guard_bytes : 0;
  out.warning = platform::format_string(
      "checkpoint pool off: %llu MiB of host RAM free, %.1f MiB per checkpoint, %llu MiB kept by --ram-reserve-mib, "
      "--checkpoint-pool-mib %lld fits fewer than two with the load's headroom",
      static_cast<unsigned long long>(free_total >> 20), c_mib, static_cast<unsigned long long>(guard_bytes >> 20),
      static_cast<long long>(flag_mib));
  return out;
}

void add_to_pool(CheckpointList& pool, ConversationCheckpoint record, std::int32_t n, std::uint64_t& counter,
                 const PendingCopies& copies) {
  record.use_stamp = ++counter;
  pool.push_back(std::move(record));
  // The empty check matters for a negative n, where the size test alone would never end the loop.
  while (static_cast<std::int64_t>(pool.size()) > n && !pool.empty()) {
    std::size_t victim = 0;
    // From n = 2 on the first checkpoint is spared even when it is the oldest: at n = 3, stamps 3,
    // 5, 4 and a new 6 lose the 4. With a smaller n the front one leaves.
    if (n >= 2 && pool.size() >= 2) {
      victim = 1;
      for (std::size_t i = 2; i < pool.size(); ++i) {
        if (pool[i].use_stamp < pool[victim].use_stamp) victim = i;
      }
    }
    if (copies.pending && copies.pending(pool[victim])) {
      // Waiting may itself remove checkpoints, so the index is stale afterwards and the loop
      // starts over with a fresh size and victim.
      copies.wait();
      continue;
    }
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

void trim_lists(const std::vector<CheckpointList*>& lists, std::int64_t count_limit, std::uint64_t state_limit,
                const PendingCopies& copies) {
  // Each round counts again and removes at most one checkpoint, since a wait may have changed the
  // lists in between.
  for (;;) {
    std::int64_t count = 0;
    std::uint64_t bytes = 0;
    for (const CheckpointList* list : lists) {
      count += static_cast<std::int64_t>(list->size());
      for (const ConversationCheckpoint& c : *list) bytes += checkpoint_bytes(c);
    }
    // A negative count limit acts as 0.
    if (count <= std::max<std::int64_t>(count_limit, 0) && (state_limit == 0 || bytes <= state_limit)) return;
    CheckpointList* victim_list = nullptr;
    std::size_t victim = 0;
    bool victim_first = true;
    for (CheckpointList* list : lists) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const bool first = i == 0;
        const ConversationCheckpoint& c = (*list)[i];
        bool better = victim_list == nullptr;
        if (!better) {
          // Position outranks age: with stamps 1, 8 in one list and 2, 5 in another, the order of
          // leaving is 5, 8, 1, 2.
          if (victim_first != first) {
            better = !first;
          } else {
            better = c.use_stamp < (*victim_list)[victim].use_stamp;
          }
        }
        if (better) {
          victim_list = list;
          victim = i;
          victim_first = first;
        }
      }
    }
    if (victim_list == nullptr) return;
    if (copies.pending && copies.pending((*victim_list)[victim])) {
      copies.wait();
      continue;
    }
    victim_list->erase(victim_list->begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

// Length in tokens, not the stamp, decides. Lengths 100, 400 and 900 joined by 1200 lose the 400:
// the shortest stays, and the next shortest makes room.
void keep_turn_checkpoint(CheckpointList& list, ConversationCheckpoint record) {
  while (list.size() >= 3) {
    std::size_t shortest = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].tokens.size() < list[shortest].tokens.size()) shortest = i;
    }
    std::size_t victim = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i == shortest) continue;
      if (victim == list.size() || list[i].tokens.size() < list[victim].tokens.size()) victim = i;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  list.push_back(std::move(record));
}

void hand_over_checkpoints(CheckpointList& solo, const std::vector<std::int32_t>& ids, CheckpointList& slot) {
  std::vector<std::size_t> leading;
  for (std::size_t i = 0; i < solo.size(); ++i) {
    const std::vector<std::uint32_t>& t = solo[i].tokens;
    // A checkpoint longer than the prompt cannot lead to it, and the test keeps std::equal from
    // reading past the end of ids.
    if (t.empty() || t.size() > ids.size()) continue;
    if (std::equal(t.begin(), t.end(), ids.begin(),
                   [](std::uint32_t a, std::int32_t b) { return a == static_cast<std::uint32_t>(b); }))
      leading.push_back(i);
  }
  std::stable_sort(leading.begin(), leading.end(),
                   [&](std::size_t a, std::size_t b) { return solo[a].tokens.size() < solo[b].tokens.size(); });
  // Lengths 10, 20, 30, 40, 50 become 10, 40, 50; the two dropped here stay in solo.
  if (leading.size() >= 4) leading = {leading.front(), leading[leading.size() - 2], leading.back()};
  CheckpointList chosen;
  chosen.reserve(leading.size());
  for (const std::size_t i : leading) chosen.push_back(std::move(solo[i]));
  std::vector<bool> gone(solo.size(), false);
  for (const std::size_t i : leading) gone[i] = true;
  CheckpointList rest;
  for (std::size_t i = 0; i < solo.size(); ++i) {
    if (!gone[i]) rest.push_back(std::move(solo[i]));
  }
  // solo gets its remainder before slot grows. If both are the same list, the opposite order would
  // overwrite the checkpoints just appended.
  solo = std::move(rest);
  for (ConversationCheckpoint& c : chosen) slot.push_back(std::move(c));
}

bool touch_checkpoint(CheckpointList& pool, std::size_t positions, std::uint8_t priority, std::uint64_t& counter) {
  for (ConversationCheckpoint& c : pool) {
    // The number of ids alone identifies the checkpoint, and the first match takes the stamp.
    if (c.tokens.size() != positions) continue;
    c.use_stamp = ++counter;
    // The maximum means a touch can raise the kind but not lower it.
    c.kind = std::max(c.kind, priority);
    return true;
  }
  return false;
}

std::size_t drop_pending(const std::vector<CheckpointList*>& lists,
                         const std::function<bool(const ConversationCheckpoint&)>& pending) {
  std::size_t dropped = 0;
  for (CheckpointList* list : lists) {
    const auto end = std::remove_if(list->begin(), list->end(), pending);
    // Counted before the erase, which invalidates both iterators.
    dropped += static_cast<std::size_t>(list->end() - end);
    list->erase(end, list->end());
  }
  return dropped;
}

bool first_report(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  // The lock makes lookup and insertion one step, so of two threads with the same text only one
  // gets true.
  std::lock_guard<std::mutex> lock(mutex);
  return seen.insert(text).second;
}

}  // namespace trevik::core
