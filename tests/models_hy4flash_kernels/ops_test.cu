// The hy4flash Q8 products, glue kernels and Engram kernels against plain references: bit-exact
// where the kernels fix their order of operations, within a stated tolerance where they take the
// card's fast reciprocal square root; the refusals with their exact texts.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "hostcuda/testing.h"
#include "models/hy4flash/kernels/ops.h"
#include "refs.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::hy4flash {
namespace {

using testing_support::DeviceVector;
using namespace refs;

template <class F>
void expect_throw_text(F&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// ---- Q8 products ----

// q8_1 columns: `blocks` blocks of 36 bytes (f16 d, f16 s, 32 int8).
std::vector<uint8_t> q8_1_cols(int cols, int blocks, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(0.002f, 0.05f);
  std::vector<uint8_t> v(static_cast<size_t>(cols) * blocks * 36);
  for (size_t b = 0; b < v.size() / 36; ++b) {
    const uint16_t h = half_rn(d(g)), s = half_rn(1.0f);
    std::memcpy(&v[b * 36], &h, 2);
    std::memcpy(&v[b * 36 + 2], &s, 2);
    for (int i = 0; i < 32; ++i) v[b * 36 + 4 + i] = static_cast<uint8_t>(g());
  }
  return v;
}

// The product of one Q8_0 row with one q8_1 column, in the kernel's order: 128 threads each
// over its block of every 1024-value chunk, warps added into warp 0, then the butterfly.
float q8x_ref(const uint8_t* wrow, const uint8_t* xcol, int width) {
  const int W = width / 1024;
  float acc[128];
  for (int t = 0; t < 128; ++t) {
    float a = 0.0f;
    for (int k = 0; k < W; ++k) {
      const int blk = 32 * k + t / 4, sub = 8 * (t % 4);
      const uint8_t* wb = wrow + blk * 34;
      const uint8_t* xb = xcol + blk * 36;
      int s = 0;
      for (int i = 0; i < 8; ++i) s += int8_t(wb[2 + sub + i]) * int8_t(xb[4 + sub + i]);
      uint16_t xd;
      std::memcpy(&xd, xb, 2);
      a = std::fmaf(half_value(xd) * q8_0_scale(wb), static_cast<float>(s), a);
    }
    acc[t] = a;
  }
  std::array<float, 32> v;
  for (int l = 0; l < 32; ++l) v[l] = ((acc[l] + acc[32 + l]) + acc[64 + l]) + acc[96 + l];
  return butterfly(v);
}

struct Q8xCase {
  int width;
  std::vector<int> rows;
  int cols;
};

TEST(Hy4Q8x, MatchesTheReferenceForEveryColumnCount) {
  const std::vector<Q8xCase> cases = {
      {3072, {5}, 1}, {3072, {5, 3, 8, 1}, 2}, {3072, {2, 7}, 3}, {3072, {3, 1, 4}, 4}, {3072, {9}, 5},
      {3072, {1, 2}, 6}, {3072, {4, 3}, 7},   {3072, {5, 3, 8, 1}, 8}, {6144, {3, 2, 5, 1}, 1},
      {6144, {2}, 3},    {6144, {3, 1}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " cols " << c.cols << " mats " << c.rows.size());
    const int nb = c.width / 32;
    std::vector<std::vector<uint8_t>> w, x;
    std::vector<std::unique_ptr<DeviceVector<uint8_t>>> dw, dx;
    std::vector<std::unique_ptr<DeviceVector<float>>> dy;
    std::vector<Q8xMatrix> mats;
    for (size_t m = 0; m < c.rows.size(); ++m) {
      w.push_back(q8_0_rows(c.rows[m], nb, 11 + uint32_t(m)));
      x.push_back(q8_1_cols(c.cols, nb, 23 + uint32_t(m)));
      dw.push_back(std::make_unique<DeviceVector<uint8_t>>(w.back()));
      dx.push_back(std::make_unique<DeviceVector<uint8_t>>(x.back()));
      dy.push_back(std::make_unique<DeviceVector<float>>(size_t(c.rows[m]) * c.cols + 1, -7.0f));
      mats.push_back({dw.back()->p, dx.back()->p, dy.back()->p, c.rows[m]});
    }
    q8x_mmvq(mats.data(), int(mats.size()), c.width, c.cols, nullptr);
    for (size_t m = 0; m < c.rows.size(); ++m) {
      const auto y = dy[m]->get();
      for (int col = 0; col < c.cols; ++col)
        for (int r = 0; r < c.rows[m]; ++r)
          ASSERT_EQ(bits(y[size_t(col) * c.rows[m] + r]),
                    bits(q8x_ref(&w[m][size_t(r) * nb * 34], &x[m][size_t(col) * nb * 36], c.width)))
              << "matrix " << m << " row " << r << " column " << col;
      EXPECT_EQ(y.back(), -7.0f) << "written past the matrix's rows";
    }
  }
}

TEST(Hy4Q8x, RefusesBadShapesBeforeLaunching) {
  DeviceVector<float> y(8, 3.0f);
  DeviceVector<uint8_t> w(q8_0_rows(2, 96, 1)), x(q8_1_cols(1, 96, 2));
  Q8xMatrix m[5] = {{w.p, x.p, y.p, 2}, {w.p, x.p, y.p, 2}, {w.p, x.p, y.p, 0}, {w.p, x.p, y.p, 2}, {w.p, x.p, y.p, 2}};
  const char* shape = "hy4flash q8x_mmvq: matrices, columns or width";
  expect_throw_text([&] { q8x_mmvq(m, 0, 3072, 1, nullptr); }, shape);
  expect_throw_text([&] { q8x_mmvq(m, 5, 3072, 1, nullptr); }, shape);
  expect_throw_text([&] { q8x_mmvq(m, 1, 3072, 9, nullptr); }, shape);
  expect_throw_text([&] { q8x_mmvq(m, 1, 3072, 0, nullptr); }, shape);
  expect_throw_text([&] { q8x_mmvq(m, 1, 4096, 1, nullptr); }, shape);
  expect_throw_text([&] { q8x_mmvq(m, 3, 3072, 1, nullptr); }, "hy4flash q8x_mmvq: rows");
  for (float v : y.get()) EXPECT_EQ(v, 3.0f);
}

// Quantises one column of floats into q8_1 blocks after letting its dependents start, and only
// once the host raises `go`: a dependent that read the activations before its dependency wait
// would read the zeros that were there before.
__global__ void late_quantize_kernel(const float* x, int blocks, uint8_t* out, const volatile uint32_t* go) {
  kernels::launch_dependents();
  while (*go == 0) __nanosleep(1000);
  const int lane = static_cast<int>(threadIdx.x);
  for (int b = 0; b < blocks; ++b) {
    const float v = x[32 * b + lane];
    float amax = fabsf(v);
    for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
    const float d = amax / 127.0f;
    const int q = d == 0.0f ? 0 : static_cast<int>(roundf(v / d));
    out[36 * b + 4 + lane] = static_cast<uint8_t>(static_cast<int8_t>(q));
    if (lane == 0) {
      const uint16_t h = __half_as_ushort(__float2half_rn(d));
      memcpy(out + 36 * b, &h, 2);
      memset(out + 36 * b + 2, 0, 2);
    }
  }
}

TEST(Hy4Q8x, ReadsActivationsOnlyAfterTheDependencyWait) {
  // Early start and dependent launches for this test only, whatever way it ends.
  struct EarlyStart {
    kernels::PdlState saved = kernels::pdl_state();
    EarlyStart() {
      hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
      kernels::pdl_state() = kernels::PdlState{true, 0, 0};
    }
    ~EarlyStart() {
      kernels::pdl_state() = saved;
      hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    }
  } early_start;
  const int width = 3072, nb = width / 32, rows = 6;
  const auto xf = random_floats(width, 5);
  const auto w = q8_0_rows(rows, nb, 6);
  DeviceVector<float> dxf(xf);
  DeviceVector<uint8_t> dq(size_t(nb) * 36, 0), dw(w);
  DeviceVector<float> y(rows, 0.0f);
  uint32_t* go = nullptr;
  uint32_t* dgo = nullptr;
  ASSERT_EQ(cudaHostAlloc(&go, sizeof(uint32_t), cudaHostAllocMapped), cudaSuccess);
  *go = 0;
  ASSERT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dgo), go, 0), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  kernels::LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s;
  ASSERT_EQ(kernels::launch(shape, late_quantize_kernel, dxf.p, nb, dq.p, dgo), cudaSuccess);
  Q8xMatrix m{dw.p, dq.p, y.p, rows};
  q8x_mmvq(&m, 1, width, 1, s);
  EXPECT_EQ(kernels::pdl_state().launches, 1) << "the product was not launched dependently";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  __atomic_store_n(go, 1u, __ATOMIC_SEQ_CST);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  const auto q = dq.get();
  const auto out = y.get();
  for (int r = 0; r < rows; ++r)
    EXPECT_EQ(bits(out[r]), bits(q8x_ref(&w[size_t(r) * nb * 34], q.data(), width))) << "row " << r;
  cudaStreamDestroy(s);
  cudaFreeHost(go);
}

TEST(Hy4RowsGemv, MatchesTheReferenceAndRefusesRaggedRows) {
  const int rows = 13, cols = 264, n_cols = 3;
  const float scale = 0.375f;
  const auto x = random_floats(size_t(cols) * n_cols, 1), w = random_floats(size_t(rows) * cols, 2);
  DeviceVector<float> dx(x), dw(w), dy(size_t(rows) * n_cols, 0.0f);
  f32_gemm_rows(dx.p, dw.p, rows, cols, scale, n_cols, dy.p, nullptr);
  const auto y = dy.get();
  for (int c = 0; c < n_cols; ++c)
    for (int r = 0; r < rows; ++r) {
      std::array<float, 32> lanes{};
      for (int l = 0; l < 32; ++l)
        for (int g = l; g < cols / 4; g += 32)
          for (int e = 0; e < 4; ++e)
            lanes[l] = std::fmaf(x[size_t(c) * cols + 4 * g + e], w[size_t(r) * cols + 4 * g + e], lanes[l]);
      ASSERT_EQ(bits(y[size_t(c) * rows + r]), bits(scale * butterfly(lanes))) << r << " " << c;
    }
  expect_throw_text([&] { f32_gemm_rows(dx.p, dw.p, rows, 6, scale, 1, dy.p, nullptr); }, "f32_gemm_rows: cols");
  DeviceVector<float> untouched(4, 9.0f);
  f32_gemm_rows(dx.p, dw.p, 0, cols, scale, 1, untouched.p, nullptr);
  for (float v : untouched.get()) EXPECT_EQ(v, 9.0f);
}

TEST(Hy4Wsum, BothFormsMatchTheReferenceAndKZeroWritesZeros) {
  const int n_tokens = 3, k = 3, n = 300;
  const auto rows = random_floats(size_t(n_tokens) * k * n, 3), weights = random_floats(size_t(n_tokens) * k, 4);
  DeviceVector<float> drows(rows), dweights(weights), out(size_t(n_tokens) * n, 5.0f), out2(size_t(n_tokens) * n);
  std::vector<const float*> table;
  std::vector<int> index;
  for (int i = 0; i < n_tokens * k; ++i) {
    const int j = (i * 5 + 2) % (n_tokens * k);  // a permutation of the rows
    table.push_back(drows.p + size_t(j) * n);
    index.push_back(j);
  }
  DeviceVector<const float*> dtable(table);
  DeviceVector<int> dindex(index);
  wsum(dtable.p, dweights.p, n_tokens, k, n, out.p, nullptr);
  wsum_tokens(drows.p, dindex.p, dweights.p, n_tokens, k, n, out2.p, nullptr);
  const auto a = out.get(), b = out2.get();
  for (int t = 0; t < n_tokens; ++t)
    for (int i = 0; i < n; ++i) {
      float acc = 0.0f;
      for (int j = 0; j < k; ++j)
        acc = std::fmaf(weights[size_t(t) * k + j], rows[size_t(index[size_t(t) * k + j]) * n + i], acc);
      ASSERT_EQ(bits(a[size_t(t) * n + i]), bits(acc));
      ASSERT_EQ(bits(b[size_t(t) * n + i]), bits(acc));
    }
  DeviceVector<float> z(size_t(n_tokens) * n, 5.0f);
  wsum(dtable.p, dweights.p, n_tokens, 0, n, z.p, nullptr);
  for (float v : z.get()) ASSERT_EQ(bits(v), bits(0.0f));
}

TEST(Hy4PutWords, CopiesRunsOfEveryFormAndNothingPast) {
  for (int n : {1, 960, 961, 6145}) {
    SCOPED_TRACE(n);
    std::vector<int32_t> src(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) src[size_t(i)] = i * 7 + 1;
    DeviceVector<int32_t> dst(size_t(n) + 4, -1);
    put_words(src.data(), dst.p, n, nullptr);
    const auto d = dst.get();
    for (int i = 0; i < n; ++i) ASSERT_EQ(d[size_t(i)], src[size_t(i)]) << i;
    for (int i = n; i < n + 4; ++i) EXPECT_EQ(d[size_t(i)], -1);
  }
  DeviceVector<int32_t> dst(1, -1);
  int32_t one = 1;
  expect_throw_text([&] { put_words(&one, dst.p, 0, nullptr); }, "put_words: n_words");
}

// ---- glue ----

TEST(Hy4Glue, AddAndSigmoidGateMatchTheReference) {
  const int n = 700;
  const auto a = random_floats(n, 1, -8, 8), b = random_floats(n, 2, -8, 8);
  DeviceVector<float> da(a), db(b), out(n), y(b);
  add(da.p, db.p, out.p, n, nullptr);
  mul_sigmoid(da.p, y.p, n, nullptr);
  const auto o = out.get(), g = y.get();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(bits(o[size_t(i)]), bits(a[size_t(i)] + b[size_t(i)]));
    ASSERT_EQ(bits(g[size_t(i)]), bits(b[size_t(i)] * (1.0f / (1.0f + std::exp(-a[size_t(i)])))));
  }
}

// out of add_norm_hc_post for token t, with the reciprocal square root taken exactly.
std::vector<float> hc_post_ref(const std::vector<float>& x, const std::vector<float>* x2, const std::vector<float>& w,
                               float eps, const std::vector<float>& resid, const std::vector<float>& mix, int t) {
  constexpr int W = 3072;
  std::array<float, 32> lanes[16];
  for (int tid = 0; tid < 512; ++tid) {
    float ss = 0.0f;
    for (int k = 0; k < 6; ++k) {
      const size_t e = size_t(t) * W + tid + 512 * k;
      const float v = x2 ? x[e] + (*x2)[e] : x[e];
      ss = std::fmaf(v, v, ss);
    }
    lanes[tid / 32][tid % 32] = ss;
  }
  float sum = 0.0f;
  for (int w_ = 0; w_ < 16; ++w_) sum += butterfly(lanes[w_]);
  const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(eps + sum / 3072.0f)));
  std::vector<float> out(4 * W);
  const float* m = &mix[size_t(t) * 24];
  for (int e = 0; e < W; ++e) {
    const size_t i = size_t(t) * W + e;
    const float v = x2 ? x[i] + (*x2)[i] : x[i];
    const float y = (r * v) * w[size_t(e)];
    for (int s = 0; s < 4; ++s) {
      float acc = m[4 + s] * y;
      for (int j = 0; j < 4; ++j) acc = std::fmaf(resid[(size_t(t) * 4 + j) * W + e], m[8 + 4 * j + s], acc);
      out[size_t(s) * W + e] = acc;
    }
  }
  return out;
}

TEST(Hy4Glue, AddNormHcPostMatchesTheReferenceInFourPartsOrOne) {
  constexpr int W = 3072, T = 9;
  const auto x = random_floats(size_t(T) * W, 1, -2, 2), x2 = random_floats(size_t(T) * W, 2, -2, 2);
  const auto w = random_floats(W, 3, 0.5f, 1.5f), resid = random_floats(size_t(T) * 4 * W, 4);
  const auto mix = random_floats(size_t(T) * 24, 5);
  const float eps = 1e-6f;
  DeviceVector<float> dx(x), dx2(x2), dw(w), dr(resid), dm(mix), zeros(size_t(T) * W, 0.0f);
  DeviceVector<float> all(size_t(T) * 4 * W), few(size_t(3) * 4 * W), plain(size_t(3) * 4 * W),
      zero2(size_t(3) * 4 * W);
  add_norm_hc_post(dx.p, dx2.p, dw.p, eps, dr.p, dm.p, 24, T, W, all.p, nullptr);  // one part a token
  add_norm_hc_post(dx.p, dx2.p, dw.p, eps, dr.p, dm.p, 24, 3, W, few.p, nullptr);  // four parts a token
  add_norm_hc_post(dx.p, nullptr, dw.p, eps, dr.p, dm.p, 24, 3, W, plain.p, nullptr);
  add_norm_hc_post(dx.p, zeros.p, dw.p, eps, dr.p, dm.p, 24, 3, W, zero2.p, nullptr);
  const auto a = all.get(), f = few.get(), p = plain.get(), z = zero2.get();
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_EQ(bits(a[i]), bits(f[i])) << "4 parts and 1 part differ at " << i;
    ASSERT_EQ(bits(p[i]), bits(z[i])) << "x2 null differs from x2 zero at " << i;
  }
  // The card's rsqrt.approx is within 2^-22 of the exact root; the write-back scales that error by
  // |post x y| (below 8 here) and the residual terms add none: 4e-6 absolute covers it.
  for (int t = 0; t < T; ++t) {
    const auto ref = hc_post_ref(x, &x2, w, eps, resid, mix, t);
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(a[size_t(t) * 4 * W + i], ref[i], 4e-6f) << "token " << t << " element " << i;
  }
  expect_throw_text([&] { add_norm_hc_post(dx.p, nullptr, dw.p, eps, dr.p, dm.p, 24, 1, 4096, all.p, nullptr); },
                    "add_norm_hc_post: the model's width is 3072");
}

float swiglu_ref(float g, float u, float clamp) {
  const float g2 = std::fmin(g, clamp), u2 = std::fmin(std::fmax(u, -clamp), clamp);
  return u2 * (g2 / (1.0f + std::exp(-g2)));
}

TEST(Hy4Glue, SwigluSplitClampsAndScalesPerExpert) {
  const int rows = 7, n = 40;
  auto gu = random_floats(size_t(rows) * 2 * n, 7, -12, 12);
  gu[0] = 10.0f;   // gate clamped to 7
  gu[n] = -20.0f;  // up clamped to -7
  DeviceVector<float> dgu(gu), out(size_t(rows) * n), out2(size_t(rows) * n);
  swiglu_split(dgu.p, out.p, rows, n, 7.0f, nullptr, nullptr);
  const auto o = out.get();
  EXPECT_EQ(bits(o[0]), bits(-7.0f * (7.0f / (1.0f + std::exp(-7.0f)))));
  for (int q = 0; q < rows; ++q)
    for (int c = 0; c < n; ++c)
      ASSERT_EQ(bits(o[size_t(q) * n + c]), bits(swiglu_ref(gu[size_t(q) * 2 * n + c], gu[size_t(q) * 2 * n + n + c], 7.0f)));
  // Three experts whose blobs of 64 bytes hold their scales at byte 20; rows 0..1 belong to
  // expert 0, 2..4 to expert 1, 5..6 to expert 2 (the last).
  const float scales[3][3] = {{0.5f, 2.0f, 3.0f}, {1.5f, 0.25f, -1.0f}, {4.0f, 0.75f, 0.125f}};
  std::vector<uint8_t> blobs(3 * 64, 0);
  for (int e = 0; e < 3; ++e) std::memcpy(&blobs[size_t(e) * 64 + 20], scales[e], 12);
  DeviceVector<uint8_t> dblobs(blobs);
  DeviceVector<int32_t> starts(std::vector<int32_t>{0, 2, 5});
  ExpertTails tails{reinterpret_cast<uint64_t>(dblobs.p), 64, 20, reinterpret_cast<uint64_t>(starts.p), 3};
  swiglu_split(dgu.p, out2.p, rows, n, 7.0f, nullptr, &tails);
  const auto o2 = out2.get();
  for (int q = 0; q < rows; ++q) {
    const int e = q < 2 ? 0 : q < 5 ? 1 : 2;
    for (int c = 0; c < n; ++c) {
      const float g = gu[size_t(q) * 2 * n + c] * scales[e][0], u = gu[size_t(q) * 2 * n + n + c] * scales[e][1];
      ASSERT_EQ(bits(o2[size_t(q) * n + c]), bits(scales[e][2] * swiglu_ref(g, u, 7.0f))) << q << " " << c;
    }
  }
}

TEST(Hy4Glue, SwaMetaBoundsAndRefusals) {
  DeviceVector<int> pos(std::vector<int>{0});
  const int stride = 8;
  DeviceVector<int> out(4 * stride, -5);
  swa_meta(pos.p, 6, 4, stride, out.p, nullptr);
  const auto o = out.get();
  const int starts[] = {0, 0, 0, 0, 1, 2}, counts[] = {1, 2, 3, 4, 4, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(o[size_t(i)], starts[i]);
    EXPECT_EQ(o[size_t(stride + i)], counts[i]);
    EXPECT_EQ(o[size_t(2 * stride + i)], 0);
    EXPECT_EQ(o[size_t(3 * stride + i)], i);
  }
  EXPECT_EQ(o[6], -5);
  for (auto [n, window, st] : {std::tuple{-1, 4, 8}, std::tuple{9, 4, 8}, std::tuple{6, 0, 8}})
    expect_throw_text([&] { swa_meta(pos.p, n, window, st, out.p, nullptr); }, "swa_meta: invalid bounds");
}

TEST(Hy4Glue, FillCopiesEachTokenIntoItsFourStreams) {
  const int n = 300, T = 3;
  const auto src = random_floats(size_t(n) * T, 9);
  DeviceVector<float> dsrc(src), dst(size_t(4) * n * T);
  fill(dsrc.p, n, T, dst.p, nullptr);
  const auto d = dst.get();
  for (int t = 0; t < T; ++t)
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < n; ++i) ASSERT_EQ(d[(size_t(4) * t + s) * n + i], src[size_t(t) * n + i]);
}

TEST(Hy4Glue, L2ReadAheadWalksTheRangesAndStopsOnTheWord) {
  constexpr uint32_t kMark = 0x9E3779B9u;
  // Ranges of 64, 96 and 16 KiB: block 0's slice ends 64 KiB into range 1, block 1's at the end
  // of range 2. Only the 16 bytes where a slice ends count; one case plants the mark at block
  // 0's end, one at block 1's, one nowhere.
  struct Case {
    size_t range, offset;
    bool marked;
  };
  for (const Case c : {Case{1, 65536 - 16, true}, Case{2, 16384 - 16, true}, Case{1, 65536, false}}) {
    std::vector<uint8_t> r0(65536, 0), r1(98304, 0), r2(16384, 0);
    std::vector<uint8_t>* rs[3] = {&r0, &r1, &r2};
    std::memcpy(rs[c.range]->data() + c.offset, &kMark, 4);
    DeviceVector<uint8_t> d0(r0), d1(r1), d2(r2);
    L2Ranges r{};
    r.ptr[0] = reinterpret_cast<uint64_t>(d0.p);
    r.ptr[1] = reinterpret_cast<uint64_t>(d1.p);
    r.ptr[2] = reinterpret_cast<uint64_t>(d2.p);
    r.bytes[0] = r0.size();
    r.bytes[1] = r1.size();
    r.bytes[2] = r2.size();
    for (uint32_t stop : {0u, kMark}) {
      DeviceVector<uint32_t> word(std::vector<uint32_t>{stop, 0});
      l2_read_ahead(r, word.p, kMark, nullptr);
      const auto w = word.get();
      EXPECT_EQ(w[1], c.marked && stop != kMark ? kMark : 0u) << "range " << c.range << " stop " << stop;
    }
  }
  L2Ranges none{};
  DeviceVector<uint32_t> word(std::vector<uint32_t>{0, 0});
  l2_read_ahead(none, word.p, kMark, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Hy4Glue, WaitWordMarkHoldsTheStreamUntilTheHostWrites) {
  uint32_t* host = nullptr;
  uint32_t* dev = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 2 * sizeof(uint32_t), cudaHostAllocMapped), cudaSuccess);
  host[0] = host[1] = 0;
  ASSERT_EQ(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dev), host, 0), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  wait_word_mark(dev, 42u, dev + 1, s);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(__atomic_load_n(&host[1], __ATOMIC_SEQ_CST), 0u) << "marked before the word came";
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    __atomic_store_n(&host[0], 41u, __ATOMIC_SEQ_CST);  // not yet the awaited value
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(__atomic_load_n(&host[1], __ATOMIC_SEQ_CST), 0u);
    __atomic_store_n(&host[0], 42u, __ATOMIC_SEQ_CST);
  });
  writer.join();
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(host[1], 42u);
  cudaStreamDestroy(s);
  cudaFreeHost(host);
}

// ---- Engram ----

TEST(Hy4Engram, NormOfE4M3RowsIsCorrectlyRoundedEveryStep) {
  const int T = 3, H = 3, W = 100;
  auto rows = random_bytes(size_t(T) * H * W, 4);
  for (auto& b : rows)
    if ((b & 0x7f) == 0x7f) b = 0x30;  // NaNs only where planted
  rows[0] = 0x01;                         // 2^-9
  rows[1] = 0x7E;                         // 448
  rows[2] = 0xFE;                         // -448
  std::fill(rows.begin() + W, rows.begin() + 2 * W, uint8_t(0));  // an all-zero row
  rows[size_t(4) * W + 5] = 0x7F;         // NaN: the whole row becomes NaN
  rows[size_t(5) * W + 9] = 0xFF;
  const auto norm = random_floats(size_t(H) * W, 5, 0.5f, 1.5f);
  const std::vector<float> scale = {1.0f, 0.75f, 0.0f};
  DeviceVector<uint8_t> drows(rows);
  DeviceVector<float> dnorm(norm), dscale(scale), out(size_t(T) * H * W, 3.0f);
  engram_norm_e4m3(drows.p, dnorm.p, dscale.p, T, H, W, out.p, nullptr);
  const auto o = out.get();
  EXPECT_EQ(e4m3_float(0x01), 0x1p-9f);
  EXPECT_EQ(e4m3_float(0x7E), 448.0f);
  for (int q = 0; q < T * H; ++q) {
    const int t = q / H, h = q % H;
    float sum = 0.0f;
    for (int e = 0; e < W; ++e) {
      const float v = e4m3_float(rows[size_t(q) * W + e]);
      sum = sum + v * v;
    }
    const float inv = 1.0f / std::sqrt(sum / float(W) + 0x1p-23f);
    for (int e = 0; e < W; ++e) {
      const float ref = ((e4m3_float(rows[size_t(q) * W + e]) * inv) * norm[size_t(h) * W + e]) * scale[size_t(t)];
      const float got = o[size_t(q) * W + e];
      if (std::isnan(ref)) {
        ASSERT_TRUE(std::isnan(got)) << q << " " << e;
      } else {
        ASSERT_EQ(bits(got), bits(ref)) << "row " << q << " element " << e;
      }
    }
  }
  for (int e = 0; e < W; ++e) EXPECT_EQ(o[size_t(W) + e], 0.0f) << "the all-zero row";
  for (int e = 0; e < W; ++e) EXPECT_TRUE(std::isnan(o[size_t(4) * W + e]));
  for (int e = 0; e < W; ++e) EXPECT_EQ(o[size_t(7) * W + e], 0.0f) << "token scale 0";
  for (int w : {0, 129}) expect_throw_text([&] { engram_norm_e4m3(drows.p, dnorm.p, dscale.p, T, H, w, out.p, nullptr); },
                                           "engram_norm_e4m3: W");
}

TEST(Hy4Engram, GateMatchesTheReferenceAndAZeroScaleLeavesStreams) {
  const int T = 2, width = 600;
  const auto kv = random_floats(size_t(T) * 5 * width, 1), bias = random_floats(size_t(5) * width, 2, -0.2f, 0.2f);
  const auto gate_w = random_floats(size_t(4) * width, 3), value_w = random_floats(width, 4, 0.5f, 1.5f);
  const auto offset = random_floats(size_t(4) * width, 5, -0.1f, 0.1f), hidden = random_floats(size_t(T) * 4 * width, 6);
  const std::vector<float> scale = {0.8f, 0.0f};
  const EngramArgs args{width, 0x1p-23f};
  DeviceVector<float> dkv(kv), dbias(bias), dg(gate_w), dv(value_w), doff(offset), dscale(scale), dh(hidden);
  engram(dkv.p, dbias.p, dg.p, dv.p, doff.p, dscale.p, T, &args, dh.p, nullptr);
  const auto got = dh.get();
  auto rsq = [](float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); };
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < 4; ++j) {
      const float* h = &hidden[(size_t(t) * 4 + j) * width];
      std::vector<float> k(width), v(width);
      double sh = 0, sk = 0, sv = 0;
      for (int e = 0; e < width; ++e) {
        k[size_t(e)] = kv[(size_t(t) * 5 + j) * width + e] + bias[size_t(j) * width + e];
        v[size_t(e)] = kv[(size_t(t) * 5 + 4) * width + e] + bias[size_t(4) * width + e];
        sh += double(h[e]) * h[e];
        sk += double(k[size_t(e)]) * k[size_t(e)];
        sv += double(v[size_t(e)]) * v[size_t(e)];
      }
      const float rh = rsq(args.eps + float(sh / width)), rk = rsq(args.eps + float(sk / width)),
                  rv = rsq(args.eps + float(sv / width));
      double dot = 0;
      for (int e = 0; e < width; ++e) dot += double(rh * h[e]) * (rk * k[size_t(e)]) * gate_w[size_t(j) * width + e];
      const float s = float(dot) * rsq(float(width));
      const float s2 = std::copysign(std::sqrt(std::fmax(std::fabs(s), 1e-6f)), s == 0.0f ? 1.0f : s);
      const float g = 1.0f / (1.0f + std::exp(-s2));
      for (int e = 0; e < width; ++e) {
        const size_t i = (size_t(t) * 4 + j) * width + e;
        if (scale[size_t(t)] == 0.0f) {
          ASSERT_EQ(bits(got[i]), bits(hidden[i])) << "a zero token scale changed stream " << j;
          continue;
        }
        const float ref = scale[size_t(t)] * (value_w[size_t(e)] * (rv * v[size_t(e)])) * (g + offset[size_t(j) * width + e]) + h[e];
        // Fast rsqrt (2^-22 relative) in the three norms and the 1/sqrt(width) scale, and the
        // block sums in float against double here: the gate moves by under 1e-6 and each value
        // by under 1e-5 of its magnitude (the values stay below 8).
        ASSERT_NEAR(got[i], ref, 2e-5f) << "token " << t << " stream " << j << " element " << e;
      }
    }
}

}  // namespace
}  // namespace trevik::models::hy4flash
