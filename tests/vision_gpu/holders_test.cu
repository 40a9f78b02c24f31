// The encoder holders: loading from a pack section, the token budget of the lent region, the
// picture entry, and the arena's hooks counted by fakes.
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "gpu_test_util.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/vision_host.h"

namespace trevik::vision {
namespace {

using namespace trevik::vision::testing;

struct SectionFile {
  pack::PackSection section;
  explicit SectionFile(const pg::GgufSpec& spec, const std::string& name) {
    section.path = temp_path(name);
    std::string error;
    EXPECT_TRUE(pg::write_gguf(spec, section.path, error)) << error;
  }
  ~SectionFile() { std::filesystem::remove(section.path); }
};

SectionFile& row_end_file() {
  static SectionFile f(row_end_projector_spec(), "hy");
  return f;
}

RgbImage picture(int w, int h) {
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 37 % 251);
  return img;
}

PictureGrid grid_of(int merged_cols, int merged_rows) {
  PictureGrid g;
  g.size = pack_size(32 * merged_cols, 32 * merged_rows);
  g.patch_cols = 2 * merged_cols;
  g.patch_rows = 2 * merged_rows;
  g.merged_cols = merged_cols;
  g.merged_rows = merged_rows;
  return g;
}

TEST(PictureGrid, SizesAndRefusals) {
  PictureGrid g;
  std::string error;
  ASSERT_TRUE(picture_grid(448, 448, g, error));
  EXPECT_EQ(g.merged_cols, 14);
  EXPECT_EQ(g.merged_rows, 14);
  EXPECT_EQ(g.patch_cols, 28);
  EXPECT_EQ(g.size, pack_size(448, 448));
  EXPECT_FALSE(picture_grid(0, 10, g, error));
  EXPECT_EQ(error, "an empty image");
  EXPECT_FALSE(picture_grid(2010, 10, g, error));
  EXPECT_EQ(error, "the image is 2010x10; the aspect ratio must stay under 200");
  EXPECT_TRUE(picture_grid(2000, 10, g, error));
}

TEST(VisionHost, EmptyHostAndLoadRefusals) {
  VisionHost host;
  EXPECT_EQ(host.device_bytes(), 0u);
  EXPECT_EQ(host.work_bytes(grid_of(20, 15)), 0u);
  std::vector<float> rows;
  int tokens = 0;
  uint64_t tg = 0;
  std::string error;
  EXPECT_FALSE(host.encode(picture(64, 64), grid_of(2, 2), rows, tokens, tg, error));
  EXPECT_EQ(error, "started without --vision");

  EXPECT_FALSE(host.load(pack::PackSection{}, 64, error));
  EXPECT_EQ(error, "--vision needs the pack's vision/mmproj section (convert with --mmproj)");
  EncoderFixtureOptions o;
  o.zero = true;
  SectionFile merger(merger_projector_spec(o), "merger");
  EXPECT_FALSE(host.load(merger.section, 64, error));
  EXPECT_EQ(error, "not a hy_v4_flash projector (architecture 'clip', projector 'qwen3vl_merger')");
  host.warmup_side = 64;
  EXPECT_FALSE(host.load(row_end_file().section, 128, error));
  EXPECT_EQ(error, "the vision projector's width differs from the model's");
  EXPECT_EQ(host.encoder, nullptr);
}

TEST(VisionHost, TokenBudgetsReuseAndReplacement) {
  VisionHost host;
  host.warmup_side = 64;
  std::string error;
  ASSERT_TRUE(host.load(row_end_file().section, 64, error)) << error;
  ASSERT_NE(host.encoder, nullptr);
  EXPECT_EQ(host.work, nullptr) << "the warm-up gives its region back";
  EXPECT_EQ(host.device_bytes(), gpu_encoder_weight_bytes(host.encoder.get()));
  GpuEncoder* e = host.encoder.get();
  EXPECT_EQ(host.work_bytes(grid_of(20, 15)), gpu_encoder_region_bytes(e, 1024));
  EXPECT_EQ(host.work_bytes(grid_of(70, 70)), gpu_encoder_region_bytes(e, 4096));
  EXPECT_EQ(host.work_bytes(grid_of(50, 40)), gpu_encoder_region_bytes(e, 2000));

  // A small picture: the region is raised to 1024 tokens; 3 merged columns with a row end each.
  std::vector<float> rows;
  int tokens = 0;
  uint64_t tg = 0;
  const PictureGrid small = grid_of(2, 3);
  ASSERT_TRUE(host.encode(picture(64, 96), small, rows, tokens, tg, error)) << error;
  EXPECT_EQ(host.work_tokens, 1024);
  EXPECT_EQ(tokens, 9);
  EXPECT_EQ(tg, pack_size(3, 3));
  EXPECT_EQ(rows.size(), 9u * 64);
  // Every merged row ends with the projector's row-end embedding, unchanged.
  ProjectorFile file;
  ASSERT_TRUE(file.open(row_end_file().section, error, "hy_v4_flash")) << error;
  const auto* newline = static_cast<const float*>(tensor_data(file.tensors.at("v.image_newline")));
  for (int line = 0; line < 3; ++line)
    for (int c = 0; c < 64; ++c) ASSERT_EQ(rows[(line * 3 + 2) * 64 + c], newline[c]) << line << " " << c;
  EXPECT_NE(rows[0], newline[0]);
  file.close();
  // A 2000-token grid replaces the region; a smaller picture then reuses it.
  ASSERT_TRUE(host.reserve_work(grid_of(50, 40), error)) << error;
  EXPECT_EQ(host.work_tokens, 2000);
  void* held = host.work;
  std::vector<float> again;
  ASSERT_TRUE(host.encode(picture(64, 96), small, again, tokens, tg, error)) << error;
  EXPECT_EQ(host.work, held);
  EXPECT_EQ(host.work_tokens, 2000);
  EXPECT_EQ(again, rows);
  host.release_work();
  EXPECT_EQ(host.work, nullptr);
  EXPECT_EQ(host.work_tokens, 0);
}

TEST(VisionHost, PicturesOverTheCapFailInTheEncoder) {
  VisionHost host;
  host.warmup_side = 64;
  std::string error;
  ASSERT_TRUE(host.load(row_end_file().section, 64, error)) << error;
  std::vector<float> rows;
  int tokens = 0;
  uint64_t tg = 0;
  EXPECT_FALSE(host.encode(picture(70 * 32, 70 * 32), grid_of(70, 70), rows, tokens, tg, error));
  EXPECT_EQ(error, "the vision encoder failed: image outside the sized range");
  EXPECT_EQ(host.work_tokens, 4096) << "a failed encode keeps the region";
}

TEST(ArenaVisionHost, HooksAreMovedCalledOnceAndNotOnDestruction) {
  int room = 0, back = 0;
  uint64_t asked = 0;
  {
    ArenaVisionHost host;
    ArenaCallbacks cb{[&](uint64_t bytes, std::string&) {
                        ++room;
                        asked = bytes;
                        return true;
                      },
                      [&] { ++back; }};
    host.set_callbacks(std::move(cb));
    EXPECT_FALSE(cb.make_room);
    EXPECT_FALSE(cb.give_back);
    EXPECT_EQ(host.device_bytes(), 0u);
    host.encoder.reset(gpu_encoder_new());
    ProjectorFile file;
    std::string error;
    ASSERT_TRUE(file.open(row_end_file().section, error, "hy_v4_flash")) << error;
    ASSERT_TRUE(gpu_encoder_load(host.encoder.get(), file, true, error)) << error;
    ASSERT_TRUE(gpu_encoder_init(host.encoder.get(), error)) << error;
    file.close();
    EXPECT_EQ(host.device_bytes(), gpu_encoder_weight_bytes(host.encoder.get()));
    ASSERT_TRUE(host.arena.reserve(host.encoder.get(), 4, error)) << error;
    EXPECT_EQ(asked, gpu_encoder_region_bytes(host.encoder.get(), 4));
    host.arena.release_hooked();
    host.arena.release_hooked();
    EXPECT_EQ(room, 1);
    EXPECT_EQ(back, 1);
    ASSERT_TRUE(host.arena.reserve(host.encoder.get(), 4, error)) << error;
    EXPECT_EQ(host.arena.tokens, 4);
  }
  EXPECT_EQ(room, 2);
  EXPECT_EQ(back, 1) << "destruction frees the region without giving the memory back";
}

}  // namespace
}  // namespace trevik::vision

namespace trevik::vision {
namespace {

// On a card of 1 GiB a region of 1.5 GiB cannot be had; the child process owns its own cards.
void allocate_on_a_small_card() {
  hostcuda::configure_cards("sm120:1g");
  trevik::platform::reset_device_caches();
  void* region = nullptr;
  std::string error;
  const bool ok = allocate_encoder_region(region, 1610612736ull, error);
  std::fprintf(stderr, "%s\n", error.c_str());
  std::exit(ok || region != nullptr || cudaGetLastError() != cudaSuccess ? 1 : 0);
}

TEST(EncoderRegion, AFailedAllocationNamesItsSizeInMiB) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(allocate_on_a_small_card(), ::testing::ExitedWithCode(0),
              "no device memory for the image encoder \\(1536 MiB\\)");
}

}  // namespace
}  // namespace trevik::vision
