// The drafters on a prompt that goes through the prompt reader. DFlash 2: each chunk's hidden rows
// of the drafter's target layers are tapped on the reader and committed into the session's
// context rings, so that the rings hold the prompt's keys and values as a read through decode
// windows leaves them, and the drafted run decodes the reference's ids (one-shot generate, and a
// served read on a batch slot). The MTP drafter on a batch slot: each chunk's rows fill the
// slot's own K/V store.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/prompt_reads.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace prompt_taps_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;
namespace qs = models::qwen4exp::serve;
using prompt_reads::cell_error_of;

// Session `s`'s ring keys then values of every draft layer at positions [0, count) (position p
// at ring row p mod ring_rows), as floats; empty when the session has no rings or they cannot be
// read.
std::vector<float> ring_cells(const q::Dflash2Drafter& d, int64_t s, int64_t count) {
  std::vector<float> out;
  if (!d.holds_session(s) || count > static_cast<int64_t>(d.ring_rows)) return out;
  const int64_t kvw = static_cast<int64_t>(d.settings.kv_heads) * d.settings.head_dim;
  std::vector<uint16_t> ring(static_cast<size_t>(d.ring_rows * kvw));
  if (cudaDeviceSynchronize() != cudaSuccess) return out;
  for (const q::RingPair& pair : d.rings[static_cast<size_t>(s)])
    for (const void* plane : {pair.key, pair.value}) {
      if (cudaMemcpy(ring.data(), plane, ring.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess) return {};
      for (int64_t i = 0; i < count * kvw; ++i) out.push_back(testing_support::half_value(ring[static_cast<size_t>(i)]));
    }
  return out;
}

// Zeroes session `s`'s rings (one block of ring_bytes from layer 0's key ring).
bool clear_rings(const q::Dflash2Drafter& d, int64_t s) {
  return d.holds_session(s) && cudaDeviceSynchronize() == cudaSuccess &&
         cudaMemset(d.rings[static_cast<size_t>(s)].front().key, 0, d.ring_bytes()) == cudaSuccess &&
         cudaDeviceSynchronize() == cudaSuccess;
}

class PromptTaps : public StageTest {
 protected:
  TempTree tree_;
};

// One start: the 9 tokens before the prompt's last (more than a window's 8 rows, so that generate
// reads them through the prompt reader) read in chunks of 5 and 4 with the drafter's taps, then 2
// ids decoded with --spec 2 (a draft-confidence scale of 0); the session and the rings cleared,
// the same prompt through decode windows only. Both runs decode the reference's ids, and the
// rings at the prompt's positions agree.
TEST_F(PromptTaps, APromptReadInChunksFillsTheRingsAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 33};
  o.max_new = 2;
  o.prefill_chunk = 5;
  o.prefill_given = true;
  o.drafter = "dflash2";
  const prompt_reads::OneShotReads r = prompt_reads::one_shot_reads(
      o,
      [](gen::Context& c, int64_t read) { return c.dflash2 ? ring_cells(*c.dflash2, 0, read) : std::vector<float>{}; },
      [](gen::Context& c) { return c.dflash2 != nullptr && clear_rings(*c.dflash2, 0); });
  prompt_reads::expect_one_shot_reads(r, o, "trevik generate: prefill 9 tokens in 2 chunks");
  if (r.chunked_cells.empty() || r.chunked_cells.size() != r.window_cells.size()) return;
  // The reader's mixer-input rows come from streams packed to 16 bits between layers and its
  // f16 products, the windows' from f32 streams and 8-bit blocks: the target layers' hidden rows
  // differ by about 1%, and the drafter's fc, norm and k/v products carry that into the FP16
  // keys and values. Each is within 3e-2 of its head's largest (1.2e-2 here). A row committed at
  // the wrong position, a tap of the wrong layer or row, or a row never committed is off by the
  // row's size.
  EXPECT_LT(cell_error_of(r.chunked_cells, r.window_cells, 128), 3e-2) << "the rings at the prompt's positions";
}

// A served read on slot 1 of two with the DFlash 2 drafter: the slot's own rings (not the solo
// drafter's, which a one-card engine without slots reads) hold the chunk's keys and values as
// the windows leave them.
TEST_F(PromptTaps, AServedChunkReadThroughTheReaderFillsTheSlotsRingsAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const std::vector<int32_t>& prompt = prompt_reads::kServedPrompt;
  const auto d = [](qs::QfnSession& s) -> q::Dflash2Drafter* { return s.engine->refs.dflash2; };
  const prompt_reads::ServedReads r = prompt_reads::served_reads(
      pack, "dflash2", 2, prompt,
      [&](qs::QfnSession& s) { return d(s) ? ring_cells(*d(s), s.slot, prompt_reads::kServedChunk) : std::vector<float>{}; },
      [&](qs::QfnSession& s) { return d(s) != nullptr && clear_rings(*d(s), s.slot); });
  EXPECT_EQ(r.slot, 1) << r.err;
  prompt_reads::expect_served_reads(r, prompt);
  if (r.reader_cells.empty() || r.reader_cells.size() != r.window_cells.size()) return;
  // The tolerance of the generate read above (1.1e-2 here).
  EXPECT_LT(cell_error_of(r.reader_cells, r.window_cells, 128), 3e-2);
}

// A served read on slot 1 of two with the MTP drafter: the chunk's rows go through the draft
// layer into the slot's own K/V store, which then holds them as the windows' kept rows leave it.
// The store is read by itself: the live K/V moves to slot 0's store and is zeroed, and the
// slot's store is loaded back.
TEST_F(PromptTaps, AServedChunkReadThroughTheReaderFeedsTheSlotsDraftStoreAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const std::vector<int32_t>& prompt = prompt_reads::kServedPrompt;
  // The slot's store alone in the live K/V, with the rows it keeps run through the draft layer.
  const auto live = [](qs::QfnSession& s) -> q::MtpDrafter* {
    q::MtpDrafter* m = s.engine->refs.mtp;
    std::string why;
    if (m == nullptr || !m->flush_store(s.slot, why) || !m->swap_kv(0, why) || !prompt_reads::clear_cells(*m) ||
        !m->swap_kv(s.slot, why)) {
      ADD_FAILURE() << "slot " << s.slot << "'s K/V store: " << why;
      return nullptr;
    }
    return m;
  };
  const prompt_reads::ServedReads r = prompt_reads::served_reads(
      pack, "mtp", 2, prompt,
      [&](qs::QfnSession& s) {
        q::MtpDrafter* m = live(s);
        return m ? prompt_reads::draft_cells(*m, prompt_reads::kServedChunk) : std::vector<float>{};
      },
      [&](qs::QfnSession& s) {
        q::MtpDrafter* m = live(s);
        if (m == nullptr || !prompt_reads::clear_cells(*m)) return false;
        m->mark_rows(0, prompt_reads::kServedChunk);  // the zeros go back into the store at the next swap
        return true;
      });
  EXPECT_EQ(r.slot, 1) << r.err;
  prompt_reads::expect_served_reads(r, prompt);
  if (r.reader_cells.empty() || r.reader_cells.size() != r.window_cells.size()) return;
  // The tolerance of the prompt reader's rows against the windows' for the draft layer
  // (PromptDrafter: the reader's streams packed to 16 bits between layers; 1.4e-2 here).
  EXPECT_LT(cell_error_of(r.reader_cells, r.window_cells, 256), 3e-2);
}

}  // namespace
}  // namespace prompt_taps_cases
}  // namespace trevik::test
