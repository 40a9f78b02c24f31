// The encoder's attention against a float softmax over exactly n keys. The kernel rounds the
// probabilities to FP16 for the value product and its output to BF16: outputs agree within
// 0.01 (the values lie in [-1, 1]).
#include <cmath>

#include "gpu_test_util.h"
#include "vision/vision_kernels.h"

namespace trevik::vision {
namespace {

using namespace testing;

struct Heads {
  int n, D, P;
  std::vector<uint16_t> q, k, v;  // [16][n][P], pad halves zero (q, k) or garbage (v)
};

Heads make_heads(int n, int D, int P, uint32_t seed, float q_range) {
  Heads h{n, D, P, {}, {}, {}};
  const size_t size = 16ull * n * P;
  const auto q = random_floats(size, seed, -q_range, q_range);
  const auto k = random_floats(size, seed + 1);
  const auto v = random_floats(size, seed + 2);
  h.q.resize(size);
  h.k.resize(size);
  h.v.resize(size);
  for (size_t i = 0; i < size; ++i) {
    const bool pad = static_cast<int>(i % P) >= D;
    h.q[i] = pad ? 0 : hf(q[i]);
    h.k[i] = pad ? 0 : hf(k[i]);
    h.v[i] = pad ? hf(1000.0f) : hf(v[i]);  // the pad of v is read and never used
  }
  return h;
}

// softmax(q k^T * scale_nat) v over the n keys of head h for query row `row`, in double.
std::vector<double> reference_row(const Heads& h, int head, int row, double scale_nat) {
  std::vector<double> s(h.n);
  double m = -INFINITY;
  for (int j = 0; j < h.n; ++j) {
    double dot = 0;
    for (int d = 0; d < h.D; ++d)
      dot += static_cast<double>(hff(h.q[(static_cast<size_t>(head) * h.n + row) * h.P + d])) *
             hff(h.k[(static_cast<size_t>(head) * h.n + j) * h.P + d]);
    s[j] = dot * scale_nat;
    m = std::max(m, s[j]);
  }
  double sum = 0;
  for (double& x : s) sum += (x = std::exp(x - m));
  std::vector<double> out(h.D, 0.0);
  for (int j = 0; j < h.n; ++j)
    for (int d = 0; d < h.D; ++d)
      out[d] += s[j] / sum * hff(h.v[(static_cast<size_t>(head) * h.n + j) * h.P + d]);
  return out;
}

void check_attention(int n, int D, int P, int row0, int row1, uint32_t seed, float q_range) {
  const Heads h = make_heads(n, D, P, seed, q_range);
  Dev<uint16_t> q(h.q), k(h.k), v(h.v);
  const int rows = row1 - row0;
  Dev<uint16_t> out((rows + 8) * 16 * D);
  const double scale_nat = 1.0 / std::sqrt(static_cast<double>(D));
  launch_attention(q.as<fp16>(), k.as<fp16>(), v.as<fp16>(), out.as<bf16>(), n, row0, row1, D,
                   static_cast<float>(scale_nat * 1.4426950408889634), nullptr);
  const auto got = out.download();
  double worst = 0;
  for (int r = 0; r < rows; ++r)
    for (int head = 0; head < 16; ++head) {
      const auto want = reference_row(h, head, row0 + r, scale_nat);
      for (int d = 0; d < D; ++d)
        worst = std::max(worst, std::fabs(bff(got[(static_cast<size_t>(r) * 16 + head) * D + d]) - want[d]));
    }
  EXPECT_LT(worst, 0.01) << "n " << n << " D " << D;
  // Rows past row1 - row0 are not written.
  for (size_t i = static_cast<size_t>(rows) * 16 * D; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
}

TEST(VisionAttention, PaddedKeysContributeNothingAndOnlyTheWindowIsWritten) {
  // 2501 keys: the last tile holds 5 real keys; rows 100..149 only (a block with a partial tile
  // of queries); 72-wide heads stored 80 wide with zero pads in q and k.
  check_attention(2501, 72, 80, 100, 150, 60, 4.0f);
}

TEST(VisionAttention, SixtyFourWideHeadsAndSeveralQueryBlocks) {
  check_attention(130, 64, 64, 0, 130, 70, 6.0f);
}

}  // namespace
}  // namespace trevik::vision
