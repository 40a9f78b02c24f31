/*
 * Holds the constant table of CPU block formats, indexed directly by type id, and the lookups over
 * it. Every accessor goes through block_format, which turns ids outside the table and empty slots
 * into null; the others pass that on as 0 or null. Nothing here changes at run time, so the
 * lookups need no locking.
 */
#include "kernels/cpu/block_format.h"

#include "kernels/cpu/iq_reference.h"
#include "kernels/cpu/reference.h"

namespace trevik::kernels::cpu {

namespace {

// The null name is what marks a slot as empty; block_format tests nothing else.
constexpr BlockFormat empty_slot{nullptr, 0, 0, nullptr, nullptr};

// Both conversions default to null, and a filled slot may lack either one: q8_1 and q8_K have no
// to_float, and the iq formats have no from_float. Callers must therefore test the pointer as well
// as the slot. The table is positional, so an entry added or removed in the middle would shift the
// ids of all entries after it.
constexpr BlockFormat slot(const char* name, std::uint64_t values, std::uint64_t bytes,
                           ToFloatFn to = nullptr, FromFloatFn from = nullptr) {
  return BlockFormat{name, values, bytes, to, from};
}

}  // namespace

// clang-format off
const BlockFormat block_formats[block_format_slots] = {
    empty_slot,                // 0 F32
    empty_slot,                // 1 F16
    empty_slot,                // 2 Q4_0
    empty_slot,                // 3 Q4_1
    empty_slot,                // 4
    empty_slot,                // 5
    slot("q5_0", 32, 22, reference::q5_0_to_float, reference::q5_0_from_float),      // 6
    slot("q5_1", 32, 24, reference::q5_1_to_float, reference::q5_1_from_float),      // 7
    slot("q8_0", 32, 34, reference::q8_0_to_float, reference::q8_0_from_float),      // 8
    slot("q8_1", 32, 36, nullptr, reference::q8_1_from_float),      // 9
    slot("q2_K", 256, 84, reference::q2_K_to_float, reference::q2_K_from_float),     // 10
    slot("q3_K", 256, 110, reference::q3_K_to_float, reference::q3_K_from_float),    // 11
    slot("q4_K", 256, 144, reference::q4_K_to_float, reference::q4_K_from_float),    // 12
    slot("q5_K", 256, 176, reference::q5_K_to_float, reference::q5_K_from_float),    // 13
    slot("q6_K", 256, 210, reference::q6_K_to_float, reference::q6_K_from_float),    // 14
    slot("q8_K", 256, 292, nullptr, reference::q8_K_from_float),    // 15
    slot("iq2_xxs", 256, 66, reference::iq2_xxs_to_float),  // 16
    slot("iq2_xs", 256, 74, reference::iq2_xs_to_float),    // 17
    slot("iq3_xxs", 256, 98, reference::iq3_xxs_to_float),  // 18
    slot("iq1_s", 256, 50, reference::iq1_s_to_float),      // 19
    slot("iq4_nl", 32, 18, reference::iq4_nl_to_float),     // 20
    slot("iq3_s", 256, 110, reference::iq3_s_to_float),     // 21
    slot("iq2_s", 256, 82, reference::iq2_s_to_float),      // 22
    slot("iq4_xs", 256, 136, reference::iq4_xs_to_float),   // 23
    empty_slot,                // 24 I8
    empty_slot,                // 25
    empty_slot,                // 26
    empty_slot,                // 27
    empty_slot,                // 28
    slot("iq1_m", 256, 56, reference::iq1_m_to_float),      // 29
    empty_slot,                // 30 BF16
    empty_slot,                // 31
    empty_slot,                // 32
    empty_slot,                // 33
    empty_slot,                // 34 TQ1_0
    empty_slot,                // 35 TQ2_0
    empty_slot,                // 36
    empty_slot,                // 37
    empty_slot,                // 38
    slot("mxfp4", 32, 17, reference::mxfp4_to_float, reference::mxfp4_from_float),     // 39
    slot("nvfp4", 64, 36, reference::nvfp4_to_float, reference::nvfp4_from_float),     // 40
    empty_slot,                // 41 Q1_0
    slot("q2_0", 64, 18, reference::q2_0_to_float, reference::q2_0_from_float),      // 42
    empty_slot,                // 43
    empty_slot,                // 44 F8_E4M3
    empty_slot,                // 45 NVFP4_PLANES
    slot("mxfp8", 128, 132, reference::mxfp8_to_float, reference::mxfp8_from_float),   // 46
};
// clang-format on

const BlockFormat* block_format(ggml_type type) {
  // The cast folds both range checks into one: -1 becomes 4294967295 and fails the same comparison
  // as 47.
  const auto id = static_cast<std::uint32_t>(type);
  if (id >= static_cast<std::uint32_t>(block_format_slots)) return nullptr;
  const BlockFormat& f = block_formats[id];
  return f.name != nullptr ? &f : nullptr;
}

// Zero means there is no such format, so a caller must test for it before dividing by the result,
// as check_native_experts does.
std::uint64_t block_size(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->values_per_block : 0;
}

std::uint64_t block_bytes(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->bytes_per_block : 0;
}

// For whole blocks the result is exact: 512 values of q4_K give 512 * 144 / 256 = 288 bytes. A
// partial block is neither rejected nor rounded up: 40 values of q8_0 give 40 * 34 / 32 = 42, less
// than the 68 bytes of two blocks. Callers that need whole blocks must check n first.
std::uint64_t block_row_bytes(ggml_type type, std::uint64_t n) {
  const BlockFormat* f = block_format(type);
  // A filled slot has a nonzero values_per_block, so this test also guards the division below.
  if (f == nullptr) return 0;
  return (n * f->bytes_per_block) / f->values_per_block;
}

// The name is a string literal from the table, valid for the whole process and not to be freed.
const char* block_type_name(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->name : nullptr;
}

}  // namespace trevik::kernels::cpu
