// Int8 GEMM and GEMV kernels, the finish pass of split-K and stream-K sums, the activation
// quantizer and their launchers.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "kernels/gemm8/i8_gemm.h"
#include "kernels/gemm8/tma_ring.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tensor_map.h"
#include "trevik/kernels/tma.h"

namespace trevik::prefill::i8 {

namespace {

using kernels::LaunchShape;

struct SegRec {
  const float* scales;
  void* out;
  long long ld;
  int rows;
  int first_tile;
  const int32_t* row_map;
  int first_row;
};

struct Args {
  CUtensorMap maps[6];
  SegRec segs[5];
  const float* act_scales;
  int32_t* partials;
  int total_rows;
  int nseg;
  int tokens;
  int token_tiles;
  int k_tiles;
  int out_kind;
  int tiles;
  int splits;
  int raster;
  int32_t* sk_partials;
  int sk_head;
  int sk_ctas;
  int sk_iters;
  int persistent;
};

thread_local I8LaunchInfo t_last;

[[noreturn]] void refuse(const char* fmt, long long a = 0, long long b = 0, long long c = 0, long long d = 0,
                         long long e = 0) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, a, b, c, d, e);
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

void check_launch(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "i8 gemm: %s: %s", what, cudaGetErrorString(e));
    std::exit(1);
  }
}

// The one value every form stores: both scales times the exact integer sum.
__device__ __forceinline__ float scaled_result(float act_scale, float w_scale, int sum) {
  return act_scale * w_scale * static_cast<float>(sum);
}

__device__ __forceinline__ void store(void* out, long long idx, float v, int kind) {
  if (kind == kOutBf16)
    static_cast<__nv_bfloat16*>(out)[idx] = __float2bfloat16_rn(v);
  else if (kind == kOutAddF32)
    static_cast<float*>(out)[idx] += v;
  else
    static_cast<float*>(out)[idx] = v;
}

// ---- tiled kernel ------------------------------------------------------------------------------

template <int BM_, int BN_, int WM_, int WN_, int STAGES_>
struct Cfg {
  static constexpr int BM = BM_, BN = BN_, WM = WM_, WN = WN_, STAGES = STAGES_;
  static constexpr int kThreads = (WM * WN + 1) * 32;
  static constexpr int kSmem = STAGES * (BM + BN) * 128 + 16 * STAGES;
};

// Tile index -> (token tile, global row tile) by the raster order.
__device__ __forceinline__ void tile_coords(const Args& a, int idx, int row_tiles, int& tt, int& rt) {
  const int group = idx / (a.raster * row_tiles);
  const int within = idx % (a.raster * row_tiles);
  const int gsize = min(a.raster, a.token_tiles - group * a.raster);
  tt = group * a.raster + within % gsize;
  rt = within / gsize;
}

__device__ __forceinline__ int seg_of(const Args& a, int rt, int bn) {
  int s = 0;
  while (s + 1 < a.nseg && rt >= a.segs[s + 1].first_tile) ++s;
  (void)bn;
  return s;
}

template <class C>
__global__ void __launch_bounds__(C::kThreads) gemm_kernel(const __grid_constant__ Args a) {
  constexpr int BM = C::BM, BN = C::BN, WM = C::WM, WN = C::WN, ST = C::STAGES;
  constexpr int MT = BM / WM / 16, NT = BN / WN / 8;
  constexpr int kStage = (BM + BN) * 128;
  constexpr int kCompute = WM * WN;
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + ST * kStage);
  uint64_t* empty = full + ST;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int row_tiles = a.tiles / a.token_tiles;
  if (threadIdx.x == 0) {
    kernels::gemm_ring::init(full, empty, ST, kCompute);
  }
  __syncthreads();

  // The block's work: a list of (tile, k range, mode) items.
  // mode 0: plain store, 1: split-K partial, 2: stream-K partial (atomic add).
  struct Item {
    int tt, rt, k0, k1, mode, slice;
  };
  auto item_at = [&](int n, Item& it) -> bool {
    const int b = blockIdx.x;
    if (a.sk_ctas > 0 && b >= a.tiles) {
      // Stream-K: this block's share of the tail's iterations, cut at tile boundaries.
      const int j = b - a.tiles;
      const long long lo = static_cast<long long>(a.sk_iters) * j / a.sk_ctas;
      const long long hi = static_cast<long long>(a.sk_iters) * (j + 1) / a.sk_ctas;
      long long pos = lo;
      for (int m = 0; m < n && pos < hi; ++m) pos = (pos / a.k_tiles + 1) * a.k_tiles;
      if (pos >= hi) return false;
      const int tail_tile = static_cast<int>(pos / a.k_tiles);
      it.tt = a.sk_head + tail_tile / row_tiles;
      it.rt = tail_tile % row_tiles;
      it.k0 = static_cast<int>(pos % a.k_tiles);
      const long long end = min(hi, (pos / a.k_tiles + 1) * a.k_tiles);
      it.k1 = static_cast<int>(end - (pos / a.k_tiles) * a.k_tiles);
      it.mode = 2;
      it.slice = 0;
      return true;
    }
    int idx;
    if (a.persistent) {
      idx = b + n * gridDim.x;
      if (idx >= a.tiles) return false;
    } else {
      if (n > 0) return false;
      idx = b % a.tiles;
    }
    tile_coords(a, idx, row_tiles, it.tt, it.rt);
    if (a.splits > 1) {
      it.slice = b / a.tiles;
      it.k0 = a.k_tiles * it.slice / a.splits;
      it.k1 = a.k_tiles * (it.slice + 1) / a.splits;
      it.mode = 1;
    } else {
      it.slice = 0;
      it.k0 = 0;
      it.k1 = a.k_tiles;
      it.mode = 0;
    }
    return true;
  };

  if (warp == kCompute) {
    // Producer warp: one lane issues the tensor loads of every step into the stage ring.
    if (lane == 0) {
      int step = 0;
      Item it;
      for (int n = 0; item_at(n, it); ++n) {
        const int s0 = seg_of(a, it.rt, BN);
        const int local = it.rt - a.segs[s0].first_tile;
        for (int k = it.k0; k < it.k1; ++k, ++step) {
          const int s = step % ST;
          if (step >= ST) kernels::mbarrier_wait_parity(&empty[s], ((step / ST) - 1) & 1);
          unsigned char* st = smem + s * kStage;
          kernels::mbarrier_arrive_expect_tx(&full[s], kStage);
          kernels::tma_load_2d(st, &a.maps[0], k * 128, it.tt * BM, &full[s]);
          kernels::tma_load_2d(st + BM * 128, &a.maps[1 + s0], k * 128, local * BN, &full[s]);
        }
      }
    }
    return;
  }

  const int wm = warp / WN, wn = warp % WN;
  const int g = lane >> 2, t = lane & 3;
  int step = 0;
  Item it;
  for (int n = 0; item_at(n, it); ++n) {
    int acc[MT][NT][4] = {};
    for (int k = it.k0; k < it.k1; ++k, ++step) {
      const int s = step % ST;
      kernels::mbarrier_wait_parity(&full[s], (step / ST) & 1);
      const unsigned char* at = smem + s * kStage;
      const unsigned char* bt = at + BM * 128;
      for (int u = 0; u < 4; ++u) {
        unsigned af[MT][4];
        for (int mt = 0; mt < MT; ++mt)
          kernels::gemm_ring::a_fragment(af[mt], at, wm * (BM / WM) + mt * 16, u, g, t);
        for (int nt = 0; nt < NT; ++nt) {
          unsigned bf[2];
          kernels::gemm_ring::b_fragment(bf, bt, wn * (BN / WN) + nt * 8, u, g, t);
          for (int mt = 0; mt < MT; ++mt)
            kernels::mma_m16n8k32_s8s8_s32(acc[mt][nt], af[mt], bf, acc[mt][nt]);
        }
      }
      __syncwarp();
      if (lane == 0) kernels::mbarrier_arrive(&empty[s]);
    }
    const int si = seg_of(a, it.rt, BN);
    const SegRec& sg = a.segs[si];
    const int r0 = (it.rt - sg.first_tile) * BN;
    for (int mt = 0; mt < MT; ++mt)
      for (int nt = 0; nt < NT; ++nt)
        for (int i = 0; i < 4; ++i) {
          const int tok = it.tt * BM + wm * (BM / WM) + mt * 16 + g + 8 * (i >> 1);
          const int r = r0 + wn * (BN / WN) + nt * 8 + 2 * t + (i & 1);
          if (tok >= a.tokens || r >= sg.rows) continue;
          const int v = acc[mt][nt][i];
          if (it.mode == 0)
            store(sg.out, tok * sg.ld + r, scaled_result(a.act_scales[tok], sg.scales[r], v), a.out_kind);
          else if (it.mode == 1)
            a.partials[(static_cast<long long>(it.slice) * a.tokens + tok) * a.total_rows + sg.first_row +
                       r] = v;
          else
            atomicAdd(&a.sk_partials[static_cast<long long>(tok - a.sk_head * BM) * sg.rows + r], v);
        }
  }
}

__global__ void finish_kernel(const int* partials, long long partial_ld, int splits, int tokens, int rows,
                              const float* act_scales, const float* w_scales, void* out, long long ld,
                              int out_kind) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long pairs = static_cast<long long>((rows + 1) / 2);
  if (i >= pairs * tokens) return;
  const int t = static_cast<int>(i / pairs);
  for (int c = 0; c < 2; ++c) {
    const int r = static_cast<int>(i % pairs) * 2 + c;
    if (r >= rows) break;
    int s = 0;
    for (int k = 0; k < splits; ++k) s += partials[(static_cast<long long>(k) * tokens + t) * partial_ld + r];
    store(out, t * ld + r, scaled_result(act_scales[t], w_scales[r], s), out_kind);
  }
}

// ---- few-token kernel --------------------------------------------------------------------------

template <int N>
__global__ void __launch_bounds__(256)
    gemv_kernel(const __grid_constant__ Args a, const void* act, long long k) {
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  int j = blockIdx.x * 8 + warp;
  int si = 0;
  while (si < a.nseg && j >= a.segs[si].rows) j -= a.segs[si++].rows;
  if (si >= a.nseg) return;
  const SegRec& sg = a.segs[si];
  const int8_t* weight = nullptr;
  memcpy(&weight, &a.maps[1 + si], sizeof weight);
  const int w = sg.row_map ? sg.row_map[j] : j;
  const int8_t* row = weight + static_cast<long long>(w) * k;
  const int8_t* codes = static_cast<const int8_t*>(act);
  int sum[N] = {};
  for (long long c = 16LL * lane; c < k; c += 512) {
    const uint4 wv = *reinterpret_cast<const uint4*>(row + c);
    for (int t = 0; t < N && t < a.tokens; ++t) {
      const uint32_t* av = reinterpret_cast<const uint32_t*>(codes + t * k + c);
      sum[t] = __dp4a(static_cast<int>(wv.x), static_cast<int>(av[0]), sum[t]);
      sum[t] = __dp4a(static_cast<int>(wv.y), static_cast<int>(av[1]), sum[t]);
      sum[t] = __dp4a(static_cast<int>(wv.z), static_cast<int>(av[2]), sum[t]);
      sum[t] = __dp4a(static_cast<int>(wv.w), static_cast<int>(av[3]), sum[t]);
    }
  }
  for (int t = 0; t < N; ++t)
    for (int d = 16; d >= 1; d /= 2) sum[t] += __shfl_xor_sync(0xffffffffu, sum[t], d);
  if (lane < N && lane < a.tokens) {
    int v = 0;
    for (int t = 0; t < N; ++t)
      if (t == lane) v = sum[t];
    store(sg.out, lane * sg.ld + j, scaled_result(a.act_scales[lane], sg.scales[w], v), a.out_kind);
  }
}

// ---- quantizer ---------------------------------------------------------------------------------

template <class T>
__device__ __forceinline__ float to_f32(T v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else if constexpr (std::is_same_v<T, __half>)
    return __half2float(v);
  else
    return __bfloat162float(v);
}

template <class T>
__global__ void __launch_bounds__(256)
    quantize_kernel(const T* src, long long values, long long ld, signed char* codes, float* scales) {
  __shared__ float red[8];
  const long long r = blockIdx.x;
  const T* row = src + r * ld;
  float m = 0.f;
  for (long long i = threadIdx.x; i < values; i += 256) m = fmaxf(m, fabsf(to_f32(row[i])));
  for (int d = 16; d >= 1; d /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, d));
  if ((threadIdx.x & 31) == 0) red[threadIdx.x >> 5] = m;
  __syncthreads();
  float amax = red[0];
  for (int w = 1; w < 8; ++w) amax = fmaxf(amax, red[w]);
  const float scale = amax / 127.f;
  const float inv = scale == 0.f ? 0.f : 1.f / scale;
  if (threadIdx.x == 0) scales[r] = scale;
  for (long long i = threadIdx.x; i < values; i += 256) {
    const float q = fminf(fmaxf(rintf(to_f32(row[i]) * inv), -127.f), 127.f);
    codes[r * values + i] = static_cast<signed char>(static_cast<int>(q));
  }
}

// ---- launchers ---------------------------------------------------------------------------------

const float* resolved_scales(const I8Segment& s, int64_t k) {
  return s.scales ? s.scales : static_cast<const float*>(i8_plane_scales(s.weight, s.rows, k));
}

using CfgA = Cfg<32, 128, 1, 4, 3>;
using CfgB = Cfg<64, 128, 2, 4, 3>;
using CfgC = Cfg<128, 256, 2, 4, 2>;
using CfgD = Cfg<128, 128, 4, 2, 2>;

int64_t ceil_div(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

int64_t i8_plane_bytes(int64_t rows, int64_t cols) {
  return (rows * cols + 15) / 16 * 16 + 4 * rows;
}

const void* i8_plane_scales(const void* base, int64_t rows, int64_t cols) {
  return static_cast<const uint8_t*>(base) + (rows * cols + 15) / 16 * 16;
}

CUtensorMap i8_tensor_map(const void* base, int64_t rows, int64_t cols, int box_rows) {
  static std::once_flag once;
  static kernels::TensorMapEncodeFn fn = nullptr;
  std::call_once(once, [] { fn = kernels::lookup_tensor_map_encode(); });
  CUtensorMap map;
  std::memset(&map, 0, sizeof map);
  const cuuint64_t dims[2] = {static_cast<cuuint64_t>(cols), static_cast<cuuint64_t>(rows)};
  const cuuint64_t strides[1] = {static_cast<cuuint64_t>(cols)};
  const cuuint32_t box[2] = {128, static_cast<cuuint32_t>(box_rows)};
  const cuuint32_t elem[2] = {1, 1};
  if (fn == nullptr ||
      fn(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, const_cast<void*>(base), dims, strides, box, elem,
         CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
         CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS)
    refuse("i8 gemm: tensor map for a [%lld x %lld] matrix", rows, cols);
  return map;
}

namespace {

template <class C>
void i8_gemm_launch(const I8Segment* segs, int nseg, int64_t k, const void* act, int64_t tokens, int out_kind,
                    cudaStream_t stream, int splits, void* partials, const I8StreamPlan* plan,
                    bool persistent) {
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) cudaGetLastError();
  if (dev < 0 || dev >= 64) refuse("i8 gemm: device %lld out of range", dev);
  if (core::raise_smem_once(&gemm_kernel<C>, C::kSmem) != cudaSuccess) {
    cudaGetLastError();
    refuse("i8 gemm: shared-memory opt-in failed");
  }
  Args a;
  std::memset(&a, 0, sizeof a);
  a.maps[0] = i8_tensor_map(act, tokens, k, C::BM);
  int first_tile = 0, first_row = 0;
  for (int i = 0; i < nseg; ++i) {
    a.maps[i + 1] = i8_tensor_map(segs[i].weight, segs[i].rows, k, C::BN);
    a.segs[i] = SegRec{resolved_scales(segs[i], k),
                       segs[i].out,
                       segs[i].ld,
                       static_cast<int>(segs[i].rows),
                       first_tile,
                       nullptr,
                       first_row};
    first_tile += static_cast<int>(ceil_div(segs[i].rows, C::BN));
    first_row += static_cast<int>(segs[i].rows);
  }
  a.total_rows = first_row;
  a.nseg = nseg;
  a.tokens = static_cast<int>(tokens);
  a.act_scales = static_cast<const float*>(i8_plane_scales(act, tokens, k));
  a.k_tiles = static_cast<int>(k / 128);
  a.out_kind = out_kind;
  a.splits = splits;
  a.partials = splits > 1 ? static_cast<int32_t*>(partials) : nullptr;
  const bool sk = plan && plan->ctas > 0;
  a.token_tiles = sk ? plan->head : static_cast<int>(ceil_div(tokens, C::BM));
  a.tiles = a.token_tiles * first_tile;
  a.raster = i8_raster(a.token_tiles);
  if (sk) {
    a.sk_partials = plan->partials;
    a.sk_head = plan->head;
    a.sk_ctas = plan->ctas;
    a.sk_iters = static_cast<int>((ceil_div(tokens, C::BM) - plan->head) * a.k_tiles * first_tile);
    cudaMemsetAsync(plan->partials, 0,
                    static_cast<size_t>(tokens - int64_t{plan->head} * C::BM) * segs[0].rows * 4, stream);
  }
  a.persistent = persistent ? 1 : 0;
  int sms = 0;
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess) cudaGetLastError();
  const int grid = persistent ? (sms < a.tiles ? sms : a.tiles) : splits * a.tiles + a.sk_ctas;
  t_last = I8LaunchInfo{-1, splits, a.sk_head, a.sk_ctas, persistent, grid, 0};
  LaunchShape shape;
  shape.grid = dim3(grid);
  shape.block = dim3(C::kThreads);
  shape.smem = C::kSmem;
  shape.stream = stream;
  kernels::launch(shape, &gemm_kernel<C>, a);
  check_launch("gemm");
  auto finish = [&](const int* p, long long pld, int sp, int toks, int rows, const float* as, const float* ws,
                    void* out, long long ld) {
    LaunchShape fs;
    fs.grid = dim3(static_cast<unsigned>(ceil_div(static_cast<int64_t>(rows / 2) * toks, 256)));
    fs.block = dim3(256);
    fs.stream = stream;
    kernels::launch(fs, &finish_kernel, p, pld, sp, toks, rows, as, ws, out, ld, out_kind);
    check_launch("finish");
  };
  if (sk) {
    const int64_t skip = int64_t{plan->head} * C::BM;
    const int64_t elem = out_kind == kOutBf16 ? 2 : 4;
    finish(plan->partials, segs[0].rows, 1, static_cast<int>(tokens - skip), static_cast<int>(segs[0].rows),
           a.act_scales + skip, a.segs[0].scales,
           static_cast<uint8_t*>(segs[0].out) + skip * segs[0].ld * elem, segs[0].ld);
  }
  if (splits > 1)
    for (int i = 0; i < nseg; ++i)
      finish(static_cast<const int*>(partials) + a.segs[i].first_row, a.total_rows, splits,
             static_cast<int>(tokens), static_cast<int>(segs[i].rows), a.act_scales, a.segs[i].scales,
             segs[i].out, segs[i].ld);
}

}  // namespace

void i8_gemv(const I8Segment* segs, int nseg, int64_t k, const void* act, int64_t tokens, int out_kind,
             cudaStream_t stream) {
  if (tokens < 1 || nseg < 1) return;
  if (nseg >= 6 || k % 16 || tokens >= 9)
    refuse("i8 gemv: %lld segments of %lld columns, %lld tokens", nseg, k, tokens);
  Args a;
  std::memset(&a, 0, sizeof a);
  int64_t total = 0;
  for (int i = 0; i < nseg; ++i) {
    if (segs[i].row_map && !segs[i].scales) refuse("i8 gemv: a row map takes the weight's own scales");
    std::memcpy(&a.maps[i + 1], &segs[i].weight, sizeof segs[i].weight);
    a.segs[i] = SegRec{resolved_scales(segs[i], k),
                       segs[i].out,
                       segs[i].ld,
                       static_cast<int>(segs[i].rows),
                       0,
                       segs[i].row_map,
                       0};
    total += segs[i].rows;
  }
  a.act_scales = static_cast<const float*>(i8_plane_scales(act, tokens, k));
  a.nseg = nseg;
  a.tokens = static_cast<int>(tokens);
  a.out_kind = out_kind;
  const int n = tokens == 1 ? 1 : tokens == 2 ? 2 : tokens <= 4 ? 4 : 8;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(ceil_div(total, 8)));
  shape.block = dim3(256);
  shape.stream = stream;
  const long long kk = k;
  if (n == 1)
    kernels::launch(shape, &gemv_kernel<1>, a, act, kk);
  else if (n == 2)
    kernels::launch(shape, &gemv_kernel<2>, a, act, kk);
  else if (n == 4)
    kernels::launch(shape, &gemv_kernel<4>, a, act, kk);
  else
    kernels::launch(shape, &gemv_kernel<8>, a, act, kk);
  t_last = I8LaunchInfo{-1, 1, 0, 0, false, static_cast<int>(shape.grid.x), n};
  check_launch("gemv");
}

void i8_gemm(const I8Segment* segs, int nseg, int64_t k, const void* act, int64_t tokens, int out_kind,
             cudaStream_t stream, void* workspace, int64_t workspace_bytes) {
  if (tokens < 1 || nseg < 1) return;
  if (tokens <= 8) {
    i8_gemv(segs, nseg, k, act, tokens, out_kind, stream);
    return;
  }
  for (int i = 0; i < nseg; ++i)
    if (segs[i].row_map) refuse("i8 gemm: a row map over %lld tokens (the few-token form only)", tokens);
  if (nseg > 5 || k % 128) refuse("i8 gemm: %lld segments of %lld columns", nseg, k);
  int64_t rows[5];
  for (int i = 0; i < nseg; ++i) {
    const I8Segment& s = segs[i];
    if (s.rows <= 0 || s.rows % 128 || reinterpret_cast<uintptr_t>(s.weight) % 16 ||
        reinterpret_cast<uintptr_t>(s.out) % 8 || s.ld % 2 || s.ld < s.rows)
      refuse("i8 gemm: segment %lld: [%lld x %lld] matrix, ld %lld, %lld tokens", i, s.rows, k, s.ld, tokens);
    rows[i] = s.rows;
  }
  I8Shape shape;
  shape.tokens = tokens;
  shape.k = k;
  shape.rows = rows;
  shape.nseg = nseg;
  shape.workspace = workspace;
  shape.workspace_bytes = workspace_bytes;
  const I8Schedule sc = i8_schedule(shape);
  const I8StreamPlan* plan = sc.plan.ctas > 0 ? &sc.plan : nullptr;
  switch (sc.cfg) {
    case 0:
      i8_gemm_launch<CfgA>(segs, nseg, k, act, tokens, out_kind, stream, sc.splits, workspace, plan,
                           sc.persistent);
      break;
    case 1:
      i8_gemm_launch<CfgB>(segs, nseg, k, act, tokens, out_kind, stream, sc.splits, workspace, plan,
                           sc.persistent);
      break;
    case 2:
      i8_gemm_launch<CfgC>(segs, nseg, k, act, tokens, out_kind, stream, sc.splits, workspace, plan,
                           sc.persistent);
      break;
    default:
      i8_gemm_launch<CfgD>(segs, nseg, k, act, tokens, out_kind, stream, sc.splits, workspace, plan,
                           sc.persistent);
      break;
  }
  t_last.cfg = sc.cfg;
}

void i8_quantize(const void* src, int type, int64_t rows, int64_t values, int64_t ld, void* plane,
                 cudaStream_t stream) {
  if (rows <= 0) return;
  if (values % 4 || ld % 4) refuse("i8 gemm: rows of %lld values (ld %lld)", values, ld);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows));
  shape.block = dim3(256);
  shape.stream = stream;
  auto* codes = static_cast<signed char*>(plane);
  auto* scales = static_cast<float*>(const_cast<void*>(i8_plane_scales(plane, rows, values)));
  const long long v = values, l = ld;
  if (type == 0)
    kernels::launch(shape, &quantize_kernel<float>, static_cast<const float*>(src), v, l, codes, scales);
  else if (type == 1)
    kernels::launch(shape, &quantize_kernel<__half>, static_cast<const __half*>(src), v, l, codes, scales);
  else
    kernels::launch(shape, &quantize_kernel<__nv_bfloat16>, static_cast<const __nv_bfloat16*>(src), v, l,
                    codes, scales);
  check_launch("quantize");
}

I8LaunchInfo i8_last_launch() {
  return t_last;
}

}  // namespace trevik::prefill::i8
