// Expansion of quantized weights into fp16 or fp32 values, and embedding rows gathered into
// fp32. Failures are logged and end the process.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// True for the types the fp32 expanders take (the fp16 ones take the same without BF16, 30).
bool iq_type_supported(int32_t type);
// n values (a multiple of 256) of `type` at src into dst.
void iq_dequant_f32(int32_t type, const void* src, int64_t n, float* dst, cudaStream_t stream);
// The same into fp16; `scale` (device fp32, may be null) is the NVFP4 tensor scale.
void iq_dequant_f16(int32_t type, const void* src, int64_t n, __half* dst, cudaStream_t stream,
                    const float* scale = nullptr);
// Gate and up matrices of rows x n_in values into one fp16 matrix, gate row r at output row 2r,
// up row r at 2r + 1. `scales` (two device fp32, may be null) are the NVFP4 tensor scales;
// up_type < 0 means the gate type.
void iq_dequant_gu_f16(int32_t gate_type, const void* gate, const void* up, int32_t rows, int64_t n_in,
                       __half* dst, cudaStream_t stream, const float* scales = nullptr, int32_t up_type = -1);
// Rows ids[0 .. count) of a table of `table_rows` rows of row_bytes bytes into out (count x
// n_embd fp32). Ids below near_rows read the near copy when it is given. An id outside the table
// gives a zero row.
void iq_embed_rows(int32_t type, const void* table, int64_t row_bytes, int64_t table_rows, const int32_t* ids,
                   int64_t count, int64_t n_embd, float* out, cudaStream_t stream,
                   const void* near_table = nullptr, int64_t near_rows = 0);

}  // namespace trevik::kernels
