// Pieces the decode MoE tests share: host-mapped buffers and reference row decoding.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/cpu/block_format.h"

namespace dm_test {

// A host-mapped array, zero-filled (or filled with the byte `fill`).
template <class T>
struct Mapped {
  T* p = nullptr;
  explicit Mapped(size_t n, int fill = 0) {
    cudaHostAlloc(reinterpret_cast<void**>(&p), n * sizeof(T), cudaHostAllocMapped);
    std::memset(static_cast<void*>(p), fill, n * sizeof(T));
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() { cudaFreeHost(p); }
};

// n values of one weight row of `type`, by the reference decoder.
inline std::vector<float> decode(int type, const uint8_t* row, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  trevik::kernels::cpu::block_format(type)->to_float(row, v.data(), n);
  return v;
}

}  // namespace dm_test
