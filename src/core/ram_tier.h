// The RAM tier of the serve runtime's conversation cache: conversations that
// left VRAM (parked) or that a request put back (cached), bounded by a byte
// budget and a slot limit, evicted oldest first or by value, and replaced by
// newer copies of themselves.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/conversation_records.h"

namespace trevik::core {

enum class TierEviction { lru, value };

struct TierEntry {
  SavedConversation conversation;
  bool parked = false;  // parked from VRAM (else cached)
  std::uint64_t uses = 0;
  double entered = 0.0;   // seconds on the tier's clock
  double last_use = 0.0;
  std::uint64_t bytes = 0;  // conversation.bytes() when it entered
};

struct TierMatch {
  std::int64_t index = -1;  // -1: nothing matched
  std::int64_t tokens = 0;
  bool whole = false;  // the entry itself matched, not one of its checkpoints
};

// One layer's K/V rows kept in RAM for a session: `tokens` rows of
// `row_bytes` each in both buffers, and nested parts (for instance a layer's
// separate heads) clamped the same way.
struct KvLayerRecord {
  std::int64_t layer = 0;
  std::int64_t tokens = 0;
  std::uint64_t row_bytes = 0;
  std::vector<std::uint8_t> k, v;
  std::vector<KvLayerRecord> parts;

  // The RAM the buffers hold, nested parts included.
  std::uint64_t bytes() const;
  // Keeps the first `position` rows (no change when it holds fewer).
  void clamp(std::int64_t position);
};

// The K/V blocks the tier shares with one session (the owner).
struct KvBlockStore {
  const void* owner = nullptr;
  std::vector<KvLayerRecord> layers;

  std::uint64_t bytes() const;
  bool empty() const { return layers.empty(); }
  void clear();
};

// The ids a saved conversation covers, as 32-bit ids.
std::vector<std::int32_t> saved_ids(const ConversationCheckpoint& c);

class RamTier {
 public:
  RamTier() = default;
  RamTier(std::uint64_t budget, std::int64_t slot_limit, TierEviction policy)
      : budget(budget), slot_limit(slot_limit), policy(policy) {}

  // Refused (false, the conversation dropped) when the tier has no budget or
  // slots, or the budget less `extra` does not hold it.
  bool add_cached(SavedConversation conversation, std::uint64_t extra);
  // Each serve slot (`allowance`) may always park one conversation; beyond
  // that the budget and the slot limit apply.
  void add_parked(SavedConversation conversation, std::int64_t allowance);
  bool make_room(std::uint64_t bytes, std::uint64_t extra);
  bool evict_one(bool parked);
  std::size_t drop_superseded(const std::vector<std::uint32_t>& tokens, const std::vector<MediaMark>& marks,
                              const std::vector<ConversationCheckpoint>& checkpoints, std::uint8_t kind);
  // The longest stored prefix of the prompt with the same media marks below it.
  TierMatch best_match(const std::vector<std::int32_t>& prompt, const std::vector<MediaMark>& marks,
                       std::uint8_t kind) const;
  void touch(std::size_t index);
  bool has_longer_checkpoint(const TierMatch& match) const;
  // Throws std::out_of_range past the end.
  SavedConversation take_out(std::size_t index);
  std::vector<SavedConversation> take_pending();
  // Empties the tier and its block store (the RAM guard's reaction); the
  // entries are returned.
  std::vector<SavedConversation> take_all();

  // Keeps the block store's first `position` tokens; empties it when no
  // rows are left.
  void clamp_blocks(std::int64_t position);
  // Hands the block store's records to `session` and leaves the store empty;
  // a store owned by another session is emptied first, so nothing is handed.
  std::vector<KvLayerRecord> release_blocks(const void* session);
  // The block store's bytes plus the entries' bytes.
  std::uint64_t held_bytes() const { return blocks.bytes() + bytes; }

  bool on() const { return budget > 0 && slot_limit > 0; }
  std::size_t size() const { return entries.size(); }
  std::size_t cached_count() const { return entries.size() - parked_count; }
  std::uint64_t cached_bytes() const { return bytes - parked_bytes; }

  std::uint64_t budget = 0;
  std::int64_t slot_limit = 4;
  TierEviction policy = TierEviction::lru;
  bool to_disk = false;  // evicted entries wait for the disk tier
  std::function<double()> clock;  // seconds; the steady clock when unset

  std::deque<TierEntry> entries;  // oldest first
  std::uint64_t bytes = 0;
  std::uint64_t parked_bytes = 0;
  std::size_t parked_count = 0;
  std::uint64_t evictions = 0;
  std::uint64_t superseded = 0;
  std::vector<SavedConversation> pending;
  KvBlockStore blocks;

 private:
  double now() const;
  void append(SavedConversation conversation, bool parked);
  TierEntry remove(std::size_t index);
};

}  // namespace trevik::core
