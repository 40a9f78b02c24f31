// MXFP8 prompt experts: planning, activation quantizers and the grouped product.
#include "prefill/lowp/moe_mxfp8.h"

#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_coding.cuh"

namespace trevik::prefill::mxfp8 {

namespace {

using namespace lowp;
using kernels::cvt_ue8m0x2_rp;

void check(cudaError_t launched, const char* step) {
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fatal("prefill mxfp8: %s: %s", step, cudaGetErrorString(error));
}

__global__ void plan_blocks_kernel(const int32_t* row_offsets, int experts, int32_t* blk_off) {
  __shared__ int32_t sums[1025];
  if (threadIdx.x == 0) {
    int32_t b = 0;
    for (int e = 0; e < experts; ++e) {
      sums[e] = b;
      b += (row_offsets[e + 1] - row_offsets[e] + 127) / 128;
    }
    sums[experts] = b;
  }
  __syncthreads();
  for (int e = static_cast<int>(threadIdx.x); e <= experts; e += static_cast<int>(blockDim.x)) blk_off[e] = sums[e];
}


// One warp per 128 values of a row, four lanes' values a lane, eight lanes a 32-value group.
template <class T>
__global__ void quantize_mxfp8_kernel(const T* source, int64_t rows, int k, int64_t ld, uint8_t* codes,
                                      uint8_t* scales) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int w = static_cast<int>(blockIdx.y) * static_cast<int>(blockDim.x / 32) + static_cast<int>(threadIdx.x / 32);
  const int64_t r = blockIdx.x;
  if (w >= k / 128 || r >= rows) return;
  const int c0 = w * 128 + lane * 4;
  float v[4];
  float m = 0.0f;
  for (int i = 0; i < 4; ++i) {
    v[i] = load_value(source + r * ld + c0 + i);
    m = fmaxf(m, fabsf(v[i]));
  }
  for (int o = 4; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  const uint8_t e = static_cast<uint8_t>(cvt_ue8m0x2_rp(0.0f, m / 448.0f) & 0xffu);
  const float scale = ue8m0_value(e);
  for (int i = 0; i < 4; ++i) codes[r * k + c0 + i] = static_cast<uint8_t>(cvt_e4m3x2(0.0f, v[i] / scale) & 0xffu);
  if (lane % 8 == 0) scales[r * (k / 32) + c0 / 32] = e;
}

struct GemmArgs {
  const uint8_t* expert_base;
  const uint8_t* const* expert_table;
  int64_t expert_stride;
  int64_t matrix_offset;
  const uint8_t* a;
  const uint8_t* a_scales;
  const int32_t* row_offsets;
  const int32_t* blk_off;
  const int32_t* token_rows;
  const int32_t* dst_rows;
  float* out;
  __half* out_f16;
  int64_t ldo;
  int32_t experts;
  int32_t k;
  int32_t half_n;
  float act_params[2];
  uint8_t gelu;
};

constexpr int kSmem = 70656;
constexpr int kStep = 32;

// 128 sorted rows of one expert by 128 weight rows (gate/up: 64 gate rows and the matching up
// rows), decoded 32 columns at a time into shared memory; each thread keeps 8 rows by 8 weight
// rows of sums.
template <bool TokenRows, bool Gate>
__global__ void __launch_bounds__(256) gemm_kernel(const GemmArgs p) {
  float* a_s = kernels::dynamic_smem<float>();  // [128][kStep + 1]
  float* w_s = a_s + 128 * (kStep + 1);          // [128][kStep + 1]
  const int tid = static_cast<int>(threadIdx.x);
  const int y = static_cast<int>(blockIdx.y);
  if (y >= p.blk_off[p.experts]) return;
  int lo = 0, hi = p.experts;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (p.blk_off[mid] <= y) lo = mid; else hi = mid;
  }
  const int e = lo;
  const int64_t row0 = p.row_offsets[e] + static_cast<int64_t>(y - p.blk_off[e]) * 128;
  const int64_t row_end = p.row_offsets[e + 1];
  if (row0 >= row_end) return;
  const uint8_t* matrix =
      (p.expert_table ? p.expert_table[e] : p.expert_base + e * p.expert_stride) + p.matrix_offset;
  const int64_t k = p.k, row_bytes = k / 128 * 132;
  const int col = static_cast<int>(blockIdx.x);
  auto weight_row = [&](int l) -> int64_t {
    if constexpr (Gate) return l < 64 ? col * 64 + l : p.half_n + col * 64 + (l - 64);
    return static_cast<int64_t>(col) * 128 + l;
  };
  const int rg = tid / 16, cg = tid % 16;
  int cols[8];
  for (int i = 0; i < 8; ++i) cols[i] = Gate ? (i < 4 ? cg * 4 + i : 64 + cg * 4 + i - 4) : cg * 8 + i;
  float acc[8][8] = {};
  for (int64_t k0 = 0; k0 < k; k0 += kStep) {
    for (int idx = tid; idx < 256 * kStep; idx += 256) {
      const int line = idx / kStep, c = idx % kStep;
      const int64_t kk = k0 + c;
      if (line < 128) {
        const int64_t i = row0 + line;
        float v = 0.0f;
        if (i < row_end) {
          const int64_t src = TokenRows ? p.token_rows[i] : i;
          v = e4m3_value(p.a[src * k + kk]) * ue8m0_value(p.a_scales[src * (k / 32) + kk / 32]);
        }
        a_s[line * (kStep + 1) + c] = v;
      } else {
        const uint8_t* block = matrix + weight_row(line - 128) * row_bytes + (kk / 128) * 132;
        w_s[(line - 128) * (kStep + 1) + c] = e4m3_value(block[4 + kk % 128]) * ue8m0_value(block[(kk % 128) / 32]);
      }
    }
    __syncthreads();
    for (int kk = 0; kk < kStep; ++kk) {
      float av[8], wv[8];
      for (int i = 0; i < 8; ++i) av[i] = a_s[(rg * 8 + i) * (kStep + 1) + kk];
      for (int j = 0; j < 8; ++j) wv[j] = w_s[cols[j] * (kStep + 1) + kk];
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) acc[i][j] += av[i] * wv[j];
    }
    __syncthreads();
  }
  for (int i = 0; i < 8; ++i) {
    const int64_t r = row0 + rg * 8 + i;
    if (r >= row_end) break;
    const int64_t orow = p.dst_rows ? p.dst_rows[r] : r;
    for (int j = 0; j < (Gate ? 4 : 8); ++j) {
      const float v = Gate ? gated_value(acc[i][j], acc[i][4 + j], p.gelu != 0, p.act_params[0], p.act_params[1])
                           : acc[i][j];
      const int64_t at = orow * p.ldo + (Gate ? col * 64 + cg * 4 + j : static_cast<int64_t>(col) * 128 + cg * 8 + j);
      if (p.out) p.out[at] = v;
      else p.out_f16[at] = __float2half_rn(v);
    }
  }
}

bool raised[64];

template <class T>
void quantize_launch(const T* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination, cudaStream_t stream,
                     const char* step) {
  const QuantShape q = quant_shape(k);
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows), static_cast<unsigned>(q.blocks_per_row));
  shape.block = dim3(static_cast<unsigned>(q.threads));
  shape.stream = stream;
  check(kernels::launch(shape, quantize_mxfp8_kernel<T>, source, rows, static_cast<int>(k), ld, destination,
                        destination + (rows * k + 15) / 16 * 16),
        step);
}

}  // namespace

void plan_blocks(const int32_t* row_offsets, int experts, int32_t* blk_off, cudaStream_t stream) {
  if (experts < 1 || experts > 1024) fatal("prefill mxfp8: plan_blocks n=%d", experts);
  int threads = 1;
  while (threads < experts) threads *= 2;
  kernels::LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(threads));
  shape.stream = stream;
  check(kernels::launch(shape, plan_blocks_kernel, row_offsets, experts, blk_off), "plan_blocks");
}

void quantize_tokens(const float* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                     cudaStream_t stream) {
  if (rows <= 0) return;
  if (k % 128 != 0 || k <= 0) fatal("prefill mxfp8: quantize_tokens cols %lld", static_cast<long long>(k));
  quantize_launch(source, rows, k, ld, destination, stream, "quantize_tokens");
}

void quantize_f16(const __half* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                  cudaStream_t stream) {
  if (rows <= 0) return;
  if (k % 128 != 0 || k <= 0) fatal("prefill mxfp8: quantize_f16 cols %lld", static_cast<long long>(k));
  quantize_launch(reinterpret_cast<const unsigned short*>(source), rows, k, ld, destination, stream, "quantize_f16");
}

void run(const GemmDesc& d, cudaStream_t stream) {
  if (d.blocks <= 0 || d.experts <= 0) return;
  if (d.n % 128 != 0 || d.k % 128 != 0 || d.n <= 0 || d.k <= 0 || d.experts > 1024)
    fatal("prefill mxfp8: bad shape [%lld x %lld] n=%d", static_cast<long long>(d.n), static_cast<long long>(d.k),
          d.experts);
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    (void)cudaGetLastError();
    device = 0;
  }
  if (device < 0 || device > 63) fatal("prefill mxfp8: device %d out of range", device);
  if (!raised[device]) {
    const cudaError_t a = cudaFuncSetAttribute(gemm_kernel<true, true>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem);
    const cudaError_t b = cudaFuncSetAttribute(gemm_kernel<true, false>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem);
    const cudaError_t c = cudaFuncSetAttribute(gemm_kernel<false, true>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem);
    const cudaError_t e = cudaFuncSetAttribute(gemm_kernel<false, false>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem);
    if (a != cudaSuccess || b != cudaSuccess || c != cudaSuccess || e != cudaSuccess)
      fatal("prefill mxfp8: shared-memory opt-in failed");
    raised[device] = true;
  }
  GemmArgs p{};
  p.expert_base = d.expert_base;
  p.expert_table = d.expert_table;
  p.expert_stride = d.expert_stride;
  p.matrix_offset = d.matrix_offset;
  p.a = d.a;
  p.a_scales = d.a + (d.k * d.a_rows + 15) / 16 * 16;
  p.row_offsets = d.row_offsets;
  p.blk_off = d.blk_off;
  p.token_rows = d.token_rows;
  p.dst_rows = d.dst_rows;
  p.out = d.out;
  p.out_f16 = d.out_f16;
  p.ldo = d.ldo;
  p.experts = d.experts;
  p.k = static_cast<int32_t>(d.k);
  p.half_n = static_cast<int32_t>(d.n / 2);
  p.act_params[0] = d.act_params[0];
  p.act_params[1] = d.act_params[1];
  p.gelu = d.gelu;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(d.n / 128), static_cast<unsigned>(d.blocks));
  shape.block = dim3(256);
  shape.smem = kSmem;
  shape.stream = stream;
  void (*kernel)(const GemmArgs) = d.token_rows ? (d.gate ? gemm_kernel<true, true> : gemm_kernel<true, false>)
                                                : (d.gate ? gemm_kernel<false, true> : gemm_kernel<false, false>);
  check(kernels::launch(shape, kernel, p), "run");
}

}  // namespace trevik::prefill::mxfp8
