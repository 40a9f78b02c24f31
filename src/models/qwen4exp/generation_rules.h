// The rules the one-shot run and the serve engine share: how a prompt is cut into chunks, the
// adaptive draft-confidence scale that decides how many drafts a window carries, how long a
// decode window may be at a position, and the check of an oracle's draft ids.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp {

// A prompt read's chunking: `chunk` tokens a chunk (0: no chunked read), the first chunk
// `first` tokens when above 0.
struct PromptChunk {
  int64_t chunk = 0;
  int64_t first = 0;
};

// The chunk for n prompt tokens under the limit b: the prompt in equal pieces of whole 256-token
// blocks no longer than b; when `allowed`, a prompt of more than 32767 tokens under a limit above
// 16384 may start with a 16384-token chunk when the rest's even pieces come to 16385 or more.
PromptChunk prompt_chunk_for(int64_t n, int64_t b, bool allowed);
// The chunk lengths covering n tokens: the first f when f > 0, c < n and c >= f, the others c,
// the last cut to what is left. Empty when c <= 0 or n <= 0.
std::vector<int64_t> chunk_list(int64_t n, int64_t c, int64_t f);
// a rounded up to a multiple of 256, at most b; 0 when a or b is not positive.
int64_t clamp_chunk(int64_t a, int64_t b);

// The most of the main expert cache, in percent, that the prompt path may borrow: 90 when the
// pinned share of the expert bytes is at least 0.9 or the model has no routed experts, else 85.
int32_t loan_percent_for(double pinned_fraction, bool routed);
// The prompt chunk ceiling: 65536 for blobs above 1.5 MiB when more than one card runs or the
// VRAM caches hold fewer bytes than all experts, else 16384.
int64_t chunk_ceiling_for(bool routed, uint64_t largest_blob, int32_t cards, uint64_t cached_bytes,
                          uint64_t expert_bytes);
// The chunk the cache loan is sized for: max(8192, min(max_context, auto_ceiling)); 8192 with
// --prefill exactly "auto" and the resident CPU experts off.
int64_t loan_chunk_for(int64_t max_context, int64_t auto_ceiling, bool exact_auto, bool resident_cpu);

// The main cache's slots a prompt chunk borrows: in auto mode the largest 256-token multiple up
// to `bound` whose slot need keeps 128 slots and stays within `percent` of the cache; with a
// fixed chunk (at least 256) the chunk halved until its need keeps 128 slots, giving up below
// 512. `chunk` becomes the chunk found; 0 when none qualifies.
int64_t cache_loan_for_chunk(int64_t& chunk, int64_t slots, bool auto_mode, int64_t bound, int32_t percent,
                             const std::function<int64_t(int64_t tokens)>& slot_need);

// The conversation checkpoints a pool of `pool` bytes holds beside one spare, for one
// checkpoint of `one` bytes: min(wanted, pool / one - 1) when pool / one > 1, else 0; `wanted`
// when a checkpoint takes no bytes.
int64_t checkpoint_count(int64_t wanted, uint64_t pool, uint64_t one);

// The one-shot prompt read's loan of cache slots.
struct PromptLoanInputs {
  bool residency = false;         // the host residency table is not empty
  bool residency_device = false;  // the device copy exists
  int64_t tokens = 0;             // tokens to read
  int64_t chunk = 0;              // the prompt chunk (--prefill)
  bool auto_mode = false;         // --prefill auto or auto:N
  int64_t slots = 0;              // the main cache's slots
  int64_t bound = 0;              // the loan floor of the resident plan
  int32_t percent = 85;
};
struct PromptLoan {
  int64_t chunk = 0;
  int64_t slots = 0;          // lent slots, 0: none
  bool set_chunk = false;     // the options' chunk becomes `chunk`
  bool own_buffers = false;   // "prompt path allocates its own buffers (no cache slots to borrow)"
  bool auto_line = false;     // "prompt chunk auto: N tokens"
};
PromptLoan prompt_loan(const PromptLoanInputs& in, const std::function<int64_t(int64_t tokens)>& slot_need);

// The RAM the resident copy of the experts keeps back: max(8 GiB in the plain
// --resident-cpu-experts mode, the RAM guard's threshold + 2 GiB when the guard is on) plus a
// 36th of the RAM reserve list.
uint64_t resident_reserve_base(bool plain_mode, bool guard_on, uint64_t guard_bytes, uint64_t reserve_list_bytes);

// The RAM copy's budget from the measured free RAM M, the reserve base F0, the file cache O and
// the complement's bytes C: the most the copy may take (usable), the copy (at most the budget,
// C and usable), and either the refusal of a given budget above usable or the RAM floor line,
// both only when some experts stay in the file.
struct ResidentBudget {
  uint64_t usable = 0;
  uint64_t copy = 0;
  std::string error;
  std::string line;
};
ResidentBudget resident_budget(uint64_t free, uint64_t reserve, uint64_t file_cache, uint64_t complement, bool locked,
                               uint64_t budget, bool budget_given);

// The loan chunk once a RAM copy backs the lent slots: the largest multiple of 256 up to
// min(ceiling, loan_chunk) whose slot need is at most floor(7 GiB / blob) + the lendable slots
// the copy backs beyond the elastic ones, at least 8192.
int64_t refined_loan_chunk(uint64_t largest_blob, int64_t backed_slots, int64_t elastic_slots, int64_t ceiling,
                           int64_t loan_chunk, const std::function<int64_t(int64_t tokens)>& slot_need);

// The chance that a draft of probability p is accepted: mode 1 the DFlash 2 table, any other
// the MTP table.
double draft_chance(int32_t mode, double p);

// The adaptive draft-confidence scale. `cum` is the "cum_scale" setting (1 by default) and
// `ram_mb` the RAM-tier megabytes per routed expert (0 until the resident-load report sets it).
struct CumScale {
  int32_t mode = 0;  // 1: the DFlash 2 chance table, else the MTP table
  float base = 0.0f;
  double accepted = 0.0;  // decayed sum of accepted drafts
  double expected = 0.0;  // decayed sum of expected accepted drafts
  float scale = 0.0f;

  static CumScale make(int32_t mode, double cum, float ram_mb);
  // One drafted window: n drafts of probabilities `probs`, k of them accepted. Both decayed sums
  // move; the scale follows the ratio once enough drafts are expected.
  void update(const float* probs, int32_t n, int32_t k, double cum, float ram_mb);
  // The window's length from the drafts' probabilities: 1, then one more while the joint chance
  // of the drafts so far is not below the scale, at most `capacity`.
  int32_t window_length(const float* probs, int32_t count, int32_t capacity) const;
};

// The tokens a decode window at `position` may hold under the context limit: the wanted length
// cut to what the context still has. 0 when the context has no cell left.
int32_t window_length_in_context(int32_t wanted, int64_t position, int64_t max_context);

// "" when every oracle id lies in the vocabulary, else "--spec-oracle: id N is outside the
// vocabulary" for the first one that does not.
std::string oracle_ids_error(const std::vector<int64_t>& ids, int64_t n_vocab);

// What decides whether a server's prompts may be read with their later layers on the peer cards.
struct PromptSplitFacts {
  bool peer_exclusive = false;  // the peer's experts have no RAM copy
  bool resident_cpu = false;    // the resident CPU experts are on
  bool ram_copy = false;        // the file source holds its RAM copy of the experts
  int64_t max_context = 0;
  int64_t chunk_limit = 0;  // --prefill's chunk, capped by the chunk ceiling in the exact auto mode
  bool exact_auto = false;
  bool images_built = false;  // the peer cards' prompt images exist
};
// Why the prompt split stays off, first reason first ("" when it may go on): the peer's experts
// kept without a RAM copy, no RAM copy at all, a context whose longest prompt one chunk reads (or
// whose chunks fall below 4096 tokens), or no prompt image on the peer cards.
std::string prompt_split_off_reason(const PromptSplitFacts& f);

}  // namespace trevik::models::qwen4exp
