// A tensor's size in bytes from its weight type id and shape.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::pack {

// Values and bytes per block of a type with a fixed block size, or {0, 0}.
struct TypeBlock {
  uint64_t values = 0;
  uint64_t bytes = 0;
};
TypeBlock type_block(uint32_t type);

// The bytes of a tensor: the product of the dimensions divided by the type's
// values per block, times its bytes per block. 0 for an empty shape, a zero
// dimension, a type without a size (EXL3 rows, TQ1_0, TQ2_0, Q1_0, int8 rows,
// unknown ids), a row length that is not whole blocks, or a product beyond
// 64 bits.
uint64_t tensor_bytes(uint32_t type, const std::vector<uint64_t>& shape);

// Whether the product of the dimensions fits in 64 bits (an empty shape has
// the product 1).
bool element_count(const std::vector<uint64_t>& shape, uint64_t& count);

}  // namespace trevik::pack
