// The inkling2 image encoder on a one-block "inkling2v" projector: a picture file's rows, through
// the family's load (warm-up included) and encode, held to the plain CPU forward of the tower and
// projector; two pictures of a request share one work region; a picture's alpha plane flattens it
// over a checkerboard; the load's refusals in the family's words leave no encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "models/inkling2/vision.h"
#include "tests/models_inkling2/picture_reference.h"
#include "tests/support/bmp_picture.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/projector.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::picture_encoder {

namespace pg = tools::packgen;

// A BMP of the given pixels, top row first: 24 bits a pixel, or 32 with the alpha plane.
std::vector<uint8_t> bmp_of(const vision::RgbImage& img, const std::vector<uint8_t>* alpha) {
  const int32_t w = img.width, h = img.height, bytes = alpha ? 4 : 3;
  const int32_t pitch = test::bmp_pitch(w, bytes);
  std::vector<uint8_t> f = test::bmp_blank(w, h, bytes);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      uint8_t* at = &f[54 + static_cast<size_t>(h - 1 - y) * pitch + static_cast<size_t>(x) * bytes];
      for (int c = 0; c < 3; ++c) at[2 - c] = img.rgb[p * 3 + c];
      if (alpha) at[3] = (*alpha)[p];
    }
  return f;
}

pack::PackSection written(const pg::GgufSpec& spec, const std::string& path) {
  std::string error;
  EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
  pack::PackSection s;
  s.path = path;
  return s;
}

// Two pictures on one load: 60 x 40 pixels (2 x 1 tokens; the patches of its second column run
// past the right edge) and 40 x 40 (one token, the position table read unresampled). The
// warm-up is one token (TREVIK_HOST_WARMUP_SIDE), so that the region reserved for the first
// picture is the one the warm-up let go and the second picture reuses it.
//
// Tolerance: both sides round at the same points (BF16 product inputs, FP16 queries, keys,
// values and probabilities, BF16 attention output), the encoder summing in float where the
// reference sums in double. The tower's first rows agree to float error (3e-7 of their largest
// value after the pre-norm); from there a value within that error of a rounding midpoint goes
// the other way now and then, one BF16 step (2^-8 of the value) in a product's input, and the
// block's rows stand some 2e-4 apart. The merge rounds every tower row to BF16 again, so that
// about one merged value in twenty takes the other step, and the two products of the projector
// leave the output rows 1.0e-3 and 1.3e-3 of their largest value apart (observed): held to
// kRowsBound, 3e-3.
// A formula off anywhere moves the rows far more (the two rotary axes swapped: 0.065 and 0.1).
TEST(Inkling2PictureEncoder, PictureRowsMatchThePlainReference) {
  testing_support::ScopedCards cards("5090");
  test::ScopedEnv warmup("TREVIK_HOST_WARMUP_SIDE", "40");
  test::TempTree tree;
  const test::Inkling2ProjectorSpec shape;
  const pg::GgufSpec spec = test::inkling2_projector_gguf(shape);
  vision::ArenaVisionHost host;
  std::string error;
  ASSERT_TRUE(vision_load(host, written(spec, tree.path("mmproj.gguf")), 2304, error)) << error;
  ASSERT_NE(host.encoder, nullptr);
  EXPECT_EQ(host.arena.region, nullptr) << "the warm-up keeps no region";
  EXPECT_EQ(vision_region_bytes(host), vision::gpu_encoder_region_bytes(host.encoder.get(), kMaxImageTokens));
  const picture_ref::Weights weights(spec);
  struct Case {
    int32_t w, h, tokens, columns, rows;
  };
  void* region = nullptr;
  for (const Case& c : {Case{60, 40, 2, 2, 1}, Case{40, 40, 1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::vector<uint8_t> file = test::bmp_picture(c.w, c.h, static_cast<uint32_t>(c.w));
    std::vector<float> rows;
    int32_t tokens = 0;
    uint64_t grid = 0;
    ASSERT_TRUE(vision_encode(host, file.data(), file.size(), rows, tokens, grid, error)) << error;
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(grid, static_cast<uint64_t>(c.columns) | (static_cast<uint64_t>(c.rows) << 32));
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.tokens) * 2304);
    EXPECT_EQ(host.arena.tokens, kFewestRegionTokens);
    if (region == nullptr) region = host.arena.region;
    EXPECT_EQ(host.arena.region, region) << "the second picture reuses the first one's region";
    const picture_ref::Vec want = picture_ref::encode(weights, spec, picture_ref::bmp_pixels(file, c.w, c.h),
                                                      shape.blocks, 2304, shape.side);
    double top = 0;
    EXPECT_LE(picture_ref::rows_apart(want, rows, top), picture_ref::kRowsBound);
    EXPECT_GT(top, 0.1);
  }
  // A picture with an alpha plane reaches the encoder flattened over the checkerboard of 8-pixel
  // squares (153 on odd squares, 204 on even ones): its rows are those of the flattened picture
  // given without alpha, bit for bit.
  vision::RgbImage colours{40, 40, std::vector<uint8_t>(40 * 40 * 3)};
  std::vector<uint8_t> alpha(40 * 40);
  vision::RgbImage flat = colours;
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      const size_t p = static_cast<size_t>(y) * 40 + x;
      alpha[p] = static_cast<uint8_t>(1 + (7 * x + 13 * y) % 255);
      const uint32_t g = ((x / 8 + y / 8) & 1) != 0 ? 153 : 204;
      for (int c = 0; c < 3; ++c) {
        colours.rgb[p * 3 + c] = static_cast<uint8_t>(31 * x + 17 * y + 90 * c);
        flat.rgb[p * 3 + c] = static_cast<uint8_t>((alpha[p] * colours.rgb[p * 3 + c] + (255 - alpha[p]) * g + 127) / 255);
      }
    }
  std::vector<float> with_alpha, flattened;
  int32_t tokens = 0;
  uint64_t grid = 0;
  const std::vector<uint8_t> translucent = bmp_of(colours, &alpha), opaque = bmp_of(flat, nullptr);
  ASSERT_TRUE(vision_encode(host, translucent.data(), translucent.size(), with_alpha, tokens, grid, error)) << error;
  ASSERT_TRUE(vision_encode(host, opaque.data(), opaque.size(), flattened, tokens, grid, error)) << error;
  ASSERT_EQ(with_alpha.size(), 2304u);
  EXPECT_TRUE(with_alpha == flattened) << "the alpha plane did not flatten the picture";
  host.arena.release();
}

// The load's refusals, each in the family's words and with no encoder left behind: no projector
// section, a projector of another kind, a projector whose rows are not the model's width.
TEST(Inkling2PictureEncoder, LoadRefusalsLeaveNoEncoder) {
  testing_support::ScopedCards cards("5090");
  test::ScopedEnv warmup("TREVIK_HOST_WARMUP_SIDE", "40");
  test::TempTree tree;
  test::Inkling2ProjectorSpec other;
  other.projector_type = "gemma4v";
  other.zero = true;
  test::Inkling2ProjectorSpec narrow;
  narrow.projection_dim = 64;
  narrow.zero = true;
  struct Case {
    const char* name;
    pack::PackSection section;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no section", pack::PackSection{}, "--vision needs the pack's vision/mmproj section"},
      {"another kind", written(test::inkling2_projector_gguf(other), tree.path("other.gguf")),
       "not a inkling2v projector (architecture 'clip', projector 'gemma4v')"},
      {"another width", written(test::inkling2_projector_gguf(narrow), tree.path("narrow.gguf")),
       "the vision projector's width differs from the model's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vision::ArenaVisionHost host;
    std::string error;
    EXPECT_FALSE(vision_load(host, c.section, 2304, error));
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(host.encoder, nullptr);
    EXPECT_EQ(host.arena.region, nullptr);
    std::vector<float> rows;
    int32_t tokens = -1;
    uint64_t grid = 0;
    const std::vector<uint8_t> file = test::bmp_picture(40, 40);
    EXPECT_FALSE(vision_encode(host, file.data(), file.size(), rows, tokens, grid, error));
    EXPECT_EQ(error, "started without --vision");
    EXPECT_EQ(tokens, -1);
  }
}

}  // namespace trevik::models::inkling2::picture_encoder
