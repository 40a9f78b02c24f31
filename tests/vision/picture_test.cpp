/*
 * Checks the path of a still picture from file bytes to model input: decoding with a pixel limit,
 * the choice of a target size, resizing, and the cutting into patch rows. Pictures are made in
 * memory from seeded random bytes and encoded with stb_image_write, so no test files are needed.
 * The resizer is compared bit for bit with a plain model written here, which builds full weight
 * tables and a whole intermediate picture. The other tests compare with values worked out by hand
 * or with the source pixels.
 */
#include "vision/input/picture.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstring>
#include <random>

namespace trevik::vision {
namespace {

// stb_image_write may hand over a file in several pieces, so each is added to the end of the
// vector that context points to.
void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// Rows lie without gaps, w * comp bytes each, so pixels must hold w * h * comp bytes.
std::vector<uint8_t> png(int w, int h, int comp, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> out;
  stbi_write_png_to_func(append, &out, w, h, comp, pixels.data(), w * comp);
  return out;
}

// The C++ standard fixes the numbers mt19937 gives for a seed, so a second call with the same
// arguments returns the same bytes and a test need not keep its source.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

RgbImage random_image(int w, int h, uint32_t seed) {
  RgbImage im;
  im.width = w;
  im.height = h;
  im.rgb = pattern(static_cast<size_t>(w) * h * 3, seed);
  return im;
}

// ---------------------------------------------------------------- load_image

TEST(LoadImage, PixelLimitAndItsText) {
  const std::vector<uint8_t> file = png(4, 3, 3, pattern(36, 1));
  RgbImage im;
  std::string error;
  // The limit is inclusive: 4 * 3 = 12 pixels pass at 12 and are refused at 11.
  ASSERT_TRUE(load_image(file.data(), file.size(), im, error, 12)) << error;
  EXPECT_EQ(im.width, 4);
  EXPECT_EQ(im.height, 3);
  EXPECT_EQ(im.rgb, pattern(36, 1));

  // The width of 7 is a mark that shows a refused load leaves the output as it was.
  RgbImage untouched;
  untouched.width = 7;
  EXPECT_FALSE(load_image(file.data(), file.size(), untouched, error, 11));
  EXPECT_EQ(error, "the image is 4x3 pixels; the limit is 11 pixels");
  EXPECT_EQ(untouched.width, 7);
  // Zero and negative limits are taken literally and do not mean "no limit".
  EXPECT_FALSE(load_image(file.data(), file.size(), im, error, 0));
  EXPECT_EQ(error, "the image is 4x3 pixels; the limit is 0 pixels");
  EXPECT_FALSE(load_image(file.data(), file.size(), im, error, -5));
  EXPECT_EQ(error, "the image is 4x3 pixels; the limit is -5 pixels");

  // The header alone decides the limit: a PNG whose header claims 12000 x 9000.
  std::vector<uint8_t> big = file;
  const uint8_t dims[8] = {0, 0, 0x2e, 0xe0, 0, 0, 0x23, 0x28};
  // A PNG starts with 8 bytes of signature, then 4 of length and 4 of chunk name, so width and
  // height stand at offset 16, high byte first: 0x2ee0 is 12000 and 0x2328 is 9000. The pixel data
  // still belongs to 4x3.
  std::memcpy(big.data() + 16, dims, 8);
  EXPECT_FALSE(load_image(big.data(), big.size(), im, error, kPictureMaxPixels));
  EXPECT_EQ(error, "the image is 12000x9000 pixels; the limit is 64 megapixels");
  // The text gives limits below 1048576 in pixels and from there on in megapixels of that size.
  EXPECT_FALSE(load_image(big.data(), big.size(), im, error, 1048575));
  EXPECT_EQ(error, "the image is 12000x9000 pixels; the limit is 1048575 pixels");
  EXPECT_FALSE(load_image(big.data(), big.size(), im, error, 1048576));
  EXPECT_EQ(error, "the image is 12000x9000 pixels; the limit is 1 megapixels");
}

TEST(LoadImage, EmptyUnreadableAndOversizedFiles) {
  RgbImage im;
  std::string error;
  EXPECT_FALSE(load_image(nullptr, 10, im, error, kPictureMaxPixels));
  EXPECT_EQ(error, "empty image");
  const uint8_t junk[16] = {1, 2, 3};
  EXPECT_FALSE(load_image(junk, 0, im, error, kPictureMaxPixels));
  EXPECT_EQ(error, "empty image");
  // Cleared so that the check for a non-empty text cannot pass on the message of the case before.
  error.clear();
  EXPECT_FALSE(load_image(junk, sizeof(junk), im, error, kPictureMaxPixels));
  EXPECT_FALSE(error.empty());
  // stb_image takes an int length; a longer file is refused before any byte is read.
  EXPECT_FALSE(load_image(junk, size_t{2147483648}, im, error, kPictureMaxPixels));
  EXPECT_EQ(error, "the image file is larger than 2 GiB");
  EXPECT_EQ(im.width, 0);
}

TEST(LoadImage, AlphaPlanes) {
  RgbImage im;
  std::string error;
  // Starts with two bytes in it, so that finding it empty after the JPEG proves the load cleared
  // it.
  std::vector<uint8_t> alpha{9, 9};

  // RGB JPEG: no alpha, colour arrives.
  std::vector<uint8_t> jpg;
  const std::vector<uint8_t> grey(8 * 8 * 3, 200);
  stbi_write_jpg_to_func(append, &jpg, 8, 8, 3, grey.data(), 95);
  ASSERT_TRUE(load_image(jpg.data(), jpg.size(), im, error, kPictureMaxPixels, &alpha)) << error;
  EXPECT_TRUE(alpha.empty());
  EXPECT_EQ(im.rgb.size(), 8u * 8 * 3);
  // JPEG is lossy, so even an even grey may come back slightly off.
  EXPECT_NEAR(im.rgb[0], 200, 2);

  // RGBA PNG: both.
  const std::vector<uint8_t> rgba = pattern(5 * 2 * 4, 3);
  const std::vector<uint8_t> f4 = png(5, 2, 4, rgba);
  ASSERT_TRUE(load_image(f4.data(), f4.size(), im, error, kPictureMaxPixels, &alpha)) << error;
  ASSERT_EQ(alpha.size(), 10u);
  for (int p = 0; p < 10; ++p) {
    EXPECT_EQ(alpha[p], rgba[p * 4 + 3]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(im.rgb[p * 3 + c], rgba[p * 4 + c]);
  }
  // Without the plane requested the colour stays and no alpha comes back.
  ASSERT_TRUE(load_image(f4.data(), f4.size(), im, error, kPictureMaxPixels)) << error;
  EXPECT_EQ(im.rgb[3], rgba[4]);

  // Grey and alpha: grey copied into R, G and B.
  const std::vector<uint8_t> ga = pattern(3 * 3 * 2, 4);
  const std::vector<uint8_t> f2 = png(3, 3, 2, ga);
  ASSERT_TRUE(load_image(f2.data(), f2.size(), im, error, kPictureMaxPixels, &alpha)) << error;
  ASSERT_EQ(alpha.size(), 9u);
  for (int p = 0; p < 9; ++p) {
    EXPECT_EQ(alpha[p], ga[p * 2 + 1]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(im.rgb[p * 3 + c], ga[p * 2]);
  }
}

// ---------------------------------------------------------------- target size

TEST(ImageTargetSize, Table) {
  struct Case {
    int w, h, min_tokens, max_tokens, want_w, want_h;
  };
  // A token covers 32x32 pixels. 1080 is 33.75 tokens and rounds to 34, or 1088. 48 and 80 are 1.5
  // and 2.5 tokens and both become 2, as halves go to the even number. 100x100 is raised to 8 * 8
  // = 64 tokens, the minimum. In the last row the minimum exceeds the maximum, and the maximum
  // wins with 4 * 4 = 16.
  const Case cases[] = {
      {640, 480, 64, 4096, 640, 480},     {1920, 1080, 64, 4096, 1920, 1088},  {100, 100, 64, 4096, 256, 256},
      {4000, 3000, 64, 4096, 2336, 1760}, {10, 5000, 64, 4096, 32, 5728},      {48, 4000, 0, 4096, 64, 4000},
      {80, 4000, 0, 4096, 64, 4000},      {1, 67108864, 64, 4096, 32, 131072}, {32, 32, 4, 4096, 64, 64},
      {5000, 10, 64, 4096, 5728, 32},     {100000, 100000, 64, 16, 128, 128},
  };
  for (const Case& c : cases) {
    const PackedSize s = image_target_size(c.w, c.h, PatchConfig{16, 2, c.min_tokens, c.max_tokens});
    EXPECT_EQ(packed_width(s), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(packed_height(s), c.want_h) << c.w << "x" << c.h;
  }
  // A zero side, merge size or token maximum gives the packed size 0 instead of a division by
  // zero.
  EXPECT_EQ(image_target_size(0, 10, PatchConfig{}), 0u);
  EXPECT_EQ(image_target_size(10, 10, PatchConfig{16, 0, 64, 4096}), 0u);
  EXPECT_EQ(image_target_size(10, 10, PatchConfig{16, 2, 64, 0}), 0u);
}

// ---------------------------------------------------------------- resampler

// The resampler as plainly stated: full weight tables and a whole intermediate picture.
struct ModelTable {
  // Output pixel i uses count[i] source pixels from first[i] on; its weights start at i * taps,
  // and unused places stay 0.
  int taps;
  std::vector<int32_t> first, count, weights;
};

// Going from 64 to 32 the scale is 2, the support 4 and taps 9. Output 0 has its centre at 1.0, so
// its window of -2.5 to 5.5 is cut to the source pixels 0 to 4. When enlarging, the filter is not
// narrowed below its own width, so the support stays 2.
ModelTable model_table(int n_in, int n_out) {
  ModelTable t;
  const double scale = static_cast<double>(n_in) / n_out;
  const double fs = std::max(scale, 1.0);
  const double support = 2.0 * fs;
  t.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(n_out);
  t.count.resize(n_out);
  t.weights.assign(static_cast<size_t>(n_out) * t.taps, 0);
  // The cubic filter: 1 at distance 0, and 0 at 1 and from 2 on. The order of the operations is
  // part of the model, since another grouping could round differently and change a weight by one.
  auto K = [](double x) {
    if (x < 1) return ((1.5 * x - 2.5) * x) * x + 1;
    if (x < 2) return (((x - 5) * x + 8) * x - 4) * (-0.5);
    return 0.0;
  };
  for (int i = 0; i < n_out; ++i) {
    const double center = (i + 0.5) * scale;
    int first = static_cast<int>(center - support + 0.5);
    if (first < 0) first = 0;
    int end = static_cast<int>(center + support + 0.5);
    if (end > n_in) end = n_in;
    t.first[i] = first;
    t.count[i] = end - first;
    std::vector<double> raw(t.count[i]);
    double sum = 0;
    for (int j = 0; j < t.count[i]; ++j) sum += raw[j] = K(std::fabs((first + j - center + 0.5) * (1 / fs)));
    for (int j = 0; j < t.count[i]; ++j) {
      // Dividing by the sum makes the weights add up to about 1 even where the window is cut at an
      // edge, so borders do not darken.
      const double v = sum != 0 ? raw[j] / sum : raw[j];
      t.weights[static_cast<size_t>(i) * t.taps + j] =
          v >= 0 ? static_cast<int32_t>(v * 4194304 + 0.5) : static_cast<int32_t>(v * 4194304 - 0.5);
    }
  }
  return t;
}

uint8_t model_clamp(int32_t acc) {
  // Weights are scaled by 4194304, which is 2 to the 22nd, and the sum starts at half of that,
  // 2097152, so this shift rounds to nearest. The filter has negative lobes, so results below 0
  // and above 255 occur and are clamped.
  const int32_t v = acc >> 22;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Columns are resized first, then rows, with rounding to bytes in between, so swapping the passes
// would change the result. A pass whose size stays the same is left out.
RgbImage model_resize(const RgbImage& src, int w, int h) {
  RgbImage mid = src;
  if (w != src.width) {
    const ModelTable t = model_table(src.width, w);
    mid.width = w;
    mid.rgb.assign(static_cast<size_t>(w) * src.height * 3, 0);
    for (int y = 0; y < src.height; ++y)
      for (int i = 0; i < w; ++i)
        for (int c = 0; c < 3; ++c) {
          int32_t acc = 2097152;
          for (int j = 0; j < t.count[i]; ++j)
            acc += t.weights[static_cast<size_t>(i) * t.taps + j] *
                   src.rgb[(static_cast<size_t>(y) * src.width + t.first[i] + j) * 3 + c];
          mid.rgb[(static_cast<size_t>(y) * w + i) * 3 + c] = model_clamp(acc);
        }
  }
  if (h == src.height) return mid;
  const ModelTable t = model_table(src.height, h);
  RgbImage out;
  out.width = w;
  out.height = h;
  const size_t row = static_cast<size_t>(w) * 3;
  out.rgb.assign(row * h, 0);
  for (int i = 0; i < h; ++i)
    for (size_t b = 0; b < row; ++b) {
      int32_t acc = 2097152;
      for (int j = 0; j < t.count[i]; ++j)
        acc += t.weights[static_cast<size_t>(i) * t.taps + j] * mid.rgb[(t.first[i] + j) * row + b];
      out.rgb[i * row + b] = model_clamp(acc);
    }
  return out;
}

TEST(ResizeImage, BitExactAgainstTheTwoPassModel) {
  struct Case {
    int sw, sh, w, h;
  };
  // The cases cover enlarging and shrinking, each pass alone, and sides of one pixel.
  const Case cases[] = {
      {17, 13, 64, 32},
      {64, 48, 32, 32},
      {33, 7, 33, 21},
      {33, 7, 11, 7},
      {1, 1, 5, 9},
      {1, 4096, 32, 96},
      {4096, 1, 96, 32},
      {3, 300, 3, 31},
      {200, 150, 7, 5},
      {5, 5, 160, 3},
      {1, 262144, 32, 8192},  // thin: the vertical window slides over
                              // a long column
      {3000000, 1, 32, 1},    // very wide: column weights made per row, not tabled
  };
  for (const Case& c : cases) {
    const RgbImage src = random_image(c.sw, c.sh, static_cast<uint32_t>(c.sw * 31 + c.sh));
    const RgbImage got = resize_image(src, c.w, c.h);
    const RgbImage want = model_resize(src, c.w, c.h);
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    EXPECT_TRUE(got.rgb == want.rgb) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

TEST(ResizeImage, SameSizeCopiesAndOnePixelReplicates) {
  const RgbImage src = random_image(9, 4, 7);
  EXPECT_EQ(resize_image(src, 9, 4).rgb, src.rgb);
  const RgbImage one = random_image(1, 1, 8);
  // Every weight falls on the one source pixel and adds up to 1, so its colour has to come back
  // exactly.
  const RgbImage big = resize_image_packed(one, pack_size(13, 6));
  for (size_t p = 0; p < 13 * 6; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(big.rgb[p * 3 + c], one.rgb[c]);
}

// ---------------------------------------------------------------- planes and patch rows

TEST(PatchRows, PlanesAndMergeGroupOrder) {
  RgbImage im = random_image(64, 32, 11);
  im.rgb[0] = 0;
  im.rgb[1] = 255;
  std::vector<float> planar;
  image_to_planar(im, planar);
  ASSERT_EQ(planar.size(), 64u * 32 * 3);
  // Values are mapped by (v - 127.5) / 127.5, so 0 becomes -1 and 255 becomes 1. Each plane has 64
  // * 32 values, which puts the green of pixel 0 at index 2048.
  EXPECT_EQ(planar[0], -1.0f);
  EXPECT_EQ(planar[64 * 32], 1.0f);
  EXPECT_EQ(planar[2 * 64 * 32 + 5], (static_cast<float>(im.rgb[5 * 3 + 2]) - 127.5f) / 127.5f);

  const PatchConfig config{16, 2, 64, 4096};
  std::vector<float> rows;
  image_to_patch_rows(planar.data(), pack_size(64, 32), config, rows);
  // 64x32 gives 4 * 2 = 8 patches, each a row of 3 * 16 * 16 = 768 values, channel after channel.
  ASSERT_EQ(rows.size(), 8u * 768);
  // Patch order: group (0,0): (0,0) (1,0) (0,1) (1,1); group (1,0): (2,0) (3,0) (2,1) (3,1).
  const int px[8] = {0, 1, 0, 1, 2, 3, 2, 3}, py[8] = {0, 0, 1, 1, 0, 0, 1, 1};
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 16; ++i) {
          // For k = 5 the patch is (3, 0), so its pixels start at x = 48, y = 0.
          const int x = px[k] * 16 + i, y = py[k] * 16 + r;
          ASSERT_EQ(rows[k * 768 + c * 256 + r * 16 + i], planar[c * 64 * 32 + y * 64 + x]) << k;
        }
}

}  // namespace
}  // namespace trevik::vision
