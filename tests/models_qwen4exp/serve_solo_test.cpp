// Solo windows of any served slot on the full-weight pack: a slot other than the main one binds
// the solo graphs to its own working copy of its state; its solo windows give the ids of the main
// slot's windows on the same prompt, a batch window ends the binding and continues the slot from
// the history marks its solo windows left, a new conversation starts the copy afresh, per-slot
// logit biases follow the binding when every window is solo, a bind that finds no room for the
// copy's graphs fails the window when there are no batch windows to fall back to, and a
// single-session engine runs the round's upkeep before each of its windows.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/kernels_sampler/sampler_model.h"
#include "tests/models_qwen4exp/full_pack_suite.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_solo_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class ServeSolo : public FullPackSuite {};

// One window of `rows` ids at `position` on a session, every row kept; the picks (empty when the
// window failed, the failure added to the test).
std::vector<int32_t> window_kept(model::ModelSession* s, const int32_t* ids, int32_t rows, int64_t position) {
  std::vector<int32_t> picks(static_cast<size_t>(rows), -1);
  model::DecodeRequest w;
  w.tokens = ids;
  w.count = rows;
  w.position = position;
  w.picks = picks.data();
  const model::Result r = s->decode_window(w);
  if (!r.ok()) {
    ADD_FAILURE() << r.message;
    return {};
  }
  model::ModelSession* self = s;
  const model::Result kept = s->keep_rows(&self, &rows, 1);
  EXPECT_TRUE(kept.ok()) << kept.message;
  return picks;
}

// The prompt but its last token read into a session from position 0.
void read_prompt(model::ModelSession* s, const std::vector<int32_t>& prompt) {
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size()) - 1;
  chunk.start = 0;
  chunk.remaining = chunk.count;
  const model::Result read = s->prefill_chunk(chunk);
  EXPECT_TRUE(read.ok()) << read.message;
}

std::array<int32_t, 2> marks_of(qs::QfnEngine& e, int32_t slot) {
  const auto* s = e.slot_state(slot);
  return s != nullptr ? s->token_hist : std::array<int32_t, 2>{-7, -7};
}

// The cases, in order, on the started engine's two sessions.
void drive(model::LoadedSessions& loaded, const std::vector<int32_t>& prompt) {
  const int64_t n = static_cast<int64_t>(prompt.size());
  if (loaded.sessions.size() != 2u) {
    ADD_FAILURE() << loaded.sessions.size() << " sessions";
    return;
  }
  auto* s0 = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
  auto* s1 = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
  if (s0 == nullptr || s1 == nullptr) {
    ADD_FAILURE() << "not qwen4exp sessions";
    return;
  }
  qs::QfnEngine& e = *s0->engine;
  EXPECT_EQ(e.drafter, nullptr);
  EXPECT_FALSE(e.elastic_on());
  EXPECT_GT(s0->batch_rows(), 0);
  // The warm-up: nothing stays bound, the verify engine is on the main state.
  EXPECT_EQ(e.solo_state, nullptr);
  EXPECT_EQ(e.solo_slot, -1);
  EXPECT_EQ(e.verify.state, e.refs.main_state);

  // No room for the copy's graphs and no batch windows: the window fails, nothing is bound.
  {
    const int32_t reserve = e.opts.vram_reserve_mib;
    e.no_batch = true;
    e.opts.vram_reserve_mib = 1 << 30;
    model::DecodeRequest w;
    int32_t pick = -1;
    w.tokens = prompt.data();
    w.count = 1;
    w.position = 0;
    w.last_pick = &pick;
    const model::Result r = s1->decode_window(w);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "qwen4exp: the slot's solo windows could not start (no room for their graphs?)");
    EXPECT_FALSE(s1->solo);
    EXPECT_EQ(e.solo_state, nullptr);
    e.no_batch = false;
    e.opts.vram_reserve_mib = reserve;
  }

  // Slot 0 alone: the reference ids.
  std::vector<int32_t> ref;
  read_prompt(s0, prompt);
  for (int32_t next = prompt.back(); ref.size() < 3;) {
    const std::vector<int32_t> got = window_kept(s0, &next, 1, n - 1 + static_cast<int64_t>(ref.size()));
    if (got.empty()) return;
    ref.push_back(got[0]);
    next = got[0];
  }
  EXPECT_EQ(e.solo_slot, 0);
  EXPECT_EQ(e.solo_state, e.refs.main_state);

  // Slot 1 alone in its round: solo windows on its own copy.
  EXPECT_TRUE(s1->stats_report(1).ok());
  read_prompt(s1, prompt);
  std::vector<int32_t> solo;
  for (int32_t next = prompt.back(); solo.size() < 2;) {
    const std::vector<int32_t> got = window_kept(s1, &next, 1, n - 1 + static_cast<int64_t>(solo.size()));
    if (got.empty()) return;
    EXPECT_TRUE(s1->solo);
    solo.push_back(got[0]);
    next = got[0];
  }
  EXPECT_EQ(solo, std::vector<int32_t>(ref.begin(), ref.begin() + 2));
  EXPECT_EQ(e.solo_slot, 1);
  EXPECT_NE(e.solo_state, nullptr);
  EXPECT_NE(e.solo_state, e.refs.main_state);
  EXPECT_EQ(e.verify.state, e.solo_state);

  // A round of both slots: slot 1's window is a batch window of one segment, which ends the
  // binding and gives the third id; the slot's state holds the solo windows' marks, moved on
  // by the batch window's row.
  EXPECT_TRUE(s0->stats_report(2).ok());
  {
    const std::vector<int32_t> got = window_kept(s1, &solo[1], 1, n + 1);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(s1->solo);
    EXPECT_EQ(got[0], ref[2]);
    EXPECT_EQ(e.solo_slot, -1);
    EXPECT_EQ(e.solo_state, nullptr);
    EXPECT_EQ(e.verify.state, e.refs.main_state);
    EXPECT_EQ(marks_of(e, 1), (std::array<int32_t, 2>{solo[0], solo[1]}));
  }
  // Slot 1 alone again, rebound to its copy, one more solo window from where the batch window
  // left it; then a batch window of both slots: the solo window's input joins the marks.
  EXPECT_TRUE(s1->stats_report(1).ok());
  const std::vector<int32_t> fourth = window_kept(s1, &ref[2], 1, n + 2);
  ASSERT_FALSE(fourth.empty());
  EXPECT_TRUE(s1->solo);
  EXPECT_EQ(e.solo_slot, 1);
  {
    EXPECT_TRUE(s0->stats_report(2).ok());
    const int32_t ids[2] = {ref[2], fourth[0]};
    qs::QfnSession* both[2] = {s0, s1};
    model::DecodeRequest w[2];
    int32_t picks[2] = {-1, -1};
    w[0].tokens = &ids[0];
    w[0].count = 1;
    w[0].position = n + 2;
    w[0].picks = &picks[0];
    w[1].tokens = &ids[1];
    w[1].count = 1;
    w[1].position = n + 3;
    w[1].picks = &picks[1];
    const model::Result r = e.batch(both, w, 2);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(e.solo_slot, -1);
    EXPECT_EQ(marks_of(e, 1), (std::array<int32_t, 2>{solo[1], ref[2]}));
    model::ModelSession* group[2] = {s0, s1};
    const int32_t kept[2] = {1, 1};
    ASSERT_TRUE(s0->keep_rows(group, kept, 2).ok());
    // Slot 0's row at the position of slot 1's last solo window gives that window's id.
    EXPECT_EQ(e.batch_tokens[0], fourth[0]);
  }

  // A new conversation on the bound copy: the whole prompt at position 0 in one solo window.
  EXPECT_TRUE(s1->stats_report(1).ok());
  const std::vector<int32_t> once = window_kept(s1, &prompt[0], 1, 0);  // binds slot 1 again
  ASSERT_FALSE(once.empty());
  {
    ASSERT_EQ(e.solo_slot, 1);
    const std::vector<int32_t> whole = window_kept(s1, prompt.data(), static_cast<int32_t>(n), 0);
    ASSERT_EQ(whole.size(), prompt.size());
    EXPECT_EQ(whole.back(), ref[0]);
    EXPECT_EQ(e.solo_state->token_hist, (std::array<int32_t, 2>{prompt[n - 2], prompt[n - 1]}));
    // One row at position 0 after that: the copy's marks start from this conversation alone.
    window_kept(s1, &prompt[0], 1, 0);
    EXPECT_EQ(e.solo_state->token_hist, (std::array<int32_t, 2>{-1, prompt[0]}));
  }

  // Per-slot logit biases when every window is solo: one-row conversations of the prompt's first
  // token, whose unbiased id the last case gave.
  {
    EXPECT_EQ(s1->set_logit_bias(nullptr).code, 0);
    std::vector<float> bias(static_cast<size_t>(e.verify.vocab_rows), 0.0f);
    const int32_t favoured = once[0] == 5 ? 6 : 5;
    bias[static_cast<size_t>(favoured)] = 1e4f;
    EXPECT_EQ(s1->set_logit_bias(bias.data()).message, "this model takes no logit_bias");
    e.no_batch = true;
    EXPECT_TRUE(s1->set_logit_bias(bias.data()).ok());
    for (int round = 0; round < 2; ++round) {
      const std::vector<int32_t> one = window_kept(s1, &prompt[0], 1, 0);
      const std::vector<int32_t> zero = window_kept(s0, &prompt[0], 1, 0);
      ASSERT_FALSE(one.empty());
      ASSERT_FALSE(zero.empty());
      EXPECT_EQ(one[0], favoured) << round;
      EXPECT_EQ(zero[0], once[0]) << round;
      EXPECT_EQ(e.bias_slot, 0) << round;
    }
    EXPECT_TRUE(s1->set_logit_bias(nullptr).ok());
    const std::vector<int32_t> plain = window_kept(s1, &prompt[0], 1, 0);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0], once[0]);
    e.no_batch = false;
  }

  // A single-session engine: the solo window runs the round's upkeep (a round of one slot).
  {
    std::string error;
    ASSERT_TRUE(e.unbind_solo(error)) << error;
    std::vector<q::NativeState*> slots;
    slots.swap(e.refs.slot_states);
    e.round_slots = 5;
    const std::vector<int32_t> got = window_kept(s0, &prompt[0], 1, 0);
    e.refs.slot_states.swap(slots);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], once[0]);
    EXPECT_EQ(e.round_slots, 1);
  }
}

// The sampled settings of the penalised cases: temperature 0.8, the default top-k 20 and top-p,
// the repetition, frequency and presence penalties over the last `last_n` ids; greedy when asked.
kernels::SamplerParams penalised(int32_t last_n, uint64_t seed, bool greedy) {
  kernels::SamplerParams p;
  p.temperature = 0.8f;
  p.seed = seed;
  p.greedy = greedy;
  p.penalty_last_n = last_n;
  p.penalty_repeat = 1.3f;
  p.penalty_freq = 0.4f;
  p.penalty_present = 0.6f;
  return p;
}

// A window's penalty histories as the runtime stages them: row m gets the last `n` ids of the
// conversation so far and the window's inputs up to row m, after -1 where there are fewer.
std::vector<int32_t> staged_histories(const std::vector<int32_t>& seen, const std::vector<int32_t>& window, int32_t n) {
  std::vector<int32_t> out(window.size() * static_cast<size_t>(n), -1);
  for (size_t m = 0; m < window.size(); ++m) {
    std::vector<int32_t> all = seen;
    all.insert(all.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m) + 1);
    const size_t take = std::min(all.size(), static_cast<size_t>(n));
    std::copy(all.end() - static_cast<std::ptrdiff_t>(take), all.end(), out.begin() + static_cast<std::ptrdiff_t>((m + 1) * n - take));
  }
  return out;
}

// The CPU model's draw of row m of a window: the row's logits as the engine left them, the whole
// conversation up to the row's input (the model takes its last penalty_last_n ids itself), the
// settings at the row's position (the draw's counter), an optional bias.
int32_t model_draw(const std::vector<float>& logits, const std::vector<int32_t>& seen, const std::vector<int32_t>& window,
                   size_t m, kernels::SamplerParams p, int64_t position, const std::vector<float>* bias = nullptr) {
  sampler_model::Row row;
  row.logits = logits;
  row.history = seen;
  row.history.insert(row.history.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m) + 1);
  row.bias = bias;
  p.counter = static_cast<uint64_t>(position + static_cast<int64_t>(m));
  return sampler_model::sample_row(row, p, 0, nullptr, -1).token;
}

// A window drawn under penalties: its inputs after the conversation `seen` (its first row at
// position seen.size()), the settings, the histories the runtime stages for the settings' penalty
// window, and the picks.
struct PenalisedWindow {
  std::vector<int32_t> seen, window, history, picks;
  kernels::SamplerParams p;
  int64_t position = 0;

  PenalisedWindow(std::vector<int32_t> before, std::vector<int32_t> in, const kernels::SamplerParams& settings)
      : seen(std::move(before)), window(std::move(in)), picks(window.size(), -1), p(settings) {
    position = static_cast<int64_t>(seen.size());
    history = staged_histories(seen, window, p.penalty_last_n);
  }

  model::DecodeRequest request() {
    model::DecodeRequest w;
    w.tokens = window.data();
    w.count = static_cast<int32_t>(window.size());
    w.position = position;
    w.picks = picks.data();
    w.sampler = &p;
    w.history = history.data();
    w.history_count = p.penalty_last_n;
    return w;
  }

  // Each row's pick against the CPU model's draw over that row's logits (read back from the
  // session) with its own history. Answers the rows where the model without the penalties draws
  // another id (the penalties bite there).
  int expect_draws(model::ModelSession* s, int64_t vocab, const char* what) const {
    int differ = 0;
    for (size_t m = 0; m < window.size(); ++m) {
      std::vector<float> logits(static_cast<size_t>(vocab));
      if (!s->copy_logits(static_cast<int32_t>(m), logits.data()).ok()) {
        ADD_FAILURE() << what << " row " << m << ": no logits";
        continue;
      }
      EXPECT_EQ(picks[m], model_draw(logits, seen, window, m, p, position)) << what << " row " << m;
      kernels::SamplerParams plain = p;
      plain.penalty_last_n = 0;
      differ += picks[m] != model_draw(logits, seen, window, m, plain, position) ? 1 : 0;
    }
    return differ;
  }

  // A redraw of `row` under a bias of `lift` on every `every`-th id: the model's draw with the
  // row's history and the bias.
  void expect_redraw(model::ModelSession* s, int32_t row, int64_t every, float lift, int64_t vocab,
                     const char* what) const {
    std::vector<float> bias(static_cast<size_t>(vocab), 0.0f);
    for (int64_t v = every - 1; v < vocab; v += every) bias[static_cast<size_t>(v)] = lift;
    std::vector<float> logits(static_cast<size_t>(vocab));
    ASSERT_TRUE(s->copy_logits(row, logits.data()).ok()) << what;
    int32_t redrawn = -1;
    const model::Result r = s->resample_row(row, bias.data(), &redrawn);
    ASSERT_TRUE(r.ok()) << what << ": " << r.message;
    EXPECT_EQ(redrawn, model_draw(logits, seen, window, static_cast<size_t>(row), p, position, &bias)) << what;
  }
};

// Sampled windows with penalties, each row against the CPU model of the sampler over the engine's
// own logits (each case also shows a row that the penalties change), and the draft-length scales
// that the kept drafts move:
// - slot 0 starts a conversation with a solo window of up to 8 rows (13 22 13 ...: the repeated
//   id counts twice from the third row's history on) that draws stochastically, and a redraw of
//   its second row under a bias draws over that row's history; the runtime keeping its first
//   three rows, as if the rows after the first were drafts the engine handed out, lowers the
//   engine's scale: a draft of probability 0.3 (chance 0.26, between the low scale 0.25 and the
//   base 0.35) now lengthens a solo window;
// - slot 0's next solo window, greedy with the penalties (its presence penalty a reward), of its
//   token and two drafts the runtime refuses (one row kept), puts the scale back to its base;
// - a batch window of both slots: slot 0 drawn as before (its token and its last draft), slot 1
//   greedy with a penalty window of 3 over a new conversation (its presence penalty a reward), so
//   that the batch table is 16 wide and slot 1's rows sit right-aligned in it; a redraw of slot
//   0's second row draws with its slot's settings over its history; keeping slot 0's draft lowers
//   slot 0's own scale, which its batch windows now follow, while slot 1's and the engine's stay.
void penalised_windows(model::LoadedSessions& loaded) {
  auto* s0 = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
  auto* s1 = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
  ASSERT_TRUE(s0 != nullptr && s1 != nullptr);
  qs::QfnEngine& e = *s0->engine;
  const int64_t vocab = e.verify.vocab_rows;
  ASSERT_EQ(vocab, 64);
  const float chance_between[1] = {0.3f};
  std::string error;

  // Slot 0's solo windows: a new conversation in one window of up to 8 rows, whose later rows'
  // histories hold the ids before them.
  EXPECT_TRUE(s0->stats_report(1).ok());
  ASSERT_EQ(s0->adaptive_draft(chance_between, 1), 1) << "the base scale keeps a draft of chance 0.26 out";
  const float base = e.cum.scale;
  std::vector<int32_t> seen;
  const kernels::SamplerParams drawn = penalised(16, 1234, false);
  {
    std::vector<int32_t> ids = {13, 22, 13, 5, 41, 9, 30, 2};
    ids.resize(static_cast<size_t>(std::min(8, e.capacity)));
    ASSERT_GE(ids.size(), 3u);
    PenalisedWindow w(seen, ids, drawn);
    e.handed_drafts.assign(ids.begin() + 1, ids.end());
    e.handed_probs.assign(ids.size() - 1, 0.95f);
    const model::Result r = s0->decode_window(w.request());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(s0->solo);
    EXPECT_GE(w.expect_draws(s0, vocab, "solo, drawn"), 1) << "no solo draw felt the penalties";
    w.expect_redraw(s0, 1, 2, 1.5f, vocab, "the solo redraw");
    // The runtime keeps the first three rows: two drafts accepted of the window's offered ones.
    const int32_t kept = 3;
    model::ModelSession* self = s0;
    ASSERT_TRUE(s0->keep_rows(&self, &kept, 1).ok());
    EXPECT_LT(e.cum.scale, base) << "two drafts of probability 0.95 accepted";
    EXPECT_EQ(s0->adaptive_draft(chance_between, 1), 2);
    seen.assign(w.window.begin(), w.window.begin() + 3);
    seen.push_back(w.picks[2]);
  }
  {
    // Greedy, its presence penalty a reward: a history id outdraws a row's own best.
    kernels::SamplerParams greedy = penalised(16, 0, true);
    greedy.penalty_present = -5.0f;
    const int32_t next = seen.back();
    seen.pop_back();
    PenalisedWindow w(seen, {next, 41, 7}, greedy);
    e.handed_drafts = {41, 7};
    e.handed_probs = {0.99f, 0.99f};
    const model::Result r = s0->decode_window(w.request());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_GE(w.expect_draws(s0, vocab, "solo, greedy"), 1) << "no greedy solo draw felt the penalties";
    const int32_t kept = 1;
    model::ModelSession* self = s0;
    ASSERT_TRUE(s0->keep_rows(&self, &kept, 1).ok());
    EXPECT_EQ(e.cum.scale, base) << "two refused drafts of probability 0.99 after them";
    EXPECT_EQ(s0->adaptive_draft(chance_between, 1), 1);
    seen.push_back(next);
    seen.push_back(w.picks[0]);
  }

  // A batch window of both slots; slot 1 starts a conversation.
  EXPECT_TRUE(s0->stats_report(2).ok());
  ASSERT_TRUE(e.commit_windows(error) && e.zero_slot(1, error)) << error;
  // Slot 1 greedy over a window of 3 ids whose presence penalty is a reward: a history id
  // outdraws the row's own best, so a history the draw misses shows.
  kernels::SamplerParams other = penalised(3, 0, true);
  other.penalty_present = -5.0f;
  const int32_t next = seen.back();
  seen.pop_back();
  PenalisedWindow w0(seen, {next, 22}, drawn), w1({}, {22, 9}, other);
  s0->draft_tokens[0] = 22;
  s0->draft_probs[0] = 0.95f;
  s0->draft_count = 1;
  const q::CumScale slot1_before = s1->cum;
  qs::QfnSession* both[2] = {s0, s1};
  const model::DecodeRequest w[2] = {w0.request(), w1.request()};
  const model::Result r = e.batch(both, w, 2);
  ASSERT_TRUE(r.ok()) << r.message;
  std::copy(e.batch_tokens.begin(), e.batch_tokens.begin() + 2, w0.picks.begin());
  std::copy(e.batch_tokens.begin() + 2, e.batch_tokens.begin() + 4, w1.picks.begin());
  EXPECT_GE(w0.expect_draws(s0, vocab, "batch, slot 0"), 1) << "no draw of slot 0 felt the penalties";
  EXPECT_GE(w1.expect_draws(s1, vocab, "batch, slot 1"), 1) << "no draw of slot 1 felt its window of 3";
  w0.expect_redraw(s0, 1, 3, 2.0f, vocab, "the batch redraw");
  model::ModelSession* group[2] = {s0, s1};
  const int32_t kept[2] = {2, 1};
  ASSERT_TRUE(s0->keep_rows(group, kept, 2).ok());
  EXPECT_LT(s0->cum.scale, base) << "slot 0's accepted draft";
  EXPECT_EQ(s0->adaptive_draft(chance_between, 1), 2);
  EXPECT_EQ(s1->cum.scale, slot1_before.scale) << "slot 1 carried no draft";
  EXPECT_EQ(s1->cum.accepted, slot1_before.accepted);
  EXPECT_EQ(s1->adaptive_draft(chance_between, 1), 1);
  EXPECT_EQ(e.cum.scale, base) << "the batch window moves no solo scale";
}

// One start with two slots and no drafter. In order:
// - the start's warm-up bound slot 0 and let it go again;
// - with every window solo and no room for a new graph set, slot 1's window fails with the
//   engine's text (nothing was bound);
// - slot 0 alone gives the prompt's next 3 ids; slot 1, alone in its round, reads the same prompt
//   and runs 2 solo windows on its own copy (not the main state): the same first 2 ids;
// - in a round of both slots slot 1's window is a batch window of one segment; a batch window of
//   both ends the binding first: slot 1's own state holds the marks its solo windows left (the
//   last two inputs) and its segment gives the third id;
// - slot 1, bound again, starts a new conversation with a window of the whole prompt at
//   position 0: its last pick is the first id and the marks start from the conversation's first
//   token, not the old conversation's;
// - with every window solo, slot 1's logit bias draws its favoured id while slot 0's windows
//   between draw the unbiased ones; in batch mode a bias is refused;
// - with the slots hidden (a single-session engine) a solo window runs the round's upkeep;
// - sampled windows with penalties draw as the CPU model of the sampler does over the engine's
//   own logits, solo and batch, and kept drafts move the draft-length scales (penalised_windows).
TEST_F(ServeSolo, AnySlotGetsSoloWindowsOnItsOwnCopy) {
  q::Options o;
  o.model = pack_;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  const std::vector<int32_t> prompt = {7, 22};  // one token read, the second in the first window
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    drive(loaded, prompt);
    penalised_windows(loaded);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_TRUE(reached) << err;
  EXPECT_EQ(code, 0) << err;
}

}  // namespace
}  // namespace serve_solo_cases
}  // namespace trevik::test
