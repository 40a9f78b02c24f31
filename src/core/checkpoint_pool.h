// The bookkeeping of the serve runtime's prompt checkpoints: how many the
// page-locked pool holds (sized once at start-up), which checkpoint leaves
// when a list is full, the turn checkpoints a batch slot keeps, and the
// checkpoints a failed deferred copy takes with it. The device copies are the
// caller's; here a checkpoint whose image a copy still fills is "pending".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation_records.h"

namespace trevik::core {

using CheckpointList = std::vector<ConversationCheckpoint>;

// The most checkpoints kept over every list: N without batch slots, else
// 3 x S + 2 x N; 0 when N is 0 or less (checkpoints off).
std::int64_t checkpoint_count_limit(std::int32_t prompt_cache, std::int32_t slots);

// The bytes of a checkpoint's state images, nested checkpoints included.
std::uint64_t checkpoint_bytes(const ConversationCheckpoint& c);

// How many checkpoints of `bytes` a pool of `flag_mib` MiB (--checkpoint-pool-mib) keeps beside
// the block a save needs, at most `wanted`: 0 when `wanted` is 0 or less (checkpoints off),
// `wanted` when `bytes` is 0; a pool holding fewer than two checkpoints gives 0 and the error
// that ends the start.
struct CheckpointFit {
  std::int64_t count = 0;
  std::string error;  // not empty: the pool holds fewer than two checkpoints
};
CheckpointFit checkpoint_fit(std::int64_t flag_mib, std::uint64_t bytes, std::int64_t wanted);

// What sizing the pool decided; the texts are the caller's to log.
struct PoolStart {
  bool ok = true;              // false: start-up fails with `error`
  std::int64_t pool = 0;       // checkpoints the pool holds (0: off)
  std::uint64_t bytes = 0;     // bytes of one checkpoint (0: off)
  std::uint64_t pinned = 0;    // page-locked bytes reserved for the pool
  std::string error;
  std::string info;            // the pool line
  std::string warning;
};

// Sizes the pool for checkpoints of `c` bytes: `flag_mib` is
// --checkpoint-pool-mib, `wanted` the count limit, `arena_bytes` what the
// large-block cache has reserved already, `free_above_guard` the host's free
// RAM above the RAM guard's bytes when known. `reserve(blocks)` reserves that
// many page-locked blocks of c bytes and answers whether it could.
PoolStart size_checkpoint_pool(std::int64_t flag_mib, std::uint64_t c, std::int64_t wanted,
                               std::uint64_t arena_bytes, std::optional<std::uint64_t> free_above_guard,
                               std::uint64_t guard_bytes, const std::function<bool(std::uint64_t)>& reserve);

// The copies still filling checkpoint images.
struct PendingCopies {
  // Whether a copy still fills this checkpoint's image.
  std::function<bool(const ConversationCheckpoint&)> pending;
  // Waits for every copy; it may remove checkpoints from the lists.
  std::function<void()> wait;
};

// Stamps the record with ++counter, appends it to the pool and evicts while
// the pool holds more than `n`: the least recently stamped checkpoint other
// than the first (the first only when nothing else can go).
void add_to_pool(CheckpointList& pool, ConversationCheckpoint record, std::int32_t n, std::uint64_t& counter,
                 const PendingCopies& copies);

// Keeps every list within `count_limit` checkpoints and, when `state_limit`
// is not 0, within that many image bytes; a list's first checkpoint leaves
// only when no list holds another.
void trim_lists(const std::vector<CheckpointList*>& lists, std::int64_t count_limit, std::uint64_t state_limit,
                const PendingCopies& copies);

// A slot's turn checkpoint: the list keeps its shortest checkpoint and the
// two latest. The record must be stamped already.
void keep_turn_checkpoint(CheckpointList& list, ConversationCheckpoint record);

// A request admitted to a batch slot hands its prompt's checkpoints over:
// the solo checkpoints whose ids lead to `ids` (empty ones skipped), shortest
// first (ties in list order), all of them or, of four or more, the shortest
// and the two longest, leave `solo` and are appended to `slot` in that order.
// `solo` and `slot` may be the same list: the others then come first.
void hand_over_checkpoints(CheckpointList& solo, const std::vector<std::int32_t>& ids, CheckpointList& slot);

// A checkpoint of exactly `positions` ids gets a new stamp and at least the
// priority; false when the pool holds none.
bool touch_checkpoint(CheckpointList& pool, std::size_t positions, std::uint8_t priority, std::uint64_t& counter);

// Removes every pending checkpoint from the lists (the rest keep their
// order); the number removed.
std::size_t drop_pending(const std::vector<CheckpointList*>& lists,
                         const std::function<bool(const ConversationCheckpoint&)>& pending);

// True the first time the process sees this text.
bool first_report(const std::string& text);

}  // namespace trevik::core
