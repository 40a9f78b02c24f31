// Hyper-connection coefficients (decode and prompt forms), the fused decode pre-norm, the stream
// kernels and the output head's contraction, bit for bit against the CPU models.
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

struct MhcCase {
  int rows, width;
  uint32_t seed;
  std::vector<float> x, w, scale{0.9f, 1.1f, 0.7f}, bias;
  MhcCase(int rows_, int width_, uint32_t seed_, int m = 24) : rows(rows_), width(width_), seed(seed_) {
    x = random_floats(size_t(rows) * 4 * width, seed, -2, 2);
    w = random_floats(size_t(m) * 4 * width, seed + 1, -0.1f, 0.1f);
    bias = random_floats(m, seed + 2, -0.5f, 0.5f);
  }
  model::MhcParams params(int iterations) const { return {scale.data(), bias.data(), 1e-6f, 1e-6f, iterations}; }
};

std::vector<float> run_mixes(const MhcCase& c, int iterations) {
  Dev<float> x(c.x), w(c.w), sc(c.scale), b(c.bias), ws(mhc_workspace_bytes(c.rows) / 4),
      coef(size_t(c.rows) * 24);
  mhc_mixes(x.get(), w.get(), sc.get(), b.get(), c.rows, c.width, 1e-6f, 1e-6f, iterations, ws.get(), coef.get(),
            nullptr);
  return coef.download();
}

TEST(ErnieMhc, BothFormsMatchTheirModelsAndEachOther) {
  struct Form {
    int rows, width;
    bool prompt;
  };
  // 8 rows or a width that is no multiple of 64 take the decode form; 9 rows at a multiple of 64
  // the prompt form (its last block has one row).
  for (const Form f : {Form{3, 64, false}, Form{8, 64, false}, Form{9, 64, true}, Form{9, 80, false}})
    for (int iterations : {1, 5}) {
      SCOPED_TRACE(testing::Message() << f.rows << " rows, width " << f.width << ", " << iterations);
      MhcCase c(f.rows, f.width, 11 + f.rows);
      if (f.rows == 3) std::fill(c.x.begin() + 4 * c.width, c.x.begin() + 8 * c.width, 0.0f);  // row 1: zeros
      const auto got = run_mixes(c, iterations);
      const int K = 4 * f.width;
      for (int r = 0; r < f.rows; ++r) {
        const float* xr = c.x.data() + size_t(r) * K;
        const auto want = f.prompt ? model::mhc_mixes_prompt(xr, c.w.data(), K, c.params(iterations))
                                   : model::mhc_mixes_decode(xr, c.w.data(), K, c.params(iterations));
        expect_bits(want, slice(got, size_t(r) * 24, 24), "coefficients");
        // The two forms differ only in summation order.
        const auto other = model::mhc_mixes_decode(xr, c.w.data(), K, c.params(iterations));
        for (int j = 0; j < 24; ++j) EXPECT_NEAR(other[j], got[r * 24 + j], 1e-5f);
      }
      if (f.rows == 3) {  // a zero row: the pre weights are sigmoid(bias) + eps
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(model::sigmoid(c.bias[j]) + 1e-6f, got[24 + j]);
      }
    }
}

TEST(ErnieMhc, SinkhornRoundsMakeTheResidualDoublyStochastic) {
  MhcCase c(2, 64, 31);
  for (float& b : c.bias) b *= 6;  // far from uniform
  const auto one = run_mixes(c, 1), many = run_mixes(c, 30);
  float worst_one = 0, worst_many = 0;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 4; ++i) {
      float row = 0, col = 0, row1 = 0;
      for (int j = 0; j < 4; ++j) {
        row += many[r * 24 + 8 + 4 * i + j], col += many[r * 24 + 8 + 4 * j + i];
        row1 += one[r * 24 + 8 + 4 * i + j];
      }
      worst_many = std::max({worst_many, std::fabs(row - 1), std::fabs(col - 1)});
      worst_one = std::max(worst_one, std::fabs(row1 - 1));
    }
  EXPECT_LT(worst_many, 1e-3f);
  EXPECT_GT(worst_one, worst_many);
}

TEST(ErnieMhc, RefusesWidthsAndIterations) {
  Dev<float> buf(4096);
  float* p = buf.get();
  auto mixes = [&](int width, int iterations) {
    return [=] { mhc_mixes(p, p, p, p, 1, width, 1e-6f, 1e-6f, iterations, p, p, nullptr); };
  };
  expect_refusal(mixes(8, 1), "ernie55 mhc_mixes: geometry");
  expect_refusal(mixes(64, 0), "ernie55 mhc_mixes: geometry");
  auto fused = [&](int width, int iterations) {
    return [=] {
      mhc_pre_norm(p, p, p, p, 1, width, 1e-6f, 1e-6f, iterations, p, 1e-6f, p, nullptr, p, p, nullptr, nullptr);
    };
  };
  expect_refusal(fused(9216, 1), "ernie55 mhc_pre_norm: geometry");
  expect_refusal(fused(1536, 1), "ernie55 mhc_pre_norm: geometry");
  expect_refusal(fused(1024, 0), "ernie55 mhc_pre_norm: geometry");
  expect_refusal([=] { mhc_contract(p, p, p, p, 1, 8, 1e-6f, 1e-6f, p, p, p, nullptr); },
                 "ernie55 mhc_contract: geometry");
  // No rows: nothing is launched or refused.
  mhc_pre_norm(p, p, p, p, 0, 9216, 1e-6f, 1e-6f, 1, p, 1e-6f, p, nullptr, p, p, nullptr, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

TEST(ErnieMhc, FusedPreNormEqualsTheDecodeFormAndResetsItsCounters) {
  const int rows = 2, width = 2048, K = 4 * width;
  MhcCase c(rows, width, 41);
  const auto norm_w = random_floats(width, 44, 0.5f, 1.5f);
  Dev<float> x(c.x), w(c.w), sc(c.scale), b(c.bias), nw(norm_w), ws(mhc_workspace_bytes(rows) / 4),
      coef(rows * 24), norm(size_t(rows) * width);
  Dev<uint32_t> counters(8);
  Dev<Q81> q8(size_t(rows) * width / 32);
  std::vector<float> first;
  for (int pass = 0; pass < 2; ++pass) {
    mhc_pre_norm(x.get(), w.get(), sc.get(), b.get(), rows, width, 1e-6f, 1e-6f, 3, nw.get(), 1e-5f, ws.get(),
                 counters.get(), coef.get(), norm.get(), q8.get(), nullptr);
    const auto got = coef.download();
    if (pass == 1) expect_bits(first, got, "second launch");
    first = got;
    for (uint32_t v : counters.download()) EXPECT_EQ(0u, v);
  }
  const auto got_norm = norm.download();
  const auto got_q8 = q8.download();
  for (int r = 0; r < rows; ++r) {
    const float* xr = c.x.data() + size_t(r) * K;
    const auto want = model::mhc_mixes_decode(xr, c.w.data(), K, c.params(3));
    expect_bits(want, slice(first, r * 24, 24), "coefficients");
    const auto pre = model::mhc_pre(xr, want.data(), width);
    const auto n = model::norm_finish(pre.data(), width, norm_w.data(), 1e-5f);
    expect_bits(n.y, slice(got_norm, size_t(r) * width, width), "norm");
    expect_blocks(n.q, std::vector<Q81>(got_q8.begin() + r * width / 32, got_q8.begin() + (r + 1) * width / 32),
                  "q8");
  }
}

TEST(ErnieMhc, StreamKernels) {
  const int rows = 2, width = 96;
  const auto src = random_floats(rows * width, 51);
  const auto streams = random_floats(rows * 4 * width, 52);
  const auto f = random_floats(rows * width, 53), f2 = random_floats(rows * width, 54);
  const auto coef = random_floats(rows * 24, 55, 0, 1);
  Dev<float> s(src), x(streams), fd(f), f2d(f2), zero(rows * width), cd(coef), out(rows * 4 * width),
      pre(rows * width);
  broadcast_streams(s.get(), rows, width, out.get(), nullptr);
  const auto b = out.download();
  for (int r = 0; r < rows; ++r)
    for (int st = 0; st < 4; ++st)
      for (int i = 0; i < width; ++i) ASSERT_EQ(src[r * width + i], b[(r * 4 + st) * width + i]);
  mhc_pre(x.get(), cd.get(), 24, rows, width, pre.get(), nullptr);
  const auto p = pre.download();
  for (int r = 0; r < rows; ++r)
    expect_bits(model::mhc_pre(streams.data() + r * 4 * width, coef.data() + r * 24, width),
                slice(p, r * width, width), "pre");
  // A separate output, the streams themselves, and a zero second output give the same streams.
  mhc_post(fd.get(), x.get(), cd.get(), 24, rows, width, out.get(), nullptr, f2d.get());
  const auto sep = out.download();
  for (int r = 0; r < rows; ++r)
    expect_bits(model::mhc_post(f.data() + r * width, f2.data() + r * width, streams.data() + r * 4 * width,
                                coef.data() + r * 24, width),
                slice(sep, r * 4 * width, 4 * width), "post");
  mhc_post(fd.get(), x.get(), cd.get(), 24, rows, width, out.get(), nullptr);
  const auto no_f2 = out.download();
  mhc_post(fd.get(), x.get(), cd.get(), 24, rows, width, x.get(), nullptr, zero.get());
  expect_bits(no_f2, x.download(), "post in place with a zero second output");
}

TEST(ErnieMhc, ContractionMatchesItsModel) {
  const int rows = 3, width = 64, K = 4 * width;
  MhcCase c(rows, width, 61, 4);
  Dev<float> x(c.x), w(c.w), sc(c.scale), b(c.bias), ws(mhc_workspace_bytes(rows) / 4), coef(rows * 4),
      out(rows * width);
  mhc_contract(x.get(), w.get(), sc.get(), b.get(), rows, width, 1e-6f, 1e-6f, ws.get(), coef.get(), out.get(),
               nullptr);
  const auto got_c = coef.download(), got = out.download();
  for (int r = 0; r < rows; ++r) {
    const float* xr = c.x.data() + size_t(r) * K;
    const auto want = model::mhc_contract_coef(xr, c.w.data(), K, c.params(1));
    expect_bits(want, slice(got_c, r * 4, 4), "head coefficients");
    expect_bits(model::mhc_pre(xr, want.data(), width), slice(got, r * width, width), "contracted row");
  }
}

}  // namespace
}  // namespace trevik::models::ernie55::test
