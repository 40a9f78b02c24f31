// The hy4flash layer split over two cards: the per-layer figures the shared split planner
// divides, the placing of its cut (the layers below it on the main card; the cut, the layers
// above it, the output head and the drafter on the second card) and what each part holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/hy4flash/pack_reader.h"
#include "pack/tensor_info.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::models::hy4flash {

// The expert weights of the 41 routed layers of the 512-expert geometry, in layer order.
inline constexpr int32_t kWeightedRoutedLayers = 41;
inline constexpr int32_t kWeightedExperts = 512;
extern const float kExpertLayerWeights[kWeightedRoutedLayers];

// The bytes a dense tensor takes on its card in its stored form: a BF16 output head as Q8_0
// rows, an F32 router as BF16.
uint64_t card_bytes_of(const pack::TensorInfo& tensor);

struct SplitRequest {
  int64_t max_context = 0;    // --max-context
  std::string kv;             // --kv
  bool drafter = false;       // the request asks for the drafter
  uint64_t drafter_bytes = 0;  // its device bytes (0 when they could not be read)
  bool diag_cut = false;      // --diag-gpu-cut was given
};

struct Hy4Split {
  std::vector<uint64_t> layer_bytes;
  std::vector<uint64_t> fixed_bytes;
  std::vector<uint64_t> card_free;
  std::vector<uint64_t> card_bytes;  // per part, what the chosen split puts on its card
  int32_t split_layer = 0;
  int32_t second_card = -1;
  int32_t moe_first[2] = {0, 0};
  int32_t moe_count[2] = {0, 0};

  // The routed layers of the whole model on both parts (no split).
  void whole(const Hy4Params& hp);
  // The figures of the split planner; `free_of` answers the free VRAM of a CUDA device (0
  // when its query fails).
  model::SplitSpec spec(const Hy4Params& hp, const core::GpuCards& cards, const SplitRequest& request,
                        const std::function<uint64_t(int32_t)>& free_of);
  // Places the planner's cut (`starts`[1]) on `devices`; `drafter_layers` are the target layers
  // the drafter reads, null without a drafter. False with the message.
  bool place(const Hy4Params& hp, const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
             const std::vector<uint64_t>& planned_bytes, const std::vector<int32_t>* drafter_layers,
             int32_t main_card, std::string& error);
  // "with their experts and caches (N GiB)", with ", head and drafter" on every part but 0;
  // empty past the parts.
  std::string part_text(uint64_t part) const;
};

}  // namespace trevik::models::hy4flash
