#pragma once

// Weight and activation type ids of the engine and the registry of CPU block
// formats. Plain data and lookups only: no instruction-set specific code and
// no dependencies beyond the standard library.

#include <cstdint>

namespace trevik::kernels::cpu {

// One id space for every weight and activation format. The published GGUF
// formats keep their numbering (0 to 39); the engine's own formats follow.
// Packs and GGUF files carry these values, so they never change.
using ggml_type = std::int32_t;

namespace type_id {
inline constexpr ggml_type F32 = 0;
inline constexpr ggml_type F16 = 1;
inline constexpr ggml_type Q4_0 = 2;
inline constexpr ggml_type Q4_1 = 3;
inline constexpr ggml_type Q5_0 = 6;
inline constexpr ggml_type Q5_1 = 7;
inline constexpr ggml_type Q8_0 = 8;
inline constexpr ggml_type Q8_1 = 9;
inline constexpr ggml_type Q2_K = 10;
inline constexpr ggml_type Q3_K = 11;
inline constexpr ggml_type Q4_K = 12;
inline constexpr ggml_type Q5_K = 13;
inline constexpr ggml_type Q6_K = 14;
inline constexpr ggml_type Q8_K = 15;
inline constexpr ggml_type IQ2_XXS = 16;
inline constexpr ggml_type IQ2_XS = 17;
inline constexpr ggml_type IQ3_XXS = 18;
inline constexpr ggml_type IQ1_S = 19;
inline constexpr ggml_type IQ4_NL = 20;
inline constexpr ggml_type IQ3_S = 21;
inline constexpr ggml_type IQ2_S = 22;
inline constexpr ggml_type IQ4_XS = 23;
inline constexpr ggml_type I8 = 24;
inline constexpr ggml_type IQ1_M = 29;
inline constexpr ggml_type BF16 = 30;
inline constexpr ggml_type TQ1_0 = 34;
inline constexpr ggml_type TQ2_0 = 35;
inline constexpr ggml_type MXFP4 = 39;
inline constexpr ggml_type NVFP4 = 40;
inline constexpr ggml_type Q1_0 = 41;
inline constexpr ggml_type Q2_0 = 42;
inline constexpr ggml_type F8_E4M3 = 44;
inline constexpr ggml_type NVFP4_PLANES = 45;
inline constexpr ggml_type MXFP8 = 46;
// EXL3 trellis rows of b bits per weight (b in half steps): id 160 + 2b.
inline constexpr ggml_type EXL3_1 = 162;
inline constexpr ggml_type EXL3_1_5 = 163;
inline constexpr ggml_type EXL3_2 = 164;
inline constexpr ggml_type EXL3_2_5 = 165;
inline constexpr ggml_type EXL3_3 = 166;
inline constexpr ggml_type EXL3_3_5 = 167;
inline constexpr ggml_type EXL3_4 = 168;
inline constexpr ggml_type EXL3_5 = 170;
inline constexpr ggml_type EXL3_6 = 172;
inline constexpr ggml_type EXL3_7 = 174;
inline constexpr ggml_type EXL3_8 = 176;
// EXL3R_k (k = 1..8): id 180 + k, 160 values in 20k + 2 bytes.
inline constexpr ggml_type EXL3R_1 = 181;
inline constexpr ggml_type EXL3R_8 = 188;
// Pseudo id of int8 rows with a 4-byte scale (n + 4 bytes per row).
inline constexpr ggml_type INT8_ROWS = 1001;
}  // namespace type_id

// Number of slots of the block-format table: one per id 0 to 46.
inline constexpr int block_format_slots = 47;

// Reference conversions of a slot. n is a whole number of blocks' values.
using ToFloatFn = void (*)(const void* blocks, float* out, std::int64_t n);
using FromFloatFn = void (*)(const float* in, void* blocks, std::int64_t n);

// One slot of the block-format table. A slot is filled exactly when its name
// is not null; an empty slot is all zero.
struct BlockFormat {
  const char* name;
  std::uint64_t values_per_block;
  std::uint64_t bytes_per_block;
  ToFloatFn to_float;
  FromFloatFn from_float;
};

// The 47 slots, constant for the life of the process.
extern const BlockFormat block_formats[block_format_slots];

// The accessors compare the id as unsigned against 46, so negative ids and
// ids above 46 fall outside the table and, like empty slots, give 0 / null.
std::uint64_t block_size(ggml_type type);
std::uint64_t block_bytes(ggml_type type);
// (n x bytes per block) / values per block, the product first, truncated.
std::uint64_t block_row_bytes(ggml_type type, std::uint64_t n);
const char* block_type_name(ggml_type type);

// The slot of a type, or null for an id outside the table or an empty slot.
const BlockFormat* block_format(ggml_type type);

}  // namespace trevik::kernels::cpu
