// Two-matrix and wide tensor-core products.
#include <cstdlib>

#include "kernels/native/dense_pair.h"
#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "kernels/native/tc_core.h"
#include "kernels/native/tc_launch.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tma.h"

namespace trevik::kernels::native {
namespace {

thread_local PairLaunchInfo t_last;

__host__ __device__ inline int row_bytes(int type, int n_in) {
  return n_in / 256 * tc_bytes_per_256(type);
}

// Tile t of the pair's tile space: its matrix, its first row and its row count.
__device__ __forceinline__ const PairMat& tile_mat(const PairMat& A, const PairMat& B, int t, int& tile) {
  const int ta = (A.rows + 15) / 16;
  if (t < ta) {
    tile = t;
    return A;
  }
  tile = t - ta;
  return B;
}

__device__ __forceinline__ float row_scale(const PairMat& m, int n_in, int r) {
  return *reinterpret_cast<const float*>(static_cast<const uint8_t*>(m.w) +
                                         static_cast<long long>(m.rows) * n_in + 4LL * r);
}

// ---- two-matrix kernel -------------------------------------------------------------------------

template <bool Short, bool Dbl, bool Wide>
__global__ void dense_tc_pair_kernel(PairMat A, PairMat B, const Q8_1* X, int n_in, int ncols) {
  (void)Short;  // the row-length class only picks the instance; fragments are read per tile
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint64_t* bars = reinterpret_cast<uint64_t*>(smem);
  float* parts_base = reinterpret_cast<float*>(smem + 128);
  constexpr int kParts = Dbl ? 8192 : 4096;
  uint32_t* grid = reinterpret_cast<uint32_t*>(smem + 128 + kParts);
  unsigned char* bufs = smem + 128 + kParts + 2048;
  const int maxR = max(row_bytes(A.type, n_in), row_bytes(B.type, n_in));
  const int tiles = (A.rows + 15) / 16 + (B.rows + 15) / 16;
  const int items = blockIdx.x < static_cast<unsigned>(tiles) ? (tiles - 1 - blockIdx.x) / gridDim.x + 1 : 0;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int bpc = n_in / 32;
  auto request = [&](int i) {
    if (i >= items) return;
    int tile;
    const PairMat& m = tile_mat(A, B, blockIdx.x + i * gridDim.x, tile);
    const int R = row_bytes(m.type, n_in);
    const int rows = min(16, m.rows - tile * 16);
    const unsigned bytes = static_cast<unsigned>(rows * R) & ~15u;
    mbarrier_arrive_expect_tx(&bars[i % 2], bytes);
    if (bytes)
      bulk_copy_g2s(bufs + (i % 2) * 16 * maxR,
                    static_cast<const uint8_t*>(m.w) + static_cast<long long>(tile) * 16 * R, bytes,
                    &bars[i % 2]);
  };
  if (tid == 0) {
    mbarrier_init(&bars[0], 1);
    mbarrier_init(&bars[1], 1);
    fence_mbarrier_init();
  }
  if (A.type == kTypeIQ3_S || B.type == kTypeIQ3_S)
    for (int i = tid; i < 512; i += blockDim.x) grid[i] = dtc_iq3s_grid[i];
  __syncthreads();
  if (tid == 0) {
    request(0);
    request(1);
  }
  grid_dependency_wait();
  for (int i = 0; i < items; ++i) {
    int tile;
    const PairMat& m = tile_mat(A, B, blockIdx.x + i * gridDim.x, tile);
    const int R = row_bytes(m.type, n_in);
    const int rows = min(16, m.rows - tile * 16);
    unsigned char* buf = bufs + (i % 2) * 16 * maxR;
    mbarrier_wait_parity(&bars[i % 2], (i / 2) & 1);
    const unsigned bytes = static_cast<unsigned>(rows * R);
    if (tid == 0)
      for (unsigned k = bytes & ~15u; k < bytes; ++k)
        buf[k] = static_cast<const uint8_t*>(m.w)[static_cast<long long>(tile) * 16 * R + k];
    __syncthreads();
    float acc[4] = {0.f, 0.f, 0.f, 0.f};
    const int g = lane >> 2;
    for (int c = warp / 4; c < n_in / 512; c += 2)
      tc_units_rt<Wide>(m.type, buf + g * R, buf + (g + 8) * R, c * 16 + (warp % 4) * 4, X, bpc, ncols, acc,
                        lane, grid);
    if (i == items - 1) launch_dependents();
    float* parts = parts_base + (Dbl ? (i % 2) * 1024 : 0);
    tc_store_partial(parts + warp * 128, acc, lane);
    __syncthreads();
    if (tid == 0 && i + 2 < items) {
      fence_proxy_async();
      request(i + 2);
    }
    if (tid < 128) {
      const int rr = tid / 8, c = tid % 8, e = tid;
      float v = tc_sum8(parts, e);
      const int r = tile * 16 + rr;
      if (rr < rows && c < ncols) {
        if (m.type == kTypeInt8Rows) v *= row_scale(m, n_in, r);
        m.y[static_cast<long long>(c) * m.rows + r] = v;
      }
    }
    if (!Dbl) __syncthreads();
  }
}

// ---- wide kernels (int8 rows, many columns) ----------------------------------------------------

// Stages the tile of item i (rows of n_in bytes at stride n_in + 16) into buffer slot.
__device__ __forceinline__ void wide_request(const PairMat& A, const PairMat& B, int t, int n_in,
                                             unsigned char* buf, uint64_t* bar) {
  int tile;
  const PairMat& m = tile_mat(A, B, t, tile);
  const int rows = min(16, m.rows - tile * 16);
  mbarrier_arrive_expect_tx(bar, static_cast<unsigned>(rows * n_in));
  for (int r = 0; r < rows; ++r)
    bulk_copy_g2s(buf + r * (n_in + 16),
                  static_cast<const uint8_t*>(m.w) + static_cast<long long>(tile * 16 + r) * n_in,
                  static_cast<unsigned>(n_in), bar);
}

// The tile walk of the wide kernels: each block's tiles (grid-stride over both matrices)
// staged in `buffers` buffers at `bufs`, the first ones requested before the grid-dependency wait.
struct WideWalk {
  const PairMat& A;
  const PairMat& B;
  int n_in, buffers, items, tile_bytes;
  unsigned char* bufs;
  uint64_t* bars;

  __device__ WideWalk(const PairMat& a, const PairMat& b, int n, int nbuf, unsigned char* smem, int bufs_at)
      : A(a), B(b), n_in(n), buffers(nbuf), bufs(smem + bufs_at), bars(reinterpret_cast<uint64_t*>(smem)) {
    tile_bytes = 16 * (n_in + 16);
    const int tiles = (A.rows + 15) / 16 + (B.rows + 15) / 16;
    items = blockIdx.x < static_cast<unsigned>(tiles) ? (tiles - 1 - blockIdx.x) / gridDim.x + 1 : 0;
    if (threadIdx.x == 0) {
      for (int i = 0; i < buffers; ++i) mbarrier_init(&bars[i], 1);
      fence_mbarrier_init();
    }
    __syncthreads();
    if (threadIdx.x == 0)
      for (int i = 0; i < buffers && i < items; ++i)
        wide_request(A, B, blockIdx.x + i * gridDim.x, n_in, bufs + i * tile_bytes, &bars[i]);
    grid_dependency_wait();
  }
  // Waits for item i's tile; its matrix, tile number and valid rows.
  __device__ const unsigned char* wait(int i, const PairMat*& m, int& tile, int& rows) const {
    m = &tile_mat(A, B, blockIdx.x + i * gridDim.x, tile);
    rows = min(16, m->rows - tile * 16);
    mbarrier_wait_parity(&bars[i % buffers], (i / buffers) & 1);
    if (i == items - 1) launch_dependents();
    return bufs + (i % buffers) * tile_bytes;
  }
  // Refills item i's buffer with the tile `buffers` items on (thread 0, after a block barrier).
  __device__ void refill(int i) const {
    if (threadIdx.x == 0 && i + buffers < items) {
      fence_proxy_async();
      wide_request(A, B, blockIdx.x + (i + buffers) * gridDim.x, n_in, bufs + (i % buffers) * tile_bytes,
                   &bars[i % buffers]);
    }
  }
};

template <int G, int V, int Wp>
__global__ void dense_tc_wide_kernel(PairMat A, PairMat B, const Q8_1* X, int n_in, int ncols, int buffers) {
  (void)V;  // the instance's variant number (its launch rule); the body is the same
  unsigned char* smem = dynamic_smem<unsigned char>();
  float* parts = reinterpret_cast<float*>(smem + 128);
  const int stride = n_in + 16;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int bpc = n_in / 32;
  constexpr int kGroupsPerPass = Wp / 4;
  const int groups = (ncols + 7) / 8;
  const WideWalk walk(A, B, n_in, buffers, smem, 128 + Wp * G * 512);
  for (int i = 0; i < walk.items; ++i) {
    const PairMat* mp;
    int tile, rows;
    const unsigned char* buf = walk.wait(i, mp, tile, rows);
    const PairMat& m = *mp;
    const int g = lane >> 2;
    for (int pass = 0; pass * kGroupsPerPass < groups; ++pass) {
      const int q = warp / 4, j = warp % 4;
      const int grp = pass * kGroupsPerPass + q;
      const int cols = grp < groups ? min(8, ncols - 8 * grp) : 0;
      float acc[G][4] = {};
      if (cols > 0) {
        const Q8_1* xg = X + static_cast<long long>(8 * grp) * bpc;
        for (int c = 0; c < n_in / 512; ++c) {
          const int u0 = c * 16 + j * 4;
          tc_units<kTypeInt8Rows>(buf + g * stride, buf + (g + 8) * stride, u0, 4, xg, bpc, u0, cols,
                                  acc[c % G], lane, nullptr);
        }
      }
      for (int h = 0; h < G; ++h) tc_store_partial(parts + (warp * G + h) * 128, acc[h], lane);
      __syncthreads();
      for (int e = tid; e < kGroupsPerPass * 128; e += blockDim.x) {
        const int qq = e / 128, o = e % 128, rr = o / 8, c = o % 8;
        const int gq = pass * kGroupsPerPass + qq;
        auto p = [&](int jj, int h) { return parts[((4 * qq + jj) * G + h) * 128 + o]; };
        float v;
        if constexpr (G == 2)
          v = ((p(0, 0) + p(0, 1)) + (p(1, 0) + p(1, 1))) + ((p(2, 0) + p(2, 1)) + (p(3, 0) + p(3, 1)));
        else
          v = ((p(0, 0) + p(1, 0)) + p(2, 0)) + p(3, 0);
        const int col = 8 * gq + c;
        if (gq < groups && rr < rows && col < ncols) {
          const int r = tile * 16 + rr;
          m.y[static_cast<long long>(col) * m.rows + r] = v * row_scale(m, n_in, r);
        }
      }
      __syncthreads();
    }
    walk.refill(i);
  }
}

template <int P6, int V, int Wp>
__global__ void dense_tc_wide_nb_kernel(PairMat A, PairMat B, const Q8_1* X, int n_in, int ncols,
                                        int buffers) {
  (void)V;
  unsigned char* smem = dynamic_smem<unsigned char>();
  const int stride = n_in + 16;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int bpc = n_in / 32;
  const int groups = (ncols + 7) / 8;
  const WideWalk walk(A, B, n_in, buffers, smem, 128);
  for (int i = 0; i < walk.items; ++i) {
    const PairMat* mp;
    int tile, rows;
    const unsigned char* buf = walk.wait(i, mp, tile, rows);
    const PairMat& m = *mp;
    const int g = lane >> 2, t = lane & 3;
    for (int grp = warp; grp < groups; grp += Wp) {
      const int cols = min(8, ncols - 8 * grp);
      const Q8_1* xg = X + static_cast<long long>(8 * grp) * bpc;
      float acc[P6][4][4] = {};
      for (int c = 0; c < n_in / 512; ++c)
        for (int s = 0; s < 4; ++s) {
          const int u0 = c * 16 + s * 4;
          tc_units<kTypeInt8Rows>(buf + g * stride, buf + (g + 8) * stride, u0, 4, xg, bpc, u0, cols,
                                  acc[c % P6][s], lane, nullptr);
        }
      for (int e = 0; e < 4; ++e) {
        float sums[4];
        for (int s = 0; s < 4; ++s) {
          float v = acc[0][s][e];
          for (int p = 1; p < P6; ++p) v = v + acc[p][s][e];
          sums[s] = v;
        }
        const float v = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        const int rr = g + 8 * (e >> 1), col = 2 * t + (e & 1);
        if (rr < rows && col < cols) {
          const int r = tile * 16 + rr;
          m.y[static_cast<long long>(8 * grp + col) * m.rows + r] = v * row_scale(m, n_in, r);
        }
      }
    }
    __syncthreads();
    walk.refill(i);
  }
}

bool aligned(const void* p, uintptr_t a) {
  return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}
int tiles_of(int rows) {
  return (rows + 15) / 16;
}

template <int G, int V, int Wp>
void dense_tc_wide_launch(const PairMat& A, const PairMat& B, const void* X, int n_in, int ncols,
                          cudaStream_t stream, const char* name) {
  constexpr int P = Wp * G * 512;
  const int a = 16 * (n_in + 16);
  const int buffers = 2 * (a + P + 128 + 1024) <= 102400 ? 1 : (2 * a + P + 128 <= kOptInBytes ? 2 : 1);
  auto* k = &dense_tc_wide_kernel<G, V, Wp>;
  tc_opt_in(reinterpret_cast<const void*>(k), flags_of<decltype(k)>(), "dense_tc_wide", kOptInBytes);
  const int smem = buffers * a + P + 128;
  const int b = occupancy(k, Wp * 32, smem);
  const int tiles = tiles_of(A.rows) + tiles_of(B.rows);
  const int grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
  t_last = PairLaunchInfo{name, grid, buffers};
  launch_dependent(dim3(grid), dim3(Wp * 32), smem, stream, k, A, B, static_cast<const Q8_1*>(X), n_in, ncols,
                   buffers);
}

struct PairTag {};

}  // namespace

PairLaunchInfo dense_pair_last_launch() {
  return t_last;
}

bool dense_tc_pair_smem(int typeA, int typeB, int n_in) {
  if (!dense_tc_type_ok(typeA) || !dense_tc_type_ok(typeB) || n_in <= 0 || n_in % 512) return false;
  const int mb =
      tc_bytes_per_256(typeA) > tc_bytes_per_256(typeB) ? tc_bytes_per_256(typeA) : tc_bytes_per_256(typeB);
  return 32LL * (static_cast<long long>(mb) * n_in / 256 + 196) <= kOptInBytes;
}

void dense_tc_pair(int typeA, const void* WA, float* YA, int rowsA, int typeB, const void* WB, float* YB,
                   int rowsB, const void* X, int n_in, int ncols, cudaStream_t stream) {
  if (!dense_tc_pair_smem(typeA, typeB, n_in) || ncols < 1 || ncols > 8 || rowsA < 1 || rowsB < 1 ||
      !aligned(WA, 16) || !aligned(WB, 16) || !aligned(X, 4)) {
    platform::log_error("trevik", "dense_tc_pair: types %d/%d n_in %d not supported", typeA, typeB, n_in);
    std::exit(1);
  }
  using K = void (*)(PairMat, PairMat, const Q8_1*, int, int);
  const K all[6] = {&dense_tc_pair_kernel<false, false, false>, &dense_tc_pair_kernel<true, false, false>,
                    &dense_tc_pair_kernel<true, true, false>,   &dense_tc_pair_kernel<false, false, true>,
                    &dense_tc_pair_kernel<true, false, true>,   &dense_tc_pair_kernel<true, true, true>};
  uint8_t* flags = flags_of<PairTag>();
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) cudaGetLastError();
  if (dev >= 0 && dev < 64 && !flags[dev]) {
    for (int i = 0; i < 6; ++i) {
      uint8_t one[64] = {};
      tc_opt_in(reinterpret_cast<const void*>(all[i]), one, "dense_tc_pair", kOptInBytes);
    }
  }
  tc_opt_in(reinterpret_cast<const void*>(all[0]), flags, "dense_tc_pair", kOptInBytes);
  if (typeA == kTypeIQ3_S || typeB == kTypeIQ3_S) tc_tables_ready();
  const bool wide = typeA == 8 || typeA == 11 || typeA == 42 || typeA == 1001 || typeB == 8 || typeB == 11 ||
                    typeB == 42 || typeB == 1001;
  const bool shortw = n_in <= 3072;
  const int mb =
      tc_bytes_per_256(typeA) > tc_bytes_per_256(typeB) ? tc_bytes_per_256(typeA) : tc_bytes_per_256(typeB);
  int M = 32 * (mb * n_in / 256 + 196);
  int idx = (wide ? 3 : 0) + (shortw ? 1 : 0);
  int b = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&b, all[idx], 256, M) != cudaSuccess) {
    cudaGetLastError();
    b = 0;
  }
  if (shortw && b == 1 && M + 4096 <= kOptInBytes) {
    idx = wide ? 5 : 2;
    M += 4096;
  } else if (b < 1) {
    b = 1;
  }
  static const char* const names[6] = {"pair<0,0,0>", "pair<1,0,0>", "pair<1,1,0>",
                                       "pair<0,0,1>", "pair<1,0,1>", "pair<1,1,1>"};
  const int tiles = tiles_of(rowsA) + tiles_of(rowsB);
  const int grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
  t_last = PairLaunchInfo{names[idx], grid, 2};
  launch_dependent(dim3(grid), dim3(256), M, stream, all[idx], PairMat{WA, YA, typeA, rowsA},
                   PairMat{WB, YB, typeB, rowsB}, static_cast<const Q8_1*>(X), n_in, ncols);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "dense_tc_pair: %s", cudaGetErrorString(e));
    std::exit(1);
  }
}

void dense_tc_pair_wide(int typeA, const void* WA, float* YA, int rowsA, int typeB, const void* WB, float* YB,
                        int rowsB, const void* X, int n_in, int ncols, cudaStream_t stream) {
  if (typeA == kTypeInt8Rows && typeB == kTypeInt8Rows && dense_sk_ok(n_in, ncols, rowsA, rowsB, WA, WB, X)) {
    dense_sk(WA, YA, rowsA, WB, YB, rowsB, X, n_in, ncols, stream);
    return;
  }
  if (ncols > 8 && typeA == kTypeInt8Rows && typeB == kTypeInt8Rows && n_in % 512 == 0 &&
      (n_in + 1560) * 16 <= kOptInBytes && aligned(WA, 16) && aligned(WB, 16) && aligned(X, 4) &&
      dense_tc_pair_smem(kTypeInt8Rows, kTypeInt8Rows, n_in)) {
    dense_tc_wide_launch<2, 0, 8>(PairMat{WA, YA, typeA, rowsA}, PairMat{WB, YB, typeB, rowsB}, X, n_in,
                                  ncols, stream, "wide<2,0,8>");
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "dense_tc_pair wide: %s", cudaGetErrorString(e));
      std::exit(1);
    }
    return;
  }
  const auto* x = static_cast<const uint8_t*>(X);
  for (int c0 = 0; c0 < (ncols > 1 ? ncols : 1); c0 += 8) {
    const int n = ncols - c0 < 8 ? ncols - c0 : 8;
    dense_tc_pair(typeA, WA, YA + static_cast<long long>(c0) * rowsA, rowsA, typeB, WB,
                  YB + static_cast<long long>(c0) * rowsB, rowsB,
                  x + static_cast<long long>(c0) * (n_in / 32) * 36, n_in, n, stream);
  }
}

void dense_tc_wide(const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
                   cudaStream_t stream) {
  const PairMat A{W, Y, kTypeInt8Rows, n_out};
  const PairMat B{W, Y, kTypeInt8Rows, 0};
  const int a = 16 * (n_in + 16);
  const int one = a > 12288 ? a : 12288;
  if (aligned(W, 16) && tiles_of(n_out) <= current_sm_count() && one <= 101248) {
    const int buffers = 2 * a + 128 <= kOptInBytes ? 2 : 1;
    auto* k = &dense_tc_wide_nb_kernel<6, 1, 4>;
    tc_opt_in(reinterpret_cast<const void*>(k), flags_of<decltype(k)>(), "dense_tc_wide", kOptInBytes);
    const int smem = buffers * a + 128;
    const int b = occupancy(k, 128, smem);
    const int tiles = tiles_of(n_out);
    const int grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
    t_last = PairLaunchInfo{"wide_nb<6,1,4>", grid, buffers};
    launch_dependent(dim3(grid), dim3(128), smem, stream, k, A, B, static_cast<const Q8_1*>(X), n_in, ncols,
                     buffers);
  } else if ((n_in / 256) * 8192 <= 92160) {
    dense_tc_wide_launch<2, 0, 8>(A, B, X, n_in, ncols, stream, "wide<2,0,8>");
  } else if (n_in % 1024 == 0 && tiles_of(n_out) < dense_tc_sm_count()) {
    dense_tc_wide_launch<2, 3, 16>(A, B, X, n_in, ncols, stream, "wide<2,3,16>");
  } else {
    dense_tc_wide_launch<1, 2, 16>(A, B, X, n_in, ncols, stream, "wide<1,2,16>");
  }
}

}  // namespace trevik::kernels::native
