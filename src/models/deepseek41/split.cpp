// The layer split over two cards: what each layer and part costs, where the cut may fall (in
// front of a cache layer), which card carries the drafter, and the parts' texts.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "models/deepseek41/model.h"
#include "pack/gguf.h"
#include "pack/tensor_bytes.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"

namespace trevik::models::deepseek41 {

namespace {

// Prices a two-card layout and then settles it. split_spec adds up bytes per layer and per card
// for the planner, and keeps the plain costs in split and the free memory in card_free_bytes;
// place_split reads both, so split_spec must have run first. place_split moves a proposed cut onto
// a cache layer when needed, picks the drafter's card, and stores cut, layer_ranges and
// part_bytes, from which part_text makes its wording. The drafter has two prices because its cost
// depends on the card it lands on.
constexpr const char* kTag = "trevik deepseek41";
constexpr int64_t kGiB = int64_t{1} << 30;

// The same four layers are listed in cut_candidates; the two must stay equal, or a cut could fall
// where no cache layer starts.
bool is_cache_layer(int32_t l) { return l == 2 || l == 8 || l == 14 || l == 20; }

}  // namespace

// Nine layers give {2, 8}; two or fewer give an empty list, which place_split reports as an error.
std::vector<int32_t> cut_candidates(int32_t layers) {
  std::vector<int32_t> out;
  for (int32_t l : {2, 8, 14, 20})
    if (l < layers) out.push_back(l);
  return out;
}

// A pack without a drafter succeeds with 0 bytes. On false, bytes may hold a partial sum, so read
// it only after true.
bool drafter_bytes(const DsPack& pack, int32_t draft_experts, const std::string& profile_dir, int64_t& bytes,
                   std::string& error) {
  bytes = 0;
  const pack::PackSection& s = pack.drafter_section;
  if (s.empty() || s.recorded_size == 0) return true;
  uint64_t a = 0;
  if (draft_experts >= 1 && !profile_dir.empty()) {
    const std::string profile = profile_dir + "/deepseek41-" + std::to_string(pack.layers) + "x" +
                                std::to_string(pack.experts) + "-dspark.prof";
    std::error_code ec;
    // The test of ec has to come last: on failure file_size returns the largest value, which
    // passes the comparison with 0.
    if (std::filesystem::is_regular_file(profile, ec) && std::filesystem::file_size(profile, ec) > 0 && !ec)
      a = static_cast<uint64_t>(draft_experts);
  }
  try {
    const pack::GgufFile gguf(s.path, s.offset, s.recorded_size);
    for (const pack::GgufTensor& t : gguf.tensors) {
      uint64_t n = 0;
      pack::element_count(t.dims, n);
      uint64_t b = t.type == 39 ? n / 32 * 17 : pack::tensor_bytes(t.type, t.dims);
      const uint64_t last = t.dims.empty() ? 0 : t.dims.back();
      // Counts only a of the last experts: 6400 bytes over 64 experts with a = 16 become 1600.
      // Since a is above 0, a < last also rules out a division by zero.
      if (a > 0 && t.name.find("_exps.") != std::string::npos && a < last) b = a * (b / last);
      bytes += static_cast<int64_t>(b) + (t.type == 39 ? 16 : 0);
    }
  } catch (const std::exception& e) {
    error = std::string("the drafter's section: ") + e.what();
    return false;
  }
  return true;
}

model::SplitSpec DsModel::split_spec(const core::GpuCards& gpus) {
  const model::LoadRequest& r = request_in_split != nullptr ? *request_in_split : request;
  const uint64_t C = static_cast<uint64_t>(r.max_context > 0 ? r.max_context : 8192);
  const uint64_t row = kv_fp16 ? 1280 : 368;
  model::SplitSpec spec;
  spec.layer_bytes.assign(static_cast<size_t>(pack.layers), kv_fp16 ? 139264 : 71808);
  uint64_t head = 0;
  for (const auto& [name, t] : pack.tensors) {
    const int layer = pack::layer_of_tensor_name(name);
    const uint64_t b = static_cast<uint64_t>(gpu_tensor_bytes(name, t));
    if (layer >= 0 && layer < pack.layers)
      spec.layer_bytes[static_cast<size_t>(layer)] += b;
    else if (layer < 0)
      head += b;
  }
  for (int32_t l = 0; l < pack.layers; ++l) {
    const int32_t ratio = pack.compress_ratios[static_cast<size_t>(l)];
    if (!is_cache_layer(l) || ratio == 0) continue;
    const uint64_t rr = static_cast<uint64_t>(ratio);
    // With ratio 4 and a context of 8192 there are 2049 rows; at 368 bytes each the layer gains
    // 49440 + 16384 + 754032 = 819856 bytes.
    spec.layer_bytes[static_cast<size_t>(l)] += 49440 + 4096 * rr + (C / rr + 1) * row;
  }
  // Cleared first, so that a repeated call without a drafter, or with one whose bytes cannot be
  // counted, does not keep an earlier figure.
  drafter_bytes = drafter_head_bytes = 0;
  uint64_t first_extra = 0;
  if (r.use_drafter && !pack.drafter_section.empty()) {
    int64_t bytes = 0;
    std::string error;
    if (deepseek41::drafter_bytes(pack, r.draft_experts, r.profile_dir, bytes, error)) {
      drafter_bytes = bytes + kGiB;
      const pack::TensorInfo* out = pack.find_tensor("output.weight");
      // The output matrix is charged with the head to the second card, so a drafter on the first
      // card is charged for its own copy.
      drafter_head_bytes = drafter_bytes + (out != nullptr ? static_cast<int64_t>(out->bytes) : 0);
      const int32_t d = r.diag_drafter_gpu;
      if (d < 0) {
        head += static_cast<uint64_t>(drafter_bytes);
      } else if (gpus.cards.size() == 2) {
        // A drafter asked for on a device that is neither card is charged to none, and place_split
        // leaves its bytes out in the same way.
        if (d == gpus.cards[1].cuda)
          head += static_cast<uint64_t>(drafter_bytes);
        else if (d == gpus.cards[0].cuda)
          first_extra = static_cast<uint64_t>(drafter_head_bytes);
      }
    } else {
      platform::log_warning(kTag, "the drafter's bytes cannot be counted: %s", error.c_str());
    }
  }
  const uint64_t fixed = 72 * C + 72 + static_cast<uint64_t>(kGiB);
  spec.card_fixed = {fixed + first_extra, fixed + head};
  card_free_bytes.clear();
  for (const core::GpuCardEntry& card : gpus.cards) {
    uint64_t free = 0, total = 0;
    std::string error;
    if (!core::device_memory(card.cuda, free, total, error)) free = 0;
    card_free_bytes.push_back(free);
  }
  spec.card_free = card_free_bytes;
  // Stored before the experts' share is added below: place_split weighs the parts without it,
  // while the planner gets the heavier copy.
  split = spec;
  // The experts' share of the room the two cards leave, so that the planner weighs it too.
  const bool two = gpus.cards.size() == 2 && gpus.cards[0].cuda != gpus.cards[1].cuda;
  if (gpus.diag_cut == 0 && two && pack.layers > 0) {
    uint64_t V = spec.card_fixed[0] + spec.card_fixed[1], T = 0;
    for (uint64_t b : spec.layer_bytes) V += b;
    for (uint64_t f : spec.card_free) T += f;
    if (V < T) {
      // Three quarters of the spare room is spread evenly. With 48 GiB free, 16 GiB of costs and
      // 40 layers, each layer gets 24 / 40 = 0.6 GiB, or its whole blob sum if that is smaller.
      const uint64_t each = (3 * (T - V) / 4) / static_cast<uint64_t>(pack.layers);
      for (int32_t l = 0; l < pack.layers; ++l) {
        const uint64_t blobs = static_cast<uint64_t>(pack.experts) *
                               static_cast<uint64_t>(pack.layer_experts[static_cast<size_t>(l)].blob_bytes);
        spec.layer_bytes[static_cast<size_t>(l)] += std::min(blobs, each);
      }
    }
  }
  return spec;
}

// With c = 8, part 0 gets layers 0 to 7 and part 1 the rest, each on top of its card's fixed
// bytes.
int64_t DsModel::split_part(int32_t c, int32_t part) const {
  uint64_t sum = split.card_fixed.size() > static_cast<size_t>(part) ? split.card_fixed[static_cast<size_t>(part)] : 0;
  for (size_t l = 0; l < split.layer_bytes.size(); ++l)
    if ((part == 0) == (static_cast<int32_t>(l) < c)) sum += split.layer_bytes[l];
  return static_cast<int64_t>(sum);
}

// Both error returns come before any member is written, so a refusal leaves the earlier placement
// as it was.
bool DsModel::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                          std::string& error) {
  const model::LoadRequest& r = request_in_split != nullptr ? *request_in_split : request;
  const std::vector<int32_t> candidates = cut_candidates(pack.layers);
  if (candidates.empty()) {
    error = "gpu-mode split: " + std::to_string(pack.layers) + " layers leave no cut between the cache layers";
    return false;
  }
  const int32_t proposed = starts.size() > 1 ? starts[1] : 0;
  const int32_t dev0 = devices.empty() ? main_device : devices[0];
  const int32_t dev1 = devices.size() > 1 ? devices[1] : dev0;
  const bool same = cards.diag_same || dev0 == dev1;
  const auto free_of = [&](size_t card, bool& known) {
    // Free memory with no entry counts as unknown, and short_card then treats the card as fitting.
    known = card < card_free_bytes.size();
    return known ? static_cast<int64_t>(card_free_bytes[card]) : 0;
  };
  // The first card short of its part at a cut, -1 when both fit.
  const auto short_card = [&](int32_t c) {
    const int64_t p0 = split_part(c, 0), p1 = split_part(c, 1);
    bool known = false;
    if (same) {
      const int64_t f = free_of(0, known);
      return known && p0 + p1 > f ? 0 : -1;
    }
    const int64_t f0 = free_of(0, known);
    if (known && p0 > f0) return 0;
    const int64_t f1 = free_of(1, known);
    return known && p1 > f1 ? 1 : -1;
  };
  int32_t chosen = proposed;
  if (std::find(candidates.begin(), candidates.end(), proposed) == candidates.end()) {
    std::vector<int32_t> order = candidates;
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      // Nearest cut first, the lower one on a tie: a proposal of 11 gives 8, 14, 2, 20.
      const int32_t da = std::abs(a - proposed), db = std::abs(b - proposed);
      return da != db ? da < db : a < b;
    });
    chosen = -1;
    for (int32_t c : order)
      if (short_card(c) < 0) {
        chosen = c;
        break;
      }
    if (chosen < 0) {
      chosen = order.front();
      const int32_t card = short_card(chosen);
      if (card >= 0) {
        const int64_t part = same ? split_part(chosen, 0) + split_part(chosen, 1) : split_part(chosen, card);
        bool known = false;
        error = "gpu-mode split: no cut between the cache layers fits both cards: before layer " +
                std::to_string(chosen) + ", card " + std::to_string(card) + " holds " +
                core::format_gib(static_cast<uint64_t>(part)) + " and has only " +
                core::format_gib(static_cast<uint64_t>(free_of(static_cast<size_t>(card), known)));
        return false;
      }
    }
    platform::log_info(kTag,
                       "layer split: the cut moved from layer %d to %d: every card runs the layers that read its "
                       "own caches",
                       proposed, chosen);
  }
  int64_t p0 = split_part(chosen, 0), p1 = split_part(chosen, 1);
  const int32_t d = r.diag_drafter_gpu;
  const bool first_asked = d >= 0 && d == dev0 && d != dev1;
  const bool second_asked = d >= 0 && d == dev1;
  // split_spec may have put the drafter into one part already. It is taken out here so that both
  // placements can be compared from bare parts, and is added back to the chosen card below.
  if (first_asked) {
    if (p0 > drafter_head_bytes) p0 -= drafter_head_bytes;
  } else if (d < 0 || second_asked) {
    if (p1 > drafter_bytes) p1 -= drafter_bytes;
  }
  if (first_asked) {
    drafter_card = 0;
  } else if (d >= 0) {
    drafter_card = 1;
  } else {
    drafter_card = 1;
    if (!same && drafter_bytes > 0) {
      bool known = false;
      const int64_t F0 = free_of(0, known), F1 = free_of(1, known);
      int64_t H0 = 0, H1 = 0;
      for (int32_t l = 0; l < pack.layers; ++l)
        (l < chosen ? H0 : H1) += static_cast<int64_t>(pack.experts) * pack.layer_experts[static_cast<size_t>(l)].blob_bytes;
      // Whole experts that fit beside each part; a zero blob sum counts as unlimited.
      const auto per = [](int64_t room, int64_t blobs) {
        return blobs == 0 ? static_cast<double>(INT64_MAX) : static_cast<double>(room / blobs);
      };
      // Unknown free memory reads as 0 and ends here, so the drafter stays on the second card, as
      // it does when the first card cannot hold it.
      if (F0 < p0 + drafter_head_bytes || F1 < p1) {
        drafter_card = 1;
      } else if (F0 >= p0 && F1 >= p1 + drafter_bytes) {
        // In each layout the card with less room for experts decides, and a tie goes to the second
        // card, beside the head. The branch conditions keep these differences from going negative.
        const double with_last = std::min(per(F0 - p0, H0), per(F1 - p1 - drafter_bytes, H1));
        const double with_first = std::min(per(F0 - p0 - drafter_head_bytes, H0), per(F1 - p1, H1));
        drafter_card = with_last >= with_first ? 1 : 0;
      } else {
        // Reached only when the first card has room for the drafter and the second does not.
        drafter_card = 0;
      }
    }
  }
  part_bytes = {p0, p1};
  if (d < 0 || first_asked || second_asked) {
    if (drafter_card == 1)
      part_bytes[1] += drafter_bytes;
    else
      part_bytes[0] += drafter_head_bytes;
  }
  cut = chosen;
  second_device = devices.size() > 1 ? devices[1] : -1;
  // Two pairs of first layer and count: cut 14 of 40 layers gives 0, 14, 14, 26.
  layer_ranges[0] = 0;
  layer_ranges[1] = cut;
  layer_ranges[2] = cut;
  layer_ranges[3] = pack.layers - cut;
  platform::log_info(kTag, "layer split: layers 0..%d on CUDA%d, %d..%d with the head on CUDA%d", cut - 1, main_device,
                     cut, pack.layers - 1, second_device);
  if (drafter_bytes > 0)
    platform::log_info(kTag, "drafter card %d (%.2f GiB beside it)", drafter_card,
                       static_cast<double>(drafter_card == 1 ? drafter_bytes : drafter_head_bytes) /
                           static_cast<double>(kGiB));
  return true;
}

// The last part names the head, and the drafter is named only with the part that carries it. An
// index past the parts gives an empty text.
std::string DsModel::part_text(uint64_t i) {
  if (i >= part_bytes.size()) return "";
  std::string text = "with their experts and caches (" + core::format_gib(static_cast<uint64_t>(part_bytes[i])) + ")";
  const bool drafter = drafter_bytes > 0;
  if (i + 1 == part_bytes.size()) text += drafter && drafter_card == 1 ? ", head and drafter" : ", head";
  if (i == 0 && drafter && drafter_card == 0) text += ", drafter";
  return text;
}

}  // namespace trevik::models::deepseek41
