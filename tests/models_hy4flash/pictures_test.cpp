// Pictures in a hy4flash session: the picture geometry of the family's encoder, the `--vision`
// load step, `encode_images` (a picture file's rows of the model's width, the encoder's work
// buffers borrowing the expert tier's VRAM until `refill_tier`) and its refusals, and the rotary
// position of a draft's anchor after a picture.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/session_args.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "tests/support/bmp_picture.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/temp_tree.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/vision_host.h"

namespace trevik::models::hy4flash {
namespace {

namespace vt = vision::testing;
namespace pg = tools::packgen;

class Hy4Pictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    std::string error;
    plain_ = tree_->path("plain.trevik");
    ASSERT_TRUE(test::write_hy4flash_pack(test::Hy4PackSpec{}, plain_, error)) << error;
  }
  // The pack with the projector's section, written by the test that reads pictures.
  static std::string seeing() {
    test::Hy4PackSpec h;
    h.sections.emplace_back("vision/mmproj", pg::gguf_bytes(vt::row_end_projector_spec(h.n_embd, 900)));
    const std::string path = tree_->path("seeing.trevik");
    std::string error;
    EXPECT_TRUE(test::write_hy4flash_pack(h, path, error)) << error;
    return path;
  }
  static void TearDownTestSuite() { delete tree_; }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  model::Result load(const std::string& pack, bool vision, std::string& log) {
    sessions_.clear();
    model_.reset();
    cards_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>("5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model_->vision.warmup_side = 64;  // the encoder's check on load: a 2 x 2 grey picture
    model::LoadRequest q;
    q.files = {pack};
    q.max_context = 1024;
    q.pool_workers = 1;
    q.vision = vision;
    return test::hy4_load(*model_, q, sessions_, log);
  }
  Session& session() { return *static_cast<Session*>(sessions_.at(0).get()); }

  static test::TempTree* tree_;
  static std::string plain_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
};
test::TempTree* Hy4Pictures::tree_ = nullptr;
std::string Hy4Pictures::plain_;

// The sizes a picture is resized to (sides on the 32-pixel grid, 4 to 4096 merged rows, the
// shorter side at least 1/200 of the longer) and the refusals, in the encoder's words.
TEST(Hy4PictureGeometry, SizesAndRefusals) {
  struct Case {
    int32_t w, h;
    int32_t merged_cols, merged_rows;  // 0: refused
    const char* error;
  };
  const Case cases[] = {
      {448, 448, 14, 14, ""},
      {64, 96, 2, 3, ""},
      // Below 4 merged rows: scaled up by sqrt(4096 / 100) = 6.4, sides rounded up to 64.
      {10, 10, 2, 2, ""},
      // 125 x 94 rounded is past 4096: scaled down by sqrt(12e6 / 4194304), sides rounded down.
      {4000, 3000, 73, 55, ""},
      {6400, 32, 200, 1, ""},  // a ratio of 200 passes
      {6401, 32, 0, 0, "the image is 6401x32; the aspect ratio must stay under 200"},
      {32, 6401, 0, 0, "the image is 32x6401; the aspect ratio must stay under 200"},
      {0, 32, 0, 0, "an empty image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    vision::PictureGrid g;
    std::string error;
    const bool ok = vision::picture_grid(c.w, c.h, g, error);
    EXPECT_EQ(ok, c.merged_cols > 0);
    if (!ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(g.merged_cols, c.merged_cols);
    EXPECT_EQ(g.merged_rows, c.merged_rows);
    EXPECT_EQ(g.patch_cols, 2 * c.merged_cols);
    EXPECT_EQ(g.patch_rows, 2 * c.merged_rows);
    EXPECT_EQ(g.size, vision::pack_size(32 * c.merged_cols, 32 * c.merged_rows));
  }
}

// Without --vision the session refuses pictures (code 1). (--vision on a pack without the
// projector's section is one of the load refusals of model_test.cpp.)
TEST_F(Hy4Pictures, WithoutTheEncoder) {
  std::string log;
  model::Result r = load(plain_, false, log);
  ASSERT_EQ(r.code, 0) << r.message << log;
  Session& s = session();
  EXPECT_FALSE(s.has_vision());
  const std::vector<uint8_t> file = test::bmp_picture(64, 96);
  std::vector<float> rows;
  int32_t count = 0;
  model::ImageGrid grid;
  r = s.encode_images(model::ImageBatch{file.data(), file.size(), &rows, &count, &grid});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "hy4flash: started without --vision");
  EXPECT_TRUE(rows.empty());
  s.refill_tier();  // nothing lent: nothing to do
}

// With --vision a 64 x 96 picture (2 x 3 merged rows, a row end after each line: a grid of 3 x 3)
// becomes 9 rows of the model's width, the bits of the encoder run on its own over the decoded
// picture; the rows read as an image block. The refusals: a file that does not decode, a ratio
// past 200, no vector for the rows. When the card has no room for the encoder's work buffers, the
// tier gives some back (the side slots first, then the buffers' bytes of its VRAM) and
// `refill_tier` takes it all back; without a tier the reservation's text comes back.
TEST_F(Hy4Pictures, APictureFileBecomesRowsOfTheModelsWidth) {
  std::string log;
  model::Result r = load(seeing(), true, log);
  ASSERT_EQ(r.code, 0) << r.message << log;
  EXPECT_NE(log.find("image encoder staged: "), std::string::npos) << log;
  Session& s = session();
  ASSERT_TRUE(s.has_vision());
  const int W = s.hp.n_embd;
  const std::vector<uint8_t> file = test::bmp_picture(64, 96);
  std::vector<float> rows;
  int32_t count = 0;
  model::ImageGrid grid;
  const model::ImageBatch batch{file.data(), file.size(), &rows, &count, &grid};
  r = s.encode_images(batch);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(count, 9);
  EXPECT_EQ(grid.cols, 3);
  EXPECT_EQ(grid.rows, 3);
  ASSERT_EQ(rows.size(), size_t(9) * W);
  EXPECT_NE(model_->vision.work, nullptr);  // kept for the request's next picture
  {
    // The same encoder code over the same decoded picture: nothing may differ.
    std::string error;
    vision::VisionHost host;
    host.warmup_side = 64;
    ASSERT_TRUE(host.load(model_->pack.hp.mmproj_section, W, error)) << error;
    vision::RgbImage picture;
    ASSERT_TRUE(vision::load_image(file.data(), file.size(), picture, error, int64_t{64} << 20)) << error;
    vision::PictureGrid g;
    ASSERT_TRUE(vision::picture_grid(picture.width, picture.height, g, error)) << error;
    std::vector<float> want;
    int tokens = 0;
    uint64_t token_grid = 0;
    ASSERT_TRUE(host.encode(picture, g, want, tokens, token_grid, error)) << error;
    ASSERT_EQ(want.size(), rows.size());
    EXPECT_EQ(std::memcmp(want.data(), rows.data(), rows.size() * 4), 0);
  }
  s.refill_tier();
  EXPECT_EQ(model_->vision.work, nullptr);

  // The rows as an image block after 3 text positions, then a text window.
  const int32_t text[3] = {7, 300, 12};
  model::DecodeRequest d;
  d.tokens = text;
  d.count = 3;
  ASSERT_EQ(s.decode_window(d).code, 0);
  r = s.prefill_embeddings(rows.data(), count, 3, grid);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(s.has_picture);
  ASSERT_EQ(s.rope.rows.size(), 12u);
  EXPECT_EQ(s.rope.rows[11], (std::array<int32_t, 3>{3, 5, 5}));
  int32_t pick = -1;
  const int32_t next = 5;
  d.tokens = &next;
  d.count = 1;
  d.position = 12;
  d.last_pick = &pick;
  ASSERT_EQ(s.decode_window(d).code, 0);
  EXPECT_EQ(s.rope.rows[12], (std::array<int32_t, 3>{6, 6, 6}));

  // Refusals, in the decoder's and the geometry's words.
  const std::vector<uint8_t> junk(100, 7);
  r = s.encode_images(model::ImageBatch{junk.data(), junk.size(), &rows, &count, &grid});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message.rfind("hy4flash: ", 0), 0u) << r.message;
  const std::vector<uint8_t> thin = test::bmp_picture(6401, 32);
  r = s.encode_images(model::ImageBatch{thin.data(), thin.size(), &rows, &count, &grid});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "hy4flash: the image is 6401x32; the aspect ratio must stay under 200");
  r = s.encode_images(model::ImageBatch{file.data(), file.size(), nullptr, &count, &grid});
  EXPECT_EQ(r.message, "hy4flash: an image request without an embeddings vector");
  EXPECT_EQ(rows.size(), size_t(9) * W);  // nothing added by a refusal

  // A card that lacks half the tier's VRAM for the work buffers: the side slots go, then the tier
  // lends VRAM.
  core::ExpertTier& tier = *s.live.tier;
  const int64_t slots = tier.total_slots();
  const uint64_t tier_bytes = s.tier_lists().at(0).expert_bytes;
  ASSERT_GT(tier_bytes, 0u);
  vision::PictureGrid g;
  std::string error;
  ASSERT_TRUE(vision::picture_grid(64, 96, g, error));
  const uint64_t need = model_->vision.work_bytes(g);
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  ASSERT_GT(free, need);
  void* blocker = nullptr;
  ASSERT_EQ(cudaMalloc(&blocker, free - need + tier_bytes / 2), cudaSuccess);
  std::vector<float> again;
  r = s.encode_images(model::ImageBatch{file.data(), file.size(), &again, &count, &grid});
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(again, std::vector<float>(rows.begin(), rows.end()));
  EXPECT_TRUE(s.images_dropped_side);
  EXPECT_TRUE(s.images_lent);
  EXPECT_LT(tier.total_slots(), slots);
  cudaFree(blocker);
  s.refill_tier();
  EXPECT_FALSE(s.images_dropped_side);
  EXPECT_FALSE(s.images_lent);
  EXPECT_EQ(tier.total_slots(), slots);
  // Without a tier to borrow from, the reservation's refusal.
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&blocker, free - need / 2), cudaSuccess);
  std::shared_ptr<core::ExpertTier> parked;
  parked.swap(s.live.tier);
  r = s.encode_images(model::ImageBatch{file.data(), file.size(), &again, &count, &grid});
  parked.swap(s.live.tier);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message.rfind("hy4flash: no device memory for the image encoder (", 0), 0u) << r.message;
  EXPECT_FALSE(s.images_dropped_side);
  cudaFree(blocker);
}

// A draft's anchor after a picture: text positions go on from one past the largest value of the
// last triple held (positions 0 .. 99 held, the last triple's largest value 40: position 120
// drafts at 120 - 100 + 41 = 61); without a picture, the position itself.
TEST_F(Hy4Pictures, TheDraftsRotaryPosition) {
  std::string log;
  const model::Result r = load(plain_, false, log);
  ASSERT_EQ(r.code, 0) << r.message << log;
  Session& s = session();
  EXPECT_EQ(s.draft_rope_position(120), 120);
  s.rope.rows.assign(100, {0, 0, 0});
  s.rope.rows.back() = {30, 40, 35};
  s.has_picture = true;
  EXPECT_EQ(s.draft_rope_position(120), 61);
  EXPECT_EQ(s.draft_rope_position(100), 41);
  EXPECT_EQ(s.draft_rope_position(50), 1);  // the triple of position 49 is (0, 0, 0)
  s.has_picture = false;
  s.rope.rows.clear();
}

}  // namespace
}  // namespace trevik::models::hy4flash
