// QSA query projection in halves: whole 16-row tiles of one half streamed by bulk copies into two
// buffers, multiplied on the int8 tensor cores.
#include <cstdlib>

#include "kernels/native/dense_tc.h"
#include "kernels/native/qsa_qproj.h"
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

thread_local int t_grid = 0;

// Fused row of the first row of tile i of a half.
__device__ __forceinline__ int tile_row(int i, int half) {
  return 16 * ((i % 16) + 16 * half + 32 * (i / 16));
}

template <int T>
__global__ void __launch_bounds__(256)
    qproj_half_kernel(const uint8_t* W, const Q8_1* x, float* out, int n_in, int n_out, int ncols, int half) {
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint64_t* bars = reinterpret_cast<uint64_t*>(smem);
  float* parts = reinterpret_cast<float*>(smem + 128);
  unsigned char* bufs = smem + 4224;
  const int R = n_in / 256 * tc_bytes_per_256(T);
  const int tiles = n_out / 32;
  const int items = blockIdx.x < static_cast<unsigned>(tiles) ? (tiles - 1 - blockIdx.x) / gridDim.x + 1 : 0;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  if (half == 1) launch_dependents();
  auto request = [&](int i) {
    if (i >= items) return;
    const int row = tile_row(blockIdx.x + i * gridDim.x, half);
    mbarrier_arrive_expect_tx(&bars[i % 2], static_cast<unsigned>(16 * R));
    bulk_copy_g2s(bufs + (i % 2) * 16 * R, W + static_cast<long long>(row) * R, static_cast<unsigned>(16 * R),
                  &bars[i % 2]);
  };
  if (tid == 0) {
    mbarrier_init(&bars[0], 1);
    mbarrier_init(&bars[1], 1);
    fence_mbarrier_init();
    request(0);
    request(1);
  }
  __syncthreads();
  grid_dependency_wait();
  const int g = lane >> 2, bpc = n_in / 32;
  for (int i = 0; i < items; ++i) {
    const int row = tile_row(blockIdx.x + i * gridDim.x, half);
    mbarrier_wait_parity(&bars[i % 2], (i / 2) & 1);
    const unsigned char* buf = bufs + (i % 2) * 16 * R;
    float acc[4] = {0.f, 0.f, 0.f, 0.f};
    for (int c = warp / 4; c < n_in / 512; c += 2) {
      const int u0 = c * 16 + (warp % 4) * 4;
      tc_units<T>(buf + g * R, buf + (g + 8) * R, u0, 4, x, bpc, u0, ncols, acc, lane, dtc_iq3s_grid);
    }
    tc_store_partial(parts + warp * 128, acc, lane);
    if (half == 0 && i == items - 1) launch_dependents();
    __syncthreads();
    if (tid == 0 && i + 2 < items) {
      fence_proxy_async();
      request(i + 2);
    }
    if (tid < 128) {
      const int rr = tid / 8, c = tid % 8, e = tid;
      float v = tc_sum8(parts, e);
      if (c < ncols) {
        if constexpr (T == kTypeInt8Rows)
          v *= *reinterpret_cast<const float*>(W + static_cast<long long>(n_out) * n_in + 4LL * (row + rr));
        out[static_cast<long long>(c) * n_out + row + rr] = v;
      }
    }
    __syncthreads();
  }
  if (half == 0 && items == 0) launch_dependents();
}

// Shared bytes of the two tile buffers per 256 input values.
int shared_per_256(int type) {
  switch (type) {
    case kTypeQ8_0:
    case kTypeQ3_K:
    case kTypeQ4_K:
    case kTypeQ5_K:
    case kTypeQ6_K:
    case kTypeIQ4_XS:
    case kTypeQ2_0:
    case kTypeInt8Rows:
      return 32 * tc_bytes_per_256(type);
    default:
      return 0;
  }
}

template <int T>
void run(const void* W, const void* x, float* out, int n_in, int n_out, int ncols, int half, int grid,
         cudaStream_t stream) {
  auto* k = &qproj_half_kernel<T>;
  tc_opt_in(reinterpret_cast<const void*>(k), "qsa_qproj_half", kOptInBytes);
  const int tiles = n_out / 32;
  const int sms = qproj_sm_count();
  const int g = grid > 0 ? grid : (half == 0 ? sms : (3 * sms + 4) / 8);
  const int ctas = tiles < g ? tiles : g;
  const int smem = n_in / 256 * shared_per_256(T) + 4224;
  t_grid = ctas;
  launch_dependent(dim3(ctas), dim3(256), smem, stream, k, static_cast<const uint8_t*>(W),
                   static_cast<const Q8_1*>(x), out, n_in, n_out, ncols, half);
}

bool matrix_ok(int type, const void* W, int n_in, int n_out) {
  if (!(dense_tc_features() & 8)) return false;
  if (!dense_tc_supported(type, n_in, n_out, W) || !dense_tc_type_ok(type)) return false;
  if (shared_per_256(type) == 0) return false;
  if (n_in % 512 || n_out % 512 || (reinterpret_cast<uintptr_t>(W) & 15)) return false;
  const int sms = qproj_sm_count();
  if (sms < 128 || sms >= (n_out + 15) / 16) return false;
  return static_cast<long long>(n_in / 256) * shared_per_256(type) <= 92160;
}

}  // namespace

int qproj_sm_count() {
  return current_sm_count();
}
int qsa_qproj_last_grid() {
  return t_grid;
}

bool qsa_qproj_half_ok(int type, const void* W, int n_in, int n_out) {
  return matrix_ok(type, W, n_in, n_out);
}

void qsa_qproj_half(int type, const void* W, const void* x, float* out, int n_in, int n_out, int ncols,
                    int half, int grid, cudaStream_t stream) {
  if (!matrix_ok(type, W, n_in, n_out) || ncols < 1 || ncols > 8 || (half != 0 && half != 1) ||
      (reinterpret_cast<uintptr_t>(x) & 3)) {
    platform::log_error("trevik", "qsa_qproj_half: type %d n_in %d n_out %d ncols %d not supported", type,
                        n_in, n_out, ncols);
    std::exit(1);
  }
  tc_dispatch(type, [&](auto t) {
    if constexpr (decltype(t)::value != kTypeIQ3_S)
      run<decltype(t)::value>(W, x, out, n_in, n_out, ncols, half, grid, stream);
  });
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "qsa_qproj_half: %s", cudaGetErrorString(e));
    std::exit(1);
  }
}

}  // namespace trevik::kernels::native
