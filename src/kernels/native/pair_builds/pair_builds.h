// The two-matrix and wide tensor-core products' kernel builds: the two-matrix kernel in its six
// forms, the wide kernel in three and the wide kernel without a second buffer ring. dense_pair.cu
// checks the calls, keeps the per-card opt-in records and launches the kernels handed out here.
#pragma once

#include <cuda_runtime.h>

#include "kernels/native/dense_pair.h"

namespace trevik::kernels::native {

struct Q8_1;

namespace pair_build {

using PairKernel = void (*)(PairMat, PairMat, const Q8_1*, int, int);
using WideKernel = void (*)(PairMat, PairMat, const Q8_1*, int, int, int);

// The two-matrix kernel <Short, Dbl, Wide> by index: (0,0,0) (1,0,0) (1,1,0) (0,0,1) (1,0,1) (1,1,1).
PairKernel pair_kernel(int index);
// The wide kernel <G, V, Wp>, built for <2, 0, 8>, <2, 3, 16> and <1, 2, 16>.
template <int G, int V, int Wp>
WideKernel wide_kernel();
// The wide kernel <6, 1, 4> without a second buffer ring.
WideKernel wide_nb_kernel();
// Fills the IQ3_S grid these kernels read on the current device (once per device).
void tables_ready();

}  // namespace pair_build

}  // namespace trevik::kernels::native
