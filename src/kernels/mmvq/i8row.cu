// Int8-row products: int8 values with one fp32 scale per row, 1 to 3 q8_1 columns, one warp per
// row and four rows per block; the fused form computes SwiGLU of fp32 gate and up columns and
// quantizes it into shared memory first.
#include <stdexcept>

#include "kernels/mmvq/mmvq_kernels.h"
#include "kernels/mmvq/q81_quantize.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {
namespace {

struct I8Mats {
  const int8_t* w[3];
  const float* scale[3];
  float* out[3];
  int32_t n_out[3];
  int32_t tile_end[3];
};

constexpr int kChunk = 512;  // values per warp step: 16 per lane
constexpr int kGroup = 8;    // chunks whose loads are issued together

template <int NC, bool Fused>
__global__ void __launch_bounds__(128)
    native_i8row_gemv_kernel(I8Mats mats, const Q81Block* x, int n_in, const float* gate, const float* up) {
  const int lane = static_cast<int>(threadIdx.x), warp = static_cast<int>(threadIdx.y);
  const int tile = static_cast<int>(blockIdx.x);
  int m = 0;
  while (m < 2 && tile >= mats.tile_end[m]) ++m;
  const int local = tile - (m == 0 ? 0 : mats.tile_end[m - 1]);
  const int n_out = mats.n_out[m];
  const int row = 4 * local + warp;
  const int load_row = row < n_out ? row : n_out - 1;
  const int8_t* wrow = mats.w[m] + static_cast<int64_t>(load_row) * n_in;
  const int chunks = n_in / kChunk;
  const int64_t col_blocks = n_in / 32;

  uint4 words[kGroup];
  for (int k = 0; k < kGroup && k < chunks; ++k)
    words[k] = __ldg(reinterpret_cast<const uint4*>(wrow + k * kChunk) + lane);
  launch_dependents();
  grid_dependency_wait();

  const Q81Block* xs = x;
  if constexpr (Fused) {
    Q81Block* buf = dynamic_smem<Q81Block>();
    const int total = NC * static_cast<int>(col_blocks);
    for (int b = warp; b < total; b += 4) {
      const int64_t i = 32 * static_cast<int64_t>(b) + lane;
      quantize_q81_lane(swiglu_value(__ldg(gate + i), __ldg(up + i)), lane, buf + b);
    }
    __syncthreads();
    xs = buf;
  }

  // A chunk's 16 blocks: lanes 2p and 2p + 1 form the halves of block p's dot. Accumulator
  // j (0 .. 3) takes blocks j, j + 4, j + 8, j + 12 of each chunk in that order and lives in lanes
  // 2j and 2j + 1, which gather those dots across lane bits 0, 4 and 3; the row's sum is
  // (acc0 + acc1) + (acc2 + acc3).
  float acc[NC];
  for (int c = 0; c < NC; ++c) acc[c] = 0.0f;
  const int half = lane % 2, pair = lane / 2;
  for (int g = 0; g < chunks; g += kGroup) {
    if (g > 0)
      for (int k = 0; k < kGroup && g + k < chunks; ++k)
        words[k] = __ldg(reinterpret_cast<const uint4*>(wrow + (g + k) * kChunk) + lane);
    for (int k = 0; k < kGroup && g + k < chunks; ++k) {
      const int64_t blk0 = 16 * static_cast<int64_t>(g + k);
      const uint32_t w4[4] = {words[k].x, words[k].y, words[k].z, words[k].w};
      for (int c = 0; c < NC; ++c) {
        const Q81Block* b = xs + c * col_blocks + blk0 + lane / 2;
        const int* q = reinterpret_cast<const int*>(b->qs) + 4 * half;
        int dot = 0;
        for (int e = 0; e < 4; ++e) dot = __dp4a(static_cast<int>(w4[e]), q[e], dot);
        int d[4];  // the dots of blocks pair, pair ^ 4, pair ^ 8, pair ^ 12
        d[0] = dot + __shfl_xor_sync(0xffffffffu, dot, 1);
        d[2] = __shfl_xor_sync(0xffffffffu, d[0], 16);
        const unsigned long long both =
            (static_cast<unsigned long long>(static_cast<unsigned>(d[2])) << 32) | static_cast<unsigned>(d[0]);
        const unsigned long long got = __shfl_xor_sync(0xffffffffu, both, 8);
        d[1] = static_cast<int>(static_cast<unsigned>(got));
        d[3] = static_cast<int>(static_cast<unsigned>(got >> 32));
        for (int s = 0; s < 4; ++s) {
          const int blk = pair ^ (4 * s);
          const float dx = __half2float(__ushort_as_half(xs[c * col_blocks + blk0 + blk].d));
          acc[c] = __fmaf_rn(dx, static_cast<float>(d[s]), acc[c]);
        }
      }
    }
  }
  const float scale = mats.scale[m][load_row];
  for (int c = 0; c < NC; ++c) {
    float a = acc[c] + __shfl_xor_sync(0xffffffffu, acc[c], 2);
    a = a + __shfl_xor_sync(0xffffffffu, a, 4);
    if (lane == 0 && row < n_out) mats.out[m][static_cast<int64_t>(c) * n_out + row] = a * scale;
  }
}

void check_i8_count(int32_t n_in, int32_t ncols, const void* x, cudaStream_t stream) {
  check_planes_args(n_in, ncols, 32);
  check_pointer(x);
  check_stream(stream);
}

bool aligned16(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

template <bool Fused>
void launch_i8row(const I8Mats& mats, unsigned tiles, const Q81Block* x, int32_t n_in, int32_t ncols,
                  const float* gate, const float* up, size_t smem, cudaStream_t stream) {
  const dim3 grid(tiles), block(32, 4, 1);
  switch (ncols) {
    case 1:
      return launch_dependent(grid, block, smem, stream, native_i8row_gemv_kernel<1, Fused>, mats, x, n_in,
                              gate, up);
    case 2:
      return launch_dependent(grid, block, smem, stream, native_i8row_gemv_kernel<2, Fused>, mats, x, n_in,
                              gate, up);
    default:
      return launch_dependent(grid, block, smem, stream, native_i8row_gemv_kernel<3, Fused>, mats, x, n_in,
                              gate, up);
  }
}

void fill_slot(I8Mats& mats, int slot, const int8_t* w, float* out, int32_t n_out, int32_t n_in,
               int32_t& tiles) {
  mats.w[slot] = w;
  mats.scale[slot] = reinterpret_cast<const float*>(w + static_cast<int64_t>(n_in) * n_out);
  mats.out[slot] = out;
  mats.n_out[slot] = n_out;
  tiles += (n_out + 3) / 4;
  mats.tile_end[slot] = tiles;
}

}  // namespace

void native_i8row_gemv(const int8_t* weights, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                       int32_t ncols, cudaStream_t stream) {
  check_planes_args(n_in, ncols, 32);
  check_n_out(n_out);
  check_pointer(weights);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  // Both kernels of these weights read 16-byte pieces of the rows.
  if (!aligned16(weights)) throw std::invalid_argument("native MMVQ: int8 rows must be 16-byte aligned");
  if (ncols <= 3 && n_in % kChunk == 0) {
    const I8RowMatrix m{weights, y, n_out};
    native_i8row_mmvq_multi(&m, 1, x, n_in, ncols, stream);
    return;
  }
  const Q8Planes planes{weights, nullptr,
                        reinterpret_cast<const float*>(weights + static_cast<int64_t>(n_in) * n_out)};
  const int32_t first = 0;
  q8_planes_launch(planes, &first, &n_out, &x, &y, 1, n_in, ncols, stream, 0.0f);
  native_launch_check();
}

void native_i8row_mmvq_multi(const I8RowMatrix* mats, int32_t count, const Q81Block* x, int32_t n_in,
                             int32_t ncols, cudaStream_t stream) {
  if (count < 1 || count > 3) throw std::invalid_argument("native_i8row_mmvq_multi takes 1 to 3 matrices");
  check_i8_count(n_in, ncols, x, stream);
  if (!(ncols <= 3 && n_in % kChunk == 0)) {
    for (int32_t i = 0; i < count; ++i)
      native_i8row_gemv(mats[i].weights, x, mats[i].output, n_in, mats[i].n_out, ncols, stream);
    return;
  }
  I8Mats k{};
  int32_t tiles = 0;
  for (int slot = 0; slot < 3; ++slot) {
    const I8RowMatrix& m = mats[slot < count ? slot : count - 1];
    if (slot < count) {
      check_pointer(m.weights);
      check_pointer(m.output);
      check_n_out(m.n_out);
      if (!aligned16(m.weights))
        throw std::invalid_argument("native MMVQ: int8 rows must be 16-byte aligned");
    }
    int32_t t = tiles;
    fill_slot(k, slot, m.weights, m.output, m.n_out, n_in, t);
    if (slot < count) tiles = t;
    k.tile_end[slot] = tiles;
  }
  launch_i8row<false>(k, static_cast<unsigned>(tiles), x, n_in, ncols, nullptr, nullptr, 0, stream);
  native_launch_check();
}

bool native_i8row_swiglu_down_ok(int32_t n, int32_t ncols, const int8_t* weights) {
  return ncols >= 1 && ncols <= 3 && n > 0 && n % kChunk == 0 && n <= 8192 && aligned16(weights);
}

void native_i8row_swiglu_down(const float* gate, const float* up, const int8_t* weights, float* y, int32_t n,
                              int32_t n_out, int32_t ncols, cudaStream_t stream) {
  if (!native_i8row_swiglu_down_ok(n, ncols, weights) || n_out <= 0)
    throw std::invalid_argument(
        "native_i8row_swiglu_down: 1 to 3 columns of a multiple of 512 up to 8192, aligned rows");
  check_pointer(gate);
  check_pointer(up);
  check_pointer(y);
  check_pointer(weights);
  check_stream(stream);
  I8Mats k{};
  int32_t tiles = 0;
  for (int slot = 0; slot < 3; ++slot) {
    int32_t t = 0;
    fill_slot(k, slot, weights, y, n_out, n, t);
    tiles = t;
  }
  const size_t smem = static_cast<size_t>(ncols) * (n / 32) * sizeof(Q81Block);
  launch_i8row<true>(k, static_cast<unsigned>(tiles), nullptr, n, ncols, gate, up, smem, stream);
  native_launch_check();
}

}  // namespace trevik::kernels
