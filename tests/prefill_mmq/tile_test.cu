// The tile products against the CPU model of their arithmetic (bit for bit, including the
// stream-k split and its fix-up) and against a float reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "mmq_support.h"

namespace {

using namespace mmq_test;
namespace mmq = trevik::prefill::mmq;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

struct Result {
  std::vector<float> dst;
  std::vector<uint8_t> y;
};

constexpr float kFill = -7.25f;

Result run(const Product& p, const std::vector<float>& act, bool with_ptrs, int64_t plan) {
  const int64_t cols = p.columns();
  Dev<float> a(act);
  Dev<uint8_t> y(mmq::q8_1_bytes(static_cast<uint64_t>(cols), p.k), 0);
  mmq::quantize(a.p, nullptr, y.p, p.type, p.k, p.k, cols, nullptr);
  const int64_t mbytes = static_cast<int64_t>(p.experts[0].size());
  const int64_t bb = static_cast<int64_t>(trevik::kernels::cpu::block_bytes(p.type));
  // One buffer of every expert back to back, then four blocks of all ones (NaN half scales,
  // the largest E8M0 scale): the row ends of the last matrix must never reach them.
  std::vector<uint8_t> all;
  for (const auto& m : p.experts) all.insert(all.end(), m.begin(), m.end());
  all.insert(all.end(), static_cast<size_t>(4 * bb), 0xff);
  Dev<uint8_t> x(all);
  std::vector<std::unique_ptr<Dev<uint8_t>>> own;
  std::vector<const void*> ptrs;
  for (const auto& m : p.experts) {
    own.push_back(std::make_unique<Dev<uint8_t>>(m));
    ptrs.push_back(own.back()->p);
  }
  Dev<const void*> table(ptrs);
  Dev<int32_t> bounds(p.bounds), ids(p.ids_dst);
  const int64_t ndst = (*std::max_element(p.ids_dst.begin(), p.ids_dst.end()) + 1) * p.dst_stride;
  Dev<float> dst(static_cast<size_t>(ndst), kFill);
  mmq::MmqProduct q;
  q.x = x.p;
  q.type = p.type;
  q.rows = p.rows;
  q.k = p.k;
  q.expert_stride = mbytes;
  q.experts = static_cast<int32_t>(p.experts.size());
  q.y = y.p;
  q.bounds = bounds.p;
  q.ids_dst = ids.p;
  q.columns = cols;
  q.max_columns = p.max_columns();
  q.dst = dst.p;
  q.dst_stride = p.dst_stride;
  q.plan_columns = plan;
  q.x_ptrs = with_ptrs ? table.p : nullptr;
  auto ctx = mmq::make_context();
  mmq::mul_mat_q(ctx, q, nullptr);
  return {dst.get(), y.get()};
}

Product make_product(int type, int64_t rows, int64_t k, const std::vector<int>& counts, std::mt19937& g) {
  Product p;
  p.type = type;
  p.rows = rows;
  p.k = k;
  p.bounds.push_back(0);
  for (int n : counts) {
    p.experts.push_back(random_matrix(type, rows, k, g));
    p.bounds.push_back(p.bounds.back() + n);
  }
  // Destination columns in a shuffled order, with room between them.
  p.ids_dst.resize(static_cast<size_t>(p.columns()));
  std::iota(p.ids_dst.begin(), p.ids_dst.end(), 0);
  std::shuffle(p.ids_dst.begin(), p.ids_dst.end(), g);
  p.dst_stride = rows + 3;
  return p;
}

std::vector<float> random_activations(int64_t n, std::mt19937& g) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(g);
  return v;
}

// The float product of the decoded weights and the unquantized activations.
void check_float(const Product& p, const std::vector<float>& act, const std::vector<float>& out) {
  const auto* fmt = trevik::kernels::cpu::block_format(p.type);
  const int64_t row_bytes = static_cast<int64_t>(p.experts[0].size()) / p.rows;
  std::vector<float> w(static_cast<size_t>(p.k));
  for (size_t e = 0; e + 1 < p.bounds.size(); ++e) {
    for (int64_t i = 0; i < p.rows; ++i) {
      fmt->to_float(p.experts[e].data() + i * row_bytes, w.data(), p.k);
      for (int64_t c = p.bounds[e]; c < p.bounds[e + 1]; ++c) {
        double ref = 0, mag = 0;
        for (int64_t v = 0; v < p.k; ++v) {
          ref += static_cast<double>(w[static_cast<size_t>(v)]) * act[static_cast<size_t>(c * p.k + v)];
          mag += std::fabs(static_cast<double>(w[static_cast<size_t>(v)]) *
                           act[static_cast<size_t>(c * p.k + v)]);
        }
        const float got = out[static_cast<size_t>(p.ids_dst[static_cast<size_t>(c)] * p.dst_stride + i)];
        ASSERT_NEAR(ref, got, 0.02 * mag + 1e-4) << "row " << i << " column " << c;
      }
    }
  }
}

struct Case {
  int type;
  int64_t rows, k;
  std::vector<int> counts;
  int64_t plan;
  int sms;
};

// One product against the model bit for bit (with and without the pointer table) and against the
// float reference.
void check_case(const Case& c) {
  Cards cards("sm120:sm" + std::to_string(c.sms));
  std::mt19937 g(static_cast<unsigned>(c.rows * 31 + c.k + c.type + c.sms));
  const Product p = make_product(c.type, c.rows, c.k, c.counts, g);
  const auto act = random_activations(p.columns() * p.k, g);
  const bool fallback = c.rows % 128 != 0;
  const int64_t plan = c.plan > 0 && c.plan < p.max_columns() ? c.plan : p.max_columns();
  const int J = mmq::j_best(c.type, fallback, plan, 101376);
  const int64_t tiles =
      (c.rows + 127) / 128 * static_cast<int64_t>(c.counts.size()) * ((p.max_columns() + J - 1) / J);
  const int64_t G = mmq::grid_rule(tiles, c.sms).blocks;
  for (bool ptrs : {false, true}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " rows " << c.rows << " k " << c.k << " J " << J
                                    << " G " << G << " ptrs " << ptrs);
    const Result r = run(p, act, ptrs, c.plan);
    const auto want = model(p, r.y, J, G, kFill);
    ASSERT_EQ(want.size(), r.dst.size());
    size_t bad = 0;
    for (size_t n = 0; n < want.size(); ++n)
      if (std::memcmp(&want[n], &r.dst[n], 4) != 0 && bad++ < 5)
        ADD_FAILURE() << "element " << n << ": " << r.dst[n] << " want " << want[n];
    EXPECT_EQ(0u, bad);
    if (!ptrs) check_float(p, act, r.dst);
  }
}

TEST(MmqTiles, MatchTheModelBitForBit) {
  const Case cases[] = {
      {8, 256, 512, {5, 0, 19}, 0, 1},   // J 24, one block per tile
      {8, 256, 512, {5, 0, 19}, 0, 4},   // six tiles on four blocks, split in the empty expert
      {8, 130, 512, {5, 0, 19}, 0, 7},   // the boundary family, J 32, tiles split three ways
      {8, 128, 1024, {51, 60}, 0, 3},    // J 64: two warps share the column groups
      {8, 128, 768, {100, 7}, 0, 3},     // J 112
      {42, 256, 448, {9, 3}, 0, 3},      // bpn 7: the last K iteration runs past the row
      {42, 130, 640, {40, 1}, 0, 1},     // J 64 in the boundary family
      {42, 130, 640, {40, 0, 2}, 5, 5},  // planned for 5 columns: J 8, many column tiles
      {6, 256, 288, {13, 4}, 0, 3},      // q5_0, bpn 9
      {20, 130, 512, {30}, 0, 2},        // iq4_nl
      {39, 128, 544, {7, 20}, 0, 5},     // mxfp4, bpn 17
      {23, 256, 512, {9, 33}, 0, 3},     // iq4_xs: one block per K iteration
      {7, 130, 352, {21, 2}, 0, 3},      // q5_1: offsets through the layout-1 partial sums
      {40, 256, 320, {6, 50}, 0, 3},     // nvfp4: two scales per k-step, bpn 5
      {10, 256, 512, {9, 0, 26}, 0, 3},  // q2_k: minimums through the second product
      {10, 130, 256, {17}, 0, 2},        // q2_k, boundary family, stream-k
      {11, 130, 768, {12, 30}, 0, 3},    // q3_k
      {12, 256, 512, {40, 3}, 0, 5},     // q4_k: exact float scales and offsets
      {13, 130, 512, {7, 0, 21}, 0, 2},  // q5_k
      {14, 128, 512, {25, 9}, 0, 3},     // q6_k
      {16, 256, 256, {11, 5}, 0, 3},     // iq2_xxs
      {17, 130, 512, {19, 2}, 0, 1},     // iq2_xs
      {18, 128, 768, {4, 33}, 0, 3},     // iq3_xxs
      {19, 256, 512, {21, 0, 6}, 0, 3},  // iq1_s: layout-1 scales, folded delta
      {21, 130, 256, {50, 3}, 0, 2},     // iq3_s
      {22, 256, 512, {8, 13}, 6, 3},     // iq2_s, planned for 6 columns
      {29, 128, 512, {27, 1}, 0, 3},     // iq1_m
  };
  for (const Case& c : cases) check_case(c);
}

// Every covered type in both families, on a stream-k grid with a fix-up (six tiles on four
// multiprocessors), an expert without columns and counts that are not multiples of J.
TEST(MmqTiles, EveryTypeInBothFamilies) {
  for (int type : {6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 29, 39, 40, 42})
    for (int64_t rows : {256, 130}) check_case({type, rows, 512, {6, 0, 11}, 0, 4});
}

// The model's slots against the reference block decoders, value for value: the tile arithmetic
// above is only as good as this reading of the formats.
TEST(MmqTiles, ModelReadsBlocksAsTheReferenceDecoders) {
  for (int type : {6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 29, 39, 40, 42}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    std::mt19937 g(static_cast<unsigned>(type));
    const int64_t k = 1024;
    const auto m = random_matrix(type, 8, k, g);
    const int qk = static_cast<int>(trevik::kernels::cpu::block_size(type));
    const int bb = static_cast<int>(trevik::kernels::cpu::block_bytes(type));
    std::vector<float> ref(static_cast<size_t>(8 * k));
    trevik::kernels::cpu::block_format(type)->to_float(m.data(), ref.data(), 8 * k);
    size_t bad = 0;
    for (int64_t n = 0; n < 8 * k; n += 32) {
      const uint8_t* blk = m.data() + (n / qk) * bb;
      const Unit t = unit_of(type, blk, static_cast<int>(n % qk / 32));
      float top = 0.0f;
      for (int v = 0; v < 32; ++v) top = std::max(top, std::fabs(ref[static_cast<size_t>(n + v)]));
      for (int v = 0; v < 32; ++v) {
        EXPECT_LE(std::abs(t.q[v]), 127);
        const float want = ref[static_cast<size_t>(n + v)];
        if (std::fabs(t.value(v) - want) > 1e-6f * top && bad++ < 5)
          ADD_FAILURE() << "value " << n + v << ": " << t.value(v) << " want " << want;
      }
    }
    EXPECT_EQ(0u, bad);
  }
}

// A buffer with 4 KiB of a fixed pattern before and after it, to catch writes outside it.
struct Guarded {
  static constexpr size_t kGuard = 4096;
  static constexpr uint8_t kPattern = 0xa5;
  uint8_t* base = nullptr;
  size_t bytes = 0;
  Guarded(const void* data, size_t n) : bytes(n) {
    std::vector<uint8_t> all(n + 2 * kGuard, kPattern);
    if (data != nullptr) std::memcpy(all.data() + kGuard, data, n);
    EXPECT_EQ(cudaMalloc(&base, all.size()), cudaSuccess);
    cudaMemcpy(base, all.data(), all.size(), cudaMemcpyHostToDevice);
  }
  ~Guarded() { cudaFree(base); }
  void* p() const { return base + kGuard; }
  std::vector<uint8_t> all() const {
    std::vector<uint8_t> v(bytes + 2 * kGuard);
    cudaMemcpy(v.data(), base, v.size(), cudaMemcpyDeviceToHost);
    return v;
  }
  // The first byte of a guard that changed, or -1.
  int64_t guard_hit() const {
    const std::vector<uint8_t> v = all();
    for (size_t i = 0; i < v.size(); ++i)
      if ((i < kGuard || i >= kGuard + bytes) && v[i] != kPattern) return static_cast<int64_t>(i);
    return -1;
  }
};

// The product of a window of rows as a model's forward runs it (one expert, the rows in order,
// bounds {0, n}) with every buffer between guards: the launch writes only the rows of dst it
// owns, bit for bit as the model, and leaves the weight, the q8_1 rows, the row map and the
// bounds as they were. Shapes: whole 128-row tiles (512 and 256 rows, J 16 over ten rows, K of
// 256 and of one 32-value block, the stream-k split with its fix-up) and the boundary family
// (8 and 130 rows).
TEST(MmqTiles, AWindowProductWritesOnlyItsRows) {
  struct Shape {
    int64_t rows, k, columns;
    int sms;
  };
  for (const Shape& s : {Shape{512, 256, 10, 3}, Shape{512, 512, 10, 1}, Shape{256, 32, 10, 3},
                         Shape{8, 256, 10, 2}, Shape{130, 64, 300, 3}}) {
    SCOPED_TRACE(testing::Message() << "rows " << s.rows << " k " << s.k << " columns " << s.columns << " sms "
                                    << s.sms);
    Cards cards("sm120:sm" + std::to_string(s.sms));
    std::mt19937 g(static_cast<unsigned>(s.rows + s.k + s.columns));
    Product p;
    p.type = 8;
    p.rows = s.rows;
    p.k = s.k;
    p.experts.push_back(random_matrix(8, s.rows, s.k, g));
    p.bounds = {0, static_cast<int32_t>(s.columns)};
    p.ids_dst.resize(static_cast<size_t>(s.columns));
    std::iota(p.ids_dst.begin(), p.ids_dst.end(), 0);
    p.dst_stride = s.rows;
    // The weight with its row padding (zero blocks) behind it, as the forward's padded copy.
    std::vector<uint8_t> weight = p.experts[0];
    weight.resize(weight.size() + static_cast<size_t>(mmq::row_pad_bytes(8, s.k)), 0);
    const auto act = random_activations(s.columns * s.k, g);
    Guarded x(weight.data(), weight.size());
    Guarded in(act.data(), act.size() * 4);
    Guarded y(nullptr, mmq::q8_1_bytes(static_cast<uint64_t>(s.columns), s.k));
    Guarded ids(p.ids_dst.data(), p.ids_dst.size() * 4);
    Guarded bounds(p.bounds.data(), p.bounds.size() * 4);
    const std::vector<float> fill(static_cast<size_t>(s.columns * s.rows), kFill);
    Guarded dst(fill.data(), fill.size() * 4);
    mmq::quantize(static_cast<const float*>(in.p()), nullptr, y.p(), 8, s.k, s.k, s.columns, nullptr);
    cudaDeviceSynchronize();
    const std::vector<uint8_t> x0 = x.all(), y0 = y.all(), ids0 = ids.all(), bounds0 = bounds.all();
    mmq::MmqProduct q;
    q.x = x.p();
    q.type = 8;
    q.rows = s.rows;
    q.k = s.k;
    q.expert_stride = mmq::matrix_bytes(8, s.rows, s.k);
    q.experts = 1;
    q.y = y.p();
    q.bounds = static_cast<const int32_t*>(bounds.p());
    q.ids_dst = static_cast<const int32_t*>(ids.p());
    q.columns = s.columns;
    q.max_columns = s.columns;
    q.dst = static_cast<float*>(dst.p());
    q.dst_stride = s.rows;
    auto ctx = mmq::make_context();
    mmq::mul_mat_q(ctx, q, nullptr);
    cudaDeviceSynchronize();
    EXPECT_EQ(dst.guard_hit(), -1);
    EXPECT_TRUE(x.all() == x0) << "the weight changed";
    EXPECT_TRUE(y.all() == y0) << "the q8_1 rows changed";
    EXPECT_TRUE(ids.all() == ids0) << "the row map changed";
    EXPECT_TRUE(bounds.all() == bounds0) << "the bounds changed";
    const std::vector<uint8_t> y_bytes(y0.begin() + Guarded::kGuard, y0.end() - Guarded::kGuard);
    const bool fallback = s.rows % 128 != 0;
    const int J = mmq::j_best(8, fallback, s.columns, 101376);
    const int64_t tiles = (s.rows + 127) / 128 * ((s.columns + J - 1) / J);
    const std::vector<float> want = model(p, y_bytes, J, mmq::grid_rule(tiles, s.sms).blocks, kFill);
    const std::vector<uint8_t> got = dst.all();
    ASSERT_EQ(want.size() * 4, got.size() - 2 * Guarded::kGuard);
    size_t bad = 0;
    for (size_t n = 0; n < want.size(); ++n)
      if (std::memcmp(&want[n], got.data() + Guarded::kGuard + 4 * n, 4) != 0 && bad++ < 5)
        ADD_FAILURE() << "element " << n;
    EXPECT_EQ(0u, bad);
  }
}

TEST(MmqTiles, NoExpertsOrNoColumnsLaunchNothing) {
  Dev<float> dst(8, kFill);
  mmq::MmqProduct q;
  q.type = 8;
  q.rows = 128;
  q.k = 256;
  q.dst = dst.p;
  q.max_columns = 3;
  auto ctx = mmq::make_context();
  mmq::mul_mat_q(ctx, q, nullptr);  // experts 0
  q.experts = 2;
  q.max_columns = 0;
  mmq::mul_mat_q(ctx, q, nullptr);
  for (float v : dst.get()) EXPECT_EQ(kFill, v);
}

TEST(MmqTiles, UncoveredTypeIsFatal) {
  mmq::MmqProduct q;
  q.type = 2;
  q.experts = 1;
  q.max_columns = 1;
  auto ctx = mmq::make_context();
  EXPECT_EXIT(mmq::mul_mat_q(ctx, q, nullptr), testing::ExitedWithCode(1),
              "prefill mmq: type 2 is not covered");
  EXPECT_EXIT(mmq::prepare_type(3, 128), testing::ExitedWithCode(1), "prefill mmq: type 3 is not covered");
}

}  // namespace
