// Stands in for the deepseek41 family's kernels (the .cu files of kernels/) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "models/deepseek41/kernels/attn_dense.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/attn_mqa.h"
#include "models/deepseek41/kernels/attn_out.h"
#include "models/deepseek41/kernels/dspark_kernels.h"
#include "models/deepseek41/kernels/encoder_kernels.h"
#include "models/deepseek41/kernels/engram.h"
#include "models/deepseek41/kernels/image_plan.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "models/deepseek41/kernels/ops.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/kernels/rope.h"

namespace trevik::models::deepseek41 {

void attn_dense_rms_norm_rows(float*, const float*, int, float, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void kv_window_stage(const float*, const float*, const int32_t*, int, float, const float*, void*, int, void*,
                     int, uint32_t, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void window_stage_copy(const void*, void*, int, int, int, uint32_t, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t ds41_fixed_scratch_bytes() {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t compress_batch_scratch_bytes(int64_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void gemm_bf16(const uint16_t*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void gemv_bf16(const uint16_t*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void kv_window(const float*, const float*, const int32_t*, int, float, const float*, float*, void*, uint32_t,
               cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void CompressLayer::compress_batch(const float*, const int32_t*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void CompressLayer::compress_window(const float*, const int32_t*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void CompressLayer::compress_window_commit(const int32_t*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void CompressLayer::compress(const float*, const int32_t*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void CompressLayer::index_key(const float*, const int32_t*, const int32_t*, int, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

int device_sm_count() {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t indexer_scratch_bytes(int) {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t indexer_batch_bytes_per_token(int) {
  kernels::left_out_instance("deepseek41_kernels");
}

void IndexerLayer::indexer_rank(const float*, const int32_t*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void IndexerLayer::indexer_weights(const float*, int, void*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void IndexerLayer::indexer_select_batch(const float*, const float*, const int32_t*, int, void*,
                                        cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t mqa_scratch_floats(int, int) {
  kernels::left_out_instance("deepseek41_kernels");
}

void MqaArgs::sparse_mqa(float*, cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t attn_out_q8_bytes(int) {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t attn_out_tmp_floats(int) {
  kernels::left_out_instance("deepseek41_kernels");
}

void attn_out(const float*, const AttnOutWeights&, int, kernels::Q81Block*, float*, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

bool wo_a_grouped(uint32_t, const void*, const kernels::Q81Block*, float*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_conf(const float*, const float*, const float*, int, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_hc_mean(const float*, int, int, float*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_kv_rope(const float*, const float*, const int*, int, float, const float*, float*, __half*, int,
                    cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_moe_down(const uint8_t*, int, int, const kernels::Q81Block*, const int*, int, int, const int*,
                     float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

uint32_t dspark_draw_hash(uint64_t, uint64_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_sample_row(const float*, int, const DsparkDrawMeta*, int, int*, int*, float*, int2*,
                       cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_commit_rows(const void*, int, void*, void*, void*, int, int64_t, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_markov_bias(const uint16_t*, const float*, const float*, int, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_moe_combine(const float*, const float*, const float*, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_moe_gate_up(const uint8_t*, const uint8_t*, int, int, const kernels::Q81Block*, const int*, int,
                        int, float, const int*, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_block_inputs(const int*, int, const float*, const float*, int, int, int*, float*, float*,
                         cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_markov_gather(const uint16_t*, const int*, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void dspark_fill_positions(int*, int64_t, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_qkv(const float*, const float*, float*, float*, float*, int, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_gelu(const float*, const float*, __nv_bfloat16*, uint64_t, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_merge(const float*, __nv_bfloat16*, int, int, int, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_swiglu(const float*, const float*, __nv_bfloat16*, uint64_t, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_rmsnorm(const float*, const float*, __nv_bfloat16*, float*, float, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_softmax(float*, int, float, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_to_bf16(const float*, __nv_bfloat16*, uint64_t, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_assemble(const float*, const float*, const float*, const float*, float*, int, int, int,
                      cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_bias_add(float*, const float*, uint64_t, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void encoder_residual(float*, const float*, const float*, uint64_t, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void engram_apply(const float*, const float*, const float*, int, const EngramShape&, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void Engram::hash_ids(int, const int32_t*, int, int64_t, const int32_t*, int32_t*) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void copy_words(const int*, int*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void argmax_rows(const float*, int, int, int*, ArgmaxWs*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void wsum_window(const WindowRowPtrs&, const float*, int, int, int, float*, cudaStream_t, const float*) {
  kernels::left_out_instance("deepseek41_kernels");
}

void add(const float*, const float*, float*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void argmax(const float*, int, int*, ArgmaxWs*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void row_norm(const float*, const void*, int, int, float, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void copy_rows(const float*, float*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void put_words(const int*, int*, int, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void wsum_ptrs(const RowPtrs&, const float*, int, int, float*, cudaStream_t, const float*) {
  kernels::left_out_instance("deepseek41_kernels");
}

void MqaArgs::mqa_tc_fused(cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

void q_latent_heads(const kernels::Q81Block*, const QueryPath&, int, const int32_t*, const RopeTable&,
                    kernels::Q81Block*, float*, float*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void q_norm_quantize(float*, const float*, int, float, int, kernels::Q81Block*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

int64_t q_latent_q8_bytes(int) {
  kernels::left_out_instance("deepseek41_kernels");
}

void q_latent(const kernels::Q81Block*, const QueryPath&, int, float*, kernels::Q81Block*, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void QueryPath::q_heads(int, const int32_t*, const RopeTable&, const kernels::Q81Block*, float*,
                        cudaStream_t) const {
  kernels::left_out_instance("deepseek41_kernels");
}

RopeTable make_rope_table(float, float, float, float, float, float, int32_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

void rope_yarn_freqs(const RopeYarnParams&, float*) {
  kernels::left_out_instance("deepseek41_kernels");
}

RopeTable yarn_rope_table(float, float, float, float, int32_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

RopeTable plain_rope_table() {
  kernels::left_out_instance("deepseek41_kernels");
}

void rope_rows(float*, int, int, int, const int32_t*, const RopeTable&, bool, cudaStream_t) {
  kernels::left_out_instance("deepseek41_kernels");
}

}  // namespace trevik::models::deepseek41
