// The inkling2 window forward over a layer split, on the tiny pack of holes with each visit's work
// replaced by a stand-in that fills the state it writes with a byte of its own: at every change of
// card the states the segment lists as its needs arrive on the new card as the old card held them,
// and no other state of the new card changes.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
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
namespace trevik::models::inkling2::split_handoff {

constexpr int kStates = 10;  // the forward's state entries of the scratch
constexpr uint64_t kWidth = 2304;

// What each card's state entries hold, as the fill byte, or -1 when not known (the embedded rows).
struct Expected {
  int fill[2][kStates];
  int checked = 0;
  std::vector<std::string> faults;
};
Expected& expected() {
  static Expected e;
  return e;
}

std::vector<uint8_t> rows_of(const Session& s, int card, int id, int32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * kWidth * 4);
  cudaSetDevice(s.lane(card).device);
  cudaStreamSynchronize(s.lane(card).stream);
  cudaMemcpy(out.data(), s.lane(card).scratch->entry[id], out.size(), cudaMemcpyDeviceToHost);
  return out;
}

void check_handoff(Session& s, const CardSegment& from, const CardSegment& to, int32_t n) {
  Expected& x = expected();
  ++x.checked;
  const std::string where = "segment at step " + std::to_string(to.first);
  for (int id = 0; id < kStates; ++id) {
    const bool needed = std::find(to.needs.begin(), to.needs.end(), static_cast<uint8_t>(id)) != to.needs.end();
    const std::vector<uint8_t> there = rows_of(s, to.card, id, n);
    if (needed) {
      if (there != rows_of(s, from.card, id, n)) x.faults.push_back(where + ": state " + std::to_string(id) + " not handed over");
      x.fill[to.card][id] = x.fill[from.card][id];
    } else if (x.fill[to.card][id] >= 0 &&
               there != std::vector<uint8_t>(there.size(), static_cast<uint8_t>(x.fill[to.card][id]))) {
      x.faults.push_back(where + ": state " + std::to_string(id) + " changed without being a need");
    }
  }
}

void pass_stand_in(Session& s, uint64_t step, int32_t n, float* y) {
  const std::vector<CardSegment>& plan = s.visit_plan();
  int card = 0;
  for (size_t si = 0; si < plan.size(); ++si) {
    if (step < plan[si].first || step >= plan[si].end) continue;
    card = plan[si].card;
    if (si > 0 && step == plan[si].first) check_handoff(s, plan[si - 1], plan[si], n);
  }
  const int fill = 0x40 + static_cast<int>(step);
  cudaSetDevice(s.lane(card).device);
  ASSERT_EQ(cudaMemsetAsync(y, fill, static_cast<size_t>(n) * kWidth * 4, s.lane(card).stream), cudaSuccess);
  const ForwardStep& f = s.blocks().steps[step];
  expected().fill[card][f.write_state] = fill;
}

TEST(Inkling2SplitHandoff, ExactlyTheNeedsCrossTheCards) {
  test::TempTree tree;
  const std::string path = tree.path("tiny.trevik");
  std::string error;
  ASSERT_TRUE(test::write_inkling2_pack(test::Inkling2PackSpec{}, path, error)) << error;
  testing_support::ScopedCards cards("5090,5090");
  model::LoadedSessions loaded;
  model::LoadRequest r = test::inkling2_two_card_request(path, core::kGpuModeSplit);
  r.gpus.diag_cut = 2;
  std::string log;
  const model::Result started = test::inkling2_start(r, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  const std::vector<CardSegment>& plan = s.visit_plan();
  ASSERT_GT(plan.size(), 2u);
  // Every state entry of each card gets a byte of its own; the main card's entries 0 and 8 take the
  // window's inputs.
  Expected& x = expected();
  x = Expected{};
  for (int card = 0; card < 2; ++card)
    for (int id = 0; id < kStates; ++id) {
      const int fill = card == 0 ? 0x33 : 0x22;
      x.fill[card][id] = fill;
      cudaSetDevice(s.lane(card).device);
      ASSERT_EQ(cudaMemset(s.lane(card).scratch->entry[id], fill, 2 * kWidth * 4), cudaSuccess);
    }
  cudaSetDevice(0);
  x.fill[0][0] = x.fill[0][8] = -1;  // the embedded rows and the table rows they came from
  struct Restore {
    ~Restore() { Session::set_pass_for_tests(nullptr); }
  } restore;
  Session::set_pass_for_tests(pass_stand_in);
  const int32_t ids[2] = {5, 9};
  model::DecodeRequest w;
  w.tokens = ids;
  w.count = 2;
  w.position = 0;
  const model::Result res = s.decode_window(w);
  ASSERT_TRUE(res.ok()) << res.message;
  // A segment without steps (the states brought back for the output mix) is checked after the
  // window, which writes nothing more without logits.
  for (size_t si = 1; si < plan.size(); ++si)
    if (plan[si].first == plan[si].end) check_handoff(s, plan[si - 1], plan[si], 2);
  EXPECT_EQ(x.checked, static_cast<int>(plan.size()) - 1);
  for (const std::string& f : x.faults) ADD_FAILURE() << f;
  s.release_positions(0);
}

}  // namespace trevik::models::inkling2::split_handoff
