// The DSpark head: the Markov step (solo and batched), the screened base scores of a block's rows
// and the exact head over the whole vocabulary.
#include <cuda_fp16.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dspark.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kMarkovGates = 3 * kDsparkRank;  // 768

__device__ __forceinline__ float dsh_bf16(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }
__device__ __forceinline__ float dsh_f16(uint16_t b) { return __half2float(__ushort_as_half(b)); }

// Block b of 8 (32 warps): warp w owns unit u = 32b + w.
__device__ void dsh_markov(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                           const uint16_t* e, const float* m_in, float* m_out, float* y, Q81* y_q) {
  __shared__ float s[512];
  __shared__ float ys[32];
  const int t = threadIdx.x, warp = t / 32, lane = t % 32, u = 32 * blockIdx.x + warp;
  if (t < 256) s[t] = m_in[t];
  else if (t < 512) s[t] = dsh_bf16(e[t - 256]);
  __syncthreads();
  float pre[3];
  for (int g = 0; g < 3; ++g) {
    const uint16_t* wr = w_a + static_cast<long long>(kDsparkRank * g + u) * 512;
    float acc = 0.0f;
    for (int j = 0; j < 8; ++j) {
      const int pr = lane + 32 * j;
      acc = fmaf(dsh_bf16(wr[2 * pr]), s[2 * pr], acc);
      acc = fmaf(dsh_bf16(wr[2 * pr + 1]), s[2 * pr + 1], acc);
    }
    for (int off = 16; off >= 1; off /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, off);
    const int i = kDsparkRank * g + u;
    pre[g] = ((acc + wb_h[i]) + wc_f[i]) + bias[i];
  }
  const float z = 1.0f / (1.0f + expf(-pre[0]));
  const float yu = tanhf(pre[2]);
  if (lane == 0) {
    m_out[u] = z * s[u] + (1.0f - z) * tanhf(pre[1]);
    if (y) y[u] = yu;
    ys[warp] = yu;
  }
  if (!y_q) return;
  __syncthreads();
  if (warp != 0) return;
  const float v = ys[lane];
  float a = fabsf(v), sum = v;
  for (int off = 16; off >= 1; off /= 2) {
    a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, off));
    sum += __shfl_xor_sync(0xffffffffu, sum, off);
  }
  Q81& blk = y_q[blockIdx.x];
  const float d = fminf(a / 127.0f, 65504.0f);
  blk.qs[lane] = a > 0.0f ? static_cast<int8_t>(fminf(fmaxf(roundf(v / d), -127.0f), 127.0f)) : 0;
  if (lane == 0) {
    blk.d = __half_as_ushort(__float2half_rn(a > 0.0f ? d : 0.0f));
    blk.s = __half_as_ushort(__float2half_rn(a > 0.0f ? sum : 0.0f));
  }
}

__global__ void __launch_bounds__(1024) markov_step_kernel(const float* wb_h, const float* wc_f, const float* bias,
                                                           const uint16_t* w_a, const uint16_t* e, const float* m_in,
                                                           float* m_out, float* y, Q81* y_q) {
  dsh_markov(wb_h, wc_f, bias, w_a, e, m_in, m_out, y, y_q);
}

__global__ void __launch_bounds__(1024) markov_step_batch_kernel(const float* wb_h, const float* wc_f,
                                                                 const float* bias, const uint16_t* w_a,
                                                                 const uint16_t* e, float* m, int step,
                                                                 int rows_per_slot, float* y, Q81* y_q) {
  kernels::grid_dependency_wait();
  const int slot = blockIdx.y;
  float* state = m + static_cast<long long>(slot) * 512;
  const int in = step & 1;
  const float* wb = wb_h + (static_cast<long long>(step) + static_cast<long long>(rows_per_slot) * slot) * kMarkovGates;
  dsh_markov(wb, wc_f + static_cast<long long>(slot) * kMarkovGates, bias, w_a, e + slot * kDsparkRank,
             state + 256 * in, state + 256 * (1 - in), y ? y + slot * kDsparkRank : nullptr, y_q ? y_q + slot * 8 : nullptr);
}

// Block = row group j; lane = row of the group; warp w takes chunks 9w .. 9w + 8.
__global__ void __launch_bounds__(128) head_base_kernel(const uint8_t* screen, long long v_rows, long long groups,
                                                        const Q81* h, int n, float* out) {
  constexpr int kChunks = kHidden / 64;
  __shared__ int8_t xq[7][kHidden];
  __shared__ float xd[7][72], xD[7][72];
  __shared__ float part[4][7][32];
  const long long j = blockIdx.x;
  const int t = threadIdx.x, warp = t / 32, lane = t % 32;
  const auto* planes = reinterpret_cast<const uint32_t*>(screen);
  const auto* scales = reinterpret_cast<const uint32_t*>(screen + groups * kChunks * 512);
  uint32_t codes[9][4], sc[9];
  for (int c = 0; c < 9; ++c) {
    const long long slot = (j * kChunks + 9 * warp + c) * 32 + lane;
    for (int q = 0; q < 4; ++q) codes[c][q] = planes[slot * 4 + q];
    sc[c] = scales[slot];
  }
  kernels::grid_dependency_wait();
  for (int idx = t; idx < n * 72; idx += 128) {
    const int r = idx / 72, b = idx % 72;
    const Q81& blk = h[static_cast<long long>(r) * 72 + b];
    int sum = 0;
    for (int e = 0; e < 32; ++e) {
      xq[r][32 * b + e] = blk.qs[e];
      sum += blk.qs[e];
    }
    xd[r][b] = dsh_f16(blk.d);
    xD[r][b] = xd[r][b] * static_cast<float>(sum);
  }
  __syncthreads();
  for (int r = 0; r < n; ++r) {
    float acc = 0.0f;
    for (int c = 0; c < 9; ++c) {
      const int chunk = 9 * warp + c;
      for (int half = 0; half < 2; ++half) {
        const int b = 2 * chunk + half;
        int dot = 0;
        for (int e = 0; e < 32; ++e) {
          const uint32_t word = codes[c][2 * half + e / 16];
          const int v = e % 16;
          const int code = static_cast<int>((word >> (8 * (v % 4) + 2 * (v / 4))) & 3u);
          dot += code * xq[r][32 * b + e];
        }
        const float s = dsh_f16(static_cast<uint16_t>(half ? sc[c] >> 16 : sc[c] & 0xffffu));
        const float term = __fmul_rn(xd[r][b], static_cast<float>(dot)) - 1.5f * xD[r][b];
        acc = fmaf(s, term, acc);
      }
    }
    part[warp][r][lane] = acc;
  }
  __syncthreads();
  if (warp != 0) return;
  const bool live = lane * groups + j < v_rows;
  for (int r = 0; r < n; ++r) {
    const float sum = ((part[0][r][lane] + part[1][r][lane]) + part[2][r][lane]) + part[3][r][lane];
    out[static_cast<long long>(r) * groups * 32 + j * 32 + lane] = live ? sum : 0.0f;
  }
}

// The dot product of Q8 row `r` of `blocks` blocks (Q8_0, or planar with `scales`) with the
// activation: lanes take quarter blocks (Q8_0) or half blocks (planar); integer sums per block,
// then one fused product a block in the block's first lane, then the warp's butterfly.
__device__ float dsh_row_dot(const uint8_t* rows, const uint16_t* scales, bool planar, long long r, int blocks,
                             const Q81* x) {
  const int lane = threadIdx.x % 32;
  const int per = planar ? 2 : 4, width = 32 / per;
  float acc = 0.0f;
  for (int b0 = 0; b0 < blocks; b0 += 32 / per) {
    const int b = b0 + lane / per, piece = lane % per;
    int dot = 0;
    float dw = 0.0f;
    if (b < blocks) {
      const int8_t* q;
      if (planar) {
        q = reinterpret_cast<const int8_t*>(rows) + r * blocks * 32 + 32 * b;
        dw = dsh_f16(scales[r * blocks + b]);
      } else {
        const uint8_t* blk = rows + (r * blocks + b) * 34;
        dw = dsh_f16(*reinterpret_cast<const uint16_t*>(blk));
        q = reinterpret_cast<const int8_t*>(blk + 2);
      }
      for (int e = piece * width; e < piece * width + width; ++e) dot += q[e] * x[b].qs[e];
    }
    for (int off = 1; off < per; off *= 2) dot += __shfl_xor_sync(0xffffffffu, dot, off);
    if (b < blocks && piece == 0) acc = fmaf(dw * dsh_f16(x[b].d), static_cast<float>(dot), acc);
  }
  for (int off = 16; off >= 1; off /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, off);
  return acc;
}

__global__ void __launch_bounds__(256) head_exact_kernel(DsHead head, const Q81* h, const Q81* y_q, float* out) {
  const long long r = static_cast<long long>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (r >= head.n_vocab) return;
  const auto* rows = static_cast<const uint8_t*>(head.rows);
  const auto* scales = head.planar ? reinterpret_cast<const uint16_t*>(rows + head.n_vocab * kHidden) : nullptr;
  float logit = dsh_row_dot(rows, scales, head.planar != 0, r, 72, h);
  if (head.fold_rows && y_q)
    logit = (logit + dsh_row_dot(static_cast<const uint8_t*>(head.fold_rows), nullptr, false, r, 8, y_q)) +
            head.fold_bias[r];
  if (head.softcap > 0.0f) logit = head.softcap * tanhf(logit / head.softcap);
  if (threadIdx.x % 32 == 0) out[r] = logit;
}

void dsh_check(const char* operation) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dspark ") + operation + ": " + cudaGetErrorString(e));
}

kernels::LaunchShape dsh_shape(dim3 grid, int block, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(static_cast<unsigned>(block));
  shape.stream = stream;
  return shape;
}

}  // namespace

void dspark_markov_step(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                        const uint16_t* e, const float* m_in, float* m_out, float* y, cudaStream_t stream, Q81* y_q) {
  kernels::launch(dsh_shape(dim3(8), 1024, stream), markov_step_kernel, wb_h, wc_f, bias, w_a, e, m_in, m_out, y, y_q);
  dsh_check("Markov step");
}

void dspark_markov_step_batch(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                              const uint16_t* e, float* m, int step, int rows_per_slot, int n_slots, float* y,
                              cudaStream_t stream, Q81* y_q) {
  if (n_slots <= 0) return;
  kernels::launch_dependent(dim3(8, n_slots), dim3(1024), 0, stream, markov_step_batch_kernel, wb_h, wc_f, bias, w_a,
                            e, m, step, rows_per_slot, y, y_q);
  dsh_check("Markov step batch");
}

void dspark_head_base(const DsHead& head, const Q81* h, int n, float* out, cudaStream_t stream) {
  if (n < 1 || n > 7) throw std::runtime_error("inkling2 dspark head: 1 to 7 rows");
  const long long groups = (head.n_vocab + 31) / 32;
  if (groups <= 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(groups)), dim3(128), 0, stream, head_base_kernel,
                            static_cast<const uint8_t*>(head.screen), head.n_vocab, groups, h, n, out);
  dsh_check("head base");
}

void dspark_head_exact(const DsHead& head, const Q81* h, const Q81* y_q, int row, float* out, cudaStream_t stream) {
  if (head.n_vocab <= 0) return;
  kernels::launch(dsh_shape(dim3(static_cast<unsigned>((head.n_vocab + 7) / 8)), 256, stream), head_exact_kernel,
                  head, h + static_cast<long long>(row) * 72, head.fold_rows ? y_q : nullptr, out);
  dsh_check("head exact");
}

}  // namespace trevik::models::inkling2
