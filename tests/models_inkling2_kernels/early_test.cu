// Early-starting dependent launches give the bits of plain launches: each launcher runs behind a
// kernel that writes its input late, once serially and once with programmatic dependent launch
// allowed, and the outputs are compared bit for bit.
#include <gtest/gtest.h>

#include <functional>

#include "hostcuda/testing.h"
#include "models/inkling2/kernels/mix.h"
#include "models/inkling2/kernels/route.h"
#include "support.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2::test {
namespace {

// Runs `op` (launches on the null stream, returns its outputs) behind a late write of `src`
// into `input`, in both modes; expects the same bits and at least one dependent launch.
void same_bits(const Dev<float>& src, float* input, size_t n, const std::function<void()>& op,
               const std::function<std::vector<uint8_t>()>& outputs) {
  std::vector<uint8_t> got[2];
  for (int early = 0; early < 2; ++early) {
    cudaMemset(input, 0, n * 4);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    hostcuda::set_programmatic_launch(early ? hostcuda::ProgrammaticLaunch::early_start
                                            : hostcuda::ProgrammaticLaunch::serial);
    kernels::pdl_state().allowed = early != 0;
    const int before = kernels::pdl_state().launches;
    launch_late_copy(src.get(), input, n);
    op();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (early) {
      EXPECT_GT(kernels::pdl_state().launches, before);
    }
    kernels::pdl_state().allowed = false;
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    got[early] = outputs();
  }
  EXPECT_EQ(got[0], got[1]);
}

template <class T>
std::vector<uint8_t> bytes_of(const Dev<T>& d) {
  const auto v = d.download();
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(EarlyStart, MixNormReadsTheNewestStateAfterItsWait) {
  const int rows = 2;
  std::vector<Dev<float>> st;
  for (int i = 0; i < 3; ++i) st.emplace_back(random_floats(rows * kHidden, 1 + i, -1, 1));
  Dev<float> newest(random_floats(rows * kHidden, 9, -1, 1)), late(rows * kHidden);
  Dev<float> q(random_floats(kHidden, 4, -0.2f, 0.2f)), nw(random_floats(kHidden, 5, 0.5f, 1.5f)),
      f32(rows * kHidden);
  Dev<Q81> q8(rows * 72);
  MixNorm m;
  m.states[0] = st[0].get();
  m.states[1] = st[1].get();
  m.states[2] = late.get();  // the newest state, written by the preceding kernel
  m.count = 3;
  m.query = q.get();
  m.norm_weight[0] = nw.get();
  m.q8_out[0] = q8.get();
  m.f32_out = f32.get();
  same_bits(
      newest, late.get(), rows * kHidden, [&] { mix_norm(m, 1, rows, nullptr); },
      [&] {
        auto a = bytes_of(f32), b = bytes_of(q8);
        a.insert(a.end(), b.begin(), b.end());
        return a;
      });
}

TEST(EarlyStart, RoutingReadsTheLogitsAfterItsWait) {
  for (int rows : {1, 5}) {
    Dev<float> logits(random_floats(rows * 128, 3, -4, 4)), late(rows * 128),
        bias(random_floats(128, 4, -0.1f, 0.1f));
    std::vector<uint64_t> slots(128, 0x1000);
    slots[7] = 0;
    Dev<uint64_t> ds(slots), words(128);
    Dev<int32_t> ids(rows * 8), offs(130), gc(1), pi(rows * 8), pr(rows * 8);
    Dev<float> w(rows * 8);
    same_bits(
        logits, late.get(), rows * 128,
        [&] {
          router_select_plan(late.get(), bias.get(), rows, 8, 128, 1.0f, ids.get(), w.get(), ds.get(),
                             words.get(), offs.get(), gc.get(), pi.get(), pr.get(), nullptr);
        },
        [&] {
          auto a = bytes_of(ids), b = bytes_of(w), c = bytes_of(pi);
          a.insert(a.end(), b.begin(), b.end());
          a.insert(a.end(), c.begin(), c.end());
          return a;
        });
  }
}

TEST(EarlyStart, PostAttentionReadsTheAttentionAfterItsWait) {
  const int rows = 3;
  Dev<float> attn(random_floats(rows * kHidden, 1, -1, 1)), late(rows * kHidden),
      w(random_floats(kHidden * 4, 2, -0.5f, 0.5f));
  Dev<float> input(random_floats(rows * kHidden, 3, -1, 1)), q(random_floats(kHidden, 4, -0.2f, 0.2f));
  Dev<float> nw(random_floats(kHidden, 5, 0.5f, 1.5f)), ring(random_floats(19 * kHidden, 6, -1, 1)),
      out(rows * kHidden), f32(rows * kHidden);
  Dev<uint16_t> o16(rows * kHidden);
  Dev<int32_t> pos(std::vector<int32_t>{30, 31, 32});
  PostAttn p;
  p.attn_out = late.get();
  p.positions = pos.get();
  p.conv_weight = w.get();
  p.ring = ring.get();
  p.block_input = input.get();
  p.block_out = out.get();
  p.query = q.get();
  p.norm_weight = nw.get();
  p.out16 = o16.get();
  p.f32_out = f32.get();
  same_bits(
      attn, late.get(), rows * kHidden, [&] { post_attn(p, rows, nullptr); },
      [&] {
        auto a = bytes_of(out), b = bytes_of(f32);
        a.insert(a.end(), b.begin(), b.end());
        return a;
      });
}

TEST(EarlyStart, ControllersReadTheirInputsAfterTheirWaits) {
  for (int rows : {2, 17}) {
    const int rank = 32;
    Dev<float> x0(random_floats(rows * kHidden, 1, -1, 1)), late(rows * kHidden),
        x1(random_floats(rows * kHidden, 2, -1, 1));
    Dev<float> nw(random_floats(kHidden, 3, 0.5f, 1.5f)), scratch(controller_scratch_floats(rank)),
        f32(rows * kHidden);
    std::vector<uint16_t> dw(rank * 4608), uw(4608 * rank);
    for (size_t i = 0; i < dw.size(); ++i) dw[i] = static_cast<uint16_t>(0x3c00 + (i * 37) % 256);
    for (size_t i = 0; i < uw.size(); ++i) uw[i] = static_cast<uint16_t>(0x3c00 + (i * 53) % 256);
    Dev<uint16_t> ddw(dw), duw(uw);
    Dev<Q81> q8(rows * 72);
    CtrlArgs a;
    a.x0[0] = late.get();
    a.x1[0] = x1.get();
    a.down_weight[0] = ddw.get();
    a.up_weight[0] = duw.get();
    a.norm_weight[0] = nw.get();
    a.q8_out[0] = q8.get();
    a.f32_out = f32.get();
    a.scratch = scratch.get();
    a.rank = rank;
    same_bits(
        x0, late.get(), rows * kHidden, [&] { controllers(a, 1, rows, nullptr); },
        [&] { return bytes_of(f32); });
  }
}

}  // namespace
}  // namespace trevik::models::inkling2::test
