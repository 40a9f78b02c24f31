// The stand-in's tensor-core products take a warp with an exited lane as one whose exited lane's
// places are zeros. A full warp whose lane 31 holds zeros must give lanes 0-30 the bits a warp
// whose lane 31 has exited gives them, for every product shape, on operands spread over each
// format's range.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

enum Shape : int { kF16, kBf16, kE4m3, kS8, kU8S8, kS8K16, kShapes };

__host__ __device__ std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}

// A register of the shape's operand format: two finite f16 values (exponent fields 0 to 27, so
// subnormals too), two bf16 values below 2 (down to subnormals), four E4M3 codes that are not
// NaN, or four bytes.
__host__ __device__ unsigned operand(int shape, std::uint32_t seed) {
  const std::uint32_t r = mix(seed);
  switch (shape) {
    case kF16: {
      const std::uint32_t lo = r & 0xf7ffu, hi = (r >> 16) & 0xf7ffu;  // exponent field never 31
      return lo | hi << 16;
    }
    case kBf16: return r & 0xbfffbfffu;  // exponent field below 128
    case kE4m3: return r & 0xf7f7f7f7u;  // never 0x7f or 0xff (NaN)
    default: return r;
  }
}

__global__ void product(int shape, int exit_lane_31, int round, unsigned* out) {
  const unsigned lane = threadIdx.x;
  if (exit_lane_31 && lane == 31) return;
  const bool zero = lane == 31;  // the full warp's stand-in for the exited lane
  const std::uint32_t base = (static_cast<std::uint32_t>(round) * 32u + lane) * 16u;
  unsigned a[4], b[2];
  for (unsigned i = 0; i < 4; ++i) a[i] = zero ? 0u : operand(shape, base + i);
  for (unsigned i = 0; i < 2; ++i) b[i] = zero ? 0u : operand(shape, base + 4 + i);
  unsigned d[4] = {};
  if (shape <= kE4m3) {
    float c[4], r[4];
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint32_t bits = mix(base + 8 + i) & 0xbfffffffu;  // below 2
      std::memcpy(&c[i], &bits, 4);
    }
    if (shape == kF16) trevik::kernels::mma_m16n8k16_f16_f32(r, a, b, c);
    if (shape == kBf16) trevik::kernels::mma_m16n8k16_bf16_f32(r, a, b, c);
    if (shape == kE4m3) trevik::kernels::mma_m16n8k32_e4m3_f32(r, a, b, c);
    std::memcpy(d, r, sizeof d);
  } else {
    int c[4], r[4];
    for (unsigned i = 0; i < 4; ++i) c[i] = static_cast<int>(mix(base + 8 + i));
    if (shape == kS8) trevik::kernels::mma_m16n8k32_s8s8_s32(r, a, b, c);
    if (shape == kU8S8) trevik::kernels::mma_m16n8k32_u8s8_s32(r, a, b, c);
    if (shape == kS8K16) {
      const unsigned a2[2] = {a[0], a[1]}, b1[1] = {b[0]};
      trevik::kernels::mma_m16n8k16_s8s8_s32(r, a2, b1, c);
    }
    std::memcpy(d, r, sizeof d);
  }
  for (unsigned i = 0; i < 4; ++i) out[lane * 4 + i] = d[i];
}

TEST(MmaGather, AFullWarpGivesTheBitsOfTheGeneralLayout) {
  constexpr int kRounds = 24;
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 2 * 128 * sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(32);
  for (int s = 0; s < kShapes; ++s)
    for (int round = 0; round < kRounds; ++round) {
      CUDA_OK(launch(shape, product, s, 0, round, out));
      CUDA_OK(launch(shape, product, s, 1, round, out + 128));
      std::vector<unsigned> got(256);
      CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
      for (int i = 0; i < 31 * 4; ++i)
        ASSERT_EQ(got[128 + i], got[i]) << "shape " << s << " round " << round << " lane " << i / 4 << " d" << i % 4;
    }
  CUDA_OK(cudaFree(out));
}

}  // namespace

#undef CUDA_OK
