// Picture input: decoding within a pixel limit, the target size on the patch
// grid, the fixed-point bicubic resampler, normalised float planes and patch
// rows in merge-group order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::vision {

// A decoded picture: 8-bit R, G, B per pixel, rows top first, no padding.
struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;
};

// A patch grid: one token covers (patch_size * merge_size)^2 pixels.
struct PatchConfig {
  int32_t patch_size = 16;
  int32_t merge_size = 2;
  int32_t min_tokens = 64;
  int32_t max_tokens = 4096;
};

// A size packed in one value: width in the low 32 bits, height in the high
// 32 bits. 0 means no size.
using PackedSize = uint64_t;
inline PackedSize pack_size(int32_t width, int32_t height) {
  return static_cast<uint64_t>(static_cast<uint32_t>(width)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32);
}
inline int32_t packed_width(PackedSize s) {
  return static_cast<int32_t>(static_cast<uint32_t>(s));
}
inline int32_t packed_height(PackedSize s) {
  return static_cast<int32_t>(static_cast<uint32_t>(s >> 32));
}

// The pixel limit every caller passes: 64 megapixels.
inline constexpr int64_t kPictureMaxPixels = 67108864;

// Decodes a JPEG, PNG, BMP or GIF file held in memory. With `alpha` given, a
// picture with an alpha channel returns it there (emptied otherwise). On
// failure `out` is untouched and `error` holds the reason.
bool load_image(const uint8_t* data, size_t size, RgbImage& out, std::string& error, int64_t max_pixels,
                std::vector<uint8_t>* alpha = nullptr);

// The size a picture is resampled to: multiples of patch * merge within the
// token budget. 0 when an input is not positive.
PackedSize image_target_size(int32_t width, int32_t height, const PatchConfig& config);

// Separable bicubic resampling in fixed point (22 fraction bits). Memory stays
// bounded by the output plus a window of rows, whatever the source's shape.
RgbImage resize_image(const RgbImage& source, int32_t width, int32_t height);
inline RgbImage resize_image_packed(const RgbImage& source, PackedSize size) {
  return resize_image(source, packed_width(size), packed_height(size));
}

// Three planes (R, then G, then B) of (byte - 127.5) / 127.5.
void image_to_planar(const RgbImage& image, std::vector<float>& out);

// Patch rows of 3 * P * P floats in merge-group order from planar floats of
// the packed size (both sides multiples of P * M).
void image_to_patch_rows(const float* planar, PackedSize size, const PatchConfig& config,
                         std::vector<float>& out);

// The normalisation of one byte, shared by pictures and video frames.
inline float normalise_byte(uint8_t v) {
  return (static_cast<float>(v) - 127.5f) / 127.5f;
}

// The patch coordinates of the k-th patch in merge-group order on a grid of
// `columns` patches a row.
inline void merge_group_patch(int64_t k, int32_t columns, int32_t merge, int32_t& x, int32_t& y) {
  const int64_t per_group = static_cast<int64_t>(merge) * merge;
  const int64_t group = k / per_group;
  const int64_t q = k % per_group;
  const int64_t groups_across = columns / merge;
  x = static_cast<int32_t>((group % groups_across) * merge + q % merge);
  y = static_cast<int32_t>((group / groups_across) * merge + q / merge);
}

}  // namespace trevik::vision
