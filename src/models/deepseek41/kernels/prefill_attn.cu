// The prompt form of the sparse multi-query attention: 32 heads of one token a block, rows in
// tiles of 32 decoded to f16, scores and the value sums on f16 tensor cores with an online softmax
// that starts from the head's sink.
#include <cuda_fp16.h>

#include <stdexcept>
#include <type_traits>

#include "models/deepseek41/kernels/attn_mqa.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr int kPitch = 520;      // halves a row of the query and row tiles (512 values, then the row flag)
constexpr int kProbPitch = 40;   // halves a row of the probability tile
constexpr int kQueryTile = 32 * kPitch * 2;
constexpr int kRowTile = 32 * kPitch * 2;
constexpr int kProbTile = 32 * kProbPitch * 2;
constexpr int kExchange = 2 * 32 * 32 * 4;
constexpr int kFactors = 3 * 32 * 4;
constexpr int kTcSmem = kQueryTile + kRowTile + kProbTile + kExchange + kFactors;
static_assert(kTcSmem == 77696);

__device__ __forceinline__ uint16_t to_half(float v) { return __half_as_ushort(__float2half_rn(v)); }
__device__ __forceinline__ float from_half(uint16_t h) { return __half2float(__ushort_as_half(h)); }
__device__ __forceinline__ unsigned load2(const uint16_t* p) { return *reinterpret_cast<const unsigned*>(p); }
__device__ __forceinline__ unsigned pack2(uint16_t lo, uint16_t hi) { return static_cast<unsigned>(hi) << 16 | lo; }

template <bool kFp8>
__global__ void __launch_bounds__(512) mqa_tc_fused_kernel(MqaArgs a, int with_sel) {
  using Win = std::conditional_t<kFp8, RowFp8, RowF16>;
  using Cmp = std::conditional_t<kFp8, RowFp4, RowF16>;
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  uint16_t* qt = reinterpret_cast<uint16_t*>(smem);
  uint16_t* rt = reinterpret_cast<uint16_t*>(smem + kQueryTile);
  uint16_t* pt = reinterpret_cast<uint16_t*>(smem + kQueryTile + kRowTile);
  float* sx = reinterpret_cast<float*>(smem + kQueryTile + kRowTile + kProbTile);
  float* fm = reinterpret_cast<float*>(smem + kQueryTile + kRowTile + kProbTile + kExchange);
  float* fl = fm + 32;
  float* falpha = fm + 64;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5, g = lane >> 2, q4 = lane & 3;
  const int64_t t = blockIdx.y;
  const int head0 = 32 * static_cast<int>(blockIdx.x);
  const float* qsrc = a.q + (t * kMqaHeads + head0) * kLatent;
  for (int e = tid; e < 32 * kLatent; e += 512) qt[(e / kLatent) * kPitch + e % kLatent] = to_half(qsrc[e] * a.scale);
  if (tid < 32) {
    fm[tid] = a.sinks[head0 + tid];
    fl[tid] = 1.0f;
  }
  float acc[2][4][4] = {};
  const int win_len = a.win_len[t];
  const int win_tiles = win_len > 0 ? (win_len + 31) / 32 : 0;
  const int sel_tiles = with_sel ? (a.n_sel + 31) / 32 : 0;
  for (int tile = 0; tile < win_tiles + sel_tiles; ++tile) {
    // Rows: 16 threads a row, 32 values a thread.
    const int r = tid >> 4, part = tid & 15;
    const bool window = tile < win_tiles;
    const void* row = nullptr;
    if (window) {
      const int rr = 32 * tile + r;
      if (rr < win_len) {
        int64_t slot = (static_cast<int64_t>(a.win_start[t]) + rr) % a.win_capacity;
        if (slot < 0) slot += a.win_capacity;
        row = static_cast<const Win*>(a.win_rows) + slot;
      }
    } else {
      const int j = 32 * (tile - win_tiles) + r;
      if (j < a.n_sel) {
        const int32_t id = a.sel[t * a.n_sel + j];
        if (id >= 0 && id < a.cmp_valid[t]) row = static_cast<const Cmp*>(a.cmp_rows) + id;
      }
    }
    __syncthreads();  // the previous tile's readers are done
    if (!__syncthreads_or(row != nullptr)) continue;
    uint16_t* dst = rt + r * kPitch;
    for (int i = 32 * part; i < 32 * part + 32; ++i) {
      float v = 0.0f;
      if (row) {
        if constexpr (kFp8) v = window ? fp8_row_value(*static_cast<const RowFp8*>(row), i)
                                       : fp4_row_value(*static_cast<const RowFp4*>(row), i);
        else v = f16_decode(static_cast<const RowF16*>(row)->v[i]);
      }
      dst[i] = to_half(v);
    }
    if (part == 0) dst[kLatent] = row ? 1 : 0;
    __syncthreads();
    // Scores: warp w takes the 16 x 8 tile (heads 16 mt.., rows 8 nt..) over half of the values.
    {
      const int tile_id = warp & 7, mt = tile_id >> 2, nt = tile_id & 3, half = warp >> 3;
      float s4[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const uint16_t* qa = qt + (16 * mt + g) * kPitch;
      const uint16_t* qb = qa + 8 * kPitch;
      const uint16_t* kr = rt + (8 * nt + g) * kPitch;
      for (int pair = 0; pair < 8; ++pair) {
        unsigned d16[2] = {0u, 0u};
        for (int step = 0; step < 2; ++step) {
          const int k0 = 256 * half + 32 * pair + 16 * step + 2 * q4;
          const unsigned av[4] = {load2(qa + k0), load2(qb + k0), load2(qa + k0 + 8), load2(qb + k0 + 8)};
          const unsigned bv[2] = {load2(kr + k0), load2(kr + k0 + 8)};
          kernels::mma_m16n8k16_f16_f16(d16, av, bv, d16);
        }
        s4[0] += from_half(static_cast<uint16_t>(d16[0] & 0xffffu));
        s4[1] += from_half(static_cast<uint16_t>(d16[0] >> 16));
        s4[2] += from_half(static_cast<uint16_t>(d16[1] & 0xffffu));
        s4[3] += from_half(static_cast<uint16_t>(d16[1] >> 16));
      }
      float* x = sx + half * 1024;
      x[(16 * mt + g) * 32 + 8 * nt + 2 * q4] = s4[0];
      x[(16 * mt + g) * 32 + 8 * nt + 2 * q4 + 1] = s4[1];
      x[(16 * mt + g + 8) * 32 + 8 * nt + 2 * q4] = s4[2];
      x[(16 * mt + g + 8) * 32 + 8 * nt + 2 * q4 + 1] = s4[3];
    }
    __syncthreads();
    // Online softmax: warp w owns heads 2w and 2w + 1, a half-warp a head, two rows a lane.
    {
      const int h = 2 * warp + (lane >> 4), l16 = lane & 15;
      const float log2e = 1.4426950408889634f;
      float sv[2];
      bool ok[2];
      float tmax = -__builtin_huge_valf();
      for (int k = 0; k < 2; ++k) {
        const int rr = l16 + 16 * k;
        ok[k] = rt[rr * kPitch + kLatent] != 0;
        sv[k] = sx[h * 32 + rr] + sx[1024 + h * 32 + rr];
        if (ok[k]) tmax = fmaxf(tmax, sv[k]);
      }
      tmax = kernels::butterfly_max<16>(tmax);
      const float m_old = fm[h];
      const float m_new = fmaxf(m_old, tmax);
      const float alpha = kernels::fast_exp2((m_old - m_new) * log2e);
      float psum = 0.0f;
      for (int k = 0; k < 2; ++k) {
        const float p = ok[k] ? kernels::fast_exp2((sv[k] - m_new) * log2e) : 0.0f;
        pt[h * kProbPitch + l16 + 16 * k] = to_half(p);
        psum += p;
      }
      psum = kernels::butterfly_sum<16>(psum);
      __syncwarp();
      if (l16 == 0) {
        fl[h] = fl[h] * alpha + psum;
        fm[h] = m_new;
        falpha[h] = alpha;
      }
    }
    __syncthreads();
    // Values: warp w owns the value columns 32w .. 32w + 31 of all 32 heads.
    for (int mt = 0; mt < 2; ++mt) {
      const float al0 = falpha[16 * mt + g], al1 = falpha[16 * mt + g + 8];
      const uint16_t* pa = pt + (16 * mt + g) * kProbPitch;
      const uint16_t* pb = pa + 8 * kProbPitch;
      for (int j = 0; j < 4; ++j) {
        const int col = 32 * warp + 8 * j + g;
        unsigned d16[2] = {0u, 0u};
        for (int step = 0; step < 2; ++step) {
          const int k0 = 16 * step + 2 * q4;
          const unsigned av[4] = {load2(pa + k0), load2(pb + k0), load2(pa + k0 + 8), load2(pb + k0 + 8)};
          const unsigned bv[2] = {pack2(rt[k0 * kPitch + col], rt[(k0 + 1) * kPitch + col]),
                                  pack2(rt[(k0 + 8) * kPitch + col], rt[(k0 + 9) * kPitch + col])};
          kernels::mma_m16n8k16_f16_f16(d16, av, bv, d16);
        }
        acc[mt][j][0] = acc[mt][j][0] * al0 + from_half(static_cast<uint16_t>(d16[0] & 0xffffu));
        acc[mt][j][1] = acc[mt][j][1] * al0 + from_half(static_cast<uint16_t>(d16[0] >> 16));
        acc[mt][j][2] = acc[mt][j][2] * al1 + from_half(static_cast<uint16_t>(d16[1] & 0xffffu));
        acc[mt][j][3] = acc[mt][j][3] * al1 + from_half(static_cast<uint16_t>(d16[1] >> 16));
      }
    }
  }
  __syncthreads();
  for (int mt = 0; mt < 2; ++mt)
    for (int hh = 0; hh < 2; ++hh) {
      const int h = 16 * mt + g + 8 * hh;
      const float inv = 1.0f / fl[h];
      float* dst = a.out + (t * kMqaHeads + head0 + h) * kLatent;
      for (int j = 0; j < 4; ++j) {
        const int col = 32 * warp + 8 * j + 2 * q4;
        float x0 = acc[mt][j][2 * hh] * inv, x1 = acc[mt][j][2 * hh + 1] * inv;
        if (col >= kLatentRope) {
          float sn, cs;
          sincosf(a.rope.inv_freq[(col - kLatentRope) >> 1] * static_cast<float>(a.pos[t]), &sn, &cs);
          cs *= a.rope.mscale;
          sn *= a.rope.mscale;
          const float r0 = x0 * cs + x1 * sn, r1 = x1 * cs - x0 * sn;
          x0 = r0;
          x1 = r1;
        }
        dst[col] = x0;
        dst[col + 1] = x1;
      }
    }
}

template <bool kFp8>
void launch_tc(const MqaArgs& a, bool with_sel, cudaStream_t stream) {
  // Once per card; the launch reports a refused raise.
  (void)core::raise_smem_once(mqa_tc_fused_kernel<kFp8>, kTcSmem);
  kernels::LaunchShape shape;
  shape.grid = dim3(2, a.n_tokens);
  shape.block = dim3(512);
  shape.smem = kTcSmem;
  shape.stream = stream;
  kernels::launch(shape, mqa_tc_fused_kernel<kFp8>, a, with_sel ? 1 : 0);
}

}  // namespace

void MqaArgs::mqa_tc_fused(cudaStream_t stream) const {
  const bool with_sel = sel && n_sel > 0;
  const bool ok = n_tokens >= 1 && n_sel >= 0 && n_sel <= kMqaMaxSel && (win_type == kRowF16 || win_type == kRowFp8) &&
                  (!with_sel || (win_type == kRowFp8 ? cmp_type == kRowFp4 : cmp_type == kRowF16));
  if (!ok) throw std::invalid_argument("sparse_mqa_tc: arguments");
  if (win_type == kRowFp8) launch_tc<true>(*this, with_sel, stream);
  else launch_tc<false>(*this, with_sel, stream);
  core::check_kernel_launch("mqa_tc_fused");
}

}  // namespace trevik::models::deepseek41
