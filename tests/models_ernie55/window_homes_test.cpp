// ernie55 decode windows: the routed experts on the second card of a gpu-mode peer plan, the
// drafter hooks around the windows and the penalty history the windows keep on the card.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "core/expert_tier.h"
#include "ernie55_fixture.h"
#include "kernels/decode_moe/native_router.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/dspark.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session_impl.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

// Starts the model of `r` into `run->loaded`, its stderr captured into `log`: the run once the
// start succeeded and its first session settled, nullptr (the failure reported) otherwise.
template <class Run>
std::unique_ptr<Run> started(std::unique_ptr<Run> run, model::LoadRequest& r, std::string* log = nullptr) {
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, run->loaded);
  const std::string text = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = text;
  EXPECT_EQ(result.code, 0) << result.message << "\n" << text;
  if (result.code != 0 || run->session() == nullptr) return nullptr;
  EXPECT_EQ(run->session()->settle().code, 0);
  return run;
}

// A forward pack of a dense and a routed HCA layer without a drafter, its router spread over 24
// experts so that a window's picks reach many experts.
const std::string& homes_pack() {
  static Ernie55Variant variant;
  static const std::string path = [] {
    Ernie55PackSpec s;
    s.forward = true;
    s.random_cap = 0;
    s.layers = 2;
    s.ratios = {4, 4};
    s.lead_experts = 24;
    return variant.write(s, "homes.trevik");
  }();
  return path;
}

struct HomesRun {
  model::LoadedSessions loaded;
  std::string log;
  models::ernie55::ErnieSession* session() {
    return dynamic_cast<models::ernie55::ErnieSession*>(loaded.sessions.at(0).get());
  }
  core::ExpertTier* tier() {
    auto* m = dynamic_cast<models::ernie55::ErnieModel*>(loaded.model.get());
    return m == nullptr ? nullptr : m->tiers[0].tier.get();
  }
};

// vram / ram: the tier's expert slots and RAM copies a layer (-1: as the tier sizes them); peer:
// a gpu-mode peer plan whose second card holds experts for the main card.
std::unique_ptr<HomesRun> start_homes(int32_t vram, int32_t ram, bool peer = false, int32_t tail_skip = 0) {
  auto run = std::make_unique<HomesRun>();
  model::LoadRequest r;
  r.files = {homes_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = "fp16";
  r.diag_tier_vram = vram;
  r.diag_tier_ram = ram;
  r.route_tail_skip = tail_skip;
  ernie55_cards(r);
  if (peer) {
    core::GpuCardEntry second;
    second.cuda = 1;
    r.gpus.cards.push_back(second);
    r.gpus.mode = core::kGpuModePeer;
  }
  std::string* log = &run->log;
  return started(std::move(run), r, log);
}

// The logits of every row of two windows: 4 prompt tokens, then 1.
std::vector<std::vector<float>> window_logits(models::ernie55::ErnieSession& s, std::string& error) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back((i * 577 + 31) % 2048);
  std::vector<std::vector<float>> out;
  int64_t at = 0;
  for (int n : {4, 1}) {
    int32_t picks[8] = {};
    model::DecodeRequest w;
    w.tokens = &ids[static_cast<size_t>(at)];
    w.count = n;
    w.position = at;
    w.picks = picks;
    const model::Result r = s.decode_window(w);
    if (r.code != 0) {
      error = r.message;
      return out;
    }
    for (int row = 0; row < n; ++row) {
      std::vector<float> logits(2048);
      if (s.copy_logits(row, logits.data()).code != 0) return out;
      out.push_back(std::move(logits));
    }
    at += n;
  }
  return out;
}

double largest_gap(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b,
                   double& scale) {
  double diff = 0;
  scale = 0;
  for (size_t r = 0; r < a.size(); ++r)
    for (size_t i = 0; i < a[r].size(); ++i) {
      scale = std::max(scale, std::fabs(double(a[r][i])));
      diff = std::max(diff, std::fabs(double(a[r][i]) - b[r][i]));
    }
  return diff;
}

class Ernie55DecodeHomes : public Ernie55TwoCards {};

// Windows whose picks all run on the second card of a peer plan (the main card keeping 4 slots
// a layer, each of the second card's experts outside them) give the logits of the same windows
// with every expert in VRAM, bit for bit, in the graph form (the rows the GPU reads point into
// the mapped result rows) and through the plain decode MoE (the rows copied from the pinned
// result rows into the picks' rows on the card).
TEST_F(Ernie55DecodeHomes, SecondCardExpertsInDecodeWindows) {
  // The windows' logits in the graph form, and on the peer plan again (same tokens and
  // positions) through the plain decode MoE.
  std::vector<std::vector<float>> vram[2], peer[2];
  std::string error;
  const auto both = [&](models::ernie55::ErnieSession& s, std::vector<std::vector<float>>* out, bool plain) {
    out[0] = window_logits(s, error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(s.graph_mode());
    if (!plain) return;
    s.set_graph_form(false);
    out[1] = window_logits(s, error);
    ASSERT_EQ(error, "");
    EXPECT_FALSE(s.graph_mode());
  };
  {
    auto run = start_homes(-1, -1);
    ASSERT_NE(run, nullptr);
    both(*run->session(), vram, false);
  }
  {
    auto run = start_homes(4, 0, true);
    ASSERT_NE(run, nullptr);
    both(*run->session(), peer, true);
    // Every pick was the second card's: no VRAM lookup, none on the CPU.
    core::ExpertTier* tier = run->tier();
    ASSERT_NE(tier, nullptr);
    EXPECT_GT(tier->counters[6], 0u) << tier->stats_line("homes");
    EXPECT_EQ(tier->counters[0] + tier->counters[1] + tier->counters[4], 0u) << tier->stats_line("homes");
  }
  // The second card runs the card's own expert kernels on the same q8_1 rows: the same bits; and
  // the graph form's fused kernels (the weighted sum normed straight into q8_1 columns, the
  // routed-up rows added inside the mix back) round as the plain form's separate ones do.
  ASSERT_EQ(vram[0].size(), 5u);
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "graph form" : "plain decode MoE");
    ASSERT_EQ(peer[form].size(), 5u);
    double scale = 0;
    EXPECT_EQ(largest_gap(vram[0], peer[form], scale), 0.0);
    EXPECT_GT(scale, 0.5);
  }
}

// Lossy routing in windows: with the card keeping 4 slots a layer beside the rest in RAM and a
// route-tail skip of 2, each row's picks ranked 2 or lower of experts the card does not hold are
// dropped (unless another pick holds them at a better rank); the tier's counters see every
// routed pick of the windows' MoE layer, and some dropped.
TEST_F(Ernie55DecodeHomes, RouteTailSkipDropsTailPicks) {
  auto run = start_homes(4, -1, false, 2);
  ASSERT_NE(run, nullptr);
  core::ExpertTier* tier = run->tier();
  ASSERT_NE(tier, nullptr);
  ASSERT_EQ(tier->route_tail_skip, 2);
  ASSERT_NE(tier->route_counters, nullptr);
  std::string error;
  const std::vector<std::vector<float>> rows = window_logits(*run->session(), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows)
    for (float v : row) ASSERT_TRUE(std::isfinite(v));
  kernels::RouteStats stats{};
  ASSERT_EQ(cudaMemcpy(&stats, tier->route_counters, sizeof(stats), cudaMemcpyDeviceToHost), cudaSuccess);
  auto* m = dynamic_cast<models::ernie55::ErnieModel*>(run->loaded.model.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(stats.tail_entries, 5u * static_cast<uint64_t>(m->cfg.n_expert_used));
  EXPECT_GT(stats.tail_missing, 0u);
  EXPECT_GT(stats.tail_dropped, 0u);
  EXPECT_LE(stats.tail_dropped, stats.tail_missing);
}

// A forward pack of two layers (the dense HCA layer and a routed HCA layer) with a drafter that
// reads layer 1, started with the given draft setting (0: no drafter): the hooks need no more.
const std::string& hooks_pack() {
  static Ernie55Variant variant;
  static const std::string path = [] {
    Ernie55PackSpec s;
    s.forward = true;
    s.random_cap = 0;
    s.layers = 2;
    s.ratios = {4, 4};
    s.dspark = true;
    s.dspark_forward = true;
    s.dspark_targets = {1};
    return variant.write(s, "hooks.trevik");
  }();
  return path;
}

struct HookRun {
  model::LoadedSessions loaded;
  models::ernie55::ErnieSession* session() {
    return dynamic_cast<models::ernie55::ErnieSession*>(loaded.sessions.at(0).get());
  }
  models::ernie55::Dspark* drafter() {
    auto* m = dynamic_cast<models::ernie55::ErnieModel*>(loaded.model.get());
    return m == nullptr ? nullptr : m->dspark.get();
  }
};

std::unique_ptr<HookRun> start_hooks(int spec) {
  auto run = std::make_unique<HookRun>();
  model::LoadRequest r;
  r.files = {hooks_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.spec = spec;
  ernie55_cards(r);
  return started(std::move(run), r);
}

model::Result hook_window(models::ernie55::ErnieSession& s, int64_t position, int32_t count, int32_t* picks,
                          const kernels::SamplerParams* sampler = nullptr, const int32_t* history = nullptr,
                          int32_t history_count = 0) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>((position + i) * 577 + 31) % 2048);
  model::DecodeRequest w;
  w.tokens = ids.data();
  w.count = count;
  w.position = position;
  w.picks = picks;
  w.sampler = sampler;
  w.history = history;
  w.history_count = history_count;
  return s.decode_window(w);
}

model::Result hook_draft(models::ernie55::ErnieSession& s, int64_t position, int32_t most) {
  model::DraftRequest d;
  d.last_token = 5;
  d.position = position;
  d.most = most;
  return s.draft(d);
}

// The drafter follows the windows: a window at position 0 starts its entry over without feeding
// it; a later window first feeds the rows it has not taken (up to its own first position), then
// rewinds the entry to that position, so a rewritten position drops what followed. A draft takes
// 1 to min(block, window rows - 1) rows (most 0 drafts 1), draft_end copies at most its capacity
// and reports 0 without a pending draft; restore rewinds the entry.
TEST(Ernie55WindowHooks, DrafterFollowsTheWindows) {
  testing_support::ScopedCards cards("5090");
  auto run = start_hooks(4);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  ASSERT_NE(run->drafter(), nullptr);
  const int32_t slot = s.drafter_slot();
  ASSERT_GE(slot, 0);
  const auto entry = [&]() -> const models::ernie55::DsparkSession& {
    return run->drafter()->impl().sessions[static_cast<size_t>(slot)];
  };
  int32_t picks[8] = {};
  struct Step {
    int64_t position;
    int32_t count;
    int64_t hi;  // the entry's end after the window
  };
  // Position 1 read again drops position 2; the next window feeds the new row 1.
  for (const Step& step : {Step{0, 2, 0}, Step{2, 1, 2}, Step{1, 1, 1}, Step{2, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << "window at " << step.position);
    ASSERT_EQ(hook_window(s, step.position, step.count, picks).code, 0);
    EXPECT_EQ(entry().lo, 0);
    EXPECT_EQ(entry().hi, step.hi);
  }
  ASSERT_GE(run->drafter()->block_size(), 3);
  struct Draft {
    int32_t most, capacity, rows, count;
  };
  // Window rows 4: at most 3 drafts.
  for (const Draft& d : {Draft{0, 8, 1, 1}, Draft{5, 8, 3, 3}, Draft{5, 2, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "most " << d.most << ", capacity " << d.capacity);
    ASSERT_EQ(hook_draft(s, 3, d.most).code, 0);
    EXPECT_EQ(run->drafter()->impl().pending_rows, d.rows);
    EXPECT_EQ(entry().hi, 3);  // the last window's row fed, the entry at the draft's position
    std::vector<int32_t> ids(8, -7);
    std::vector<float> probs(8, -7.0f);
    int32_t count = -1;
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), d.capacity, &count).code, 0);
    EXPECT_EQ(count, d.count);
    for (int32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(ids[static_cast<size_t>(i)] == -7, i >= d.count) << i;
      if (i < d.count) {
        EXPECT_TRUE(ids[static_cast<size_t>(i)] >= 0 && ids[static_cast<size_t>(i)] < 2048);
        EXPECT_TRUE(probs[static_cast<size_t>(i)] >= 0.0f && probs[static_cast<size_t>(i)] <= 1.0f);
      }
    }
    // Nothing pending any more: no ids, count 0.
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), d.capacity, &count).code, 0);
    EXPECT_EQ(count, 0);
  }
  // The caller's continue test reaches the drafter's rows: asked before each row with the
  // confidences so far (the row's own included), it keeps the first row when it refuses the
  // second; the ids kept are the full block's.
  {
    ASSERT_EQ(hook_draft(s, 3, 5).code, 0);
    int32_t full[8] = {}, count = -1;
    ASSERT_EQ(s.draft_end(full, nullptr, 8, &count).code, 0);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(hook_draft(s, 3, 5).code, 0);
    std::vector<int32_t> asked;
    const model::DraftNext next = [&](const float* conf, int32_t row, int32_t rows) {
      asked.push_back(row);
      EXPECT_EQ(rows, 3);
      EXPECT_TRUE(conf[row] >= 0.0f && conf[row] <= 1.0f) << row;
      return row < 1;
    };
    int32_t ids[8] = {};
    model::ModelSession& face = s;
    ASSERT_EQ(face.draft_end(ids, nullptr, 8, &count, next).code, 0);
    EXPECT_EQ(asked, (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ids[0], full[0]);
  }
  EXPECT_EQ(s.restore(1, {}).code, 0);
  EXPECT_EQ(entry().hi, 1);
  // A window at position 0 starts the entry over and drops a pending draft.
  ASSERT_EQ(hook_draft(s, 3, 2).code, 0);
  ASSERT_EQ(hook_window(s, 0, 1, picks).code, 0);
  EXPECT_EQ(entry().hi, 0);
  int32_t count = -1;
  ASSERT_EQ(s.draft_end(nullptr, nullptr, 8, &count).code, 0);
  EXPECT_EQ(count, 0);
  // Cells written back (a parked conversation, or none) start the entry over and drop a pending
  // draft and the last window's rows not fed yet: the drafter's context is the written
  // conversation's next windows only.
  std::vector<model::KvCells> cells, none;
  ASSERT_EQ(s.read_cells(cells, 1).code, 0);
  ASSERT_EQ(hook_window(s, 1, 2, picks).code, 0);
  ASSERT_EQ(hook_draft(s, 3, 2).code, 0);
  ASSERT_EQ(s.write_cells(cells, 1).code, 0);
  EXPECT_EQ(entry().hi, 0);
  ASSERT_EQ(s.draft_end(nullptr, nullptr, 8, &count).code, 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(hook_window(s, 1, 1, picks).code, 0);
  ASSERT_EQ(hook_window(s, 2, 1, picks).code, 0);
  EXPECT_EQ(entry().lo, 1);
  EXPECT_EQ(entry().hi, 2);
  ASSERT_EQ(s.write_cells(none, 0).code, 0);
  EXPECT_EQ(entry().lo, 0);
  EXPECT_EQ(entry().hi, 0);
}

// A parked conversation resumed in a session that ran another one since drafts as it does when
// resumed straight after parking: cells, then the running state's image, then restore, as the
// serve runtime resumes it. The drafter's context after the cells are written is the resumed
// conversation's next windows only, never the other conversation's features (taken or still
// pending from its last window).
TEST(Ernie55WindowHooks, AResumedConversationDraftsAsOneThatNeverSawAnother) {
  testing_support::ScopedCards cards("5090");
  auto run = start_hooks(4);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  ASSERT_GE(s.drafter_slot(), 0);
  ASSERT_GE(run->drafter()->block_size(), 3);
  const auto window = [&](int64_t position, const std::vector<int32_t>& ids, int32_t* last) {
    model::DecodeRequest w;
    w.tokens = ids.data();
    w.count = static_cast<int32_t>(ids.size());
    w.position = position;
    w.last_pick = last;
    return s.decode_window(w).code;
  };
  // Two conversations of four positions, no id in common; each runs as 3 rows then 1, so the
  // last row's features are still pending when it is parked.
  const std::vector<int32_t> x = {11, 420, 1307, 86, 1999}, y = {702, 5, 1640, 333};
  const auto run_four = [&](const std::vector<int32_t>& ids) {
    int32_t pick = -1;
    EXPECT_EQ(window(0, {ids[0], ids[1], ids[2]}, &pick), 0);
    EXPECT_EQ(window(3, {ids[3]}, &pick), 0);
  };
  run_four(x);
  std::vector<model::KvCells> cells;
  ASSERT_EQ(s.read_cells(cells, 4).code, 0);
  core::RunningStateRegions out;
  ASSERT_EQ(s.checkpoint(4, true, out).code, 0);
  core::StateBytes image;
  image.resize(out.leading.size() + out.device_bytes());
  std::memcpy(image.data(), out.leading.data(), out.leading.size());
  std::string failure;
  ASSERT_TRUE(out.copy_out(image.data(), failure)) << failure;
  struct Drafted {
    int32_t pick = -1;
    std::vector<int32_t> ids;
    std::vector<float> probs;
  };
  // Resumes x at 4, runs its fifth token and drafts after the pick.
  const auto resume = [&]() {
    Drafted d;
    EXPECT_EQ(s.write_cells(cells, 4).code, 0);
    core::RunningStateRegions into;
    EXPECT_EQ(s.checkpoint(4, false, into).code, 0);
    EXPECT_TRUE(into.copy_in(image.data(), failure)) << failure;
    EXPECT_EQ(s.restore(4, image).code, 0);
    EXPECT_EQ(window(4, {x[4]}, &d.pick), 0);
    model::DraftRequest q;
    q.last_token = d.pick;
    q.position = 5;
    q.most = 3;
    EXPECT_EQ(s.draft(q).code, 0);
    d.ids.assign(8, -1);
    d.probs.assign(8, -1.0f);
    int32_t count = -1;
    EXPECT_EQ(s.draft_end(d.ids.data(), d.probs.data(), 8, &count).code, 0);
    d.ids.resize(static_cast<size_t>(std::max(count, 0)));
    d.probs.resize(d.ids.size());
    return d;
  };
  const Drafted straight = resume();
  ASSERT_EQ(straight.ids.size(), 3u);
  run_four(y);  // another conversation in the same session, then x again
  const Drafted after_other = resume();
  EXPECT_EQ(after_other.pick, straight.pick);
  EXPECT_EQ(after_other.ids, straight.ids);
  EXPECT_EQ(after_other.probs, straight.probs);  // the same context, the same arithmetic: bit for bit
}

// Without a drafter (--spec 0) the draft hooks answer code 1 and restore code 0.
TEST(Ernie55WindowHooks, NoDrafter) {
  testing_support::ScopedCards cards("5090");
  auto run = start_hooks(0);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  EXPECT_LT(s.drafter_slot(), 0);
  int32_t count = -1;
  for (const model::Result& r : {hook_draft(s, 0, 2), s.draft_end(nullptr, nullptr, 8, &count)}) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "ernie55: no dspark drafter loaded");
  }
  EXPECT_EQ(s.restore(0, {}).code, 0);
}

// The penalty history: a window given n rows of h ints keeps room for max(n h, twice the room it
// had) when it has less, and keeps its room otherwise; a history of length 0 with a pointer
// given draws without penalties (the request's penalty window notwithstanding) and sets the
// length to 0. With a heavy repeat penalty on each row's best id, the greedy pick moves off it.
TEST(Ernie55WindowHooks, PenaltyHistoryGrowth) {
  testing_support::ScopedCards cards("5090");
  auto run = start_hooks(0);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  kernels::SamplerParams sampler;
  sampler.greedy = true;
  sampler.penalty_last_n = 64;
  sampler.penalty_repeat = 1e6f;
  std::vector<int32_t> history(64, 0);
  int32_t best[8] = {}, picks[8] = {};
  struct Case {
    int32_t rows, length;
    int64_t capacity;
  };
  // The windows read the same tokens at the same positions, so their logits are the same; the
  // first one's picks are each row's best id.
  for (const Case& c : {Case{2, 0, 0}, Case{2, 3, 6}, Case{1, 4, 6}, Case{2, 5, 12}, Case{2, 0, 12}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.length);
    for (int32_t r = 0; r < c.rows; ++r)
      for (int32_t i = 0; i < c.length; ++i) history[static_cast<size_t>(r * c.length + i)] = best[r];
    ASSERT_EQ(hook_window(s, 0, c.rows, picks, &sampler, history.data(), c.length).code, 0);
    EXPECT_EQ(s.history_capacity(), c.capacity);
    EXPECT_EQ(s.history_length(), c.length);
    for (int32_t r = 0; r < c.rows; ++r) {
      std::vector<float> logits(2048);
      ASSERT_EQ(s.copy_logits(r, logits.data()).code, 0);
      const int32_t top =
          static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (c.capacity == 0) best[r] = top;
      EXPECT_EQ(top, best[r]) << r;
      if (c.length == 0) {
        EXPECT_EQ(picks[r], top) << r;
      } else {
        EXPECT_NE(picks[r], top) << r;
      }
    }
  }
}

// A forward pack of two routed HCA layers, without a drafter: the split after layer 1 leaves
// each card an expert layer.
const std::string& cut_pack() {
  static Ernie55Variant variant;
  static const std::string path = [] {
    Ernie55PackSpec s;
    s.forward = true;
    s.random_cap = 0;
    s.layers = 2;
    s.first_dense = 0;
    s.ratios = {4, 4};
    return variant.write(s, "cut.trevik");
  }();
  return path;
}

// The start of the cut pack, split after layer 1 onto a second card of CUDA number `second`
// (-1: one card).
model::LoadRequest cut_request(int second) {
  model::LoadRequest r;
  r.files = {cut_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = "fp16";
  ernie55_cards(r);
  if (second >= 0) {
    core::GpuCardEntry card;
    card.cuda = second;
    r.gpus.cards.push_back(card);
    r.gpus.mode = core::kGpuModeSplit;
    r.gpus.diag_cut = 1;
  }
  return r;
}

// The two-card cut's copies: the logits of an 8-row window split after layer 1 equal the one
// card's bit for bit, whether the rows cross on one device (both cards on CUDA 0), or through
// the pinned staging when the cards have no peer access, here in chunks of 3 rows: 3, 3 and a
// partial 2, three chunks as 300 rows take 128, 128 and a partial 44 with the staging's 128
// rows (a row of a later chunk copied from or to the wrong place, or a last chunk cut short or
// run long, changes the second card's rows). The direct copy between two cards is
// TwoCardsSplitGiveTheOneCardLogits.
TEST(Ernie55CutCopies, SameDeviceAndStagedGiveTheOneCardLogits) {
  struct Form {
    const char* cards;
    int second;  // the second card's CUDA number, -1 for one card
    int path, chunks;
  };
  std::vector<std::vector<float>> one;
  for (const Form& f :
       {Form{"5090", -1, 0, 0}, Form{"5090", 0, 2, 1}, Form{"5090:nopeer,5090:nopeer", 1, 3, 1}}) {
    SCOPED_TRACE(testing::Message() << f.cards << ", second card " << f.second);
    testing_support::ScopedCards cards(f.cards);
    model::LoadedSessions loaded;
    model::LoadRequest r = cut_request(f.second);
    testing::internal::CaptureStderr();
    const model::Result result = models::ernie55::Adapter().start_model(r, loaded);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.code, 0) << result.message << "\n" << log;
    auto* s = dynamic_cast<models::ernie55::ErnieSession*>(loaded.sessions.at(0).get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->settle().code, 0);
    if (f.path == 3) s->set_cut_chunk_rows(3);
    std::vector<std::vector<float>> rows;
    int32_t picks[8] = {};
    for (auto [position, count, chunks] : {std::tuple{0, 8, 3}}) {
      ASSERT_EQ(hook_window(*s, position, count, picks).code, 0);
      EXPECT_EQ(s->cut_path(), f.path);
      if (f.path == 3) {
        EXPECT_EQ(s->cut_chunks(), chunks);
      } else {
        EXPECT_EQ(s->cut_chunks(), f.chunks);
      }
      for (int32_t row = 0; row < count; ++row) {
        std::vector<float> logits(2048);
        ASSERT_EQ(s->copy_logits(row, logits.data()).code, 0);
        rows.push_back(std::move(logits));
      }
    }
    if (f.second < 0) {
      one = rows;
      continue;
    }
    ASSERT_EQ(rows.size(), one.size());
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k], one[k]) << "row " << k;
  }
}

// The staged copy alone, from the prompt workspace's rows (a chunk of more than 128 rows reads
// and writes the residual there): with both cards' workspaces held for a 300-row prompt (a
// 9-row chunk with more of the prompt to follow keeps them), 300 rows of card 0's residual
// cross the staging's 128 rows in three chunks (128, 128, a partial 44) into card 1's workspace
// row for row, and the row after them stays as it was.
TEST(Ernie55CutCopies, WorkspaceRowsCrossInThreeChunks) {
  testing_support::ScopedCards cards("5090:nopeer,5090:nopeer");
  model::LoadedSessions loaded;
  model::LoadRequest r = cut_request(1);
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, loaded);
  ASSERT_EQ(result.code, 0) << result.message << "\n" << testing::internal::GetCapturedStderr();
  auto* s = dynamic_cast<models::ernie55::ErnieSession*>(loaded.sessions.at(0).get());
  auto* m = dynamic_cast<models::ernie55::ErnieModel*>(loaded.model.get());
  ASSERT_TRUE(s != nullptr && m != nullptr);
  ASSERT_EQ(s->settle().code, 0);
  std::vector<int32_t> ids(9);
  for (int i = 0; i < 9; ++i) ids[static_cast<size_t>(i)] = (i * 577 + 31) % 2048;
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = 9;
  p.remaining = 300;
  p.more = true;
  const model::Result read = s->prefill_chunk(p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(read.code, 0) << read.message << "\n" << log;
  ASSERT_GT(s->prompt_rows(), 300) << log;
  const size_t width = 4 * static_cast<size_t>(m->cfg.n_embd), rows = 301;
  auto* from = static_cast<float*>(s->card_buffer(0, "d_res_a"));
  auto* to = static_cast<float*>(s->card_buffer(1, "d_res_a"));
  ASSERT_TRUE(from != nullptr && to != nullptr);
  std::vector<float> pattern(rows * width), before(rows * width, -1.0f), after(rows * width);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<float>(i % 65521) + 0.25f;
  ASSERT_EQ(cudaMemcpy(from, pattern.data(), pattern.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(to, before.data(), before.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  std::string error;
  ASSERT_TRUE(s->copy_across_cut(300, error)) << error;
  EXPECT_EQ(s->cut_path(), 3);
  EXPECT_EQ(s->cut_chunks(), 3);
  // The last chunk's upload is ordered on card 1's stream: wait for that card.
  ASSERT_EQ(cudaSetDevice(s->card_device(1)), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(after.data(), to, after.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t row = 0; row < rows; ++row) {
    const auto at = static_cast<std::ptrdiff_t>(row * width);
    const std::vector<float>& want = row < 300 ? pattern : before;
    ASSERT_TRUE(std::equal(after.begin() + at, after.begin() + at + static_cast<std::ptrdiff_t>(width),
                           want.begin() + at))
        << "row " << row;
  }
}

// The logits of every row of windows of 3 and 1 rows from position 0.
std::vector<std::vector<float>> graph_windows(models::ernie55::ErnieSession& s) {
  std::vector<std::vector<float>> rows;
  int32_t picks[8] = {};
  for (auto [position, count] : {std::pair<int64_t, int32_t>{0, 3}, {3, 1}}) {
    EXPECT_EQ(hook_window(s, position, count, picks).code, 0);
    EXPECT_TRUE(s.graph_mode());
    for (int32_t row = 0; row < count; ++row) {
      std::vector<float> logits(2048);
      EXPECT_EQ(s.copy_logits(row, logits.data()).code, 0);
      rows.push_back(std::move(logits));
    }
  }
  return rows;
}

// A start of the hooks pack without a drafter, its tier keeping `vram` slots a layer and `ram`
// RAM copies (-1: as the tier sizes them).
std::unique_ptr<HookRun> start_graphs(int32_t vram, int32_t ram) {
  auto run = std::make_unique<HookRun>();
  model::LoadRequest r;
  r.files = {hooks_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = "fp16";
  r.diag_tier_vram = vram;
  r.diag_tier_ram = ram;
  ernie55_cards(r);
  return started(std::move(run), r);
}

// Decode windows in their graph form, with the card keeping 4 slots a layer beside the rest in
// RAM (so the hand-off has CPU and bus picks and release marks): the first windows of 3 and 1
// rows capture the dense layers', the MoE layer's two and the head's graphs (4 a length) and
// launch them; the same windows again replay them, and with capture off run the same launches
// plainly, with the hand-off's host work inline instead of on the worker: the same bits each time.
TEST(Ernie55Graphs, ReplayedWindowsEqualPlainLaunches) {
  testing_support::ScopedCards cards("5090");
  auto run = start_graphs(4, -1);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  const auto first = graph_windows(s);
  EXPECT_EQ(s.captured_graphs(), 8);
  EXPECT_GT(s.release_marks(), 0u);
  const auto replayed = graph_windows(s);
  EXPECT_EQ(s.captured_graphs(), 8);
  s.set_graph_capture(false);
  s.set_handoff_worker(false);
  const auto plain = graph_windows(s);
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(replayed.size(), 4u);
  ASSERT_EQ(plain.size(), 4u);
  for (size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(replayed[k], first[k]) << "row " << k;
    EXPECT_EQ(plain[k], first[k]) << "row " << k;
  }
}

// The hand-off's failures and its zero row, with every expert in VRAM (no release marks): ids
// that never arrive (the host's count moved ahead) and an id past the experts fail the window
// with their texts, and the next window runs again; a pick without an expert reads the zero row.
TEST(Ernie55Graphs, HandOffFailuresAndTheZeroRow) {
  testing_support::ScopedCards cards("5090");
  auto run = start_graphs(-1, -1);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  auto* m = dynamic_cast<models::ernie55::ErnieModel*>(run->loaded.model.get());
  ASSERT_NE(m, nullptr);
  const int32_t X = m->cfg.n_expert;
  int32_t picks[8] = {};
  ASSERT_EQ(hook_window(s, 0, 2, picks).code, 0);
  EXPECT_TRUE(s.graph_mode());
  struct Failure {
    uint32_t skipped;
    int32_t pick;
    std::string message;
  };
  for (const Failure& f : {Failure{1, -2, "ernie55: the router's ids did not arrive"},
                           Failure{0, X, "ernie55: the router picked expert " + std::to_string(X)},
                           Failure{0, X + 7, "ernie55: the router picked expert " + std::to_string(X + 7)}}) {
    SCOPED_TRACE(f.message);
    s.skip_publications(f.skipped);
    s.force_first_pick(f.pick);
    const model::Result r = hook_window(s, 2, 1, picks);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, f.message);
    s.force_first_pick(-2);
    ASSERT_EQ(hook_window(s, 2, 1, picks).code, 0);
  }
  // The first pick dropped: its row pointer in the plan is the zero row.
  s.force_first_pick(-1);
  ASSERT_EQ(hook_window(s, 3, 1, picks).code, 0);
  s.force_first_pick(-2);
  uint64_t row = 0;
  ASSERT_EQ(cudaMemcpy(&row, static_cast<const uint8_t*>(s.handoff_plan()) + 2584, 8, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(row, reinterpret_cast<uint64_t>(s.zero_row()));
  std::vector<float> logits(2048);
  ASSERT_EQ(s.copy_logits(0, logits.data()).code, 0);
  for (float v : logits) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(s.release_marks(), 0u);
}

// Experts only in the pack (the card keeps 4 slots a layer, no RAM copies): the pack reads stay
// pending for the next hand-off or the window's end rather than the worker, behind a release mark;
// the windows give the plain decode MoE's bits.
TEST(Ernie55Graphs, PackReadsWaitForTheNextHandOff) {
  testing_support::ScopedCards cards("5090");
  auto run = start_graphs(4, 0);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session();
  const auto graph = graph_windows(s);
  EXPECT_GT(s.release_marks(), 0u);
  core::ExpertTier* tier =
      dynamic_cast<models::ernie55::ErnieModel*>(run->loaded.model.get())->tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  EXPECT_GT(tier->counters[7], 0u) << tier->stats_line("pack");
  s.set_graph_form(false);
  int32_t picks[8] = {};
  std::vector<std::vector<float>> plain;
  for (auto [position, count] : {std::pair<int64_t, int32_t>{0, 3}, {3, 1}}) {
    ASSERT_EQ(hook_window(s, position, count, picks).code, 0);
    EXPECT_FALSE(s.graph_mode());
    for (int32_t r = 0; r < count; ++r) {
      std::vector<float> logits(2048);
      ASSERT_EQ(s.copy_logits(r, logits.data()).code, 0);
      plain.push_back(std::move(logits));
    }
  }
  ASSERT_EQ(graph.size(), plain.size());
  for (size_t k = 0; k < graph.size(); ++k) EXPECT_EQ(graph[k], plain[k]) << "row " << k;
}

// When a window runs as graphs: its layers only while its picks (rows x experts used) fit the
// doorbell's 128 ids, its head whatever the picks. With 32 experts used a row, a window of 5 rows
// (160 picks) takes the plain decode MoE and captures only its head; one of 4 rows (128 picks)
// captures the dense layers', the MoE layer's two and the head's graphs.
TEST(Ernie55Graphs, GraphModeConditions) {
  testing_support::ScopedCards cards("5090");
  static Ernie55Variant variant;
  Ernie55PackSpec spec;
  spec.forward = true;
  spec.random_cap = 0;
  spec.layers = 2;
  spec.ratios = {4, 4};
  spec.experts_used = 32;
  const std::string pack = variant.write(spec, "wide_picks.trevik");
  model::LoadedSessions loaded;
  model::LoadRequest r;
  r.files = {pack};
  r.max_context = 4096;
  r.pool_workers = 2;
  ernie55_cards(r);
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, loaded);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result.code, 0) << result.message << "\n" << log;
  auto* s = dynamic_cast<models::ernie55::ErnieSession*>(loaded.sessions.at(0).get());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->settle().code, 0);
  int32_t picks[8] = {};
  struct Window {
    int64_t position;
    int32_t rows;
    bool graph;
    int graphs;  // captured so far
  };
  for (const Window& w : {Window{0, 5, false, 1}, Window{5, 4, true, 5}}) {
    SCOPED_TRACE(testing::Message() << w.rows << " rows");
    ASSERT_EQ(hook_window(*s, w.position, w.rows, picks).code, 0);
    EXPECT_EQ(s->graph_mode(), w.graph);
    EXPECT_EQ(s->captured_graphs(), w.graphs);
  }
}

// The read-ahead's budget: 7/192 of the card's L2 in 16-byte units, at most 56 MiB (a 96 MiB L2
// gives the cap exactly), 56 MiB when the card reports no L2.
TEST(Ernie55Graphs, ReadAheadBudget) {
  for (auto [l2, budget] : {std::pair<int64_t, uint64_t>{100663296, 58720256},
                            {0, 58720256},
                            {-1, 58720256},
                            {50331648, 29360128},
                            {1048576, 611664},
                            {201326592, 58720256}})
    EXPECT_EQ(models::ernie55::l2_read_ahead_budget(l2), budget) << l2;
}

}  // namespace
}  // namespace trevik::test
