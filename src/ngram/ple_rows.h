// Addressing and row formats of the per-layer embedding (PLE) table: how a token and its two
// predecessors become its 16 table rows (eight from a bigram hash, eight from a trigram hash), and
// how a stored row of each type becomes W floats.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::ngram {

struct PleHash {
  uint64_t multipliers[3] = {0, 0, 0};  // the token, its predecessor, the token before that
  uint64_t head_vocab_sizes[16] = {};
  uint64_t head_offsets[16] = {};
  int32_t eos_token_id = 248044;        // stands in for a missing predecessor

  static PleHash defaults() { return PleHash{}; }
};

// The 16 table rows of one token: rows 0-7 by the bigram hash (heads 0-7), 8-15 by the trigram
// hash (heads 8-15). Row k fills values [k W, (k + 1) W) of the token's vector.
struct PleRowKey {
  uint32_t rows[16];
};
static_assert(sizeof(PleRowKey) == 64);

// Row types of the table.
enum PleRowType : int32_t { kPleIq4Nl = 0, kPleQ5_0 = 1, kPleQ5_1 = 2, kPleQ8_0 = 3, kPleBf16 = 4, kPleExl3r = 5 };

// Keys of n tokens; `pairs` holds for token j the token two before it, then the one just before
// it (negative when absent).
void ple_hash_rows(const int32_t* tokens, const int32_t* pairs, int64_t n, const PleHash& hash, PleRowKey* keys);

float f16_to_f32(uint16_t h);
void q8_0_block_to_f32(const uint8_t* block, float* out);
void q5_1_block_to_f32(const uint8_t* block, float* out);

// Bytes of one row of `type` (K: the EXL3R bit count).
int ple_row_bytes(int32_t type, int width, int k_bits);

// The 1021 EXL3 codebook values as floats (built once per process).
const float* ple_codebook();

// Decodes one stored row into `width` floats. EXL3R rows add row h of `head_bias` (16 x width
// floats), h the largest head whose offset is at most `key` (0 when none).
void ple_decode_row(int32_t type, int width, int k_bits, uint32_t key, const uint8_t* src, float* out,
                    const float* head_bias, const PleHash& hash);

}  // namespace trevik::ngram
