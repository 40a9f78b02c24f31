// The decode forms of a model's weights, set up once at model creation: each MoE layer's device
// table of expert blob addresses, and the copies of the matrices the window GEMM reads in decode
// windows (Q8 planes and NVFP4 planes), the MTP head's NVFP4 drafting head and the window GEMM's
// workspace. The conversions are queued as jobs in `pending_conversions`; they run once the load
// has copied the weights to the card (Model::run_conversions).
#pragma once

#include <cstdint>
#include <string>

namespace trevik::dense {

class Model;
struct Linear;

// Decode-form rules for a Q8_0 matrix: Q8 planes need whole 256-value columns blocks; NVFP4 planes
// also whole 128-row and 64-column tiles.
bool takes_q8_planes(const Linear& l);
bool takes_nvfp4_planes(const Linear& l);

// Bytes of a matrix's Q8 planes (as its Q8_0 blocks) and of its NVFP4 planes (without the
// 16-byte scale block).
uint64_t q8_planes_bytes(int64_t rows, int64_t cols);
uint64_t nvfp4_planes_bytes(int64_t rows, int64_t cols);

// The block drafter's decode forms (`drafter` starts as a copy of the loaded drafter): its
// matrices converted in place to NVFP4 or Q8 planes, new copies of its K/V and fc matrices, and
// the workspace. False with a message that begins with the model's name.
bool decode_drafter(Model& model, std::string& error);

// Gives every MoE layer (and the MTP layer) its expert table and sets `decode_weights`; for a
// model with routed experts also the Q8 planes of the main layers and the MTP layer, the
// drafting head and the workspace. False with a message that begins with the model's name.
bool decode_planes(Model& model, std::string& error);

}  // namespace trevik::dense
