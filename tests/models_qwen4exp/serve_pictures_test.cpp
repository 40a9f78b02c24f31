// Pictures in the qwen4exp serve engine: a slot's spans in its row block of the image position
// table (the grid's entries on the card, the blocks the table holds, the context's end), span
// tables from a checkpoint header refused whole, a picture's rows read into a slot and the next
// window held to the reference forward pass fed the same rows and rotary positions (also after a
// grid whose rows shift the text after it, and in a later conversation without pictures), later
// text chunks that keep or drop the picture, picture files through the encoder, and the image
// encoder's loan of the top expert-cache slots with their refill, which keeps lent every entry
// whose copy did not land.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/bmp_picture.h"
#include "../support/forwarding_expert_source.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/quiet_expert_source.h"
#include "../support/temp_tree.h"
#include "core/checkpoint_transfer.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "kernels/dense/rope.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/images.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "vision/input/picture.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_pictures_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
using Entry = std::array<int32_t, 3>;

constexpr const char* kOutside = "image positions: a span outside the table";

// A source over blobs of its own, one of which it may refuse to hand out.
class Blobs final : public QuietExpertSource {
 public:
  Blobs(int64_t experts, int64_t bytes) : experts_(experts) {
    for (int64_t e = 0; e < experts; ++e) {
      blobs_.emplace_back(static_cast<size_t>(bytes));
      for (int64_t i = 0; i < bytes; ++i) blobs_.back()[static_cast<size_t>(i)] = static_cast<uint8_t>(e * 37 + i * 11 + 1);
    }
  }
  int64_t missing = -1;
  const void* blob(int64_t, int64_t e) override {
    return e == missing || e < 0 || e >= experts_ ? nullptr : blobs_[static_cast<size_t>(e)].data();
  }

 private:
  int64_t experts_;
  std::vector<std::vector<uint8_t>> blobs_;
};

// A source that hands out another's blobs except one expert's.
class MissingOne final : public ForwardingExpertSource {
 public:
  MissingOne(core::ExpertSource& inner, int64_t layer, int64_t expert)
      : ForwardingExpertSource(inner), layer_(layer), expert_(expert) {}
  const void* blob(int64_t l, int64_t e) override { return l == layer_ && e == expert_ ? nullptr : inner_.blob(l, e); }

 private:
  int64_t layer_, expert_;
};

std::vector<uint8_t> slot_bytes(const core::ExpertCache& cache, int64_t slot, int64_t bytes) {
  std::vector<uint8_t> got(static_cast<size_t>(bytes));
  EXPECT_EQ(cudaMemcpy(got.data(), cache.slot_ptr(slot), got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  return got;
}

// The refill of lent slots: a walk that stops at an expert without its host copy, or at a slot
// the cache does not have, gives back only the entries queued before it (their copies landed),
// keeps the others lent and listed, and a later refill gives those back too.
TEST(PictureLoan, AFailedRefillKeepsTheUnlandedEntriesLent) {
  constexpr int64_t kExperts = 4, kBlob = 256;
  struct Case {
    const char* what;
    int64_t missing;           // the expert without a host copy (-1: none)
    int32_t bad_slot_entry;    // the lent entry whose slot the cache lacks (-1: none)
    size_t landed;             // entries given back by the failed refill
  };
  const Case cases[] = {
      {"the second entry has no host copy", 1, -1, 1},
      {"the first entry's slot is outside the cache", -1, 0, 0},
      {"the third entry has no host copy", 2, -1, 2},
  };
  for (const Case& k : cases) {
    core::ExpertCache cache;
    std::string error;
    ASSERT_TRUE(cache.create(kExperts, 1, kExperts, kBlob, error)) << error;
    Blobs source(kExperts, kBlob);
    qs::PromptCard card;
    card.cache = &cache;
    card.layer_end = 1;
    // Every expert in slot 3 - e, then lent.
    std::vector<int32_t> table(kExperts);
    for (int32_t e = 0; e < kExperts; ++e) qs::set_residency(table, &cache, kExperts, e, kExperts - 1 - e);
    ASSERT_TRUE(qs::mark_loan(card, 0, table, kExperts));
    ASSERT_EQ(card.lent.size(), static_cast<size_t>(kExperts));
    // The walk order is the list's: experts 0, 1, 2, 3.
    if (k.bad_slot_entry >= 0) card.lent[static_cast<size_t>(k.bad_slot_entry)].slot = 99;
    source.missing = k.missing;
    const std::vector<qs::LentEntry> lent = card.lent;
    error.clear();
    EXPECT_FALSE(qs::refill_lent(card, source, {}, table, kExperts, error)) << k.what;
    EXPECT_FALSE(error.empty()) << k.what;
    if (k.missing >= 0) {
      EXPECT_EQ(error, "expert " + std::to_string(k.missing) + " of layer 0 has no host copy");
    }
    ASSERT_EQ(card.lent.size(), lent.size() - k.landed) << k.what;
    for (size_t i = 0; i < lent.size(); ++i) {
      const int32_t index = lent[i].index;
      if (i < k.landed) {
        EXPECT_EQ(table[static_cast<size_t>(index)], lent[i].slot) << k.what << " " << i;
        EXPECT_EQ(cache.slot_of(0, index), lent[i].slot) << k.what << " " << i;
        const std::vector<uint8_t> got = slot_bytes(cache, lent[i].slot, kBlob);
        EXPECT_EQ(std::memcmp(got.data(), source.blob(0, index), kBlob), 0) << k.what << " " << i;
      } else {
        EXPECT_EQ(table[static_cast<size_t>(index)], -1) << k.what << " " << i;
        EXPECT_EQ(cache.slot_of(0, index), -1) << k.what << " " << i;
        EXPECT_EQ(card.lent[i - k.landed].index, index) << k.what << " " << i;
      }
    }
    if (k.bad_slot_entry >= 0) continue;
    // The source mended: the rest comes back.
    source.missing = -1;
    EXPECT_TRUE(qs::refill_lent(card, source, {}, table, kExperts, error)) << error;
    EXPECT_TRUE(card.lent.empty());
    for (int32_t e = 0; e < kExperts; ++e) {
      EXPECT_EQ(table[static_cast<size_t>(e)], kExperts - 1 - e);
      const std::vector<uint8_t> got = slot_bytes(cache, kExperts - 1 - e, kBlob);
      EXPECT_EQ(std::memcmp(got.data(), source.blob(0, e), kBlob), 0) << k.what << " " << e;
    }
  }
}

TEST(PictureLoan, PictureTokens) {
  EXPECT_EQ(qs::picture_tokens(1024, 1024), 1024);
  EXPECT_EQ(qs::picture_tokens(64, 64), 4);
  EXPECT_EQ(qs::picture_tokens(64, 32), 2);
  EXPECT_EQ(qs::picture_tokens(10, 10), 1);  // at least one
}

// The running-state header of a slot with these marks and spans.
std::vector<uint8_t> header_with(const std::vector<qs::ImageSpan>& spans, int32_t count) {
  std::vector<uint8_t> h = qs::state_header(5, 6);
  std::memcpy(h.data() + 8, &count, 4);
  for (size_t i = 0; i < spans.size(); ++i) std::memcpy(h.data() + 12 + i * 16, &spans[i], 16);
  return h;
}

class ServePictures : public StageTest {
 protected:
  TempTree tree_;
};

// One started engine of the dense pack with image input: the grid's entries reach the card and
// the table binds at the slot's rows; the blocks run out; the context's end; refused span tables
// change nothing; a checkpoint keeps the spans before its position; after a picture's rows the
// next window gives the reference's id; after a grid of two rows the windows turn the text at its
// shifted positions with the graphs captured before, and a later conversation on the slot turns
// at plain positions again.
TEST_F(ServePictures, SlotsHoldPicturesInTheirRowsOfThePositionTable) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  const tools::packgen::PackSpec& described = qwen4exp_full_description();
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  q::Options o;
  o.model = pack;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.vision_in_process = true;  // the image position table without an encoder of its own
  o.max_context = 256;
  const int64_t P = o.max_context + 64;
  const qwen4exp_ref::Forward f(described, qwen4exp_ref::Shape{});
  // Two text tokens before each picture, which starts at 2 (each prompt row costs about a
  // window's share of the test).
  const std::vector<int32_t> text = {7, 22};
  const int32_t picture_at = static_cast<int32_t>(text.size());
  const int32_t next = 9;
  constexpr int32_t kColumns = 16;
  std::vector<std::vector<float>> picture;
  int32_t pick = -1;
  std::vector<float> served;
  bool reached = false;
  // The two-row grid's conversation and the later one without pictures: each window row's pick,
  // logits and the rotary position word its graph read.
  constexpr int32_t kGridColumns = 8, kGridRows = 2, kGrid = kGridColumns * kGridRows;
  constexpr int32_t kShift = std::max(kGridColumns, kGridRows) - kGrid;  // -8
  const int32_t after = picture_at + kGrid;  // the first position after the grid
  const std::vector<int32_t> later_text = {3, 50};  // one window of two rows
  const int32_t later_at = static_cast<int32_t>(later_text.size());
  struct Row {
    int32_t input = -1, pick = -1, word = -1;
    std::vector<float> logits;
  };
  std::vector<std::vector<float>> grid_rows;
  std::vector<Row> grid_served, later_served;
  int32_t captures = 0;

  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
      if (s == nullptr) {
        ADD_FAILURE() << "not a qwen4exp session";
        return;
      }
      qs::QfnEngine& e = *s->engine;
      if (!e.image_input() || e.refs.image_positions_dev == nullptr) {
        ADD_FAILURE() << "no image position table";
        return;
      }
      EXPECT_EQ(e.image_entries(), P);
      EXPECT_EQ(e.image_blocks(), 2);  // --max-running not given: block 0 and one of a slot's own
      auto* dev = static_cast<int32_t*>(e.refs.image_positions_dev);
      const auto device_block = [&](int32_t b) {
        std::vector<Entry> got(static_cast<size_t>(P));
        EXPECT_EQ(cudaMemcpy(got.data(), dev + b * P * 3, got.size() * sizeof(Entry), cudaMemcpyDeviceToHost), cudaSuccess);
        return got;
      };

      // The grid of 4 x 2 at 10 in the slot's own block, on the card.
      std::string why;
      ASSERT_TRUE(e.set_image_rows(0, {{10, 8, 4, 2}}, true, why)) << why;
      EXPECT_EQ(e.images_of(0).block, 1);
      EXPECT_EQ(e.images_of(0).base, P);
      const std::vector<Entry> block = device_block(1);
      for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(block[static_cast<size_t>(i)], (Entry{i, i, i}));
      for (int32_t j = 0; j < 8; ++j) EXPECT_EQ(block[static_cast<size_t>(10 + j)], (Entry{10, 10 + j / 4, 10 + j % 4}));
      EXPECT_EQ(block[18], (Entry{14, 14, 14}));
      EXPECT_EQ(device_block(0)[18], (Entry{18, 18, 18}));  // block 0 stays the identity
      e.bind_image_positions(0);
      EXPECT_EQ(kernels::image_positions(), dev + 3 * P);
      e.reset_image_positions();
      EXPECT_EQ(kernels::image_positions(), dev);
      // A second slot finds no free block; once the first gives its block up it takes it.
      EXPECT_FALSE(e.set_image_rows(1, {{3, 4, 2, 2}}, true, why));
      EXPECT_EQ(why, "no free rows of the image position table: 1 slots read pictures");
      EXPECT_TRUE(e.images_of(1).spans.empty());
      ASSERT_TRUE(e.set_image_rows(0, {{10, 8, 4, 2}}, false, why)) << why;
      EXPECT_EQ(e.images_of(0).block, 0);
      EXPECT_EQ(e.images_of(0).base, -4);  // the grid's shift: max(4, 2) - 8
      ASSERT_TRUE(e.set_image_rows(1, {{3, 4, 2, 2}}, true, why)) << why;
      EXPECT_EQ(e.images_of(1).block, 1);
      ASSERT_TRUE(e.set_image_rows(1, {}, false, why)) << why;

      // The table of --max-running 20: eight slots hold rows of their own, the ninth is refused.
      {
        std::vector<int32_t> host(static_cast<size_t>(P * 9 * 3));
        for (int64_t j = 0; j < P * 9; ++j)
          for (int k = 0; k < 3; ++k) host[static_cast<size_t>(j * 3 + k)] = static_cast<int32_t>(j % P);
        void* big = nullptr;
        ASSERT_EQ(cudaMalloc(&big, host.size() * 4), cudaSuccess);
        std::vector<int32_t>* kept_host = e.refs.image_positions;
        void* kept_dev = e.refs.image_positions_dev;
        e.refs.image_positions = &host;
        e.refs.image_positions_dev = big;
        EXPECT_EQ(e.image_blocks(), 9);
        for (int32_t slot = 0; slot < 8; ++slot) {
          EXPECT_TRUE(e.set_image_rows(slot, {{1, 2, 2, 1}}, true, why)) << slot << ": " << why;
          EXPECT_EQ(e.images_of(slot).block, slot + 1);
        }
        EXPECT_FALSE(e.set_image_rows(8, {{1, 2, 2, 1}}, true, why));
        EXPECT_EQ(why, "no free rows of the image position table: 8 slots read pictures");
        EXPECT_EQ(e.images_of(8).block, 0);
        for (int32_t slot = 0; slot < 8; ++slot) EXPECT_TRUE(e.set_image_rows(slot, {}, false, why)) << why;
        e.refs.image_positions = kept_host;
        e.refs.image_positions_dev = kept_dev;
        cudaFree(big);
      }

      // Span tables from a checkpoint header: each one that breaks a rule is refused whole, and
      // the slot's spans, block, base, marks and rows stay as they were.
      q::NativeState* state = e.slot_state(0);
      if (state == nullptr) {
        ADD_FAILURE() << "no slot state";
        return;
      }
      ASSERT_TRUE(e.set_image_rows(0, {{4, 4, 4, 1}}, true, why)) << why;
      state->token_hist = {40, 41};
      const std::vector<int32_t> host_before = *e.refs.image_positions;
      struct Refused {
        const char* what;
        std::vector<qs::ImageSpan> spans;
      };
      const int32_t Pi = static_cast<int32_t>(P);
      const Refused refused[] = {
          {"out of order", {{20, 4, 2, 2}, {2, 4, 2, 2}}},
          {"overlapping", {{2, 4, 2, 2}, {5, 4, 2, 2}}},
          {"a negative first position", {{-1, 4, 2, 2}}},
          {"no tokens", {{3, 0, 0, 0}}},
          {"one past the table", {{Pi - 3, 4, 2, 2}}},
          {"first + tokens past 32 bits", {{2147483000, 2147483000, 1, 1}}},
      };
      for (const Refused& r : refused) {
        const std::vector<uint8_t> header = header_with(r.spans, static_cast<int32_t>(r.spans.size()));
        EXPECT_FALSE(e.restore_state(0, 2, header, why)) << r.what;
        EXPECT_EQ(why, kOutside) << r.what;
        ASSERT_EQ(e.images_of(0).spans.size(), 1u) << r.what;
        EXPECT_EQ(e.images_of(0).spans[0].first, 4) << r.what;
        EXPECT_EQ(e.images_of(0).block, 1) << r.what;
        EXPECT_EQ(e.images_of(0).base, P) << r.what;
        EXPECT_EQ(state->token_hist[0], 40) << r.what;
        EXPECT_EQ(state->token_hist[1], 41) << r.what;
        EXPECT_EQ(*e.refs.image_positions, host_before) << r.what;
      }
      // A span that ends at the table's end is taken; a restore inside a picture keeps rows of its
      // own, one past every picture gives them up.
      EXPECT_TRUE(e.restore_state(0, Pi - 2, header_with({{Pi - 4, 4, 2, 2}}, 1), why)) << why;
      EXPECT_EQ(e.images_of(0).block, 1);
      EXPECT_EQ(state->token_hist[0], 5);
      EXPECT_TRUE(e.restore_state(0, 9, header_with({{2, 4, 2, 2}, {6, 3, 3, 1}}, 2), why)) << why;
      EXPECT_EQ(e.images_of(0).block, 0);
      EXPECT_EQ(e.images_of(0).base, -2);  // 2 - 4, and 3 - 3
      // A checkpoint keeps the spans that begin before its position.
      core::RunningStateRegions regions;
      ASSERT_TRUE(e.checkpoint(0, 6, true, regions, why)) << why;
      qs::StateHeader h;
      ASSERT_TRUE(qs::read_state_header(regions.leading, h, why)) << why;
      EXPECT_EQ(h.spans, 1);
      qs::ImageSpan kept{};
      std::memcpy(&kept, regions.leading.data() + 12, 16);
      EXPECT_EQ(kept.first, 2);
      EXPECT_EQ(kept.tokens, 4);

      // The context's end: a picture that ends at --max-context is read, one token more is refused
      // and leaves the spans alone.
      const size_t width = static_cast<size_t>(e.refs.shape.hidden);
      std::vector<float> two(2 * width, 0.01f);
      model::Result r = s->prefill_embeddings(two.data(), 2, o.max_context - 2, {2, 1});
      EXPECT_TRUE(r.ok()) << r.message;
      ASSERT_FALSE(e.images_of(0).spans.empty());
      EXPECT_EQ(e.images_of(0).spans.back().first, o.max_context - 2);
      r = s->prefill_embeddings(two.data(), 2, o.max_context - 1, {2, 1});
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.message, "qwen4exp: the picture passes the context");
      EXPECT_EQ(e.images_of(0).spans.back().first, o.max_context - 2);
      s->warm_up();

      // The conversation: two text tokens, a picture of sixteen columns in one row at 2, the
      // window of the next token at 18.
      model::PrefillRequest chunk;
      chunk.ids = text.data();
      chunk.count = static_cast<int32_t>(text.size());
      chunk.start = 0;
      chunk.remaining = chunk.count;
      r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_TRUE(e.images_of(0).spans.empty());  // a new conversation holds no pictures
      // The picture's rows: other tokens' embeddings, negated and turned, so that they are rows
      // no token of the prompt has.
      const qwen4exp_ref::Matrix embd = f.matrix("token_embd.weight");
      std::vector<float> rows(kColumns * width), row(width);
      for (size_t j = 0; j < kColumns; ++j) {
        embd.row(static_cast<int64_t>((3 + 11 * j) % 64), row.data());
        for (size_t i = 0; i < width; ++i) rows[j * width + i] = -row[(i + 7 * j + 5) % width];
        picture.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(j * width),
                             rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * width));
      }
      r = s->prefill_embeddings(rows.data(), kColumns, picture_at, {kColumns, 1});
      EXPECT_TRUE(r.ok()) << r.message;
      ASSERT_EQ(e.images_of(0).spans.size(), 1u);
      EXPECT_EQ(e.images_of(0).block, 1);
      EXPECT_EQ(kernels::image_positions(), dev);  // bound back after the read
      pick = served_row_kept(s, &next, picture_at + kColumns);
      served.resize(64);
      const model::Result copied = s->copy_logits(0, served.data());
      EXPECT_TRUE(copied.ok()) << copied.message;
      // The prompt settles: the spans stay, the row block is given up.
      s->warm_up();
      EXPECT_EQ(e.images_of(0).spans.size(), 1u);
      EXPECT_EQ(e.images_of(0).block, 0);
      EXPECT_EQ(e.images_of(0).base, 0);  // a grid of one row shifts nothing
      // A text chunk after the picture keeps it; one that starts where the picture starts drops it.
      const std::vector<int32_t> more = {4, 8};
      chunk.ids = more.data();
      chunk.count = 2;
      chunk.start = picture_at + 1 + kColumns;
      chunk.remaining = 2;
      r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(e.images_of(0).spans.size(), 1u);
      chunk.start = picture_at;
      r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_TRUE(e.images_of(0).spans.empty());

      // From here on every window replays a graph captured before: the windows' recordings are
      // counted.
      const auto body = e.verify.window_body;
      e.verify.window_body = [&captures, body](q::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string& why) {
        ++captures;
        if (body) return body(v, tokens, on, why);
        q::WindowBuilder builder(v, tokens, on, why);
        return builder.record();
      };
      struct Restore {
        q::VerifyEngine& v;
        std::function<bool(q::VerifyEngine&, int32_t, cudaStream_t, std::string&)> body;
        ~Restore() { v.window_body = body; }
      } restore{e.verify, body};
      // One window of the given rows at a position; each row's pick, logits and the rotary
      // position word of its first query head.
      const auto window = [&](const std::vector<int32_t>& in, int64_t at, std::vector<Row>& out) {
        std::vector<int32_t> picks(in.size(), -1);
        model::DecodeRequest w;
        w.tokens = in.data();
        w.count = static_cast<int32_t>(in.size());
        w.position = at;
        w.picks = picks.data();
        const model::Result got = s->decode_window(w);
        ASSERT_TRUE(got.ok()) << got.message;
        const auto* words = static_cast<const int32_t*>(e.verify.heads_map.host);
        for (size_t i = 0; i < in.size(); ++i) {
          Row row;
          row.input = in[i];
          row.pick = picks[i];
          row.word = words[i * static_cast<size_t>(e.verify.geometry.heads)];
          row.logits.resize(64);
          const model::Result copied = s->copy_logits(static_cast<int32_t>(i), row.logits.data());
          EXPECT_TRUE(copied.ok()) << copied.message;
          out.push_back(std::move(row));
        }
        int32_t kept = w.count;
        model::ModelSession* self = s;
        const model::Result k = s->keep_rows(&self, &kept, 1);
        EXPECT_TRUE(k.ok()) << k.message;
      };

      // A new conversation with a picture of eight columns in two rows at 2: the text after it
      // turns at its position + (max(8, 2) - 16). The window at 18 runs while the slot holds its
      // rows of the table (base P), the two-row window after the prompt settled (no block: the
      // base is the shift itself).
      chunk.ids = text.data();
      chunk.count = static_cast<int32_t>(text.size());
      chunk.start = 0;
      chunk.remaining = chunk.count;
      r = s->prefill_chunk(chunk);
      ASSERT_TRUE(r.ok()) << r.message;
      std::vector<float> grid(static_cast<size_t>(kGrid) * width);
      for (size_t j = 0; j < static_cast<size_t>(kGrid); ++j) {
        embd.row(static_cast<int64_t>((5 + 13 * j) % 64), row.data());
        for (size_t i = 0; i < width; ++i) grid[j * width + i] = -row[(i + 3 * j + 1) % width];
        grid_rows.emplace_back(grid.begin() + static_cast<std::ptrdiff_t>(j * width),
                               grid.begin() + static_cast<std::ptrdiff_t>((j + 1) * width));
      }
      r = s->prefill_embeddings(grid.data(), kGrid, picture_at, {kGridColumns, kGridRows});
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_EQ(e.images_of(0).block, 1);
      // The verify engine's table holds the slot's base for batch windows as well.
      ASSERT_GE(e.verify.slot_pos_offsets.size(), 1u);
      EXPECT_EQ(e.verify.slot_pos_offsets[0], P);
      window({next}, after, grid_served);
      s->warm_up();
      EXPECT_EQ(e.images_of(0).block, 0);
      EXPECT_EQ(e.images_of(0).base, kShift);
      EXPECT_EQ(e.verify.slot_pos_offsets[0], kShift);
      ASSERT_EQ(grid_served.size(), 1u);
      window({grid_served[0].pick, 17}, after + 1, grid_served);
      EXPECT_EQ(kernels::image_positions(), dev);  // the table stays bound at its start

      // A later conversation on the same slot without pictures: plain positions again.
      chunk.ids = later_text.data();
      chunk.count = later_at;
      chunk.start = 0;
      chunk.remaining = chunk.count;
      r = s->prefill_chunk(chunk);
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_TRUE(e.images_of(0).spans.empty());
      EXPECT_EQ(e.verify.slot_pos_offsets[0], 0);
      window({20, 40}, later_at, later_served);
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(picture.size(), static_cast<size_t>(kColumns));

  // The reference: the same ids, the picture's rows at 2..17 with their rotary positions
  // (temporal 2, row 2, column 2 + j), the text on its own positions.
  qwen4exp_ref::Pictures pictures;
  std::vector<int32_t> ids = text;
  ids.resize(static_cast<size_t>(picture_at + kColumns), 0);
  ids.push_back(next);
  pictures.rows.resize(ids.size());
  for (size_t t = 0; t < ids.size(); ++t) pictures.axes.push_back({static_cast<int64_t>(t), static_cast<int64_t>(t), static_cast<int64_t>(t)});
  for (int64_t j = 0; j < kColumns; ++j) {
    pictures.rows[static_cast<size_t>(picture_at + j)] = picture[static_cast<size_t>(j)];
    pictures.axes[static_cast<size_t>(picture_at + j)] = {picture_at, picture_at, picture_at + j};
  }
  const std::vector<double> lg = f.logits(ids, nullptr, &pictures);
  // The tie tolerance of the full pack's other served tests (1e-2: the engine's fp32 sums, FP8
  // hyper-connection read and fast exponentials are not modelled by the reference).
  qwen4exp_ref::expect_reference_id(lg.data() + (picture_at + kColumns) * 64, 64, pick, 1e-2,
                                    "the id after the picture");
  // The window's logits against the reference's, and against a reference that turns the
  // picture's rows by their plain positions: the picture's three rotary positions move the
  // logits by about 3.5e-2 on this pack, so the window must be nearer the first. The bound on
  // the first is the engine's own arithmetic (fp32 sums, the FP8 hyper-connection read, 16-bit
  // residual streams and fast exponentials move these logits of order one by up to 2.5e-2; 2e-2
  // seen here).
  qwen4exp_ref::Pictures plain = pictures;
  for (size_t t = 0; t < ids.size(); ++t) plain.axes[t] = {static_cast<int64_t>(t), static_cast<int64_t>(t), static_cast<int64_t>(t)};
  const std::vector<double> lp = f.logits(ids, nullptr, &plain);
  double d_true = 0, d_plain = 0;
  for (int v = 0; v < 64; ++v) {
    d_true = std::max(d_true, std::fabs(served[v] - lg[(picture_at + kColumns) * 64 + v]));
    d_plain = std::max(d_plain, std::fabs(served[v] - lp[(picture_at + kColumns) * 64 + v]));
  }
  EXPECT_LT(d_true, 2.5e-2);
  EXPECT_LT(d_true, d_plain) << "the window's logits are nearer plain positions (" << d_plain << ") than the picture's ("
                             << d_true << ")";

  // The grid of two rows and the windows after it, held to the reference fed the same rows and
  // three rotary positions: entry 2 + j of the grid turns at (2, 2 + j / 8, 2 + j % 8), the text
  // after it at its position - 8. The position words the windows' graphs read are those of the
  // slot's rows of the table (P + 18) and then of the shift (19 - 8, 20 - 8), and the windows
  // recorded no graph: they replayed the ones captured before the picture.
  EXPECT_EQ(captures, 0);
  ASSERT_EQ(grid_served.size(), 3u);
  ASSERT_EQ(grid_rows.size(), static_cast<size_t>(kGrid));
  EXPECT_EQ(grid_served[0].word, P + after);
  EXPECT_EQ(grid_served[1].word, after + 1 + kShift);
  EXPECT_EQ(grid_served[2].word, after + 2 + kShift);
  qwen4exp_ref::Pictures shifted;
  std::vector<int32_t> grid_ids = text;
  grid_ids.resize(static_cast<size_t>(after), 0);
  for (const Row& w : grid_served) grid_ids.push_back(w.input);
  shifted.rows.resize(grid_ids.size());
  for (size_t t = 0; t < grid_ids.size(); ++t) {
    const int64_t at = static_cast<int64_t>(t) + (static_cast<int32_t>(t) >= after ? kShift : 0);
    shifted.axes.push_back({at, at, at});
  }
  for (int32_t j = 0; j < kGrid; ++j) {
    shifted.rows[static_cast<size_t>(picture_at + j)] = grid_rows[static_cast<size_t>(j)];
    shifted.axes[static_cast<size_t>(picture_at + j)] = {picture_at, picture_at + j / kGridColumns,
                                                         picture_at + j % kGridColumns};
  }
  // What the windows gave before they took the slot's base: the text after the grid on its
  // plain positions (the grid itself read right by the prompt reader).
  qwen4exp_ref::Pictures unshifted = shifted;
  for (size_t t = static_cast<size_t>(after); t < grid_ids.size(); ++t)
    unshifted.axes[t] = {static_cast<int64_t>(t), static_cast<int64_t>(t), static_cast<int64_t>(t)};
  const std::vector<double> lg_grid = f.logits(grid_ids, nullptr, &shifted);
  const std::vector<double> lg_unshifted = f.logits(grid_ids, nullptr, &unshifted);
  // The tie tolerance is the first window's above. The logits' bound is a little wider than the
  // first window's: the same arithmetic of the engine (fp32 sums, the FP8 hyper-connection read,
  // 16-bit residual streams, fast exponentials) moves these rows by up to 2.5e-2 here; rows that
  // turn at plain positions miss by 3.9e-2 to 4.2e-2, and are always farther from the reference.
  for (size_t k = 0; k < grid_served.size(); ++k) {
    const size_t t = static_cast<size_t>(after) + k;
    const std::string what = "the id at " + std::to_string(t) + " after the two-row grid";
    qwen4exp_ref::expect_reference_id(lg_grid.data() + t * 64, 64, grid_served[k].pick, 1e-2, what.c_str());
    double d_shifted = 0, d_unshifted = 0;
    for (int v = 0; v < 64; ++v) {
      d_shifted = std::max(d_shifted, std::fabs(grid_served[k].logits[v] - lg_grid[t * 64 + v]));
      d_unshifted = std::max(d_unshifted, std::fabs(grid_served[k].logits[v] - lg_unshifted[t * 64 + v]));
    }
    EXPECT_LT(d_shifted, 3e-2) << t;
    EXPECT_LT(d_shifted, d_unshifted) << t << ": the logits are nearer the text's plain positions (" << d_unshifted
                                      << ") than its shifted ones (" << d_shifted << ")";
  }
  // The later conversation: plain position words, and the reference without pictures.
  ASSERT_EQ(later_served.size(), 2u);
  std::vector<int32_t> later_ids = later_text;
  for (const Row& w : later_served) later_ids.push_back(w.input);
  const std::vector<double> lg_later = f.logits(later_ids);
  for (size_t k = 0; k < later_served.size(); ++k) {
    const size_t t = static_cast<size_t>(later_at) + k;
    EXPECT_EQ(later_served[k].word, static_cast<int32_t>(t));
    const std::string what = "the id at " + std::to_string(t) + " of the conversation without pictures";
    qwen4exp_ref::expect_reference_id(lg_later.data() + t * 64, 64, later_served[k].pick, 1e-2, what.c_str());
    double d = 0;
    for (int v = 0; v < 64; ++v) d = std::max(d, std::fabs(later_served[k].logits[v] - lg_later[t * 64 + v]));
    EXPECT_LT(d, 3e-2) << t;  // the bound of the rows after the grid
  }
}


// An encoder double: its region is the bytes a token asks for times the tokens; staging writes
// over the whole region (as the encoder's weights do), and each picture gives rows of the
// model's width.
class FakeEncoder final : public qs::PictureEncoder {
 public:
  explicit FakeEncoder(int64_t width) : width_(width) {}
  uint64_t bytes_per_token = 0;
  int staged = 0, released = 0;
  void* region = nullptr;
  uint64_t bytes = 0;
  int64_t staged_tokens = 0;
  uint64_t last_size = 0;
  size_t last_patches = 0;
  uint64_t region_bytes(int64_t tokens) override { return static_cast<uint64_t>(tokens) * bytes_per_token; }
  bool stage(void* r, uint64_t b, int64_t tokens, std::string& error) override {
    ++staged;
    staged_tokens = tokens;
    region = r;
    bytes = b;
    if (cudaMemset(r, 0xAB, b) != cudaSuccess) {
      error = "the region cannot be written";
      return false;
    }
    return true;
  }
  void release_region() override { ++released; }
  bool encode(const std::vector<float>& patches, uint64_t size, std::vector<float>& out) override {
    last_size = size;
    last_patches = patches.size();
    const int64_t tokens = qs::picture_tokens(static_cast<int32_t>(size & 0xffffffffu), static_cast<int32_t>(size >> 32));
    out.insert(out.end(), static_cast<size_t>(tokens * width_), 0.5f);
    return true;
  }
  std::string last_error() override { return "no error"; }

 private:
  int64_t width_;
};

// The image encoder's loan on a started engine of the MoE pack: refused without --vision; the
// top slots that cover the region leave the residency table while the encoder is staged there,
// a smaller picture keeps the loan, a region larger than the cache is refused after the loan went
// back; a refill whose source lacks an expert's copy gives back only what landed, and the next
// one the rest, every slot with its expert's pack bytes.
TEST_F(ServePictures, TheEncoderBorrowsTheTopCacheSlotsAndTheyComeBackRefilled) {
  constexpr int64_t kLayers = 4, kExperts = 24;
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  q::Options o;
  ASSERT_TRUE(full_serve_options(pack, tree_.path("experts.prof"), kLayers, kExperts, o, error)) << error;
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_EQ(e.prompt_cards.size(), 1u);
      ASSERT_NE(e.refs.cache, nullptr);
      ASSERT_NE(e.refs.vram_slot_of, nullptr);
      ASSERT_NE(e.refs.expert_source, nullptr);
      qs::PromptCard& card = e.prompt_cards.front();
      card.lent_first = 0;  // the whole cache may lend
      const core::ExpertCache& cache = *e.refs.cache;
      const std::vector<int32_t> before = *e.refs.vram_slot_of;
      const int64_t width = e.refs.shape.hidden;
      auto* fake = new FakeEncoder(width);
      e.encoder.reset(fake);
      fake->bytes_per_token = static_cast<uint64_t>(cache.slot_bytes);
      const std::vector<float> patches(16, 0.0f);
      std::vector<float> rows;
      const auto picture = [&](int32_t side) {
        model::VideoInput v;
        v.patch_rows = patches.data();
        v.count = patches.size();
        v.width = v.height = side;
        v.embeddings = &rows;
        return s->encode_video(v);
      };

      // Without --vision.
      e.opts.vision = false;
      EXPECT_FALSE(s->has_vision());
      model::Result r = picture(64);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.message, "this engine was started without --vision");
      r = s->encode_images(model::ImageBatch{});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.message, "qwen4exp: started without --vision");
      EXPECT_EQ(fake->staged, 0);
      EXPECT_EQ(*e.refs.vram_slot_of, before);
      e.opts.vision = true;
      EXPECT_TRUE(s->has_vision());

      // A 64 x 64 picture: 4 tokens, their region in the cache's top slots.
      const int64_t slots = qs::cache_slots(cache);
      const int64_t need = cache.top_slots_for_bytes(4 * cache.slot_bytes);
      ASSERT_GE(need, 1);
      ASSERT_LT(need, slots);
      const int64_t l = slots - need;
      r = picture(64);
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(rows.size(), static_cast<size_t>(4 * width));
      EXPECT_EQ(fake->staged, 1);
      EXPECT_EQ(fake->region, cache.slot_ptr(l));
      EXPECT_EQ(fake->bytes, static_cast<uint64_t>(qs::lent_bytes(cache, l, cache.slot_bytes)));
      EXPECT_EQ(e.encoder_tokens, 4);
      size_t lent = 0;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] >= l) {
          ++lent;
          EXPECT_EQ((*e.refs.vram_slot_of)[i], -1) << i;
        } else {
          EXPECT_EQ((*e.refs.vram_slot_of)[i], before[i]) << i;
        }
      }
      EXPECT_GT(lent, 1u);
      EXPECT_EQ(card.lent.size(), lent);
      // A smaller picture keeps the loan.
      r = picture(32);
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(fake->staged, 1);

      // A region past the whole cache: the loan goes back refilled, and the larger one is refused.
      fake->bytes_per_token = static_cast<uint64_t>(cache.arena_bytes());
      r = picture(128);
      EXPECT_EQ(r.code, 2);
      const int64_t too_many = cache.top_slots_for_bytes(16 * cache.arena_bytes());
      EXPECT_EQ(r.message, "the image needs " + std::to_string(too_many) + " expert-cache slots and " +
                               std::to_string(slots) + " can be lent");
      EXPECT_EQ(fake->released, 1);
      EXPECT_TRUE(card.lent.empty());
      EXPECT_EQ(*e.refs.vram_slot_of, before);
      EXPECT_EQ(e.encoder_tokens, 0);

      // Lent again; the refill's source lacks the second lent expert's copy.
      fake->bytes_per_token = static_cast<uint64_t>(cache.slot_bytes);
      r = picture(64);
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_GT(card.lent.size(), 1u);
      const std::vector<qs::LentEntry> out = card.lent;
      core::ExpertSource* real = e.refs.expert_source;
      MissingOne missing(*real, out[1].index / kExperts, out[1].index % kExperts);
      e.refs.expert_source = &missing;
      s->refill_tier();
      e.refs.expert_source = real;
      EXPECT_EQ(fake->released, 2);
      ASSERT_EQ(card.lent.size(), out.size() - 1);
      EXPECT_EQ((*e.refs.vram_slot_of)[static_cast<size_t>(out[0].index)], out[0].slot);
      for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ((*e.refs.vram_slot_of)[static_cast<size_t>(out[i].index)], -1) << i;
        EXPECT_EQ(card.lent[i - 1].index, out[i].index) << i;
      }
      // The next refill gives the rest back.
      s->refill_tier();
      EXPECT_EQ(fake->released, 2);  // nothing staged any more
      EXPECT_TRUE(card.lent.empty());
      EXPECT_EQ(*e.refs.vram_slot_of, before);
      for (const qs::LentEntry& x : out) {
        const int64_t layer = x.index / kExperts, expert = x.index % kExperts;
        const int64_t bytes = e.layer_blob_bytes(layer);
        const std::vector<uint8_t> got = slot_bytes(cache, x.slot, bytes);
        const void* want = real->blob(layer, expert);
        EXPECT_TRUE(want != nullptr && std::memcmp(got.data(), want, static_cast<size_t>(bytes)) == 0)
            << "slot " << x.slot << " does not hold " << layer << "/" << expert;
      }

      // Picture files: decoded, sized on the patch grid (at least 64 tokens), cut into patch
      // rows of 768 values and encoded; the grid is the size over 32. A 1024 x 1024 picture
      // asks the encoder for 1024 tokens; bytes that are no picture are refused.
      fake->bytes_per_token = 1;
      vision::PatchConfig config;
      config.min_tokens = 64;
      config.max_tokens = q::native_geometry() == 2 ? 16384 : 4096;
      struct File {
        int32_t w, h;
      };
      for (const File& k : {File{100, 60}, File{1024, 1024}}) {
        const std::vector<uint8_t> file = bmp_picture(k.w, k.h);
        std::vector<float> embeddings;
        int32_t tokens = 0;
        model::ImageGrid grid;
        model::ImageBatch batch;
        batch.bytes = file.data();
        batch.size = file.size();
        batch.embeddings = &embeddings;
        batch.rows = &tokens;
        batch.grid = &grid;
        r = s->encode_images(batch);
        ASSERT_TRUE(r.ok()) << k.w << "x" << k.h << ": " << r.message;
        const vision::PackedSize size = vision::image_target_size(k.w, k.h, config);
        const int32_t w = vision::packed_width(size), h = vision::packed_height(size);
        EXPECT_EQ(fake->last_size, size) << k.w;
        EXPECT_EQ(fake->last_patches, static_cast<size_t>(w / 16) * (h / 16) * 768) << k.w;
        EXPECT_EQ(grid.cols, w / 32) << k.w;
        EXPECT_EQ(grid.rows, h / 32) << k.w;
        EXPECT_EQ(tokens, grid.cols * grid.rows) << k.w;
        EXPECT_GE(tokens, 64) << k.w;
        EXPECT_EQ(embeddings.size(), static_cast<size_t>(tokens) * static_cast<size_t>(width)) << k.w;
        if (k.w == 1024) {
          EXPECT_EQ(fake->staged_tokens, 1024);
        }
      }
      const int staged = fake->staged;
      const std::vector<uint8_t> junk(64, 7);
      model::ImageBatch bad;
      bad.bytes = junk.data();
      bad.size = junk.size();
      bad.embeddings = &rows;
      r = s->encode_images(bad);
      EXPECT_EQ(r.code, 2);
      EXPECT_FALSE(r.message.empty());
      EXPECT_EQ(fake->staged, staged);
      s->refill_tier();
      EXPECT_TRUE(card.lent.empty());
      EXPECT_EQ(*e.refs.vram_slot_of, before);
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  EXPECT_NE(err.find("trevik serve: error: image encoder: refilling the expert cache failed: expert "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" has no host copy"), std::string::npos) << err;
}

}  // namespace
}  // namespace serve_pictures_cases
}  // namespace trevik::test
