/*
 * Decodes pictures and prepares them as model input. load_image() checks the limits and yields
 * packed RGB, image_target_size() picks a size on the patch grid, and resize_image() resamples to
 * it. image_to_planar() then normalises the bytes into three float planes, which
 * image_to_patch_rows() cuts into patches. The functions share no state; each stage works on the
 * previous one's output, and the patch stage relies on sides that are multiples of patch size
 * times merge size.
 */
#include "vision/input/picture.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace trevik::vision {

namespace {

constexpr int64_t kMaxImageFileBytes = 2147483647;

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r != nullptr && r[0] != '\0' ? std::string(r) : std::string("unreadable image");
}

// Whole megapixels are cut, not rounded: 67108864 reads as "64 megapixels", while anything below
// 1048576 is given in pixels.
std::string limit_text(int64_t max_pixels) {
  if (max_pixels < 1048576) return std::to_string(max_pixels) + " pixels";
  return std::to_string(max_pixels / 1048576) + " megapixels";
}

}  // namespace

bool load_image(const uint8_t* data, size_t size, RgbImage& out, std::string& error, int64_t max_pixels,
                std::vector<uint8_t>* alpha) {
  if (data == nullptr || size == 0) {
    error = "empty image";
    return false;
  }
  // stb_image takes an int length: a longer file would be cut and could decode wrongly.
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(kMaxImageFileBytes)) {
    error = "the image file is larger than 2 GiB";
    return false;
  }
  const int length = static_cast<int>(size);
  int w = 0, h = 0, channels = 0;
  // Only the header is read here, so an oversized picture is refused before memory for its pixels
  // is allocated.
  if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0 || w <= 0 || h <= 0) {
    error = stb_reason();
    return false;
  }
  if (max_pixels <= 0 || static_cast<int64_t>(w) * h > max_pixels) {
    error = "the image is " + std::to_string(w) + "x" + std::to_string(h) + " pixels; the limit is " +
            limit_text(max_pixels);
    return false;
  }
  if (alpha != nullptr) alpha->clear();
  // stb_image reports 2 channels for grey with alpha and 4 for RGBA. Asking for 4 expands both to
  // RGBA, and asking for 3 turns the remaining kinds into RGB.
  const bool with_alpha = alpha != nullptr && (channels == 2 || channels == 4);
  const int want = with_alpha ? 4 : 3;
  int dw = 0, dh = 0, dc = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, length, &dw, &dh, &dc, want);
  if (pixels == nullptr) {
    error = stb_reason();
    return false;
  }
  // The output is written only after decoding has succeeded, which is what leaves it untouched on
  // failure.
  const size_t count = static_cast<size_t>(dw) * static_cast<size_t>(dh);
  out.width = dw;
  out.height = dh;
  if (!with_alpha) {
    out.rgb.assign(pixels, pixels + count * 3);
  } else {
    out.rgb.resize(count * 3);
    alpha->resize(count);
    for (size_t p = 0; p < count; ++p) {
      out.rgb[p * 3 + 0] = pixels[p * 4 + 0];
      out.rgb[p * 3 + 1] = pixels[p * 4 + 1];
      out.rgb[p * 3 + 2] = pixels[p * 4 + 2];
      (*alpha)[p] = pixels[p * 4 + 3];
    }
  }
  stbi_image_free(pixels);
  return true;
}

// Rounds each side to the nearest multiple of F, then rescales if the area misses the token
// budget. With the default config F is 32, so 1000x700 becomes 992x704, which is 31 by 22 tokens.
PackedSize image_target_size(int32_t width, int32_t height, const PatchConfig& config) {
  if (width <= 0 || height <= 0 || config.patch_size <= 0 || config.merge_size <= 0 || config.max_tokens <= 0)
    return 0;
  const int64_t F = static_cast<int64_t>(config.patch_size) * config.merge_size;
  const int64_t max_tokens = config.max_tokens;
  const int64_t max_pixels = max_tokens * F * F;
  const int64_t min_pixels = std::max<int64_t>(config.min_tokens, 0) * F * F;
  const double fw = static_cast<double>(width), fh = static_cast<double>(height), dF = static_cast<double>(F);
  int64_t w = F * static_cast<int64_t>(std::nearbyint(fw / dF));
  int64_t h = F * static_cast<int64_t>(std::nearbyint(fh / dF));
  if (h * w > max_pixels) {
    // Shrinks both sides by the same factor and rounds down to stay within the budget. By default
    // 4000x3000 gives beta 1.691 and 2336x1760, or 73 * 55 = 4015 tokens out of 4096.
    const double beta = std::sqrt(fh * fw / static_cast<double>(max_pixels));
    h = std::max(F, F * static_cast<int64_t>(std::floor(fh / beta / dF)));
    w = std::max(F, F * static_cast<int64_t>(std::floor(fw / beta / dF)));
  } else if (h * w < min_pixels) {
    // Enlarges and rounds up so that the minimum is reached: by default 100x50 gives beta 3.62 and
    // 384x192, which is 72 tokens against a minimum of 64.
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (fh * fw));
    h = F * static_cast<int64_t>(std::ceil(beta * fh / dF));
    w = F * static_cast<int64_t>(std::ceil(beta * fw / dF));
  }
  int64_t H = std::max(F, h);
  int64_t W = std::max(F, w);
  // Raising a thin side to F can push the area over the budget again. A 32x1000000 picture arrives
  // here as 1 by 11313 tokens; its width cannot shrink, so the height is cut to 4096 tokens.
  while ((H / F) * (W / F) > max_tokens) {
    if (H == F) {
      if (W == F) break;
      W = std::max(F, max_tokens * F);
    } else if (W == F) {
      H = std::max(F, max_tokens * F);
    } else {
      const double beta =
          std::sqrt(static_cast<double>(H) * static_cast<double>(W) / static_cast<double>(max_pixels));
      const int64_t H2 =
          std::max(F, F * static_cast<int64_t>(std::floor(static_cast<double>(H) / beta / dF)));
      const int64_t W2 =
          std::max(F, F * static_cast<int64_t>(std::floor(static_cast<double>(W) / beta / dF)));
      // If rounding leaves both sides as they were, one step comes off the longer side so that the
      // loop still makes progress.
      if (H2 == H && W2 == W) {
        if (H > W)
          H -= F;
        else
          W -= F;
      } else {
        H = H2;
        W = W2;
      }
    }
  }
  return pack_size(static_cast<int32_t>(W), static_cast<int32_t>(H));
}

// ---------------------------------------------------------------- resampler

namespace {

// With 22 fraction bits a full white sum is 255 * 4194304 = 1069547520, about half the int32
// range. The rest is headroom for the overshoot that negative weights cause, so more bits would
// risk overflow.
constexpr int kWeightBits = 22;
constexpr double kWeightOne = 4194304.0;
constexpr int32_t kRoundHalf = 1 << (kWeightBits - 1);

// The cubic convolution kernel with a = -0.5, for x >= 0; callers pass the absolute distance. It
// is 1 at 0, 0.5625 at 0.5, -0.0625 at 1.5 and 0 from 2 on.
double cubic(double x) {
  if (x < 1.0) return ((1.5 * x - 2.5) * x) * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * -0.5;
  return 0.0;
}

// The geometry of one direction; each output's weights are made on demand.
struct Direction {
  int32_t n_in = 0;
  int32_t n_out = 0;
  double scale = 0, filter_scale = 0, support = 0;
  int32_t taps = 0;

  Direction(int32_t in, int32_t out) : n_in(in), n_out(out) {
    scale = static_cast<double>(in) / static_cast<double>(out);
    // When shrinking, the kernel is stretched by the scale so that every source pixel contributes;
    // when enlarging it keeps its natural width. Going from 100 to 50 gives support 4 and 9 taps,
    // from 50 to 100 support 2 and 5 taps.
    filter_scale = std::max(scale, 1.0);
    support = 2.0 * filter_scale;
    taps = static_cast<int32_t>(std::ceil(support)) * 2 + 1;
  }

  // Finds the source pixels under output i, cut off at the picture's edges. From 100 to 50, output
  // 10 has its centre at 21 and reads 17 to 24, while output 0 reads only 0 to 4.
  void span(int32_t i, int32_t& first, int32_t& count) const {
    const double center = (i + 0.5) * scale;
    int32_t f = static_cast<int32_t>(center - support + 0.5);
    if (f < 0) f = 0;
    int32_t e = static_cast<int32_t>(center + support + 0.5);
    if (e > n_in) e = n_in;
    first = f;
    count = e - f;
  }

  // Fills w[0 .. count) for output i; `raw` is scratch of at least `taps` doubles.
  void weights(int32_t i, int32_t& first, int32_t& count, int32_t* w, double* raw) const {
    span(i, first, count);
    const double center = (i + 0.5) * scale;
    const double inv = 1.0 / filter_scale;
    double sum = 0.0;
    for (int32_t j = 0; j < count; ++j) {
      raw[j] = cubic(std::fabs((first + j - center + 0.5) * inv));
      sum += raw[j];
    }
    for (int32_t j = 0; j < count; ++j) {
      // Dividing by the sum makes the weights add up to 1 even where the edge cuts some off, so
      // flat areas keep their brightness at the borders.
      const double v = sum != 0.0 ? raw[j] / sum : raw[j];
      w[j] =
          v >= 0.0 ? static_cast<int32_t>(v * kWeightOne + 0.5) : static_cast<int32_t>(v * kWeightOne - 0.5);
    }
  }
};

inline uint8_t clamp_shift(int32_t acc) {
  // Negative weights can take a sum below 0 or above 255 near sharp edges, hence the clamp. The
  // rounding half must already be in the accumulator.
  const int32_t v = acc >> kWeightBits;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The horizontal weights of every output column when they fit a modest table
// (each output keeps only its own weights); for very wide sources they are
// made per row instead, so memory stays bounded.
class ColumnWeights {
 public:
  static constexpr uint64_t kTableLimit = uint64_t{8} << 20;  // weights

  explicit ColumnWeights(const Direction& d) : d_(d), raw_(static_cast<size_t>(d.taps)) {
    // Adds up the exact number of weights before allocating anything. This matches the later fill
    // because weights() gets its counts from the same span().
    uint64_t total = 0;
    for (int32_t i = 0; i < d.n_out; ++i) {
      int32_t f, c;
      d.span(i, f, c);
      total += static_cast<uint64_t>(c);
    }
    if (total <= kTableLimit) {
      first_.resize(static_cast<size_t>(d.n_out));
      count_.resize(static_cast<size_t>(d.n_out));
      start_.resize(static_cast<size_t>(d.n_out));
      weights_.resize(static_cast<size_t>(total));
      uint64_t at = 0;
      for (int32_t i = 0; i < d.n_out; ++i) {
        start_[i] = at;
        d.weights(i, first_[i], count_[i], weights_.data() + at, raw_.data());
        at += static_cast<uint64_t>(count_[i]);
      }
      tabled_ = true;
    } else {
      scratch_.resize(static_cast<size_t>(d.taps));
    }
  }

  // One row of `n_in` pixels to one row of `n_out` pixels.
  void row(const uint8_t* src, uint8_t* dst) {
    for (int32_t i = 0; i < d_.n_out; ++i) {
      int32_t first, count;
      const int32_t* w;
      if (tabled_) {
        first = first_[i];
        count = count_[i];
        w = weights_.data() + start_[i];
      } else {
        d_.weights(i, first, count, scratch_.data(), raw_.data());
        w = scratch_.data();
      }
      int32_t a0 = kRoundHalf, a1 = kRoundHalf, a2 = kRoundHalf;
      const uint8_t* s = src + static_cast<size_t>(first) * 3;
      for (int32_t j = 0; j < count; ++j) {
        a0 += w[j] * s[j * 3 + 0];
        a1 += w[j] * s[j * 3 + 1];
        a2 += w[j] * s[j * 3 + 2];
      }
      dst[i * 3 + 0] = clamp_shift(a0);
      dst[i * 3 + 1] = clamp_shift(a1);
      dst[i * 3 + 2] = clamp_shift(a2);
    }
  }

 private:
  // Held by reference, so the Direction must outlive this object. The scratch vectors are
  // overwritten by row() when there is no table, so one instance must not serve several threads at
  // once.
  const Direction& d_;
  bool tabled_ = false;
  std::vector<int32_t> first_, count_;
  std::vector<uint64_t> start_;
  std::vector<int32_t> weights_, scratch_;
  std::vector<double> raw_;
};

}  // namespace

RgbImage resize_image(const RgbImage& source, int32_t width, int32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  const int32_t sw = source.width, sh = source.height;
  if (width == sw && height == sh) {
    out.rgb = source.rgb;
    return out;
  }
  const size_t out_row = static_cast<size_t>(width) * 3;
  out.rgb.resize(out_row * static_cast<size_t>(height));
  const size_t src_row = static_cast<size_t>(sw) * 3;

  // With the height unchanged the horizontal pass alone is enough, and no row window is needed.
  if (height == sh) {
    Direction dx(sw, width);
    ColumnWeights cols(dx);
    for (int32_t y = 0; y < sh; ++y) cols.row(source.rgb.data() + src_row * y, out.rgb.data() + out_row * y);
    return out;
  }

  // Vertical taps over a window of rows: source rows when the width stays,
  // else horizontally resampled rows made as the window reaches them.
  Direction dy(sh, height);
  std::vector<int32_t> w(static_cast<size_t>(dy.taps));
  std::vector<double> raw(static_cast<size_t>(dy.taps));
  const bool horizontal = width != sw;
  std::optional<Direction> dx;
  std::optional<ColumnWeights> cols;
  std::vector<uint8_t> window;
  int32_t window_rows = 0;
  int32_t made = 0;  // intermediate rows made so far
  if (horizontal) {
    dx.emplace(sw, width);
    cols.emplace(*dx);
    // The window is a ring in which source row r lives in slot r % window_rows. One output needs
    // at most `taps` consecutive rows, so they never share a slot: with 9 slots, rows 17 to 24 use
    // slots 8 and 0 to 6.
    window_rows = std::min(dy.taps, sh);
    window.resize(out_row * static_cast<size_t>(window_rows));
  }
  std::vector<int32_t> acc(out_row);
  std::vector<const uint8_t*> rows(static_cast<size_t>(dy.taps));
  for (int32_t i = 0; i < height; ++i) {
    int32_t first, count;
    dy.weights(i, first, count, w.data(), raw.data());
    for (int32_t j = 0; j < count; ++j) {
      const int32_t r = first + j;
      if (!horizontal) {
        rows[j] = source.rgb.data() + src_row * r;
        continue;
      }
      // Rows are made once and in order. This works because the first row needed never moves
      // backwards as i grows.
      while (made <= r) {
        cols->row(source.rgb.data() + src_row * made, window.data() + out_row * (made % window_rows));
        ++made;
      }
      rows[j] = window.data() + out_row * (r % window_rows);
    }
    std::fill(acc.begin(), acc.end(), kRoundHalf);
    for (int32_t j = 0; j < count; ++j) {
      const int32_t wj = w[j];
      const uint8_t* s = rows[j];
      // Adds one source row at a time to a whole row of accumulators, which walks memory in order
      // instead of jumping down columns.
      for (size_t b = 0; b < out_row; ++b) acc[b] += wj * s[b];
    }
    uint8_t* d = out.rgb.data() + out_row * i;
    for (size_t b = 0; b < out_row; ++b) d[b] = clamp_shift(acc[b]);
  }
  return out;
}

// Value c of pixel p lands at c * n + p: in a 4x2 picture, where n is 8, blue of pixel 3 goes to
// index 19. Byte 0 becomes -1 and byte 255 becomes 1.
void image_to_planar(const RgbImage& image, std::vector<float>& out) {
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  out.resize(n * 3);
  for (size_t p = 0; p < n; ++p)
    for (size_t c = 0; c < 3; ++c) out[c * n + p] = normalise_byte(image.rgb[p * 3 + c]);
}

void image_to_patch_rows(const float* planar, PackedSize size, const PatchConfig& config,
                         std::vector<float>& out) {
  const int32_t W = packed_width(size), H = packed_height(size);
  const int32_t P = config.patch_size, M = config.merge_size;
  const int32_t cols = W / P, rows = H / P;
  const size_t row_len = static_cast<size_t>(3) * P * P;
  const int64_t patches = static_cast<int64_t>(cols) * rows;
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  out.resize(static_cast<size_t>(patches) * row_len);
  for (int64_t k = 0; k < patches; ++k) {
    int32_t x, y;
    // Patches of one merge group come out next to each other. With 4 columns and a merge size of
    // 2, k = 4 to 7 are the patches (2,0), (3,0), (2,1) and (3,1).
    merge_group_patch(k, cols, M, x, y);
    float* dst = out.data() + static_cast<size_t>(k) * row_len;
    for (int32_t c = 0; c < 3; ++c)
      for (int32_t r = 0; r < P; ++r) {
        const float* src =
            planar + c * plane + static_cast<size_t>(y * P + r) * W + static_cast<size_t>(x) * P;
        std::memcpy(dst, src, sizeof(float) * P);
        dst += P;
      }
  }
}

}  // namespace trevik::vision
