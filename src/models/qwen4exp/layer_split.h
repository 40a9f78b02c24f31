// The qwen4exp layer split: prices every layer and every card for the shared split planner
// from the pack's dense index, the native dense projections, the int8 copies, the
// hyper-connection copies and the session state, and stores the planned cut where the later
// stages read it. The start creates it; the layer-plan stage fills its inputs and plans.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/split_hooks.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/dense_index.h"

namespace trevik::models::qwen4exp::engine_local {

// A filter over tensor names.
using NameFilter = std::function<bool(const std::string&)>;

class LayerSplit : public model::SplitHooks {
 public:
  // Device bytes of a session's state for layers [first, end) (two sizing values beside the
  // geometry, passed through unchanged).
  using SessionBytes =
      std::function<int64_t(const ModelGeometry& shape, int64_t a, int64_t b, int64_t first, int64_t end)>;
  // Per-layer and outside bytes of the native dense projections over the model's GGUF files;
  // false with the reason.
  using NativeBytes =
      std::function<bool(const std::vector<std::string>& paths, LayerBytes& out, std::string& error)>;
  // Bytes of the hyper-connection copies whose tensor names pass the filter.
  using HcBytes = std::function<int64_t(const NameFilter& filter, const ModelGeometry& shape)>;

  // The main card's fixed room beside its share of the model.
  static constexpr int64_t kMainCardExtra = 104857600;  // 100 MiB

  // Per layer: dense rows + native projections + int8 copies + the layer's session state +
  // its hyper-connection copies. Per card: the empty session, the copies of no layer, the
  // native and dense rows outside the layers (the main card also the int8 copies outside them
  // and 100 MiB); the third figure is card_extra_fn's (0 without it). A failed read gives an
  // empty spec.
  model::SplitSpec split_spec(const core::GpuCards& cards) override;
  // Stores the first layer and the device of every stage after the main card's.
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                   std::string& error) override;
  std::string part_text(uint64_t card) override;

  std::function<std::string(uint64_t card)> part_text_fn;
  const pack::DenseIndexSources* dense_index = nullptr;
  const std::vector<std::string>* gguf_paths = nullptr;
  const pack::SkipSet* skip = nullptr;
  const ModelGeometry* shape = nullptr;
  const Int8TensorMap* int8 = nullptr;
  int64_t session_a = 0;
  int64_t session_b = 0;
  // A card's figure beside its fixed bytes: the shared planner reads it as the card's room.
  std::function<uint64_t(uint64_t card)> card_extra_fn;
  std::vector<int64_t>* split_points_out = nullptr;
  std::vector<int32_t>* split_cards_out = nullptr;
  // The size functions of the native weights and the session state (the layer-plan stage sets
  // them; unset ones price nothing).
  SessionBytes session_bytes;
  NativeBytes native_bytes;
  HcBytes hc_bytes;
  // Why the last split_spec came back empty.
  std::string error;
};

}  // namespace trevik::models::qwen4exp::engine_local
