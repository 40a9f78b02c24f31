/*
 * Turns a weight type id and a shape into a byte count, by looking up the type's block size and
 * multiplying whole blocks with overflow checks at each step.
 */
#include "pack/tensor_bytes.h"

#include "kernels/cpu/block_format.h"

namespace trevik::pack {

namespace cpu = trevik::kernels::cpu;

TypeBlock type_block(uint32_t type) {
  namespace t = cpu::type_id;
  // Formats outside the CPU block table that still have a fixed block size.
  switch (static_cast<cpu::ggml_type>(type)) {
    case t::F32: return {1, 4};
    case t::F16: return {1, 2};
    case t::BF16: return {1, 2};
    case t::Q4_0: return {32, 18};
    case t::Q4_1: return {32, 20};
    case t::I8: return {1, 1};
    case t::F8_E4M3: return {1, 1};
    case t::NVFP4_PLANES: return {64, 36};
    default: break;
  }
  // Blocks of 160 values that grow by 20 bytes per id: 181 gives 22 bytes, 188 gives 162.
  if (type >= 181 && type <= 188) return {160, 20 * (type - 180) + 2};
  if (type < static_cast<uint32_t>(cpu::block_format_slots)) {
    auto id = static_cast<cpu::ggml_type>(type);
    return {cpu::block_size(id), cpu::block_bytes(id)};
  }
  return {};
}

bool element_count(const std::vector<uint64_t>& shape, uint64_t& count) {
  count = 1;
  for (uint64_t d : shape) {
    if (d == 0) {
      count = 0;
      // A zero dimension makes the product 0 whatever the others are.
      return true;
    }
  }
  for (uint64_t d : shape) {
    // Zero dimensions have already returned above, so the division is defined.
    if (count > UINT64_MAX / d) return false;
    count *= d;
  }
  return true;
}

uint64_t tensor_bytes(uint32_t type, const std::vector<uint64_t>& shape) {
  if (shape.empty()) return 0;
  TypeBlock b = type_block(type);
  if (b.values == 0 || b.bytes == 0) return 0;
  uint64_t count = 0;
  if (!element_count(shape, count) || count == 0) return 0;
  if (shape[0] % b.values != 0) return 0;
  // Exact, because shape[0] is a multiple of the block's values. Q4_0 with shape {64, 3} has 192
  // values, so 6 blocks and 108 bytes.
  uint64_t blocks = count / b.values;
  if (blocks > UINT64_MAX / b.bytes) return 0;
  return blocks * b.bytes;
}

}  // namespace trevik::pack
