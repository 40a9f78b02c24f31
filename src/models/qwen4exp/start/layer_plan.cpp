/*
 * Plans which dense layers each card holds and how much memory is left over for the expert cache.
 * layer_plan works out the prompt path's reserve, wires callbacks into the LayerSplit and lets it
 * choose the split points, then builds the set of tensors the main card skips and totals the
 * remaining dense bytes. The order matters, because the skip set depends on the split points and
 * the total on the finished skip set. The results go into the Context, partly as pointers to
 * locals, so the later stages run inside next_stage before those are withdrawn.
 */
#include <cuda_runtime.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "models/qwen4exp/layer_split.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/serve/hc_copies.h"
#include "models/qwen4exp/serve/native_dense.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr int64_t kMib = int64_t{1} << 20;
constexpr int64_t kLaterStageKeepMib = 96;
constexpr int64_t kMainCardKeepMib = 1000;
constexpr int64_t kLastCardKeepMib = 600;

bool starts_with(const std::string& s, const char* head) {
  return s.rfind(head, 0) == 0;
}

bool ends_with(const std::string& s, const char* tail) {
  // The size test comes first because the unsigned subtraction would wrap for a name shorter than
  // the tail.
  const std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The hyper-connection matrices a single card holds only as 8-bit copies.
bool hc_matrix_name(const std::string& name) {
  if (name == "output_hc_down.weight" || name == "output_hc_up.weight") return true;
  if (!starts_with(name, "blk.")) return false;
  for (const char* tail : {".hc_attn_down.weight", ".hc_attn_up.weight", ".hc_ffn_down.weight", ".hc_ffn_up.weight"})
    if (ends_with(name, tail)) return true;
  return false;
}

}  // namespace

// MiB to hold back for reading prompts in chunks; 0 when chunking is off or an expert profile is
// in use. A chunk of 1024 without a layer split gives 680 + 160 = 840.
int64_t prompt_reserve_mib(int64_t chunk, bool profile_in_use, bool split_layers, uint64_t largest_blob) {
  if (chunk <= 0 || profile_in_use) return 0;
  int64_t r = 0;
  // Only a split with chunks of at least 1024 adds the ring, whose slots are each sized for the
  // largest expert blob. The bytes are rounded up to whole MiB so the reserve never falls short of
  // the ring.
  if (split_layers && chunk >= 1024) {
    const uint64_t ring = static_cast<uint64_t>(prompt_ring_slots(chunk, false)) * largest_blob;
    r = static_cast<int64_t>((ring + static_cast<uint64_t>(kMib) - 1) / static_cast<uint64_t>(kMib));
  }
  return r + chunk * 680 / 1024 + 160;
}

// Bytes left on a card after everything held back, given in MiB. With 8192 MiB free, a prompt
// reserve of 840, no user reserve, a later stage without the two-card extra and 600 extra, the
// room is 8192 - 840 - 96 - 600 = 6656 MiB.
int64_t card_room(uint64_t free_bytes, int64_t prompt_mib, int64_t reserve_mib, bool later_stage, bool two_card_extra,
                  int64_t stage_extra_mib, int64_t extra_mib) {
  const int64_t keep = later_stage ? kLaterStageKeepMib + (two_card_extra ? stage_extra_mib : 0) : 0;
  // The sum is signed so that a card too small for its reserves goes negative and is clamped to 0
  // instead of wrapping to a huge room.
  const int64_t room = static_cast<int64_t>(free_bytes) - (prompt_mib + reserve_mib + keep + extra_mib) * kMib;
  return room < 0 ? 0 : room;
}

// Tests a tensor against the half-open range [first, end). Names without the "blk." prefix, and
// those containing "ple", belong to no single layer's range here and are never reported as
// outside.
bool outside_layers(const std::string& name, int64_t first, int64_t end) {
  if (!starts_with(name, "blk.") || name.find("ple") != std::string::npos) return false;
  // atoll stops at the dot after the number, so "blk.12.x" gives 12.
  const long long layer = std::atoll(name.c_str() + 4);
  return layer < first || layer >= end;
}

int layer_plan(Context& c) {
  Options& o = *c.options;
  std::string& error = *c.error;
  const bool profile_in_use = !o.expert_profile.empty();
  const int64_t reserve =
      prompt_reserve_mib(o.prefill_chunk, profile_in_use, c.split_layers, pack::expert_layout().largest_blob);

  const Options* opts = &o;
  const bool two_card_extra = c.two_card_extra;
  const int64_t stage_extra = c.stage_extra_mib;
  // Captures by value, since a copy goes into the Context for later stages. A negative device
  // stands for the main card and is logged as CUDA0. If the memory query fails, free counts as 0
  // and so does the room.
  const auto stage_room = [opts, reserve, two_card_extra, stage_extra](int32_t device, bool later,
                                                                       int64_t extra) -> int64_t {
    core::DeviceScope scope(device);
    size_t free = 0, total = 0;
    if (const int status = core::cuda_mem_get_info(free, total); status != 0) {
      platform::log_warning(kGenerateTag, "layer split: CUDA%d free memory: %s", device < 0 ? 0 : device,
                            cudaGetErrorString(static_cast<cudaError_t>(status)));
      cudaGetLastError();
      free = 0;
    }
    return card_room(free, reserve, opts->vram_reserve_mib, later, two_card_extra, stage_extra, extra);
  };

  const pack::PackSection& index = c.dense_index->index;
  const auto skip_outside = [&index](int64_t first, int64_t end, std::set<std::string>& names) {
    read_name_column(index, [&](const std::string& name) {
      if (outside_layers(name, first, end)) names.insert(name);
    });
  };

  std::set<std::string>& skip = *c.skip_tensors;
  if (c.split_layers || c.split_same_card) {
    engine_local::LayerSplit& split = *c.layer_split;
    const core::GpuCards& cards = o.cards;
    split.dense_index = c.dense_index;
    split.gguf_paths = &o.model_files;
    split.skip = &skip;
    split.shape = &c.shape;
    split.int8 = c.int8_tensors;
    split.session_a = o.max_context;
    split.session_b = c.top_k;
    split.split_points_out = c.split_points;
    split.split_cards_out = c.split_cards;
    // Card 0 keeps 1000 MiB extra and is not a later stage. Of three cards, the middle one keeps
    // just the 96 MiB of a later stage, and the last 96 + 600.
    split.card_extra_fn = [&stage_room, &cards](uint64_t card) -> uint64_t {
      if (card == 0) return static_cast<uint64_t>(stage_room(-1, false, kMainCardKeepMib));
      const bool last = card + 1 == cards.cards.size();
      return static_cast<uint64_t>(stage_room(cards.cards[card].cuda, true, last ? kLastCardKeepMib : 0));
    };
    split.session_bytes = [](const ModelGeometry& shape, int64_t cells, int64_t routed_k, int64_t first,
                             int64_t end) -> int64_t {
      return static_cast<int64_t>(
          native_session_bytes(state_geometry_from(shape, vocab_rows()), cells, routed_k, first, end));
    };
    // Gives the split each layer's dense bytes, with whatever belongs to no layer summed
    // separately in outside.
    split.native_bytes = [&c](const std::vector<std::string>& paths, LayerBytes& out, std::string& why) {
      std::vector<uint64_t> per_layer;
      uint64_t rest = 0;
      if (!dense_layer_bytes(paths, c.shape.layers, per_layer, rest, why)) return false;
      out.layers.assign(per_layer.begin(), per_layer.end());
      out.outside = static_cast<int64_t>(rest);
      return true;
    };
    split.hc_bytes = [](const engine_local::NameFilter& filter, const ModelGeometry& shape) -> int64_t {
      return static_cast<int64_t>(hc_fp8_bytes(filter, state_geometry_from(shape, vocab_rows())));
    };
    if (!split.plan_split(cards, error)) return fail(error);
    std::string points, parts;
    for (const int64_t p : *c.split_points) points += (points.empty() ? "" : ",") + std::to_string(p);
    for (const uint64_t need : split.split_plan.needs)
      parts += (parts.empty() ? "" : ", ") +
               platform::format_string("%.1f GiB", static_cast<double>(need) / static_cast<double>(1 << 30));
    platform::log_info(kGenerateTag, "layer split: K=%s %s; dense weights and sessions %s, the rest expert cache",
                       points.c_str(), c.split_same_card ? "at --diag-gpu-cut, every stage on CUDA0" : "by the shares",
                       parts.c_str());
  }

  // Copied before the main card's own exclusions are added, so this set lacks the layers that
  // CUDA0 leaves to other cards and the hyper-connection names added below.
  std::set<std::string> skip_full = skip;
  // The first split point ends CUDA0's range: with K=20 it loads layers 0-19 and skips 20 and up.
  // A same-card split does not enter here, as all its stages share CUDA0.
  if (c.split_layers && !c.split_points->empty()) {
    const int64_t k0 = c.split_points->front();
    skip_outside(0, k0, skip);
    set_dense_layer_range(0, static_cast<int32_t>(k0));
    platform::log_info(kGenerateTag, "layer split: CUDA0 loads the dense weights of layers 0-%lld only",
                       static_cast<long long>(k0 - 1));
  }

  // Kept apart from skip as well as merged into it, so later stages can tell these matrices from
  // tensors skipped for other reasons. Filled only on an unsplit start with no HcFp8Table present.
  std::set<std::string> hc_skip;
  if (!pack::HcFp8Table::present() && !c.split_layers && !c.split_same_card) {
    read_name_column(index, [&](const std::string& name) {
      if (hc_matrix_name(name)) hc_skip.insert(name);
    });
    skip.insert(hc_skip.begin(), hc_skip.end());
  }

  // Must follow the last change to skip, or the total would count tensors this card does not load.
  uint64_t dense_bytes = 0;
  if (!pack::DenseIndex::total_bytes(index, dense_bytes, error, skip.empty() ? nullptr : &skip)) return fail(error);

  c.profile_in_use = profile_in_use;
  c.prompt_reserve_mib = reserve;
  c.stage_room = stage_room;
  c.skip_tensors_full = &skip_full;
  c.split_on = c.split_layers;
  c.skip_outside = skip_outside;
  c.hc_skip = &hc_skip;
  c.dense_bytes = dense_bytes;
  const int code = next_stage(c);
  if (c.split_layers || c.split_same_card) {
    engine_local::LayerSplit& split = *c.layer_split;
    // This callback refers to the local stage_room, so it is dropped once the nested stages have
    // returned.
    split.card_extra_fn = nullptr;
    split.native_bytes = nullptr;
    split.skip = nullptr;
  }
  // The layer range is set through a function outside the Context, so it has to be reset
  // separately.
  if (c.split_layers) set_dense_layer_range(-1, -1);
  c.stage_room = nullptr;
  c.skip_outside = nullptr;
  // Both pointers refer to sets on this stack frame.
  c.skip_tensors_full = c.hc_skip = nullptr;
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
