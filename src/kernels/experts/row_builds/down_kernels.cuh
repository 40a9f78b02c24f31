// The down kernels of the routed experts: the default kernel (R output rows per block, one warp
// per row at a time, up to six entries per pass over a row's weights) and the narrow-row kernel,
// with their launchers (row_builds.h). Both are launched as dependent launches: they wait for the
// activation kernel before reading the entries' rows. down_multi.cu and down_sub8.cu include
// this file and build the listed instances.
#pragma once

#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_builds/row_builds.h"
#include "kernels/experts/row_passes.h"

namespace trevik::kernels {
namespace {

// Activation blocks per entry row of the down input, and units per down row.
__host__ __device__ inline int64_t down_input_blocks(int32_t type, int64_t n_ff) {
  return type == 46 ? (n_ff + 127) / 128 * 4 : n_ff / 32;
}

// Group g's down row r and its NVFP4 tensor scale.
struct DownRow {
  const uint8_t* row;
  float scale;
};

template <int T>
__device__ __forceinline__ DownRow down_row(const uint64_t* expert_blobs, int32_t g,
                                            const NativeExpertLayout& l, int64_t r) {
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[g]);
  DownRow d{blob + l.down_offset + r * l.down_row_bytes, 1.0f};
  if constexpr (T == 40) d.scale = *reinterpret_cast<const float*>(blob + l.blob_bytes - 8);
  return d;
}

// Prologue of the down kernels: the block's first rows of its first group (R rows from
// blockIdx.x x R) are prefetched into L2, one 128-byte line per thread and step, since they do
// not depend on the preceding kernel; then the wait for it, then the release of the next one.
template <bool pdl>
__device__ __forceinline__ void down_prologue(const uint64_t* expert_blobs, const NativeExpertLayout& l,
                                              int rows) {
  const int64_t first = static_cast<int64_t>(blockIdx.x) * rows;
  const int64_t m = l.n_embd - first < rows ? l.n_embd - first : rows;
  if (m > 0) {
    const uint8_t* p =
        reinterpret_cast<const uint8_t*>(expert_blobs[blockIdx.y]) + l.down_offset + first * l.down_row_bytes;
    const int64_t bytes = m * l.down_row_bytes;
    for (int64_t off = static_cast<int64_t>(threadIdx.x) * 128; off < bytes; off += 32768)
      prefetch_l2(p + off);
  }
  if constexpr (pdl) {
    grid_dependency_wait();
    launch_dependents();
  }
}

// n_ff = 640 (20 activation blocks per entry): every pass first stages its entries' activation
// rows (720 bytes each) in shared memory, which all rows of the block then read. Lanes per row:
// 8 for types 6, 7, 20 and 40, 16 for type 42, a warp for the others.
template <int T>
__device__ __forceinline__ void down_staged_640(const uint64_t* expert_blobs, const int32_t* group_starts,
                                                int32_t count, const int32_t* entry_rows,
                                                const block_q8_1* hidden_q8, const NativeExpertLayout& l,
                                                float* out) {
  constexpr int lanes = (T == 6 || T == 7 || T == 20 || T == 40) ? 8 : (T == 42 ? 16 : 32);
  constexpr int parts = lanes == 32 ? 1 : 4;
  constexpr int rows = 256 / lanes;
  __shared__ __align__(16) uint32_t s_hq_buf[6 * 720 / 4];
  const int64_t r = static_cast<int64_t>(blockIdx.x) * rows + threadIdx.x / lanes;
  const bool has_row = r < l.n_embd;
  const unsigned lane = threadIdx.x % lanes;
  const int U = 640 / unit_values(T);
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    const DownRow d = down_row<T>(expert_blobs, g, l, has_row ? r : 0);
    for (int32_t e0 = first; e0 < end; e0 += 6) {
      const int n = end - e0 < 6 ? end - e0 : 6;
      __syncthreads();  // the previous pass is done with the buffer
      const uint32_t* src = reinterpret_cast<const uint32_t*>(hidden_q8 + static_cast<int64_t>(e0) * 20);
      for (int i = static_cast<int>(threadIdx.x); i < n * 180; i += static_cast<int>(blockDim.x))
        s_hq_buf[i] = src[i];
      __syncthreads();
      if (!has_row) continue;
      const RowIo io{
          reinterpret_cast<const block_q8_1*>(s_hq_buf), nullptr, 20, entry_rows, out + r, l.n_embd, e0};
      row_pass_n<T, 0, lanes, parts>(d.row, U, lattice<T>(), io, e0, n, lane, d.scale);
    }
  }
}

template <int T, bool pdl, int units>
__global__ void __launch_bounds__(256)
    native_down_multi_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                             const int32_t* group_count, const int32_t* entry_rows,
                             const block_q8_1* hidden_q8, NativeExpertLayout layout, float* out) {
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  const int64_t kb = down_input_blocks(T, layout.n_ff);
  down_prologue<pdl>(expert_blobs, layout,
                     units == 0 && kb == 20 ? native_down_rows_per_block(layout.n_ff, T) : 8);
  if (units == 0 && kb == 20) {
    down_staged_640<T>(expert_blobs, group_starts, count, entry_rows, hidden_q8, layout, out);
    return;
  }
  const unsigned lane = threadIdx.x % 32;
  const int U = units ? units : static_cast<int>(T == 46 ? kb * 4 : layout.n_ff / unit_values(T));
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (r >= layout.n_embd) return;
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    if (first >= end) continue;
    const DownRow d = down_row<T>(expert_blobs, g, layout, r);
    const RowIo io{hidden_q8, nullptr, kb, entry_rows, out + r, layout.n_embd};
    row_passes<T, units>(d.row, U, lattice<T>(), io, first, end, lane, d.scale);
  }
}

// Narrow rows: eight lanes per row, 32 rows per block, four partial sums per entry.
template <int T, bool pdl, int units>
__global__ void __launch_bounds__(256)
    native_down_sub8_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                            const int32_t* group_count, const int32_t* entry_rows,
                            const block_q8_1* hidden_q8, NativeExpertLayout layout, float* out) {
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  down_prologue<pdl>(expert_blobs, layout, 32);
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 32 + threadIdx.x / 8;
  // A group of eight lanes whose row is past the end has nothing to do; it stays for the
  // shuffles of its warp but stores nothing.
  const bool has_row = r < layout.n_embd;
  const unsigned lane = threadIdx.x % 8;
  const int64_t kb = down_input_blocks(T, layout.n_ff);
  const int U = units ? units : static_cast<int>(T == 46 ? kb * 4 : layout.n_ff / unit_values(T));
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    if (first >= end) continue;
    const DownRow d = down_row<T>(expert_blobs, g, layout, has_row ? r : 0);
    float dummy = 0.0f;
    const RowIo io{
        hidden_q8, nullptr, kb, entry_rows, has_row ? out + r : &dummy, has_row ? layout.n_embd : 0};
    if (has_row) {
      row_passes<T, units, 8, 4>(d.row, U, lattice<T>(), io, first, end, lane, d.scale);
    } else {
      const RowIo none{hidden_q8, nullptr, kb, nullptr, &dummy, 0};
      row_passes<T, units, 8, 4>(d.row, U, lattice<T>(), none, first, end, lane, d.scale);
    }
  }
}

}  // namespace

template <int T, int units>
void down_multi_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const DownArgs& a) {
  launch_dependent(grid, dim3(256), 0, stream, native_down_multi_kernel<T, true, units>, a.expert_blobs,
                   a.group_starts, a.group_count, a.entry_rows, a.hidden_q8, layout, a.out);
}

template <int T, int units>
void down_sub8_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const DownArgs& a) {
  launch_dependent(grid, dim3(256), 0, stream, native_down_sub8_kernel<T, true, units>, a.expert_blobs,
                   a.group_starts, a.group_count, a.entry_rows, a.hidden_q8, layout, a.out);
}

}  // namespace trevik::kernels
