// Grouped-query decode attention against a float softmax reference over the decoded cache.
#include <gtest/gtest.h>

#include "gqa_test_util.h"
#include "kernels/attention/gqa_decode.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

using namespace testing;

constexpr double kTol = 2e-3;

struct DecodeCase {
  KvFormat f;
  int heads, kv_heads, n_new;
  int64_t n_past, ring;
};

class GqaDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GqaDecode, MatchesTheReferenceWithGateAndBf16Copy) {
  const DecodeCase c = GetParam();
  const int hd = 256;
  TestCache cache(c.f, hd, c.kv_heads, c.ring, 100 + static_cast<int>(c.f));
  const auto q = random_floats(size_t(c.n_new) * c.heads * hd, 5);
  const auto gate = random_floats(size_t(c.n_new) * c.heads * 2 * hd, 6, -3, 3);
  Dev<float> dq(q), dgate(gate), out(q.size()), scratch(gqa_decode_attn_scratch(c.n_new, c.heads, 64));
  Dev<uint16_t> ob(q.size());
  const KvInt8 kv = cache.view();
  gqa_decode_attn(dq.get(), cache.fp16_k(), cache.fp16_v(), c.heads, c.kv_heads, c.n_past, c.n_new,
                  scratch.get(), c.ring, out.get(), nullptr, nullptr, &kv, dgate.get(), ob.get());
  const auto want = ref_attention(
      q, c.n_new, c.heads, c.kv_heads, hd, c.ring, [&](int r, int64_t p) { return p <= c.n_past + r; },
      [&](int, int64_t p, int h) { return std::make_pair(cache.krow(p, h), cache.vrow(p, h)); });
  expect_close(out.download(), want, kTol);
  const auto gb = ob.download();
  std::vector<float> gated(want.size()), got_b(want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const float g = gate[(i / hd) * 2 * hd + hd + i % hd];
    gated[i] = want[i] / (1 + std::exp(-g));
    got_b[i] = bf2f(gb[i]);
  }
  expect_close(got_b, gated, 8e-3);
}

INSTANTIATE_TEST_SUITE_P(Formats, GqaDecode,
                         ::testing::Values(DecodeCase{KvFormat::fp16, 4, 2, 3, 40, 96},
                                           DecodeCase{KvFormat::int8, 4, 2, 3, 40, 96},
                                           DecodeCase{KvFormat::nvfp4, 2, 1, 2, 70, 96},
                                           DecodeCase{KvFormat::k8v5, 3, 3, 1, 31, 64},
                                           DecodeCase{KvFormat::fp16, 16, 1, 2, 5, 32}));

// With fewer splits one split walks every block: the next block's rows come from registers.
TEST(GqaDecodeParts, OneSplitWalksEveryBlockInEachFormat) {
  const int heads = 4, kvh = 2, rows = 2;
  const int64_t ring = 160, n_past = 150;
  for (int hd : {256, 128})
    for (KvFormat f : {KvFormat::fp16, KvFormat::int8, KvFormat::nvfp4, KvFormat::k8v5}) {
      if (hd == 128 && f != KvFormat::fp16 && f != KvFormat::int8) continue;
      SCOPED_TRACE(hd * 10 + static_cast<int>(f));
      TestCache cache(f, hd, kvh, ring, 40 + static_cast<int>(f));
      DecSegs segs = dec_segs_one(cache.fp16_k(), cache.fp16_v(), rows, nullptr);
      segs.kv[0] = cache.view();
      segs.seg[0].n_past = n_past;
      segs.seg[0].ring = ring;
      const auto q = random_floats(rows * heads * hd, 41, -2, 2);
      Dev<float> dq(q), out(q.size()), scratch(rows * heads * 2 * (hd + 2));
      gqa_decode_launch(hd, dq.get(), heads, kvh, segs, scratch.get(), 5, out.get(), nullptr, nullptr, nullptr, true);
      const auto want = ref_attention(
          q, rows, heads, kvh, hd, ring, [&](int r, int64_t p) { return p <= n_past + r; },
          [&](int, int64_t p, int h) { return std::make_pair(cache.krow(p, h), cache.vrow(p, h)); });
      expect_close(out.download(), want, kTol);
    }
}

TEST(GqaDecodeParts, FarCellsComeFromTheFarPlanes) {
  const int hd = 256, heads = 2, kvh = 1, n_new = 2;
  const int64_t n_past = 60, ring = 96, far_start = 50;
  TestCache near(KvFormat::int8, hd, kvh, far_start, 1), far(KvFormat::int8, hd, kvh, ring - far_start, 2);
  KvFar fv;
  fv.start = far_start;
  const KvInt8 fq = far.view();
  fv.k = fq.k;
  fv.v = fq.v;
  fv.k_scale = fq.k_scale;
  fv.v_scale = fq.v_scale;
  const auto q = random_floats(n_new * heads * hd, 3);
  Dev<float> dq(q), out(q.size()), scratch(gqa_decode_attn_scratch(n_new, heads, 64));
  const KvInt8 kv = near.view();
  gqa_decode_attn(dq.get(), nullptr, nullptr, heads, kvh, n_past, n_new, scratch.get(), ring, out.get(),
                  nullptr, nullptr, &kv, nullptr, nullptr, &fv);
  const auto want = ref_attention(
      q, n_new, heads, kvh, hd, ring, [&](int r, int64_t p) { return p <= n_past + r; },
      [&](int, int64_t p, int h) {
        return p < far_start ? std::make_pair(near.krow(p, h), near.vrow(p, h))
                             : std::make_pair(far.krow(p - far_start, h), far.vrow(p - far_start, h));
      });
  expect_close(out.download(), want, kTol);
}

TEST(GqaDecodeParts, WindowMinPosAndRingWrap) {
  const int hd = 256, heads = 2, kvh = 1, rows = 3;
  const int64_t ring = 64, n_past = 100, window = 20, min_pos = 85;
  TestCache cache(KvFormat::fp16, hd, kvh, ring, 7);
  const auto q = random_floats(rows * heads * hd, 8);
  for (int shared = 0; shared < 2; ++shared) {
    SCOPED_TRACE(shared);
    DecSegs segs;
    segs.row_start[1] = rows;
    segs.k16[0] = cache.fp16_k();
    segs.v16[0] = cache.fp16_v();
    DecSeg& d = segs.seg[0];
    d.n_past = n_past;
    d.ring = ring;
    d.window = window;
    d.min_pos = min_pos;
    d.shared_window = shared;
    d.first_block = static_cast<int32_t>(std::max(min_pos, n_past - window + 1) / 32);
    Dev<float> dq(q), out(q.size()), scratch(gqa_decode_attn_scratch(rows, heads, 64));
    gqa_decode_launch(256, dq.get(), heads, kvh, segs, scratch.get(), 2, out.get(), nullptr, nullptr, nullptr,
                      false);
    const auto want = ref_attention(
        q, rows, heads, kvh, hd, n_past + rows,
        [&](int r, int64_t p) {
          const int64_t lo = std::max(min_pos, n_past + (shared ? 0 : r) - window + 1);
          return p >= lo && p <= n_past + r;
        },
        [&](int, int64_t p, int h) {
          return std::make_pair(cache.krow(p % ring, h), cache.vrow(p % ring, h));
        });
    expect_close(out.download(), want, kTol);
  }
}

TEST(GqaDecodeParts, TreeMasksHideNewPositionsAndAnEmptyRowGivesZero) {
  const int hd = 256, heads = 2, kvh = 2;
  TestCache cache(KvFormat::fp16, hd, kvh, 32, 9);
  {
    const int n_new = 4;
    const int64_t n_past = 5;
    const std::vector<uint32_t> masks = {1u, 3u, 5u, 0xDu};
    Dev<uint32_t> dm(masks);
    const auto q = random_floats(n_new * heads * hd, 10);
    Dev<float> dq(q), out(q.size()), scratch(gqa_decode_attn_scratch(n_new, heads, 64));
    gqa_decode_attn(dq.get(), cache.fp16_k(), cache.fp16_v(), heads, kvh, n_past, n_new, scratch.get(), 32,
                    out.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, dm.get());
    const auto want = ref_attention(
        q, n_new, heads, kvh, hd, 32,
        [&](int r, int64_t p) {
          return p < n_past || (p <= n_past + r && ((masks[r] >> (p - n_past)) & 1u));
        },
        [&](int, int64_t p, int h) { return std::make_pair(cache.krow(p, h), cache.vrow(p, h)); });
    expect_close(out.download(), want, kTol);
  }
  {
    // At position 0 a mask hiding every new position leaves row 0 with nothing to see.
    const std::vector<uint32_t> masks = {0u, 1u};
    Dev<uint32_t> dm(masks);
    const auto q = random_floats(2 * heads * hd, 11);
    Dev<float> dq(q), out(q.size()), scratch(gqa_decode_attn_scratch(2, heads, 64));
    Dev<uint16_t> ob(q.size());
    gqa_decode_attn(dq.get(), cache.fp16_k(), cache.fp16_v(), heads, kvh, 0, 2, scratch.get(), 32, out.get(),
                    nullptr, nullptr, nullptr, nullptr, ob.get(), nullptr, dm.get());
    const auto got = out.download();
    for (int i = 0; i < heads * hd; ++i) ASSERT_EQ(0.0f, got[i]) << i;
    const auto gb = ob.download();
    for (int i = 0; i < heads * hd; ++i) ASSERT_EQ(0, gb[i]) << i;
    for (int i = heads * hd; i < 2 * heads * hd; ++i)
      ASSERT_NEAR(cache.vrow(0, (i / hd) % heads)[i % hd], got[i], 1e-3);
  }
}

TEST(GqaDecodeParts, SixtyFourSegmentsInOneGrid) {
  const int hd = 256, heads = 2, kvh = 1;
  TestCache a(KvFormat::int8, hd, kvh, 32, 12), b(KvFormat::int8, hd, kvh, 32, 13);
  DecSegs segs;
  segs.n = 64;
  for (int s = 0; s < 64; ++s) {
    segs.row_start[s + 1] = s + 1;
    segs.kv[s] = (s % 2 ? b : a).view();
    segs.seg[s].n_past = s % 31;
    segs.seg[s].ring = 32;
  }
  const auto q = random_floats(64 * heads * hd, 14);
  Dev<float> dq(q), out(q.size()), scratch(gqa_decode_attn_scratch(64, heads, 1));
  gqa_decode_launch(256, dq.get(), heads, kvh, segs, scratch.get(), 1, out.get(), nullptr, nullptr, nullptr,
                    false);
  EXPECT_EQ(64, segs.tile_start[64]);
  const auto want = ref_attention(
      q, 64, heads, kvh, hd, 32, [&](int r, int64_t p) { return p <= r % 31; },
      [&](int r, int64_t p, int h) {
        const TestCache& c = r % 2 ? b : a;
        return std::make_pair(c.krow(p, h), c.vrow(p, h));
      });
  expect_close(out.download(), want, kTol);
}

TEST(GqaDecodeParts, ACapturedDeviceTableGraphReplaysWithNewPositions) {
  const int hd = 256, heads = 4, kvh = 2, layers = 2;
  const int64_t ring = 64;
  TestCache c0(KvFormat::nvfp4, hd, kvh, ring, 15), c1(KvFormat::nvfp4, hd, kvh, ring, 16);
  std::vector<SlotKv> slots(2 * layers);
  slots[0 * layers + 1].kv = c0.view();
  slots[1 * layers + 1].kv = c1.view();
  Dev<uint8_t> dslots(slots.size() * sizeof(SlotKv));
  CUDA_OK(cudaMemcpy(dslots.get(), slots.data(), dslots.size(), cudaMemcpyHostToDevice));
  const int32_t rows[2] = {2, 1};
  int32_t base[2] = {10, 20};
  DevSegTable table;
  ASSERT_TRUE(dev_seg_table_fill(table, 2, rows, base, heads / kvh, nullptr));
  Dev<uint8_t> dtable(sizeof(table));
  CUDA_OK(cudaMemcpy(dtable.get(), &table, sizeof(table), cudaMemcpyHostToDevice));
  const auto q = random_floats(3 * heads * hd, 17);
  Dev<float> dq(q), out(q.size()), fresh(q.size()), scratch(gqa_decode_attn_scratch(3, heads, 64));
  const auto* tp = reinterpret_cast<const DevSegTable*>(dtable.get());
  const auto* sp = reinterpret_cast<const SlotKv*>(dslots.get()) + 1;
  const int tiles = table.tile_start[2];

  cudaStream_t stream;
  CUDA_OK(cudaStreamCreate(&stream));
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  CUDA_OK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  gqa_decode_attn_segs_dev(dq.get(), heads, kvh, 3, tiles, tp, sp, layers, true, true, scratch.get(), ring,
                           out.get(), stream);
  CUDA_OK(cudaStreamEndCapture(stream, &graph));
  CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      base[0] = 30;
      base[1] = 41;
      ASSERT_TRUE(dev_seg_table_fill(table, 2, rows, base, heads / kvh, nullptr));
      CUDA_OK(cudaMemcpy(dtable.get(), &table, sizeof(table), cudaMemcpyHostToDevice));
    }
    CUDA_OK(cudaGraphLaunch(exec, stream));
    CUDA_OK(cudaStreamSynchronize(stream));
    gqa_decode_attn_segs_dev(dq.get(), heads, kvh, 3, tiles, tp, sp, layers, true, true, scratch.get(), ring,
                             fresh.get(), nullptr);
    EXPECT_EQ(fresh.download(), out.download());
    const auto want = ref_attention(
        q, 3, heads, kvh, hd, ring, [&](int r, int64_t p) { return r < 2 ? p <= base[0] + r : p <= base[1]; },
        [&](int r, int64_t p, int h) {
          const TestCache& c = r < 2 ? c0 : c1;
          return std::make_pair(c.krow(p, h), c.vrow(p, h));
        });
    expect_close(out.download(), want, kTol);
  }
  CUDA_OK(cudaGraphExecDestroy(exec));
  CUDA_OK(cudaGraphDestroy(graph));
  CUDA_OK(cudaStreamDestroy(stream));
}

TEST(GqaDecodeParts, Bf16CopyAloneAndDependentLaunches) {
  const int hd = 256, heads = 2, kvh = 1, n_new = 2;
  TestCache cache(KvFormat::fp16, hd, kvh, 64, 18);
  const auto q = random_floats(n_new * heads * hd, 19);
  Dev<float> dq(q), scratch(gqa_decode_attn_scratch(n_new, heads, 64));
  Dev<uint16_t> ob(q.size());
  const PdlState saved = pdl_state();
  pdl_state() = PdlState{true, 0, 0};
  // No float output and no gate: only the ungated bf16 copy is written.
  gqa_decode_attn(dq.get(), cache.fp16_k(), cache.fp16_v(), heads, kvh, 40, n_new, scratch.get(), 64, nullptr,
                  nullptr, nullptr, nullptr, nullptr, ob.get());
  EXPECT_EQ(2, pdl_state().launches);  // the attention and the merge launch dependently
  pdl_state() = saved;
  const auto want = ref_attention(
      q, n_new, heads, kvh, hd, 64, [&](int r, int64_t p) { return p <= 40 + r; },
      [&](int, int64_t p, int h) { return std::make_pair(cache.krow(p, h), cache.vrow(p, h)); });
  const auto gb = ob.download();
  std::vector<float> got(gb.size());
  for (size_t i = 0; i < gb.size(); ++i) got[i] = bf2f(gb[i]);
  expect_close(got, want, 8e-3);
}

TEST(GqaDecodeDeath, InvalidArgumentsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gqa_decode_attn(nullptr, nullptr, nullptr, 4, 2, 30, 3, nullptr, 32, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_decode_attn: invalid arguments");
  EXPECT_EXIT(gqa_decode_attn(nullptr, nullptr, nullptr, 34, 2, 0, 1, nullptr, 32, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_decode_attn: invalid arguments");
  EXPECT_EXIT(gqa_decode_attn_segs_dev(nullptr, 4, 2, 1, 1, nullptr, nullptr, 1, false, false, nullptr, 32,
                                       nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_decode_attn_segs_dev: invalid arguments");
}

}  // namespace
}  // namespace trevik::kernels
