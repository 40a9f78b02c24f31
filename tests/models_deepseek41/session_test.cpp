#include <gtest/gtest.h>
#include <cuda_runtime.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "core/expert_tier.h"
#include "core/pack_expert_reader.h"
#include "hostcuda/testing.h"
#include "kernels/decode_moe/native_router.h"
#include "model/self_checks.h"
#include "model/session_args.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "pack/weight_loader.h"
#include "tests/models_deepseek41/engine_stages.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/two_session_batch_check.h"

namespace trevik::models::deepseek41 {
namespace {

// The running state's bytes at `pos` as a save takes them.
std::vector<uint8_t> saved_state(Session& s, int64_t pos) {
  core::RunningStateRegions regions;
  const model::Result r = s.checkpoint(pos, true, regions);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(static_cast<int64_t>(regions.device_bytes()), s.state_bytes());
  EXPECT_EQ(regions.second.segments.size(), 0u);  // one card: the second list is left alone
  std::vector<uint8_t> image(regions.device_bytes());
  std::string error;
  EXPECT_TRUE(regions.copy_out(image.data(), error)) << error;
  return image;
}

// Puts a saved running state back as the state at `pos`.
void resumed_state(Session& s, int64_t pos, const std::vector<uint8_t>& image) {
  core::RunningStateRegions regions;
  model::Result r = s.checkpoint(pos, false, regions);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(regions.device_bytes(), image.size());
  std::string error;
  ASSERT_TRUE(regions.copy_in(image.data(), error)) << error;
  r = s.restore(pos, core::StateBytes{});
  ASSERT_EQ(r.code, 0) << r.message;
}

// The running state of a session on one card or cut over two (both cards' regions).
std::vector<uint8_t> cut_state(Session& s, int64_t pos) {
  core::RunningStateRegions regions;
  const model::Result r = s.checkpoint(pos, true, regions);
  EXPECT_EQ(r.code, 0) << r.message;
  std::vector<uint8_t> image(regions.device_bytes());
  std::string error;
  EXPECT_TRUE(regions.copy_out(image.data(), error)) << error;
  return image;
}

model::KvCells cells_copy(const model::KvCells& c) {
  model::KvCells out;
  out.layer = c.layer;
  out.cells = c.cells;
  out.granularity = c.granularity;
  for (size_t i = 0; i < c.parts.size(); ++i) out.parts[i].copy_from(c.parts[i]);
  return out;
}

// Byte-equal images; else the first differing offset in the failure.
::testing::AssertionResult same_state(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " bytes, not " << want.size();
  size_t n = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && n++ == 0) first = i;
  if (n == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << n << " bytes differ, the first at " << first << " of " << got.size();
}

// Every pick of every card's tier so far was served from its VRAM (none by the CPU, a bus copy
// or the other card).
::testing::AssertionResult served_from_vram(const DsModel& model) {
  size_t tiers = 0;
  for (const CardTier& card : model.card_tiers) {
    const core::ExpertTier* t = card.tier.get();
    if (t == nullptr) continue;
    ++tiers;
    if (t->counters[0] == 0 || t->counters[1] + t->counters[4] + t->counters[6] != 0)
      return ::testing::AssertionFailure() << t->stats_line("now");
  }
  if (tiers == 0) return ::testing::AssertionFailure() << "no tier";
  return ::testing::AssertionSuccess();
}

struct StepDraw {
  int32_t id = -1;
  std::vector<int32_t> picks;  // every row's pick; id is the last
  std::vector<float> logits;
};

StepDraw session_step(Session& s, const std::vector<int32_t>& tokens, int64_t pos) {
  StepDraw d;
  d.logits.resize(static_cast<size_t>(s.rows().vocab));
  d.picks.resize(tokens.size());
  std::string error;
  EXPECT_TRUE(s.run_step(tokens.data(), static_cast<int32_t>(tokens.size()), pos, true, d.picks.data(),
                         d.logits.data(), error))
      << error;
  d.id = d.picks.back();
  return d;
}

// A 3-row prompt read from 0 through the prompt path in chunks of 2 and 1 rows, then the
// window of one row after it: its draw and logits. (The caches' bytes past the read hold
// whatever the session wrote there before, so the rows decoded after the read are compared.)
StepDraw prompt_then_window(DsModel& model, Session& s, const std::vector<int32_t>& ids, int32_t next) {
  model.prompt_chunk_rows = 2;
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = 0;
  r.remaining = 13;  // more than 12 rows to come: the prompt path, not decode windows
  const model::Result res = s.prefill_chunk(r);
  EXPECT_EQ(res.code, 0) << res.message;
  EXPECT_NE(s.prefill(), nullptr);
  EXPECT_EQ(s.history(), ids);
  return session_step(s, {next}, r.count);
}

// A conversation saved after a two-row window (its pending rows committed by the save) goes on
// from the save, and again after another conversation overwrote every cache and state of the
// session and the first came back as a parked one (cells, history, running state): both times
// with the uninterrupted run's bits (drawn id, logits); the state and the cells come back byte
// for byte.
// The 8-bit caches, so the cells travel in their 4-bit form.
TEST(Ds41Session, ACheckpointAndAParkedConversationGoOnAsAnUnbrokenRun) {
  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(m.open("fp8", error)) << error;
  Session& s = m.session();
  const std::vector<int32_t> prompt = {42, 300};
  const StepDraw a = session_step(s, prompt, 0);
  // The first window of 2 rows captured its layers (the write-back of each layer but the
  // first leads the next layer's graph, the last stands alone): replays come later.
  const uint64_t two_rows = s.graphs_captured();
  EXPECT_GE(two_rows, static_cast<uint64_t>(m.model->pack.layers) + 1);
  EXPECT_EQ(s.graphs_replayed(), 0u);
  // With the tier open: its figures, then the cache form, then the spill fields.
  const core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  const std::string settings = s.settings_line();
  EXPECT_EQ(settings.rfind("expert_slots=" + std::to_string(tier->total_slots()) + " expert_slots_primary=", 0), 0u)
      << settings;
  EXPECT_NE(settings.find(" kv=fp8+fp4 spill_experts="), std::string::npos) << settings;
  const std::vector<uint8_t> at2 = saved_state(s, 2);
  std::vector<model::KvCells> cells;
  model::Result r = s.read_cells(cells, 2);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(cells.size(), 1u);  // layer 2's compressed rows and index keys
  EXPECT_EQ(cells[0].granularity, 2u);
  EXPECT_EQ(cells[0].cells, 4u);  // 2 / 2 + 1 rows of 2 positions
  EXPECT_EQ(s.cells_bytes(2), static_cast<int64_t>(cells[0].parts[0].size() + cells[0].parts[1].size()));
  const StepDraw b = session_step(s, {a.id}, 2);
  const uint64_t one_row = s.graphs_captured() - two_rows;  // a window of 1 row has its own
  EXPECT_EQ(one_row, two_rows);
  EXPECT_EQ(s.graphs_replayed(), 0u);
  const std::vector<uint8_t> at3 = saved_state(s, 3);  // position 2's row waits in the state
  ASSERT_FALSE(::testing::Test::HasFailure());

  {
    SCOPED_TRACE("restored in the same session");
    resumed_state(s, 2, at2);
    EXPECT_EQ(s.history(), prompt);
    EXPECT_TRUE(same_state(saved_state(s, 2), at2));
    const StepDraw again = session_step(s, {a.id}, 2);
    // Replayed graphs, not new captures, give the first window's bits.
    EXPECT_EQ(s.graphs_captured(), two_rows + one_row);
    EXPECT_EQ(s.graphs_replayed(), one_row);
    EXPECT_EQ(again.id, b.id);
    EXPECT_EQ(again.logits, b.logits);
    EXPECT_TRUE(same_state(saved_state(s, 3), at3));
  }
  {
    SCOPED_TRACE("parked, overwritten by another conversation and loaded again");
    const StepDraw other = session_step(s, {7, 8}, 0);
    EXPECT_NE(other.logits, a.logits);  // the other conversation did change the caches' rows
    r = s.write_cells(cells, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(s.history_len(), 2);
    ASSERT_EQ(s.set_history(prompt.data(), 2).code, 0);
    resumed_state(s, 2, at2);
    EXPECT_TRUE(same_state(saved_state(s, 2), at2));
    std::vector<model::KvCells> loaded;
    r = s.read_cells(loaded, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_EQ(loaded.size(), 1u);
    for (int part = 0; part < 2; ++part) {
      std::vector<uint8_t> want(cells[0].parts[part].size()), got(loaded[0].parts[part].size());
      ASSERT_TRUE(cells[0].parts[part].read(want.data(), 0, want.size()));
      ASSERT_TRUE(loaded[0].parts[part].read(got.data(), 0, got.size()));
      EXPECT_EQ(got, want) << "part " << part;
    }
    const StepDraw again = session_step(s, {a.id}, 2);
    EXPECT_EQ(again.id, b.id);
    EXPECT_EQ(again.logits, b.logits);
    EXPECT_TRUE(same_state(saved_state(s, 3), at3));
  }

  // Refusals leave the conversation as it was: a restore past the valid cells, records of
  // another layout (a missing one, an extra one, the 16-bit form) and a record short of the
  // positions it is loaded for.
  ASSERT_EQ(s.history_len(), 3);
  r = s.restore(4, core::StateBytes{});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "deepseek41: cannot restore running state past valid KV cells");
  EXPECT_EQ(s.history().size(), 3u);
  r = s.restore(3, core::StateBytes{});  // at the valid length: cuts nothing
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(s.history().size(), 3u);
  struct Case {
    const char* what;
    std::vector<model::KvCells> records;
    int64_t positions;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no record", {}, 2, "deepseek41: a parked conversation has other caches"});
  cases.push_back({"an extra record", {}, 2, "deepseek41: a parked conversation has other caches"});
  for (int k = 0; k < 2; ++k) cases.back().records.push_back(cells_copy(cells[0]));
  cases.push_back({"the 16-bit form", {}, 2, "deepseek41: a parked conversation has other caches"});
  cases.back().records.push_back(cells_copy(cells[0]));
  cases.back().records[0].layer = 0;
  cases.push_back({"short of its positions", {}, 4,
                   "deepseek41: a parked conversation's cells stop short of its 4 positions"});
  cases.back().records.push_back(cells_copy(cells[0]));
  for (const Case& c : cases) {
    r = s.write_cells(c.records, c.positions);
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(s.history_len(), 3) << c.what;
  }
}

// Lossy routing: with the tail skip at rank 2 of 4 picks, a decode window's picks ranked 2 and 3
// whose expert no card holds (16 of a layer's 32 live in VRAM, the rest only in the pack file)
// are dropped as empty picks. Two windows of one row (the second replays the first's graphs)
// draw the double reference's ids with the same picks dropped, and their logits lie near the
// reference's (this prompt's draws stand firm; on this unscaled pack some prompts' logits lie
// a tenth of their scale from the reference's). Both dropped the same picks, and the tier read
// the file for the head picks it does not hold. First, a window whose second graph cannot be
// made fails with the reason and the same window run again goes on as if it had not failed.
TEST(Ds41Session, EmptyPicksOfLossyRoutingGiveTheReferencesIds) {
  test::Ds41LoadedPack m;
  m.tier_vram = 16;
  m.tier_ram = 0;
  m.route_tail_skip = 2;
  m.pool_workers = 1;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  Session& s = m.session();
  // A graph that cannot be made fails its window with the reason and leaves its slot empty;
  // the slots filled before it stay. The window run again replays those and captures the rest.
  {
    hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 2);
    std::string why;
    int32_t id = -1;
    std::vector<float> unused(static_cast<size_t>(s.rows().vocab));
    const int32_t token = 7;
    EXPECT_FALSE(s.run_step(&token, 1, 0, true, &id, unused.data(), why));
    hostcuda::clear_faults();
    EXPECT_EQ(why.rfind("deepseek41: graph instantiate: ", 0), 0u) << why;
    EXPECT_EQ(s.graphs_captured(), 1u);
    EXPECT_EQ(s.graphs_replayed(), 0u);
  }
  const core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  ASSERT_NE(tier->route_counters, nullptr);
  // The tail skip's counts from here (the failed window routed its first layer).
  ASSERT_EQ(cudaMemset(tier->route_counters, 0, sizeof(kernels::RouteStats)), cudaSuccess);
  const StepDraw a = session_step(s, {7}, 0);
  EXPECT_EQ(s.graphs_replayed(), 1u);
  const uint64_t captured = s.graphs_captured();
  const StepDraw b = session_step(s, {a.id}, 1);
  EXPECT_EQ(s.graphs_captured(), captured);
  EXPECT_EQ(s.graphs_replayed(), 1u + captured);
  // The held experts as the tier flagged them for the windows' router.
  const int32_t experts = m.model->pack.experts;
  const std::vector<int32_t> flags = tier->route_shadow;
  ASSERT_EQ(flags.size(), static_cast<size_t>(m.model->pack.layers) * static_cast<size_t>(experts));
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 0), 16 * m.model->pack.layers);
  kernels::RouteStats stats{};
  ASSERT_EQ(cudaMemcpy(&stats, tier->route_counters, sizeof(stats), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(stats.tail_entries, 2u * 4u * static_cast<uint64_t>(m.model->pack.layers));
  EXPECT_GT(stats.tail_dropped, 0u);
  EXPECT_GT(tier->counters[0], 0u);  // VRAM picks
  EXPECT_GT(tier->counters[7], 0u);  // picks read from the file

  testing_support::deepseek41::ForwardRef forward;
  ASSERT_TRUE(forward.open(m.tree.path("weights.trevik"), error)) << error;
  forward.tail_skip = 2;
  forward.held = [&](int layer, int expert) {
    return flags[static_cast<size_t>(layer) * static_cast<size_t>(experts) + static_cast<size_t>(expert)] == 0;
  };
  // The same two windows again stage by stage (positions 0 and 1 of the session's caches
  // written anew with the same rows), and the reference's run on them with the engine's side of
  // the near ties it meets taken (ForwardRef::ties_only).
  testing_support::deepseek41::ForwardRef::Stages stages;
  engine_stages(*m.model, s, {7, a.id}, stages);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<testing_support::deepseek41::Vec> logits = feed_on_ties(forward, stages, {7, a.id});
  std::vector<int32_t> want;
  for (const testing_support::deepseek41::Vec& l : logits)
    want.push_back(static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin()));
  EXPECT_EQ(forward.dropped, static_cast<int64_t>(stats.tail_dropped));
  EXPECT_EQ((std::vector<int32_t>{a.id, b.id}), want);
  // The reference took the engine's side of the near ties it met, and every other value is its
  // own: the logits are float sums ~1e-7 of their scale from the double ones: 1e-6 of the
  // largest logit, each draw's top two at least ten times that apart. Layer 0's query latent
  // x1.005 in the windows (each value moved less than its q8_1 step) moves the draws 2.9e-2 and
  // 6.9e-2; position 1's window rows x(1 + 2^-12) (less than an f16 step) the second 2.1e-1.
  const std::vector<float>* got[2] = {&a.logits, &b.logits};
  for (size_t i = 0; i < 2; ++i) {
    const testing_support::deepseek41::Vec& l = logits[i];
    ASSERT_EQ(l.size(), got[i]->size());
    double apart = 0;
    for (size_t v = 0; v < l.size(); ++v) apart = std::max(apart, std::fabs(l[v] - (*got[i])[v]));
    testing_support::deepseek41::Vec sorted = l;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
    EXPECT_LT(apart, 1e-6 * scale) << "draw " << i;
    EXPECT_GT(sorted[0] - sorted[1], 1e-5 * scale) << "draw " << i;
  }
}

// The greedy pick of `logits` with `banned` left out.
int32_t second_pick(const std::vector<float>& logits, int32_t banned) {
  int32_t best = -1;
  for (size_t v = 0; v < logits.size(); ++v)
    if (static_cast<int32_t>(v) != banned && (best < 0 || logits[v] > logits[static_cast<size_t>(best)]))
      best = static_cast<int32_t>(v);
  return best;
}

// The serve runtime's questions and orders about a session's tier and KV pool, and the draws
// outside a window. One window of one row with every expert at home in RAM (the frozen tier runs
// every pick on the CPU): the counters say so; the homes and the slot list are the tier's; cache
// positions back up to the context and one past it is refused with code 3, as is a pool that
// runs short; the pool line reads the pool's figures; released positions give the backing back
// and forget the history. The masked draw and the log-probabilities read the window's logits,
// and a logit bias moves the next window's greedy pick.
TEST(Ds41Session, TierAndPoolOperationsAndTheDrawsOutsideAWindow) {
  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error, 2)) << error;
  Session& s = m.session();
  // Windows as the serve runtime runs them (their draw settings taken first: greedy without any).
  const auto window = [&](int32_t token) {
    StepDraw d;
    d.logits.resize(static_cast<size_t>(s.rows().vocab));
    model::DecodeRequest q;
    q.tokens = &token;
    q.count = 1;
    q.last_pick = &d.id;
    q.logits = d.logits.data();
    const model::Result r = s.decode_window(q);
    EXPECT_EQ(r.code, 0) << r.message;
    return d;
  };
  const StepDraw a = window(42);
  EXPECT_FALSE(s.can_pipeline());  // one card: no split pipeline
  const core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  const std::array<uint64_t, 4> stats = s.tier_stats();
  EXPECT_EQ(stats[0], 0u);           // nothing from VRAM
  EXPECT_GE(stats[1], 3u * 4u);      // CPU lookups: 4 picks of each of the 3 layers at least
  EXPECT_EQ(stats[2], 0u);           // no second card, no bus copy
  EXPECT_LE(stats[3], stats[1]);   // file reads are a share of the CPU lookups
  int64_t entries = 0;
  std::vector<uint8_t> homes;
  std::vector<uint64_t> lookups;
  ASSERT_TRUE(s.tier_counts(entries, homes, lookups));
  EXPECT_EQ(static_cast<size_t>(entries), homes.size());
  EXPECT_EQ(entries, 3 * 32);
  for (uint8_t h : homes) EXPECT_EQ(h, 2) << "every expert's home is RAM";
  const std::vector<model::CardUsage> lists = s.tier_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].device, 0);
  EXPECT_EQ(lists[0].expert_slots, tier->total_slots());

  // The draws outside the window: its row's log-probability, and the row drawn again with its
  // greedy pick masked out.
  {
    std::vector<model::TokenLogprob> rec(model::kLogprobPairs);
    ASSERT_EQ(s.row_logprobs(0, 1, &a.id, 2, rec.data()).code, 0);
    EXPECT_EQ(rec[1].id, a.id);  // the likeliest alternative is the greedy pick itself
    double mx = -1e30, sum = 0;
    for (float v : a.logits) mx = std::max(mx, static_cast<double>(v));
    for (float v : a.logits) sum += std::exp(v - mx);
    EXPECT_EQ(rec[0].id, a.id);
    // Float log-sum-exp over 512 logits of magnitude ~100: ~1e-5 of the scale.
    EXPECT_NEAR(rec[0].logprob, a.logits[static_cast<size_t>(a.id)] - mx - std::log(sum), 1e-4);
    EXPECT_EQ(s.row_logprobs(7, 2, &a.id, 2, rec.data()).message, "row_logprobs: rows out of range");
    std::vector<float> mask(a.logits.size(), 0.0f);
    mask[static_cast<size_t>(a.id)] = -1e30f;
    int32_t again = -1;
    ASSERT_EQ(s.resample_row(0, mask.data(), &again).code, 0);
    EXPECT_EQ(again, second_pick(a.logits, a.id));
  }

  // Backing: the context's positions, not one more; a short pool; the line's figures.
  model::Result r = s.back_positions(8192);
  ASSERT_EQ(r.code, 0) << r.message;
  const int64_t backed = s.kv_backed_bytes();
  EXPECT_GT(backed, 0);
  r = s.back_positions(8193);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "deepseek41: positions past the context");
  KvPool& pool = m.model->kv_pools[0];
  const uint64_t size = pool.bytes;
  const auto line_figures = [&] {
    double free = -1, total = -1, backs = -1;
    const std::string line = s.pool_line();
    EXPECT_EQ(std::sscanf(line.c_str(), "KV pool %lf of %lf MiB free, this slot backs %lf MiB", &free, &total, &backs),
              3)
        << line;
    return std::array<double, 3>{free, total, backs};
  };
  std::array<double, 3> f = line_figures();
  EXPECT_EQ(f[1], std::round(static_cast<double>(size) / 1048576.0));
  EXPECT_EQ(f[2], std::round(static_cast<double>(backed) / 1048576.0));
  EXPECT_EQ(f[0], std::round(static_cast<double>(size - pool.budget.used) / 1048576.0));
  {
    SCOPED_TRACE("a short pool");
    s.release_positions(1);
    EXPECT_LT(s.kv_backed_bytes(), backed);
    EXPECT_EQ(s.history().size(), 1u);  // the row at position 0 stays
    pool.bytes = pool.budget.used;       // nothing more to take
    r = s.back_positions(8192);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.message.rfind("deepseek41: the KV pool has no room for 8192 positions", 0), 0u) << r.message;
    pool.bytes = pool.budget.used / 2;  // used beyond its size
    EXPECT_EQ(line_figures()[0], 0.0);
    pool.bytes = size;
  }
  s.release_positions(-5);
  EXPECT_EQ(s.history_len(), 0);
  EXPECT_TRUE(s.history().empty());

  // The tier's VRAM lent away and taken back, refitted to a reserve larger than the card (no slot
  // fits) and to its default; the probe environment describes the tier. The windows below run
  // on the tier after it.
  {
    const int64_t before = tier->total_slots();
    ASSERT_GT(before, 0);
    int64_t slots = -1;
    ASSERT_EQ(s.release_vram(true, &slots).code, 0);
    EXPECT_LT(slots, before);
    EXPECT_EQ(slots, tier->total_slots());
    ASSERT_EQ(s.release_vram(false, &slots).code, 0);
    EXPECT_EQ(slots, before);
    ASSERT_EQ(s.resize_vram(1 << 20, &slots).code, 0);
    EXPECT_EQ(slots, 0);
    ASSERT_EQ(s.resize_vram(-1, &slots).code, 0);
    EXPECT_EQ(slots, before);
    model::ProbeEnv env;
    ASSERT_EQ(s.probe_env(env).code, 0);
    EXPECT_EQ(env.layers, 3);
    EXPECT_EQ(env.experts, 32);
    EXPECT_NE(env.blob(2, 31), nullptr);  // every expert's blob lives in RAM
  }

  // A logit bias that lifts a token far above the others makes it the next greedy pick; without
  // it the same window draws the plain pick again.
  const int32_t lifted = a.id == 17 ? 18 : 17;
  std::vector<float> bias(a.logits.size(), 0.0f);
  bias[static_cast<size_t>(lifted)] = 1e6f;
  ASSERT_EQ(s.set_logit_bias(bias.data()).code, 0);
  EXPECT_EQ(window(42).id, lifted);
  ASSERT_EQ(s.set_logit_bias(nullptr).code, 0);
  EXPECT_EQ(window(42).id, a.id);

  // A batch member's window of more than one row without every row's pick is refused before the
  // batch runs (code 3: the driver makes the join wait).
  Session& other = m.session(1);
  const int32_t two[2] = {5, 6};
  int32_t first_pick = -1, last_pick = -1;
  model::DecodeRequest q[2];
  q[0].tokens = &a.id;
  q[0].count = 1;
  q[0].position = 1;
  q[0].last_pick = &first_pick;
  q[1].tokens = two;
  q[1].count = 2;
  q[1].last_pick = &last_pick;
  model::ModelSession* members[2] = {&s, &other};
  const model::Result batch = s.decode_batch(members, q, 2);
  EXPECT_EQ(batch.code, 3);
  EXPECT_EQ(batch.message, "deepseek41: a batch window of 2 rows without row picks");
}

// Two sessions at different positions decode in one batch window (one row of the first at
// position 2, reading the compressed row its prompt finished; two of the second at positions 1
// and 2, finishing its first compressed row inside the batch: attention over each session's own
// caches, the experts of all three rows together) and get the bits their own windows give from
// the same saved states: every pick and the last row's logits of each. The 16-bit caches. The
// pack has Engram layers 2 and 1 (in that order): each session's Engram rows, hashed from its
// own history, go into its own rows of the batch.
// Then the first session's windows (2 rows, then 1) across the cut: the pack loaded again, cut
// over two cards with peer access (at layer 2, an Engram layer and the first of card 1;
// Ds41Generate's 8-bit run crosses through the pinned staging), gives every pick and the logits
// of the one card's windows, bit for bit: the same kernels on the same rows, every expert served
// from VRAM (all 32 of a layer live there, none in RAM, the tier frozen) in both loads, as the
// tiers' counts say. Then a saved state and
// parked cells of the cut session go on as before, and a prompt read over both cards gives the
// caches of those windows. Between the two, the second card's pick class (below) is held to the
// same one-card windows. One pack serves the three loads, and the one card's windows are those
// of the batch check.
TEST(Ds41Session, BatchWindowsSecondCardPicksAndTheCutGetTheBitsOfOneCardsOwnWindows) {
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  std::string error;
  StepDraw a1;
  int32_t b1_id = -1;
  std::vector<float> b1_logits;
  std::vector<std::vector<int32_t>> batch_picks(2);
  std::vector<int32_t> batch_last(2, -1);
  std::vector<std::vector<float>> batch_logits(2);
  std::vector<float> a2_logits;
  int32_t a2_pick = -1;
  {
    test::Ds41LoadedPack m;
    m.shape.engram = true;
    m.shape.engram_layers = {2, 1};
    m.shape.ngram_size = 3;
    m.shape.heads_per_ngram = 2;
    ASSERT_TRUE(test::link_kept_ds41_pack(m.shape, path, error)) << error;
    m.pack = path;
    m.tier_vram = 32;
    m.tier_ram = 0;
    ASSERT_TRUE(m.open("fp16", error, 2)) << error;
    EXPECT_EQ(m.model->cut, 0);
    Session& a = m.session(0);
    Session& b = m.session(1);
    a1 = session_step(a, {42, 300}, 0);
    EXPECT_NE(a.settings_line().find(" kv=fp16 spill_experts="), std::string::npos) << a.settings_line();
    const StepDraw b1 = session_step(b, {7}, 0);
    b1_id = b1.id;
    b1_logits = b1.logits;
    const std::vector<uint8_t> a_at2 = saved_state(a, 2), b_at1 = saved_state(b, 1);
    ASSERT_FALSE(::testing::Test::HasFailure());

    struct Window {
      std::vector<int32_t> tokens;
      int64_t position;
      std::vector<int32_t> picks;
      int32_t last = -1;
      std::vector<float> logits;
    };
    const auto windows = [&] {
      std::vector<Window> w = {{{a1.id}, 2, {}, -1, {}}, {{b1.id, 5}, 1, std::vector<int32_t>(2, -1), -1, {}}};
      for (Window& x : w) x.logits.assign(static_cast<size_t>(a.rows().vocab), 0.0f);
      return w;
    };
    const auto request = [](Window& w) {
      model::DecodeRequest r;
      r.tokens = w.tokens.data();
      r.count = static_cast<int32_t>(w.tokens.size());
      r.position = w.position;
      r.picks = w.picks.empty() ? nullptr : w.picks.data();
      r.last_pick = &w.last;
      r.logits = w.logits.data();
      return r;
    };
    std::vector<Window> batch = windows();
    const model::DecodeRequest together[2] = {request(batch[0]), request(batch[1])};
    model::ModelSession* members[2] = {&a, &b};
    model::Result r = a.decode_batch(members, together, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(a.history().size(), 3u);
    EXPECT_EQ(b.history().size(), 3u);
    const std::vector<uint8_t> a_at3 = saved_state(a, 3), b_at3 = saved_state(b, 3);

    resumed_state(a, 2, a_at2);
    resumed_state(b, 1, b_at1);
    // Each own window's first row prefetched (its embedding row and Engram reads made ahead), as
    // while a drafter runs: the window takes them and reads only its other rows.
    a.prefetch_next_row(a1.id, 2);
    b.prefetch_next_row(b1.id, 1);
    std::vector<Window> own = windows();
    r = a.decode_window(request(own[0]));
    ASSERT_EQ(r.code, 0) << r.message;
    r = b.decode_window(request(own[1]));
    ASSERT_EQ(r.code, 0) << r.message;
    int32_t next = 0;
    int64_t at = 0;
    EXPECT_FALSE(a.next_row_ready(next, at));  // taken by the window
    EXPECT_FALSE(b.next_row_ready(next, at));
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(batch[k].last, own[k].last) << "session " << k;
      EXPECT_EQ(batch[k].picks, own[k].picks) << "session " << k;
      EXPECT_EQ(batch[k].logits, own[k].logits) << "session " << k;
    }
    // And the states after the windows, with the rows of the pairs still open (position 2 of
    // each).
    EXPECT_TRUE(same_state(saved_state(a, 3), a_at3));
    EXPECT_TRUE(same_state(saved_state(b, 3), b_at3));
    EXPECT_NE(batch[0].logits, batch[1].logits);  // each session's own row came back
    for (size_t k = 0; k < 2; ++k) {
      batch_picks[k] = batch[k].picks;
      batch_last[k] = batch[k].last;
      batch_logits[k] = batch[k].logits;
    }
    a2_pick = own[0].last;
    a2_logits = own[0].logits;
    EXPECT_TRUE(served_from_vram(*m.model));

    // A batch of sessions of the model runs on its first member only, and past the window rows
    // or the context it is refused.
    model::ModelSession* swapped[2] = {&b, &a};
    r = a.decode_batch(swapped, together, 2);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "deepseek41: a batch runs on its first session");
    std::vector<int32_t> nine(9, 1);
    model::DecodeRequest wide[2] = {together[0], together[1]};
    wide[1].tokens = nine.data();
    wide[1].count = 8;
    r = a.decode_batch(members, wide, 2);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "deepseek41: a batch of 9 rows (at most 8)");
  }
  ASSERT_FALSE(HasFailure());

  {
    SCOPED_TRACE("second-card picks");
    // The pack loaded on two cards in peer mode with 4 experts of a layer in card 0's VRAM and
    // none in RAM, so that the others are served by the second card: a window of two rows (the
    // window procedure) and one of one row (the token procedure) give the one card's picks and
    // logits, bit for bit (the same grouped kernel on the same q8_1 rows, only on the other card).
    test::Ds41LoadedPack p("5090:sm2:8g,5090:sm2:8g");
    p.pack = path;
    p.tier_vram = 4;
    p.tier_ram = 0;
    p.peer = true;
    ASSERT_TRUE(p.open("fp16", error)) << error;
    EXPECT_FALSE(p.session().can_pipeline());  // the layers on one card: no split pipeline
    const StepDraw two = session_step(p.session(), {42, 300}, 0);
    const StepDraw one = session_step(p.session(), {two.id}, 2);
    EXPECT_EQ(two.picks, a1.picks);
    EXPECT_TRUE(two.logits == a1.logits);
    EXPECT_EQ(one.id, a2_pick);
    EXPECT_TRUE(one.logits == a2_logits);
    const core::ExpertTier* t = p.model->card_tiers[0].tier.get();
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->counters[6], 0u) << t->stats_line("now");  // picks served by the second card
    EXPECT_EQ(t->counters[1] + t->counters[4], 0u) << t->stats_line("now");  // none by the CPU or a bus copy
  }

  SCOPED_TRACE("across the cut");
  test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
  m.pack = path;
  m.tier_vram = 32;
  m.tier_ram = 0;
  m.split = true;
  ASSERT_TRUE(m.open("fp16", error, 3)) << error;
  EXPECT_EQ(m.model->cut, 2);
  Session& s = m.session();
  const StepDraw first = session_step(s, {42, 300}, 0);
  EXPECT_EQ(first.picks, a1.picks);
  EXPECT_TRUE(first.logits == a1.logits);
  {
    SCOPED_TRACE("a batch window across the cut");
    // The one card's batch window again on the cut (the rows crossing once for both sessions,
    // the head on card 1): every pick and the logits of each session, bit for bit.
    Session& b = m.session(1);
    session_step(b, {7}, 0);
    std::vector<int32_t> ta = {a1.id}, tb = {b1_id, 5}, picks_b(2, -1);
    int32_t last[2] = {-1, -1};
    std::vector<std::vector<float>> logits(2, std::vector<float>(static_cast<size_t>(s.rows().vocab), 0.0f));
    model::DecodeRequest w[2];
    w[0].tokens = ta.data();
    w[0].count = 1;
    w[0].position = 2;
    w[0].last_pick = &last[0];
    w[0].logits = logits[0].data();
    w[1].tokens = tb.data();
    w[1].count = 2;
    w[1].position = 1;
    w[1].picks = picks_b.data();
    w[1].last_pick = &last[1];
    w[1].logits = logits[1].data();
    model::ModelSession* members[2] = {&s, &b};
    EXPECT_TRUE(s.batch_ready());
    const std::vector<uint8_t> s_at2 = cut_state(s, 2), b_at1 = cut_state(b, 1);
    model::Result r = s.decode_batch(members, w, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(picks_b, batch_picks[1]);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(last[k], batch_last[k]) << "session " << k;
      EXPECT_TRUE(logits[k] == batch_logits[k]) << "session " << k;
    }
    // The same window as the split pipeline (the layers below the cut, then the rest and the
    // head), its stage 1 held back until a third session's window has run its stage 0 on card
    // 0 (a first window of one row, the second session's first at the one card): each window
    // gets the whole windows' bits.
    SCOPED_TRACE("the split pipeline");
    Session& c = m.session(2);
    ASSERT_TRUE(s.can_pipeline());
    resumed_state(s, 2, s_at2);
    resumed_state(b, 1, b_at1);
    picks_b.assign(2, -1);
    last[0] = last[1] = -1;
    for (auto& l : logits) std::fill(l.begin(), l.end(), 0.0f);
    const int32_t seven = 7;
    int32_t c_last = -1;
    std::vector<float> c_logits(static_cast<size_t>(s.rows().vocab), 0.0f);
    model::DecodeRequest wc;
    wc.tokens = &seven;
    wc.count = 1;
    wc.last_pick = &c_last;
    wc.logits = c_logits.data();
    model::ModelSession* alone[1] = {&c};
    r = s.pipeline_batch(members, w, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    r = c.pipeline_batch(alone, &wc, 1);
    ASSERT_EQ(r.code, 0) << r.message;
    r = s.pipeline_stage1(members, w, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    r = c.pipeline_stage1(alone, &wc, 1);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(picks_b, batch_picks[1]);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(last[k], batch_last[k]) << "session " << k;
      EXPECT_TRUE(logits[k] == batch_logits[k]) << "session " << k;
    }
    EXPECT_EQ(c_last, b1_id);
    EXPECT_TRUE(c_logits == b1_logits);
  }
  const StepDraw second = session_step(s, {a1.id}, 2);
  EXPECT_EQ(second.id, a2_pick);
  EXPECT_TRUE(second.logits == a2_logits);
  // The cut session's running state (both cards' regions) and parked cells (card 1's
  // compressor layer) saved at 3 and put back after a window past them: the window again
  // gives the same logits.
  core::RunningStateRegions regions;
  EXPECT_EQ(s.checkpoint(3, true, regions).code, 0);
  EXPECT_EQ(static_cast<int64_t>(regions.device_bytes()), s.state_bytes());
  EXPECT_FALSE(regions.second.segments.empty());
  std::vector<uint8_t> image(regions.device_bytes());
  EXPECT_TRUE(regions.copy_out(image.data(), error)) << error;
  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.read_cells(cells, 3).code, 0);
  EXPECT_EQ(cells.size(), 1u);
  // The rows at 3 and 4: row 4 started the next group of layer 2's compressor, so its state no
  // longer holds row 2's half.
  const StepDraw at3 = session_step(s, {9}, 3);
  session_step(s, {11}, 4);
  EXPECT_EQ(s.write_cells(cells, 3).code, 0);
  core::RunningStateRegions back;
  EXPECT_EQ(s.checkpoint(3, false, back).code, 0);
  EXPECT_TRUE(back.copy_in(image.data(), error)) << error;
  EXPECT_EQ(s.restore(3, core::StateBytes{}).code, 0);
  const StepDraw again = session_step(s, {9}, 3);
  EXPECT_EQ(again.id, at3.id);
  EXPECT_TRUE(again.logits == at3.logits);
  // A prompt read through the prompt path over both cards (each chunk's rows crossing at layer
  // 2) in chunks of 2 and 1 rows leaves the caches of the windows of 2 and 1 rows above, which
  // gave the one card's bits: the window after it draws the token of the window at 3 after them
  // with its logits, bit for bit. (A read on one card gives its windows' caches: Ds41Prompt.)
  const StepDraw after_prompt = prompt_then_window(*m.model, s, {42, 300, a1.id}, 9);
  EXPECT_EQ(after_prompt.id, at3.id);
  EXPECT_TRUE(after_prompt.logits == at3.logits);
  EXPECT_TRUE(served_from_vram(*m.model));
}

}  // namespace
}  // namespace trevik::models::deepseek41

namespace trevik::models::deepseek41 {
namespace {

// The pack's bytes of expert `id` of layer `layer`.
std::vector<uint8_t> pack_expert(const DsModel& model, const std::string& path, int32_t layer, int32_t id) {
  const LayerExperts& le = model.pack.layer_experts[static_cast<size_t>(layer)];
  std::vector<uint8_t> bytes(static_cast<size_t>(le.blob_bytes));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return bytes;
  const uint64_t at = model.pack.experts_section.offset + le.offset + static_cast<uint64_t>(id) * bytes.size();
  EXPECT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// Every expert the tier keeps in RAM holds its own bytes from the pack (none holds another's,
// or a place a failed read left behind).
::testing::AssertionResult ram_experts_whole(const DsModel& model, const core::ExpertTier& tier,
                                             const std::string& path, int32_t& placed) {
  placed = 0;
  for (int32_t l = 0; l < model.pack.layers; ++l)
    for (int32_t x = 0; x < model.pack.experts; ++x) {
      const void* ram = tier.ram_blob(l, x);
      if (ram == nullptr) continue;
      ++placed;
      const std::vector<uint8_t> want = pack_expert(model, path, l, x);
      if (std::memcmp(ram, want.data(), want.size()) != 0)
        return ::testing::AssertionFailure() << "layer " << l << " expert " << x << " holds other bytes in RAM";
    }
  return ::testing::AssertionSuccess();
}

// An expert read from the pack file that fails in the middle of a window (the reader finds the
// file ending before layer 2's experts): the window fails with the reader's text, the GPU held
// for the host's rows is let go (the release word carries the layer's count and the stream
// drains), and no RAM place is left claiming an expert it does not hold. Both the window
// procedure (2 rows) and the token procedure (1 row) are failed this way, then again by a CPU
// share that refuses the layer; with the whole file and the share back, the same session decodes
// the reference's id, reading the experts it failed on again.
// 8 of a layer's 32 experts in VRAM and 8 in RAM, the rest at home in the file only.
TEST(Ds41Session, AFailedFileReadFailsItsWindowAndLetsTheCardGoOn) {
  test::Ds41LoadedPack m;
  m.tier_vram = 8;
  m.tier_ram = 8;
  m.pool_workers = 1;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  Session& s = m.session();
  const std::string path = m.tree.path("weights.trevik");
  const DsModel& model = *m.model;
  core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  ASSERT_NE(tier->reader, nullptr) << "experts at home in the file are read into RAM places";
  int32_t placed = 0;
  ASSERT_TRUE(ram_experts_whole(model, *tier, path, placed));
  EXPECT_EQ(placed, 8 * model.pack.layers);

  // A copy of the pack that ends where layer 2's experts begin, behind the tier's reader.
  const uint64_t cut = model.pack.experts_section.offset + model.pack.layer_experts[2].offset;
  const std::string short_path = m.tree.path("short.trevik");
  {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::FILE* out = std::fopen(short_path.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    std::vector<char> bytes(static_cast<size_t>(cut));
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), in), bytes.size());
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(in);
    std::fclose(out);
  }
  const int short_fd = ::open(short_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(short_fd, 0);
  std::unique_ptr<core::PackExpertReader> whole = std::move(tier->reader);
  tier->reader = std::make_unique<core::PackExpertReader>();
  ASSERT_TRUE(tier->reader->open(short_path, short_fd, error)) << error;

  const ExpertStaging& staging = *s.ops().experts();
  const std::vector<std::vector<int32_t>> failing = {{42, 300}, {9}};
  for (const std::vector<int32_t>& tokens : failing) {
    SCOPED_TRACE(tokens.size() == 1 ? "the token procedure" : "the window procedure");
    const uint64_t read_before = tier->experts_read;
    const uint32_t released_before = staging.release_counter;
    std::vector<int32_t> picks(tokens.size(), -1);
    std::vector<float> logits(static_cast<size_t>(s.rows().vocab));
    std::string why;
    EXPECT_FALSE(s.run_step(tokens.data(), static_cast<int32_t>(tokens.size()), 0, true, picks.data(),
                            logits.data(), why));
    EXPECT_NE(why.find("deepseek41: cannot read an expert from the pack"), std::string::npos) << why;
    EXPECT_GT(tier->experts_read, read_before);  // the failed layer asked for reads
    // The host let the GPU go past the layer's wait, and nothing else holds the stream.
    EXPECT_GT(staging.release_counter, released_before);
    EXPECT_EQ(staging.release[0], staging.release_counter);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(ram_experts_whole(model, *tier, path, placed));
    EXPECT_LT(placed, 8 * model.pack.layers) << "the failed reads' places are free";
  }
  tier->reader = std::move(whole);
  ::close(short_fd);

  // The CPU share refusing its layer (a share without the layer's layout): the first layer with
  // a pick in RAM or read from the file fails the step with the share's text, before or after the
  // GPU was queued to wait for the host's rows; either way the GPU is let go and the stream drains.
  std::unique_ptr<core::CpuShare> share = std::move(tier->cpu_share);
  tier->cpu_share = std::make_unique<core::CpuShare>("the broken share", nullptr,
                                                     std::vector<kernels::cpu::ActivationFormat>{});
  for (const std::vector<int32_t>& tokens : failing) {
    SCOPED_TRACE(tokens.size() == 1 ? "a refused CPU share, the token procedure"
                                    : "a refused CPU share, the window procedure");
    std::vector<int32_t> picks(tokens.size(), -1);
    std::vector<float> logits(static_cast<size_t>(s.rows().vocab));
    std::string why;
    EXPECT_FALSE(s.run_step(tokens.data(), static_cast<int32_t>(tokens.size()), 0, true, picks.data(),
                            logits.data(), why));
    EXPECT_NE(why.find("the broken share: no CPU layout for layer "), std::string::npos) << why;
    EXPECT_EQ(staging.release[0], staging.release_counter);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  tier->cpu_share = std::move(share);

  const uint64_t read_before = tier->experts_read;
  const StepDraw a = session_step(s, {42, 300}, 0);
  EXPECT_GT(tier->experts_read, read_before);
  EXPECT_TRUE(ram_experts_whole(model, *tier, path, placed));
  // The window's two rows again as one-row windows stage by stage (the session's caches written
  // anew with the same rows), and the reference's run on them with the engine's side of the near
  // ties it meets taken (ForwardRef::ties_only).
  testing_support::deepseek41::ForwardRef::Stages stages;
  engine_stages(*m.model, s, {42, 300}, stages);
  ASSERT_FALSE(HasFatalFailure());
  testing_support::deepseek41::ForwardRef forward;
  ASSERT_TRUE(forward.open(path, error)) << error;
  const testing_support::deepseek41::Vec l = feed_on_ties(forward, stages, {42, 300}).back();
  EXPECT_EQ(std::max_element(l.begin(), l.end()) - l.begin(), a.id);
  // The bound of the lossy routing test: the reference took the engine's side of the near ties
  // it met, every other value its own: 1e-6 of the largest logit, the top two at least ten times
  // that apart. Layer 0's query latent x1.005 in the windows (each value moved less than its
  // q8_1 step) moves it 1.1e-1; position 1's window rows x(1 + 2^-12) (less than an f16 step)
  // 5.0e-2.
  ASSERT_EQ(l.size(), a.logits.size());
  double apart = 0;
  for (size_t v = 0; v < l.size(); ++v) apart = std::max(apart, std::fabs(l[v] - a.logits[v]));
  testing_support::deepseek41::Vec sorted = l;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
  EXPECT_LT(apart, 1e-6 * scale);
  EXPECT_GT(sorted[0] - sorted[1], 1e-5 * scale);
}

}  // namespace
}  // namespace trevik::models::deepseek41

namespace trevik::models::deepseek41 {
namespace {

// The batch self-check (what `--diag-batch-check --max-running 2` runs) on the two sessions of
// a loaded Engram pack: each session's windows in a batch give what they give alone, bit for bit
// (picks, logits, the states after them). One round over the shortest prompt the check takes for
// two sessions (22 ids, read through the prompt path) batches members of different shapes (1
// row beside 3, 2 beside 2, in both orders of the sessions), with picks served from VRAM, by the
// CPU from RAM and read from the file (16, 8 and 8 of a layer's 32 experts). The batch layers run
// as graphs captured for each composition; the third window replays the first's (a replay that
// skips its launch fails the check); the second session, which keeps none, leads its window
// without graphs. The flag's own handling is the generic start's, run by the
// test families' batch checks.
TEST(Ds41Session, TheBatchCheckPassesOverTwoSessions) {
  test::Ds41LoadedPack m;
  m.shape.engram = true;
  m.shape.engram_layers = {2, 1};
  m.shape.ngram_size = 3;
  m.shape.heads_per_ngram = 2;
  m.tier_vram = 16;
  m.tier_ram = 8;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error, 2)) << error;
  std::vector<model::ModelSession*> sessions = {m.sessions[0].get(), m.sessions[1].get()};
  // The second session keeps no graphs: its window runs its layers without them.
  m.session(1).set_batch_graph_limit(0);
  const int64_t vocab = m.session().rows().vocab;
  test::expect_two_session_batch_check_passes(sessions.data(), vocab);
  if (::testing::Test::HasFatalFailure()) return;
  const core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  EXPECT_GT(tier->counters[0], 0u) << tier->stats_line("now");  // VRAM picks
  EXPECT_GT(tier->counters[2], 0u) << tier->stats_line("now");  // picks run on the CPU from RAM
  EXPECT_GT(tier->experts_read, 0u) << tier->stats_line("now");  // experts read from the file
  // Each session led a composition of its own (3 layers, 2 graphs a layer); the first round's
  // third window repeats the first's at later positions and replays its graphs.
  EXPECT_EQ(m.session(0).batch_graphs_captured(), 6u);
  EXPECT_EQ(m.session(0).batch_graphs_replayed(), 6u);
  EXPECT_EQ(m.session(1).batch_graphs_captured(), 0u);
  EXPECT_EQ(m.session(1).batch_graphs_replayed(), 0u);
}

}  // namespace
}  // namespace trevik::models::deepseek41

namespace trevik::models::deepseek41 {
namespace {

// The batch self-check (what `--diag-batch-check --max-running 4` runs) over four sessions of
// the plain 3-layer pack (layer 2 compressing with ratio 2, the first layer a compressor may
// take; no Engram layers, which the two-session check covers), one round: the batches of all four in both orders
// and of each neighbouring pair give each member the bits of its own window. Four members put
// rows at offsets a pair never reaches (the third and fourth member's rows after 4 and 6
// others), and the all-four batches run 7 and 4 rows. The expert picks run on the CPU from RAM
// (the frozen tier's default placement).
TEST(Ds41Session, TheBatchCheckPassesOverFourSessions) {
  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error, 4)) << error;
  std::vector<model::ModelSession*> sessions;
  for (auto& s : m.sessions) sessions.push_back(s.get());
  const int64_t vocab = m.session().rows().vocab;
  std::vector<int32_t> prompt(static_cast<size_t>(model::batch_check_prompt_ids(4)));
  for (size_t i = 0; i < prompt.size(); ++i)
    prompt[i] = static_cast<int32_t>((73 * static_cast<int64_t>(i) + 29) % vocab);
  model::BatchCheck check;
  const model::Result checked = model::check_batch(sessions.data(), 4, prompt, 1, vocab, check);
  ASSERT_TRUE(checked.ok()) << checked.message;
  EXPECT_EQ(check.report,
            "round 0, session x rows: 0x1 1x3 2x2 3x1: identical\n"
            "round 0, session x rows: 3x1 2x1 1x1 0x1: identical\n"
            "round 0, session x rows: 0x1 1x3: identical\n"
            "round 0, session x rows: 1x2 2x1: identical\n"
            "round 0, session x rows: 2x3 3x2: identical\n");
  EXPECT_EQ(model::batch_check_verdict(check), "batch check: 14 windows compared, 0 differ: PASSED\n");
}

}  // namespace
}  // namespace trevik::models::deepseek41
