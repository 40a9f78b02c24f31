/*
 * Stores conversations in a deque, oldest first, with running totals that append() and remove()
 * keep in step with the entries. Adding one first drops older copies of the same conversation,
 * then evicts entries of its own kind, parked or cached, until it fits. Evicted conversations move
 * to pending when to_disk is set and are destroyed otherwise. best_match() finds a reusable
 * prefix, and its index holds only until the entries next change. Nothing here takes a lock, so
 * callers must serialise access.
 */
#include "core/ram_tier.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace trevik::core {

namespace {

// The checkpoint with the most ids (the first of equals), or null.
const ConversationCheckpoint* longest(const std::vector<ConversationCheckpoint>& list) {
  const ConversationCheckpoint* best = nullptr;
  for (const ConversationCheckpoint& c : list) {
    if (best == nullptr || c.tokens.size() > best->tokens.size()) best = &c;
  }
  return best;
}

bool same_state(const ConversationCheckpoint& c, const std::vector<std::uint32_t>& tokens,
                const std::vector<MediaMark>& marks) {
  return c.tokens == tokens && c.marks == marks;
}

// Whether the candidate's ids continue into the prompt with the prompt's
// marks below their length.
bool candidate_matches(const ConversationCheckpoint& c, const std::vector<std::int32_t>& prompt,
                       const std::vector<MediaMark>& marks) {
  const std::size_t n = c.tokens.size();
  // The candidate must be strictly shorter than the prompt, which leaves at least one prompt id
  // after it. For a 10-id prompt, 9 matching ids pass and 10 do not.
  if (n < 1 || n >= prompt.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (c.tokens[i] != static_cast<std::uint32_t>(prompt[i])) return false;
  }
  return c.marks == marks_before(marks, static_cast<std::int64_t>(n));
}

}  // namespace

std::vector<std::int32_t> saved_ids(const ConversationCheckpoint& c) {
  return std::vector<std::int32_t>(c.tokens.begin(), c.tokens.end());
}

double RamTier::now() const {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RamTier::append(SavedConversation conversation, bool parked) {
  TierEntry e;
  // The size is taken before the move empties the conversation. It stays fixed in the entry, so
  // remove() subtracts exactly what was added here.
  e.bytes = conversation.bytes();
  e.conversation = std::move(conversation);
  e.parked = parked;
  e.entered = e.last_use = now();
  bytes += e.bytes;
  if (parked) {
    parked_bytes += e.bytes;
    ++parked_count;
  }
  entries.push_back(std::move(e));
}

TierEntry RamTier::remove(std::size_t index) {
  TierEntry e = std::move(entries[index]);
  // Later entries shift down by one, so indexes held from before are stale. The caller must pass a
  // valid index.
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  bytes -= e.bytes;
  if (e.parked) {
    parked_bytes -= e.bytes;
    --parked_count;
  }
  return e;
}

bool RamTier::add_cached(SavedConversation conversation, std::uint64_t extra) {
  const std::uint64_t size = conversation.bytes();
  // Checked before anything is dropped, so a refusal leaves the tier unchanged. Testing budget <
  // extra first keeps the unsigned subtraction from wrapping.
  if (!on() || budget < extra || budget - extra < size) return false;
  // Older copies go first, so their bytes do not push out unrelated entries in make_room().
  drop_superseded(conversation.main.tokens, conversation.main.marks, conversation.checkpoints,
                  conversation.kind_flag);
  make_room(size, extra);
  append(std::move(conversation), false);
  return true;
}

void RamTier::add_parked(SavedConversation conversation, std::int64_t allowance) {
  drop_superseded(conversation.main.tokens, conversation.main.marks, conversation.checkpoints,
                  conversation.kind_flag);
  const std::uint64_t size = conversation.bytes();
  std::int64_t limit = allowance;
  // The slot limit can raise the number of parked entries above the allowance, but not when the
  // allowance is zero or the tier has no budget.
  if (allowance > 0 && budget > 0) limit = std::max(limit, slot_limit);
  while (parked_count > 0) {
    const auto count = static_cast<std::int64_t>(parked_count);
    // Below the allowance the budget is not asked. Example: allowance 2, slot limit 4, budget 8
    // GiB, three parked entries of 2 GiB and a new one of 3 GiB. 6 + 3 exceeds 8, so one is
    // evicted; then 4 + 3 fits and the loop ends.
    if (count < limit && (budget == 0 || slot_limit == 0 || count < allowance || budget >= size + parked_bytes))
      break;
    if (!evict_one(true)) break;
  }
  if (limit > 0) {
    append(std::move(conversation), true);
  } else if (to_disk) {
    // With no parking place at all, the conversation goes straight to the disk queue or is
    // dropped.
    pending.push_back(std::move(conversation));
  }
}

bool RamTier::make_room(std::uint64_t size, std::uint64_t extra) {
  if (!on() || budget < extra || budget - extra < size) return false;
  const std::uint64_t left = budget - size - extra;
  // The K/V blocks are given up whole before any conversation. With a 10 GiB budget, size 3 and
  // extra 1, 6 GiB are left; 4 GiB cached plus 3 GiB of blocks exceed that, so the blocks go and
  // the cached entries stay. Parked bytes are not counted here.
  if (left < blocks.bytes() + cached_bytes()) blocks.clear();
  while (static_cast<std::int64_t>(cached_count()) >= slot_limit || left < cached_bytes()) {
    if (!evict_one(false)) break;
  }
  return true;
}

bool RamTier::evict_one(bool parked) {
  std::size_t victim = entries.size();
  double victim_value = 0.0;
  const double t = now();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TierEntry& e = entries[i];
    if (e.parked != parked) continue;
    // The deque is in order of entry, so the first entry of the kind is the oldest. touch() has no
    // effect on this choice.
    if (policy == TierEviction::lru) {
      victim = i;
      break;
    }
    const double mib = static_cast<double>(e.bytes) / 1048576.0;
    const double hours = std::max(0.0, t - e.last_use) / 3600.0;
    const double tokens = static_cast<double>(e.conversation.main.tokens.size());
    // Tokens per MiB, raised by use and lowered by idle hours. 6000 tokens in 300 MiB, used once
    // and idle for one hour, give 6000 * 2 / 2 / 300 = 20. The lowest value goes, and on a tie the
    // older entry.
    const double value =
        mib > 0.0 ? tokens * static_cast<double>(e.uses + 1) / (hours + 1.0) / mib : 0.0;
    if (victim == entries.size() || value < victim_value) {
      victim = i;
      victim_value = value;
    }
  }
  if (victim == entries.size()) return false;
  TierEntry e = remove(victim);
  ++evictions;
  if (to_disk) pending.push_back(std::move(e.conversation));
  return true;
}

std::size_t RamTier::drop_superseded(const std::vector<std::uint32_t>& tokens, const std::vector<MediaMark>& marks,
                                     const std::vector<ConversationCheckpoint>& checkpoints, std::uint8_t kind) {
  std::size_t dropped = 0;
  // Walking backwards lets remove(i) shift only entries already visited.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const SavedConversation& c = entries[i].conversation;
    if (c.kind_flag != kind) continue;
    const ConversationCheckpoint* top = longest(c.checkpoints);
    if (top == nullptr) continue;
    // A stored entry is an older copy when its longest checkpoint equals the new main state or one
    // of the new checkpoints. Entries without checkpoints are kept. Dropped copies neither reach
    // pending nor count as evictions.
    bool superseded_copy = same_state(*top, tokens, marks);
    for (const ConversationCheckpoint& k : checkpoints) {
      superseded_copy = superseded_copy || same_state(*top, k.tokens, k.marks);
    }
    if (!superseded_copy) continue;
    remove(i);
    ++dropped;
  }
  superseded += dropped;
  return dropped;
}

TierMatch RamTier::best_match(const std::vector<std::int32_t>& prompt, const std::vector<MediaMark>& marks,
                              std::uint8_t kind) const {
  TierMatch best;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const SavedConversation& c = entries[i].conversation;
    if (c.kind_flag != kind) continue;
    auto consider = [&](const ConversationCheckpoint& k, bool whole) {
      if (!candidate_matches(k, prompt, marks)) return;
      const auto n = static_cast<std::int64_t>(k.tokens.size());
      // The strict comparison keeps the first of equal lengths: the newest entry wins, and within
      // an entry the main state wins over a checkpoint.
      if (n > best.tokens) best = {static_cast<std::int64_t>(i), n, whole};
    };
    consider(c.main, true);
    for (const ConversationCheckpoint& k : c.checkpoints) consider(k, false);
  }
  return best;
}

void RamTier::touch(std::size_t index) {
  if (index >= entries.size()) return;
  entries[index].uses += 1;
  entries[index].last_use = now();
}

bool RamTier::has_longer_checkpoint(const TierMatch& match) const {
  if (match.tokens < 1 || match.whole || match.index < 0 || static_cast<std::size_t>(match.index) >= entries.size())
    return false;
  // best_match() already chose the longest match, so a longer checkpoint here is one that differs
  // from the prompt or leaves none of it over.
  for (const ConversationCheckpoint& k : entries[static_cast<std::size_t>(match.index)].conversation.checkpoints) {
    if (static_cast<std::int64_t>(k.tokens.size()) > match.tokens) return true;
  }
  return false;
}

SavedConversation RamTier::take_out(std::size_t index) {
  if (index >= entries.size()) throw std::out_of_range("the RAM tier has no such entry");
  return remove(index).conversation;
}

std::vector<SavedConversation> RamTier::take_pending() {
  std::vector<SavedConversation> out = std::move(pending);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  pending.clear();
  return out;
}

std::vector<SavedConversation> RamTier::take_all() {
  std::vector<SavedConversation> out;
  for (TierEntry& e : entries) out.push_back(std::move(e.conversation));
  entries.clear();
  // remove() is bypassed here, so the totals are reset by hand. Conversations already in pending
  // stay there.
  bytes = parked_bytes = 0;
  parked_count = 0;
  blocks.clear();
  return out;
}

std::uint64_t KvLayerRecord::bytes() const {
  // Counts capacity, not size, because that is the memory actually held.
  std::uint64_t total = k.capacity() + v.capacity();
  for (const KvLayerRecord& p : parts) total += p.bytes();
  return total;
}

void KvLayerRecord::clamp(std::int64_t position) {
  const std::int64_t keep = std::max<std::int64_t>(0, position);
  if (keep < tokens) {
    tokens = keep;
    // Keeping 40 of 100 rows of 64 bytes leaves 2560 bytes per buffer. Without the shrink request
    // the capacity, and so bytes(), would not fall.
    const std::uint64_t size = static_cast<std::uint64_t>(keep) * row_bytes;
    for (std::vector<std::uint8_t>* b : {&k, &v}) {
      if (b->size() > size) {
        b->resize(size);
        b->shrink_to_fit();
      }
    }
  }
  // Parts have their own row counts, so they are clamped even when this record was already short
  // enough.
  for (KvLayerRecord& p : parts) p.clamp(position);
}

std::uint64_t KvBlockStore::bytes() const {
  std::uint64_t total = 0;
  for (const KvLayerRecord& r : layers) total += r.bytes();
  return total;
}

void KvBlockStore::clear() {
  layers.clear();
  layers.shrink_to_fit();
  owner = nullptr;
}

void RamTier::clamp_blocks(std::int64_t position) {
  if (position <= 0) {
    blocks.clear();
    return;
  }
  for (KvLayerRecord& r : blocks.layers) r.clamp(position);
  // Also drops the owner once no buffer holds memory.
  if (blocks.bytes() == 0) blocks.clear();
}

std::vector<KvLayerRecord> RamTier::release_blocks(const void* session) {
  if (blocks.owner != session) blocks.clear();
  std::vector<KvLayerRecord> out = std::move(blocks.layers);
  blocks.clear();
  return out;
}

}  // namespace trevik::core
