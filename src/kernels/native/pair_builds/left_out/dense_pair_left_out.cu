// Stands in for the two-matrix and wide products' kernel builds (pair_builds/pair_kernels.cu) in a
// build that leaves them out.
#include "kernels/left_out.h"
#include "kernels/native/pair_builds/pair_builds.h"

namespace trevik::kernels::native::pair_build {

PairKernel pair_kernel(int) {
  left_out_instance("dense_pair");
}

template <int G, int V, int Wp>
WideKernel wide_kernel() {
  left_out_instance("dense_pair");
}
template WideKernel wide_kernel<2, 0, 8>();
template WideKernel wide_kernel<2, 3, 16>();
template WideKernel wide_kernel<1, 2, 16>();

WideKernel wide_nb_kernel() {
  left_out_instance("dense_pair");
}

void tables_ready() {
  left_out_instance("dense_pair");
}

}  // namespace trevik::kernels::native::pair_build
