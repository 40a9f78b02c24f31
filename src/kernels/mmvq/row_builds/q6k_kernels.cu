// The Q6_K product kernels and their launches.
#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_launch.h"
#include "kernels/mmvq/row_builds/row_builds.h"

namespace trevik::kernels::q6k_build {
namespace {

using Q6 = DotTraits<14>;

// One staged activation record: the two q8_1 words lane l's Q6_K slot needs, with their scales.
struct StagedWords {
  int u0, u1;
  float d0, d1;
};

// Lane l's slot of a Q6_K block: the two code words and their sub-block scales.
struct Q6Slot {
  uint32_t v[2];
  int sc[2];
  float d;
};

__device__ __forceinline__ Q6Slot q6_slot(const uint8_t* blk, int l) {
  using namespace block_dot_detail;
  const int h = l / 16, r = l % 16;
  const uint32_t ql = ld32(blk + 4 * l);
  const uint32_t qh = ld32(blk + 128 + 4 * (8 * h + l % 8)) >> (2 * (r / 8));
  Q6Slot s;
  for (int i = 0; i < 2; ++i) {
    s.v[i] = sub_bytes(((ql >> (4 * i)) & 0x0f0f0f0fu) | (((qh >> (4 * i)) & 0x03030303u) << 4), 0x20202020u);
    s.sc[i] = static_cast<int8_t>(blk[192 + 8 * h + r / 4 + 4 * i]);
  }
  s.d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 208)));
  return s;
}

// The slot's contribution, in the arithmetic of the Q6_K unit dot.
__device__ __forceinline__ float q6_slot_dot(const Q6Slot& s, const StagedWords& a, float acc) {
  float sumf = 0.0f;
  sumf = __fmaf_rn(a.d0, static_cast<float>(__dp4a(static_cast<int>(s.v[0]), a.u0, 0) * s.sc[0]), sumf);
  sumf = __fmaf_rn(a.d1, static_cast<float>(__dp4a(static_cast<int>(s.v[1]), a.u1, 0) * s.sc[1]), sumf);
  return __fmaf_rn(sumf, s.d, acc);
}

template <int C, int NB>
__global__ void __launch_bounds__(256)
    native_q6_k_staged_kernel(const uint8_t* W, const Q81Block* X, float* Y, int n_out) {
  __shared__ StagedWords staged[C * NB * 32];
  grid_dependency_wait();
  const int t = static_cast<int>(threadIdx.y) * 32 + static_cast<int>(threadIdx.x);
  constexpr int col_blocks = NB * 8;
  for (int rec = t; rec < C * NB * 32; rec += 256) {
    const int l = rec % 32, c = (rec / 32) % C, b = rec / (32 * C);
    const Q81Block* q = X + c * col_blocks + 8 * b + 4 * (l / 16) + (l / 8) % 2;
    StagedWords w;
    w.u0 = reinterpret_cast<const int*>(q[0].qs)[l % 8];
    w.u1 = reinterpret_cast<const int*>(q[2].qs)[l % 8];
    w.d0 = __half2float(__ushort_as_half(q[0].d));
    w.d1 = __half2float(__ushort_as_half(q[2].d));
    staged[rec] = w;
  }
  __syncthreads();
  const int lane = static_cast<int>(threadIdx.x), warp = static_cast<int>(threadIdx.y);
  const int64_t row_bytes = NB * 210;
  const int step = 8 * static_cast<int>(gridDim.x);
  for (int r = 8 * static_cast<int>(blockIdx.x) + warp; r < n_out; r += 2 * step) {
    const int rows[2] = {r, r + step};
    float acc[2][C];
    for (int i = 0; i < 2; ++i)
      for (int c = 0; c < C; ++c) acc[i][c] = 0.0f;
    for (int b = 0; b < NB; ++b) {
      Q6Slot s[2];
      for (int i = 0; i < 2; ++i) {
        const int row = rows[i] < n_out ? rows[i] : n_out - 1;
        s[i] = q6_slot(W + row * row_bytes + b * 210, lane);
      }
      for (int c = 0; c < C; ++c) {
        const StagedWords& a = staged[(b * C + c) * 32 + lane];
        for (int i = 0; i < 2; ++i) acc[i][c] = q6_slot_dot(s[i], a, acc[i][c]);
      }
    }
    for (int i = 0; i < 2; ++i)
      for (int c = 0; c < C; ++c) {
        float v = acc[i][c];
        for (int off = 16; off >= 1; off /= 2) v += __shfl_xor_sync(0xffffffffu, v, off);
        if (lane == 0 && rows[i] < n_out) Y[static_cast<int64_t>(c) * n_out + rows[i]] = v;
      }
  }
}

template <int C, int NB>
void launch_staged_nb(const uint8_t* W, const Q81Block* X, float* Y, int n_out, cudaStream_t stream) {
  launch_dependent(dim3(row_blocks(n_out, 16)), dim3(32, 8, 1), 0, stream, native_q6_k_staged_kernel<C, NB>,
                   W, X, Y, n_out);
}

template <int C>
void launch_staged(int nb, const uint8_t* W, const Q81Block* X, float* Y, int n_out, cudaStream_t stream) {
  switch (nb) {
    case 1:
      return launch_staged_nb<C, 1>(W, X, Y, n_out, stream);
    case 2:
      return launch_staged_nb<C, 2>(W, X, Y, n_out, stream);
    case 3:
      return launch_staged_nb<C, 3>(W, X, Y, n_out, stream);
    case 4:
      return launch_staged_nb<C, 4>(W, X, Y, n_out, stream);
    case 5:
      return launch_staged_nb<C, 5>(W, X, Y, n_out, stream);
    case 6:
      return launch_staged_nb<C, 6>(W, X, Y, n_out, stream);
    default:
      return launch_staged_nb<C, 7>(W, X, Y, n_out, stream);
  }
}

// The staged path for 2 .. 8 columns; false when the shape does not take it.
bool native_q6_k_staged(const void* W, const Q81Block* X, float* Y, int32_t n_in, int32_t n_out,
                        int32_t ncols, cudaStream_t stream) {
  if (!q6k_staged_taken(n_in, n_out, native_sm_count())) return false;
  const auto* w = static_cast<const uint8_t*>(W);
  const int nb = n_in / 256;
  switch (ncols) {
    case 2:
      launch_staged<2>(nb, w, X, Y, n_out, stream);
      break;
    case 3:
      launch_staged<3>(nb, w, X, Y, n_out, stream);
      break;
    case 4:
      launch_staged<4>(nb, w, X, Y, n_out, stream);
      break;
    case 5:
      launch_staged<5>(nb, w, X, Y, n_out, stream);
      break;
    case 6:
      launch_staged<6>(nb, w, X, Y, n_out, stream);
      break;
    case 7:
      launch_staged<7>(nb, w, X, Y, n_out, stream);
      break;
    default:
      launch_staged<8>(nb, w, X, Y, n_out, stream);
      break;
  }
  return true;
}

template <bool FourRows>
__global__ void __launch_bounds__(128, 1)
    native_q6_k_mmvq_rows_kernel(const uint8_t* W, const int* rows, const Q81Block* X, float* Y, int n_in,
                                 int n_rows) {
  constexpr int r = FourRows ? 4 : 1;
  mmvq_multi_body<Q6, 1, r>(W, X, Y, n_in, n_rows, r * static_cast<int>(blockIdx.x), rows);
}

}  // namespace

void product(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
             cudaStream_t stream) {
  if (ncols == 1)
    launch_single_column<Q6>(w, x, y, n_in, n_out, stream, 1024);
  else if (!native_q6_k_staged(w, x, y, n_in, n_out, ncols, stream))
    launch_multi<Q6>(w, x, y, n_in, n_out, ncols, stream, n_in >= 1024);
}

void rows(const void* w, const int32_t* rows, const Q81Block* x, float* y, int32_t n_in, int32_t n_rows,
          cudaStream_t stream) {
  LaunchShape s;
  s.block = dim3(32, 4, 1);
  s.stream = stream;
  const auto* wb = static_cast<const uint8_t*>(w);
  if (n_in >= 1024) {
    s.grid = dim3(row_blocks(n_rows, 1));
    (void)launch(s, native_q6_k_mmvq_rows_kernel<false>, wb, rows, x, y, n_in, n_rows);
  } else {
    s.grid = dim3(row_blocks(n_rows, 4));
    (void)launch(s, native_q6_k_mmvq_rows_kernel<true>, wb, rows, x, y, n_in, n_rows);
  }
}

void tiles(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t groups,
           cudaStream_t stream) {
  launch_dependent(dim3(row_blocks(n_out, 2), static_cast<unsigned>(groups), 1), dim3(32, 4, 1), 0, stream,
                   native_mmvq_tiles_kernel<Q6, 2>, static_cast<const uint8_t*>(w), x, y, n_in, n_out);
}

}  // namespace trevik::kernels::q6k_build
