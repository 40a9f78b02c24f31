// Shared set-up of the expert tier tests: a small MoE pack, a spec over it, an emulated card and
// a fake host whose RAM the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_query.h"
#include "tests/core_experts/expert_pack.h"
#include "tests/core_experts/fake_host.h"
#include "platform/device_caches.h"

namespace trevik::core::testing_support {

inline ExpertTierSpec tier_spec(const ExpertPack& pack, int32_t top_k = 4) {
  ExpertTierSpec spec;
  spec.tag = "trevik tiertest";
  spec.name = "tiertest";
  spec.layers = static_cast<int32_t>(pack.layers());
  spec.experts = static_cast<int32_t>(pack.experts());
  spec.top_k = top_k;
  spec.hidden = 256;
  spec.intermediate = 256;
  uint64_t offset = 0;
  for (int64_t l = 0; l < pack.layers(); ++l) {
    ExpertLayerEntry e;
    const bool q4k = pack.blob_bytes(l) == kBlobQ4K;
    e.gate_type = q4k ? 12 : 8;
    e.down_type = q4k ? 14 : 8;
    e.offset = offset;
    e.blob_bytes = pack.blob_bytes(l);
    offset += e.blob_bytes * static_cast<uint64_t>(pack.experts());
    spec.layer_entries.push_back(e);
  }
  spec.experts_path = pack.path();
  spec.experts_section = pack.section();
  spec.model_layers = spec.layers;
  spec.largest_blob = kBlobQ80;
  return spec;
}

// A card of the given list, no RAM reserve and a host with `ram` bytes available.
class TierEnv : public CardEnv {
 protected:
  void use_cards(const char* list) {
    hostcuda::configure_cards(list);
    trevik::platform::reset_device_caches();
  }
  void SetUp() override {
    hostcuda::configure_cards("5090:sm4:512m");
    trevik::platform::reset_device_caches();
    saved_guard_ = ram_guard_bytes();
    set_ram_guard(0);
  }
  void TearDown() override {
    set_ram_guard(saved_guard_);
    CardEnv::TearDown();
  }
  static uint64_t card_free() {
    uint64_t free = 0, total = 0;
    std::string error;
    EXPECT_TRUE(device_memory(0, free, total, error)) << error;
    return free;
  }
  // Budgets that leave `cache` and `home` experts' worth of bytes on the card.
  static TierBudgets budgets(uint64_t unit, int64_t cache, int64_t home) {
    const uint64_t free = card_free();
    TierBudgets b;
    b.cache_floor_bytes = free - unit * static_cast<uint64_t>(cache) - unit / 2;
    b.home_floor_bytes = free - unit * static_cast<uint64_t>(home) - unit / 2;
    return b;
  }
  static bool run(const LoadPlan& plan, std::string& error) {
    auto loader = pack::WeightLoader::create(2);
    return loader->execute(plan, error);
  }
  // Opens a tier over `pack` with budgets that leave room for `cache` and `home` experts per
  // layer (of the layers' Q4_K blobs), runs its load plan and loads it; null on failure. The
  // log lines go to `log` when given.
  static std::unique_ptr<ExpertTier> open_and_load(const ExpertPack& pack, ExpertTierSpec spec,
                                                   int64_t cache = 64, int64_t home = 64,
                                                   std::string* log = nullptr) {
    auto tier = std::make_unique<ExpertTier>(std::move(spec));
    LoadPlan plan;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = tier->open(budgets(static_cast<uint64_t>(pack.layers()) * kBlobQ4K, cache, home), nullptr,
                               plan, error) &&
                    run(plan, error) && tier->load_experts(error);
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = text;
    EXPECT_TRUE(ok) << error;
    return ok ? std::move(tier) : nullptr;
  }

 private:
  uint64_t saved_guard_ = 0;
};

}  // namespace trevik::core::testing_support
