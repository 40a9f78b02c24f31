// The page-locking hooks the checkpoint pool hands to big_prefault: a block
// is registered with the GPU (portable) when the mapping allowance admits it.
#pragma once

#include <cstdint>

#include "core/big_blocks.h"

namespace trevik::core {

// False when the mapping allowance is known and smaller than the block, or
// the registration failed (its CUDA error cleared).
bool pin_block(void* block, std::uint64_t bytes);
// Undoes pin_block and clears any CUDA error.
void unpin_block(void* block);

// The pair above as hooks (a static object: it outlives every block).
const BigBlockHooks* pinning_hooks();

}  // namespace trevik::core
