// The fused clamped-SwiGLU quantizer into MMQ q8_1 activation blocks (144 bytes per 128
// values), in its exact form and its fast twin.
#include <cuda_fp16.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>

#include <cstdlib>
#include <cstring>

#include "kernels/quantize/mmq_q8_1_store.h"
#include "kernels/quantize/quantize.h"
#include "platform/log.h"

namespace {

using trevik::kernels::fast_div;
using trevik::kernels::fast_exp2;
using trevik::kernels::fast_rcp;
using trevik::kernels::ftz_add;
using trevik::kernels::ftz_div;
using trevik::kernels::ftz_mul;

template <int kLayout, bool kScales, bool kFast>
__device__ void swiglu_quantize_body(const float* x, const float* up, void* dst, int64_t ne00, int64_t ne0,
                                     int32_t ne1, float limit, const uint8_t* const* scale_ptrs,
                                     const uint8_t* scale_base, uint64_t scale_stride, uint64_t scale_offset,
                                     const int32_t* group_bounds, int32_t group_count) {
  const int r = blockIdx.x;
  const int64_t i0 = 4 * (128 * static_cast<int64_t>(blockIdx.y) + threadIdx.x);
  if (i0 >= ne0) return;  // ne0 is a multiple of 128: whole warps leave together
  float sg = 1.0f, su = 1.0f, so = 1.0f;
  if (kScales) {
    int g = 0;
    if (group_count > 1) {
      g = group_count - 1;
      for (int e = 0; e < group_count - 1; ++e)
        if (group_bounds[e + 1] > r) {
          g = e;
          break;
        }
    }
    const uint8_t* rec = (scale_ptrs ? scale_ptrs[g] : scale_base + scale_stride * g) + scale_offset;
    float f[3];
    memcpy(f, rec, sizeof f);
    sg = f[0];
    su = f[1];
    so = f[2];
  }
  float y[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (i0 < ne00) {
    const float4 a = *reinterpret_cast<const float4*>(x + r * (up ? ne00 : 2 * ne00) + i0);
    const float4 b = *reinterpret_cast<const float4*>(up ? up + r * ne00 + i0 : x + r * 2 * ne00 + ne00 + i0);
    const float av[4] = {a.x, a.y, a.z, a.w}, bv[4] = {b.x, b.y, b.z, b.w};
    for (int j = 0; j < 4; ++j) {
      if (kFast) {
        float g = kScales ? ftz_mul(sg, av[j]) : av[j];
        float u = kScales ? ftz_mul(su, bv[j]) : bv[j];
        g = fminf(g, limit);
        u = fminf(fmaxf(u, -limit), limit);
        const float e = fast_exp2(ftz_mul(-g, 1.442695f));
        y[j] = ftz_mul(u, ftz_div(g, ftz_add(1.0f, e)));
        if (kScales) y[j] = ftz_mul(so, y[j]);
      } else {
        float g = kScales ? __fmul_rn(sg, av[j]) : av[j];
        float u = kScales ? __fmul_rn(su, bv[j]) : bv[j];
        if (limit > 0.0f) {
          g = fminf(g, limit);
          u = fminf(fmaxf(u, -limit), limit);
        }
        y[j] = __fmul_rn(u, __fdiv_rn(g, __fadd_rn(1.0f, expf(-g))));
        if (kScales) y[j] = __fmul_rn(so, y[j]);
      }
    }
  }
  trevik::kernels::store_mmq_q8_1<kLayout, kFast>(y, i0, r, ne1, dst);
}

template <int kLayout, bool kScales>
__global__ void swiglu_clamped_quantize_exact_mmq_q8_1(const float* x, const float* up, void* dst,
                                                       int64_t ne00, int64_t ne0, int32_t ne1, float limit,
                                                       const uint8_t* const* scale_ptrs,
                                                       const uint8_t* scale_base, uint64_t scale_stride,
                                                       uint64_t scale_offset, const int32_t* group_bounds,
                                                       int32_t group_count) {
  swiglu_quantize_body<kLayout, kScales, false>(x, up, dst, ne00, ne0, ne1, limit, scale_ptrs, scale_base,
                                                scale_stride, scale_offset, group_bounds, group_count);
}

template <int kLayout, bool kScales>
__global__ void swiglu_clamped_quantize_mmq_q8_1(const float* x, const float* up, void* dst, int64_t ne00,
                                                 int64_t ne0, int32_t ne1, float limit,
                                                 const uint8_t* const* scale_ptrs, const uint8_t* scale_base,
                                                 uint64_t scale_stride, uint64_t scale_offset,
                                                 const int32_t* group_bounds, int32_t group_count) {
  swiglu_quantize_body<kLayout, kScales, true>(x, up, dst, ne00, ne0, ne1, limit, scale_ptrs, scale_base,
                                               scale_stride, scale_offset, group_bounds, group_count);
}

using SwigluKernel = void (*)(const float*, const float*, void*, int64_t, int64_t, int32_t, float,
                              const uint8_t* const*, const uint8_t*, uint64_t, uint64_t, const int32_t*,
                              int32_t);

[[noreturn]] void assert_failed(const char* what) {
  trevik::platform::log_error("trevik", "GGML_ASSERT(%s) failed", what);
  std::abort();
}

void launch_swiglu(bool exact, const float* x, const float* up, void* dst, int32_t type, int64_t ne00,
                   int64_t ne0, int64_t rows, float limit, const uint8_t* const* scale_ptrs,
                   const uint8_t* scale_base, uint64_t scale_stride, uint64_t scale_offset,
                   const int32_t* group_bounds, int32_t group_count, cudaStream_t stream) {
  if (rows <= 0 || ne00 <= 0) return;
  if (ne00 % 4 != 0) assert_failed("ne00 % 4 == 0");
  if (ne0 % 128 != 0) assert_failed("ne0 % QK8_1_MMQ == 0");
  const bool with_scales =
      group_count > 0 && (group_count == 1 || group_bounds) && (scale_ptrs || scale_base);
  if (!with_scales) {
    scale_ptrs = nullptr;
    scale_base = nullptr;
    scale_stride = scale_offset = 0;
    group_bounds = nullptr;
    group_count = 0;
  }
  const int layout = trevik::kernels::mmq_q8_1_ds_layout(type);
  if (layout < 0) {
    trevik::platform::log_error("trevik", "fatal error");
    std::abort();
  }
  static const SwigluKernel exact_kernels[3][2] = {
      {swiglu_clamped_quantize_exact_mmq_q8_1<0, false>, swiglu_clamped_quantize_exact_mmq_q8_1<0, true>},
      {swiglu_clamped_quantize_exact_mmq_q8_1<1, false>, swiglu_clamped_quantize_exact_mmq_q8_1<1, true>},
      {swiglu_clamped_quantize_exact_mmq_q8_1<2, false>, swiglu_clamped_quantize_exact_mmq_q8_1<2, true>}};
  static const SwigluKernel fast_kernels[3][2] = {
      {swiglu_clamped_quantize_mmq_q8_1<0, false>, swiglu_clamped_quantize_mmq_q8_1<0, true>},
      {swiglu_clamped_quantize_mmq_q8_1<1, false>, swiglu_clamped_quantize_mmq_q8_1<1, true>},
      {swiglu_clamped_quantize_mmq_q8_1<2, false>, swiglu_clamped_quantize_mmq_q8_1<2, true>}};
  const SwigluKernel kernel = (exact ? exact_kernels : fast_kernels)[layout][with_scales ? 1 : 0];
  trevik::kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows), static_cast<unsigned>((ne0 + 511) / 512));
  s.block = dim3(128);
  s.stream = stream;
  trevik::kernels::launch(s, kernel, x, up, dst, ne00, ne0, static_cast<int32_t>(rows), limit, scale_ptrs,
                          scale_base, scale_stride, scale_offset, group_bounds, group_count);
}

}  // namespace

namespace trevik::kernels {

int mmq_q8_1_ds_layout(int32_t type) {
  switch (type) {
    case 6:
    case 8:
    case 11:
    case 14:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
    case 22:
    case 23:
    case 29:
    case 39:
    case 40:
    case 42:
      return 0;
    case 7:
    case 12:
    case 13:
    case 19:
      return 1;
    case 10:
      return 2;
    default:
      return -1;
  }
}

void launch_swiglu_clamped_quantize_exact(const float* x, const float* up, void* dst, int32_t type,
                                          int64_t ne00, int64_t ne0, int64_t rows, float limit,
                                          const uint8_t* const* scale_ptrs, const uint8_t* scale_base,
                                          uint64_t scale_stride, uint64_t scale_offset,
                                          const int32_t* group_bounds, int32_t group_count,
                                          cudaStream_t stream) {
  launch_swiglu(true, x, up, dst, type, ne00, ne0, rows, limit, scale_ptrs, scale_base, scale_stride,
                scale_offset, group_bounds, group_count, stream);
}

void launch_swiglu_clamped_quantize(const float* x, const float* up, void* dst, int32_t type, int64_t ne00,
                                    int64_t ne0, int64_t rows, float limit, const uint8_t* const* scale_ptrs,
                                    const uint8_t* scale_base, uint64_t scale_stride, uint64_t scale_offset,
                                    const int32_t* group_bounds, int32_t group_count, cudaStream_t stream) {
  launch_swiglu(false, x, up, dst, type, ne00, ne0, rows, limit, scale_ptrs, scale_base, scale_stride,
                scale_offset, group_bounds, group_count, stream);
}

}  // namespace trevik::kernels
