/*
 * Slices one device block in rising order; nothing is freed singly, and release, reset and adopt
 * drop the whole block at once.
 */
#include "dense/arena.h"

#include <cuda_runtime.h>

namespace trevik::dense {

DeviceArena::~DeviceArena() {
  release();
}

void DeviceArena::release() {
  if (base != nullptr && owned) cudaFree(base);
  base = nullptr;
  bytes = 0;
  used = 0;
  owned = true;
}

void* DeviceArena::carve(uint64_t n) {
  // With used = 300, (300 + 255) / 256 = 2 gives offset 512; testing n against bytes - off cannot
  // overflow as off + n could.
  const uint64_t off = (used + 255) / 256 * 256;
  if (off > bytes || n > bytes - off) return nullptr;
  used = off + n;
  return static_cast<char*>(base) + off;
}

bool DeviceArena::reset(uint64_t n) {
  release();
  if (n == 0) return true;
  void* p = nullptr;
  if (cudaMalloc(&p, n) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  base = p;
  bytes = n;
  return true;
}

void DeviceArena::adopt(void* address, uint64_t n) {
  release();
  base = address;
  bytes = n;
  used = 0;
  owned = false;
}

}  // namespace trevik::dense
