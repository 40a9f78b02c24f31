// The family's utilities: word uploads of every size class, copies, weighted sums, the add, the
// argmax edge cases and workspace reuse, and the two row norms; all bit for bit against plain
// host loops except the norms (double references).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/deepseek41/kernels/attn_dense.h"
#include "models/deepseek41/kernels/ops.h"
#include "hostcuda/testing.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

TEST(Ops, PutWordsOfEverySizeWriteExactlyTheirCount) {
  for (int count : {0, 256, 257, 6145}) {
    std::vector<int> words(count);
    for (int i = 0; i < count; ++i) words[i] = i * 7 - 3;
    DeviceVector<int> dst(size_t(6200), -1);
    put_words(words.data(), dst.p, count, nullptr);
    std::fill(words.begin(), words.end(), 0);  // the host array may change once the call returns
    const auto got = dst.get();
    for (int i = 0; i < 6200; ++i) ASSERT_EQ(i < count ? i * 7 - 3 : -1, got[i]) << count << " " << i;
  }
}

TEST(Ops, PutWordsGoesInPiecesOf3072) {
  // The third launch of 6,145 words is refused: only the last piece (one word) is missing.
  std::vector<int> words(6145);
  for (int i = 0; i < 6145; ++i) words[i] = i + 1;
  DeviceVector<int> dst(size_t(6145), 0);
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 3);
  put_words(words.data(), dst.p, 6145, nullptr);
  hostcuda::clear_faults();
  cudaGetLastError();
  const auto got = dst.get();
  for (int i = 0; i < 6145; ++i) ASSERT_EQ(i < 6144 ? i + 1 : 0, got[i]) << i;
}

TEST(Ops, CopiesAddAndWeightedSums) {
  const int n = 600;
  const auto a = random_floats(n, 1), b = random_floats(n, 2);
  DeviceVector<float> da(a), db(b), out{size_t(n)};
  copy_rows(da.p, out.p, n, nullptr);
  EXPECT_EQ(a, out.get());
  add(da.p, db.p, out.p, n, nullptr);
  const auto sum = out.get();
  for (int i = 0; i < n; ++i) ASSERT_EQ(a[i] + b[i], sum[i]);
  DeviceVector<int> wi(std::vector<int>{4, 5, 6}), wo(size_t(3));
  copy_words(wi.p, wo.p, 3, nullptr);
  EXPECT_EQ((std::vector<int>{4, 5, 6}), wo.get());

  // k = 3 picks: pointers 3..7 are never read (null here), and a null addend adds nothing.
  std::vector<std::vector<float>> rows;
  std::vector<DeviceVector<float>*> drows;
  for (int j = 0; j < 3; ++j) {
    rows.push_back(random_floats(n, 10 + j));
    drows.push_back(new DeviceVector<float>(rows.back()));
  }
  RowPtrs ptrs{};
  for (int j = 0; j < 3; ++j) ptrs.p[j] = drows[j]->p;
  const std::vector<float> w = {0.5f, -1.25f, 2.0f};
  DeviceVector<float> dw(w);
  wsum_ptrs(ptrs, dw.p, 3, n, out.p, nullptr, nullptr);
  auto ws = out.get();
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(std::fmaf(w[2], rows[2][i], std::fmaf(w[1], rows[1][i], std::fmaf(w[0], rows[0][i], 0.0f))), ws[i]);
  wsum_ptrs(ptrs, dw.p, 3, n, out.p, nullptr, db.p);
  const auto wsa = out.get();
  for (int i = 0; i < n; ++i) ASSERT_EQ(ws[i] + b[i], wsa[i]);

  // Two window rows of k = 2 picks, row t's picks at 2t, 2t + 1.
  WindowRowPtrs wp{};
  wp.p[0] = drows[0]->p, wp.p[1] = drows[1]->p, wp.p[2] = drows[2]->p, wp.p[3] = drows[0]->p;
  const std::vector<float> w2 = {1.0f, 2.0f, -3.0f, 0.25f};
  DeviceVector<float> dw2(w2), add2(random_floats(2 * n, 20)), out2(size_t(2 * n));
  wsum_window(wp, dw2.p, 2, 2, n, out2.p, nullptr, add2.p);
  const auto o2 = out2.get(), ad = add2.get();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(std::fmaf(w2[1], rows[1][i], std::fmaf(w2[0], rows[0][i], 0.0f)) + ad[i], o2[i]);
    ASSERT_EQ(std::fmaf(w2[3], rows[0][i], std::fmaf(w2[2], rows[2][i], 0.0f)) + ad[n + i], o2[n + i]);
  }
  for (auto* d : drows) delete d;
}

TEST(Ops, ArgmaxTiesNanEmptyAndInfinitiesOnOneWorkspace) {
  DeviceVector<uint8_t> ws{static_cast<size_t>(argmax_ws_bytes())};
  cudaMemset(ws.p, 0, argmax_ws_bytes());
  auto* w = reinterpret_cast<ArgmaxWs*>(ws.p);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> x;
    int want;
  };
  std::vector<float> big(100000, 1.0f);
  big[77777] = 3.0f;
  big[99999] = 3.0f;
  big[5] = nan;
  const std::vector<Case> cases = {{{1, 3, 3, 2}, 1}, {{nan, nan}, 0}, {{}, 0}, {{-inf, -inf}, 0},
                                   {{nan, -inf, 2, nan, 2}, 2}, {big, 77777}};
  DeviceVector<int> out(size_t(1));
  for (const Case& c : cases) {  // the same workspace every time: the counter returns to 0
    DeviceVector<float> x(c.x);
    argmax(x.p, static_cast<int>(c.x.size()), out.p, w, nullptr);
    EXPECT_EQ(c.want, out.get()[0]) << c.x.size();
  }
  const std::vector<float> rows = {0, 5, 1, 9, 9, 2};
  DeviceVector<float> dr(rows);
  DeviceVector<int> outs(size_t(2));
  argmax_rows(dr.p, 2, 3, outs.p, w, nullptr);
  EXPECT_EQ((std::vector<int>{1, 0}), outs.get());
}

TEST(Ops, RowNormsMatchTheDoubleNorm) {
  const int rows = 2, width = 1280;  // not a multiple of 256: the stride loop's tail
  const auto x = random_floats(rows * width, 30, -3, 3), w = random_floats(width, 31, 0.5f, 1.5f);
  DeviceVector<float> dx(x), dw(w), dy(size_t(rows * width));
  row_norm(dx.p, dw.p, rows, width, 1e-6f, dy.p, nullptr);
  attn_dense_rms_norm_rows(dx.p, dw.p, width, 1e-6f, rows, nullptr);
  const auto y = dy.get(), in_place = dx.get();
  for (int r = 0; r < rows; ++r) {
    std::vector<double> v(x.begin() + r * width, x.begin() + (r + 1) * width);
    const auto want = ref::rms_norm(v.data(), width, w.data(), 1e-6);
    for (int i = 0; i < width; ++i) {
      ASSERT_NEAR(want[i], y[r * width + i], 1e-5 * std::fabs(want[i]) + 1e-7);
      // The batched attention's norm takes the approximate reciprocal square root.
      ASSERT_NEAR(want[i], in_place[r * width + i], 1e-5 * std::fabs(want[i]) + 1e-7);
    }
  }
  attn_dense_rms_norm_rows(dx.p, dw.p, width, 1e-6f, 0, nullptr);  // nothing
  EXPECT_EQ(in_place, dx.get());
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
