/*
 * Builds small GGUF files in memory, writes them to a temporary folder and opens them through
 * ProjectorFile. A test starts from small_projector_spec(), edits its metadata, tensors or faults,
 * turns it into bytes with pg::gguf_bytes() and passes them to write(), whose PackSection goes to
 * open(). Successful opens are compared with the numbers in the spec, and failures with the exact
 * error text, so changing a message in the reader means changing it here too. The tests also pin
 * down what state a ProjectorFile holds after a failed open, a failed lookup, a second open and a
 * close.
 */
#include "vision/input/projector_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/vision/projector_fixture.h"

namespace trevik::vision {
namespace {

using namespace trevik::vision::testing;

// Gives a test its own folder, named after the process id and the test, so that test processes
// running side by side do not overwrite one another's files. The ProjectorFile objects are locals
// of the test bodies and are destroyed before TearDown removes the folder.
class ProjectorFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("trevik_projector_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the bytes after `prefix` padding bytes and returns the section.
  pack::PackSection write(const std::vector<uint8_t>& bytes, uint64_t prefix = 0,
                          const std::string& name = "p") {
    const std::string path = (dir_ / name).string();
    std::ofstream f(path, std::ios::binary);
    // The padding moves the section away from the start of the file. It is counted in offset but
    // not in recorded_size: 100 padding bytes before a 900-byte image give offset 100 and
    // recorded_size 900.
    std::vector<char> pad(prefix, 'x');
    f.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The reader opens the file by path, so the buffered bytes must reach it before the section is
    // handed out.
    f.close();
    pack::PackSection s;
    s.path = path;
    s.offset = prefix;
    s.recorded_size = bytes.size();
    return s;
  }

  // Opens the spec's bytes and returns the error text, which is empty on success. Besides the
  // message it checks two rules for the caller: open() fails exactly when it sets an error, and a
  // failed open leaves neither data nor tensors behind.
  std::string open_error(const pg::GgufSpec& spec, const char* expected = "qwen3vl_merger") {
    ProjectorFile p;
    std::string error;
    const bool ok = p.open(write(pg::gguf_bytes(spec)), error, expected);
    EXPECT_EQ(ok, error.empty());
    if (!ok) {
      EXPECT_EQ(p.data, nullptr);
      EXPECT_TRUE(p.tensors.empty());
    }
    return error;
  }

  std::filesystem::path dir_;
};

TEST_F(ProjectorFileTest, ReadsHyperParametersNormalisationAndTensors) {
  pg::GgufSpec spec = small_projector_spec();
  const std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  ProjectorFile p;
  std::string error;
  ASSERT_TRUE(p.open(write(bytes), error, "qwen3vl_merger")) << error;
  // A section at offset 0 is read directly; the one at offset 100 in MappedAndDirectReadsAgree is
  // mapped.
  EXPECT_FALSE(p.mapped);
  EXPECT_EQ(p.size, bytes.size());
  EXPECT_EQ(p.image_size, 768);
  EXPECT_EQ(p.patch_size, 16);
  EXPECT_EQ(p.embedding_length, 1152);
  EXPECT_EQ(p.feed_forward_length, 4304);
  EXPECT_EQ(p.block_count, 2);
  EXPECT_EQ(p.head_count, 16);
  // The spec has no merge key, so 2 is the default. The zeros expected below for image_min_pixels
  // and rope_freq_base likewise stand for keys the file lacks.
  EXPECT_EQ(p.spatial_merge_size, 2);
  EXPECT_EQ(p.projection_dim, 64);
  EXPECT_EQ(p.image_min_pixels, 0);
  EXPECT_FLOAT_EQ(p.layer_norm_epsilon, 1e-5f);
  EXPECT_EQ(p.rope_freq_base, 0.0f);
  EXPECT_EQ(p.image_mean[1], 0.25f);
  EXPECT_EQ(p.image_std[2], 2.0f);
  EXPECT_EQ(p.projector, "qwen3vl_merger");
  ASSERT_EQ(p.tensors.size(), 2u);

  // The third argument is a count of elements, not bytes: the shape 8 x 3 gives 24, and at 4 bytes
  // each the tensor takes 96 bytes.
  const pack::TensorInfo* a = p.tensor("v.a", kTypeF32, 24, error);
  ASSERT_NE(a, nullptr) << error;
  EXPECT_EQ(a->bytes, 96u);
  // Tensors are written in name order at 32-byte alignment after the header.
  const uint8_t* image = p.data;
  const uint64_t a_at = static_cast<uint64_t>(static_cast<const uint8_t*>(tensor_data(*a)) - image);
  EXPECT_EQ(a_at % 32, 0u);
  EXPECT_EQ(std::memcmp(tensor_data(*a), bytes.data() + a_at, 96), 0);
  const pack::TensorInfo* b = p.tensor("v.b", kTypeBF16, 5, error);
  ASSERT_NE(b, nullptr);
  // 96 is a multiple of 32, so v.b follows v.a with no gap.
  EXPECT_EQ(static_cast<const uint8_t*>(tensor_data(*b)) - image, static_cast<ptrdiff_t>(a_at + 96));

  // A wrong type and a wrong element count give the same message, while an unknown name gets its
  // own. None of these lookups closes the file.
  EXPECT_EQ(p.tensor("v.a", kTypeBF16, 24, error), nullptr);
  EXPECT_EQ(error, "tensor v.a has an unexpected type or size");
  EXPECT_EQ(p.tensor("v.a", kTypeF32, 23, error), nullptr);
  EXPECT_EQ(error, "tensor v.a has an unexpected type or size");
  EXPECT_NE(p.data, nullptr) << "a failed lookup leaves the file open";
  EXPECT_EQ(p.find("v.missing"), nullptr);
  EXPECT_EQ(p.tensor("v.missing", kTypeF32, 1, error), nullptr);
  EXPECT_EQ(error, "the projector has no tensor v.missing");

  // Closing drops the data and the tensor directory, so a lookup now reports the tensor as absent,
  // but the hyper-parameters that were read stay available.
  p.close();
  EXPECT_EQ(p.data, nullptr);
  EXPECT_EQ(p.tensor("v.a", kTypeF32, 24, error), nullptr);
  EXPECT_EQ(error, "the projector has no tensor v.a");
  EXPECT_EQ(p.projection_dim, 64);
}

TEST_F(ProjectorFileTest, MappedAndDirectReadsAgree) {
  const std::vector<uint8_t> bytes = pg::gguf_bytes(small_projector_spec());
  ProjectorFile direct, mapped;
  std::string error;
  ASSERT_TRUE(direct.open(write(bytes, 0, "direct"), error, "qwen3vl_merger")) << error;
  // The comparison below holds only if data points at the section's first byte, past the 100
  // padding bytes, and not at the start of the file.
  ASSERT_TRUE(mapped.open(write(bytes, 100, "mapped"), error, "qwen3vl_merger")) << error;
  EXPECT_FALSE(direct.mapped);
  EXPECT_TRUE(mapped.mapped);
  EXPECT_EQ(std::memcmp(direct.data, mapped.data, bytes.size()), 0);
  EXPECT_EQ(mapped.block_count, direct.block_count);
  EXPECT_EQ(mapped.image_std[2], direct.image_std[2]);
  ASSERT_EQ(mapped.tensors.size(), direct.tensors.size());
  for (const auto& [name, t] : direct.tensors) {
    const pack::TensorInfo* m = mapped.find(name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->shape, t.shape);
    EXPECT_EQ(m->bytes, t.bytes);
    // The two images lie at different addresses, so positions are compared relative to their own
    // data pointers.
    EXPECT_EQ(static_cast<const uint8_t*>(tensor_data(*m)) - mapped.data,
              static_cast<const uint8_t*>(tensor_data(t)) - direct.data);
    EXPECT_EQ(std::memcmp(tensor_data(*m), tensor_data(t), t.bytes), 0);
  }
}

TEST_F(ProjectorFileTest, SectionAndFileFailures) {
  ProjectorFile p;
  std::string error;
  pack::PackSection missing;
  missing.path = (dir_ / "nothing").string();
  EXPECT_FALSE(p.open(missing, error, "qwen3vl_merger"));
  EXPECT_EQ(error, "cannot open " + missing.path);

  // A section of 31 zero bytes is refused for its size: the message is about reading, not about
  // the GGUF format.
  const pack::PackSection small = write(std::vector<uint8_t>(31, 0), 0, "small");
  EXPECT_FALSE(p.open(small, error, "qwen3vl_merger"));
  EXPECT_EQ(error, "cannot read " + small.path);

  pack::PackSection past = write(std::vector<uint8_t>(64, 0), 0, "past");
  // The section claims one byte more than the 64 in the file, so the read must fail instead of
  // returning a short image.
  past.recorded_size = 65;
  EXPECT_FALSE(p.open(past, error, "qwen3vl_merger"));
  EXPECT_EQ(error, "cannot read " + past.path);

  // 64 bytes are enough to get past the size check, so this content reaches the check of the
  // format itself.
  const pack::PackSection other = write(std::vector<uint8_t>(64, 'Z'), 0, "other");
  EXPECT_FALSE(p.open(other, error, "qwen3vl_merger"));
  EXPECT_EQ(error, other.path + " is not a GGUF file");
}

// One edit to a valid spec and the exact message that open() must then give.
struct OpenCase {
  const char* name;
  std::function<void(pg::GgufSpec&)> change;
  std::string error;  // empty: opens
};

TEST_F(ProjectorFileTest, HeaderMetadataAndDirectoryMessages) {
  // Most entries break one thing, so the message shows which check fired. For example, 3000000000
  // is a number but exceeds the largest 32-bit int, 2147483647, and is out of range rather than
  // invalid; 7 heads do not divide the embedding length 1152, since 7 x 164 = 1148.
  const std::vector<OpenCase> cases = {
      {"version 2", [](pg::GgufSpec& s) { s.faults.version = 2; }, "unsupported GGUF version"},
      {"metadata count too large", [](pg::GgufSpec& s) { s.faults.kv_count = 1u << 30; },
       "truncated GGUF metadata"},
      {"metadata cut", [](pg::GgufSpec& s) { s.faults.truncate_to = 300; }, "truncated GGUF metadata"},
      {"other projector", [](pg::GgufSpec& s) { set_kv(s, "clip.projector_type", pg::kv_string("gemma4v")); },
       "not a qwen3vl_merger projector (architecture 'clip', projector 'gemma4v')"},
      {"no architecture", [](pg::GgufSpec& s) { drop_kv(s, "general.architecture"); },
       "not a qwen3vl_merger projector (architecture '', projector 'qwen3vl_merger')"},
      {"later projector key decides",
       [](pg::GgufSpec& s) { set_kv(s, "clip.vision.projector_type", pg::kv_string("gemma4v")); },
       "not a qwen3vl_merger projector (architecture 'clip', projector 'gemma4v')"},
      {"later projector key decides (2)",
       [](pg::GgufSpec& s) {
         // This key is replaced in its place near the front, while the next one is new and goes to
         // the end of the metadata. The reader meets the accepted type last, so the file opens.
         set_kv(s, "clip.projector_type", pg::kv_string("gemma4v"));
         set_kv(s, "clip.vision.projector_type", pg::kv_string("qwen3vl_merger"));
       },
       ""},
      {"image size as string",
       [](pg::GgufSpec& s) { set_kv(s, "clip.vision.image_size", pg::kv_string("768")); },
       "missing or invalid metadata clip.vision.image_size"},
      {"image size out of range",
       [](pg::GgufSpec& s) { set_kv(s, "clip.vision.image_size", pg::kv_u64(3000000000ull)); },
       "out-of-range metadata clip.vision.image_size"},
      {"first missing key named",
       [](pg::GgufSpec& s) {
         // Both keys are gone and patch_size is reported, so the order in which the reader asks
         // for keys decides, not the order of removal here.
         drop_kv(s, "clip.vision.block_count");
         drop_kv(s, "clip.vision.patch_size");
       },
       "missing or invalid metadata clip.vision.patch_size"},
      {"head count does not divide",
       [](pg::GgufSpec& s) { set_kv(s, "clip.vision.attention.head_count", pg::kv_u32(7)); },
       "invalid projector hyper-parameters"},
      {"negative epsilon",
       [](pg::GgufSpec& s) { set_kv(s, "clip.vision.attention.layer_norm_epsilon", pg::kv_f32(-1.0f)); },
       "invalid projector hyper-parameters"},
      {"four means",
       [](pg::GgufSpec& s) {
         // Exactly three values are accepted. An array of four counts as missing, whereas three
         // values with a zero among the std entries count as invalid.
         set_kv(s, "clip.vision.image_mean",
                pg::kv_array(gt::FLOAT32, {pg::kv_f32(0), pg::kv_f32(0), pg::kv_f32(0), pg::kv_f32(0)}));
       },
       "missing metadata clip.vision.image_mean"},
      {"zero std",
       [](pg::GgufSpec& s) {
         set_kv(s, "clip.vision.image_std",
                pg::kv_array(gt::FLOAT32, {pg::kv_f32(1), pg::kv_f32(0), pg::kv_f32(1)}));
       },
       "invalid metadata clip.vision.image_std"},
      {"no std", [](pg::GgufSpec& s) { drop_kv(s, "clip.vision.image_std"); },
       "missing metadata clip.vision.image_std"},
      {"alignment 48",
       [](pg::GgufSpec& s) {
         // The key tells the reader the alignment and s.alignment sets the writer's layout, so
         // both change together. 48 is 32 + 16 and hence no power of two; 33554432 below is one,
         // but it is refused for its size.
         set_kv(s, "general.alignment", pg::kv_u32(48));
         s.alignment = 48;
       },
       "general.alignment must be a power of two"},
      {"alignment 0", [](pg::GgufSpec& s) { set_kv(s, "general.alignment", pg::kv_u32(0)); },
       "invalid general.alignment"},
      {"alignment 2^25", [](pg::GgufSpec& s) { set_kv(s, "general.alignment", pg::kv_u32(33554432)); },
       "invalid general.alignment"},
      {"alignment 64",
       [](pg::GgufSpec& s) {
         // With key and layout both at 64, the reader finds the tensors where the writer put them.
         set_kv(s, "general.alignment", pg::kv_u32(64));
         s.alignment = 64;
       },
       ""},
      {"rank 5",
       [](pg::GgufSpec& s) {
         // The product is still 24 elements, as with 8 x 3, so only the number of dimensions is at
         // fault.
         s.tensors[0].shape = {1, 2, 3, 4, 1};
       },
       "bad tensor rank"},
      {"dimension 0",
       [](pg::GgufSpec& s) {
         // The shape has no elements, so the payload is given explicitly instead of being derived
         // from it.
         s.tensors[0].shape = {8, 0};
         s.tensors[0].bytes.assign(8, 0);
       },
       "bad tensor dimension"},
      {"Q8_0 tensor",
       [](pg::GgufSpec& s) {
         // 32 elements make one whole Q8_0 block, so the type is the only reason for refusal. The
         // new name shows that the message quotes the tensor.
         s.tensors[0].name = "v.patch_embd.weight";
         s.tensors[0].type = 8;
         s.tensors[0].shape = {32};
       },
       "tensor v.patch_embd.weight has an unsupported type 8"},
      {"tensor count too large", [](pg::GgufSpec& s) { s.faults.tensor_count = 1000; },
       "truncated GGUF tensor directory"},
  };
  for (const OpenCase& c : cases) {
    // A fresh spec per case keeps one edit from leaking into the next.
    pg::GgufSpec spec = small_projector_spec();
    c.change(spec);
    EXPECT_EQ(open_error(spec), c.error) << c.name;
  }
}

TEST_F(ProjectorFileTest, NumbersDefaultsAndMerge) {
  ProjectorFile p;
  std::string error;
  pg::GgufSpec spec = small_projector_spec();
  // A floating-point value is accepted for an integer field and cut, not rounded: 223.9 becomes
  // 223.
  set_kv(spec, "clip.vision.image_size", pg::kv_f64(223.9));
  // NaN falls back to the default 1e-6, unlike a negative epsilon, which makes the open fail.
  set_kv(spec, "clip.vision.attention.layer_norm_epsilon", pg::kv_f32(std::nanf("")));
  ASSERT_TRUE(p.open(write(pg::gguf_bytes(spec), 0, "a"), error, "qwen3vl_merger")) << error;
  EXPECT_EQ(p.image_size, 223);
  EXPECT_FLOAT_EQ(p.layer_norm_epsilon, 1e-6f);
  EXPECT_EQ(p.spatial_merge_size, 2);

  // The spec keeps its earlier edits from here on. The scale factor sets the merge size while it
  // stands alone; once spatial_merge_size is present as well, its 3 wins over the 4.
  set_kv(spec, "clip.vision.projector.scale_factor", pg::kv_u32(4));
  ASSERT_TRUE(p.open(write(pg::gguf_bytes(spec), 0, "b"), error, "qwen3vl_merger")) << error;
  EXPECT_EQ(p.spatial_merge_size, 4);
  set_kv(spec, "clip.vision.spatial_merge_size", pg::kv_i32(3));
  ASSERT_TRUE(p.open(write(pg::gguf_bytes(spec), 0, "c"), error, "qwen3vl_merger")) << error;
  EXPECT_EQ(p.spatial_merge_size, 3);

  // A long numeric array is skipped whole; a nested array is read element by element.
  std::vector<pg::GgufValue> many(5000, pg::kv_u32(1));
  set_kv(spec, "x.long", pg::kv_array(gt::UINT32, many));
  set_kv(spec, "x.nested", pg::kv_array(gt::ARRAY, {pg::kv_array(gt::UINT8, {pg::kv_u32(1)})}));
  ASSERT_TRUE(p.open(write(pg::gguf_bytes(spec), 0, "d"), error, "qwen3vl_merger")) << error;
  // Skipping either array by a wrong length would misplace whatever follows, so finding both
  // tensors shows that the reader landed on the right byte.
  EXPECT_EQ(p.tensors.size(), 2u);

  // A second open starts from the reset state.
  pg::GgufSpec bad = small_projector_spec();
  drop_kv(bad, "clip.vision.projection_dim");
  EXPECT_FALSE(p.open(write(pg::gguf_bytes(bad), 0, "e"), error, "qwen3vl_merger"));
  EXPECT_EQ(error, "missing or invalid metadata clip.vision.projection_dim");
  // The earlier opens had set this to 64, so 0 proves the reset.
  EXPECT_EQ(p.projection_dim, 0);
  EXPECT_EQ(p.block_count, 2) << "fields read before the failure stay";
  EXPECT_EQ(p.data, nullptr);
}

TEST_F(ProjectorFileTest, TensorRunningPastTheEnd) {
  pg::GgufSpec spec = small_projector_spec();
  std::vector<uint8_t> bytes = pg::gguf_bytes(spec);
  // v.b is the last tensor: 10 bytes ending at the end of the file. One byte less cuts it.
  bytes.pop_back();
  ProjectorFile p;
  std::string error;
  // write() records the shortened length, so section and file agree and the cut is noticed only
  // when v.b's extent is checked.
  EXPECT_FALSE(p.open(write(bytes), error, "qwen3vl_merger"));
  EXPECT_EQ(error, "tensor v.b runs past the end of the file");
}

TEST_F(ProjectorFileTest, DataStartAndDimensionOverflow) {
  // No tensors and the file ending with the directory, short of the next multiple of 32.
  pg::GgufSpec bare = small_projector_spec();
  bare.tensors.clear();
  // The writer adds no padding after the directory, but the metadata names no alignment, so the
  // reader still rounds the data start up to a multiple of 32.
  bare.alignment = 1;
  std::vector<uint8_t> bytes = pg::gguf_bytes(bare);
  ASSERT_NE(bytes.size() % 32, 0u);
  ProjectorFile p;
  std::string error;
  EXPECT_FALSE(p.open(write(bytes, 0, "short"), error, "qwen3vl_merger"));
  EXPECT_EQ(error, "GGUF tensor data starts past the end of the file");
  // Rounds up to the next multiple of 32, for example 500 to 512. The data then starts exactly at
  // the end of the file, which is valid when there are no tensors.
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  EXPECT_TRUE(p.open(write(bytes, 0, "padded"), error, "qwen3vl_merger")) << error;
  EXPECT_TRUE(p.tensors.empty());

  // Two dimensions of 2^32: their product does not fit 64 bits.
  pg::GgufSpec huge = small_projector_spec();
  // In 64-bit arithmetic the product 2^64 wraps to 0, so an unchecked multiplication would take
  // the tensor for an empty one.
  huge.tensors[0].shape = {uint64_t{1} << 32, uint64_t{1} << 32};
  huge.tensors[0].bytes.assign(16, 0);
  EXPECT_FALSE(p.open(write(pg::gguf_bytes(huge), 0, "huge"), error, "qwen3vl_merger"));
  EXPECT_EQ(error, "tensor v.a has invalid dimensions");
}

TEST_F(ProjectorFileTest, DataStartUsesThe32ByteDefault) {
  // Packed without padding, the header ends where the 106 tensor bytes begin.
  pg::GgufSpec packed = small_projector_spec();
  packed.alignment = 1;
  // 106 is the 96 bytes of v.a plus the 10 of v.b.
  const uint64_t header = pg::gguf_bytes(packed).size() - 106;
  // On a multiple of 32 the rounding would change nothing, and the test would pass even without
  // it.
  ASSERT_NE(header % 32, 0u) << "the fixture's header must not end on a multiple of 32";
  ProjectorFile p;
  std::string error;
  ASSERT_TRUE(p.open(write(pg::gguf_bytes(small_projector_spec())), error, "qwen3vl_merger")) << error;
  const uint8_t* first = static_cast<const uint8_t*>(tensor_data(*p.find("v.a")));
  // A header of 700 bytes, for example, puts the first tensor at 731 / 32 * 32 = 704.
  EXPECT_EQ(static_cast<uint64_t>(first - p.data), (header + 31) / 32 * 32);
}

}  // namespace
}  // namespace trevik::vision
