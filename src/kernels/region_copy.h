// Packing a list of device regions into one contiguous device buffer and back, up to 256
// regions per launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

namespace trevik::kernels {

struct DeviceRegion {
  uint64_t address = 0;
  uint64_t bytes = 0;
};

// Regions (empty ones skipped) back to back in list order into `packed`.
cudaError_t copy_regions_out(const std::vector<DeviceRegion>& regions, void* packed, cudaStream_t stream);
// The reverse: `packed` back into the regions.
cudaError_t copy_regions_in(const std::vector<DeviceRegion>& regions, const void* packed,
                            cudaStream_t stream);

// Blocks that share one region of `largest` bytes (1 to 32).
unsigned region_copy_blocks(uint64_t largest);

}  // namespace trevik::kernels
