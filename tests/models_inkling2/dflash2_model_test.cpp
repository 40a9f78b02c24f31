// The DFlash 2 drafter's model object: the loader's refusals (layout, visits, a missing or
// mistyped tensor, the draft vocabulary's failure in place of an earlier one), the tensors and
// buffers a good pack plans with its line, the binding at start (mask row, the per-feature split
// of the feature projection, NVFP4 planes in place of the Q8_0 products with the freed line, the
// head of the listed rows with zero padding rows, the shortlisted selector tables and the map),
// and the load plan's estimates of a session's drafter memory.
#include "models/inkling2/dflash2_model.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/dspark_weights.h"
#include "platform/file.h"
#include "tests/models_inkling2/dflash2_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;

constexpr uint64_t kMW = 2304;
constexpr uint64_t kMF = 256;
using test::df2_pack;

class Dflash2ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void TearDown() override { draft_vocab_option().clear(); }
  static std::string write(const test::Inkling2PackSpec& s) {
    const std::string path = tree_->path("f" + std::to_string(count_++) + ".trevik");
    std::string error;
    EXPECT_TRUE(test::write_inkling2_pack(s, path, error)) << error;
    return path;
  }
  static std::string write_text(const std::string& text) {
    const std::string path = tree_->path("v" + std::to_string(count_++) + ".txt");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Loads the drafter of the pack at `path`; the plan is kept for the caller.
  static model::Result load(const std::string& path, core::LoadPlan& plan, std::unique_ptr<Df2Model>& held,
                            std::string* log = nullptr) {
    InklingPack pack;
    std::string error;
    EXPECT_TRUE(InklingPack::read(path, pack, error)) << error;
    testing::internal::CaptureStderr();
    const model::Result r = Df2Model::load(pack, plan, plan.file_index(path), 0, held);
    const std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return r;
  }
  // The plan's items carried out by hand: file bytes to their device or host destinations.
  static void run_items(const core::LoadPlan& plan) {
    for (const core::CopyItem& item : plan.items()) {
      std::vector<uint8_t> bytes(item.length);
      const int fd = platform::file_open_read(plan.files()[static_cast<size_t>(item.file)].path);
      ASSERT_TRUE(platform::file_read_exact_at(fd, bytes.data(), item.length, item.source_offset));
      platform::file_close(fd);
      if (item.host_destination) {
        std::memcpy(item.host_destination, bytes.data(), bytes.size());
      } else {
        ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(item.device_destination), bytes.data(), bytes.size(),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
      }
    }
  }
  static test::TempTree* tree_;
  static int count_;
};
test::TempTree* Dflash2ModelTest::tree_ = nullptr;
int Dflash2ModelTest::count_ = 0;

std::vector<uint8_t> df2_read(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return out;
}
void* df2_upload(const std::vector<uint8_t>& bytes) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, bytes.size()), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}
// Q8_0 rows of 2304 values with random codes and scales in [0.001, 0.02) (finite halves).
std::vector<uint8_t> df2_q8_rows(int64_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  std::vector<uint8_t> out(static_cast<size_t>(rows) * kDf2RowQ8);
  for (size_t b = 0; b < out.size() / 34; ++b) {
    const __half h = __float2half(scale(gen));
    std::memcpy(&out[b * 34], &h, 2);
    for (int i = 0; i < 32; ++i)
      out[b * 34 + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<int8_t>(code(gen)));
  }
  return out;
}

// ---- a plain CPU model of the block, in double, over the engine's own weights ----------------

double df2_bf16(double x) {
  const float f = static_cast<float>(x);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7fff + ((u >> 16) & 1)) & 0xffff0000u;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}
double df2_f16(double x) {
  return __half2float(__float2half_rn(static_cast<float>(x)));
}
double df2_e4m3(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const double v = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
  return (b & 0x80) ? -v : v;
}
// The values of NVFP4 planes (codes, low nibble first, then E4M3 group scales) times the global scale.
std::vector<double> df2_nvfp4(const void* planes, const float* global, int64_t rows, int64_t cols) {
  static const double kMag[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  const std::vector<uint8_t> b = df2_read(planes, static_cast<uint64_t>(rows * cols * 9 / 16));
  float g = 0;
  EXPECT_EQ(cudaMemcpy(&g, global, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<double> out(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      const uint8_t byte = b[static_cast<size_t>(r * cols / 2 + c / 2)];
      const int code = (c % 2) ? byte >> 4 : byte & 15;
      const double sc =
          df2_e4m3(b[static_cast<size_t>(rows * cols / 2 + kernels::nvfp4p::scale_index(r, c / 16, cols))]);
      out[static_cast<size_t>(r * cols + c)] = g * sc * ((code & 8) ? -kMag[code & 7] : kMag[code & 7]);
    }
  return out;
}
// The values of Q8_0 rows.
std::vector<double> df2_q8_values(const std::vector<uint8_t>& q8, int64_t rows, int64_t cols) {
  std::vector<double> out(static_cast<size_t>(rows * cols));
  for (size_t blk = 0; blk < out.size() / 32; ++blk) {
    __half h;
    std::memcpy(&h, &q8[blk * 34], 2);
    const double d = __half2float(h);
    for (int i = 0; i < 32; ++i)
      out[blk * 32 + static_cast<size_t>(i)] =
          d * static_cast<int8_t>(q8[blk * 34 + 2 + static_cast<size_t>(i)]);
  }
  return out;
}
std::vector<double> df2_floats(const float* p, size_t n) {
  std::vector<float> f(n);
  EXPECT_EQ(cudaMemcpy(f.data(), p, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return std::vector<double>(f.begin(), f.end());
}
using Df2Row = std::vector<double>;
Df2Row df2_mul(const std::vector<double>& w, int64_t rows, int64_t cols, const Df2Row& x) {
  Df2Row y(static_cast<size_t>(rows), 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    double acc = 0;
    for (int64_t c = 0; c < cols; ++c)
      acc += w[static_cast<size_t>(r * cols + c)] * x[static_cast<size_t>(c)];
    y[static_cast<size_t>(r)] = acc;
  }
  return y;
}
Df2Row df2_bf_row(Df2Row x) {
  for (double& v : x) v = df2_bf16(v);
  return x;
}
Df2Row df2_norm(const Df2Row& x, const std::vector<double>& w, double eps, size_t off = 0, size_t n = 0) {
  if (n == 0) n = x.size();
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  Df2Row y(n);
  for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * r * w[i];
  return y;
}
// Heads of 128 normed and rotated at p (halves against each other, frequencies theta^(-2j/128)).
Df2Row df2_heads(const Df2Row& x, const std::vector<double>& w, double eps, double theta, int64_t p) {
  Df2Row y(x.size());
  for (size_t h = 0; h < x.size() / 128; ++h) {
    const Df2Row n = df2_norm(x, w, eps, h * 128, 128);
    for (size_t i = 0; i < 128; ++i) {
      const size_t j = i % 64;
      const double a = static_cast<double>(p) * std::pow(theta, -2.0 * static_cast<double>(j) / 128.0);
      y[h * 128 + i] = i < 64 ? n[i] * std::cos(a) - n[i + 64] * std::sin(a)
                              : n[i] * std::cos(a) + n[i - 64] * std::sin(a);
    }
  }
  return y;
}
// A 2-tap convolution of the block's rows: taps `first` (the row) and first + 1 (the row before),
// each channel's weight its base plus the row's group value.
std::vector<Df2Row> df2_conv(const std::vector<Df2Row>& x, const std::vector<Df2Row>& dyn,
                             const std::vector<double>& base, int first) {
  std::vector<Df2Row> y(x.size(), Df2Row(2304, 0.0));
  for (size_t n = 0; n < x.size(); ++n)
    for (size_t i = 0; i < 2304; ++i) {
      double v = (base[first * 2304 + i] + dyn[n][static_cast<size_t>(first) * 144 + i / 16]) * x[n][i];
      if (n > 0)
        v += (base[(first + 1) * 2304 + i] + dyn[n][static_cast<size_t>(first + 1) * 144 + i / 16]) *
             x[n - 1][i];
      y[n][i] = v;
    }
  return y;
}

TEST_F(Dflash2ModelTest, RefusalsNameTheirCauseAndLeaveNoObject) {
  testing_support::ScopedCards cards("5090");
  const std::string layout =
      "inkling2: dflash2 drafter: a DFlash 2 layout this engine does not run (width 2304, 1..8 layers of 32 "
      "query "
      "and 8 KV heads of 128, block 8, 2-tap group-16 convs, rank-256 top-16 selector, 4 target features)";
  const auto u = [](int64_t v) { return pg::kv_u32(static_cast<uint32_t>(v)); };
  struct Case {
    const char* what;
    std::function<void(test::Inkling2PackSpec&)> edit;
    std::string vocab_option;
    std::string message;
  };
  const std::string missing_vocab = tree_->path("no-such-vocab.txt");
  const Case cases[] = {
      // F16 where F32 is required; a later tensor missing as well: the first text stands.
      {"a norm in F16",
       [&](test::Inkling2PackSpec& s) {
         for (pg::TensorSpec& t : s.tensors)
           if (t.name == "dflash2.blk.0.attn_norm.weight") t.type = 1;
         std::erase_if(s.tensors, [](const pg::TensorSpec& t) { return t.name == "dflash2.selector.succ"; });
       },
       "none", "inkling2: dflash2 drafter: dflash2.blk.0.attn_norm.weight has another type or size"},
      {"the projection missing",
       [&](test::Inkling2PackSpec& s) {
         std::erase_if(s.tensors, [](const pg::TensorSpec& t) { return t.name == "dflash2.fc.weight"; });
       },
       "none", "inkling2: dflash2 drafter: dflash2.fc.weight is missing"},
      {"a selector table of another size",
       [&](test::Inkling2PackSpec& s) {
         for (pg::TensorSpec& t : s.tensors)
           if (t.name == "dflash2.selector.pred") t.shape = {256, 511};
       },
       "none", "inkling2: dflash2 drafter: dflash2.selector.pred has another type or size"},
      // The vocabulary is read after a failed tensor and its failure is the one reported.
      {"a missing vocabulary file after a missing tensor",
       [&](test::Inkling2PackSpec& s) {
         std::erase_if(s.tensors, [](const pg::TensorSpec& t) { return t.name == "dflash2.norm.weight"; });
       },
       missing_vocab, "inkling2: dflash2 drafter: --draft-vocab " + missing_vocab + ": cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Inkling2PackSpec s = df2_pack(512, false);
    c.edit(s);
    draft_vocab_option() = c.vocab_option;
    core::LoadPlan plan;
    auto held = std::make_unique<Df2Model>();
    const model::Result r = load(write(s), plan, held);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(held, nullptr);
  }
  // Through the model's drafter loader: the layout checked first (its cases: Dflash2Check), and
  // no drafter weights.
  test::Inkling2PackSpec s = df2_pack(512, false);
  s.keys[0].second = u(9);
  InklingPack pack;
  std::string error;
  ASSERT_TRUE(InklingPack::read(write(s), pack, error)) << error;
  core::LoadPlan plan;
  std::unique_ptr<DsparkWeights> weights;
  const model::Result r = DsparkWeights::load(pack, plan, 0, 0, weights);
  EXPECT_EQ(r.message, layout);
  EXPECT_EQ(weights, nullptr);
}

// A good pack: every tensor planned with its bytes, the buffers beside them booked, the line.
// Without a list the selector tables go to the card whole; with one they go to mapped host
// memory and the card holds the listed rows.
TEST_F(Dflash2ModelTest, GoodPackPlansEveryTensor) {
  testing_support::ScopedCards cards("5090");
  const std::string path = write(df2_pack());
  const uint64_t V = 512;
  const uint64_t layer =
      2 * 10027008 + 2 * 2506752 + 3 * kMF * 2448 + 2 * 1410048 + 2 * 36864 + 2 * 9216 + 2 * 512;
  const uint64_t globals = 22560768 + 2 * 9216 + 256 * 2304 * 2;
  for (const std::string& option : {std::string("none"), write_text("# n_vocab=512\n" + [] {
                                      std::string ids;
                                      for (int i = 0; i < 100; ++i) ids += std::to_string(511 - 5 * i) + "\n";
                                      return ids;
                                    }())}) {
    SCOPED_TRACE(option);
    draft_vocab_option() = option;
    core::LoadPlan plan;
    std::unique_ptr<Df2Model> held;
    std::string log;
    const model::Result r = load(path, plan, held, &log);
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_NE(held, nullptr);
    const Df2Model& m = *held;
    EXPECT_EQ(m.layers.size(), 1u);
    EXPECT_EQ(m.target_layers, (std::vector<int32_t>{1, 3, 4, 6}));
    EXPECT_EQ(m.mask_token, 511);
    EXPECT_FLOAT_EQ(m.logit_softcap, 30.0f);
    EXPECT_FLOAT_EQ(m.rope_base, 10000.0f);
    EXPECT_EQ(plan.total_output_bytes(), layer + globals + 2 * V * 512);
    const bool listed = option != "none";
    // Beside the tensors: fc planes, the mask row, k and v planes, the scales, the head planes
    // and scale (4 booked), and with a list the id list, the listed tables and the map.
    const uint64_t rows = listed ? 100 : V, padded = listed ? 128 : V;
    uint64_t beside = 22560768 + 9216 + 2 * 1327104 + 28 + padded * 1296 + 4;
    if (listed) beside += rows * 4 + 2 * rows * 512 + V * 4;
    const uint64_t on_card = layer + globals + (listed ? 0 : 2 * V * 512);
    EXPECT_EQ(m.device_bytes, on_card + beside);
    EXPECT_EQ(m.rows, static_cast<int32_t>(rows));
    EXPECT_EQ(m.rows_padded, static_cast<int64_t>(padded));
    EXPECT_EQ(m.listed_ids.size(), listed ? 100u : 0u);
    EXPECT_EQ(m.host_allocations.size(), listed ? 2u : 0u);
    EXPECT_EQ(m.selector_map != nullptr, listed);
    EXPECT_NE(
        log.find("drafter: DFlash 2, 1 non-causal sliding-window layers (window 64) reading target visits 1, "
                 "3, 4, 0.07 GiB on the GPU (NVFP4 block/head/KV planes, Q8 convs & fc, rank-256 selector)"),
        std::string::npos)
        << log;
  }
}

// The binding at start, with a list of 1000 of 2048 tokens: the mask row, the per-feature split,
// the products in NVFP4 planes with the freed line, the head of the listed rows and zero rows to
// 1024, the listed selector rows and the map. A second binding converts nothing.
TEST_F(Dflash2ModelTest, BindingConvertsOnceWithTheShortlist) {
  testing_support::ScopedCards cards("5090");
  const int64_t V = 2048;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 1000; ++i) ids.push_back((i * 389 + 7) % 2048);  // 389 is prime to 2048
  std::string text = "# a shortlist (n_vocab=2048)\n";
  for (int32_t id : ids) text += std::to_string(id) + (id % 3 ? " " : "\n");
  draft_vocab_option() = write_text(text);
  const std::string path = write(df2_pack(V));
  core::LoadPlan plan;
  std::unique_ptr<Df2Model> held;
  ASSERT_EQ(load(path, plan, held).code, 0);
  run_items(plan);
  Df2Model& m = *held;
  ASSERT_EQ(m.listed_ids, ids);  // fewer than 4096: file order
  EXPECT_EQ(m.rows_padded, 1024);

  // The target: a Q8_0 head, BF16 embedding rows and their norm.
  const std::vector<uint8_t> head = df2_q8_rows(V, 5);
  std::vector<uint16_t> emb(static_cast<size_t>(V) * kMW);
  std::vector<float> emb_norm(kMW);
  std::mt19937 gen(6);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (uint16_t& e : emb) {
    const float f = normal(gen);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    e = static_cast<uint16_t>(bits >> 16);
  }
  for (float& w : emb_norm) w = 0.5f + 0.1f * normal(gen);
  void* d_head = df2_upload(head);
  void* d_emb = df2_upload(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(emb.data()),
                                                reinterpret_cast<uint8_t*>(emb.data()) + emb.size() * 2));
  void* d_norm = df2_upload(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(emb_norm.data()),
                                                 reinterpret_cast<uint8_t*>(emb_norm.data()) + kMW * 4));

  const std::vector<uint8_t> fc_before = df2_read(m.fc, 22560768);
  const std::vector<uint8_t> o_before = df2_read(m.layers[0].o, 10027008);
  const std::vector<uint8_t> conv_before = df2_read(m.layers[0].attn_conv, 1410048);
  const std::vector<uint8_t> ffn_conv_before = df2_read(m.layers[0].ffn_conv, 1410048);
  const std::vector<uint8_t> pred(static_cast<uint8_t*>(m.pred_host),
                                  static_cast<uint8_t*>(m.pred_host) + V * 512);
  const std::vector<uint8_t> succ(static_cast<uint8_t*>(m.succ_host),
                                  static_cast<uint8_t*>(m.succ_host) + V * 512);
  void* q_before = m.layers[0].q;
  const uint64_t bytes_before = m.device_bytes;

  testing::internal::CaptureStderr();
  const model::Result r = m.bind_target(d_head, d_emb, static_cast<const float*>(d_norm), 1e-6f, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(m.converted);

  // The mask row: the mask token's embedding RMS-normed (float sums against double: 1e-5 of
  // the row's values covers the order of the sum; another row or norm is off by its whole size).
  {
    std::vector<float> mask(kMW);
    ASSERT_EQ(cudaMemcpy(mask.data(), m.mask_row, kMW * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    double ss = 0;
    std::vector<double> x(kMW);
    for (uint64_t i = 0; i < kMW; ++i) {
      const uint32_t bits = static_cast<uint32_t>(emb[static_cast<size_t>(V - 1) * kMW + i]) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      x[i] = f;
      ss += x[i] * x[i];
    }
    const double s = 1.0 / std::sqrt(ss / kMW + 1e-6);
    for (uint64_t i = 0; i < kMW; ++i)
      ASSERT_NEAR(mask[i], x[i] * s * emb_norm[i], 1e-5 * (std::fabs(x[i] * s * emb_norm[i]) + 1e-3)) << i;
  }
  // The projection: its planes from the rows as loaded, then four matrices, feature t's row r
  // being blocks 72t .. 72t + 71 of row r.
  {
    void* d_fc = df2_upload(fc_before);
    void* d_planes = nullptr;
    ASSERT_EQ(cudaMalloc(&d_planes, 22560768), cudaSuccess);
    kernels::wgemm::wgemm_q8_planes(d_fc, 2304, 9216, d_planes, nullptr);
    EXPECT_EQ(df2_read(m.fc_planes, 22560768), df2_read(d_planes, 22560768));
    const std::vector<uint8_t> fc = df2_read(m.fc, 22560768);
    for (const auto& [t, row, block] :
         {std::tuple<int, int, int>{0, 0, 0}, {1, 5, 28}, {3, 2303, 71}, {2, 1000, 40}})
      EXPECT_EQ(std::memcmp(&fc[((static_cast<size_t>(t) * kMW + row) * 72 + block) * 34],
                            &fc_before[(static_cast<size_t>(row) * 288 + 72 * t + block) * 34], 34),
                0)
          << t << " " << row << " " << block;
    cudaFree(d_fc);
    cudaFree(d_planes);
  }
  // The output product: NVFP4 planes of the loaded rows (bit for bit) in place of them; the
  // convolution as Q8 planes in place.
  {
    void* d_o = df2_upload(o_before);
    void* d_planes = nullptr;
    float* d_scale = nullptr;
    ASSERT_EQ(cudaMalloc(&d_planes, 2304 * 4096 / 64 * 36), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_scale), 4), cudaSuccess);
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(d_o), 2304, 4096, static_cast<uint8_t*>(d_planes),
                             d_scale, nullptr);
    EXPECT_EQ(df2_read(m.layers[0].o, 2304 * 4096 / 64 * 36), df2_read(d_planes, 2304 * 4096 / 64 * 36));
    EXPECT_EQ(df2_read(m.layers[0].scales + 3, 4), df2_read(d_scale, 4));
    void* d_conv = df2_upload(conv_before);
    void* d_conv_planes = nullptr;
    ASSERT_EQ(cudaMalloc(&d_conv_planes, 1410048), cudaSuccess);
    kernels::wgemm::wgemm_q8_planes(d_conv, 576, 2304, d_conv_planes, nullptr);
    EXPECT_EQ(df2_read(m.layers[0].attn_conv, 1410048), df2_read(d_conv_planes, 1410048));
    for (void* p : {d_o, d_planes, static_cast<void*>(d_scale), d_conv, d_conv_planes}) cudaFree(p);
  }
  EXPECT_NE(m.layers[0].q, q_before);
  const uint64_t freed = 2 * (10027008 - 5308416) + 3 * (kMF * 2448 - kMF * 1296);
  EXPECT_EQ(m.freed_bytes, freed);
  EXPECT_EQ(m.device_bytes, bytes_before - freed);
  char line[96];
  std::snprintf(line, sizeof line, "drafter: DFlash 2 block products in NVFP4 planes, %.1f MiB freed",
                freed / 1048576.0);
  EXPECT_NE(log.find(line), std::string::npos) << log;

  // The head: planes of the listed rows in list order and 24 zero rows, as a copy built here
  // converts; the zero rows' codes and scales are zero.
  {
    std::vector<uint8_t> copy(1024 * kDf2RowQ8, 0);
    for (size_t i = 0; i < ids.size(); ++i)
      std::memcpy(&copy[i * kDf2RowQ8], &head[static_cast<size_t>(ids[i]) * kDf2RowQ8], kDf2RowQ8);
    void* d_copy = df2_upload(copy);
    void* d_planes = nullptr;
    float* d_scale = nullptr;
    ASSERT_EQ(cudaMalloc(&d_planes, 1024 * 1296), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_scale), 4), cudaSuccess);
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(d_copy), 1024, 2304, static_cast<uint8_t*>(d_planes),
                             d_scale, nullptr);
    const std::vector<uint8_t> planes = df2_read(m.head_planes, 1024 * 1296);
    EXPECT_EQ(planes, df2_read(d_planes, 1024 * 1296));
    EXPECT_EQ(df2_read(m.head_scale, 4), df2_read(d_scale, 4));
    for (int64_t row = 1000; row < 1024; ++row) {
      for (int64_t c = 0; c < 1152; ++c) ASSERT_EQ(planes[static_cast<size_t>(row * 1152 + c)], 0) << row;
      for (int64_t g = 0; g < 144; ++g)
        ASSERT_EQ(planes[static_cast<size_t>(1024 * 1152 + kernels::nvfp4p::scale_index(row, g, 2304))], 0)
            << row;
    }
    for (void* p : {d_copy, d_planes, static_cast<void*>(d_scale)}) cudaFree(p);
  }
  // The listed ids, the listed selector rows and the map of every token.
  std::vector<int32_t> listed(1000), map(static_cast<size_t>(V));
  ASSERT_EQ(cudaMemcpy(listed.data(), m.listed_ids_dev, 4000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(listed, ids);
  ASSERT_EQ(cudaMemcpy(map.data(), m.selector_map, V * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<int32_t> want(static_cast<size_t>(V), -1);
  for (int32_t i = 0; i < 1000; ++i) want[static_cast<size_t>(ids[static_cast<size_t>(i)])] = i;
  EXPECT_EQ(map, want);
  const std::vector<uint8_t> listed_pred = df2_read(m.selector_pred, 1000 * 512);
  const std::vector<uint8_t> listed_succ = df2_read(m.selector_succ, 1000 * 512);
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(std::memcmp(&listed_pred[i * 512], &pred[static_cast<size_t>(ids[i]) * 512], 512), 0) << i;
    ASSERT_EQ(std::memcmp(&listed_succ[i * 512], &succ[static_cast<size_t>(ids[i]) * 512], 512), 0) << i;
  }

  // A second binding only stores what it is given.
  const uint64_t bytes_after = m.device_bytes;
  void* fc_planes_after = m.fc_planes;
  const std::vector<uint8_t> fc_after = df2_read(m.fc, 22560768);
  EXPECT_EQ(m.bind_target(d_emb, d_emb, static_cast<const float*>(d_norm), 2e-6f, nullptr).code, 0);
  EXPECT_EQ(m.target_head, d_emb);
  EXPECT_FLOAT_EQ(m.target_eps, 2e-6f);
  EXPECT_EQ(m.device_bytes, bytes_after);
  EXPECT_EQ(m.fc_planes, fc_planes_after);
  EXPECT_EQ(df2_read(m.fc, 22560768), fc_after);

  // A block over the shortlist: the target's head in its planes form (as the start leaves it),
  // four context rows of random features taken, a block at 4. Every draft is a listed token (half
  // the vocabulary, so that a head row's place read as a token misses the list) with
  // a probability in (0, 1]; 12 asked give 7; the same block again with room 3 hands back its
  // first 3.
  void* d_head_planes = nullptr;
  ASSERT_EQ(cudaMalloc(&d_head_planes, head.size()), cudaSuccess);
  kernels::wgemm::wgemm_q8_planes(d_head, V, 2304, d_head_planes, nullptr);
  ASSERT_EQ(m.bind_target(d_head_planes, d_emb, static_cast<const float*>(d_norm), 1e-6f, nullptr).code, 0);
  {
    Df2State s;
    std::string error;
    ASSERT_TRUE(s.create(&m, 6, 8192, 4, nullptr, error)) << error;
    ASSERT_TRUE(s.grow(64, error)) << error;
    std::vector<float> features(4 * 8 * kMW);
    for (float& f : features) f = normal(gen);
    ASSERT_EQ(cudaMemcpy(s.feature_plane(0), features.data(), features.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    const std::vector<int32_t> positions = {0, 1, 2, 3};
    void* d_positions =
        df2_upload(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(positions.data()),
                                        reinterpret_cast<const uint8_t*>(positions.data()) + 16));
    s.take_features(static_cast<const int32_t*>(d_positions), 4, nullptr);
    s.mark_rows(0, 4);
    ASSERT_EQ(s.draft_block(17, 4, 12, nullptr).code, 0);
    EXPECT_EQ(s.drafted(), 7);
    int32_t tokens[8] = {}, n = -1;
    float probs[8] = {};
    ASSERT_EQ(s.draft_end(tokens, probs, 8, &n, nullptr).code, 0);
    ASSERT_EQ(n, 7);
    for (int i = 0; i < 7; ++i) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), tokens[i]), ids.end()) << i << ": " << tokens[i];
      EXPECT_GT(probs[i], 0.0f) << i;
      EXPECT_LE(probs[i], 1.0f) << i;
    }
    // The block's final residual rows against the CPU model fed the same features, with the
    // engine's weights (NVFP4 and Q8 values as stored) and its fixed roundings (BF16 product
    // inputs, FP16 ring keys and values). Tolerance: the sums run in float against double over
    // 2304- and 4096-wide products and an FP16-query attention, and the rows settle within 0.7% of
    // their largest value (observed); the bound is 2%, where a wrong tap, norm, rotation or
    // residual moves a row by much of itself (an attention window of 6 in place of the whole
    // context moves rows 2 .. 7 by 6 to 21%).
    {
      const std::vector<float> engine_hidden = [&] {
        std::vector<float> h(8 * kMW);
        EXPECT_EQ(cudaMemcpy(h.data(), m.scratch->hidden, h.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
      }();
      const Df2Layer& L = m.layers[0];
      const double eps = m.eps, theta = m.rope_base;
      const std::vector<double> fcw = df2_q8_values(fc_before, 2304, 9216);
      const std::vector<double> kw = df2_nvfp4(L.k_planes, L.scales + 1, 1024, 2304);
      const std::vector<double> vw = df2_nvfp4(L.v_planes, L.scales + 2, 1024, 2304);
      const std::vector<double> qw = df2_nvfp4(L.q, L.scales + 0, 4096, 2304);
      const std::vector<double> ow = df2_nvfp4(L.o, L.scales + 3, 2304, 4096);
      const std::vector<double> gw = df2_nvfp4(L.gate, L.scales + 4, 256, 2304);
      const std::vector<double> uw = df2_nvfp4(L.up, L.scales + 5, 256, 2304);
      const std::vector<double> dw = df2_nvfp4(L.down, L.scales + 6, 2304, 256);
      const std::vector<double> aconv = df2_q8_values(conv_before, 576, 2304);
      const std::vector<double> fconv = df2_q8_values(ffn_conv_before, 576, 2304);
      const std::vector<double> hidden_norm = df2_floats(m.hidden_norm, 2304),
                                k_norm = df2_floats(L.k_norm, 128), q_norm = df2_floats(L.q_norm, 128),
                                attn_norm = df2_floats(L.attn_norm, 2304),
                                post_norm = df2_floats(L.post_attention_norm, 2304),
                                abase = df2_floats(L.attn_conv_base, 4 * 2304),
                                fbase = df2_floats(L.ffn_conv_base, 4 * 2304),
                                mask = df2_floats(m.mask_row, 2304);
      std::vector<Df2Row> ring_k, ring_v;  // positions 0 .. 11
      for (int p = 0; p < 4; ++p) {
        Df2Row a(9216);
        for (int f = 0; f < 4; ++f)
          for (int i = 0; i < 2304; ++i)
            a[static_cast<size_t>(f * 2304 + i)] =
                df2_bf16(features[static_cast<size_t>((f * 8 + p) * 2304 + i)]);
        const Df2Row n = df2_bf_row(df2_norm(df2_mul(fcw, 2304, 9216, a), hidden_norm, eps));
        Df2Row k = df2_heads(df2_mul(kw, 1024, 2304, n), k_norm, eps, theta, p),
               v = df2_mul(vw, 1024, 2304, n);
        for (double& x : k) x = df2_f16(x);
        for (double& x : v) x = df2_f16(x);
        ring_k.push_back(k);
        ring_v.push_back(v);
      }
      std::vector<Df2Row> h(8);
      {
        Df2Row e(2304);
        for (int i = 0; i < 2304; ++i) {
          const uint32_t bits = static_cast<uint32_t>(emb[17 * kMW + static_cast<size_t>(i)]) << 16;
          float f;
          std::memcpy(&f, &bits, 4);
          e[static_cast<size_t>(i)] = f;
        }
        h[0] = df2_norm(e, std::vector<double>(emb_norm.begin(), emb_norm.end()), 1e-6);
        for (int r = 1; r < 8; ++r) h[static_cast<size_t>(r)] = mask;
      }
      std::vector<Df2Row> nrm(8), dyn(8), q(8);
      for (int r = 0; r < 8; ++r) {
        nrm[r] = df2_norm(h[r], attn_norm, eps);
        dyn[r] = df2_mul(aconv, 576, 2304, df2_bf_row(nrm[r]));
      }
      const std::vector<Df2Row> c = df2_conv(nrm, dyn, abase, 0);
      for (int r = 0; r < 8; ++r) {
        const Df2Row x = df2_bf_row(c[r]);
        q[r] = df2_heads(df2_mul(qw, 4096, 2304, x), q_norm, eps, theta, 4 + r);
        Df2Row k = df2_heads(df2_mul(kw, 1024, 2304, x), k_norm, eps, theta, 4 + r),
               v = df2_mul(vw, 1024, 2304, x);
        for (double& y : k) y = df2_f16(y);
        for (double& y : v) y = df2_f16(y);
        ring_k.push_back(k);
        ring_v.push_back(v);
      }
      std::vector<Df2Row> o(8);
      for (int r = 0; r < 8; ++r) {
        Df2Row att(4096, 0.0);
        for (int hq = 0; hq < 32; ++hq) {
          const int kh = hq / 4;
          std::vector<double> sc(12);
          for (int at = 0; at < 12; ++at) {
            double d = 0;
            for (int i = 0; i < 128; ++i) d += q[r][hq * 128 + i] * ring_k[at][kh * 128 + i];
            sc[at] = d / std::sqrt(128.0);
          }
          const double mx = *std::max_element(sc.begin(), sc.end());
          double sum = 0;
          for (double& e : sc) sum += (e = std::exp(e - mx));
          for (int at = 0; at < 12; ++at)
            for (int i = 0; i < 128; ++i) att[hq * 128 + i] += sc[at] / sum * ring_v[at][kh * 128 + i];
        }
        o[r] = df2_mul(ow, 2304, 4096, df2_bf_row(att));
      }
      const std::vector<Df2Row> ao = df2_conv(o, dyn, abase, 2);
      std::vector<Df2Row> n2(8), dyn2(8), d(8);
      for (int r = 0; r < 8; ++r) {
        for (int i = 0; i < 2304; ++i) h[r][i] += ao[r][i];
        n2[r] = df2_norm(h[r], post_norm, eps);
        dyn2[r] = df2_mul(fconv, 576, 2304, df2_bf_row(n2[r]));
      }
      const std::vector<Df2Row> c2 = df2_conv(n2, dyn2, fbase, 0);
      for (int r = 0; r < 8; ++r) {
        const Df2Row x = df2_bf_row(c2[r]);
        const Df2Row g = df2_mul(gw, 256, 2304, x), u = df2_mul(uw, 256, 2304, x);
        Df2Row a(256);
        for (int i = 0; i < 256; ++i) a[i] = df2_bf16(g[i] / (1.0 + std::exp(-g[i])) * u[i]);
        d[r] = df2_mul(dw, 2304, 256, a);
      }
      const std::vector<Df2Row> dc = df2_conv(d, dyn2, fbase, 2);
      for (int r = 0; r < 8; ++r) {
        double worst = 0, mag = 0;
        for (int i = 0; i < 2304; ++i) {
          const double want = h[r][i] + dc[r][i];
          worst = std::max(worst, std::fabs(engine_hidden[static_cast<size_t>(r * 2304 + i)] - want));
          mag = std::max(mag, std::fabs(want));
        }
        EXPECT_LT(worst, 2e-2 * mag) << "row " << r << ": " << worst << " of " << mag;
      }
    }
    ASSERT_EQ(s.draft_block(17, 4, 7, nullptr).code, 0);
    int32_t again[8] = {};
    ASSERT_EQ(s.draft_end(again, nullptr, 3, &n, nullptr).code, 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::vector<int32_t>(again, again + 3), std::vector<int32_t>(tokens, tokens + 3));
    cudaFree(d_positions);
  }
  for (void* p : {d_head, d_emb, d_norm, d_head_planes}) cudaFree(p);
}

TEST(Dflash2Plan, SessionRingsAndFixedBytes) {
  InklingGeometry g;
  EXPECT_EQ(dflash2_cache_bytes(g, 1000, 4096), 0u);
  EXPECT_EQ(dflash2_fixed_bytes(g), 0u);
  g.has_dflash2 = true;
  g.dflash2_block_count = 3;
  g.dflash2_sliding_window = 1024;
  EXPECT_EQ(dflash2_fixed_bytes(g), 4096u);
  // Rows: min(n + 8, window + 64), each of 2,048 bytes, per layer a K and a V ring.
  EXPECT_EQ(dflash2_cache_bytes(g, 100, 1), 2u * 3 * 108 * 2048);
  EXPECT_EQ(dflash2_cache_bytes(g, 5000, 1), 2u * 3 * 1088 * 2048);
  EXPECT_EQ(dflash2_cache_bytes(g, 100, 2u << 20), 2u * 3 * (2u << 20));
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(5000, 1, false), 2u * 3 * 1088 * 2048);
  EXPECT_EQ(DrafterPlan{g}.fixed_bytes(), 4096u);
}

}  // namespace
}  // namespace trevik::models::inkling2
