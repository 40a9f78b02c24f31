/*
 * Packs four magnitude grids into small class codes during static initialisation. Each builder
 * walks a grid entry byte by byte, maps the magnitude to a 2-bit or 3-bit class and ORs it in at
 * that byte's position, so byte order in the grid becomes field order in the code. The results
 * land in the const tables at the end.
 */
#include "kernels/cpu/iq_tables.h"

namespace trevik::kernels::cpu {

#include "kernels/cpu/iq_tables.inc"

namespace {
Iq2xxsClasses classes_of_grid() {
  Iq2xxsClasses c{};
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 8; ++j) {
      const unsigned b = (iq2xxs_grid[i] >> (8 * j)) & 255u;
      // Whatever is neither 8 nor 25 becomes class 2, so a new magnitude would pass unnoticed.
      // Bytes 8, 43, 25 at j = 0, 1, 2 give 0 + (2 << 2) + (1 << 4) = 24.
      const unsigned k = b == 8 ? 0u : (b == 25 ? 1u : 2u);
      c.entry[i] = static_cast<std::uint16_t>(c.entry[i] | (k << (2 * j)));
    }
  return c;
}
Iq2xsClasses classes_of_iq2xs_grid() {
  Iq2xsClasses c{};
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 8; ++j) {
      const unsigned b = (iq2xs_grid[i] >> (8 * j)) & 255u;
      const unsigned k = b == 8 ? 0u : (b == 25 ? 1u : 2u);
      c.entry[i] = static_cast<std::uint16_t>(c.entry[i] | (k << (2 * j)));
    }
  return c;
}
Iq3sClasses classes_of_iq3s_grid() {
  Iq3sClasses c{};
  for (int i = 0; i < 512; ++i) {
    unsigned code = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned b = (iq3s_grid[i] >> (8 * j)) & 255u;
      // Bytes 15, 1, 3, 5 have classes 7, 0, 1, 2, so code = 7 + 64 + 1024 = 1095, split into lo
      // 71 and hi 4.
      code |= ((b - 1) / 2) << (3 * j);
    }
    c.lo[i] = static_cast<std::uint8_t>(code);
    c.hi[i] = static_cast<std::uint8_t>(code >> 8);
  }
  return c;
}
Iq3xxsClasses classes_of_iq3xxs_grid() {
  Iq3xxsClasses c{};
  for (int i = 0; i < 256; ++i) {
    unsigned code = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned b = (iq3xxs_grid[i] >> (8 * j)) & 255u;
      // 62 lies off the step of 8 that the other magnitudes keep, hence its own case; 52 gives (52
      // - 4) / 8 = 6.
      code |= (b == 62 ? 7u : (b - 4) / 8) << (3 * j);
    }
    c.lo[i] = static_cast<std::uint8_t>(code);
    c.hi[i] = static_cast<std::uint8_t>(code >> 8);
  }
  return c;
}
}  // namespace

// The grids are constants, initialised before any code of this unit runs.
const Iq2xxsClasses iq2xxs_classes = classes_of_grid();
const Iq2xsClasses iq2xs_classes = classes_of_iq2xs_grid();
const Iq3sClasses iq3s_classes = classes_of_iq3s_grid();
const Iq3xxsClasses iq3xxs_classes = classes_of_iq3xxs_grid();

}  // namespace trevik::kernels::cpu
