// The tensor-core gate/up and IQ3_S products. A warp multiplies 16 weight rows with up to 8
// activation columns per 32-value unit (lane g = lane / 4, t = lane % 4 holds rows g and g + 8,
// values 4t.. and 16 + 4t.. of the unit, columns 2t and 2t + 1 of the result) and keeps a 16 x 8
// float partial; the block adds the warps' partials in a fixed order.
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/mma_forms.h"
#include "kernels/native/tc_core.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels {
namespace {

constexpr int kIq3xxsBlock = 98;
constexpr int kIq3sBlock = 110;

__device__ __forceinline__ uint32_t dm_ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Values p..p+3 (p a multiple of 4) of 32-value unit u of an IQ3_XXS row: grid magnitudes with
// the signs of the unit's packed sign indices.
__device__ __forceinline__ uint32_t iq3xxs_values4(const uint8_t* row, int u, int p, const uint32_t* grid) {
  const uint8_t* b = row + kIq3xxsBlock * (u >> 3);
  const int ib = u & 7, l = p >> 3, j = (p >> 2) & 1;
  const uint32_t g = grid[b[2 + 8 * ib + 2 * l + j]];
  const uint32_t aux = dm_ld32(b + 66 + 4 * ib);
  const int signs = block_tables::ksigns_iq2xs[(aux >> (7 * l)) & 127] >> (4 * j);
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    const int mag = static_cast<int>((g >> (8 * i)) & 0xFF);
    out |= (static_cast<uint32_t>((signs >> i) & 1 ? -mag : mag) & 0xFF) << (8 * i);
  }
  return out;
}

// The unit's scale: value = d / 4 x (2 ls + 1) x code, ls the top four bits of its sign word.
__device__ __forceinline__ void iq3xxs_scale(const uint8_t* row, int u, float& a, int& s) {
  const uint8_t* b = row + kIq3xxsBlock * (u >> 3);
  a = __half2float(__ushort_as_half(static_cast<uint16_t>(b[0] | b[1] << 8))) * 0.25f;
  s = 2 * static_cast<int>(dm_ld32(b + 66 + 4 * (u & 7)) >> 28) + 1;
}

}  // namespace

__global__ void __launch_bounds__(256, 2)
    native_gu_mma_kernel(const uint64_t* blobs, const int32_t* gstart, const int32_t* n_groups, const int32_t* tok,
                         const block_q8_1* q8, NativeExpertLayout layout, float* gate_out, float* up_out) {
  __shared__ __align__(16) uint32_t s_grid[256];
  __shared__ float s_part[8 * 128];
  const int32_t count = __ldg(n_groups);
  if (static_cast<int32_t>(blockIdx.y) >= count) return;
  stage_lattice<18>(s_grid, threadIdx.x, blockDim.x);
  __syncthreads();
  const int64_t n_ff = layout.n_ff;
  const int bpc = static_cast<int>(layout.n_embd / 32);
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane >> 2, t = lane & 3;
  const int tile = warp & 1, slice = warp >> 1;
  const int64_t r32 = static_cast<int64_t>(blockIdx.x) * 32;
  const bool is_gate = r32 < n_ff;
  const int64_t rr = (is_gate ? r32 : r32 - n_ff) + 16 * tile;  // first row of this warp's tile
  float* out = is_gate ? gate_out : up_out;
  for (int32_t grp = blockIdx.y; grp < count; grp += gridDim.y) {
    const int32_t first = __ldg(gstart + grp), end = __ldg(gstart + grp + 1);
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(blobs[grp]);
    const uint8_t* base = is_gate ? blob : blob + layout.up_offset;
    const uint8_t* row0 = base + (rr + g) * layout.gate_row_bytes;
    const uint8_t* row1 = row0 + 8 * layout.gate_row_bytes;
    for (int32_t c0 = first; c0 < end; c0 += 8) {
      const int ncols = end - c0 < 8 ? end - c0 : 8;
      const block_q8_1* xg = g < ncols ? q8 + static_cast<int64_t>(__ldg(tok + c0 + g)) * bpc : nullptr;
      const block_q8_1* xd[2];
      for (int i = 0; i < 2; ++i)
        xd[i] = 2 * t + i < ncols ? q8 + static_cast<int64_t>(__ldg(tok + c0 + 2 * t + i)) * bpc : nullptr;
      float acc[4] = {0.f, 0.f, 0.f, 0.f};
      for (int u = slice; u < bpc; u += 4) {
        unsigned a[4];
        a[0] = iq3xxs_values4(row0, u, 4 * t, s_grid);
        a[1] = iq3xxs_values4(row1, u, 4 * t, s_grid);
        a[2] = iq3xxs_values4(row0, u, 16 + 4 * t, s_grid);
        a[3] = iq3xxs_values4(row1, u, 16 + 4 * t, s_grid);
        float sa[2];
        int ss[2];
        iq3xxs_scale(row0, u, sa[0], ss[0]);
        iq3xxs_scale(row1, u, sa[1], ss[1]);
        unsigned b[2] = {0, 0};
        if (xg) {
          b[0] = dm_ld32(reinterpret_cast<const uint8_t*>(xg[u].qs + 4 * t));
          b[1] = dm_ld32(reinterpret_cast<const uint8_t*>(xg[u].qs + 16 + 4 * t));
        }
        float dx[2];
        for (int i = 0; i < 2; ++i) dx[i] = xd[i] ? __half2float(__ushort_as_half(xd[i][u].d)) : 0.f;
        const int zero[4] = {0, 0, 0, 0};
        int dot[4];
        mma_m16n8k32_s8s8_s32(dot, a, b, zero);
        for (int i = 0; i < 4; ++i)
          acc[i] = fmaf(dx[i & 1], sa[i >> 1] * static_cast<float>(ss[i >> 1] * dot[i]), acc[i]);
      }
      native::tc_store_partial(s_part + warp * 128, acc, lane);
      __syncthreads();
      {
        const int e = threadIdx.x & 127, tl = threadIdx.x >> 7;  // tile tl's element e
        const int col = e & 7;
        if (col < ncols) {
          const float v = ((s_part[tl * 128 + e] + s_part[(2 + tl) * 128 + e]) + s_part[(4 + tl) * 128 + e]) +
                          s_part[(6 + tl) * 128 + e];
          const int64_t r = (is_gate ? r32 : r32 - n_ff) + 16 * tl + (e >> 3);
          out[static_cast<int64_t>(c0 + col) * n_ff + r] = v;
        }
      }
      __syncthreads();
    }
  }
}

template <int N>
__global__ void __launch_bounds__(256, 2) mmvq_iq3s_mma_kernel(const uint8_t* w, int64_t row_bytes,
                                                               const block_q8_1* q8, float* out, int k,
                                                               int tokens, int rows) {
  __shared__ float s_part[8 * 128];
  uint8_t* smem = dynamic_smem<uint8_t>();  // the IQ3_S grid (2048 bytes), then the activation rows
  uint32_t* grid = reinterpret_cast<uint32_t*>(smem);
  uint8_t* xs = smem + 2048;
  const int ncols = tokens < N ? tokens : N;
  const int bpc = k / 32;
  stage_lattice<21>(grid, threadIdx.x, blockDim.x);
  // The activation rows (a multiple of 288 bytes each, so of 16) go to shared memory.
  const int xbytes = ncols * bpc * 36;
  const bool async = k >= 512 && (reinterpret_cast<uintptr_t>(w) & 3) == 0 && (row_bytes & 3) == 0 &&
                     (reinterpret_cast<uintptr_t>(q8) & 15) == 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(q8);
  if (async) {
    for (int i = 16 * threadIdx.x; i < xbytes; i += 16 * blockDim.x) cp_async_16(xs + i, src + i);
    cp_async_commit();
    cp_async_wait_all();
  } else {
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
    for (int i = threadIdx.x; i < xbytes / 2; i += blockDim.x) reinterpret_cast<uint16_t*>(xs)[i] = s16[i];
  }
  __syncthreads();
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane >> 2;
  const int r0 = blockIdx.x * 16 + g;
  const int ra = r0 < rows ? r0 : rows - 1, rb = r0 + 8 < rows ? r0 + 8 : rows - 1;
  const uint8_t* row0 = w + static_cast<int64_t>(ra) * row_bytes;
  const uint8_t* row1 = w + static_cast<int64_t>(rb) * row_bytes;
  const native::Q8_1* X = reinterpret_cast<const native::Q8_1*>(xs);
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  for (int u = warp; u < bpc; u += 8) {
    const native::ActUnit x = native::tc_act(X, bpc, u, ncols, lane);
    native::tc_step<native::kTypeIQ3_S>(row0, row1, u, x, acc, lane, grid);
  }
  native::tc_store_partial(s_part + warp * 128, acc, lane);
  __syncthreads();
  if (threadIdx.x < 128) {
    const int e = threadIdx.x, col = e & 7, r = blockIdx.x * 16 + (e >> 3);
    if (col < ncols && r < rows) out[static_cast<int64_t>(col) * rows + r] = native::tc_sum8(s_part, e);
  }
}

template __global__ void mmvq_iq3s_mma_kernel<1>(const uint8_t*, int64_t, const block_q8_1*, float*, int, int, int);
template __global__ void mmvq_iq3s_mma_kernel<2>(const uint8_t*, int64_t, const block_q8_1*, float*, int, int, int);

void dm_gu_mma(const NativeExpertLayout& layout, const GateUpArgs& a, unsigned groups, cudaStream_t stream) {
  if (layout.gate_type != 18 || layout.up_type != 18)
    experts_fatal("dm_gu_mma: gate type %d up type %d, want IQ3_XXS (18)", layout.gate_type, layout.up_type);
  if (layout.n_embd <= 0 || layout.n_embd % 256 != 0 || layout.n_ff <= 0 || layout.n_ff % 32 != 0)
    experts_fatal("dm_gu_mma: n_embd %lld n_ff %lld not supported", static_cast<long long>(layout.n_embd),
                  static_cast<long long>(layout.n_ff));
  if (groups == 0) return;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(2 * layout.n_ff / 32), groups);
  shape.block = dim3(256);
  shape.stream = stream;
  dm_check_launch("native_gu_mma_kernel",
                  launch(shape, native_gu_mma_kernel, a.expert_blobs, a.group_starts, a.group_count, a.input_rows,
                         a.input_q8, layout, a.gate_out, a.up_out));
}

void dm_iq3s_mma(const void* w, int64_t row_bytes, const block_q8_1* q8, float* out, int k, int tokens, int rows,
                 cudaStream_t stream) {
  if (k <= 0 || k % 256 != 0 || tokens < 1 || tokens > 2 || rows <= 0)
    experts_fatal("dm_iq3s_mma: k %d tokens %d rows %d not supported", k, tokens, rows);
  if (row_bytes < static_cast<int64_t>(k / 256) * kIq3sBlock)
    experts_fatal("dm_iq3s_mma: row bytes %lld below the %d of a row", static_cast<long long>(row_bytes),
                  k / 256 * kIq3sBlock);
  const size_t smem = 2048 + static_cast<size_t>(tokens) * (k / 32) * 36;
  if (smem > 48 * 1024) experts_fatal("dm_iq3s_mma: k %d with %d tokens exceeds a block's shared memory", k, tokens);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((rows + 15) / 16));
  shape.block = dim3(256);
  shape.smem = smem;
  shape.stream = stream;
  const uint8_t* wb = static_cast<const uint8_t*>(w);
  const cudaError_t e =
      tokens == 1 ? launch(shape, mmvq_iq3s_mma_kernel<1>, wb, row_bytes, q8, out, k, tokens, rows)
                  : launch(shape, mmvq_iq3s_mma_kernel<2>, wb, row_bytes, q8, out, k, tokens, rows);
  dm_check_launch("mmvq_iq3s_mma_kernel", e);
}

}  // namespace trevik::kernels
