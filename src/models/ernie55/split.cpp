// The ernie55 layer split over two cards: the per-layer figures the shared planner cuts by,
// the placement of its cut, and what each part holds.
#include <algorithm>
#include <cmath>

#include "models/ernie55/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
constexpr uint64_t kGiB = 1073741824ull;

}  // namespace

// Sums tensor and KV bytes into one figure per layer plus a fixed figure per card, then pads the
// expert layers with spare memory. The results also stay in members, because place_split adds them
// up again when it moves the cut, so this has to run first. A planning request, when set, takes
// precedence over the stored one.
model::SplitSpec ErnieModel::split_spec(const model::GpuCards& cards) {
  model::SplitSpec spec;
  const model::LoadRequest& req = planning_request != nullptr ? *planning_request : request;
  const int64_t context = req.max_context < 1 ? 8192 : req.max_context;
  const int sessions = std::max(req.slots, 1);
  const int layers = cfg.block_count;
  spec.layer_bytes.assign(static_cast<size_t>(layers), 0);
  uint64_t head = 0;
  for (const auto& [name, t] : cfg.tensors) {
    const int layer = pack::layer_of_tensor_name(name);
    // A tensor numbered past the last layer is counted nowhere. The token embedding is left out
    // too: its rows are read on the host and staged per window, so they take no weight memory on a
    // card.
    if (layer >= 0 && layer < layers) {
      spec.layer_bytes[static_cast<size_t>(layer)] += tensor_card_bytes(name, t);
    } else if (layer < 0 && name != "token_embd.weight") {
      head += tensor_card_bytes(name, t);
    }
  }
  // The KV cache is charged to its own layer, since a cut moves a layer's weights and cache
  // together.
  for (int l = 0; l < layers; ++l)
    spec.layer_bytes[static_cast<size_t>(l)] +=
        static_cast<uint64_t>(sessions) *
        static_cast<uint64_t>(layer_kv_bytes(is_mla_layer(cfg, l), cfg, kv_fp16, context, sessions));
  // The drafter counts with the head because both run on the second card.
  if (wants_drafter(req)) head += cfg.dspark_device_bytes(req.draft_experts >= 1 ? req.draft_experts : 0);
  spec.card_fixed = {kGiB, head + kGiB};
  for (const auto& card : cards.cards) {
    core::DeviceScope scope(card.cuda);
    size_t free = 0, total = 0;
    // A failed query counts as no free memory, so card_free keeps one entry per card in card
    // order.
    if (core::cuda_mem_get_info(free, total) != 0) free = 0;
    spec.card_free.push_back(free);
  }

  // Spare memory spread over the MoE layers as expert-cache shares, more to the early layers.
  int m = 0;
  for (int l = std::max(cfg.first_k_dense_replace, 0); l < layers; ++l)
    if (static_cast<size_t>(l) < cfg.expert_layout.size() && cfg.expert_layout[static_cast<size_t>(l)].present &&
        cfg.expert_layout[static_cast<size_t>(l)].stride != 0)
      ++m;
  uint64_t total = spec.card_fixed[0] + spec.card_fixed[1], free = 0;
  for (uint64_t b : spec.layer_bytes) total += b;
  for (uint64_t f : spec.card_free) free += f;
  const bool distinct = cards.cards.size() == 2 && cards.cards[0].cuda != cards.cards[1].cuda;
  // The padding only steers an automatic cut, so a forced cut, a doubled card or a model without
  // spare memory skips it.
  if (cards.diag_cut < 1 && distinct && m > 0 && total < free) {
    // Three quarters of the spare memory are handed out: with 40 GiB free and 24 GiB needed, s is
    // 12 GiB.
    const double s = std::floor((3.0 * static_cast<double>(free) - 3.0 * static_cast<double>(total)) / 4.0);
    int c = 0;
    for (int l = std::max(cfg.first_k_dense_replace, 0); l < layers; ++l) {
      const ErnieExpertLayer& e = cfg.expert_layout[static_cast<size_t>(l)];
      if (!e.present || e.stride == 0) continue;
      const double all = static_cast<double>(cfg.n_expert) * static_cast<double>(e.stride);
      if (all <= 0) continue;
      // Weights fall evenly from 1.3 to 0.7 and average 1, so the shares add up to s. Four layers
      // get 1.3, 1.1, 0.9 and 0.7, which is 3.9, 3.3, 2.7 and 2.1 GiB of 12. A single layer takes
      // 1.0, as m - 1 would divide by zero.
      const double w = m < 2 ? 1.0 : 1.3 - 0.6 * static_cast<double>(c) / static_cast<double>(m - 1);
      // A layer never gets more than all its experts occupy; what the cap cuts off is not passed
      // on to other layers.
      spec.layer_bytes[static_cast<size_t>(l)] += static_cast<uint64_t>(std::min(all, w / m * s));
      ++c;
    }
  }
  card_free.assign(spec.card_free.begin(), spec.card_free.end());
  split_layer_bytes.assign(spec.layer_bytes.begin(), spec.layer_bytes.end());
  split_fixed_bytes.assign(spec.card_fixed.begin(), spec.card_fixed.end());
  split_card_free.assign(spec.card_free.begin(), spec.card_free.end());
  return spec;
}

// Turns the planner's starts into the final cut. Each refusal returns before a member is written,
// so a failed call leaves the earlier placement as it was.
bool ErnieModel::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                             std::string& error) {
  const model::LoadRequest& req = planning_request != nullptr ? *planning_request : request;
  const int planned = starts.size() >= 2 ? starts[1] : cfg.block_count;
  int cut = planned;
  // Layers below first_k_dense_replace are dense. With 3 of them and a planned cut of 2, the cut
  // becomes 4 and the first card runs layers 0 to 3.
  if (cfg.first_k_dense_replace >= cut) {
    cut = cfg.first_k_dense_replace + 1;
    platform::log_info(kTag, "layer split: the cut moved to layer %d, so the first card holds an expert layer", cut);
  }
  if (wants_drafter(req)) {
    int t = cfg.block_count;
    // Checked after the move, since moving the cut up can push a target layer onto the first card.
    // An empty target list leaves t at the layer count.
    for (int32_t layer : cfg.dspark.target_layers) t = std::min(t, layer);
    if (t < cut) {
      error = "gpu-mode split: the drafter reads target layer " + std::to_string(t) +
              ", which its card does not run; give the second part a --diag-gpu-cut at or below layer " +
              std::to_string(t) + " (or --spec 0)";
      return false;
    }
  }
  if (cut >= cfg.block_count) {
    error = "gpu-mode split: the cut leaves the second card no layer (layer " + std::to_string(cut) + " of " +
            std::to_string(cfg.block_count) + ")";
    return false;
  }
  // A moved cut makes the planner's needs stale, so both totals are summed afresh and held against
  // the free memory. An unmoved cut takes the planner's figures.
  if (cut != planned && !split_layer_bytes.empty()) {
    int64_t totals[2] = {split_fixed_bytes.size() > 0 ? split_fixed_bytes[0] : 0,
                         split_fixed_bytes.size() > 1 ? split_fixed_bytes[1] : 0};
    for (size_t l = 0; l < split_layer_bytes.size(); ++l)
      totals[static_cast<int>(l) < cut ? 0 : 1] += split_layer_bytes[l];
    for (int i = 0; i < 2; ++i)
      if (static_cast<size_t>(i) < card_free.size() && card_free[static_cast<size_t>(i)] < totals[i]) {
        error = "gpu-mode split: at the cut before layer " + std::to_string(cut) + ", card " + std::to_string(i) +
                " holds " + core::format_gib(static_cast<uint64_t>(totals[i])) + " and has only " +
                core::format_gib(static_cast<uint64_t>(card_free[static_cast<size_t>(i)]));
        return false;
      }
    card_bytes = {totals[0], totals[1]};
  } else {
    card_bytes.assign(split_plan.needs.begin(), split_plan.needs.end());
  }
  split_cut = cut;
  second_device = devices.size() >= 2 ? devices[1] : -1;
  platform::log_info(kTag, "layer split: layers 0..%d on CUDA%d, %d..%d with the head on CUDA%d", cut - 1,
                     main_device, cut, cfg.block_count - 1, second_device);
  return true;
}

// Reads card_bytes, so it has text only after place_split; a part beyond the list gives an empty
// string.
std::string ErnieModel::part_text(uint64_t part) {
  if (part >= card_bytes.size()) return {};
  std::string text = "with their experts and caches (" + core::format_gib(static_cast<uint64_t>(card_bytes[part])) + ")";
  if (part >= 1) text += dspark_loaded ? ", head and drafter" : ", head";
  return text;
}

}  // namespace trevik::models::ernie55
