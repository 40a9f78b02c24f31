// The decode attention's split tensor-core kernel and merge, with their launch.
#include <cuda_fp16.h>

#include <cmath>

#include "kernels/attention/decode_builds/decode_builds.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/mma_tiles.h"
#include "kernels/elementwise.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels::decode_build {
namespace {

constexpr float kNegBig = -1e30f;

// --- segment access, one way for both segment records ---

struct SegView {
  const void* k16;
  const void* v16;
  KvInt8 kv;
  KvFar far;
  DecSeg seg;
};

__device__ __forceinline__ int seg_count(const DecSegs& s) {
  return s.n;
}
__device__ __forceinline__ int seg_row_start(const DecSegs& s, int k) {
  return s.row_start[k];
}
__device__ __forceinline__ int seg_tile_start(const DecSegs& s, int k) {
  return s.tile_start[k];
}
__device__ __forceinline__ SegView seg_view(const DecSegs& s, int k) {
  return SegView{s.k16[k], s.v16[k], s.kv[k], s.far[k], s.seg[k]};
}

__device__ __forceinline__ int seg_count(const DevDecSegs& s) {
  return s.table->n;
}
__device__ __forceinline__ int seg_row_start(const DevDecSegs& s, int k) {
  return s.table->row_start[k];
}
__device__ __forceinline__ int seg_tile_start(const DevDecSegs& s, int k) {
  return s.table->tile_start[k];
}
__device__ __forceinline__ SegView seg_view(const DevDecSegs& s, int k) {
  const SlotKv& slot = s.slots[static_cast<int64_t>(k) * s.slot_stride];
  SegView v{slot.k16, slot.v16, slot.kv, slot.far, DecSeg{}};
  v.seg.n_past = s.table->base[k];
  v.seg.ring = s.ring;
  v.seg.tree_mask = s.table->tree_mask[k];
  return v;
}

__device__ __forceinline__ int64_t seg_base(const DecSeg& d) {
  return d.pos_dev ? static_cast<int64_t>(*d.pos_dev) : d.n_past;
}

// Visible positions [lo, hi) of query row `tok` of a segment.
__device__ __forceinline__ int64_t row_hi(const DecSeg& d, int64_t base, int64_t tok) {
  return d.causal ? base + tok + 1 : d.kv_len + (d.pos_dev ? static_cast<int64_t>(*d.pos_dev) : 0);
}
__device__ __forceinline__ int64_t row_lo(const DecSeg& d, int64_t base, int64_t tok) {
  if (d.window < 1) return 0;
  const int64_t edge = base + (d.shared_window ? 0 : tok) - d.window + 1;
  return edge > d.min_pos ? edge : d.min_pos;
}

// The raw bytes of 8 values at d0 of the K and V rows of a position (fp16: 16 bytes each; int8:
// 8 codes and the group's scale; nvfp4: 4 bytes and the group's scale), or zeros past hmax.
struct RawKv8 {
  uint4 k = make_uint4(0, 0, 0, 0);
  uint4 v = make_uint4(0, 0, 0, 0);
  uint16_t k_scale = 0, v_scale = 0;
};

// The cell of position p: its row offsets in the near or far planes.
struct CellAt {
  bool far;
  int64_t cell;
};
__device__ __forceinline__ CellAt cell_of(const SegView& sv, int64_t p) {
  const int64_t ring = sv.seg.ring > 0 ? sv.seg.ring : 1;
  const int64_t c = p % ring;
  return c >= sv.far.start ? CellAt{true, c - sv.far.start} : CellAt{false, c};
}

// Raw loads of the fp16, int8 and nvfp4 formats (not k8v5, whose rows are decoded directly).
template <int HD, bool Q, bool FP4>
__device__ __forceinline__ RawKv8 load_raw8(const SegView& sv, int kv_heads, int kvh, int64_t p, int d0) {
  RawKv8 r;
  const CellAt at = cell_of(sv, p);
  if (!Q) {
    const int64_t off = kv_row_offset(at.cell, kvh, kv_heads, at.far ? 0 : sv.kv.row_stride, 2 * HD) + 2 * d0;
    r.k = *reinterpret_cast<const uint4*>(static_cast<const uint8_t*>(at.far ? sv.far.k16 : sv.k16) + off);
    r.v = *reinterpret_cast<const uint4*>(static_cast<const uint8_t*>(at.far ? sv.far.v16 : sv.v16) + off);
    return r;
  }
  const KvFormat f = FP4 ? KvFormat::nvfp4 : KvFormat::int8;
  const int64_t stride = at.far ? sv.far.row_stride : sv.kv.row_stride;
  const int64_t off =
      kv_row_offset(at.cell, kvh, kv_heads, stride, kv_k_row_bytes(f, HD)) + (FP4 ? d0 / 2 : d0);
  const int64_t so = kv_row_offset(at.cell, kvh, kv_heads, stride, kv_scale_row_bytes(f, HD));
  const auto* kp = static_cast<const uint8_t*>(at.far ? sv.far.k : sv.kv.k) + off;
  const auto* vp = static_cast<const uint8_t*>(at.far ? sv.far.v : sv.kv.v) + off;
  const auto* ks = static_cast<const uint8_t*>(at.far ? sv.far.k_scale : sv.kv.k_scale) + so;
  const auto* vs = static_cast<const uint8_t*>(at.far ? sv.far.v_scale : sv.kv.v_scale) + so;
  if (FP4) {
    r.k.x = *reinterpret_cast<const uint32_t*>(kp);
    r.v.x = *reinterpret_cast<const uint32_t*>(vp);
    r.k_scale = ks[d0 / 16];
    r.v_scale = vs[d0 / 16];
  } else {
    const uint2 k2 = *reinterpret_cast<const uint2*>(kp), v2 = *reinterpret_cast<const uint2*>(vp);
    r.k.x = k2.x, r.k.y = k2.y, r.v.x = v2.x, r.v.y = v2.y;
    r.k_scale = reinterpret_cast<const uint16_t*>(ks)[d0 / 64];
    r.v_scale = reinterpret_cast<const uint16_t*>(vs)[d0 / 64];
  }
  return r;
}

template <bool Q, bool FP4>
__device__ __forceinline__ void decode_raw8(const RawKv8& r, uint16_t* kdst, uint16_t* vdst) {
  if (!Q) {
    *reinterpret_cast<uint4*>(kdst) = r.k;
    *reinterpret_cast<uint4*>(vdst) = r.v;
    return;
  }
  float kf[8], vf[8];
  if (FP4) {
    decode_nvfp4_codes(reinterpret_cast<const uint8_t*>(&r.k), e4m3_value(static_cast<uint8_t>(r.k_scale)),
                       kf);
    decode_nvfp4_codes(reinterpret_cast<const uint8_t*>(&r.v), e4m3_value(static_cast<uint8_t>(r.v_scale)),
                       vf);
  } else {
    decode_int8_codes(reinterpret_cast<const int8_t*>(&r.k), half_value(r.k_scale), kf);
    decode_int8_codes(reinterpret_cast<const int8_t*>(&r.v), half_value(r.v_scale), vf);
  }
  for (int i = 0; i < 8; ++i) {
    kdst[i] = half_bits(kf[i]);
    vdst[i] = half_bits(vf[i]);
  }
}

// k8v5 rows: Q8_0 K blocks and Q5_1 V blocks decoded straight from memory.
template <int HD>
__device__ __forceinline__ void fetch_k8v5(const SegView& sv, int kv_heads, int kvh, int64_t p, int d0,
                                           uint16_t* kdst, uint16_t* vdst) {
  const CellAt at = cell_of(sv, p);
  const int64_t stride = at.far ? sv.far.row_stride : sv.kv.row_stride;
  const auto* kp = static_cast<const uint8_t*>(at.far ? sv.far.k : sv.kv.k) +
                   kv_row_offset(at.cell, kvh, kv_heads, stride, kv_k_row_bytes(KvFormat::k8v5, HD));
  const auto* vp = static_cast<const uint8_t*>(at.far ? sv.far.v : sv.kv.v) +
                   kv_row_offset(at.cell, kvh, kv_heads, stride, kv_v_row_bytes(KvFormat::k8v5, HD));
  float kf[8], vf[8];
  decode_q8_0_8(kp, d0, kf);
  decode_q5_1_8(vp, d0, vf);
  for (int i = 0; i < 8; ++i) {
    kdst[i] = half_bits(kf[i]);
    vdst[i] = half_bits(vf[i]);
  }
}

// The rows of the K and V tiles this thread fills: j = threadIdx.x / (HD/8) + pass * rows-per-pass.
template <int HD>
struct TileRows {
  static constexpr int kPerRow = HD / 8;
  static constexpr int kRowsPerPass = 128 / kPerRow;
  static constexpr int kPasses = 32 / kRowsPerPass;
};

// Fills rows [j_begin, 32) of the K and V tiles with positions p0 + j (zero rows from hmax on),
// from memory, or from the raw registers of a previous step when `raw` is given.
template <int HD, bool Q, bool FP4>
__device__ __forceinline__ void fill_tiles(const SegView& sv, int kv_heads, int kvh, int64_t p0, int j_begin,
                                           int j_end, int64_t hmax, uint16_t* ks, uint16_t* vs,
                                           const RawKv8* raw = nullptr) {
  constexpr int kLd = HD + 8;
  using TR = TileRows<HD>;
  const int sub = threadIdx.x % TR::kPerRow;
  for (int pass = 0; pass < TR::kPasses; ++pass) {
    const int j = static_cast<int>(threadIdx.x) / TR::kPerRow + pass * TR::kRowsPerPass;
    if (j < j_begin || j >= j_end) continue;
    uint16_t* kd = ks + j * kLd + 8 * sub;
    uint16_t* vd = vs + j * kLd + 8 * sub;
    if (p0 + j >= hmax) {
      *reinterpret_cast<uint4*>(kd) = make_uint4(0, 0, 0, 0);
      *reinterpret_cast<uint4*>(vd) = make_uint4(0, 0, 0, 0);
    } else if (Q && !FP4 && sv.kv.k8v5) {
      fetch_k8v5<HD>(sv, kv_heads, kvh, p0 + j, 8 * sub, kd, vd);
    } else {
      decode_raw8<Q, FP4>(raw ? raw[pass] : load_raw8<HD, Q, FP4>(sv, kv_heads, kvh, p0 + j, 8 * sub), kd,
                          vd);
    }
  }
}

// Raw loads of the next block's rows into registers (not for k8v5).
template <int HD, bool Q, bool FP4>
__device__ __forceinline__ void load_next(const SegView& sv, int kv_heads, int kvh, int64_t p0, int64_t hmax,
                                          RawKv8* raw) {
  using TR = TileRows<HD>;
  const int sub = threadIdx.x % TR::kPerRow;
  for (int pass = 0; pass < TR::kPasses; ++pass) {
    const int j = static_cast<int>(threadIdx.x) / TR::kPerRow + pass * TR::kRowsPerPass;
    if (p0 + j < hmax) raw[pass] = load_raw8<HD, Q, FP4>(sv, kv_heads, kvh, p0 + j, 8 * sub);
  }
}

template <int HD, bool Q, bool FP4, int NT, class Segs>
__global__ void __launch_bounds__(128, HD == 256 ? 1 : 3)
    decode_mma_kernel(const float* q, int heads, int kv_heads, Segs segs, int n_blocks, float scale,
                      float* partials) {
  constexpr int kLd = HD + 8;
  constexpr int kRows = 16 * NT;
  __shared__ __align__(16) uint16_t qs[kRows * kLd];
  __shared__ __align__(16) uint16_t ks[32 * kLd];
  __shared__ __align__(16) uint16_t vs[32 * kLd];
  __shared__ float sc[NT == 1 ? 16 * 33 : 1];
  __shared__ int64_t lo_s[kRows], hi_s[kRows];
  __shared__ float m_s[16], l_s[16], alpha_s[16];
  __shared__ int64_t hmax_s;

  launch_dependents();
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int g = lane >> 2, tq = lane & 3;
  const int n_seg = seg_count(segs);
  int s = n_seg - 1;
  for (int k = 0; k < n_seg; ++k)
    if (static_cast<int>(blockIdx.z) < seg_tile_start(segs, k + 1)) {
      s = k;
      break;
    }
  const SegView sv = seg_view(segs, s);
  const int group = heads / kv_heads;
  const int row0 = seg_row_start(segs, s);
  const int tile_rows = (seg_row_start(segs, s + 1) - row0) * group;
  const int tb = (static_cast<int>(blockIdx.z) - seg_tile_start(segs, s)) * kRows;
  const int kvh = blockIdx.y;
  const int x = blockIdx.x;
  const int S = gridDim.x;
  const int64_t base = seg_base(sv.seg);

  if (threadIdx.x < kRows) {
    const int t = tb + threadIdx.x;
    const int64_t tok = t / group;
    hi_s[threadIdx.x] = t >= tile_rows ? 0 : row_hi(sv.seg, base, tok);
    lo_s[threadIdx.x] = t >= tile_rows ? 0 : row_lo(sv.seg, base, tok);
    if (threadIdx.x < 16) {
      m_s[threadIdx.x] = kNegBig;
      l_s[threadIdx.x] = 0.0f;
    }
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    int64_t h = 0;
    for (int r = 0; r < kRows; ++r) h = hi_s[r] > h ? hi_s[r] : h;
    hmax_s = h;
  }
  __syncthreads();
  const int64_t hmax = hmax_s;
  const int64_t b0 = sv.seg.first_block + x;
  if (hmax <= 32 * b0) return;

  // Cells below the base were written by earlier steps: fetch them before the dependency wait.
  int prefetched = 0;
  if (x < n_blocks && base > 32 * b0) {
    const int64_t lim = std::min<int64_t>(std::min<int64_t>(32, base - 32 * b0), hmax - 32 * b0);
    prefetched = static_cast<int>(lim);
    fill_tiles<HD, Q, FP4>(sv, kv_heads, kvh, 32 * b0, 0, prefetched, hmax, ks, vs);
  }
  grid_dependency_wait();

  for (int i = threadIdx.x; i < kRows * HD; i += 128) {
    const int t = tb + i / HD, d = i % HD;
    float v = 0.0f;
    if (t < tile_rows)
      v = q[((static_cast<int64_t>(row0) + t / group) * heads + kvh * group + t % group) * HD + d] * scale;
    qs[(i / HD) * kLd + d] = half_bits(v);
  }

  // Accumulators: NT 1 - warp w owns dims [w*HD/4, +HD/4) of all 16 rows; NT 2 - warps 2k, 2k+1
  // own the two dim halves of tile k.
  constexpr int kDims = NT == 1 ? HD / 4 : HD / 2;
  constexpr int kTiles = kDims / 8;
  const int wrow = NT == 1 ? 0 : 16 * (warp / 2);
  const int wdim = NT == 1 ? warp * kDims : (warp % 2) * kDims;
  float acc[kTiles][4];
  for (int n = 0; n < kTiles; ++n) acc[n][0] = acc[n][1] = acc[n][2] = acc[n][3] = 0.0f;
  float m_r[2] = {kNegBig, kNegBig}, l_r[2] = {0.0f, 0.0f};  // NT 2: rows g and g+8 of the warp's tile

  bool first = true, have_raw = false;
  RawKv8 raw[TileRows<HD>::kPasses];
  const bool k8v5 = Q && !FP4 && sv.kv.k8v5;
  for (int b = x; b < n_blocks && 32 * (sv.seg.first_block + static_cast<int64_t>(b)) < hmax; b += S) {
    const int64_t p0 = 32 * (sv.seg.first_block + static_cast<int64_t>(b));
    fill_tiles<HD, Q, FP4>(sv, kv_heads, kvh, p0, first ? prefetched : 0, 32, hmax, ks, vs,
                           have_raw ? raw : nullptr);
    first = false;
    __syncthreads();
    // The next block of this split is loaded into registers while this one is computed.
    const int64_t p_next = p0 + 32 * static_cast<int64_t>(S);
    have_raw = !k8v5 && b + S < n_blocks && p_next < hmax;
    if (have_raw) load_next<HD, Q, FP4>(sv, kv_heads, kvh, p_next, hmax, raw);

    // Visibility of key j for tile row r.
    auto visible = [&](int r, int j) {
      const int64_t p = p0 + j;
      if (p < lo_s[r] || p >= hi_s[r]) return false;
      if (sv.seg.tree_mask && p >= base) {
        const int64_t bit = p - base;
        if (bit >= 32) return false;
        const uint32_t word = sv.seg.tree_mask[(tb + r) / group];
        return ((word >> bit) & 1u) != 0;
      }
      return true;
    };

    if (NT == 1) {
      // Scores: warp w takes keys 8w .. 8w+7.
      float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k0 = 0; k0 < HD; k0 += 16) {
        const unsigned a[4] = {ld32(qs + g * kLd + k0 + 2 * tq), ld32(qs + (g + 8) * kLd + k0 + 2 * tq),
                               ld32(qs + g * kLd + k0 + 2 * tq + 8),
                               ld32(qs + (g + 8) * kLd + k0 + 2 * tq + 8)};
        const uint16_t* kr = ks + (8 * warp + g) * kLd + k0 + 2 * tq;
        const unsigned bb[2] = {ld32(kr), ld32(kr + 8)};
        mma_m16n8k16_f16_f32(c, a, bb, c);
      }
      sc[g * 33 + 8 * warp + 2 * tq] = c[0];
      sc[g * 33 + 8 * warp + 2 * tq + 1] = c[1];
      sc[(g + 8) * 33 + 8 * warp + 2 * tq] = c[2];
      sc[(g + 8) * 33 + 8 * warp + 2 * tq + 1] = c[3];
      __syncthreads();
      // Softmax: warp w takes rows w, w+4, w+8, w+12; lane j key j. Probabilities go to the K tile.
      uint16_t* prob = ks;  // 16 x 32, row stride 40
      for (int r = warp; r < 16; r += 4) {
        const float sv_ = visible(r, lane) ? sc[r * 33 + lane] : -INFINITY;
        float mb = fmaxf(sv_, kNegBig);
        for (int o = 16; o > 0; o >>= 1) mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, o));
        const float m_old = m_s[r];
        const float m_new = fmaxf(m_old, mb);
        const float p = sv_ == -INFINITY ? 0.0f : exp2f(sv_ - m_new);
        prob[r * 40 + lane] = half_bits(p);
        float sum = p;
        for (int o = 16; o > 0; o >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, o);
        if (lane == 0) {
          const float alpha = exp2f(m_old - m_new);
          alpha_s[r] = alpha;
          l_s[r] = l_s[r] * alpha + sum;
          m_s[r] = m_new;
        }
      }
      __syncthreads();
      const float a_lo = alpha_s[g], a_hi = alpha_s[g + 8];
      scale_rows(acc, a_lo, a_hi);
      for (int kk = 0; kk < 32; kk += 16) {
        const unsigned a[4] = {ld32(prob + g * 40 + kk + 2 * tq), ld32(prob + (g + 8) * 40 + kk + 2 * tq),
                               ld32(prob + g * 40 + kk + 2 * tq + 8),
                               ld32(prob + (g + 8) * 40 + kk + 2 * tq + 8)};
        add_pv(acc, a, vs, kLd, kk, tq, wdim + g);
      }
      __syncthreads();
    } else {
      // Two tiles: each warp scores the whole 16 x 32 block of its tile.
      float c[4][4];
      for (int nt = 0; nt < 4; ++nt) c[nt][0] = c[nt][1] = c[nt][2] = c[nt][3] = 0.0f;
      for (int k0 = 0; k0 < HD; k0 += 16) {
        const uint16_t* qa = qs + (wrow + g) * kLd + k0 + 2 * tq;
        const unsigned a[4] = {ld32(qa), ld32(qa + 8 * kLd), ld32(qa + 8), ld32(qa + 8 * kLd + 8)};
        for (int nt = 0; nt < 4; ++nt) {
          const uint16_t* kr = ks + (8 * nt + g) * kLd + k0 + 2 * tq;
          const unsigned bb[2] = {ld32(kr), ld32(kr + 8)};
          mma_m16n8k16_f16_f32(c[nt], a, bb, c[nt]);
        }
      }
      float alpha[2];
      unsigned pa[4][2];  // probabilities as f16 pairs: [n-tile][row half]
      for (int h = 0; h < 2; ++h) {
        const int r = wrow + g + 8 * h;
        float sv2[8];
        float mb = kNegBig;
        for (int nt = 0; nt < 4; ++nt)
          for (int e = 0; e < 2; ++e) {
            const int j = 8 * nt + 2 * tq + e;
            const float v = visible(r, j) ? c[nt][2 * h + e] : -INFINITY;
            sv2[2 * nt + e] = v;
            mb = fmaxf(mb, v);
          }
        mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 1));
        mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 2));
        const float m_new = fmaxf(m_r[h], mb);
        float sum = 0.0f;
        for (int nt = 0; nt < 4; ++nt) {
          uint16_t pb[2];
          for (int e = 0; e < 2; ++e) {
            const float v = sv2[2 * nt + e];
            const float p = v == -INFINITY ? 0.0f : exp2f(v - m_new);
            sum += p;
            pb[e] = half_bits(p);
          }
          pa[nt][h] = pack2(pb[0], pb[1]);
        }
        sum += __shfl_xor_sync(0xffffffffu, sum, 1);
        sum += __shfl_xor_sync(0xffffffffu, sum, 2);
        alpha[h] = exp2f(m_r[h] - m_new);
        l_r[h] = l_r[h] * alpha[h] + sum;
        m_r[h] = m_new;
      }
      scale_rows(acc, alpha[0], alpha[1]);
      for (int ks16 = 0; ks16 < 2; ++ks16) {
        const int kk = 16 * ks16;
        const unsigned a[4] = {pa[2 * ks16][0], pa[2 * ks16][1], pa[2 * ks16 + 1][0], pa[2 * ks16 + 1][1]};
        add_pv(acc, a, vs, kLd, kk, tq, wdim + g);
      }
      __syncthreads();
    }
  }

  // Partial records of the valid tile rows.
  for (int h = 0; h < 2; ++h) {
    const int r = wrow + g + 8 * h;
    const int t = tb + r;
    if (t >= tile_rows) continue;
    const int64_t rec = ((static_cast<int64_t>(row0) + t / group) * heads + kvh * group + t % group) * S + x;
    float* p = partials + rec * (HD + 2);
    if (NT == 1 ? (warp == 0 && tq == 0) : ((warp % 2) == 0 && tq == 0)) {
      p[0] = NT == 1 ? m_s[r] : m_r[h];
      p[1] = NT == 1 ? l_s[r] : l_r[h];
    }
    for (int n = 0; n < kTiles; ++n) {
      p[2 + wdim + 8 * n + 2 * tq] = acc[n][2 * h];
      p[2 + wdim + 8 * n + 2 * tq + 1] = acc[n][2 * h + 1];
    }
  }
}

template <int HD, class Segs>
__global__ void __launch_bounds__(HD) decode_merge_kernel(const float* partials, int heads, int S, float* out,
                                                          const float* gate, uint16_t* out_bf16, Segs segs) {
  launch_dependents();
  grid_dependency_wait();
  const int r = blockIdx.y, head = blockIdx.x, d = threadIdx.x;
  const int n_seg = seg_count(segs);
  int s = n_seg - 1;
  for (int k = 0; k < n_seg; ++k)
    if (r < seg_row_start(segs, k + 1)) {
      s = k;
      break;
    }
  const SegView sv = seg_view(segs, s);
  const int64_t i = r - seg_row_start(segs, s);
  const int64_t hi = row_hi(sv.seg, seg_base(sv.seg), i);
  int64_t used = (hi + 31) / 32 - sv.seg.first_block;
  used = used < S ? used : S;
  used = used < 1 ? 1 : used;
  const float* rec = partials + (static_cast<int64_t>(r) * heads + head) * S * (HD + 2);
  float M = kNegBig;
  for (int c = 0; c < used; ++c) M = fmaxf(M, rec[c * (HD + 2)]);
  float num = 0.0f, den = 0.0f;
  for (int c = 0; c < used; ++c) {
    const float w = exp2f(rec[c * (HD + 2)] - M);
    num += w * rec[c * (HD + 2) + 2 + d];
    den += w * rec[c * (HD + 2) + 1];
  }
  // A row that saw no cell has no weight: its output is 0.
  float o = den > 0.0f ? num / den : 0.0f;
  const int64_t at = (static_cast<int64_t>(r) * heads + head) * HD + d;
  if (out) out[at] = o;
  if (out_bf16) {
    if (gate) o = o / (1.0f + expf(-gate[(static_cast<int64_t>(r) * heads + head) * 2 * HD + HD + d]));
    out_bf16[at] = f32_to_bf16_bits(__float_as_uint(o));
  }
}

}  // namespace

template <int HD, bool Q, bool FP4, int NT, class Segs>
void launch_pair(const char* name, const char* merge_name, const float* q, int heads, int kv_heads,
                 const Segs& segs, int n_blocks, int S, int tiles, int rows, float* scratch, float* out,
                 cudaStream_t stream, const float* gate, uint16_t* out_bf16) {
  const float scale = 1.4426950f / sqrtf(static_cast<float>(HD));
  launch_dependent(dim3(S, kv_heads, tiles), dim3(128), 0, stream, decode_mma_kernel<HD, Q, FP4, NT, Segs>, q,
                   heads, kv_heads, segs, n_blocks, scale, scratch);
  attn_check_launch(name);
  launch_dependent(dim3(heads, rows), dim3(HD), 0, stream, decode_merge_kernel<HD, Segs>, scratch, heads, S,
                   out, gate, out_bf16, segs);
  attn_check_launch(merge_name);
}

TREVIK_GQA_DECODE_INSTANCES

}  // namespace trevik::kernels::decode_build
