// The weight products and layer blocks on a session of the tiny pack: native and MMQ paths
// against a plain q8_1 x Q8_0 reference, the reuse of the quantized layer input, the per-head
// products, the grouped Q8 products, the mapped staging of int tables, the host span blocks of
// the attention, the attention and Engram blocks row by row against one prompt pass, the Engram
// row ids and the dense FFN against a plain reference.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/mmvq/native_mmvq.h"
#include "model/model_records.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "tests/models_hy4flash_kernels/refs.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/pool_grid/pool_q80.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

using testing_support::DeviceVector;

// Token-major outputs of a Q8_0 matrix (rows x k) over n float rows quantized as q8_1 blocks of
// 32 (d = amax / 127, q = round(x / d)), with each output's bound: the block terms' absolute sum
// times 2^-10, since the kernels keep d as a half (11 significant bits) and sum in float.
struct Expected {
  std::vector<float> value, bound;
};
Expected q8_reference(const std::vector<uint8_t>& w, const std::vector<float>& x, int k, int rows, int n,
                      int x_stride = -1, int w_row0 = 0) {
  if (x_stride < 0) x_stride = k;
  const int nb = k / 32;
  Expected e;
  e.value.assign(static_cast<size_t>(n) * rows, 0.0f);
  e.bound.assign(e.value.size(), 0.0f);
  for (int t = 0; t < n; ++t) {
    std::vector<int> q(static_cast<size_t>(k));
    std::vector<float> d(static_cast<size_t>(nb));
    for (int b = 0; b < nb; ++b) {
      float amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[size_t(t) * x_stride + b * 32 + i]));
      d[size_t(b)] = amax / 127.0f;
      for (int i = 0; i < 32; ++i) {
        const float v = x[size_t(t) * x_stride + b * 32 + i];
        q[size_t(b * 32 + i)] = amax == 0 ? 0 : static_cast<int>(std::nearbyint(v / d[size_t(b)]));
      }
    }
    for (int r = 0; r < rows; ++r) {
      double sum = 0, mag = 0;
      for (int b = 0; b < nb; ++b) {
        const uint8_t* blk = &w[(static_cast<size_t>(w_row0 + r) * nb + b) * 34];
        int dot = 0;
        for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * q[size_t(b * 32 + i)];
        const double term = double(refs::q8_0_scale(blk)) * d[size_t(b)] * dot;
        sum += term;
        mag += std::fabs(term);
      }
      e.value[size_t(t) * rows + r] = static_cast<float>(sum);
      e.bound[size_t(t) * rows + r] = static_cast<float>(mag * std::ldexp(1.0, -10) + 1e-6);
    }
  }
  return e;
}

void expect_near_all(const std::vector<float>& got, const Expected& e, const char* what) {
  ASSERT_EQ(got.size(), e.value.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], e.value[i], e.bound[i]) << what << " at " << i;
}

class Hy4Blocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    std::string error;
    path_ = tree_->path("tiny.trevik");
    ASSERT_TRUE(test::write_hy4flash_pack(test::Hy4PackSpec{}, path_, error)) << error;
    test::Hy4PackSpec random;
    random.random_layers = true;
    random_path_ = tree_->path("random.trevik");
    ASSERT_TRUE(test::write_hy4flash_pack(random, random_path_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { load(path_); }
  void load(const std::string& file, int32_t expert_cache = 0) {
    sessions_.clear();
    model_ = std::make_unique<Hy4Model>();
    cards_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>("5090:sm2:8g");
    model::LoadRequest q;
    q.files = {file};
    q.max_context = 4096;
    q.pool_workers = 1;  // the CPU pool's workers spin; these tests give it little
    q.expert_cache = expert_cache;
    q.slots = 1;
    std::string log;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log);
    ASSERT_EQ(r.code, 0) << r.message << log;
    s_ = static_cast<Session*>(sessions_.at(0).get());
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  // A device Q8_0 tensor of `rows` rows of k values.
  struct Weight {
    std::vector<uint8_t> bytes;
    std::unique_ptr<DeviceVector<uint8_t>> dev;
    Hy4Tensor t;
  };
  static Weight weight(int rows, int k, uint32_t seed) {
    Weight w;
    w.bytes = refs::q8_0_rows(rows, k / 32, seed);
    w.dev = std::make_unique<DeviceVector<uint8_t>>(w.bytes);
    w.t.data = w.dev->p;
    w.t.type = 8;
    w.t.bytes = w.bytes.size();
    return w;
  }
  std::vector<float> run_product(const Hy4Tensor& w, const std::vector<float>& x, int k, int rows, int n) {
    DeviceVector<float> in(x), out(static_cast<size_t>(n) * rows);
    s_->product(w, in.p, out.p, k, rows, n);
    EXPECT_EQ(cudaStreamSynchronize(s_->live.stream), cudaSuccess);
    return out.get();
  }
  bool prepared(int type, int rows) const {
    return s_->mmq_prepared.count((static_cast<int64_t>(s_->cur_part) * 100 + type) * 65536 + rows) > 0;
  }

  static test::TempTree* tree_;
  static std::string path_, random_path_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_ = std::make_unique<Hy4Model>();
  model::SessionList sessions_;
  Session* s_ = nullptr;
};
test::TempTree* Hy4Blocks::tree_ = nullptr;
std::string Hy4Blocks::path_;
std::string Hy4Blocks::random_path_;

// Up to 8 rows use the native kernels and prepare no MMQ type; 9 rows on a prompt set take MMQ;
// in a batch window 9 rows stay native. Each result matches the reference.
TEST_F(Hy4Blocks, NativeUpToEightRowsMmqFromNine) {
  const int k = 256, rows = 64;
  Weight w = weight(rows, k, 3);
  std::string error;
  ASSERT_TRUE(s_->open_prompt(40, error)) << error;
  struct Case {
    int n;
    bool batch;
    bool mmq;
  };
  for (const Case c : {Case{8, false, false}, Case{9, true, false}, Case{9, false, true}, Case{40, false, true}}) {
    s_->mmq_prepared.clear();
    if (c.batch) s_->batch_members.push_back({s_, 0, c.n, 0, 0});
    const std::vector<float> x = refs::random_floats(size_t(c.n) * k, 7 + c.n);
    const std::vector<float> got = run_product(w.t, x, k, rows, c.n);
    s_->batch_members.clear();
    expect_near_all(got, q8_reference(w.bytes, x, k, rows, c.n), "product");
    EXPECT_EQ(prepared(8, rows), c.mmq) << c.n << (c.batch ? " in a batch" : "");
  }
  EXPECT_EQ(s_->model.layer_tensor(2, "attn_q_a.weight"), s_->model.tensor("blk.2.attn_q_a.weight"));
  EXPECT_NE(s_->model.layer_tensor(2, "attn_q_a.weight"), nullptr);
  EXPECT_EQ(s_->model.layer_tensor(0, "indexer.attn_k.weight"), nullptr);  // layer 0 is a window layer
}

// product_in quantizes the layer input for MMQ once per weight type: a second product of the
// same type reads the first quantization (changing layer_in in between does not show), and
// quantize_layer_in starts a new block that quantizes again.
TEST_F(Hy4Blocks, LayerInputQuantizedOncePerBlock) {
  const int W = 256, rows = 32, n = 12;
  std::string error;
  ASSERT_TRUE(s_->open_prompt(n, error)) << error;
  ASSERT_NE(s_->mmq_act_in, nullptr);
  Weight a = weight(rows, W, 5), b = weight(rows, W, 6);
  const std::vector<float> x1 = refs::random_floats(size_t(n) * W, 11), x2 = refs::random_floats(size_t(n) * W, 12);
  DeviceVector<float> out(size_t(n) * rows);
  const auto put = [&](const std::vector<float>& x) {
    ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  };
  put(x1);
  s_->quantize_layer_in(n);
  s_->product_in(a.t, out.p, rows, n);
  expect_near_all(out.get(), q8_reference(a.bytes, x1, W, rows, n), "first product");
  put(x2);
  s_->product_in(b.t, out.p, rows, n);
  expect_near_all(out.get(), q8_reference(b.bytes, x1, W, rows, n), "same block, same type");
  s_->quantize_layer_in(n);
  s_->product_in(b.t, out.p, rows, n);
  expect_near_all(out.get(), q8_reference(b.bytes, x2, W, rows, n), "a new block");
  // Up to 8 rows read the native columns of quantize_layer_in.
  s_->quantize_layer_in(5);
  s_->product_in(a.t, out.p, rows, 5);
  std::vector<float> got = out.get();
  got.resize(size_t(5) * rows);
  expect_near_all(got, q8_reference(a.bytes, x2, W, rows, 5), "native product_in");
}

// Per-head products: head h of token t reads its slice of the input rows; 3 rows take the
// per-head kernel, 12 rows the grouped MMQ product with the heads as experts; a set with fewer
// pass rows than n stays on the per-head kernel.
TEST_F(Hy4Blocks, HeadsProductBothPaths) {
  const int heads = 8, rows = 64, k = 192, head_stride = 256, row_stride = heads * 256;
  Weight w = weight(heads * rows, k, 9);
  std::string error;
  ASSERT_TRUE(s_->open_prompt(16, error)) << error;
  for (const int n : {3, 12}) {
    s_->mmq_prepared.clear();
    const std::vector<float> x = refs::random_floats(size_t(n) * row_stride, 20 + n);
    DeviceVector<float> in(x), out(size_t(n) * heads * rows);
    s_->heads_product(w.t, in.p, head_stride, row_stride, heads, rows, k, n, out.p);
    const std::vector<float> got = out.get();
    for (int h = 0; h < heads; ++h) {
      std::vector<float> slice(size_t(n) * k);
      for (int t = 0; t < n; ++t)
        std::memcpy(&slice[size_t(t) * k], &x[size_t(t) * row_stride + size_t(h) * head_stride], size_t(k) * 4);
      const Expected e = q8_reference(w.bytes, slice, k, rows, n, k, h * rows);
      for (int t = 0; t < n; ++t)
        for (int r = 0; r < rows; ++r)
          ASSERT_NEAR(got[(size_t(t) * heads + h) * rows + r], e.value[size_t(t) * rows + r],
                      e.bound[size_t(t) * rows + r])
              << "n " << n << " head " << h << " token " << t << " row " << r;
    }
    EXPECT_EQ(prepared(8, rows), n > 8) << n;
  }
}

// Two Q8_0 matrices over one q8_1 input of width 3072 and 17 tokens: groups of 8, 8 and 1, each
// written at its tokens' rows.
TEST_F(Hy4Blocks, GroupedQ8ProductsOverSeventeenTokens) {
  const int width = 3072, n = 17;
  Weight a = weight(16, width, 31), b = weight(24, width, 32);
  const std::vector<float> x = refs::random_floats(size_t(n) * width, 33);
  DeviceVector<float> in(x), ya(size_t(n) * 16, -9.0f), yb(size_t(n) * 24, -9.0f);
  DeviceVector<uint8_t> q8(kernels::native_q8_1_bytes(width, n));
  kernels::native_quantize_q8_1(in.p, reinterpret_cast<kernels::Q81Block*>(q8.p), width, n, s_->live.stream);
  const Q8xMatrix mats[2] = {{a.t.data, q8.p, ya.p, 16}, {b.t.data, q8.p, yb.p, 24}};
  q8_products(*s_, mats, 2, width, n);
  expect_near_all(ya.get(), q8_reference(a.bytes, x, width, 16, n), "first matrix");
  expect_near_all(yb.get(), q8_reference(b.bytes, x, width, 24, n), "second matrix");
}

// Int tables of a prompt set go through the mapped staging area: a table that would pass its
// end waits for the stream (an open window job joined first) and starts again at its beginning;
// small sets copy directly.
TEST_F(Hy4Blocks, UploadIntsThroughTheStagingArea) {
  std::vector<int32_t> src(1001);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int32_t>(i * 7 - 500);
  DeviceVector<int32_t> dst(src.size(), -1);
  s_->bound_scratch->stage_used = 0;
  s_->upload_ints(dst.p, src.data(), 1001);  // the 8-row decode set: a direct copy
  EXPECT_EQ(dst.get(), src);
  EXPECT_EQ(s_->bound_scratch->stage_used, 0);
  std::string error;
  ASSERT_TRUE(s_->open_prompt(64, error)) << error;
  s_->bound_scratch->stage_used = 4194304 - 1000;
  // An open expert-window job with a mark is joined before the wait (the stream could hold
  // behind that mark).
  uint32_t* words = s_->mapped_words();
  s_->job = WindowJob{};
  s_->job.open = true;
  s_->job.mark = static_cast<int32_t>(words[1]) + 3;
  s_->job.words = words;
  s_->job.tier = s_->live.tier.get();
  const int32_t mark = s_->job.mark;
  DeviceVector<int32_t> dst2(src.size(), -1);
  s_->upload_ints(dst2.p, src.data(), 1001);
  EXPECT_FALSE(s_->job.open);
  EXPECT_EQ(int32_t(words[1]), mark);
  EXPECT_EQ(dst2.get(), src);
  EXPECT_EQ(s_->bound_scratch->stage_used, 1004);  // restarted, rounded up to 4 ints
  s_->upload_ints(dst2.p, src.data() + 1, 10);
  EXPECT_EQ(s_->bound_scratch->stage_used, 1016);
  std::vector<int32_t> got = dst2.get();
  EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 10), std::vector<int32_t>(src.begin() + 1, src.begin() + 11));
}

// The host span blocks: window rows see the last `sliding_window` positions; indexed rows attend
// their whole prefix while their block is within the selection, else the selected blocks plus
// their own block; batch rows take the position of their member.
TEST(Hy4RowSpans, WindowIndexedAndBatchRows) {
  Hy4Params hp;
  hp.sliding_window = 512;
  hp.indexer_top_k = 2048;
  hp.indexer_kpool = 4;
  hp.kpool_select_tail = true;
  const int stride = 8;
  std::vector<int32_t> block(4 * stride, -7);
  std::vector<int> blk;
  std::vector<BatchMember> members = {{nullptr, 0, 1, 0, 0}, {nullptr, 1, 1, 511, 0}, {nullptr, 2, 1, 512, 0},
                                      {nullptr, 3, 1, 1000, 0}};
  EXPECT_FALSE(fill_row_spans(hp, true, 0, 4, members, stride, block.data(), blk));
  const int32_t want_start[] = {0, 0, 1, 489}, want_count[] = {1, 512, 512, 512}, want_pos[] = {0, 511, 512, 1000};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(block[size_t(r)], want_start[r]) << r;
    EXPECT_EQ(block[size_t(stride + r)], want_count[r]) << r;
    EXPECT_EQ(block[size_t(2 * stride + r)], 0) << r;
    EXPECT_EQ(block[size_t(3 * stride + r)], want_pos[r]) << r;
  }
  // Indexed: sel = 2048 / 4 - 1 = 511.
  members = {{nullptr, 0, 1, 2043, 0}, {nullptr, 1, 1, 2048, 0}};
  EXPECT_TRUE(fill_row_spans(hp, false, 0, 2, members, stride, block.data(), blk));
  EXPECT_EQ(blk, (std::vector<int>{510, 512}));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[size_t(stride)], 2044);
  EXPECT_EQ(block[size_t(2 * stride)], 2044);
  EXPECT_EQ(block[size_t(stride + 1)], 2045);
  EXPECT_EQ(block[size_t(2 * stride + 1)], 0);
  EXPECT_FALSE(fill_row_spans(hp, false, 2000, 2, {}, stride, block.data(), blk));
  // Members starting at rows 0, 3 and 5: row 4 is the second member's second row.
  members = {{nullptr, 0, 3, 100, 0}, {nullptr, 3, 2, 40, 0}, {nullptr, 5, 3, 7, 0}};
  fill_row_spans(hp, true, 0, 8, members, stride, block.data(), blk);
  const int32_t pos8[] = {100, 101, 102, 40, 41, 7, 8, 9};
  for (int r = 0; r < 8; ++r) EXPECT_EQ(block[size_t(3 * stride + r)], pos8[r]) << r;
}

std::vector<float> host_floats(const void* p, size_t n) {
  std::vector<float> v(n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

std::vector<uint8_t> host_bytes(const Hy4Tensor& t) {
  std::vector<uint8_t> v(t.bytes);
  EXPECT_EQ(cudaMemcpy(v.data(), t.data, t.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// The attention half of a window layer and of an indexed layer (window 8, top-k 8 in blocks of 4:
// rows from position 8 on use the indexer's selection): 12 rows one at a time through the decode
// kernels give the rows of one 12-row prompt pass through MMQ and the prompt kernels.
TEST_F(Hy4Blocks, AttentionRowsOneByOneMatchOnePromptPass) {
  load(random_path_);
  const int W = 256, n = 12;
  std::string error;
  ASSERT_TRUE(s_->back_kv(n, error)) << error;
  for (const int layer : {1, 2}) {
    const std::vector<float> x = refs::random_floats(size_t(n) * W, 40 + layer);
    std::vector<float> serial;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(cudaMemcpy(s_->layer_in, &x[size_t(i) * W], W * 4, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_TRUE(s_->attention_block(layer, i, 1, 0, error, kProject | kPrepare | kOutput)) << error;
      const std::vector<float> row = host_floats(s_->attn_normed, W);
      serial.insert(serial.end(), row.begin(), row.end());
    }
    ASSERT_TRUE(s_->open_prompt(n, error)) << error;
    ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_TRUE(s_->attention_block(layer, 0, n, 0, error, kProject | kPrepare | kOutput)) << error;
    const std::vector<float> whole = host_floats(s_->attn_normed, size_t(n) * W);
    s_->close_prompt();
    // The two paths quantize at different points: q8_1 columns of one row against MMQ tiles for
    // q_a, q_b, the absorption, v_b, the gate and the output; each 8-bit step moves a value by up
    // to half a code of its block, and near-one-hot softmaxes of the random weights pass that on.
    // Measured: rms 1.6% (window layer) and 0.8% (indexed), at most 3% of the largest value; a
    // wrong cell, span, position or row offset moves whole rows by their size.
    ASSERT_GT(max_abs(serial), 0.1f);
    double d2 = 0, v2 = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      d2 += double(whole[i] - serial[i]) * (whole[i] - serial[i]);
      v2 += double(serial[i]) * serial[i];
    }
    EXPECT_LT(std::sqrt(d2 / v2), 0.025) << "layer " << layer;
    const float tol = 0.06f * max_abs(serial);
    for (size_t i = 0; i < whole.size(); ++i)
      ASSERT_NEAR(whole[i], serial[i], tol) << "layer " << layer << " row " << i / W << " value " << i % W;
  }
}

// Blocks a pass finishes: position 3 finishes block 0, 4 to 6 none, 7 block 1; a pass of 300 rows
// from position 100 finishes blocks 25 to 99.
TEST(Hy4IndexerBlocks, TheBlocksAPassPools) {
  Hy4Params hp;
  hp.indexer_kpool = 4;
  struct Case {
    int64_t p, c, first, last;
  };
  for (const Case c : {Case{0, 1, 0, -1}, Case{3, 1, 0, 0}, Case{4, 1, 1, 0}, Case{6, 1, 1, 0}, Case{7, 1, 1, 1},
                       Case{0, 12, 0, 2}, Case{100, 300, 25, 99}}) {
    int64_t first = 0, last = 0;
    pooled_blocks(hp, c.p, c.c, first, last);
    EXPECT_EQ(first, c.first) << c.p << "+" << c.c;
    EXPECT_EQ(last, c.last) << c.p << "+" << c.c;
  }
}

// Engram row ids: the first token of a context hashes with the pad in both earlier places, the
// second with the real previous token and the pad; bigram ids come first; a token past the map
// has multiplier 0; a 2-gram table gives heads_per_ngram ids.
TEST(Hy4EngramIds, PadsOrderAndUnmappedTokens) {
  Hy4Params hp;
  hp.ngram_size = 3;
  hp.heads_per_ngram = 2;
  hp.engram_pad_token = 0;
  hp.engram_token_map = {5, 6, 7, 8};
  hp.engram_multipliers = {3, 5, 7};
  hp.engram_head_sizes = {11, 13, 17, 19};
  hp.engram_head_offsets = {0, 100, 200, 300};
  const auto expect = [&](int64_t token, int64_t p1, int64_t p2, int64_t J, std::vector<int> want, float want_mult) {
    std::vector<int> ids(4, -9);
    float mult = -1;
    engram_ids(hp, 0, token, p1, p2, J, false, ids.data(), &mult);
    EXPECT_EQ(ids, want) << token << " at " << J;
    EXPECT_EQ(mult, want_mult) << token << " at " << J;
  };
  // Token 2 maps to 7, the pad (token 0) to 5.
  const uint64_t h1_0 = 7 * 3 ^ 5 * 5, h2_0 = h1_0 ^ 5 * 7;
  expect(2, 3, 1, 0,
         {int(h1_0 % 11), int(100 + h1_0 % 13), int(200 + h2_0 % 17), int(300 + h2_0 % 19)}, 1.0f);
  const uint64_t h1_1 = 7 * 3 ^ 8 * 5, h2_1 = h1_1 ^ 5 * 7;
  expect(2, 3, 1, 1,
         {int(h1_1 % 11), int(100 + h1_1 % 13), int(200 + h2_1 % 17), int(300 + h2_1 % 19)}, 1.0f);
  const uint64_t h1_4 = 5 * 3 ^ 8 * 5, h2_4 = h1_4 ^ 6 * 7;
  expect(9, 3, 1, 4,
         {int(h1_4 % 11), int(100 + h1_4 % 13), int(200 + h2_4 % 17), int(300 + h2_4 % 19)}, 0.0f);
  hp.ngram_size = 2;
  hp.engram_multipliers = {3, 5};
  hp.engram_head_sizes = {11, 13};
  hp.engram_head_offsets = {0, 100};
  std::vector<int> ids(4, -9);
  float mult = 0;
  engram_ids(hp, 0, 2, 3, 1, 4, false, ids.data(), &mult);
  EXPECT_EQ(ids[2], -9);
  EXPECT_EQ(ids[0], int((7 * 3 ^ 8 * 5) % 11));
  // A layer without its multipliers writes nothing.
  ids.assign(4, -9);
  mult = 5;
  engram_ids(hp, 1, 2, 3, 1, 4, false, ids.data(), &mult);
  EXPECT_EQ(ids, std::vector<int>(4, -9));
  EXPECT_EQ(mult, 0.0f);
}

// The Engram block: a layer that is not an Engram layer leaves the streams as they are; the
// Engram layer's rows one at a time (with the token history) give the rows of one prompt pass.
TEST_F(Hy4Blocks, EngramRowsOneByOneMatchOnePromptPass) {
  load(random_path_);
  const int W = 256, n = 10;
  const std::vector<int> tokens = {1, 5, 9, 300, 5, 1, 77, 8, 2, 511};
  s_->history.assign(tokens.begin(), tokens.end());
  const std::vector<float> base = refs::random_floats(size_t(n) * 4 * W, 50);
  std::string error;
  ASSERT_EQ(cudaMemcpy(s_->streams, base.data(), size_t(4) * W * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s_->engram_block(2, 0, 1, tokens.data(), error, 0)) << error;
  EXPECT_EQ(host_floats(s_->streams, size_t(4) * W), std::vector<float>(base.begin(), base.begin() + 4 * W));
  std::vector<float> serial;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(cudaMemcpy(s_->streams, &base[size_t(i) * 4 * W], size_t(4) * W * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_TRUE(s_->engram_block(1, i, 1, &tokens[size_t(i)], error, 0)) << error;
    const std::vector<float> row = host_floats(s_->streams, size_t(4) * W);
    serial.insert(serial.end(), row.begin(), row.end());
  }
  ASSERT_TRUE(s_->open_prompt(n, error)) << error;
  ASSERT_EQ(cudaMemcpy(s_->streams, base.data(), base.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s_->engram_block(1, 0, n, tokens.data(), error, 0)) << error;
  const std::vector<float> whole = host_floats(s_->streams, base.size());
  float moved = 0;
  for (size_t i = 0; i < whole.size(); ++i) moved = std::max(moved, std::fabs(serial[i] - base[i]));
  ASSERT_GT(moved, 1e-3f);  // the Engram rows changed the streams
  // One row's key product through the native kernel against MMQ tiles: parts in a thousand of
  // what the rows added.
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(whole[i], serial[i], 5e-3f * moved) << i;
}

// The dense FFN of layer 0 against a plain reference: 3 rows through the native kernels and the
// plain SwiGLU, 12 rows through MMQ with the fused SwiGLU quantizer.
TEST_F(Hy4Blocks, DenseFfnAgainstAReference) {
  load(random_path_);
  const int W = 256, F = 512;
  const std::vector<uint8_t> gate = host_bytes(s_->weight(0, "ffn_gate.weight"));
  const std::vector<uint8_t> up = host_bytes(s_->weight(0, "ffn_up.weight"));
  const std::vector<uint8_t> down = host_bytes(s_->weight(0, "ffn_down.weight"));
  std::string error;
  for (const int n : {3, 12}) {
    if (n > 8) {
      ASSERT_TRUE(s_->open_prompt(n, error)) << error;
    }
    const std::vector<float> x = refs::random_floats(size_t(n) * W, 60 + n);
    ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_TRUE(s_->ffn_block(0, n, error, false)) << error;
    const std::vector<float> got = host_floats(s_->ffn_out, size_t(n) * W);
    const Expected g = q8_reference(gate, x, W, F, n), u = q8_reference(up, x, W, F, n);
    std::vector<float> h(size_t(n) * F);
    for (size_t i = 0; i < h.size(); ++i) h[i] = g.value[i] / (1.0f + std::exp(-g.value[i])) * u.value[i];
    const Expected e = q8_reference(down, h, F, W, n);
    // The hidden row is quantized again for the down product; a hidden value's own error (its
    // gate and up bounds) moves a code of its block: one part in a hundred of the largest output.
    const float tol = 1e-2f * max_abs(e.value);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], e.value[i], tol) << "n " << n << " at " << i;
  }
  s_->close_prompt();
}

// Relative rms distance of two equally long vectors.
double rms_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double d2 = 0, v2 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d2 += double(a[i] - b[i]) * (a[i] - b[i]);
    v2 += double(b[i]) * b[i];
  }
  return v2 > 0 ? std::sqrt(d2 / v2) : 0.0;
}

// The dense layer 0 over its four streams (mixes, pre-norms, attention, FFN, post-norms and the
// write-back of both halves): 10 rows one at a time give the streams of one prompt pass, and the
// streams come back in the buffer they started in.
TEST_F(Hy4Blocks, DenseLayerRowsOneByOneMatchOnePromptPass) {
  load(random_path_);
  const int W = 256, n = 10;
  std::string error;
  ASSERT_TRUE(s_->back_kv(n, error)) << error;
  const std::vector<int> tokens = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  s_->history.assign(tokens.begin(), tokens.end());
  const std::vector<float> base = refs::random_floats(size_t(n) * 4 * W, 70);
  float* const start = s_->streams;
  std::vector<float> serial;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(cudaMemcpy(s_->streams, &base[size_t(i) * 4 * W], size_t(4) * W * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_TRUE(s_->stage_layers(&tokens[size_t(i)], 1, i, 0, 1, error)) << error;
    ASSERT_EQ(s_->streams, start);
    const std::vector<float> row = host_floats(s_->streams, size_t(4) * W);
    serial.insert(serial.end(), row.begin(), row.end());
  }
  ASSERT_TRUE(s_->open_prompt(n, error)) << error;
  ASSERT_EQ(cudaMemcpy(s_->streams, base.data(), base.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s_->stage_layers(tokens.data(), n, 0, 0, 1, error)) << error;
  const std::vector<float> whole = host_floats(s_->streams, base.size());
  s_->close_prompt();
  // The layer changed the streams by far more than the paths differ (the attention's and the
  // FFN's quantization points, as in the blocks' own tests).
  EXPECT_GT(rms_distance(serial, base), 0.1);
  EXPECT_LT(rms_distance(whole, serial), 0.025);
}

// The router and shared expert of a routed layer: the window form (3 rows, native products, the
// routed rows published for the expert window) and the prompt form (12 rows through MMQ) pick the
// same experts with the same weights for the same rows, and their latent rows and shared-expert
// outputs agree.
TEST_F(Hy4Blocks, RouterWindowAndPromptFormsAgree) {
  load(random_path_);
  const int W = 256, n = 12, k = 4, L = 256;
  const std::vector<float> x = refs::random_floats(size_t(n) * W, 80);
  const int64_t published = s_->bound_scratch->router_count;
  ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), size_t(3) * W * 4, cudaMemcpyHostToDevice), cudaSuccess);
  s_->router_block(1, 3, false);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(s_->bound_scratch->router_count, published + 1);
  const uint32_t* words = nullptr;
  int seen = 0;
  for (const auto& [name, p] : s_->bound_scratch->buffers)
    if (std::strcmp(name, "words_mapped") == 0 && ++seen == 2) words = static_cast<const uint32_t*>(p);
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(int64_t(words[0]), published + 1);
  std::vector<int32_t> ids3(size_t(3) * k);
  ASSERT_EQ(cudaMemcpy(ids3.data(), s_->I("route_ids"), ids3.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  const std::vector<float> w3 = host_floats(s_->F("route_weights"), size_t(3) * k);
  const std::vector<float> lat3 = host_floats(s_->F("moe_in"), size_t(3) * L);
  const std::vector<float> sh3 = host_floats(s_->F("embed_rows"), size_t(3) * W);
  std::string error;
  ASSERT_TRUE(s_->open_prompt(n, error)) << error;
  ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  s_->router_block(1, n, true);
  std::vector<int32_t> ids(size_t(n) * k);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(ids.data(), s_->I("route_ids"), ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 3 * k), ids3);
  for (int32_t id : ids) EXPECT_TRUE(id >= 0 && id < 32) << id;
  const std::vector<float> w = host_floats(s_->F("route_weights"), size_t(3) * k);
  EXPECT_EQ(w, w3);
  std::vector<float> lat = host_floats(s_->F("moe_in"), size_t(3) * L), sh = host_floats(s_->F("embed_rows"), size_t(3) * W);
  // Native q8_1 columns against MMQ tiles (one quantization for the latent rows, two for the
  // shared expert).
  EXPECT_LT(rms_distance(lat, lat3), 0.01);
  EXPECT_LT(rms_distance(sh, sh3), 0.02);
  EXPECT_GT(max_abs(sh3), 0.0f);
  s_->close_prompt();
}

// Random Q8_0 blobs written into the VRAM slots (and with `ram_homes` the RAM copies) of every
// expert of layer 1.
struct ExpertBlobs {
  kernels::NativeExpertLayout layout;
  std::vector<std::vector<uint8_t>> blobs;
};
ExpertBlobs write_expert_blobs(Session& s, int layer, bool ram_homes = false) {
  const int L = 256, Fe = 256, E = 32;
  core::ExpertTier* tier = s.live.tier.get();
  const int m = layer - s.live.moe_first;
  const Hy4ExpertLayer& el = s.hp.expert_layout[size_t(layer)];
  ExpertBlobs b;
  kernels::native_expert_layout(b.layout, el.gate_type, el.down_type, L, Fe, 7.0f);
  b.blobs.resize(E);
  for (int e = 0; e < E; ++e) {
    std::vector<uint8_t>& blob = b.blobs[size_t(e)];
    blob.assign(size_t(b.layout.blob_bytes), 0);
    const std::vector<uint8_t> g = refs::q8_0_rows(Fe, L / 32, 100 + e), u = refs::q8_0_rows(Fe, L / 32, 200 + e),
                               d = refs::q8_0_rows(L, Fe / 32, 300 + e);
    std::memcpy(&blob[0], g.data(), g.size());
    std::memcpy(&blob[size_t(b.layout.up_offset)], u.data(), u.size());
    std::memcpy(&blob[size_t(b.layout.down_offset)], d.data(), d.size());
    const int32_t vram = tier->vram_slot(m, e);
    if (vram >= 0) {
      EXPECT_EQ(cudaMemcpy(tier->slot_address(vram), blob.data(), blob.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    if (ram_homes) {
      void* ram = const_cast<void*>(tier->ram_blob(m, e));
      EXPECT_NE(ram, nullptr) << e;
      if (ram != nullptr) std::memcpy(ram, blob.data(), blob.size());
    }
  }
  return b;
}
// How a path rounds an activation row to 8-bit blocks of 32 before a Q8_0 product (amax the
// block's largest magnitude, all in float): the card's q8_1 columns (d = amax / 127, q = x / d half
// away from zero, d kept as a half), the MMQ tiles (s = 127 / amax, q = x s half away from zero,
// d = 1 / s kept as a float) and the CPU pool's rows (`pool_q80`: q = x (127 / amax) half to
// even, d = amax / 127 kept as a half).
enum class Q8Form { kCard, kMmq, kCpu };

// A row's codes in one form, and where the engine's float values may round the other way: values
// within kCodeTie code steps of a half-way point (with the other code) and blocks whose d lies
// within kScaleTie of |d| from the midpoint of two halves (with the other half). The engine's
// gate, up and SwiGLU values are a few float roundings (parts in 1e7) from the double ones here,
// below a thousandth of a code step even at the largest codes.
constexpr double kCodeTie = 1e-3, kScaleTie = 2e-6;
struct Q8Codes {
  std::vector<int> q;
  std::vector<double> d;
  std::vector<std::pair<int, int>> code_ties;
  std::vector<std::pair<int, double>> scale_ties;
};
Q8Codes q8_codes(const std::vector<double>& x, Q8Form form) {
  const int k = static_cast<int>(x.size());
  Q8Codes c;
  if (form == Q8Form::kCpu) {
    const testing_support::PoolQ80 g = testing_support::pool_q80(x);
    c.q = g.q;
    c.d = g.dh;
    for (size_t i = 0; i < x.size(); ++i) {
      const int other = testing_support::pool_q80_other_code(g, i);
      if (testing_support::pool_q80_code_margin(g, i) < kCodeTie && other != g.q[i])
        c.code_ties.emplace_back(int(i), other);
    }
    for (size_t b = 0; b < g.d.size(); ++b)
      if (g.amax[b] != 0.0f && testing_support::half_margin(g.d[b]) < kScaleTie)
        c.scale_ties.emplace_back(int(b), testing_support::half_other(g.d[b]));
    return c;
  }
  c.q.assign(size_t(k), 0);
  c.d.assign(size_t(k / 32), 0.0);
  for (int b = 0; b < k / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[size_t(b * 32 + i)])));
    if (amax == 0) continue;
    const float dc = amax / 127.0f, s = 127.0f / amax;
    for (int i = 0; i < 32; ++i) {
      const float v = static_cast<float>(x[size_t(b * 32 + i)]);
      const float t = form == Q8Form::kCard ? v / dc : v * s;
      const int q = std::clamp(static_cast<int>(std::round(t)), -127, 127);
      c.q[size_t(b * 32 + i)] = q;
      const double exact = x[size_t(b * 32 + i)] / (double(amax) / 127.0), low = std::floor(exact);
      if (std::fabs(exact - low - 0.5) < kCodeTie) {
        const int other = std::clamp(static_cast<int>(q == low ? low + 1 : low), -127, 127);
        if (other != q) c.code_ties.emplace_back(b * 32 + i, other);
      }
    }
    if (form == Q8Form::kMmq) {
      c.d[size_t(b)] = 1.0f / s;
      continue;
    }
    c.d[size_t(b)] = refs::half_round(dc);
    int e;
    std::frexp(double(dc), &e);
    const double ulp = std::ldexp(1.0, std::max(e - 1, -14) - 10), low = std::floor(dc / ulp) * ulp;
    if (std::fabs(dc - (low + ulp / 2)) < kScaleTie * dc)
      c.scale_ties.emplace_back(b, c.d[size_t(b)] == low ? low + ulp : low);
  }
  return c;
}

// Rows of Q8_0 weights (k values each) times codes, in double.
std::vector<double> q8_product(const uint8_t* w, int rows, int k, const Q8Codes& x) {
  std::vector<double> out(size_t(rows), 0.0);
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < k / 32; ++b) {
      const uint8_t* blk = w + (size_t(r) * (k / 32) + b) * 34;
      int dot = 0;
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * x.q[size_t(b * 32 + i)];
      out[size_t(r)] += double(refs::q8_0_scale(blk)) * x.d[size_t(b)] * dot;
    }
  return out;
}

// One pick's latent output row in one form (clamped SwiGLU at the layer's limit 7, the hidden row
// rounded again for the down product), and what each of its hidden row's ties would move it by.
struct PickRow {
  std::vector<double> y;
  std::vector<std::vector<double>> ties;
};
PickRow pick_row(const std::vector<uint8_t>& blob, const kernels::NativeExpertLayout& layout,
                 const std::vector<double>& in, Q8Form form) {
  const int L = 256, Fe = 256, nb = Fe / 32;
  const Q8Codes x = q8_codes(in, form);
  const std::vector<double> g = q8_product(blob.data(), Fe, L, x),
                            u = q8_product(blob.data() + layout.up_offset, Fe, L, x);
  std::vector<double> h(static_cast<size_t>(Fe));
  for (int i = 0; i < Fe; ++i) {
    const double gv = std::min(g[size_t(i)], 7.0), uv = std::clamp(u[size_t(i)], -7.0, 7.0);
    h[size_t(i)] = gv / (1.0 + std::exp(-gv)) * uv;
  }
  const Q8Codes hq = q8_codes(h, form);
  const uint8_t* down = blob.data() + layout.down_offset;
  PickRow p;
  p.y = q8_product(down, L, Fe, hq);
  const auto block = [&](int r, int b) { return down + (size_t(r) * nb + b) * 34; };
  for (const auto& [i, other] : hq.code_ties) {
    std::vector<double> d(static_cast<size_t>(L));
    for (int r = 0; r < L; ++r) {
      const uint8_t* blk = block(r, i / 32);
      d[size_t(r)] = double(refs::q8_0_scale(blk)) * hq.d[size_t(i / 32)] * (other - hq.q[size_t(i)]) *
                     static_cast<int8_t>(blk[2 + i % 32]);
    }
    p.ties.push_back(std::move(d));
  }
  for (const auto& [b, other] : hq.scale_ties) {
    std::vector<double> d(static_cast<size_t>(L));
    for (int r = 0; r < L; ++r) {
      const uint8_t* blk = block(r, b);
      int dot = 0;
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * hq.q[size_t(b * 32 + i)];
      d[size_t(r)] = double(refs::q8_0_scale(blk)) * (other - hq.d[size_t(b)]) * dot;
    }
    p.ties.push_back(std::move(d));
  }
  return p;
}

// `row` plus the subset of `options` (each a change of the whole row, taken or left) that lies
// nearest `got` at its farthest value: every subset while there are at most 12, past that one
// option at a time while one brings the row nearer. Returns how many were taken.
int take_nearest(std::vector<double>& row, const std::vector<std::vector<double>>& options,
                 const float* got) {
  const size_t n = row.size(), m = options.size();
  const auto distance = [&](const std::vector<char>& on) {
    double worst = 0;
    for (size_t i = 0; i < n; ++i) {
      double v = row[i];
      for (size_t j = 0; j < m; ++j)
        if (on[j]) v += options[j][i];
      worst = std::max(worst, std::fabs(v - got[i]));
    }
    return worst;
  };
  std::vector<char> best(m, 0);
  double nearest = distance(best);
  if (m <= 12) {
    for (uint32_t mask = 1; mask < (1u << m); ++mask) {
      std::vector<char> on(m);
      for (size_t j = 0; j < m; ++j) on[j] = (mask >> j) & 1;
      const double d = distance(on);
      if (d < nearest) {
        nearest = d;
        best = on;
      }
    }
  } else {
    for (bool moved = true; moved;) {
      moved = false;
      for (size_t j = 0; j < m; ++j) {
        best[j] ^= 1;
        const double d = distance(best);
        if (d < nearest) {
          nearest = d;
          moved = true;
        } else {
          best[j] ^= 1;
        }
      }
    }
  }
  int taken = 0;
  for (size_t j = 0; j < m; ++j)
    if (best[j]) {
      ++taken;
      for (size_t i = 0; i < n; ++i) row[i] += options[j][i];
    }
  return taken;
}

// The plain reference of the layer's routed latent rows over the session's router rows ("moe_in",
// "route_weights", "route_ids"), in double: each row's router-weighted sum of its picks' rows in
// `form`. Where a hidden value or block scale lies at a rounding tie, or a pick's expert is one the
// CPU pool may take (`cpu_form`) and so may have its rows in the CPU pool's form, the row takes the
// side nearest the engine's row in `got`; `ties` counts the sides taken.
std::vector<double> expert_reference(Session& s, const ExpertBlobs& b, int n, Q8Form form,
                                     const std::vector<float>& got, int* ties,
                                     const std::vector<bool>& cpu_form = {}) {
  const int k = 4, L = 256;
  const std::vector<float> in = host_floats(s.F("moe_in"), size_t(n) * L);
  const std::vector<float> wts = host_floats(s.F("route_weights"), size_t(n) * k);
  std::vector<int32_t> ids(size_t(n) * k);
  EXPECT_EQ(cudaMemcpy(ids.data(), s.I("route_ids"), ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(got.size(), size_t(n) * L);
  std::vector<double> want(size_t(n) * L, 0.0);
  for (int r = 0; r < n && got.size() == want.size(); ++r) {
    const std::vector<double> row(in.begin() + r * L, in.begin() + (r + 1) * L);
    std::vector<double> sum(size_t(L), 0.0);
    std::vector<std::vector<double>> options;
    for (int j = 0; j < k; ++j) {
      const int32_t e = ids[size_t(r * k + j)];
      const double w = wts[size_t(r * k + j)];
      const PickRow p = pick_row(b.blobs[size_t(e)], b.layout, row, form);
      for (int i = 0; i < L; ++i) sum[size_t(i)] += w * p.y[size_t(i)];
      for (const std::vector<double>& t : p.ties) {
        options.emplace_back(size_t(L));
        for (int i = 0; i < L; ++i) options.back()[size_t(i)] = w * t[size_t(i)];
      }
      if (size_t(e) < cpu_form.size() && cpu_form[size_t(e)]) {
        const PickRow c = pick_row(b.blobs[size_t(e)], b.layout, row, Q8Form::kCpu);
        options.emplace_back(size_t(L));
        for (int i = 0; i < L; ++i) options.back()[size_t(i)] = w * (c.y[size_t(i)] - p.y[size_t(i)]);
      }
    }
    *ties += take_nearest(sum, options, got.data() + size_t(r) * L);
    std::copy(sum.begin(), sum.end(), want.begin() + r * L);
  }
  return want;
}

// The engine's routed latent rows against the reference's: within kExpertBound of the largest.
// The engine sums each product's 8 block terms in float and its SwiGLU takes a float exponential:
// parts in 1e7 of a row's terms, which sum to a few times the row's largest value (measured: at
// most 1.7e-7 of the largest). A hidden code left on the reference's side of its tie moves a row
// by 3e-4 of the largest, one expert's output scaled by 1.01 by 4e-3 or more.
constexpr double kExpertBound = 1e-6;
void expect_expert_rows(const std::vector<float>& got, const std::vector<double>& want, int ties,
                        const std::string& what) {
  double top = 0, worst = 0;
  for (const double v : want) top = std::max(top, std::fabs(v));
  ASSERT_GT(top, 0.0) << what;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LE(worst, kExpertBound * top) << what << ": " << ties << " rounding ties taken to the engine's side";
  std::printf("%s: rows within %.2g of the largest (worst %.2g), %d rounding ties taken to the engine's side\n",
              what.c_str(), kExpertBound, worst / top, ties);
}

// The expert window of 3 rows with every expert in a VRAM slot: no hand-off mark, and each row's
// latent output is the reference's.
TEST_F(Hy4Blocks, ExpertWindowWithEveryPickResident) {
  load(random_path_);
  core::ExpertTier* tier = s_->live.tier.get();
  ASSERT_NE(tier, nullptr);
  ASSERT_TRUE(tier->all_in_vram());
  const int W = 256, n = 3, L = 256, layer = 1;
  const int m = layer - s_->live.moe_first;
  const ExpertBlobs blobs = write_expert_blobs(*s_, layer);
  const std::vector<float> x = refs::random_floats(size_t(n) * W, 90);
  ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  uint32_t* words = s_->mapped_words();
  const uint32_t mark_before = words[1];
  s_->router_block(layer, n, false);
  std::string error;
  ASSERT_TRUE(s_->expert_window(layer, m, blobs.layout, 0, n, error)) << error;
  EXPECT_EQ(s_->job.mark, 0);
  EXPECT_FALSE(s_->job.has_cpu);
  ASSERT_TRUE(s_->finish_window_job(error)) << error;
  EXPECT_EQ(words[1], mark_before);
  const std::vector<float> got = host_floats(s_->F("moe_latent_out"), size_t(n) * L);
  int ties = 0;
  const std::vector<double> want = expert_reference(*s_, blobs, n, Q8Form::kCard, got, &ties);
  expect_expert_rows(got, want, ties, "expert window");
}

// The prompt MoE of 12 rows (pairs sorted by expert, staged groups, two MMQ products a group,
// the weighted sum through each pair's row) gives the reference's latent rows, and so does a
// 9-row chunk, with every expert in VRAM and with most of them staged from RAM.
TEST_F(Hy4Blocks, PromptMoeAgainstTheReference) {
  const int W = 256, L = 256, layer = 1;
  for (const int32_t cache : {0, 8}) {
    load(random_path_, cache);
    const int m = layer - s_->live.moe_first;
    const ExpertBlobs blobs = write_expert_blobs(*s_, layer, cache > 0);
    std::string error;
    ASSERT_TRUE(s_->open_prompt(12, error)) << error;
    for (const int n : {12, 9}) {
      const std::vector<float> x = refs::random_floats(size_t(n) * W, 95 + n);
      ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
      s_->router_block(layer, n, true);
      ASSERT_TRUE(s_->prompt_moe(layer, m, n, blobs.layout, error)) << error;
      const std::vector<float> got = host_floats(s_->F("moe_latent_out"), size_t(n) * L);
      // The experts that live in RAM only may go to the CPU pool's share (its own codes, half
      // scales) where the others take the MMQ tiles' (float scales).
      std::vector<bool> cpu_form(32, false);
      for (int e = 0; e < 32 && cache > 0; ++e) cpu_form[size_t(e)] = s_->live.tier->vram_slot(m, e) < 0;
      int ties = 0;
      const std::vector<double> want = expert_reference(*s_, blobs, n, Q8Form::kMmq, got, &ties, cpu_form);
      expect_expert_rows(got, want, ties,
                         "prompt MoE, cache " + std::to_string(cache) + ", " + std::to_string(n) + " rows");
    }
    EXPECT_EQ(s_->prompt_stats.staged_ram > 0, cache > 0);
    s_->close_prompt();
  }
}

// A pick outside the experts is refused with its id and leaves no expert marked as seen; ids
// that never arrive end the wait with the text and set the expected count to the card's word.
TEST_F(Hy4Blocks, ExpertWindowRefusals) {
  core::ExpertTier* tier = s_->live.tier.get();
  ASSERT_NE(tier, nullptr);
  const int layer = 1, m = layer - s_->live.moe_first;
  const Hy4ExpertLayer& el = s_->hp.expert_layout[size_t(layer)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, el.gate_type, el.down_type, 256, 256, 7.0f);
  uint32_t* words = s_->mapped_words();
  int32_t* ids = const_cast<int32_t*>(s_->mapped_ids());
  s_->bound_scratch->router_count = words[0];
  const int32_t picks[8] = {1, 2, 3, 4, 5, 40, 6, 7};
  std::memcpy(ids, picks, sizeof picks);
  std::string error;
  EXPECT_FALSE(s_->expert_window(layer, m, layout, 0, 2, error));
  EXPECT_EQ(error, "the router picked expert 40");
  for (int16_t v : s_->seen) ASSERT_EQ(v, -1);
  ids[5] = -1;  // without lossy routing a dropped pick is refused too
  error.clear();
  EXPECT_FALSE(s_->expert_window(layer, m, layout, 0, 2, error));
  EXPECT_EQ(error, "the router picked expert -1");
  error.clear();
  EXPECT_FALSE(s_->expert_window(layer, m, layout, 0, 300, error));
  EXPECT_EQ(error, "a window of 300 rows exceeds the expert plan");
  s_->bound_scratch->router_count = int64_t(words[0]) + 1;
  error.clear();
  EXPECT_FALSE(s_->expert_window(layer, m, layout, 0, 2, error));
  EXPECT_EQ(error, "the router's ids did not arrive");
  EXPECT_EQ(s_->bound_scratch->router_count, int64_t(words[0]));
  EXPECT_TRUE(s_->finish_window_job(error));
}

// The whole model with random layer weights: a prompt of 10 tokens read as one chunk (MMQ
// products, the prompt kernels and the prompt MoE) and then 2 drawn tokens give the ids of the
// same tokens sent as one window per token (native products and expert windows).
TEST_F(Hy4Blocks, PromptChunksAndSingleRowWindowsAgree) {
  load(random_path_);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  const int V = s_->hp.n_vocab;
  model::PrefillRequest pre;
  pre.ids = prompt.data();
  pre.count = static_cast<int32_t>(prompt.size());
  pre.start = 0;
  pre.remaining = pre.count;
  ASSERT_EQ(s_->prefill_chunk(pre).code, 0);
  std::vector<int32_t> chunked;
  std::vector<float> chunk_logits(static_cast<size_t>(V));
  int32_t token = prompt.back();
  for (int i = 0; i < 2; ++i) {
    model::DecodeRequest q;
    const int32_t in[1] = {token};
    q.tokens = in;
    q.count = 1;
    q.position = static_cast<int64_t>(prompt.size()) - 1 + i;
    q.last_pick = &token;
    q.logits = chunk_logits.data();
    // The prompt's last token is read again by the first window (its position is rewritten).
    model::Result r = s_->decode_window(q);
    ASSERT_EQ(r.code, 0) << r.message;
    chunked.push_back(token);
  }
  load(random_path_);
  std::vector<int32_t> serial;
  std::vector<float> serial_logits(static_cast<size_t>(V));
  for (size_t i = 0; i + 1 < prompt.size(); ++i) {
    model::DecodeRequest q;
    q.tokens = &prompt[i];
    q.count = 1;
    q.position = static_cast<int64_t>(i);
    ASSERT_EQ(s_->decode_window(q).code, 0);
  }
  token = prompt.back();
  for (int i = 0; i < 2; ++i) {
    model::DecodeRequest q;
    const int32_t in[1] = {token};
    q.tokens = in;
    q.count = 1;
    q.position = static_cast<int64_t>(prompt.size()) - 1 + i;
    q.last_pick = &token;
    q.logits = serial_logits.data();
    ASSERT_EQ(s_->decode_window(q).code, 0);
    serial.push_back(token);
  }
  EXPECT_EQ(chunked, serial);
  // The prompt's cache rows come from the other path's quantization points (as in the blocks'
  // tests, a percent or two a layer): measured 3.8% over the three layers.
  const std::vector<float> a(chunk_logits.begin(), chunk_logits.end()), b(serial_logits.begin(), serial_logits.end());
  EXPECT_LT(rms_distance(a, b), 0.06);
  EXPECT_GT(max_abs(b), 0.0f);
}

// An expert window whose picks are partly in RAM (an expert cache of 8 slots): the CPU pool runs
// those picks into the host rows, the card waits for the window's mark, which the job writes,
// and the rows match the reference; a failing job still writes its mark.
TEST_F(Hy4Blocks, ExpertWindowWithRamHomes) {
  load(random_path_, 8);
  core::ExpertTier* tier = s_->live.tier.get();
  ASSERT_NE(tier, nullptr);
  ASSERT_FALSE(tier->all_in_vram());
  const int W = 256, n = 4, L = 256, layer = 1;
  const int m = layer - s_->live.moe_first;
  const ExpertBlobs blobs = write_expert_blobs(*s_, layer, true);
  const std::vector<float> x = refs::random_floats(size_t(n) * W, 91);
  ASSERT_EQ(cudaMemcpy(s_->layer_in, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  uint32_t* words = s_->mapped_words();
  s_->router_block(layer, n, false);
  std::string error;
  ASSERT_TRUE(s_->expert_window(layer, m, blobs.layout, 0, n, error)) << error;
  EXPECT_TRUE(s_->job.has_cpu);
  ASSERT_GT(s_->job.mark, 0);
  EXPECT_TRUE(s_->job.handed);  // the window worker finishes it
  const int32_t mark = s_->job.mark;
  ASSERT_TRUE(s_->finish_window_job(error)) << error;
  EXPECT_EQ(int32_t(words[1]), mark);
  const std::vector<float> got = host_floats(s_->F("moe_latent_out"), size_t(n) * L);
  // The CPU pool's codes differ from the card's at rounding ties only (both keep half scales).
  int ties = 0;
  const std::vector<double> want = expert_reference(*s_, blobs, n, Q8Form::kCard, got, &ties);
  expect_expert_rows(got, want, ties, "expert window with RAM homes");

  // An open job with a mark and pack reads: the join writes the mark whatever the reads give.
  s_->job = WindowJob{};
  s_->job.open = true;
  s_->job.mark = mark + 7;
  s_->job.words = words;
  s_->job.has_reads = true;
  s_->job.tier = tier;
  error.clear();
  s_->finish_window_job(error);
  EXPECT_EQ(int32_t(words[1]), mark + 7);
  EXPECT_FALSE(s_->job.open);
}

}  // namespace
}  // namespace trevik::models::hy4flash
