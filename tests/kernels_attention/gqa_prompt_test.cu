// Grouped-query prompt attention: the fp16, k8v5 and int8 kernels, the split plan and merge, the
// bf16 entry and the refusals.
#include <gtest/gtest.h>

#include "gqa_test_util.h"
#include "hostcuda/testing.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/gqa_prompt.h"
#include "platform/device_caches.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// The query as the int8 kernel sees it: codes per 64-value group times amax / 127.
std::vector<float> quantized_query(const std::vector<float>& q) {
  std::vector<float> out(q.size());
  for (size_t g0 = 0; g0 < q.size(); g0 += 64) {
    float amax = 0;
    for (int i = 0; i < 64; ++i) amax = std::max(amax, std::fabs(q[g0 + i]));
    for (int i = 0; i < 64; ++i) {
      const float c = amax > 0 ? std::nearbyint(q[g0 + i] * 127.0f / amax) : 0.0f;
      out[g0 + i] = c * (amax / 127.0f);
    }
  }
  return out;
}

class GqaPrompt : public ::testing::Test {
 protected:
  void TearDown() override {
    gqa_set_plan_device(-1);
    cudaDeviceSynchronize();
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
  static std::vector<float> reference(const std::vector<float>& q, int64_t rows, int heads, int kvh,
                                      int64_t n_past, const KvAt& at) {
    return ref_attention(
        q, static_cast<int>(rows), heads, kvh, 256, n_past + rows,
        [&](int r, int64_t p) { return p <= n_past + r; }, at);
  }
};

TEST_F(GqaPrompt, Fp16CacheWithAFarPart) {
  const int heads = 4, kvh = 2;
  const int64_t n_past = 20, rows = 50, far_start = 40;
  TestCache near(KvFormat::fp16, 256, kvh, far_start, 31), far(KvFormat::fp16, 256, kvh, 40, 32);
  KvFar fv;
  fv.start = far_start;
  fv.k16 = far.dk.get();
  fv.v16 = far.dv.get();
  const auto q = random_floats(rows * heads * 256, 33, -2, 2);
  Dev<float> dq(q), out(q.size());
  gqa_prompt_attn(dq.get(), near.dk.get(), near.dv.get(), heads, kvh, n_past, rows, out.get(), nullptr,
                  nullptr, nullptr, 0, &fv);
  const auto want = reference(q, rows, heads, kvh, n_past, [&](int, int64_t p, int h) {
    return p < far_start ? std::make_pair(near.krow(p, h), near.vrow(p, h))
                         : std::make_pair(far.krow(p - far_start, h), far.vrow(p - far_start, h));
  });
  expect_close(out.download(), want, 2e-3);
}

// Run on a card, then on the card of a new configuration: the kernels opt in to their shared
// memory again there.
TEST_F(GqaPrompt, K8v5CacheFloatAndBf16Entries) {
  for (const char* cards : {"5090", "5090:sm2"}) {
    SCOPED_TRACE(cards);
    hostcuda::configure_cards(cards);
    platform::reset_device_caches();
    const int heads = 3, kvh = 1;
    const int64_t n_past = 10, rows = 40;
    TestCache cache(KvFormat::k8v5, 256, kvh, n_past + rows, 34);
    const KvInt8 kv = cache.view();
    auto q = random_floats(rows * heads * 256, 35, -2, 2);
    std::vector<uint16_t> qb(q.size());
    for (size_t i = 0; i < q.size(); ++i) qb[i] = f2bf(q[i]), q[i] = bf2f(qb[i]);
    Dev<float> dq(q), out(q.size());
    Dev<uint16_t> dqb(qb), outb(q.size());
    gqa_prompt_attn(dq.get(), nullptr, nullptr, heads, kvh, n_past, rows, out.get(), nullptr, &kv, nullptr, 0,
                    nullptr);
    gqa_prompt_attn_bf16(dqb.get(), heads, kvh, n_past, rows, outb.get(), nullptr, &kv, nullptr, 0, nullptr);
    const auto want = reference(q, rows, heads, kvh, n_past, [&](int, int64_t p, int h) {
      return std::make_pair(cache.krow(p, h), cache.vrow(p, h));
    });
    // Per-block value sums are held in fp16 in this form.
    expect_close(out.download(), want, 3e-3);
    const auto gb = outb.download();
    std::vector<float> got(gb.size());
    for (size_t i = 0; i < gb.size(); ++i) got[i] = bf2f(gb[i]);
    expect_close(got, want, 8e-3);
  }
}

TEST_F(GqaPrompt, PlanWeighsWavesAgainstTheMerge) {
  hostcuda::configure_cards("5090:sm170,5090:sm2");
  platform::reset_device_caches();
  gqa_set_plan_device(0);
  GqaPromptPlan p = gqa_prompt_plan(2, 70, 140, 0);
  EXPECT_EQ(4, p.shape);
  p = gqa_prompt_plan(2, 70, 140, gqa_decode_attn_scratch(70, 2, 3));
  EXPECT_EQ(8, p.shape);
  EXPECT_EQ(3, p.splits);  // 7 would be cheaper; the scratch holds 3
  p = gqa_prompt_plan(2, 70, 140, gqa_decode_attn_scratch(70, 2, 8));
  EXPECT_EQ(7, p.splits);
  gqa_set_plan_device(1);
  p = gqa_prompt_plan(2, 70, 140, 0);
  EXPECT_EQ(8, p.shape);
  EXPECT_EQ(1, p.splits);
  gqa_set_plan_device(-1);
  CUDA_OK(cudaSetDevice(1));
  EXPECT_EQ(1, gqa_prompt_plan(2, 70, 140, 0).splits);
}

TEST_F(GqaPrompt, Int8CacheInEveryShapeWithAFarPart) {
  hostcuda::configure_cards("5090:sm170,5090:sm2");
  platform::reset_device_caches();
  const int heads = 2, kvh = 1;
  const int64_t n_past = 70, rows = 70, far_start = 100;
  TestCache near(KvFormat::int8, 256, kvh, far_start, 36), far(KvFormat::int8, 256, kvh, 40, 37);
  const KvInt8 fq = far.view();
  KvFar fv;
  fv.start = far_start;
  fv.k = fq.k, fv.v = fq.v, fv.k_scale = fq.k_scale, fv.v_scale = fq.v_scale;
  // The probabilities reach V as 8-bit codes per block: a flat softmax stays within 3e-3, a
  // sharp one (few large weights) within 1.5e-2 of the float reference.
  for (const float range : {0.3f, 2.0f}) {
    SCOPED_TRACE(range);
    const double tol = range < 1 ? 3e-3 : 1.5e-2;
    const auto q = random_floats(rows * heads * 256, 38, -range, range);
    const auto want = reference(quantized_query(q), rows, heads, kvh, n_past, [&](int, int64_t p, int h) {
      return p < far_start ? std::make_pair(near.krow(p, h), near.vrow(p, h))
                           : std::make_pair(far.krow(p - far_start, h), far.vrow(p - far_start, h));
    });
    struct Case {
      int device;
      bool scratch;
    };
    for (const Case c : {Case{0, false}, Case{0, true}, Case{1, false}}) {
      SCOPED_TRACE(c.device * 2 + c.scratch);
      CUDA_OK(cudaSetDevice(c.device));
      TestCache n2(KvFormat::int8, 256, kvh, far_start, 36), f2(KvFormat::int8, 256, kvh, 40, 37);
      KvInt8 kv2 = n2.view();
      const KvInt8 fq2 = f2.view();
      KvFar fv2 = fv;
      fv2.k = fq2.k, fv2.v = fq2.v, fv2.k_scale = fq2.k_scale, fv2.v_scale = fq2.v_scale;
      const int64_t floats = gqa_decode_attn_scratch(rows, heads, 3);
      Dev<float> dq(q), out(q.size()), scratch(c.scratch ? floats : 0);
      gqa_prompt_attn(dq.get(), nullptr, nullptr, heads, kvh, n_past, rows, out.get(), nullptr, &kv2,
                      c.scratch ? scratch.get() : nullptr, c.scratch ? floats : 0, &fv2);
      expect_close(out.download(), want, tol);
    }
  }
}

TEST_F(GqaPrompt, Int8GroupOfFiveAndTheBf16Entry) {
  const int heads = 5, kvh = 1;
  const int64_t n_past = 3, rows = 9;
  TestCache cache(KvFormat::int8, 256, kvh, n_past + rows, 39);
  // V group 1 has scale 0 in every cell: its probability codes and outputs are 0.
  for (int64_t r = 0; r < n_past + rows; ++r) cache.vs[r * 8 + 2] = cache.vs[r * 8 + 3] = 0;
  cache.dvs.upload(cache.vs);
  const KvInt8 kv = cache.view();
  auto q = random_floats(rows * heads * 256, 40, -2, 2);
  for (int d = 64; d < 128; ++d) q[(2 * heads + 1) * 256 + d] = 0.0f;  // a zero query group
  std::vector<uint16_t> qb(q.size());
  for (size_t i = 0; i < q.size(); ++i) qb[i] = f2bf(q[i]), q[i] = bf2f(qb[i]);
  Dev<uint16_t> dqb(qb), outb(q.size());
  gqa_prompt_attn_bf16(dqb.get(), heads, kvh, n_past, rows, outb.get(), nullptr, &kv, nullptr, 0, nullptr);
  const auto want = reference(quantized_query(q), rows, heads, kvh, n_past, [&](int, int64_t p, int h) {
    return std::make_pair(cache.krow(p, h), cache.vrow(p, h));
  });
  const auto gb = outb.download();
  std::vector<float> got(gb.size());
  for (size_t i = 0; i < gb.size(); ++i) got[i] = bf2f(gb[i]);
  expect_close(got, want, 8e-3);
  for (int64_t i = 0; i < rows * heads; ++i)
    for (int d = 64; d < 128; ++d) ASSERT_EQ(0.0f, got[i * 256 + d]);
  // rows = 0 launches nothing.
  gqa_prompt_attn_bf16(dqb.get(), heads, kvh, n_past, 0, nullptr, nullptr, &kv, nullptr, 0, nullptr);
}

TEST(GqaPromptDeath, Refusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KvInt8 fp4;
  int8_t dummy = 0;
  fp4.k = &dummy;
  fp4.fp4 = 1;
  EXPECT_EXIT(
      gqa_prompt_attn(nullptr, nullptr, nullptr, 4, 2, 0, 1, nullptr, nullptr, &fp4, nullptr, 0, nullptr),
      ::testing::ExitedWithCode(1),
      "gqa_prompt_attn: unsupported head layout or cell count \\(an NVFP4 cache: kv4_to_int8 first\\)");
  EXPECT_EXIT(
      gqa_prompt_attn(nullptr, nullptr, nullptr, 5, 1, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
      ::testing::ExitedWithCode(1), "gqa_prompt_attn: unsupported head layout");
  EXPECT_EXIT(gqa_prompt_attn_bf16(nullptr, 4, 2, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              ::testing::ExitedWithCode(1),
              "gqa_prompt_attn_bf16: an int8 cache and a supported head layout");
}

}  // namespace
}  // namespace trevik::kernels
