// Tensor-core dense matrix-vector products: the three kernel families (pipelined, whole-tile,
// one-tile), their plan, the routing of dense_tc and the L2 warm-up.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kernels/cpu/iq_tables.h"
#include "kernels/native/dense_pair.h"
#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "kernels/native/tc_core.h"
#include "kernels/native/tc_launch.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tma.h"

namespace trevik::kernels::native {

namespace {

constexpr int kOptIn = kOptInBytes;

std::atomic<int> g_sm_count{0};
thread_local DenseTcLaunchInfo t_last;

void forget_device_caches() {
  g_sm_count.store(0);
}
bool registered() {
  static const bool r = platform::register_device_cache(&forget_device_caches);
  return r;
}

}  // namespace

int dense_tc_sm_count() {
  (void)registered();
  int n = g_sm_count.load();
  if (n > 0) return n;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  n = g_sm_count.load();
  if (n == 0) {
    n = current_sm_count();
    g_sm_count.store(n);
  }
  return n;
}

void tc_opt_in(const void* kernel, const char* name, int bytes) {
  const cudaError_t e = core::raise_smem_once(kernel, bytes);
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: shared-memory opt-in failed: %s", name, cudaGetErrorString(e));
    std::abort();
  }
}

namespace {

// The ring row stride of the pipelined kernel: an odd multiple of 16 bytes holding a chunk plus
// its misalignment.
constexpr int pipe_stride(int type, int ks) {
  return odd16(512 * ks * tc_bytes_per_256(type) / 256 + 16);
}
constexpr int pipe_smem(int type, int ks) {
  return 3 * 16 * pipe_stride(type, ks) + 512 * 4 * ks;
}

// ---- pipelined kernel --------------------------------------------------------------------------

template <int T, int Slots, int Unused, int KS>
__global__ void dense_tc_kernel(const uint8_t* W, const Q8_1* X, float* Y, int n_in, int n_out, int ncols) {
  static_assert(Slots == 3 && Unused == 1, "ring shape");
  constexpr int kChunkVals = 512 * KS;
  constexpr int kChunkBytes = kChunkVals * tc_bytes_per_256(T) / 256;
  constexpr int D = pipe_stride(T, KS);
  constexpr int kThreads = 128 * KS;
  unsigned char* smem = dynamic_smem<unsigned char>();
  float* parts = reinterpret_cast<float*>(smem + 3 * 16 * D);
  const long long R = static_cast<long long>(n_in) / 256 * tc_bytes_per_256(T);
  const int tiles = (n_out + 15) / 16;
  const int chunks = n_in / kChunkVals;
  const int my_tiles =
      blockIdx.x < static_cast<unsigned>(tiles) ? (tiles - 1 - blockIdx.x) / gridDim.x + 1 : 0;
  const int steps = my_tiles * chunks;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int bpc = n_in / 32;

  auto request = [&](int s) {
    if (s < steps) {
      const int tile = blockIdx.x + (s / chunks) * gridDim.x, chunk = s % chunks;
      unsigned char* slot = smem + (s % 3) * 16 * D;
      constexpr int kPieces = (kChunkBytes + 12 + 15) / 16 + 1;
      for (int i = tid; i < 16 * kPieces; i += kThreads) {
        const int r = i / kPieces, piece = i % kPieces;
        const int row = min(tile * 16 + r, n_out - 1);
        const uintptr_t src =
            reinterpret_cast<uintptr_t>(W + row * R + static_cast<long long>(chunk) * kChunkBytes);
        const uintptr_t base = src & ~static_cast<uintptr_t>(15);
        const int need = static_cast<int>((src - base + kChunkBytes + 15) / 16);
        if (piece < need)
          cp_async_16(slot + r * D + 16 * piece, reinterpret_cast<const void*>(base + 16 * piece));
      }
    }
    cp_async_commit();
  };

  request(0);
  request(1);
  grid_dependency_wait();
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  for (int s = 0; s < steps; ++s) {
    cp_async_wait<1>();
    __syncthreads();
    request(s + 2);
    const int tile = blockIdx.x + (s / chunks) * gridDim.x, chunk = s % chunks;
    const unsigned char* slot = smem + (s % 3) * 16 * D;
    const int g = lane >> 2;
    const uint8_t* rows[2];
    for (int i = 0; i < 2; ++i) {
      const int r = g + 8 * i;
      const int row = min(tile * 16 + r, n_out - 1);
      const uintptr_t src =
          reinterpret_cast<uintptr_t>(W + row * R + static_cast<long long>(chunk) * kChunkBytes);
      rows[i] = slot + r * D + (src & 15);
    }
    const int u0 = (warp / 4) * 16 + (warp % 4) * 4;
    tc_units<T>(rows[0], rows[1], u0, 4, X, bpc, chunk * (kChunkVals / 32) + u0, ncols, acc, lane,
                dtc_iq3s_grid);
    if (chunk == chunks - 1) {
      if (s == steps - 1) launch_dependents();
      tc_store_partial(parts + warp * 128, acc, lane);
      acc[0] = acc[1] = acc[2] = acc[3] = 0.f;
      __syncthreads();
      if (tid < 128) {
        const int r = tile * 16 + tid / 8, c = tid % 8;
        const int e = (tid / 8) * 8 + c;
        float v = ((parts[e] + parts[128 + e]) + parts[256 + e]) + parts[384 + e];
        if constexpr (KS == 2)
          v = v + (((parts[512 + e] + parts[640 + e]) + parts[768 + e]) + parts[896 + e]);
        if (c < ncols && r < n_out) {
          if constexpr (T == kTypeInt8Rows)
            v *= *reinterpret_cast<const float*>(W + static_cast<long long>(n_out) * n_in + 4LL * r);
          Y[static_cast<long long>(c) * n_out + r] = v;
        }
      }
    }
  }
  cp_async_wait<0>();
}

// ---- whole-tile kernel -------------------------------------------------------------------------

// Copies `bytes` of a contiguous range into shared memory through one barrier: the whole
// 16-byte multiple by bulk copy, a short tail by plain loads after the barrier completes.
__device__ __forceinline__ unsigned bulk_part(unsigned bytes) {
  return bytes & ~15u;
}

template <int T>
__global__ void dense_tc_tile_kernel(const uint8_t* W, const Q8_1* X, float* Y, int n_in, int n_out,
                                     int ncols, int stride) {
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint64_t* bars = reinterpret_cast<uint64_t*>(smem);
  float* parts = reinterpret_cast<float*>(smem + 128);
  unsigned char* bufs = smem + 4224;
  const int R = stride;
  const int tiles = (n_out + 15) / 16;
  const int G = gridDim.x, b = blockIdx.x;
  const int whole = tiles / G, left = tiles % G;
  int s = 16;
  while (s > 1 && left * s > G) s >>= 1;
  const bool has_part = left > 0 && b < left * s && ((b % s) * (16 / s)) < n_out - (whole * G + b / s) * 16;
  const int items = whole + (has_part ? 1 : 0);
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int bpc = n_in / 32;

  // Item i: tile and row range [r0, r1) within it.
  auto item = [&](int i, int& tile, int& r0, int& r1) {
    if (i < whole) {
      tile = b + i * G;
      r0 = 0;
      r1 = min(16, n_out - tile * 16);
    } else {
      tile = whole * G + b / s;
      r0 = (b % s) * (16 / s);
      r1 = min(r0 + 16 / s, n_out - tile * 16);
    }
  };
  auto request = [&](int i) {
    if (i >= items) return;
    int tile, r0, r1;
    item(i, tile, r0, r1);
    const unsigned bytes = static_cast<unsigned>((r1 - r0) * R);
    unsigned char* dst = bufs + (i % 2) * 16 * R + r0 * R;
    const uint8_t* src = W + (static_cast<long long>(tile) * 16 + r0) * R;
    mbarrier_arrive_expect_tx(&bars[i % 2], bulk_part(bytes));
    if (bulk_part(bytes)) bulk_copy_g2s(dst, src, bulk_part(bytes), &bars[i % 2]);
  };

  if (tid == 0) {
    mbarrier_init(&bars[0], 1);
    mbarrier_init(&bars[1], 1);
    fence_mbarrier_init();
  }
  __syncthreads();
  if (tid == 0) {
    request(0);
    request(1);
  }
  grid_dependency_wait();
  const int chunks = n_in / 512;
  for (int i = 0; i < items; ++i) {
    int tile, r0, r1;
    item(i, tile, r0, r1);
    mbarrier_wait_parity(&bars[i % 2], (i / 2) & 1);
    unsigned char* buf = bufs + (i % 2) * 16 * R;
    const unsigned bytes = static_cast<unsigned>((r1 - r0) * R);
    if (tid == 0 && bytes != bulk_part(bytes)) {
      const uint8_t* src = W + (static_cast<long long>(tile) * 16 + r0) * R;
      for (unsigned k = bulk_part(bytes); k < bytes; ++k) buf[r0 * R + k] = src[k];
    }
    // The tail's bytes, and the previous item's sums read from parts before this item's
    // partials overwrite them.
    __syncthreads();
    float acc[4] = {0.f, 0.f, 0.f, 0.f};
    const int g = lane >> 2;
    const uint8_t* rows0 = buf + g * R;
    const uint8_t* rows1 = buf + (g + 8) * R;
    for (int c = warp / 4; c < chunks; c += 2) {
      const int u0 = c * 16 + (warp % 4) * 4;
      tc_units<T>(rows0, rows1, u0, 4, X, bpc, u0, ncols, acc, lane, dtc_iq3s_grid);
    }
    if (i == items - 1) launch_dependents();
    tc_store_partial(parts + warp * 128, acc, lane);
    __syncthreads();
    if (tid == 0 && i + 2 < items) {
      fence_proxy_async();
      request(i + 2);
    }
    if (tid < 128) {
      const int rr = tid / 8, c = tid % 8, e = tid;
      const float v = tc_sum8(parts, e);
      const int r = tile * 16 + rr;
      if (rr >= r0 && rr < r1 && c < ncols) {
        float o = v;
        if constexpr (T == kTypeInt8Rows)
          o *= *reinterpret_cast<const float*>(W + static_cast<long long>(n_out) * n_in + 4LL * r);
        Y[static_cast<long long>(c) * n_out + r] = o;
      }
    }
  }
}

// ---- one-tile kernel ---------------------------------------------------------------------------

template <int T, int Warps>
__global__ void dense_tc_one_kernel(const uint8_t* W, const Q8_1* X, float* Y, int n_in, int n_out, int ncols,
                                    int h) {
  constexpr bool kGrid = T == kTypeIQ3_S;
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint64_t* bar = reinterpret_cast<uint64_t*>(smem);
  uint32_t* grid = reinterpret_cast<uint32_t*>(smem + 128);
  unsigned char* tile_area = smem + (kGrid ? 2176 : 128);
  const int R = n_in / 256 * tc_bytes_per_256(T);
  const int P = odd16(R);
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int tile = blockIdx.x / h;
  const int rows_per = 16 / h;
  const int r0 = (blockIdx.x % h) * rows_per;
  const int r1 = min(r0 + rows_per, n_out - tile * 16);
  if (tid == 0) {
    mbarrier_init(bar, 1);
    fence_mbarrier_init();
  }
  if constexpr (kGrid) {
    for (int i = tid; i < 512; i += blockDim.x) grid[i] = dtc_iq3s_grid[i];
  }
  __syncthreads();
  if (tid == 0) mbarrier_arrive_expect_tx(bar, r1 > r0 ? static_cast<unsigned>((r1 - r0) * R) : 0u);
  __syncthreads();
  if (tid >= r0 && tid < r1)
    bulk_copy_g2s(tile_area + tid * P, W + (static_cast<long long>(tile) * 16 + tid) * R,
                  static_cast<unsigned>(R), bar);
  grid_dependency_wait();
  mbarrier_wait_parity(bar, 0);
  launch_dependents();
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  const int g = lane >> 2;
  const int chunks = n_in / 512;
  const int bpc = n_in / 32;
  const uint32_t* gt = kGrid ? grid : dtc_iq3s_grid;
  for (int c = warp / 4; c < chunks; c += Warps / 4) {
    const int u0 = c * 16 + (warp % 4) * 4;
    tc_units<T>(tile_area + g * P, tile_area + (g + 8) * P, u0, 4, X, bpc, u0, ncols, acc, lane, gt);
  }
  __syncthreads();
  float* parts = reinterpret_cast<float*>(tile_area);
  tc_store_partial(parts + warp * 128, acc, lane);
  __syncthreads();
  if (tid < 128) {
    const int rr = tid / 8, c = tid % 8, e = tid;
    float q[4];
    for (int k = 0; k < 4; ++k) {
      float sum = parts[k * 128 + e];
      for (int gg = 1; gg < Warps / 4; ++gg) sum = sum + parts[(4 * gg + k) * 128 + e];
      q[k] = sum;
    }
    const float v = (q[0] + q[1]) + (q[2] + q[3]);
    const int r = tile * 16 + rr;
    if (rr >= r0 && rr < r1 && c < ncols) {
      float o = v;
      if constexpr (T == kTypeInt8Rows)
        o *= *reinterpret_cast<const float*>(W + static_cast<long long>(n_out) * n_in + 4LL * r);
      Y[static_cast<long long>(c) * n_out + r] = o;
    }
  }
}

__global__ void dense_tc_l2_kernel(const uint8_t* base, unsigned long long bytes) {
  if (threadIdx.x == 0) {
    const unsigned long long u = bytes / 16;
    const unsigned long long lo = 16 * (u * blockIdx.x / 16), hi = 16 * (u * (blockIdx.x + 1) / 16);
    for (unsigned long long a = lo; a < hi; a += 65536) {
      const unsigned long long n = hi - a < 65536 ? hi - a : 65536;
      prefetch_l2_bulk(base + a, static_cast<unsigned>(n));
    }
  }
  launch_dependents();
  grid_dependency_wait();
}

// ---- plan --------------------------------------------------------------------------------------

int current_device_sm_count() {
  return current_sm_count();
}

bool needs_row16(int type) {
  return type == kTypeQ3_K || type == kTypeQ6_K || type == kTypeIQ4_XS || type == kTypeQ2_0;
}

bool one_tile_ok(int type, int n_in, int n_out, const void* W) {
  const int R = n_in / 256 * tc_bytes_per_256(type);
  if (reinterpret_cast<uintptr_t>(W) & 15) return false;
  if ((needs_row16(type) || type == kTypeIQ3_S) && R % 16) return false;
  if ((n_out + 15) / 16 > current_device_sm_count()) return false;
  const int S = odd16(R) * 16 > 12288 ? odd16(R) * 16 : 12288;
  return S + (type == kTypeIQ3_S ? 2176 : 128) <= kOptIn;
}

int run_plan(int type, int n_in, int n_out, const void* W) {
  if (type == kTypeIQ3_S) return 1;
  if (one_tile_ok(type, n_in, n_out, W)) return 1;
  const int R = n_in / 256 * tc_bytes_per_256(type);
  if ((reinterpret_cast<uintptr_t>(W) & 15) == 0 && 32LL * R <= 92160) return 2;
  if (n_in % 1024 == 0 && (n_out + 15) / 16 < dense_tc_sm_count()) return 3;
  return 4;
}

template <int T>
void dense_tc_run(const void* Wv, const void* Xv, float* Y, int n_in, int n_out, int ncols,
                  cudaStream_t stream) {
  const auto* W = static_cast<const uint8_t*>(Wv);
  const auto* X = static_cast<const Q8_1*>(Xv);
  const int plan = run_plan(T, n_in, n_out, Wv);
  const int tiles = (n_out + 15) / 16;
  const int R = n_in / 256 * tc_bytes_per_256(T);
  DenseTcLaunchInfo info;
  info.plan = plan;
  if constexpr (T == kTypeIQ3_S) tc_tables_ready();
  if (plan == 1) {
    auto* k = &dense_tc_one_kernel<T, 24>;
    tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc_one", kOptIn);
    const int S = odd16(R) * 16 > 12288 ? odd16(R) * 16 : 12288;
    const int smem = S + (T == kTypeIQ3_S ? 2176 : 128);
    int h = 1;
    if (ncols > 1)
      while (h < 8 && tiles * h <= dense_tc_sm_count()) h *= 2;
    info.grid = tiles * h;
    info.block = 768;
    info.smem = smem;
    info.h = h;
    launch_dependent(dim3(tiles * h), dim3(768), smem, stream, k, W, X, Y, n_in, n_out, ncols, h);
  } else if constexpr (T != kTypeIQ3_S) {
    if (plan == 2) {
      auto* k = &dense_tc_tile_kernel<T>;
      tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc_tile", kOptIn);
      const int smem = 32 * (R + 132);
      const int b = occupancy(k, 256, smem);
      info.grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
      info.block = 256;
      info.smem = smem;
      launch_dependent(dim3(info.grid), dim3(256), smem, stream, k, W, X, Y, n_in, n_out, ncols, R);
    } else {
      const int ks = plan == 3 ? 2 : 1;
      const int smem = pipe_smem(T, ks);
      auto* k = ks == 2 ? &dense_tc_kernel<T, 3, 1, 2> : &dense_tc_kernel<T, 3, 1, 1>;
      if (ks == 2)
        tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc", smem);
      else
        tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc", smem);
      const int b = occupancy(k, 128 * ks, smem);
      info.grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
      info.block = 128 * ks;
      info.smem = smem;
      launch_dependent(dim3(info.grid), dim3(128 * ks), smem, stream, k, W, X, Y, n_in, n_out, ncols);
    }
  }
  t_last = info;
}

}  // namespace

int dense_tc_row_bytes(int type) {
  return tc_bytes_per_256(type);
}
int dense_tc_features() {
  return 29;
}
int dense_tc_features2() {
  return 22;
}
DenseTcLaunchInfo dense_tc_last_launch() {
  return t_last;
}

bool dense_tc_type_ok(int type) {
  return tc_bytes_per_256(type) != 0;
}

bool dense_tc_type_width_ok(int type, int n_in) {
  return n_in > 0 && n_in % 512 == 0 && dense_tc_type_ok(type) && type != kTypeIQ3_S;
}

bool dense_tc_iq3s_one_fits(const void* W, int n_in, int n_out) {
  if (n_in <= 0 || n_in % 2048 != 0 || n_out <= 0) return false;
  return one_tile_ok(kTypeIQ3_S, n_in, n_out, W);
}

bool dense_tc_supported(int type, int n_in, int n_out, const void* W) {
  if (type == kTypeIQ3_S)
    return n_in > 0 && n_in % 512 == 0 && n_out > 0 && dense_tc_iq3s_one_fits(W, n_in, n_out);
  return dense_tc_type_width_ok(type, n_in);
}

int dense_tc_plan(int type, int n_in, int n_out, const void* W) {
  if (type == kTypeIQ3_S) return dense_tc_supported(type, n_in, n_out, W) ? 1 : 0;
  if (!dense_tc_type_width_ok(type, n_in)) return 0;
  return run_plan(type, n_in, n_out, W);
}

void dense_tc_launch(int type, const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
                     cudaStream_t stream) {
  const bool ok = dense_tc_supported(type, n_in, n_out, W) && ncols >= 1 && ncols <= 8 && n_out > 0 &&
                  (reinterpret_cast<uintptr_t>(W) & 3) == 0 && (reinterpret_cast<uintptr_t>(X) & 3) == 0;
  if (!ok) {
    platform::log_error("trevik", "dense_tc: type %d n_in %d n_out %d ncols %d not supported", type, n_in,
                        n_out, ncols);
    std::exit(1);
  }
  tc_dispatch(type, [&](auto t) { dense_tc_run<decltype(t)::value>(W, X, Y, n_in, n_out, ncols, stream); });
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "dense_tc: %s", cudaGetErrorString(e));
    std::exit(1);
  }
}

void dense_tc(int type, const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
              cudaStream_t stream) {
  if (type == kTypeInt8Rows && dense_sk_ok(n_in, ncols, n_out, 0, W, nullptr, X)) {
    dense_sk(W, Y, n_out, nullptr, nullptr, 0, X, n_in, ncols, stream);
    return;
  }
  const auto aligned = [](const void* p, uintptr_t a) {
    return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
  };
  if (ncols > 8 && type == kTypeInt8Rows && n_in % 512 == 0 && (n_in + 1560) * 16 <= kOptIn &&
      aligned(W, 16) && aligned(X, 4) && dense_tc_supported(type, n_in, n_out, W)) {
    dense_tc_wide(W, X, Y, n_in, n_out, ncols, stream);
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "dense_tc wide: %s", cudaGetErrorString(e));
      std::exit(1);
    }
    return;
  }
  const int groups = ((ncols > 1 ? ncols : 1) + 7) / 8;
  const auto* x = static_cast<const uint8_t*>(X);
  for (int gidx = 0; gidx < groups; ++gidx) {
    const int n = ncols - 8 * gidx < 8 ? ncols - 8 * gidx : 8;
    dense_tc_launch(type, W, x + static_cast<long long>(gidx) * 8 * (n_in / 32) * 36,
                    Y + static_cast<long long>(gidx) * 8 * n_out, n_in, n_out, n, stream);
  }
}

void dense_tc_l2_warm(const void* base, uint64_t bytes, cudaStream_t stream) {
  if ((reinterpret_cast<uintptr_t>(base) & 15) || bytes < 16) return;
  launch_dependent(dim3(16), dim3(32), 0, stream, &dense_tc_l2_kernel, static_cast<const uint8_t*>(base),
                   static_cast<unsigned long long>(bytes));
}

}  // namespace trevik::kernels::native
