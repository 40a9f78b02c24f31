// Stands in for the inkling2 family's kernels (the .cu files of kernels/) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/attn_internal.h"
#include "models/inkling2/kernels/dflash2.h"
#include "models/inkling2/kernels/dspark.h"
#include "models/inkling2/kernels/experts.h"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/prompt.h"
#include "models/inkling2/kernels/route.h"

namespace trevik::models::inkling2 {

void probe_check(cudaError_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_narrow(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                   const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

const AttnCardProbe& attention_probe(int) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_one_slab(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                     const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_two_slab(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                     const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

bool attention_decode(const AttnArgs&, int, int64_t, float*, float*, cudaStream_t, bool, int, bool) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_singleton(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                      const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

void probe_window_plans(int) {
  kernels::left_out_instance("inkling2_kernels");
}

AttnChoice attention_decode_choice(const AttnArgs&, int, int64_t, cudaStream_t, bool, bool) {
  kernels::left_out_instance("inkling2_kernels");
}

const AttnCardProbe& attention_probe_current() {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_one_slab_windows(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                             const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_two_slab_windows(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                             const AttnCardProbe&, const MmaPlan*) {
  kernels::left_out_instance("inkling2_kernels");
}

void launch_attn_mma(const AttnArgs&, const AttnChoice&, int, float*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void moe_combine(const float*, const float*, int, int, float*, cudaStream_t, const int32_t*) {
  kernels::left_out_instance("inkling2_kernels");
}

void moe_cpu_ring(const int32_t*, int, int, const uint64_t*, int, int32_t*, CpuBell*, uint32_t*,
                  cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void moe_cpu_rows(const float*, int, int, float*, CpuBell*, uint32_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void moe_cpu_merge(const int32_t*, int, int, const uint64_t*, const float*, float*, uint32_t*, cudaStream_t,
                   CpuBell*, const uint32_t*) {
  kernels::left_out_instance("inkling2_kernels");
}

void controllers(const CtrlArgs&, int, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

int controller_down_kernel(int) {
  kernels::left_out_instance("inkling2_kernels");
}

int64_t controller_scratch_floats(int) {
  kernels::left_out_instance("inkling2_kernels");
}

int experts_tier(int) {
  kernels::left_out_instance("inkling2_kernels");
}

int experts_hidden() {
  kernels::left_out_instance("inkling2_kernels");
}

ExpertsInstance experts_instance(int, bool, int) {
  kernels::left_out_instance("inkling2_kernels");
}

void experts_down_tier(const ExpertsCall&, const CombineDesc&, int, int, bool, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

int64_t experts_half_bytes(int, int64_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void experts_gate_up_tier(const ExpertsCall&, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void ExpertsCall::experts_down(const CombineDesc&, int, cudaStream_t) const {
  kernels::left_out_instance("inkling2_kernels");
}

void ExpertsCall::experts_finish(const CombineDesc&, int, cudaStream_t) const {
  kernels::left_out_instance("inkling2_kernels");
}

void ExpertsCall::experts_gate_up(cudaStream_t) const {
  kernels::left_out_instance("inkling2_kernels");
}

void ExpertsCall::experts_down_finish(const CombineDesc&, int, cudaStream_t) const {
  kernels::left_out_instance("inkling2_kernels");
}

void decode_prepare(const AttnPrep&, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void attention_window(const AttnPrep&, AttnArgs&, int, int64_t, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

uint64_t fused_attention_smem() {
  kernels::left_out_instance("inkling2_kernels");
}

bool attention_window_fused(const AttnArgs&, int, int64_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void attnres_mix(const MixStates&, const float*, int, int, float, float*, int64_t, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void mix_norm(const MixNorm&, int, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void ring_store(const float*, int, int, int, const int32_t*, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void attn_prepare(const AttnPrep&, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void post_attn(const PostAttn&, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void post_conv(const float*, const int32_t*, const float*, float*, const float*, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void expert_prefetch(const int32_t*, int, const uint64_t*, uint64_t, uint32_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void expert_read_ahead(const uint64_t*, const int32_t*, uint64_t, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void router_select_plan(const float*, const float*, int, int, int, float, int32_t*, float*, const uint64_t*,
                        uint64_t*, int32_t*, int32_t*, int32_t*, int32_t*, cudaStream_t, uint32_t*, uint64_t*,
                        int32_t*) {
  kernels::left_out_instance("inkling2_kernels");
}

void l2_fill(const void*, uint64_t, int, uint32_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void heat_fold(const int32_t*, const int32_t*, int, int, int, int, int, uint32_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void attention_prompt(const AttnPromptArgs&, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void stage_to_ring(const void*, const void*, int64_t, void*, void*, int64_t, int64_t, int, int, int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void rms_norm_q8_planes_prompt(const float*, const float*, int, float, int8_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void attn_gate_q8_planes_prompt(const float*, const float*, int64_t, int, int8_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void ctrl_down_prompt(const float*, const float*, const uint16_t*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void ctrl_up_blend_prompt(const float*, const float*, const float*, const uint16_t*, int, int, float*,
                          cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void prompt_rows(int*, int64_t, int, int*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void remap_ids(int*, int, const int*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void moe_combine_f16(const __half*, const float*, int, int, float*, const int*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void peer_rows_plan(const int*, int, int, const int*, int*, int*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void peer_rows_gather(const float*, const int*, const float*, int, const int*, int, float*, int*, float*,
                      cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void peer_rows_add(const float*, const int*, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_fold(const void*, long long, const uint16_t*, const float*, void*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_screen_order(const float*, long long, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_screen_pack(const void*, int, long long, void*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_screen_cols(const Q81*, int, int, int, int*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void top16(const float*, const void*, bool, const Q81*, int, int, long long, float, void*, int*, float2*,
           cudaStream_t, const int*, int) {
  kernels::left_out_instance("inkling2_kernels");
}

void select(const int*, int, const int*, const float2*, const float*, const uint16_t*, const uint16_t*, int, int,
            float, int*, int, float*, int, cudaStream_t, const int*, const uint16_t*, const uint16_t*) {
  kernels::left_out_instance("inkling2_kernels");
}

void make_mask(const uint16_t*, int, const float*, float, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void block_inputs_batch(const uint16_t*, const int*, const float*, float, const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void conv2_pack(const float*, const float*, long long, const float*, int, int, uint16_t*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void conv2_add(const float*, const float*, long long, const float*, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void conv2_add_norm_pack(const float*, const float*, long long, const float*, int, int, float*, const float*, float,
                         uint16_t*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void norm_draft_pack(const float*, const float*, float, int, int, int, uint16_t*, Q81*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void pack_tap_bf16(const float*, long long, int, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void split_fc_q8(const void*, void*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_block_inputs(const uint16_t*, const int*, const float*, float, const float*, int, float*, int*, int*, float*,
                         const float*, int, float*, const uint16_t*, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_block_inputs_batch(const uint16_t*, const int*, const float*, float, const float*, int, int, float*, int*,
                               float*, const DsBatchFr&, int, float*, const uint16_t*, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_block_qk_prep_batch(const float*, const float*, const float*, const float*, const float*, float, float,
                                const int*, int, int, float*, const DsBatchKv&, long long, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_kv_commit_batch(const float*, const float*, const float*, float, float, const int*, int,
                            const DsCommitSegs&, long long, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_mix(const float*, long long, int, const DsMixArgs&, float*, long long, const int*, float*, int, int*,
                cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_mix_batch(const float*, long long, int, const DsMixArgs&, float*, long long, const int*, const DsCommitSegs&,
                      int, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_combine_h(const float*, const float*, const uint16_t*, const float*, Q81*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_combine_h_batch(const float*, const float*, const uint16_t*, const float*, int, int, int, Q81*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_pack_draft_rows(const float*, int, int, int, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_split_rnn(const uint16_t*, uint16_t*, uint16_t*, uint16_t*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void block_qk_prep_batch(const float*, const float*, const float*, const float*, const float*, float, float, const int*,
                         int, int, float*, const DsBatchKv&, long long, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

DsRopeFreq dspark_rope_freq(float) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_markov_step(const float*, const float*, const float*, const uint16_t*, const uint16_t*, const float*, float*,
                        float*, cudaStream_t, Q81*) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_markov_step_batch(const float*, const float*, const float*, const uint16_t*, const uint16_t*, float*, int, int,
                              int, float*, cudaStream_t, Q81*) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_head_base(const DsHead&, const Q81*, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_head_exact(const DsHead&, const Q81*, const Q81*, int, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_head_pick(const DsHead&, const Q81*, const Q81*, const float*, int, void*, int*, int*, float*,
                      const uint16_t*, uint16_t*, cudaStream_t, const Q81*, const DsDrawMeta*, int*, float*) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_head_base_batch(const DsHead&, const Q81*, int, int, void*, float*, cudaStream_t) {
  kernels::left_out_instance("inkling2_kernels");
}

void dspark_head_pick_batch(const DsHead&, const Q81*, const Q81*, const float*, int, int, int, void*, void*, uint64_t,
                            int*, int*, float*, const uint16_t*, uint16_t*, cudaStream_t, const Q81*,
                            const DsDrawMeta*, int*, float*) {
  kernels::left_out_instance("inkling2_kernels");
}

}  // namespace trevik::models::inkling2
