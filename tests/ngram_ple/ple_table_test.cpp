// The PLE table: row keys, the six row decoders, the hash parameters, opening checks, the three
// ways of reading rows, and the read-ahead queue.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <atomic>
#include <thread>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/exl3.h"
#include "ngram/ple_table.h"
#include "pack/gguf.h"
#include "ple_fixture.h"

namespace ng = trevik::ngram;
namespace cpu = trevik::kernels::cpu;
using ple_test::GgufWriter;
using ple_test::Kv;
using ple_test::Tensor;

namespace {

// Each head's rows start where the previous head's end: sizes 97, 110, 123 give the offsets 0, 97,
// 207, 330. A row id below the total therefore belongs to exactly one head.
ng::PleHash test_hash() {
  ng::PleHash h;
  h.multipliers[0] = 0x9E3779B97F4A7C15ull;
  h.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
  h.multipliers[2] = 0x165667B19E3779F9ull;
  for (int k = 0; k < 16; ++k) {
    h.head_vocab_sizes[k] = 97 + 13 * k;
    h.head_offsets[k] = k == 0 ? 0 : h.head_offsets[k - 1] + h.head_vocab_sizes[k - 1];
  }
  h.eos_token_id = 7;
  return h;
}

// The key of head k for (x0, x1, x2), with products and remainders in 128-bit arithmetic.
uint32_t model_key(const ng::PleHash& h, int k, int64_t x0, int64_t x1, int64_t x2) {
  using u128 = unsigned __int128;
  const u128 mod = u128(1) << 64;
  // The cast to uint64_t keeps the sign-extended bits of a negative id, so -3 enters the product
  // as 2^64 - 3. The 128-bit product is then cut to its low 64 bits.
  auto mul = [&](int64_t x, uint64_t m) { return static_cast<uint64_t>((u128(static_cast<uint64_t>(x)) * m) % mod); };
  uint64_t f = mul(x0, h.multipliers[0]) ^ mul(x1, h.multipliers[1]);
  // Heads 0 to 7 hash the token and one predecessor; heads 8 to 15 mix in the second predecessor
  // as well.
  if (k >= 8) f ^= mul(x2, h.multipliers[2]);
  // The sum is formed in 128 bits before it is cut to 32, so a large offset cannot wrap early and
  // hide a difference.
  return static_cast<uint32_t>((u128(f % h.head_vocab_sizes[k]) + h.head_offsets[k]) % (u128(1) << 32));
}

}  // namespace

TEST(PleRows, KeysFollowTheBigramAndTrigramRules) {
  ng::PleHash h = test_hash();
  // Huge sizes and offsets: the remainder is unsigned, the sum wraps to 32 bits.
  h.head_vocab_sizes[3] = 0xFFFFFFFFFFFFFFC5ull;
  // With an offset of 2^32 - 16, a remainder of 16 or more takes the sum past 32 bits.
  h.head_offsets[3] = 0xFFFFFFF0ull;
  struct Case {
    int32_t t, p2, p1;
    int64_t x1, x2;  // what the hash must use
  };
  const Case cases[] = {
      {5, -1, -1, 7, 7},       // a first token: (t, EOS, EOS)
      {5, 12, 7, 7, 7},        // right after EOS: the trigram is cut too
      {5, 7, 12, 12, 7},       // EOS two back
      {5, -1, 12, 12, 7},      // only one predecessor
      {2000000000, 1999999999, 123456789, 123456789, 1999999999},
      {-3, 4, 9, 9, 4},        // negative ids are sign-extended
  };
  for (const Case& c : cases) {
    // The predecessors are passed with the farther one first, the reverse of the order in which
    // the hash takes them.
    const int32_t pairs[2] = {c.p2, c.p1};
    ng::PleRowKey key;
    ng::ple_hash_rows(&c.t, pairs, 1, h, &key);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(key.rows[k], model_key(h, k, c.t, c.x1, c.x2)) << c.t << " head " << k;
  }
}

TEST(PleRows, HalfConversionIsExact) {
  // A half has just 65,536 bit patterns, so the test goes through them all instead of sampling.
  for (uint32_t b = 0; b < 65536; ++b) {
    const float f = ng::f16_to_f32(static_cast<uint16_t>(b));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint32_t exp = (b >> 10) & 31, mant = b & 1023, sign = (b >> 15) & 1;
    // Infinities and NaNs are compared as bits, because a NaN is unequal even to itself. The
    // mantissa must arrive shifted up by 13, which keeps a NaN's payload.
    if (exp == 31) {
      ASSERT_EQ(bits, (sign << 31) | 0x7f800000u | mant << 13) << b;
    } else {
      // Exponent 0 means a subnormal, mant * 2^-24, without the implied leading bit. Otherwise the
      // value is (1024 + mant) * 2^(exp - 25): 0x3C00 has exponent 15 and mantissa 0, which gives
      // 1024 * 2^-10 = 1.
      const double want = (sign ? -1.0 : 1.0) * (exp == 0 ? std::ldexp(mant, -24) : std::ldexp(1024 + mant, static_cast<int>(exp) - 25));
      ASSERT_EQ(static_cast<double>(f), want) << b;
      // Negative and positive zero compare equal, so the sign needs a check of its own.
      ASSERT_EQ(std::signbit(f), sign == 1) << b;
    }
  }
}

TEST(PleRows, RowDecodersMatchTheReferenceFormats) {
  std::mt19937 g(5);
  const ng::PleHash h = test_hash();
  struct Case {
    int32_t type;
    int ggml;  // the reference format's id (-1: modelled here)
  };
  for (const Case c : {Case{ng::kPleIq4Nl, cpu::type_id::IQ4_NL}, Case{ng::kPleQ5_0, cpu::type_id::Q5_0},
                       Case{ng::kPleQ5_1, cpu::type_id::Q5_1}, Case{ng::kPleQ8_0, cpu::type_id::Q8_0},
                       Case{ng::kPleBf16, -1}}) {
    // The widths cover a row of a single 32-value block and one of five blocks, where a wrong step
    // from block to block would show.
    for (const int W : {32, 160}) {
      const int rb = ng::ple_row_bytes(c.type, W, 0);
      std::vector<uint8_t> row(rb);
      for (auto& b : row) b = static_cast<uint8_t>(g());
      // Keep the block scales finite and modest.
      if (c.type != ng::kPleBf16) {
        const int bb = rb / (W / 32);
        for (int b = 0; b < W / 32; ++b) {
          // Byte 1 is the high byte of the half that opens the block. Values 0x20 to 0x27 clear
          // the sign and leave exponent 8 or 9, so the scale lies between 1/128 and just under
          // 1/32, whatever the random low byte is.
          row[bb * b + 1] = static_cast<uint8_t>(0x20 + g() % 8);
          // Q5_1 blocks carry a second half, their offset, in bytes 2 and 3, and it needs the same
          // limit.
          if (c.type == ng::kPleQ5_1) row[bb * b + 3] = static_cast<uint8_t>(0x20 + g() % 8);
        }
      }
      std::vector<float> got(W), want(W);
      ng::ple_decode_row(c.type, W, 0, 3, row.data(), got.data(), nullptr, h);
      if (c.ggml >= 0) {
        cpu::block_format(c.ggml)->to_float(row.data(), want.data(), W);
      } else {
        for (int i = 0; i < W; ++i) {
          // A BF16 value is the upper half of a float's bits, low byte first in the row; the lower
          // 16 bits become zero.
          const uint32_t bits = static_cast<uint32_t>(row[2 * i] | row[2 * i + 1] << 8) << 16;
          std::memcpy(&want[i], &bits, 4);
        }
      }
      for (int i = 0; i < W; ++i) {
        // The BF16 rows are fully random and can hold NaNs. Two NaNs count as a match, since the
        // equality check would fail on them.
        if (!(std::isnan(want[i]) && std::isnan(got[i]))) {
          ASSERT_EQ(got[i], want[i]) << c.type << " W " << W << " " << i;
        }
      }
    }
  }
}

TEST(PleRows, Exl3rRowsFollowTheTrellis) {
  std::mt19937 g(9);
  ng::PleHash h = test_hash();
  for (const int K : {1, 3, 8}) {
    const int W = 160;
    const int rb = ng::ple_row_bytes(ng::kPleExl3r, W, K);
    // A row is a 2-byte scale and then W * K bits of codes: 2 + 160 * 3 / 8 = 62 bytes.
    if (K == 3) {
      EXPECT_EQ(rb, 62);
    }
    std::vector<uint8_t> row(rb);
    for (auto& b : row) b = static_cast<uint8_t>(g());
    // The high byte 0x3c fixes the exponent at 15; the random low byte adds at most 255/1024, so
    // the scale stays between 1 and about 1.25.
    row[1] = 0x3c;  // scale near 1
    std::vector<float> bias(16 * W);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.001f * static_cast<float>(i);
    // Head 5 starts at 97 + 110 + 123 + 136 + 149 = 615, so this is row 617. The decoder has to
    // find the head from the row id to pick the right bias.
    const uint32_t key = static_cast<uint32_t>(h.head_offsets[5] + 2);  // a row of head 5
    std::vector<float> got(W);
    ng::ple_decode_row(ng::kPleExl3r, W, K, key, row.data(), got.data(), bias.data(), h);
    // The model: the codes as one bit string over the words, read modulo the stream length.
    const int nbits = W * K;
    // Bits count from the lowest bit of each byte, starting after the two scale bytes. The
    // remainder makes the code stream a ring.
    auto bit = [&](int i) { return (row[2 + (i % nbits) / 8] >> ((i % nbits) % 8)) & 1; };
    auto code = [&](int i) {
      uint32_t c = 0;
      // The first bit read becomes the lowest bit of the code.
      for (int j = 0; j < K; ++j) c |= static_cast<uint32_t>(bit(K * i + j)) << j;
      return c;
    };
    // This is 16 / K rounded up, the number of codes that fill the 16-bit state: 16 for K = 1, 6
    // for K = 3 and 2 for K = 8.
    const int L = (K + 15) / K;
    uint32_t state = 0;
    // The state before value 0 comes from the end of the same row; for K = 3 these are codes 154
    // to 159. A start from zero would give wrong values until the state had filled.
    for (int i = W - L; i < W; ++i) state = ((state << K) | code(i)) & 0xffff;
    const float s = ng::f16_to_f32(static_cast<uint16_t>(row[0] | row[1] << 8));
    for (int i = 0; i < W; ++i) {
      state = ((state << K) | code(i)) & 0xffff;
      // A value is the scale times the codebook entry chosen by the state's byte sum, plus the
      // bias of its column in head 5's line, which begins at element 5 * 160 = 800.
      const float want = s * cpu::exl3_codebook_f16(cpu::exl3_bytesum(state)) + bias[5 * W + i];
      ASSERT_EQ(got[i], want) << "K " << K << " value " << i;
    }
  }
}

TEST(PleRows, ReadKeysTakesTheHashArraysOrNamesTheFirstFault) {
  GgufWriter w;
  const ng::PleHash h = test_hash();
  // Builds a complete set of hash arrays with the given sizes. The multipliers must stay first,
  // because the case of the missing key erases the first entry.
  auto arrays = [&](const std::vector<uint64_t>& sizes) {
    std::vector<Kv> kv;
    kv.push_back({"qwen4exp.ple.layer_multipliers", {h.multipliers[0], h.multipliers[1], h.multipliers[2]}});
    kv.push_back({"qwen4exp.ple.head_vocab_sizes", sizes});
    kv.push_back({"qwen4exp.ple.head_offsets", std::vector<uint64_t>(h.head_offsets, h.head_offsets + 16)});
    return kv;
  };
  // The arrays keep their 16 entries here; one case below passes 15 of them to provoke the count
  // error.
  const std::vector<uint64_t> sizes(h.head_vocab_sizes, h.head_vocab_sizes + 16);
  const std::vector<Tensor> none;
  struct Case {
    std::vector<Kv> kv;
    std::string error;
    int32_t eos;
  };
  std::vector<uint64_t> zero = sizes;
  zero[4] = 0;
  auto with_eos = arrays(sizes);
  // The end-of-sequence id is an optional 32-bit integer. Without this key a successful read must
  // put 248044 in the record.
  with_eos.push_back({"qwen4exp.ple.eos_token_id", {}, true, 151643});
  auto missing = arrays(sizes);
  missing.erase(missing.begin());
  const Case cases[] = {
      {arrays(sizes), "", 248044},
      {with_eos, "", 151643},
      {arrays(std::vector<uint64_t>(sizes.begin(), sizes.begin() + 15)),
       "qwen4exp.ple.head_vocab_sizes has 15 values, the engine hashes 16", 0},
      {missing, "missing qwen4exp.ple.layer_multipliers", 0},
      {arrays(zero), "qwen4exp.ple.head_vocab_sizes has a zero entry", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = w.write("keys" + std::to_string(n++) + ".gguf", c.kv, none);
    trevik::pack::GgufFile file(path);
    ng::PleHash out;
    // The starting value -5 differs from both expected ids, so it tells a default that was written
    // from a field left alone.
    out.eos_token_id = -5;
    EXPECT_EQ(ng::PleTable::read_keys(file, out), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.eos_token_id, c.eos);
      EXPECT_EQ(std::memcmp(out.head_offsets, h.head_offsets, sizeof h.head_offsets), 0);
      EXPECT_EQ(out.multipliers[2], h.multipliers[2]);
    } else {
      // The record may change only after the whole read has succeeded, so a caller can keep its
      // old parameters after an error.
      EXPECT_EQ(out.eos_token_id, -5) << "a failed read wrote the record";
    }
  }
}

namespace {

// A table of R rows of `type` at width W with seeded bytes (finite scales).
Tensor table_tensor(int32_t ggml_type, int W, uint64_t R, std::mt19937& g, int K = 0) {
  int32_t code = ng::kPleQ8_0;
  if (ggml_type == cpu::type_id::IQ4_NL) code = ng::kPleIq4Nl;
  // The EXL3R ids used here are 180 + K: 183 goes with K = 3, 184 with 4 and 188 with 8. The
  // caller must pass the matching K, which sets the row size.
  if (ggml_type >= 181) code = ng::kPleExl3r;
  const int rb = ng::ple_row_bytes(code, W, K);
  Tensor t{"per_layer_token_embd.weight", {static_cast<uint64_t>(W), R}, static_cast<uint32_t>(ggml_type),
           std::vector<uint8_t>(rb * R)};
  for (auto& b : t.bytes) b = static_cast<uint8_t>(g());
  // An EXL3R row has one scale for the whole row, so the row counts as a single block. The other
  // formats have a scale in every 32-value block.
  const int bb = code == ng::kPleExl3r ? rb : rb / (W / 32);
  // The random bytes are patched at the high byte of each block's scale, so that decoded rows hold
  // finite numbers and can be compared by value.
  for (uint64_t r = 0; r < R; ++r)
    for (int b = 0; b < rb / bb; ++b) t.bytes[r * rb + bb * b + 1] = static_cast<uint8_t>(0x20 + g() % 8);
  return t;
}

// Ids run up to about a sixteenth past the table: for R = 500 they go from 0 to 530, and 500 to
// 530 must decode as zeros. The ids are drawn freely and do not respect the heads' ranges.
std::vector<ng::PleRowKey> random_keys(int n, uint64_t R, std::mt19937& g) {
  std::vector<ng::PleRowKey> keys(n);
  for (auto& k : keys)
    for (auto& r : k.rows) r = static_cast<uint32_t>(g() % (R + R / 16));  // some past the table
  return keys;
}

// A Q8_0 table of R rows at width W, written as `name` and opened into `t` in mode 0 (the mode
// with the read-ahead queue): its path, or "" with `error` when it does not open.
std::string open_queue_table(GgufWriter& w, std::mt19937& g, const std::string& name, int W, uint64_t R,
                             ng::PleTable& t, std::string& error) {
  // The file sits in the writer's folder, so the writer has to outlive any later open of the
  // returned path.
  const std::string path = w.write(name, {}, {table_tensor(cpu::type_id::Q8_0, W, R, g)});
  ng::PleOpenOptions o;
  o.mode = 0;
  o.hash = test_hash();
  return t.open(path, error, o) ? path : "";
}

}  // namespace

TEST(PleTable, OpenRefusesBadTablesWithTheirTexts) {
  GgufWriter w;
  std::mt19937 g(1);
  // Ten rows of two blocks at 34 bytes make 680 bytes, the figure in the size message below.
  const Tensor good = table_tensor(cpu::type_id::Q8_0, 64, 10, g);
  Tensor wide = table_tensor(cpu::type_id::Q8_0, 64, 10, g);
  // A width of 176 is above the limit of 160 and is also 5.5 blocks. The next variant, 48, is
  // within the limit but still 1.5 blocks.
  wide.dims = {176, 10};
  Tensor odd = wide;
  odd.dims = {48, 10};
  Tensor cube = good;
  // The element count is still 640, so the byte size fits; the third dimension alone makes the
  // shape wrong.
  cube.dims = {64, 5, 2};
  Tensor q4k = good;
  q4k.type = cpu::type_id::Q4_K;
  // EXL3R_8 rows of 32 values (34 bytes): 542551296285575048 rows x 34 B wraps to 16 bytes.
  Tensor wrap = table_tensor(188, 32, 1, g, 8);
  wrap.dims = {32, 542551296285575048ull};
  // The bias has the form asked for, 32 * 16 halves = 1024 bytes, so the row count of the table is
  // the remaining fault.
  Tensor wrap_bias{"per_layer_token_embd.head_bias", {32, 16}, 1, std::vector<uint8_t>(32 * 32, 0)};
  // This tensor serves twice: alone it makes a file without a table, and behind the good table it
  // takes the extra byte away from the table's end.
  Tensor second{"other", {32}, 0, std::vector<uint8_t>(128, 0)};
  Tensor exl3 = table_tensor(183, 32, 4, g, 3);
  struct Case {
    std::vector<Tensor> tensors;
    int extra;
    std::string error;  // "" : accepted
  };
  const std::string shape = "per_layer_token_embd.weight has an unexpected shape (rows of whole 32-value blocks, at most 160)";
  // One byte after a table at the end of the file is a mismatch. With another tensor behind the
  // table, the padding from 680 to 704 and the byte at the file's end are both accepted.
  const Case cases[] = {
      {{good}, 0, ""},
      {{second}, 0, "per_layer_token_embd.weight is not in "},
      {{wide}, 0, shape},
      {{odd}, 0, shape},
      {{cube}, 0, shape},
      {{q4k}, 0, "per_layer_token_embd.weight is Q4_K, not IQ4_NL, Q5_0, Q5_1, Q8_0, BF16 or EXL3R_<K>"},
      {{good}, 1, "PLE table size mismatch: 10 rows x 68 B = 680 at offset 0"},
      {{good, second}, 1, ""},
      {{wrap, wrap_bias}, 0, "PLE table size mismatch: 542551296285575048 rows x 34 B"},
      {{exl3}, 0, "per_layer_token_embd.head_bias (F16, row width x 16) is not in "},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = w.write("t" + std::to_string(n++) + ".gguf", {}, c.tensors, c.extra);
    ng::PleTable t;
    std::string error;
    const bool ok = t.open(path, error, ng::PleOpenOptions{});
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_TRUE(t.ready());
    } else {
      EXPECT_FALSE(ok);
      // A search from the back that starts at position 0 can match only at the start. Some
      // messages go on after the expected text, so they are compared as prefixes.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_FALSE(t.ready());
      // A refused open must leave the object as an empty table: no rows, and the width at 160.
      EXPECT_EQ(t.rows(), 0u);
      EXPECT_EQ(t.width(), 160);
    }
  }
}

TEST(PleTable, MappedStagedAndDirectRowsAreIdentical) {
  GgufWriter w;
  std::mt19937 g(2);
  struct Case {
    int ggml, W, K;
  };
  for (const Case c : {Case{cpu::type_id::Q8_0, 96, 0}, Case{cpu::type_id::IQ4_NL, 160, 0}, Case{184, 64, 4}}) {
    const uint64_t R = 3000;
    std::vector<Tensor> tensors = {table_tensor(c.ggml, c.W, R, g, c.K)};
    if (c.ggml >= 181) {
      Tensor bias{"per_layer_token_embd.head_bias", {static_cast<uint64_t>(c.W), 16}, 1,
                  std::vector<uint8_t>(c.W * 32)};
      // The high bytes run from 0x20 to 0x2e and the low bytes stay zero, so the biases are small,
      // finite and not all alike.
      for (size_t i = 0; i < bias.bytes.size(); i += 2) bias.bytes[i + 1] = static_cast<uint8_t>(0x20 + i % 16);
      tensors.push_back(bias);
    }
    const std::string path = w.write("rows" + std::to_string(c.ggml) + ".gguf", {}, tensors);
    const int n = 10000 / 16 + 1;  // 10,000 tokens' worth of rows, over 626 tokens
    const auto keys = random_keys(n, R, g);
    std::vector<std::vector<float>> outs;
    // Pass 0 opens the table in mode 1 without staging, pass 1 in mode 1 with the rows staged in
    // RAM, and pass 2 in mode 0. The file and the keys are the same each time.
    for (int mode = 0; mode < 3; ++mode) {
      ng::PleOpenOptions o;
      o.hash = test_hash();
      o.mode = mode == 2 ? 0 : 1;
      o.stage_in_ram = mode == 1;
      // The limit of 256 is far below the 626 * 16 = 10,016 rows that the gather asks for.
      o.cache_rows = 256;
      ng::PleTable t;
      std::string error;
      ASSERT_TRUE(t.open(path, error, o)) << error;
      EXPECT_EQ(t.mode(), o.mode);
      // The -1 fill exposes rows that were never written; rows past the table must be set to zero,
      // not skipped.
      std::vector<float> out(static_cast<size_t>(16) * n * c.W, -1.f);
      ASSERT_TRUE(t.gather_rows(keys.data(), n, out.data(), error)) << error;
      outs.push_back(out);
      if (mode == 0) {
        // Against the decoder straight on the file's bytes; keys past the table are zeros.
        const auto* ids = reinterpret_cast<const uint32_t*>(keys.data());
        std::vector<float> row(c.W);
        // The keys are walked as one flat list of ids with 16 to a token: entry 35 is head 3 of
        // token 2, and its values start at 35 * W.
        for (int i = 0; i < 16 * n; ++i) {
          if (ids[i] >= R) {
            for (int v = 0; v < c.W; ++v) ASSERT_EQ(out[static_cast<size_t>(i) * c.W + v], 0.f);
            continue;
          }
          // The id goes along with the bytes, because the bias of an EXL3R row depends on the head
          // that the id belongs to.
          t.decode_row(ids[i], tensors[0].bytes.data() + static_cast<size_t>(ids[i]) * t.row_bytes(), row.data());
          // Comparing bytes also tells the two zeros apart, which a comparison of floats would
          // not.
          ASSERT_EQ(std::memcmp(row.data(), &out[static_cast<size_t>(i) * c.W], 4 * c.W), 0) << i;
        }
        ng::PleDeviceView view;
        EXPECT_EQ(t.device_view(view), true);
        // The device view numbers the formats its own way: 0 for IQ4_NL, 1 for EXL3R and 2 for
        // Q8_0.
        EXPECT_EQ(view.kind, c.ggml == cpu::type_id::IQ4_NL ? 0 : c.ggml == cpu::type_id::Q8_0 ? 2 : 1);
        EXPECT_EQ(t.log_stats(), "");
      }
      if (mode == 2) {
        EXPECT_NE(t.log_stats().find("ple io: "), std::string::npos);
      }
    }
    // Pass 0 has been checked against the file's bytes, so equality with it covers the other two
    // ways as well.
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
  }
}

TEST(PleTable, ReadAheadQueueKeepsOneReadPerTokenAndServesMatchingBatches) {
  GgufWriter w;
  std::mt19937 g(3);
  const uint64_t R = 500;
  ng::PleTable t;
  std::string error;
  const std::string path = open_queue_table(w, g, "queue.gguf", 32, R, t, error);
  ASSERT_FALSE(path.empty()) << error;
  const auto keys = random_keys(70, R, g);
  // The expected rows come from a second table on the same file, opened with default options and
  // read without the queue.
  auto reference = [&](const ng::PleRowKey* k, int n) {
    std::vector<float> out(static_cast<size_t>(16) * n * 32);
    ng::PleTable m;
    std::string e;
    ng::PleOpenOptions mo;
    mo.hash = test_hash();
    EXPECT_TRUE(m.open(path, e, mo));
    EXPECT_TRUE(m.gather_rows(k, n, out.data(), e));
    return out;
  };
  // The same key twice queues one read; the 65th distinct token drains the queue first.
  t.queue_token(keys[0]);
  t.queue_token(keys[0]);
  EXPECT_EQ(t.queued(), 1);
  // Together with keys[0] this fills the queue to its limit of 64 tokens.
  for (int i = 1; i < 64; ++i) t.queue_token(keys[i]);
  EXPECT_EQ(t.queued(), 64);
  t.queue_token(keys[64]);
  // The count is 1 and not 65: the full queue was emptied, and then the new token went in.
  EXPECT_EQ(t.queued(), 1);
  // A batch for fewer tokens than queued consumes the whole queue.
  t.queue_token(keys[65]);
  t.queue_token(keys[66]);
  std::vector<float> out(16 * 2 * 32);
  ASSERT_TRUE(t.gather_batch(&keys[64], 2, out.data(), error)) << error;
  // Three tokens were queued, keys 64 to 66, and the batch asks for the first two. The third read
  // is given up with them, so the queue ends empty.
  EXPECT_EQ(out, reference(&keys[64], 2));
  EXPECT_EQ(t.queued(), 0);
  // prefetch: n = 0 or above 64, or a queue whose prefix differs, does nothing.
  t.prefetch(keys.data(), 0);
  t.prefetch(keys.data(), 65);
  EXPECT_EQ(t.queued(), 0);
  t.prefetch(keys.data(), 3);
  EXPECT_EQ(t.queued(), 3);
  // The queue starts with keys[0] but this request with keys[1], so nothing is added and the three
  // queued reads stay.
  t.prefetch(&keys[1], 4);
  EXPECT_EQ(t.queued(), 3);
  // The first three keys match the queue, so just the two missing ones are added: 3 + 2 = 5.
  t.prefetch(keys.data(), 5);
  EXPECT_EQ(t.queued(), 5);
  // A batch that does not match the queue drains it and reads afresh.
  std::vector<float> other(16 * 3 * 32);
  ASSERT_TRUE(t.gather_batch(&keys[10], 3, other.data(), error)) << error;
  EXPECT_EQ(other, reference(&keys[10], 3));
  EXPECT_EQ(t.queued(), 0);
}

// A queue the start's windows left behind stops a window's read-ahead (its prefetch reads only
// behind a matching queue); the decode path's preparation empties it, after which the window's
// prefetch queues its own tokens and its batch is served from them. A table without the reader
// has nothing to prepare.
TEST(PleTable, TheDecodePreparationEmptiesTheQueue) {
  GgufWriter w;
  std::mt19937 g(5);
  const uint64_t R = 300;
  ng::PleTable t;
  std::string error;
  const std::string path = open_queue_table(w, g, "prepare.gguf", 32, R, t, error);
  ASSERT_FALSE(path.empty()) << error;
  const auto keys = random_keys(12, R, g);
  for (int i = 0; i < 6; ++i) t.queue_token(keys[i]);
  // The queue holds keys 0 to 5, which are no prefix of this request, so the count stays at 6.
  t.prefetch(&keys[8], 3);
  EXPECT_EQ(t.queued(), 6);
  t.prepare_decode();
  EXPECT_EQ(t.queued(), 0);
  t.prefetch(&keys[8], 3);
  EXPECT_EQ(t.queued(), 3);
  std::vector<float> out(16 * 3 * 32), want(16 * 3 * 32);
  ASSERT_TRUE(t.gather_batch(&keys[8], 3, out.data(), error)) << error;
  ng::PleTable m;
  ng::PleOpenOptions mo;
  mo.hash = test_hash();
  ASSERT_TRUE(m.open(path, error, mo)) << error;
  ASSERT_TRUE(m.gather_rows(&keys[8], 3, want.data(), error)) << error;
  EXPECT_EQ(out, want);
  // Neither the mapped table nor the table that was never opened has a queue; the call must still
  // be harmless on both.
  m.prepare_decode();
  EXPECT_EQ(m.queued(), 0);
  ng::PleTable closed;
  closed.prepare_decode();
  EXPECT_EQ(closed.queued(), 0);
}

TEST(PleTable, QueueCallsWaitWhileAGatherUsesTheStagingRows) {
  GgufWriter w;
  std::mt19937 g(4);
  const uint64_t R = 400;
  ng::PleTable t, m;
  std::string error;
  const std::string path = open_queue_table(w, g, "busy.gguf", 160, R, t, error);
  ASSERT_FALSE(path.empty()) << error;
  ng::PleOpenOptions mo;
  mo.hash = test_hash();
  ASSERT_TRUE(m.open(path, error, mo));
  const auto keys = random_keys(40, R, g);
  // The outcome of the race depends on timing, so the same contest is run 20 times.
  for (int round = 0; round < 20; ++round) {
    t.prefetch(keys.data(), 8);
    t.set_delay_us(2000);
    std::vector<float> out(16 * 8 * 160);
    // The second thread queues keys 8 to 39 while the batch for keys 0 to 7 is gathered. With the
    // 8 prefetched tokens that makes at most 40, so the limit of 64 never forces a drain.
    std::thread other([&] {
      for (int i = 8; i < 40; ++i) t.queue_token(keys[i]);
    });
    ASSERT_TRUE(t.gather_batch(keys.data(), 8, out.data(), error)) << error;
    // The join comes before the delay is reset and the rest is gathered, so all 32 tokens have
    // been queued by then.
    other.join();
    std::vector<float> want(out.size());
    ASSERT_TRUE(m.gather_rows(keys.data(), 8, want.data(), error));
    ASSERT_EQ(out, want) << "round " << round;
    t.set_delay_us(0);
    std::vector<float> rest(16 * 32 * 160);
    // This gather leaves the queue empty for the prefetch of the next round, whichever way the
    // race went. Its rows are not compared; the call has to succeed.
    ASSERT_TRUE(t.gather_batch(&keys[8], 32, rest.data(), error)) << error;
  }
}

TEST(PleTable, ParallelDecodeOfStagedRowsServesConcurrentGathers) {
  GgufWriter w;
  std::mt19937 g(8);
  const uint64_t R = 2000;
  const std::string path = w.write("pool.gguf", {}, {table_tensor(cpu::type_id::IQ4_NL, 160, R, g)});
  ng::PleOpenOptions staged;
  staged.stage_in_ram = true;
  ng::PleTable t, mapped;
  std::string error;
  ASSERT_TRUE(t.open(path, error, staged)) << error;
  ASSERT_TRUE(mapped.open(path, error, ng::PleOpenOptions{})) << error;
  // Gathers of 64 and 65 tokens (1024 and 1040 rows: the pool's chunks, the last one short).
  std::vector<std::vector<ng::PleRowKey>> batches;
  // The expected rows are computed up front, on one thread and from a mapped table, so the threads
  // below only read them.
  std::vector<std::vector<float>> want;
  for (int b = 0; b < 8; ++b) {
    batches.push_back(random_keys(64 + b % 2, R, g));
    want.emplace_back(static_cast<size_t>(16) * batches.back().size() * 160);
    ASSERT_TRUE(mapped.gather_rows(batches.back().data(), static_cast<int64_t>(batches.back().size()), want.back().data(), error));
  }
  // The threads count failures in an atomic, and the main thread makes the one assertion after
  // both joins.
  std::atomic<int> wrong{0};
  auto run = [&](int first) {
    // Each thread has its own error text, because a gather may write to the string it is given.
    std::string e;
    for (int round = 0; round < 30; ++round) {
      // The three runs start at batches 0, 3 and 5 and step through the 8 in turn, so in the same
      // round they work on different ones. Thirty rounds take each run through every batch at
      // least three times.
      const int b = (first + round) % 8;
      std::vector<float> out(want[b].size());
      if (!t.gather_rows(batches[b].data(), static_cast<int64_t>(batches[b].size()), out.data(), e) || out != want[b])
        ++wrong;
    }
  };
  std::thread a(run, 0), b(run, 3);
  // The main thread is the third caller, so three gathers can overlap on one table.
  run(5);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}
