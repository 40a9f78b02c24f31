// The decode forms of a model's weights, set up once at model creation: each MoE layer's device
// table of expert blob addresses (and, for the window GEMM, the decode copies of the matrices).
#pragma once

#include <string>

namespace trevik::dense {

class Model;

// Gives every MoE layer (and the MTP layer) its expert table and sets `decode_weights`; false
// with a message that begins with the model's name.
bool decode_planes(Model& model, std::string& error);

}  // namespace trevik::dense
