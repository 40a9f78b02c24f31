/*
 * Turns a model's tensor table and cache settings into bytes per layer and per card, then turns a
 * chosen cut into the layer ranges of two parts. spec() runs first: it counts weights and caches,
 * spreads part of the spare memory over the expert layers, and keeps the figures in the object as
 * well as returning them. place() then takes the cut, may raise it, and uses those kept figures to
 * recheck the fit. part_text() reads the card_bytes that a successful place() leaves behind. For a
 * model that is not split, whole() fills the expert ranges instead.
 */
#include "models/hy4flash/split.h"

#include <algorithm>

#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";
constexpr uint64_t kGiB = 1073741824ull;

// The tail is 19 characters long, so the size test both demands a character before it and keeps
// the subtraction from wrapping on short names.
bool is_router(const pack::TensorInfo& t) {
  const std::string tail = "ffn_gate_inp.weight";
  return t.type == 0 && t.name.size() >= 20 && t.name.compare(t.name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const float kExpertLayerWeights[kWeightedRoutedLayers] = {
    1.38f, 1.42f, 1.41f,  1.31f,  1.195f, 1.155f, 1.08f,  1.195f, 1.065f, 1.195f, 1.295f, 1.025f, 1.165f, 1.24f,
    1.065f, 0.725f, 0.94f, 0.785f, 1.04f,  0.925f, 1.265f, 1.01f,  0.91f,  0.8f,   0.995f, 0.925f, 0.84f,  0.725f,
    0.77f,  0.925f, 0.87f, 0.725f, 0.725f, 0.725f, 0.87f,  0.785f, 1.01f,  0.825f, 0.925f, 0.81f,  0.94f};

// Q8_0 packs 32 values into 34 bytes, so a 4096 by 1000 head takes 128 * 34 * 1000 = 4,352,000
// bytes. A router kept at two bytes a value instead of four takes half its stored size. spec()
// must count these sizes, not the pack's, or the cut would be planned on the wrong totals.
uint64_t card_bytes_of(const pack::TensorInfo& t) {
  if (t.name == "output.weight" && t.shape.size() == 2) return t.shape[1] * (t.shape[0] / 32) * 34;
  if (is_router(t)) return t.bytes / 2;
  return t.bytes;
}

// Both parts get the same full range: with 48 layers of which 3 are dense, each starts at 3 and
// counts 45.
void Hy4Split::whole(const Hy4Params& hp) {
  moe_first[0] = moe_first[1] = hp.leading_dense;
  moe_count[0] = moe_count[1] = hp.layers - hp.leading_dense;
}

model::SplitSpec Hy4Split::spec(const Hy4Params& hp, const core::GpuCards& cards, const SplitRequest& q,
                                const std::function<uint64_t(int32_t)>& free_of) {
  const uint64_t context = q.max_context > 0 ? static_cast<uint64_t>(q.max_context) : 8192;
  const bool f32 = q.kv == "f32";
  // Cache bytes per position for the layers without a sliding window; window layers below choose
  // between 2304 and 1152 only, so fp8 does not shrink them.
  const uint64_t B = q.kv == "fp8" ? 656 : f32 ? 2304 : 1152;
  const size_t L = static_cast<size_t>(hp.layers);
  std::vector<uint64_t> layers(L, 0);
  uint64_t head = 0;
  for (const auto& [name, t] : hp.tensors) {
    const int layer = pack::layer_of_tensor_name(name);
    if (layer >= 0 && static_cast<size_t>(layer) < L) {
      layers[static_cast<size_t>(layer)] += card_bytes_of(t);
    } else if (layer < 0 && name != "token_embd.weight" && name != "per_layer_token_embd.weight") {
      // Tensors without a layer number count towards the second card, except the two embedding
      // tables, which are charged to neither card.
      head += card_bytes_of(t);
    }
  }
  for (size_t i = 0; i < L; ++i) {
    if (hp.window_layers[i]) {
      // A window layer's cache depends on the window, not on the context, so raising --max-context
      // leaves this figure alone.
      layers[i] += (f32 ? 2304ull : 1152ull) * (static_cast<uint64_t>(hp.sliding_window) + 256);
    } else {
      // At the default context of 8192 and B = 1152 this adds 9,437,184 + 524,288 + 256 bytes,
      // besides the indexer keys, whose size is fixed.
      layers[i] += static_cast<uint64_t>(hp.indexer_key_length) * 16512 + B * context + (context / 4) * 256 + 256;
    }
  }
  if (q.drafter) head += q.drafter_bytes;
  // Index 0 is the main card and index 1 the second one; place() relies on this order. Each keeps
  // 1 GiB back.
  std::vector<uint64_t> fixed = {kGiB, head + kGiB};
  std::vector<uint64_t> free;
  uint64_t total_free = 0;
  for (const core::GpuCardEntry& card : cards.cards) {
    free.push_back(free_of(card.cuda));
    total_free += free.back();
  }

  // The expert caches the free memory leaves room for, shared by the layers' weights.
  uint64_t sum = fixed[0] + fixed[1];
  for (uint64_t b : layers) sum += b;
  const bool two = cards.cards.size() == 2 && cards.cards[0].cuda != cards.cards[1].cuda;
  // The table is indexed by layer minus leading_dense, so it may be used only when there are
  // exactly 41 routed layers; other geometries weigh every layer 1.
  const bool weighted = hp.layers - hp.leading_dense == kWeightedRoutedLayers && hp.expert_count == kWeightedExperts;
  const auto weight = [&](int32_t layer) {
    // Doubles a weight's distance from 1: 1.42 becomes 1.84 and 0.725 becomes 0.45. The floor of
    // 0.1 keeps a share from reaching zero or below.
    return weighted ? std::max(2.0 * kExpertLayerWeights[layer - hp.leading_dense] - 1.0, 0.1) : 1.0;
  };
  double total = 0;
  for (int32_t l = hp.leading_dense; l < hp.layers; ++l) {
    const Hy4ExpertLayer& e = hp.expert_layout[static_cast<size_t>(l)];
    if (e.present) total += static_cast<double>(e.blob_bytes) * weight(l);
  }
  // The test sum < total_free also protects the unsigned subtraction below from wrapping. With a
  // cut given by hand no cache share is added, so the layer figures stay at weights and attention
  // caches.
  if (!q.diag_cut && two && total > 0 && sum < total_free) {
    // A quarter of the spare memory stays unassigned: 48 GiB free with 16 GiB needed gives a
    // budget of 24 GiB.
    const uint64_t budget = (total_free - sum) * 3 / 4;
    for (int32_t l = hp.leading_dense; l < hp.layers; ++l) {
      const Hy4ExpertLayer& e = hp.expert_layout[static_cast<size_t>(l)];
      if (!e.present) continue;
      const double share = static_cast<double>(e.blob_bytes) * weight(l) / total * static_cast<double>(budget);
      if (!(share > 0)) continue;
      const uint64_t all = e.blob_bytes * static_cast<uint64_t>(hp.expert_count);
      // A layer never gets more than all its experts take; what the cap cuts off is not handed to
      // other layers.
      layers[static_cast<size_t>(l)] += std::min(all, static_cast<uint64_t>(share));
    }
  }
  layer_bytes = layers;
  fixed_bytes = fixed;
  card_free = free;
  model::SplitSpec out;
  out.layer_bytes = layers;
  out.card_fixed = fixed;
  out.card_free = free;
  return out;
}

bool Hy4Split::place(const Hy4Params& hp, const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                     const std::vector<uint64_t>& planned_bytes, const std::vector<int32_t>* drafter_layers,
                     int32_t main_card, std::string& error) {
  // Without a second start the cut lies at the end of the model, which is refused below as leaving
  // the second card empty.
  const int32_t planned = starts.size() > 1 ? starts[1] : hp.layers;
  int32_t c = planned;
  // Guarantees moe_count[0] is at least 1: with 3 dense layers, a planned cut of 2 becomes 4.
  if (c <= hp.leading_dense) {
    c = hp.leading_dense + 1;
    platform::log_info(kTag, "layer split: the cut moved to layer %d, so the first card holds an expert layer", c);
  }
  if (drafter_layers != nullptr) {
    int32_t u = hp.layers;
    // The lowest layer the drafter reads decides, because the drafter sits on the second card,
    // which runs only layers from the cut upwards. The test comes after the cut was raised, since
    // raising it can take such a layer away.
    for (int32_t l : *drafter_layers) u = std::min(u, l);
    if (u < c) {
      error = "gpu-mode split: the drafter reads target layer " + std::to_string(u) +
              ", which its card does not run; give the second part a --diag-gpu-cut past layer " +
              std::to_string(u) + " (or --spec 0)";
      return false;
    }
  }
  split_layer = c;
  second_card = devices.size() > 1 ? devices[1] : -1;
  if (c >= hp.layers) {
    error = "gpu-mode split: the cut leaves the second card no layer (layer " + std::to_string(c) + " of " +
            std::to_string(hp.layers) + ")";
    return false;
  }
  // The planner's byte counts hold only for its own cut, so a moved cut is summed again from the
  // figures spec() kept. Those include the expert cache shares, so the check against free memory
  // covers them too.
  if (c != planned && !layer_bytes.empty()) {
    std::vector<uint64_t> bytes = {fixed_bytes.size() > 0 ? fixed_bytes[0] : 0,
                                   fixed_bytes.size() > 1 ? fixed_bytes[1] : 0};
    for (size_t l = 0; l < layer_bytes.size(); ++l) bytes[static_cast<int32_t>(l) < c ? 0 : 1] += layer_bytes[l];
    for (size_t part = 0; part < 2 && part < card_free.size(); ++part)
      if (card_free[part] < bytes[part]) {
        error = "gpu-mode split: at the cut before layer " + std::to_string(c) + ", card " + std::to_string(part) +
                " holds " + core::format_gib(bytes[part]) + " and has only " + core::format_gib(card_free[part]);
        return false;
      }
    card_bytes = bytes;
  } else {
    card_bytes = planned_bytes;
  }
  const int32_t upper = std::max(c, hp.leading_dense);
  // With 48 layers, 3 dense and a cut at 24, part 0 gets first 3 and count 21, part 1 first 24 and
  // count 24; together they cover the 45 routed layers once.
  moe_first[0] = hp.leading_dense;
  moe_first[1] = upper;
  moe_count[0] = c - hp.leading_dense;
  moe_count[1] = hp.layers - upper;
  platform::log_info(kTag, "layer split: layers 0..%d on CUDA%d, %d..%d with the head on CUDA%d", c - 1, main_card,
                     c, hp.layers - 1, second_card);
  return true;
}

// Before a successful place() card_bytes is empty, so every part gives an empty text.
std::string Hy4Split::part_text(uint64_t part) const {
  if (part >= card_bytes.size()) return "";
  std::string text = "with their experts and caches (" + core::format_gib(card_bytes[part]) + ")";
  if (part != 0) text += ", head and drafter";
  return text;
}

}  // namespace trevik::models::hy4flash
