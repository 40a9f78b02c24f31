// The served prompt reader set up once and laid out again when its buffers move: a read in
// memory of its own, then (the prompt settled, the reserve raised) one in lent cache slots,
// which lays the kept reader out there without another set-up, on the same stream and Gemm,
// and gives the rows of the first read and of a reader set up in those slots, bit for bit. A
// relayout the reader refuses (slots too few for its regions) ends the read with the reader's
// text, lends nothing and leaves the residency table as it was. Reads of 4 tokens in a layout
// for 8 (the cheapest that takes the reader).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_reader_relayout_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// The MoE pack of the loan read's test: 28 experts a layer, all profiled into VRAM, a cache
// whose top slots hold an 8-token chunk's buffers.
constexpr int64_t kLayers = 4, kExperts = 28;

class ServeReaderRelayout : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(ServeReaderRelayout, MovedBuffersLayTheKeptReaderOutAgainAndARefusalEndsTheRead) {
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;

  q::Options o;
  ASSERT_TRUE(full_serve_options(pack, tree_.path("experts.prof"), kLayers, kExperts, o, error)) << error;
  o.short_read = 3;  // low, so that the cheap chunk takes the prompt reader
  o.prefill_given = true;
  o.prefill_chunk = 8;
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9};

  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr || s->engine->prompt_cards.size() != 1 || s->engine->refs.vram_slot_of == nullptr) {
      ADD_FAILURE() << "no qwen4exp session with a prompt card over the cache";
      return 1;
    }
    qs::QfnEngine& e = *s->engine;
    qs::PromptCard& card = e.prompt_cards.front();
    card.lent_first = 0;  // the whole cache may lend
    const core::ExpertCache& cache = *e.refs.cache;
    // Each read's final rows (4 streams of the model's width per token), as the reader hands them on.
    const size_t row_floats = static_cast<size_t>(4 * e.refs.shape.hidden);
    std::vector<float> rows;
    e.read_rows = [&](q::Prefill&, const float* d, int64_t n, int64_t pos, std::string&) {
      rows.resize(static_cast<size_t>(pos + n) * row_floats);
      return cudaMemcpy(rows.data() + static_cast<size_t>(pos) * row_floats, d,
                        static_cast<size_t>(n) * row_floats * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    const auto read = [&]() {
      rows.clear();
      model::PrefillRequest chunk;
      chunk.ids = prompt.data();
      chunk.count = 4;
      chunk.start = 0;
      chunk.remaining = 4;
      return s->prefill_chunk(chunk);
    };
    const int64_t setups = e.reader_layouts, relayouts = e.reader_relayouts;

    // 1. Memory of its own (no reserve): the reader is set up there.
    e.opts.vram_reserve_mib = 0;
    model::Result r = read();
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(card.laid_own);
    EXPECT_EQ(e.reader_layouts - setups, 1);
    const std::vector<float> own_rows = rows;
    EXPECT_EQ(own_rows.size(), 4 * row_floats);
    // The prompt settles: the own buffer goes, the reader stays set up for its chunk.
    s->warm_up();
    EXPECT_EQ(card.own_buffer, nullptr);
    EXPECT_FALSE(e.reader.laid);
    EXPECT_EQ(e.reader.capacity, 8);
    if (e.reader.prefill == nullptr) {
      ADD_FAILURE() << "the reader is gone";
      return 1;
    }
    const cudaStream_t stream = e.reader.stream;
    const auto* gemm = e.reader.prefill->state().gemm.get();

    // 2. A reserve no card has: the read lends the cache's top slots and the kept reader is laid
    // out there, its workspaces at the front of the lent block and its rows inside it.
    e.opts.vram_reserve_mib = int64_t{1} << 30;
    r = read();
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_FALSE(card.laid_own);
    EXPECT_FALSE(card.lent.empty());
    EXPECT_EQ(e.reader_layouts - setups, 1) << "the moved buffers set the reader up again";
    EXPECT_EQ(e.reader_relayouts - relayouts, 1);
    EXPECT_EQ(e.reader.stream, stream);
    EXPECT_EQ(e.reader.prefill->state().gemm.get(), gemm);
    if (card.lent_now < 0) {
      ADD_FAILURE() << "the read lent no slot";
      return 1;
    }
    const auto* lent = static_cast<const uint8_t*>(cache.slot_ptr(card.lent_now));
    const uint64_t lent_span = static_cast<uint64_t>(qs::lent_bytes(cache, card.lent_now, cache.slot_bytes));
    const auto inside = [&](const void* at) {
      const auto* p = static_cast<const uint8_t*>(at);
      return p >= lent && p < lent + lent_span;
    };
    EXPECT_EQ(static_cast<const void*>(e.reader.prefill->state().gemm_half), static_cast<const void*>(lent));
    EXPECT_TRUE(inside(e.reader.prefill->state().residual));
    const std::vector<float> relaid_rows = rows;
    EXPECT_EQ(relaid_rows.size(), own_rows.size());
    EXPECT_TRUE(relaid_rows.size() == own_rows.size() &&
                std::memcmp(relaid_rows.data(), own_rows.data(), own_rows.size() * 4) == 0)
        << "the relaid reader's rows differ from the own buffer's";

    // 3. A reader set up in the same lent slots (the loan stands; the kept reader stopped).
    e.release_reader();
    r = read();
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(e.reader_layouts - setups, 2);
    EXPECT_EQ(static_cast<const void*>(e.reader.prefill->state().gemm_half), static_cast<const void*>(lent));
    EXPECT_TRUE(rows.size() == relaid_rows.size() &&
                std::memcmp(rows.data(), relaid_rows.data(), rows.size() * 4) == 0)
        << "a reader set up in the slots reads other rows than the relaid one";

    // 4. The slots go back; the next loan is planned from half the bytes the buffers take, so
    // the block is too small for them: the kept reader refuses it, the read ends with that text,
    // nothing is lent and the reader is not set up anew.
    s->warm_up();
    EXPECT_TRUE(card.lent.empty());
    const std::vector<int32_t> residency = *e.refs.vram_slot_of;
    const auto measured = card.chunk_bytes;
    card.chunk_bytes = [measured](int64_t tokens) { return measured(tokens) / 2; };
    const int64_t before_refusal = e.reader_layouts;
    r = read();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message, "prefill: device buffers for a chunk of 8 tokens do not fit");
    EXPECT_EQ(e.reader_layouts, before_refusal) << "the refused relayout was followed by a set-up";
    EXPECT_TRUE(card.lent.empty());
    EXPECT_EQ(card.loan_chunk, 0);
    EXPECT_EQ(*e.refs.vram_slot_of, residency);
    EXPECT_FALSE(e.reader.laid);
    EXPECT_EQ(e.reader.capacity, 0) << "a reader without a layout is kept";
    card.chunk_bytes = measured;
    e.read_rows = nullptr;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
}

}  // namespace
}  // namespace serve_reader_relayout_cases
}  // namespace trevik::test
