// The two-matrix and wide tensor-core kernels, and the accessors of their builds.

#include "kernels/native/dense_pair.h"
#include "kernels/native/dense_tc.h"
#include "kernels/native/pair_builds/pair_builds.h"
#include "kernels/native/tc_core.h"
#include "kernels/native/tc_launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tma.h"

namespace trevik::kernels::native::pair_build {
namespace {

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

}  // namespace

PairKernel pair_kernel(int index) {
  static const PairKernel all[6] = {
      &dense_tc_pair_kernel<false, false, false>, &dense_tc_pair_kernel<true, false, false>,
      &dense_tc_pair_kernel<true, true, false>,   &dense_tc_pair_kernel<false, false, true>,
      &dense_tc_pair_kernel<true, false, true>,   &dense_tc_pair_kernel<true, true, true>};
  return all[index];
}

template <int G, int V, int Wp>
WideKernel wide_kernel() {
  return &dense_tc_wide_kernel<G, V, Wp>;
}
template WideKernel wide_kernel<2, 0, 8>();
template WideKernel wide_kernel<2, 3, 16>();
template WideKernel wide_kernel<1, 2, 16>();

WideKernel wide_nb_kernel() {
  return &dense_tc_wide_nb_kernel<6, 1, 4>;
}

void tables_ready() {
  tc_tables_ready();
}

}  // namespace trevik::kernels::native::pair_build
