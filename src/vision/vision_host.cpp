/*
 * Runs pictures through a GPU image encoder and manages the device region that this work needs. A
 * caller gets a PictureGrid from picture_grid and passes it to VisionHost::encode, which reserves
 * a region when the present one is too small, makes the patch rows and runs the encoder. load must
 * succeed first, and its warm-up takes the same path as a real picture. The region belongs to the
 * host and has to be released while the encoder that uses it still exists. ArenaVisionHost holds
 * an arena with two hooks in place of such a region.
 */
#include "vision/vision_host.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>

#include "platform/gpu/device_scope.h"
#include "vision/input/projector_file.h"

namespace trevik::vision {
namespace {

constexpr int32_t kFewestWorkTokens = 1024;
constexpr int32_t kMostWorkTokens = 4096;
constexpr int32_t kMostAspect = 200;

}  // namespace

int32_t warmup_side(int32_t full) {
#if defined(TREVIK_FLAVOUR_HOST)
  if (const char* v = std::getenv("TREVIK_HOST_WARMUP_SIDE"); v != nullptr) {
    // atoll gives 0 for text that is not a number, which the range test rejects, so full is used.
    const long long side = std::atoll(v);
    if (side >= 1 && side <= full) return static_cast<int32_t>(side);
  }
#endif
  return full;
}

bool picture_grid(int32_t width, int32_t height, PictureGrid& grid, std::string& error) {
  if (width < 1 || height < 1) {
    error = "an empty image";
    return false;
  }
  const int64_t longer = std::max(width, height), shorter = std::min(width, height);
  // Multiplying keeps the remainder a division would drop: 4019x20 divides to 200 but is refused,
  // as 4019 > 4000. The 64-bit type keeps the product from overflowing.
  if (longer > static_cast<int64_t>(kMostAspect) * shorter) {
    error = "the image is " + std::to_string(width) + "x" + std::to_string(height) +
            "; the aspect ratio must stay under " + std::to_string(kMostAspect);
    return false;
  }
  // Must equal the config in picture_patch_rows, or the grid and the rows would disagree.
  const PatchConfig config{16, 2, 4, 4096};
  const PackedSize size = image_target_size(width, height, config);
  grid.size = size;
  // A width of 640 gives 40 patch columns and 20 merged ones.
  grid.patch_cols = packed_width(size) / 16;
  grid.patch_rows = packed_height(size) / 16;
  grid.merged_cols = packed_width(size) / 32;
  grid.merged_rows = packed_height(size) / 32;
  return true;
}

void picture_patch_rows(const RgbImage& picture, const PictureGrid& grid, std::vector<float>& rows) {
  const RgbImage resized = resize_image_packed(picture, grid.size);
  std::vector<float> planar;
  image_to_planar(resized, planar);
  image_to_patch_rows(planar.data(), grid.size, PatchConfig{16, 2, 4, 4096}, rows);
}

VisionHost::~VisionHost() {
  // Needs the encoder alive, because release_work calls into it.
  release_work();
  encoder.reset();
}

int32_t VisionHost::budget(const PictureGrid& grid) const {
  const int64_t t = static_cast<int64_t>(grid.merged_cols) * grid.merged_rows;
  // A grid of 100 tokens still gets a region for 1024, so somewhat larger pictures can follow
  // without a new reservation.
  return static_cast<int32_t>(std::clamp<int64_t>(t, kFewestWorkTokens, kMostWorkTokens));
}

uint64_t VisionHost::work_bytes(const PictureGrid& grid) const {
  return encoder ? gpu_encoder_region_bytes(encoder.get(), budget(grid)) : 0;
}

uint64_t VisionHost::device_bytes() const {
  return encoder ? gpu_encoder_weight_bytes(encoder.get()) : 0;
}

// A failure before the encoder is replaced leaves the old one in use; a failed warm-up leaves the
// host without an encoder.
bool VisionHost::load(const pack::PackSection& section, int model_width, std::string& error) {
  if (section.empty() || section.size() == 0) {
    error = "--vision needs the pack's vision/mmproj section (convert with --mmproj)";
    return false;
  }
  ProjectorFile file;
  if (!file.open(section, error, "hy_v4_flash")) return false;
  GpuEncoderPtr fresh(gpu_encoder_new());
  if (!gpu_encoder_load(fresh.get(), file, true, error) || !gpu_encoder_init(fresh.get(), error))
    return false;
  if (file.projection_dim != model_width) {
    error = "the vision projector's width differs from the model's";
    return false;
  }
  file.close();
  // The old region is tied to the old encoder, so it goes before the assignment destroys that
  // encoder.
  release_work();
  encoder = std::move(fresh);

  // Inside the class warmup_side is the member, which hides the free function of that name.
  RgbImage grey{warmup_side, warmup_side,
                std::vector<uint8_t>(static_cast<size_t>(warmup_side) * warmup_side * 3, 128)};
  PictureGrid grid;
  std::vector<float> rows;
  int tokens = 0;
  uint64_t token_grid = 0;
  const bool ok = picture_grid(grey.width, grey.height, grid, error) &&
                  encode(grey, grid, rows, tokens, token_grid, error);
  release_work();
  if (!ok) {
    encoder.reset();
    return false;
  }
  return true;
}

bool VisionHost::encode(const RgbImage& picture, const PictureGrid& grid, std::vector<float>& rows,
                        int& tokens, uint64_t& token_grid, std::string& error) {
  if (!encoder) {
    error = "started without --vision";
    return false;
  }
  if (work_tokens < static_cast<int64_t>(grid.merged_cols) * grid.merged_rows && !reserve_work(grid, error))
    return false;
  std::vector<float> patches;
  picture_patch_rows(picture, grid, patches);
  if (!gpu_encoder_encode(encoder.get(), patches, grid.size, rows)) {
    error = "the vision encoder failed: " + gpu_encoder_last_error(encoder.get());
    return false;
  }
  // Each merged row counts one token more than its columns: a 20x15 grid gives 21 * 15 = 315
  // tokens, and token_grid holds 21 in the low half and 15 in the high half.
  tokens = (grid.merged_cols + 1) * grid.merged_rows;
  token_grid = static_cast<uint64_t>(static_cast<uint32_t>(grid.merged_cols + 1)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(grid.merged_rows)) << 32);
  if (tokens < 1 || rows.size() % static_cast<size_t>(tokens) != 0) {
    error = "the vision encoder returned an unexpected number of rows";
    return false;
  }
  return true;
}

bool VisionHost::reserve_work(const PictureGrid& grid, std::string& error) {
  release_work();
  // Remembers the device so that release_work can free there later. On failure the pending CUDA
  // error is cleared, so that a later check does not pick it up.
  if (cudaGetDevice(&work_device) != cudaSuccess) {
    (void)cudaGetLastError();
    work_device = -1;
  }
  const int32_t t = budget(grid);
  const uint64_t bytes = gpu_encoder_region_bytes(encoder.get(), t);
  if (!allocate_encoder_region(work, bytes, error)) return false;
  if (!gpu_encoder_stage(encoder.get(), work, bytes, t, error)) {
    release_work();
    return false;
  }
  // Set only after staging succeeds, since encode takes this number as proof of a usable region.
  work_tokens = t;
  return true;
}

void VisionHost::release_work() {
  // Makes repeated calls harmless, as on the failure path of reserve_work and in the destructor.
  if (!work) return;
  core::DeviceScope scope(work_device);
  gpu_encoder_release_region(encoder.get());
  (void)cudaFree(work);
  work = nullptr;
  work_tokens = 0;
}

ArenaVisionHost::~ArenaVisionHost() {
  // The hooks stay set until release has returned, and the encoder goes last.
  arena.release();
  arena.give_back = nullptr;
  arena.make_room = nullptr;
  encoder.reset();
}

void ArenaVisionHost::set_callbacks(ArenaCallbacks&& callbacks) {
  arena.make_room = std::move(callbacks.make_room);
  arena.give_back = std::move(callbacks.give_back);
  // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
  callbacks.make_room = nullptr;
  callbacks.give_back = nullptr;
}

uint64_t ArenaVisionHost::device_bytes() const {
  return encoder ? gpu_encoder_weight_bytes(encoder.get()) : 0;
}

}  // namespace trevik::vision
