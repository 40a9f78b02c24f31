// The check, before any weight is placed, that the pack holds every tensor the layer blocks
// and the output head read, each in a form they read: the products' matrices in a block
// format with whole blocks a row, the per-head matrices as Q8_0 rows, the float vectors and
// tables as F32 holding at least what the kernels read, and every tensor's bytes those of its
// shape.
#pragma once

#include <string>

#include "models/hy4flash/pack_reader.h"

namespace trevik::models::hy4flash {

// False with the first failing tensor's message ("pack has no tensor ...", "tensor ...: ...").
bool check_block_tensors(const Hy4Params& hp, std::string& error);

}  // namespace trevik::models::hy4flash
