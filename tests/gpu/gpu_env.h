// Shared set-up of the device layer's tests: emulated cards, CUDA's environment and NVML.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../support/saved_env.h"
#include "hostcuda/testing.h"
#include "pack/weight_loader.h"
#include "platform/gpu/vmm.h"

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::core::testing_support {

// Restores CUDA_VISIBLE_DEVICES, CUDA_DEVICE_ORDER, NVML, faults and the emulated cards.
class GpuEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_visible_.emplace("CUDA_VISIBLE_DEVICES");
    saved_order_.emplace("CUDA_DEVICE_ORDER");
  }
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaGetLastError();
    saved_visible_->restore();
    saved_order_->restore();
    hostcuda::set_nvml_present(true);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
  }

  // Sets CUDA's environment (nullopt: unset) and then the emulated cards.
  static void cards(const std::string& list, std::optional<std::string> visible = std::nullopt,
                    bool pci_order = true) {
    if (visible)
      ::setenv("CUDA_VISIBLE_DEVICES", visible->c_str(), 1);
    else
      ::unsetenv("CUDA_VISIBLE_DEVICES");
    if (pci_order)
      ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);
    else
      ::unsetenv("CUDA_DEVICE_ORDER");
    hostcuda::configure_cards(list);
  }

  // True when some visible device's primary context is active (CUDA has been used on it).
  static bool any_context_active() {
    void* f = nullptr;
    if (!pack::resolve_driver_entry("cuDevicePrimaryCtxGetState", f)) return true;
    auto state = reinterpret_cast<CUresult (*)(CUdevice, unsigned*, int*)>(f);
    for (int d = 0; d < 16; ++d) {
      unsigned flags = 0;
      int active = 0;
      if (state(d, &flags, &active) != CUDA_SUCCESS) break;
      if (active) return true;
    }
    return false;
  }

 private:
  std::optional<trevik::testing_support::SavedEnv> saved_visible_, saved_order_;  // as SetUp found them
};

}  // namespace trevik::core::testing_support
