// Pictures over a layer split: the full-weight MoE pack served with two slots on two emulated
// cards cut at layer 2, started with the image position table. A picture request on a slot is
// read over the stage readers; a slot's spans set with rows of its own write its block of the
// table on both cards (CUDA1's attention layers read their own card's copy, which must hold what
// CUDA0's holds), and binding a slot's block points each card's kernels at its own copy.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/dense/rope.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "platform/gpu/device_scope.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_pictures_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitPictures : public TwoCardStageTest {
 protected:
  // A served split start without serve slots over the MoE pack, the image position table made
  // in process (no encoder of its own), no drafts; false (with the failure given) when its pack
  // cannot be copied.
  bool served_without_slots(q::Options& o) {
    const std::string pack = tree_.path("moe.trevik");
    std::string error;
    if (!pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    o = peer_generate_options(tree_.path("experts.prof"), pack);
    o.serve = true;
    o.max_context = 64;
    o.spec = 1;  // no drafts
    o.reproducible = true;
    o.prefill_cpu_share = 0;
    o.vision_in_process = true;
    o.cards.mode = core::kGpuModeSplit;
    o.cards.cards[1].cuda = 1;
    o.cards.diag_cut = 2;
    return true;
  }
};

// A card's whole copy of the table, read back on that card.
std::vector<int32_t> read_table(int32_t device, const int32_t* table, size_t entries) {
  std::vector<int32_t> out(entries, -1);
  core::DeviceScope scope(device);
  if (table == nullptr ||
      cudaMemcpy(out.data(), table, entries * sizeof(int32_t), cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    ADD_FAILURE() << "the table of CUDA" << device << " could not be read";
    out.clear();
  }
  return out;
}

// The table each card's kernels read.
const int32_t* bound_on(int32_t device) {
  core::DeviceScope scope(device);
  return kernels::image_positions();
}

TEST_F(SplitPictures, APictureOnASlotIsReadAndASlotsRowsReachEachCardsOwnTable) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = served_options(tree_, pack, 2);
  o.vision_in_process = true;  // the image position table without an encoder of its own
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 2;
  const int64_t P = o.max_context + 64;
  constexpr int32_t kColumns = 4, kRows = 2, kAt = 1;  // one text token before the picture
  bool reached = false;

  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      ASSERT_EQ(loaded.sessions.size(), 2u);
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_TRUE(e.image_input());
      ASSERT_EQ(e.refs.split_stages.size(), 1u);
      const qs::StageRefs& st = e.refs.split_stages.front();
      ASSERT_EQ(st.device, 1);
      ASSERT_NE(st.image_positions, nullptr);
      auto* main_table = static_cast<const int32_t*>(e.refs.image_positions_dev);
      ASSERT_NE(main_table, nullptr);
      ASSERT_NE(static_cast<const void*>(st.image_positions), static_cast<const void*>(main_table));
      const std::vector<int32_t>& host = *e.refs.image_positions;

      // Slot 1's conversation: a text token, then a picture of four columns and two rows.
      const std::vector<int32_t> text = {7};
      model::PrefillRequest chunk;
      chunk.ids = text.data();
      chunk.count = static_cast<int32_t>(text.size());
      chunk.start = 0;
      chunk.remaining = chunk.count;
      model::Result r = s->prefill_chunk(chunk);
      ASSERT_TRUE(r.ok()) << r.message;
      const std::vector<int32_t> host_before = host;
      const std::vector<int32_t> card1_before = read_table(1, st.image_positions, host.size());
      const size_t width = static_cast<size_t>(e.refs.shape.hidden);
      std::vector<float> rows(static_cast<size_t>(kColumns * kRows) * width);
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.01f * static_cast<float>(static_cast<int>(i % 29) - 14);

      // The stage readers take the slot's picture rows: the slot gets a block and a span, the
      // table changes on both cards alike, and the conversation goes on from the picture's start.
      r = s->prefill_embeddings(rows.data(), kColumns * kRows, kAt, {kColumns, kRows});
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(e.images_of(1).spans.size(), 1u);
      EXPECT_GT(e.images_of(1).block, 0);
      EXPECT_TRUE(host != host_before);
      EXPECT_TRUE(read_table(1, st.image_positions, host.size()) == host);
      EXPECT_TRUE(read_table(1, st.image_positions, host.size()) != card1_before);
      const std::vector<int32_t> more = {30};
      chunk.ids = more.data();
      chunk.count = 1;
      chunk.start = kAt;
      chunk.remaining = 1;
      r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;

      // The slot's spans set with rows of its own, as a checkpoint restored inside a picture
      // sets them: the grid lands in the slot's block on both cards.
      ASSERT_TRUE(e.set_image_rows(1, {{kAt, kColumns * kRows, kColumns, kRows}}, true, error)) << error;
      const int32_t block = e.images_of(1).block;
      ASSERT_GT(block, 0);
      const size_t at = static_cast<size_t>(P * block * 3) + static_cast<size_t>(kAt + 5) * 3;
      EXPECT_EQ((std::array<int32_t, 3>{host[at], host[at + 1], host[at + 2]}),
                (std::array<int32_t, 3>{kAt, kAt + 1, kAt + 1}));
      const std::vector<int32_t> card0 = read_table(0, main_table, host.size());
      const std::vector<int32_t> card1 = read_table(1, st.image_positions, host.size());
      EXPECT_TRUE(card0 == host) << "CUDA0's table differs from the host copy";
      EXPECT_TRUE(card1 == card0) << "CUDA1's table differs from CUDA0's";

      // Binding the slot points each card at its own copy, at the slot's base; the reset puts
      // each back at its table's start.
      const int64_t base = e.images_of(1).base;
      ASSERT_EQ(base, P * block);
      e.bind_image_positions(1);
      EXPECT_EQ(bound_on(0), main_table + base * 3);
      EXPECT_EQ(bound_on(1), st.image_positions + base * 3);
      e.reset_image_positions();
      EXPECT_EQ(bound_on(0), main_table);
      EXPECT_EQ(bound_on(1), st.image_positions);

      // Given up and taken again for a row of eight: the block is written anew on both cards.
      ASSERT_TRUE(e.set_image_rows(1, {}, false, error)) << error;
      ASSERT_TRUE(e.set_image_rows(1, {{kAt, kColumns * kRows, kColumns * kRows, 1}}, true, error)) << error;
      EXPECT_TRUE(host != card0);
      EXPECT_TRUE(read_table(1, st.image_positions, host.size()) == host)
          << "CUDA1's table differs from the host copy after the second grid";
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  EXPECT_TRUE(reached) << err;
  EXPECT_EQ(code, 0) << err;
}

// Without serve slots the stage chain's readers take a picture's rows: the request is read, the
// slot's block of the table is the same on both cards, and the conversation goes on after it.
TEST_F(SplitPictures, APictureWithoutSlotsIsReadAndItsRowsAreOnBothCards) {
  q::Options o;
  ASSERT_TRUE(served_without_slots(o));
  const int64_t P = o.max_context + 64;
  constexpr int32_t kColumns = 4, kRows = 2, kAt = 1;  // one text token before the picture
  bool reached = false;

  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      ASSERT_FALSE(loaded.sessions.empty());
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_FALSE(e.slots_on());
      ASSERT_EQ(e.refs.split_stages.size(), 1u);
      const qs::StageRefs& st = e.refs.split_stages.front();
      ASSERT_NE(st.image_positions, nullptr);
      const std::vector<int32_t>& host = *e.refs.image_positions;
      const std::vector<int32_t> text = {7};
      model::PrefillRequest chunk;
      chunk.ids = text.data();
      chunk.count = static_cast<int32_t>(text.size());
      chunk.start = 0;
      chunk.remaining = chunk.count;
      model::Result r = s->prefill_chunk(chunk);
      ASSERT_TRUE(r.ok()) << r.message;
      const size_t width = static_cast<size_t>(e.refs.shape.hidden);
      std::vector<float> rows(static_cast<size_t>(kColumns * kRows) * width);
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.01f * static_cast<float>(static_cast<int>(i % 29) - 14);
      r = s->prefill_embeddings(rows.data(), kColumns * kRows, kAt, {kColumns, kRows});
      ASSERT_TRUE(r.ok()) << r.message;
      const int32_t block = e.images_of(0).block;
      ASSERT_GT(block, 0);
      const size_t at = static_cast<size_t>(P * block * 3) + static_cast<size_t>(kAt + 5) * 3;
      EXPECT_EQ((std::array<int32_t, 3>{host[at], host[at + 1], host[at + 2]}),
                (std::array<int32_t, 3>{kAt, kAt + 1, kAt + 1}));
      const std::vector<int32_t> card0 =
          read_table(0, static_cast<const int32_t*>(e.refs.image_positions_dev), host.size());
      EXPECT_TRUE(card0 == host) << "CUDA0's table differs from the host copy";
      EXPECT_TRUE(read_table(1, st.image_positions, host.size()) == card0) << "CUDA1's table differs from CUDA0's";
      const std::vector<int32_t> more = {30};
      chunk.ids = more.data();
      chunk.count = 1;
      chunk.start = kAt + kColumns * kRows;
      chunk.remaining = 1;
      r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  EXPECT_TRUE(reached) << err;
  EXPECT_EQ(code, 0) << err;
}

// The end of a start with the table leaves neither card's kernels bound to it: both copies are
// freed with the model, and a later model on the same cards (which may take their memory) would
// otherwise rotate by the positions of whatever lies there.
TEST_F(SplitPictures, TheEndOfAStartUnbindsEachCardsTable) {
  q::Options o;
  ASSERT_TRUE(served_without_slots(o));
  const int32_t* bound[2] = {nullptr, nullptr};
  const void* tables[2] = {nullptr, nullptr};
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    if (s == nullptr || s->engine->refs.split_stages.size() != 1) return 1;
    const qs::QfnEngine& e = *s->engine;
    tables[0] = e.refs.image_positions_dev;
    tables[1] = e.refs.split_stages.front().image_positions;
    bound[0] = bound_on(0);
    bound[1] = bound_on(1);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  // While the model runs each card reads its own copy.
  ASSERT_NE(tables[0], nullptr);
  ASSERT_NE(tables[1], nullptr);
  EXPECT_EQ(static_cast<const void*>(bound[0]), tables[0]);
  EXPECT_EQ(static_cast<const void*>(bound[1]), tables[1]);
  EXPECT_EQ(bound_on(0), nullptr) << "CUDA0 still reads the released model's table";
  EXPECT_EQ(bound_on(1), nullptr) << "CUDA1 still reads the released stage's table";
}

}  // namespace
}  // namespace split_pictures_cases
}  // namespace trevik::test
