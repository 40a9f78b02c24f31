/*
 * Page-locks a memory block for the GPU through CUDA, undoes it again, and offers both functions
 * as one pair of hooks.
 */
#include "core/big_block_pinning.h"

#include <cuda_runtime.h>

#include <string>

#include "core/host_buffer.h"

namespace trevik::core {

bool pin_block(void* block, std::uint64_t bytes) {
  std::uint64_t allowance = 0;
  std::string text;
  if (host_mapping_allowance(allowance, text, true) && allowance < bytes) return false;
  if (cudaHostRegister(block, static_cast<std::size_t>(bytes), cudaHostRegisterPortable) != cudaSuccess) {
    // Reading the error also resets it, so a refused registration does not show up at a later
    // check.
    cudaGetLastError();
    return false;
  }
  return true;
}

void unpin_block(void* block) {
  cudaHostUnregister(block);
  cudaGetLastError();
}

const BigBlockHooks* pinning_hooks() {
  static const BigBlockHooks hooks{pin_block, unpin_block};
  return &hooks;
}

}  // namespace trevik::core
