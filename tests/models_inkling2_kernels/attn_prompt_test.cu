// The chunk attention of the prompt path against float64: the four cache formats, windows, rings
// of any slot count, the distance-1023/1024 edge of the position bias, the leading blocks that
// skip masks and bias, the launch order of (tile, head) pairs, and the staging-ring copy.
#include <gtest/gtest.h>

#include <set>

#include "hostcuda/testing.h"
#include "models/inkling2/kernels/prompt.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::models::inkling2::test::attn_prompt {
namespace {

// Tolerance against float64, as a fraction of the largest |value| in the caches (2 to 3.75 for
// the fixtures' formats): queries, keys, values, the bias coefficients and table entries and
// the probabilities are all rounded to half (2^-12 relative at most) before fp32-accumulated
// tensor-core products; logits move by up to about 1e-3 and the weighted values by 2^-12, so an
// output moves by a few 2^-12 of the values' spread (observed up to 5.2e-4 of the largest value).
constexpr double kTolPerValue = 8e-4;

struct Chunk {
  Kv format;
  int64_t pos0;
  int rows;
  int window;
  int64_t past_slots, new_slots;
};

struct ChunkRun {
  std::unique_ptr<Cache> past, fresh;
  std::vector<float> q, coef, sinks, table;
  Dev<float> dq, dcoef, dsinks, dtable;
  AttnPromptArgs args;
  ChunkRun(const Chunk& c, uint32_t seed) {
    past = std::make_unique<Cache>(c.format, std::max<int64_t>(c.past_slots, 1), seed);
    fresh = std::make_unique<Cache>(c.format, c.new_slots, seed + 7);
    q = random_floats(static_cast<size_t>(c.rows) * kQueryHeads * kHeadDim, seed + 1, -1.5f, 1.5f);
    coef = random_floats(static_cast<size_t>(c.rows) * kQueryHeads * kBiasTerms, seed + 2, -0.5f, 0.5f);
    sinks = random_floats(static_cast<size_t>(c.rows) * kQueryHeads, seed + 3, -1.0f, 3.0f);
    table = random_floats(kBiasTerms * kBiasSpan, seed + 4, -1.0f, 1.0f);
    upload();
    args.pos0 = c.pos0;
    args.k_past = past->dk.get();
    args.v_past = past->dv.get();
    args.past_slots = c.past_slots;
    args.k_new = fresh->dk.get();
    args.v_new = fresh->dv.get();
    args.new_slots = c.new_slots;
    args.kv_fp8 = c.format == Kv::fp8;
    args.kv_int8 = c.format == Kv::int8;
    args.kv_nvfp4 = c.format == Kv::nvfp4;
    args.window = c.window;
  }
  void upload() {
    dq = Dev<float>(q);
    dcoef = Dev<float>(coef);
    dsinks = Dev<float>(sinks);
    dtable = Dev<float>(table);
    args.q = dq.get();
    args.pos_coef = dcoef.get();
    args.sinks = dsinks.get();
    args.pos_table = dtable.get();
  }
  // The largest |value| of the two value stores.
  double value_max() const {
    double m = 0;
    std::vector<float> v(kHeadDim);
    for (const Cache* c : {past.get(), fresh.get()})
      for (int64_t i = 0; i < c->positions; ++i)
        for (int g = 0; g < kKvHeads; ++g) {
          decode_record(c->format, c->vrec(i, g), v.data());
          for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
        }
    return m;
  }
  double tol() const { return kTolPerValue * value_max(); }
  std::vector<float> launch(int rows) const {
    Dev<float> out(static_cast<size_t>(rows) * kOutWidth);
    attention_prompt(args, rows, out.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.download();
  }
  // The attention in float64 over the decoded records.
  std::vector<double> reference(int rows) const {
    std::vector<double> out(static_cast<size_t>(rows) * kOutWidth);
    const int W = args.window;
    std::vector<float> kd(kHeadDim), vd(kHeadDim);
    for (int r = 0; r < rows; ++r) {
      const int64_t p = args.pos0 + r, lo = W > 0 ? std::max<int64_t>(p - W + 1, 0) : 0;
      for (int h = 0; h < kQueryHeads; ++h) {
        const int g = h / 3;
        const float* qv = &q[(static_cast<size_t>(r) * kQueryHeads + h) * kHeadDim];
        const float* cf = &coef[(static_cast<size_t>(r) * kQueryHeads + h) * kBiasTerms];
        const double sink = sinks[static_cast<size_t>(r) * kQueryHeads + h];
        std::vector<double> logit;
        double mx = sink;
        for (int64_t k = lo; k <= p; ++k) {
          const bool old = k < args.pos0;
          const Cache& c = old ? *past : *fresh;
          decode_record(c.format, c.krec(k % (old ? args.past_slots : args.new_slots), g), kd.data());
          double dot = 0, b = 0;
          for (int d = 0; d < kHeadDim; ++d) dot += static_cast<double>(qv[d]) * kd[d];
          if (p - k <= 1023)
            for (int i = 0; i < kBiasTerms; ++i) b += static_cast<double>(cf[i]) * table[i * kBiasSpan + (p - k)];
          logit.push_back(dot * args.scale + b);
          mx = std::max(mx, logit.back());
        }
        double den = std::exp(sink - mx);
        std::vector<double> acc(kHeadDim, 0.0);
        for (int64_t k = lo; k <= p; ++k) {
          const bool old = k < args.pos0;
          const Cache& c = old ? *past : *fresh;
          decode_record(c.format, c.vrec(k % (old ? args.past_slots : args.new_slots), g), vd.data());
          const double w = std::exp(logit[k - lo] - mx);
          den += w;
          for (int d = 0; d < kHeadDim; ++d) acc[d] += w * vd[d];
        }
        for (int d = 0; d < kHeadDim; ++d)
          out[(static_cast<size_t>(r) * kQueryHeads + h) * kHeadDim + d] = acc[d] / den;
      }
    }
    return out;
  }
};

double max_err(const std::vector<float>& got, const std::vector<double>& want) {
  double e = 0;
  for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::fabs(got[i] - want[i]));
  return e;
}

// Each format once at least; rows crossing two tiles, windows shorter than the chunk, W = 1, and
// rings of odd and power-of-two slot counts that wrap inside the chunk.
TEST(PromptAttention, FormatsWindowsAndRings) {
  const struct {
    const char* name;
    Chunk c;
  } cases[] = {
      {"fp16 one row at 0", {Kv::fp16, 0, 1, 0, 1, 64}},
      {"fp16 full, odd rings, two tiles", {Kv::fp16, 37, 66, 0, 41, 101}},
      {"fp8 window 40, rows past it", {Kv::fp8, 100, 70, 40, 50, 128}},
      {"int8 window 1", {Kv::int8, 300, 17, 1, 7, 32}},
      {"int8 window 33, odd rings", {Kv::int8, 90, 20, 33, 35, 19}},
      {"nvfp4 full, wrapped new ring", {Kv::nvfp4, 70, 40, 0, 70, 33}},
  };
  uint32_t seed = 400;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ChunkRun run(t.c, seed += 10);
    const double err = max_err(run.launch(t.c.rows), run.reference(t.c.rows));
    std::printf("%-34s error %.3g of %.3g\n", t.name, err, run.value_max());
    EXPECT_LE(err, run.tol());
  }
}

// The kernels take more shared memory than a kernel has unraised: the card of a new
// configuration raises it again before its launch there.
TEST(PromptAttention, AReconfiguredCardRaisesTheKernelAfresh) {
  const Chunk c{Kv::fp16, 37, 20, 0, 41, 64};
  for (const char* cards : {"5090", "5090:sm16"}) {
    SCOPED_TRACE(cards);
    hostcuda::configure_cards(cards);
    platform::reset_device_caches();
    ChunkRun run(c, 450);
    EXPECT_LE(max_err(run.launch(c.rows), run.reference(c.rows)), run.tol());
  }
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

// The table holds large entries at distances 0 and 1023 only: the row at 1024 adds the bias
// for key 1 and itself but not for key 0 (an index of 1024 would read the next term's distance
// 0).
TEST(PromptAttention, BiasReachesDistance1023Only) {
  const Chunk c{Kv::fp16, 1024, 2, 0, 1024, 64};
  ChunkRun run(c, 500);
  std::fill(run.table.begin(), run.table.end(), 0.0f);
  for (int i = 0; i < kBiasTerms; ++i) {
    run.table[i * kBiasSpan + 0] = i % 2 ? 3.0f : -3.0f;
    run.table[i * kBiasSpan + 1023] = i % 2 ? -3.0f : 3.0f;
  }
  for (float& x : run.coef) x = x > 0 ? 0.5f : -0.5f;
  run.upload();
  const std::vector<float> got = run.launch(c.rows);
  const double err = max_err(got, run.reference(c.rows));
  std::printf("distance 1023/1024 error %.3g\n", err);
  EXPECT_LE(err, run.tol());
}

// From 1,200 on with W = 0, the leading blocks of the tile skip masks and bias; a window wider
// than the context visits the same blocks on the general path and must give the same bits.
TEST(PromptAttention, LeadingBlocksMatchTheGeneralPath) {
  for (Kv format : {Kv::fp16, Kv::fp8}) {
    SCOPED_TRACE(static_cast<int>(format));
    const Chunk c{format, 1200, 3, 0, 1200, 64};
    ChunkRun run(c, 600);
    const std::vector<float> streamed = run.launch(c.rows);
    EXPECT_LE(max_err(streamed, run.reference(c.rows)), run.tol());
    run.args.window = 1 << 30;
    const std::vector<float> general = run.launch(c.rows);
    ASSERT_EQ(streamed.size(), general.size());
    EXPECT_EQ(0, std::memcmp(streamed.data(), general.data(), streamed.size() * 4));
  }
}

// With an all-zero table and very negative sinks the kernel is plain causal attention: a single
// row at position 0 returns the value of position 0 itself.
TEST(PromptAttention, OneRowAtZeroReturnsItsValue) {
  const Chunk c{Kv::int8, 0, 1, 0, 1, 16};
  ChunkRun run(c, 700);
  std::fill(run.table.begin(), run.table.end(), 0.0f);
  std::fill(run.sinks.begin(), run.sinks.end(), -1e4f);
  run.upload();
  const std::vector<float> got = run.launch(1);
  std::vector<float> v(kHeadDim);
  for (int h = 0; h < kQueryHeads; ++h) {
    decode_record(Kv::int8, run.fresh->vrec(0, h / 3), v.data());
    for (int d = 0; d < kHeadDim; ++d)  // the value rounded to half, times a weight of exactly 1
      ASSERT_NEAR(got[h * kHeadDim + d], v[d], std::fabs(v[d]) * 1e-3) << h << " " << d;
  }
  EXPECT_NO_THROW(attention_prompt(run.args, 0, nullptr, nullptr));
}

// Every (tile, head) once; 8, 2 or 1 heads of a tile side by side by context length; the last
// tile first.
TEST(PromptAttention, LaunchOrderGroupsHeadsByContext) {
  EXPECT_EQ(prompt_context(5000, 0, 3), 5003);
  EXPECT_EQ(prompt_context(5000, 1024, 3), 1027);
  EXPECT_EQ(prompt_context(100, 1024, 3), 103);
  const struct {
    int64_t T;
    int G;
  } limits[] = {{16384, 8}, {16385, 2}, {49152, 2}, {49153, 1}};
  for (const auto& l : limits) {
    EXPECT_EQ(prompt_heads_grouped(l.T), l.G) << l.T;
    for (int tiles : {1, 3, 64}) {
      std::set<std::pair<int, int>> seen;
      for (int b = 0; b < tiles * kKvHeads; ++b) {
        const PromptBlock p = prompt_block_order(b, tiles, l.T);
        ASSERT_TRUE(p.tile >= 0 && p.tile < tiles && p.head >= 0 && p.head < kKvHeads);
        seen.insert({p.tile, p.head});
        if (b < l.G) {
          EXPECT_EQ(p.tile, tiles - 1);
          EXPECT_EQ(p.head, b);
        }
      }
      EXPECT_EQ(seen.size(), static_cast<size_t>(tiles * kKvHeads)) << l.T << " " << tiles;
    }
  }
  // Two tiles, heads two by two: the last tile's heads 0 and 1, then the first tile's.
  const PromptBlock order[4] = {prompt_block_order(0, 2, 20000), prompt_block_order(1, 2, 20000),
                                prompt_block_order(2, 2, 20000), prompt_block_order(3, 2, 20000)};
  EXPECT_TRUE(order[0].tile == 1 && order[0].head == 0 && order[1].tile == 1 && order[1].head == 1);
  EXPECT_TRUE(order[2].tile == 0 && order[2].head == 0 && order[3].tile == 0 && order[3].head == 1);
}

// One row at 16,384 sees a context of 16,385: the launch groups the heads two by two, and the
// result still follows float64. The past store is a ring of 64 slots, so the 16,384 keys repeat
// 64 distinct rows and each output is a softmax mix of 64 values (a few tenths in size): a block
// that computed another head or tile would miss by far more than the tolerance. About 2 s on the
// stand-in: the grouping needs the long context.
TEST(PromptAttention, TwoHeadsAGroupPastSixteenThousand) {
  const Chunk c{Kv::fp8, 16384, 1, 0, 64, 64};
  ASSERT_EQ(prompt_heads_grouped(prompt_context(c.pos0, c.window, c.rows)), 2);
  ChunkRun run(c, 800);
  const double err = max_err(run.launch(c.rows), run.reference(c.rows));
  std::printf("T 16385 error %.3g of %.3g\n", err, run.value_max());
  EXPECT_LE(err, run.tol());
}

// Only the last `limit` positions of the chunk move, slot by slot, K and V; nothing for 0 rows.
TEST(PromptAttention, StageToRingCopiesTheLastPositions) {
  const int rb = kRecInt8, pos_bytes = rb * kKvHeads;
  const int64_t src_slots = 48, dst_slots = 37, pos0 = 100;
  const int rows = 70, limit = 30;
  std::vector<uint8_t> sk(src_slots * pos_bytes), sv(src_slots * pos_bytes);
  std::mt19937 gen(9);
  for (auto& b : sk) b = static_cast<uint8_t>(gen());
  for (auto& b : sv) b = static_cast<uint8_t>(gen());
  const std::vector<uint8_t> blank(dst_slots * pos_bytes, 0xee);
  Dev<uint8_t> dsk(sk), dsv(sv), ddk(blank), ddv(blank);
  stage_to_ring(dsk.get(), dsv.get(), src_slots, ddk.get(), ddv.get(), dst_slots, pos0, 0, limit, rb, nullptr);
  stage_to_ring(dsk.get(), dsv.get(), src_slots, ddk.get(), ddv.get(), dst_slots, pos0, rows, limit, rb, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint8_t> wk = blank, wv = blank;
  for (int64_t p = pos0 + rows - limit; p < pos0 + rows; ++p) {
    std::memcpy(&wk[(p % dst_slots) * pos_bytes], &sk[(p % src_slots) * pos_bytes], pos_bytes);
    std::memcpy(&wv[(p % dst_slots) * pos_bytes], &sv[(p % src_slots) * pos_bytes], pos_bytes);
  }
  EXPECT_EQ(ddk.download(), wk);
  EXPECT_EQ(ddv.download(), wv);
  // Rows 0: the destination untouched.
  Dev<uint8_t> dk2(blank), dv2(blank);
  stage_to_ring(dsk.get(), dsv.get(), src_slots, dk2.get(), dv2.get(), dst_slots, pos0, 0, limit, rb, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(dk2.download(), blank);
}

}  // namespace
}  // namespace trevik::models::inkling2::test::attn_prompt
