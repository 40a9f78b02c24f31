// A blocking copy that also settles integrated cards.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace trevik::dense {

// cudaMemcpy of `bytes`; on an integrated card a copy of a host-side kind (host to host,
// host to device, device to host) is followed by a device synchronisation. The CUDA result.
cudaError_t cuda_copy(void* destination, const void* source, size_t bytes,
                      cudaMemcpyKind kind = cudaMemcpyDefault);

}  // namespace trevik::dense
