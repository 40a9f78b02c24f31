// A device helper left out of line that fills a caller's record through a reference keeps its
// stores. The loader below has the shape that GCC 12 at -O2 misreads when the host flavour's
// device code is built with interprocedural constant propagation: knowing the lane index's range,
// induction-variable optimisation rebuilds one of its loads on a literal zero base, pure/const and
// mod/ref discovery take that load for a null dereference and ignore the stores after it, and the
// kernel (compiled after the loader) drops the call and folds a record nobody wrote. This source
// is built at -O2 (see CMakeLists.txt) because the tests' usual -O1 does not run those passes.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// A row of P blocks in four areas: 2-byte scales, 16 bytes of nibbles, 8 of high pairs and 8 of
// low pairs per block.
template <int P>
struct Areas {
  static constexpr int kRowBytes = 34 * P;
  static constexpr int kNibbles = 2 * P;
  static constexpr int kHigh = 18 * P;
  static constexpr int kLow = 26 * P;
  static constexpr int kLaneBlocks = (P + 31) / 32;
};

struct Block {
  uint16_t d;
  uint32_t nib[4];
  uint32_t hi[2];
};

template <int P>
struct LaneWords {
  Block b[Areas<P>::kLaneBlocks];
  uint32_t lo[Areas<P>::kLaneBlocks][2];
};

template <int P>
__device__ inline Block load_block(const uint8_t* row, int k) {
  Block h;
  h.d = __ldcs(reinterpret_cast<const uint16_t*>(row) + k);
  const auto* nib = reinterpret_cast<const uint32_t*>(row + Areas<P>::kNibbles) + 4 * k;
  const auto* hi = reinterpret_cast<const uint32_t*>(row + Areas<P>::kHigh) + 2 * k;
  for (int w = 0; w < 4; ++w) h.nib[w] = __ldcs(nib + w);
  for (int w = 0; w < 2; ++w) h.hi[w] = __ldcs(hi + w);
  return h;
}

// Kept out of line on purpose (the host flavour only builds this folder).
template <int P>
__device__ __attribute__((noinline)) void load_lane(const uint8_t* rows, long long row, int lane,
                                                    LaneWords<P>& w) {
  const uint8_t* r = rows + row * Areas<P>::kRowBytes;
  for (int i = 0; i < Areas<P>::kLaneBlocks; ++i) {
    const int k = lane + 32 * i;
    if (k >= P) break;
    w.b[i] = load_block<P>(r, k);
    const auto* lo = reinterpret_cast<const uint32_t*>(r + Areas<P>::kLow) + 2 * k;
    w.lo[i][0] = __ldcs(lo);
    w.lo[i][1] = __ldcs(lo + 1);
  }
}

// One block per row, one warp: each lane folds the words of its blocks into one number.
template <int P>
__global__ void fold_rows_kernel(const uint8_t* rows, uint32_t* out) {
  const int lane = static_cast<int>(threadIdx.x & 31);
  LaneWords<P> w;
  load_lane<P>(rows, blockIdx.x, lane, w);
  uint32_t s = 0;
  for (int i = 0; i < Areas<P>::kLaneBlocks; ++i) {
    if (lane + 32 * i >= P) break;
    s = s * 31u + w.b[i].d;
    for (int j = 0; j < 4; ++j) s = s * 31u + w.b[i].nib[j];
    for (int j = 0; j < 2; ++j) s = s * 31u + w.b[i].hi[j] + 7u * w.lo[i][j];
  }
  out[blockIdx.x * 32 + lane] = s;
}

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

template <int P>
std::vector<uint32_t> fold_rows_reference(const std::vector<uint8_t>& rows, int n) {
  using A = Areas<P>;
  std::vector<uint32_t> out(static_cast<size_t>(n) * 32);
  for (int r = 0; r < n; ++r)
    for (int lane = 0; lane < 32; ++lane) {
      const size_t base = static_cast<size_t>(r) * A::kRowBytes;
      uint32_t s = 0;
      for (int i = 0; i < A::kLaneBlocks; ++i) {
        const int k = lane + 32 * i;
        if (k >= P) break;
        s = s * 31u + (static_cast<uint32_t>(rows[base + 2 * k]) | static_cast<uint32_t>(rows[base + 2 * k + 1]) << 8);
        for (int j = 0; j < 4; ++j) s = s * 31u + word_at(rows, base + A::kNibbles + 16 * k + 4 * j);
        for (int j = 0; j < 2; ++j)
          s = s * 31u + word_at(rows, base + A::kHigh + 8 * k + 4 * j) + 7u * word_at(rows, base + A::kLow + 8 * k + 4 * j);
      }
      out[static_cast<size_t>(r) * 32 + lane] = s;
    }
  return out;
}

template <int P>
void check_width() {
  const int n = 5;
  std::mt19937 g(P * 7 + 1);
  std::vector<uint8_t> host(static_cast<size_t>(n) * Areas<P>::kRowBytes);
  for (auto& b : host) b = static_cast<uint8_t>(g());
  uint8_t* rows = nullptr;
  uint32_t* out = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&rows, host.size()));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, static_cast<size_t>(n) * 32 * sizeof(uint32_t)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(rows, host.data(), host.size(), cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemset(out, 0, static_cast<size_t>(n) * 32 * sizeof(uint32_t)));
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(n);
  shape.block = dim3(32);
  ASSERT_EQ(cudaSuccess, trevik::kernels::launch(shape, fold_rows_kernel<P>, static_cast<const uint8_t*>(rows), out));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  std::vector<uint32_t> got(static_cast<size_t>(n) * 32);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), out, got.size() * sizeof(uint32_t), cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, fold_rows_reference<P>(host, n)) << "row width " << P;
  cudaFree(rows);
  cudaFree(out);
}

TEST(OutOfLineHelpers, ALoaderKeptOutOfLineKeepsItsStores) {
  check_width<64>();
  check_width<80>();
}

}  // namespace
