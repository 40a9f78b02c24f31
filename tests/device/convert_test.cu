// The packed conversions and the flush-to-zero forms, computed on the device, against values
// worked out by hand from the formats' definitions.
#include <trevik/kernels/convert.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

enum Op {
  F16X2,
  BF16X2,
  E4M3X2,
  E4M3X2_TO_F16X2,
  E2M1X2,
  UE8M0_RZ,
  UE8M0_RP,
  UE8M0_TO_BF16X2,
  TF32,
  FTZ_ADD,
  FTZ_MUL,
  FAST_EXP2,
  FAST_RCP,
  FAST_LOG2,
  FAST_SQRT,
  FAST_RSQRT,
  FAST_DIV,
  FTZ_FMA,
  FAST_TANH,
  FAST_SIN,
  FAST_COS
};

struct Case {
  Op op;
  float hi, lo;
  unsigned bits;  // input bits for the decoding forms
  unsigned want;
};

__global__ void convert_cases(const Case* cases, unsigned* out, int n) {
  int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const Case c = cases[i];
  unsigned r = 0;
  switch (c.op) {
    case F16X2:
      r = trevik::kernels::cvt_f16x2(c.hi, c.lo);
      break;
    case BF16X2:
      r = trevik::kernels::cvt_bf16x2(c.hi, c.lo);
      break;
    case E4M3X2:
      r = trevik::kernels::cvt_e4m3x2(c.hi, c.lo);
      break;
    case E4M3X2_TO_F16X2:
      r = trevik::kernels::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(c.bits));
      break;
    case E2M1X2:
      r = trevik::kernels::cvt_e2m1x2(c.hi, c.lo);
      break;
    case UE8M0_RZ:
      r = trevik::kernels::cvt_ue8m0x2_rz(c.hi, c.lo);
      break;
    case UE8M0_RP:
      r = trevik::kernels::cvt_ue8m0x2_rp(c.hi, c.lo);
      break;
    case UE8M0_TO_BF16X2:
      r = trevik::kernels::cvt_ue8m0x2_to_bf16x2(static_cast<std::uint16_t>(c.bits));
      break;
    case TF32:
      r = trevik::kernels::cvt_tf32(c.hi);
      break;
    case FTZ_ADD:
      r = __float_as_uint(trevik::kernels::ftz_add(c.hi, c.lo));
      break;
    case FTZ_MUL:
      r = __float_as_uint(trevik::kernels::ftz_mul(c.hi, c.lo));
      break;
    case FAST_EXP2:
      r = __float_as_uint(trevik::kernels::fast_exp2(c.hi));
      break;
    case FAST_RCP:
      r = __float_as_uint(trevik::kernels::fast_rcp(c.hi));
      break;
    case FAST_LOG2:
      r = __float_as_uint(trevik::kernels::fast_log2(c.hi));
      break;
    case FAST_SQRT:
      r = __float_as_uint(trevik::kernels::fast_sqrt(c.hi));
      break;
    case FAST_RSQRT:
      r = __float_as_uint(trevik::kernels::fast_rsqrt(c.hi));
      break;
    case FAST_DIV:
      r = __float_as_uint(trevik::kernels::fast_div(c.hi, c.lo));
      break;
    case FTZ_FMA:
      r = __float_as_uint(trevik::kernels::ftz_fma(c.hi, c.lo, 0.0f));
      break;
    case FAST_TANH:
      r = __float_as_uint(trevik::kernels::fast_tanh(c.hi));
      break;
    case FAST_SIN:
      r = __float_as_uint(trevik::kernels::fast_sin(c.hi));
      break;
    case FAST_COS:
      r = __float_as_uint(trevik::kernels::fast_cos(c.hi));
      break;
  }
  out[i] = r;
}

TEST(Conversions, PackedFormsRoundSaturateAndPlaceTheFirstOperandHigh) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {F16X2, 1.0f, -2.0f, 0, 0x3c00c000u},
      {BF16X2, 1.0f + 0x1p-8f, 1.0f + 0x3p-8f, 0, 0x3f803f82u},  // ties to even
      {E4M3X2, 1.0f, -2.0f, 0, 0x38c0u},
      {E4M3X2, 1.0625f, 1.1875f, 0, 0x383au},    // ties to even
      {E4M3X2, 448.0f, 1000.0f, 0, 0x7e7eu},     // saturates
      {E4M3X2, inf, -inf, 0, 0x7efeu},           // infinities saturate too
      {E4M3X2, 0x1p-10f, 0x3p-10f, 0, 0x0002u},  // subnormal grid, ties to even
      {E4M3X2_TO_F16X2, 0, 0, 0x38c0u, 0x3c00c000u},
      {E4M3X2_TO_F16X2, 0, 0, 0x0201u, 0x1c001800u},  // subnormals 2^-8 and 2^-9
      {E2M1X2, 0.25f, 0.75f, 0, 0x02u},
      {E2M1X2, 1.25f, 2.5f, 0, 0x24u},
      {E2M1X2, 5.0f, -7.0f, 0, 0x6fu},
      {E2M1X2, nan, -0.0f, 0, 0x78u},  // NaN gives +6
      {E2M1X2, 3.5f, 1.75f, 0, 0x64u},
      {UE8M0_RZ, 1.0f, 3.0f, 0, 0x7f80u},
      {UE8M0_RP, 1.0f, 3.0f, 0, 0x7f81u},
      {UE8M0_RZ, 0.375f, 0x1.8p127f, 0, 0x7dfeu},
      {UE8M0_RP, 0.375f, 0x1.8p127f, 0, 0x7efeu},  // 2^128 saturates to 2^127
      {UE8M0_RZ, nan, inf, 0, 0xfffeu},
      {UE8M0_TO_BF16X2, 0, 0, 0x7f80u, 0x3f804000u},
      {UE8M0_TO_BF16X2, 0, 0, 0x0180u, 0x00804000u},
      {TF32, 1.0f + 0x1p-11f, 0, 0, 0x3f802000u},  // a tie goes away from zero
      {TF32, -(1.0f + 0x1p-11f), 0, 0, 0xbf802000u},
      {TF32, 1.0f + 0x1p-12f, 0, 0, 0x3f800000u},
      {TF32, 1.0f + 0x3p-12f, 0, 0, 0x3f802000u},
      {FTZ_ADD, 0x1p-140f, 0.0f, 0, 0x00000000u},     // subnormal input flushed
      {FTZ_ADD, -0x1p-140f, 0.0f, 0, 0x00000000u},    // -0 + 0 is +0
      {FTZ_MUL, 0x1p-70f, 0x1p-70f, 0, 0x00000000u},  // subnormal result flushed
      {FTZ_MUL, -0x1p-70f, 0x1p-70f, 0, 0x80000000u},
      {FAST_EXP2, -130.0f, 0, 0, 0x00000000u},
      {FAST_EXP2, 3.0f, 0, 0, 0x41000000u},
      {FAST_RCP, 0x1p-130f, 0, 0, 0x7f800000u},   // the subnormal is read as zero
      {FAST_LOG2, 0x1p-130f, 0, 0, 0xff800000u},  // log2 of a flushed input is -infinity
      {FAST_LOG2, 8.0f, 0, 0, 0x40400000u},
      {FAST_SQRT, 4.0f, 0, 0, 0x40000000u},
      {FAST_RSQRT, 0.25f, 0, 0, 0x40000000u},
      {FAST_DIV, 1.0f, 0x1p-130f, 0, 0x7f800000u},
      {FTZ_FMA, 0x1p-70f, 0x1p-70f, 0, 0x00000000u},
      {FAST_TANH, 0.0f, 0, 0, 0x00000000u},
      {FAST_SIN, 0.0f, 0, 0, 0x00000000u},
      {FAST_COS, 0.0f, 0, 0, 0x3f800000u},
  };
  Case* dc;
  unsigned* dout;
  CUDA_OK(cudaMalloc(&dc, cases.size() * sizeof(Case)));
  CUDA_OK(cudaMalloc(&dout, cases.size() * sizeof(unsigned)));
  CUDA_OK(cudaMemcpy(dc, cases.data(), cases.size() * sizeof(Case), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, convert_cases, dc, dout, static_cast<int>(cases.size())));
  std::vector<unsigned> out(cases.size());
  CUDA_OK(cudaMemcpy(out.data(), dout, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].want, out[i]) << "case " << i << " op " << cases[i].op << " (" << cases[i].hi << ", "
                                     << cases[i].lo << ")";
  // NaN stays NaN in E4M3 (either sign).
  std::vector<Case> nan_case = {{E4M3X2, nan, 1.0f, 0, 0}};
  CUDA_OK(cudaMemcpy(dc, nan_case.data(), sizeof(Case), cudaMemcpyHostToDevice));
  CUDA_OK(launch(shape, convert_cases, dc, dout, 1));
  unsigned r;
  CUDA_OK(cudaMemcpy(&r, dout, sizeof r, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0x7fu, (r >> 8) & 0x7fu);
  EXPECT_EQ(0x38u, r & 0xffu);
  CUDA_OK(cudaFree(dc));
  CUDA_OK(cudaFree(dout));
}

}  // namespace
