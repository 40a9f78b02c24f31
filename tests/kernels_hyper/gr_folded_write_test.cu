// The write that the per-row reads fold in, run as a kernel of its own: it leaves the streams a
// read with the write folded in leaves, bit for bit (so a read without the write over them reads
// what the folding read read); bad arguments are refused by name.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hyper_model.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/gr_folded_write.h"

namespace trevik::kernels {
namespace folded_write_cases {
namespace {

using hyper_test::bits;
using hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::DeviceVector;

std::vector<uint16_t> bf16_random(size_t n, uint32_t seed, float range) {
  std::vector<uint16_t> v;
  for (float f : random_floats(n, seed, -range, range)) v.push_back(bf16_rn(f));
  return v;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " word " << i << ": " << got[i] << " vs " << want[i];
}

// 32 rows at the 2048-wide, rank-320 geometry (4 streams): the single-token read of each row
// with the write folded in, against the write on its own. A gate off by one unit in the last
// place shows in some of the 128 gates, not in every one.
TEST(GrFoldedWrite, LeavesTheStreamsAFoldingReadLeaves) {
  constexpr int W = 2048, H = 4, R = 320, K = H * W, T = 32;
  const std::vector<uint16_t> down = bf16_random(size_t(R) * K, 11, 0.04f),
                              up = bf16_random(size_t(K) * R, 12, 0.1f),
                              inject = bf16_random(size_t(H) * K, 13, 0.04f);
  const std::vector<float> weight = random_floats(K, 14, 0.8f, 1.2f),
                           streams = random_floats(size_t(T) * K, 15, -2, 2),
                           block = random_floats(size_t(T) * W, 16),
                           mix = random_floats(size_t(T) * H, 17, -3, 3);
  DeviceVector<uint16_t> d_down(down), d_up(up), d_inject(inject);
  DeviceVector<float> d_weight(weight), d_streams(streams), d_block(block), d_mix(mix);
  struct Out {
    DeviceVector<float> streams{size_t(T) * K, -1.0f}, lr{size_t(T) * R}, rs{size_t(T) * H},
        post{size_t(T) * H}, mixed{size_t(T) * W};
  } folded;
  DeviceVector<float> written(streams);
  auto read = [&](Out& o, const float* in) {
    for (int t = 0; t < T; ++t) {
      FusedGrArgs a;
      a.streams_in = in + size_t(t) * K;
      a.streams_out = o.streams.p + size_t(t) * K;
      a.fused_write = true;
      a.prev_out = d_block.p + size_t(t) * W;
      a.prev_post = d_mix.p + size_t(t) * H;
      a.norm_weight = d_weight.p;
      a.down = d_down.p;
      a.up = d_up.p;
      a.inject = d_inject.p;
      a.eps = 1e-6f;
      a.lr_buf = o.lr.p + size_t(t) * R;
      a.aux_buf = o.rs.p + size_t(t) * H;
      a.post_out = o.post.p + size_t(t) * H;
      a.layer_in = o.mixed.p + size_t(t) * W;
      q4_moe::fused_gr_read(&a, nullptr);
    }
  };
  read(folded, d_streams.p);
  gr_folded_write(written.p, d_block.p, d_mix.p, W, H, T, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  expect_bits(written.get(), folded.streams.get(), "the written streams");
  // The write moved every row (a write that skipped one would leave it as it was).
  const std::vector<float> after = written.get();
  for (int t = 0; t < T; ++t)
    EXPECT_NE(bits(after[size_t(t) * K + K - 1]), bits(streams[size_t(t) * K + K - 1])) << t;
}

TEST(GrFoldedWrite, RefusesBadArgumentsByName) {
  DeviceVector<float> a(16), b(4), c(4);
  const std::string shape = "gr_folded_write: widths, streams and rows must be positive and bounded";
  const std::string null = "gr_folded_write: a null buffer";
  const struct {
    std::function<void()> call;
    const std::string& text;
  } cases[] = {
      {[&] { gr_folded_write(a.p, b.p, c.p, 0, 4, 1, nullptr); }, shape},
      {[&] { gr_folded_write(a.p, b.p, c.p, 4, 4, 0, nullptr); }, shape},
      {[&] { gr_folded_write(a.p, b.p, c.p, 65536, 4, 16384, nullptr); }, shape},
      {[&] { gr_folded_write(a.p, nullptr, c.p, 4, 4, 1, nullptr); }, null},
      {[&] { gr_folded_write(a.p, b.p, nullptr, 4, 4, 1, nullptr); }, null},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no refusal, expected " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace folded_write_cases
}  // namespace trevik::kernels
