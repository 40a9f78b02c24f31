// A 24-bit BMP file of seeded pixels, for the tests that hand picture files to a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trevik::test {

// The bytes of a BMP file of w x h pixels, 24 bits a pixel (or 32 with an alpha plane), its
// header written and its pixels zero; rows are `bmp_pitch` bytes apart, the bottom row first.
inline int32_t bmp_pitch(int32_t w, int32_t bytes) { return (w * bytes + 3) / 4 * 4; }

inline std::vector<uint8_t> bmp_blank(int32_t w, int32_t h, int32_t bytes = 3) {
  std::vector<uint8_t> f(54 + static_cast<size_t>(bmp_pitch(w, bytes)) * h, 0);
  const auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put(2, static_cast<uint32_t>(f.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<uint32_t>(w), 4);
  put(22, static_cast<uint32_t>(h), 4);
  put(26, 1, 2);
  put(28, static_cast<uint32_t>(8 * bytes), 2);
  return f;
}

inline std::vector<uint8_t> bmp_picture(int32_t w, int32_t h, uint32_t seed = 5) {
  const int32_t pitch = bmp_pitch(w, 3);
  std::vector<uint8_t> f = bmp_blank(w, h);
  uint32_t state = seed;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w * 3; ++x) {
      state = state * 1664525u + 1013904223u;
      f[54 + static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(state >> 24);
    }
  return f;
}

}  // namespace trevik::test
