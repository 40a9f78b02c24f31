// The served prompt reader kept for every slot's session: on two slots whose reads lend the same
// cache slots for the same chunk, the reader set up by slot 1's first read is taken over by slot
// 0's read and by slot 1's again, without another set-up, and each read leaves its own slot's
// state as a reader set up for it leaves it, bit for bit, the other slot's untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_state_bytes.h"

namespace trevik::test {
namespace slot_reader_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// The MoE pack of the relayout test: 28 experts a layer, all profiled into VRAM, a cache whose
// top slots hold an 8-token chunk's buffers.
constexpr int64_t kLayers = 4, kExperts = 28;

// Two states' K/V planes and GDN states, byte for byte.
bool same(const StateBytes& a, const StateBytes& b) {
  return a.k == b.k && a.v == b.v && a.gdn == b.gdn;
}

class SlotReader : public StageTest {
 protected:
  TempTree tree_;
};

// Slot 1 reads 8 tokens, slot 0 another 8 on the reader slot 1's read set up, and again on a
// reader set up for it; slot 0, its session holding 4 cells, 4 of them on a reader set up for it,
// then slot 1 its 8 again on that reader. Each read on a taken-over reader leaves its slot's K/V planes and GDN states as a read on
// a reader set up for that slot, and the other slot's as they were; slot 1's window after its last
// read picks the reference's id. A reader that kept writing into the session it read for
// before leaves the slot it reads for empty and the other overwritten; one not laid out again for
// a session of more cells refuses the read; one set up again counts a layout.
TEST_F(SlotReader, AReaderSetUpForOneSlotReadsForTheOtherAsOneSetUpForIt) {
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  q::Options o;
  ASSERT_TRUE(full_serve_options(pack, tree_.path("experts.prof"), kLayers, kExperts, o, error)) << error;
  o.short_read = 3;  // low, so that the cheap chunk takes the prompt reader
  o.prefill_given = true;
  o.prefill_chunk = 8;
  o.slots = 2;
  o.max_running = 2;
  o.max_context = 64;
  const std::vector<int32_t> mine = {7, 22, 41, 30, 12, 3, 55, 18, 9};
  const std::vector<int32_t> other = {44, 9, 17, 60, 2, 33, 28, 51};

  bool reached = false;
  std::vector<int32_t> picks;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s0 = loaded.sessions.size() == 2 ? dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get()) : nullptr;
    auto* s1 = loaded.sessions.size() == 2 ? dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get()) : nullptr;
    if (s0 == nullptr || s1 == nullptr || s0->engine->prompt_cards.size() != 1) {
      ADD_FAILURE() << "no two qwen4exp sessions with a prompt card over the cache";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    q::NativeState* const state0 = e.slot_state(0);
    q::NativeState* const state1 = e.slot_state(1);
    if (state0 == nullptr || state1 == nullptr || state0 == state1) {
      ADD_FAILURE() << "the slots have no states of their own";
      return 1;
    }
    e.prompt_cards.front().lent_first = 0;  // the whole cache may lend
    e.opts.vram_reserve_mib = int64_t{1} << 30;  // no memory of its own: every read lends
    const q::StateGeometry g = q::state_geometry_from(e.refs.shape, e.refs.n_vocab);
    const auto bytes_of = [&](const q::NativeState& st) {
      StateBytes b;
      EXPECT_TRUE(take_state(st, g, e.refs.shape.attn_interval, 0, 0, e.refs.shape.layers, b));
      return b;
    };
    // The first `count` ids from position 0, laid out for the 8-token chunk whatever their count.
    const auto read = [](qs::QfnSession* s, const std::vector<int32_t>& ids, int32_t count = 8) {
      model::PrefillRequest chunk;
      chunk.ids = ids.data();
      chunk.count = count;
      chunk.start = 0;
      chunk.remaining = count;
      const model::Result r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
    };
    const int64_t layouts = e.reader_layouts, rebinds = e.reader_rebinds;
    const auto clear = [&](q::NativeState* st) {
      st->reset_layers(g, nullptr);
      st->invalidate();
    };

    // 1. Slot 1's read sets the reader up.
    read(s1, mine);
    EXPECT_EQ(e.reader_layouts - layouts, 1);
    EXPECT_EQ(e.reader.session, state1);
    const StateBytes set_up1 = bytes_of(*state1);

    // 2. Slot 0's session is carved as slot 1's: its read takes the reader over as it stands.
    read(s0, other);
    EXPECT_EQ(e.reader_layouts - layouts, 1) << "slot 0's read set the reader up again";
    EXPECT_EQ(e.reader_rebinds - rebinds, 1);
    EXPECT_EQ(e.reader.session, state0);
    const StateBytes taken_over0 = bytes_of(*state0);
    EXPECT_TRUE(same(bytes_of(*state1), set_up1)) << "slot 0's read wrote into slot 1's state";

    // 3. The same read on a reader set up for slot 0.
    e.release_reader();
    clear(state0);
    read(s0, other);
    EXPECT_EQ(e.reader_layouts - layouts, 2);
    const StateBytes set_up0 = bytes_of(*state0);
    EXPECT_FALSE(set_up0.gdn.empty());
    EXPECT_FALSE(set_up0.k.empty());
    EXPECT_TRUE(same(taken_over0, set_up0)) << "slot 0's state after a read on the taken-over reader";
    EXPECT_FALSE(set_up0.k == set_up1.k) << "the two prompts left the same K/V: the test cannot tell the slots apart";

    // 4. Slot 0's session holding 4 cells (as a slot of a shorter context would): a reader set
    // up for its read of 4 tokens. 5. Slot 1's session is carved otherwise: its read takes the
    // reader over and lays it out again in place for its cells, whose block scores the layout
    // for 4 has no room for (the read fails without one).
    const int64_t cells = state0->qsa_layers.empty() ? 0 : state0->qsa_layers.front().cells;
    if (cells < 16) {
      ADD_FAILURE() << "slot 0's session has no attention layer of 16 cells or more";
      return 1;
    }
    state0->qsa_layers.front().cells = 4;
    e.release_reader();
    clear(state0);
    read(s0, other, 4);
    EXPECT_EQ(e.reader_layouts - layouts, 3);
    const StateBytes short0 = bytes_of(*state0);
    clear(state1);
    read(s1, mine);
    EXPECT_EQ(e.reader_layouts - layouts, 3) << "a session carved otherwise set the reader up again";
    EXPECT_EQ(e.reader_rebinds - rebinds, 2);
    EXPECT_TRUE(same(bytes_of(*state1), set_up1)) << "slot 1's state after a read on the taken-over reader";
    EXPECT_TRUE(same(bytes_of(*state0), short0)) << "slot 1's read wrote into slot 0's state";
    state0->qsa_layers.front().cells = cells;
    picks.push_back(served_row_kept(s1, &mine[8], 8));
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(picks.size(), 1u);
  expect_reference(mine, picks);
}

}  // namespace
}  // namespace slot_reader_cases
}  // namespace trevik::test
