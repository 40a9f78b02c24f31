// The generic run driver: what the engine does for a model whose adapter has
// no start of its own. It opens the pack, lets the adapter check the model,
// builds the load request from the options, picks the expert profile, loads
// the model through the shared load driver and then serves, runs a self-check
// or runs the generate command.
#pragma once

#include <cstdint>

#include "model/model_records.h"
#include "program/options.h"

namespace trevik::model {
class ModelAdapter;
}

namespace trevik::program {

// Returns the exit code. Changes max_context (to the model's), slots (to the
// sessions made) and model_files in the options.
int run_generic(CommonOptions& options, const model::ModelAdapter& adapter);

// The load request the options ask for; `profiles_dir` is where the default
// expert profiles live and `expert_profile` the profile to place.
model::LoadRequest make_load_request(const CommonOptions& options, const std::string& profiles_dir,
                                     const std::string& expert_profile);

}  // namespace trevik::program
