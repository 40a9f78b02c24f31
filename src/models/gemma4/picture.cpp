/*
 * Turns a picture into rows of floats for the model: it picks a size on the block grid, flattens
 * and resamples the pixels, and runs them through the GPU encoder. vision_load has to succeed
 * first, since it fills the encoder, patch, merge and budget that the later calls read.
 * encode_picture then decodes the file's bytes, gets the geometry from picture_size and hands both
 * to encode_picture_rows, which reserves the arena's region if there is none. The warm-up inside
 * vision_load takes the same path from picture_size on and gives the region back afterwards.
 */
#include "models/gemma4/picture.h"

#include <algorithm>
#include <cmath>

#include "vision/gpu_encoder.h"
#include "vision/input/projector_file.h"

namespace trevik::models::gemma4 {

// Scales both sides by one factor so that the area matches the budget's pixels, then floors each
// side to whole blocks. With p 16, m 3 and budget 280 a block is 48 pixels; 1024 x 1024 gives f =
// 0.784, sides of 803.2 pixels, hence 16 blocks or 768 pixels a side and 256 soft tokens.
bool picture_size(int64_t w, int64_t h, uint32_t p, uint32_t m, int32_t budget, PictureGeometry& out,
                  std::string& error) {
  if (w < 1 || h < 1) {
    error = "an empty image";
    return false;
  }
  const int64_t s = static_cast<int64_t>(p) * static_cast<int64_t>(m);
  const int64_t B = std::max<int64_t>(budget, 0);
  const double allowance = static_cast<double>(B) * static_cast<double>(s) * static_cast<double>(s);
  // A patch or merge of 0 ends here, before s is used as a divisor.
  if (s < 1) {
    error = "an image too small to resize";
    return false;
  }
  const double f = std::sqrt(allowance / (static_cast<double>(w) * static_cast<double>(h)));
  int64_t W = s * static_cast<int64_t>(std::floor(f * static_cast<double>(w) / static_cast<double>(s)));
  int64_t H = s * static_cast<int64_t>(std::floor(f * static_cast<double>(h) / static_cast<double>(s)));
  // A budget of 0 or less also lands here: the allowance is 0, so f and both sides are 0.
  if (W == 0 && H == 0) {
    error = "an image too small to resize";
    return false;
  }
  // A very thin picture floors to no block on its short side; it gets one block there and at most
  // B on the long side. With 48-pixel blocks and budget 280, 10 x 4000 becomes 48 x 13440.
  if (W == 0) {
    W = s;
    H = s * std::min(B, h / w);
  } else if (H == 0) {
    H = s;
    W = s * std::min(B, w / h);
  }
  // Equality passes: the 48 x 13440 case fills its 645120 pixels exactly.
  if (static_cast<double>(W) * static_cast<double>(H) > allowance) {
    error = "an image whose aspect ratio leaves it more patches than the budget";
    return false;
  }
  out.width = static_cast<int32_t>(W);
  out.height = static_cast<int32_t>(H);
  out.columns = static_cast<int32_t>(W / s);
  out.rows = static_cast<int32_t>(H / s);
  // The factor can exceed 1, so small pictures are enlarged; one already at its grid size, such as
  // 768 x 768 in the example above, keeps its pixels.
  out.resize = W != w || H != h;
  return true;
}

vision::RgbImage prepare_picture(const vision::RgbImage& picture, const std::vector<uint8_t>& alpha,
                                 const PictureGeometry& geometry) {
  vision::RgbImage flat = picture;
  const size_t pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  // An alpha plane or pixel buffer too short for the picture's size skips the blend, so the loop
  // stays inside both buffers.
  if (!alpha.empty() && alpha.size() >= pixels && flat.rgb.size() >= pixels * 3) {
    for (size_t i = 0; i < pixels; ++i) {
      const int a = alpha[i];
      for (size_t c = 0; c < 3; ++c) {
        const int v = flat.rgb[i * 3 + c];
        // Equals 255 + (v - 255) * a / 255 rounded to nearest, since 65152 is 255 * 255 + 127. The
        // numerator is at least 127, so it never goes negative: v 100 with a 128 gives 45312 / 255
        // = 177.
        flat.rgb[i * 3 + c] = static_cast<uint8_t>(((v - 255) * a + 65152) / 255);
      }
    }
  }
  if (geometry.resize) return vision::resize_image(flat, geometry.width, geometry.height);
  return flat;
}

// The new encoder is built aside, so a failure up to the width check leaves the one in `encoder`
// as it was. A failed warm-up leaves no encoder.
bool vision_load(PictureEncoder& encoder, const pack::PackSection& section, int32_t width, int32_t budget,
                 std::string& error) {
  if (section.empty()) {
    error = "--vision needs the pack's vision/mmproj section";
    return false;
  }
  if (budget <= 0) {
    error = "the pack names no soft-token budget for a picture";
    return false;
  }
  vision::GpuEncoderPtr fresh(vision::gpu_encoder_new());
  vision::ProjectorFile file;
  if (!file.open(section, error, "gemma4v") || !vision::gpu_encoder_load(fresh.get(), file, true, error) ||
      !vision::gpu_encoder_init(fresh.get(), error))
    return false;
  if (file.projection_dim != width) {
    error = "the vision projector's width differs from the model's";
    return false;
  }
  encoder.patch = static_cast<uint32_t>(file.patch_size);
  encoder.merge = static_cast<uint32_t>(file.spatial_merge_size);
  encoder.budget = budget;
  file.close();
  // The old region was reserved for the encoder being replaced, and encode_picture_rows reserves
  // only when there is no region, so it has to go before the swap.
  encoder.host.arena.release();
  encoder.host.encoder = std::move(fresh);
  // The warm-up: a grey picture of the budget's size, then the region goes back.
  const int32_t side = encoder.warmup_side;
  const vision::RgbImage grey{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 3, 128)};
  PictureGeometry geometry;
  std::vector<float> rows;
  const bool warm = picture_size(side, side, encoder.patch, encoder.merge, budget, geometry, error) &&
                    encode_picture_rows(encoder, grey, {}, geometry, rows, error);
  encoder.host.arena.release_hooked();
  if (!warm) {
    // Without an encoder, encode_picture refuses pictures and vision_work_bytes returns 0.
    encoder.host.encoder.reset();
    return false;
  }
  return true;
}

uint64_t vision_work_bytes(const PictureEncoder& encoder) {
  return encoder.host.encoder ? vision::gpu_encoder_region_bytes(encoder.host.encoder.get(), encoder.budget) : 0;
}

// Needs a loaded encoder, which encode_picture checks before calling. The region stays reserved
// after a success, so the next picture finds it.
bool encode_picture_rows(PictureEncoder& encoder, const vision::RgbImage& picture, const std::vector<uint8_t>& alpha,
                         const PictureGeometry& geometry, std::vector<float>& rows, std::string& error) {
  vision::GpuEncoder* e = encoder.host.encoder.get();
  vision::EncoderArena& arena = encoder.host.arena;
  if (arena.region == nullptr && !arena.reserve(e, encoder.budget, error)) {
    // A refused lend takes nothing with it.
    arena.release_hooked();
    return false;
  }
  // An opaque picture already at its grid size goes to the encoder directly, without a copy.
  const bool prepared = !alpha.empty() || geometry.resize;
  const vision::RgbImage ready = prepared ? prepare_picture(picture, alpha, geometry) : vision::RgbImage{};
  if (!vision::gpu_encoder_encode_picture(e, prepared ? ready : picture, rows)) {
    error = "the vision encoder failed: " + vision::gpu_encoder_last_error(e);
    return false;
  }
  return true;
}

bool encode_picture(PictureEncoder& encoder, const uint8_t* bytes, size_t size, std::vector<float>& rows,
                    int32_t& tokens, PictureGeometry& geometry, std::string& error) {
  if (!encoder.host.encoder) {
    error = "started without --vision";
    return false;
  }
  vision::RgbImage picture;
  std::vector<uint8_t> alpha;
  if (!vision::load_image(bytes, size, picture, error, vision::kPictureMaxPixels, &alpha) ||
      !picture_size(picture.width, picture.height, encoder.patch, encoder.merge, encoder.budget, geometry, error))
    return false;
  rows.clear();
  if (!encode_picture_rows(encoder, picture, alpha, geometry, rows, error)) return false;
  tokens = geometry.columns * geometry.rows;
  const size_t got = rows.size();
  // The row width is not passed in, so the check is that the floats divide evenly into one row a
  // block: a 16 x 16 grid needs a multiple of 256.
  if (got == 0 || tokens <= 0 || got % static_cast<size_t>(tokens) != 0) {
    error = "the vision encoder returned an unexpected number of rows";
    return false;
  }
  return true;
}

}  // namespace trevik::models::gemma4
