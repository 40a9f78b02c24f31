// Two-matrix and wide tensor-core products: the checks, the per-card opt-in, the plans and the
// launches; the kernels build in pair_builds/.
#include <cstdlib>

#include "kernels/native/dense_pair.h"
#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "kernels/native/pair_builds/pair_builds.h"
#include "kernels/native/tc_core.h"
#include "kernels/native/tc_launch.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels::native {
namespace {

thread_local PairLaunchInfo t_last;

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
  auto* k = pair_build::wide_kernel<G, V, Wp>();
  tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc_wide", kOptInBytes);
  const int smem = buffers * a + P + 128;
  const int b = occupancy(k, Wp * 32, smem);
  const int tiles = tiles_of(A.rows) + tiles_of(B.rows);
  const int grid = tiles < dense_tc_sm_count() * b ? tiles : dense_tc_sm_count() * b;
  t_last = PairLaunchInfo{name, grid, buffers};
  launch_dependent(dim3(grid), dim3(Wp * 32), smem, stream, k, A, B, static_cast<const Q8_1*>(X), n_in, ncols,
                   buffers);
}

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
  const K all[6] = {pair_build::pair_kernel(0), pair_build::pair_kernel(1), pair_build::pair_kernel(2),
                    pair_build::pair_kernel(3), pair_build::pair_kernel(4), pair_build::pair_kernel(5)};
  for (const K k : all) tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc_pair", kOptInBytes);
  if (typeA == kTypeIQ3_S || typeB == kTypeIQ3_S) pair_build::tables_ready();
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
    auto* k = pair_build::wide_nb_kernel();
    tc_opt_in(reinterpret_cast<const void*>(k), "dense_tc_wide", kOptInBytes);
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
