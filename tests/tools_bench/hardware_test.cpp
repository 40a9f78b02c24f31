// The machine figures: CPU name, RAM read test, trevik-device's link rates,
// GPU facts from NVML and the --hardware report.
#include "tools/bench/hardware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/temp_tree.h"
#include "tools/bench/child_process.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace trevik::tools::bench {
namespace {

// Each row pins one rule. The (R) and (TM) marks go, runs of blanks shrink to one space, and a
// name with nothing left, such as "(R)(TM)", stays empty even when a core count is known. A count
// of 0 leaves the count out, and 1 gives the singular "1 core". The core suffix is cut only when
// it ends the name, so "Chip 8-Cores" loses it while "Chip 8-Core2" keeps it.
TEST(Hardware, NormaliseCpuName) {
  const struct {
    const char* name;
    int cores;
    const char* out;
  } cases[] = {
      {"Intel(R) Core(TM) i9-14900K", 24, "Intel Core i9-14900K, 24 cores"},
      {"AMD Ryzen 9 7950X 16-Core Processor", 16, "AMD Ryzen 9 7950X, 16 cores"},
      {"AMD Ryzen 7 7840HS with Radeon Graphics", 8, "AMD Ryzen 7 7840HS, 8 cores"},
      {"Intel(R) Core(TM) i7-6700K CPU @ 4.00GHz", 0, "Intel Core i7-6700K"},
      {"Intel(R) Xeon(R) CPU E5-2690 v4 @ 2.60GHz", 14, "Intel Xeon CPU E5-2690 v4, 14 cores"},
      {"X2 250 Dual-Core", 2, "X2 250 Dual, 2 cores"},
      {"Chip 8-Cores", 8, "Chip, 8 cores"},
      {"Chip 8-Core2", 8, "Chip 8-Core2, 8 cores"},
      {"Chip 8-Cores2", 1, "Chip 8-Cores2, 1 core"},
      {"  A \t  B  ", 1, "A B, 1 core"},
      {"", 4, ""},
      {"(R)(TM)", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_cpu_name(c.name, c.cores), c.out) << c.name;
}

// A rate line counts only with the pcie_h2d key, a bus id and a rate above zero. The first four
// lines each miss one of these, by a rate of 0, a rate of x, another key or no rate, so two of the
// six survive, in input order.
TEST(Hardware, LinkRatesAndBusIds) {
  const auto rates = parse_link_rates(
      "pcie_h2d 00000000:01:00.0 0\n"
      "pcie_h2d 00000000:01:00.0 x\n"
      "pcie_link 00000000:01:00.0 5\n"
      "pcie_h2d 00000000:0a:00.0\n"
      "pcie_h2d 00000000:0a:00.0 25.7 GB/s\n"
      "  pcie_h2d\t0000:02:00.0  12.5GB/s");
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].bus_id, "00000000:0a:00.0");
  EXPECT_EQ(rates[0].h2d_gbps, 25.7);
  // This line starts with blanks, has a tab after the key, glues the unit to the number and lacks
  // a final line feed, and it must still be read.
  EXPECT_EQ(rates[1].h2d_gbps, 12.5);
  // The key starts at the first colon, which drops the PCI domain. NVML style ids with eight
  // domain digits and ids with four then compare equal, and an id without a colon has no key.
  EXPECT_EQ(bus_id_key("00000000:01:00.0"), ":01:00.0");
  EXPECT_EQ(bus_id_key("0000:01:00.0"), ":01:00.0");
  EXPECT_EQ(bus_id_key("0000"), "");
  EXPECT_EQ(bus_id_key(""), "");
  HardwareFacts facts;
  facts.link_rates = rates;
  // The stored id is 00000000:0a:00.0, so this lookup has to ignore both the width of the domain
  // and the case of the hex digits. A card without a rate gives 0, which the report shows as not
  // measured.
  EXPECT_EQ(find_link_rate(facts, "0000:0A:00.0"), 25.7);
  EXPECT_EQ(find_link_rate(facts, "0000:03:00.0"), 0);
}

TEST(Hardware, CardTexts) {
  GpuFacts f;
  f.max_pcie_gen = 5;
  f.pcie_width = 16;
  EXPECT_EQ(pcie_link_text(f), "5.0 x16");
  // A width of -1 stands for a link that could not be read, and then the whole text is empty even
  // though the generation is known.
  f.pcie_width = -1;
  EXPECT_EQ(pcie_link_text(f), "");
  EXPECT_EQ(short_gpu_name("NVIDIA GeForce RTX 5090"), "RTX 5090");
  // The prefixes are tried once and in a fixed order, NVIDIA before GeForce. Here only GeForce
  // comes off, and the NVIDIA behind it stays.
  EXPECT_EQ(short_gpu_name("GeForce NVIDIA X"), "NVIDIA X");
  EXPECT_EQ(short_gpu_name("NVIDIA RTX PRO 6000"), "RTX PRO 6000");
}

// The three cards differ in what is known of them: one has everything, the next is the same card
// without a link width, and the last holds only the defaults of GpuFacts.
TEST(Hardware, Report) {
  HardwareFacts facts;
  facts.cpu = "Intel Core i9-14900K, 24 cores";
  // 81.25 is exact in binary, so one decimal is a true tie and the expected text is 81.2. The link
  // rate of 25.66 has no tie and becomes 25.7.
  facts.ram_read_gbps = 81.25;
  // The id has an eight-digit domain while the cards below use four digits, so the rate reaches
  // the first card only through the shortened key.
  facts.link_rates = {{"00000000:01:00.0", 25.66}};
  GpuFacts discrete;
  discrete.name = "NVIDIA GeForce RTX 5090";
  discrete.vram_gib = 31.5;
  discrete.max_pcie_gen = 5;
  discrete.pcie_width = 16;
  GpuFacts unknown_link = discrete;
  unknown_link.pcie_width = -1;
  EXPECT_EQ(
      hardware_report(
          facts, {{"0000:01:00.0", discrete}, {"0000:02:00.0", unknown_link}, {"0000:03:00.0", GpuFacts{}}}),
      "hardware (measured before the engine starts)\n"
      "  CPU   Intel Core i9-14900K, 24 cores\n"
      "  RAM   read 81.2 GB/s\n"
      "  GPU   RTX 5090  PCIe 5.0 x16  host-to-device 25.7 GB/s\n"
      "  GPU   RTX 5090  PCIe unknown  host-to-device not measured\n"
      "  GPU     integrated  host-to-device not measured\n");
  // With no facts at all the CPU and RAM lines are still printed, each saying that its figure is
  // lacking, but no GPU line appears.
  EXPECT_EQ(hardware_report(HardwareFacts{}, {}),
            "hardware (measured before the engine starts)\n"
            "  CPU   unknown\n"
            "  RAM   read speed not measured\n");
}

TEST(Hardware, RamReadTest) {
  // A floor of 0 lets the read run whatever memory is free. Only a positive result can be asked
  // for, as the speed depends on the machine.
  EXPECT_GT(measure_ram_read(uint64_t{16} << 20, 0), 0);
  EXPECT_EQ(measure_ram_read(uint64_t{16} << 20, UINT64_MAX), 0);  // under the free-memory floor
}

// Some machines give no CPU name. The test below compares emptiness with this result instead of
// demanding a name, so it holds on those machines too.
bool platform_cpu_name_empty() {
  return read_cpu_info().name.empty();
}

// A shell script stands in for the device program. It exits with 3 unless its first argument is
// --link-rates, so a rate in the result also proves how it was called. Its final exit code of 1
// and its noise line must not cost the rate already printed.
TEST(Hardware, DeviceProgramGivesTheLinkRates) {
  test::TempTree tree;
  const std::string fake = tree.path("trevik-device");
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = --link-rates ] || exit 3\n"
                         "echo 'pcie_h2d 00000000:01:00.0 25.5'\necho 'noise'\nexit 1\n";
  // A file made through ofstream has no execute permission, so the script could not be started
  // without this. The stream is a temporary and has closed the file by now, which matters because
  // Linux refuses to run a file still open for writing.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // The huge floor can't be met, so the RAM read is skipped and its figure stays 0.
  const HardwareFacts facts = measure_hardware(fake, uint64_t{16} << 20, UINT64_MAX);
  EXPECT_EQ(facts.ram_read_gbps, 0);
  EXPECT_EQ(facts.cpu.empty(), platform_cpu_name_empty());
  ASSERT_EQ(facts.link_rates.size(), 1u);
  EXPECT_EQ(facts.link_rates[0].h2d_gbps, 25.5);
  // A program that can't be started means no link rates, not a failed measurement.
  EXPECT_TRUE(measure_hardware(tree.path("absent"), 0, UINT64_MAX).link_rates.empty());
}

#if defined(TREVIK_FLAVOUR_HOST)
// The host flavour's tests shrink the RAM test; anything but a plain count keeps the real one.
TEST(Hardware, HostRamTestSize) {
  struct Case {
    const char* value;  // null: unset
    uint64_t bytes, floor;
  };
  // The plain count 16777216 is 16 MiB and brings the floor down to 24 MiB with it. "16M" starts
  // with digits but is refused as a whole, so a partial parse would show up here as 16 bytes.
  for (const Case& c : {Case{nullptr, kRamTestBytes, kRamTestFloor}, Case{"16777216", 16u << 20, 24u << 20},
                        Case{"16M", kRamTestBytes, kRamTestFloor}, Case{"", kRamTestBytes, kRamTestFloor}}) {
    if (c.value)
      ::setenv("TREVIK_HOST_RAM_TEST_BYTES", c.value, 1);
    else
      ::unsetenv("TREVIK_HOST_RAM_TEST_BYTES");
    // The variable changes on each pass, so both functions have to read it anew on each call; a
    // value kept from the first call would fail the second case.
    EXPECT_EQ(ram_test_bytes(), c.bytes) << (c.value ? c.value : "unset");
    EXPECT_EQ(ram_test_floor(), c.floor) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TREVIK_HOST_RAM_TEST_BYTES");
}
#endif

// The --hardware report on this machine, with the host flavour's 16 MiB RAM test (24 MiB free is
// certain, so there the read is measured).
TEST(Hardware, BenchHardwareRun) {
  ::setenv("TREVIK_HOST_RAM_TEST_BYTES", "16777216", 1);
  // The child inherits the variable, so it has to be set before this call and is removed after it
  // to leave later tests with the real size.
  const auto out = run_capture({TREVIK_BENCH_BIN, "--hardware"}, false);
  ::unsetenv("TREVIK_HOST_RAM_TEST_BYTES");
  ASSERT_TRUE(out.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(out->rfind("hardware (measured before the engine starts)\n  CPU   ", 0), 0u) << *out;
  EXPECT_NE(out->find(" core"), std::string::npos) << *out;
#if defined(TREVIK_FLAVOUR_HOST)
  EXPECT_NE(out->find(" GB/s\n"), std::string::npos) << *out;
#else
  // Without the host flavour the real test size and floor apply, and a machine short of free
  // memory rightly reports no read speed, so either line passes.
  EXPECT_TRUE(out->find("  RAM   read speed not measured\n") != std::string::npos ||
              out->find(" GB/s\n") != std::string::npos)
      << *out;
#endif
  EXPECT_EQ(out->find("  GPU"), std::string::npos) << *out;  // no trevik-device in the build tree
}

#if defined(TREVIK_FLAVOUR_HOST)
// The emulated NVML's settings live outside the test object and would leak into the next test.
// TearDown puts them back even when an ASSERT ends a test early, and it drops the device caches
// last, after the cards have changed.
class NvmlFactsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hostcuda::set_nvml_function_missing("nvmlDeviceGetEnforcedPowerLimit", false);
    hostcuda::set_nvml_present(true);
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

TEST_F(NvmlFactsTest, CardFacts) {
  test::TempTree tree;
  tree.write("cards.json",
             "[{\"model\":\"5090\",\"name\":\"NVIDIA GeForce RTX 5090\",\"memory\":\"32g\",\"pcie_gen\":5,"
             "\"pcie_width\":16,\"clock_now_mhz\":2400,\"mem_clock_now_mhz\":14000,\"power_limit_w\":450,"
             "\"power_min_w\":400,\"power_max_w\":600},"
             "{\"model\":\"sm120\",\"name\":\"Spark\",\"integrated\":true}]");
  hostcuda::configure_cards(tree.path("cards.json"));
  // The caches may still describe the cards of an earlier test, so they are dropped after the new
  // cards are configured and before the library is loaded.
  trevik::platform::reset_device_caches();
  NvmlLibrary nvml;
  ASSERT_TRUE(nvml.load());
  ASSERT_EQ(nvml.devices().size(), 2u);
  const GpuFacts f = card_facts_by_index(nvml, 0);
  EXPECT_EQ(f.name, "NVIDIA GeForce RTX 5090");
  EXPECT_EQ(f.power_limit_w, 450);
  EXPECT_EQ(f.max_power_limit_w, 600);
  // The card file gives no enforced limit of its own; the figure follows power_limit_w, not the
  // maximum of 600.
  EXPECT_EQ(f.enforced_power_limit_w, 450);
  EXPECT_EQ(f.vram_gib, 32);
  EXPECT_EQ(f.sm_clock_mhz, 2400);
  EXPECT_EQ(f.mem_clock_mhz, 14000);
  EXPECT_EQ(f.max_pcie_gen, 5);
  EXPECT_EQ(f.pcie_width, 16);
  GpuFacts second;
  ASSERT_TRUE(card_facts_by_bus_id(nvml, "0000:02:00.0", second));
  EXPECT_EQ(second.name, "Spark");
  // An unknown bus id returns false, unlike the lookup by index, which hands back default facts.
  EXPECT_FALSE(card_facts_by_bus_id(nvml, "0000:09:00.0", second));
  EXPECT_EQ(first_card_facts(nvml, "0000:02:00.0").name, "Spark");
  EXPECT_EQ(first_card_facts(nvml, "").name, "NVIDIA GeForce RTX 5090");
  // Index 2 is one past the two cards, and -1 is the VRAM figure of facts that were never filled
  // in.
  EXPECT_EQ(card_facts_by_index(nvml, 2).vram_gib, -1);
  EXPECT_EQ(driver_version_text(nvml), "580.65.06");
  EXPECT_NE(cuda_driver_version_text(nvml), "unknown");
}

// NVML may lack a single function or be absent altogether. The first case must still load and use
// the configured limit as the enforced one; the second fails to load, yet the queries can still be
// called and answer with an empty name or "unknown".
TEST_F(NvmlFactsTest, MissingPieces) {
  hostcuda::set_nvml_function_missing("nvmlDeviceGetEnforcedPowerLimit", true);
  {
    // The inner scope destroys this library before NVML is made absent, so the two cases don't
    // overlap.
    NvmlLibrary nvml;
    ASSERT_TRUE(nvml.load());
    const GpuFacts f = card_facts_by_index(nvml, 0);
    EXPECT_GT(f.power_limit_w, 0);
    EXPECT_EQ(f.enforced_power_limit_w, f.power_limit_w);
  }
  hostcuda::set_nvml_present(false);
  NvmlLibrary absent;
  EXPECT_FALSE(absent.load());
  EXPECT_EQ(card_facts_by_index(absent, 0).name, "");
  EXPECT_EQ(driver_version_text(absent), "unknown");
  EXPECT_EQ(cuda_driver_version_text(absent), "unknown");
}
#endif

}  // namespace
}  // namespace trevik::tools::bench
