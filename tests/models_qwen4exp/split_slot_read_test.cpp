// A serve slot's prompt and picture reads over a layer split, on two emulated cards with two
// slots. Slot 1 reads a text chunk and then a picture's rows; each takes the stage readers, CUDA0's
// reader handing every chunk's rows to CUDA1's, each reader writing the slot's own state on its
// card. Both leave the K, V and GDN bytes, the final rows and the next pick of the same reads on
// one card's server bit for bit: the same chunk kernels on the same chunks, the rows handed over
// in f32, every expert in a card's cache. The cache slots a card lends a slot's read come back
// with their experts on every way out of the read. Slot 0's read after slot 1's takes every
// reader of the chain over for slot 0's states, without setting one up again, and leaves slot 0's
// states as the one card's server leaves them and slot 1's as they were.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_state_bytes.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_slot_read_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitSlotRead : public TwoCardStageTest {};

constexpr int32_t kColumns = 2, kRows = 2;

// What the script left: slot 1's states on every card after its text read and after its picture
// and the window that follows, slot 0's untouched state, the final rows the rows hook got (and
// whether the last stage's reader gave them) and the window's pick.
struct Left {
  int code = -1;
  std::string err;
  StateBytes text, picture, other;
  std::vector<float> rows;
  std::vector<int64_t> row_positions;
  bool rows_from_last = true;
  int64_t chain_reads = -1;
  int32_t pick = -1;
  // Slot 0's read after slot 1's on the readers they left: its states on every card, slot 1's
  // after it, and the readers it set up and took over.
  StateBytes taken, kept;
  int64_t layouts = -1, rebinds = -1;
  // Slot 0's read in lent slots (the split only): its error, the slots each card still lends
  // after it, and the cache slots whose bytes or table entries differ from their experts'.
  std::string failed;
  std::vector<size_t> left_failed;
  int64_t wrong_failed = -1;
  size_t cards = 0;
};

// The slot's state on every card the engine runs, in card order, each over its card's layers.
bool slot_bytes(qs::QfnEngine& e, int32_t slot, StateBytes& out) {
  const q::StateGeometry g = q::state_geometry_from(e.refs.shape, e.refs.n_vocab);
  const int64_t interval = e.refs.shape.attn_interval;
  for (int32_t i = 0; i < e.stage_count; ++i) {
    const q::NativeState* st = e.slot_state(slot, i);
    const int64_t begin = i == 0 ? 0 : e.refs.split_stages[static_cast<size_t>(i - 1)].first_layer;
    const int64_t end = i == 0 ? (e.refs.split_stages.empty() ? e.refs.shape.layers
                                                               : e.refs.split_stages.front().first_layer)
                               : e.refs.split_stages[static_cast<size_t>(i - 1)].end_layer;
    if (st == nullptr || !take_state(*st, g, interval, e.stage_device(i), begin, end, out)) return false;
  }
  return true;
}

// The cache slots of every card that do not hold the expert the residency table gives them, or
// whose table entry differs from `table`.
int64_t wrong_slots(qs::QfnEngine& e, const std::vector<int32_t>& table) {
  const std::vector<int32_t>& now = *e.refs.vram_slot_of;
  const int64_t experts = e.refs.shape.experts;
  int64_t wrong = 0;
  for (int64_t l = 0; l < e.refs.shape.layers; ++l)
    for (int64_t x = 0; x < experts; ++x) {
      const size_t at = static_cast<size_t>(l * experts + x);
      if (now[at] != table[at]) ++wrong;
      if (now[at] < 0) continue;
      const qs::PromptCard* card = nullptr;
      for (const qs::PromptCard& c : e.prompt_cards)
        if (l >= c.first_layer && l < c.layer_end) card = &c;
      if (card == nullptr || card->cache == nullptr) return -1;
      core::DeviceScope on(card->device);
      std::vector<uint8_t> got(static_cast<size_t>(e.layer_blob_bytes(l)));
      const void* want = e.refs.expert_source->blob(l, x);
      if (want == nullptr ||
          cudaMemcpy(got.data(), card->cache->slot_ptr(now[at]), got.size(), cudaMemcpyDeviceToHost) != cudaSuccess ||
          std::memcmp(got.data(), want, got.size()) != 0)
        ++wrong;
    }
  return wrong;
}

std::vector<size_t> lent_of(const qs::QfnEngine& e) {
  std::vector<size_t> out;
  for (const qs::PromptCard& c : e.prompt_cards) out.push_back(c.lent.size());
  return out;
}

model::PrefillRequest request(const std::vector<int32_t>& ids, int32_t start) {
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = start;
  r.remaining = r.count + 1;
  r.last_row = r.count;
  r.more = true;
  return r;
}

Left serve_script(q::Options o, bool loans) {
  Left out;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != 2u) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    auto* first = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
    if (first == nullptr || s == nullptr) return 1;
    qs::QfnEngine& e = *s->engine;
    out.cards = e.prompt_cards.size();
    take_read_rows(e, out.rows, out.row_positions, out.rows_from_last);
    const int64_t chains_before = e.chain_reads;
    // Slot 1: six text tokens, in a chunk of 4 and one of 2.
    const std::vector<int32_t> text = {7, 22, 41, 30, 5, 61};
    model::Result ran = s->prefill_chunk(request(text, 0));
    if (!ran.ok()) {
      ADD_FAILURE() << "the text read: " << ran.message;
      return 1;
    }
    if (!slot_bytes(e, 1, out.text)) return 1;
    // Then a picture of two columns and two rows, and a window of the token after it.
    const size_t hidden = static_cast<size_t>(e.refs.shape.hidden);
    std::vector<float> picture(static_cast<size_t>(kColumns * kRows) * hidden);
    for (size_t i = 0; i < picture.size(); ++i)
      picture[i] = 0.01f * static_cast<float>(static_cast<int>(i % 29) - 14);
    const int64_t at = static_cast<int64_t>(text.size());
    ran = s->prefill_embeddings(picture.data(), kColumns * kRows, at, {kColumns, kRows});
    e.read_rows = nullptr;
    if (!ran.ok()) {
      ADD_FAILURE() << "the picture: " << ran.message;
      return 1;
    }
    out.chain_reads = e.chain_reads - chains_before;
    const int32_t after = 12;
    model::DecodeRequest w;
    w.tokens = &after;
    w.count = 1;
    w.position = at + kColumns * kRows;
    w.picks = &out.pick;
    ran = s->decode_window(w);
    model::ModelSession* self = s;
    const int32_t one = 1;
    if (ran.ok()) ran = s->keep_rows(&self, &one, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << "the window: " << ran.message;
      return 1;
    }
    // The window's deferred batch commit lands before the states are read.
    std::string why;
    if (!e.commit_windows(why)) {
      ADD_FAILURE() << "the window's commit: " << why;
      return 1;
    }
    if (!slot_bytes(e, 1, out.picture) || !slot_bytes(e, 0, out.other)) return 1;

    // Slot 0 reads a chunk of its own in the same buffers: every reader slot 1's reads left laid
    // out is taken over for slot 0's state on its card.
    const int64_t layouts = e.reader_layouts, rebinds = e.reader_rebinds;
    const std::vector<int32_t> own = {44, 9, 17, 60};
    ran = first->prefill_chunk(request(own, 0));
    if (!ran.ok()) {
      ADD_FAILURE() << "slot 0's read: " << ran.message;
      return 1;
    }
    out.layouts = e.reader_layouts - layouts;
    out.rebinds = e.reader_rebinds - rebinds;
    if (!slot_bytes(e, 0, out.taken) || !slot_bytes(e, 1, out.kept)) return 1;
    if (!loans) return 0;

    // Slot 0 reads with both cards allowed to lend their whole caches: CUDA1's 8 slots cannot
    // hold its reader's buffers, and the read fails once both cards have lent.
    const std::vector<int32_t> table = *e.refs.vram_slot_of;
    for (qs::PromptCard& c : e.prompt_cards) c.lent_first = 0;
    ran = first->prefill_chunk(request(text, 0));
    out.failed = ran.message;
    out.left_failed = lent_of(e);
    out.wrong_failed = wrong_slots(e, table);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  out.code = code;
  out.err = err;
  return out;
}

// Two slots, no drafts, chunks of 4 tokens through the prompt reader, the image position table.
q::Options served(const TempTree& tree, const std::string& pack) {
  q::Options o = served_options(tree, pack, 2);
  o.vision_in_process = true;  // the image position table without an encoder of its own
  o.short_read = 1;            // the text chunk takes the prompt reader
  o.prefill_auto = false;
  o.prefill_given = true;
  o.prefill_chunk = 4;
  return o;
}

TEST_F(SplitSlotRead, ASlotsTextAndPictureOverTwoCardsGiveTheOneCardServersStates) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // One card holding all 16 experts.
  q::Options one = on_one_card(served(tree_, pack));
  const Left alone = serve_script(one, false);
  ASSERT_EQ(alone.code, 0) << alone.err;
  // The split: CUDA0's cache holds layers 0-1's experts, CUDA1's layers 2-3's.
  q::Options two = on_split(served(tree_, pack));
  const Left split = serve_script(two, true);
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.chain_reads, 2) << "the text and the picture over the stage readers, not through windows";
  EXPECT_EQ(alone.chain_reads, 0);
  ASSERT_FALSE(alone.text.k.empty());
  ASSERT_FALSE(alone.text.gdn.empty());
  EXPECT_EQ(split.text.k, alone.text.k) << "K after the text";
  EXPECT_EQ(split.text.v, alone.text.v) << "V after the text";
  EXPECT_EQ(split.text.gdn, alone.text.gdn) << "the GDN states after the text";
  EXPECT_EQ(split.picture.k, alone.picture.k) << "K after the picture";
  EXPECT_EQ(split.picture.v, alone.picture.v) << "V after the picture";
  EXPECT_EQ(split.picture.gdn, alone.picture.gdn) << "the GDN states after the picture";
  EXPECT_NE(split.picture.gdn, split.text.gdn);
  EXPECT_EQ(split.other.k, alone.other.k) << "slot 0's K";
  EXPECT_EQ(split.other.gdn, alone.other.gdn) << "slot 0's GDN states";
  EXPECT_EQ(split.pick, alone.pick);
  // Slot 0's read on the taken-over readers: none set up again, the main card's and CUDA1's
  // taken over, slot 0's states those of the one card's, slot 1's as they were.
  EXPECT_EQ(alone.layouts, 0);
  EXPECT_EQ(alone.rebinds, 1);
  EXPECT_EQ(split.layouts, 0) << "slot 0's read set a reader of the chain up again";
  EXPECT_EQ(split.rebinds, 2);
  ASSERT_FALSE(alone.taken.k.empty());
  EXPECT_NE(alone.taken.k, alone.other.k);
  EXPECT_EQ(split.taken.k, alone.taken.k) << "slot 0's K after its read";
  EXPECT_EQ(split.taken.v, alone.taken.v) << "slot 0's V after its read";
  EXPECT_EQ(split.taken.gdn, alone.taken.gdn) << "slot 0's GDN states after its read";
  EXPECT_EQ(split.kept.k, split.picture.k) << "slot 0's read wrote into slot 1's K";
  EXPECT_EQ(split.kept.gdn, split.picture.gdn) << "slot 0's read wrote into slot 1's GDN states";
  // The final rows of the text's two chunks and the picture's, from the last stage.
  EXPECT_TRUE(split.rows_from_last);
  const std::vector<int64_t> positions = {0, 4, 6};
  EXPECT_EQ(alone.row_positions, positions);
  EXPECT_EQ(split.row_positions, positions);
  ASSERT_FALSE(alone.rows.empty());
  EXPECT_EQ(split.rows, alone.rows);
  // A read whose buffers do not fit the slots its cards lent fails, and gives every slot back
  // at once: nothing stays lent, and every slot holds its expert again at its table entry.
  ASSERT_EQ(split.cards, 2u) << "a prompt card for each card of the split";
  EXPECT_EQ(split.failed, "layer split, CUDA1 prompt path: prefill: GEMM scratch does not fit");
  EXPECT_EQ(split.left_failed, std::vector<size_t>({0, 0}));
  EXPECT_EQ(split.wrong_failed, 0);
}

// The MoE pack with 36 experts a layer, every one profiled into VRAM, cut at layer 1: CUDA1's cache holds layers 1-3's
// 108 experts, room for a 2-token chunk's buffers (the Gemm's 96 MiB of workspaces and the native products' 32 MiB
// among them) in its top slots (CUDA0's 36 are not: it keeps buffers of its own). Slot 1 reads with CUDA1 lending its
// whole cache: every lent slot comes back with its expert when the read is cancelled, when it went through and its
// prompt settled, and when the main card's buffers do not fit the slots it was made to lend after CUDA1's reader was
// laid out in its loan.
TEST_F(SplitSlotRead, ASlotsReadInTheStageCardsLentSlotsGivesThemBackOnEveryWayOut) {
  constexpr int64_t kLayers = 4, kExperts = 36;
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  q::Options o = served(tree_, pack);
  o.vision_in_process = false;
  o.expert_cache = -1;
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, kLayers, kExperts, error)) << error;
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 1;
  o.prefill_chunk = 2;
  const std::vector<int32_t> prompt = {7, 22, 41};  // a chunk of 2 read, the third token a window
  const std::vector<int32_t> head(prompt.begin(), prompt.end() - 1);

  bool reached = false;
  int32_t pick = -1;
  std::vector<size_t> lent_cancelled, left_cancelled, lent_reading, left_read, left_settled, left_failed;
  int64_t wrong_cancelled = -1, wrong_settled = -1, wrong_failed = -1, chain_reads = -1;
  std::string failed;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      ASSERT_EQ(loaded.sessions.size(), 2u);
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_EQ(e.prompt_cards.size(), 2u) << "a prompt card for each card of the split";
      const std::vector<int32_t> table = *e.refs.vram_slot_of;
      e.prompt_cards[1].lent_first = 0;
      const int64_t chains_before = e.chain_reads;
      // Cancelled when the reader first asks, CUDA1's reader laid out in its lent slots.
      model::PrefillRequest cancelled = request(head, 0);
      cancelled.stop_now = [&] {
        if (lent_cancelled.empty()) lent_cancelled = lent_of(e);
        return true;
      };
      model::Result ran = s->prefill_chunk(cancelled);  // a cancelled read counts as done
      EXPECT_TRUE(ran.ok()) << ran.message;
      left_cancelled = lent_of(e);
      wrong_cancelled = wrong_slots(e, table);
      // Read through: the loan stands until the prompt settles.
      e.read_rows = [&](q::Prefill&, const float*, int64_t, int64_t, std::string&) {
        lent_reading = lent_of(e);
        return true;
      };
      ran = s->prefill_chunk(request(head, 0));
      e.read_rows = nullptr;
      ASSERT_TRUE(ran.ok()) << ran.message;
      chain_reads = e.chain_reads - chains_before;
      left_read = lent_of(e);
      pick = served_row_kept(s, &prompt.back(), static_cast<int64_t>(head.size()));
      s->warm_up();
      left_settled = lent_of(e);
      wrong_settled = wrong_slots(e, table);
      // CUDA0 made to lend too: its 24 slots cannot hold its reader's buffers.
      e.prompt_cards[0].lent_first = 0;
      ran = s->prefill_chunk(request(head, 0));
      failed = ran.message;
      left_failed = lent_of(e);
      wrong_failed = wrong_slots(e, table);
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(chain_reads, 1) << "the read that went through, over the stage readers";
  ASSERT_EQ(lent_cancelled.size(), 2u) << "the cancelled read never asked to stop";
  ASSERT_EQ(lent_reading.size(), 2u) << "the read gave no rows";
  EXPECT_EQ(lent_cancelled[0], 0u);
  EXPECT_GT(lent_cancelled[1], 0u);
  EXPECT_EQ(lent_reading[0], 0u);
  EXPECT_GT(lent_reading[1], 0u);
  const std::vector<size_t> none = {0, 0};
  EXPECT_EQ(left_cancelled, none);
  EXPECT_EQ(wrong_cancelled, 0);
  EXPECT_EQ(left_read, lent_reading) << "a read's loan stands until its prompt settles";
  EXPECT_EQ(left_settled, none);
  EXPECT_EQ(wrong_settled, 0);
  EXPECT_EQ(failed, "prefill: device buffers for a chunk of 2 tokens do not fit");
  EXPECT_EQ(left_failed, none);
  EXPECT_EQ(wrong_failed, 0);
  // The read in lent slots gives the reference's next id, with the tie tolerance of the MoE
  // pack's other served tests (1e-2: the engine's fp32 sums, FP8 hyper-connection read and fast
  // exponentials are not modelled by the reference).
  // The reference reads the description's weights where they are: it stays for the test.
  const tools::packgen::PackSpec described = full_moe_description(kExperts);
  const qwen4exp_ref::Forward f(described, full_moe_shape(kExperts));
  qwen4exp_ref::expect_reference_ids(f, prompt, {pick}, 64, 1e-2);
}

}  // namespace
}  // namespace split_slot_read_cases
}  // namespace trevik::test
