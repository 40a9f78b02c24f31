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

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kPictureTag = "trevik hy4flash";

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
    return {model::Result::kFailed, "hy4flash: an image block needs its grid"};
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
  }
  const bool ran = wait_all();
  close_prompt_all();
  if (!ran) {
    cudaGetLastError();
    return {model::Result::kFailed, "hy4flash: the image rows failed"};
  }
  return {0, ""};
}

}  // namespace trevik::models::hy4flash
