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

namespace trevik::models::qwen4exp::generate {

using PromptStages = std::vector<std::unique_ptr<serve::PromptStage>>;

// The first layer of each of `stages` stages when the main card and the stages share `layers`
// layers evenly (the main card first); a stage whose range would be empty gets no entry.
std::vector<int32_t> even_stage_firsts(int32_t layers, int32_t stages);

// The page-locked RAM the stages take: their images and, per stage, eight times its hand-off
// rows (`rows` of hc x width floats) and 32 MiB of copy buffers.
uint64_t stage_ram_need(uint64_t images, uint64_t stages, uint64_t rows, uint64_t hc, uint64_t width);
// The refusal when the pinnable RAM (`free`, 0: unknown, then never refused) is below `need` plus
// the RAM guard's `threshold` ("" when the stages fit).
std::string stage_ram_refusal(uint64_t free, uint64_t need, uint64_t threshold);

// Builds the stages over the open peer cards (the first one first) and queues their images into
// the start's load plan. False with `reason` when the split stays off: nothing is then kept
// (`stages` empty, no copy queued). `warned` tells that the reason was a warning (a card's
// weights) rather than an info line.
bool build_prompt_stages(Context& c, PromptStages& stages, std::string& reason, bool& warned);

// The post-load step of a stage whose card holds the hyper-connection matrices `names` only as
// 8-bit copies: every one of them the stage's dense weights place in its image gets the hc8
// table's copy expanded to bfloat16 (code x scale, rounded to nearest even, a NaN made quiet) at
// its place in the page-locked staging image; the other names are left alone. False with
// "prompt split: no 8-bit copy of NAME in the stage's image" when the table has no copy of that
// shape, or its place does not lie inside the image and the tensor's own bytes.
bool expand_hc8_into_image(const serve::PromptStage& st, const std::set<std::string>& names, std::string& error);

}  // namespace trevik::models::qwen4exp::generate
