// The glue kernel builds, one per gate/up type pair: the 8-row family (types 8, 13, 14 and 40,
// gate and up of one type, its ring block beside block 0) and the 16-row family (the others, its
// ring block last). dec_moe_glue (glue.cu) checks the arguments, sizes the grid and picks the
// build.
#pragma once

#include <cuda_runtime.h>
#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/glue.h"

namespace trevik::kernels {

// Launches the build of gate type G and up type U with `shape`; the caller reads the error.
template <int G, int U>
void glue_launch(const LaunchShape& shape, const DmGlueArgs& a, const NativeExpertLayout& layout, float* gate,
                 float* up, block_q8_1* act);
// The build's resident blocks per multiprocessor at 256 threads.
template <int G, int U>
cudaError_t glue_occupancy(int* per_sm);

// The builds: X(gate, up).
#define TREVIK_GLUE_BUILDS(X) \
  X(8, 8)                     \
  X(40, 40)                   \
  X(13, 13)                   \
  X(14, 14)                   \
  X(16, 16)                   \
  X(17, 17)                   \
  X(18, 18)                   \
  X(21, 21)                   \
  X(22, 22)                   \
  X(23, 23)                   \
  X(42, 42)                   \
  X(22, 16)

// The instances of the list. The build (glue_kernels.cu) and the left-out stub instantiate these.
#define TREVIK_GLUE_INSTANCE(G, U)                                                                              \
  template void glue_launch<G, U>(const LaunchShape&, const DmGlueArgs&, const NativeExpertLayout&, float*, float*, \
                                  block_q8_1*);                                                                 \
  template cudaError_t glue_occupancy<G, U>(int*);
#define TREVIK_GLUE_INSTANCES TREVIK_GLUE_BUILDS(TREVIK_GLUE_INSTANCE)

}  // namespace trevik::kernels
