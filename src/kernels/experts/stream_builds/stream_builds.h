// The persistent tensor-core expert kernels' builds (NVFP4 and MXFP8; gate/up at n_embd 2304, down
// at n_ff 1152) with their dynamic shared memory. stream_kernels.cu raises the limits and launches
// the instance it finds here.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels::stream_build {

// One build: gate/up or down, its weight type, its column tiles, the kernel and its shared memory.
struct StreamInstance {
  bool gate_up;
  int type, col_tiles;
  const void* kernel;
  int smem;
};

// The seven builds (NVFP4 gate/up for 2 column tiles, MXFP8 gate/up for 1 and 2, NVFP4 and MXFP8
// down for 1 and 2).
inline constexpr int kStreamInstances = 7;
const StreamInstance* instances();

}  // namespace trevik::kernels::stream_build
