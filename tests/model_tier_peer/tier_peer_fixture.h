// Shared set-up of the peer-mode expert tier tests: a main card and two second cards with PCIe
// links of different widths, the second cards sized so that each holds a chosen number of
// experts per layer of its layers plus a little room for fetches, a fake host with plenty of
// RAM, a pack of Q8_0 experts, and a tier opened through the model's PeerHooks adapter.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "core/memory_figures.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/tier_peer_hooks.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "tests/core_experts/expert_pack.h"
#include "tests/core_experts/fake_host.h"
#include "tests/core_tier/tier_fixture.h"

namespace trevik::model::tier_peer_testing {

using core::testing_support::ExpertPack;
using core::testing_support::kBlobQ80;
using core::testing_support::kGiB;
using core::testing_support::kQ80;

inline constexpr int kLayers = 4;
inline constexpr int kExperts = 16;
inline constexpr int kPerLayer = 4;  // experts per layer each second card can hold
inline constexpr int kReserveMiB = 1;

inline core::GpuCards peer_cards(int count) {
  core::GpuCards cards;
  cards.mode = core::kGpuModePeer;
  for (int i = 0; i < count; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    e.label = "GPU " + std::to_string(i);
    cards.cards.push_back(e);
  }
  return cards;
}

class TierPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_guard_ = core::ram_guard_bytes();
    core::set_ram_guard(0);
    configure(kPerLayer);
  }
  void TearDown() override {
    hooks_.reset();
    tier_.reset();
    if (rows_ != nullptr) cudaFreeHost(rows_);
    rows_ = nullptr;
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    core::set_ram_guard(saved_guard_);
  }

  // Sizes the two second cards so that, beside their staging buffers and the reserve, each holds
  // `per_layer` experts of each of its two layers and one blob and nine tenths more (room for
  // one fetch slot, not for another expert per layer). With a prompt share's configuration the
  // cards also hold what such a share allocates.
  void configure(int per_layer, const prefill::PeerShare::Config* share = nullptr) {
    if (rows_ != nullptr) cudaFreeHost(rows_);
    rows_ = nullptr;
    hostcuda::configure_cards("5090:sm4:512m:pcie5x16,5090:sm4:1g,5090:sm4:1g");
    trevik::platform::reset_device_caches();
    uint64_t staging = 0;
    {
      core::PeerExperts probe;
      std::string err;
      ASSERT_TRUE(probe.allocate_staging(1, kLayers, kExperts, 256, 256, nullptr, err)) << err;
      staging = (uint64_t{1} << 30) - probe.free_vram();
    }
    if (share != nullptr) {
      size_t before = 0, after = 0, total = 0;
      cudaSetDevice(1);
      cudaMemGetInfo(&before, &total);
      prefill::PeerShare probe;
      std::string err;
      ASSERT_TRUE(prefill::PeerShare::create(probe, 0, 1, *share, err)) << err;
      cudaSetDevice(1);
      cudaMemGetInfo(&after, &total);
      staging += before - after;
    }
    const uint64_t layer_pair = 2 * kBlobQ80;
    const uint64_t bytes = staging + (uint64_t{kReserveMiB} << 20) +
                           static_cast<uint64_t>(per_layer) * layer_pair + kBlobQ80 * 19 / 10;
    const std::string size = std::to_string((bytes + 1023) / 1024) + "k";
    hostcuda::configure_cards("5090:sm4:512m:pcie5x16,5090:sm4:" + size + ":pcie4x16,5090:sm4:" + size +
                             ":pcie4x8");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&rows_),
                            static_cast<size_t>(core::peer_max_window()) * 256 * sizeof(float),
                            cudaHostAllocMapped | cudaHostAllocPortable),
              cudaSuccess);
  }

  static core::ExpertTierSpec spec_for(const ExpertPack& pack, int cards = 3) {
    core::ExpertTierSpec spec = core::testing_support::tier_spec(pack, 4);
    spec.gpus = peer_cards(cards);
    spec.peer_reserve_mib = kReserveMiB;
    return spec;
  }

  // Budgets that leave room on the main card for `cache` slots per layer and `home` homes.
  static core::TierBudgets budgets(int64_t cache, int64_t home) {
    uint64_t free = 0, total = 0;
    std::string error;
    EXPECT_TRUE(core::device_memory(0, free, total, error)) << error;
    const uint64_t unit = kLayers * kBlobQ80;
    core::TierBudgets b;
    b.cache_floor_bytes = free - unit * static_cast<uint64_t>(cache) - unit / 2;
    b.home_floor_bytes = free - unit * static_cast<uint64_t>(home) - unit / 2;
    b.prompt_bytes = free;  // no slots beside the prompt workspaces
    return b;
  }

  // Opens the tier through the PeerHooks adapter, runs its load plan and loads it. The log lines
  // go to `log` when given.
  bool open(core::ExpertTierSpec spec, std::string& error, std::string* log = nullptr, bool mapped_rows = true,
            int64_t cache = 6, int64_t home = 6) {
    tier_ = std::make_shared<core::ExpertTier>(std::move(spec));
    hooks_ = std::make_unique<TierPeerHooks>(tier_);
    core::LoadPlan plan;
    ::testing::internal::CaptureStderr();
    bool ok = hooks_->open(budgets(cache, home), mapped_rows ? rows_ : nullptr, plan, error);
    if (ok) {
      auto loader = pack::WeightLoader::create(2);
      ok = loader->execute(plan, error) && tier_->load_experts(error);
    }
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = text;
    return ok;
  }

  // The bytes of a second card's slot.
  static std::vector<uint8_t> card_bytes(const core::PeerExperts& card, const void* address, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    core::DeviceScope scope(card.device);
    if (cudaMemcpy(out.data(), address, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) out.clear();
    return out;
  }

  std::shared_ptr<core::ExpertTier> tier_;
  std::unique_ptr<TierPeerHooks> hooks_;
  float* rows_ = nullptr;

 private:
  uint64_t saved_guard_ = 0;
};

}  // namespace trevik::model::tier_peer_testing
