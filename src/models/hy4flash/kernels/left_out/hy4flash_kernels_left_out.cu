// Stands in for the hy4flash family's kernels (the .cu files of kernels/) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "models/hy4flash/kernels/dfly_kernels.h"
#include "models/hy4flash/kernels/indexer.h"
#include "models/hy4flash/kernels/mla.h"
#include "models/hy4flash/kernels/ops.h"

namespace trevik::models::hy4flash {

void dfly_gather(const uint16_t*, const int*, int, int, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void dfly_absorb_k(const uint16_t*, const float*, int, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void dfly_expand_v(const uint16_t*, const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void dfly_gate_add(const float*, const float*, const float*, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void dfly_gather_fp8(const uint8_t*, const int*, int, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void idx_rope_heads(float*, const IndexerArgs&, int, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void idx_pick_blocks(const float*, int, const int*, int, int, int, int*, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void idx_score_blocks(const float*, const float*, const uint16_t*, const int*, int, int, const IndexerArgs&,
                      float*, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void idx_pool(const float*, const float*, const float*, const float*, const IndexerArgs&, int, int, int,
              uint16_t*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void head_major_ids(int*, int*, int, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

int heads_tile_log2(int, int, int, int) {
  kernels::left_out_instance("hy4flash_kernels");
}

void q8_0_heads_gemv(const void*, const float*, int, int, int, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

uint64_t mla_scratch_bytes(int, int, int) {
  kernels::left_out_instance("hy4flash_kernels");
}

void mul_sigmoid(const float*, float*, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void wsum_tokens(const float*, const int*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void swiglu_split(const float*, float*, int64_t, int, float, cudaStream_t, const ExpertTails*) {
  kernels::left_out_instance("hy4flash_kernels");
}

void f32_gemm_rows(const float*, const float*, int, int, float, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void l2_read_ahead(const L2Ranges&, volatile uint32_t*, uint32_t, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void wait_word_mark(const volatile uint32_t*, uint32_t, volatile uint32_t*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void add_norm_hc_post(const float*, const float*, const float*, float, const float*, const float*, int, int,
                      int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void engram_norm_e4m3(const uint8_t*, const float*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void launch_dependent_q8x(void (*)(Q8xArgs), dim3, dim3, size_t, cudaStream_t, const Q8xArgs&) {
  kernels::left_out_instance("hy4flash_kernels");
}

void add(const float*, const float*, float*, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void fill(const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void wsum(const float* const*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void engram(const float*, const float*, const float*, const float*, const float*, const float*, int,
            const EngramArgs*, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void q8x_mmvq(const Q8xMatrix*, int, int, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void swa_meta(const int*, int, int, int, int*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

void put_words(const int32_t*, int32_t*, int, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

template <class Row>
void mla_attend(const float*, const void*, const RowSpans&, int, const float*, const MlaArgs&, int, int,
                void*, float*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

template <class Row>
void mla_prepare(const float*, const float*, const float*, const float*, const MlaArgs&, int, int, int,
                 float*, void*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

template <class Row>
void mla_query(const void*, const float*, const float*, const float*, const MlaArgs&, const int*, int, int,
               float*, void*, cudaStream_t) {
  kernels::left_out_instance("hy4flash_kernels");
}

#define HY4_MLA_INSTANCES(ROW)                                                                           \
  template void mla_attend<ROW>(const float*, const void*, const RowSpans&, int, const float*,           \
                                const MlaArgs&, int, int, void*, float*, cudaStream_t);                  \
  template void mla_prepare<ROW>(const float*, const float*, const float*, const float*, const MlaArgs&, \
                                 int, int, int, float*, void*, cudaStream_t);                            \
  template void mla_query<ROW>(const void*, const float*, const float*, const float*, const MlaArgs&,    \
                               const int*, int, int, float*, void*, cudaStream_t);
HY4_MLA_INSTANCES(RowF32)
HY4_MLA_INSTANCES(RowF16)
HY4_MLA_INSTANCES(RowFp8)
#undef HY4_MLA_INSTANCES

}  // namespace trevik::models::hy4flash
