// The machine figures trevik-bench measures before any engine starts: the CPU
// with its cores, the RAM read speed and the host-to-device copy speed of each
// card (from trevik-device), with the --hardware report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench/nvml_facts.h"

namespace trevik::tools::bench {

struct LinkRate {
  std::string bus_id;
  double h2d_gbps = 0;
};

struct HardwareFacts {
  std::string cpu;
  double ram_read_gbps = 0;
  std::vector<LinkRate> link_rates;
};

struct CpuInfo {
  std::string name;
  int physical_cores = 0;
};

struct HardwareGpu {
  std::string bus_id;
  GpuFacts facts;
};

constexpr uint64_t kRamTestBytes = uint64_t{2} << 30;
constexpr uint64_t kRamTestFloor = uint64_t{3} << 30;

// The RAM test's buffer and the free RAM it needs: kRamTestBytes and kRamTestFloor, or in the
// host flavour (where the tests run) the bytes TREVIK_HOST_RAM_TEST_BYTES names and half as much
// again: a 2 GiB buffer costs each test of a bench run seconds of page faults.
uint64_t ram_test_bytes();

// Whether this is the host flavour's build: its engine runs on the CUDA stand-in, whose card is an
// emulation on this machine's CPU. None of the figures it measures is a GPU figure, and the
// stand-in's card facts (name, power limit, clocks) are no real card's.
bool host_flavour();

// The line every table and report of the host flavour carries.
inline constexpr const char* kHostFlavourNote =
    "host flavour: measured on the CUDA stand-in's emulated card on this machine's CPU; no figure here is a GPU "
    "figure";
uint64_t ram_test_floor();

CpuInfo read_cpu_info();
std::string normalise_cpu_name(const std::string& name, int physical_cores);
// The best of seven timed passes over the buffer by one thread per physical
// core, in decimal GB/s; 0 when less than `free_floor` bytes are free or the
// buffer cannot be had.
double measure_ram_read(uint64_t buffer_bytes = kRamTestBytes, uint64_t free_floor = kRamTestFloor);
std::vector<LinkRate> parse_link_rates(const std::string& text);
std::string bus_id_key(const std::string& bus_id);
double find_link_rate(const HardwareFacts& facts, const std::string& bus_id);
std::string pcie_link_text(const GpuFacts& facts);
std::string short_gpu_name(const std::string& name);
// CPU, RAM, then the link rates of `device_path` (trevik-device) when it exists.
HardwareFacts measure_hardware(const std::string& device_path, uint64_t ram_bytes = ram_test_bytes(),
                               uint64_t ram_floor = ram_test_floor());
std::string hardware_report(const HardwareFacts& facts, const std::vector<HardwareGpu>& gpus);
// The --hardware run: the report on stdout; the exit status (0).
int run_hardware(const std::string& device_path);

}  // namespace trevik::tools::bench
