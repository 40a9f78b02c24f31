// The qwen4exp start: opens and checks the pack, settles the options that depend on the pack
// and the cards, builds the objects every stage needs and enters the chain of load stages.
#pragma once

#include <vector>

#include "models/qwen4exp/options.h"
#include "models/qwen4exp/stages.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::models::qwen4exp {

// The process exit code: 0 after a clean run, 1 for a failed start or run, 2 for a refused
// combination of flags and machine.
int run_engine(Options& options, std::vector<core::GpuCard>& gpus);
// The same over another stage list (tests cut the chain to read the Context it leaves).
int run_engine(Options& options, std::vector<core::GpuCard>& gpus, const generate::StageList& stages);

}  // namespace trevik::models::qwen4exp
