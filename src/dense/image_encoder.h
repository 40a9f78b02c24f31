// The calls a dense model makes of its GPU image encoder: load and initialise from the
// projector, the staged and region sizes, staging into a lent region, giving the region back,
// encoding patch rows and the last error. One process-wide object answers them; the built-in
// one forwards to the vision encoder, and tests install a double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vision/gpu_encoder.h"

namespace trevik::dense {

class ImageEncoderCalls {
 public:
  virtual ~ImageEncoderCalls() = default;
  // Loads the tower and projector weights into page-locked host memory.
  virtual bool load(vision::GpuEncoder* e, const vision::ProjectorFile& file, std::string& error) = 0;
  virtual bool init(vision::GpuEncoder* e, std::string& error) = 0;
  virtual uint64_t weight_bytes(const vision::GpuEncoder* e) = 0;
  virtual uint64_t region_bytes(const vision::GpuEncoder* e, int max_tokens) = 0;
  virtual bool stage(vision::GpuEncoder* e, void* region, uint64_t bytes, int max_tokens, std::string& error) = 0;
  virtual void release_region(vision::GpuEncoder* e) = 0;
  // Appends the embedding rows of one picture laid out in patch rows.
  virtual bool encode(vision::GpuEncoder* e, const std::vector<float>& patches, vision::PackedSize size,
                      std::vector<float>& out) = 0;
  virtual std::string last_error(const vision::GpuEncoder* e) = 0;
};

// The process-wide encoder calls.
ImageEncoderCalls& image_encoder_calls();
// Installs `calls` (null: the built-in ones) and returns the ones it replaces.
ImageEncoderCalls* set_image_encoder_calls(ImageEncoderCalls* calls);

}  // namespace trevik::dense
