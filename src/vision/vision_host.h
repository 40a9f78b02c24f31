// The holders of a model's image encoder. `VisionHost` lends the encoder a device region of its
// own for the picture work; `ArenaVisionHost` keeps an `EncoderArena` whose hooks borrow the
// region's memory from the model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "vision/gpu_encoder.h"
#include "vision/input/picture.h"

namespace trevik::vision {

// A picture resized on the 32-pixel token grid.
struct PictureGrid {
  PackedSize size = 0;  // resized width (low) and height (high) in pixels
  int32_t patch_cols = 0;
  int32_t patch_rows = 0;
  int32_t merged_cols = 0;
  int32_t merged_rows = 0;
};

// The side of the square grey picture a model's encoder warms up on: `full`, or in the host
// flavour a smaller side that TREVIK_HOST_WARMUP_SIDE (1 to `full`) asks for, as the stand-in runs
// the encoder's products on CPU threads.
int32_t warmup_side(int32_t full);

// The grid a picture of that size is resized to (at least 4, at most 4096 tokens).
bool picture_grid(int32_t width, int32_t height, PictureGrid& grid, std::string& error);
// The picture resized to the grid and cut into patch rows of 768 values in merge-group order.
void picture_patch_rows(const RgbImage& picture, const PictureGrid& grid, std::vector<float>& rows);

class VisionHost {
 public:
  VisionHost() = default;
  VisionHost(const VisionHost&) = delete;
  VisionHost& operator=(const VisionHost&) = delete;
  ~VisionHost();

  bool load(const pack::PackSection& section, int model_width, std::string& error);
  bool encode(const RgbImage& picture, const PictureGrid& grid, std::vector<float>& rows, int& tokens,
              uint64_t& token_grid, std::string& error);
  uint64_t work_bytes(const PictureGrid& grid) const;
  bool reserve_work(const PictureGrid& grid, std::string& error);
  void release_work();
  uint64_t device_bytes() const;

  GpuEncoderPtr encoder;
  void* work = nullptr;
  int32_t work_tokens = 0;
  int32_t work_device = -1;
  // Side of the grey warm-up picture (2048; tests lower it).
  int32_t warmup_side = 2048;

 private:
  int32_t budget(const PictureGrid& grid) const;
};

// The model's two hooks around the region's memory.
struct ArenaCallbacks {
  std::function<bool(uint64_t, std::string&)> make_room;
  std::function<void()> give_back;
};

class ArenaVisionHost {
 public:
  ArenaVisionHost() = default;
  ArenaVisionHost(const ArenaVisionHost&) = delete;
  ArenaVisionHost& operator=(const ArenaVisionHost&) = delete;
  ~ArenaVisionHost();

  void set_callbacks(ArenaCallbacks&& callbacks);
  uint64_t device_bytes() const;

  GpuEncoderPtr encoder;
  EncoderArena arena;
};

}  // namespace trevik::vision
