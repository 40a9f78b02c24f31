// The plain q8_1 MMQ activation quantizer: float rows to 144-byte blocks of 128 values, column
// after column within each 128-value slice, with the header layout of the consuming weight type.
#include <trevik/kernels/launch.h>

#include "kernels/quantize/mmq_q8_1_store.h"
#include "kernels/quantize/quantize.h"
#include "prefill/mmq/mmq.h"

template <int kLayout>
__global__ void quantize_mmq_q8_1(const float* x, const int32_t* ids, void* vy, int64_t ne00, int64_t s01,
                                  int64_t s02, int64_t s03, int64_t ne0, int32_t ne1, int32_t ne2) {
  const int64_t i0 = 4 * (128 * static_cast<int64_t>(blockIdx.y) + threadIdx.x);
  if (i0 >= ne0) return;  // ne0 is a multiple of 128: whole warps leave together
  const int64_t column = blockIdx.x;
  const int64_t z = blockIdx.z;
  const int64_t channel = z % ne2, sample = z / ne2;
  const int64_t row = ids ? ids[column] : column;
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (i0 < ne00) {
    const float4 f = *reinterpret_cast<const float4*>(x + sample * s03 + channel * s02 + row * s01 + i0);
    v[0] = f.x;
    v[1] = f.y;
    v[2] = f.z;
    v[3] = f.w;
  }
  uint8_t* out = static_cast<uint8_t*>(vy) + z * ne1 * 4 * ((ne0 + 511) / 512) * 144;
  trevik::kernels::store_mmq_q8_1<kLayout, true>(v, i0, column, ne1, out);
}

namespace trevik::prefill::mmq {

int ds_layout_for_type(int32_t type) {
  const int layout = kernels::mmq_q8_1_ds_layout(type);
  if (layout < 0) fatal_error();
  return layout;
}

void launch_quantize_mmq_q8_1(const float* x, const int32_t* ids, void* out, int32_t type, int64_t ne00,
                              int64_t s01, int64_t s02, int64_t s03, int64_t ne0, int64_t columns,
                              int64_t channels, int64_t samples, cudaStream_t stream) {
  MMQ_ASSERT(ne00 % 4 == 0);
  if (ne0 % 128 != 0) assert_failed("ne0 % QK8_1_MMQ == 0");
  const int layout = ds_layout_for_type(type);
  using Kernel = void (*)(const float*, const int32_t*, void*, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int32_t, int32_t);
  static const Kernel kernels[3] = {quantize_mmq_q8_1<0>, quantize_mmq_q8_1<1>, quantize_mmq_q8_1<2>};
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(columns), static_cast<unsigned>((ne0 + 511) / 512),
                static_cast<unsigned>(channels * samples));
  s.block = dim3(128);
  s.stream = stream;
  (void)kernels::launch(s, kernels[layout], x, ids, out, ne00, s01, s02, s03, ne0,
                        static_cast<int32_t>(columns), static_cast<int32_t>(channels));
}

void quantize(const float* x, const int32_t* ids, void* out, int32_t type, int64_t k, int64_t stride,
              int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  launch_quantize_mmq_q8_1(x, ids, out, type, k, stride, stride * rows, stride * rows, (k + 511) / 512 * 512,
                           rows, 1, 1, stream);
  check_launch("quantize");
}

}  // namespace trevik::prefill::mmq
