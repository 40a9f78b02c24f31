// The DFlash 2 drafter on a prompt that goes through the prompt reader: each chunk's hidden rows
// of the drafter's target layers are tapped on the reader and committed into the session's
// context rings, so that the rings hold the prompt's keys and values as a read through decode
// windows leaves them, and the drafted run decodes the reference's ids (one-shot generate, and a
// served read on a batch slot). The MTP drafter on a batch slot: each chunk's rows fill the
// slot's own K/V store.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/draft_cells.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace prompt_taps_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;
namespace qs = models::qwen4exp::serve;
using draft_cells::cell_error_of;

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
  const int64_t read = static_cast<int64_t>(o.tokens.size()) - 1;
  std::vector<int64_t> chunked, windows;
  std::vector<float> chunked_cells, window_cells;
  int chunked_code = -1;
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&](gen::Context& c) {
    if (c.dflash2 == nullptr) return 1;
    auto* const was = c.generated;
    c.generated = &chunked;
    chunked_code = gen::dispatch(c);
    chunked_cells = ring_cells(*c.dflash2, 0, read);
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    static_cast<q::NativeState*>(c.native_state)->reset_layers(g, nullptr);
    if (!clear_rings(*c.dflash2, 0)) return 1;
    c.generated = &windows;
    const int code = gen::decode(c, read, static_cast<int32_t>(c.options->tokens[static_cast<size_t>(read)]), false);
    window_cells = ring_cells(*c.dflash2, 0, read);
    c.generated = was;
    return code;
  };
  platform::trace_settings().exp["cum_scale"] = 0.0;
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  platform::trace_settings().exp.erase("cum_scale");
  ASSERT_EQ(chunked_code, 0) << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  // The reader read the prompt once, in two chunks; the windows-only read did not use it.
  const size_t line = r.err.find("trevik generate: prefill 9 tokens in 2 chunks");
  EXPECT_NE(line, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("trevik generate: prefill ", line + 1), std::string::npos) << r.err;
  ASSERT_EQ(chunked.size(), 2u) << out;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  expect_reference(prompt, std::vector<int32_t>(chunked.begin(), chunked.end()));
  EXPECT_EQ(windows, chunked) << "the prompt read through decode windows only";

  ASSERT_FALSE(chunked_cells.empty()) << "session 0 has no rings";
  ASSERT_EQ(chunked_cells.size(), window_cells.size());
  // The reader's mixer-input rows come from streams packed to 16 bits between layers and its
  // f16 products, the windows' from f32 streams and 8-bit blocks: the target layers' hidden rows
  // differ by about 1%, and the drafter's fc, norm and k/v products carry that into the FP16
  // keys and values. Each is within 3e-2 of its head's largest (1.2e-2 here). A row committed at the wrong
  // position, a tap of the wrong layer or row, or a row never committed is off by the row's size.
  EXPECT_LT(cell_error_of(chunked_cells, window_cells, 128), 3e-2) << "the rings at the prompt's positions";
}

// What one served start left: the slot read, the picks of its two reads and the drafter's cells
// of the read slot after each.
struct ServedReads {
  int32_t slot = -1;
  std::vector<int32_t> picks;
  std::vector<float> reader_cells, window_cells;
};

// The served read of a 9-token chunk on slot 1 of two with --short-read 3 through the prompt
// reader (8 tokens in chunks of 4 with the drafter fed from each, then the last token as a
// window), a window of the next token kept; the slot's drafter state cleared (`clear`) and the
// same chunk read from 0 through windows only (--short-read 64), the same window kept. `cells`
// reads the slot's drafter state after each.
ServedReads served_reads(const std::string& pack, const char* drafter, const std::vector<int32_t>& prompt,
                         const std::function<std::vector<float>(qs::QfnSession&)>& cells,
                         const std::function<bool(qs::QfnSession&)>& clear, std::string& err) {
  const int64_t count = static_cast<int64_t>(prompt.size()) - 1;
  q::Options o;
  o.model = pack;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.drafter = drafter;
  o.prefill_chunk = 4;
  o.prefill_given = true;
  o.slots = 2;
  o.max_running = 2;
  o.max_context = 64;
  ServedReads got;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.back().get());
    if (s == nullptr) return 1;
    got.slot = s->slot;
    const auto read = [&](std::vector<float>& out) {
      model::PrefillRequest chunk;
      chunk.ids = prompt.data();
      chunk.count = static_cast<int32_t>(count);
      chunk.start = 0;
      chunk.remaining = count;
      const model::Result r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      got.picks.push_back(served_row_kept(s, &prompt[static_cast<size_t>(count)], count));
      out = cells(*s);
    };
    o.short_read = 3;
    read(got.reader_cells);
    if (!clear(*s)) return 1;
    o.short_read = 64;
    read(got.window_cells);
    return 0;
  });
  const auto [code, text] = run_family_in_process(o);
  err = text;
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(got.slot, 1) << err;
  EXPECT_NE(err.find("prefill 8 tokens in 2 chunks"), std::string::npos) << err;
  return got;
}

// Both picks are the reference's, and the read slot's drafter state at the chunk's positions
// agrees between the two reads, each key or value within `tolerance` of its head's largest.
void expect_served_reads(const ServedReads& r, const std::vector<int32_t>& prompt, size_t head, double tolerance,
                         const std::string& err) {
  ASSERT_EQ(r.picks.size(), 2u) << err;
  expect_reference(prompt, {r.picks[0]});
  EXPECT_EQ(r.picks[1], r.picks[0]);
  ASSERT_FALSE(r.reader_cells.empty()) << "the read slot's drafter state could not be read";
  ASSERT_EQ(r.reader_cells.size(), r.window_cells.size());
  EXPECT_LT(cell_error_of(r.reader_cells, r.window_cells, head), tolerance);
}

// DFlash 2: the slot's own rings (not the solo drafter's, which a one-card engine without slots
// reads) hold the chunk's keys and values as the windows leave them.
TEST_F(PromptTaps, AServedChunkReadThroughTheReaderFillsTheSlotsRingsAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9, 40};
  const auto d = [](qs::QfnSession& s) -> q::Dflash2Drafter* { return s.engine->refs.dflash2; };
  std::string err;
  const ServedReads r = served_reads(
      pack, "dflash2", prompt,
      [&](qs::QfnSession& s) { return d(s) ? ring_cells(*d(s), s.slot, 9) : std::vector<float>{}; },
      [&](qs::QfnSession& s) { return d(s) != nullptr && clear_rings(*d(s), s.slot); }, err);
  // The tolerance of the generate read above (1.6e-2 here).
  expect_served_reads(r, prompt, 128, 3e-2, err);
}

// MTP with batch slots: the chunk's rows go through the draft layer into the slot's own K/V
// store, which then holds them as the windows' kept rows leave it. The store is read by itself:
// the live K/V moves to slot 0's store and is zeroed, and the slot's store is loaded back.
TEST_F(PromptTaps, AServedChunkReadThroughTheReaderFeedsTheSlotsDraftStoreAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9, 40};
  // The slot's store alone in the live K/V, with the rows it keeps run through the draft layer.
  const auto live = [](qs::QfnSession& s) -> q::MtpDrafter* {
    q::MtpDrafter* m = s.engine->refs.mtp;
    std::string why;
    if (m == nullptr || !m->flush_store(s.slot, why) || !m->swap_kv(0, why) || !draft_cells::clear_cells(*m) ||
        !m->swap_kv(s.slot, why)) {
      ADD_FAILURE() << "slot " << s.slot << "'s K/V store: " << why;
      return nullptr;
    }
    return m;
  };
  std::string err;
  const ServedReads r = served_reads(
      pack, "mtp", prompt,
      [&](qs::QfnSession& s) {
        q::MtpDrafter* m = live(s);
        return m ? draft_cells::draft_cells(*m, 9) : std::vector<float>{};
      },
      [&](qs::QfnSession& s) {
        q::MtpDrafter* m = live(s);
        if (m == nullptr || !draft_cells::clear_cells(*m)) return false;
        m->mark_rows(0, 9);  // the zeros go back into the store at the next swap
        return true;
      },
      err);
  // The tolerance of the prompt reader's rows against the windows' for the draft layer
  // (PromptDrafter: the reader's streams packed to 16 bits between layers; 1.5e-2 here).
  expect_served_reads(r, prompt, 256, 3e-2, err);
}

}  // namespace
}  // namespace prompt_taps_cases
}  // namespace trevik::test
