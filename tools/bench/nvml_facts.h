// NVML as the bench uses it: a holder of the entry points and device handles,
// and the facts of one card (name, power limits, memory, clocks, PCIe link).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::tools::bench {

struct GpuFacts {
  std::string name;
  double power_limit_w = -1;
  double max_power_limit_w = -1;
  double enforced_power_limit_w = -1;
  double vram_gib = -1;
  int32_t sm_clock_mhz = -1;
  int32_t mem_clock_mhz = -1;
  int32_t max_pcie_gen = -1;
  int32_t pcie_width = -1;
};

class NvmlLibrary {
 public:
  NvmlLibrary() = default;
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  // Binds the entry points, initialises NVML and lists the device handles.
  bool load();
  bool initialised() const { return initialised_; }
  const std::vector<void*>& devices() const { return devices_; }

  using Fn = void*;
  Fn init = nullptr, shutdown = nullptr, driver_version = nullptr, cuda_driver_version = nullptr,
     count = nullptr, handle_by_index = nullptr, name = nullptr, power_limit = nullptr,
     power_constraints = nullptr, clock_info = nullptr, enforced_power = nullptr, memory = nullptr,
     handle_by_bus_id = nullptr, max_pcie_gen = nullptr, pcie_width = nullptr;

 private:
  bool initialised_ = false;
  std::vector<void*> devices_;
};

GpuFacts card_facts(const NvmlLibrary& nvml, void* device);
GpuFacts card_facts_by_index(const NvmlLibrary& nvml, size_t index);
bool card_facts_by_bus_id(const NvmlLibrary& nvml, const std::string& bus_id, GpuFacts& out);
GpuFacts first_card_facts(const NvmlLibrary& nvml, const std::string& bus_id);
std::string driver_version_text(const NvmlLibrary& nvml);
std::string cuda_driver_version_text(const NvmlLibrary& nvml);

}  // namespace trevik::tools::bench
