/*
 * Reads graphics card facts through NVML entry points that are looked up by name and kept as
 * untyped pointers. load() must succeed first, since it fills the pointers and device handles that
 * the free functions below read. Lookups by index or bus id end in card_facts, which asks for one
 * fact at a time, so a missing entry point or a failed call costs that fact and not the rest.
 */
#include "tools/bench/nvml_facts.h"

#include "platform/gpu/nvml_library.h"

namespace trevik::tools::bench {
namespace {

using Device = void*;
// Gives an untyped entry point its real signature. Nothing checks the type named by the caller,
// and a wrong one makes the call undefined.
template <class F>
F as(void* p) {
  return reinterpret_cast<F>(p);
}

// NVML writes the answer through a pointer to this struct, so the order and width of the three
// fields must match its own layout.
struct Memory {
  unsigned long long total, free, used;
};

}  // namespace

NvmlLibrary::~NvmlLibrary() {
  // Runs when load() got to its end, to pair with the nvmlInit call made there.
  if (initialised_ && shutdown != nullptr) as<int (*)()>(shutdown)();
}

bool NvmlLibrary::load() {
  init = core::nvml_symbol("nvmlInit_v2");
  shutdown = core::nvml_symbol("nvmlShutdown");
  driver_version = core::nvml_symbol("nvmlSystemGetDriverVersion");
  cuda_driver_version = core::nvml_symbol("nvmlSystemGetCudaDriverVersion");
  count = core::nvml_symbol("nvmlDeviceGetCount_v2");
  handle_by_index = core::nvml_symbol("nvmlDeviceGetHandleByIndex_v2");
  name = core::nvml_symbol("nvmlDeviceGetName");
  power_limit = core::nvml_symbol("nvmlDeviceGetPowerManagementLimit");
  power_constraints = core::nvml_symbol("nvmlDeviceGetPowerManagementLimitConstraints");
  clock_info = core::nvml_symbol("nvmlDeviceGetClockInfo");
  enforced_power = core::nvml_symbol("nvmlDeviceGetEnforcedPowerLimit");
  memory = core::nvml_symbol("nvmlDeviceGetMemoryInfo");
  handle_by_bus_id = core::nvml_symbol("nvmlDeviceGetHandleByPciBusId_v2");
  max_pcie_gen = core::nvml_symbol("nvmlDeviceGetMaxPcieLinkGeneration");
  pcie_width = core::nvml_symbol("nvmlDeviceGetCurrPcieLinkWidth");
  // Just these three are required; the other pointers may stay null, and their users test for
  // that.
  if (init == nullptr || count == nullptr || handle_by_index == nullptr) return false;
  if (as<int (*)()>(init)() != 0) return false;
  unsigned n = 0;
  if (as<int (*)(unsigned*)>(count)(&n) != 0) return false;
  for (unsigned i = 0; i < n; ++i) {
    Device device = nullptr;
    // A card whose handle cannot be read is left out, so positions in devices_ can differ from
    // NVML's indexes: if card 0 fails, card 1 is stored at position 0.
    if (as<int (*)(unsigned, Device*)>(handle_by_index)(i, &device) == 0) devices_.push_back(device);
  }
  initialised_ = true;
  return true;
}

GpuFacts card_facts(const NvmlLibrary& nvml, void* device) {
  GpuFacts f;
  if (!nvml.initialised() || device == nullptr) return f;
  using Uint = int (*)(Device, unsigned*);
  unsigned value = 0;
  if (nvml.name != nullptr) {
    char buffer[128] = {};
    if (as<int (*)(Device, char*, unsigned)>(nvml.name)(device, buffer, sizeof buffer) == 0) f.name = buffer;
  }
  if (nvml.power_limit != nullptr && as<Uint>(nvml.power_limit)(device, &value) == 0) {
    // NVML answers in milliwatts: 450000 becomes 450.0 W.
    f.power_limit_w = value / 1000.0;
  }
  unsigned low = 0, high = 0;
  if (nvml.power_constraints != nullptr &&
      as<int (*)(Device, unsigned*, unsigned*)>(nvml.power_constraints)(device, &low, &high) == 0) {
    f.max_power_limit_w = high / 1000.0;
  }
  // The configured limit stands in until the enforced one is read, so a failed query below still
  // leaves a figure.
  f.enforced_power_limit_w = f.power_limit_w;
  if (nvml.enforced_power != nullptr && as<Uint>(nvml.enforced_power)(device, &value) == 0) {
    f.enforced_power_limit_w = value / 1000.0;
  }
  Memory mem{};
  if (nvml.memory != nullptr && as<int (*)(Device, Memory*)>(nvml.memory)(device, &mem) == 0) {
    f.vram_gib = static_cast<double>(mem.total) / (1ull << 30);
  }
  using Clock = int (*)(Device, int, unsigned*);
  if (nvml.clock_info != nullptr && as<Clock>(nvml.clock_info)(device, 1, &value) == 0) {
    f.sm_clock_mhz = static_cast<int32_t>(value);
  }
  if (nvml.clock_info != nullptr && as<Clock>(nvml.clock_info)(device, 2, &value) == 0) {
    f.mem_clock_mhz = static_cast<int32_t>(value);
  }
  if (nvml.max_pcie_gen != nullptr && as<Uint>(nvml.max_pcie_gen)(device, &value) == 0) {
    f.max_pcie_gen = static_cast<int32_t>(value);
  }
  if (nvml.pcie_width != nullptr && as<Uint>(nvml.pcie_width)(device, &value) == 0) {
    f.pcie_width = static_cast<int32_t>(value);
  }
  return f;
}

GpuFacts card_facts_by_index(const NvmlLibrary& nvml, size_t index) {
  if (index >= nvml.devices().size()) return GpuFacts{};
  return card_facts(nvml, nvml.devices()[index]);
}

bool card_facts_by_bus_id(const NvmlLibrary& nvml, const std::string& bus_id, GpuFacts& out) {
  if (!nvml.initialised() || nvml.handle_by_bus_id == nullptr) return false;
  Device device = nullptr;
  if (as<int (*)(const char*, Device*)>(nvml.handle_by_bus_id)(bus_id.c_str(), &device) != 0) return false;
  out = card_facts(nvml, device);
  return true;
}

GpuFacts first_card_facts(const NvmlLibrary& nvml, const std::string& bus_id) {
  GpuFacts facts;
  // An empty or unmatched bus id falls back to the first listed card; with no card listed the
  // result is the default record.
  if (!bus_id.empty() && card_facts_by_bus_id(nvml, bus_id, facts)) return facts;
  return card_facts_by_index(nvml, 0);
}

std::string driver_version_text(const NvmlLibrary& nvml) {
  char buffer[96] = {};
  if (nvml.initialised() && nvml.driver_version != nullptr &&
      as<int (*)(char*, unsigned)>(nvml.driver_version)(buffer, sizeof buffer) == 0) {
    return buffer;
  }
  return "unknown";
}

std::string cuda_driver_version_text(const NvmlLibrary& nvml) {
  int v = 0;
  if (nvml.initialised() && nvml.cuda_driver_version != nullptr &&
      as<int (*)(int*)>(nvml.cuda_driver_version)(&v) == 0) {
    // 12040 gives 12040 / 1000 = 12 and 40 / 10 = 4, so the text is "12.4".
    return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10);
  }
  return "unknown";
}

}  // namespace trevik::tools::bench
