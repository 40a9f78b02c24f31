#include "kernels/cpu/block_format.h"

namespace trevik::kernels::cpu {

namespace {

constexpr BlockFormat empty_slot{nullptr, 0, 0, nullptr, nullptr};

constexpr BlockFormat slot(const char* name, std::uint64_t values, std::uint64_t bytes,
                           ToFloatFn to = nullptr, FromFloatFn from = nullptr) {
  return BlockFormat{name, values, bytes, to, from};
}

}  // namespace

const BlockFormat block_formats[block_format_slots] = {
    empty_slot,                // 0 F32
    empty_slot,                // 1 F16
    empty_slot,                // 2 Q4_0
    empty_slot,                // 3 Q4_1
    empty_slot,                // 4
    empty_slot,                // 5
    slot("q5_0", 32, 22),      // 6
    slot("q5_1", 32, 24),      // 7
    slot("q8_0", 32, 34),      // 8
    slot("q8_1", 32, 36),      // 9
    slot("q2_K", 256, 84),     // 10
    slot("q3_K", 256, 110),    // 11
    slot("q4_K", 256, 144),    // 12
    slot("q5_K", 256, 176),    // 13
    slot("q6_K", 256, 210),    // 14
    slot("q8_K", 256, 292),    // 15
    slot("iq2_xxs", 256, 66),  // 16
    slot("iq2_xs", 256, 74),   // 17
    slot("iq3_xxs", 256, 98),  // 18
    slot("iq1_s", 256, 50),    // 19
    slot("iq4_nl", 32, 18),    // 20
    slot("iq3_s", 256, 110),   // 21
    slot("iq2_s", 256, 82),    // 22
    slot("iq4_xs", 256, 136),  // 23
    empty_slot,                // 24 I8
    empty_slot,                // 25
    empty_slot,                // 26
    empty_slot,                // 27
    empty_slot,                // 28
    slot("iq1_m", 256, 56),    // 29
    empty_slot,                // 30 BF16
    empty_slot,                // 31
    empty_slot,                // 32
    empty_slot,                // 33
    empty_slot,                // 34 TQ1_0
    empty_slot,                // 35 TQ2_0
    empty_slot,                // 36
    empty_slot,                // 37
    empty_slot,                // 38
    slot("mxfp4", 32, 17),     // 39
    slot("nvfp4", 64, 36),     // 40
    empty_slot,                // 41 Q1_0
    slot("q2_0", 64, 18),      // 42
    empty_slot,                // 43
    empty_slot,                // 44 F8_E4M3
    empty_slot,                // 45 NVFP4_PLANES
    slot("mxfp8", 128, 132),   // 46
};

const BlockFormat* block_format(ggml_type type) {
  const auto id = static_cast<std::uint32_t>(type);
  if (id >= static_cast<std::uint32_t>(block_format_slots)) return nullptr;
  const BlockFormat& f = block_formats[id];
  return f.name != nullptr ? &f : nullptr;
}

std::uint64_t block_size(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->values_per_block : 0;
}

std::uint64_t block_bytes(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->bytes_per_block : 0;
}

std::uint64_t block_row_bytes(ggml_type type, std::uint64_t n) {
  const BlockFormat* f = block_format(type);
  if (f == nullptr) return 0;
  return (n * f->bytes_per_block) / f->values_per_block;
}

const char* block_type_name(ggml_type type) {
  const BlockFormat* f = block_format(type);
  return f != nullptr ? f->name : nullptr;
}

}  // namespace trevik::kernels::cpu
