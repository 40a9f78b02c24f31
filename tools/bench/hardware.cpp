/*
 * Measures the machine and prints the result as a short text. run_hardware drives the whole:
 * measure_hardware collects the CPU name, the RAM read speed and the copy rates printed by the
 * device tool, then hardware_report lays them out with the facts looked up for each bus id. Rates
 * and cards are joined by bus id, compared through bus_id_key. A rate of 0 stands for "not
 * measured" and is printed as such.
 */
#include "tools/bench/hardware.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "platform/cpu_name.h"
#include "platform/cpu_topology.h"
#include "platform/direct_file.h"
#include "platform/log.h"
#include "platform/memory_figures.h"
#include "tools/bench/child_process.h"

namespace trevik::tools::bench {

CpuInfo read_cpu_info() {
  CpuInfo info;
  info.name = platform::cpu_brand();
  const platform::CpuTopology topology = platform::cpu_topology(false, platform::CpuSelection::every_core);
  info.physical_cores = static_cast<int>(topology.processors.size());
  return info;
}

namespace {

bool alnum(char c) {
  // The cast matters: isalnum expects a value in the unsigned char range, and a negative char
  // would be undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Cuts marks, clock and core count out of the raw name, then appends the given core count. "Foo
// 16-Core Processor" with 16 cores loses " Processor", then "16-Core", then the trailing space,
// and ends as "Foo, 16 cores". A name that comes out empty gets no core count.
std::string normalise_cpu_name(const std::string& name, int physical_cores) {
  std::string s = name;
  for (const char* text : {"(R)", "(TM)", "(r)", "(tm)", " with Radeon Graphics", " Processor"}) {
    const std::string t = text;
    if (t.size() > s.size()) continue;
    for (size_t at; (at = s.find(t)) != std::string::npos;) s.erase(at, t.size());
  }
  if (s.size() >= 3) {
    const size_t at = s.find(" @ ");
    if (at != std::string::npos) s.erase(at);
  }
  for (size_t from = 0; from + 5 <= s.size();) {
    const size_t at = s.find("-Core", from);
    if (at == std::string::npos) break;
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
    const size_t after = at + 5;
    // Without digits in front, as in "Dual-Core", only the suffix goes and "Dual" stays. The next
    // two branches drop the number as well, and the last steps over a longer word such as
    // "8-Corex". Each branch shortens `s` or moves `from` on, so the loop ends.
    if (digits == at) {
      s.erase(at, 5);
      from = at;
    } else if (after < s.size() && s[after] == 's' && (after + 1 == s.size() || !alnum(s[after + 1]))) {
      s.erase(digits, after + 1 - digits);
      from = digits;
    } else if (after == s.size() || !alnum(s[after])) {
      s.erase(digits, after - digits);
      from = digits;
    } else {
      from = after;
    }
  }
  // Runs after the clock is cut, since "Foo CPU @ 3.60GHz" ends in " CPU" only then.
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, " CPU") == 0) s.erase(s.size() - 4);
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && physical_cores > 0) {
    out += ", " + std::to_string(physical_cores) + (physical_cores == 1 ? " core" : " cores");
  }
  return out;
}

namespace {

// The host flavour's smaller RAM test, in bytes; 0 when none is set (or it does not parse).
uint64_t host_ram_test_bytes() {
#if defined(TREVIK_FLAVOUR_HOST)
  if (const char* s = std::getenv("TREVIK_HOST_RAM_TEST_BYTES")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // Trailing text voids the value, and a plain 0 reads as unset in both callers.
    if (end != s && *end == '\0') return v;
  }
#endif
  return 0;
}

}  // namespace

bool host_flavour() {
#if defined(TREVIK_FLAVOUR_HOST)
  return true;
#else
  return false;
#endif
}

uint64_t ram_test_bytes() {
  const uint64_t host = host_ram_test_bytes();
  return host ? host : kRamTestBytes;
}

uint64_t ram_test_floor() {
  const uint64_t host = host_ram_test_bytes();
  return host ? host + host / 2 : kRamTestFloor;
}

double measure_ram_read(uint64_t buffer_bytes, uint64_t free_floor) {
  const platform::CpuTopology topology = platform::cpu_topology(false, platform::CpuSelection::every_core);
  const uint64_t threads = std::max<uint64_t>(topology.processors.size(), 1);
  if (platform::ram_free() < free_floor) return 0;
  // Counted in 8-byte words and rounded down to a multiple of 8, so a slice is a whole number of
  // 64-byte blocks. 2 GiB over 16 threads gives 16777216 words, 128 MiB each; 256 bytes over 8
  // threads gives 4, rounded to 0, and nothing is measured.
  const uint64_t per_thread = (buffer_bytes / 8 / threads) & ~uint64_t{7};
  if (per_thread == 0) return 0;
  std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[per_thread * threads]);
  if (!buffer) return 0;
  std::atomic<uint64_t> ready{0}, done{0}, sink{0};
  std::atomic<int> pass{0};
  std::vector<std::thread> workers;
  for (uint64_t i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      uint64_t* slice = buffer.get() + i * per_thread;
      // Writing the slice first makes the system back its pages with memory, so those page faults
      // fall outside the timed passes.
      for (uint64_t w = 0; w < per_thread; ++w) slice[w] = w + i;
      ready.fetch_add(1);
      int seen = 0;
      for (;;) {
        const int now = pass.load(std::memory_order_acquire);
        if (now == -1) return;
        if (now == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = now;
        uint64_t sum = 0;
        // One word per 64 bytes is enough to pull in the whole cache line on processors with
        // 64-byte lines, which is why the rate counts the full buffer.
        for (uint64_t w = 0; w < per_thread; w += 8) sum += slice[w];
        // Publishing the sum keeps the compiler from dropping the reads as unused.
        sink.fetch_add(sum);
        done.fetch_add(1);
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  double best = 0;
  for (int p = 1; p <= 8; ++p) {
    // Must be reset before the new pass number is published, or a fast worker's count could be
    // wiped and the wait below would not end.
    done.store(0);
    const double start = platform::steady_microseconds();
    pass.store(p, std::memory_order_release);
    while (done.load() < threads) std::this_thread::yield();
    const double seconds = (platform::steady_microseconds() - start) / 1e6;
    if (p > 1 && seconds > 0) {
      best = std::max(best, double(threads * per_thread * 8) / seconds / 1e9);
    }
  }
  pass.store(-1, std::memory_order_release);
  for (std::thread& t : workers) t.join();
  return best;
}

std::vector<LinkRate> parse_link_rates(const std::string& text) {
  std::vector<LinkRate> rates;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, bus, rate;
    if (!(words >> kind >> bus >> rate) || kind != "pcie_h2d") continue;
    char* end = nullptr;
    const double value = std::strtod(rate.c_str(), &end);
    // Written as a negation so that NaN is dropped along with zero and negative rates.
    if (end == rate.c_str() || !(value > 0)) continue;
    rates.push_back({bus, value});
  }
  return rates;
}

std::string bus_id_key(const std::string& bus_id) {
  std::string key;
  for (char c : bus_id) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "00000000:01:00.0" and "0000:01:00.0" both become ":01:00.0", so the padding of the domain
  // does not stop a match.
  const size_t first = key.find_first_not_of('0');
  return first == std::string::npos ? std::string() : key.substr(first);
}

double find_link_rate(const HardwareFacts& facts, const std::string& bus_id) {
  const std::string key = bus_id_key(bus_id);
  for (const LinkRate& rate : facts.link_rates) {
    if (bus_id_key(rate.bus_id) == key) return rate.h2d_gbps;
  }
  return 0;
}

std::string pcie_link_text(const GpuFacts& facts) {
  if (facts.max_pcie_gen <= 0 || facts.pcie_width <= 0) return {};
  return std::to_string(facts.max_pcie_gen) + ".0 x" + std::to_string(facts.pcie_width);
}

std::string short_gpu_name(const std::string& name) {
  std::string s = name;
  // The order matters, because the second prefix is tested at the new start of the text.
  if (s.rfind("NVIDIA ", 0) == 0) s.erase(0, 7);
  if (s.rfind("GeForce ", 0) == 0) s.erase(0, 8);
  return s;
}

HardwareFacts measure_hardware(const std::string& device_path, uint64_t ram_bytes, uint64_t ram_floor) {
  HardwareFacts facts;
  const CpuInfo cpu = read_cpu_info();
  facts.cpu = normalise_cpu_name(cpu.name, cpu.physical_cores);
  facts.ram_read_gbps = measure_ram_read(ram_bytes, ram_floor);
  std::error_code ec;
  // A missing tool or a failed capture leaves link_rates empty; the other figures still stand.
  if (!device_path.empty() && std::filesystem::exists(device_path, ec)) {
    const std::optional<std::string> out = run_capture({device_path, "--link-rates"}, false);
    if (out) facts.link_rates = parse_link_rates(*out);
  }
  return facts;
}

std::string hardware_report(const HardwareFacts& facts, const std::vector<HardwareGpu>& gpus) {
  std::string out = "hardware (measured before the engine starts)\n";
  out += "  CPU   " + (facts.cpu.empty() ? std::string("unknown") : facts.cpu) + "\n";
  char buffer[96];
  if (facts.ram_read_gbps > 0) {
    std::snprintf(buffer, sizeof buffer, "  RAM   read %.1f GB/s\n", facts.ram_read_gbps);
    out += buffer;
  } else {
    out += "  RAM   read speed not measured\n";
  }
  for (const HardwareGpu& gpu : gpus) {
    out += "  GPU   " + short_gpu_name(gpu.facts.name) + "  ";
    if (!(gpu.facts.vram_gib > 0)) {
      out += "integrated";
    } else {
      const std::string link = pcie_link_text(gpu.facts);
      out += "PCIe " + (link.empty() ? std::string("unknown") : link);
    }
    const double rate = find_link_rate(facts, gpu.bus_id);
    if (rate > 0) {
      std::snprintf(buffer, sizeof buffer, "  host-to-device %.1f GB/s", rate);
      out += buffer;
    } else {
      out += "  host-to-device not measured";
    }
    out += "\n";
  }
  return out;
}

int run_hardware(const std::string& device_path) {
  NvmlLibrary nvml;
  if (!nvml.load()) platform::log_warning("trevik-bench", "NVML is unavailable: PCIe links are NOT recorded");
  const HardwareFacts facts = measure_hardware(device_path);
  std::vector<HardwareGpu> gpus;
  // The cards come from the link rates, so without them the report has no GPU line; the exit
  // status is 0 either way.
  for (const LinkRate& rate : facts.link_rates) {
    HardwareGpu gpu{rate.bus_id, {}};
    card_facts_by_bus_id(nvml, rate.bus_id, gpu.facts);
    gpus.push_back(gpu);
  }
  const std::string report = hardware_report(facts, gpus);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace trevik::tools::bench
