// The inkling2 chunk attention of the prompt path (fp16 tensor-core products over keys and values
// widened from the four cache formats, position bias, sink) and the staging-ring copy.
#include <algorithm>
#include <stdexcept>

#include "models/inkling2/kernels/attn_device.cuh"
#include "models/inkling2/kernels/prompt.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kWarps = 12;
constexpr int kThreads = 32 * kWarps;
constexpr int kPitch = 136;                            // halves per key row of a tile (272 bytes)
constexpr int kTileBytes = kPromptKeyBlock * kPitch * 2;  // 8,704
constexpr int kBiasSlots = 96;                         // distances a 64-row tile and a key block span
constexpr int kBiasPitch = 24;                         // halves (48 bytes)
constexpr int kBiasBytes = kBiasSlots * kBiasPitch * 2;
constexpr int kScratchFloats = 16 * 48;                // per warp: 16 query rows x 48 distances

__host__ __device__ constexpr int row_bytes(int kind) {
  return kind == KvF16 ? kRecF16 : kind == KvFp8 ? kRecFp8 : kind == KvInt8 ? kRecInt8 : kRecNvfp4;
}
// Bytes of one stage of raw K and V rows (fp16 rows are staged straight into the padded tiles).
__host__ __device__ constexpr int raw_stage_bytes(int kind) {
  return kind == KvF16 ? 2 * kTileBytes : 2 * kPromptKeyBlock * row_bytes(kind);
}
// The general path: two stages, one half tile pair, the bias tile and the warps' scratch; the
// leading blocks before it reuse the same bytes: a four-stage ring and two half tile pairs.
__host__ __device__ constexpr int layout_bytes(int kind) {
  const int general = 2 * raw_stage_bytes(kind) + (kind == KvF16 ? 0 : 2 * kTileBytes) + kBiasBytes +
                      kWarps * kScratchFloats * 4;
  const int leading = 4 * raw_stage_bytes(kind) + (kind == KvF16 ? 0 : 4 * kTileBytes);
  return general > leading ? general : leading;
}
constexpr int kSmem[4] = {81664, 80640, 82688, 74496};
static_assert(layout_bytes(KvF16) <= kSmem[KvF16] && layout_bytes(KvFp8) <= kSmem[KvFp8] &&
              layout_bytes(KvInt8) <= kSmem[KvInt8] && layout_bytes(KvNvfp4) <= kSmem[KvNvfp4]);

__device__ __forceinline__ int64_t ring_slot(int64_t p, int64_t slots) {
  return (slots & (slots - 1)) == 0 ? (p & (slots - 1)) : p % slots;
}

// Widens the raw K or V rows of one key block (head row layout of `Kind`) into a half tile.
template <int Kind>
__device__ __forceinline__ void widen(const uint8_t* raw, __half* tile) {
  constexpr int RB = row_bytes(Kind);
  for (int i = threadIdx.x; i < kPromptKeyBlock * kHeadDim; i += kThreads) {
    const int j = i / kHeadDim, d = i % kHeadDim;
    const uint8_t* r = raw + j * RB;
    float v;
    if (Kind == KvFp8) {
      v = dev::e4m3_float(r[d]);
    } else if (Kind == KvInt8) {
      v = static_cast<float>(static_cast<int8_t>(r[d])) * dev::half_at(r + 128 + 2 * (d / 64));
    } else {
      const unsigned byte = r[d / 2];
      v = dev::e2m1_float((d & 1) ? byte >> 4 : byte & 15u) * dev::e4m3_float(r[64 + d / 16]);
    }
    tile[j * kPitch + d] = __float2half_rn(v);  // exact products rounded once, as a half multiply
  }
}

template <int Kind>
__global__ void __launch_bounds__(kThreads)
    attn_prompt_kernel(const __grid_constant__ AttnPromptArgs a, int rows, float* out) {
  constexpr int RB = row_bytes(Kind), UNITS = RB / 16;
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  unsigned char* raw = smem;
  __half* tiles = reinterpret_cast<__half*>(smem + 2 * raw_stage_bytes(Kind));
  __half* bias_tile = reinterpret_cast<__half*>(smem + 2 * raw_stage_bytes(Kind) + (Kind == KvF16 ? 0 : 2 * kTileBytes));
  float* scratch = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(bias_tile) + kBiasBytes);

  const int tiles_n = static_cast<int>(gridDim.x);
  const int64_t T = prompt_context(a.pos0, a.window, rows);
  const PromptBlock pb = prompt_block_order(static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x), tiles_n, T);
  const int tile = pb.tile, g = pb.head;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, gq = lane / 4, tq = lane % 4;
  const int h = 3 * g + warp / 4, wrow = 64 * tile + (warp % 4) * 16;  // warp's first chunk row
  const int W = a.window;
  const int64_t q0 = a.pos0 + 64 * tile, qw0 = a.pos0 + wrow;
  const int64_t end = a.pos0 + min(rows, 64 * tile + 64);
  const int64_t k_lo = W > 0 && q0 - W + 1 > 0 ? q0 - W + 1 : 0;
  const int64_t k_first = k_lo / kPromptKeyBlock * kPromptKeyBlock;
  const int nblocks = static_cast<int>((end - k_first + kPromptKeyBlock - 1) / kPromptKeyBlock);
  // Leading blocks wholly in the past store and 1,024 or more positions before the tile: no
  // masks, no bias.
  int nstream = 0;
  if (W <= 0) {
    const int64_t bound = a.pos0 - kPromptKeyBlock < q0 - 1055 ? a.pos0 - kPromptKeyBlock : q0 - 1055;
    if (bound >= 0) nstream = bound / kPromptKeyBlock + 1 < nblocks ? static_cast<int>(bound / kPromptKeyBlock + 1) : nblocks;
    if (nstream < 4) nstream = 0;
  }
  const bool active = wrow < rows;
  const int64_t qlast = a.pos0 + min(wrow + 15, rows - 1);

  // Query and bias-coefficient fragments (rows past `rows` read row 0), sinks in log2 units.
  unsigned qf[8][4], cf[4];
  float sink[2];
  {
    const int r_lo = wrow + gq < rows ? wrow + gq : 0, r_hi = wrow + gq + 8 < rows ? wrow + gq + 8 : 0;
    const float* ql = a.q + (static_cast<int64_t>(r_lo) * kQueryHeads + h) * kHeadDim;
    const float* qh = a.q + (static_cast<int64_t>(r_hi) * kQueryHeads + h) * kHeadDim;
    auto pk = [](const float* p) { return dev::pack2(__float2half_rn(p[0]), __float2half_rn(p[1])); };
    for (int ks = 0; ks < 8; ++ks) {
      const int c = 16 * ks + 2 * tq;
      qf[ks][0] = pk(ql + c);
      qf[ks][1] = pk(qh + c);
      qf[ks][2] = pk(ql + c + 8);
      qf[ks][3] = pk(qh + c + 8);
    }
    const float* cl = a.pos_coef + (static_cast<int64_t>(r_lo) * kQueryHeads + h) * kBiasTerms;
    const float* ch = a.pos_coef + (static_cast<int64_t>(r_hi) * kQueryHeads + h) * kBiasTerms;
    cf[0] = pk(cl + 2 * tq);
    cf[1] = pk(ch + 2 * tq);
    cf[2] = pk(cl + 2 * tq + 8);
    cf[3] = pk(ch + 2 * tq + 8);
    sink[0] = wrow + gq < rows ? a.sinks[static_cast<int64_t>(wrow + gq) * kQueryHeads + h] * dev::kLog2e : 0.0f;
    sink[1] =
        wrow + gq + 8 < rows ? a.sinks[static_cast<int64_t>(wrow + gq + 8) * kQueryHeads + h] * dev::kLog2e : 0.0f;
  }
  float m[2] = {-INFINITY, -INFINITY}, l[2] = {0.0f, 0.0f};
  float o[16][4];
  for (int nt = 0; nt < 16; ++nt)
    for (int e = 0; e < 4; ++e) o[nt][e] = 0.0f;

  // K and V rows of block kb into `stage`; positions from `end` on are zeros.
  auto issue = [&](int kb, unsigned char* stage) {
    const int64_t k0 = k_first + static_cast<int64_t>(kb) * kPromptKeyBlock;
    for (int i = threadIdx.x; i < 2 * kPromptKeyBlock * UNITS; i += kThreads) {
      const int which = i / (kPromptKeyBlock * UNITS), rem = i % (kPromptKeyBlock * UNITS);
      const int j = rem / UNITS, u = rem % UNITS;
      const int64_t p = k0 + j;
      unsigned char* dst = Kind == KvF16 ? stage + which * kTileBytes + j * kPitch * 2 + u * 16
                                         : stage + (which * kPromptKeyBlock + j) * RB + u * 16;
      if (p < end) {
        const bool past = p < a.pos0;
        const void* base = past ? (which ? a.v_past : a.k_past) : (which ? a.v_new : a.k_new);
        const int64_t slot = ring_slot(p, past ? a.past_slots : a.new_slots);
        kernels::cp_async_16(dst, static_cast<const uint8_t*>(base) + (slot * kKvHeads + g) * RB + u * 16);
      } else {
        *reinterpret_cast<uint4*>(dst) = make_uint4(0, 0, 0, 0);
      }
    }
  };
  // The key and value tiles of a stage: the stage itself for fp16, else its rows widened into
  // the half tiles at `into`.
  auto tiles_of = [&](unsigned char* stage, __half* into, const __half*& tk, const __half*& tv) {
    tk = reinterpret_cast<const __half*>(stage);
    tv = tk + kPromptKeyBlock * kPitch;
    if constexpr (Kind != KvF16) {
      widen<Kind>(stage, into);
      widen<Kind>(stage + kPromptKeyBlock * RB, into + kPromptKeyBlock * kPitch);
      tk = into;
      tv = into + kPromptKeyBlock * kPitch;
    }
  };

  // One key block from k0 (keys in tk, values in tv) for the warp's 16 rows.
  auto compute = [&](int64_t k0, const __half* tk, const __half* tv, bool streamed, bool tile_bias) {
    const bool skip = !active || k0 > qlast || (W > 0 && k0 + 31 <= qw0 - W);
    if (!skip) {
      // S = Q K^T: rows gq / gq + 8, keys nt * 8 + 2 tq (+1).
      float s[4][4];
      for (int nt = 0; nt < 4; ++nt) {
        for (int e = 0; e < 4; ++e) s[nt][e] = 0.0f;
        const __half* kr = tk + (nt * 8 + gq) * kPitch;
        for (int ks = 0; ks < 8; ++ks) {
          const int c = 16 * ks + 2 * tq;
          const unsigned b[2] = {dev::ld32(kr + c), dev::ld32(kr + c + 8)};
          kernels::mma_m16n8k16_f16_f32(s[nt], qf[ks], b, s[nt]);
        }
      }
      const bool bias = tile_bias && qw0 + 15 - k0 >= 0 && qw0 - k0 - 31 <= kBiasSpan - 1;
      float* sc = scratch + warp * kScratchFloats;
      if (bias) {
        const int s0 = (warp % 4) * 16;
        for (int nt = 0; nt < 6; ++nt) {
          float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          const __half* br = bias_tile + (s0 + nt * 8 + gq) * kBiasPitch;
          const unsigned b[2] = {dev::ld32(br + 2 * tq), dev::ld32(br + 2 * tq + 8)};
          kernels::mma_m16n8k16_f16_f32(c, cf, b, c);
          sc[gq * 48 + nt * 8 + 2 * tq] = c[0];
          sc[gq * 48 + nt * 8 + 2 * tq + 1] = c[1];
          sc[(gq + 8) * 48 + nt * 8 + 2 * tq] = c[2];
          sc[(gq + 8) * 48 + nt * 8 + 2 * tq + 1] = c[3];
        }
        __syncwarp();
      }
      const bool visible = streamed || (k0 + 31 <= qw0 && (W <= 0 || k0 > qlast - W));
      const float qs = a.scale * dev::kLog2e;
      for (int hr = 0; hr < 2; ++hr) {
        const int i = gq + 8 * hr;
        const int64_t q = qw0 + i;
        float mx = -INFINITY;
        for (int nt = 0; nt < 4; ++nt)
          for (int e = 0; e < 2; ++e) {
            const int j = nt * 8 + 2 * tq + e;
            float v = s[nt][2 * hr + e] * qs;
            if (bias) v += sc[i * 48 + i - j + 31] * dev::kLog2e;
            if (!visible) {
              const int64_t k = k0 + j;
              if (k > q || k >= end || (W > 0 && k <= q - W)) v = -INFINITY;
            }
            s[nt][2 * hr + e] = v;
            mx = fmaxf(mx, v);
          }
        mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 1));
        mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 2));
        const float m_new = fmaxf(m[hr], mx);
        const float factor = m_new == -INFINITY ? 1.0f : exp2f(m[hr] - m_new);
        float sum = 0.0f;
        for (int nt = 0; nt < 4; ++nt)
          for (int e = 0; e < 2; ++e) {
            const float v = s[nt][2 * hr + e];
            const float p = v == -INFINITY ? 0.0f : exp2f(v - m_new);
            s[nt][2 * hr + e] = p;
            sum += p;
          }
        l[hr] = l[hr] * factor + sum;
        m[hr] = m_new;
        for (int nt = 0; nt < 16; ++nt) {
          o[nt][2 * hr] *= factor;
          o[nt][2 * hr + 1] *= factor;
        }
      }
      if (bias) __syncwarp();
      // O += P V, P in half as the A operand (keys 16 kk onward).
      for (int kk = 0; kk < 2; ++kk) {
        auto ph = [&](int nt, int e) {
          return dev::pack2(__float2half_rn(s[nt][e]), __float2half_rn(s[nt][e + 1]));
        };
        const unsigned pa[4] = {ph(2 * kk, 0), ph(2 * kk, 2), ph(2 * kk + 1, 0), ph(2 * kk + 1, 2)};
        const __half* v0 = tv + (16 * kk + 2 * tq) * kPitch + gq;
        for (int nt = 0; nt < 16; ++nt) {
          const __half* vp = v0 + nt * 8;
          const unsigned b[2] = {dev::pack2(vp[0], vp[kPitch]), dev::pack2(vp[8 * kPitch], vp[9 * kPitch])};
          kernels::mma_m16n8k16_f16_f32(o[nt], pa, b, o[nt]);
        }
      }
    }
  };

  // The leading blocks through a four-stage ring, three blocks in flight; quantised rows are
  // widened into one of two half tile pairs behind the ring.
  if (nstream > 0) {
    unsigned char* ring = smem;
    __half* wide = reinterpret_cast<__half*>(smem + 4 * raw_stage_bytes(Kind));
    for (int i = 0; i < 3; ++i) {
      if (i < nstream) issue(i, ring + i * raw_stage_bytes(Kind));
      kernels::cp_async_commit();
    }
    for (int kb = 0; kb < nstream; ++kb) {
      if (kb + 3 < nstream) issue(kb + 3, ring + ((kb + 3) % 4) * raw_stage_bytes(Kind));
      kernels::cp_async_commit();
      kernels::cp_async_wait<3>();
      __syncthreads();
      const __half *tk, *tv;
      tiles_of(ring + (kb % 4) * raw_stage_bytes(Kind), wide + (kb % 2) * 2 * kPromptKeyBlock * kPitch, tk, tv);
      if constexpr (Kind != KvF16) __syncthreads();
      compute(k_first + static_cast<int64_t>(kb) * kPromptKeyBlock, tk, tv, true, false);
      __syncthreads();
    }
    kernels::cp_async_wait_all();
    __syncthreads();
  }

  // The remaining blocks: two stages, bounds per position, masks and the position bias.
  if (nstream < nblocks) issue(nstream, raw);
  kernels::cp_async_commit();
  for (int kb = nstream; kb < nblocks; ++kb) {
    const int64_t k0 = k_first + static_cast<int64_t>(kb) * kPromptKeyBlock;
    const int stage = (kb - nstream) % 2;
    if (kb + 1 < nblocks) issue(kb + 1, raw + (1 - stage) * raw_stage_bytes(Kind));
    kernels::cp_async_commit();
    kernels::cp_async_wait<1>();
    __syncthreads();
    const bool tile_bias = q0 + 63 - k0 >= 0 && q0 - k0 - 31 <= kBiasSpan - 1;
    const __half *tk, *tv;
    tiles_of(raw + stage * raw_stage_bytes(Kind), tiles, tk, tv);
    if (tile_bias)
      for (int i = threadIdx.x; i < kBiasSlots * kBiasTerms; i += kThreads) {
        const int s = i / kBiasTerms, t = i % kBiasTerms;
        const int64_t d = q0 - k0 - 31 + s;
        bias_tile[s * kBiasPitch + t] =
            __float2half_rn(d >= 0 && d < kBiasSpan ? a.pos_table[t * kBiasSpan + d] : 0.0f);
      }
    __syncthreads();
    compute(k0, tk, tv, false, tile_bias);
    __syncthreads();
  }
  kernels::cp_async_wait_all();
  if (!active) return;
  for (int hr = 0; hr < 2; ++hr) {
    float lt = l[hr];
    lt += __shfl_xor_sync(0xffffffffu, lt, 1);
    lt += __shfl_xor_sync(0xffffffffu, lt, 2);
    const int r = wrow + gq + 8 * hr;
    const float mm = fmaxf(m[hr], sink[hr]);
    const float f = m[hr] == -INFINITY ? 0.0f : exp2f(m[hr] - mm);
    const float inv = f / (lt * f + exp2f(sink[hr] - mm));
    if (r >= rows) continue;
    float* dst = out + (static_cast<int64_t>(r) * kQueryHeads + h) * kHeadDim + 2 * tq;
    for (int nt = 0; nt < 16; ++nt) {
      dst[nt * 8] = o[nt][2 * hr] * inv;
      dst[nt * 8 + 1] = o[nt][2 * hr + 1] * inv;
    }
  }
}

__global__ void __launch_bounds__(128)
    stage_to_ring_kernel(const uint4* src_k, const uint4* src_v, int64_t src_slots, uint4* dst_k, uint4* dst_v,
                         int64_t dst_slots, int64_t first, int units) {
  const int64_t p = first + blockIdx.x;
  const uint4* src = (blockIdx.y ? src_v : src_k) + ring_slot(p, src_slots) * units;
  uint4* dst = (blockIdx.y ? dst_v : dst_k) + ring_slot(p, dst_slots) * units;
  for (int i = threadIdx.x; i < units; i += blockDim.x) dst[i] = src[i];
}

template <int Kind>
void launch_kind(const AttnPromptArgs& args, int rows, float* out, cudaStream_t stream) {
  // Once per card; a refused raise is cleared and the launch reports it.
  if (core::raise_smem_once(attn_prompt_kernel<Kind>, kSmem[Kind]) != cudaSuccess) cudaGetLastError();
  kernels::LaunchShape shape;
  shape.grid = dim3((rows + kPromptTile - 1) / kPromptTile, kKvHeads, 1);
  shape.block = dim3(kThreads);
  shape.smem = kSmem[Kind];
  shape.stream = stream;
  kernels::launch(shape, attn_prompt_kernel<Kind>, args, rows, out);
}

}  // namespace

void attention_prompt(const AttnPromptArgs& args, int rows, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  if (args.kv_nvfp4)
    launch_kind<KvNvfp4>(args, rows, out, stream);
  else if (args.kv_int8)
    launch_kind<KvInt8>(args, rows, out, stream);
  else if (args.kv_fp8)
    launch_kind<KvFp8>(args, rows, out, stream);
  else
    launch_kind<KvF16>(args, rows, out, stream);
  check_launch("attention_prompt");
}

void stage_to_ring(const void* src_k, const void* src_v, int64_t src_slots, void* dst_k, void* dst_v,
                   int64_t dst_slots, int64_t pos0, int rows, int limit, int head_row_bytes, cudaStream_t stream) {
  const int64_t end = pos0 + rows, first = std::max(pos0, end - limit);
  if (end - first <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(end - first), 2, 1);
  shape.block = dim3(128);
  shape.stream = stream;
  kernels::launch(shape, stage_to_ring_kernel, static_cast<const uint4*>(src_k), static_cast<const uint4*>(src_v),
                  src_slots, static_cast<uint4*>(dst_k), static_cast<uint4*>(dst_v), dst_slots, first,
                  head_row_bytes * kKvHeads / 16);
  check_launch("stage_to_ring");
}

}  // namespace trevik::models::inkling2
