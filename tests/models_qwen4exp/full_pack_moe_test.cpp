// `trevik generate` on the full-weight pack with routed MoE layers (4 experts of 512 a layer, 2
// picked a token, the gated shared expert) held to the reference forward pass teacher-forced by
// its ids: with every expert in a VRAM slot on the conditioned pack, its rows followed; with half
// of them left to the CPU expert pool, its rows on the conditioned pack and its ids on the random
// one (moe_pack_flags_test.cpp); the serve engine's batch windows with half of them on the pool,
// their rows; a served session's rows, and the log-probabilities `trevik --serve` prints for the
// same draws over the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/served_logprobs.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "model/self_checks.h"
#include "model/kv_cells.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_moe_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class FullMoePack : public StageTest {
 protected:
  TempTree tree_;
};

// The verify engine's line when its tail keeps the CPU pool's warm record.
constexpr const char* kWarmLine = "trevik verify: the CPU pool warms its likeliest next-layer expert between doorbells";

// The options of a run whose expert profile ranks the experts of `profiled` (per layer; the rest
// go to RAM and the CPU expert pool).
q::Options options_for(const TempTree& tree, const std::string& pack, const std::vector<int32_t>& profiled) {
  q::Options o = full_generate_options(pack);
  o.expert_cache = -1;
  o.expert_profile = tree.path("experts.prof");
  o.pool_workers = 1;
  std::vector<core::ExpertPair> ranked;
  const int32_t layers = 4;
  for (int32_t l = 0; l < layers; ++l)
    for (int32_t e : profiled) ranked.emplace_back(l, e);
  std::string error;
  EXPECT_TRUE(core::write_expert_profile(o.expert_profile, layers, 4, ranked, error)) << error;
  return o;
}

// The serve engine on the same pack with half the experts on the CPU pool and two slots: its verify
// engine gets the pool and the expert source, so its tail keeps the warm record and the staged
// share. Both slots read the prompt, then decode its last token in one batch window, which brings
// the staged share's address table up to date with the source (the RAM experts' blobs, which the
// card reads over the bus). A prompt this short reads through the slot's own windows (of 2 and 1
// rows), not the prompt reader. Each slot's row of the batch window is followed as the generate
// run's with the same experts in RAM (the test below) at `bound`: the reference takes the engine's
// side of the slot's prompt windows' FP8 reads, of its row of the batch window's reads and of its
// cells (read back after the window), and reads the picks of experts 2 and 3 on the pool's grid;
// the row is the head's over the engine's head input. Measured: both rows 6.3e-8 from the
// reference's, the top two 7.1e-2 apart; layer 0's routed expert 0, 1, 2 or 3 scaled by 1.01 moves
// them by 1.6e-2, 1.3e-2, 1.4e-2 and 1.1e-2, KV head 0's value rows scaled by 1.01 by 5.8e-3.
void served_batch_windows_keep_the_warm_record(const TempTree& tree, const std::string& pack,
                                               const qwen4exp_ref::Forward& f, double bound) {
  namespace qs = models::qwen4exp::serve;
  q::Options o = options_for(tree, pack, {0, 1});
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  // At the slots' 4096-cell KV window the KV stays whole: no cache slot is lent to it, so the
  // experts in RAM are the unprofiled ones.
  o.max_context = 4096;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  bool warm = false, staged_set_up = false, staged_fresh = false;
  int64_t ram_blobs = -1;
  // The start's prompt card, and the batch window and round as the upkeep counts them.
  size_t cards = 0;
  bool card_of_cache = false;
  int32_t lent_first = 0;
  int64_t counted_windows = -1, counted_rows = -1, end_before = 0, end_after = 1;
  int32_t round = 0;
  double between = -1;
  std::vector<int32_t> picks(2, -1);
  // The engine's side of each slot: the FP8 reads of its prompt's windows, its row of the batch
  // window's reads and its cells after it.
  std::vector<q::HcFp8Capture> reads;
  std::vector<qwen4exp_ref::EngineSide> sides(2);
  bool laid_out = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    // The start's own windows (its checks and warm-up) are not the slots'.
    if (cudaDeviceSynchronize() != cudaSuccess) return 1;
    reads.clear();
    std::vector<model::ModelSession*> sessions;
    for (const auto& s : loaded.sessions) sessions.push_back(s.get());
    auto* s = sessions.size() == 2 ? dynamic_cast<qs::QfnSession*>(sessions.front()) : nullptr;
    if (s == nullptr) {
      ADD_FAILURE() << "not two qwen4exp sessions";
      return 1;
    }
    const q::VerifyEngine& v = s->engine->verify;
    const auto* t = static_cast<const q::DmTail*>(v.tail);
    warm = t != nullptr && t->warm != nullptr && v.pool != nullptr;
    staged_set_up = t != nullptr && t->staged_dev != nullptr && v.source != nullptr;
    if (!staged_set_up) return 1;
    for (size_t k = 0; k < sessions.size(); ++k) {
      model::ModelSession* m = sessions[k];
      const size_t before = reads.size();
      model::PrefillRequest p;
      p.ids = prompt.data();
      p.count = static_cast<int32_t>(prompt.size()) - 1;
      p.remaining = p.count;
      p.last_row = p.count;
      const model::Result r = m->prefill_chunk(p);
      if (r.code != 0 || cudaDeviceSynchronize() != cudaSuccess) {
        ADD_FAILURE() << r.message;
        return 1;
      }
      // A prompt of 3 tokens reads through windows of 2 and 1 rows, each of its 9 reads.
      laid_out = lay_out_windows(reads, before, reads.size(), 9, sides[k], [](size_t, size_t rows) { return rows; }) &&
                 sides[k].positions.size() == prompt.size() - 1;
      if (!laid_out) {
        ADD_FAILURE() << "slot " << k << "'s prompt: " << reads.size() - before << " reads do not lay out";
        return 1;
      }
    }
    const size_t batch_reads = reads.size();
    const int64_t windows_before = s->engine->report_windows, rows_before = s->engine->report_rows;
    std::vector<model::DecodeRequest> windows(2);
    for (size_t k = 0; k < 2; ++k) {
      windows[k].tokens = &prompt.back();
      windows[k].count = 1;
      windows[k].position = static_cast<int64_t>(prompt.size()) - 1;
      windows[k].picks = &picks[k];
    }
    model::Result r = sessions[0]->decode_batch(sessions.data(), windows.data(), 2);
    const int32_t keep[2] = {1, 1};
    if (r.code == 0) r = sessions[0]->keep_rows(sessions.data(), keep, 2);
    if (r.code != 0 || cudaDeviceSynchronize() != cudaSuccess) {
      ADD_FAILURE() << r.message;
      return 1;
    }
    for (size_t k = 0; k < sessions.size(); ++k) {
      const int32_t row = dynamic_cast<qs::QfnSession*>(sessions[k])->first_row;
      laid_out = reads.size() == batch_reads + 9 && lay_out_batch_row(reads, batch_reads, reads.size(), row, sides[k]) &&
                 stored_cells(*sessions[k], static_cast<int64_t>(prompt.size()), sides[k]);
      if (!laid_out) {
        ADD_FAILURE() << "slot " << k << "'s batch row " << row << ": " << reads.size() - batch_reads << " reads";
        return 1;
      }
    }
    qs::QfnEngine& e = *s->engine;
    cards = e.prompt_cards.size();
    card_of_cache = cards == 1 && e.prompt_cards.front().cache == e.refs.cache && e.refs.cache != nullptr;
    lent_first = cards == 1 ? e.prompt_cards.front().lent_first : 0;
    counted_windows = e.report_windows - windows_before;
    counted_rows = e.report_rows - rows_before;
    end_before = e.last_window_end;
    r = sessions[0]->stats_report(2);
    if (r.code != 0) {
      ADD_FAILURE() << r.message;
      return 1;
    }
    round = e.round_slots;
    end_after = e.last_window_end;
    between = e.between_ms;
    staged_fresh = t->staged_version == v.source->resident_version();
    ram_blobs = 0;
    for (const uint64_t at : t->staged_host) ram_blobs += at != 0 ? 1 : 0;
    return 0;
  });
  std::vector<core::GpuCard> gpus;
  q::hc_fp8_capture(&reads);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = q::run_engine(o, gpus, gen::family_stages());
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  q::hc_fp8_capture(nullptr);
  model::set_serve_entry(nullptr);
  EXPECT_TRUE(warm) << err;
  ASSERT_TRUE(staged_set_up) << err;
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(err.find(kWarmLine), std::string::npos) << err;
  // The start planned the main card's prompt path over the profiled cache: its 8 slots cannot
  // lend a chunk's buffers (128 must stay), so reads keep buffers of their own.
  EXPECT_EQ(cards, 1u);
  EXPECT_TRUE(card_of_cache);
  EXPECT_EQ(lent_first, -1);
  EXPECT_NE(err.find("trevik serve: the prompt path allocates its own buffers (too few cache slots to borrow)"),
            std::string::npos)
      << err;
  // The batch window of 2 rows was counted for the timing report (as the reads' one-segment
  // windows before it); the next round's upkeep took the time since its end once and noted the
  // round's 2 slots.
  EXPECT_EQ(counted_windows, 1);
  EXPECT_EQ(counted_rows, 2);
  EXPECT_NE(end_before, 0);
  EXPECT_EQ(end_after, 0);
  EXPECT_GT(between, 0.0);
  EXPECT_EQ(round, 2);
  // The batch window ran through the tail: the staged addresses were built for the source's
  // version, one for each of the 8 experts in RAM (2 a layer over 4 layers), none for the VRAM
  // ones.
  EXPECT_TRUE(staged_fresh);
  EXPECT_EQ(ram_blobs, 8);
  ASSERT_TRUE(laid_out);
  f.pool_experts([](int64_t, int64_t e) { return e >= 2; });
  qwen4exp_ref::SideCounts side;
  int ties = 0;
  for (size_t k = 0; k < 2; ++k) {
    f.take_engine_side(&sides[k]);
    ties += qwen4exp_ref::expect_followed_rows(f, prompt, {picks[k]}, head_rows_of(f, sides[k], prompt.size() - 1, 1),
                                               64, bound, "slot " + std::to_string(k) + "'s batch row")
                .ties;
    side.add(f.side_counts());
  }
  f.take_engine_side(nullptr);
  f.pool_experts(nullptr);
  print_side_counts(side);
  EXPECT_EQ(ties, 0);
}

// One pack and one reference, two starts on the conditioned MoE pack (see the served rows test
// below): `trevik generate` with every expert in a VRAM slot, then the serve engine's batch windows
// with experts 0 and 1 of each layer profiled (in VRAM slots) and 2 and 3 in RAM (above). The
// generate run's rows from the prompt's last token on are held to the reference's at kRowBound of
// their largest logit, each pick the reference's best with the top two ten times the bound apart:
// the reference takes the engine's side of the windows' FP8 reads (captured in order: the prompt's
// windows of 2 and 1 rows, then windows of the last id and a draft never accepted, their first
// rows) and of the attention layer's cells (read back after the decode loop), and the rows are the
// head's over the engine's head input (the output read's q8_1 blocks; the head's own float sums are
// the served rows test's), so what is left is the codes a fault moves: none differ on a clean run
// (4.9e-8 measured, the rows' float rounding; the top two 3e-2 apart or more). Layer 0's routed
// expert 0 scaled by 1.01 moves the three rows by 8.7e-3 to 1.1e-2, KV head 0's value rows scaled
// by 1.01 by 4.3e-3 to 5.3e-3. Then a generate run of one id with experts 0 and 1 of each layer
// profiled and 2 and 3 in RAM, held the same way: its picks of 2 and 3 run on the CPU expert pool,
// which reads the layer input as a float row on its own Q8_0 grid (a reciprocal multiply, rounded
// to even), not the card's q8_1 blocks, and its SwiGLU row the same way; the reference reads those
// picks' rows through the pool's own conversion and takes the engine's side of their near codes
// from its block output (Forward::pool_experts). Its one id's run meets one input code of the
// pool's that lies off the card's, counted once for each of the two picks that read it (layer 0's
// input at position 0, 36.5000004 codes, 2.9e-9 of the largest code from the midpoint: the card's
// division gives 37, the pool's reciprocal multiply 36). Read on the card's blocks instead, the
// row after the prompt lies 1.3e-2 of its largest logit apart; on the pool's, 6.3e-8
// (the bound as above), none of the pool's 147 near codes taken the other way. Layer 0's expert 2 scaled by 1.01 moves it by 1.4e-2, its expert 3 by
// 1.1e-2 (a run of 3 ids: its three rows by 8.6e-3 to 1.4e-2 and 7e-3 to 1.1e-2). The
// report's pool experts, the tail planned on the card and the pool's warm job are MoePackFlags'
// first run's (moe_pack_flags_test.cpp), whose options are this one's with a longer prompt and
// more ids.
TEST_F(FullMoePack, GreedyIdsInVramWithHalfOnTheCpuPoolAndInServedBatchWindowsAreTheReferences) {
  constexpr double kRowBound = 1e-6;
  const std::string pack = tree_.path("conditioned.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_moe_name(), qwen4exp_conditioned_moe_description, pack, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_moe_description(), qwen4exp_full_moe_shape());
  const q::Options shared = full_generate_options(pack);
  const std::vector<int32_t> prompt(shared.tokens.begin(), shared.tokens.end());
  std::vector<int32_t> vram_ids;
  {
    SCOPED_TRACE("every expert in VRAM");
    // Every layer's two reads and the output read, each an FP8 read on this pack.
    const SidedGenerate g = generate_with_side(options_for(tree_, pack, {0, 1, 2, 3}), 9);
    ASSERT_EQ(g.code, 0) << g.err << g.out;
    ASSERT_EQ(g.ids.size(), 3u) << g.out;
    f.take_engine_side(&g.side);
    const qwen4exp_ref::Followed seen = qwen4exp_ref::expect_followed_rows(
        f, prompt, g.ids, head_rows_of(f, g.side, prompt.size() - 1, g.ids.size()), 64, kRowBound, "the generated rows");
    print_side_counts(f.side_counts());
    f.take_engine_side(nullptr);
    EXPECT_EQ(seen.ties, 0);
    EXPECT_GT(f.route_margin(), 1e-3);
    // Every expert resident: the windows need no tail plan, so no warm job either.
    EXPECT_EQ(g.err.find(kWarmLine), std::string::npos) << g.err;
    vram_ids = g.ids;
  }
  {
    // The picks of experts 2 and 3 on the CPU pool.
    SCOPED_TRACE("experts 2 and 3 in RAM");
    // One id: the prompt's windows and one decode window through the pool, the row after the
    // prompt held (each further window costs the run some 1.5 CPU-s here).
    q::Options o = options_for(tree_, pack, {0, 1});
    o.max_new = 1;
    const SidedGenerate g = generate_with_side(o, 9);
    ASSERT_EQ(g.code, 0) << g.err << g.out;
    ASSERT_EQ(g.ids.size(), 1u) << g.out;
    EXPECT_EQ(g.ids.front(), vram_ids.front());
    f.pool_experts([](int64_t, int64_t e) { return e >= 2; });
    f.take_engine_side(&g.side);
    const qwen4exp_ref::Followed seen = qwen4exp_ref::expect_followed_rows(
        f, prompt, g.ids, head_rows_of(f, g.side, prompt.size() - 1, g.ids.size()), 64, kRowBound,
        "the generated rows with experts 2 and 3 on the CPU pool");
    print_side_counts(f.side_counts());
    f.take_engine_side(nullptr);
    f.pool_experts(nullptr);
    EXPECT_EQ(seen.ties, 0);
  }
  SCOPED_TRACE("served batch windows, half the experts on the CPU pool");
  ASSERT_FALSE(vram_ids.empty());
  served_batch_windows_keep_the_warm_record(tree_, pack, f, kRowBound);
}

// A served conversation on one session: its tokens read one row a window from position 0, each
// row kept, the rows from the prompt's last token on greedy (`more` windows after it), with the
// engine's side of every FP8 hyper-connection read captured and the attention layers' cells read
// back after its last window.
struct Conversation {
  std::vector<int32_t> prompt;
  int32_t more = 0;
  std::vector<int32_t> picks;              // from the prompt's last row on
  std::vector<std::vector<float>> rows;    // their logits
  qwen4exp_ref::EngineSide side;           // per position
};

// Runs `talks` in turn on the session; false (with a failure added) when a window fails.
// `reads` is the store the engine's reads hand their captures to, set before the start so that
// the windows' graphs record them.
bool converse(model::ModelSession& s, std::vector<Conversation>& talks, std::vector<q::HcFp8Capture>& reads) {
  bool ok = true;
  for (Conversation& c : talks) {
    const int64_t last = static_cast<int64_t>(c.prompt.size()) - 1;
    int32_t token = c.prompt.front();
    for (int64_t p = 0; ok && p <= last + c.more; ++p) {
      std::vector<float> logits(64, 0.0f);
      int32_t pick = -1;
      model::DecodeRequest w;
      w.tokens = &token;
      w.count = 1;
      w.position = p;
      w.last_pick = &pick;
      w.logits = logits.data();
      reads.clear();
      const model::Result r = s.decode_window(w);
      model::ModelSession* self = &s;
      const int32_t keep = 1;
      const model::Result kept = r.ok() ? s.keep_rows(&self, &keep, 1) : r;
      if (!kept.ok()) {
        ADD_FAILURE() << kept.message;
        ok = false;
        break;
      }
      std::vector<qwen4exp_ref::EngineRead> side;
      for (q::HcFp8Capture& read : reads) {
        if (read.tokens != 1) ADD_FAILURE() << "a read of " << read.tokens << " tokens in a one-row window";
        side.push_back(std::move(engine_reads(read).front()));
      }
      c.side.positions.push_back(std::move(side));
      if (p >= last) {
        c.picks.push_back(pick);
        c.rows.push_back(std::move(logits));
      }
      token = p < last ? c.prompt[static_cast<size_t>(p + 1)] : pick;
    }
    ok = ok && stored_cells(s, last + c.more + 1, c.side);
  }
  return ok;
}

// `trevik --serve` over the pipe on the same pack and expert profile as the in-process session
// (below), asked for draws whose rows that session gave and the reference followed: a first token's
// draw (GEN 1 logprobs=2 of the token alone, one window from the zero state), then the
// conversation's first kTalkDraws draws (its prompt read by the server, then windows over its kept
// cells). Each draw's printed line (its id and log-probability, the two likeliest with theirs) is
// held to the reference's row of the same draw (`expect_served_logprobs`): a log-probability is a
// logit less the log of the sum of exponentials (L), which moves by no more than the largest logit
// does, so it lies within twice the rows' bound of the largest logit, and so does the lead of the
// pick over the next likeliest id (two logits' difference); the line prints no L of its own, so it
// is held through both log-probabilities. Beside it kPrinted, the log-probability's own roundings:
// L's single-precision exponentials (each within two float ulps, 2.4e-7 of the sum and so of L),
// the difference rounded to single precision (values below 8 on this pack's 64 logits, none of them
// beyond 1.2 in size: half a step of 2^-21, 4.8e-7) and printed to six decimals (5e-7), 1.2e-6 in
// all. The reference's top two at every draw stand at least ten times the bound apart; draws closer
// are counted as close, and the test holds that count to none. Measured: the draws within 7.8e-7 of
// the largest logit (5.4e-7; the rows themselves within 1.5e-7 of it), the bound at most 3.7e-6.
// Layer 0's first routed pick's output scaled by 1.01 in the reference moves the four draws by
// 5.4e-3 (the first token's), 7.2e-3, 1.8e-3 and 4.7e-3 (the conversation's), 620 bounds and more:
// every draw fails. Each log-probability's logit scaled by 1.01 in the server's log-probability
// kernel (an engine plant the in-process rows cannot see) moves them by 5.8e-3 to 8.5e-3 (each
// draw's three values by 3.2e-4 and more, 110 bounds), the in-process rows not at all: every draw
// fails.
void expect_pipe_draws(const TempTree& tree, const std::string& pack, const std::string& profile,
                       int32_t first, const std::vector<double>& first_reference, int32_t first_pick,
                       const Conversation& talk, const std::vector<std::vector<double>>& talk_reference,
                       double row_bound) {
  constexpr double kPrinted = 1.2e-6;
  constexpr size_t kTalkDraws = 3;
  PipeClient engine;
  ASSERT_TRUE(
      engine.start({TREVIK_ENGINE_BIN, "--serve", "--model",        pack,   "--spec",           "2",
                    "--suffix-draft",  "0",       "--expert-cache", "auto", "--expert-profile", profile,
                    "--pool-workers",  "1",       "--eos-ids",      "64",   "--max-running",    "1",
                    "--max-context",   "256"},
                   tree.path("pipe.err")));
  const std::vector<std::string> head = engine.read_through("READY", 120000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
  int draws = 0, close = 0;
  double worst = 0, worst_abs = 0, narrowest = HUGE_VAL, loosest = 0;
  const auto hold = [&](const std::vector<int32_t>& prompt, const std::vector<int32_t>& want,
                        const std::vector<std::vector<double>>& rows) {
    std::string text;
    for (const int32_t t : prompt) text += (text.empty() ? "" : ",") + std::to_string(t);
    const std::string request = "GEN " + std::to_string(want.size()) + " logprobs=2 " + text;
    SCOPED_TRACE(request);
    std::string done;
    std::vector<std::string> printed;
    const std::vector<int32_t> got = engine.gen(request + "\n", done, 120000, &printed);
    ASSERT_EQ(done.rfind("DONE ", 0), 0u) << done << engine.err();
    EXPECT_EQ(got, want);
    ASSERT_EQ(printed.size(), want.size());
    for (size_t k = 0; k < printed.size(); ++k) {
      SCOPED_TRACE("draw " + std::to_string(k));
      const double scale = largest_magnitude(rows[k]);
      const double bound = 2 * row_bound * scale + kPrinted;
      loosest = std::max(loosest, bound / scale);
      const double gap = top_two_gap(rows[k]) / bound;
      narrowest = std::min(narrowest, gap);
      if (gap < 10) ++close;
      ++draws;
      const double off = expect_served_logprobs(printed[k], rows[k], want[k], bound, 10 * bound);
      worst = std::max(worst, off / scale);
      worst_abs = std::max(worst_abs, off);
    }
  };
  hold({first}, {first_pick}, {first_reference});
  ASSERT_GE(talk.picks.size(), kTalkDraws);
  hold(talk.prompt, std::vector<int32_t>(talk.picks.begin(), talk.picks.begin() + kTalkDraws),
       std::vector<std::vector<double>>(talk_reference.begin(), talk_reference.begin() + kTalkDraws));
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();
  std::printf(
      "pipe-served draws: %d within twice the rows' bound and the printed rounding (worst %.2g of the "
      "largest logit or %.2g, the bound at most %.2g of it), the top two at least %.3g bounds apart, %d close "
      "draws\n",
      draws, worst, worst_abs, loosest, narrowest, close);
  EXPECT_EQ(close, 0) << "pipe-served draws whose reference top two lie closer than ten times the bound";
}

// The conditioned MoE pack (gains near 1 / sqrt(fan-in), block scales that vary, norms near 1,
// conditioned expert blobs), every expert in a VRAM slot, a served session's one-row windows: 6
// first tokens, each read from the zero state, then a conversation of a 3-token prompt and 2 greedy
// windows after it (the three rows the pipe draws below need: they read earlier cells and the GDN
// state the windows before left, which no first row shows). The first tokens are those of the 64
// whose rows between them pick each of the 16 routed experts (4 a layer) at least twice (0, 1, 3,
// 7, 26 and 29: the rarest picks, layer 0's expert 0 and layer 3's expert 2, by tokens 0 and 1 and
// by 1 and 29); a row from the zero state shows a fault of the experts it picks, and each further
// one costs the run a window (some 0.5 CPU-s here). Each row from a prompt's last token on is held
// to the reference's row at kRowBound of its largest logit, its pick the reference's best with the
// top two ten times the bound apart; generate's id after the first token is the session's pick. The
// reference rounds where the engine does (8-bit activation codes and their fp16 scales, the FP8
// hyper-connection read's E4M3 codes and BF16 rows, fp16 cells) and takes the engine's side of
// every such code within its side window: the engine's rows of each read (captured at every replay
// of the window's graph) and its stored cells (read back after a conversation), so the follow
// search finds nothing to search. What remains is float against double sums and the engine's fast
// exponentials: 1.1e-7 of the largest logit measured at most, hence the bound (some nine times
// that). Layer 0's routed expert 0 scaled by 1.01 moves the rows that pick it (2 first rows and the
// conversation's) by 6.4e-3 or more, KV head 0's value rows scaled by 1.01 every row by 3.6e-3 or
// more; KV head 0's values in the earlier cells a row reads, or GDN head 0's state before each row
// after a conversation's first, scaled by 1.01 fail each of the conversation's three rows and no
// first row (the worst 5.6e-3 and 1.4e-2 off); every 997th byte of one expert's cache slot changed
// fails exactly the first rows the reference routes to it (layer 3's expert 2: tokens 1 and 29;
// layer 0's expert 0: 0 and 1; layer 2's expert 0: 26 and 29). The first tokens' rows are held in
// one reference pass of them as independent rows. Then `trevik --serve` over the pipe draws the
// first of them and the conversation's first three again, its printed log-probabilities held to the
// reference's rows (`expect_pipe_draws`).
TEST_F(FullMoePack, ConditionedPackServedRowsFollowTheReference) {
  constexpr double kRowBound = 1e-6;
  const std::string pack = tree_.path("conditioned.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_moe_name(), qwen4exp_conditioned_moe_description, pack, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_moe_description(), qwen4exp_full_moe_shape());
  q::Options o = options_for(tree_, pack, {0, 1, 2, 3});
  o.serve = true;
  std::vector<Conversation> talks;
  const auto talk = [&](std::vector<int32_t> prompt, int32_t more) {
    talks.emplace_back();
    talks.back().prompt = std::move(prompt);
    talks.back().more = more;
  };
  const std::vector<int32_t> firsts = {0, 1, 3, 7, 26, 29};
  for (const int32_t first : firsts) talk({first}, 0);
  talk({5, 17, 42}, 2);
  std::vector<q::HcFp8Capture> reads;
  const ServedReads served =
      serve_first_session(o, reads, [&](model::ModelSession& s) { return converse(s, talks, reads); });
  ASSERT_EQ(served.code, 0) << served.err;
  ASSERT_TRUE(served.read) << served.err;
  // Every row's reads: the four layers' two and the output read, each an FP8 read on this pack.
  for (const Conversation& c : talks)
    for (const auto& position : c.side.positions) ASSERT_EQ(position.size(), 9u);
  // The first tokens' rows in one reference pass of them as independent rows, their engine's
  // sides (one position and one cell each) laid end to end; then the conversation's.
  Conversation first_rows;
  first_rows.prompt = firsts;
  for (size_t i = 0; i < firsts.size(); ++i) {
    Conversation& c = talks[i];
    first_rows.picks.push_back(c.picks.at(0));
    first_rows.rows.push_back(c.rows.at(0));
    first_rows.side.positions.push_back(std::move(c.side.positions.at(0)));
    first_rows.side.keys.resize(c.side.keys.size());
    first_rows.side.values.resize(c.side.values.size());
    for (size_t l = 0; l < c.side.keys.size(); ++l) {
      first_rows.side.keys[l].insert(first_rows.side.keys[l].end(), c.side.keys[l].begin(), c.side.keys[l].end());
      first_rows.side.values[l].insert(first_rows.side.values[l].end(), c.side.values[l].begin(), c.side.values[l].end());
    }
  }
  qwen4exp_ref::SideCounts side;
  f.take_engine_side(&first_rows.side);
  std::vector<std::vector<double>> first_reference, talk_reference;
  const qwen4exp_ref::Followed seen_first = qwen4exp_ref::expect_followed_first_rows(
      f, firsts, first_rows.picks, first_rows.rows, 64, kRowBound, "the served first rows", &first_reference);
  side.add(f.side_counts());
  const Conversation& c = talks.back();
  f.take_engine_side(&c.side);
  const qwen4exp_ref::Followed seen_talk = qwen4exp_ref::expect_followed_rows(
      f, c.prompt, c.picks, c.rows, 64, kRowBound, "the served rows after 5 17 42", &talk_reference);
  side.add(f.side_counts());
  f.take_engine_side(nullptr);
  // Nothing is left to the follow search: every code it could take is the engine's already.
  EXPECT_EQ(seen_first.ties + seen_talk.ties, 0);
  print_side_counts(side);
  EXPECT_GT(f.route_margin(), 1e-3);
  ASSERT_EQ(first_reference.size(), firsts.size());
  ASSERT_EQ(talk_reference.size(), c.picks.size());
  expect_pipe_draws(tree_, pack, o.expert_profile, firsts[0], first_reference[0], first_rows.picks[0], c,
                    talk_reference, kRowBound);
  o.serve = false;
  o.tokens = {talks[0].prompt[0]};
  o.max_new = 1;
  const GenerateRun g = generate_captured(o);
  ASSERT_EQ(g.code, 0) << g.err << g.out;
  EXPECT_EQ(g.ids, std::vector<int32_t>{talks[0].picks[0]}) << g.out;
}

}  // namespace
}  // namespace full_pack_moe_cases
}  // namespace trevik::test
