// LM heads over Q6_K, Q5_K and Q8_0 rows applied to Q8_1 activations (n_in / 32 blocks of 36
// bytes per column; logits column-major by token):
// - exact heads: every row's logit for 1 to 8 columns (`q6k_head_mmvq`, `q5k_head_mmvq`);
// - `q5k_head_top1`: one column's logits plus the best row and its softmax probability;
// - the two-bit proxy search of the draft head (`*_proxy_pack`, `*_proxy_top1`): a 2-bit copy of
//   rows of 2560 values scores every row, the four best rows of every 32-row panel within 5 of the
//   best proxy score (at most 64) are rescored exactly, and the winner's token id and an estimate
//   of its probability come back;
// - `q80_mmvq_rows` (a list of Q8_0 rows) and `q80_to_q40` (a Q4_0 copy of Q8_0 blocks).
//
// Row map: int32 per row, the row's token id; a negative entry is a row that can never win.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels {

// Proxy of rows of 2560 values: ceil(rows / 32) x 25600 bytes; its score scratch ceil(rows / 32) x 40.
size_t q5k_proxy_bytes(int64_t rows);
size_t q5k_proxy_aux_bytes(int64_t rows);
bool q5k_proxy_width_ok(int n_in);

bool q6k_head_supported(int n_in, int ncols);
void q6k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream);
// Packs proxy rows first..first+count-1 (head row map[r] for proxy row r when a map is given) into
// a proxy sized for `sized_rows` rows.
void q6k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map = nullptr);
// False without launching on a bad shape or a null pointer. `rows_through_map`: candidate r reads
// head row map[r].
bool q6k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map = false);

bool q5k_head_supported(int n_in, int ncols);
size_t q5k_top1_scratch_bytes();
void q5k_head_mmvq(const void* rows, const void* x, float* logits, int n_in, int n_out, int ncols,
                   cudaStream_t stream);
bool q5k_head_top1(const void* rows, const void* x, float* logits, int n_in, int n_out, const int32_t* map,
                   int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream);
void q5k_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream);
bool q5k_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream);
void q5k_mask_unmapped(float* logits, const int32_t* map, int64_t n, cudaStream_t stream);

void q80_proxy_pack(const void* rows, int64_t first, int64_t count, void* proxy, int64_t sized_rows,
                    cudaStream_t stream, const int32_t* map = nullptr);
bool q80_proxy_top1(const void* proxy, const void* rows, const void* x, int64_t R, int64_t sized_rows,
                    const int32_t* map, int32_t* out_id, float* out_prob, void* scratch, cudaStream_t stream,
                    bool rows_through_map = false);
// out[i] = the exact logit of row max(list[i], 0) (rows of 2560 values, one token).
void q80_mmvq_rows(const void* rows, const int32_t* list, const void* x, float* out, int n_in, int count,
                   cudaStream_t stream);
// One Q4_0 block (18 bytes) per Q8_0 block (34 bytes).
void q80_to_q40(const void* q80, void* q40, int64_t count, cudaStream_t stream);

}  // namespace trevik::kernels
