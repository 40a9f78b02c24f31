#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernels/experts/q8_1_rows.h"
#include "platform/log.h"

namespace trevik::kernels {
namespace {

struct EntryRange {
  int64_t begin, end;
};

template <bool pdl>
__device__ __forceinline__ EntryRange entry_range(const int32_t* group_starts, const int32_t* group_count,
                                                  int64_t width) {
  if constexpr (pdl) launch_dependents();
  const int32_t count = __ldg(group_count);
  EntryRange r{static_cast<int64_t>(__ldg(group_starts)) * width,
               static_cast<int64_t>(__ldg(group_starts + count)) * width};
  if constexpr (pdl) grid_dependency_wait();
  return r;
}

__device__ __forceinline__ int64_t first_index(int64_t begin) {
  return begin + static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ int64_t index_step() {
  return static_cast<int64_t>(gridDim.x) * blockDim.x;
}

__global__ void __launch_bounds__(256)
    swiglu_q8_1_entries_pdl_kernel(const float* gate, const float* up, const int32_t* group_starts,
                                   const int32_t* group_count, int32_t n_ff, block_q8_1* out) {
  const EntryRange r = entry_range<true>(group_starts, group_count, n_ff);
  for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
    const float g = gate[i];
    const float v = (g / (1.0f + fast_exp2(-g * 1.4426950f))) * up[i];
    quantize_q8_1_lane(v, out + i / 32, threadIdx.x % 32);
  }
}

template <bool pdl>
__global__ void __launch_bounds__(256)
    swiglu_clamp_q8_1_entries_kernel(const float* gate, const float* up, const int32_t* group_starts,
                                     const int32_t* group_count, int32_t n_ff, float limit, block_q8_1* out) {
  const EntryRange r = entry_range<pdl>(group_starts, group_count, n_ff);
  for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
    const float g = fminf(gate[i], limit);
    const float u = fmaxf(fminf(up[i], limit), -limit);
    quantize_q8_1_lane((g / (1.0f + expf(-g))) * u, out + i / 32, threadIdx.x % 32);
  }
}

template <bool pdl>
__global__ void __launch_bounds__(256)
    swiglu_softcap_q8_1_entries_kernel(const float* gate, const float* up, const int32_t* group_starts,
                                       const int32_t* group_count, int32_t n_ff, float gate_softcap,
                                       float up_softcap, block_q8_1* out) {
  const EntryRange r = entry_range<pdl>(group_starts, group_count, n_ff);
  const unsigned lane = threadIdx.x % 32;
  // The logistic factor takes the gate before its cap.
  if (gate_softcap > 0.0f && up_softcap > 0.0f) {
    for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
      const float g = gate[i], u = up[i];
      const float G = gate_softcap * tanhf(g / gate_softcap), U = up_softcap * tanhf(u / up_softcap);
      quantize_q8_1_lane((G * (1.0f / (1.0f + expf(-g)))) * U, out + i / 32, lane);
    }
  } else if (gate_softcap > 0.0f) {
    for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
      const float g = gate[i], u = up[i];
      const float G = gate_softcap * tanhf(g / gate_softcap);
      quantize_q8_1_lane((G * (1.0f / (1.0f + expf(-g)))) * u, out + i / 32, lane);
    }
  } else if (up_softcap > 0.0f) {
    for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
      const float g = gate[i], u = up[i];
      const float U = up_softcap * tanhf(u / up_softcap);
      quantize_q8_1_lane((g * (1.0f / (1.0f + expf(-g)))) * U, out + i / 32, lane);
    }
  } else {
    for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
      const float g = gate[i], u = up[i];
      quantize_q8_1_lane((g * (1.0f / (1.0f + expf(-g)))) * u, out + i / 32, lane);
    }
  }
}

template <bool pdl>
__global__ void __launch_bounds__(256)
    gelu_q8_1_entries_kernel(const float* gate, const float* up, const int32_t* group_starts,
                             const int32_t* group_count, int32_t n_ff, int32_t width, block_q8_1* out) {
  const EntryRange r = entry_range<pdl>(group_starts, group_count, width);
  for (int64_t i = first_index(r.begin); i < r.end; i += index_step()) {
    int64_t src = i;
    bool pad = false;
    if (width > n_ff) {
      const int64_t e = i / width, c = i - e * width;
      pad = c >= n_ff;
      src = e * n_ff + c;
    }
    float v = 0.0f;
    if (!pad) {
      const float g = gate[src];
      const float t = g * (0.044714998453855515f * g);
      const float a = __fmaf_rn(g, t, g);
      const float b = 0.7978845834732056f * a;
      v = ((1.0f + tanhf(b)) * (0.5f * g)) * up[src];
    }
    quantize_q8_1_lane(v, out + i / 32, threadIdx.x % 32);
  }
}

}  // namespace

__global__ void __launch_bounds__(256) quantize_q8_1_kernel(const float* x, block_q8_1* out, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  quantize_q8_1_lane(x[i], out + i / 32, threadIdx.x % 32);
}

__global__ void __launch_bounds__(256)
    quantize_q8_1_copy_kernel(const float* x, block_q8_1* out, int64_t n, uint32_t quantize_blocks,
                              const uint32_t* src, uint32_t* dst, int32_t count) {
  if (blockIdx.x < quantize_blocks) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    quantize_q8_1_lane(x[i], out + i / 32, threadIdx.x % 32);
    return;
  }
  const int64_t j = static_cast<int64_t>(blockIdx.x - quantize_blocks) * blockDim.x + threadIdx.x;
  if (j < count) dst[j] = src[j];
}

void experts_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_fatal_v("trevik", format, args);
}

void exit_on_stage_error(const char* stage) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) experts_fatal("%s: %s", stage, cudaGetErrorString(e));
}

namespace {

void check_whole_blocks(const char* name, int64_t n) {
  if (n % 32 != 0)
    experts_fatal("%s: %lld values are not whole q8_1 blocks", name, static_cast<long long>(n));
}

}  // namespace

void launch_activation_entries(EntriesGate gate, bool dependent, unsigned blocks, const EntriesArgs& a,
                               cudaStream_t stream) {
  const dim3 grid(blocks), block(256);
  if (dependent) {
    switch (gate) {
      case EntriesGate::swiglu:
        launch_dependent(grid, block, 0, stream, swiglu_q8_1_entries_pdl_kernel, a.gate, a.up, a.group_starts,
                         a.group_count, a.n_ff, a.out);
        break;
      case EntriesGate::clamp:
        launch_dependent(grid, block, 0, stream, swiglu_clamp_q8_1_entries_kernel<true>, a.gate, a.up,
                         a.group_starts, a.group_count, a.n_ff, a.limit, a.out);
        break;
      case EntriesGate::softcap:
        launch_dependent(grid, block, 0, stream, swiglu_softcap_q8_1_entries_kernel<true>, a.gate, a.up,
                         a.group_starts, a.group_count, a.n_ff, a.gate_softcap, a.up_softcap, a.out);
        break;
      case EntriesGate::gelu:
        launch_dependent(grid, block, 0, stream, gelu_q8_1_entries_kernel<true>, a.gate, a.up, a.group_starts,
                         a.group_count, a.n_ff, a.width, a.out);
        break;
    }
    return;
  }
  LaunchShape shape;
  shape.grid = grid;
  shape.block = block;
  shape.stream = stream;
  switch (gate) {
    case EntriesGate::swiglu:
      // The plain SwiGLU kernel is built for dependent launch only; started plainly, its wait
      // returns at once.
      launch(shape, swiglu_q8_1_entries_pdl_kernel, a.gate, a.up, a.group_starts, a.group_count, a.n_ff,
             a.out);
      break;
    case EntriesGate::clamp:
      launch(shape, swiglu_clamp_q8_1_entries_kernel<false>, a.gate, a.up, a.group_starts, a.group_count,
             a.n_ff, a.limit, a.out);
      break;
    case EntriesGate::softcap:
      launch(shape, swiglu_softcap_q8_1_entries_kernel<false>, a.gate, a.up, a.group_starts, a.group_count,
             a.n_ff, a.gate_softcap, a.up_softcap, a.out);
      break;
    case EntriesGate::gelu:
      launch(shape, gelu_q8_1_entries_kernel<false>, a.gate, a.up, a.group_starts, a.group_count, a.n_ff,
             a.width, a.out);
      break;
  }
}

void quantize_q8_1_rows(const float* x, int64_t rows, int64_t width, block_q8_1* out, cudaStream_t stream) {
  const int64_t n = rows * width;
  if (n <= 0) return;
  check_whole_blocks("quantize_q8_1_rows", n);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, quantize_q8_1_kernel, x, out, n);
  exit_on_stage_error("quantize_q8_1_rows");
}

void quantize_q8_1_rows_copy(const float* x, int64_t rows, int64_t width, block_q8_1* out,
                             const uint32_t* src, uint32_t* dst, int32_t count, cudaStream_t stream) {
  const int64_t n = rows * width > 0 ? rows * width : 0;
  const int64_t qb = (n + 255) / 256;
  const int64_t blocks = qb + (count > 0 ? (static_cast<int64_t>(count) + 255) / 256 : 0);
  if (blocks == 0) return;
  check_whole_blocks("quantize_q8_1_rows_copy", n);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(blocks));
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, quantize_q8_1_copy_kernel, x, out, n, static_cast<uint32_t>(qb), src, dst, count);
  exit_on_stage_error("quantize_q8_1_rows_copy");
}

}  // namespace trevik::kernels
