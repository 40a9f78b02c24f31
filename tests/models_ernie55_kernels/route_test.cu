// Sigmoid expert routing: the sorting kernel (up to 512 experts) and the round kernel (warp
// candidates or block rounds) give the model's picks and weights, ties to the lower id.
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

struct RouteCase {
  int n_expert, top_k;
  bool normalize;
  float bonus;
};

TEST(ErnieRoute, BothKernelsMatchTheModel) {
  const RouteCase cases[] = {
      {512, 8, true, 0.0f},     // sorting kernel at its limit
      {64, 20, false, 0.3f},    // sorting kernel, residency bonus
      {513, 8, true, 0.0f},     // round kernel, warp candidates
      {1000, 8, false, 0.3f},   // warp candidates with the bonus
      {600, 20, true, 0.0f},    // 8 x 20 candidates: block rounds
      {2048, 4, true, 0.2f},    // 256 experts a warp: block rounds
      {4, 6, true, 0.0f},       // more picks than experts: the surplus is expert 0
  };
  const int rows = 3;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_expert << " experts, top " << c.top_k);
    const int n = c.n_expert;
    auto logits = random_floats(size_t(rows) * 2 * n, 200 + n, -4, 4);
    auto bias = random_floats(n, 201 + n, -0.2f, 0.2f);
    const auto scale = random_floats(n, 202 + n, 0.5f, 2.0f);
    // Ties: in row 0 the last expert repeats expert 1's scores and bias (the lower id goes first).
    logits[n - 1] = logits[1], logits[2 * n - 1] = logits[n + 1], bias[n - 1] = bias[1] = 0.5f;
    logits[1] = logits[n + 1] = logits[n - 1] = logits[2 * n - 1] = 8.0f;  // and both are picked
    std::vector<int32_t> t0(n, -1), t1(n, -1);
    for (int e = 0; e < n; e += 3) t0[e] = 0;
    for (int e = 1; e < n; e += 7) t1[e] = 1;
    Dev<float> ld(logits), bd(bias), sd(scale), wd(size_t(rows) * c.top_k);
    Dev<int32_t> id(size_t(rows) * c.top_k), t0d(t0), t1d(t1);
    kernels::ResidentTabs tabs;
    tabs.tables[0] = t0d.get(), tabs.tables[1] = t1d.get(), tabs.n_tables = 2;
    split_sigmoid_route(ld.get(), bd.get(), sd.get(), rows, n, c.top_k, c.normalize, id.get(), wd.get(), nullptr,
                        tabs, c.bonus);
    const auto ids = id.download();
    const auto wts = wd.download();
    float sum0 = 0.0f;
    for (int r = 0; r < rows; ++r) {
      const auto want = model::route_row(logits.data() + size_t(r) * 2 * n, bias.data(), scale.data(), n, c.top_k,
                                         c.normalize, {t0.data(), t1.data()}, c.bonus);
      for (int j = 0; j < c.top_k; ++j) {
        ASSERT_EQ(want.ids[j], ids[r * c.top_k + j]) << "row " << r << " pick " << j;
        ASSERT_EQ(want.weights[j], wts[r * c.top_k + j]) << "row " << r << " pick " << j;
        if (r == 0) sum0 += wts[j] / scale[ids[j]];
      }
    }
    if (c.n_expert >= c.top_k) {
      EXPECT_LT(std::find(ids.begin(), ids.begin() + c.top_k, 1) - ids.begin(),
                std::find(ids.begin(), ids.begin() + c.top_k, n - 1) - ids.begin());
    } else {
      for (int j = n; j < c.top_k; ++j) EXPECT_EQ(0, ids[j]);
    }
    if (c.normalize) {
      EXPECT_NEAR(1.0f, sum0, 1e-5f);
    }
  }
}

TEST(ErnieRoute, BonusOnlyWithTablesAndAPositiveValue) {
  const int n = 32, top_k = 4;
  auto logits = random_floats(2 * n, 210, -4, 4);
  const std::vector<float> bias(n, 0.0f), scale(n, 1.0f);
  std::vector<int32_t> table(n, -1);
  table[n - 1] = 5;
  logits[n - 1] = logits[2 * n - 1] = -8.0f;  // the resident expert scores lowest
  Dev<float> ld(logits), bd(bias), sd(scale), wd(top_k);
  Dev<int32_t> id(top_k), td(table);
  kernels::ResidentTabs tabs;
  tabs.tables[0] = td.get(), tabs.n_tables = 1;
  auto first = [&](kernels::ResidentTabs t, float bonus) {
    split_sigmoid_route(ld.get(), bd.get(), sd.get(), 1, n, top_k, false, id.get(), wd.get(), nullptr, t, bonus);
    return id.download()[0];
  };
  EXPECT_EQ(n - 1, first(tabs, 10.0f));
  EXPECT_NE(n - 1, first(tabs, 0.0f));
  EXPECT_NE(n - 1, first(kernels::ResidentTabs{}, 10.0f));
  // The weight is the unbiased score, whatever the bonus.
  first(tabs, 10.0f);
  EXPECT_EQ(model::sigmoid(-8.0f) + model::sigmoid(-8.0f), wd.download()[0]);
}

TEST(ErnieRoute, RefusesPickListsAndExpertCountsBeyondTheKernels) {
  Dev<float> buf(16);
  float* p = buf.get();
  int32_t* ids = nullptr;
  auto route = [=](int n, int k) {
    return [=] { split_sigmoid_route(p, p, p, 1, n, k, true, ids, p, nullptr); };
  };
  expect_refusal(route(128, 0), "ernie55 split_sigmoid_route: top_k");
  expect_refusal(route(128, 65), "ernie55 split_sigmoid_route: top_k");
  expect_refusal(route(6145, 8), "ernie55 split_sigmoid_route: n_expert");
  expect_refusal(route(0, 8), "ernie55 split_sigmoid_route: n_expert");
  split_sigmoid_route(p, p, p, 0, 6145, 65, true, ids, p, nullptr);  // no rows: nothing
}

}  // namespace
}  // namespace trevik::models::ernie55::test
