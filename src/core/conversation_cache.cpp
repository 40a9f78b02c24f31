/*
 * Decides what stays in the RAM tier, what goes to the disk store and what is refused, from how
 * much host RAM is free. admission_open answers for a new snapshot and counts refusals, admit
 * makes room by evicting from the tier, and guard_reaction empties the tier when the RAM guard
 * raises an alarm. Whatever leaves the tier passes through save_uncovered, which skips
 * conversations the store already has. Host readings come through the hooks and are taken anew for
 * each verdict. mutex_ guards the refusal counters and is released before logging.
 */
#include "core/conversation_cache.h"


#include <algorithm>

#include "core/big_blocks.h"
#include "core/conversation_store.h"
#include "core/memory_figures.h"
#include "core/ram_guard.h"
#include "platform/host_memory.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

constexpr const char* kTag = "trevik serve";

unsigned long long mib(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

}  // namespace

ConversationCache::ConversationCache() {
  hooks.free_ram = [] { return host_free_ram(); };
  hooks.guard_state = [](std::uint64_t* floor) { return ram_guard_state(nullptr, floor, nullptr); };
  hooks.guard_counter = [] { return ram_guard_counter(); };
  hooks.return_heap = [] { platform::heap_trim(); };
  hooks.trim_blocks = [] { return big_trim(); };
}

// A conversation below store_minimum counts as covered even when there is no store, so callers
// never try to write it.
bool ConversationCache::store_covers(const std::vector<std::uint32_t>& tokens, const std::vector<MediaMark>& marks,
                                     const std::vector<ConversationCheckpoint>& checkpoints, std::uint8_t kind) {
  if (static_cast<std::int64_t>(tokens.size()) < store_minimum) return true;
  if (store == nullptr) return false;
  const ConversationStore::Match m =
      store->find_match(tokens.data(), static_cast<std::int64_t>(tokens.size()), marks, kind != 0);
  std::size_t longest = tokens.size();
  if (!checkpoints.empty()) {
    // With checkpoints, the longest of them sets the length to cover, even if the conversation
    // itself has more tokens.
    longest = 0;
    for (const ConversationCheckpoint& c : checkpoints) longest = std::max(longest, c.tokens.size());
  }
  // For a longest length of 20000, a match of 15904 tokens covers it and 15903 does not. The test
  // for at least 1 matters when the longest checkpoint is short: at 3000 tokens, no match at all
  // would otherwise pass, since 0 + 4096 >= 3000.
  return m.length >= 1 && m.length + 4096 >= static_cast<std::int64_t>(longest);
}

std::size_t ConversationCache::save_uncovered(std::vector<SavedConversation> list) {
  std::size_t saved = 0;
  for (SavedConversation& c : list) {
    // Without a store every entry is skipped, so the list is dropped and the result is 0.
    if (store == nullptr || store_covers(c)) continue;
    if (store->save(c, pending_limit)) ++saved;
  }
  return saved;
}

RamVerdict ConversationCache::verdict(std::uint64_t bytes, std::uint64_t floor) {
  std::uint64_t guard_floor = 0;
  const int state = hooks.guard_state(&guard_floor);
  return ram_guard_check(state == kRamOk, guard_floor, hooks.free_ram(), bytes, floor);
}

bool ConversationCache::admission_open(std::uint64_t bytes, std::uint64_t floor, const char* use,
                                       std::size_t tokens, std::uint64_t snapshot) {
  const RamVerdict v = verdict(bytes, floor);
  if (v.state != kRamAdmitted) {
    refused(v, use, tokens, snapshot);
    return false;
  }
  std::uint64_t closed = 0, total = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking and zeroing the count under one lock makes a single caller report the reopening, and
    // the next refusal then counts as a first one again.
    closed = refusals_closed_;
    total = refusals_;
    refusals_closed_ = 0;
  }
  if (closed > 0) {
    platform::log_info(kTag,
                       "conversation cache: RAM admission open again: %llu refusal%s while it was closed, %llu "
                       "since startup",
                       static_cast<unsigned long long>(closed), closed == 1 ? "" : "s",
                       static_cast<unsigned long long>(total));
  }
  return true;
}

void ConversationCache::refused(const RamVerdict& v, const char* use, std::size_t tokens, std::uint64_t snapshot) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_;
    // The old value is tested, so the refusal that closes admission logs the warning and later
    // ones only count, until admission_open resets the counter.
    first = refusals_closed_++ == 0;
  }
  if (first) {
    const char* tiers = tier.on() && store != nullptr ? "both tiers (RAM and disk)"
                        : store != nullptr            ? "the disk tier"
                                                      : "the RAM tier";
    platform::log_warning(kTag,
                          "conversation cache: %s refused for %zu tokens (snapshot %llu MiB): %s; %s closed until "
                          "free RAM recovers",
                          use, tokens, mib(snapshot), ram_guard_message(v).c_str(), tiers);
  }
  // This must stay outside the locked block: conv_line calls refusals(), which takes the same
  // non-recursive mutex.
  print_conv_line(-1, 0.0);
}

bool ConversationCache::admit(std::uint64_t bytes, std::uint64_t floor) {
  RamVerdict v = verdict(bytes, floor);
  if (v.state == kRamAdmitted) return true;
  // Shedding is tried only for these two states; any other refusal is final and leaves the tier
  // untouched.
  if (v.state != kRamGuardLow && v.state != kRamBelowNeed) return false;
  // Returning free heap may be enough by itself, so the loop measures again before it evicts
  // anything.
  hooks.return_heap();
  std::size_t shed = 0, to_disk = 0;
  for (;;) {
    v = verdict(bytes, floor);
    if (v.state == kRamAdmitted) break;
    // evict_one(true) is tried only after evict_one(false) finds nothing; when both fail, the loop
    // ends without admission.
    if (!tier.evict_one(false) && !tier.evict_one(true)) break;
    ++shed;
    // The pending list is emptied and the heap returned before the next verdict, so that the
    // memory just given up can show in the free-RAM reading.
    to_disk += save_uncovered(tier.take_pending());
    hooks.return_heap();
  }
  if (shed > 0) {
    platform::log_info(kTag,
                       "conversation cache: RAM admission short, shed %zu parked conversation%s (%zu handed to the "
                       "disk tier) and retried (need %zu MiB plus %llu MiB floor)",
                       shed, shed == 1 ? "" : "s", to_disk, static_cast<std::size_t>(bytes >> 20),
                       static_cast<unsigned long long>(min_free_mib));
  }
  return verdict(bytes, floor).state == kRamAdmitted;
}

void ConversationCache::guard_reaction() {
  std::uint64_t floor = 0;
  if (hooks.guard_state(&floor) == kRamOk) return;
  const std::uint64_t counter = hooks.guard_counter();
  // An alarm that lasts over several calls keeps the same counter and is handled once.
  if (counter == guard_seen_) return;
  guard_seen_ = counter;
  // Both figures are read before take_all, for the log line below.
  const std::size_t n = tier.size();
  const std::uint64_t held = tier.held_bytes();
  std::vector<SavedConversation> all = tier.take_all();
  std::vector<SavedConversation> pending = tier.take_pending();
  for (SavedConversation& c : pending) all.push_back(std::move(c));
  std::size_t written = 0;
  // Either branch gives up the list here, ahead of the block trim and heap return that pass freed
  // memory to the system.
  if (store != nullptr) {
    written = save_uncovered(std::move(all));
  } else {
    all.clear();
  }
  if (held > 0) {
    platform::log_info(kTag, "RAM guard: %zu parked conversations (%zu MiB) leave RAM, %zu of them to disk", n,
                       static_cast<std::size_t>(held >> 20), written);
  }
  const std::uint64_t trimmed = hooks.trim_blocks();
  if (trimmed > 0) {
    platform::log_info(kTag, "RAM guard: freed %zu MiB of checkpoint blocks kept for reuse",
                       static_cast<std::size_t>(trimmed >> 20));
  }
  const std::uint64_t before = hooks.free_ram().value_or(0);
  hooks.return_heap();
  const std::uint64_t after = hooks.free_ram().value_or(0);
  // The change is computed on signed values because free RAM can also fall in between; an
  // unavailable reading counts as 0.
  platform::log_info(kTag, "RAM guard: free heap returned to the OS, %lld MiB free now (%+lld MiB)",
                     static_cast<long long>(after >> 20),
                     static_cast<long long>(after >> 20) - static_cast<long long>(before >> 20));
}

std::string ConversationCache::conv_line(std::int64_t restored_tokens, double restored_ms) {
  const std::uint64_t r = refusals();
  std::string line = platform::format_string(
      "CONV parked=%zu bytes=%llu evictions=%llu refused=%llu", tier.size(),
      static_cast<unsigned long long>(tier.held_bytes()), static_cast<unsigned long long>(tier.evictions),
      static_cast<unsigned long long>(r));
  // A restore of 0 tokens still prints both fields; a negative count leaves them out.
  if (restored_tokens >= 0) {
    line += platform::format_string(" restored=%lld restored_ms=%.1f", static_cast<long long>(restored_tokens),
                                    restored_ms);
  }
  return line + "\n";
}

void ConversationCache::print_conv_line(std::int64_t restored_tokens, double restored_ms) {
  platform::protocol_write(conv_line(restored_tokens, restored_ms));
}

}  // namespace trevik::core
