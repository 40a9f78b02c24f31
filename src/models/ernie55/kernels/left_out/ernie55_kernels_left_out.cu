// Stands in for the ernie55 family's kernels (the .cu files of kernels/) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "models/ernie55/kernels/dspark.h"
#include "models/ernie55/kernels/handoff.h"
#include "models/ernie55/kernels/hca.h"
#include "models/ernie55/kernels/hca_attn.h"
#include "models/ernie55/kernels/mla.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/kernels/q8x.h"
#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {

void dspark_conf_h(const float*, const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_stream_mean(const float*, int, int, float*, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dspark_kv_ctx_store(const float*, const float*, int64_t, int, int, int, float, const RopeTable&, void*,
                         cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

size_t dspark_markov_q8_smem(int) {
  kernels::left_out_instance("ernie55_kernels");
}

void dspark_swa_block_attn(const float*, const void*, const float*, const float*, int64_t, int64_t, int, int,
                           int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dspark_markov_multimax_argmax(const float*, const float*, const float*, const float*, int, float*,
                                   int32_t*, int32_t*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dspark_markov_q8_multimax_argmax(const float*, const void*, const float*, const float*, const float*,
                                      int, int, float*, int32_t*, int32_t*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void wait_word_mark(const volatile uint32_t*, uint32_t, uint32_t*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void put_words(const int32_t*, int32_t*, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void L2Ranges::l2_read_ahead(uint32_t*, uint32_t, cudaStream_t) const {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_attention(const float*, const void*, const void*, const float*, const float*, const int32_t*, int,
                   int, int, int, int, bool, float*, cudaStream_t, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_post_rope_q8(const float*, const float*, const int32_t*, int, int, int, int, const RopeTable&, Q81*,
                      cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

bool kernel_smem_ready(SmemReadyCache&, const void*, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_attention_split(const float*, const void*, const void*, const float*, const float*, const int32_t*,
                         int, int, int, int, bool, float*, float*, cudaStream_t, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_compress(const float*, const float*, const float*, const float*, const int32_t*, int, int, int,
                  float, const RopeTable&, float*, float*, void*, bool, cudaStream_t, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_win_commit(const float*, const int32_t*, int, int, int, void*, bool, cudaStream_t, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_qkv_rope_commit(float*, const float*, const float*, const int32_t*, int, int, int, float,
                         const RopeTable&, float*, int, void*, bool, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

bool hca_mma512_launch(const float*, const void*, const void*, const float*, const float*, const int32_t*,
                       int, int, int, int, int, bool, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

SmemReadyCache& hca_split_mma_cache(bool) {
  kernels::left_out_instance("ernie55_kernels");
}

bool hca_split_mma_ready(bool) {
  kernels::left_out_instance("ernie55_kernels");
}

bool hca_split_mma512_launch(const float*, const void*, const void*, const float*, const float*,
                             const int32_t*, int, int, int, int, int, bool, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_indexer_topk(const float*, const float*, const void*, const int32_t*, int, int, int, int, int, bool,
                      int32_t*, cudaStream_t, float*, int, void*) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_indexer_reduce_tile(const float*, const float*, const int32_t*, int, int, int, int, int, int, int,
                             float*, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_contract(const float*, const float*, const float*, const float*, int, int, float, float, float*,
                  float*, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_pre_norm(const float*, const float*, const float*, const float*, int, int, float, float, int,
                  const float*, float, float*, uint32_t*, float*, float*, Q81*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void broadcast_streams(const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

uint64_t mhc_workspace_bytes(int64_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_pre(const float*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_post(const float*, const float*, const float*, int, int, int, float*, cudaStream_t, const float*) {
  kernels::left_out_instance("ernie55_kernels");
}

void mhc_mixes(const float*, const float*, const float*, const float*, int, int, float, float, int, float*,
               float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_mla_attention(const float*, const void*, const void*, const float*, const int32_t*, int, int, int,
                       int, int, int, int, bool, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_pack_q_nope_f16(const float*, uint16_t*, int, int, int, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

bool dsa_mla_attention_absorbed(const float*, const void*, const void*, const float*, const int32_t*,
                                const int32_t*, int, int, int, int, int, int, int, bool, float*, float*,
                                float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_mla_attention_preabsorbed(const float*, const float*, const void*, const float*, const int32_t*, int,
                                   int, int, int, int, int, bool, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_kv_store(float*, const float*, const float*, const int32_t*, int, int, int, int, int, float,
                  const RopeTable&, void*, bool, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_index_keys(float*, float*, const float*, const float*, const int32_t*, int, int, int, int, float,
                    const RopeTable&, void*, bool, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dequant_q8_0_to_f16(const void*, uint16_t*, int64_t, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_dequant_idx_k_bf16(const void*, int, int, int, bool, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void bf16_widen(const uint16_t*, float*, int64_t, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void rms_norm_q8(const float*, const float*, int, int, float, float*, Q81*, cudaStream_t, const float*, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void situ_glu_q8(const float*, const float*, int64_t, int64_t, float, float, Q81*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void vha_postmix(const float*, const float*, int, int, int, float*, cudaStream_t, bool) {
  kernels::left_out_instance("ernie55_kernels");
}

void hadamard_128(float*, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void weighted_sum(const float*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void merge_gate_q8(const float*, const float*, int, int, int, Q81*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_group_merge(const float*, int, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_group_split(const float*, int, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void rms_norm_q8_ptrs(const float* const*, const float*, int, int, float, float*, Q81*, cudaStream_t,
                      const float*, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void sigmoid_gate_mul(float*, const float*, int64_t, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void weighted_sum_mapped(const float*, const int32_t*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void add_f32(float*, const float*, int64_t, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void multimax(float*, const float*, const float*, int, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void situ_glu(const float*, const float*, int64_t, int64_t, float, float, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void layernorm(const float*, const float*, const float*, int, int, float, float*, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void q8x_mmvq_batch(const Q8xMatrix*, int, int, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

int q8x_rows_per_block(int, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void q8x_mmvq(const Q8xMatrix*, int, int, int, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_inv_rope(float*, const int32_t*, int, int, int, const RopeTable&, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

RopeTable fill_rope_table(float, float, float, float, float, float, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_q_norm_rope(float*, const int32_t*, int, int, int, float, const RopeTable&, cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

RopeTable rope_table_yarn(float, float, float, float, int) {
  kernels::left_out_instance("ernie55_kernels");
}

void hca_kv_norm_rope(const float*, const float*, const int32_t*, int, int, float, const RopeTable&, float*,
                      cudaStream_t) {
  kernels::left_out_instance("ernie55_kernels");
}

RopeTable rope_table_plain(float) {
  kernels::left_out_instance("ernie55_kernels");
}

void split_sigmoid_route(const float*, const float*, const float*, int, int, int, bool, int32_t*, float*,
                         cudaStream_t, kernels::ResidentTabs, float) {
  kernels::left_out_instance("ernie55_kernels");
}

void dsa_indexer_select(const float*, int, const int32_t*, int, int, int, int32_t*, cudaStream_t, void*) {
  kernels::left_out_instance("ernie55_kernels");
}

uint64_t dsa_select_workspace_bytes(int) {
  kernels::left_out_instance("ernie55_kernels");
}

}  // namespace trevik::models::ernie55
