#include "core/resident_ram_fit.h"

#include <gtest/gtest.h>

#include "byte_sizes.h"

namespace trevik::core {
namespace {


uint64_t usable(uint64_t x, bool locked) { return locked ? x - (x + 36) / 37 : x; }

TEST(ResidentRamFit, ZeroWhenTheRoomHoldsTheCopy) {
  FileCacheModel m{2 * kGiB, kGiB};
  EXPECT_EQ(resident_ram_fit(100 * kGiB, 8 * kGiB, false, 92 * kGiB, m), 0u);
  EXPECT_EQ(resident_ram_fit(100 * kGiB, 8 * kGiB, false, 0, m), 0u);
  // Locked: 37 GiB of room hold a 36 GiB copy and no more.
  EXPECT_EQ(resident_ram_fit(45 * kGiB, 8 * kGiB, true, 36 * kGiB, m), 0u);
  EXPECT_GT(resident_ram_fit(45 * kGiB, 8 * kGiB, true, 36 * kGiB + 1, m), 0u);
}

TEST(ResidentRamFit, SmallModelGivesTheFourGibibyteMinimum) {
  // The estimate settles below 4 GiB, so the minimum holds.
  EXPECT_EQ(resident_ram_fit(100 * kGiB, 8 * kGiB, false, 120 * kGiB, {2 * kGiB, kGiB}), 4 * kGiB);
}

TEST(ResidentRamFit, LargeModelIsCappedAtTheShortfall) {
  // The estimate converges near 56 GiB, above the 28 GiB shortfall.
  EXPECT_EQ(resident_ram_fit(100 * kGiB, 8 * kGiB, false, 120 * kGiB, {40 * kGiB, 0}), 28 * kGiB);
}

TEST(ResidentRamFit, MidSizedModelSettlesBetweenTheBounds) {
  // Fixed point of F = P1 + 2 * P0 * (C - (D - F)) / C with C = 120, D = 52,
  // P0 = 12, P1 = 1 (GiB): F = 1 + 0.2 * (68 + F), so F = 18.25 GiB.
  uint64_t f = resident_ram_fit(60 * kGiB, 8 * kGiB, false, 120 * kGiB, {12 * kGiB, kGiB});
  EXPECT_NEAR(static_cast<double>(f) / kGiB, 18.25, 0.01);
}

TEST(ResidentRamFit, PropertiesHoldOverAGrid) {
  for (bool locked : {false, true}) {
    for (uint64_t a : {uint64_t{0}, 10 * kGiB, 64 * kGiB, 200 * kGiB}) {
      for (uint64_t c : {kGiB, 50 * kGiB, 300 * kGiB}) {
        for (uint64_t p0 : {uint64_t{0}, 3 * kGiB, 30 * kGiB}) {
          uint64_t r = 4 * kGiB;
          uint64_t d = usable(a > r ? a - r : 0, locked);
          uint64_t fit = resident_ram_fit(a, r, locked, c, {p0, kGiB / 2});
          if (d >= c) {
            EXPECT_EQ(fit, 0u);
          } else {
            EXPECT_LE(fit, c - d);
            EXPECT_TRUE(fit >= 4 * kGiB || fit == c - d) << a << " " << c << " " << p0;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace trevik::core
