// The 8-bit hyper-connection read's kernel builds: the down kernel on clusters of 4 blocks and the
// up kernel, for 1 .. 8 tokens a group. hc8_gr.cu checks the read and fills the record.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::hc8_build {

inline constexpr int kMaxTokens = 64;
inline constexpr int kMaxLr = 512;

// The kernels' only parameter.
struct Hc8Gr {
  const float* streams_in[kMaxTokens];
  float* streams_out[kMaxTokens];
  const float* prev_out[kMaxTokens];
  const float* prev_post[kMaxTokens];
  float* lr_buf[kMaxTokens];
  float* aux_buf[kMaxTokens];
  float* post_out[kMaxTokens];
  float* layer_in[kMaxTokens];
  const float* norm_weight;
  const int8_t* down_codes;
  const uint16_t* down_scales;
  const int8_t* up_codes;
  const uint16_t* up_scales;
  const int8_t* inject_codes;
  const uint16_t* inject_scales;
  int32_t down_scale_stride, up_scale_stride, inject_scale_stride;
  int32_t tokens, n_embd, hc, lr, inject_rows, token_base;
  bool fused_write;
  float eps;
};

// The down and up kernels over `groups` groups of N tokens (N = 1 .. 8) from a.token_base on.
template <int N>
void launch_pair(const Hc8Gr& a, int groups, cudaStream_t stream);

// The instances, 1 to 8 tokens a group. The build (gr_hc8.cu) and the left-out stub instantiate
// this one list.
#define TREVIK_HC8_INSTANCES                                     \
  template void launch_pair<1>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<2>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<3>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<4>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<5>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<6>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<7>(const Hc8Gr&, int, cudaStream_t); \
  template void launch_pair<8>(const Hc8Gr&, int, cudaStream_t);

}  // namespace trevik::kernels::hc8_build
