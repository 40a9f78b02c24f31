// The kernel builds of the routed experts' two-row gate/up and default and narrow-row down
// products, one per weight type (and unit count or input width). The lists below name every build;
// the launchers in down_kernels.cu and gate_up_pairs.cu pick one from them, and a build's launch
// takes the grid those launchers size. The caller reads the launch error.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/expert_kernels.h"

namespace trevik::kernels {

// The default down kernel of type T (units 0: from n_ff), by the dependent-launch rule.
template <int T, int units>
void down_multi_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const DownArgs& a);
// The narrow-row down kernel (eight lanes per row, 32 rows per block), by the dependent-launch rule.
template <int T, int units>
void down_sub8_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const DownArgs& a);
// The two-row gate/up kernel of gate type G and up type U at n_embd 32 x K, launched plainly.
template <int G, int U, int K>
void gu2_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const GateUpArgs& a);
// The two-row NVFP4 gate/up kernel at n_embd 2048, launched plainly.
void gu_rows2_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const GateUpArgs& a);

// The builds: X(type, units) for the down kernels, X(gate, up, k_blocks) for the two-row gate/up.
#define TREVIK_DOWN_MULTI_BUILDS(X) \
  X(6, 0)                           \
  X(7, 0)                           \
  X(8, 0)                           \
  X(10, 0)                          \
  X(11, 0)                          \
  X(12, 0)                          \
  X(13, 0)                          \
  X(14, 0)                          \
  X(16, 0)                          \
  X(17, 0)                          \
  X(18, 0)                          \
  X(19, 0)                          \
  X(20, 0)                          \
  X(21, 0)                          \
  X(22, 0)                          \
  X(23, 0)                          \
  X(29, 0)                          \
  X(39, 0)                          \
  X(40, 0)                          \
  X(42, 0)                          \
  X(46, 0)                          \
  X(39, 128)
#define TREVIK_DOWN_SUB8_BUILDS(X) \
  X(16, 0)                         \
  X(17, 0)                         \
  X(18, 0)                         \
  X(19, 0)                         \
  X(21, 0)                         \
  X(22, 0)                         \
  X(23, 0)                         \
  X(29, 0)                         \
  X(39, 0)                         \
  X(40, 32)                        \
  X(40, 72)                        \
  X(8, 144)                        \
  X(46, 144)
#define TREVIK_GU2_BUILDS(X) \
  X(16, 16, 80)              \
  X(16, 16, 160)             \
  X(17, 17, 80)              \
  X(17, 17, 160)             \
  X(18, 18, 80)              \
  X(18, 18, 160)             \
  X(19, 19, 80)              \
  X(19, 19, 160)             \
  X(21, 21, 80)              \
  X(21, 21, 160)             \
  X(22, 22, 80)              \
  X(22, 22, 160)             \
  X(22, 16, 80)              \
  X(42, 42, 80)              \
  X(42, 42, 160)

// The instances of the lists. The builds (down_multi.cu, down_sub8.cu, gu_pairs.cu) and the left-out
// stub instantiate these.
#define TREVIK_DOWN_MULTI_INSTANCE(T, N) \
  template void down_multi_build<T, N>(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&);
#define TREVIK_DOWN_SUB8_INSTANCE(T, N) \
  template void down_sub8_build<T, N>(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&);
#define TREVIK_GU2_INSTANCE(G, U, K) \
  template void gu2_build<G, U, K>(dim3, cudaStream_t, const NativeExpertLayout&, const GateUpArgs&);
#define TREVIK_DOWN_MULTI_INSTANCES TREVIK_DOWN_MULTI_BUILDS(TREVIK_DOWN_MULTI_INSTANCE)
#define TREVIK_DOWN_SUB8_INSTANCES TREVIK_DOWN_SUB8_BUILDS(TREVIK_DOWN_SUB8_INSTANCE)
#define TREVIK_GU2_INSTANCES TREVIK_GU2_BUILDS(TREVIK_GU2_INSTANCE)

}  // namespace trevik::kernels
