// The forward pass with layers against the independent CPU reference of
// tests/support/hy4flash/reference.cpp, on a small pack of random weights conditioned like a trained
// model's (picks.h): a window layer with the dense FFN and an indexed Engram layer with 32 routed experts (4 a token) and the shared expert,
// four hyper-connection streams, a prompt past the sliding window of 8 and past the indexer's
// selection (one pooled block of 4 kept from position 8 on). The first row's every stage
// (through the diagnostic dumps), the logits and picks of decode windows, and the ids of
// `trevik generate` (a batched prefill of 11 rows) and `trevik --serve`.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/experts/native_expert_layout.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "platform/progress_record.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "hostcuda/testing.h"
#include "tests/support/hy4flash/engine_cells.h"
#include "tests/support/hy4flash/generate_follow.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

class Hy4Forward : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("layers.trevik");
    std::string error;
    ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), path_, error)) << error;
  }
  // Reports the reference's smallest routing and indexer gaps (a near tie is reported, not
  // failed: the logits and picks past it may follow the other choice).
  static void report(const test::Hy4Reference& ref) {
    std::printf(
        "reference gaps: routing %g, indexer %g; %lld cell values, %lld attention input codes or scales, %lld "
        "latent codes, %lld output product and %lld FFN codes or scales and %lld routed expert codes or scales "
        "taken to the engine's side; %lld picks on the CPU pool\n",
        ref.route_margin(), ref.index_margin(), static_cast<long long>(ref.cell_ties()),
        static_cast<long long>(ref.input_ties()),
        static_cast<long long>(ref.code_ties()), static_cast<long long>(ref.output_ties()),
        static_cast<long long>(ref.ffn_ties()), static_cast<long long>(ref.latent_ties()),
        static_cast<long long>(ref.pool_picks()));
  }
  // Hands the engine's head value products of the first `positions` positions (the "attn_kqv-"
  // dumps in `dumps` of a session that ran them once, in order) to the reference.
  static void follow_engine_values(test::Hy4Reference& ref, Session& s, const std::string& dumps, size_t positions) {
    for (int l = 0; l < std::min(s.hp.layers, 3); ++l) {
      const size_t width = size_t(s.hp.head_counts.at(size_t(l))) * 256;
      std::vector<float> got(positions * width + 1);
      FILE* f = std::fopen((dumps + "/attn_kqv-" + std::to_string(l) + ".f32").c_str(), "rb");
      ASSERT_NE(f, nullptr) << l;
      const size_t n = std::fread(got.data(), 4, got.size(), f);
      std::fclose(f);
      ASSERT_EQ(n, positions * width) << l;
      std::vector<std::vector<double>> rows;
      for (size_t p = 0; p < positions; ++p)
        rows.emplace_back(got.begin() + std::ptrdiff_t(p * width), got.begin() + std::ptrdiff_t((p + 1) * width));
      ref.follow_values(l, std::move(rows));
    }
  }
  // The reference's logits of the last prompt row after a prompt chunk of its first `chunk` rows
  // and a window of the last, read with the session's cells and value rows (dumps in `dumps`).
  // With `sums`, also the last layer's routed weighted sums of the chunk's rows, following the
  // engine's (`latents`, the chunk's rows of "moe_latent_out") at their half-way codes, with the
  // experts in `pooled` (per pack layer) read as the CPU pool computes them in the chunk.
  void last_row_reference(Session& s, const std::string& dumps, int64_t chunk, std::vector<double>& want,
                          const std::vector<std::vector<int32_t>>* pooled = nullptr,
                          const std::vector<float>* latents = nullptr,
                          std::vector<std::vector<double>>* sums = nullptr, int64_t* pool_picks = nullptr) const {
    test::Hy4Reference ref;
    std::string error;
    ASSERT_TRUE(ref.open(path_, error)) << error;
    ref.set_prompt_rows(chunk);
    test::hy4_follow_cells(ref, s, "", prompt_.size());
    test::hy4_follow_dumps(ref, dumps, prompt_.size());
    const int last = s.hp.layers - 1;
    if (pooled != nullptr)
      ref.pool_experts([pooled, chunk](int layer, int expert, int64_t position) {
        if (position >= chunk || size_t(layer) >= pooled->size()) return false;
        const std::vector<int32_t>& taken = (*pooled)[size_t(layer)];
        return std::find(taken.begin(), taken.end(), expert) != taken.end();
      });
    if (latents != nullptr) {
      const size_t L = size_t(s.hp.expert_latent);
      std::vector<std::vector<double>> rows;
      for (size_t p = 0; p < latents->size() / L; ++p)
        rows.emplace_back(latents->begin() + std::ptrdiff_t(p * L), latents->begin() + std::ptrdiff_t((p + 1) * L));
      ref.follow_latents(last, std::move(rows));
    }
    ref.keep_taps = sums != nullptr;
    for (int32_t t : prompt_) {
      want = ref.step(t, error);
      ASSERT_FALSE(want.empty()) << error;
      if (sums != nullptr && ref.positions() <= chunk) sums->push_back(ref.taps.at("moe_lat-" + std::to_string(last)));
    }
    if (pool_picks != nullptr) *pool_picks = ref.pool_picks();
    report(ref);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  // One session of the pack (or of `file`) on an emulated card; `dumps` names the diagnostic dump
  // folder, `kv` the cache cells' format.
  Session& load(const std::string& dumps = "", const std::string& file = "", const std::string& kv = "",
               int slots = 1, bool split = false, int tier_vram = -1, int tier_ram = -1, bool peer = false) {
    sessions_.clear();
    model_.reset();
    cards_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>(split || peer ? "5090:sm2:8g,5090:sm2:8g" : "5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {file.empty() ? path_ : file};
    q.max_context = 1024;
    q.slots = slots;
    q.pool_workers = 1;
    q.diag_dump = dumps;
    q.kv = kv;
    q.diag_tier_vram = tier_vram;
    q.diag_tier_ram = tier_ram;
    if (split || peer) test::hy4_two_cards(q, split ? core::kGpuModeSplit : core::kGpuModePeer);
    std::string log;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log);
    EXPECT_EQ(r.code, 0) << r.message << log;
    return *static_cast<Session*>(sessions_.at(0).get());
  }
  static std::string tokens_text(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  static test::TempTree* tree_;
  static std::string path_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
  // 12 prompt ids: past the sliding window of 8.
  const std::vector<int32_t> prompt_ = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18};
};
test::TempTree* Hy4Forward::tree_ = nullptr;
std::string Hy4Forward::path_;

// A one-row window at position 0 with the diagnostic dumps on, for each cache cell format (F16,
// FP8 latent rows in the indexed layer, F32): both layers' new cache cells, every dumped stage
// of both layers (the pre-norms, the attention values before and after the gate, the attention
// and FFN outputs, the streams after each half, the Engram rows' streams, the routed input and
// latent sum) and the final norm and logits are the reference's. The reference takes the engine's
// side of the row's half-way F16 cell values; no activation code of this row lies near a rounding
// boundary, so the stages agree to float rounding (parts in a million of each stage's largest
// value; the logits within 7.2e-8 to 8.5e-8 of the largest, with their top two over ten times the
// tolerance apart); 1e-4 is well below one code step (1/127 of a block's largest value, spread
// over a product's inputs), and one routed expert's output scaled by 1.01 moves the routed stages
// past it. FP8 cells put the attention output of the indexed
// layer on a coarse grid, where the 8-bit code of a value is often an exact tie of the float
// sums: there the stages after that attention are left to the windows' test below.
TEST_F(Hy4Forward, EveryStageOfTheFirstRowIsTheReferences) {
  for (const std::string kv : {"", "fp8", "f32"}) {
    SCOPED_TRACE("--kv " + kv);
    const std::string dumps = tree_->path("dumps" + kv);
    ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
    Session& s = load(dumps, "", kv);
    int32_t pick = -1;
    model::DecodeRequest d;
    d.tokens = prompt_.data();
    d.count = 1;
    d.position = 0;
    d.picks = &pick;
    model::Result r = s.decode_window(d);
    ASSERT_EQ(r.code, 0) << r.message;
    std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
    ASSERT_EQ(s.copy_logits(0, logits.data()).code, 0);

    test::Hy4Reference ref;
    std::string error;
    ASSERT_TRUE(ref.open(path_, error)) << error;
    ref.set_kv(kv);
    ref.keep_taps = true;
    test::hy4_follow_cells(ref, s, kv, 1);
    const std::vector<double> want = ref.step(prompt_[0], error);
    ASSERT_FALSE(want.empty()) << error;
    // The cells: window layer 0 keeps F16 cells under "fp8".
    for (int l = 0; l < 2; ++l) {
      const size_t bytes = kv == "f32" ? 2304 : kv == "fp8" && l == 1 ? 656 : 1152;
      std::vector<uint8_t> c(bytes);
      ASSERT_EQ(cudaMemcpy(c.data(), s.kv_rows[size_t(l)], bytes, cudaMemcpyDeviceToHost), cudaSuccess);
      const std::vector<double> got = test::hy4_cell_values(c.data(), bytes), cell = ref.cell(l, 0);
      double top = 0;
      for (double v : cell) top = std::max(top, std::fabs(v));
      for (size_t i = 0; i < cell.size(); ++i)
        ASSERT_NEAR(got[i], cell[i], 1e-5 * top) << "layer " << l << " " << i;
    }
    ref.taps["result_output"] = want;
    // Eight stages a layer, the routed layer's two, the streams after layer 1's Engram rows, the
    // head's two.
    ASSERT_EQ(ref.taps.size(), 2u * 8 + 2 + 1 + 2);
    for (const auto& [name, values] : ref.taps) {
      const bool after_fp8 = kv == "fp8" && name != "attn_norm-1" && name != "engram_out-1" &&
                             name.compare(name.size() - 2, 2, "-0") != 0;
      if (after_fp8) continue;
      FILE* f = std::fopen((dumps + "/" + name + ".f32").c_str(), "rb");
      ASSERT_NE(f, nullptr) << name;
      std::vector<float> got(values.size() + 1);
      const size_t n = std::fread(got.data(), 4, got.size(), f);
      std::fclose(f);
      ASSERT_EQ(n, values.size()) << name;
      double top = 0;
      for (double v : values) top = std::max(top, std::fabs(v));
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], values[i], 1e-4 * top) << name << " at " << i;
    }
    if (kv == "fp8") continue;
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    for (size_t v = 0; v < want.size(); ++v) ASSERT_NEAR(logits[v], want[v], test::kHy4LogitTolerance * top) << v;
    int clear = 0;
    EXPECT_TRUE(test::hy4_pick_follows(want, pick, &clear));
    std::printf("first row's logits within %.2g of the largest; its top two ten times the tolerance apart: %d\n",
                test::hy4_logit_part(logits.data(), want), clear);
  }
}

// Two decode windows (8 rows, then 4) with every row's pick, with F16 cells and with FP8 latent
// rows in the indexed layer (F32 cells are held at the first row above): the picks follow the
// reference's logits of each row, and the last window's logits are the reference's. The
// reference reads the engine's cells and head value rows (the "attn_kqv-" dumps) for their
// half-way ties (5 cell values with F16 cells; 1 cell value and 25 latent codes with FP8 rows).
// The last window's logits lie within 8.8e-8 of the largest and every row's top two over ten
// times the tolerance apart; one routed expert's output scaled by 1.01 moves them by 6.9e-3 to
// 7.7e-3, one head's value rows by 2.4e-2 to 2.7e-2.
TEST_F(Hy4Forward, DecodeWindowsFollowTheReference) {
  for (const char* kv : {"", "fp8"}) {
    SCOPED_TRACE(std::string("--kv ") + kv);
    const std::string dumps = tree_->path(std::string("windows") + kv);
    ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
    Session& s = load(dumps, "", kv);
    std::vector<int32_t> picks(prompt_.size(), -1);
    for (int first : {0, 8}) {
      model::DecodeRequest d;
      d.tokens = prompt_.data() + first;
      d.count = first == 0 ? 8 : 4;
      d.position = first;
      d.picks = picks.data() + first;
      const model::Result r = s.decode_window(d);
      ASSERT_EQ(r.code, 0) << r.message;
    }
    test::Hy4Reference ref;
    std::string error;
    ASSERT_TRUE(ref.open(path_, error)) << error;
    ref.set_kv(kv);
    test::hy4_follow_cells(ref, s, kv, prompt_.size());
    follow_engine_values(ref, s, dumps, prompt_.size());
    std::vector<std::vector<double>> want;
    for (int32_t t : prompt_) {
      want.push_back(ref.step(t, error));
      ASSERT_FALSE(want.back().empty()) << error;
    }
    report(ref);
    std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
    double part = 0;
    for (int row = 0; row < 4; ++row) {
      ASSERT_EQ(s.copy_logits(row, logits.data()).code, 0);
      const std::vector<double>& w = want[size_t(8 + row)];
      part = std::max(part, test::hy4_logit_part(logits.data(), w));
      double top = 0;
      for (double v : w) top = std::max(top, std::fabs(v));
      for (size_t v = 0; v < w.size(); ++v)
        ASSERT_NEAR(logits[v], w[v], test::kHy4LogitTolerance * top) << row << " " << v;
    }
    int clear = 0;
    for (size_t row = 0; row < prompt_.size(); ++row)
      EXPECT_TRUE(test::hy4_pick_follows(want[row], picks[row], &clear)) << row;
    std::printf("last window's logits within %.2g of the largest; %d of %zu picks the reference's by ten times the "
                "tolerance, the others by less\n",
                part, clear, prompt_.size());
  }
}

// The Engram rows of drafted positions: the anchor's entry (started by the draft) and drafted
// tokens 1 .. 4 (the hook's notify) are gathered ahead, and the verify window of those tokens
// asks the table for none of them; a window whose row 1 holds another token than drafted token
// 1 takes row 0 from the anchor's entry and gathers rows 1 .. 3 itself (row 1's token, or one of
// the two previous tokens of rows 2 and 3, differs from the entries'), while row 4 has its
// entry's token and previous tokens again and takes its rows. Each window's logits are those of a
// second session that drafted nothing, bit for bit (the rows are the same bytes either way).
TEST_F(Hy4Forward, DraftedPositionsTakeTheirEngramRowsFromThePrefetch) {
  load("", "", "", 2);
  Session& s = *static_cast<Session*>(sessions_.at(0).get());
  Session& plain = *static_cast<Session*>(sessions_.at(1).get());
  ngram::PleReader& reader = *model_->engram;
  const int w = (s.hp.ngram_size - 1) * s.hp.heads_per_ngram;
  const uint64_t per_row = static_cast<uint64_t>(w) * s.hp.engram_layers.size();
  ASSERT_GT(per_row, 0u);
  const int V = s.hp.n_vocab;
  std::vector<float> a(static_cast<size_t>(V)), b(static_cast<size_t>(V));
  const auto window = [&](Session& on, const std::vector<int32_t>& ids, int64_t pos) {
    std::vector<int32_t> picks(ids.size(), -1);
    model::DecodeRequest d;
    d.tokens = ids.data();
    d.count = static_cast<int32_t>(ids.size());
    d.position = pos;
    d.picks = picks.data();
    return on.decode_window(d);
  };
  const std::vector<int32_t> head = {7, 300, 12, 5};
  for (Session* on : {&s, &plain}) ASSERT_EQ(window(*on, head, 0).code, 0);
  struct Case {
    const char* what;
    std::vector<int32_t> drafted;  // the anchor and drafted tokens 1 .. 4
    std::vector<int32_t> verified;
    uint64_t gathered_rows;        // window rows the verify window gathers itself
  };
  const Case cases[] = {
      {"every row drafted", {44, 101, 9, 260, 3}, {44, 101, 9, 260, 3}, 0},
      {"row 1 differs", {77, 480, 18, 21, 22}, {77, 33, 18, 21, 22}, 3},
  };
  int64_t pos = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t rows0 = reader.stats().rows;
    s.start_engram_anchor(pos, c.drafted[0]);
    for (int k = 1; k < 5; ++k) s.note_drafted(k, c.drafted[size_t(k)]);
    ASSERT_EQ(s.engram_positions.size(), 5u);
    EXPECT_EQ(s.engram_positions[1].prev1, c.drafted[0]);
    EXPECT_EQ(s.engram_positions[1].prev2, pos == 0 ? -1 : s.history[size_t(pos - 1)]);
    EXPECT_EQ(s.engram_positions[4].prev2, c.drafted[2]);
    const uint64_t rows1 = reader.stats().rows;
    EXPECT_EQ(rows1 - rows0, 5 * per_row);  // the prefetch is counted at the reader
    ASSERT_EQ(window(s, c.verified, pos).code, 0);
    EXPECT_EQ(reader.stats().rows - rows1, c.gathered_rows * per_row);
    EXPECT_TRUE(s.engram_positions.empty());
    EXPECT_EQ(s.engram_anchor, -1);
    ASSERT_EQ(window(plain, c.verified, pos).code, 0);
    for (int row = 0; row < 5; ++row) {
      ASSERT_EQ(s.copy_logits(row, a.data()).code, 0);
      ASSERT_EQ(plain.copy_logits(row, b.data()).code, 0);
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << row;
    }
    pos += 5;
  }
  // A ninth entry is not added; drafted token 8 and token 0 are not prefetched; an anchor past
  // the history starts no block.
  s.start_engram_anchor(pos, 5);
  for (int k = 0; k <= 8; ++k) s.note_drafted(k, 40 + k);
  EXPECT_EQ(s.engram_positions.size(), 8u);
  s.prefetch_engram_position(pos + 20, 9, 1, 2);
  EXPECT_EQ(s.engram_positions.size(), 8u);
  s.start_engram_anchor(pos + 1, 5);
  EXPECT_TRUE(s.engram_positions.empty());
  EXPECT_EQ(s.engram_anchor, -1);
  // At position 0 both previous tokens are -1; at position 1 the second one.
  plain.start_engram_anchor(0, 6);
  plain.note_drafted(1, 8);
  ASSERT_EQ(plain.engram_positions.size(), 2u);
  EXPECT_EQ(plain.engram_positions[0].prev1, -1);
  EXPECT_EQ(plain.engram_positions[0].prev2, -1);
  EXPECT_EQ(plain.engram_positions[1].prev1, 6);
  EXPECT_EQ(plain.engram_positions[1].prev2, -1);
  plain.wait_engram_rows();
  // A batch window led by a session that still holds Engram gathers of its own waits for them and
  // drops them, as a solo window's pass does.
  s.start_engram_window(pos - 2, 2);
  ASSERT_FALSE(s.engram_pending.empty());
  ASSERT_TRUE(s.engram_pending[0].issued);
  const int32_t ta[1] = {21}, tb[1] = {22};
  int32_t pa = -1, pb = -1;
  model::DecodeRequest both[2];
  both[0].tokens = ta;
  both[0].count = 1;
  both[0].position = pos;
  both[0].last_pick = &pa;
  both[1].tokens = tb;
  both[1].count = 1;
  both[1].position = pos;
  both[1].last_pick = &pb;
  model::ModelSession* members[2] = {&s, &plain};
  const model::Result batch = s.decode_batch(members, both, 2);
  ASSERT_EQ(batch.code, 0) << batch.message;
  EXPECT_TRUE(s.engram_pending.empty());
}

// A window's Engram rows are gathered at its start: every Engram layer's for a window of up to 8
// rows, only the first layer's for a longer chunk (each layer's block then starts the next
// layer's, and the last one the next chunk's first); the blocks gather nothing more, so the
// reader counts each row once. (The rows are the
// bytes a block gathers itself: a solo window's logits are a batch window's bits, whose blocks
// gather their own, in Hy4Slots.ThreeSlotsInOneWindowGiveTheirSoloBits.)
TEST_F(Hy4Forward, AWindowGathersItsEngramRowsAtItsStart) {
  test::Hy4PackSpec h = test::hy4_reference_pack_spec();
  h.engram_layers = {0, 1};
  const std::string pack = tree_->path("two_engram.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(h, pack, error)) << error;
  Session& s = load("", pack);
  ASSERT_EQ(s.hp.engram_layers.size(), 2u);
  ngram::PleReader& reader = *model_->engram;
  const uint64_t w = static_cast<uint64_t>((s.hp.ngram_size - 1) * s.hp.heads_per_ngram);
  const std::vector<int32_t> ids = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18};
  struct Case {
    int rows;
    bool second_layer;  // issued at the start
  };
  for (const Case c : {Case{3, true}, Case{12, false}}) {
    SCOPED_TRACE(c.rows);
    s.history.assign(ids.begin(), ids.begin() + c.rows);  // as the window leaves it before its pass
    const uint64_t before = reader.stats().rows;
    s.start_engram_window(0, c.rows);
    ASSERT_EQ(s.engram_pending.size(), 2u);
    EXPECT_TRUE(s.engram_pending[0].issued);
    EXPECT_EQ(s.engram_pending[1].issued, c.second_layer);
    EXPECT_EQ(reader.stats().rows - before, uint64_t(c.rows) * w * (c.second_layer ? 2 : 1));
    s.drop_engram_pending();
    EXPECT_TRUE(s.engram_pending.empty());
  }
  // The next chunk's first Engram layer, read ahead: a chunk at its position and rows takes it
  // over (no gather at its start), a chunk elsewhere drops it and gathers its own.
  const std::vector<int32_t> next = {33, 2, 90, 61, 7, 250, 12, 5, 44};
  for (const int64_t start : {12, 13}) {
    SCOPED_TRACE(start);
    s.history.assign(ids.begin(), ids.end());
    s.next_chunk_pos = 12;
    s.next_chunk_rows = 9;
    s.next_chunk_tokens = next.data();
    uint64_t before = reader.stats().rows;
    s.read_ahead_engram();
    EXPECT_TRUE(s.engram_next.issued);
    EXPECT_EQ(s.next_position, 12);
    EXPECT_EQ(s.next_rows, 9);
    EXPECT_EQ(reader.stats().rows - before, 9 * w);
    s.history.resize(size_t(start));
    s.history.insert(s.history.end(), next.begin(), next.end());
    before = reader.stats().rows;
    s.start_engram_window(start, 9);
    EXPECT_FALSE(s.engram_next.issued);
    ASSERT_EQ(s.engram_pending.size(), 2u);
    EXPECT_TRUE(s.engram_pending[0].issued);
    EXPECT_EQ(reader.stats().rows - before, start == 12 ? 0 : 9 * w);
    s.drop_engram_pending();
  }
  s.next_chunk_rows = 0;
  s.next_chunk_tokens = nullptr;
  s.history.clear();
  for (const int rows : {3, 9}) {
    SCOPED_TRACE(rows);
    const int64_t at = static_cast<int64_t>(s.history.size());
    std::vector<int32_t> picks(size_t(rows), -1);
    model::DecodeRequest d;
    d.tokens = ids.data();
    d.count = rows;
    d.position = at;
    d.picks = picks.data();
    const uint64_t before = reader.stats().rows;
    ASSERT_EQ(s.decode_window(d).code, 0);
    EXPECT_EQ(reader.stats().rows - before, uint64_t(rows) * w * 2);
    EXPECT_TRUE(s.engram_pending.empty());
  }
}

// Experts read from the pack file: 20 blobs of the routed layer in a scrambled order (two
// batches through the two staging halves) land at their destinations with the pack's bytes;
// a pack cut short inside the experts and a missing pack fail with their texts.
TEST_F(Hy4Forward, ExpertsReadFromThePackLandWithThePacksBytes) {
  load("", "", "", 3);
  Session& s = *static_cast<Session*>(sessions_.at(0).get());
  const Hy4Params& hp = s.hp;
  const int layer = hp.leading_dense;
  const Hy4ExpertLayer& el = hp.expert_layout[size_t(layer)];
  const uint64_t stride = s.blob_stride;
  ASSERT_GT(el.blob_bytes, 0u);
  ASSERT_GE(hp.expert_count, 20);
  std::vector<int32_t> experts;
  for (int i = 0; i < 20; ++i) experts.push_back((i * 7 + 3) % hp.expert_count);
  testing_support::DeviceVector<uint8_t> dev(experts.size() * stride);
  std::vector<std::pair<int32_t, void*>> jobs;
  for (size_t i = 0; i < experts.size(); ++i) jobs.emplace_back(experts[i], dev.p + i * stride);
  std::string error;
  ASSERT_TRUE(s.read_pack_experts(0, jobs, s.live.stream, error)) << error;
  ASSERT_EQ(cudaStreamSynchronize(s.live.stream), cudaSuccess);
  std::vector<uint8_t> got(experts.size() * stride);
  ASSERT_EQ(cudaMemcpy(got.data(), dev.p, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  std::ifstream pack(path_, std::ios::binary);
  std::vector<uint8_t> want(el.blob_bytes);
  for (size_t i = 0; i < experts.size(); ++i) {
    pack.seekg(static_cast<std::streamoff>(hp.experts_section.offset + el.offset + el.blob_bytes * experts[i]));
    pack.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size()));
    ASSERT_TRUE(pack.good());
    EXPECT_EQ(std::memcmp(got.data() + i * stride, want.data(), want.size()), 0) << i;
  }
  EXPECT_EQ(s.prompt_stats.pack_experts, 20);
  // A pack that ends inside expert 0 of the layer, then no pack at all (each session opens its
  // reader at its first read).
  const std::string cut = tree_->path("cut.trevik");
  {
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes(hp.experts_section.offset + el.offset + el.blob_bytes / 2);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string kept = model_->pack.hp.experts_section.path;
  model_->pack.hp.experts_section.path = cut;
  Session& short_pack = *static_cast<Session*>(sessions_.at(1).get());
  EXPECT_FALSE(short_pack.read_pack_experts(0, {{0, dev.p}}, short_pack.live.stream, error));
  EXPECT_EQ(error, "reading experts of layer " + std::to_string(layer) +
                       " from the pack failed: cannot read an expert from the pack");
  model_->pack.hp.experts_section.path = tree_->path("none.trevik");
  Session& no_pack = *static_cast<Session*>(sessions_.at(2).get());
  EXPECT_FALSE(no_pack.read_pack_experts(0, {{0, dev.p}}, no_pack.live.stream, error));
  EXPECT_EQ(error, "cannot open " + tree_->path("none.trevik"));
  model_->pack.hp.experts_section.path = kept;
}

// The expert ring with 4 of the routed layer's 32 experts in VRAM, 12 in RAM and the rest in
// the pack file only: a ring for a request below 64 slots still gets 64; a wait for a layer
// nobody posted posts it and waits; the half's map gives every expert its slot in expert order
// and every slot holds the pack's bytes of its expert (VRAM copies, RAM runs, pack reads); a
// second fill of the same half waits for the first; closing stops the loader and frees the ring.
// A layer whose experts the second card takes entirely places none.
TEST_F(Hy4Forward, TheExpertRingHoldsEveryHomesBlobs) {
  Session& s = load("", "", "", 1, false, 4, 12);
  const Hy4Params& hp = s.hp;
  const Hy4ExpertLayer& el = hp.expert_layout[size_t(hp.leading_dense)];
  const int E = hp.expert_count;
  ASSERT_TRUE(s.open_ring(E, false));
  ExpertRing& ring = *s.live.ring;
  EXPECT_EQ(ring.slots, 64);
  EXPECT_EQ(ring.layer[0], -1);
  ASSERT_TRUE(s.wait_ring_layer(0, 1024));
  EXPECT_EQ(ring.layer[0], 0);
  EXPECT_EQ(s.prompt_stats.pack_experts, E - 16);
  s.post_ring_layer(0, 1024);  // refills half 0 once the first fill is done
  ASSERT_TRUE(s.wait_ring_layer(0, 1024));
  s.drain_ring();
  EXPECT_EQ(ring.queued, 0u);
  EXPECT_FALSE(ring.busy);
  EXPECT_EQ(s.prompt_stats.pack_experts, 2 * (E - 16));
  ASSERT_EQ(cudaStreamSynchronize(ring.stream), cudaSuccess);
  std::vector<uint8_t> got(el.blob_bytes), want(el.blob_bytes);
  std::ifstream pack(path_, std::ios::binary);
  int vram = 0, ram = 0;
  for (int a = 0; a < E; ++a) {
    ASSERT_EQ(ring.map[0][size_t(a)], a);
    const core::ExpertPlaces at = s.live.tier->locate(0, a);
    vram += at.vram != nullptr;
    ram += at.vram == nullptr && at.host != nullptr;
    ASSERT_EQ(cudaMemcpy(got.data(), static_cast<uint8_t*>(ring.mem) + uint64_t(a) * ring.stride, got.size(),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    pack.seekg(static_cast<std::streamoff>(hp.experts_section.offset + el.offset + el.blob_bytes * a));
    pack.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size()));
    EXPECT_EQ(got, want) << "expert " << a;
  }
  EXPECT_EQ(vram, 4);
  EXPECT_EQ(ram, 12);
  // A pass of a few rows, a fill of half 0 still queued, starts with the loader idle and both
  // halves unassigned: no earlier fill runs beside it, however few rows it has.
  s.post_ring_layer(0, 1024);
  std::string pass_error;
  ASSERT_TRUE(s.forward_window(prompt_.data(), 2, 0, 1, pass_error)) << pass_error;
  EXPECT_EQ(ring.queued, 0u);
  EXPECT_FALSE(ring.busy);
  EXPECT_EQ(ring.layer[0], -1);
  EXPECT_EQ(ring.layer[1], -1);
  EXPECT_EQ(s.prompt_stats.pack_experts, 3 * (E - 16));
  s.close_ring();
  EXPECT_EQ(s.live.ring, nullptr);
  // gpu-mode peer puts every expert of the layer on the second card: the share takes them all,
  // the ring asks for the 64 least slots, and its fill places no expert.
  Session& p = load("", "", "", 1, false, 4, 12, true);
  std::string error;
  ASSERT_TRUE(p.drafter_init(error)) << error;
  ASSERT_NE(p.live.tier->layer_peer_share(0), nullptr);
  EXPECT_EQ(p.ring_slots_for(1024), 64);
  ASSERT_TRUE(p.open_ring(p.ring_slots_for(1024), false));
  ASSERT_TRUE(p.wait_ring_layer(0, 1024));
  const ExpertRing& shared = *p.live.ring;
  ASSERT_EQ(shared.peer_flags.at(0), std::vector<uint8_t>(size_t(E), 1));
  EXPECT_EQ(shared.map[0], std::vector<int32_t>(size_t(E), -1));
  EXPECT_EQ(p.prompt_stats.pack_experts, 0);
  p.close_ring();
}

// The prompt MoE of a 1024-row chunk of the session's routed layer, its picks cycling through
// `picked` experts, first through the expert ring (of `ring_slots` slots, 0: the prompt's own)
// and then with the ring closed; returns both runs' latent rows. `pack_reads` gets the experts
// read from the pack in each run, `ring_map` the ring's slot of each expert.
std::vector<std::vector<float>> ring_and_staged_rows(Session& s, int picked, int ring_slots,
                                                     std::vector<int64_t>& pack_reads,
                                                     std::vector<int32_t>* ring_map = nullptr) {
  const Hy4Params& hp = s.hp;
  const int layer = hp.leading_dense, n = 1024, k = hp.expert_used, L = hp.expert_latent;
  std::string error;
  int32_t chunk = 0;
  EXPECT_TRUE(s.back_kv(n, error)) << error;
  EXPECT_TRUE(s.open_prompt_all(n, chunk, error)) << error;
  EXPECT_EQ(chunk, n);
  EXPECT_NE(s.live.ring, nullptr);
  if (ring_slots > 0) {
    s.close_ring();
    EXPECT_TRUE(s.open_ring(ring_slots, false));
  }
  std::vector<int32_t> picks(size_t(n) * k);
  std::vector<float> weights(picks.size()), latent(size_t(n) * L);
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < k; ++j) {
      picks[size_t(r) * k + j] = (r * 5 + j * 7) % picked;
      weights[size_t(r) * k + j] = 0.1f + 0.05f * float(j);
    }
  uint32_t seed = 12345;
  for (float& v : latent) {
    seed = seed * 1664525u + 1013904223u;
    v = float(seed >> 8) / float(1 << 24) * 2.0f - 1.0f;
  }
  EXPECT_EQ(cudaMemcpy(s.I("route_ids"), picks.data(), picks.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(s.F("route_weights"), weights.data(), weights.size() * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  EXPECT_EQ(cudaMemcpy(s.F("moe_in"), latent.data(), latent.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  const Hy4ExpertLayer& el = hp.expert_layout[size_t(layer)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, el.gate_type, el.down_type, L, hp.expert_ffn_length,
                                hp.swiglu_clamp[size_t(layer)]);
  std::vector<std::vector<float>> rows;
  pack_reads.clear();
  for (const bool with_ring : {true, false}) {
    SCOPED_TRACE(with_ring ? "ring" : "staged");
    if (!with_ring) s.close_ring();
    const int64_t read = s.prompt_stats.pack_experts;
    EXPECT_TRUE(s.prompt_moe(layer, 0, n, layout, error)) << error;
    EXPECT_EQ(cudaStreamSynchronize(s.live.stream), cudaSuccess);
    pack_reads.push_back(s.prompt_stats.pack_experts - read);
    if (with_ring) {
      EXPECT_TRUE(s.live.ring->ok[0]);
      if (ring_map != nullptr) *ring_map = s.live.ring->map[0];
    }
    rows.emplace_back(size_t(n) * L);
    EXPECT_EQ(cudaMemcpy(rows.back().data(), s.F("moe_latent_out"), rows.back().size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  s.close_prompt_all();
  return rows;
}

// Holds the ring's rows to the staged ones: each expert's rows come from the same MMQ products
// and each row sums its picks in the same order whatever group an expert falls in, so they agree
// to the bit; the check allows float rounding (1e-6 of the largest value) in case a product's
// work split followed the group.
void expect_same_rows(const std::vector<std::vector<float>>& rows) {
  ASSERT_EQ(rows.size(), 2u);
  double top = 0;
  for (float v : rows[1]) top = std::max(top, double(std::fabs(v)));
  ASSERT_GT(top, 0.0);
  int exact = 0;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    ASSERT_NEAR(rows[0][i], rows[1][i], 1e-6 * top) << i;
    exact += rows[0][i] == rows[1][i];
  }
  std::printf("%d of %zu latent values equal to the bit\n", exact, rows[0].size());
}

// The prompt MoE of one 1024-row chunk (the size that opens the ring) of the routed layer with
// the forced tier, fed the same picks, weights and latent rows twice: once through the ring (its
// fill posted by the MoE's own wait) and once with the ring closed (every expert staged per group
// from its home, the pack-only ones read from the pack). Experts 29 .. 31 get no pairs (empty
// slots inside a ring group).
TEST_F(Hy4Forward, ThePromptMoeThroughTheRingGivesTheStagedRows) {
  Session& s = load("", "", "", 1, false, 4, 12);
  std::vector<int64_t> reads;
  const std::vector<std::vector<float>> rows = ring_and_staged_rows(s, 29, 0, reads);
  // The 16 pack-only experts read into the ring; the 13 of them with pairs staged.
  EXPECT_EQ(reads, (std::vector<int64_t>{16, 13}));
  expect_same_rows(rows);
}

// More experts than ring slots: a routed layer of 128 experts (4 in VRAM, 12 in RAM, the rest in
// the pack only) through a ring of 64 slots a half. The experts past the last slot keep no slot
// and are staged per group (the pack-only ones read from the pack); the rows are the staged
// path's.
TEST_F(Hy4Forward, ExpertsPastTheRingsSlotsAreStaged) {
  test::Hy4PackSpec h = test::hy4_reference_pack_spec();
  h.experts = 128;
  const std::string many = tree_->path("many.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(h, many, error)) << error;
  Session& s = load("", many, "", 1, false, 4, 12);
  ASSERT_EQ(s.hp.expert_count, 128);
  std::vector<int64_t> reads;
  std::vector<int32_t> map;
  const std::vector<std::vector<float>> rows = ring_and_staged_rows(s, 128, 64, reads, &map);
  // The first 64 experts in slot order, no slot for the others.
  ASSERT_EQ(map.size(), 128u);
  for (int a = 0; a < 128; ++a) EXPECT_EQ(map[size_t(a)], a < 64 ? a : -1) << a;
  // Every expert has pairs, so each of the 112 pack-only ones is read once either way: into the
  // ring or staged.
  EXPECT_EQ(reads, (std::vector<int64_t>{112, 112}));
  expect_same_rows(rows);
}

// The prompt MoE of 16 rows with the routed layer's experts on a second card (gpu-mode peer with
// the forced tier puts all 32 there): every pair goes to the second card's share, no local group
// runs, and the latent rows are those of the model on one card with every expert in VRAM. Both
// quantize the same latent rows to q8_1 and run the same integer block products; the share's
// launches sum them in their own order, so the rows agree to float rounding (1e-5 of the
// largest value).
TEST_F(Hy4Forward, ThePromptMoesSecondCardShareGivesTheOneCardRows) {
  const int n = 16;
  std::vector<std::vector<float>> rows;
  for (const bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "second card" : "one card");
    Session& s = peer ? load("", "", "", 1, false, 4, 12, true) : load();
    const Hy4Params& hp = s.hp;
    const int layer = hp.leading_dense, k = hp.expert_used, L = hp.expert_latent;
    std::string error;
    int32_t chunk = 0;
    ASSERT_TRUE(s.drafter_init(error)) << error;  // the tiers attached, as a prompt chunk does
    ASSERT_TRUE(s.back_kv(n, error)) << error;
    ASSERT_TRUE(s.open_prompt_all(n, chunk, error)) << error;
    ASSERT_EQ(s.live.tier->layer_peer_share(0) != nullptr, peer);
    std::vector<int32_t> picks(size_t(n) * k);
    std::vector<float> weights(picks.size()), latent(size_t(n) * L);
    for (int r = 0; r < n; ++r)
      for (int j = 0; j < k; ++j) {
        picks[size_t(r) * k + j] = (r * 5 + j * 7) % 29;
        weights[size_t(r) * k + j] = 0.1f + 0.05f * float(j);
      }
    uint32_t seed = 777;
    for (float& v : latent) {
      seed = seed * 1664525u + 1013904223u;
      v = float(seed >> 8) / float(1 << 24) * 2.0f - 1.0f;
    }
    ASSERT_EQ(cudaMemcpy(s.I("route_ids"), picks.data(), picks.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(s.F("route_weights"), weights.data(), weights.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(s.F("moe_in"), latent.data(), latent.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    const Hy4ExpertLayer& el = hp.expert_layout[size_t(layer)];
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, el.gate_type, el.down_type, L, hp.expert_ffn_length,
                                  hp.swiglu_clamp[size_t(layer)]);
    ASSERT_TRUE(s.prompt_moe(layer, 0, n, layout, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(s.live.stream), cudaSuccess);
    EXPECT_EQ(s.prompt_stats.peer_rows, peer ? n * k : 0);
    EXPECT_EQ(s.prompt_stats.staged_card + s.prompt_stats.staged_ram + s.prompt_stats.staged_peer,
              peer ? 0 : 29);
    rows.emplace_back(size_t(n) * L);
    ASSERT_EQ(cudaMemcpy(rows.back().data(), s.F("moe_latent_out"), rows.back().size() * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    s.close_prompt_all();
  }
  double top = 0;
  for (float v : rows[0]) top = std::max(top, double(std::fabs(v)));
  ASSERT_GT(top, 0.0);
  for (size_t i = 0; i < rows[0].size(); ++i) ASSERT_NEAR(rows[1][i], rows[0][i], 1e-5 * top) << i;
}

// The prompt's first 11 rows as one prompt pass (MMQ products, the heads as MMQ experts, the
// prompt MoE) and the last row as a window: its logits and pick are the reference's, read as
// a prompt chunk of 11 rows (the MMQ products' float activation scales; half ones move the
// logits by 2.2e-2). The reference follows the run's cells, value rows and attention and FFN
// outputs at their half-way ties (4 cells and one output product code here): the logits lie within
// 7.2e-8 of the largest; one routed expert's output scaled by 1.01 moves them by 5.8e-3, one head's
// value rows by 2.3e-2.
TEST_F(Hy4Forward, APromptPassFollowsTheReference) {
  const std::string dumps = tree_->path("prompt_pass");
  ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
  Session& s = load(dumps);
  model::PrefillRequest p;
  p.ids = prompt_.data();
  p.count = static_cast<int32_t>(prompt_.size()) - 1;
  p.start = 0;
  model::Result r = s.prefill_chunk(p);
  ASSERT_EQ(r.code, 0) << r.message;
  std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
  int32_t pick = -1;
  model::DecodeRequest d;
  d.tokens = &prompt_.back();
  d.count = 1;
  d.position = p.count;
  d.last_pick = &pick;
  d.logits = logits.data();
  r = s.decode_window(d);
  ASSERT_EQ(r.code, 0) << r.message;
  std::vector<double> want;
  ASSERT_NO_FATAL_FAILURE(last_row_reference(s, dumps, p.count, want));
  double top = 0;
  for (double v : want) top = std::max(top, std::fabs(v));
  for (size_t v = 0; v < want.size(); ++v) ASSERT_NEAR(logits[v], want[v], test::kHy4LogitTolerance * top) << v;
  int clear = 0;
  EXPECT_TRUE(test::hy4_pick_follows(want, pick, &clear));
  std::printf("the last row's logits within %.2g of the largest; its top two ten times the tolerance apart: %d\n",
              test::hy4_logit_part(logits.data(), want), clear);
}

// `trevik generate`, with every expert in VRAM and with a forced tier, and `trevik --serve` (GEN
// over pipes, one slot, logprobs=2) on the pack: each drawn id follows the reference's logits of
// the row it was drawn from (the reference fed the engine's earlier draws), and the server prints
// the ids of the all-VRAM run. That run's window rows are an in-process run's bit for bit and lie
// within kHy4LogitTolerance of the followed reference's (`hy4_generate_follows`); the server's
// log-probabilities are those rows' (within 4e-6 of their log-softmax in double: float sums over
// 512 logits of a few units, and the six printed decimals) and so lie within twice the tolerance
// of the reference's (`expect_served_draw`). The forced tier's ids alone are held: its CPU pool's
// expert rows take their own 8-bit codes, which the reference does not model. The rows lie within
// 1e-7 of the largest logit; one routed expert's output scaled by 1.01 moves them by 7e-3, one
// head's value rows by 2.3e-2.
TEST_F(Hy4Forward, GenerateAndServeFollowTheReference) {
  constexpr int kNew = 4;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::Hy4Followed all_vram = test::hy4_generate_follows(path_, prompt_, kNew, {}, tree_->path(), 11);
  EXPECT_NE(all_vram.log.find("batched prefill 11 tokens"), std::string::npos) << all_vram.log;
  const std::vector<int32_t>& got = all_vram.ids;
  ASSERT_EQ(got.size(), size_t(kNew));
  ASSERT_EQ(all_vram.draw_rows.size(), size_t(kNew));
  // 4 of a layer's 32 experts in VRAM and 12 in RAM, so that picks are also served over the bus,
  // by the CPU pool from RAM and by the CPU pool after a file read.
  const std::vector<std::vector<std::string>> tiers = {{"--diag-tier-vram", "4", "--diag-tier-ram", "12"}};
  for (const std::vector<std::string>& tier : tiers) {
    std::vector<std::string> args = {
        TREVIK_ENGINE_BIN,    "--model",        path_, "--tokens", tokens_text(prompt_), "--max-new",
        std::to_string(kNew), "--pool-workers", "1"};
    args.insert(args.end(), tier.begin(), tier.end());
    const test::RunResult r = test::run_program(args, tree_->path());
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int32_t> ids;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
    ASSERT_EQ(ids.size(), size_t(kNew)) << r.out << r.err;
    // The forced tier ran picks on the CPU pool.
    EXPECT_EQ(r.err.find(" 0.0% CPU"), std::string::npos) << r.err;
    // The prompt's first 11 rows went as one pass (products through MMQ, the prompt MoE).
    EXPECT_NE(r.err.find("batched prefill 11 tokens"), std::string::npos) << r.err;
    test::Hy4Reference ref;
    std::string error;
    ASSERT_TRUE(ref.open(path_, error)) << error;
    std::vector<double> logits;
    for (int32_t t : prompt_) logits = ref.step(t, error);
    int clear = 0;
    for (int i = 0; i < kNew; ++i) {
      ASSERT_FALSE(logits.empty()) << error;
      EXPECT_TRUE(test::hy4_pick_follows(logits, ids[size_t(i)], &clear)) << "draw " << i << ", a forced tier";
      if (i + 1 < kNew) logits = ref.step(ids[size_t(i)], error);
    }
    report(ref);
    std::printf("%d of %d draws the reference's by ten times the tolerance, the others by less\n", clear,
                kNew);
  }

  // The pack names no end-of-text token: 511 is none of the drawn ids.
  ASSERT_EQ(std::count(got.begin(), got.end(), 511), 0);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--max-running", "1", "--eos-ids",
                            "511", "--pool-workers", "1"},
                           tree_->path("serve.err")));
  ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
  std::vector<std::string> printed;
  std::string done;
  const std::vector<int32_t> served =
      engine.gen("GEN " + std::to_string(kNew) + " logprobs=2 " + tokens_text(prompt_) + "\n", done,
                 test::kPipeWaitMs, &printed);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  ASSERT_EQ(done.rfind("DONE " + std::to_string(kNew) + " 12 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, got);
  ASSERT_EQ(printed.size(), size_t(kNew));
  for (size_t i = 0; i < printed.size(); ++i) {
    test::expect_served_logprobs(printed[i], all_vram.draw_rows[i], got[i], 4e-6);
    test::expect_served_draw(printed[i], all_vram.draw_logits[i], got[i]);
  }

  // With its prompt chunks capped at 4 rows (--diag-rows 4) the server reads the 11 prompt rows
  // before the last id in chunks of 4, 4 and 3 (a PP line after each, then the read's own line at
  // its end); its ids follow the reference as above.
  test::PipeClient capped;
  ASSERT_TRUE(capped.start({TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--max-running", "1", "--eos-ids", "511",
                            "--pool-workers", "1", "--max-context", "1024", "--diag-rows", "4"},
                           tree_->path("capped.err")));
  ASSERT_FALSE(capped.read_through("READY").empty()) << capped.err();
  capped.send("GEN " + std::to_string(kNew) + " " + tokens_text(prompt_) + "\n");
  std::vector<int64_t> read;
  std::vector<int32_t> ids;
  for (std::string line; capped.read_line(line) && line.rfind("DONE ", 0) != 0;) {
    ASSERT_NE(line.rfind("ERR ", 0), 0u) << line << capped.err();
    if (line.rfind("PP ", 0) == 0) read.push_back(std::stoll(line.substr(3)));
    if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
  }
  capped.send("QUIT\n");
  capped.close_input();
  EXPECT_EQ(capped.wait(), 0) << capped.err();
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_EQ(read, (std::vector<int64_t>{4, 8, 11, 11}));
  ASSERT_EQ(ids.size(), size_t(kNew)) << capped.err();
  test::hy4_ids_follow_reference(path_, prompt_, ids);
}

// A picture block: 6 text rows, then a 2 x 3 grid of picture rows (here the embeddings of six
// tokens, so that their size is an embedding's) read by `prefill_embeddings`, then a text window
// of 3 rows. The picture rows take the rotary triples (6, 6 + k / 3, 6 + k mod 3) and the text
// after them goes on from 9; the window's logits and picks follow the reference fed the same
// rows and triples (the tolerance of the decode windows above), which takes the engine's side of
// the session's half-way F16 cells (8 values): within 8.2e-8 of the largest logit, every pick's top
// two over ten times the tolerance apart; not following those cells moved the first row by
// 6.4e-3, one routed expert's output scaled by 1.01 by 7.9e-3, one head's value rows by
// 1.8e-2. A grid that does not cover the
// rows is refused; a session with a picture runs its windows alone; restoring inside the block
// keeps the picture, before it drops it. Back before the block, with the prompt chunks capped at
// 4 rows (--diag-rows 4), the block reads in chunks of 4 and 2 rows (the process's progress
// record moves once a chunk) and the window after it follows the same reference.
TEST_F(Hy4Forward, APictureBlockFollowsTheReference) {
  Session& s = load();
  const std::vector<int32_t> text = {7, 300, 12, 5, 44, 101};
  const std::vector<int32_t> as_rows = {260, 3, 77, 480, 18, 9};
  const std::vector<int32_t> after = {33, 2, 90};
  const int W = s.hp.n_embd;
  std::vector<float> rows(as_rows.size() * size_t(W));
  for (size_t k = 0; k < as_rows.size(); ++k) ASSERT_TRUE(s.model.embedding_row(as_rows[k], rows.data() + k * W));

  // The reference's rows, read once the first block and window have run, with their cells.
  std::vector<std::vector<double>> want;
  const auto reference = [&] {
    test::Hy4Reference ref;
    std::string error;
    ASSERT_TRUE(ref.open(path_, error)) << error;
    test::hy4_follow_cells(ref, s, "", 15);
    for (int32_t t : text) ASSERT_FALSE(ref.step(t, error).empty()) << error;
    ASSERT_EQ(ref.next_text_position(), 6);
    for (int64_t k = 0; k < 6; ++k) {
      const std::vector<float> row(rows.begin() + k * W, rows.begin() + (k + 1) * W);
      ASSERT_FALSE(ref.step_row(row, {6, 6 + k / 3, 6 + k % 3}, error).empty()) << error;
    }
    ASSERT_EQ(ref.next_text_position(), 9);
    for (int32_t t : after) want.push_back(ref.step(t, error));
    report(ref);
  };

  model::DecodeRequest d;
  d.tokens = text.data();
  d.count = 6;
  ASSERT_EQ(s.decode_window(d).code, 0);
  EXPECT_FALSE(s.has_picture);
  const model::Result gridless = s.prefill_embeddings(rows.data(), 5, 6, {3, 2});
  EXPECT_EQ(gridless.message, "hy4flash: an image block needs its grid");
  EXPECT_EQ(gridless.code, model::Result::kRefused);  // refused before the session changes
  EXPECT_FALSE(s.has_picture);
  // The block in `chunks` prompt chunks, then the window after it.
  const auto block_and_window = [&](uint64_t chunks) {
    const uint64_t progress = platform::progress_record().progress.load();
    model::Result r = s.prefill_embeddings(rows.data(), 6, 6, {3, 2});
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(platform::progress_record().progress.load(), progress + chunks);
    EXPECT_TRUE(s.has_picture);
    EXPECT_FALSE(s.batch_ready());
    std::vector<int32_t> picks(3, -1);
    model::DecodeRequest w;
    w.tokens = after.data();
    w.count = 3;
    w.position = 12;
    w.picks = picks.data();
    r = s.decode_window(w);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<std::array<int32_t, 3>> triples = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4},
                                                         {5, 5, 5}, {6, 6, 6}, {6, 6, 7}, {6, 6, 8}, {6, 7, 6},
                                                         {6, 7, 7}, {6, 7, 8}, {9, 9, 9}, {10, 10, 10}, {11, 11, 11}};
    EXPECT_EQ(s.rope.rows, triples);
    EXPECT_EQ(s.rope.cursor, 6);
    if (want.empty()) {
      ASSERT_NO_FATAL_FAILURE(reference());
    }
    std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
    int clear = 0;
    double part = 0;
    for (int row = 0; row < 3; ++row) {
      ASSERT_EQ(s.copy_logits(row, logits.data()).code, 0);
      const std::vector<double>& want_row = want[size_t(row)];
      double top = 0;
      for (double v : want_row) top = std::max(top, std::fabs(v));
      for (size_t v = 0; v < want_row.size(); ++v)
        ASSERT_NEAR(logits[v], want_row[v], test::kHy4LogitTolerance * top) << row << " " << v;
      EXPECT_TRUE(test::hy4_pick_follows(want_row, picks[size_t(row)], &clear)) << row;
      part = std::max(part, test::hy4_logit_part(logits.data(), want_row));
    }
    std::printf("the window's logits within %.2g of the largest; %d of 3 picks the reference's by ten times the "
                "tolerance\n",
                part, clear);
  };
  block_and_window(1);
  ASSERT_EQ(s.restore(8, {}).code, 0);
  EXPECT_TRUE(s.has_picture);
  EXPECT_EQ(s.rope.rows.size(), 8u);
  ASSERT_EQ(s.restore(6, {}).code, 0);
  EXPECT_FALSE(s.has_picture);
  EXPECT_TRUE(s.batch_ready());
  // The block read again from position 6 (its rows and the window's write the same cells again)
  // with the prompt chunks capped at 4 rows: chunks of 4 and 2 rows, the same logits.
  model_->chunk_setting = 4;
  block_and_window(2);
}

// The CPU share of a prompt chunk: with 4 of a layer's 32 experts in VRAM and 12 in RAM, the
// 11-row prompt pass's RAM-only experts of 1..8 pairs go to the CPU pool as far as the cost model
// finds it faster than their bus copies (a slow link of 2 GB/s set, which the emulated card
// cannot report: one worker's blob time is then under the bus time); without a link rate nothing
// is taken. Either way the last row's logits are the reference's (read as the prompt pass test
// reads them, with the run's cells and value rows), and so are the routed layer's weighted sums
// of every prompt row (the last row's logits do not see the prompt rows' routed sums of the last
// layer, so these are compared directly): the reference reads the experts the CPU share took
// (the session's test hook names them) on the pool's own 8-bit blocks, the others on the MMQ
// products' codes, and takes the engine's side of their half-way codes (reference.h).
// The sums part from the reference's by float roundings only (the engine's float products and
// weighted sums against double ones): 1.8e-7 and 2.4e-7 of the largest sum (about 3) in the two
// runs, with 6 picks on the CPU in the first, after the reference took the engine's side of one
// half-way code of the attention output product's input. They are held to 1e-5 of it, over ten
// times that; the output of the CPU share's first expert scaled by 1.01 in the CPU path moves them
// by 5.2e-3 of the largest, the routed layer's top pick scaled by 1.01 in the reference by 5.2e-3,
// and reading the CPU's experts on the card's codes by 1.2e-3.
// Between the two runs the sums differ by about one code step of the pool's blocks where the CPU
// took a pick (its own conversion of the latent rows, its own rounding of the hidden rows): held
// to 1/127 of the largest sum (1.2e-3 of it on this pack; the planted 1.01 moves it to 4.7e-3,
// still within that bound, which is why the sums are held to the reference as well). The last
// row's logits lie within 7.2e-8 of the largest.
constexpr double kRoutedSumTolerance = 1e-5;
constexpr double kCpuShareTolerance = 1.0 / 127;

TEST_F(Hy4Forward, ThePromptsCpuShareFollowsTheReference) {
  std::vector<std::vector<float>> runs, latents;
  std::vector<double> first;
  double top = 0;
  for (const double link : {2e9, 0.0}) {
    SCOPED_TRACE(link);
    const std::string dumps = tree_->path(link > 0 ? "cpu_share" : "cpu_share_card");
    ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
    Session& s = load(dumps, "", "", 1, false, 4, 12);
    s.link_rate = link;
    std::vector<std::vector<int32_t>> taken;
    s.capture_cpu_share(&taken);
    model::PrefillRequest p;
    p.ids = prompt_.data();
    p.count = static_cast<int32_t>(prompt_.size()) - 1;
    p.remaining = p.count + 1;
    p.more = true;  // the prompt's set stays open: its routed latent rows are read below
    model::Result r = s.prefill_chunk(p);
    ASSERT_EQ(r.code, 0) << r.message;
    s.capture_cpu_share(nullptr);
    std::vector<float> latent(static_cast<size_t>(p.count) * s.hp.expert_latent);
    ASSERT_EQ(cudaMemcpy(latent.data(), s.F("moe_latent_out"), latent.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    latents.push_back(latent);
    int64_t named = 0;
    for (const std::vector<int32_t>& l : taken) named += static_cast<int64_t>(l.size());
    EXPECT_EQ(named, s.prompt_stats.cpu_experts);
    if (link > 0) {
      EXPECT_GT(s.prompt_stats.cpu_experts, 0);
      EXPECT_GE(s.prompt_stats.cpu_rows, s.prompt_stats.cpu_experts);
    } else {
      EXPECT_EQ(s.prompt_stats.cpu_experts, 0);
    }
    std::vector<float> logits(static_cast<size_t>(s.hp.n_vocab));
    int32_t pick = -1;
    model::DecodeRequest d;
    d.tokens = &prompt_.back();
    d.count = 1;
    d.position = p.count;
    d.last_pick = &pick;
    d.logits = logits.data();
    r = s.decode_window(d);
    ASSERT_EQ(r.code, 0) << r.message;
    std::vector<double> want;
    std::vector<std::vector<double>> sums;
    int64_t pool_picks = -1;
    ASSERT_NO_FATAL_FAILURE(last_row_reference(s, dumps, p.count, want, &taken, &latent, &sums, &pool_picks));
    EXPECT_EQ(pool_picks, s.prompt_stats.cpu_rows);  // the reference's pool picks are the CPU's pairs
    if (first.empty()) {
      first = want;
      for (double v : want) top = std::max(top, std::fabs(v));
    }
    for (size_t v = 0; v < want.size(); ++v) ASSERT_NEAR(logits[v], want[v], test::kHy4LogitTolerance * top) << v;
    int clear = 0;
    EXPECT_TRUE(test::hy4_pick_follows(want, pick, &clear));
    std::printf("the last row's logits within %.2g of the largest; its top two ten times the tolerance apart: %d\n",
                test::hy4_logit_part(logits.data(), want), clear);
    runs.push_back(logits);
    // The routed sums of every prompt row against the reference's.
    const size_t L = size_t(s.hp.expert_latent);
    ASSERT_EQ(sums.size(), size_t(p.count));
    double big = 0, worst = 0;
    for (const std::vector<double>& row : sums)
      for (double v : row) big = std::max(big, std::fabs(v));
    for (size_t row = 0; row < sums.size(); ++row)
      for (size_t i = 0; i < L; ++i) worst = std::max(worst, std::fabs(latent[row * L + i] - sums[row][i]));
    std::printf("routed sums against the reference: largest %g, largest difference %g (%.2g of the largest)\n", big,
                worst, worst / big);
    EXPECT_LE(worst, kRoutedSumTolerance * big);
  }
  for (size_t v = 0; v < runs[0].size(); ++v) EXPECT_NEAR(runs[0][v], runs[1][v], test::kHy4LogitTolerance * top) << v;
  for (size_t v = 0; v < first.size(); ++v) EXPECT_NEAR(runs[1][v], first[v], test::kHy4LogitTolerance * top) << v;
  // The routed layer's weighted expert sums of every prompt row, with and without the CPU's rows.
  double big = 0, worst = 0;
  for (size_t i = 0; i < latents[1].size(); ++i) {
    big = std::max(big, double(std::fabs(latents[1][i])));
    worst = std::max(worst, double(std::fabs(latents[0][i] - latents[1][i])));
  }
  std::printf("routed sums: largest %g, largest difference with the CPU share %g\n", big, worst);
  EXPECT_LE(worst, kCpuShareTolerance * big);
}

// The CPU share's count: the cost model (the larger of the bus time left and the CPU's time, the
// least taken; ties keep fewer; nothing without a rate or RAM experts) and, beside a second card's
// share, the CPU's pairs kept at most the RAM experts left.
TEST(Hy4CpuShare, HowManyCandidatesTheCpuTakes) {
  // Blobs of 10 bytes: 2 ms over a link of 5 bytes a ms, 10 ms on a CPU of 1 byte a ms.
  struct Case {
    double cpu, per_pair, link;
    int r;
    std::vector<int> pairs;
    int taken;
  };
  const Case cases[] = {
      {1, 0.5, 5, 12, {1, 1, 2, 2, 3}, 2},  // costs 24, 22, 21, then 32: two
      {2.5, 0, 5, 2, {1, 1}, 0},            // one taken costs max(2, 4) = 4, the same as none
      {1, 0.5, 0, 12, {1, 1}, 0},           // no link rate (NVML unavailable)
      {0, 0.5, 5, 12, {1, 1}, 0},
      {1, 0.5, 5, 0, {1, 1}, 0},
      {100, 0, 5, 3, {1, 1, 1, 1, 1}, 3},   // at most r of the candidates: 6 > 4 > 2 > 0.3
  };
  for (const Case& c : cases)
    EXPECT_EQ(cpu_share_cost(c.cpu, c.per_pair, c.link, 10, c.r, c.pairs), c.taken) << c.r << " " << c.link;
  EXPECT_EQ(cpu_share_beside_peer(5, {1, 1, 2}), 2);  // 1 <= 4, 2 <= 3, then 4 > 2
  EXPECT_EQ(cpu_share_beside_peer(1, {1}), 0);
  EXPECT_EQ(cpu_share_beside_peer(8, {}), 0);
}

// The CPU share's candidates: RAM-only experts with 1 to 8 pairs, the fewest pairs first and list
// order within a count, while their pairs stay at most the 1024 rows the share's buffers hold.
TEST(Hy4CpuShare, TheCandidatesInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<int> pairs;     // per local expert, in list order
    std::vector<bool> in_ram;   // homed in RAM only
    std::vector<int32_t> want;  // candidates (list indices), in candidate order
  };
  std::vector<Case> cases = {
      {"by pair count, list order within one", {3, 1, 1, 2, 9, 1, 0}, {true, true, false, true, true, true, true},
       {1, 5, 3, 0}},
      {"every expert with a VRAM or second-card slot", {1, 2, 3}, {false, false, false}, {}},
  };
  // 1024 pairs at most: a one-pair expert, then 127 of 130 eight-pair ones (1 + 127 x 8 = 1017).
  Case full{"the rows' cap", {1}, {true}, {0}};
  for (int i = 1; i <= 130; ++i) {
    full.pairs.push_back(8);
    full.in_ram.push_back(true);
    if (i <= 127) full.want.push_back(i);
  }
  cases.push_back(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> local;
    for (size_t i = 0; i < c.pairs.size(); ++i) local.push_back(static_cast<int32_t>(i));
    std::vector<int> pairs;
    const std::vector<int32_t> got = cpu_share_candidates(
        local, [&](int32_t e) { return c.pairs[size_t(e)]; }, [&](int32_t e) { return bool(c.in_ram[size_t(e)]); },
        1024, pairs);
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(pairs.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(pairs[i], c.pairs[size_t(got[i])]) << i;
  }
}

// The CPU share takes nothing from a chunk of more than 1024 rows, nor from a layer whose experts
// all have VRAM slots; from a 16-row chunk of the forced tier (12 of 32 experts in RAM only, a
// slow link) it takes some, as jobs, and removes them from the card's list.
TEST_F(Hy4Forward, TheCpuShareSkipsLongChunksAndLayersInVram) {
  for (const bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "4 VRAM and 12 RAM experts" : "every expert in VRAM");
    Session& s = forced ? load("", "", "", 1, false, 4, 12) : load();
    s.link_rate = 2e9;
    const int E = s.hp.expert_count, layer = s.hp.leading_dense;
    std::string error;
    int32_t chunk = 0;
    ASSERT_TRUE(s.drafter_init(error)) << error;  // the tiers attached, as a prompt chunk does
    ASSERT_TRUE(s.back_kv(16, error)) << error;
    ASSERT_TRUE(s.open_prompt_all(16, chunk, error)) << error;
    // One pair an expert: expert e holds pair e (row e / 4 of the chunk).
    const size_t count = static_cast<size_t>(E);
    std::vector<int32_t> offsets(count + 1), sorted(count), all(count);
    for (int e = 0; e <= E; ++e) offsets[size_t(e)] = e;
    for (int e = 0; e < E; ++e) sorted[size_t(e)] = all[size_t(e)] = e;
    for (const int n : {1025, 16}) {
      SCOPED_TRACE(n);
      std::vector<int32_t> local = all;
      CpuShareRecord rec;
      ASSERT_TRUE(s.cpu_share(layer, 0, n, offsets, sorted, local, rec, error)) << error;
      if (rec.thread.joinable()) rec.thread.join();
      EXPECT_EQ(rec.jobs.empty(), !(forced && n == 16));
      EXPECT_EQ(local.size() + rec.jobs.size(), size_t(E));
    }
    s.close_prompt_all();
  }
}

// Width 3072, where decode windows take the fused forms: the query and latent projections as one
// paired Q8 product, the shared expert's gate and up likewise, and the residual sum, norm and
// stream write-back after each half as one kernel. One routed window layer (8 heads, 32 experts)
// without Engram rows; a one-row window, then a three-row one. The reference follows the run's
// cells and dumps at their half-way ties: one F16 cell value of position 2 lies at one, whose
// other side moves rows 2 and 3 by 1.4e-2 of the largest logit. The logits then agree to float
// rounding (1.1e-7 of the largest); they are held to kHy4LogitTolerance of it, far below the
// 1e-3 that one code step moves them; one routed expert's output scaled by 1.01 moves them by
// 1e-2, one head's value rows by 1.7e-2.
TEST_F(Hy4Forward, TheWideFusedFormsFollowTheReference) {
  const std::string wide = tree_->path("wide.trevik");
  {
    test::Hy4PackSpec h = test::hy4_reference_pack_spec(3072);
    h.layers = 1;
    h.window_layers = {true};
    std::string error;
    ASSERT_TRUE(test::write_hy4flash_pack(h, wide, error)) << error;
  }
  const std::string dumps = tree_->path("wide_dumps");
  ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
  Session& s = load(dumps, wide);
  std::vector<int32_t> picks(4, -1);
  std::vector<std::vector<float>> rows(4, std::vector<float>(static_cast<size_t>(s.hp.n_vocab)));
  for (int first : {0, 1}) {
    model::DecodeRequest d;
    d.tokens = prompt_.data() + first;
    d.count = first == 0 ? 1 : 3;
    d.position = first;
    d.picks = picks.data() + first;
    const model::Result r = s.decode_window(d);
    ASSERT_EQ(r.code, 0) << r.message;
    for (int row = 0; row < d.count; ++row) ASSERT_EQ(s.copy_logits(row, rows[size_t(first + row)].data()).code, 0);
  }
  test::Hy4Reference ref;
  std::string error;
  ASSERT_TRUE(ref.open(wide, error)) << error;
  test::hy4_follow_cells(ref, s, "", 4);
  test::hy4_follow_dumps(ref, dumps, 4);
  int clear = 0;
  double worst = 0;
  for (size_t row = 0; row < 4; ++row) {
    const std::vector<double> w = ref.step(prompt_[row], error);
    ASSERT_FALSE(w.empty()) << error;
    const double top = test::largest_magnitude(w);
    for (size_t v = 0; v < w.size(); ++v) {
      worst = std::max(worst, std::fabs(rows[row][v] - w[v]) / top);
      ASSERT_NEAR(rows[row][v], w[v], test::kHy4LogitTolerance * top) << row << " " << v;
    }
    EXPECT_TRUE(test::hy4_pick_follows(w, picks[row], &clear)) << row;
  }
  report(ref);
  std::printf("wide rows within %.2g of the largest logit; %d of 4 picks the reference's by ten times that\n",
              worst, clear);
}

// A width-3072 pack of two routed layers without Engram rows: a window layer, then an indexed one
// (the graph pieces' two forms), written once per test that asks for it.
std::string wide_pack(test::TempTree& tree, std::string& error) {
  const std::string path = tree.path("wide2.trevik");
  return test::write_hy4flash_pack(test::hy4_reference_pack_spec(3072), path, error) ? path : "";
}

// The logits of every row of the last window, as raw floats.
std::vector<float> window_logits(Session& s, int rows) {
  std::vector<float> out(static_cast<size_t>(rows) * s.hp.n_vocab);
  for (int r = 0; r < rows; ++r) EXPECT_EQ(s.copy_logits(r, out.data() + static_cast<size_t>(r) * s.hp.n_vocab).code, 0);
  return out;
}

// Whether entry (r rows, layer, piece k) of the session's graph table holds a graph.
bool has_piece(const Session& s, int r, int layer, int k) {
  const size_t e = (static_cast<size_t>(r - 1) * s.hp.layers + static_cast<size_t>(layer)) * 3 + static_cast<size_t>(k);
  return e < s.layer_graphs.size() && s.layer_graphs[e] != nullptr;
}

// Decode windows at width 3072 run as graph pieces: the window layer as one piece before the
// expert window, the indexed layer as two around its live attention step, each followed by the
// FFN tail. On three sessions of one model:
// - an injected failure of a piece's instantiation fails the window with the capture's text
//   (nothing runs it again in plain launches; the next window captures afresh);
// - windows of 1, 1 and 3 rows (the second replays the first's pieces at the next position, which
//   the pieces read from the device) give the bits of the same windows in plain launches;
// - the other two sessions decoding in turn: the third one's first capture releases the graphs of
//   the least recently used, which recaptures, to the same bits, when it decodes again;
// - a batch window of two of them (9 rows on the card's 16-row pieces) gives each member's
//   solo bits.
// Same kernels, same inputs and the same order of work on one stream: nothing may differ, so the
// logits are compared bit for bit. (One test, so that the wide pack is written once.)
TEST_F(Hy4Forward, GraphPiecesAndTheSplitGiveThePlainLaunchesBits) {
  std::string error;
  const std::string wide = wide_pack(*tree_, error);
  ASSERT_FALSE(wide.empty()) << error;
  load("", wide, "", 3);
  ASSERT_EQ(sessions_.size(), 3u);
  Session* s[3];
  for (int i = 0; i < 3; ++i) s[i] = static_cast<Session*>(sessions_[size_t(i)].get());
  const auto window = [&](Session& x, int64_t pos, int n) {
    std::vector<int32_t> picks(static_cast<size_t>(n), -1);
    model::DecodeRequest d;
    d.tokens = prompt_.data() + pos;
    d.count = n;
    d.position = pos;
    d.picks = picks.data();
    return x.decode_window(d);
  };
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  const model::Result failed = window(*s[0], 0, 1);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.message.rfind("hy4flash: graph capture: ", 0), 0u) << failed.message;
  EXPECT_FALSE(has_piece(*s[0], 1, 0, 0));

  struct Window {
    int64_t pos;
    int n;
  };
  const Window windows[] = {{0, 1}, {1, 1}, {2, 3}};
  std::vector<std::vector<float>> captured;
  for (const Window& w : windows) {
    const model::Result r = window(*s[0], w.pos, w.n);
    ASSERT_EQ(r.code, 0) << r.message;
    captured.push_back(window_logits(*s[0], w.n));
  }
  for (int r : {1, 3}) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(has_piece(*s[0], r, 0, 0));
    EXPECT_FALSE(has_piece(*s[0], r, 0, 1));  // the window layer has no piece after a live step
    EXPECT_TRUE(has_piece(*s[0], r, 0, 2));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(has_piece(*s[0], r, 1, k)) << k;
  }
  EXPECT_FALSE(has_piece(*s[0], 2, 0, 0));
  for (size_t i = 0; i < std::size(windows); ++i) {
    const Window& w = windows[i];
    ASSERT_TRUE(s[0]->forward_window(prompt_.data() + w.pos, w.n, w.pos, w.n, error)) << error;
    const std::vector<float> plain = window_logits(*s[0], w.n);
    ASSERT_EQ(plain.size(), captured[i].size());
    EXPECT_EQ(std::memcmp(plain.data(), captured[i].data(), plain.size() * 4), 0) << "window " << i;
  }

  for (int i : {1, 2}) ASSERT_EQ(window(*s[i], 0, 1).code, 0) << i;
  EXPECT_TRUE(s[0]->layer_graphs.empty());
  EXPECT_TRUE(has_piece(*s[1], 1, 1, 1));
  EXPECT_TRUE(has_piece(*s[2], 1, 1, 1));
  EXPECT_EQ(s[0]->model.graph_sessions, (std::vector<Session*>{s[1], s[2]}));
  ASSERT_EQ(window(*s[0], 0, 1).code, 0);
  EXPECT_TRUE(has_piece(*s[0], 1, 1, 1));
  EXPECT_TRUE(s[1]->layer_graphs.empty());
  EXPECT_EQ(s[0]->model.graph_sessions, (std::vector<Session*>{s[2], s[0]}));
  const std::vector<float> again = window_logits(*s[0], 1);
  EXPECT_EQ(std::memcmp(again.data(), captured[0].data(), captured[0].size() * 4), 0);

  // Batch windows of sessions 1 and 2, after the same windows alone as each session's pieces:
  // 4 + 5 rows (the batch set), on the card's 16-row pieces while the attention and the expert
  // window take the 9 rows; the second window, led by the other session with the rows the other
  // way round, replays the pieces (they hold nothing of one session). Each member's picks and logits are its solo
  // window's bits.
  {
    const auto scratch_piece = [&](int r, int layer, int k) {
      const std::vector<cudaGraphExec_t>& g = s[1]->live.scratch->graphs;
      const size_t e = (static_cast<size_t>(r - 1) * 2 + static_cast<size_t>(layer)) * 3 + static_cast<size_t>(k);
      return e < g.size() && g[e] != nullptr;
    };
    int64_t at[3] = {0, 1, 1};
    // The second window, led by the other session, replays the pieces the first one captured.
    for (const std::array<int, 2>& lead : {std::array<int, 2>{1, 2}, std::array<int, 2>{2, 1}}) {
      SCOPED_TRACE(lead[0]);
      const int rows[2] = {4, 5};
      std::vector<std::vector<float>> solo;
      std::vector<std::vector<int32_t>> solo_picks(2), batch_picks(2);
      std::vector<model::DecodeRequest> windows(2);
      for (int k = 0; k < 2; ++k) {
        Session& m = *s[lead[size_t(k)]];
        solo_picks[size_t(k)].assign(size_t(rows[k]), -1);
        batch_picks[size_t(k)].assign(size_t(rows[k]), -1);
        model::DecodeRequest& d = windows[size_t(k)];
        d.tokens = prompt_.data() + 2 + k;
        d.count = rows[k];
        d.position = at[lead[size_t(k)]];
        d.picks = solo_picks[size_t(k)].data();
        ASSERT_EQ(m.decode_window(d).code, 0);
        solo.push_back(window_logits(m, rows[k]));
        d.picks = batch_picks[size_t(k)].data();
      }
      model::ModelSession* members[2] = {s[lead[0]], s[lead[1]]};
      const model::Result r = s[lead[0]]->decode_batch(members, windows.data(), 2);
      ASSERT_EQ(r.code, 0) << r.message;
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(batch_picks[size_t(k)], solo_picks[size_t(k)]) << k;
        const std::vector<float> got = window_logits(*s[lead[size_t(k)]], rows[k]);
        EXPECT_EQ(std::memcmp(got.data(), solo[size_t(k)].data(), got.size() * 4), 0) << "batch member " << k;
        at[lead[size_t(k)]] += rows[k];
      }
      for (int layer = 0; layer < 2; ++layer)
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(scratch_piece(16, layer, k)) << layer << " " << k;
    }
    EXPECT_FALSE(scratch_piece(9, 0, 0));
  }

  // The same pack split over two cards (the window layer on the first, the indexed layer and the
  // head on the second): the windows' streams cross to the second card at the split layer through
  // the two pinned buffers in turn (grown for the 3-row window), and the logits are the one-card
  // model's bits (the same kernels on cards of one kind, in the same order).
  Session& two = load("", wide, "", 1, true);
  ASSERT_TRUE(two.split);
  ASSERT_EQ(two.split_layer, 1);
  // No pinned memory for the hand-off: the window fails with its text; the next one retries.
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
  const model::Result no_room = window(two, 0, 1);
  EXPECT_EQ(no_room.code, 2);
  EXPECT_EQ(no_room.message, "hy4flash: no pinned room for the hand-off");
  EXPECT_EQ(two.handoff_capacity, 0);
  EXPECT_EQ(two.cur_part, 0);
  for (size_t i = 0; i < std::size(windows); ++i) {
    const Window& w = windows[i];
    const model::Result r = window(two, w.pos, w.n);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<float> got = window_logits(two, w.n);
    EXPECT_EQ(std::memcmp(got.data(), captured[i].data(), captured[i].size() * 4), 0) << "split window " << i;
  }
  EXPECT_EQ(two.cur_part, 0);
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(two.handoff_capacity, 3072 * 3 * 4);
  EXPECT_EQ(two.handoff_index, 1);  // three hand-offs
  EXPECT_NE(two.handoff_host[0], nullptr);
  EXPECT_NE(two.handoff_host[1], nullptr);
  EXPECT_TRUE(has_piece(two, 3, 1, 1));  // the indexed layer's pieces, captured on the second card
}


}  // namespace
}  // namespace trevik::models::hy4flash
