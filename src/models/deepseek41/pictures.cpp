// Pictures into a deepseek41 session: the image file decoded into the session's buffers, the
// session's own image encoder built on VRAM that card 0's expert tier gives up, and the tier's
// VRAM given back once the pictures are encoded (or on any failure after the encoder was begun).
#include <cuda_runtime.h>

#include <string>
#include <vector>

#include "model/session_args.h"
#include "models/deepseek41/kernels/encoder/image_encoder.h"
#include "models/deepseek41/kernels/image_plan.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_scope.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace trevik::models::deepseek41 {

namespace {

// The most merged tokens a picture is planned for.
constexpr int32_t kPictureTokens = 1024;

}  // namespace

bool vram_above_reserve(const core::ExpertTier* tier) {
  if (tier == nullptr) return true;
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return true;
  }
  return static_cast<uint64_t>(free) >= tier->reserve_bytes;
}

bool Session::has_vision() { return !model_.host.images.empty() && !model_.pack.vision_section.empty(); }

model::Result Session::encode_images(const model::ImageBatch& images) {
  const auto failed = [](const std::string& text) { return model::Result{model::Result::kFailed, text}; };
  if (images.embeddings == nullptr) return failed("deepseek41: an image request without an embeddings vector");
  core::DeviceScope scope(ops_->device());
  std::string err;
  core::ExpertTier* tier = ops_->tier(err);
  if (image_bufs_ == nullptr) {
    if (tier != nullptr) image_bufs_ = model_.host.take_image_buffers();
    if (image_bufs_ == nullptr) return failed(err.empty() ? "deepseek41: no image buffers for this slot" : err);
  }
  err.clear();
  vision::RgbImage& picture = image_bufs_->picture;
  if (!vision::load_image(images.bytes, images.size, picture, err, vision::kPictureMaxPixels)) return failed(err);
  // Every failure from here on gives the tier its VRAM back and leaves no encoder.
  const auto give_back = [&](const std::string& text) {
    refill_tier();
    return failed(text);
  };
  const auto wait_card = [&] {
    if (cudaStreamSynchronize(stream_) != cudaSuccess) cudaGetLastError();
  };
  if (!encoder_) {
    drop_kept_prefill();
    wait_card();
    encoder_loan_ = true;
    if (tier != nullptr) tier->drop_side_slots();
    vision::ProjectorFile projector;
    if (!model_.check_vision(projector, err)) return give_back(err);
    if (!model_.encoder_handle) model_.encoder_handle = make_handle_box();
    encoder_ = make_encoder();
    if (!load_weights(*encoder_, projector, *model_.encoder_handle, err)) {
      // A half-loaded encoder goes; with every slot of the tier lent it loads once more.
      bool loaded = false;
      if (tier != nullptr) {
        wait_card();
        tier->lend_all_slots();
        encoder_ = make_encoder();
        err.clear();
        loaded = load_weights(*encoder_, projector, *model_.encoder_handle, err);
      }
      if (!loaded) {
        projector.close();
        return give_back(err);
      }
    }
    image_merge_ = projector.spatial_merge_size;
    image_min_pixels_ = projector.image_min_pixels;
    projector.close();
  }
  const ImagePlan plan = plan_image(picture.width, picture.height, image_merge_, image_min_pixels_, kPictureTokens);
  bool room = ensure_work(*encoder_, plan, err) && vram_above_reserve(tier);
  if (!room && tier != nullptr) {
    wait_card();
    tier->lend_all_slots();
    err.clear();
    room = ensure_work(*encoder_, plan, err) && vram_above_reserve(tier);
  }
  if (!room) return give_back(err.empty() ? "not enough free device memory for the image encoder above the VRAM reserve" : err);
  image_patch_rows(picture, plan, image_bufs_->patch_rows);
  if (!encode(*encoder_, image_bufs_->patch_rows, plan, *images.embeddings, err)) return give_back(err);
  if (images.rows != nullptr) *images.rows = static_cast<int32_t>(image_output_rows(plan));
  return {};
}

void Session::refill_tier() {
  if (image_bufs_ != nullptr) {
    std::vector<uint8_t>().swap(image_bufs_->picture.rgb);
    std::vector<float>().swap(image_bufs_->patch_rows);
  }
  if (!encoder_loan_) return;
  encoder_loan_ = false;
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope card(ops_of(c).device());
    if (cudaStreamSynchronize(stream_of(c)) != cudaSuccess) cudaGetLastError();
  }
  {
    core::DeviceScope card(ops_->device());
    encoder_.reset();
  }
  give_back_tiers();
}

}  // namespace trevik::models::deepseek41
