// Control vectors: the control-vector GGUF files of the command line ("controlvector"
// architecture, one F32 tensor "direction.<layer>" per steered layer) summed with their scales
// into one steering table of the residual stream, and handed to the control-vector kernels.
#pragma once

#include <string>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/options.h"

namespace trevik::models::qwen4exp::generate {

// Builds and installs the table: add mode adds each steered layer's summed direction; project
// mode removes the component along its unit direction with the direction's norm as strength,
// from each layer's own direction or from layer --cvec-dir single:L's. Writes the state text
// ("add:1-47", "project:1-47:single12") and notes what it steers. False with the reason
// (nothing installed).
bool control_vectors(const Options& options, const ModelGeometry& shape, std::string& state,
                     std::string& error);

}  // namespace trevik::models::qwen4exp::generate
