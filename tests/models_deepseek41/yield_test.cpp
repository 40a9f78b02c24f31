// Prompt reads that give way between their chunks: the read gives the expert
// tier the VRAM it borrowed back and lets its prompt path go while other slots run; its next
// chunk sizes the prompt path for the whole read again, and a short tail after it goes through
// decode windows. The window after either read sees what an unbroken read leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/models_deepseek41/loaded_pack.h"

namespace trevik::models::deepseek41 {
namespace {

// The experts a tier keeps in VRAM, as (layer, expert).
using VramExperts = std::set<std::pair<int32_t, int32_t>>;

// One load for the file's tests: a one-layer pack (the prompt path's attention is the costly part
// here), two sessions (the second reads each prompt unbroken), 16-bit caches. The tier keeps 8 of
// the 32 experts of the layer in VRAM and 4 side slots beside them, so that a read above the
// kept-path bound has side slots to give up, and one at the lending bound every slot. Both bounds
// and the prompt path's chunk are lowered to a few rows: chunks of 16 rows, reads of more than 16
// rows giving up the side slots, of 64 or more every slot.
class Ds41Yield : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new test::Ds41LoadedPack();
    pack_->shape.layers = 1;
    pack_->shape.compress_ratios = {0};
    pack_->shape.engram_layers = {};
    pack_->shape.geometry = {{"swiglu_clamp_shexp", "[9.5]"}};
    pack_->tier_vram = 8;
    std::string error;
    opened_ = pack_->open("fp16", error, 2);
    core::ExpertTier* t = opened_ ? pack_->session().ops().tier(error) : nullptr;
    if (t == nullptr) {
      opened_ = false;
      open_error_ = error;
      return;
    }
    t->side_fit = 4;
    t->add_side_slots();
    DsModel& m = *pack_->model;
    m.prompt_chunk_rows = 16;
    m.prompt_warm_rows = 16;
    m.prompt_lend_rows = 64;
  }
  static void TearDownTestSuite() {
    delete pack_;
    pack_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(opened_) << open_error_; }

  static Session& session(size_t k) { return pack_->session(k); }
  static core::ExpertTier& tier() {
    std::string error;
    core::ExpertTier* t = session(0).ops().tier(error);
    EXPECT_NE(t, nullptr) << error;
    return *t;
  }
  // The tier's VRAM experts; each slot's bytes must be the expert's own (its RAM place or the
  // pack's bytes).
  static void placed_checked(core::ExpertTier& t, VramExperts& placed) {
    placed.clear();
    for (int32_t l = 0; l < t.layers; ++l) {
      const size_t blob = t.spec.layer_entries[static_cast<size_t>(l)].blob_bytes;
      std::vector<uint8_t> back(blob);
      for (int32_t e = 0; e < t.experts; ++e) {
        const int32_t slot = t.vram_slot(l, e);
        if (slot < 0) continue;
        placed.emplace(l, e);
        const void* want = t.source_bytes(l, e);
        ASSERT_NE(want, nullptr) << l << "/" << e;
        ASSERT_EQ(cudaMemcpy(back.data(), t.slot_address(slot), blob, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(std::memcmp(back.data(), want, blob), 0) << "layer " << l << " expert " << e;
      }
    }
  }
  // One chunk of `prompt` from `start` to `end` of a read to the prompt's end; the rows done each
  // time the read tells its progress into `told`.
  static model::Result chunk(Session& s, const std::vector<int32_t>& prompt, int32_t start, int32_t end,
                             std::vector<int64_t>* told = nullptr) {
    model::PrefillRequest p;
    p.ids = prompt.data() + start;
    p.count = end - start;
    p.start = start;
    p.remaining = static_cast<int64_t>(prompt.size()) - start;
    p.after = static_cast<int64_t>(prompt.size()) - end;
    p.more = end < static_cast<int32_t>(prompt.size());
    if (told != nullptr) p.on_rows = [told](int64_t done) { told->push_back(done); };
    return s.prefill_chunk(p);
  }
  // The window of `next` after the prompt: its logits.
  static std::vector<float> after_prompt(Session& s, int64_t pos) {
    const int32_t next = 9;
    model::DecodeRequest w;
    w.tokens = &next;
    w.count = 1;
    w.position = pos;
    int32_t pick = -1;
    w.last_pick = &pick;
    std::vector<float> logits(512, 0.0f);
    w.logits = logits.data();
    const model::Result r = s.decode_window(w);
    EXPECT_EQ(r.code, 0) << r.message;
    return logits;
  }
  // The prompt read unbroken on the second session, in chunks that end at each of `cuts` and at
  // the prompt's end; the next window's logits.
  static std::vector<float> unbroken(const std::vector<int32_t>& prompt, const std::vector<int32_t>& cuts) {
    Session& s = session(1);
    int32_t start = 0;
    for (const int32_t end : cuts) {
      const model::Result r = chunk(s, prompt, start, end);
      EXPECT_EQ(r.code, 0) << r.message;
      start = end;
    }
    const model::Result r = chunk(s, prompt, start, static_cast<int32_t>(prompt.size()));
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(s.prefill(), nullptr);
    return after_prompt(s, static_cast<int64_t>(prompt.size()));
  }
  static std::vector<int32_t> prompt_of(int32_t n, int32_t seed) {
    std::vector<int32_t> p;
    for (int32_t i = 0; i < n; ++i) p.push_back((seed + 53 * i) % 512);
    return p;
  }

  static test::Ds41LoadedPack* pack_;
  static bool opened_;
  static std::string open_error_;
};

test::Ds41LoadedPack* Ds41Yield::pack_ = nullptr;
bool Ds41Yield::opened_ = false;
std::string Ds41Yield::open_error_;

// A read of 64 rows in chunks of 32, 16 and 16 that gives way after each of the first two. The
// read borrows every slot of the tier; while other slots run, no prompt path is held and the tier
// holds its slots' experts again. The second chunk makes the prompt path for the read's 64 rows
// (the 32 left would borrow the side slots alone); the short tail after it, not worth borrowing
// the VRAM again, goes through decode windows of 8 rows (the prompt path would tell one chunk of
// 16). The window after the read has the unbroken read's logits bit for bit: prompt-path chunks
// below the batched attention's and MMQ's bounds run every product and the attention as decode
// windows run them; the tail's routed experts found in VRAM slots round their rows a few units in
// the last place from the CPU's, which reach the logits only through q8_1 rows that hide them
// (the one layer has no compressor reading the float rows, as Ds41LoadedPack says).
TEST_F(Ds41Yield, AReadThatGivesWayLetsItsLoanGoAndResumesSizedForTheWholeRead) {
  const std::vector<int32_t> prompt = prompt_of(64, 17);
  const std::vector<float> want = unbroken(prompt, {32, 48});
  core::ExpertTier& t = tier();
  const int64_t main = t.vram_slots, side = t.side_slots;
  VramExperts before, now;
  placed_checked(t, before);
  ASSERT_EQ(side, 4);
  ASSERT_FALSE(before.empty());

  Session& s = session(0);
  for (const auto& [start, end] : {std::pair{0, 32}, std::pair{32, 48}}) {
    SCOPED_TRACE("the chunk from " + std::to_string(start));
    const model::Result r = chunk(s, prompt, start, end);
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_NE(s.prefill(), nullptr);
    EXPECT_EQ(s.prompt_path_rows(), 64);
    EXPECT_EQ(t.vram_slots, 0);  // every slot lent to the read
    EXPECT_EQ(t.side_slots, 0);
    // The read gives way: the loan comes back before the other slots' windows.
    s.after_read();
    EXPECT_EQ(s.prefill(), nullptr);
    EXPECT_EQ(t.vram_slots, main);
    EXPECT_EQ(t.side_slots, side);
    placed_checked(t, now);
    EXPECT_TRUE(now == before) << "the tier holds other experts than before the read";
  }
  std::vector<int64_t> told;
  const model::Result r = chunk(s, prompt, 48, 64, &told);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(told, (std::vector<int64_t>{8, 16}));
  EXPECT_EQ(s.prefill(), nullptr);
  EXPECT_EQ(s.history().size(), prompt.size());
  EXPECT_EQ(t.vram_slots, main);
  EXPECT_EQ(t.side_slots, side);
  const std::vector<float> got = after_prompt(s, 64);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace trevik::models::deepseek41
