// The prompt attention's kernel builds over a KV cache, one source per query and output type T
// (float, or bf16 as Bf16Bits): the tensor-core kernels of fp16 and k8v5 caches (96 query rows of
// one KV head per block) and the int8 kernels (with their split-K merge). gqa_prompt.cu checks
// the layout and picks the build; each launch raises its kernel's shared memory on a device's
// first use and ends the process on a failed launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

struct Bf16Bits;

// A k8v5 cache.
template <class T>
void gqa_prompt_k8v5(const T* q, const KvInt8& kv, int heads, int kv_heads, int64_t n_past, int64_t rows, T* out,
                     cudaStream_t stream);
// An int8 cache, by gqa_prompt_plan's shape and splits (`scratch` holds the splits' partials);
// `name` names the entry point in a failure.
template <class T>
void gqa_prompt_i8(const char* name, const T* q, const KvInt8& kv, const KvFar& far, int heads, int kv_heads,
                   int64_t n_past, int64_t rows, T* out, float* scratch, int64_t scratch_floats,
                   cudaStream_t stream);
// An fp16 cache (float queries and outputs).
void gqa_prompt_f16(const float* q, const void* k16, const void* v16, int heads, int kv_heads, int64_t n_past,
                    int64_t rows, float* out, const KvFar& far, int64_t row_stride, cudaStream_t stream);

// The instances of one row type (float in gqa_prompt_float.cu, Bf16Bits in gqa_prompt_bf16.cu). The
// builds and the left-out stub instantiate this one list.
#define TREVIK_GQA_PROMPT_INSTANCES(T)                                                                           \
  template void gqa_prompt_k8v5<T>(const T*, const KvInt8&, int, int, int64_t, int64_t, T*, cudaStream_t);       \
  template void gqa_prompt_i8<T>(const char*, const T*, const KvInt8&, const KvFar&, int, int, int64_t, int64_t, \
                                 T*, float*, int64_t, cudaStream_t);

}  // namespace trevik::kernels
