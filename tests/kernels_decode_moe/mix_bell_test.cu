// The mixer hand-off as the peer card sees it: a thread that polls the doorbell while the publish
// kernel runs finds the published rows in place as soon as the bell rings.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../support/device_vector.h"
#include "dm_test_support.h"
#include "kernels/decode_moe/dec_moe.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
namespace pf = trevik::platform;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// The peer's side runs on a thread of its own, started before the kernel: it waits for the bell
// with an acquire load and copies the rows at once, with no stream synchronisation between. Rows
// copied before the bell (a bell rung ahead of the block's barrier, or a store the rows are not
// ordered before) show as rows still holding the destination's fill. Four tokens of 1,024 values
// give each of the 256 threads several pieces to copy after the first, so that a bell rung early
// finds most rows not yet written.
TEST(DecMoeMixBell, APeerThatSeesTheBellReadsThePublishedRows) {
  const int tokens = 4, width = 1024;
  std::vector<tk::block_q8_1> q8(static_cast<size_t>(tokens * width / 32));
  for (size_t i = 0; i < q8.size(); ++i) {
    q8[i].d = static_cast<uint16_t>(i + 1);
    q8[i].s = static_cast<uint16_t>(7 * i + 3);
    for (int l = 0; l < 32; ++l) q8[i].qs[l] = static_cast<int8_t>(i * 3 + l + 1);
  }
  std::vector<float> x(static_cast<size_t>(tokens * width));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(i) + 1.0f;
  Dev<tk::block_q8_1> src(q8);
  Dev<float> xs(x);
  dm_test::Mapped<tk::block_q8_1> q8_dst(q8.size());
  dm_test::Mapped<float> rows_dst(x.size());
  dm_test::Mapped<uint32_t> bell(1);
  std::vector<tk::block_q8_1> seen_q8(q8.size());
  std::vector<float> seen_rows(x.size());
  uint32_t rung = 0;
  std::thread peer([&] {
    while ((rung = pf::mapped_load(bell.p)) == 0) std::this_thread::yield();
    std::memcpy(seen_q8.data(), q8_dst.p, seen_q8.size() * sizeof(tk::block_q8_1));
    std::memcpy(seen_rows.data(), rows_dst.p, seen_rows.size() * sizeof(float));
  });
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  tk::dec_moe_mix_publish(src.p, xs.p, tokens, width, q8_dst.p, rows_dst.p, bell.p, 5, true, s);
  peer.join();
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  EXPECT_EQ((1u << 30) | (4u << 16) | 5u, rung);
  EXPECT_EQ(0, std::memcmp(q8.data(), seen_q8.data(), q8.size() * sizeof(tk::block_q8_1)))
      << "quantized rows";
  size_t wrong = 0;
  for (size_t i = 0; i < x.size(); ++i) wrong += seen_rows[i] != x[i];
  EXPECT_EQ(0u, wrong) << "of " << x.size() << " row values";
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(s));
}

}  // namespace
