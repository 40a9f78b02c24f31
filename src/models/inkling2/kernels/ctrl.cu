// The low-rank controllers: down projections (four register-tile instances and the wide
// shared-memory kernel), up projections with the tanh blend, and the normalising blend.
#include <algorithm>
#include <stdexcept>

#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/mix_device.cuh"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kPair = 2 * kHidden;  // 4608

// One output o of stream s for rows [r0, r0 + n): warps 0-3 sum over x0 (576 columns each),
// warps 4-7 over x1; every instance sums in the same order, so all give the same bits.
template <int RPT>
__device__ __forceinline__ void down_rows(const CtrlArgs& a, const uint16_t* w, int s, int o, int r0, int n,
                                          float* table /*[8][2 RPT]*/) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, k = warp / 4;
  const float* x = k ? a.x1[s] : a.x0[s];
  const int c0 = (warp % 4) * 576;
  float dot[RPT], sq[RPT];
  for (int j = 0; j < RPT; ++j) dot[j] = sq[j] = 0.0f;
  for (int i = 0; i < 18; ++i) {
    const int c = c0 + lane + 32 * i;
    const float wv = dev::bf16_value(w[k * kHidden + c]);
    for (int j = 0; j < RPT && j < n; ++j) {
      const float xv = x[static_cast<int64_t>(r0 + j) * kHidden + c];
      dot[j] = fmaf(wv, xv, dot[j]);
      sq[j] = fmaf(xv, xv, sq[j]);
    }
  }
  for (int j = 0; j < RPT; ++j)
    for (int off = 16; off >= 1; off /= 2) {
      dot[j] += __shfl_xor_sync(0xffffffffu, dot[j], off);
      sq[j] += __shfl_xor_sync(0xffffffffu, sq[j], off);
    }
  if (lane == 0)
    for (int j = 0; j < RPT; ++j) {
      table[warp * 2 * RPT + 2 * j] = dot[j];
      table[warp * 2 * RPT + 2 * j + 1] = sq[j];
    }
  __syncthreads();
  if (threadIdx.x < RPT && static_cast<int>(threadIdx.x) < n) {
    const int j = threadIdx.x;
    float d[2] = {0.0f, 0.0f}, q[2] = {0.0f, 0.0f};
    for (int w8 = 0; w8 < 8; ++w8) {
      d[w8 / 4] += table[w8 * 2 * RPT + 2 * j];
      q[w8 / 4] += table[w8 * 2 * RPT + 2 * j + 1];
    }
    const float inv0 = 1.0f / sqrtf(q[0] / static_cast<float>(kHidden) + 1e-6f);
    const float inv1 = 1.0f / sqrtf(q[1] / static_cast<float>(kHidden) + 1e-6f);
    a.scratch[(static_cast<int64_t>(s) * kWindowRows + r0 + j) * a.rank + o] = d[0] * inv0 + d[1] * inv1;
  }
  __syncthreads();
}

template <int OPB, int RPT>
__global__ void __launch_bounds__(256) ctrl_down_kernel(const __grid_constant__ CtrlArgs a, int rows) {
  __shared__ float table[8 * 2 * RPT];
  const int s = blockIdx.y;
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  for (int i = 0; i < OPB; ++i) {
    const int o = blockIdx.x * OPB + i;
    down_rows<RPT>(a, a.down_weight[s] + static_cast<int64_t>(o) * kPair, s, o, 0, min(rows, RPT), table);
  }
}

template <int OPB, int RPT>
__global__ void __launch_bounds__(256) ctrl_down_wide_kernel(const __grid_constant__ CtrlArgs a, int rows) {
  __shared__ float table[8 * 2 * RPT];
  uint16_t* w = kernels::dynamic_smem<uint16_t>();
  const int s = blockIdx.y, r0 = blockIdx.z * RPT;
  for (int i = threadIdx.x; i < OPB * kPair; i += blockDim.x)
    w[i] = a.down_weight[s][static_cast<int64_t>(blockIdx.x) * OPB * kPair + i];
  __syncthreads();
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  for (int i = 0; i < OPB; ++i)
    down_rows<RPT>(a, w + i * kPair, s, blockIdx.x * OPB + i, r0, min(RPT, rows - r0), table);
}

__device__ __forceinline__ void blend_store(const CtrlArgs& a, int s, int r, int c, float ga, float gb) {
  const int64_t at = static_cast<int64_t>(r) * kHidden + c;
  const float v = (1.0f - kernels::fast_tanh(gb)) * a.x0[s][at] + kernels::fast_tanh(ga) * a.x1[s][at];
  a.scratch[static_cast<int64_t>(a.rank) * 1280 + (static_cast<int64_t>(s) * kWindowRows + r) * kHidden + c] =
      v;
}

// Block: 32 columns, one stream, one 16-row tile; 8 threads per column, each rank / 8 ranks.
__global__ void __launch_bounds__(256) ctrl_up_kernel(const __grid_constant__ CtrlArgs a, int rows) {
  float* h = kernels::dynamic_smem<float>();
  const int s = blockIdx.y, r0 = blockIdx.z * 16, n = min(16, rows - r0);
  const int col = threadIdx.x / 8, part = threadIdx.x % 8, c = blockIdx.x * 32 + col;
  const int per = a.rank / 8;
  float wa[16], wb[16];
  for (int i = 0; i < per; ++i) {
    wa[i] = dev::bf16_value(a.up_weight[s][static_cast<int64_t>(c) * a.rank + part * per + i]);
    wb[i] = dev::bf16_value(a.up_weight[s][static_cast<int64_t>(kHidden + c) * a.rank + part * per + i]);
  }
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  for (int i = threadIdx.x; i < n * a.rank; i += blockDim.x)
    h[i] = a.scratch[(static_cast<int64_t>(s) * kWindowRows + r0) * a.rank + i];
  __syncthreads();
  for (int j = 0; j < n; ++j) {
    float ga = 0.0f, gb = 0.0f;
    for (int i = 0; i < per; ++i) {
      ga = fmaf(wa[i], h[j * a.rank + part * per + i], ga);
      gb = fmaf(wb[i], h[j * a.rank + part * per + i], gb);
    }
    for (int off = 4; off >= 1; off /= 2) {
      ga += __shfl_xor_sync(0xffffffffu, ga, off);
      gb += __shfl_xor_sync(0xffffffffu, gb, off);
    }
    if (part == 0) blend_store(a, s, r0 + j, c, ga, gb);
  }
}

// Rank 64: each thread keeps one column's weight rows in registers; warp w serves rows 2w, 2w+1.
template <int RANK>
__global__ void __launch_bounds__(256) ctrl_up_rows_kernel(const __grid_constant__ CtrlArgs a, int rows) {
  __shared__ float h[16 * RANK];
  const int s = blockIdx.y, r0 = blockIdx.z * 16, n = min(16, rows - r0);
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, c = blockIdx.x * 32 + lane;
  float wa[RANK], wb[RANK];
  for (int i = 0; i < RANK; ++i) {
    wa[i] = dev::bf16_value(a.up_weight[s][static_cast<int64_t>(c) * RANK + i]);
    wb[i] = dev::bf16_value(a.up_weight[s][static_cast<int64_t>(kHidden + c) * RANK + i]);
  }
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  for (int i = threadIdx.x; i < n * RANK; i += blockDim.x)
    h[i] = a.scratch[(static_cast<int64_t>(s) * kWindowRows + r0) * RANK + i];
  __syncthreads();
  for (int j = 2 * warp; j < 2 * warp + 2 && j < n; ++j) {
    float ga = 0.0f, gb = 0.0f;
    for (int i = 0; i < RANK; ++i) {
      ga = fmaf(wa[i], h[j * RANK + i], ga);
      gb = fmaf(wb[i], h[j * RANK + i], gb);
    }
    blend_store(a, s, r0 + j, c, ga, gb);
  }
}

__global__ void __launch_bounds__(768) ctrl_blend_kernel(const __grid_constant__ CtrlArgs a) {
  __shared__ float table[24];
  __shared__ float tot[1];
  const int r = blockIdx.x, s = blockIdx.y, t = threadIdx.x;
  float nw[3], x[3], y[3];
  for (int k = 0; k < 3; ++k) nw[k] = a.norm_weight[s][t + 768 * k];
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const float* row =
      a.scratch + static_cast<int64_t>(a.rank) * 1280 + (static_cast<int64_t>(s) * kWindowRows + r) * kHidden;
  for (int k = 0; k < 3; ++k) x[k] = row[t + 768 * k];
  dev::rms_norm768(x, nw, a.eps, table, tot, y);
  if (s == 0) {
    if (a.f32_out)
      for (int k = 0; k < 3; ++k) a.f32_out[static_cast<int64_t>(r) * kHidden + t + 768 * k] = y[k];
    if (a.out16) {
      for (int k = 0; k < 3; ++k) dev::store16(a.out16, a.out16_bf16 != 0, r, t + 768 * k, y[k]);
      return;
    }
  }
  dev::store_q8_row768(y, a.q8_out[s], r);
}

}  // namespace

int64_t controller_scratch_floats(int n) {
  return (static_cast<int64_t>(n) + 4608) * 1280;
}

int controller_down_kernel(int rows) {
  return rows <= 2 ? 0 : rows <= 4 ? 1 : rows <= 8 ? 2 : rows <= 16 ? 3 : 4;
}

void controllers(const CtrlArgs& a, int streams, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > kWindowRows) throw std::runtime_error("inkling2 controllers: more rows than a batch window");
  if (streams < 1 || streams > 4 || a.rank <= 0 || a.rank % 16 != 0 || a.rank > 128)
    throw std::runtime_error("inkling2 controllers: streams or rank");
  const unsigned st = static_cast<unsigned>(streams), rank = static_cast<unsigned>(a.rank);
  const dim3 block(256);
  switch (controller_down_kernel(rows)) {
    case 0:
      kernels::launch_dependent(dim3(rank, st, 1), block, 0, stream, ctrl_down_kernel<1, 2>, a, rows);
      break;
    case 1:
      kernels::launch_dependent(dim3(rank / 4, st, 1), block, 0, stream, ctrl_down_kernel<4, 4>, a, rows);
      break;
    case 2:
      kernels::launch_dependent(dim3(rank / 2, st, 1), block, 0, stream, ctrl_down_kernel<2, 8>, a, rows);
      break;
    case 3:
      kernels::launch_dependent(dim3(rank / 2, st, 1), block, 0, stream, ctrl_down_kernel<2, 16>, a, rows);
      break;
    default: {
      (void)core::raise_smem_once(ctrl_down_wide_kernel<8, 16>, 73728);  // the launch reports a refusal
      kernels::launch_dependent(dim3(rank / 8, st, (rows + 15) / 16), block, 73728, stream,
                                ctrl_down_wide_kernel<8, 16>, a, rows);
    }
  }
  check_launch("controllers/down");
  const dim3 up(72, st, (rows + 15) / 16);
  if (a.rank == 64)
    kernels::launch_dependent(up, block, 0, stream, ctrl_up_rows_kernel<64>, a, rows);
  else
    kernels::launch_dependent(up, block, static_cast<size_t>(a.rank) * std::min(rows, 16) * 4, stream,
                              ctrl_up_kernel, a, rows);
  check_launch("controllers/up");
  kernels::launch_dependent(dim3(rows, st), dim3(768), 0, stream, ctrl_blend_kernel, a);
  check_launch("controllers/blend");
}

}  // namespace trevik::models::inkling2
