// Tensor-core products: every shape and type against a scalar product over the whole tile,
// with the fragments packed by the kernel from the documented per-register layouts.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

enum Kind { F16_F32, BF16_F32, F16_F16, TF32_F32, S8S8_K32, U8S8_K32, U8U8_K32, S8S8_K16, E4M3_F32 };

// Tiles hold one element per word (its raw bits): A is 16 x K row-major, B is K x 8 row-major,
// C and D are 16 x 8 row-major.
struct Tiles {
  const std::uint32_t* a;
  const std::uint32_t* b;
  const std::uint32_t* c;
  std::uint32_t* d;
  int k;
};

__device__ std::uint32_t pack2(std::uint32_t lo, std::uint32_t hi) {
  return (lo & 0xffffu) | (hi << 16);
}
__device__ std::uint32_t pack4(const std::uint32_t* row, int stride) {
  return (row[0] & 0xffu) | (row[stride] & 0xffu) << 8 | (row[2 * stride] & 0xffu) << 16 |
         (row[3 * stride] & 0xffu) << 24;
}

template <int KIND>
__global__ void mma_tile(Tiles t) {
  const int lane = static_cast<int>(threadIdx.x), g = lane / 4, q = lane % 4, K = t.k;
  auto A = [&](int r, int c) { return t.a[r * K + c]; };
  auto B = [&](int r, int c) { return t.b[r * 8 + c]; };
  auto C = [&](int r, int c) { return t.c[r * 8 + c]; };
  // The four accumulator elements of the lane: (g, 2q), (g, 2q+1), (g+8, 2q), (g+8, 2q+1).
  const int cr[4] = {g, g, g + 8, g + 8}, cc[4] = {2 * q, 2 * q + 1, 2 * q, 2 * q + 1};
  if constexpr (KIND == F16_F32 || KIND == BF16_F32 || KIND == F16_F16) {
    unsigned a[4] = {pack2(A(g, 2 * q), A(g, 2 * q + 1)), pack2(A(g + 8, 2 * q), A(g + 8, 2 * q + 1)),
                     pack2(A(g, 2 * q + 8), A(g, 2 * q + 9)),
                     pack2(A(g + 8, 2 * q + 8), A(g + 8, 2 * q + 9))};
    unsigned b[2] = {pack2(B(2 * q, g), B(2 * q + 1, g)), pack2(B(2 * q + 8, g), B(2 * q + 9, g))};
    if constexpr (KIND == F16_F16) {
      unsigned c[2] = {pack2(C(g, 2 * q), C(g, 2 * q + 1)), pack2(C(g + 8, 2 * q), C(g + 8, 2 * q + 1))};
      unsigned d[2];
      trevik::kernels::mma_m16n8k16_f16_f16(d, a, b, c);
      for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = (d[i / 2] >> (16 * (i % 2))) & 0xffffu;
    } else {
      float c[4], d[4];
      for (int i = 0; i < 4; ++i) c[i] = __uint_as_float(C(cr[i], cc[i]));
      if constexpr (KIND == F16_F32)
        trevik::kernels::mma_m16n8k16_f16_f32(d, a, b, c);
      else
        trevik::kernels::mma_m16n8k16_bf16_f32(d, a, b, c);
      for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = __float_as_uint(d[i]);
    }
  } else if constexpr (KIND == TF32_F32) {
    unsigned a[4] = {A(g, q), A(g + 8, q), A(g, q + 4), A(g + 8, q + 4)};
    unsigned b[2] = {B(q, g), B(q + 4, g)};
    float c[4], d[4];
    for (int i = 0; i < 4; ++i) c[i] = __uint_as_float(C(cr[i], cc[i]));
    trevik::kernels::mma_m16n8k8_tf32_f32(d, a, b, c);
    for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = __float_as_uint(d[i]);
  } else if constexpr (KIND == S8S8_K16) {
    unsigned a[2] = {pack4(&t.a[g * K + 4 * q], 1), pack4(&t.a[(g + 8) * K + 4 * q], 1)};
    unsigned b[1] = {pack4(&t.b[4 * q * 8 + g], 8)};
    int c[4], d[4];
    for (int i = 0; i < 4; ++i) c[i] = static_cast<int>(C(cr[i], cc[i]));
    trevik::kernels::mma_m16n8k16_s8s8_s32(d, a, b, c);
    for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = static_cast<std::uint32_t>(d[i]);
  } else {
    unsigned a[4] = {pack4(&t.a[g * K + 4 * q], 1), pack4(&t.a[(g + 8) * K + 4 * q], 1),
                     pack4(&t.a[g * K + 16 + 4 * q], 1), pack4(&t.a[(g + 8) * K + 16 + 4 * q], 1)};
    unsigned b[2] = {pack4(&t.b[4 * q * 8 + g], 8), pack4(&t.b[(16 + 4 * q) * 8 + g], 8)};
    if constexpr (KIND == E4M3_F32) {
      float c[4], d[4];
      for (int i = 0; i < 4; ++i) c[i] = __uint_as_float(C(cr[i], cc[i]));
      trevik::kernels::mma_m16n8k32_e4m3_f32(d, a, b, c);
      for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = __float_as_uint(d[i]);
    } else {
      int c[4], d[4];
      for (int i = 0; i < 4; ++i) c[i] = static_cast<int>(C(cr[i], cc[i]));
      if constexpr (KIND == S8S8_K32)
        trevik::kernels::mma_m16n8k32_s8s8_s32(d, a, b, c);
      else if constexpr (KIND == U8S8_K32)
        trevik::kernels::mma_m16n8k32_u8s8_s32(d, a, b, c);
      else
        trevik::kernels::mma_m16n8k32_u8u8_s32(d, a, b, c);
      for (int i = 0; i < 4; ++i) t.d[cr[i] * 8 + cc[i]] = static_cast<std::uint32_t>(d[i]);
    }
  }
}

using TileKernel = void (*)(Tiles);

struct Shape {
  const char* name;
  Kind kind;
  int k;
  TileKernel kernel;
};

float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The value of one operand element.
double operand(Kind kind, std::uint32_t v, bool is_a) {
  switch (kind) {
    case F16_F32:
    case F16_F16:
      return __half2float(__ushort_as_half(static_cast<unsigned short>(v)));
    case BF16_F32:
      return __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(v)));
    case TF32_F32:
      return bits_float(v & ~0x1fffu);  // tf32 keeps sign, exponent and 10 mantissa bits
    case E4M3_F32: {
      __nv_fp8_e4m3 e;
      e.__x = static_cast<__nv_fp8_storage_t>(v);
      return static_cast<float>(e);
    }
    case U8S8_K32:
      return is_a ? static_cast<double>(v & 0xffu) : static_cast<double>(static_cast<std::int8_t>(v));
    case U8U8_K32:
      return static_cast<double>(v & 0xffu);
    default:
      return static_cast<double>(static_cast<std::int8_t>(v));
  }
}

std::uint32_t random_operand(Kind kind, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  switch (kind) {
    case F16_F32:
    case F16_F16:
      return __half_as_ushort(__float2half(u(rng)));
    case BF16_F32:
      return __bfloat16_as_ushort(__float2bfloat16(u(rng)));
    case TF32_F32:
      return float_bits(u(rng));  // low bits set: they must not take part
    case E4M3_F32:
      return __nv_cvt_float_to_fp8(u(rng) * 20.0f, __NV_SATFINITE, __NV_E4M3);
    default:
      return rng() & 0xffu;
  }
}

std::uint32_t random_accumulator(Kind kind, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-50.0f, 50.0f);
  switch (kind) {
    case F16_F16:
      return __half_as_ushort(__float2half(u(rng)));
    case S8S8_K32:
    case U8S8_K32:
    case U8U8_K32:
    case S8S8_K16:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(rng()));  // wraps when summed
    default:
      return float_bits(u(rng));
  }
}

class MmaShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(MmaShapes, EqualsScalarProductOverTheTile) {
  const Shape s = GetParam();
  std::mt19937 rng(1234u + static_cast<unsigned>(s.kind));
  const int K = s.k;
  std::vector<std::uint32_t> a(16 * K), b(K * 8), c(16 * 8), d(16 * 8, 0xdeadbeefu);
  for (auto& x : a) x = random_operand(s.kind, rng);
  for (auto& x : b) x = random_operand(s.kind, rng);
  for (auto& x : c) x = random_accumulator(s.kind, rng);
  std::uint32_t *da, *db, *dc, *dd;
  CUDA_OK(cudaMalloc(&da, a.size() * 4));
  CUDA_OK(cudaMalloc(&db, b.size() * 4));
  CUDA_OK(cudaMalloc(&dc, c.size() * 4));
  CUDA_OK(cudaMalloc(&dd, d.size() * 4));
  CUDA_OK(cudaMemcpy(da, a.data(), a.size() * 4, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(db, b.data(), b.size() * 4, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(dc, c.data(), c.size() * 4, cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, s.kernel, Tiles{da, db, dc, dd, K}));
  CUDA_OK(cudaMemcpy(d.data(), dd, d.size() * 4, cudaMemcpyDeviceToHost));
  const bool integer = s.kind == S8S8_K32 || s.kind == U8S8_K32 || s.kind == U8U8_K32 || s.kind == S8S8_K16;
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 8; ++n) {
      std::uint32_t want;
      if (integer) {
        std::uint32_t acc = c[m * 8 + n];
        for (int k = 0; k < K; ++k)
          acc += static_cast<std::uint32_t>(static_cast<std::int64_t>(operand(s.kind, a[m * K + k], true)) *
                                            static_cast<std::int64_t>(operand(s.kind, b[k * 8 + n], false)));
        want = acc;
      } else {
        float acc = s.kind == F16_F16
                        ? __half2float(__ushort_as_half(static_cast<unsigned short>(c[m * 8 + n])))
                        : bits_float(c[m * 8 + n]);
        for (int k = 0; k < K; ++k)
          acc = acc + static_cast<float>(operand(s.kind, a[m * K + k], true)) *
                          static_cast<float>(operand(s.kind, b[k * 8 + n], false));
        want = s.kind == F16_F16 ? __half_as_ushort(__float2half_rn(acc)) : float_bits(acc);
      }
      ASSERT_EQ(want, d[m * 8 + n]) << s.name << " row " << m << " col " << n;
    }
  CUDA_OK(cudaFree(da));
  CUDA_OK(cudaFree(db));
  CUDA_OK(cudaFree(dc));
  CUDA_OK(cudaFree(dd));
}

INSTANTIATE_TEST_SUITE_P(AllShapes, MmaShapes,
                         ::testing::Values(Shape{"m16n8k16_f16_f32", F16_F32, 16, mma_tile<F16_F32>},
                                           Shape{"m16n8k16_bf16_f32", BF16_F32, 16, mma_tile<BF16_F32>},
                                           Shape{"m16n8k16_f16_f16", F16_F16, 16, mma_tile<F16_F16>},
                                           Shape{"m16n8k8_tf32_f32", TF32_F32, 8, mma_tile<TF32_F32>},
                                           Shape{"m16n8k32_s8s8_s32", S8S8_K32, 32, mma_tile<S8S8_K32>},
                                           Shape{"m16n8k32_u8s8_s32", U8S8_K32, 32, mma_tile<U8S8_K32>},
                                           Shape{"m16n8k32_u8u8_s32", U8U8_K32, 32, mma_tile<U8U8_K32>},
                                           Shape{"m16n8k16_s8s8_s32", S8S8_K16, 16, mma_tile<S8S8_K16>},
                                           Shape{"m16n8k32_e4m3_f32", E4M3_F32, 32, mma_tile<E4M3_F32>}),
                         [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

}  // namespace
