// The default down kernel: R output rows per block (one warp per row at a time), up to six
// entries per pass over a row's weights. Launched as a dependent launch: it waits for the
// activation kernel before reading the entries' rows.
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_passes.h"

namespace trevik::kernels {
namespace {

// Activation blocks per entry row of the down input, and units per down row.
__host__ __device__ inline int64_t down_input_blocks(int32_t type, int64_t n_ff) {
  return type == 46 ? (n_ff + 127) / 128 * 4 : n_ff / 32;
}

template <int T, bool pdl, int units>
__global__ void __launch_bounds__(256)
    native_down_multi_kernel(const uint64_t* expert_blobs, const int32_t* group_starts,
                             const int32_t* group_count, const int32_t* entry_rows,
                             const block_q8_1* hidden_q8, NativeExpertLayout layout, float* out) {
  const int32_t count = __ldg(group_count);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  const int rows_per_block = native_down_rows_per_block(layout.n_ff, T);
  // The first rows of the block's first group could be prefetched into L2 here, before the
  // wait: they do not depend on the preceding kernel.
  if constexpr (pdl) {
    grid_dependency_wait();
    launch_dependents();
  }
  const unsigned lane = threadIdx.x % 32;
  const int64_t kb = down_input_blocks(T, layout.n_ff);
  const int U = units ? units : static_cast<int>(T == 46 ? kb * 4 : layout.n_ff / unit_values(T));
  for (int slot = static_cast<int>(threadIdx.x / 32); slot < rows_per_block; slot += 8) {
    const int64_t r = static_cast<int64_t>(blockIdx.x) * rows_per_block + slot;
    if (r >= layout.n_embd) break;
    for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
      const int32_t first = __ldg(group_starts + g), end = __ldg(group_starts + g + 1);
      if (first >= end) continue;
      const uint8_t* blob = reinterpret_cast<const uint8_t*>(expert_blobs[g]);
      float scale = 1.0f;
      if constexpr (T == 40) scale = *reinterpret_cast<const float*>(blob + layout.blob_bytes - 8);
      const uint8_t* row = blob + layout.down_offset + r * layout.down_row_bytes;
      const RowIo io{hidden_q8, nullptr, kb, entry_rows, out + r, layout.n_embd};
      row_passes<T, units>(row, U, lattice<T>(), io, first, end, lane, scale);
    }
  }
}

using DownKernel = void (*)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*,
                            const block_q8_1*, NativeExpertLayout, float*);

DownKernel down_kernel(int32_t t, int units) {
#define TREVIK_DOWN(T) \
  if (t == T && units == 0) return native_down_multi_kernel<T, true, 0>;
  TREVIK_DOWN(6)
  TREVIK_DOWN(7)
  TREVIK_DOWN(8)
  TREVIK_DOWN(10)
  TREVIK_DOWN(11)
  TREVIK_DOWN(12)
  TREVIK_DOWN(13)
  TREVIK_DOWN(14)
  TREVIK_DOWN(16)
  TREVIK_DOWN(17)
  TREVIK_DOWN(18)
  TREVIK_DOWN(19)
  TREVIK_DOWN(20)
  TREVIK_DOWN(21)
  TREVIK_DOWN(22)
  TREVIK_DOWN(23)
  TREVIK_DOWN(29)
  TREVIK_DOWN(39)
  TREVIK_DOWN(40)
  TREVIK_DOWN(42)
  TREVIK_DOWN(46)
#undef TREVIK_DOWN
  if (t == 39 && units == 128) return native_down_multi_kernel<39, true, 128>;
  return nullptr;
}

}  // namespace

bool down_multi_instance(int32_t down_type, int units) {
  return down_kernel(down_type, units) != nullptr;
}

void launch_down_multi(int32_t down_type, int units, const NativeExpertLayout& layout, const DownArgs& a,
                       unsigned groups, cudaStream_t stream) {
  const int64_t r = native_down_rows_per_block(layout.n_ff, down_type);
  launch_dependent(dim3(static_cast<unsigned>((layout.n_embd + r - 1) / r), groups), dim3(256), 0, stream,
                   down_kernel(down_type, units), a.expert_blobs, a.group_starts, a.group_count, a.entry_rows,
                   a.hidden_q8, layout, a.out);
}

}  // namespace trevik::kernels
