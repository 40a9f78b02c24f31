// EXL3 rows: code extraction, decode tables, the three levels and the
// expert entries against models written from the row format.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/isa_avx512_model.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu {
namespace {

// K2 counts half bits per code. A tile holds 256 codes, so it takes 128 x K2 bits or 16 x K2
// bytes, for example 48 bytes at K2 = 3. Odd values above 7 do not occur.
const int all_k2[] = {2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16};

// Stream bit b of a tile: bit 31 - b % 32 of little-endian word b / 32.
int stream_bit(const std::uint8_t* tile, int k2, int b) {
  const int len = 128 * k2;
  // The stream is circular. The second modulo is needed because the remainder of a negative number
  // is negative in C++: with 384 bits, b = -1 becomes 383.
  b = ((b % len) + len) % len;
  std::uint32_t w;
  std::memcpy(&w, tile + 4 * (b / 32), 4);
  return static_cast<int>((w >> (31 - b % 32)) & 1u);
}

// Code end positions straight from the shift-in counts: even K2 shifts in
// K2/2 bits per code, odd K2 alternates floor and ceil, the smaller first.
std::vector<int> model_ends(int k2) {
  std::vector<int> e(256);
  int pos = 0;
  for (int j = 0; j < 256; ++j) {
    // For K2 = 3 the steps are 1, 2, 1, 2, so the codes end at 1, 3, 4, 6 and so on.
    pos += k2 % 2 == 0 ? k2 / 2 : (j % 2 == 0 ? k2 / 2 : k2 - k2 / 2);
    e[j] = pos;
  }
  return e;
}

// A code is the 16 stream bits just before its end position, first bit on top. Neighbouring codes
// overlap, since each step brings in at most 8 new bits, and the first codes of a tile reach back
// across its start into its last bits.
std::uint16_t model_code(const std::uint8_t* tile, int k2, int end) {
  std::uint16_t c = 0;
  for (int b = end - 16; b < end; ++b) c = static_cast<std::uint16_t>((c << 1) | stream_bit(tile, k2, b));
  return c;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  std::uniform_int_distribution<int> d(0, 255);
  for (auto& b : v) b = static_cast<std::uint8_t>(d(rng));
  return v;
}

TEST(Exl3Codes, EndsAndCodesFollowTheStream) {
  std::mt19937 rng(1);
  for (int k2 : all_k2) {
    const std::vector<int> ends = model_ends(k2);
    // The last code ends exactly at the tile's length, so the steps use up the stream with no bits
    // left over.
    EXPECT_EQ(ends[255], 128 * k2) << k2;
    for (int j = 0; j < 256; ++j) ASSERT_EQ(exl3_code_end(k2, j), ends[j]) << "k2 " << k2 << " code " << j;
    for (int rep = 0; rep < 4; ++rep) {
      const auto tile = random_bytes(16 * k2, rng);
      std::uint16_t codes[256];
      exl3_tile_codes(tile.data(), k2, codes);
      for (int j = 0; j < 256; ++j) ASSERT_EQ(codes[j], model_code(tile.data(), k2, ends[j])) << k2 << " " << j;
    }
  }
}

TEST(Exl3Codes, K2Is3CodeZeroWrapsToTheStreamEnd) {
  // Code 0 ends at position 1: stream bits 369..383, then bit 0.
  std::vector<std::uint8_t> tile(48, 0);
  tile[3] = 0x80;  // stream bit 0 is the top bit of word 0
  std::uint16_t codes[256];
  exl3_tile_codes(tile.data(), 3, codes);
  EXPECT_EQ(codes[0], 1);
  tile[3] = 0;
  tile[44] = 0xFF;  // low byte of the last word: stream bits 376..383
  exl3_tile_codes(tile.data(), 3, codes);
  // Bits 369 to 375 are zero, bits 376 to 383 are ones, and bit 0, now cleared, comes last. The
  // eight ones therefore sit one place up: 0x1FE.
  EXPECT_EQ(codes[0], 0xFF << 1);
  EXPECT_EQ(exl3_code_end(3, 1), 3);
  EXPECT_EQ(exl3_code_end(3, 2), 4);
}

TEST(Exl3Codes, K2Is16CodeIsTwoStreamBytes) {
  std::mt19937 rng(2);
  const auto tile = random_bytes(256, rng);
  std::uint16_t codes[256];
  exl3_tile_codes(tile.data(), 16, codes);
  // XOR with 3 turns a stream position into a memory position, because the stream starts at the
  // top byte of each little-endian word. Adding 256 handles j - 1 = -1: code 0 joins stream byte
  // 255, stored at 252, with stream byte 0, stored at 3.
  auto stream_byte = [&](int x) { return tile[static_cast<std::size_t>(((x + 256) % 256) ^ 3)]; };
  for (int j = 0; j < 256; ++j) ASSERT_EQ(codes[j], (stream_byte(j - 1) << 8) | stream_byte(j));
}

TEST(Exl3Codes, CodebookAndHalfConversion) {
  EXPECT_EQ(exl3_bytesum(0), 0);
  EXPECT_EQ(exl3_bytesum(1), 605);
  EXPECT_EQ(exl3_bytesum(0x8000), 382);
  // The codebook is linear in the byte sum before rounding to half precision. For 605, (605 +
  // 1024) x 887 / 131072 - 1329 / 128 is about 0.641075, and the nearest half is 0.64111328125.
  EXPECT_EQ(exl3_codebook_f16(605), 0.64111328125f);
  EXPECT_EQ(exl3_codebook_f16(510), -0.0018157958984375f);
  EXPECT_EQ(exl3_codebook_f16(0), -3.453125f);
  EXPECT_EQ(exl3_codebook_f16(1020), 3.44921875f);
  // 65520 lies midway between 65504, the largest half, and 65536, and the tie goes to infinity.
  // 2^-25 is half the smallest subnormal, and that tie goes to zero. A NaN keeps its sign and
  // stays quiet.
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(0x1p-25f), 0);
  EXPECT_EQ(f32_to_f16(-std::nanf("")), 0xFE00);
}

TEST(Exl3Codes, Placement) {
  // Codes 32k .. 32k + 31 are rows k and k + 8; in each group of 8 the first
  // four share one row and the last four the row 8 further down.
  for (int j = 0; j < 256; ++j) {
    // The low four bits of a placement are the row in the tile, the high four the column.
    const int r = exl3_placement(j) & 15;
    const int k = j / 32;
    EXPECT_EQ(r, (j % 8) < 4 ? k : k + 8) << j;
  }
  // The placement must be a permutation of the 256 positions; otherwise one weight would be lost
  // and another counted twice.
  std::vector<int> seen(256, 0);
  for (int j = 0; j < 256; ++j) ++seen[exl3_placement(j)];
  for (int s : seen) EXPECT_EQ(s, 1);
}

// ---------------------------------------------------------------- tables

const std::vector<int> window_offsets(int k2) {
  std::vector<int> o;
  // Byte offsets of the 16-byte windows in a tile. -1 marks the window that starts with the tile's
  // last four bytes, which the first codes need. The last offset is 16 x K2 - 16 for every K2
  // here, so the final load ends with the tile and never reads beyond it: 32 + 16 = 48 at K2 = 3.
  switch (k2) {
    case 2: return {-1, 0, 4, 8, 12, 16, 16, 16};
    case 3: return {-1, 4, 8, 16, 20, 28, 32, 32};
    case 4: return {-1, 4, 12, 20, 28, 36, 44, 48};
    case 5: return {-1, 8, 16, 28, 36, 48, 56, 64};
    case 6: return {-1, 8, 20, 32, 44, 56, 68, 80};
    case 7: return {-1, 4, 12, 16, 24, 32, 40, 44, 52, 60, 68, 72, 80, 88, 96, 96};
    case 8:
      o.push_back(-1);
      for (int n = 1; n <= 14; ++n) o.push_back(4 + 8 * (n - 1));
      o.push_back(112);
      return o;
    case 10: return {-1, 8, 16, 28, 36, 48, 56, 68, 76, 88, 96, 108, 116, 128, 136, 144};
    case 12:
      o.push_back(-1);
      for (int n = 1; n <= 15; ++n) o.push_back(8 + 12 * (n - 1));
      return o;
    case 14:
      return {-1, 4, 12, 16, 24, 32, 40, 44, 52, 60, 68, 72, 80, 88, 96, 100,
              108, 116, 124, 128, 136, 144, 152, 156, 164, 172, 180, 184, 192, 200, 208, 208};
    case 16:
      o.push_back(-1);
      for (int n = 1; n <= 30; ++n) o.push_back(4 + 8 * (n - 1));
      o.push_back(240);
      return o;
  }
  return o;
}

TEST(Exl3Tables, WindowSizesAndOffsets) {
  for (int k2 : all_k2) {
    const Exl3Avx2Table* t = exl3_tables_avx2(k2);
    // The number of groups of eight codes that one window serves. Four groups bring in 32 x 3 = 96
    // bits at K2 = 6 but 112 at K2 = 7, where the count drops to two; two groups reach 96 bits at
    // K2 = 12, and beyond that each group has its own window.
    const int W = k2 <= 6 ? 4 : (k2 <= 12 ? 2 : 1);
    EXPECT_EQ(t->window_size, W) << k2;
    const std::vector<int> offs = window_offsets(k2);
    ASSERT_EQ(static_cast<int>(offs.size()), 32 / W) << k2;
    // A record covers two groups. Groups that share a window repeat its offset, so at W = 4 groups
    // 0 to 3 all store -1.
    for (int c = 0; c < 32; ++c) EXPECT_EQ(t->records[c / 2].offset[c % 2], offs[c / W]) << k2 << " group " << c;
  }
  // An unsupported K2 yields a table of zeros and not a null pointer, so a caller can read
  // window_size and find 0.
  const Exl3Avx2Table* z = exl3_tables_avx2(9);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(z);
  for (std::size_t i = 0; i < sizeof(*z); ++i) ASSERT_EQ(bytes[i], 0);
}

TEST(Exl3Tables, ControlBytesOfTheEdgeCodes) {
  // Each code has four control bytes that gather its 32-bit lane from the window. A byte of 0x80
  // puts zero in the lane, as in the x86 byte shuffle.
  auto ctl = [](int k2, int j) {
    const std::uint8_t* c = exl3_tables_avx2(k2)->records[j / 16].control[(j / 8) % 2] + 4 * (j % 8);
    return std::vector<int>{c[0], c[1], c[2], c[3]};
  };
  auto shift = [](int k2, int j) { return exl3_tables_avx2(k2)->records[j / 16].shift[(j / 8) % 2][j % 8]; };
  // Code 0 at K2 = 4 ends at position 2 and needs stream bits -14 to 1. They lie in the last two
  // stream bytes, window bytes 1 and 0, and in the first stream byte, window byte 7. Placed from
  // high to low in the lane, they leave bits 2 to 7 at the bottom, and the shift of 6 drops these.
  EXPECT_EQ(ctl(4, 0), (std::vector<int>{7, 0, 1, 0x80}));
  EXPECT_EQ(shift(4, 0), 6);
  // Code 3 ends at position 8, on a byte boundary, so two bytes are enough. They go in the middle
  // of the lane, which is why the shift is 8 and not 0.
  EXPECT_EQ(ctl(4, 3), (std::vector<int>{0x80, 7, 0, 0x80}));
  EXPECT_EQ(shift(4, 3), 8);
  EXPECT_EQ(ctl(16, 0), (std::vector<int>{0x80, 7, 0, 0x80}));
  for (int n = 0; n < 8; ++n) EXPECT_EQ(shift(16, n), 8);
  EXPECT_EQ(ctl(2, 0), (std::vector<int>{7, 0, 1, 0x80}));
  EXPECT_EQ(shift(2, 0), 7);
  EXPECT_EQ(ctl(2, 7), (std::vector<int>{0x80, 7, 0, 0x80}));
  EXPECT_EQ(shift(2, 7), 8);
  // Each shift is 8 - end % 8, with ends 1, 3, 4, 6, 7, 9, 10 and 12: end 9 gives 7 and end 12
  // gives 4.
  const int k3[8] = {7, 5, 4, 2, 1, 7, 6, 4};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(shift(3, n), k3[n]);
}

// Decodes a tile through a table the way the vector kernels do, in scalar
// form: window bytes, byte shuffle, shift and mask.
TEST(Exl3Tables, TableDecodingGivesTheStreamCodes) {
  std::mt19937 rng(3);
  for (int k2 : all_k2) {
    const Exl3Avx2Table* t = exl3_tables_avx2(k2);
    for (int rep = 0; rep < 8; ++rep) {
      const auto tile = random_bytes(16 * k2, rng);
      std::uint16_t codes[256];
      exl3_tile_codes(tile.data(), k2, codes);
      for (int c = 0; c < 32; ++c) {
        const int off = t->records[c / 2].offset[c % 2];
        std::uint8_t win[16];
        for (int i = 0; i < 16; ++i) {
          const int ext = (off < 0 ? 0 : off + 4) + i;  // position in the extended view
          win[i] = ext < 4 ? tile[static_cast<std::size_t>(16 * k2 - 4 + ext)] : tile[static_cast<std::size_t>(ext - 4)];
        }
        for (int n = 0; n < 8; ++n) {
          const std::uint8_t* cb = t->records[c / 2].control[c % 2] + 4 * n;
          std::uint32_t lane = 0;
          for (int b = 0; b < 4; ++b) lane |= static_cast<std::uint32_t>(cb[b] & 0x80 ? 0 : win[cb[b] & 15]) << (8 * b);
          // The mask is needed because bits of earlier codes remain above the wanted 16.
          const auto code = static_cast<std::uint16_t>((lane >> t->records[c / 2].shift[c % 2][n]) & 0xFFFF);
          ASSERT_EQ(code, codes[8 * c + n]) << "k2 " << k2 << " code " << 8 * c + n;
          // The upward shift leaves the same code in the lane's upper half.
          const auto up = static_cast<std::uint16_t>((lane << t->records[c / 2].shift_up[c % 2][n]) >> 16);
          ASSERT_EQ(up, codes[8 * c + n]) << "k2 " << k2 << " code " << 8 * c + n << " shifted up";
        }
        // The paired lanes of this group (a window shared by both groups of
        // the record, at two or more groups a window): codes 2n and 2n + 1.
        if (t->window_size < 2) continue;
        const Exl3Avx2Record& rec = t->records[c / 2];
        for (int L = 0; L < 8; ++L) {
          // Lanes 0, 1, 4 and 5 belong to the even group of the record, lanes 2, 3, 6 and 7 to the
          // odd one. Lane 6, for example, has n = 2 and holds codes 4 and 5 of the odd group.
          if (L / 2 % 2 != c % 2) continue;
          const int n = L % 2 + 2 * (L / 4);
          std::uint32_t lane = 0;
          for (int b = 0; b < 4; ++b) {
            const std::uint8_t cb = rec.pair_control[4 * L + b];
            lane |= static_cast<std::uint32_t>(cb & 0x80 ? 0 : win[cb & 15]) << (8 * b);
          }
          // One lane can serve two codes because neighbours overlap: at K2 = 12 they span 16 + 6 =
          // 22 bits. The shift down leaves the first code in the low half of the lane, and the
          // shift up leaves the second in the high half.
          ASSERT_EQ(static_cast<std::uint16_t>((lane >> rec.pair_down[L]) & 0xFFFF), codes[8 * c + 2 * n])
              << "k2 " << k2 << " paired lane " << L;
          ASSERT_EQ(static_cast<std::uint16_t>((lane << rec.pair_up[L]) >> 16), codes[8 * c + 2 * n + 1])
              << "k2 " << k2 << " paired lane " << L;
        }
      }
    }
  }
}

// At four groups a window, the quad lanes of record 2k + h: lane L holds
// codes 2n and 2n + 1 (n = L % 2 + 2 (L / 4)) of group 4k + h + 2 (L / 2 % 2),
// read from the window the record pair shares; the one-byte form of the
// check above.
TEST(Exl3Tables, QuadLanesGiveTheCodesOfTheRecordPair) {
  std::mt19937 rng(5);
  // Counts the comparisons, so that the test cannot pass by skipping every table when none reports
  // four groups a window.
  int checked = 0;
  for (int k2 : all_k2) {
    const Exl3Avx2Table* t = exl3_tables_avx2(k2);
    if (t->window_size != 4) continue;
    for (int rep = 0; rep < 8; ++rep) {
      const auto tile = random_bytes(16 * k2, rng);
      std::uint16_t codes[256];
      exl3_tile_codes(tile.data(), k2, codes);
      for (int p = 0; p < 16; ++p) {
        const Exl3Avx2Record& rec = t->records[p];
        // Records 2k and 2k + 1 read the same window, so the offset comes from the even record of
        // the pair.
        const int off = t->records[p & ~1].offset[0];
        std::uint8_t win[16];
        for (int i = 0; i < 16; ++i) {
          const int ext = (off < 0 ? 0 : off + 4) + i;
          win[i] = ext < 4 ? tile[static_cast<std::size_t>(16 * k2 - 4 + ext)]
                           : tile[static_cast<std::size_t>(ext - 4)];
        }
        for (int L = 0; L < 8; ++L) {
          const int n = L % 2 + 2 * (L / 4);
          // Record 3 with lane 2 gives group 4 + 1 + 2 = 7 and n = 0, so the lane holds codes 56
          // and 57.
          const int c = 4 * (p / 2) + (p & 1) + 2 * (L / 2 % 2);
          std::uint32_t lane = 0;
          for (int b = 0; b < 4; ++b) {
            const std::uint8_t cb = rec.quad_control[4 * L + b];
            lane |= static_cast<std::uint32_t>(cb & 0x80 ? 0 : win[cb & 15]) << (8 * b);
          }
          ASSERT_EQ(static_cast<std::uint16_t>((lane >> rec.quad_down[L]) & 0xFFFF), codes[8 * c + 2 * n])
              << "k2 " << k2 << " record " << p << " quad lane " << L;
          ASSERT_EQ(static_cast<std::uint16_t>((lane << rec.quad_up[L]) >> 16), codes[8 * c + 2 * n + 1])
              << "k2 " << k2 << " record " << p << " quad lane " << L;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(Exl3Tables, Avx512TablesMatchTheAvx2Tables) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512";
  for (int k2 : all_k2) {
    const Exl3Avx2Table* a = exl3_tables_avx2(k2);
    const Exl3Avx512Table* b = exl3_tables_avx512(k2);
    EXPECT_EQ(a->window_size, b->window_size);
    for (int p = 0; p < 16; ++p) {
      // Raw bytes cover both groups of a record at once: 2 x 32 control bytes here, and below 2 x
      // 8 shifts of four bytes and two offsets.
      EXPECT_EQ(0, std::memcmp(a->records[p].control, b->records[p].control, 64));
      EXPECT_EQ(0, std::memcmp(a->records[p].shift, b->records[p].shift, 64));
      EXPECT_EQ(0, std::memcmp(a->records[p].offset, b->records[p].offset, 8));
    }
  }
}

// The byte-gather form in scalar form: the step's windows side by side,
// the byte gather into 64-bit lanes, then each code cut out at its bit
// offset (the bit offsets of its low and high byte 8 apart). Every lane
// must give the stream code that meets that value of the prepared input:
// the code's column is the value's column and its row the value's half.
TEST(Exl3Tables, GatherStepsGiveTheCodesOfTheInputValues) {
  // Column order of the A and B halves of the prepared input. Lanes 0 to 15 meet A and lanes 16 to
  // 31 meet B; within each half the first eight lanes are row k and the next eight row k + 8. Step
  // 2, lane 9 is thus column 1 of row 10.
  static constexpr int a_cols[8] = {0, 1, 8, 9, 4, 5, 12, 13};
  static constexpr int b_cols[8] = {2, 3, 10, 11, 6, 7, 14, 15};
  std::mt19937 rng(11);
  for (int k2 : all_k2) {
    Exl3TableRecord records[16];
    std::int32_t w = 0;
    // The gather is derived from the records and their window size, so the records must be built
    // first.
    ASSERT_TRUE(exl3_build_records(k2, records, &w)) << k2;
    Exl3Avx512Gather gather;
    ASSERT_TRUE(exl3_build_gather(k2, records, w, &gather)) << k2;
    for (int rep = 0; rep < 8; ++rep) {
      const auto tile = random_bytes(16 * k2, rng);
      std::uint16_t codes[256];
      exl3_tile_codes(tile.data(), k2, codes);
      for (int k = 0; k < 8; ++k) {
        // Window s of the step: groups 4k + s at one group a window, 4k + 2s
        // at two, 4k at four.
        std::uint8_t win[64] = {};
        // Together the windows of a step cover its 32 codes: one window at w = 4, two at w = 2,
        // four at w = 1. Unused parts of win stay zero.
        for (int s = 0; s < 4 / (w == 4 ? 4 : w); ++s) {
          const int c = 4 * k + s * w;
          const int off = records[c / 2].offset[c % 2];
          for (int i = 0; i < 16; ++i) {
            const int ext = (off < 0 ? 0 : off + 4) + i;
            win[16 * s + i] = ext < 4 ? tile[static_cast<std::size_t>(16 * k2 - 4 + ext)]
                                      : tile[static_cast<std::size_t>(ext - 4)];
          }
        }
        const Exl3Avx512GatherStep& st = gather.steps[k];
        for (int m = 0; m < 32; ++m) {
          std::uint64_t lane = 0;
          // Four codes share a 64-bit lane, hence m / 4. The index is reduced to six bits, as a
          // byte permute over 64 bytes does.
          for (int b = 0; b < 8; ++b) lane |= static_cast<std::uint64_t>(win[st.gather[8 * (m / 4) + b] & 63]) << (8 * b);
          const int lo = st.cut[2 * m], hi = st.cut[2 * m + 1];
          ASSERT_EQ(hi, lo + 8) << "k2 " << k2 << " step " << k << " lane " << m;
          // The code must lie wholly inside its lane, because a cut that runs past bit 63 wraps
          // round to bit 0 and would mix in unrelated bits.
          ASSERT_LE(lo + 16, 64);
          const auto code = static_cast<std::uint16_t>((lane >> lo) & 0xFFFF);
          const int j = exl3_gather_code(k, m);
          ASSERT_EQ(code, codes[j]) << "k2 " << k2 << " step " << k << " lane " << m;
          const int col = (m / 16 == 0 ? a_cols : b_cols)[m % 8];
          EXPECT_EQ(exl3_placement(j) >> 4, col) << "step " << k << " lane " << m;
          EXPECT_EQ(exl3_placement(j) & 15, k + 8 * (m / 8 % 2)) << "step " << k << " lane " << m;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- kernels

// A prepared input with random quantized values (both copies of A and B
// equal), its exact group sums and random scales.
void random_prepared(Exl3PreparedInput* in, int n_in, std::mt19937& rng, bool extreme = false) {
  // The range is symmetric, so -32768 never appears.
  std::uniform_int_distribution<int> q(-32767, 32767);
  std::uniform_real_distribution<float> s(1e-6f, 1e-4f);
  for (int g = 0; g < n_in / 128; ++g) {
    std::int32_t sum = 0;
    for (int blk = 0; blk < 8; ++blk) {
      // A group of 128 inputs takes 256 slots, since each value is stored twice. Each block of 32
      // holds eight A values, their copy, eight B values and their copy.
      std::int16_t* d = in->q + 256 * g + 32 * blk;
      for (int i = 0; i < 8; ++i) {
        d[i] = d[8 + i] = static_cast<std::int16_t>(extreme ? 32767 : q(rng));
        d[16 + i] = d[24 + i] = static_cast<std::int16_t>(extreme ? 32767 : q(rng));
        sum += d[i] + d[16 + i];
      }
    }
    // The sum counts each of the 128 values once, not once per copy. Even at full scale it is 128
    // x 32767 = 4194176, well within 32 bits.
    in->isum[g] = sum;
    in->scale[g] = s(rng);
  }
  in->bias = s(rng) - 5e-5f;
}

class Exl3Kernels : public ::testing::TestWithParam<int> {};

TEST_P(Exl3Kernels, LevelsGiveIdenticalBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  const int k2 = GetParam();
  std::mt19937 rng(10 + k2);
  const int n_in = 256, n_out = 64;
  // Sixteen rows by sixteen inputs make one tile of 16 x K2 bytes, so the matrix takes n_out x
  // n_in x K2 / 16 bytes.
  const auto w = random_bytes(static_cast<std::size_t>(n_out) * n_in * k2 / 16, rng);
  std::vector<Exl3PreparedInput> in(8);
  for (auto& p : in) random_prepared(&p, n_in, rng);
  for (int tokens = 1; tokens <= 8; ++tokens) {
    const Exl3PreparedInput* ptr[8];
    // The -7 marks slots no kernel has written. Only rows 16 to 63 are requested, so the first 16
    // must still hold it afterwards.
    std::vector<std::vector<float>> ref(8, std::vector<float>(n_out, -7.0f)), got = ref, got512 = ref, model = ref;
    float* pr[8];
    float* pg[8];
    float* p5[8];
    float* pm[8];
    for (int t = 0; t < 8; ++t) {
      ptr[t] = &in[t];
      pr[t] = ref[t].data();
      pg[t] = got[t].data();
      p5[t] = got512[t].data();
      pm[t] = model[t].data();
    }
    // The AVX-512 kernels' source over a portable form of their instructions.
    avx512_model::exl3_rows(k2, w.data(), n_in, ptr, tokens, pm, 16, 64);
    exl3_rows_scalar(k2, w.data(), n_in, ptr, tokens, pr, 16, 64);
    exl3_rows_avx2(k2, w.data(), n_in, ptr, tokens, pg, 16, 64);
    if (cpu_has_avx512()) exl3_rows_avx512(k2, w.data(), n_in, ptr, tokens, p5, 16, 64);
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < n_out; ++r) {
        // Comparing bit patterns is stricter than comparing floats: it tells -0 from +0 and does
        // not fail on equal NaNs.
        ASSERT_EQ(float_bits(ref[t][r]), float_bits(got[t][r])) << "k2 " << k2 << " tokens " << tokens << " row " << r;
        ASSERT_EQ(float_bits(ref[t][r]), float_bits(model[t][r])) << "model k2 " << k2 << " tokens " << tokens;
        if (cpu_has_avx512()) {
          ASSERT_EQ(float_bits(ref[t][r]), float_bits(got512[t][r]));
        }
        if (r < 16) {
          ASSERT_EQ(got[t][r], -7.0f);  // outside the range
        }
      }
    }
    // A token's rows do not depend on the company it keeps.
    std::vector<float> alone(n_out, 0.0f);
    float* pa[1] = {alone.data()};
    // The last token of the batch is run again on its own. Its place in the batch decides which
    // grouped path handled it, and the result must not depend on that.
    const Exl3PreparedInput* last[1] = {&in[tokens - 1]};
    exl3_rows_avx2(k2, w.data(), n_in, last, 1, pa, 16, 64);
    for (int r = 16; r < 64; ++r) ASSERT_EQ(float_bits(alone[r]), float_bits(got[tokens - 1][r]));
  }
}

INSTANTIATE_TEST_SUITE_P(AllK2, Exl3Kernels, ::testing::ValuesIn(all_k2));

TEST(Exl3KernelsEdge, WrappingSumsStillExact) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // Codes 0xFFFF-like bytes give large byte sums; all inputs at 32767 make
  // the unsigned sum of bytesum x q pass 2^31.
  std::mt19937 rng(5);
  const int k2 = 16, n_in = 128, n_out = 16;
  std::vector<std::uint8_t> w(static_cast<std::size_t>(n_out) * n_in * k2 / 16);
  // Pick the code whose byte sum is largest among repeated byte pairs.
  int best = 0, best_sum = -1;
  for (int b = 0; b < 256; ++b) {
    // At K2 = 16 each code is two neighbouring stream bytes, so a tile filled with one byte b
    // makes every code b x 257.
    const int s = exl3_bytesum(static_cast<std::uint32_t>(b * 257));
    if (s > best_sum) {
      best_sum = s;
      best = b;
    }
  }
  std::fill(w.begin(), w.end(), static_cast<std::uint8_t>(best));
  Exl3PreparedInput in;
  random_prepared(&in, n_in, rng, true);
  // Guards the premise of the test. One group contributes the byte sum times 4194176, which passes
  // 2^31 only when the byte sum is at least 513.
  EXPECT_GT(static_cast<double>(best_sum) * 32767 * 128, 2147483648.0);
  // One token and the multi-token sums (two and three tokens take other paths).
  const Exl3PreparedInput* ptr[3] = {&in, &in, &in};
  std::vector<float> a(n_out);
  float* pa[1] = {a.data()};
  exl3_rows_scalar(k2, w.data(), n_in, ptr, 1, pa, 0, 16);
  for (int tokens = 1; tokens <= 3; ++tokens) {
    std::vector<std::vector<float>> b(3, std::vector<float>(n_out));
    float* pb[3] = {b[0].data(), b[1].data(), b[2].data()};
    exl3_rows_avx2(k2, w.data(), n_in, ptr, tokens, pb, 0, 16);
    for (int t = 0; t < tokens; ++t)
      for (int r = 0; r < 16; ++r) EXPECT_EQ(float_bits(a[r]), float_bits(b[t][r])) << tokens << " tokens";
  }
  // The exact group sum: (bytesum - 510) x 32767 x 128 per row.
  const double expect = static_cast<double>(best_sum - 510) * 32767.0 * 128.0;
  // The expected value follows the same two fused steps as the rows: integer sum times group
  // scale, then times the codebook step 887 / 131072 plus the bias. Another order would round
  // differently and miss the exact comparison.
  const float F = std::fmaf(static_cast<float>(expect), in.scale[0], 0.0f);
  EXPECT_EQ(a[0], std::fmaf(F, 0.00676727294921875f, in.bias));
}

// The widest input (4096, 32 groups) at each window size, one to three tokens.
TEST(Exl3KernelsEdge, WidestInputMatchesThePortableRows) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(6);
  const int n_in = 4096, n_out = 32;
  std::vector<Exl3PreparedInput> in(3);
  for (auto& p : in) random_prepared(&p, n_in, rng);
  const Exl3PreparedInput* ptr[3] = {&in[0], &in[1], &in[2]};
  // K2 = 6, 7 and 16 have four, two and one groups a window.
  for (const int k2 : {6, 7, 16}) {
    const auto w = random_bytes(static_cast<std::size_t>(n_out) * n_in * k2 / 16, rng);
    for (int tokens = 1; tokens <= 3; ++tokens) {
      std::vector<std::vector<float>> ref(3, std::vector<float>(n_out)), got = ref;
      float* pr[3] = {ref[0].data(), ref[1].data(), ref[2].data()};
      float* pg[3] = {got[0].data(), got[1].data(), got[2].data()};
      exl3_rows_scalar(k2, w.data(), n_in, ptr, tokens, pr, 0, n_out);
      exl3_rows_avx2(k2, w.data(), n_in, ptr, tokens, pg, 0, n_out);
      for (int t = 0; t < tokens; ++t)
        for (int r = 0; r < n_out; ++r)
          ASSERT_EQ(float_bits(ref[t][r]), float_bits(got[t][r])) << "k2 " << k2 << " tokens " << tokens << " row " << r;
    }
  }
}

// The spread input holds, per tile, at word w of 32-bit lane n (both 128-bit
// halves) of vector h: unpaired, the input of column
// (n & 1) + 8 (n >> 1) + 2 h + 4 w, the columns of code n of code groups
// 4k + h and 4k + 2 + h; paired, that of column w + 8 (n & 1) + 2 (n >> 1) +
// 4 h, the columns of codes 2 (n & 1) + w of code group 2h + (n >> 1).
TEST(Exl3Prepare, SpreadInputPairsTheColumnsOfTwoCodeGroups) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(8);
  std::normal_distribution<float> d(0.0f, 1.0f);
  const int n_in = 384;
  std::vector<float> x(n_in);
  // All input scales are 1, so they leave the prepared values free of any extra weighting.
  std::vector<std::uint16_t> s(n_in, float_to_half(1.0f));
  for (float& v : x) v = d(rng);
  auto in = std::make_unique<Exl3PreparedInput>();
  exl3_prepare_input(0, x.data(), s.data(), n_in, in.get());
  auto buffer = std::make_unique<Exl3RelaidInput>();  // 64-byte aligned
  std::int16_t* out = buffer->v;
  // Where each column of a tile sits within its block of 32 slots. Column 8 is at slot 2, because
  // A holds columns 0, 1, 8, 9, 4, 5, 12, 13; column 2 is at slot 16, the start of B.
  static constexpr int slot_pos[16] = {0, 1, 16, 17, 4, 5, 20, 21, 2, 3, 18, 19, 6, 7, 22, 23};
  for (const bool paired : {false, true}) {
    // The spread input has two slots per input value. The 16 slots after it are filled as well and
    // must keep the pattern, which shows that the last store stays inside.
    for (int i = 0; i < 2 * n_in + 16; ++i) out[i] = 0x5a5a;
    exl3_spread_avx2(*in, n_in, paired, out);
    for (int ct = 0; ct < n_in / 16; ++ct)
      for (int h = 0; h < 2; ++h)
        for (int l = 0; l < 2; ++l)
          for (int n = 0; n < 4; ++n)
            for (int w = 0; w < 2; ++w) {
              // For lane 3, vector 1 and word 0, the paired form gives 0 + 8 + 2 + 4 = column 14
              // and the unpaired form 1 + 8 + 2 + 0 = column 11.
              const int col =
                  paired ? w + 8 * (n & 1) + 2 * (n >> 1) + 4 * h : (n & 1) + 8 * (n >> 1) + 2 * h + 4 * w;
              ASSERT_EQ(out[32 * ct + 16 * h + 8 * l + 2 * n + w], in->q[32 * ct + slot_pos[col]])
                  << (paired ? "paired" : "unpaired") << " tile " << ct << " vector " << h << " lane " << n
                  << " word " << w;
            }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[2 * n_in + i], 0x5a5a);
  }
}

TEST(Exl3Prepare, PortableAndAvx2SlotsAgree) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(6);
  std::normal_distribution<float> d(0.0f, 1.0f);
  const int n_in = 512;
  std::vector<float> x(n_in);
  std::vector<std::uint16_t> s(n_in);
  for (int i = 0; i < n_in; ++i) {
    x[i] = d(rng);
    s[i] = float_to_half(0.5f + 0.1f * d(rng));
  }
  // A group whose largest value is zero has nothing to normalise by; its scale and sum must come
  // out as 0 instead of a NaN.
  for (int i = 128; i < 256; ++i) x[i] = 0.0f;  // an all-zero group
  auto a = std::make_unique<Exl3PreparedInput>();
  auto b = std::make_unique<Exl3PreparedInput>();
  // The comparison below covers whole arrays, including the slots beyond 512 inputs, so both
  // inputs must start from the same bytes.
  std::memset(a.get(), 0, sizeof(*a));
  std::memset(b.get(), 0, sizeof(*b));
  exl3_prepare_input(0, x.data(), s.data(), n_in, a.get());
  exl3_prepare_input(1, x.data(), s.data(), n_in, b.get());
  EXPECT_EQ(0, std::memcmp(a->q, b->q, sizeof(a->q)));
  EXPECT_EQ(0, std::memcmp(a->scale, b->scale, sizeof(a->scale)));
  EXPECT_EQ(0, std::memcmp(a->isum, b->isum, sizeof(a->isum)));
  EXPECT_EQ(float_bits(a->bias), float_bits(b->bias));
  EXPECT_EQ(a->scale[1], 0.0f);
  EXPECT_EQ(a->isum[1], 0);
  std::vector<float> r0(512), r1(512);
  for (int i = 0; i < 512; ++i) r0[i] = r1[i] = d(rng);
  exl3_output_transform(0, r0.data(), s.data(), 128, 512);
  exl3_output_transform(1, r1.data(), s.data(), 128, 512);
  // Starts at row 0 although the transform starts at 128, so a level that touched the earlier rows
  // would show up too.
  for (int i = 0; i < 512; ++i) EXPECT_EQ(float_bits(r0[i]), float_bits(r1[i]));
}

// ---------------------------------------------------------------- expert entries

// One EXL3 expert blob with random tiles and scale vectors, and its layer
// record.
struct Exl3Expert {
  ActivationFormat layout{};
  std::vector<std::uint8_t> blob;
};

Exl3Expert make_expert(ggml_type gu, ggml_type down, int H, int I, std::mt19937& rng) {
  Exl3Expert e;
  std::string err;
  EXPECT_TRUE(check_native_experts(gu, down, H, I, &e.layout, &err, 0.0f)) << err;
  // Random bytes are fine for tiles, since every 16-bit code has a value. As half-precision scales
  // they could be infinities or NaNs, so the tail is overwritten below with finite values from
  // 0.025 to 0.075.
  e.blob = random_bytes(e.layout.blob_bytes, rng);
  std::uniform_real_distribution<float> s(0.5f, 1.5f);
  auto* v = reinterpret_cast<std::uint16_t*>(e.blob.data() + e.layout.blob_bytes - e.layout.tail_bytes);
  for (std::uint64_t i = 0; i < e.layout.tail_bytes / 2; ++i) v[i] = float_to_half(s(rng) * 0.05f);
  return e;
}

// Dense weight value of row r, input i of a matrix, decoded bit by bit.
std::vector<double> dense(const std::uint8_t* m, int k2, int n_out, int n_in) {
  std::vector<double> W(static_cast<std::size_t>(n_out) * n_in);
  const std::vector<int> ends = model_ends(k2);
  for (int rb = 0; rb < n_out / 16; ++rb) {
    for (int ct = 0; ct < n_in / 16; ++ct) {
      // Tiles run along the inputs first and then down the blocks of 16 rows, each 16 x K2 bytes
      // long.
      const std::uint8_t* tile = m + (static_cast<std::size_t>(rb) * (n_in / 16) + ct) * 16 * k2;
      for (int j = 0; j < 256; ++j) {
        const int code = model_code(tile, k2, ends[j]);
        const double v = (exl3_bytesum(static_cast<std::uint32_t>(code)) + 1024) * 887.0 / 131072.0 - 1329.0 / 128.0;
        // Row and column are picked from the bits of the code index. Code 37 has bits 0, 2 and 5
        // set, which gives row 1 + 8 = 9 and column 1.
        const int r = ((j >> 5) & 1) + 2 * ((j >> 6) & 1) + 4 * ((j >> 7) & 1) + 8 * ((j >> 2) & 1);
        const int c = (j & 1) + 2 * ((j >> 3) & 1) + 4 * ((j >> 4) & 1) + 8 * ((j >> 1) & 1);
        W[static_cast<std::size_t>(16 * rb + r) * n_in + 16 * ct + c] = v;
      }
    }
  }
  return W;
}

// Works in place on blocks of 128, so the vector's length must be a multiple of 128. Seven passes
// of sums and differences, followed by division by the square root of 128, keep the vector's
// length, and applying the function twice gives back the input.
void hadamard_double(std::vector<double>& v) {
  for (std::size_t b = 0; b < v.size(); b += 128) {
    for (int h = 1; h < 128; h *= 2)
      for (int i = 0; i < 128; ++i)
        if ((i & h) == 0) {
          const double a = v[b + i], c = v[b + i + h];
          v[b + i] = a + c;
          v[b + i + h] = a - c;
        }
    for (int i = 0; i < 128; ++i) v[b + i] /= std::sqrt(128.0);
  }
}

// y = S_out H W H S_in x in double.
std::vector<double> matrix_double(const std::uint8_t* m, int k2, int n_out, int n_in, const std::uint16_t* in_s,
                                  const std::uint16_t* out_s, const float* x) {
  std::vector<double> v(n_in);
  for (int i = 0; i < n_in; ++i) v[i] = static_cast<double>(half_to_float(in_s[i])) * x[i];
  hadamard_double(v);
  const std::vector<double> W = dense(m, k2, n_out, n_in);
  std::vector<double> y(n_out, 0.0);
  for (int r = 0; r < n_out; ++r)
    for (int i = 0; i < n_in; ++i) y[r] += W[static_cast<std::size_t>(r) * n_in + i] * v[i];
  hadamard_double(y);
  for (int r = 0; r < n_out; ++r) y[r] *= half_to_float(out_s[r]);
  return y;
}

class Exl3Entries : public ::testing::TestWithParam<int> {};

TEST_P(Exl3Entries, DownAndGateUpMatchADenseRebuild) {
  const int k2 = GetParam();
  std::mt19937 rng(20 + k2);
  const int H = 256, I = 128;
  const Exl3Expert e = make_expert(160 + k2, 160 + k2, H, I, rng);
  const auto* vec = reinterpret_cast<const std::uint16_t*>(e.blob.data() + e.layout.blob_bytes - e.layout.tail_bytes);
  const std::uint16_t *gin = vec, *gout = gin + H, *uin = gout + I, *uout = uin + H, *din = uout + I, *dout = din + I;
  std::normal_distribution<float> d(0.0f, 1.0f);
  const int tokens = 3;
  std::vector<std::vector<float>> xh(tokens, std::vector<float>(H)), xi(tokens, std::vector<float>(I));
  for (auto& r : xh) {
    for (auto& v : r) v = d(rng);
  }
  for (auto& r : xi) {
    for (auto& v : r) v = d(rng);
  }
  // Level 0 is the portable code. Going up to the machine's own level holds each available kernel
  // to the same reference.
  for (int isa = 0; isa <= exl3_isa_level(); ++isa) {
    std::vector<std::vector<float>> down(tokens, std::vector<float>(H)), gu(tokens, std::vector<float>(I));
    const float* px[8];
    float* po[8];
    for (int t = 0; t < tokens; ++t) {
      px[t] = xi[t].data();
      po[t] = down[t].data();
    }
    exl3_down_rows(isa, e.layout, e.blob.data(), px, tokens, po, 0, H);
    for (int t = 0; t < tokens; ++t) {
      const std::vector<double> y =
          matrix_double(e.blob.data() + e.layout.down_offset, k2, H, I, din, dout, xi[t].data());
      double rms = 0;
      for (double v : y) rms += v * v;
      rms = std::sqrt(rms / H);
      // The bound is relative to the root mean square of the output, because single rows can be
      // close to zero, where a bound relative to the row would fail on rounding alone.
      for (int r = 0; r < H; ++r) ASSERT_NEAR(down[t][r], y[r], 2e-3 * rms) << "k2 " << k2 << " isa " << isa;
    }
    for (int t = 0; t < tokens; ++t) {
      px[t] = xh[t].data();
      po[t] = gu[t].data();
    }
    exl3_gu_rows(isa, e.layout, e.blob.data(), px, tokens, po, 0, I);
    for (int t = 0; t < tokens; ++t) {
      const std::vector<double> g = matrix_double(e.blob.data(), k2, I, H, gin, gout, xh[t].data());
      const std::vector<double> u =
          matrix_double(e.blob.data() + e.layout.up_offset, k2, I, H, uin, uout, xh[t].data());
      double rms = 0;
      std::vector<double> h(I);
      for (int r = 0; r < I; ++r) {
        // The gate passes through g x sigmoid(g) and multiplies the up value, so errors of both
        // matrices meet here and the bound is wider than for down.
        h[r] = g[r] / (1.0 + std::exp(-g[r])) * u[r];
        rms += h[r] * h[r];
      }
      rms = std::sqrt(rms / I);
      for (int r = 0; r < I; ++r) ASSERT_NEAR(gu[t][r], h[r], 5e-3 * rms) << "k2 " << k2 << " isa " << isa;
    }
  }
}

// Covers all three window sizes: 2, 3 and 6 use four groups, 7 and 12 two, and 16 one.
INSTANTIATE_TEST_SUITE_P(SomeK2, Exl3Entries, ::testing::Values(2, 3, 6, 7, 12, 16));

TEST(Exl3EntriesEdge, RowBoundsMoveUp) {
  std::mt19937 rng(7);
  const int H = 512, I = 128;
  const Exl3Expert e = make_expert(166, 166, H, I, rng);
  std::vector<float> x(I, 0.5f), out(H);
  const float* px[1] = {x.data()};
  float* po[1] = {out.data()};
  auto written = [&](int b, int e2) {
    // NaN marks rows that were not written. Only the first and last written rows are returned, so
    // a gap between them would go unnoticed.
    std::fill(out.begin(), out.end(), std::nanf(""));
    exl3_down_rows(exl3_isa_level(), e.layout, e.blob.data(), px, 1, po, b, e2);
    std::vector<int> rows;
    for (int r = 0; r < H; ++r)
      if (!std::isnan(out[r])) rows.push_back(r);
    return rows.empty() ? std::pair{-1, -1} : std::pair{rows.front(), rows.back() + 1};
  };
  // Both bounds move up to a multiple of 128, the block the output transform mixes: 100 becomes
  // 128 and 300 becomes 384. Callers that split the rows at arbitrary points then still cover each
  // block exactly once.
  EXPECT_EQ(written(100, 300), (std::pair{128, 384}));
  // Both bounds become 384, so the range is empty and nothing is written.
  EXPECT_EQ(written(300, 310), (std::pair{-1, -1}));
  EXPECT_EQ(written(256, 300), (std::pair{256, 384}));

  // The two-step form moves its bounds to 16 and matches the one-step form.
  const Exl3Expert f = make_expert(166, 166, 128, 256, rng);
  std::vector<float> xh(128, 0.25f);
  for (int i = 0; i < 128; ++i) xh[i] = std::sin(static_cast<float>(i));
  std::vector<float> gate(256, std::nanf("")), up(256, std::nanf("")), one(256);
  const float* ph[1] = {xh.data()};
  float* pg[1] = {gate.data()};
  float* pu[1] = {up.data()};
  float* p1[1] = {one.data()};
  exl3_gu_raw_rows(0, f.layout, f.blob.data(), ph, 1, pg, pu, 5, 37);
  // Raw rows come before the output transform and need only whole tiles, so 5 moves to 16 and 37
  // to 48.
  for (int r = 0; r < 256; ++r) EXPECT_EQ(std::isnan(gate[r]), r < 16 || r >= 48) << r;
  exl3_gu_raw_rows(0, f.layout, f.blob.data(), ph, 1, pg, pu, 0, 256);
  // The finish step transforms blocks of 128 rows, so every raw row must be there first. The gate
  // buffer is also the output here, which shows that working in place is allowed.
  exl3_gu_finish(0, f.layout, f.blob.data(), 1, pg, pu, pg);
  exl3_gu_rows(0, f.layout, f.blob.data(), ph, 1, p1, 0, 256);
  for (int r = 0; r < 256; ++r) EXPECT_EQ(float_bits(gate[r]), float_bits(one[r])) << r;
}

TEST(Exl3EntriesEdge, ElevenTokensRunAsEightAndThree) {
  std::mt19937 rng(8);
  const Exl3Expert f = make_expert(164, 164, 128, 128, rng);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> x(11, std::vector<float>(128)), all(11, std::vector<float>(128));
  for (auto& r : x) {
    for (auto& v : r) v = d(rng);
  }
  const float* px[11];
  float* po[11];
  for (int t = 0; t < 11; ++t) {
    px[t] = x[t].data();
    po[t] = all[t].data();
  }
  // Eleven is more than the eight tokens exl3_rows takes at once, so this entry has to split the
  // batch itself. Each token must match its own single run bit for bit.
  exl3_gu_rows(exl3_isa_level(), f.layout, f.blob.data(), px, 11, po, 0, 128);
  for (int t = 0; t < 11; ++t) {
    std::vector<float> one(128);
    float* p1[1] = {one.data()};
    exl3_gu_rows(exl3_isa_level(), f.layout, f.blob.data(), px + t, 1, p1, 0, 128);
    for (int r = 0; r < 128; ++r) ASSERT_EQ(float_bits(one[r]), float_bits(all[t][r])) << t;
  }
}

TEST(Exl3RowsDeathTest, RefusesCallsOutsideItsLimits) {
  // In this style the child process runs the test again from its start, so it also sets up the
  // buffers and the level cap itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Exl3PreparedInput in{};
  // Nine valid pointers, so that the nine-token call is refused for its count and not because of a
  // bad address.
  const Exl3PreparedInput* p[9] = {&in, &in, &in, &in, &in, &in, &in, &in, &in};
  float row[64];
  float* o[9] = {row, row, row, row, row, row, row, row, row};
  std::vector<std::uint8_t> w(1 << 16);
  EXPECT_DEATH(exl3_rows(0, 166, w.data(), 128, p, 9, o, 0, 16),
               "trevik: error: exl3_rows: type 166, isa 0, 9 tokens, n_in 128, rows \\[0, 16\\) are not supported");
  // 4224 is 33 whole blocks of 128 and fails only on the 4096 limit, while 192 below is under the
  // limit but is not whole blocks.
  EXPECT_DEATH(exl3_rows(0, 166, w.data(), 4224, p, 1, o, 0, 16), "n_in 4224");
  EXPECT_DEATH(exl3_rows(0, 166, w.data(), 192, p, 1, o, 0, 16), "n_in 192");
  // The range is 32 rows long, but it starts in the middle of a tile. Here the bounds are refused,
  // unlike in the expert entries, which move them.
  EXPECT_DEATH(exl3_rows(0, 166, w.data(), 128, p, 1, o, 8, 40), "rows \\[8, 40\\) are not supported");
  EXPECT_DEATH(exl3_rows(0, 169, w.data(), 128, p, 1, o, 0, 16), "type 169, isa 0");
  {
    ScopedCpuLevelCap cap(CpuLevel::none);
    // Level 1 needs AVX2, which the cap hides, so the call must stop before it reaches the vector
    // code.
    EXPECT_DEATH(exl3_rows(1, 166, w.data(), 128, p, 1, o, 0, 16), "type 166, isa 1");
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
