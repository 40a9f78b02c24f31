// The picture rows of a hy4flash session: an image block's embedding rows read as prompt rows,
// and the rotary table of three positions (time, height, width) for every position of the
// conversation, kept on the host and uploaded to each card of the session once a picture has
// been read. Text positions take (p, p, p), p one past the largest value before; the k-th row
// of a block of `cols` merged columns takes (b, b + k / cols, b + k mod cols), b the text
// position the block starts at.
#include <cuda_runtime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"
#include "platform/progress_record.h"
#include "vision/input/picture.h"
#include "vision/vision_host.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kPictureTag = "trevik hy4flash";
// The largest decoded picture: 64 x 2^20 pixels.
constexpr int64_t kMostPicturePixels = int64_t{64} << 20;

}  // namespace

int32_t RopeRows::next_text_position() const {
  if (rows.empty()) return 0;
  const std::array<int32_t, 3>& t = rows.back();
  return 1 + std::max({t[0], t[1], t[2]});
}

void RopeRows::resize(uint64_t n) { rows.resize(static_cast<size_t>(n), {0, 0, 0}); }

void RopeRows::truncate(int64_t n) {
  if (n < 0) n = 0;
  if (static_cast<int64_t>(rows.size()) > n) resize(static_cast<uint64_t>(n));
  if (cursor >= static_cast<int64_t>(rows.size())) cursor = -1;
}

void Session::trim_rope_rows(int64_t position) {
  rope.truncate(position);
  if (rope.cursor < 0) {
    has_picture = false;
    rope_uploaded = 0;
  } else {
    rope_uploaded = std::min<int64_t>(rope_uploaded, position);
  }
  while (static_cast<int64_t>(rope.rows.size()) < position) {
    const int32_t p = rope.next_text_position();
    rope.rows.push_back({p, p, p});
  }
}

const int32_t* Session::picture_table() const {
  return has_picture ? static_cast<const int32_t*>(live.rope_table) : nullptr;
}

void Session::note_rope_rows(int64_t start, int count) {
  trim_rope_rows(start);
  for (int i = 0; i < count; ++i) {
    if (picture_rows != nullptr) {
      const int32_t k = picture_first_row + i;
      const int32_t b = picture_base;
      if (rope.cursor < 0) rope.cursor = static_cast<int64_t>(rope.rows.size());
      rope.rows.push_back({b, b + k / picture_cols, b + k % picture_cols});
      has_picture = true;
    } else {
      const int32_t p = rope.next_text_position();
      rope.rows.push_back({p, p, p});
    }
  }
  if (!has_picture) return;
  const int entry = cur_part;
  const int parts_n = split ? 2 : 1;
  for (int p = 0; p < parts_n; ++p) {
    PartRestore back(*this, entry);
    use_part(p);
    if (live.rope_table != nullptr) continue;
    bool ok = true;
    live.rope_table = alloc_device(static_cast<uint64_t>(model.max_context_) * 12, ok);
    if (!ok || live.rope_table == nullptr) {
      cudaGetLastError();
      live.rope_table = nullptr;
      platform::log_warning(kPictureTag, "no device memory for the picture's rotary table: its rows read text positions");
      return;
    }
  }
  const int64_t m = std::min<int64_t>(rope_uploaded, start);
  const int64_t end = start + count;
  if (end <= m) return;
  const size_t bytes = static_cast<size_t>(end - m) * 12;
  const std::array<int32_t, 3>* src = rope.rows.data() + m;
  if (!split) {
    std::vector<std::array<int32_t, 3>> host(src, src + (end - m));
    cudaMemcpyAsync(static_cast<uint8_t*>(live.rope_table) + m * 12, host.data(), bytes, cudaMemcpyHostToDevice,
                    live.stream);
    core::window_sync::host_sync(live.stream);
  } else {
    if (rope_staging_bytes < bytes) {
      if (rope_staging != nullptr) cudaFreeHost(rope_staging);
      rope_staging = nullptr;
      rope_staging_bytes = 0;
      if (cudaMallocHost(&rope_staging, bytes) != cudaSuccess) {
        cudaGetLastError();
        rope_staging = nullptr;
        platform::log_warning(kPictureTag, "the rope staging's pinned memory failed: %lld rows keep the old table",
                              static_cast<long long>(end - m));
        return;
      }
      rope_staging_bytes = bytes;
    }
    std::copy(src, src + (end - m), static_cast<std::array<int32_t, 3>*>(rope_staging));
    for (int p = parts_n - 1; p >= 0; --p) {
      PartRestore back(*this, entry);
      use_part(p);
      cudaMemcpyAsync(static_cast<uint8_t*>(live.rope_table) + m * 12, rope_staging, bytes, cudaMemcpyHostToDevice,
                      live.stream);
    }
  }
  rope_uploaded = end;
}

model::Result Session::prefill_embeddings(const float* rows, int32_t n, int64_t position, model::ImageGrid grid) {
  if (position < 0 || n <= 0 || rows == nullptr || grid.cols <= 0 || grid.rows <= 0 ||
      static_cast<int64_t>(grid.cols) * grid.rows != n)
    return {model::Result::kRefused, "hy4flash: an image block needs its grid"};
  core::DeviceScope scope(model.main_card);
  use_part(0);
  clear_tap();
  trim_rope_rows(position);
  picture_base = rope.next_text_position();
  picture_cols = grid.cols;
  std::string err;
  if (!drafter_init(err)) return {model::Result::kFailed, "hy4flash: " + err};
  live.handoff_tier = nullptr;
  if (split) parts[1].handoff_tier = nullptr;
  if (position + n > kv_positions && !back_kv(position + n, err))
    return {kv_short ? 3 : model::Result::kFailed, "hy4flash: " + err};
  int32_t C = 0;
  if (!open_prompt_all(n, C, err)) return {model::Result::kFailed, "hy4flash: " + err};
  const std::vector<int32_t> ids(static_cast<size_t>(C), -1);
  const auto wait_all = [&]() {
    bool ok = cudaStreamSynchronize(live.stream) == cudaSuccess;
    if (split) ok = cudaStreamSynchronize(parts[cur_part ^ 1].stream) == cudaSuccess && ok;
    return ok;
  };
  for (int32_t o = 0; o < n; o += C) {
    const int32_t h = std::min(n - o, C);
    use_part(0);
    picture_rows = rows + static_cast<int64_t>(o) * hp.n_embd;
    picture_first_row = o;
    const bool ok = forward_window(ids.data(), h, position + o, 0, err);
    picture_rows = nullptr;
    if (!ok) {
      wait_all();
      close_prompt_all();
      return {kv_short ? 3 : model::Result::kFailed, "hy4flash: " + err};
    }
    platform::progress_step();  // the stall watchdog sees a long picture move chunk by chunk
  }
  const bool ran = wait_all();
  close_prompt_all();
  if (!ran) {
    cudaGetLastError();
    return {model::Result::kFailed, "hy4flash: the image rows failed"};
  }
  return {0, ""};
}

bool Session::has_vision() { return model.vision.encoder != nullptr; }

// A picture's rows through the model's encoder. Its work buffers are kept from one picture to the
// next; when the card has no room for them the expert tier gives some back, in three steps: as
// they are, then without the side slots, then with the tier's VRAM lent (the bytes the buffers
// need, or every slot). `refill_tier` returns what was taken.
model::Result Session::encode_images(const model::ImageBatch& images) {
  vision::VisionHost& host = model.vision;
  if (!host.encoder) return {model::Result::kRefused, "hy4flash: started without --vision"};
  if (images.embeddings == nullptr)
    return {model::Result::kFailed, "hy4flash: an image request without an embeddings vector"};
  core::DeviceScope scope(model.main_card);
  PartRestore restore(*this, cur_part);
  use_part(0);
  std::string why;
  vision::RgbImage picture;
  if (!vision::load_image(images.bytes, images.size, picture, why, kMostPicturePixels))
    return {model::Result::kFailed, "hy4flash: " + why};
  vision::PictureGrid grid;
  if (!vision::picture_grid(picture.width, picture.height, grid, why))
    return {model::Result::kFailed, "hy4flash: " + why};
  core::ExpertTier* tier = live.tier.get();
  const int64_t need = static_cast<int64_t>(grid.merged_cols) * grid.merged_rows;
  for (int attempt = 0;; ++attempt) {
    if (host.work_tokens >= need || host.reserve_work(grid, why)) break;
    if (tier == nullptr || attempt == 2) return {model::Result::kFailed, "hy4flash: " + why};
    if (core::window_sync::host_sync(live.stream) != cudaSuccess) cudaGetLastError();
    images_dropped_side = true;
    if (attempt == 0) {
      tier->drop_side_slots();
    } else {
      if (tier->slot_starts.empty() || !tier->lend_vram(host.work_bytes(grid))) tier->lend_all_slots();
      images_lent = true;
    }
  }
  std::vector<float> rows;
  int tokens = 0;
  uint64_t token_grid = 0;
  if (!host.encode(picture, grid, rows, tokens, token_grid, why)) return {model::Result::kFailed, "hy4flash: " + why};
  picture.rgb = {};
  const size_t width = static_cast<size_t>(hp.n_embd);
  if (tokens <= 0 || rows.size() != static_cast<size_t>(tokens) * width)
    return {model::Result::kFailed, "hy4flash: the projector's rows are not the model's width"};
  images.embeddings->insert(images.embeddings->end(), rows.begin(), rows.end());
  if (images.rows != nullptr) *images.rows = tokens;
  if (images.grid != nullptr)
    *images.grid = model::ImageGrid{static_cast<int32_t>(token_grid & 0xffffffffu), static_cast<int32_t>(token_grid >> 32)};
  return {0, ""};
}

// After a request's pictures: the encoder's work buffers go, and the tier takes back what the
// image path lent or dropped.
void Session::refill_tier() {
  core::DeviceScope scope(model.main_card);
  PartRestore restore(*this, cur_part);
  use_part(0);
  model.vision.release_work();
  if (!images_dropped_side) return;
  if (live.tier) {
    if (images_lent) {
      std::string why;
      if (!live.tier->take_back(why, true)) platform::log_warning(kPictureTag, "the expert tier stays small: %s", why.c_str());
    }
    live.tier->add_side_slots();
  }
  images_dropped_side = images_lent = false;
}

}  // namespace trevik::models::hy4flash
