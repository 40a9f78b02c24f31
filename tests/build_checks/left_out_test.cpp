// The stubs that stand in for a left-out instance set (linked here in place of the instances):
// a call ends the process with a message naming the set and the build option.
#include <gtest/gtest.h>

#include "kernels/attention/decode_builds/decode_builds.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/prepare_builds/prepare_builds.h"
#include "kernels/attention/prompt_builds/gqa_prompt_builds.h"
#include "kernels/decode_moe/glue_builds/glue_builds.h"
#include "kernels/decode_moe/peer_builds/peer_builds.h"
#include "kernels/decode_moe/router_builds/router_builds.h"
#include "kernels/dequant/bf16_launch.h"
#include "kernels/experts/exl3_builds/exl3_builds.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_builds/row_builds.h"
#include "kernels/experts/stream_builds/stream_builds.h"
#include "kernels/gdn/commit_builds/commit_builds.h"
#include "kernels/gdn/prompt_builds/prompt_builds.h"
#include "kernels/gdn/split_builds/split_builds.h"
#include "kernels/gdn/window_builds/window_builds.h"
#include "kernels/heads/kquant_builds/kquant_builds.h"
#include "kernels/heads/q80_vhead_builds/q80_vhead_builds.h"
#include "kernels/hyper/gr_builds/gr_builds.h"
#include "kernels/hyper/gr_builds/hc8_builds.h"
#include "kernels/hyper/hc_fused_builds/hc_fused_launch.h"
#include "kernels/hyper/wide_builds/wide_builds.h"
#include "kernels/midchain/mid_copies.h"
#include "kernels/mmvq/row_builds/row_builds.h"
#include "kernels/native/pair_builds/pair_builds.h"
#include "kernels/native/q80_screen_builds/q80_screen_builds.h"
#include "kernels/q8mma/q8_builds/q8_builds.h"
#include "kernels/qsa/attn_builds/attn_builds.h"
#include "kernels/qsa/prompt_builds/prompt_builds.h"
#include "kernels/sampler/sampler_internal.h"
#include "kernels/sampler/sort_builds/wide_sort.h"
#include "kernels/wgemm/window_builds/window_builds.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/ernie55/kernels/handoff.h"
#include "models/ernie55/kernels/rope.h"
#include "models/hy4flash/kernels/mla.h"
#include "models/inkling2/kernels/attn.h"
#include "models/qwen4exp/kernels/mix_builds/mix_builds.h"
#include "prefill/fused/native_kernel.cuh"
#include "prefill/kernels/copies.h"
#include "prefill/lowp/fp4_builds/fp4_builds.h"
#include "prefill/lowp/mxfp8_builds/mxfp8_builds.h"
#include "prefill/mmq/mmq_instances.h"

namespace {

using namespace trevik;

// EXPECT_DEATH runs its statement in a child process and passes only if that child ends abnormally
// and its stderr contains a match for the pattern. A stub that printed the message and returned
// would fail. The first check of a test matches the longer sentence with the set name in it; later
// ones match just the option part. Being EXPECT and not ASSERT, a failed check does not stop those
// after it.
TEST(LeftOutInstances, MmqCallEndsTheProcessNamingTheOption) {
  prefill::mmq::MmqArgs args;
  // Agrees with the template argument 12 of the entry called below.
  args.weight_type = 12;
  // The context is never read: the stub ends the process first (and a context made with new is
  // never destroyed, so the test needs none of the pool's code).
  EXPECT_DEATH(prefill::mmq::mul_mat_q_entry<12>(*new prefill::mmq::MmqContext, args, nullptr),
               "left out the mmq kernel instances \\(TREVIK_LEAVE_OUT named \"mmq\"\\)");
  // Preparation is a separate entry point, so it has to end the process too, without waiting for a
  // product to be launched.
  EXPECT_DEATH(prefill::mmq::mul_mat_q_prepare<42>(64), "TREVIK_LEAVE_OUT named \"mmq\"");
}

// Covers launching, initialising and the query ok, in two namespaces that report the same set
// name.
TEST(LeftOutInstances, MidChainCallsEndTheProcessNamingTheOption) {
  // A const object can be declared without an initialiser only because its type supplies its own
  // defaults.
  const kernels::midchain::MidChainArgs args;
  EXPECT_DEATH(kernels::midchain::mkmid::launch(args, nullptr),
               "left out the midchain kernel instances \\(TREVIK_LEAVE_OUT named \"midchain\"\\)");
  // Even a call without arguments must end the process; otherwise a caller could get through its
  // set-up and find out only at the first launch.
  EXPECT_DEATH(kernels::midchain::mkmid_a3b::init(), "TREVIK_LEAVE_OUT named \"midchain\"");
  // The cast to void drops the answer, which is never produced here.
  EXPECT_DEATH((void)kernels::midchain::mkmid_a3b::ok(args), "TREVIK_LEAVE_OUT named \"midchain\"");
}

// Both launchers and both occupancy queries belong to the set, so a caller that merely asks for
// the occupancy is stopped as well.
TEST(LeftOutInstances, PeerBuildCallsEndTheProcessNamingTheOption) {
  kernels::DmPeerArgs args{};
  const kernels::LaunchShape shape;
  // Gives the occupancy queries a real address to take. Nothing reads it afterwards, and a write
  // made in the child would not reach this process anyway.
  int per_sm = 0;
  EXPECT_DEATH((void)kernels::dm_peer_launch_generic(shape, args),
               "left out the peer kernel instances \\(TREVIK_LEAVE_OUT named \"peer\"\\)");
  EXPECT_DEATH((void)kernels::dm_peer_launch_q(shape, args), "TREVIK_LEAVE_OUT named \"peer\"");
  EXPECT_DEATH((void)kernels::dm_peer_occupancy_generic(&per_sm), "TREVIK_LEAVE_OUT named \"peer\"");
  EXPECT_DEATH((void)kernels::dm_peer_occupancy_q(&per_sm), "TREVIK_LEAVE_OUT named \"peer\"");
}

// One set serves three namespaces, and each is called once, so a stub that named a different set
// in one of them would be caught.
TEST(LeftOutInstances, PrefillCopyCallsEndTheProcessNamingTheOption) {
  int32_t ids[4] = {};
  // Passes two separate halves of the array, two elements each, so the arguments do not overlap.
  EXPECT_DEATH(prefill::prefill_flash::copy_i32(ids, ids + 2, 2, nullptr),
               "left out the prefill_copies kernel instances \\(TREVIK_LEAVE_OUT named \"prefill_copies\"\\)");
  // Null pointers go with a count of 0 here; the stub is expected to end the process even when
  // there would be nothing to copy.
  EXPECT_DEATH(prefill::prefill_moe::to_f16(nullptr, nullptr, 0, nullptr),
               "TREVIK_LEAVE_OUT named \"prefill_copies\"");
  EXPECT_DEATH(prefill::prefill_a3b::gr_write(nullptr, nullptr, nullptr, 0, nullptr),
               "TREVIK_LEAVE_OUT named \"prefill_copies\"");
}

// Takes in two templates, with arguments 8 and 20, and one plain function. The commas between the
// call's arguments sit inside its own parentheses, so the macro still sees a single statement.
TEST(LeftOutInstances, GdnWindowCallsEndTheProcessNamingTheOption) {
  const kernels::DecRecArgs args{};
  EXPECT_DEATH(kernels::gdn::window_rec<8>(args, 1, 2, dim3(4), nullptr),
               "left out the gdn_window kernel instances \\(TREVIK_LEAVE_OUT named \"gdn_window\"\\)");
  EXPECT_DEATH(kernels::gdn::window_seg<20>(args, 16, dim3(4, 2), nullptr, nullptr, 0, nullptr, 0, 0),
               "TREVIK_LEAVE_OUT named \"gdn_window\"");
  EXPECT_DEATH(kernels::gdn::window_tree32(args, 32, dim3(4), nullptr), "TREVIK_LEAVE_OUT named \"gdn_window\"");
}

// The two templates are tried at different widths, 2048 and 3072. Null stands in for the buffers,
// which works because the call ends before any of them is needed.
TEST(LeftOutInstances, Q80ScreenCallsEndTheProcessNamingTheOption) {
  EXPECT_DEATH(kernels::q80_screen_pack_build<2048>(kernels::LaunchShape{}, nullptr, 0, nullptr, true),
               "left out the q80_screen kernel instances \\(TREVIK_LEAVE_OUT named \"q80_screen\"\\)");
  EXPECT_DEATH(kernels::q80_screen_top1_build<3072>(dim3(1), nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, false),
               "TREVIK_LEAVE_OUT named \"q80_screen\"");
}

// The preprocessor splits macro arguments at commas that are not inside round brackets, and angle
// brackets do not count. Without the extra pair around the call, <2048, 256> would break the
// statement in two.
TEST(LeftOutInstances, HcFusedCallsEndTheProcessNamingTheOption) {
  namespace hc = kernels::hc_fused_detail;
  EXPECT_DEATH((void)(hc::opt_in_all<2560, 320>()),
               "left out the hc_fused kernel instances \\(TREVIK_LEAVE_OUT named \"hc_fused\"\\)");
  // The object is created in the child process only, so the test process leaks nothing. Since it
  // is never destroyed, the test does not call its destructor either.
  EXPECT_DEATH((hc::launch_tokens<2048, 256>(3, *new hc::HcLaunch, nullptr)), "TREVIK_LEAVE_OUT named \"hc_fused\"");
}

// Four entry points of the set, two of them templates. The value-initialised args are shared by
// the checks, which is harmless since no check changes them.
TEST(LeftOutInstances, GdnSplitCallsEndTheProcessNamingTheOption) {
  const kernels::DecRecArgs args{};
  EXPECT_DEATH(kernels::gdn::split_gates<10>(args, 4, nullptr, dim3(1, 1), nullptr),
               "left out the gdn_split kernel instances \\(TREVIK_LEAVE_OUT named \"gdn_split\"\\)");
  EXPECT_DEATH(kernels::gdn::split_rec<20>(args, 3, 4, dim3(4), nullptr), "TREVIK_LEAVE_OUT named \"gdn_split\"");
  // A plain function has one definition to check, whereas a template needs a stub for each
  // argument list that is called.
  EXPECT_DEATH(kernels::gdn::split_seg(args, 8, 2, nullptr, 0, nullptr, 0, 0, nullptr, 8, nullptr),
               "TREVIK_LEAVE_OUT named \"gdn_split\"");
  EXPECT_DEATH(kernels::gdn::split_norm(args, 2, nullptr), "TREVIK_LEAVE_OUT named \"gdn_split\"");
}

// Mixes a query, an opt-in call and two launchers.
TEST(LeftOutInstances, Q80VheadCallsEndTheProcessNamingTheOption) {
  namespace q = kernels::q80p_builds;
  // The outer brackets shield the comma in <64, 3> and the cast discards the result.
  EXPECT_DEATH((void)(q::rows_occupancy<64, 3>()),
               "left out the q80_vhead kernel instances \\(TREVIK_LEAVE_OUT named \"q80_vhead\"\\)");
  EXPECT_DEATH((q::launch_screen<80, 8>(dim3(1), nullptr, nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr, nullptr,
                                        nullptr)),
               "TREVIK_LEAVE_OUT named \"q80_vhead\"");
  // A single template argument contains no comma, so this call can go without the extra brackets.
  EXPECT_DEATH((void)q::wide_opt_in<64>(), "TREVIK_LEAVE_OUT named \"q80_vhead\"");
  EXPECT_DEATH(q::launch_pack<80>(nullptr, 1, nullptr, true), "TREVIK_LEAVE_OUT named \"q80_vhead\"");
}

// The set is reached in two ways: through templates whose sizes are fixed at compile time, and
// through functions that take such numbers at run time. Both ways must end in the same message.
TEST(LeftOutInstances, ExpertRowCallsEndTheProcessNamingTheOption) {
  const kernels::NativeExpertLayout layout{};
  const kernels::DownArgs down{};
  const kernels::GateUpArgs gate_up{};
  EXPECT_DEATH((kernels::down_multi_build<39, 128>(dim3(1), nullptr, layout, down)),
               "left out the expert_rows kernel instances \\(TREVIK_LEAVE_OUT named \"expert_rows\"\\)");
  EXPECT_DEATH((kernels::down_sub8_build<46, 144>(dim3(1), nullptr, layout, down)),
               "TREVIK_LEAVE_OUT named \"expert_rows\"");
  EXPECT_DEATH((kernels::gu2_build<22, 16, 80>(dim3(1), nullptr, layout, gate_up)),
               "TREVIK_LEAVE_OUT named \"expert_rows\"");
  EXPECT_DEATH(kernels::gu_rows2_build(dim3(1), nullptr, layout, gate_up), "TREVIK_LEAVE_OUT named \"expert_rows\"");
  // Here 40 and 144 are ordinary arguments, so a lookup that handed back a null instance in place
  // of ending the process would fail this check.
  EXPECT_DEATH((void)kernels::gu_multi_instance(40, false, 144), "TREVIK_LEAVE_OUT named \"expert_rows\"");
  // The launcher gets its own check, because a caller may use it without asking for the instance
  // first.
  EXPECT_DEATH(kernels::launch_gu_multi(22, true, 0, layout, gate_up, 4, nullptr),
               "TREVIK_LEAVE_OUT named \"expert_rows\"");
}

// Spans three product launchers and two quantisers. The launchers take a flag that is tried as
// both true and false, though not for each launcher.
TEST(LeftOutInstances, MoeFp4CallsEndTheProcessNamingTheOption) {
  const prefill::fp4::GemmArgs args{};
  EXPECT_DEATH(prefill::fp4::gemm_layer(true, true, dim3(1), args, nullptr),
               "left out the moe_fp4 kernel instances \\(TREVIK_LEAVE_OUT named \"moe_fp4\"\\)");
  EXPECT_DEATH(prefill::fp4::gemm_inline(false, dim3(1), args, nullptr), "TREVIK_LEAVE_OUT named \"moe_fp4\"");
  EXPECT_DEATH(prefill::fp4::gemm_wide(true, dim3(1), args, nullptr), "TREVIK_LEAVE_OUT named \"moe_fp4\"");
  const float row[1] = {};
  // The last template argument, float, is the element type of row. The other pointers are null,
  // which a stub never finds out.
  EXPECT_DEATH((void)(prefill::fp4::quantize_build<34, false, false, float>(kernels::LaunchShape{}, row, nullptr,
                                                                           nullptr, nullptr, 1, nullptr, nullptr,
                                                                           17408, 17408, 1)),
               "TREVIK_LEAVE_OUT named \"moe_fp4\"");
  // A separately named quantiser with its own template argument, so the check above says nothing
  // about it.
  EXPECT_DEATH((void)prefill::fp4::quantize_f16_build<3>(kernels::LaunchShape{}, nullptr, nullptr, nullptr, 1, nullptr,
                                                         nullptr, 1152, 1152, 1),
               "TREVIK_LEAVE_OUT named \"moe_fp4\"");
}

// Three launchers with different argument lists share the set. None is a template, so the widths
// are plain numbers and the calls need no extra brackets.
TEST(LeftOutInstances, Bf16RowCallsEndTheProcessNamingTheOption) {
  EXPECT_DEATH(kernels::launch_bf16_multi(256, 8, 2, dim3(1), nullptr, nullptr, 0, nullptr, nullptr, 0, 64, 8, 1),
               "left out the bf16_rows kernel instances \\(TREVIK_LEAVE_OUT named \"bf16_rows\"\\)");
  EXPECT_DEATH(kernels::launch_bf16_x2048(16, dim3(1), nullptr, nullptr, 0, nullptr, nullptr, 0, 1, 1),
               "TREVIK_LEAVE_OUT named \"bf16_rows\"");
  EXPECT_DEATH(kernels::launch_bf16_pair(128, 4, 1, dim3(1), nullptr, nullptr, 0, nullptr, nullptr, 0, 1, nullptr,
                                         nullptr, 0, 1, 64, 4),
               "TREVIK_LEAVE_OUT named \"bf16_rows\"");
}

// The sort is the one call made for this set, so a single check with the full sentence is enough.
TEST(LeftOutInstances, SamplerSortCallEndsTheProcessNamingTheOption) {
  // A named variable, as the call takes it next to the null buffers; its value is not looked at
  // after the check.
  size_t bytes = 0;
  EXPECT_DEATH((void)kernels::sampler_detail::wide_sort_pairs(nullptr, bytes, nullptr, nullptr, nullptr, nullptr, 1000,
                                                              nullptr),
               "left out the sampler_sort kernel instances \\(TREVIK_LEAVE_OUT named \"sampler_sort\"\\)");
}

// Checks the launcher and the occupancy query with different template arguments, so two separate
// instances must resolve to stubs when the test is linked.
TEST(LeftOutInstances, MoeGlueCallsEndTheProcessNamingTheOption) {
  const kernels::DmGlueArgs args{};
  const kernels::NativeExpertLayout layout{};
  int per_sm = 0;
  EXPECT_DEATH((kernels::glue_launch<22, 16>(kernels::LaunchShape{}, args, layout, nullptr, nullptr, nullptr)),
               "left out the moe_glue kernel instances \\(TREVIK_LEAVE_OUT named \"moe_glue\"\\)");
  // per_sm is passed by address, but the test expects no value in it, only the end of the process.
  EXPECT_DEATH((void)(kernels::glue_occupancy<40, 40>(&per_sm)), "TREVIK_LEAVE_OUT named \"moe_glue\"");
}

// The same template is called for float and for __nv_bfloat16. Each type is an instance of its
// own, and a stub for one would not serve the other.
TEST(LeftOutInstances, GdnPromptCallsEndTheProcessNamingTheOption) {
  const kernels::gdn::PromptOutputs out{};
  EXPECT_DEATH(kernels::gdn::prompt_pass<float>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                1e-6f, nullptr, nullptr, 16, nullptr, 1, 32, out),
               "left out the gdn_prompt kernel instances \\(TREVIK_LEAVE_OUT named \"gdn_prompt\"\\)");
  EXPECT_DEATH(kernels::gdn::prompt_pass<__nv_bfloat16>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, 1e-6f, nullptr, nullptr, 3, nullptr, 0, 48, out),
               "TREVIK_LEAVE_OUT named \"gdn_prompt\"");
}

// Three entry points with different row types: one takes float, one takes Bf16Bits and the third
// is not a template.
TEST(LeftOutInstances, GqaPromptCallsEndTheProcessNamingTheOption) {
  const kernels::KvInt8 kv{};
  const kernels::KvFar far{};
  // One element is enough, since the call ends before reading or writing it. The same array is
  // passed in two places of the call.
  float row[1] = {};
  EXPECT_DEATH(kernels::gqa_prompt_k8v5<float>(row, kv, 8, 2, 0, 1, row, nullptr),
               "left out the gqa_prompt kernel instances \\(TREVIK_LEAVE_OUT named \"gqa_prompt\"\\)");
  EXPECT_DEATH(kernels::gqa_prompt_i8<kernels::Bf16Bits>("gqa_prompt_attn_bf16", nullptr, kv, far, 8, 2, 0, 1, nullptr,
                                                         nullptr, 0, nullptr),
               "TREVIK_LEAVE_OUT named \"gqa_prompt\"");
  EXPECT_DEATH(kernels::gqa_prompt_f16(row, nullptr, nullptr, 8, 2, 0, 1, row, far, 0, nullptr),
               "TREVIK_LEAVE_OUT named \"gqa_prompt\"");
}

// Six entry points take the same call record. The template arguments 8 and 12 alternate between
// them, so this samples the set and does not try each function with both values.
TEST(LeftOutInstances, QsaAttnCallsEndTheProcessNamingTheOption) {
  namespace qa = kernels::qsa_attn;
  const qa::AttnCall call{};
  EXPECT_DEATH(qa::batch<12>(7, call),
               "left out the qsa_attn kernel instances \\(TREVIK_LEAVE_OUT named \"qsa_attn\"\\)");
  EXPECT_DEATH(qa::seg_k8v5<8>(call), "TREVIK_LEAVE_OUT named \"qsa_attn\"");
  EXPECT_DEATH(qa::seg_f32<12>(call), "TREVIK_LEAVE_OUT named \"qsa_attn\"");
  // This one carries its number in the name and not as a template argument, so it has a definition
  // of its own.
  EXPECT_DEATH(qa::seg_int8_g12(call), "TREVIK_LEAVE_OUT named \"qsa_attn\"");
  EXPECT_DEATH(qa::long_row<8>(call), "TREVIK_LEAVE_OUT named \"qsa_attn\"");
  // Here the template argument is a flag, and just the true instance is tried.
  EXPECT_DEATH(qa::verify<true>(call), "TREVIK_LEAVE_OUT named \"qsa_attn\"");
}

// The two dispatch calls differ in both template arguments, which shows that <8, false> and <12,
// true> each have a stub.
TEST(LeftOutInstances, QsaPromptCallsEndTheProcessNamingTheOption) {
  namespace qp = kernels::qsa_prompt;
  const qp::PromptArgs args{};
  const kernels::QsaAttnPools pools{};
  EXPECT_DEATH((qp::dispatch<8, false>(0, args, pools, 1, 8, nullptr)),
               "left out the qsa_prompt kernel instances \\(TREVIK_LEAVE_OUT named \"qsa_prompt\"\\)");
  EXPECT_DEATH((qp::dispatch<12, true>(1, args, pools, 1, 12, nullptr)),
               "TREVIK_LEAVE_OUT named \"qsa_prompt\"");
  // The record is built in place. Its braces sit inside the call's round brackets, so they do not
  // disturb the macro.
  EXPECT_DEATH(qp::union_launch(qp::UnionCall{}), "TREVIK_LEAVE_OUT named \"qsa_prompt\"");
  // Needs no arguments and no cast, and still has to end the process like the launchers.
  EXPECT_DEATH(qp::union_probe(), "TREVIK_LEAVE_OUT named \"qsa_prompt\"");
}

// Four namespaces report the one name fused_gr, the last of them being hc8_build. Leaving out the
// set therefore takes all of these calls away together.
TEST(LeftOutInstances, FusedGrCallsEndTheProcessNamingTheOption) {
  const kernels::FusedGrArgs args{};
  const kernels::GrMulti multi{};
  EXPECT_DEATH(kernels::q4_flash::gr_build::read_one(args, nullptr),
               "left out the fused_gr kernel instances \\(TREVIK_LEAVE_OUT named \"fused_gr\"\\)");
  // The opt-in call comes before any launch in a normal start, which makes it a likely place for a
  // user to meet the message.
  EXPECT_DEATH(kernels::q4_moe::gr_build::optin(65536, 0), "TREVIK_LEAVE_OUT named \"fused_gr\"");
  EXPECT_DEATH(kernels::q4_moe::gr_build::launch_norm(multi, kernels::kGrSplit, nullptr),
               "TREVIK_LEAVE_OUT named \"fused_gr\"");
  EXPECT_DEATH(kernels::q4_a3b::gr_build::launch_down_up(multi, kernels::kGrStaged, 8, nullptr, nullptr, 0),
               "TREVIK_LEAVE_OUT named \"fused_gr\"");
  const kernels::hc8_build::Hc8Gr hc8{};
  // Uses a record type of its own, which is why hc8 is declared just above and not with the shared
  // arguments.
  EXPECT_DEATH(kernels::hc8_build::launch_pair<5>(hc8, 1, nullptr), "TREVIK_LEAVE_OUT named \"fused_gr\"");
}

// Covers the three routing templates, each with its own argument list, and the plain functions
// prior and tail_skip.
TEST(LeftOutInstances, MoeRouterCallsEndTheProcessNamingTheOption) {
  namespace rb = kernels::router_build;
  // Only the planned variant takes this record; the other two are called without it.
  const kernels::ResidentPlanArgs plan{};
  EXPECT_DEATH((rb::route_one<16, 10, true>(nullptr, nullptr, nullptr, nullptr)),
               "left out the moe_router kernel instances \\(TREVIK_LEAVE_OUT named \"moe_router\"\\)");
  EXPECT_DEATH((rb::route_rows<8, 8, false>(nullptr, nullptr, nullptr, 2, nullptr)),
               "TREVIK_LEAVE_OUT named \"moe_router\"");
  EXPECT_DEATH((rb::route_planned<8, 10, true>(nullptr, nullptr, nullptr, 3, plan, nullptr)),
               "TREVIK_LEAVE_OUT named \"moe_router\"");
  // The tables are value-initialised temporaries that live until the call ends, which is as long
  // as the child process needs them.
  EXPECT_DEATH(rb::prior(nullptr, kernels::ResidentTabs{}, 1.0f, nullptr, nullptr, 1, nullptr, nullptr),
               "TREVIK_LEAVE_OUT named \"moe_router\"");
  EXPECT_DEATH(rb::tail_skip(nullptr, nullptr, kernels::ResidentTabs{}, 20, 10, 8, 512, nullptr, nullptr),
               "TREVIK_LEAVE_OUT named \"moe_router\"");
}

// Asking for the tables is already fatal. A stub that returned an empty table would move the
// failure to a later use, where no message would name the option.
TEST(LeftOutInstances, WgemmTablesEndTheProcessNamingTheOption) {
  EXPECT_DEATH((void)kernels::wgemm::tables(),
               "left out the wgemm kernel instances \\(TREVIK_LEAVE_OUT named \"wgemm\"\\)");
}

// Functions of two namespaces belong to this set, q6k_build and mmvq_rows, so both are checked
// against the same option text.
TEST(LeftOutInstances, MmvqRowCallsEndTheProcessNamingTheOption) {
  namespace q6 = kernels::q6k_build;
  EXPECT_DEATH(q6::product(nullptr, nullptr, nullptr, 256, 64, 3, nullptr),
               "left out the mmvq_rows kernel instances \\(TREVIK_LEAVE_OUT named \"mmvq_rows\"\\)");
  EXPECT_DEATH(q6::rows(nullptr, nullptr, nullptr, nullptr, 1024, 8, nullptr), "TREVIK_LEAVE_OUT named \"mmvq_rows\"");
  EXPECT_DEATH(q6::tiles(nullptr, nullptr, nullptr, 256, 64, 2, nullptr), "TREVIK_LEAVE_OUT named \"mmvq_rows\"");
  namespace mr = kernels::mmvq_rows;
  // The template argument is a traits type and not a number. DotTraits and SmallTraits lead to
  // separate instances, so each gets a call.
  EXPECT_DEATH((mr::launch<kernels::DotTraits<12>>(nullptr, nullptr, nullptr, 2048, 64, 1, nullptr, 2048)),
               "TREVIK_LEAVE_OUT named \"mmvq_rows\"");
  EXPECT_DEATH((mr::launch<kernels::SmallTraits<20>>(nullptr, nullptr, nullptr, 4096, 64, 5, nullptr, 2048)),
               "TREVIK_LEAVE_OUT named \"mmvq_rows\"");
}

// Plain numbers and null pointers fill the long argument list. They need only satisfy the
// compiler, because the stub ends the process whatever they are.
TEST(LeftOutInstances, SamplerMultiCallEndsTheProcessNamingTheOption) {
  const kernels::SamplerParams params{};
  const kernels::sampler_detail::ListScratch scratch{};
  EXPECT_DEATH(kernels::sampler_detail::launch_multi_block(2, nullptr, 1, 151936, nullptr, 0, params, 40, scratch,
                                                           nullptr, nullptr, 0, nullptr, nullptr, nullptr),
               "left out the sampler_multi kernel instances \\(TREVIK_LEAVE_OUT named \"sampler_multi\"\\)");
}

// Three instances of one launch template are picked so that the size, the element types and the
// segment type each change at least once.
TEST(LeftOutInstances, AttnPrepareCallsEndTheProcessNamingTheOption) {
  namespace pb = kernels::prepare_build;
  const kernels::RopeSpec rope{};
  // The type of this argument has to agree with the fourth template argument: one goes with
  // NoPrepSegs, segs with PrepSegs.
  const kernels::NoPrepSegs one{};
  const kernels::PrepSegs segs{};
  EXPECT_DEATH((pb::launch<128, float, float, kernels::NoPrepSegs>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   1e-6f, rope, nullptr, 2, 8, 2, nullptr, false, 0,
                                                                   one, nullptr)),
               "left out the attn_prepare kernel instances \\(TREVIK_LEAVE_OUT named \"attn_prepare\"\\)");
  // Moves from float to Bf16Bits and from 128 to 256 but keeps NoPrepSegs.
  EXPECT_DEATH((pb::launch<256, kernels::Bf16Bits, kernels::Bf16Bits, kernels::NoPrepSegs>(
                   nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, rope, nullptr, 1, 16, 2, nullptr, true, 0,
                   one, nullptr)),
               "TREVIK_LEAVE_OUT named \"attn_prepare\"");
  // Returns to float and changes the segment type, which selects a third instance.
  EXPECT_DEATH((pb::launch<256, float, float, kernels::PrepSegs>(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f,
                                                                 rope, nullptr, 3, 16, 2, nullptr, true, 0, segs,
                                                                 nullptr)),
               "TREVIK_LEAVE_OUT named \"attn_prepare\"");
}

// Follows the set from planning through quantising to the product, so a caller is stopped at
// whichever step it reaches first.
TEST(LeftOutInstances, MoeMxfp8CallsEndTheProcessNamingTheOption) {
  namespace mb = prefill::mxfp8::build;
  EXPECT_DEATH((void)mb::plan(nullptr, 128, nullptr, 128, nullptr),
               "left out the moe_mxfp8 kernel instances \\(TREVIK_LEAVE_OUT named \"moe_mxfp8\"\\)");
  // Quantising is instantiated for float and for unsigned short, hence a check for each.
  EXPECT_DEATH((void)mb::quantize<float>(nullptr, 4, 2048, 2048, nullptr, nullptr),
               "TREVIK_LEAVE_OUT named \"moe_mxfp8\"");
  EXPECT_DEATH((void)mb::quantize<unsigned short>(nullptr, 4, 2048, 2048, nullptr, nullptr),
               "TREVIK_LEAVE_OUT named \"moe_mxfp8\"");
  EXPECT_DEATH((void)mb::optin(), "TREVIK_LEAVE_OUT named \"moe_mxfp8\"");
  EXPECT_DEATH((void)mb::gemm(prefill::mxfp8::GemmDesc{}, nullptr), "TREVIK_LEAVE_OUT named \"moe_mxfp8\"");
}

// Checks reading and opting in, each of which can be the first call into the set.
TEST(LeftOutInstances, HcWideCallsEndTheProcessNamingTheOption) {
  kernels::HcFusedArgs args{};
  // Not const, as a field is filled in after the rest has been set to zero.
  args.n_tokens = 40;
  // Six zeroed map records. They refer to no memory, which is enough for a call that never uses
  // them.
  const CUtensorMap maps[6] = {};
  EXPECT_DEATH(kernels::hc_wide_build::read(args, nullptr, 170, maps, nullptr),
               "left out the hc_wide kernel instances \\(TREVIK_LEAVE_OUT named \"hc_wide\"\\)");
  EXPECT_DEATH((void)kernels::hc_wide_build::opt_in(), "TREVIK_LEAVE_OUT named \"hc_wide\"");
}

// The set has one entry point in this test, which takes two matrices, here both empty.
TEST(LeftOutInstances, HcFp8MixCallEndsTheProcessNamingTheOption) {
  kernels::HcFusedArgs args{};
  args.n_tokens = 3;
  // Takes the width from the family's own constant, so the test follows if that constant changes.
  args.n_embd = models::qwen4exp::kHcFp8Width;
  const models::qwen4exp::HcFp8Matrix down{}, up{};
  EXPECT_DEATH(models::qwen4exp::mix_build::read(args, down, up, nullptr, nullptr),
               "left out the hc_fp8_mix kernel instances \\(TREVIK_LEAVE_OUT named \"hc_fp8_mix\"\\)");
}

// Four lookups, of which three take a number and one takes nothing. The casts drop their results,
// as only the end of the process matters.
TEST(LeftOutInstances, Exl3ExpertCallsEndTheProcessNamingTheOption) {
  namespace eb = kernels::exl3_build;
  EXPECT_DEATH((void)eb::rows(8, 5),
               "left out the exl3_experts kernel instances \\(TREVIK_LEAVE_OUT named \"exl3_experts\"\\)");
  EXPECT_DEATH((void)eb::dequant(16), "TREVIK_LEAVE_OUT named \"exl3_experts\"");
  EXPECT_DEATH((void)eb::decode(3), "TREVIK_LEAVE_OUT named \"exl3_experts\"");
  EXPECT_DEATH((void)eb::entry_kernels(), "TREVIK_LEAVE_OUT named \"exl3_experts\"");
}

// Calls two instances of the same launcher that differ in the size, the last two template
// arguments and the type of the segments.
TEST(LeftOutInstances, GqaDecodeCallsEndTheProcessNamingTheOption) {
  namespace db = kernels::decode_build;
  // segs goes with the instance whose third template argument is false, dev with the one where it
  // is true.
  const kernels::DecSegs segs{};
  const kernels::DevDecSegs dev{};
  EXPECT_DEATH((db::launch_pair<128, true, false, 2>("a", "m", nullptr, 16, 2, segs, 4, 4, 1, 1, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr)),
               "left out the gqa_decode kernel instances \\(TREVIK_LEAVE_OUT named \"gqa_decode\"\\)");
  EXPECT_DEATH((db::launch_pair<256, true, true, 1>("a", "m", nullptr, 16, 2, dev, 4, 4, 1, 1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr)),
               "TREVIK_LEAVE_OUT named \"gqa_decode\"");
}

// Looking up an instance must end the process before a launch is even tried.
TEST(LeftOutInstances, FusedNativeInstancesEndTheProcessNamingTheOption) {
  namespace fn = prefill::fused::native;
  // Handed to both lookups. The child works on its own copy of memory, so the second check starts
  // from the same object as the first.
  fn::Instance instance;
  EXPECT_DEATH((void)fn::gate_up_instance(4, 22, 16, instance),
               "left out the fused_native kernel instances \\(TREVIK_LEAVE_OUT named \"fused_native\"\\)");
  EXPECT_DEATH((void)fn::down_instance(2, 42, instance), "TREVIK_LEAVE_OUT named \"fused_native\"");
}

// As with the wgemm tables, fetching the table is itself the fatal step, so no entry of it has to
// be called.
TEST(LeftOutInstances, Q8MmaTableEndsTheProcessNamingTheOption) {
  EXPECT_DEATH((void)kernels::q8mma::table(),
               "left out the q8_mma kernel instances \\(TREVIK_LEAVE_OUT named \"q8_mma\"\\)");
}

// Six entry points of the commit path, from begin through layers to finish, each of which must
// stop on its own.
TEST(LeftOutInstances, GdnCommitCallsEndTheProcessNamingTheOption) {
  namespace cb = kernels::commit_build;
  // The variables layers and seg share their names with functions in commit_build. The calls write
  // the function with cb:: in front, so the two do not clash.
  const kernels::GdnCommitLayers layers{};
  const kernels::GdnCommitSeg seg{};
  const kernels::GdnLazyPf pf{};
  EXPECT_DEATH(cb::layers(layers, nullptr, 4, 16),
               "left out the gdn_commit kernel instances \\(TREVIK_LEAVE_OUT named \"gdn_commit\"\\)");
  EXPECT_DEATH(cb::seg(seg, nullptr, 4), "TREVIK_LEAVE_OUT named \"gdn_commit\"");
  EXPECT_DEATH(cb::begin(nullptr, nullptr, nullptr, nullptr), "TREVIK_LEAVE_OUT named \"gdn_commit\"");
  EXPECT_DEATH(cb::dyn(layers, nullptr, nullptr, 4), "TREVIK_LEAVE_OUT named \"gdn_commit\"");
  EXPECT_DEATH(cb::finish(layers, nullptr, nullptr, 4), "TREVIK_LEAVE_OUT named \"gdn_commit\"");
  // The one check here that needs the extra record pf.
  EXPECT_DEATH(cb::lazy(layers, nullptr, 2, nullptr, 0, nullptr, 4, pf), "TREVIK_LEAVE_OUT named \"gdn_commit\"");
}

// Twelve lookups share this set. Each is its own function, so a new lookup added to the set needs
// its own line here to be covered.
TEST(LeftOutInstances, KquantHeadKernelsEndTheProcessNamingTheOption) {
  namespace kb = kernels::kquant_build;
  EXPECT_DEATH((void)kb::head_kernel(kb::kQ6_K, 3),
               "left out the kquant_heads kernel instances \\(TREVIK_LEAVE_OUT named \"kquant_heads\"\\)");
  // A size query ends the process as well, so a caller cannot reserve memory for a head whose
  // kernels are absent.
  EXPECT_DEATH((void)kb::staged_bytes(kb::kQ5_K), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::pack_kernel(kb::kQ8_0), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::final_kernel(kb::kQ6_K, true), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::score_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::vpack_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::vscore_kernel(8), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::vrescore_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::top1_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::mask_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::rows_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
  EXPECT_DEATH((void)kb::q40_kernel(), "TREVIK_LEAVE_OUT named \"kquant_heads\"");
}

// Pairs a lookup by run-time number with one by template arguments, and adds two calls that take
// no argument at all.
TEST(LeftOutInstances, DensePairKernelsEndTheProcessNamingTheOption) {
  namespace pb = kernels::native::pair_build;
  EXPECT_DEATH((void)pb::pair_kernel(4),
               "left out the dense_pair kernel instances \\(TREVIK_LEAVE_OUT named \"dense_pair\"\\)");
  // The outer brackets enclose the cast too, which hides the commas of <2, 3, 16> just as well as
  // brackets around the call alone.
  EXPECT_DEATH(((void)pb::wide_kernel<2, 3, 16>()), "TREVIK_LEAVE_OUT named \"dense_pair\"");
  EXPECT_DEATH((void)pb::wide_nb_kernel(), "TREVIK_LEAVE_OUT named \"dense_pair\"");
  // Even the call about the tables being ready ends the process and does not simply report that
  // they are not.
  EXPECT_DEATH(pb::tables_ready(), "TREVIK_LEAVE_OUT named \"dense_pair\"");
}

// A single accessor hands out the instances, so stopping it is enough to stop callers that go
// through it.
TEST(LeftOutInstances, ExpertStreamInstancesEndTheProcessNamingTheOption) {
  EXPECT_DEATH((void)kernels::stream_build::instances(),
               "left out the expert_stream kernel instances \\(TREVIK_LEAVE_OUT named \"expert_stream\"\\)");
}

// A family's kernel folder is one set: its host-side helpers end the process as its launchers do.
TEST(LeftOutInstances, FamilyKernelFoldersEndTheProcessNamingTheOption) {
  namespace hy = models::hy4flash;
  // The first check matches the full sentence for one family; the other families are checked by
  // the option part, where the set name changes from folder to folder.
  EXPECT_DEATH(models::ernie55::put_words(nullptr, nullptr, 1, nullptr),
               "left out the ernie55_kernels kernel instances \\(TREVIK_LEAVE_OUT named \"ernie55_kernels\"\\)");
  EXPECT_DEATH((void)models::ernie55::rope_table_plain(1.0e4f), "TREVIK_LEAVE_OUT named \"ernie55_kernels\"");
  // Named as a size query, yet expected to end the process like a launch.
  EXPECT_DEATH((void)models::deepseek41::ds41_fixed_scratch_bytes(),
               "TREVIK_LEAVE_OUT named \"deepseek41_kernels\"");
  EXPECT_DEATH((void)models::inkling2::attention_probe(0), "TREVIK_LEAVE_OUT named \"inkling2_kernels\"");
  // Two calls are made for this family, a size query here and a launcher below, and both must name
  // hy4flash_kernels.
  EXPECT_DEATH((void)hy::mla_scratch_bytes(1, 64, 1), "TREVIK_LEAVE_OUT named \"hy4flash_kernels\"");
  const hy::MlaArgs args{};
  // The bare braces default-initialise that argument without spelling out its type.
  EXPECT_DEATH(hy::mla_attend<hy::RowF16>(nullptr, nullptr, {}, 1, nullptr, args, 0, 64, nullptr, nullptr, nullptr),
               "TREVIK_LEAVE_OUT named \"hy4flash_kernels\"");
}

}  // namespace
