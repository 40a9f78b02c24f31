/*
 * Loads the image encoder and turns pictures into rows of embeddings. Loading ends with a warm-up
 * picture sent through the same grid encoder that requests use, so both share its reservation and
 * preparation steps. The host carries the state between calls: the encoder, and an arena whose
 * work region is reserved on demand and kept for the next picture until someone releases it.
 */
#include "models/inkling2/vision.h"

#include <algorithm>

#include "vision/gpu_encoder.h"
#include "vision/input/projector_file.h"

namespace trevik::models::inkling2 {

// The new encoder is built aside in `fresh` and installed after its width has been checked, so a
// failure up to that point leaves the host's encoder as it was.
bool vision_load(vision::ArenaVisionHost& host, const pack::PackSection& section, int32_t width, std::string& error) {
  if (section.empty()) {
    error = "--vision needs the pack's vision/mmproj section";
    return false;
  }
  vision::ProjectorFile file;
  if (!file.open(section, error, "inkling2v")) return false;
  vision::GpuEncoderPtr fresh(vision::gpu_encoder_new());
  if (!vision::gpu_encoder_load(fresh.get(), file, true, error) || !vision::gpu_encoder_init(fresh.get(), error))
    return false;
  if (file.projection_dim != width) {
    error = "the vision projector's width differs from the model's";
    return false;
  }
  file.close();
  // The region held was reserved for the old encoder, so it goes before the swap.
  host.arena.release();
  host.encoder = std::move(fresh);
  const int32_t side = vision::warmup_side(kWarmupSide);
  const vision::RgbImage grey{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 3, 128)};
  ImageGrid grid;
  std::vector<float> rows;
  // The rows are thrown away; what counts is that reservation and encoding work now and not first
  // at a request.
  const bool warm = image_grid(side, side, grid, error) && vision_encode_grid(host, grey, nullptr, grid, rows, error);
  host.arena.release();
  if (!warm) {
    // An encoder that failed its warm-up is dropped, so later calls see a host without vision.
    host.encoder.reset();
    return false;
  }
  return true;
}

uint64_t vision_region_bytes(const vision::ArenaVisionHost& host) {
  return host.encoder ? vision::gpu_encoder_region_bytes(host.encoder.get(), kMaxImageTokens) : 0;
}

bool vision_encode_grid(vision::ArenaVisionHost& host, const vision::RgbImage& picture,
                        const std::vector<uint8_t>* alpha, const ImageGrid& grid, std::vector<float>& rows,
                        std::string& error) {
  vision::GpuEncoder* e = host.encoder.get();
  const int64_t n = static_cast<int64_t>(grid.columns) * grid.rows;
  if (host.arena.region == nullptr || host.arena.tokens < n) {
    // A grid of 100 tokens reserves kFewestRegionTokens, and a later picture within that size
    // reuses the region.
    const int32_t tokens = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, kFewestRegionTokens),
                                                                  kMaxImageTokens));
    if (!host.arena.reserve(e, tokens, error)) return false;
  }
  // Preparation is needed for an alpha plane or a resize; otherwise the encoder reads the caller's
  // picture directly, without a copy.
  const bool prepared = (alpha != nullptr && !alpha->empty()) || grid.resize != 0;
  const vision::RgbImage ready = prepared ? prepare_picture(picture, alpha, grid) : vision::RgbImage{};
  if (!vision::gpu_encoder_encode_picture(e, prepared ? ready : picture, rows)) {
    error = "the vision encoder failed: " + vision::gpu_encoder_last_error(e);
    return false;
  }
  return true;
}

bool vision_encode(vision::ArenaVisionHost& host, const uint8_t* bytes, size_t size, std::vector<float>& rows,
                   int32_t& tokens, uint64_t& grid, std::string& error) {
  if (!host.encoder) {
    error = "started without --vision";
    return false;
  }
  vision::RgbImage picture;
  std::vector<uint8_t> alpha;
  ImageGrid g;
  // Decoding comes first, since the grid is computed from the picture's size.
  if (!vision::load_image(bytes, size, picture, error, vision::kPictureMaxPixels, &alpha) ||
      !image_grid(picture.width, picture.height, g, error))
    return false;
  rows.clear();
  if (!vision_encode_grid(host, picture, &alpha, g, rows, error)) return false;
  const int64_t n = static_cast<int64_t>(g.columns) * g.rows;
  // Testing n first keeps the remainder from dividing by zero. This shows that the values split
  // evenly over the tokens; the session compares the row width with the model's.
  if (n <= 0 || rows.size() % static_cast<size_t>(n) != 0) {
    error = "the vision encoder returned an unexpected number of rows";
    return false;
  }
  tokens = static_cast<int32_t>(n);
  // A grid of 32 columns and 20 rows packs as 20 * 2^32 + 32, with 640 tokens. The casts through
  // uint32_t keep a sign from spreading into the other half.
  grid = static_cast<uint64_t>(static_cast<uint32_t>(g.columns)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(g.rows)) << 32);
  return true;
}

}  // namespace trevik::models::inkling2
