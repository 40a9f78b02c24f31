/*
 * Works out how much RAM to leave to the file cache when a copy does not fit; the allowance sets
 * how much of the copy fits and the rest sets the allowance, so the code iterates between the two.
 */
#include "core/resident_ram_fit.h"

#include <algorithm>
#include <cmath>

namespace trevik::core {

namespace {

uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t resident_ram_fit(uint64_t available, uint64_t reserve, bool locked, uint64_t wanted,
                          const FileCacheModel& model) {
  // The locked trim is x / 37 rounded up: for x = 100 the quotient 2 has a remainder, so 3 goes
  // and 97 stays.
  auto usable = [&](uint64_t x) { return locked ? x - (x / 37 + (x % 37 != 0)) : x; };
  const uint64_t room = less(available, reserve);
  auto fit = [&](uint64_t held) { return std::min(usable(less(room, held)), wanted); };
  // The file cache the experts outside a copy of `shortfall` bytes need.
  auto cache_for = [&](uint64_t shortfall) -> uint64_t {
    if (shortfall == 0) return 0;
    double share = shortfall >= wanted ? 1.0 : static_cast<double>(shortfall) / static_cast<double>(wanted);
    uint64_t layer = static_cast<uint64_t>(std::trunc(static_cast<double>(model.largest_layer_bytes) * share));
    return std::max<uint64_t>(1ull << 32, model.loan_bytes + 2 * layer + 2);
  };

  const uint64_t direct = usable(room);
  if (direct >= wanted) return 0;
  uint64_t shortfall = wanted;
  uint64_t held = 0;
  for (int round = 0; round < 2; ++round) {
    held = cache_for(shortfall);
    for (int i = 0; i < 7; ++i) held = cache_for(wanted - fit(held));
    shortfall = wanted - fit(held);
  }
  return std::min(held, wanted - direct);
}

}  // namespace trevik::core
