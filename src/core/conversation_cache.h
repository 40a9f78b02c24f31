// The serve runtime's policy over its two conversation tiers (the RAM tier and
// the disk store): whether the store still needs a conversation, whether free
// host RAM admits a new snapshot (an admission that closes on the first
// refusal and reopens with a report), shedding the RAM tier to make room, the
// reaction to a RAM guard alarm, and the CONV status line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation_records.h"
#include "core/conversation_store.h"
#include "core/ram_admission.h"
#include "core/ram_tier.h"

namespace trevik::core {

class ConversationStore;

// What the cache reads of the host; tests replace any of them.
struct CacheHooks {
  std::function<std::optional<std::uint64_t>()> free_ram;    // the free-RAM measure
  std::function<int(std::uint64_t* floor)> guard_state;      // the RAM guard's state and floor
  std::function<std::uint64_t()> guard_counter;              // changes with every alarm
  std::function<void()> return_heap;                         // free heap back to the system
  std::function<std::uint64_t()> trim_blocks;                // loose large blocks back to the system
};

class ConversationCache {
 public:
  ConversationCache();

  // ---- the disk store ----
  // True (no write needed) when the conversation is shorter than the store
  // minimum, or the store holds a prefix within 4096 tokens of its longest
  // checkpoint (of itself without checkpoints).
  bool store_covers(const std::vector<std::uint32_t>& tokens, const std::vector<MediaMark>& marks,
                    const std::vector<ConversationCheckpoint>& checkpoints, std::uint8_t kind);
  bool store_covers(const SavedConversation& c) {
    return store_covers(c.main.tokens, c.main.marks, c.checkpoints, c.kind_flag);
  }
  // Saves every conversation the store does not cover (the others are
  // dropped); the number handed to the store.
  std::size_t save_uncovered(std::vector<SavedConversation> list);
  bool store_on() const { return store != nullptr; }

  // ---- RAM admission ----
  RamVerdict verdict(std::uint64_t bytes, std::uint64_t floor);
  // The admission that closes on a refusal and reports when it reopens.
  bool admission_open(std::uint64_t bytes, std::uint64_t floor, const char* use, std::size_t tokens,
                      std::uint64_t snapshot);
  void refused(const RamVerdict& v, const char* use, std::size_t tokens, std::uint64_t snapshot);
  // The admission of parking: sheds the RAM tier until the bytes fit.
  bool admit(std::uint64_t bytes, std::uint64_t floor);
  // The RAM guard's alarm, handled once per alarm.
  void guard_reaction();

  // "CONV parked=... bytes=... evictions=... refused=...[ restored=... restored_ms=...]\n";
  // restored tokens below 0 leave the restored fields out.
  std::string conv_line(std::int64_t restored_tokens, double restored_ms);
  void print_conv_line(std::int64_t restored_tokens, double restored_ms);

  std::uint64_t refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

  RamTier tier;
  ConversationStore* store = nullptr;  // null: the disk tier is off
  // The most bytes the store's write queue may hold after a save.
  std::uint64_t pending_limit = kPendingLimit;
  std::int64_t store_minimum = 8192;   // fewest tokens worth writing to the store
  std::uint64_t min_free_mib = 2560;   // --conversation-cache-min-free-mib
  CacheHooks hooks;

 private:
  std::mutex mutex_;
  std::uint64_t refusals_ = 0;
  std::uint64_t refusals_closed_ = 0;
  std::uint64_t guard_seen_ = 0;
};

}  // namespace trevik::core
