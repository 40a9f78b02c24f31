// The verify engine tests' stage: a 4-layer flash-shaped stage with 16 experts a layer (or as
// many as asked), k = 4, a 4,096-row head and a residency table (every expert in VRAM unless a
// test moves one out).
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/dense_index.h"

namespace trevik::test {

struct VerifyStageRig {
  models::qwen4exp::StateGeometry g;
  models::qwen4exp::NativeState state;
  pack::DenseTensors dense;
  std::vector<int32_t> table;
  int32_t* table_dev = nullptr;
  models::qwen4exp::TierView tier;

  explicit VerifyStageRig(int64_t experts = 16) {
    g.layers = 4;
    g.experts = experts;
    g.experts_used = 4;
    state.routed_k = 4;
    state.layer_begin = 0;
    state.layer_end = 4;
    state.cells = 64;
    state.qsa_layers.resize(1);
    state.qsa_layers[0].cells = 64;
    pack::DenseTensor head;
    head.ne0 = g.hidden;
    head.ne1 = 4096;
    dense.entries["output.weight"] = head;
    table.assign(static_cast<size_t>(g.layers * std::max<int64_t>(experts, 1)), 0);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int32_t>(i);
    cudaMalloc(reinterpret_cast<void**>(&table_dev), table.size() * 4);
    tier.vram_table_dev = table_dev;
    tier.vram_table = table.data();
    tier.slot_base = 0x10000;
    tier.slot_bytes = 4096;
  }
  ~VerifyStageRig() { cudaFree(table_dev); }
  VerifyStageRig(const VerifyStageRig&) = delete;
  VerifyStageRig& operator=(const VerifyStageRig&) = delete;
  bool setup(models::qwen4exp::VerifyEngine& e, int32_t capacity, std::string& error,
             models::qwen4exp::NativeHead* head = nullptr) {
    return e.setup(dense, g, state, tier, head, capacity, error);
  }
};

}  // namespace trevik::test
