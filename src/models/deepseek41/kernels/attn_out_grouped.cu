// The grouped first projection of the attention output: block (q, g) computes outputs
// g x 1024 + 4q .. g x 1024 + 4q + 3 of every token of the launch from those weight rows and the
// tokens' q8_1 blocks of group g. For each row the 128 threads split the row's units (the pieces
// of a block one lane decodes) round-robin; the unit products are the engine's integer block
// dots, so a token's result does not depend on how many tokens share the launch, nor on the
// rows beside its own in the block.
#include <stdexcept>

#include "models/deepseek41/kernels/attn_out.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/block_shapes.h"
#include "trevik/kernels/lane_scatter.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr int kGroupIn = 4096;
constexpr int kGroupOut = 1024;
constexpr int64_t kTokenBlocks = 32768 / 32;  // q8_1 blocks of one token

struct Q8Fmt {
  static constexpr int kType = 8;
};
struct Q5Fmt {
  static constexpr int kType = 13;
};
struct Q6Fmt {
  static constexpr int kType = 14;
};

constexpr int kRowsPerBlock = 4;

// The reduction's loops unrolled by nvcc, so that the outputs stay in registers (the host
// compiler decides for itself).
#if defined(__CUDACC__)
#define TREVIK_WOA_UNROLL _Pragma("unroll")
#else
#define TREVIK_WOA_UNROLL
#endif

template <class Fmt, int N>
__device__ __forceinline__ void grouped_rows(const uint8_t* w, const kernels::Q81Block* x, float* y) {
  constexpr int T = Fmt::kType;
  constexpr int kBlockValues = kernels::block_values(T);
  constexpr int kBlockBytes = kernels::block_bytes_of(T);
  constexpr int kUnits = kernels::block_units(T);
  constexpr int kRowUnits = kGroupIn / kBlockValues * kUnits;
  constexpr int64_t kRowBytes = (kGroupIn / kBlockValues) * kBlockBytes;
  __shared__ float partial[3][32][kRowsPerBlock][N];
  const int g = blockIdx.y;
  const int tid = threadIdx.y * 32 + threadIdx.x;
  const int64_t row0 = static_cast<int64_t>(g) * kGroupOut + kRowsPerBlock * static_cast<int64_t>(blockIdx.x);
  const uint8_t* wr = w + row0 * kRowBytes;
  float acc[kRowsPerBlock][N];
  for (int i = 0; i < kRowsPerBlock; ++i)
    for (int c = 0; c < N; ++c) acc[i][c] = 0.0f;
  for (int unit = tid; unit < kRowUnits; unit += 128) {
    const int b = unit / kUnits, u = unit % kUnits;
    const kernels::Q81Block* cols[N];
    for (int c = 0; c < N; ++c) cols[c] = x + c * kTokenBlocks + g * (kGroupIn / 32) + b * (kBlockValues / 32);
    for (int i = 0; i < kRowsPerBlock; ++i)
      kernels::unit_dot<T, N>(wr + i * kRowBytes + static_cast<int64_t>(b) * kBlockBytes, u, cols, acc[i], nullptr);
  }
  if (threadIdx.y > 0)
    for (int i = 0; i < kRowsPerBlock; ++i)
      for (int c = 0; c < N; ++c) partial[threadIdx.y - 1][threadIdx.x][i][c] = acc[i][c];
  __syncthreads();
  if (threadIdx.y != 0) return;
  // Warp 0 sums the block's rows x tokens outputs over its lanes in one reduce-scatter.
  constexpr int V = kRowsPerBlock * N;
  float v[V];
TREVIK_WOA_UNROLL
  for (int k = 0; k < V; ++k) {
    const int i = k / N, c = k % N;
    v[k] = acc[i][c] + partial[0][threadIdx.x][i][c] + partial[1][threadIdx.x][i][c] +
           partial[2][threadIdx.x][i][c];
  }
  const float sum = kernels::lane_scatter<32, V>(v, threadIdx.x);
  const int k = kernels::lane_scatter_index<32, V>(threadIdx.x);
  if (kernels::lane_scatter_stores<32, V>(threadIdx.x)) y[(k % N) * 8192 + row0 + k / N] = sum;
}

template <class Fmt>
__global__ void __launch_bounds__(128) wo_a_grouped_kernel(const uint8_t* w, const kernels::Q81Block* x, float* y) {
  grouped_rows<Fmt, 1>(w, x, y);
}

template <class Fmt, int N>
__global__ void __launch_bounds__(128)
    wo_a_grouped_tokens_kernel(const uint8_t* w, const kernels::Q81Block* x, float* y) {
  grouped_rows<Fmt, N>(w, x, y);
}

template <class Fmt>
void launch_fmt(const void* w, const kernels::Q81Block* x, float* y, int n, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(kGroupOut / kRowsPerBlock, 8);
  s.block = dim3(32, 4);
  s.stream = stream;
  const auto* wb = static_cast<const uint8_t*>(w);
  switch (n) {
    case 1: kernels::launch(s, wo_a_grouped_kernel<Fmt>, wb, x, y); break;
    case 2: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 2>, wb, x, y); break;
    case 3: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 3>, wb, x, y); break;
    case 4: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 4>, wb, x, y); break;
    case 5: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 5>, wb, x, y); break;
    case 6: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 6>, wb, x, y); break;
    case 7: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 7>, wb, x, y); break;
    default: kernels::launch(s, wo_a_grouped_tokens_kernel<Fmt, 8>, wb, x, y); break;
  }
}

}  // namespace

bool wo_a_grouped(uint32_t type, const void* w, const kernels::Q81Block* x_q8, float* y, int n, cudaStream_t stream) {
  if (type != 8 && type != 13 && type != 14) return false;
  if (n < 1 || n > 8) throw std::invalid_argument("wo_a_grouped: tokens");
  if (type == 8) launch_fmt<Q8Fmt>(w, x_q8, y, n, stream);
  else if (type == 13) launch_fmt<Q5Fmt>(w, x_q8, y, n, stream);
  else launch_fmt<Q6Fmt>(w, x_q8, y, n, stream);
  if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("wo_a_grouped: launch failed");
  return true;
}

}  // namespace trevik::models::deepseek41
