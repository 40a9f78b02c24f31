// The default gate/up kernel's builds: one warp per row of the 2 x n_ff rows of the gate and up
// matrices, up to six entries per pass over a row's weights.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_passes.h"

namespace trevik::kernels {
namespace {

template <int T, bool stage_table, int units>
__global__ void __launch_bounds__(256)
    native_gu_multi_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                           const int32_t* group_count, const int32_t* input_rows, const block_q8_1* input_q8,
                           NativeExpertLayout layout, float* gate_out, float* up_out) {
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  // No gate/up kernel waits for a predecessor; with a fixed unit count and at most one group per
  // block the activation kernel that follows may start its prologue at once.
  if constexpr (units != 0) {
    if (count <= static_cast<int32_t>(gridDim.y)) launch_dependents();
  }
  __shared__ __align__(16) uint8_t s_grid_buf[lattice_bytes(T) > 0 ? lattice_bytes(T) : 16];
  if constexpr (stage_table) {
    stage_lattice<T>(s_grid_buf, threadIdx.x, blockDim.x);
    __syncthreads();
  }
  const int64_t n_ff = layout.n_ff;
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (r >= 2 * n_ff) return;
  const unsigned lane = threadIdx.x % 32;
  const bool is_gate = r < n_ff;
  const int64_t in_pitch = layout.n_embd / 32;
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
    if (first >= end) continue;
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[g]);
    float scale = 1.0f;
    if constexpr (T == 40)
      scale = *reinterpret_cast<const float*>(blob + layout.blob_bytes - (is_gate ? 16 : 12));
    const RowIo io{input_q8, input_rows, in_pitch, nullptr, is_gate ? gate_out + r : up_out + (r - n_ff),
                   n_ff};
    const int64_t pitch = layout.gate_row_bytes;
    const uint8_t* row = is_gate ? blob + r * pitch : blob + layout.up_offset + (r - n_ff) * pitch;
    const void* grid = stage_table ? static_cast<const void*>(s_grid_buf) : lattice<T>();
    const int U = units ? units : static_cast<int>(layout.n_embd / unit_values(T));
    row_passes<T, units>(row, U, grid, io, first, end, lane, scale);
  }
}

using GuKernel = void (*)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*, const block_q8_1*,
                          NativeExpertLayout, float*, float*);

GuKernel gu_kernel(int32_t t, bool stage, int units) {
#define TREVIK_GU(T, S, N) \
  if (t == T && stage == S && units == N) return native_gu_multi_kernel<T, S, N>;
  TREVIK_GU(6, false, 0)
  TREVIK_GU(8, false, 0)
  TREVIK_GU(8, false, 288)
  TREVIK_GU(10, false, 0)
  TREVIK_GU(11, false, 0)
  TREVIK_GU(12, false, 0)
  TREVIK_GU(13, false, 0)
  TREVIK_GU(14, false, 0)
  TREVIK_GU(16, true, 0)
  TREVIK_GU(17, true, 0)
  TREVIK_GU(18, true, 0)
  TREVIK_GU(19, true, 0)
  TREVIK_GU(21, false, 0)
  TREVIK_GU(22, true, 0)
  TREVIK_GU(23, false, 0)
  TREVIK_GU(29, true, 0)
  TREVIK_GU(39, false, 0)
  TREVIK_GU(39, false, 128)
  TREVIK_GU(40, false, 0)
  TREVIK_GU(40, false, 128)
  TREVIK_GU(40, false, 144)
  TREVIK_GU(42, false, 0)
  TREVIK_GU(46, false, 0)
  TREVIK_GU(46, false, 288)
#undef TREVIK_GU
  return nullptr;
}

}  // namespace

bool gu_multi_instance(int32_t gate_type, bool stage_table, int units) {
  return gu_kernel(gate_type, stage_table, units) != nullptr;
}

void launch_gu_multi(int32_t gate_type, bool stage_table, int units, const NativeExpertLayout& layout,
                     const GateUpArgs& a, unsigned groups, cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((2 * layout.n_ff + 7) / 8), groups);
  shape.block = dim3(256);
  shape.stream = stream;
  launch(shape, gu_kernel(gate_type, stage_table, units), a.expert_blobs, a.group_starts, a.group_count,
         a.input_rows, a.input_q8, layout, a.gate_out, a.up_out);
}

}  // namespace trevik::kernels
