/*
 * Loads small generated qwen35 packs on an emulated card and checks what the session layer reports
 * and allocates: fixed answers, refusals, KV backing in its pooled, owned, int8 and page-locked
 * layouts, GDN state buffers, MTP drafting and the card chain. Each test writes a pack through the
 * fixture's folder, turns its path into a load request and builds a Loaded, which plans and
 * finishes the model and its sessions. The tests then read the session's card and the model's
 * settings directly, and some change them in place to reach a limit. A Loaded lives inside the
 * test body, so it is gone before the fixture's folder and cards.
 */
#include "dense/session.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen35/loaded.h"
#include "pack/load_plan.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/emulated_cards.h"

namespace trevik::dense {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

// Every request has a 4096-position context, the number behind the sizes expected below. Passing
// false for pool sets kv_pool to 0, which gives each session its own arena.
model::LoadRequest request_for(const std::string& path, int32_t slots, bool pool = true) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 4096;
  r.slots = slots;
  r.kv_pool = pool ? 1 : 0;
  return r;
}

// A planned and finished model with its sessions (no weight copies).
struct Loaded {
  // Declared before the sessions, so that it is destroyed after them: the sessions work on the
  // model this object holds.
  models::qwen35::Loaded loaded;
  model::SessionList sessions;
  model::Result result;

  // finish_load runs only when the plan succeeded, so the message reported is that of the first
  // step that failed. A failure is recorded but does not stop the test, since a constructor cannot
  // use the ASSERT macros.
  explicit Loaded(const model::LoadRequest& request) {
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    result = loaded.plan(request, plan, sessions);
    if (result.ok()) result = loaded.finish_load(request, sessions);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.code, 0) << result.message;
  }
  ~Loaded() { sessions.clear(); }
  Model& model() { return *loaded.model; }
  model::BatchSession& session(size_t i) { return static_cast<model::BatchSession&>(*sessions.at(i)); }
};

// A hybrid model that the geometry rules accept: a GDN layer, then an attention layer.
Qwen35Shape hybrid() {
  Qwen35Shape s;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  return s;
}

class DenseSession : public ::testing::Test {
 protected:
  test::ProductScope products;
  test::PackFolder folder;
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:4g"};
};

TEST_F(DenseSession, IdentityAndFixedAnswers) {
  Loaded l(request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 1));
  model::BatchSession& s = l.session(0);
  EXPECT_STREQ(s.name(), "qwen35");
  EXPECT_EQ(s.batch_rows(), 128);
  EXPECT_EQ(s.context_limit(), 4096);
  EXPECT_EQ(s.max_context(), 4096);
  EXPECT_EQ(s.batch_state(), &l.model().graphs);
  EXPECT_EQ(s.stream(), session_card(s)->stream);
  EXPECT_FALSE(s.drafting());
  EXPECT_TRUE(s.batch_ready());
  EXPECT_TRUE(s.batch_graphs());
  EXPECT_EQ(s.window_rows(), 1);
  EXPECT_EQ(s.cells_bytes(0), 0);
  // The one attention layer keeps 512 bytes of K and 512 of V per position, so ten positions count
  // 10240 bytes.
  EXPECT_EQ(s.cells_bytes(10), 10 * 1024);
  model::DecodeRequest window;
  // A default request has a count of 0. A decode window refuses that with a message, while a
  // prompt chunk of no tokens succeeds.
  EXPECT_EQ(s.decode_window(window).message, "qwen35: a decode window of 0 rows");
  model::PrefillRequest chunk;
  EXPECT_EQ(s.prefill_chunk(chunk).code, 0) << "an empty prompt reads nothing";
}

// The load itself succeeds with such a shape; the refusal comes with code 1 and the same message
// from both the decode window and the prompt chunk.
TEST_F(DenseSession, ProductsThisBuildLacksAreRefusedAtTheWindow) {
  Qwen35Shape shape;
  shape.moe = true;
  Loaded l(request_for(folder.write(qwen35_pack_spec(shape)), 1));
  model::BatchSession& s = l.session(0);
  const int32_t token = 1;
  model::DecodeRequest window;
  window.tokens = &token;
  window.count = 1;
  model::Result r = s.decode_window(window);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.message,
      "qwen35moe: routed experts other than 2048 wide with up to 256 experts 512 wide are not built yet");
  model::PrefillRequest chunk;
  chunk.ids = &token;
  chunk.count = 1;
  r = s.prefill_chunk(chunk);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.message,
      "qwen35moe: routed experts other than 2048 wide with up to 256 experts 512 wide are not built yet");
}

TEST_F(DenseSession, BackingReleasingAndThePoolLine) {
  // Read before the inner scope, so that the last check sees whether destroying the model and
  // sessions gave back every device byte.
  const size_t before = test::device_free();
  {
    Loaded l(request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 2));
    Model& m = l.model();
    model::BatchSession& s = l.session(0);
    SessionCard& card = *session_card(s);
    EXPECT_EQ(s.kv_backed_bytes(), 0);
    EXPECT_EQ(card.kv.extra_bytes, kPoolFixedCharge);
    EXPECT_EQ(m.slot_own_bytes, kv_full_bytes(card.kv));

    // More than the context backs exactly the context.
    ASSERT_EQ(s.back_positions(5000).code, 0);
    // The request for 5000 positions is cut to the 4096 of the context instead of failing.
    EXPECT_EQ(card.kv.backed_positions, 4096);
    EXPECT_GT(s.kv_backed_bytes(), 0);
    const uint64_t used = m.kv_pool.used;
    // The pool is charged for the backed cells plus one fixed amount per backed session, which
    // kv_backed_bytes leaves out.
    EXPECT_EQ(used, static_cast<uint64_t>(s.kv_backed_bytes()) + kPoolFixedCharge);
    const std::string line = s.pool_line();
    char want[200];
    std::snprintf(want, sizeof want,
                  "KV pool %.0f of %.0f MiB free, this slot backs 4096 positions (%.0f MiB)",
                  static_cast<double>(m.kv_pool_bytes() - used) / 1048576.0,
                  static_cast<double>(m.kv_pool_bytes()) / 1048576.0,
                  static_cast<double>(s.kv_backed_bytes()) / 1048576.0);
    EXPECT_EQ(line, want);

    // A pool too small for the second session's positions: code 3, the first keeps its cells.
    model::BatchSession& t = l.session(1);
    const uint64_t need = session_card(t)->kv.need_bytes(100);
    // One byte less than session 1 needs. The message shifts both numbers down to whole MiB, so a
    // need of exactly 4 MiB would read as 3 free and 4 needed.
    m.kv_pool.limit.store(used + need - 1);
    const model::Result r = t.back_positions(100);
    EXPECT_EQ(r.code, model::Result::kNoFit);
    EXPECT_EQ(r.message, "qwen35: the KV pool has no room for 100 positions (" +
                             std::to_string((need - 1) >> 20) + " MiB free, " + std::to_string(need >> 20) +
                             " MiB needed)");
    EXPECT_EQ(session_card(t)->kv.backed_positions, 0);
    EXPECT_EQ(card.kv.backed_positions, 4096);
    // With exactly the needed bytes free the same call succeeds, so the limit itself may be
    // reached.
    m.kv_pool.limit.store(used + need);
    EXPECT_EQ(t.back_positions(100).code, 0);

    // Releasing to fewer positions, then to none: the fixed charge goes with the last.
    s.release_positions(1000);
    EXPECT_EQ(card.kv.backed_positions, 1000);
    s.release_positions(0);
    EXPECT_EQ(card.kv.backed_positions, 0);
    EXPECT_EQ(s.kv_backed_bytes(), 0);
    // Session 0 now holds neither cells nor its fixed charge; what remains is exactly what session
    // 1 took for its 100 positions.
    EXPECT_EQ(m.kv_pool.used, need);
  }
  EXPECT_EQ(test::device_free(), before);
}

TEST_F(DenseSession, WithoutThePoolTheArenaHoldsTheWholeContext) {
  Loaded l(request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 2, false));
  model::BatchSession& s = l.session(0);
  SessionCard& card = *session_card(s);
  // Without a pool the answer is -1, which tells this case from a pooled session that backs
  // nothing yet and answers 0.
  EXPECT_EQ(s.kv_backed_bytes(), -1);
  EXPECT_EQ(s.pool_line(), "");
  EXPECT_EQ(s.back_positions(100).code, 0);
  EXPECT_TRUE(card.kv.arrays.empty());
  EXPECT_TRUE(card.arena.owned);
  ASSERT_EQ(card.k_layers.size(), 1u);
  // V starts right behind the K cells of all 4096 positions at 512 bytes each, 2097152 bytes
  // further on.
  EXPECT_EQ(static_cast<char*>(card.v_layers[0]) - static_cast<char*>(card.k_layers[0]), 4096 * 512);
  EXPECT_EQ(card.kv_planes[0].k, nullptr);
  // No position reaches this start, so no cell counts as streamed.
  EXPECT_EQ(card.kv_stream[0].start, INT64_MAX);
  EXPECT_NE(card.logits, nullptr);
  EXPECT_NE(card.commit_rows, nullptr);
  EXPECT_EQ(card.rec_state, nullptr);
  EXPECT_EQ(l.model().kv_pool_bytes(), 0u);
}

TEST_F(DenseSession, QuantizedPlanesInThePool) {
  model::LoadRequest r = request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 1);
  r.kv = "int8";
  Loaded l(r);
  SessionCard& card = *session_card(l.session(0));
  ASSERT_EQ(card.kv_planes.size(), 1u);
  const kernels::KvInt8& p = card.kv_planes[0];
  // K codes, V codes and two scale rows side by side in one position row of 256 + 256 + 16 + 16 bytes.
  EXPECT_EQ(p.row_stride, 544);
  EXPECT_EQ(static_cast<char*>(p.v) - static_cast<char*>(p.k), 256);
  EXPECT_EQ(static_cast<char*>(p.k_scale) - static_cast<char*>(p.k), 512);
  EXPECT_EQ(static_cast<char*>(p.v_scale) - static_cast<char*>(p.k), 528);
  EXPECT_EQ(p.fp4, 0);
  EXPECT_EQ(card.k_layers[0], nullptr);
  // The count takes 8 bytes of scales for each of K and V, 528 in all, while the row stride gives
  // each scale row 16 bytes and comes to 544.
  EXPECT_EQ(l.session(0).cells_bytes(1), 2 * (256 + 8));
}

TEST_F(DenseSession, StreamedKvLivesInPageLockedMemory) {
  model::LoadRequest r = request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 1);
  r.kv_resident = 1024;  // turns the pool off
  Loaded l(r);
  SessionCard& card = *session_card(l.session(0));
  EXPECT_TRUE(card.kv.arrays.empty());
  ASSERT_NE(card.kv_host, nullptr);
  const kernels::KvFar& far = card.kv_stream[0];
  // The first 1024 positions stay resident, and the other 3072 of the 4096 lie in host memory, K
  // first. V follows after 3072 rows of 256 two-byte values, 1572864 bytes on.
  EXPECT_EQ(far.start, 1024);
  EXPECT_EQ(far.k16, card.kv_host);
  EXPECT_EQ(static_cast<char*>(far.v16) - static_cast<char*>(far.k16), 2 * 3072 * 256);
}

TEST_F(DenseSession, OnlyTheFirstPooledSessionHasTheAlternateState) {
  const std::string path = folder.write(qwen35_pack_spec(hybrid()));
  {
    Loaded l(request_for(path, 3));
    ASSERT_EQ(l.sessions.size(), 3u);
    EXPECT_EQ(l.model().n_gdn_local, 1);
    const SessionCard& first = *session_card(l.session(0));
    EXPECT_NE(first.rec_state, nullptr);
    EXPECT_NE(first.rec_alt, nullptr);
    EXPECT_EQ(first.rec_base, first.rec_state);
    // The two terms are 24576 and 524288, together 548864 floats for the single GDN layer.
    EXPECT_EQ(first.rec_floats, 128 * 64 * 3 + 128 * 32 * 128);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_NE(session_card(l.session(i))->rec_state, nullptr);
      EXPECT_EQ(session_card(l.session(i))->rec_alt, nullptr);
    }
    EXPECT_EQ(l.model().pool_sessions, 3);
  }
  {
    // Without the pool every session gets an alternate state, not just the first.
    Loaded l(request_for(path, 2, false));
    for (size_t i = 0; i < 2; ++i) {
      const SessionCard& card = *session_card(l.session(i));
      EXPECT_NE(card.rec_alt, nullptr);
      // Filled with ones, so that the zeros checked below can only have come from the device copy.
      // The 64 bytes are 16 floats.
      std::vector<float> state(16, 1.0f);
      ASSERT_EQ(cudaMemcpy(state.data(), card.rec_state, 64, cudaMemcpyDeviceToHost), cudaSuccess);
      for (float v : state) EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST_F(DenseSession, MtpHeadBuffersAndDrafting) {
  Qwen35Shape shape;
  shape.mtp = true;
  model::LoadRequest r = request_for(folder.write(qwen35_pack_spec(shape)), 1);
  r.use_drafter = true;
  r.spec = 16;
  {
    Loaded l(r);
    model::BatchSession& s = l.session(0);
    EXPECT_EQ(l.model().settings.drafter, 1);
    EXPECT_TRUE(l.model().weights.has_mtp);
    EXPECT_TRUE(s.drafting());
    EXPECT_EQ(s.window_rows(), 16);
    EXPECT_TRUE(s.batch_ready());
    // The setting is changed after the load, which works because window_rows and batch_ready read
    // it at each call.
    l.model().settings.spec = 20;  // a wider window (a 5120-wide model's)
    EXPECT_EQ(s.window_rows(), 20);
    EXPECT_FALSE(s.batch_ready());  // 20 rows do not fit the batch pipeline
    l.model().settings.spec = 40;
    // A window is capped at 32 rows, whatever wider value the settings hold.
    EXPECT_EQ(s.window_rows(), 32);
    const SessionCard& card = *session_card(s);
    EXPECT_NE(card.mtp_kv[0], nullptr);
    EXPECT_NE(card.mtp_tok, nullptr);
    // The MTP head's own fp16 K and V count with every cell.
    EXPECT_EQ(s.cells_bytes(1), 1024 + 1024);
  }
  // The drafter is still requested here, but with a spec of 0 the session does not draft and its
  // windows are one row. The first model was destroyed with its block.
  r.spec = 0;
  Loaded l(r);
  EXPECT_EQ(l.session(0).window_rows(), 1);
  EXPECT_FALSE(l.session(0).drafting());
}

}  // namespace
}  // namespace trevik::dense

namespace trevik::dense {
namespace {

TEST_F(DenseSession, CommitWaitsOverASplitChainAndTeardown) {
  Loaded l(request_for(folder.write(qwen35_pack_spec(Qwen35Shape{})), 1));
  auto* s = static_cast<Session*>(&l.session(0));
  std::string error;
  EXPECT_TRUE(s->settle_commit_waits(error));  // nothing owed
  // Seven further cards may wait; an eighth is one card too many.
  SessionCard* tail = &s->card;
  for (int i = 0; i < 8; ++i) {
    // The cards are allocated with new because the session owns its chain and deletes them at
    // teardown.
    tail->next = new SessionCard;
    tail = tail->next;
    tail->device = 0;
  }
  s->commit_waits_owed = true;
  EXPECT_FALSE(s->settle_commit_waits(error));
  EXPECT_EQ(error, "qwen35: a layer split runs on at most 8 cards");
  // A refused call leaves the debt standing, so the waits can still be settled once the chain is
  // short enough.
  EXPECT_TRUE(s->commit_waits_owed);
  SessionCard* seventh = s->card.next;
  // Six steps from the first further card reach the seventh, the last one allowed.
  for (int i = 0; i < 6; ++i) seventh = seventh->next;
  delete seventh->next;
  // The link must be cleared after the delete, or the next walk over the chain and the teardown
  // would follow a freed card.
  seventh->next = nullptr;
  EXPECT_TRUE(s->settle_commit_waits(error)) << error;
  EXPECT_FALSE(s->commit_waits_owed);

  cudaStream_t current = nullptr;
  // The handoff leaves current, null before the call, on the stream handed to.
  EXPECT_TRUE(stream_handoff(s->card.stream, s->card.aux_stream, s->card.ev_aux, current));
  EXPECT_EQ(current, s->card.aux_stream);
  EXPECT_EQ(fail_result("x").code, model::Result::kFailed);

  // The session takes its further cards with it, and without tree windows it logs nothing.
  testing::internal::CaptureStderr();
  // After this s points to a destroyed session and must not be used. The clear in Loaded's
  // destructor then finds an empty list.
  l.sessions.clear();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace trevik::dense
