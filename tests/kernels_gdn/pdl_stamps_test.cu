// Windows recorded with dependent launches allowed give what plain launches give, and the
// profiling stamps mark each block's way through the fused kernel.
#include <gtest/gtest.h>

#include <vector>

#include "trevik/kernels/launch_dependent.h"
#include "window_fixture.h"

namespace gdn_test {
namespace {

using namespace trevik::kernels;

// The split path of a window: gates for all rows, then the recurrence and the norm.
std::vector<float> split_window(const Layer& L, const Rows& R, bool dependent) {
  const PdlSaved saved = pdl_save();
  pdl_restore(PdlSaved{dependent, 0});
  WindowRun w(L, R);
  Dev<float> gates(size_t(2) * R.n * L.vh);
  cudaStream_t st;
  cudaStreamCreateWithFlags(&st, cudaStreamNonBlocking);
  for (int round = 0; round < 3; ++round) {
    dec_gdn_gates(w.a, R.n, gates.p, st);
    dec_gdn_rec_split(w.a, R.n, st);
    dec_gdn_rec_norm(w.a, R.n, st);
    dec_gdn_rec(w.a, R.n, st);
  }
  cudaStreamSynchronize(st);
  cudaStreamDestroy(st);
  pdl_restore(saved);
  std::vector<float> out = w.out_f32.get(), g = gates.get();
  out.insert(out.end(), g.begin(), g.end());
  return out;
}

TEST(DependentLaunch, WindowsGiveThePlainResults) {
  Layer L(1, 2, 2560, 180);
  Rows R(L, 5, 181);
  const int before = pdl_state().launches;
  const std::vector<float> dependent = split_window(L, R, true);
  EXPECT_GT(pdl_state().launches, before) << "the launches went dependent";
  EXPECT_EQ(split_window(L, R, false), dependent);
}

TEST(ProfilingStamps, TenPerBlockInOrder) {
  Layer L(1, 2, 2048, 182);
  Rows R(L, 3, 183);
  WindowRun w(L, R);
  const int blocks = L.vh * 4;
  Dev<uint64_t> stamps(size_t(blocks) * 10);
  w.a.stamps = stamps.p;
  ASSERT_EQ(0, dec_gdn_rec(w.a, 3, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<uint64_t> s = stamps.get();
  for (int b = 0; b < blocks; ++b) {
    EXPECT_NE(0u, s[size_t(b) * 10]) << b;
    for (int k = 1; k < 10; ++k) EXPECT_LE(s[size_t(b) * 10 + k - 1], s[size_t(b) * 10 + k]) << b << " " << k;
  }
  Dev<uint64_t> split_stamps(std::vector<uint64_t>(size_t(blocks) * 10, 0));
  w.a.stamps = split_stamps.p;
  ASSERT_EQ(0, dec_gdn_rec_split(w.a, 3, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<uint64_t> t = split_stamps.get();
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < 7; ++k) EXPECT_NE(0u, t[size_t(b) * 10 + k]) << b << " " << k;
    for (int k = 7; k < 10; ++k) EXPECT_EQ(0u, t[size_t(b) * 10 + k]) << "the split kernel writes seven";
  }
}

}  // namespace
}  // namespace gdn_test
