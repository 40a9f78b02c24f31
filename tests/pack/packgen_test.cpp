#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/scalar_numbers.h"
#include "pack/gguf.h"
#include "pack/pack_file.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::tools::packgen {
namespace {

TEST(Packgen, DescriptionErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (Case c : {Case{"seed 1\nbogus 2\n", "packgen: line 2: unknown entry bogus"},
                 Case{"tensor w NOPE 4\n", "packgen: line 1: unknown type NOPE"},
                 Case{"tensor w F32 4x\n", "packgen: line 1: bad dimension 4x"},
                 // shapes of no bytes (once written as empty entries)
                 Case{"tensor w F32 0\n",
                      "packgen: line 1: tensor w holds no bytes: a zero dimension, a first dimension that is not "
                      "whole F32 blocks, more than 2^64 values, or a type whose size needs bytes=N"},
                 Case{"tensor w Q8_0 31 2\n",
                      "packgen: line 1: tensor w holds no bytes: a zero dimension, a first dimension that is not "
                      "whole Q8_0 blocks, more than 2^64 values, or a type whose size needs bytes=N"},
                 Case{"tensor w F32 4294967296 4294967296\n",
                      "packgen: line 1: tensor w holds no bytes: a zero dimension, a first dimension that is not "
                      "whole F32 blocks, more than 2^64 values, or a type whose size needs bytes=N"},
                 Case{"kv k u64 -1\n", "packgen: line 1: bad value for u64"},
                 Case{"experts layers=2\n", "packgen: line 1: experts needs layers= and experts="},
                 Case{"hc8 a 4\n", "packgen: line 1: hc8 NAME ROWS COLS"},
                 Case{"tensor w F32 4 range=1,1\n", "packgen: line 1: range is LO,HI with LO below HI"},
                 Case{"tensor w I8 4 range=0,1\n",
                      "packgen: line 1: range= takes F32, F16, BF16, F8_E4M3, IQ4_NL or a block format with a quantizer"},
                 Case{"tensor w F32 3 values=1,2\n", "packgen: line 1: values= gives 2 of 3 values"},
                 Case{"tensor w F16 2 values=1,2\n", "packgen: line 1: values= takes an F32 tensor"},
                 Case{"dense d F32 4 1 range=2,1\n", "packgen: line 1: range is LO,HI with LO below HI"},
                 Case{"dense d F32 4 1 fill=zero range=0,1\n", "packgen: line 1: range= and fill=zero exclude each other"},
                 Case{"dense d I8 4 1 range=0,1\n",
                      "packgen: line 1: range= takes a dense row of F32, F16, BF16 or a block format with a quantizer"},
                 Case{"hcfp8 h 4 64 scale=0\n", "packgen: line 1: scale= takes an hcfp8 table and a positive number"},
                 Case{"hc8 h 4 64 scale=1\n", "packgen: line 1: scale= takes an hcfp8 table and a positive number"},
                 Case{"tokenizer 257 qwen35\n",
                      "packgen: line 1: tokenizer VOCAB PRE [SPECIAL ...] (VOCAB at least 258 and the specials)"},
                 // The SentencePiece form adds a token for each printable ASCII character.
                 Case{"tokenizer 353 gemma4 <eos>\n",
                      "packgen: line 1: tokenizer VOCAB PRE [SPECIAL ...] (VOCAB at least 353 and the specials)"}}) {
    PackSpec spec;
    std::string error;
    EXPECT_FALSE(parse_description(c.text, spec, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Packgen, DescriptionExpandsLayersAndKeepsStrings) {
  PackSpec spec;
  std::string error;
  ASSERT_TRUE(parse_description("kv general.name str two  words\n"
                                "tensor blk.{L}.a.{L} Q4_K 256 2 layers=3 section=x fill=zero\n"
                                "section t text=a\\nb\n",
                                spec, error))
      << error;
  ASSERT_EQ(spec.gguf_kv.size(), 1u);
  EXPECT_EQ(spec.gguf_kv[0].second.text, "two  words");
  ASSERT_EQ(spec.tensors.size(), 3u);
  EXPECT_EQ(spec.tensors[2].name, "blk.2.a.2");
  EXPECT_EQ(spec.tensors[2].section, "x");
  EXPECT_EQ(spec.tensors[2].fill, Fill::zero);
  EXPECT_EQ(spec.sections[0].second, (std::vector<uint8_t>{'a', '\n', 'b'}));
}

// range= gives seeded values inside the range in the tensor's own encoding (F8_E4M3 codes are
// never NaN), the same for every layer's copy of a line only when the names match; the seed is the
// description's whatever line sets it.
TEST(Packgen, DescriptionRangeFillsFiniteValuesInside) {
  PackSpec spec;
  std::string error;
  ASSERT_TRUE(parse_description("tensor n.{L} F32 64 range=0.02,0.08 layers=2\n"
                                "tensor e F8_E4M3 256 4 range=-1,1\n"
                                "tensor g F32 2 2 values=0.5,-3,2,1e-3\n"
                                "seed 9\n",
                                spec, error))
      << error;
  ASSERT_EQ(spec.tensors.size(), 4u);
  const float given[4] = {0.5f, -3.0f, 2.0f, 1e-3f};
  ASSERT_EQ(spec.tensors[3].bytes.size(), sizeof given);
  EXPECT_EQ(std::memcmp(spec.tensors[3].bytes.data(), given, sizeof given), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(spec.tensors[i].bytes.size(), 64u * 4);
    std::vector<float> v(64);
    std::memcpy(v.data(), spec.tensors[i].bytes.data(), 256);
    for (float x : v) {
      EXPECT_GE(x, 0.02f);
      EXPECT_LT(x, 0.08f);
    }
  }
  EXPECT_NE(spec.tensors[0].bytes, spec.tensors[1].bytes);
  const std::vector<uint8_t>& codes = spec.tensors[2].bytes;
  ASSERT_EQ(codes.size(), 1024u);
  int negative = 0;
  for (uint8_t c : codes) {
    EXPECT_NE(c & 0x7F, 0x7F) << "an E4M3 NaN code";
    EXPECT_LE(c & 0x7F, 0x38) << "a code beyond 1";
    negative += c >> 7;
  }
  EXPECT_GT(negative, 256);
  EXPECT_LT(negative, 768);
  PackSpec again;
  ASSERT_TRUE(parse_description("seed 9\ntensor n.{L} F32 64 range=0.02,0.08 layers=2\n"
                                "tensor r IQ4_NL 256 2 range=-1,1\n",
                                again, error));
  EXPECT_EQ(again.tensors[0].bytes, spec.tensors[0].bytes);
  // IQ4_NL rows (no quantizer in the block-format table) decode to finite values inside the range
  // (up to the f16 rounding of a block's scale, 2^-11 of it), a block's largest near its edge.
  ASSERT_EQ(again.tensors[2].bytes.size(), 512u / 32 * 18);
  std::vector<float> decoded(512);
  kernels::cpu::block_format(kernels::cpu::type_id::IQ4_NL)->to_float(again.tensors[2].bytes.data(), decoded.data(), 512);
  float top = 0.0f;
  for (float x : decoded) {
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_LE(std::fabs(x), 1.0f + 1.0f / 2048);
    top = std::max(top, std::fabs(x));
  }
  EXPECT_GT(top, 0.9f);
}

// A dense row's range= fills its source encoding (fp32 for the promoted forms, BF16 for form 4)
// with seeded values inside the range, each layer's row its own; an hcfp8 table's scale= gives
// finite E4M3 codes of magnitude 1/8 to 3.75 of both signs and BF16 row scales within 10% of
// scale / 4; layers= repeats either line.
TEST(Packgen, DescriptionRangeFillsDenseRowsAndScaleFp8Tables) {
  PackSpec spec;
  std::string error;
  ASSERT_TRUE(parse_description("dense n.{L} F32 64 1 form=2 range=0.8,1.2 layers=2\n"
                                "dense b BF16 32 2 form=4 range=-0.25,-0.125\n"
                                "dense p F32 16 1 form=3 range=-1,1\n"
                                "hcfp8 h.{L} 8 64 scale=0.02 layers=2\n"
                                "seed 5\n",
                                spec, error))
      << error;
  ASSERT_EQ(spec.dense.size(), 4u);
  EXPECT_EQ(spec.dense[1].name, "n.1");
  const auto f32 = [](const DenseSpec& d) {
    std::vector<float> v(d.bytes.size() / 4);
    std::memcpy(v.data(), d.bytes.data(), v.size() * 4);
    return v;
  };
  for (int i = 0; i < 2; ++i) {
    const std::vector<float> v = f32(spec.dense[i]);
    ASSERT_EQ(v.size(), 64u) << i;
    for (float x : v) {
      EXPECT_GE(x, 0.8f);
      EXPECT_LT(x, 1.2f);
    }
  }
  EXPECT_NE(spec.dense[0].bytes, spec.dense[1].bytes);
  ASSERT_EQ(spec.dense[2].bytes.size(), 64u * 2);
  for (size_t i = 0; i < 64; ++i) {
    uint16_t h;
    std::memcpy(&h, spec.dense[2].bytes.data() + 2 * i, 2);
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float x;
    std::memcpy(&x, &bits, 4);
    // BF16 keeps 8 bits of mantissa: the edges move by at most 2^-9 of the value.
    EXPECT_GE(x, -0.25f * (1 + 1.0f / 512));
    EXPECT_LE(x, -0.125f * (1 - 1.0f / 512));
  }
  EXPECT_EQ(f32(spec.dense[3]).size(), 16u);
  ASSERT_EQ(spec.hc_fp8.size(), 2u);
  EXPECT_EQ(spec.hc_fp8[1].name, "h.1");
  EXPECT_NE(spec.hc_fp8[0].codes, spec.hc_fp8[1].codes);
  for (const HcFp8Spec& h : spec.hc_fp8) {
    ASSERT_EQ(h.codes.size(), 8u * 64);
    int negative = 0;
    for (uint8_t c : h.codes) {
      const int exponent = (c >> 3) & 15;
      EXPECT_GE(exponent, 4) << "below 1/8";
      EXPECT_LE(exponent, 8) << "beyond 3.75 or a NaN";
      negative += c >> 7;
    }
    EXPECT_GT(negative, 128);
    EXPECT_LT(negative, 384);
    ASSERT_EQ(h.scales.size(), 8u);
    for (uint16_t s : h.scales) {
      const uint32_t bits = static_cast<uint32_t>(s) << 16;
      float x;
      std::memcpy(&x, &bits, 4);
      EXPECT_GE(x, 0.005f * 0.9f * (1 - 1.0f / 256));
      EXPECT_LE(x, 0.005f * 1.1f * (1 + 1.0f / 256));
    }
  }
}

// The tokenizer line writes the four tables of a byte-level vocabulary and the GGUF tokens: byte
// tokens first, the specials on the last ids, every id once in vocab.json.
TEST(Packgen, DescriptionTokenizerWritesTheTables) {
  PackSpec spec;
  std::string error;
  ASSERT_TRUE(parse_description("kv tokenizer.ggml.tokens arr:str a b\n"
                                "tokenizer 300 glm4 <|user|> <|endoftext|>\n"
                                "unlisted drafter\n",
                                spec, error))
      << error;
  std::map<std::string, std::string> sections;
  for (const auto& [name, bytes] : spec.sections) sections[name] = std::string(bytes.begin(), bytes.end());
  ASSERT_EQ(sections.size(), 4u);
  const std::string& vocab = sections["tokenizer/vocab.json"];
  EXPECT_EQ(vocab.rfind("{\"\xC4\x80\":0,", 0), 0u) << vocab.substr(0, 40);  // byte 0 as U+0100
  EXPECT_NE(vocab.find("\"A\":65,"), std::string::npos);
  EXPECT_NE(vocab.find("\"<|user|>\":298,\"<|endoftext|>\":299}"), std::string::npos);
  EXPECT_EQ(sections["tokenizer/merges.txt"], "a b\n\xC4\xA0 t\n");
  EXPECT_EQ(sections["tokenizer/tokenizer.json"], "{\"pre_tokenizer\": {\"pre\": \"glm4\"}}");
  const std::string& types = sections["tokenizer/token_type.json"];
  EXPECT_EQ(std::count(types.begin(), types.end(), '3'), 300 - 258);
  int token_lists = 0;
  for (const auto& [key, value] : spec.gguf_kv) {
    if (key != "tokenizer.ggml.tokens") continue;
    ++token_lists;
    ASSERT_EQ(value.elements.size(), 300u);
    EXPECT_EQ(value.elements[299].text, "<|endoftext|>");
  }
  EXPECT_EQ(token_lists, 1);
  EXPECT_EQ(spec.unlisted_sections, std::vector<std::string>{"drafter"});
}

// Dense rows may be holes with the index's native flag; the expert profile ranks every routed
// (layer, expert) from the first MoE layer on in flat order, the dense layers unranked.
TEST(Packgen, DescriptionDenseHolesAndTheExpertProfile) {
  PackSpec spec;
  std::string error;
  EXPECT_TRUE(expert_profile_bytes(spec, error).empty());
  EXPECT_EQ(error, "packgen: the description has no experts line: no expert profile");
  ASSERT_TRUE(parse_description("dense w Q8_0 256 4 form=0 code_bits=1 fill=zero\n"
                                "dense n F32 256 1\n"
                                "experts layers=3 first=1 experts=2 hidden=256 ff=256 gate=Q8_0 down=Q8_0\n",
                                spec, error))
      << error;
  ASSERT_EQ(spec.dense.size(), 2u);
  EXPECT_TRUE(spec.dense[0].hole);
  EXPECT_EQ(spec.dense[0].code_bits, 1);
  EXPECT_FALSE(spec.dense[1].hole);
  EXPECT_EQ(spec.dense[1].code_bits, 0);
  const std::vector<uint8_t> p = expert_profile_bytes(spec, error);
  const auto u32 = [&p](size_t at) {
    return static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24);
  };
  ASSERT_EQ(p.size(), 20u + 4 * 4 + 4 * 6);
  EXPECT_EQ(u32(0), 1u);   // version
  EXPECT_EQ(u32(4), 3u);   // layers
  EXPECT_EQ(u32(8), 2u);   // experts
  EXPECT_EQ(u32(12), 4u);  // slots
  EXPECT_EQ(u32(16), 4u);  // ranked pairs
  const std::vector<uint8_t> pairs(p.begin() + 20, p.begin() + 36);
  EXPECT_EQ(pairs, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 2, 0, 1, 0}));
  EXPECT_EQ(u32(36), 0xFFFFFFFFu);
  EXPECT_EQ(u32(40), 0xFFFFFFFFu);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(44 + 4 * i), i);
  EXPECT_FALSE(parse_description("dense w Q8_0 256 4 code_bits=9\n", spec, error));
  EXPECT_EQ(error, "packgen: line 1: bad code_bits");
}

TEST(Packgen, FillIsSeededAndShaped) {
  std::vector<uint8_t> a(340), b(340), c(340);
  fill_tensor(8, tensor_seed(1, "w"), a.data(), a.size());
  fill_tensor(8, tensor_seed(1, "w"), b.data(), b.size());
  fill_tensor(8, tensor_seed(2, "w"), c.data(), c.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // F32 weights are finite values in [-1, 1).
  std::vector<float> f(64);
  fill_tensor(0, 7, reinterpret_cast<uint8_t*>(f.data()), f.size() * 4);
  for (float x : f) {
    EXPECT_GE(x, -1.0f);
    EXPECT_LT(x, 1.0f);
  }
}

// Expert blobs flagged as holes read as zeros and the others hold the bytes they hold without the
// flags; flags that are not one a blob are refused.
TEST(Packgen, HoleFlagsLeaveTheirExpertBlobsZero) {
  test::TempTree tree;
  const auto experts_of = [&](const std::vector<uint8_t>& holes, const std::string& name, std::string& error) {
    PackSpec spec;
    ExpertsSpec e;
    e.layers = 2;
    e.experts = 4;
    e.hidden = 256;
    e.feed_forward = 64;
    e.gate_type = 8;
    e.down_type = 8;
    e.hole_blobs = holes;
    spec.experts = e;
    std::vector<uint8_t> bytes;
    const std::string path = tree.path(name);
    pack::PackFile pf;
    if (write_pack(spec, path, error) && pf.open(path, error)) pf.read_section("experts", bytes, error);
    return bytes;
  };
  std::string error;
  const std::vector<uint8_t> whole = experts_of({}, "whole.trevik", error);
  ASSERT_TRUE(error.empty()) << error;
  const std::vector<uint8_t> flags = {0, 1, 0, 0, 1, 0, 0, 1};
  const std::vector<uint8_t> holed = experts_of(flags, "holed.trevik", error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(holed.size(), whole.size());
  ASSERT_EQ(whole.size() % flags.size(), 0u);
  const size_t blob = whole.size() / flags.size();
  for (size_t b = 0; b < flags.size(); ++b) {
    const std::vector<uint8_t> got(holed.begin() + static_cast<long>(b * blob), holed.begin() + static_cast<long>((b + 1) * blob));
    const std::vector<uint8_t> filled(whole.begin() + static_cast<long>(b * blob), whole.begin() + static_cast<long>((b + 1) * blob));
    EXPECT_NE(filled, std::vector<uint8_t>(blob, 0)) << b;
    EXPECT_EQ(got, flags[b] ? std::vector<uint8_t>(blob, 0) : filled) << b;
  }
  experts_of({0, 1}, "short.trevik", error);
  EXPECT_EQ(error, "packgen: 2 hole flags for 8 expert blobs");
}

// A GGUF written as a pack section: the GGUF reader finds its metadata and tensors over the
// section's byte range, a random tensor holds its seeded bytes, a capped one its seeded prefix and
// zeros after it, and a tensor of 800 MB that is a hole costs the file no blocks.
TEST(Packgen, GgufSectionIsWrittenSparse) {
  test::TempTree tree;
  PackSpec spec;
  spec.sections.emplace_back("before", std::vector<uint8_t>{1, 2, 3});
  GgufSpec g;
  g.seed = 5;
  g.random_cap = 4096;
  g.kv.emplace_back("general.architecture", kv_string("dflash"));
  g.kv.emplace_back("dflash.block_count", kv_u32(3));
  const auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape, Fill fill) {
    TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    t.fill = fill;
    g.tensors.push_back(std::move(t));
  };
  add("a.small", 0, {100}, Fill::random);            // 400 bytes, under the cap
  add("b.capped", 8, {4096, 4}, Fill::random);       // 17,408 bytes, 4,096 of them random
  add("c.hole", 39, {5120, 2304, 128}, Fill::zero);  // 802,160,640 bytes, never written
  spec.gguf_sections.emplace_back("drafter/gguf", g);
  const std::string path = tree.path("p.trevik");
  std::string error;
  WriteResult result;
  ASSERT_TRUE(write_pack(spec, path, error, &result)) << error;

  pack::PackFile pf;
  ASSERT_TRUE(pf.open(path, error)) << error;
  const pack::PackSection sec = pf.section("drafter/gguf");
  ASSERT_EQ(sec.recorded_size, gguf_file_bytes(g));
  EXPECT_GT(sec.recorded_size, 802160640u);
  EXPECT_EQ(pf.section("before").recorded_size, 3u);

  pack::GgufFile f(path, sec.offset, sec.recorded_size);
  f.open();
  ASSERT_NE(f.find("dflash.block_count"), nullptr);
  EXPECT_EQ(f.find("dflash.block_count")->integer, 3);
  EXPECT_EQ(f.find("general.architecture")->text, "dflash");
  const pack::GgufTensor* small = f.find_tensor("a.small");
  const pack::GgufTensor* capped = f.find_tensor("b.capped");
  const pack::GgufTensor* hole = f.find_tensor("c.hole");
  ASSERT_TRUE(small != nullptr && capped != nullptr && hole != nullptr);
  EXPECT_EQ(hole->dims, (std::vector<uint64_t>{5120, 2304, 128}));
  EXPECT_EQ(hole->type, 39u);

  std::vector<uint8_t> want(400);
  fill_tensor(0, tensor_seed(5, "a.small"), want.data(), want.size());
  EXPECT_EQ(std::memcmp(f.tensor_data(*small), want.data(), want.size()), 0);
  want.assign(4096, 0);
  fill_tensor(8, tensor_seed(5, "b.capped"), want.data(), want.size());
  const uint8_t* c = f.tensor_data(*capped);
  EXPECT_EQ(std::memcmp(c, want.data(), want.size()), 0);
  bool zeros = true;
  for (size_t i = 4096; i < 17408; ++i) zeros = zeros && c[i] == 0;
  EXPECT_TRUE(zeros) << "bytes past the cap were written";
  // The hole's first and last bytes read as zeros.
  EXPECT_EQ(f.tensor_data(*hole)[0], 0);
  EXPECT_EQ(f.tensor_data(*hole)[802160639], 0);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), result.file_size);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64u << 20) << "the hole was written";
}

// The root mean square of the values of `bytes` of `f`'s blocks at `at` of `blob`, each value
// expected finite.
double blocks_rms(const kernels::cpu::BlockFormat& f, const std::vector<uint8_t>& blob, uint64_t at, uint64_t bytes) {
  std::vector<float> v(bytes / f.bytes_per_block * f.values_per_block);
  f.to_float(blob.data() + at, v.data(), static_cast<int64_t>(v.size()));
  double ss = 0;
  for (float x : v) {
    EXPECT_TRUE(std::isfinite(x));
    ss += static_cast<double>(x) * x;
  }
  return std::sqrt(ss / static_cast<double>(v.size()));
}

// A conditioned expert blob (Q8_0 and MXFP4): gate and up rows keep a gain of about
// 3 / sqrt(hidden) over the fill's values and down rows about 1 / sqrt(ff) (the Q8_0 scales
// times a factor in [0.5, 1.5], MXFP4's by the powers of two on either side of the gain), every
// value finite, and the block scales of a matrix vary (but MXFP4's under a gain that is itself
// a power of two, 1 / 8 here: every block's scale times it). A blob left unconditioned or
// scaled once over would miss the gains or the spread.
TEST(Packgen, ConditionedExpertBlobsKeepTheirGainsAndVaryTheirScales) {
  constexpr int64_t kHidden = 256, kFf = 64;
  for (const uint32_t type : {8u, 39u}) {
    SCOPED_TRACE(type == 8 ? "Q8_0" : "MXFP4");
    const kernels::cpu::BlockFormat* f = kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(type));
    ASSERT_NE(f, nullptr);
    const uint64_t gate_up = kFf * kHidden / 32 * f->bytes_per_block, down = kHidden * kFf / 32 * f->bytes_per_block;
    std::vector<uint8_t> raw(2 * gate_up + down);
    fill_tensor(type, 11, raw.data(), gate_up);
    fill_tensor(type, 12, raw.data() + gate_up, gate_up);
    fill_tensor(type, 13, raw.data() + 2 * gate_up, down);
    std::vector<uint8_t> blob = raw;
    condition_expert_blob(type, kHidden, kFf, gate_up, 2 * gate_up, 11, blob.data());
    const auto rms = [&](const std::vector<uint8_t>& b, uint64_t at, uint64_t bytes) {
      return blocks_rms(*f, b, at, bytes);
    };
    const struct {
      const char* what;
      uint64_t at, bytes;
      double gain;
    } parts[] = {{"gate", 0, gate_up, 3.0 / 16}, {"up", gate_up, gate_up, 3.0 / 16}, {"down", 2 * gate_up, down, 1.0 / 8}};
    for (const auto& p : parts) {
      SCOPED_TRACE(p.what);
      const double ratio = rms(blob, p.at, p.bytes) / rms(raw, p.at, p.bytes);
      EXPECT_GT(ratio, 0.85 * p.gain);
      EXPECT_LT(ratio, 1.25 * p.gain);
      // Each block's scale over its scale as filled (Q8_0's fp16 scale, MXFP4's exponent byte)
      // varies within the matrix: by a factor of about 3 for Q8_0, 2 for MXFP4.
      double lo = INFINITY, hi = 0;
      for (uint64_t b = p.at; b < p.at + p.bytes; b += f->bytes_per_block) {
        const auto half = [](const uint8_t* h) {
          uint16_t u;
          std::memcpy(&u, h, 2);
          return static_cast<double>(kernels::cpu::half_to_float(u));
        };
        const double r = type == 8 ? half(&blob[b]) / half(&raw[b]) : std::ldexp(1.0, blob[b] - raw[b]);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
      }
      if (type == 39 && p.gain == 1.0 / 8) {
        EXPECT_EQ(hi / lo, 1.0);
      } else {
        EXPECT_GE(hi / lo, 1.9);
      }
    }
  }
}

// A conditioned MXFP8 or NVFP4 expert blob: MXFP8 gate and up rows keep a gain of about
// 3 / sqrt(hidden) over the fill's values and down rows about 1 / sqrt(ff) (every 32-value
// scale by the powers of two on either side of the gain); NVFP4 blocks' E4M3 scales are halved
// or kept at random (the matrix's values some 0.79 of the fill's in size) and the tail carries
// the gains as float scales (gate, up, down). Every value finite, and the block scales of a
// matrix vary by a factor of 2 at least. A blob left unconditioned or scaled once over would
// miss the gains or the spread.
TEST(Packgen, ConditionedMxfp8AndNvfp4BlobsKeepTheirGainsAndVaryTheirScales) {
  constexpr int64_t kHidden = 256, kFf = 128;
  for (const uint32_t type : {46u, 40u}) {
    SCOPED_TRACE(type == 46 ? "MXFP8" : "NVFP4");
    const kernels::cpu::BlockFormat* f = kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(type));
    ASSERT_NE(f, nullptr);
    const uint64_t per = static_cast<uint64_t>(f->values_per_block);
    const uint64_t gate_up = kFf * kHidden / per * f->bytes_per_block, down = kHidden * kFf / per * f->bytes_per_block;
    const uint64_t tail = type == 40 ? 16 : 0;
    std::vector<uint8_t> raw(2 * gate_up + down + tail);
    fill_tensor(type, 11, raw.data(), gate_up);
    fill_tensor(type, 12, raw.data() + gate_up, gate_up);
    fill_tensor(type, 13, raw.data() + 2 * gate_up, down);
    std::vector<uint8_t> blob = raw;
    if (type == 46)
      condition_mxfp8_blob(kHidden, kFf, gate_up, 2 * gate_up, 11, blob.data());
    else
      condition_nvfp4_blob(kHidden, kFf, 2 * gate_up + down, 11, blob.data());
    const auto rms = [&](const std::vector<uint8_t>& b, uint64_t at, uint64_t bytes) {
      return blocks_rms(*f, b, at, bytes);
    };
    float scales[4] = {};
    if (type == 40) std::memcpy(scales, blob.data() + 2 * gate_up + down, 16);
    const struct {
      const char* what;
      uint64_t at, bytes;
      double gain;
    } parts[] = {{"gate", 0, gate_up, 3.0 / 16},
                 {"up", gate_up, gate_up, 3.0 / 16},
                 {"down", 2 * gate_up, down, 1.0 / std::sqrt(128.0)}};
    for (size_t i = 0; i < 3; ++i) {
      const auto& p = parts[i];
      SCOPED_TRACE(p.what);
      const double ratio = rms(blob, p.at, p.bytes) / rms(raw, p.at, p.bytes);
      if (type == 46) {
        EXPECT_GT(ratio, 0.85 * p.gain);
        EXPECT_LT(ratio, 1.25 * p.gain);
      } else {
        EXPECT_GT(ratio, 0.7);
        EXPECT_LT(ratio, 0.9);
        EXPECT_FLOAT_EQ(scales[i], static_cast<float>(p.gain));
      }
      // Each scale over its scale as filled (MXFP8's four exponent bytes a block, NVFP4's four
      // E4M3 bytes).
      double lo = INFINITY, hi = 0;
      uint64_t halved = 0, other = 0, count = 0;
      for (uint64_t b = p.at; b < p.at + p.bytes; b += f->bytes_per_block)
        for (int k = 0; k < 4; ++k) {
          const double r = type == 46 ? std::ldexp(1.0, blob[b + k] - raw[b + k])
                                      : std::ldexp(1.0, ((blob[b + k] >> 3) & 15) - ((raw[b + k] >> 3) & 15));
          lo = std::min(lo, r);
          hi = std::max(hi, r);
          if (type != 40) continue;
          ++count;
          if (blob[b + k] == raw[b + k] - 8)
            ++halved;
          else if (blob[b + k] != raw[b + k])
            ++other;
        }
      EXPECT_GE(hi / lo, 1.9);
      if (type == 40) {
        // An NVFP4 scale is kept or halved (the exponent field one less, sign and mantissa as
        // they were), about half of them halved: the fill's E4M3 exponents are all 3 or 4 here,
        // so every scale may be halved, and 2048 fair draws a matrix land within 0.45 to 0.55
        // beyond doubt (4.5 standard deviations; this seed halves 1017, 1017 and 1030 of 2048).
        // All kept, all halved or one in four halved misses the band; a scale moved by another
        // step, or its mantissa touched, is counted apart.
        EXPECT_EQ(other, 0u);
        EXPECT_GT(halved, 0.45 * static_cast<double>(count));
        EXPECT_LT(halved, 0.55 * static_cast<double>(count));
      }
    }
  }
}

// A conditioned token table: a BF16 table's values are its fill's times the gain, exactly for a
// power of two (1 / 16 here), an F16 table's the fill's times the gain rounded to fp16 (within
// half a unit of its last place, 2^-11 of the value); other types and tables not filled at
// random are left as they are. And a layer's output scalar comes out positive, in [0.2, 1),
// where another one-value fp32 row keeps values of either sign. A table left as filled, scaled
// by another gain or rounded anywhere but once would miss the values; a scalar given the other
// rows' rule would come out negative for some names.
TEST(Packgen, ConditionedTablesAndLayerScalars) {
  constexpr uint64_t kSeed = 41;
  for (const uint32_t type : {30u, 1u}) {
    SCOPED_TRACE(type == 30 ? "BF16" : "F16");
    const float gain = type == 30 ? 1.0f / 16 : 0.3f;
    TensorSpec t;
    t.name = "token_embd.weight";
    t.type = type;
    t.shape = {256, 8};
    ASSERT_TRUE(condition_table(t, kSeed, gain));
    std::vector<uint8_t> raw(256 * 8 * 2);
    fill_tensor(type, tensor_seed(kSeed, t.name), raw.data(), raw.size());
    ASSERT_EQ(t.bytes.size(), raw.size());
    const auto value = [&](const std::vector<uint8_t>& b, size_t i) {
      uint16_t h;
      std::memcpy(&h, b.data() + 2 * i, 2);
      if (type == 1) return static_cast<double>(kernels::cpu::half_to_float(h));
      const uint32_t x = static_cast<uint32_t>(h) << 16;
      float f;
      std::memcpy(&f, &x, 4);
      return static_cast<double>(f);
    };
    double largest = 0;
    for (size_t i = 0; i < 256 * 8; ++i) {
      const double want = value(raw, i) * gain, got = value(t.bytes, i);
      largest = std::max(largest, std::fabs(got));
      if (type == 30)
        ASSERT_EQ(got, want) << i;
      else
        ASSERT_LE(std::fabs(got - want), std::ldexp(std::fabs(want), -11) + 6e-8) << i;
    }
    EXPECT_GT(largest, 0.9 * gain);
    EXPECT_LE(largest, 1.001 * gain);  // fp16 may round the largest up past the gain
  }
  const auto spec = [](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = std::move(shape);
    return t;
  };
  TensorSpec f32 = spec("token_embd.weight", 0, {256, 8});
  EXPECT_FALSE(condition_table(f32, kSeed, 0.5f));
  EXPECT_TRUE(f32.bytes.empty());
  TensorSpec hole = spec("token_embd.weight", 30, {256, 8});
  hole.fill = Fill::zero;
  EXPECT_FALSE(condition_table(hole, kSeed, 0.5f));
  EXPECT_TRUE(hole.bytes.empty());

  float lo = INFINITY, hi = -INFINITY, other_lo = INFINITY;
  for (int l = 0; l < 64; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    TensorSpec scalar = spec(blk + "layer_scalar", 0, {1}), other = spec(blk + "attn_v.scale", 0, {1});
    ASSERT_TRUE(condition_tensor(scalar, kSeed));
    ASSERT_TRUE(condition_tensor(other, kSeed));
    ASSERT_EQ(scalar.bytes.size(), 4u);
    float v, w;
    std::memcpy(&v, scalar.bytes.data(), 4);
    std::memcpy(&w, other.bytes.data(), 4);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    other_lo = std::min(other_lo, w);
  }
  EXPECT_GE(lo, 0.2f);
  EXPECT_LT(hi, 1.0f);
  EXPECT_LT(lo, 0.4f);  // spread over the range, not one value
  EXPECT_GT(hi, 0.8f);
  EXPECT_LT(other_lo, 0.0f);

  // Norms, numbered ones too, 1 +- 0.1; a name that only contains a norm's is another row (+- 1);
  // an fp32 matrix (a router of 8 experts over 256) within 1 / sqrt(256).
  struct NormCase {
    const char* name;
    float lo, hi;
  };
  // The least and largest of an F32 tensor's values.
  auto value_range = [](const TensorSpec& t) {
    std::pair<float, float> r{INFINITY, -INFINITY};
    for (size_t i = 0; i < t.bytes.size() / 4; ++i) {
      float v;
      std::memcpy(&v, t.bytes.data() + 4 * i, 4);
      r = {std::min(r.first, v), std::max(r.second, v)};
    }
    return r;
  };
  for (const NormCase& c : {NormCase{"output_norm.weight", 0.9f, 1.1f}, NormCase{"blk.3.post_ffw_norm_2.weight", 0.9f, 1.1f},
                            NormCase{"blk.3.pre_ffw_norm_12.weight", 0.9f, 1.1f},
                            NormCase{"mtp.pre_fc_norm_hidden.weight", -1.0f, 1.0f},
                            NormCase{"blk.3.ffn_norm_.weight", -1.0f, 1.0f}}) {
    TensorSpec t = spec(c.name, 0, {256});
    ASSERT_TRUE(condition_tensor(t, kSeed)) << c.name;
    const auto [v_lo, v_hi] = value_range(t);
    EXPECT_GE(v_lo, c.lo) << c.name;
    EXPECT_LT(v_hi, c.hi) << c.name;
    EXPECT_LT(v_lo, c.lo + 0.2f * (c.hi - c.lo)) << c.name;  // spread over the range
    EXPECT_GT(v_hi, c.hi - 0.2f * (c.hi - c.lo)) << c.name;
  }
  // A norm of a smaller gain (a query norm): gain times 1 +- 0.1, spread as a unit one.
  TensorSpec q_norm = spec("blk.0.attn_q_norm.weight", 0, {256});
  ASSERT_TRUE(condition_norm(q_norm, kSeed, 0.25f));
  const auto [q_lo, q_hi] = value_range(q_norm);
  EXPECT_GE(q_lo, 0.225f);
  EXPECT_LT(q_hi, 0.275f);
  EXPECT_LT(q_lo, 0.235f);
  EXPECT_GT(q_hi, 0.265f);
  TensorSpec hole_norm = spec("blk.0.attn_k_norm.weight", 0, {256});
  hole_norm.fill = Fill::zero;
  EXPECT_FALSE(condition_norm(hole_norm, kSeed, 0.25f));
  EXPECT_TRUE(hole_norm.bytes.empty());
  TensorSpec router = spec("blk.0.ffn_gate_inp.weight", 0, {256, 8});
  ASSERT_TRUE(condition_tensor(router, kSeed));
  float largest = 0;
  for (size_t i = 0; i < 256 * 8; ++i) {
    float v;
    std::memcpy(&v, router.bytes.data() + 4 * i, 4);
    largest = std::max(largest, std::fabs(v));
  }
  EXPECT_LE(largest, 1.0f / 16);
  EXPECT_GT(largest, 0.9f / 16);
}

}  // namespace
}  // namespace trevik::tools::packgen
