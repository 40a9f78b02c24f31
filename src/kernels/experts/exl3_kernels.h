// EXL3 trellis experts on the GPU: the tile decoder, the expander to fp16 for the prompt path,
// and the grouped feed-forward of decode-size batches on tensor cores.
//
// A matrix of K inputs and N outputs is stored as N / 16 strips of K / 16 tiles of 16 T bytes
// (T = type id - 160, twice the bits per weight); tile (kt, nt) starts at byte
// (nt K / 16 + kt) 16 T. A weight is out_scale[n] in_scale[k] / 128 times the two-sided
// 128-point Hadamard transform of the decoded values, per aligned 128 x 128 block.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {

// Activation planes: per 128-value chunk a power-of-two scale, values split into fp16 hi and lo
// (v = (hi + lo) x scale), stored in the tensor-core B-fragment order within groups of 16.
struct ActRef {
  __half* hi;
  __half* lo;
  float* scale;
};

// One matrix of the expander: element (n, k) goes to dst[(n row_stride + row_offset) k + k].
struct DqEntry {
  const uint8_t* src;
  const __half* in_scale;   // k values
  const __half* out_scale;  // n values
  __half* dst;
  int32_t k;
  int32_t n;
  int32_t row_stride;
  int32_t row_offset;
  int32_t blocks_k;      // filled by exl3_dequantize
  int32_t blocks_total;  // filled by exl3_dequantize
  int32_t first_block;   // filled by exl3_dequantize
};

struct DqArgs {
  DqEntry entries[8];
  int32_t count;  // filled by exl3_dequantize
};

// Twice the bits per weight of an EXL3 id, 0 for any other id.
int32_t exl3_half_bits(int32_t type);

// True when both ids are EXL3 ids and both widths are positive multiples of 128 below 2^23.
bool exl3_types_ok(int32_t gate_up_type, int32_t down_type, int64_t n_embd, int64_t n_ff);

// dst[i] = src[i] for i < count (fp32 rows: the inputs of EXL3 layers).
void exl3_copy_rows(const float* src, float* dst, int64_t count, cudaStream_t stream);

// Expands the first `count` entries (0 to 8) of `args` to fp16; fills their block counts.
void exl3_dequantize(int32_t type, DqArgs& args, int count, cudaStream_t stream);
// Per expert (at most four) one fp16 matrix of 2 n_ff rows x n_embd: gate row n at row 2n, up
// row n at row 2n + 1.
void exl3_dequant_gu(const NativeExpertLayout& layout, const uint8_t* const* blobs, __half* const* dst,
                     int count, cudaStream_t stream);
// Per expert (at most four) one fp16 matrix of n_embd rows x n_ff (the down matrix).
void exl3_dequant_down(const NativeExpertLayout& layout, const uint8_t* const* blobs, __half* const* dst,
                       int count, cudaStream_t stream);

// The routed experts' feed-forward of EXL3 layouts: x holds fp32 rows of n_embd values;
// otherwise as native_expert_grouped. Fatal errors end the process.
void exl3_expert_grouped(const NativeExpertLayout& layout, const uint64_t* expert_blobs,
                         const int32_t* group_starts, const int32_t* group_count, const int32_t* entry_rows,
                         const int32_t* input_rows, int64_t groups, int64_t entries, const float* x,
                         void* scratch, float* y, cudaStream_t stream, int64_t max_groups = 0);

// Test support: decodes every value of `tiles` tiles of type T (values in tile position order,
// 256 per tile, row-major 16 x 16) with the device decoder.
void exl3_decode_tiles(int32_t type, const uint8_t* tiles, int tiles_count, __half* out, cudaStream_t stream);

}  // namespace trevik::kernels
