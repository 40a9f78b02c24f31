// The stages of a one-card start after the token path: the resident plan (the prompt path's
// loan of cache slots and the CPU expert pool), the resident load, the load pass with its
// post-load steps, dispatch with the expert tier summary, then the one-shot prompt read, the
// decode loop on the verify engine and the closing report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/context.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_loan.h"

namespace trevik::models::qwen4exp::generate {

int resident_plan(Context& c);
// A server's checkpoint blocks (--prompt-cache N above 0): one checkpoint holds the running state
// of `states` (the main session's, then each split stage's; `shape` the model's); the --checkpoint-pool-mib pool keeps
// n of them beside the one a save needs, and `prefault(bytes, count)` reserves n + 1 blocks of a
// checkpoint's bytes, the ones the serve runtime's pool then finds held. 0, or 1 after the error
// line: the pool holds fewer than two checkpoints, or the blocks could not be had.
int checkpoint_blocks(const Options& o, const ModelGeometry& shape, const std::vector<const NativeState*>& states,
                      const std::function<bool(uint64_t bytes, uint64_t count)>& prefault);
// A split stage's cache while the prompt path borrows its top `lent` slots: its ranked pairs
// cached below them are kept (rank order), those cached in the lent slots count their layer's
// blob bytes.
struct SplitKept {
  std::vector<core::ExpertPair> kept;
  uint64_t lent_bytes = 0;
};
SplitKept split_kept_pairs(const core::ExpertCache& cache, const std::vector<core::ExpertPair>& pairs, int64_t lent,
                           const std::function<uint64_t(int32_t layer)>& blob_bytes);
// The file-cache model's loan bytes: the main cache's and the split stages' lent blobs, at most
// 3.5 GiB.
uint64_t file_cache_loan_bytes(uint64_t main_lent, uint64_t split_lent);
// The peer placement over the options' cards (gpu-mode peer): the token path's peer tier opens
// each peer card and queues the reads of the profiled experts the main cache lacks into the
// start's load plan. 0, else the error line is printed and 2 for a card that would hold nothing
// ("gpu-mode peer: ..."), 1 for any other failure.
int place_peer_experts(Context& c, const Options& o);
int resident_load(Context& c);
// Reads the start's load plan in one pass and waits for its copies, then runs the post-load
// steps in order and empties their list; false with the first failure's text.
bool read_model(Context& c, std::string& error);
// Settles the prompt split's stages, then reads the model (`read_model`).
int prompt_split(Context& c);
int dispatch(Context& c);
// What dispatch hands the serve engine: the engine's references to what the start loaded.
serve::EngineRefs engine_refs(Context& c);
// The most prompt tokens one decode window of the prompt read takes.
inline constexpr int32_t kPromptWindowRows = 8;

// The one-shot run: reads the prompt but its last token (through the batched prompt reader in
// chunks of --prefill when it is longer than one window, else through decode windows), then
// decodes.
int prefill(Context& c);
// The main cache's top slots lent to a one-shot prompt read: the residency entries they held
// (-1 while lent), the lent block at the first lent slot and its bytes.
struct LentSlots {
  serve::PromptCard card;
  void* block = nullptr;
  uint64_t bytes = 0;
};
// Lends the top `slots` slots of the main cache: each residency entry in them is remembered and
// becomes -1 (the cache's map too), the device table is uploaded again, and the block starts at
// the first lent slot. False, with nothing lent, when the cache gives no address for that slot or
// the upload fails (`error` then says so).
bool lend_cache_slots(Context& c, int64_t slots, LentSlots& lent, std::string& error);
// Gives the lent slots back: every remembered expert's blob copied from the expert source into
// its slot, the entries restored once the copies landed, the device table uploaded again, and
// "N lent slots refilled in T ms". 0, or 1 after "refilling the lent slots failed: ..." (those
// entries stay -1).
int refill_lent_slots(Context& c, LentSlots& lent);

// The batched read of the prompt's first `read` tokens into the main session, in chunks of
// --prefill; its statistics line after. With `mtp` the drafter takes each chunk's rows, with
// `dflash2` the taps of each chunk's rows of its target layers go into session 0's rings. 0, or 1
// with the reason in `error`.
int read_prompt_batched(Context& c, int64_t read, std::string& error, MtpDrafter* mtp = nullptr,
                        Dflash2Drafter* dflash2 = nullptr);
// The decode stage after `read` prompt tokens: with `batched` the prompt reader reads them
// first, else decode windows do; then the decode loop from `first_input`.
int decode(Context& c, int64_t read, int32_t first_input, bool batched = false);

}  // namespace trevik::models::qwen4exp::generate
