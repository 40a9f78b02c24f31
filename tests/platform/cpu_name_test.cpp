/*
 * Feeds made-up brand registers to the parser, then asks the running processor for its real name.
 * A name that can't be had is reported as "unknown", never as an empty string.
 */
#include "platform/cpu_name.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trevik::platform {
namespace {

// Packs a text into the twelve brand registers as the processor reports it.
void pack(const char* text, uint32_t (&regs)[12]) {
  // The zeroed buffer puts NULs after a text shorter than 48 bytes.
  char bytes[48] = {};
  std::memcpy(bytes, text, std::min<size_t>(std::strlen(text), 48));
  std::memcpy(regs, bytes, 48);
}

// The brand text takes extended leaves up to 0x80000004, so the same registers give "Plain" at
// that maximum and "unknown" one below it. Spaces are trimmed, but a leading tab stays.
TEST(CpuBrand, TrimsBlanksAndStopsAtTheFirstNul) {
  struct Case {
    uint32_t max_leaf;
    const char* text;
    const char* want;
  } cases[] = {
      {0x80000008u, "        Example(R) CPU 9000 @ 4.0GHz  ", "Example(R) CPU 9000 @ 4.0GHz"},
      {0x80000004u, "Plain", "Plain"},
      {0x80000003u, "Plain", "unknown"},
      {0x80000008u, "     ", "unknown"},
      {0x80000008u, "", "unknown"},
      {0x80000008u, "\tTabbed ", "\tTabbed"},
  };
  for (const Case& c : cases) {
    uint32_t regs[12];
    pack(c.text, regs);
    EXPECT_EQ(cpu_brand_from_leaves(c.max_leaf, regs), c.want) << c.text;
  }
  uint32_t full[12];
  std::memset(full, 'A', sizeof(full));  // 48 characters without a NUL
  EXPECT_EQ(cpu_brand_from_leaves(0x80000004u, full), std::string(48, 'A'));
}

TEST(CpuBrand, ThisProcessorHasANonEmptyName) {
  std::string name = cpu_brand();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name.front(), ' ');
  EXPECT_NE(name.back(), ' ');
}

}  // namespace
}  // namespace trevik::platform
