// The byte intrinsics' vector forms (a byte shuffle for __byte_perm, widened pair products for
// the signed __dp4a) against their byte-by-byte definitions: every selector of the permute, and
// products of random, extreme and wrapping words. Both forms must give the same bits: a kernel's
// results may not depend on the instructions the stand-in was built with.
#include <gtest/gtest.h>
#include <hostcuda/device.h>

#include <cstdint>
#include <vector>

namespace {

// The byte of {y, x} each selector nibble's low three bits name, one byte at a time.
unsigned permute_by_bytes(unsigned x, unsigned y, unsigned s) {
  const uint8_t bytes[8] = {static_cast<uint8_t>(x),       static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                            static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(y),      static_cast<uint8_t>(y >> 8),
                            static_cast<uint8_t>(y >> 16), static_cast<uint8_t>(y >> 24)};
  unsigned out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<unsigned>(bytes[(s >> (4 * i)) & 7u]) << (8 * i);
  return out;
}

// The four signed byte products summed with c, modulo 2^32.
int dot_by_bytes(int a, int b, int c) {
  int64_t sum = c;
  for (int i = 0; i < 4; ++i)
    sum += static_cast<int64_t>(static_cast<int8_t>(a >> (8 * i))) * static_cast<int8_t>(b >> (8 * i));
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

std::vector<unsigned> words(size_t n) {
  std::vector<unsigned> w = {0u, ~0u, 0x80808080u, 0x7f7f7f7fu, 0x01020304u, 0xfffefdfcu, 0x807f0180u};
  uint32_t r = 12345;
  while (w.size() < n) {
    r = r * 1664525u + 1013904223u;
    w.push_back(r);
  }
  return w;
}

// Every 16-bit selector (the bits above it are ignored, as are bit 3 of each nibble's) with a
// few pairs of words whose eight bytes all differ, so a wrong pick shows.
TEST(ByteIntrinsics, BytePermPicksTheNamedBytesForEverySelector) {
  const unsigned pairs[][2] = {{0x03020100u, 0x07060504u}, {0x8c3ae170u, 0x5b29f4d6u}, {0xfdfeff00u, 0xf4f8fafcu}};
  for (const auto& p : pairs)
    for (unsigned s = 0; s < 0x10000u; ++s) {
      const unsigned want = permute_by_bytes(p[0], p[1], s);
      ASSERT_EQ(__byte_perm(p[0], p[1], s), want) << std::hex << "selector " << s;
      ASSERT_EQ(__byte_perm(p[0], p[1], s | 0xabcd0000u), want) << std::hex << "selector " << s;
      ASSERT_EQ(trevik::hostcuda::byte_perm_bytes(p[0], p[1], s), want) << std::hex << "selector " << s;
#if defined(__SSSE3__)
      ASSERT_EQ(trevik::hostcuda::byte_perm_shuffle(p[0], p[1], s), want) << std::hex << "selector " << s;
#endif
    }
  // Random words under random selectors.
  const std::vector<unsigned> w = words(3000);
  for (size_t i = 0; i + 2 < w.size(); ++i)
    ASSERT_EQ(__byte_perm(w[i], w[i + 1], w[i + 2]), permute_by_bytes(w[i], w[i + 1], w[i + 2])) << i;
}

// Signed byte products: random words, the extremes (-128 x -128 in every byte) and sums that wrap
// past the int range either way.
TEST(ByteIntrinsics, Dp4aSumsTheSignedByteProductsModuloTwoToThe32) {
  const std::vector<unsigned> w = words(4000);
  const int adds[] = {0, 1, -1, 0x7fffffff, static_cast<int>(0x80000000u), 0x7fff0000, -0x7fff0000};
  for (size_t i = 0; i + 1 < w.size(); ++i)
    for (int c : adds) {
      const int a = static_cast<int>(w[i]), b = static_cast<int>(w[i + 1]);
      const int want = dot_by_bytes(a, b, c);
      ASSERT_EQ(__dp4a(a, b, c), want) << std::hex << a << " . " << b << " + " << c;
      ASSERT_EQ(trevik::hostcuda::dp4a_bytes(a, b, c), want) << std::hex << a << " . " << b << " + " << c;
#if defined(__SSE4_1__)
      ASSERT_EQ(trevik::hostcuda::dp4a_vector(a, b, c), want) << std::hex << a << " . " << b << " + " << c;
#endif
    }
  // 4 x 16384 past the largest int wraps to the negative side.
  EXPECT_EQ(__dp4a(static_cast<int>(0x80808080u), static_cast<int>(0x80808080u), 0x7fffffff),
            static_cast<int>(0x7fffffffu + 65536u));
}

}  // namespace
