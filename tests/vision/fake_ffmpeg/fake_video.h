// What the fake FFmpeg library and the tests agree on: the pixels of frame n
// and the way the fake's swscale turns planar YUV into RGB (R from Y, G from
// U, B from V; 10-bit samples shifted right by 2).
#pragma once

#include <cstdint>

namespace trevik::vision::testing {

inline uint8_t fake_pixel(int64_t frame, int x, int y, int c) {
  switch (c) {
    case 0:
      return static_cast<uint8_t>(x * 3 + frame * 17);
    case 1:
      return static_cast<uint8_t>(y * 5 + frame * 29);
    default:
      return static_cast<uint8_t>(x + y + frame * 7);
  }
}

// The RGB the fake's conversion makes of frame n stored in a chroma-subsampled format.
inline uint8_t fake_subsampled_rgb(int64_t frame, int x, int y, int c) {
  return c == 0 ? fake_pixel(frame, x, y, 0) : fake_pixel(frame, x / 2 * 2, y / 2 * 2, c);
}

}  // namespace trevik::vision::testing
