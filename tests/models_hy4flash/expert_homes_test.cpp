// The experts of a decode window from each of their homes (VRAM slots, copies over the bus, RAM
// run by the CPU pool, the pack file read first, a second card) against the independent CPU
// reference of tests/support/hy4flash/reference.cpp, on a small pack of random weights: one
// dense window layer, then an indexed Engram layer of 32 routed experts (4 a token) and the
// shared expert.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

class Hy4Homes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("homes.trevik");
    ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), path_, error_)) << error_;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  // One session on one emulated card, or on two in gpu-mode peer; tier_vram and tier_ram force
  // an expert tier of that many VRAM and RAM experts a layer (-1: every expert in VRAM).
  Session& load(int tier_vram = -1, int tier_ram = -1, bool peer = false, const std::string& file = "") {
    sessions_.clear();
    model_.reset();
    cards_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>(peer ? "5090:sm2:8g,5090:sm2:8g" : "5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {file.empty() ? path_ : file};
    q.max_context = 1024;
    q.slots = 1;
    q.pool_workers = 1;
    q.diag_tier_vram = tier_vram;
    q.diag_tier_ram = tier_ram;
    if (peer) test::hy4_two_cards(q, core::kGpuModePeer);
    std::string log;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log);
    EXPECT_EQ(r.code, 0) << r.message << log;
    return *static_cast<Session*>(sessions_.at(0).get());
  }

  static test::TempTree* tree_;
  static std::string path_, error_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
  const std::vector<int32_t> prompt_ = {7, 300, 12, 5, 44};
};
test::TempTree* Hy4Homes::tree_ = nullptr;
std::string Hy4Homes::path_;
std::string Hy4Homes::error_;

// Windows of 2 and 3 rows with every row's pick, the routed layer's experts in each home: all in
// VRAM; 4 in VRAM and 12 in RAM a layer with the other 16 in the pack file only (picks served
// over the bus, by the CPU pool from RAM and by the CPU pool after a file read); the same tier on
// a second card in gpu-mode peer (the layer's experts on the second card). Each row's logits
// follow the reference's and each pick its greedy pick or a near top (the tolerance of the
// reference test: the CPU pool's own 8-bit rounding of the latent rows moves the logits by far
// less than that), and the tier's counters show the homes the windows used. In every home the
// logits lie within 8.5e-8 of the largest and every pick's top two over ten times the tolerance
// apart; one routed expert's output scaled by 1.01 moves them by 6.8e-3, one head's value rows by
// 1.8e-2.
TEST_F(Hy4Homes, DecodeWindowsFromEveryHomeFollowTheReference) {
  test::Hy4Reference ref;
  std::string error;
  ASSERT_TRUE(ref.open(path_, error)) << error;
  std::vector<std::vector<double>> want;
  for (int32_t t : prompt_) {
    want.push_back(ref.step(t, error));
    ASSERT_FALSE(want.back().empty()) << error;
  }
  std::printf("reference gaps: routing %g, indexer %g\n", ref.route_margin(), ref.index_margin());
  struct Home {
    const char* what;
    int vram, ram;
    bool peer;
  };
  const Home homes[] = {{"every expert in VRAM", -1, -1, false},
                        {"VRAM, bus, RAM and the pack file", 4, 12, false},
                        {"a second card", 4, 12, true}};
  for (const Home& h : homes) {
    SCOPED_TRACE(h.what);
    Session& s = load(h.vram, h.ram, h.peer);
    std::vector<int32_t> picks(prompt_.size(), -1);
    std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
    int clear = 0;
    double part = 0;
    for (const std::array<int, 2> w : {std::array<int, 2>{0, 2}, std::array<int, 2>{2, 3}}) {
      model::DecodeRequest d;
      d.tokens = prompt_.data() + w[0];
      d.count = w[1];
      d.position = w[0];
      d.picks = picks.data() + w[0];
      const model::Result r = s.decode_window(d);
      ASSERT_EQ(r.code, 0) << r.message;
      for (int row = 0; row < w[1]; ++row) {
        ASSERT_EQ(s.copy_logits(row, logits.data()).code, 0);
        const std::vector<double>& l = want[size_t(w[0] + row)];
        double top = 0;
        for (double v : l) top = std::max(top, std::fabs(v));
        for (size_t v = 0; v < l.size(); ++v)
          ASSERT_NEAR(logits[v], l[v], test::kHy4LogitTolerance * top) << w[0] + row << " " << v;
        EXPECT_TRUE(test::hy4_pick_follows(l, picks[size_t(w[0] + row)], &clear)) << w[0] + row;
        part = std::max(part, test::hy4_logit_part(logits.data(), l));
      }
    }
    std::printf("%s: logits within %.2g of the largest; %d of 5 picks the reference's by ten times the tolerance\n",
                h.what, part, clear);
    // Counters: 0 VRAM hits, 1 CPU from RAM, 2 RAM-resident, 4 bus copies, 6 second card, 7 file.
    const uint64_t* c = s.live.tier->counters;
    std::printf("%s: vram %llu cpu %llu bus %llu second %llu file %llu\n", h.what, (unsigned long long)c[0],
                (unsigned long long)c[1], (unsigned long long)c[4], (unsigned long long)c[6],
                (unsigned long long)c[7]);
    if (h.vram < 0) {
      EXPECT_GT(c[0], 0u);
      EXPECT_EQ(c[1] + c[4] + c[6] + c[7], 0u);
    } else if (!h.peer) {
      EXPECT_GT(c[1], 0u);
      EXPECT_GT(c[7], 0u);
    } else {
      EXPECT_GT(c[6], 0u);
    }
  }
}

// A pack cut short after a first window (its expert blobs gone): a window whose picks need
// experts of the pack file only fails with the reader's text instead of waiting for ever, its
// job is closed, and every hand-off mark given out so far is written (the card waits for none).
TEST_F(Hy4Homes, AFailedPackReadFailsTheWindowAndReleasesTheCard) {
  const std::string cut = tree_->path("cut.trevik");
  std::filesystem::copy_file(path_, cut, std::filesystem::copy_options::overwrite_existing);
  Session& s = load(4, 12, false, cut);
  std::vector<int32_t> picks(prompt_.size(), -1);
  model::DecodeRequest d;
  d.tokens = prompt_.data();
  d.count = 2;
  d.position = 0;
  d.picks = picks.data();
  ASSERT_EQ(s.decode_window(d).code, 0);
  const int64_t before = s.bound_scratch->handoff_count;
  ASSERT_GT(before, 0);  // the RAM experts' picks ran on the CPU pool behind a mark
  std::filesystem::resize_file(cut, s.hp.experts_section.offset);
  d.tokens = prompt_.data() + 2;
  d.count = 3;
  d.position = 2;
  d.picks = picks.data() + 2;
  const model::Result r = s.decode_window(d);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "hy4flash: PleReader: short read inside the table");
  EXPECT_FALSE(s.job.open);
  EXPECT_EQ(int64_t(s.mapped_words()[1]), s.bound_scratch->handoff_count);
}

}  // namespace
}  // namespace trevik::models::hy4flash
