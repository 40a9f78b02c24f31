// What the attention's own files share: the dependent-launch instances of its kernels and the
// launcher of the fp16/fp8/nvfp4 kernel.
#pragma once

#include <cuda_runtime.h>

#include "models/inkling2/kernels/attn.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2 {

// Every attention kernel runs with 128 threads (the combine with 32) and travels its records by value.
template <typename... P, typename... A>
void launch_dependent_attn_mma(dim3 grid, cudaStream_t stream, void (*k)(P...), A&&... args) {
  kernels::launch_dependent(grid, dim3(128), 0, stream, k, std::forward<A>(args)...);
}
template <typename... P, typename... A>
void launch_dependent_attn_mma_split(dim3 grid, size_t smem, cudaStream_t stream, void (*k)(P...),
                                     A&&... args) {
  kernels::launch_dependent(grid, dim3(128), smem, stream, k, std::forward<A>(args)...);
}
template <typename... P, typename... A>
void launch_dependent_attn_split(dim3 grid, size_t smem, cudaStream_t stream, void (*k)(P...), A&&... args) {
  kernels::launch_dependent(grid, dim3(128), smem, stream, k, std::forward<A>(args)...);
}

// attn_mma_kernel for the instance, tiles and slots of `choice`.
void launch_attn_mma(const AttnArgs& a, const AttnChoice& choice, int rows, float* pairs, float* partials,
                     cudaStream_t stream);

}  // namespace trevik::models::inkling2
