// The solo graph sets of served slots on the full-weight pack: while fewer than four other
// states hold a set a bind makes a new one for the slot's copy; with four held, a bind of a fifth
// slot takes over the set of the copy bound longest ago, which then holds none, and a slot bound
// again keeps its own set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/full_pack_suite.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_solo_sets_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class ServeSoloSets : public FullPackSuite {};

// Six slots (the main one and five with copies of their own), bound in turn without a window:
// slots 1 to 4 each get a new set, slot 1 bound again takes its own back, and slot 5 then takes
// over the set of slot 2's copy (bound longest ago); the sets held stay four, the main state's
// aside. Every bind succeeds.
TEST_F(ServeSoloSets, AFifthSlotTakesOverTheSetOfTheCopyBoundLongestAgo) {
  q::Options o;
  o.model = pack_;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 6;
  o.slots = 6;
  struct Bind {
    int32_t slot = 0;
    bool bound = false;
    std::vector<int32_t> holding;  // the slots whose copies hold a set afterwards
    int32_t sets = -1;
  };
  std::vector<Bind> binds;
  for (const int32_t slot : {1, 2, 3, 4, 1, 5}) binds.push_back(Bind{slot, false, {}, -1});
  bool copies = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s0 = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    if (s0 == nullptr || loaded.sessions.size() != 6u) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    copies = true;
    for (int32_t slot = 1; slot < 6; ++slot)
      copies = copies && e.solo_copy(slot) != nullptr && e.solo_copy(slot) != e.refs.main_state;
    if (!copies) return 0;
    for (Bind& b : binds) {
      b.bound = e.bind_solo(b.slot) && e.solo_slot == b.slot && e.solo_state == e.solo_copy(b.slot);
      // The bound copy's set is the verify engine's own while it is bound.
      for (int32_t slot = 1; slot < 6; ++slot)
        if (e.verify.graph_sets.count(e.solo_copy(slot)) != 0 || (slot == b.slot && b.bound)) b.holding.push_back(slot);
      b.sets = e.verify.cached_sets();
    }
    std::string error;
    EXPECT_TRUE(e.unbind_solo(error)) << error;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(copies) << "a slot without a copy of its own";
  const std::vector<std::vector<int32_t>> holding = {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 3, 4, 5}};
  const std::vector<int32_t> sets = {1, 2, 3, 4, 4, 4};
  for (size_t i = 0; i < binds.size(); ++i) {
    EXPECT_TRUE(binds[i].bound) << "bind " << i << " of slot " << binds[i].slot;
    EXPECT_EQ(binds[i].holding, holding[i]) << "bind " << i << " of slot " << binds[i].slot;
    EXPECT_EQ(binds[i].sets, sets[i]) << "bind " << i << " of slot " << binds[i].slot;
  }
}

}  // namespace
}  // namespace serve_solo_sets_cases
}  // namespace trevik::test
