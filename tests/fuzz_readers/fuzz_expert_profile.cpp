// libFuzzer target for the expert profile reader over a few model geometries.
#include <cstdint>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_support::scratch_path("profile");
  if (!fuzz_support::write_scratch(path, data, size)) return 0;
  static const int64_t geometries[][2] = {{2, 8}, {48, 512}, {1, 1}};
  // The same file is read against each geometry, with fresh outputs. Under {1, 1} only the pair
  // (0, 0) is in range.
  for (const auto& g : geometries) {
    std::vector<trevik::core::ExpertPair> pairs;
    uint64_t slots = 0;
    std::string error;
    if (trevik::core::read_expert_profile(path, g[0], g[1], pairs, slots, error)) {
      for (const auto& [layer, expert] : pairs) {
        // Pairs from an accepted profile must lie inside the geometry passed in; the trap turns a
        // breach into a crash the fuzzer records.
        if (layer < 0 || layer >= g[0] || expert < 0 || expert >= g[1]) __builtin_trap();
      }
    }
  }
  return 0;
}
