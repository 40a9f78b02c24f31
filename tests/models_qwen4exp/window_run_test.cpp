// The verify engine's window run: the launch refusals, the doorbell hand-off of every layer
// (ring, layer callback, plan, copies and served words) against a graph that waits on them, a
// two-stage chain on two emulated cards, the zero-doorbell window, the commit's control block
// and history, and the release of a stuck window (its texts, the later refusals).
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernels/dense/rope.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/sampler/sampler.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "platform/fatal.h"
#include "platform/gpu/abort_word.h"
#include "platform/progress_record.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/hc_read_kept.h"
#include "tests/support/emulated_cards.h"
#include "verify_stage_rig.h"

namespace trevik::test {
namespace window_run {

namespace q4 = models::qwen4exp;

// A 4-layer stage of the flash shape, 16 experts of which one may be out of VRAM, k = 4, and a
// session of 64 cells carved for real (the commit advances its indexer and GDN states), with
// the attention layer's indexer key norm on the card.
struct Rig : VerifyStageRig {
  // `one_out`: layer 0's expert 5 out of VRAM, so every stage starting at 0 needs the doorbells.
  explicit Rig(bool one_out) : VerifyStageRig(16, true) {
    if (one_out) table[5] = -1;
  }
};

// A graph body that plays the device side of the hand-off for each layer of the stage: it
// publishes the window's tokens as the layer's expert ids and rings, waits for the plan, the
// copies and the served word of that step, then copies the first T words of the CPU rows into
// the sampled ids. A stage after the first waits for its hand-off word first; a stage before
// the last raises the next stage's hand-off word at its end. `silent_step` (from 1) is a step
// the body neither rings nor waits for: the graph ends early without its ring.
struct DoorbellBody {
  int silent_step = 0;
  void install(q4::VerifyEngine& e) {
    e.window_body = [this](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string&) {
      auto* route = static_cast<int32_t*>(v.pieces.route_ids);
      auto word = [](const q4::MappedBlock& b) { return static_cast<unsigned*>(b.dev); };
      if (v.first_layer > 0) kernels::wait_flag_ge(static_cast<unsigned*>(v.served_word.dev) + 12, 1, on);
      const int64_t k = v.state->routed_k;
      for (int64_t s = 1; s <= v.end_layer - v.first_layer; ++s) {
        if (s == silent_step) return true;
        for (int64_t j = 0; j < k; ++j)
          kernels::copy_i32_from_mapped(route + j * tokens, static_cast<const int32_t*>(v.tokens_map.dev),
                                        tokens, on);
        kernels::doorbell_publish(static_cast<const float*>(v.pieces.moe_in), route, nullptr, tokens,
                                  static_cast<int32_t>(k * tokens), static_cast<float*>(v.hidden_map.dev),
                                  static_cast<int32_t*>(v.expert_ids_map.dev), nullptr, word(v.ring_word),
                                  on);
        kernels::wait_flag_ge(word(v.plan_word), static_cast<unsigned>(s), on);
        kernels::wait_flag_ge(word(v.copies_word), static_cast<unsigned>(s), on);
        kernels::wait_flag_ge(word(v.served_word), static_cast<unsigned>(s), on);
        kernels::copy_i32_from_mapped(static_cast<int32_t*>(v.row_words_a.dev),
                                      static_cast<const int32_t*>(v.routed_rows_map.dev), tokens, on);
      }
      if (v.next_stage != nullptr)
        kernels::signal_flag(static_cast<unsigned*>(v.next_stage->served_word.dev) + 12, 1, on);
      return true;
    };
  }
};

// The layer callback's record: every call and what it saw.
struct Served {
  struct Call {
    int64_t layer;
    int32_t tokens;
    int64_t k;
    std::vector<int32_t> ids;
    uint32_t plan_before;  // the plan word when the call began
  };
  std::vector<Call> calls;
  q4::VerifyEngine* engine = nullptr;
  bool ring_itself = false;  // ring the plan word through the plan record's hook
  int tag = 0;               // added to every value, one per stage context
};

void serve_layer(void* context, const float*, const int32_t* ids, int32_t tokens, int64_t k, float* cpu_rows,
                 int64_t layer) {
  auto* s = static_cast<Served*>(context);
  Served::Call c{layer, tokens, k, std::vector<int32_t>(ids, ids + k * tokens),
                 *static_cast<uint32_t*>(s->engine->plan_word.host)};
  s->calls.push_back(c);
  auto* out = reinterpret_cast<int32_t*>(cpu_rows);
  for (int32_t t = 0; t < tokens; ++t) out[t] = ids[t] * 100 + static_cast<int32_t>(layer) * 10 + s->tag;
  if (s->ring_itself) {
    q4::HostPlan& p = s->engine->host_plan;
    p.header[0] = 7;  // a plan of the callback's own: the follow loop must leave it
    p.ring_hook(p.hook_context);
    p.copies_hook(p.hook_context);
  }
}

class WindowRunTest : public testing::Test {
 protected:
  void SetUp() override {
    kernels::gr_check_tokens_for_test(1);
    hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
    ASSERT_EQ(q4::set_native_geometry(q4::ModelGeometry{}), 0);
    q4::set_fused_hc_read(true);
    platform::trace_settings().force_zero_doorbell = false;
    platform::trace_settings().profile = false;
    q4::set_lazy_commit(false);
  }
  void TearDown() override {
    hostcuda::clear_faults();
    clear_abort_words();
  }

 public:
  // A release raises every card's wait abort word: put them back for the next test (the second
  // card's word stays from the two-card test).
  static void clear_abort_words() {
    testing_support::ScopedCards cards("5090,5090");
    for (int d = 0; d < 2; ++d) {
      cudaSetDevice(d);
      cudaMemset(core::abort_word_current(), 0, sizeof(unsigned long long));
      cudaDeviceSynchronize();
    }
    cudaSetDevice(0);
  }
};

void EveryLayerIsServedInOrderAndTheLastLayersRowsAreTheIds() {
  // An expert out of VRAM at set-up (the zero-doorbell bank holds doorbell graphs), or one that
  // leaves after it (the doorbell bank takes over).
  for (const bool ring_itself : {false, true}) {
    Rig r(!ring_itself);
    q4::VerifyEngine e;
    std::string error;
    ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
    if (ring_itself) {
      r.table[5] = -1;
      e.choose_graph();
      ASSERT_TRUE(e.doorbell_bank);
    }
    ASSERT_FALSE(e.zero_doorbell());
    DoorbellBody body;
    body.install(e);
    Served served;
    served.engine = &e;
    served.ring_itself = ring_itself;
    for (const int32_t T : {1, 3, 8}) {
      served.calls.clear();
      std::vector<int32_t> ids(static_cast<size_t>(T)), out(static_cast<size_t>(T), -1);
      for (int32_t t = 0; t < T; ++t) ids[static_cast<size_t>(t)] = 11 + 7 * t;
      ASSERT_TRUE(e.run_window(T, ids.data(), 5, serve_layer, &served, out.data(), error)) << error;
      ASSERT_EQ(served.calls.size(), 4u);
      for (int64_t l = 0; l < 4; ++l) {
        const Served::Call& c = served.calls[static_cast<size_t>(l)];
        EXPECT_EQ(c.layer, l);
        EXPECT_EQ(c.tokens, T);
        EXPECT_EQ(c.k, 4);
        EXPECT_EQ(c.plan_before, static_cast<uint32_t>(l));  // the step before was answered, this one not yet
        for (int64_t j = 0; j < 4; ++j)
          for (int32_t t = 0; t < T; ++t)
            EXPECT_EQ(c.ids[static_cast<size_t>(j * T + t)], ids[static_cast<size_t>(t)]);
      }
      // The graph copied the last layer's CPU rows after the served word of step 4.
      for (int32_t t = 0; t < T; ++t)
        EXPECT_EQ(out[static_cast<size_t>(t)], ids[static_cast<size_t>(t)] * 100 + 30);
      EXPECT_EQ(*static_cast<uint32_t*>(e.served_word.host), 4u);
      EXPECT_EQ(*static_cast<uint32_t*>(e.plan_word.host), 4u);
      EXPECT_EQ(*static_cast<uint32_t*>(e.copies_word.host), 4u);
      // The follow loop writes the empty plan only when the callback did not ring.
      EXPECT_EQ(static_cast<int32_t*>(e.plan_map.host)[0], ring_itself ? 7 : 0);
      EXPECT_EQ(e.window_tokens, T);
      EXPECT_EQ(e.window_pos, 5);
    }
    EXPECT_EQ(e.windows, 3);
    EXPECT_EQ(e.one_token_bank, -1);
    EXPECT_NE((ring_itself ? e.door_bank : e.zero_bank)[8], nullptr);
    EXPECT_EQ((ring_itself ? e.zero_bank : e.door_bank)[8], nullptr);
  }
}

void NoCallbackAnswersEveryStepWithAnEmptyPlan() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  DoorbellBody body;
  body.install(e);
  auto* plan = static_cast<int32_t*>(e.plan_map.host);
  plan[0] = plan[1] = plan[2] = 9;
  const int32_t ids[2] = {3, 4};
  int32_t out[2] = {-1, -1};
  ASSERT_TRUE(e.run_window(2, ids, 0, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(plan[0], 0);
  EXPECT_EQ(plan[1], 0);
  EXPECT_EQ(plan[2], 0);
  EXPECT_EQ(*static_cast<uint32_t*>(e.served_word.host), 4u);
}

void ZeroDoorbellWindowNeedsNoHostWorkAfterItsLaunch() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  ASSERT_TRUE(e.zero_doorbell());
  // The zero-doorbell graph waits only for the served word of step 1, which the launch raises.
  e.window_body = [](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string&) {
    kernels::wait_flag_ge(static_cast<unsigned*>(v.served_word.dev), 1, on);
    kernels::copy_i32_from_mapped(static_cast<int32_t*>(v.row_words_a.dev),
                                  static_cast<const int32_t*>(v.tokens_map.dev), tokens, on);
    return true;
  };
  Served served;
  served.engine = &e;
  const int32_t ids[3] = {9, 8, 7};
  int32_t out[3] = {};
  ASSERT_TRUE(e.run_window(3, ids, 2, serve_layer, &served, out, error)) << error;
  EXPECT_TRUE(served.calls.empty());
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), std::vector<int32_t>(ids, ids + 3));
  EXPECT_EQ(*e.ple_word(), 1u);
  EXPECT_EQ(e.one_token_bank, -1);
  // A one-token window records its bank for the commit.
  ASSERT_TRUE(e.run_window(1, ids, 5, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.one_token_bank, 0);
}

void LaunchRefusalsLeaveTheEngineUsable() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 4, error)) << error;
  DoorbellBody body;
  body.install(e);
  const int32_t ids[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t out[9] = {};
  struct Case {
    int32_t tokens;
    int64_t position;
    const char* text;
  } cases[] = {
      {0, 0, "verify: window size out of range"},
      {5, 0, "verify: window size out of range"},  // above the capacity of 4
      {9, 0, "verify: window size out of range"},
      {4, 61, "verify: the window runs past the context"},  // 61 + 4 > 64 cells
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(e.run_window(c.tokens, ids, c.position, nullptr, nullptr, out, error)) << c.tokens;
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(e.hung.load(), 0);
  }
  EXPECT_TRUE(e.run_window(4, ids, 60, nullptr, nullptr, out, error)) << error;  // 64 cells exactly
}

void TwoStagesOnTwoCardsServeTheirLayersWithTheirOwnContexts() {
  testing_support::ScopedCards cards("5090,5090");
  Rig r(true);
  int dummy = 0;
  q4::VerifyEngine a, b;
  a.end_layer = 2;
  a.handoff_out = &dummy;
  b.first_layer = 2;
  b.handoff_in = &dummy;
  std::string error;
  cudaSetDevice(0);
  ASSERT_TRUE(a.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  cudaSetDevice(1);
  r.table[2 * 16 + 3] = -1;  // the second stage has an expert out too
  ASSERT_TRUE(b.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  cudaSetDevice(0);
  ASSERT_EQ(b.device, 1);
  a.next_stage = &b;
  Served first, second;
  first.engine = &a;
  second.engine = &b;
  second.tag = 5;
  a.next_context = &second;
  DoorbellBody body;
  body.install(a);
  body.install(b);
  const int32_t ids[3] = {2, 4, 6};
  int32_t out[3] = {};
  ASSERT_TRUE(a.run_window(3, ids, 1, serve_layer, &first, out, error)) << error;
  ASSERT_EQ(first.calls.size(), 2u);
  ASSERT_EQ(second.calls.size(), 2u);
  EXPECT_EQ(first.calls[0].layer, 0);
  EXPECT_EQ(first.calls[1].layer, 1);
  EXPECT_EQ(second.calls[0].layer, 2);
  EXPECT_EQ(second.calls[1].layer, 3);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(out[t], ids[t] * 100 + 35);  // the last stage's last layer, tag 5
  EXPECT_EQ(*b.handoff_word(), 1u);                                  // raised by the first stage's graph
  EXPECT_EQ(a.windows, 1);
  EXPECT_EQ(b.windows, 1);
}

// A clock that moves `step` nanoseconds at every read until the engine is released, then 1 us.
struct StepClock {
  int64_t now = 0, step = 0;
  void install(q4::VerifyEngine& e) {
    e.clock_ns = [this, &e] { return now += e.hung.load() ? 1000 : step; };
  }
};

void AGraphThatEndsWithoutItsRingIsReportedAndReleased() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  DoorbellBody body;
  body.silent_step = 3;
  body.install(e);
  StepClock clock;
  clock.step = 1000000;  // 1 ms a read: a query every third read, 20 s far away
  clock.install(e);
  const int32_t ids[2] = {1, 2};
  int32_t out[2] = {};
  EXPECT_FALSE(e.run_window(2, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error,
            "verify: layer 2 never rang (graph finished); its GPU waits were released and the GPU finished");
  EXPECT_EQ(e.hung.load(), 1);
  EXPECT_EQ(*static_cast<uint32_t*>(e.served_word.host), 0xFFFFFFFFu);
  EXPECT_EQ(*e.handoff_word(), 0xFFFFFFFFu);
  error.clear();
  EXPECT_FALSE(e.run_window(2, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: an earlier window never finished on the GPU; restart the engine");
}

void AStepThatNeverRingsTimesOutAfterTwentySecondsAndIsReleased() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  // The graph waits for a served word of step 2 that the host never writes, before any ring.
  e.window_body = [](q4::VerifyEngine& v, int32_t, cudaStream_t on, std::string&) {
    kernels::wait_flag_ge(static_cast<unsigned*>(v.served_word.dev), 2, on);
    return true;
  };
  StepClock clock;
  clock.step = 100000000;  // 100 ms a read
  clock.install(e);
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: timed out at layer 0; its GPU waits were released and the GPU finished");
  // The stall line of the released engine.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  platform::watchdog_stage("verify window: waiting for the GPU to reach layer", 0, -1);
  e.print_stall_line(f);
  platform::watchdog_stage("decode", -1, -1);
  e.print_stall_line(f);
  std::fclose(f);
  const std::string lines(text, size);
  std::free(text);
  EXPECT_EQ(
      lines,
      "  verify window (layers 0-3, device 0): 1 tokens at position 0, host at layer step 1; the GPU rang 0; "
      "flags: served 4294967295, plan (A) 4294967295, copies (B) 4294967295, hand-off 4294967295\n"
      "  verify window (last window, not the current stage) (layers 0-3, device 0): 1 tokens at position 0, "
      "host at layer step 1; the GPU rang 0; flags: served 4294967295, plan (A) 4294967295, copies (B) "
      "4294967295, hand-off 4294967295\n");
  // With the abort word cleared the engine still refuses: it was released.
  cudaMemset(core::abort_word_current(), 0, sizeof(unsigned long long));
  error.clear();
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: an earlier window never finished on the GPU; restart the engine");
}

void ARaisedAbortWordRefusesTheNextLaunch() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  DoorbellBody body;
  body.install(e);
  core::abort_words_release();
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: a device wait timed out in an earlier window; restart the engine");
  EXPECT_EQ(e.hung.load(), 0);
}

void ReleasingAFinishedEngineReturnsAtOnceAndRefusesLaterWindows() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  q4::verify_release_all(f);
  std::fclose(f);
  const std::string line(text, size);
  std::free(text);
  EXPECT_EQ(line.rfind("trevik: released the verify window's GPU waits: the GPU finished in ", 0), 0u)
      << line;
  EXPECT_EQ(e.hung.load(), 1);
  cudaMemset(core::abort_word_current(), 0, sizeof(unsigned long long));
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: an earlier window never finished on the GPU; restart the engine");
}

void CommitControlBlockHistoryAndCountChecks() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  r.state.token_hist = {-1, -1};
  const int32_t ids[4] = {21, 22, 23, 24};
  int32_t out[4] = {};
  ASSERT_TRUE(e.run_window(4, ids, 10, nullptr, nullptr, out, error)) << error;
  ASSERT_NE(e.commit_graph, nullptr);
  EXPECT_FALSE(e.commit_rows(5, error, 3));
  EXPECT_EQ(error, "verify: commit count out of range");
  EXPECT_FALSE(e.commit_rows(0, error, 3));
  ASSERT_TRUE(e.commit_rows(3, error, 3)) << error;
  // History: the last two kept tokens.
  EXPECT_EQ(r.state.token_hist[0], 22);
  EXPECT_EQ(r.state.token_hist[1], 23);
  const auto* w = static_cast<const int32_t*>(e.gdn_map.host);
  const int64_t C = e.capacity, G = r.g.gdn_layers();
  EXPECT_EQ(w[0], 3);
  EXPECT_EQ(w[1], 2);
  for (int64_t i = 0; i < C; ++i) EXPECT_EQ(w[2 + i], i < 3 ? 10 + i : -1) << i;
  for (int64_t j = 0; j < G; ++j) EXPECT_EQ(w[C + 2 + j], 0);
  EXPECT_EQ(static_cast<uint32_t>(w[C + 2 + G]), 1u);
  EXPECT_EQ(e.commit_seq, 1u);
  // The commit graph left its sequence number in the mapped commit word.
  EXPECT_EQ(*static_cast<const uint32_t*>(e.commit_word.host), 1u);
  // The sequence after 0xFFFFFFFF is 1.
  e.commit_seq = 0xFFFFFFFFu;
  EXPECT_EQ(e.next_commit_seq(), 1u);
  // A deferred commit advances the history now and the device state at the next launch.
  e.commit_seq = 1;
  ASSERT_TRUE(e.run_window(2, ids, 13, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_event(2, error)) << error;
  EXPECT_EQ(e.pending_rows, 2);
  EXPECT_EQ(r.state.token_hist[1], 22);
  ASSERT_TRUE(e.run_window(1, ids, 15, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.pending_rows, 0);
  EXPECT_EQ(e.commit_seq, 2u);
  EXPECT_EQ(*static_cast<const uint32_t*>(e.commit_word.host), 2u);
  // Binding another session commits what the bound one still has pending.
  ASSERT_TRUE(e.run_window(2, ids, 16, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_event(2, error)) << error;
  q4::NativeState other;
  ASSERT_TRUE(e.bind_session(&other, error, true)) << error;
  EXPECT_EQ(e.pending_rows, 0);
  EXPECT_EQ(e.commit_seq, 3u);
  EXPECT_EQ(*static_cast<const uint32_t*>(e.commit_word.host), 3u);
  ASSERT_TRUE(e.bind_session(&r.state, error, false)) << error;
}

void OneTokenWindowFromAnInPlaceBankSkipsTheCommitGraph() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  const int32_t ids[1] = {42};
  int32_t out[1] = {};
  e.in_place[0].assign(static_cast<size_t>(r.g.gdn_layers()), 1);
  ASSERT_TRUE(e.run_window(1, ids, 3, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_rows(1, error, 3)) << error;
  EXPECT_EQ(e.commit_seq, 0u);  // no commit graph ran
  EXPECT_EQ(r.state.token_hist[1], 42);
  // One layer not in place: the full commit runs.
  e.in_place[0][1] = 0;
  ASSERT_TRUE(e.run_window(1, ids, 4, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_rows(1, error, 3)) << error;
  EXPECT_EQ(e.commit_seq, 1u);
  EXPECT_EQ(static_cast<const int32_t*>(e.gdn_map.host)[e.capacity + 2 + 0], 1);
  EXPECT_EQ(static_cast<const int32_t*>(e.gdn_map.host)[e.capacity + 2 + 1], 0);
}

void TwoStagesOnOneCardRunOneAfterTheOther() {
  Rig r(true);
  int dummy = 0;
  q4::VerifyEngine a, b;
  a.end_layer = 1;
  a.handoff_out = &dummy;
  b.first_layer = 1;
  b.handoff_in = &dummy;
  std::string error;
  ASSERT_TRUE(a.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  r.table[1 * 16 + 2] = -1;
  ASSERT_TRUE(b.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  a.next_stage = &b;
  Served first, second;
  first.engine = &a;
  second.engine = &b;
  second.tag = 1;
  a.next_context = &second;
  DoorbellBody body;
  body.install(a);
  body.install(b);
  // The second stage's launch must come after the first stage is finished: its hand-off word
  // is then already 1.
  uint32_t handoff_at_launch = 0;
  b.set_after_launch([&] { handoff_at_launch = *b.handoff_word(); });
  const int32_t ids[2] = {5, 6};
  int32_t out[2] = {};
  ASSERT_TRUE(a.run_window(2, ids, 0, serve_layer, &first, out, error)) << error;
  EXPECT_EQ(handoff_at_launch, 1u);
  EXPECT_FALSE(b.after_launch);  // invoked once and dropped
  ASSERT_EQ(first.calls.size(), 1u);
  ASSERT_EQ(second.calls.size(), 3u);
  EXPECT_EQ(second.calls[2].layer, 3);
  for (int t = 0; t < 2; ++t) EXPECT_EQ(out[t], ids[t] * 100 + 31);
  // The commit walks both stages; only the stage that holds layer 1 moves the token history.
  r.state.token_hist = {-1, -1};
  ASSERT_TRUE(a.commit_rows(2, error, 3)) << error;
  EXPECT_EQ(r.state.token_hist[0], 5);
  EXPECT_EQ(r.state.token_hist[1], 6);
  EXPECT_EQ(a.commit_seq, 1u);
  EXPECT_EQ(b.commit_seq, 1u);
  // With more than one engine registered the stall report prints every engine's line.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  q4::verify_stall_report(f);
  std::fclose(f);
  const std::string report(text, size);
  std::free(text);
  EXPECT_NE(
      report.find("(layers 0-0, device 0): 2 tokens at position 0, host at layer step 1; the GPU rang 1;"),
      std::string::npos)
      << report;
  EXPECT_NE(
      report.find("(layers 1-3, device 0): 2 tokens at position 0, host at layer step 3; the GPU rang 3;"),
      std::string::npos)
      << report;
}

void AFailedStageReleasesTheStagesLaunchedAfterIt() {
  testing_support::ScopedCards cards("5090,5090");
  Rig r(true);
  int dummy = 0;
  q4::VerifyEngine a, b;
  a.end_layer = 2;
  a.handoff_out = &dummy;
  b.first_layer = 2;
  b.handoff_in = &dummy;
  std::string error;
  cudaSetDevice(0);
  ASSERT_TRUE(a.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  cudaSetDevice(1);
  r.table[2 * 16 + 3] = -1;
  ASSERT_TRUE(b.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  cudaSetDevice(0);
  a.next_stage = &b;
  DoorbellBody silent, body;
  silent.silent_step = 2;  // the first stage's graph ends after its first layer
  silent.install(a);
  body.install(b);
  StepClock clock;
  clock.step = 1000000;
  clock.install(a);
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(a.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error,
            "verify: layer 1 never rang (graph finished); its GPU waits were released and the GPU finished");
  // The second stage, waiting for its hand-off, was released too and refuses later windows.
  EXPECT_EQ(a.hung.load(), 1);
  EXPECT_EQ(b.hung.load(), 1);
  EXPECT_EQ(*b.handoff_word(), 0xFFFFFFFFu);
  cudaSetDevice(1);
  EXPECT_EQ(cudaStreamSynchronize(b.stream), cudaSuccess);
  cudaSetDevice(0);
}

void StochasticAndBiasedWindowsAreSampledRightBehindTheGraph() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  const int32_t T = 3;
  const int64_t V = e.vocab_rows;
  std::vector<float> logits(static_cast<size_t>(T * V));
  for (size_t i = 0; i < logits.size(); ++i)
    logits[i] = static_cast<float>((i * 2654435761u) % 1000) / 250.0f;
  ASSERT_EQ(cudaMemcpy(e.pieces.logits, logits.data(), logits.size() * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  const int32_t ids[T] = {1, 2, 3};
  struct Case {
    const char* name;
    bool greedy;
    float temperature;
    int32_t top_k;
    bool bias;
  } cases[] = {
      {"top-k 8", false, 0.8f, 8, false},
      {"top-k 200 (wide)", false, 1.0f, 200, false},
      {"greedy with a bias", true, 0.0f, 20, true},
  };
  std::vector<float> bias(static_cast<size_t>(V), 0.0f);
  bias[17] = 50.0f;  // decides every greedy row
  for (const Case& c : cases) {
    e.sampler = kernels::SamplerParams{};
    e.sampler.greedy = c.greedy;
    e.sampler.temperature = c.temperature;
    e.sampler.top_k = c.top_k;
    e.sampler.seed = 99;
    ASSERT_TRUE(e.logit_bias(c.bias ? bias : std::vector<float>{}, error)) << error;
    int32_t out[T] = {-1, -1, -1};
    ASSERT_TRUE(e.run_window(T, ids, 7, nullptr, nullptr, out, error)) << c.name << ": " << error;
    EXPECT_TRUE(e.sampled_at_launch) << c.name;
    EXPECT_EQ(e.small_topk, (!c.greedy && c.top_k <= 64) ? 1 : 0) << c.name;
    // The same draw made by hand over the same logits at the window's first position.
    kernels::SamplerParams p = e.sampler;
    p.counter = 7;
    if (!c.greedy) {
      p.cand_out = static_cast<int32_t*>(e.row_words_d.dev);
      p.cand_width = 8;
    }
    int32_t* want_dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&want_dev), T * 4), cudaSuccess);
    kernels::sample_tokens_drafts(static_cast<const float*>(e.pieces.logits), T, static_cast<int>(V), nullptr,
                                  0, &p, want_dev, nullptr, 0, nullptr, nullptr);
    int32_t want[T] = {};
    ASSERT_EQ(cudaMemcpy(want, want_dev, T * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(want_dev);
    for (int t = 0; t < T; ++t) EXPECT_EQ(out[t], want[t]) << c.name << " row " << t;
    if (c.bias) {
      for (int t = 0; t < T; ++t) EXPECT_EQ(out[t], 17) << c.name;
    }
  }
  // Windows of 8 rows drawn over a spread list of 8 candidates (logits 0.4 apart) with 100
  // seeds: every id is the hand draw's with the window's settings at its position. A
  // temperature 1% off moves a candidate boundary past the draw's uniform in about one draw in a
  // hundred (measured: 9 of the 800 draws part under that fault), which the 3 rows above cannot
  // tell.
  {
    const int32_t R = 8;
    std::vector<float> spread(static_cast<size_t>(R * V), -30.0f);
    for (int32_t t = 0; t < R; ++t)
      for (int32_t v = 0; v < R; ++v)
        spread[static_cast<size_t>(t * V + v)] = 0.4f * static_cast<float>(R - v);
    ASSERT_EQ(cudaMemcpy(e.pieces.logits, spread.data(), spread.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_TRUE(e.logit_bias({}, error)) << error;
    e.sampler = kernels::SamplerParams{};
    e.sampler.temperature = 0.9f;
    e.sampler.top_k = R;
    const int32_t row_ids[R] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t* want_dev = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&want_dev), R * 4), cudaSuccess);
    int differ = 0;
    const int64_t position = 3;
    for (uint64_t seed = 100; seed < 200; ++seed) {
      e.sampler.seed = seed;
      int32_t got[R], want[R];
      ASSERT_TRUE(e.run_window(R, row_ids, position, nullptr, nullptr, got, error)) << error;
      kernels::SamplerParams p = e.sampler;
      p.counter = static_cast<uint64_t>(position);
      p.cand_out = static_cast<int32_t*>(e.row_words_d.dev);
      p.cand_width = 8;
      const auto* rows = static_cast<const float*>(e.pieces.logits);
      kernels::sample_tokens_drafts(rows, R, static_cast<int>(V), nullptr, 0, &p, want_dev, nullptr, 0,
                                    nullptr, nullptr);
      ASSERT_EQ(cudaMemcpy(want, want_dev, R * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      for (int32_t t = 0; t < R; ++t) {
        EXPECT_EQ(got[t], want[t]) << "seed " << seed << " row " << t;
        differ += want[t] != 0 ? 1 : 0;
      }
    }
    cudaFree(want_dev);
    EXPECT_GT(differ, 400) << "the draws must spread over the list";
  }
  // A greedy window without a bias is not sampled: the ids are the graph's head picks.
  e.sampler = kernels::SamplerParams{};
  e.sampler.greedy = true;
  ASSERT_TRUE(e.logit_bias({}, error)) << error;
  static_cast<int32_t*>(e.row_words_a.host)[0] = 4242;
  int32_t out[1] = {};
  ASSERT_TRUE(e.run_window(1, ids, 0, nullptr, nullptr, out, error)) << error;
  EXPECT_FALSE(e.sampled_at_launch);
  EXPECT_EQ(out[0], 4242);
}

void TheResidencyFlagRaisedDuringAZeroDoorbellWindowFailsIt() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine& v, int32_t, cudaStream_t on, std::string&) {
    kernels::signal_flag(static_cast<unsigned*>(v.resident_flag.dev), 1, on);
    return true;
  };
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error,
            "verify: the zero-doorbell plan met an expert that is not in VRAM (the residency table changed "
            "during the "
            "window)");
  EXPECT_EQ(*static_cast<uint32_t*>(e.resident_flag.host), 0u);  // cleared
  // Not a release: the engine goes on (the launch clears the flag again first).
  EXPECT_EQ(e.hung.load(), 0);
  e.forced_zero = true;  // a forced zero-doorbell plan is not checked
  EXPECT_TRUE(e.run_window(1, ids, 0, nullptr, nullptr, out, error)) << error;
}

void InputUploadWritesThePositionsOfEveryHeadWithTheSlotsOffset() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.set_position_offset(100);
  const int32_t ids[3] = {7, 8, 9};
  *static_cast<uint32_t*>(e.ring_word.host) = 5;
  *static_cast<uint32_t*>(e.copies_word.host) = 5;
  e.prepare_inputs(3, ids, 20);
  const auto* heads = static_cast<const int32_t*>(e.heads_map.host);
  const int64_t C = e.capacity;
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t h = 0; h < r.g.heads; ++h) EXPECT_EQ(heads[i * r.g.heads + h], 120 + i);
    for (int64_t h = 0; h < r.g.kv_heads; ++h)
      EXPECT_EQ(heads[C * r.g.heads + i * r.g.kv_heads + h], 120 + i);
    for (int64_t h = 0; h < r.g.idx_heads; ++h)
      EXPECT_EQ(heads[C * (r.g.heads + r.g.kv_heads) + i * r.g.idx_heads + h], 120 + i);
    const auto* step = static_cast<const kernels::QsaStep*>(e.rows16_map.host) + i;
    EXPECT_EQ(step->pos, 20 + i);  // the steps keep the session's own positions
    EXPECT_EQ(step->cells, 21 + i);
    EXPECT_EQ(static_cast<const int32_t*>(e.tokens_map.host)[i], ids[i]);
  }
  EXPECT_EQ(*static_cast<uint32_t*>(e.ring_word.host), 0u);
  EXPECT_EQ(*static_cast<uint32_t*>(e.copies_word.host), 0u);
  // The copies word only grows.
  uint32_t w = 3;
  q4::VerifyEngine::advance_word(&w, 2);
  EXPECT_EQ(w, 3u);
  q4::VerifyEngine::advance_word(&w, 4);
  EXPECT_EQ(w, 4u);
}

void EarlyAndLazyCommitsAndTheSettle() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  q4::set_lazy_commit(true);
  e.early_setting = 1;
  const int32_t ids[2] = {31, 32};
  int32_t out[2] = {};
  // A one-token window commits early; the session's commit of its row is then history only.
  ASSERT_TRUE(e.run_window(1, ids, 0, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.early_mismatch, 1);
  EXPECT_EQ(e.commit_seq, 1u);
  EXPECT_TRUE(e.window_event_pending || e.commit_seq == *static_cast<uint32_t*>(e.commit_word.host));
  error.clear();
  EXPECT_FALSE(e.run_window(1, ids, 1, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: commit_early committed a window the session never kept");
  ASSERT_TRUE(e.commit_rows(1, error, 3)) << error;
  EXPECT_EQ(e.early_mismatch, 0);
  EXPECT_EQ(e.commit_seq, 1u);  // no second device commit
  EXPECT_EQ(r.state.token_hist[1], 31);
  // Settled, the previous commit shows in the commit word, so the next one-token window can
  // commit early again (it waits for that word at most 0.5 ms).
  ASSERT_TRUE(e.commit(error)) << error;
  EXPECT_EQ(*static_cast<uint32_t*>(e.commit_word.host), 1u);
  // Two rows after an early commit are refused.
  ASSERT_TRUE(e.run_window(1, ids, 1, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.early_mismatch, 1);
  EXPECT_FALSE(e.commit_rows(2, error, 3));
  EXPECT_EQ(error, "verify: commit count out of range");  // the window held one row
  e.window_tokens = 2;
  e.early_mismatch = 1;
  EXPECT_FALSE(e.commit_rows(2, error, 3));
  EXPECT_EQ(error, "verify: a one-row window keeps its row");
  // The settle waits for the lazy commit's event.
  e.early_setting = 0;
  ASSERT_TRUE(e.run_window(2, ids, 2, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_rows(2, error, 3)) << error;
  EXPECT_EQ(e.window_event_pending, 1);
  ASSERT_TRUE(e.commit(error)) << error;
  EXPECT_EQ(e.window_event_pending, 0);
  EXPECT_EQ(*static_cast<uint32_t*>(e.commit_word.host), e.commit_seq);
  q4::set_lazy_commit(false);
}

void AStageWithMoreThanSixteenAttentionLayersCannotCaptureItsCommit() {
  Rig r(false);
  r.g.layers = 17;
  r.g.attn_interval = 1;  // every layer an attention layer
  r.table.assign(static_cast<size_t>(17 * 16), 0);
  r.tier.vram_table = r.table.data();
  r.state.layer_end = 17;
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  EXPECT_FALSE(e.capture_commit(error));
  EXPECT_EQ(error, "verify: a stage holds more than 16 attention layers");
  EXPECT_EQ(e.commit_graph, nullptr);
}

// Device floats of a buffer.
std::vector<float> floats_of(const float* d, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  cudaMemcpy(v.data(), d, v.size() * 4, cudaMemcpyDeviceToHost);
  return v;
}
void put_floats(float* d, const std::vector<float>& v) {
  cudaMemcpy(d, v.data(), v.size() * 4, cudaMemcpyHostToDevice);
}

void TheCommitReplaysTheKeptIndexerKeysAsDecodeAppendsWould() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  const q4::StateGeometry& g = r.g;
  const int64_t D = g.idx_dim, C = e.capacity, a = 0;  // layer 3, the first attention layer
  q4::QsaLayerState& q = r.state.qsa_layers[0];
  ASSERT_NE(q.pooled_keys, nullptr);
  const int64_t pool_floats = (q.cells / 4) * q.pooled_stride + D;
  auto noise = [](size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
      v[i] = static_cast<float>(((i + 1) * 2654435761u ^ seed) % 2001) / 1000.0f - 1.0f;
    return v;
  };
  // The state before the window: a ring X (also saved by the window), an open key, pooled rows.
  const std::vector<float> ring = noise(static_cast<size_t>(3 * D), 1),
                           open = noise(static_cast<size_t>(D), 2),
                           pool = noise(static_cast<size_t>(pool_floats), 3);
  put_floats(q.pool_sum, open);
  put_floats(q.pooled_keys, pool);
  put_floats(static_cast<float*>(e.pieces.window_carry) + a * D * (g.compress - 1), ring);
  put_floats(q.pool_carry, noise(static_cast<size_t>(3 * D), 4));  // the window's own rows dirtied it
  const std::vector<float> keys = noise(static_cast<size_t>(C * D), 5);
  put_floats(static_cast<float*>(e.pieces.index_keys) + a * D * C, keys);
  const int32_t ids[4] = {1, 2, 3, 4};
  int32_t out[4] = {};
  // Positions 5..8; rows 5, 6, 7 kept (7 closes block 1), 8 dropped.
  ASSERT_TRUE(e.run_window(4, ids, 5, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_rows(3, error, 3)) << error;
  const std::vector<float> got_ring = floats_of(q.pool_carry, 3 * D), got_open = floats_of(q.pool_sum, D),
                           got_pool = floats_of(q.pooled_keys, pool_floats);
  int32_t got_word = 0;
  cudaMemcpy(&got_word, q.pool_word, 4, cudaMemcpyDeviceToHost);
  // The same rows appended one by one from the saved state, as decode steps would.
  put_floats(q.pool_carry, ring);
  put_floats(q.pool_sum, open);
  put_floats(q.pooled_keys, pool);
  cudaMemset(q.pool_word, 0, 4);
  const kernels::QsaShapes shapes{g.heads,   g.kv_heads, g.head_dim,  g.rope_dim, g.idx_heads,
                                  g.idx_dim, g.compress, g.idx_top_k, 4};
  const kernels::QsaIndexerState st{q.pool_carry, q.pool_sum, q.pooled_keys, q.pooled_stride,
                                    static_cast<int32_t*>(q.pool_word)};
  int32_t* pos = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&pos), 12);
  const int32_t positions[3] = {5, 6, 7};
  cudaMemcpy(pos, positions, 12, cudaMemcpyHostToDevice);
  cudaStream_t s = nullptr;
  cudaStreamCreate(&s);
  for (int i = 0; i < 3; ++i)
    kernels::native_qsa_indexer_append(static_cast<float*>(e.pieces.index_keys) + i * D, pos + i, 0,
                                       r.norms[0], 1e-6f, st, shapes, q.cells, kernels::rope_tab_global(), s,
                                       nullptr);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaStreamDestroy(s);
  cudaFree(pos);
  int32_t want_word = 0;
  cudaMemcpy(&want_word, q.pool_word, 4, cudaMemcpyDeviceToHost);
  // The same device arithmetic on the same inputs: bit for bit.
  EXPECT_EQ(got_ring, floats_of(q.pool_carry, 3 * D));
  EXPECT_EQ(got_open, floats_of(q.pool_sum, D));
  EXPECT_EQ(got_pool, floats_of(q.pooled_keys, pool_floats));
  EXPECT_EQ(got_word, want_word);
  EXPECT_NE(got_pool, pool);  // block 1 was pooled
  // Without the layer's key norm the commit graph cannot be made.
  q4::VerifyEngine f;
  r.dense.entries.erase("blk.3.indexer.k_norm.weight");
  ASSERT_TRUE(f.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  error.clear();
  EXPECT_FALSE(f.capture_commit(error));
  EXPECT_EQ(error, "blk.3.indexer.k_norm.weight is missing");
}

void TheCommitAdvancesEveryGdnLayerByTheKeptRows() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  const q4::StateGeometry& g = r.g;
  const int64_t C = e.capacity, G = g.gdn_layers();
  const int64_t W = (g.conv_kernel - 1) * g.conv_channels + g.ssm_state * g.ssm_state * g.ssm_heads;
  auto noise = [](int64_t n, uint32_t seed, float scale, float shift) {
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = (static_cast<float>(((i + 7) * 2246822519u ^ seed) % 2001) / 1000.0f - 1.0f) * scale + shift;
    return v;
  };
  // The window's saved rows of every GDN layer: convolved and raw channels, log-decays below
  // 0 and write strengths in (0, 1).
  put_floats(static_cast<float*>(e.pieces.conv_in), noise(C * g.conv_channels * G, 11, 0.5f, 0.0f));
  put_floats(static_cast<float*>(e.pieces.conv_in_b), noise(C * g.conv_channels * G, 12, 0.5f, 0.0f));
  put_floats(static_cast<float*>(e.pieces.gdn_dt), noise(C * g.ssm_heads * G, 13, 0.2f, -0.3f));
  put_floats(static_cast<float*>(e.pieces.gdn_dt_b), noise(C * g.ssm_heads * G, 14, 0.4f, 0.5f));
  auto* states = static_cast<float*>(r.state.gdn_states);
  const std::vector<float> before = noise(W * G, 15, 0.1f, 0.0f);
  put_floats(states, before);
  const int32_t ids[3] = {1, 2, 3};
  int32_t out[3] = {};
  ASSERT_TRUE(e.run_window(3, ids, 9, nullptr, nullptr, out, error)) << error;
  ASSERT_TRUE(e.commit_rows(2, error, 3)) << error;
  const std::vector<float> got = floats_of(states, W * G);
  EXPECT_NE(got, before);
  // The fixed-grid form of the same commit over the same saved rows.
  put_floats(states, before);
  kernels::GdnCommitLayers rec;
  rec.state = states;
  rec.conv_rows = static_cast<const float*>(e.pieces.conv_in_b);
  rec.raw_rows = static_cast<const float*>(e.pieces.conv_in);
  rec.g_rows = static_cast<const float*>(e.pieces.gdn_dt);
  rec.beta_rows = static_cast<const float*>(e.pieces.gdn_dt_b);
  rec.state_stride = W;
  rec.row_stride = C * g.conv_channels;
  rec.gate_stride = C * g.ssm_heads;
  rec.channels = static_cast<int32_t>(g.conv_channels);
  rec.key_heads = static_cast<int32_t>(g.ssm_groups);
  rec.value_heads = static_cast<int32_t>(g.ssm_heads);
  rec.layers = static_cast<int32_t>(G);
  int32_t* accepted = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&accepted), 4);
  const int32_t two = 2;
  cudaMemcpy(accepted, &two, 4, cudaMemcpyHostToDevice);
  rec.accepted = accepted;
  cudaStream_t s = nullptr;
  cudaStreamCreate(&s);
  kernels::gdn_commit_layers(rec, s, 8, static_cast<int>(C));
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaStreamDestroy(s);
  cudaFree(accepted);
  // Both forms do the same arithmetic per item: bit for bit.
  EXPECT_EQ(got, floats_of(states, W * G));
}

// Each test runs its cases in turn, stopping at a fatal failure, the wait abort words cleared
// between them.
// A batch window of two slots (2 rows of slot 1, then 3 of slot 0) on a stage with an expert out
// of VRAM: the follow loop hands every layer all five rows in order, answers each step, and the
// last layer's rows come back as the ids.
void ABatchWindowServesEveryLayerWithAllItsRows() {
  Rig r(true);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  ASSERT_FALSE(e.zero_doorbell());
  DoorbellBody body;
  body.install(e);
  const uint64_t bytes = q4::native_session_bytes(r.g, 64, 4, 0, 4);
  uint8_t* blocks[2] = {};
  q4::NativeState slots[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&blocks[s]), bytes), cudaSuccess);
    cudaMemset(blocks[s], 0, bytes);
    ASSERT_GT(q4::NativeState::carve(r.g, 64, 4, blocks[s], slots[s], 0, 4), 0u);
  }
  ASSERT_TRUE(e.init_slots({&slots[0], &slots[1]}, error)) << error;
  Served served;
  served.engine = &e;
  const int32_t order[2] = {1, 0}, counts[2] = {2, 3};
  const int64_t positions[2] = {7, 0};
  const int32_t ids[5] = {21, 4, 9, 13, 30};
  int32_t out[5] = {-1, -1, -1, -1, -1};
  ASSERT_TRUE(e.run_batch(order, counts, 2, ids, positions, serve_layer, &served, out, error)) << error;
  ASSERT_EQ(served.calls.size(), 4u);
  for (int64_t l = 0; l < 4; ++l) {
    const Served::Call& c = served.calls[static_cast<size_t>(l)];
    EXPECT_EQ(c.layer, l);
    EXPECT_EQ(c.tokens, 5);
    EXPECT_EQ(c.plan_before, static_cast<uint32_t>(l));
    for (int t = 0; t < 5; ++t) EXPECT_EQ(c.ids[static_cast<size_t>(t)], ids[t]) << "layer " << l;
  }
  for (int t = 0; t < 5; ++t) EXPECT_EQ(out[t], ids[t] * 100 + 30);
  EXPECT_EQ(*static_cast<uint32_t*>(e.served_word.host), 4u);
  EXPECT_EQ(e.window_tokens, 5);
  EXPECT_EQ(e.batch_last, 1);
  EXPECT_EQ(e.row_slots, (std::vector<int32_t>{1, 1, 0, 0, 0}));
  e.shutdown();
  for (int s = 0; s < 2; ++s) {
    slots[s].release_layers();
    cudaFree(blocks[s]);
  }
}

// A refused graph launch fails the window with the CUDA text and leaves the engine usable; a
// refused commit launch keeps nothing (no sequence number, no history) and the same commit then
// goes through; a refused record of the deferred commit's event is reported.
void RefusedLaunchesOfTheWindowAndItsCommitAreReported() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  r.state.token_hist = {-1, -1};
  const int32_t ids[3] = {31, 32, 33};
  int32_t out[3] = {};
  const std::string refused = cudaGetErrorString(cudaErrorLaunchOutOfResources);
  hostcuda::inject_fault(hostcuda::FaultSite::graph_launch, 1);
  EXPECT_FALSE(e.run_window(3, ids, 0, nullptr, nullptr, out, error));
  hostcuda::clear_faults();
  EXPECT_EQ(error, "verify: launch: " + refused);
  EXPECT_EQ(e.hung.load(), 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  error.clear();
  ASSERT_TRUE(e.run_window(3, ids, 0, nullptr, nullptr, out, error)) << error;
  hostcuda::inject_fault(hostcuda::FaultSite::graph_launch, 1);
  EXPECT_FALSE(e.commit_rows(2, error, 3));
  hostcuda::clear_faults();
  EXPECT_EQ(error, "verify: commit launch: " + refused);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(e.commit_seq, 0u);
  EXPECT_EQ(r.state.token_hist, (std::array<int32_t, 2>{-1, -1}));
  error.clear();
  ASSERT_TRUE(e.commit_rows(2, error, 3)) << error;
  EXPECT_EQ(e.commit_seq, 1u);
  EXPECT_EQ(r.state.token_hist, (std::array<int32_t, 2>{31, 32}));
  EXPECT_EQ(*static_cast<const uint32_t*>(e.commit_word.host), 1u);
  // The deferred commit: its history moves, its rows stay pending for the next launch, and a
  // refused event record is reported.
  ASSERT_TRUE(e.run_window(2, ids, 2, nullptr, nullptr, out, error)) << error;
  hostcuda::inject_fault(hostcuda::FaultSite::event_record, 1);
  EXPECT_FALSE(e.commit_event(1, error));
  hostcuda::clear_faults();
  EXPECT_EQ(error, "verify: commit event failed");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(e.event_recorded, 0);
  EXPECT_EQ(e.pending_rows, 1);
  // The next window commits the pending row on the device first.
  error.clear();
  ASSERT_TRUE(e.run_window(1, ids, 3, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.pending_rows, 0);
  EXPECT_EQ(e.commit_seq, 2u);
  // A failed wait for the window's end is the CUDA text.
  ASSERT_TRUE(e.commit_rows(1, error, 3)) << error;
  hostcuda::inject_fault(hostcuda::FaultSite::wait, 1);
  EXPECT_FALSE(e.run_window(1, ids, 4, nullptr, nullptr, out, error));
  hostcuda::clear_faults();
  EXPECT_EQ(error, std::string("verify: ") + cudaGetErrorString(cudaErrorLaunchFailure));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A device wait that gave up during the window (its abort word raised by the graph) discards the
// window with the word's text, and every later launch is refused.
void AnAbortWordRaisedDuringTheWindowDiscardsIt() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  // Device wait (source 0), kind 2, line 17, block 3, with the raised bit: the high word
  // 0x80020011 and the low word 3.
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t on, std::string&) {
    auto* word = reinterpret_cast<unsigned*>(core::abort_word_current());
    kernels::signal_flag(word, 3u, on);
    kernels::signal_flag(word + 1, 0x80020011u, on);
    return true;
  };
  const int32_t ids[2] = {4, 5};
  int32_t out[2] = {};
  EXPECT_FALSE(e.run_window(2, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error,
            "verify: a device wait timed out (device wait: kind 2, line 17, block 3); the window is discarded; "
            "restart the engine");
  error.clear();
  EXPECT_FALSE(e.run_window(2, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: a device wait timed out in an earlier window; restart the engine");
}

// A window whose graph ignores the release: after 20 s without the ring the waits are released,
// the stream still runs 5 s later (the test's clock), so the text says the GPU did not finish and
// the process-wide GPU-busy flag is raised (it never clears); the release hook says the same.
// Then the graph is let go and drains.
void AReleasedWindowThatNeverDrainsRaisesTheBusyFlag() {
  struct Gate {
    std::atomic<int> open{0};
  } gate;
  Rig r(true);
  q4::VerifyEngine e;
  struct Opener {
    Gate& g;
    ~Opener() { g.open.store(1); }
  } opener{gate};
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [&gate](q4::VerifyEngine&, int32_t, cudaStream_t on, std::string&) {
    return cudaLaunchHostFunc(
               on,
               [](void* g) {
                 while (static_cast<Gate*>(g)->open.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
               },
               &gate) == cudaSuccess;
  };
  int64_t now = 0;
  e.clock_ns = [&now] { return now += 100000000; };  // 100 ms a read, before and after the release
  const int32_t ids[1] = {1};
  int32_t out[1] = {};
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: timed out at layer 0; its GPU waits were released but the GPU did not finish within 5 s");
  EXPECT_EQ(e.hung.load(), 1);
  EXPECT_EQ(platform::gpu_busy(), 1);
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  q4::verify_release_all(f);
  std::fclose(f);
  const std::string line(text, size);
  std::free(text);
  EXPECT_EQ(line, "trevik: released the verify window's GPU waits: the GPU did not finish within 5 s\n");
  gate.open.store(1);
  EXPECT_EQ(cudaStreamSynchronize(e.stream), cudaSuccess);
  cudaMemset(core::abort_word_current(), 0, sizeof(unsigned long long));
  error.clear();
  EXPECT_FALSE(e.run_window(1, ids, 0, nullptr, nullptr, out, error));
  EXPECT_EQ(error, "verify: an earlier window never finished on the GPU; restart the engine");
}

// The wait for the previous commit's sequence number reads the engine's clock and gives up at
// its first read past 0.5 ms; a one-token window whose previous commit has not shown up then
// commits nothing early, and the session's own commit of its row is a device commit.
void TheWaitForThePreviousCommitGivesUpAfterHalfAMillisecond() {
  Rig r(false);
  q4::VerifyEngine e;
  std::string error;
  ASSERT_TRUE(e.setup(r.dense, r.g, r.state, r.tier, nullptr, 8, error)) << error;
  e.window_body = [](q4::VerifyEngine&, int32_t, cudaStream_t, std::string&) { return true; };
  int64_t now = 0;
  e.clock_ns = [&now] { return now += 100000; };  // 0.1 ms a read
  auto* word = static_cast<uint32_t*>(e.commit_word.host);
  e.commit_seq = 5;
  *word = 5;
  EXPECT_TRUE(e.wait_commit_seq());
  *word = 4;
  const int64_t before = now;
  EXPECT_FALSE(e.wait_commit_seq());
  // The start is read at 0.1 ms, the first read past 0.5 ms after it at 0.7 ms.
  EXPECT_GT(now - before, 600000);
  EXPECT_LE(now - before, 700000);
  q4::set_lazy_commit(true);
  e.early_setting = 1;
  const int32_t ids[1] = {41};
  int32_t out[1] = {};
  ASSERT_TRUE(e.run_window(1, ids, 0, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(e.early_mismatch, 0);
  EXPECT_EQ(e.commit_seq, 5u);
  ASSERT_TRUE(e.commit_rows(1, error, 3)) << error;
  EXPECT_EQ(e.commit_seq, 6u);
  ASSERT_TRUE(e.commit(error)) << error;
  EXPECT_EQ(*word, 6u);
  e.early_setting = 0;
  q4::set_lazy_commit(false);
}

void run_cases(std::initializer_list<void (*)()> cases) {
  bool first = true;
  for (void (*run)() : cases) {
    if (!first) {
      if (testing::Test::HasFatalFailure()) return;
      WindowRunTest::clear_abort_words();
    }
    first = false;
    run();
  }
}

TEST_F(WindowRunTest, TheHostServesEveryLayerOfTheDoorbellWindow) {
  run_cases({&EveryLayerIsServedInOrderAndTheLastLayersRowsAreTheIds, &NoCallbackAnswersEveryStepWithAnEmptyPlan,
             &ABatchWindowServesEveryLayerWithAllItsRows});
}

TEST_F(WindowRunTest, ChainsOfStagesOnTwoCardsAndOnOne) {
  run_cases({&TwoStagesOnTwoCardsServeTheirLayersWithTheirOwnContexts,
             &AFailedStageReleasesTheStagesLaunchedAfterIt, &TwoStagesOnOneCardRunOneAfterTheOther});
}

TEST_F(WindowRunTest, LaunchRefusalsTheZeroDoorbellWindowAndItsInputs) {
  run_cases({&LaunchRefusalsLeaveTheEngineUsable, &ARaisedAbortWordRefusesTheNextLaunch,
             &TheResidencyFlagRaisedDuringAZeroDoorbellWindowFailsIt,
             &ZeroDoorbellWindowNeedsNoHostWorkAfterItsLaunch,
             &InputUploadWritesThePositionsOfEveryHeadWithTheSlotsOffset});
}

TEST_F(WindowRunTest, StuckWindowsAreReportedReleasedAndRefusedAfter) {
  run_cases({&AGraphThatEndsWithoutItsRingIsReportedAndReleased,
             &AStepThatNeverRingsTimesOutAfterTwentySecondsAndIsReleased,
             &ReleasingAFinishedEngineReturnsAtOnceAndRefusesLaterWindows});
}

TEST_F(WindowRunTest, FailuresAfterTheInputsAreReportedWithTheirTexts) {
  run_cases({&RefusedLaunchesOfTheWindowAndItsCommitAreReported, &AnAbortWordRaisedDuringTheWindowDiscardsIt});
}

// In a child process: the GPU-busy flag never clears, and a serve session of a later test in the
// same process would end at once on it.
TEST_F(WindowRunTest, AReleasedWindowThatNeverDrainsIsReportedAndRaisesTheBusyFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the stand-in's workers run beside the test
  EXPECT_EXIT(
      {
        AReleasedWindowThatNeverDrainsRaisesTheBusyFlag();
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(WindowRunTest, SamplingBehindTheGraph) {
  run_cases({&StochasticAndBiasedWindowsAreSampledRightBehindTheGraph});
}

TEST_F(WindowRunTest, CommitsOfAcceptedRows) {
  run_cases({&CommitControlBlockHistoryAndCountChecks, &OneTokenWindowFromAnInPlaceBankSkipsTheCommitGraph,
             &EarlyAndLazyCommitsAndTheSettle, &TheWaitForThePreviousCommitGivesUpAfterHalfAMillisecond,
             &AStageWithMoreThanSixteenAttentionLayersCannotCaptureItsCommit,
             &TheCommitReplaysTheKeptIndexerKeysAsDecodeAppendsWould,
             &TheCommitAdvancesEveryGdnLayerByTheKeptRows});
}
}  // namespace window_run
}  // namespace trevik::test
