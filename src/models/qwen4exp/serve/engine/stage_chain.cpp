// The layer split in the serve engine: each further card's verify engine set up on its own
// weights, session and expert cache and chained behind the main card's, the mapped hand-off
// buffers the rows cross between them, and the stage table the windows' layer hook reads.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

// Rounds the fraction to 256ths and clamps after the rounding, so a fraction outside 0 to 1 still
// gives a usable share: 0.3 gives 76.8 and so 77, 1.5 gives 384 and so 256.
int32_t share_of(double pcie_frac) {
  return std::clamp(static_cast<int32_t>(std::lround(pcie_frac * 256.0)), 0, 256);
}

// Both residency pointers may end up null: an empty host table counts as no table. Without a cache
// the slot fields keep their defaults. A cache of equal slots leaves the offsets null with length
// 0, so a slot is then found through slot_bytes alone.
TierView tier_of(const EngineRefs& refs, const core::ExpertCache* cache, const int32_t* table_dev) {
  TierView tier;
  tier.vram_table_dev = table_dev;
  tier.vram_table = refs.vram_slot_of != nullptr && !refs.vram_slot_of->empty() ? refs.vram_slot_of->data() : nullptr;
  if (cache != nullptr) {
    tier.slot_base = reinterpret_cast<uint64_t>(cache->slot_ptr(0));
    tier.slot_offsets = cache->slot_offsets.empty() ? nullptr : cache->slot_offsets.data();
    tier.slot_offsets_len = static_cast<int64_t>(cache->slot_offsets.size());
    tier.slot_bytes = cache->slot_bytes;
  }
  return tier;
}

}  // namespace

// Each bound is the first layer of a later stage, so two bounds make three stages. Without further
// cards the bounds are ignored and the answer is 1.
int32_t split_stage_count(const std::vector<int32_t>& cards, const std::vector<int64_t>& bounds) {
  return cards.empty() ? 1 : static_cast<int32_t>(bounds.size()) + 1;
}

// With n_embd 2048 and hc 4 this is (2049 * 4 + 2048) * 1024 = 10489856 bytes. The sum is done in
// signed 64 bits and cast last.
uint64_t stage_handoff_bytes(int64_t n_embd, int64_t hc) {
  return static_cast<uint64_t>(((n_embd + 1) * hc + n_embd) * 1024);
}

// Bounds are exclusive ends here, hence the minus ones: 60 layers, bounds 20 and 40 and cards 1
// and 2 print 0-19 (CUDA0), 20-39 (CUDA1), 40-59 (CUDA2).
std::string split_layers_line(const std::vector<int64_t>& bounds, const std::vector<int32_t>& cards, int64_t layers,
                              bool same_card) {
  std::string line = "layer split: layers 0-";
  line += std::to_string((bounds.empty() ? layers : bounds.front()) - 1) + " (CUDA0)";
  for (size_t i = 0; i < bounds.size(); ++i) {
    const int64_t end = i + 1 < bounds.size() ? bounds[i + 1] : layers;
    const int32_t device = same_card || i >= cards.size() ? 0 : cards[i];
    line += ", " + std::to_string(bounds[i]) + "-" + std::to_string(end - 1) + " (CUDA" + std::to_string(device) + ")";
  }
  return line + ", one hand-off per window";
}

// Stage 0 is the engine's own member and stage i is entry i - 1 of split_stages. An index out of
// range or an entry without an engine yields the main card's engine, so the caller gets a valid
// reference but no sign that the stage was absent.
VerifyEngine& QfnEngine::stage_engine(int32_t i) {
  if (i <= 0 || static_cast<size_t>(i) > refs.split_stages.size() || refs.split_stages[static_cast<size_t>(i - 1)].verify == nullptr)
    return verify;
  return *refs.split_stages[static_cast<size_t>(i - 1)].verify;
}

// Returns 0 on success and 1 after logging a failure. The single-stage hook goes in first and is
// replaced only at the very end, once each stage is set up and chained, so an early return leaves
// the plain hook in place.
int QfnEngine::setup_stages() {
  layer_hook = &QfnEngine::layer_step;
  layer_hook_ctx = this;
  // A split on the main card alone runs as one stage here (its later stages' engine is a
  // diagnostic this build leaves out).
  stage_count = refs.split_same_card ? 1 : split_stage_count(refs.split_cards, refs.split_bounds);
  if (stage_count <= 1) {
    stage_count = 1;
    return 0;
  }
  // The loops below index the fixed stage table and split_stages[i - 1] without further checks, so
  // both sizes have to be settled here.
  if (stage_count > StageHookTable::kMaxStages || refs.split_stages.size() + 1 != static_cast<size_t>(stage_count)) {
    platform::log_error(kServeTag, "layer split: %d stages, but the start set up %zu further cards", stage_count,
                        refs.split_stages.size());
    return 1;
  }
  const int64_t layers = refs.shape.layers;
  // The hand-off buffers, one per seam.
  const uint64_t bytes = stage_handoff_bytes(refs.shape.hidden, refs.shape.hc_count);
  for (int32_t i = 0; i + 1 < stage_count; ++i) {
    void *host = nullptr, *dev = nullptr;
    if (!host_alloc_mapped(bytes, host, dev, true)) {
      // Reads the pending CUDA error away, so that a later check does not report this failure as
      // its own.
      cudaGetLastError();
      platform::log_error(kServeTag, "the layer-split hand-off allocation failed");
      return 1;
    }
    std::memset(host, 0, bytes);
    // Stored as soon as it exists, so release_stages also finds the buffers made before a later
    // one failed. Buffer i lies between stages i and i + 1.
    handoff_buffers.emplace_back(host, dev);
  }
  // The stage table: each stage's first layer, expert slots and PCIe share.
  hook_context = WindowHookContext{};
  hook_context.pool = &pool_window;
  handoff = StageHookTable{};
  handoff.context = &hook_context;
  handoff.count = stage_count;
  for (int32_t i = 0; i < stage_count; ++i) {
    const core::ExpertCache* cache = i == 0 ? refs.cache : refs.split_stages[static_cast<size_t>(i - 1)].cache;
    StageHookTable::StageValues& v = handoff.stages[i];
    v.value = static_cast<uint64_t>(i);
    if (cache != nullptr) {
      v.slot_base = static_cast<uint8_t*>(cache->slot_ptr(0));
      v.slot_offsets = cache->slot_offsets.empty() ? nullptr : cache->slot_offsets.data();
    }
    v.pcie_share = share_of(i == 0 ? opts.pcie_frac : refs.split_stages[static_cast<size_t>(i - 1)].pcie_frac);
    // The table holds a pointer into the engine itself, so the engines must stay where they are
    // for as long as the hook may run.
    v.plan = &stage_engine(i).host_plan;
    if (i > 0) handoff.first_layer[i] = refs.split_bounds[static_cast<size_t>(i - 1)];
  }
  // The main card's engine ends at the first boundary and hands on; each later one takes the
  // rows of the seam before it.
  verify.first_layer = 0;
  verify.end_layer = refs.split_bounds.front();
  verify.handoff_out = handoff_buffers.front().second;
  const pack::ExpertLayout& layout = pack::expert_layout();
  std::string& error = *refs.error_text;
  for (int32_t i = 1; i < stage_count; ++i) {
    const StageRefs& st = refs.split_stages[static_cast<size_t>(i - 1)];
    VerifyEngine& e = *st.verify;
    e.first_layer = st.first_layer;
    // The last stage has no seam behind it: its end is -1 and its outgoing buffer null.
    e.end_layer = i + 1 < stage_count ? st.end_layer : -1;
    // Both sides of a seam get the same mapped address. Of three stages, the middle one reads
    // buffer 0, which the main card writes, and writes buffer 1, which the last one reads.
    e.handoff_in = handoff_buffers[static_cast<size_t>(i - 1)].second;
    e.handoff_out = i + 1 < stage_count ? handoff_buffers[static_cast<size_t>(i)].second : nullptr;
    if (layout.present) e.layout_blob_bytes = static_cast<int64_t>(layout.largest_blob);
    e.pool = refs.shape.experts > 0 && !opts.no_pool ? refs.pool : nullptr;
    e.source = refs.expert_source;
    error.clear();
    bool ok = st.tensors != nullptr && st.state != nullptr;
    if (ok) {
      // The stage's card has to be current while its engine is set up; the scope ends before the
      // next stage's turn.
      core::DeviceScope scope(st.device);
      ok = e.setup(*st.tensors, geometry, *st.state, tier_of(refs, st.cache, st.residency_device), st.head, capacity,
                   error);
    } else {
      error = "the stage's weights or session are missing";
    }
    if (!ok) {
      platform::log_error(kServeTag, "layer split, stage %d: %s", i + 1, error.c_str());
      return 1;
    }
    e.gate_silu = refs.shape.gate_silu;
  }
  // The chain: each engine hands its rows on to the next and calls the staged hook.
  for (int32_t i = 0; i < stage_count; ++i) {
    VerifyEngine& e = stage_engine(i);
    e.next_stage = i + 1 < stage_count ? &stage_engine(i + 1) : nullptr;
    e.next_context = this;
  }
  layer_hook = &QfnEngine::staged_layer_step;
  platform::log_info(kServeTag, "%s",
                     split_layers_line(refs.split_bounds, refs.split_cards, layers, refs.split_same_card).c_str());
  return 0;
}

// Needs stage_count and the stage engines from setup_stages. Stage 0 takes slot_states, and
// slot_groups is indexed by the stage number itself, not by i - 1 as split_stages is.
int QfnEngine::init_stage_slots() {
  std::string& error = *refs.error_text;
  for (int32_t i = 0; i < stage_count; ++i) {
    error.clear();
    // A slot runs on every stage: each card must hold a session for every slot of the main one.
    const std::vector<NativeState*>* group =
        i == 0 ? &refs.slot_states
               : static_cast<size_t>(i) < refs.slot_groups.size() ? &refs.slot_groups[static_cast<size_t>(i)] : nullptr;
    bool ok = group != nullptr && group->size() == refs.slot_states.size();
    if (!ok)
      error = std::to_string(refs.slot_states.size()) + " slots on CUDA" + std::to_string(stage_device(0)) + " but " +
              std::to_string(group == nullptr ? 0 : group->size()) + " on CUDA" + std::to_string(stage_device(i));
    else
      ok = stage_engine(i).init_slots(*group, error);
    if (!ok) {
      platform::log_error(kServeTag, "slots, stage %zu: %s", static_cast<size_t>(i) + 1, error.c_str());
      return 1;
    }
  }
  return 0;
}

// The context is the QfnEngine that setup_stages stored in each stage. The layer is written to
// pool_window before the hook runs because the hook's context points at that window. The time
// added to layer_ms covers the whole hook.
void QfnEngine::staged_layer_step(void* context, const float* rows, const int32_t* ids, int32_t tokens, int64_t k,
                                  float* cpu_rows, int64_t layer) {
  auto* e = static_cast<QfnEngine*>(context);
  const auto start = std::chrono::steady_clock::now();
  e->pool_window.layer = layer;
  staged_window_layer_hook(e->handoff, rows, ids, tokens, k, cpu_rows, layer);
  ++e->layer_calls;
  e->layer_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each engine is shut down and its card drained before any hand-off buffer is freed, since queued
// GPU work could still be using that mapped memory. Clearing the list at the end keeps a second
// call from freeing the buffers twice.
void QfnEngine::release_stages() {
  for (const StageRefs& st : refs.split_stages) {
    if (st.verify == nullptr) continue;
    st.verify->shutdown();
    core::DeviceScope scope(st.device);
    cudaDeviceSynchronize();
    cudaGetLastError();
  }
  for (auto& [host, dev] : handoff_buffers)
    if (host != nullptr) cudaFreeHost(host);
  handoff_buffers.clear();
}

}  // namespace trevik::models::qwen4exp::serve
