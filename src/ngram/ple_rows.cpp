// PLE row keys and row decoders.
#include "ngram/ple_rows.h"

#include <cstring>
#include <mutex>

#include "kernels/cpu/exl3.h"
#include "kernels/cpu/iq_tables.h"
#include "ngram/ple_half.h"

namespace trevik::ngram {

// Turns tokens into table row numbers and stored table rows into floats. ple_hash_rows mixes a
// token with its two predecessors into a bigram and a trigram hash and reduces them to one row per
// head. ple_decode_row then picks a decoder by row type, and ple_row_bytes gives the stride that
// the stored rows must follow. Only the trellis format uses the row key, to find the bias of the
// head that owns the row. Apart from the codebook, which is built once, the functions keep no
// state.
void ple_hash_rows(const int32_t* tokens, const int32_t* pairs, int64_t n, const PleHash& hash, PleRowKey* keys) {
  const int64_t eos = hash.eos_token_id;
  for (int64_t j = 0; j < n; ++j) {
    // Pairs run oldest first: for token j, slot 2j is two back and slot 2j + 1 is one back.
    const int64_t p2 = pairs[2 * j], p1 = pairs[2 * j + 1];
    const int64_t x0 = tokens[j];
    int64_t x1 = eos, x2 = eos;
    // A missing predecessor or a document boundary cuts both n-grams.
    if (p1 >= 0 && p1 != eos) {
      x1 = p1;
      // A boundary two tokens back cuts only the trigram; the bigram keeps its real predecessor.
      x2 = (p2 < 0 || p2 == eos) ? eos : p2;
    }
    // The products wrap modulo 2^64, which unsigned arithmetic defines. The trigram hash extends
    // this value instead of starting afresh.
    const uint64_t f2 = (static_cast<uint64_t>(x0) * hash.multipliers[0]) ^ (static_cast<uint64_t>(x1) * hash.multipliers[1]);
    const uint64_t f3 = f2 ^ (static_cast<uint64_t>(x2) * hash.multipliers[2]);
    for (int k = 0; k < 8; ++k) {
      // Head sizes must not be zero. With size 100 and offset 5000, a hash of 1234 gives 34 + 5000
      // = row 5034.
      keys[j].rows[k] = static_cast<uint32_t>(f2 % hash.head_vocab_sizes[k] + hash.head_offsets[k]);
      keys[j].rows[8 + k] = static_cast<uint32_t>(f3 % hash.head_vocab_sizes[8 + k] + hash.head_offsets[8 + k]);
    }
  }
}

float f16_to_f32(uint16_t h) { return ple_f16_to_f32(h); }

namespace {
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because a byte of 128 or more shifted by 24 would not
// fit a signed int.
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

void q8_0_block_to_f32(const uint8_t* block, float* out) {
  const float d = f16_to_f32(le16(block));
  for (int j = 0; j < 32; ++j) out[j] = static_cast<float>(static_cast<int8_t>(block[2 + j])) * d;
}

void q5_1_block_to_f32(const uint8_t* block, float* out) {
  const float d = f16_to_f32(le16(block)), m = f16_to_f32(le16(block + 2));
  const uint32_t qh = le32(block + 4);
  for (int j = 0; j < 16; ++j) {
    // Bit j of qh is the fifth bit of value j, and bit j + 16 that of value j + 16. A nibble of 3
    // with its bit set gives 3 + 16 = 19.
    const int lo = (block[8 + j] & 15) | static_cast<int>((qh >> j) & 1u) << 4;
    const int hi = (block[8 + j] >> 4) | static_cast<int>((qh >> (j + 16)) & 1u) << 4;
    out[j] = static_cast<float>(lo) * d + m;
    out[j + 16] = static_cast<float>(hi) * d + m;
  }
}

int ple_row_bytes(int32_t type, int width, int k_bits) {
  switch (type) {
    case kPleIq4Nl:
      // An 18-byte block is a 2-byte scale and 32 values of 4 bits, so a row of 160 values takes 5
      // * 18 = 90 bytes.
      return width / 32 * 18;
    case kPleQ5_0:
      return width / 32 * 22;
    case kPleQ5_1:
      return width / 32 * 24;
    case kPleQ8_0:
      return width / 32 * 34;
    case kPleBf16:
      return width * 2;
    default:
      // K bits per value after a 2-byte scale: 160 values at K = 3 take 60 + 2 = 62 bytes.
      return width * k_bits / 8 + 2;
  }
}

const float* ple_codebook() {
  static float table[1021];
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled, so none sees it half built.
  std::call_once(once, [] {
    for (int i = 0; i < 1021; ++i) table[i] = kernels::cpu::exl3_codebook_f16(i);
  });
  return table;
}

void ple_decode_row(int32_t type, int width, int k_bits, uint32_t key, const uint8_t* src, float* out,
                    const float* head_bias, const PleHash& hash) {
  const int blocks = width / 32;
  switch (type) {
    case kPleIq4Nl:
      for (int b = 0; b < blocks; ++b) {
        const uint8_t* blk = src + 18 * b;
        const float d = f16_to_f32(le16(blk));
        for (int j = 0; j < 16; ++j) {
          out[32 * b + j] = d * static_cast<float>(kernels::cpu::kvalues_iq4nl[blk[2 + j] & 15]);
          out[32 * b + j + 16] = d * static_cast<float>(kernels::cpu::kvalues_iq4nl[blk[2 + j] >> 4]);
        }
      }
      return;
    case kPleQ5_0:
      for (int b = 0; b < blocks; ++b) {
        const uint8_t* blk = src + 22 * b;
        const float d = f16_to_f32(le16(blk));
        const uint32_t qh = le32(blk + 2);
        for (int j = 0; j < 16; ++j) {
          // Here the five-bit value is centred on zero instead of using a stored minimum: 0 to 31
          // becomes -16 to 15.
          const int lo = ((blk[6 + j] & 15) | static_cast<int>((qh >> j) & 1u) << 4) - 16;
          const int hi = ((blk[6 + j] >> 4) | static_cast<int>((qh >> (j + 16)) & 1u) << 4) - 16;
          out[32 * b + j] = static_cast<float>(lo) * d;
          out[32 * b + j + 16] = static_cast<float>(hi) * d;
        }
      }
      return;
    case kPleQ5_1:
      for (int b = 0; b < blocks; ++b) q5_1_block_to_f32(src + 24 * b, out + 32 * b);
      return;
    case kPleQ8_0:
      for (int b = 0; b < blocks; ++b) q8_0_block_to_f32(src + 34 * b, out + 32 * b);
      return;
    case kPleBf16:
      for (int i = 0; i < width; ++i) {
        const uint32_t bits = static_cast<uint32_t>(le16(src + 2 * i)) << 16;
        std::memcpy(&out[i], &bits, 4);
      }
      return;
    default:
      break;
  }
  // EXL3R: a K-bit trellis over a wrapping stream of 16-bit words.
  const int K = k_bits;
  const float s = f16_to_f32(le16(src));
  const uint8_t* words = src + 2;
  const int C = width * K / 16;
  auto code = [&](int i) {
    const int bit = K * i, p = bit / 16, shift = bit % 16;
    // A code may straddle two words: at K = 3, code 5 starts at bit 15 and takes two bits from the
    // next word. The modulo keeps the look-ahead after the last word inside the row.
    const uint32_t v = static_cast<uint32_t>(le16(words + 2 * ((p + 1) % C))) << 16 | le16(words + 2 * p);
    return (v >> shift) & ((1u << K) - 1u);
  };
  // Enough codes to fill the 16-bit state, rounded up: K = 3 needs 6.
  const int L = (K + 15) / K;
  uint32_t state = 0;
  // The row's last codes prime the state, so the first value already has a full 16-bit history.
  // The stream is thus circular, and no start state is stored.
  for (int i = width - L; i < width; ++i) state = ((state << K) | code(i)) & 0xffffu;
  int h = 0;
  for (int k = 0; k < 16; ++k)
    if (hash.head_offsets[k] <= key) h = k;
  // The last head that passes wins, so offsets must ascend for h to be the head holding the key.
  // With offsets 0, 1000 and 2500, key 1700 gives head 1.
  const float* bias = head_bias + static_cast<size_t>(h) * width;
  const float* book = ple_codebook();
  for (int i = 0; i < width; ++i) {
    state = ((state << K) | code(i)) & 0xffffu;
    out[i] = s * book[kernels::cpu::exl3_bytesum(state)] + bias[i];
  }
}

}  // namespace trevik::ngram
