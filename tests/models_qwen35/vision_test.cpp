// Image input of the dense runtime: the encoder's set-up at load, the region lent per picture
// (reused, then grown), pictures and patch rows through the session, their rows read as a
// prompt, and the settings line. Most cases run on an encoder double that returns fixed rows;
// one runs the real encoder on a small picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dense/image_encoder.h"
#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen35/adapter.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/encoder_cuda.h"
#include "vision/input/projector_file.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

namespace vt = vision::testing;

// Stands in for the encoder: sizes grow with the tokens, every picture gives fixed rows (row r
// of a picture holds r + column / 1000), and each call is recorded.
class EncoderDouble final : public dense::ImageEncoderCalls {
 public:
  // Tests change these fields between calls to choose sizes and failures. An empty failure string
  // means that step succeeds.
  int32_t width = 256;  // the rows' width
  uint64_t bytes_per_token = 4096;
  std::string fail_stage, fail_encode;
  std::vector<int> staged;  // max_tokens of every stage
  std::vector<void*> regions;
  int releases = 0;
  std::string last;

  bool load(vision::GpuEncoder*, const vision::ProjectorFile&, std::string&) override { return true; }
  bool init(vision::GpuEncoder*, std::string&) override { return true; }
  uint64_t weight_bytes(const vision::GpuEncoder*) override { return 123456789; }
  // Gives 65,536 bytes plus a fixed amount per token, so 196 tokens need 868,352 bytes. Below one
  // token the size is 0.
  uint64_t region_bytes(const vision::GpuEncoder*, int max_tokens) override {
    return max_tokens < 1 ? 0 : 65536 + bytes_per_token * static_cast<uint64_t>(max_tokens);
  }
  // The call is recorded before the failure is decided, so a refused stage still shows up in
  // staged and regions.
  bool stage(vision::GpuEncoder*, void* region, uint64_t, int max_tokens, std::string& error) override {
    staged.push_back(max_tokens);
    regions.push_back(region);
    if (!fail_stage.empty()) error = fail_stage;
    return fail_stage.empty();
  }
  void release_region(vision::GpuEncoder*) override { ++releases; }
  // Checks the input as 16-pixel patches of 768 values (16 x 16 x 3), then adds one row for each
  // 32-pixel square. A 448 x 448 picture needs 28 x 28 patches and gives 14 x 14 = 196 rows. Rows
  // are appended, and on failure nothing is added, which lets tests check that earlier rows
  // survive.
  bool encode(vision::GpuEncoder*, const std::vector<float>& patches, vision::PackedSize size,
              std::vector<float>& out) override {
    const int32_t w = vision::packed_width(size), h = vision::packed_height(size);
    if (!fail_encode.empty() || patches.size() != static_cast<size_t>(w / 16) * (h / 16) * 768) {
      last = fail_encode.empty() ? "patch rows do not match the picture" : fail_encode;
      return false;
    }
    const std::vector<float> rows = expected(w / 32 * (h / 32));
    out.insert(out.end(), rows.begin(), rows.end());
    return true;
  }
  std::string last_error(const vision::GpuEncoder*) override { return last; }

  std::vector<float> expected(int32_t tokens) const {
    std::vector<float> rows;
    for (int32_t r = 0; r < tokens; ++r)
      for (int32_t c = 0; c < width; ++c) rows.push_back(static_cast<float>(r) + static_cast<float>(c) / 1000.0f);
    return rows;
  }
};

// Installs the double for the life of a scope and puts the previous calls back at the end. Declare
// it before the VisionStart: locals are destroyed in reverse order, so the session then ends while
// the double is still in place.
class DoubleScope {
 public:
  DoubleScope() { previous_ = dense::set_image_encoder_calls(&double_); }
  ~DoubleScope() { dense::set_image_encoder_calls(previous_); }
  EncoderDouble* operator->() { return &double_; }

 private:
  EncoderDouble double_;
  dense::ImageEncoderCalls* previous_ = nullptr;
};

// A projector that opens as "qwen3vl_merger" with the given output width.
std::vector<uint8_t> small_projector(int32_t width, const char* kind = "qwen3vl_merger") {
  pg::GgufSpec p = vt::small_projector_spec();
  vt::set_kv(p, "clip.vision.projection_dim", pg::kv_u32(static_cast<uint32_t>(width)));
  vt::set_kv(p, "clip.projector_type", pg::kv_string(kind));
  return pg::gguf_bytes(p);
}

// The tiny pack loaded through the adapter, with or without --vision and a projector section.
struct VisionStart {
  PackFolder folder;
  model::LoadedSessions loaded;
  model::Result result;
  std::string log;

  VisionStart(bool vision, const std::vector<uint8_t>& projector, int64_t context = 1024) {
    Qwen35Shape shape;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    // An empty projector means that the pack gets no vision section at all, not an empty one.
    if (!projector.empty()) spec.sections.emplace_back("vision/mmproj", projector);
    model::LoadRequest r;
    r.files = {folder.write(spec)};
    r.max_context = context;
    r.slots = 1;
    r.kv_pool = 1;
    r.vision = vision;
    // Only the log lines of the start are captured. The capture must be ended before the test goes
    // on, as GoogleTest allows one capture of stderr at a time.
    testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    log = testing::internal::GetCapturedStderr();
  }
  dense::Session& session() { return static_cast<dense::Session&>(*loaded.sessions.at(0)); }
  dense::Model& model() { return *session().model_; }
};

// An uncompressed 24-bit BMP of a gradient.
std::vector<uint8_t> bmp(int32_t w, int32_t h) {
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored in 16,
  // while 1000 pixels take exactly 3000.
  const int32_t stride = (w * 3 + 3) / 4 * 4;
  const uint32_t data = static_cast<uint32_t>(stride * h), size = 54 + data;
  std::vector<uint8_t> b(size, 0);
  // Copying byte by byte avoids unaligned writes, since fields such as the one at offset 2 are not
  // on a 4-byte boundary.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  put16(26, 1);
  put16(28, 24);
  put32(34, data);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[54 + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3];
      // The values wrap at 256, so a picture wider than that repeats its gradient.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
    }
  return b;
}

// Fills the rows a picture of this size would give, with values from -1 up to about 0.99 (254 /
// 127.5 - 1). The pattern depends only on the index, so two calls with the same size give equal
// rows.
std::vector<float> patch_rows(int32_t w, int32_t h) {
  std::vector<float> rows(static_cast<size_t>(w / 16) * (h / 16) * 768);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 255) / 127.5f - 1.0f;
  return rows;
}

// The input only points at rows and out, so rows must live until encode_video returns. The new
// rows are added behind whatever out already holds.
model::Result video(dense::Session& s, int32_t w, int32_t h, std::vector<float>& out) {
  const std::vector<float> rows = patch_rows(w, h);
  model::VideoInput v;
  v.patch_rows = rows.data();
  v.count = rows.size();
  v.width = w;
  v.height = h;
  v.embeddings = &out;
  return s.encode_video(v);
}

class DenseVision : public ::testing::Test {
 protected:
  ProductScope products;
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:4g"};
};

// Free memory is read before the start and again after the VisionStart is gone, so a refused start
// and a normal one must both give everything back.
TEST_F(DenseVision, SetUpRefusalsLeaveNoDeviceMemory) {
  DoubleScope encoder;
  struct Case {
    const char* what;
    bool vision;
    std::vector<uint8_t> projector;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no section", true, {}, "qwen35: --vision needs the pack's vision/mmproj section"},
      {"no section, no --vision", false, {}, ""},
      {"another width", true, small_projector(64), "qwen35: the vision projector's width differs from the model's"},
      {"another projector", true, small_projector(256, "hy_v4_flash"),
       "qwen35: vision: not a qwen3vl_merger projector (architecture 'clip', projector 'hy_v4_flash')"},
      {"the model's width", true, small_projector(256), ""},
  };
  for (const Case& c : cases) {
    const size_t before = device_free();
    {
      VisionStart t(c.vision, c.projector);
      EXPECT_EQ(t.result.message, c.want) << c.what;
      // The session is touched only after a start that worked. The staging line must be in the log
      // exactly when vision is on; the double's 123,456,789 bytes print as 0.11 GiB.
      if (c.want.empty() && t.result.ok()) {
        EXPECT_EQ(t.session().has_vision(), c.vision) << c.what;
        EXPECT_EQ(t.log.find("image encoder: 0.11 GiB staged in page-locked RAM, on the card per request") !=
                      std::string::npos,
                  c.vision)
            << t.log;
      }
    }
    EXPECT_EQ(device_free(), before) << c.what;
  }
}

// The pack does carry a projector here, so it is the missing setting alone that turns images off.
// Requests end with code 1, unlike the code 2 of a failure while encoding, and no region is taken
// and no weights are staged.
TEST_F(DenseVision, WithoutVisionNothingIsLent) {
  DoubleScope encoder;
  VisionStart t(false, small_projector(256));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  const size_t before = device_free();
  std::string error;
  EXPECT_FALSE(t.model().lend_encoder_region(196, error));
  EXPECT_EQ(error, "qwen35: started without --vision");
  EXPECT_EQ(t.model().encoder_region, nullptr);
  std::vector<float> out;
  const model::Result v = video(t.session(), 448, 448, out);
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.message, "qwen35: started without --vision");
  const std::vector<uint8_t> picture = bmp(64, 64);
  model::ImageBatch images;
  images.bytes = picture.data();
  images.size = picture.size();
  images.embeddings = &out;
  EXPECT_EQ(t.session().encode_images(images).code, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(device_free(), before);
  EXPECT_TRUE(encoder->staged.empty());
  // The spaces around the field make sure the whole value is compared, not just the start of a
  // longer number.
  EXPECT_NE(t.session().settings_line().find(" host_vision_bytes=0 "), std::string::npos);
}

// The region is lent at the first picture and kept for later ones that fit. It grows only when a
// picture needs more tokens, and refill_tier gives it back.
TEST_F(DenseVision, TheRegionIsReusedThenGrownAndGivenBack) {
  DoubleScope encoder;
  VisionStart t(true, small_projector(256));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Model& m = t.model();
  dense::Session& s = t.session();
  // Taken after loading, so it counts the model's own memory as used and shows only what the
  // region adds.
  const size_t before = device_free();
  std::vector<float> out;
  // 448 x 448: 28 x 28 patches, merged two by two into 196 tokens.
  ASSERT_EQ(video(s, 448, 448, out).code, 0);
  EXPECT_EQ(encoder->staged, std::vector<int>{196});
  void* first = m.encoder_region;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(m.encoder_region_bytes, 65536 + 4096 * 196u);
  EXPECT_EQ(out, encoder->expected(196));
  // A smaller picture keeps the region and its staged weights.
  ASSERT_EQ(video(s, 256, 256, out).code, 0);
  EXPECT_EQ(encoder->staged.size(), 1u);
  EXPECT_EQ(m.encoder_region, first);
  // Both pictures' rows are in out: 196 from the first and 64 from the second, as 256 / 32 = 8 on
  // each side.
  EXPECT_EQ(out.size(), (196u + 64u) * 256);
  // A larger one frees it (the encoder lets go first) and stages into a larger one.
  ASSERT_EQ(video(s, 640, 640, out).code, 0);
  // 640 / 32 = 20 on each side gives 400 tokens, more than the 196 the region was made for. The
  // second picture left no entry, as it needed no new staging.
  EXPECT_EQ(encoder->staged, (std::vector<int>{196, 400}));
  EXPECT_EQ(encoder->releases, 1);
  EXPECT_EQ(m.encoder_region_bytes, 65536 + 4096 * 400u);
  EXPECT_EQ(encoder->regions.back(), m.encoder_region);
  s.refill_tier();
  EXPECT_EQ(m.encoder_region, nullptr);
  EXPECT_EQ(m.encoder_region_bytes, 0u);
  EXPECT_EQ(encoder->releases, 2);
  EXPECT_EQ(device_free(), before);
  // With no region lent, a second call must not release again, so the count stays at 2.
  s.refill_tier();
  EXPECT_EQ(encoder->releases, 2);
}

// Covers the three points where a picture can fail: taking the region, staging the weights and
// encoding. In each one the caller's earlier rows must stay as they were.
TEST_F(DenseVision, FailuresLendNothingAndKeepTheRows) {
  DoubleScope encoder;
  VisionStart t(true, small_projector(256));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  const size_t before = device_free();
  // Three marked values stand for rows of earlier pictures. Any write to out, even one that is
  // followed by a failure, would show up in the comparisons below.
  std::vector<float> out(3, 7.0f);
  struct Case {
    const char* what;
    uint64_t bytes_per_token;
    std::string stage, encode;
    std::string want;
    bool lent;
  };
  // At 2^40 bytes per token no region for 196 tokens fits the 4 GB card. A failed stage gives its
  // region back, while a failed encode keeps it lent, since the staged weights can still serve the
  // next picture.
  const std::vector<Case> cases = {
      {"no room", 1ull << 40, "", "", "qwen35: no device memory for the image encoder (", false},
      {"stage", 4096, "the encoder's device region is too small", "", "the encoder's device region is too small",
       false},
      {"encode", 4096, "", "cuBLAS failed", "the vision encoder failed: cuBLAS failed", true},
  };
  for (const Case& c : cases) {
    encoder->bytes_per_token = c.bytes_per_token;
    encoder->fail_stage = c.stage;
    encoder->fail_encode = c.encode;
    const model::Result r = video(s, 448, 448, out);
    EXPECT_EQ(r.code, 2) << c.what;
    // Only the start is compared, because the message about missing room goes on after the
    // bracket.
    EXPECT_EQ(r.message.rfind(c.want, 0), 0u) << c.what << ": " << r.message;
    EXPECT_EQ(t.model().encoder_region != nullptr, c.lent) << c.what;
    EXPECT_EQ(out, std::vector<float>(3, 7.0f)) << c.what;
    // Gives the region back so the next case starts without one; otherwise it would reuse the
    // staged region and never reach its own failure.
    s.refill_tier();
    EXPECT_EQ(device_free(), before) << c.what;
  }
  const model::Result none = video(s, 448, 448, out);  // still failing to encode
  EXPECT_EQ(none.code, 2);
  encoder->fail_encode.clear();
  // The right signature but far less than a 54-byte header. The double works again by now, so the
  // refusal must come from reading the picture.
  const std::vector<uint8_t> junk = {'B', 'M', 1, 2, 3};
  model::ImageBatch images;
  images.bytes = junk.data();
  images.size = junk.size();
  images.embeddings = &out;
  const model::Result bad = s.encode_images(images);
  EXPECT_EQ(bad.code, 2);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_EQ(out, std::vector<float>(3, 7.0f));
}

// Follows a picture from its file bytes through the encoder and on into the prompt. The double's
// rows are predictable, so lost or reordered rows would be seen.
TEST_F(DenseVision, APictureIsEncodedOnTheTokenGridAndReadAsAPrompt) {
  DoubleScope encoder;
  VisionStart t(true, small_projector(256), 2048);
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  EXPECT_NE(s.settings_line().find(" host_vision_bytes=123456789 "), std::string::npos) << s.settings_line();
  const std::vector<uint8_t> picture = bmp(1000, 700);
  std::vector<float> out;
  int32_t rows = 0;
  model::ImageGrid grid;
  model::ImageBatch images;
  images.bytes = picture.data();
  images.size = picture.size();
  images.embeddings = &out;
  images.rows = &rows;
  images.grid = &grid;
  const model::Result r = s.encode_images(images);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(encoder->staged.size(), 1u);
  // The region is staged for exactly this picture's tokens, so the number of rows and the cells of
  // the grid must agree with it.
  const int32_t tokens = encoder->staged[0];
  EXPECT_EQ(rows, tokens);
  EXPECT_GE(tokens, 64);
  EXPECT_LE(tokens, 4096);
  EXPECT_EQ(grid.cols * grid.rows, tokens);
  EXPECT_GT(grid.cols, grid.rows) << "the picture is wider than high";
  // The aspect stays within one token of the picture's.
  EXPECT_NEAR(static_cast<double>(grid.cols) / grid.rows, 1000.0 / 700.0, 1.0 / grid.rows + 0.05);
  EXPECT_EQ(out, encoder->expected(tokens));
  // The rows read at position 5 on the grid: the rotary positions move on by the longer side.
  const int64_t shift = t.session().card.pos_shift;
  const model::Result read = s.prefill_embeddings(out.data(), rows, 5, grid);
  ASSERT_EQ(read.code, 0) << read.message;
  // The rows fill one cell each, but positions advance only by the grid's longer side, and
  // pos_shift keeps the difference. For a 31 x 22 grid that is 31 - 682 = -651. Without it, text
  // after the picture would get the wrong positions.
  EXPECT_EQ(s.card.pos_shift - shift, std::max(grid.cols, grid.rows) - tokens);
}

// The real encoder behind the model: a 64 x 64 picture gives the rows a standalone encoder of
// the same projector gives, bit for bit.
TEST_F(DenseVision, TheRealEncoderMatchesAStandaloneOne) {
  vt::EncoderFixtureOptions o;
  o.projection_dim = 256;
  const pg::GgufSpec projector = vt::merger_projector_spec(o);
  VisionStart t(true, pg::gguf_bytes(projector), 256);
  ASSERT_TRUE(t.result.ok()) << t.result.message;

  const std::string path = t.folder.path("projector.gguf");
  std::string error;
  ASSERT_TRUE(pg::write_gguf(projector, path, error)) << error;
  pack::PackSection section;
  section.path = path;
  vision::ProjectorFile file;
  ASSERT_TRUE(file.open(section, error, "qwen3vl_merger")) << error;
  vision::GpuEncoderPtr alone(vision::gpu_encoder_new());
  // The standalone encoder goes through the steps in order: load, init, stage, encode. It is
  // staged for 4 tokens, as a 64 x 64 picture has 4 x 4 patches merged two by two.
  ASSERT_TRUE(vision::gpu_encoder_load(alone.get(), file, false, error)) << error;
  ASSERT_TRUE(vision::gpu_encoder_init(alone.get(), error)) << error;
  ASSERT_TRUE(vision::gpu_encoder_stage_owned(alone.get(), 4, error)) << error;
  std::vector<float> want;
  ASSERT_TRUE(vision::gpu_encoder_encode(alone.get(), patch_rows(64, 64), vision::pack_size(64, 64), want))
      << vision::gpu_encoder_last_error(alone.get());

  std::vector<float> got;
  const model::Result r = video(t.session(), 64, 64, got);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(got.size(), 4u * 256);
  // Compares 4 x 256 floats, or 4,096 bytes, with no tolerance. Both sides get the same patch
  // rows, so a difference would come from how the model loads, stages or calls the encoder.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
  // The session must have lent a region for exactly these 4 tokens, and its settings line must
  // report the real weight size.
  EXPECT_EQ(t.model().encoder_region_bytes, vision::gpu_encoder_region_bytes(alone.get(), 4));
  EXPECT_NE(t.session().settings_line().find(" host_vision_bytes=" +
                                             std::to_string(vision::gpu_encoder_weight_bytes(alone.get())) + " "),
            std::string::npos);
}

}  // namespace
}  // namespace trevik::test
