/*
 * Writes small packs from text descriptions with packgen, then reads them back through the real
 * readers and compares what comes out. A description is parsed into a PackSpec, write_pack puts it
 * on disk, and PackFile is opened and given load_meta before anything uses its metadata. Reading a
 * pack through GgufFile needs one more step first: register_virtual_gguf ties the pack to its
 * path, and the test undoes that by path when it is done. Because contents derive from a seed and
 * the tensor name, expected bytes can be recomputed instead of stored. The later tests check value
 * ranges of conditioned weights and run the example description through the table, dense and
 * expert layout readers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "kernels/cpu/scalar_numbers.h"
#include "pack/tensor_bytes.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
using testing::TempDir;

// Shared by the first two tests. It mixes tensor types, key types, fills and section kinds so that
// one pack covers many paths. The first test repeats several of these values literally (the name,
// rms_eps, neg, the vocab text, the three-element extra array), so a change here must be made
// there too.
const char* const kDescription = R"(
seed 11
kv general.architecture str qwen4exp
kv general.name str tiny model
kv qwen4exp.block_count u64 2
kv qwen4exp.embedding_length u64 256
kv qwen4exp.expert_count u64 8
kv qwen4exp.rope.freq_base f64 1000000
kv qwen4exp.rms_eps f64 1e-06
kv qwen4exp.neg i64 -3
kv qwen4exp.flag bool true
kv tokenizer.ggml.tokens arr:str a b c
kv qwen4exp.layer_types arr:u64 1 0
tensor token_embd.weight Q8_0 256 100
tensor output_norm.weight F32 256
tensor blk.{L}.attn_q.weight Q4_K 256 256 layers=2
tensor blk.{L}.attn_k.weight BF16 256 64 layers=2 section=attn
tensor blk.{L}.ffn_gate_inp.weight F16 256 8 layers=2
tensor blk.{L}.ssm.weight MXFP4 256 4 layers=2
tensor blk.{L}.nv.weight NVFP4 256 2 layers=2
tensor blk.{L}.mx8.weight MXFP8 256 2 layers=2
tensor blk.0.zero.weight Q6_K 256 16 fill=zero
experts layers=2 experts=8 hidden=256 ff=256 gate=Q4_K down=Q6_K
dense output.weight Q8_0 256 100
dense blk.{L}.norm.weight F32 256 1 layers=2 form=3
hc8 blk.0.hc_pre 4 64
hcfp8 blk.0.hc_post 4 64
section tokenizer/vocab.json text={"a": 0, "b": 1}
meta qwen4exp.extra {"k": [1, 2, 3]}
)";

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function that returns
// a value. After a parse failure the caller still gets the spec, in whatever state the parser left
// it.
pg::PackSpec spec_from_description() {
  pg::PackSpec spec;
  std::string error;
  EXPECT_TRUE(pg::parse_description(kDescription, spec, error)) << error;
  return spec;
}

TEST(Roundtrip, PackReadsBackItsMetaSectionsAndTensors) {
  TempDir dir;
  pg::PackSpec spec = spec_from_description();
  pg::WriteResult written;
  std::string path = dir.file("tiny.trevik");
  std::string error;
  ASSERT_TRUE(pg::write_pack(spec, path, error, &written)) << error;

  PackFile pack;
  ASSERT_TRUE(pack.open(path, error)) << error;
  ASSERT_TRUE(pack.load_meta(error)) << error;
  JsonValue expected_meta;
  ASSERT_TRUE(parse_json(written.meta_text.data(), written.meta_text.size(), expected_meta, error));
  const JsonValue& kv = *pack.meta().member("gguf_kv");
  EXPECT_EQ(kv.member("general.name")->text, "tiny model");
  EXPECT_DOUBLE_EQ(kv.member("qwen4exp.rms_eps")->as_double(), 1e-06);
  EXPECT_EQ(kv.member("qwen4exp.neg")->as_int(), -3);
  EXPECT_EQ(pack.meta().member("qwen4exp.extra")->member("k")->element_count, 3u);
  EXPECT_EQ(pack.meta().member("tensors")->members.size(), spec.tensors.size());

  // Names come from different places in the description: attn from the section= option on a tensor
  // line, tokenizer/vocab.json from a section line, the rest from the writer's handling of the
  // dense, experts and hc lines and of the metadata.
  for (const char* name : {"meta", "gguf", "attn", "dense", "dense.index", "experts", "experts.layout", "hc8", "hc_fp8",
                           "tokenizer/vocab.json"})
    EXPECT_NE(pack.find_entry(name), nullptr) << name;
  std::vector<uint8_t> vocab;
  ASSERT_TRUE(pack.read_section("tokenizer/vocab.json", vocab, error));
  EXPECT_EQ(std::string(vocab.begin(), vocab.end()), "{\"a\": 0, \"b\": 1}");

  // Every tensor's bytes are the seeded contents, found through the view.
  ASSERT_TRUE(register_virtual_gguf(pack, error)) << error;
  // Opened with the pack's own path, which works as a GGUF only because the path was registered
  // just before.
  GgufFile view(path);
  ASSERT_EQ(view.tensors.size(), spec.tensors.size());
  for (const pg::TensorSpec& t : spec.tensors) {
    const GgufTensor* g = view.find_tensor(t.name);
    ASSERT_NE(g, nullptr) << t.name;
    EXPECT_EQ(g->type, t.type);
    EXPECT_EQ(g->dims, t.shape);
    const uint64_t bytes = tensor_bytes(t.type, t.shape);
    // A zero size would make the memcmp below compare nothing and pass, so it stops the test here.
    ASSERT_GT(bytes, 0u) << t.name;
    // Starts as zeros, which is already the expected content for a tensor with fill=zero such as
    // blk.0.zero.weight. Random tensors are refilled with the seed made from the spec's seed and
    // the tensor's name, so the result does not depend on the order of tensors.
    std::vector<uint8_t> want(bytes, 0);
    if (t.fill == pg::Fill::random) pg::fill_tensor(t.type, pg::tensor_seed(spec.seed, t.name), want.data(), bytes);
    EXPECT_EQ(0, std::memcmp(view.tensor_data(*g), want.data(), bytes)) << t.name;
  }
  // The registration is keyed by path and is not tied to the lifetime of pack or view, so it is
  // removed explicitly.
  unregister_virtual_gguf_path(path);
}

TEST(Roundtrip, GgufFileAndPackGiveTheSameModel) {
  TempDir dir;
  pg::PackSpec spec = spec_from_description();
  std::string pack_path = dir.file("m.trevik"), gguf_path = dir.file("m.gguf");
  std::string error;
  ASSERT_TRUE(pg::write_pack(spec, pack_path, error)) << error;
  // Both files come from the same spec, so any difference found below lies in the writing or
  // reading and not in the input.
  ASSERT_TRUE(pg::write_gguf(pg::gguf_of_pack(spec), gguf_path, error)) << error;

  PackFile pack;
  ASSERT_TRUE(pack.open(pack_path, error));
  ASSERT_TRUE(pack.load_meta(error));
  ASSERT_TRUE(register_virtual_gguf(pack, error)) << error;
  GgufFile from_pack(pack_path);
  GgufFile from_gguf(gguf_path);
  // This path was never registered, so it must be read as an ordinary GGUF file. Otherwise the
  // test would compare a view with a view.
  EXPECT_FALSE(from_gguf.view);

  // Equal counts, together with finding each GGUF key in the pack, rule out extra keys on either
  // side.
  ASSERT_EQ(from_pack.metadata.size(), from_gguf.metadata.size());
  for (const auto& [key, a] : from_gguf.metadata) {
    const GgufValue* b = from_pack.find(key);
    ASSERT_NE(b, nullptr) << key;
    EXPECT_EQ(a.type, b->type) << key;
    EXPECT_EQ(a.integer, b->integer) << key;
    // The view also carries a negative integer as a double; only floating types compare here.
    if (a.type == gguf_type::FLOAT64) {
      // Exact equality, with no tolerance: the double must come through the pack unchanged.
      EXPECT_EQ(a.floating, b->floating) << key;
    }
    EXPECT_EQ(a.text, b->text) << key;
    EXPECT_EQ(a.length, b->length) << key;
    // Must stop the test on a mismatch, because the loop indexes both arrays by the length of the
    // first.
    ASSERT_EQ(a.elements.size(), b->elements.size()) << key;
    for (size_t i = 0; i < a.elements.size(); ++i) {
      EXPECT_EQ(a.elements[i].integer, b->elements[i].integer) << key;
      EXPECT_EQ(a.elements[i].text, b->elements[i].text) << key;
    }
  }
  ASSERT_EQ(from_pack.tensors.size(), from_gguf.tensors.size());
  // Compared by position, so the view must also list tensors in the order of the GGUF file, not
  // just hold the same set.
  for (size_t i = 0; i < from_gguf.tensors.size(); ++i) {
    const GgufTensor& a = from_gguf.tensors[i];
    const GgufTensor& b = from_pack.tensors[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dims, b.dims);
    EXPECT_EQ(a.type, b.type);
    const uint64_t bytes = tensor_bytes(a.type, a.dims);
    EXPECT_EQ(0, std::memcmp(from_gguf.tensor_data(a), from_pack.tensor_data(b), bytes)) << a.name;
  }
  unregister_virtual_gguf_path(pack_path);
}

TEST(Roundtrip, BigSparsePackWritesQuickly) {
  // 48 layers of 512 experts: about 50 GB of blobs, random only in a prefix.
  TempDir dir;
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(
      "experts layers=48 experts=512 hidden=2560 ff=640 gate=IQ3_XXS down=IQ4_NL random_bytes=16\n"
      "tensor blk.{L}.attn_q.weight Q4_K 2560 2560 layers=48 fill=zero\n",
      spec, error))
      << error;
  pg::WriteResult written;
  std::string path = dir.file("big.trevik");
  ASSERT_TRUE(pg::write_pack(spec, path, error, &written)) << error;
  PackFile pack;
  ASSERT_TRUE(pack.open(path, error)) << error;
  // With ggml block sizes, a 2560 x 640 matrix takes 627200 bytes as IQ3_XXS and 921600 as IQ4_NL.
  // Gate, up and down make 2176000 bytes, and 48 * 512 blobs about 49.8 GiB, well over the bound.
  // The ull suffix matters: 40 << 30 does not fit a 32-bit int.
  EXPECT_GT(pack.recorded_size(), 40ull << 30);
  EXPECT_EQ(pack.recorded_size(), written.file_size);
}

}  // namespace
}  // namespace trevik::pack

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
#include "pack/model_identity.h"

namespace trevik::pack {
namespace {

// `condition` and `conditioned=1`: norms within 1 +- 0.1, biases within +- 0.1, fp32 matrices
// within +- 1/sqrt(row length), Q8_0 block scales finite, varying within a tensor and about
// 1/(127 sqrt(row length)) (the fill's largest value 1 over 127, times [0.5, 1.5]); the table and
// the head keep the plain fill; expert blobs' gate scales about 3/(127 sqrt(hidden)), down
// 1/(127 sqrt(ff)); NVFP4 blobs with `conditioned_fp8_fp4=1` their tensor scales and block scales
// halved or kept at random.
TEST(Roundtrip, ConditionedWeights) {
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description("seed 3\ncondition\ntensor token_embd.weight Q8_0 256 4\n"
                                    "tensor blk.0.attn_norm.weight F32 256\ntensor blk.0.exp_probs_b.bias F32 8\n"
                                    "tensor blk.0.ffn_gate_inp.weight F32 256 8\ntensor blk.0.attn_q.weight Q8_0 1024 16\n"
                                    "tensor blk.0.z.weight Q8_0 256 2 fill=zero\n"
                                    "experts layers=1 experts=2 hidden=256 ff=64 gate=Q8_0 down=Q8_0 conditioned=1\n",
                                    spec, error))
      << error;
  // Copies with memcpy because the contents are held as raw bytes, not as float objects.
  const auto floats = [](const pg::TensorSpec& t) {
    std::vector<float> v(t.bytes.size() / 4);
    std::memcpy(v.data(), t.bytes.data(), v.size() * 4);
    return v;
  };
  // Collects the scale of each Q8_0 block: 34 bytes, a half-precision scale followed by 32
  // one-byte codes. The loop condition keeps a partial block at the end from being read.
  const auto scales = [](const uint8_t* blocks, size_t bytes) {
    std::vector<float> d;
    for (size_t b = 0; b + 34 <= bytes; b += 34) {
      uint16_t h;
      std::memcpy(&h, blocks + b, 2);
      d.push_back(kernels::cpu::half_to_float(h));
    }
    return d;
  };
  // The empty check is needed because all_of is true for an empty range, so a tensor that was
  // never conditioned would pass.
  const auto within = [](const std::vector<float>& v, float lo, float hi) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [&](float x) { return std::isfinite(x) && x >= lo && x <= hi; });
  };
  // The checks below index tensors in description order. They run before write_pack, so
  // conditioned contents must already sit in bytes after parsing, while an empty bytes means no
  // explicit contents were stored.
  ASSERT_EQ(spec.tensors.size(), 6u);
  EXPECT_TRUE(spec.tensors[0].bytes.empty());  // the table keeps the plain fill
  EXPECT_TRUE(within(floats(spec.tensors[1]), 0.9f, 1.1f));
  EXPECT_TRUE(within(floats(spec.tensors[2]), -0.1f, 0.1f));
  EXPECT_TRUE(within(floats(spec.tensors[3]), -1.0f / 16, 1.0f / 16));
  const std::vector<float> d = scales(spec.tensors[4].bytes.data(), spec.tensors[4].bytes.size());
  // 1024 * 16 values in blocks of 32 give 512 scales.
  ASSERT_EQ(d.size(), 16u * 32);
  // The row length is 1024, whose root is 32. The limits are slightly wider than the [0.5, 1.5]
  // factors to leave room for rounding to half precision.
  EXPECT_TRUE(within(d, 0.45f / 127 / 32, 1.51f / 127 / 32));
  // The factors can differ by up to three times, so over 512 draws the spread should pass two. One
  // constant scale for the whole tensor would fit the range above but fail here.
  EXPECT_GT(*std::max_element(d.begin(), d.end()), 2 * *std::min_element(d.begin(), d.end()));
  EXPECT_TRUE(spec.tensors[5].bytes.empty());  // a hole stays a hole
  ASSERT_TRUE(spec.experts && spec.experts->conditioned);
  // The written blobs: gate rows (64 x 256) first, down rows (256 x 64) from the down offset.
  TempDir dir;
  const std::string path = dir.file("conditioned.trevik");
  pg::WriteResult written;
  ASSERT_TRUE(pg::write_pack(spec, path, error, &written)) << error;
  // Zero doubles as "not found", which the assert after the loop relies on.
  uint64_t at = 0;
  for (const pg::WrittenSection& s : written.sections)
    if (s.name == "experts") at = s.offset;
  ASSERT_NE(at, 0u);
  // One expert's blob: gate and up have 64 rows of 8 blocks, down has 256 rows of 2, so each
  // matrix is 512 blocks or 17408 bytes, 52224 in total.
  std::vector<uint8_t> blob(3 * 64 * 8 * 34);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  ASSERT_EQ(std::fread(blob.data(), 1, blob.size(), f), blob.size());
  std::fclose(f);
  // Covers gate and up together, as they share a type and a row length of 256 (root 16). Down
  // starts after those 34816 bytes and has rows of 64 (root 8).
  EXPECT_TRUE(within(scales(blob.data(), 2 * 64 * 8 * 34), 0.45f * 3 / 127 / 16, 1.51f * 3 / 127 / 16));
  EXPECT_TRUE(within(scales(blob.data() + 2 * 64 * 8 * 34, 256 * 2 * 34), 0.45f / 127 / 8, 1.51f / 127 / 8));

  // `conditioned_fp8_fp4=1`: an NVFP4 blob's tail of tensor scales 3/sqrt(hidden) for gate and
  // up, 1/sqrt(ff) for down (the tail closes the blob), and its block scales halved or kept at
  // random against the same description written plain: every 36-byte block's 64 codes as
  // filled, each of its four E4M3 scales as filled or one exponent step less, about half of the
  // 3072 halved (0.45 to 0.55 is 5.5 standard deviations of fair draws; this seed halves 1470).
  // A writer that left the scales as filled, conditioned before filling or touched the codes
  // misses one of these.
  const auto first_blob = [&](const char* conditioned, const char* name, std::vector<uint8_t>& out) {
    // The lambda returns void so that ASSERT can be used in it, but a failed ASSERT leaves only
    // the lambda. If that happens before out is sized, the size checks after the calls catch it.
    pg::PackSpec fp4;
    ASSERT_TRUE(pg::parse_description(std::string("seed 3\nexperts layers=1 experts=2 hidden=256 ff=64 gate=NVFP4 "
                                                  "down=NVFP4 conditioned_fp8_fp4=") +
                                          conditioned + "\n",
                                      fp4, error))
        << error;
    ASSERT_TRUE(fp4.experts && !fp4.experts->conditioned);
    ASSERT_EQ(fp4.experts->conditioned_fp8_fp4, conditioned[0] == '1');
    const std::string fp4_path = dir.file(name);
    pg::WriteResult fp4_written;
    ASSERT_TRUE(pg::write_pack(fp4, fp4_path, error, &fp4_written)) << error;
    uint64_t fp4_at = 0, fp4_size = 0;
    for (const pg::WrittenSection& s : fp4_written.sections)
      if (s.name == "experts") fp4_at = s.offset, fp4_size = s.size;
    // Two blobs with a 16-byte tail each already take 32 bytes, so anything larger holds blocks as
    // well.
    ASSERT_GT(fp4_size, 32u);
    out.assign(fp4_size / 2, 0);  // the first of the two blobs
    FILE* ff = std::fopen(fp4_path.c_str(), "rb");
    ASSERT_NE(ff, nullptr);
    std::fseek(ff, static_cast<long>(fp4_at), SEEK_SET);
    ASSERT_EQ(std::fread(out.data(), 1, out.size(), ff), out.size());
    std::fclose(ff);
  };
  std::vector<uint8_t> conditioned_blob, plain_blob;
  first_blob("1", "conditioned_fp4.trevik", conditioned_blob);
  first_blob("0", "plain_fp4.trevik", plain_blob);
  // An NVFP4 block packs 64 values into 36 bytes: four scale bytes, then 32 bytes of 4-bit codes.
  // Each matrix has 256 blocks, so the blob is 768 * 36 + 16 = 27664 bytes.
  ASSERT_EQ(conditioned_blob.size(), 3u * 64 * 4 * 36 + 16);
  ASSERT_EQ(plain_blob.size(), conditioned_blob.size());
  const uint64_t tail_at = conditioned_blob.size() - 16;
  float tail[4] = {};
  std::memcpy(tail, conditioned_blob.data() + tail_at, 16);
  // Exact comparison is fine here, since 3/16 and 1/8 have exact float values.
  EXPECT_EQ(tail[0], 3.0f / 16);
  EXPECT_EQ(tail[1], 3.0f / 16);
  EXPECT_EQ(tail[2], 1.0f / 8);
  EXPECT_EQ(tail[3], 0.0f);
  uint64_t halved = 0, kept = 0, other = 0;
  for (uint64_t b = 0; b < tail_at; b += 36) {
    EXPECT_EQ(std::memcmp(conditioned_blob.data() + b + 4, plain_blob.data() + b + 4, 32), 0) << "block at " << b;
    for (uint64_t k = 0; k < 4; ++k) {
      const int c = conditioned_blob[b + k], p = plain_blob[b + k];
      if (c == p)
        ++kept;
      else if (c == p - 8 && ((p >> 3) & 15) > 1)
        ++halved;
      else
        ++other;
    }
  }
  EXPECT_EQ(other, 0u);
  EXPECT_GT(halved, 0.45 * 3072);
  EXPECT_LT(halved, 0.55 * 3072);
  EXPECT_EQ(halved + kept, 3072u);
}

// The example description: every shared reader accepts what packgen wrote.
TEST(Roundtrip, ExampleDescriptionPassesEveryReader) {
  // lexically_normal folds the ".." parts as text, without looking at the file system.
  const auto example =
      (std::filesystem::path(TREVIK_TEST_DATA_DIR) / "../../../tools/packgen/examples/tiny-moe.txt").lexically_normal();
  std::ifstream in(example);
  ASSERT_TRUE(in) << example;
  std::stringstream text;
  text << in.rdbuf();
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(text.str(), spec, error)) << error;
  TempDir dir;
  const std::string path = dir.file("tiny.trevik");
  ASSERT_TRUE(pg::write_pack(spec, path, error)) << error;

  PackFile pack;
  ASSERT_TRUE(pack.open(path, error)) << error;
  ASSERT_TRUE(pack.load_meta(error)) << error;
  ASSERT_TRUE(register_virtual_gguf(pack, error)) << error;
  // Only the success of the registration is tested here. The readers below work on pack directly.
  unregister_virtual_gguf_path(path);

  Hc8Table::Map hc8;
  ASSERT_TRUE(Hc8Table::read(pack.section("hc8"), hc8, error)) << error;
  ASSERT_EQ(hc8.size(), 1u);
  EXPECT_EQ(hc8.begin()->second.groups, 8u);
  ASSERT_TRUE(HcFp8Table::read(pack, error)) << error;
  EXPECT_NE(HcFp8Table::find("blk.0.hc_post", 4, 256), nullptr);
  // read filled a table shared by the whole process, so it is emptied to keep this test's entries
  // from reaching others. The hc8 map above is local and needs no such step.
  HcFp8Table::clear();

  PackSections sections = pack.section_set();
  DenseIndexSources sources;
  sources.index = sections.dense_index;
  sources.sources[0] = sections.dense;
  uint64_t arena = 0;
  // Must come before load, which takes the arena size computed here.
  ASSERT_TRUE(DenseIndex::total_bytes(sources.index, arena, error, nullptr)) << error;
  DenseTensors tensors;
  core::LoadPlan plan;
  // The base 0x10000 is a bare number with no memory allocated for it in this test; load is also
  // handed a LoadPlan.
  ASSERT_TRUE(DenseIndex::load(tensors, sources, 0x10000, arena, error, nullptr, true, &plan)) << error;
  EXPECT_EQ(tensors.entries.size(), 3u);
  EXPECT_EQ(tensors.promoted, 2);

  std::vector<uint8_t> layout;
  ASSERT_TRUE(pack.read_section("experts.layout", layout, error)) << error;
  // The parsed layout is kept in shared state and read back through expert_layout(), so this call
  // must succeed before the next check means anything.
  ASSERT_TRUE(load_expert_layout(std::string(layout.begin(), layout.end()), 2, 8, error, 256, 256, 0)) << error;
  EXPECT_EQ(expert_layout().total_bytes, pack.find_entry("experts")->size);

  EXPECT_EQ(read_model_facts(pack).quant, "Q4_K");  // the experts' gate type holds the most bytes
}

}  // namespace
}  // namespace trevik::pack
