// The DFly2 runner, tap and hook on the drafting tests' one-layer width-2048 drafter (weights
// conditioned like trained ones) loaded onto an emulated card, against target cache rows, hidden
// rows, embeddings and a head the test makes.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/dfly_hook.h"
#include "models/hy4flash/dfly_runner.h"
#include "models/hy4flash/dfly_weights.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/dfly_reference.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::models::hy4flash {
namespace {

constexpr int kW = 2048, kHeadRows = 512, kCacheRows = 30, kCapacity = 40;

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}
float unit(uint32_t seed) { return static_cast<float>(mix(seed) % 20001) / 10000.0f - 1.0f; }

// A half of magnitude 2^-4 .. 2^-1 and its value.
uint16_t some_half(uint32_t seed) {
  const uint32_t r = mix(seed);
  return static_cast<uint16_t>(((r & 1) << 15) | ((11 + (r >> 1) % 3) << 10) | ((r >> 4) & 1023));
}
double half_value(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h >> 15) ? -v : v;
}

class Hy4Dfly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cards_ = new testing_support::ScopedCards("5090:sm2:512m");
    tree_ = new test::TempTree();
    // The drafting tests' pack, whose drafter is conditioned like trained weights; the target's
    // layers are not run here, so they stay zero holes.
    test::Hy4PackSpec spec = test::hy4_drafter_pack_spec();
    spec.random_layers = false;
    spec.random_experts = false;
    const std::string path = tree_->path("dfly.trevik");
    std::string error;
    ASSERT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
    pack_ = new Hy4Pack();
    ASSERT_TRUE(read_hy4_pack(path, *pack_, error)) << error;
    core::LoadPlan plan;
    const int32_t file = plan.file_index(pack_->file.path());
    std::unique_ptr<DflyWeights> w;
    ASSERT_EQ(load_dfly_drafter(*pack_, plan, file, 0, w).code, 0);
    pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
    ASSERT_TRUE(pack::load_weights(*loader, plan, error)) << error;
    // A Q8_0 head of 512 rows conditioned as packgen conditions a Q8_0 matrix (a gain of
    // 1 / sqrt(width), block scales that vary), and its screen.
    {
      tools::packgen::TensorSpec t;
      t.name = "dfly_runner_test.head";
      t.type = 8;
      t.shape = {kW, kHeadRows};
      ASSERT_TRUE(tools::packgen::condition_tensor(t, 18));
      head_ = new std::vector<uint8_t>(std::move(t.bytes));
    }
    ASSERT_EQ(head_->size(), static_cast<size_t>(kHeadRows) * (kW / 32) * 34);
    ASSERT_EQ(cudaMalloc(&d_head_, head_->size()), cudaSuccess);
    cudaMemcpy(d_head_, head_->data(), head_->size(), cudaMemcpyHostToDevice);
    w->lm_head = d_head_;
    ASSERT_TRUE(w->pack_head_screen(nullptr, error)) << error;
    weights_ = w.release();
    ASSERT_EQ(cudaStreamCreate(&st_), cudaSuccess);
    // The target's 16-bit latent cache rows.
    cache_ = new std::vector<uint16_t>(static_cast<size_t>(kCacheRows) * 576);
    for (size_t i = 0; i < cache_->size(); ++i) (*cache_)[i] = some_half(static_cast<uint32_t>(i) + 777);
    ASSERT_EQ(cudaMalloc(&d_cache_, cache_->size() * 2), cudaSuccess);
    cudaMemcpy(d_cache_, cache_->data(), cache_->size() * 2, cudaMemcpyHostToDevice);
    ASSERT_EQ(cudaMalloc(&d_hidden_, kW * 4), cudaSuccess);
    cudaMemcpy(d_hidden_, hidden().data(), kW * 4, cudaMemcpyHostToDevice);
  }
  static void TearDownTestSuite() {
    cudaStreamDestroy(st_);
    delete weights_;
    cudaFree(d_head_);
    cudaFree(d_cache_);
    cudaFree(d_hidden_);
    delete head_;
    delete cache_;
    delete pack_;
    delete tree_;
    delete cards_;
  }

  static std::vector<float> hidden() {
    std::vector<float> h(kW);
    for (int i = 0; i < kW; ++i) h[size_t(i)] = 3.0f * unit(static_cast<uint32_t>(i) + 99991);
    return h;
  }
  // Token t's embedding row; tokens at or past the head's rows, and `missing`, have none.
  static bool embedding(int32_t t, float* row, int32_t missing = -1) {
    if (t < 0 || t >= kHeadRows || t == missing) return false;
    for (int i = 0; i < kW; ++i) row[i] = unit(static_cast<uint32_t>(t) * 7919u + static_cast<uint32_t>(i));
    return true;
  }
  static std::vector<float> embedding_row(int32_t t) {
    std::vector<float> r(kW);
    embedding(t, r.data());
    return r;
  }
  static DflyRunner::Embed embed(int32_t missing = -1) {
    return [missing](int32_t t, float* row) { return embedding(t, row, missing); };
  }
  static std::unique_ptr<DflyRunner> runner(DflyRunner::Embed e = embed(), int capacity = kCapacity) {
    std::string error;
    auto r = DflyRunner::create(*weights_, -1, std::move(e), capacity, false, error);
    EXPECT_NE(r, nullptr) << error;
    return r;
  }
  // A tap whose slot `slot` holds the hidden row and, for the drafter's layer, `selection` (or
  // -1 for all rows).
  static std::unique_ptr<DflyTap> tap(int64_t base, int slot, const std::vector<int32_t>& selection, bool all = false) {
    std::string error;
    auto t = make_tap(*weights_, kCapacity, error);
    EXPECT_NE(t, nullptr) << error;
    t->reset_to(base);
    t->put(slot, static_cast<const float*>(d_hidden_), nullptr);
    int32_t* d_sel = nullptr;
    cudaMalloc(&d_sel, 4 * std::max<size_t>(selection.size(), 1));
    cudaMemcpy(d_sel, selection.data(), selection.size() * 4, cudaMemcpyHostToDevice);
    t->capture(weights_->target_index_layers[0], slot, d_sel, all ? -1 : static_cast<int>(selection.size()), nullptr);
    cudaDeviceSynchronize();
    cudaFree(d_sel);
    return t;
  }
  static std::vector<float> final_rows(const DflyRunner& r, int rows) {
    std::vector<float> z(static_cast<size_t>(rows) * kW);
    cudaDeviceSynchronize();
    cudaMemcpy(z.data(), r.final_rows(), z.size() * 4, cudaMemcpyDeviceToHost);
    return z;
  }
  static test::DflyReference reference() {
    std::map<std::string, std::vector<uint8_t>> t;
    for (const DflyTensorSpec& s : dfly_tensor_specs(weights_->config)) {
      std::vector<uint8_t> b(dfly_device_bytes(s));
      cudaMemcpy(b.data(), weights_->buffer(s.name), b.size(), cudaMemcpyDeviceToHost);
      t[s.name] = std::move(b);
    }
    test::DflyRefShape shape;
    const DflyConfig& c = weights_->config;
    shape.width = c.width;
    shape.heads = c.heads;
    shape.q_rank = c.q_rank;
    shape.ffn = c.ffn_width;
    shape.correction = c.correction_width;
    shape.layers = c.layers;
    shape.eps = c.rms_eps;
    shape.theta = c.rope_theta;
    return test::DflyReference(shape, std::move(t));
  }
  // The runner's own cells of its last block (`rows` rows after `gathered` target rows).
  static std::vector<double> own_cells(const DflyRunner& r, int gathered, int rows) {
    std::vector<uint16_t> c(static_cast<size_t>(gathered + rows) * 576);
    cudaDeviceSynchronize();
    cudaMemcpy(c.data(), r.block_cells(), c.size() * 2, cudaMemcpyDeviceToHost);
    std::vector<double> out;
    for (size_t i = static_cast<size_t>(gathered) * 576; i < c.size(); ++i) out.push_back(half_value(c[i]));
    return out;
  }
  static std::vector<std::vector<double>> cells(const std::vector<int32_t>& rows) {
    std::vector<std::vector<double>> out;
    for (int32_t r : rows) {
      std::vector<double> c(576);
      for (int i = 0; i < 576; ++i) c[size_t(i)] = half_value((*cache_)[size_t(r) * 576 + size_t(i)]);
      out.push_back(std::move(c));
    }
    return out;
  }

  static testing_support::ScopedCards* cards_;
  static test::TempTree* tree_;
  static Hy4Pack* pack_;
  static DflyWeights* weights_;
  static std::vector<uint8_t>* head_;
  static std::vector<uint16_t>* cache_;
  static void *d_head_, *d_cache_, *d_hidden_;
  static cudaStream_t st_;
};
cudaStream_t Hy4Dfly::st_ = nullptr;
testing_support::ScopedCards* Hy4Dfly::cards_ = nullptr;
test::TempTree* Hy4Dfly::tree_ = nullptr;
Hy4Pack* Hy4Dfly::pack_ = nullptr;
DflyWeights* Hy4Dfly::weights_ = nullptr;
std::vector<uint8_t>* Hy4Dfly::head_ = nullptr;
std::vector<uint16_t>* Hy4Dfly::cache_ = nullptr;
void* Hy4Dfly::d_head_ = nullptr;
void* Hy4Dfly::d_cache_ = nullptr;
void* Hy4Dfly::d_hidden_ = nullptr;

double max_rel(const std::vector<float>& got, const std::vector<double>& want, size_t n) {
  double scale = 0, diff = 0;
  for (size_t i = 0; i < n; ++i) {
    scale = std::max(scale, std::fabs(want[i]));
    diff = std::max(diff, std::fabs(double(got[i]) - want[i]));
  }
  return diff / scale;
}

TEST_F(Hy4Dfly, BlockAndPositionsFollowTheReference) {
  test::DflyReference ref = reference();
  const std::vector<int32_t> selection = {1, 5, 9, 13, 2, 17, 21};
  auto t = tap(20, 3, selection);
  auto r = runner();
  std::string error;
  // pos 24: slot 3 holds the row before the anchor; rotary positions from 24.
  ASSERT_TRUE(r->draft_block(11, 24, 5, *t, 3, {d_cache_}, st_, error)) << error;
  const std::vector<float> z = final_rows(*r, 6);
  const std::vector<double> own = own_cells(*r, 7, 6);
  ref.follow_rows = &z;
  ref.follow_cells = &own;
  const std::vector<double> want =
      ref.block(embedding_row(11), embedding_row(weights_->config.mask_token), hidden(), 5, {cells(selection)}, 24);
  // Float accumulation against double over the same rounded activations and F16 cells, the
  // reference on the engine's side of the half-way roundings it meets (on this pack a half block
  // sum of row 2's output product input and one cell value here, one cell value in the all-row
  // block below; left at the reference's side, the roundings part the blocks by 2.2e-3 and 3.6e-3
  // of the largest value): 1.5e-7 of the largest value seen, 1e-6 allowed. One head's value rows
  // scaled by 1.01 in the reference move the rows by 4.4e-3, the FFN's output scaled by 1.01 by
  // 1.3e-3.
  const double rel = max_rel(z, want, z.size());
  EXPECT_LT(rel, 1e-6) << rel;
  const int64_t ties = ref.rounding_ties, cell_ties = ref.cell_ties;
  int32_t tokens[6] = {};
  float scores[6] = {};
  int count = -1;
  ASSERT_TRUE(r->finish(tokens, scores, count, st_, error, {}, {})) << error;
  ASSERT_EQ(count, 5);
  int32_t prev = 11;
  int decided = 0, head_ties = 0;
  for (int i = 0; i < 5; ++i) {
    const std::vector<double> row(want.begin() + (i + 1) * kW, want.begin() + (i + 2) * kW);
    const test::DflyReference::Step s = ref.position(row, embedding_row(prev), head_->data(), kHeadRows);
    // Scores are sigmoids of a 2048-long float dot product of the followed rows: within 2.9e-8
    // seen (one float step of a score near 0.45), 1e-7 allowed; the planted faults above move them
    // by 5.6e-4 and 2.4e-4. The head's best row is held when it leads the next by more than the
    // float error of logits of about one unit (1e-4); within that the engine's row is taken if it
    // is the second (counted). The head's leads on this pack are 2.9e-3 to 0.28, so every
    // position is decided; the planted value fault turns position 3's pick (a lead of 1.3e-3).
    EXPECT_NEAR(scores[i], s.score, 1e-7) << i;
    if (s.margin > 1e-4) {
      EXPECT_EQ(tokens[i], s.token) << i;
      ++decided;
    } else {
      EXPECT_TRUE(tokens[i] == s.token || tokens[i] == s.second) << i << ": " << tokens[i];
      head_ties += tokens[i] != s.token;
    }
    prev = tokens[i];
  }
  EXPECT_EQ(decided, 5);

  // Without a selection the block reads all 24 target rows; each row sees only itself and
  // the rows before it, so a 2-draft block's rows are the 5-draft block's first rows.
  auto all = tap(20, 3, {}, true);
  ASSERT_TRUE(r->draft_block(11, 24, 2, *all, 3, {d_cache_}, st_, error)) << error;
  const std::vector<float> z2 = final_rows(*r, 3);
  const std::vector<double> own2 = own_cells(*r, 24, 3);
  ref.follow_rows = &z2;
  ref.follow_cells = &own2;
  std::vector<int32_t> rows(24);
  for (int i = 0; i < 24; ++i) rows[size_t(i)] = i;
  const std::vector<double> want2 =
      ref.block(embedding_row(11), embedding_row(weights_->config.mask_token), hidden(), 2, {cells(rows)}, 24);
  // Measured 1.6e-7 (the planted faults: 6.7e-3 and 1.4e-3); 1e-6 allowed.
  const double rel2 = max_rel(z2, want2, z2.size());
  EXPECT_LT(rel2, 1e-6) << rel2;
  std::printf(
      "dfly blocks: %.2g and %.2g of the largest value; taken to the engine's side: %lld and %lld codes, "
      "scales or sums, %lld and %lld cell values, %d head picks; %d of 5 picks decided\n",
      rel, rel2, static_cast<long long>(ties), static_cast<long long>(ref.rounding_ties - ties),
      static_cast<long long>(cell_ties), static_cast<long long>(ref.cell_ties - cell_ties), head_ties,
      decided);
  ASSERT_TRUE(r->draft_block(11, 24, 5, *all, 3, {d_cache_}, st_, error)) << error;
  const std::vector<float> z5 = final_rows(*r, 6);
  EXPECT_EQ(std::memcmp(z5.data(), z2.data(), z2.size() * 4), 0);
  EXPECT_NE(std::memcmp(z5.data(), z.data(), z2.size() * 4), 0);  // the selection mattered
}


// The FP8 cache form: the target's 656-byte cells (E4M3 latent values in four groups of 128 with
// power-of-two float scales, then BF16 rotary keys) are gathered as F16 rows, and the block's own
// cells pass through the FP8 form before they are read.
TEST_F(Hy4Dfly, AnFp8CacheFollowsTheReference) {
  constexpr int kRows = 12;
  std::vector<uint8_t> cells(static_cast<size_t>(kRows) * 656);
  std::vector<std::vector<double>> want_cells(kRows, std::vector<double>(576));
  for (int r = 0; r < kRows; ++r) {
    uint8_t* c = cells.data() + size_t(r) * 656;
    for (int g = 0; g < 4; ++g) {
      // Codes below 2 (exponent field at most 7, subnormals included) and scales 2^-2 .. 2^-4:
      // latent values below 0.5, as the F16 rows above, so that scores stay a few units.
      const float scale = std::ldexp(1.0f, -2 - (r + g) % 3);
      std::memcpy(c + 512 + 4 * g, &scale, 4);
      for (int i = 0; i < 128; ++i) {
        const uint8_t b = static_cast<uint8_t>(mix(static_cast<uint32_t>(r * 512 + g * 128 + i)) & 0xbf);
        c[g * 128 + i] = b;
        const int e = (b >> 3) & 15, m = b & 7;
        const double v = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
        want_cells[size_t(r)][size_t(g * 128 + i)] = ((b & 0x80) ? -v : v) * scale;
      }
    }
    for (int i = 0; i < 64; ++i) {
      // BF16 keys of magnitude 2^-4 .. 2^-1 with 7 mantissa bits: exact as F16.
      const uint32_t x = mix(static_cast<uint32_t>(r * 64 + i) + 4242);
      const uint16_t bf = static_cast<uint16_t>(((x & 1) << 15) | ((123 + (x >> 1) % 3) << 7) | ((x >> 3) & 127));
      std::memcpy(c + 528 + 2 * i, &bf, 2);
      uint32_t bits = static_cast<uint32_t>(bf) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      want_cells[size_t(r)][size_t(512 + i)] = f;
    }
  }
  void* d_cells = nullptr;
  ASSERT_EQ(cudaMalloc(&d_cells, cells.size()), cudaSuccess);
  cudaMemcpy(d_cells, cells.data(), cells.size(), cudaMemcpyHostToDevice);
  std::string error;
  auto r = DflyRunner::create(*weights_, -1, embed(), kCapacity, true, error);
  ASSERT_NE(r, nullptr) << error;
  const std::vector<int32_t> selection = {0, 4, 7, 11, 2};
  auto t = tap(8, 1, selection);
  ASSERT_TRUE(r->draft_block(11, 10, 3, *t, 1, {d_cells}, st_, error)) << error;
  const std::vector<float> z = final_rows(*r, 4);
  std::vector<std::vector<double>> picked;
  for (int32_t i : selection) picked.push_back(want_cells[size_t(i)]);
  // The gathered rows are the selected cells' values exactly (every one is an F16 value); the
  // block's own rows are the reference's FP8 cells exactly.
  std::map<std::string, std::vector<double>> taps;
  test::DflyReference ref = reference();
  ref.taps = &taps;
  const std::vector<double> own = own_cells(*r, 5, 4);
  ref.follow_rows = &z;
  ref.follow_cells = &own;
  const std::vector<double> want =
      ref.block(embedding_row(11), embedding_row(weights_->config.mask_token), hidden(), 3, {picked}, 10, true);
  std::vector<uint16_t> rows(9 * 576);
  cudaMemcpy(rows.data(), r->block_cells(), rows.size() * 2, cudaMemcpyDeviceToHost);
  int differ = 0;
  for (size_t i = 0; i < 5 * 576; ++i) differ += half_value(rows[i]) != picked[i / 576][i % 576];
  for (size_t i = 0; i < 4 * 576; ++i) differ += half_value(rows[5 * 576 + i]) != taps["cell"][i];
  EXPECT_EQ(differ, 0);
  // As the F16 block, the reference on the engine's side of its half-way roundings (1 here) and of
  // an own value whose BF16 rounding a float and a double norm take to different neighbours (none
  // here): 2.3e-7 of the largest value seen, 1e-6 allowed. One head's value rows scaled by 1.01
  // in the reference move the rows by 5.6e-3, the FFN's output scaled by 1.01 by 1.3e-3.
  const double rel = max_rel(z, want, z.size());
  EXPECT_LT(rel, 1e-6) << rel;
  std::printf(
      "dfly FP8 block: %.2g of the largest value; taken to the engine's side: %lld codes, scales or sums, "
      "%lld cell values\n",
      rel, static_cast<long long>(ref.rounding_ties), static_cast<long long>(ref.cell_ties));
  cudaFree(d_cells);
}

TEST_F(Hy4Dfly, RunnerRefusalsAndStopsWithTheirTexts) {
  const std::vector<int32_t> selection = {1, 5, 9};
  auto t = tap(20, 3, selection);
  auto r = runner();
  std::string error;
  for (int count : {0, 6}) {
    error.clear();
    EXPECT_FALSE(r->draft_block(11, 24, count, *t, 3, {d_cache_}, st_, error));
    EXPECT_EQ(error, "dfly: a block of " + std::to_string(count) + " drafts");
  }
  int32_t tokens[6] = {};
  float scores[6] = {};
  int count = -1;
  EXPECT_FALSE(r->finish(tokens, scores, count, st_, error, {}, {}));
  EXPECT_EQ(error, "dfly: no block was begun");
  EXPECT_EQ(count, 0);
  // Every target row without a selection: 4092 + 5 rows pass the 4096 a block reaches.
  {
    auto wide = runner(embed(), 8000);
    auto all = tap(4088, 3, {}, true);
    EXPECT_FALSE(wide->draft_block(11, 4092, 4, *all, 3, {d_cache_}, st_, error));
    EXPECT_EQ(error, "dfly: 4092 selected rows");
  }
  // A selection longer than the runner's capacity.
  t->lengths[3][0] = kCapacity + 1;
  EXPECT_FALSE(r->draft_block(11, 24, 2, *t, 3, {d_cache_}, st_, error));
  EXPECT_EQ(error, "dfly: 41 selected rows");
  t->lengths[3][0] = 3;
  // Tokens without embedding rows.
  EXPECT_FALSE(r->draft_block(kHeadRows, 24, 2, *t, 3, {d_cache_}, st_, error));
  EXPECT_EQ(error, "dfly: the anchor token has no embedding row");
  {
    auto no_mask = runner(embed(weights_->config.mask_token));
    EXPECT_FALSE(no_mask->draft_block(11, 24, 2, *t, 3, {d_cache_}, st_, error));
    EXPECT_EQ(error, "no embedding row for the drafter's mask token");
  }
  EXPECT_FALSE(r->finish(tokens, scores, count, st_, error, {}, {}));  // the refusals begun nothing

  // A full block: the tokens every later case compares with.
  ASSERT_TRUE(r->draft_block(11, 24, 5, *t, 3, {d_cache_}, st_, error)) << error;
  ASSERT_TRUE(r->finish(tokens, scores, count, st_, error, {}, {})) << error;
  ASSERT_EQ(count, 5);
  EXPECT_FALSE(r->finish(tokens, scores, count, st_, error, {}, {}));
  EXPECT_EQ(error, "dfly: no block was begun");
  const std::vector<int32_t> full(tokens, tokens + 5);
  const std::vector<float> full_scores(scores, scores + 5);

  // Acceptance: refusing position 0 drafts nothing but leaves its score; refusing position 2
  // tells the session the tokens of positions 0 and 1 as rows 1 and 2.
  std::vector<std::pair<int, int32_t>> told;
  const DflyRunner::Notify notify = [&](int i, int32_t tok) { told.emplace_back(i, tok); };
  for (int stop : {0, 2}) {
    told.clear();
    std::fill(tokens, tokens + 6, -1);
    std::fill(scores, scores + 6, 0.0f);
    ASSERT_TRUE(r->draft_block(11, 24, 5, *t, 3, {d_cache_}, st_, error)) << error;
    ASSERT_TRUE(r->finish(tokens, scores, count, st_, error, notify,
                          [stop](const float*, int i) { return i < stop; }))
        << error;
    EXPECT_EQ(count, stop);
    EXPECT_EQ(scores[stop], full_scores[size_t(stop)]) << stop;
    for (int i = 0; i < stop; ++i) EXPECT_EQ(tokens[i], full[size_t(i)]);
    EXPECT_EQ(tokens[stop], -1);
    std::vector<std::pair<int, int32_t>> want;
    for (int i = 1; i <= stop; ++i) want.emplace_back(i, full[size_t(i - 1)]);
    EXPECT_EQ(told, want) << stop;
  }
  // The first drafted token has no embedding row: the second position fails, the first stays.
  auto gap = runner(embed(full[0]));
  ASSERT_TRUE(gap->draft_block(11, 24, 5, *t, 3, {d_cache_}, st_, error)) << error;
  std::fill(tokens, tokens + 6, -1);
  EXPECT_FALSE(gap->finish(tokens, scores, count, st_, error, {}, {}));
  EXPECT_EQ(error, "dfly: a draft token has no embedding row");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(tokens[0], full[0]);
}

TEST_F(Hy4Dfly, HookDraftsOnlyFromACompleteTapSlot) {
  std::string error;
  // Without a drafter both operations refuse.
  {
    DflyHook none;
    EXPECT_TRUE(make_dfly_tap(none, nullptr, kCapacity, 100, embed(), "", false, error));
    const model::Result a = none.draft(11, 24, 5, {}, st_);
    int32_t tok[2];
    float sc[2];
    int n = -1;
    const model::Result b = none.draft_end(tok, sc, 2, n, st_, {});
    for (const model::Result* res : {&a, &b}) {
      EXPECT_EQ(res->code, 1);
      EXPECT_EQ(res->message, "hy4flash: the pack has no drafter, or --spec is 0");
    }
  }
  // What a runner drafts from the hidden row and all target rows, and its scores (on this pack the
  // first four positions pick one token, and the scores tell them apart).
  std::vector<int32_t> full(5);
  std::vector<float> full_scores(6);
  {
    auto r = runner();
    auto all = tap(20, 3, {}, true);
    int n = 0;
    ASSERT_TRUE(r->draft_block(11, 24, 5, *all, 3, {d_cache_}, st_, error)) << error;
    ASSERT_TRUE(r->finish(full.data(), full_scores.data(), n, st_, error, {}, {})) << error;
  }
  const std::string dumps = tree_->path("dumps");
  std::filesystem::create_directories(dumps);
  DflyHook hook;
  ASSERT_TRUE(make_dfly_tap(hook, weights_, kCapacity, 100, embed(), dumps, false, error)) << error;
  std::vector<const void*> kv(static_cast<size_t>(weights_->target_kv_layers[0]) + 1, nullptr);
  kv.back() = d_cache_;
  const int target = weights_->target_index_layers[0];
  auto fill = [&](int64_t base, int slot, bool row, int length) {
    hook.tap->reset_to(base);
    if (row) hook.tap->put(slot, static_cast<const float*>(d_hidden_), st_);
    hook.tap->capture(target, slot, nullptr, length, st_);
  };
  std::vector<float> scores;  // the last drafts' scores
  auto drafts = [&](int64_t p, int requested, int m, const DflyHook::Accept& accept = {}) {
    EXPECT_EQ(hook.draft(11, p, requested, kv, st_).code, 0);
    const int begun = hook.begun;
    int32_t tok[8];
    float sc[8];
    int n = -1;
    EXPECT_EQ(hook.draft_end(tok, sc, m, n, st_, accept).code, 0);
    scores.assign(sc, sc + std::max(n, 0));
    return std::make_pair(begun, std::vector<int32_t>(tok, tok + std::max(n, 0)));
  };
  auto file_bytes = [&](const std::string& name) -> int64_t {
    const std::string path = dumps + "/" + name;
    return std::filesystem::exists(path) ? static_cast<int64_t>(std::filesystem::file_size(path)) : -1;
  };
  using Got = std::pair<int, std::vector<int32_t>>;
  // The anchor at 24 with the tap reset to 21: slot 2. Every row drafted, the caller gets 2,
  // and the block's files are written.
  fill(21, 2, true, -1);
  EXPECT_EQ(drafts(24, 5, 2), Got(5, {full[0], full[1]}));
  EXPECT_EQ(scores, std::vector<float>(full_scores.begin(), full_scores.begin() + 2));
  EXPECT_EQ(file_bytes("dfly_24_hid.f32"), kW * 4);
  EXPECT_EQ(file_bytes("dfly_24_kv0.f16"), 24 * 576 * 2);
  EXPECT_EQ(file_bytes("dfly_24_out_z.f32"), 6 * kW * 4);
  EXPECT_EQ(file_bytes("dfly_24_out_anchor_emb.f32"), kW * 4);
  EXPECT_EQ(file_bytes("dfly_24_out_mask_emb.f32"), kW * 4);
  ASSERT_EQ(file_bytes("dfly_24_out_tok.i32"), 5 * 4);
  {
    std::ifstream in(dumps + "/dfly_24_out_tok.i32", std::ios::binary);
    std::vector<int32_t> written(5);
    in.read(reinterpret_cast<char*>(written.data()), 20);
    EXPECT_EQ(written, full);
  }
  // With an acceptance test the wrapper stops at the caller's capacity without asking it.
  int asked_past = 0, limit_seen = 0;
  fill(21, 2, true, -1);
  EXPECT_EQ(drafts(24, 5, 2,
                   [&](const float*, int i, int limit) {
                     limit_seen = limit;
                     asked_past += i >= 2;
                     return true;
                   }),
            Got(5, {full[0], full[1]}));
  EXPECT_EQ(scores, std::vector<float>(full_scores.begin(), full_scores.begin() + 2));
  EXPECT_EQ(asked_past, 0);
  EXPECT_EQ(limit_seen, 2);
  // Requested counts are clamped to 1..5.
  fill(21, 2, true, -1);
  EXPECT_EQ(drafts(24, 8, 8).first, 5);
  fill(21, 2, true, -1);
  EXPECT_EQ(drafts(24, 0, 8), Got(1, {full[0]}));
  // No block: the slot out of the tap's 16, no hidden row, a selection past the capacity (its
  // mark stays clear), a block past the context.
  fill(24 - 17, 16, true, -1);
  EXPECT_EQ(drafts(24, 5, 8), Got(0, {}));
  fill(21, 2, false, -1);
  EXPECT_EQ(drafts(24, 5, 8), Got(0, {}));
  fill(21, 2, true, kCapacity + 1);
  EXPECT_EQ(drafts(24, 5, 8), Got(0, {}));
  // (An empty selection: the block reads none of the target's rows.)
  fill(91, 3, true, 0);
  EXPECT_EQ(drafts(95, 5, 8), Got(0, {}));  // 95 + 6 > 100
  fill(90, 2, true, 0);
  EXPECT_EQ(drafts(93, 1, 8).first, 1);  // 93 + 6 = 99 fits
  // After 200 dumped blocks no more files are written.
  hook.dump_count = 200;
  fill(19, 2, true, -1);
  EXPECT_EQ(drafts(22, 1, 8).first, 1);
  EXPECT_EQ(file_bytes("dfly_22_hid.f32"), -1);
  EXPECT_EQ(file_bytes("dfly_22_out_tok.i32"), -1);
}

// A drafter of three layers reading three target indexed layers: an anchor whose tap slot holds
// the selections of only two of them gets no block; with the third captured it gets one.
TEST(Hy4DflyLayers, EveryReadLayersSelectionIsNeeded) {
  testing_support::ScopedCards cards("5090:sm2:512m");
  test::TempTree tree;
  // The drafting tests' pack with three indexed layers and a drafter of three layers, conditioned
  // as theirs; the target's layers are not run here, so they stay zero holes.
  test::Hy4PackSpec spec = test::hy4_drafter_pack_spec();
  spec.random_layers = false;
  spec.random_experts = false;
  spec.layers = 3;
  spec.window_layers = {false, false, false};
  spec.dfly_layers = 3;
  spec.dfly_index_layers = {0, 1, 2};
  spec.dfly_kv_layers = {0, 1, 2};
  const std::string path = tree.path("three.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
  Hy4Pack pack;
  ASSERT_TRUE(read_hy4_pack(path, pack, error)) << error;
  core::LoadPlan plan;
  std::unique_ptr<DflyWeights> w;
  ASSERT_EQ(load_dfly_drafter(pack, plan, plan.file_index(pack.file.path()), 0, w).code, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->config.layers, 3);
  ASSERT_EQ(w->target_index_layers, (std::vector<int32_t>{0, 1, 2}));
  pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
  ASSERT_TRUE(pack::load_weights(*loader, plan, error)) << error;
  const DflyRunner::Embed embed = [](int32_t t, float* row) {
    for (int i = 0; i < kW; ++i) row[i] = unit(static_cast<uint32_t>(t) * 7919u + static_cast<uint32_t>(i));
    return true;
  };
  DflyHook hook;
  ASSERT_TRUE(make_dfly_tap(hook, w.get(), kCapacity, 100, embed, "", false, error)) << error;
  std::vector<uint16_t> cache(static_cast<size_t>(kCacheRows) * 576);
  for (size_t i = 0; i < cache.size(); ++i) cache[i] = some_half(static_cast<uint32_t>(i));
  void* d_cache = nullptr;
  void* d_hidden = nullptr;
  ASSERT_EQ(cudaMalloc(&d_cache, cache.size() * 2), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_hidden, kW * 4), cudaSuccess);
  cudaMemcpy(d_cache, cache.data(), cache.size() * 2, cudaMemcpyHostToDevice);
  std::vector<float> hidden(kW, 0.5f);
  cudaMemcpy(d_hidden, hidden.data(), kW * 4, cudaMemcpyHostToDevice);
  const std::vector<const void*> kv = {d_cache, d_cache, d_cache};
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  for (const int captured : {2, 3}) {
    SCOPED_TRACE(captured);
    hook.tap->reset_to(21);
    hook.tap->put(2, static_cast<const float*>(d_hidden), st);
    for (int layer = 0; layer < captured; ++layer) hook.tap->capture(layer, 2, nullptr, -1, st);
    const model::Result r = hook.draft(11, 24, 3, kv, st);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(hook.begun, captured == 3 ? 3 : 0);
  }
  cudaStreamSynchronize(st);
  cudaStreamDestroy(st);
  hook.runner.reset();
  hook.tap.reset();
  cudaFree(d_cache);
  cudaFree(d_hidden);
}

}  // namespace
}  // namespace trevik::models::hy4flash
