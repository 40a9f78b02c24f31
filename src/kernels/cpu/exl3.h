#pragma once

// EXL3 trellis rows on the CPU: the row format as the CPU reads it, the
// per-token input preparation, the row entries of an expert and the three
// instruction-set levels (portable, AVX2, AVX-512) that compute raw rows.
//
// Every level produces the same bits: the integer sums of a 16-row block
// against a 128-input group are exact, and the float steps are the same fused
// operations in the same order.

#include <cstdint>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"

namespace trevik::kernels::cpu {

// One token's input of one matrix after scaling, the Hadamard transform and
// int16 quantisation. The input block of inputs q0..q15 is stored as
// [A, A, B, B], A = (q0, q1, q8, q9, q4, q5, q12, q13),
// B = (q2, q3, q10, q11, q6, q7, q14, q15).
struct alignas(64) Exl3PreparedInput {
  static constexpr int max_groups = 32;  // 4096 inputs
  std::int16_t q[max_groups * 256];
  float scale[max_groups];
  std::int32_t isum[max_groups];
  float bias;
};

// Per-thread scratch of the EXL3 entries and row kernels.
struct alignas(64) Exl3Scratch {
  static constexpr int max_tokens = 8;
  static constexpr int max_rows = 4096;
  Exl3PreparedInput slots[max_tokens];
  float gate[max_tokens][max_rows];
  float up[max_tokens][max_rows];
  // The one-token input of the vector row kernels (see exl3_relay_avx2).
  alignas(64) std::int16_t relaid[Exl3PreparedInput::max_groups * 8 * 64];
  // The inputs of the AVX2 rows at one or two groups a window, two or more
  // tokens (see exl3_spread_avx2).
  alignas(64) std::int16_t spread[max_tokens][Exl3PreparedInput::max_groups * 256];
};

// Decode table of one K2 (twice the bits per weight): 16 records, record p
// for code groups 2p and 2p + 1.
struct Exl3TableRecord {
  std::uint8_t control[2][32];
  std::int32_t shift[2][8];
  std::int32_t offset[2];
};
// The AVX2 record adds shift_up = 16 - shift: a left shift that leaves the
// code in the upper half of its lane; and the paired form of its two code
// groups (used where they share a window): lane L holds codes 2n and 2n + 1
// of group L / 2 % 2 (n = L % 2 + 2 (L / 4)) in four stream bytes
// (pair_control), the first code shifted down to the lower half
// (pair_down), the second up to the upper half (pair_up).
struct alignas(32) Exl3Avx2Record {
  std::uint8_t control[2][32];
  std::int32_t shift[2][8];
  std::int32_t shift_up[2][8];
  std::uint8_t pair_control[32];
  std::int32_t pair_down[8];
  std::int32_t pair_up[8];
  // At four groups a window, the same lanes across the record pair 2k,
  // 2k + 1 (record 2k + h): lane L holds codes 2n and 2n + 1 of group
  // 4k + h + 2 (L / 2 % 2), so that the 16 code sums meet a prepared
  // input's [A, A] (h = 0) or [B, B] (h = 1) vector as it stands.
  std::uint8_t quad_control[32];
  std::int32_t quad_down[8];
  std::int32_t quad_up[8];
  std::int32_t offset[2];
};
struct alignas(32) Exl3Avx2Table {
  Exl3Avx2Record records[16];
  std::int32_t window_size;
};
struct alignas(64) Exl3Avx512Record {
  std::uint8_t control[2][32];
  std::int32_t shift[2][8];
  std::int32_t offset[2];
};
struct alignas(64) Exl3Avx512Table {
  Exl3Avx512Record records[16];
  std::int32_t window_size;
};
// The byte-gather form of the AVX-512 rows. Step k covers codes 32k ..
// 32k + 31 of a tile (code groups 4k .. 4k + 3, records 2k and 2k + 1). Its
// windows sit in one 512-bit register, window s of the step at bytes
// 16 s .. 16 s + 15 (one window at four groups a window; the windows of
// groups 4k and 4k + 2 at two; of groups 4k .. 4k + 3 at one). `gather`
// picks from them, for each 64-bit lane, the stream bytes of four codes in
// big-endian order; `cut` gives the bit at which each code starts in its
// lane, twice (low byte, high byte), so that one multishift leaves code
// sums lane m holding the code that meets value m of a tile's prepared
// input block [A, A, B, B].
struct alignas(64) Exl3Avx512GatherStep {
  std::uint8_t gather[64];
  std::uint8_t cut[64];
};
struct alignas(64) Exl3Avx512Gather {
  Exl3Avx512GatherStep steps[8];
};

// ---------------------------------------------------------------- levels and rows

// 2 with AVX-512, 1 with AVX2, else 0; fixed at the first call.
int exl3_isa_level();

// outputs[t][r] = raw product of row r with token t's prepared input, for r
// in [row_begin, row_end). Aborts with a message for a type outside the EXL3
// set, a level this processor lacks, more than 8 tokens, n_in above 4096 or
// not a multiple of 128, or row bounds that are not multiples of 16. The
// AVX2 level lays out a single token's input for its products on each call,
// or takes `relaid`, that input laid out by exl3_relay_avx2 already; the
// AVX-512 level reads the prepared inputs as they stand and ignores it.
void exl3_rows(int isa, ggml_type type, const void* weights, int n_in, const Exl3PreparedInput* const* inputs,
               int tokens, float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid = nullptr);
void exl3_rows_scalar(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                      float* const* outputs, int row_begin, int row_end);
void exl3_rows_avx2(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                    float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid = nullptr);
void exl3_rows_avx512(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
                      float* const* outputs, int row_begin, int row_end, const std::int16_t* relaid = nullptr);

// A prepared input laid out for the one-token vector rows: per 16-input tile
// four vectors of 16 values, pair n of vector m holding twice the input that
// meets code n of each of the tile's code groups 4k + m; n_in values, 32-byte
// aligned.
void exl3_relay_avx2(const Exl3PreparedInput& in, int n_in, std::int16_t* out);
// A prepared input laid out for the AVX2 rows that meet 16-bit code sums at
// one or two code groups a window (at four the rows read the prepared input):
// per 16-input tile two vectors of 16 values. Unpaired: the [A, A, B, B]
// vectors with each 8-value half reordered as values 0, 4, 1, 5, 2, 6, 3, 7,
// so that the pair in 32-bit lane n holds the inputs of code n of code
// groups 4k and 4k + 2 (A) or 4k + 1 and 4k + 3 (B). Paired: per 128-bit
// half the first four values of A then of B, and the last four of A then
// of B, the inputs of the paired records 2k and 2k + 1.
void exl3_spread_avx2(const Exl3PreparedInput& in, int n_in, bool paired, std::int16_t* out);
struct alignas(64) Exl3RelaidInput {
  std::int16_t v[Exl3PreparedInput::max_groups * 8 * 64];
};

// Input preparation: isa 1 and 2 run the AVX2 form, 0 the portable one.
// exl3_prepare_input is exl3_prepare_groups over every 128-input group, then
// exl3_prepare_bias; the groups are independent of each other, the bias is a
// chain over all of them in order.
void exl3_prepare_input(int isa, const float* x, const std::uint16_t* input_scales, int n_in,
                        Exl3PreparedInput* slot);
void exl3_prepare_groups(int isa, const float* x, const std::uint16_t* input_scales, int g0, int g1,
                         Exl3PreparedInput* slot);
void exl3_prepare_groups_avx2(const float* x, const std::uint16_t* input_scales, int g0, int g1,
                              Exl3PreparedInput* slot);
void exl3_prepare_bias(Exl3PreparedInput* slot, int n_in);
// Blockwise Walsh-Hadamard transform of n floats (n a multiple of 128),
// scaled by 1 / sqrtf(128).
void hadamard128(float* v, int n);
void hadamard128_avx2(float* block);
// Output transform of rows [b, e) of one row: transform, 1 / sqrtf(128),
// then the fp16 output scale.
void exl3_output_transform(int isa, float* row, const std::uint16_t* output_scales, int b, int e);
void exl3_output_transform_avx2(float* row, const std::uint16_t* output_scales, int b, int e);

// ---------------------------------------------------------------- expert entries

// Down rows of one expert for a pool job; both row bounds move up to a
// multiple of 128. x: fp32 rows of n_ff values; out: rows of n_in floats.
void exl3_down_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                    float* const* out, int row_begin, int row_end);
// silu(gate) x up for rows moved up to multiples of 128.
void exl3_gu_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                  float* const* out, int row_begin, int row_end);
void exl3_gu_rows8(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                   float* const* out, int row_begin, int row_end);
// Two-step gate/up: raw rows (bounds moved up to multiples of 16), then the
// output transforms and SiLU once all rows of the expert are in.
void exl3_gu_raw_rows(int isa, const ActivationFormat& layout, const void* blob, const float* const* x, int tokens,
                      float* const* gate_out, float* const* up_out, int row_begin, int row_end);
void exl3_gu_finish(int isa, const ActivationFormat& layout, const void* blob, int tokens, float* const* gate,
                    float* const* up, float* const* out);

// ---------------------------------------------------------------- shared steps

// One expert's work for at most 8 tokens in steps that several threads
// share, with the bits of the entries above:
// 1. the gate and up inputs of every token are prepared once, in
//    exl3_gu_prepare_units pieces (any order, any threads), then
//    exl3_prepare_bias on each of the 2 x tokens slots;
// 2. raw gate and up rows over row ranges, from those inputs;
// 3. once all rows are in, exl3_finish_units 128-row units: the output
//    transforms and SiLU into out, and with `down` the down input's group
//    of that unit; then exl3_prepare_bias on each down slot (n_ff inputs);
// 4. down rows over row ranges from the down inputs.
// gate, up and down point to `tokens` slots each.
int exl3_gu_prepare_units(const ActivationFormat& layout, int tokens);
void exl3_gu_prepare_unit(int isa, const ActivationFormat& layout, const void* blob, const float* const* x,
                          int tokens, int unit, Exl3PreparedInput* gate, Exl3PreparedInput* up);
// With one token, gate_relaid and up_relaid may hold the two inputs laid
// out by exl3_relay_avx2 (or be null).
void exl3_gu_rows_prepared(int isa, const ActivationFormat& layout, const void* blob, const Exl3PreparedInput* gate,
                           const Exl3PreparedInput* up, int tokens, float* const* gate_out, float* const* up_out,
                           int row_begin, int row_end, const std::int16_t* gate_relaid = nullptr,
                           const std::int16_t* up_relaid = nullptr);
int exl3_finish_units(const ActivationFormat& layout);
void exl3_gu_finish_unit(int isa, const ActivationFormat& layout, const void* blob, int tokens, float* const* gate,
                         float* const* up, float* const* out, int unit, Exl3PreparedInput* down);
// The down input's group `unit` of each token from x (rows of n_ff floats).
void exl3_down_prepare_unit(int isa, const ActivationFormat& layout, const void* blob, const float* const* x,
                            int tokens, int unit, Exl3PreparedInput* down);
// Down rows, bounds moved up to multiples of 128.
void exl3_down_rows_prepared(int isa, const ActivationFormat& layout, const void* blob,
                             const Exl3PreparedInput* down, int tokens, float* const* out, int row_begin,
                             int row_end);

// ---------------------------------------------------------------- helpers

// Stream position where code j of a tile ends.
int exl3_code_end(int k2, int j);
// The 256 codes of one tile in code order.
void exl3_tile_codes(const void* tile, int k2, std::uint16_t* codes);
// Sum of the four bytes of code x 0x83DCD12D (0..1020).
inline int exl3_bytesum(std::uint32_t code) {
  const std::uint32_t h = code * 0x83DCD12Du;
  return static_cast<int>((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF) + (h >> 24));
}
// Row (low 4 bits) and column (high 4 bits) of code j inside its tile.
std::uint8_t exl3_placement(int j);
Exl3Scratch* exl3_scratch();
float exl3_codebook_f16(int i);
std::uint16_t f32_to_f16(float x);

// Decode tables (built once per process on first use).
const Exl3Avx2Table* exl3_tables_avx2(int k2);
void exl3_build_table_avx2(Exl3Avx2Table* table, int k2);
const Exl3Avx512Table* exl3_tables_avx512(int k2);
Exl3Avx512Table exl3_build_table_avx512(int k2);
// The byte-gather form of the AVX-512 table of K2, built with the tables.
const Exl3Avx512Gather* exl3_gather_avx512(int k2);

// The layout-independent table rule both vector levels share: the records
// and window size of one K2; false when no window size fits.
bool exl3_build_records(int k2, Exl3TableRecord* records, std::int32_t* window_size);
// The byte-gather form of one K2 from its records and window size; false
// when some four codes of a 64-bit lane do not fit in eight stream bytes
// (no allowed K2).
bool exl3_build_gather(int k2, const Exl3TableRecord* records, std::int32_t window_size, Exl3Avx512Gather* out);
// The code that 16-bit lane m (0..31) of step k meets: code 32 k + l of
// the tile, with l from the column that value m of a prepared input block
// holds and the row half m / 8 % 2.
int exl3_gather_code(int k, int m);

// An allowed EXL3 type: 162..176, the odd ids only up to 167.
inline bool exl3_type_ok(ggml_type t) { return t >= 162 && t <= 176 && !((t % 2) != 0 && t - 160 > 7); }

}  // namespace trevik::kernels::cpu
