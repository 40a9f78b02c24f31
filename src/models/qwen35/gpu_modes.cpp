// The qwen35 families on several cards: the check every multi-card load runs first, and the
// hooks through which the shared planner cuts the layers of a gpu-mode split.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>

#include "dense/split.h"
#include "models/qwen35/loaded.h"
#include "pack/tensor_bytes.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"

namespace trevik::models::qwen35 {

namespace {

constexpr uint64_t kMiB = 1048576;

// Rounds up to a multiple of 256: 1 becomes 256, 256 stays and 257 becomes 512.
uint64_t round256(uint64_t v) {
  return (v + 255) / 256 * 256;
}

}  // namespace

// Settles the placement for both multi-card modes. A split goes to the planner, while peer mode
// must first show that the main card can hold the model and that the second card would have
// something to read.
bool Loaded::check_gpu_mode(const pack::GgufFile& gguf, const dense::Config& config,
                            const dense::ModelSettings& settings, const dense::BlockDrafterWeights& drafter_shape,
                            const model::LoadRequest& request, std::string& error) {
  // Set before anything else because split_spec and place_split read the plan's inputs from here.
  // These are plain pointers, so the arguments must outlive every later use of plan_refs.
  plan_refs = {&gguf, &config, &settings, &drafter_shape, &request};
  const model::GpuCards& cards = request.gpus;
  const bool split = cards.mode == core::kGpuModeSplit;
  if (settings.kv_nvfp4 || settings.kv_k8v5) {
    error = std::string("gpu-mode ") + (split ? "split" : "peer") + ": --kv " +
            (settings.kv_nvfp4 ? "nvfp4" : "k8v5") +
            " keeps every cell on the main card, and the stage and the layer cut move fp16 and int8 cells; use "
            "one card (gpu 0) or --kv int8";
    return false;
  }
  if (split) return plan_split(cards, error);

  const model::SplitSpec spec = split_spec(cards);
  // In peer mode the main card carries its fixed part and all layers, so the split's per-layer
  // sizes are added up for one card.
  uint64_t need = spec.card_fixed.empty() ? 0 : spec.card_fixed[0];
  for (uint64_t b : spec.layer_bytes) need += b;
  const uint64_t room = spec.card_free.empty() ? 0 : spec.card_free[0];
  const std::string main_label = cards.cards.empty() ? std::string() : cards.cards[0].label;
  const std::string second_label = cards.cards.size() > 1 ? cards.cards[1].label : std::string();
  if (room < need) {
    error = "gpu-mode peer: Qwen3.8-27B and its cells need " + core::format_gib(need) + " on " + main_label + ", " +
            core::format_gib(room) + " free; use gpu-mode split or lower --max-context or --max-running";
    return false;
  }
  // Peer mode needs the whole cache in VRAM; fewer resident cells than max_context means part of
  // it is streamed from RAM.
  if (dense::resident_cells(settings.max_context, settings.kv_resident) < settings.max_context) {
    error = "gpu-mode peer: " + second_label +
            " would read nothing: K/V streaming (--kv-resident) keeps part of the cache in RAM";
    return false;
  }
  // The context is measured with an empty drafter record, so the answer depends on the main model
  // alone.
  const dense::BlockDrafterWeights none;
  if (config.prompt_split_bytes(&none, settings.max_context) == 0) {
    error = "gpu-mode peer: " + second_label + " would read nothing: a context of " +
            std::to_string(settings.max_context) +
            " holds no prompt that a second card would read; raise --max-context";
    return false;
  }
  return place_all(cards, error);
}

// Describes the cost of each layer and the room on each card. Without a complete plan_refs it
// returns an empty description.
model::SplitSpec Loaded::split_spec(const model::GpuCards& cards) {
  model::SplitSpec spec;
  if (!plan_refs.gguf || !plan_refs.config || !plan_refs.settings || !plan_refs.drafter_shape || !plan_refs.request)
    return spec;
  const dense::Config& config = *plan_refs.config;
  const dense::ModelSettings& settings = *plan_refs.settings;
  std::vector<uint64_t> layers(static_cast<size_t>(config.n_layer), 0);
  uint64_t head = 0;
  for (const pack::GgufTensor& t : plan_refs.gguf->tensors) {
    const uint64_t bytes = round256(pack::tensor_bytes(t.type, t.dims));
    // Only names that begin with "blk." count as main layers, so "dflash.blk.0" does not. In
    // "blk.17.attn_q.weight" the number starts at offset 4 and strtol stops at the next dot,
    // giving 17.
    if (t.name.size() > 3 && t.name.rfind("blk.", 0) == 0) {
      const long layer = std::strtol(t.name.c_str() + 4, nullptr, 10);
      if (layer >= 0 && layer < config.n_layer) layers[static_cast<size_t>(layer)] += bytes;
    } else if (tensor_in_part(t.name, settings, 0, 0)) {
      head += bytes;
    }
  }
  spec = dense::layer_split_spec(config, settings, *plan_refs.drafter_shape, layers, head,
                                 static_cast<int>(cards.cards.size()));
  // The main card keeps the requested reserve plus 512 MiB, and the others keep 512 MiB. A request
  // of 1024 holds back 1536 MiB on the first card; a negative one counts as 0.
  const uint64_t reserve =
      (static_cast<uint64_t>(std::max(plan_refs.request->vram_reserve_mib, 0)) + 512) * kMiB;
  for (size_t i = 0; i < cards.cards.size(); ++i) {
    size_t free = 0, total = 0;
    {
      core::DeviceScope on(cards.cards[i].cuda);
      if (core::cuda_mem_get_info(free, total) != 0) {
        // Clears the runtime's stored error so a later call does not pick it up. The card then
        // counts as having no free memory.
        cudaGetLastError();
        free = 0;
      }
    }
    const uint64_t keep = i == 0 ? reserve : 512 * kMiB;
    // Compared before subtracting, since the unsigned difference would wrap to a huge size on a
    // nearly full card.
    spec.card_free.push_back(free > keep ? free - keep : 0);
  }
  return spec;
}

// Takes the planner's cut, where starts[j] is the first layer of part j and devices[j] its card,
// and records it for the load.
bool Loaded::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                         std::string& error) {
  for (size_t i = 1; i < devices.size(); ++i)
    if (devices[i] == devices[0]) {
      error = "Qwen3.8-27B does not run a layer split with a later part on the main card (--diag-gpu-same)";
      return false;
    }
  if (devices.size() < 2 || starts.size() != devices.size()) {
    error = "Qwen3.8-27B does not run a layer split with a later part on the main card (--diag-gpu-same)";
    return false;
  }
  const int32_t layers = plan_refs.config ? plan_refs.config->n_layer : layer_count;
  split_at = starts[1];
  part_bytes = split_plan.needs;
  // Pads with zeros so the log loop below can index a size for every part.
  part_bytes.resize(devices.size(), 0);
  part_bounds.clear();
  // Two parts are described by split_at alone. With more, the bounds are the starts plus the layer
  // count: starts 0, 20, 40 of 60 layers become 0, 20, 40, 60.
  if (devices.size() > 2) {
    part_bounds = starts;
    part_bounds.push_back(layers);
  }
  std::string line = "layer split:";
  for (size_t j = 0; j < devices.size(); ++j) {
    // A part ends just before the next one starts, and the last ends at the final layer: starts 0
    // and 30 of 60 layers print as 0-29 and 30-59.
    const int32_t last = j + 1 < starts.size() ? starts[j + 1] - 1 : layers - 1;
    char piece[96];
    std::snprintf(piece, sizeof piece, " layers %d-%d (%.2f GiB) on CUDA%d%s", starts[j], last,
                  static_cast<double>(part_bytes[j]) / 1073741824.0, devices[j], j + 1 < devices.size() ? "," : "");
    line += piece;
  }
  platform::log_info("trevik qwen35", "%s", line.c_str());
  return true;
}

// Part 0 also names the head and the drafter, which stay on the main card. A part with no recorded
// size is shown as 0 bytes.
std::string Loaded::part_text(uint64_t part) {
  const uint64_t bytes = part < part_bytes.size() ? part_bytes[part] : 0;
  return std::string(part == 0 ? "head, drafter, " : "") + "their cells and state (" + core::format_gib(bytes) + ")";
}

}  // namespace trevik::models::qwen35
