// The region copies behind a checkpoint's device groups. Apart from checkpoint_transfer.h
// because they return the runtime's error type, whose header its other users do not need.
#pragma once

#include <cuda_runtime.h>

#include <vector>

#include "core/checkpoint_transfer.h"

namespace trevik::core {

// Gathers the non-empty segments back to back into `destination` on the
// stream, and the mirror that scatters them back.
cudaError_t copy_regions_out(const std::vector<StateSegment>& segments, void* destination, cudaStream_t stream);
cudaError_t copy_regions_in(const std::vector<StateSegment>& segments, const void* source, cudaStream_t stream);

}  // namespace trevik::core
