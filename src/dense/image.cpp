// Image input of the dense runtime: the image encoder's set-up at model creation, the device
// region lent to it per request, and the session's picture and patch-row encoding.
#include <memory>
#include <vector>

#include "dense/image_encoder.h"
#include "dense/model.h"
#include "dense/session.h"
#include "model/session_args.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace trevik::dense {

namespace {

// The vision encoder as linked; its weights are pinned in page-locked host memory.
class BuiltinEncoderCalls final : public ImageEncoderCalls {
 public:
  bool load(vision::GpuEncoder* e, const vision::ProjectorFile& file, std::string& error) override {
    return vision::gpu_encoder_load(e, file, true, error);
  }
  bool init(vision::GpuEncoder* e, std::string& error) override { return vision::gpu_encoder_init(e, error); }
  uint64_t weight_bytes(const vision::GpuEncoder* e) override { return vision::gpu_encoder_weight_bytes(e); }
  uint64_t region_bytes(const vision::GpuEncoder* e, int max_tokens) override {
    return vision::gpu_encoder_region_bytes(e, max_tokens);
  }
  bool stage(vision::GpuEncoder* e, void* region, uint64_t bytes, int max_tokens, std::string& error) override {
    return vision::gpu_encoder_stage(e, region, bytes, max_tokens, error);
  }
  void release_region(vision::GpuEncoder* e) override { vision::gpu_encoder_release_region(e); }
  bool encode(vision::GpuEncoder* e, const std::vector<float>& patches, vision::PackedSize size,
              std::vector<float>& out) override {
    return vision::gpu_encoder_encode(e, patches, size, out);
  }
  std::string last_error(const vision::GpuEncoder* e) override { return vision::gpu_encoder_last_error(e); }
};

// The object is built on the first call and lives until the process ends, so references handed out
// by image_encoder_calls stay valid.
BuiltinEncoderCalls& builtin() {
  static BuiltinEncoderCalls calls;
  return calls;
}

// Returns a reference to the pointer itself, so set_image_encoder_calls can assign through it.
// Null stands for the built-in calls.
ImageEncoderCalls*& installed() {
  static ImageEncoderCalls* calls = nullptr;
  return calls;
}

// Pictures are encoded on a grid of 16-pixel patches merged two by two, 64 to 4096 tokens.
constexpr vision::PatchConfig kPictureGrid{16, 2, 64, 4096};

}  // namespace

// The choice is made anew on each call, so an encoder loaded through one object is staged, encoded
// and released through whichever object is installed at that time.
ImageEncoderCalls& image_encoder_calls() {
  ImageEncoderCalls* c = installed();
  return c ? *c : builtin();
}

// The result is never null, so a test can hand it back later to restore the earlier state. Only
// the pointer is stored: the caller keeps ownership, and the object must outlive its installation.
ImageEncoderCalls* set_image_encoder_calls(ImageEncoderCalls* calls) {
  ImageEncoderCalls* previous = installed();
  installed() = calls;
  return previous ? previous : &builtin();
}

bool Model::setup_vision(std::string& error) {
  ImageEncoderCalls& calls = image_encoder_calls();
  // The region goes back while the old encoder still exists. After the reset,
  // release_encoder_region would free the device memory without telling the encoder.
  release_encoder_region();
  encoder.reset();
  projector = std::make_unique<vision::ProjectorFile>();
  encoder.reset(vision::gpu_encoder_new());
  const std::string& name = settings.name;
  if (settings.vision_section.empty()) {
    error = name + ": --vision needs the pack's vision/mmproj section";
    return false;
  }
  std::string text;
  // The steps stop at the first failure, so text holds the message of the step that failed.
  // Weights can only be loaded from an opened projector, and init needs the loaded encoder.
  if (!projector->open(settings.vision_section, text, "qwen3vl_merger") ||
      !calls.load(encoder.get(), *projector, text) || !calls.init(encoder.get(), text)) {
    error = name + ": vision: " + text;
    return false;
  }
  // Embedding rows must be as wide as the model's own, since encode_images divides the floats
  // added by n_embd to count them.
  if (projector->projection_dim != n_embd) {
    error = name + ": the vision projector's width differs from the model's";
    return false;
  }
  projector->close();
  platform::log_info("trevik dense", "image encoder: %.2f GiB staged in page-locked RAM, on the card per request",
                     static_cast<double>(calls.weight_bytes(encoder.get())) / 1073741824.0);
  return true;
}

uint64_t Model::vision_bytes() const {
  return encoder ? image_encoder_calls().weight_bytes(encoder.get()) : 0;
}

// The region stays lent between requests and is replaced only when a request needs more bytes than
// it has. A smaller picture after a large one therefore neither allocates nor stages again.
bool Model::lend_encoder_region(int max_tokens, std::string& error) {
  if (!encoder) {
    error = settings.name + ": started without --vision";
    return false;
  }
  ImageEncoderCalls& calls = image_encoder_calls();
  const uint64_t bytes = calls.region_bytes(encoder.get(), max_tokens);
  if (encoder_region && encoder_region_bytes >= bytes) return true;
  // The old region is freed before the new one is allocated, so the card never has to hold both.
  // If the allocation then fails, no region is left and the next request starts from nothing.
  release_encoder_region();
  if (cudaMalloc(&encoder_region, bytes) != cudaSuccess) {
    // Reading the error clears it, so that a later CUDA error check does not report this failed
    // allocation as its own.
    cudaGetLastError();
    encoder_region = nullptr;
    error = settings.name + ": no device memory for the image encoder (" + std::to_string(bytes / 1048576) +
            " MiB)";
    return false;
  }
  encoder_region_bytes = bytes;
  // A region whose staging failed must not be kept, or the size test above would hand it to the
  // next request as ready.
  if (!calls.stage(encoder.get(), encoder_region, bytes, max_tokens, error)) {
    release_encoder_region();
    return false;
  }
  return true;
}

void Model::release_encoder_region() {
  if (!encoder_region) return;
  // The encoder gives up its use of the region before the memory under it is freed.
  if (encoder) image_encoder_calls().release_region(encoder.get());
  cudaFree(encoder_region);
  encoder_region = nullptr;
  encoder_region_bytes = 0;
}

// The region belongs to the model and not to this session, so the next image request from any
// session of the model allocates and stages it again.
void Session::refill_tier() {
  core::DeviceScope scope(model_->device);
  model_->release_encoder_region();
}

model::Result Session::encode_images(const model::ImageBatch& images) {
  const std::string& name = model_->settings.name;
  if (!model_->encoder) return {model::Result::kRefused, name + ": started without --vision"};
  if (!images.embeddings) return fail_result(name + ": an image request without an embeddings vector");
  vision::RgbImage picture;
  std::string error;
  if (!vision::load_image(images.bytes, images.size, picture, error, vision::kPictureMaxPixels))
    return fail_result(error);
  const vision::PackedSize size = vision::image_target_size(picture.width, picture.height, kPictureGrid);
  const int32_t width = vision::packed_width(size), height = vision::packed_height(size);
  std::vector<float> planar, patches;
  vision::image_to_planar(vision::resize_image_packed(picture, size), planar);
  vision::image_to_patch_rows(planar.data(), size, kPictureGrid, patches);
  // The encoder appends to a vector that may already hold rows, so the new ones are counted from
  // the growth in size.
  const size_t before = images.embeddings->size();
  model::Result r = encode_patch_rows(patches, width, height, *images.embeddings);
  if (r.code != model::Result::kOk) return r;
  const size_t added = images.embeddings->size() - before;
  // With n_embd 2048, 614400 added floats make 300 rows.
  if (images.rows) *images.rows = static_cast<int32_t>(added / static_cast<size_t>(geo_->n_embd));
  // A grid cell covers two 16-pixel patches each way, hence 32: a packed size of 640 by 480 gives
  // 20 by 15.
  if (images.grid) *images.grid = model::ImageGrid{width / 32, height / 32};
  return {};
}

model::Result Session::encode_video(const model::VideoInput& video) {
  const std::string& name = model_->settings.name;
  if (!model_->encoder) return {model::Result::kRefused, name + ": started without --vision"};
  if (!video.embeddings) return fail_result(name + ": a video request without an embeddings vector");
  // The caller supplies finished patch rows, so nothing is decoded or resized here. The count is
  // in elements, not rows, and the copy exists because the encoder takes a vector.
  const std::vector<float> patches(video.patch_rows, video.patch_rows + video.count);
  return encode_patch_rows(patches, video.width, video.height, *video.embeddings);
}

model::Result Session::encode_patch_rows(const std::vector<float>& patches, int32_t width, int32_t height,
                                         std::vector<float>& embeddings) {
  core::DeviceScope scope(model_->device);
  std::string error;
  // Four patches merge into one token: 640 by 480 is 40 by 30 patches, so 300 tokens. The region
  // must be lent before encode, which is not passed one and works in what was staged. It is not
  // returned here, so the next request can reuse it.
  if (!model_->lend_encoder_region((width / 16) * (height / 16) / 4, error)) return fail_result(error);
  ImageEncoderCalls& calls = image_encoder_calls();
  if (!calls.encode(model_->encoder.get(), patches, vision::pack_size(width, height), embeddings))
    return fail_result("the vision encoder failed: " + calls.last_error(model_->encoder.get()));
  return {};
}

}  // namespace trevik::dense
