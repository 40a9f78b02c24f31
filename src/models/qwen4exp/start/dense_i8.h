// The int8 copies of dense projections: the pack's "dense_i8" rows and their float32 row scales
// laid into one device block per card, as copies of the start's load plan, and recorded on the
// dense tensor table.
#pragma once

#include <cstdint>
#include <string>

#include "models/qwen4exp/tensor_index.h"
#include "pack/dense_index.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"

namespace trevik::models::qwen4exp {

// Bytes of one entry in the block: the rows and the scales, each rounded up to 256.
uint64_t dense_i8_entry_bytes(int64_t in, int64_t out);
// The block's bytes for the entries of layers [first, end), and those without a layer when asked.
uint64_t dense_i8_block_bytes(const Int8TensorMap& map, int64_t first, int64_t end, bool include_unlayered);

// Queues the copies of the map's entries of layers [first, end) (and those without a layer when
// asked) into `block` on `device` and records each copy on its tensor. With a scratch (one q8_1
// column of the widest input) the native dense matrices also get the int8-row form. Every entry
// must lie inside the section and match the table's shape in multiples of 128. False with the
// reason; entries recorded before a failure stay.
bool load_dense_i8(const Int8TensorMap& map, const pack::PackFile& pack, pack::DenseTensors& tensors, uint64_t block,
                   int64_t first, int64_t end, bool include_unlayered, int32_t device, uint64_t scratch,
                   core::LoadPlan& plan, std::string& error);

}  // namespace trevik::models::qwen4exp
