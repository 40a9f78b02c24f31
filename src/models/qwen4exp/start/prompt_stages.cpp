/*
 * Splits prompt work over the peer cards: each gets a contiguous range of layers and an image of
 * their weights placed in its expert-cache slots. build_prompt_stages drives it: it collects the
 * open peers, probes their links, turns the placement into layer ranges, checks the page-locked
 * RAM, and has build_stage_image record each card's reads in a load plan. Those plans join the
 * Context's plan only once every image is built. expand_hc8_into_image then runs as a post-load
 * step, because it overwrites parts of the staging copies that the load pass fills. A refusal
 * leaves no stages and a reason in words.
 */
#include "models/qwen4exp/start/prompt_stages.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/peer_experts.h"
#include "core/ram_guard.h"
#include "kernels/dense/cvec.h"
#include "model/split_hooks.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/gpu/vmm.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/serve/hc_copies.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/start/dense_i8.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/start/tier_peers.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/hc_tables.h"
#include "pack/load_plan.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/memory_figures.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr double kStageGib = 1073741824.0;
constexpr uint64_t kStageMib = 1048576;
// 256 groups of 32 values at 36 bytes each, 9216 bytes in all.
constexpr uint64_t kStageScratchBytes = 8192 / 32 * 36;  // one q8_1 column of 8192 values

// Rounds up to a multiple of 256: 1 and 256 give 256, 257 gives 512.
uint64_t image_round_256(uint64_t n) { return (n + 255) / 256 * 256; }

// Puts the native dense loader's layer range back to every layer on every way out.
struct ImageLayerRange {
  ~ImageLayerRange() { set_dense_layer_range(-1, -1); }
};

// One stage's image and blocks on its card, its copies into `plan`. False with the error text.
bool build_stage_image(Context& c, serve::PromptStage& st, core::LoadPlan& plan, std::string& error) {
  Options& o = *c.options;
  // The allocations and loaders below work on the stage's card, so the scope has to last for the
  // whole function.
  core::DeviceScope scope(st.device);
  const serve::ImagePlace place = serve::stage_image_place(st.peer->slots, st.image_bytes);
  if (place.first_slot < 0) {
    char text[160];
    std::snprintf(text, sizeof text, "%.2f GiB do not fit in fewer than half of its %lld cache slots",
                  static_cast<double>(st.image_bytes) / kStageGib, static_cast<long long>(st.peer->slots.n_slots));
    error = text;
    return false;
  }
  // A device address inside the peer's cache slots. The dense tensors keep addresses relative to
  // this base even though their reads are redirected to host memory below.
  st.image_base = place.base;
  // As large as the image, so the byte at device address A has its host copy at staging + (A -
  // image_base); expand_hc8_into_image relies on this.
  if (cudaHostAlloc(&st.staging, st.image_bytes, cudaHostAllocDefault) != cudaSuccess) {
    (void)cudaGetLastError();
    st.staging = nullptr;
    // An empty error tells the caller that memory ran out, and it prints "no memory" in its place.
    error.clear();
    return false;
  }
  // Declared before the range is narrowed, so each return from here on restores it. A range left
  // behind would limit the next dense load to this stage's layers.
  ImageLayerRange guard;
  set_dense_layer_range(static_cast<int32_t>(st.first), static_cast<int32_t>(st.end));
  const pack::SkipSet* skip = st.skip.empty() ? nullptr : &st.skip;
  if (!pack::DenseIndex::load(st.dense, *c.dense_index, st.image_base, st.image_bytes, error, skip, true, &plan))
    return false;
  // The dense tensors' reads land in the staging copy; a read copies it to the card.
  plan.relocate(st.image_base, st.image_bytes, st.staging);
  if (pack::HcFp8Table::present() && !hc_fp8(st.dense, st.first, st.end, nullptr, plan, error)) return false;
  if (!st.native.load(o.model_files, st.dense, error, nullptr, 0, &plan)) return false;
  if (st.int8_bytes > 0 && c.int8_tensors != nullptr) {
    if (cudaMalloc(&st.int8_block, st.int8_bytes) != cudaSuccess ||
        cudaMalloc(&st.int8_scratch, kStageScratchBytes) != cudaSuccess) {
      (void)cudaGetLastError();
      error.clear();
      return false;
    }
    if (!load_dense_i8(*c.int8_tensors, *c.pack, st.dense, reinterpret_cast<uintptr_t>(st.int8_block), st.first,
                       st.end, false, st.device, reinterpret_cast<uintptr_t>(st.int8_scratch), plan, error))
      return false;
  }
  return hc8_copies(st.dense, state_geometry_from(c.shape, vocab_rows()), plan, error);
}

}  // namespace

// Gives one range per peer card, with entry 0 of `placed` being the main card. Starts {0, 20, 30}
// over 40 layers give [20, 30) and [30, 40). Fewer than two entries mean there is no peer and give
// an empty result.
std::vector<StageRange> stage_layer_ranges(const std::vector<int32_t>& placed, const std::vector<double>& shares,
                                           const std::vector<double>& rates, bool shares_given, int32_t layers) {
  if (placed.size() < 2) return {};
  std::vector<int32_t> firsts = placed;
  // The main card keeps at least two layers when its link sets the pace.
  constexpr int32_t kFewestMainLayers = 2;
  // Starts are moved only when the user gave no shares and the main card's link rate is known; a
  // failed probe arrives as 0 and keeps the placement as it was.
  if (!shares_given && !rates.empty() && rates[0] > 0)
    firsts = model::rebalance_layer_starts(firsts, shares, rates, layers, kFewestMainLayers);
  std::vector<StageRange> out;
  for (size_t i = 1; i < firsts.size(); ++i) {
    const int32_t first = std::clamp(firsts[i], 0, layers);
    // Clamping against `first` keeps a range from running backwards. Starts {0, 30, 50} over 40
    // layers give [30, 40) and the empty [40, 40). Empty ranges stay in the list so that its
    // indices still match the cards.
    const int32_t end = i + 1 < firsts.size() ? std::clamp(firsts[i + 1], first, layers) : layers;
    out.push_back({first, end});
  }
  return out;
}

SplitRuleInputs start_split_inputs(const Options& o, int64_t chunk_ceiling, bool mtp_on) {
  SplitRuleInputs in;
  // The ceiling applies only to an automatic chunk; a chunk the user fixed is passed on unchanged.
  in.limit = o.prefill_exact_auto ? std::min(o.prefill_chunk, chunk_ceiling) : o.prefill_chunk;
  in.exact_auto = o.prefill_exact_auto;
  in.minimum = split_chunk_minimum();
  if (mtp_on) {
    // A window of 256 gives a draft window of 256 and a hand-off window of 320. With no window
    // set, the draft covers every cell and the hand-off window is 0.
    in.draft_window = o.mtp_window > 0 ? o.mtp_window : kEveryCellWindow;
    in.handoff_window = o.mtp_window > 0 ? o.mtp_window + 64 : 0;
  }
  return in;
}

// The larger of the chunk limit and half the hand-off window, rounded up: a limit of 256 with a
// window of 576 gives 288 rows, while a limit of 512 stays 512.
int64_t stage_handoff_rows(const SplitRuleInputs& in) {
  return std::max(in.limit, (in.handoff_window + 1) / 2);
}

std::vector<int32_t> split_summary_of(int32_t layers, const std::vector<int32_t>& firsts, bool shares_given,
                                      bool reproducible) {
  const int32_t first = firsts.empty() ? 0 : firsts.front();
  // The last value is 1 only for a single start that neither given shares nor reproducible mode
  // pinned: 40 layers with {24} give {40, 24, 24, 1}, and with {24, 32} the flag is 0.
  return {layers, first, first, firsts.size() == 1 && !shares_given && !reproducible ? 1 : 0};
}

uint64_t stage_ram_need(uint64_t images, uint64_t stages, uint64_t rows, uint64_t hc, uint64_t width) {
  // With 512 rows, hc 4 and width 4096 the product is 8 Mi; adding 32 Mi and multiplying by 8
  // gives 320 MiB per stage, on top of the images.
  return images + stages * (rows * hc * width + 32 * kStageMib) * 8;
}

std::string stage_ram_refusal(uint64_t free, uint64_t need, uint64_t threshold) {
  // A free figure of 0 means unknown and does not refuse. An exact fit passes: 14 GiB free is
  // enough for a need of 10 with 4 kept.
  if (free == 0 || free >= need + threshold) return {};
  char text[160];
  std::snprintf(text, sizeof text, "RAM: %.1f GiB pinnable, it takes %.1f GiB beside %.1f GiB kept",
                static_cast<double>(free) / kStageGib, static_cast<double>(need) / kStageGib,
                static_cast<double>(threshold) / kStageGib);
  return text;
}

// False means the start goes on without split stages: `stages` is then empty and `reason` says
// why. `warned` becomes true only when an image could not be built.
bool build_prompt_stages(Context& c, PromptStages& stages, std::string& reason, bool& warned) {
  Options& o = *c.options;
  stages.clear();
  warned = false;
  // The open peer cards, the first one first.
  std::vector<core::PeerExperts*> peers;
  // The order matters: index k here becomes the stage's position and matches entry k + 1 of the
  // placement's prompt_first.
  if (c.peer_experts != nullptr && c.peer_experts->is_open()) peers.push_back(c.peer_experts);
  if (c.more_peer_experts != nullptr)
    for (const std::unique_ptr<core::PeerExperts>& p : *c.more_peer_experts)
      if (p && p->is_open()) peers.push_back(p.get());
  if (peers.empty() || c.dense_index == nullptr || c.plan == nullptr || c.skip_tensors_full == nullptr ||
      !c.skip_outside) {
    reason = "no peer card holds experts";
    return false;
  }
  // The host's link rate when the start did not probe it, then one stage per peer card from the
  // last to the first: its link probed with the card current, the control vector's tables on it.
  if (!(c.pcie_rate > 0)) {
    std::string source;
    const double rate = card_link_rate(c.options->cards.cards.empty() ? 0 : c.options->cards.cards[0].cuda,
                                       o.reproducible, source);
    c.pcie_rate = rate > 0 ? rate : 0.0;
  }
  stages.resize(peers.size());
  // Tests before decrementing, so the unsigned index runs from the last peer down to 0 without
  // wrapping.
  for (size_t k = peers.size(); k-- > 0;) {
    auto st = std::make_unique<serve::PromptStage>();
    st->peer = peers[k];
    st->device = peers[k]->device;
    st->position = static_cast<int32_t>(k);
    std::string source;
    const double rate = card_link_rate(st->device, o.reproducible, source);
    st->link_rate = rate > 0 ? rate : 0.0;
    std::string error;
    bool copied = false;
    {
      core::DeviceScope scope(st->device);
      copied = kernels::cvec_replicate(error);
    }
    if (!copied) {
      platform::log_warning(kGenerateTag, "prompt split: off (CUDA%d's control vector: %s)", st->device,
                            error.c_str());
      stages.clear();
      reason = "the control vector's tables on a tier card";
      return false;
    }
    stages[k] = std::move(st);
  }
  // The longest prompt the context holds must be split by the rule.
  const int64_t t = std::min<int64_t>(o.max_context - 1, 131071);
  const SplitRuleInputs in = start_split_inputs(o, c.chunk_ceiling, c.mtp != nullptr && !c.drafting_off);
  const SplitPart whole = split_part(0, t, t, in);
  if (whole.chunk <= 0) {
    stages.clear();
    reason = "a " + std::to_string(o.max_context) + "-token context is too short for it";
    return false;
  }
  // The layers: the placement's first prompt layer per card, planned again by the link rates.
  const int32_t layers = static_cast<int32_t>(c.shape.layers);
  model::PeerPlacement* placement =
      c.tier_peers != nullptr && c.tier_peers->peer_active ? &c.tier_peers->peer_plan : nullptr;
  // One entry for the main card plus one per peer; any other size could not be matched to the
  // stages by index.
  if (placement == nullptr || placement->prompt_first.size() != stages.size() + 1) {
    stages.clear();
    reason = "the peer placement gives the cards no prompt layers";
    return false;
  }
  // Main card first, then the peers in stage order, the same layout as prompt_first.
  std::vector<double> rates{c.pcie_rate};
  for (const std::unique_ptr<serve::PromptStage>& st : stages) rates.push_back(st->link_rate);
  const std::vector<StageRange> ranges =
      stage_layer_ranges(placement->prompt_first, core::card_shares(o.cards, core::kShareByBandwidth).shares, rates,
                         !o.cards.shares.empty(), layers);
  PromptStages kept;
  std::vector<int32_t> firsts{0};
  for (size_t i = 0; i < stages.size() && i < ranges.size(); ++i) {
    // A card without layers drops out and the later ones move up, so a stage's index may now
    // differ from its `position`, which still counts the open peers.
    if (ranges[i].first >= ranges[i].end) continue;
    stages[i]->first = ranges[i].first;
    stages[i]->end = ranges[i].end;
    firsts.push_back(ranges[i].first);
    kept.push_back(std::move(stages[i]));
  }
  stages = std::move(kept);
  if (stages.empty()) {
    reason = "peer link is too narrow for prompt layers";
    return false;
  }
  // The placement now tells the stages' layers (the first layers of the cards that read any).
  placement->prompt_first = firsts;
  uint64_t images = 0;
  for (const std::unique_ptr<serve::PromptStage>& stage : stages) {
    serve::PromptStage& st = *stage;
    // Each stage starts from the full skip set and adds what lies outside its layers. Its size is
    // computed with the same set that build_stage_image loads with, so the two must stay in step.
    st.skip = *c.skip_tensors_full;
    c.skip_outside(st.first, st.end, st.skip);
    std::string error;
    if (!pack::DenseIndex::total_bytes(c.dense_index->index, st.dense_bytes, error,
                                       st.skip.empty() ? nullptr : &st.skip)) {
      stages.clear();
      reason = "its weights' sizes";
      return false;
    }
    st.dense_rounded = image_round_256(st.dense_bytes);
    st.int8_bytes =
        c.int8_tensors != nullptr ? dense_i8_block_bytes(*c.int8_tensors, st.first, st.end, false) : uint64_t{0};
    // 1000 bytes of dense weights round to 1024 and make an image of 1280.
    st.image_bytes = st.dense_rounded + 256;
    images += st.image_bytes;
  }
  // Page-locked RAM for the images and each stage's hand-off and copy buffers.
  const uint64_t need = stage_ram_need(images, stages.size(), static_cast<uint64_t>(stage_handoff_rows(in)),
                                       static_cast<uint64_t>(c.shape.hc_count), static_cast<uint64_t>(c.shape.hidden));
  uint64_t threshold = 0, guard_free = 0;
  core::MemoryPressure pressure{};
  (void)core::ram_guard_state(&guard_free, &threshold, &pressure);
  // What is free besides the RAM reserve's blocks, which page-locked buffers take back.
  const uint64_t free = platform::ram_free_other();
  // The reserve is added only to a known figure. Added to 0, it would make "unknown" look like a
  // small amount of free RAM and cause a refusal.
  const std::string short_of_ram = stage_ram_refusal(free > 0 ? free + core::ram_reserve_bytes() : 0, need, threshold);
  if (!short_of_ram.empty()) {
    stages.clear();
    reason = short_of_ram;
    return false;
  }
  // The images, each in a plan of its own until every one is built.
  std::vector<core::LoadPlan> plans(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    std::string error;
    if (!build_stage_image(c, *stages[i], plans[i], error)) {
      reason = "CUDA" + std::to_string(stages[i]->device) + "'s weights: " + (error.empty() ? "no memory" : error);
      warned = true;
      stages.clear();
      return false;
    }
  }
  for (const core::LoadPlan& p : plans) c.plan->append(p);
  // The matrices the main card holds only as 8-bit copies are written into each image from those
  // copies once the load pass has filled it, so that every card reads the same values.
  if (c.hc_skip != nullptr && !c.hc_skip->empty() && c.post_steps != nullptr) {
    const std::set<std::string>* names = c.hc_skip;
    for (const std::unique_ptr<serve::PromptStage>& st : stages) {
      // The step keeps raw pointers. Moving the vector leaves the stage objects where they are,
      // but they and the name set must live until the post-load steps have run.
      const serve::PromptStage* stage = st.get();
      c.post_steps->push_back([stage, names](std::string& why) { return expand_hc8_into_image(*stage, *names, why); });
    }
  }
  return true;
}

// Rebuilds each named matrix as bfloat16 in the stage's host copy from its 8-bit form. A name
// outside the stage's layers is skipped; a missing or ill-fitting copy fails the whole step.
bool expand_hc8_into_image(const serve::PromptStage& st, const std::set<std::string>& names, std::string& error) {
  for (const std::string& name : names) {
    const pack::DenseTensor* t = st.dense.find(name);
    if (t == nullptr || t->address == 0) continue;  // not one of the stage's layers
    const auto refuse = [&] {
      error = "prompt split: no 8-bit copy of " + name + " in the stage's image";
      return false;
    };
    // The table is looked up with 32-bit sizes, so a larger dimension would be cut off by the
    // casts below.
    if (t->ne0 <= 0 || t->ne1 <= 0 || t->ne0 > UINT32_MAX || t->ne1 > UINT32_MAX) return refuse();
    const uint64_t rows = static_cast<uint64_t>(t->ne1), cols = static_cast<uint64_t>(t->ne0);
    const pack::Hc8Entry* e =
        pack::Hc8Table::find(name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    // The data holds rows x cols one-byte codes, then one 16-bit scale per row and group, with a
    // group for every 32 columns begun. 4 rows of 100 columns need at least 4 groups, hence 400 +
    // 32 = 432 bytes.
    if (e == nullptr || e->groups < (cols + 31) / 32 || e->data.size() < rows * cols + rows * e->groups * 2)
      return refuse();
    // The bfloat16 matrix at the tensor's place: inside the image and within the tensor's bytes.
    const uint64_t bytes = rows * cols * 2;
    // The order keeps the unsigned subtractions from wrapping: first the address is at or above
    // the base, then the offset is within the image, and only then is the remaining room compared.
    if (st.staging == nullptr || t->address < st.image_base || t->address - st.image_base > st.image_bytes ||
        bytes > st.image_bytes - (t->address - st.image_base) || bytes > t->bytes)
      return refuse();
    std::vector<uint16_t> scales(static_cast<size_t>(rows * e->groups));
    // Copied out because the scales begin at byte rows x cols, which can be odd and so misaligned
    // for 16-bit reads.
    std::memcpy(scales.data(), e->data.data() + rows * cols, scales.size() * 2);
    std::vector<uint16_t> out(static_cast<size_t>(rows * cols));
    kernels::cpu::hc8_rows_to_bf16(reinterpret_cast<const int8_t*>(e->data.data()), scales.data(),
                                   static_cast<int64_t>(rows), static_cast<int64_t>(cols),
                                   static_cast<int64_t>(e->groups), out.data());
    // The tensor's offset from the image base on the card is also its offset in the staging
    // buffer.
    std::memcpy(static_cast<uint8_t*>(st.staging) + (t->address - st.image_base), out.data(), bytes);
  }
  return true;
}

}  // namespace trevik::models::qwen4exp::generate
