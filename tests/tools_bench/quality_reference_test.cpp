// The safetensors reader of the quality reference: layout, header scanning,
// conversions and every refusal.
#include "tools/bench/quality_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "../support/temp_tree.h"
#include "raw_bytes.h"

namespace trevik::tools::bench {
namespace {

// One tensor of a hand-built file: dtype, shape text and raw bytes.
struct Tensor {
  // These go into the JSON header as they are, without escaping or checks, so a test can write a
  // shape such as [-3].
  std::string name, dtype, shape;
  // The length of this sets the computed offsets. It need not agree with shape and dtype, which
  // lets a test build a mismatch.
  std::string bytes;
  std::string offsets;  // overrides the computed "data_offsets" when set
};

// Lays out a safetensors file: an eight-byte header length, the JSON header, then the tensor bytes
// one after another.
std::string build_file(const std::vector<Tensor>& tensors, const std::string& metadata = "",
                       const std::string& pad = "") {
  std::string header = "{";
  std::string data;
  if (!metadata.empty()) header += "\"__metadata__\":" + metadata;
  for (const Tensor& t : tensors) {
    // A size above 1 means that something already follows the opening brace, either metadata or a
    // tensor, so a comma is due.
    if (header.size() > 1) header += ",";
    // Offsets count from the start of the data, not of the file. In the valid reference conv_off
    // takes 24 bytes and gets [0,24], and the 20 bytes of row_off follow at [24,44].
    const std::string offsets = t.offsets.empty() ? std::string("[") + std::to_string(data.size()) + "," +
                                                        std::to_string(data.size() + t.bytes.size()) + "]"
                                                  : t.offsets;
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + t.shape +
              ",\"data_offsets\":" + offsets + "}";
    data += t.bytes;
  }
  header += "}" + pad;
  // The padding is part of the header and must be counted, or the data would appear to start too
  // early. The bytes are copied in the machine's order, which has to be little-endian for this
  // format.
  const uint64_t n = header.size();
  return std::string(reinterpret_cast<const char*>(&n), 8) + header + data;
}

// A valid reference: 2 conversations over 4 tokens, rows of 2, 0, 1 and 0 entries.
std::vector<Tensor> valid_tensors() {
  // The tests replace tensors by position, so this order must stay: 0 conv_off, 1 row_off, 2
  // tokens, 3 roles, 4 topk_ids, 5 topk_lp, 6 leftover. The types differ from the reader's own in
  // places, so that reading also widens row_off, narrows topk_ids and expands the half floats of
  // leftover.
  return {
      {"conv_off", "I64", "[3]", raw<int64_t>({0, 3, 4}), ""},
      {"row_off", "I32", "[5]", raw<int32_t>({0, 2, 2, 3, 3}), ""},
      {"tokens", "I32", "[4]", raw<int32_t>({10, 11, 12, 13}), ""},
      {"roles", "U8", "[4]", raw<uint8_t>({0, 1, 2, 1}), ""},
      {"topk_ids", "I64", "[3]", raw<int64_t>({5, 0x100000007LL, 9}), ""},
      {"topk_lp", "F32", "[3]", raw<float>({-0.5f, -1.5f, -0.25f}), ""},
      {"leftover", "F16", "[4]", raw<uint16_t>({0x3C00, 0x0001, 0x7C00, 0x8000}), ""},
  };
}

class QualityReferenceTest : public ::testing::Test {
 protected:
  bool read(const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the reader opens the file.
    std::ofstream(tree_.path("ref.safetensors"), std::ios::binary) << bytes;
    return read_quality_reference(path(), ref_, error_);
  }
  std::string path() const { return tree_.path("ref.safetensors"); }
  test::TempTree tree_;
  QualityReference ref_;
  std::string error_;
};

TEST_F(QualityReferenceTest, ReadsAndConverts) {
  // The metadata mixes nested values, a number and a boolean that must be skipped. It holds
  // "model" twice, and the later one wins, unlike tensor entries, where the first one does. The
  // three spaces of padding after the closing brace must be accepted.
  ASSERT_TRUE(read(build_file(valid_tensors(),
                              "{\"a\":[1,{\"b\":null}],\"model\":\"x\",\"n\":-1.5e+3,"
                              "\"model\":\"Q\\u00e9\\ud83d\\ude00\\n\",\"t\":true}",
                              "   ")))
      << error_;
  EXPECT_EQ(ref_.model, "Q\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(ref_.conv_off, (std::vector<int64_t>{0, 3, 4}));
  EXPECT_EQ(ref_.row_off, (std::vector<int64_t>{0, 2, 2, 3, 3}));
  EXPECT_EQ(ref_.tokens, (std::vector<int32_t>{10, 11, 12, 13}));
  EXPECT_EQ(ref_.roles, (std::vector<uint8_t>{0, 1, 2, 1}));
  // The middle id, 0x100000007, does not fit in 32 bits; its low half is 7.
  EXPECT_EQ(ref_.topk_ids, (std::vector<int32_t>{5, 7, 9}));
  EXPECT_EQ(ref_.topk_lp, (std::vector<float>{-0.5f, -1.5f, -0.25f}));
  ASSERT_EQ(ref_.leftover.size(), 4u);
  EXPECT_EQ(ref_.leftover[0], 1.0f);
  EXPECT_EQ(ref_.leftover[1], std::ldexp(1.0f, -24));  // smallest subnormal half
  EXPECT_TRUE(std::isinf(ref_.leftover[2]));
  // Negative zero compares equal to zero, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(ref_.leftover[3]) && ref_.leftover[3] == 0.0f);
}

TEST_F(QualityReferenceTest, RolesAndFirstEntryWins) {
  auto tensors = valid_tensors();
  // 257 is 0x101, and storing it in a byte leaves 1.
  tensors[3] = {"roles", "I32", "[4]", raw<int32_t>({257, 0, 2, 1}), ""};
  // A second "tokens" entry pointing at the roles' bytes is read and dropped.
  tensors.push_back({"tokens", "U8", "[1]", "", "[0,1]"});
  // If the second entry were used, the read would fail, since U8 is not accepted for tokens.
  ASSERT_TRUE(read(build_file(tensors))) << error_;
  EXPECT_EQ(ref_.roles[0], 1);
  EXPECT_EQ(ref_.tokens, (std::vector<int32_t>{10, 11, 12, 13}));
  EXPECT_EQ(ref_.model, "");
}

TEST_F(QualityReferenceTest, FileAndHeaderRefusals) {
  const std::string p = path();
  // Writes a bare length that may disagree with the text after it, while `header` writes the
  // matching one.
  const auto length = [](uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); };
  const auto header = [&length](const std::string& text) { return length(text.size()) + text; };
  // The first cases test the length field: a file shorter than eight bytes, zero, one more than
  // 2^27, and 3 for a text of two bytes. A length of 2 fills the file exactly and is valid, so
  // that case gets as far as the first missing tensor. The rest break the JSON, the metadata or a
  // tensor entry.
  const struct {
    std::string bytes, message;
  } cases[] = {
      {"1234567", p + ": cannot open or not a safetensors file"},
      {length(0) + "{}", p + ": invalid safetensors header length"},
      {length(134217729) + "{}", p + ": invalid safetensors header length"},
      {length(3) + "{}", p + ": invalid safetensors header length"},
      {length(2) + "{}", "reference missing tensor 'conv_off'"},  // exactly size - 8
      {header("[]"), p + ": malformed safetensors JSON header"},
      {header("{\"a\" 1 }"), p + ": malformed safetensors JSON header"},
      {header("{1:2}"), p + ": malformed safetensors JSON header"},
      {header("{\"__metadata__\":[]}"), p + ": malformed __metadata__"},
      {header("{\"__metadata__\":{\"model\":1}}"), p + ": malformed __metadata__.model"},
      {header("{\"__metadata__\":{\"x\":+}}"), p + ": malformed __metadata__ value"},
      {header("{\"__metadata__\":{\"x\":\"ab}}"), p + ": malformed __metadata__ value"},
      {header("{\"__metadata__\":{\"x\":\"\\u12\"}}"), p + ": malformed __metadata__ value"},
      {header("{\"t\":{}} "), p + ": malformed tensor entry 't'"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read(c.bytes)) << c.bytes;
    EXPECT_EQ(error_, c.message) << c.bytes;
  }
}

TEST_F(QualityReferenceTest, TensorEntryRefusals) {
  // Each case breaks one tensor of the valid reference. The offsets [1000,1024] span 24 bytes,
  // which fits three I64 values, so the length check passes and the file size check has to catch
  // them. Q8 is an unknown type, while BF16 is a known one that topk_lp does not accept.
  const struct {
    int index;
    Tensor tensor;
    std::string message;
  } cases[] = {
      {0, {"conv_off", "I64", "[]", "", ""}, "tensor 'conv_off': expected 1D"},
      {0, {"conv_off", "I64", "[1,2]", raw<int64_t>({0, 0}), ""}, "tensor 'conv_off': expected 1D"},
      {0, {"conv_off", "I64", "[-3]", "", ""}, "malformed tensor entry 'conv_off'"},
      {0, {"conv_off", "I64", "[3]", "", "[5,4]"}, "malformed tensor entry 'conv_off'"},
      {0, {"conv_off", "I64", "[3]", "", "[0]"}, "malformed tensor entry 'conv_off'"},
      {0,
       {"conv_off", "I64", "[3]", "", "[0,99999999999999999999]"},
       "malformed tensor entry 'conv_off'"},  // past 64 bits
      {0, {"conv_off", "Q8", "[3]", raw<int64_t>({0, 3, 4}), ""}, "tensor 'conv_off': unsupported dtype Q8"},
      {0,
       {"conv_off", "I64", "[2]", raw<int64_t>({0, 3, 4}), ""},
       "tensor 'conv_off': byte length does not match shape and dtype"},
      // 2^61 elements of 8 bytes wrap to 0 bytes in 64 bits.
      {0,
       {"conv_off", "I64", "[2305843009213693952]", "", "[0,0]"},
       "tensor 'conv_off': byte length does not match shape and dtype"},
      {0, {"conv_off", "I64", "[3]", "", "[1000,1024]"}, "tensor 'conv_off': data offsets exceed file size"},
      {0,
       {"conv_off", "F32", "[3]", raw<float>({0, 3, 4}), ""},
       "tensor 'conv_off': expected I64 or I32, got F32"},
      {2,
       {"tokens", "U8", "[4]", raw<uint8_t>({1, 2, 3, 4}), ""},
       "tensor 'tokens': expected I32 or I64, got U8"},
      {3,
       {"roles", "I16", "[4]", raw<int16_t>({1, 2, 3, 4}), ""},
       "tensor 'roles': expected U8, I32 or I64, got I16"},
      {5,
       {"topk_lp", "BF16", "[3]", raw<uint16_t>({1, 2, 3}), ""},
       "tensor 'topk_lp': expected F32 or F16, got BF16"},
      {6, {"lefto", "F32", "[4]", raw<float>({0, 0, 0, 0}), ""}, "reference missing tensor 'leftover'"},
  };
  for (const auto& c : cases) {
    auto tensors = valid_tensors();
    tensors[c.index] = c.tensor;
    EXPECT_FALSE(read(build_file(tensors))) << c.message;
    // Only a malformed entry is reported with the file's path; messages about a tensor's type,
    // size or absence come without it.
    const std::string expected = c.message.rfind("malformed", 0) == 0 ? path() + ": " + c.message : c.message;
    EXPECT_EQ(error_, expected);
  }
}

TEST_F(QualityReferenceTest, ConsistencyChecks) {
  // These files parse correctly but their tensors disagree. conv_off must start at 0, end at the
  // token count of 4 and never fall; {0, 3, 3, 4} is valid and holds an empty conversation.
  // row_off needs one entry more than there are tokens and must end at the number of top-k
  // entries, 3. These bounds are checked before the order, so {0, 2, 2, 3, 2} is reported as a
  // size error.
  const struct {
    int index;
    Tensor tensor;
    std::string message;  // after the path; empty when valid
  } cases[] = {
      {0, {"conv_off", "I64", "[1]", raw<int64_t>({4}), ""}, ": invalid conv_off bounds"},
      {0, {"conv_off", "I64", "[2]", raw<int64_t>({1, 4}), ""}, ": invalid conv_off bounds"},
      {0, {"conv_off", "I64", "[2]", raw<int64_t>({0, 3}), ""}, ": invalid conv_off bounds"},
      {0, {"conv_off", "I64", "[4]", raw<int64_t>({0, 3, 3, 4}), ""}, ""},
      {0, {"conv_off", "I64", "[4]", raw<int64_t>({0, 3, 2, 4}), ""}, ": conv_off is not monotonic"},
      {3,
       {"roles", "U8", "[3]", raw<uint8_t>({0, 1, 2}), ""},
       ": roles or leftover length does not match tokens"},
      {6,
       {"leftover", "F32", "[5]", raw<float>({0, 0, 0, 0, 0}), ""},
       ": roles or leftover length does not match tokens"},
      {1,
       {"row_off", "I64", "[4]", raw<int64_t>({0, 2, 2, 3}), ""},
       ": invalid row_off or topk tensor sizes"},
      {1,
       {"row_off", "I64", "[5]", raw<int64_t>({1, 2, 2, 3, 3}), ""},
       ": invalid row_off or topk tensor sizes"},
      {1,
       {"row_off", "I64", "[5]", raw<int64_t>({0, 2, 2, 3, 2}), ""},
       ": invalid row_off or topk tensor sizes"},
      {5, {"topk_lp", "F32", "[2]", raw<float>({0, 0}), ""}, ": invalid row_off or topk tensor sizes"},
      {1, {"row_off", "I64", "[5]", raw<int64_t>({0, 2, 1, 3, 3}), ""}, ": row_off is not monotonic"},
  };
  for (const auto& c : cases) {
    auto tensors = valid_tensors();
    tensors[c.index] = c.tensor;
    // An empty message marks a case that must be read successfully.
    EXPECT_EQ(read(build_file(tensors)), c.message.empty()) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(error_, path() + c.message);
    }
  }
}

TEST(HeaderScanner, StringsAndValues) {
  // An unknown escape such as \q gives the character itself, hex digits may be in either case, and
  // a string that ends early fails.
  const struct {
    std::string text;
    bool ok;
    std::string out;
  } strings[] = {
      {"\"a\\\"b\\/\\q\"", true, "a\"b/q"},
      {"\"\\b\\f\\n\\r\\t\"", true, "\b\f\n\r\t"},
      {"\"\\u00E9\\u20ac\"", true, "\xc3\xa9\xe2\x82\xac"},
      {"\"\\uD83D\\uDE00\"", true, "\xf0\x9f\x98\x80"},
      {"\"\\u12", false, ""},
      {"\"abc", false, ""},
  };
  for (const auto& c : strings) {
    HeaderScanner scanner(c.text.data(), c.text.data() + c.text.size());
    std::string out;
    EXPECT_EQ(scanner.parse_string(out), c.ok) << c.text;
    // After a failure the content of `out` is not checked, so callers should not rely on it.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  // A value is skipped without being stored, nested ones included. A point without digits after
  // it, "1.", is accepted, but an exponent without digits, "1e", is not, nor is a trailing comma
  // or a key without a value.
  const struct {
    std::string text;
    bool ok;
  } values[] = {{"-1.25E-3", true}, {"1.", true},      {"-", false},
                {"1e", false},      {"nul", false},    {"[1, [true,false], {\"a\":null}]", true},
                {"[1,]", false},    {"{\"a\"}", false}};
  for (const auto& c : values) {
    HeaderScanner scanner(c.text.data(), c.text.data() + c.text.size());
    EXPECT_EQ(scanner.skip_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace trevik::tools::bench
