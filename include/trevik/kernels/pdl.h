// Programmatic dependent launch (griddepcontrol). A kernel launched with
// LaunchShape::programmatic may start before the previous kernel of its stream has finished;
// it must call grid_dependency_wait() before reading that kernel's results. A kernel calls
// launch_dependents() once its dependents may be scheduled (implied when it exits).
#pragma once

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

__device__ __forceinline__ void grid_dependency_wait() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("griddepcontrol.wait;" ::: "memory");
#elif !defined(TREVIK_PTX_DEVICE)
  ::trevik::hostcuda::grid_dependency_wait();
#endif
}

__device__ __forceinline__ void launch_dependents() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("griddepcontrol.launch_dependents;" ::: "memory");
#elif !defined(TREVIK_PTX_DEVICE)
  ::trevik::hostcuda::launch_dependents();
#endif
}

}  // namespace trevik::kernels
