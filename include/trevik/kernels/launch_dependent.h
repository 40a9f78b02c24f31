// The dependent-launch rule. Inside a captured decode window the next kernel's launch may
// overlap the tail of the previous one (programmatic stream serialisation). Whether a launch
// does so depends on the device, on how the kernel was built (`pdl_supported`, answered once
// per kernel and device), and on what the recording thread wants now (`PdlState`).
//
// A kernel launched through `launch_dependent` must call grid_dependency_wait()
// (trevik/kernels/pdl.h) before it reads anything an earlier kernel of its stream wrote.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "trevik/kernels/launch.h"

namespace trevik::kernels {

// The calling thread's launch state; zero when the thread starts.
struct PdlState {
  bool allowed = false;    // launches of this thread may use dependent launch
  int32_t plain_left = 0;  // how many of the next qualifying launches must still be plain
  int32_t launches = 0;    // dependent launches made since the counter was last reset
};

// The part of the state a recorded section saves and restores (8 bytes).
struct PdlSaved {
  bool allowed = false;
  int32_t plain_left = 0;
};
static_assert(sizeof(PdlSaved) == 8);

// The calling thread's state.
PdlState& pdl_state();
// A copy of `allowed` and `plain_left`, for `pdl_restore`.
PdlSaved pdl_save();
// Writes a saved copy back into the calling thread's state.
void pdl_restore(PdlSaved saved);

// True when `kernel` may be launched dependently on the current device: compute capability 9
// or above and a kernel whose PTX and binary versions are both 90 or above. Answered once per
// (kernel, device) and cached for the life of the process; false (not cached) when the current
// device cannot be read.
bool pdl_supported(const void* kernel);

// Test support: how many (kernel, device) answers the cache holds.
size_t pdl_cached_answers();

// Applies the rule to one launch and returns whether it goes dependent. Updates `plain_left`.
bool pdl_take(const void* kernel);

// Launches `kernel` plainly or dependently by the rule. Errors are left in the runtime's last
// error for the caller's usual check after the launch.
template <typename... Params, typename... Args>
void launch_dependent(dim3 grid, dim3 block, size_t smem, cudaStream_t stream, void (*kernel)(Params...),
                      Args&&... args) {
  LaunchShape shape;
  shape.grid = grid;
  shape.block = block;
  shape.smem = smem;
  shape.stream = stream;
  shape.programmatic = pdl_take(reinterpret_cast<const void*>(kernel));
  const cudaError_t e = launch(shape, kernel, std::forward<Args>(args)...);
  if (shape.programmatic && e == cudaSuccess) ++pdl_state().launches;
}

}  // namespace trevik::kernels
