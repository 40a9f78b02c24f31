// Warp butterflies served in one exchange (trevik/kernels/butterfly.h) against the five xor
// shuffles they stand for, run here through the stand-in's own shuffles: every lane's result must
// have the same bits. The values span many magnitudes, so a float sum taken in another order or
// over another lane's partial rounds differently; one step is not commutative, so a step that takes
// the partner's value first, or a lane paired with the wrong partner, gives other bits too.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/butterfly.h>
#include <trevik/kernels/launch.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;
namespace tk = trevik::kernels;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// own, then other: twice the own value less the other's, which no reordering keeps.
struct TwiceLess {
  __device__ float operator()(float own, float other) const { return 2.0f * own - other; }
};

template <class Op, int Lanes = 32>
__device__ float shuffled(float v) {
  for (int d = Lanes / 2; d >= 1; d /= 2) v = Op{}(v, __shfl_xor_sync(0xffffffffu, v, d));
  return v;
}

// A lane's value: a spread of signs and exponents, different in every lane and block.
__device__ __host__ float lane_value(unsigned t, unsigned salt) {
  const unsigned h = (t + 1u) * 2654435761u ^ salt * 40503u;
  const float mant = 1.0f + static_cast<float>(h & 0xffffu) / 65536.0f;
  const int e = static_cast<int>((h >> 16) % 48u) - 24;
  return std::ldexp((h >> 30) & 1u ? -mant : mant, e);
}

// Columns of out per thread: the butterflies, then their shuffled forms, in the same order.
constexpr int kForms = 10;
__global__ void butterflies(float* out) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  const float v = lane_value(t, 1u), w = lane_value(t, 2u);
  float* o = out + static_cast<std::size_t>(t) * 2 * kForms;
  o[0] = tk::butterfly_sum(v);
  o[1] = tk::butterfly_max(v);
  o[2] = tk::butterfly<TwiceLess>(v);
  float a = v, b = w;
  tk::butterfly2<TwiceLess, tk::ButterflyAdd>(a, b);
  o[3] = a;
  o[4] = b;
  float three[3] = {v, w, lane_value(t, 3u)};
  tk::butterflies<TwiceLess>(three);
  for (int i = 0; i < 3; ++i) o[5 + i] = three[i];
  o[8] = tk::butterfly<TwiceLess, 16>(v);  // groups of lanes: distances 8 .. 1
  o[9] = tk::butterfly_sum<4>(w);
  o[kForms + 0] = shuffled<tk::ButterflyAdd>(v);
  o[kForms + 1] = shuffled<tk::ButterflyMax>(v);
  o[kForms + 2] = shuffled<TwiceLess>(v);
  o[kForms + 3] = shuffled<TwiceLess>(v);
  o[kForms + 4] = shuffled<tk::ButterflyAdd>(w);
  o[kForms + 5] = shuffled<TwiceLess>(v);
  o[kForms + 6] = shuffled<TwiceLess>(w);
  o[kForms + 7] = shuffled<TwiceLess>(lane_value(t, 3u));
  o[kForms + 8] = shuffled<TwiceLess, 16>(v);
  o[kForms + 9] = shuffled<tk::ButterflyAdd, 4>(w);
}

TEST(Butterfly, EveryLaneGetsTheBitsOfTheShuffles) {
  constexpr unsigned kBlocks = 3, kThreads = 96;  // several warps per block and per worker
  float* d = nullptr;
  CUDA_OK(cudaMalloc(&d, kBlocks * kThreads * 2 * kForms * sizeof(float)));
  LaunchShape shape;
  shape.grid = dim3(kBlocks);
  shape.block = dim3(kThreads);
  CUDA_OK(launch(shape, butterflies, d));
  CUDA_OK(cudaDeviceSynchronize());
  std::vector<float> h(kBlocks * kThreads * 2 * kForms);
  CUDA_OK(cudaMemcpy(h.data(), d, h.size() * sizeof(float), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  for (unsigned t = 0; t < kBlocks * kThreads; ++t)
    for (int f = 0; f < kForms; ++f) {
      std::uint32_t got, want;
      std::memcpy(&got, &h[t * 2 * kForms + f], 4);
      std::memcpy(&want, &h[t * 2 * kForms + kForms + f], 4);
      ASSERT_EQ(want, got) << "thread " << t << " form " << f;
    }
  // The values are such that the order of a sum matters: summed lane after lane, some warp's
  // total differs from the butterfly's (else a sum in any order would pass above).
  bool order_shows = false;
  for (unsigned w = 0; w < kBlocks * kThreads / 32; ++w) {
    float serial = 0.0f;
    for (unsigned l = 0; l < 32; ++l) serial += lane_value(32 * w + l, 1u);
    order_shows |= serial != h[32 * w * 2 * kForms];
  }
  EXPECT_TRUE(order_shows);
}

__global__ void butterfly_after_an_exit(float* out) {
  if (threadIdx.x == 31) return;
  out[threadIdx.x] = tk::butterfly_sum(1.0f);
}

// A butterfly over a warp one of whose lanes has exited has no defined result: the block stops
// as a trap does, and the stand-in runs later grids on a fresh card.
TEST(Butterfly, AWarpWithAnExitedLaneFailsTheLaunch) {
  float* d = nullptr;
  CUDA_OK(cudaMalloc(&d, 32 * sizeof(float)));
  LaunchShape shape;
  shape.grid = dim3(1);
  shape.block = dim3(32);
  CUDA_OK(launch(shape, butterfly_after_an_exit, d));
  EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
  trevik::hostcuda::configure_cards("");  // the fault is sticky on the old card
  CUDA_OK(cudaMalloc(&d, 96 * 2 * kForms * sizeof(float)));
  shape.block = dim3(96);
  CUDA_OK(launch(shape, butterflies, d));
  CUDA_OK(cudaDeviceSynchronize());
  CUDA_OK(cudaFree(d));
}

}  // namespace

#undef CUDA_OK
