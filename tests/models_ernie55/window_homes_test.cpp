// ernie55 decode windows with the routed experts in each home of the expert tier: VRAM slots,
// host RAM for the CPU pool, only the pack, and the second card of a gpu-mode peer plan.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "ernie55_fixture.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session_impl.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

// The forward pack of forward_test.cpp without a drafter, its routers spread over 24 experts a
// layer so that a window's picks reach many experts.
const std::string& homes_pack() {
  static Ernie55Variant variant;
  static const std::string path = [] {
    Ernie55PackSpec s;
    s.forward = true;
    s.random_cap = 0;
    s.layers = 3;
    s.ratios = {4, 0, 4};
    s.extra_keys.emplace_back("ernie55.attention.indexer.top_k", tools::packgen::kv_u32(32));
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
std::unique_ptr<HomesRun> start_homes(int32_t vram, int32_t ram, bool peer = false) {
  auto run = std::make_unique<HomesRun>();
  model::LoadRequest r;
  r.files = {homes_pack()};
  r.max_context = 4096;
  r.pool_workers = 2;
  r.kv = "fp16";
  r.diag_tier_vram = vram;
  r.diag_tier_ram = ram;
  ernie55_cards(r);
  if (peer) {
    core::GpuCardEntry second;
    second.cuda = 1;
    r.gpus.cards.push_back(second);
    r.gpus.mode = core::kGpuModePeer;
  }
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, run->loaded);
  run->log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.code, 0) << result.message << "\n" << run->log;
  if (result.code != 0 || run->session() == nullptr) return nullptr;
  EXPECT_EQ(run->session()->settle().code, 0);
  return run;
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

class Ernie55DecodeHomes : public testing::Test {
 protected:
  static void SetUpTestSuite() { cards_ = new testing_support::ScopedCards("5090,5090"); }
  static void TearDownTestSuite() {
    delete cards_;
    cards_ = nullptr;
  }
  static testing_support::ScopedCards* cards_;
};

testing_support::ScopedCards* Ernie55DecodeHomes::cards_ = nullptr;

// Windows whose picks all run on the second card of a peer plan (the main card keeping 4 slots
// a layer, each of the second card's experts outside them) give the logits of the same windows
// with every expert in VRAM, bit for bit: the second card's rows come back through the pinned
// result rows into the picks' rows on the card.
TEST_F(Ernie55DecodeHomes, SecondCardExpertsInDecodeWindows) {
  std::vector<std::vector<float>> vram, peer;
  std::string error;
  {
    auto run = start_homes(-1, -1);
    ASSERT_NE(run, nullptr);
    vram = window_logits(*run->session(), error);
    ASSERT_EQ(error, "");
  }
  {
    auto run = start_homes(4, 0, true);
    ASSERT_NE(run, nullptr);
    peer = window_logits(*run->session(), error);
    ASSERT_EQ(error, "");
    // Every pick was the second card's: no VRAM lookup, none on the CPU.
    core::ExpertTier* tier = run->tier();
    ASSERT_NE(tier, nullptr);
    EXPECT_GT(tier->counters[6], 0u) << tier->stats_line("homes");
    EXPECT_EQ(tier->counters[0] + tier->counters[1] + tier->counters[4], 0u) << tier->stats_line("homes");
  }
  ASSERT_EQ(vram.size(), 5u);
  ASSERT_EQ(peer.size(), 5u);
  double scale = 0;
  const double diff = largest_gap(vram, peer, scale);
  ASSERT_GT(scale, 0.5);
  // The second card runs the card's own expert kernels on the same q8_1 rows: the same bits.
  EXPECT_EQ(diff, 0.0);
}

}  // namespace
}  // namespace trevik::test
