#include <cuda_runtime.h>

#include "kernels/build_flavour.h"

namespace trevik::kernels {

const char* build_flavour() {
#if defined(TREVIK_FLAVOUR_CUDA)
  return "cuda";
#else
  return "host";
#endif
}

}  // namespace trevik::kernels
