// The peer tier's wording of a failed CUDA call. Apart from peer_experts.h because it takes the
// runtime's error type.
#pragma once

#include <cuda_runtime.h>

#include <string>

namespace trevik::core {

// "peer experts: " + word + ": " + the CUDA error text; reads and discards the pending error.
std::string peer_cuda_check(const char* word, cudaError_t e);

}  // namespace trevik::core
