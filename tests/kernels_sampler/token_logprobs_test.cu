// Token log-probabilities against a float64 reference, with the infinities as stated.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/sampler/token_logprobs.h"

using trevik::kernels::LogprobChunk;
using trevik::kernels::LogprobRecord;

namespace {

// Runs token_logprobs and returns the output records (bytes preset to 0x5A).
std::vector<LogprobRecord> run(const std::vector<float>& logits, int rows, int vocab,
                               const std::vector<int32_t>& tokens, int n) {
  float* dl = nullptr;
  int32_t* dt = nullptr;
  unsigned char* buf = nullptr;
  const int chunks = (vocab + 2047) / 2048;
  const int64_t bytes = trevik::kernels::token_logprobs_buffer_bytes(rows, vocab);
  cudaMalloc(&dl, logits.size() * 4);
  cudaMalloc(&dt, tokens.size() * 4);
  cudaMalloc(&buf, static_cast<size_t>(bytes));
  cudaMemcpy(dl, logits.data(), logits.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(dt, tokens.data(), tokens.size() * 4, cudaMemcpyHostToDevice);
  cudaMemset(buf, 0x5A, static_cast<size_t>(bytes));
  auto* scratch = reinterpret_cast<LogprobChunk*>(buf);
  auto* out =
      reinterpret_cast<LogprobRecord*>(buf + static_cast<int64_t>(rows) * chunks * sizeof(LogprobChunk));
  trevik::kernels::token_logprobs(dl, rows, vocab, dt, n, out, scratch, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  std::vector<LogprobRecord> host(rows);
  cudaMemcpy(host.data(), out, sizeof(LogprobRecord) * rows, cudaMemcpyDeviceToHost);
  cudaFree(dl);
  cudaFree(dt);
  cudaFree(buf);
  return host;
}

bool untouched(const LogprobRecord::Entry& e) {
  uint32_t bits;
  std::memcpy(&bits, &e.id, 4);
  return bits == 0x5A5A5A5Au;
}

TEST(TokenLogprobs, MatchesAFloat64Reference) {
  const int rows = 3, vocab = 5000, n = 6;
  std::mt19937 g(4);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> logits(rows * vocab);
  for (float& x : logits) x = std::round(d(g) * 4.0f) / 4.0f;  // ties across chunks
  logits[4999] = -INFINITY;
  const std::vector<int32_t> tokens{17, -1, 4500};
  const auto got = run(logits, rows, vocab, tokens, n);
  for (int r = 0; r < rows; ++r) {
    const float* row = &logits[r * vocab];
    const double m = *std::max_element(row, row + vocab);
    double s = 0;
    for (int t = 0; t < vocab; ++t) s += std::exp(row[t] - m);
    const double lse = m + std::log(s);
    EXPECT_NEAR(lse, got[r].lse, 1e-5) << r;
    if (tokens[r] < 0)
      EXPECT_EQ(-INFINITY, got[r].logprob);
    else
      EXPECT_NEAR(row[tokens[r]] - lse, got[r].logprob, 1e-5) << r;
    std::vector<int> order(vocab);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(order[j], got[r].top[j].id) << r << " " << j;
      EXPECT_NEAR(row[order[j]] - lse, got[r].top[j].logprob, 1e-5);
    }
    EXPECT_TRUE(untouched(got[r].top[n]));
  }
}

TEST(TokenLogprobs, InfinitiesAsStated) {
  const int vocab = 3000;
  std::vector<float> logits(3 * vocab, 1.0f);
  logits[10] = INFINITY;                                           // row 0: one +inf
  logits[vocab + 5] = logits[vocab + 2500] = INFINITY;             // row 1: two, in two chunks
  std::fill(logits.begin() + 2 * vocab, logits.end(), -INFINITY);  // row 2: all -inf
  const auto got = run(logits, 3, vocab, {10, 5, 0}, 3);
  EXPECT_EQ(0.0f, got[0].logprob);
  EXPECT_EQ(INFINITY, got[0].lse);
  EXPECT_EQ(10, got[0].top[0].id);
  EXPECT_EQ(0.0f, got[0].top[0].logprob);
  EXPECT_EQ(0, got[0].top[1].id);
  EXPECT_EQ(-INFINITY, got[0].top[1].logprob);
  EXPECT_FLOAT_EQ(static_cast<float>(-std::log(2.0)), got[1].logprob);
  EXPECT_EQ(2500, got[1].top[1].id);
  EXPECT_FLOAT_EQ(static_cast<float>(-std::log(2.0)), got[1].top[1].logprob);
  EXPECT_EQ(-INFINITY, got[2].lse);
  EXPECT_EQ(-INFINITY, got[2].logprob);
  EXPECT_EQ(0, got[2].top[0].id);  // -inf entries still rank by id
  EXPECT_EQ(-INFINITY, got[2].top[0].logprob);
}

TEST(TokenLogprobs, ClampsNAndShortRows) {
  const int vocab = 40;
  std::vector<float> logits(vocab);
  for (int t = 0; t < vocab; ++t) logits[t] = static_cast<float>(t % 7);
  auto none = run(logits, 1, vocab, {3}, -5);
  EXPECT_TRUE(untouched(none[0].top[0]));
  auto all = run(logits, 1, vocab, {3}, 100);
  EXPECT_EQ(6, all[0].top[0].id);
  EXPECT_EQ(13, all[0].top[1].id);
  EXPECT_EQ(35, all[0].top[39].id);  // the last: logit 0 with the largest id
  for (int j = 40; j < 64; ++j) {
    EXPECT_EQ(-1, all[0].top[j].id) << j;
    EXPECT_EQ(-INFINITY, all[0].top[j].logprob);
  }
  // A vocabulary past the limit launches nothing.
  trevik::kernels::token_logprobs(nullptr, 1, 1048577, nullptr, 4, nullptr, nullptr, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

}  // namespace
