// The native products of every type against a scalar model of their unit arithmetic and
// reduction order (bit for bit) and against the CPU dequantizers (within quantization error).
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "kernels/mmvq/q80_row_groups.h"
#include "support.h"

namespace trevik::kernels {
namespace {

using test::bits;

constexpr int8_t kIq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

float half_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return cpu::half_to_float(h);
}

// Unit p of a Q4_0, Q5_0 or IQ4_NL block decoded value by value.
void small_unit(int t, const uint8_t* blk, int p, const Q81Block* col, float& acc) {
  const uint8_t* qs = blk + (t == 6 ? 6 : 2);
  uint32_t qh = 0;
  if (t == 6) std::memcpy(&qh, blk + 2, 4);
  int sum = 0;
  for (int half = 0; half < 2; ++half) {
    for (int k = 0; k < 8; ++k) {
      const int j = 16 * half + 8 * p + k;
      int code = half ? qs[j - 16] >> 4 : qs[j] & 15;
      if (t == 6) code |= static_cast<int>((qh >> j) & 1u) << 4;
      if (t == 20) code = kIq4nl[code];
      sum += code * col->qs[j];
    }
  }
  const float d = half_at(blk), dx = cpu::half_to_float(col->d), sx = cpu::half_to_float(col->s);
  if (t == 20)
    acc = std::fmaf(d * dx, static_cast<float>(sum), acc);
  else
    acc = std::fmaf(d, std::fmaf(dx, static_cast<float>(sum), -(t == 2 ? 4.0f : 8.0f) * sx), acc);
}

template <int T>
void dot_unit(const uint8_t* blk, int p, const Q81Block* col, float& acc) {
  const Q81Block* cols[1] = {col};
  DotTraits<T>::template unit<1>(blk, p, cols, &acc);
}

void model_unit(int t, const uint8_t* blk, int p, const Q81Block* col, float& acc) {
  switch (t) {
    case 8:
      return dot_unit<8>(blk, p, col, acc);
    case 11:
      return dot_unit<11>(blk, p, col, acc);
    case 12:
      return dot_unit<12>(blk, p, col, acc);
    case 13:
      return dot_unit<13>(blk, p, col, acc);
    case 14:
      return dot_unit<14>(blk, p, col, acc);
    case 23:
      return dot_unit<23>(blk, p, col, acc);
    case 42:
      return dot_unit<42>(blk, p, col, acc);
    default:
      return small_unit(t, blk, p, col, acc);
  }
}

int lanes_per_block(int t) {
  return t == 2 || t == 6 || t == 20 ? 2 : block_units(t);
}

struct Case {
  int type, n_in, n_out, ncols;
};

class Products : public ::testing::TestWithParam<Case> {};

TEST_P(Products, MatchModelAndReference) {
  const Case c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.type * 1000 + c.n_in + c.ncols));
  test::Stream st;
  const auto w = test::matrix(c.type, c.n_in, c.n_out, rng);
  const auto xf = cpu::test::random_floats(static_cast<size_t>(c.n_in) * c.ncols, rng);
  const auto xq = test::quantize_columns(xf, c.n_in, c.ncols, st.s);
  uint8_t* dw = test::to_device(w);
  Q81Block* dx = test::to_device(xq);
  float* dy = test::to_device(std::vector<float>(static_cast<size_t>(c.n_out) * c.ncols, 7.0f));
  native_mmvq(c.type, dw, dx, dy, c.n_in, c.n_out, c.ncols, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const auto y = test::from_device(dy, static_cast<size_t>(c.n_out) * c.ncols);
  const int V = test::values_of(c.type), B = test::bytes_of(c.type), nb = c.n_in / V;
  for (int r = 0; r < c.n_out; ++r) {
    const auto wr = test::dequant_row(c.type, w, c.n_in, r);
    for (int col = 0; col < c.ncols; ++col) {
      const Q81Block* xc = xq.data() + static_cast<size_t>(col) * (c.n_in / 32);
      const float model = test::row_model(lanes_per_block(c.type), nb, [&](int b, int p, float& acc) {
        model_unit(c.type, w.data() + (static_cast<size_t>(r) * nb + b) * B, p, xc + b * (V / 32), acc);
      });
      const float got = y[static_cast<size_t>(col) * c.n_out + r];
      EXPECT_EQ(bits(model), bits(got)) << "row " << r << " col " << col << ": " << model << " vs " << got;
      double ref = 0.0, mag = 0.0;
      for (int i = 0; i < c.n_in; ++i) {
        const double xv = xf[static_cast<size_t>(col) * c.n_in + i];
        ref += wr[i] * xv;
        mag += std::fabs(wr[i] * xv);
      }
      EXPECT_NEAR(ref, got, 0.02 * mag + 1e-4) << "row " << r << " col " << col;
    }
  }
  cudaFree(dw);
  cudaFree(dx);
  cudaFree(dy);
}

// Small rows take four (one column) or two rows per block, long rows one (Q8_0's go grouped on
// the stand-in, 32 / NC a block); the Q4_0 run of 12
// columns is cut into groups of 8 and 4, the Q6_K one of 12 goes through the tile launch. The
// blocks' output counts (rows x columns) run through 1 to 8, 10, 12, 14 and 16, odd ones among
// them, so every split of the lanes' last reduction is held to the model.
INSTANTIATE_TEST_SUITE_P(Types, Products,
                         ::testing::Values(Case{2, 1024, 5, 1}, Case{2, 2048, 3, 3}, Case{2, 1024, 1, 3},
                                           Case{2, 4096, 2, 12}, Case{6, 512, 6, 1}, Case{6, 2048, 3, 8},
                                           Case{20, 32, 5, 2}, Case{20, 2016, 5, 1}, Case{20, 2048, 5, 1},
                                           Case{8, 992, 5, 1}, Case{8, 1024, 3, 2}, Case{8, 1024, 3, 3},
                                           Case{8, 2048, 5, 1}, Case{8, 512, 3, 5}, Case{8, 1024, 3, 8},
                                           Case{42, 64, 3, 1},
                                           Case{42, 4096, 2, 2}, Case{42, 1024, 5, 4}, Case{11, 256, 5, 1},
                                           Case{11, 2048, 2, 3}, Case{12, 512, 3, 2}, Case{12, 2048, 2, 1},
                                           Case{13, 256, 5, 7}, Case{13, 2048, 2, 1}, Case{14, 768, 5, 1},
                                           Case{14, 1024, 3, 4}, Case{14, 512, 3, 12}, Case{14, 512, 3, 9},
                                           Case{23, 256, 3, 1}, Case{23, 512, 5, 6}, Case{23, 4096, 2, 2},
                                           Case{13, 2048, 3, 5}, Case{6, 2048, 2, 6}, Case{23, 4096, 3, 7},
                                           Case{42, 1024, 3, 8}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return "t" + std::to_string(i.param.type) + "_k" + std::to_string(i.param.n_in) +
                                  "_r" + std::to_string(i.param.n_out) + "_c" + std::to_string(i.param.ncols);
                         });

// Q8_0: a column gives the same bits alone or among 4 or 8 columns, on every path.
TEST(Q8_0, ColumnAloneOrAmongEightGivesTheSameBits) {
  std::mt19937 rng(5);
  test::Stream st;
  for (int n_in : {512, 1024}) {
    const int n_out = 5;
    const auto w = test::matrix(8, n_in, n_out, rng);
    const auto xf = cpu::test::random_floats(static_cast<size_t>(n_in) * 8, rng);
    const auto xq = test::quantize_columns(xf, n_in, 8, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(n_out * 8));
    float* d1 = test::to_device(std::vector<float>(n_out));
    for (int ncols : {2, 3, 4, 8}) {
      native_q8_0_mmvq(dw, dx, dy, n_in, n_out, ncols, st.s);
      const auto many = test::from_device(dy, static_cast<size_t>(n_out) * ncols);
      for (int c = 0; c < ncols; ++c) {
        native_q8_0_mmvq(dw, dx + c * (n_in / 32), d1, n_in, n_out, 1, st.s);
        const auto one = test::from_device(d1, n_out);
        for (int r = 0; r < n_out; ++r)
          EXPECT_EQ(bits(one[r]), bits(many[c * n_out + r])) << n_in << " " << ncols << " " << c << " " << r;
      }
    }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
    cudaFree(d1);
  }
}

// A random Q8_0 matrix of n_out rows of n_in values and eight random q8_1 columns (xq), on the
// device with room for eight output columns; freed with the object.
struct Q80Product {
  std::vector<Q81Block> xq;
  uint8_t* dw = nullptr;
  Q81Block* dx = nullptr;
  float* dy = nullptr;
  Q80Product(int n_in, int n_out, std::mt19937& rng, cudaStream_t s) {
    const auto w = test::matrix(8, n_in, n_out, rng);
    xq = test::quantize_columns(cpu::test::random_floats(static_cast<size_t>(n_in) * 8, rng), n_in, 8, s);
    dw = test::to_device(w);
    dx = test::to_device(xq);
    dy = test::to_device(std::vector<float>(static_cast<size_t>(n_out) * 8));
  }
  ~Q80Product() {
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
  Q80Product(const Q80Product&) = delete;
  Q80Product& operator=(const Q80Product&) = delete;
};

// Q8_0 rows give the same bits grouped as a card takes them (one column's short rows four a
// block, long rows one a block, seven or eight long-row columns on the tensor-core kernel) and as
// the stand-in does (32 / NC rows a block), one to eight columns, over a row count that leaves
// the last group short; the outputs are reset between the runs, so a row one way leaves
// unwritten shows.
TEST(Q8_0, RowsGiveTheSameBitsAsOnACardOrGrouped) {
  std::mt19937 rng(27);
  test::Stream st;
  const bool kept = q80_rows_as_card();
  for (int n_in : {512, 1024, 2048}) {
    const int n_out = 37;
    const Q80Product q(n_in, n_out, rng, st.s);
    for (int ncols = 1; ncols <= 8; ++ncols) {
      const size_t n = static_cast<size_t>(n_out) * ncols;
      std::vector<float> got[2];
      for (int k = 0; k < 2; ++k) {
        set_q80_rows_as_card(k == 0);
        ASSERT_EQ(cudaMemset(q.dy, 0xff, n * 4), cudaSuccess);
        native_q8_0_mmvq(q.dw, q.dx, q.dy, n_in, n_out, ncols, st.s);
        ASSERT_EQ(cudaStreamSynchronize(st.s), cudaSuccess);
        got[k] = test::from_device(q.dy, n);
      }
      for (size_t i = 0; i < n; ++i) {
        EXPECT_FALSE(std::isnan(got[0][i])) << n_in << " " << ncols << " " << i;
        EXPECT_EQ(bits(got[0][i]), bits(got[1][i])) << n_in << " " << ncols << " " << i;
      }
    }
  }
  set_q80_rows_as_card(kept);
}

// The Q8_0 kernels load their first weights before waiting on the preceding grid, never the
// activations: started while the preceding kernel still has to write the columns, every path
// (a card's rows and the stand-in's groups) gives the serial run's bits.
TEST(Q8_0, EarlyStartedKernelsReadOnlyWeightsBeforeTheirWait) {
  struct Path {
    int ncols;
    bool small, card;
  };
  std::mt19937 rng(21);
  test::Stream st;
  const bool kept = q80_rows_as_card();
  for (int n_in : {512, 2048}) {
    const int n_out = 19;
    const Q80Product q(n_in, n_out, rng, st.s);
    uint8_t* dw = q.dw;
    Q81Block* dx = q.dx;
    float* dy = q.dy;
    const std::vector<Q81Block>& xq = q.xq;
    for (const Path pt : {Path{1, true, false}, Path{1, false, false}, Path{3, false, false}, Path{8, false, false},
                          Path{1, false, true}, Path{3, false, true}, Path{8, false, true}}) {
      set_q80_rows_as_card(pt.card);
      const auto [serial, early] =
          test::serial_and_early(xq, dx, dy, static_cast<size_t>(n_out) * pt.ncols, st.s, [&] {
            if (pt.small)
              native_small_q80(dw, dx, dy, n_in, n_out, st.s);
            else
              native_q8_0_mmvq(dw, dx, dy, n_in, n_out, pt.ncols, st.s);
          });
      for (size_t i = 0; i < serial.size(); ++i)
        EXPECT_EQ(bits(serial[i]), bits(early[i]))
            << n_in << " " << pt.ncols << " " << pt.small << " " << pt.card << " " << i;
    }
  }
  set_q80_rows_as_card(kept);
}

TEST(Products, OutputDoesNotDependOnWhatYHeldAndZeroColumnsGiveZeros) {
  std::mt19937 rng(9);
  test::Stream st;
  for (int t : {2, 6}) {
    const auto w = test::matrix(t, 1024, 3, rng);
    const auto xq = test::quantize_columns(std::vector<float>(2048, 0.0f), 1024, 2, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(6, std::nanf("")));
    native_mmvq(t, dw, dx, dy, 1024, 3, 2, st.s);
    for (float v : test::from_device(dy, 6)) EXPECT_EQ(0.0f, v);
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
}

}  // namespace
}  // namespace trevik::kernels

namespace trevik::kernels {
namespace {

// Per-head products equal the one-column product of each head's matrix and column.
TEST(Q8_0, HeadsAndTheSmallForm) {
  std::mt19937 rng(15);
  test::Stream st;
  for (int n_in : {512, 1024}) {
    const int n_out = 5, heads = 3;
    const auto w = test::matrix(8, n_in, n_out * heads, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(n_in * heads, rng), n_in, heads, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dh = test::to_device(std::vector<float>(n_out * heads));
    float* d1 = test::to_device(std::vector<float>(n_out));
    native_small_q80_heads(dw, dx, dh, n_in, n_out, heads, st.s);
    const auto all = test::from_device(dh, n_out * heads);
    const size_t head_bytes = static_cast<size_t>(n_out) * (n_in / 32) * 34;
    for (int h = 0; h < heads; ++h) {
      native_small_q80(dw + h * head_bytes, dx + h * (n_in / 32), d1, n_in, n_out, st.s);
      const auto one = test::from_device(d1, n_out);
      for (int r = 0; r < n_out; ++r) EXPECT_EQ(bits(one[r]), bits(all[h * n_out + r])) << n_in << " " << h;
    }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dh);
    cudaFree(d1);
  }
  float* buf = nullptr;
  cudaMalloc(&buf, 256);
  const auto* x = reinterpret_cast<const Q81Block*>(buf);
  try {
    native_small_q80_heads(buf, x, buf, 32, 1, 65536, st.s);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native MMVQ heads take 1..65535 matrices", e.what());
  }
  try {
    native_small_q80_heads(buf, x, buf, 32, 0, 65536, st.s);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native MMVQ requires n_out > 0", e.what());
  }
  cudaFree(buf);
}

}  // namespace
}  // namespace trevik::kernels

namespace trevik::kernels {
namespace {

// Q5_K from fp32 columns is the column quantizer followed by the Q5_K product.
TEST(Q5K, Fp32InputEqualsQuantizeThenProduct) {
  std::mt19937 rng(16);
  test::Stream st;
  const int n_in = 512, n_out = 3, ncols = 2;
  const auto w = test::matrix(13, n_in, n_out, rng);
  const auto xf = cpu::test::random_floats(n_in * ncols, rng);
  const auto xq = test::quantize_columns(xf, n_in, ncols, st.s);
  uint8_t* dw = test::to_device(w);
  float* dxf = test::to_device(xf);
  Q81Block* scratch = test::to_device(std::vector<Q81Block>(xq.size()));
  Q81Block* dxq = test::to_device(xq);
  float* a = test::to_device(std::vector<float>(n_out * ncols));
  float* b = test::to_device(std::vector<float>(n_out * ncols));
  native_q5_k_mmvq_f32(dw, dxf, scratch, a, n_in, n_out, ncols, st.s);
  native_q5_k_mmvq(dw, dxq, b, n_in, n_out, ncols, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const auto ha = test::from_device(a, n_out * ncols), hb = test::from_device(b, n_out * ncols);
  for (int i = 0; i < n_out * ncols; ++i) EXPECT_EQ(bits(hb[i]), bits(ha[i])) << i;
  EXPECT_THROW(native_q5_k_mmvq_f32(dw, dxf, nullptr, a, n_in, n_out, ncols, st.s), std::invalid_argument);
  for (void* p : std::initializer_list<void*>{dw, dxf, scratch, dxq, a, b}) cudaFree(p);
}

}  // namespace
}  // namespace trevik::kernels
