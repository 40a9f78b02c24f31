// A packgen pack with random sections for the loader tests, and helpers that
// plan copies over it.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pack/load_plan.h"
#include "pack/pack_file.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack::testing {

// Writes one pack with a large and a small section of repeatable random data, keeps where each
// section lies in the file, and reads expected bytes straight from the path rather than through
// the loader. The free helpers build a plan item in two steps: file_item names the source range,
// then to_ram or to_card adds one destination and returns the changed copy.
struct LoaderPack {
  TempDir dir;
  std::string path;
  PackSection big;    // 40 MiB + 12345 random bytes
  PackSection small;  // 1 MiB of random fp32 values

  LoaderPack() {
    namespace pg = trevik::tools::packgen;
    std::mt19937_64 rng(7);
    // 12345 is 3 x 4096 + 57, so the section ends off the 4096 grid and a load of all of it has an
    // uneven tail.
    std::vector<uint8_t> big_bytes((40u << 20) + 12345);
    for (auto& b : big_bytes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> small_bytes(1u << 20);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (size_t i = 0; i < small_bytes.size(); i += 4) {
      const float f = value(rng);
      std::memcpy(&small_bytes[i], &f, 4);
    }
    pg::PackSpec spec;
    spec.sections.emplace_back("big", std::move(big_bytes));
    spec.sections.emplace_back("small", std::move(small_bytes));
    path = dir.file("loader.trevik");
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    PackFile pack;
    EXPECT_TRUE(pack.open(path, error)) << error;
    big = pack.section("big");
    small = pack.section("small");
  }

  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length) const {
    return read_bytes(path, offset, length);
  }
};

inline core::CopyItem file_item(int32_t file, uint64_t offset, uint64_t length, uint8_t conversion = 0) {
  core::CopyItem i;
  i.file = file;
  i.source_offset = offset;
  i.length = length;
  i.conversion = conversion;
  // The plan works the size out from length and conversion: 4096 bytes with conversion 1 become
  // 2048.
  i.output_bytes = core::kDeriveOutputBytes;
  return i;
}

inline core::CopyItem to_ram(core::CopyItem i, void* destination) {
  i.host_destination = destination;
  return i;
}

inline core::CopyItem to_card(core::CopyItem i, void* destination, int32_t device) {
  i.device_destination = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(destination));
  i.destination_device = device;
  return i;
}

}  // namespace trevik::pack::testing
