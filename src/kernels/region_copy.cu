#include <trevik/kernels/launch.h>

#include "kernels/region_copy.h"

namespace trevik::kernels {

namespace {
constexpr int kRegionsPerLaunch = 256;
constexpr unsigned kThreads = 256;
}  // namespace

// One launch's regions, passed by value.
struct Batch {
  int32_t count;
  uint64_t address[kRegionsPerLaunch];
  uint64_t offset[kRegionsPerLaunch];
  uint64_t bytes[kRegionsPerLaunch];
};

__global__ void region_copy_kernel(int32_t unpack, Batch batch, char* packed) {
  const int r = blockIdx.y;
  char* region = reinterpret_cast<char*>(batch.address[r]);
  char* flat = packed + batch.offset[r];
  const uint64_t size = batch.bytes[r];
  char* dst = unpack ? region : flat;
  const char* src = unpack ? flat : region;
  const uint64_t first = static_cast<uint64_t>(blockIdx.x) * kThreads + threadIdx.x;
  const uint64_t stride = static_cast<uint64_t>(gridDim.x) * kThreads;
  if (((reinterpret_cast<uintptr_t>(region) | reinterpret_cast<uintptr_t>(flat) | size) & 15) == 0) {
    int4* d = reinterpret_cast<int4*>(dst);
    const int4* s = reinterpret_cast<const int4*>(src);
    for (uint64_t v = first; v < size / 16; v += stride) d[v] = s[v];
  } else {
    for (uint64_t v = first; v < size; v += stride) dst[v] = src[v];
  }
}

unsigned region_copy_blocks(uint64_t m) {
  if (m < 4112) return 1;
  if (m > 131087) return 32;
  return static_cast<unsigned>((m / 16 + 255) / 256);
}

namespace {

cudaError_t copy_regions(const std::vector<DeviceRegion>& regions, char* packed, int32_t unpack,
                         cudaStream_t stream) {
  Batch batch{};
  uint64_t offset = 0, largest = 0;
  size_t i = 0;
  for (;;) {
    batch = Batch{};
    largest = 0;
    for (; i < regions.size() && batch.count < kRegionsPerLaunch; ++i) {
      if (regions[i].bytes == 0) continue;
      batch.address[batch.count] = regions[i].address;
      batch.offset[batch.count] = offset;
      batch.bytes[batch.count] = regions[i].bytes;
      offset += regions[i].bytes;
      if (regions[i].bytes > largest) largest = regions[i].bytes;
      ++batch.count;
    }
    if (batch.count == 0) return cudaSuccess;
    LaunchShape shape;
    shape.grid = dim3(region_copy_blocks(largest), static_cast<unsigned>(batch.count));
    shape.block = dim3(kThreads);
    shape.stream = stream;
    launch(shape, region_copy_kernel, unpack, batch, packed);
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) return e;
  }
}

}  // namespace

cudaError_t copy_regions_out(const std::vector<DeviceRegion>& regions, void* packed, cudaStream_t stream) {
  return copy_regions(regions, static_cast<char*>(packed), 0, stream);
}

cudaError_t copy_regions_in(const std::vector<DeviceRegion>& regions, const void* packed,
                            cudaStream_t stream) {
  return copy_regions(regions, const_cast<char*>(static_cast<const char*>(packed)), 1, stream);
}

}  // namespace trevik::kernels
