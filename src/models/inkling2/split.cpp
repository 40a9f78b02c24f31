// The inkling2 layer split: what each layer and each part costs on its card, the chosen cut, and
// the text of each part.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "kernels/cpu/block_format.h"
#include "kernels/sampler/sampler.h"
#include "models/inkling2/blocks.h"
#include "models/inkling2/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/log.h"
#include "prefill/lowp/q8_gemm.h"

namespace trevik::models::inkling2 {

// Prices a model split over cards and records the cut made from those prices. The spec lists bytes
// per layer, fixed bytes per part and free bytes per card; place_split later takes the cut and
// copies the needs out of split_plan, which must be filled by then, and part_text prints them.
// Expert blobs are priced at a size rounded up to a common multiple of 16 and both block sizes, so
// that multiples of it fall on whole blocks of either type.
uint64_t align_expert_bytes(int32_t gate_up_type, int32_t down_type, uint64_t bytes) {
  // Divides before multiplying to keep the product small, and a zero operand yields the other one,
  // so `m` cannot become 0. Block sizes 18 and 34 give m = 2448, and 5000 bytes become 7344.
  const auto lcm = [](uint64_t a, uint64_t b) { return a == 0 || b == 0 ? std::max(a, b) : a / std::gcd(a, b) * b; };
  const uint64_t m = lcm(lcm(16, kernels::cpu::block_bytes(gate_up_type)), kernels::cpu::block_bytes(down_type));
  return (bytes + m - 1) / m * m;
}

model::SplitSpec InklingModel::split_spec(const model::GpuCards& cards) {
  const InklingGeometry& g = pack.geometry;
  const int64_t M = request.max_context < 1 ? 8192 : request.max_context;
  const uint64_t S = static_cast<uint64_t>(std::max(request.slots, 1));
  const std::string& kv = request.kv;
  const bool pool = request.kv_pool != 0;
  const bool drafting = request.spec >= 2;
  // Without virtual memory support the granule is 1 and the rounding below changes nothing.
  const uint64_t G = core::vmm_supported() ? core::vmm_granularity() : 1;
  const uint64_t W = static_cast<uint64_t>(g.width);
  const auto P = [](uint64_t a, uint64_t w) { return static_cast<uint64_t>(prefill::q8::scale_bytes(a, w)); };
  std::vector<uint64_t> visits(static_cast<size_t>(g.block_count), 0);
  // A layer can be visited more than once in a pass, and its caches are charged per visit.
  for (const Visit& v : g.visits) ++visits[static_cast<size_t>(v.layer)];
  const bool bf16 = trunk_is_bf16();
  model::SplitSpec spec;
  for (int32_t b = 0; b < g.block_count; ++b) {
    uint64_t k = 0;
    if (g.window_pattern[static_cast<size_t>(b)]) {
      // A windowed layer holds at most the window plus 16 positions per slot, however long the
      // context. Here nvfp4 costs as much as fp8, unlike in the full-context branch.
      const uint64_t q = kv == "fp8" || kv == "nvfp4" ? 128 : kv == "int8" ? 144 : 256;
      k = q * (static_cast<uint64_t>(std::min<int64_t>(M, g.sliding_window)) + 16) * S * 16;
    } else {
      const uint64_t q = kv == "nvfp4" ? 80 : kv == "fp8" ? 128 : kv == "int8" ? 144 : 256;
      k = (q * static_cast<uint64_t>(M) * 8 + G - 1) / G * G;
      // A pool is one context's worth shared by the slots, but at least a granule for each. With
      // int8, 8192 positions and 2 MiB granules, 9437184 bytes round up to 10485760; four slots
      // take four times that without a pool and just that with one, before the doubling.
      k = pool ? std::max(k, G * S) : k * S;
      k *= 2;
    }
    const ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(b)];
    // The cache term alone is multiplied by the visits; experts and the other per-layer bytes
    // exist once.
    spec.layer_bytes.push_back(k * visits[static_cast<size_t>(b)] +
                               static_cast<uint64_t>(g.expert_count) *
                                   align_expert_bytes(row.gate_up_type, row.down_type, row.blob_bytes) +
                               (bf16 ? W * 17328 : 0) + W * 3264 + 2 * P(1056, W) + P(6552, W) + P(W, 3072) +
                               21209472);
  }
  const uint64_t t = (static_cast<uint64_t>(g.expert_count) * static_cast<uint64_t>(g.block_count) + kMiB) * 12;
  // Grows by 16 per slot up to 320: 1 slot gives 16, 4 give 64, and 20 or more give 320.
  const uint64_t v = S < 2 ? 16 : std::min<uint64_t>(16 * S, 320);
  const uint64_t sampler = kernels::sampler_sort_scratch_bytes(g.n_vocab);
  // One entry per part, in the order of the cut. The sampler's scratch and the extra cost of
  // drafting and of several slots fall on the first part, which also has the head.
  spec.card_fixed = {prompt_path_bytes(g, drafting) + t * S + v * 128 * kMiB / 320 + (drafting ? 1000 * kMiB : 0) +
                         (S > 1 ? 384 * kMiB : 0) + sampler +
                         (drafting ? std::max<uint64_t>(v, 8) * 36864 + 1824 * kMiB : 1792 * kMiB),
                     prompt_path_bytes(g, false) + t * S + v * 128 * kMiB / 320 + 1792 * kMiB};
  for (const core::GpuCardEntry& card : cards.cards) {
    core::DeviceScope scope(card.cuda);
    size_t free = 0, total = 0;
    uint64_t nvml_free = 0, nvml_total = 0;
    // A card whose memory cannot be read counts as having 0 bytes free, so the plan puts no trust
    // in it. Otherwise the smaller of the CUDA and NVML figures is used; integrated GPUs keep the
    // CUDA one.
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      free = 0;
    } else if (!core::any_integrated_gpu() && core::nvml_memory_info(nvml_free, nvml_total)) {
      free = std::min<uint64_t>(free, nvml_free);
    }
    spec.card_free.push_back(free);
  }
  cudaSetDevice(main_device);
  return spec;
}

bool InklingModel::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& chosen,
                               std::string& error) {
  (void)error;
  // The first layer of the second card; 0 stands for no split, which is what finish_load tests.
  split_layer = starts.size() > 1 ? starts[1] : 0;
  second_device = chosen.size() > 1 ? chosen[1] : -1;
  split_part_bytes.assign(split_plan.needs.begin(), split_plan.needs.end());
  const int32_t L = pack.geometry.block_count;
  platform::log_info("trevik inkling2", "layer split: layers 0..%d on CUDA%d, %d..%d on CUDA%d, %d hand-offs a window",
                     split_layer - 1, main_device, split_layer, L - 1, second_device,
                     ForwardBlocks::handoffs(pack.geometry, split_layer));
  return true;
}

std::string InklingModel::part_text(uint64_t part) {
  char bytes[32];
  // A part without a recorded size prints as 0.0 GiB.
  const uint64_t n = part < split_part_bytes.size() ? split_part_bytes[part] : 0;
  std::snprintf(bytes, sizeof bytes, "%.1f GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  return std::string("with their experts and caches (") + bytes + ")" + (part == 0 ? ", head" : "");
}

}  // namespace trevik::models::inkling2
