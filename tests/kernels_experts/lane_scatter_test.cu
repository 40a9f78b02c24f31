// The reduce-scatter over a lane group that the row products, the expert row passes and the
// model families' kernels store their outputs' totals from: each total bit for bit the
// butterfly's, and each output's total stored by exactly one lane that holds it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support.h"
#include "trevik/kernels/lane_scatter.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

// Thread x of the warp sums its N values in[x N ..]; it writes its total, the output it holds
// and whether it stores that output.
template <int LANES, int N, LanePairs P>
__global__ void lane_scatter_kernel(const float* in, float* total, int* index, int* stores) {
  const unsigned x = threadIdx.x, lane = x % LANES;
  float v[N];
  for (int j = 0; j < N; ++j) v[j] = in[x * N + j];
  total[x] = lane_scatter<LANES, N, P>(v, lane);
  index[x] = lane_scatter_index<LANES, N, P>(lane);
  stores[x] = lane_scatter_stores<LANES, N, P>(lane) ? 1 : 0;
}

struct Case {
  int lanes, n;
  LanePairs pairs;
  void (*kernel)(const float*, float*, int*, int*);
  unsigned (*owner)(int);
};

template <int LANES, int N, LanePairs P = LanePairs::halves>
constexpr Case make_case() {
  return {LANES, N, P, lane_scatter_kernel<LANES, N, P>, lane_scatter_owner<LANES, N, P>};
}

constexpr LanePairs kNeighbours = LanePairs::neighbours;

// Values of magnitudes 2^-12 .. 2^12 and both signs, so that a sum taken in another tree than
// the butterfly's rounds differently.
std::vector<float> values(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> m(1.0f, 2.0f);
  std::uniform_int_distribution<int> e(-12, 12), sign(0, 1);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(m(rng), e(rng)) * (sign(rng) ? -1.0f : 1.0f);
  return v;
}

TEST(LaneScatter, EveryTotalIsTheButterflysAndOneLaneStoresIt) {
  // The lane groups and output counts of the callers: pairing halves, the row products (columns
  // x rows up to 32, odd counts at one or more distances), the attention kernels (heads, and
  // rows x tokens of the grouped projection) and smaller groups; pairing neighbours, the row
  // passes (warps and groups of 16 and 8 lanes, one, two and six entries, two rows of six in the
  // two-row gate/up passes) and a few counts between.
  const Case cases[] = {make_case<32, 1>(),
                        make_case<32, 2>(),
                        make_case<32, 3>(),
                        make_case<32, 5>(),
                        make_case<32, 6>(),
                        make_case<32, 7>(),
                        make_case<32, 12>(),
                        make_case<32, 16>(),
                        make_case<32, 20>(),
                        make_case<32, 28>(),
                        make_case<32, 32>(),
                        make_case<16, 6>(),
                        make_case<16, 5>(),
                        make_case<16, 8>(),
                        make_case<8, 6>(),
                        make_case<8, 2>(),
                        make_case<8, 8>(),
                        make_case<32, 1, kNeighbours>(),
                        make_case<32, 2, kNeighbours>(),
                        make_case<32, 3, kNeighbours>(),
                        make_case<32, 6, kNeighbours>(),
                        make_case<32, 12, kNeighbours>(),
                        make_case<16, 6, kNeighbours>(),
                        make_case<16, 5, kNeighbours>(),
                        make_case<8, 6, kNeighbours>(),
                        make_case<8, 2, kNeighbours>(),
                        make_case<8, 8, kNeighbours>()};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes, " << c.n << " outputs, pairing "
                                    << (c.pairs == kNeighbours ? "neighbours" : "halves"));
    const auto in = values(static_cast<size_t>(32 * c.n), rng);
    float* din = test::to_device(in);
    float* dtotal = test::to_device(std::vector<float>(32, 0.0f));
    int* dindex = test::to_device(std::vector<int>(32, -1));
    int* dstores = test::to_device(std::vector<int>(32, 0));
    LaunchShape shape;
    shape.block = dim3(32);
    ASSERT_EQ(cudaSuccess, launch(shape, c.kernel, din, dtotal, dindex, dstores));
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const auto total = test::from_device(dtotal, 32);
    const auto index = test::from_device(dindex, 32);
    const auto stores = test::from_device(dstores, 32);
    cudaFree(din);
    cudaFree(dtotal);
    cudaFree(dindex);
    cudaFree(dstores);
    for (int g = 0; g < 32 / c.lanes; ++g) {
      std::vector<int> stored(static_cast<size_t>(c.n), 0);
      for (int j = 0; j < c.n; ++j) {
        // The butterfly of value j over the group, in float as the lanes add.
        std::vector<float> b(static_cast<size_t>(c.lanes));
        for (int l = 0; l < c.lanes; ++l)
          b[static_cast<size_t>(l)] = in[static_cast<size_t>((g * c.lanes + l) * c.n + j)];
        for (int d = c.lanes / 2; d > 0; d /= 2) {
          std::vector<float> next(b.size());
          for (int l = 0; l < c.lanes; ++l)
            next[static_cast<size_t>(l)] = b[static_cast<size_t>(l)] + b[static_cast<size_t>(l ^ d)];
          b = next;
        }
        for (int l = 0; l < c.lanes; ++l) {
          const int x = g * c.lanes + l;
          if (index[static_cast<size_t>(x)] != j) continue;
          uint32_t want, got;
          std::memcpy(&want, &b[static_cast<size_t>(l)], 4);
          std::memcpy(&got, &total[static_cast<size_t>(x)], 4);
          EXPECT_EQ(want, got) << "group " << g << " lane " << l << " output " << j;
          stored[static_cast<size_t>(j)] += stores[static_cast<size_t>(x)];
        }
      }
      for (int j = 0; j < c.n; ++j) {
        EXPECT_EQ(1, stored[static_cast<size_t>(j)]) << "group " << g << " output " << j;
        // The owner of output j holds it and is the lane that stores it.
        const unsigned owner = c.owner(j);
        ASSERT_LT(owner, static_cast<unsigned>(c.lanes)) << "output " << j;
        const size_t x = static_cast<size_t>(g * c.lanes) + owner;
        EXPECT_EQ(j, index[x]) << "group " << g << " owner " << owner << " of output " << j;
        EXPECT_EQ(1, stores[x]) << "group " << g << " owner " << owner << " of output " << j;
      }
      // Every lane ends with some output; pairing halves, a power of two of them leaves output k
      // on lanes k x lanes / n on.
      const bool power_of_two = c.pairs == LanePairs::halves && (c.n & (c.n - 1)) == 0;
      for (int l = 0; l < c.lanes; ++l) {
        const int j = index[static_cast<size_t>(g * c.lanes + l)];
        EXPECT_TRUE(j >= 0 && j < c.n) << "group " << g << " lane " << l << " holds output " << j;
        if (power_of_two) {
          EXPECT_EQ(l / (c.lanes / c.n), j) << "group " << g << " lane " << l;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trevik::kernels
