// A session's pictures: each encoded under the model's lock with the routing counts folded first
// (the encoder may take expert memory, which moves copies), and the borrowed memory given back
// once the request's pictures are done, the sessions' expert lookups booked before it moves.
#include <cuda_runtime.h>

#include <mutex>

#include "model/session_args.h"
#include "models/inkling2/session.h"
#include "models/inkling2/vision.h"

namespace trevik::models::inkling2 {

bool Session::has_vision() { return model_.vision != nullptr && model_.vision->encoder != nullptr; }

model::Result Session::encode_images(const model::ImageBatch& images) {
  if (model_.wedged) return wedged_result();
  if (!has_vision()) return {model::Result::kRefused, "inkling2: started without --vision"};
  if (images.embeddings == nullptr)
    return {model::Result::kFailed, "inkling2: an image request without an embeddings vector"};
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  if (!fold_heat()) return wedged_result();
  cudaSetDevice(model_.main_device);
  std::vector<float> rows;
  int32_t tokens = 0;
  uint64_t grid = 0;
  std::string error;
  if (!vision_encode(*model_.vision, images.bytes, images.size, rows, tokens, grid, error))
    return {model::Result::kFailed, "inkling2: " + error};
  const uint64_t W = static_cast<uint64_t>(geometry_->width);
  if (tokens <= 0 || rows.size() != static_cast<uint64_t>(tokens) * W)
    return {model::Result::kFailed, "inkling2: the projector's rows are not the model's width"};
  images.embeddings->insert(images.embeddings->end(), rows.begin(), rows.end());
  if (images.rows != nullptr) *images.rows = tokens;
  if (images.grid != nullptr)
    *images.grid = model::ImageGrid{static_cast<int32_t>(grid & 0xffffffffu), static_cast<int32_t>(grid >> 32)};
  return {};
}

void Session::refill_tier() {
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  // The lookups so far are booked to the homes their experts had: the give-back moves copies.
  // A session whose counters cannot be read wedges the model and is skipped.
  if (shared_)
    for (Session* s : shared_->sessions) s->count_lookups();
  if (!model_.vision) return;
  cudaSetDevice(model_.main_device);
  model_.vision->arena.release_hooked();
}

}  // namespace trevik::models::inkling2
