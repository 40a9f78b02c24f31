// The wide int8-row read's kernels and their pipeline. Per window:
//   x kernels     (8 column slices x groups of L tokens): fold the previous write into the
//                 streams, u = x x w quantised to Q8_1 blocks, the slices' sums of squares and
//                 the inject rows' partial sums;
//   down kernel   (64 rows x 32 tokens x one slice per block): partial sums of the down rows;
//   lo kernel     (one block per token): inverse RMS, lr, its Q8_1 blocks, the post logits;
//   up and mix    up to 32 tokens one kernel takes the up rows of 32 columns for 8 tokens; from
//                 33 tokens the int8-row product fills aux_buf and the mix kernel reads it.
// Every value is written before it is read within one read, so the slots need no clearing.
#include "kernels/hyper/hc_wide.h"
#include "kernels/hyper/wide_builds/wide_builds.h"

#include <cuda_fp16.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "kernels/hyper/hc8_store.h"
#include "kernels/hyper/hc_device.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/mmvq/native_mmvq.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tma.h"

namespace trevik::kernels::hc_wide_build {
namespace {

using hc_detail::half_at;
using hc_detail::q8_block;
using hc_detail::smem_base;
using hc_detail::stream_x;

constexpr int W = 2048, R = 256, K = 4 * W, kSlice = K / 8, kPart = R + 4;
constexpr int kThreads = 256;
constexpr float kLog2e = 1.4426950f;
constexpr size_t kQ8At = 0, kPartialsAt = 2359296, kSumsqAt = 4489216, kLrAt = 4497408;
static_assert(kLrAt + 256 * 8 * sizeof(block_q8_1) == kHcWideSlotBytes, "wide slot layout");

// The inject copy's maps: four rows of one 1024-column slice a box (4,096 bytes of codes, 256 of
// FP16 scales).
struct InjectMaps {
  CUtensorMap codes;
  CUtensorMap scales;
};
constexpr int kInjectMapCodes = 2, kInjectMapScales = 3;  // in the fused read's six maps
constexpr unsigned kInjectTileBytes = 4 * kSlice, kInjectScaleBytes = 4 * (kSlice / 32) * 2;
constexpr int kUAt = 4608;  // u after the inject tile and its scales (128-byte aligned)
static_assert(kInjectTileBytes + kInjectScaleBytes <= kUAt && kUAt % 128 == 0, "x kernel layout");
static_assert(kUAt + 8 * kSlice * 4 + 127 <= kHcFusedSmem, "x kernel shared memory");

struct WideArgs {
  block_q8_1* q8_streams;  // 256 blocks per token
  float* partials;         // 8 slices x 260 per token
  float* sumsq;            // 8 per token
  block_q8_1* lr_q8;       // 8 blocks per token
  bool early_signal;
};

__device__ __forceinline__ float warp_total(float v) {
  for (int d = 16; d >= 1; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

// Slice blockIdx.x of tokens first + blockIdx.y x L ... + L - 1. The slice's four inject rows
// arrive by tensor loads requested before the predecessor wait.
template <int L>
__global__ void __launch_bounds__(kThreads)
    hc_wide_x_kernel(const HcFusedArgs a, const WideArgs w, int first, const __grid_constant__ InjectMaps maps) {
  uint8_t* sm = smem_base();
  float* u = reinterpret_cast<float*>(sm + kUAt);  // L x 1024
  __shared__ float red[8][L];
  __shared__ __align__(8) uint64_t bar;
  const int c = blockIdx.x, s = c >> 1, j0 = (c & 1) * kSlice, col0 = c * kSlice;
  const int t0 = first + static_cast<int>(blockIdx.y) * L;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const bool inject = a.inject_codes != nullptr;
  if (inject && tid == 0) {
    mbarrier_init(&bar, 1);
    fence_mbarrier_init();
    mbarrier_arrive_expect_tx(&bar, kInjectTileBytes + kInjectScaleBytes);
    tma_load_2d(sm, &maps.codes, c * (kSlice / 8), 0, &bar);
    tma_load_2d(sm + kInjectTileBytes, &maps.scales, c * (kSlice / 32), 0, &bar);
  }
  grid_dependency_wait();
  if (w.early_signal) launch_dependents();
  float acc[L];
  for (int t = 0; t < L; ++t) acc[t] = 0.0f;
  for (int i = tid; i < kSlice; i += kThreads) {
    const float wt = a.norm_weight[col0 + i];
    for (int t = 0; t < L; ++t) {
      const float x = stream_x<W>(a, t0 + t, s, j0 + i);
      acc[t] = fmaf(x, x, acc[t]);
      u[t * kSlice + i] = x * wt;
    }
  }
  for (int t = 0; t < L; ++t) {
    const float v = warp_total(acc[t]);
    if (lane == 0) red[warp][t] = v;
  }
  __syncthreads();
  if (tid < L) {
    float total = 0.0f;
    for (int k = 0; k < 8; ++k) total += red[k][tid];
    w.sumsq[static_cast<size_t>(t0 + tid) * 8 + c] = total;
  }
  // u as Q8_1 blocks: d = largest magnitude / 127 in FP16, codes rounded half away from zero.
  for (int p = tid; p < L * (kSlice / 32); p += kThreads) {
    const int t = p / (kSlice / 32), b = p % (kSlice / 32);
    block_q8_1 out;
    const float d = hc_detail::q8_codes_half_scale(u + t * kSlice + b * 32, out.qs);
    out.d = __half_as_ushort(__float2half_rn(d));
    out.s = 0;
    w.q8_streams[static_cast<size_t>(t0 + t) * (K / 32) + c * (kSlice / 32) + b] = out;
  }
  // The inject rows' partial sums over the slice: warp o takes row o, lane g the 32-column group g.
  if (inject && warp < 4) {
    mbarrier_wait_parity(&bar, 0);
    const int8_t* rc = reinterpret_cast<const int8_t*>(sm) + warp * kSlice + lane * 32;
    const float scale = half_at(reinterpret_cast<const uint16_t*>(sm + kInjectTileBytes) + warp * (kSlice / 32) + lane);
    for (int t = 0; t < L; ++t) {
      const float* ut = u + t * kSlice + lane * 32;
      float g = 0.0f;
      for (int k = 0; k < 32; ++k) g = fmaf(static_cast<float>(rc[k]), ut[k], g);
      const float v = warp_total(g * scale);
      if (lane == 0) w.partials[static_cast<size_t>(t0 + t) * 8 * kPart + c * kPart + R + warp] = v;
    }
  }
}

// Rows 64 x blockIdx.x .. + 63 of the down copy against tokens 32 x blockIdx.y .. + 31 over slice
// blockIdx.z, on int8 tensor cores: warp w takes rows 16w .. 16w + 15 and the 32 tokens as four
// 8-token tiles; per 32-column block one m16n8k32 product gives the exact integer sums, which are
// scaled by the block's d and summed in float in block order, then times the row's scale.
__global__ void __launch_bounds__(128) hc_wide_down_kernel(const int8_t* down, const WideArgs w, int T) {
  __shared__ __align__(16) block_q8_1 xs[32][kSlice / 32];  // codes read as 32-bit words
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, q = lane & 3;
  const int r0 = 64 * blockIdx.x + 16 * warp, t0 = 32 * blockIdx.y, c = blockIdx.z;
  grid_dependency_wait();
  const int n = min(32, T - t0);
  for (int i = threadIdx.x; i < 32 * (kSlice / 32); i += blockDim.x) {
    const int t = i / (kSlice / 32), b = i % (kSlice / 32);
    if (t < n) {
      xs[t][b] = w.q8_streams[static_cast<size_t>(t0 + t) * (K / 32) + c * (kSlice / 32) + b];
    } else {
      xs[t][b] = block_q8_1{};  // tokens past the window multiply by zeros
    }
  }
  __syncthreads();
  auto word = [](const int8_t* p) { return *reinterpret_cast<const unsigned*>(p); };
  const int8_t* lo = down + static_cast<size_t>(r0 + g) * K + c * kSlice + 4 * q;
  const int8_t* hi = lo + static_cast<size_t>(8) * K;
  float acc[4][4] = {};
  for (int b = 0; b < kSlice / 32; ++b) {
    const unsigned a[4] = {word(lo + 32 * b), word(hi + 32 * b), word(lo + 32 * b + 16), word(hi + 32 * b + 16)};
    for (int nt = 0; nt < 4; ++nt) {
      const block_q8_1& x = xs[8 * nt + g][b];
      const unsigned bw[2] = {word(x.qs + 4 * q), word(x.qs + 16 + 4 * q)};
      const int zero[4] = {0, 0, 0, 0};
      int d[4];
      mma_m16n8k32_s8s8_s32(d, a, bw, zero);
      // d: rows g and g + 8, tokens 8nt + 2q and 8nt + 2q + 1.
      const float d0 = half_at(&xs[8 * nt + 2 * q][b].d), d1 = half_at(&xs[8 * nt + 2 * q + 1][b].d);
      acc[nt][0] = fmaf(d0, static_cast<float>(d[0]), acc[nt][0]);
      acc[nt][1] = fmaf(d1, static_cast<float>(d[1]), acc[nt][1]);
      acc[nt][2] = fmaf(d0, static_cast<float>(d[2]), acc[nt][2]);
      acc[nt][3] = fmaf(d1, static_cast<float>(d[3]), acc[nt][3]);
    }
  }
  const float* row_scale = reinterpret_cast<const float*>(down + static_cast<size_t>(R) * K);
  const float s_lo = row_scale[r0 + g], s_hi = row_scale[r0 + g + 8];
  for (int nt = 0; nt < 4; ++nt)
    for (int k = 0; k < 2; ++k) {
      const int t = 8 * nt + 2 * q + k;
      if (t >= n) continue;
      float* out = w.partials + static_cast<size_t>(t0 + t) * 8 * kPart + c * kPart;
      out[r0 + g] = acc[nt][k] * s_lo;
      out[r0 + g + 8] = acc[nt][2 + k] * s_hi;
    }
}

// Token blockIdx.x: the inverse RMS of each stream, lr and its Q8_1 blocks, the post logits.
__global__ void __launch_bounds__(kThreads) hc_wide_lo_kernel(const HcFusedArgs a, const WideArgs w) {
  __shared__ float rs[4], lr[R];
  const int t = blockIdx.x, tid = threadIdx.x;
  grid_dependency_wait();
  launch_dependents();
  const float* ss = w.sumsq + static_cast<size_t>(t) * 8;
  const float* p = w.partials + static_cast<size_t>(t) * 8 * kPart;
  if (tid < 4) rs[tid] = fast_rsqrt((ss[2 * tid] + ss[2 * tid + 1]) / static_cast<float>(W) + a.eps);
  __syncthreads();
  {
    float sum = 0.0f;
    for (int s = 0; s < 4; ++s) sum = fmaf(rs[s], p[2 * s * kPart + tid] + p[(2 * s + 1) * kPart + tid], sum);
    const float v = 0.25f * sum;
    lr[tid] = v / (1.0f + fast_exp2(-v * kLog2e));
    a.lr_buf[static_cast<size_t>(t) * R + tid] = lr[tid];
  }
  if (tid < 4) {
    a.inv_rms_out[t * 4 + tid] = rs[tid];
    if (a.inject_codes && a.post_out) {
      float sum = 0.0f;
      for (int s = 0; s < 4; ++s)
        sum = fmaf(rs[s], p[2 * s * kPart + R + tid] + p[(2 * s + 1) * kPart + R + tid], sum);
      a.post_out[t * 4 + tid] = sum;
    }
  }
  __syncthreads();
  if (tid < R / 32) {
    block_q8_1 out;
    const float d = hc_detail::q8_codes_half_scale(lr + tid * 32, out.qs);
    out.d = __half_as_ushort(__float2half_rn(d));
    out.s = 0;
    w.lr_q8[static_cast<size_t>(t) * (R / 32) + tid] = out;
  }
}

// The gated layer input of one column j of token t from its four streams' up logits `z`; writes
// the folded streams when the previous write is folded in.
__device__ __forceinline__ float mixed(const HcFusedArgs& a, int t, int j, const float (&z)[4]) {
  float v[4];
  for (int s = 0; s < 4; ++s) {
    const float x = stream_x<W>(a, t, s, j);
    if (a.fused_write) a.streams_out[static_cast<size_t>(t) * K + s * W + j] = x;
    const float gate = 1.0f / (1.0f + expf(-z[s]));
    v[s] = gate * a.inv_rms_out[t * 4 + s] * (x * a.norm_weight[s * W + j]);
  }
  return 0.25f * (((v[0] + v[1]) + v[2]) + v[3]);
}

// Token blockIdx.x, columns 256 x blockIdx.y ..: the up logits from aux_buf.
__global__ void __launch_bounds__(kThreads) hc_wide_mix_kernel(const HcFusedArgs a) {
  __shared__ float row[kThreads];
  const int t = blockIdx.x, j = blockIdx.y * kThreads + threadIdx.x;
  grid_dependency_wait();
  float z[4];
  for (int s = 0; s < 4; ++s) z[s] = a.aux_buf[static_cast<size_t>(t) * K + s * W + j];
  const float li = mixed(a, t, j, z);
  a.layer_in[static_cast<size_t>(t) * W + j] = li;
  row[threadIdx.x] = li;
  __syncthreads();
  if (a.q8_out && threadIdx.x < kThreads / 32)
    q8_block(row + 32 * threadIdx.x, a.q8_out + static_cast<size_t>(t) * (W / 32) + blockIdx.y * (kThreads / 32) +
                                         threadIdx.x);
}

// Columns 32 x blockIdx.x .. + 31 of all four streams (128 up rows) for tokens 8 x blockIdx.y ..
// + 7: the up logits on int8 tensor cores (warp w takes up rows 16w .. 16w + 15 of the block, one
// m16n8k32 product per block of 32 lr values, scaled by lr's block d in block order and then by
// the row's scale), then the mix.
__global__ void __launch_bounds__(kThreads) hc_wide_upmix_kernel(const HcFusedArgs a, const WideArgs w,
                                                                 const int8_t* up) {
  __shared__ __align__(16) int8_t lrq[8][R];  // read as 32-bit words
  __shared__ float lrd[8][R / 32];
  __shared__ float zs[8][128];
  __shared__ float row[8][32];
  const int t0 = 8 * blockIdx.y, n = min(8, a.n_tokens - t0), tid = threadIdx.x;
  grid_dependency_wait();
  for (int i = tid; i < 8 * (R / 32); i += kThreads) {
    const int t = i / (R / 32), g = i % (R / 32);
    const block_q8_1 b = t < n ? w.lr_q8[static_cast<size_t>(t0 + t) * (R / 32) + g] : block_q8_1{};
    lrd[t][g] = half_at(&b.d);
    for (int k = 0; k < 32; ++k) lrq[t][g * 32 + k] = b.qs[k];
  }
  __syncthreads();
  {
    const int warp = tid >> 5, lane = tid & 31, g = lane >> 2, q = lane & 3;
    // Block row i is stream i / 32, column 32 x blockIdx.x + i mod 32.
    auto up_row = [&](int i) { return static_cast<size_t>(i >> 5) * W + 32 * blockIdx.x + (i & 31); };
    auto word = [](const int8_t* p) { return *reinterpret_cast<const unsigned*>(p); };
    const int8_t* lo = up + up_row(16 * warp + g) * R + 4 * q;
    const int8_t* hi = up + up_row(16 * warp + g + 8) * R + 4 * q;
    float z[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int b = 0; b < R / 32; ++b) {
      const unsigned av[4] = {word(lo + 32 * b), word(hi + 32 * b), word(lo + 32 * b + 16), word(hi + 32 * b + 16)};
      const unsigned bv[2] = {word(&lrq[g][32 * b + 4 * q]), word(&lrq[g][32 * b + 16 + 4 * q])};
      const int zero[4] = {0, 0, 0, 0};
      int d[4];
      mma_m16n8k32_s8s8_s32(d, av, bv, zero);
      // d: rows g and g + 8, tokens 2q and 2q + 1.
      z[0] = fmaf(static_cast<float>(d[0]), lrd[2 * q][b], z[0]);
      z[1] = fmaf(static_cast<float>(d[1]), lrd[2 * q + 1][b], z[1]);
      z[2] = fmaf(static_cast<float>(d[2]), lrd[2 * q][b], z[2]);
      z[3] = fmaf(static_cast<float>(d[3]), lrd[2 * q + 1][b], z[3]);
    }
    const float* scale = reinterpret_cast<const float*>(up + static_cast<size_t>(K) * R);
    const float s_lo = scale[up_row(16 * warp + g)], s_hi = scale[up_row(16 * warp + g + 8)];
    zs[2 * q][16 * warp + g] = z[0] * s_lo;
    zs[2 * q + 1][16 * warp + g] = z[1] * s_lo;
    zs[2 * q][16 * warp + g + 8] = z[2] * s_hi;
    zs[2 * q + 1][16 * warp + g + 8] = z[3] * s_hi;
  }
  __syncthreads();
  for (int p = tid; p < n * 32; p += kThreads) {
    const int t = p >> 5, jj = p & 31, j = 32 * blockIdx.x + jj;
    const float z[4] = {zs[t][jj], zs[t][32 + jj], zs[t][64 + jj], zs[t][96 + jj]};
    const float li = mixed(a, t0 + t, j, z);
    a.layer_in[static_cast<size_t>(t0 + t) * W + j] = li;
    row[t][jj] = li;
  }
  __syncthreads();
  if (a.q8_out && tid < n) q8_block(row[tid], a.q8_out + static_cast<size_t>(t0 + tid) * (W / 32) + blockIdx.x);
}

template <int L>
void launch_x(const HcFusedArgs& a, const WideArgs& w, int groups, int first, const InjectMaps& maps,
              cudaStream_t stream) {
  launch_dependent(dim3(8, static_cast<unsigned>(groups)), dim3(kThreads), kHcFusedSmem, stream, &hc_wide_x_kernel<L>,
                   a, w, first, maps);
}

void launch_x_any(int L, const HcFusedArgs& a, const WideArgs& w, int groups, int first, const InjectMaps& maps,
                  cudaStream_t stream) {
  switch (L) {
    case 1: launch_x<1>(a, w, groups, first, maps, stream); break;
    case 2: launch_x<2>(a, w, groups, first, maps, stream); break;
    case 3: launch_x<3>(a, w, groups, first, maps, stream); break;
    case 4: launch_x<4>(a, w, groups, first, maps, stream); break;
    case 5: launch_x<5>(a, w, groups, first, maps, stream); break;
    case 6: launch_x<6>(a, w, groups, first, maps, stream); break;
    case 7: launch_x<7>(a, w, groups, first, maps, stream); break;
    default: launch_x<8>(a, w, groups, first, maps, stream); break;
  }
}

template <int L>
bool opt_in_x() {
  return core::raise_smem_once(hc_wide_x_kernel<L>, kHcFusedSmem) == cudaSuccess;
}

}  // namespace

void read(const HcFusedArgs& a, char* slot, int sm_count, const CUtensorMap* all, cudaStream_t stream) {
  const int T = a.n_tokens;
  InjectMaps maps{};
  if (a.inject_codes) {
    maps.codes = all[kInjectMapCodes];
    maps.scales = all[kInjectMapScales];
  }
  WideArgs w;
  w.q8_streams = reinterpret_cast<block_q8_1*>(slot + kQ8At);
  w.partials = reinterpret_cast<float*>(slot + kPartialsAt);
  w.sumsq = reinterpret_cast<float*>(slot + kSumsqAt);
  w.lr_q8 = reinterpret_cast<block_q8_1*>(slot + kLrAt);
  w.early_signal = T < 33 || T > 64;
  // Tokens per x block: about 8 x groups blocks fill the card.
  const int S = std::max(1, sm_count), k8 = (T + 7) / 8;
  const int H = (8 * k8 + S - 1) / S * S;
  const int G = H < 16 ? 1 : H / 8;
  const int L = std::clamp((T + G - 1) / G, 1, 8);
  launch_x_any(L, a, w, T / L, 0, maps, stream);
  if (T % L) launch_x_any(T % L, a, w, 1, T / L * L, maps, stream);
  launch_dependent(dim3(4, static_cast<unsigned>((T + 31) / 32), 8), dim3(128), 0, stream, &hc_wide_down_kernel,
                   a.down_i8row, w, T);
  launch_dependent(dim3(static_cast<unsigned>(T)), dim3(kThreads), 0, stream, &hc_wide_lo_kernel, a, w);
  if (T >= 33) {
    try {
      native_i8row_gemv(a.up_i8row, w.lr_q8, a.aux_buf, R, K, T, stream);
    } catch (const std::exception& e) {
      platform::log_error("trevik", "hc_fused_read (wide): %s", e.what());
      std::exit(1);
    }
    launch_dependent(dim3(static_cast<unsigned>(T), W / kThreads), dim3(kThreads), 0, stream, &hc_wide_mix_kernel, a);
  } else {
    launch_dependent(dim3(W / 32, static_cast<unsigned>((T + 7) / 8)), dim3(kThreads), 0, stream,
                     &hc_wide_upmix_kernel, a, w, a.up_i8row);
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "hc_fused_read (wide): %s", cudaGetErrorString(e));
    std::exit(1);
  }
}

bool opt_in() {
  return opt_in_x<1>() && opt_in_x<2>() && opt_in_x<3>() && opt_in_x<4>() && opt_in_x<5>() && opt_in_x<6>() &&
         opt_in_x<7>() && opt_in_x<8>();
}

}  // namespace trevik::kernels::hc_wide_build
