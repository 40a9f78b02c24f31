#include "kernels/cpu/iq_tables.h"

namespace trevik::kernels::cpu {

#include "kernels/cpu/iq_tables.inc"

namespace {
Iq2xxsClasses classes_of_grid() {
  Iq2xxsClasses c{};
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 8; ++j) {
      const unsigned b = (iq2xxs_grid[i] >> (8 * j)) & 255u;
      const unsigned k = b == 8 ? 0u : (b == 25 ? 1u : 2u);
      c.entry[i] = static_cast<std::uint16_t>(c.entry[i] | (k << (2 * j)));
    }
  return c;
}
}  // namespace

// The grid is a constant, initialised before any code of this unit runs.
const Iq2xxsClasses iq2xxs_classes = classes_of_grid();

}  // namespace trevik::kernels::cpu
