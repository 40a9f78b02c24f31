// The prompt split's stages at the start: one stage per open peer card with the layers it reads
// of a long prompt, their dense weights' image laid out for the top of the card's expert cache
// and read into page-locked RAM in the start's load pass.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/qwen4exp/context.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/split_rules.h"

namespace trevik::models::qwen4exp::generate {

using PromptStages = std::vector<std::unique_ptr<serve::PromptStage>>;

// The layers [first, end) each stage reads of a long prompt, one entry per stage (the first
// peer card's first), from the peer placement's first prompt layer of every card (`placed`, the
// main card first). Unless the cards' shares were given (`shares_given`) or the main card's rate
// is not positive, the first layers are planned again by link rate: `shares` (the cards'
// bandwidth shares) and `rates` (GB/s, the main card first, then each stage's) move layers off
// a card whose share outruns its link, the main card keeping at least 2. A stage left with no
// layer gets an empty range (first == end). No entry at all when `placed` does not hold one
// first layer per card.
struct StageRange {
  int32_t first = 0, end = 0;
  bool operator==(const StageRange&) const = default;
};
std::vector<StageRange> stage_layer_ranges(const std::vector<int32_t>& placed, const std::vector<double>& shares,
                                           const std::vector<double>& rates, bool shares_given, int32_t layers);

// The split rule's inputs at the start: --prefill's chunk (capped by `chunk_ceiling` in the exact
// auto mode) and, with the MTP drafter on, its window (every cell when --mtp-window is 0) and the
// hand-off's window rows (the window + 64).
SplitRuleInputs start_split_inputs(const Options& o, int64_t chunk_ceiling, bool mtp_on);
// The rows of a stage's hand-off buffers: the chunk limit, or half the hand-off window (rounded
// up) when that is more.
int64_t stage_handoff_rows(const SplitRuleInputs& in);

// The split's summary: `layers`, the first stage's first layer twice (0 without a stage), and 1
// when exactly one stage exists, the shares were not given and the start is not reproducible.
std::vector<int32_t> split_summary_of(int32_t layers, const std::vector<int32_t>& firsts, bool shares_given,
                                      bool reproducible);

// The page-locked RAM the stages take: their images and, per stage, eight times its hand-off
// rows (`rows` of hc x width floats) and 32 MiB of copy buffers.
uint64_t stage_ram_need(uint64_t images, uint64_t stages, uint64_t rows, uint64_t hc, uint64_t width);
// The refusal when the pinnable RAM (`free`, 0: unknown, then never refused) is below `need` plus
// the RAM guard's `threshold` ("" when the stages fit).
std::string stage_ram_refusal(uint64_t free, uint64_t need, uint64_t threshold);

// Builds the stages over the open peer cards (the first one first) and queues their images into
// the start's load plan: each card's link is probed with the card current and gets the control
// vector's tables; the layers come from the peer placement, planned again by the probed rates
// (stage_layer_ranges), and a stage without a layer is dropped. The placement's prompt layers
// are replaced by the stages' first layers. False with `reason` when the split stays off:
// nothing is then kept (`stages` empty, no copy queued). `warned` tells that the reason was a
// warning (a card's weights) rather than an info line.
bool build_prompt_stages(Context& c, PromptStages& stages, std::string& reason, bool& warned);

// The post-load step of a stage whose card holds the hyper-connection matrices `names` only as
// 8-bit copies: every one of them the stage's dense weights place in its image gets the hc8
// table's copy expanded to bfloat16 (code x scale, rounded to nearest even, a NaN made quiet) at
// its place in the page-locked staging image; the other names are left alone. False with
// "prompt split: no 8-bit copy of NAME in the stage's image" when the table has no copy of that
// shape, or its place does not lie inside the image and the tensor's own bytes.
bool expand_hc8_into_image(const serve::PromptStage& st, const std::set<std::string>& names, std::string& error);

}  // namespace trevik::models::qwen4exp::generate
