// The builds of the gate/up kernels that give each warp two adjacent rows: the fixed-width kernel
// of the IQ types and Q2_0 at n_embd 2560 and 5120, and the NVFP4 kernel at n_embd 2048.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>

#include <type_traits>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_builds/row_builds.h"
#include "kernels/experts/row_passes.h"

namespace trevik::kernels {
namespace {

// Rows r0 and r0 + 1 of one matrix, decoded as type T. Lane l owns, of both rows, the units
// l + 32 i below 64 (k_blocks 80) or below 160; with k_blocks 80 it also owns unit 64 + l mod 16
// of row r0 (lanes 0-15) or r0 + 1 (lanes 16-31), whose contribution lanes 16-31 pass to lane
// l - 16. Entry j's totals (value 2j + row of the sums over the warp) are stored by the lanes
// that hold them.
template <int T, int k_blocks, int N>
__device__ __forceinline__ void pair_pass(const uint8_t* row0, int64_t pitch, const void* grid,
                                          const block_q8_1* input_q8, const int32_t* input_rows, int32_t e0,
                                          int n, unsigned lane, float* dst, int64_t n_ff) {
  constexpr int bb = block_bytes_of(T), upb = block_units(T);
  static_assert(unit_values(T) == 32, "two-row kernels take 32-value units");
  const block_q8_1* base[N];
  for (int j = 0; j < N; ++j)
    base[j] = input_q8 + static_cast<int64_t>(__ldg(input_rows + e0 + (j < n ? j : n - 1))) * k_blocks;
  const uint8_t* rows[2] = {row0, row0 + pitch};
  float acc[2][N];
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < N; ++j) acc[h][j] = 0.0f;
  auto unit = [&](int h, int k, float* sums) {
    const block_q8_1* cols[N];
    for (int j = 0; j < N; ++j) cols[j] = base[j] + (k / upb) * (block_values(T) / 32);
    unit_dot<T, N>(rows[h] + (k / upb) * bb, k % upb, cols, sums, grid);
  };
  constexpr int full = k_blocks == 80 ? 64 : 160;
  for (int k = static_cast<int>(lane); k < full; k += 32) {
    unit(0, k, acc[0]);
    unit(1, k, acc[1]);
  }
  if constexpr (k_blocks == 80) {
    const int k = 64 + static_cast<int>(lane % 16);
    if (lane < 16) {
      unit(0, k, acc[0]);
    }
    float passed[N];
    for (int j = 0; j < N; ++j) passed[j] = 0.0f;
    if (lane >= 16) unit(1, k, passed);
    for (int j = 0; j < N; ++j) {
      const float v = __shfl_down_sync(0xffffffffu, passed[j], 16);
      if (lane < 16) acc[1][j] += v;
    }
  }
  float v[2 * N];
  for (int j = 0; j < N; ++j)
    for (int h = 0; h < 2; ++h) v[2 * j + h] = acc[h][j];
  const float total = lane_scatter<32, 2 * N, LanePairs::neighbours>(v, lane);
  const int i = lane_scatter_index<32, 2 * N, LanePairs::neighbours>(lane);
  if (i / 2 < n && lane == lane_scatter_owner<32, 2 * N, LanePairs::neighbours>(i))
    dst[(e0 + i / 2) * n_ff + i % 2] = total;
}

template <int GateT, int UpT, int k_blocks>
__global__ void __launch_bounds__(256)
    native_gu2_kernel(const uint64_t* expert_blobs, const int32_t* group_starts, const int32_t* group_count,
                      const int32_t* input_rows, const block_q8_1* input_q8, NativeExpertLayout layout,
                      float* gate_out, float* up_out) {
  launch_dependents();
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  constexpr bool staged = lattice_bytes(GateT) > 0;
  __shared__ __align__(16) uint8_t s_grid_buf[staged ? lattice_bytes(GateT) : 16];
  if constexpr (staged) {
    stage_lattice<GateT>(s_grid_buf, threadIdx.x, blockDim.x);
    __syncthreads();
  }
  const int64_t n_ff = layout.n_ff;
  const int64_t r0 = static_cast<int64_t>(blockIdx.x) * 16 + 2 * (threadIdx.x / 32);
  if (r0 >= 2 * n_ff) return;
  const unsigned lane = threadIdx.x % 32;
  const bool is_gate = r0 < n_ff;
  constexpr int max_pass = k_blocks == 80 ? 6 : 3;
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    if (first >= end) continue;
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[g]);
    for (int32_t e0 = first; e0 < end; e0 += max_pass) {
      const int n = end - e0 < max_pass ? end - e0 : max_pass;
      auto run = [&](auto type_tag, const uint8_t* row, int64_t pitch, const void* grid, float* dst) {
        constexpr int T = decltype(type_tag)::value;
        if (n == 1)
          pair_pass<T, k_blocks, 1>(row, pitch, grid, input_q8, input_rows, e0, n, lane, dst, n_ff);
        else if (n == 2)
          pair_pass<T, k_blocks, 2>(row, pitch, grid, input_q8, input_rows, e0, n, lane, dst, n_ff);
        else
          pair_pass<T, k_blocks, max_pass>(row, pitch, grid, input_q8, input_rows, e0, n, lane, dst, n_ff);
      };
      if (is_gate) {
        const void* grid = staged ? static_cast<const void*>(s_grid_buf) : lattice<GateT>();
        run(std::integral_constant<int, GateT>{}, blob + r0 * layout.gate_row_bytes, layout.gate_row_bytes,
            grid, gate_out + r0);
      } else {
        const void* grid = UpT == GateT && staged ? static_cast<const void*>(s_grid_buf) : lattice<UpT>();
        run(std::integral_constant<int, UpT>{}, blob + layout.up_offset + (r0 - n_ff) * layout.up_row_bytes,
            layout.up_row_bytes, grid, up_out + (r0 - n_ff));
      }
    }
  }
}

// NVFP4 at n_embd 2048: two adjacent rows per warp, 128 units per row, lane l owning units l,
// l + 32, l + 64 and l + 96. A group of one entry takes both rows in one pass; larger groups
// take row r0, then r0 + 1, one entry at a time.
template <int T, int units>
__global__ void __launch_bounds__(256)
    native_gu_rows2_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                           const int32_t* group_count, const int32_t* input_rows, const block_q8_1* input_q8,
                           NativeExpertLayout layout, float* gate_out, float* up_out) {
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  if (count <= static_cast<int32_t>(gridDim.y)) launch_dependents();
  const int64_t n_ff = layout.n_ff;
  const int64_t r0 = static_cast<int64_t>(blockIdx.x) * 16 + 2 * (threadIdx.x / 32);
  if (r0 >= 2 * n_ff) return;
  const unsigned lane = threadIdx.x % 32;
  const bool is_gate = r0 < n_ff;
  const int64_t pitch = layout.gate_row_bytes, in_pitch = layout.n_embd / 32;
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[g]);
    const float scale = *reinterpret_cast<const float*>(blob + layout.blob_bytes - (is_gate ? 16 : 12));
    if (first >= end) continue;
    const uint8_t* row = is_gate ? blob + r0 * pitch : blob + layout.up_offset + (r0 - n_ff) * pitch;
    float* dst = is_gate ? gate_out + r0 : up_out + (r0 - n_ff);
    if (end - first == 1) {
      const block_q8_1* in = input_q8 + static_cast<int64_t>(__ldg(input_rows + first)) * in_pitch;
      float acc[2] = {0.0f, 0.0f};
      for (int k = static_cast<int>(lane); k < units; k += 32) {
        const block_q8_1* cols[1] = {in + (k / block_units(T)) * (block_values(T) / 32)};
        unit_dot<T, 1>(row + (k / block_units(T)) * block_bytes_of(T), k % block_units(T), cols, &acc[0],
                       lattice<T>());
        unit_dot<T, 1>(row + pitch + (k / block_units(T)) * block_bytes_of(T), k % block_units(T), cols,
                       &acc[1], lattice<T>());
      }
      const float total = lane_scatter<32, 2, LanePairs::neighbours>(acc, lane);
      const int h = lane_scatter_index<32, 2, LanePairs::neighbours>(lane);
      if (lane == lane_scatter_owner<32, 2, LanePairs::neighbours>(h)) dst[first * n_ff + h] = total * scale;
      continue;
    }
    for (int h = 0; h < 2; ++h) {
      const RowIo io{input_q8, input_rows, in_pitch, nullptr, dst + h, n_ff};
      for (int32_t e = first; e < end; ++e)
        row_pass<T, units, 32, 1, 1>(row + h * pitch, units, lattice<T>(), io, e, 1, lane, scale);
    }
  }
}

LaunchShape plain_shape(dim3 grid, cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(256);
  shape.stream = stream;
  return shape;
}

}  // namespace

template <int G, int U, int K>
void gu2_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const GateUpArgs& a) {
  launch(plain_shape(grid, stream), native_gu2_kernel<G, U, K>, a.expert_blobs, a.group_starts, a.group_count,
         a.input_rows, a.input_q8, layout, a.gate_out, a.up_out);
}

void gu_rows2_build(dim3 grid, cudaStream_t stream, const NativeExpertLayout& layout, const GateUpArgs& a) {
  launch(plain_shape(grid, stream), native_gu_rows2_kernel<40, 128>, a.expert_blobs, a.group_starts,
         a.group_count, a.input_rows, a.input_q8, layout, a.gate_out, a.up_out);
}

TREVIK_GU2_INSTANCES

}  // namespace trevik::kernels
