// The inkling2 prompt path's row kernels: Q8-plane quantisers, the low-rank controllers for
// many rows on split-TF32 tensor cores, and the small kernels around a layer's routed experts.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/prompt.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kAttnWidth = 3072;
constexpr int kGateColumn = 3456;

// Quantises one thread's four values of a 32-value block spread over 8 consecutive lanes:
// d = 127 / amax, codes y x d rounded to nearest even, scale amax / 127.
__device__ __forceinline__ uint32_t q8_quad(const float (&y)[4], float& scale) {
  float amax = fmaxf(fmaxf(fabsf(y[0]), fabsf(y[1])), fmaxf(fabsf(y[2]), fabsf(y[3])));
  for (int off = 4; off >= 1; off /= 2) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, off));
  const float d = amax > 0.0f ? 127.0f / amax : 0.0f;
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i)
    word |= (static_cast<uint32_t>(__float2int_rn(y[i] * d)) & 0xffu) << (8 * i);
  scale = amax * (1.0f / 127.0f);
  return word;
}

__global__ void __launch_bounds__(288)
    rms_norm_q8_planes_prompt_kernel(const float* x, const float* weight, int rows, float eps, int64_t P,
                                     int8_t* values, float* scales) {
  __shared__ float warp_sums[9];
  const int r = blockIdx.x, t = threadIdx.x, lane = t % 32;
  const float* row = x + static_cast<int64_t>(r) * kHidden;
  float v[2][4];
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 4; ++i) v[h][i] = row[h * 1152 + 4 * t + i];
  float ss = 0.0f;
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 4; ++i) ss = fmaf(v[h][i], v[h][i], ss);
  for (int off = 16; off >= 1; off /= 2) ss += __shfl_xor_sync(0xffffffffu, ss, off);
  if (lane == 0) warp_sums[t / 32] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < 9; ++w) total += warp_sums[w];
  const float inv = rsqrtf(total / static_cast<float>(kHidden) + eps);
  for (int h = 0; h < 2; ++h) {
    const int c = h * 1152 + 4 * t;
    float y[4];
    for (int i = 0; i < 4; ++i) y[i] = (inv * v[h][i]) * weight[c + i];
    float scale;
    const uint32_t word = q8_quad(y, scale);
    *reinterpret_cast<uint32_t*>(values + static_cast<int64_t>(r) * kHidden + c) = word;
    if (lane % 8 == 0) scales[static_cast<int64_t>(c / 32) * P + r] = scale;
  }
  (void)rows;
}

__global__ void __launch_bounds__(256)
    attn_gate_q8_planes_prompt_kernel(const float* attn, const float* proj, int64_t proj_stride, int rows,
                                      int64_t P, int8_t* values, float* scales) {
  const int r = blockIdx.x, t = threadIdx.x;
  const int c = 1024 * blockIdx.y + 4 * t;
  float y[4];
  for (int i = 0; i < 4; ++i) {
    const float a = attn[static_cast<int64_t>(r) * kAttnWidth + c + i];
    const float g = proj[static_cast<int64_t>(r) * proj_stride + kGateColumn + c + i];
    y[i] = a / (1.0f + expf(-g));
  }
  float scale;
  const uint32_t word = q8_quad(y, scale);
  *reinterpret_cast<uint32_t*>(values + static_cast<int64_t>(r) * kAttnWidth + c) = word;
  if (t % 8 == 0) scales[static_cast<int64_t>(c / 32) * P + r] = scale;
  (void)rows;
}

// The high and low TF32 parts of v: hi = v rounded to TF32, lo = (v - hi) rounded to TF32.
__device__ __forceinline__ void tf32_split(float v, unsigned& hi, unsigned& lo) {
  hi = kernels::cvt_tf32(v);
  lo = kernels::cvt_tf32(v - __uint_as_float(hi));
}
// One split product step: d += lo x w, then d += hi x w.
__device__ __forceinline__ void split_mma(float (&d)[4], const float (&a)[4], const unsigned (&b)[2]) {
  unsigned hi[4], lo[4];
  for (int i = 0; i < 4; ++i) tf32_split(a[i], hi[i], lo[i]);
  kernels::mma_m16n8k8_tf32_f32(d, lo, b, d);
  kernels::mma_m16n8k8_tf32_f32(d, hi, b, d);
}

// A bf16 weight as a TF32 operand (exact: bf16 bits are the top half of a float).
__device__ __forceinline__ unsigned bf16_tf32(const uint16_t* w) { return static_cast<unsigned>(*w) << 16; }

constexpr int kDownRows = 16, kDownCols = 64, kDownStep = 64;
constexpr int kXPitch = kDownStep + 4;               // floats (272 bytes)
constexpr int kWPitch = kDownStep + 8;               // bf16 (144 bytes)
constexpr int kDownSteps = 2 * kHidden / kDownStep;  // 36 over x, then 36 over y

// Block = 16 rows x 64 code columns, warp w the 16 columns 16w onward (two 8-column tiles); the
// next step's input and weight tiles are copied while this step is computed.
__global__ void __launch_bounds__(128)
    ctrl_down_prompt_kernel(const float* x, const float* y, const uint16_t* w_down, float* code, int rows,
                            int rank) {
  __shared__ __align__(16) float xs[2][kDownRows][kXPitch];
  __shared__ __align__(16) uint16_t ws[2][kDownCols][kWPitch];  // weight row (code column) n, step column k
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, tq = lane % 4;
  const int r0 = blockIdx.x * kDownRows, c0 = blockIdx.y * kDownCols;
  auto issue = [&](int st) {
    const int in = st / (kDownSteps / 2), k0 = (st % (kDownSteps / 2)) * kDownStep, buf = st % 2;
    const float* src = in ? y : x;
    for (int i = threadIdx.x; i < kDownRows * kDownStep / 4; i += blockDim.x) {
      const int rr = i / (kDownStep / 4), u = i % (kDownStep / 4);
      const int row = min(r0 + rr, rows - 1);
      kernels::cp_async_16(&xs[buf][rr][4 * u], src + static_cast<int64_t>(row) * kHidden + k0 + 4 * u);
    }
    for (int i = threadIdx.x; i < kDownCols * kDownStep / 8; i += blockDim.x) {
      const int n = i / (kDownStep / 8), u = i % (kDownStep / 8);
      const int col = min(c0 + n, rank - 1);
      kernels::cp_async_16(&ws[buf][n][8 * u],
                           w_down + static_cast<int64_t>(col) * (2 * kHidden) + in * kHidden + k0 + 8 * u);
    }
  };
  float acc[2][2][4] = {};  // [input][column tile][fragment]
  float ss[2][2] = {};      // [input][row g, row g + 8]
  issue(0);
  kernels::cp_async_commit();
  for (int st = 0; st < kDownSteps; ++st) {
    if (st + 1 < kDownSteps) issue(st + 1);
    kernels::cp_async_commit();
    kernels::cp_async_wait<1>();
    __syncthreads();
    const int in = st / (kDownSteps / 2), buf = st % 2;
    for (int ks = 0; ks < kDownStep; ks += 8) {
      const float a[4] = {xs[buf][g][ks + tq], xs[buf][g + 8][ks + tq], xs[buf][g][ks + tq + 4],
                          xs[buf][g + 8][ks + tq + 4]};
      ss[in][0] = fmaf(a[0], a[0], fmaf(a[2], a[2], ss[in][0]));
      ss[in][1] = fmaf(a[1], a[1], fmaf(a[3], a[3], ss[in][1]));
      for (int nt = 0; nt < 2; ++nt) {
        const int n = warp * 16 + nt * 8 + g;
        const unsigned b[2] = {bf16_tf32(&ws[buf][n][ks + tq]), bf16_tf32(&ws[buf][n][ks + tq + 4])};
        split_mma(acc[in][nt], a, b);
      }
    }
    __syncthreads();
  }
  float norm[2][2];
  for (int in = 0; in < 2; ++in)
    for (int h = 0; h < 2; ++h) {
      float v = ss[in][h];
      v += __shfl_xor_sync(0xffffffffu, v, 1);
      v += __shfl_xor_sync(0xffffffffu, v, 2);
      norm[in][h] = rsqrtf(v / static_cast<float>(kHidden) + 1e-6f);
    }
  for (int nt = 0; nt < 2; ++nt)
    for (int e = 0; e < 4; ++e) {
      const int h = e / 2, row = r0 + g + 8 * h, col = c0 + warp * 16 + nt * 8 + 2 * tq + e % 2;
      if (row >= rows || col >= rank) continue;
      code[static_cast<int64_t>(row) * rank + col] = norm[0][h] * acc[0][nt][e] + norm[1][h] * acc[1][nt][e];
    }
}

constexpr int kUpRows = 64, kUpCols = 64, kUpStep = 64;

// Block = 64 rows x 64 output columns; warp w: rows 16 (w % 4) onward, columns 32 (w / 4)
// onward, both gates. A full step of the rank arrives by asynchronous copies, a partial last
// step by plain loads with zeros past the rank.
__global__ void __launch_bounds__(256)
    ctrl_up_blend_prompt_kernel(const float* a, const float* b, const float* code, const uint16_t* w_up,
                                float* out, int rows, int rank) {
  __shared__ __align__(16) float cs[kUpRows][kXPitch];
  __shared__ __align__(16) uint16_t wp[kUpCols][kWPitch];  // gate p weights, output column n
  __shared__ __align__(16) uint16_t wq[kUpCols][kWPitch];  // gate q weights
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, tq = lane % 4;
  const int r0 = blockIdx.x * kUpRows, c0 = blockIdx.y * kUpCols;
  const int wr = (warp % 4) * 16, wc = (warp / 4) * 32;
  float accp[4][4] = {}, accq[4][4] = {};
  for (int k0 = 0; k0 < rank; k0 += kUpStep) {
    const int width = min(kUpStep, rank - k0);
    if (width == kUpStep) {  // rank a multiple of 8: code and weight rows are 16-byte aligned
      for (int i = threadIdx.x; i < kUpRows * kUpStep / 4; i += blockDim.x) {
        const int rr = i / (kUpStep / 4), u = i % (kUpStep / 4);
        const int row = min(r0 + rr, rows - 1);
        kernels::cp_async_16(&cs[rr][4 * u], code + static_cast<int64_t>(row) * rank + k0 + 4 * u);
      }
      for (int i = threadIdx.x; i < kUpCols * kUpStep / 8; i += blockDim.x) {
        const int n = i / (kUpStep / 8), u = i % (kUpStep / 8);
        const int64_t col = c0 + n;
        kernels::cp_async_16(&wp[n][8 * u], w_up + col * rank + k0 + 8 * u);
        kernels::cp_async_16(&wq[n][8 * u], w_up + (kHidden + col) * rank + k0 + 8 * u);
      }
      kernels::cp_async_wait_all();
    } else {
      for (int i = threadIdx.x; i < kUpRows * kUpStep; i += blockDim.x) {
        const int rr = i / kUpStep, kk = i % kUpStep;
        const int row = min(r0 + rr, rows - 1);
        cs[rr][kk] = kk < width ? code[static_cast<int64_t>(row) * rank + k0 + kk] : 0.0f;
      }
      for (int i = threadIdx.x; i < kUpCols * kUpStep; i += blockDim.x) {
        const int n = i / kUpStep, kk = i % kUpStep;
        const int64_t col = c0 + n;
        wp[n][kk] = kk < width ? w_up[col * rank + k0 + kk] : uint16_t{0};
        wq[n][kk] = kk < width ? w_up[(kHidden + col) * rank + k0 + kk] : uint16_t{0};
      }
    }
    __syncthreads();
    for (int ks = 0; ks < width; ks += 8) {
      const float av[4] = {cs[wr + g][ks + tq], cs[wr + g + 8][ks + tq], cs[wr + g][ks + tq + 4],
                           cs[wr + g + 8][ks + tq + 4]};
      for (int nt = 0; nt < 4; ++nt) {
        const int n = wc + nt * 8 + g;
        const unsigned bp[2] = {bf16_tf32(&wp[n][ks + tq]), bf16_tf32(&wp[n][ks + tq + 4])};
        const unsigned bq[2] = {bf16_tf32(&wq[n][ks + tq]), bf16_tf32(&wq[n][ks + tq + 4])};
        split_mma(accp[nt], av, bp);
        split_mma(accq[nt], av, bq);
      }
    }
    __syncthreads();
  }
  for (int nt = 0; nt < 4; ++nt)
    for (int e = 0; e < 4; ++e) {
      const int row = r0 + wr + g + 8 * (e / 2), col = c0 + wc + nt * 8 + 2 * tq + e % 2;
      if (row >= rows) continue;
      const int64_t at = static_cast<int64_t>(row) * kHidden + col;
      const float t = tanhf(accp[nt][e]), u = 1.0f - tanhf(accq[nt][e]);
      out[at] = fmaf(u, a[at], t * b[at]);
    }
}

__global__ void prompt_rows_kernel(int* positions, int64_t base, int n, int* range) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) positions[i] = static_cast<int>(base + i);
  if (i == 0) {
    range[0] = 0;
    range[1] = n;
  }
}

__global__ void remap_ids_kernel(int* ids, int n, const int* table) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) ids[i] = table[ids[i]];
}

// Block = one row; thread t owns columns 8t..8t+7.
__global__ void __launch_bounds__(288)
    moe_combine_f16_kernel(const __half* outputs, const float* weights, int k, float* out, const int* ids) {
  __shared__ float w[32];
  const int r = blockIdx.x, t = threadIdx.x;
  if (t < k) w[t] = weights[static_cast<int64_t>(r) * k + t];
  __syncthreads();
  float acc[8] = {};
  for (int j = 0; j < k; ++j) {
    if (ids && ids[static_cast<int64_t>(r) * k + j] < 0) continue;
    const uint4 raw =
        *reinterpret_cast<const uint4*>(outputs + (static_cast<int64_t>(r) * k + j) * kHidden + 8 * t);
    __half h[8];
    memcpy(h, &raw, 16);
    for (int i = 0; i < 8; ++i) acc[i] = fmaf(w[j], __half2float(h[i]), acc[i]);
  }
  float* dst = out + static_cast<int64_t>(r) * kHidden + 8 * t;
  for (int i = 0; i < 8; ++i) dst[i] = acc[i];
}

// One block of 1,024 threads compacts the selected rows in order, 1,024 rows a round.
__global__ void __launch_bounds__(1024)
    peer_rows_plan_kernel(const int* ids, int rows, int k, const int* table, int* selected, int* count) {
  __shared__ int warp_counts[32];
  __shared__ int carry;
  const int t = threadIdx.x, lane = t % 32, warp = t / 32;
  if (t == 0) carry = 0;
  __syncthreads();
  const int n = k > 0 ? rows : 0;
  for (int round = 0; round < n; round += 1024) {
    const int r = round + t;
    int flags = 0;
    if (r < n)
      for (int j = 0; j < k; ++j) flags |= table[ids[static_cast<int64_t>(r) * k + j]];
    const bool pick = r < n && flags < 0;
    const unsigned vote = __ballot_sync(0xffffffffu, pick);
    if (lane == 0) warp_counts[warp] = __popc(vote);
    __syncthreads();
    int offset = carry;
    for (int w = 0; w < warp; ++w) offset += warp_counts[w];
    if (pick) selected[offset + __popc(vote & ((1u << lane) - 1u))] = r;
    __syncthreads();
    if (t == 0) {
      int sum = 0;
      for (int w = 0; w < 32; ++w) sum += warp_counts[w];
      carry += sum;
    }
    __syncthreads();
  }
  if (t == 0) *count = carry;
}

__global__ void peer_rows_gather_kernel(const float* x, const int* ids, const float* weights, int k,
                                        const int* selected, float* x_out, int* ids_out, float* weights_out) {
  const int i = blockIdx.x, r = selected[i];
  for (int c = threadIdx.x; c < kHidden; c += blockDim.x)
    x_out[static_cast<int64_t>(i) * kHidden + c] = x[static_cast<int64_t>(r) * kHidden + c];
  if (static_cast<int>(threadIdx.x) < k) {
    ids_out[static_cast<int64_t>(i) * k + threadIdx.x] = ids[static_cast<int64_t>(r) * k + threadIdx.x];
    weights_out[static_cast<int64_t>(i) * k + threadIdx.x] = weights[static_cast<int64_t>(r) * k + threadIdx.x];
  }
}

__global__ void peer_rows_add_kernel(const float* src, const int* selected, float* dst) {
  const int i = blockIdx.x;
  const int64_t r = selected[i];
  for (int c = threadIdx.x; c < kHidden; c += blockDim.x)
    dst[r * kHidden + c] += src[static_cast<int64_t>(i) * kHidden + c];
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream, size_t smem = 0) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.smem = smem;
  s.stream = stream;
  return s;
}

unsigned blocks_of(int n, int per) { return static_cast<unsigned>((n + per - 1) / per); }

}  // namespace

void rms_norm_q8_planes_prompt(const float* x, const float* weight, int rows, float eps, int8_t* planes,
                               cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t P = q8_plane_rows(rows);
  float* scales = reinterpret_cast<float*>(planes + static_cast<int64_t>(rows) * kHidden);
  kernels::launch(shape_of(dim3(rows), dim3(288), stream), rms_norm_q8_planes_prompt_kernel, x, weight, rows, eps,
                  P, planes, scales);
  check_launch("rms_norm_q8_planes_prompt");
}

void attn_gate_q8_planes_prompt(const float* attn, const float* proj, int64_t proj_stride, int rows,
                                int8_t* planes, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t P = q8_plane_rows(rows);
  float* scales = reinterpret_cast<float*>(planes + static_cast<int64_t>(rows) * kAttnWidth);
  kernels::launch(shape_of(dim3(rows, 3), dim3(256), stream), attn_gate_q8_planes_prompt_kernel, attn, proj,
                  proj_stride, rows, P, planes, scales);
  check_launch("attn_gate_q8_planes_prompt");
}

void ctrl_down_prompt(const float* x, const float* y, const uint16_t* w_down, int rows, int rank, float* code,
                      cudaStream_t stream) {
  if (rows <= 0) return;
  if (rank <= 0 || rank % 16 != 0) throw std::runtime_error("inkling2 ctrl_down_prompt: rank");
  kernels::launch(shape_of(dim3(blocks_of(rows, kDownRows), blocks_of(rank, kDownCols)), dim3(128), stream),
                  ctrl_down_prompt_kernel, x, y, w_down, code, rows, rank);
  check_launch("ctrl_down_prompt");
}

void ctrl_up_blend_prompt(const float* a, const float* b, const float* code, const uint16_t* w_up, int rows,
                          int rank, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rank <= 0 || rank % 8 != 0) throw std::runtime_error("inkling2 ctrl_up_blend_prompt: rank");
  kernels::launch(shape_of(dim3(blocks_of(rows, kUpRows), kHidden / kUpCols), dim3(256), stream),
                  ctrl_up_blend_prompt_kernel, a, b, code, w_up, out, rows, rank);
  check_launch("ctrl_up_blend_prompt");
}

void prompt_rows(int* positions, int64_t base, int n, int* range, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 256)), dim3(256), stream), prompt_rows_kernel, positions, base, n,
                  range);
  check_launch("prompt_rows");
}

void remap_ids(int* ids, int n, const int* table, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 256)), dim3(256), stream), remap_ids_kernel, ids, n, table);
  check_launch("remap_ids");
}

void moe_combine_f16(const __half* outputs, const float* weights, int rows, int k, float* out, const int* ids,
                     cudaStream_t stream) {
  if (rows <= 0) return;
  if (k < 1 || k > 32) throw std::runtime_error("inkling2 moe_combine_f16: k");
  kernels::launch(shape_of(dim3(rows), dim3(288), stream), moe_combine_f16_kernel, outputs, weights, k, out, ids);
  check_launch("moe_combine_f16");
}

void peer_rows_plan(const int* ids, int rows, int k, const int* table, int* selected, int* count,
                    cudaStream_t stream) {
  kernels::launch(shape_of(dim3(1), dim3(1024), stream), peer_rows_plan_kernel, ids, rows, k, table, selected,
                  count);
  check_launch("peer_rows_plan");
}

void peer_rows_gather(const float* x, const int* ids, const float* weights, int k, const int* selected, int n,
                      float* x_out, int* ids_out, float* weights_out, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(shape_of(dim3(n), dim3(256), stream), peer_rows_gather_kernel, x, ids, weights, k, selected,
                  x_out, ids_out, weights_out);
  check_launch("peer_rows_gather");
}

void peer_rows_add(const float* src, const int* selected, int n, float* dst, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(shape_of(dim3(n), dim3(256), stream), peer_rows_add_kernel, src, selected, dst);
  check_launch("peer_rows_add");
}

}  // namespace trevik::models::inkling2
