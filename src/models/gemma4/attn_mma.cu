// The gemma4 MMA attention: decode chunks and prompt tiles on fp16 tensor-core products with
// float32 accumulation, an online softmax in base 2, and the merge of the decode chunks.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/gemma4/attn.h"
#include "models/gemma4/segments.cuh"
#include "platform/gpu/smem_raise.h"

namespace trevik::models::gemma4 {

namespace {

constexpr int kTile = 16;  // key positions a tile
constexpr float kLog2e = 1.4426950408889634f;
constexpr float kLn2 = 0.6931471805599453f;

__device__ __forceinline__ unsigned pack_half2(float lo, float hi) {
  return static_cast<unsigned>(__half_as_ushort(__float2half_rn(lo))) |
         static_cast<unsigned>(__half_as_ushort(__float2half_rn(hi))) << 16;
}

__device__ __forceinline__ unsigned pack_raw(__half lo, __half hi) {
  return static_cast<unsigned>(__half_as_ushort(lo)) | static_cast<unsigned>(__half_as_ushort(hi)) << 16;
}


__device__ __forceinline__ int64_t first_key(int64_t q, int32_t window) {
  return window > 0 && q >= window ? q - window + 1 : 0;
}

// Byte address of key head h of slot s in a ring.
__device__ __forceinline__ const uint8_t* ring_row(uint64_t base, int64_t stride, int eb, int64_t slot, int n_kv, int h,
                                                   int D) {
  const int64_t element = stride != 0 ? stride / eb * slot + static_cast<int64_t>(h) * D : (slot * n_kv + h) * D;
  return reinterpret_cast<const uint8_t*>(base) + element * eb;
}

// Layout of the dynamic shared memory of an instance (bytes).
template <int D, int RW, int KW, bool kPlain>
struct Smem {
  static constexpr int kTileElems = kTile * D;
  static constexpr int kScoreBytes = KW > 1 ? RW * KW * 32 * 8 * 4 : 0;
  // Raw staging: two buffers of (K and V, or the one cached tensor) at up to 2 bytes an element.
  static __host__ __device__ constexpr int raw_bytes(bool f, bool fp8) { return (f ? 1 : 2) * kTileElems * (fp8 ? 1 : 2); }
  static __host__ __device__ constexpr int total(bool f, bool fp8) {
    if (kPlain) return 2 * raw_bytes(false, false) + kScoreBytes;
    // Raw buffers, then the fp16 K and V the products read, the k norm weight, the scores.
    return 2 * raw_bytes(f, fp8) + 2 * kTileElems * 2 + (f ? D * 4 : 0) + kScoreBytes;
  }
};

template <int D, int RW, int KW, bool kDecode, bool kPlain>
__global__ void attn_mma_kernel(MmaArgs a, int32_t rows) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  using L = Smem<D, RW, KW, kPlain>;
  constexpr int kSlice = D / KW;          // head dims of a KV warp
  constexpr int kSteps = kSlice / 16;     // k16 steps of the score product
  constexpr int kOutTiles = kSlice / 8;   // n8 tiles of the output
  const AttnShape& sh = a.shape;
  const bool f = sh.keys_are_values != 0;
  const bool fp8 = sh.kv_type == 1;
  const int eb = fp8 ? 1 : 2;
  const int group = sh.n_head / sh.n_head_kv;
  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid >> 5, lane = tid & 31;
  const int rw = warp / KW, kw = warp % KW;
  const int g = lane >> 2, t = lane & 3;
  const int nthreads = static_cast<int>(blockDim.x);

  // The block's query rows: decode one row and one KV head; prompt a run of tokens of a KV head.
  int kvh, row = 0, chunk = 0, first_token = 0;
  int64_t lo_block, hi_block;
  if constexpr (kDecode) {
    row = static_cast<int>(blockIdx.y) / sh.n_head_kv;
    kvh = static_cast<int>(blockIdx.y) % sh.n_head_kv;
    chunk = static_cast<int>(blockIdx.x);
    const int64_t q = a.positions[row];
    const int64_t first = first_key(q, sh.window);
    const int64_t span = q - first;
    const int64_t len = decode_chunk_length(span);
    if (chunk >= decode_chunk_count(span)) return;
    lo_block = first + chunk * len;
    hi_block = (chunk + 1 < decode_chunk_count(span)) ? lo_block + len - 1 : q;
    hi_block = hi_block < q ? hi_block : q;
  } else {
    kvh = static_cast<int>(blockIdx.y);
    const int per_block = RW * 16 / group;
    const int blocks = (rows + per_block - 1) / per_block;
    first_token = (blocks - 1 - static_cast<int>(blockIdx.x)) * per_block;
    const int last_token = min(first_token + per_block, rows) - 1;
    const int64_t q0 = a.first_position + first_token, q1 = a.first_position + last_token;
    lo_block = first_key(q0, sh.window);
    hi_block = a.noncausal_end > 0 && sh.window > 0 ? a.noncausal_end - 1 : q1;
  }
  const SegKv& seg = a.seg[kDecode ? segment_of(a.first_rows, a.segments, row) : 0];

  // This lane's two tile rows (g and g + 8 of the warp's 16): their query position and range.
  bool row_ok[2];
  int64_t row_lo[2], row_hi[2];
  const float* qrow[2];
  int out_token[2], out_head[2];
  for (int h2 = 0; h2 < 2; ++h2) {
    const int tr = rw * 16 + g + 8 * h2;
    int token, head;
    if constexpr (kDecode) {
      token = row;
      head = kvh * group + tr;
      row_ok[h2] = tr < group;
    } else {
      token = first_token + tr / group;
      head = kvh * group + tr % group;
      row_ok[h2] = token < rows;
    }
    out_token[h2] = token;
    out_head[h2] = head;
    const int64_t q = kDecode ? static_cast<int64_t>(a.positions[row]) : a.first_position + token;
    row_lo[h2] = first_key(q, sh.window);
    row_hi[h2] = !kDecode && a.noncausal_end > 0 && sh.window > 0 ? a.noncausal_end - 1 : q;
    if constexpr (kDecode) {
      row_lo[h2] = row_lo[h2] > lo_block ? row_lo[h2] : lo_block;
      row_hi[h2] = row_hi[h2] < hi_block ? row_hi[h2] : hi_block;
    }
    qrow[h2] = row_ok[h2] ? a.q + (static_cast<int64_t>(token) * sh.n_head + head) * D : nullptr;
  }
  // The query fragments of the warp's slice (decode: high and low fp16 parts).
  unsigned qa[kSteps][4], ql[kSteps][4];
  for (int s = 0; s < kSteps; ++s) {
    for (int r = 0; r < 4; ++r) {
      const int h2 = r & 1;
      const int col = kw * kSlice + s * 16 + 2 * t + (r >> 1) * 8;
      float x0 = 0.0f, x1 = 0.0f;
      if (row_ok[h2]) {
        x0 = qrow[h2][col];
        x1 = qrow[h2][col + 1];
      }
      const __half h0 = __float2half_rn(x0), h1 = __float2half_rn(x1);
      qa[s][r] = pack_raw(h0, h1);
      ql[s][r] = kDecode ? pack_half2(x0 - __half2float(h0), x1 - __half2float(h1)) : 0u;
    }
  }

  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  const int raw_bytes = L::raw_bytes(kPlain ? false : f, kPlain ? false : fp8);
  uint8_t* raw[2] = {smem, smem + raw_bytes};
  __half* kwork = reinterpret_cast<__half*>(smem + 2 * raw_bytes);
  __half* vwork = kwork + L::kTileElems;
  float* knorm = reinterpret_cast<float*>(vwork + L::kTileElems);
  float* scores = reinterpret_cast<float*>(smem + L::total(f, fp8) - L::kScoreBytes);
  if constexpr (!kPlain) {
    if (f)
      for (int e = tid; e < D; e += nthreads) knorm[e] = a.k_norm[e];
  }

  // Issues the copies of the tile starting at `start` into raw buffer b (zero outside the range).
  const auto issue = [&](int64_t start, int b) {
    const int tensors = (!kPlain && f) ? 1 : 2;
    const int row_bytes = D * (kPlain ? 2 : eb);
    const int pieces = row_bytes / 16;
    for (int i = tid; i < tensors * kTile * pieces; i += nthreads) {
      const int tensor = i / (kTile * pieces);
      const int n = (i / pieces) % kTile;
      const int piece = i % pieces;
      const int64_t p = start + n;
      const bool inside = p <= hi_block;
      const int64_t slot = (inside ? p : lo_block) % seg.capacity;
      const uint8_t* src = ring_row(tensor == 0 ? seg.k : seg.v, tensor == 0 ? seg.k_stride : seg.v_stride,
                                    kPlain ? 2 : eb, slot, sh.n_head_kv, kvh, D) + piece * 16;
      uint8_t* dst = raw[b] + (tensor * kTile + n) * row_bytes + piece * 16;
      kernels::cp_async_16_zfill(dst, src, inside ? 16u : 0u);
    }
    kernels::cp_async_commit();
  };

  float m[2] = {-INFINITY, -INFINITY}, l[2] = {0.0f, 0.0f};
  float o[kOutTiles][4];
  for (int j = 0; j < kOutTiles; ++j)
    for (int r = 0; r < 4; ++r) o[j][r] = 0.0f;

  const int64_t tiles = hi_block >= lo_block ? (hi_block - lo_block) / kTile + 1 : 0;
  if (tiles > 0) issue(lo_block, 0);
  for (int64_t ti = 0; ti < tiles; ++ti) {
    const int b = static_cast<int>(ti & 1);
    const int64_t start = lo_block + ti * kTile;
    kernels::cp_async_wait_all();
    __syncthreads();
    if (ti + 1 < tiles) issue(start + kTile, b ^ 1);
    const __half* K;
    const __half* V;
    if constexpr (kPlain) {
      K = reinterpret_cast<const __half*>(raw[b]);
      V = K + L::kTileElems;
    } else {
      // Widen the cached elements to fp16; a keys-are-values layer derives its keys.
      for (int i = tid; i < L::kTileElems; i += nthreads) {
        const int n = i / D, e = i % D;
        const int src_tensor = f ? 0 : 1;
        const uint8_t* vb = raw[b] + (src_tensor * kTile + n) * D * eb;
        const uint8_t* kb = raw[b] + n * D * eb;
        __half vv, kk;
        if (fp8) {
          vv = __half(__nv_cvt_fp8_to_halfraw(reinterpret_cast<const __nv_fp8_storage_t*>(vb)[e], __NV_E4M3));
          kk = __half(__nv_cvt_fp8_to_halfraw(reinterpret_cast<const __nv_fp8_storage_t*>(kb)[e], __NV_E4M3));
        } else {
          vv = reinterpret_cast<const __half*>(vb)[e];
          kk = reinterpret_cast<const __half*>(kb)[e];
        }
        vwork[i] = vv;
        if (!f) kwork[i] = kk;
      }
      if (f) {
        __syncthreads();
        for (int i = tid; i < kTile * (D / 2); i += nthreads) {
          const int n = i / (D / 2), e = i % (D / 2);
          const int64_t p = start + n;
          float lo = __half2float(vwork[n * D + e]) * knorm[e];
          float hi = __half2float(vwork[n * D + e + D / 2]) * knorm[e + D / 2];
          if (e < sh.rope_pairs) {
            const float2 c1 = a.rope_fine[(p % kRopeFineRows) * (D / 2) + e];
            const float2 c2 = a.rope_coarse[(p / kRopeFineRows) * (D / 2) + e];
            const float c = c1.x * c2.x - c1.y * c2.y, s = c1.x * c2.y + c1.y * c2.x;
            const float nlo = lo * c - hi * s, nhi = hi * c + lo * s;
            lo = nlo;
            hi = nhi;
          }
          kwork[n * D + e] = __float2half_rn(lo);
          kwork[n * D + e + D / 2] = __float2half_rn(hi);
        }
      }
      __syncthreads();
      K = kwork;
      V = vwork;
    }

    // Scores of the warp's 16 rows against the tile's 16 keys over the warp's slice.
    float sc[2][4];
    for (int nt = 0; nt < 2; ++nt) {
      for (int r = 0; r < 4; ++r) sc[nt][r] = 0.0f;
      for (int s = 0; s < kSteps; ++s) {
        const int key = nt * 8 + g;
        const int d0 = kw * kSlice + s * 16 + 2 * t;
        const unsigned bfrag[2] = {pack_raw(K[key * D + d0], K[key * D + d0 + 1]),
                                   pack_raw(K[key * D + d0 + 8], K[key * D + d0 + 9])};
        kernels::mma_m16n8k16_f16_f32(sc[nt], qa[s], bfrag, sc[nt]);
        if constexpr (kDecode) kernels::mma_m16n8k16_f16_f32(sc[nt], ql[s], bfrag, sc[nt]);
      }
    }
    if constexpr (KW > 1) {
      float* mine = scores + ((rw * KW + kw) * 32 + lane) * 8;
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 4; ++r) mine[nt * 4 + r] = sc[nt][r];
      __syncthreads();
      for (int nt = 0; nt < 2; ++nt)
        for (int r = 0; r < 4; ++r) {
          float sum = 0.0f;
          for (int w = 0; w < KW; ++w) sum += scores[((rw * KW + w) * 32 + lane) * 8 + nt * 4 + r];
          sc[nt][r] = sum;
        }
    }
    // Masks, then the online softmax in base 2.
    float rowmax[2] = {-INFINITY, -INFINITY};
    for (int nt = 0; nt < 2; ++nt)
      for (int r = 0; r < 4; ++r) {
        const int h2 = r >> 1;
        const int64_t p = start + nt * 8 + 2 * t + (r & 1);
        const bool ok = row_ok[h2] && p >= row_lo[h2] && p <= row_hi[h2];
        sc[nt][r] = ok ? sc[nt][r] * kLog2e : -INFINITY;
        rowmax[h2] = fmaxf(rowmax[h2], sc[nt][r]);
      }
    float alpha[2], rowsum[2] = {0.0f, 0.0f};
    for (int h2 = 0; h2 < 2; ++h2) {
      rowmax[h2] = fmaxf(rowmax[h2], __shfl_xor_sync(0xffffffffu, rowmax[h2], 1));
      rowmax[h2] = fmaxf(rowmax[h2], __shfl_xor_sync(0xffffffffu, rowmax[h2], 2));
      const float mn = fmaxf(m[h2], rowmax[h2]);
      alpha[h2] = m[h2] == -INFINITY ? 0.0f : exp2f(m[h2] - mn);
      m[h2] = mn;
    }
    float pr[2][4];
    for (int nt = 0; nt < 2; ++nt)
      for (int r = 0; r < 4; ++r) {
        const int h2 = r >> 1;
        pr[nt][r] = sc[nt][r] == -INFINITY ? 0.0f : exp2f(sc[nt][r] - m[h2]);
        rowsum[h2] += pr[nt][r];
      }
    for (int h2 = 0; h2 < 2; ++h2) {
      rowsum[h2] += __shfl_xor_sync(0xffffffffu, rowsum[h2], 1);
      rowsum[h2] += __shfl_xor_sync(0xffffffffu, rowsum[h2], 2);
      l[h2] = l[h2] * alpha[h2] + rowsum[h2];
    }
    // O = O x alpha + P V over the warp's slice.
    const unsigned pa[4] = {pack_half2(pr[0][0], pr[0][1]), pack_half2(pr[0][2], pr[0][3]),
                            pack_half2(pr[1][0], pr[1][1]), pack_half2(pr[1][2], pr[1][3])};
    for (int j = 0; j < kOutTiles; ++j) {
      for (int r = 0; r < 4; ++r) o[j][r] *= alpha[r >> 1];
      const int col = kw * kSlice + j * 8 + g;
      const unsigned bfrag[2] = {pack_raw(V[(2 * t) * D + col], V[(2 * t + 1) * D + col]),
                                 pack_raw(V[(2 * t + 8) * D + col], V[(2 * t + 9) * D + col])};
      kernels::mma_m16n8k16_f16_f32(o[j], pa, bfrag, o[j]);
    }
    __syncthreads();
  }

  // Results.
  for (int h2 = 0; h2 < 2; ++h2) {
    if (!row_ok[h2]) continue;
    const int token = out_token[h2], head = out_head[h2];
    if constexpr (kDecode) {
      float* rec = a.out + ((static_cast<int64_t>(row) * sh.n_head + head) * 64 + chunk) * (D + 2);
      if (kw == 0 && t == 0) {
        rec[0] = m[h2] * kLn2;
        rec[1] = l[h2];
      }
      for (int j = 0; j < kOutTiles; ++j) {
        const int col = kw * kSlice + j * 8 + 2 * t;
        rec[2 + col] = o[j][2 * h2];
        rec[2 + col + 1] = o[j][2 * h2 + 1];
      }
    } else {
      float* out = a.out + (static_cast<int64_t>(token) * sh.n_head + head) * D;
      const float inv = l[h2] > 0.0f ? 1.0f / l[h2] : 0.0f;
      for (int j = 0; j < kOutTiles; ++j) {
        const int col = kw * kSlice + j * 8 + 2 * t;
        out[col] = o[j][2 * h2] * inv;
        out[col + 1] = o[j][2 * h2 + 1] * inv;
      }
    }
  }
}

__device__ __forceinline__ uint16_t bf16_of(float v) {
  const uint32_t bits = __float_as_uint(v);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

__global__ void attn_merge_kernel(Attn a) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ float w[64];
  __shared__ float inv_l;
  const AttnShape& sh = a.shape;
  const int D = sh.head_dim;
  const int row = static_cast<int>(blockIdx.x) / sh.n_head, head = static_cast<int>(blockIdx.x) % sh.n_head;
  const int64_t q = a.positions[row];
  const int64_t span = q - first_key(q, sh.window);
  const int chunks = static_cast<int>(decode_chunk_count(span));
  const float* rec = a.partials + (static_cast<int64_t>(row) * sh.n_head + head) * 64 * (D + 2);
  if (threadIdx.x == 0) {
    float M = -INFINITY;
    for (int c = 0; c < chunks; ++c) M = fmaxf(M, rec[c * (D + 2)]);
    float L = 0.0f;
    for (int c = 0; c < chunks; ++c) {
      w[c] = expf(rec[c * (D + 2)] - M);
      L += w[c] * rec[c * (D + 2) + 1];
    }
    inv_l = 1.0f / L;
  }
  __syncthreads();
  const int64_t out_at = (static_cast<int64_t>(row) * sh.n_head + head) * D;
  for (int e = static_cast<int>(threadIdx.x); e < D; e += static_cast<int>(blockDim.x)) {
    float sum = 0.0f;
    for (int c = 0; c < chunks; ++c) sum += w[c] * rec[c * (D + 2) + 2 + e];
    const float v = sum * inv_l;
    if (a.out_bf16 != nullptr)
      a.out_bf16[out_at + e] = bf16_of(v);
    else
      a.out[out_at + e] = v;
  }
}

void check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("gemma4 ") + name + ": " + cudaGetErrorString(e));
}

template <int D, int RW, int KW, bool kDecode, bool kPlain>
void run_mma(const MmaArgs& args, int32_t rows, dim3 grid, cudaStream_t stream, const char* name) {
  auto* kernel = attn_mma_kernel<D, RW, KW, kDecode, kPlain>;
  const size_t smem = attn_mma_smem(D, kDecode, args.shape.keys_are_values != 0, args.shape.kv_type == 1);
  using L = Smem<D, RW, KW, kPlain>;
  if (static_cast<size_t>(L::total(args.shape.keys_are_values != 0, args.shape.kv_type == 1)) > smem)
    throw std::logic_error("gemma4 attention: the instance's layout outgrows its shared memory");
  (void)core::raise_smem_once(kernel, static_cast<int>(smem));  // the launch reports a refusal
  kernels::launch_dependent(grid, dim3(32 * RW * KW), smem, stream, kernel, args, rows);
  check_launch(name);
}

MmaArgs mma_of(const Attn& a) {
  MmaArgs m;
  m.q = a.q;
  m.positions = a.positions;
  m.k_norm = a.k_norm;
  m.rope_fine = a.rope_fine;
  m.rope_coarse = a.rope_coarse;
  m.shape = a.shape;
  m.segments = a.segments;
  for (int i = 0; i < kMaxSegments; ++i) {
    m.first_rows[i] = a.first_rows[i];
    m.seg[i] = a.seg[i];
  }
  m.out = a.partials;
  return m;
}

}  // namespace

void check_product_shape(const AttnShape& s) {
  const int group = s.n_head_kv > 0 ? s.n_head / s.n_head_kv : 0;
  const bool ok = (s.head_dim == 256 || s.head_dim == 512) && s.n_head_kv > 0 && s.n_head % s.n_head_kv == 0 &&
                  group >= 1 && group <= 16 && (group & (group - 1)) == 0 && s.rope_pairs >= 0 &&
                  s.rope_pairs <= s.head_dim / 2;
  if (!ok) throw std::invalid_argument("gemma4 attention: unsupported shape");
}

size_t attn_mma_smem(int32_t D, bool decode, bool f, bool fp8) {
  const bool plain = !fp8 && !f;
  if (D == 256 && decode) return plain ? 36352 : (f ? 8192 : 16384) * (fp8 ? 1 : 2) + (f ? 27904 : 19456);
  if (D == 512 && decode)
    return plain ? 71680 : (f ? 1 : 2) * (fp8 ? 16384 : 32768) + (f ? 3 : 2) * 16640 + 5120;
  if (D == 256) return plain ? 44032 : (f ? 1 : 2) * (fp8 ? 8192 : 16384) + 27136;
  return plain ? 87040 : 2 * (f ? 1 : 2) * (fp8 ? 8192 : 16384) + 53760;
}

void Attn::attn_chunks(int32_t rows, cudaStream_t stream) const {
  if (rows <= 0) return;
  check_product_shape(shape);
  const int64_t span = shape.window > 0 && shape.window < kv_span ? shape.window : kv_span;
  const int64_t x = (span + 15) / 16 < 64 ? (span + 15) / 16 : 64;
  const dim3 grid(static_cast<unsigned>(x < 1 ? 1 : x), static_cast<unsigned>(rows * shape.n_head_kv));
  const bool plain = shape.kv_type != 1 && !shape.keys_are_values;
  const MmaArgs m = mma_of(*this);
  if (shape.head_dim == 256) {
    if (plain)
      run_mma<256, 1, 2, true, true>(m, rows, grid, stream, "attn_chunks");
    else
      run_mma<256, 1, 2, true, false>(m, rows, grid, stream, "attn_chunks");
  } else {
    if (plain)
      run_mma<512, 1, 4, true, true>(m, rows, grid, stream, "attn_chunks");
    else
      run_mma<512, 1, 4, true, false>(m, rows, grid, stream, "attn_chunks");
  }
}

void Attn::attn_merge(int32_t rows, cudaStream_t stream) const {
  if (rows <= 0) return;
  check_common_shape(shape);
  attn_chunks(rows, stream);
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows * shape.n_head)), dim3(128), 0, stream,
                            attn_merge_kernel, *this);
  check_launch("attn_merge");
}

void PromptAttnArgs::attn_prompt(int32_t tokens, cudaStream_t stream) const {
  if (tokens <= 0) return;
  check_product_shape(shape);
  MmaArgs m;
  m.q = q;
  m.positions = nullptr;
  m.first_position = static_cast<int32_t>(first_position);
  m.noncausal_end = noncausal ? first_position + tokens : 0;
  m.k_norm = k_norm;
  m.rope_fine = static_cast<const float2*>(rope.fine);
  m.rope_coarse = static_cast<const float2*>(rope.coarse);
  m.shape = shape;
  m.segments = 0;
  m.seg[0] = seg;
  m.out = out;
  const int group = shape.n_head / shape.n_head_kv;
  const bool plain = shape.kv_type != 1 && !shape.keys_are_values;
  if (shape.head_dim == 256) {
    const dim3 grid(static_cast<unsigned>((tokens + 128 / group - 1) / (128 / group)),
                    static_cast<unsigned>(shape.n_head_kv));
    if (plain)
      run_mma<256, 8, 1, false, true>(m, tokens, grid, stream, "attn_prompt");
    else
      run_mma<256, 8, 1, false, false>(m, tokens, grid, stream, "attn_prompt");
  } else {
    const dim3 grid(static_cast<unsigned>((tokens + 64 / group - 1) / (64 / group)),
                    static_cast<unsigned>(shape.n_head_kv));
    if (plain)
      run_mma<512, 4, 4, false, true>(m, tokens, grid, stream, "attn_prompt");
    else
      run_mma<512, 4, 4, false, false>(m, tokens, grid, stream, "attn_prompt");
  }
}

}  // namespace trevik::models::gemma4
