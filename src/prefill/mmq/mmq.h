// Int8 tile products of block-quantized weights against q8_1 activations, grouped by expert
// (MMQ), and the glue of an expert FFN around them: weight gathers, pointer tables, activation
// gathers, SwiGLU and the q8_1 quantizers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>

#include "prefill/mmq/mmq_bytes.h"
#include "prefill/mmq/mmq_config.h"
#include "prefill/mmq/mmq_host.h"

namespace trevik::prefill::mmq {

// One product: for each expert e, its weight matrix (rows x k of `type`) times the activation
// columns bounds[e]..bounds[e+1]-1 of y; column c's results go to dst[ids_dst[c] x dst_stride + i].
struct MmqProduct {
  const void* x = nullptr;
  int32_t type = 0;
  int64_t rows = 0;
  int64_t k = 0;
  int64_t expert_stride = 0;
  int32_t experts = 0;
  const void* y = nullptr;
  const int32_t* bounds = nullptr;
  const int32_t* ids_dst = nullptr;
  int64_t columns = 0;
  int64_t max_columns = 0;
  float* dst = nullptr;
  int64_t dst_stride = 0;
  int64_t plan_columns = 0;
  const void* const* x_ptrs = nullptr;
};

struct ContextDeleter {
  void operator()(MmqContext* c) const;
};
using ContextHolder = std::unique_ptr<MmqContext, ContextDeleter>;

bool covers(int32_t type);
bool has_tile(int32_t type, int64_t rows);
void prepare_type(int32_t type, int64_t rows);
ContextHolder make_context();
void free_context(MmqContext* context);
void quantize(const float* x, const int32_t* ids, void* out, int32_t type, int64_t k, int64_t stride,
              int64_t rows, cudaStream_t stream);
void mul_mat_q(const ContextHolder& holder, const MmqProduct& product, cudaStream_t stream);

// The q8_1 header layout a weight type's product reads (0, 1 or 2); "fatal error" otherwise.
int ds_layout_for_type(int32_t type);
// The plain quantizer's launcher (channels and samples of a batched product).
void launch_quantize_mmq_q8_1(const float* x, const int32_t* ids, void* out, int32_t type, int64_t ne00,
                              int64_t s01, int64_t s02, int64_t s03, int64_t ne0, int64_t columns,
                              int64_t channels, int64_t samples, cudaStream_t stream);

// Buffer sizes.
inline int64_t q8_1_blocks(int64_t k) {
  return (k + 511) / 512 * 4;
}
int64_t matrix_bytes(int32_t type, int64_t rows, int64_t k);
int64_t gate_up_bytes(int32_t gate_type, int32_t up_type, int64_t rows, int64_t k);
int64_t row_pad_bytes(int32_t type, int64_t n);

// --- gathers, pointer groups and SwiGLU ---

struct ExpertGroup {
  const uint8_t* blobs[16] = {};
  int32_t begin = 0;
  int32_t end = 0;
};

struct SwigluOptions {
  float gate_cap = 0.0f;
  float up_cap = 0.0f;
  const int32_t* expert_ids = nullptr;
  uint64_t factor_stride = 0;
};

struct ExpertScales {
  const uint8_t* const* factor_table = nullptr;
  const uint8_t* factor_base = nullptr;
  uint64_t factor_stride = 0;
  uint64_t factor_offset = 0;
  const int32_t* bounds = nullptr;
  int32_t experts = 0;
};

void gather_native(const uint8_t* gate, const uint8_t* up, int64_t gate_bytes, const uint8_t* down,
                   int64_t down_bytes, uint8_t* gate_up_dst, uint8_t* down_dst, cudaStream_t stream,
                   const uint8_t* factor_src = nullptr, uint8_t* factor_dst = nullptr, int64_t up_bytes = 0);
bool gather_native_group(const ExpertGroup& group, int64_t up_offset, int64_t gate_bytes, int64_t down_offset,
                         int64_t down_bytes, uint8_t* gate_up_staging, int64_t gate_up_stride,
                         uint8_t* down_staging, int64_t down_stride, cudaStream_t stream,
                         int64_t factor_offset = 0, uint8_t* factor_dst = nullptr, int64_t up_bytes = 0);
// Unpacks the planar Q2_0 blob of an expert of width `width` and expert width `ffn` into the
// 18-byte Q2_0 blocks of its 2 x ffn gate/up rows and of its width down rows.
void gather_q2(const uint8_t* blob, uint8_t* gate_up_dst, uint8_t* down_dst, int64_t width, int64_t ffn,
               cudaStream_t stream);
void point_group(const ExpertGroup& group, uint64_t up_offset, uint64_t down_offset, const void** table,
                 cudaStream_t stream, uint64_t factor_offset = 0, uint8_t* factor_dst = nullptr);
void gather_q8(const void* src, int64_t src_columns, const int32_t* ids, void* dst, int64_t columns,
               int64_t k, cudaStream_t stream);
void iota(int32_t* out, int64_t n, cudaStream_t stream);
void swiglu(const float* in, float* out, int64_t rows, int64_t width, bool interleaved, cudaStream_t stream,
            const float* factors = nullptr, const int32_t* bounds = nullptr, int32_t experts = 0,
            const SwigluOptions& options = SwigluOptions{});
void swiglu_clamped_quantize(const float* gate, const float* up, void* out, int32_t type, int64_t rows,
                             int64_t k, float limit, cudaStream_t stream,
                             const ExpertScales* scales = nullptr, bool exact = false);

// The fatal line of the MMQ launchers: "prefill mmq: <what>: <error>", exit code 1, when a CUDA
// error is pending.
void check_launch(const char* what);

}  // namespace trevik::prefill::mmq
