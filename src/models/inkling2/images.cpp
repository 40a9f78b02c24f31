// Pictures for the inkling2 image encoder: a picture's token grid, its pixels flattened over a
// checkerboard where transparent and resized when the grid asks, and the memory the encoder
// borrows from the experts (the coldest copies first, then whole layers' card slabs) and gives
// back.
#include <cuda_runtime.h>

#include <chrono>
#include <cstdlib>

#include "models/inkling2/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {

// Sizes and prepares pictures for the encoder and moves card memory between the experts and the
// encoder. Lending first returns expert copies to RAM, then unbacks whole ranges whose contents
// are kept in host buffers. image_loans, image_budget_before and the two borrow totals carry that
// state until image_encoder_refill undoes it. A successful lend must therefore be followed by a
// refill before the experts are used; a lend that fails after borrowing runs the refill itself.
constexpr const char* kTag = "trevik inkling2";
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A failed query reads as 0 bytes free, so lending sees a shortage rather than memory that may not
// exist.
uint64_t free_now() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return free;
}

}  // namespace

// Counts cells of 40 pixels, rounding partial ones up: a width of 100 gives 3 columns. A picture
// over the token limit gets a smaller target size and the resize flag. An empty picture sets error
// and leaves grid alone.
bool image_grid(int32_t width, int32_t height, ImageGrid& grid, std::string& error) {
  if (width < 1 || height < 1) {
    error = "an empty image";
    return false;
  }
  grid = ImageGrid{width, height, (width + 39) / 40, (height + 39) / 40, 0};
  // The product is taken in 64 bits, since two large 32-bit sides could overflow it.
  if (static_cast<int64_t>(grid.columns) * grid.rows > kMaxImageTokens) {
    const vision::PackedSize size = vision::image_target_size(width, height, {20, 2, 1, kMaxImageTokens});
    grid.width = vision::packed_width(size);
    grid.height = vision::packed_height(size);
    grid.columns = grid.width / 40;
    grid.rows = grid.height / 40;
    grid.resize = 1;
  }
  return true;
}

// Works on a copy of the picture. An alpha plane whose size does not match the picture is ignored,
// and the colours then stay as they are.
vision::RgbImage prepare_picture(const vision::RgbImage& picture, const std::vector<uint8_t>* alpha,
                                 const ImageGrid& grid) {
  vision::RgbImage out = picture;
  if (alpha != nullptr && alpha->size() == static_cast<size_t>(picture.width) * picture.height) {
    for (int32_t y = 0; y < picture.height; ++y)
      for (int32_t x = 0; x < picture.width; ++x) {
        const size_t p = static_cast<size_t>(y) * picture.width + x;
        const uint32_t a = (*alpha)[p];
        // Squares of 8 pixels: (0,0) gets 204, (8,0) gets 153 and (8,8) gets 204 again.
        const uint32_t g = ((x / 8 + y / 8) & 1) != 0 ? 153 : 204;
        for (int c = 0; c < 3; ++c) {
          const uint32_t v = out.rgb[p * 3 + c];
          // Adding 127 rounds to nearest. Alpha 255 returns the pixel and alpha 0 the background;
          // alpha 128 with value 200 over 204 gives 51635 / 255 = 202.
          out.rgb[p * 3 + c] = static_cast<uint8_t>((a * v + (255 - a) * g + 127) / 255);
        }
      }
  }
  // Resizing comes after the blend, so colours hidden under transparent pixels do not bleed into
  // their neighbours.
  if (grid.resize != 0) out = vision::resize_image(out, grid.width, grid.height);
  return out;
}

// Frees card memory until bytes plus a margin are available. Returns true with the loans
// outstanding, or false with error set.
bool InklingModel::lend_to_image_encoder(uint64_t bytes, std::string& error) {
  const Clock::time_point begin = Clock::now();
  if (wedged) {
    error = "the card failed before the image encoder";
    return false;
  }
  if (!confirm_copies()) {
    wedge("expert copy placement could not be confirmed; restart the engine");
    error = "the card failed before the image encoder";
    return false;
  }
  // Zero means not recorded, hence the minimum of 1. A second lend before the refill keeps the
  // first budget, which is the one to restore.
  if (image_budget_before == 0) image_budget_before = static_cast<uint64_t>(std::max<int64_t>(copy_budget, 1));
  const uint64_t floor = vram_reserve > 0 ? 512 * kMiB : vram_reserve_auto;
  const uint64_t keep = std::max(vram_keep, vram_reserve > 0 ? vram_reserve : vram_reserve_auto);
  const uint64_t budget = static_cast<uint64_t>(std::max<int64_t>(copy_budget, 0));
  // The margin is the budget, raised to floor and capped at keep. With a 2048 MiB reserve, a
  // smaller vram_keep, a 300 MiB budget and a 1000 MiB request, the margin is 512 and the target
  // 1512 MiB, so 1212 MiB of copies are asked back.
  const uint64_t target = bytes + std::min(std::max(budget, floor), keep);
  uint64_t free = free_now();
  std::string failure;
  if (!ram_experts.empty() && budget < target && !copy_list.empty()) {
    const int64_t before = copies_and_loans();
    const bool given = return_copies(target - budget, nullptr);
    image_borrowed_copies += before - copies_and_loans();
    spill_line("image encoder lend", before, target - budget, false, false);
    if (!given) {
      image_encoder_refill();
      error = "the expert copies could not go back to RAM for the image encoder";
      return false;
    }
    free = free_now();
  }
  // Walks the ranges from the last to the first and stops as soon as enough is free. Ranges with
  // no handle are already lent or were never backed.
  for (size_t k = vmm_ranges.size(); k-- > 0 && free < target;) {
    VmmRange& r = vmm_ranges[k];
    if (r.handle == 0 || r.backed == 0) continue;
    void* host = std::malloc(r.backed);
    // The contents must reach the host before the range is unbacked, because unbacking discards
    // them.
    if (host == nullptr || cudaMemcpy(host, r.base, r.backed, cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      std::free(host);
      failure = "no RAM for the experts the image encoder borrows from";
      break;
    }
    if (!core::vmm_unback(r.base, r.backed, r.handle)) {
      cudaGetLastError();
      std::free(host);
      failure = "cannot lend expert memory to the image encoder";
      break;
    }
    // A zero handle marks the range as lent while backed keeps its size for the refill. The host
    // buffer now belongs to image_loans and is freed there.
    r.handle = 0;
    image_loans.push_back({static_cast<int32_t>(k), host});
    free = free_now();
  }
  image_lend_ms += ms_since(begin);
  if (free >= target) return true;
  image_encoder_refill();
  error = !failure.empty() ? failure
                           : "no device memory for the image encoder (" + std::to_string(bytes >> 20) +
                                 " MiB) even with the experts' memory lent";
  return false;
}

// Restores lent ranges in reverse order, then refills expert copies from what is free. With
// nothing lent, the first loop does nothing.
void InklingModel::image_encoder_refill() {
  const Clock::time_point begin = Clock::now();
  const size_t lent_layers = image_loans.size();
  uint64_t lent_bytes = 0;
  for (size_t i = image_loans.size(); i-- > 0;) {
    VmmRange& r = vmm_ranges[static_cast<size_t>(image_loans[i].range)];
    bool oom = false;
    r.handle = core::vmm_back(r.base, r.backed, oom);
    // There is no way to go on without the experts' data, so failure ends the process. On
    // integrated GPUs the copy is also waited for, since the host buffer is freed just below.
    if (r.handle == 0 || cudaMemcpy(r.base, image_loans[i].host, r.backed, cudaMemcpyHostToDevice) != cudaSuccess ||
        (core::any_integrated_gpu() && core::window_sync::host_sync(nullptr) != cudaSuccess)) {
      platform::log_error(kTag, "the experts lent to the image encoder cannot come back to the card");
      std::abort();
    }
    lent_bytes += r.backed;
    std::free(image_loans[i].host);
  }
  image_loans.clear();
  const int64_t copies_before = static_cast<int64_t>(copy_list.size());
  if (!ram_experts.empty() && request.expert_cache < 1 && !asleep) {
    const uint64_t keep = std::max(vram_keep, vram_reserve > 0 ? vram_reserve : vram_reserve_auto);
    // Aims for the free memory seen before lending, less 256 MiB when a reserve is set, but not
    // below vram_keep: 2048 MiB becomes 1792. The inner min keeps the unsigned subtraction from
    // going below zero.
    const uint64_t k = image_budget_before == 0
                           ? keep
                           : std::max(image_budget_before - std::min(image_budget_before,
                                                                     vram_reserve > 0 ? 256 * kMiB : uint64_t{0}),
                                      vram_keep);
    const int64_t before = copies_and_loans();
    // Measured after the ranges are backed again, so the refill does not count memory the layers
    // have just taken back.
    copy_budget = static_cast<int64_t>(free_now());
    refill_expert_copies(k);
    report_shortage("image encoder refill");
    spill_line("image encoder refill", before, 0, false, false);
  }
  if (lent_layers > 0 || image_borrowed_copies > 0)
    platform::log_info(kTag,
                       "image encoder: borrowed %lld expert copies and %zu layers' experts (%.2f GiB) in %.0f ms, back in "
                       "%.0f ms (%lld copies)",
                       static_cast<long long>(image_borrowed_copies), lent_layers,
                       static_cast<double>(lent_bytes) / static_cast<double>(kGiB), image_lend_ms, ms_since(begin),
                       static_cast<long long>(static_cast<int64_t>(copy_list.size()) - copies_before));
  image_lend_ms = 0;
  image_borrowed_copies = 0;
  // Back to unset, so the next lend records a fresh budget.
  image_budget_before = 0;
}

}  // namespace trevik::models::inkling2
