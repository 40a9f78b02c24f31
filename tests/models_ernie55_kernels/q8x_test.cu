// q8x products against their model, the instances' rows per block, the front's choice between
// q8x and the general Q8_0 product, and the refusals.
#include <random>
#include <stdexcept>

#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/kernels/q8x.h"
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/ernie55/q8x_model.h"

namespace trevik::models::ernie55::test {
namespace {

// Random Q8_0 rows (half scales, int8 quants); zero_block makes one weight block's scale 0.
std::vector<uint8_t> q8_0_weights(int rows, int width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> w(size_t(rows) * width / 32 * 34);
  for (size_t b = 0; b < w.size() / 34; ++b) {
    const uint16_t d = __half_as_ushort(__float2half_rn(std::uniform_real_distribution<float>(0.001f, 0.02f)(rng)));
    std::memcpy(&w[b * 34], &d, 2);
    for (int i = 0; i < 32; ++i) w[b * 34 + 2 + i] = uint8_t(int8_t(int(rng() % 255) - 127));
  }
  return w;
}

// Q8_1 columns; block 1 of column 0 has d = 0 (its quants stay).
std::vector<Q81> q8_1_columns(int columns, int width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Q81> x(size_t(columns) * width / 32);
  for (size_t b = 0; b < x.size(); ++b) {
    const float d = b == 1 ? 0.0f : std::uniform_real_distribution<float>(0.001f, 0.05f)(rng);
    x[b].ds = __half_as_ushort(__float2half_rn(d));
    for (int i = 0; i < 32; ++i) x[b].qs[i] = int8_t(int(rng() % 255) - 127);
  }
  return x;
}

struct Matrices {
  std::vector<std::vector<uint8_t>> w;
  std::vector<Dev<uint8_t>*> wd;
  std::vector<Dev<float>*> yd;
  std::vector<Q8xMatrix> m;
  std::vector<Q81> x;
  Dev<Q81> xd;
  int width, columns;
  Matrices(const std::vector<int>& rows, int width_, int columns_, uint32_t seed)
      : x(q8_1_columns(columns_, width_, seed)), xd(x), width(width_), columns(columns_) {
    for (size_t i = 0; i < rows.size(); ++i) {
      w.push_back(q8_0_weights(rows[i], width, seed + 1 + uint32_t(i)));
      wd.push_back(new Dev<uint8_t>(w.back()));
      yd.push_back(new Dev<float>(std::vector<float>(size_t(rows[i]) * columns, -7.0f)));
      m.push_back({wd.back()->get(), xd.get(), yd.back()->get(), rows[i]});
    }
  }
  ~Matrices() {
    for (auto* p : wd) delete p;
    for (auto* p : yd) delete p;
  }
  void expect_model(const char* what) const {
    for (size_t i = 0; i < m.size(); ++i) {
      const auto got = yd[i]->download();
      for (int c = 0; c < columns; ++c)
        for (int r = 0; r < m[i].rows; ++r) {
          const float want = testing_support::ernie55::q8x_dot(w[i].data(), reinterpret_cast<const uint8_t*>(x.data()),
                                                               width, r, c);
          ASSERT_EQ(want, got[size_t(c) * m[i].rows + r]) << what << " matrix " << i << " col " << c << " row " << r;
        }
    }
  }
};

TEST(ErnieQ8x, RowsPerBlockTable) {
  const int want[5][8] = {{8, 8, 5, 4, 3, 2, 2, 2}, {4, 4, 4, 4, 3, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2},
                          {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}};
  const int Ws[5] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i)
    for (int c = 1; c <= 8; ++c) EXPECT_EQ(want[i][c - 1], q8x_rows_per_block(Ws[i], c)) << Ws[i] << " " << c;
}

TEST(ErnieQ8x, ProductsMatchTheModelWhateverTheColumnCount) {
  struct Shape {
    std::vector<int> rows;
    int width, columns;
  };
  // Rows of 1 and not a multiple of R; eight matrices of eight columns (instance <8, 2, 1>).
  const Shape shapes[] = {{{1, 11, 5}, 1024, 1}, {{11, 3}, 1024, 3}, {{2, 3, 1, 4, 5, 2, 3, 9}, 1024, 8},
                          {{5}, 2048, 2},        {{3}, 4096, 4},     {{2}, 8192, 1}, {{1}, 16384, 2}};
  std::vector<float> first_col;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.rows.size() << " matrices, width " << s.width << ", " << s.columns);
    Matrices ms(s.rows, s.width, s.columns, 500);
    q8x_mmvq(ms.m.data(), int(ms.m.size()), s.width, s.columns, nullptr);
    ms.expect_model("q8x");
  }
  // Column 0 of the same matrix and activations at 1 and at 8 columns (R 8 and 2): the same bits.
  Matrices one({11}, 1024, 1, 510), eight({11}, 1024, 8, 510);
  q8x_mmvq(one.m.data(), 1, 1024, 1, nullptr);
  q8x_mmvq(eight.m.data(), 1, 1024, 8, nullptr);
  expect_bits(one.yd[0]->download(), slice(eight.yd[0]->download(), 0, 11), "column 0");
}

TEST(ErnieQ8x, FrontSendsOtherShapesToTheGeneralProduct) {
  struct Shape {
    int count, width, columns;
    bool general;
  };
  const Shape shapes[] = {{1, 4096, 4, false}, {1, 2048, 4, true}, {2, 2048, 4, false},
                          {1, 8192, 1, true},  {1, 3072, 2, true}, {1, 1024, 3, false}};
  cudaStream_t stream;  // the general product wants a stream of its own
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.count << " matrices, width " << s.width << ", " << s.columns);
    Matrices ms(std::vector<int>(s.count, 6), s.width, s.columns, 520);
    const kernels::PdlSaved before = kernels::pdl_save();
    q8x_mmvq_batch(ms.m.data(), s.count, s.width, s.columns, stream);
    const kernels::PdlSaved after = kernels::pdl_save();
    EXPECT_EQ(before.allowed, after.allowed);
    EXPECT_EQ(before.plain_left, after.plain_left);
    if (!s.general) {
      ms.expect_model("front");
      continue;
    }
    Dev<float> y(size_t(6) * s.columns);
    kernels::native_q8_0_mmvq(ms.m[0].weights, reinterpret_cast<const kernels::Q81Block*>(ms.m[0].x), y.get(),
                              s.width, 6, s.columns, stream);
    expect_bits(y.download(), ms.yd[0]->download(), "general product");
  }
  cudaStreamDestroy(stream);
}

TEST(ErnieQ8x, Refusals) {
  Matrices ms({4}, 1024, 1, 530);
  auto expect_error = [&](int count, int width, int columns, const std::string& message) {
    try {
      q8x_mmvq(ms.m.data(), count, width, columns, nullptr);
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(message, e.what());
    }
  };
  expect_error(0, 1024, 1, "ernie55 q8x_mmvq: matrices, columns or width");
  expect_error(9, 1024, 1, "ernie55 q8x_mmvq: matrices, columns or width");
  expect_error(1, 1024, 9, "ernie55 q8x_mmvq: matrices, columns or width");
  expect_error(1, 1000, 1, "ernie55 q8x_mmvq: matrices, columns or width");
  expect_error(1, 3072, 1, "ernie55 q8x_mmvq: width 3072");
  ms.m[0].rows = 0;
  expect_error(1, 1024, 1, "ernie55 q8x_mmvq: rows");
}

TEST(ErnieQ8x, FailedLaunchIsReported) {
  Matrices ms({4}, 1024, 1, 540);
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
  try {
    q8x_mmvq(ms.m.data(), 1, 1024, 1, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("ernie55 q8x_mmvq: ") + cudaGetErrorString(cudaErrorLaunchOutOfResources), e.what());
  }
  hostcuda::clear_faults();
}

TEST(ErnieEarlyStart, Q8xWaitsForItsActivations) {
  Matrices ms({5, 9}, 1024, 3, 550);
  Dev<Q81> x(ms.x.size());
  for (auto& m : ms.m) m.x = x.get();
  expect_waits({EarlyCase{"q8x_mmvq_batch",
                          {x.get(), ms.x.size() * sizeof(Q81)},
                          ms.xd.get(),
                          {{ms.yd[0]->get(), ms.yd[0]->size() * 4}, {ms.yd[1]->get(), ms.yd[1]->size() * 4}},
                          [&](cudaStream_t s) { q8x_mmvq_batch(ms.m.data(), 2, 1024, 3, s); }}});
}

}  // namespace
}  // namespace trevik::models::ernie55::test
