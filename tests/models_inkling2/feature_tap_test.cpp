// The drafter's feature taps of the inkling2 window forward, on the tiny pack of holes with the
// DSpark drafter's keys, each visit's work replaced by a stand-in that keeps the rows entering the
// visit and fills the state it writes with a byte of its own: after the window, feature plane t
// holds exactly the rows that entered the visit the drafter reads as t. The visits are split over
// two cards and the tapped ones run on both, so one window shows the main card's taps and the
// second card's. (A start costs about two seconds of drafter weight conversion on the stand-in;
// the one-card layout, whose taps are the same main-card copies, is not started as well.)
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::feature_tap {

constexpr uint64_t kWidth = 2304;
constexpr int32_t kRows = 2;

struct Kept {
  std::map<int32_t, std::vector<uint8_t>> input;  // by visit: the rows entering it
  std::map<int32_t, int> fill;                    // by visit: the byte its stand-in wrote
};
Kept& kept() {
  static Kept k;
  return k;
}

int card_of(const Session& s, uint64_t step) {
  for (const CardSegment& seg : s.visit_plan())
    if (step >= seg.first && step < seg.end) return seg.card;
  return 0;
}

std::vector<uint8_t> download(int device, const void* from, uint64_t bytes) {
  std::vector<uint8_t> out(bytes, 0xEE);
  cudaSetDevice(device);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(out.data(), from, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

void pass_stand_in(Session& s, uint64_t step, int32_t n, float* y) {
  const int card = card_of(s, step);
  const ForwardStep& f = s.blocks().steps[step];
  const uint64_t bytes = static_cast<uint64_t>(n) * kWidth * 4;
  kept().input[f.visit] = download(s.lane(card).device, s.lane(card).scratch->entry[f.read_state], bytes);
  const int fill = 0x40 + static_cast<int>(step);
  kept().fill[f.visit] = fill;
  cudaSetDevice(s.lane(card).device);
  ASSERT_EQ(cudaMemsetAsync(y, fill, bytes, s.lane(card).stream), cudaSuccess);
}

TEST(Inkling2FeatureTap, EachPlaneHoldsTheRowsEnteringItsVisit) {
  test::TempTree tree;
  const std::string path = tree.path("tiny.trevik");
  test::Inkling2PackSpec spec;
  spec.dspark_drafter = true;
  std::string error;
  ASSERT_TRUE(test::write_inkling2_pack(spec, path, error)) << error;
  testing_support::ScopedCards cards("5090,5090");
  model::LoadedSessions loaded;
  model::LoadRequest r = test::inkling2_two_card_request(path, core::kGpuModeSplit);
  r.gpus.diag_cut = 2;
  r.spec = 8;
  std::string log;
  const model::Result started = test::inkling2_start(r, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  ASSERT_TRUE(s.drafter().active());
  ASSERT_GE(s.drafter().feature_rows(), kRows);
  ASSERT_GT(s.visit_plan().size(), 2u);
  // Every state entry starts as a byte of its own per card, so that no visit's input is its
  // output by chance.
  for (int card = 0; card < 2; ++card)
    for (int id = 0; id < 8; ++id) {
      cudaSetDevice(s.lane(card).device);
      ASSERT_EQ(cudaMemset(s.lane(card).scratch->entry[id], 0x11 + 8 * card + id, kRows * kWidth * 4),
                cudaSuccess);
    }
  cudaSetDevice(0);
  kept() = Kept{};
  struct Restore {
    ~Restore() { Session::set_pass_for_tests(nullptr); }
  } restore;
  Session::set_pass_for_tests(pass_stand_in);
  const int32_t ids[kRows] = {5, 9};
  model::DecodeRequest w;
  w.tokens = ids;
  w.count = kRows;
  w.position = 0;
  const model::Result res = s.decode_window(w);
  ASSERT_TRUE(res.ok()) << res.message;
  Session::set_pass_for_tests(nullptr);

  const uint64_t bytes = static_cast<uint64_t>(kRows) * kWidth * 4;
  const int32_t visits = static_cast<int32_t>(s.blocks().steps.size());
  int planes = 0;
  bool on_second_card = false;
  for (int32_t v = 0; v < visits; ++v) {
    const int32_t t = s.drafter().target_layer(v);
    if (t < 0) continue;
    ++planes;
    ASSERT_EQ(kept().input.count(v), 1u) << "visit " << v;
    const std::vector<uint8_t>& want = kept().input[v];
    // The visit's own output differs from its input here, so a tap of the output shows.
    ASSERT_TRUE(want != std::vector<uint8_t>(bytes, static_cast<uint8_t>(kept().fill[v]))) << "visit " << v;
    EXPECT_TRUE(download(s.lane(0).device, s.drafter().feature_plane(t), bytes) == want)
        << "feature plane " << t << " (visit " << v << ")";
    for (size_t k = 0; k < s.blocks().steps.size(); ++k)
      if (s.blocks().steps[k].visit == v && card_of(s, k) == 1) on_second_card = true;
  }
  EXPECT_EQ(planes, 3);  // the fourth plane is the final normed state, not a visit's
  EXPECT_TRUE(on_second_card) << "no tapped visit ran on the second card";
  s.release_positions(0);
}

}  // namespace trevik::models::inkling2::feature_tap
