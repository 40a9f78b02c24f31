// The launch record of one MMQ product and the per-type entries that the instance files build.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "prefill/mmq/mmq_host.h"

namespace trevik::prefill::mmq {

struct MmqArgs {
  const void* x = nullptr;
  int32_t weight_type = 0;
  const void* y = nullptr;
  const int32_t* ids_dst = nullptr;
  const int32_t* bounds = nullptr;
  float* dst = nullptr;
  int64_t row_values = 0;
  int64_t rows = 0;
  int64_t columns_dst = 0;
  int64_t row_blocks = 0;
  int64_t columns_y = 0;
  int64_t dst_stride = 0;
  int64_t nchannels_x = 1;
  int64_t nchannels_y = 1;
  int64_t channel_blocks_x = 0;
  int64_t channel_stride_y = 0;
  int64_t channel_stride_dst = 0;
  int64_t nsamples_x = 1;
  int64_t nsamples_y = 1;
  int64_t sample_stride_x = 0;
  int64_t sample_stride_y = 0;
  int64_t sample_stride_dst = 0;
  int64_t columns_max = 0;
  int64_t columns_plan = 0;
  const void* x_ptrs = nullptr;
};

template <int type>
void mul_mat_q_entry(MmqContext& context, const MmqArgs& args, cudaStream_t stream);
template <int type>
void mul_mat_q_prepare(int64_t rows);

// The weight types whose tile loader is built (the others answer no tile).
constexpr bool has_loader(int type) {
  return type == 6 || type == 7 || type == 8 || type == 20 || type == 23 || type == 39 || type == 40 ||
         type == 42;
}

#define TREVIK_MMQ_EXTERN(TYPE)                                                          \
  extern template void mul_mat_q_entry<TYPE>(MmqContext&, const MmqArgs&, cudaStream_t); \
  extern template void mul_mat_q_prepare<TYPE>(int64_t);
TREVIK_MMQ_EXTERN(6)
TREVIK_MMQ_EXTERN(7)
TREVIK_MMQ_EXTERN(8)
TREVIK_MMQ_EXTERN(20)
TREVIK_MMQ_EXTERN(23)
TREVIK_MMQ_EXTERN(39)
TREVIK_MMQ_EXTERN(40)
TREVIK_MMQ_EXTERN(42)
#undef TREVIK_MMQ_EXTERN

// Logs "J_best=%d".
void log_j_best_failure(int j);

}  // namespace trevik::prefill::mmq
