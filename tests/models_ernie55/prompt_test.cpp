// The ernie55 prompt path on MMQ: the chunk rows, the launch grouping, the CPU share's picks and
// the workspace's sizes as tables, and prompt chunks whose routed experts the card computes from
// VRAM, RAM or the pack, or the CPU pool computes.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ernie55_fixture.h"
#include "reference_steps.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session.h"
#include "models/ernie55/session_impl.h"
#include "platform/progress_record.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/forward_ref.h"

namespace trevik::test {
namespace {

using models::ernie55::LaunchRecord;
using models::ernie55::PromptWorkspace;
using models::ernie55::StagedLaunch;

TEST(Ernie55PromptPath, ChunkRows) {
  struct Case {
    int32_t configured;
    int64_t hint;
    int32_t rows;
  };
  for (const Case& c : {Case{0, 1, 16}, Case{0, 16, 16}, Case{0, 17, 32}, Case{0, 100, 128}, Case{0, 129, 256},
                        Case{0, 16384, 16384}, Case{0, 16385, 32768}, Case{0, 1000000, 32768}, Case{10, 5000, 16},
                        Case{100000, 5, 32768}, Case{300, 5, 300}}) {
    EXPECT_EQ(models::ernie55::prompt_chunk_rows(c.configured, c.hint), c.rows) << c.configured << " " << c.hint;
  }
}

// Records of at most 2,048 rows; launches of at most 16 records and, after the first record,
// 2,048 rows; each launch's first output position follows the earlier launches' rows.
TEST(Ernie55PromptPath, LaunchRecordsAndGrouping) {
  struct Case {
    const char* what;
    std::vector<int32_t> rows;  // of experts 0, 1, 2, ...
    std::vector<std::vector<int32_t>> launches;  // record rows of each launch
  };
  const std::vector<Case> cases = {
      {"an expert of 5,000 rows", {5000}, {{2048}, {2048}, {904}}},
      {"17 experts of one row", std::vector<int32_t>(17, 1), {std::vector<int32_t>(16, 1), {1}}},
      {"rows past 2,048 start a launch", {1000, 1000, 100, 48}, {{1000, 1000}, {100, 48}}},
      {"a launch of exactly 2,048 rows", {2000, 48, 1}, {{2000, 48}, {1}}},
      {"a full record after a small one", {1, 2048}, {{1}, {2048}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> experts;
    std::vector<int32_t> counts(c.rows.size() + 2, 0);
    for (size_t e = 0; e < c.rows.size(); ++e) {
      experts.push_back(static_cast<int32_t>(e) + 1);  // expert 0 has no rows and is not listed
      counts[e + 1] = c.rows[e];
    }
    const std::vector<LaunchRecord> records = models::ernie55::launch_records(experts, counts);
    const std::vector<StagedLaunch> launches = models::ernie55::group_staged(records);
    ASSERT_EQ(launches.size(), c.launches.size());
    int32_t position = 0, next = 0;
    for (size_t k = 0; k < launches.size(); ++k) {
      const StagedLaunch& l = launches[k];
      EXPECT_EQ(l.first_record, next);
      EXPECT_EQ(l.out_pos, position);
      ASSERT_EQ(l.records, static_cast<int32_t>(c.launches[k].size()));
      int32_t rows = 0, most = 0;
      for (int32_t j = 0; j < l.records; ++j) {
        EXPECT_EQ(records[static_cast<size_t>(l.first_record + j)].rows, c.launches[k][static_cast<size_t>(j)]);
        rows += c.launches[k][static_cast<size_t>(j)];
        most = std::max(most, c.launches[k][static_cast<size_t>(j)]);
      }
      EXPECT_EQ(l.rows, rows);
      EXPECT_EQ(l.max_rows, most);
      position += rows;
      next += l.records;
    }
  }
  // An expert's records cover its rows in order.
  const std::vector<LaunchRecord> r = models::ernie55::launch_records({3}, {0, 0, 0, 4100});
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].expert, 3);
    EXPECT_EQ(r[i].first, static_cast<int32_t>(2048 * i));
  }
  EXPECT_EQ(r[2].rows, 4);
}

// Ring launches span places: records at places 3, 4 and 20 give launches over 3..4 and 20; places
// 3 and 10 one launch of 8 places; a launch ends at 16 places, at 2,048 rows and where an expert's
// second record follows its first.
TEST(Ernie55PromptPath, RingLaunchGrouping) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> experts;  // (place, rows), in place order
    std::vector<std::pair<int32_t, int32_t>> launches;  // (first place, places)
  };
  const std::vector<Case> cases = {
      {"places 3, 4 and 20", {{3, 5}, {4, 7}, {20, 1}}, {{3, 2}, {20, 1}}},
      {"places 3 and 10", {{3, 100}, {10, 100}}, {{3, 8}}},
      {"16 places at most", {{0, 1}, {15, 1}, {16, 1}}, {{0, 16}, {16, 1}}},
      {"2,048 rows at most", {{0, 2000}, {1, 48}, {2, 1}}, {{0, 2}, {2, 1}}},
      {"an expert of 3,000 rows", {{5, 3000}, {6, 1}}, {{5, 1}, {5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> experts, counts(c.experts.size(), 0), place(c.experts.size(), -1);
    for (size_t e = 0; e < c.experts.size(); ++e) {
      experts.push_back(static_cast<int32_t>(e));
      place[e] = c.experts[e].first;
      counts[e] = c.experts[e].second;
    }
    const std::vector<LaunchRecord> records = models::ernie55::launch_records(experts, counts);
    const std::vector<models::ernie55::RingLaunch> got = models::ernie55::group_ring(records, place);
    ASSERT_EQ(got.size(), c.launches.size());
    int32_t next = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first_record, next);
      EXPECT_EQ(got[k].first_place, c.launches[k].first);
      EXPECT_EQ(got[k].places, c.launches[k].second);
      int32_t rows = 0, most = 0;
      for (int32_t j = 0; j < got[k].records; ++j) {
        rows += records[static_cast<size_t>(next + j)].rows;
        most = std::max(most, records[static_cast<size_t>(next + j)].rows);
      }
      EXPECT_EQ(got[k].rows, rows);
      EXPECT_EQ(got[k].max_rows, most);
      next += got[k].records;
    }
    EXPECT_EQ(next, static_cast<int32_t>(records.size()));
  }
}

// The CPU takes RAM-only experts of 1 to 4 rows, fewest first, while its rows stay below the
// RAM-only experts it leaves to the card.
TEST(Ernie55PromptPath, CpuSharePicks) {
  struct Case {
    const char* what;
    std::vector<int32_t> rows;
    std::vector<uint8_t> ram_only;
    std::vector<int32_t> taken;
  };
  const std::vector<Case> cases = {
      {"two RAM-only experts: none", {1, 1, 1}, {1, 1, 0}, {}},
      {"five of one row: two", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {0, 1}},
      {"fewest rows first", {2, 1, 1, 5, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 5}},
      {"more than 4 rows stays on the card", {5, 6, 7, 8}, {1, 1, 1, 1}, {}},
      {"experts with a card slot are neither taken nor counted", {1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> local;
    for (size_t e = 0; e < c.rows.size(); ++e) local.push_back(static_cast<int32_t>(e));
    EXPECT_EQ(models::ernie55::cpu_share_picks(local, c.rows, c.ram_only), c.taken);
  }
}

// The launch bounds' guard, and the wide workspace's shared allocations sized for every user:
// with a latent width above the embedding width, d_x_in (which also holds the latent rows) and
// d_ff_g (which also holds the latent sums) take R x L floats.
TEST(Ernie55PromptPath, BoundsGuardAndWideSizes) {
  PromptWorkspace w;
  w.bounds_capacity = (4096 * 8 / 2048 + 512) * 4 + 20;
  ASSERT_EQ(w.bounds_capacity, 2132);
  std::string error;
  EXPECT_TRUE(w.check_bounds(2130, 1, error));
  EXPECT_FALSE(w.check_bounds(2131, 1, error));
  EXPECT_EQ(error, "ernie55: prompt launch bounds overflow (2131 + 2 of 2132)");

  models::ernie55::ErnieConfig c;
  c.n_embd = 1024;
  c.expert_latent_length = 4096;
  c.expert_ff_length = 64;
  c.n_expert = 64;
  c.n_expert_used = 4;
  c.n_head = 8;
  c.output_group_count = 2;
  c.key_length = 512;
  const int32_t R = 256;
  const std::vector<uint64_t> wide = models::ernie55::prompt_workspace_sizes(c, R, 4096);
  const std::vector<uint64_t> narrow = models::ernie55::prompt_workspace_sizes(c, 128, 4096);
  ASSERT_EQ(wide.size(), narrow.size() + 11);
  EXPECT_GE(wide[2], uint64_t{R} * 4096 * 4);  // d_x_in, d_x_lat, d_routed_out
  EXPECT_GE(wide[7], uint64_t{R} * 4096 * 4);  // d_ff_g, d_ff_h, d_rlogits, d_lat_sum
  EXPECT_GE(wide[8], uint64_t{R} * 4096 * 4);  // d_ff_u, d_lat_norm
  // The staging sets' expert places carry the products' read past the last row.
  EXPECT_GT(wide[wide.size() - 3], 16u * 4096);
}

// The forward pack of forward_test.cpp (with the drafter that takes the features of layers 1 and
// 2, the stream means after each MoE layer), its routers spread over 24 experts a layer so that
// a chunk's experts have a few rows each.
// targets: the drafter's target layers (a split model's drafter reads only layers of its card).
std::string write_prompt_pack(const std::vector<int32_t>& targets, const char* name) {
  static Ernie55Variant variant;
  Ernie55PackSpec s;
  s.forward = true;
  s.random_cap = 0;
  s.layers = 3;
  s.ratios = {4, 0, 4};
  s.extra_keys.emplace_back("ernie55.attention.indexer.top_k", tools::packgen::kv_u32(32));
  s.dspark = true;
  s.dspark_forward = true;
  s.dspark_targets = targets;
  s.lead_experts = 24;
  return variant.write(s, name);
}

const std::string& prompt_pack() {
  static const std::string path = write_prompt_pack({1, 2}, "prompt.trevik");
  return path;
}

// The pack for the split model: the drafter reads layer 2, on the second card.
const std::string& split_pack() {
  static const std::string path = write_prompt_pack({2}, "split.trevik");
  return path;
}

struct PromptRun {
  model::LoadedSessions loaded;
  models::ernie55::ErnieSession* session = nullptr;
};

// vram / ram: the tier's expert slots and RAM copies per layer (-1: as the tier sizes them);
// split: the model cut after layer 1 over two cards.
std::unique_ptr<PromptRun> start(int32_t vram, int32_t ram, bool split = false) {
  auto run = std::make_unique<PromptRun>();
  model::LoadRequest r;
  r.files = {split ? split_pack() : prompt_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = "fp16";
  r.spec = 4;  // the drafter, for its feature rows
  r.diag_tier_vram = vram;
  r.diag_tier_ram = ram;
  ernie55_cards(r, split ? 2 : 0);
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, run->loaded);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.code, 0) << result.message << "\n" << log;
  if (result.code != 0) return nullptr;
  run->session = dynamic_cast<models::ernie55::ErnieSession*>(run->loaded.sessions.at(0).get());
  EXPECT_NE(run->session, nullptr);
  if (run->session == nullptr) return nullptr;
  EXPECT_EQ(run->session->settle().code, 0);
  return run;
}

core::ExpertTier* card_tier(PromptRun& run, int card = 0) {
  auto* m = dynamic_cast<models::ernie55::ErnieModel*>(run.loaded.model.get());
  return m == nullptr ? nullptr : m->tiers[card].tier.get();
}

std::vector<int32_t> tokens(int n) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back((i * 577 + 31) % 2048);
  return ids;
}

// After a prompt chunk: the drafter's feature rows (the last rows' stream means after layers 1
// and 2), the statistics and the log.
struct ChunkResult {
  std::vector<float> features;
  models::ernie55::PromptStats stats;
  std::string log;
};

ChunkResult read_chunk(models::ernie55::ErnieSession& s, int n) {
  ChunkResult out;
  const std::vector<int32_t> ids = tokens(n);
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = n;
  p.start = 0;
  testing::internal::CaptureStderr();
  const model::Result r = s.prefill_chunk(p);
  out.log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 0) << r.message << "\n" << out.log;
  out.stats = s.prompt_stats();
  EXPECT_FALSE(s.live_workspace().active);
  EXPECT_EQ(s.prompt_rows(), 0);
  const size_t count = static_cast<size_t>(std::min(n, 128)) * 2 * 1024;
  out.features.resize(count);
  EXPECT_NE(s.drafter_features(), nullptr);
  if (s.drafter_features() != nullptr) {
    EXPECT_EQ(cudaMemcpy(out.features.data(), s.drafter_features(), count * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return out;
}

class Ernie55PromptChunks : public Ernie55TwoCards {};

// One 12-row chunk (R = 16) with the layers' experts in VRAM slots, and with the card's 4 slots a
// layer (the least a token's picks need) beside the rest in RAM (without and with the prompt
// expert ring) or only in the pack. The card's staged launches read the same bytes whichever home
// they were copied from, so the VRAM and pack runs give the same rows bit for bit. From RAM, a
// part of the one-row experts goes to the CPU pool, the rest is copied over the bus. The pool
// converts the latent rows and its gated rows to its own 8-bit form (a float reciprocal
// 127 / amax rounded to even, an fp16 scale) and sums in its own order; the reference follows it
// for the experts the engine reports it took (`capture_cpu_share`, `ForwardRef::pool_experts`),
// taking the engine's side of the near codes and scales (within 2e-5 of a midpoint, counted in
// the chunk's line) where the rows or the features show them. So the RAM run's chunk rows are
// the reference's to fp16 rounding, and its drafter features (the stream means after layers 1
// and 2, which also see the last layer's routed experts, read by no cache row) lie within
// kFeatureBound = 1e-4 of their largest value (seen 4.1e-7 and 3.7e-6: float sums; the follow
// search steers the features to 1e-5). The first CPU pair of each layer scaled by 1.01 in the
// engine parts them by 4.2e-3 and 1.2e-2 (and layer 2's cache rows by 1.1%). With every pick on
// the card's grid instead, the reference's layer 2 cache rows part from the RAM run's by 0.25%
// to 1.1% of their largest value (the pool's fp16 scales against the card's float ones, carried
// about tenfold by the MXFP4 experts).
// The VRAM run's rows and features are held to the reference the same way (features seen
// 4.1e-7 and 3.5e-7, 3 near codes taken the engine's way): its row 10 reads two MMQ codes of
// layer 2's attention output projection inputs (one in each group) within 2.0e-5 and 1.4e-5
// of a code from their midpoints, which the engine's float sums took the other way; only the
// pair moves that row's layer 2 features to the engine's (unturned 0.81% apart, either alone
// 0.72% and 0.77%: the gated rows' q8_1 codes carry the move to the output product), so the
// follow search also reads pairs of the nearest codes (`ForwardRef::next_as`). (Through a
// capture of the launches' rows, kept out of the engine: every routed pick of the run, row 10's
// expert 6 of layer 2 among them, was the reference's product of the same expert on the
// engine's latent row to 3.9e-7 of its largest value, their weighted sums to 1.0e-7.) Layer 2's first pick scaled by 1.01 in the reference parts the layer 2 features by
// 7.7e-3 (VRAM run) and 8.6e-3 (RAM run); the first card pair of layer 2 scaled by 1.01 in the
// engine by 6.9e-3 and 1.8e-3; the first pick of each MoE layer so in the reference the VRAM
// run's by 6.4e-3 and 1.2e-2 (and every row's layer 2 cache row, by up to 1.3%).
constexpr double kFeatureBound = 1e-4;
TEST_F(Ernie55PromptChunks, ExpertHomesGiveTheSameRows) {
  constexpr int kRows = 12;
  ChunkResult vram, file, ram, ring;
  {
    auto run = start(-1, -1);
    ASSERT_NE(run, nullptr);
    models::ernie55::ErnieSession& s = *run->session;
    // A chunk with more of its prompt to follow keeps the workspace, sized for the prompt's 20
    // rows, until the prompt's last chunk or the next decode window; the tier has its slots
    // afterwards.
    core::ExpertTier* tier = card_tier(*run);
    ASSERT_NE(tier, nullptr);
    const int64_t slots = tier->slot_total();
    const std::vector<int32_t> ids = tokens(10);
    model::PrefillRequest p;
    p.ids = ids.data();
    p.count = 9;
    p.remaining = 20;
    p.more = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.prefill_chunk(p).code, 0);
    EXPECT_TRUE(s.live_workspace().active);
    EXPECT_EQ(s.live_workspace().rows, 32);
    EXPECT_EQ(s.prompt_rows(), 32);
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &ids[9];
    w.count = 9;
    w.position = 9;
    w.last_pick = &pick;
    // A refused window still ends the kept prompt state first.
    EXPECT_EQ(s.decode_window(w).message, "ernie55: decode_window n_tokens out of range");
    EXPECT_FALSE(s.live_workspace().active);
    EXPECT_EQ(s.prompt_rows(), 0);
    w.count = 1;
    EXPECT_EQ(s.decode_window(w).code, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.live_workspace().active);
    EXPECT_EQ(s.prompt_rows(), 0);
    EXPECT_NE(log.find("prompt MMQ (R=32): moe="), std::string::npos) << log;
    EXPECT_EQ(tier->slot_total(), slots);
    std::vector<std::vector<float>> queries;
    s.capture_queries(&queries);
    vram = read_chunk(s, kRows);
    s.capture_queries(nullptr);
    // The chunk against the reference read the prompt workspace's way, row by row, its cache
    // rows and its features, and the next window at the windows' bound with its id the
    // reference's (see `follow_chunk`). The other homes' rows are held to these below.
    testing_support::ernie55::ForwardRef ref;
    std::string error;
    ASSERT_TRUE(ref.open(prompt_pack(), error)) << error;
    const std::vector<int32_t> ids13 = tokens(kRows + 1);
    std::vector<double> apart;
    follow_chunk(s, ref, tokens(kRows), 0, RefForm::wide_mmq, queries, &vram.features, {1, 2}, &apart);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_LE(apart[0], kFeatureBound);
    EXPECT_LE(apart[1], kFeatureBound);
    std::vector<int32_t> picks;
    std::vector<std::vector<float>> logits;
    // Four windows: those at 14 and 15 route layer 2 to expert 6 too, on the card's decode path
    // (seen within 1.1e-7 and 1.2e-7 of the largest logit).
    follow_windows(s, ref, ids13[kRows], kRows, 4, picks, logits);
    EXPECT_EQ(picks.size(), 4u);
  }
  {
    auto run = start(4, 0);
    ASSERT_NE(run, nullptr);
    file = read_chunk(*run->session, kRows);
  }
  {
    auto run = start(4, 512);
    ASSERT_NE(run, nullptr);
    models::ernie55::ErnieSession& s = *run->session;
    std::vector<std::vector<float>> queries;
    std::vector<std::vector<int32_t>> pooled;
    s.capture_queries(&queries);
    s.capture_cpu_share(&pooled);
    ram = read_chunk(s, kRows);
    s.capture_queries(nullptr);
    s.capture_cpu_share(nullptr);
    // The chunk against the reference read the same way with the CPU share's experts on the
    // pool's own grid (`ForwardRef::pool_experts`): its cache rows as the VRAM run's are held
    // above, and its features.
    size_t taken = 0;
    for (const auto& l : pooled) taken += l.size();
    EXPECT_EQ(static_cast<int64_t>(taken), ram.stats.cpu);
    testing_support::ernie55::ForwardRef ref;
    std::string error;
    ASSERT_TRUE(ref.open(prompt_pack(), error)) << error;
    ref.pool_experts([&pooled](int layer, int expert, int64_t) {
      return static_cast<size_t>(layer) < pooled.size() &&
             std::find(pooled[static_cast<size_t>(layer)].begin(), pooled[static_cast<size_t>(layer)].end(), expert) !=
                 pooled[static_cast<size_t>(layer)].end();
    });
    std::vector<double> apart;
    follow_chunk(s, ref, tokens(kRows), 0, RefForm::wide_mmq, queries, &ram.features, {1, 2}, &apart);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_LE(apart[0], kFeatureBound);
    EXPECT_LE(apart[1], kFeatureBound);
    // The same chunk again with the prompt expert ring (its threshold lowered to the chunk's
    // rows): a chunk read leaves the tier's homes as they were, so the second read finds the
    // experts where the first did.
    run->session->set_ring_rows(kRows);
    ring = read_chunk(*run->session, kRows);
    EXPECT_EQ(run->session->live_ring().ring, nullptr);
  }
  // Homes as the statistics count them, and the statistics line.
  EXPECT_GT(vram.stats.dev, 0);
  EXPECT_EQ(vram.stats.bus + vram.stats.file + vram.stats.cpu, 0);
  EXPECT_GT(file.stats.file, 0);
  EXPECT_EQ(file.stats.bus + file.stats.cpu, 0);
  EXPECT_EQ(file.stats.dev + file.stats.file, vram.stats.dev);
  EXPECT_GT(ram.stats.cpu, 0) << ram.log;
  EXPECT_GT(ram.stats.bus, 0);
  EXPECT_EQ(ram.stats.file, 0);
  EXPECT_EQ(ram.stats.dev + ram.stats.bus + ram.stats.cpu, vram.stats.dev);
  EXPECT_NE(vram.log.find("trevik ernie55: prompt MMQ (R=16): moe="), std::string::npos) << vram.log;
  EXPECT_NE(file.log.find(" file=" + std::to_string(file.stats.file) + " "), std::string::npos) << file.log;
  EXPECT_NE(ram.log.find(" cpu=" + std::to_string(ram.stats.cpu) + "(" + std::to_string(ram.stats.cpu_rows) +
                         " rows)"),
            std::string::npos)
      << ram.log;
  ASSERT_EQ(vram.features.size(), file.features.size());
  EXPECT_EQ(vram.features, file.features);
  // The ring holds every expert the card computes (its 512 places a half take them all): the
  // card copies nothing per launch and the CPU takes what it took without the ring.
  EXPECT_NE(ring.log.find("trevik ernie55: prompt expert ring: 512 of 512 experts per layer"), std::string::npos)
      << ring.log;
  EXPECT_EQ(ring.stats.dev + ring.stats.bus + ring.stats.file, 0);
  EXPECT_EQ(ring.stats.cpu, ram.stats.cpu);
  EXPECT_EQ(ring.stats.ring, ram.stats.dev + ram.stats.bus);
  EXPECT_NE(ring.log.find(" ring=" + std::to_string(ring.stats.ring) + "("), std::string::npos) << ring.log;
  EXPECT_EQ(ram.log.find(" ring="), std::string::npos) << ram.log;
  // The ring's launches span places rather than records, so MMQ tiles the columns differently
  // and float sums part in the last bits: after layer 1 by 1.6e-7 of the features' largest value
  // (bound 1e-6); layer 2 reads those rows through an 8-bit rounding, where flipped codes moved
  // its features by 0.49% (bound 1%).
  double ring_scale[2] = {0, 0}, ring_diff[2] = {0, 0};
  ASSERT_EQ(ring.features.size(), ram.features.size());
  for (size_t i = 0; i < ring.features.size(); ++i) {
    const size_t l = i / 1024 % 2;
    ring_scale[l] = std::max(ring_scale[l], std::fabs(double(ram.features[i])));
    ring_diff[l] = std::max(ring_diff[l], std::fabs(double(ring.features[i]) - ram.features[i]));
  }
  EXPECT_LE(ring_diff[0], 1e-6 * ring_scale[0]);
  EXPECT_LE(ring_diff[1], 0.01 * ring_scale[1]);
  // Per target layer (the features of each row are layer 1's E values, then layer 2's), the VRAM
  // run's features against the RAM run's (both held to their references above): after layer 1
  // they differ by 0.28% of their largest value (bound 0.6%), after layer 2 by 1.0% (bound 2%):
  // the pool's grid against the card's, and near 8-bit codes that went one way in one run and
  // the other in the other (each run's reference follows its own).
  double scale[2] = {0, 0}, diff[2] = {0, 0};
  for (size_t i = 0; i < vram.features.size(); ++i) {
    ASSERT_TRUE(std::isfinite(vram.features[i]) && std::isfinite(ram.features[i]));
    const size_t l = i / 1024 % 2;
    scale[l] = std::max(scale[l], std::fabs(double(vram.features[i])));
    diff[l] = std::max(diff[l], std::fabs(double(vram.features[i]) - ram.features[i]));
  }
  ASSERT_GT(scale[0], 0.0);
  ASSERT_GT(scale[1], 0.0);
  EXPECT_LE(diff[0], 0.006 * scale[0]);
  EXPECT_LE(diff[1], 0.02 * scale[1]);
  EXPECT_GT(diff[0], 0.0);  // the CPU share did compute some rows
}

TEST(Ernie55PromptPath, RingPlaces) {
  struct Case {
    const char* what;
    int32_t experts;
    int64_t ram_only, second;
    uint64_t extra;
    int32_t places;
  };
  const uint64_t slot = 1 << 20;
  for (const Case& c : {Case{"40 RAM-only of 512", 512, 40, -1, 0, 64}, Case{"10 RAM-only: 32, raised to 64", 512, 10, -1, 0, 64},
                        Case{"none RAM-only and no lent bytes", 512, 0, -1, 0, 0},
                        Case{"300 RAM-only", 512, 300, -1, 0, 320}, Case{"500 RAM-only: every expert", 512, 500, -1, 0, 512},
                        Case{"lent bytes: 10 slots over 2 layers add 5", 512, 40, -1, 10 * slot, 64},
                        Case{"lent bytes: 100 slots over 2 layers add 50", 512, 40, -1, 100 * slot, 112},
                        Case{"peer mode: half the rest", 512, 0, 100, 0, 192},
                        Case{"a small layer", 48, 40, -1, 0, 48}}) {
    EXPECT_EQ(models::ernie55::ring_places_for(c.experts, c.ram_only, c.second, c.extra, slot, 2), c.places) << c.what;
  }
}

// A ring half's fill: every local expert in id order when the places suffice, RAM copies that lie
// back to back as one copy; with too few places the RAM-only experts first, then VRAM experts in
// a second pass; experts on the second card or only in the pack stay out.
TEST(Ernie55PromptPath, RingFillPlan) {
  std::vector<uint8_t> ram(16 * 100), vram(16 * 100);
  const auto at = [](std::vector<uint8_t>& v, int i) -> const void* { return v.data() + 100 * i; };
  // 0 VRAM, 1-3 RAM back to back, 4 pack only, 5 RAM elsewhere, 6 second card, 7 VRAM and RAM.
  const std::vector<models::ernie55::RingSource> experts = {
      {at(vram, 0), nullptr, false}, {nullptr, at(ram, 1), false}, {nullptr, at(ram, 2), false},
      {nullptr, at(ram, 3), false},  {nullptr, nullptr, false},    {nullptr, at(ram, 9), false},
      {nullptr, at(ram, 6), true},   {at(vram, 7), at(ram, 7), false}};
  struct Want {
    int32_t first, count, place;
    bool vram;
  };
  const auto check = [&](int32_t N, uint64_t slot, const std::vector<Want>& copies, const std::vector<int32_t>& places) {
    std::vector<int32_t> place;
    const std::vector<models::ernie55::RingCopy> got = models::ernie55::ring_fill_plan(experts, N, 100, slot, place);
    ASSERT_EQ(got.size(), copies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, copies[i].first) << i;
      EXPECT_EQ(got[i].count, copies[i].count) << i;
      EXPECT_EQ(got[i].place, copies[i].place) << i;
      EXPECT_EQ(got[i].from_vram, copies[i].vram) << i;
    }
    EXPECT_EQ(place, places);
  };
  {
    SCOPED_TRACE("places for all");
    check(8, 100, {{0, 1, 0, true}, {1, 3, 1, false}, {5, 1, 4, false}, {7, 1, 5, true}}, {0, 1, 2, 3, -1, 4, -1, 5});
  }
  {
    SCOPED_TRACE("a stride wider than the blobs: one copy each");
    check(8, 128, {{0, 1, 0, true}, {1, 1, 1, false}, {2, 1, 2, false}, {3, 1, 3, false}, {5, 1, 4, false},
                   {7, 1, 5, true}},
          {0, 1, 2, 3, -1, 4, -1, 5});
  }
  {
    SCOPED_TRACE("five places: RAM-only first, then VRAM");
    check(5, 100, {{1, 3, 0, false}, {5, 1, 3, false}, {0, 1, 4, true}}, {4, 0, 1, 2, -1, 3, -1, -1});
  }
  {
    SCOPED_TRACE("two places: a run cut at the half's end");
    check(2, 100, {{1, 2, 0, false}}, {-1, 0, 1, -1, -1, -1, -1, -1});
  }
}

// The rates' table from each card's link and compute figures, and the share's token rows.
TEST(Ernie55PromptPath, SplitRatesAndShareTokens) {
  const auto r = models::ernie55::split_rates_from(32e9, 170e12, 16e9, 100e12, 1024, 64);
  const double f = 3.0 * 1024 * 64;
  EXPECT_EQ(r[0].home_link, 32e9);
  EXPECT_EQ(r[0].peer_link, 16e9);
  EXPECT_DOUBLE_EQ(r[0].home_rows, 170e12 * 128 / f);
  EXPECT_DOUBLE_EQ(r[0].peer_rows, 100e12 * 128 / f);
  EXPECT_EQ(r[0].home_compute, 170e12);
  EXPECT_EQ(r[1].home_link, 16e9);
  EXPECT_EQ(r[1].peer_link, 32e9);
  EXPECT_DOUBLE_EQ(r[1].home_rows, 100e12 * 128 / f);
  EXPECT_EQ(r[1].home_compute, 100e12);
  EXPECT_EQ(models::ernie55::split_share_tokens(4096, 100000), 4096);
  EXPECT_EQ(models::ernie55::split_share_tokens(0, 3), 8);
  EXPECT_EQ(models::ernie55::split_share_tokens(0, 100000), 32768);
  EXPECT_EQ(models::ernie55::split_share_tokens(256, 130), 130);
}

// A split model reading a prompt planned at 128 rows opens a share in each direction (at 127 none). Without
// rates (NVML reports nothing) the cost model sends nothing; with the cards' rates it sends RAM-only
// experts of each card's MoE layer to the other card, whose results land in the positions the
// home card's would. The peer quantizes and sums in its own order, so an 8-bit code now and then
// goes the other way: the drafter's features after layer 2 (behind both shares) differ by 1.0%
// of their largest value on the conditioned pack (bound 2%; without the peer's rows they would
// differ by tens of %), while each read, its near codes taken its own way, is the reference's to
// 1e-4 (below). The finish step (here the next decode window) frees both shares.
TEST_F(Ernie55PromptChunks, SplitShareTakesRamOnlyExperts) {
  constexpr int kRows = 12;
  const std::vector<int32_t> ids = tokens(kRows + 1);
  struct Read {
    std::vector<float> features;
    models::ernie55::PromptStats stats;
    std::string log;
    double apart = INFINITY;  // the features against the reference's, of their largest value
  };
  const auto read = [&](bool rates) {
    Read out;
    auto run = start(4, 512, true);
    EXPECT_NE(run, nullptr);
    if (run == nullptr) return out;
    models::ernie55::ErnieSession& s = *run->session;
    if (!rates) {
      s.override_split_rates({});
      // A prompt planned at 127 rows opens no share.
      model::PrefillRequest q;
      q.ids = ids.data();
      q.count = kRows;
      q.remaining = 127;
      q.more = true;
      EXPECT_EQ(s.prefill_chunk(q).code, 0);
      EXPECT_TRUE(s.live_workspace().active);
      EXPECT_FALSE(s.has_split_share(0));
      EXPECT_FALSE(s.has_split_share(1));
      s.end_prompt();
    }
    model::PrefillRequest p;
    p.ids = ids.data();
    p.count = kRows;
    p.remaining = 128;
    p.more = true;
    std::vector<std::vector<float>> queries;
    std::vector<std::vector<int32_t>> pooled;
    s.capture_queries(&queries);
    s.capture_cpu_share(&pooled);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.prefill_chunk(p).code, 0);
    s.capture_queries(nullptr);
    s.capture_cpu_share(nullptr);
    EXPECT_TRUE(s.has_split_share(0));
    EXPECT_TRUE(s.has_split_share(1));
    out.stats = s.prompt_stats();
    out.features.resize(static_cast<size_t>(kRows) * 1024);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(out.features.data(), s.drafter_features(), out.features.size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    {
      testing_support::ernie55::ForwardRef ref;
      std::string error;
      EXPECT_TRUE(ref.open(split_pack(), error)) << error;
      ref.pool_experts([&pooled](int layer, int expert, int64_t) {
        return static_cast<size_t>(layer) < pooled.size() &&
               std::find(pooled[static_cast<size_t>(layer)].begin(), pooled[static_cast<size_t>(layer)].end(),
                         expert) != pooled[static_cast<size_t>(layer)].end();
      });
      std::vector<double> apart;
      follow_chunk(s, ref, std::vector<int32_t>(ids.begin(), ids.begin() + kRows), 0, RefForm::wide_mmq, queries,
                   &out.features, {2}, &apart);
      out.apart = apart.empty() ? INFINITY : apart[0];
    }
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &ids[kRows];
    w.count = 1;
    w.position = kRows;
    w.last_pick = &pick;
    EXPECT_EQ(s.decode_window(w).code, 0);
    out.log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.has_split_share(0));
    EXPECT_FALSE(s.has_split_share(1));
    return out;
  };
  const Read home = read(false), shared = read(true);
  EXPECT_NE(home.log.find("split prompt PeerShare: card 0->1 active, card 1->0 active (up to 128 tokens)"),
            std::string::npos)
      << home.log;
  EXPECT_EQ(home.stats.peer, 0);
  EXPECT_GT(shared.stats.peer, 0) << shared.log;
  EXPECT_GT(shared.stats.peer_rows, 0);
  EXPECT_NE(shared.log.find(" peer=" + std::to_string(shared.stats.peer) + "(" +
                            std::to_string(shared.stats.peer_rows) + " rows)"),
            std::string::npos)
      << shared.log;
  // Every expert is computed once: at home, on the peer or on the CPU.
  EXPECT_EQ(shared.stats.dev + shared.stats.bus + shared.stats.cpu + shared.stats.peer,
            home.stats.dev + home.stats.bus + home.stats.cpu);
  // Both reads against the reference (`follow_chunk`, the CPU share's picks on the pool's grid):
  // the peer's launches quantize their rows on the card's MMQ grid, so the reference follows
  // them as the home card's, and the features after layer 2 lie within kFeatureBound of their
  // largest value (seen 3.7e-6 at home, 3.8e-7 shared: float sums; 2 and 4 near codes taken the
  // engine's way, each reference following its own read). The first peer pair's row of each
  // layer scaled by 1.01 in the engine parts the shared read's features by 1.2e-2 (and its
  // layer 2 cache rows by 0.93%).
  EXPECT_LE(home.apart, kFeatureBound);
  EXPECT_LE(shared.apart, kFeatureBound);
  ASSERT_EQ(home.features.size(), shared.features.size());
  double scale = 0, diff = 0;
  for (size_t i = 0; i < home.features.size(); ++i) {
    ASSERT_TRUE(std::isfinite(shared.features[i]));
    scale = std::max(scale, std::fabs(double(home.features[i])));
    diff = std::max(diff, std::fabs(double(home.features[i]) - shared.features[i]));
  }
  ASSERT_GT(scale, 0.0);
  EXPECT_LE(diff, 0.02 * scale);
}

// Without room beside the chunk (the card's free memory taken but for 100 MiB, the tier holding
// only 4 slots a layer to lend) the set-up fails at R = 16 and the prompt is read through the
// decode path's 128-row steps; the tier gets back what it lent. The CPU pool computes most
// picks there (the rest of each layer is in RAM), on its own 8-bit grid, which the reference
// follows for the picks the engine reports (`capture_cpu_picks`): the chunk's rows are the
// reference's to fp16 rounding, its drafter features within kFallbackFeatures = 1e-4 of their
// largest value (seen 4.2e-7 after both layers: float sums; 0 of the pool's 119 near codes and
// scales turned), and the two windows after it (the plain decode MoE, whose pool picks are
// reported the same way; the graph form's hand-off is not followed here) within the windows'
// 1e-6 of the largest logit (seen 1.1e-7 and 1.2e-7, one near decision each taken the engine's
// way), their picks the reference's with the best two ten times that apart. One pool pick's
// output scaled by 1.01 in the reference parts the features after layer 2 by 3.5e-3 (a pick of
// row 5's last layer) and a window's logits by 2.0e-2 (a pick of the first window's layer 1).
// (Before, the next window alone against a free-running reference read as windows: 4.5%, bound 8%.)
constexpr double kFallbackFeatures = 1e-4;
TEST_F(Ernie55PromptChunks, NoRoomFallsBackToTheDecodePath) {
  auto run = start(4, 512);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session;
  core::ExpertTier* tier = card_tier(*run);
  ASSERT_NE(tier, nullptr);
  const int64_t slots = tier->slot_total();
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  void* filler = nullptr;
  ASSERT_EQ(cudaMalloc(&filler, free - (100u << 20)), cudaSuccess);
  std::vector<std::vector<float>> queries;
  std::vector<std::array<int64_t, 3>> pooled;
  s.capture_queries(&queries);
  s.capture_cpu_picks(&pooled);
  const ChunkResult r = read_chunk(s, 12);
  s.capture_queries(nullptr);
  cudaFree(filler);
  EXPECT_NE(r.log.find("trevik ernie55: warning: prompt MMQ staging unavailable (no room for MMQ beside the prompt chunk "
                       "R=16); falling back to decode path"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("prompt MMQ (R="), std::string::npos) << r.log;
  EXPECT_EQ(r.stats.moe_ms, 0.0);
  EXPECT_EQ(r.stats.dev + r.stats.bus + r.stats.file + r.stats.cpu, 0);
  EXPECT_EQ(tier->slot_total(), slots);
  for (float v : r.features) ASSERT_TRUE(std::isfinite(v));
  const size_t chunk_picks = pooled.size();
  EXPECT_GT(chunk_picks, 0u);
  // The chunk against the reference read the decode path's way (`follow_chunk`), the picks the
  // pool computed on its own grid (`ForwardRef::pool_experts`): rows to fp16 rounding, features
  // within kFallbackFeatures of their largest value. Then two windows in the plain decode MoE
  // (its pool picks reported the same way) at the windows' bound, each pick the reference's
  // with its best two ten times the bound apart (`follow_windows`).
  testing_support::ernie55::ForwardRef ref;
  std::string error;
  ASSERT_TRUE(ref.open(prompt_pack(), error)) << error;
  ref.pool_experts([&pooled](int layer, int expert, int64_t position) {
    return std::find(pooled.begin(), pooled.end(), std::array<int64_t, 3>{layer, position, expert}) != pooled.end();
  });
  std::vector<double> apart;
  follow_chunk(s, ref, tokens(12), 0, RefForm::wide, queries, &r.features, {1, 2}, &apart);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_LE(apart[0], kFallbackFeatures);
  EXPECT_LE(apart[1], kFallbackFeatures);
  s.set_graph_form(false);
  std::vector<int32_t> picks;
  std::vector<std::vector<float>> logits;
  follow_windows(s, ref, tokens(13)[12], 12, 2, picks, logits);
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_GT(pooled.size(), chunk_picks);  // the windows' pool picks
  s.capture_cpu_picks(nullptr);
}

// The rows each layer's caches hold for positions 0 .. n - 1 (fp16 caches): the HCA window rows
// and compressed blocks, the MLA latent rows, as floats.
std::vector<std::vector<float>> cache_rows(const models::ernie55::ErnieSession& s, int n) {
  std::vector<std::vector<float>> out;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto take = [&](std::vector<float>& to, const void* at, size_t values) {
    std::vector<uint16_t> h(values);
    EXPECT_EQ(cudaMemcpy(h.data(), at, values * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    for (uint16_t v : h) to.push_back(testing_support::half_value(v));
  };
  for (int l = 0; l < 3; ++l) {
    std::vector<float> rows;
    if (l != 1) {
      const auto& c = s.hca_caches()[static_cast<size_t>(l)];
      for (int p = 0; p < n; ++p) take(rows, static_cast<const uint8_t*>(c.win_cache) + p * 1024, 512);
      for (int b = 0; b < n / 4; ++b) take(rows, static_cast<const uint8_t*>(c.comp_cache) + b * 1024, 512);
    } else {
      for (int p = 0; p < n; ++p) take(rows, static_cast<const uint8_t*>(s.dsa_caches()[1].kv) + p * 1152, 576);
    }
    out.push_back(std::move(rows));
  }
  return out;
}

// The running state a 12-row chunk leaves (the MMQ path, R = 16) against the one decode windows
// of 8 and 4 rows leave over the same tokens, layer by layer. The two forms round differently
// (the chunk rounds the compressor's and the indexer's inputs to BF16 and quantizes activations
// in other blocks and layouts; see forward_test.cpp) and the differences grow with depth: on the
// conditioned pack the dense layer's rows differ by 0.2% of their largest value (bound 0.4%),
// the MLA layer's after it by 1.2% (bound 2.5%), the last layer's, behind the first MoE layer,
// by 2.2% (bound 4.5%). Rows of a wrong routed sum would part by tens of %.
TEST_F(Ernie55PromptChunks, ChunkCachesFollowTheDecodeWindows) {
  auto run = start(-1, -1);
  ASSERT_NE(run, nullptr);
  models::ernie55::ErnieSession& s = *run->session;
  constexpr int kRows = 12;
  const std::vector<int32_t> ids = tokens(kRows);
  testing::internal::CaptureStderr();
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = kRows;
  const uint64_t served = platform::progress_record().layers_served.load();
  ASSERT_EQ(s.prefill_chunk(p).code, 0);
  // The chunk's layers as the watchdog saw them: the last one, of the chunk from token 0.
  EXPECT_EQ(platform::progress_record().layers_served.load(), served + 3);
  EXPECT_EQ(platform::stage_text(), "ernie55 prompt chunk: layer 2 of the prompt chunk from token 0");
  const auto chunk = cache_rows(s, kRows);
  for (int at = 0; at < kRows; at += 8) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &ids[static_cast<size_t>(at)];
    w.count = std::min(8, kRows - at);
    w.position = at;
    w.last_pick = &pick;
    ASSERT_EQ(s.decode_window(w).code, 0);
  }
  const auto windows = cache_rows(s, kRows);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("prompt MMQ (R=16)"), std::string::npos) << log;
  for (int l = 0; l < 3; ++l) {
    double scale = 0, diff = 0;
    for (size_t i = 0; i < chunk[static_cast<size_t>(l)].size(); ++i) {
      scale = std::max(scale, std::fabs(double(windows[static_cast<size_t>(l)][i])));
      diff = std::max(diff, std::fabs(double(chunk[static_cast<size_t>(l)][i]) - windows[static_cast<size_t>(l)][i]));
    }
    ASSERT_GT(scale, 0.0) << "layer " << l;
    EXPECT_LE(diff, (l == 0 ? 0.004 : l == 1 ? 0.025 : 0.045) * scale) << "layer " << l;
  }
}

}  // namespace
}  // namespace trevik::test
