// Helpers shared by the decode MoE launchers and kernels.
#pragma once

#include <cuda_runtime.h>
#include <trevik/kernels/sync.h>

#include <cstdint>

#include "kernels/experts/q8_1_rows.h"  // experts_fatal: one "trevik" error line, status 1

namespace trevik::kernels {

// Ends the process with "op: CUDA error text" when the launch failed.
void dm_check_launch(const char* op, cudaError_t launched);
// Logs "op: CUDA error text" and returns false when the launch failed.
bool dm_launched(const char* op, cudaError_t launched);

// Polls a 32-bit word until it is at least `target` (unsigned), pausing `pause_ns` between polls.
// The word is a done count that the CPU pool or a peer card writes after the rows it publishes, so
// each poll is an acquire at system scope: the rows read after it are the ones the count covers.
__device__ __forceinline__ void dm_poll_at_least(const uint32_t* word, uint32_t target, unsigned pause_ns) {
  while (load_acquire_system(word) < target) __nanosleep(pause_ns);
}

}  // namespace trevik::kernels
