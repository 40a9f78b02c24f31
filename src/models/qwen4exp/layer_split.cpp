/*
 * Adds up what each layer and each card would hold, so that a planner can cut the layers into
 * stages, and passes the chosen cut on through output pointers. split_spec combines figures from
 * several optional sources, an unset one counting as zero. Costs tied to a layer go into its own
 * entry, and costs that every card bears go into a fixed sum. place_split later writes the stages
 * after the first into the caller's vectors.
 */
#include "models/qwen4exp/layer_split.h"

namespace trevik::models::qwen4exp::engine_local {

model::SplitSpec LayerSplit::split_spec(const core::GpuCards& cards) {
  // Cleared first, so a non-empty text always belongs to the latest call.
  error.clear();
  if (shape == nullptr || dense_index == nullptr) {
    error = "the layer split has no model to price";
    return {};
  }
  const int64_t L = shape->layers;
  std::vector<uint64_t> dense;
  uint64_t dense_out = 0;
  if (!pack::DenseIndex::layer_rows(dense_index->index, L, dense, dense_out, error, skip)) return {};
  LayerBytes native;
  native.layers.assign(static_cast<size_t>(L), 0);
  if (native_bytes) {
    static const std::vector<std::string> kNoPaths;
    if (!native_bytes(gguf_paths != nullptr ? *gguf_paths : kNoPaths, native, error)) return {};
    // The callback may have changed the vector's length; this restores one entry per layer before
    // the loop indexes it.
    native.layers.resize(static_cast<size_t>(L), 0);
  }
  LayerBytes int8_bytes;
  int8_bytes.layers.assign(static_cast<size_t>(L), 0);
  if (int8 != nullptr) int8_bytes = int8->layer_bytes(L);
  const auto hc = [&](const NameFilter& f) -> int64_t { return hc_bytes ? hc_bytes(f, *shape) : 0; };
  const auto session = [&](int64_t first, int64_t end) -> int64_t {
    return session_bytes ? session_bytes(*shape, session_a, session_b, first, end) : 0;
  };
  // A negative tensor_layer marks a name that belongs to no layer.
  const int64_t hc_out = hc([](const std::string& name) { return tensor_layer(name) < 0; });
  // The state a session takes with no layers. It is subtracted from each layer's figure and
  // charged once per card: if it is 10 and one layer's session is 14, the layer costs 4.
  const int64_t empty_session = session(0, 0);

  model::SplitSpec spec;
  spec.layer_bytes.resize(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) {
    const size_t k = static_cast<size_t>(i);
    const int64_t own_hc = hc([i](const std::string& name) { return tensor_layer(name) == i; });
    spec.layer_bytes[k] = dense[k] + static_cast<uint64_t>(native.layers[k] + int8_bytes.layers[k] +
                                                           (session(i, i + 1) - empty_session) + own_hc);
  }
  const uint64_t fixed = static_cast<uint64_t>(empty_session + hc_out + native.outside) + dense_out;
  // Card 0 is the main card, which alone carries the int8 copies outside the layers and the extra
  // room.
  for (size_t c = 0; c < cards.cards.size(); ++c) {
    spec.card_fixed.push_back(fixed +
                              (c == 0 ? static_cast<uint64_t>(int8_bytes.outside + kMainCardExtra) : 0));
    spec.card_free.push_back(card_extra_fn ? card_extra_fn(c) : 0);
  }
  return spec;
}

// Entry 0 is the main card's stage and is skipped: starts 0, 20, 34 store 20 and 34. Clearing
// first keeps a repeated plan from piling up, and either output may be null.
bool LayerSplit::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                             std::string&) {
  if (split_points_out != nullptr) {
    split_points_out->clear();
    for (size_t i = 1; i < starts.size(); ++i) split_points_out->push_back(starts[i]);
  }
  if (split_cards_out != nullptr) {
    split_cards_out->clear();
    for (size_t i = 1; i < devices.size(); ++i) split_cards_out->push_back(devices[i]);
  }
  return true;
}

std::string LayerSplit::part_text(uint64_t card) {
  return part_text_fn ? part_text_fn(card) : std::string();
}

}  // namespace trevik::models::qwen4exp::engine_local
