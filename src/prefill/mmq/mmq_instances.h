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

// Calls X(type) for every weight type with a tile loader (all the types MMQ covers).
#define TREVIK_MMQ_TYPES(X)                                                                                 \
  X(6)                                                                                                      \
  X(7) X(8) X(10) X(11) X(12) X(13) X(14) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(29) X(39) X(40) \
      X(42)

// One weight type's instance statements, after PREFIX (empty, or extern): the declarations below, the
// instance files (TREVIK_MMQ_INSTANCE) and the left-out stub expand this one list.
#define TREVIK_MMQ_TYPE_INSTANCES(PREFIX, TYPE)                                          \
  PREFIX template void mul_mat_q_entry<TYPE>(MmqContext&, const MmqArgs&, cudaStream_t); \
  PREFIX template void mul_mat_q_prepare<TYPE>(int64_t);

#define TREVIK_MMQ_EXTERN(TYPE) TREVIK_MMQ_TYPE_INSTANCES(extern, TYPE)
TREVIK_MMQ_TYPES(TREVIK_MMQ_EXTERN)
#undef TREVIK_MMQ_EXTERN

// Logs "J_best=%d".
void log_j_best_failure(int j);

}  // namespace trevik::prefill::mmq
