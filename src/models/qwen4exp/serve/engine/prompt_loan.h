// The prompt path's cache-slot loan: a prompt read's device buffers (hidden rows, expert ring,
// GEMM scratch for a whole chunk) either live in memory of their own or in the top slots of a
// card's expert cache, lent for the read. Lending a slot takes its experts out of the residency
// table (their entries become -1 and join the card's lent list); giving it back copies the
// experts' host copies into their slots again and restores the entries once the copies landed.
// The chunk the buffers are sized for is chosen so that every card can lend them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::core {
class ExpertCache;
class ExpertSource;
}  // namespace trevik::core

namespace trevik::models::qwen4exp::serve {

// The read's log tag.
inline constexpr const char* kBatchTag = "trevik batch";
// The slots every cache keeps whatever a loan takes.
inline constexpr int64_t kLoanKeepSlots = 128;

// A lent slot's residency entry: layer x experts per layer + expert, and the slot it had.
struct LentEntry {
  int32_t index = -1;
  int32_t slot = -1;
};

// One card of the prompt path (the main card first, then each layer-split stage in order).
struct PromptCard {
  core::ExpertCache* cache = nullptr;
  int32_t device = -1;  // -1: the main card
  std::string name;     // the card's name for the start's lines
  int64_t first_layer = 0, layer_end = 0;
  // The bytes of the card's prompt buffers for a chunk of that many tokens.
  std::function<uint64_t(int64_t tokens)> chunk_bytes;
  // Lays the card's prompt reader out for a chunk in `bytes` at `block` (memory of its own or the
  // lent slots); unset: nothing to lay out.
  std::function<bool(int64_t chunk, void* block, uint64_t bytes, std::string& error)> relayout;
  int32_t lent_first = -1;  // the planned first lent slot; -1: no loan
  int32_t lent_now = -1;    // the first slot the buffers are laid out in; -1: none
  int64_t loan_chunk = 0;   // the chunk the current loan was made for; 0: nothing lent
  std::vector<LentEntry> lent;
  void* own_buffer = nullptr;
  uint64_t own_bytes = 0;
  bool laid_own = false;  // laid out in the own buffer
  // The layout the buffers are in: its chunk and ring slots (0: none).
  int64_t laid_chunk = 0;
  int32_t laid_ring = 0;
};

// The slots of a card's cache a loan may count: the mapped ones of a segmented cache.
int64_t cache_slots(const core::ExpertCache& cache);
// The top slots of the card's cache that cover its buffers for a chunk (0 for no bytes; more
// than the cache holds when they cannot): of the per-slot offsets when the cache has them, else
// of its uniform slot size.
int64_t slots_for_chunk(const PromptCard& card, int64_t tokens);
// The lend rule for a cache of `slots` slots and a loan of `lent` of them: some slots, at least
// 128 kept, and with the strict rule no more than `percent` of the slots lent.
bool lend_test(int64_t slots, int64_t lent, bool strict, int32_t percent);
// Whether the card can lend the buffers of a chunk: some slots, at least 128 kept, and with the
// strict rule no more than `percent` of the slots lent.
bool card_can_lend(const PromptCard& card, int64_t tokens, bool strict, int32_t percent);
// The largest chunk every card can lend (0: none). Auto: the largest multiple of 256 up to
// `ceiling` under the strict rule. A fixed chunk: the chunk, then its halves under the plain
// rule, until a tried value below 512 fails; a chunk below 256 gives 0.
int64_t chunk_fit(const std::vector<const PromptCard*>& cards, bool auto_chunk, int64_t chunk,
                  int64_t ceiling, int32_t percent);
// The bytes of the cache from slot `first` to the end of its arena: from the per-slot offsets
// when it has them, else (slots - first) x `uniform_slot_bytes` (0 for a first slot outside).
int64_t lent_bytes(const core::ExpertCache& cache, int64_t first, int64_t uniform_slot_bytes);
// The buffers the card's prompt reader is laid out in now: memory of its own, or its cache's
// slots from `lent_now` to the end; null and 0 when it has neither.
void card_buffers(const PromptCard& card, void*& block, uint64_t& bytes);

// The headroom a read leaves free beside memory of its own: the reserve (at least 0) + 1 GiB.
uint64_t own_buffer_headroom(int64_t reserve_mib);
// Whether `need` bytes of memory of its own can be had with `free` bytes free.
bool own_buffer_fits(uint64_t free, int64_t reserve_mib, uint64_t need);
// The bytes to free so that a read of `need` bytes keeps its buffers in memory of its own, with
// `have` bytes free or already its own: 0 when they fit.
int64_t beside_loan_shortfall(uint64_t have, int64_t reserve_mib, uint64_t need);

// The residency entry of a flat index in the engine's table and the cache's map.
void set_residency(std::vector<int32_t>& table, core::ExpertCache* cache, int64_t experts, int32_t index,
                   int32_t slot);
// Lends the slots from `from` up: every entry of the card's layers at `from` or above joins the
// lent list and becomes -1. True when an entry changed.
bool mark_loan(PromptCard& card, int32_t from, std::vector<int32_t>& table, int64_t experts);
// A loan that now starts at `from`: entries at `from` or above get their residency back at once
// (they stay inside the new loan and are marked again); those below stay in the lent list, to
// be given back. True when an entry changed.
bool divide_loan(PromptCard& card, int32_t from, std::vector<int32_t>& table, int64_t experts);
// Gives every lent slot of the cards back: each entry's host copy queued into its slot, then each
// card waited for (all cards' copies are queued before any card is waited for). A card's entries
// are restored and its list emptied only once its copies landed; on failure they stay -1 and
// listed, and the first failure's text is the answer.
bool give_back(const std::vector<PromptCard*>& cards, core::ExpertSource& source,
               const std::function<int64_t(int64_t layer)>& blob_bytes, std::vector<int32_t>& table,
               int64_t experts, std::string& error);

}  // namespace trevik::models::qwen4exp::serve
