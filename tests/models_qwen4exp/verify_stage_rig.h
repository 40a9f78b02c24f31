// The verify engine tests' stage: a 4-layer flash-shaped stage with 16 experts a layer (or as
// many as asked), k = 4, a 4,096-row head and a residency table (every expert in VRAM unless a
// test moves one out).
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/state/native_state.h"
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
  uint8_t* block = nullptr;  // the carved session state's block (windows_state)
  std::vector<float*> norms;

  // `windows`: the session's state carved as a served session's (64 cells) beside the attention
  // layers' indexer key norms (ones), which the window launch's commit reads.
  explicit VerifyStageRig(int64_t experts = 16, bool windows = false) {
    g.layers = 4;
    g.experts = experts;
    g.experts_used = 4;
    if (windows) {
      windows_state();
    } else {
      state.routed_k = 4;
      state.layer_begin = 0;
      state.layer_end = 4;
      state.cells = 64;
      state.qsa_layers.resize(1);
      state.qsa_layers[0].cells = 64;
    }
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
  ~VerifyStageRig() {
    cudaDeviceSynchronize();
    if (block != nullptr) state.release_layers();
    cudaFree(block);
    for (float* d : norms) cudaFree(d);
    cudaFree(table_dev);
  }
  // The carve and the norms of `windows`.
  void windows_state() {
    const uint64_t bytes = models::qwen4exp::native_session_bytes(g, 64, 4, 0, g.layers);
    cudaMalloc(reinterpret_cast<void**>(&block), bytes);
    cudaMemset(block, 0, bytes);
    models::qwen4exp::NativeState::carve(g, 64, 4, block, state, 0, g.layers);
    for (int64_t l = 0; l < g.layers; ++l) {
      if (!g.attention_layer(l)) continue;
      std::vector<float> ones(static_cast<size_t>(g.idx_dim), 1.0f);
      float* d = nullptr;
      cudaMalloc(reinterpret_cast<void**>(&d), ones.size() * 4);
      cudaMemcpy(d, ones.data(), ones.size() * 4, cudaMemcpyHostToDevice);
      norms.push_back(d);
      pack::DenseTensor norm;
      norm.address = reinterpret_cast<uint64_t>(d);
      norm.ne0 = g.idx_dim;
      dense.entries["blk." + std::to_string(l) + ".indexer.k_norm.weight"] = norm;
    }
  }
  VerifyStageRig(const VerifyStageRig&) = delete;
  VerifyStageRig& operator=(const VerifyStageRig&) = delete;
  bool setup(models::qwen4exp::VerifyEngine& e, int32_t capacity, std::string& error,
             models::qwen4exp::NativeHead* head = nullptr) {
    return e.setup(dense, g, state, tier, head, capacity, error);
  }
};

}  // namespace trevik::test
