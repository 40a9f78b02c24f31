// Values and bytes of a block, and values of a dot-product unit, of the weight block formats the
// GPU kernels take (0 for any other type id). Usable on the host and the device.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

__host__ __device__ constexpr int block_values(int t) {
  switch (t) {
    case 6:
    case 7:
    case 8:
    case 20:
    case 39:
      return 32;
    case 40:
    case 42:
      return 64;
    case 46:
      return 128;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 22:
    case 23:
    case 29:
      return 256;
    default:
      return 0;
  }
}

__host__ __device__ constexpr int block_bytes_of(int t) {
  switch (t) {
    case 6:
      return 22;
    case 7:
      return 24;
    case 8:
      return 34;
    case 10:
      return 84;
    case 11:
      return 110;
    case 12:
      return 144;
    case 13:
      return 176;
    case 14:
      return 210;
    case 16:
      return 66;
    case 17:
      return 74;
    case 18:
      return 98;
    case 19:
      return 50;
    case 20:
      return 18;
    case 21:
      return 110;
    case 22:
      return 82;
    case 23:
      return 136;
    case 29:
      return 56;
    case 39:
      return 17;
    case 40:
      return 36;
    case 42:
      return 18;
    case 46:
      return 132;
    default:
      return 0;
  }
}

// Values of one unit.
__host__ __device__ constexpr int unit_values(int t) {
  switch (t) {
    case 8:
    case 14:
    case 46:
      return 8;
    case 6:
    case 7:
    case 10:
    case 11:
    case 12:
    case 13:
    case 20:
    case 39:
    case 40:
      return 16;
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 22:
    case 23:
    case 29:
    case 42:
      return 32;
    default:
      return 0;
  }
}

__host__ __device__ constexpr int block_units(int t) {
  return unit_values(t) ? block_values(t) / unit_values(t) : 0;
}

}  // namespace trevik::kernels
