// The verify engine's set-up (refusals, clamps, the zero-doorbell choice, the registration, the
// failed allocations), the bank choice, the session binding with its graph sets and the batch
// slots.
#include "models/qwen4exp/verify/verify_engine.h"

#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/hc_read_kept.h"
#include "verify_stage_rig.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;

constexpr const char* kTierText =
    "verify: needs the profile-filled VRAM expert tier (the model file's profile and --expert-cache); with "
    "--expert-cache auto, no VRAM was left for it - the 'no VRAM is left for the expert cache' line above says "
    "how much is short and what makes room (a smaller --max-context, --kv q4_0, a smaller draft vocabulary, "
    "images on the CPU)";

using Rig = VerifyStageRig;

class VerifyEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    kernels::gr_check_tokens_for_test(1);  // the card's read check, kept small
    hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
    ASSERT_EQ(q4::set_native_geometry(q4::ModelGeometry{}), 0);  // the flash shape, whatever ran before
    q4::set_fused_hc_read(true);
    platform::trace_settings().force_zero_doorbell = false;
    platform::trace_settings().profile = false;
  }
  void TearDown() override {
    hostcuda::clear_faults();
    platform::trace_settings().force_zero_doorbell = false;
  }
};

TEST_F(VerifyEngineTest, CapacityIsClampedByTheRoutedRowsAndRefusedOutsideItsRange) {
  struct Case {
    int64_t experts, k;
    int32_t capacity;
    bool ok;
    int32_t stored;
  } cases[] = {
      {16, 10, 300, true, 204},  // 3000 routed rows > 2048: 2048 / 10
      {16, 4, 8, true, 8},       // 32 rows: unchanged
      {16, 4, 600, false, 512},  // 2048 / 4 is still above 256
      {16, 4, 1, false, 1},      // 4 rows: no clamp, too small
      {16, 1024, 4, true, 2},    // 2048 / 1024 = 2
      {16, 4096, 4, true, 2},    // 0, raised to 2
      {0, 10, 257, false, 257},  // no experts: no clamp
      {0, 10, 256, true, 256},
  };
  for (const Case& c : cases) {
    Rig r(c.experts);
    r.g.experts_used = c.k;
    r.state.routed_k = c.k;
    q4::VerifyEngine e;
    std::string error;
    EXPECT_EQ(r.setup(e, c.capacity, error), c.ok) << c.capacity << " " << error;
    EXPECT_EQ(e.capacity, c.stored) << c.capacity;
    EXPECT_EQ(e.sampler.temperature, 0.0f);
    EXPECT_TRUE(e.sampler.greedy);
    if (!c.ok) {
      EXPECT_EQ(error, "verify: the window must hold 2..256 tokens");
    }
  }
}

TEST_F(VerifyEngineTest, RefusalsOfTheTierTheReadTheGeometryAndTheHead) {
  struct Case {
    const char* name;
    void (*edit)(Rig&);
    std::string text;
  } cases[] = {
      {"no device table", [](Rig& r) { r.tier.vram_table_dev = nullptr; }, kTierText},
      {"no slot base", [](Rig& r) { r.tier.slot_base = 0; }, kTierText},
      {"no slot bytes", [](Rig& r) { r.tier.slot_bytes = 0; }, kTierText},
      {"read off", [](Rig&) { q4::set_fused_hc_read(false); },
       "verify: the fused hyper-connection read is off (the verify window reproduces the default native decode "
       "path)"},
      {"k differs", [](Rig& r) { r.g.experts_used = 5; }, "verify: geometry differs from the artifact's"},
      {"ssm state", [](Rig& r) { r.g.ssm_state = 64; }, "verify: geometry differs from the artifact's"},
      {"conv kernel", [](Rig& r) { r.g.conv_kernel = 3; }, "verify: geometry differs from the artifact's"},
      {"hc rank", [](Rig& r) { r.g.hc_rank = 256; }, "verify: geometry differs from the artifact's"},
      {"no head", [](Rig& r) { r.dense.entries.clear(); }, "verify: output.weight is missing"},
  };
  for (const Case& c : cases) {
    Rig r;
    c.edit(r);
    q4::VerifyEngine e;
    std::string error;
    EXPECT_FALSE(r.setup(e, 8, error)) << c.name;
    EXPECT_EQ(error, c.text) << c.name;
    q4::set_fused_hc_read(true);
  }
  // Without experts the tier is not needed.
  Rig r(0);
  r.tier = q4::TierView{};
  q4::VerifyEngine e;
  std::string error;
  EXPECT_TRUE(r.setup(e, 8, error)) << error;
  EXPECT_EQ(e.vocab_rows, 4096);
  EXPECT_TRUE(e.zero_doorbell());
}

TEST_F(VerifyEngineTest, LayerRangesAndHandOffBuffers) {
  int word = 0;
  struct Case {
    int64_t first, end;
    bool in, out, ok;
    int64_t stored_end;
  } cases[] = {
      {0, -1, false, false, true, 4},  // the whole model, no hand-off
      {0, 2, false, true, true, 2},    // first stage
      {2, 4, true, false, true, 4},    // last stage
      {1, 3, true, true, true, 3},     // middle stage
      {1, 3, true, false, false, 3},   // middle stage without its output
      {1, 3, false, true, false, 3},   // middle stage without its input
      {-1, 4, true, false, false, 4},
      {2, 2, true, true, false, 2},
      {0, 5, false, true, false, 5},
  };
  for (const Case& c : cases) {
    Rig r;
    q4::VerifyEngine e;
    e.first_layer = c.first;
    e.end_layer = c.end;
    e.handoff_in = c.in ? &word : nullptr;
    e.handoff_out = c.out ? &word : nullptr;
    std::string error;
    EXPECT_EQ(r.setup(e, 8, error), c.ok) << c.first << ".." << c.end << " " << error;
    EXPECT_EQ(e.end_layer, c.stored_end);
    if (!c.ok) {
      EXPECT_EQ(error, "verify: the stage's layer range or its hand-off buffers are wrong");
    }
  }
}

TEST_F(VerifyEngineTest, ZeroDoorbellFollowsTheStagesResidencyAndTheForceFlag) {
  struct Case {
    int64_t first, end;
    int out_layer;  // the layer whose expert 5 is out of VRAM, -1 none
    bool forced, ok;
  } cases[] = {
      {0, -1, -1, false, true}, {0, -1, 3, false, false}, {0, -1, 3, true, true},
      {0, 2, 3, false, true},  // the expert out lies past the stage
      {2, 4, 1, false, true},  {2, 4, 2, false, false},
  };
  int word = 0;
  for (const Case& c : cases) {
    Rig r;
    if (c.out_layer >= 0) r.table[static_cast<size_t>(c.out_layer * 16 + 5)] = -1;
    platform::trace_settings().force_zero_doorbell = c.forced;
    q4::VerifyEngine e;
    e.first_layer = c.first;
    e.end_layer = c.end;
    e.handoff_in = e.handoff_out = &word;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.setup(e, 8, error)) << error;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.zero_doorbell_ok, c.ok) << c.first << " " << c.out_layer;
    EXPECT_FALSE(e.doorbell_bank);
    EXPECT_EQ(e.zero_doorbell(), c.ok);
    EXPECT_EQ(log.find("(100% VRAM resident: zero-doorbell graph)") != std::string::npos, c.ok) << log;
    EXPECT_NE(log.find("window up to 8 tokens, "), std::string::npos) << log;
  }
}

TEST_F(VerifyEngineTest, SlotOffsetsAreCopiedOnlyForAZeroDoorbellStage) {
  const uint64_t offsets[3] = {0, 8192, 65536};
  for (bool resident : {true, false}) {
    Rig r;
    if (!resident) r.table[7] = -1;
    r.tier.slot_offsets = offsets;
    r.tier.slot_offsets_len = 3;
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(r.setup(e, 8, error)) << error;
    ASSERT_EQ(e.slot_offsets_dev != nullptr, resident);
    if (resident) {
      uint64_t back[3] = {};
      cudaMemcpy(back, e.slot_offsets_dev, sizeof(back), cudaMemcpyDeviceToHost);
      EXPECT_EQ(back[2], 65536u);
    }
  }
}

TEST_F(VerifyEngineTest, ArenaAndMappedWordsAreCarvedApartAndZeroed) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  // The pieces lie in carve order, 256-byte aligned, inside the arena.
  const auto* first = reinterpret_cast<const uint8_t*>(e.pieces.token_ids);
  const auto* last = static_cast<const uint8_t*>(e.pieces.head_q8);
  EXPECT_EQ(first, e.arena);
  EXPECT_LT(last, static_cast<const uint8_t*>(e.arena) + e.arena_bytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.pieces.logits) % 256, 0u);
  // T x vocab_rows floats of logits lie before the next piece.
  EXPECT_GE(static_cast<uint8_t*>(e.pieces.ple_states) - static_cast<uint8_t*>(e.pieces.logits), 8 * 4096 * 4);
  EXPECT_EQ(e.pieces.head_scratch, nullptr);  // no head on this card
  // The plan block: O = k T = 32, P = 102, 5 O + P + 2 words.
  EXPECT_EQ(e.plan_rows, 32);
  EXPECT_EQ(e.plan_words, 5 * 32 + 102 + 2);
  EXPECT_EQ(e.plan_map.bytes, static_cast<uint64_t>(5 * 32 + 102) * 4 + 72);
  EXPECT_EQ(e.plan_views[2] - e.plan_views[0], 32 + 5);
  EXPECT_EQ(e.plan_views[6] - e.plan_views[0], 4 * 32 + 102);
  EXPECT_EQ(e.routed_rows_map.bytes, 4u * 2560 * 8 * 4);
  EXPECT_EQ(e.pcie_budget, 48);
  EXPECT_EQ(e.qsa_candidates, 2048 + 4 - 1);
  EXPECT_EQ(e.qsa_pooled_rows, 64 / 4 + 2);
  EXPECT_EQ(e.split_ways, e.sm_count < 160 ? 8u : 4u);
  float two = 0.0f;
  cudaMemcpy(&two, static_cast<uint8_t*>(e.commit_scratch) + 1280, 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(two, 2.0f);
  std::vector<uint8_t> back(4096);
  cudaMemcpy(back.data(), e.pieces.logits, back.size(), cudaMemcpyDeviceToHost);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), 4096);
  EXPECT_NE(e.stream, nullptr);
  EXPECT_NE(e.qsa_events[4], nullptr);
  EXPECT_NE(e.lazy_events[1], nullptr);
}

TEST_F(VerifyEngineTest, FailedAllocationsStopSetUpWithTheirTexts) {
  struct Case {
    hostcuda::FaultSite site;
    int nth;
    std::string text;
  } cases[] = {
      {hostcuda::FaultSite::host_alloc, 1, "verify: mapped staging allocation failed"},
      {hostcuda::FaultSite::host_alloc, 20, "verify: mapped staging allocation failed"},
      {hostcuda::FaultSite::host_alloc, 21, "verify: mapped plan allocation failed"},
      {hostcuda::FaultSite::device_alloc, 1, "verify: the device arena ("},
  };
  {
    // The once-per-card preparations run first, so that the counts below are set-up's own.
    Rig warm;
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(warm.setup(e, 8, error)) << error;
  }
  for (const Case& c : cases) {
    Rig r;
    auto e = std::make_unique<q4::VerifyEngine>();
    std::string error;
    hostcuda::inject_fault(c.site, c.nth);
    EXPECT_FALSE(r.setup(*e, 8, error)) << c.nth;
    hostcuda::clear_faults();
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
    if (c.site == hostcuda::FaultSite::device_alloc) {
      EXPECT_EQ(error, "verify: the device arena (" + std::to_string(e->carve(nullptr) >> 20) + " MiB) does not fit");
    }
    e.reset();  // destruction releases what was created
  }
  // The optional layer waits: a failed allocation turns them off.
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 2);
  EXPECT_TRUE(r.setup(e, 8, error)) << error;
  EXPECT_EQ(e.layer_waits, nullptr);
}

// Every stream and event of the engine is created in a fixed order; a refused creation stops
// set-up with the text of its group (the compute pair, the side branches, the commit stream with
// its scratch, the lazy commit, the window events, the attention branches), and the half-built
// engine is released by its destruction. Streams: compute 1, mix 2, side 3-4, route 5, PLE 6,
// commit 7, lazy 8, attention 9-11. Events: side 1, route 2-3, PLE 4-5, commit 6, lazy 7-8,
// window, fork, join and route fork 9-12, attention 13-17. Device allocations: the arena 1, the
// layer waits 2, the commit scratch 3.
TEST_F(VerifyEngineTest, RefusedStreamsAndEventsStopSetUpWithTheirGroupsText) {
  struct Case {
    hostcuda::FaultSite site;
    int nth;
    const char* text;
  } cases[] = {
      {hostcuda::FaultSite::stream_create, 1, "verify: stream create failed"},
      {hostcuda::FaultSite::stream_create, 2, "verify: stream create failed"},
      {hostcuda::FaultSite::stream_create, 3, "verify: side stream create failed"},
      {hostcuda::FaultSite::stream_create, 6, "verify: side stream create failed"},
      {hostcuda::FaultSite::stream_create, 7, "verify: commit stream create failed"},
      {hostcuda::FaultSite::stream_create, 8, "verify: lazy commit stream create failed"},
      {hostcuda::FaultSite::stream_create, 9, "verify: QSA branch stream create failed"},
      {hostcuda::FaultSite::event_create, 1, "verify: side stream create failed"},
      {hostcuda::FaultSite::event_create, 6, "verify: commit stream create failed"},
      {hostcuda::FaultSite::event_create, 7, "verify: lazy commit stream create failed"},
      {hostcuda::FaultSite::event_create, 9, "verify: event create failed"},
      {hostcuda::FaultSite::event_create, 13, "verify: QSA branch stream create failed"},
      {hostcuda::FaultSite::event_create, 17, "verify: QSA branch stream create failed"},
      {hostcuda::FaultSite::device_alloc, 3, "verify: commit stream create failed"},
  };
  {
    // The once-per-card preparations run first, so that the counts below are set-up's own.
    Rig warm;
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(warm.setup(e, 8, error)) << error;
  }
  for (const Case& c : cases) {
    Rig r;
    auto e = std::make_unique<q4::VerifyEngine>();
    std::string error;
    hostcuda::inject_fault(c.site, c.nth);
    EXPECT_FALSE(r.setup(*e, 8, error)) << static_cast<int>(c.site) << " " << c.nth;
    hostcuda::clear_faults();
    EXPECT_EQ(error, c.text) << static_cast<int>(c.site) << " " << c.nth;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the refusal is not left pending
    e.reset();  // destruction releases what was created
  }
  // One creation more than set-up makes: nothing is refused.
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  hostcuda::inject_fault(hostcuda::FaultSite::stream_create, 12);
  hostcuda::inject_fault(hostcuda::FaultSite::event_create, 18);
  EXPECT_TRUE(r.setup(e, 8, error)) << error;
  hostcuda::clear_faults();
}

TEST_F(VerifyEngineTest, TheSeventeenthEngineIsOnlyTheLatest) {
  Rig r;
  std::vector<std::unique_ptr<q4::VerifyEngine>> engines;
  std::string error;
  for (int i = 0; i < 17; ++i) {
    engines.push_back(std::make_unique<q4::VerifyEngine>());
    ASSERT_TRUE(r.setup(*engines.back(), 2, error)) << error;
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q4::verify_registered(i), engines[static_cast<size_t>(i)].get());
  EXPECT_EQ(q4::verify_latest(), engines[16].get());
  // The stall report prints the listed engines' lines: 16, then 15 once one has gone (the 17th
  // takes no slot that frees later).
  auto report_lines = [] {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    q4::verify_stall_report(f);
    std::fclose(f);
    const std::string report(text, size);
    std::free(text);
    int lines = 0;
    for (size_t at = report.find("  verify window"); at != std::string::npos; at = report.find("  verify window", at + 1))
      ++lines;
    return lines;
  };
  EXPECT_EQ(report_lines(), 16);
  engines[3].reset();
  EXPECT_EQ(q4::verify_registered(3), nullptr);
  EXPECT_EQ(report_lines(), 15);
  engines[16].reset();
  EXPECT_EQ(q4::verify_latest(), nullptr);
  engines.clear();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q4::verify_registered(i), nullptr);
}

TEST_F(VerifyEngineTest, TheBankLinesFollowExpertsLeavingAndReturning) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  testing::internal::CaptureStderr();
  e.choose_graph();  // unchanged: no line
  r.table[3 * 16 + 2] = -1;
  e.choose_graph();
  e.choose_graph();  // already in force: no second line
  EXPECT_TRUE(e.doorbell_bank);
  EXPECT_FALSE(e.zero_doorbell());
  r.table[3 * 16 + 2] = 9;
  e.choose_graph();
  EXPECT_FALSE(e.doorbell_bank);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string out = "layers [0, 4) have experts out of VRAM: the doorbell graph runs the windows";
  const std::string back = "layers [0, 4) are 100% VRAM resident again: the zero-doorbell graph";
  ASSERT_NE(log.find(out), std::string::npos) << log;
  EXPECT_EQ(log.find(out, log.find(out) + 1), std::string::npos) << log;
  EXPECT_NE(log.find(back), std::string::npos) << log;

  // Forced, or never all resident: the bank never changes.
  for (bool forced : {true, false}) {
    Rig f;
    if (!forced) f.table[0] = -1;
    platform::trace_settings().force_zero_doorbell = forced;
    q4::VerifyEngine z;
    ASSERT_TRUE(f.setup(z, 8, error)) << error;
    f.table[5] = -1;
    testing::internal::CaptureStderr();
    z.choose_graph();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("layers ["), std::string::npos);
    EXPECT_FALSE(z.doorbell_bank);
  }
}

// An executable graph of an empty graph (something for the banks to hold).
cudaGraphExec_t graph_exec() {
  cudaGraph_t g = nullptr;
  cudaGraphCreate(&g, 0);
  cudaGraphExec_t exec = nullptr;
  cudaGraphInstantiate(&exec, g, 0);
  cudaGraphDestroy(g);
  return exec;
}

TEST_F(VerifyEngineTest, BindingKeepsLendsAndMarksGraphSets) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  q4::NativeState a, b, c;
  EXPECT_FALSE(e.bind_session(nullptr, error, false));
  EXPECT_EQ(error, "verify: bind_session without a session");
  // The own session's graphs, one of them already stale.
  const cudaGraphExec_t own1 = e.zero_bank[1] = graph_exec();
  const cudaGraphExec_t own_commit = e.commit_graph = graph_exec();
  e.zero_stale[1] = true;
  EXPECT_EQ(e.cached_sets(), 0);
  // B with fresh: no graphs; its own graphs go away under B.
  ASSERT_TRUE(e.bind_session(&b, error, true));
  EXPECT_EQ(e.zero_bank[1], nullptr);
  EXPECT_EQ(e.commit_graph, nullptr);
  const cudaGraphExec_t b1 = e.zero_bank[1] = graph_exec();
  const cudaGraphExec_t b2 = e.door_bank[2] = graph_exec();
  EXPECT_EQ(e.cached_sets(), 1);
  ASSERT_TRUE(e.bind_session(&b, error, false));  // already bound: nothing
  EXPECT_EQ(e.zero_bank[1], b1);
  // Own session back: its set with the flags it had.
  ASSERT_TRUE(e.bind_session(&r.state, error, false));
  EXPECT_EQ(e.zero_bank[1], own1);
  EXPECT_TRUE(e.zero_stale[1]);
  EXPECT_EQ(e.commit_graph, own_commit);
  EXPECT_FALSE(e.commit_stale);
  EXPECT_EQ(e.cached_sets(), 1);  // B's set
  // A, not fresh: takes B's set (the only lendable one), every graph stale.
  ASSERT_TRUE(e.bind_session(&a, error, false));
  EXPECT_EQ(e.zero_bank[1], b1);
  EXPECT_EQ(e.door_bank[2], b2);
  EXPECT_TRUE(e.zero_stale[1]);
  EXPECT_TRUE(e.door_stale[2]);
  EXPECT_FALSE(e.zero_stale[2]);  // no graph, never stale
  e.zero_stale[1] = false;        // as if updated on A's first window
  e.door_stale[2] = false;
  // C while A holds the graphs: A's set goes away; C takes it (the own set is never lent).
  ASSERT_TRUE(e.bind_session(&c, error, false));
  EXPECT_EQ(e.zero_bank[1], b1);
  EXPECT_TRUE(e.zero_stale[1]);
  EXPECT_EQ(e.cached_sets(), 1);  // C's borrowed set
  // B returns: its set went to A and on to C; C's set is put away and lent to B.
  ASSERT_TRUE(e.bind_session(&b, error, false));
  EXPECT_EQ(e.zero_bank[1], b1);
  EXPECT_TRUE(e.zero_stale[1]);
  EXPECT_EQ(e.cached_sets(), 1);
  ASSERT_TRUE(e.bind_session(&r.state, error, false));
  EXPECT_EQ(e.zero_bank[1], own1);
}

TEST_F(VerifyEngineTest, LendingPicksTheOldestSet) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  q4::NativeState a, b, c;
  ASSERT_TRUE(e.bind_session(&a, error, true));
  const cudaGraphExec_t ga = e.zero_bank[1] = graph_exec();
  ASSERT_TRUE(e.bind_session(&b, error, true));
  const cudaGraphExec_t gb = e.zero_bank[1] = graph_exec();
  ASSERT_TRUE(e.bind_session(&r.state, error, false));
  EXPECT_EQ(e.cached_sets(), 2);
  ASSERT_TRUE(e.bind_session(&c, error, false));
  EXPECT_EQ(e.zero_bank[1], ga);  // A's set was put away first
  ASSERT_TRUE(e.bind_session(&b, error, false));
  EXPECT_EQ(e.zero_bank[1], gb);  // B's own set, as saved: not stale
  EXPECT_FALSE(e.zero_stale[1]);
}

// A window body that zeroes the logits' first T floats; refuses while programmatic dependent
// launch is allowed and `refuse_pdl` is set, or always when `refuse_all` is set.
struct Body {
  int calls = 0, pdl_calls = 0;
  bool refuse_pdl = false, refuse_all = false;
  void install(q4::VerifyEngine& e) {
    e.window_body = [this](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string& error) {
      ++calls;
      if (v.pdl_live) ++pdl_calls;
      if (refuse_all || (refuse_pdl && v.pdl_live)) {
        error = "bad launch";
        return false;
      }
      return cudaMemsetAsync(v.pieces.logits, 0, static_cast<size_t>(tokens) * 4, on) == cudaSuccess;
    };
  }
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(VerifyEngineTest, PdlFailureFallsBackOnceAndLaterFailuresAreErrors) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  Body body;
  body.refuse_pdl = true;
  body.install(e);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(e.capture_window(3, error)) << error;
  ASSERT_TRUE(e.capture_window(4, error)) << error;
  ASSERT_TRUE(e.capture_window(4, error)) << error;  // present: no capture
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(e.pdl_off);
  EXPECT_EQ(body.calls, 3);
  EXPECT_EQ(body.pdl_calls, 1);
  EXPECT_EQ(count_of(log, "the 3-token window failed with programmatic dependent launch (bad launch): capturing it "
                          "without"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "programmatic dependent launch ("), 1) << log;
  EXPECT_NE(log.find("captured the 3-token window (upload no error, sync no error)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("captured the 4-token window (upload no error, sync no error)\n"), std::string::npos) << log;
  EXPECT_NE(e.zero_bank[3], nullptr);
  EXPECT_EQ(e.door_bank[3], nullptr);
  // With PDL off a failing body is an error, with no second fallback.
  body.refuse_all = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(e.capture_window(5, error));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "bad launch");
  EXPECT_EQ(log.find("programmatic dependent launch"), std::string::npos) << log;
  EXPECT_EQ(e.zero_bank[5], nullptr);
}

TEST_F(VerifyEngineTest, AFailedInstantiationFallsBackAndABankIsCapturedInOrder) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 3, error)) << error;
  Body body;
  body.install(e);
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(e.capture_bank(error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "the 1-token window failed with programmatic dependent launch ("), 1) << log;
  EXPECT_TRUE(e.pdl_off);
  for (int t = 1; t <= 3; ++t) EXPECT_NE(e.zero_bank[static_cast<size_t>(t)], nullptr) << t;
  EXPECT_EQ(e.zero_bank[4], nullptr);  // the bank stops at the capacity
  // A second failure to instantiate, with PDL off, is an error.
  e.zero_bank[2] = nullptr;
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  EXPECT_FALSE(e.capture_window(2, error));
  EXPECT_EQ(error.rfind("verify: instantiate: ", 0), 0u) << error;
}

TEST_F(VerifyEngineTest, ALentStaleGraphIsUpdatedInPlaceWithoutALine) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 8, error)) << error;
  Body body;
  body.install(e);
  q4::NativeState a, b;
  ASSERT_TRUE(e.bind_session(&a, error, false));
  ASSERT_TRUE(e.capture_window(2, error)) << error;
  const cudaGraphExec_t made = e.zero_bank[2];
  ASSERT_TRUE(e.bind_session(&b, error, false));  // lent A's set
  ASSERT_EQ(e.zero_bank[2], made);
  ASSERT_TRUE(e.zero_stale[2]);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(e.capture_window(2, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("captured"), std::string::npos) << log;
  EXPECT_EQ(e.zero_bank[2], made);
  EXPECT_FALSE(e.zero_stale[2]);
  EXPECT_EQ(body.calls, 2);
  // The doorbell bank in force: its own slot is captured.
  r.table[0] = -1;
  e.choose_graph();
  ASSERT_TRUE(e.capture_window(2, error)) << error;
  EXPECT_NE(e.door_bank[2], nullptr);
  EXPECT_NE(e.door_bank[2], made);
}

TEST_F(VerifyEngineTest, CaptureWindowsCapturesForASessionAndBindsThePreviousOneAgain) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 4, error)) << error;
  Body body;
  body.install(e);
  // The commit graph is captured with the windows: it needs the attention layer's key norm and
  // each session's indexer state (only recorded here, never run).
  float marker[4] = {};
  r.dense.entries["blk.3.indexer.k_norm.weight"].address = reinterpret_cast<uint64_t>(marker);
  q4::NativeState a;
  q4::NativeState b;
  for (q4::NativeState* s : {&a, &b}) {
    s->qsa_layers.resize(1);
    s->qsa_layers[0].pooled_keys = marker;
    s->qsa_layers[0].cells = 64;
    s->qsa_layers[0].pooled_stride = r.g.idx_dim;
  }
  ASSERT_TRUE(e.capture_windows(&a, error, true)) << error;
  EXPECT_NE(e.graph_sets.at(&a).graphs[18], nullptr);  // A's commit graph was put away with its windows
  EXPECT_EQ(e.state, &r.state);
  EXPECT_EQ(e.zero_bank[1], nullptr);  // the own session has none
  EXPECT_EQ(body.calls, 4);            // 1..4 tokens for A
  EXPECT_EQ(e.cached_sets(), 1);
  ASSERT_TRUE(e.bind_session(&a, error, false));
  for (int t = 1; t <= 4; ++t) {
    EXPECT_NE(e.zero_bank[static_cast<size_t>(t)], nullptr) << t;
    EXPECT_FALSE(e.zero_stale[static_cast<size_t>(t)]) << t;
  }
  // A failed capture still binds the previous session again.
  ASSERT_TRUE(e.bind_session(&r.state, error, false));
  body.refuse_all = true;
  EXPECT_FALSE(e.capture_windows(&b, error, true));
  EXPECT_EQ(error, "bad launch");
  EXPECT_EQ(e.state, &r.state);
}

TEST_F(VerifyEngineTest, EvictionGivesUpTheOldestOtherRowCountOfTheBankInForce) {
  Rig r;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(r.setup(e, 16, error)) << error;
  e.window_tokens = 3;
  for (int32_t rows : {2, 3, 4, 8}) {
    e.batch_graphs[e.batch_key(rows)] = graph_exec();
    e.batch_commit_graphs[rows] = graph_exec();
  }
  e.batch_last_use = {{2, 50}, {3, 1}, {4, 0}, {8, 20}};
  testing::internal::CaptureStderr();
  // Never 4 itself, never the current window's 3: 8 has the older stamp of the rest.
  EXPECT_TRUE(e.drop_batch_graphs(4));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "the device is full: the 8-row batch window's graphs are given up for the 4-row one's"),
            std::string::npos);
  EXPECT_EQ(e.batch_graphs.count(e.batch_key(8)), 0u);
  EXPECT_EQ(e.batch_commit_graphs.count(8), 0u);
  EXPECT_EQ(e.batch_last_use.count(8), 0u);
  EXPECT_TRUE(e.drop_batch_graphs(4));  // then 2
  EXPECT_EQ(e.batch_graphs.count(e.batch_key(2)), 0u);
  EXPECT_FALSE(e.drop_batch_graphs(4));  // only 3 and 4 are left
  EXPECT_EQ(e.batch_graphs.size(), 2u);
  // A graph of the other bank is picked but only the bank in force's is freed.
  e.batch_graphs[(uint64_t{1} << 63) | (uint64_t{6} << 32)] = graph_exec();
  EXPECT_TRUE(e.drop_batch_graphs(4));
  EXPECT_EQ(e.batch_graphs.size(), 3u);
}

// A slot session carved like the rig's stage: one attention layer (layer 3).
std::unique_ptr<q4::NativeState> slot_like(const q4::NativeState& stage) {
  auto s = std::make_unique<q4::NativeState>();
  s->layer_begin = stage.layer_begin;
  s->layer_end = stage.layer_end;
  s->gdn_first = stage.gdn_first;
  s->qsa_first = stage.qsa_first;
  s->cells = stage.cells;
  s->qsa_layers.resize(1);
  s->qsa_layers[0].cells = stage.cells;
  s->qsa_layers[0].is_int8 = 1;
  return s;
}

TEST_F(VerifyEngineTest, SlotChecksRefuseWithTheirTexts) {
  const std::string carve = "verify: a slot's session is not carved like the stage's own (layer range, a context at most the stage's)";
  const std::string formats = "verify: batch windows need INT8, K8V5 or resident FP16 K/V";
  struct Case {
    const char* name;
    int count;
    void (*edit)(q4::NativeState&);
    std::string text;
  } cases[] = {
      {"no slots", 0, nullptr, "verify: init_slots needs 1..64 sessions"},
      {"65 slots", 65, nullptr, "verify: init_slots needs 1..64 sessions"},
      {"longer context", 2, [](q4::NativeState& s) { s.cells = 65; }, carve},
      {"other range", 2, [](q4::NativeState& s) { s.layer_end = 3; }, carve},
      {"other gdn first", 2, [](q4::NativeState& s) { s.gdn_first = 1; }, carve},
      {"q4", 2, [](q4::NativeState& s) { s.qsa_layers[0].is_q4 = 1; }, formats},
      {"k8v4", 2, [](q4::NativeState& s) { s.qsa_layers[0].is_k8v4 = 1; }, formats},
      {"rotated int8", 2, [](q4::NativeState& s) { s.qsa_layers[0].rotated = 1; }, formats},
      {"ring", 2, [](q4::NativeState& s) { s.qsa_layers[0].mode = q4::kKvRing; }, formats},
      {"streamed int8, 1023 blocks", 2,
       [](q4::NativeState& s) {
         s.qsa_layers[0].mode = q4::kKvStreamed;
         s.qsa_layers[0].ring_blocks = 1023;
       },
       "verify: a streamed slot holds too few pages for the resolve; raise --kv-resident"},
      {"streamed fp16", 2,
       [](q4::NativeState& s) {
         s.qsa_layers[0].is_int8 = 0;
         s.qsa_layers[0].mode = q4::kKvStreamed;
         s.qsa_layers[0].ring_blocks = 4096;
       },
       "verify: a batch window's FP16 K/V must be resident (drop --kv-resident)"},
  };
  for (const Case& c : cases) {
    Rig r;
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(r.setup(e, 8, error)) << error;
    std::vector<std::unique_ptr<q4::NativeState>> owned;
    std::vector<q4::NativeState*> slots;
    for (int i = 0; i < c.count; ++i) {
      owned.push_back(slot_like(r.state));
      slots.push_back(owned.back().get());
    }
    if (c.edit != nullptr) c.edit(*owned.back());
    EXPECT_FALSE(e.init_slots(slots, error)) << c.name;
    EXPECT_EQ(error, c.text) << c.name;
  }
  q4::VerifyEngine bare;
  std::string error;
  q4::NativeState one;
  EXPECT_FALSE(bare.init_slots({&one}, error));
  EXPECT_EQ(error, "verify: init_slots before init");
}

TEST_F(VerifyEngineTest, SlotRecordsHoldEachSlotsLayerAndItsCarrySlice) {
  for (int64_t blocks : {int64_t{0}, int64_t{1024}}) {
    Rig r;
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(r.setup(e, 8, error)) << error;
    std::vector<std::unique_ptr<q4::NativeState>> owned;
    std::vector<q4::NativeState*> slots;
    std::vector<float> ple(3);
    for (int i = 0; i < 3; ++i) {
      owned.push_back(slot_like(r.state));
      q4::QsaLayerState& q = owned.back()->qsa_layers[0];
      q.k_int8 = &ple[static_cast<size_t>(i)];
      q.cells = 60 + i;
      q.pooled_stride = 16;
      owned.back()->ple_state = &ple[static_cast<size_t>(i)];
      slots.push_back(owned.back().get());
    }
    if (blocks > 0) {
      owned[1]->qsa_layers[0].mode = q4::kKvStreamed;
      owned[1]->qsa_layers[0].ring_blocks = blocks;
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.init_slots(slots, error)) << error;
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = std::string("batch windows of up to 3 sequences (layers [0, 4))") +
                             (blocks > 0 ? ", the slots' K/V streamed from RAM" : "");
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    EXPECT_EQ(e.slots_streamed, blocks > 0);
    EXPECT_EQ(e.seg_heads, 3);
    EXPECT_EQ(static_cast<int32_t*>(e.seg_head_map.host)[2 * 10 + 3], 1);
    EXPECT_EQ(static_cast<int32_t*>(e.seg_head_map.host)[2 * 10 + 2], 0);
    EXPECT_EQ(e.slot_windows.size(), 3u);
    EXPECT_EQ(e.batch_sessions, slots);
    ASSERT_EQ(e.slot_kv_tables.size(), 1u);
    std::vector<q4::SlotKvRecord> back(3);
    cudaMemcpy(back.data(), reinterpret_cast<void*>(e.slot_kv_tables[0]), 3 * sizeof(q4::SlotKvRecord),
               cudaMemcpyDeviceToHost);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(back[static_cast<size_t>(i)].k_int8, &ple[static_cast<size_t>(i)]);
      EXPECT_EQ(back[static_cast<size_t>(i)].cells, 60 + i);
      EXPECT_EQ(back[static_cast<size_t>(i)].pooled_stride, 16);
      EXPECT_EQ(back[static_cast<size_t>(i)].carry, e.batch_carry + i * 1 * 3 * 128);
    }
    std::vector<float*> table(3);
    cudaMemcpy(table.data(), e.slot_ple_table, 24, cudaMemcpyDeviceToHost);
    EXPECT_EQ(table[2], &ple[2]);
  }
}

// An engine with three slot sessions (context 64) whose batch window body only copies the
// batch records in, as the window graph's input step does.
struct BatchRig {
  Rig r;
  q4::VerifyEngine e;
  std::vector<std::unique_ptr<q4::NativeState>> owned;
  std::vector<uint8_t> gdn[3];
  int bodies = 0;
  float* norm = nullptr;
  ~BatchRig() {
    e.shutdown();
    cudaFree(norm);
  }
  bool setup(std::string& error) {
    // The batch commit reads the attention layer's indexer key norm.
    cudaMalloc(reinterpret_cast<void**>(&norm), static_cast<size_t>(r.g.idx_dim) * 4);
    pack::DenseTensor t;
    t.address = reinterpret_cast<uint64_t>(norm);
    t.ne0 = r.g.idx_dim;
    r.dense.entries["blk.3.indexer.k_norm.weight"] = t;
    if (!r.setup(e, 8, error)) return false;
    std::vector<q4::NativeState*> slots;
    for (int i = 0; i < 3; ++i) {
      owned.push_back(slot_like(r.state));
      gdn[i].resize(16);
      owned.back()->gdn_states = gdn[i].data();
      owned.back()->token_hist = {100 + i, 200 + i};
      slots.push_back(owned.back().get());
    }
    e.window_body = [this](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string& err) {
      ++bodies;
      if (!v.batch_recording) {
        err = "not a batch window";
        return false;
      }
      q4::WindowBuilder b(v, tokens, on, err);
      return b.batch_inputs();
    };
    return e.init_slots(slots, error);
  }
};

TEST_F(VerifyEngineTest, BatchPreparationRefusesBadSegmentsBeforeCapturingAnything) {
  const std::string rows = "verify: batch rows out of range (init_slots)";
  const std::string bad = "verify: a batch segment's slot is out of range or twice, or its length is empty";
  struct Case {
    const char* name;
    std::vector<int32_t> slots, counts;
    std::vector<int64_t> positions;
    void (*edit)(q4::VerifyEngine&);
    std::string text;  // empty: accepted
  } cases[] = {
      {"no segment", {}, {}, {}, nullptr, rows},
      {"nine rows", {0, 1}, {5, 4}, {0, 0}, nullptr, rows},
      {"eight rows", {0, 1}, {5, 3}, {0, 0}, nullptr, ""},
      {"one row each", {2, 0, 1}, {}, {0, 3, 63}, nullptr, ""},
      {"slot 3 of 3", {0, 3}, {1, 1}, {0, 0}, nullptr, bad},
      {"slot -1", {-1}, {1}, {0}, nullptr, bad},
      {"a slot twice", {1, 1}, {1, 1}, {0, 4}, nullptr, bad},
      {"an empty segment", {0, 1}, {0, 2}, {0, 0}, nullptr, bad},
      {"past the context", {0, 1}, {1, 2}, {0, 63}, nullptr, "verify: slot 1 runs past its context"},
      {"before the context", {2}, {1}, {-1}, nullptr, "verify: slot 2 runs past its context"},
      {"hung", {0}, {1}, {0}, [](q4::VerifyEngine& v) { v.hung.store(1); },
       "verify: an earlier window never finished on the GPU; restart the engine"},
      {"early commit never kept", {0}, {1}, {0}, [](q4::VerifyEngine& v) { v.early_mismatch = 1; },
       "verify: commit_early committed a window the session never kept"},
  };
  for (const Case& c : cases) {
    BatchRig b;
    std::string error;
    ASSERT_TRUE(b.setup(error)) << error;
    if (c.edit != nullptr) c.edit(b.e);
    const std::vector<int32_t> ids(8, 7);
    const auto n = static_cast<int32_t>(c.slots.size());
    testing::internal::CaptureStderr();
    const bool ok = b.e.prepare_batch(c.slots.data(), c.counts.empty() ? nullptr : c.counts.data(), n, ids.data(),
                                      c.positions.data(), error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.text.empty()) << c.name << ": " << error;
    if (!c.text.empty()) {
      EXPECT_EQ(error, c.text) << c.name;
      EXPECT_TRUE(b.e.batch_graphs.empty()) << c.name;
      EXPECT_EQ(b.bodies, 0) << c.name;
      EXPECT_EQ(b.e.batch_last, 0) << c.name;
    } else {
      int32_t R = 0;
      for (size_t j = 0; j < c.slots.size(); ++j) R += c.counts.empty() ? 1 : c.counts[j];
      EXPECT_EQ(b.e.window_tokens, R) << c.name;
      EXPECT_EQ(b.e.batch_segments, n) << c.name;
      EXPECT_EQ(b.e.batch_last, 1) << c.name;
      EXPECT_NE(b.e.batch_graphs[b.e.batch_key(R)], nullptr) << c.name;
      EXPECT_NE(b.e.batch_commit_graphs[R], nullptr) << c.name;
      EXPECT_EQ(b.e.batch_last_use[R], b.e.batch_clock) << c.name;
    }
  }
  // Nothing to commit before a batch window.
  BatchRig b;
  std::string error;
  ASSERT_TRUE(b.setup(error)) << error;
  EXPECT_FALSE(b.e.commit_slots(nullptr, error));
  EXPECT_EQ(error, "verify: commit_slots without a batch window");
}

// The rows, segment and commit records the host prepares, and the window's own copy of them:
// two windows of the same row count with other segments must each read their own table (a copy
// made once, or by the commit after the window, leaves the first window's or no table).
TEST_F(VerifyEngineTest, BatchWindowsReadTheSlotTableTheirPreparationWrote) {
  BatchRig b;
  std::string error;
  ASSERT_TRUE(b.setup(error)) << error;
  q4::VerifyEngine& e = b.e;
  e.slot_pos_offsets = {0, 0, 100};
  const q4::StateGeometry& g = e.geometry;
  const kernels::QsaShapes shapes = q4::qsa_shape_from_geometry(g);
  struct Window {
    std::vector<int32_t> slots, counts;
    std::vector<int64_t> positions;
  } windows[] = {{{2, 0}, {3, 2}, {10, 4}}, {{1, 0, 2}, {1, 1, 3}, {60, 0, 61}}};
  int launches = 0;
  for (const Window& w : windows) {
    const auto n = static_cast<int32_t>(w.slots.size());
    std::vector<int32_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(1000 + 10 * launches + i);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.prepare_batch(w.slots.data(), w.counts.data(), n, ids.data(), w.positions.data(), error)) << error;
    const std::string log = testing::internal::GetCapturedStderr();
    // The same row count keeps its graph: captured once.
    EXPECT_EQ(b.bodies, 1);
    if (launches == 0) {
      EXPECT_NE(log.find("captured the batch window for 5 rows"), std::string::npos) << log;
    }
    // The expected records, built here from the segments alone.
    std::vector<kernels::QsaSegRun> runs(2 * kernels::kQsaSegEntries, kernels::QsaSegRun{-1, 0, 0, 0});
    std::vector<int32_t> seg_words(10 * 5, 0);
    for (int32_t j = 0, m = 0; j < n; ++j) {
      const int32_t s = w.slots[j], G = w.counts[j];
      runs[kernels::kQsaSegEntries + j] = {s, m, G, 0};
      const int32_t* commit = static_cast<const int32_t*>(e.batch_commit_map.host) + s * (8 + 2);
      EXPECT_EQ(commit[0], G);
      EXPECT_EQ(commit[1], G - 1);
      for (int l = 0; l < 8; ++l) EXPECT_EQ(commit[2 + l], l < G ? w.positions[j] + l : -1) << "slot " << s;
      for (int32_t a = 0; a < G; ++a, ++m) {
        runs[m] = {s, m - a, G, 0};
        const uint64_t base = reinterpret_cast<uint64_t>(b.gdn[s].data());
        int32_t* r = seg_words.data() + 10 * m;
        std::memcpy(r, &base, 8);
        r[2] = m - a, r[3] = a, r[4] = G, r[5] = G, r[6] = s, r[7] = static_cast<int32_t>(w.positions[j] + a);
        EXPECT_EQ(static_cast<const int32_t*>(e.tokens_map.host)[m], ids[m]);
        EXPECT_EQ(e.row_slots[m], s);
        EXPECT_EQ(e.batch_positions[m], w.positions[j] + a);
        kernels::QsaStep want{};
        kernels::qsa_step_fill(&want, w.positions[j] + a, shapes);
        EXPECT_EQ(std::memcmp(static_cast<const kernels::QsaStep*>(e.rows16_map.host) + m, &want, sizeof(want)), 0)
            << "row " << m;
        const int32_t h = static_cast<int32_t>(w.positions[j] + a + (s == 2 ? 100 : 0));
        const auto* heads = static_cast<const int32_t*>(e.heads_map.host);
        EXPECT_EQ(heads[m * g.heads + g.heads - 1], h) << "row " << m;
        EXPECT_EQ(heads[8 * g.heads + m * g.kv_heads], h) << "row " << m;
        EXPECT_EQ(heads[8 * (g.heads + g.kv_heads) + m * g.idx_heads + g.idx_heads - 1], h) << "row " << m;
      }
    }
    EXPECT_EQ(e.batch_slot_ids, w.slots);
    EXPECT_EQ(e.batch_seg_rows, w.counts);
    // Segment heads: the segments' first rows, the rest zeroed with their fourth word 1.
    std::vector<int32_t> heads_want(10 * 3, 0);
    for (int32_t j = 0, m = 0; j < 3; ++j) {
      if (j < n) {
        std::memcpy(heads_want.data() + 10 * j, seg_words.data() + 10 * m, 40);
        m += w.counts[j];
      } else {
        heads_want[10 * j + 3] = 1;
      }
    }
    ASSERT_EQ(cudaGraphLaunch(e.batch_graphs[e.batch_key(5)], e.stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(e.stream), cudaSuccess);
    ++launches;
    std::vector<kernels::QsaSegRun> got(2 * kernels::kQsaSegEntries);
    ASSERT_EQ(cudaMemcpy(got.data(), e.batch_qsa_table, got.size() * 16, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(static_cast<uint8_t*>(e.batch_qsa_table_half), static_cast<uint8_t*>(e.batch_qsa_table) + 4096);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, runs[i].slot) << "entry " << i << " after window " << launches;
      EXPECT_EQ(got[i].first_row, runs[i].first_row) << "entry " << i << " after window " << launches;
      EXPECT_EQ(got[i].n_rows, runs[i].n_rows) << "entry " << i << " after window " << launches;
    }
    std::vector<int32_t> segs_got(10 * 5), heads_got(10 * 3);
    ASSERT_EQ(cudaMemcpy(segs_got.data(), e.batch_seg_table, 200, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(heads_got.data(), e.batch_seg_heads, 120, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(segs_got, seg_words) << "after window " << launches;
    EXPECT_EQ(heads_got, heads_want) << "after window " << launches;
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// An engine whose last window had `rows` rows of known logits: row r, entry v is
// ((v * 7 + r * 13) % 101) / 10, so each row has its own best entries.
struct Logits {
  Rig r;
  q4::VerifyEngine e;
  std::vector<float> host;
  explicit Logits(int32_t rows) {
    std::string error;
    EXPECT_TRUE(r.setup(e, 8, error)) << error;
    host.resize(static_cast<size_t>(8 * 4096));
    for (int32_t row = 0; row < 8; ++row)
      for (int v = 0; v < 4096; ++v)
        host[static_cast<size_t>(row * 4096 + v)] = static_cast<float>((v * 7 + row * 13) % 101) / 10.0f;
    cudaMemcpy(e.pieces.logits, host.data(), host.size() * 4, cudaMemcpyHostToDevice);
    e.window_tokens = rows;
  }
};

// A batch window's rows drawn with their slots' settings at their own positions: each stochastic
// row is what the sampler draws for that row alone with the same settings (the counter is the
// row's position, so the slots' rows draw apart); greedy rows keep the graph's draw.
TEST_F(VerifyEngineTest, BatchRowsAreSampledWithTheirSlotsSettings) {
  Logits l(5);
  q4::VerifyEngine& e = l.e;
  e.row_slots = {0, 1, 1, 2, 0};
  e.batch_positions = {10, 11, 12, 3, 4};
  e.slot_windows.assign(3, kernels::SamplerParams{});
  e.slot_windows[0].temperature = 0.8f, e.slot_windows[0].top_k = 20, e.slot_windows[0].seed = 7;
  e.slot_windows[1].greedy = true;
  e.slot_windows[2].temperature = 1.3f, e.slot_windows[2].top_k = 0, e.slot_windows[2].seed = 9;  // the whole vocabulary
  e.slot_windows[2].penalty_last_n = 16;  // no batch history: dropped
  auto* words = static_cast<int32_t*>(e.row_words_a.host);
  for (int m = 0; m < 5; ++m) words[m] = -5 - m;
  std::string error;
  ASSERT_TRUE(e.sample_batch_rows(5, error, true)) << error;
  int32_t* one = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&one), 4), cudaSuccess);
  for (int m = 0; m < 5; ++m) {
    const int s = e.row_slots[static_cast<size_t>(m)];
    if (s == 1) {
      EXPECT_EQ(words[m], -5 - m) << "a greedy row keeps the graph's draw";
      continue;
    }
    kernels::SamplerParams p = e.slot_windows[static_cast<size_t>(s)];
    p.counter = static_cast<uint64_t>(e.batch_positions[static_cast<size_t>(m)]);
    p.penalty_last_n = 0;
    kernels::sample_tokens(static_cast<const float*>(e.pieces.logits) + m * 4096, 1, 4096, nullptr, 0, &p, one,
                           nullptr);
    int32_t want = -1;
    ASSERT_EQ(cudaMemcpy(&want, one, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(words[m], want) << "row " << m;
    EXPECT_GE(want, 0);
  }
  cudaFree(one);
}

// A row of the last batch window re-sampled with a bias draws as its slot's settings draw that
// row alone at the row's own position with the bias; once a single window follows (the batch
// flag cleared), the same row draws with the engine's settings (greedy here: the biased row's
// best entry).
TEST_F(VerifyEngineTest, ABatchRowIsResampledWithItsSlotsSettings) {
  Logits l(4);
  q4::VerifyEngine& e = l.e;
  e.batch_last = 1;
  e.row_slots = {0, 1, 2, 0};
  e.batch_positions = {20, 21, 5, 22};
  e.slot_windows.assign(3, kernels::SamplerParams{});
  e.slot_windows[0].temperature = 0.8f, e.slot_windows[0].top_k = 20, e.slot_windows[0].seed = 7;
  e.slot_windows[1].greedy = true;
  e.slot_windows[2].temperature = 1.3f, e.slot_windows[2].top_k = 0, e.slot_windows[2].seed = 9;
  e.slot_windows[2].penalty_last_n = 16;  // the batch keeps no penalty history: dropped
  e.sampler = kernels::SamplerParams{};
  e.sampler.greedy = true;
  std::vector<float> bias(4096, 0.0f);
  for (int v = 0; v < 4096; ++v) bias[static_cast<size_t>(v)] = static_cast<float>(v % 3) * 0.2f;
  float* bias_dev = nullptr;
  int32_t* one = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&bias_dev), bias.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(bias_dev, bias.data(), bias.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&one), 4), cudaSuccess);
  auto best_biased = [&](int m) {
    int best = 0;
    for (int v = 1; v < 4096; ++v)
      if (l.host[static_cast<size_t>(m * 4096 + v)] + bias[static_cast<size_t>(v)] >
          l.host[static_cast<size_t>(m * 4096 + best)] + bias[static_cast<size_t>(best)])
        best = v;
    return best;
  };
  std::string error;
  int stochastic_not_best = 0;
  for (int m = 0; m < 4; ++m) {
    int32_t id = -1;
    ASSERT_TRUE(e.resample_row(m, 100, bias, id, error)) << error;
    kernels::SamplerParams p = e.slot_windows[static_cast<size_t>(e.row_slots[static_cast<size_t>(m)])];
    p.counter = static_cast<uint64_t>(e.batch_positions[static_cast<size_t>(m)]);
    p.penalty_last_n = 0;
    p.logit_bias = bias_dev;
    kernels::sample_tokens(static_cast<const float*>(e.pieces.logits) + m * 4096, 1, 4096, nullptr, 0, &p, one,
                           nullptr);
    int32_t want = -1;
    ASSERT_EQ(cudaMemcpy(&want, one, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(id, want) << "row " << m;
    if (e.row_slots[static_cast<size_t>(m)] == 1) {
      EXPECT_EQ(id, best_biased(m)) << "the greedy slot's row";
    } else {
      stochastic_not_best += id != best_biased(m) ? 1 : 0;
    }
  }
  // Each stochastic row has some 40 entries tied at its best logit plus the bias: the slots'
  // draws do not all land on the first of them.
  EXPECT_GT(stochastic_not_best, 0);
  e.batch_last = 0;
  for (int m = 0; m < 4; ++m) {
    int32_t id = -1;
    ASSERT_TRUE(e.resample_row(m, 100, bias, id, error)) << error;
    EXPECT_EQ(id, best_biased(m)) << "row " << m << " with the engine's greedy settings";
  }
  cudaFree(one);
  cudaFree(bias_dev);
}

TEST_F(VerifyEngineTest, LogitsReadsRefuseRowsPastTheLastWindow) {
  Logits l(3);
  std::vector<float> row(4096);
  struct Case {
    int32_t row;
    bool ok;
  } rows[] = {{0, true}, {2, true}, {3, false}, {7, false}, {-1, false}};
  for (const Case& c : rows) {
    EXPECT_EQ(l.e.read_logits_row(c.row, row.data()), c.ok) << c.row;
    if (c.ok) {
      EXPECT_EQ(row[100], l.host[static_cast<size_t>(c.row * 4096 + 100)]);
    }
  }
  EXPECT_FALSE(l.e.read_logits_row(0, nullptr));
  struct Span {
    int32_t first, count;
    bool ok;
  } spans[] = {{0, 3, true}, {1, 2, true}, {2, 2, false}, {3, 1, false}, {-1, 1, false}, {0, 0, false}};
  const int32_t ids[3] = {5, 6, 7};
  std::vector<uint8_t> out(3 * 520);
  for (const Span& s : spans)
    EXPECT_EQ(l.e.read_logits_rows(s.first, s.count, ids, 4, out.data(), true), s.ok) << s.first << "+" << s.count;
  int32_t id = -1;
  std::string error;
  const std::vector<float> bias(4096, 0.0f);
  for (int32_t bad : {3, -1}) {
    EXPECT_FALSE(l.e.resample_row(bad, 0, bias, id, error)) << bad;
    EXPECT_EQ(error, "resample_row: no such row or a bad bias");
  }
  error.clear();
  EXPECT_FALSE(l.e.resample_row(0, 0, std::vector<float>(4095, 0.0f), id, error));
  EXPECT_EQ(error, "resample_row: no such row or a bad bias");
}

TEST_F(VerifyEngineTest, LogprobRecordsAndAGreedyResampleWithABias) {
  Logits l(2);
  const int32_t ids[2] = {11, 4095};
  std::vector<kernels::LogprobRecord> out(2);
  ASSERT_TRUE(l.e.read_logits_rows(0, 2, ids, 2, out.data(), true));
  for (int row = 0; row < 2; ++row) {
    const float* x = &l.host[static_cast<size_t>(row * 4096)];
    const float top = *std::max_element(x, x + 4096);
    double sum = 0.0;
    for (int v = 0; v < 4096; ++v) sum += std::exp(static_cast<double>(x[v]) - top);
    const double lse = top + std::log(sum);
    EXPECT_NEAR(out[static_cast<size_t>(row)].lse, lse, 1e-4);
    EXPECT_NEAR(out[static_cast<size_t>(row)].logprob, x[ids[row]] - lse, 1e-4);
    EXPECT_NEAR(out[static_cast<size_t>(row)].top[0].logprob, top - lse, 1e-4);
    EXPECT_FLOAT_EQ(x[out[static_cast<size_t>(row)].top[0].id], top);
  }
  // Greedy: the best entry, then a bias that lifts entry 9 above every other.
  std::vector<float> bias(4096, 0.0f);
  int32_t id = -1;
  std::string error;
  ASSERT_TRUE(l.e.resample_row(1, 0, bias, id, error)) << error;
  EXPECT_FLOAT_EQ(l.host[static_cast<size_t>(4096 + id)], 10.0f);
  bias[9] = 100.0f;
  ASSERT_TRUE(l.e.resample_row(1, 0, bias, id, error)) << error;
  EXPECT_EQ(id, 9);
}

TEST_F(VerifyEngineTest, TheBiasIsUploadedOnceAndTheHeadsShortList) {
  Logits l(2);
  q4::VerifyEngine& e = l.e;
  std::string error;
  EXPECT_EQ(e.head_topk(), 1);  // greedy
  std::vector<float> bias(4096, 0.0f);
  bias[3] = -5.0f;
  ASSERT_TRUE(e.logit_bias(bias, error)) << error;
  ASSERT_NE(e.sampler.logit_bias, nullptr);
  EXPECT_EQ(e.head_topk(), 0);
  // The same vector again: no upload (a failing copy is never reached).
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  EXPECT_TRUE(e.logit_bias(bias, error)) << error;
  hostcuda::clear_faults();
  // A changed vector is uploaded; its upload failing keeps the installed one.
  std::vector<float> other = bias;
  other[4] = 1.0f;
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  EXPECT_FALSE(e.logit_bias(other, error));
  hostcuda::clear_faults();
  EXPECT_EQ(error, "logit_bias: the upload failed");
  EXPECT_EQ(e.bias_host, bias);
  EXPECT_FALSE(e.logit_bias(std::vector<float>(4097, 0.0f), error));
  EXPECT_EQ(error, "logit_bias: the vocabulary size does not match");
  EXPECT_EQ(e.bias_host, bias);
  std::vector<float> back(4096);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(e.stream));  // the upload runs on the engine's stream
  cudaMemcpy(back.data(), e.sampler.logit_bias, back.size() * 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(back[3], -5.0f);
  ASSERT_TRUE(e.logit_bias({}, error));
  EXPECT_EQ(e.sampler.logit_bias, nullptr);
  // Sampled requests: the effective top-k when at most 64.
  e.sampler.greedy = false;
  e.sampler.temperature = 0.8f;
  struct Case {
    int32_t top_k, k;
  } cases[] = {{20, 20}, {64, 64}, {65, 0}, {0, 0}, {5000, 0}};
  for (const Case& c : cases) {
    e.sampler.top_k = c.top_k;
    EXPECT_EQ(e.head_topk(), c.k) << c.top_k;
  }
}

TEST_F(VerifyEngineTest, TheTopKByteIsWrittenOnlyOnTheHeadsStageAndOnlyWhenItChanges) {
  int word = 0;
  for (bool last : {true, false}) {
    Rig r;
    q4::NativeHead head;
    head.w8a8 = &word;  // the int8 bit planes exist: the head scratch and its words are carved
    head.weights = &word;  // and the packed Q8_0 rows the exact pass reads
    head.panels = 1;
    q4::VerifyEngine e;
    e.end_layer = last ? -1 : 2;
    e.handoff_out = &word;
    std::string error;
    ASSERT_TRUE(r.dense.entries.count("output.weight"));
    ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, &head, 8, error)) << error;
    ASSERT_NE(e.pieces.head_words_b, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(e.pieces.head_words_b) - static_cast<uint8_t*>(e.pieces.head_scratch), 32768 + 256);
    e.set_head_topk(7);
    cudaStreamSynchronize(e.stream);
    uint8_t byte = 0;
    cudaMemcpy(&byte, e.pieces.head_words_b, 1, cudaMemcpyDeviceToHost);
    EXPECT_EQ(byte, last ? 7 : 0);
    EXPECT_EQ(e.exact_pending, last ? 1 : 0);
    EXPECT_EQ(e.head_topk_cache, last ? 7 : -1);
    // The same k again writes nothing (the byte keeps what was put there since).
    cudaMemset(e.pieces.head_words_b, 9, 1);
    e.set_head_topk(7);
    cudaStreamSynchronize(e.stream);
    cudaMemcpy(&byte, e.pieces.head_words_b, 1, cudaMemcpyDeviceToHost);
    EXPECT_EQ(byte, 9);
    e.set_head_topk(0);
    EXPECT_EQ(e.exact_pending, 0);
    // The 0 goes out on the engine's own stream, which the default stream's memset below does not
    // wait for: without this the 0 could land after the 9.
    cudaStreamSynchronize(e.stream);
    if (last) {
      // A head that is only the 8-bit copy gives full logits: no pass is ever pending (it would
      // read rows that do not exist) and the byte is left alone.
      head.weights = nullptr;
      head.panels = 0;
      cudaMemset(e.pieces.head_words_b, 9, 1);
      e.set_head_topk(5);
      cudaStreamSynchronize(e.stream);
      cudaMemcpy(&byte, e.pieces.head_words_b, 1, cudaMemcpyDeviceToHost);
      EXPECT_EQ(byte, 9);
      EXPECT_EQ(e.exact_pending, 0);
      std::string why;
      EXPECT_TRUE(e.exact_head(1, why)) << why;
    }
  }
}

}  // namespace
}  // namespace trevik::test
