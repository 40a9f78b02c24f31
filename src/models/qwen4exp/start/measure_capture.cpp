/*
 * Prepares what the measurement modes replay: it reads the model, builds a table that gives every
 * expert a slot on the card, sets up a window engine over the main session and captures each layer
 * into graphs. The table and the engine belong to the MeasureRig. CUDA graphs keep the raw
 * pointers they were captured with, so the rig has to outlive the last replay. Any step that fails
 * refuses the start with its reason and leaves what was already made to the rig's destructor.
 */
#include "models/qwen4exp/start/measure_capture.h"

#include <cuda_runtime.h>

#include "core/expert_cache.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/measure.h"
#include "models/qwen4exp/start/token_path.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/verify/layer_graphs.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/expert_layout.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

MeasureRig::MeasureRig() = default;

// The engine goes first because its tier view points at the device table freed after it. The null
// tests cover a rig whose capture stopped before either was made.
MeasureRig::~MeasureRig() {
  if (engine) engine->shutdown();
  engine.reset();
  if (residency_dev != nullptr) cudaFree(residency_dev);
  residency_dev = nullptr;
}

std::vector<int32_t> measure_residency(const core::ExpertCache& cache, int64_t layers, int64_t experts,
                                       int64_t& stand_ins, std::string& error) {
  stand_ins = 0;
  std::vector<int32_t> table(static_cast<size_t>(layers * experts), -1);
  for (int64_t l = 0; l < layers; ++l) {
    int32_t held = -1;
    for (int64_t e = 0; e < experts; ++e) {
      const int32_t slot = cache.slot_of(l, e);
      table[static_cast<size_t>(l * experts + e)] = slot;
      if (held < 0 && slot >= 0) held = slot;
    }
    // A slot of another layer would hold that layer's weights, so there is nothing to lend and the
    // whole table is given up.
    if (held < 0) {
      error =
          "the measurements replay every layer on the card, and the expert cache holds no expert of layer " +
          std::to_string(l) + ": an expert profile (--expert-profile) and --expert-cache place them there";
      return {};
    }
    // Needs its own pass: experts ahead of the first held one were visited before a slot to lend
    // was known.
    for (int64_t e = 0; e < experts; ++e) {
      int32_t& slot = table[static_cast<size_t>(l * experts + e)];
      if (slot < 0) {
        slot = held;
        ++stand_ins;
      }
    }
  }
  return table;
}

// Steps run in dependency order: the model is read before the table is built, and the table is on
// the card before the engine is set up with it.
int capture_measured_layers(Context& c, MeasureRig& rig, int32_t id, int64_t position, ReplayGraphs& graphs) {
  const Options& o = *c.options;
  // Without its graphs --gpu-stages points to the serve path's per-request stages.
  const auto fail = [&o](const std::string& text) {
    return refuse(1, o.gpu_stages ? text + kNoGraphsHint : text);
  };
  if (c.split_stages != nullptr && !c.split_stages->empty())
    return fail("the measurements replay the layers of one card; run on one GPU (--gpu 0)");
  if (c.native_state == nullptr || c.tensors == nullptr) return fail("the qwen4exp session is not set up");
  // A model without experts needs no cache; it skips the residency step and hands the engine a
  // default tier view.
  const bool experts = c.shape.experts > 0;
  if (experts && c.cache == nullptr)
    return fail(
        "the measurements replay the layers on the card and need its expert cache (--expert-cache 1 or "
        "more)");
  std::string error;
  // 1. The weights and the cached experts: the stages that would read them never run.
  if (!read_model(c, error)) return fail(error);
  // 2. The residency the window plans with on the card.
  NativeState& state = *static_cast<NativeState*>(c.native_state);
  const StateGeometry g = state_geometry_from(c.shape, vocab_rows());
  TierView tier;
  if (experts) {
    int64_t stand_ins = 0;
    rig.residency = measure_residency(*c.cache, c.shape.layers, c.shape.experts, stand_ins, error);
    if (rig.residency.empty()) return fail(error);
    if (stand_ins > 0)
      platform::log_info(
          kGenerateTag,
          "the measurements compute the %lld experts the card lacks from one it holds of their layer "
          "(the same products, not their values): the replays run without any host hand-off",
          static_cast<long long>(stand_ins));
    const size_t bytes = rig.residency.size() * sizeof(int32_t);
    // The copy is tried only after the allocation succeeded. The pointer is stored straight in the
    // rig, so a failed copy still gets its memory freed by the destructor.
    if (cudaMalloc(reinterpret_cast<void**>(&rig.residency_dev), bytes) != cudaSuccess ||
        cudaMemcpy(rig.residency_dev, rig.residency.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      (void)cudaGetLastError();
      return fail("the device residency table could not be staged");
    }
    // The view borrows both copies of the table, on the device and on the host, so rig.residency
    // must not be resized or replaced while the engine is in use.
    tier.vram_table_dev = rig.residency_dev;
    tier.vram_table = rig.residency.data();
    tier.slot_base = reinterpret_cast<uint64_t>(c.cache->slot_ptr(0));
    // Without per-slot offsets the view carries a null pointer and length 0, beside the one slot
    // size.
    tier.slot_offsets = c.cache->slot_offsets.empty() ? nullptr : c.cache->slot_offsets.data();
    tier.slot_offsets_len = static_cast<int64_t>(c.cache->slot_offsets.size());
    tier.slot_bytes = c.cache->slot_bytes;
  }
  // 3. A one-row window engine over the main session, its MoE layers planned on the card.
  rig.engine = std::make_unique<VerifyEngine>();
  VerifyEngine& engine = *rig.engine;
  engine.device_tail = false;
  // The stage measurements cut each layer between its reads and writes: the reads run per row
  // (the weights stage switched the fused read off for them).
  engine.per_row_reads = o.gpu_stages;
  engine.source = c.expert_source;
  const pack::ExpertLayout& layout = pack::expert_layout();
  // Without a layout the engine keeps its own default here.
  if (layout.present) engine.layout_blob_bytes = static_cast<int64_t>(layout.largest_blob);
  if (!engine.setup(*c.tensors, g, state, tier, static_cast<NativeHead*>(c.head), 2, error))
    return fail(error);
  // Set before the capture, since replaying a graph repeats the launches recorded then and would
  // not see a later change.
  engine.gate_silu = c.shape.gate_silu;
  // Positions run from 0 to max_context - 1: with a context of 4096, 4095 is accepted and 4096
  // refused.
  if (position < 0 || position >= o.max_context)
    return fail("the measured token's position " + std::to_string(position) + " is outside the context");
  // 4. The layers, cut into their stages for --gpu-stages.
  const bool captured = o.gpu_stages ? capture_layer_stages(engine, id, position, graphs, error)
                                     : capture_layer_graphs(engine, id, position, graphs, error);
  // Both captures fill the same graphs object but cut the layers differently, so the mode that
  // replays them must be the one the options chose here.
  if (!captured) return fail(error);
  return 0;
}

}  // namespace trevik::models::qwen4exp::generate
