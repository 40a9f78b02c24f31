// The inkling2 start: the Q8_0 projections and the head rewritten into the Q8 plane layout the
// kernels read, the scale planes of each layer's row groups, the sessions settled and the user's
// VRAM reserve checked against what the load left.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <exception>

#include "kernels/wgemm/wgemm_operands.h"
#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/lowp/q8_gemm.h"

namespace trevik::models::inkling2 {

namespace {

// Turns freshly loaded weights into the form the kernels read and brings the model to its started
// state. Each card's layers are converted first, with that card selected, then the drafter takes
// what it needs from the head, and the head itself is converted last. After that the sessions
// settle, the memory reserve is checked and spare memory is refilled with copies of experts held
// in RAM. The order matters: the conversions overwrite their source, and the memory figures mean
// something once the earlier steps have taken their share.
model::Result fail(const std::string& m) { return {2, "inkling2: " + m}; }

// Rewrites a rows x k Q8_0 matrix in place into its planes, through `scratch`.
bool to_planes(void* matrix, int64_t rows, int64_t k, void* scratch) {
  // The planes are built in `scratch` and copied back over the source, so `scratch` must hold rows
  // * (k / 32) * 34 bytes: each 32 values take 32 code bytes and a 2-byte scale. A row of 64
  // values takes 68.
  kernels::wgemm::wgemm_q8_planes(matrix, rows, k, scratch, nullptr);
  return cudaMemcpy(matrix, scratch, static_cast<size_t>(rows * (k / 32) * 34), cudaMemcpyDeviceToDevice) ==
         cudaSuccess;
}

}  // namespace

model::Result InklingModel::finish_load(const model::LoadRequest& req, model::SessionList& sessions) {
  (void)req;
  fill_peer_arena();
  const InklingGeometry& g = pack.geometry;
  const int64_t K = g.width;
  const int cards = split_layer > 0 ? 2 : 1;
  for (int card = 0; card < cards; ++card) {
    // A layer's matrices live on its own card, so the scratch and the kernels must run there. Each
    // error return in this loop selects the main device again, as later code expects.
    const cudaError_t selected = cudaSetDevice(device_of(card == 1));
    if (selected != cudaSuccess) {
      cudaGetLastError();
      cudaSetDevice(main_device);
      return fail(std::string("cannot select the layer's device: ") + cudaGetErrorString(selected));
    }
    // Run per card for its exceptions, the result being dropped; the exception's text is returned
    // as it is, without the prefix fail() adds.
    if (kv_int8) {
      try {
        (void)attention_probe_current();
      } catch (const std::exception& e) {
        cudaSetDevice(main_device);
        return {2, e.what()};
      }
    }
    void* scratch = nullptr;
    // One buffer serves both matrices of every layer on this card, so it takes the larger of the
    // two sizes.
    const size_t scratch_bytes =
        static_cast<size_t>(std::max<int64_t>(K / 32 * kStackRows * 34, K * (kAttnOutCols / 32) * 34));
    if (cudaMalloc(&scratch, scratch_bytes) != cudaSuccess) {
      cudaGetLastError();
      cudaSetDevice(main_device);
      return fail("out of device memory converting Q8_0 projections to planes");
    }
    for (int32_t N = 0; N < g.block_count; ++N) {
      if ((on_second_card(N) ? 1 : 0) != card) continue;
      InklingLayer& layer = layers[static_cast<size_t>(N)];
      bool ok = to_planes(layer.qkv, kStackRows, K, scratch) && to_planes(layer.attn_out, K, kAttnOutCols, scratch);
      // The scales follow the codes; each row group's scales go to its own plane.
      const auto* stack_scales = reinterpret_cast<const __half*>(static_cast<uint8_t*>(layer.qkv) + kStackRows * K);
      // After the conversion the codes fill the first kStackRows * K bytes and the half-precision
      // scales follow, one per 32 columns. A row group's scales therefore start at its first row
      // times per_row; with K = 64 that is 2 per row.
      const int64_t per_row = K / 32;
      prefill::q8::transpose_scales(stack_scales, kStackGroup1, K, static_cast<__half*>(layer.scales[0]), nullptr);
      prefill::q8::transpose_scales(stack_scales + kStackGroup1 * per_row, kStackGroup2 - kStackGroup1, K,
                                    static_cast<__half*>(layer.scales[1]), nullptr);
      prefill::q8::transpose_scales(stack_scales + kStackGroup2 * per_row, kStackRows - kStackGroup2, K,
                                    static_cast<__half*>(layer.scales[2]), nullptr);
      // This matrix has K rows of kAttnOutCols columns, the other way round from the stack, so its
      // scales start after K * kAttnOutCols code bytes.
      const auto* out_scales = reinterpret_cast<const __half*>(static_cast<uint8_t*>(layer.attn_out) + K * kAttnOutCols);
      prefill::q8::transpose_scales(out_scales, K, kAttnOutCols, static_cast<__half*>(layer.scales[3]), nullptr);
      if (!ok) {
        cudaGetLastError();
        cudaFree(scratch);
        cudaSetDevice(main_device);
        return fail("out of device memory converting Q8_0 projections to planes");
      }
    }
    // Device-to-device copies can return before they finish, so the queued work is drained before
    // its scratch goes.
    cudaDeviceSynchronize();
    cudaFree(scratch);
    cudaGetLastError();
  }
  cudaSetDevice(main_device);

  // The drafter reads the head as Q8_0 rows for its screens and folds: before the head's planes.
  if (drafter_weights) {
    model::Result r = drafter_weights->build_screen_folds(lm_head_q8, embd_host_dev, static_cast<const float*>(embd_norm),
                                                          nullptr);
    if (r.code != 0) return r;
  }
  void* scratch = nullptr;
  // The head has a row per vocabulary entry and gets a buffer of its own, after the layers'
  // scratch has been freed.
  const size_t head_bytes = static_cast<size_t>(g.n_vocab) * static_cast<size_t>(K / 32 * 34);
  if (cudaMalloc(&scratch, head_bytes) != cudaSuccess) {
    cudaGetLastError();
    return fail("out of device memory converting lm_head to q8_planes");
  }
  // The synchronize is part of the test, so an error that surfaces late in the queued work still
  // fails the load.
  const bool head_ok = to_planes(lm_head_q8, g.n_vocab, K, scratch) && cudaDeviceSynchronize() == cudaSuccess;
  cudaFree(scratch);
  if (!head_ok) {
    cudaGetLastError();
    return fail("out of device memory converting lm_head to q8_planes");
  }

  // Settled before the free memory is read, so anything a session allocates here counts against
  // the reserve.
  for (auto& session : sessions) {
    model::Result settled = session->settle();
    if (settled.code != 0) return settled;
  }
  if (vram_reserve > 0) {
    size_t free = 0, total = 0;
    // The start is refused when a successful reading falls below the reserve; if the reading
    // itself fails, the error is cleared and the start goes on.
    if (core::cuda_mem_get_info(free, total) == 0 && free < vram_reserve)
      return fail("--vram-reserve-mib " + std::to_string(vram_reserve >> 20) + " MiB cannot be met after loading: only " +
                  std::to_string(free >> 20) + " MiB free; lower --max-context or --spec, or use a bigger card");
    cudaGetLastError();
  }
  // Spare memory is filled with copies when some experts live in RAM and the request sets no
  // expert cache of its own.
  if (ram_expert_count > 0 && request.expert_cache < 1) {
    size_t free0 = 0, free = 0, total = 0;
    if (core::cuda_mem_get_info(free0, total) != 0) cudaGetLastError();
    // This second reading becomes the copy budget, 0 if it fails; free0 serves the log line.
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      free = 0;
    }
    copy_budget = static_cast<int64_t>(free);
    // The reserve, or 1 GiB without one, but not less than vram_keep. With no reserve and a
    // vram_keep of 512 MiB, 1 GiB stays free; with a reserve of 256 MiB, 512 MiB does.
    const uint64_t keep = std::max(vram_reserve > 0 ? vram_reserve : kGiB, vram_keep);
    const uint64_t placed = refill_expert_copies(keep);
    report_shortage("start");
    const int64_t before = copies_and_loans();
    // The refill returns a byte count and no status, so a failed placement is seen through
    // `wedged`.
    if (wedged) {
      spill_line("startup failed", before, 0, false, false);
      return fail("expert copy placement failed");
    }
    size_t free1 = 0;
    if (core::cuda_mem_get_info(free1, total) != 0) cudaGetLastError();
    platform::log_info("trevik inkling2",
                       "elastic spill: %lld of %lld RAM experts copied back to the card (%.2f GiB), %.0f -> %.0f MiB free; "
                       "they go back to RAM, the least routed first, as a conversation's caches grow",
                       static_cast<long long>(copy_list.size()), static_cast<long long>(ram_expert_count),
                       static_cast<double>(placed) / static_cast<double>(kGiB),
                       static_cast<double>(free0) / static_cast<double>(kMiB),
                       static_cast<double>(free1) / static_cast<double>(kMiB));
    spill_line("startup", before, 0, false, false);
  }
  // Set after every step has succeeded; each earlier return with an error leaves it untouched.
  started = true;
  return {};
}

}  // namespace trevik::models::inkling2
