// The prompt path's attention input preparation (attn_prepare_kernel) and the 19-row ring store.
#include <algorithm>
#include <stdexcept>

#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/prepare_device.cuh"
#include "trevik/kernels/launch.h"

namespace trevik::models::inkling2 {
namespace {

// Block = one row of one sequence; warp g: key and value head g, then query heads 3g..3g+2 with
// their bias coefficients and sinks. The rings are read, not written.
__global__ void __launch_bounds__(256) attn_prepare_kernel(const __grid_constant__ AttnPrep a) {
  const int r = blockIdx.x, g = threadIdx.x / 32;
  const int p = a.positions[r];
  float raw[4], out[4];
  const dev::History hk{a.rows_b, a.stride_b, a.c0, 0}, hv{a.rows_c, a.stride_c, a.c1, 0};
  dev::prepare_kv(a, 0, hk, r, p, g, static_cast<uint8_t*>(a.k_cache), raw, out);
  dev::prepare_kv(a, 1, hv, r, p, g, static_cast<uint8_t*>(a.v_cache), raw, out);
  for (int j = 0; j < 3; ++j) dev::prepare_query(a, r, p, 3 * g + j, out, true);
  dev::prepare_coefs(a, r, p, g, nullptr, true);
}

__global__ void __launch_bounds__(256)
    ring_store_kernel(const float* src, int src_stride, int src_offset, int width, const int32_t* positions,
                      int rows, float* ring) {
  const int r = blockIdx.y + max(rows, dev::kRingRows) - dev::kRingRows;
  const int slot = positions[r] % dev::kRingRows;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < width; i += gridDim.x * blockDim.x)
    ring[static_cast<int64_t>(slot) * width + i] = src[static_cast<int64_t>(r) * src_stride + src_offset + i];
}

}  // namespace

void ring_store(const float* src, int src_stride, int src_offset, int width, const int32_t* positions,
                int rows, float* ring, cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3((width + 255) / 256, std::min(rows, dev::kRingRows));
  shape.block = dim3(256);
  shape.stream = stream;
  kernels::launch(shape, ring_store_kernel, src, src_stride, src_offset, width, positions, rows, ring);
}

void attn_prepare(const AttnPrep& prep, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(rows);
  shape.block = dim3(256);
  shape.stream = stream;
  kernels::launch(shape, attn_prepare_kernel, prep);
  check_launch("attn_prepare");
  ring_store(prep.rows_b, static_cast<int>(prep.stride_b), 0, 1024, prep.positions, rows, prep.c0, stream);
  ring_store(prep.rows_c, static_cast<int>(prep.stride_c), 0, 1024, prep.positions, rows, prep.c1, stream);
  check_launch("attn_prepare/rings");
}

}  // namespace trevik::models::inkling2
