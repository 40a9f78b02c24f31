/*
 * Tests the GGUF reader by building files in memory, mostly with the packgen writer, and comparing
 * parsed fields or exact error texts. A GgufSpec describes keys and tensors, its faults override
 * header values, and some tests patch or cut the finished bytes instead. parse_error() turns the
 * reader's exception into a string, so refused and accepted input are checked the same way. The
 * last test reads real files, including a GGUF embedded at an offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "pack/gguf.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
namespace gt = gguf_type;
using testing::TempDir;

// An empty result means the bytes parsed. Only std::runtime_error is caught, so another kind, such
// as std::length_error from an oversized container, still fails the test.
std::string parse_error(const std::vector<uint8_t>& bytes) {
  try {
    GgufFile::from_memory(bytes.data(), bytes.size(), "mem.gguf");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::unique_ptr<GgufFile> parse(const std::vector<uint8_t>& bytes) {
  return GgufFile::from_memory(bytes.data(), bytes.size(), "mem.gguf");
}

pg::TensorSpec tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  return t;
}

TEST(Gguf, HeaderFailures) {
  EXPECT_EQ(parse_error({'G', 'G', 'U'}), "GGUF: unexpected end of file in header");
  EXPECT_EQ(parse_error({'G', 'G', 'U', 'F'}), "GGUF: unexpected end of file in header");
  EXPECT_EQ(parse_error({'G', 'G', 'M', 'L', 3, 0, 0, 0}), "not a GGUF file (bad magic)");
  pg::GgufSpec spec;
  spec.faults.version = 2;
  EXPECT_EQ(parse_error(pg::gguf_bytes(spec)), "GGUF v2, this reader handles v3");
  // The largest 32-bit version must be printed unsigned, not as -1.
  spec.faults.version = 4294967295u;
  EXPECT_EQ(parse_error(pg::gguf_bytes(spec)), "GGUF v4294967295, this reader handles v3");
}

TEST(Gguf, CountsBeyondTheFileFailEarly) {
  pg::GgufSpec spec;
  spec.kv.emplace_back("a", pg::kv_u32(1));
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  // The header takes 24 bytes: magic, version and two 64-bit counts. The smallest metadata entry
  // takes 13 (8 of key length, an empty key, 4 of type, 1 of value), so remaining / 13 + 1 is the
  // first count that cannot fit. With 40 bytes left that is 4 entries, needing 52.
  size_t remaining = bytes.size() - 24;
  spec.faults.kv_count = remaining / 13 + 1;
  EXPECT_EQ(parse_error(pg::gguf_bytes(spec)), "GGUF: unexpected end of file in metadata");
  // The true count has to come back first, or the metadata error would hide the one from the
  // tensor directory.
  spec.faults.kv_count.reset();
  // The smallest tensor entry takes 32 bytes, so 2^60 of them make 2^65, which wraps to 0 in 64
  // bits; a plain product would let this count through.
  spec.faults.tensor_count = 1ull << 60;
  EXPECT_EQ(parse_error(pg::gguf_bytes(spec)), "GGUF: unexpected end of file in tensor directory");
}

// This relies on the writer ending the file at the last byte of tensor b, without padding, since a
// cut inside trailing padding would lose nothing the reader needs. The message depends on where
// the cut falls, so only its presence is checked.
TEST(Gguf, EveryTruncationIsRefused) {
  pg::GgufSpec spec;
  spec.kv.emplace_back("general.architecture", pg::kv_string("x"));
  spec.kv.emplace_back("arr", pg::kv_array(gt::UINT32, {pg::kv_u32(1), pg::kv_u32(2)}));
  spec.tensors.push_back(tensor("a", 0, {8}));
  spec.tensors.push_back(tensor("b", 8, {32, 2}));
  std::vector<uint8_t> whole = pg::gguf_bytes(spec);
  ASSERT_EQ(parse_error(whole), "");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
    std::string e = parse_error(part);
    EXPECT_FALSE(e.empty()) << "cut at " << cut;
  }
}

// Integers widen by their stored type: INT8 -1 stays -1, while the UINT32 maximum stays positive.
// A BOOL byte of 2 reads as 1. For the array, length reports all 100 elements but only the first
// 64 are stored, so length must not be used as the bound for indexing elements.
TEST(Gguf, ValuesAndFirstKeyWins) {
  pg::GgufSpec spec;
  pack::GgufValue i8;
  i8.type = gt::INT8;
  i8.integer = -1;
  pack::GgufValue b;
  b.type = gt::BOOL;
  b.integer = 2;
  spec.kv.emplace_back("i8", i8);
  spec.kv.emplace_back("u32", pg::kv_u32(4294967295u));
  spec.kv.emplace_back("bool", b);
  spec.kv.emplace_back("f32", pg::kv_f32(0.5f));
  spec.kv.emplace_back("dup", pg::kv_string("first"));
  spec.kv.emplace_back("dup", pg::kv_string("second"));
  std::vector<pack::GgufValue> hundred;
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back(pg::kv_u32(i));
  spec.kv.emplace_back("hundred", pg::kv_array(gt::UINT32, hundred));
  auto f = parse(pg::gguf_bytes(spec));
  EXPECT_EQ(f->find("i8")->integer, -1);
  EXPECT_EQ(f->find("u32")->integer, 4294967295);
  EXPECT_EQ(f->find("bool")->integer, 1);
  EXPECT_DOUBLE_EQ(f->find("f32")->floating, 0.5);
  EXPECT_EQ(f->find("dup")->text, "first");
  EXPECT_EQ(f->find("hundred")->length, 100u);
  EXPECT_EQ(f->find("hundred")->elements.size(), 64u);
  EXPECT_EQ(f->find("hundred")->elements[63].integer, 63);
  EXPECT_EQ(f->find("nothing"), nullptr);
}

TEST(Gguf, ArrayLimits) {
  pg::GgufSpec spec;
  pack::GgufValue big = pg::kv_array(gt::INT8, {});
  spec.kv.emplace_back("big", big);
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  // Patch the element count to 16777217 and append that many bytes.
  const size_t count_at = 24 + 8 + 3 + 4 + 4;  // header, key "big", value type, element type
  // This is 2^24 + 1. That many bytes are really appended, so the length limit refuses the file,
  // not the end-of-file check.
  const uint64_t n = 16777217;
  std::memcpy(bytes.data() + count_at, &n, 8);
  bytes.resize(bytes.size() + n + 64, 0);
  EXPECT_EQ(parse_error(bytes), "GGUF: implausible array length");

  // Puts three arrays inside each other. They are refused with one INT8 in the innermost and pass
  // with none, so the depth limit bites only when the innermost array has something to read.
  auto nested = [](std::vector<pack::GgufValue> inner) {
    pack::GgufValue mid = pg::kv_array(gt::ARRAY, {pg::kv_array(gt::INT8, std::move(inner))});
    return pg::kv_array(gt::ARRAY, {mid});
  };
  pg::GgufSpec deep;
  pack::GgufValue i8;
  i8.type = gt::INT8;
  deep.kv.emplace_back("deep", nested({i8}));
  EXPECT_EQ(parse_error(pg::gguf_bytes(deep)), "GGUF: array nesting too deep");
  pg::GgufSpec empty_inner;
  empty_inner.kv.emplace_back("deep", nested({}));
  EXPECT_EQ(parse_error(pg::gguf_bytes(empty_inner)), "");

  pg::GgufSpec unknown;
  pack::GgufValue odd;
  // GGUF v3 numbers its value types from 0 to 12.
  odd.type = 13;
  unknown.kv.emplace_back("odd", odd);
  EXPECT_EQ(parse_error(pg::gguf_bytes(unknown)), "GGUF: unknown metadata value type");
}

TEST(Gguf, SkippedArrayElementsAreChecked) {
  // 70 strings: the last 6 are skipped by size, and a bad length among them is caught.
  pg::GgufSpec spec;
  std::vector<pack::GgufValue> strings;
  for (int i = 0; i < 70; ++i) strings.push_back(pg::kv_string(testing::numbered("s", i)));
  spec.kv.emplace_back("strings", pg::kv_array(gt::STRING, strings));
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  auto f = parse(bytes);
  EXPECT_EQ(f->find("strings")->length, 70u);
  EXPECT_EQ(f->find("strings")->elements.back().text, "s63");
  // The last string's length, made huge.
  size_t last = bytes.size();
  while (last > 0 && !(bytes[last - 3] == 's' && bytes[last - 2] == '6' && bytes[last - 1] == '9')) --last;
  // last now points just past the text s69. The string's 8-byte length stands before those 3
  // characters, at last - 11, which must not go below zero.
  ASSERT_GT(last, 11u);
  const uint64_t huge = 1ull << 62;
  std::memcpy(bytes.data() + last - 11, &huge, 8);
  EXPECT_EQ(parse_error(bytes), "GGUF: unexpected end of file in header");
}

TEST(Gguf, TensorDirectory) {
  pg::GgufSpec spec;
  spec.tensors.push_back(tensor("t", 0, {4}));
  spec.tensors.push_back(tensor("t", 0, {4}));
  EXPECT_EQ(parse_error(pg::gguf_bytes(spec)), "GGUF: duplicate tensor name 't' in mem.gguf");
  // One to four dimensions are valid, so 0 and 5 are the nearest counts outside.
  for (size_t dims : {0u, 5u}) {
    pg::GgufSpec bad;
    bad.tensors.push_back(tensor("w", 0, std::vector<uint64_t>(dims, 1)));
    EXPECT_EQ(parse_error(pg::gguf_bytes(bad)), "GGUF: bad n_dims for w");
  }
}

struct AlignCase {
  pack::GgufValue value;
  uint64_t alignment;
  std::string error;
};

// A UINT32 zero and values of a non-integer type fall back to 32, but a signed 0 or -1 is an
// error. 48 is accepted, so an alignment need not be a power of two and rounding by bit mask would
// give wrong offsets.
TEST(Gguf, Alignment) {
  pack::GgufValue i32m1 = pg::kv_i32(-1), i32z = pg::kv_i32(0);
  std::vector<AlignCase> cases = {
      {pg::kv_u32(0), 32, ""},
      {i32m1, 0, "GGUF: invalid general.alignment"},
      {i32z, 0, "GGUF: invalid general.alignment"},
      {pg::kv_u64(64), 64, ""},
      {pg::kv_f32(64.0f), 32, ""},
      {pg::kv_string("64"), 32, ""},
      {pg::kv_u32(48), 48, ""},
  };
  for (const AlignCase& c : cases) {
    pg::GgufSpec spec;
    spec.kv.emplace_back("general.alignment", c.value);
    spec.alignment = c.alignment == 0 ? 32 : c.alignment;
    spec.tensors.push_back(tensor("w", 0, {3}));
    std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
    if (!c.error.empty()) {
      EXPECT_EQ(parse_error(bytes), c.error);
      continue;
    }
    auto f = parse(bytes);
    EXPECT_EQ(f->alignment, c.alignment);
    EXPECT_EQ(f->data_offset % c.alignment, 0u);
  }
}

TEST(Gguf, DataOffsetAtTheEnd) {
  pg::GgufSpec spec;
  spec.kv.emplace_back("k", pg::kv_u32(1));
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);  // padded to 32, no tensor data
  ASSERT_EQ(bytes.size() % 32, 0u);
  // The sum is 41, so the data section starts at 64, the next multiple of 32. The padded file ends
  // exactly there and is valid with an empty data section.
  size_t unpadded = 24 + 8 + 1 + 4 + 4;  // header, key "k", type, value
  std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<long>(unpadded));
  // Ends one byte short of a boundary: the padding runs past the end.
  EXPECT_EQ(parse_error(exact), "GGUF: data section starts past EOF");
  auto f = parse(bytes);
  EXPECT_EQ(f->data_offset, bytes.size());
}

TEST(Gguf, TensorsMustLieInsideTheData) {
  pg::GgufSpec spec;
  spec.tensors.push_back(tensor("a", 8, {64, 2}));  // 2 rows of Q8_0: 136 bytes
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  auto f = parse(bytes);
  ASSERT_EQ(f->tensors.size(), 1u);
  EXPECT_EQ(f->size - f->data_offset, 136u);
  // One byte less of data: the tensor runs past the end.
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(parse_error(shorter), "GGUF: tensor 'a' runs past the end of the data in mem.gguf");
  // A shape whose element count passes 64 bits.
  pg::GgufSpec huge;
  // 2^80 elements would wrap to 0 in 64 bits. This type has no known byte size, so the element
  // count needs a check of its own.
  huge.tensors.push_back(tensor("h", 34, {1ull << 40, 1ull << 40}));
  huge.tensors.back().byte_size = 4;
  EXPECT_EQ(parse_error(pg::gguf_bytes(huge)), "GGUF: tensor 'h' has more elements than 64 bits count");
  // Types without a size are kept; their offset must still lie inside.
  pg::GgufSpec exl3;
  exl3.tensors.push_back(tensor("e", 168, {256, 2}));
  exl3.tensors.back().byte_size = 256;
  EXPECT_EQ(parse_error(pg::gguf_bytes(exl3)), "");
}

TEST(GgufFile, FilesAndRanges) {
  TempDir dir;
  std::string empty = dir.file("empty.gguf");
  testing::write_bytes(empty, {});
  try {
    GgufFile f(empty);
    FAIL() << "opened an empty file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot map an empty range of " + empty);
  }

  pg::GgufSpec spec;
  spec.kv.emplace_back("general.architecture", pg::kv_string("x"));
  spec.tensors.push_back(tensor("w", 0, {16}));
  std::vector<uint8_t> g = pg::gguf_bytes(spec);
  // Offset 100 is neither a page boundary nor a multiple of 32, so positions and alignment must
  // count from the start of the embedded GGUF, not of the outer file.
  std::vector<uint8_t> outer(100 + g.size() + 50, 0xAB);
  std::memcpy(outer.data() + 100, g.data(), g.size());
  std::string path = dir.file("outer.bin");
  testing::write_bytes(path, outer);
  GgufFile inner(path, 100, g.size());
  EXPECT_EQ(inner.find("general.architecture")->text, "x");
  const GgufTensor* w = inner.find_tensor("w");
  ASSERT_NE(w, nullptr);
  // The 16 floats take 64 bytes, the last ones of the GGUF.
  EXPECT_EQ(0, std::memcmp(inner.tensor_data(*w), g.data() + (g.size() - 64), 64));
  try {
    // The length alone equals the file size, but offset plus length ends 100 bytes beyond it.
    GgufFile past(path, 100, outer.size());
    FAIL() << "opened a range past the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "GGUF: range past the end of " + path);
  }
}

}  // namespace
}  // namespace trevik::pack
