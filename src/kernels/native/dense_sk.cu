// Split-K dense products of int8 rows at input width 2048 or 4096.
#include <cuda_fp16.h>

#include <cstdint>
#include <cstdlib>

#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "kernels/native/tc_units.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::native {
namespace {

struct SkMats {
  const int8_t* W1;
  float* Y1;
  int rows1;
  const int8_t* W2;
  float* Y2;
  int rows2;
};

__device__ __forceinline__ float sk_scale(const SkMats& m, int row, int n_in, const int8_t*& w, float*& y,
                                          int& rows, int& r) {
  if (row < m.rows1) {
    w = m.W1;
    y = m.Y1;
    rows = m.rows1;
    r = row;
  } else {
    w = m.W2;
    y = m.Y2;
    rows = m.rows2;
    r = row - m.rows1;
  }
  return *reinterpret_cast<const float*>(w + static_cast<long long>(rows) * n_in + 4LL * r);
}

// ---- warp kernel -------------------------------------------------------------------------------

template <int C, int KC>
__global__ void __launch_bounds__(256)
    dense_sk_kernel(const int8_t* W1, float* Y1, int rows1, const int8_t* W2, float* Y2, int rows2,
                    const Q8_1* X) {
  constexpr int kIn = 512 * KC;
  constexpr int kPerLane = kIn / 32;  // codes of one lane
  constexpr int kBlocks = kPerLane / 32;
  __shared__ __align__(16) int8_t codes[C * kIn];
  __shared__ float dsc[C * kIn / 32];
  const SkMats m{W1, Y1, rows1, W2, Y2, rows2};
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int row = 8 * blockIdx.x + warp;
  const int8_t* w;
  float* y;
  int rows, r;
  const float scale = sk_scale(m, row, kIn, w, y, rows, r);
  uint4 mine[kPerLane / 16];
  const uint4* src = reinterpret_cast<const uint4*>(w + static_cast<long long>(r) * kIn + lane * kPerLane);
  for (int i = 0; i < kPerLane / 16; ++i) mine[i] = src[i];
  grid_dependency_wait();
  launch_dependents();
  // Stage the columns of this group: block k's 32 codes as two 16-byte chunks at chunk position
  // (2k + half) ^ (k & 1), its scale in dsc.
  const int col0 = 8 * blockIdx.y;
  for (int i = threadIdx.x; i < C * (kIn / 32); i += 256) {
    const int c = i / (kIn / 32), k = i % (kIn / 32);
    const Q8_1* blk = X + static_cast<long long>(col0 + c) * (kIn / 32) + k;
    dsc[i] = __half2float(__ushort_as_half(blk->d));
    const uint32_t* q = reinterpret_cast<const uint32_t*>(blk->qs);
    for (int half = 0; half < 2; ++half) {
      uint32_t* dst = reinterpret_cast<uint32_t*>(codes + c * kIn + 16 * ((2 * k + half) ^ (k & 1)));
      for (int j = 0; j < 4; ++j) dst[j] = q[4 * half + j];
    }
  }
  __syncthreads();
  const uint32_t* wv = reinterpret_cast<const uint32_t*>(mine);
  for (int c = 0; c < C; ++c) {
    float dots[kBlocks], ds[kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
      const int k = lane * kBlocks + b;
      int dot = 0;
      for (int half = 0; half < 2; ++half) {
        const uint32_t* a =
            reinterpret_cast<const uint32_t*>(codes + c * kIn + 16 * ((2 * k + half) ^ (k & 1)));
        for (int j = 0; j < 4; ++j)
          dot = __dp4a(static_cast<int>(wv[8 * b + 4 * half + j]), static_cast<int>(a[j]), dot);
      }
      dots[b] = static_cast<float>(dot);
      ds[b] = dsc[c * (kIn / 32) + k];
    }
    auto chain = [&](float start) {
      float v = start;
      for (int b = 0; b < kBlocks; ++b) v = fmaf(ds[b], dots[b], v);
      return v;
    };
    float v = 0.f;
    float out = 0.f;
    if constexpr (KC == 4) {
      // Chains 2j -> 2j + 1 -> 16 + 2j -> 17 + 2j.
      const int pos = lane < 16 ? (lane & 1) : 2 + (lane & 1);
      const int prev = pos == 2 ? lane - 15 : lane - 1;
      for (int p = 0; p < 4; ++p) {
        const float x = __shfl_sync(0xffffffffu, v, prev < 0 ? 0 : prev);
        if (pos == p) v = chain(p == 0 ? 0.f : x);
      }
      float cj[8];
      for (int j = 0; j < 8; ++j) cj[j] = __shfl_sync(0xffffffffu, v, 17 + 2 * j);
      out = ((cj[0] + cj[4]) + (cj[1] + cj[5])) + ((cj[2] + cj[6]) + (cj[3] + cj[7]));
    } else {
      // Lanes 24..31 continue the chains of lanes 0..7.
      if (lane < 24) v = chain(0.f);
      const float x = __shfl_sync(0xffffffffu, v, lane >= 24 ? lane - 24 : lane);
      if (lane >= 24) v = chain(x);
      float p[32];
      for (int l = 0; l < 32; ++l) p[l] = __shfl_sync(0xffffffffu, v, l);
      float s[4];
      for (int j = 0; j < 4; ++j)
        s[j] = ((((p[24 + j] + p[28 + j]) + p[8 + j]) + p[12 + j]) + p[16 + j]) + p[20 + j];
      out = (s[0] + s[1]) + (s[2] + s[3]);
    }
    if (lane == 0) y[static_cast<long long>(col0 + c) * rows + r] = out * scale;
  }
}

// ---- tensor-core tile kernel -------------------------------------------------------------------

template <int KC, int BM, int BN, int WM, int WN, int S>
__global__ void dense_sk_mma_kernel(const int8_t* W1, float* Y1, int rows1, const int8_t* W2, float* Y2,
                                    int rows2, const Q8_1* X, int ncols) {
  constexpr int kIn = 512 * KC;
  constexpr int kSteps = kIn / 128;
  constexpr int kThreads = WM * WN * 32;
  constexpr int kStage = BM * 128 + BN * 144;
  constexpr int MT = BM / WM / 16, NT = BN / WN / 8;
  unsigned char* smem = dynamic_smem<unsigned char>();
  const SkMats m{W1, Y1, rows1, W2, Y2, rows2};
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int g = lane >> 2, t = lane & 3;
  const int row0 = BM * blockIdx.x, col0 = BN * blockIdx.y;
  const int8_t* w;
  float* y;
  int rows, r0;
  (void)sk_scale(m, row0, kIn, w, y, rows, r0);
  auto weights = [&](int s) {
    if (s >= kSteps) return;
    unsigned char* st = smem + (s % S) * kStage;
    for (int i = tid; i < BM * 8; i += kThreads) {
      const int r = i / 8, c = i % 8;
      // 16-byte chunks XOR-swizzled by row.
      cp_async_16(st + r * 128 + 16 * (c ^ (r & 7)),
                  w + static_cast<long long>(r0 + r) * kIn + s * 128 + 16 * c);
    }
  };
  auto acts = [&](int s) {
    if (s < kSteps) {
      unsigned char* st = smem + (s % S) * kStage + BM * 128;
      for (int i = tid; i < BN * 36; i += kThreads) {
        const int c = i / 36, k = i % 36;
        uint32_t* dst = reinterpret_cast<uint32_t*>(st + c * 144 + 4 * k);
        if (col0 + c < ncols)
          cp_async_4(dst, reinterpret_cast<const uint8_t*>(X + static_cast<long long>(col0 + c) * (kIn / 32) +
                                                           4 * s) +
                              4 * k);
        else
          *dst = 0;
      }
    }
    cp_async_commit();
  };
  for (int s = 0; s < S - 1; ++s) weights(s);
  grid_dependency_wait();
  launch_dependents();
  for (int s = 0; s < S - 1; ++s) acts(s);
  const int wm = warp / WN, wn = warp % WN;
  float acc[MT][NT][4] = {};
  for (int s = 0; s < kSteps; ++s) {
    cp_async_wait<S - 2>();
    __syncthreads();
    weights(s + S - 1);
    acts(s + S - 1);
    const unsigned char* st = smem + (s % S) * kStage;
    const unsigned char* at = st + BM * 128;
    for (int u = 0; u < 4; ++u) {
      for (int mt = 0; mt < MT; ++mt) {
        unsigned a[4];
        for (int i = 0; i < 4; ++i) {
          const int r = wm * (BM / WM) + mt * 16 + g + 8 * (i & 1);
          const int byte = u * 32 + 4 * t + 16 * (i >> 1);
          a[i] = *reinterpret_cast<const uint32_t*>(st + r * 128 + 16 * ((byte / 16) ^ (r & 7)) + byte % 16);
        }
        for (int nt = 0; nt < NT; ++nt) {
          const int c = wn * (BN / WN) + nt * 8;
          const unsigned char* blk = at + (c + g) * 144 + u * 36 + 4;
          const unsigned b[2] = {*reinterpret_cast<const uint32_t*>(blk + 4 * t),
                                 *reinterpret_cast<const uint32_t*>(blk + 16 + 4 * t)};
          const int magic[4] = {0x4B400000, 0x4B400000, 0x4B400000, 0x4B400000};
          int d[4];
          mma_m16n8k32_s8s8_s32(d, a, b, magic);
          for (int i = 0; i < 4; ++i) {
            const int cc = c + 2 * t + (i & 1);
            const float dx =
                __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(at + cc * 144 + u * 36)));
            acc[mt][nt][i] = fmaf(dx, __int_as_float(d[i]) - 12582912.0f, acc[mt][nt][i]);
          }
        }
      }
    }
  }
  cp_async_wait<0>();
  for (int mt = 0; mt < MT; ++mt)
    for (int nt = 0; nt < NT; ++nt)
      for (int i = 0; i < 4; ++i) {
        const int r = r0 + wm * (BM / WM) + mt * 16 + g + 8 * (i >> 1);
        const int c = col0 + wn * (BN / WN) + nt * 8 + 2 * t + (i & 1);
        if (c < ncols) {
          const float sc = *reinterpret_cast<const float*>(w + static_cast<long long>(rows) * kIn + 4LL * r);
          y[static_cast<long long>(c) * rows + r] = acc[mt][nt][i] * sc;
        }
      }
}

thread_local DenseSkLaunch t_launches[4];
thread_local int t_count = 0;

void note(const char* name, dim3 grid, int col0) {
  if (t_count < 4)
    t_launches[t_count++] = DenseSkLaunch{name, static_cast<int>(grid.x), static_cast<int>(grid.y), col0};
}

template <int KC, int BM, int BN, int WM, int WN, int S>
void run_mma(const SkMats& m, const Q8_1* X, int ncols, cudaStream_t stream, const char* name) {
  constexpr int kSmem = S * (BM * 128 + BN * 144);
  auto* k = &dense_sk_mma_kernel<KC, BM, BN, WM, WN, S>;
  // Once per card; a refused raise fails the launch.
  if (kSmem > 48 * 1024) (void)core::raise_smem_once(k, kSmem);
  const dim3 grid((m.rows1 + m.rows2) / BM, (ncols + BN - 1) / BN);
  note(name, grid, 0);
  launch_dependent(grid, dim3(WM * WN * 32), kSmem, stream, k, m.W1, m.Y1, m.rows1, m.W2, m.Y2, m.rows2, X,
                   ncols);
}

template <int KC>
void run_sel(SkMats m, const Q8_1* X, int ncols, cudaStream_t stream) {
  const int R = m.rows1 + m.rows2;
  const bool r64 = m.rows1 % 64 == 0 && m.rows2 % 64 == 0;
  const bool r128 = m.rows1 % 128 == 0 && m.rows2 % 128 == 0;
  if (ncols <= 8 || !r64 || (R <= 2048 && ncols <= 32)) {
    const int q = ncols / 8, h = ncols % 8;
    if (q > 0) {
      note("dense_sk_kernel<8>", dim3(R / 8, q), 0);
      launch_dependent(dim3(R / 8, q), dim3(256), 0, stream, &dense_sk_kernel<8, KC>, m.W1, m.Y1, m.rows1,
                       m.W2, m.Y2, m.rows2, X);
    }
    if (h > 0) {
      const long long c0 = 8LL * q;
      const Q8_1* xh = X + c0 * (512 * KC / 32);
      float* y1 = m.Y1 + c0 * m.rows1;
      float* y2 = m.W2 ? m.Y2 + c0 * m.rows2 : m.Y2;
      static const char* const names[8] = {"",
                                           "dense_sk_kernel<1>",
                                           "dense_sk_kernel<2>",
                                           "dense_sk_kernel<3>",
                                           "dense_sk_kernel<4>",
                                           "dense_sk_kernel<5>",
                                           "dense_sk_kernel<6>",
                                           "dense_sk_kernel<7>"};
      note(names[h], dim3(R / 8, 1), static_cast<int>(c0));
      void (*k)(const int8_t*, float*, int, const int8_t*, float*, int, const Q8_1*) = nullptr;
      switch (h) {
        case 1:
          k = &dense_sk_kernel<1, KC>;
          break;
        case 2:
          k = &dense_sk_kernel<2, KC>;
          break;
        case 3:
          k = &dense_sk_kernel<3, KC>;
          break;
        case 4:
          k = &dense_sk_kernel<4, KC>;
          break;
        case 5:
          k = &dense_sk_kernel<5, KC>;
          break;
        case 6:
          k = &dense_sk_kernel<6, KC>;
          break;
        default:
          k = &dense_sk_kernel<7, KC>;
          break;
      }
      launch_dependent(dim3(R / 8, 1), dim3(256), 0, stream, k, m.W1, y1, m.rows1, m.W2, y2, m.rows2, xh);
    }
  } else if (R >= 4096 && r128) {
    if (ncols <= 32)
      run_mma<KC, 128, 32, 4, 1, 4>(m, X, ncols, stream, "dense_sk_mma<128,32,4,1,4>");
    else
      run_mma<KC, 128, 64, 4, 2, 2>(m, X, ncols, stream, "dense_sk_mma<128,64,4,2,2>");
  } else if (ncols > 128) {
    if (R >= 2048 && r128)
      run_mma<KC, 128, 32, 4, 1, 4>(m, X, ncols, stream, "dense_sk_mma<128,32,4,1,4>");
    else
      run_mma<KC, 64, 32, 2, 2, 4>(m, X, ncols, stream, "dense_sk_mma<64,32,2,2,4>");
  } else {
    run_mma<KC, 32, 32, 2, 2, 4>(m, X, ncols, stream, "dense_sk_mma<32,32,2,2,4>");
  }
}

}  // namespace

bool dense_sk_ok(int n_in, int ncols, int rows1, int rows2, const void* W1, const void* W2, const void* X) {
  const auto al = [](const void* p, uintptr_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; };
  return (n_in == 2048 || n_in == 4096) && ncols >= 1 && ncols <= 524280 && rows1 % 8 == 0 &&
         (W2 == nullptr || rows2 % 8 == 0) && al(W1, 16) && (W2 == nullptr || al(W2, 16)) && al(X, 4);
}

void dense_sk(const void* W1, float* Y1, int rows1, const void* W2, float* Y2, int rows2, const void* X,
              int n_in, int ncols, cudaStream_t stream) {
  t_count = 0;
  const SkMats m{static_cast<const int8_t*>(W1), Y1, rows1,
                 static_cast<const int8_t*>(W2), Y2, W2 ? rows2 : 0};
  if (n_in == 2048)
    run_sel<4>(m, static_cast<const Q8_1*>(X), ncols, stream);
  else
    run_sel<8>(m, static_cast<const Q8_1*>(X), ncols, stream);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "dense_sk: %s", cudaGetErrorString(e));
    std::exit(1);
  }
}

int dense_sk_last_launches(DenseSkLaunch* out, int max) {
  const int n = t_count < max ? t_count : max;
  for (int i = 0; i < n; ++i) out[i] = t_launches[i];
  return n;
}

}  // namespace trevik::kernels::native
